#pragma once
// FFmpeg's log goes through one callback of ours: nothing of it reaches standard error unless a
// listener asks for it, and its last error lines are kept so that a failed run can say what
// FFmpeg reported just before.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace tw::engine::ffmpeg_log {

// Puts our callback in place of FFmpeg's; once is enough, later calls do nothing.
void install();

enum class Severity { Errors, Warnings, Everything };
// Every line of FFmpeg's log of `severity` or worse goes to `listener` too, on whichever thread
// logged it; an empty listener stops that.
void setListener(std::function<void(const QString& line)> listener, Severity severity = Severity::Warnings);

// How many error lines have been logged so far: a mark to ask for the lines since.
std::uint64_t errorCount();
// The error lines logged since `mark` and within the last `withinMs` milliseconds, the most
// recent last; only the last few are kept.
QStringList errorsSince(std::uint64_t mark, std::int64_t withinMs = INT64_MAX);

} // namespace tw::engine::ffmpeg_log

#pragma once
// FFmpeg's log goes through one callback of ours: nothing of it reaches standard error unless a
// listener asks for it, and the last error lines of each run are kept in that run's RunLog, so
// that a failed run can say what FFmpeg reported just before, and only what it reported for
// that run. A line is the run's when it was logged on one of the run's threads (a thread started
// by startThread() carries on its starter's run log), or for one of the run's codec contexts
// (tag()), which a decoder's frame threads log for.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

struct AVCodecContext;

namespace tw::engine::ffmpeg_log {

// Puts our callback in place of FFmpeg's; once is enough, later calls do nothing.
void install();

enum class Severity { Errors, Warnings, Everything };
// Every line of FFmpeg's log of `severity` or worse goes to `listener` too, on whichever thread
// logged it; an empty listener stops that.
void setListener(std::function<void(const QString& line)> listener, Severity severity = Severity::Warnings);

// The error lines FFmpeg logged for one run. It must outlive every thread and codec context that
// logs into it: the run owns it and lets it go last.
class RunLog
{
  public:
    // The error lines logged within the last `withinMs` milliseconds, the most recent last; only
    // the last few are kept.
    QStringList errors(std::int64_t withinMs = INT64_MAX) const;
    // The error lines logged from `sinceMs` on (on clockMs()'s clock), the most recent last.
    QStringList errorsSince(std::int64_t sinceMs) const;
    void add(const QString& line);

  private:
    mutable std::mutex mutex_;
    std::deque<std::pair<QString, std::int64_t>> lines_; // with the steady clock's milliseconds
};

// The clock the lines are stamped with: the steady clock, in milliseconds.
std::int64_t clockMs();

// The run log of the calling thread; null when it logs for no run.
RunLog* currentRun();
// Makes `log` the calling thread's run log for the scope's lifetime.
class RunScope
{
  public:
    explicit RunScope(RunLog* log);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

  private:
    RunLog* previous_;
};

// Marks what FFmpeg logs for `context` as the calling thread's run's, on whichever thread it is
// logged: the frame threads of a decoder are FFmpeg's, not the run's.
void tag(AVCodecContext* context);

} // namespace tw::engine::ffmpeg_log

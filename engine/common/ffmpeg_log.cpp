#include "engine/common/ffmpeg_log.h"

#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace tw::engine::ffmpeg_log {

namespace {

constexpr std::size_t kKeptLines = 8;

struct Log
{
    std::mutex mutex;
    std::function<void(const QString&)> listener;
    // Read without the mutex: FFmpeg calls the callback for every line at every level, a demuxer
    // opening a long file hundreds of thousands of times, from every reader's thread at once.
    std::atomic<int> listenerLevel{AV_LOG_QUIET};
    std::deque<std::pair<QString, std::chrono::steady_clock::time_point>> errors; // the last few
    std::uint64_t errorsLogged = 0;
};

Log& log()
{
    static Log instance;
    return instance;
}

void callback(void* object, int level, const char* format, va_list arguments)
{
    Log& l = log();
    const int listenerLevel = l.listenerLevel.load(std::memory_order_relaxed);
    if (level > AV_LOG_ERROR && level > listenerLevel)
        return; // the common case: chatter nobody asked for, not even formatted
    // FFmpeg hands out a line in pieces at times; each thread keeps the start of its own.
    thread_local QString pending;
    thread_local int printPrefix = 1;
    char text[1024];
    av_log_format_line2(object, level, format, arguments, text, sizeof text, &printPrefix);
    pending += QString::fromUtf8(text);
    if (!pending.endsWith(QLatin1Char('\n')))
        return;
    // "[mjpeg @ 0x55d0c0a8]" names the object by its address, which tells a reader nothing.
    thread_local const QRegularExpression address(QStringLiteral(" @ 0x[0-9a-f]+\\]"));
    const QString line = pending.trimmed().replace(address, QStringLiteral("]"));
    pending.clear();
    if (line.isEmpty())
        return;
    std::function<void(const QString&)> listener;
    {
        std::lock_guard lock(l.mutex);
        if (level <= AV_LOG_ERROR) {
            l.errors.emplace_back(line, std::chrono::steady_clock::now());
            if (l.errors.size() > kKeptLines)
                l.errors.pop_front();
            ++l.errorsLogged;
        }
        if (level <= l.listenerLevel)
            listener = l.listener;
    }
    if (listener)
        listener(line);
}

} // namespace

void install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Errors are always kept; the level tells FFmpeg not to bother making lines below it.
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(callback);
    });
}

void setListener(std::function<void(const QString& line)> listener, Severity severity)
{
    const int level = severity == Severity::Errors     ? AV_LOG_ERROR
                      : severity == Severity::Warnings ? AV_LOG_WARNING
                                                       : AV_LOG_VERBOSE;
    Log& l = log();
    std::lock_guard lock(l.mutex);
    l.listenerLevel = listener ? level : AV_LOG_QUIET;
    l.listener = std::move(listener);
    av_log_set_level(std::max(AV_LOG_ERROR, l.listenerLevel.load()));
}

std::uint64_t errorCount()
{
    Log& l = log();
    std::lock_guard lock(l.mutex);
    return l.errorsLogged;
}

QStringList errorsSince(std::uint64_t mark, std::int64_t withinMs)
{
    Log& l = log();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(l.mutex);
    QStringList lines;
    const std::uint64_t first = l.errorsLogged - l.errors.size();
    for (std::size_t i = 0; i < l.errors.size(); ++i) {
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - l.errors[i].second);
        if (first + i >= mark && age.count() <= withinMs)
            lines << l.errors[i].first;
    }
    return lines;
}

} // namespace tw::engine::ffmpeg_log

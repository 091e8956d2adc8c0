#include "engine/common/ffmpeg_log.h"

#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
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
};

thread_local RunLog* threadRun = nullptr;

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The run a line logged for `object` on this thread belongs to: the codec context's, when the
// run tagged it, else the thread's.
RunLog* runOf(void* object)
{
    if (object) {
        static const AVClass* const codecClass = avcodec_get_class();
        if (*static_cast<const AVClass* const*>(object) == codecClass)
            if (void* tagged = static_cast<AVCodecContext*>(object)->opaque)
                return static_cast<RunLog*>(tagged);
    }
    return threadRun;
}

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
    if (level <= AV_LOG_ERROR)
        if (RunLog* run = runOf(object))
            run->add(line);
    std::function<void(const QString&)> listener;
    {
        std::lock_guard lock(l.mutex);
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

QStringList RunLog::errors(std::int64_t withinMs) const
{
    const std::int64_t now = nowMs();
    std::lock_guard lock(mutex_);
    QStringList lines;
    for (const auto& [line, at] : lines_)
        if (now - at <= withinMs)
            lines << line;
    return lines;
}

QStringList RunLog::errorsSince(std::int64_t sinceMs) const
{
    std::lock_guard lock(mutex_);
    QStringList lines;
    for (const auto& [line, at] : lines_)
        if (at >= sinceMs)
            lines << line;
    return lines;
}

std::int64_t clockMs()
{
    return nowMs();
}

void RunLog::add(const QString& line)
{
    const std::int64_t now = nowMs();
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line, now);
    if (lines_.size() > kKeptLines)
        lines_.pop_front();
}

RunLog* currentRun()
{
    return threadRun;
}

RunScope::RunScope(RunLog* log) : previous_(threadRun)
{
    threadRun = log;
}

RunScope::~RunScope()
{
    threadRun = previous_;
}

void tag(AVCodecContext* context)
{
    context->opaque = threadRun;
}

} // namespace tw::engine::ffmpeg_log

#pragma once
// What the driver writes on the console: its message prefix, clock strings, speeds, and the
// one status line that a terminal rewrites in place.
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace tw::driver {

inline void printError(const QString& message)
{
    std::fprintf(stderr, "tamblework-encode: %s\n", message.toLocal8Bit().constData());
}

// Hours, minutes and seconds, each at least two digits.
inline QString clock(std::int64_t ms)
{
    const std::int64_t s = std::max<std::int64_t>(0, ms / 1000);
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600, 2, 10, QLatin1Char('0'))
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Media time encoded per second of real time, as in "12.3x".
inline QString speed(std::int64_t mediaMs, std::int64_t wallMs)
{
    if (wallMs <= 0)
        return QStringLiteral("--x");
    return QStringLiteral("%1x").arg(double(mediaMs) / double(wallMs), 0, 'f', 1);
}

// Standard error as the driver uses it: on a terminal one status line rewritten in place with
// whole lines printed above it; in a log every status line on its own line.
class Console
{
  public:
    explicit Console(bool terminal) : terminal_(terminal) {}
    bool terminal() const { return terminal_; }

    void status(const QString& line)
    {
        if (terminal_)
            std::fprintf(stderr, "\r%s\033[K", line.toLocal8Bit().constData());
        else
            std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        std::fflush(stderr);
        pending_ = terminal_;
    }
    // A line that stays: on a terminal it takes the status line's place, which the next
    // status() draws again below it.
    void line(const QString& text)
    {
        std::fprintf(stderr, "%s%s\n", pending_ ? "\r\033[K" : "", text.toLocal8Bit().constData());
        std::fflush(stderr);
        pending_ = false;
    }
    // Ends the status line so that what follows starts on a line of its own.
    void endStatus()
    {
        if (pending_)
            std::fputc('\n', stderr);
        std::fflush(stderr);
        pending_ = false;
    }

  private:
    bool terminal_;
    bool pending_ = false;
};

} // namespace tw::driver

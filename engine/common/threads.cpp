#include "engine/common/threads.h"

#include "engine/common/ffmpeg_log.h"
#include "engine/common/thread_name.h"

#include <atomic>

namespace tw::engine {

namespace {

std::atomic<ThreadStarter*> installed{nullptr};

} // namespace

std::jthread startSystemThread(const char* name, std::function<void()> body)
{
    return std::jthread([name, body = std::move(body), run = ffmpeg_log::currentRun()] {
        nameThread(name);
        const ffmpeg_log::RunScope scope(run);
        body();
    });
}

std::jthread startThread(const char* name, std::function<void()> body)
{
    if (ThreadStarter* starter = installed.load(std::memory_order_acquire))
        return starter->start(name, std::move(body));
    return startSystemThread(name, std::move(body));
}

ThreadStarterScope::ThreadStarterScope(ThreadStarter& starter)
    : previous_(installed.exchange(&starter, std::memory_order_acq_rel))
{
}

ThreadStarterScope::~ThreadStarterScope()
{
    installed.store(previous_, std::memory_order_release);
}

} // namespace tw::engine

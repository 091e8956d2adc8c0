#pragma once
// Every thread of the engine is started here: a named thread that carries on the log of the run
// that started it (ffmpeg_log::RunLog), so that what FFmpeg says on it is that run's. Starting a
// thread can fail (a process at its limit of threads or memory); that is a std::system_error
// which the starter turns into the failure of its run. Tests put a ThreadStarter of their own in
// place to make a thread of their choosing fail to start.
#include <functional>
#include <thread>

namespace tw::engine {

class ThreadStarter
{
  public:
    virtual ~ThreadStarter() = default;
    // Starts `body` on a new thread; throws std::system_error when it cannot.
    virtual std::jthread start(const char* name, std::function<void()> body) = 0;
};

// Starts `body` on a thread named `name` (at most 15 characters, as top shows it), under the
// calling thread's run log; throws std::system_error when it cannot.
std::jthread startThread(const char* name, std::function<void()> body);

// Puts `starter` in place of the system's for its lifetime. Any thread may start threads
// meanwhile, so the starter must be safe to call from several at once.
class ThreadStarterScope
{
  public:
    explicit ThreadStarterScope(ThreadStarter& starter);
    ~ThreadStarterScope();
    ThreadStarterScope(const ThreadStarterScope&) = delete;
    ThreadStarterScope& operator=(const ThreadStarterScope&) = delete;

  private:
    ThreadStarter* previous_;
};

// The system's way, for a starter that fails only some threads.
std::jthread startSystemThread(const char* name, std::function<void()> body);

} // namespace tw::engine

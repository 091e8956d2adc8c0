#pragma once
// Wakes a batch's scheduler when one of its files ends. The scheduler's thread owns the pipe and
// waits on it; any file's thread may signal it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tw::driver {

// Wakes the scheduler: a byte in a pipe for every file that ends, so that the scheduler can wait
// for the end of a file and an interrupt at once (poll).
class Wake
{
  public:
    Wake()
    {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            fds_[0] = fds_[1] = -1; // the scheduler then looks at its files every few milliseconds
    }
    ~Wake()
    {
        for (const int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void signal() const
    {
        const char byte = 0;
        if (fds_[1] >= 0)
            while (::write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
            }
    }
    // Waits at most `timeoutMs` for a file's end or a byte on `interruptFd` (-1: none), and takes
    // what woke it.
    void wait(int timeoutMs, int interruptFd) const
    {
        if (fds_[0] < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 5)));
            return;
        }
        pollfd fds[2] = {{fds_[0], POLLIN, 0}, {interruptFd, POLLIN, 0}};
        if (::poll(fds, interruptFd >= 0 ? 2 : 1, timeoutMs) <= 0)
            return;
        char bytes[64];
        if (fds[0].revents & POLLIN)
            while (::read(fds_[0], bytes, sizeof bytes) > 0) {
            }
        if (fds[1].revents & POLLIN) { // one byte an interrupt; the pipe stays blocking for others
            const ssize_t got = ::read(interruptFd, bytes, 1);
            (void)got; // the interrupt flag says the rest
        }
    }

  private:
    int fds_[2] = {-1, -1};
};

} // namespace tw::driver

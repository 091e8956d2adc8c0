#pragma once
// How the driver is stopped: the signals it catches, the flag and the pipe an interrupt leaves
// for the driver's main thread, and the watch that stops the one file's run at once. The
// handlers run on whichever thread the signal lands on and touch only the flag, the pipe and
// the temporary files' list; the watch's thread owns the pipe's reading end.
#include "engine/encoder.h"

#include <csignal>

namespace tw::driver {

// The signal that asked the driver to stop (SIGINT, SIGTERM or SIGHUP), 0 while none has.
extern volatile std::sig_atomic_t interrupted;

// The reading end of the pipe written to on every interrupt, -1 when there is none.
int interruptFd();

// SIGINT, SIGTERM and SIGHUP stop the driver, a second one at once; the signals that end the
// process without a stop of its own first remove the temporary files.
void catchInterrupts();

// Stops the encoder being waited for as soon as an interrupt comes, so that the driver can wait
// for the end of the run alone, with no poll for the interrupt beside it.
class InterruptWatch
{
  public:
    // Starts the thread that waits on `fd`, the interrupt pipe's reading end, once for the
    // process; with no pipe (-1) there is none, and the driver looks at the flag itself. Throws
    // EngineError when the thread cannot start (a later call tries again): the driver then fails
    // the file before its run begins.
    static void start(int fd);
    // Watches `encoder` until destroyed.
    explicit InterruptWatch(engine::Encoder& encoder);
    // Once this returns, the encoder is no longer touched: a stop already under way is over.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
};

} // namespace tw::driver

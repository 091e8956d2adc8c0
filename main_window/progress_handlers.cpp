// The progress monitor on the window's timers; the monitor itself lives in progress/.
#include "main_window/tamblecast.h"
#include "platform/skip_on_error.h"
#include "progress/progress_monitor.h"

namespace tw {
namespace {

progress::ProgressMonitor monitorOf(Tamblecast& w)
{
    return progress::ProgressMonitor({&w, w.lblPercent, w.lblRemaining, w.lblElapsed, w.Text2, w.prgProgress,
                                      w.tmrPercent, w.tmrTime, w.tmrElapsed});
}

} // namespace

void Tamblecast::StartEncoding()
{
    monitorOf(*this).StartEncoding();
}

// A tick that fails where the monitor has no tolerant step (no statistics object, a bar maximum of
// 0, the elapsed clock past the 32-bit range after some 24.8 days) ends at that step; the next tick
// tries again.
void Tamblecast::tmrPercent_Timer()
{
    skipOnError([&] { monitorOf(*this).tmrPercentTick(); });
}

void Tamblecast::tmrTime_Timer()
{
    skipOnError([&] { monitorOf(*this).tmrTimeTick(); });
}

void Tamblecast::tmrElapsed_Timer()
{
    skipOnError([&] { monitorOf(*this).tmrElapsedTick(); });
}

} // namespace tw

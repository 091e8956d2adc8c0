// PLACEHOLDER: these commands do nothing yet.
#include "main_window/tamblecast.h"

namespace tw {

void Tamblecast::tmrPercent_Timer() {}
void Tamblecast::tmrTime_Timer() {}
void Tamblecast::tmrElapsed_Timer() {}
void Tamblecast::StartEncoding() {}

} // namespace tw

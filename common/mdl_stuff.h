#pragma once
// mdlStuff: milliseconds to clock string, for the elapsed clock, the encoded and the source duration.
#include <QString>
#include <cstdint>

namespace tw::mdlStuff {

// "hh:mm:ss", each field at least two digits; parts of a second are dropped, never rounded up,
// and the hours run past 23 (90061000 gives "25:01:01"). Cannot fail for any 32-bit count.
QString FormatMilliseconds(std::int32_t milliseconds);

} // namespace tw::mdlStuff

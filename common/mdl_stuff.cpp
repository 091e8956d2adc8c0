#include "common/mdl_stuff.h"

#include "platform/runtime_conversions.h"

namespace tw::mdlStuff {

QString FormatMilliseconds(std::int32_t milliseconds)
{
    using namespace tw::platform;
    const double totalSeconds = floorToWhole(milliseconds / 1000.0);
    const double totalMinutes = floorToWhole(totalSeconds / 60);
    const double hours = truncateToWhole(totalMinutes / 60);
    // Both totals are whole and, from a 32-bit count of milliseconds, well inside 32 bits.
    const double minutes = totalMinutes > 59 ? remainderBy60(toInt32(totalMinutes)) : totalMinutes;
    const double seconds = remainderBy60(toInt32(totalSeconds));
    return formatNumber(hours, QStringLiteral("0#")) + u':' + formatNumber(minutes, QStringLiteral("0#")) +
           u':' + formatNumber(seconds, QStringLiteral("0#"));
}

} // namespace tw::mdlStuff

#include "progress/mdl_time_remaining.h"

#include "platform/runtime_conversions.h"

namespace tw::mdlTimeRemaining {
namespace {

using namespace tw::platform;

QString startTimeText;

// A value turned into its text form and read back: the precision every step keeps.
double viaText(double value)
{
    return readNumber(numberToText(value));
}

} // namespace

QString StartTimeText()
{
    return startTimeText;
}

void MarkStartTime()
{
    startTimeText = dateTimeToText(presentDateTime());
}

QString TimeRemaining(const QString& percentText)
{
    const QString elapsedText =
        numberToText(wholeSecondsBetween(textToDateTime(startTimeText), presentDateTime()));
    const double percent = convertToNumber(percentText);
    if (percent <= 0)
        return QString();

    const double percentsToGo = viaText(100 - percent);
    const double secondsPerPercent = viaText(readNumber(elapsedText) / percent);
    const QString remainingText = numberToText(secondsPerPercent * percentsToGo);

    // Past 100 percent the line runs backwards; there is nothing left to wait for.
    const double remaining = readNumber(remainingText);
    if (remaining < 0)
        return QStringLiteral("00:00:00");

    // Rounded once, so that a fraction just short of a minute carries into the minutes.
    const std::int32_t remainingSeconds = toInt32(remaining);
    const QString minutesText = formatNumber(truncateToWhole(remainingSeconds / 60.0), QStringLiteral("00"));
    const QString hoursField =
        formatNumber(truncateToWhole(readNumber(minutesText) / 60), QStringLiteral("00"));
    const QString minutesField =
        formatNumber(remainderBy60(toInt32(convertToNumber(minutesText))), QStringLiteral("00"));
    const QString secondsField = formatNumber(remainderBy60(remainingSeconds), QStringLiteral("00"));
    return hoursField + u':' + minutesField + u':' + secondsField;
}

QString PercentDone(const QString& positionText, const QString& maximumText)
{
    const double position = convertToNumber(positionText);
    const double maximum = convertToNumber(maximumText);
    if (maximum == 0)
        throw DivisionByZeroError();
    const double share = viaText(position / maximum);
    const double percent = viaText(share * 100);
    return formatNumber(percent, QStringLiteral("0"));
}

void ResetStartTimeText(const QString& text)
{
    startTimeText = text;
}

} // namespace tw::mdlTimeRemaining

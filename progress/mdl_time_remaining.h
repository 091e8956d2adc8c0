#pragma once
// mdlTimeRemaining: percent done and the remaining-time estimate of a running encode.
// The estimate is a straight line: the time taken so far per percent, times the percents to go.
// Its intermediate numbers go through their text form and are read back, which fixes the
// precision of each step; the estimate shown depends on it.
#include <QString>

namespace tw::mdlTimeRemaining {

// The date and time at which the current encode started, in the default date-time text form.
// Empty until MarkStartTime first runs; the program never clears it.
QString StartTimeText();

// Remembers the present date and time as the start of the encode; a later call restarts the
// estimate.
void MarkStartTime();

// The clock string of the time still needed at the given percent done, or empty text when
// nothing is done yet (percent 0 or less). The remaining time is rounded to whole seconds once,
// before it is split, so minutes and seconds always agree; a percent above 100 gives "00:00:00".
// Errors: a percent that is no number, or no start time yet, is a conversion error; a remaining
// time beyond the 32-bit range of seconds an overflow error.
QString TimeRemaining(const QString& percentText);

// The whole percent of position / maximum as text, halves away from zero ("1", "8" gives "13").
// Errors: a text that is no number is a conversion error; a maximum of 0 a division error.
QString PercentDone(const QString& positionText, const QString& maximumText);

// For tests only: puts StartTimeText back to the given text (empty, as at start-up, by default).
void ResetStartTimeText(const QString& text = {});

} // namespace tw::mdlTimeRemaining

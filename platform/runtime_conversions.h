#pragma once
// The number and date-time conversions of the program's original runtime, each written once.
// The time arithmetic hands its numbers around as text, so these decide the precision of every
// step: keep them exact rather than "nicer".
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <exception>

namespace tw::platform {

// The runtime's errors, each with the runtime's error number. A handler's tolerant step drops
// any of them (tw::skipOnError).
class RuntimeError : public std::exception
{
  public:
    const char* what() const noexcept override = 0;
    virtual int number() const noexcept = 0;
};

// A text that is no number or no date-time, or a value of the wrong kind.
class ConversionError final : public RuntimeError
{
  public:
    const char* what() const noexcept override { return "Type mismatch"; }
    int number() const noexcept override { return 13; }
};

class DivisionByZeroError final : public RuntimeError
{
  public:
    const char* what() const noexcept override { return "Division by zero"; }
    int number() const noexcept override { return 11; }
};

// A value outside the range of the type it must fit.
class OverflowError final : public RuntimeError
{
  public:
    const char* what() const noexcept override { return "Overflow"; }
    int number() const noexcept override { return 6; }
};

// The text form of a number: rounded to 15 significant digits, trailing zeros dropped, no leading
// blank, never an exponent (37.0 / 12 gives "3.08333333333333"). A value that is no finite number
// is an overflow error.
QString numberToText(double value);

// Reading back: the longest decimal number at the start of the text after any blanks, "." being the
// only decimal separator; whatever follows is ignored and a text with no number reads as 0
// ("12abc" reads as 12). Only a number too large for a double fails, with an overflow error.
double readNumber(const QString& text);

// The numeric conversion of a text: the whole text, blanks around it aside, must be a number
// (sign, digits, ".", exponent); anything else is a conversion error, a number too large for a
// double an overflow error.
double convertToNumber(const QString& text);

// Drops the fraction, toward zero.
double truncateToWhole(double value);

// Rounds toward minus infinity.
double floorToWhole(double value);

// Rounds to the nearest whole number, halves to the even one (118.5 gives 118, 119.5 gives 120).
// A result outside the signed 32-bit range is an overflow error.
std::int32_t toInt32(double value);

// Formats a number by a pattern of digit placeholders ("0#", "00", "0", "###"): rounded to a whole
// number with halves away from zero (12.5 gives "13"), padded with leading zeros to the count of
// placeholders from the first "0" on. So "0#" gives at least two digits and "###" gives no digits
// at all for 0. A pattern with anything but "0" and "#" is a conversion error.
QString formatNumber(double value, const QString& pattern);

// The truncating remainder by 60; its sign is that of the dividend (-61 gives -1).
std::int32_t remainderBy60(std::int32_t dividend);

// A clock string ("hh:mm:ss", or "hh:mm") read as a time of day: days as a double,
// (hours * 3600 + minutes * 60 + seconds) / 86400. An hours field of 24 or more, minutes or
// seconds of 60 or more, or any other text is a conversion error.
double readTimeOfDay(const QString& clock);

// The present local date and time, to the whole second, from the clock seam.
QDateTime presentDateTime();

// The default text form of a date-time, to the whole second. The form is fixed rather than the
// locale's short date, whose two-digit years would not read back to the same day.
QString dateTimeToText(const QDateTime& moment);

// Reads back a date-time written by dateTimeToText; any other text is a conversion error.
QDateTime textToDateTime(const QString& text);

// The whole seconds from one date-time to another, each counted to its whole second.
double wholeSecondsBetween(const QDateTime& from, const QDateTime& to);

} // namespace tw::platform

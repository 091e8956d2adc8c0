/*
 * Converts between numbers, date-times and their text forms. The functions keep no state between
 * calls and report bad input by throwing ConversionError or OverflowError. Both number readers
 * first reduce their text to a plain decimal form, then share parseDouble, and on a range failure
 * isTooLarge decides between an error and 0. The date-time functions share one fixed form, so what
 * one writes the other can read.
 */
#include "platform/runtime_conversions.h"

#include "platform/clock.h"

#include <QRegularExpression>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace tw::platform {
namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// Parses the whole text as a double, whatever decimal point the C locale has.
bool parseDouble(const std::string& text, double& value, bool& outOfRange)
{
    // from_chars leaves value untouched when it fails, so callers must test the result first.
    // Success also needs the whole text used up: a number with anything after it gives false with
    // outOfRange unset.
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    outOfRange = error == std::errc::result_out_of_range;
    return error == std::errc() && end == last;
}

// Whether a decimal number that a double cannot hold is too large (rather than too small) for it.
bool isTooLarge(const std::string& number)
{
    const auto e = number.find_first_of("eE");
    const std::string mantissa = number.substr(0, e);
    const long exponent = e == std::string::npos ? 0 : std::stol(number.substr(e + 1));
    // Without a point the whole part ends where the mantissa does. A leading minus shifts both
    // positions alike, so it does not change their difference.
    const auto point = std::min(mantissa.find('.'), mantissa.size());
    const auto firstNonZero = mantissa.find_first_of("123456789");
    if (firstNonZero == std::string::npos)
        return false;
    // The power of ten of the leading digit.
    const long leading = firstNonZero < point ? static_cast<long>(point - firstNonZero) - 1
                                              : -static_cast<long>(firstNonZero - point);
    // The number is already known not to fit, so its size is far from 1 and the sign of the power
    // is enough. "12e400" gives 1 + 400, too large; "0.01e-400" gives -2 - 400, too small.
    return leading + exponent >= 0;
}

const QString kDateTimeForm = QStringLiteral("yyyy-MM-dd HH:mm:ss");

} // namespace

QString numberToText(double value)
{
    if (!std::isfinite(value))
        throw OverflowError();
    // Catches negative zero as well, which would otherwise come out as "-0".
    if (value == 0.0)
        return QStringLiteral("0");

    // "%.14e" rounds to 15 significant digits: one before the point, fourteen after it.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.14e", std::fabs(value));
    const std::string scientific(buffer);
    const auto e = scientific.find('e');
    // The point is skipped by its position, so it does not matter which character the C locale
    // puts there.
    std::string digits = scientific.substr(0, 1) + scientific.substr(2, e - 2);
    const int exponent = std::stoi(scientific.substr(e + 1));
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    // Place the decimal point: the first digit stands for 10^exponent.
    std::string text;
    // Three cases: 0.05 has digits "5" and exponent -2, so one zero goes between "0." and the
    // digit; 1200 has "12" and exponent 3, so two zeros follow; 12.5 has "125" and exponent 1, so
    // the point goes after two digits.
    const int wholeDigits = exponent + 1;
    if (wholeDigits <= 0) {
        text = "0." + std::string(static_cast<std::size_t>(-wholeDigits), '0') + digits;
    } else if (static_cast<std::size_t>(wholeDigits) >= digits.size()) {
        text = digits + std::string(static_cast<std::size_t>(wholeDigits) - digits.size(), '0');
    } else {
        text = digits.substr(0, static_cast<std::size_t>(wholeDigits)) + "." +
               digits.substr(static_cast<std::size_t>(wholeDigits));
    }
    if (value < 0)
        text.insert(text.begin(), '-');
    return QString::fromStdString(text);
}

// Collects sign, digits and at most one point into an ASCII string, and stops at the first
// character that does not belong. An exponent is not read, so "1e5" gives 1.
double readNumber(const QString& text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && isBlank(text[i]))
        ++i;

    std::string number;
    // A plus is passed over but not copied, because from_chars accepts only a minus.
    if (i < n && (text[i] == u'-' || text[i] == u'+')) {
        if (text[i] == u'-')
            number += '-';
        ++i;
    }
    bool anyDigit = false;
    while (i < n && text[i] >= u'0' && text[i] <= u'9') {
        number += static_cast<char>(text[i].unicode());
        anyDigit = true;
        ++i;
    }
    if (i < n && text[i] == u'.') {
        number += '.';
        ++i;
        while (i < n && text[i] >= u'0' && text[i] <= u'9') {
            number += static_cast<char>(text[i].unicode());
            anyDigit = true;
            ++i;
        }
    }
    // Covers empty text, a lone sign and a lone point, none of which may reach parseDouble.
    if (!anyDigit)
        return 0.0;
    // from_chars takes no "-." or trailing-"." forms apart; give it a digit on each side.
    if (number.back() == '.')
        number += '0';
    // Turns ".5" into "0.5" and "-.5" into "-0.5".
    const auto point = number.find('.');
    if (point != std::string::npos && (point == 0 || number[point - 1] == '-'))
        number.insert(point, "0");

    double value = 0.0;
    bool outOfRange = false;
    if (!parseDouble(number, value, outOfRange)) {
        if (outOfRange && isTooLarge(number))
            throw OverflowError();
        return 0.0; // too small to hold, so as good as nothing
    }
    return value;
}

// Unlike readNumber, this takes an exponent and rejects trailing text: "12abc" throws, while "
// 1.5e2 " gives 150.
double convertToNumber(const QString& text)
{
    QString trimmed = text;
    qsizetype begin = 0;
    qsizetype end = trimmed.size();
    while (begin < end && isBlank(trimmed[begin]))
        ++begin;
    while (end > begin && isBlank(trimmed[end - 1]))
        --end;
    trimmed = trimmed.mid(begin, end - begin);

    // Only plain decimal numbers: from_chars would also take "inf" and "nan".
    static const QRegularExpression numberForm(
        QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    if (!numberForm.match(trimmed).hasMatch())
        throw ConversionError();

    std::string number = trimmed.toStdString();
    // from_chars rejects a leading plus, though the pattern above allows one.
    if (number.front() == '+')
        number.erase(0, 1);
    double value = 0.0;
    bool outOfRange = false;
    if (!parseDouble(number, value, outOfRange)) {
        if (!outOfRange)
            throw ConversionError();
        if (isTooLarge(number))
            throw OverflowError();
        return 0.0; // too small to hold, so as good as nothing
    }
    return value;
}

double truncateToWhole(double value)
{
    return std::trunc(value);
}

double floorToWhole(double value)
{
    return std::floor(value);
}

std::int32_t toInt32(double value)
{
    // NaN must be caught first: it compares false with both limits below, and casting it to an
    // integer is undefined.
    if (std::isnan(value))
        throw OverflowError();
    double whole = std::floor(value);
    const double fraction = value - whole;
    // A half moves up only from an odd floor. 119.5 goes from 119 to 120, 118.5 stays at 118, and
    // -118.5 goes from -119 to -118. This does not depend on the floating-point rounding mode.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0))
        whole += 1.0;
    // Tested after rounding, so 2147483647.4 still fits but 2147483647.5 overflows. Infinities end
    // here too.
    if (whole < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        whole > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        throw OverflowError();
    return static_cast<std::int32_t>(whole);
}

QString formatNumber(double value, const QString& pattern)
{
    for (const QChar c : pattern) {
        if (c != u'0' && c != u'#')
            throw ConversionError();
    }
    if (!std::isfinite(value))
        throw OverflowError();

    const qsizetype firstZero = pattern.indexOf(u'0');
    // Counts from the first "0" to the end: "0#" gives 2, "#0" gives 1, "###" gives 0.
    const qsizetype minimumDigits = firstZero < 0 ? 0 : pattern.size() - firstZero;

    const double rounded = std::round(value); // halves away from zero
    // The largest double has 309 digits before the point, so this holds any finite value.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::fabs(rounded));
    QString digits = QString::fromLatin1(buffer);
    if (digits == u"0")
        digits.clear(); // "#" shows no digit for 0; a "0" placeholder pads it back below
    // The sign is added after the padding and takes no placeholder: -5 with "00" gives "-05".
    if (digits.size() < minimumDigits)
        digits = QString(minimumDigits - digits.size(), u'0') + digits;
    // No sign on a value that rounds to zero: "-0" is no number anyone wants to read.
    if (rounded < 0)
        digits.prepend(u'-');
    return digits;
}

std::int32_t remainderBy60(std::int32_t dividend)
{
    return dividend % 60; // C++ keeps the dividend's sign, as the runtime did
}

double readTimeOfDay(const QString& clock)
{
    // At most nine digits a field keeps toInt within range, so an oversized field reaches the
    // checks below with its real value. One-digit fields pass as well: "7:5" is five past seven.
    static const QRegularExpression clockForm(
        QStringLiteral("^\\s*([0-9]{1,9}):([0-9]{1,9})(?::([0-9]{1,9}))?\\s*$"));
    const auto match = clockForm.match(clock);
    if (!match.hasMatch())
        throw ConversionError();
    const int hours = match.captured(1).toInt();
    const int minutes = match.captured(2).toInt();
    const int seconds = match.hasCaptured(3) ? match.captured(3).toInt() : 0;
    if (hours >= 24 || minutes >= 60 || seconds >= 60)
        throw ConversionError();
    // For example, "12:30" gives 45000 / 86400, about 0.5208.
    return (hours * 3600.0 + minutes * 60.0 + seconds) / 86400.0;
}

QDateTime presentDateTime()
{
    QDateTime moment = now();
    // Drops the milliseconds, for which the text form has no place.
    moment.setTime(QTime(moment.time().hour(), moment.time().minute(), moment.time().second()));
    return moment;
}

QString dateTimeToText(const QDateTime& moment)
{
    return moment.toString(kDateTimeForm);
}

QDateTime textToDateTime(const QString& text)
{
    // Blanks around the text are tolerated; the rest must match the form exactly.
    const QDateTime moment = QDateTime::fromString(text.trimmed(), kDateTimeForm);
    if (!moment.isValid())
        throw ConversionError();
    return moment;
}

double wholeSecondsBetween(const QDateTime& from, const QDateTime& to)
{
    const auto wholeSeconds = [](const QDateTime& moment) {
        // Each moment is floored before the subtraction, so from 0.9 s to 1.1 s counts as 1
        // although only 0.2 s pass. The result is negative when the second moment lies in an
        // earlier second.
        return static_cast<double>(std::floor(static_cast<double>(moment.toMSecsSinceEpoch()) / 1000.0));
    };
    return wholeSeconds(to) - wholeSeconds(from);
}

} // namespace tw::platform

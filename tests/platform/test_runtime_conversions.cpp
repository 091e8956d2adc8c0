// The runtime conversions on their boundary values: every caller's precision rests on them.
#include "platform/runtime_conversions.h"
#include "tests/support/scripted_seams.h"

#include <QTest>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>

using namespace tw::platform;

namespace {

// Which of the runtime's errors a call raised, as a word a table can hold.
QString errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ConversionError&) {
        return QStringLiteral("conversion");
    } catch (const DivisionByZeroError&) {
        return QStringLiteral("division");
    } catch (const OverflowError&) {
        return QStringLiteral("overflow");
    }
    return QStringLiteral("none");
}

const double kInfinity = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

using RuntimeCall = std::function<void()>;
Q_DECLARE_METATYPE(RuntimeCall)

class TestRuntimeConversions : public QObject
{
    Q_OBJECT

  private slots:
    void numberToText_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("quotient rounded to 15 digits") << 37.0 / 12 << "3.08333333333333";
        QTest::newRow("two thirds rounds up the 15th digit") << 2.0 / 3 << "0.666666666666667";
        QTest::newRow("binary noise hidden") << 0.1 + 0.2 << "0.3";
        QTest::newRow("whole number has no point") << 300.0 << "300";
        QTest::newRow("trailing zeros dropped") << 12.5 << "12.5";
        QTest::newRow("negative has a sign and no blank") << -50.0 << "-50";
        QTest::newRow("zero") << 0.0 << "0";
        QTest::newRow("negative zero") << -0.0 << "0";
        QTest::newRow("15 digit number kept whole") << 123456789012345.0 << "123456789012345";
        QTest::newRow("16th digit rounded away") << 1234567890123456.0 << "1234567890123460";
        QTest::newRow("large value without exponent") << 1e15 << "1000000000000000";
        QTest::newRow("small value without exponent") << 1.5e-7 << "0.00000015";
        QTest::newRow("product of via-text steps") << 3.08333333333333 * 88 << "271.333333333333";
    }
    void numberToText()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(tw::platform::numberToText(value), text);
    }

    void numberToTextRefusesNonFinite_data()
    {
        QTest::addColumn<double>("value");
        QTest::newRow("infinity") << kInfinity;
        QTest::newRow("minus infinity") << -kInfinity;
        QTest::newRow("not a number") << kNaN;
    }
    void numberToTextRefusesNonFinite()
    {
        QFETCH(double, value);
        QCOMPARE(errorOf([&] { tw::platform::numberToText(value); }), "overflow");
    }

    void readNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("value");
        QTest::newRow("letters end the number") << "12abc" << 12.0;
        QTest::newRow("leading blanks skipped") << "   42" << 42.0;
        QTest::newRow("leading tab skipped") << "\t7.5x" << 7.5;
        QTest::newRow("blank inside ends the number") << "1 2" << 1.0;
        QTest::newRow("comma is no decimal separator") << "1,5" << 1.0;
        QTest::newRow("no exponent") << "1e3" << 1.0;
        QTest::newRow("negative") << "-3.25" << -3.25;
        QTest::newRow("plus sign") << "+4" << 4.0;
        QTest::newRow("no whole part") << ".5" << 0.5;
        QTest::newRow("no fraction digits") << "5." << 5.0;
        QTest::newRow("empty reads as 0") << "" << 0.0;
        QTest::newRow("letters read as 0") << "abc" << 0.0;
        QTest::newRow("lone sign reads as 0") << "-" << 0.0;
        QTest::newRow("lone point reads as 0") << "." << 0.0;
        QTest::newRow("too small to hold reads as 0") << "0." + QString(400, u'0') + "1" << 0.0;
    }
    void readNumber()
    {
        QFETCH(QString, text);
        QFETCH(double, value);
        QCOMPARE(tw::platform::readNumber(text), value);
    }

    void readNumberOverflowsBeyondDouble()
    {
        QCOMPARE(errorOf([] { tw::platform::readNumber("1" + QString(400, u'0')); }), "overflow");
    }

    // What the via-text steps rest on: a text form reads back to the very double it stands for.
    void textFormReadsBackExactly_data()
    {
        QTest::addColumn<double>("value");
        QTest::newRow("seconds per percent") << 37.0 / 12;
        QTest::newRow("negative fraction") << -1.0 / 7;
        QTest::newRow("tiny") << 1.5e-7;
        QTest::newRow("huge") << 1e15;
    }
    void textFormReadsBackExactly()
    {
        QFETCH(double, value);
        const QString text = tw::platform::numberToText(value);
        const double back = tw::platform::readNumber(text);
        QCOMPARE(tw::platform::numberToText(back), text);
        QVERIFY(back == tw::platform::convertToNumber(text));
    }

    void convertToNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("value");
        QTest::newRow("whole") << "12" << 12.0;
        QTest::newRow("blanks around") << "  12\t" << 12.0;
        QTest::newRow("fraction") << "-0.5" << -0.5;
        QTest::newRow("no whole part") << ".5" << 0.5;
        QTest::newRow("plus sign") << "+7" << 7.0;
        QTest::newRow("exponent") << "1e3" << 1000.0;
        QTest::newRow("too small to hold") << "1e-400" << 0.0;
    }
    void convertToNumber()
    {
        QFETCH(QString, text);
        QFETCH(double, value);
        QCOMPARE(tw::platform::convertToNumber(text), value);
    }

    void convertToNumberErrors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("trailing letters") << "12abc"
                                          << "conversion";
        QTest::newRow("empty") << ""
                               << "conversion";
        QTest::newRow("blanks only") << "   "
                                     << "conversion";
        QTest::newRow("letters") << "abc"
                                 << "conversion";
        QTest::newRow("decimal comma") << "1,5"
                                       << "conversion";
        QTest::newRow("blank inside") << "1 2"
                                      << "conversion";
        QTest::newRow("infinity word") << "inf"
                                       << "conversion";
        QTest::newRow("nan word") << "nan"
                                  << "conversion";
        QTest::newRow("hex") << "0x10"
                             << "conversion";
        QTest::newRow("too large for a double") << "1e400"
                                                << "overflow";
    }
    void convertToNumberErrors()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        QCOMPARE(errorOf([&] { tw::platform::convertToNumber(text); }), error);
    }

    void truncateAndFloor_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("truncated");
        QTest::addColumn<double>("floored");
        QTest::newRow("positive fraction") << 1.9 << 1.0 << 1.0;
        QTest::newRow("negative fraction") << -1.5 << -1.0 << -2.0;
        QTest::newRow("whole") << 60.0 << 60.0 << 60.0;
        QTest::newRow("just below zero") << -0.001 << 0.0 << -1.0;
    }
    void truncateAndFloor()
    {
        QFETCH(double, value);
        QFETCH(double, truncated);
        QFETCH(double, floored);
        QCOMPARE(truncateToWhole(value), truncated);
        QCOMPARE(floorToWhole(value), floored);
    }

    void toInt32_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("result");
        QTest::newRow("half to even down") << 118.5 << 118;
        QTest::newRow("half to even up") << 119.5 << 120;
        QTest::newRow("minus half to zero") << -0.5 << 0;
        QTest::newRow("minus one and a half to minus two") << -1.5 << -2;
        QTest::newRow("below half rounds down") << 2.4999 << 2;
        QTest::newRow("above half rounds up") << 2.5001 << 3;
        QTest::newRow("largest") << 2147483647.0 << 2147483647;
        QTest::newRow("just above largest rounds back") << 2147483647.4 << 2147483647;
        QTest::newRow("smallest") << -2147483648.0 << std::numeric_limits<int>::min();
        QTest::newRow("half below smallest rounds to even smallest")
            << -2147483648.5 << std::numeric_limits<int>::min();
    }
    void toInt32()
    {
        QFETCH(double, value);
        QFETCH(int, result);
        QCOMPARE(tw::platform::toInt32(value), result);
    }

    void toInt32Overflow_data()
    {
        QTest::addColumn<double>("value");
        QTest::newRow("half above largest rounds out") << 2147483647.5;
        QTest::newRow("one above largest") << 2147483648.0;
        QTest::newRow("one below smallest") << -2147483649.0;
        QTest::newRow("infinity") << kInfinity;
        QTest::newRow("not a number") << kNaN;
    }
    void toInt32Overflow()
    {
        QFETCH(double, value);
        QCOMPARE(errorOf([&] { tw::platform::toInt32(value); }), "overflow");
    }

    void formatNumber_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("text");
        QTest::newRow("0# pads to two") << 5.0 << "0#"
                                        << "05";
        QTest::newRow("0# never cuts") << 123.0 << "0#"
                                       << "123";
        QTest::newRow("0# zero") << 0.0 << "0#"
                                 << "00";
        QTest::newRow("0# negative") << -1.0 << "0#"
                                     << "-01";
        QTest::newRow("00 pads to two") << 1.0 << "00"
                                        << "01";
        QTest::newRow("00 rounds half away from zero") << 4.5 << "00"
                                                       << "05";
        QTest::newRow("0 half up") << 12.5 << "0"
                                   << "13";
        QTest::newRow("0 negative half away from zero") << -12.5 << "0"
                                                        << "-13";
        QTest::newRow("0 below half") << 66.4999 << "0"
                                      << "66";
        QTest::newRow("0 zero") << 0.0 << "0"
                                << "0";
        QTest::newRow("no minus sign on a rounded zero") << -0.4 << "00"
                                                         << "00";
        QTest::newRow("### has no digits for zero") << 0.0 << "###"
                                                    << "";
        QTest::newRow("### has no digits for what rounds to zero") << 0.4 << "###"
                                                                   << "";
        QTest::newRow("### whole") << 37.0 << "###"
                                   << "37";
        QTest::newRow("### never cuts") << 1234.0 << "###"
                                        << "1234";
        QTest::newRow("### rounds") << 99.5 << "###"
                                    << "100";
        QTest::newRow("beyond 32 bits") << 5e9 << "0"
                                        << "5000000000";
    }
    void formatNumber()
    {
        QFETCH(double, value);
        QFETCH(QString, pattern);
        QFETCH(QString, text);
        QCOMPARE(tw::platform::formatNumber(value, pattern), text);
    }

    void formatNumberRefusesOtherPatterns()
    {
        QCOMPARE(errorOf([] { tw::platform::formatNumber(1.5, "0.0"); }), "conversion");
    }

    void remainderBy60_data()
    {
        QTest::addColumn<int>("dividend");
        QTest::addColumn<int>("remainder");
        QTest::newRow("below 60") << 59 << 59;
        QTest::newRow("60") << 60 << 0;
        QTest::newRow("above 60") << 61 << 1;
        QTest::newRow("zero") << 0 << 0;
        QTest::newRow("negative keeps the sign") << -61 << -1;
        QTest::newRow("smallest") << std::numeric_limits<int>::min() << -8;
    }
    void remainderBy60()
    {
        QFETCH(int, dividend);
        QFETCH(int, remainder);
        QCOMPARE(tw::platform::remainderBy60(dividend), remainder);
    }

    void readTimeOfDay_data()
    {
        QTest::addColumn<QString>("clock");
        QTest::addColumn<double>("seconds");
        QTest::newRow("midnight") << "00:00:00" << 0.0;
        QTest::newRow("noon") << "12:00:00" << 43200.0;
        QTest::newRow("hours minutes seconds") << "01:23:45" << 5025.0;
        QTest::newRow("last second of the day") << "23:59:59" << 86399.0;
        QTest::newRow("single digits") << "1:2:3" << 3723.0;
        QTest::newRow("no seconds") << "05:30" << 19800.0;
    }
    void readTimeOfDay()
    {
        QFETCH(QString, clock);
        QFETCH(double, seconds);
        QCOMPARE(tw::platform::readTimeOfDay(clock), seconds / 86400);
    }

    void readTimeOfDayErrors_data()
    {
        QTest::addColumn<QString>("clock");
        QTest::newRow("24 hours") << "24:00:00";
        QTest::newRow("100 hours") << "100:00:00";
        QTest::newRow("60 minutes") << "00:60:00";
        QTest::newRow("60 seconds") << "00:00:60";
        QTest::newRow("negative") << "-1:00:00";
        QTest::newRow("trailing letters") << "12:00:00x";
        QTest::newRow("empty") << "";
        QTest::newRow("no clock") << "abc";
    }
    void readTimeOfDayErrors()
    {
        QFETCH(QString, clock);
        QCOMPARE(errorOf([&] { tw::platform::readTimeOfDay(clock); }), "conversion");
    }

    void presentDateTimeComesFromTheClockToTheWholeSecond()
    {
        tw::test::FixedClock clock(QDateTime(QDate(2026, 12, 18), QTime(14, 5, 9, 987)));
        QCOMPARE(presentDateTime(), QDateTime(QDate(2026, 12, 18), QTime(14, 5, 9)));
    }

    void dateTimeTextReadsBackToTheSameSecond_data()
    {
        QTest::addColumn<QDateTime>("moment");
        QTest::newRow("afternoon") << QDateTime(QDate(2026, 12, 18), QTime(14, 5, 9));
        QTest::newRow("midnight") << QDateTime(QDate(2027, 1, 1), QTime(0, 0, 0));
        QTest::newRow("year past 2099") << QDateTime(QDate(2150, 6, 30), QTime(23, 59, 59));
    }
    void dateTimeTextReadsBackToTheSameSecond()
    {
        QFETCH(QDateTime, moment);
        const QString text = dateTimeToText(moment);
        QCOMPARE(textToDateTime(text), moment);
    }

    void textToDateTimeErrors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("no date") << "garbage";
        QTest::newRow("month 13") << "2026-13-01 00:00:00";
        QTest::newRow("clock only") << "14:05:09";
    }
    void textToDateTimeErrors()
    {
        QFETCH(QString, text);
        QCOMPARE(errorOf([&] { textToDateTime(text); }), "conversion");
    }

    void wholeSecondsBetween_data()
    {
        const QDate day(2026, 12, 18);
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<QDateTime>("to");
        QTest::addColumn<double>("seconds");
        QTest::newRow("same moment") << QDateTime(day, QTime(14, 5, 9)) << QDateTime(day, QTime(14, 5, 9))
                                     << 0.0;
        QTest::newRow("37 seconds") << QDateTime(day, QTime(14, 5, 9)) << QDateTime(day, QTime(14, 5, 46))
                                    << 37.0;
        QTest::newRow("across midnight")
            << QDateTime(day, QTime(23, 59, 50)) << QDateTime(day.addDays(1), QTime(0, 0, 10)) << 20.0;
        QTest::newRow("parts of seconds counted by their second")
            << QDateTime(day, QTime(14, 5, 9, 900)) << QDateTime(day, QTime(14, 5, 10, 100)) << 1.0;
        QTest::newRow("backwards") << QDateTime(day, QTime(14, 5, 9)) << QDateTime(day, QTime(14, 4, 9))
                                   << -60.0;
    }
    void wholeSecondsBetween()
    {
        QFETCH(QDateTime, from);
        QFETCH(QDateTime, to);
        QFETCH(double, seconds);
        QCOMPARE(tw::platform::wholeSecondsBetween(from, to), seconds);
    }

    void errorsAreOneFamily_data()
    {
        QTest::addColumn<RuntimeCall>("fail");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("text");
        QTest::newRow("type mismatch")
            << RuntimeCall([] { tw::platform::convertToNumber("abc"); }) << 13 << "Type mismatch";
        QTest::newRow("overflow") << RuntimeCall([] { tw::platform::toInt32(2147483648.0); }) << 6
                                  << "Overflow";
        QTest::newRow("division by zero")
            << RuntimeCall([] { throw DivisionByZeroError(); }) << 11 << "Division by zero";
    }

    void errorsAreOneFamily()
    {
        // The handlers' tolerant steps catch std::exception; every runtime error must reach them,
        // and each carries the runtime's error number.
        QFETCH(RuntimeCall, fail);
        QFETCH(int, number);
        QFETCH(QString, text);
        int caught = 0;
        try {
            fail();
        } catch (const std::exception& error) {
            const auto* runtime = dynamic_cast<const RuntimeError*>(&error);
            QVERIFY(runtime);
            caught = runtime->number();
            QCOMPARE(QString::fromLatin1(error.what()), text);
        }
        QCOMPARE(caught, number);
    }
};

QTEST_GUILESS_MAIN(TestRuntimeConversions)
#include "test_runtime_conversions.moc"

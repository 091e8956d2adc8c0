// The remaining-time estimate and the whole percent done, on a clock the test sets.
#include "platform/runtime_conversions.h"
#include "progress/mdl_time_remaining.h"
#include "tests/support/scripted_seams.h"

#include <QTest>
#include <functional>

using namespace tw;

namespace {

QString errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const platform::ConversionError&) {
        return QStringLiteral("conversion");
    } catch (const platform::DivisionByZeroError&) {
        return QStringLiteral("division");
    } catch (const platform::OverflowError&) {
        return QStringLiteral("overflow");
    }
    return QStringLiteral("none");
}

} // namespace

class TestMdlTimeRemaining : public QObject
{
    Q_OBJECT

  private slots:
    void init() { mdlTimeRemaining::ResetStartTimeText(); }

    void timeRemaining_data()
    {
        QTest::addColumn<QString>("percent");
        QTest::addColumn<int>("elapsed");
        QTest::addColumn<QString>("remaining");
        QTest::newRow("nothing done yet") << "0" << 500 << "";
        QTest::newRow("nothing done, no time passed") << "0" << 0 << "";
        QTest::newRow("negative percent") << "-5" << 100 << "";
        QTest::newRow("4 s per percent") << "25" << 100 << "00:05:00";
        QTest::newRow("per-percent rounded to 15 digits") << "12" << 37 << "00:04:31";
        QTest::newRow("minutes past an hour") << "1" << 59 << "01:37:21";
        QTest::newRow("hours past a day") << "2" << 2459 << "33:28:11";
        QTest::newRow("all done") << "100" << 1234 << "00:00:00";
        QTest::newRow("fraction just short of a minute carries") << "70" << 279 << "00:02:00";
        QTest::newRow("half second to even, down") << "40" << 3 << "00:00:04";
        QTest::newRow("half second to even, up") << "40" << 1 << "00:00:02";
        QTest::newRow("fractional percent") << "12.5" << 25 << "00:02:55";
        QTest::newRow("blanks around the percent") << " 25 " << 100 << "00:05:00";
        QTest::newRow("past 100 percent") << "150" << 100 << "00:00:00";
        QTest::newRow("far past 100 percent") << "1e9" << 100000 << "00:00:00";
    }
    void timeRemaining()
    {
        QFETCH(QString, percent);
        QFETCH(int, elapsed);
        QFETCH(QString, remaining);
        test::FixedClock clock;
        mdlTimeRemaining::MarkStartTime();
        clock.advanceSeconds(elapsed);
        QCOMPARE(mdlTimeRemaining::TimeRemaining(percent), remaining);
    }

    void timeRemainingErrors_data()
    {
        QTest::addColumn<QString>("startTime");
        QTest::addColumn<QString>("percent");
        QTest::addColumn<QString>("error");
        QTest::newRow("no start time yet") << ""
                                           << "25"
                                           << "conversion";
        QTest::newRow("no start time, nothing done") << ""
                                                     << "0"
                                                     << "conversion";
        QTest::newRow("start time no longer a date-time") << "yesterday"
                                                          << "25"
                                                          << "conversion";
        QTest::newRow("percent no number") << "mark"
                                           << "abc"
                                           << "conversion";
        QTest::newRow("percent with trailing letters") << "mark"
                                                       << "12abc"
                                                       << "conversion";
        QTest::newRow("empty percent") << "mark"
                                       << ""
                                       << "conversion";
        QTest::newRow("remaining beyond 32 bits of seconds") << "mark"
                                                             << "0.0001"
                                                             << "overflow";
    }
    void timeRemainingErrors()
    {
        QFETCH(QString, startTime);
        QFETCH(QString, percent);
        QFETCH(QString, error);
        test::FixedClock clock;
        if (startTime == u"mark")
            mdlTimeRemaining::MarkStartTime();
        else
            mdlTimeRemaining::ResetStartTimeText(startTime);
        clock.advanceSeconds(100000);
        QCOMPARE(errorOf([&] { mdlTimeRemaining::TimeRemaining(percent); }), error);
    }

    void markStartTimeKeepsThePresentSecond()
    {
        QVERIFY(mdlTimeRemaining::StartTimeText().isEmpty());
        test::FixedClock clock(QDateTime(QDate(2026, 12, 18), QTime(14, 5, 9, 750)));
        mdlTimeRemaining::MarkStartTime();
        QCOMPARE(platform::textToDateTime(mdlTimeRemaining::StartTimeText()),
                 QDateTime(QDate(2026, 12, 18), QTime(14, 5, 9)));
    }

    void secondMarkStartTimeRestartsTheEstimate()
    {
        test::FixedClock clock;
        mdlTimeRemaining::MarkStartTime();
        clock.advanceSeconds(1000);
        QCOMPARE(mdlTimeRemaining::TimeRemaining("25"), "00:50:00");
        mdlTimeRemaining::MarkStartTime();
        clock.advanceSeconds(100);
        QCOMPARE(mdlTimeRemaining::TimeRemaining("25"), "00:05:00");
    }

    void percentDone_data()
    {
        QTest::addColumn<QString>("position");
        QTest::addColumn<QString>("maximum");
        QTest::addColumn<QString>("percent");
        QTest::newRow("nothing") << "0"
                                 << "100"
                                 << "0";
        QTest::newRow("position is the percent") << "37"
                                                 << "100"
                                                 << "37";
        QTest::newRow("a third rounds down") << "1"
                                             << "3"
                                             << "33";
        QTest::newRow("two thirds round up") << "2"
                                             << "3"
                                             << "67";
        QTest::newRow("half away from zero") << "1"
                                             << "8"
                                             << "13";
        QTest::newRow("negative half away from zero") << "-1"
                                                      << "8"
                                                      << "-13";
        QTest::newRow("all") << "100"
                             << "100"
                             << "100";
        QTest::newRow("past the maximum") << "150"
                                          << "100"
                                          << "150";
        QTest::newRow("fractional position") << "0.5"
                                             << "1"
                                             << "50";
        QTest::newRow("blanks around") << " 37 "
                                       << "100 "
                                       << "37";
    }
    void percentDone()
    {
        QFETCH(QString, position);
        QFETCH(QString, maximum);
        QFETCH(QString, percent);
        QCOMPARE(mdlTimeRemaining::PercentDone(position, maximum), percent);
    }

    void percentDoneErrors_data()
    {
        QTest::addColumn<QString>("position");
        QTest::addColumn<QString>("maximum");
        QTest::addColumn<QString>("error");
        QTest::newRow("maximum 0") << "37"
                                   << "0"
                                   << "division";
        QTest::newRow("maximum 0, position 0") << "0"
                                               << "0"
                                               << "division";
        QTest::newRow("position no number") << "abc"
                                            << "100"
                                            << "conversion";
        QTest::newRow("position with trailing letters") << "12abc"
                                                        << "100"
                                                        << "conversion";
        QTest::newRow("empty maximum") << "37"
                                       << ""
                                       << "conversion";
    }
    void percentDoneErrors()
    {
        QFETCH(QString, position);
        QFETCH(QString, maximum);
        QFETCH(QString, error);
        QCOMPARE(errorOf([&] { mdlTimeRemaining::PercentDone(position, maximum); }), error);
    }
};

QTEST_GUILESS_MAIN(TestMdlTimeRemaining)
#include "test_mdl_time_remaining.moc"

// FormatMilliseconds: the clock string of the elapsed clock and of the durations.
#include "platform/runtime_conversions.h"
#include "common/mdl_stuff.h"

#include <QTest>
#include <cstdint>

class TestMdlStuff : public QObject
{
    Q_OBJECT

  private slots:
    void formatMilliseconds_data()
    {
        QTest::addColumn<std::int32_t>("ms");
        QTest::addColumn<QString>("clock");
        QTest::newRow("zero") << 0 << "00:00:00";
        QTest::newRow("parts of a second dropped, never rounded up") << 999 << "00:00:00";
        QTest::newRow("one second") << 1000 << "00:00:01";
        QTest::newRow("half second dropped") << 61500 << "00:01:01";
        QTest::newRow("last second of a minute") << 59999 << "00:00:59";
        QTest::newRow("one minute") << 60000 << "00:01:00";
        QTest::newRow("last second of an hour") << 3599000 << "00:59:59";
        QTest::newRow("one hour") << 3600000 << "01:00:00";
        QTest::newRow("all three fields") << 5025000 << "01:23:45";
        QTest::newRow("hours run past 23") << 90061000 << "25:01:01";
        QTest::newRow("hours field never cut") << 360000000 << "100:00:00";
        QTest::newRow("largest input") << 2147483647 << "596:31:23";
    }
    void formatMilliseconds()
    {
        QFETCH(std::int32_t, ms);
        QFETCH(QString, clock);
        QCOMPARE(tw::mdlStuff::FormatMilliseconds(ms), clock);
    }

    // The encoder control reads the clock string back as a time of day for the durations, so a
    // duration of a day or more cannot be held there.
    void clockStringReadsBackAsTimeOfDay()
    {
        const QString clock = tw::mdlStuff::FormatMilliseconds(5025999);
        QCOMPARE(tw::platform::readTimeOfDay(clock), 5025.0 / 86400);
        QVERIFY_THROWS_EXCEPTION(tw::platform::ConversionError,
                                 tw::platform::readTimeOfDay(tw::mdlStuff::FormatMilliseconds(90061000)));
    }
};

QTEST_GUILESS_MAIN(TestMdlStuff)
#include "test_mdl_stuff.moc"

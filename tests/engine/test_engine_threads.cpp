// The engine's threads: statistics polled from another thread (one stream and segments on
// several threads), Stop and destruction mid-run, several encoders and profile refreshes at once. CI runs
// this one under ThreadSanitizer too.
#include "engine/encoder.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/output_probe.h"
#include "tests/support/media_fixture.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace tw::engine;
using namespace tw::test;

namespace {

constexpr int kSourceMs = 6000;
constexpr int kLanProfile = 8; // 640 x 480: slow enough to stop part way

struct Sample
{
    std::int64_t archivedMs;
    std::int32_t state;
};

} // namespace

class TestEngineThreads : public QObject
{
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    QString source_;

  private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        source_ = makeVideoWithAudio(dir_.filePath(QStringLiteral("long.mkv")), kSourceMs, 320, 240, 30);
    }

    void statisticsAdvanceWhileReadFromAnotherThread_data()
    {
        QTest::addColumn<int>("workers");
        QTest::addColumn<QString>("profileName");
        QTest::newRow("single stream") << 1 << QString();
        // Key frames every second: six segments, written as they complete.
        QTest::newRow("segments on three threads") << 3 << QStringLiteral("Threads segments");
    }
    void statisticsAdvanceWhileReadFromAnotherThread()
    {
        QFETCH(int, workers);
        QFETCH(QString, profileName);
        const QString output = dir_.filePath(QStringLiteral("polled-%1.wmv").arg(workers));
        const QString profiles = dir_.filePath(QStringLiteral("profiles"));
        writeProfile(profiles, QStringLiteral("Threads segments"),
                     videoSettings("wmv2", 300, 320, 240, 30, 1), audioSettings());
        WiredEncoder e(profiles, workers);
        const int profile =
            profileName.isEmpty() ? 0 : profileWhere(*e.encoder->profileCollection(), [&](const QString& n) {
                return n == profileName;
            });
        QVERIFY(profile >= 0);
        e.setUp(source_, output, profile);
        std::vector<Sample> samples;
        std::atomic<bool> started{false};
        // The poller fetches the statistics anew every time, as the window's 10 ms timer does.
        std::thread poller([&] {
            while (!started)
                std::this_thread::yield();
            for (;;) {
                const std::int64_t ms = e.encoder->statistics()->fileArchiveStats()->fileDuration().scaled;
                const std::int32_t state = e.encoder->runState();
                samples.push_back({ms, state});
                if (state == RunStateStopped)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        e.encoder->start();
        started = true;
        poller.join();
        QCOMPARE(e.encoder->lastError(), QString());

        QVERIFY(samples.size() >= 2);
        int between = 0;
        for (std::size_t i = 1; i < samples.size(); ++i) {
            QVERIFY2(samples[i].archivedMs >= samples[i - 1].archivedMs, "the archived duration went back");
            if (samples[i].archivedMs > 0 && samples[i].archivedMs < kSourceMs - 200)
                ++between;
        }
        QVERIFY2(between > 0, "the archived duration never showed the run part way");
        QVERIFY(std::abs(samples.back().archivedMs - kSourceMs) <= 100);
    }

    void stopMidRunGivesValidShorterFile()
    {
        const QString output = dir_.filePath(QStringLiteral("stopped.wmv"));
        // One stream, which grows frame by frame; test_segmented stops a run of segments.
        WiredEncoder e(dir_.filePath(QStringLiteral("profiles")), 1);
        e.setUp(source_, output, kLanProfile);
        e.encoder->start();
        QVERIFY(e.waitArchived(300));
        // Stop from another thread than the one that started the run.
        std::thread([&] { e.encoder->stop(); }).join();
        QCOMPARE(e.encoder->runState(), std::int32_t(RunStateStopped));
        QCOMPARE(e.encoder->lastError(), QString());
        const std::int64_t archived = e.archivedMs();

        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QCOMPARE(file.format, QStringLiteral("asf"));
        QCOMPARE(int(file.streams.size()), 2);
        const ProbedStream* video = file.find(AVMEDIA_TYPE_VIDEO);
        QCOMPARE(video->decodeErrors, 0);
        QVERIFY2(file.durationMs < kSourceMs - 500, qPrintable(QString::number(file.durationMs)));
        // The header's duration is what was written, as the statistics said.
        QVERIFY2(std::abs(file.durationMs - archived) <= 150,
                 qPrintable(QStringLiteral("%1 vs %2").arg(file.durationMs).arg(archived)));
    }

    void segmentedRunWithoutAutoStopWaitsForStop()
    {
        // The run's thread waits at the source's end while Stop reaches in from another thread:
        // the two must not meet in the half-torn-down run (ThreadSanitizer watches this one).
        const QString output = dir_.filePath(QStringLiteral("segments-manual-stop.wmv"));
        const QString profiles = dir_.filePath(QStringLiteral("profiles"));
        writeProfile(profiles, QStringLiteral("Threads segments"),
                     videoSettings("wmv2", 300, 320, 240, 30, 1), audioSettings());
        WiredEncoder e(profiles, 3);
        const int profile = profileWhere(*e.encoder->profileCollection(), [](const QString& n) {
            return n == QLatin1String("Threads segments");
        });
        QVERIFY(profile >= 0);
        e.setUp(source_, output, profile, false);
        e.encoder->start();
        QTRY_VERIFY_WITH_TIMEOUT(e.archivedMs() >= kSourceMs - 100, 20000);
        QVERIFY(e.encoder->runState() != RunStateStopped);
        std::thread([&] { e.encoder->stop(); }).join();
        QCOMPARE(e.encoder->runState(), std::int32_t(RunStateStopped));
        QCOMPARE(e.encoder->lastError(), QString());
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        for (const ProbedStream& s : file.streams)
            QCOMPARE(s.decodeErrors, 0);
        QVERIFY2(std::abs(file.durationMs - kSourceMs) <= 150, qPrintable(QString::number(file.durationMs)));
    }

    void destroyingTheEncoderMidRunFinalisesTheFile()
    {
        const QString output = dir_.filePath(QStringLiteral("destroyed.wmv"));
        {
            WiredEncoder e(dir_.filePath(QStringLiteral("profiles")));
            e.setUp(source_, output, kLanProfile);
            e.encoder->start();
            QTRY_VERIFY_WITH_TIMEOUT(e.archivedMs() > 300, 20000);
        }
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QVERIFY(file.durationMs > 0);
        QCOMPARE(file.find(AVMEDIA_TYPE_VIDEO)->decodeErrors, 0);
    }

    void stopRightAfterStartLeavesExistingOutputAlone()
    {
        const QString output = dir_.filePath(QStringLiteral("kept.wmv"));
        makeTextFile(output, QStringLiteral("keep me"));
        WiredEncoder e(dir_.filePath(QStringLiteral("profiles")));
        e.setUp(source_, output, kLanProfile);
        e.encoder->start();
        e.encoder->stop();
        QCOMPARE(e.encoder->runState(), std::int32_t(RunStateStopped));
        // Either nothing was written and the old file stays, or a valid part replaced it.
        QFile file(output);
        QVERIFY(file.open(QIODevice::ReadOnly));
        if (file.readAll() != "keep me")
            QVERIFY(probeFile(output).opened);
    }

    void encodersRunSideBySideWhileProfilesRefresh()
    {
        const QString profiles = dir_.filePath(QStringLiteral("shared-profiles"));
        QDir().mkpath(profiles);
        WiredEncoder first(profiles), second(profiles);
        auto manager = createProfileManager({profiles, 0});
        first.setUp(source_, dir_.filePath(QStringLiteral("side-1.wmv")), 0);
        second.setUp(source_, dir_.filePath(QStringLiteral("side-2.wmv")), 17);
        first.encoder->start();
        second.encoder->start();
        std::atomic<bool> done{false};
        std::thread refresher([&] {
            while (!done)
                manager->refresh(17, 0);
        });
        while (first.encoder->runState() != RunStateStopped ||
               second.encoder->runState() != RunStateStopped) {
            auto collection = first.encoder->profileCollection();
            QVERIFY(collection->count() > 0);
            QVERIFY(!collection->item(collection->count() - 1)->name().isEmpty());
            QThread::msleep(2);
        }
        done = true;
        refresher.join();
        QCOMPARE(first.encoder->lastError(), QString());
        QCOMPARE(second.encoder->lastError(), QString());
        QVERIFY(probeFile(dir_.filePath(QStringLiteral("side-1.wmv"))).opened);
        QVERIFY(probeFile(dir_.filePath(QStringLiteral("side-2.wmv"))).opened);
    }
};

QTEST_GUILESS_MAIN(TestEngineThreads)
#include "test_engine_threads.moc"

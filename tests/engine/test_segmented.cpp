// Video encoded in segments on several threads, checked against the single-stream encode of the
// same source and profile.
#include "engine/encoder.h"
#include "engine/segmented_encode.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/output_probe.h"
#include "tests/support/media_fixture.h"

#include <QTemporaryDir>
#include <QTest>

using namespace tw::engine;
using namespace tw::test;

namespace {

constexpr int kWorkers = 3;
constexpr int kFps = 15;
constexpr int kSourceMs = 6000;
constexpr int kLongMs = 20000;
constexpr int kDamagedMs = 12000, kDamageFromMs = 6000, kDamageToMs = 10000;

// An MJPEG video of `durationMs` whose pictures from `fromMs` to `toMs` are blanked out, as if
// that stretch of the file had been overwritten: the decoder refuses every one of them.
QString makeBlankedMjpeg(const QString& path, int durationMs, int fromMs, int toMs)
{
    MediaOptions options;
    options.durationMs = durationMs;
    options.audio = false;
    options.fps = kFps;
    options.videoCodec = VideoCodec::Mjpeg;
    options.blankFromMs = fromMs;
    options.blankToMs = toMs;
    return makeMedia(path, options);
}

} // namespace

class TestSegmented : public QObject
{
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    QString profiles_, source_, videoOnly_, long_, damaged_;

    int profile(WiredEncoder& e, const QString& name)
    {
        const int index =
            profileWhere(*e.encoder->profileCollection(), [&](const QString& n) { return n == name; });
        if (index < 0)
            qFatal("no profile %s", qPrintable(name));
        return index;
    }
    // Encodes the whole source; the output's path.
    QString encode(const QString& source, const QString& profileName, int workers)
    {
        const QString output = dir_.filePath(QStringLiteral("%1-%2-%3.wmv")
                                                 .arg(QFileInfo(source).baseName(), profileName)
                                                 .arg(workers)
                                                 .replace(QLatin1Char(' '), QLatin1Char('_')));
        WiredEncoder e(profiles_, workers);
        e.setUp(source, output, profile(e, profileName));
        e.encoder->start();
        if (!e.waitStopped())
            qFatal("the encode did not end");
        if (!e.encoder->lastError().isEmpty())
            qFatal("the encode failed: %s", qPrintable(e.encoder->lastError()));
        return output;
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        profiles_ = dir_.filePath(QStringLiteral("profiles"));
        writeProfile(profiles_, QStringLiteral("Segments wmv2"),
                     videoSettings("wmv2", 300, 160, 120, kFps, 1), audioSettings());
        writeProfile(profiles_, QStringLiteral("Segments wmv1"),
                     videoSettings("wmv1", 300, 160, 120, kFps, 1), audioSettings());
        writeProfile(profiles_, QStringLiteral("Segments video only"),
                     videoSettings("wmv2", 300, 160, 120, kFps, 1));
        // Large pictures from a small source: slow enough to stop part way.
        writeProfile(profiles_, QStringLiteral("Segments large"),
                     videoSettings("wmv2", 1000, 640, 480, 30, 1), audioSettings());
        source_ = makeVideoWithAudio(dir_.filePath(QStringLiteral("av.mkv")), kSourceMs, 160, 120, kFps);
        videoOnly_ = makeVideoOnly(dir_.filePath(QStringLiteral("video.mkv")), kSourceMs, 160, 120, kFps);
        long_ = makeVideoWithAudio(dir_.filePath(QStringLiteral("long.mkv")), kLongMs, 160, 120, kFps);
        damaged_ = makeBlankedMjpeg(dir_.filePath(QStringLiteral("blanked.mkv")), kDamagedMs, kDamageFromMs,
                                    kDamageToMs);
    }

    void joinedStreamMatchesSingleStream_data()
    {
        QTest::addColumn<QString>("profileName");
        QTest::addColumn<bool>("withSound");
        QTest::newRow("Video 8 with sound") << QStringLiteral("Segments wmv2") << true;
        QTest::newRow("Video 7 with sound") << QStringLiteral("Segments wmv1") << true;
        QTest::newRow("video only") << QStringLiteral("Segments video only") << false;
    }
    void joinedStreamMatchesSingleStream()
    {
        QFETCH(QString, profileName);
        QFETCH(bool, withSound);
        const QString source = withSound ? source_ : videoOnly_;
        const SegmentPlan plan = planSegments(kSourceMs, kFps, kFps, kWorkers);
        QVERIFY2(plan.count >= 2, "the source is too short to be encoded in segments");

        const ProbedFile single = probeFile(encode(source, profileName, 1));
        const ProbedFile joined = probeFile(encode(source, profileName, kWorkers));
        QVERIFY(single.opened && joined.opened);
        QCOMPARE(joined.streams.size(), single.streams.size());
        QCOMPARE(int(joined.streams.size()), withSound ? 2 : 1);
        for (const ProbedStream& s : joined.streams)
            QCOMPARE(s.decodeErrors, 0);
        const ProbedStream* video = joined.find(AVMEDIA_TYPE_VIDEO);
        const ProbedStream* singleVideo = single.find(AVMEDIA_TYPE_VIDEO);
        QCOMPARE(video->packets, singleVideo->packets);
        QCOMPARE(video->decodedFrames, singleVideo->decodedFrames);
        QCOMPARE(video->firstMs, singleVideo->firstMs);
        QCOMPARE(video->endMs, singleVideo->endMs);
        QCOMPARE(joined.durationMs, single.durationMs);
        if (withSound)
            QCOMPARE(joined.find(AVMEDIA_TYPE_AUDIO)->packets, single.find(AVMEDIA_TYPE_AUDIO)->packets);

        // Every segment starts with a key frame, and key frames are never further apart than
        // the profile allows.
        for (int i = 1; i < plan.count; ++i) {
            // The muxer moves the whole timeline by the audio encoder's start-up delay.
            const std::int64_t startMs = video->firstMs + plan.start(i) * 1000 / kFps;
            const bool key = std::any_of(video->keyMs.begin(), video->keyMs.end(),
                                         [&](std::int64_t ms) { return std::abs(ms - startMs) <= 1; });
            QVERIFY2(key, qPrintable(QStringLiteral("no key frame at the start of segment %1").arg(i)));
        }
        for (std::size_t i = 1; i < video->keyMs.size(); ++i)
            QVERIFY(video->keyMs[i] - video->keyMs[i - 1] <= 1000 + 1);
    }

    void stopKeepsWhatIsContiguous()
    {
        const QString output = dir_.filePath(QStringLiteral("stopped.wmv"));
        WiredEncoder e(profiles_, 2);
        e.setUp(long_, output, profile(e, QStringLiteral("Segments large")));
        e.encoder->start();
        QTRY_VERIFY_WITH_TIMEOUT(e.archivedMs() > 0, 20000);
        e.encoder->stop();
        QCOMPARE(e.encoder->runState(), std::int32_t(RunStateStopped));
        QCOMPARE(e.encoder->lastError(), QString());
        const std::int64_t archived = e.archivedMs();

        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QCOMPARE(int(file.streams.size()), 2);
        for (const ProbedStream& s : file.streams)
            QCOMPARE(s.decodeErrors, 0);
        QVERIFY2(file.durationMs < kLongMs - 1000, qPrintable(QString::number(file.durationMs)));
        // The header's duration also counts the audio encoder's start-up delay, as for a single
        // stream.
        QVERIFY2(std::abs(file.durationMs - archived) <= 150,
                 qPrintable(QStringLiteral("%1 vs %2").arg(file.durationMs).arg(archived)));
        // Only whole segments were kept: the video ends on a segment boundary.
        const SegmentPlan plan = planSegments(kLongMs, 30, 30, 2);
        const std::int64_t segmentMs = plan.length * 1000 / 30;
        const ProbedStream* video = file.find(AVMEDIA_TYPE_VIDEO);
        const std::int64_t videoMs = video->endMs - video->firstMs;
        QVERIFY2(
            videoMs > 0 && std::abs(videoMs - (videoMs + segmentMs / 2) / segmentMs * segmentMs) <= 2,
            qPrintable(
                QStringLiteral("the video lasts %1 ms; segments are %2 ms").arg(videoMs).arg(segmentMs)));
    }

    void damagedStretchIsReadPast_data()
    {
        QTest::addColumn<int>("workers");
        QTest::newRow("in a segment") << kWorkers;
        QTest::newRow("single stream, the same") << 1;
    }
    void damagedStretchIsReadPast()
    {
        QFETCH(int, workers);
        const QString output = dir_.filePath(QStringLiteral("blanked-%1.wmv").arg(workers));
        WiredEncoder e(profiles_, workers);
        e.setUp(damaged_, output, profile(e, QStringLiteral("Segments video only")));
        e.encoder->start();
        QVERIFY(e.waitStopped());
        QCOMPARE(e.encoder->lastError(), QString());
        // The last good picture stands in for the damaged stretch: the frame grid stays whole.
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        const ProbedStream* video = file.find(AVMEDIA_TYPE_VIDEO);
        QCOMPARE(video->decodeErrors, 0);
        QVERIFY2(std::abs(video->durationMs() - kDamagedMs) <= 100,
                 qPrintable(QString::number(video->durationMs())));
    }
};

QTEST_GUILESS_MAIN(TestSegmented)
#include "test_segmented.moc"

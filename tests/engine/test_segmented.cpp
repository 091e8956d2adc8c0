// Video encoded in segments on several threads, checked against the single-stream encode of the
// same source and profile.
#include "engine/encoder.h"
#include "engine/media_reader.h"
#include "engine/segment_plan.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/output_probe.h"
#include "tests/support/media_fixture.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

using namespace tw::engine;
using namespace tw::test;

namespace {

constexpr int kWorkers = 3;
// Decoders enough for a range at each of a source's key frames.
constexpr int kManyThreads = 16;
constexpr int kFps = 15;
constexpr int kSourceMs = 6000;
constexpr int kLongMs = 20000;
constexpr int kDamagedMs = 12000, kDamageFromMs = 6000, kDamageToMs = 10000;
// Camera-like: B-frames and a key frame only every so often, or none after the first.
constexpr int kLongGopFrames = 40;
constexpr int kNoMoreKeys = 100000;

QString makeMpeg4(const QString& path, int durationMs, int bFrames, int keyFrameInterval,
                  const QString& container = QStringLiteral("matroska"), bool audio = true)
{
    MediaOptions options;
    options.durationMs = durationMs;
    options.fps = kFps;
    options.bFrames = bFrames;
    options.keyFrameInterval = keyFrameInterval;
    options.container = container;
    options.audio = audio;
    return makeMedia(path, options);
}

VideoSettings settingsOf(int fps, int keySeconds)
{
    VideoSettings v;
    v.codec = QStringLiteral("wmv2");
    v.bitrateKbps = 300;
    v.width = 160;
    v.height = 120;
    v.fps = fps;
    v.keyFrameSeconds = keySeconds;
    return v;
}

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
    QString profiles_, source_, videoOnly_, long_, damaged_, longGop_, oneKey_, joinedTs_;

    int profile(WiredEncoder& e, const QString& name)
    {
        const int index =
            profileWhere(*e.encoder->profileCollection(), [&](const QString& n) { return n == name; });
        if (index < 0)
            qFatal("no profile %s", qPrintable(name));
        return index;
    }
    // Two transport-stream pieces, each starting at the same timestamps, one after the other in
    // one file, as a recording that was cut and joined.
    QString joinedTransportStream(const QString& path)
    {
        const QString piece = makeMpeg4(dir_.filePath(QStringLiteral("piece.ts")), kSourceMs, 0, kFps,
                                        QStringLiteral("mpegts"), false);
        QFile in(piece), out(path);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
            qFatal("cannot join the transport-stream pieces");
        const QByteArray bytes = in.readAll();
        out.write(bytes);
        out.write(bytes);
        return path;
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
        longGop_ = makeMpeg4(dir_.filePath(QStringLiteral("longgop.mkv")), kSourceMs * 2, 2, kLongGopFrames);
        oneKey_ = makeMpeg4(dir_.filePath(QStringLiteral("onekey.mkv")), kSourceMs * 2, 2, kNoMoreKeys);
        joinedTs_ = joinedTransportStream(dir_.filePath(QStringLiteral("joined.ts")));
        damaged_ = makeBlankedMjpeg(dir_.filePath(QStringLiteral("blanked.mkv")), kDamagedMs, kDamageFromMs,
                                    kDamageToMs);
    }

    void joinedStreamMatchesSingleStream_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("profileName");
        QTest::addColumn<bool>("withSound");
        QTest::newRow("Video 8 with sound") << source_ << QStringLiteral("Segments wmv2") << true;
        QTest::newRow("Video 7 with sound") << source_ << QStringLiteral("Segments wmv1") << true;
        QTest::newRow("video only") << videoOnly_ << QStringLiteral("Segments video only") << false;
        QTest::newRow("B-frames, long key-frame interval")
            << longGop_ << QStringLiteral("Segments wmv2") << true;
        QTest::newRow("no key frame after the first") << oneKey_ << QStringLiteral("Segments wmv2") << true;
    }
    void joinedStreamMatchesSingleStream()
    {
        QFETCH(QString, source);
        QFETCH(QString, profileName);
        QFETCH(bool, withSound);
        const SegmentPlan plan = planSegmentedEncode(source, settingsOf(kFps, 1), kWorkers);
        QVERIFY2(plan.usable(), "the source is not encoded in segments");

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
        for (std::size_t i = 1; i < plan.segments.size(); ++i) {
            // The muxer moves the whole timeline by the audio encoder's start-up delay.
            const std::int64_t startMs = video->firstMs + plan.segments[i].start * 1000 / kFps;
            const bool key = std::any_of(video->keyMs.begin(), video->keyMs.end(),
                                         [&](std::int64_t ms) { return std::abs(ms - startMs) <= 1; });
            QVERIFY2(key, qPrintable(QStringLiteral("no key frame at the start of segment %1").arg(i)));
        }
        for (std::size_t i = 1; i < video->keyMs.size(); ++i)
            QVERIFY(video->keyMs[i] - video->keyMs[i - 1] <= 1000 + 1);
    }

    // The timeline is cut at the source's own key frames, each range decoded once; a source
    // without key frames is one range, still encoded in segments; a timeline that starts over
    // is never cut.
    void planFollowsTheSourceKeyFrames_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("keyFrameInterval"); // of the source, in frames
        QTest::addColumn<int>("ranges");           // 0: no plan
        // 12 s at 15 fps: key frames at 0, 40, 80, 120 and 160 frames.
        QTest::newRow("a key frame every 40 frames") << longGop_ << kLongGopFrames << 5;
        QTest::newRow("no key frame after the first") << oneKey_ << kNoMoreKeys << 1;
        QTest::newRow("two transport streams joined") << joinedTs_ << kFps << 0;
    }
    void planFollowsTheSourceKeyFrames()
    {
        QFETCH(QString, source);
        QFETCH(int, keyFrameInterval);
        QFETCH(int, ranges);
        const SegmentPlan plan = planSegmentedEncode(source, settingsOf(kFps, 1), kManyThreads);
        if (ranges == 0) {
            QVERIFY(!plan.usable());
            MediaReader reader(source);
            reader.open(true, false, 1);
            QVERIFY(!scanKeyFrames(reader).unusable.isEmpty());
            return;
        }
        QVERIFY(plan.usable());
        QCOMPARE(int(plan.ranges.size()), ranges);
        // After the one from the file's start, one range from each key frame of the source, at
        // its picture or at the point of the profile's grid just after it (the file's timeline
        // starts a few pictures early, where the reordered ones begin).
        for (std::size_t i = 1; i < plan.ranges.size(); ++i) {
            const std::int64_t late = plan.ranges[i].start - std::int64_t(i) * keyFrameInterval;
            QVERIFY2(late >= -1 && late <= 3 + kFps / 5, qPrintable(QString::number(plan.ranges[i].start)));
            // An encoder takes a segment's pictures from one decoder.
            QVERIFY(std::any_of(plan.segments.begin(), plan.segments.end(),
                                [&](const auto& s) { return s.start == plan.ranges[i].start; }));
        }
        QVERIFY(plan.segments.size() >= 2);
        // The segments tile the timeline on the profile's key-frame grid from each range's start,
        // each within one range.
        for (std::size_t i = 0; i < plan.segments.size(); ++i) {
            const SegmentPlan::Segment& segment = plan.segments[i];
            QCOMPARE((segment.start - plan.ranges[std::size_t(segment.range)].start) % kFps, 0);
            QVERIFY(segment.end == INT64_MAX || segment.end <= plan.rangeEnd(segment.range));
            QVERIFY(segment.start >= plan.ranges[std::size_t(segment.range)].start);
            QVERIFY(segment.start < plan.rangeEnd(segment.range));
            if (i > 0)
                QCOMPARE(segment.start, plan.segments[i - 1].end);
        }
        QVERIFY(plan.decoders >= 1 && plan.encoders > plan.decoders);
    }

    // Read from another thread as the window's timer does: the archived duration rises again
    // and again during the run, never goes back, and ends at the file's duration.
    void archivedDurationRisesSteadily()
    {
        const QString output = dir_.filePath(QStringLiteral("steady.wmv"));
        WiredEncoder e(profiles_, kWorkers);
        e.setUp(long_, output, profile(e, QStringLiteral("Segments wmv2")));
        std::vector<std::int64_t> seen;
        std::atomic<bool> running{true};
        std::thread poller([&] {
            while (running) {
                const std::int64_t ms = e.archivedMs();
                if (seen.empty() || ms != seen.back())
                    seen.push_back(ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        e.encoder->start();
        const bool stopped = e.waitStopped();
        running = false;
        poller.join();
        QVERIFY(stopped);
        QCOMPARE(e.encoder->lastError(), QString());
        QVERIFY2(std::is_sorted(seen.begin(), seen.end()), "the archived duration went back");
        // Several times over the run, not in one jump at the end (zero, then at least two
        // values on the way to the end).
        QVERIFY2(seen.size() >= 4, qPrintable(QString::number(seen.size())));
        // The header's duration also counts the audio encoder's start-up delay.
        QVERIFY(std::abs(e.archivedMs() - probeFile(output).durationMs) <= 150);
    }

    void stopKeepsWhatIsContiguous()
    {
        const QString output = dir_.filePath(QStringLiteral("stopped.wmv"));
        WiredEncoder e(profiles_, kWorkers);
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
        // Only whole segments were kept: the video ends on a segment boundary (give or take the
        // first slot, where the video starts after the sound).
        VideoSettings large = settingsOf(30, 1);
        large.width = 640;
        large.height = 480;
        const SegmentPlan plan = planSegmentedEncode(long_, large, kWorkers);
        const ProbedStream* video = file.find(AVMEDIA_TYPE_VIDEO);
        const std::int64_t videoMs = video->endMs - video->firstMs;
        const bool onBoundary = std::any_of(plan.segments.begin(), plan.segments.end(), [&](const auto& s) {
            return s.end != INT64_MAX && std::abs(videoMs - s.end * 1000 / 30) <= 1000 / 30 + 1;
        });
        QVERIFY2(videoMs > 0 && onBoundary, qPrintable(QStringLiteral("the video lasts %1 ms").arg(videoMs)));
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

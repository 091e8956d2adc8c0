// Video encoded in segments on several threads, checked against the single-stream encode of the
// same source and profile.
#include "engine/codecs/stream_encoder.h"
#include "engine/common/run_errors.h"
#include "engine/encoder.h"
#include "engine/media/asf_writer.h"
#include "engine/media/media_reader.h"
#include "engine/media/read_faults.h"
#include "engine/run/segment_plan.h"
#include "engine/run/segmented_encode.h"
#include "engine/run/segments/board.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/output_probe.h"
#include "tests/engine/segmented_by_hand.h"
#include "tests/support/media_fixture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using namespace tw::engine;
using namespace tw::test;

namespace {

constexpr int kWorkers = 3;
// Decoders enough for a range at each of a source's key frames.
constexpr int kManyThreads = 16;
constexpr int kFps = 15;
// The profiles' buffer window: the run plans no segment shorter, so a short one lets these
// short sources be encoded in several segments.
constexpr int kBufferSeconds = 1;
constexpr int kSourceMs = 6000;
constexpr int kLongMs = 20000;
constexpr int kDamagedMs = 12000, kDamageFromMs = 6000, kDamageToMs = 10000;
// Camera-like: B-frames and a key frame only every so often, or none after the first.
constexpr int kLongGopFrames = 40;
constexpr int kNoMoreKeys = 100000;
// A picture whose timestamp is moved far ahead: part way, or in the first second.
constexpr int kBadLateAtMs = 9000, kBadEarlyAtMs = 400, kBadJumpMs = 20000;
// Long enough for the sound, too, to be read in stretches side by side, one of them in the middle.
constexpr int kStretchesMs = 30000;

QString makeMpeg4(const QString& path, int durationMs, int bFrames, int keyFrameInterval,
                  const QString& container = QStringLiteral("matroska"), bool audio = true,
                  AudioCodec audioCodec = AudioCodec::Pcm16)
{
    MediaOptions options;
    options.audioCodec = audioCodec;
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

// 12 s of video and sound, a key frame a second, with one picture's timestamp far off at `atMs`:
// the scan cannot trust the timestamps from there on, while reading in order mends them.
QString makeBadTimestamp(const QString& path, int atMs)
{
    MediaOptions options;
    options.durationMs = kSourceMs * 2;
    options.fps = kFps;
    options.badTimestampAtMs = atMs;
    options.badTimestampJumpMs = kBadJumpMs;
    return makeMedia(path, options);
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

// A scan of made-up packets, one a slot, each shown when it is decoded: key frames every
// `keyEvery` slots (0: only the first); from `faultAt` on (-1: never) the timestamps cannot be
// trusted. `onPacket` sees the index after every packet, as a planner beside the scan would.
template <class OnPacket>
KeyFrameIndex madeUpScan(std::int64_t packets, std::int64_t keyEvery, std::int64_t faultAt, OnPacket onPacket)
{
    KeyFrameIndex index;
    index.timeBase = {1, kFps};
    for (std::int64_t slot = 0; slot < packets; ++slot) {
        if (slot == faultAt) {
            index.unusable = QStringLiteral("the timeline goes back");
            break;
        }
        ++index.packets;
        index.lastDts = slot;
        if (slot == 0 || (keyEvery > 0 && slot % keyEvery == 0))
            index.keys.push_back({slot, slot});
        onPacket(index);
    }
    index.ended = true;
    onPacket(index);
    return index;
}

bool sameRange(const SegmentPlan::Range& a, const SegmentPlan::Range& b)
{
    return a.start == b.start && a.fromFileStart == b.fromFileStart && a.keyPts == b.keyPts &&
           a.keyDts == b.keyDts && a.mended == b.mended;
}

bool sameSegment(const SegmentPlan::Segment& a, const SegmentPlan::Segment& b)
{
    return a.start == b.start && a.end == b.end && a.range == b.range;
}

// The real scan, held once it has read `holdAt` packets until the test lets it go on.
class HeldScan
{
  public:
    explicit HeldScan(std::int64_t holdAt) : holdAt_(holdAt) {}

    KeyFrameScan scan()
    {
        return [this](MediaReader& reader, const std::atomic<bool>* stop, const ScanProgress& progress) {
            return scanKeyFrames(reader, stop, [&](const KeyFrameIndex& index) {
                progress(index);
                std::unique_lock lock(mutex_);
                packets_ = index.packets;
                finished_ = index.ended;
                if (index.ended || index.packets < holdAt_ || released_)
                    return;
                holding_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
                holding_ = false;
            });
        };
    }
    bool holding()
    {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    // Whether the scan got to the end of the file, and how many packets it read.
    bool finished()
    {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    std::int64_t packets()
    {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    const std::int64_t holdAt_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false, released_ = false, finished_ = false;
    std::int64_t packets_ = 0;
};

// A picture of `width` x `height` that moves with `n`, its timestamp `n`.
Frame testPicture(int width, int height, int n)
{
    Frame frame = makeFrame();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        throw std::bad_alloc();
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? width / 2 : width, h = plane ? height / 2 : height;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                frame->data[plane][y * frame->linesize[plane] + x] =
                    std::uint8_t((x * 3 + y * 5 + n * 7) ^ (x * y + n));
    }
    frame->pts = n;
    return frame;
}

// The video of a source encoded in segments, set up by hand as a run sets it up, with the scan
// of its packets in the test's hands.
struct HandMadeEncode : SegmentedByHand
{
    HandMadeEncode(const QString& source, const QString& output, const VideoSettings& v, int threads,
                   KeyFrameScan scan)
        : SegmentedByHand(source, output, v, threads,
                          [&](SegmentedSetup& setup) { setup.scan = std::move(scan); })
    {
    }
    // begin() and run() on a thread of their own, as the run's thread does them.
    void start()
    {
        thread = std::thread([this] {
            began = encode->begin();
            if (began)
                error = encode->run();
            ended = true;
        });
    }
    void join() { thread.join(); }

    std::thread thread;
    std::atomic<bool> began{false}, ended{false};
    QString error;
};

// One video's board set up by hand and planned to the source's end, for a range decoded alone:
// the test plays the encoders' taking of the pictures.
struct PlannedBoard
{
    explicit PlannedBoard(const QString& source) : probe(source)
    {
        probe.open(true, false, 1);
        SegmentedSetup setup;
        setup.videoPath = source;
        setup.probed = probe.probedStreams();
        setup.video = settingsOf(kFps, 1);
        setup.width = setup.video.width;
        setup.height = setup.video.height;
        setup.sourceNames = quoted(source);
        setup.planInput = planInput(probe, setup.video, 4);
        board = std::make_unique<SegmentedEncode::State>(std::move(setup));
        board->encodersStarted = board->plan.encoders; // the test takes the pictures itself
        std::lock_guard lock(board->mutex);
        board->planner.extend(scanKeyFrames(probe));
        board->publish();
    }
    // Range `r` of the plan with the decoding threads it is given.
    SegmentPlan::Range range(int r) const
    {
        SegmentPlan::Range range = board->plan.ranges[std::size_t(r)];
        if (range.threads == 0)
            range.threads = board->planner.threadsFor(std::size_t(r));
        return range;
    }

    MediaReader probe;
    std::unique_ptr<SegmentedEncode::State> board;
};

} // namespace

class TestSegmented : public QObject
{
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    QString profiles_, source_, videoOnly_, long_, damaged_, longGop_, longGopMp4_, oneKey_, joinedTs_,
        badLate_, badEarly_;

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
                     videoSettings("wmv2", 300, 160, 120, kFps, 1), audioSettings(), kBufferSeconds);
        writeProfile(profiles_, QStringLiteral("Segments wmv1"),
                     videoSettings("wmv1", 300, 160, 120, kFps, 1), audioSettings(), kBufferSeconds);
        writeProfile(profiles_, QStringLiteral("Segments video only"),
                     videoSettings("wmv2", 300, 160, 120, kFps, 1), {}, kBufferSeconds);
        // Large pictures from a small source: slow enough to stop part way, at a rate that
        // leaves no picture out, so that where the video ends shows where the kept segments end.
        writeProfile(profiles_, QStringLiteral("Segments large"),
                     videoSettings("wmv2", 2000, 640, 480, 30, 1), audioSettings(), kBufferSeconds);
        source_ = makeVideoWithAudio(dir_.filePath(QStringLiteral("av.mkv")), kSourceMs, 160, 120, kFps);
        videoOnly_ = makeVideoOnly(dir_.filePath(QStringLiteral("video.mkv")), kSourceMs, 160, 120, kFps);
        long_ = makeVideoWithAudio(dir_.filePath(QStringLiteral("long.mkv")), kLongMs, 160, 120, kFps);
        longGop_ = makeMpeg4(dir_.filePath(QStringLiteral("longgop.mkv")), kSourceMs * 2, 2, kLongGopFrames);
        // MP4 takes no PCM.
        longGopMp4_ = makeMpeg4(dir_.filePath(QStringLiteral("longgop.mp4")), kSourceMs * 2, 2,
                                kLongGopFrames, QStringLiteral("mp4"), true, AudioCodec::Mp2);
        oneKey_ = makeMpeg4(dir_.filePath(QStringLiteral("onekey.mkv")), kSourceMs * 2, 2, kNoMoreKeys);
        joinedTs_ = joinedTransportStream(dir_.filePath(QStringLiteral("joined.ts")));
        badLate_ = makeBadTimestamp(dir_.filePath(QStringLiteral("badlate.mkv")), kBadLateAtMs);
        badEarly_ = makeBadTimestamp(dir_.filePath(QStringLiteral("badearly.mkv")), kBadEarlyAtMs);
        damaged_ = makeBlankedMjpeg(dir_.filePath(QStringLiteral("blanked.mkv")), kDamagedMs, kDamageFromMs,
                                    kDamageToMs);
    }

    void planSizesPicturesAsTheyAreShown_data()
    {
        QTest::addColumn<int>("sampleAspectNum");
        QTest::addColumn<double>("rotation");
        QTest::addColumn<int>("shownWidth");
        QTest::addColumn<int>("shownHeight");
        QTest::newRow("square pixels, upright") << 1 << 0.0 << 320 << 240;
        QTest::newRow("anamorphic: pixels twice as wide") << 2 << 0.0 << 640 << 240;
        QTest::newRow("a phone held upright") << 1 << 90.0 << 240 << 320;
        QTest::newRow("anamorphic and turned") << 2 << 90.0 << 240 << 640;
    }
    void planSizesPicturesAsTheyAreShown()
    {
        // A profile that keeps the source's size: the encoders' memory is planned for the
        // pictures they get, as shown, not for the pictures as stored.
        QFETCH(int, sampleAspectNum);
        QFETCH(double, rotation);
        QFETCH(int, shownWidth);
        QFETCH(int, shownHeight);
        MediaOptions o;
        o.width = 320;
        o.height = 240;
        o.sampleAspect = AVRational{sampleAspectNum, 1};
        o.displayRotation = rotation;
        o.container = QStringLiteral("mp4");
        o.audio = false;
        const QString source = makeMedia(
            dir_.filePath(QStringLiteral("shown-%1-%2.mp4").arg(sampleAspectNum).arg(int(rotation))), o);
        VideoSettings sameSize;
        sameSize.codec = QStringLiteral("wmv2");
        sameSize.bitrateKbps = 300;
        sameSize.fps = 15;
        sameSize.keyFrameSeconds = 1;
        MediaReader reader(source);
        reader.open(true, false, 1);
        const FrameSize size = outputSize(sameSize, reader.videoStream());
        QCOMPARE(size.width, shownWidth);
        QCOMPARE(size.height, shownHeight);
        const PlanInput input = planInput(reader, sameSize, 4);
        QCOMPARE(input.outputFrameBytes, std::size_t(shownWidth) * std::size_t(shownHeight) * 3 / 2);
        // A profile of its own size is planned at that size whatever the source's shape.
        VideoSettings fixed = sameSize;
        fixed.width = 176;
        fixed.height = 144;
        QCOMPARE(planInput(reader, fixed, 4).outputFrameBytes, std::size_t(176 * 144 * 3 / 2));
    }

    void planKeepsAnEncoderToSpare_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("durationMs");
        QTest::newRow("three threads, small pictures") << 3 << 320 << 240 << 60000;
        QTest::newRow("four threads, camera pictures") << 4 << 1920 << 1080 << 30000;
        QTest::newRow("many threads, a short source") << 64 << 640 << 480 << 4000;
        QTest::newRow("many threads, an hour") << 64 << 640 << 480 << 3600000;
        // Pictures so large that memory sets how many encoders work at once.
        QTest::newRow("many threads, 4000 x 3000") << 64 << 4000 << 3000 << 60000;
        QTest::newRow("three threads, 4000 x 3000") << 3 << 4000 << 3000 << 60000;
    }
    void planKeepsAnEncoderToSpare()
    {
        // Each encoder waiting for pictures waits on one decoder; only with more encoders than
        // decoders is one always free to take what a decoder has waiting.
        QFETCH(int, threads);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, durationMs);
        PlanInput input;
        input.durationMs = durationMs;
        input.fps = 30;
        input.keyFrameInterval = 30;
        input.threads = threads;
        input.sourceFrameBytes = input.outputFrameBytes = std::size_t(width) * std::size_t(height) * 3 / 2;
        input.timeBase = AVRational{1, 30};
        const SegmentPlanner planner(input);
        QVERIFY(planner.possible());
        QVERIFY2(planner.plan().encoders > planner.plan().decoders,
                 qPrintable(QStringLiteral("%1 encoders, %2 decoders")
                                .arg(planner.plan().encoders)
                                .arg(planner.plan().decoders)));
    }

    // The pictures waiting for the encoders are bounded by what is in flight, not by the source:
    // once the segments are at their longest (ten minutes in), an hour plans no more of them, and
    // no source ever more than fits the memory of a 640 x 480 run beside its decoders and
    // encoders.
    void picturesWaitingDoNotGrowWithTheSource_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("4 threads") << 4;
        QTest::newRow("15 threads") << 15;
        QTest::newRow("32 threads") << 32;
    }
    void picturesWaitingDoNotGrowWithTheSource()
    {
        QFETCH(int, threads);
        const std::size_t picture = std::size_t(640) * 480 * 3 / 2;
        const auto planFor = [&](int seconds) {
            PlanInput input;
            input.durationMs = std::int64_t(seconds) * 1000;
            input.fps = 30;
            input.keyFrameInterval = 90;
            input.threads = threads;
            input.sourceFrameBytes = input.outputFrameBytes = picture;
            input.timeBase = AVRational{1, 30};
            return SegmentPlanner(input).plan();
        };
        const auto told = [&](int seconds, const SegmentPlan& plan) {
            return QStringLiteral("%1 s: pool %2, share %3, front %4 pictures")
                .arg(seconds)
                .arg(plan.pooledBytes / picture)
                .arg(plan.queuedBytes / picture)
                .arg(plan.frontQueuedBytes / picture);
        };
        for (int seconds : {10, 60, 240, 600, 3600}) {
            const SegmentPlan plan = planFor(seconds);
            // All decoders' pool and what the front's decoder may hold beyond its share.
            const std::size_t inFlight = plan.pooledBytes + (plan.frontQueuedBytes - plan.queuedBytes);
            QVERIFY2(inFlight <= std::size_t(128) * 1000 * 1000, qPrintable(told(seconds, plan)));
            QVERIFY2(plan.queuedBytes >= 3 * picture, qPrintable(told(seconds, plan)));
        }
        const SegmentPlan tenMinutes = planFor(600), hour = planFor(3600);
        const QString what = told(600, tenMinutes) + QStringLiteral("; ") + told(3600, hour);
        QVERIFY2(hour.pooledBytes <= tenMinutes.pooledBytes, qPrintable(what));
        QVERIFY2(hour.queuedBytes <= tenMinutes.queuedBytes, qPrintable(what));
        QVERIFY2(hour.frontQueuedBytes <= tenMinutes.frontQueuedBytes, qPrintable(what));
    }

    void segmentEncoderStartsEverySegmentOnItsOwn_data()
    {
        QTest::addColumn<int>("segmentLength");
        QTest::newRow("segments of a key-frame interval") << 15;
        QTest::newRow("segments of two and a bit") << 37;
    }
    void segmentEncoderStartsEverySegmentOnItsOwn()
    {
        // One encoder kept for two segments, as a segment encoder keeps it: in the whole run the
        // second segment follows the first in the file, so a decoder would take a first picture
        // that leans on the segment before for a good one. Decoded alone, each must start with
        // a key frame, at its own first slot, with no packet of the warm-up before it.
        QFETCH(int, segmentLength);
        VideoSettings v = settingsOf(kFps, 1);
        v.width = 176;
        v.height = 144;
        SegmentedSetup setup;
        setup.video = v;
        setup.width = v.width;
        setup.height = v.height;
        setup.globalHeader = true;
        const auto header = StreamEncoder::video(v, v.width, v.height, true);
        setup.streamHeader = header->streamHeader();
        setup.sourceNames = QStringLiteral("the test's pictures");
        setup.planInput.durationMs = 60000;
        setup.planInput.fps = kFps;
        setup.planInput.keyFrameInterval = kFps;
        setup.planInput.threads = 3;
        setup.planInput.sourceFrameBytes = setup.planInput.outputFrameBytes = 176 * 144 * 3 / 2;
        SegmentedEncode::State board(setup);
        QVERIFY(board.plan.warmUpFrames > 0);
        for (int k = 0; k < 2; ++k) {
            auto& segment = board.segments.emplace_back();
            segment.start = k * segmentLength;
            segment.end = (k + 1) * segmentLength;
            segment.decoder = 0;
            segment.closed = true;
            for (int n = 0; n < segmentLength; ++n)
                segment.frames.push_back(testPicture(176, 144, int(segment.start) + n));
        }
        SegmentedEncode::State::Worker worker;
        for (int k = 0; k < 2; ++k) {
            const std::int64_t start = k * segmentLength;
            const auto packets = board.encodeSegment(worker, k, start);
            QCOMPARE(int(packets.size()), segmentLength);
            QVERIFY2(packets.front()->flags & AV_PKT_FLAG_KEY,
                     qPrintable(QStringLiteral("segment %1").arg(k)));
            for (int n = 0; n < segmentLength; ++n)
                QCOMPARE(packets[std::size_t(n)]->pts, start + n);
            // Alone, from its own first packet.
            const AVCodec* codec = avcodec_find_decoder(header->parameters().codec_id);
            CodecContext decoder(avcodec_alloc_context3(codec));
            avcodec_parameters_to_context(decoder.get(), &header->parameters());
            QVERIFY(avcodec_open2(decoder.get(), codec, nullptr) >= 0);
            const Frame frame = makeFrame();
            int pictures = 0;
            for (const Packet& packet : packets) {
                QVERIFY(avcodec_send_packet(decoder.get(), packet.get()) >= 0);
                while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0)
                    ++pictures;
            }
            QCOMPARE(pictures, segmentLength);
        }
        QVERIFY2(worker.encoder, "the encoder is kept for the next segment");
    }

    void encodedDurationFollowsThePicturesEncoded_data()
    {
        QTest::addColumn<std::int64_t>("sourceMs");
        QTest::addColumn<std::int64_t>("countedUpTo");
        QTest::newRow("far from the end") << std::int64_t(60000) << std::int64_t(60000);
        // The two segments are the whole source: its last second is left to the file.
        QTest::newRow("up to the end") << std::int64_t(4000) << std::int64_t(3000);
    }

    // The share of the work done, read from another thread as the window reads it, rises with
    // each picture encoded, whichever segment it belongs to and whatever is written: here the
    // later segment is encoded first, and nothing reaches the file. The warm-up's pictures,
    // encoded only to be thrown away, are not counted. The last stretch waits for the file, so
    // that a source counted whole as archived is whole in the file.
    void encodedDurationFollowsThePicturesEncoded()
    {
        QFETCH(std::int64_t, sourceMs);
        QFETCH(std::int64_t, countedUpTo);
        VideoSettings v = settingsOf(kFps, 1);
        std::atomic<std::int64_t> encodedMs{0};
        SegmentedSetup setup;
        setup.video = v;
        setup.width = v.width;
        setup.height = v.height;
        setup.globalHeader = true;
        const auto header = StreamEncoder::video(v, v.width, v.height, true);
        setup.streamHeader = header->streamHeader();
        setup.sourceNames = QStringLiteral("the test's pictures");
        setup.planInput.durationMs = sourceMs;
        setup.planInput.fps = kFps;
        setup.planInput.keyFrameInterval = kFps;
        setup.planInput.threads = 3;
        setup.planInput.sourceFrameBytes = setup.planInput.outputFrameBytes = v.width * v.height * 3 / 2;
        setup.encodedMs = &encodedMs;
        SegmentedEncode::State board(setup);
        constexpr int kLength = 2 * kFps;
        QVERIFY(board.plan.warmUpFrames > 0 && board.plan.warmUpFrames < kLength);
        for (int k = 0; k < 2; ++k) {
            auto& segment = board.segments.emplace_back();
            segment.start = k * kLength;
            segment.end = (k + 1) * kLength;
            segment.decoder = 0;
        }
        const auto msOf = [&](std::int64_t pictures) {
            return std::min(pictures * 1000 / kFps, countedUpTo);
        };
        std::vector<std::int64_t> seen;
        std::atomic<bool> polling{true};
        std::atomic<int> looks{0};
        std::thread poller([&] {
            while (polling) {
                const std::int64_t ms = encodedMs.load();
                if (seen.empty() || ms != seen.back())
                    seen.push_back(ms);
                ++looks;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // The poller stands for the window's timer, which fires however busy the machine: it is
        // given its look at each step, where on a loaded machine it might not run at all before
        // the encode was over, and saw nothing.
        const auto looked = [&] {
            const int before = looks.load();
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (looks.load() < before + 2 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        };
        SegmentedEncode::State::Worker worker;
        std::int64_t encoded = 0;
        for (const int k : {1, 0}) {
            std::thread encoder([&] { board.encodeSegment(worker, k, k * kLength); });
            // Played by the test: the decoder hands the pictures over one at a time.
            for (int n = 0; n < kLength; ++n) {
                {
                    std::lock_guard lock(board.mutex);
                    auto& segment = board.segments[std::size_t(k)];
                    segment.frames.push_back(testPicture(v.width, v.height, k * kLength + n));
                    segment.arrived.notify_all();
                }
                // A new encoder takes its warm-up first, and then encodes those pictures again.
                if (k == 1 && n + 1 < board.plan.warmUpFrames)
                    continue;
                const std::int64_t expected = msOf(encoded + n + 1);
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (encodedMs.load() < expected && std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                QCOMPARE(encodedMs.load(), expected);
                looked();
            }
            {
                std::lock_guard lock(board.mutex);
                board.segments[std::size_t(k)].closed = true;
                board.segments[std::size_t(k)].arrived.notify_all();
            }
            encoder.join();
            encoded += kLength;
            QCOMPARE(encodedMs.load(), msOf(encoded));
        }
        polling = false;
        poller.join();
        QVERIFY2(std::is_sorted(seen.begin(), seen.end()), "the encoded duration went back");
        // Several times on the way, not once a segment is done (each picture's own step is
        // checked above, as it comes).
        QVERIFY2(seen.size() >= 4, qPrintable(QString::number(seen.size())));
    }

    void rangeDecoderGivesItsRangeEachSlotOnce_data()
    {
        QTest::addColumn<int>("bFrames");
        QTest::newRow("pictures in decoding order") << 0;
        // Pictures shown before the key frame a range starts at belong to the range before.
        QTest::newRow("B-frames around the key frames") << 2;
    }
    void rangeDecoderGivesItsRangeEachSlotOnce()
    {
        // One range decoded alone on a board set up by hand, an encoder's taking of its
        // segments played by the test: in a whole run a picture handed to the wrong range is
        // covered by the range that owns it, or one missing is filled by the picture before.
        QFETCH(int, bFrames);
        const QString source = makeMpeg4(dir_.filePath(QStringLiteral("alone-%1.mkv").arg(bFrames)), 8000,
                                         bFrames, kFps, QStringLiteral("matroska"), false);
        PlannedBoard planned(source);
        SegmentedEncode::State& board = *planned.board;
        QVERIFY(board.planner.complete());
        QVERIFY2(board.plan.ranges.size() >= 3, qPrintable(QString::number(board.plan.ranges.size())));
        for (const int r : {1, int(board.plan.ranges.size()) - 1}) {
            const SegmentPlan::Range range = planned.range(r);
            std::vector<std::int64_t> given;
            std::thread encoders([&] {
                for (int i = 0; i < int(board.segments.size()); ++i)
                    if (board.segments[std::size_t(i)].range == r)
                        while (Frame frame = board.nextFrame(i))
                            given.push_back(frame->pts);
            });
            std::unique_ptr<MediaReader> reader = board.openVideo(1);
            bool fresh = true;
            board.decodeRange(0, reader, fresh, r, range);
            encoders.join();
            const std::int64_t end = r + 1 < int(board.plan.ranges.size())
                                         ? board.plan.ranges[std::size_t(r) + 1].start
                                         : std::int64_t(8000) * kFps / 1000;
            QCOMPARE(std::int64_t(given.size()), end - range.start);
            for (std::size_t n = 0; n < given.size(); ++n)
                QCOMPARE(given[n], range.start + std::int64_t(n));
            // Nothing went to another range's segments.
            for (const auto& segment : board.segments)
                QVERIFY2(segment.frames.empty(),
                         qPrintable(QStringLiteral("a picture for the segment at %1").arg(segment.start)));
            // The board's account of the pictures waiting comes back to nothing once they are
            // taken: what it still counted would hold every later range back.
            QCOMPARE(board.queuedBytes[0], std::size_t(0));
            QCOMPARE(board.pooledBytes, std::size_t(0));
        }
    }

    void rangeDecoderKeepsToItsShareOfPicturesWaiting()
    {
        // A range decoded alone, its encoder played by the test and slower than the decoder:
        // the pictures waiting for it, counted on the board each time one is taken, never come
        // to more than the decoder's share of the plan, however far the range goes on.
        const QString source = makeMpeg4(dir_.filePath(QStringLiteral("in-flight.mkv")), 12000, 0, kFps,
                                         QStringLiteral("matroska"), false);
        PlannedBoard planned(source);
        SegmentedEncode::State& board = *planned.board;
        QVERIFY(board.planner.complete());
        const int r = int(board.plan.ranges.size()) - 1; // behind the front: the plain share
        const SegmentPlan::Range range = planned.range(r);
        std::size_t mostWaiting = 0, taken = 0, picture = 0; // pictures, and one's bytes
        std::thread encoder([&] {
            for (int i = 0; i < int(board.segments.size()); ++i) {
                if (board.segments[std::size_t(i)].range != r)
                    continue;
                while (Frame frame = board.nextFrame(i)) {
                    ++taken;
                    picture = std::max(picture, frameBytes(frame.get()));
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    std::lock_guard lock(board.mutex);
                    std::size_t waiting = 0;
                    for (const auto& segment : board.segments)
                        waiting += segment.frames.size();
                    mostWaiting = std::max(mostWaiting, waiting);
                }
            }
        });
        std::unique_ptr<MediaReader> reader = board.openVideo(1);
        bool fresh = true;
        board.decodeRange(0, reader, fresh, r, range);
        encoder.join();
        QVERIFY(picture > 0);
        const std::size_t share = board.plan.queuedBytes / picture;
        const QString what = QStringLiteral("%1 pictures taken, at most %2 waiting, a share of %3")
                                 .arg(taken)
                                 .arg(mostWaiting)
                                 .arg(share);
        // The decoder ran ahead as far as it may, and no further.
        QVERIFY2(taken > share + 1, qPrintable(what));
        QVERIFY2(mostWaiting + 1 >= share, qPrintable(what));
        QVERIFY2(mostWaiting <= share, qPrintable(what));
    }

    // Over a source many times longer than what is in flight, the pictures between the decoders
    // and the encoders come from one pool that stops growing: it makes no more buffers than the
    // plan's queues and the encoders hold at once, however many pictures pass through.
    void picturesInFlightKeepToTheirBudget_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("4 threads") << 4;
        QTest::newRow("16 threads") << kManyThreads;
    }
    void picturesInFlightKeepToTheirBudget()
    {
        QFETCH(int, threads);
        constexpr int kMinuteMs = 60000;
        const QString source = dir_.filePath(QStringLiteral("minute.mkv"));
        if (!QFileInfo::exists(source))
            makeVideoOnly(source, kMinuteMs, 160, 120, kFps);
        const VideoSettings v = settingsOf(kFps, 1);
        HandMadeEncode e(source, dir_.filePath(QStringLiteral("minute-%1.wmv").arg(threads)), v, threads, {});
        e.start();
        e.join();
        QVERIFY(e.began);
        QCOMPARE(e.error, QString());
        MediaReader reader(source);
        reader.open(true, false, 1);
        const SegmentPlan plan = SegmentPlanner(planInput(reader, v, threads)).plan();
        const PicturePool& pool = e.encode->pictures();
        const std::size_t picture = pool.pictureBytes();
        // The pictures waiting, the front's decoder's extra, and what each decoder and encoder
        // holds besides: the picture held for its slots and the one before a range's start; the
        // warm-up and a few references.
        const std::size_t budget = (plan.pooledBytes + plan.frontQueuedBytes - plan.queuedBytes) / picture +
                                   std::size_t(plan.decoders) * 3 +
                                   std::size_t(plan.encoders) * std::size_t(plan.warmUpFrames + 4);
        const std::size_t pictures = std::size_t(kMinuteMs / 1000 * kFps);
        const QString what =
            QStringLiteral("%1 buffers made for %2 pictures, a budget of %3, %4 out at the end")
                .arg(pool.made())
                .arg(pictures)
                .arg(budget)
                .arg(pool.inFlight());
        QVERIFY2(pool.made() > 0, "the pictures came from elsewhere");
        QVERIFY2(pool.made() <= budget, qPrintable(what));
        QVERIFY2(pool.made() * 4 <= pictures, qPrintable(what));
        QVERIFY2(pool.inFlight() == 0, qPrintable(what));
        QCOMPARE(e.finishedFile().find(AVMEDIA_TYPE_VIDEO)->decodedFrames, int(pictures));
    }

    // Over a longer MP4, the scan and the decoders still open the file once and share its one
    // index, each holding no more than a batch of packets, where each decoder would have held
    // an index of its own that grows with the file.
    void readersOfTheVideoDoNotGrowWithTheSource()
    {
        const VideoSettings v = settingsOf(kFps, 1);
        std::vector<SegmentedEncode::Sources> seen;
        for (const int ms : {kSourceMs, 4 * kSourceMs}) {
            const QString source = makeMpeg4(dir_.filePath(QStringLiteral("shared-%1.mp4").arg(ms)), ms, 2,
                                             kLongGopFrames / 2, QStringLiteral("mp4"), false);
            HandMadeEncode e(source, dir_.filePath(QStringLiteral("shared-%1.wmv").arg(ms)), v, kManyThreads,
                             {});
            e.start();
            e.join();
            QVERIFY(e.began);
            QCOMPARE(e.error, QString());
            const SegmentedEncode::Sources sources = e.encode->sources();
            const int pictures = ms / 1000 * kFps;
            const QString what =
                QStringLiteral("%1 s: %2 files opened, %3 readers, %4 index entries, at most "
                               "%5 packets held, put back %6 times")
                    .arg(ms / 1000)
                    .arg(sources.filesOpened)
                    .arg(sources.video ? sources.video->readers : 0)
                    .arg(sources.video ? sources.video->indexEntries : 0)
                    .arg(sources.video ? sources.video->mostPacketsHeld : 0)
                    .arg(sources.video ? sources.video->putBack : 0);
            QVERIFY2(sources.video, qPrintable(what));
            QVERIFY2(sources.filesOpened == 1, qPrintable(what));
            QVERIFY2(sources.video->indexEntries == pictures, qPrintable(what));
            // The scan and at least two decoders.
            QVERIFY2(sources.video->readers >= 3, qPrintable(what));
            QVERIFY2(sources.video->mostPacketsHeld <= std::size_t(SharedSource::kBatchPackets),
                     qPrintable(what));
            QCOMPARE(e.finishedFile().find(AVMEDIA_TYPE_VIDEO)->decodedFrames, pictures);
            seen.push_back(sources);
        }
        QCOMPARE(seen.back().filesOpened, seen.front().filesOpened);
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
        // Its readers take the streams as the first one probed them.
        QTest::newRow("B-frames, long key-frame interval, MP4")
            << longGopMp4_ << QStringLiteral("Segments wmv2") << true;
        QTest::newRow("no key frame after the first") << oneKey_ << QStringLiteral("Segments wmv2") << true;
        QTest::newRow("a timestamp far off part way") << badLate_ << QStringLiteral("Segments wmv2") << true;
    }
    void joinedStreamMatchesSingleStream()
    {
        QFETCH(QString, source);
        QFETCH(QString, profileName);
        QFETCH(bool, withSound);
        const SegmentPlan plan =
            planSegmentedEncode(source, settingsOf(kFps, 1), kWorkers, nullptr, kBufferSeconds * 1000);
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
            if (startMs >= video->endMs)
                break; // a duration announced longer than the source leaves the last ones empty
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
    // A reader handed what another reader of an MP4 file found opens it without probing, and
    // reads it as a reader that probed it does; handed another file's streams, which its file
    // does not have, or a file of another kind, it probes its own.
    void readerTakesTheProbedStreams_data()
    {
        QTest::addColumn<QString>("probedFile");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("taken");
        // Only MP4 gives every packet its decoding time; elsewhere they come from probing.
        QTest::newRow("the same MP4 file, MPEG-4 with B-frames") << longGopMp4_ << longGopMp4_ << true;
        QTest::newRow("the same Matroska file") << source_ << source_ << false;
        QTest::newRow("the same Matroska file, B-frames") << longGop_ << longGop_ << false;
        QTest::newRow("a file with other streams") << longGopMp4_ << source_ << false;
        QTest::newRow("a transport stream") << joinedTs_ << joinedTs_ << false;
    }
    void readerTakesTheProbedStreams()
    {
        QFETCH(QString, probedFile);
        QFETCH(QString, file);
        QFETCH(bool, taken);
        const auto probed = MediaReader(probedFile).probedStreams();
        MediaReader own(file), handed(file, probed);
        QCOMPARE(handed.tookStreams(), taken);
        QCOMPARE(handed.hasVideo(), own.hasVideo());
        QCOMPARE(handed.hasAudio(), own.hasAudio());
        QCOMPARE(handed.startSeconds(), own.startSeconds());
        QCOMPARE(handed.durationMs(), own.durationMs());
        const auto firstPictures = [](MediaReader& reader) {
            reader.open(true, true, 2);
            const AVCodecParameters* p = reader.videoStream()->codecpar;
            QString seen = QStringLiteral("%1x%2 %3/%4 |")
                               .arg(p->width)
                               .arg(p->height)
                               .arg(reader.videoStream()->time_base.num)
                               .arg(reader.videoStream()->time_base.den);
            int pictures = 0;
            const MediaReader::FrameSink onVideo = [&](AVFrame* frame) {
                if (++pictures <= 5)
                    seen += QStringLiteral(" %1:%2x%3")
                                .arg(frame->best_effort_timestamp)
                                .arg(frame->width)
                                .arg(frame->height);
            };
            const MediaReader::FrameSink onAudio = [&](AVFrame* frame) {
                if (pictures <= 5)
                    seen += QStringLiteral(" a%1").arg(frame->best_effort_timestamp);
            };
            while (pictures < 5 && reader.step(onVideo, onAudio)) {
            }
            return seen;
        };
        QCOMPARE(firstPictures(handed), firstPictures(own));
    }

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
        const SegmentPlan plan =
            planSegmentedEncode(source, settingsOf(kFps, 1), kManyThreads, nullptr, kBufferSeconds * 1000);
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
        // each within one range; but for the parts that a range's last segment is cut into, from
        // the first part off the grid to the range's end, each no longer than the one before.
        for (std::size_t i = 0; i < plan.segments.size(); ++i) {
            const SegmentPlan::Segment& segment = plan.segments[i];
            if ((segment.start - plan.ranges[std::size_t(segment.range)].start) % kFps != 0) {
                const SegmentPlan::Segment& before = plan.segments[i - 1];
                QCOMPARE(before.range, segment.range);
                if (segment.end != INT64_MAX)
                    QVERIFY(segment.end - segment.start <= before.end - before.start);
                if (i + 1 < plan.segments.size() && plan.segments[i + 1].range == segment.range)
                    QVERIFY((plan.segments[i + 1].start - plan.ranges[std::size_t(segment.range)].start) %
                                kFps !=
                            0);
            }
            QVERIFY(segment.end == INT64_MAX || segment.end <= plan.rangeEnd(segment.range));
            QVERIFY(segment.start >= plan.ranges[std::size_t(segment.range)].start);
            QVERIFY(segment.start < plan.rangeEnd(segment.range));
            if (i > 0)
                QCOMPARE(segment.start, plan.segments[i - 1].end);
        }
        QVERIFY(plan.decoders >= 1 && plan.encoders > plan.decoders);

        // Planned as the scan goes, the plan comes out the same.
        MediaReader reader(source);
        reader.open(true, false, 1);
        PlanInput input = planInput(reader, settingsOf(kFps, 1), kManyThreads);
        input.bufferMs = kBufferSeconds * 1000;
        SegmentPlanner planner(input);
        scanKeyFrames(reader, nullptr, [&](const KeyFrameIndex& index) { planner.extend(index); });
        QVERIFY(planner.complete());
        QCOMPARE(planner.plan().ranges.size(), plan.ranges.size());
        QCOMPARE(planner.plan().segments.size(), plan.segments.size());
        for (std::size_t i = 0; i < plan.ranges.size(); ++i)
            QVERIFY(sameRange(planner.plan().ranges[i], plan.ranges[i]));
        for (std::size_t i = 0; i < plan.segments.size(); ++i)
            QVERIFY(sameSegment(planner.plan().segments[i], plan.segments[i]));
    }

    // The run waits for the range that ends last: where the source's key frames leave a short
    // stretch at the end, that stretch is a range of its own, and the range before it is no
    // longer than the others.
    void lastRangeIsNoLongerThanTheRest_data()
    {
        QTest::addColumn<int>("timeline");
        QTest::addColumn<int>("keyEvery");
        // A camera's key frame every 250 pictures at 30 fps, a minute long: 50 pictures after
        // the last key frame.
        QTest::newRow("a camera's minute") << 60 * kFps << 125;
        QTest::newRow("a few pictures more") << 61 * kFps << 125;
        QTest::newRow("key frames often") << 60 * kFps << 40;
    }
    void lastRangeIsNoLongerThanTheRest()
    {
        QFETCH(int, timeline);
        QFETCH(int, keyEvery);
        PlanInput input;
        input.durationMs = std::int64_t(timeline) * 1000 / kFps;
        input.fps = kFps;
        input.keyFrameInterval = 3 * kFps;
        input.threads = 15;
        input.sourceFrameBytes = input.outputFrameBytes = 640 * 480 * 3 / 2;
        const SegmentPlan plan =
            planSegments(madeUpScan(timeline, keyEvery, -1, [](const KeyFrameIndex&) {}), input);
        QVERIFY(plan.usable());
        QVERIFY(plan.ranges.size() >= 3);
        QString lengths;
        std::int64_t longest = 0;
        for (std::size_t r = 0; r < plan.ranges.size(); ++r) {
            const std::int64_t end = r + 1 < plan.ranges.size() ? plan.ranges[r + 1].start : timeline;
            lengths += QStringLiteral(" %1").arg(end - plan.ranges[r].start);
            if (r + 1 < plan.ranges.size())
                longest = std::max(longest, end - plan.ranges[r].start);
            else
                QVERIFY2(end - plan.ranges[r].start <= longest, qPrintable(lengths));
        }
        // Each range still starts at one of the source's key frames.
        for (const SegmentPlan::Range& range : plan.ranges)
            QVERIFY(range.fromFileStart || range.keyPts % keyEvery == 0);
    }

    // The decoders' frame threads go by how much of the work decoding is: a lightly compressed
    // source that is not scaled decodes faster than it encodes, a camera's pictures at many
    // times the bits take most of the time.
    void decoderThreadsFollowTheDecodingWork()
    {
        const auto rangeThreads = [](std::size_t sourceBytes, std::int64_t bitRate, bool scaled) {
            PlanInput input;
            input.durationMs = 60000;
            input.fps = kFps;
            input.keyFrameInterval = kFps;
            input.threads = kManyThreads;
            input.sourceFrameBytes = sourceBytes;
            input.outputFrameBytes = std::size_t(640) * 480 * 3 / 2;
            input.sourceBitRate = bitRate;
            input.scaled = scaled;
            input.timeBase = {1, kFps};
            KeyFrameIndex index = madeUpScan(60 * kFps, 8 * kFps, -1, [](const KeyFrameIndex&) {});
            const SegmentPlan plan = planSegments(index, input);
            std::vector<int> threads;
            for (const SegmentPlan::Range& range : plan.ranges)
                threads.push_back(range.threads);
            return threads;
        };
        const std::size_t picture = std::size_t(640) * 480 * 3 / 2;
        const std::vector<int> light = rangeThreads(picture, 1'000'000, false),
                               camera = rangeThreads(picture, 5'000'000, false),
                               heavy = rangeThreads(picture, 20'000'000, true);
        QCOMPARE(light.size(), camera.size());
        QCOMPARE(light.size(), heavy.size());
        // Each range, but for one short enough that its few threads round alike, and all of them
        // together.
        int lightAll = 0, cameraAll = 0, heavyAll = 0;
        for (std::size_t r = 0; r < light.size(); ++r) {
            const bool shortTail = r + 1 == light.size() && light[r] <= 2;
            QVERIFY2(light[r] < camera[r] && (camera[r] < heavy[r] || (shortTail && camera[r] == heavy[r])),
                     qPrintable(QStringLiteral("range %1: %2, %3, %4")
                                    .arg(r)
                                    .arg(light[r])
                                    .arg(camera[r])
                                    .arg(heavy[r])));
            lightAll += light[r];
            cameraAll += camera[r];
            heavyAll += heavy[r];
        }
        QVERIFY(lightAll < cameraAll && cameraAll < heavyAll);
    }

    // On a long source every decoder has a range in hand until near the end: their frame
    // threads together stay within the kDecoderThreadsPerShare share of all the cores, however
    // nearly the decoders match the threads in number (rounding each decoder's share of the
    // cores up gave every one of them two threads, twice the cores, and each a second thread's
    // pictures).
    void decodersSideBySideShareTheCores_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("bitRate");
        QTest::addColumn<int>("threads");
        QTest::newRow("an hour, light, 15 threads") << 3600 << 1'200'000 << 15;
        QTest::newRow("ten minutes, light, 15 threads") << 600 << 1'200'000 << 15;
        QTest::newRow("an hour, a camera's, 15 threads") << 3600 << 5'000'000 << 15;
        QTest::newRow("an hour, light, 4 threads") << 3600 << 1'200'000 << 4;
        // Cut between the source's key frames, a minute has a range for every decoder.
        QTest::newRow("a minute, lighter, 24 threads") << 60 << 600'000 << 24;
    }
    void decodersSideBySideShareTheCores()
    {
        QFETCH(int, seconds);
        QFETCH(int, bitRate);
        QFETCH(int, threads);
        PlanInput input;
        input.durationMs = std::int64_t(seconds) * 1000;
        input.fps = kFps;
        input.keyFrameInterval = 3 * kFps;
        input.threads = threads;
        input.sourceFrameBytes = input.outputFrameBytes = std::size_t(640) * 480 * 3 / 2;
        input.sourceBitRate = bitRate;
        input.timeBase = {1, kFps};
        const SegmentPlan plan = planSegments(
            madeUpScan(std::int64_t(seconds) * kFps, 8 * kFps, -1, [](const KeyFrameIndex&) {}), input);
        QVERIFY(plan.usable());
        const std::size_t decoders = std::min(std::size_t(plan.decoders), plan.ranges.size());
        QVERIFY(decoders > 1);
        // The first round of ranges, then the ranges each decoder takes after it, with those the
        // others have in hand.
        for (std::size_t last = decoders - 1; last < plan.ranges.size(); ++last) {
            int together = 0;
            for (std::size_t r = last + 1 - decoders; r <= last; ++r)
                together += plan.ranges[r].threads;
            QVERIFY2(together <= threads * 3 / 2,
                     qPrintable(QStringLiteral("ranges %1 to %2 of %3 decoders: %4 threads")
                                    .arg(last + 1 - decoders)
                                    .arg(last)
                                    .arg(decoders)
                                    .arg(together)));
        }
    }

    // The planner fed a growing index: what it plans is never taken back, it plans only what
    // the scan has settled, and it plans the start of the timeline long before the scan ends; the
    // timeline starts with short ranges.
    void planGrowsWithTheScan_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("keyEvery"); // slots; 0: one key frame only
        QTest::addColumn<int>("faultAt");  // slot; -1: none
        QTest::addColumn<bool>("large");   // 4K pictures: few encoders
        QTest::addColumn<int>("ranges");   // -1: several; 0: no plan
        QTest::addColumn<bool>("mended");  // the last range reads the rest in order
        QTest::addColumn<int>("threads");
        QTest::newRow("a key frame every 2 s")
            << 600 << 2 * kFps << -1 << false << -1 << false << kManyThreads;
        QTest::newRow("one key frame") << 600 << 0 << -1 << false << 1 << false << kManyThreads;
        QTest::newRow("one key frame, large pictures")
            << 600 << 0 << -1 << true << -1 << false << kManyThreads;
        QTest::newRow("timestamps fail part way")
            << 600 << 2 * kFps << 300 * kFps << false << -1 << true << kManyThreads;
        // The range at 330 s is planned, but none of its segments: it is left with none.
        QTest::newRow("timestamps fail just after a range's start")
            << 600 << 2 * kFps << 330 * kFps + 3 << false << -1 << true << kManyThreads;
        QTest::newRow("timestamps fail in the first second")
            << 600 << 2 * kFps << 5 << false << 0 << false << kManyThreads;
        // Long sources as cameras make them, a key frame every 250 pictures.
        QTest::newRow("20 minutes") << 1200 << 250 << -1 << false << -1 << false << kManyThreads;
        QTest::newRow("an hour") << 3600 << 250 << -1 << false << -1 << false << kManyThreads;
        QTest::newRow("an hour on 4 threads") << 3600 << 250 << -1 << false << -1 << false << 4;
    }
    void planGrowsWithTheScan()
    {
        QFETCH(int, seconds);
        QFETCH(int, keyEvery);
        QFETCH(int, faultAt);
        QFETCH(bool, large);
        QFETCH(int, ranges);
        QFETCH(bool, mended);
        QFETCH(int, threads);
        PlanInput input;
        input.durationMs = seconds * 1000;
        input.fps = kFps;
        input.keyFrameInterval = kFps;
        input.threads = threads;
        input.sourceFrameBytes = input.outputFrameBytes =
            large ? std::size_t(3840) * 2160 * 3 / 2 : std::size_t(160) * 120 * 3 / 2;
        input.timeBase = {1, kFps};
        SegmentPlanner planner(input);
        QVERIFY(planner.possible());

        SegmentPlan before;
        std::int64_t firstPlannedAt = -1;
        bool grew = true;
        const KeyFrameIndex whole =
            madeUpScan(std::int64_t(seconds) * kFps, keyEvery, faultAt, [&](const KeyFrameIndex& index) {
                if (!grew)
                    return;
                planner.extend(index);
                const SegmentPlan& plan = planner.plan();
                // Before its first segment the plan is not used: a source that fails that early is one
                // stream, its plan emptied.
                if (before.segments.empty())
                    before = SegmentPlan{};
                grew = plan.ranges.size() >= before.ranges.size() &&
                       plan.segments.size() >= before.segments.size();
                // A range's threads, once decided, stay.
                for (std::size_t i = 0; grew && i < before.ranges.size(); ++i)
                    grew =
                        sameRange(plan.ranges[i], before.ranges[i]) &&
                        (before.ranges[i].threads == 0 || plan.ranges[i].threads == before.ranges[i].threads);
                for (std::size_t i = 0; grew && i < before.segments.size(); ++i)
                    grew = sameSegment(plan.segments[i], before.segments[i]);
                // Only what no packet still to come can change.
                for (const SegmentPlan::Segment& segment : plan.segments)
                    grew = grew && (index.ended || segment.end <= index.lastDts);
                if (firstPlannedAt < 0 && !plan.segments.empty())
                    firstPlannedAt = index.packets;
                before = plan;
            });
        QVERIFY2(grew, "the plan took something back or went past the scan");
        QVERIFY(planner.complete());
        const SegmentPlan& plan = planner.plan();
        if (ranges == 0) {
            QVERIFY(!plan.usable());
            QVERIFY(plan.segments.empty() && plan.ranges.empty());
            return;
        }
        // The first segment is planned as soon as the scan has read past it and seen the source's
        // second key frame, or, with none, a minute of it at most.
        const std::int64_t plannedBy = keyEvery > 0 ? std::max(keyEvery, kFps) + 2 : 60 * kFps + 2;
        QVERIFY2(firstPlannedAt >= 0 && firstPlannedAt <= plannedBy,
                 qPrintable(QString::number(firstPlannedAt)));
        QVERIFY(plan.usable());
        if (ranges > 0)
            QCOMPARE(int(plan.ranges.size()), ranges);
        else
            QVERIFY(plan.ranges.size() > 1);
        // The segments tile the timeline, each within one range, the last one open.
        QCOMPARE(plan.segments.front().start, std::int64_t(0));
        QCOMPARE(plan.segments.back().end, INT64_MAX);
        for (std::size_t i = 0; i < plan.segments.size(); ++i) {
            const SegmentPlan::Segment& segment = plan.segments[i];
            if (i > 0)
                QCOMPARE(segment.start, plan.segments[i - 1].end);
            QVERIFY(segment.start >= plan.ranges[std::size_t(segment.range)].start);
            QVERIFY(segment.end == INT64_MAX || segment.end <= plan.rangeEnd(segment.range));
        }
        for (std::size_t r = 0; r < plan.ranges.size(); ++r) {
            const SegmentPlan::Range& range = plan.ranges[r];
            QVERIFY(range.threads >= 1);
            QVERIFY(std::any_of(plan.segments.begin(), plan.segments.end(),
                                [&](const auto& s) { return s.start == range.start; }));
            // Each decoded from a key frame of the source at or before its start.
            QVERIFY(range.fromFileStart ||
                    (range.keyPts <= range.start &&
                     (range.keyPts == 0 || (keyEvery > 0 && range.keyPts % keyEvery == 0))));
            QCOMPARE(range.mended, mended && r + 1 == plan.ranges.size());
        }
        // A source with one key frame has its one decoder on several decoders' threads, but on
        // fewer than every core: the encoders need the rest.
        if (ranges == 1) {
            QVERIFY(plan.ranges.front().threads > plan.decoderThreads);
            QVERIFY(plan.ranges.front().threads < kManyThreads);
        }
        // The decoders start on as many ranges at once, each taking the next one once done: the
        // first ranges are short and grow, so that they end one after another from the start
        // (of equal length they would end together, late, the file growing meanwhile at one
        // decoder's pace). The first is no longer than a decoder's share of a full range, up to
        // the next place to cut; none is shorter than the one before; from the decoders'-th on
        // they are full, so the short ones add few key frames.
        const auto length = [&](std::size_t r) {
            return std::min<std::int64_t>(plan.rangeEnd(int(r)), std::int64_t(seconds) * kFps) -
                   plan.ranges[r].start;
        };
        const std::size_t decoders = std::size_t(plan.decoders);
        if (!mended && plan.ranges.size() > decoders + 1) {
            const std::int64_t cutEvery = keyEvery > 0 ? keyEvery : kFps;
            const std::int64_t full = length(decoders);
            QVERIFY2(decoders >= 2, "one decoder: nothing to start short");
            QVERIFY2(length(0) < full &&
                         length(0) <= std::max<std::int64_t>(kFps, full / plan.decoders) + cutEvery,
                     qPrintable(QStringLiteral("%1 of %2").arg(length(0)).arg(full)));
            for (std::size_t r = 1; r < decoders; ++r)
                QVERIFY2(length(r) >= length(r - 1), qPrintable(QString::number(r)));
            // Their decoders keep pace with the encoders of the file's start: as many threads as
            // a full range's.
            for (std::size_t r = 0; r < decoders; ++r)
                QVERIFY(plan.ranges[r].threads >= plan.ranges[decoders].threads);
            // The run waits for the range that ends last: at the end, where a full range and
            // what is left would make one longer than the others, the last two are shorter.
            const auto told = [&](std::size_t r) {
                return QStringLiteral("range %1 of %2: %3 against %4")
                    .arg(r)
                    .arg(plan.ranges.size())
                    .arg(length(r))
                    .arg(full);
            };
            for (std::size_t r = decoders - 1; r + 2 < plan.ranges.size(); ++r)
                QVERIFY2(std::abs(length(r) - full) < cutEvery, qPrintable(told(r)));
            for (std::size_t r = plan.ranges.size() - 2; r < plan.ranges.size(); ++r)
                QVERIFY2(length(r) < full + cutEvery, qPrintable(told(r)));
            QVERIFY(length(decoders / 2) > length(0));
        }
        if (mended) {
            // Everything planned before the fault stands; the rest is read in order from the
            // key frame of the range before.
            const SegmentPlan::Range& rest = plan.ranges.back();
            const SegmentPlan::Range& last = plan.ranges[plan.ranges.size() - 2];
            QCOMPARE(rest.keyPts, last.keyPts);
            QVERIFY(rest.start <= faultAt && rest.start >= last.start);
        }

        // However the index grew, the same plan.
        const SegmentPlan once = planSegments(whole, input);
        QCOMPARE(once.ranges.size(), plan.ranges.size());
        QCOMPARE(once.segments.size(), plan.segments.size());
        for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
            QVERIFY(sameRange(once.ranges[i], plan.ranges[i]));
            // Threads by the range's length, known before they are decided.
            QCOMPARE(plan.ranges[i].threads, once.ranges[i].threads);
        }
        for (std::size_t i = 0; i < plan.segments.size(); ++i)
            QVERIFY(sameSegment(once.segments[i], plan.segments[i]));
    }

    // Timestamps that fail part way: what was planned stands, the rest is one range read in
    // order from the key frame before, mending the timeline after a seek there; one that fails
    // at once leaves the video to the single stream. Either way the whole source is encoded,
    // every picture of it.
    void timestampsThatFailAreReadInOrder_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("segmented");
        QTest::newRow("part way") << badLate_ << true;
        QTest::newRow("in the first second") << badEarly_ << false;
    }
    void timestampsThatFailAreReadInOrder()
    {
        QFETCH(QString, source);
        QFETCH(bool, segmented);
        // Threads enough for a range every key frame: one starts before the fault.
        const SegmentPlan plan =
            planSegmentedEncode(source, settingsOf(kFps, 1), kManyThreads, nullptr, kBufferSeconds * 1000);
        QCOMPARE(plan.usable(), segmented);
        if (segmented) {
            const SegmentPlan::Range& rest = plan.ranges.back();
            QVERIFY(rest.mended && !rest.fromFileStart);
            QVERIFY(rest.start > 0 && rest.start <= kBadLateAtMs * kFps / 1000);
        }
        const ProbedFile file = probeFile(encode(source, QStringLiteral("Segments wmv2"), kManyThreads));
        QVERIFY(file.opened);
        for (const ProbedStream& s : file.streams)
            QCOMPARE(s.decodeErrors, 0);
        const ProbedStream* video = file.find(AVMEDIA_TYPE_VIDEO);
        QCOMPARE(video->decodedFrames, 2 * kSourceMs * kFps / 1000);
        QVERIFY2(std::abs(video->durationMs() - 2 * kSourceMs) <= 100,
                 qPrintable(QString::number(video->durationMs())));
    }

    // Read from another thread as the window's timer does: the archived duration rises again
    // and again during the run, never goes back, and ends at the file's duration.
    void archivedDurationRisesSteadily()
    {
        const QString output = dir_.filePath(QStringLiteral("steady.wmv"));
        WiredEncoder e(profiles_, kWorkers);
        e.setUp(long_, output, profile(e, QStringLiteral("Segments wmv2")));
        std::vector<std::int64_t> seen;
        std::atomic<bool> running{true}, behindTheFile{false};
        std::thread poller([&] {
            while (running) {
                // What the file holds first: the archived duration read after it is no less.
                const std::int64_t written =
                    e.encoder->statistics()->fileArchiveStats()->writtenDuration().scaled;
                const std::int64_t ms = e.archivedMs();
                if (ms < written)
                    behindTheFile = true;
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
        QVERIFY2(!behindTheFile, "the archived duration was behind what the file held");
        // Several times over the run, not in one jump at the end (zero, then at least two
        // values on the way to the end).
        QVERIFY2(seen.size() >= 4, qPrintable(QString::number(seen.size())));
        QCOMPARE(e.archivedMs(), e.encoder->statistics()->fileArchiveStats()->writtenDuration().scaled);
        // The header's duration also counts the audio encoder's start-up delay.
        QVERIFY(std::abs(e.archivedMs() - probeFile(output).durationMs) <= 150);
    }

    // The real scan reads a source of a test's size in moments, so it is held half way: the
    // archived duration rises meanwhile, from another thread's view, and never goes back; let
    // go, the encode ends whole.
    void archivedDurationRisesWhileTheScanGoesOn()
    {
        const std::int64_t packets = std::int64_t(kLongMs) * kFps / 1000;
        HeldScan held(packets / 2);
        const QString output = dir_.filePath(QStringLiteral("held.wmv"));
        HandMadeEncode e(long_, output, settingsOf(kFps, 1), kWorkers, held.scan());
        std::vector<std::int64_t> seen;
        std::atomic<bool> polling{true};
        std::thread poller([&] {
            while (polling) {
                const std::int64_t ms = e.archivedMs;
                if (seen.empty() || ms != seen.back())
                    seen.push_back(ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        e.start();
        QTRY_VERIFY_WITH_TIMEOUT(e.archivedMs > 0, 20000);
        QVERIFY(!held.finished() && !e.ended);
        QVERIFY2(e.archivedMs <= kLongMs / 2, qPrintable(QString::number(e.archivedMs)));
        held.release();
        e.join();
        polling = false;
        poller.join();
        QVERIFY(e.began);
        QCOMPARE(e.error, QString());
        QVERIFY(held.finished());
        QVERIFY2(std::is_sorted(seen.begin(), seen.end()), "the archived duration went back");
        const ProbedFile file = e.finishedFile();
        QVERIFY(file.opened);
        const ProbedStream* video = file.find(AVMEDIA_TYPE_VIDEO);
        QCOMPARE(video->decodeErrors, 0);
        QCOMPARE(video->decodedFrames, int(packets));
    }

    // The run's threads start with it, while the scan is still looking for the first place to
    // cut: every decoder is there, and the first range's has taken it (its encoders with it),
    // before the plan has a segment. Let go, the encode ends whole.
    void decodersStartWhileTheScanPlans()
    {
        const auto threadsNamed = [](const char* name) {
            int count = 0;
            const QDir tasks(QStringLiteral("/proc/self/task"));
            for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
                if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
                    ++count;
            }
            return count;
        };
        // Held before the source's second key frame, which the first segment waits for.
        HeldScan held(kLongGopFrames / 2);
        const QString output = dir_.filePath(QStringLiteral("early.wmv"));
        HandMadeEncode e(longGop_, output, settingsOf(kFps, 1), kWorkers, held.scan());
        const int decoders =
            SegmentPlanner(planInput(MediaReader(longGop_), settingsOf(kFps, 1), kWorkers)).plan().decoders;
        e.start();
        QTRY_VERIFY_WITH_TIMEOUT(held.holding(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(threadsNamed("tw-encode") > 0, 20000);
        // FFmpeg's frame threads take the name of the decoder that starts them.
        QVERIFY2(threadsNamed("tw-decode") >= decoders,
                 qPrintable(QString::number(threadsNamed("tw-decode"))));
        QVERIFY(!e.began && !e.ended);
        held.release();
        e.join();
        QVERIFY(e.began);
        QCOMPARE(e.error, QString());
        const ProbedFile file = e.finishedFile();
        QVERIFY(file.opened);
        QCOMPARE(file.find(AVMEDIA_TYPE_VIDEO)->decodeErrors, 0);
        QCOMPARE(file.find(AVMEDIA_TYPE_VIDEO)->decodedFrames, 2 * kSourceMs * kFps / 1000);
    }

    // A stop while the scan goes on ends the scan too; what was written by then is a whole file,
    // and before anything was, there is nothing to write and nothing wrong.
    void stopDuringTheScan_data()
    {
        QTest::addColumn<int>("holdAt"); // packets
        QTest::addColumn<bool>("written");
        QTest::newRow("before the first segment is planned") << 2 << false;
        QTest::newRow("once segments are written") << kLongMs * kFps / 2000 << true;
    }
    void stopDuringTheScan()
    {
        QFETCH(int, holdAt);
        QFETCH(bool, written);
        HeldScan held(holdAt);
        const QString output = dir_.filePath(QStringLiteral("held-stop-%1.wmv").arg(holdAt));
        HandMadeEncode e(long_, output, settingsOf(kFps, 1), kWorkers, held.scan());
        e.start();
        if (written)
            QTRY_VERIFY_WITH_TIMEOUT(e.archivedMs > 0, 20000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(held.holding(), 20000);
        const std::int64_t heldAt = held.packets();
        e.encode->requestStop();
        held.release();
        e.join();
        // The scan read nothing more once it was let go.
        QCOMPARE(held.packets(), heldAt);
        QCOMPARE(bool(e.began), written);
        QCOMPARE(e.error, QString());
        QCOMPARE(e.writer->wroteAnything(), written);
        if (!written)
            return;
        const std::int64_t archived = e.archivedMs;
        const ProbedFile file = e.finishedFile();
        QVERIFY(file.opened);
        const ProbedStream* video = file.find(AVMEDIA_TYPE_VIDEO);
        QCOMPARE(video->decodeErrors, 0);
        QVERIFY2(std::abs(video->durationMs() - archived) <= 1000 / kFps + 1,
                 qPrintable(QStringLiteral("%1 vs %2").arg(video->durationMs()).arg(archived)));
        QVERIFY(archived > 0 && archived <= kLongMs / 2);
    }

    // Through the whole run, a stop right after the start: no error, and a file only if it is
    // whole.
    void stopRightAfterTheStart()
    {
        const QString output = dir_.filePath(QStringLiteral("stopped-at-once.wmv"));
        WiredEncoder e(profiles_, kWorkers);
        e.setUp(long_, output, profile(e, QStringLiteral("Segments wmv2")));
        e.encoder->start();
        e.encoder->stop();
        QCOMPARE(e.encoder->runState(), std::int32_t(RunStateStopped));
        QCOMPARE(e.encoder->lastError(), QString());
        if (!QFile::exists(output))
            return;
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        for (const ProbedStream& s : file.streams)
            QCOMPARE(s.decodeErrors, 0);
        QVERIFY(std::abs(file.durationMs - e.archivedMs()) <= 150);
    }

    void stopKeepsWhatIsContiguous()
    {
        const QString output = dir_.filePath(QStringLiteral("stopped.wmv"));
        WiredEncoder e(profiles_, kWorkers);
        e.setUp(long_, output, profile(e, QStringLiteral("Segments large")));
        e.encoder->start();
        QVERIFY(e.waitArchived(0));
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
        const SegmentPlan plan = planSegmentedEncode(long_, large, kWorkers, nullptr, kBufferSeconds * 1000);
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

    // Damage at a range's start leaves its first pictures undecodable: read in one stream, the
    // last picture before the damage stands in until the next one that decodes. In segments the
    // same pictures stand in the same places, picture by picture, as a player shows them.
    void damagedStretchShowsTheSamePicturesInSegments()
    {
        std::vector<ShownPicture> shown[2];
        for (const int workers : {1, kWorkers}) {
            const QString output = dir_.filePath(QStringLiteral("blanked-shown-%1.wmv").arg(workers));
            WiredEncoder e(profiles_, workers);
            e.setUp(damaged_, output, profile(e, QStringLiteral("Segments video only")));
            e.encoder->start();
            QVERIFY(e.waitStopped());
            QCOMPARE(e.encoder->lastError(), QString());
            shown[workers == 1 ? 0 : 1] = shownPictures(output);
        }
        const std::vector<ShownPicture>& one = shown[0];
        const std::vector<ShownPicture>& segmented = shown[1];
        QCOMPARE(segmented.size(), one.size());
        // The encoders' losses differ a little; one picture of the moving test picture from the
        // next, many times more.
        constexpr double kSamePicture = 3;
        for (std::size_t i = 0; i < one.size(); ++i) {
            QCOMPARE(segmented[i].ms, one[i].ms);
            QVERIFY2(segmented[i].distance(one[i]) < kSamePicture,
                     qPrintable(QStringLiteral("the picture shown at %1 ms differs by %2")
                                    .arg(one[i].ms)
                                    .arg(segmented[i].distance(one[i]))));
        }
    }

    // A source read short of its end: cut off half way, as a download that stopped, or with the
    // second half on a stretch of disk that fails to read. The file keeps what could be read,
    // and the run in segments says so as the single stream does, whichever of its readers (the
    // scan, a range's decoder, a stretch of the sound) met the end.
    void sourceReadShortOfItsEndWarns_data()
    {
        QTest::addColumn<bool>("withSound");
        QTest::addColumn<QString>("container");
        QTest::addColumn<QString>("damage");
        QTest::newRow("whole") << true << QStringLiteral("matroska") << QString();
        QTest::newRow("video only, cut off") << false << QStringLiteral("matroska") << QStringLiteral("cut");
        QTest::newRow("sound and video, MP4 cut off")
            << true << QStringLiteral("mp4") << QStringLiteral("cut");
        QTest::newRow("video only, read error")
            << false << QStringLiteral("matroska") << QStringLiteral("fault");
        QTest::newRow("sound and video, read error")
            << true << QStringLiteral("matroska") << QStringLiteral("fault");
        QTest::newRow("sound and video, MP4 read error")
            << true << QStringLiteral("mp4") << QStringLiteral("fault");
    }
    void sourceReadShortOfItsEndWarns()
    {
        QFETCH(bool, withSound);
        QFETCH(QString, container);
        QFETCH(QString, damage);
        MediaOptions options;
        options.durationMs = kStretchesMs;
        options.fps = kFps;
        options.audio = withSound;
        options.container = container;
        options.indexFirst = true;
        if (container == QLatin1String("mp4"))
            options.audioCodec = AudioCodec::Mp2; // MP4 takes no PCM
        const QString name = QString::fromLatin1(QTest::currentDataTag())
                                 .replace(QRegularExpression(QStringLiteral("\\W+")), QStringLiteral("-"));
        const QString source = makeMedia(
            dir_.filePath(
                QStringLiteral("short-%1.%2").arg(name, container == QLatin1String("mp4") ? "mp4" : "mkv")),
            options);
        const auto noFaults = qScopeGuard([] { read_faults::clear(); });
        QFile file(source);
        const qint64 half = file.size() / 2;
        if (damage == QLatin1String("cut"))
            QVERIFY(file.resize(half));
        else if (damage == QLatin1String("fault"))
            read_faults::failFrom(source, half);

        const QRegularExpression told(QStringLiteral("(?:ended at|read past) (\\d+\\.\\d) s"));
        double single = -1;
        for (const int workers : {1, kManyThreads}) {
            const QString output = dir_.filePath(QStringLiteral("short-%1.wmv").arg(workers));
            WiredEncoder e(profiles_, workers);
            e.setUp(source, output,
                    profile(e, withSound ? QStringLiteral("Segments wmv2")
                                         : QStringLiteral("Segments video only")));
            e.encoder->start();
            QVERIFY(e.waitStopped());
            QCOMPARE(e.encoder->lastError(), QString());
            const QString warning = e.encoder->lastWarning();
            const ProbedFile written = probeFile(output);
            QVERIFY(written.opened);
            if (damage.isEmpty()) {
                QVERIFY2(warning.isEmpty(), qPrintable(warning));
                continue;
            }
            QVERIFY2(warning.contains(quoted(source)), qPrintable(warning));
            QVERIFY2(warning.contains(damage == QLatin1String("cut")
                                          ? QStringLiteral(" s it announced")
                                          : QStringLiteral(": Input/output error")),
                     qPrintable(warning));
            const QRegularExpressionMatch match = told.match(warning);
            QVERIFY2(match.hasMatch(), qPrintable(warning));
            const double at = match.captured(1).toDouble();
            QVERIFY2(at > kStretchesMs / 1000.0 * 0.3 && at < kStretchesMs / 1000.0 * 0.7,
                     qPrintable(warning));
            QVERIFY2(std::abs(written.durationMs / 1000.0 - at) < 1.5,
                     qPrintable(QStringLiteral("%1 written, %2").arg(written.durationMs).arg(warning)));
            if (single < 0)
                single = at;
            else
                QVERIFY2(std::abs(at - single) < 1.0,
                         qPrintable(QStringLiteral("%1 in one stream, %2").arg(single).arg(warning)));
        }
    }
};

QTEST_GUILESS_MAIN(TestSegmented)
#include "test_segmented.moc"

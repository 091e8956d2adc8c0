// The planner's segments against the line's buffer window: a segment's rate control pays for its
// key frame out of what the seam leaves it, so no segment may be shorter than a window's worth
// of pictures, wherever the source's key frames fall. Scripted key-frame lists, as a scan finds
// them, planned both from the whole index and packet by packet.
#include "engine/run/segment_plan.h"

#include <QTest>

#include <algorithm>

using namespace tw::engine;

namespace {

constexpr int kFps = 30;

// A scan of `timeline` packets, one a slot, each shown when decoded, with key frames at `keys`
// (slot 0 always); `onPacket` sees the index after every packet.
template <class OnPacket>
KeyFrameIndex scriptedScan(std::int64_t timeline, std::vector<std::int64_t> keys, OnPacket onPacket)
{
    keys.push_back(0);
    std::sort(keys.begin(), keys.end());
    KeyFrameIndex index;
    index.timeBase = {1, kFps};
    for (std::int64_t slot = 0; slot < timeline; ++slot) {
        ++index.packets;
        index.lastDts = slot;
        index.endPts = slot;
        if (std::binary_search(keys.begin(), keys.end(), slot))
            index.keys.push_back({slot, slot});
        onPacket(index);
    }
    index.ended = true;
    onPacket(index);
    return index;
}

// Key frames every `every` timeline from `from` on.
std::vector<std::int64_t> keysEvery(std::int64_t every, std::int64_t from, std::int64_t timeline)
{
    std::vector<std::int64_t> keys;
    for (std::int64_t slot = from; slot < timeline; slot += every)
        keys.push_back(slot);
    return keys;
}

QString lengthsOf(const SegmentPlan& plan, std::int64_t timeline)
{
    QString lengths;
    for (const SegmentPlan::Segment& s : plan.segments)
        lengths += QStringLiteral(" %1").arg(std::min(s.end, timeline) - s.start);
    return lengths;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<std::int64_t>)

class TestSegmentPlan : public QObject
{
    Q_OBJECT

  private slots:
    void noSegmentIsShorterThanTheWindow_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<std::vector<std::int64_t>>("keys"); // the source's, in timeline
        QTest::addColumn<int>("keySeconds");                 // the profile's interval
        QTest::addColumn<int>("bufferMs");
        QTest::addColumn<int>("threads");
        const std::int64_t minute = 60 * kFps;
        // A camera's key frame every 250 pictures: each range starts a few pictures past a point
        // of the grid of the range before, which would leave a segment of those few pictures.
        QTest::newRow("a camera's key frames, LAN's 3 s")
            << 60 << keysEvery(250, 250, minute) << 3 << 5000 << 15;
        QTest::newRow("key frames just past the grid")
            << 60 << keysEvery(3 * kFps + 3, 3 * kFps + 3, minute) << 3 << 5000 << 15;
        QTest::newRow("key frames just past the grid, 4 threads")
            << 60 << keysEvery(3 * kFps + 3, 3 * kFps + 3, minute) << 3 << 5000 << 4;
        QTest::newRow("a key frame a few pictures before the end")
            << 60 << std::vector<std::int64_t>{600, 1200, minute - 20} << 5 << 5000 << 15;
        QTest::newRow("a key frame half a window before the end")
            << 60 << std::vector<std::int64_t>{700, 1400, minute - 75} << 5 << 5000 << 15;
        QTest::newRow("key frames twice a second") << 40 << keysEvery(15, 15, 40 * kFps) << 2 << 5000 << 15;
        QTest::newRow("a long buffer, a camera's key frames")
            << 120 << keysEvery(250, 250, 2 * minute) << 3 << 8000 << 15;
        QTest::newRow("a short buffer, key frames just past the grid")
            << 60 << keysEvery(2 * kFps + 2, 2 * kFps + 2, minute) << 2 << 1000 << 15;
        QTest::newRow("one key frame only") << 60 << std::vector<std::int64_t>{} << 3 << 5000 << 15;
    }
    void noSegmentIsShorterThanTheWindow()
    {
        QFETCH(int, seconds);
        QFETCH(std::vector<std::int64_t>, keys);
        QFETCH(int, keySeconds);
        QFETCH(int, bufferMs);
        QFETCH(int, threads);
        PlanInput input;
        input.durationMs = std::int64_t(seconds) * 1000;
        input.fps = kFps;
        input.keyFrameInterval = keySeconds * kFps;
        input.bufferMs = bufferMs;
        input.threads = threads;
        input.sourceFrameBytes = std::size_t(1920) * 1080 * 3 / 2;
        input.outputFrameBytes = std::size_t(640) * 480 * 3 / 2;
        input.sourceBitRate = 12'000'000;
        input.scaled = true;
        input.timeBase = {1, kFps};
        const std::int64_t timeline = std::int64_t(seconds) * kFps;
        const std::int64_t window = std::int64_t(bufferMs) * kFps / 1000;

        SegmentPlanner planner(input);
        const KeyFrameIndex whole =
            scriptedScan(timeline, keys, [&](const KeyFrameIndex& index) { planner.extend(index); });
        const SegmentPlan once = planSegments(whole, input);
        for (const SegmentPlan* plan : {&planner.plan(), &once}) {
            const QString lengths = lengthsOf(*plan, timeline);
            QVERIFY2(plan->usable(), qPrintable(lengths));
            QCOMPARE(plan->segments.front().start, std::int64_t(0));
            QCOMPARE(plan->segments.back().end, INT64_MAX);
            for (std::size_t i = 0; i < plan->segments.size(); ++i) {
                const SegmentPlan::Segment& s = plan->segments[i];
                if (i > 0)
                    QCOMPARE(s.start, plan->segments[i - 1].end);
                QVERIFY2(std::min(s.end, timeline) - s.start >= window, qPrintable(lengths));
            }
            // Each range holds a segment at least.
            for (std::size_t r = 0; r + 1 < plan->ranges.size(); ++r)
                QVERIFY2(plan->ranges[r + 1].start - plan->ranges[r].start >= window, qPrintable(lengths));
        }
        QCOMPARE(planner.plan().segments.size(), once.segments.size());
    }

    // A plan from the video settings alone, with no line to hold to, keeps its short segments
    // (down to a third of the key-frame interval at the end of a range, where the run waits for
    // the slowest encoder); a plan held to a line halves no segment below its window.
    void shortTailsOnlyWithoutALine()
    {
        PlanInput input;
        input.durationMs = 60000;
        input.fps = kFps;
        input.keyFrameInterval = 3 * kFps;
        input.threads = 15;
        input.sourceFrameBytes = input.outputFrameBytes = std::size_t(640) * 480 * 3 / 2;
        input.timeBase = {1, kFps};
        const KeyFrameIndex index =
            scriptedScan(60 * kFps, keysEvery(250, 250, 60 * kFps), [](const auto&) {});
        const auto shortest = [&](const SegmentPlan& plan) {
            std::int64_t least = INT64_MAX;
            for (const SegmentPlan::Segment& s : plan.segments)
                least = std::min(least, std::min<std::int64_t>(s.end, 60 * kFps) - s.start);
            return least;
        };
        const SegmentPlan free = planSegments(index, input);
        input.bufferMs = 5000;
        const SegmentPlan held = planSegments(index, input);
        QVERIFY2(shortest(free) < 5 * kFps, qPrintable(lengthsOf(free, 60 * kFps)));
        QVERIFY2(shortest(held) >= 5 * kFps, qPrintable(lengthsOf(held, 60 * kFps)));
    }

    // Where the encoder is the slow side (WMV 9 at 640 x 480, where decoding is a fraction of the
    // work), the run is as fast as its slowest segment: a decoder feeds one encoder at a time, so
    // each segment has a range of its own, cut between the source's key frames where they are
    // far apart, and even two threads encode side by side. Where decoding is as much of the work,
    // two threads stay one stream, and the ranges start on the source's key frames.
    void slowEncodersHaveARangeEach_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<std::vector<std::int64_t>>("keys");
        QTest::addColumn<int>("threads");
        QTest::addColumn<QString>("codec");
        QTest::addColumn<int>("sourceKbps");
        QTest::addColumn<int>("segments"); // at least; 0: one stream
        QTest::addColumn<int>("longest");  // slots, at most; 0: not asked
        QTest::addColumn<bool>("onKeys");  // every range starts on a key frame of the source
        const std::int64_t minute = 60 * kFps;
        // Key frames every 250 pictures, an encoder's default: on them, the longest segment would
        // be 250 pictures, where the window lets 150 be; on the key-frame grid, 180.
        QTest::newRow("WMV 9, a minute of fine texture")
            << 60 << keysEvery(250, 250, minute) << 15 << "wmv3" << 1200 << 12 << 160 << false;
        // A camera's pictures take long to decode: decoding a stretch twice costs more than the
        // pictures the key frame adds to the range.
        QTest::newRow("WMV 9, a minute of a camera's pictures")
            << 60 << keysEvery(225, 225, minute) << 15 << "wmv3" << 5000 << 7 << 0 << true;
        QTest::newRow("WMV 9, a minute of fine texture, 4 threads")
            << 60 << keysEvery(250, 250, minute) << 4 << "wmv3" << 1200 << 4 << 0 << false;
        QTest::newRow("WMV 9, two threads")
            << 60 << keysEvery(250, 250, minute) << 2 << "wmv3" << 1200 << 2 << 0 << false;
        // A key frame just past the place to cut is worth the few pictures more.
        QTest::newRow("WMV 9, key frames just past the cuts")
            << 60 << keysEvery(155, 155, minute) << 15 << "wmv3" << 1200 << 10 << 0 << true;
        // Long ranges, each of several segments, keep every core busy whatever their lengths:
        // they start on the source's key frames wherever one comes soon enough.
        QTest::newRow("WMV 9, ten minutes, key frames every 100")
            << 600 << keysEvery(100, 100, 10 * minute) << 15 << "wmv3" << 1200 << 40 << 0 << true;
        QTest::newRow("WMV 8 of a camera's source, two threads")
            << 60 << keysEvery(250, 250, minute) << 2 << "wmv2" << 5000 << 0 << 0 << true;
        QTest::newRow("WMV 8 of a camera's source")
            << 60 << keysEvery(250, 250, minute) << 15 << "wmv2" << 5000 << 7 << 0 << true;
    }
    void slowEncodersHaveARangeEach()
    {
        QFETCH(int, seconds);
        QFETCH(std::vector<std::int64_t>, keys);
        QFETCH(int, threads);
        QFETCH(QString, codec);
        QFETCH(int, sourceKbps);
        QFETCH(int, segments);
        QFETCH(int, longest);
        QFETCH(bool, onKeys);
        PlanInput input;
        input.durationMs = std::int64_t(seconds) * 1000;
        input.fps = kFps;
        input.keyFrameInterval = 3 * kFps;
        input.bufferMs = 5000;
        input.threads = threads;
        input.sourceFrameBytes = input.outputFrameBytes = std::size_t(640) * 480 * 3 / 2;
        input.sourceBitRate = std::int64_t(sourceKbps) * 1000;
        input.encoderCost = encoderCost(codec);
        input.timeBase = {1, kFps};
        const std::int64_t timeline = std::int64_t(seconds) * kFps;

        SegmentPlanner planner(input);
        QCOMPARE(planner.possible(), segments > 0);
        const KeyFrameIndex whole =
            scriptedScan(timeline, keys, [&](const KeyFrameIndex& index) { planner.extend(index); });
        const SegmentPlan once = planSegments(whole, input);
        if (segments == 0) {
            QVERIFY(!once.usable());
            return;
        }
        keys.push_back(0);
        std::sort(keys.begin(), keys.end());
        for (const SegmentPlan* plan : {&planner.plan(), &once}) {
            QString told = lengthsOf(*plan, timeline) + QStringLiteral(" in ranges from");
            for (const SegmentPlan::Range& range : plan->ranges)
                told += QStringLiteral(" %1").arg(range.start);
            QVERIFY2(int(plan->segments.size()) >= segments, qPrintable(told));
            QVERIFY2(plan->encoders > plan->decoders, qPrintable(told));
            for (const SegmentPlan::Segment& s : plan->segments)
                QVERIFY2(longest == 0 || std::min(s.end, timeline) - s.start <= longest, qPrintable(told));
            for (std::size_t r = 0; r < plan->ranges.size(); ++r) {
                const SegmentPlan::Range& range = plan->ranges[r];
                // Decoded from the last key frame at or before its start: a cut decodes no more
                // twice than the stretch since that one.
                const auto key = std::upper_bound(keys.begin(), keys.end(), range.start) - 1;
                QVERIFY2(range.fromFileStart ? *key == 0 : range.keyPts == *key, qPrintable(told));
                if (onKeys)
                    QVERIFY2(range.start == *key, qPrintable(told));
            }
            // A segment each, so that they are all encoded at once; where there are fewer decoders
            // than that, a decoder each.
            const int ranges = int(plan->ranges.size());
            if (!onKeys)
                QVERIFY2(ranges >= std::min<int>(int(plan->segments.size()), plan->decoders) - 1,
                         qPrintable(told));
        }
        QCOMPARE(planner.plan().segments.size(), once.segments.size());
        QCOMPARE(planner.plan().ranges.size(), once.ranges.size());
    }
};

QTEST_GUILESS_MAIN(TestSegmentPlan)
#include "test_segment_plan.moc"

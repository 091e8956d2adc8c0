#include "engine/segment_plan.h"

#include <algorithm>
#include <cmath>
#include <thread>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <sched.h>

namespace tw::engine {

namespace {

// More threads than this only add start-up and memory.
constexpr int kMaxWorkers = 32;
// FFmpeg's frame threads stop paying off beyond this.
constexpr int kMaxDecoderThreads = 16;
// Seconds a timestamp may jump before we call it a break in the timeline.
constexpr double kBreakSeconds = 5.0;
// About this many segments per encoder over the whole timeline, so every core stays busy until
// near the end; and never longer than this, so the file grows steadily.
constexpr int kSegmentsPerEncoder = 4;
constexpr double kMaxSegmentSeconds = 10.0;
constexpr double kMaxRangeSeconds = 60.0;
// Memory for the decoders (pictures in their threads and references) and for the encoders
// (their own pictures and the warm-up), each.
constexpr double kDecoderMemory = 400e6, kEncoderMemory = 400e6;
// Pictures a decoder holds besides one per frame thread: references and the one being
// converted.
constexpr int kDecoderPictures = 8;
// Pictures an encoder holds besides the warm-up: references, the one being encoded, the one
// the converter keeps.
constexpr int kEncoderPictures = 4;
// Converted pictures waiting for the encoders, for all decoders together.
constexpr double kQueueMemory = 128e6;
// Seconds of pictures that a new encoder encodes first and throws away, so that its rate control
// starts settled; an encoder is kept from one segment to the next, so this happens once per
// encoder. Shorter, and the new encoder's first pictures overshoot the rate; longer, and its
// rate control pays back the warm-up's bits in the segment.
constexpr double kWarmUpSeconds = 0.23;

int availableThreads()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, int(std::thread::hardware_concurrency()));
}

} // namespace

KeyFrameIndex scanKeyFrames(MediaReader& reader, const std::atomic<bool>* stop)
{
    KeyFrameIndex index;
    index.timeBase = reader.videoStream()->time_base;
    const auto breakTicks = std::int64_t(kBreakSeconds / av_q2d(index.timeBase));
    const bool breaksHappen = reader.timelineMayBreak();
    Packet packet = makePacket();
    std::int64_t lastDts = AV_NOPTS_VALUE;
    std::int64_t rangeMaxPts = AV_NOPTS_VALUE; // latest picture after the last key frame
    const auto refuse = [&](const QString& why) {
        index.unusable = why;
        index.keys.clear();
        return index;
    };
    while (reader.readVideoPacket(packet.get())) {
        if (stop && *stop)
            return refuse(QStringLiteral("stopped"));
        const std::int64_t pts = packet->pts, dts = packet->dts;
        const bool key = packet->flags & AV_PKT_FLAG_KEY;
        av_packet_unref(packet.get());
        ++index.packets;
        if (pts == AV_NOPTS_VALUE || dts == AV_NOPTS_VALUE)
            return refuse(QStringLiteral("video packets without timestamps"));
        if (lastDts != AV_NOPTS_VALUE && dts <= lastDts)
            return refuse(QStringLiteral("the timeline goes back"));
        if (breaksHappen && lastDts != AV_NOPTS_VALUE && dts - lastDts > breakTicks)
            return refuse(QStringLiteral("the timeline jumps ahead"));
        if (pts < dts || pts - dts > breakTicks)
            return refuse(QStringLiteral("a picture's timestamp lies far from its neighbours"));
        lastDts = dts;
        if (key) {
            // A picture before this key frame in decode order but shown after it would be lost
            // between two ranges: such a key frame is not a place to cut.
            const bool cuttable = index.keys.empty() || rangeMaxPts == AV_NOPTS_VALUE || rangeMaxPts < pts;
            if (cuttable)
                index.keys.push_back({pts, dts});
            rangeMaxPts = AV_NOPTS_VALUE;
        } else {
            rangeMaxPts = rangeMaxPts == AV_NOPTS_VALUE ? pts : std::max(rangeMaxPts, pts);
        }
    }
    return index;
}

SegmentPlan planSegments(const KeyFrameIndex& index, const PlanInput& in)
{
    SegmentPlan plan;
    plan.timeBase = index.timeBase;
    const int threads = std::clamp(in.threads, 1, kMaxWorkers);
    const int g = in.keyFrameInterval;
    // On two threads the single stream already keeps both busy, its decoder's frame threads
    // beside its encoder, and segments only add their warm-ups and the stretches decoded twice.
    if (threads < 3 || in.fps <= 0 || g <= 0 || in.durationMs <= 0 || !index.unusable.isEmpty())
        return plan;
    const std::int64_t frames = in.durationMs * in.fps / 1000;
    if (frames < 2 * std::int64_t(in.fps))
        return plan;

    // Ranges: from the file's start, then from the source's own key frames, each decoded from
    // its key frame on: its decoder leaves out what shows before the key frame, and the decoder
    // of the range before goes on to the key frame, so each picture is decoded once and kept
    // from one decoder only. A segment starts where a range does (an encoder takes pictures
    // from one decoder at a time, and one waiting for the range before would hold up the
    // decoder of this one), so a range start off the profile's key-frame grid adds a key frame
    // to the output; a key frame just short of a point of the grid has its range start there
    // instead, its few pictures up to the point decoded twice. None shorter than a second.
    const double tb = av_q2d(index.timeBase);
    const std::int64_t minRange = std::max(g, in.fps);
    const std::int64_t nearGrid = std::max(1, in.fps / 5);
    plan.ranges.push_back({0, true, 0, 0});
    for (const KeyFrameIndex::Key& key : index.keys) {
        const auto slot =
            std::max<std::int64_t>(0, std::llround((double(key.pts) * tb - in.originSeconds) * in.fps));
        const std::int64_t point = (slot + g - 1) / g * g;
        const std::int64_t start = point - slot <= nearGrid ? point : slot;
        if (start >= plan.ranges.back().start + minRange && start <= frames - minRange)
            plan.ranges.push_back({start, false, key.pts, key.dts});
    }

    // Encoders: one per thread, fewer where pictures are large, each holding its warm-up and
    // its own pictures.
    const double outputBytes = double(std::max<std::size_t>(in.outputFrameBytes, 1));
    plan.encoders = threads;
    plan.warmUpFrames = std::max(1, int(std::lround(kWarmUpSeconds * in.fps)));
    const auto encoderBytes = [&] {
        return plan.encoders * (plan.warmUpFrames + kEncoderPictures) * outputBytes;
    };
    while (plan.warmUpFrames > 2 && encoderBytes() > kEncoderMemory)
        --plan.warmUpFrames;
    while (plan.encoders > 2 && encoderBytes() > kEncoderMemory)
        --plan.encoders;
    // Large pictures leave no room to keep a segment's worth waiting for its encoder: a single
    // decoder would feed one encoder at a time. Then more ranges, each decoded from the key frame
    // of the range it is cut from, so the encoders each have a decoder: the pictures before
    // the cut are decoded twice, which costs less than these encoders take.
    if (plan.encoders < threads && int(plan.ranges.size()) < plan.encoders) {
        const std::int64_t piece = std::max<std::int64_t>(minRange, (frames / plan.encoders + g - 1) / g * g);
        std::vector<SegmentPlan::Range> split;
        for (std::size_t r = 0; r < plan.ranges.size(); ++r) {
            const std::int64_t end = r + 1 < plan.ranges.size() ? plan.ranges[r + 1].start : frames;
            // The cuts on the grid, where segments start anyway.
            for (std::int64_t at = plan.ranges[r].start; at < end - minRange / 2;
                 at = (at + piece + g - 1) / g * g) {
                SegmentPlan::Range range = plan.ranges[r];
                range.start = at;
                split.push_back(range);
            }
        }
        plan.ranges = std::move(split);
    }

    // Decoders: one per range while there are ranges enough, else FFmpeg's frame threads share
    // the cores among fewer decoders; fewer of both where pictures are large. An encoder waits
    // for pictures from one decoder at most, so one encoder more than decoders always leaves one
    // to take what a decoder has waiting.
    const double sourceBytes = double(std::max<std::size_t>(in.sourceFrameBytes, 1));
    const auto decoderBytes = [&] {
        return plan.decoders * (plan.decoderThreads + kDecoderPictures) * sourceBytes;
    };
    plan.decoders = std::max(1, std::min({threads, int(plan.ranges.size()), plan.encoders - 1}));
    plan.decoderThreads = std::min(kMaxDecoderThreads, (threads + plan.decoders - 1) / plan.decoders);
    while (decoderBytes() > kDecoderMemory && (plan.decoderThreads > 1 || plan.decoders > 1)) {
        if (plan.decoderThreads > 1)
            --plan.decoderThreads;
        else
            --plan.decoders;
    }
    // Every range after the first has a stretch decoded twice: with more ranges than decoders,
    // consecutive ones are joined, to about one per decoder, none much longer than
    // kMaxRangeSeconds (the ranges ahead of the writer hold their encoded pictures).
    if (int(plan.ranges.size()) > plan.decoders) {
        const std::int64_t share = std::min<std::int64_t>((frames + plan.decoders - 1) / plan.decoders,
                                                          std::int64_t(kMaxRangeSeconds * in.fps));
        std::vector<SegmentPlan::Range> joined{plan.ranges.front()};
        for (std::size_t r = 1; r < plan.ranges.size(); ++r)
            if (plan.ranges[r].start - joined.back().start >= share)
                joined.push_back(plan.ranges[r]);
        plan.ranges = std::move(joined);
    }
    const int ranges = int(plan.ranges.size());
    if (plan.decoders > ranges) {
        plan.decoders = ranges;
        plan.decoderThreads = std::min(kMaxDecoderThreads, (threads + plan.decoders - 1) / plan.decoders);
        while (plan.decoderThreads > 1 && decoderBytes() > kDecoderMemory)
            --plan.decoderThreads;
    }
    // A decoder for each range: the longer ranges get more of the threads, so that the ranges
    // end about together.
    if (plan.decoders == ranges && ranges > 1) {
        const int budget = plan.decoders * plan.decoderThreads;
        for (int r = 0; r < ranges; ++r) {
            const std::int64_t length = (r + 1 < ranges ? plan.ranges[std::size_t(r) + 1].start : frames) -
                                        plan.ranges[std::size_t(r)].start;
            plan.ranges[std::size_t(r)].threads = std::clamp(
                int(std::lround(double(budget) * double(length) / double(frames))), 1, kMaxDecoderThreads);
        }
    }
    plan.queuedBytes = std::size_t(std::max(3 * outputBytes, kQueueMemory / plan.decoders));

    // Segments: cut on the profile's key-frame grid (every `g` slots), which starts again at each
    // range's start, so the output has as many key frames as the single stream and one more at
    // most for each range; a key frame costs many times a predicted picture's bits. Enough of
    // them that every encoder stays busy until near the end. The first ones are short and each
    // a little longer than the one before, so the start of the timeline is written first and
    // the segments in flight end one after another.
    const std::int64_t longest = std::max<std::int64_t>(1, std::int64_t(kMaxSegmentSeconds * in.fps) / g) * g;
    const std::int64_t wanted = frames / (std::int64_t(plan.encoders) * kSegmentsPerEncoder);
    const std::int64_t length = std::clamp<std::int64_t>((wanted + g / 2) / g * g, g, longest);
    int range = 0;
    for (std::int64_t at = 0, k = 1; at < frames; ++k) {
        while (range + 1 < ranges && plan.ranges[std::size_t(range) + 1].start <= at)
            ++range;
        const std::int64_t grid = plan.ranges[std::size_t(range)].start;
        std::int64_t next = grid + (at - grid + std::min(length, g * k)) / g * g;
        if (next > frames - g / 2)
            next = frames;
        if (range + 1 < ranges)
            next = std::min(next, plan.ranges[std::size_t(range) + 1].start);
        plan.segments.push_back({at, next, range});
        at = next;
    }
    plan.segments.back().end = INT64_MAX;
    // An encoder starts its rate control afresh, and pays its warm-up, once: each should have
    // a few segments to go on with.
    plan.encoders = std::min(plan.encoders, std::max(plan.decoders + 1, int(plan.segments.size() + 1) / 2));
    if (!plan.usable())
        return SegmentPlan{};
    return plan;
}

std::pair<int, int> outputSize(const VideoSettings& v, int sourceWidth, int sourceHeight)
{
    return {v.width ? v.width : std::max(16, sourceWidth & ~1),
            v.height ? v.height : std::max(16, sourceHeight & ~1)};
}

SegmentPlan planSegmentedEncode(const QString& videoPath, const VideoSettings& v, int threads,
                                const std::atomic<bool>* stop)
{
    if (threads < 3 || v.fps <= 0)
        return {};
    MediaReader scan(videoPath);
    const std::int64_t durationMs = scan.durationMs();
    const int keyFrameInterval = v.fps * v.keyFrameSeconds;
    if (threads < 3 || durationMs <= 0 || v.fps <= 0 || durationMs * v.fps / 1000 < 2 * v.fps)
        return {};
    scan.open(true, false, 1);
    if (!scan.decodesVideo())
        return {};
    const KeyFrameIndex index = scanKeyFrames(scan, stop);

    const AVCodecParameters* source = scan.videoStream()->codecpar;
    const auto [width, height] = outputSize(v, source->width, source->height);
    const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(AVPixelFormat(source->format));
    const std::size_t sampleBytes = format && format->comp[0].depth > 8 ? 2 : 1;
    PlanInput input;
    input.durationMs = durationMs;
    input.originSeconds = scan.startSeconds();
    input.fps = v.fps;
    input.keyFrameInterval = keyFrameInterval;
    input.threads = threads;
    input.sourceFrameBytes = std::size_t(source->width) * std::size_t(source->height) * 3 / 2 * sampleBytes;
    input.outputFrameBytes = std::size_t(width) * std::size_t(height) * 3 / 2;
    return planSegments(index, input);
}

int resolveWorkers(int requested)
{
    const int wanted = requested > 0 ? requested : availableThreads();
    return std::clamp(wanted, 1, kMaxWorkers);
}

} // namespace tw::engine

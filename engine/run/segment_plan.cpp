#include "engine/run/segment_plan.h"

#include "engine/common/run_errors.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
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
// The decoders' frame threads wait for each other's rows of the reference pictures: more of them
// than their share of the cores keeps the cores busy, and a range left decoding at the end takes
// the cores the others leave. Half as many again: twice as many took as much time, more CPU,
// and a picture of every extra thread's in each decoder (for a camera's 1080p into 640 x 480 on
// 15 threads, 500 MB at the peak against 430).
constexpr double kDecoderThreadsPerShare = 1.5;
// But a range decoded with few others beside it has no more than about its share of all the
// cores: a frame thread that waits for a core holds up every picture after it, so frame threads
// beyond that, competing with the encoders, only slow its decoder down.
constexpr double kAloneThreadsPerShare = 1.1;
// What the work costs, in about nanoseconds on one core, as measured on H.264 sources and the
// Windows Media encoders at LAN rates: decoding, by the source's pixels and bits; scaling, by
// the source's pixels; encoding, by the output's pixels. Only their ratios count.
constexpr double kDecodePerPixel = 0.9, kDecodePerBit = 12.3, kScalePerPixel = 1.0, kEncodePerPixel = 2.6;
// Our WMV 9 encoder against those: it takes 2.7 to 3 times as long as the WMV 8 encoder, whose
// figure runs low against today's decoding; measured beside the decoding of a camera's 640 x
// 480, a camera's 1080p scaled into it and fine moving texture, 4.6 times that figure gives each
// source's decoding its share of the work within a few points (0.40, 0.85, 0.17).
constexpr double kWmv9EncoderCost = 4.6;
// Decoding less than this part of the work leaves the encoders the slow side: the run is as
// fast as they are, and every thread wants one. WMV 8 of fine texture, about half by these
// costs, took 5 % longer on 15 threads planned so, and gained nothing on two.
constexpr double kSlowEncoderShare = 0.45;
// Bits a pixel of a source whose bit rate is not known.
constexpr double kUsualBitsPerPixel = 0.3;
// About this many segments per encoder over the whole timeline, so every core stays busy until
// near the end; and never longer than this, so the file grows steadily.
constexpr int kSegmentsPerEncoder = 4;
constexpr double kMaxSegmentSeconds = 10.0;
constexpr double kMaxRangeSeconds = 60.0;
// A range starts at one of the source's key frames, which cameras and encoders put this far
// apart at most, as a rule: a minute has about six ranges however many decoders there are.
constexpr double kUsualKeyFrameSeconds = 10.0;
// Memory for the decoders (pictures in their threads and references) and for the encoders
// (their own pictures and the warm-up), each.
constexpr double kDecoderMemory = 400e6, kEncoderMemory = 400e6;
// Pictures a decoder holds besides one per frame thread: references and the one being
// converted.
constexpr int kDecoderPictures = 8;
// Pictures an encoder holds besides the warm-up: references, the one being encoded, the one
// the converter keeps.
constexpr int kEncoderPictures = 4;
// Converted pictures waiting for the encoders, for all decoders together: a few for each encoder,
// so that none waits while a decoder is busy, and never more than this, however long the source
// (the segments grow with it).
constexpr int kQueuedPicturesPerEncoder = 6;
constexpr double kQueueMemory = 48e6;
// Segments' worth of pictures one decoder may have waiting: a decoder faster than an encoder
// fills the next segments while the encoder of the first is still at it, so that more encoders
// than decoders have pictures to encode.
constexpr int kQueuedSegments = 2;
// What the decoder of the range being written may have waiting besides its share.
constexpr double kFrontQueueMemory = 16e6;
// Seconds of pictures that a new encoder encodes first and throws away, so that its rate control
// starts settled; an encoder is kept from one segment to the next, so this happens once per
// encoder. Shorter, and the new encoder's first pictures overshoot the rate; longer, and its
// rate control pays back the warm-up's bits in the segment.
constexpr double kWarmUpSeconds = 0.23;
// Slots short of the last packet's decoding time that are still taken as not settled, for the
// rounding of timestamps to slots.
constexpr std::int64_t kReorderSlots = 1;

// The part of the work that is the decoders' (and the scaling on their threads), and so of the
// cores: a lightly compressed source decodes in less time than its pictures take to encode,
// a camera's takes several times as long.
double decodeShare(const PlanInput& in)
{
    const double pixels = double(std::max<std::size_t>(in.sourceFrameBytes, 3)) * 2 / 3;
    const double output = double(std::max<std::size_t>(in.outputFrameBytes, 3)) * 2 / 3;
    const double bits =
        in.sourceBitRate > 0 && in.fps > 0 ? double(in.sourceBitRate) / in.fps : kUsualBitsPerPixel * pixels;
    const double decode =
        kDecodePerPixel * pixels + kDecodePerBit * bits + (in.scaled ? kScalePerPixel * pixels : 0);
    const double encode = kEncodePerPixel * (in.encoderCost > 0 ? in.encoderCost : 1.0) * output;
    return decode / (decode + encode);
}

} // namespace

double encoderCost(const QString& codec)
{
    return codec == QLatin1String("wmv3") ? kWmv9EncoderCost : 1.0;
}

PlanInput planInput(const MediaReader& reader, const VideoSettings& v, int threads)
{
    const AVCodecParameters* source = reader.videoStream()->codecpar;
    const auto [width, height] = outputSize(v, reader.videoStream());
    const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(AVPixelFormat(source->format));
    const std::size_t sampleBytes = format && format->comp[0].depth > 8 ? 2 : 1;
    PlanInput input;
    input.durationMs = reader.plausibleDurationMs();
    input.originSeconds = reader.startSeconds();
    input.fps = v.fps;
    input.keyFrameInterval = v.fps * v.keyFrameSeconds;
    input.threads = threads;
    input.sourceFrameBytes = std::size_t(source->width) * std::size_t(source->height) * 3 / 2 * sampleBytes;
    input.outputFrameBytes = std::size_t(width) * std::size_t(height) * 3 / 2;
    input.sourceBitRate = reader.videoBitRate();
    input.scaled = width != source->width || height != source->height;
    input.encoderCost = encoderCost(v.codec);
    input.timeBase = reader.videoStream()->time_base;
    return input;
}

SegmentPlanner::SegmentPlanner(const PlanInput& in) : in_(in)
{
    plan_.timeBase = in.timeBase;
    const int threads = std::clamp(in.threads, 1, kMaxWorkers);
    const int g = in.keyFrameInterval;
    // Where decoding is as much of the work as encoding, the single stream keeps two threads
    // busy, its decoder's frame threads beside its encoder, and segments would only add their
    // warm-ups and the stretches decoded twice. Where the encoder is the slow side, one stream
    // leaves the second thread waiting for it most of the time.
    decodeShare_ = decodeShare(in);
    slowEncoders_ = decodeShare_ < kSlowEncoderShare;
    complete_ = true;
    if (threads < (slowEncoders_ ? 2 : 3) || in.fps <= 0 || g <= 0 || in.durationMs <= 0)
        return;
    frames_ = in.durationMs * in.fps / 1000;
    if (frames_ < 2 * std::int64_t(in.fps))
        return;
    possible_ = true;
    complete_ = false;
    // A segment's rate control pays its first picture, a key frame, from what the seam leaves
    // it, and keeps the segment's end to the window's share less that room: one shorter than
    // the window flattens its key frame or leaves pictures out. So no segment (and no range,
    // which holds one at least) is shorter than a window's worth of pictures, or than the
    // longest segment where the window is longer than that.
    const std::int64_t windowFrames = (std::int64_t(std::max(0, in.bufferMs)) * in.fps + 999) / 1000;
    minSegment_ = std::clamp<std::int64_t>(
        windowFrames, 1, std::max<std::int64_t>(g, std::int64_t(kMaxSegmentSeconds * in.fps)));
    minRange_ = std::max({std::int64_t(g), std::int64_t(in.fps), minSegment_});
    nearestRange_ = std::max(minRange_ / 2, minSegment_);

    // Encoders: one per thread, fewer where pictures are large, each holding its warm-up and
    // its own pictures. Where they are the slow side, one more: a decoder on every thread then
    // feeds an encoder of its own, and one is still to spare.
    const double outputBytes = double(std::max<std::size_t>(in.outputFrameBytes, 1));
    plan_.encoders = slowEncoders_ ? threads + 1 : threads;
    plan_.warmUpFrames = std::max(1, int(std::lround(kWarmUpSeconds * in.fps)));
    const auto encoderBytes = [&] {
        return plan_.encoders * (plan_.warmUpFrames + kEncoderPictures) * outputBytes;
    };
    while (plan_.warmUpFrames > 2 && encoderBytes() > kEncoderMemory)
        --plan_.warmUpFrames;
    while (plan_.encoders > 2 && encoderBytes() > kEncoderMemory)
        --plan_.encoders;
    // Large pictures leave no room to keep a segment's worth waiting for its encoder: a single
    // decoder would feed one encoder at a time. Then ranges are cut on the grid even where the
    // source has no key frame, each decoded from the key frame before it, so the encoders each
    // have a decoder: the pictures before the cut are decoded twice, which costs less than these
    // encoders take. So too where the encoders are the slow side: a decoder feeds one encoder at
    // a time whatever its speed, so that the segments of a range between two of the source's key
    // frames are encoded one after another, and the few long ones of a short source hold up
    // the end; decoding the stretch before a cut costs a fraction of what an encoder takes for
    // it.
    const bool fewEncoders = plan_.encoders < threads;
    splitWithoutKeys_ = slowEncoders_ || fewEncoders;

    // Decoders: as many as there can be ranges, one encoder fewer than encoders (an encoder
    // waits for pictures from one decoder at most, so one encoder more than decoders always
    // leaves one to take what a decoder has waiting); FFmpeg's frame threads share the cores
    // among them; fewer of both where pictures are large.
    const double sourceBytes = double(std::max<std::size_t>(in.sourceFrameBytes, 1));
    const auto decoderBytes = [&] {
        return plan_.decoders * (plan_.decoderThreads + kDecoderPictures) * sourceBytes;
    };
    plan_.decoders =
        std::max(1, int(std::min<std::int64_t>({threads, plan_.encoders - 1, frames_ / minRange_})));
    plan_.decoderThreads = std::min(kMaxDecoderThreads, (threads + plan_.decoders - 1) / plan_.decoders);
    while (decoderBytes() > kDecoderMemory && (plan_.decoderThreads > 1 || plan_.decoders > 1)) {
        if (plan_.decoderThreads > 1)
            --plan_.decoderThreads;
        else
            --plan_.decoders;
    }
    // The cores the decoders share among those that run side by side: every decoder, once the
    // timeline has more ranges than there are decoders, and then nearly as many decoders as
    // threads have about one core each. Rounded up, every one of them would have two, twice the
    // cores, each decoder holding a second thread's context and pictures (an hour's source on
    // 15 threads took a seventh more memory so, and no less time). Ranges cut between the
    // source's key frames are as many as the decoders however short the source; a shorter
    // source cut at its key frames has fewer ranges than decoders, each with a larger share.
    const std::int64_t ranges =
        splitWithoutKeys_ ? plan_.decoders
                          : frames_ / std::max<std::int64_t>(1, std::llround(kUsualKeyFrameSeconds * in.fps));
    const int sideBySide = int(std::clamp<std::int64_t>(ranges, 1, plan_.decoders));
    coresPerDecoder_ = std::min(double(plan_.decoderThreads), double(threads) / sideBySide);
    // A range that runs long may have more threads, as far as the memory goes with the other
    // decoders at their share.
    const auto memoryThreads = std::int64_t(kDecoderMemory / sourceBytes) - kDecoderPictures -
                               std::int64_t(plan_.decoders - 1) * (plan_.decoderThreads + kDecoderPictures);
    const int shareOfAll = int(std::lround(kAloneThreadsPerShare * decodeShare_ * threads));
    maxRangeThreads_ = int(std::clamp<std::int64_t>(
        memoryThreads, plan_.decoderThreads,
        std::max(plan_.decoderThreads, std::min({threads, kMaxDecoderThreads, shareOfAll}))));
    // Every range after the first has a stretch decoded twice: about one range per decoder,
    // none much longer than kMaxRangeSeconds (the ranges ahead of the writer hold their encoded
    // pictures).
    aimedRange_ = std::max(minRange_, std::min<std::int64_t>((frames_ + plan_.decoders - 1) / plan_.decoders,
                                                             std::int64_t(kMaxRangeSeconds * in.fps)));

    // Segments: cut on the profile's key-frame grid (every `g` slots), which starts again at each
    // range's start, so the output has as many key frames as the single stream and one more at
    // most for each range; a key frame costs many times a predicted picture's bits. Enough of
    // them that every encoder stays busy until near the end. The first ones are short and each
    // a little longer than the one before, so the start of the timeline is written first and
    // the segments in flight end one after another.
    const std::int64_t longest = std::max<std::int64_t>(1, std::int64_t(kMaxSegmentSeconds * in.fps) / g) * g;
    const std::int64_t wanted = frames_ / (std::int64_t(plan_.encoders) * kSegmentsPerEncoder);
    // Where the encoders are the slow side and the grid leaves threads without a segment (a short
    // source on many threads), the run waits for segments each as long as the window at least,
    // all encoded at once: they are cut off the grid, down to the window. Each is still given a
    // key frame at least every `g` slots, so a segment as long as the window has one more than
    // the grid would give it once in a while: a few more key frames, against a shorter wait.
    const std::int64_t shortestOnGrid = (minSegment_ + g - 1) / g * g;
    cutStep_ = slowEncoders_ && frames_ / shortestOnGrid < threads ? 1 : g;
    const std::int64_t shortest = cutStep_ == 1 ? minSegment_ : shortestOnGrid;
    segmentLength_ = std::max(shortest, std::clamp<std::int64_t>((wanted + g / 2) / g * g, g, longest));
    shortestTail_ = std::max<std::int64_t>(g / 3, minSegment_);
    // Where pictures are large, the encoders' memory sets how many work at once: more segments
    // would only hold more of it.
    lastRound_ = fewEncoders ? INT64_MAX : frames_ - std::int64_t(plan_.decoders) * aimedRange_;
    plan_.longestSegment = segmentLength_;
    // An encoder starts its rate control afresh, and pays its warm-up, once: each should have
    // a couple of segments to go on with.
    const std::int64_t segments = (frames_ + segmentLength_ - 1) / segmentLength_;
    plan_.encoders = int(std::min<std::int64_t>(
        plan_.encoders, std::max<std::int64_t>(plan_.decoders + 1, (segments + 1) / 2)));

    // Converted pictures waiting: all decoders share a pool, each up to a couple of segments of
    // it, three pictures at least.
    plan_.pooledBytes = std::size_t(
        std::max(3 * outputBytes * plan_.decoders,
                 std::min(double(kQueuedPicturesPerEncoder * plan_.encoders) * outputBytes, kQueueMemory)));
    plan_.queuedBytes = std::size_t(std::clamp(double(kQueuedSegments * segmentLength_) * outputBytes,
                                               3 * outputBytes, double(plan_.pooledBytes)));
    plan_.frontQueuedBytes =
        plan_.queuedBytes + std::size_t(std::min(3.0 * double(plan_.queuedBytes), kFrontQueueMemory));
    // The segmented encode is free of deadlock only with an encoder to spare beside the
    // decoders (engine/README.md): a plan without one is a fault here, not a hang later.
    if (plan_.encoders <= plan_.decoders)
        throw std::logic_error("a plan of segments needs more encoders than decoders");
}

std::int64_t SegmentPlanner::slotOf(std::int64_t ts) const
{
    return std::max<std::int64_t>(
        0, std::llround((double(ts) * av_q2d(plan_.timeBase) - in_.originSeconds) * in_.fps));
}

std::int64_t SegmentPlanner::startOf(const KeyFrameIndex::Key& key) const
{
    // A key frame just short of a point of the grid has its range start there instead, its few
    // pictures up to the point decoded twice.
    const std::int64_t g = in_.keyFrameInterval, slot = slotOf(key.pts);
    const std::int64_t point = (slot + g - 1) / g * g;
    return point - slot <= std::max(1, in_.fps / 5) ? point : slot;
}

void SegmentPlanner::addRange(SegmentPlan::Range range)
{
    plan_.ranges.push_back(range);
}

std::int64_t SegmentPlanner::aimedFor(std::size_t r) const
{
    // The file grows as the range being written is done, and the decoders start on as many
    // ranges at once, each taking the next one as it is done with its own. Ranges all that long
    // would end together, late, the file growing meanwhile at the pace of the one decoder of the
    // range being written, then by as many ranges at once; and so again, every range's length
    // later. So the first ones are 1, 2, ... decoders' shares of the length aimed at: they end
    // one after another, as do from then on the ranges each decoder takes next, and the file
    // grows by a range at a time, at the pace of all the decoders.
    const std::int64_t share = aimedRange_ * std::int64_t(r + 1) / plan_.decoders;
    return std::clamp(share, minRange_, aimedRange_);
}

std::int64_t SegmentPlanner::keyReach(std::int64_t from, std::int64_t at, std::int64_t leadIn) const
{
    if (!slowEncoders_)
        return at;
    // Never further than a shortest segment: no segment the scan has let be planned yet reaches
    // past a cut while it waits to see whether a key frame comes.
    const std::int64_t furthest = at + minSegment_;
    // Where each range holds several segments, every core is busy until the last round: the
    // ranges' lengths cost nothing, the stretch decoded twice is CPU spent for nothing.
    if (aimedRange_ >= 2 * segmentLength_)
        return furthest;
    // Where a range holds about one segment, the run waits for the longest: a key frame is worth
    // the encoder's time for the pictures past a segment's length, as long as that is less than
    // the CPU the stretch's decoding takes. Every thread has a segment then, and a stretch
    // decoded twice takes a core from them: a camera's 640 x 480, whose decoding is two fifths
    // of the work, cut between its key frames on 15 threads took a tenth more CPU and a quarter
    // longer than on them; fine texture, a sixth of the work, cut so took 0.7 of the time.
    const double encoderPerDecoder = (1 - decodeShare_) / decodeShare_;
    const auto slack = std::int64_t(double(leadIn) / encoderPerDecoder);
    return std::min(furthest, std::max(at, from + segmentLength_) + slack);
}

std::int64_t SegmentPlanner::plannedEnd() const
{
    return plan_.segments.empty() ? 0 : plan_.segments.back().end;
}

int SegmentPlanner::threadsFor(std::size_t r) const
{
    // The range's length once its end is known. While it is open: what joining the source's
    // key frames, as far apart as the last two, to the length aimed at would give; with no
    // second key frame within a minute, the whole timeline for the first range (a source
    // with one key frame: its one decoder then has every core), the length aimed at for a later
    // one (cut between key frames).
    const std::vector<SegmentPlan::Range>& ranges = plan_.ranges;
    const bool known = r + 1 < ranges.size() || complete_;
    const std::int64_t rest = frames_ - ranges[r].start;
    const std::int64_t aimed = aimedFor(r);
    const std::int64_t joined = keyGap_ > 0 ? (aimed + keyGap_ - 1) / keyGap_ * keyGap_
                                : r == 0    ? frames_
                                            : aimed;
    const std::int64_t length =
        !known ? std::min(joined, rest)
               : (r + 1 < ranges.size() ? ranges[r + 1].start : frames_) - ranges[r].start;
    // Where the encoders are the slow side, a range cut between the source's key frames has its
    // encoder wait while its decoder decodes the stretch from the key frame before its start:
    // that stretch counts as the range's too (up to a range's length, which a source with few
    // key frames would have far exceeded).
    const SegmentPlan::Range& range = ranges[r];
    const std::int64_t leadIn =
        !slowEncoders_
            ? 0
            : std::min(aimed,
                       range.start - (range.fromFileStart ? 0 : std::min(range.start, slotOf(range.keyPts))));
    // The short ranges at the front have as many as any other, to keep pace with the encoders
    // of the file's start.
    const double part = double(std::max<std::int64_t>(length + leadIn, 1)) / double(aimedRange_);
    const double share = kDecoderThreadsPerShare * decodeShare_ * coresPerDecoder_ *
                         (aimed < aimedRange_ ? std::max(part, 1.0) : part);
    return std::clamp(int(std::lround(share)), 1, maxRangeThreads_);
}

void SegmentPlanner::addSegments(std::int64_t settled)
{
    const std::int64_t g = in_.keyFrameInterval;
    std::vector<SegmentPlan::Segment>& segments = plan_.segments;
    const std::vector<SegmentPlan::Range>& ranges = plan_.ranges;
    int range = segments.empty() ? 0 : segments.back().range;
    while (segmentAt_ < frames_) {
        while (std::size_t(range) + 1 < ranges.size() && ranges[std::size_t(range) + 1].start <= segmentAt_)
            ++range;
        // The grid starts again at each range's start.
        const std::int64_t grid = ranges[std::size_t(range)].start;
        const std::int64_t length = std::max(minSegment_, std::min(segmentLength_, g * (segmentCount_ + 1)));
        std::int64_t next = grid + (segmentAt_ - grid + length + cutStep_ - 1) / cutStep_ * cutStep_;
        // What is left of the range, or of the timeline, too short for a segment of its own goes
        // to this one.
        const std::int64_t rangeEnd =
            std::size_t(range) + 1 < ranges.size() ? ranges[std::size_t(range) + 1].start : frames_;
        if (next > frames_ - std::max<std::int64_t>(g / 2, minSegment_))
            next = frames_;
        if (next > rangeEnd - minSegment_)
            next = rangeEnd;
        // In the last round of ranges, those that end the run, the encoder of a range's last
        // segment finishes behind its decoder by what it has not caught up in that segment, and
        // the run waits for the slowest. Once a range's end is settled, its last segment is
        // halved, and the last half again, while long: each part has a key frame of its own,
        // and the range ends in a short segment.
        if (next == rangeEnd && rangeEnd <= settled && segmentAt_ >= lastRound_ &&
            next - segmentAt_ >= 2 * shortestTail_)
            next = segmentAt_ + (next - segmentAt_ + 1) / 2;
        // Ranges are in up to `settled`: no range the scan may still find starts inside this,
        // nor within a shortest segment after it, which would leave too little for the next.
        if (next > settled || (next < rangeEnd && next > settled - minSegment_))
            return;
        // The last one's end stays open: the source may run past the duration it announced.
        segments.push_back({segmentAt_, next == frames_ ? INT64_MAX : next, range});
        segmentAt_ = next;
        ++segmentCount_;
    }
}

bool SegmentPlanner::extend(const KeyFrameIndex& index)
{
    if (complete_)
        return false;
    const std::size_t ranges = plan_.ranges.size(), segments = plan_.segments.size(),
                      decided = firstOpenRange_;
    const bool trusted = index.unusable.isEmpty();
    // Every picture still to come is shown after the last packet's decoding time: the slots
    // before it are settled.
    std::int64_t settled = index.lastDts == AV_NOPTS_VALUE
                               ? 0
                               : std::max<std::int64_t>(0, slotOf(index.lastDts) - kReorderSlots);
    if (index.ended && trusted) {
        settled = INT64_MAX;
        // The timeline is as long as the pictures the scan found, whatever the file announced:
        // the plan never holds segments for time the source does not have.
        if (index.endPts != AV_NOPTS_VALUE)
            frames_ = std::min(frames_, std::max(segmentAt_, slotOf(index.endPts) + 1));
    }

    // Ranges: from the file's start, then from the source's own key frames, each decoded from
    // its key frame on: its decoder leaves out what shows before the key frame, and the decoder
    // of the range before goes on to the key frame, so each picture is decoded once and kept
    // from one decoder only. A segment starts where a range does (an encoder takes pictures
    // from one decoder at a time, and one waiting for the range before would hold up the
    // decoder of this one), so a range start off the profile's key-frame grid adds a key frame
    // to the output. Consecutive key frames are joined to about the length aimed at. The run
    // waits for the range that ends last, so a key frame near the end starts a range of its
    // own, down to half the least length (never to less than the shortest segment), rather
    // than make the range before it the longest of
    // all; a cut between key frames, whose decoder first decodes what lies before it, comes no
    // nearer the end than the least length.
    if (plan_.ranges.empty())
        addRange({0, true, 0, 0});
    const std::int64_t lastStart = frames_ - minRange_, lastKeyStart = frames_ - nearestRange_;
    // A cut between the source's key frames has its decoder decode the stretch from the key frame
    // before it twice; a key frame a little after the cut starts the range instead, where what
    // its encoder takes for the pictures up to it costs less than that stretch's decoding (where
    // only large pictures cut the ranges, nothing is worth waiting for). `limit` is the next key
    // frame's start, or where the scan has settled the timeline when `atKey` is false.
    const auto cutUpTo = [&](std::int64_t limit, bool atKey) {
        while (splitWithoutKeys_) {
            const SegmentPlan::Range& back = plan_.ranges.back();
            const std::int64_t at =
                (back.start + aimedFor(plan_.ranges.size() - 1) + cutStep_ - 1) / cutStep_ * cutStep_;
            if (at > lastStart || at >= limit)
                return;
            const std::int64_t reach = keyReach(back.start, at, at - (haveKey_ ? slotOf(lastKey_.pts) : 0));
            if (atKey ? limit <= reach && limit <= lastKeyStart : limit <= reach)
                return;
            SegmentPlan::Range cut = haveKey_ ? SegmentPlan::Range{at, false, lastKey_.pts, lastKey_.dts}
                                              : SegmentPlan::Range{at, true, 0, 0};
            addRange(cut);
        }
    };
    for (; nextKey_ < index.keys.size(); ++nextKey_) {
        const KeyFrameIndex::Key& key = index.keys[nextKey_];
        const std::int64_t start = startOf(key);
        if (start > settled)
            break;
        cutUpTo(start, true);
        const std::int64_t from = plan_.ranges.back().start, aimed = aimedFor(plan_.ranges.size() - 1);
        // A key frame too soon after the range's start is still one when, by the spacing of the
        // key frames so far, no other comes before the end and the rest would run longer than
        // the length aimed at.
        const bool last = keyGap_ > 0 && start + keyGap_ > lastKeyStart && frames_ - from > aimed &&
                          start - from >= nearestRange_;
        if ((start >= from + aimed || last) && start <= lastKeyStart)
            addRange({start, false, key.pts, key.dts});
        if (haveKey_ && start > startOf(lastKey_))
            keyGap_ = start - startOf(lastKey_);
        lastKey_ = key;
        haveKey_ = true;
    }
    cutUpTo(settled == INT64_MAX ? INT64_MAX : settled + 1, false);
    // The first range's threads are decided with its first segment: once the scan has seen how
    // far apart the source's key frames are, or that the first range is long (no second key
    // frame within a minute). Until then nothing is planned, which costs the scan of that much
    // of the source at most.
    const std::int64_t longFirstRange = std::int64_t(kMaxRangeSeconds * in_.fps);
    if (!plan_.segments.empty() || keyGap_ > 0 || settled >= longFirstRange || index.ended)
        addSegments(settled);

    if (!trusted) {
        if (plan_.segments.empty()) {
            // Nothing to keep: the video is one stream.
            plan_ = SegmentPlan{};
            complete_ = true;
            return false;
        }
        // What is planned stands; the rest of the timeline is one last range, decoded in order
        // from the key frame of the range before, with the timeline mended as one stream's is.
        SegmentPlan::Range rest = plan_.ranges.back();
        rest.start = segmentAt_;
        rest.mended = true;
        addRange(rest);
        addSegments(INT64_MAX);
    }
    complete_ = index.ended;
    if (plan_.segments.empty())
        return false; // nothing planned yet
    // A range's threads are decided once its length is known, or once the scan has read far
    // past its start without finding its end; its decoder waits for that.
    for (; firstOpenRange_ < plan_.ranges.size(); ++firstOpenRange_) {
        const bool ended = firstOpenRange_ + 1 < plan_.ranges.size() || complete_;
        if (!ended && settled < plan_.ranges[firstOpenRange_].start + longFirstRange)
            break;
        plan_.ranges[firstOpenRange_].threads = threadsFor(firstOpenRange_);
    }
    return plan_.ranges.size() != ranges || plan_.segments.size() != segments || firstOpenRange_ != decided;
}

SegmentPlan planSegments(const KeyFrameIndex& index, const PlanInput& in)
{
    PlanInput input = in;
    input.timeBase = index.timeBase;
    SegmentPlanner planner(input);
    KeyFrameIndex whole = index;
    whole.ended = true;
    planner.extend(whole);
    return planner.plan().usable() ? planner.plan() : SegmentPlan{};
}

FrameSize outputSize(const VideoSettings& v, const AVStream* source)
{
    const FrameSize shown = sourceFrameSize(source);
    return {v.width ? v.width : shown.width, v.height ? v.height : shown.height};
}

SegmentPlan planSegmentedEncode(const QString& videoPath, const VideoSettings& v, int threads,
                                const std::atomic<bool>* stop, int bufferMs)
{
    MediaReader scan(videoPath);
    scan.open(true, false, 1);
    if (!scan.decodesVideo())
        return {};
    PlanInput input = planInput(scan, v, threads);
    input.bufferMs = bufferMs;
    // A timeline that may break is mended only by reading the whole file in order.
    if (!SegmentPlanner(input).possible() || scan.timelineMayBreak())
        return {};
    return planSegments(scanKeyFrames(scan, stop), input);
}

int availableThreads()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, int(std::thread::hardware_concurrency()));
}

int resolveWorkers(int requested)
{
    const int wanted = requested > 0 ? requested : availableThreads();
    return std::clamp(wanted, 1, kMaxWorkers);
}

} // namespace tw::engine

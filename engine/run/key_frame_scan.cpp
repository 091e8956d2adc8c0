// The scan of a run in segments: every packet of the video read in order, nothing decoded, to
// find the source's own key frames and where its timestamps stop being trustworthy. It runs on
// the scan's thread with a reader of its own.
#include "engine/run/segment_plan.h"

namespace tw::engine {

namespace {

// Seconds a timestamp may jump before we call it a break in the timeline.
constexpr double kBreakSeconds = 5.0;
// The scan tells how far it has got every so many packets (and at each key frame).
constexpr int kProgressPackets = 16;

} // namespace

KeyFrameIndex scanKeyFrames(MediaReader& reader, const std::atomic<bool>* stop, const ScanProgress& progress)
{
    KeyFrameIndex index;
    index.timeBase = reader.videoStream()->time_base;
    const auto breakTicks = std::int64_t(kBreakSeconds / av_q2d(index.timeBase));
    const bool breaksHappen = reader.timelineMayBreak();
    const auto gapTicks = std::int64_t(TimelineMender::kLongestGapSeconds / av_q2d(index.timeBase));
    Packet packet = makePacket();
    std::int64_t rangeMaxPts = AV_NOPTS_VALUE; // latest picture after the last key frame
    std::int64_t lastDts = AV_NOPTS_VALUE;     // of the packet read last
    const auto end = [&](const QString& why) {
        index.unusable = why;
        index.ended = true;
        if (progress)
            progress(index);
        return index;
    };
    for (;;) {
        try {
            if (!reader.readVideoPacket(packet.get()))
                break;
        } catch (const EngineError& e) {
            // Only a reader that goes through the damage in order gets past it.
            return end(e.message());
        }
        if (stop && *stop)
            return end(QStringLiteral("stopped"));
        const std::int64_t pts = packet->pts, dts = packet->dts, duration = packet->duration;
        const bool key = packet->flags & AV_PKT_FLAG_KEY;
        av_packet_unref(packet.get());
        ++index.packets;
        if (pts == AV_NOPTS_VALUE || dts == AV_NOPTS_VALUE)
            return end(QStringLiteral("video packets without timestamps"));
        if (lastDts != AV_NOPTS_VALUE && dts <= lastDts)
            return end(QStringLiteral("the timeline goes back"));
        if (lastDts != AV_NOPTS_VALUE && dts - lastDts > (breaksHappen ? breakTicks : gapTicks))
            return end(QStringLiteral("the timeline jumps ahead"));
        // Far from the file's start, the video's clock is damaged: mended, it starts with the
        // sound, which only reading the file in order can tell.
        if (index.packets == 1 && std::abs(double(dts) * av_q2d(index.timeBase) - reader.startSeconds()) >
                                      TimelineMender::kLongestGapSeconds)
            return end(QStringLiteral("the video starts far from the file's start"));
        if (pts < dts || pts - dts > breakTicks)
            return end(QStringLiteral("a picture's timestamp lies far from its neighbours"));
        // A packet's timestamps are trusted once the next one has not gone back from them: a lone
        // timestamp far ahead is damage, which the packet after it gives away.
        index.lastDts = lastDts;
        lastDts = dts;
        index.endPts = std::max(index.endPts, pts + std::max<std::int64_t>(0, duration));
        bool added = false;
        if (key) {
            // A picture before this key frame in decode order but shown after it would be lost
            // between two ranges: such a key frame is not a place to cut.
            const bool cuttable = index.keys.empty() || rangeMaxPts == AV_NOPTS_VALUE || rangeMaxPts < pts;
            if (cuttable)
                index.keys.push_back({pts, dts});
            added = cuttable;
            rangeMaxPts = AV_NOPTS_VALUE;
        } else {
            rangeMaxPts = rangeMaxPts == AV_NOPTS_VALUE ? pts : std::max(rangeMaxPts, pts);
        }
        if (progress && (added || index.packets % kProgressPackets == 0))
            progress(index);
    }
    index.ended = true;
    if (progress)
        progress(index);
    return index;
}

} // namespace tw::engine

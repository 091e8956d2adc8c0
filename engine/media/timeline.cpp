#include "engine/media/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tw::engine {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// How far a stream's next timestamp may stray from where its last packet ended before it is
// taken for a break: a little back (pictures reordered, timestamps rounded), a few seconds ahead.
constexpr std::int64_t kBackUs = 1000000;
constexpr std::int64_t kForwardUs = 5000000;
// A forward jump is mended, in a format whose timestamps may break, only past this: a shorter
// one is a stretch lost to damage, which keeps its time (the last picture held, silence).
constexpr std::int64_t kMendForwardUs = 10000000;
// In other formats a gap in the recording is kept up to this; past it, held pictures and silence
// would only stand for timestamps gone wrong, and a damaged one could make a run without end.
constexpr auto kLongestGapUs = std::int64_t(TimelineMender::kLongestGapSeconds * 1000000);
// A packet off its timeline waits at most this many packets of other streams for its stream's
// next one; one that nothing follows on its own timeline is taken for damage.
constexpr int kMaxWait = 200;
// Packets of a stream off its timeline that must agree with one another before the stream is
// taken to go on from them: a few damaged timestamps in a row are not a gap.
constexpr std::size_t kAgreeing = 3;
// Past this ahead, a packet waits for its stream's next one to say whether the stream went on
// from it (a gap) or from where it stood before (the packet was damage).
constexpr std::int64_t kAheadUs = 1000000;

bool near(std::int64_t deltaUs)
{
    return deltaUs >= -kBackUs && deltaUs <= kForwardUs;
}

// Close enough behind where the stream stands to settle at once.
bool next(std::int64_t deltaUs)
{
    return deltaUs >= -kBackUs && deltaUs <= kAheadUs;
}

void shift(AVPacket* packet, std::int64_t deltaUs, AVRational timeBase)
{
    if (deltaUs == 0)
        return;
    const std::int64_t delta = av_rescale_q(deltaUs, kMicroseconds, timeBase);
    if (packet->dts != AV_NOPTS_VALUE)
        packet->dts += delta;
    if (packet->pts != AV_NOPTS_VALUE)
        packet->pts += delta;
}

} // namespace

TimelineMender::TimelineMender(const AVFormatContext* input)
    : input_(input), breaksAllowed_(input->iformat && (input->iformat->flags & AVFMT_TS_DISCONT))
{
}

TimelineMender::Track& TimelineMender::track(int stream)
{
    if (std::size_t(stream) >= tracks_.size())
        tracks_.resize(std::size_t(stream) + 1);
    return tracks_[std::size_t(stream)];
}

std::int64_t TimelineMender::rawUs(const AVPacket* packet) const
{
    const std::int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (ts == AV_NOPTS_VALUE)
        return INT64_MIN;
    return av_rescale_q(ts, input_->streams[packet->stream_index]->time_base, kMicroseconds);
}

void TimelineMender::admit(Packet packet, std::deque<Packet>& ready)
{
    const int stream = packet->stream_index;
    if (stream < 0 || unsigned(stream) >= input_->nb_streams) {
        ready.push_back(std::move(packet));
        return;
    }
    for (std::size_t i = 0; i < tracks_.size(); ++i)
        if (int(i) != stream && !tracks_[i].held.empty() && ++tracks_[i].passedWhileHeld > kMaxWait)
            resolve(tracks_[i], ready, true);
    Track& t = track(stream);
    const AVRational timeBase = input_->streams[stream]->time_base;
    if (packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE &&
        std::llabs(av_rescale_q(packet->pts - packet->dts, timeBase, kMicroseconds)) > kForwardUs) {
        // Shown long before or after it is decoded: one of the two is damaged, the one that does
        // not go on from the stream's timeline (the pts, when neither does).
        const bool ptsGoesOn =
            t.known && near(av_rescale_q(packet->pts, timeBase, kMicroseconds) + t.offsetUs - t.endUs) &&
            !near(av_rescale_q(packet->dts, timeBase, kMicroseconds) + t.offsetUs - t.endUs);
        (ptsGoesOn ? packet->dts : packet->pts) = AV_NOPTS_VALUE;
    }
    if (packet->duration > 0 && av_rescale_q(packet->duration, timeBase, kMicroseconds) > kLongestGapUs)
        packet->duration = 0; // no picture or sound lasts that long: the duration is damaged
    const std::int64_t raw = rawUs(packet.get());
    if (raw == INT64_MIN) {
        if (!t.held.empty())
            resolve(t, ready, false);
        ready.push_back(std::move(packet));
        return;
    }
    if (!t.held.empty()) {
        // The stream's next packets say which was right: back on the old timeline, the waiting
        // ones were damage; going on from them, the timeline broke there.
        const bool withOld = near(raw + t.offsetUs - t.endUs);
        const bool withHeld = near(raw - t.lastHeldUs);
        if (withHeld && !withOld && t.held.size() + 1 < kAgreeing) {
            t.held.push_back(std::move(packet));
            t.lastHeldUs = raw;
            return;
        }
        // Near both (a jump of a few seconds): the nearer.
        const bool nearerOld = std::llabs(raw + t.offsetUs - t.endUs) < std::llabs(raw - t.lastHeldUs);
        resolve(t, ready, withOld && (!withHeld || nearerOld));
    }
    if (!t.known) {
        t.offsetUs = breakOffsetUs_;
        // Far from where the other streams started: its timestamps are damaged, not its place.
        if (firstUs_ != INT64_MAX && std::llabs(raw + t.offsetUs - firstUs_) > kLongestGapUs) {
            t.offsetUs = firstUs_ - raw;
            ++breaks_;
        }
        settle(t, std::move(packet), ready);
        return;
    }
    if (next(raw + t.offsetUs - t.endUs)) {
        settle(t, std::move(packet), ready);
        return;
    }
    if (breakOffsetUs_ != t.offsetUs && next(raw + breakOffsetUs_ - t.endUs)) {
        t.offsetUs = breakOffsetUs_; // the same jump as the stream that broke last
        settle(t, std::move(packet), ready);
        return;
    }
    t.held.push_back(std::move(packet));
    t.heldUs = t.lastHeldUs = raw;
    t.passedWhileHeld = 0;
}

void TimelineMender::resolve(Track& t, std::deque<Packet>& ready, bool outlier)
{
    std::vector<Packet> held;
    held.swap(t.held);
    const AVRational timeBase = input_->streams[held.front()->stream_index]->time_base;
    if (outlier) {
        // Put where the stream's timeline continues, one after another.
        for (Packet& packet : held) {
            ++outliers_;
            shift(packet.get(), t.endUs - t.offsetUs - rawUs(packet.get()), timeBase);
            settle(t, std::move(packet), ready);
        }
        return;
    }
    const std::int64_t delta = t.heldUs + t.offsetUs - t.endUs;
    // Back into a gap the stream jumped over a moment ago: the packets since the jump were
    // damage, and the stream is back on its own timeline.
    const bool backIntoGap = delta < -kBackUs && t.gapToUs > t.gapFromUs &&
                             t.heldUs + t.offsetUs >= t.gapFromUs - kBackUs &&
                             t.heldUs + t.offsetUs <= t.gapToUs;
    if (backIntoGap) {
        t.gapFromUs = t.gapToUs = 0;
    } else if (delta < -kBackUs || delta > (breaksAllowed_ ? kMendForwardUs : kLongestGapUs)) {
        t.offsetUs -= delta; // the stream goes on from where it stood
        breakOffsetUs_ = t.offsetUs;
        ++breaks_;
    } else if (delta > kAheadUs) {
        t.gapFromUs = t.endUs; // a gap kept: the stream may yet come back into it
        t.gapToUs = t.heldUs + t.offsetUs;
    }
    for (Packet& packet : held)
        settle(t, std::move(packet), ready);
}

void TimelineMender::settle(Track& t, Packet packet, std::deque<Packet>& ready)
{
    const AVRational timeBase = input_->streams[packet->stream_index]->time_base;
    shift(packet.get(), t.offsetUs, timeBase);
    const std::int64_t at = rawUs(packet.get());
    if (at != INT64_MIN) {
        const std::int64_t length =
            packet->duration > 0 ? av_rescale_q(packet->duration, timeBase, kMicroseconds) : 0;
        t.known = true;
        t.lastUs = at;
        t.endUs = at + length;
        // Where the source ends is where its last picture or sound is shown to end, which for
        // pictures reordered (B-frames) lies past the end of the last one decoded.
        const std::int64_t shown = packet->pts != AV_NOPTS_VALUE
                                       ? av_rescale_q(packet->pts, timeBase, kMicroseconds) + length
                                       : t.endUs;
        latestEndUs_ = std::max({latestEndUs_, t.endUs, shown});
        firstUs_ = std::min(firstUs_, at);
    }
    ready.push_back(std::move(packet));
}

void TimelineMender::finish(std::deque<Packet>& ready)
{
    for (Track& t : tracks_)
        if (!t.held.empty())
            resolve(t, ready, true); // nothing went on from them
}

void TimelineMender::reset()
{
    tracks_.clear();
    breakOffsetUs_ = 0;
    latestEndUs_ = INT64_MIN;
    firstUs_ = INT64_MAX;
}

double TimelineMender::endSeconds() const
{
    return latestEndUs_ == INT64_MIN ? std::numeric_limits<double>::quiet_NaN() : latestEndUs_ / 1e6;
}

} // namespace tw::engine

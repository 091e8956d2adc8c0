#include "engine/codecs/rate_control.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace tw::engine {

namespace {

// The share of the line the video aims at over the file: a little is kept back, as the pictures'
// sizes are known only once coded, and over a file not much longer than the window the first
// key frame is not yet paid back.
constexpr double kMeanShare = 0.97;
// The most a window may hold of it. The pictures' sizes are known only once coded, and the
// pictures then fall short of their targets, so the fullest windows come to 97 to 100 % of it.
// The muxer's padding is an estimate too, and in the dial-up lines' small data packets (under a
// kilobyte) a picture and a sound block fit one less often than it counts on: there the windows
// come up to 2 % over what the framing was taken to be, and keep that back.
constexpr double kWindowShare = 1.0;
constexpr double kSmallPacketWindowShare = 0.985;
constexpr int kSmallPacketBytes = 1000;
// A deficit is paid back over this many windows; a surplus (a still stretch) is banked only up
// to half a window, so a burst after it stays within the window.
constexpr double kPaybackWindows = 1.0;
constexpr double kBankedWindows = 0.5;
// How far beyond its share the file may go for pictures no quantizer holds to it.
constexpr double kOverspendWindows = 0.25;
// The most the models' recent errors widen what a picture is taken to cost.
constexpr double kMostError = 1.5;
// Key frames a little finer than the pictures around them: they are what those refer to.
constexpr double kKeyQFactor = 0.8;
// Going finer the size grows faster than the quantizer falls; going coarser it falls at least
// as fast. Both bounds err towards a larger picture.
constexpr double kFinerExponent = 1.6;
constexpr double kCoarserExponent = 1.0;
constexpr double kCarriedExponent = (kFinerExponent + kCoarserExponent) / 2;
// How far the quantizer may go finer from one picture to the next, so that a misjudged picture
// costs little; from a picture coded coarser than the pictures lately, as far as their mean.
constexpr int kFinerStep = 2;
// Until this many predicted pictures have tested the first guess at what the encoder makes,
// which may be far off either way, the quantizer goes straight to what the target asks: a new
// encoder, as each segment's first is, starts at the stream's quantizer within its warm-up.
constexpr int kSettlingPictures = 2;
// The most of a window kept for a key frame to come.
constexpr double kMostKeyShare = 0.15;
// A predicted picture with this many times the temporal activity of those before it is a cut.
constexpr double kCutActivity = 3;
// A predicted picture after a cut against a key frame of the same picture.
constexpr double kCutFactor = 1.1;
// The share of a key frame every window keeps for a cut: half, and the pictures after a cut pay
// for the rest of it. With a quarter the means rise by less than 1 %, but at the LAN profiles a
// montage of cuts loses pictures at its cuts, and the dial-up ones more of theirs.
constexpr double kCutRoom = 0.5;
// How far the targets are corrected by how well the pictures have met them.
constexpr double kLeastHit = 0.6, kMostHit = 1.2;
// The finest quantizer of every line's encoder.
constexpr int kCommonFinestQ = 2;
// A picture at least this often, however little room there is.
constexpr std::int64_t kLongestGapMs = 1000;

int clampQ(double q, int finest)
{
    return std::clamp(int(std::lround(q)), finest, VideoRateControl::kCoarsestQ);
}

} // namespace

VideoRateControl::VideoRateControl(const RateLine& line)
    : line_(line),
      window_(line.videoBytesPerSecond * line.windowMs / 1000.0 *
                  (line.packetBytes < kSmallPacketBytes ? kSmallPacketWindowShare : kWindowShare),
              line.windowMs),
      seam_(window_.capacity(), line.windowMs, 1000.0 / std::max(1, line.fps)),
      bytesPerMs_(line.videoBytesPerSecond / 1000.0 * kMeanShare), frameMs_(1000.0 / std::max(1, line.fps)),
      floorBytes_(AsfFraming::carried(8 + double(line.width) * line.height / 2048.0, line.packetBytes))
{
    // Before the first pictures tell: about what FFmpeg's Windows Media Video encoders make of
    // a camera's picture, or the line's encoder where it makes less.
    const double pixels = std::max(1.0, double(line.width) * line.height) * line.bytesShare;
    intra_ = {pixels * 0.25, 1, false};
    inter_ = {pixels * 0.12, 1, false};
}

double VideoRateControl::predict(const Model& model, int q, double activity) const
{
    const double exponent = q < model.q ? kFinerExponent : kCoarserExponent;
    const double bytes = model.bytesPerActivity * activity * std::pow(double(model.q) / q, exponent);
    // A model no picture has tested yet is trusted less.
    return AsfFraming::carried(std::max(floorBytes_, bytes * (model.known ? 1.0 : 1.5)), line_.packetBytes);
}

double VideoRateControl::predictInter(int q, const PictureActivity& activity) const
{
    // A predicted picture codes what it cannot predict as a key frame does: after a cut it
    // costs about one, however unlike the last picture it is. The picture after a key frame coded
    // much coarser than itself (as a segment's is, in the room its seam leaves), or flattened,
    // has the detail that key frame left out to say, however like the picture as it came it is:
    // taken for the little they differ by, it was coded fine, came to many times its target, and
    // the picture after it had to be left out.
    const double inter = predict(inter_, q, activity.temporal);
    if (!intra_.known)
        return inter;
    const double cut = predict(intra_, q, activity.spatial) * kCutFactor;
    if (afterKeyQ_ > q + kFinerStep) {
        const double said =
            afterKeyQ_ > kCoarsestQ ? 0 : predict(intra_, afterKeyQ_, activity.spatial) * kCutFactor;
        return std::max(inter, cut - said);
    }
    return std::min(inter, cut);
}

int VideoRateControl::quantizerFor(double targetBytes, const PictureActivity& activity, bool key) const
{
    for (int q = line_.finestQ; q < kCoarsestQ; ++q)
        if ((key ? predict(intra_, q, activity.spatial) : predictInter(q, activity)) <= targetBytes)
            return q;
    return kCoarsestQ;
}

VideoRateControl::Choice VideoRateControl::choose(std::int64_t timeMs, const PictureActivity& activity,
                                                  bool keyAsked)
{
    if (lastChoiceMs_ >= 0)
        deficit_ -= bytesPerMs_ * double(timeMs - lastChoiceMs_);
    lastChoiceMs_ = timeMs;
    // An error seen long ago says less: pictures left out or flattened test no model.
    errorFactor_ = 1.0 + (errorFactor_ - 1.0) * 0.95;
    const double windowBytes = window_.capacity();
    deficit_ = std::max(deficit_, -kBankedWindows * windowBytes);

    const double keyEvery = keySpacingMs();
    const bool keyDue = keyAsked || lastKeyMs_ < 0 || double(timeMs - lastKeyMs_) >= keyEvery - frameMs_ / 2;
    const bool mustCode =
        keyAsked || lastCodedMs_ < 0 || double(timeMs - lastCodedMs_) + frameMs_ > kLongestGapMs;

    // The share of one picture, with the deficit paid back over a window, more for a picture that
    // has more to say than the pictures before it.
    const double framesPerWindow = line_.windowMs / frameMs_;
    if (meanTemporal_ <= 0)
        meanTemporal_ = activity.temporal;
    if (meanWeightRoot_ <= 0)
        meanWeightRoot_ = std::sqrt(activity.temporal);
    const double share = bytesPerMs_ * frameMs_ - deficit_ / (kPaybackWindows * framesPerWindow);
    // Against the mean of the same roots, so that the pictures' weights average one and the
    // share is spent.
    const double weight = std::clamp(std::sqrt(activity.temporal) / meanWeightRoot_, 0.5, 2.0);
    // Never more than the window can give each picture up to the next key frame, and that one
    // its room too (the window that takes it holds what is already sent and still in it then);
    // with no key frame within a window, what a window holds at a steady rate. Nor more than half
    // the room left, so the window fills gently and leaves room for the pictures after this one.
    // Every window keeps room for half a key frame's worth, owed or not: a cut costs about as
    // much as one, and the room left at a steady rate, and what the pictures before it leave,
    // make the rest.
    // A key frame that would take more than its share of the window is coded coarser when it
    // comes: the room kept for it is no more than that.
    const double keyBytes = intra_.known
                                ? std::min(kMostKeyShare * windowBytes,
                                           predict(intra_, clampQ(meanInterQ_ * kKeyQFactor, line_.finestQ),
                                                   std::max(meanSpatial_, activity.spatial)) *
                                               errorFactor_)
                                : 0;
    // What the pictures may take alike from here on, the room kept for a cut aside: while a
    // large picture is held, the ones after it pay for it until it leaves.
    const double level = std::max(0.0, windowBytes - kCutRoom * keyBytes);
    double cap = std::max(0.0, window_.steadyRoom(timeMs, level, frameMs_));
    const std::int64_t nextKeyMs = lastKeyMs_ < 0 ? timeMs : lastKeyMs_ + std::int64_t(std::lround(keyEvery));
    if (intra_.known && nextKeyMs > timeMs && nextKeyMs < segmentEndMs_ &&
        nextKeyMs - timeMs < line_.windowMs) {
        const double pictures = std::max(1.0, double(nextKeyMs - timeMs) / frameMs_);
        cap = std::min(cap, (windowBytes - window_.heldAt(nextKeyMs) - keyBytes) / pictures);
    }
    // Near a seam the segment's end keeps its side of the contract: what is left of it goes evenly
    // to the pictures up to the seam.
    double seamRoom = windowBytes;
    if (segmentEndMs_ != INT64_MAX && segmentEndMs_ - timeMs < line_.windowMs) {
        seamRoom = seam_.roomBefore(window_, timeMs, segmentEndMs_);
        cap =
            std::min(cap, std::max(0.0, seamRoom) / std::max(1.0, double(segmentEndMs_ - timeMs) / frameMs_));
    }
    const double target =
        std::max(floorBytes_, std::min({share * weight, cap * weight, window_.room(timeMs) / 2}));

    // Asked as far as the pictures have come short of their targets lately: a quantizer is
    // chosen whose picture fits the target, so without this they would fall short by what the
    // models overrate and by half a quantizer's step.
    int interQ = quantizerFor(target / hitRatio_, activity, false);
    const int pickedQ = interQ;
    if (lastInterQ_ > 0 && interTested_ >= kSettlingPictures)
        interQ = std::max(interQ, std::min(lastInterQ_ - kFinerStep, int(meanInterQ_)));
    // Below 2, the finest every encoder of a line has, a picture grows far more than the models
    // carry over from a coarser one (a picture of next to nothing at a coarse quantizer says
    // little of what it costs at 1): the finer one is taken only a step from a picture at 2.
    if (interQ < kCommonFinestQ && (interTested_ < kSettlingPictures || lastInterQ_ > kCommonFinestQ))
        interQ = kCommonFinestQ;
    // The first key frame is judged by a model no picture has tested: it is kept to a couple of
    // pictures' share, and the pictures after it find their quantizer within a second.
    // Later ones start from the pictures' quantizer lately, or the last one's where that is finer:
    // a new encoder's first pictures come down from a coarse start, and their mean lags behind.
    const double lateQ = lastInterQ_ > 0 ? std::min<double>(meanInterQ_, lastInterQ_) : meanInterQ_;
    const int keyQ = clampQ((meanInterQ_ > 0 ? lateQ : quantizerFor(2 * target, activity, true)) *
                                (meanInterQ_ > 0 ? kKeyQFactor : 1.0),
                            meanInterQ_ > 0 ? line_.finestQ : kCommonFinestQ);

    // The room the window has, less what a coarsest picture to come will need: the pictures
    // after this one must not be left with nothing.
    // The last picture before a seam leaves the next, the later segment's, to the seam's room.
    const double coarsest = predict(inter_, kCoarsestQ, meanTemporal_);
    const bool lastBeforeSeam = double(segmentEndMs_ - timeMs) <= frameMs_ + 1;
    const double room = std::min(window_.room(timeMs) - coarsest, seamRoom - (lastBeforeSeam ? 0 : coarsest));
    // Judged by the models as far as they have erred lately.
    // A picture that fits the window is still left out when the file is already far beyond its
    // share: what no quantizer holds then costs pictures, not the mean.
    const double overspend = kOverspendWindows * windowBytes - deficit_;
    const auto fits = [&](double bytes) { return bytes * errorFactor_ <= std::min(room, overspend); };
    const auto fitsKey = [&](int q) { return fits(predict(intra_, q, activity.spatial)); };
    const auto fitsInter = [&](int q) { return fits(predictInter(q, activity)); };
    Choice choice;
    if (keyDue) {
        int q = keyQ;
        while (q < kCoarsestQ && !fitsKey(q))
            ++q;
        if (fitsKey(q))
            choice = {false, true, q};
        else if (keyAsked || lastKeyMs_ < 0)
            choice = {false, true, kCoarsestQ, true}; // owed, and no quantizer fits: flattened
    }
    if (choice.qscale == 0 && keyDue && !mustCode && timeMs - lastKeyMs_ > line_.keyFrameMs + kLongestGapMs) {
        // A key frame is owed for long: leaving this picture out makes room for it sooner than
        // coding one more that refers to the last. Until then it waits a picture or two.
        choice = {true, false, 0};
    }
    if (choice.qscale == 0 && !choice.skip) {
        int q = interQ;
        while (q < kCoarsestQ && !fitsInter(q))
            ++q;
        if (fitsInter(q))
            choice = {false, false, q};
        else if (mustCode)
            choice = {false, false, kCoarsestQ, true};
        else
            choice = {true, false, 0};
    }
    if (choice.skip) {
        // The sound's packets meanwhile have no picture to fill them out.
        const double alone = line_.soundAloneBytesPerSecond * frameMs_ / 1000.0;
        window_.add(timeMs, alone);
        deficit_ += alone;
        ++skipped_;
        return choice;
    }
    pending_ = choice;
    pendingActivity_ = activity;
    // Only a picture at the quantizer its target gave tells how well the targets are met.
    pendingTarget_ = !choice.key && !choice.flatten && choice.qscale == pickedQ && pickedQ > line_.finestQ &&
                             pickedQ < kCoarsestQ
                         ? target
                         : 0;
    pendingBytes_ = choice.flatten ? 0
                    : choice.key   ? predict(intra_, choice.qscale, activity.spatial)
                                   : predictInter(choice.qscale, activity);
    return choice;
}

double VideoRateControl::keySpacingMs() const
{
    // A segment ends where the next one starts with a key frame of its own: the key frames up to
    // there are spread evenly, rather than one coming due a few pictures before that one.
    // Half a picture either way is the rounding of the pictures' times.
    if (lastKeyMs_ < 0 || segmentEndMs_ == INT64_MAX)
        return line_.keyFrameMs;
    const double span = double(segmentEndMs_ - lastKeyMs_);
    const double parts = std::ceil(span / (line_.keyFrameMs + frameMs_ / 2));
    return parts <= 1 ? line_.keyFrameMs : span / parts;
}

void VideoRateControl::startSegment(std::int64_t startMs, std::int64_t endMs, bool afterSeam)
{
    window_ = BufferWindow(window_.capacity(), line_.windowMs);
    // The segment before left the key room unspent at its end: this one has it to spend.
    if (afterSeam)
        seam_.fillBefore(window_, startMs);
    deficit_ = afterSeam ? -seam_.keyRoom() : 0;
    lastChoiceMs_ = startMs;
    lastCodedMs_ = std::int64_t(startMs - frameMs_);
    lastKeyMs_ = -1;
    segmentEndMs_ = endMs;
    pending_ = {};
    afterKeyQ_ = 0; // the segment opens with a key frame of its own
    // A new encoder's first key frame is kept to a couple of pictures' share, at about the
    // coarsest quantizer, where a picture's size goes with the quantizer more slowly than at the
    // finer end: carried from there to the quantizer the segment's own key frame starts from as
    // the finer end's sizes go, it would be taken for far more than it is, and that key frame
    // coded coarser than the room kept for it allows. It is carried there halfway between.
    if (intra_.known && meanInterQ_ > 0 && intra_.q >= 2 * meanInterQ_) {
        const int q = clampQ(std::min<double>(meanInterQ_, lastInterQ_) * kKeyQFactor, line_.finestQ);
        intra_.bytesPerActivity *= std::pow(double(intra_.q) / q, kCarriedExponent);
        intra_.q = q;
    }
}

void VideoRateControl::coded(std::int64_t timeMs, int bytes, bool key)
{
    const double carried = AsfFraming::carried(bytes, line_.packetBytes);
    window_.add(timeMs, carried);
    deficit_ += carried;
    lastCodedMs_ = timeMs;
    const int keyQ = std::exchange(afterKeyQ_, !key               ? 0
                                               : pending_.flatten ? kCoarsestQ + 1
                                                                  : pending_.qscale);
    if (pending_.flatten) { // says nothing of what the pictures cost as they are
        if (key)
            lastKeyMs_ = timeMs;
        pending_ = {};
        return;
    }
    // A cut is coded as coarse as it must be, once, and tells nothing of the pictures after it,
    // which are like one another again: they start from where the pictures before it were. A
    // second such picture in a row is motion that has risen, and counts. The picture that
    // refines a coarser key frame is a cut as far as the models go.
    const bool refines = !key && keyQ > pending_.qscale;
    const bool cut = refines || (!key && meanTemporal_ > 0 &&
                                 pendingActivity_.temporal > kCutActivity * meanTemporal_ && !lastWasCut_);
    lastWasCut_ = cut;
    if (cut) {
        pending_ = {};
        return;
    }
    if (pendingBytes_ > 0 && key == pending_.key) {
        // How far the last prediction fell short: the next are judged with that much more.
        const double ratio = std::clamp(carried / pendingBytes_, 0.5, 2.0);
        errorFactor_ = std::clamp(0.8 * errorFactor_ + 0.2 * ratio, 1.0, kMostError);
    }
    if (pendingTarget_ > 0 && !key)
        hitRatio_ = std::clamp(0.95 * hitRatio_ + 0.05 * carried / pendingTarget_, kLeastHit, kMostHit);
    const int q = pending_.qscale > 0 ? pending_.qscale : kCoarsestQ;
    Model& model = key ? intra_ : inter_;
    const double activity = key ? pendingActivity_.spatial : pendingActivity_.temporal;
    const double observed = std::max(1, bytes) / activity;
    if (model.known) {
        // The last estimate carried over to this quantizer, then moved halfway to what was seen.
        const double exponent = q < model.q ? kFinerExponent : kCoarserExponent;
        const double carriedOver = model.bytesPerActivity * std::pow(double(model.q) / q, exponent);
        model.bytesPerActivity = 0.5 * observed + 0.5 * carriedOver;
    } else {
        model.bytesPerActivity = observed;
        model.known = true;
    }
    model.q = q;
    if (key) {
        lastKeyMs_ = timeMs;
        meanSpatial_ =
            meanSpatial_ > 0 ? 0.5 * meanSpatial_ + 0.5 * pendingActivity_.spatial : pendingActivity_.spatial;
    } else {
        lastInterQ_ = q;
        meanInterQ_ = meanInterQ_ > 0 && interTested_ >= kSettlingPictures ? 0.8 * meanInterQ_ + 0.2 * q : q;
        ++interTested_;
        meanTemporal_ = 0.9 * meanTemporal_ + 0.1 * pendingActivity_.temporal;
        meanWeightRoot_ = 0.9 * meanWeightRoot_ + 0.1 * std::sqrt(pendingActivity_.temporal);
    }
    pending_ = {};
}

void VideoRateControl::codedAside(std::int64_t timeMs, int bytes)
{
    const double carried = AsfFraming::carried(bytes, line_.packetBytes);
    window_.add(timeMs, carried);
    deficit_ += carried;
    lastCodedMs_ = std::max(lastCodedMs_, timeMs);
}

std::int64_t LineRateControl::toMs(std::int64_t pts) const
{
    // As the file keeps it: to the nearest millisecond.
    return av_rescale(pts, 1000, std::max(1, line_.fps));
}

PictureChoice LineRateControl::choose(const AVFrame& picture)
{
    const PictureActivity activity = meter_.measure(picture);
    const auto choice = rate_.choose(toMs(picture.pts), activity, picture.pict_type == AV_PICTURE_TYPE_I);
    if (choice.skip)
        return {0, true, false, false};
    meter_.keep();
    return {choice.qscale, false, choice.key, choice.flatten};
}

void LineRateControl::startSegment(std::int64_t startPts, std::int64_t endPts, bool afterSeam)
{
    rate_.startSegment(toMs(startPts), endPts == INT64_MAX ? INT64_MAX : toMs(endPts), afterSeam);
}

void LineRateControl::coded(const AVPacket& packet)
{
    if (packet.flags & AV_PKT_FLAG_DISPOSABLE)
        rate_.codedAside(toMs(packet.dts), packet.size);
    else
        rate_.coded(toMs(packet.dts), packet.size, (packet.flags & AV_PKT_FLAG_KEY) != 0);
}

} // namespace tw::engine

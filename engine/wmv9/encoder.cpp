#include "engine/wmv9/encoder.h"

#include "engine/wmv9/loop_filter.h"
#include "engine/wmv9/overlap.h"
#include "engine/wmv9/table_choice.h"

#include <stdexcept>
#include <utility>

namespace tw::wmv9 {
namespace {

// Transform sizes pay where at least one in this many of the blocks tried comes out in parts:
// on camera pictures about two in three do, on fine moving texture one in twenty, for no gain.
constexpr int kSizesPayShare = 10;
// Where they do not, they are tried in one macroblock of this many: enough to see them pay again.
constexpr int kSparseSizeTrials = 8;

} // namespace

Encoder::Encoder(const EncoderSettings& settings) : settings_(settings)
{
    // The sizes travel in the container, not in the codec data; 4095 is what its decoders take.
    if (settings.width < 1 || settings.height < 1 || settings.width > 4095 || settings.height > 4095)
        throw std::invalid_argument("picture size outside 1..4095");
}

std::vector<std::uint8_t> Encoder::encode(const PictureView& picture, TableUsage* usage, PictureOrder order)
{
    if (picture.width != settings_.width || picture.height != settings_.height)
        throw std::invalid_argument("a picture of another size than the stream's");
    paddedPicture(picture, source_);
    const Picture& source = source_;
    const int index = frameCount_++;
    if (order.pqIndex != 0 && (order.pqIndex < 1 || order.pqIndex > 31))
        throw std::invalid_argument("a quantizer index outside 1..31");
    lastWasIntra_ =
        order.intra || index == 0 || (settings_.intraPeriod > 0 && index % settings_.intraPeriod == 0);
    if (lastWasIntra_) {
        IntraPictureSettings intra = settings_.intra;
        intra.frameCount = index;
        if (order.pqIndex > 0) {
            intra.pqIndex = order.pqIndex;
            intra.halfStep = false;
        }
        const Quantizer quantizer = intraQuantizer(settings_.sequence, intra);
        const bool smoothed = overlapSmoothing(settings_.sequence, quantizer.pq);
        // What only inter pictures use is let go before the intra picture's levels are made, so
        // that a picture of either kind, not the two together, is what the encoder holds at most
        // (the forward anchor's predictions are made again for the B pictures that need them).
        interpolated_ = InterpolatedLuma{};
        levels_ = InterLevels{};
        IntraLevels levels = quantizeIntra(source, quantizer, smoothed);
        if (intra.chooseTables)
            chooseIntraTables(settings_.sequence, intra, levels);
        std::vector<std::uint8_t> packet = writeIntraPicture(settings_.sequence, intra, levels, usage);
        // The reconstruction before stays on as the forward anchor of the B pictures that come
        // after this one; the storage of the one before that is reused for this one.
        std::swap(reconstruction_, next_);
        reconstructIntra(levels, quantizer, smoothed, reconstruction_);
        if (settings_.sequence.loopFilter)
            loopFilterIntra(reconstruction_, quantizer.pq);
        rounding_ = true;
        written_ = TableUsage{};
        forwardReady_ = false;
        if (settings_.sequence.maxBFrames > 0)
            anchorVectors_ = AnchorVectors::intra(reconstruction_.mbWidth, reconstruction_.mbHeight);
        ++anchors_;
        lastWasB_ = false;
        return packet;
    }
    // The rounding of the interpolation flips with every inter picture.
    rounding_ = !rounding_;
    InterPictureSettings inter = settings_.inter;
    inter.frameCount = index;
    if (order.pqIndex > 0) {
        inter.pqIndex = order.pqIndex;
        inter.halfStep = false;
    }
    inter.rounding = rounding_;
    // Where the last inter picture coded few of the blocks it tried in parts, this one tries them
    // in a macroblock of every few, and more again once they pay.
    if (inter.chooseTransforms && levels_.sizeTrials > 0 &&
        levels_.sizesInParts * kSizesPayShare < levels_.sizeTrials)
        inter.transformTrialSpacing = kSparseSizeTrials;
    interpolateReference(interpolated_, reconstruction_, inter);
    chooseInter(source, interpolated_, reconstruction_, settings_.sequence, inter, levels_, &next_);
    const InterLevels& levels = levels_;
    // The tables are chosen by the codes written before: the caller's count of them where it
    // keeps one, else the encoder's own since the last intra picture.
    TableUsage* written = usage ? usage : &written_;
    std::vector<MacroblockEvents> events = interEvents(levels, written);
    if (inter.chooseTables)
        chooseInterTables(inter, levels, events, *written);
    std::vector<std::uint8_t> packet =
        writeInterPicture(settings_.sequence, inter, levels, std::move(events), written);
    if (settings_.sequence.loopFilter)
        loopFilterInter(next_, interQuantizer(settings_.sequence, inter).pq, interFilterBlocks(levels));
    std::swap(reconstruction_, next_);
    forwardReady_ = inter.resolution != MotionResolution::HalfPixelBilinear;
    if (settings_.sequence.maxBFrames > 0)
        anchorVectors_.assign(levels);
    ++anchors_;
    lastWasB_ = false;
    return packet;
}

std::vector<std::uint8_t> Encoder::encodeBetween(const PictureView& picture, TableUsage* usage, int pqIndex)
{
    if (settings_.sequence.maxBFrames < 1)
        throw std::logic_error("a B picture in a sequence that announces none");
    if (anchors_ < 2)
        throw std::logic_error("a B picture before two anchors");
    if (picture.width != settings_.width || picture.height != settings_.height)
        throw std::invalid_argument("a picture of another size than the stream's");
    if (pqIndex != 0 && (pqIndex < 1 || pqIndex > 31))
        throw std::invalid_argument("a quantizer index outside 1..31");
    paddedPicture(picture, source_);
    BPictureSettings between = settings_.between;
    between.frameCount = frameCount_ + betweenCount_++;
    if (pqIndex > 0) {
        between.pqIndex = pqIndex;
        between.halfStep = false;
    }
    // The picture keeps the RND state of its next anchor, coded just before it.
    between.rounding = rounding_;
    InterPictureSettings luma;
    luma.rounding = rounding_;
    if (!forwardReady_) {
        interpolateReference(interpolated_, next_, luma);
        forwardReady_ = true;
    }
    interpolateReference(backward_, reconstruction_, luma);
    const BReferences references{interpolated_, next_, backward_, reconstruction_};
    chooseB(source_, references, anchorVectors_, settings_.sequence, between, betweenLevels_, &between_);
    std::vector<std::uint8_t> packet =
        writeBPicture(settings_.sequence, between, betweenLevels_, anchorVectors_, usage);
    loopFilterB(between_, settings_.sequence, between);
    lastWasB_ = true;
    return packet;
}

} // namespace tw::wmv9

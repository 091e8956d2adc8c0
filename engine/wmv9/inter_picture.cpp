#include "engine/wmv9/inter_picture.h"

#include "engine/wmv9/intra_macroblocks.h"
#include "engine/wmv9/level_choice.h"
#include "engine/wmv9/motion_search.h"
#include "engine/wmv9/overlap.h"
#include "engine/wmv9/part_transform.h"
#include "engine/wmv9/pixel_kernels.h"
#include "engine/wmv9/transform_choice.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tw::wmv9 {
namespace {

// The predictions of an inter macroblock's six blocks: luma from the interpolated reference,
// chroma from the reference's chroma planes.
struct MacroblockPrediction
{
    std::array<InterpolatedLuma::Block, 4> luma{};
    ChromaBlock cb{}, cr{};

    MacroblockPrediction(const InterMacroblock& mb, const InterpolatedLuma& interpolated,
                         const Picture& reference, int mx, int my, bool fastChroma, bool rounding)
    {
        // A one-vector macroblock's prediction is placed whole, as the decoder clamps it near the
        // picture's edges: its blocks' own places would be clamped apart.
        if (mb.fourVectors) {
            for (int n = 0; n < 4; ++n)
                luma[n] = interpolated.blockPrediction(mx, my, n, mb.blockVectors[n], scratch_[n]);
        } else {
            const InterpolatedLuma::Block whole = interpolated.prediction(mx, my, mb.mv, scratch_[0]);
            for (int n = 0; n < 4; ++n)
                luma[n] = {whole.pixels + (n >> 1) * 8 * whole.stride + (n & 1) * 8, whole.stride};
        }
        const MotionVector chroma = chromaVector(mb.chromaSource(), fastChroma);
        cb = predictChroma(reference.planes[1], mx, my, chroma, rounding);
        cr = predictChroma(reference.planes[2], mx, my, chroma, rounding);
    }
    MacroblockPrediction(const MacroblockPrediction&) = delete;

    const std::uint8_t* pixels(int n) const { return n < 4 ? luma[n].pixels : (n == 4 ? cb : cr).data(); }
    int stride(int n) const { return n < 4 ? luma[n].stride : 8; }

  private:
    std::array<LumaBlock, 4> scratch_;
};

void rebuildPredictedMacroblock(const InterMacroblock& mb, const Quantizer& quantizer, int mx, int my,
                                const MacroblockPrediction& prediction, Picture& out)
{
    std::array<const std::uint8_t*, 6> pixels{};
    std::array<int, 6> strides{};
    for (int n = 0; n < 6; ++n) {
        pixels[n] = prediction.pixels(n);
        strides[n] = prediction.stride(n);
    }
    rebuildPredictedBlocks(mb.blocks, mb.transforms, quantizer, mx, my, pixels, strides, out);
}

// The search for one luma block's own vector, near its macroblock's: whole-pixel steps in a
// diamond, then the half and quarter pixels around the best.
MotionChoice searchBlock(const InterpolatedLuma& luma, int mx, int my, int n, const std::uint8_t* source,
                         int sourceStride, MotionVector start, int range)
{
    MotionChoice best;
    const auto tryVector = [&](MotionVector v) {
        if (!inMotionRange(v))
            return;
        const int cost = luma.blockSearchCost(mx, my, n, v, source, sourceStride);
        if (cost < best.cost)
            best = {v, cost};
    };
    tryVector(start);
    const int r = range * 4;
    for (int step = 8; step >= 4; step /= 2)
        for (int moves = 0; moves < 4; ++moves) {
            const MotionVector centre = best.vector;
            for (const MotionVector d : {MotionVector{step, 0}, MotionVector{-step, 0}, MotionVector{0, step},
                                         MotionVector{0, -step}}) {
                const MotionVector v{centre.x + d.x, centre.y + d.y};
                if (std::abs(v.x) <= r && std::abs(v.y) <= r)
                    tryVector(v);
            }
            if (best.vector == centre)
                break;
        }
    for (const int step : {2, 1}) {
        const MotionVector centre = best.vector;
        for (int dy = -step; dy <= step; dy += step)
            for (int dx = -step; dx <= step; dx += step)
                if (dx != 0 || dy != 0)
                    tryVector({centre.x + dx, centre.y + dy});
    }
    return best;
}

// The bits of a one-vector macroblock's vector, coded against its prediction, with levels after it.
MotionVector differentialOf(const Prediction& predicted, MotionVector v)
{
    bool fromTop = false;
    const MotionVector against = predicted.against(v, fromTop);
    return {v.x - against.x, v.y - against.y};
}

int vectorBits(const Prediction& predicted, MotionVector v, bool halfPixel, int motionTable)
{
    const MotionVector differential = differentialOf(predicted, v);
    const int hybrid = predicted.hybrid ? 1 : 0;
    if (differential == MotionVector{})
        return 1 + hybrid;
    return motionDataBits(differential, halfPixel, true, motionTable) + hybrid;
}

// The search's vector against its prediction's (and the hybrid choice's two) by the pixels'
// differences and the vector's bits: a vector that differs from its neighbours' by a little of
// noise is not worth its bits, and one the prediction gives may leave the macroblock skipped.
MotionChoice cheaperVector(const InterpolatedLuma& luma, int mx, int my, const std::uint8_t* source,
                           int stride, const Prediction& predicted, MotionChoice found, double lambda,
                           bool halfPixel, int motionTable)
{
    double best = found.cost + lambda * vectorBits(predicted, found.vector, halfPixel, motionTable);
    const auto consider = [&](MotionVector v) {
        if (v == found.vector || !inMotionRange(v) || (halfPixel && ((v.x | v.y) & 1)))
            return;
        LumaBlock scratch;
        const InterpolatedLuma::Block p = luma.prediction(mx, my, v, scratch);
        const int cost = sad16(p.pixels, p.stride, source, stride);
        const double j = cost + lambda * vectorBits(predicted, v, halfPixel, motionTable);
        if (j < best) {
            best = j;
            found = {v, cost};
        }
    };
    const MotionVector first = found.vector;
    consider(predicted.vector);
    if (predicted.hybrid) {
        if (!(predicted.top == first))
            consider(predicted.top);
        if (!(predicted.left == first))
            consider(predicted.left);
    }
    return found;
}

// How many times the largest sum of magnitudes that quantizes to nothing a block's must be, when
// its whole levels did not pay, for its parts to be tried: on camera pictures nearly all the
// PSNR trying every block gives, at two thirds of the time.
constexpr int kPartsZeroSums = 3;

bool hasLevels(const Levels& block)
{
    // All of it or'ed together, which the compiler does eight levels at a time, rather than a
    // search that stops at the first: most blocks have none to stop at.
    int any = 0;
    for (const std::int16_t level : block)
        any |= level;
    return any != 0;
}

// What four vectors must save in differences to pay for the three more differentials they send:
// about the bits of those, at the quantizer's price of a bit.
int fourVectorPenalty(const Quantizer& quantizer)
{
    return 64 + 24 * quantizer.pq;
}

// Below this the search keeps its start's whole pixels (below a quarter of it, its start): what
// the steps find there is the source's noise, which the vector's bits do not pay for. On camera
// pictures the same PSNR in a little fewer bits, with a third of the search's steps.
int settledCost(const Quantizer& quantizer)
{
    return 24 * quantizer.pq;
}

// Four vectors are searched for only where one vector leaves twice their penalty: below it, on
// camera pictures, what they saved almost never paid for their vectors' bits.
int fourVectorWorth(const Quantizer& quantizer)
{
    return 2 * fourVectorPenalty(quantizer);
}

} // namespace

Quantizer interQuantizer(const SequenceHeader& sequence, const InterPictureSettings& settings)
{
    if (settings.halfStep && settings.pqIndex > 8)
        throw std::invalid_argument("the half step exists only for PQINDEX up to 8");
    Quantizer q;
    q.pq = pictureQuantizer(sequence.quantizer, settings.pqIndex);
    q.halfStep = settings.halfStep;
    q.uniform = sequence.quantizer == QuantizerMode::Explicit
                    ? settings.uniform
                    : implicitUniform(sequence.quantizer, settings.pqIndex);
    return q;
}

void interpolateReference(InterpolatedLuma& luma, const Picture& reference,
                          const InterPictureSettings& settings)
{
    luma.build(reference.planes[0], settings.rounding,
               settings.resolution == MotionResolution::HalfPixelBilinear);
}

InterLevels chooseInter(const Picture& source, const Picture& reference, const SequenceHeader& sequence,
                        const InterPictureSettings& settings)
{
    InterpolatedLuma luma;
    interpolateReference(luma, reference, settings);
    return chooseInter(source, luma, reference, sequence, settings);
}

InterLevels chooseInter(const Picture& source, const InterpolatedLuma& interpolated, const Picture& reference,
                        const SequenceHeader& sequence, const InterPictureSettings& settings,
                        Picture* reconstruction)
{
    InterLevels levels;
    chooseInter(source, interpolated, reference, sequence, settings, levels, reconstruction);
    return levels;
}

void chooseInter(const Picture& source, const InterpolatedLuma& interpolated, const Picture& reference,
                 const SequenceHeader& sequence, const InterPictureSettings& settings, InterLevels& levels,
                 Picture* reconstruction)
{
    // Every macroblock is rebuilt into it, so what it held before does not matter.
    if (reconstruction)
        reconstruction->reshape(source.mbWidth, source.mbHeight);
    const Quantizer quantizer = interQuantizer(sequence, settings);
    const bool halfPixel = settings.resolution == MotionResolution::HalfPixel ||
                           settings.resolution == MotionResolution::HalfPixelBilinear;
    // A picture one macroblock wide keeps one vector a macroblock: there FFmpeg's decoder predicts
    // a four-vector macroblock's blocks from the neighbour above beside them, which its one-vector
    // prediction leaves out and later versions leave out for both, so that only one vector each
    // decodes alike everywhere.
    const bool mixed = settings.resolution == MotionResolution::QuarterPixelMixed && source.mbWidth > 1;
    levels.mbWidth = source.mbWidth;
    levels.mbHeight = source.mbHeight;
    levels.macroblocks.resize(static_cast<std::size_t>(source.mbWidth) * source.mbHeight);
    levels.sizeTrials = levels.sizesInParts = 0;
    if (settings.transformTrialSpacing < 1)
        throw std::invalid_argument("transform sizes tried in no macroblock");
    const int limit = largestAcLevel(quantizer.pq);
    const int zeroSum = quantizer.largestZeroSum(kInterRounding);
    // The levels' bits are priced in the set the picture's tables start from; the one chosen
    // later is mostly the same or close to it.
    const CodingSet set = interCodingSet(settings.tables, settings.pqIndex);
    const bool rateDistortion = settings.lambdaShare > 0;
    const double lambda = levelLambda(quantizer, settings.lambdaShare);
    if (settings.chooseTransforms && (!rateDistortion || !sequence.variableTransform || sequence.loopFilter))
        throw std::invalid_argument(
            "transform sizes are chosen by rate and distortion, in a sequence that lets them vary and "
            "filters no loop");
    const int transformTable = transformCodeTable(quantizer.pq);
    const double motionLambda = vectorLambda(lambda);
    const auto cbpCodes = interCbpcyCodes(settings.cbpTable);
    // A zero differential with levels after it has a code; without, the macroblock is skipped.
    const int zeroVectorBits = motionDataBits({}, halfPixel, true, settings.motionTable);
    const int stride = source.planes[0].width;
    // The whole levels of the blocks coded in parts, and what the parts gain over them, until the
    // picture shows whether they pay for naming each macroblock's sizes.
    struct WholeLevels
    {
        std::size_t macroblock;
        int block;
        Levels levels;
    };
    std::vector<WholeLevels> wholeLevels;
    double partsAdvantage = 0;
    int codedMacroblocks = 0;
    VectorField field(source.mbWidth, source.mbHeight);
    for (int my = 0; my < source.mbHeight; ++my)
        for (int mx = 0; mx < source.mbWidth; ++mx) {
            InterMacroblock& mb = levels.at(mx, my);
            // The blocks are all written below; the rest is cleared from the picture before.
            mb.mv = {};
            mb.blockVectors = {};
            mb.intra = mb.fourVectors = mb.emptyPattern = false;
            mb.transforms = {};
            mb.transformCode = TransformCodeChoice::Cheapest;
            const std::uint8_t* sourceBlock =
                &source.planes[0].pixels[static_cast<std::size_t>(my) * 16 * stride + mx * 16];
            const Prediction predicted = predictVector(field, mx, my, 0, true);
            const bool triesSizes =
                settings.chooseTransforms && (my * source.mbWidth + mx) % settings.transformTrialSpacing == 0;
            MotionChoice search = searchMotion(interpolated, mx, my, sourceBlock, stride, predicted.vector,
                                               settings.searchRange, halfPixel, settledCost(quantizer));
            if (rateDistortion)
                search = cheaperVector(interpolated, mx, my, sourceBlock, stride, predicted, search,
                                       motionLambda, halfPixel, settings.motionTable);
            // A macroblock the reference does not hold is sent as it is, less 128.
            if (intraCost(source, mx, my) < search.cost) {
                field.setMacroblock(mx, my, {});
                chooseIntraMacroblock(source, quantizer, mx, my, mb);
                if (reconstruction)
                    rebuildIntraMacroblock(mb, quantizer, mx, my, *reconstruction);
                continue;
            }
            mb.mv = search.vector;
            field.setMacroblock(mx, my, search.vector);
            if (mixed && search.cost > fourVectorWorth(quantizer)) {
                // Each luma block searched on its own, near the macroblock's vector.
                int separateCost = fourVectorPenalty(quantizer);
                std::array<MotionVector, 4> vectors{};
                for (int n = 0; n < 4 && separateCost < search.cost; ++n) {
                    const MotionChoice block = searchBlock(interpolated, mx, my, n,
                                                           sourceBlock + (n >> 1) * 8 * stride + (n & 1) * 8,
                                                           stride, search.vector, settings.searchRange);
                    vectors[n] = block.vector;
                    separateCost += block.cost;
                }
                if (separateCost < search.cost) {
                    mb.fourVectors = true;
                    mb.blockVectors = vectors;
                    for (int n = 0; n < 4; ++n)
                        field.set(mx, my, n, vectors[n]);
                }
            }
            const MacroblockPrediction prediction(mb, interpolated, reference, mx, my,
                                                  sequence.fastChromaMotion, settings.rounding);
            double gain = 0, bits = 0;
            int pattern = 0;
            LevelWorth worth;
            for (int n = 0; n < 6; ++n) {
                const BlockSpot s = spotOf(mx, my, n);
                const Plane& plane = source.planes[s.plane];
                Samples residual;
                const int magnitudes =
                    residual8x8(&plane.pixels[static_cast<std::size_t>(s.y) * plane.width + s.x], plane.width,
                                prediction.pixels(n), prediction.stride(n), residual.data());
                // Most well-predicted blocks are too small for any level: no transform for them.
                if (magnitudes <= zeroSum) {
                    mb.blocks[n].fill(0);
                    continue;
                }
                const Coefficients coefficients = forwardTransform8x8(residual);
                quantizer.quantizeAcBlock(coefficients, mb.blocks[n], 0, limit, kInterRounding);
                if (!rateDistortion)
                    continue;
                bool coded = chooseInterLevels(coefficients, mb.blocks[n], quantizer, set, lambda,
                                               kInterBlockBits, &worth);
                // Blocks whose whole levels did not pay are tried in parts only where their
                // residual is well past what quantizes to nothing: few of the others pay in parts.
                if (triesSizes && (coded || magnitudes > kPartsZeroSums * zeroSum)) {
                    if (!coded)
                        worth = {};
                    const Levels whole = mb.blocks[n];
                    double advantage = 0;
                    mb.transforms[n] =
                        chooseTransformSize(residual, mb.blocks[n], quantizer, set, lambda, transformTable,
                                            limit, kInterBlockBits, worth, advantage);
                    ++levels.sizeTrials;
                    if (mb.transforms[n] != TransformSize::Whole) {
                        ++levels.sizesInParts;
                        wholeLevels.push_back({static_cast<std::size_t>(my) * source.mbWidth + mx, n, whole});
                        partsAdvantage += advantage;
                    }
                    coded = coded || mb.transforms[n] != TransformSize::Whole;
                }
                if (coded) {
                    gain += worth.gain;
                    bits += worth.bits;
                    pattern |= 1 << (5 - n);
                }
            }
            // A one-vector macroblock whose levels say too little for their bits and its coded
            // block pattern's goes without them; skipped, when its vector is the predicted one.
            if (rateDistortion && pattern != 0 && !mb.fourVectors) {
                const bool predictedExactly = differentialOf(predicted, mb.mv) == MotionVector{};
                bits += cbpCodes[pattern].length + (predictedExactly ? zeroVectorBits : 0);
                if (gain < lambda * bits)
                    for (int n = 0; n < 6; ++n)
                        mb.blocks[n].fill(0);
            }
            codedMacroblocks += std::any_of(mb.blocks.begin(), mb.blocks.end(), hasLevels) ? 1 : 0;
            if (reconstruction)
                rebuildPredictedMacroblock(mb, quantizer, mx, my, prediction, *reconstruction);
        }
    // Blocks in parts make every macroblock with levels name its sizes, which a picture of whole
    // blocks says once: where the parts gain less than that costs, the blocks go back to whole.
    const int namedBits =
        std::min(macroblockTransformCode(transformTable, TransformKind::Whole, true).length,
                 macroblockTransformCode(transformTable, TransformKind::Whole, false).length);
    if (!wholeLevels.empty() && partsAdvantage < lambda * namedBits * codedMacroblocks) {
        for (const WholeLevels& w : wholeLevels) {
            InterMacroblock& mb = levels.macroblocks[w.macroblock];
            // A macroblock whose levels were all left out stays without them.
            if (hasLevels(mb.blocks[w.block])) {
                mb.blocks[w.block] = w.levels;
                mb.transforms[w.block] = TransformSize::Whole;
            }
        }
        if (reconstruction)
            for (std::size_t i = 0; i < wholeLevels.size(); ++i) {
                const std::size_t at = wholeLevels[i].macroblock;
                if (i > 0 && wholeLevels[i - 1].macroblock == at)
                    continue;
                const InterMacroblock& mb = levels.macroblocks[at];
                const int mx = static_cast<int>(at % source.mbWidth),
                          my = static_cast<int>(at / source.mbWidth);
                rebuildPredictedMacroblock(mb, quantizer, mx, my,
                                           MacroblockPrediction(mb, interpolated, reference, mx, my,
                                                                sequence.fastChromaMotion, settings.rounding),
                                           *reconstruction);
            }
    }
    if (reconstruction && overlapSmoothing(sequence, quantizer.pq))
        smoothIntraMacroblocks(levels, quantizer, *reconstruction);
}

Picture reconstructInter(const InterLevels& levels, const Picture& reference, const SequenceHeader& sequence,
                         const InterPictureSettings& settings)
{
    InterpolatedLuma luma;
    interpolateReference(luma, reference, settings);
    return reconstructInter(levels, luma, reference, sequence, settings);
}

Picture reconstructInter(const InterLevels& levels, const InterpolatedLuma& interpolated,
                         const Picture& reference, const SequenceHeader& sequence,
                         const InterPictureSettings& settings)
{
    const Quantizer quantizer = interQuantizer(sequence, settings);
    Picture out = Picture::blank(levels.mbWidth, levels.mbHeight);
    for (int my = 0; my < levels.mbHeight; ++my)
        for (int mx = 0; mx < levels.mbWidth; ++mx) {
            const InterMacroblock& mb = levels.at(mx, my);
            if (mb.intra)
                rebuildIntraMacroblock(mb, quantizer, mx, my, out);
            else
                rebuildPredictedMacroblock(mb, quantizer, mx, my,
                                           MacroblockPrediction(mb, interpolated, reference, mx, my,
                                                                sequence.fastChromaMotion, settings.rounding),
                                           out);
        }
    if (overlapSmoothing(sequence, quantizer.pq))
        smoothIntraMacroblocks(levels, quantizer, out);
    return out;
}

template <class Block>
void rebuildPredictedBlocks(const std::array<Block, 6>& blocks, const Quantizer& quantizer, int mx, int my,
                            const std::array<const std::uint8_t*, 6>& pixels,
                            const std::array<int, 6>& strides, Picture& out)
{
    for (int n = 0; n < 6; ++n) {
        const BlockSpot s = spotOf(mx, my, n);
        const std::uint8_t* predicted = pixels[n];
        const int stride = strides[n];
        Plane& plane = out.planes[s.plane];
        std::uint8_t* at = &plane.pixels[static_cast<std::size_t>(s.y) * plane.width + s.x];
        Coefficients c;
        // The inverse of nothing is nothing, rounding included.
        if (!quantizer.dequantizeAcBlock(blocks[n], c, 0)) {
            // Eight bytes a row, a size the compiler copies in one move rather than a call.
            for (int y = 0; y < 8; ++y)
                std::memcpy(at + y * plane.width, predicted + y * stride, 8);
            continue;
        }
        addResidual8x8(predicted, stride, inverseTransform8x8(c).data(), at, plane.width);
    }
}

void rebuildPredictedBlocks(const std::array<Levels, 6>& blocks, const std::array<TransformSize, 6>& sizes,
                            const Quantizer& quantizer, int mx, int my,
                            const std::array<const std::uint8_t*, 6>& pixels,
                            const std::array<int, 6>& strides, Picture& out)
{
    if (std::all_of(sizes.begin(), sizes.end(), [](TransformSize s) { return s == TransformSize::Whole; })) {
        rebuildPredictedBlocks(blocks, quantizer, mx, my, pixels, strides, out);
        return;
    }
    for (int n = 0; n < 6; ++n) {
        const BlockSpot s = spotOf(mx, my, n);
        Plane& plane = out.planes[s.plane];
        std::uint8_t* at = &plane.pixels[static_cast<std::size_t>(s.y) * plane.width + s.x];
        Coefficients c;
        if (!quantizer.dequantizeAcBlock(blocks[n], c, 0)) {
            for (int y = 0; y < 8; ++y)
                std::copy(pixels[n] + y * strides[n], pixels[n] + y * strides[n] + 8, at + y * plane.width);
            continue;
        }
        addResidual8x8(pixels[n], strides[n], inverseTransform(c, sizes[n]).data(), at, plane.width);
    }
}

template void rebuildPredictedBlocks(const std::array<Levels, 6>&, const Quantizer&, int, int,
                                     const std::array<const std::uint8_t*, 6>&, const std::array<int, 6>&,
                                     Picture&);
template void rebuildPredictedBlocks(const std::array<Coefficients, 6>&, const Quantizer&, int, int,
                                     const std::array<const std::uint8_t*, 6>&, const std::array<int, 6>&,
                                     Picture&);

} // namespace tw::wmv9

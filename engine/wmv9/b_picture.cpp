#include "engine/wmv9/b_picture.h"

#include "engine/wmv9/bit_writer.h"
#include "engine/wmv9/level_choice.h"
#include "engine/wmv9/loop_filter.h"
#include "engine/wmv9/motion_search.h"
#include "engine/wmv9/motion_vectors.h"
#include "engine/wmv9/pixel_kernels.h"

#include <algorithm>
#include <stdexcept>

namespace tw::wmv9 {
namespace {

int median(int a, int b, int c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// One direction's vectors of a B picture, a macroblock each, as the predictions read them.
struct DirectionField
{
    int mbWidth = 0, mbHeight = 0;
    std::vector<MotionVector> vectors;

    DirectionField(int w, int h) : mbWidth(w), mbHeight(h), vectors(static_cast<std::size_t>(w) * h) {}
    MotionVector& at(int mx, int my) { return vectors[static_cast<std::size_t>(my) * mbWidth + mx]; }
    MotionVector at(int mx, int my) const { return vectors[static_cast<std::size_t>(my) * mbWidth + mx]; }
};

// The prediction of one direction's vector: the median of the macroblocks above, above right
// (above left in the last column) and left, as a P picture's, with no hybrid choice. The decoders
// pull it back in units of half a macroblock, which keeps it within half a block of the picture's
// top and left and a quarter-pixel row of half its width and height: what they decode is what counts.
MotionVector predictB(const DirectionField& field, int mx, int my)
{
    MotionVector p{};
    const MotionVector c = mx > 0 ? field.at(mx - 1, my) : MotionVector{};
    if (my > 0) {
        const MotionVector a = field.at(mx, my - 1);
        if (field.mbWidth == 1) {
            p = a;
        } else {
            const MotionVector b = field.at(mx == field.mbWidth - 1 ? mx - 1 : mx + 1, my - 1);
            p = {median(a.x, b.x, c.x), median(a.y, b.y, c.y)};
        }
    } else if (mx > 0) {
        p = c;
    }
    const int qx = mx << 5, qy = my << 5;
    const int right = (field.mbWidth << 5) - 4, bottom = (field.mbHeight << 5) - 4;
    p.x = std::clamp(p.x, -28 - qx, right - qx);
    p.y = std::clamp(p.y, -28 - qy, bottom - qy);
    return p;
}

// The six blocks' prediction of a macroblock: luma 16 x 16 and both chroma blocks, each from its
// reference or, in the direct and interpolated modes, the average of both rounded up.
struct BPrediction
{
    alignas(16) LumaBlock luma{};
    ChromaBlock cb{}, cr{};

    const std::uint8_t* pixels(int n) const
    {
        return n < 4 ? luma.data() + (n >> 1) * 128 + (n & 1) * 8 : (n == 4 ? cb : cr).data();
    }
    int stride(int n) const { return n < 4 ? 16 : 8; }
};

void copyLuma(const InterpolatedLuma::Block& block, LumaBlock& out)
{
    for (int y = 0; y < 16; ++y)
        std::copy_n(block.pixels + static_cast<std::ptrdiff_t>(y) * block.stride, 16, out.data() + y * 16);
}

template <std::size_t N>
void average(std::array<std::uint8_t, N>& into, const std::array<std::uint8_t, N>& other)
{
    for (std::size_t i = 0; i < N; ++i)
        into[i] = static_cast<std::uint8_t>((into[i] + other[i] + 1) >> 1);
}

void predictLumaOnly(const InterpolatedLuma& luma, int mx, int my, MotionVector v, LumaBlock& out)
{
    LumaBlock scratch;
    copyLuma(luma.prediction(mx, my, v, scratch), out);
}

bool usesForward(BMode mode)
{
    return mode != BMode::Backward;
}
bool usesBackward(BMode mode)
{
    return mode != BMode::Forward;
}

void predictMacroblock(const BMacroblock& mb, const BReferences& refs, int mx, int my, bool fastChroma,
                       bool rounding, BPrediction& out)
{
    const auto one = [&](const InterpolatedLuma& luma, const Picture& reference, MotionVector v,
                         BPrediction& into) {
        predictLumaOnly(luma, mx, my, v, into.luma);
        const MotionVector chroma = chromaVector(v, fastChroma);
        into.cb = predictChroma(reference.planes[1], mx, my, chroma, rounding);
        into.cr = predictChroma(reference.planes[2], mx, my, chroma, rounding);
    };
    if (!usesBackward(mb.mode)) {
        one(refs.forwardLuma, refs.forward, mb.forward, out);
        return;
    }
    if (!usesForward(mb.mode)) {
        one(refs.backwardLuma, refs.backward, mb.backward, out);
        return;
    }
    one(refs.forwardLuma, refs.forward, mb.forward, out);
    BPrediction other;
    one(refs.backwardLuma, refs.backward, mb.backward, other);
    average(out.luma, other.luma);
    average(out.cb, other.cb);
    average(out.cr, other.cr);
}

void rebuildMacroblock(const BMacroblock& mb, const Quantizer& quantizer, int mx, int my,
                       const BPrediction& prediction, Picture& out)
{
    std::array<const std::uint8_t*, 6> pixels{};
    std::array<int, 6> strides{};
    for (int n = 0; n < 6; ++n) {
        pixels[n] = prediction.pixels(n);
        strides[n] = prediction.stride(n);
    }
    rebuildPredictedBlocks(mb.blocks, quantizer, mx, my, pixels, strides, out);
}

// What a vector is taken to cost beside the differences it leaves, at the quantizer's price of a
// bit: a differential of zero costs a bit or two, another some eight.
int vectorPenalty(MotionVector v, MotionVector predicted, int pq)
{
    return v == predicted ? 2 * pq : 16 + 8 * pq;
}

// The vectors a macroblock leaves its neighbours to predict from, one for each direction.
void setVectors(BMacroblock& mb, MotionVector forward, MotionVector backward)
{
    mb.forward = forward;
    mb.backward = backward;
}

// With the fast chroma rounding, decoders round the backward chroma vector of the direct and
// interpolated modes two ways (towards zero, as every other chroma vector, or away from it) where
// it falls on an odd quarter pixel of chroma. Those modes are left out there: the stream then
// decodes the same whichever way a decoder reads it.
bool averageAllowed(MotionVector backward, bool fastChroma)
{
    if (!fastChroma)
        return true;
    const MotionVector c = chromaVector(backward, false);
    return ((c.x | c.y) & 1) == 0;
}

BitplaneChoice planeChoice(const std::optional<BitplaneChoice>& given, const std::vector<std::uint8_t>& bits,
                           int mbWidth, int mbHeight)
{
    const BitplaneChoice choice = given ? *given : cheapestBitplane(bits, mbWidth, mbHeight);
    if (!bitplaneModeFits(choice.mode, mbWidth, mbHeight))
        throw std::invalid_argument("a bit plane mode that cannot carry a plane of this size");
    return choice;
}

// The vectors every macroblock leaves for the predictions, each direction's: a macroblock that
// does not use a direction leaves the direct mode's vector for it.
std::pair<DirectionField, DirectionField> leftVectors(const BLevels& levels, const AnchorVectors& anchor)
{
    std::pair<DirectionField, DirectionField> fields{DirectionField(levels.mbWidth, levels.mbHeight),
                                                     DirectionField(levels.mbWidth, levels.mbHeight)};
    for (int my = 0; my < levels.mbHeight; ++my)
        for (int mx = 0; mx < levels.mbWidth; ++mx) {
            const BMacroblock& mb = levels.at(mx, my);
            const auto direct = directVectors(anchor.at(mx, my), mx, my, levels.mbWidth, levels.mbHeight);
            fields.first.at(mx, my) =
                mb.mode == BMode::Direct || !usesForward(mb.mode) ? direct.first : mb.forward;
            fields.second.at(mx, my) =
                mb.mode == BMode::Direct || !usesBackward(mb.mode) ? direct.second : mb.backward;
        }
    return fields;
}

void checkAnchor(const BLevels& levels, const AnchorVectors& anchor)
{
    if (anchor.mbWidth != levels.mbWidth || anchor.mbHeight != levels.mbHeight)
        throw std::invalid_argument("an anchor of another size than the B picture");
}

} // namespace

void chooseB(const Picture& source, const BReferences& refs, const AnchorVectors& anchor,
             const SequenceHeader& sequence, const BPictureSettings& settings, BLevels& levels,
             Picture* reconstruction)
{
    if (reconstruction)
        reconstruction->reshape(source.mbWidth, source.mbHeight);
    const Quantizer quantizer = bQuantizer(sequence, settings);
    levels.mbWidth = source.mbWidth;
    levels.mbHeight = source.mbHeight;
    levels.macroblocks.resize(static_cast<std::size_t>(source.mbWidth) * source.mbHeight);
    checkAnchor(levels, anchor);
    if (!settings.forcedModes.empty() && settings.forcedModes.size() != levels.macroblocks.size())
        throw std::invalid_argument("forced modes for another picture's macroblocks");
    const int limit = largestAcLevel(quantizer.pq);
    const int zeroSum = quantizer.largestZeroSum(kInterRounding);
    const int stride = source.planes[0].width;
    const int pq = quantizer.pq;
    const CodingSet set = interCodingSet(settings.tables, settings.pqIndex);
    const bool rateDistortion = settings.lambdaShare > 0;
    const double lambda = levelLambda(quantizer, settings.lambdaShare);
    const auto cbpCodes = interCbpcyCodes(settings.cbpTable);
    DirectionField forwardField(source.mbWidth, source.mbHeight),
        backwardField(source.mbWidth, source.mbHeight);
    BPrediction prediction;
    for (int my = 0; my < source.mbHeight; ++my)
        for (int mx = 0; mx < source.mbWidth; ++mx) {
            BMacroblock& mb = levels.at(mx, my);
            const std::uint8_t* sourceBlock =
                &source.planes[0].pixels[static_cast<std::size_t>(my) * 16 * stride + mx * 16];
            const auto direct = directVectors(anchor.at(mx, my), mx, my, source.mbWidth, source.mbHeight);
            const MotionVector forwardPredicted = predictB(forwardField, mx, my);
            const MotionVector backwardPredicted = predictB(backwardField, mx, my);
            const MotionVector forward = searchMotion(refs.forwardLuma, mx, my, sourceBlock, stride,
                                                      forwardPredicted, settings.searchRange, false)
                                             .vector;
            const MotionVector backward = searchMotion(refs.backwardLuma, mx, my, sourceBlock, stride,
                                                       backwardPredicted, settings.searchRange, false)
                                              .vector;
            // Each mode measured on its exact luma prediction.
            LumaBlock f, b, d, db;
            predictLumaOnly(refs.forwardLuma, mx, my, forward, f);
            predictLumaOnly(refs.backwardLuma, mx, my, backward, b);
            predictLumaOnly(refs.forwardLuma, mx, my, direct.first, d);
            predictLumaOnly(refs.backwardLuma, mx, my, direct.second, db);
            average(d, db);
            LumaBlock both = f;
            average(both, b);
            const auto sad = [&](const LumaBlock& p) { return sad16(p.data(), 16, sourceBlock, stride); };
            const int costs[4] = {
                sad(d),
                sad(f) + vectorPenalty(forward, forwardPredicted, pq) + 2 * pq,
                sad(b) + vectorPenalty(backward, backwardPredicted, pq) + pq,
                sad(both) + vectorPenalty(forward, forwardPredicted, pq) +
                    vectorPenalty(backward, backwardPredicted, pq) + 2 * pq,
            };
            const bool fast = sequence.fastChromaMotion;
            const bool allowed[4] = {averageAllowed(direct.second, fast), true, true,
                                     averageAllowed(backward, fast)};
            BMode mode = BMode::Backward;
            for (int m = 0; m < 4; ++m)
                if (allowed[m] && costs[m] < costs[static_cast<int>(mode)])
                    mode = static_cast<BMode>(m);
            if (!settings.forcedModes.empty()) {
                const BMode forced = settings.forcedModes[static_cast<std::size_t>(my) * source.mbWidth + mx];
                mode = allowed[static_cast<int>(forced)] ? forced : BMode::Backward;
            }
            mb.mode = mode;
            switch (mode) {
            case BMode::Direct:
                setVectors(mb, direct.first, direct.second);
                break;
            case BMode::Forward:
                setVectors(mb, forward, direct.second);
                break;
            case BMode::Backward:
                setVectors(mb, direct.first, backward);
                break;
            case BMode::Interpolated:
                setVectors(mb, forward, backward);
                break;
            }
            forwardField.at(mx, my) = mb.forward;
            backwardField.at(mx, my) = mb.backward;
            predictMacroblock(mb, refs, mx, my, sequence.fastChromaMotion, settings.rounding, prediction);
            double gain = 0, bits = 0;
            int pattern = 0;
            for (int n = 0; n < 6; ++n) {
                const BlockSpot s = spotOf(mx, my, n);
                const Plane& plane = source.planes[s.plane];
                Samples residual;
                const int magnitudes =
                    residual8x8(&plane.pixels[static_cast<std::size_t>(s.y) * plane.width + s.x], plane.width,
                                prediction.pixels(n), prediction.stride(n), residual.data());
                if (magnitudes <= zeroSum) {
                    mb.blocks[n].fill(0);
                    continue;
                }
                const Coefficients coefficients = forwardTransform8x8(residual);
                quantizer.quantizeAcBlock(coefficients, mb.blocks[n], 0, limit, kInterRounding);
                LevelWorth worth;
                if (rateDistortion && chooseInterLevels(coefficients, mb.blocks[n], quantizer, set, lambda,
                                                        kInterBlockBits, &worth)) {
                    gain += worth.gain;
                    bits += worth.bits;
                    pattern |= 1 << (5 - n);
                }
            }
            // Levels that say too little for their bits and the pattern's go: the macroblock is
            // then skipped where its vectors are the predicted ones, as a direct one always is.
            if (rateDistortion && pattern != 0 && gain < lambda * (bits + cbpCodes[pattern].length))
                for (int n = 0; n < 6; ++n)
                    mb.blocks[n].fill(0);
            if (reconstruction)
                rebuildMacroblock(mb, quantizer, mx, my, prediction, *reconstruction);
        }
}

void loopFilterB(Picture& picture, const SequenceHeader& sequence, const BPictureSettings& settings)
{
    if (sequence.loopFilter)
        loopFilterIntra(picture, bQuantizer(sequence, settings).pq);
}

std::vector<std::uint8_t> writeBPicture(const SequenceHeader& sequence, const BPictureSettings& settings,
                                        const BLevels& levels, const AnchorVectors& anchor, TableUsage* usage)
{
    if (sequence.maxBFrames < 1)
        throw std::invalid_argument("B pictures in a sequence that announces none");
    if (sequence.dquant != 0)
        throw std::invalid_argument("DQUANT is not written yet");
    checkAnchor(levels, anchor);
    const Quantizer quantizer = bQuantizer(sequence, settings);
    const CodingSet set = interCodingSet(settings.tables, settings.pqIndex);
    CoefficientWriter coefficients(quantizer.pq, settings.escapeOrder, usage);

    // What each macroblock sends: its events, pattern and differentials against the predictions.
    struct Planned
    {
        MacroblockEvents events;
        int cbp = 0;
        MotionVector forwardDifferential, backwardDifferential;
        bool skipped = false;
    };
    const auto [forwardField, backwardField] = leftVectors(levels, anchor);
    std::vector<Planned> planned(levels.macroblocks.size());
    std::vector<std::uint8_t> directs(planned.size()), skips(planned.size());
    for (int my = 0; my < levels.mbHeight; ++my)
        for (int mx = 0; mx < levels.mbWidth; ++mx) {
            const std::size_t i = static_cast<std::size_t>(my) * levels.mbWidth + mx;
            const BMacroblock& mb = levels.macroblocks[i];
            Planned& p = planned[i];
            for (int n = 0; n < 6; ++n) {
                p.events[n] = coefficientEvents(mb.blocks[n], Scan::Inter, 0, usage);
                coefficients.plan(set, p.events[n]);
                if (!p.events[n].empty())
                    p.cbp |= 1 << (5 - n);
            }
            bool predicted = true;
            if (mb.mode != BMode::Direct) {
                if (usesForward(mb.mode)) {
                    if (!inMotionRange(mb.forward))
                        throw std::invalid_argument("a motion vector outside the picture's range");
                    const MotionVector q = predictB(forwardField, mx, my);
                    p.forwardDifferential = {mb.forward.x - q.x, mb.forward.y - q.y};
                    predicted = predicted && p.forwardDifferential == MotionVector{};
                }
                if (usesBackward(mb.mode)) {
                    if (!inMotionRange(mb.backward))
                        throw std::invalid_argument("a motion vector outside the picture's range");
                    const MotionVector q = predictB(backwardField, mx, my);
                    p.backwardDifferential = {mb.backward.x - q.x, mb.backward.y - q.y};
                    predicted = predicted && p.backwardDifferential == MotionVector{};
                }
            }
            if (usesForward(mb.mode) && usesBackward(mb.mode)) {
                const MotionVector backward =
                    mb.mode == BMode::Direct ? backwardField.at(mx, my) : mb.backward;
                if (!averageAllowed(backward, sequence.fastChromaMotion))
                    throw std::invalid_argument(
                        "an averaged macroblock whose backward chroma vector decoders round two ways");
            }
            directs[i] = mb.mode == BMode::Direct;
            p.skipped = predicted && p.cbp == 0;
            skips[i] = p.skipped;
        }

    BitWriter w;
    if (sequence.frameInterpolation)
        w.putBit(false);
    w.put(static_cast<std::uint32_t>(settings.frameCount & 3), 2);
    if (sequence.rangeReduction)
        w.putBit(false);
    w.put(0b00, 2);  // picture type: B
    w.put(0b000, 3); // BFRACTION: one half, the shortest code
    w.put(static_cast<std::uint32_t>(settings.pqIndex), 5);
    if (settings.pqIndex <= 8)
        w.putBit(settings.halfStep);
    if (sequence.quantizer == QuantizerMode::Explicit)
        w.putBit(settings.uniform);
    if (sequence.extendedMotion)
        w.putBit(false); // MVRANGE: the default range
    w.putBit(true);      // MVMODE: quarter pixels, bicubic
    const BitplaneChoice directPlane =
        planeChoice(settings.directPlane, directs, levels.mbWidth, levels.mbHeight);
    writeBitplane(w, directs, levels.mbWidth, levels.mbHeight, directPlane, usage);
    const BitplaneChoice skipPlane = planeChoice(settings.skipPlane, skips, levels.mbWidth, levels.mbHeight);
    writeBitplane(w, skips, levels.mbWidth, levels.mbHeight, skipPlane, usage);
    const bool rawDirects = directPlane.mode == BitplaneMode::Raw,
               rawSkips = skipPlane.mode == BitplaneMode::Raw;
    w.put(static_cast<std::uint32_t>(settings.motionTable), 2);
    w.put(static_cast<std::uint32_t>(settings.cbpTable), 2);
    // Where the sequence lets transform sizes vary, a B picture's blocks are all coded whole.
    if (sequence.variableTransform) {
        w.putBit(true); // TTMBF
        w.put(static_cast<std::uint32_t>(TransformSize::Whole), 2);
    }
    if (settings.tables == 0)
        w.putBit(false);
    else
        w.put(settings.tables == 1 ? 0b10u : 0b11u, 2);
    w.putBit(settings.highMotionDc);

    const auto cbpCodes = interCbpcyCodes(settings.cbpTable);
    const auto writeBlocks = [&](const Planned& p) {
        w.put(cbpCodes[p.cbp]);
        if (usage)
            ++usage->interCbpcy[settings.cbpTable][p.cbp];
        for (int n = 0; n < 6; ++n)
            for (const CoefficientEvent& e : p.events[n])
                coefficients.write(w, set, e);
    };
    std::size_t lastStart = 0;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const BMacroblock& mb = levels.macroblocks[i];
        const Planned& p = planned[i];
        lastStart = w.bitCount();
        if (rawDirects)
            w.putBit(mb.mode == BMode::Direct);
        if (rawSkips)
            w.putBit(p.skipped);
        if (usage) {
            usage->skipped += p.skipped ? 1 : 0;
            ++usage->bModes[static_cast<int>(mb.mode)];
        }
        if (mb.mode == BMode::Direct) {
            if (!p.skipped)
                writeBlocks(p);
            continue;
        }
        // The first differential is the backward one but for a forward macroblock; an interpolated
        // macroblock's marks whether its forward one follows.
        const bool interpolated = mb.mode == BMode::Interpolated;
        const bool more =
            interpolated ? !(p.forwardDifferential == MotionVector{} && p.cbp == 0) : p.cbp != 0;
        if (!p.skipped)
            writeMotionData(w, mb.mode == BMode::Forward ? p.forwardDifferential : p.backwardDifferential,
                            false, more, settings.motionTable, usage);
        // BMVTYPE at one half: backward 0, forward 10, interpolated 11.
        if (mb.mode == BMode::Backward)
            w.putBit(false);
        else
            w.put(interpolated ? 0b11u : 0b10u, 2);
        if (p.skipped || !more)
            continue;
        if (interpolated) {
            writeMotionData(w, p.forwardDifferential, false, p.cbp != 0, settings.motionTable, usage);
            if (p.cbp == 0)
                continue;
        }
        writeBlocks(p);
    }
    while ((rawSkips || rawDirects) && w.bitCount() - lastStart < 2)
        w.putBit(false);
    return w.finish();
}

} // namespace tw::wmv9

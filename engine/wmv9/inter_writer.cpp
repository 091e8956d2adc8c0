#include "engine/wmv9/bit_writer.h"
#include "engine/wmv9/bitplane.h"
#include "engine/wmv9/inter_picture.h"
#include "engine/wmv9/intra_macroblocks.h"
#include "engine/wmv9/transform_signals.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace tw::wmv9 {
CodingSet interCodingSet(int tables, int pqIndex)
{
    if (tables == 1)
        return CodingSet::HighMotionInter;
    if (tables == 2)
        return CodingSet::MidRateInter;
    return pqIndex <= 8 ? CodingSet::HighRateInter : CodingSet::LowMotionInter;
}

namespace {

// What a macroblock sends: its blocks' levels as events, its coded block pattern, and for each
// of its vectors (one, or four) the prediction, the hybrid choice and the differential.
struct PlannedMacroblock
{
    MacroblockEvents events;
    int cbp = 0;
    std::array<Prediction, 4> predictions;
    std::array<bool, 4> fromTop{};
    std::array<MotionVector, 4> differentials{};
    bool skipped = false;
    TransformCodes transforms;
};

void writeMotionMode(BitWriter& w, MotionResolution resolution, int pq)
{
    // The order of the modes' codes (the MVMODE tables of the low rates, PQUANT up to 12, and of
    // the high rates) depends on the quantizer; intensity compensation, never used here, takes
    // the code between.
    const bool high = pq > 12;
    switch (resolution) {
    case MotionResolution::QuarterPixel:
        high ? w.put(0b01, 2) : w.putBit(true);
        return;
    case MotionResolution::HalfPixel:
        w.put(0b001, 3);
        return;
    case MotionResolution::HalfPixelBilinear:
        high ? w.putBit(true) : w.put(0b0000, 4);
        return;
    case MotionResolution::QuarterPixelMixed:
        high ? w.put(0b0000, 4) : w.put(0b01, 2);
        return;
    }
}

BitplaneChoice planeChoice(const std::optional<BitplaneChoice>& given, const std::vector<std::uint8_t>& bits,
                           int mbWidth, int mbHeight)
{
    const BitplaneChoice choice = given ? *given : cheapestBitplane(bits, mbWidth, mbHeight);
    if (!bitplaneModeFits(choice.mode, mbWidth, mbHeight))
        throw std::invalid_argument("a bit plane mode that cannot carry a plane of this size");
    return choice;
}

} // namespace

std::vector<MacroblockEvents> interEvents(const InterLevels& levels, TableUsage* usage)
{
    std::vector<MacroblockEvents> events(levels.macroblocks.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const InterMacroblock& mb = levels.macroblocks[i];
        if (mb.intra)
            continue;
        for (int n = 0; n < 6; ++n)
            events[i][n] = partEvents(mb.blocks[n], mb.transforms[n], usage);
    }
    return events;
}

std::vector<std::uint8_t> writeInterPicture(const SequenceHeader& sequence,
                                            const InterPictureSettings& settings, const InterLevels& levels,
                                            TableUsage* usage)
{
    return writeInterPicture(sequence, settings, levels, interEvents(levels, usage), usage);
}

std::vector<std::uint8_t> writeInterPicture(const SequenceHeader& sequence,
                                            const InterPictureSettings& settings, const InterLevels& levels,
                                            std::vector<MacroblockEvents> events, TableUsage* usage)
{
    if (events.size() != levels.macroblocks.size())
        throw std::invalid_argument("events for another picture's macroblocks");
    if (sequence.dquant != 0)
        throw std::invalid_argument("DQUANT is not written yet");
    const Quantizer quantizer = interQuantizer(sequence, settings);
    const bool halfPixel = settings.resolution == MotionResolution::HalfPixel ||
                           settings.resolution == MotionResolution::HalfPixelBilinear;
    const bool mixed = settings.resolution == MotionResolution::QuarterPixelMixed;
    const CodingSet set = interCodingSet(settings.tables, settings.pqIndex);
    CoefficientWriter coefficients(quantizer.pq, settings.escapeOrder, usage);
    const CodingSet intraSet = intraCodingSet(settings.tables, settings.pqIndex);
    const std::vector<CodedIntra> intra = predictIntraBlocks(levels, settings.intraAcPrediction, usage);

    // The vectors as the predictions see them: each prediction reads only blocks sent before it,
    // so the field may hold every vector from the start.
    VectorField field(levels.mbWidth, levels.mbHeight);
    for (int my = 0; my < levels.mbHeight; ++my)
        for (int mx = 0; mx < levels.mbWidth; ++mx) {
            const InterMacroblock& mb = levels.at(mx, my);
            if (mb.fourVectors && (!mixed || mb.intra))
                throw std::invalid_argument("four vectors in a macroblock of a picture that has one each");
            for (int n = 0; n < 4; ++n) {
                const MotionVector v = mb.intra ? MotionVector{} : mb.lumaVector(n);
                if (!inMotionRange(v) || (halfPixel && ((v.x | v.y) & 1)))
                    throw std::invalid_argument("a motion vector outside the picture's range or resolution");
                field.set(mx, my, n, v);
            }
        }
    // One transform size for the whole picture where its coded blocks all have it.
    std::optional<TransformSize> pictureSize = TransformSize::Whole;
    bool sizeSeen = false;
    for (std::size_t i = 0; i < levels.macroblocks.size(); ++i) {
        const InterMacroblock& mb = levels.macroblocks[i];
        for (int n = 0; n < 6 && !mb.intra; ++n) {
            if (mb.transforms[n] == TransformSize::Whole || events[i][n].empty())
                continue;
            if (!sequence.variableTransform)
                throw std::invalid_argument("a block in parts in a sequence of whole blocks");
            if (sequence.loopFilter)
                throw std::invalid_argument("the loop filter of blocks in parts is not built");
        }
        if (mb.transformCode != TransformCodeChoice::Cheapest)
            pictureSize.reset();
        for (int n = 0; n < 6 && !mb.intra && pictureSize; ++n) {
            if (events[i][n].empty())
                continue;
            if (sizeSeen && mb.transforms[n] != *pictureSize)
                pictureSize.reset();
            else
                pictureSize = mb.transforms[n];
            sizeSeen = true;
        }
    }
    const int transformTable = transformCodeTable(quantizer.pq);
    std::vector<PlannedMacroblock> planned(levels.macroblocks.size());
    std::vector<std::uint8_t> skips(levels.macroblocks.size()), fours(levels.macroblocks.size());
    for (int my = 0; my < levels.mbHeight; ++my)
        for (int mx = 0; mx < levels.mbWidth; ++mx) {
            const std::size_t i = static_cast<std::size_t>(my) * levels.mbWidth + mx;
            const InterMacroblock& mb = levels.macroblocks[i];
            PlannedMacroblock& p = planned[i];
            for (int n = 0; n < 6; ++n) {
                p.events[n] = mb.intra ? intra[i].events[n] : std::move(events[i][n]);
                coefficients.plan(mb.intra && n < 4 ? intraSet : set, p.events[n]);
                if (!p.events[n].empty())
                    p.cbp |= 1 << (5 - n);
            }
            if (mb.intra)
                continue;
            fours[i] = mb.fourVectors;
            // Skipped: no levels, and each vector the one its prediction gives, the hybrid
            // choice being free.
            bool predicted = true;
            for (int n = 0; n < (mb.fourVectors ? 4 : 1); ++n) {
                p.predictions[n] = predictVector(field, mx, my, n, !mb.fourVectors);
                const MotionVector mv = mb.lumaVector(n);
                const MotionVector against = p.predictions[n].against(mv, p.fromTop[n]);
                p.differentials[n] = {mv.x - against.x, mv.y - against.y};
                predicted = predicted && p.differentials[n] == MotionVector{};
                // A four-vector macroblock's pattern marks the luma blocks that send vector data.
                if (mb.fourVectors && !(p.differentials[n] == MotionVector{}))
                    p.cbp |= 1 << (5 - n);
            }
            p.skipped =
                predicted && !mb.emptyPattern &&
                std::all_of(p.events.begin(), p.events.end(), [](const auto& e) { return e.empty(); });
            if (sequence.variableTransform && !p.skipped) {
                std::array<unsigned, 6> parts{};
                for (int n = 0; n < 6; ++n)
                    parts[n] = p.events[n].empty() ? 0 : codedParts(mb.blocks[n], mb.transforms[n]);
                p.transforms = transformCodes(mb.transforms, parts, pictureSize, transformTable,
                                              !mb.fourVectors && mb.emptyPattern, usage, mb.transformCode);
            }
        }

    BitWriter w;
    if (sequence.frameInterpolation)
        w.putBit(false);
    w.put(static_cast<std::uint32_t>(settings.frameCount & 3), 2);
    if (sequence.rangeReduction)
        w.putBit(false);
    w.putBit(true); // picture type: P
    w.put(static_cast<std::uint32_t>(settings.pqIndex), 5);
    if (settings.pqIndex <= 8)
        w.putBit(settings.halfStep);
    if (sequence.quantizer == QuantizerMode::Explicit)
        w.putBit(settings.uniform);
    if (sequence.extendedMotion)
        w.putBit(false); // MVRANGE: the default range
    if (sequence.multiResolution)
        w.put(0, 2); // RESPIC: full resolution
    writeMotionMode(w, settings.resolution, quantizer.pq);
    if (usage)
        ++usage->motionModes[quantizer.pq > 12][static_cast<int>(settings.resolution)];
    // The planes go ahead of the macroblocks unless sent raw, in them.
    bool rawFours = false;
    if (mixed) {
        const BitplaneChoice fourPlane =
            planeChoice(settings.fourVectorPlane, fours, levels.mbWidth, levels.mbHeight);
        writeBitplane(w, fours, levels.mbWidth, levels.mbHeight, fourPlane, usage);
        rawFours = fourPlane.mode == BitplaneMode::Raw;
    }
    for (std::size_t i = 0; i < planned.size(); ++i)
        skips[i] = planned[i].skipped;
    const BitplaneChoice skipPlane = planeChoice(settings.skipPlane, skips, levels.mbWidth, levels.mbHeight);
    writeBitplane(w, skips, levels.mbWidth, levels.mbHeight, skipPlane, usage);
    const bool rawSkips = skipPlane.mode == BitplaneMode::Raw;
    w.put(static_cast<std::uint32_t>(settings.motionTable), 2);
    w.put(static_cast<std::uint32_t>(settings.cbpTable), 2);
    if (sequence.variableTransform) {
        w.putBit(pictureSize.has_value()); // TTMBF
        if (pictureSize) {
            w.put(static_cast<std::uint32_t>(*pictureSize), 2);
            if (usage)
                ++usage->pictureTransforms[static_cast<int>(*pictureSize)];
        }
    }
    if (settings.tables == 0)
        w.putBit(false);
    else
        w.put(settings.tables == 1 ? 0b10u : 0b11u, 2);
    w.putBit(settings.highMotionDc);

    const auto cbpCodes = interCbpcyCodes(settings.cbpTable);
    const auto writePattern = [&](int cbp) {
        w.put(cbpCodes[cbp]);
        if (usage)
            ++usage->interCbpcy[settings.cbpTable][cbp];
    };
    const auto writeHybrid = [&](const PlannedMacroblock& p, int n) {
        if (!p.predictions[n].hybrid)
            return;
        w.putBit(p.fromTop[n]);
        if (usage)
            ++usage->hybridChoices[p.fromTop[n]];
    };
    std::size_t lastStart = 0;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        const InterMacroblock& mb = levels.macroblocks[i];
        const PlannedMacroblock& p = planned[i];
        lastStart = w.bitCount();
        if (rawFours)
            w.putBit(mb.fourVectors);
        if (mb.intra) {
            writeIntraMacroblock(w, intra[i], p.events, settings, quantizer.pq, set, rawSkips, coefficients,
                                 usage);
            continue;
        }
        if (rawSkips)
            w.putBit(p.skipped);
        if (usage && p.skipped)
            ++usage->skipped;
        if (usage && mb.fourVectors) {
            ++usage->fourVectorMacroblocks;
            usage->fourVectorSkipped += p.skipped ? 1 : 0;
        }
        if (mb.fourVectors) {
            if (!p.skipped)
                writePattern(p.cbp);
            for (int n = 0; n < 4; ++n) {
                if (!p.skipped && (p.cbp & (1 << (5 - n))))
                    writeMotionData(w, p.differentials[n], halfPixel, !p.events[n].empty(),
                                    settings.motionTable, usage);
                writeHybrid(p, n);
            }
        } else {
            const bool coded = p.cbp != 0 || mb.emptyPattern;
            if (!p.skipped)
                writeMotionData(w, p.differentials[0], halfPixel, coded, settings.motionTable, usage);
            writeHybrid(p, 0);
            if (p.skipped || !coded)
                continue;
            writePattern(p.cbp);
        }
        if (p.skipped)
            continue;
        if (p.transforms.macroblock)
            w.put(*p.transforms.macroblock);
        for (int n = 0; n < 6; ++n) {
            for (const Vlc& code : p.transforms.blocks[n])
                w.put(code);
            for (const CoefficientEvent& e : p.events[n])
                coefficients.write(w, set, e);
        }
    }
    // Decoders take a macroblock whose skip or vector-count bit is raw to need two bits at least: a last
    // skipped macroblock at the very end of the picture would be taken for a picture cut short.
    while ((rawSkips || rawFours) && w.bitCount() - lastStart < 2)
        w.putBit(false);
    return w.finish();
}

} // namespace tw::wmv9

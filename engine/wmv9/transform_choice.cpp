#include "engine/wmv9/transform_choice.h"

#include "engine/wmv9/part_transform.h"
#include "engine/wmv9/transform_signals.h"

#include <algorithm>
#include <array>

namespace tw::wmv9 {
namespace {

// The squared pixel error of a position's coefficient error, by size (as partCoefficientWeight).
struct Weights
{
    std::array<std::array<double, 64>, kTransformSizes> of{};
    Weights()
    {
        for (int s = 0; s < kTransformSizes; ++s)
            for (int i = 0; i < 64; ++i)
                of[s][i] = partCoefficientWeight(static_cast<TransformSize>(s), i) / 65536.0;
    }
};

const Weights& weights()
{
    static const Weights w;
    return w;
}

struct PartWorth
{
    double gain = 0; // the squared error its levels take away
    int bits = 0;
};

// A part's levels in its scan from its corner: their bits, and what they take away of the error
// the coefficients leave uncoded.
PartWorth partWorth(const Coefficients& coefficients, const Levels& levels, int corner,
                    std::span<const std::uint8_t> scan, const std::array<double, 64>& weight,
                    const Quantizer& quantizer, CodingSet set)
{
    PartWorth out;
    int run = 0, pending = 0, pendingRun = 0;
    for (const std::uint8_t at : scan) {
        const int position = corner + at;
        const int level = levels[position];
        if (level == 0) {
            ++run;
            continue;
        }
        const double c = coefficients[position], e = c - quantizer.dequantizeAc(level);
        out.gain += weight[position] * (c * c - e * e);
        if (pending != 0)
            out.bits += eventBits(set, false, pendingRun, pending);
        pending = level;
        pendingRun = run;
        run = 0;
    }
    if (pending != 0)
        out.bits += eventBits(set, true, pendingRun, pending);
    return out;
}

} // namespace

TransformSize chooseTransformSize(const Samples& residual, Levels& levels, const Quantizer& quantizer,
                                  CodingSet set, double lambda, int codeTable, int limit, double blockBits,
                                  LevelWorth& worth, double& advantage)
{
    // J against the block left out. The whole block as level_choice left it: what its levels
    // take away, less their bits.
    double best = 0;
    const bool whole = std::any_of(levels.begin(), levels.end(), [](std::int16_t l) { return l != 0; });
    if (whole)
        best = -worth.gain + lambda * (worth.bits + blockBits);
    const double wholeCost = best;
    TransformSize chosen = TransformSize::Whole;
    std::array<Coefficients, 3> transformed;
    forwardPartTransforms(residual, transformed[0], transformed[1], transformed[2]);
    for (const TransformSize size :
         {TransformSize::Halves8x4, TransformSize::Halves4x8, TransformSize::Quarters}) {
        const Coefficients& coefficients = transformed[static_cast<int>(size) - 1];
        Levels parts;
        quantizer.quantizeAcBlock(coefficients, parts, 0, limit, kInterRounding);
        const auto scan = partScan(size);
        const auto& weight = weights().of[static_cast<int>(size)];
        unsigned mask = 0;
        double cost = 0, gain = 0, bits = 0;
        for (int j = 0; j < partCount(size); ++j) {
            const PartShape p = partShape(size, j);
            const int corner = p.y * 8 + p.x;
            int any = 0;
            for (int r = 0; r < p.height; ++r)
                for (int c = 0; c < p.width; ++c)
                    any |= parts[corner + r * 8 + c];
            if (any == 0)
                continue;
            const PartWorth w = partWorth(coefficients, parts, corner, scan, weight, quantizer, set);
            // Each part kept only where its levels pay for their bits.
            if (w.bits > 0 && w.gain > lambda * w.bits) {
                mask |= 1u << j;
                cost += lambda * w.bits - w.gain;
                gain += w.gain;
                bits += w.bits;
                continue;
            }
            for (int r = 0; r < p.height; ++r)
                for (int c = 0; c < p.width; ++c)
                    parts[corner + r * 8 + c] = 0;
        }
        // Leaving the block out is the whole block's choice, made already.
        if (mask == 0)
            continue;
        const int named = transformCodeBits(size, mask, codeTable);
        cost += lambda * (blockBits + named);
        if (cost < best) {
            best = cost;
            chosen = size;
            levels = parts;
            worth = {gain, bits + named};
        }
    }
    advantage = wholeCost - best;
    return chosen;
}

} // namespace tw::wmv9

#pragma once
// A picture's quantizer: PQUANT, the half step and the choice of uniform or non-uniform
// reconstruction, and how levels and coefficients turn into each other.
#include "engine/wmv9/tables.h"

#include <cstdint>
#include <cstdlib>

namespace tw::wmv9 {

struct Quantizer
{
    int pq = 1;            // 1..31
    bool halfStep = false; // HALFQP
    bool uniform = true;

    int acStep() const { return 2 * pq + (halfStep ? 1 : 0); }
    int dcStep() const { return dcStepSize(pq); }

    std::int32_t dequantizeAc(int level) const
    {
        if (level == 0)
            return 0;
        const std::int32_t value = level * acStep();
        if (uniform)
            return value;
        return value + (level < 0 ? -pq : pq);
    }

    // The nearest level, ties towards zero; the non-uniform quantizer's offset widens the zero.
    int quantizeAc(std::int32_t coefficient) const
    {
        const int magnitude = std::abs(coefficient) - (uniform ? 0 : pq);
        if (magnitude <= 0)
            return 0;
        const int level = (2 * magnitude + acStep() - 1) / (2 * acStep());
        return coefficient < 0 ? -level : level;
    }

    int quantizeDc(std::int32_t coefficient) const
    {
        const int step = dcStep();
        return coefficient >= 0 ? (coefficient + step / 2) / step : -((-coefficient + step / 2) / step);
    }
};

} // namespace tw::wmv9

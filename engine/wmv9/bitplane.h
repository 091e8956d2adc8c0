#pragma once
// Bit planes: one bit per macroblock (here, whether it is skipped), sent ahead of the
// macroblocks in one of seven modes, or raw, a bit in each macroblock.
#include "engine/wmv9/bit_writer.h"
#include "engine/wmv9/table_usage.h"

#include <cstdint>
#include <vector>

namespace tw::wmv9 {

enum class BitplaneMode : std::uint8_t { Raw, Norm2, Diff2, Norm6, Diff6, RowSkip, ColSkip };

struct BitplaneChoice
{
    BitplaneMode mode = BitplaneMode::Raw;
    bool invert = false;
};

// Whether a mode can carry a plane of that size (norm-2 on a single column of odd length cannot,
// as the decoders read it).
bool bitplaneModeFits(BitplaneMode mode, int width, int height);

// The plane's header and, but for raw, its bits; `plane` holds width * height bits in rows.
void writeBitplane(BitWriter& w, const std::vector<std::uint8_t>& plane, int width, int height,
                   BitplaneChoice choice, TableUsage* usage = nullptr);

// The mode and inversion that send the plane in the fewest bits, the raw bits counted too.
BitplaneChoice cheapestBitplane(const std::vector<std::uint8_t>& plane, int width, int height);

} // namespace tw::wmv9

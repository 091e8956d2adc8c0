#pragma once
// How a predicted block coded in parts turns into events, and what an inter picture sends of its
// blocks' transform sizes: one size for the whole picture where all its coded blocks share it,
// else a code in each macroblock with coded blocks, macroblock-wide where that is cheaper.
#include "engine/wmv9/bit_writer.h"
#include "engine/wmv9/block_coder.h"
#include "engine/wmv9/table_usage.h"
#include "engine/wmv9/transform_types.h"

#include <array>
#include <optional>
#include <vector>

namespace tw::wmv9 {

// Which parts of a block hold levels (bit j: part j).
unsigned codedParts(const Levels& levels, TransformSize size);

// The events of a block of a size: each coded part's in its scan, one after the other, each
// ending with its last. Counts the scan indices in `usage` when given.
std::vector<CoefficientEvent> partEvents(const Levels& levels, TransformSize size, TableUsage* usage);

// How TTMB names a macroblock's sizes: the cheaper way, or one the tests ask for, to show that
// each code decodes (a picture with any macroblock that asks names the sizes in each macroblock).
enum class TransformCodeChoice : std::uint8_t { Cheapest, BlockByBlock, WholeMacroblock };

// The codes of one macroblock's transform sizes: what goes ahead of its blocks (TTMB) and ahead
// of each coded block's events.
struct TransformCodes
{
    std::optional<Vlc> macroblock;
    std::array<std::vector<Vlc>, 6> blocks;
};

// For the inter blocks' sizes and coded parts (0: the block not coded) of a macroblock, with the
// picture's one size (`pictureSize`) or none. `due` says the macroblock sends TTMB even with no
// coded block (a one-vector macroblock sent with an empty pattern). Counts the codes in `usage`.
TransformCodes transformCodes(const std::array<TransformSize, 6>& sizes, const std::array<unsigned, 6>& parts,
                              std::optional<TransformSize> pictureSize, int table, bool due,
                              TableUsage* usage, TransformCodeChoice choice = TransformCodeChoice::Cheapest);

// The bits a block of a size and coded parts adds in the codes, about: where each block names its
// own, as most do where sizes vary.
int transformCodeBits(TransformSize size, unsigned parts, int table);

} // namespace tw::wmv9

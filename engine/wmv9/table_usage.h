#pragma once
// How often each entry of the code tables was written: the tests use it to show that every
// entry has been through the decoder.
#include "engine/wmv9/tables.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tw::wmv9 {

struct TableUsage
{
    // By coding set, by entry index (the escape included).
    std::array<std::vector<std::uint32_t>, kCodingSetCount> runLevel;
    // Escapes that add the run's longest level, by coding set, by last, by run.
    std::array<std::array<std::vector<std::uint32_t>, 2>, kCodingSetCount> levelEscapes;
    // Escapes that add the level's longest run, by coding set, by last, by level.
    std::array<std::array<std::vector<std::uint32_t>, 2>, kCodingSetCount> runEscapes;
    // Fixed-length escapes: by the size of the level (1..11 with PQUANT below 8, 2..8 above)
    // and of the run (3..6), as the picture announced them.
    std::array<std::uint32_t, 12> escapeLevelSizeFine{};
    std::array<std::uint32_t, 9> escapeLevelSizeCoarse{};
    std::array<std::uint32_t, 7> escapeRunSize{};
    // DC differentials: [TRANSDCTAB][chroma][index]; escapes by their extra bits (PQUANT 1, 2, other).
    std::array<std::array<std::array<std::uint32_t, 120>, 2>, 2> dc{};
    std::array<std::uint32_t, 3> dcEscapesByQuantizer{};
    std::array<std::uint32_t, 64> intraCbpcy{};
    // Inter pictures: coded block patterns by CBPTAB; vector differentials by MVTAB and index;
    // the hybrid prediction's choices (left, top); skipped macroblocks.
    std::array<std::array<std::uint32_t, 64>, 4> interCbpcy{};
    std::array<std::array<std::uint32_t, 73>, 4> motionDifferential{};
    std::array<std::uint32_t, 2> hybridChoices{};
    std::uint32_t skipped = 0;
    // MVMODE codes: by whether PQUANT is above 12, by the picture's motion resolution.
    std::array<std::array<std::uint32_t, 4>, 2> motionModes{};
    // B pictures' macroblocks by mode: direct, forward, backward, interpolated (BMVTYPE's codes
    // but for the direct ones).
    std::array<std::uint32_t, 4> bModes{};
    // Macroblocks with four vectors, and those of them skipped.
    std::uint32_t fourVectorMacroblocks = 0, fourVectorSkipped = 0;
    // Bit planes: by coding mode, by inversion; norm-2 pairs and norm-6 tiles by their bits.
    std::array<std::array<std::uint32_t, 2>, 7> bitplaneModes{};
    std::array<std::uint32_t, 4> norm2{};
    std::array<std::uint32_t, 64> norm6{};
    // Coefficients coded at each scan index, by scan.
    std::array<std::array<std::uint32_t, 64>, 4> scanPositions{};
    // Transform sizes: the pictures' one size (TTFRM) by size; TTMB by code table and index (its
    // macroblock-wide codes after the eight kinds); TTBLK by code table and kind; SUBBLKPAT by code
    // table and coded quarters less one; the patterns of halves by coded halves less one; the
    // coefficients coded at each scan index of the parts, by size (8x4, 4x8, 4x4).
    std::array<std::uint32_t, 4> pictureTransforms{};
    std::array<std::array<std::uint32_t, 16>, 3> macroblockTransforms{};
    std::array<std::array<std::uint32_t, 8>, 3> blockTransforms{};
    std::array<std::array<std::uint32_t, 15>, 3> quarterPatterns{};
    std::array<std::uint32_t, 3> halvesPatterns{};
    std::array<std::array<std::uint32_t, 32>, 3> partScanPositions{};

    TableUsage()
    {
        for (int s = 0; s < kCodingSetCount; ++s) {
            const RunLevelTable& t = runLevelTable(static_cast<CodingSet>(s));
            runLevel[s].assign(t.size(), 0);
            for (int last = 0; last < 2; ++last) {
                levelEscapes[s][last].assign(t.runCount(last), 0);
                runEscapes[s][last].assign(t.longestLevel(last, 0) + 1, 0);
            }
        }
    }
};

} // namespace tw::wmv9

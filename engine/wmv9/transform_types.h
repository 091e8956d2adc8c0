#pragma once
// Transform sizes chosen per block in inter pictures: an 8x8 block is coded whole, as two 8x4
// halves (top, bottom), as two 4x8 halves (left, right), or as four 4x4 quarters (in rows), each
// part with its own scan and coded or not on its own. A block's levels stay in the 8x8 layout
// (row * 8 + column): a part's coefficient (r, c) lies at its corner plus (r, c).
//
// What the picture, macroblock and block layers send for it: the picture says one size for all
// its blocks (TTMBF, TTFRM) or leaves it to each macroblock (TTMB), whose code names the first
// coded block's size and parts and says whether every other coded block has that size too;
// where not, each of those names its own (TTBLK). Which halves are coded follows a block whose
// size alone was named (a pattern of halves), which quarters every block of 4x4 (SUBBLKPAT).
// The codes depend on PQUANT (transformCodeTable). They were found by writing each candidate
// code into pictures and reading what FFmpeg's decoder rebuilt from them; the tests write every
// one and decode it back.
#include "engine/wmv9/bit_writer.h"

#include <cstdint>
#include <span>

namespace tw::wmv9 {

// In the order of TTFRM's values.
enum class TransformSize : std::uint8_t { Whole, Halves8x4, Halves4x8, Quarters };
inline constexpr int kTransformSizes = 4;

inline int partCount(TransformSize size)
{
    return size == TransformSize::Whole ? 1 : size == TransformSize::Quarters ? 4 : 2;
}

// Part j's width, height and corner in the block.
struct PartShape
{
    int width, height, x, y;
};
inline PartShape partShape(TransformSize size, int j)
{
    switch (size) {
    case TransformSize::Whole:
        return {8, 8, 0, 0};
    case TransformSize::Halves8x4:
        return {8, 4, 0, 4 * j};
    case TransformSize::Halves4x8:
        return {4, 8, 4 * j, 0};
    case TransformSize::Quarters:
        break;
    }
    return {4, 4, 4 * (j & 1), 4 * (j >> 1)};
}

// Scan index -> position in a part, row * 8 + column from the part's corner. The whole block's
// is scanOrder(Scan::Inter).
std::span<const std::uint8_t> partScan(TransformSize size);

// Which code tables a picture's quantizer takes: 0 below PQUANT 5, 1 below 13, 2 from 13 up.
inline int transformCodeTable(int pq)
{
    return pq < 5 ? 0 : pq < 13 ? 1 : 2;
}

// What a TTMB or TTBLK code names: a size, and for halves which are coded. Its value is the
// index the tables below take (and, plus 8, TTMB's macroblock-wide codes).
enum class TransformKind : std::uint8_t {
    Whole,
    Bottom8x4,
    Top8x4,
    Both8x4,
    Right4x8,
    Left4x8,
    Both4x8,
    Quarters,
};
inline constexpr int kTransformKinds = 8;

// The kind a block of a size with its parts' coded mask (bit j: part j) is named by; a mask of
// quarters is sent after it (SUBBLKPAT).
TransformKind transformKind(TransformSize size, unsigned codedParts);

// TTMB: `wholeMacroblock` says every coded block of the macroblock has the first one's size.
Vlc macroblockTransformCode(int table, TransformKind kind, bool wholeMacroblock);
// TTBLK, of each coded block after the first where TTMB did not name them all.
Vlc blockTransformCode(int table, TransformKind kind);
// SUBBLKPAT: which of a 4x4 block's quarters are coded (bit j: quarter j), 1..15.
Vlc quarterPatternCode(int table, unsigned codedParts);
// Which halves are coded where only the size was named: 1 the first, 2 the second, 3 both.
Vlc halvesPatternCode(unsigned codedParts);

} // namespace tw::wmv9

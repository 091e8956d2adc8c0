#include "engine/wmv9/table_text.h"
#include "engine/wmv9/transform_types.h"

#include <array>

namespace tw::wmv9 {
namespace {

// By code table (transformCodeTable), by kind; TTMB's macroblock-wide codes after the eight.
constexpr const char* kMacroblockCodes[3][16] = {
    {"11", "101110", "1011111", "00", "10110", "10101", "01", "100", "10100", "1011110001", "101111001",
     "101111011", "101111000000", "101111000001", "10111100001", "101111010"},
    {"110", "0110", "0011", "0111", "1111", "1110", "000", "010", "10", "0010100", "0010001", "001011",
     "001001", "00100001", "0010101", "00100000"},
    {"110", "000", "1110", "00101", "010", "011", "0011", "1111", "10", "0010000001", "00100001", "001001",
     "00100000001", "001000001", "0010001", "00100000000"},
};
constexpr const char* kBlockCodes[3][8] = {
    {"11", "10001", "10000", "00", "10010", "10011", "01", "101"},
    {"11", "1000", "1001", "011", "000", "001", "101", "010"},
    {"01", "100", "1011", "1010", "110", "111", "000", "001"},
};
// By code table, by the mask of coded quarters less one (bit j: quarter j, in rows).
constexpr const char* kQuarterCodes[3][15] = {
    {"01010", "01011", "00110", "01100", "01000", "011010", "01111", "01110", "011011", "01001", "0001",
     "00111", "0000", "0010", "1"},
    {"1101", "1111", "0011", "000", "1001", "00100", "10110", "1110", "00101", "1010", "11000", "1000",
     "11001", "10111", "01"},
    {"011", "010", "0001", "110", "0011", "00000", "10010", "101", "00001", "1000", "10011", "0010", "11101",
     "11100", "1111"},
};

// Scan index -> row * 8 + column in the part.
constexpr std::uint8_t kScan8x4[32] = {
    0,  1,  2,  8,  3,  9, 10, 16, 4,  11, 17, 24, 18, 12, 5,  19,
    25, 13, 20, 26, 27, 6, 21, 28, 14, 22, 29, 7,  30, 15, 23, 31,
};
constexpr std::uint8_t kScan4x8[32] = {
    0,  8,  1,  16, 9,  24, 17, 2,  32, 10, 25, 40, 18, 48, 33, 26,
    56, 41, 34, 3,  49, 57, 11, 42, 19, 50, 27, 58, 35, 43, 51, 59,
};
constexpr std::uint8_t kScan4x4[16] = {0, 8, 16, 1, 9, 24, 17, 2, 10, 18, 25, 3, 11, 26, 19, 27};

template <std::size_t Tables, std::size_t N>
std::array<std::array<Vlc, N>, Tables> parsedTables(const char* const (&codes)[Tables][N])
{
    std::array<std::array<Vlc, N>, Tables> out{};
    for (std::size_t t = 0; t < Tables; ++t)
        out[t] = parsed(codes[t]);
    return out;
}

void checkTable(int table)
{
    if (table < 0 || table > 2)
        throw std::invalid_argument("a transform code table outside 0..2");
}

} // namespace

std::span<const std::uint8_t> partScan(TransformSize size)
{
    switch (size) {
    case TransformSize::Halves8x4:
        return kScan8x4;
    case TransformSize::Halves4x8:
        return kScan4x8;
    case TransformSize::Quarters:
        return kScan4x4;
    case TransformSize::Whole:
        break;
    }
    return scanOrder(Scan::Inter);
}

TransformKind transformKind(TransformSize size, unsigned codedParts)
{
    switch (size) {
    case TransformSize::Whole:
        return TransformKind::Whole;
    case TransformSize::Quarters:
        return TransformKind::Quarters;
    case TransformSize::Halves8x4:
        return codedParts == 1   ? TransformKind::Top8x4
               : codedParts == 2 ? TransformKind::Bottom8x4
                                 : TransformKind::Both8x4;
    case TransformSize::Halves4x8:
        break;
    }
    return codedParts == 1   ? TransformKind::Left4x8
           : codedParts == 2 ? TransformKind::Right4x8
                             : TransformKind::Both4x8;
}

Vlc macroblockTransformCode(int table, TransformKind kind, bool wholeMacroblock)
{
    static const auto codes = parsedTables(kMacroblockCodes);
    checkTable(table);
    return codes[table][static_cast<int>(kind) + (wholeMacroblock ? kTransformKinds : 0)];
}

Vlc blockTransformCode(int table, TransformKind kind)
{
    static const auto codes = parsedTables(kBlockCodes);
    checkTable(table);
    return codes[table][static_cast<int>(kind)];
}

Vlc quarterPatternCode(int table, unsigned codedParts)
{
    static const auto codes = parsedTables(kQuarterCodes);
    checkTable(table);
    if (codedParts < 1 || codedParts > 15)
        throw std::invalid_argument("a pattern of quarters with none or more than four");
    return codes[table][codedParts - 1];
}

Vlc halvesPatternCode(unsigned codedParts)
{
    if (codedParts < 1 || codedParts > 3)
        throw std::invalid_argument("a pattern of halves with none or more than two");
    return codedParts == 3 ? vlcFromString("0") : codedParts == 2 ? vlcFromString("10") : vlcFromString("11");
}

} // namespace tw::wmv9

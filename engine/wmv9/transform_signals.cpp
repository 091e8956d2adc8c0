#include "engine/wmv9/transform_signals.h"

#include <stdexcept>

namespace tw::wmv9 {
namespace {

// The code of a block's coded parts where only its size was named (none for a whole block).
std::optional<Vlc> partsCode(TransformSize size, unsigned parts, int table, TableUsage* usage)
{
    if (size == TransformSize::Whole)
        return std::nullopt;
    if (size == TransformSize::Quarters) {
        if (usage)
            ++usage->quarterPatterns[table][parts - 1];
        return quarterPatternCode(table, parts);
    }
    if (usage)
        ++usage->halvesPatterns[parts - 1];
    return halvesPatternCode(parts);
}

int bitsOf(const std::vector<Vlc>& codes)
{
    int bits = 0;
    for (const Vlc& c : codes)
        bits += c.length;
    return bits;
}

} // namespace

unsigned codedParts(const Levels& levels, TransformSize size)
{
    unsigned mask = 0;
    for (int j = 0; j < partCount(size); ++j) {
        const PartShape p = partShape(size, j);
        for (int r = 0; r < p.height && !(mask & (1u << j)); ++r)
            for (int c = 0; c < p.width; ++c)
                if (levels[(p.y + r) * 8 + p.x + c] != 0) {
                    mask |= 1u << j;
                    break;
                }
    }
    return mask;
}

std::vector<CoefficientEvent> partEvents(const Levels& levels, TransformSize size, TableUsage* usage)
{
    if (size == TransformSize::Whole)
        return coefficientEvents(levels, Scan::Inter, 0, usage);
    const std::span<const std::uint8_t> scan = partScan(size);
    std::vector<CoefficientEvent> events;
    for (int j = 0; j < partCount(size); ++j) {
        const PartShape p = partShape(size, j);
        const int corner = p.y * 8 + p.x;
        int run = 0;
        const std::size_t first = events.size();
        for (std::size_t i = 0; i < scan.size(); ++i) {
            const int level = levels[corner + scan[i]];
            if (level == 0) {
                ++run;
                continue;
            }
            events.push_back({run, level, false});
            run = 0;
            if (usage)
                ++usage->partScanPositions[static_cast<int>(size) - 1][i];
        }
        if (events.size() > first)
            events.back().last = true;
    }
    return events;
}

TransformCodes transformCodes(const std::array<TransformSize, 6>& sizes, const std::array<unsigned, 6>& parts,
                              std::optional<TransformSize> pictureSize, int table, bool due,
                              TableUsage* usage, TransformCodeChoice choice)
{
    TransformCodes out;
    int first = -1;
    bool oneSize = true;
    for (int n = 0; n < 6; ++n) {
        if (parts[n] == 0)
            continue;
        if (pictureSize && sizes[n] != *pictureSize)
            throw std::invalid_argument("a block of another transform size than its picture's");
        if (first < 0)
            first = n;
        oneSize = oneSize && sizes[n] == sizes[first];
    }
    if (pictureSize) {
        // Each coded block says which of its parts are coded.
        for (int n = 0; n < 6; ++n)
            if (parts[n] != 0)
                if (const std::optional<Vlc> code = partsCode(sizes[n], parts[n], table, usage))
                    out.blocks[n].push_back(*code);
        return out;
    }
    if (first < 0) {
        if (due) {
            // Nothing follows it: the cheapest code will do.
            out.macroblock = macroblockTransformCode(table, TransformKind::Whole, false);
            if (usage)
                ++usage->macroblockTransforms[table][static_cast<int>(TransformKind::Whole)];
        }
        return out;
    }
    // Block by block: the first named by TTMB, the others by TTBLK, quarters with their patterns.
    TransformCodes byBlock;
    std::array<int, 6> kinds{};
    for (int n = first; n < 6; ++n) {
        if (parts[n] == 0)
            continue;
        const TransformKind kind = transformKind(sizes[n], parts[n]);
        kinds[n] = static_cast<int>(kind);
        if (n == first)
            byBlock.macroblock = macroblockTransformCode(table, kind, false);
        else
            byBlock.blocks[n].push_back(blockTransformCode(table, kind));
        if (sizes[n] == TransformSize::Quarters)
            byBlock.blocks[n].push_back(quarterPatternCode(table, parts[n]));
    }
    // Macroblock-wide: the first block's kind, then each other block's parts.
    TransformCodes wide;
    if (oneSize) {
        wide.macroblock = macroblockTransformCode(table, transformKind(sizes[first], parts[first]), true);
        for (int n = first; n < 6; ++n) {
            if (parts[n] == 0)
                continue;
            if (sizes[n] == TransformSize::Quarters)
                wide.blocks[n].push_back(quarterPatternCode(table, parts[n]));
            else if (n != first && sizes[n] != TransformSize::Whole)
                wide.blocks[n].push_back(halvesPatternCode(parts[n]));
        }
    }
    int byBlockBits = byBlock.macroblock->length, wideBits = oneSize ? wide.macroblock->length : 1 << 20;
    for (int n = 0; n < 6; ++n) {
        byBlockBits += bitsOf(byBlock.blocks[n]);
        wideBits += oneSize ? bitsOf(wide.blocks[n]) : 0;
    }
    if (choice == TransformCodeChoice::WholeMacroblock && !oneSize)
        throw std::invalid_argument("a macroblock-wide transform code for blocks of different sizes");
    const bool useWide = choice == TransformCodeChoice::WholeMacroblock ||
                         (choice == TransformCodeChoice::Cheapest && oneSize && wideBits < byBlockBits);
    out = useWide ? wide : byBlock;
    if (usage) {
        ++usage->macroblockTransforms[table][kinds[first] + (useWide ? kTransformKinds : 0)];
        for (int n = first; n < 6; ++n) {
            if (parts[n] == 0)
                continue;
            if (sizes[n] == TransformSize::Quarters)
                ++usage->quarterPatterns[table][parts[n] - 1];
            else if (useWide && n != first && sizes[n] != TransformSize::Whole)
                ++usage->halvesPatterns[parts[n] - 1];
            if (!useWide && n != first)
                ++usage->blockTransforms[table][kinds[n]];
        }
    }
    return out;
}

int transformCodeBits(TransformSize size, unsigned parts, int table)
{
    int bits = blockTransformCode(table, transformKind(size, parts)).length;
    if (size == TransformSize::Quarters)
        bits += quarterPatternCode(table, parts).length;
    return bits;
}

} // namespace tw::wmv9

#include "engine/wmv9/bitplane.h"

#include "engine/wmv9/tables.h"

#include <algorithm>

namespace tw::wmv9 {
namespace {

void rowSkip(BitWriter& w, const std::vector<std::uint8_t>& p, int width, int x0, int x1, int y0, int y1)
{
    for (int y = y0; y < y1; ++y) {
        const bool any = std::any_of(p.begin() + y * width + x0, p.begin() + y * width + x1,
                                     [](std::uint8_t b) { return b; });
        w.putBit(any);
        if (any)
            for (int x = x0; x < x1; ++x)
                w.putBit(p[y * width + x]);
    }
}

void colSkip(BitWriter& w, const std::vector<std::uint8_t>& p, int width, int x0, int x1, int height)
{
    for (int x = x0; x < x1; ++x) {
        bool any = false;
        for (int y = 0; y < height; ++y)
            any = any || p[y * width + x];
        w.putBit(any);
        if (any)
            for (int y = 0; y < height; ++y)
                w.putBit(p[y * width + x]);
    }
}

void norm2(BitWriter& w, const std::vector<std::uint8_t>& p, TableUsage* usage)
{
    // The plane as one line in raster order: an odd first bit alone, then pairs.
    std::size_t i = 0;
    if (p.size() % 2) {
        w.putBit(p[0]);
        i = 1;
    }
    for (; i < p.size(); i += 2) {
        const int pair = p[i] | (p[i + 1] << 1);
        w.put(norm2Codes()[pair]);
        if (usage)
            ++usage->norm2[pair];
    }
}

void norm6(BitWriter& w, const std::vector<std::uint8_t>& p, int width, int height, TableUsage* usage)
{
    const auto tile = [&](int bits) {
        w.put(norm6Codes()[bits]);
        if (usage)
            ++usage->norm6[bits];
    };
    const auto at = [&](int x, int y) { return p[y * width + x]; };
    if (height % 3 == 0 && width % 3 != 0) {
        // Tiles two wide and three high, from the right; a left column over when the width is odd.
        for (int y = 0; y < height; y += 3)
            for (int x = width & 1; x < width; x += 2)
                tile(at(x, y) | at(x + 1, y) << 1 | at(x, y + 1) << 2 | at(x + 1, y + 1) << 3 |
                     at(x, y + 2) << 4 | at(x + 1, y + 2) << 5);
        if (width & 1)
            colSkip(w, p, width, 0, 1, height);
        return;
    }
    // Tiles three wide and two high, from the right and the bottom; the columns and row over.
    const int x0 = width % 3, y0 = height & 1;
    for (int y = y0; y < height; y += 2)
        for (int x = x0; x < width; x += 3)
            tile(at(x, y) | at(x + 1, y) << 1 | at(x + 2, y) << 2 | at(x, y + 1) << 3 |
                 at(x + 1, y + 1) << 4 | at(x + 2, y + 1) << 5);
    if (x0)
        colSkip(w, p, width, 0, x0, height);
    if (y0)
        rowSkip(w, p, width, x0, width, 0, 1);
}

// The differences the diff modes send, which the decoder turns back into the plane.
std::vector<std::uint8_t> differences(const std::vector<std::uint8_t>& p, int width, int height, bool invert)
{
    std::vector<std::uint8_t> d(p.size());
    const auto at = [&](int x, int y) { return p[y * width + x]; };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t predicted;
            if (x == 0 && y == 0)
                predicted = invert;
            else if (y == 0)
                predicted = at(x - 1, 0);
            else if (x == 0)
                predicted = at(0, y - 1);
            else
                predicted = at(x - 1, y) != at(x, y - 1) ? invert : at(x - 1, y);
            d[y * width + x] = at(x, y) ^ predicted;
        }
    return d;
}

} // namespace

bool bitplaneModeFits(BitplaneMode mode, int width, int height)
{
    if (mode == BitplaneMode::Norm2 || mode == BitplaneMode::Diff2)
        return width > 1 || height % 2 == 0;
    return true;
}

void writeBitplane(BitWriter& w, const std::vector<std::uint8_t>& plane, int width, int height,
                   BitplaneChoice choice, TableUsage* usage)
{
    const int mode = static_cast<int>(choice.mode);
    w.putBit(choice.invert);
    w.put(bitplaneModeCodes()[mode]);
    if (usage)
        ++usage->bitplaneModes[mode][choice.invert];
    std::vector<std::uint8_t> sent = plane;
    if (choice.mode == BitplaneMode::Diff2 || choice.mode == BitplaneMode::Diff6)
        sent = differences(plane, width, height, choice.invert);
    else if (choice.invert)
        for (std::uint8_t& b : sent)
            b ^= 1;
    switch (choice.mode) {
    case BitplaneMode::Raw:
        break;
    case BitplaneMode::Norm2:
    case BitplaneMode::Diff2:
        norm2(w, sent, usage);
        break;
    case BitplaneMode::Norm6:
    case BitplaneMode::Diff6:
        norm6(w, sent, width, height, usage);
        break;
    case BitplaneMode::RowSkip:
        rowSkip(w, sent, width, 0, width, 0, height);
        break;
    case BitplaneMode::ColSkip:
        colSkip(w, sent, width, 0, width, height);
        break;
    }
}

BitplaneChoice cheapestBitplane(const std::vector<std::uint8_t>& plane, int width, int height)
{
    BitplaneChoice best;
    std::size_t bestBits = 5 + plane.size();
    for (int mode = 1; mode < 7; ++mode)
        for (const bool invert : {false, true}) {
            const BitplaneChoice choice{static_cast<BitplaneMode>(mode), invert};
            if (!bitplaneModeFits(choice.mode, width, height))
                continue;
            BitWriter trial;
            writeBitplane(trial, plane, width, height, choice);
            if (trial.bitCount() < bestBits) {
                bestBits = trial.bitCount();
                best = choice;
            }
        }
    return best;
}

} // namespace tw::wmv9

#include "engine/wmv9/level_choice.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace tw::wmv9 {
namespace {

// Levels up to this are priced from a table; above it every set needs an escape anyway.
constexpr int kTabledLevels = 48;

int bitWidth(int value)
{
    int bits = 0;
    for (; value > 0; value >>= 1)
        ++bits;
    return bits;
}

// The route the writer takes (its own rule, which prices an escape's route without its sign),
// priced at what it writes.
int pricedEvent(const RunLevelTable& table, bool last, int run, int level)
{
    const int direct = table.index(last, run, level);
    if (direct >= 0)
        return table.code(direct).length + 1;
    const int escape = table.code(table.escapeIndex()).length;
    const int fixed = 3 + 6 + 1 + bitWidth(level);
    const int longestLevel = table.longestLevel(last, run);
    const int viaLevel = longestLevel > 0 ? table.index(last, run, level - longestLevel) : -1;
    const int longestRun = table.longestRun(last, level);
    const int viaRun = longestRun >= 0 ? table.index(last, run - longestRun - 1, level) : -1;
    const int byLevel = viaLevel >= 0 ? 1 + table.code(viaLevel).length : 1 << 20;
    const int byRun = viaRun >= 0 ? 2 + table.code(viaRun).length : 1 << 20;
    if (byLevel <= byRun && byLevel <= fixed)
        return escape + byLevel + 1;
    if (byRun <= fixed)
        return escape + byRun + 1;
    return escape + fixed;
}

struct EventPrices
{
    // [last][run][level - 1]
    std::array<std::array<std::array<std::uint8_t, kTabledLevels>, 64>, 2> bits{};

    explicit EventPrices(CodingSet set)
    {
        const RunLevelTable& table = runLevelTable(set);
        for (int last = 0; last < 2; ++last)
            for (int run = 0; run < 64; ++run)
                for (int level = 1; level <= kTabledLevels; ++level)
                    bits[last][run][level - 1] =
                        static_cast<std::uint8_t>(pricedEvent(table, last == 1, run, level));
    }
};

const EventPrices& pricesOf(CodingSet set)
{
    static const std::array<EventPrices, kCodingSetCount> prices = [] {
        return std::array<EventPrices, kCodingSetCount>{
            EventPrices(CodingSet::HighMotionIntra), EventPrices(CodingSet::HighMotionInter),
            EventPrices(CodingSet::LowMotionIntra),  EventPrices(CodingSet::LowMotionInter),
            EventPrices(CodingSet::MidRateIntra),    EventPrices(CodingSet::MidRateInter),
            EventPrices(CodingSet::HighRateIntra),   EventPrices(CodingSet::HighRateInter)};
    }();
    return prices[static_cast<int>(set)];
}

// The squared length of each basis function of the inverse transform, whose overall scale is
// 1/1024 in each direction.
constexpr int kBasisLength[8] = {1152, 1156, 1168, 1156, 1152, 1156, 1168, 1156};

struct Level
{
    int position;
    int scanIndex;
    std::int32_t coefficient;
    int level;
    double weight;
    double error = 0; // at `level`
};

} // namespace

int eventBits(CodingSet set, bool last, int run, int level)
{
    const int magnitude = std::abs(level);
    if (magnitude <= kTabledLevels)
        return pricesOf(set).bits[last][run][magnitude - 1];
    return pricedEvent(runLevelTable(set), last, run, magnitude);
}

int coefficientWeight(int position)
{
    return kBasisLength[position >> 3] * kBasisLength[position & 7] / 16;
}

double levelLambda(const Quantizer& quantizer, double share)
{
    const double step = quantizer.acStep() + (quantizer.uniform ? 0 : quantizer.pq);
    return share * step * step;
}

namespace {

// On the levels as they are kept, 32 or 16 bits.
template <class Block>
bool chooseLevels(const Coefficients& coefficients, Block& levels, const Quantizer& quantizer, CodingSet set,
                  double lambda, double blockBits, LevelWorth* worth)
{
    // Most blocks the quantizer leaves are empty: no scan for them.
    int any = 0;
    for (const auto level : levels)
        any |= level;
    if (any == 0)
        return false;
    const auto scan = scanOrder(Scan::Inter);
    std::array<Level, 64> items;
    int count = 0;
    for (int i = 0; i < 64; ++i) {
        const int position = scan[i];
        if (levels[position] != 0)
            items[count++] = {position,
                              i,
                              coefficients[position],
                              int{levels[position]},
                              coefficientWeight(position) / 65536.0,
                              0};
    }
    if (count == 0)
        return false;
    const EventPrices& prices = pricesOf(set);
    const auto bits = [&](bool last, int run, int level) {
        const int magnitude = std::abs(level);
        return magnitude <= kTabledLevels ? prices.bits[last][run][magnitude - 1]
                                          : pricedEvent(runLevelTable(set), last, run, magnitude);
    };
    const auto error = [&](const Level& l, int level) {
        const double e = static_cast<double>(l.coefficient - quantizer.dequantizeAc(level));
        return l.weight * e * e;
    };
    // Each level's error as it stands, kept from pass to pass.
    for (int i = 0; i < count; ++i)
        items[i].error = error(items[i], items[i].level);
    const auto runOf = [&](int i) { return items[i].scanIndex - (i > 0 ? items[i - 1].scanIndex : -1) - 1; };

    // From the last level back, each lowered by one where that pays, until a pass changes none.
    for (int pass = 0; pass < 3; ++pass) {
        bool changed = false;
        for (int i = count - 1; i >= 0; --i) {
            Level& l = items[i];
            const int lower = l.level - (l.level > 0 ? 1 : -1);
            const bool last = i == count - 1;
            const int run = runOf(i);
            double rate;
            if (lower != 0) {
                rate = bits(last, run, lower) - bits(last, run, l.level);
            } else {
                rate = -bits(last, run, l.level);
                if (!last)
                    rate += bits(i + 1 == count - 1, runOf(i + 1) + run + 1, items[i + 1].level) -
                            bits(i + 1 == count - 1, runOf(i + 1), items[i + 1].level);
                else if (i > 0)
                    rate += bits(true, runOf(i - 1), items[i - 1].level) -
                            bits(false, runOf(i - 1), items[i - 1].level);
            }
            const double lowered = error(l, lower);
            if (lowered - l.error + lambda * rate >= 0)
                continue;
            changed = true;
            if (lower != 0) {
                l.level = lower;
                l.error = lowered;
                continue;
            }
            std::copy(items.begin() + i + 1, items.begin() + count, items.begin() + i);
            --count;
        }
        if (!changed || count == 0)
            break;
    }
    // The block as a whole against none of it.
    double gain = 0, rate = blockBits;
    for (int i = 0; i < count; ++i) {
        const Level& l = items[i];
        gain += l.weight * static_cast<double>(l.coefficient) * l.coefficient - l.error;
        rate += bits(i == count - 1, runOf(i), l.level);
    }
    levels.fill(0);
    if (count == 0 || gain < lambda * rate)
        return false;
    if (worth)
        *worth = {gain, rate - blockBits};
    for (int i = 0; i < count; ++i)
        levels[items[i].position] = static_cast<typename Block::value_type>(items[i].level);
    return true;
}

} // namespace

bool chooseInterLevels(const Coefficients& coefficients, Coefficients& levels, const Quantizer& quantizer,
                       CodingSet set, double lambda, double blockBits, LevelWorth* worth)
{
    return chooseLevels(coefficients, levels, quantizer, set, lambda, blockBits, worth);
}

bool chooseInterLevels(const Coefficients& coefficients, Levels& levels, const Quantizer& quantizer,
                       CodingSet set, double lambda, double blockBits, LevelWorth* worth)
{
    return chooseLevels(coefficients, levels, quantizer, set, lambda, blockBits, worth);
}

} // namespace tw::wmv9

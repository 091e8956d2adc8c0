#include "engine/wmv9/motion_vectors.h"

#include "engine/wmv9/tables.h"

#include <algorithm>
#include <cstdlib>

namespace tw::wmv9 {
namespace {

int median(int a, int b, int c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Of four, the mean of the middle two, towards zero.
int median4(int a, int b, int c, int d)
{
    std::array<int, 4> v = {a, b, c, d};
    std::sort(v.begin(), v.end());
    return (v[1] + v[2]) / 2;
}

// Differential classes: class k > 0 holds the sizes offset[k] .. offset[k] + 2^(bits[k]-1) - 1.
constexpr int kClassOffset[6] = {0, 1, 3, 7, 15, 31};
constexpr int kClassBits[6] = {0, 2, 3, 4, 5, 8};

int classBits(int k, bool halfPixel)
{
    return kClassBits[k] - (halfPixel && k == 5 ? 1 : 0);
}

// The class of a differential's size, or -1 when it needs the escape.
int differentialClass(int size, bool halfPixel)
{
    for (int k = 0; k < 6; ++k)
        if (size < kClassOffset[k] + (k == 0 ? 1 : 1 << (classBits(k, halfPixel) - 1)))
            return size >= kClassOffset[k] ? k : -1;
    return -1;
}

} // namespace

VectorField::VectorField(int w, int h) : mbWidth(w), mbHeight(h), blocks(static_cast<std::size_t>(4) * w * h)
{
}

MotionVector Prediction::against(MotionVector mv, bool& fromTop) const
{
    fromTop = false;
    if (!hybrid)
        return vector;
    const auto cost = [&](MotionVector m) { return std::abs(mv.x - m.x) + std::abs(mv.y - m.y); };
    fromTop = cost(top) < cost(left);
    return fromTop ? top : left;
}

Prediction predictVector(const VectorField& field, int mx, int my, int n, bool whole)
{
    // The neighbours of each block: above (A), above beside (B) and left (C), as block offsets
    // from the block itself; a whole macroblock predicts as its top-left block with B two blocks
    // right. At the picture's sides B moves in, and some neighbours are missing.
    const int bx = 2 * mx + (n & 1), by = 2 * my + (n >> 1);
    const bool lastColumn = mx == field.mbWidth - 1;
    int bOffset = 0;
    if (whole)
        bOffset = lastColumn ? -1 : 2;
    else if (n == 0)
        bOffset = mx > 0 ? -1 : 1;
    else if (n == 1)
        bOffset = lastColumn ? -1 : 1;
    else
        bOffset = n == 2 ? 1 : -1;
    const bool aValid = my > 0 || n >= 2, bValid = aValid && field.mbWidth > 1, cValid = mx > 0 || (n & 1);
    const int width = 2 * field.mbWidth;
    const auto at = [&](int x, int y) { return field.blocks[static_cast<std::size_t>(y) * width + x]; };
    const MotionVector a = aValid ? at(bx, by - 1) : MotionVector{};
    const MotionVector b = bValid ? at(bx + bOffset, by - 1) : MotionVector{};
    const MotionVector c = cValid ? at(bx - 1, by) : MotionVector{};
    Prediction p;
    p.top = a;
    p.left = c;
    if (int(aValid) + int(bValid) + int(cValid) > 1)
        p.vector = {median(a.x, b.x, c.x), median(a.y, b.y, c.y)};
    else
        p.vector = aValid ? a : cValid ? c : b;
    // Pulled back to no further out than the picture's edge, less a little: a block's worth
    // beyond it (16 pixels, 8 for a block) at the top left.
    const int outside = whole ? -60 : -28;
    const int qx = (mx << 6) + (!whole && (n & 1) ? 32 : 0), qy = (my << 6) + (!whole && n >= 2 ? 32 : 0);
    const int right = (field.mbWidth << 6) - 4, bottom = (field.mbHeight << 6) - 4;
    p.vector.x = std::clamp(p.vector.x, outside - qx, right - qx);
    p.vector.y = std::clamp(p.vector.y, outside - qy, bottom - qy);
    if (aValid && cValid) {
        const auto distance = [&](MotionVector m) {
            return std::abs(p.vector.x - m.x) + std::abs(p.vector.y - m.y);
        };
        p.hybrid = distance(a) > 32 || distance(c) > 32;
    }
    return p;
}

namespace {

// What MVDATA sends for a differential: its code and, after it, either the two escaped
// components or each component's offset within its class (with its sign in the last bit).
struct MotionData
{
    int code = 0;
    bool escaped = false;
    std::array<int, 2> values{}; // the wrapped components in the picture's units
    std::array<int, 2> classes{};
};

MotionData motionData(MotionVector differential, bool halfPixel, bool coded)
{
    const int unitShift = halfPixel ? 1 : 0;
    MotionData m;
    // In the picture's units, reduced into the range the decoder wraps it to.
    const int d[2] = {differential.x >> unitShift, differential.y >> unitShift};
    const int range[2] = {kMotionRangeX >> unitShift, kMotionRangeY >> unitShift};
    for (int k = 0; k < 2; ++k) {
        m.values[k] = ((d[k] + range[k]) & (2 * range[k] - 1)) - range[k];
        m.classes[k] = differentialClass(std::abs(m.values[k]), halfPixel);
    }
    m.escaped = m.classes[0] < 0 || m.classes[1] < 0 || (m.classes[0] == 5 && m.classes[1] == 5);
    const int index = m.escaped ? 35 : m.classes[1] * 6 + m.classes[0];
    // The codes without levels start at index 1: index 0 without levels is no code at all.
    m.code = coded ? index + 36 : index - 1;
    return m;
}

int escapedBits(int k, bool halfPixel)
{
    return (k == 0 ? 9 : 8) - (halfPixel ? 1 : 0);
}

} // namespace

void writeMotionData(BitWriter& w, MotionVector differential, bool halfPixel, bool coded, int motionTable,
                     TableUsage* usage)
{
    const MotionData m = motionData(differential, halfPixel, coded);
    w.put(motionDifferentialCodes(motionTable)[m.code]);
    if (usage)
        ++usage->motionDifferential[motionTable][m.code];
    for (int k = 0; k < 2; ++k) {
        const int d = m.values[k];
        if (m.escaped) {
            const int bits = escapedBits(k, halfPixel);
            w.put(static_cast<std::uint32_t>(d) & ((1u << bits) - 1), bits);
        } else if (m.classes[k] > 0) {
            w.put(static_cast<std::uint32_t>(((std::abs(d) - kClassOffset[m.classes[k]]) << 1) |
                                             (d < 0 ? 1 : 0)),
                  classBits(m.classes[k], halfPixel));
        }
    }
}

int motionDataBits(MotionVector differential, bool halfPixel, bool coded, int motionTable)
{
    const MotionData m = motionData(differential, halfPixel, coded);
    int bits = motionDifferentialCodes(motionTable)[m.code].length;
    for (int k = 0; k < 2; ++k)
        bits += m.escaped          ? escapedBits(k, halfPixel)
                : m.classes[k] > 0 ? classBits(m.classes[k], halfPixel)
                                   : 0;
    return bits;
}

MotionVector medianOfFour(const std::array<MotionVector, 4>& v)
{
    return {median4(v[0].x, v[1].x, v[2].x, v[3].x), median4(v[0].y, v[1].y, v[2].y, v[3].y)};
}

} // namespace tw::wmv9

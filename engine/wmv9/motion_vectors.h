#pragma once
// The vectors of an inter picture's luma blocks: how each is predicted from the blocks around
// it, and how what it differs from the prediction is coded (MVDATA).
#include "engine/wmv9/bit_writer.h"
#include "engine/wmv9/motion.h"
#include "engine/wmv9/table_usage.h"

#include <array>
#include <vector>

namespace tw::wmv9 {

// The largest vector components the default range holds: [-256, 255] across, [-128, 127] down.
inline constexpr int kMotionRangeX = 256, kMotionRangeY = 128;

inline bool inMotionRange(MotionVector v)
{
    return v.x >= -kMotionRangeX && v.x < kMotionRangeX && v.y >= -kMotionRangeY && v.y < kMotionRangeY;
}

// Every luma block's vector as the predictions see it, two blocks a macroblock each way: a
// one-vector macroblock's in all four of its blocks, an intra macroblock's zero.
struct VectorField
{
    int mbWidth = 0, mbHeight = 0;
    std::vector<MotionVector> blocks;

    VectorField(int mbWidth, int mbHeight);
    MotionVector at(int mx, int my, int n) const
    {
        return blocks[static_cast<std::size_t>(2 * my + (n >> 1)) * 2 * mbWidth + 2 * mx + (n & 1)];
    }
    void set(int mx, int my, int n, MotionVector v)
    {
        blocks[static_cast<std::size_t>(2 * my + (n >> 1)) * 2 * mbWidth + 2 * mx + (n & 1)] = v;
    }
    void setMacroblock(int mx, int my, MotionVector v)
    {
        for (int n = 0; n < 4; ++n)
            set(mx, my, n, v);
    }
};

// What a vector is predicted from: the median of the blocks above, above beside and left, pulled
// back so the predicted block stays near the picture; and, where the blocks above and left
// disagree with it, the two it may take instead (HYBRIDPRED).
struct Prediction
{
    MotionVector vector;
    bool hybrid = false;
    MotionVector top, left;

    // The prediction a vector is coded against, and the HYBRIDPRED bit that picks it.
    MotionVector against(MotionVector mv, bool& fromTop) const;
};

// Of luma block n (0..3) of macroblock (mx, my); of the whole macroblock when `whole`.
Prediction predictVector(const VectorField& field, int mx, int my, int n, bool whole);

// MVDATA: a vector's differential from its prediction in the picture's units, wrapped into the
// range, and whether levels follow. A differential of zero without levels has no code: such a
// macroblock is skipped, such a block of a four-vector macroblock not marked in its pattern.
void writeMotionData(BitWriter& w, MotionVector differential, bool halfPixel, bool coded, int motionTable,
                     TableUsage* usage);
// The bits writeMotionData writes for the same, without writing them: what the choice of a
// vector weighs its rate by, many times a macroblock.
int motionDataBits(MotionVector differential, bool halfPixel, bool coded, int motionTable);

// The vector a four-vector macroblock's chroma derives from, in luma quarter pixels: the
// component-wise median of the four.
MotionVector medianOfFour(const std::array<MotionVector, 4>& vectors);

} // namespace tw::wmv9

#pragma once
// The motion search of one macroblock: the vector whose prediction differs least from the source
// block, whole pixels first and then the half and quarter pixels around the best.
#include "engine/wmv9/motion.h"

#include <climits>
#include <cstdint>

namespace tw::wmv9 {

struct MotionChoice
{
    MotionVector vector;
    int cost = INT_MAX; // the search cost of InterpolatedLuma
};

// `predicted` is the vector the neighbours predict; whole-pixel steps stay within `range` whole
// pixels each way, every vector within the format's default range; a half-pixel picture stops at
// the half pixels. The whole-pixel steps stop once the best costs less than `settled` (the start,
// no motion or the predicted vector, included), and the search stops there below a quarter of it.
MotionChoice searchMotion(const InterpolatedLuma& luma, int mx, int my, const std::uint8_t* source,
                          int sourceStride, MotionVector predicted, int range, bool halfPixel,
                          int settled = 0);

} // namespace tw::wmv9

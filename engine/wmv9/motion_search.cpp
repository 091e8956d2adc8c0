#include "engine/wmv9/motion_search.h"

#include "engine/wmv9/inter_picture.h"
#include "engine/wmv9/pixel_kernels.h"

#include <algorithm>
#include <cstdlib>

namespace tw::wmv9 {

MotionChoice searchMotion(const InterpolatedLuma& luma, int mx, int my, const std::uint8_t* source,
                          int sourceStride, MotionVector predicted, int range, bool halfPixel, int settled)
{
    // The source block in 256 bytes of its own: four cache lines the search reads some thirty times.
    alignas(16) std::uint8_t own[256];
    for (int y = 0; y < 16; ++y)
        std::copy(source + static_cast<std::ptrdiff_t>(y) * sourceStride,
                  source + static_cast<std::ptrdiff_t>(y) * sourceStride + 16, own + y * 16);
    source = own;
    sourceStride = 16;
    MotionChoice best;
    // Only the best counts: a cost past it need not be finished.
    const auto inRange = [](MotionVector v) {
        return v.x >= -kMotionRangeX && v.x < kMotionRangeX && v.y >= -kMotionRangeY && v.y < kMotionRangeY;
    };
    // Every vector tried before the quarter pixels lies on the half-pixel grid.
    const auto tryVector = [&](MotionVector v) {
        if (!inRange(v))
            return;
        const int cost = luma.gridCost(mx, my, v, source, sourceStride, best.cost);
        if (cost < best.cost)
            best = {v, cost};
    };
    // From the better of no motion and the neighbours' vector, whole-pixel steps in a diamond
    // shrinking from four pixels to one, kept within the search range.
    const int r = range * 4;
    const auto withinRange = [&](MotionVector v) { return std::abs(v.x) <= r && std::abs(v.y) <= r; };
    tryVector({0, 0});
    const MotionVector whole{predicted.x & ~3, predicted.y & ~3};
    if (whole != MotionVector{} && withinRange(whole))
        tryVector(whole);
    // Once what is left is less than `settled`, what more steps would find is mostly the source's
    // noise, which the vector's bits do not pay for.
    for (int step = 16; step >= 4 && best.cost >= settled; step /= 2) {
        // After a move the point it came from is known to be no better: it is not tried again.
        MotionVector from{INT_MIN, INT_MIN};
        for (int moves = 0; moves < 16; ++moves) {
            const MotionVector centre = best.vector;
            for (const MotionVector d : {MotionVector{step, 0}, MotionVector{-step, 0}, MotionVector{0, step},
                                         MotionVector{0, -step}}) {
                const MotionVector v{centre.x + d.x, centre.y + d.y};
                if (v != from && withinRange(v))
                    tryVector(v);
            }
            if (best.vector == centre)
                break;
            from = centre;
        }
    }
    // Much less, and the half and quarter pixels would follow nothing but the noise too.
    if (best.cost < settled / 4)
        return best;
    // The half pixels around the best, exactly; then the quarter pixels around that, their costs
    // estimated, and the few that look best measured exactly.
    const MotionVector half = best.vector;
    for (int dy = -2; dy <= 2; dy += 2)
        for (int dx = -2; dx <= 2; dx += 2)
            if (dx != 0 || dy != 0)
                tryVector({half.x + dx, half.y + dy});
    if (halfPixel)
        return best;
    // The quarter pixel whose estimate is lowest, measured exactly. The estimates rank the
    // candidates well but not always the first two in the right order; measuring the second too
    // costs a twentieth of the encoder's time and gave no PSNR at the same rate on camera pictures
    // or the synthetic texture.
    const MotionVector centre = best.vector;
    MotionChoice first;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const MotionVector v{centre.x + dx, centre.y + dy};
            if ((dx == 0 && dy == 0) || !inRange(v))
                continue;
            const int cost = luma.searchCost(mx, my, v, source, sourceStride, first.cost);
            if (cost < first.cost)
                first = {v, cost};
        }
    if (first.cost == INT_MAX)
        return best;
    LumaBlock scratch;
    const InterpolatedLuma::Block p = luma.prediction(mx, my, first.vector, scratch);
    const int exact = sad16(p.pixels, p.stride, source, sourceStride);
    if (exact < best.cost)
        best = {first.vector, exact};
    return best;
}

} // namespace tw::wmv9

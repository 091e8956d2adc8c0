#pragma once
// Motion compensation as the format defines it for the main profile: a macroblock's luma by the
// bicubic quarter-pixel filters, its chroma by bilinear eighths, from a reference picture whose
// edges repeat outward without end.
#include "engine/wmv9/picture.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace tw::wmv9 {

// In quarter pixels of luma, whatever the picture's motion resolution.
struct MotionVector
{
    int x = 0, y = 0;
    friend bool operator==(MotionVector, MotionVector) = default;
};

using LumaBlock = std::array<std::uint8_t, 256>;  // 16 x 16
using ChromaBlock = std::array<std::uint8_t, 64>; // 8 x 8

// `rounding` is the picture's RND state: it flips with every inter picture.
LumaBlock predictLuma(const Plane& reference, int mx, int my, MotionVector mv, bool rounding);

// The same by bilinear half pixels (the vector's quarter bits ignored), for the pictures whose
// motion is half pixels, bilinear.
LumaBlock predictLumaBilinear(const Plane& reference, int mx, int my, MotionVector mv, bool rounding);

// The chroma vector the format derives from a luma vector; `fast` is the sequence's FASTUVMC.
MotionVector chromaVector(MotionVector luma, bool fast);
ChromaBlock predictChroma(const Plane& reference, int mx, int my, MotionVector chroma, bool rounding);

// Every luma prediction a reference offers, made once a picture: each of the sixteen quarter-pixel
// phases (four for bilinear half pixels) as a plane with a margin of repeated edges, so that the
// motion search and the compensation read a vector's 16 x 16 prediction as plain pixels. What it
// holds equals predictLuma (or predictLumaBilinear) pixel for pixel.
class InterpolatedLuma
{
  public:
    void build(const Plane& reference, bool rounding, bool bilinear);

    // The prediction's top-left pixel; its rows are stride() apart.
    const std::uint8_t* block(int mx, int my, MotionVector mv) const
    {
        const int x0 = std::clamp(mx * 16 + (mv.x >> 2), -16, width_);
        const int y0 = std::clamp(my * 16 + (mv.y >> 2), -16, height_);
        const int phase = bilinear_ ? (mv.y & 2) * 4 + (mv.x & 2) : (mv.y & 3) * 4 + (mv.x & 3);
        return phases_[phase].data() + static_cast<std::ptrdiff_t>(y0 + kMargin) * stride_ + x0 + kMargin;
    }
    int stride() const { return stride_; }

  private:
    // Blocks start at most 16 pixels outside the picture and their taps reach 2 beyond that.
    static constexpr int kMargin = 24;
    int width_ = 0, height_ = 0, stride_ = 0;
    bool bilinear_ = false;
    std::array<std::vector<std::uint8_t>, 16> phases_; // [vertical * 4 + horizontal]
};

} // namespace tw::wmv9

#pragma once
// Motion compensation as the format defines it for the main profile: a macroblock's luma by the
// bicubic quarter-pixel filters, its chroma by bilinear eighths, from a reference picture whose
// edges repeat outward without end.
#include "engine/wmv9/picture.h"

#include <array>
#include <cstdint>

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

} // namespace tw::wmv9

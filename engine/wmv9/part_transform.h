#pragma once
// The transforms of a block coded in parts (transform_types.h): each part's exact integer inverse,
// as the decoder computes it, and a forward transform that inverts it closely enough for coding.
// The 4-point transform is the 8-point one's companion: weights 17, 22 and 10, rows first rounded
// to an eighth, then columns to a 128th, where an 8-point column's lower half rounds up one more.
#include "engine/wmv9/transform.h"
#include "engine/wmv9/transform_types.h"

namespace tw::wmv9 {

// Every part's residual from its coefficients (in the 8x8 layout); parts with none give zeros.
Samples inverseTransform(const Coefficients& coefficients, TransformSize size);

// Each part's coefficients from its samples, in the 8x8 layout.
Coefficients forwardTransform(const Samples& samples, TransformSize size);

} // namespace tw::wmv9

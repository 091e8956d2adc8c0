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

// The three sizes' coefficients at once, sharing their passes across: what the encoder weighs
// against the whole block's.
void forwardPartTransforms(const Samples& samples, Coefficients& halves8x4, Coefficients& halves4x8,
                           Coefficients& quarters);

// What a squared coefficient error at a position of the block (row * 8 + column) costs in squared
// pixel error, in 1/65536ths, for the part it lies in: the inverse's gain for its frequencies.
int partCoefficientWeight(TransformSize size, int position);

} // namespace tw::wmv9

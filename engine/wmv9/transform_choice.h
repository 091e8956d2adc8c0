#pragma once
// The transform size of a predicted block, chosen by rate and distortion (J = D + lambda R, as its
// levels are): the whole 8x8 block, as level_choice made it, against its 8x4 and 4x8 halves and
// its 4x4 quarters, each part coded or left out on its own. Halves and quarters pay where the
// residual sits in part of a block, or changes sharply within it.
#include "engine/wmv9/level_choice.h"
#include "engine/wmv9/transform_types.h"

namespace tw::wmv9 {

// `levels` holds the whole block's levels for `residual` (none, where they did not pay), and
// `worth` what chooseInterLevels said they are worth; the levels are replaced by the parts' of
// the size returned where that is cheaper, and `worth` then says what those are worth, the bits
// of the size's name counted; `advantage` how much lower J is for them than for the whole block.
// The whole block is priced as in a picture of whole blocks, which names no size. The error is
// counted on the coefficients, as chooseInterLevels counts it. `blockBits` is what a coded
// block's place in the coded block pattern costs.
TransformSize chooseTransformSize(const Samples& residual, Levels& levels, const Quantizer& quantizer,
                                  CodingSet set, double lambda, int codeTable, int limit, double blockBits,
                                  LevelWorth& worth, double& advantage);

} // namespace tw::wmv9

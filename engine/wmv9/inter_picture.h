#pragma once
// Inter (P) pictures with one motion vector per macroblock: choosing vectors and levels against
// the reference picture, rebuilding the picture as the decoder will, and writing the picture
// layer, its macroblocks and blocks.
#include "engine/wmv9/bitplane.h"
#include "engine/wmv9/block_coder.h"
#include "engine/wmv9/intra_picture.h"
#include "engine/wmv9/motion.h"
#include "engine/wmv9/motion_vectors.h"
#include "engine/wmv9/picture.h"
#include "engine/wmv9/quantizer.h"
#include "engine/wmv9/sequence_header.h"
#include "engine/wmv9/table_usage.h"
#include "engine/wmv9/transform_signals.h"
#include "engine/wmv9/transform_types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tw::wmv9 {

// Quarter and half pixels are filtered bicubically, the bilinear half pixels bilinearly; half-pixel
// vectors cost fewer bits. The mixed pictures have quarter pixels, and one vector a macroblock or
// one for each of its luma blocks (MVTYPEMB).
enum class MotionResolution : std::uint8_t { QuarterPixel, HalfPixel, HalfPixelBilinear, QuarterPixelMixed };

struct InterPictureSettings
{
    int pqIndex = 4;       // PQINDEX, 1..31
    bool halfStep = false; // HALFQP, only where PQINDEX <= 8
    bool uniform = true;   // PQUANTIZER, where the sequence leaves it to the picture
    int tables = 0;        // TRANSACFRM, 0..2
    bool highMotionDc = false;
    int motionTable = 0; // MVTAB, 0..3
    int cbpTable = 0;    // CBPTAB, 0..3
    // The encoder prices MVTAB, CBPTAB and TRANSACFRM on each picture and takes the cheapest,
    // in place of the three above.
    bool chooseTables = false;
    MotionResolution resolution = MotionResolution::QuarterPixel;
    EscapeOrder escapeOrder = EscapeOrder::Cheapest;
    AcPrediction intraAcPrediction = AcPrediction::Auto; // of the intra macroblocks
    std::optional<BitplaneChoice> skipPlane;             // how SKIPMB goes; the cheapest when not given
    std::optional<BitplaneChoice> fourVectorPlane;       // how MVTYPEMB goes, the same way
    int searchRange = 8;                                 // whole pixels each way around the zero vector
    int frameCount = 0;                                  // FRMCNT, taken modulo 4
    bool rounding = false;                               // the picture's RND state
    // Where more than 0, the predicted macroblocks' vectors and levels are chosen by rate and
    // distortion, a bit worth this share of the quantizer's squared step (level_choice.h): fewer
    // bits for the PSNR, though less PSNR at a given quantizer.
    double lambdaShare = 0;
    // Each predicted block's transform size chosen by rate and distortion too, in a sequence that
    // lets them vary; else every block is coded whole.
    bool chooseTransforms = false;
    // Where more than 1, the sizes are tried in one macroblock of every this many (in rows), the
    // others coded whole: for pictures where other sizes seldom pay.
    int transformTrialSpacing = 1;
};

Quantizer interQuantizer(const SequenceHeader& sequence, const InterPictureSettings& settings);

// One macroblock: its vector (or its luma blocks' four) and the levels of its six blocks'
// residual (row * 8 + column). An intra macroblock has no vector; its blocks hold the levels of
// the picture less 128, the DC level at [0].
struct InterMacroblock
{
    MotionVector mv;
    std::array<MotionVector, 4> blockVectors{}; // when fourVectors
    std::array<Levels, 6> blocks{};
    // Of a predicted macroblock's blocks, whose levels lie in its parts (transform_types.h).
    std::array<TransformSize, 6> transforms{};
    TransformCodeChoice transformCode = TransformCodeChoice::Cheapest;
    bool intra = false;
    bool fourVectors = false;
    // An inter macroblock with no levels sent as one with coded blocks and an empty pattern:
    // never worth its bits, so only the tests ask for it, to show the pattern's code decodes.
    bool emptyPattern = false;

    MotionVector lumaVector(int n) const { return fourVectors ? blockVectors[n] : mv; }
    // What its chroma vector derives from.
    MotionVector chromaSource() const { return fourVectors ? medianOfFour(blockVectors) : mv; }
};

struct InterLevels
{
    int mbWidth = 0, mbHeight = 0;
    std::vector<InterMacroblock> macroblocks; // in rows
    // Of the blocks whose transform sizes were tried, how many; and how many came out in parts.
    int sizeTrials = 0, sizesInParts = 0;

    InterMacroblock& at(int mx, int my) { return macroblocks[static_cast<std::size_t>(my) * mbWidth + mx]; }
    const InterMacroblock& at(int mx, int my) const
    {
        return macroblocks[static_cast<std::size_t>(my) * mbWidth + mx];
    }
};

// Searches each macroblock's vector against the reference and quantizes what is left.
InterLevels chooseInter(const Picture& source, const Picture& reference, const SequenceHeader& sequence,
                        const InterPictureSettings& settings);

Picture reconstructInter(const InterLevels& levels, const Picture& reference, const SequenceHeader& sequence,
                         const InterPictureSettings& settings);

// The same from the reference's predictions made once (interpolateReference) for both: what the
// encoder does with every picture.
void interpolateReference(InterpolatedLuma& luma, const Picture& reference,
                          const InterPictureSettings& settings);
// Also rebuilds, into `reconstruction` when given, the picture reconstructInter would return.
InterLevels chooseInter(const Picture& source, const InterpolatedLuma& luma, const Picture& reference,
                        const SequenceHeader& sequence, const InterPictureSettings& settings,
                        Picture* reconstruction = nullptr);
// The same into `levels`, whose storage (and the reconstruction's) is reused from picture to
// picture: every macroblock and block in it is written over.
void chooseInter(const Picture& source, const InterpolatedLuma& luma, const Picture& reference,
                 const SequenceHeader& sequence, const InterPictureSettings& settings, InterLevels& levels,
                 Picture* reconstruction);
Picture reconstructInter(const InterLevels& levels, const InterpolatedLuma& luma, const Picture& reference,
                         const SequenceHeader& sequence, const InterPictureSettings& settings);

// TRANSACFRM (0..2) and the quantizer index pick the inter blocks' coding set.
CodingSet interCodingSet(int tables, int pqIndex);

std::vector<std::uint8_t> writeInterPicture(const SequenceHeader& sequence,
                                            const InterPictureSettings& settings, const InterLevels& levels,
                                            TableUsage* usage = nullptr);

// The events of an inter macroblock's six blocks as the block layer sends them.
using MacroblockEvents = std::array<std::vector<CoefficientEvent>, 6>;

// The inter macroblocks' events, worked out once for both the table choice and the writer; an
// intra macroblock's are left empty, as its levels are sent less their prediction. Counts the
// scan indices in `usage` when given.
std::vector<MacroblockEvents> interEvents(const InterLevels& levels, TableUsage* usage);

// writeInterPicture with the events interEvents gave for `levels` (taken over; their scan
// indices counted there already).
std::vector<std::uint8_t> writeInterPicture(const SequenceHeader& sequence,
                                            const InterPictureSettings& settings, const InterLevels& levels,
                                            std::vector<MacroblockEvents> events, TableUsage* usage);

// The six blocks of a predicted macroblock rebuilt in `out` as the decoder rebuilds them: each
// block's prediction (`pixels[n]`, its rows `strides[n]` apart) plus the residual its levels give
// back, or the prediction alone where it has none. For levels of 16 bits and of 32.
template <class Block>
void rebuildPredictedBlocks(const std::array<Block, 6>& blocks, const Quantizer& quantizer, int mx, int my,
                            const std::array<const std::uint8_t*, 6>& pixels,
                            const std::array<int, 6>& strides, Picture& out);
// The same of blocks coded in parts of the sizes given.
void rebuildPredictedBlocks(const std::array<Levels, 6>& blocks, const std::array<TransformSize, 6>& sizes,
                            const Quantizer& quantizer, int mx, int my,
                            const std::array<const std::uint8_t*, 6>& pixels,
                            const std::array<int, 6>& strides, Picture& out);

} // namespace tw::wmv9

#pragma once
// The sequence header of the simple and main profiles: the four bytes of codec data the ASF
// stream carries ahead of the pictures.
#include "engine/wmv9/tables.h"

#include <array>
#include <cstdint>

namespace tw::wmv9 {

enum class Profile : std::uint8_t { Simple = 0, Main = 1 };

struct SequenceHeader
{
    Profile profile = Profile::Main;
    int frameRateCode = 7; // FRMRTQ_POSTPROC, 0..7: about (fps - 2) / 4
    int bitRateCode = 31;  // BITRTQ_POSTPROC, 0..31: about (kbps - 32) / 64
    bool loopFilter = false;
    bool multiResolution = false;
    bool fastChromaMotion = true; // FASTUVMC
    bool extendedMotion = false;  // EXTENDED_MV
    int dquant = 0;               // 0..2
    bool variableTransform = false;
    bool overlap = false;
    bool syncMarkers = false;
    bool rangeReduction = false;
    int maxBFrames = 0; // 0..7
    QuantizerMode quantizer = QuantizerMode::Explicit;
    bool frameInterpolation = false;

    std::array<std::uint8_t, 4> codecData() const;
};

} // namespace tw::wmv9

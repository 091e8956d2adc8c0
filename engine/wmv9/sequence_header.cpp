#include "engine/wmv9/sequence_header.h"

#include "engine/wmv9/bit_writer.h"

namespace tw::wmv9 {

std::array<std::uint8_t, 4> SequenceHeader::codecData() const
{
    BitWriter w;
    w.put(static_cast<std::uint32_t>(profile), 2);
    w.putBit(false); // the old interlaced (4:1:1) mode
    w.putBit(false); // sprites
    w.put(static_cast<std::uint32_t>(frameRateCode), 3);
    w.put(static_cast<std::uint32_t>(bitRateCode), 5);
    w.putBit(loopFilter);
    w.putBit(false); // reserved: the X8 intra coding of the old version
    w.putBit(multiResolution);
    w.putBit(true); // the integer transform the format defines (the old one is not this format's)
    w.putBit(fastChromaMotion);
    w.putBit(extendedMotion);
    w.put(static_cast<std::uint32_t>(dquant), 2);
    w.putBit(variableTransform);
    w.putBit(false); // reserved
    w.putBit(overlap);
    w.putBit(syncMarkers);
    w.putBit(rangeReduction);
    w.put(static_cast<std::uint32_t>(maxBFrames), 3);
    w.put(static_cast<std::uint32_t>(quantizer), 2);
    w.putBit(frameInterpolation);
    w.putBit(true); // reserved, set by every released version of the format
    const std::vector<std::uint8_t> bytes = w.finish();
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

} // namespace tw::wmv9

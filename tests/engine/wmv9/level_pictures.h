#pragma once
// Intra pictures made of chosen levels rather than pixels, so that a test can make the encoder
// write any code it likes; FFmpeg's decoder must then return the picture those levels rebuild.
#include "reference_decoder.h"

#include "engine/wmv9/intra_picture.h"

#include <QString>

#include <vector>

namespace wmv9_test {

inline tw::wmv9::IntraLevels blankLevels(int mbWidth, int mbHeight, int dcLevel)
{
    tw::wmv9::IntraLevels levels;
    levels.mbWidth = mbWidth;
    levels.mbHeight = mbHeight;
    levels.macroblocks.resize(static_cast<std::size_t>(mbWidth) * mbHeight);
    for (auto& mb : levels.macroblocks)
        for (auto& block : mb.blocks)
            block[0] = dcLevel;
    return levels;
}

// Writes the levels as a picture, decodes it, and compares; empty when the decoder agrees.
inline QString decodeLevels(const tw::wmv9::SequenceHeader& sequence,
                            const tw::wmv9::IntraPictureSettings& settings, tw::wmv9::IntraLevels levels,
                            tw::wmv9::TableUsage& usage)
{
    using namespace tw::wmv9;
    const std::vector<std::uint8_t> packet = writeIntraPicture(sequence, settings, levels, &usage);
    const Picture expected = reconstructIntra(levels, intraQuantizer(sequence, settings));
    ReferenceDecoder decoder(levels.mbWidth * 16, levels.mbHeight * 16, sequence.codecData());
    if (!decoder.opened())
        return QStringLiteral("the decoder would not open");
    DecodedPicture decoded;
    QString error;
    if (!decoder.decode(packet, decoded, error))
        return error;
    return firstDifference(decoded, expected, levels.mbWidth * 16, levels.mbHeight * 16);
}

} // namespace wmv9_test

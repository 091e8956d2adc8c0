#pragma once
// Inter pictures made of chosen vectors and levels rather than searched ones, so that a test can
// make the encoder write any code it likes, on an intra picture of texture as reference; FFmpeg's
// decoder must then return the picture the encoder rebuilds from them.
#include "fixtures.h"
#include "reference_decoder.h"

#include "engine/wmv9/encoder.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace wmv9_test {

// Decodes an intra picture of texture, then the inter picture the levels make on it.
inline QString decodeOnReference(const tw::wmv9::InterPictureSettings& settings,
                                 const tw::wmv9::InterLevels& levels, tw::wmv9::TableUsage& usage,
                                 const tw::wmv9::SequenceHeader& sequence = {})
{
    const int width = levels.mbWidth * 16, height = levels.mbHeight * 16;
    using namespace tw::wmv9;
    EncoderSettings encoderSettings;
    encoderSettings.sequence = sequence;
    encoderSettings.width = width;
    encoderSettings.height = height;
    Encoder encoder(encoderSettings);
    const std::vector<std::uint8_t> intra = encoder.encode(movingPicture(width, height, 0, 0, 0).view());
    const Picture reference = encoder.reconstruction();
    const std::vector<std::uint8_t> inter =
        writeInterPicture(encoderSettings.sequence, settings, levels, &usage);
    const Picture expected = reconstructInter(levels, reference, encoderSettings.sequence, settings);
    ReferenceDecoder decoder(width, height, encoder.codecData());
    DecodedPicture decoded;
    QString error;
    if (!decoder.opened() || !decoder.decode(intra, decoded, error))
        return QStringLiteral("the reference picture: ") + error;
    if (!decoder.decode(inter, decoded, error, false))
        return error;
    return firstDifference(decoded, expected, width, height);
}

// Which entries of a table of counts a test never wrote; empty when it wrote them all.
inline QString unused(const std::uint32_t* counts, int size, const QString& what)
{
    QStringList missing;
    for (int i = 0; i < size; ++i)
        if (counts[i] == 0)
            missing << QString::number(i);
    return missing.isEmpty() ? QString()
                             : QStringLiteral("%1 never written: %2").arg(what, missing.join(u' '));
}

inline tw::wmv9::InterLevels blankInter(int mbWidth, int mbHeight)
{
    tw::wmv9::InterLevels levels;
    levels.mbWidth = mbWidth;
    levels.mbHeight = mbHeight;
    levels.macroblocks.resize(static_cast<std::size_t>(mbWidth) * mbHeight);
    return levels;
}

} // namespace wmv9_test

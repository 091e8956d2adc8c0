// Blocks coded in parts: 8x4 and 4x8 halves, 4x4 quarters. Every transform size code (TTMB,
// TTBLK, SUBBLKPAT, the patterns of halves, the picture's one size) and every index of the parts'
// scans is written by some picture here and decoded back by FFmpeg to exactly the picture the
// encoder rebuilds, in each of the three code tables the quantizer picks, with one vector and four.
#include "inter_levels.h"
#include "reference_decoder.h"

#include "engine/wmv9/part_transform.h"
#include "engine/wmv9/transform_signals.h"

#include <QtTest>

#include <random>

using namespace tw::wmv9;
using namespace wmv9_test;

Q_DECLARE_METATYPE(TransformSize)

class TransformSizesTest : public QObject
{
    Q_OBJECT

  private slots:
    void forwardInvertsInverse_data();
    void forwardInvertsInverse();
    void everyCode_data();
    void everyCode();
    void oneSizeForThePicture_data();
    void oneSizeForThePicture();
    void refusals_data();
    void refusals();
};

namespace {

SequenceHeader partsSequence()
{
    SequenceHeader sequence;
    sequence.variableTransform = true;
    return sequence;
}

// Random levels in the parts of `mask` of a block of `size`, one of them at a random scan index
// of each part.
void fillParts(Levels& block, TransformSize size, unsigned mask, std::mt19937& random)
{
    block.fill(0);
    const auto scan = partScan(size);
    for (int j = 0; j < partCount(size); ++j) {
        if (!(mask & (1u << j)))
            continue;
        const PartShape p = partShape(size, j);
        const int corner = p.y * 8 + p.x;
        const int extra = static_cast<int>(random() % 3);
        for (int k = 0; k <= extra; ++k) {
            const int level = static_cast<int>(random() % 5) - 2;
            block[corner + scan[random() % scan.size()]] = static_cast<std::int16_t>(level == 0 ? 3 : level);
        }
    }
}

TransformSize randomSize(std::mt19937& random)
{
    return static_cast<TransformSize>(random() % kTransformSizes);
}

} // namespace

void TransformSizesTest::forwardInvertsInverse_data()
{
    QTest::addColumn<TransformSize>("size");
    QTest::newRow("8x8") << TransformSize::Whole;
    QTest::newRow("8x4") << TransformSize::Halves8x4;
    QTest::newRow("4x8") << TransformSize::Halves4x8;
    QTest::newRow("4x4") << TransformSize::Quarters;
}

void TransformSizesTest::forwardInvertsInverse()
{
    // The encoder codes what the forward transform gives; the decoder's inverse must give the
    // residual back within a pixel, on noise at full swing and on smooth ramps.
    QFETCH(TransformSize, size);
    std::mt19937 random(7);
    for (int trial = 0; trial < 200; ++trial) {
        Samples residual;
        for (int i = 0; i < 64; ++i)
            residual[i] =
                trial % 2 ? static_cast<int>(random() % 511) - 255 : (i % 8) * 9 - (i / 8) * 7 + trial;
        const Samples back = inverseTransform(forwardTransform(residual, size), size);
        for (int i = 0; i < 64; ++i)
            QVERIFY2(std::abs(back[i] - residual[i]) <= 1,
                     qPrintable(QStringLiteral("trial %1 at %2: %3 back as %4")
                                    .arg(trial)
                                    .arg(i)
                                    .arg(residual[i])
                                    .arg(back[i])));
    }
}

void TransformSizesTest::everyCode_data()
{
    QTest::addColumn<int>("pqIndex");
    QTest::addColumn<bool>("uniform");
    QTest::addColumn<MotionResolution>("resolution");
    QTest::newRow("PQUANT 3 (first code table), one vector") << 3 << true << MotionResolution::QuarterPixel;
    QTest::newRow("PQUANT 3, four vectors") << 3 << false << MotionResolution::QuarterPixelMixed;
    QTest::newRow("PQUANT 8 (second code table), one vector") << 8 << false << MotionResolution::QuarterPixel;
    QTest::newRow("PQUANT 12, four vectors") << 12 << true << MotionResolution::QuarterPixelMixed;
    QTest::newRow("PQUANT 20 (third code table), one vector") << 20 << true << MotionResolution::QuarterPixel;
    QTest::newRow("PQUANT 13, four vectors") << 13 << false << MotionResolution::QuarterPixelMixed;
}

void TransformSizesTest::everyCode()
{
    QFETCH(int, pqIndex);
    QFETCH(bool, uniform);
    QFETCH(MotionResolution, resolution);
    const bool mixed = resolution == MotionResolution::QuarterPixelMixed;
    InterPictureSettings settings;
    settings.pqIndex = pqIndex;
    settings.uniform = uniform;
    settings.resolution = resolution;
    const int table = transformCodeTable(pqIndex);
    std::mt19937 random(static_cast<unsigned>(pqIndex * 2 + mixed));
    TableUsage usage;
    for (int picture = 0; picture < 6; ++picture) {
        InterLevels levels = blankInter(12, 8);
        for (std::size_t i = 0; i < levels.macroblocks.size(); ++i) {
            InterMacroblock& mb = levels.macroblocks[i];
            mb.mv = {static_cast<int>(random() % 13) - 6, static_cast<int>(random() % 13) - 6};
            if (mixed && random() % 3 == 0) {
                mb.fourVectors = true;
                for (MotionVector& v : mb.blockVectors)
                    v = {static_cast<int>(random() % 9) - 4, static_cast<int>(random() % 9) - 4};
            }
            const unsigned kind = random() % 12;
            if (kind == 0 && i > 0) {
                mb.intra = true;
                mb.fourVectors = false;
                for (int n = 0; n < 6; ++n)
                    mb.blocks[n][0] = static_cast<std::int16_t>(n * 5 - 12);
                continue;
            }
            if (kind == 1 && !mb.fourVectors) {
                mb.emptyPattern = true; // TTMB follows though no block does
                continue;
            }
            // A third of the macroblocks all of one size, asked for a macroblock-wide code; the
            // rest of mixed sizes, their codes block by block or the cheaper way.
            const bool oneSize = kind % 3 == 0;
            const TransformSize shared = randomSize(random);
            for (int n = 0; n < 6; ++n) {
                mb.transforms[n] = oneSize ? shared : randomSize(random);
                const unsigned all = (1u << partCount(mb.transforms[n])) - 1;
                const unsigned mask = random() % 4 == 0 ? 0 : 1 + random() % all;
                fillParts(mb.blocks[n], mb.transforms[n], mask, random);
            }
            mb.transformCode = oneSize         ? TransformCodeChoice::WholeMacroblock
                               : kind % 3 == 1 ? TransformCodeChoice::BlockByBlock
                                               : TransformCodeChoice::Cheapest;
        }
        const QString failure = decodeOnReference(settings, levels, usage, partsSequence());
        QVERIFY2(failure.isEmpty(), qPrintable(QStringLiteral("picture %1: %2").arg(picture).arg(failure)));
    }
    for (const QString& missing : {unused(usage.macroblockTransforms[table].data(), 16, "TTMB codes"),
                                   unused(usage.blockTransforms[table].data(), 8, "TTBLK codes"),
                                   unused(usage.quarterPatterns[table].data(), 15, "SUBBLKPAT codes"),
                                   unused(usage.halvesPatterns.data(), 3, "patterns of halves"),
                                   unused(usage.partScanPositions[0].data(), 32, "8x4 scan indices"),
                                   unused(usage.partScanPositions[1].data(), 32, "4x8 scan indices"),
                                   unused(usage.partScanPositions[2].data(), 16, "4x4 scan indices")})
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
}

void TransformSizesTest::oneSizeForThePicture_data()
{
    QTest::addColumn<TransformSize>("size");
    QTest::addColumn<int>("pqIndex");
    QTest::newRow("8x8, PQUANT 4") << TransformSize::Whole << 4;
    QTest::newRow("8x4, PQUANT 4") << TransformSize::Halves8x4 << 4;
    QTest::newRow("4x8, PQUANT 10") << TransformSize::Halves4x8 << 10;
    QTest::newRow("4x4, PQUANT 4") << TransformSize::Quarters << 4;
    QTest::newRow("4x4, PQUANT 10") << TransformSize::Quarters << 10;
    QTest::newRow("4x4, PQUANT 24") << TransformSize::Quarters << 24;
}

void TransformSizesTest::oneSizeForThePicture()
{
    // Every coded block of one size: the picture says it once (TTMBF, TTFRM), and each block only
    // which of its parts are coded.
    QFETCH(TransformSize, size);
    QFETCH(int, pqIndex);
    std::mt19937 random(static_cast<unsigned>(pqIndex) + 11);
    InterLevels levels = blankInter(6, 5);
    for (InterMacroblock& mb : levels.macroblocks) {
        mb.mv = {static_cast<int>(random() % 9) - 4, static_cast<int>(random() % 9) - 4};
        for (int n = 0; n < 6; ++n) {
            mb.transforms[n] = size;
            const unsigned all = (1u << partCount(size)) - 1;
            fillParts(mb.blocks[n], size, random() % 3 == 0 ? 0 : 1 + random() % all, random);
        }
    }
    InterPictureSettings settings;
    settings.pqIndex = pqIndex;
    TableUsage usage;
    const QString failure = decodeOnReference(settings, levels, usage, partsSequence());
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(usage.pictureTransforms[static_cast<int>(size)], 1u);
    const auto& ttmb = usage.macroblockTransforms[transformCodeTable(pqIndex)];
    QCOMPARE(std::accumulate(ttmb.begin(), ttmb.end(), 0u), 0u);
    if (size == TransformSize::Halves8x4 || size == TransformSize::Halves4x8) {
        const QString missing = unused(usage.halvesPatterns.data(), 3, "patterns of halves");
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
    }
}

void TransformSizesTest::refusals_data()
{
    QTest::addColumn<bool>("variableTransform");
    QTest::addColumn<bool>("loopFilter");
    QTest::addColumn<bool>("mixedSizes");
    QTest::addColumn<bool>("refused");
    QTest::newRow("parts in a sequence of whole blocks") << false << false << false << true;
    QTest::newRow("parts under the loop filter") << true << true << false << true;
    QTest::newRow("a macroblock-wide code for two sizes") << true << false << true << true;
    QTest::newRow("parts, sizes varying") << true << false << false << false;
}

void TransformSizesTest::refusals()
{
    QFETCH(bool, variableTransform);
    QFETCH(bool, loopFilter);
    QFETCH(bool, mixedSizes);
    QFETCH(bool, refused);
    SequenceHeader sequence;
    sequence.variableTransform = variableTransform;
    sequence.loopFilter = loopFilter;
    InterLevels levels = blankInter(2, 1);
    InterMacroblock& mb = levels.at(0, 0);
    mb.transforms[0] = TransformSize::Halves8x4;
    mb.blocks[0][40] = 2; // the bottom half's
    mb.transforms[1] = mixedSizes ? TransformSize::Quarters : TransformSize::Halves8x4;
    mb.blocks[1][0] = 1;
    mb.transformCode = mixedSizes ? TransformCodeChoice::WholeMacroblock : TransformCodeChoice::Cheapest;
    bool threw = false;
    try {
        writeInterPicture(sequence, InterPictureSettings{}, levels);
    } catch (const std::invalid_argument&) {
        threw = true;
    }
    QCOMPARE(threw, refused);
}

QTEST_APPLESS_MAIN(TransformSizesTest)
#include "test_transform_sizes.moc"

// The choice of each predicted block's transform size by rate and distortion: on blocks made to
// fit one size, that size; on hard pictures through the whole encoder, streams FFmpeg's decoder
// returns bit for bit, with B pictures between the anchors too.
#include "b_sequences.h"
#include "fixtures.h"
#include "sequences.h"

#include "engine/wmv9/encoder.h"
#include "engine/wmv9/level_choice.h"
#include "engine/wmv9/transform_choice.h"
#include "engine/wmv9/transform_signals.h"

#include <QtTest>

#include <functional>
#include <numeric>
#include <random>

using namespace tw::wmv9;
using namespace wmv9_test;

Q_DECLARE_METATYPE(TransformSize)

namespace {

using Residual = std::function<int(int x, int y)>;

EncoderSettings productTools(int width, int height, int pqIndex)
{
    EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.intraPeriod = 0;
    settings.intra.pqIndex = settings.inter.pqIndex = pqIndex;
    settings.sequence.quantizer = QuantizerMode::Explicit;
    settings.sequence.fastChromaMotion = false;
    settings.intra.uniform = settings.inter.uniform = false;
    settings.inter.chooseTables = settings.intra.chooseTables = true;
    settings.inter.resolution = MotionResolution::QuarterPixelMixed;
    settings.inter.lambdaShare = kLambdaShare;
    return settings;
}

std::uint32_t partsCoded(const TableUsage& usage)
{
    std::uint32_t sum = 0;
    for (const auto& size : usage.partScanPositions)
        sum += std::accumulate(size.begin(), size.end(), 0u);
    return sum;
}

} // namespace

Q_DECLARE_METATYPE(Residual)

class TransformChoiceTest : public QObject
{
    Q_OBJECT

  private slots:
    void choosesTheSizeThatFits_data();
    void choosesTheSizeThatFits();
    void streams_data();
    void streams();
    void partsWhereThePicturePays_data();
    void partsWhereThePicturePays();
    void triesSizesInEveryFewMacroblocks();
    void withBPictures();
    void refusedWithoutTheSequence();
};

void TransformChoiceTest::choosesTheSizeThatFits_data()
{
    QTest::addColumn<Residual>("residual");
    QTest::addColumn<TransformSize>("size");
    QTest::addColumn<unsigned>("parts");
    // A little texture on each, so that no block is a single coefficient of any size.
    const auto grain = [](int x, int y) { return ((x * 7 + y * 3) % 5) - 2; };
    QTest::newRow("a step across the middle: the bottom half")
        << Residual([=](int x, int y) { return (y >= 4 ? 36 : 0) + grain(x, y); }) << TransformSize::Halves8x4
        << 2u;
    QTest::newRow("a step down the middle: the left half")
        << Residual([=](int x, int y) { return (x < 4 ? -40 : 0) + grain(x, y); }) << TransformSize::Halves4x8
        << 1u;
    QTest::newRow("one corner: its quarter")
        << Residual([=](int x, int y) { return (x >= 4 && y < 4 ? 44 : 0) + grain(x, y); })
        << TransformSize::Quarters << 2u;
    // The whole transform's lowest wave across times its lowest down: one coefficient whole, many
    // in parts.
    static constexpr int wave[8] = {16, 15, 9, 4, -4, -9, -15, -16};
    QTest::newRow("a wave over the whole block: whole")
        << Residual([](int x, int y) { return wave[x] * wave[y] / 6; }) << TransformSize::Whole << 1u;
    QTest::newRow("faint noise: whole, and nothing sent")
        << Residual([](int x, int y) { return ((x * 5 + y * 11) % 3) - 1; }) << TransformSize::Whole << 0u;
}

void TransformChoiceTest::choosesTheSizeThatFits()
{
    QFETCH(Residual, residual);
    QFETCH(TransformSize, size);
    QFETCH(unsigned, parts);
    Quantizer quantizer;
    quantizer.pq = 6;
    quantizer.uniform = false;
    const double lambda = levelLambda(quantizer);
    const CodingSet set = interCodingSet(0, quantizer.pq);
    Samples samples;
    for (int i = 0; i < 64; ++i)
        samples[i] = residual(i % 8, i / 8);
    // As the encoder comes to it: the whole block's levels chosen first.
    const Coefficients coefficients = forwardTransform8x8(samples);
    Levels levels{};
    quantizer.quantizeAcBlock(coefficients, levels, 0, largestAcLevel(quantizer.pq), kInterRounding);
    LevelWorth worth;
    double advantage = 0;
    if (!chooseInterLevels(coefficients, levels, quantizer, set, lambda, kInterBlockBits, &worth))
        worth = {};
    const TransformSize chosen =
        chooseTransformSize(samples, levels, quantizer, set, lambda, transformCodeTable(quantizer.pq),
                            largestAcLevel(quantizer.pq), kInterBlockBits, worth, advantage);
    QCOMPARE(chosen, size);
    QCOMPARE(codedParts(levels, chosen), parts);
}

void TransformChoiceTest::streams_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("pqIndex");
    QTest::addColumn<int>("kind");   // 0 moving texture, 1 noise, 2 gradient, 3 scene cuts, 4 zoom, 5 split
    QTest::addColumn<bool>("parts"); // whether some blocks are sure to be coded in parts
    QTest::newRow("fast motion") << 176 << 144 << 6 << 0 << true;
    QTest::newRow("noise, 33x17") << 33 << 17 << 8 << 1 << true;
    QTest::newRow("gradients under grain") << 64 << 48 << 10 << 2 << false;
    QTest::newRow("scene cuts, 56x40") << 56 << 40 << 5 << 3 << true;
    QTest::newRow("zoom, coarse") << 96 << 64 << 16 << 4 << false;
    QTest::newRow("two scenes apart, 17x50") << 17 << 50 << 3 << 5 << true;
    QTest::newRow("two scenes apart, fine") << 80 << 64 << 2 << 5 << true;
}

void TransformChoiceTest::streams()
{
    // The product's tools with the choice on: every picture decodes to the encoder's own, and
    // halves and quarters are taken where they fit.
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, pqIndex);
    QFETCH(int, kind);
    QFETCH(bool, parts);
    EncoderSettings settings = productTools(width, height, pqIndex);
    const auto make = [&](int t) { return hardPicture(kind, width, height, t); };
    const Run whole = encodeSequence(settings, 8, make);
    QVERIFY2(whole.failure.isEmpty(), qPrintable(whole.failure));
    settings.sequence.variableTransform = settings.inter.chooseTransforms = true;
    const Run chosen = encodeSequence(settings, 8, make);
    QVERIFY2(chosen.failure.isEmpty(), qPrintable(chosen.failure));
    qInfo("%zu bytes, worst %.2f dB; whole blocks: %zu bytes, worst %.2f dB; parts coded %u", chosen.bytes,
          chosen.worstPsnr, whole.bytes, whole.worstPsnr, partsCoded(chosen.usage));
    if (parts)
        QVERIFY2(partsCoded(chosen.usage) > 0, "no block was coded in parts");
}

namespace {

// A flat grey picture, and the same with the whole transform's lowest wave across times its
// lowest down in every luma block (one coefficient whole, many in parts) and a bright 4x4 spot in
// the top right quarter of the first luma block of each macroblock `spotted` says.
struct SpotPictures
{
    Picture reference, source;
};

SpotPictures spotPictures(int mbWidth, int mbHeight, const std::function<bool(int)>& spotted)
{
    static constexpr int wave[8] = {16, 15, 9, 4, -4, -9, -15, -16};
    SpotPictures p;
    p.reference = Picture::blank(mbWidth, mbHeight);
    for (Plane& plane : p.reference.planes)
        std::fill(plane.pixels.begin(), plane.pixels.end(), 128);
    p.source = p.reference;
    Plane& luma = p.source.planes[0];
    for (int y = 0; y < luma.height; ++y)
        for (int x = 0; x < luma.width; ++x)
            luma.at(x, y) = static_cast<std::uint8_t>(128 + wave[x % 8] * wave[y % 8] / 6);
    for (int i = 0; i < mbWidth * mbHeight; ++i) {
        if (!spotted(i))
            continue;
        const int x0 = (i % mbWidth) * 16 + 4, y0 = (i / mbWidth) * 16;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                luma.at(x0 + x, y0 + y) = static_cast<std::uint8_t>(luma.at(x0 + x, y0 + y) + 40);
    }
    return p;
}

int blocksInParts(const InterLevels& levels)
{
    int count = 0;
    for (const InterMacroblock& mb : levels.macroblocks)
        for (int n = 0; n < 6; ++n)
            count += mb.transforms[n] != TransformSize::Whole &&
                             std::any_of(mb.blocks[n].begin(), mb.blocks[n].end(),
                                         [](std::int16_t l) { return l; })
                         ? 1
                         : 0;
    return count;
}

} // namespace

void TransformChoiceTest::partsWhereThePicturePays_data()
{
    QTest::addColumn<int>("spotEvery"); // a spot in one macroblock of this many
    QTest::addColumn<bool>("parts");
    // One block in parts makes every macroblock with levels name its sizes: a single spot does not
    // pay for that, and goes back to whole; spots everywhere do.
    QTest::newRow("one spot in the picture") << 1000 << false;
    QTest::newRow("a spot in every macroblock") << 1 << true;
}

void TransformChoiceTest::partsWhereThePicturePays()
{
    QFETCH(int, spotEvery);
    QFETCH(bool, parts);
    const SpotPictures pictures = spotPictures(16, 12, [&](int i) { return i % spotEvery == 0; });
    EncoderSettings settings = productTools(256, 192, 3);
    settings.sequence.variableTransform = settings.inter.chooseTransforms = true;
    InterpolatedLuma luma;
    interpolateReference(luma, pictures.reference, settings.inter);
    Picture rebuilt;
    const InterLevels levels =
        chooseInter(pictures.source, luma, pictures.reference, settings.sequence, settings.inter, &rebuilt);
    QVERIFY(levels.sizesInParts > 0); // the spot's block came out in parts where it was tried
    QCOMPARE(blocksInParts(levels) > 0, parts);
    // What the encoder rebuilt is what the levels give, whichever way they went.
    const Picture again =
        reconstructInter(levels, luma, pictures.reference, settings.sequence, settings.inter);
    for (int i = 0; i < 3; ++i)
        QVERIFY(rebuilt.planes[i].pixels == again.planes[i].pixels);
}

void TransformChoiceTest::triesSizesInEveryFewMacroblocks()
{
    // Tried in one macroblock of every three: only those come out in parts.
    const SpotPictures pictures = spotPictures(16, 12, [](int) { return true; });
    EncoderSettings settings = productTools(256, 192, 3);
    settings.sequence.variableTransform = settings.inter.chooseTransforms = true;
    settings.inter.transformTrialSpacing = 3;
    InterpolatedLuma luma;
    interpolateReference(luma, pictures.reference, settings.inter);
    const InterLevels levels =
        chooseInter(pictures.source, luma, pictures.reference, settings.sequence, settings.inter);
    int inParts = 0;
    for (std::size_t i = 0; i < levels.macroblocks.size(); ++i)
        for (int n = 0; n < 6; ++n)
            if (levels.macroblocks[i].transforms[n] != TransformSize::Whole) {
                QVERIFY2(i % 3 == 0, qPrintable(QStringLiteral("macroblock %1 in parts").arg(i)));
                ++inParts;
            }
    QVERIFY(inParts > 0);
    QVERIFY(levels.sizeTrials <= 6 * 64);
}

void TransformChoiceTest::withBPictures()
{
    // B pictures between the anchors code their blocks whole, and say so in a sequence that lets
    // sizes vary.
    EncoderSettings settings = productTools(64, 48, 6);
    settings.sequence.maxBFrames = 1;
    settings.between.pqIndex = 8;
    settings.between.lambdaShare = kLambdaShare;
    settings.sequence.variableTransform = settings.inter.chooseTransforms = true;
    const BRun run = encodeWithB(settings, 7, [](int t) { return movingPicture(64, 48, t, 2.5, 1.25); });
    QVERIFY2(run.failure.isEmpty(), qPrintable(run.failure));
    QCOMPARE(run.bPictures, 3);
    QVERIFY(partsCoded(run.usage) > 0);
}

void TransformChoiceTest::refusedWithoutTheSequence()
{
    // The choice needs the sequence's leave to vary sizes, and levels chosen by rate and distortion.
    EncoderSettings settings = productTools(32, 32, 6);
    settings.inter.chooseTransforms = true;
    const auto twoPictures = [&] {
        Encoder encoder(settings);
        encoder.encode(movingPicture(32, 32, 0, 1, 0).view());
        encoder.encode(movingPicture(32, 32, 1, 1, 0).view());
    };
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, twoPictures());
    settings.sequence.variableTransform = true;
    settings.inter.lambdaShare = 0;
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, twoPictures());
    settings.inter.lambdaShare = kLambdaShare;
    twoPictures();
}

QTEST_APPLESS_MAIN(TransformChoiceTest)
#include "test_transform_choice.moc"

// Mixed inter pictures, where a macroblock has one vector or one for each of its luma blocks:
// FFmpeg's decoder must return exactly the encoder's pictures, over motion that differs from one
// block to the next and over chosen vectors that make every case of the four-vector macroblock.
#include "fixtures.h"
#include "inter_levels.h"
#include "sequences.h"

#include "engine/wmv9/encoder.h"
#include "engine/wmv9/level_choice.h"

#include <QtTest>

#include <cmath>
#include <random>

using namespace tw::wmv9;
using namespace wmv9_test;

class FourVectorsTest : public QObject
{
    Q_OBJECT

  private slots:
    void searchedSequences_data();
    void searchedSequences();
    void chosenVectors_data();
    void chosenVectors();
    void refusedWhereOneVectorEach();
    void oneMacroblockWide_data();
    void oneMacroblockWide();
};

namespace {

enum class Scene { Zoom, Split };

} // namespace

Q_DECLARE_METATYPE(Scene)

void FourVectorsTest::searchedSequences_data()
{
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("pqIndex");
    QTest::addColumn<bool>("loopFilter");
    QTest::addColumn<bool>("rawPlanes");
    QTest::addColumn<double>("minimumPsnr");
    QTest::addColumn<bool>("fastChroma");
    QTest::newRow("176x144 zoom") << Scene::Zoom << 176 << 144 << 6 << false << false << 30.0 << true;
    QTest::newRow("176x144 zoom, chroma to the quarter pixel")
        << Scene::Zoom << 176 << 144 << 10 << true << false << 28.0 << false;
    QTest::newRow("176x144 split scenes, loop filter")
        << Scene::Split << 176 << 144 << 10 << true << false << 28.0 << true;
    QTest::newRow("33x17 zoom") << Scene::Zoom << 33 << 17 << 8 << false << false << 26.0 << true;
    QTest::newRow("96x64 zoom, coarse") << Scene::Zoom << 96 << 64 << 16 << true << false << 24.0 << true;
    QTest::newRow("80x48 split scenes, planes raw")
        << Scene::Split << 80 << 48 << 12 << false << true << 24.0 << true;
    QTest::newRow("640x480 zoom") << Scene::Zoom << 640 << 480 << 9 << true << false << 28.0 << true;
}

void FourVectorsTest::searchedSequences()
{
    QFETCH(Scene, scene);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, pqIndex);
    QFETCH(bool, loopFilter);
    QFETCH(bool, rawPlanes);
    QFETCH(double, minimumPsnr);
    QFETCH(bool, fastChroma);
    EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.sequence.loopFilter = loopFilter;
    settings.sequence.fastChromaMotion = fastChroma;
    settings.intraPeriod = 0;
    settings.intra.pqIndex = pqIndex;
    settings.inter.pqIndex = pqIndex;
    settings.inter.resolution = MotionResolution::QuarterPixelMixed;
    if (rawPlanes) {
        settings.inter.skipPlane = BitplaneChoice{BitplaneMode::Raw, false};
        settings.inter.fourVectorPlane = BitplaneChoice{BitplaneMode::Raw, false};
    }
    const int pictures = width * height > 100000 ? 3 : 8;
    const Run run = encodeSequence(settings, pictures, [&](int t) {
        return scene == Scene::Zoom ? zoomingPicture(width, height, t, 0.03)
                                    : splitPicture(width, height, t, 37);
    });
    QVERIFY2(run.failure.isEmpty(), qPrintable(run.failure));
    QVERIFY2(run.worstPsnr >= minimumPsnr, qPrintable(QStringLiteral("PSNR %1 dB").arg(run.worstPsnr)));
    // The picture layer said the pictures are mixed, as its quantizer orders the codes, and the
    // search found blocks that move apart.
    QCOMPARE(run.usage.motionModes[pqIndex > 12][static_cast<int>(MotionResolution::QuarterPixelMixed)],
             static_cast<std::uint32_t>(pictures - 1));
    QVERIFY(run.usage.fourVectorMacroblocks > 0);
}

void FourVectorsTest::chosenVectors_data()
{
    QTest::addColumn<int>("pqIndex");
    QTest::addColumn<bool>("rawPlanes");
    QTest::addColumn<int>("motionTable");
    QTest::newRow("low-rate codes") << 6 << false << 0;
    QTest::newRow("high-rate codes") << 14 << false << 2;
    QTest::newRow("planes raw") << 9 << true << 3;
}

void FourVectorsTest::chosenVectors()
{
    // The first row four-vector and one-vector macroblocks of no motion and no levels: skipped.
    // Below, four-vector macroblocks with vectors of their own, or taken from the block beside
    // (no vector data for it, or data of zero with levels), among one-vector and intra ones.
    QFETCH(int, pqIndex);
    QFETCH(bool, rawPlanes);
    QFETCH(int, motionTable);
    std::mt19937 random(21);
    const auto randomVector = [&] {
        return MotionVector{static_cast<int>(random() % 121) - 60, static_cast<int>(random() % 81) - 40};
    };
    InterLevels levels = blankInter(9, 6);
    for (int my = 0; my < levels.mbHeight; ++my)
        for (int mx = 0; mx < levels.mbWidth; ++mx) {
            InterMacroblock& mb = levels.at(mx, my);
            const int kind = (mx + 2 * my) % 5;
            mb.fourVectors = my == 0 ? mx % 2 == 0 : kind <= 2;
            if (my == 0)
                continue;
            if (kind == 3) {
                mb.intra = true;
                mb.fourVectors = false;
                for (auto& block : mb.blocks)
                    block[0] = static_cast<int>(random() % 40) - 20;
                mb.blocks[random() % 6][1 + random() % 63] = 2;
                continue;
            }
            if (!mb.fourVectors)
                mb.mv = randomVector();
            for (int n = 0; n < 4; ++n) {
                const bool copy = kind == 1 && n > 0;
                mb.blockVectors[n] = copy ? mb.blockVectors[n - 1] : randomVector();
            }
            for (int n = 0; n < 6; ++n)
                if (random() % 3 == 0)
                    mb.blocks[n][random() % 64] = static_cast<int>(random() % 7) - 3;
        }
    InterPictureSettings settings;
    settings.pqIndex = pqIndex;
    settings.motionTable = motionTable;
    settings.resolution = MotionResolution::QuarterPixelMixed;
    if (rawPlanes) {
        settings.skipPlane = BitplaneChoice{BitplaneMode::Raw, false};
        settings.fourVectorPlane = BitplaneChoice{BitplaneMode::Raw, false};
    }
    TableUsage usage;
    const QString failure = decodeOnReference(settings, levels, usage);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(usage.fourVectorSkipped > 0);
    QVERIFY(usage.fourVectorMacroblocks > usage.fourVectorSkipped);
    QVERIFY(usage.hybridChoices[0] > 0 && usage.hybridChoices[1] > 0);
    // A block's vector the same as its prediction but levels to send: the zero differential's
    // code with levels.
    QVERIFY(usage.motionDifferential[motionTable][36] > 0);
}

void FourVectorsTest::refusedWhereOneVectorEach()
{
    // A picture whose mode has one vector a macroblock cannot carry four.
    InterLevels levels = blankInter(2, 2);
    levels.at(1, 1).fourVectors = true;
    InterPictureSettings settings;
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, writeInterPicture(SequenceHeader{}, settings, levels));
}

void FourVectorsTest::oneMacroblockWide_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("pqIndex");
    QTest::addColumn<bool>("levelsByRate");
    QTest::newRow("16x64, fine") << 64 << 4 << false;
    QTest::newRow("16x160, coarse, levels by rate") << 160 << 12 << true;
}

void FourVectorsTest::oneMacroblockWide()
{
    // A picture 16 pixels wide in a mixed sequence, its content moving a different way in every
    // picture, as the same-size profiles meet it in a narrow source: the decoder returns exactly
    // the encoder's pictures, whichever vectors the search found.
    QFETCH(int, height);
    QFETCH(int, pqIndex);
    QFETCH(bool, levelsByRate);
    EncoderSettings settings;
    settings.width = 16;
    settings.height = height;
    settings.intraPeriod = 0;
    settings.sequence.quantizer = QuantizerMode::Explicit;
    settings.intra.pqIndex = settings.inter.pqIndex = pqIndex;
    settings.intra.uniform = settings.inter.uniform = false;
    settings.intra.chooseTables = settings.inter.chooseTables = true;
    settings.inter.resolution = MotionResolution::QuarterPixelMixed;
    settings.inter.searchRange = 16;
    if (levelsByRate)
        settings.inter.lambdaShare = kLambdaShare;
    const Run run = encodeSequence(settings, 12, [&](int t) {
        return movingPicture(16, height, t, 1.75 * std::sin(t * 0.7), -2.5 * std::cos(t * 0.4));
    });
    QVERIFY2(run.failure.isEmpty(), qPrintable(run.failure));
}

QTEST_GUILESS_MAIN(FourVectorsTest)
#include "test_four_vectors.moc"

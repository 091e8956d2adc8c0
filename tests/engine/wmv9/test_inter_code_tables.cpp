// Every code the inter pictures use is written by some picture here and decoded back by FFmpeg
// to exactly the picture the encoder rebuilds: the vector differentials of each MVTAB in both
// resolutions, with and without coded blocks, the escape; the coded block patterns of each
// CBPTAB; both choices of the hybrid prediction; skipped macroblocks. The pictures are made of
// chosen vectors and levels, on an intra picture of moving texture as reference.
#include "fixtures.h"
#include "inter_levels.h"
#include "reference_decoder.h"

#include "engine/wmv9/encoder.h"

#include <QtTest>

#include <random>

using namespace tw::wmv9;
using namespace wmv9_test;

Q_DECLARE_METATYPE(MotionResolution)

class InterCodeTablesTest : public QObject
{
    Q_OBJECT

  private slots:
    void motionDifferentials_data();
    void motionDifferentials();
    void motionDataBits_data() { motionDifferentials_data(); }
    void motionDataBits();
    void codedBlockPatterns_data();
    void codedBlockPatterns();
    void hybridPrediction();
    void lastSkippedMacroblockAtByteEnd();
    void intraMacroblocks_data();
    void intraMacroblocks();
    void skipPlanes_data();
    void skipPlanes();
    void everySkipPlaneCode();
};

void InterCodeTablesTest::motionDifferentials_data()
{
    QTest::addColumn<int>("table");
    QTest::addColumn<MotionResolution>("resolution");
    for (int table = 0; table < 4; ++table)
        for (const auto resolution : {MotionResolution::QuarterPixel, MotionResolution::HalfPixel,
                                      MotionResolution::HalfPixelBilinear})
            QTest::addRow("MVTAB %d, %s", table,
                          resolution == MotionResolution::QuarterPixel ? "quarter pixels"
                          : resolution == MotionResolution::HalfPixel  ? "half pixels"
                                                                       : "bilinear half pixels")
                << table << resolution;
}

void InterCodeTablesTest::motionDifferentials()
{
    QFETCH(int, table);
    QFETCH(MotionResolution, resolution);
    const bool half = resolution != MotionResolution::QuarterPixel;
    const int unit = half ? 2 : 1;
    // Sizes of each differential class, in the picture's units; beyond the last, the escape.
    const int sizes[7] = {0, 2, 5, 9, 22, 40, 100};
    // One row of macroblocks: each predicts from its left neighbour alone. Every other one goes
    // out by a differential and the next comes back to zero.
    std::vector<std::pair<MotionVector, bool>> steps;
    for (int coded = 0; coded < 2; ++coded)
        for (int cy = 0; cy < 6; ++cy)
            for (int cx = 0; cx < 7; ++cx) {
                const int sign = (cx + cy) % 2 ? -1 : 1;
                steps.push_back({{sign * sizes[cx] * unit, -sign * sizes[cy] * unit}, coded == 1});
                steps.push_back({{0, 0}, coded == 1});
            }
    InterLevels levels = blankInter(static_cast<int>(steps.size()) + 4, 1);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        InterMacroblock& mb = levels.at(static_cast<int>(i) + 2, 0);
        mb.mv = steps[i].first;
        if (steps[i].second)
            mb.blocks[i % 6][i % 64] = i % 3 ? 1 : -2;
    }
    // Two intra macroblocks at the end, one with AC levels and one with its DC levels alone.
    for (const int x : {levels.mbWidth - 2, levels.mbWidth - 1}) {
        InterMacroblock& mb = levels.at(x, 0);
        mb.intra = true;
        for (int n = 0; n < 6; ++n)
            mb.blocks[n][0] = 3 * n - 7;
        if (x == levels.mbWidth - 2)
            mb.blocks[2][9] = 2;
    }
    InterPictureSettings settings;
    settings.pqIndex = 5;
    settings.motionTable = table;
    settings.resolution = resolution;
    TableUsage usage;
    const QString failure = decodeOnReference(settings, levels, usage);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // 35 and 72 are the intra macroblocks at the end, without and with AC levels.
    const QString missing = unused(usage.motionDifferential[table].data(), 73, "differential codes");
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
    QVERIFY(usage.skipped > 0);
}

// What the vector choice weighs a differential by is what the writer then spends on it: every
// class of each component, both signs, the escape and the wrap beyond the range, with and
// without levels after it.
void InterCodeTablesTest::motionDataBits()
{
    QFETCH(int, table);
    QFETCH(MotionResolution, resolution);
    const bool half = resolution != MotionResolution::QuarterPixel;
    const int unit = half ? 2 : 1;
    const int sizes[] = {0, 1, 2, 3, 5, 7, 9, 15, 22, 31, 40, 100, 127, 200, 300};
    for (const int coded : {0, 1})
        for (const int x : sizes)
            for (const int y : sizes)
                for (const int sign : {1, -1}) {
                    const MotionVector d{sign * x * unit, -sign * y * unit};
                    if (!coded && d == MotionVector{})
                        continue; // no code at all: the macroblock is skipped
                    BitWriter w;
                    writeMotionData(w, d, half, coded == 1, table, nullptr);
                    QVERIFY2(tw::wmv9::motionDataBits(d, half, coded == 1, table) ==
                                 static_cast<int>(w.bitCount()),
                             qPrintable(QStringLiteral("(%1, %2) coded %3").arg(d.x).arg(d.y).arg(coded)));
                }
}

void InterCodeTablesTest::codedBlockPatterns_data()
{
    QTest::addColumn<int>("table");
    for (int table = 0; table < 4; ++table)
        QTest::addRow("CBPTAB %d", table) << table;
}

void InterCodeTablesTest::codedBlockPatterns()
{
    QFETCH(int, table);
    std::mt19937 random(table + 1);
    InterLevels levels = blankInter(40, 30);
    for (InterMacroblock& mb : levels.macroblocks) {
        mb.mv = {static_cast<int>(random() % 17) - 8, static_cast<int>(random() % 17) - 8};
        for (int n = 0; n < 6; ++n)
            if (random() % 2)
                mb.blocks[n][random() % 64] = random() % 2 ? 1 : -1;
    }
    // A few macroblocks that announce coded blocks and then send none: the empty pattern.
    for (std::size_t i = 5; i < levels.macroblocks.size(); i += 150) {
        levels.macroblocks[i].blocks = {};
        levels.macroblocks[i].emptyPattern = true;
    }
    InterPictureSettings settings;
    settings.pqIndex = 9;
    settings.cbpTable = table;
    settings.tables = table % 3;
    TableUsage usage;
    const QString failure = decodeOnReference(settings, levels, usage);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QString missing = unused(usage.interCbpcy[table].data(), 64, "patterns");
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
    // Levels anywhere in the blocks: every index of the inter scan carries one.
    const QString scan =
        unused(usage.scanPositions[static_cast<int>(Scan::Inter)].data(), 64, "inter scan indices");
    QVERIFY2(scan.isEmpty(), qPrintable(scan));
}

void InterCodeTablesTest::hybridPrediction()
{
    // Vectors far apart above and to the left: the predictor's median is far from one of them,
    // and the macroblock says which of the two it takes instead.
    std::mt19937 random(9);
    InterLevels levels = blankInter(12, 8);
    for (int my = 0; my < levels.mbHeight; ++my)
        for (int mx = 0; mx < levels.mbWidth; ++mx) {
            InterMacroblock& mb = levels.at(mx, my);
            if (my == 0 || mx == 0) {
                mb.mv = {static_cast<int>(random() % 161) - 80, static_cast<int>(random() % 81) - 40};
                continue;
            }
            // Take the one above or the one to the left, as it is, or close to it.
            const MotionVector base = random() % 2 ? levels.at(mx, my - 1).mv : levels.at(mx - 1, my).mv;
            mb.mv = {base.x + static_cast<int>(random() % 3) - 1, base.y};
            if (random() % 3 == 0)
                mb.blocks[random() % 6][0] = 1;
        }
    InterPictureSettings settings;
    settings.pqIndex = 6;
    TableUsage usage;
    const QString failure = decodeOnReference(settings, levels, usage);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(usage.hybridChoices[0] > 0 && usage.hybridChoices[1] > 0,
             qPrintable(
                 QStringLiteral("left %1, top %2").arg(usage.hybridChoices[0]).arg(usage.hybridChoices[1])));
}

void InterCodeTablesTest::lastSkippedMacroblockAtByteEnd()
{
    // Two macroblocks, both skipped: with this header the picture's bits end on a byte, and the
    // decoder must not take the picture for one cut short before its last macroblock.
    InterPictureSettings settings;
    settings.pqIndex = 4;
    TableUsage usage;
    const QString failure = decodeOnReference(settings, blankInter(2, 1), usage);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(usage.skipped, 2u);
}

Q_DECLARE_METATYPE(AcPrediction)

void InterCodeTablesTest::intraMacroblocks_data()
{
    QTest::addColumn<AcPrediction>("prediction");
    QTest::addColumn<int>("pqIndex");
    QTest::addColumn<int>("tables");
    QTest::newRow("AC prediction off, fine quantizer") << AcPrediction::Off << 2 << 0;
    QTest::newRow("AC prediction on") << AcPrediction::On << 6 << 1;
    QTest::newRow("AC prediction chosen, coarse quantizer") << AcPrediction::Auto << 14 << 2;
}

void InterCodeTablesTest::intraMacroblocks()
{
    // Intra macroblocks among inter and skipped ones, in clusters and alone: their DC and AC
    // levels predict only from intra neighbours above and left, from zero where there are none.
    QFETCH(AcPrediction, prediction);
    QFETCH(int, pqIndex);
    QFETCH(int, tables);
    std::mt19937 random(pqIndex);
    InterLevels levels = blankInter(11, 9);
    for (int my = 0; my < levels.mbHeight; ++my)
        for (int mx = 0; mx < levels.mbWidth; ++mx) {
            InterMacroblock& mb = levels.at(mx, my);
            mb.intra = (mx / 3 + my / 2) % 2 == 0 || random() % 5 == 0;
            if (!mb.intra) {
                mb.mv = {static_cast<int>(random() % 9) - 4, static_cast<int>(random() % 9) - 4};
                if (random() % 2)
                    mb.blocks[random() % 6][random() % 64] = 1;
                continue;
            }
            for (int n = 0; n < 6; ++n) {
                mb.blocks[n][0] = static_cast<int>(random() % 61) - 30;
                for (int i = 1; i < 64; ++i)
                    if (random() % 6 == 0)
                        mb.blocks[n][i] = static_cast<int>(random() % 7) - 3;
            }
        }
    InterPictureSettings settings;
    settings.pqIndex = pqIndex;
    settings.tables = tables;
    settings.intraAcPrediction = prediction;
    TableUsage usage;
    const QString failure = decodeOnReference(settings, levels, usage);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

namespace {

// A picture whose skipped macroblocks are the plane's ones: all vectors zero, a level in each of
// the others.
InterLevels skippedWhere(const std::vector<std::uint8_t>& plane, int width, int height)
{
    InterLevels levels = blankInter(width, height);
    for (std::size_t i = 0; i < plane.size(); ++i)
        if (!plane[i])
            levels.macroblocks[i].blocks[i % 6][i % 7] = 1;
    return levels;
}

const char* modeName(BitplaneMode mode)
{
    static const char* names[] = {"raw", "norm-2", "diff-2", "norm-6", "diff-6", "rowskip", "colskip"};
    return names[static_cast<int>(mode)];
}

} // namespace

Q_DECLARE_METATYPE(BitplaneMode)

void InterCodeTablesTest::skipPlanes_data()
{
    QTest::addColumn<BitplaneMode>("mode");
    QTest::addColumn<bool>("invert");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    // Sizes that take each tiling of norm-6 and what it leaves over: tiles two wide where the
    // height is a multiple of three (and a column over when the width is odd), else three wide
    // and two high with columns and a row over.
    const std::pair<int, int> sizes[] = {{11, 9}, {12, 6}, {12, 7}, {13, 8}, {14, 5},
                                         {2, 3},  {3, 3},  {1, 4},  {5, 1}};
    for (int mode = 0; mode < 7; ++mode)
        for (const bool invert : {false, true})
            for (const auto& [w, h] : sizes)
                if (bitplaneModeFits(static_cast<BitplaneMode>(mode), w, h))
                    QTest::addRow("%s%s %dx%d", modeName(static_cast<BitplaneMode>(mode)),
                                  invert ? " inverted" : "", w, h)
                        << static_cast<BitplaneMode>(mode) << invert << w << h;
}

void InterCodeTablesTest::skipPlanes()
{
    QFETCH(BitplaneMode, mode);
    QFETCH(bool, invert);
    QFETCH(int, width);
    QFETCH(int, height);
    std::mt19937 random(width * 31 + height);
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            // Some rows and columns all skipped, the rest at random.
            plane[y * width + x] = y % 4 == 1 || x % 5 == 2 ? 1 : random() % 2;
    InterPictureSettings settings;
    settings.skipPlane = BitplaneChoice{mode, invert};
    TableUsage usage;
    const QString failure = decodeOnReference(settings, skippedWhere(plane, width, height), usage);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(usage.bitplaneModes[static_cast<int>(mode)][invert], 1u);
}

void InterCodeTablesTest::everySkipPlaneCode()
{
    // Planes made of every tile of six and every pair, in both tilings of norm-6, and the
    // cheapest mode of a few planes chosen by the encoder itself.
    TableUsage usage;
    for (const auto& [width, height] : {std::pair{16, 24}, std::pair{24, 16}}) {
        std::vector<std::uint8_t> plane(static_cast<std::size_t>(width) * height);
        const bool tall = height % 3 == 0;
        int tile = 0;
        for (int y = 0; y < height; y += tall ? 3 : 2)
            for (int x = 0; x < width; x += tall ? 2 : 3, ++tile)
                for (int bit = 0; bit < 6; ++bit) {
                    const int tx = tall ? bit % 2 : bit % 3, ty = tall ? bit / 2 : bit / 3;
                    plane[(y + ty) * width + x + tx] = (tile % 64 >> bit) & 1;
                }
        for (const BitplaneMode mode : {BitplaneMode::Norm6, BitplaneMode::Norm2}) {
            InterPictureSettings settings;
            settings.skipPlane = BitplaneChoice{mode, false};
            const QString failure = decodeOnReference(settings, skippedWhere(plane, width, height), usage);
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
        const QString failure =
            decodeOnReference(InterPictureSettings{}, skippedWhere(plane, width, height), usage);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    QString missing = unused(usage.norm6.data(), 64, "norm-6 tiles");
    missing += unused(usage.norm2.data(), 4, " norm-2 pairs");
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
}

QTEST_GUILESS_MAIN(InterCodeTablesTest)
#include "test_inter_code_tables.moc"

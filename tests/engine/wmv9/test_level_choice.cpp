// Levels chosen by rate and distortion: the prices they use are the bits the block layer really
// writes and the squared error the inverse transform really makes; a choice never costs more than
// the levels it started from; and whole streams chosen so still decode, bit for bit, to what the
// encoder holds, in fewer bytes.
#include "fixtures.h"
#include "sequences.h"

#include "engine/wmv9/block_coder.h"
#include "engine/wmv9/level_choice.h"

#include <QtTest>

#include <random>

using namespace tw::wmv9;
using namespace wmv9_test;

Q_DECLARE_METATYPE(CodingSet)

// Coefficients as multiples of the step, and levels, at positions (row * 8 + column).
using StepMultiples = QList<QPair<int, double>>;
using PlacedLevels = QList<QPair<int, int>>;

class LevelChoiceTest : public QObject
{
    Q_OBJECT

  private slots:
    void pricesAreTheWrittenBits_data();
    void pricesAreTheWrittenBits();
    void weightsAreTheInverseTransformsGain();
    void choices_data();
    void choices();
    void neverCostsMore_data();
    void neverCostsMore();
    void streams_data();
    void streams();
    void stillSceneUnderNoise_data();
    void stillSceneUnderNoise();
};

namespace {

// J of a block's levels against its coefficients, priced as the choice prices them.
double blockCost(const Coefficients& coefficients, const Coefficients& levels, const Quantizer& quantizer,
                 CodingSet set, double lambda, double blockBits)
{
    double distortion = 0;
    for (int p = 0; p < 64; ++p) {
        const double e = coefficients[p] - quantizer.dequantizeAc(levels[p]);
        distortion += coefficientWeight(p) / 65536.0 * e * e;
    }
    const std::vector<CoefficientEvent> events = coefficientEvents(levels, Scan::Inter, 0);
    double bits = events.empty() ? 0 : blockBits;
    for (const CoefficientEvent& e : events)
        bits += eventBits(set, e.last, e.run, e.level);
    return distortion + lambda * bits;
}

} // namespace

void LevelChoiceTest::pricesAreTheWrittenBits_data()
{
    QTest::addColumn<CodingSet>("set");
    const char* names[kCodingSetCount] = {"high motion intra", "high motion inter", "low motion intra",
                                          "low motion inter",  "mid rate intra",    "mid rate inter",
                                          "high rate intra",   "high rate inter"};
    for (int s = 0; s < kCodingSetCount; ++s)
        QTest::newRow(names[s]) << static_cast<CodingSet>(s);
}

void LevelChoiceTest::pricesAreTheWrittenBits()
{
    // Every event a table codes, directly or through the level or run escape, costs what the
    // writer spends on it; the fixed-length escape, whose sizes the picture announces, costs at
    // least what the writer spends on it once announced.
    QFETCH(CodingSet, set);
    const int s = static_cast<int>(set);
    int direct = 0, escaped = 0;
    for (int last = 0; last < 2; ++last)
        for (int run = 0; run < 64; ++run)
            for (const int level : {1, 2, 3, 4, 5, 6, 8, 11, 15, 20, 27, 35, 47, 48, 49, 60, 100}) {
                const CoefficientEvent e{run, (run + level) % 2 ? -level : level, last == 1};
                TableUsage usage;
                CoefficientWriter writer(8, EscapeOrder::Cheapest, &usage);
                // A first event announces the fixed-length sizes, so that the second is priced alone.
                const CoefficientEvent opening{63, 200, false};
                writer.plan(set, {opening, e});
                BitWriter w;
                writer.write(w, set, opening);
                const std::size_t before = w.bitCount();
                const auto escapes = [&] {
                    std::uint32_t routed = 0;
                    for (const auto& counts : {usage.levelEscapes[s][e.last], usage.runEscapes[s][e.last]})
                        for (const std::uint32_t n : counts)
                            routed += n;
                    return std::pair{usage.runLevel[s][runLevelTable(set).escapeIndex()], routed};
                };
                const auto [escapesBefore, routedBefore] = escapes();
                writer.write(w, set, e);
                const int written = static_cast<int>(w.bitCount() - before);
                const auto [escapesAfter, routedAfter] = escapes();
                const bool escape = escapesAfter > escapesBefore;
                const bool fixed = escape && routedAfter == routedBefore;
                const int priced = eventBits(set, e.last, e.run, e.level);
                if (fixed) {
                    QVERIFY2(priced >= written - 8 && priced <= written + 8,
                             qPrintable(QStringLiteral("run %1 level %2 last %3: %4 bits priced, %5 written")
                                            .arg(run)
                                            .arg(level)
                                            .arg(last)
                                            .arg(priced)
                                            .arg(written)));
                    continue;
                }
                if (priced != written)
                    QFAIL(qPrintable(QStringLiteral("run %1 level %2 last %3: %4 bits priced, %5 written")
                                         .arg(run)
                                         .arg(level)
                                         .arg(last)
                                         .arg(priced)
                                         .arg(written)));
                ++(escape ? escaped : direct);
            }
    QVERIFY(direct > 50);
    QVERIFY(escaped > 50);
}

void LevelChoiceTest::weightsAreTheInverseTransformsGain()
{
    // A lone coefficient's squared pixels, through the format's inverse, against its weight.
    for (int p = 0; p < 64; ++p) {
        Coefficients c{};
        c[p] = 600;
        const Samples pixels = inverseTransform8x8(c);
        double energy = 0;
        for (const std::int32_t v : pixels)
            energy += static_cast<double>(v) * v;
        const double weighted = coefficientWeight(p) / 65536.0 * 600.0 * 600.0;
        QVERIFY2(
            std::abs(energy - weighted) < 0.02 * weighted,
            qPrintable(
                QStringLiteral("position %1: %2 in pixels, %3 weighted").arg(p).arg(energy).arg(weighted)));
    }
}

void LevelChoiceTest::choices_data()
{
    // Coefficients as multiples of the step, at positions (row * 8 + column); what is left.
    QTest::addColumn<StepMultiples>("coefficients");
    QTest::addColumn<PlacedLevels>("expected");
    using C = StepMultiples;
    using L = PlacedLevels;
    QTest::newRow("a lone one at the scan's end goes, the strong levels stay")
        << C{{0, 12.2}, {8, -6.1}, {63, 1.1}} << L{{0, 12}, {8, -6}};
    QTest::newRow("a block of one small level is left out") << C{{27, -1.2}} << L{};
    QTest::newRow("strong levels stay as they are")
        << C{{0, 9.0}, {1, 7.0}, {8, -5.0}, {9, 3.0}} << L{{0, 9}, {1, 7}, {8, -5}, {9, 3}};
    QTest::newRow("a level just over a half step from a cheaper one comes down")
        << C{{0, 8.0}, {1, 2.55}} << L{{0, 8}, {1, 2}};
}

void LevelChoiceTest::choices()
{
    QFETCH(StepMultiples, coefficients);
    QFETCH(PlacedLevels, expected);
    Quantizer quantizer;
    quantizer.pq = 8;
    Coefficients c{}, levels{};
    for (const auto& [position, steps] : coefficients)
        c[position] = static_cast<std::int32_t>(std::lround(steps * quantizer.acStep()));
    quantizer.quantizeAcBlock(c, levels, 0, largestAcLevel(quantizer.pq));
    const bool left = chooseInterLevels(c, levels, quantizer, CodingSet::HighRateInter,
                                        levelLambda(quantizer), kInterBlockBits);
    Coefficients wanted{};
    for (const auto& [position, level] : expected)
        wanted[position] = level;
    QCOMPARE(left, !expected.isEmpty());
    for (int p = 0; p < 64; ++p)
        QVERIFY2(levels[p] == wanted[p],
                 qPrintable(QStringLiteral("position %1: %2, not %3").arg(p).arg(levels[p]).arg(wanted[p])));
}

void LevelChoiceTest::neverCostsMore_data()
{
    QTest::addColumn<int>("pq");
    QTest::addColumn<bool>("uniform");
    QTest::addColumn<double>("share");
    QTest::addColumn<int>("spread"); // of the coefficients, in steps
    QTest::newRow("fine, uniform") << 2 << true << kLambdaShare << 6;
    QTest::newRow("mid, non-uniform") << 8 << false << kLambdaShare << 3;
    QTest::newRow("coarse, non-uniform, bits dear") << 20 << false << 1.0 << 2;
    QTest::newRow("mid, uniform, strong levels") << 6 << true << 0.1 << 40;
}

void LevelChoiceTest::neverCostsMore()
{
    // Random blocks, some sparse and some full: the chosen levels never cost more than those the
    // quantizer gave, each moves towards zero if it moves at all, and the answer says whether
    // any is left.
    QFETCH(int, pq);
    QFETCH(bool, uniform);
    QFETCH(double, share);
    QFETCH(int, spread);
    Quantizer quantizer;
    quantizer.pq = pq;
    quantizer.uniform = uniform;
    const double lambda = levelLambda(quantizer, share);
    const CodingSet set = pq <= 8 ? CodingSet::HighRateInter : CodingSet::LowMotionInter;
    std::mt19937 random(7);
    int changed = 0;
    for (int block = 0; block < 400; ++block) {
        Coefficients c{}, levels{};
        const int count = 1 + static_cast<int>(random() % 64);
        for (int k = 0; k < count; ++k) {
            const int p = static_cast<int>(random() % (block % 2 ? 16 : 64));
            const double value =
                std::normal_distribution<double>(0, spread * quantizer.acStep() / 2.0)(random);
            c[p] = static_cast<std::int32_t>(value / (1 + p / 8));
        }
        quantizer.quantizeAcBlock(c, levels, 0, largestAcLevel(pq), kInterRounding);
        Coefficients chosen = levels;
        const bool left = chooseInterLevels(c, chosen, quantizer, set, lambda, kInterBlockBits);
        QVERIFY(blockCost(c, chosen, quantizer, set, lambda, kInterBlockBits) <=
                blockCost(c, levels, quantizer, set, lambda, kInterBlockBits) + 1e-6);
        bool any = false;
        for (int p = 0; p < 64; ++p) {
            QVERIFY(std::abs(chosen[p]) <= std::abs(levels[p]));
            QVERIFY(chosen[p] == 0 || (chosen[p] > 0) == (levels[p] > 0));
            any = any || chosen[p] != 0;
        }
        QCOMPARE(left, any);
        changed += chosen != levels ? 1 : 0;
    }
    QVERIFY(changed > 20);
}

void LevelChoiceTest::streams_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("pqIndex");
    QTest::addColumn<int>("kind"); // 0 moving texture, 1 noise, 2 gradient, 3 scene cuts, 4 zoom
    QTest::addColumn<double>("minimumPsnr");
    QTest::newRow("fast motion") << 176 << 144 << 6 << 0 << 27.0;
    QTest::newRow("noise, 33x17") << 33 << 17 << 8 << 1 << 28.5;
    QTest::newRow("gradients") << 64 << 48 << 10 << 2 << 35.0;
    QTest::newRow("scene cuts, 56x40") << 56 << 40 << 5 << 3 << 30.5;
    QTest::newRow("zoom, mixed vectors, coarse") << 96 << 64 << 16 << 4 << 25.5;
}

void LevelChoiceTest::streams()
{
    // The product's tools on hard pictures, with and without the choice: both decode to the
    // encoder's own pictures, and the choice spends fewer bytes.
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, pqIndex);
    QFETCH(int, kind);
    QFETCH(double, minimumPsnr);
    EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.intraPeriod = 0;
    settings.intra.pqIndex = settings.inter.pqIndex = pqIndex;
    settings.sequence.quantizer = QuantizerMode::Explicit;
    settings.intra.uniform = settings.inter.uniform = false;
    settings.inter.chooseTables = settings.intra.chooseTables = true;
    settings.inter.resolution = MotionResolution::QuarterPixelMixed;
    const auto make = [&](int t) { return hardPicture(kind, width, height, t); };
    const Run plain = encodeSequence(settings, 10, make);
    QVERIFY2(plain.failure.isEmpty(), qPrintable(plain.failure));
    settings.inter.lambdaShare = kLambdaShare;
    const Run chosen = encodeSequence(settings, 10, make);
    QVERIFY2(chosen.failure.isEmpty(), qPrintable(chosen.failure));
    QVERIFY2(
        chosen.bytes < plain.bytes,
        qPrintable(QStringLiteral("%1 bytes, %2 without the choice").arg(chosen.bytes).arg(plain.bytes)));
    QVERIFY2(
        chosen.worstPsnr >= minimumPsnr,
        qPrintable(
            QStringLiteral("PSNR %1 dB (%2 without the choice)").arg(chosen.worstPsnr).arg(plain.worstPsnr)));
}

void LevelChoiceTest::stillSceneUnderNoise_data()
{
    QTest::addColumn<int>("grain"); // each sample moved by up to this, either way
    QTest::addColumn<int>("pqIndex");
    QTest::addColumn<int>("leastSkipped");   // of the 7 x 24 inter macroblocks
    QTest::addColumn<double>("minimumPsnr"); // against the grainy pictures
    QTest::newRow("faint grain") << 4 << 8 << 160 << 32.0;
    QTest::newRow("strong grain") << 10 << 8 << 90 << 28.0;
    QTest::newRow("heavy grain, coarse quantizer") << 16 << 14 << 105 << 24.0;
}

void LevelChoiceTest::stillSceneUnderNoise()
{
    // A scene that does not move under fresh grain each picture: searched by their differences
    // alone, the vectors follow the grain; priced by their bits too, they keep to what their
    // neighbours predict, and the macroblocks whose levels, the grain's, say too little for their
    // bits and their pattern's are skipped (under strong grain a third of the skipped ones).
    EncoderSettings settings;
    settings.width = 96;
    settings.height = 64;
    settings.intraPeriod = 0;
    QFETCH(int, grain);
    QFETCH(int, pqIndex);
    QFETCH(int, leastSkipped);
    QFETCH(double, minimumPsnr);
    settings.intra.pqIndex = settings.inter.pqIndex = pqIndex;
    settings.inter.resolution = MotionResolution::QuarterPixelMixed;
    const auto make = [&](int t) {
        SourcePicture p = movingPicture(96, 64, 0, 0, 0);
        std::mt19937 random(static_cast<unsigned>(100 + t));
        for (auto& plane : p.planes)
            for (std::uint8_t& v : plane)
                v = static_cast<std::uint8_t>(
                    std::clamp(v + static_cast<int>(random() % (2 * grain + 1)) - grain, 0, 255));
        return p;
    };
    const Run plain = encodeSequence(settings, 8, make);
    QVERIFY2(plain.failure.isEmpty(), qPrintable(plain.failure));
    settings.inter.lambdaShare = kLambdaShare;
    const Run chosen = encodeSequence(settings, 8, make);
    QVERIFY2(chosen.failure.isEmpty(), qPrintable(chosen.failure));
    QVERIFY2(chosen.usage.skipped >= static_cast<std::uint32_t>(leastSkipped) &&
                 chosen.usage.skipped > plain.usage.skipped,
             qPrintable(QStringLiteral("%1 skipped, %2 without the choice")
                            .arg(chosen.usage.skipped)
                            .arg(plain.usage.skipped)));
    QVERIFY(chosen.bytes < plain.bytes);
    QVERIFY2(
        chosen.worstPsnr >= minimumPsnr,
        qPrintable(
            QStringLiteral("PSNR %1 dB (%2 without the choice)").arg(chosen.worstPsnr).arg(plain.worstPsnr)));
}

QTEST_APPLESS_MAIN(LevelChoiceTest)
#include "test_level_choice.moc"

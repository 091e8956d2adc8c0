// The motion search must find a block's motion to the quarter pixel wherever the reference holds
// it, however early it is let stop on a block that is already well predicted; and where what is
// left of the start is only noise it keeps the start rather than follow the noise.
#include "fixtures.h"

#include "engine/wmv9/motion_search.h"
#include "engine/wmv9/pixel_kernels.h"

#include <QtTest>

using namespace tw::wmv9;
using namespace wmv9_test;

Q_DECLARE_METATYPE(MotionVector)

class MotionSearchTest : public QObject
{
    Q_OBJECT

  private slots:
    void findsTheMotion_data();
    void findsTheMotion();
    void keepsTheStartOnNoise_data();
    void keepsTheStartOnNoise();
};

namespace {

constexpr int kMx = 3, kMy = 2; // a macroblock with room to move every way

Picture reference()
{
    return paddedPicture(movingPicture(128, 96, 0, 0, 0).view());
}

} // namespace

void MotionSearchTest::findsTheMotion_data()
{
    QTest::addColumn<MotionVector>("motion");
    QTest::addColumn<MotionVector>("predicted");
    QTest::addColumn<int>("settled"); // -1: twice what the predicted vector's whole pixels leave
    const MotionVector motions[] = {{0, 0},  {-21, 14}, {27, 9},    {-6, -30}, {2, 1},
                                    {-3, 7}, {13, -6},  {-37, -11}, {6, 3}};
    // The settled costs of the finest and the coarsest quantizers the encoder uses, and none.
    for (const int settled : {0, 24, 744})
        for (const MotionVector m : motions) {
            QTest::addRow("(%d, %d) from nothing, settled %d", m.x, m.y, settled)
                << m << MotionVector{} << settled;
            QTest::addRow("(%d, %d) from near it, settled %d", m.x, m.y, settled)
                << m << MotionVector{m.x + 3, m.y - 2} << settled;
        }
    // Predicted to the quarter pixel, its whole pixels settled: the half and quarter pixels around
    // them must still be tried.
    for (const MotionVector m : {MotionVector{-21, 14}, MotionVector{27, 9}, MotionVector{13, -6}})
        QTest::addRow("(%d, %d) predicted, its whole pixels settled", m.x, m.y) << m << m << -1;
}

void MotionSearchTest::findsTheMotion()
{
    QFETCH(MotionVector, motion);
    QFETCH(MotionVector, predicted);
    QFETCH(int, settled);
    const Picture picture = reference();
    InterpolatedLuma luma;
    luma.build(picture.planes[0], false, false);
    // The source block is the reference's prediction at that vector: there it costs nothing.
    const LumaBlock block = predictLuma(picture.planes[0], kMx, kMy, motion, false);
    if (settled < 0) {
        const LumaBlock start =
            predictLuma(picture.planes[0], kMx, kMy, {predicted.x & ~3, predicted.y & ~3}, false);
        settled = 2 * sad16(start.data(), 16, block.data(), 16);
        QVERIFY(settled > 0);
    }
    const MotionChoice found = searchMotion(luma, kMx, kMy, block.data(), 16, predicted, 16, false, settled);
    QVERIFY2(
        found.vector == motion && found.cost == 0,
        qPrintable(QStringLiteral("(%1, %2) at %3").arg(found.vector.x).arg(found.vector.y).arg(found.cost)));
}

void MotionSearchTest::keepsTheStartOnNoise_data()
{
    QTest::addColumn<MotionVector>("predicted");
    QTest::addColumn<int>("noise");
    QTest::newRow("still, faint noise") << MotionVector{} << 1;
    QTest::newRow("moving as predicted, faint noise") << MotionVector{-8, 12} << 1;
    QTest::newRow("moving as predicted, a little more noise") << MotionVector{16, 4} << 2;
}

void MotionSearchTest::keepsTheStartOnNoise()
{
    QFETCH(MotionVector, predicted);
    QFETCH(int, noise);
    const Picture picture = reference();
    InterpolatedLuma luma;
    luma.build(picture.planes[0], false, false);
    LumaBlock block = predictLuma(picture.planes[0], kMx, kMy, predicted, false);
    std::mt19937 random(5);
    int cost = 0;
    for (std::uint8_t& p : block) {
        const int d = static_cast<int>(random() % (2 * noise + 1)) - noise;
        p = static_cast<std::uint8_t>(std::clamp(p + d, 0, 255));
        cost += std::abs(d);
    }
    // Settled at twice what the noise costs, the start is refined but not left; at four times,
    // it is kept as it is.
    const MotionChoice refined =
        searchMotion(luma, kMx, kMy, block.data(), 16, predicted, 16, false, cost * 2);
    QVERIFY2(std::abs(refined.vector.x - predicted.x) < 4 && std::abs(refined.vector.y - predicted.y) < 4,
             qPrintable(QStringLiteral("(%1, %2)").arg(refined.vector.x).arg(refined.vector.y)));
    QVERIFY(refined.cost <= cost);
    const MotionChoice kept =
        searchMotion(luma, kMx, kMy, block.data(), 16, predicted, 16, false, cost * 4 + 4);
    QCOMPARE(kept.vector, predicted);
    QCOMPARE(kept.cost, cost);
}

QTEST_GUILESS_MAIN(MotionSearchTest)
#include "test_motion_search.moc"

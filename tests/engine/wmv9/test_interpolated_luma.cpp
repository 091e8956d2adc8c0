// The reference's predictions made once a picture must be, for every vector, the very pixels the
// format's filters give for that block: the search chooses from them and the reconstruction is
// built from them, so one wrong pixel would drift away from the decoder.
#include "fixtures.h"

#include "engine/wmv9/motion.h"

#include <QtTest>

using namespace tw::wmv9;
using namespace wmv9_test;

class InterpolatedLumaTest : public QObject
{
    Q_OBJECT

  private slots:
    void equalsTheFilters_data();
    void equalsTheFilters();
};

void InterpolatedLumaTest::equalsTheFilters_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("pattern");
    QTest::addColumn<bool>("rounding");
    QTest::addColumn<bool>("bilinear");
    // Noise and a checkerboard drive the bicubic taps past 0 and 255; one macroblock has only
    // edges; vectors reach every phase and well past every edge.
    for (const bool bilinear : {false, true})
        for (const bool rounding : {false, true}) {
            const char* mode = bilinear ? "bilinear" : "bicubic";
            const char* rnd = rounding ? "rnd1" : "rnd0";
            QTest::addRow("noise 48x32 %s %s", mode, rnd)
                << 48 << 32 << int(Pattern::Noise) << rounding << bilinear;
            QTest::addRow("checker 16x16 %s %s", mode, rnd)
                << 16 << 16 << int(Pattern::Checker) << rounding << bilinear;
            QTest::addRow("edges 32x48 %s %s", mode, rnd)
                << 32 << 48 << int(Pattern::Edges) << rounding << bilinear;
        }
}

void InterpolatedLumaTest::equalsTheFilters()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, pattern);
    QFETCH(bool, rounding);
    QFETCH(bool, bilinear);
    const SourcePicture source = makePicture(static_cast<Pattern>(pattern), width, height, 7);
    const Picture reference = paddedPicture(source.view());
    InterpolatedLuma luma;
    luma.build(reference.planes[0], rounding, bilinear);
    std::vector<int> components;
    for (int v = -90; v <= 90; v += 5)
        components.push_back(v);
    for (const int far : {-1000, -257, 255, 1000})
        components.push_back(far);
    for (int my = 0; my < reference.mbHeight; ++my)
        for (int mx = 0; mx < reference.mbWidth; ++mx)
            for (const int vy : components)
                for (const int vx : components) {
                    const MotionVector mv{vx, vy};
                    const LumaBlock expected =
                        bilinear ? predictLumaBilinear(reference.planes[0], mx, my, mv, rounding)
                                 : predictLuma(reference.planes[0], mx, my, mv, rounding);
                    const std::uint8_t* got = luma.block(mx, my, mv);
                    for (int y = 0; y < 16; ++y)
                        for (int x = 0; x < 16; ++x)
                            if (got[y * luma.stride() + x] != expected[y * 16 + x])
                                QFAIL(qPrintable(
                                    QStringLiteral("macroblock (%1, %2) vector (%3, %4) pixel (%5, %6): "
                                                   "%7, the filter %8")
                                        .arg(mx)
                                        .arg(my)
                                        .arg(vx)
                                        .arg(vy)
                                        .arg(x)
                                        .arg(y)
                                        .arg(got[y * luma.stride() + x])
                                        .arg(expected[y * 16 + x])));
                }
}

QTEST_GUILESS_MAIN(InterpolatedLumaTest)
#include "test_interpolated_luma.moc"

// Paths in a label too narrow for them: cut at a separator, with an ellipsis for what is left out.
#include "platform/path_label.h"

#include <QFontMetrics>
#include <QtTest>

using tw::platform::elidePath;
using tw::platform::PathLabel;

namespace {

const QString kEllipsis(QChar(0x2026));

// The text with "~" standing for the ellipsis, so the table reads plainly.
QString withEllipsis(QString text)
{
    return text.replace(u'~', kEllipsis);
}

} // namespace

class TestPathLabel : public QObject
{
    Q_OBJECT
  private slots:
    // Each row gives the path and the form expected; the width is that of the expected form, so
    // the longest form that fits is the one expected, and a pixel less must give a shorter one.
    void cutAtASeparator_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const QString home = "/home/ann/Videos/clips/holiday.avi";
        QTest::newRow("fits whole") << home << home;
        QTest::newRow("first folder and the last two parts") << home << "/home/~/clips/holiday.avi";
        QTest::newRow("first folder and the name") << home << "/home/~/holiday.avi";
        QTest::newRow("three parts kept") << home << "/home/~/Videos/clips/holiday.avi";
        QTest::newRow("backslashes") << "C:\\Users\\ann\\Videos\\holiday.avi"
                                     << "C:\\~\\Videos\\holiday.avi";
        QTest::newRow("mixed separators") << "C:\\in/clips\\deep/holiday.avi"
                                          << "C:\\~/holiday.avi";
        QTest::newRow("a share") << "//server/share/films/holiday.avi"
                                 << "//server/~/films/holiday.avi";
        QTest::newRow("relative") << "clips/2024/summer/holiday.avi"
                                  << "clips/~/summer/holiday.avi";
    }
    void cutAtASeparator()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const QFontMetrics metrics(QFont(QStringLiteral("Nimbus Sans"), 8));
        const QString form = withEllipsis(expected);
        const int width = metrics.horizontalAdvance(form);
        QCOMPARE(elidePath(path, metrics, width), form);
        if (form != path) {
            const QString shorter = elidePath(path, metrics, width - 1);
            QVERIFY2(shorter != form && metrics.horizontalAdvance(shorter) < width, qPrintable(shorter));
        }
    }

    // A name too long to stand alone is cut at its end, after the ellipsis for its folders; a text
    // without separators is cut in its middle. Every form fits, and none is cut through a letter
    // next to a separator.
    void tooNarrowForAnyPart_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("width");
        QTest::newRow("long name") << "/srv/media/" + QString(60, u'x') + ".avi" << 120;
        QTest::newRow("no separator") << "holiday-in-the-mountains-with-everyone.avi" << 80;
        QTest::newRow("ends with a separator") << "/srv/media/archive/2024/summer/" << 60;
    }
    void tooNarrowForAnyPart()
    {
        QFETCH(QString, path);
        QFETCH(int, width);
        const QFontMetrics metrics(QFont(QStringLiteral("Nimbus Sans"), 8));
        const QString form = elidePath(path, metrics, width);
        QVERIFY2(metrics.horizontalAdvance(form) <= width, qPrintable(form));
        QVERIFY(form.contains(kEllipsis));
        if (path.startsWith("/srv/media/x"))
            QVERIFY2(form.startsWith(kEllipsis + "/x") && form.endsWith(kEllipsis), qPrintable(form));
    }

    // The label keeps the whole path as its text and draws the short form at its width.
    void labelDrawsTheShortForm()
    {
        PathLabel label;
        label.setFont(QFont(QStringLiteral("Nimbus Sans"), 8));
        const QString path = "/home/ann/Videos/clips/" + QString(8, u'y') + "/holiday.avi";
        label.setText(path);
        label.resize(label.fontMetrics().horizontalAdvance(path) + 10, 20);
        QCOMPARE(label.shownText(), path);
        const QImage whole = label.grab().toImage();
        label.resize(160, 20);
        QCOMPARE(label.text(), path);
        QVERIFY(label.shownText().contains(kEllipsis));
        QVERIFY(label.shownText().endsWith("/holiday.avi"));
        QVERIFY(label.fontMetrics().horizontalAdvance(label.shownText()) <= 160);
        QVERIFY(label.grab().toImage() != whole.copy(0, 0, 160, 20));
    }
};

QTEST_MAIN(TestPathLabel)
#include "test_path_label.moc"

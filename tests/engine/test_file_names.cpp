// File names as bytes: every name comes back to the bytes it was, and messages show it readably.
#include "engine/common/file_names.h"

#include <QTest>

using namespace tw::engine;

namespace {

class TestFileNames : public QObject
{
    Q_OBJECT

  private slots:
    void bytesComeBackAsTheyWere_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("readable");
        QTest::newRow("ASCII") << QByteArray("clip.mp4") << "clip.mp4";
        QTest::newRow("UTF-8") << QByteArray("caf\xc3\xa9.mp3") << QString::fromUtf8("caf\xc3\xa9.mp3");
        QTest::newRow("four bytes of UTF-8")
            << QByteArray("\xf0\x9f\x8e\xb5.mp3") << QString::fromUtf8("\xf0\x9f\x8e\xb5.mp3");
        QTest::newRow("Latin-1") << QByteArray("caf\xe9.mp3") << "caf\\xE9.mp3";
        QTest::newRow("a sequence cut short") << QByteArray("a\xc3") << "a\\xC3";
        QTest::newRow("a lone continuation byte") << QByteArray("\x80x") << "\\x80x";
        QTest::newRow("an overlong slash") << QByteArray("\xc0\xaf") << "\\xC0\\xAF";
        QTest::newRow("a surrogate written in UTF-8") << QByteArray("\xed\xa0\x80") << "\\xED\\xA0\\x80";
        QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << "\\xF4\\x90\\x80\\x80";
        QTest::newRow("an escape sequence") << QByteArray("\x1b[31mred") << "\\x1B[31mred";
        QTest::newRow("a newline") << QByteArray("two\nlines") << "two\\x0Alines";
    }
    void bytesComeBackAsTheyWere()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, readable);
        const QString name = fileNameFromBytes(bytes);
        QCOMPARE(fileNameBytes(name), bytes);
        QCOMPARE(readableName(name), readable);
    }

    // A name typed or chosen in the window is plain text: its bytes are its UTF-8.
    void textIsItsUtf8()
    {
        const QString text = QString::fromUtf8("Vid\xc3\xa9o \xe2\x80\x94 \xf0\x9f\x8e\xb5");
        QCOMPARE(fileNameBytes(text), text.toUtf8());
        QCOMPARE(fileNameFromBytes(text.toUtf8()), text);
    }
};

} // namespace

QTEST_GUILESS_MAIN(TestFileNames)
#include "test_file_names.moc"

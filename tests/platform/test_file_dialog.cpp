// The Save dialog's two questions and what Enter answers to each: Yes to creating a new file, so
// the dialog closes with it; No to replacing an existing one, so nothing is overwritten by a key
// pressed in haste.
#include "platform/file_dialog.h"
#include "tests/support/scripted_seams.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using tw::platform::ConfirmingFileDialog;
using tw::platform::FileDialogKind;
using tw::platform::MessageAnswer;

class TestFileDialog : public QObject
{
    Q_OBJECT
  private slots:
    void saveQuestionDefaults_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("question");
        QTest::addColumn<MessageAnswer>("byDefault");
        QTest::newRow("new file: create? Yes") << false << "Do you want to create it?" << MessageAnswer::Yes;
        QTest::newRow("existing file: replace? No")
            << true << "Do you want to replace it?" << MessageAnswer::No;
    }
    void saveQuestionDefaults()
    {
        QFETCH(bool, exists);
        QFETCH(QString, question);
        QFETCH(MessageAnswer, byDefault);
        QTemporaryDir dir;
        const QString path = dir.filePath("clip.wmv");
        if (exists) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        tw::test::ScriptedMessageBoxes boxes; // answers each question with its default button
        ConfirmingFileDialog dialog(nullptr, {FileDialogKind::Save,
                                              {"Windows Media Files (*.wmv) (*.wmv)"},
                                              "Select Output-File",
                                              dir.path()});
        dialog.show();
        dialog.selectFile(path);
        dialog.accept();
        QCOMPARE(boxes.shown.size(), 1);
        QVERIFY2(boxes.shown[0].text.endsWith(question), qPrintable(boxes.shown[0].text));
        QCOMPARE(boxes.shown[0].defaultButton, byDefault);
        const bool accepted = byDefault == MessageAnswer::Yes;
        QCOMPARE(dialog.isVisible(), !accepted);
        QCOMPARE(dialog.chosenPath(), accepted ? path : QString());
    }
};

QTEST_MAIN(TestFileDialog)
#include "test_file_dialog.moc"

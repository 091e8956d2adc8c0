// mdlCdlg: the filter conversion, the two functions' results through the dialog seam, and the
// real Qt dialog driven without blocking.
#include "dialogs/mdl_cdlg.h"
#include "platform/file_dialog.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/scripted_seams.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

using tw::platform::ConfirmingFileDialog;
using tw::platform::FileDialogKind;
using tw::platform::FileDialogRequest;
using tw::platform::MessageAnswer;

namespace {

// Makes a one-byte file; the folder must already exist. A failed QVERIFY leaves only this helper,
// so the calling test is marked as failed but runs on.
void touch(const QString& path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// A dialog with no initial folder, as the window's Open and Save buttons show it.
QString startFolder(FileDialogKind kind)
{
    // Built but never shown: the starting folder is settled in the constructor. The empty last
    // field means that the caller names no folder.
    ConfirmingFileDialog dialog(nullptr, {kind, {"All Files (*.*) (*)"}, "T", ""});
    return dialog.directory().absolutePath();
}

// Chooses `path` in a dialog of that kind, answering Yes where the Save dialog asks.
void choose(FileDialogKind kind, const QString& path)
{
    // Must be alive before accept(), so that the question goes to the script instead of a real box
    // that would wait for a user. An Open dialog asks nothing about an existing file, so there the
    // Yes is simply left over.
    tw::test::ScriptedMessageBoxes boxes;
    boxes.answers = {MessageAnswer::Yes};
    ConfirmingFileDialog dialog(nullptr, {kind, {"All Files (*.*) (*)"}, "T", ""});
    // show() returns at once where exec() would block. The test can then pick a file and call
    // accept() itself, as the dialog's button would.
    dialog.show();
    dialog.selectFile(path);
    dialog.accept();
    QCOMPARE(dialog.chosenPath(), path);
}

} // namespace

// Two levels are tested. With ScriptedFileDialogs no dialog appears: a prepared answer comes back,
// and the request that was made can be inspected. The tests named "real" drive
// ConfirmingFileDialog itself and script only its message boxes, so refusing, asking and staying
// open are the dialog's own behaviour.
class TestMdlCdlg : public QObject
{
    Q_OBJECT
  private slots:
    void filterConversion_data();
    void filterConversion();
    void dialogResult_data();
    void dialogResult();
    void requestCarriesCallersArguments();
    void realDialogTitleAndFilters();
    void realOpenDialogTakesOnlyExistingFiles();
    void realSaveDialogConfirms_data();
    void realSaveDialogConfirms();
    void allFilesListsNamesWithoutDot();
    void realSaveDialogRefusesMissingFolder_data();
    void realSaveDialogRefusesMissingFolder();
    void noInitialFolderOpensWhereQtsDialogOpens_data();
    void noInitialFolderOpensWhereQtsDialogOpens();
    void keepsNothingBetweenRuns();
};

void TestMdlCdlg::filterConversion_data()
{
    // The input is a row of description and pattern fields divided by bars; each pair becomes one
    // Qt filter of the form "description (patterns)". The pattern *.* turns into *, since in Qt's
    // matching the dot would have to be part of the name. A description keeps its own brackets,
    // which is why two groups can follow each other.
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("all files lists every name")
        << "All Files (*.*)|*.*" << QStringList{"All Files (*.*) (*)"};
    QTest::newRow("wmv") << "Windows Media Files (*.wmv)|*.wmv"
                         << QStringList{"Windows Media Files (*.wmv) (*.wmv)"};
    QTest::newRow("closing bar is not doubled")
        << "Windows Media Files (*.wmv)|*.wmv|" << QStringList{"Windows Media Files (*.wmv) (*.wmv)"};
    QTest::newRow("empty filter gives no file types") << "" << QStringList{};
    QTest::newRow("lone bar gives no file types") << "|" << QStringList{};
    QTest::newRow("two pairs in order")
        << "Video|*.wmv|Audio|*.wma" << QStringList{"Video (*.wmv)", "Audio (*.wma)"};
    // Patterns are split at semicolons, stripped of blanks and joined with single spaces, the
    // separator Qt expects: "*.wmv;*.asf; *.wma" becomes "*.wmv *.asf *.wma".
    QTest::newRow("pattern list") << "Media|*.wmv;*.asf; *.wma" << QStringList{"Media (*.wmv *.asf *.wma)"};
    QTest::newRow("bar inside a description splits it")
        << "Left|Right|*.wmv|" << QStringList{"Left (Right)"}; // "*.wmv" is left without a pattern
    QTest::newRow("unpaired description dropped") << "Video|*.wmv|Audio" << QStringList{"Video (*.wmv)"};
    QTest::newRow("non-ASCII description") << "Vidéo Straße|*.wmv" << QStringList{"Vidéo Straße (*.wmv)"};
}

void TestMdlCdlg::filterConversion()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, expected);
    QCOMPARE(tw::mdlCdlg::toNameFilters(filter), expected);
}

void TestMdlCdlg::dialogResult_data()
{
    QTest::addColumn<bool>("save");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("expected");
    // 5 + 300 + 9 = 314 characters, well past 254. The path has to come back whole, not cut to a
    // buffer's length.
    const QString longPath = "/tmp/" + QString(300, u'a') + "/clip.wmv";
    for (const bool save : {false, true}) {
        const char* kind = save ? "save" : "open";
        QTest::addRow("%s accept", kind) << save << "/home/me/clip.wmv" << false << "/home/me/clip.wmv";
        QTest::addRow("%s cancel", kind) << save << "" << false << "";
        // A path is scripted here as well, so the empty result is owed to the failure alone.
        // Callers get the same empty string for a failure as for a cancelled dialog.
        QTest::addRow("%s failure", kind) << save << "/home/me/clip.wmv" << true << "";
        QTest::addRow("%s path over 254 bytes", kind) << save << longPath << false << longPath;
        QTest::addRow("%s non-ASCII name", kind)
            << save << "/home/me/Übung ä.wmv" << false << "/home/me/Übung ä.wmv";
    }
    QTest::newRow("save keeps a name without extension")
        << true << "/home/me/clip" << false << "/home/me/clip";
}

void TestMdlCdlg::dialogResult()
{
    QFETCH(bool, save);
    QFETCH(QString, answer);
    QFETCH(bool, fails);
    QFETCH(QString, expected);
    // Takes the place of the real dialogs while it lives and so has to exist before the call
    // below. One answer is enough, as each function is expected to ask exactly once.
    tw::test::ScriptedFileDialogs dialogs;
    dialogs.answers = {answer};
    dialogs.failNext = fails;
    const QString result = save ? tw::mdlCdlg::ShowSaveDialog(nullptr, "All|*.*", "T", "")
                                : tw::mdlCdlg::ShowOpenDialog(nullptr, "All|*.*", "T", "");
    QCOMPARE(result, expected);
    QCOMPARE(dialogs.asked.size(), 1);
    QCOMPARE(dialogs.asked[0].kind, save ? FileDialogKind::Save : FileDialogKind::Open);
}

void TestMdlCdlg::requestCarriesCallersArguments()
{
    tw::test::ScriptedFileDialogs dialogs;
    QWidget owner;
    // The result is of no interest here, only the request that arrived: the filter already
    // converted, title and folder unchanged, and the caller's window as owner.
    tw::mdlCdlg::ShowSaveDialog(&owner, "Windows Media Files (*.wmv)|*.wmv", "Select Output-File",
                                "/srv/media");
    QCOMPARE(dialogs.asked.size(), 1);
    QCOMPARE(dialogs.owners[0].data(), &owner);
    QCOMPARE(dialogs.asked[0].title, QString("Select Output-File"));
    QCOMPARE(dialogs.asked[0].initialFolder, QString("/srv/media"));
    QCOMPARE(dialogs.asked[0].nameFilters, QStringList{"Windows Media Files (*.wmv) (*.wmv)"});
}

void TestMdlCdlg::realDialogTitleAndFilters()
{
    QTemporaryDir dir;
    FileDialogRequest request{FileDialogKind::Save,
                              tw::mdlCdlg::toNameFilters("Windows Media Files (*.wmv)|*.wmv"),
                              "Select Output-File", dir.path()};
    ConfirmingFileDialog dialog(nullptr, request);
    QCOMPARE(dialog.windowTitle(), QString("Select Output-File"));
    QCOMPARE(dialog.directory().absolutePath(), dir.path());
    // A default suffix would make Qt append an extension to names typed without one, and such
    // names have to be kept as they are.
    QVERIFY(dialog.defaultSuffix().isEmpty());
    // This is the object name of the type list in Qt's own widget dialog. The check after it
    // guards the uses below, because findChild gives null when there is no such child.
    auto* types = dialog.findChild<QComboBox*>("fileTypeCombo");
    QVERIFY(types);
    QCOMPARE(types->count(), 1);
    QCOMPARE(types->itemText(0), QString("Windows Media Files (*.wmv)")); // the description as written
}

void TestMdlCdlg::realOpenDialogTakesOnlyExistingFiles()
{
    QTemporaryDir dir;
    touch(dir.filePath("clip.wmv"));
    tw::test::ScriptedMessageBoxes boxes;
    ConfirmingFileDialog dialog(
        nullptr, {FileDialogKind::Open, {"All Files (*.*) (*)"}, "Select Source-File", dir.path()});
    dialog.show();

    // Refusing must not end the dialog: the same one is used again further down with a file that
    // exists. The box count is still 1 at the end, so accepting that file brought up no message.
    dialog.selectFile(dir.filePath("missing.wmv"));
    dialog.accept();
    QVERIFY(dialog.isVisible()); // refused: stays open
    QCOMPARE(boxes.shown.size(), 1);
    QVERIFY(boxes.shown[0].text.contains("missing.wmv"));
    QCOMPARE(boxes.shown[0].title, QString("Select Source-File"));

    dialog.selectFile(dir.filePath("clip.wmv"));
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.chosenPath(), dir.filePath("clip.wmv"));
    QCOMPARE(boxes.shown.size(), 1);
}

void TestMdlCdlg::realSaveDialogConfirms_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("question");
    QTest::newRow("existing file: replace?") << true << "old.wmv"
                                             << "replace";
    QTest::newRow("new file: create?") << false << "new.wmv"
                                       << "create";
    // The active filter is *.wmv, yet the path must come back as "new", without an added
    // extension.
    QTest::newRow("new name without extension kept") << false << "new"
                                                     << "create";
}

void TestMdlCdlg::realSaveDialogConfirms()
{
    QFETCH(bool, exists);
    QFETCH(QString, name);
    QFETCH(QString, question);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (exists)
        touch(path);
    tw::test::ScriptedMessageBoxes boxes;
    // Used up in this order by the two accept() calls on the same dialog. The No must leave no
    // chosen path behind, and the second attempt has to ask again instead of remembering the first
    // answer.
    boxes.answers = {MessageAnswer::No, MessageAnswer::Yes};
    ConfirmingFileDialog dialog(
        nullptr,
        {FileDialogKind::Save, {"Windows Media Files (*.wmv) (*.wmv)"}, "Select Output-File", dir.path()});
    dialog.show();
    dialog.selectFile(path);

    dialog.accept(); // answered No: the dialog stays open
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.chosenPath().isEmpty());
    QCOMPARE(boxes.shown.size(), 1);
    QVERIFY2(boxes.shown[0].text.contains(question), qPrintable(boxes.shown[0].text));
    QCOMPARE(boxes.shown[0].buttons, tw::platform::MessageButtons::YesNo);

    dialog.accept(); // answered Yes
    QCOMPARE(boxes.shown.size(), 2);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.chosenPath(), path);
    QCOMPARE(QFileInfo::exists(path), exists); // the dialog itself writes nothing
}

void TestMdlCdlg::allFilesListsNamesWithoutDot()
{
    QTemporaryDir dir;
    // Has no dot in its name, so the pattern *.* taken literally would hide it. Two rows in the
    // list therefore prove the conversion to *.
    touch(dir.filePath("README"));
    touch(dir.filePath("clip.wmv"));
    ConfirmingFileDialog dialog(nullptr,
                                {FileDialogKind::Open, tw::mdlCdlg::toNameFilters("All Files (*.*)|*.*"),
                                 "Select Source-File", dir.path()});
    dialog.show();
    auto* model = dialog.findChild<QFileSystemModel*>();
    QVERIFY(model);
    // QFileSystemModel reads folders in a background thread, so the rows arrive some time after
    // show(). QTRY_COMPARE keeps the event loop running until they are there or its time is up; a
    // plain QCOMPARE could look too early.
    QTRY_COMPARE(model->rowCount(model->index(dir.path())), 2);
    QVERIFY(model->index(dir.filePath("README")).isValid());
}

void TestMdlCdlg::realSaveDialogRefusesMissingFolder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    QTest::newRow("missing folder") << "gone/clip.wmv"
                                    << "gone";
    // The message names the file's immediate folder, gone/deeper, not the first missing part of
    // the path.
    QTest::newRow("missing folder two deep") << "gone/deeper/clip.wmv"
                                             << "gone/deeper";
    QTest::newRow("a file where the folder should be") << "notes.txt/clip.wmv"
                                                       << "notes.txt";
}

void TestMdlCdlg::realSaveDialogRefusesMissingFolder()
{
    QFETCH(QString, name);
    QFETCH(QString, folder);
    QTemporaryDir dir;
    touch(dir.filePath("notes.txt"));
    tw::test::ScriptedMessageBoxes boxes;
    // Both answers are Yes, so a refusal can only come from the check of the folder and never from
    // a scripted No.
    boxes.answers = {MessageAnswer::Yes, MessageAnswer::Yes};
    ConfirmingFileDialog dialog(
        nullptr,
        {FileDialogKind::Save, {"Windows Media Files (*.wmv) (*.wmv)"}, "Select Output-File", dir.path()});
    dialog.show();
    dialog.selectFile(dir.filePath(name));
    dialog.accept();
    // Refused with a message that names the folder, no question asked, and the dialog stays open.
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.chosenPath().isEmpty());
    QCOMPARE(boxes.shown.size(), 1);
    QVERIFY2(boxes.shown[0].text.contains("The folder " + dir.filePath(folder) + " does not exist."),
             qPrintable(boxes.shown[0].text));
    QCOMPARE(boxes.shown[0].buttons, tw::platform::MessageButtons::Ok);
    QCOMPARE(boxes.shown[0].title, QString("Select Output-File"));
    QVERIFY(!QFileInfo::exists(dir.filePath(folder + "/clip.wmv")));

    // A new name in a folder that is there is then asked about as before.
    dialog.selectFile(dir.filePath("clip.wmv"));
    dialog.accept();
    QCOMPARE(boxes.shown.size(), 2);
    QVERIFY2(boxes.shown[1].text.endsWith("Do you want to create it?"), qPrintable(boxes.shown[1].text));
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.chosenPath(), dir.filePath("clip.wmv"));
}

void TestMdlCdlg::noInitialFolderOpensWhereQtsDialogOpens_data()
{
    QTest::addColumn<FileDialogKind>("kind");
    QTest::newRow("open") << FileDialogKind::Open;
    QTest::newRow("save") << FileDialogKind::Save;
}

void TestMdlCdlg::noInitialFolderOpensWhereQtsDialogOpens()
{
    QFETCH(FileDialogKind, kind);
    QTemporaryDir media;
    // touch() cannot create folders, so the subfolder has to be there first.
    QVERIFY(QDir(media.path()).mkpath("chosen"));
    touch(media.filePath("chosen/clip.mp4"));
    choose(kind, media.filePath("chosen/clip.mp4"));
    // No folder of our own: the same as Qt's dialog given no folder, whatever was chosen before.
    QFileDialog plain(nullptr, "T", QString());
    // Qt's dialog may itself remember the folder visited last, so the value to compare with is
    // taken from a plain QFileDialog built after the choice, not noted down before it.
    QCOMPARE(startFolder(kind), plain.directory().absolutePath());
    { // a folder named by the caller wins
        ConfirmingFileDialog dialog(nullptr, {kind, {"All Files (*.*) (*)"}, "T", media.path()});
        QCOMPARE(dialog.directory().absolutePath(), media.path());
    }
}

void TestMdlCdlg::keepsNothingBetweenRuns()
{
    // Choosing in both dialogs leaves no settings of the program behind: no folder and no file
    // named after it where a program keeps its configuration.
    QTemporaryDir media;
    touch(media.filePath("clip.mp4"));
    choose(FileDialogKind::Open, media.filePath("clip.mp4"));
    choose(FileDialogKind::Save, media.filePath("out.wmv"));
    const QString name = QCoreApplication::applicationName();
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // With an empty path QDir would mean the current folder, and the search below would look in
    // the wrong place.
    QVERIFY(!config.isEmpty());
    // Matches whatever starts with the program's name, be it a folder or a file such as one with
    // .conf after the name. If the configuration folder does not exist, the list is empty and the
    // test passes.
    const QStringList ours = QDir(config).entryList({name + "*"}, QDir::AllEntries | QDir::NoDotAndDotDot);
    QVERIFY2(ours.isEmpty(), qPrintable(ours.join(", ")));
}

QTEST_MAIN(TestMdlCdlg)
#include "test_mdl_cdlg.moc"

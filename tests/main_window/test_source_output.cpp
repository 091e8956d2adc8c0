// Open, Save and the preview browser in the real window, on a folder tree the test makes.
#include "main_window/tamblecast.h"
#include "platform/file_browser.h"
#include "platform/media_player.h"
#include "tests/platform/wmv_clip.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/scripted_seams.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using tw::platform::FileDialogKind;

namespace {

// Members are built from top to bottom and destroyed in reverse, so the scripted clock, message
// boxes and dialogs exist before the window's constructor runs and are still there in its
// destructor. Keep window last.
struct OpenWindow
{
    tw::test::FixedClock clock;
    tw::test::ScriptedMessageBoxes boxes;
    tw::test::ScriptedFileDialogs dialogs;
    std::unique_ptr<tw::Tamblecast> window = std::make_unique<tw::Tamblecast>();
};

// root/ holding clip.wmv, notes.txt, .hidden and the folders a/ and b/ (b/ holds inner.txt).
struct Tree
{
    // Must stay above root, whose initialiser reads its path. The folder and its contents are
    // deleted when the Tree goes out of scope.
    QTemporaryDir dir;
    QString root = dir.path();
    Tree()
    {
        QDir(root).mkpath("a");
        QDir(root).mkpath("b");
        // b/inner.txt depends on the mkpath calls above, because QFile creates a file but not its
        // folder.
        for (const char* name : {"notes.txt", ".hidden", "b/inner.txt"}) {
            QFile file(root + '/' + name);
            if (file.open(QIODevice::WriteOnly))
                file.write("not media\n");
        }
    }
    // The clip is written on the first call and reused afterwards. A test that does not call this
    // has notes.txt as the one visible file in root/, which the exact listings below rely on.
    QString clip()
    {
        const QString path = root + "/clip.wmv";
        if (!QFile::exists(path))
            tw::test::writeWmvClip(path, 6);
        return path;
    }
};

// A missing name gives -1, and setCurrentRow(-1) selects nothing, so the caller then fails on its
// next comparison.
int rowOf(const QListWidget& list, const QString& text)
{
    const auto found = list.findItems(text, Qt::MatchExactly);
    return found.isEmpty() ? -1 : list.row(found.first());
}

// Names come back in row order, so comparing the result checks the order as well as the content.
QStringList files(const QListWidget& list)
{
    QStringList names;
    for (int row = 0; row < list.count(); ++row)
        names.append(list.item(row)->text());
    return names;
}

} // namespace

// Each test opens its own window, and those that browse make their own folder tree, so no path or
// listing carries over. Handlers are mostly reached by changing a control, the way a user would;
// where the control's value would not change, the test calls the handler itself.
class TestSourceOutput : public QObject
{
    Q_OBJECT
  private slots:
    void browserEmptyAtStart();
    void openAndSave_data();
    void openAndSave();
    void folderChangeFillsFilesAndText1();
    void vanishedFolderKeepsPreviousListing();
    void driveChangeGoesToTheDrive();
    void driveThatIsNotReadyChangesNothing();
    void fileClickPlaysWithoutTouchingPaths();
    void rootFolderAddressForm();
    void unplayableFileShowsNoMessage();
};

void TestSourceOutput::browserEmptyAtStart()
{
    // Dir1 and File1 already stand in the current folder, yet Text1 is blank: the opening folder
    // is not echoed there, later folder changes are.
    OpenWindow w;
    QVERIFY(w.window->Text1->text().isEmpty());
    QVERIFY(w.window->WMP1->URL().isEmpty());
    QCOMPARE(w.window->Dir1->path(), QDir::currentPath());
    QCOMPARE(w.window->File1->path(), QDir::currentPath());
}

void TestSourceOutput::openAndSave_data()
{
    QTest::addColumn<bool>("save");
    QTest::addColumn<QString>("answer");
    QTest::newRow("open picks a file") << false << "/srv/media/in clip.avi";
    // An empty answer plays the part of a cancelled dialog. Cancelling wipes the earlier path
    // instead of keeping it.
    QTest::newRow("open cancelled empties the box") << false << "";
    QTest::newRow("save picks a name") << true << "/srv/media/out.wmv";
    // The name goes into the box as given; no .wmv is appended to it.
    QTest::newRow("save keeps a name without extension") << true << "/srv/media/out";
    QTest::newRow("save cancelled empties the box") << true << "";
}

void TestSourceOutput::openAndSave()
{
    QFETCH(bool, save);
    QFETCH(QString, answer);
    OpenWindow w;
    // Both boxes start filled, so a box that was cleared can be told from one that was left alone.
    w.window->txtSourceFile->setText("/old/source.avi");
    w.window->txtOutput->setText("/old/output.wmv");
    const QString status = w.window->Text2->text();
    // The answer has to be in place before the click, because the dialog is asked while the click
    // is being handled.
    w.dialogs.answers = {answer};

    if (save)
        w.window->Command2->click();
    else
        w.window->Command1->click();

    QCOMPARE(w.dialogs.asked.size(), 1);
    const auto& asked = w.dialogs.asked[0];
    QCOMPARE(asked.kind, save ? FileDialogKind::Save : FileDialogKind::Open);
    QCOMPARE(asked.title, QString(save ? "Select Output-File" : "Select Source-File"));
    // In Qt's filter syntax the last bracket holds the pattern and the text before it is the
    // label. All Files therefore matches by *, which also takes names without a dot.
    QCOMPARE(asked.nameFilters,
             QStringList{save ? "Windows Media Files (*.wmv) (*.wmv)" : "All Files (*.*) (*)"});
    QVERIFY(asked.initialFolder.isEmpty());
    QCOMPARE(w.dialogs.owners[0].data(), static_cast<QWidget*>(w.window.get()));
    QLineEdit* filled = save ? w.window->txtOutput : w.window->txtSourceFile;
    QLineEdit* other = save ? w.window->txtSourceFile : w.window->txtOutput;
    QCOMPARE(filled->text(), answer);
    QCOMPARE(other->text(), QString(save ? "/old/source.avi" : "/old/output.wmv"));
    QCOMPARE(w.window->Text2->text(), status); // no status text
    QVERIFY(w.boxes.shown.isEmpty());
}

void TestSourceOutput::folderChangeFillsFilesAndText1()
{
    Tree tree;
    OpenWindow w;
    w.window->Dir1->setPath(tree.root);
    QCOMPARE(w.window->File1->path(), tree.root);
    QCOMPARE(files(*w.window->File1), QStringList{"notes.txt"}); // .hidden left out, no folders
    QCOMPARE(w.window->Text1->text(), tree.root);
    // The second folder replaces the first listing; notes.txt must not linger beside inner.txt.
    w.window->Dir1->setPath(tree.root + "/b");
    QCOMPARE(files(*w.window->File1), QStringList{"inner.txt"});
    QCOMPARE(w.window->Text1->text(), tree.root + "/b");
}

void TestSourceOutput::vanishedFolderKeepsPreviousListing()
{
    Tree tree;
    OpenWindow w;
    w.window->Dir1->setPath(tree.root);
    w.window->Dir1->setPath(tree.root + "/a"); // File1 lists a/, empty
    // Moving File1 alone makes the two lists disagree: Dir1 stays on a/ while File1 shows root/.
    w.window->File1->setPath(tree.root);       // ...but let it still show root/
    QVERIFY(QDir(tree.root + "/a").removeRecursively());
    // Called directly because Dir1's path stays the same. Text1 must follow File1, not Dir1, so it
    // ends on root/ although Dir1 was last set to a/.
    w.window->Dir1_Change(); // a/ is gone: File1 cannot list it
    QCOMPARE(w.window->File1->path(), tree.root);
    QCOMPARE(files(*w.window->File1), QStringList{"notes.txt"});
    QCOMPARE(w.window->Text1->text(), tree.root); // the folder File1 still shows
}

void TestSourceOutput::driveChangeGoesToTheDrive()
{
    Tree tree;
    OpenWindow w;
    w.window->Dir1->setPath(tree.root);
    // findData searches the items' data, not their labels, so a drive's path has to be stored as
    // item data, as the added item in the next test does.
    w.window->Drive1->setCurrentIndex(w.window->Drive1->findData(QDir::rootPath()));
    w.window->Drive1_Change(); // the root file system is the current drive: pick it again
    QCOMPARE(w.window->Dir1->path(), QDir::rootPath());
    QCOMPARE(w.window->File1->path(), QDir::rootPath());
    QCOMPARE(w.window->Text1->text(), QDir::rootPath());
}

void TestSourceOutput::driveThatIsNotReadyChangesNothing()
{
    Tree tree;
    OpenWindow w;
    w.window->Dir1->setPath(tree.root);
    // A volume that went away after the list was read.
    w.window->Drive1->addItem("gone", tree.root + "/unmounted");
    w.window->Drive1->setCurrentIndex(w.window->Drive1->count() - 1); // runs Drive1_Change
    // The drive list itself keeps the missing volume selected; the folder, the files and Text1
    // stay where they were.
    QCOMPARE(w.window->Drive1->drive(), tree.root + "/unmounted");
    QCOMPARE(w.window->Dir1->path(), tree.root);
    QCOMPARE(w.window->File1->path(), tree.root);
    QCOMPARE(w.window->Text1->text(), tree.root);
    QVERIFY(w.boxes.shown.isEmpty());
}

void TestSourceOutput::fileClickPlaysWithoutTouchingPaths()
{
    Tree tree;
    // Written before Dir1 moves to root/, so that the listing made there has a row for the clip.
    const QString clip = tree.clip();
    OpenWindow w;
    w.window->show();
    w.window->txtSourceFile->setText("/srv/chosen.avi");
    w.window->Dir1->setPath(tree.root);
    w.window->File1->setCurrentRow(rowOf(*w.window->File1, "clip.wmv")); // runs File1_Click

    // Text1 gets the bare file name, while the player gets the folder, a slash and the name.
    QCOMPARE(w.window->Text1->text(), QString("clip.wmv"));
    QCOMPARE(w.window->WMP1->URL(), tree.root + "/clip.wmv");
    QCOMPARE(w.window->txtSourceFile->text(), QString("/srv/chosen.avi"));
    QVERIFY(w.window->txtOutput->text().isEmpty());
    // Playback starts some time after the click, so the state is polled for up to ten seconds; the
    // address is set at once and needs no wait.
    QTRY_COMPARE_WITH_TIMEOUT(w.window->WMP1->playbackState(), QMediaPlayer::PlayingState, 10000);

    w.window->Dir1->setPath(tree.root + "/b"); // browsing on does not stop the player
    QCOMPARE(w.window->Text1->text(), tree.root + "/b");
    QCOMPARE(w.window->WMP1->URL(), tree.root + "/clip.wmv");
    QCOMPARE(w.window->WMP1->playbackState(), QMediaPlayer::PlayingState);
}

void TestSourceOutput::rootFolderAddressForm()
{
    OpenWindow w;
    w.window->Dir1->setPath(QDir::rootPath());
    // What lies in the root folder depends on the machine, so the test skips when there is nothing
    // to click.
    if (w.window->File1->count() == 0)
        QSKIP("the root folder holds no visible file here");
    w.window->File1->setCurrentRow(0);
    const QString name = w.window->File1->item(0)->text();
    QCOMPARE(w.window->Text1->text(), name);
    // Folder and name are joined with a slash and no special case for the root: "/" and "x" give
    // "//x".
    QCOMPARE(w.window->WMP1->URL(), "//" + name);
}

void TestSourceOutput::unplayableFileShowsNoMessage()
{
    Tree tree;
    OpenWindow w;
    w.window->show();
    w.window->Dir1->setPath(tree.root);
    w.window->File1->setCurrentRow(rowOf(*w.window->File1, "notes.txt"));
    QCOMPARE(w.window->WMP1->URL(), tree.root + "/notes.txt");
    // Waiting for the player's note makes sure the failure has happened before the checks that no
    // box appeared.
    QTRY_VERIFY_WITH_TIMEOUT(!w.window->WMP1->note().isEmpty(), 10000);
    QVERIFY(w.boxes.shown.isEmpty());
    // Catches a modal window that did not go through the scripted message boxes.
    QVERIFY(!QApplication::activeModalWidget());
}

QTEST_MAIN(TestSourceOutput)
#include "test_source_output.moc"

// The preview browser's lists on a real folder tree.
#include "platform/file_browser.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

using tw::platform::BrowseError;
using tw::platform::DriveListBox;
using tw::platform::FileListBox;
using tw::platform::FolderListBox;

namespace {

// root/ with a.wmv, README, .hidden, Zeta.txt, and the folders media/, docs/, .cache/
struct Tree
{
    // Declared before root because members are initialised in this order and root is read from
    // dir. The folder is deleted with the Tree, so a Tree must outlive the lists that show it.
    QTemporaryDir dir;
    QString root;
    Tree() : root(dir.path())
    {
        // Covers a name with an extension, one without, a hidden one and one with a capital, so
        // that filtering and sort order both show in the listing.
        for (const char* name : {"a.wmv", "README", ".hidden", "Zeta.txt"}) {
            QFile file(root + '/' + name);
            if (file.open(QIODevice::WriteOnly))
                file.write("x");
        }
        for (const char* name : {"media", "docs", ".cache"})
            QDir(root).mkdir(name);
    }
};

// Compares rows by name alone: any blanks around a row's text are trimmed off.
QStringList texts(const QListWidget& list)
{
    QStringList result;
    for (int row = 0; row < list.count(); ++row)
        result.append(list.item(row)->text().trimmed());
    return result;
}

} // namespace

class TestFileBrowser : public QObject
{
    Q_OBJECT
  private slots:
    void driveListStartsOnCurrentVolume();
    void folderListShowsAncestorsThenSubfolders();
    void folderListReportsEveryChange();
    void folderListOpensEntryOnActivation();
    void unlistableFolderKeepsPrevious_data();
    void unlistableFolderKeepsPrevious();
    void fileListShowsVisibleFilesOfAnyName();
    void fileListReportsSelection();
    void rootPathForm();
};

void TestFileBrowser::driveListStartsOnCurrentVolume()
{
    DriveListBox drives;
    QVERIFY(drives.count() >= 1);
    QCOMPARE(drives.itemData(0).toString(), QDir::rootPath());
    QCOMPARE(drives.drive(), QStorageInfo(QDir::currentPath()).rootPath());
    QSignalSpy changed(&drives, &DriveListBox::changed);
    // The spy is attached after construction, so it counts only what refresh sends.
    drives.refresh(); // refilling is no change of drive
    QCOMPARE(changed.count(), 0);
    // A machine may have a single volume, and then there is no other entry to change to.
    if (drives.count() > 1) {
        drives.setCurrentIndex(drives.currentIndex() == 0 ? 1 : 0);
        QCOMPARE(changed.count(), 1);
    }
}

void TestFileBrowser::folderListShowsAncestorsThenSubfolders()
{
    Tree tree;
    FolderListBox folders;
    folders.setPath(tree.root + "/media/../"); // normalised
    QCOMPARE(folders.path(), tree.root);
    // For a root of /tmp/x the rows are "/", "tmp", "x", then "docs" and "media". That makes three
    // ancestors, the current folder included, and the highlighted row is 2. SkipEmptyParts drops
    // the empty piece before the leading slash.
    QStringList expected{"/"};
    expected += tree.root.split('/', Qt::SkipEmptyParts);
    QCOMPARE(folders.ancestorCount(), expected.size());
    expected += QStringList{"docs", "media"}; // hidden .cache left out
    QCOMPARE(texts(folders), expected);
    QCOMPARE(folders.currentRow(), folders.ancestorCount() - 1); // the current folder highlighted
}

void TestFileBrowser::folderListReportsEveryChange()
{
    Tree tree;
    FolderListBox folders;
    QSignalSpy changed(&folders, &FolderListBox::changed);
    folders.setPath(tree.root);
    QCOMPARE(changed.count(), 1);
    folders.setPath(tree.root + "/docs");
    QCOMPARE(changed.count(), 2);
    // Paths are compared after normalising, so a trailing slash does not count as a change.
    folders.setPath(tree.root + "/docs/"); // the same folder: no change
    QCOMPARE(changed.count(), 2);
}

void TestFileBrowser::folderListOpensEntryOnActivation()
{
    Tree tree;
    FolderListBox folders;
    folders.setPath(tree.root + "/media");
    // Attached after the first setPath, so the count of 1 below belongs to the Enter key alone.
    QSignalSpy changed(&folders, &FolderListBox::changed);
    // The row above the current folder is its parent; Enter opens it.
    folders.setCurrentRow(folders.ancestorCount() - 2);
    QTest::keyClick(&folders, Qt::Key_Return);
    QCOMPARE(folders.path(), tree.root);
    QCOMPARE(changed.count(), 1);
    // Subfolders begin at row ancestorCount(), in name order: "docs" first, then "media" one
    // further on. This time the signal is emitted directly instead of through a key.
    folders.setCurrentRow(folders.ancestorCount() + 1); // "media"
    emit folders.itemActivated(folders.currentItem());
    QCOMPARE(folders.path(), tree.root + "/media");
}

void TestFileBrowser::unlistableFolderKeepsPrevious_data()
{
    QTest::addColumn<QString>("target");
    // The targets are appended to the tree's root, hence the leading slash.
    QTest::newRow("missing folder") << "/missing";
    QTest::newRow("a file, not a folder") << "/README";
}

void TestFileBrowser::unlistableFolderKeepsPrevious()
{
    QFETCH(QString, target);
    Tree tree;
    FolderListBox folders;
    FileListBox files;
    folders.setPath(tree.root);
    files.setPath(tree.root);
    // Taken before the failing calls, to show that a refused path leaves the rows as they were and
    // not merely the path.
    const QStringList folderRows = texts(folders), fileRows = texts(files);
    QSignalSpy changed(&folders, &FolderListBox::changed);
    // Both lists report an unlistable folder by throwing, and must do so before they touch their
    // path or rows or send changed.
    QVERIFY_THROWS_EXCEPTION(BrowseError, folders.setPath(tree.root + target));
    QVERIFY_THROWS_EXCEPTION(BrowseError, files.setPath(tree.root + target));
    QCOMPARE(folders.path(), tree.root);
    QCOMPARE(files.path(), tree.root);
    QCOMPARE(texts(folders), folderRows);
    QCOMPARE(texts(files), fileRows);
    QCOMPARE(changed.count(), 0);
}

void TestFileBrowser::fileListShowsVisibleFilesOfAnyName()
{
    Tree tree;
    FileListBox files;
    files.setPath(tree.root);
    QCOMPARE(files.path(), tree.root);
    // The order ignores case: by character code "README" and "Zeta.txt" would come before "a.wmv".
    QCOMPARE(texts(files), (QStringList{"a.wmv", "README", "Zeta.txt"})); // no .hidden, no folders
    QVERIFY(files.fileName().isEmpty());
}

void TestFileBrowser::fileListReportsSelection()
{
    Tree tree;
    FileListBox files;
    files.setPath(tree.root);
    files.resize(200, 200);
    files.show();
    // Item rectangles and mouse events are dependable only once the list is on screen, so the
    // clicks wait for that.
    QVERIFY(QTest::qWaitForWindowExposed(&files));
    QSignalSpy clicked(&files, &FileListBox::fileClicked);

    const QRect second = files.visualItemRect(files.item(1));
    // Item views receive mouse events on their viewport, and visualItemRect gives its coordinates
    // relative to it.
    QTest::mouseClick(files.viewport(), Qt::LeftButton, {}, second.center());
    QCOMPARE(clicked.count(), 1); // one report per click, not one per signal Qt sends
    QCOMPARE(files.fileName(), QString("README"));
    QTest::mouseClick(files.viewport(), Qt::LeftButton, {}, second.center());
    QCOMPARE(clicked.count(), 2); // the same file again plays again
    // Moving the selection with the keyboard reports a file just as a click does.
    QTest::keyClick(files.viewport(), Qt::Key_Down);
    QCOMPARE(clicked.count(), 3);
    QCOMPARE(files.fileName(), QString("Zeta.txt"));

    files.setPath(tree.root + "/docs"); // a new listing selects nothing and reports nothing
    QCOMPARE(clicked.count(), 3);
    QVERIFY(files.fileName().isEmpty());
}

// Trailing slashes are dropped from a path except at the root, where the slash is the whole path;
// "//" also becomes "/". The root is its own single ancestor row.
void TestFileBrowser::rootPathForm()
{
    FolderListBox folders;
    FileListBox files;
    folders.setPath("/");
    files.setPath("//");
    QCOMPARE(folders.path(), QString("/"));
    QCOMPARE(files.path(), QString("/"));
    QCOMPARE(folders.ancestorCount(), 1);
    QCOMPARE(tw::platform::browserPath("/srv/media/"), QString("/srv/media"));
}

QTEST_MAIN(TestFileBrowser)
#include "test_file_browser.moc"

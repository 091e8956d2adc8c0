/*
 * Fills the drive, folder and file lists from the file system and reports moves and selections as
 * signals. Both setPath methods normalise the path with browserPath and read the folder with
 * listFolder before they touch a row, so a BrowseError leaves rows and path_ as they were. Nothing
 * here links the three lists: their owner has to carry a drive or folder from one to the next.
 * filling_ marks a refill, during which the drive and file lists hold back their signals.
 */
#include "platform/file_browser.h"

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QStorageInfo>
#include <QStyle>

#include <cerrno>
#include <cstring>
#include <dirent.h>

namespace tw::platform {
namespace {

// addItem() and findData() store and search under Qt::UserRole by default, so another value here
// would part them from drive().
constexpr int kPathRole = Qt::UserRole;

// Opening the folder is the test the lists need: QDir reports an unreadable folder as empty.
void requireListable(const QString& folder)
{
    DIR* handle = ::opendir(QFile::encodeName(folder).constData());
    if (!handle)
        throw BrowseError(
            QStringLiteral("%1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))).toStdString());
    ::closedir(handle);
}

} // namespace

QString browserPath(const QString& path)
{
    // Relative paths start at the process's current folder, and ".." is resolved in the text
    // alone: "/srv/a/../b/" becomes "/srv/b".
    return QDir::cleanPath(QDir(path).absolutePath());
}

QStringList listFolder(const QString& folder, bool folders)
{
    requireListable(folder);
    const QDir::Filters kinds = (folders ? QDir::Dirs : QDir::Files) | QDir::NoDotAndDotDot;
    return QDir(folder).entryList(kinds, QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
}

// --- DriveListBox ---

DriveListBox::DriveListBox(QWidget* parent) : QComboBox(parent)
{
    refresh();
    const int current = findData(QStorageInfo(QDir::currentPath()).rootPath());
    {
        const QSignalBlocker quiet(this);
        setCurrentIndex(current >= 0 ? current : 0);
    }
    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        if (!filling_)
            emit changed();
    });
}

QString DriveListBox::drive() const
{
    return currentData(kPathRole).toString();
}

void DriveListBox::refresh()
{
    const QString keep = drive();
    QStringList roots;
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        // Mounts of single files (a container's /etc/hosts) are no drives to browse.
        if (volume.isValid() && QFileInfo(volume.rootPath()).isDir() && !roots.contains(volume.rootPath()))
            roots.append(volume.rootPath());
    }
    // Taking the root out and putting it back in front lists it exactly once, even if the volume
    // query missed it, so row 0 exists for the fallback below.
    roots.removeAll(QDir::rootPath());
    roots.sort();
    roots.prepend(QDir::rootPath());

    filling_ = true;
    clear();
    for (const QString& root : roots) {
        const QString name = QStorageInfo(root).displayName();
        addItem(name.isEmpty() || name == root ? root : QStringLiteral("%1 [%2]").arg(root, name), root);
    }
    const int kept = findData(keep);
    setCurrentIndex(kept >= 0 ? kept : 0);
    filling_ = false;
}

// --- FolderListBox ---

FolderListBox::FolderListBox(QWidget* parent) : ListBox(parent)
{
    connect(this, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { openRow(row(item)); });
    try {
        setPath(QDir::currentPath());
    } catch (const BrowseError&) {
        setPath(QDir::rootPath());
    }
}

void FolderListBox::setPath(const QString& path)
{
    const QString folder = browserPath(path);
    const QStorageInfo volume(folder);
    if (volume.isValid() && !volume.isReady())
        throw BrowseError(QStringLiteral("%1: the volume is not ready").arg(folder).toStdString());
    const QStringList subfolders = listFolder(folder, true);

    // The ancestors from the root down to the folder itself, each with its own full path.
    QStringList chain;
    // For "/srv/media" the chain becomes "/", "/srv", "/srv/media"; these rows are indented by 0,
    // 2 and 4 spaces and the subfolders by 6.
    for (QDir dir(folder);; dir.cdUp()) {
        chain.prepend(dir.absolutePath());
        if (dir.isRoot())
            break;
    }

    clear();
    const QIcon open = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
    for (qsizetype depth = 0; depth < chain.size(); ++depth) {
        const QString name = depth == 0 ? chain[0] : QDir(chain[depth]).dirName();
        auto* item = new QListWidgetItem(open, QString(depth * 2, u' ') + name, this);
        item->setData(kPathRole, chain[depth]);
    }
    const QString indent(chain.size() * 2, u' ');
    for (const QString& name : subfolders) {
        auto* item = new QListWidgetItem(closed, indent + name, this);
        item->setData(kPathRole, QDir(folder).filePath(name));
    }
    ancestors_ = int(chain.size());
    setCurrentRow(ancestors_ - 1);

    // path_ is set before the signal so that a slot reading path() gets the new folder; setting
    // the same folder again rereads the rows silently.
    const bool moved = folder != path_;
    path_ = folder;
    if (moved)
        emit changed();
}

void FolderListBox::keyPressEvent(QKeyEvent* event)
{
    // Enter opens the highlighted folder, as a double click does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentRow() >= 0) {
        openRow(currentRow());
        // Passing the key on as well could activate the new current row after the refill.
        return;
    }
    ListBox::keyPressEvent(event);
}

void FolderListBox::openRow(int row)
{
    const QListWidgetItem* entry = item(row);
    if (!entry)
        return;
    // A folder the user cannot open leaves the list where it was.
    try {
        // toString() gives a separate copy of the path, needed because setPath deletes entry when
        // it clears the rows.
        setPath(entry->data(kPathRole).toString());
    } catch (const BrowseError&) {
        // Back to the row of the folder that is still open: with three ancestor rows that is row
        // 2.
        setCurrentRow(ancestors_ - 1);
    }
}

// --- FileListBox ---

FileListBox::FileListBox(QWidget* parent) : ListBox(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    // A click reports the file even when it was already selected; the keyboard and code report a
    // change of the selection.
    connect(this, &QListWidget::itemClicked, this, [this] { emit fileClicked(); });
    connect(this, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!filling_ && !pressing_ && row >= 0)
            emit fileClicked();
    });
    try {
        setPath(QDir::currentPath());
    } catch (const BrowseError&) {
        setPath(QDir::rootPath());
    }
}

void FileListBox::setPath(const QString& path)
{
    const QString folder = browserPath(path);
    const QStringList files = listFolder(folder, false);
    filling_ = true;
    clear();
    addItems(files);
    setCurrentRow(-1);
    filling_ = false;
    path_ = folder;
}

QString FileListBox::fileName() const
{
    const QListWidgetItem* item = currentItem();
    // An item can be current without being selected, so both are checked.
    return item && item->isSelected() ? item->text() : QString();
}

void FileListBox::mousePressEvent(QMouseEvent* event)
{
    // The press already moves the current row; muting that leaves the report to itemClicked, so
    // one click on a new file emits fileClicked once.
    pressing_ = true;
    ListBox::mousePressEvent(event);
    pressing_ = false;
}

} // namespace tw::platform

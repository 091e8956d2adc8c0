#pragma once
// Drive, folder and file lists for the preview browser.
#include "platform/list_box.h"

#include <QComboBox>
#include <QString>
#include <stdexcept>

namespace tw::platform {

// A folder that cannot be listed, or a volume that is not ready.
class BrowseError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// The mounted volumes, the root file system first, the volume of the process's current folder
// chosen at start. Reports every change of the current drive.
class DriveListBox : public QComboBox
{
    Q_OBJECT
  public:
    explicit DriveListBox(QWidget* parent = nullptr);
    // The current drive: the root folder of the chosen volume.
    QString drive() const;
    // Reads the mounted volumes again, keeping the current drive when it is still there.
    void refresh();

  signals:
    void changed();

  private:
    bool filling_ = false;
};

// The current folder's ancestors, from the root down, and below them its subfolders. The user
// opens an entry by a double click or Enter. Reports every change of its path, also one by code.
class FolderListBox : public ListBox
{
    Q_OBJECT
  public:
    explicit FolderListBox(QWidget* parent = nullptr);
    // The current folder as a full path; it ends with "/" only at the root.
    QString path() const { return path_; }
    // Throws BrowseError when the folder cannot be listed; the list then stays as it was.
    void setPath(const QString& path);
    // The number of ancestor rows above the subfolders (the current folder's own row included).
    int ancestorCount() const { return ancestors_; }

  signals:
    void changed();

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void openRow(int row);

    QString path_;
    int ancestors_ = 0;
};

// The files of one folder, any name, hidden files left out. Reports a selection, by mouse, by the
// keyboard or by code.
class FileListBox : public ListBox
{
    Q_OBJECT
  public:
    explicit FileListBox(QWidget* parent = nullptr);
    QString path() const { return path_; }
    // Throws BrowseError when the folder cannot be listed; the list then stays as it was.
    void setPath(const QString& path);
    // The selected file's name without its folder; empty when none is selected.
    QString fileName() const;

  signals:
    void fileClicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private:
    QString path_;
    bool filling_ = false;
    bool pressing_ = false;
};

// The folder path in the lists' form: absolute, clean, "/" at the end only for the root.
QString browserPath(const QString& path);

// The names in folder (subfolders or files), hidden ones left out, sorted as people read them.
// Throws BrowseError when the folder cannot be listed.
QStringList listFolder(const QString& folder, bool folders);

} // namespace tw::platform

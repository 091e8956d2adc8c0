#pragma once
// Drive, folder and file lists for the preview browser.
// PLACEHOLDER: minimal bodies so the window builds; the real lists replace them.
#include <QComboBox>
#include <QDir>
#include <QListWidget>

namespace tw::platform {

// The mounted volumes, the root file system first; reports a change of the current drive.
class DriveListBox : public QComboBox
{
    Q_OBJECT
public:
    explicit DriveListBox(QWidget* parent = nullptr) : QComboBox(parent) { addItem(QDir::rootPath()); }
    QString drive() const { return currentText(); }
signals:
    void changed();
};

// The current folder's ancestors and subfolders; reports every change of its path.
class FolderListBox : public QListWidget
{
    Q_OBJECT
public:
    explicit FolderListBox(QWidget* parent = nullptr) : QListWidget(parent), path_(QDir::currentPath()) {}
    QString path() const { return path_; }
    void setPath(const QString& path)
    {
        path_ = path;
        emit changed();
    }
signals:
    void changed();

private:
    QString path_;
};

// The files of one folder (hidden files left out); reports a selection.
class FileListBox : public QListWidget
{
    Q_OBJECT
public:
    explicit FileListBox(QWidget* parent = nullptr) : QListWidget(parent), path_(QDir::currentPath()) {}
    QString path() const { return path_; }
    void setPath(const QString& path) { path_ = path; }
    QString fileName() const { return currentItem() ? currentItem()->text() : QString(); }
signals:
    void fileClicked();

private:
    QString path_;
};

} // namespace tw::platform

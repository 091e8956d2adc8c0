#pragma once
// The file system as a batch sees it, through names as bytes (Qt's own classes would lose a name
// that is not UTF-8), and the claims a batch makes on its outputs' names. Safe on any thread.
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <sys/types.h>

namespace tw::driver {

bool statOf(const QString& path, struct stat& info);
bool isFolder(const QString& path);
// Anything at all at `path`, a dangling link too.
bool somethingAt(const QString& path);
QString systemError(int error);
QString joined(const QString& folder, const QString& name);
QString absolute(const QString& path);
// One name for a file however it was reached: through a link, a relative path, a dot folder.
QString fileKey(const QString& path);
QString folderOf(const QString& path);
// A file's name without its folder, and without its last extension.
QString fileNameOf(const QString& path);
QString baseNameOf(const QString& path);
QString suffixOf(const QString& name);
// The names in a folder, in name order with the case of the letters aside; hidden ones left out.
QStringList folderEntries(const QString& folder, QString& problem);
// Makes `folder` and the folders above it that are missing.
bool makeFolders(const QString& folder, QString& problem);

// What is at a path, to tell whether it is still the file seen when the batch was planned.
struct Identity
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    bool same(const Identity& other) const
    {
        return exists && other.exists && device == other.device && inode == other.inode;
    }
};

Identity identityOf(const QString& path);

enum class Claim {
    Replace, // the file that was there when the batch was planned: replaced as -y says
    Claimed, // an empty file of ours now holds the name
    Taken,   // made by someone else since the batch was planned, or another run's claim
    Failed,  // the folder refuses
};

// Takes the name `path` for a file of this batch, by making an empty file there that no other
// process can make too. Only a file that was there, with something in it, when the batch was
// planned may be replaced: an empty one is another run's claim like this one.
Claim claimName(const QString& path, const Identity& planned, Identity& claimed, QString& problem);

} // namespace tw::driver

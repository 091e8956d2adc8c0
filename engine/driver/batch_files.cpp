// The file system as a batch sees it, through names as bytes, and the claims a batch makes on
// its outputs' names. Called from the scheduler's thread and the probe helpers; nothing here
// holds state of its own.
#include "engine/driver/batch_files.h"

#include "engine/common/file_names.h"

#include <QDir>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace tw::driver {

using namespace tw::engine;

// The file system seen through names as bytes (Qt's own classes would lose a name that is not
// UTF-8).
bool statOf(const QString& path, struct stat& info)
{
    return ::stat(fileNameBytes(path).constData(), &info) == 0;
}

bool isFolder(const QString& path)
{
    struct stat info = {};
    return statOf(path, info) && S_ISDIR(info.st_mode);
}

// Anything at all at `path`, a dangling link too.
bool somethingAt(const QString& path)
{
    struct stat info = {};
    return ::lstat(fileNameBytes(path).constData(), &info) == 0;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString joined(const QString& folder, const QString& name)
{
    if (folder.isEmpty())
        return name;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString absolute(const QString& path)
{
    if (path.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(path);
    char cwd[PATH_MAX];
    return QDir::cleanPath(joined(::getcwd(cwd, sizeof cwd) ? fileNameFromBytes(cwd) : QString(), path));
}

// One name for a file however it was reached: through a link, a relative path, a dot folder.
QString fileKey(const QString& path)
{
    char resolved[PATH_MAX];
    if (::realpath(fileNameBytes(path).constData(), resolved))
        return fileNameFromBytes(resolved);
    return absolute(path);
}

QString folderOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// A file's name without its folder, and without its last extension.
QString fileNameOf(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}
QString baseNameOf(const QString& path)
{
    const QString name = fileNameOf(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}
QString suffixOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot + 1) : QString();
}

// The names in a folder, in name order with the case of the letters aside; hidden ones left out.
QStringList folderEntries(const QString& folder, QString& problem)
{
    QStringList names;
    DIR* dir = ::opendir(fileNameBytes(folder).constData());
    if (!dir) {
        problem = systemError(errno);
        return names;
    }
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            names << fileNameFromBytes(QByteArray(entry->d_name));
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int order = a.compare(b, Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a < b;
    });
    return names;
}

// Makes `folder` and the folders above it that are missing.
bool makeFolders(const QString& folder, QString& problem)
{
    const QByteArray path = fileNameBytes(folder);
    for (qsizetype at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/')
            continue;
        const QByteArray part = path.left(at);
        if (::mkdir(part.constData(), 0777) != 0 && errno != EEXIST) {
            problem = systemError(errno);
            return false;
        }
    }
    if (!isFolder(folder)) {
        problem = QStringLiteral("it is a file, not a folder");
        return false;
    }
    return true;
}

Identity identityOf(const QString& path)
{
    struct stat info = {};
    if (::lstat(fileNameBytes(path).constData(), &info) != 0)
        return {};
    return {true, info.st_dev, info.st_ino, info.st_size};
}

// Takes the name `path` for a file of this batch, by making an empty file there that no other
// process can make too. Only a file that was there, with something in it, when the batch was
// planned may be replaced: an empty one is another run's claim like this one.
Claim claimName(const QString& path, const Identity& planned, Identity& claimed, QString& problem)
{
    const int fd = ::open(fileNameBytes(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        claimed = identityOf(path);
        return Claim::Claimed;
    }
    if (errno != EEXIST) {
        problem = systemError(errno);
        return Claim::Failed;
    }
    return planned.size > 0 && identityOf(path).same(planned) ? Claim::Replace : Claim::Taken;
}

} // namespace tw::driver

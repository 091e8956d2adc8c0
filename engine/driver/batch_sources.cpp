// The files a batch's sources stand for, and the output name each gets: the walk over folders
// and the probe of each file, on the thread that plans the batch (the scheduler's) and the
// "tw-probe" helpers it starts, each of which owns the readers it opens.
#include "engine/driver/batch.h"
#include "engine/driver/batch_files.h"

#include "engine/common/threads.h"
#include "engine/media/media_reader.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <sys/stat.h>

namespace tw::driver {

using namespace tw::engine;

namespace {

// What a folder given as a source contributes: files with the extensions of the audio and video
// formats the engine reads. A file named on its own is always tried, whatever its name.
const QSet<QString>& mediaSuffixes()
{
    static const QSet<QString> suffixes{
        "3g2", "3gp", "aac", "ac3",  "aif", "aifc", "aiff", "amr", "ape", "asf", "au",  "avi",
        "caf", "dv",  "f4v", "flac", "flv", "m2ts", "m2v",  "m4a", "m4v", "mka", "mkv", "mov",
        "mp2", "mp3", "mp4", "mpeg", "mpg", "mts",  "mxf",  "nut", "oga", "ogg", "ogv", "opus",
        "qt",  "rm",  "ts",  "vob",  "wav", "weba", "webm", "wma", "wmv", "wv"};
    return suffixes;
}

struct Walk
{
    bool recursive = false;
    QString skippedFolder;
    std::vector<SourceFile> files;
    QHash<QString, QString> seen; // a file's key: the path it was first reached by
    QSet<QString> visitedFolders;

    void addFile(const QString& path, const QString& subfolder)
    {
        const QString key = fileKey(path);
        SourceFile file{path, subfolder, {}, {}};
        const auto first = seen.constFind(key);
        if (first != seen.constEnd())
            file.duplicateOf = *first;
        else
            seen.insert(key, path);
        files.push_back(std::move(file));
    }
    void addFolder(const QString& folder, const QString& subfolder)
    {
        // A link back up the tree would otherwise be walked for ever.
        const QString key = fileKey(folder);
        if (visitedFolders.contains(key))
            return;
        visitedFolders.insert(key);
        QString problem;
        const QStringList names = folderEntries(folder, problem);
        if (!problem.isEmpty()) {
            files.push_back(
                {folder, subfolder, {}, QStringLiteral("the folder cannot be read: %1").arg(problem)});
            return;
        }
        for (const QString& name : names) {
            const QString path = joined(folder, name);
            if (isFolder(path)) {
                if (recursive && fileKey(path) != skippedFolder)
                    addFolder(path, joined(subfolder, name));
            } else if (mediaSuffixes().contains(suffixOf(name).toLower())) {
                addFile(path, subfolder);
            }
        }
    }
};

} // namespace

std::vector<SourceFile> expandSources(const QStringList& sources, bool recursive, const QString& outputDir)
{
    Walk walk;
    walk.recursive = recursive;
    // The batch's own outputs, from an earlier run, are not sources when a folder is walked
    // down into the output folder (it is one when named as a source itself).
    walk.skippedFolder = outputDir.isEmpty() ? QString() : fileKey(outputDir);
    for (const QString& source : sources) {
        if (isFolder(source))
            walk.addFolder(source, QString());
        else
            walk.addFile(source, QString());
    }
    return std::move(walk.files);
}

std::vector<BatchItem> planBatch(const std::vector<SourceFile>& files, const ProfileSpec& profile,
                                 const QString& outputDir, int probeThreads)
{
    std::vector<BatchItem> items(std::size_t(files.size()));
    std::vector<char> usesVideo(items.size(), 0);
    // Opening a file reads its header and a little of its streams: cheap, but worth spreading
    // when there are hundreds.
    std::atomic<std::size_t> next{0};
    const auto probe = [&] {
        for (std::size_t i; (i = next++) < items.size();) {
            items[i].source = files[i].path;
            // Opening a pipe to look at it would wait for a writer, and take what it gives from
            // the run that follows.
            struct stat info = {};
            if (statOf(items[i].source, info) &&
                (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode))) {
                items[i].problem =
                    QStringLiteral("a pipe or a device is read once, as one stream: convert it on its own "
                                   "(SOURCE OUTPUT)");
                continue;
            }
            try {
                const MediaReader reader(items[i].source);
                items[i].durationMs = reader.durationMs();
                items[i].bytes = statOf(items[i].source, info) ? info.st_size : 0;
                usesVideo[i] = profile.video && reader.hasVideo();
            } catch (const EngineError& error) {
                items[i].problem = error.message();
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        const int helpers = std::min<int>(probeThreads, int(items.size())) - 1;
        try {
            for (int t = 0; t < helpers; ++t)
                pool.push_back(startThread("tw-probe", probe));
        } catch (const std::system_error&) {
            // Fewer helpers, or none: this thread probes what they leave.
        }
        probe();
    }

    // Names are compared as the folder's real path and the file name, so "out" and "./out" or a
    // link to the sources' folder are seen to be the same place. No output may name a source:
    // that source might not have been read yet.
    const QString dirKey = fileKey(outputDir);
    QSet<QString> taken;
    for (const BatchItem& item : items)
        if (item.problem.isEmpty())
            taken.insert(fileKey(item.source));
    for (std::size_t i = 0; i < items.size(); ++i) {
        BatchItem& item = items[i];
        if (!item.problem.isEmpty())
            continue;
        const QString suffix = usesVideo[i] ? QStringLiteral("wmv") : QStringLiteral("wma");
        const QString base = baseNameOf(item.source);
        // A subfolder of the sources' tree is the same subfolder under the output folder.
        const QString folderKey = joined(dirKey, files[i].subfolder);
        QString name = base + QLatin1Char('.') + suffix;
        // In one pass, so that a "%2" in the source's name is left as it is.
        for (int n = 2; taken.contains(joined(folderKey, name)); ++n)
            name = QStringLiteral("%1 (%2).%3").arg(base, QString::number(n), suffix);
        taken.insert(joined(folderKey, name));
        item.output = joined(joined(outputDir, files[i].subfolder), name);
    }
    return items;
}

} // namespace tw::driver

#pragma once
// Many sources converted into one folder by one scheduler that shares the machine's threads
// across the files: long sources are encoded in segments on several threads, short ones run
// side by side on one thread each.
#include "engine/driver/console.h"
#include "engine/encoder.h"
#include "engine/profiles.h"

#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdint>
#include <memory>
#include <vector>

namespace tw::driver {

struct BatchOptions
{
    QStringList sources; // files and folders, as given
    QString outputDir;
    std::shared_ptr<const engine::ProfileSpec> profile;
    engine::ContentDescription description;
    bool recursive = false;   // folders given as sources take in their subfolders too
    bool noOverwrite = false; // an existing output is skipped, not replaced
    bool dryRun = false;      // only tell what would be converted to where
    int threads = 0;          // threads for the whole batch; 0: every hardware thread
    int jobs = 0;             // files in flight at most; 0: as many as the threads allow
    Voice voice = Voice::Text;
    bool reportJson = false; // one JSON object a file on standard output at the end
};

// A file that the sources stand for.
struct SourceFile
{
    QString path;
    // With `recursive`, its folder below the folder given as a source, which its output keeps
    // under the output folder; empty at that folder's top and for a file given on its own.
    QString subfolder;
    QString duplicateOf; // reached before by this path: the same file, converted once
    QString problem;     // a folder that cannot be read: why
};

// The files that the sources stand for, in order: a file as given, a folder's media files in
// name order (its subfolders' too, in place, when `recursive`), leaving out hidden files and the
// folder `outputDir`. A file reached twice is listed again with the path it was first reached by.
std::vector<SourceFile> expandSources(const QStringList& sources, bool recursive,
                                      const QString& outputDir = {});

// One file of the batch as planned before anything runs.
struct BatchItem
{
    QString source;
    QString output;               // empty when the source cannot be read
    std::int64_t durationMs = -1; // -1: the file does not say
    std::int64_t bytes = 0;
    QString problem; // why the source cannot be read
};

// DIR/NAME.wmv for each source (DIR/SUBFOLDER/NAME.wmv for one in a subfolder), or NAME.wma when
// it has no video the profile uses. Names taken by an earlier source of the batch, or naming one
// of its sources, get " (2)", " (3)"... added. `files` holds no duplicates nor problems.
std::vector<BatchItem> planBatch(const std::vector<SourceFile>& files, const engine::ProfileSpec& profile,
                                 const QString& outputDir, int probeThreads);

// How many threads a file of `durationMs` gets when `freeThreads` are idle, `freeSlots` more
// files may start, and the files still waiting, this one included, last `waitingMs` together:
// its share by duration of the idle threads, at least one. Many short files thus run side by
// side on one thread each, and a long one among few gets segment workers.
int threadShare(std::int64_t durationMs, std::int64_t waitingMs, int waitingFiles, int freeThreads,
                int freeSlots);

// Runs the batch; progress and the summary on standard error, a dry run's listing on standard
// output. Returns the exit status: 0 when every file was converted, 1 when any failed or was
// skipped, 128 + the signal when `interrupted` was raised (it holds the signal's number). `interruptFd`, when
// given, is a pipe that the interrupt writes a byte to, so that the batch takes the interrupt at once.
int runBatch(const BatchOptions& options, const volatile std::sig_atomic_t& interrupted,
             int interruptFd = -1);

} // namespace tw::driver

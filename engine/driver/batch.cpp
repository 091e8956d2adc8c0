#include "engine/driver/batch.h"

#include "engine/driver/console.h"
#include "engine/media/media_reader.h"
#include "engine/run/transcode.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <numeric>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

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

// One name for a file however it was reached: through a link, a relative path, a dot folder.
QString fileKey(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

void addFolder(const QString& folder, bool recursive, const QString& skippedFolder, QStringList& files,
               QSet<QString>& seen, QSet<QString>& visitedFolders)
{
    // A link back up the tree would otherwise be walked for ever.
    if (visitedFolders.contains(fileKey(folder)))
        return;
    visitedFolders.insert(fileKey(folder));
    QDir::Filters filters = QDir::Files | QDir::Readable;
    if (recursive)
        filters |= QDir::AllDirs | QDir::NoDotAndDotDot;
    const QFileInfoList entries = QDir(folder).entryInfoList(filters, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
        const QString path = QDir(folder).filePath(entry.fileName());
        if (entry.isDir()) {
            if (fileKey(path) != skippedFolder)
                addFolder(path, recursive, skippedFolder, files, seen, visitedFolders);
        } else if (mediaSuffixes().contains(entry.suffix().toLower()) && !seen.contains(fileKey(path))) {
            seen.insert(fileKey(path));
            files << path;
        }
    }
}

int hardwareThreads()
{
    // Fewer than the machine has when the process is confined to some CPUs.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, int(std::thread::hardware_concurrency()));
}

// Wakes the scheduler: a byte in a pipe for every file that ends, so that the scheduler can wait
// for the end of a file and an interrupt at once (poll).
class Wake
{
  public:
    Wake()
    {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            fds_[0] = fds_[1] = -1; // the scheduler then looks at its files every few milliseconds
    }
    ~Wake()
    {
        for (const int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    void signal() const
    {
        const char byte = 0;
        if (fds_[1] >= 0)
            while (::write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
            }
    }
    // Waits at most `timeoutMs` for a file's end or a byte on `interruptFd` (-1: none), and takes
    // what woke it.
    void wait(int timeoutMs, int interruptFd) const
    {
        if (fds_[0] < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 5)));
            return;
        }
        pollfd fds[2] = {{fds_[0], POLLIN, 0}, {interruptFd, POLLIN, 0}};
        if (::poll(fds, interruptFd >= 0 ? 2 : 1, timeoutMs) <= 0)
            return;
        char bytes[64];
        if (fds[0].revents & POLLIN)
            while (::read(fds_[0], bytes, sizeof bytes) > 0) {
            }
        if (fds[1].revents & POLLIN) { // one byte an interrupt; the pipe stays blocking for others
            const ssize_t got = ::read(interruptFd, bytes, 1);
            (void)got; // the interrupt flag says the rest
        }
    }

  private:
    int fds_[2] = {-1, -1};
};

// One file being converted: its run is made and run on a thread of its own, so that opening a
// source never holds up the scheduler.
struct Job
{
    std::size_t item = 0;
    int threads = 1;
    std::shared_ptr<RunStatus> status = std::make_shared<RunStatus>();
    std::mutex mutex;
    std::unique_ptr<Transcode> transcode;
    bool stopAsked = false;
    QString startError;
    std::atomic<bool> finished{false};
    QElapsedTimer clock;
    std::thread thread;

    void start(const RunSettings& settings, const Wake& wake)
    {
        clock.start();
        thread = std::thread([this, settings, &wake] {
            body(settings);
            finished = true;
            wake.signal();
        });
    }
    void body(const RunSettings& settings) noexcept
    {
        try {
            auto run = std::make_unique<Transcode>(settings, status);
            {
                std::lock_guard lock(mutex);
                if (stopAsked)
                    return; // not begun: the temporary file goes with it
                transcode = std::move(run);
            }
            transcode->run();
        } catch (const EngineError& error) {
            startError = error.message();
        } catch (const std::exception& error) {
            startError = QString::fromLocal8Bit(error.what());
        }
    }
    void stop()
    {
        std::lock_guard lock(mutex);
        stopAsked = true;
        if (transcode)
            transcode->requestStop();
    }
    QString error() const { return startError.isEmpty() ? status->error() : startError; }
};

enum class Fate { Waiting, Running, Converted, Skipped, Failed, Stopped };

struct Entry
{
    BatchItem item;
    Fate fate = Fate::Waiting;
    std::int64_t writtenMs = 0; // when it has ended
};

QString describe(const Entry& e)
{
    return QStringLiteral("%1 -> %2").arg(e.item.source, e.item.output);
}

int dryRun(const std::vector<Entry>& entries, bool noOverwrite)
{
    int exitCode = 0;
    for (const Entry& e : entries) {
        QString line;
        if (!e.item.problem.isEmpty()) {
            line = QStringLiteral("%1: cannot be converted: %2").arg(e.item.source, e.item.problem);
            exitCode = 1;
        } else if (QFileInfo::exists(e.item.output)) {
            line = describe(e) + (noOverwrite ? QStringLiteral("  (exists: skipped)")
                                              : QStringLiteral("  (exists: replaced)"));
            if (noOverwrite)
                exitCode = 1;
        } else {
            line = describe(e);
        }
        std::printf("%s\n", line.toLocal8Bit().constData());
    }
    return exitCode;
}

} // namespace

QStringList expandSources(const QStringList& sources, bool recursive, const QString& outputDir)
{
    QStringList files;
    QSet<QString> seen, visitedFolders;
    // The batch's own outputs, from an earlier run, are not sources when a folder is walked
    // down into the output folder (it is one when named as a source itself).
    const QString skipped = outputDir.isEmpty() ? QString() : fileKey(outputDir);
    for (const QString& source : sources) {
        if (QFileInfo(source).isDir()) {
            addFolder(source, recursive, skipped, files, seen, visitedFolders);
        } else if (!seen.contains(fileKey(source))) {
            seen.insert(fileKey(source));
            files << source;
        }
    }
    return files;
}

std::vector<BatchItem> planBatch(const QStringList& files, const ProfileSpec& profile,
                                 const QString& outputDir, int probeThreads)
{
    std::vector<BatchItem> items(std::size_t(files.size()));
    std::vector<char> usesVideo(items.size(), 0);
    // Opening a file reads its header and a little of its streams: cheap, but worth spreading
    // when there are hundreds.
    std::atomic<std::size_t> next{0};
    const auto probe = [&] {
        for (std::size_t i; (i = next++) < items.size();) {
            items[i].source = files[qsizetype(i)];
            try {
                const MediaReader reader(items[i].source);
                items[i].durationMs = reader.durationMs();
                items[i].bytes = QFileInfo(items[i].source).size();
                usesVideo[i] = profile.video && reader.hasVideo();
            } catch (const EngineError& error) {
                items[i].problem = error.message();
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        const int helpers = std::min<int>(probeThreads, int(items.size())) - 1;
        for (int t = 0; t < helpers; ++t)
            pool.emplace_back(probe);
        probe();
    }

    // Names are compared as the folder's real path and the file name, so "out" and "./out" or a
    // link to the sources' folder are seen to be the same place. No output may name a source:
    // that source might not have been read yet.
    const QFileInfo dirInfo(outputDir);
    const QString dirKey =
        dirInfo.exists() ? dirInfo.canonicalFilePath() : QDir::cleanPath(dirInfo.absoluteFilePath());
    QSet<QString> taken;
    for (const BatchItem& item : items)
        if (item.problem.isEmpty())
            taken.insert(fileKey(item.source));
    for (std::size_t i = 0; i < items.size(); ++i) {
        BatchItem& item = items[i];
        if (!item.problem.isEmpty())
            continue;
        const QString suffix = usesVideo[i] ? QStringLiteral("wmv") : QStringLiteral("wma");
        const QFileInfo source(item.source);
        const QString base =
            source.completeBaseName().isEmpty() ? source.fileName() : source.completeBaseName();
        QString name = base + QLatin1Char('.') + suffix;
        // In one pass, so that a "%2" in the source's name is left as it is.
        for (int n = 2; taken.contains(dirKey + QLatin1Char('/') + name); ++n)
            name = QStringLiteral("%1 (%2).%3").arg(base, QString::number(n), suffix);
        taken.insert(dirKey + QLatin1Char('/') + name);
        item.output = QDir(outputDir).filePath(name);
    }
    return items;
}

int threadShare(std::int64_t durationMs, std::int64_t waitingMs, int waitingFiles, int freeThreads,
                int freeSlots)
{
    if (freeThreads <= 1 || waitingFiles <= 0)
        return 1;
    // With fewer slots than waiting files only as many files as slots share the threads now.
    double sharedMs = double(waitingMs);
    if (waitingFiles > freeSlots)
        sharedMs = sharedMs * freeSlots / waitingFiles;
    const double share = durationMs > 0 && sharedMs > 0
                             ? freeThreads * double(durationMs) / sharedMs
                             : double(freeThreads) / std::min(waitingFiles, freeSlots);
    return std::clamp(int(std::lround(share)), 1, freeThreads);
}

int runBatch(const BatchOptions& options, const volatile std::sig_atomic_t& interrupted, int interruptFd)
{
    const int threads = options.threads > 0 ? options.threads : hardwareThreads();
    const QStringList files = expandSources(options.sources, options.recursive, options.outputDir);
    if (files.isEmpty()) {
        printError(QStringLiteral("no media files in the sources given"));
        return 1;
    }
    std::vector<Entry> entries;
    for (BatchItem& item : planBatch(files, *options.profile, options.outputDir, threads))
        entries.push_back({std::move(item)});
    if (interrupted)
        return 130;
    if (options.dryRun)
        return dryRun(entries, options.noOverwrite);
    if (!QDir().mkpath(options.outputDir)) {
        printError(QStringLiteral("cannot make the output folder '%1'").arg(options.outputDir));
        return 1;
    }

    Console console(isatty(STDERR_FILENO));
    int converted = 0, skipped = 0, failed = 0;
    std::vector<std::size_t> waiting;
    std::int64_t totalMs = 0, waitingMs = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (!e.item.problem.isEmpty()) {
            e.fate = Fate::Failed;
            ++failed;
            console.line(QStringLiteral("failed     %1: %2").arg(e.item.source, e.item.problem));
        } else if (options.noOverwrite && QFileInfo::exists(e.item.output)) {
            e.fate = Fate::Skipped;
            ++skipped;
            console.line(QStringLiteral("skipped    %1: %2 exists").arg(e.item.source, e.item.output));
        } else {
            waiting.push_back(i);
            totalMs += std::max<std::int64_t>(0, e.item.durationMs);
        }
    }
    waitingMs = totalMs;
    // Longest first: a long file started last would run alone at the end on the threads it got.
    // Of two as long, the larger first: it has more to decode, and the end of the batch then
    // waits on the quicker files.
    std::stable_sort(waiting.begin(), waiting.end(), [&](std::size_t a, std::size_t b) {
        const BatchItem &x = entries[a].item, &y = entries[b].item;
        return x.durationMs != y.durationMs ? x.durationMs > y.durationMs : x.bytes > y.bytes;
    });
    std::reverse(waiting.begin(), waiting.end()); // taken from the back

    const Wake wake; // before the jobs, which signal it to the last
    std::vector<std::unique_ptr<Job>> running;
    int busyThreads = 0;
    std::int64_t doneMs = 0; // of the files that have ended
    const int maxJobs = options.jobs > 0 ? options.jobs : INT_MAX;
    bool stopping = false;
    QElapsedTimer elapsed;
    elapsed.start();
    std::int64_t lastShown = INT64_MIN / 2;
    // A terminal gets a line rewritten often; a log gets a line a second.
    const std::int64_t progressInterval = console.terminal() ? 200 : 1000;

    const auto ended = [&](Job& job) {
        job.thread.join();
        Entry& e = entries[job.item];
        e.writtenMs = job.status->archivedMs.load();
        busyThreads -= job.threads;
        doneMs += std::max<std::int64_t>(0, e.item.durationMs);
        const QString error = job.error();
        if (!error.isEmpty()) {
            e.fate = Fate::Failed;
            ++failed;
            console.line(QStringLiteral("failed     %1: %2").arg(e.item.source, error));
        } else if (job.stopAsked) {
            e.fate = Fate::Stopped;
            console.line(e.writtenMs > 0
                             ? QStringLiteral("stopped    %1: %2 of %3 kept")
                                   .arg(describe(e), clock(e.writtenMs), clock(e.item.durationMs))
                             : QStringLiteral("stopped    %1: nothing written").arg(e.item.source));
        } else {
            e.fate = Fate::Converted;
            ++converted;
            // A source that ended early gave only what was written, whatever it announced.
            const QString warning = job.status->warning();
            const std::int64_t duration = e.item.durationMs > 0 && (warning.isEmpty() || e.writtenMs <= 0)
                                              ? e.item.durationMs
                                              : e.writtenMs;
            console.line(QStringLiteral("converted  %1  %2  %3")
                             .arg(describe(e), clock(duration), speed(duration, job.clock.elapsed())));
            if (!warning.isEmpty())
                console.line(QStringLiteral("warning    %1: %2").arg(e.item.source, warning));
        }
    };
    const auto showProgress = [&](bool force) {
        const std::int64_t now = elapsed.elapsed();
        if (!force && now - lastShown < progressInterval)
            return;
        lastShown = now;
        std::int64_t done = doneMs;
        for (const auto& job : running)
            done += std::clamp<std::int64_t>(job->status->archivedMs.load(), 0,
                                             std::max<std::int64_t>(0, entries[job->item].item.durationMs));
        double fraction = totalMs > 0 ? std::min(1.0, double(done) / double(totalMs)) : 0.0;
        if (running.empty() && waiting.empty())
            fraction = 1.0; // every file has ended, whatever the durations said
        const QString remaining =
            fraction > 0 ? clock(std::int64_t(now / fraction - now)) : QStringLiteral("--:--:--");
        const int endedFiles = converted + failed + skipped +
                               int(std::count_if(entries.begin(), entries.end(),
                                                 [](const Entry& e) { return e.fate == Fate::Stopped; }));
        console.status(QStringLiteral("%1%  %2 of %3 files  elapsed %4  remaining %5  %6")
                           .arg(int(fraction * 100), 3)
                           .arg(endedFiles)
                           .arg(entries.size())
                           .arg(clock(now), remaining, speed(done, now)));
    };

    while (!running.empty() || (!waiting.empty() && !stopping)) {
        if (interrupted && !stopping) {
            stopping = true;
            for (const auto& job : running)
                job->stop();
        }
        for (auto it = running.begin(); it != running.end();) {
            if ((*it)->finished.load()) {
                ended(**it);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        while (!stopping && !waiting.empty() && busyThreads < threads && int(running.size()) < maxJobs) {
            const std::size_t index = waiting.back();
            Entry& e = entries[index];
            auto job = std::make_unique<Job>();
            job->item = index;
            job->threads =
                threadShare(e.item.durationMs, waitingMs, int(waiting.size()), threads - busyThreads,
                            maxJobs == INT_MAX ? INT_MAX : maxJobs - int(running.size()));
            RunSettings settings;
            settings.audioPath = settings.videoPath = e.item.source;
            settings.profile = options.profile;
            settings.outputPath = e.item.output;
            settings.description = options.description;
            settings.autoStop = true;
            settings.workers = job->threads;
            settings.replaceExisting = !options.noOverwrite;
            settings.decoderThreads = job->threads;
            waiting.pop_back();
            waitingMs -= std::max<std::int64_t>(0, e.item.durationMs);
            try {
                job->start(settings, wake);
            } catch (const std::system_error& error) {
                e.fate = Fate::Failed;
                ++failed;
                console.line(QStringLiteral("failed     %1: cannot start a thread: %2")
                                 .arg(e.item.source, QString::fromLocal8Bit(error.what())));
                continue;
            }
            e.fate = Fate::Running;
            busyThreads += job->threads;
            running.push_back(std::move(job));
        }
        showProgress(false);
        // Until a file ends (or an interrupt comes), at the latest for the next progress line.
        if (!running.empty())
            wake.wait(int(std::clamp<std::int64_t>(lastShown + progressInterval - elapsed.elapsed(), 1,
                                                   progressInterval)),
                      interruptFd);
    }
    showProgress(true);
    console.endStatus();

    QString summary =
        QStringLiteral("%1 converted, %2 skipped, %3 failed").arg(converted).arg(skipped).arg(failed);
    if (!stopping) {
        std::fprintf(stderr, "%s\n", summary.toLocal8Bit().constData());
        return failed + skipped > 0 ? 1 : 0;
    }
    const auto stopped =
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.fate == Fate::Stopped; });
    std::fprintf(stderr, "%s; interrupted: %d stopped, %d not started\n", summary.toLocal8Bit().constData(),
                 int(stopped), int(waiting.size()));
    for (const Entry& e : entries) {
        if (e.fate == Fate::Stopped)
            std::fprintf(stderr, "unfinished %s%s\n", describe(e).toLocal8Bit().constData(),
                         e.writtenMs > 0 ? " (stopped, the part written is kept)"
                                         : " (stopped, nothing written)");
        else if (e.fate == Fate::Waiting)
            std::fprintf(stderr, "unfinished %s (not started)\n", describe(e).toLocal8Bit().constData());
    }
    return 130;
}

} // namespace tw::driver

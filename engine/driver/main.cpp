// tamblework-encode: the engine on the command line, for scripted conversions, batches of files
// and the benchmark.
#include "engine/common/ffmpeg_log.h"
#include "engine/common/file_names.h"
#include "engine/driver/batch.h"
#include "engine/driver/console.h"
#include "engine/driver/interrupts.h"
#include "engine/encoder.h"
#include "engine/media/asf_writer.h"
#include "engine/profiles.h"
#include "engine/run/segment_plan.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace tw::engine;
using namespace tw::driver;

namespace {

const char kUsage[] =
    "Usage:\n"
    "  tamblework-encode [options] SOURCE OUTPUT\n"
    "  tamblework-encode [options] SOURCE... --output-dir DIR\n"
    "  tamblework-encode --list\n"
    "  tamblework-encode --details N|NAME\n"
    "\n"
    "Converts SOURCE into the Windows Media file OUTPUT, or every SOURCE into DIR/NAME.wmv\n"
    "(NAME.wma when the source has no video that the profile uses); a folder given as a\n"
    "SOURCE stands for the media files in it.\n"
    "\n"
    "Options:\n"
    "  --profile N|NAME      the profile, by its index or its name (0 unless told)\n"
    "  --threads N           threads to encode on (0, the default: one per hardware thread;\n"
    "                        1: a single stream); a batch shares them among its files\n"
    "  -y, --overwrite       replace an existing output (the default)\n"
    "  -n, --no-overwrite    never replace an existing output: one file is refused, a batch\n"
    "                        skips it\n"
    "  --title T, --author A, --copyright C, --description D, --rating R\n"
    "                        the output's content description, over the source's own tags\n"
    "  -o, --output-dir DIR  convert every SOURCE into the folder DIR (made when missing)\n"
    "  --recursive           folders given as SOURCE take in their subfolders too\n"
    "  --jobs N              at most N files at once (0, the default: as the threads allow)\n"
    "  --dry-run             list what would be converted to where, and which outputs exist\n"
    "  --list                the profiles, one a line: index, a tab, name\n"
    "  --details N|NAME      the description of one profile\n"
    "  --verbose             also show the FFmpeg libraries' warnings and errors\n"
    "  -q, --quiet           errors only on standard error\n"
    "  --progress=json       progress and each file's end as one JSON object a line on\n"
    "                        standard error\n"
    "  --report=json         one JSON object a file at the end, on standard output (with a\n"
    "                        dry run: what would be done)\n"
    "  --version             the version\n"
    "  -h, --help            this help\n"
    "\n"
    "OUTPUT may be a link (written through), a named pipe, a device or - (standard output).\n"
    "Progress goes to standard error. Ctrl-C, SIGTERM or SIGHUP stops the encode and keeps the\n"
    "part written so far; a second one ends at once.\n"
    "Exit status: 0 done, 1 a file failed or was skipped, 2 a wrong command line, 128 + the\n"
    "signal after a stop by a signal (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).\n";

// A wrong command line: what was wrong, in one line.
struct UsageError
{
    QString message;
};

int reportUsageError(const UsageError& error)
{
    printError(error.message);
    std::fputs("Try 'tamblework-encode --help' for more information.\n", stderr);
    return 2;
}

struct Command
{
    enum class Mode { Encode, Batch, List, Details, Help, Version } mode = Mode::Encode;
    QString profile = QStringLiteral("0");
    QString details;
    int threads = 0;
    int jobs = 0;
    bool noOverwrite = false;
    bool recursive = false;
    bool dryRun = false;
    bool verbose = false;
    Voice voice = Voice::Text;
    bool reportJson = false;
    ContentDescription description;
    QStringList files;
    std::optional<QString> outputDir;
};

int wholeNumber(const QString& option, const QString& text)
{
    bool isNumber = false;
    const int value = text.toInt(&isNumber);
    if (!isNumber || value < 0)
        throw UsageError{QStringLiteral("invalid value '%1' for %2: a whole number, 0 or more")
                             .arg(readableName(text), option)};
    return value;
}

// The value of an option that takes one of a few words.
template <class T>
T oneOf(const QString& option, const QString& text, std::initializer_list<std::pair<const char*, T>> choices)
{
    QStringList words;
    for (const auto& [word, value] : choices) {
        if (text == QLatin1String(word))
            return value;
        words << QLatin1String(word);
    }
    throw UsageError{QStringLiteral("invalid value '%1' for %2: %3")
                         .arg(readableName(text), option, words.join(QStringLiteral(" or ")))};
}

// Standard input or a named pipe: read once, in order.
bool isStreamSource(const QString& path)
{
    struct stat info = {};
    return path == QLatin1String("-") ||
           (::stat(fileNameBytes(path).constData(), &info) == 0 &&
            (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode)));
}

// Whether a name says what is written into it.
bool hasWindowsMediaName(const QString& path)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toLower();
    return name.endsWith(QLatin1String(".wmv")) || name.endsWith(QLatin1String(".wma")) ||
           name.endsWith(QLatin1String(".asf"));
}

Command parseCommandLine(const QStringList& args)
{
    Command c;
    bool list = false, details = false;
    QString batchOnly; // an option that only a batch takes
    for (int i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        std::optional<QString> attached; // --option=value
        if (arg.startsWith(QLatin1String("--")) && arg.contains(QLatin1Char('='))) {
            attached = arg.mid(arg.indexOf(QLatin1Char('=')) + 1);
            arg.truncate(arg.indexOf(QLatin1Char('=')));
        }
        const auto value = [&]() -> QString {
            if (attached)
                return *attached;
            if (i + 1 >= args.size())
                throw UsageError{QStringLiteral("option '%1' needs a value").arg(arg)};
            return args[++i];
        };
        const auto flag = [&] {
            if (attached)
                throw UsageError{QStringLiteral("option '%1' takes no value").arg(arg)};
        };
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            c.mode = Command::Mode::Help;
            return c;
        }
        if (arg == QLatin1String("--version")) {
            c.mode = Command::Mode::Version;
            return c;
        }
        if (arg == QLatin1String("--list"))
            flag(), list = true;
        else if (arg == QLatin1String("--details"))
            c.details = value(), details = true;
        else if (arg == QLatin1String("--profile"))
            c.profile = value();
        else if (arg == QLatin1String("--threads"))
            c.threads = wholeNumber(arg, value());
        else if (arg == QLatin1String("--jobs"))
            c.jobs = wholeNumber(arg, value()), batchOnly = arg;
        else if (arg == QLatin1String("-n") || arg == QLatin1String("--no-overwrite"))
            flag(), c.noOverwrite = true;
        else if (arg == QLatin1String("-y") || arg == QLatin1String("--overwrite"))
            flag(), c.noOverwrite = false;
        else if (arg == QLatin1String("-o") || arg == QLatin1String("--output-dir"))
            c.outputDir = value();
        else if (arg == QLatin1String("--verbose"))
            flag(), c.verbose = true;
        else if (arg == QLatin1String("-q") || arg == QLatin1String("--quiet"))
            flag(), c.voice = Voice::Quiet;
        else if (arg == QLatin1String("--progress"))
            c.voice = oneOf<Voice>(arg, value(), {{"json", Voice::Json}, {"text", Voice::Text}});
        else if (arg == QLatin1String("--report"))
            c.reportJson = oneOf<bool>(arg, value(), {{"json", true}});
        else if (arg == QLatin1String("--recursive"))
            flag(), c.recursive = true, batchOnly = arg;
        else if (arg == QLatin1String("--dry-run"))
            flag(), c.dryRun = true, batchOnly = arg;
        else if (arg == QLatin1String("--title"))
            c.description.title = value();
        else if (arg == QLatin1String("--author"))
            c.description.author = value();
        else if (arg == QLatin1String("--copyright"))
            c.description.copyright = value();
        else if (arg == QLatin1String("--description"))
            c.description.description = value();
        else if (arg == QLatin1String("--rating"))
            c.description.rating = value();
        else if (arg == QLatin1String("--")) {
            c.files += args.mid(i + 1);
            break;
        } else if (arg.startsWith(QLatin1Char('-')) && arg.size() > 1)
            throw UsageError{QStringLiteral("unknown option '%1'").arg(readableName(arg))};
        else
            c.files << arg;
    }

    if (list || details) {
        if (list && details)
            throw UsageError{QStringLiteral("--list and --details go one at a time")};
        if (!c.files.isEmpty())
            throw UsageError{QStringLiteral("%1 takes no files").arg(list ? "--list" : "--details")};
        c.mode = list ? Command::Mode::List : Command::Mode::Details;
        return c;
    }
    if (c.outputDir) {
        c.mode = Command::Mode::Batch;
        if (c.outputDir->isEmpty())
            throw UsageError{QStringLiteral("empty path for --output-dir")};
        if (c.files.isEmpty())
            throw UsageError{QStringLiteral("missing SOURCE: give the files or folders to convert")};
        if (c.files.contains(QString()))
            throw UsageError{QStringLiteral("empty SOURCE path")};
        if (c.files.contains(QStringLiteral("-")))
            throw UsageError{QStringLiteral("'-' (standard input) is one source: SOURCE OUTPUT converts it")};
        return c;
    }
    if (!batchOnly.isEmpty())
        throw UsageError{QStringLiteral("%1 goes with --output-dir").arg(batchOnly)};
    if (c.files.isEmpty())
        throw UsageError{QStringLiteral("missing SOURCE and OUTPUT")};
    if (c.files.size() == 1)
        throw UsageError{QStringLiteral("missing OUTPUT after '%1'").arg(readableName(c.files[0]))};
    if (c.files.size() > 2)
        throw UsageError{QStringLiteral("too many files: SOURCE OUTPUT converts one; several sources need "
                                        "--output-dir DIR")};
    if (c.files[0].isEmpty())
        throw UsageError{QStringLiteral("empty SOURCE path")};
    if (c.files[1].isEmpty())
        throw UsageError{QStringLiteral("empty OUTPUT path")};
    return c;
}

// A profile named by its index or by its name.
ProfilePtr findProfile(const ProfileCollection& profiles, const QString& which)
{
    bool isNumber = false;
    const int index = which.toInt(&isNumber);
    if (isNumber) {
        if (index < 0 || index >= profiles.count())
            throw UsageError{QStringLiteral("no profile %1: the profiles are numbered 0 to %2")
                                 .arg(index)
                                 .arg(profiles.count() - 1)};
        return profiles.item(index);
    }
    // The exact name first: two custom profiles may differ only in the case of their letters.
    for (const Qt::CaseSensitivity cs : {Qt::CaseSensitive, Qt::CaseInsensitive})
        for (int i = 0; i < profiles.count(); ++i)
            if (profiles.item(i)->name().compare(which, cs) == 0)
                return profiles.item(i);
    throw UsageError{QStringLiteral("no profile named \"%1\" (--list shows them)").arg(readableName(which))};
}

int listProfiles(const ProfileCollection& profiles, const ProfileManager& manager)
{
    for (int i = 0; i < profiles.count(); ++i)
        std::printf("%d\t%s\n", i, readableName(profiles.item(i)->name()).toUtf8().constData());
    for (const QString& problem : manager.profileProblems())
        std::fprintf(stderr, "left out: %s\n", problem.toLocal8Bit().constData());
    return 0;
}

// One file, through the encoder's object model as the window drives it.
// The size of what a run left at `path`; -1 for a stream or nothing there.
std::int64_t outputSize(const OutputTarget& target)
{
    struct stat info = {};
    if (target.kind != OutputTarget::Kind::File ||
        ::stat(fileNameBytes(target.path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return info.st_size;
}

// One file, through the encoder's object model as the window drives it.
int encodeOne(Encoder& encoder, const ProfilePtr& profile, const Command& command)
{
    const QString& source = command.files[0];
    const QString& output = command.files[1];
    Console console(isatty(STDERR_FILENO), command.voice);
    FileReport report{readableName(source), readableName(output), QStringLiteral("failed"), {}, -1, -1, {}};
    // The report shares no stream with the file itself.
    std::FILE* reportTo = output == QLatin1String("-") ? stderr : stdout;
    const auto ended = [&](const QString& status, const QString& reason, int exitCode) {
        report.status = status;
        report.reason = reason;
        console.json(
            QJsonObject{{QStringLiteral("file"), report.source},
                        {QStringLiteral("state"), status},
                        {QStringLiteral("reason"), reason.isEmpty() ? QJsonValue() : QJsonValue(reason)}});
        if (command.reportJson)
            printReports({report}, reportTo);
        return exitCode;
    };

    OutputTarget target;
    std::int64_t total = -1;
    try {
        // As compressors do: a terminal would show the file's bytes, and take its controls from them.
        if (output == QLatin1String("-") && isatty(STDOUT_FILENO)) {
            const QString reason =
                QStringLiteral("standard output is a terminal: send it into a file or a pipe");
            console.error(QStringLiteral("tamblework-encode: ") + reason);
            return ended(QStringLiteral("failed"), reason, 1);
        }
        // A pipe or a device is written into, never replaced: only a file can be overwritten.
        target = resolveOutput(output);
        if (command.noOverwrite && target.kind == OutputTarget::Kind::File && target.exists) {
            const QString reason =
                QStringLiteral("'%1' exists: not overwritten (--no-overwrite)").arg(readableName(output));
            console.error(QStringLiteral("tamblework-encode: ") + reason);
            return ended(QStringLiteral("skipped"), reason, 1);
        }
        if (target.kind == OutputTarget::Kind::File && !hasWindowsMediaName(output))
            console.error(
                QStringLiteral("tamblework-encode: warning: '%1' is written as an ASF (Windows Media) "
                               "file, whatever its extension says")
                    .arg(readableName(output)));
        auto group = encoder.sourceGroups()->add(QStringLiteral("SG_1"));
        group->addAudioSource()->setInput(source, {}, {});
        auto video = group->addVideoSource();
        video->setInput(source, {}, {});
        group->setProfile(profile);
        encoder.setAutoStop(true);
        encoder.setContentDescription(command.description);
        encoder.file()->setLocalFileName(output);
        // A pipe is read once, by the run: its length is not asked, and progress shows what was
        // written, without a percent (as for a file that does not say its length).
        if (!isStreamSource(source)) {
            try {
                total = video->duration();
            } catch (const EngineError&) {
            }
        }
        InterruptWatch::start(interruptFd());
        encoder.start();
    } catch (const EngineError& error) {
        console.error(QStringLiteral("tamblework-encode: ") + error.message());
        return ended(QStringLiteral("failed"), error.message(), 1);
    }

    QElapsedTimer elapsed;
    elapsed.start();
    std::int64_t lastShown = std::numeric_limits<std::int64_t>::min() / 2; // the first line at once
    const auto archived = [&] { return encoder.statistics()->fileArchiveStats()->fileDuration().scaled; };
    // `complete`: the run came to the source's end, so nothing remains. The percent is still
    // what was archived: a run that reached the end has archived the source's whole length.
    // Both lengths are whole milliseconds, each rounded on its own (the output's timestamps, the
    // source's last picture), so the end is reached within one.
    const auto show = [&](bool complete) {
        const std::int64_t done = archived();
        const std::int64_t now = elapsed.elapsed();
        const double wall = double(elapsed.nsecsElapsed()) / 1e6;
        const double fraction = total > 0 ? (done + 1 >= total ? 1.0 : double(done) / double(total)) : -1;
        console.json(progressObject(report.source, fraction, done, now, QStringLiteral("running")));
        if (total > 0)
            console.status(
                QStringLiteral("%1%  elapsed %2  remaining %3  %4")
                    .arg(int(fraction * 100), 3)
                    .arg(clock(now), complete ? clock(0) : remainingTime(fraction, now), speed(done, wall)));
        else
            console.status(
                QStringLiteral("%1 written  elapsed %2  %3").arg(clock(done), clock(now), speed(done, wall)));
    };
    {
        const InterruptWatch watch(encoder);
        // A terminal gets a line rewritten often; a log gets a line a second.
        const std::int64_t interval = console.terminal() ? 200 : 1000;
        for (;;) {
            if (interrupted) { // an interrupt that the watch could not be told of
                encoder.stop();
                break;
            }
            const std::int64_t now = elapsed.elapsed();
            if (now - lastShown >= interval) {
                lastShown = now;
                show(false);
            }
            // Wakes when the run ends, however soon; at the latest for the next line.
            const std::int64_t next = lastShown + interval - elapsed.elapsed();
            if (encoder.waitForStop(std::int32_t(std::clamp<std::int64_t>(next, 1, interval))))
                break;
        }
    }
    const bool failed = !encoder.lastError().isEmpty();
    show(!failed && !interrupted);
    console.endStatus();
    report.durationMs = archived();
    report.size = outputSize(target);
    if (failed) {
        console.error(QStringLiteral("tamblework-encode: ") + encoder.lastError());
        return ended(QStringLiteral("failed"), encoder.lastError(), 1);
    }
    report.warnings = encoder.lastWarning().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& warning : report.warnings)
        console.line(QStringLiteral("tamblework-encode: warning: %1").arg(warning));
    if (!interrupted)
        return ended(QStringLiteral("converted"), {}, 0);
    const std::int64_t kept = archived();
    const QString what = QStringLiteral("%1 -> %2").arg(report.source, report.output);
    console.line(kept > 0
                     ? QStringLiteral("stopped    %1: %2 of %3 kept").arg(what, clock(kept), clock(total))
                     : QStringLiteral("stopped    %1: nothing written").arg(what));
    return ended(QStringLiteral("stopped"), QStringLiteral("stopped by a signal"), 128 + interrupted);
}

int runBatch(const Command& command, const ProfilePtr& profile)
{
    BatchOptions options;
    options.sources = command.files;
    options.outputDir = *command.outputDir;
    options.profile = std::static_pointer_cast<ProfileObject>(profile)->spec();
    options.description = command.description;
    options.recursive = command.recursive;
    options.noOverwrite = command.noOverwrite;
    options.dryRun = command.dryRun;
    options.threads = command.threads;
    options.jobs = command.jobs;
    options.voice = command.voice;
    options.reportJson = command.reportJson;
    return tw::driver::runBatch(options, interrupted, interruptFd());
}

} // namespace

int main(int argc, char* argv[])
{
    // A reader that leaves (standard error piped into `head`, an output pipe closed) is told as
    // a write that fails, never a death that leaves the temporary file behind.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    // The same per-user profile folder as the window's.
    QCoreApplication::setApplicationName(QStringLiteral("tamblework"));
    try {
        // The arguments as the shell handed them over, whatever their bytes: Qt's own list would
        // lose a name that is not UTF-8.
        QStringList args;
        for (int i = 1; i < argc; ++i)
            args << fileNameFromBytes(QByteArray(argv[i]));
        Command command = parseCommandLine(args);
        switch (command.mode) {
        case Command::Mode::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case Command::Mode::Version:
            std::printf("tamblework-encode %s\n", TW_VERSION);
            return 0;
        default:
            break;
        }
        if (command.verbose)
            tw::engine::ffmpeg_log::setListener([](const QString& line) {
                std::fprintf(stderr, "ffmpeg: %s\n", line.toLocal8Bit().constData());
            });
        // More threads than the machine runs only hold more pictures in memory and wait for the
        // cores the others have.
        const int hardware = tw::engine::availableThreads();
        if (command.threads > hardware) {
            if (command.voice != Voice::Quiet)
                printError(QStringLiteral("warning: --threads %1 is more than the %2 threads this machine "
                                          "runs; encoding on %2")
                               .arg(command.threads)
                               .arg(hardware));
            command.threads = hardware;
        }
        auto manager = createProfileManager();
        // With --no-overwrite the run also leaves alone a file made at the output while it ran.
        auto encoder = createEncoder(EngineOptions{{}, command.threads, !command.noOverwrite});
        auto profiles = encoder->profileCollection();
        switch (command.mode) {
        case Command::Mode::List:
            return listProfiles(*profiles, *manager);
        case Command::Mode::Details: {
            // A custom profile's name or description keeps to its line and cannot move the cursor.
            const ProfilePtr profile = findProfile(*profiles, command.details);
            const auto& spec = *std::static_pointer_cast<ProfileObject>(profile)->spec();
            QString text = manager->details(profile->name(), 0);
            for (const QString& field : {spec.name, spec.description})
                if (!field.isEmpty())
                    text.replace(field, readableName(field));
            for (const QString& line : text.split(QLatin1Char('\n')))
                std::printf("%s\n", readableName(line).toUtf8().constData());
            return 0;
        }
        default:
            break;
        }
        const ProfilePtr profile = findProfile(*profiles, command.profile);
        catchInterrupts();
        if (command.mode == Command::Mode::Batch)
            return runBatch(command, profile);
        return encodeOne(*encoder, profile, command);
    } catch (const UsageError& error) {
        return reportUsageError(error);
    } catch (const EngineError& error) {
        printError(error.message());
        return 1;
    }
}

// Reading the driver's command line into a Command, on the main thread before any run.
#include "engine/driver/options.h"

#include "engine/common/file_names.h"

#include <cstdio>
#include <initializer_list>
#include <utility>

using namespace tw::engine;

namespace tw::driver {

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

int reportUsageError(const UsageError& error)
{
    printError(error.message);
    std::fputs("Try 'tamblework-encode --help' for more information.\n", stderr);
    return 2;
}

namespace {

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

} // namespace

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

} // namespace tw::driver

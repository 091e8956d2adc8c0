// tamblework-encode: the engine on the command line, for scripted conversions and the benchmark.
#include "engine/encoder.h"
#include "engine/ffmpeg_log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <limits>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace tw::engine;

namespace {

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int)
{
    interrupted = 1;
}

const char kUsage[] = "Usage:\n"
                      "  tamblework-encode --list\n"
                      "  tamblework-encode --details N|NAME\n"
                      "  tamblework-encode [--profile N|NAME] [--threads N] [--title T] [--author A]\n"
                      "                    [--copyright C] [--description D] [--rating R] [--verbose]\n"
                      "                    SOURCE OUTPUT\n"
                      "\n"
                      "Converts SOURCE into a Windows Media file OUTPUT with profile N (0 unless told).\n"
                      "--threads N encodes the video on N threads (0, the default: one per hardware\n"
                      "thread; 1: a single stream).\n"
                      "--list shows the profiles, one a line: index, a tab, name.\n"
                      "--verbose also shows the warnings and errors of the FFmpeg libraries.\n"
                      "Ctrl-C stops the encode and keeps the part written so far.\n";

int usage(int exitCode)
{
    std::fputs(kUsage, exitCode == 0 ? stdout : stderr);
    return exitCode;
}

void printError(const QString& message)
{
    std::fprintf(stderr, "tamblework-encode: %s\n", message.toLocal8Bit().constData());
}

QString clock(std::int64_t ms)
{
    const std::int64_t s = std::max<std::int64_t>(0, ms / 1000);
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600, 2, 10, QLatin1Char('0'))
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// A profile named by its index or by its name.
ProfilePtr findProfile(const ProfileCollection& profiles, const QString& which)
{
    bool isNumber = false;
    const int index = which.toInt(&isNumber);
    if (isNumber)
        return profiles.item(index);
    for (int i = 0; i < profiles.count(); ++i)
        if (profiles.item(i)->name() == which)
            return profiles.item(i);
    throw EngineError(ErrorCode::ProfileNotFound,
                      QStringLiteral("There is no profile named \"%1\"").arg(which));
}

int listProfiles(const ProfileCollection& profiles, const ProfileManager& manager)
{
    for (int i = 0; i < profiles.count(); ++i)
        std::printf("%d\t%s\n", i, profiles.item(i)->name().toUtf8().constData());
    for (const QString& problem : manager.profileProblems())
        std::fprintf(stderr, "left out: %s\n", problem.toLocal8Bit().constData());
    return 0;
}

int encode(Encoder& encoder, const ProfilePtr& profile, const ContentDescription& description,
           const QString& source, const QString& output)
{
    auto group = encoder.sourceGroups()->add(QStringLiteral("SG_1"));
    group->addAudioSource()->setInput(source, {}, {});
    auto video = group->addVideoSource();
    video->setInput(source, {}, {});
    group->setProfile(profile);
    encoder.setAutoStop(true);
    encoder.setContentDescription(description);
    encoder.file()->setLocalFileName(output);
    std::int64_t total = -1;
    try {
        total = video->duration();
    } catch (const EngineError&) {
        // Progress then shows what was written, without a percent.
    }

    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    encoder.start();
    const bool terminal = isatty(STDERR_FILENO);
    QElapsedTimer elapsed;
    elapsed.start();
    std::int64_t lastShown = std::numeric_limits<std::int64_t>::min() / 2; // the first line at once
    const auto show = [&](bool final) {
        const std::int64_t done = encoder.statistics()->fileArchiveStats()->fileDuration().scaled;
        const std::int64_t now = elapsed.elapsed();
        QString line;
        if (total > 0) {
            const double fraction = std::min(1.0, double(done) / double(total));
            const std::int64_t remaining = fraction > 0 ? std::int64_t(now / fraction - now) : 0;
            line = QStringLiteral("%1%  elapsed %2  remaining %3")
                       .arg(int(fraction * 100), 3)
                       .arg(clock(now), fraction > 0 ? clock(remaining) : QStringLiteral("--:--:--"));
        } else {
            line = QStringLiteral("%1 encoded  elapsed %2").arg(clock(done), clock(now));
        }
        if (terminal)
            std::fprintf(stderr, "\r%s%s", line.toLocal8Bit().constData(), final ? "\n" : "");
        else
            std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
        std::fflush(stderr);
    };
    while (encoder.runState() != RunStateStopped) {
        if (interrupted) {
            encoder.stop();
            break;
        }
        // Short naps: the run state is read soon after the run ends, so a short source ends soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A terminal gets a line rewritten often; a log gets a line a second.
        const std::int64_t now = elapsed.elapsed();
        if (now - lastShown >= (terminal ? 200 : 1000)) {
            lastShown = now;
            show(false);
        }
    }
    show(true);
    if (!encoder.lastError().isEmpty()) {
        printError(encoder.lastError());
        return 1;
    }
    if (!encoder.lastWarning().isEmpty())
        std::fprintf(stderr, "tamblework-encode: warning: %s\n",
                     encoder.lastWarning().toLocal8Bit().constData());
    return interrupted ? 130 : 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // The same per-user profile folder as the window's.
    QCoreApplication::setApplicationName(QStringLiteral("tamblework"));
    const QStringList args = QCoreApplication::arguments().mid(1);

    std::optional<QString> profileArg, detailsArg;
    EngineOptions options;
    bool list = false;
    ContentDescription description;
    QStringList files;
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        const auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        std::optional<QString> v;
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h"))
            return usage(0);
        if (arg == QLatin1String("--list")) {
            list = true;
            continue;
        }
        if (arg == QLatin1String("--verbose")) {
            tw::engine::ffmpeg_log::setListener([](const QString& line) {
                std::fprintf(stderr, "ffmpeg: %s\n", line.toLocal8Bit().constData());
            });
            continue;
        }
        QString* field = nullptr;
        if (arg == QLatin1String("--title"))
            field = &description.title;
        else if (arg == QLatin1String("--author"))
            field = &description.author;
        else if (arg == QLatin1String("--copyright"))
            field = &description.copyright;
        else if (arg == QLatin1String("--description"))
            field = &description.description;
        else if (arg == QLatin1String("--rating"))
            field = &description.rating;
        if (arg == QLatin1String("--threads")) {
            bool isNumber = false;
            if (!(v = value()) || (options.workers = v->toInt(&isNumber), !isNumber) || options.workers < 0)
                return usage(2);
            continue;
        }
        if (field || arg == QLatin1String("--profile") || arg == QLatin1String("--details")) {
            if (!(v = value()))
                return usage(2);
            if (field)
                *field = *v;
            else if (arg == QLatin1String("--profile"))
                profileArg = v;
            else
                detailsArg = v;
            continue;
        }
        if (arg == QLatin1String("--")) {
            files += args.mid(i + 1);
            break;
        }
        if (arg.startsWith(QLatin1Char('-')) && arg.size() > 1)
            return usage(2);
        files << arg;
    }

    try {
        auto manager = createProfileManager();
        auto encoder = createEncoder(options);
        auto profiles = encoder->profileCollection();
        if (list)
            return files.isEmpty() && !detailsArg ? listProfiles(*profiles, *manager) : usage(2);
        if (detailsArg) {
            if (!files.isEmpty())
                return usage(2);
            std::printf(
                "%s\n",
                manager->details(findProfile(*profiles, *detailsArg)->name(), 0).toUtf8().constData());
            return 0;
        }
        if (files.size() != 2)
            return usage(2);
        const ProfilePtr profile = findProfile(*profiles, profileArg.value_or(QStringLiteral("0")));
        return encode(*encoder, profile, description, files[0], files[1]);
    } catch (const EngineError& error) {
        printError(error.message());
        return 1;
    }
}

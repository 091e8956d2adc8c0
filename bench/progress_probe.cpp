// Watches one run's archived duration the way the window does, only far more often: the engine's
// Encoder encodes SOURCE into OUTPUT with a built-in profile (by index) on every thread this
// process may use, while this thread reads the archived duration every millisecond or so. Prints
// "MILLISECONDS-SINCE-START ARCHIVED-MILLISECONDS" at each change, then "end MILLISECONDS" and,
// when the run failed, its error on stderr. Built and run by bench/progress.sh.
//
//   progress_probe PROFILE SOURCE OUTPUT
#include "engine/encoder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdio>

using namespace tw::engine;

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fputs("usage: progress_probe PROFILE SOURCE OUTPUT\n", stderr);
        return 2;
    }
    const QStringList args = QCoreApplication::arguments();
    auto encoder = createEncoder(EngineOptions{{}, 0, true});
    auto group = encoder->sourceGroups()->add(QStringLiteral("SG_1"));
    group->addAudioSource()->setInput(args[2], {}, {});
    group->addVideoSource()->setInput(args[2], {}, {});
    group->setProfile(encoder->profileCollection()->item(args[1].toInt()));
    encoder->setAutoStop(true);
    encoder->file()->setLocalFileName(args[3]);

    QElapsedTimer elapsed;
    elapsed.start();
    encoder->start();
    std::int64_t last = -1;
    for (;;) {
        const bool stopped = encoder->runState() == RunStateStopped;
        const std::int64_t ms = encoder->statistics()->fileArchiveStats()->fileDuration().scaled;
        if (ms != last) {
            std::printf("%lld %lld\n", static_cast<long long>(elapsed.elapsed()), static_cast<long long>(ms));
            last = ms;
        }
        if (stopped)
            break;
        QThread::usleep(1000);
    }
    std::printf("end %lld\n", static_cast<long long>(elapsed.elapsed()));
    if (!encoder->lastError().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(encoder->lastError()));
        return 1;
    }
    return 0;
}

// The engine's threads: statistics polled from another thread (one stream and segments on
// several threads), Stop and destruction mid-run, several encoders and profile refreshes at once,
// a thread that cannot be started (the driver's interrupt watch among them), and what FFmpeg said told to the
// run it said it for. CI runs this one under ThreadSanitizer too.
#include "engine/common/ffmpeg_log.h"
#include "engine/common/threads.h"
#include "engine/driver/batch.h"
#include "engine/driver/interrupts.h"
#include "engine/encoder.h"
#include "engine/media/media_reader.h"
#include "engine/profiles.h"
#include "engine/run/run_handle.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/output_probe.h"
#include "tests/support/media_fixture.h"

#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tw::engine;
using namespace tw::test;

namespace {

constexpr int kSourceMs = 6000;
// The segments' profile's buffer window: a run plans no segment shorter, so a short one lets
// the short source be encoded in several.
constexpr int kBufferSeconds = 1;
constexpr int kLanProfile = 8; // 640 x 480: slow enough to stop part way

// Starts threads as the system does, except the `nth` thread named `name`, which the system
// refuses, as it does a process at its limit of threads.
class RefusingThreads final : public ThreadStarter
{
  public:
    RefusingThreads(const QByteArray& name, int nth) : name_(name.toStdString()), nth_(nth), scope_(*this) {}
    std::jthread start(const char* name, std::function<void()> body) override
    {
        if (name_ == name && ++asked_ == nth_)
            throw std::system_error(EAGAIN, std::generic_category(), "refused for the test");
        return startSystemThread(name, std::move(body));
    }
    int asked() const { return asked_; }

  private:
    std::string name_;
    int nth_;
    std::atomic<int> asked_{0};
    ThreadStarterScope scope_;
};

// Twenty seconds of 320 x 240 pictures with sound.
QString longSource(const QString& path)
{
    MediaOptions o;
    o.durationMs = 20000;
    o.width = 320;
    o.height = 240;
    return makeMedia(path, o);
}

// A long source with a few bytes of noise every 16 KiB after its first: its demuxer and decoder
// complain all along, the whole time its run goes on, while the run converts it.
QString scratched(const QString& path)
{
    longSource(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        qFatal("cannot open %s", qPrintable(path));
    const QByteArray noise(48, char(0x5a));
    for (qint64 at = 16 * 1024; at + noise.size() < file.size(); at += 16 * 1024) {
        file.seek(at);
        file.write(noise);
    }
    return path;
}

// Starts threads as the system does; the threads of one name end only `late` after their body
// has returned.
class SlowToEnd final : public ThreadStarter
{
  public:
    SlowToEnd(const char* name, std::chrono::milliseconds late) : name_(name), late_(late), scope_(*this) {}
    std::jthread start(const char* name, std::function<void()> body) override
    {
        if (name_ != name)
            return startSystemThread(name, std::move(body));
        return startSystemThread(name, [this, body = std::move(body)] {
            body();
            std::this_thread::sleep_for(late_);
            ended_ = true;
        });
    }
    bool ended() const { return ended_; }

  private:
    std::string_view name_;
    std::chrono::milliseconds late_;
    std::atomic<bool> ended_{false};
    ThreadStarterScope scope_;
};

// Starts threads as the system does, and counts how many runs (tw-run) go on at once.
class RunsSideBySide final : public ThreadStarter
{
  public:
    RunsSideBySide() : scope_(*this) {}
    std::jthread start(const char* name, std::function<void()> body) override
    {
        if (std::string_view(name) != "tw-run")
            return startSystemThread(name, std::move(body));
        return startSystemThread(name, [this, body = std::move(body)] {
            const int now = ++running_;
            for (int most = most_; now > most && !most_.compare_exchange_weak(most, now);) {
            }
            body();
            --running_;
        });
    }
    int most() const { return most_; }

  private:
    std::atomic<int> running_{0}, most_{0};
    ThreadStarterScope scope_;
};

QStringList leftoversIn(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral(".tw*.tmp")}, QDir::Files | QDir::Hidden);
}

// What the code under test writes on standard error, for the scope's lifetime.
class CapturedStderr
{
  public:
    CapturedStderr()
    {
        file_.open();
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_.handle(), STDERR_FILENO);
    }
    ~CapturedStderr() { restore(); }
    QString text()
    {
        restore();
        file_.seek(0);
        return QString::fromLocal8Bit(file_.readAll());
    }

  private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    QTemporaryFile file_;
    int saved_ = -1;
};

struct Sample
{
    std::int64_t archivedMs;
    std::int32_t state;
};

} // namespace

class TestEngineThreads : public QObject
{
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    QString source_;

  private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        source_ = makeVideoWithAudio(dir_.filePath(QStringLiteral("long.mkv")), kSourceMs, 320, 240, 30);
    }

    void statisticsAdvanceWhileReadFromAnotherThread_data()
    {
        QTest::addColumn<int>("workers");
        QTest::addColumn<QString>("profileName");
        QTest::newRow("single stream") << 1 << QString();
        // Key frames every second: six segments, written as they complete.
        QTest::newRow("segments on three threads") << 3 << QStringLiteral("Threads segments");
    }
    void statisticsAdvanceWhileReadFromAnotherThread()
    {
        QFETCH(int, workers);
        QFETCH(QString, profileName);
        // The run writes into a pipe this test drains: the run cannot end before the test has
        // read its file, so no burst of writing can fall between two of the poller's looks.
        const QString output = dir_.filePath(QStringLiteral("polled-%1.wmv").arg(workers));
        QCOMPARE(::mkfifo(QFile::encodeName(output).constData(), 0600), 0);
        const int drain = ::open(QFile::encodeName(output).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // A writer of the test's own keeps the pipe from ending before the run opens it.
        const int keepOpen = ::open(QFile::encodeName(output).constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(drain >= 0 && keepOpen >= 0);
        ::fcntl(drain, F_SETPIPE_SZ, 4096);
        const QString profiles = dir_.filePath(QStringLiteral("profiles"));
        writeProfile(profiles, QStringLiteral("Threads segments"),
                     videoSettings("wmv2", 300, 320, 240, 30, 1), audioSettings(), kBufferSeconds);
        WiredEncoder e(profiles, workers);
        const int profile =
            profileName.isEmpty() ? 0 : profileWhere(*e.encoder->profileCollection(), [&](const QString& n) {
                return n == profileName;
            });
        QVERIFY(profile >= 0);
        e.setUp(source_, output, profile);
        std::mutex mutex;
        std::condition_variable sampled;
        std::vector<Sample> samples;
        bool partWay = false;
        std::atomic<bool> started{false};
        // The poller fetches the statistics anew every time, as the window's 10 ms timer does.
        std::thread poller([&] {
            while (!started)
                std::this_thread::yield();
            for (;;) {
                const std::int64_t ms = e.encoder->statistics()->fileArchiveStats()->fileDuration().scaled;
                const std::int32_t state = e.encoder->runState();
                {
                    std::lock_guard lock(mutex);
                    samples.push_back({ms, state});
                    partWay = partWay || (ms > 0 && ms < kSourceMs - 200);
                }
                sampled.notify_all();
                if (state == RunStateStopped)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        e.encoder->start();
        started = true;
        {
            // Nothing is read until the poller has seen the run part way, held up by the pipe.
            std::unique_lock lock(mutex);
            sampled.wait_for(lock, std::chrono::seconds(20), [&] { return partWay; });
        }
        // Then a piece at a time, each read followed by a look at the statistics.
        char piece[4096];
        for (;;) {
            pollfd readable{drain, POLLIN, 0};
            ::poll(&readable, 1, 10);
            const ssize_t got = ::read(drain, piece, sizeof piece);
            std::unique_lock lock(mutex);
            if (got <= 0 && samples.back().state == RunStateStopped)
                break;
            const std::size_t seen = samples.size();
            sampled.wait(lock,
                         [&] { return samples.size() > seen || samples.back().state == RunStateStopped; });
        }
        poller.join();
        ::close(keepOpen);
        ::close(drain);
        QCOMPARE(e.encoder->lastError(), QString());

        QVERIFY(samples.size() >= 2);
        std::set<std::int64_t> between;
        for (std::size_t i = 1; i < samples.size(); ++i) {
            QVERIFY2(samples[i].archivedMs >= samples[i - 1].archivedMs, "the archived duration went back");
            if (samples[i].archivedMs > 0 && samples[i].archivedMs < kSourceMs - 200)
                between.insert(samples[i].archivedMs);
        }
        // It rose part way again and again, not only once.
        QVERIFY2(between.size() >= 3, qPrintable(QString::number(between.size())));
        QVERIFY(std::abs(samples.back().archivedMs - kSourceMs) <= 100);
    }

    void stopMidRunGivesValidShorterFile()
    {
        const QString output = dir_.filePath(QStringLiteral("stopped.wmv"));
        // One stream, which grows frame by frame; test_segmented stops a run of segments.
        WiredEncoder e(dir_.filePath(QStringLiteral("profiles")), 1);
        e.setUp(source_, output, kLanProfile);
        e.encoder->start();
        QVERIFY(e.waitArchived(300));
        // Stop from another thread than the one that started the run.
        std::thread([&] { e.encoder->stop(); }).join();
        QCOMPARE(e.encoder->runState(), std::int32_t(RunStateStopped));
        QCOMPARE(e.encoder->lastError(), QString());
        const std::int64_t archived = e.archivedMs();

        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QCOMPARE(file.format, QStringLiteral("asf"));
        QCOMPARE(int(file.streams.size()), 2);
        const ProbedStream* video = file.find(AVMEDIA_TYPE_VIDEO);
        QCOMPARE(video->decodeErrors, 0);
        QVERIFY2(file.durationMs < kSourceMs - 500, qPrintable(QString::number(file.durationMs)));
        // The header's duration is what was written, as the statistics said.
        QVERIFY2(std::abs(file.durationMs - archived) <= 150,
                 qPrintable(QStringLiteral("%1 vs %2").arg(file.durationMs).arg(archived)));
    }

    void segmentedRunWithoutAutoStopWaitsForStop()
    {
        // The run's thread waits at the source's end while Stop reaches in from another thread:
        // the two must not meet in the half-torn-down run (ThreadSanitizer watches this one).
        const QString output = dir_.filePath(QStringLiteral("segments-manual-stop.wmv"));
        const QString profiles = dir_.filePath(QStringLiteral("profiles"));
        writeProfile(profiles, QStringLiteral("Threads segments"),
                     videoSettings("wmv2", 300, 320, 240, 30, 1), audioSettings(), kBufferSeconds);
        WiredEncoder e(profiles, 3);
        const int profile = profileWhere(*e.encoder->profileCollection(), [](const QString& n) {
            return n == QLatin1String("Threads segments");
        });
        QVERIFY(profile >= 0);
        e.setUp(source_, output, profile, false);
        e.encoder->start();
        // Written to the source's end, not only encoded there.
        QVERIFY(e.waitArchived(kSourceMs - 100));
        QVERIFY(e.encoder->runState() != RunStateStopped);
        std::thread([&] { e.encoder->stop(); }).join();
        QCOMPARE(e.encoder->runState(), std::int32_t(RunStateStopped));
        QCOMPARE(e.encoder->lastError(), QString());
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        for (const ProbedStream& s : file.streams)
            QCOMPARE(s.decodeErrors, 0);
        QVERIFY2(std::abs(file.durationMs - kSourceMs) <= 150, qPrintable(QString::number(file.durationMs)));
    }

    void destroyingTheEncoderMidRunFinalisesTheFile()
    {
        const QString output = dir_.filePath(QStringLiteral("destroyed.wmv"));
        {
            WiredEncoder e(dir_.filePath(QStringLiteral("profiles")));
            e.setUp(source_, output, kLanProfile);
            e.encoder->start();
            QVERIFY(e.waitArchived(300));
        }
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QVERIFY(file.durationMs > 0);
        QCOMPARE(file.find(AVMEDIA_TYPE_VIDEO)->decodeErrors, 0);
    }

    void stopRightAfterStartLeavesExistingOutputAlone()
    {
        const QString output = dir_.filePath(QStringLiteral("kept.wmv"));
        makeTextFile(output, QStringLiteral("keep me"));
        WiredEncoder e(dir_.filePath(QStringLiteral("profiles")));
        e.setUp(source_, output, kLanProfile);
        e.encoder->start();
        e.encoder->stop();
        QCOMPARE(e.encoder->runState(), std::int32_t(RunStateStopped));
        // Either nothing was written and the old file stays, or a valid part replaced it.
        QFile file(output);
        QVERIFY(file.open(QIODevice::ReadOnly));
        if (file.readAll() != "keep me")
            QVERIFY(probeFile(output).opened);
    }

    // A stop while a named pipe's streams are still looked for, its writer there with a few
    // bytes and no more: the window's Stop (the encoder started on a thread of its own, as the
    // start waits for the look) and a batch's (the run opened on its own thread). The look ends
    // at once, and the run ends stopped, not failed, with nothing written.
    void stopWhileAPipedSourceIsProbed_data()
    {
        QTest::addColumn<bool>("batch");
        QTest::newRow("the window's Stop") << false;
        QTest::newRow("a batch's stop") << true;
    }
    void stopWhileAPipedSourceIsProbed()
    {
        QFETCH(bool, batch);
        QTemporaryDir here;
        QVERIFY(here.isValid());
        const QString fifo = here.filePath(QStringLiteral("in.fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString output = here.filePath(QStringLiteral("none.wmv"));
        WiredEncoder e(dir_.filePath(QStringLiteral("profiles")));
        RunHandle handle;
        std::thread starter;
        QString startError;
        if (batch) {
            RunSettings settings;
            settings.audioPath = settings.videoPath = fifo;
            settings.outputPath = output;
            settings.profile = std::make_shared<ProfileSpec>(builtInProfiles()[0]);
            handle.start(settings, RunHandle::Open::OnItsThread);
        } else {
            e.setUp(fifo, output);
            starter = std::thread([&] {
                try {
                    e.encoder->start();
                } catch (const EngineError& error) {
                    startError = error.message();
                }
            });
        }
        // Opened for writing once the run has opened it for reading; a few bytes of a transport
        // stream, not enough for its streams to be found.
        const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(writer >= 0);
        const char packet[188] = {0x47};
        QCOMPARE(::write(writer, packet, sizeof packet), ssize_t(sizeof packet));
        std::future<void> stop = std::async(std::launch::async, [&] {
            if (batch)
                handle.requestStop();
            else
                e.encoder->stop();
        });
        const bool quick = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                           (!batch || handle.waitForStop(20000));
        ::close(writer); // a stop that waits for the writer ends now
        stop.get();
        if (batch)
            handle.join();
        else
            starter.join();
        QVERIFY2(quick, "the stop waited for the pipe's writer");
        QVERIFY2(startError.isEmpty(), qPrintable(startError));
        const QString error = batch ? handle.error() : e.encoder->lastError();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(batch ? handle.state() : e.encoder->runState(), std::int32_t(RunStateStopped));
        QVERIFY(!QFileInfo::exists(output));
        QVERIFY2(leftoversIn(here.path()).isEmpty(), qPrintable(leftoversIn(here.path()).join(' ')));
    }

    void threadThatCannotStartFailsTheRun_data()
    {
        QTest::addColumn<QByteArray>("thread");
        QTest::addColumn<int>("nth");
        QTest::addColumn<int>("workers");
        QTest::addColumn<bool>("separateAudio");
        QTest::newRow("the run's own thread") << QByteArray("tw-run") << 1 << 1 << false;
        QTest::newRow("one stream: the video encoder") << QByteArray("tw-video") << 1 << 1 << false;
        QTest::newRow("one stream: the reader of a second source") << QByteArray("tw-read") << 1 << 1 << true;
        QTest::newRow("one stream: the audio's converter") << QByteArray("tw-audio-conv") << 1 << 1 << false;
        QTest::newRow("one stream: the audio's encoder") << QByteArray("tw-audio-enc") << 1 << 1 << false;
        QTest::newRow("one stream: the second source's audio encoder")
            << QByteArray("tw-audio-enc") << 1 << 1 << true;
        QTest::newRow("segments: the scan") << QByteArray("tw-scan") << 1 << 3 << false;
        QTest::newRow("segments: a range decoder") << QByteArray("tw-decode") << 1 << 3 << false;
        QTest::newRow("segments: the first segment encoder") << QByteArray("tw-encode") << 1 << 3 << false;
        QTest::newRow("segments: a later segment encoder") << QByteArray("tw-encode") << 2 << 3 << false;
        QTest::newRow("segments: the audio") << QByteArray("tw-audio") << 1 << 3 << false;
        QTest::newRow("segments: the audio's reader") << QByteArray("tw-audio-read") << 1 << 3 << false;
        QTest::newRow("segments: the audio's converter") << QByteArray("tw-audio-conv") << 1 << 3 << false;
        QTest::newRow("segments: the audio's encoder") << QByteArray("tw-audio-enc") << 1 << 3 << false;
    }
    void threadThatCannotStartFailsTheRun()
    {
        QFETCH(QByteArray, thread);
        QFETCH(int, nth);
        QFETCH(int, workers);
        QFETCH(bool, separateAudio);
        const QString folder =
            dir_.filePath(QStringLiteral("refused-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
        QVERIFY(QDir().mkpath(folder));
        const QString output = QDir(folder).filePath(QStringLiteral("out.wmv"));
        const QString profiles = dir_.filePath(QStringLiteral("profiles"));
        writeProfile(profiles, QStringLiteral("Threads segments"),
                     videoSettings("wmv2", 300, 320, 240, 30, 1), audioSettings(), kBufferSeconds);
        WiredEncoder e(profiles, workers);
        e.setUp(source_, output, profileWhere(*e.encoder->profileCollection(), [&](const QString& n) {
                    return n == QLatin1String("Threads segments");
                }));
        if (separateAudio)
            e.audio->setInput(makeAudioOnly(dir_.filePath(QStringLiteral("sound.mkv")), kSourceMs), {}, {});
        QString error;
        {
            RefusingThreads refusing(thread, nth);
            try {
                e.encoder->start();
                QVERIFY(e.waitStopped(30000));
                error = e.encoder->lastError();
            } catch (const EngineError& startError) {
                error = startError.message();
                QCOMPARE(e.encoder->lastError(), error);
            }
            QVERIFY2(refusing.asked() >= nth, "the run never asked for that thread");
        }
        QCOMPARE(e.encoder->runState(), std::int32_t(RunStateStopped));
        QVERIFY2(error.contains(QStringLiteral("Cannot start the")) &&
                     error.contains(QStringLiteral("refused for the test")),
                 qPrintable(error));
        QVERIFY2(leftoversIn(folder).isEmpty(), qPrintable(leftoversIn(folder).join(' ')));
        // What was written before is kept only as a file that plays.
        if (QFileInfo::exists(output)) {
            QVERIFY2(error.contains(QStringLiteral("were kept")), qPrintable(error));
            const ProbedFile file = probeFile(output);
            QVERIFY(file.opened);
            for (const ProbedStream& s : file.streams)
                QCOMPARE(s.decodeErrors, 0);
        }
        // The encoder is whole: the next run goes well.
        e.encoder->start();
        QVERIFY(e.waitStopped(30000));
        QCOMPARE(e.encoder->lastError(), QString());
    }

    void threadThatCannotStartFailsItsFileInABatch_data()
    {
        QTest::addColumn<QByteArray>("thread");
        QTest::addColumn<int>("threads");
        // Each file on a thread of its own: each its single stream.
        QTest::newRow("a file's own thread") << QByteArray("tw-run") << 2;
        QTest::newRow("a file's video encoder") << QByteArray("tw-video") << 2;
        // The first file, the longer, on three threads in segments.
        QTest::newRow("a file's range decoder") << QByteArray("tw-decode") << 4;
    }
    void threadThatCannotStartFailsItsFileInABatch()
    {
        QFETCH(QByteArray, thread);
        QFETCH(int, threads);
        const QString folder =
            dir_.filePath(QStringLiteral("batch-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
        const QString sources = folder + QStringLiteral("/in");
        QVERIFY(QDir().mkpath(sources));
        makeVideoWithAudio(sources + QStringLiteral("/first.mkv"), kSourceMs, 320, 240, 30);
        makeVideoWithAudio(sources + QStringLiteral("/second.mkv"), kSourceMs / 2, 320, 240, 30);
        tw::driver::BatchOptions options;
        options.sources = {sources};
        options.outputDir = folder + QStringLiteral("/out");
        auto profile = std::make_shared<ProfileSpec>(builtInProfiles()[0]);
        profile->video->keyFrameSeconds = 1;
        options.profile = profile;
        options.threads = threads;
        const volatile std::sig_atomic_t interrupted = 0;
        int status = -1;
        QString said;
        {
            RefusingThreads refusing(thread, 1);
            CapturedStderr captured;
            status = tw::driver::runBatch(options, interrupted);
            said = captured.text();
            QVERIFY2(refusing.asked() >= 1, qPrintable(said));
        }
        QCOMPARE(status, 1);
        QVERIFY2(said.contains(QStringLiteral("1 converted, 0 skipped, 1 failed")), qPrintable(said));
        const QStringList failed = said.split(QLatin1Char('\n')).filter(QStringLiteral("failed   "));
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.first().contains(QStringLiteral("refused for the test")), qPrintable(said));
        QVERIFY2(leftoversIn(options.outputDir).isEmpty(),
                 qPrintable(leftoversIn(options.outputDir).join(' ')));
    }

    void interruptWatchThatCannotStartFailsWithAMessage()
    {
        int pipeEnds[2] = {-1, -1};
        QVERIFY(::pipe(pipeEnds) == 0);
        QString error;
        {
            RefusingThreads refusing("tw-interrupts", 1);
            try {
                tw::driver::InterruptWatch::start(pipeEnds[0]);
            } catch (const EngineError& startError) {
                error = startError.message();
            }
            QCOMPARE(refusing.asked(), 1);
        }
        QVERIFY2(error.contains(QStringLiteral("Cannot start the")) &&
                     error.contains(QStringLiteral("refused for the test")),
                 qPrintable(error));

        // Asked again it starts, and a byte on the pipe then stops the run it watches.
        const QString output = dir_.filePath(QStringLiteral("interrupted.wmv"));
        WiredEncoder e(dir_.filePath(QStringLiteral("profiles")), 1);
        e.setUp(source_, output, kLanProfile);
        tw::driver::InterruptWatch::start(pipeEnds[0]);
        e.encoder->start();
        {
            const tw::driver::InterruptWatch watch(*e.encoder);
            QVERIFY(e.waitArchived(300));
            QCOMPARE(::write(pipeEnds[1], "i", 1), ssize_t(1));
            QVERIFY(e.waitStopped(30000));
        }
        QCOMPARE(e.encoder->lastError(), QString());
        QVERIFY2(e.archivedMs() < kSourceMs - 500, qPrintable(QString::number(e.archivedMs())));
        // The watch's thread sees the pipe's end and returns; its reading end stays open for it.
        ::close(pipeEnds[1]);
    }

    void eachRunsMessageCarriesOnlyItsOwnFfmpegLines()
    {
        const QString damaged = scratched(dir_.filePath(QStringLiteral("scratched.mkv")));
        const QString folder = dir_.filePath(QStringLiteral("own-lines"));
        QVERIFY(QDir().mkpath(folder));
        const QString profiles = dir_.filePath(QStringLiteral("profiles"));
        WiredEncoder complaining(profiles, 1), failing(profiles, 1);
        complaining.setUp(damaged, QDir(folder).filePath(QStringLiteral("damaged.wmv")),
                          profileWhere(*complaining.encoder->profileCollection(), [](const QString& n) {
                              return n == QLatin1String("Video for dial-up modems (56 Kbps)");
                          }));
        failing.setUp(source_, QDir(folder).filePath(QStringLiteral("large.wmv")), kLanProfile);
        QString error;
        {
            // The large output soon takes no more; the small one stays well within.
            const FileSizeLimit limit(256 * 1024);
            complaining.encoder->start();
            QVERIFY(complaining.waitArchived(1500));
            failing.encoder->start();
            const bool stopped = failing.waitStopped(30000);
            complaining.encoder->stop();
            QVERIFY(stopped);
        }
        error = failing.encoder->lastError();
        QVERIFY2(error.contains(QStringLiteral("File too large")), qPrintable(error));
        // Its own run had nothing to say of FFmpeg's: the other's complaints are not its.
        QVERIFY2(!error.contains(QStringLiteral("FFmpeg:")), qPrintable(error));
        QCOMPARE(complaining.encoder->lastError(), QString());

        // The same fault on the scratched source: that run's own complaints come with it.
        failing.setUp(damaged, QDir(folder).filePath(QStringLiteral("large-scratched.wmv")), kLanProfile);
        {
            const FileSizeLimit limit(256 * 1024);
            failing.encoder->start();
            QVERIFY(failing.waitStopped(30000));
        }
        error = failing.encoder->lastError();
        QVERIFY2(error.contains(QStringLiteral("File too large (FFmpeg: [")), qPrintable(error));
    }

    // A run's stages may take a while to end once it failed (a loaded machine, a slow disk):
    // what FFmpeg said just before the failure still comes with it.
    void aFailureKeepsWhatFfmpegSaidJustBeforeItHoweverSlowlyTheRunEnds_data()
    {
        QTest::addColumn<int>("workers");
        QTest::addColumn<QString>("slowStage");
        QTest::newRow("one stream") << 1 << QStringLiteral("tw-video");
        QTest::newRow("in segments") << 4 << QStringLiteral("tw-decode");
    }
    void aFailureKeepsWhatFfmpegSaidJustBeforeItHoweverSlowlyTheRunEnds()
    {
        QFETCH(int, workers);
        QFETCH(QString, slowStage);
        const QString damaged = scratched(dir_.filePath(QStringLiteral("scratched-slow.mkv")));
        const QString folder = dir_.filePath(QStringLiteral("slow-to-end"));
        QVERIFY(QDir().mkpath(folder));
        WiredEncoder failing(dir_.filePath(QStringLiteral("profiles")), workers);
        failing.setUp(damaged, QDir(folder).filePath(QStringLiteral("large-%1.wmv").arg(workers)),
                      kLanProfile);
        const QByteArray stage = slowStage.toLatin1();
        const SlowToEnd slow(stage.constData(), std::chrono::milliseconds(1500));
        {
            const FileSizeLimit limit(256 * 1024);
            failing.encoder->start();
            QVERIFY(failing.waitStopped(30000));
        }
        QVERIFY(slow.ended());
        const QString error = failing.encoder->lastError();
        QVERIFY2(error.contains(QStringLiteral("File too large (FFmpeg: [")), qPrintable(error));
    }

    // The same in a batch: two files side by side, the scratched one complaining all along, and
    // both failing on a full disk. Each file's line carries its own run's complaints alone.
    void eachFileOfABatchCarriesOnlyItsOwnFfmpegLines()
    {
        const QString sources = dir_.filePath(QStringLiteral("own-lines-batch/in"));
        QVERIFY(QDir().mkpath(sources));
        scratched(sources + QStringLiteral("/scratched.mkv"));
        longSource(sources + QStringLiteral("/clean.mkv"));
        tw::driver::BatchOptions options;
        options.sources = {sources};
        options.outputDir = dir_.filePath(QStringLiteral("own-lines-batch/out"));
        options.profile = std::make_shared<ProfileSpec>(builtInProfiles()[kLanProfile]);
        // As long as each other: each file its single stream, both at once.
        options.threads = 2;
        ffmpeg_log::install(); // as the driver has it, before any batch
        const volatile std::sig_atomic_t interrupted = 0;
        QString said;
        {
            const FileSizeLimit limit(256 * 1024);
            const RunsSideBySide runs;
            CapturedStderr captured;
            QCOMPARE(tw::driver::runBatch(options, interrupted), 1);
            said = captured.text();
            QCOMPARE(runs.most(), 2);
        }
        const QStringList failed = said.split(QLatin1Char('\n')).filter(QStringLiteral("failed   "));
        QCOMPARE(failed.size(), 2);
        const QStringList clean = failed.filter(QStringLiteral("clean.mkv")),
                          complaining = failed.filter(QStringLiteral("scratched.mkv"));
        QCOMPARE(clean.size(), 1);
        QCOMPARE(complaining.size(), 1);
        QVERIFY2(clean.first().contains(QStringLiteral("File too large;")) &&
                     !clean.first().contains(QStringLiteral("FFmpeg:")),
                 qPrintable(failed.join(QLatin1Char('\n'))));
        QVERIFY2(complaining.first().contains(QStringLiteral("File too large (FFmpeg: [")),
                 qPrintable(failed.join(QLatin1Char('\n'))));
    }

    void encodersRunSideBySideWhileProfilesRefresh()
    {
        const QString profiles = dir_.filePath(QStringLiteral("shared-profiles"));
        QDir().mkpath(profiles);
        WiredEncoder first(profiles), second(profiles);
        auto manager = createProfileManager({profiles, 0});
        first.setUp(source_, dir_.filePath(QStringLiteral("side-1.wmv")), 0);
        second.setUp(source_, dir_.filePath(QStringLiteral("side-2.wmv")), 17);
        first.encoder->start();
        second.encoder->start();
        std::atomic<bool> done{false};
        std::thread refresher([&] {
            while (!done)
                manager->refresh(17, 0);
        });
        while (first.encoder->runState() != RunStateStopped ||
               second.encoder->runState() != RunStateStopped) {
            auto collection = first.encoder->profileCollection();
            QVERIFY(collection->count() > 0);
            QVERIFY(!collection->item(collection->count() - 1)->name().isEmpty());
            QThread::msleep(2);
        }
        done = true;
        refresher.join();
        QCOMPARE(first.encoder->lastError(), QString());
        QCOMPARE(second.encoder->lastError(), QString());
        QVERIFY(probeFile(dir_.filePath(QStringLiteral("side-1.wmv"))).opened);
        QVERIFY(probeFile(dir_.filePath(QStringLiteral("side-2.wmv"))).opened);
    }
};

QTEST_GUILESS_MAIN(TestEngineThreads)
#include "test_engine_threads.moc"

// One whole encode from the window: the real window (offscreen) on the real engine, on media the
// test makes itself, with the real timers; the result opened with libavformat.
#include "common/status_texts.h"
#include "controls/progress_bar/progress_bar.h"
#include "encoder_control/mdl_wm_enc.h"
#include "main_window/tamblecast.h"
#include "platform/skip_on_error.h"
#include "platform/text_box.h"
#include "progress/mdl_time_remaining.h"
#include "progress/progress_monitor.h"
#include "tests/engine/output_probe.h"
#include "tests/main_window/scripted_window.h"
#include "tests/support/media_fixture.h"
#include "tests/support/scripted_seams.h"

#include "engine/common/threads.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tw;

namespace {

const QString kFinished = QString::fromLatin1(status::kEncodingFinished);
constexpr int kEncodeTimeoutMs = 120000;

} // namespace

// Starts the source's probes as the system does, counting those that ended; from the one
// numbered `holdFrom` (0 first) on, each waits for release() before it begins.
class HeldProbes final : public engine::ThreadStarter
{
  public:
    std::jthread start(const char* name, std::function<void()> body) override
    {
        if (std::string_view(name) != "tw-probe")
            return engine::startSystemThread(name, std::move(body));
        const int number = started_++;
        return engine::startSystemThread(name, [this, number, body = std::move(body)] {
            {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [&] { return number < holdFrom_ || free_; });
            }
            body();
            ++ended_;
        });
    }
    void holdFrom(int number)
    {
        std::lock_guard lock(mutex_);
        holdFrom_ = number;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        free_ = true;
        released_.notify_all();
    }
    int ended() const { return ended_; }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    int holdFrom_ = INT_MAX;
    bool free_ = false;
    std::atomic<int> started_{0}, ended_{0};
    engine::ThreadStarterScope scope_{*this};
};

class TestEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir dir_;
    QString shortClip_, longClip_;

    // A fresh program: the encoder set up on the real engine with its own profile folder, the
    // window opened on it, the boxes and the beep scripted.
    struct Program
    {
        test::ScriptedMessageBoxes boxes;
        test::CountingBeeper beeper;
        std::unique_ptr<Tamblecast> window;
        explicit Program(const QString& profileFolder, int workers = 2)
        {
            mdlWMEnc::Reset();
            mdlTimeRemaining::ResetStartTimeText();
            engine::EngineOptions options;
            options.customProfileFolder = profileFolder;
            options.workers = workers;
            mdlWMEnc::SetUp(options);
            window = std::make_unique<Tamblecast>();
            window->show();
        }
        ~Program()
        {
            window.reset();
            mdlWMEnc::Reset();
        }
        Tamblecast& w() { return *window; }

        // The user's way there: type both paths, Files Selected, the third profile, Details, the
        // publisher fields, Add Details.
        void prepare(const QString& source, const QString& output)
        {
            QTest::keyClicks(w().txtSourceFile, source);
            QTest::keyClicks(w().txtOutput, output);
            w().Command3->click();
            // The source is opened on a thread of its own; Encode waits for it.
            QTRY_VERIFY_WITH_TIMEOUT(!mdlWMEnc::SourceBeingOpened(), 10000);
            w().lstProfiles->setCurrentRow(2);
            w().Command5->click();
            QTest::keyClicks(w().txtTitle, "Harbour at dawn");
            QTest::keyClicks(w().txtAuthor, "A. Author");
            QTest::keyClicks(w().txtCopyrightInfo, "(c) 2026 A. Author");
            QTest::keyClicks(w().txtDescription, "Boats leaving");
            w().Command6->click();
        }
    };

    QString profileFolder() const { return dir_.filePath("profiles"); }

    // Whether the encode is under way with something in the file (a run in segments writes
    // nothing until its first segment is done, and one stopped before that leaves no file), or
    // has finished.
    static bool fileBegun(Program& p)
    {
        std::int64_t written = 0;
        skipOnError(
            [&] { written = mdlWMEnc::Encoder->statistics()->fileArchiveStats()->writtenDuration().scaled; });
        return written >= 1000 || p.w().Text2->text() == kFinished;
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        QVERIFY(QDir().mkpath(profileFolder()));
        shortClip_ = test::makeVideoWithAudio(dir_.filePath("short.mkv"), 3000);
        longClip_ = test::makeVideoWithAudio(dir_.filePath("long.mkv"), 120000);
    }

    void encodeToTheEnd()
    {
        Program p(profileFolder());
        const QString output = dir_.filePath("short.wmv");
        p.prepare(shortClip_, output);
        const QString profile = p.w().lstProfiles->item(2)->text();
        QCOMPARE(p.w().txtConfirm->Text(), "   Source-Filename : " + shortClip_ +
                                               "\r\n   Output-Filename : " + output +
                                               "\r\n   Encoding-Profile : " + profile);
        QCOMPARE(p.w().Text2->text(), QString::fromLatin1(status::kAddDetailsNextStep));

        p.w().Command7->click();
        QCOMPARE(p.w().lblSource->text(), shortClip_);
        QCOMPARE(p.w().lblDest->text(), output);
        QTRY_COMPARE_WITH_TIMEOUT(p.w().Text2->text(), kFinished, kEncodeTimeoutMs);

        QCOMPARE(p.beeper.beeps, 1);
        QVERIFY(p.boxes.shown.isEmpty());
        QCOMPARE(p.w().lblPercent->text(), QString("100 %"));
        QCOMPARE(p.w().prgProgress->Position(), 100);
        QVERIFY(!p.w().tmrPercent->isActive() && !p.w().tmrTime->isActive() && !p.w().tmrElapsed->isActive());

        const test::ProbedFile file = test::probeFile(output);
        QVERIFY(file.opened);
        QCOMPARE(file.format, QString("asf"));
        const test::ProbedStream* video = file.find(AVMEDIA_TYPE_VIDEO);
        const test::ProbedStream* audio = file.find(AVMEDIA_TYPE_AUDIO);
        QVERIFY(video && audio);
        QCOMPARE(video->codec, AV_CODEC_ID_WMV2);
        QCOMPARE(audio->codec, AV_CODEC_ID_WMAV2);
        QVERIFY2(std::abs(file.durationMs - 3000) <= 200, qPrintable(QString::number(file.durationMs)));
        QCOMPARE(file.metadata.value("title"), QString("Harbour at dawn"));
        QCOMPARE(file.metadata.value("artist"), QString("A. Author"));
        QCOMPARE(file.metadata.value("copyright"), QString("(c) 2026 A. Author"));
        QCOMPARE(file.metadata.value("comment"), QString("Boats leaving"));
        QVERIFY(!file.metadata.contains("rating")); // left empty
    }

    // A run that ends well ends at 100 % with the bar full, whatever the source holds and however
    // the run is shaped: sound alone, pictures alone, both; one stream or segments.
    void finishedRunShowsAHundredPercent_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("durationMs");
        QTest::addColumn<int>("workers");
        QTest::addColumn<QString>("container");
        QTest::newRow("sound alone, 10 s, one stream") << "audio" << 10000 << 1 << "matroska";
        QTest::newRow("sound alone, 12 s, two threads") << "audio" << 12000 << 2 << "matroska";
        QTest::newRow("pictures alone, 6 s, one stream") << "video" << 6000 << 1 << "mp4";
        QTest::newRow("pictures alone, 6 s, segments") << "video" << 6000 << 3 << "matroska";
        QTest::newRow("both, 6 s, one stream") << "both" << 6000 << 1 << "matroska";
        QTest::newRow("both, 6 s, segments") << "both" << 6000 << 3 << "matroska";
    }
    void finishedRunShowsAHundredPercent()
    {
        QFETCH(QString, kind);
        QFETCH(int, durationMs);
        QFETCH(int, workers);
        QFETCH(QString, container);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_').remove(',');
        test::MediaOptions options;
        options.durationMs = durationMs;
        options.video = kind != "audio";
        options.audio = kind != "video";
        options.sampleRate = 44100;
        options.channels = 2;
        options.container = container;
        const QString source =
            test::makeMedia(dir_.filePath("whole-" + tag + (container == "mp4" ? ".mp4" : ".mkv")), options);
        Program p(profileFolder(), workers);
        p.prepare(source, dir_.filePath("whole-" + tag + ".wmv"));
        p.w().Command7->click();
        QTRY_COMPARE_WITH_TIMEOUT(p.w().Text2->text(), kFinished, kEncodeTimeoutMs);
        QVERIFY(p.boxes.shown.isEmpty());
        QCOMPARE(p.w().lblPercent->text(), QString("100 %"));
        QCOMPARE(p.w().prgProgress->Position(), 100);
    }

    void cancelMidRunLeavesAShorterValidFile()
    {
        Program p(profileFolder());
        const QString output = dir_.filePath("cancelled.wmv");
        p.prepare(longClip_, output);
        p.w().op5_Click();
        QTRY_VERIFY_WITH_TIMEOUT(!p.w().lblPercent->text().isEmpty(), kEncodeTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(fileBegun(p), kEncodeTimeoutMs);
        QVERIFY2(p.w().lblPercent->text() != "100 %", "the encode ended before it could be cancelled");
        p.boxes.answers = {platform::MessageAnswer::Yes};
        p.w().Command8->click();
        QCOMPARE(p.boxes.shown.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(p.w().Text2->text(), kFinished, 10000);
        QCOMPARE(p.beeper.beeps, 1);
        // The question only: a source read no further than the user let it is no source that
        // ended early.
        QCOMPARE(p.boxes.shown.size(), 1);

        const test::ProbedFile file = test::probeFile(output);
        QVERIFY(file.opened);
        QVERIFY(file.find(AVMEDIA_TYPE_VIDEO));
        QVERIFY2(file.durationMs > 0 && file.durationMs < 120000,
                 qPrintable(QString::number(file.durationMs)));
    }

    // A run in segments counts the pictures encoded anywhere on the timeline, far ahead of the
    // file, which is written in order. Cancelled part way, the window ends at the share of the
    // source the file kept, not at the last share it showed of the work done.
    void cancelledSegmentedRunShowsWhatTheFileKept()
    {
        Program p(profileFolder(), 4);
        const QString output = dir_.filePath("cancelled-segments.wmv");
        p.prepare(longClip_, output);
        p.w().Command7->click();
        // Cancelled once the work is well ahead of the file, so that the two shares differ.
        const auto ahead = [&] {
            std::int64_t done = 0, written = 0;
            skipOnError([&] {
                const auto archive = mdlWMEnc::Encoder->statistics()->fileArchiveStats();
                done = archive->fileDuration().scaled;
                written = archive->writtenDuration().scaled;
            });
            return (written >= 1000 && done - written >= 10000) || p.w().Text2->text() == kFinished;
        };
        QTRY_VERIFY_WITH_TIMEOUT(ahead(), kEncodeTimeoutMs);
        QVERIFY2(p.w().Text2->text() != kFinished, "the encode ended before it could be cancelled");
        QTRY_VERIFY_WITH_TIMEOUT(!p.w().lblPercent->text().isEmpty(), 10000);
        const QString shownWhileRunning = p.w().lblPercent->text();
        p.boxes.answers = {platform::MessageAnswer::Yes};
        p.w().Command8->click();
        QTRY_COMPARE_WITH_TIMEOUT(p.w().Text2->text(), kFinished, 10000);

        const test::ProbedFile file = test::probeFile(output);
        QVERIFY(file.opened);
        const double kept = double(file.durationMs) / 1200.0; // of the source's 120 s
        const QString what = QStringLiteral("%1 shown while running, %2 at the end, %3 % kept")
                                 .arg(shownWhileRunning, p.w().lblPercent->text())
                                 .arg(kept, 0, 'f', 1);
        QVERIFY2(file.durationMs >= 1000, qPrintable(what));
        // Whole seconds on both sides, and the file's streams may end a little apart.
        QVERIFY2(std::abs(p.w().lblPercent->text().chopped(2).toInt() - kept) <= 2.0, qPrintable(what));
        QCOMPARE(p.w().prgProgress->Position(), p.w().lblPercent->text().chopped(2).toInt());
    }

    // A source cut off half way, as a download that stopped, still announcing its 4 s: the encode
    // finishes with what could be read, and then the user is told so, once.
    void sourceEndingEarlyIsToldOnce()
    {
        Program p(profileFolder());
        const QString source =
            test::makeDamagedMedia(dir_.filePath("cut.mkv"), test::Damage::Truncated, 4000, 0.5);
        const QString output = dir_.filePath("cut.wmv");
        p.prepare(source, output);
        QString statusWhenShown;
        int beepsWhenShown = -1;
        p.boxes.onShow = [&](const platform::MessageBoxRequest&) {
            statusWhenShown = p.w().Text2->text();
            beepsWhenShown = p.beeper.beeps;
            // A real box keeps the window's events going while it is open, the timers' among them.
            QTest::qWait(200);
        };
        p.w().Command7->click();
        QTRY_COMPARE_WITH_TIMEOUT(p.w().Text2->text(), kFinished, kEncodeTimeoutMs);

        QCOMPARE(p.boxes.shown.size(), 1);
        const platform::MessageBoxRequest& box = p.boxes.shown[0];
        QCOMPARE(box.title, QString("Warning"));
        QCOMPARE(box.icon, platform::MessageIcon::Exclamation);
        QCOMPARE(box.buttons, platform::MessageButtons::Ok);
        QVERIFY2(box.text.startsWith("The source file \"" + source + "\" ended at "), qPrintable(box.text));
        QVERIFY2(box.text.endsWith(" of the 4.0 s it announced. The output file \"" + output +
                                   "\" holds what could be read."),
                 qPrintable(box.text));
        QCOMPARE(statusWhenShown, kFinished);
        QCOMPARE(beepsWhenShown, 1);
        QCOMPARE(p.beeper.beeps, 1);

        const test::ProbedFile file = test::probeFile(output);
        QVERIFY(file.opened);
        QVERIFY2(file.durationMs > 0 && file.durationMs < 4000 - 1000,
                 qPrintable(QString::number(file.durationMs)));
    }

    void sourceThatIsNotMediaIsTold()
    {
        Program p(profileFolder());
        const QString source = test::makeTextFile(dir_.filePath("notes.txt"));
        const QString output = dir_.filePath("never.wmv");
        p.prepare(source, output);
        p.w().Command7->click();
        QTRY_COMPARE_WITH_TIMEOUT(p.boxes.shown.size(), 1, 10000);
        QTest::qWait(100); // the timers get their chance to take this for a finish
        QCOMPARE(p.boxes.shown[0].title, QString("Error"));
        QCOMPARE(p.boxes.shown[0].icon, platform::MessageIcon::Stop);
        QCOMPARE(p.boxes.shown[0].text,
                 "Cannot open the source file \"" + source +
                     "\": it is not a media file this program can read. Choose another "
                     "source file, then press Files Selected.");
        QCOMPARE(p.w().Text2->text(), QString("ENCODING FAILED: choose another source file."));
        QVERIFY(test::showsWhole(*p.w().Text2));
        QCOMPARE(p.beeper.beeps, 0);
        QVERIFY(!p.w().tmrPercent->isActive() && !p.w().tmrTime->isActive() && !p.w().tmrElapsed->isActive());
        QVERIFY(!QFile::exists(output));
    }

    // A Start the encoder refuses is told at once, in the window's words, naming the file or
    // folder concerned and the step to take; the box and the status box say the same.
    void refusedStartIsToldInTheUsersWords_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("told");
        QTest::addColumn<QString>("status");
        const QString missing = dir_.filePath("missing.mkv");
        const QString noFolder = dir_.filePath("no such folder");
        const QString anyOutput = dir_.filePath("refused.wmv");
        const QString chooseSource = " Choose another source file, then press Files Selected.";
        const QString chooseOutput = " Choose another output file, then press Files Selected.";
        QTest::newRow("Encode before Files Selected")
            << QString() << QString() << QString::fromLatin1(mdlWMEnc::kChooseFilesText)
            << QString::fromLatin1(mdlWMEnc::kChooseFilesText);
        QTest::newRow("source missing")
            << missing << anyOutput << "The source file \"" + missing + "\" does not exist." + chooseSource
            << "ENCODING FAILED: choose another source file.";
        QTest::newRow("source is a folder")
            << dir_.path() << anyOutput
            << "The source \"" + dir_.path() + "\" is a folder, not a media file." + chooseSource
            << "ENCODING FAILED: choose another source file.";
        QTest::newRow("output folder missing")
            << shortClip_ << noFolder + "/out.wmv"
            << "The output folder \"" + noFolder + "\" does not exist." + chooseOutput
            << "ENCODING FAILED: choose another output file.";
        QTest::newRow("output is the source")
            << shortClip_ << shortClip_
            << "The output file \"" + shortClip_ + "\" is the source file: the source is never overwritten." +
                   chooseOutput
            << "ENCODING FAILED: choose another output file.";
    }
    void refusedStartIsToldInTheUsersWords()
    {
        QFETCH(QString, source);
        QFETCH(QString, output);
        QFETCH(QString, told);
        QFETCH(QString, status);
        Program p(profileFolder());
        if (!source.isEmpty())
            p.prepare(source, output);
        p.w().Command7->click();
        QCOMPARE(p.boxes.shown.size(), 1);
        QCOMPARE(p.boxes.shown[0].text, told);
        QCOMPARE(p.boxes.shown[0].title, QString("Error"));
        // The status box says the step to take, whole; before Files Selected nothing failed.
        QCOMPARE(p.w().Text2->text(), status);
        QVERIFY(test::showsWhole(*p.w().Text2));
        QCOMPARE(p.w().Text2->cursorPosition(), 0);
        QVERIFY(!p.w().tmrPercent->isActive() && !p.w().tmrTime->isActive() && !p.w().tmrElapsed->isActive());
        QCOMPARE(p.beeper.beeps, 0);
    }

    // A second Encode while one runs is refused with what to do; the first goes on to its end.
    void secondEncodeWhileRunningIsTold()
    {
        Program p(profileFolder());
        const QString output = dir_.filePath("twice.wmv");
        p.prepare(longClip_, output);
        p.w().Command7->click();
        p.w().Command7->click();
        QCOMPARE(p.boxes.shown.size(), 1);
        QCOMPARE(p.boxes.shown[0].text, QString::fromLatin1(mdlWMEnc::kAlreadyEncodingText));
        QCOMPARE(p.w().Text2->text(), QString::fromLatin1(mdlWMEnc::kAlreadyEncodingText)); // nothing failed
        QVERIFY(p.w().tmrPercent->isActive());
        p.boxes.answers = {platform::MessageAnswer::Yes};
        p.w().Command8->click();
        QTRY_COMPARE_WITH_TIMEOUT(p.w().Text2->text(), kFinished, 10000);
        QCOMPARE(p.beeper.beeps, 1);
    }

    // Files Selected during an encode: the encoder cannot take the new source then, and the next
    // Encode says so, naming it, instead of encoding the old source into the new output.
    void sourceRefusedDuringAnEncodeIsTold()
    {
        Program p(profileFolder());
        p.prepare(longClip_, dir_.filePath("first.wmv"));
        p.w().Command7->click();
        p.w().txtSourceFile->setText(shortClip_);
        p.w().txtOutput->setText(dir_.filePath("second.wmv"));
        p.w().Command3->click();
        p.boxes.answers = {platform::MessageAnswer::Yes};
        p.w().Command8->click();
        QTRY_COMPARE_WITH_TIMEOUT(p.w().Text2->text(), kFinished, 10000);

        p.w().Command7->click();
        QCOMPARE(p.boxes.shown.size(), 2);
        QCOMPARE(p.boxes.shown[1].text, "The source file \"" + shortClip_ +
                                            "\" was not taken, as an encode was running when Files Selected "
                                            "was pressed. Press Files Selected again.");
        QVERIFY(!QFile::exists(dir_.filePath("second.wmv")));
    }

    // A source that stalls as it is opened (a named pipe no one writes into yet, a file on a
    // stalled mount) leaves the window going: Files Selected goes through its steps, Encode says
    // the source is still being opened and starts nothing, Cancel asks as ever. A source chosen
    // next takes its place, whatever the stalled one answers late.
    void stalledSourceLeavesTheWindowGoing()
    {
        QTemporaryDir here;
        const QString pipe = here.filePath("stalled");
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        // Should opening the pipe hold the window after all, a writer comes and goes after a
        // while, and the test fails rather than waits for ever.
        std::atomic<bool> rescued{false};
        std::jthread rescue([&](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            if (wake.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; }) ||
                stop.stop_requested())
                return;
            const int writer = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
            rescued = true;
            if (writer >= 0)
                ::close(writer);
        });
        HeldProbes probes;
        Program p(profileFolder());
        const QString output = here.filePath("never.wmv");
        QTest::keyClicks(p.w().txtSourceFile, pipe);
        QTest::keyClicks(p.w().txtOutput, output);
        p.w().Command3->click();
        QVERIFY(!rescued);
        QCOMPARE(p.w().Text2->text(), QString::fromLatin1(status::kFilesSelectedNextStepButton));
        QCOMPARE(p.w().lstProfiles->currentRow(), 0);
        QVERIFY(mdlWMEnc::SourceBeingOpened());
        QCOMPARE(mdlWMEnc::SourceDuration, 0.0);
        bool ticked = false;
        QTimer::singleShot(50, [&] { ticked = true; });
        QTRY_VERIFY(ticked);
        QVERIFY(mdlWMEnc::SourceBeingOpened());

        p.w().Command7->click();
        QCOMPARE(p.boxes.shown.size(), 1);
        QCOMPARE(p.boxes.shown[0].text, QString::fromLatin1(mdlWMEnc::kSourceBeingOpenedText));
        QCOMPARE(p.w().Text2->text(), QString::fromLatin1(mdlWMEnc::kSourceBeingOpenedText));
        QVERIFY(test::showsWhole(*p.w().Text2));
        QVERIFY(!p.w().tmrPercent->isActive() && !p.w().tmrTime->isActive());
        QCOMPARE(mdlWMEnc::Encoder->runState(), engine::RunStateStopped);
        p.boxes.answers = {platform::MessageAnswer::Yes};
        p.w().Command8->click();
        QCOMPARE(p.boxes.shown.size(), 2);
        QCOMPARE(p.boxes.shown[1].text, QString("Do you really want to abort ?"));
        QVERIFY(!rescued);

        // The next source: its probe waits until the stalled one, given up once that source was
        // replaced, has answered; that late answer changes nothing.
        probes.holdFrom(1);
        p.w().txtSourceFile->setText(shortClip_);
        p.w().Command3->click();
        QTRY_COMPARE_WITH_TIMEOUT(probes.ended(), 1, 10000);
        QCoreApplication::processEvents();
        QVERIFY(mdlWMEnc::SourceBeingOpened());
        QCOMPARE(mdlWMEnc::SourceDuration, 0.0);
        probes.release();
        QTRY_VERIFY_WITH_TIMEOUT(!mdlWMEnc::SourceBeingOpened(), 10000);
        QVERIFY(mdlWMEnc::SourceDuration > 0);
        QVERIFY(!rescued);

        p.w().Command7->click();
        QTRY_COMPARE_WITH_TIMEOUT(p.w().Text2->text(), kFinished, kEncodeTimeoutMs);
        QCOMPARE(p.w().lblPercent->text(), QString("100 %"));
        QCOMPARE(p.boxes.shown.size(), 2);
        QVERIFY(QFile::exists(output));
    }

    // Exit during an encode ends the program; releasing the encoder objects finalises the output.
    void exitDuringAnEncodeKeepsAValidFile()
    {
        const QString output = dir_.filePath("exited.wmv");
        {
            Program p(profileFolder());
            p.prepare(longClip_, output);
            p.w().Command7->click();
            QTRY_VERIFY_WITH_TIMEOUT(!p.w().lblPercent->text().isEmpty(), kEncodeTimeoutMs);
            QTRY_VERIFY_WITH_TIMEOUT(fileBegun(p), kEncodeTimeoutMs);
            QVERIFY2(p.w().Text2->text() != kFinished, "the encode ended before the exit");
            p.w().op1_Click();
            QVERIFY(!p.w().isVisible());
            mdlWMEnc::Release();
        }
        const test::ProbedFile file = test::probeFile(output);
        QVERIFY(file.opened);
        QVERIFY2(file.durationMs > 0 && file.durationMs < 120000,
                 qPrintable(QString::number(file.durationMs)));
    }
};

QTEST_MAIN(TestEndToEnd)
#include "test_end_to_end.moc"

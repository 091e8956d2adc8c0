// Encoding real media made by the test, checked by opening the result with libavformat.
#include "engine/encoder.h"
#include "engine/profiles.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/output_probe.h"
#include "tests/support/media_fixture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace tw::engine;
using namespace tw::test;

// QFETCH and addColumn store each cell in a QVariant, so the error code's enum has to be a
// metatype before a table can carry it. The macro specializes a Qt template and therefore stands
// outside every namespace, with the type's full name.
Q_DECLARE_METATYPE(tw::engine::ErrorCode)

namespace {

// Length and picture rate of the media that initTestCase() makes. At 15 fps the 2000 ms hold 30
// pictures, each shown for about 66 ms. The length and picture count checks below are computed
// from these two, so a change here moves their limits as well.
constexpr int kSourceMs = 2000;
constexpr int kSourceFps = 15;

// Rows refer to a profile by its full name, so a changed order in the built-in list does not
// silently point a row at another profile. The comparison is exact. The first match wins.
int profileIndex(const char* name)
{
    const auto& profiles = builtInProfiles();
    for (std::size_t i = 0; i < profiles.size(); ++i)
        if (profiles[i].name == QLatin1String(name))
            return int(i);
    // A misspelt name ends the whole test program here, since qFatal() does not return. That is
    // also why the function needs no value after the loop.
    qFatal("no built-in profile %s", name);
}

// A profile gives the name of an encoder while the probe reports a codec id, so the name is looked
// up in libavcodec to make the two comparable.
AVCodecID codecId(const QString& name)
{
    return avcodec_find_encoder_by_name(name.toLatin1().constData())->id;
}

QStringList filesIn(const QString& folder)
{
    // Hidden and System are included so that a temporary file with a leading dot, left behind by a
    // run, shows up in the list. QDir sorts by name unless told otherwise, so two lists of the
    // same folder can be compared directly. Subfolders are not listed.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace

// Qt Test calls initTestCase() once before all other slots, and for each test with a slot of the
// same name ending in _data it runs that slot first and then the test once per row. The source
// media are made once and shared, so no test may change them; a test that has to alter its source
// makes its own. Each test run builds its own WiredEncoder, so no encoder state passes from one
// row to the next.
class TestEncode : public QObject
{
    Q_OBJECT

  private:
    // Holds all sources, outputs and profile folders, and is deleted with its contents when the
    // test object goes. The tests share it, so outputs carry the row's name or a name of their own
    // to keep them apart.
    QTemporaryDir dir_;
    QString profiles_;
    // Paths filled in by initTestCase() and empty before it. The _data slots run later, so rows
    // may use these paths directly, as damagedSourcesEndCleanly_data() does.
    QString avSource_, audioSource_, videoSource_, textFile_, damagedHeader_, truncated_, corrupted_;

    // Turns the short word in a table row into a path. Rows hold words rather than paths so that
    // the tables stay readable and the tests can compare the word itself.
    QString source(const QString& kind) const
    {
        if (kind == QLatin1String("av"))
            return avSource_;
        if (kind == QLatin1String("audio"))
            return audioSource_;
        if (kind == QLatin1String("video"))
            return videoSource_;
        if (kind == QLatin1String("text"))
            return textFile_;
        if (kind == QLatin1String("damaged"))
            return damagedHeader_;
        if (kind == QLatin1String("folder"))
            return dir_.path();
        // Reached by the word "missing" and by any word not listed above, so a misspelt word in a
        // row gives a path where no file is made.
        return dir_.filePath(QStringLiteral("missing.mkv"));
    }

  private slots:
    void initTestCase()
    {
        // A failed check in initTestCase() makes Qt Test skip all the tests, so nothing is written
        // when the temporary folder could not be made.
        QVERIFY(dir_.isValid());
        // The test puts no profile of its own in this folder. Positions found by profileIndex() in
        // builtInProfiles() are handed to setUp() as they are, so both have to count the profiles
        // in the same order.
        profiles_ = dir_.filePath(QStringLiteral("profiles"));
        QDir().mkpath(profiles_);
        avSource_ =
            makeVideoWithAudio(dir_.filePath(QStringLiteral("av.mkv")), kSourceMs, 160, 120, kSourceFps);
        audioSource_ = makeAudioOnly(dir_.filePath(QStringLiteral("audio.mkv")), kSourceMs, 22050, 2);
        // The picture size differs from the 160 x 120 of the file with sound, and
        // encodesWithProfile() uses that to work out the size expected when a profile keeps the
        // source's own.
        videoSource_ =
            makeVideoOnly(dir_.filePath(QStringLiteral("video.mkv")), kSourceMs, 176, 144, kSourceFps);
        textFile_ = makeTextFile(dir_.filePath(QStringLiteral("notes.txt")));
        damagedHeader_ = makeDamagedMedia(dir_.filePath(QStringLiteral("damaged.mkv")), Damage::Header);
        truncated_ =
            makeDamagedMedia(dir_.filePath(QStringLiteral("truncated.mkv")), Damage::Truncated, kSourceMs);
        corrupted_ =
            makeDamagedMedia(dir_.filePath(QStringLiteral("corrupted.mkv")), Damage::Corrupted, kSourceMs);
    }

    void encodesWithProfile_data()
    {
        // Each row must give its values in the order and with the types of these columns, or Qt
        // Test stops with a fatal error. A plain string literal is the exception: it is stored as
        // a QString. The last two columns say which streams the output must have, which depends on
        // the profile and on the source together.
        QTest::addColumn<QString>("sourceKind");
        QTest::addColumn<int>("profile");
        QTest::addColumn<bool>("wantVideo");
        QTest::addColumn<bool>("wantAudio");
        QTest::newRow("first profile: wmv2 + wmav2, scaled to 320 x 240") << "av" << 0 << true << true;
        QTest::newRow("Video 7 (wmv1), dial-up size")
            << "av" << profileIndex("Video for dial-up modems, Video 7 (56 Kbps)") << true << true;
        QTest::newRow("same size as source keeps 160 x 120")
            << "av" << profileIndex("High quality video, same size as source (2 Mbps)") << true << true;
        QTest::newRow("PAL rate: 15 fps source put on a 25 fps grid")
            << "av" << profileIndex("Video for LAN, PAL rate (1 Mbps, 640 x 480, 25 fps)") << true << true;
        QTest::newRow("audio-only profile drops the video")
            << "av" << profileIndex("Audio for CD quality (128 Kbps, stereo)") << false << true;
        QTest::newRow("Audio 1 (wmav1), stereo source")
            << "audio" << profileIndex("Audio for CD quality, Audio 1 (128 Kbps, stereo)") << false << true;
        QTest::newRow("source without video, video profile: audio-only file")
            << "audio" << 0 << false << true;
        QTest::newRow("source without audio, video profile: video-only file")
            << "video" << 0 << true << false;
        QTest::newRow("video-only profile drops the sound")
            << "av" << profileIndex("Video only for broadband (300 Kbps)") << true << false;
    }
    void encodesWithProfile()
    {
        QFETCH(QString, sourceKind);
        QFETCH(int, profile);
        QFETCH(bool, wantVideo);
        QFETCH(bool, wantAudio);
        const ProfileSpec& spec = builtInProfiles()[std::size_t(profile)];
        // The row's name goes into the file name with its spaces turned into underscores, so each
        // row writes a file of its own and a leftover from another row cannot pass for this one's
        // result.
        const QString output =
            dir_.filePath(QStringLiteral("out-%1.wmv").arg(QTest::currentDataTag()).replace(' ', '_'));

        WiredEncoder e(profiles_);
        e.setUp(source(sourceKind), output, profile);
        // Five different texts, so that a field written in the place of another is noticed. They
        // are set before start(), as part of the set-up.
        ContentDescription publisher;
        publisher.title = QStringLiteral("A Title");
        publisher.author = QStringLiteral("An Author");
        publisher.copyright = QStringLiteral("(c) 2024");
        publisher.description = QStringLiteral("Some words");
        publisher.rating = QStringLiteral("PG");
        e.encoder->setContentDescription(publisher);
        e.encoder->start();
        QVERIFY(e.waitStopped());
        // waitStopped() also succeeds for a run that ended on a write error, as
        // writeFailurePartWayKeepsAFinishedFile() shows, so the empty error text is what tells
        // that this run went well.
        QCOMPARE(e.encoder->lastError(), QString());

        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QCOMPARE(file.format, QStringLiteral("asf"));
        // Each flag counts as 0 or 1, so the sum is the number of streams wanted. A stream that
        // should have been dropped makes the count wrong even if the wanted ones are fine.
        QCOMPARE(int(file.streams.size()), int(wantVideo) + int(wantAudio));
        QCOMPARE(file.metadata.value(QStringLiteral("title")), QStringLiteral("A Title"));
        // libavformat gives the ASF fields its own general names when it reads them: the author
        // comes back as "artist" and, below, the description as "comment".
        QCOMPARE(file.metadata.value(QStringLiteral("artist")), QStringLiteral("An Author"));
        QCOMPARE(file.metadata.value(QStringLiteral("copyright")), QStringLiteral("(c) 2024"));
        QCOMPARE(file.metadata.value(QStringLiteral("comment")), QStringLiteral("Some words"));
        QCOMPARE(file.metadata.value(QStringLiteral("rating")), QStringLiteral("PG"));

        // Grows to the largest allowance among the streams that are present, and is then used for
        // the length of the file and for the archived duration, as the longest stream decides
        // both.
        std::int64_t tolerance = 0;
        if (wantVideo) {
            const ProbedStream* v = file.find(AVMEDIA_TYPE_VIDEO);
            QVERIFY(v);
            QCOMPARE(v->codec, codecId(spec.video->codec));
            // A width or height of 0 in the profile means the source's own size: 176 x 144 for the
            // source with pictures alone, 160 x 120 for the one with sound. spec.video is read
            // only in this branch, and spec.audio only in the next, because a profile may lack
            // either part.
            const int width = spec.video->width ? spec.video->width : (sourceKind == "video" ? 176 : 160);
            const int height = spec.video->height ? spec.video->height : (sourceKind == "video" ? 144 : 120);
            QCOMPARE(v->width, width);
            QCOMPARE(v->height, height);
            // One picture's time rounded up: 1000 / 30 is 33 in whole numbers, so 34 ms are
            // allowed at 30 fps, and 41 ms at 25 fps.
            const int frameMs = 1000 / spec.video->fps + 1;
            QVERIFY2(std::abs(v->durationMs() - kSourceMs) <= frameMs,
                     qPrintable(QString::number(v->durationMs())));
            QCOMPARE(v->decodeErrors, 0);
            // Counts pictures on the profile's grid, not the source's: the 30 pictures of a 15 fps
            // source become 2000 * 25 / 1000 = 50 at 25 fps. One more or less is accepted at the
            // end.
            QVERIFY(std::abs(v->decodedFrames - kSourceMs * spec.video->fps / 1000) <= 1);
            // The longest allowed distance between key frames, in pictures. The check below
            // divides rounding up, so a last group that is not full still needs its key frame:
            // with a distance of 50, 60 packets need (60 + 49) / 50 = 2. More key frames than that
            // are fine.
            const int gop = spec.video->fps * spec.video->keyFrameSeconds;
            QVERIFY(v->keyPackets >= (v->packets + gop - 1) / gop);
            tolerance = frameMs;
        }
        if (wantAudio) {
            const ProbedStream* a = file.find(AVMEDIA_TYPE_AUDIO);
            QVERIFY(a);
            QCOMPARE(a->codec, codecId(spec.audio->codec));
            QCOMPARE(a->sampleRate, spec.audio->sampleRate);
            QCOMPARE(a->channels, spec.audio->channels);
            QCOMPARE(a->decodeErrors, 0);
            // The codec's fixed frames: the last one is padded, and the stream starts one frame early.
            const std::int64_t audioFrameMs = 2048 * 1000 / spec.audio->sampleRate + 1;
            // Two codec frames are allowed, one for the padded end and one for the early start. At
            // 44100 Hz a frame of 2048 samples is 46 ms, 47 with the rounding, so the length may
            // be off by 94 ms.
            QVERIFY2(std::abs(a->durationMs() - kSourceMs) <= 2 * audioFrameMs,
                     qPrintable(QString::number(a->durationMs())));
            tolerance = std::max(tolerance, 2 * audioFrameMs);
        }
        QVERIFY2(std::abs(file.durationMs - kSourceMs) <= tolerance,
                 qPrintable(QString::number(file.durationMs)));
        // The archived duration ends at what the file holds.
        QVERIFY(std::abs(e.archivedMs() - kSourceMs) <= tolerance);
    }

    // Every row must make start() throw. The rows differ in what is wrong: the source, the match
    // between source and profile, or the output path. All three are reported with codes of their
    // own, and an output that is the source itself has a further one.
    void badSetUpFailsAndWritesNothing_data()
    {
        QTest::addColumn<QString>("sourceKind");
        QTest::addColumn<QString>("output"); // relative to the test folder
        QTest::addColumn<int>("profile");
        QTest::addColumn<ErrorCode>("code");
        QTest::newRow("missing source") << "missing"
                                        << "out/bad.wmv" << 0 << ErrorCode::SourceUnreadable;
        QTest::newRow("text file") << "text"
                                   << "out/bad.wmv" << 0 << ErrorCode::SourceUnreadable;
        QTest::newRow("damaged header") << "damaged"
                                        << "out/bad.wmv" << 0 << ErrorCode::SourceUnreadable;
        QTest::newRow("folder as source") << "folder"
                                          << "out/bad.wmv" << 0 << ErrorCode::SourceUnreadable;
        QTest::newRow("no stream the profile can use")
            << "audio"
            << "out/bad.wmv" << profileIndex("Video only for broadband (300 Kbps)")
            << ErrorCode::NoUsableStream;
        QTest::newRow("output folder missing") << "av"
                                               << "nowhere/bad.wmv" << 0 << ErrorCode::OutputUnwritable;
        QTest::newRow("output is a folder") << "av"
                                            << "out" << 0 << ErrorCode::OutputUnwritable;
        QTest::newRow("output folder read-only") << "av"
                                                 << "locked/bad.wmv" << 0 << ErrorCode::OutputUnwritable;
        QTest::newRow("output is the source") << "av"
                                              << "av.mkv" << 0 << ErrorCode::OutputIsSource;
        // Same file as in the row before, reached through "..", so comparing the two paths as
        // plain text would not find the match. The folder "out" has to exist for this path to
        // resolve, and the test makes it first.
        QTest::newRow("output is the source by another name")
            << "av"
            << "out/../av.mkv" << 0 << ErrorCode::OutputIsSource;
    }
    void badSetUpFailsAndWritesNothing()
    {
        QFETCH(QString, sourceKind);
        QFETCH(QString, output);
        QFETCH(int, profile);
        QFETCH(ErrorCode, code);
        QDir(dir_.path()).mkpath(QStringLiteral("out"));
        const QString locked = dir_.filePath(QStringLiteral("locked"));
        QDir().mkpath(locked);
        // Without the owner's write permission no file can be created in the folder, while read
        // and execute still let filesIn() list it further down.
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
        // Root is not held back by permission bits, so the expected error would not come. Only the
        // row that writes into this folder is skipped; the others do not depend on it.
        if (output.startsWith(QLatin1String("locked")) && geteuid() == 0)
            QSKIP("root writes into read-only folders");
        const QString outputPath = dir_.filePath(output);
        // A file already at the output path must stay exactly as it was.
        const bool keepExisting = output == QLatin1String("out/bad.wmv");
        // Written afresh for each row, so one row's damage cannot hide in the next. Other output
        // paths get no file: they lead to a folder, to the source, or to a place where none can be
        // made.
        if (keepExisting) {
            QFile existing(outputPath);
            QVERIFY(existing.open(QIODevice::WriteOnly | QIODevice::Truncate));
            existing.write("precious");
        }
        // Taken after the existing file is written, so that file is part of the list and anything
        // extra found after start() was left by the encoder.
        const QStringList before = filesIn(dir_.filePath(QStringLiteral("out")));
        const qint64 avSize = QFileInfo(avSource_).size();

        WiredEncoder e(profiles_);
        // Stays outside the try block: the set-up has to accept these values, and the error has to
        // come from start().
        e.setUp(source(sourceKind), outputPath, profile);
        try {
            e.encoder->start();
            // QFAIL returns from the test, so the checks after the try block run only when the
            // expected error was thrown.
            QFAIL("start() did not fail");
        } catch (const EngineError& error) {
            QCOMPARE(error.code(), code);
            QVERIFY2(!error.message().isEmpty(), "the error says nothing");
            // The message has to point at the file at fault: the output for the two output codes,
            // otherwise the source. For "text" that is notes.txt. The check below also accepts the
            // output's folder, which is the thing at fault when "nowhere" or "locked" is the
            // reason.
            const QString named = code == ErrorCode::OutputIsSource || code == ErrorCode::OutputUnwritable
                                      ? QFileInfo(outputPath).fileName()
                                      : QFileInfo(source(sourceKind)).fileName();
            QVERIFY2(error.message().contains(named) ||
                         error.message().contains(QFileInfo(outputPath).path()),
                     qPrintable(error.message()));
        }
        // QCOMPARE needs the same type on both sides, and runState() is compared as a 32-bit
        // integer, hence the cast of the enum value.
        QCOMPARE(e.encoder->runState(), std::int32_t(RunStateStopped));
        QCOMPARE(filesIn(dir_.filePath(QStringLiteral("out"))), before);
        QVERIFY(filesIn(locked).isEmpty());
        if (keepExisting) {
            QFile existing(outputPath);
            QVERIFY(existing.open(QIODevice::ReadOnly));
            QCOMPARE(existing.readAll(), QByteArray("precious"));
        }
        // The source's size tells whether it was opened for writing and cut short, which matters
        // most in the rows where the output is the source.
        QCOMPARE(QFileInfo(avSource_).size(), avSize);
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void notConfiguredStartFails()
    {
        WiredEncoder e(profiles_);
        try {
            e.encoder->start();
            QFAIL("start() without a set-up did not fail");
        } catch (const EngineError& error) {
            QCOMPARE(error.code(), ErrorCode::NotConfigured);
        }
        // The failure is both thrown and kept: a caller that only asks lastError() afterwards
        // finds a text there too.
        QVERIFY(!e.encoder->lastError().isEmpty());
    }

    void damagedSourcesEndCleanly_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("shorter");
        // The second column says whether the output must be clearly shorter than the source was
        // meant to be. Corruption inside the file leaves its length open, so that row asks only
        // for a valid file.
        QTest::newRow("truncated: encodes what is there") << truncated_ << true;
        QTest::newRow("corrupt stretch: a valid file all the same") << corrupted_ << false;
    }
    void damagedSourcesEndCleanly()
    {
        QFETCH(QString, path);
        QFETCH(bool, shorter);
        const QString output =
            dir_.filePath(QStringLiteral("damaged-%1.wmv").arg(QFileInfo(path).baseName()));
        WiredEncoder e(profiles_);
        e.setUp(path, output);
        e.encoder->start();
        QVERIFY(e.waitStopped());
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QCOMPARE(file.format, QStringLiteral("asf"));
        QVERIFY(file.durationMs > 0);
        // The damage is in the source and must not be carried over: whatever was written has to
        // decode without a single error.
        for (const auto& s : file.streams)
            QCOMPARE(s.decodeErrors, 0);
        // The limit is 2000 * 3 / 4 = 1500 ms. Together with the check above for more than 0 ms,
        // this shows that the part before the cut was encoded and that the missing rest was not
        // filled up.
        if (shorter)
            QVERIFY(file.durationMs < kSourceMs * 3 / 4);
    }

    void sourceDuration_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("expected"); // -1: an error
        QTest::newRow("video with audio") << "av" << kSourceMs;
        QTest::newRow("audio only") << "audio" << kSourceMs;
        QTest::newRow("text file") << "text" << -1;
        QTest::newRow("missing file") << "missing" << -1;
    }
    void sourceDuration()
    {
        QFETCH(QString, kind);
        QFETCH(int, expected);
        WiredEncoder e(profiles_);
        // Asking for the duration needs nothing but this input: no profile, no output and no
        // start().
        e.video->setInput(source(kind), {}, {});
        if (expected < 0) {
            try {
                e.video->duration();
                QFAIL("duration() did not fail");
            } catch (const EngineError& error) {
                // A text file and a missing file give the same code here, whereas start() reports
                // both as SourceUnreadable.
                QCOMPARE(error.code(), ErrorCode::DurationUnknown);
                QVERIFY(error.message().contains(QFileInfo(source(kind)).fileName()));
            }
            return;
        }
        // One picture of the source is allowed as error, 1000 / 15 = 66 ms.
        QVERIFY(std::abs(e.video->duration() - expected) <= 1000 / kSourceFps);
    }

    void sourceDurationRunsToTheLastPicturesEnd_data()
    {
        QTest::addColumn<QString>("container");
        QTest::addColumn<bool>("sound");
        // Files whose header ends where their last picture starts (5.93 s of 6 s).
        QTest::newRow("pictures alone, Matroska") << "matroska" << false;
        QTest::newRow("pictures alone, MPEG-4") << "mp4" << false;
        QTest::newRow("pictures and sound, Matroska") << "matroska" << true;
    }
    void sourceDurationRunsToTheLastPicturesEnd()
    {
        // The window divides the whole seconds written by the whole seconds of the source: a
        // source taken as 5 s that gives 6 s of pictures ends at 120 %.
        QFETCH(QString, container);
        QFETCH(bool, sound);
        MediaOptions o;
        o.durationMs = 6000;
        o.audio = sound;
        o.container = container;
        // The flag is formatted as 0 or 1, so the two Matroska rows get different names. The
        // extension follows the container.
        const QString source =
            makeMedia(dir_.filePath(QStringLiteral("shown-to-the-end-%1-%2.%3")
                                        .arg(container)
                                        .arg(sound)
                                        .arg(container == QLatin1String("mp4") ? "mp4" : "mkv")),
                      o);
        WiredEncoder e(profiles_);
        e.video->setInput(source, {}, {});
        const std::int32_t ms = e.video->duration();
        // The lower limit is exact: the header's 5930 ms would fail. At most one picture more than
        // 6000 ms is accepted.
        QVERIFY2(ms >= 6000 && ms <= 6000 + 1000 / o.fps, qPrintable(QString::number(ms)));
    }

    // Start after the source's duration was read: the file opened for the duration is encoded
    // only while it is still the file at that path.
    void startAfterDuration_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("encodesOther");
        QTest::newRow("unchanged: a short source, every frame and all of its sound") << "none" << false;
        QTest::newRow("another file moved over it") << "moved" << true;
        QTest::newRow("rewritten in place") << "rewritten" << true;
        QTest::newRow("another input set") << "input" << true;
        QTest::newRow("removed") << "removed" << false;
    }
    // The order matters: set-up, then duration(), which opens the source, then the change on disk,
    // then start(). What start() encodes must be what the input path leads to at that moment.
    void startAfterDuration()
    {
        QFETCH(QString, change);
        QFETCH(bool, encodesOther);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).left(8).replace(' ', '_');
        // The two files differ in length, and the other one has no sound, so both the duration and
        // the number of streams tell which one was encoded.
        constexpr int kShortMs = 500, kOtherMs = 1500;
        const QString source =
            makeVideoWithAudio(dir_.filePath(tag + QStringLiteral("-short.mkv")), kShortMs);
        const QString other =
            makeVideoOnly(dir_.filePath(tag + QStringLiteral("-other.mkv")), kOtherMs, 176, 144);
        const QString output = dir_.filePath(tag + QStringLiteral("-probed.wmv"));
        WiredEncoder e(profiles_);
        e.setUp(source, output);
        QVERIFY(std::abs(e.video->duration() - kShortMs) <= 1000 / kSourceFps);

        if (change == QLatin1String("moved")) {
            // The system's rename() replaces an existing target, which QFile::rename() refuses to
            // do. The path then leads to a different file, while a handle opened earlier still
            // reads the old one.
            QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(source).constData()) ==
                    0);
        } else if (change == QLatin1String("rewritten")) {
            QFile from(other), to(source);
            // ReadWrite does not empty the file when opening it, so the same file is written over
            // from its start and keeps its identity on disk; only its contents change. The resize
            // cuts off what is left of the old contents if those were longer.
            QVERIFY(from.open(QIODevice::ReadOnly) && to.open(QIODevice::ReadWrite));
            QVERIFY(to.write(from.readAll()) > 0 && to.resize(from.size()));
        } else if (change == QLatin1String("input")) {
            // Both inputs are set to the file without sound, so the output has to end up with one
            // stream. Changing only the picture input would leave the sound of the first file in
            // use.
            e.audio->setInput(other, {}, {});
            e.video->setInput(other, {}, {});
        } else if (change == QLatin1String("removed")) {
            // On Unix a file that was removed can still be read through a handle opened before.
            // start() has to fail all the same, and must not leave an output.
            QVERIFY(QFile::remove(source));
            try {
                e.encoder->start();
                QFAIL("a removed source was encoded");
            } catch (const EngineError& error) {
                QCOMPARE(error.code(), ErrorCode::SourceUnreadable);
            }
            QVERIFY(!QFile::exists(output));
            return;
        }
        e.encoder->start();
        QVERIFY(e.waitStopped());
        QCOMPARE(e.encoder->lastError(), QString());

        const ProfileSpec& spec = builtInProfiles()[0];
        const int sourceMs = encodesOther ? kOtherMs : kShortMs;
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QCOMPARE(int(file.streams.size()), encodesOther ? 1 : 2);
        const ProbedStream* v = file.find(AVMEDIA_TYPE_VIDEO);
        QVERIFY(v);
        QCOMPARE(v->decodeErrors, 0);
        // Every picture of the source, the last one held on to the end of its sound.
        const int frames = sourceMs * spec.video->fps / 1000;
        // At 30 fps the short source gives 500 * 30 / 1000 = 15 pictures, and 15 or 16 are
        // accepted. Fewer means that pictures read while finding the duration were lost to the
        // encoding.
        QVERIFY2(v->decodedFrames >= frames && v->decodedFrames <= frames + 1,
                 qPrintable(QString::number(v->decodedFrames)));
        QVERIFY2(std::abs(v->durationMs() - sourceMs) <= 1000 / spec.video->fps + 1,
                 qPrintable(QString::number(v->durationMs())));
        if (!encodesOther) {
            const ProbedStream* a = file.find(AVMEDIA_TYPE_AUDIO);
            QVERIFY(a);
            QCOMPARE(a->decodeErrors, 0);
            const std::int64_t audioFrameMs = 2048 * 1000 / spec.audio->sampleRate + 1;
            // Unlike the checks elsewhere this one has no allowance below: sound missing at the
            // start or the end fails. Above, two codec frames are allowed for the padding.
            QVERIFY2(a->durationMs() >= sourceMs && a->durationMs() <= sourceMs + 2 * audioFrameMs,
                     qPrintable(QString::number(a->durationMs())));
        }
    }

    void withoutAutoStopRunsUntilStopped()
    {
        const QString output = dir_.filePath(QStringLiteral("manual-stop.wmv"));
        WiredEncoder e(profiles_);
        e.setUp(avSource_, output, 0, false);
        e.encoder->start();
        // The whole source written, not only encoded: the stop below keeps what the file holds
        // by then, so waiting for less would leave the last pictures to the machine's pace.
        QVERIFY(e.waitArchived(kSourceMs - 1));
        // Gives a run that wrongly ends by itself at the source's end the time to do so before its
        // state is checked.
        QTest::qWait(200);
        QVERIFY(e.encoder->runState() != RunStateStopped);

        // Configuration is refused while the run goes on, and changes nothing.
        const auto refused = [](auto&& call) {
            try {
                call();
            } catch (const EngineError& error) {
                return error.code() == ErrorCode::Busy;
            }
            return false;
        };
        QVERIFY(refused([&] { e.audio->setInput(textFile_, {}, {}); }));
        QVERIFY(refused([&] { e.video->setInput(textFile_, {}, {}); }));
        // Item 3 is not the profile in use, so a change that got through would show in the name
        // compared below.
        QVERIFY(refused([&] { e.group->setProfile(e.encoder->profileCollection()->item(3)); }));
        QVERIFY(refused([&] { e.encoder->file()->setLocalFileName(textFile_); }));
        QVERIFY(refused([&] { e.encoder->start(); }));
        // A refusal must also come before anything is stored, so each setting is read back and
        // compared with its value from the set-up.
        QCOMPARE(e.audio->input(), avSource_);
        QCOMPARE(e.video->input(), avSource_);
        QCOMPARE(e.group->profile()->name(), e.encoder->profileCollection()->item(0)->name());
        QCOMPARE(e.encoder->file()->localFileName(), output);

        // stop() returns only when the run has ended: the state is checked right after it, without
        // waiting, and the file is opened next.
        e.encoder->stop();
        QCOMPARE(e.encoder->runState(), std::int32_t(RunStateStopped));
        QCOMPARE(e.encoder->lastError(), QString());
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        // One picture less than the source is accepted: 2000 - 33 - 1 = 1966 ms.
        QVERIFY(file.find(AVMEDIA_TYPE_VIDEO)->durationMs() >= kSourceMs - 1000 / 30 - 1);
    }

    void successReplacesExistingOutputAndRunsAgain()
    {
        // No extension: the path is used exactly as given.
        const QString output = dir_.filePath(QStringLiteral("replaced"));
        makeTextFile(output, QStringLiteral("old contents"));
        WiredEncoder e(profiles_);
        e.setUp(audioSource_, output, profileIndex("Audio for voice (24 Kbps, mono)"));
        // The first run replaces a text file, the second the output of the first. The same encoder
        // is started again with no new set-up, so a finished run must leave its configuration
        // usable.
        for (int run = 0; run < 2; ++run) {
            e.encoder->start();
            QVERIFY(e.waitStopped());
            QCOMPARE(e.encoder->lastError(), QString());
            const ProbedFile file = probeFile(output);
            QVERIFY(file.opened);
            QCOMPARE(file.format, QStringLiteral("asf"));
        }
        QVERIFY(!QFile::exists(output + QStringLiteral(".wmv")));
        // Hidden is needed because names with a leading dot are otherwise left out by QDir, and
        // the list would be empty whether or not something was left behind.
        const QStringList leftovers =
            QDir(dir_.path()).entryList({QStringLiteral(".tw*.tmp")}, QDir::Files | QDir::Hidden);
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(' ')));
    }

    // A file made at the output while the run goes on: replaced as any other, or left alone by an
    // encoder told never to replace one, and then the run says so and keeps nothing of its own.
    void fileMadeDuringTheRun_data()
    {
        QTest::addColumn<bool>("replaceExisting");
        QTest::newRow("replaced") << true;
        QTest::newRow("left as it was") << false;
    }
    void fileMadeDuringTheRun()
    {
        QFETCH(bool, replaceExisting);
        const QString output = dir_.filePath(QStringLiteral("appeared-%1.wmv").arg(replaceExisting));
        WiredEncoder e(profiles_, 0, replaceExisting);
        e.setUp(avSource_, output, 0, false); // runs on at the source's end until stopped
        e.encoder->start();
        QVERIFY(e.waitArchived(kSourceMs - 100)); // written, not only encoded
        // Made after start() has accepted the output path and before stop() finishes the file, so
        // only a check at the end of the run can notice it.
        makeTextFile(output, QStringLiteral("made meanwhile"));
        e.encoder->stop();
        QCOMPARE(e.encoder->runState(), std::int32_t(RunStateStopped));
        if (replaceExisting) {
            QCOMPARE(e.encoder->lastError(), QString());
            QCOMPARE(probeFile(output).format, QStringLiteral("asf"));
        } else {
            // The refusal is reported through lastError() and not thrown by stop(): the run still
            // ends in the stopped state, checked above for both rows.
            QVERIFY2(e.encoder->lastError().contains(QStringLiteral("is already there")),
                     qPrintable(e.encoder->lastError()));
            QFile file(output);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("made meanwhile"));
        }
        const QStringList leftovers =
            QDir(dir_.path()).entryList({QStringLiteral(".tw*.tmp")}, QDir::Files | QDir::Hidden);
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(' ')));
    }

    // The limit is in KiB, so 160 allows files of 163840 bytes. It has to be far below what the
    // whole source needs, or the run would end without the error. The last column tells whether
    // enough fits for a file that can be opened.
    void writeFailurePartWayKeepsAFinishedFile_data()
    {
        QTest::addColumn<QString>("sourceKind");
        QTest::addColumn<int>("workers");
        QTest::addColumn<int>("limitKiB");
        QTest::addColumn<bool>("kept");
        QTest::newRow("one stream, video and audio") << "long" << 1 << 160 << true;
        QTest::newRow("segments, video and audio") << "long" << 3 << 160 << true;
        QTest::newRow("one stream, audio only") << "long audio" << 1 << 24 << true;
        // Less than the writer holds before its first write: not even the header is whole.
        QTest::newRow("nothing whole: the header did not fit") << "long" << 1 << 2 << false;
    }
    void writeFailurePartWayKeepsAFinishedFile()
    {
        QFETCH(QString, sourceKind);
        QFETCH(int, workers);
        QFETCH(int, limitKiB);
        QFETCH(bool, kept);
        constexpr int kLongMs = 6000;
        const bool audioOnly = sourceKind == QLatin1String("long audio");
        const QString source =
            audioOnly ? makeAudioOnly(dir_.filePath(QStringLiteral("long-audio.mkv")), 20000, 44100, 2)
                      : makeVideoWithAudio(dir_.filePath(QStringLiteral("long.mkv")), kLongMs, 320, 240, 30);
        // A folder for each row, so its list of files shows exactly what this run left there.
        const QString folder =
            dir_.filePath(QStringLiteral("full-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
        QVERIFY(QDir().mkpath(folder));
        const QString output = QDir(folder).filePath(QStringLiteral("out.wmv"));
        const QString profiles = dir_.filePath(QStringLiteral("full-profiles"));
        // Key frames every second: segments on three threads.
        writeProfile(profiles, QStringLiteral("Fills the disk"), videoSettings("wmv2", 1000, 320, 240, 30, 1),
                     audioSettings(128, 44100, 2));
        WiredEncoder e(profiles, workers);
        // The profile is looked up by name, since its position in the collection also depends on
        // the other profiles there.
        e.setUp(source, output, profileWhere(*e.encoder->profileCollection(), [](const QString& name) {
                    return name == QLatin1String("Fills the disk");
                }));
        {
            // The limit object lives only inside this block. It is destroyed before the checks,
            // and also when QVERIFY returns early, so the limit does not reach the rows that
            // follow.
            const FileSizeLimit limit(rlim_t(limitKiB) * 1024);
            e.encoder->start();
            QVERIFY(e.waitStopped(60000));
        }
        const QString error = e.encoder->lastError();
        QVERIFY2(error.contains(QStringLiteral("File too large")), qPrintable(error));
        // Hidden files are part of the list, so a temporary file that was not cleaned up fails
        // this check in either case.
        QCOMPARE(filesIn(folder), kept ? QStringList{QStringLiteral("out.wmv")} : QStringList());
        if (!kept) {
            QVERIFY2(error.endsWith(QStringLiteral("; nothing of the output could be kept")),
                     qPrintable(error));
            return;
        }
        // Anchored at the end of the message, with one digit after the point. From "; the first
        // 1.4 s were kept" the captured text is 1.4, compared below as 1400 ms.
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("; the first (\\d+\\.\\d) s were kept$")).match(error);
        QVERIFY2(match.hasMatch(), qPrintable(error));
        const double seconds = match.captured(1).toDouble();
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QVERIFY2(file.durationMs > 300, qPrintable(QString::number(file.durationMs)));
        // The latest end over all streams. Sound and pictures need not stop together, and the kept
        // length is measured to the later one.
        std::int64_t end = 0;
        for (const ProbedStream& s : file.streams) {
            QCOMPARE(s.decodeErrors, 0);
            end = std::max(end, s.endMs);
        }
        // The message says what the packets hold, and so does the header, which a reader takes
        // from where the first picture is shown (a frame in, at most): 0.1 s is less than the
        // second or so of the fault.
        QVERIFY2(std::abs(seconds * 1000 - end) <= 50,
                 qPrintable(QStringLiteral("%1 s said, the packets end at %2 ms").arg(seconds).arg(end)));
        QVERIFY2(std::abs(file.durationMs - end) <= 100,
                 qPrintable(QStringLiteral("the header gives %1 ms, the packets end at %2")
                                .arg(file.durationMs)
                                .arg(end)));
        if (const ProbedStream* video = file.find(AVMEDIA_TYPE_VIDEO)) {
            QCOMPARE(video->decodedFrames, video->packets); // every picture decodes
            // The pictures reach as far as the sound, within an audio frame and a picture.
            QVERIFY2(std::abs(video->endMs - end) <= 2048 * 1000 / 44100 + 1000 / 30 + 2,
                     qPrintable(QStringLiteral("pictures to %1 ms of %2").arg(video->endMs).arg(end)));
        } else {
            QVERIFY(audioOnly);
        }
    }

    // The worker count picks the way of encoding: 1 writes one stream from start to end, 3 cuts
    // the source into segments, and 0 leaves the number of threads to the encoder. Joins between
    // segments must neither add to the duration nor take from it.
    void archivedDurationEndsAtTheSourcesEnd_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("durationMs");
        QTest::addColumn<int>("workers");
        QTest::newRow("sound alone, 10 s, one stream") << "audio" << 10000 << 1;
        // MPEG audio's frames and the encoder's do not end together with the source.
        QTest::newRow("MPEG sound alone, 30 s, one stream") << "mp2" << 30000 << 1;
        QTest::newRow("MPEG sound alone, 25 s, all threads") << "mp2" << 25000 << 0;
        QTest::newRow("sound alone, 12 s, all threads") << "audio" << 12000 << 0;
        QTest::newRow("sound alone, 25 s, all threads") << "audio" << 25000 << 0;
        QTest::newRow("sound alone, 30 s, one stream") << "audio" << 30000 << 1;
        QTest::newRow("pictures alone, 6 s, one stream") << "video" << 6000 << 1;
        QTest::newRow("pictures alone, 6 s, segments") << "video" << 6000 << 3;
        QTest::newRow("both, 6 s, one stream") << "av" << 6000 << 1;
        QTest::newRow("both, 6 s, segments") << "av" << 6000 << 3;
    }
    void archivedDurationEndsAtTheSourcesEnd()
    {
        QFETCH(QString, kind);
        QFETCH(int, durationMs);
        QFETCH(int, workers);
        MediaOptions o;
        o.durationMs = durationMs;
        // "audio" and "mp2" both give a file without pictures, and "mp2" also changes the codec of
        // the sound. "av" sets both flags.
        o.video = kind == QLatin1String("video") || kind == QLatin1String("av");
        o.audio = kind != QLatin1String("video");
        if (kind == QLatin1String("mp2"))
            o.audioCodec = AudioCodec::Mp2;
        o.width = 320;
        o.height = 240;
        o.fps = 30;
        o.sampleRate = 44100;
        // The tag becomes part of both file names, so each row has its own source and its own
        // output.
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_').remove(',');
        const QString source = makeMedia(dir_.filePath(QStringLiteral("whole-%1.mkv").arg(tag)), o);
        const QString output = dir_.filePath(QStringLiteral("whole-%1.wmv").arg(tag));
        const QString profiles = dir_.filePath(QStringLiteral("whole-profiles"));
        // Key frames every second: segments on three threads.
        writeProfile(profiles, QStringLiteral("Whole"), videoSettings("wmv2", 300, 320, 240, 30, 1),
                     audioSettings(64, 44100, 2));
        WiredEncoder e(profiles, workers);
        e.setUp(source, output, profileWhere(*e.encoder->profileCollection(), [](const QString& name) {
                    return name == QLatin1String("Whole");
                }));
        e.encoder->start();
        QVERIFY(e.waitStopped(60000));
        QCOMPARE(e.encoder->lastError(), QString());
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        std::int64_t end = 0;
        for (const ProbedStream& s : file.streams)
            end = std::max(end, s.endMs);
        // The window shows whole seconds of what was written against whole seconds of the
        // source: the last figure must come to the source's own.
        const std::int64_t archived = e.archivedMs();
        // For a source of 6000 ms this accepts 6000 to 6999: never less than the source, and the
        // same number of whole seconds. 5990 ms would show as 5 s and fail.
        QVERIFY2(archived >= durationMs && archived / 1000 == durationMs / 1000,
                 qPrintable(QStringLiteral("%1 ms archived of %2").arg(archived).arg(durationMs)));
        // Compares the figure with the file itself, so a duration that is merely copied from the
        // source would not pass if the packets ended elsewhere.
        QVERIFY2(std::abs(archived - end) <= 50,
                 qPrintable(QStringLiteral("%1 ms archived, the packets end at %2").arg(archived).arg(end)));
    }

    void separateAudioAndVideoSources()
    {
        const QString output = dir_.filePath(QStringLiteral("two-sources.wmv"));
        WiredEncoder e(profiles_);
        // setUp() gives both inputs the same file, so the sound's input has to be replaced after
        // it. The first file has no sound, so a second stream in the output can only come from the
        // other source.
        e.setUp(videoSource_, output);
        e.audio->setInput(audioSource_, {}, {});
        e.encoder->start();
        QVERIFY(e.waitStopped());
        QCOMPARE(e.encoder->lastError(), QString());
        const ProbedFile file = probeFile(output);
        QCOMPARE(int(file.streams.size()), 2);
        QCOMPARE(file.find(AVMEDIA_TYPE_AUDIO)->channels, 2);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The include after it brings in
// the code moc generates for a Q_OBJECT class declared in a .cpp file; the program does not link
// without it.
QTEST_GUILESS_MAIN(TestEncode)
#include "test_encode.moc"

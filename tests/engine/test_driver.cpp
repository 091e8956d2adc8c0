// tamblework-encode, run as a user's script runs it.
#include "engine/driver/console.h"
#include "engine/profiles.h"
#include "engine/run/segment_plan.h"
#include "tests/engine/driver_process.h"
#include "tests/engine/output_probe.h"
#include "tests/support/media_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <QElapsedTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tw::test;

namespace {

class TestDriver : public QObject
{
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    DriverProcess driver_;
    QString source_;

    DriverResult run(const QStringList& args) { return driver_.run(args); }
    static QString lastLine(const QString& text) { return text.trimmed().split('\n').last(); }
    // A source that takes a while on one thread, made once.
    QString thirtySeconds()
    {
        const QString path = dir_.filePath(QStringLiteral("long.mkv"));
        if (!QFileInfo::exists(path))
            makeVideoWithAudio(path, 30000, 320, 240, 30);
        return path;
    }
    static bool isKind(const QString& path, mode_t kind)
    {
        struct stat info = {};
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && (info.st_mode & S_IFMT) == kind;
    }

    // The two ways a source comes through a pipe, as rows of a test's data.
    static void pipeKinds()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("- (standard input)") << "-";
        QTest::newRow("named pipe") << "pipe";
    }
    // An MPEG-TS with sound: a container read from its start to its end, never seeking.
    static QString makePipedMedia(const QString& path, int durationMs)
    {
        MediaOptions o;
        o.container = QStringLiteral("mpegts");
        o.audioCodec = AudioCodec::Mp2;
        o.durationMs = durationMs;
        o.width = 320;
        o.height = 240;
        o.fps = 25;
        return makeMedia(path, o);
    }
    // Starts the driver on `file` given through a pipe of `kind`, encoding to `output`: its
    // standard input, or a named pipe made in `folder` that `writer` fills. With `holdOpen` the
    // pipe stays open once the file is in, as a capture that stalls keeps it. `source` is the
    // name the driver was given; on a failure the test has failed and `process` may not run.
    void startPiped(const QString& kind, const QString& file, const QString& folder, const QString& output,
                    bool holdOpen, QProcess& writer, QProcess& process, QString& source)
    {
        source = QStringLiteral("-");
        if (kind == QLatin1String("-")) {
            if (!holdOpen)
                process.setStandardInputFile(file);
        } else {
            source = folder + QStringLiteral("/in.fifo");
            QCOMPARE(::mkfifo(QFile::encodeName(source).constData(), 0600), 0);
            // The pipe is $1, the file $2; the writer holding it open waits on its own input.
            writer.start(QStringLiteral("sh"),
                         {QStringLiteral("-c"),
                          holdOpen ? QStringLiteral("exec 3>\"$1\"; cat \"$2\" >&3; read x")
                                   : QStringLiteral("cat \"$2\" > \"$1\""),
                          QStringLiteral("sh"), source, file});
            QVERIFY(writer.waitForStarted());
        }
        driver_.start(process, {source, output});
        QVERIFY(process.waitForStarted());
        if (kind == QLatin1String("-") && holdOpen) {
            QFile bytes(file);
            QVERIFY(bytes.open(QIODevice::ReadOnly));
            process.write(bytes.readAll());
        }
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid() && driver_.isValid());
        source_ = makeVideoWithAudio(dir_.filePath(QStringLiteral("clip.mkv")), 2000);
    }

    void listShowsIndexTabName()
    {
        const DriverResult r = run({QStringLiteral("--list")});
        QCOMPARE(r.exitCode, 0);
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        const auto& builtIns = tw::engine::builtInProfiles();
        QCOMPARE(lines.size(), int(builtIns.size()));
        for (int i = 0; i < lines.size(); ++i)
            QCOMPARE(lines[i], QStringLiteral("%1\t%2").arg(i).arg(builtIns[std::size_t(i)].name));
    }

    void listNamesLeftOutCustomProfiles()
    {
        const QString folder = driver_.home() + QStringLiteral("/data/tamblework/profiles");
        QVERIFY(QDir().mkpath(folder));
        makeTextFile(folder + QStringLiteral("/broken.json"), QStringLiteral("{ not json"));
        const DriverResult r = run({QStringLiteral("--list")});
        QFile::remove(folder + QStringLiteral("/broken.json"));
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.err.contains(QStringLiteral("broken.json")), qPrintable(r.err));
    }

    // A custom profile's name with a newline and an escape sequence stays on its one line of
    // --list, and reaches the terminal as text.
    void controlCharactersInProfileNames()
    {
        const QString folder = driver_.home() + QStringLiteral("/data/tamblework/profiles");
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + QStringLiteral("/evil.json");
        makeTextFile(file,
                     QStringLiteral("{\"name\": \"Two\\nlines \\u001b[31mred\", \"description\": "
                                    "\"x\\u001b[2J\", \"audio\": {\"codec\": \"wmav2\", \"bitrateKbps\": 32, "
                                    "\"sampleRate\": 22050, \"channels\": 1}}"));
        const DriverResult list = run({QStringLiteral("--list")});
        const DriverResult details =
            run({QStringLiteral("--details"), QStringLiteral("two\nLINES \x1b[31mred")});
        QFile::remove(file);
        QCOMPARE(list.exitCode, 0);
        const QStringList lines = list.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), int(tw::engine::builtInProfiles().size()) + 1);
        QCOMPARE(lines.last().section('\t', 1), QStringLiteral("Two\\x0Alines \\x1B[31mred"));
        QCOMPARE(details.exitCode, 0);
        QVERIFY2(details.out.contains(QStringLiteral("Name: Two\\x0Alines \\x1B[31mred\n")),
                 qPrintable(details.out));
        QVERIFY(!details.out.contains(QChar(0x1B)));
    }

    void details_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("by index") << "17" << 0;
        QTest::newRow("by name") << "Audio for voice (24 Kbps, mono)" << 0;
        QTest::newRow("by name, the case aside") << "audio FOR voice (24 kbps, MONO)" << 0;
    }
    void details()
    {
        QFETCH(QString, which);
        QFETCH(int, exitCode);
        const DriverResult r = run({QStringLiteral("--details"), which});
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY(r.out.contains(QStringLiteral("Name: Audio for voice (24 Kbps, mono)")));
    }

    void informational_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("start");
        QTest::newRow("--help") << QStringList{"--help"} << "Usage:";
        QTest::newRow("-h among other arguments") << QStringList{"a", "-h", "--bogus"} << "Usage:";
        QTest::newRow("--version") << QStringList{"--version"} << "tamblework-encode " TW_VERSION "\n";
    }
    void informational()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, start);
        const DriverResult r = run(args);
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.startsWith(start), qPrintable(r.out));
        QVERIFY(r.err.isEmpty());
    }

    // Every library the driver loads costs its start-up the loader's binding of its symbols: it
    // loads those of the engine alone, none of the window's.
    void loadsNoWindowLibraries()
    {
        QProcess process;
        driver_.prepare(process);
        QProcessEnvironment env = process.processEnvironment();
        env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TW_ENCODE_DRIVER), {QStringLiteral("--version")});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        const QString loaded = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(loaded.contains(QStringLiteral("libQt6Core.so")), qPrintable(loaded.left(2000)));
        for (const char* window : {"libQt6Gui.so", "libQt6Widgets.so", "libQt6Multimedia.so"})
            QVERIFY2(!loaded.contains(QLatin1String(window)), window);
    }

    // A wrong command line: one line naming the fault, one pointing to --help, exit status 2.
    void commandLineErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        const QString last = QString::number(tw::engine::builtInProfiles().size() - 1);
        QTest::newRow("unknown option") << QStringList{"--bogus", "a", "b"} << "unknown option '--bogus'";
        QTest::newRow("unknown short option") << QStringList{"-x", "a", "b"} << "unknown option '-x'";
        QTest::newRow("threads not a number") << QStringList{"--threads", "x", "a", "b"}
                                              << "invalid value 'x' for --threads: a whole number, 0 or more";
        QTest::newRow("threads negative") << QStringList{"--threads=-2", "a", "b"}
                                          << "invalid value '-2' for --threads: a whole number, 0 or more";
        QTest::newRow("jobs not a number") << QStringList{"--jobs", "two", "-o", "d", "a"}
                                           << "invalid value 'two' for --jobs: a whole number, 0 or more";
        QTest::newRow("option without value")
            << QStringList{"a", "b", "--title"} << "option '--title' needs a value";
        QTest::newRow("flag given a value") << QStringList{"--list=yes"} << "option '--list' takes no value";
        QTest::newRow("no arguments") << QStringList{} << "missing SOURCE and OUTPUT";
        QTest::newRow("missing OUTPUT") << QStringList{"a"} << "missing OUTPUT after 'a'";
        QTest::newRow("three files") << QStringList{"a", "b", "c"}
                                     << "too many files: SOURCE OUTPUT converts one; several sources need "
                                        "--output-dir DIR";
        QTest::newRow("empty SOURCE") << QStringList{"", "b"} << "empty SOURCE path";
        QTest::newRow("empty OUTPUT") << QStringList{"a", ""} << "empty OUTPUT path";
        QTest::newRow("profile out of range") << QStringList{"--profile", "999", "a", "b"}
                                              << "no profile 999: the profiles are numbered 0 to " + last;
        QTest::newRow("profile negative") << QStringList{"--profile", "-1", "a", "b"}
                                          << "no profile -1: the profiles are numbered 0 to " + last;
        QTest::newRow("profile unknown by name")
            << QStringList{"--profile", "No such profile", "a", "b"}
            << "no profile named \"No such profile\" (--list shows them)";
        QTest::newRow("details out of range")
            << QStringList{"--details", "999"} << "no profile 999: the profiles are numbered 0 to " + last;
        QTest::newRow("details unknown by name")
            << QStringList{"--details", "Nope"} << "no profile named \"Nope\" (--list shows them)";
        QTest::newRow("list with files") << QStringList{"--list", "a"} << "--list takes no files";
        QTest::newRow("batch option for one file")
            << QStringList{"--dry-run", "a", "b"} << "--dry-run goes with --output-dir";
        QTest::newRow("empty output folder") << QStringList{"-o", "", "a"} << "empty path for --output-dir";
        QTest::newRow("output folder without sources")
            << QStringList{"--output-dir", "d"} << "missing SOURCE: give the files or folders to convert";
        QTest::newRow("empty source in a batch") << QStringList{"-o", "d", "a", ""} << "empty SOURCE path";
        QTest::newRow("standard input in a batch")
            << QStringList{"-o", "d", "a", "-"}
            << "'-' (standard input) is one source: SOURCE OUTPUT converts it";
    }
    void commandLineErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const DriverResult r = run(args);
        QCOMPARE(r.exitCode, 2);
        const QStringList lines = r.err.split('\n');
        QCOMPARE(lines.value(0), QStringLiteral("tamblework-encode: ") + message);
        QCOMPARE(lines.value(1), QStringLiteral("Try 'tamblework-encode --help' for more information."));
        QVERIFY(r.out.isEmpty());
    }

    // An existing output: -n refuses it and leaves it as it was; -y, the default, replaces it.
    void existingOutput_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("default") << QStringList{} << true;
        QTest::newRow("-n") << QStringList{"-n"} << false;
        QTest::newRow("--no-overwrite") << QStringList{"--no-overwrite"} << false;
        QTest::newRow("-y") << QStringList{"-y"} << true;
        QTest::newRow("-n, then -y") << QStringList{"-n", "--overwrite"} << true;
    }
    void existingOutput()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, replaced);
        const QString output = dir_.filePath(QStringLiteral("existing.wmv"));
        makeTextFile(output, QStringLiteral("keep me"));
        const DriverResult r = run(options + QStringList{source_, output});
        QCOMPARE(r.exitCode, replaced ? 0 : 1);
        if (replaced) {
            QVERIFY(probeFile(output).opened);
        } else {
            QFile file(output);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("keep me"));
            QCOMPARE(lastLine(r.err),
                     QStringLiteral("tamblework-encode: '%1' exists: not overwritten (--no-overwrite)")
                         .arg(output));
            QCOMPARE(
                QDir(dir_.path()).entryList({QStringLiteral(".existing.wmv*")}, QDir::Hidden | QDir::Files),
                QStringList());
        }
    }

    // Whatever the output path is, what it names gets the file, and what it is stays: a link
    // stays a link to its file, a pipe a pipe, a device a device. What cannot take a file is
    // refused with its reason, and nothing is left behind.
    void outputKinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message"); // the last line, on a failure
        QTest::newRow("regular file") << "regular" << 0 << QString();
        QTest::newRow("link to a file") << "link" << 0 << QString();
        QTest::newRow("dangling link") << "dangling" << 0 << QString();
        QTest::newRow("named pipe with a reader") << "pipe" << 0 << QString();
        QTest::newRow("- read by a child process") << "-" << 0 << QString();
        QTest::newRow("character device") << "device" << 0 << QString();
        QTest::newRow("folder") << "folder" << 1 << "The output \"%1\" is a folder, not a file";
        QTest::newRow("missing folder") << "missing" << 1 << "The output folder \"%2/gone\" does not exist";
        QTest::newRow("link into a missing folder")
            << "link into nowhere" << 1
            << "The output \"%1\" is a link to \"%2/gone/target.wmv\", in a folder \"%2/gone\" that does not "
               "exist";
        QTest::newRow("named pipe whose reader leaves") << "pipe closed early" << 1 << QString();
    }
    void outputKinds()
    {
        QFETCH(QString, kind);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QTemporaryDir here;
        QVERIFY(here.isValid());
        QString output = here.filePath(QStringLiteral("out.wmv"));
        const QString target = here.filePath(QStringLiteral("target.wmv"));
        QString result = output; // the file that receives the encode
        QProcess reader;         // reads a pipe into `result`
        QProcess process;
        if (kind == QLatin1String("regular")) {
            makeTextFile(output, QStringLiteral("old"));
        } else if (kind == QLatin1String("link") || kind == QLatin1String("dangling")) {
            if (kind == QLatin1String("link"))
                makeTextFile(target, QStringLiteral("old"));
            QVERIFY(QFile::link(QStringLiteral("target.wmv"), output));
            result = target;
        } else if (kind == QLatin1String("link into nowhere")) {
            QVERIFY(QFile::link(QStringLiteral("gone/target.wmv"), output));
        } else if (kind.startsWith(QLatin1String("pipe"))) {
            QCOMPARE(::mkfifo(QFile::encodeName(output).constData(), 0600), 0);
            result = here.filePath(QStringLiteral("read.wmv"));
            reader.setStandardOutputFile(result);
            // A reader that leaves after a few bytes, as `head` does.
            if (kind == QLatin1String("pipe closed early"))
                reader.start(QStringLiteral("head"), {QStringLiteral("-c"), QStringLiteral("100"), output});
            else
                reader.start(QStringLiteral("cat"), {output});
            QVERIFY(reader.waitForStarted());
        } else if (kind == QLatin1String("-")) {
            output = QStringLiteral("-");
            result = here.filePath(QStringLiteral("read.wmv"));
            process.setStandardOutputProcess(&reader);
            reader.setStandardOutputFile(result);
            reader.start(QStringLiteral("cat"), QStringList());
            QVERIFY(reader.waitForStarted());
        } else if (kind == QLatin1String("device")) {
            output = result = QStringLiteral("/dev/null");
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(output));
        } else if (kind == QLatin1String("missing")) {
            output = here.filePath(QStringLiteral("gone/out.wmv"));
        }

        // A reader that leaves only fails the run once the pipe is full: an output the pipe
        // holds whole is written before the reader has gone, however soon it goes.
        QString source = source_;
        if (kind == QLatin1String("pipe closed early")) {
            int ends[2];
            QCOMPARE(::pipe(ends), 0);
            const int capacity = ::fcntl(ends[0], F_GETPIPE_SZ);
            ::close(ends[0]);
            ::close(ends[1]);
            QVERIFY(capacity > 0);
            // The default profile writes some 32 KB a second of this clip.
            const int ms = std::max(8000, int(std::int64_t(capacity) * 4 * 1000 / 32000));
            source = makeVideoWithAudio(here.filePath(QStringLiteral("long.mkv")), ms);
        }
        driver_.start(process, {source, output});
        QVERIFY(process.waitForFinished(60000));
        if (reader.state() != QProcess::NotRunning) {
            reader.closeWriteChannel();
            QVERIFY(reader.waitForFinished(10000));
        }
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitCode(), exitCode);
        if (!message.isEmpty())
            QCOMPARE(lastLine(err),
                     QStringLiteral("tamblework-encode: ") + QString(message)
                                                                 .replace(QStringLiteral("%1"), output)
                                                                 .replace(QStringLiteral("%2"), here.path()));
        if (exitCode == 0 && kind != QLatin1String("device")) {
            const ProbedFile file = probeFile(result);
            QVERIFY2(file.opened, qPrintable(err));
            const ProbedStream* video = file.find(AVMEDIA_TYPE_VIDEO);
            QVERIFY(video && file.find(AVMEDIA_TYPE_AUDIO));
            QVERIFY2(std::abs(video->endMs - 2000) < 200, qPrintable(QString::number(video->endMs)));
            QCOMPARE(video->decodeErrors, 0);
        }
        if (kind == QLatin1String("pipe closed early"))
            QVERIFY2(err.contains(QStringLiteral(": Broken pipe; ")) &&
                         err.contains(QStringLiteral(" s had been written into it")),
                     qPrintable(err));
        // What the path was, it still is.
        if (kind == QLatin1String("link") || kind.startsWith(QLatin1String("dangling")) ||
            kind == QLatin1String("link into nowhere"))
            QVERIFY(isKind(output, S_IFLNK));
        if (kind.startsWith(QLatin1String("pipe")))
            QVERIFY(isKind(output, S_IFIFO));
        if (kind == QLatin1String("device"))
            QVERIFY(isKind(output, S_IFCHR));
        if (kind == QLatin1String("folder"))
            QVERIFY(isKind(output, S_IFDIR));
        // No temporary file anywhere, and nothing made where the run was refused.
        QStringList expected{QStringLiteral("out.wmv")};
        if (result == target && exitCode == 0)
            expected << QStringLiteral("target.wmv");
        if (result.endsWith(QStringLiteral("read.wmv")))
            expected << QStringLiteral("read.wmv");
        if (source != source_)
            expected << QStringLiteral("long.mkv");
        if (kind == QLatin1String("-"))
            expected.removeOne(QStringLiteral("out.wmv"));
        if (kind == QLatin1String("missing") || kind == QLatin1String("device"))
            expected.clear();
        expected.sort();
        QCOMPARE(
            QDir(here.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
            expected);
    }

    // Standard input and a named pipe are read once, as one stream in order, whatever the
    // threads: the whole source reaches the output, and the writer of the pipe is never cut
    // off. Progress then tells what was written, without a percent.
    void sourcesReadAsOneStream_data() { pipeKinds(); }
    void sourcesReadAsOneStream()
    {
        QFETCH(QString, kind);
        QTemporaryDir here;
        QVERIFY(here.isValid());
        const QString file = makePipedMedia(here.filePath(QStringLiteral("four.ts")), 4000);
        const QString output = here.filePath(QStringLiteral("piped.wmv"));
        QProcess writer, process;
        QString source;
        startPiped(kind, file, here.path(), output, false, writer, process, source);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(process.waitForFinished(60000));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitCode(), 0);
        if (kind != QLatin1String("-")) {
            QVERIFY(writer.waitForFinished(10000));
            QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
            QCOMPARE(writer.exitCode(), 0);
        }
        const ProbedFile result = probeFile(output);
        QVERIFY2(result.opened, qPrintable(err));
        const ProbedStream* video = result.find(AVMEDIA_TYPE_VIDEO);
        const ProbedStream* audio = result.find(AVMEDIA_TYPE_AUDIO);
        QVERIFY(video && audio);
        QVERIFY2(std::abs(video->durationMs() - 4000) < 200,
                 qPrintable(QString::number(video->durationMs())));
        QVERIFY2(std::abs(audio->durationMs() - 4000) < 200,
                 qPrintable(QString::number(audio->durationMs())));
        QVERIFY2(QRegularExpression(QStringLiteral("^00:00:0[34] written  elapsed \\d\\d:\\d\\d:\\d\\d  "))
                     .match(lastLine(err))
                     .hasMatch(),
                 qPrintable(err));
        QVERIFY(!err.contains(QLatin1Char('%')));
    }

    // Ctrl-C while a piped source has given part of itself and its writer, still there, has
    // nothing more yet (a capture that stalls): the stop does not wait for the writer, the part
    // encoded is kept, and the line says how much without a length the pipe never told.
    void stopWhileAPipedSourceWaits_data() { pipeKinds(); }
    void stopWhileAPipedSourceWaits()
    {
        QFETCH(QString, kind);
        QTemporaryDir here;
        QVERIFY(here.isValid());
        // Half of it is more than the probe of its streams reads.
        const QString file = makePipedMedia(here.filePath(QStringLiteral("sixteen.ts")), 16000);
        QFile whole(file);
        QVERIFY(whole.open(QIODevice::ReadOnly));
        const QByteArray firstHalf = whole.read(whole.size() / 2);
        const QString half = here.filePath(QStringLiteral("half.ts"));
        QFile halfFile(half);
        QVERIFY(halfFile.open(QIODevice::WriteOnly) && halfFile.write(firstHalf) == firstHalf.size());
        halfFile.close();
        const QString output = here.filePath(QStringLiteral("held.wmv"));
        QProcess writer, process;
        QString source;
        startPiped(kind, half, here.path(), output, true, writer, process, source);
        if (QTest::currentTestFailed())
            return;
        // Once the progress tells of seconds written, the run waits for the rest.
        QString err;
        const auto written = [&] {
            err += QString::fromUtf8(process.readAllStandardError());
            return QRegularExpression(QStringLiteral("00:00:0[1-9] written")).match(err).hasMatch();
        };
        QTRY_VERIFY_WITH_TIMEOUT(written() || process.state() == QProcess::NotRunning, 20000);
        QVERIFY2(process.state() == QProcess::Running, qPrintable(err));
        ::kill(pid_t(process.processId()), SIGINT);
        const bool ended = process.waitForFinished(20000);
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        writer.kill();
        writer.waitForFinished();
        QVERIFY2(ended, "the stop waited for the pipe's writer");
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 130);
        err += QString::fromUtf8(process.readAllStandardError());
        const ProbedFile result = probeFile(output);
        QVERIFY2(result.opened, qPrintable(err));
        QVERIFY(result.durationMs > 0 && result.durationMs < 9000);
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^stopped    %1 -> %2: 00:00:0\\d kept$")
                         .arg(QRegularExpression::escape(source), QRegularExpression::escape(output)))
                     .match(lastLine(err))
                     .hasMatch(),
                 qPrintable(err));
    }

    // Ctrl-C while the streams of a piped source are still being looked for: its writer gave a
    // few bytes and stalls, or has not come at all. The stop ends the look at once, nothing is
    // written, and the line says so.
    void stopWhileAPipedSourceIsProbed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("early");
        QTest::newRow("- (standard input)") << "-" << false;
        QTest::newRow("named pipe, a few bytes") << "pipe" << false;
        QTest::newRow("named pipe, no writer yet") << "nobody" << false;
        // As soon as the driver catches the signal, before its watch or its run have begun.
        QTest::newRow("- (standard input), interrupted early") << "-" << true;
    }
    void stopWhileAPipedSourceIsProbed()
    {
        QFETCH(QString, kind);
        QFETCH(bool, early);
        QTemporaryDir here;
        QVERIFY(here.isValid());
        QFile whole(makePipedMedia(here.filePath(QStringLiteral("one.ts")), 1000));
        QVERIFY(whole.open(QIODevice::ReadOnly));
        // Too little for the streams to be found: the look waits for more.
        const QByteArray few = whole.read(2 * 188);
        const QString fewPath = here.filePath(QStringLiteral("few.ts"));
        QFile fewFile(fewPath);
        QVERIFY(fewFile.open(QIODevice::WriteOnly) && fewFile.write(few) == few.size());
        fewFile.close();
        const QString output = here.filePath(QStringLiteral("none.wmv"));
        QProcess writer, process;
        QString source;
        if (kind == QLatin1String("nobody")) {
            source = here.filePath(QStringLiteral("in.fifo"));
            QCOMPARE(::mkfifo(QFile::encodeName(source).constData(), 0600), 0);
            driver_.start(process, {source, output});
            QVERIFY(process.waitForStarted());
        } else {
            startPiped(kind, fewPath, here.path(), output, true, writer, process, source);
            if (QTest::currentTestFailed())
                return;
        }
        // The thread that takes the interrupt starts just before the run does: from then on the
        // driver is past its start-up, and looking at the source.
        const QString tasks = QStringLiteral("/proc/%1/task").arg(process.processId());
        const auto watching = [&] {
            for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
                if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "tw-interrupts")
                    return true;
            }
            return false;
        };
        // The signals a process catches are a mask in its status, SIGINT the second bit.
        const auto catching = [&] {
            QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
            if (!status.open(QIODevice::ReadOnly))
                return false;
            for (const QByteArray& line : status.readAll().split('\n'))
                if (line.startsWith("SigCgt:"))
                    return ((line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGINT - 1)) & 1) != 0;
            return false;
        };
        if (early) {
            // Looked at closely, not at the event loop's pace: the moment passes within
            // milliseconds.
            QElapsedTimer waited;
            waited.start();
            while (!catching() && waited.elapsed() < 20000)
                ::usleep(200);
            QVERIFY(catching());
        } else
            QTRY_VERIFY_WITH_TIMEOUT(watching() || process.state() == QProcess::NotRunning, 20000);
        QVERIFY2(process.state() == QProcess::Running, qPrintable(process.readAllStandardError()));
        ::kill(pid_t(process.processId()), SIGINT);
        const bool ended = process.waitForFinished(20000);
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        writer.kill();
        writer.waitForFinished();
        QVERIFY2(ended, "the stop waited for the pipe's writer");
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 130);
        QVERIFY2(lastLine(err) == QStringLiteral("stopped    %1 -> %2: nothing written").arg(source, output),
                 qPrintable(err));
        QVERIFY(!QFileInfo::exists(output));
    }

    // A name that is not UTF-8 (a Latin-1 "café" from an old disk) is used as the bytes it is,
    // for the source and the output; a message shows the byte escaped.
    void latin1Names()
    {
        QTemporaryDir here;
        QVERIFY(here.isValid());
        const QByteArray folder = QFile::encodeName(here.path());
        const QByteArray source = folder + "/caf\xe9.mkv", output = folder + "/caf\xe9.wmv";
        QCOMPARE(
            ::rename(QFile::encodeName(makeVideoWithAudio(here.filePath(QStringLiteral("plain.mkv")), 1000)),
                     source),
            0);
        const DriverResult r = driver_.runBytes({source, output});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(::symlink(output.constData(), (folder + "/read.wmv").constData()), 0);
        const ProbedFile file = probeFile(here.filePath(QStringLiteral("read.wmv")));
        QVERIFY2(file.opened, qPrintable(r.err));
        QVERIFY(std::abs(file.durationMs - 1000) < 300);
        // Qt's own removal of the folder cannot name them.
        QCOMPARE(::unlink(source.constData()) | ::unlink(output.constData()), 0);

        const DriverResult missing = driver_.runBytes({folder + "/gone\xe9.mkv", folder + "/gone.wmv"});
        QCOMPARE(missing.exitCode, 1);
        QVERIFY2(missing.err.contains(QStringLiteral("\"%1/gone\\xE9.mkv\" does not exist").arg(here.path())),
                 qPrintable(missing.err));
    }

    // `-` on a terminal would show the file's bytes, controls and all: refused, as compressors do.
    void standardOutputOnATerminal()
    {
        QProcess shell;
        driver_.prepare(shell);
        // script(1) gives the driver a terminal of its own, and passes its exit status on.
        shell.start(QStringLiteral("script"),
                    {QStringLiteral("-qec"),
                     QStringLiteral("'%1' '%2' -").arg(QStringLiteral(TW_ENCODE_DRIVER), source_),
                     QStringLiteral("/dev/null")});
        QVERIFY(shell.waitForFinished(60000));
        QCOMPARE(shell.exitCode(), 1);
        QVERIFY2(
            QString::fromUtf8(shell.readAllStandardOutput())
                .contains(QStringLiteral("standard output is a terminal: send it into a file or a pipe")),
            "no refusal");
    }

    // The last progress line of a run that ended well reads 100 %, with the speed against real time.
    void finalProgressLine_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("profile");
        QTest::newRow("video with audio") << "video"
                                          << "0";
        QTest::newRow("audio only") << "audio"
                                    << "Audio for voice (24 Kbps, mono)";
        QTest::newRow("video only") << "silent"
                                    << "0";
    }
    void finalProgressLine()
    {
        QFETCH(QString, kind);
        QFETCH(QString, profile);
        const QString source = kind == QLatin1String("audio")
                                   ? makeAudioOnly(dir_.filePath(QStringLiteral("voice.mkv")), 2300, 44100, 2)
                               : kind == QLatin1String("silent")
                                   ? makeVideoOnly(dir_.filePath(QStringLiteral("silent.mkv")), 2300)
                                   : source_;
        const QString output = dir_.filePath(QStringLiteral("final-%1.wmv").arg(kind));
        const DriverResult r = run({QStringLiteral("--profile"), profile, source, output});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(QRegularExpression(QStringLiteral("^100%  elapsed \\d\\d:\\d\\d:\\d\\d  remaining "
                                                   "\\d\\d:\\d\\d:\\d\\d  \\d+\\.\\dx$"))
                     .match(lastLine(r.err))
                     .hasMatch(),
                 qPrintable(r.err));
    }

    // What a stopped run's line says it kept, by the driver and the batch alike: never a clock of
    // nothing for a part under a second, never "of" a length shorter than the part.
    void keptWording_data()
    {
        QTest::addColumn<qint64>("keptMs");
        QTest::addColumn<qint64>("totalMs");
        QTest::addColumn<QString>("said");
        QTest::newRow("part of a length") << qint64(65000) << qint64(120000) << "00:01:05 of 00:02:00 kept";
        QTest::newRow("a second exactly") << qint64(1000) << qint64(6000) << "00:00:01 of 00:00:06 kept";
        QTest::newRow("the whole length") << qint64(6000) << qint64(6000) << "00:00:06 of 00:00:06 kept";
        QTest::newRow("under a second, in tenths") << qint64(400) << qint64(6000) << "0.4 s of 00:00:06 kept";
        QTest::newRow("under a second, rounded down")
            << qint64(999) << qint64(6000) << "0.9 s of 00:00:06 kept";
        QTest::newRow("under a tenth") << qint64(40) << qint64(6000) << "less than 0.1 s of 00:00:06 kept";
        QTest::newRow("a length under a second") << qint64(400) << qint64(600) << "0.4 s of 0.6 s kept";
        // A part short of the length never reads as long as it: both to the tenth, the length's
        // rounded up, where the whole seconds (or the tenths) would be the same.
        QTest::newRow("short of the length, within its second")
            << qint64(1400) << qint64(1900) << "00:00:01.4 of 00:00:01.9 kept";
        QTest::newRow("short of the length, within its tenth")
            << qint64(6450) << qint64(6490) << "00:00:06.4 of 00:00:06.5 kept";
        QTest::newRow("short of the length, rounded up into the next second")
            << qint64(1950) << qint64(1990) << "00:00:01.9 of 00:00:02.0 kept";
        QTest::newRow("short of a length under a second, within its tenth")
            << qint64(400) << qint64(450) << "0.4 s of 0.5 s kept";
        QTest::newRow("short of a length under a tenth")
            << qint64(40) << qint64(60) << "less than 0.1 s of 0.1 s kept";
        QTest::newRow("more than the length announced") << qint64(10000) << qint64(6000) << "00:00:10 kept";
        QTest::newRow("more, within the same second") << qint64(6400) << qint64(6000) << "00:00:06 kept";
        QTest::newRow("no length told (0)") << qint64(3000) << qint64(0) << "00:00:03 kept";
        QTest::newRow("no length told (-1)") << qint64(3000) << qint64(-1) << "00:00:03 kept";
        QTest::newRow("no length, under a second") << qint64(300) << qint64(-1) << "0.3 s kept";
    }
    void keptWording()
    {
        QFETCH(qint64, keptMs);
        QFETCH(qint64, totalMs);
        QFETCH(QString, said);
        QCOMPARE(tw::driver::keptText(keptMs, totalMs), said);
    }

    void encodesWithProfileAndDescription()
    {
        const QString output = dir_.filePath(QStringLiteral("out.wmv"));
        const DriverResult r =
            run({QStringLiteral("--profile"), QStringLiteral("Video for Pocket PC (150 Kbps, 208 x 160)"),
                 QStringLiteral("--title"), QStringLiteral("Driven"), QStringLiteral("--rating"),
                 QStringLiteral("G"), source_, output});
        QCOMPARE(r.exitCode, 0);
        // Not a terminal: a plain line per update, the last at 100 %.
        QVERIFY2(lastLine(r.err).startsWith(QStringLiteral("100%")), qPrintable(r.err));
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QCOMPARE(file.find(AVMEDIA_TYPE_VIDEO)->width, 208);
        QCOMPARE(file.metadata.value(QStringLiteral("title")), QStringLiteral("Driven"));
        QCOMPARE(file.metadata.value(QStringLiteral("rating")), QStringLiteral("G"));
    }

    // The source's tags reach the output's content description and extended content
    // description; a publisher option replaces the source's value for its field only.
    void tagsFromTheSource_data()
    {
        QTest::addColumn<QString>("container");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("artist");
        QTest::newRow("an MP3's ID3 tags") << "mp3" << QStringList{} << "Song"
                                           << "Singer";
        QTest::newRow("an MP4's tags") << "mp4" << QStringList{} << "Song"
                                       << "Singer";
        QTest::newRow("--title replaces the source's")
            << "mp3" << QStringList{QStringLiteral("--title"), QStringLiteral("Mine")} << "Mine"
            << "Singer";
        QTest::newRow("--author replaces the artist")
            << "mp4" << QStringList{QStringLiteral("--author"), QStringLiteral("Other")} << "Song"
            << "Other";
    }
    void tagsFromTheSource()
    {
        QFETCH(QString, container);
        QFETCH(QStringList, options);
        QFETCH(QString, title);
        QFETCH(QString, artist);
        MediaOptions o;
        o.container = container;
        o.video = container == QLatin1String("mp4");
        o.audioCodec = AudioCodec::Mp3;
        o.sampleRate = 44100;
        o.durationMs = 1000;
        o.tags = {{"title", "Song"},      {"artist", "Singer"}, {"copyright", "(c) 2019 Singer"},
                  {"comment", "Live"},    {"album", "Record"},  {"genre", "Folk"},
                  {"date", "2019-05-01"}, {"track", "3/12"}};
        const QString source = makeMedia(dir_.filePath(QStringLiteral("tagged.") + container), o);
        const QString output = dir_.filePath(QStringLiteral("tagged-%1.wmv").arg(QTest::currentDataTag()));
        const DriverResult r = run(options + QStringList{source, output});
        QCOMPARE(r.exitCode, 0);
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        // As FFmpeg's reader names them back.
        QCOMPARE(file.metadata.value(QStringLiteral("title")), title);
        QCOMPARE(file.metadata.value(QStringLiteral("artist")), artist);
        QCOMPARE(file.metadata.value(QStringLiteral("copyright")), QStringLiteral("(c) 2019 Singer"));
        QCOMPARE(file.metadata.value(QStringLiteral("comment")), QStringLiteral("Live"));
        QCOMPARE(file.metadata.value(QStringLiteral("album")), QStringLiteral("Record"));
        QCOMPARE(file.metadata.value(QStringLiteral("genre")), QStringLiteral("Folk"));
        QCOMPARE(file.metadata.value(QStringLiteral("WM/Year")), QStringLiteral("2019"));
        QCOMPARE(file.metadata.value(QStringLiteral("track")), QStringLiteral("3"));
    }

    // A field longer than ASF can hold is cut at a whole character below the limit, with a
    // warning naming it; the fields after it are whole.
    void overlongFieldsAreCut_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("kept");
        const QString note = QString::fromUtf8("\xf0\x9f\x8e\xb5"); // two UTF-16 units
        QTest::newRow("40,000 characters")
            << QString(40000, QLatin1Char('T')) << QString(32766, QLatin1Char('T'));
        QTest::newRow("a character across the limit")
            << QString(32765, QLatin1Char('T')) + note + QStringLiteral("tail")
            << QString(32765, QLatin1Char('T'));
        QTest::newRow("the longest that fits")
            << QString(32766, QLatin1Char('T')) << QString(32766, QLatin1Char('T'));
    }
    void overlongFieldsAreCut()
    {
        QFETCH(QString, title);
        QFETCH(QString, kept);
        const QString output = dir_.filePath(QStringLiteral("long-title.wmv"));
        const DriverResult r = run({QStringLiteral("--title"), title, QStringLiteral("--author"),
                                    QStringLiteral("Author"), source_, output});
        QCOMPARE(r.exitCode, 0);
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QCOMPARE(file.metadata.value(QStringLiteral("title")), kept);
        QCOMPARE(file.metadata.value(QStringLiteral("artist")), QStringLiteral("Author"));
        const QStringList warnings = r.err.split('\n').filter(QStringLiteral("warning:"));
        if (kept.size() == title.size()) {
            QVERIFY2(warnings.isEmpty(), qPrintable(r.err));
        } else {
            QCOMPARE(warnings.size(), 1);
            QCOMPARE(warnings.first(),
                     QStringLiteral("tamblework-encode: warning: The title is %1 characters long, "
                                    "more than a Windows Media file holds: it was cut to its "
                                    "first %2")
                         .arg(title.size())
                         .arg(kept.size()));
        }
    }

    // -q leaves standard error to what went wrong.
    void quietSaysOnlyWhatWentWrong()
    {
        const DriverResult ok =
            run({QStringLiteral("-q"), source_, dir_.filePath(QStringLiteral("quiet.wmv"))});
        QCOMPARE(ok.exitCode, 0);
        QCOMPARE(ok.err, QString());
        QVERIFY(probeFile(dir_.filePath(QStringLiteral("quiet.wmv"))).opened);
        const QString missing = dir_.filePath(QStringLiteral("missing.mkv"));
        const DriverResult bad =
            run({QStringLiteral("--quiet"), missing, dir_.filePath(QStringLiteral("no.wmv"))});
        QCOMPARE(bad.exitCode, 1);
        QCOMPARE(bad.err,
                 QStringLiteral("tamblework-encode: The source file \"%1\" does not exist\n").arg(missing));
    }

    // --progress=json: every line on standard error is one JSON object, the last saying how the
    // file ended; --report=json: one object on standard output (standard error when the file
    // itself goes to standard output).
    void jsonForScripts_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("status");
        QTest::newRow("converted") << "json.wmv"
                                   << "converted";
        QTest::newRow("to standard output") << "-"
                                            << "converted";
        QTest::newRow("failed") << "gone/json.wmv"
                                << "failed";
    }
    void jsonForScripts()
    {
        QFETCH(QString, output);
        QFETCH(QString, status);
        const QString path = output == QLatin1String("-") ? output : dir_.filePath(output);
        QProcess process;
        if (output == QLatin1String("-"))
            process.setStandardOutputFile(dir_.filePath(QStringLiteral("json-stdout.wmv")));
        driver_.start(process, {QStringLiteral("--progress=json"), QStringLiteral("--report"),
                                QStringLiteral("json"), source_, path});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), status == QLatin1String("failed") ? 1 : 0);
        const QByteArray out = process.readAllStandardOutput(), err = process.readAllStandardError();
        QList<QJsonObject> progress, reports;
        for (const QByteArray& line : err.split('\n')) {
            if (line.isEmpty())
                continue;
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(line, &error);
            QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), line.constData());
            (document.object().contains(QStringLiteral("status")) ? reports : progress) << document.object();
        }
        if (output != QLatin1String("-"))
            for (const QByteArray& line : out.split('\n'))
                if (!line.isEmpty())
                    reports << QJsonDocument::fromJson(line).object();
        QVERIFY(!progress.isEmpty());
        for (const QJsonObject& p : progress.mid(0, progress.size() - 1)) {
            QCOMPARE(p.value(QStringLiteral("file")).toString(), source_);
            QCOMPARE(p.value(QStringLiteral("state")).toString(), QStringLiteral("running"));
            QVERIFY(p.value(QStringLiteral("percent")).isDouble() &&
                    p.value(QStringLiteral("archived")).isDouble() &&
                    p.value(QStringLiteral("speed")).isDouble());
        }
        QCOMPARE(progress.last().value(QStringLiteral("state")).toString(), status);
        QCOMPARE(reports.size(), 1);
        const QJsonObject report = reports.first();
        QCOMPARE(report.value(QStringLiteral("source")).toString(), source_);
        QCOMPARE(report.value(QStringLiteral("output")).toString(), path);
        QCOMPARE(report.value(QStringLiteral("status")).toString(), status);
        QVERIFY(report.value(QStringLiteral("warnings")).isArray());
        if (status == QLatin1String("failed")) {
            QVERIFY(
                report.value(QStringLiteral("reason")).toString().contains(QStringLiteral("does not exist")));
            return;
        }
        QVERIFY(report.value(QStringLiteral("reason")).isNull());
        QVERIFY(std::abs(report.value(QStringLiteral("duration")).toDouble() - 2.0) < 0.3);
        if (output == QLatin1String("-"))
            QVERIFY(report.value(QStringLiteral("size")).isNull()); // a stream has none
        else
            QCOMPARE(report.value(QStringLiteral("size")).toDouble(), double(QFileInfo(path).size()));
    }

    // An output named for another format still gets ASF, and a warning line says so.
    void outputNamedForAnotherFormat_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("warned");
        QTest::newRow(".mp4") << "named.mp4" << true;
        QTest::newRow("no extension") << "named" << true;
        QTest::newRow(".WMV") << "named.WMV" << false;
        QTest::newRow(".asf") << "named.asf" << false;
        QTest::newRow(".wma") << "named.wma" << false;
    }
    void outputNamedForAnotherFormat()
    {
        QFETCH(QString, name);
        QFETCH(bool, warned);
        const QString output = dir_.filePath(name);
        const DriverResult r = run({source_, output});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(
            r.err.contains(QStringLiteral("tamblework-encode: warning: '%1' is written as an ASF (Windows "
                                          "Media) file, whatever its extension says\n")
                               .arg(output)),
            warned);
        QCOMPARE(probeFile(output).format, QStringLiteral("asf"));
    }

    void failurePrintsTheEngineMessage()
    {
        const QString missing = dir_.filePath(QStringLiteral("missing.mkv"));
        const DriverResult r = run({missing, dir_.filePath(QStringLiteral("never.wmv"))});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(missing), qPrintable(r.err));
        QVERIFY(!QFile::exists(dir_.filePath(QStringLiteral("never.wmv"))));
    }

    // More threads than the machine runs are capped to what it has, and the driver says so once;
    // as many as it has, or a quiet run, says nothing.
    void threadsAboveTheMachine_data()
    {
        const int hardware = tw::engine::availableThreads();
        QTest::addColumn<int>("threads");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<bool>("told");
        QTest::newRow("one more than the machine") << hardware + 1 << QStringList{} << true;
        QTest::newRow("a thousand") << 1000 << QStringList{} << true;
        QTest::newRow("a thousand, in a batch")
            << 1000 << QStringList{QStringLiteral("-o"), QStringLiteral("batch")} << true;
        QTest::newRow("a thousand, quiet") << 1000 << QStringList{QStringLiteral("-q")} << false;
        QTest::newRow("as many as the machine") << hardware << QStringList{} << false;
    }
    void threadsAboveTheMachine()
    {
        QFETCH(int, threads);
        QFETCH(QStringList, extra);
        QFETCH(bool, told);
        const int hardware = tw::engine::availableThreads();
        QStringList args{QStringLiteral("--threads"), QString::number(threads)};
        const bool batch = extra.contains(QStringLiteral("-o"));
        if (batch)
            extra[1] = dir_.filePath(QStringLiteral("capped"));
        args << extra << source_;
        const QString output =
            batch ? dir_.filePath(QStringLiteral("capped/%1.wmv")).arg(QFileInfo(source_).completeBaseName())
                  : dir_.filePath(QStringLiteral("capped.wmv"));
        if (!batch)
            args << output;
        const DriverResult r = run(args);
        QCOMPARE(r.exitCode, 0);
        QVERIFY(probeFile(output).opened);
        const QStringList lines = r.err.split('\n').filter(QStringLiteral("--threads"));
        if (!told) {
            QVERIFY2(lines.isEmpty(), qPrintable(r.err));
            return;
        }
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first(),
                 QStringLiteral("tamblework-encode: warning: --threads %1 is more than the %2 threads "
                                "this machine runs; encoding on %2")
                     .arg(threads)
                     .arg(hardware));
    }

    void sourceEndingEarlyGivesOneWarningLine()
    {
        // Cut off half way, as a download that stopped: the container still announces 4 s.
        const QString cut =
            makeDamagedMedia(dir_.filePath(QStringLiteral("cut.mkv")), Damage::Truncated, 4000, 0.5);
        const QString output = dir_.filePath(QStringLiteral("cut.wmv"));
        const DriverResult r = run({QStringLiteral("--threads"), QStringLiteral("1"), cut, output});
        QCOMPARE(r.exitCode, 0);
        const QStringList warnings = r.err.split('\n').filter(QStringLiteral("warning:"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(QStringLiteral("of the 4.0 s it announced")), qPrintable(r.err));
        QVERIFY2(warnings.first().contains(cut), qPrintable(r.err));
        QVERIFY(probeFile(output).opened);
        // A whole source says nothing of the kind.
        const DriverResult whole = run({source_, dir_.filePath(QStringLiteral("whole.wmv"))});
        QCOMPARE(whole.exitCode, 0);
        QVERIFY2(!whole.err.contains(QStringLiteral("warning")), qPrintable(whole.err));
    }

    void ffmpegLogOnlyWhenAsked_data()
    {
        QTest::addColumn<bool>("verbose");
        QTest::newRow("quiet unless asked") << false;
        QTest::newRow("--verbose shows it") << true;
    }
    void ffmpegLogOnlyWhenAsked()
    {
        QFETCH(bool, verbose);
        // Pictures that the decoder refuses, each with a complaint in FFmpeg's log.
        MediaOptions o;
        o.videoCodec = VideoCodec::Mjpeg;
        o.durationMs = 2000;
        o.blankFromMs = 500;
        o.blankToMs = 1500;
        const QString blanked = makeMedia(dir_.filePath(QStringLiteral("blanked.mkv")), o);
        QStringList args{blanked, dir_.filePath(QStringLiteral("blanked-%1.wmv").arg(verbose))};
        if (verbose)
            args.prepend(QStringLiteral("--verbose"));
        const DriverResult r = run(args);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err.contains(QStringLiteral("ffmpeg: [mjpeg")), verbose);
        if (!verbose)
            QVERIFY2(!r.err.contains(QStringLiteral("JPEG")), qPrintable(r.err));
    }

    // Ctrl-C, SIGTERM and SIGHUP (a closed terminal) stop the encode: the part written is a
    // valid file, a line says what was kept, the exit status is 128 + the signal. Any other
    // signal that ends the process leaves no temporary file behind.
    void signalsDuringAnEncode_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("exitCode"); // -1: ended by the signal
        QTest::newRow("SIGINT") << int(SIGINT) << 130;
        QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
        QTest::newRow("SIGHUP") << int(SIGHUP) << 129;
        QTest::newRow("SIGUSR1") << int(SIGUSR1) << -1;
        QTest::newRow("SIGQUIT") << int(SIGQUIT) << -1;
        QTest::newRow("SIGABRT") << int(SIGABRT) << -1;
    }
    void signalsDuringAnEncode()
    {
        QFETCH(int, signal);
        QFETCH(int, exitCode);
        const QString longSource = thirtySeconds();
        QTemporaryDir here;
        QVERIFY(here.isValid());
        const QString output = here.filePath(QStringLiteral("partial.wmv"));
        QProcess process;
        // One stream, so the file grows steadily; on every core the clip is done before a
        // partial file can be caught.
        driver_.start(process, {QStringLiteral("--threads"), QStringLiteral("1"), QStringLiteral("--profile"),
                                QStringLiteral("11"), longSource, output});
        QVERIFY(process.waitForStarted());
        // Signal once the file being written holds something.
        const auto written = [&] {
            const QFileInfoList parts =
                QDir(here.path()).entryInfoList({QStringLiteral(".tw*.tmp")}, QDir::Files | QDir::Hidden);
            return !parts.isEmpty() && parts.first().size() > 64 * 1024;
        };
        QTRY_VERIFY_WITH_TIMEOUT(written() || process.state() == QProcess::NotRunning, 20000);
        QVERIFY2(process.state() == QProcess::Running, "the encode ended before it could be interrupted");
        ::kill(pid_t(process.processId()), signal);
        QVERIFY(process.waitForFinished(20000));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        if (exitCode < 0) {
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);
            QCOMPARE(QDir(here.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
            return;
        }
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), exitCode);
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QVERIFY(file.durationMs > 0 && file.durationMs < 30000);
        QCOMPARE(QDir(here.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("partial.wmv")});
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^stopped    %1 -> %2: 00:00:\\d\\d of 00:00:30 kept$")
                         .arg(QRegularExpression::escape(longSource), QRegularExpression::escape(output)))
                     .match(lastLine(err))
                     .hasMatch(),
                 qPrintable(err));
    }

    // A file size limit (`ulimit -f`) reached part way is a write that fails, as on a full disk:
    // the run ends failed with the part before the limit kept as a file that plays, and says
    // so, rather than the process ending by the limit's signal with nothing kept.
    void fileSizeLimitKeepsThePartWritten()
    {
        QTemporaryDir here;
        QVERIFY(here.isValid());
        const QString output = here.filePath(QStringLiteral("limited.wmv"));
        QProcess shell;
        driver_.prepare(shell);
        shell.start(QStringLiteral("bash"),
                    {QStringLiteral("-c"), QStringLiteral("ulimit -f 400; exec \"$0\" \"$@\""),
                     QStringLiteral(TW_ENCODE_DRIVER), QStringLiteral("--threads"), QStringLiteral("1"),
                     QStringLiteral("--profile"), QStringLiteral("11"), thirtySeconds(), output});
        QVERIFY(shell.waitForFinished(60000));
        const QString err = QString::fromUtf8(shell.readAllStandardError());
        QCOMPARE(shell.exitStatus(), QProcess::NormalExit);
        QCOMPARE(shell.exitCode(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("File too large.*; the first \\d+\\.\\d s were kept$"))
                     .match(lastLine(err))
                     .hasMatch(),
                 qPrintable(err));
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QVERIFY(file.durationMs > 0 && file.durationMs < 30000);
        QCOMPARE(QDir(here.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("limited.wmv")});
    }

    // Standard error piped into a reader that leaves (`2>&1 | head -c 1`): writing there no
    // longer ends the driver, which encodes on to the end and leaves no temporary file.
    void standardErrorClosedMidway()
    {
        QTemporaryDir here;
        QVERIFY(here.isValid());
        const QString output = here.filePath(QStringLiteral("long.wmv"));
        QProcess shell;
        driver_.prepare(shell);
        // The driver's own exit status, not the pipe's.
        shell.start(QStringLiteral("bash"),
                    {QStringLiteral("-c"),
                     QStringLiteral(
                         "\"$0\" \"$@\" 2>&1 >/dev/null | head -c 1 >/dev/null; echo \"${PIPESTATUS[0]}\""),
                     QStringLiteral(TW_ENCODE_DRIVER), thirtySeconds(), output});
        QVERIFY(shell.waitForFinished(60000));
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()).trimmed(), QStringLiteral("0"));
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QVERIFY2(std::abs(file.durationMs - 30000) < 300, qPrintable(QString::number(file.durationMs)));
        QCOMPARE(QDir(here.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("long.wmv")});
    }
};

} // namespace

QTEST_GUILESS_MAIN(TestDriver)
#include "test_driver.moc"

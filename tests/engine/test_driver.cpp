// tamblework-encode, run as a user's script runs it.
#include "engine/profiles.h"
#include "tests/engine/output_probe.h"
#include "tests/support/media_fixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace tw::test;

namespace {

struct Result
{
    int exitCode = -1;
    QString out, err;
};

class TestDriver : public QObject
{
    Q_OBJECT

  private:
    QTemporaryDir dir_;
    QTemporaryDir home_;
    QString source_;

    void prepare(QProcess& process)
    {
        // A home of its own, so the user's custom profiles stay out of the listing.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home_.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
        process.setProcessEnvironment(env);
    }
    Result run(const QStringList& args)
    {
        QProcess process;
        prepare(process);
        process.start(QStringLiteral(TW_ENCODE_DRIVER), args);
        if (!process.waitForFinished(60000))
            return {};
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

  private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid() && home_.isValid());
        source_ = makeVideoWithAudio(dir_.filePath(QStringLiteral("clip.mkv")), 2000);
    }

    void listShowsIndexTabName()
    {
        const Result r = run({QStringLiteral("--list")});
        QCOMPARE(r.exitCode, 0);
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        const auto& builtIns = tw::engine::builtInProfiles();
        QCOMPARE(lines.size(), int(builtIns.size()));
        for (int i = 0; i < lines.size(); ++i)
            QCOMPARE(lines[i], QStringLiteral("%1\t%2").arg(i).arg(builtIns[std::size_t(i)].name));
    }

    void listNamesLeftOutCustomProfiles()
    {
        const QString folder = home_.filePath(QStringLiteral("data/tamblework/profiles"));
        QVERIFY(QDir().mkpath(folder));
        makeTextFile(folder + QStringLiteral("/broken.json"), QStringLiteral("{ not json"));
        const Result r = run({QStringLiteral("--list")});
        QFile::remove(folder + QStringLiteral("/broken.json"));
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.err.contains(QStringLiteral("broken.json")), qPrintable(r.err));
    }

    void details_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("by index") << "17" << 0;
        QTest::newRow("by name") << "Audio for voice (24 Kbps, mono)" << 0;
        QTest::newRow("index out of range") << "999" << 1;
        QTest::newRow("unknown name") << "No such profile" << 1;
    }
    void details()
    {
        QFETCH(QString, which);
        QFETCH(int, exitCode);
        const Result r = run({QStringLiteral("--details"), which});
        QCOMPARE(r.exitCode, exitCode);
        if (exitCode == 0)
            QVERIFY(r.out.contains(QStringLiteral("Name: Audio for voice (24 Kbps, mono)")));
        else
            QVERIFY(r.err.startsWith(QStringLiteral("tamblework-encode: ")));
    }

    void usage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("--help") << QStringList{"--help"} << 0;
        QTest::newRow("no arguments") << QStringList{} << 2;
        QTest::newRow("unknown option") << QStringList{"--fast", "a", "b"} << 2;
        QTest::newRow("one file") << QStringList{"a"} << 2;
        QTest::newRow("option without value") << QStringList{"a", "b", "--title"} << 2;
    }
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        const Result r = run(args);
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY((exitCode == 0 ? r.out : r.err).contains(QStringLiteral("Usage:")));
    }

    void encodesWithProfileAndDescription()
    {
        const QString output = dir_.filePath(QStringLiteral("out.wmv"));
        const Result r =
            run({QStringLiteral("--profile"), QStringLiteral("Video for Pocket PC (150 Kbps, 208 x 160)"),
                 QStringLiteral("--title"), QStringLiteral("Driven"), QStringLiteral("--rating"),
                 QStringLiteral("G"), source_, output});
        QCOMPARE(r.exitCode, 0);
        // Not a terminal: a plain line per update, the last at 100 %.
        QVERIFY2(r.err.trimmed().split('\n').last().startsWith(QStringLiteral("100%")), qPrintable(r.err));
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QCOMPARE(file.find(AVMEDIA_TYPE_VIDEO)->width, 208);
        QCOMPARE(file.metadata.value(QStringLiteral("title")), QStringLiteral("Driven"));
        QCOMPARE(file.metadata.value(QStringLiteral("rating")), QStringLiteral("G"));
    }

    void failurePrintsTheEngineMessage()
    {
        const QString missing = dir_.filePath(QStringLiteral("missing.mkv"));
        const Result r = run({missing, dir_.filePath(QStringLiteral("never.wmv"))});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(missing), qPrintable(r.err));
        QVERIFY(!QFile::exists(dir_.filePath(QStringLiteral("never.wmv"))));
    }

    void sourceEndingEarlyGivesOneWarningLine()
    {
        // Cut off half way, as a download that stopped: the container still announces 4 s.
        const QString cut =
            makeDamagedMedia(dir_.filePath(QStringLiteral("cut.mkv")), Damage::Truncated, 4000, 0.5);
        const QString output = dir_.filePath(QStringLiteral("cut.wmv"));
        const Result r = run({QStringLiteral("--threads"), QStringLiteral("1"), cut, output});
        QCOMPARE(r.exitCode, 0);
        const QStringList warnings = r.err.split('\n').filter(QStringLiteral("warning:"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(QStringLiteral("of the 4.0 s it announced")), qPrintable(r.err));
        QVERIFY2(warnings.first().contains(cut), qPrintable(r.err));
        QVERIFY(probeFile(output).opened);
        // A whole source says nothing of the kind.
        const Result whole = run({source_, dir_.filePath(QStringLiteral("whole.wmv"))});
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
        const Result r = run(args);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err.contains(QStringLiteral("ffmpeg: [mjpeg")), verbose);
        if (!verbose)
            QVERIFY2(!r.err.contains(QStringLiteral("JPEG")), qPrintable(r.err));
    }

    void interruptKeepsAValidPartialFile()
    {
        const QString longSource =
            makeVideoWithAudio(dir_.filePath(QStringLiteral("long.mkv")), 30000, 320, 240, 30);
        const QString output = dir_.filePath(QStringLiteral("partial.wmv"));
        QProcess process;
        prepare(process);
        // One stream, so the file grows steadily; on every core the clip is done before a
        // partial file can be caught.
        process.start(QStringLiteral(TW_ENCODE_DRIVER),
                      {QStringLiteral("--threads"), QStringLiteral("1"), QStringLiteral("--profile"),
                       QStringLiteral("11"), longSource, output});
        QVERIFY(process.waitForStarted());
        // Interrupt as Ctrl-C does, once the file being written holds something.
        const auto written = [&] {
            const QFileInfoList parts =
                QDir(dir_.path()).entryInfoList({QStringLiteral(".tw*.tmp")}, QDir::Files | QDir::Hidden);
            return !parts.isEmpty() && parts.first().size() > 64 * 1024;
        };
        QTRY_VERIFY_WITH_TIMEOUT(written() || process.state() == QProcess::NotRunning, 20000);
        QVERIFY2(process.state() == QProcess::Running, "the encode ended before it could be interrupted");
        ::kill(pid_t(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 130);
        const ProbedFile file = probeFile(output);
        QVERIFY(file.opened);
        QVERIFY(file.durationMs > 0 && file.durationMs < 30000);
    }
};

} // namespace

QTEST_GUILESS_MAIN(TestDriver)
#include "test_driver.moc"

// The window program's command line: what it answers itself, and a FILE given there put into a real
// window's path boxes, with the output name decided by what the engine finds in the file.
#include "app/command_line.h"
#include "main_window/tamblecast.h"
#include "platform/file_browser.h"
#include "platform/media_player.h"
#include "tests/main_window/scripted_window.h"
#include "tests/support/media_fixture.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using tw::app::CommandLine;
using Action = CommandLine::Action;

Q_DECLARE_METATYPE(CommandLine::Action)

namespace {

// Everything the user can see in the window or the program holds, but the two path boxes.
QStringList windowState(tw::Tamblecast& window)
{
    QStringList state;
    for (auto* box : window.findChildren<QLineEdit*>())
        if (box != window.txtSourceFile && box != window.txtOutput)
            state << box->objectName() + "=" + box->text();
    for (auto* box : window.findChildren<QPlainTextEdit*>())
        state << box->objectName() + "=" + box->toPlainText();
    for (auto* label : window.findChildren<QLabel*>())
        state << label->objectName() + "=" + label->text();
    for (auto* list : window.findChildren<QListWidget*>())
        state << list->objectName() +
                     QString(" rows=%1 current=%2").arg(list->count()).arg(list->currentRow());
    for (auto* timer : window.findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        state << timer->objectName() + (timer->isActive() ? " on" : " off");
    state << "player=" + window.WMP1->URL();
    state << "focus=" + (window.focusWidget() ? window.focusWidget()->objectName() : QString());
    state << "SourceFileName=" + tw::mdlWMEnc::SourceFileName
          << "OutputFileName=" + tw::mdlWMEnc::OutputFileName << "ProfileName=" + tw::mdlWMEnc::ProfileName;
    return state;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();
    void parse_data();
    void parse();
    void proposedOutput_data();
    void proposedOutput();
    void fileArgument_data();
    void fileArgument();
    void relativeFileBecomesFullPath();
    void programAnswers_data();
    void programAnswers();
};

void TestCommandLine::initTestCase()
{
    QCoreApplication::setApplicationName("tamblework");
    QCoreApplication::setApplicationVersion("1.2");
}

void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("firstLine");
    QTest::newRow("nothing: the window as always") << QStringList{} << Action::Run << ""
                                                   << "";
    QTest::newRow("one file") << QStringList{"/m/clip.mp4"} << Action::Run << "/m/clip.mp4"
                              << "";
    QTest::newRow("a file that looks like an option, after --")
        << QStringList{"--", "-clip.mp4"} << Action::Run << "-clip.mp4"
        << "";
    QTest::newRow("--help") << QStringList{"--help"} << Action::ShowHelp << ""
                            << "Usage: tamblework [options] [FILE]";
    QTest::newRow("-h") << QStringList{"-h"} << Action::ShowHelp << ""
                        << "Usage: tamblework [options] [FILE]";
    QTest::newRow("--help wins over a wrong option")
        << QStringList{"--bogus", "--help"} << Action::ShowHelp << ""
        << "Usage: tamblework [options] [FILE]";
    QTest::newRow("--version") << QStringList{"--version"} << Action::ShowVersion << ""
                               << "tamblework 1.2";
    QTest::newRow("-v") << QStringList{"-v"} << Action::ShowVersion << ""
                        << "tamblework 1.2";
    QTest::newRow("unknown long option") << QStringList{"--bogus"} << Action::UsageError << ""
                                         << "tamblework: unknown option '--bogus'";
    QTest::newRow("unknown short option") << QStringList{"-x", "/m/clip.mp4"} << Action::UsageError << ""
                                          << "tamblework: unknown option '-x'";
    QTest::newRow("a word after one dash is one option, not -v and -h")
        << QStringList{"-vh"} << Action::UsageError << ""
        << "tamblework: unknown option '-vh'";
    QTest::newRow("an unknown option with a value") << QStringList{"--speed=2"} << Action::UsageError << ""
                                                    << "tamblework: unknown option '--speed'";
    QTest::newRow("two files") << QStringList{"/m/a.mp4", "/m/b.mp4"} << Action::UsageError << ""
                               << "tamblework: one FILE at most, not 2";
    QTest::newRow("empty file") << QStringList{""} << Action::UsageError << ""
                                << "tamblework: the FILE is empty";
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(Action, action);
    QFETCH(QString, file);
    QFETCH(QString, firstLine);
    const CommandLine line = tw::app::parseCommandLine(QStringList{"/usr/bin/tamblework"} + arguments);
    QCOMPARE(line.action, action);
    QCOMPARE(line.file, file);
    QCOMPARE(line.text.section('\n', 0, 0), firstLine);
    if (action == Action::UsageError)
        QCOMPARE(line.text.section('\n', 1), QString("Try 'tamblework --help' for more information.\n"));
}

void TestCommandLine::proposedOutput_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("video");
    QTest::addColumn<QString>("expected");
    QTest::newRow("video") << "/m/clip.mp4" << true << "/m/clip.wmv";
    QTest::newRow("audio only") << "/m/song.flac" << false << "/m/song.wma";
    QTest::newRow("only the last extension goes") << "/m/take.2.final.mkv" << true << "/m/take.2.final.wmv";
    QTest::newRow("no extension") << "/m/clip" << true << "/m/clip.wmv";
    QTest::newRow("leading dot is part of the name") << "/m/.clip" << true << "/m/.clip.wmv";
    QTest::newRow("hidden file with extension") << "/m/.clip.mp4" << true << "/m/.clip.wmv";
    QTest::newRow("blanks and non-ASCII") << "/m/Ma vidéo.avi" << true << "/m/Ma vidéo.wmv";
    QTest::newRow("a Windows Media video is its own output") << "/m/clip.wmv" << true << "";
    QTest::newRow("a Windows Media audio is its own output") << "/m/song.wma" << false << "";
    QTest::newRow("another case is another file here") << "/m/clip.WMV" << true << "/m/clip.wmv";
}

void TestCommandLine::proposedOutput()
{
    QFETCH(QString, source);
    QFETCH(bool, video);
    QFETCH(QString, expected);
    QCOMPARE(tw::app::proposedOutput(source, video), expected);
}

void TestCommandLine::fileArgument_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("output"); // empty: the output box stays empty
    QTest::newRow("video with audio") << "clip.mkv"
                                      << "video+audio"
                                      << "clip.wmv";
    QTest::newRow("video only") << "silent.mkv"
                                << "video"
                                << "silent.wmv";
    QTest::newRow("audio only") << "song.mkv"
                                << "audio"
                                << "song.wma";
    QTest::newRow("Windows Media video: the output would be the source") << "clip.wmv"
                                                                         << "asf"
                                                                         << "";
    QTest::newRow("not media: Files Selected will say so") << "notes.txt"
                                                           << "text"
                                                           << "notes.wmv";
    QTest::newRow("missing file") << "gone.mp4"
                                  << "none"
                                  << "gone.wmv";
}

void TestCommandLine::fileArgument()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, output);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    tw::test::MediaOptions options;
    options.durationMs = 500;
    if (kind == "video+audio" || kind == "video" || kind == "audio") {
        options.video = kind != "audio";
        options.audio = kind != "video";
        tw::test::makeMedia(path, options);
    } else if (kind == "asf") {
        options.container = "asf";
        options.videoCodec = tw::test::VideoCodec::Wmv2;
        tw::test::makeMedia(path, options);
    } else if (kind == "text") {
        tw::test::makeTextFile(path);
    }

    tw::test::ScriptedWindow fresh;
    const QStringList before = windowState(fresh.w());
    fresh.window.reset();

    tw::test::ScriptedWindow opened;
    tw::app::openFile(opened.w(), path);
    QCOMPARE(opened.w().txtSourceFile->text(), path);
    QCOMPARE(opened.w().txtOutput->text(), output.isEmpty() ? QString() : dir.filePath(output));
    QCOMPARE(windowState(opened.w()), before);
    QVERIFY2(opened.script().log.isEmpty(), qPrintable(opened.script().log.join(", "))); // no encoder step
}

void TestCommandLine::relativeFileBecomesFullPath()
{
    QTemporaryDir dir;
    tw::test::makeAudioOnly(dir.filePath("song.mkv"), 500);
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    tw::test::ScriptedWindow opened;
    tw::app::openFile(opened.w(), "song.mkv");
    QDir::setCurrent(previous);
    QCOMPARE(opened.w().txtSourceFile->text(), dir.filePath("song.mkv"));
    QCOMPARE(opened.w().txtOutput->text(), dir.filePath("song.wma"));
}

void TestCommandLine::programAnswers_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    const QString version = QString("tamblework %1\n").arg(TAMBLEWORK_VERSION);
    // "xcb" with no X display: these two must not need the window system at all.
    QTest::newRow("--version, no display") << QStringList{"--version"} << "xcb" << 0 << version << "";
    QTest::newRow("--help, no display")
        << QStringList{"--help"} << "xcb" << 0 << "Usage: tamblework [options] [FILE]"
        << "";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "offscreen" << 2 << ""
                                    << "tamblework: unknown option '--bogus'";
    QTest::newRow("Qt's own options are Qt's")
        << QStringList{"-platform", "offscreen", "-reverse", "--bogus"} << "offscreen" << 2 << ""
        << "tamblework: unknown option '--bogus'";
}

// The real program: what it prints, where, and its exit status.
void TestCommandLine::programAnswers()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, platform);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.insert("QT_QPA_PLATFORM", platform);
    program.setProcessEnvironment(environment);
    program.start(TAMBLEWORK_PROGRAM, arguments);
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), status);
    const QString stdOut = QString::fromLocal8Bit(program.readAllStandardOutput());
    // Qt may warn about its runtime folder first; our own text is the rest.
    const QStringList errLines = QString::fromLocal8Bit(program.readAllStandardError()).split('\n');
    QVERIFY2(out.isEmpty() ? stdOut.isEmpty() : stdOut.startsWith(out), qPrintable(stdOut));
    if (err.isEmpty()) {
        QVERIFY2(!errLines.join('\n').contains("tamblework:"), qPrintable(errLines.join('\n')));
    } else {
        const qsizetype at = errLines.indexOf(err);
        QVERIFY2(at >= 0, qPrintable(errLines.join('\n')));
        QCOMPARE(errLines.value(at + 1), QString("Try 'tamblework --help' for more information."));
    }
}

QTEST_MAIN(TestCommandLine)
#include "test_command_line.moc"

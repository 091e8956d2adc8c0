#include "app/command_line.h"

#include "engine/media/media_reader.h"
#include "main_window/tamblecast.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>

#include <exception>

namespace tw::app {
namespace {

QString programName()
{
    return QCoreApplication::applicationName();
}

CommandLine usageError(const QString& what)
{
    return {CommandLine::Action::UsageError,
            {},
            QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(programName(), what)};
}

// The option as the user typed it ("-bogus", "--bogus=1" gives "--bogus"): Qt keeps only the name.
QString optionSpelling(const QStringList& arguments, const QString& name)
{
    for (const QString& argument : arguments.mid(1)) {
        if (argument == QStringLiteral("--"))
            break;
        const QString option = argument.section(u'=', 0, 0);
        if (option.startsWith(u'-') &&
            QStringView(option).mid(option.startsWith(QStringLiteral("--")) ? 2 : 1) == name)
            return option;
    }
    return QStringLiteral("--") + name;
}

bool hasVideo(const QString& path)
{
    try {
        const engine::MediaReader reader(path);
        return reader.hasVideo() || !reader.hasAudio();
    } catch (const std::exception&) {
        return true; // unreadable: the usual Windows Media video name
    }
}

// QFileInfo's own comparison takes two missing files for the same one.
bool sameFile(const QFileInfo& a, const QFileInfo& b)
{
    if (a.absoluteFilePath() == b.absoluteFilePath())
        return true;
    return a.exists() && b.exists() && a.canonicalFilePath() == b.canonicalFilePath();
}

} // namespace

CommandLine parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    // Qt's own options are words after one dash (-reverse, -stylesheet): read as bundles of
    // letters they would hold -v and -h.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Converts an audio or video file into a Windows Media file (WMV video, WMA audio)."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QStringLiteral("The source file. The output box proposes the same folder and name as .wmv, or .wma "
                       "for a source without video."),
        QStringLiteral("[FILE]"));

    const bool parsed = parser.parse(arguments);
    // --help and --version win over anything else on the line, as in most programs.
    // --help-all is Qt's longer form; answered before QApplication exists, it can list no more.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        QString text = parser.helpText();
        // The usage names the program as installed, not the path it was started by (Qt's choice),
        // which Qt cannot know at all before QApplication exists.
        const QString usage = QStringLiteral("Usage: ");
        const qsizetype nameEnd = text.indexOf(QStringLiteral(" [options]"));
        if (text.startsWith(usage) && nameEnd > usage.size())
            text.replace(usage.size(), nameEnd - usage.size(), programName());
        return {CommandLine::Action::ShowHelp, {}, text};
    }
    if (parser.isSet(version))
        return {CommandLine::Action::ShowVersion,
                {},
                QStringLiteral("%1 %2\n").arg(programName(), QCoreApplication::applicationVersion())};
    if (!parsed) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty())
            return usageError(
                QStringLiteral("unknown option '%1'").arg(optionSpelling(arguments, unknown.front())));
        return usageError(parser.errorText());
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1)
        return usageError(QStringLiteral("one FILE at most, not %1").arg(files.size()));
    if (files.size() == 1 && files.front().isEmpty())
        return usageError(QStringLiteral("the FILE is empty"));
    return {CommandLine::Action::Run, files.value(0), {}};
}

QString proposedOutput(const QString& source, bool sourceHasVideo)
{
    const QFileInfo info(source);
    QString name = info.fileName();
    // The last extension goes; a leading dot (".clip") is part of the name.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0)
        name.truncate(dot);
    name += sourceHasVideo ? QStringLiteral(".wmv") : QStringLiteral(".wma");
    const QFileInfo output(info.absoluteDir().filePath(name));
    if (sameFile(output, info))
        return {};
    return QDir::toNativeSeparators(output.absoluteFilePath());
}

void openFile(Tamblecast& window, const QString& file)
{
    const QString source = QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath());
    window.txtSourceFile->setText(source);
    window.txtOutput->setText(proposedOutput(source, hasVideo(source)));
}

} // namespace tw::app

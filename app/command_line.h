#pragma once
// The window program's command line, `tamblework [FILE]`, and what a FILE given there does to the
// window: it fills the source box, and the output box gets the same folder and name as a Windows
// Media file. Everything else is as at any start.
#include <QString>
#include <QStringList>

namespace tw {
class Tamblecast;
}

namespace tw::app {

struct CommandLine
{
    enum class Action {
        Run,         // open the window, with `file` when one was given
        ShowHelp,    // print `text` on standard output, exit 0
        ShowVersion, // the same
        UsageError,  // print `text` on standard error, exit 2
    };
    Action action = Action::Run;
    QString file;
    QString text;
};

// Reads the arguments, the program's own name first (as QCoreApplication::arguments() gives them).
CommandLine parseCommandLine(const QStringList& arguments);

// The output path proposed for a source: its folder and name with .wmv, or .wma for a source
// without video. The empty text when that is the source itself.
QString proposedOutput(const QString& source, bool sourceHasVideo);

// Puts a file given on the command line into the window's path boxes. The engine opens the file to
// see whether it has video; a file it cannot read is still put into the source box, so that Files
// Selected reports what is wrong with it, and gets a .wmv output.
void openFile(Tamblecast& window, const QString& file);

} // namespace tw::app

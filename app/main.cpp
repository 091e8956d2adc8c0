#include "app/command_line.h"
#include "encoder_control/mdl_wm_enc.h"
#include "main_window/tamblecast.h"

#include <QApplication>

#include <cstdio>

namespace {

// Prints what --help, --version or a wrong command line asks for; -1 when the window is to open.
int answerCommandLine(const tw::app::CommandLine& line)
{
    using Action = tw::app::CommandLine::Action;
    switch (line.action) {
    case Action::Run:
        return -1;
    case Action::ShowHelp:
    case Action::ShowVersion:
        std::fputs(line.text.toLocal8Bit().constData(), stdout);
        return 0;
    case Action::UsageError:
        std::fputs(line.text.toLocal8Bit().constData(), stderr);
        return 2;
    }
    return -1;
}

QStringList rawArguments(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("tamblework"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAMBLEWORK_VERSION));
    // --help and --version answer before the window system is reached, so they work without a
    // display. Qt's own options (-platform, -style) are only known once QApplication has taken them.
    {
        const tw::app::CommandLine early = tw::app::parseCommandLine(rawArguments(argc, argv));
        if (early.action == tw::app::CommandLine::Action::ShowHelp ||
            early.action == tw::app::CommandLine::Action::ShowVersion)
            return answerCommandLine(early);
    }

    // The preview player needs GStreamer: Qt's FFmpeg media back end fails on a machine without
    // an audio device. A back end chosen by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
    QApplication app(argc, argv);
    QApplication::setDesktopFileName(
        QStringLiteral("com.tamblework.Tamblework")); // the installed .desktop file
    const tw::app::CommandLine line = tw::app::parseCommandLine(QCoreApplication::arguments());
    if (const int status = answerCommandLine(line); status >= 0)
        return status;

    tw::Tamblecast window;
    tw::mdlWMEnc::SetUpOrTell(nullptr); // on failure the window still opens; encoder steps then fail
    if (!line.file.isEmpty())
        tw::app::openFile(window, line.file);
    window.show();
    const int result = QApplication::exec();
    tw::mdlWMEnc::Release(); // an encode still running is stopped and its output finalised
    return result;
}

#include "encoder_control/mdl_wm_enc.h"
#include "main_window/tamblecast.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // The preview player needs GStreamer: Qt's FFmpeg media back end fails on a machine without
    // an audio device. A back end chosen by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
    QApplication app(argc, argv);
    QApplication::setApplicationName("tamblework");
    QApplication::setDesktopFileName("tamblework"); // matches the installed .desktop file
    tw::Tamblecast window;
    tw::mdlWMEnc::SetUpOrTell(nullptr); // on failure the window still opens; encoder steps then fail
    window.show();
    const int result = QApplication::exec();
    tw::mdlWMEnc::Release(); // an encode still running is stopped and its output finalised
    return result;
}

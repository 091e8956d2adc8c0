#include "main_window/tamblecast.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("tamblework");
    QApplication::setDesktopFileName("tamblework"); // matches the installed .desktop file
    tw::Tamblecast window;
    window.show();
    return QApplication::exec();
}

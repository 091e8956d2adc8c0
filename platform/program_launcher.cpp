#include "platform/program_launcher.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace tw::platform {
namespace {

class QtProgramLauncher final : public ProgramLauncher
{
  public:
    bool start(const QString& path, ShowStyle) override
    {
        // The path is the program itself: never split into arguments, never given to a shell.
        if (!QFileInfo(path).isExecutable())
            return false;
        return QProcess::startDetached(path, {});
    }

    bool openAddress(const QString& address) override
    {
        return QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode));
    }
};

} // namespace

std::unique_ptr<ProgramLauncher> ProgramLauncher::makeProduction()
{
    return std::make_unique<QtProgramLauncher>();
}

} // namespace tw::platform

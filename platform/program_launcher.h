#pragma once
// Starting another program, and handing an address to the desktop's default handler.
#include "platform/seam.h"

#include <QString>

namespace tw::platform {

// Window-show styles a program is started with.
enum class ShowStyle { Hidden = 0, Normal = 1 };

class ProgramLauncher
{
  public:
    virtual ~ProgramLauncher() = default;
    // Starts path as the whole program, with no arguments and no shell. True when it started.
    virtual bool start(const QString& path, ShowStyle style) = 0;
    // Opens an address with the desktop's default handler for it. True when it was handed over.
    virtual bool openAddress(const QString& address) = 0;

    static std::unique_ptr<ProgramLauncher> makeProduction();
};

using ProgramLauncherSeam = Seam<ProgramLauncher>;

} // namespace tw::platform

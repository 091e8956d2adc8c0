#pragma once
// The system's default beep.
#include "platform/seam.h"

namespace tw::platform {

class Beeper
{
  public:
    virtual ~Beeper() = default;
    virtual void beep() = 0;

    static std::unique_ptr<Beeper> makeProduction();
};

using BeepSeam = Seam<Beeper>;

void beep();

} // namespace tw::platform

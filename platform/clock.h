#pragma once
// The present date and time.
#include "platform/seam.h"

#include <QDateTime>

namespace tw::platform {

class Clock
{
  public:
    virtual ~Clock() = default;
    // The present local date and time.
    virtual QDateTime now() = 0;

    static std::unique_ptr<Clock> makeProduction();
};

using ClockSeam = Seam<Clock>;

QDateTime now();

} // namespace tw::platform

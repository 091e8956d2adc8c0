/*
 * The free now() asks ClockSeam's current Clock on each call; the production one reads local time
 * through Qt.
 */
#include "platform/clock.h"

namespace tw::platform {
namespace {

class SystemClock final : public Clock
{
  public:
    QDateTime now() override { return QDateTime::currentDateTime(); }
};

} // namespace

std::unique_ptr<Clock> Clock::makeProduction()
{
    return std::make_unique<SystemClock>();
}

QDateTime now()
{
    return ClockSeam::current().now();
}

} // namespace tw::platform

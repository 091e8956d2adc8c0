/*
 * The free beep() asks BeepSeam for its current Beeper; the production one passes the call to
 * QApplication.
 */
#include "platform/beep.h"

#include <QApplication>

namespace tw::platform {
namespace {

class QtBeeper final : public Beeper
{
  public:
    void beep() override { QApplication::beep(); }
};

} // namespace

std::unique_ptr<Beeper> Beeper::makeProduction()
{
    return std::make_unique<QtBeeper>();
}

void beep()
{
    BeepSeam::current().beep();
}

} // namespace tw::platform

// The set-up on the real encoder component, kept apart so that tests on a scripted engine link
// without it.
#include "encoder_control/mdl_wm_enc.h"

namespace tw::mdlWMEnc {

void SetUp(const engine::EngineOptions& options)
{
    SetUp(engine::createEncoder(options), engine::createProfileManager(options));
}

bool SetUpOrTell(QWidget* owner, const engine::EngineOptions& options)
{
    return SetUpOrTell(owner, [&] { SetUp(options); });
}

} // namespace tw::mdlWMEnc

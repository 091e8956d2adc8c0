// The profile list: three commands that re-read the profiles while keeping the selected position,
// and the selection handler that shows the selected profile's details.
#include "encoder_control/mdl_wm_enc.h"
#include "main_window/tamblecast.h"
#include "platform/skip_on_error.h"
#include "platform/text_box.h"

#include <QListWidget>

namespace tw {
namespace {

namespace enc = tw::mdlWMEnc;

void refreshProfileList(Tamblecast& w)
{
    const std::int16_t remembered = enc::ListIndex(*w.lstProfiles);
    skipOnError([] { enc::RefreshProfiles(); });
    skipOnError([&] { enc::LoadProfileList(*w.lstProfiles); });
    // By position, not by name; a position the refilled list lacks is refused and the selection
    // stays where the reload left it.
    skipOnError([&] { enc::SetListIndex(*w.lstProfiles, remembered); });
}

} // namespace

void Tamblecast::Command4_Click()
{
    refreshProfileList(*this);
}

void Tamblecast::op2_Click()
{
    refreshProfileList(*this);
}

void Tamblecast::co1_Click()
{
    refreshProfileList(*this);
}

void Tamblecast::lstProfiles_Click()
{
    skipOnError([&] {
        const std::int32_t position = enc::ListIndex(*lstProfiles);
        enc::ShowProfileDetails(*txtProfileDesc, *lstProfiles, position);
    });
}

} // namespace tw

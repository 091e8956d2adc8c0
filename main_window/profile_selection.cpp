// PLACEHOLDER: these commands do nothing yet.
#include "main_window/tamblecast.h"

namespace tw {

void Tamblecast::Command4_Click() {}
void Tamblecast::op2_Click() {}
void Tamblecast::co1_Click() {}
void Tamblecast::lstProfiles_Click() {}

} // namespace tw

// PLACEHOLDER: these commands do nothing yet.
#include "main_window/tamblecast.h"

namespace tw {

void Tamblecast::Command1_Click() {}
void Tamblecast::Command2_Click() {}
void Tamblecast::Drive1_Change() {}
void Tamblecast::Dir1_Change() {}
void Tamblecast::File1_Click() {}

} // namespace tw

// PLACEHOLDER: these commands do nothing yet.
#include "main_window/tamblecast.h"

namespace tw {

void Tamblecast::Command3_Click() {}
void Tamblecast::op3_Click() {}
void Tamblecast::Command5_Click() {}
void Tamblecast::op4_Click() {}
void Tamblecast::Command6_Click() {}
void Tamblecast::op7_Click() {}
void Tamblecast::Command7_Click() {}
void Tamblecast::op5_Click() {}
void Tamblecast::Command8_Click() {}
void Tamblecast::op6_Click() {}

} // namespace tw

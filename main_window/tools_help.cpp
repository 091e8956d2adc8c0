// PLACEHOLDER: these commands do nothing yet.
#include "main_window/tamblecast.h"

namespace tw {

void Tamblecast::c02_Click() {}
void Tamblecast::co3_Click() {}
void Tamblecast::co4_Click() {}
void Tamblecast::h1_Click() {}
void Tamblecast::h2_Click() {}
void Tamblecast::h3_Click() {}
void Tamblecast::h4_Click() {}
void Tamblecast::h5_Click() {}

} // namespace tw

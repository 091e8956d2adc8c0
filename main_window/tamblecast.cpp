// PLACEHOLDER until the window is built from its control table.
#include "main_window/tamblecast.h"

#include <QCloseEvent>

namespace tw {

Tamblecast::Tamblecast(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle("Tamblecast Ver. 1.2");
}
Tamblecast::~Tamblecast() = default;
void Tamblecast::closeEvent(QCloseEvent* event)
{
    event->accept();
}

} // namespace tw

namespace tw {
void Tamblecast::op1_Click() {}
void Tamblecast::Command9_Click() {}
void Tamblecast::Form_Load() {}
} // namespace tw

#pragma once
// The focus mark of the window's scrolling boxes and lists: a line in the highlight colour over
// their frame while they have the focus, as a single-line box shows it. The style draws none
// around a multi-line box, and a list's own mark sits on its current entry, which may be none.
#include <QAbstractScrollArea>
#include <QEvent>
#include <QPainter>

namespace tw::platform {

// Call after the box has handled `event`.
inline void drawFocusFrame(QAbstractScrollArea& box, const QEvent& event)
{
    switch (event.type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        box.update(); // the frame is the box's own, outside the viewport
        break;
    case QEvent::Paint:
        if (box.hasFocus()) {
            QPainter painter(&box);
            painter.setPen(box.palette().color(QPalette::Highlight));
            painter.drawRect(box.rect().adjusted(0, 0, -1, -1));
        }
        break;
    default:
        break;
    }
}

} // namespace tw::platform

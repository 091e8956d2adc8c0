#pragma once
// A list box as the window's lists behave by keyboard. Its current entry is its selection, so it
// changes only by a click, a key or code: Qt's item views make their first entry current when the
// keyboard brings the focus in with nothing current, which would pick a profile for Details, or
// start the player on a file, without the user choosing anything. With nothing selected, the first
// Down, Up, Home, End or Space selects an entry (End the last, the others the first), also in a
// list of a single entry, where Qt would have nowhere to move. With the focus, the list marks its
// frame (focus_frame.h), also while no entry is current to carry the style's own mark.
#include "platform/focus_frame.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QListWidget>

namespace tw::platform {

class ListBox : public QListWidget
{
  public:
    using QListWidget::QListWidget;

  protected:
    void focusInEvent(QFocusEvent* event) override
    {
        if (currentRow() >= 0) {
            QListWidget::focusInEvent(event);
            return;
        }
        // What the item view does on entry, short of making an entry current.
        QAbstractScrollArea::focusInEvent(event);
        setAttribute(Qt::WA_InputMethodEnabled, false);
        viewport()->update();
    }

    bool event(QEvent* event) override
    {
        const bool handled = QListWidget::event(event);
        drawFocusFrame(*this, *event);
        return handled;
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        if (currentRow() < 0 && count() > 0 && event->modifiers() == Qt::NoModifier) {
            switch (event->key()) {
            case Qt::Key_Down:
            case Qt::Key_Up:
            case Qt::Key_Home:
            case Qt::Key_Space:
                setCurrentRow(0);
                event->accept();
                return;
            case Qt::Key_End:
                setCurrentRow(count() - 1);
                event->accept();
                return;
            default:
                break;
            }
        }
        QListWidget::keyPressEvent(event);
    }
};

} // namespace tw::platform

#pragma once
// The real window on the scripted engine, with the message boxes, the beep and the clock scripted.
// mdlWMEnc is set back to its start-up state on both ends, as each test needs a fresh program.
#include "encoder_control/mdl_wm_enc.h"
#include "main_window/tamblecast.h"
#include "progress/mdl_time_remaining.h"
#include "tests/support/scripted_engine.h"
#include "tests/support/scripted_seams.h"

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace tw::test {

struct ScriptedWindow
{
    ScriptedEngine engine;
    ScriptedMessageBoxes boxes;
    CountingBeeper beeper;
    FixedClock clock;
    std::unique_ptr<Tamblecast> window;

    ScriptedWindow()
    {
        mdlWMEnc::Reset();
        mdlTimeRemaining::ResetStartTimeText();
        mdlWMEnc::SetUp(engine.encoder(), engine.manager());
        window = std::make_unique<Tamblecast>();
        script().log.clear();
    }
    ~ScriptedWindow()
    {
        window.reset();
        mdlWMEnc::Reset();
    }
    EngineScript& script() { return *engine.script; }
    Tamblecast& w() { return *window; }
};

// Whether the box shows the whole of its text: with the cursor at its end, the box has not had to
// scroll its start out of sight, as it does when the text runs past its right edge.
inline bool showsWhole(QLineEdit& box)
{
    const int cursor = box.cursorPosition();
    box.setCursorPosition(int(box.text().size()));
    box.grab(); // the box scrolls as it draws
    const int firstShown = box.cursorPositionAt(QPoint(4, box.height() / 2));
    box.setCursorPosition(cursor);
    box.grab();
    return firstShown == 0;
}

// Gives a command the way the user does: a click on the button, a pick of the menu item.
inline void trigger(Tamblecast& window, const QString& control)
{
    if (auto* button = window.findChild<QPushButton*>(control))
        button->click();
    else if (auto* item = window.findChild<QAction*>(control))
        item->trigger();
    else
        QFAIL(qPrintable("no button or menu item " + control));
}

} // namespace tw::test

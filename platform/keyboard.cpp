#include "platform/keyboard.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPushButton>

namespace tw::platform {
namespace {

class AltLetterFilter final : public QObject
{
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        const auto& key = static_cast<const QKeyEvent&>(*event);
        const Qt::KeyboardModifiers held = key.modifiers();
        return (held & Qt::AltModifier) && !(held & Qt::ControlModifier) && !key.text().isEmpty();
    }
};

class EnterPressFilter final : public QObject
{
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        const auto& key = static_cast<const QKeyEvent&>(*event);
        if ((key.key() != Qt::Key_Return && key.key() != Qt::Key_Enter) ||
            (key.modifiers() & ~Qt::KeypadModifier))
            return false;
        // A key held down presses the button once, as Space does.
        if (!key.isAutoRepeat())
            static_cast<QPushButton*>(watched)->click();
        return true;
    }
};

// One filter of each kind for every control, owned by the application so that it outlives them.
template <class Filter> Filter& sharedFilter()
{
    static Filter* filter = new Filter(QCoreApplication::instance());
    return *filter;
}

} // namespace

void pressByEnter(QPushButton& button)
{
    // Not by making it an auto-default button, which Qt's styles draw otherwise.
    button.installEventFilter(&sharedFilter<EnterPressFilter>());
}

void ignoreAltLetters(QWidget& box)
{
    box.installEventFilter(&sharedFilter<AltLetterFilter>());
}

} // namespace tw::platform

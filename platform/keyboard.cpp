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

AltLetterFilter& altLetterFilter()
{
    // One filter for every box, owned by the application so that it outlives them.
    static AltLetterFilter* filter = new AltLetterFilter(QCoreApplication::instance());
    return *filter;
}

} // namespace

void pressByEnter(QPushButton& button)
{
    // Outside a dialog no button is a default one, so Qt then has Enter click the focused button.
    button.setAutoDefault(true);
}

void ignoreAltLetters(QWidget& box)
{
    box.installEventFilter(&altLetterFilter());
}

} // namespace tw::platform

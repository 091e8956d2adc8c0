#pragma once
// Modal message boxes with an icon and a button set, as the window's commands show them.
#include "platform/seam.h"

#include <QString>

class QWidget;

namespace tw::platform {

enum class MessageIcon { None, Stop, Question, Exclamation, Information };
enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Ok, Yes, No };

struct MessageBoxRequest
{
    QString text;
    QString title;
    MessageIcon icon = MessageIcon::None;
    MessageButtons buttons = MessageButtons::Ok;
    MessageAnswer defaultButton = MessageAnswer::Ok;
};

class MessageBoxes
{
  public:
    virtual ~MessageBoxes() = default;
    // Shows the box modal to owner and returns the button the user pressed.
    virtual MessageAnswer show(QWidget* owner, const MessageBoxRequest& request) = 0;

    static std::unique_ptr<MessageBoxes> makeProduction();
};

using MessageBoxSeam = Seam<MessageBoxes>;

// Shorthand for the current implementation.
MessageAnswer showMessageBox(QWidget* owner, const MessageBoxRequest& request);

} // namespace tw::platform

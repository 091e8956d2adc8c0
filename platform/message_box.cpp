/*
 * Turns a request into a QMessageBox, runs it and maps the pressed button back to an answer.
 * showMessageBox goes through the seam, so an installed replacement gets the call; otherwise the
 * seam builds its implementation once through makeProduction. The caller is blocked until the box
 * closes.
 */
#include "platform/message_box.h"

#include <QMessageBox>

namespace tw::platform {
namespace {

class QtMessageBoxes final : public MessageBoxes
{
  public:
    MessageAnswer show(QWidget* owner, const MessageBoxRequest& request) override
    {
        QMessageBox box(owner);
        box.setWindowTitle(request.title);
        box.setText(request.text);
        // Plain text, selectable, so a path or an address in it can be copied.
        box.setTextFormat(Qt::PlainText);
        box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // exec() keeps this setting; without it the box would block every window of the
        // application, not just the owner's.
        box.setWindowModality(Qt::WindowModal);
        switch (request.icon) {
        case MessageIcon::None:
            box.setIcon(QMessageBox::NoIcon);
            break;
        case MessageIcon::Stop:
            box.setIcon(QMessageBox::Critical);
            break;
        case MessageIcon::Question:
            box.setIcon(QMessageBox::Question);
            break;
        case MessageIcon::Exclamation:
            box.setIcon(QMessageBox::Warning);
            break;
        case MessageIcon::Information:
            box.setIcon(QMessageBox::Information);
            break;
        }
        if (request.buttons == MessageButtons::YesNo) {
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            // Yes is the default unless No is asked for, so a YesNo request whose defaultButton is
            // left at Ok also gets Yes.
            box.setDefaultButton(request.defaultButton == MessageAnswer::No ? QMessageBox::No
                                                                            : QMessageBox::Yes);
        } else {
            box.setStandardButtons(QMessageBox::Ok);
        }
        const int result = box.exec();
        if (result == QMessageBox::Yes)
            return MessageAnswer::Yes;
        if (result == QMessageBox::No)
            return MessageAnswer::No;
        // Escape on a box with Ok alone ends here too, as a single button also serves as the
        // escape button.
        return MessageAnswer::Ok;
    }
};

} // namespace

std::unique_ptr<MessageBoxes> MessageBoxes::makeProduction()
{
    return std::make_unique<QtMessageBoxes>();
}

MessageAnswer showMessageBox(QWidget* owner, const MessageBoxRequest& request)
{
    return MessageBoxSeam::current().show(owner, request);
}

} // namespace tw::platform

#pragma once
// A multi-line text box that gives back exactly the text it was given. The window's summary
// separates its lines with CR LF, and QPlainTextEdit alone turns every "\r\n" into "\n"; the box
// keeps the exact text until the user edits it, and then holds what the user typed. Tab and
// Shift+Tab move the focus on, as in every other box of the window; no tab is typed into it. With
// the focus, its frame is marked (focus_frame.h).
#include "platform/focus_frame.h"

#include <QPlainTextEdit>
#include <QString>

namespace tw::platform {

class TextBox : public QPlainTextEdit
{
  public:
    explicit TextBox(QWidget* parent = nullptr) : QPlainTextEdit(parent)
    {
        setTabChangesFocus(true);
        connect(this, &QPlainTextEdit::textChanged, this, [this] {
            if (!settingText_)
                text_ = toPlainText();
        });
    }

    QString Text() const { return text_; }
    void setText(const QString& text)
    {
        text_ = text;
        settingText_ = true;
        setPlainText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        settingText_ = false;
    }

  protected:
    bool event(QEvent* event) override
    {
        const bool handled = QPlainTextEdit::event(event);
        drawFocusFrame(*this, *event);
        return handled;
    }

  private:
    QString text_;
    bool settingText_ = false;
};

} // namespace tw::platform

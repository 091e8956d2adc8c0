#pragma once
// A scripted stand-in for the file-dialog seam: it records every dialog the program asked for and
// gives the answers a test has queued. It installs itself for its own lifetime.
#include "platform/file_dialog.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <stdexcept>

namespace tw::test {

class ScriptedFileDialogs final : public platform::FileDialogs
{
  public:
    ScriptedFileDialogs() : scope_(*this) {}
    QString choose(QWidget* owner, const platform::FileDialogRequest& request) override
    {
        asked.append(request);
        owners.append(owner);
        if (failNext) {
            failNext = false;
            throw std::runtime_error("the dialog could not be created");
        }
        return answers.isEmpty() ? QString() : answers.takeFirst();
    }
    QList<platform::FileDialogRequest> asked;
    QList<QPointer<QWidget>> owners;
    QStringList answers; // chosen paths in order; an empty text is a cancel, as is running out
    bool failNext = false;

  private:
    platform::FileDialogSeam::Scope scope_;
};

} // namespace tw::test

#pragma once
// The system's Open and Save file dialogs.
#include "platform/seam.h"

#include <QFileDialog>
#include <QString>
#include <QStringList>

class QWidget;

namespace tw::platform {

enum class FileDialogKind { Open, Save };

struct FileDialogRequest
{
    FileDialogKind kind = FileDialogKind::Open;
    // Qt's form, one entry per file type: "Windows Media Files (*.wmv) (*.wmv)"; empty for no filter.
    QStringList nameFilters;
    QString title;
    QString initialFolder; // empty: wherever Qt's own dialog opens when given none
};

class FileDialogs
{
  public:
    virtual ~FileDialogs() = default;
    // Shows the dialog modal to owner; the chosen full path, or the empty text for cancel.
    virtual QString choose(QWidget* owner, const FileDialogRequest& request) = 0;

    static std::unique_ptr<FileDialogs> makeProduction();
};

using FileDialogSeam = Seam<FileDialogs>;

// The dialog the production seam shows. Open takes only an existing file; Save refuses a name in a
// folder that does not exist, asks before it replaces a file and before it creates one, and a "No"
// keeps the dialog open. The questions go through the message-box seam. There is no read-only
// option and no default extension. The program keeps nothing between runs: without an initial
// folder the dialog opens where Qt's own dialog opens when given none.
class ConfirmingFileDialog : public QFileDialog
{
    Q_OBJECT
  public:
    ConfirmingFileDialog(QWidget* owner, const FileDialogRequest& request);
    FileDialogKind kind() const { return kind_; }
    // The path the user confirmed; empty until then.
    QString chosenPath() const { return chosen_; }

  public slots:
    void accept() override;

  private:
    // Asks the question; Enter answers Yes to creating a new file and No to replacing one.
    bool confirm(const QString& text, bool yesByDefault);

    FileDialogKind kind_;
    QString chosen_;
};

} // namespace tw::platform

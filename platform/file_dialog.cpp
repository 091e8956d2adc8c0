#include "platform/file_dialog.h"

#include "platform/message_box.h"

#include <QDir>
#include <QFileInfo>

namespace tw::platform {
namespace {

class QtFileDialogs final : public FileDialogs
{
  public:
    QString choose(QWidget* owner, const FileDialogRequest& request) override
    {
        ConfirmingFileDialog dialog(owner, request);
        if (dialog.exec() != QDialog::Accepted)
            return {};
        return dialog.chosenPath();
    }
};

} // namespace

ConfirmingFileDialog::ConfirmingFileDialog(QWidget* owner, const FileDialogRequest& request)
    : QFileDialog(owner, request.title, request.initialFolder), kind_(request.kind)
{
    // Qt's own dialog on every desktop: the native ones cannot ask before creating a file.
    setOption(QFileDialog::DontUseNativeDialog, true);
    // We ask about replacing ourselves, beside the question about creating.
    setOption(QFileDialog::DontConfirmOverwrite, true);
    // The descriptions are shown as the caller wrote them; the patterns work behind them.
    setOption(QFileDialog::HideNameFilterDetails, true);
    setWindowModality(Qt::WindowModal);
    if (kind_ == FileDialogKind::Open) {
        setAcceptMode(QFileDialog::AcceptOpen);
        setFileMode(QFileDialog::ExistingFile);
    } else {
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
    }
    if (request.nameFilters.isEmpty())
        setNameFilter(QString()); // every file, as with no filter at all
    else
        setNameFilters(request.nameFilters);
}

bool ConfirmingFileDialog::confirm(const QString& text, bool yesByDefault)
{
    MessageBoxRequest question;
    question.text = text;
    question.title = windowTitle();
    question.icon = MessageIcon::Exclamation;
    question.buttons = MessageButtons::YesNo;
    question.defaultButton = yesByDefault ? MessageAnswer::Yes : MessageAnswer::No;
    return showMessageBox(this, question) == MessageAnswer::Yes;
}

void ConfirmingFileDialog::accept()
{
    const QStringList files = selectedFiles();
    if (files.isEmpty())
        return;
    const QFileInfo info(files.first());
    // A folder is opened in the dialog, as Qt does; only a file name closes it.
    if (info.isDir()) {
        QFileDialog::accept();
        return;
    }
    const QString name = QDir::toNativeSeparators(info.absoluteFilePath());
    if (kind_ == FileDialogKind::Open) {
        if (!info.exists()) {
            MessageBoxRequest warning;
            warning.text = tr("%1\nFile not found.\nCheck the file name and try again.").arg(name);
            warning.title = windowTitle();
            warning.icon = MessageIcon::Exclamation;
            showMessageBox(this, warning);
            return;
        }
    } else if (!QFileInfo(info.absolutePath()).isDir()) {
        // As the system's Save dialog does: a file cannot be made in a folder that is not there,
        // so the name is refused here rather than by the encode that would write it.
        MessageBoxRequest warning;
        warning.text = tr("%1\nThe folder %2 does not exist.\nCheck the path and try again.")
                           .arg(name, QDir::toNativeSeparators(info.absolutePath()));
        warning.title = windowTitle();
        warning.icon = MessageIcon::Exclamation;
        showMessageBox(this, warning);
        return;
    } else if (info.exists()) {
        if (!confirm(tr("%1 already exists.\nDo you want to replace it?").arg(name), false))
            return;
    } else if (!confirm(tr("%1 does not exist.\nDo you want to create it?").arg(name), true)) {
        return;
    }
    chosen_ = info.absoluteFilePath();
    QFileDialog::accept();
}

std::unique_ptr<FileDialogs> FileDialogs::makeProduction()
{
    return std::make_unique<QtFileDialogs>();
}

} // namespace tw::platform

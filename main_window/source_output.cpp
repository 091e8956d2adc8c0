// Open, Save, and the preview browser: the drive, folder and file lists and the player.
// The browser only previews; the paths for encoding live in txtSourceFile and txtOutput alone.
#include "dialogs/mdl_cdlg.h"
#include "main_window/tamblecast.h"
#include "platform/file_browser.h"
#include "platform/media_player.h"
#include "platform/skip_on_error.h"

#include <QLineEdit>

namespace tw {

void Tamblecast::Command1_Click()
{
    // A cancel empties the box as well: the box always holds the last dialog's answer.
    txtSourceFile->setText(mdlCdlg::ShowOpenDialog(this, QStringLiteral("All Files (*.*)|*.*"),
                                                   QStringLiteral("Select Source-File"), {}));
}

void Tamblecast::Command2_Click()
{
    txtOutput->setText(mdlCdlg::ShowSaveDialog(this, QStringLiteral("Windows Media Files (*.wmv)|*.wmv"),
                                               QStringLiteral("Select Output-File"), {}));
}

void Tamblecast::Drive1_Change()
{
    // A volume that is not ready leaves the folder and file lists as they were.
    skipOnError([&] { Dir1->setPath(Drive1->drive()); });
}

void Tamblecast::Dir1_Change()
{
    skipOnError([&] { File1->setPath(Dir1->path()); });
    // Also after a failed listing: Text1 then names the folder File1 still shows.
    skipOnError([&] { Text1->setText(File1->path()); });
}

void Tamblecast::File1_Click()
{
    Text1->setText(File1->fileName());
    // At the root the folder is "/", so the address reads "//name"; the player accepts that form.
    skipOnError([&] { WMP1->setURL(File1->path() + u'/' + File1->fileName()); });
}

} // namespace tw

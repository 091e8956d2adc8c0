#pragma once
// mdlCdlg: the Open and Save dialogs behind two functions. They keep no state between calls; an
// empty initial folder leaves the folder to the dialog.
#include <QString>
#include <QStringList>

class QWidget;

namespace tw::mdlCdlg {

// Shows the Open dialog modal to owner: the full path of an existing file, or the empty text when
// the user cancels or the dialog fails.
QString ShowOpenDialog(QWidget* owner, const QString& filter, const QString& title,
                       const QString& initialFolder);

// Shows the Save dialog modal to owner; it refuses a name in a missing folder and asks before
// replacing or creating a file. The full path
// as chosen (no extension added), or the empty text when the user cancels or the dialog fails.
QString ShowSaveDialog(QWidget* owner, const QString& filter, const QString& title,
                       const QString& initialFolder);

// Turns a filter text of "description|pattern|" pairs (the last "|" optional) into the dialog's
// file types, one "description (patterns)" entry per pair. Every "|" separates, even one inside a
// description; a description left without its pattern is dropped.
QStringList toNameFilters(const QString& filter);

} // namespace tw::mdlCdlg

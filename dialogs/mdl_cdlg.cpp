#include "dialogs/mdl_cdlg.h"

#include "platform/file_dialog.h"

#include <exception>

namespace tw::mdlCdlg {
namespace {

// Patterns are separated by ";" in a filter text and by blanks in the dialog. "*.*" means every
// file, also a name without a dot, so it becomes "*" here.
QString toPatterns(const QString& patterns)
{
    QStringList result;
    for (const QString& part : patterns.split(u';', Qt::SkipEmptyParts)) {
        const QString pattern = part.trimmed();
        if (pattern.isEmpty())
            continue;
        result.append(pattern == u"*.*" ? QStringLiteral("*") : pattern);
    }
    return result.join(u' ');
}

QString showDialog(platform::FileDialogKind kind, QWidget* owner, const QString& filter, const QString& title,
                   const QString& initialFolder)
{
    platform::FileDialogRequest request;
    request.kind = kind;
    request.nameFilters = toNameFilters(filter);
    request.title = title;
    request.initialFolder = initialFolder;
    // A dialog that cannot complete gives the same empty result as a cancel, and no message.
    try {
        return platform::FileDialogSeam::current().choose(owner, request);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

QStringList toNameFilters(const QString& filter)
{
    QString text = filter;
    if (!text.endsWith(u'|'))
        text.append(u'|');
    QStringList parts = text.split(u'|');
    parts.removeLast(); // the empty text after the closing "|"

    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString patterns = toPatterns(parts[i + 1]);
        // Qt shows the text before the last parenthesis and filters by what is inside it.
        filters.append(QStringLiteral("%1 (%2)").arg(parts[i], patterns));
    }
    return filters;
}

QString ShowOpenDialog(QWidget* owner, const QString& filter, const QString& title,
                       const QString& initialFolder)
{
    return showDialog(platform::FileDialogKind::Open, owner, filter, title, initialFolder);
}

QString ShowSaveDialog(QWidget* owner, const QString& filter, const QString& title,
                       const QString& initialFolder)
{
    return showDialog(platform::FileDialogKind::Save, owner, filter, title, initialFolder);
}

} // namespace tw::mdlCdlg

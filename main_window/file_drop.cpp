#include "main_window/file_drop.h"

#include "main_window/tamblecast.h"

#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

namespace tw {
namespace {

// The path is only copied, never the file: a drag that offers neither a copy nor a link is
// refused, and a move is never accepted, as a file manager would then delete its file.
bool takeAction(QDropEvent* event)
{
    Qt::DropAction action = event->proposedAction();
    if (action != Qt::CopyAction && action != Qt::LinkAction) {
        if (event->possibleActions() & Qt::CopyAction)
            action = Qt::CopyAction;
        else if (event->possibleActions() & Qt::LinkAction)
            action = Qt::LinkAction;
        else
            return false;
    }
    event->setDropAction(action);
    event->accept();
    return true;
}

} // namespace

FileDrop::FileDrop(Tamblecast& window) : QObject(&window), window_(window)
{
    // Controls that take no drops of their own pass the drag to the window.
    window_.setAcceptDrops(true);
    window_.installEventFilter(this);
    for (QWidget* control : window_.findChildren<QWidget*>())
        control->installEventFilter(this);
}

QString FileDrop::droppedFile(const QMimeData* data)
{
    if (!data)
        return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile())
        return {};
    const QFileInfo file(urls.front().toLocalFile());
    if (!file.isFile())
        return {};
    return QDir::toNativeSeparators(file.absoluteFilePath());
}

QLineEdit* FileDrop::boxFor(QObject* watched) const
{
    return watched == window_.txtOutput ? window_.txtOutput : window_.txtSourceFile;
}

bool FileDrop::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return false;
    auto* drop = static_cast<QDropEvent*>(event); // QDragEnterEvent and QDragMoveEvent derive from it
    // Dragged text is left to the text boxes, as before; whatever names files or addresses is ours.
    if (!drop->mimeData() || !drop->mimeData()->hasUrls())
        return false;
    const QString file = droppedFile(drop->mimeData());
    if (file.isEmpty() || !takeAction(drop)) {
        drop->ignore();
        return true;
    }
    if (type == QEvent::Drop)
        boxFor(watched)->setText(file);
    return true;
}

} // namespace tw

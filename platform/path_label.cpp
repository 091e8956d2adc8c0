/*
 * Shortens a path to a pixel width by dropping whole folders from its middle, and paints the
 * result in a label. Painting asks shownText, which measures the text against the present width
 * and font each time, so nothing is cached and a resize needs no extra step.
 */
#include "platform/path_label.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>

namespace tw::platform {
namespace {

bool isSeparator(QChar c)
{
    return c == u'/' || c == u'\\';
}

} // namespace

QString elidePath(const QString& path, const QFontMetrics& metrics, int width)
{
    const auto fits = [&](const QString& text) { return metrics.horizontalAdvance(text) <= width; };
    if (fits(path))
        return path;
    const QString ellipsis(QChar(0x2026));

    QList<qsizetype> separators;
    for (qsizetype i = 0; i < path.size(); ++i)
        if (isSeparator(path[i]))
            separators.append(i);
    // With no separator, or with one at the very end, there is no file name to keep whole, so the
    // text is cut in its middle.
    if (separators.isEmpty() || separators.last() == path.size() - 1)
        return metrics.elidedText(path, Qt::ElideMiddle, width);

    // The first folder with what stands before it: "/home/" of "/home/ann/x", "C:\" of "C:\a\x".
    qsizetype headEnd = 0;
    for (const qsizetype at : separators) {
        if (at > 0 && !isSeparator(path[at - 1])) {
            headEnd = at + 1;
            break;
        }
    }
    // The tails begin at a separator after the head; the longest that fits is taken.
    for (const QString& head : {path.left(headEnd), QString()}) {
        // Separators run from left to right, so the first candidate that fits keeps the most
        // folders. For "/home/ann/a/x" the tails tried after "/home/" are "/a/x", then "/x".
        for (const qsizetype at : separators) {
            if (at < headEnd)
                continue;
            const QString candidate = head + ellipsis + path.mid(at);
            if (fits(candidate))
                return candidate;
        }
    }
    const QString lead = ellipsis + path[separators.last()];
    const QString name = path.mid(separators.last() + 1);
    return lead + metrics.elidedText(name, Qt::ElideRight, width - metrics.horizontalAdvance(lead));
}

QString PathLabel::shownText() const
{
    // Takes off the same margin and indent as paintEvent; the two must agree or the text is
    // clipped. A negative indent counts as none.
    return elidePath(text(), fontMetrics(), contentsRect().width() - 2 * margin() - qMax(indent(), 0));
}

void PathLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect area = contentsRect().adjusted(margin() + qMax(indent(), 0), margin(), -margin(), -margin());
    style()->drawItemText(&painter, area, int(alignment()) | Qt::TextSingleLine, palette(), isEnabled(),
                          shownText(), foregroundRole());
}

} // namespace tw::platform

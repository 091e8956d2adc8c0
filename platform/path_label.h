#pragma once
// A label that shows a path. A path too long for the label is cut at a path separator, with an
// ellipsis standing for the folders left out ("/home/ann/…/clips/holiday.avi"), never through
// the middle of a name, except a file name too long to stand whole even alone. The label's text
// stays the whole path; only what it draws is shortened.
#include <QLabel>

class QFontMetrics;

namespace tw::platform {

class PathLabel : public QLabel
{
  public:
    using QLabel::QLabel;
    // What the label draws at its present width.
    QString shownText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// The path as it fits `width` in that font: whole when it fits; else its first folder, "…" and as
// many of its last parts as fit; else "…" and those parts; else "…" and the name, cut at its end.
// Both "/" and "\" separate.
QString elidePath(const QString& path, const QFontMetrics& metrics, int width);

} // namespace tw::platform

#pragma once
// Files dragged from a file manager onto the window. A file dropped on the source box or the output
// box puts its path into that box; dropped anywhere else on the window it goes to the source box.
// Only one local file is taken: a web address, several files, a folder or a file that is gone is
// refused, and the desktop shows its usual "no entry" pointer over the window.
#include <QObject>
#include <QString>

class QLineEdit;
class QMimeData;

namespace tw {

class Tamblecast;

class FileDrop final : public QObject
{
  public:
    // Watches the window and every control it holds; the window owns it.
    explicit FileDrop(Tamblecast& window);

    // The local file a drag carries, or the empty text when it is anything else.
    static QString droppedFile(const QMimeData* data);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QLineEdit* boxFor(QObject* watched) const;

    Tamblecast& window_;
};

} // namespace tw

#pragma once
// The embedded preview player.
// PLACEHOLDER: a blank area of the right size; the real player replaces it.
#include <QWidget>

namespace tw::platform {

class MediaPlayer : public QWidget
{
    Q_OBJECT
public:
    explicit MediaPlayer(QWidget* parent = nullptr) : QWidget(parent) {}
    QString URL() const { return url_; }
    void setURL(const QString& url) { url_ = url; }

private:
    QString url_;
};

} // namespace tw::platform

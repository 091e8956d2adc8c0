#pragma once
// The embedded preview player: the video area with its full set of controls (play/pause, stop, a
// seek bar with position and duration, volume, mute) and its own right-click menu. It starts as
// soon as an address is set, plays once at normal rate, keeps the picture's aspect and shows no
// dialogs: a file it cannot play gets a short note in the video area.
//
// By keyboard it is one place in the window's tab order, marked by a frame in the highlight colour
// while it has the focus; its buttons and sliders are for the mouse. With the focus, Space plays or
// pauses, Left and Right seek 5 s, Up and Down change the volume, M mutes, F switches full screen
// and Escape leaves it.
#include <QMediaPlayer>
#include <QPointer>
#include <QUrl>
#include <QWidget>

class QAudioOutput;
class QLabel;
class QMenu;
class QSlider;
class QStackedLayout;
class QToolButton;
class QVideoWidget;
class QWindow;
class QAction;

namespace tw::platform {

class MediaPlayer : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString URL READ URL WRITE setURL)
  public:
    explicit MediaPlayer(QWidget* parent = nullptr);
    ~MediaPlayer() override;

    // The address as it was given ("folder/name"; "//name" at the root); empty at start.
    QString URL() const { return url_; }
    // Sets the address and starts playing it; an empty address stops the player.
    void setURL(const QString& url);

    // What the player makes of an address: a URL with a scheme as it is, anything else a local
    // file path, its doubled slashes folded ("//clip.wmv" is /clip.wmv).
    static QUrl sourceFor(const QString& address);

    QMediaPlayer::PlaybackState playbackState() const;
    QMediaPlayer::MediaStatus mediaStatus() const;
    qint64 position() const;
    qint64 duration() const;
    int volume() const; // 0 to 100
    bool isMuted() const;
    bool isVideoFullScreen() const;
    // The short note shown over the video area; empty while nothing went wrong.
    QString note() const;

    // The functions of the controls and of the right-click menu.
    void playPause();
    void stop();
    void setMuted(bool muted);
    void setVolume(int volume);
    void setVideoFullScreen(bool fullScreen);

    // The right-click menu; exposed so its items can be listed and triggered.
    QMenu* contextMenu() const { return menu_; }

    static constexpr qint64 kSeekStepMs = 5000;
    static constexpr int kVolumeStep = 10;

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    // The media back end starts with the first address, so a window that never plays needs none.
    void ensurePlayer();
    // The player's keys; false for a key that is not one of them.
    bool handleKey(const QKeyEvent& key);
    void seekBy(qint64 ms);
    void failed();
    void showNote(const QString& text);
    void updateTimes();
    void updateButtons();

    QString url_;
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    QVideoWidget* video_ = nullptr;
    QMetaObject::Connection focusWatch_;
    QPointer<QWindow> surface_; // the video's own window inside video_, where the platform has one
    QLabel* note_ = nullptr;
    QStackedLayout* screen_ = nullptr;
    QToolButton* playButton_ = nullptr;
    QToolButton* stopButton_ = nullptr;
    QToolButton* muteButton_ = nullptr;
    QSlider* seek_ = nullptr;
    QSlider* volume_ = nullptr;
    QLabel* times_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* playAction_ = nullptr;
    QAction* stopAction_ = nullptr;
    QAction* muteAction_ = nullptr;
    QAction* fullScreenAction_ = nullptr;
    bool muted_ = false;
};

} // namespace tw::platform

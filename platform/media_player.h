#pragma once
// The embedded preview player: the video area with its full set of controls (play/pause, stop, a
// seek bar with position and duration, volume, mute) and its own right-click menu. It starts as
// soon as an address is set, plays once at normal rate, keeps the picture's aspect and shows no
// dialogs: a file it cannot play gets a short note in the video area, and the times are cleared.
//
// The media back end runs on a thread of its own: opening a file takes the back end from a third
// of a second to a second, and the window goes on taking keys and ticking its timers meanwhile.
// The widget keeps what the back end last reported; an address set while another is still being
// opened replaces it, and what the back end still says about the address before is dropped.
//
// By keyboard it is one place in the window's tab order, marked by a frame in the highlight colour
// while it has the focus; its buttons and sliders are for the mouse. With the focus, Space plays or
// pauses, Left and Right seek 5 s, Up and Down change the volume, M mutes, F switches full screen
// and Escape leaves it. In full screen the video alone fills the screen, in a window of its own that
// takes the same keys, its right clicks and a double click; leaving puts it back in its place.
#include <QImage>
#include <QMediaPlayer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QLabel;
class QMenu;
class QSlider;
class QStackedLayout;
class QThread;
class QToolButton;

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
    // Sets the address and starts playing it; an empty address stops the player. Returns at once:
    // the file is opened on the back end's thread.
    void setURL(const QString& url);

    // What the player makes of an address: a URL with a scheme as it is, anything else a local
    // file path, its doubled slashes folded ("//clip.wmv" is /clip.wmv).
    static QUrl sourceFor(const QString& address);

    // As the back end last reported them for the present address.
    QMediaPlayer::PlaybackState playbackState() const { return playback_; }
    QMediaPlayer::MediaStatus mediaStatus() const { return status_; }
    qint64 position() const { return position_; }
    qint64 duration() const { return duration_; }
    int volume() const; // 0 to 100
    bool isMuted() const { return muted_; }
    bool isVideoFullScreen() const { return fullScreen_; }
    // The short note shown over the video area; empty while nothing went wrong.
    QString note() const;
    // The text beside the seek bar: position and duration, empty for a file that cannot be played.
    QString timesText() const;

    // The functions of the controls and of the right-click menu.
    void playPause();
    void stop();
    void setMuted(bool muted);
    void setVolume(int volume);
    void setVideoFullScreen(bool fullScreen);

    // The right-click menu; exposed so its items can be listed and triggered.
    QMenu* contextMenu() const { return menu_; }
    // The area the picture is drawn in, inside the player or, in full screen, filling the screen.
    QWidget* videoArea() const { return video_; }
    // The window that holds the video area in full screen; null until full screen is first asked.
    QWidget* fullScreenWindow() const { return fullScreenWindow_; }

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
    class BackEnd;
    struct FrameSlot;

    // The back end starts with the first address, so a window that never plays needs none.
    void ensureBackEnd();
    // Runs `command` on the back end's thread, in the order given.
    template <class Command> void toBackEnd(Command&& command);
    // What the back end reports, for the address of `generation`; older ones are dropped.
    void reported(int generation, const std::function<void()>& apply);
    void showFrame();
    // The player's keys; false for a key that is not one of them.
    bool handleKey(const QKeyEvent& key);
    void seekBy(qint64 ms);
    void failed();
    void showNote(const QString& text);
    void updateTimes();
    void updateButtons();

    QString url_;
    int generation_ = 0; // of the present address
    QThread* thread_ = nullptr;
    BackEnd* backEnd_ = nullptr; // lives on thread_
    std::shared_ptr<FrameSlot> frames_;
    QMediaPlayer::PlaybackState playback_ = QMediaPlayer::StoppedState;
    QMediaPlayer::MediaStatus status_ = QMediaPlayer::NoMedia;
    qint64 position_ = 0;
    qint64 duration_ = 0;
    bool seekable_ = false;
    bool muted_ = false;
    bool fullScreen_ = false;

    QWidget* video_ = nullptr;
    QWidget* fullScreenWindow_ = nullptr;
    QLabel* note_ = nullptr;
    QStackedLayout* screen_ = nullptr;
    QToolButton* playButton_ = nullptr;
    QToolButton* stopButton_ = nullptr;
    QToolButton* muteButton_ = nullptr;
    QSlider* seek_ = nullptr;
    QSlider* volume_ = nullptr;
    QLabel* times_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* fullScreenAction_ = nullptr;
    QAction* muteAction_ = nullptr;
};

} // namespace tw::platform

#include "platform/media_player.h"

#include <QApplication>
#include <QAudioOutput>
#include <QContextMenuEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QSlider>
#include <QStackedLayout>
#include <QStyle>
#include <QThread>
#include <QTime>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>

#include <atomic>
#include <mutex>

namespace tw::platform {
namespace {

constexpr int kStartVolume = 50;
// The room around the video area and the bar where the focus mark is drawn.
constexpr int kFocusFrame = 2;

QString clockText(qint64 ms)
{
    const QTime time = QTime(0, 0).addMSecs(ms < 0 ? 0 : ms);
    return ms >= 3600 * 1000 ? time.toString(QStringLiteral("h:mm:ss"))
                             : time.toString(QStringLiteral("mm:ss"));
}

QToolButton* makeButton(QWidget* parent, QStyle::StandardPixmap icon, const QString& name)
{
    auto* button = new QToolButton(parent);
    button->setIcon(parent->style()->standardIcon(icon));
    button->setAccessibleName(name);
    button->setToolTip(name);
    button->setAutoRaise(true);
    return button;
}

// The picture, drawn whole and centred on black, at its own aspect.
class VideoArea final : public QWidget
{
  public:
    explicit VideoArea(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("videoArea"));
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    void setImage(QImage image)
    {
        image_ = std::move(image);
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        if (image_.isNull())
            return;
        const QSize size = image_.size().scaled(this->size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, image_);
    }

  private:
    QImage image_;
};

} // namespace

// Where the back end's pictures meet the widget. Frames arrive on the media framework's own
// threads; only the newest is kept, and the widget is woken once per batch, so a busy window
// never builds a queue of pictures.
struct MediaPlayer::FrameSlot
{
    std::mutex mutex;
    MediaPlayer* front = nullptr; // null once the widget is going away
    QImage latest;
    bool posted = false;
    // The newest address asked for; an opening that is no longer the newest is skipped.
    std::atomic<int> wanted{0};
};

// The media framework's player, on the back end's thread. Everything here runs on that thread;
// what it reports goes to the widget as queued calls tagged with the address they are about.
class MediaPlayer::BackEnd final : public QObject
{
  public:
    BackEnd(MediaPlayer* front, std::shared_ptr<FrameSlot> frames) : front_(front), frames_(std::move(frames))
    {
    }
    ~BackEnd() override
    {
        if (player_) {
            player_->stop();
            delete player_; // before the sink and the audio output it uses
        }
    }

    void create(float volume, bool muted)
    {
        player_ = new QMediaPlayer(this);
        audio_ = new QAudioOutput(this);
        sink_ = new QVideoSink(this);
        audio_->setVolume(volume);
        audio_->setMuted(muted);
        player_->setAudioOutput(audio_);
        player_->setVideoOutput(sink_);
        player_->setLoops(1);
        player_->setPlaybackRate(1.0);

        connect(
            sink_, &QVideoSink::videoFrameChanged, sink_,
            [frames = frames_](const QVideoFrame& frame) {
                QImage image = frame.isValid() ? frame.toImage() : QImage();
                const std::lock_guard lock(frames->mutex);
                if (!frames->front)
                    return;
                frames->latest = std::move(image);
                if (frames->posted)
                    return;
                frames->posted = true;
                QMetaObject::invokeMethod(
                    frames->front, [front = frames->front] { front->showFrame(); }, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        connect(player_, &QMediaPlayer::durationChanged, this, [this](qint64 duration) {
            report([duration](MediaPlayer& p) {
                p.duration_ = duration;
                p.seek_->setRange(0, int(duration));
                p.updateTimes();
            });
        });
        connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
            report([position](MediaPlayer& p) {
                p.position_ = position;
                if (!p.seek_->isSliderDown())
                    p.seek_->setValue(int(position));
                if (position > 0 && !p.note().isEmpty())
                    p.showNote(QString()); // it plays after all
                p.updateTimes();
            });
        });
        connect(player_, &QMediaPlayer::seekableChanged, this,
                [this](bool seekable) { report([seekable](MediaPlayer& p) { p.seekable_ = seekable; }); });
        connect(player_, &QMediaPlayer::playbackStateChanged, this,
                [this](QMediaPlayer::PlaybackState state) {
                    report([state](MediaPlayer& p) {
                        p.playback_ = state;
                        p.updateButtons();
                    });
                });
        // The player's failures are shown in its own area, never as a dialog.
        connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
            if (error != QMediaPlayer::NoError)
                report([](MediaPlayer& p) { p.failed(); });
        });
        connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            report([status](MediaPlayer& p) {
                p.status_ = status;
                if (status == QMediaPlayer::InvalidMedia)
                    p.failed();
            });
        });
    }

    // Opening takes the framework a while: of a run of addresses set quickly (arrow keys held in
    // the file list), only the newest is opened.
    void open(const QUrl& source, int generation)
    {
        if (generation != frames_->wanted.load())
            return;
        generation_ = generation;
        if (source.isEmpty()) {
            player_->stop();
            player_->setSource(QUrl());
            return;
        }
        player_->setSource(source);
        player_->play();
    }

    QMediaPlayer* player() const { return player_; }
    QAudioOutput* audio() const { return audio_; }

  private:
    template <class Apply> void report(Apply apply)
    {
        QMetaObject::invokeMethod(
            front_,
            [front = front_, generation = generation_, apply] {
                front->reported(generation, [&] { apply(*front); });
            },
            Qt::QueuedConnection);
    }

    MediaPlayer* front_;
    std::shared_ptr<FrameSlot> frames_;
    int generation_ = 0;
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    QVideoSink* sink_ = nullptr;
};

MediaPlayer::MediaPlayer(QWidget* parent) : QWidget(parent)
{
    video_ = new VideoArea(this);
    video_->installEventFilter(this);

    note_ = new QLabel(this);
    note_->setAlignment(Qt::AlignCenter);
    note_->setWordWrap(true);
    note_->setAutoFillBackground(true);
    note_->setStyleSheet(QStringLiteral("background: black; color: white;"));

    playButton_ = makeButton(this, QStyle::SP_MediaPlay, tr("Play"));
    playButton_->setObjectName(QStringLiteral("playPause"));
    stopButton_ = makeButton(this, QStyle::SP_MediaStop, tr("Stop"));
    muteButton_ = makeButton(this, QStyle::SP_MediaVolume, tr("Mute"));
    muteButton_->setCheckable(true);
    seek_ = new QSlider(Qt::Horizontal, this);
    seek_->setAccessibleName(tr("Position"));
    seek_->setRange(0, 0);
    times_ = new QLabel(this);
    times_->setObjectName(QStringLiteral("times"));
    volume_ = new QSlider(Qt::Horizontal, this);
    volume_->setAccessibleName(tr("Volume"));
    volume_->setRange(0, 100);
    volume_->setValue(kStartVolume);
    volume_->setMaximumWidth(70);

    screen_ = new QStackedLayout;
    screen_->addWidget(video_);
    screen_->addWidget(note_);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(2);
    bar->addWidget(playButton_);
    bar->addWidget(stopButton_);
    bar->addWidget(seek_, 1);
    bar->addWidget(times_);
    bar->addWidget(muteButton_);
    bar->addWidget(volume_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kFocusFrame, kFocusFrame, kFocusFrame, kFocusFrame);
    layout->setSpacing(2);
    layout->addLayout(screen_, 1);
    layout->addLayout(bar);

    menu_ = new QMenu(this);
    menu_->addAction(tr("Play/Pause"), this, &MediaPlayer::playPause);
    menu_->addAction(tr("Stop"), this, &MediaPlayer::stop);
    menu_->addSeparator();
    muteAction_ = menu_->addAction(tr("Mute"));
    muteAction_->setCheckable(true);
    menu_->addAction(tr("Volume Up"), this, [this] { setVolume(volume() + kVolumeStep); });
    menu_->addAction(tr("Volume Down"), this, [this] { setVolume(volume() - kVolumeStep); });
    menu_->addSeparator();
    fullScreenAction_ = menu_->addAction(tr("Full Screen"));
    fullScreenAction_->setCheckable(true);

    connect(playButton_, &QToolButton::clicked, this, &MediaPlayer::playPause);
    connect(stopButton_, &QToolButton::clicked, this, &MediaPlayer::stop);
    connect(muteButton_, &QToolButton::toggled, this, &MediaPlayer::setMuted);
    connect(muteAction_, &QAction::toggled, this, &MediaPlayer::setMuted);
    connect(fullScreenAction_, &QAction::triggered, this, &MediaPlayer::setVideoFullScreen);
    connect(volume_, &QSlider::valueChanged, this, [this](int value) {
        toBackEnd([value](BackEnd& b) { b.audio()->setVolume(float(value) / 100.0f); });
    });
    connect(seek_, &QSlider::actionTriggered, this, [this] {
        const qint64 target = seek_->sliderPosition();
        toBackEnd([target](BackEnd& b) {
            if (b.player()->isSeekable())
                b.player()->setPosition(target);
        });
    });

    // The player is one tab stop: the focus stays on the player itself, which takes the keys,
    // and a click anywhere in it, the video area included, brings the focus there.
    setFocusPolicy(Qt::StrongFocus);
    for (QWidget* part : findChildren<QWidget*>())
        part->setFocusPolicy(Qt::NoFocus);

    updateTimes();
    updateButtons();
}

MediaPlayer::~MediaPlayer()
{
    if (!thread_)
        return;
    {
        const std::lock_guard lock(frames_->mutex);
        frames_->front = nullptr; // no picture is handed to a widget that is going
    }
    // The back end goes on its own thread, after whatever it was still doing; then the thread ends.
    QMetaObject::invokeMethod(
        backEnd_,
        [backEnd = backEnd_] {
            delete backEnd;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    thread_->wait();
    delete thread_;
}

template <class Command> void MediaPlayer::toBackEnd(Command&& command)
{
    if (!backEnd_)
        return;
    QMetaObject::invokeMethod(
        backEnd_, [backEnd = backEnd_, command = std::forward<Command>(command)] { command(*backEnd); },
        Qt::QueuedConnection);
}

void MediaPlayer::ensureBackEnd()
{
    if (backEnd_)
        return;
    frames_ = std::make_shared<FrameSlot>();
    frames_->front = this;
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("media player"));
    backEnd_ = new BackEnd(this, frames_);
    backEnd_->moveToThread(thread_);
    thread_->start();
    toBackEnd(
        [volume = float(volume_->value()) / 100.0f, muted = muted_](BackEnd& b) { b.create(volume, muted); });
}

void MediaPlayer::reported(int generation, const std::function<void()>& apply)
{
    if (generation == generation_)
        apply();
}

void MediaPlayer::showFrame()
{
    QImage image;
    {
        const std::lock_guard lock(frames_->mutex);
        image = std::move(frames_->latest);
        frames_->latest = QImage();
        frames_->posted = false;
    }
    static_cast<VideoArea*>(video_)->setImage(std::move(image));
}

QUrl MediaPlayer::sourceFor(const QString& address)
{
    // Two letters at least before the colon, so a drive letter is never taken for a scheme.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    if (scheme.match(address).hasMatch())
        return QUrl(address);
    return QUrl::fromLocalFile(QDir::cleanPath(address));
}

void MediaPlayer::setURL(const QString& url)
{
    url_ = url;
    ++generation_;
    // Nothing of the file before stays on show: its picture, its times, its state.
    position_ = 0;
    duration_ = 0;
    seekable_ = false;
    seek_->setRange(0, 0);
    static_cast<VideoArea*>(video_)->setImage(QImage());
    showNote(QString());
    if (url.isEmpty()) {
        status_ = QMediaPlayer::NoMedia;
        playback_ = QMediaPlayer::StoppedState;
    } else {
        ensureBackEnd();
        status_ = QMediaPlayer::LoadingMedia;
        playback_ = QMediaPlayer::PlayingState; // asked for; the back end tells how it went
    }
    updateTimes();
    updateButtons();
    if (!backEnd_)
        return;
    frames_->wanted.store(generation_);
    toBackEnd([source = url.isEmpty() ? QUrl() : sourceFor(url), generation = generation_](BackEnd& b) {
        b.open(source, generation);
    });
}

int MediaPlayer::volume() const
{
    return volume_->value();
}

QString MediaPlayer::note() const
{
    return note_->text();
}

QString MediaPlayer::timesText() const
{
    return times_->text();
}

void MediaPlayer::playPause()
{
    if (url_.isEmpty() || !backEnd_)
        return;
    if (playback_ == QMediaPlayer::PlayingState) {
        playback_ = QMediaPlayer::PausedState;
        toBackEnd([](BackEnd& b) { b.player()->pause(); });
    } else {
        playback_ = QMediaPlayer::PlayingState;
        toBackEnd([](BackEnd& b) { b.player()->play(); });
    }
    updateButtons();
}

void MediaPlayer::stop()
{
    if (!backEnd_)
        return;
    playback_ = QMediaPlayer::StoppedState;
    toBackEnd([](BackEnd& b) { b.player()->stop(); });
    updateButtons();
}

void MediaPlayer::setMuted(bool muted)
{
    muted_ = muted;
    toBackEnd([muted](BackEnd& b) { b.audio()->setMuted(muted); });
    const QSignalBlocker quietButton(muteButton_);
    const QSignalBlocker quietAction(muteAction_);
    muteButton_->setChecked(muted);
    muteAction_->setChecked(muted);
    muteButton_->setIcon(style()->standardIcon(muted ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume));
}

void MediaPlayer::setVolume(int volume)
{
    volume_->setValue(qBound(0, volume, 100));
}

void MediaPlayer::setVideoFullScreen(bool fullScreen)
{
    // The note replaces the video area; there is no picture to enlarge then.
    if (fullScreen && !note_->text().isEmpty())
        fullScreen = false;
    if (fullScreen != fullScreen_) {
        if (fullScreen) {
            // A window of our own for the video alone, so nothing of it is ever left loose: the
            // video area moves into it and back, and the window covers the screen the player is on.
            if (!fullScreenWindow_) {
                fullScreenWindow_ = new QWidget(this, Qt::Window | Qt::FramelessWindowHint);
                fullScreenWindow_->setObjectName(QStringLiteral("fullScreenVideo"));
                fullScreenWindow_->setWindowTitle(window()->windowTitle());
                fullScreenWindow_->setFocusPolicy(Qt::StrongFocus);
                fullScreenWindow_->setAttribute(Qt::WA_OpaquePaintEvent);
                auto* layout = new QVBoxLayout(fullScreenWindow_);
                layout->setContentsMargins(0, 0, 0, 0);
                fullScreenWindow_->installEventFilter(this);
            }
            screen_->removeWidget(video_);
            fullScreenWindow_->layout()->addWidget(video_);
            video_->show();
            const QScreen* screen =
                window()->screen() ? window()->screen() : QGuiApplication::primaryScreen();
            // The geometry first: without a window manager to honour the full-screen state it is
            // what makes the window cover the screen.
            fullScreenWindow_->setGeometry(screen->geometry());
            fullScreenWindow_->showFullScreen();
            fullScreenWindow_->raise();
            fullScreenWindow_->activateWindow();
            fullScreenWindow_->setFocus(Qt::OtherFocusReason);
            fullScreen_ = true;
        } else {
            fullScreenWindow_->layout()->removeWidget(video_);
            screen_->insertWidget(0, video_);
            screen_->setCurrentWidget(note_->text().isEmpty() ? video_ : static_cast<QWidget*>(note_));
            fullScreenWindow_->hide();
            fullScreen_ = false;
            // Back to the window, with the focus on the player it left from.
            window()->activateWindow();
            setFocus(Qt::OtherFocusReason);
        }
    }
    const QSignalBlocker quiet(fullScreenAction_);
    fullScreenAction_->setChecked(fullScreen_);
}

void MediaPlayer::contextMenuEvent(QContextMenuEvent* event)
{
    menu_->popup(event->globalPos());
    event->accept();
}

bool MediaPlayer::eventFilter(QObject* watched, QEvent* event)
{
    // In full screen the video is in a window of its own: its right clicks, double clicks and the
    // player's keys are handled here, as in the player's area.
    if (watched == video_ || watched == fullScreenWindow_) {
        switch (event->type()) {
        case QEvent::ContextMenu:
            menu_->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        case QEvent::MouseButtonDblClick:
            setVideoFullScreen(!fullScreen_);
            return true;
        case QEvent::KeyPress:
            if (watched == fullScreenWindow_ && handleKey(*static_cast<QKeyEvent*>(event)))
                return true;
            break;
        case QEvent::Close:
            // Closing the full-screen window (by the window manager's keys) brings the video back.
            if (watched == fullScreenWindow_) {
                event->ignore();
                setVideoFullScreen(false);
                return true;
            }
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MediaPlayer::keyPressEvent(QKeyEvent* event)
{
    if (handleKey(*event))
        event->accept();
    else
        QWidget::keyPressEvent(event);
}

bool MediaPlayer::handleKey(const QKeyEvent& key)
{
    if (key.modifiers() & ~Qt::KeypadModifier)
        return false; // shortcuts with Ctrl or Alt belong to the window
    switch (key.key()) {
    case Qt::Key_Space:
        playPause();
        return true;
    case Qt::Key_Left:
        seekBy(-kSeekStepMs);
        return true;
    case Qt::Key_Right:
        seekBy(kSeekStepMs);
        return true;
    case Qt::Key_Up:
        setVolume(volume() + kVolumeStep);
        return true;
    case Qt::Key_Down:
        setVolume(volume() - kVolumeStep);
        return true;
    case Qt::Key_M:
        setMuted(!isMuted());
        return true;
    case Qt::Key_F:
        setVideoFullScreen(!isVideoFullScreen());
        return true;
    case Qt::Key_Escape:
        if (!isVideoFullScreen())
            return false;
        setVideoFullScreen(false);
        return true;
    default:
        return false;
    }
}

void MediaPlayer::seekBy(qint64 ms)
{
    if (!seekable_)
        return;
    const qint64 end = duration_ > 0 ? duration_ : position_ + ms;
    const qint64 target = qBound<qint64>(0, position_ + ms, end);
    position_ = target; // so that a second press goes on from here
    toBackEnd([target](BackEnd& b) { b.player()->setPosition(target); });
}

void MediaPlayer::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    update();
}

void MediaPlayer::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update();
}

void MediaPlayer::paintEvent(QPaintEvent*)
{
    if (!hasFocus())
        return;
    QPainter painter(this);
    QPen pen(palette().color(QPalette::Highlight), kFocusFrame);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.drawRect(QRectF(rect()).adjusted(kFocusFrame / 2.0, kFocusFrame / 2.0, -kFocusFrame / 2.0,
                                             -kFocusFrame / 2.0));
}

void MediaPlayer::failed()
{
    // Nothing of a file that cannot be played is shown: no position, no length, no picture.
    position_ = 0;
    duration_ = 0;
    seekable_ = false;
    seek_->setRange(0, 0);
    static_cast<VideoArea*>(video_)->setImage(QImage());
    showNote(tr("This file cannot be played."));
    updateTimes();
}

void MediaPlayer::showNote(const QString& text)
{
    if (!text.isEmpty() && fullScreen_)
        setVideoFullScreen(false);
    note_->setText(text);
    if (!fullScreen_)
        screen_->setCurrentWidget(text.isEmpty() ? video_ : static_cast<QWidget*>(note_));
    updateButtons();
}

void MediaPlayer::updateTimes()
{
    times_->setText(note_->text().isEmpty()
                        ? QStringLiteral("%1 / %2").arg(clockText(position_), clockText(duration_))
                        : QString());
}

void MediaPlayer::updateButtons()
{
    // A file that could not be played shows the play button, whatever state the back end is left in.
    const bool playing = playback_ == QMediaPlayer::PlayingState && note_->text().isEmpty();
    playButton_->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    playButton_->setToolTip(playing ? tr("Pause") : tr("Play"));
}

} // namespace tw::platform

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
#include <QSlider>
#include <QStackedLayout>
#include <QStyle>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <QWindow>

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

} // namespace

MediaPlayer::MediaPlayer(QWidget* parent) : QWidget(parent)
{
    const QWindowList windowsBefore = QGuiApplication::allWindows();
    video_ = new QVideoWidget(this);
    // The video is drawn in a window of its own, which the video area makes as it is made.
    for (QWindow* window : QGuiApplication::allWindows())
        if (!windowsBefore.contains(window) && window->inherits("QVideoWindow"))
            surface_ = window;
    video_->setAspectRatioMode(Qt::KeepAspectRatio);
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
    playAction_ = menu_->addAction(tr("Play/Pause"), this, &MediaPlayer::playPause);
    stopAction_ = menu_->addAction(tr("Stop"), this, &MediaPlayer::stop);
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
    connect(fullScreenAction_, &QAction::toggled, this, &MediaPlayer::setVideoFullScreen);
    connect(volume_, &QSlider::valueChanged, this, [this](int value) {
        if (audio_)
            audio_->setVolume(float(value) / 100.0f);
    });
    connect(seek_, &QSlider::actionTriggered, this, [this] {
        if (player_ && player_->isSeekable())
            player_->setPosition(seek_->sliderPosition());
    });
    connect(video_, &QVideoWidget::fullScreenChanged, this, [this](bool fullScreen) {
        const QSignalBlocker quiet(fullScreenAction_);
        fullScreenAction_->setChecked(fullScreen);
    });

    // The player is one tab stop: the focus stays on the player itself, which takes the keys,
    // and a click anywhere in it brings the focus there.
    setFocusPolicy(Qt::StrongFocus);
    for (QWidget* part : findChildren<QWidget*>())
        part->setFocusPolicy(Qt::NoFocus);
    // Were the video's window given the focus (as the window opens, or by a click into it), its
    // container would take the focus away from the control that had it and leave none with it.
    // It takes no focus; a click into it brings the focus to the player, as a click elsewhere in
    // the player does; and where the platform gives it the focus all the same, the focus goes back
    // to the control that had it.
    if (surface_) {
        surface_->setFlag(Qt::WindowDoesNotAcceptFocus);
        surface_->installEventFilter(this);
    }
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        if (now || !old || old->window() != window() || isVideoFullScreen())
            return;
        const QWindow* focusWindow = QGuiApplication::focusWindow();
        if (!focusWindow || (focusWindow != window()->windowHandle() && focusWindow != surface_))
            return; // the user went to another window
        QTimer::singleShot(0, old, [old] {
            if (!QApplication::focusWidget()) {
                old->window()->activateWindow();
                old->setFocus(Qt::ActiveWindowFocusReason);
            }
        });
    });

    updateTimes();
    updateButtons();
}

MediaPlayer::~MediaPlayer()
{
    // The focus leaves the player's parts as they are destroyed, after this destructor.
    disconnect(focusWatch_);
    if (player_)
        player_->stop();
}

QUrl MediaPlayer::sourceFor(const QString& address)
{
    // Two letters at least before the colon, so a drive letter is never taken for a scheme.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    if (scheme.match(address).hasMatch())
        return QUrl(address);
    return QUrl::fromLocalFile(QDir::cleanPath(address));
}

void MediaPlayer::ensurePlayer()
{
    if (player_)
        return;
    player_ = new QMediaPlayer(this);
    audio_ = new QAudioOutput(this);
    audio_->setVolume(float(volume_->value()) / 100.0f);
    audio_->setMuted(muted_);
    player_->setAudioOutput(audio_);
    player_->setVideoOutput(video_);
    player_->setLoops(1);
    player_->setPlaybackRate(1.0);

    connect(player_, &QMediaPlayer::durationChanged, this, [this](qint64 duration) {
        seek_->setRange(0, int(duration));
        updateTimes();
    });
    connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
        if (!seek_->isSliderDown())
            seek_->setValue(int(position));
        if (position > 0 && !note_->text().isEmpty())
            showNote(QString()); // it plays after all
        updateTimes();
    });
    connect(player_, &QMediaPlayer::playbackStateChanged, this, &MediaPlayer::updateButtons);
    // The player's failures are shown in its own area, never as a dialog.
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
        if (error != QMediaPlayer::NoError)
            failed();
    });
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::InvalidMedia)
            failed();
        else if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia)
            showNote(QString()); // after a late failure of the file before
    });
}

void MediaPlayer::setURL(const QString& url)
{
    url_ = url;
    showNote(QString());
    if (url.isEmpty()) {
        if (player_) {
            player_->stop();
            player_->setSource(QUrl());
        }
        return;
    }
    ensurePlayer();
    player_->setSource(sourceFor(url));
    player_->play();
}

QMediaPlayer::PlaybackState MediaPlayer::playbackState() const
{
    return player_ ? player_->playbackState() : QMediaPlayer::StoppedState;
}

QMediaPlayer::MediaStatus MediaPlayer::mediaStatus() const
{
    return player_ ? player_->mediaStatus() : QMediaPlayer::NoMedia;
}

qint64 MediaPlayer::position() const
{
    return player_ ? player_->position() : 0;
}

qint64 MediaPlayer::duration() const
{
    return player_ ? player_->duration() : 0;
}

int MediaPlayer::volume() const
{
    return volume_->value();
}

bool MediaPlayer::isMuted() const
{
    return muted_;
}

bool MediaPlayer::isVideoFullScreen() const
{
    return video_->isFullScreen();
}

QString MediaPlayer::note() const
{
    return note_->text();
}

void MediaPlayer::playPause()
{
    if (!player_ || player_->source().isEmpty())
        return;
    if (player_->playbackState() == QMediaPlayer::PlayingState)
        player_->pause();
    else
        player_->play();
}

void MediaPlayer::stop()
{
    if (player_)
        player_->stop();
}

void MediaPlayer::setMuted(bool muted)
{
    muted_ = muted;
    if (audio_)
        audio_->setMuted(muted);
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
    video_->setFullScreen(fullScreen);
    const QSignalBlocker quiet(fullScreenAction_);
    fullScreenAction_->setChecked(video_->isFullScreen());
}

void MediaPlayer::contextMenuEvent(QContextMenuEvent* event)
{
    menu_->popup(event->globalPos());
    event->accept();
}

bool MediaPlayer::eventFilter(QObject* watched, QEvent* event)
{
    // In full screen the video is a window of its own: its right clicks and the player's keys are
    // handled here, as in the player's area.
    if (watched == surface_ && event->type() == QEvent::MouseButtonPress && !isVideoFullScreen())
        setFocus(Qt::MouseFocusReason);
    if (watched == video_) {
        if (event->type() == QEvent::ContextMenu) {
            menu_->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
        if (event->type() == QEvent::KeyPress && video_->isFullScreen() &&
            handleKey(*static_cast<QKeyEvent*>(event)))
            return true;
        if (event->type() == QEvent::MouseButtonDblClick) {
            setVideoFullScreen(!video_->isFullScreen());
            return true;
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
    if (!player_ || !player_->isSeekable())
        return;
    const qint64 end = player_->duration() > 0 ? player_->duration() : player_->position() + ms;
    player_->setPosition(qBound<qint64>(0, player_->position() + ms, end));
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
    // The back end is left as it is: a failure of the file before can still arrive after the next
    // address was set, and stopping here would stop that one.
    showNote(tr("This file cannot be played."));
}

void MediaPlayer::showNote(const QString& text)
{
    if (!text.isEmpty() && video_->isFullScreen())
        setVideoFullScreen(false);
    note_->setText(text);
    screen_->setCurrentWidget(text.isEmpty() ? static_cast<QWidget*>(video_) : note_);
    updateButtons();
}

void MediaPlayer::updateTimes()
{
    times_->setText(QStringLiteral("%1 / %2").arg(clockText(position()), clockText(duration())));
}

void MediaPlayer::updateButtons()
{
    // A file that could not be played shows the play button, whatever state the back end is left in.
    const bool playing = playbackState() == QMediaPlayer::PlayingState && note_->text().isEmpty();
    playButton_->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    playButton_->setToolTip(playing ? tr("Pause") : tr("Play"));
}

} // namespace tw::platform

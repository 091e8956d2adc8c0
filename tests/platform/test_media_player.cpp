// The embedded player on the real media back end, with clips the test writes itself.
#include "platform/media_player.h"
#include "tests/platform/wmv_clip.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using tw::platform::MediaPlayer;

class TestMediaPlayer : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();
    void startsIdleWithItsSettings();
    void sourceForAddress_data();
    void sourceForAddress();
    void playsAtOnceWhenAddressIsSet();
    void doubledSlashAddressPlays();
    void controlsPauseStopAndMute();
    void unplayableFileShowsNoteNotDialog_data();
    void unplayableFileShowsNoteNotDialog();
    void contextMenuOffersPlayerFunctions();

  private:
    QTemporaryDir dir_;
    QString clip_;
};

void TestMediaPlayer::initTestCase()
{
    clip_ = dir_.filePath("clip.wmv");
    QVERIFY(tw::test::writeWmvClip(clip_, 4));
}

void TestMediaPlayer::startsIdleWithItsSettings()
{
    MediaPlayer player;
    QVERIFY(player.URL().isEmpty());
    QCOMPARE(player.playbackState(), QMediaPlayer::StoppedState);
    QCOMPARE(player.volume(), 50);
    QVERIFY(!player.isMuted());
    QVERIFY(!player.isVideoFullScreen());
    QVERIFY(player.note().isEmpty());
}

void TestMediaPlayer::sourceForAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QUrl>("expected");
    QTest::newRow("folder and name") << "/srv/video/clip.wmv" << QUrl("file:///srv/video/clip.wmv");
    QTest::newRow("root folder doubles the slash") << "//clip.wmv" << QUrl("file:///clip.wmv");
    QTest::newRow("blank and non-ASCII name")
        << "/srv/Vidéo/my clip.wmv" << QUrl::fromLocalFile("/srv/Vidéo/my clip.wmv");
    QTest::newRow("hash is part of the name") << "/srv/a#b.wmv" << QUrl::fromLocalFile("/srv/a#b.wmv");
    QTest::newRow("web address kept") << "http://example.org/a.wmv" << QUrl("http://example.org/a.wmv");
}

void TestMediaPlayer::sourceForAddress()
{
    QFETCH(QString, address);
    QFETCH(QUrl, expected);
    QCOMPARE(MediaPlayer::sourceFor(address), expected);
}

void TestMediaPlayer::playsAtOnceWhenAddressIsSet()
{
    MediaPlayer player;
    player.resize(320, 280);
    player.show();
    player.setURL(clip_);
    QCOMPARE(player.URL(), clip_);
    QTRY_COMPARE_WITH_TIMEOUT(player.playbackState(), QMediaPlayer::PlayingState, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 3000, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(player.position() > 0, 10000);
    QVERIFY(player.note().isEmpty());
}

void TestMediaPlayer::doubledSlashAddressPlays()
{
    // The address form at the root ("/" + "/" + name), here one folder down.
    MediaPlayer player;
    player.show();
    const QString address = dir_.path() + "//clip.wmv";
    player.setURL(address);
    QCOMPARE(player.URL(), address); // kept as given
    QTRY_VERIFY_WITH_TIMEOUT(player.position() > 0, 10000);
}

void TestMediaPlayer::controlsPauseStopAndMute()
{
    MediaPlayer player;
    player.show();
    player.setURL(clip_);
    QTRY_COMPARE_WITH_TIMEOUT(player.playbackState(), QMediaPlayer::PlayingState, 10000);
    player.playPause();
    QTRY_COMPARE_WITH_TIMEOUT(player.playbackState(), QMediaPlayer::PausedState, 5000);
    player.playPause();
    QTRY_COMPARE_WITH_TIMEOUT(player.playbackState(), QMediaPlayer::PlayingState, 5000);
    player.setMuted(true);
    QVERIFY(player.isMuted());
    player.setVolume(130);
    QCOMPARE(player.volume(), 100);
    player.stop();
    QTRY_COMPARE_WITH_TIMEOUT(player.playbackState(), QMediaPlayer::StoppedState, 5000);
    player.setURL(QString()); // an empty address stops and forgets
    QVERIFY(player.URL().isEmpty());
}

void TestMediaPlayer::unplayableFileShowsNoteNotDialog_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("text file") << "notes.txt" << QByteArray("these are not pictures\n");
    QTest::newRow("missing file") << "" << QByteArray();
}

void TestMediaPlayer::unplayableFileShowsNoteNotDialog()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QString path = dir_.filePath("gone.wmv");
    if (!name.isEmpty()) {
        path = dir_.filePath(name);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    MediaPlayer player;
    player.show();
    player.setURL(path);
    QTRY_VERIFY_WITH_TIMEOUT(!player.note().isEmpty(), 10000);
    QCOMPARE(player.findChild<QToolButton*>("playPause")->toolTip(), QString("Play"));
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(player.URL(), path);
    player.setURL(clip_); // the next good file plays and clears the note
    QVERIFY(player.note().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(player.position() > 500, 10000);
    QVERIFY(player.note().isEmpty()); // no late note from the file before
    QCOMPARE(player.findChild<QToolButton*>("playPause")->toolTip(), QString("Pause"));
}

void TestMediaPlayer::contextMenuOffersPlayerFunctions()
{
    MediaPlayer player;
    player.show();
    QStringList items;
    QAction* mute = nullptr;
    QAction* fullScreen = nullptr;
    for (QAction* action : player.contextMenu()->actions()) {
        items.append(action->text());
        if (action->text() == "Mute")
            mute = action;
        if (action->text() == "Full Screen")
            fullScreen = action;
    }
    for (const char* expected : {"Play/Pause", "Stop", "Mute", "Full Screen"})
        QVERIFY2(items.contains(expected), expected);
    QVERIFY(mute && fullScreen);
    mute->trigger();
    QVERIFY(player.isMuted());
    mute->trigger();
    QVERIFY(!player.isMuted());
    fullScreen->trigger();
    QVERIFY(player.isVideoFullScreen());
    fullScreen->trigger();
    QVERIFY(!player.isVideoFullScreen());

    // A right click opens the menu without blocking.
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(10, 10), player.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&player, &click);
    QTRY_VERIFY(player.contextMenu()->isVisible());
    player.contextMenu()->close();
}

QTEST_MAIN(TestMediaPlayer)
#include "test_media_player.moc"

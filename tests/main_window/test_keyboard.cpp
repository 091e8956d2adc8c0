// The window by keyboard: real key events on the control that has the focus, on the real window
// with the scripted engine. Tab and Shift+Tab along the whole order and round again, the lists
// chosen from by keys, and the player worked by keys from its one tab stop.
#include "common/status_texts.h"
#include "main_window/controls_table.h"
#include "platform/file_browser.h"
#include "platform/media_player.h"
#include "platform/text_box.h"
#include "tests/main_window/scripted_window.h"
#include "tests/platform/wmv_clip.h"
#include "tests/support/scripted_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <vector>

using namespace tw;
namespace enc = tw::mdlWMEnc;

namespace {

// The designer names in tab order, from the control table.
QStringList tabOrder()
{
    std::vector<const layout::ControlSpec*> stops;
    for (const layout::ControlSpec& spec : layout::controls())
        if (spec.tabIndex != layout::kNoTabStop)
            stops.push_back(&spec);
    std::sort(stops.begin(), stops.end(), [](auto* a, auto* b) { return a->tabIndex < b->tabIndex; });
    QStringList names;
    for (const layout::ControlSpec* spec : stops)
        names << QString::fromUtf8(spec->name);
    return names;
}

// What the user could see change: every box's text, the lists' selections, the player's address.
QStringList visibleState(Tamblecast& w)
{
    QStringList state;
    for (QLineEdit* box : w.findChildren<QLineEdit*>())
        if (!box->objectName().isEmpty())
            state << box->objectName() + "=" + box->text();
    state << "txtConfirm=" + w.txtConfirm->Text() << "txtProfileDesc=" + w.txtProfileDesc->Text();
    state << "lstProfiles@" + QString::number(w.lstProfiles->currentRow())
          << "Dir1=" + w.Dir1->path() + "@" + QString::number(w.Dir1->currentRow())
          << "File1@" + QString::number(w.File1->currentRow()) << "Drive1=" + w.Drive1->drive()
          << "WMP1=" + w.WMP1->URL();
    return state;
}

QString focused()
{
    QWidget* widget = QApplication::focusWidget();
    return widget ? widget->objectName() : QStringLiteral("(none)");
}

} // namespace

class TestKeyboard : public QObject
{
    Q_OBJECT

    QTemporaryDir dir_;
    QString oneFileFolder_, clip_;

    // The window as a keyboard user finds it: profiles listed with none chosen, the browser in a
    // folder with one media file and a subfolder, text in both multi-line boxes.
    struct Window : test::ScriptedWindow
    {
        explicit Window(const QString& folder)
        {
            enc::LoadProfileList(*w().lstProfiles);
            w().lstProfiles->setCurrentRow(-1);
            w().Dir1->setPath(folder);
            w().txtProfileDesc->setText("Profile notes\r\nsecond line");
            w().txtConfirm->setText("   Source-Filename : a\r\n   Output-Filename : b");
            w().show();
            QVERIFY(QTest::qWaitForWindowActive(&w()));
            w().txtSourceFile->setFocus();
            script().log.clear();
        }
        void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
        {
            QTest::keyClick(QApplication::focusWidget(), key, modifiers);
        }
    };

  private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        oneFileFolder_ = dir_.filePath("one file");
        QVERIFY(QDir().mkpath(oneFileFolder_ + "/inner"));
        clip_ = oneFileFolder_ + "/clip.wmv";
        QVERIFY(test::writeWmvClip(clip_, 12));
    }

    // The window opens with the focus on the source box.
    void opensWithTheFocusOnTheSourceBox()
    {
        test::ScriptedWindow f;
        f.w().show();
        QVERIFY(QTest::qWaitForWindowActive(&f.w()));
        QTRY_COMPARE(focused(), QString("txtSourceFile"));
    }

    // Tab from the source box visits every control of the order once, the multi-line boxes and
    // the player included, and comes back to the source box; no box and no list changes on the
    // way. Shift+Tab walks the same way back.
    void tabGoesRoundTheWholeOrder_data()
    {
        QTest::addColumn<bool>("backwards");
        QTest::newRow("Tab") << false;
        QTest::newRow("Shift+Tab") << true;
    }
    void tabGoesRoundTheWholeOrder()
    {
        QFETCH(bool, backwards);
        Window f(oneFileFolder_);
        const QStringList before = visibleState(f.w());
        QStringList expected = tabOrder();
        QCOMPARE(expected.size(), 25);
        if (backwards)
            std::reverse(expected.begin() + 1, expected.end());
        expected << "txtSourceFile";

        QStringList walked{focused()};
        for (int step = 1; step < expected.size(); ++step) {
            f.press(Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
            walked << focused();
        }
        QCOMPARE(walked, expected);
        QCOMPARE(visibleState(f.w()), before);
        QVERIFY(f.script().log.filter("Profile details").isEmpty());
    }

    // Every control of the order looks different while it has the focus: each shows its mark.
    void everyTabStopShowsTheFocus()
    {
        Window f(oneFileFolder_);
        for (const QString& name : tabOrder()) {
            auto* control = f.w().findChild<QWidget*>(name);
            QVERIFY(control);
            control->setFocus(Qt::TabFocusReason);
            QCOMPARE(focused(), name);
            const QImage withFocus = control->grab().toImage();
            f.press(Qt::Key_Tab);
            QVERIFY2(focused() != name, qPrintable(name));
            QVERIFY2(control->grab().toImage() != withFocus, qPrintable(name + " shows no focus"));
        }
    }

    // The drive list by keys: another drive is taken as a pick by the mouse is.
    void driveListByKeys()
    {
        Window f(oneFileFolder_);
        if (f.w().Drive1->count() < 2)
            QSKIP("this machine has one volume to browse");
        f.w().Text1->setFocus();
        f.press(Qt::Key_Tab, Qt::ShiftModifier);
        f.press(Qt::Key_Tab, Qt::ShiftModifier);
        f.press(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(focused(), QString("Drive1"));
        const int from = f.w().Drive1->currentIndex();
        f.press(from + 1 < f.w().Drive1->count() ? Qt::Key_Down : Qt::Key_Up);
        QVERIFY(f.w().Drive1->currentIndex() != from);
        QCOMPARE(f.w().Dir1->path(), platform::browserPath(f.w().Drive1->drive()));
        QCOMPARE(f.w().Text1->text(), f.w().File1->path());
    }

    // Reaching a list by Tab chooses nothing; the first Down, Up, Home, End or Space chooses an
    // entry and runs the handler a click runs: the profile's details are shown.
    void profileListByKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("row");
        QTest::newRow("Down") << int(Qt::Key_Down) << 0;
        QTest::newRow("Up") << int(Qt::Key_Up) << 0;
        QTest::newRow("Home") << int(Qt::Key_Home) << 0;
        QTest::newRow("End") << int(Qt::Key_End) << 2;
        QTest::newRow("Space") << int(Qt::Key_Space) << 0;
    }
    void profileListByKeys()
    {
        QFETCH(int, key);
        QFETCH(int, row);
        Window f(oneFileFolder_);
        f.w().Command3->setFocus();
        f.press(Qt::Key_Tab);
        QCOMPARE(focused(), QString("lstProfiles"));
        QCOMPARE(f.w().lstProfiles->currentRow(), -1);
        QCOMPARE(f.w().txtProfileDesc->Text(), QString("Profile notes\r\nsecond line"));

        f.press(Qt::Key(key));
        QCOMPARE(f.w().lstProfiles->currentRow(), row);
        QVERIFY(f.w().lstProfiles->item(row)->isSelected());
        QCOMPARE(f.w().txtProfileDesc->Text(), "Details of " + f.w().lstProfiles->item(row)->text());
        // Details takes what the keys chose.
        f.w().Command5->click();
        QCOMPARE(enc::ProfileIndex, std::int16_t(row));
        // Further keys move on as usual.
        f.press(Qt::Key_Down);
        QCOMPARE(f.w().lstProfiles->currentRow(), std::min(row + 1, 2));
    }

    // A folder of one file: Tab into the file list starts nothing, Down (or Space) plays the file
    // and writes its name into Text1, as a click does.
    void fileListByKeysPlaysTheFile_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Down") << int(Qt::Key_Down);
        QTest::newRow("Space") << int(Qt::Key_Space);
        QTest::newRow("End") << int(Qt::Key_End);
    }
    void fileListByKeysPlaysTheFile()
    {
        QFETCH(int, key);
        Window f(oneFileFolder_);
        QCOMPARE(f.w().File1->count(), 1);
        f.w().Dir1->setFocus();
        f.press(Qt::Key_Tab);
        QCOMPARE(focused(), QString("File1"));
        QVERIFY(f.w().WMP1->URL().isEmpty());
        QCOMPARE(f.w().Text1->text(), f.w().Dir1->path());

        f.press(Qt::Key(key));
        QCOMPARE(f.w().Text1->text(), QString("clip.wmv"));
        QCOMPARE(f.w().WMP1->URL(), clip_);
        // The key is answered before the player has opened the file: that goes on meanwhile.
        QCOMPARE(f.w().WMP1->mediaStatus(), QMediaPlayer::LoadingMedia);
        QTRY_COMPARE_WITH_TIMEOUT(f.w().WMP1->playbackState(), QMediaPlayer::PlayingState, 10000);
        QVERIFY(f.w().WMP1->note().isEmpty());
        QCOMPARE(f.w().txtSourceFile->text(), QString());
    }

    // Typing the start of a name in the file list goes to that file: each selection hands its file
    // to the player and returns, so the letters typed after it still count as one name.
    void fileListTypeAheadFindsTheFile_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("file");
        QTest::newRow("first letter") << "c"
                                      << "charlie.wmv";
        QTest::newRow("two letters past a nearer match") << "br"
                                                         << "bravo.wmv";
        QTest::newRow("three letters") << "bro"
                                       << "brown.txt";
    }
    void fileListTypeAheadFindsTheFile()
    {
        QFETCH(QString, typed);
        QFETCH(QString, file);
        const QString folder = dir_.filePath("names");
        QVERIFY(QDir().mkpath(folder));
        for (const char* name : {"alpha.wmv", "bravo.wmv", "charlie.wmv", "brown.txt", "blue.wmv"})
            if (!QFileInfo::exists(folder + "/" + name))
                QVERIFY(QFile::copy(clip_, folder + "/" + name));
        Window f(folder);
        f.w().File1->setFocus();
        QTest::keyClicks(f.w().File1, typed);
        QCOMPARE(f.w().File1->fileName(), file);
        QCOMPARE(f.w().Text1->text(), file);
        QCOMPARE(f.w().WMP1->URL(), folder + "/" + file);
    }

    // A run of arrow presses in the file list is answered key by key and ends on the last file,
    // which then plays.
    void fileListRunOfArrowsEndsOnTheLast()
    {
        const QString folder = dir_.filePath("run");
        QVERIFY(QDir().mkpath(folder));
        for (const char* name : {"1.wmv", "2.wmv", "3.wmv", "4.wmv", "5.wmv"})
            if (!QFileInfo::exists(folder + "/" + name))
                QVERIFY(QFile::copy(clip_, folder + "/" + name));
        Window f(folder);
        f.w().File1->setFocus();
        for (int press = 0; press < 5; ++press)
            f.press(Qt::Key_Down);
        QCOMPARE(f.w().File1->fileName(), QString("5.wmv"));
        QCOMPARE(f.w().Text1->text(), QString("5.wmv"));
        QCOMPARE(f.w().WMP1->URL(), folder + "/5.wmv");
        QTRY_COMPARE_WITH_TIMEOUT(f.w().WMP1->playbackState(), QMediaPlayer::PlayingState, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(f.w().WMP1->position() > 0, 10000);
        QCOMPARE(f.w().WMP1->URL(), folder + "/5.wmv");
    }

    // The folder list: arrows move the highlight only; Enter opens the folder, as a double click
    // does, and the file list and Text1 follow.
    void folderListOpensByEnter_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
    }
    void folderListOpensByEnter()
    {
        QFETCH(int, key);
        Window f(oneFileFolder_);
        f.w().Drive1->setFocus();
        f.press(Qt::Key_Tab);
        QCOMPARE(focused(), QString("Dir1"));
        const QString folder = f.w().Dir1->path();
        f.press(Qt::Key_Down); // to "inner"
        QCOMPARE(f.w().Dir1->path(), folder);
        f.press(Qt::Key(key));
        QCOMPARE(f.w().Dir1->path(), folder + "/inner");
        QCOMPARE(f.w().File1->path(), folder + "/inner");
        QCOMPARE(f.w().Text1->text(), folder + "/inner");
        QCOMPARE(focused(), QString("Dir1"));
    }

    // The player's keys, with the focus on its one tab stop.
    void playerByKeys()
    {
        Window f(oneFileFolder_);
        platform::MediaPlayer& player = *f.w().WMP1;
        player.setURL(clip_);
        QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 10000, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(player.playbackState(), QMediaPlayer::PlayingState, 10000);
        f.w().Text1->setFocus();
        f.press(Qt::Key_Tab);
        QCOMPARE(focused(), QString("WMP1"));

        f.press(Qt::Key_Space);
        QCOMPARE(player.playbackState(), QMediaPlayer::PausedState);
        const qint64 start = player.position();
        f.press(Qt::Key_Right);
        QTRY_VERIFY_WITH_TIMEOUT(player.position() >= start + 4000, 5000);
        const qint64 later = player.position();
        f.press(Qt::Key_Left);
        QTRY_VERIFY_WITH_TIMEOUT(player.position() <= later - 4000, 5000);
        f.press(Qt::Key_Space);
        QCOMPARE(player.playbackState(), QMediaPlayer::PlayingState);

        f.press(Qt::Key_Up);
        QCOMPARE(player.volume(), 60);
        f.press(Qt::Key_Down);
        f.press(Qt::Key_Down);
        QCOMPARE(player.volume(), 40);
        f.press(Qt::Key_M);
        QVERIFY(player.isMuted());
        f.press(Qt::Key_M);
        QVERIFY(!player.isMuted());

        f.press(Qt::Key_F);
        QVERIFY(player.isVideoFullScreen());
        // In full screen the video is in a window of its own; its keys work the player all the same.
        QWidget* screen = player.fullScreenWindow();
        QVERIFY(screen && screen->isWindow() && screen->isVisible());
        QCOMPARE(player.videoArea()->window(), screen);
        QTest::keyClick(screen, Qt::Key_M);
        QVERIFY(player.isMuted());
        QTest::keyClick(screen, Qt::Key_Escape);
        QVERIFY(!player.isVideoFullScreen());
        f.w().activateWindow();
        QTRY_VERIFY(f.w().isActiveWindow());
        QCOMPARE(focused(), QString("WMP1"));
        // Tab still leaves the player for the next control.
        f.press(Qt::Key_Tab);
        QCOMPARE(focused(), QString("txtConfirm"));
    }

    // A click into the video area brings the focus to the player, and the player's keys then work.
    void clickIntoTheVideoFocusesThePlayer()
    {
        Window f(oneFileFolder_);
        QTest::mouseClick(f.w().WMP1->videoArea(), Qt::LeftButton, {}, QPoint(20, 20));
        QTRY_COMPARE(focused(), QString("WMP1"));
        f.press(Qt::Key_M);
        QVERIFY(f.w().WMP1->isMuted());
    }

    // Enter and the keypad's Enter press the focused button as Space does, and run its command.
    void enterPressesTheFocusedButton_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        for (const char* name : {"Command1", "Command2", "Command3", "Command4", "Command5", "Command6",
                                 "Command7", "Command8", "Command9"}) {
            QTest::addRow("%s Return", name) << name << int(Qt::Key_Return) << Qt::KeyboardModifiers();
            QTest::addRow("%s keypad Enter", name)
                << name << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier);
            QTest::addRow("%s Space", name) << name << int(Qt::Key_Space) << Qt::KeyboardModifiers();
        }
    }
    void enterPressesTheFocusedButton()
    {
        QFETCH(QString, button);
        QFETCH(int, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        test::ScriptedFileDialogs dialogs;
        dialogs.answers = {"/media/chosen.wmv"};
        Window f(oneFileFolder_);
        f.w().txtSourceFile->setText("/media/in.avi");
        f.w().txtOutput->setText("/media/out.wmv");
        f.boxes.answers = {platform::MessageAnswer::No};
        auto* target = f.w().findChild<QPushButton*>(button);
        QVERIFY(target);
        QSignalSpy clicks(target, &QPushButton::clicked);
        target->setFocus();
        f.press(Qt::Key(key), modifiers);
        QCOMPARE(clicks.size(), 1);
        QCOMPARE(focused(), button);

        // What the command itself does, seen where it shows.
        const QString status = f.w().Text2->text();
        if (button == "Command1")
            QCOMPARE(f.w().txtSourceFile->text(), QString("/media/chosen.wmv"));
        else if (button == "Command2")
            QCOMPARE(f.w().txtOutput->text(), QString("/media/chosen.wmv"));
        else if (button == "Command3")
            QCOMPARE(status, QString::fromLatin1(status::kFilesSelectedNextStepButton));
        else if (button == "Command4")
            QVERIFY(!f.script().log.filter("Refresh profiles").isEmpty());
        else if (button == "Command5")
            QCOMPARE(status, QString::fromLatin1(status::kDetailsNextStepButton));
        else if (button == "Command6")
            QCOMPARE(status, QString::fromLatin1(status::kAddDetailsNextStep));
        else if (button == "Command7")
            QVERIFY(!f.script().log.filter("Start").isEmpty());
        else if (button == "Command8")
            QCOMPARE(f.boxes.shown.last().text, QString("Do you really want to abort ?"));
        else if (button == "Command9")
            QVERIFY(f.w().txtSourceFile->text().isEmpty() && f.w().txtOutput->text().isEmpty());
    }

    // Taking Enter changes nothing in how a button looks: each is drawn as the style draws a plain
    // button of its caption and size.
    void buttonsTakingEnterLookAsBefore()
    {
        Window f(oneFileFolder_);
        f.w().txtSourceFile->setFocus();
        for (QPushButton* button : f.w().findChildren<QPushButton*>()) {
            QPushButton plain(button->text(), button->parentWidget());
            plain.setGeometry(button->geometry());
            plain.show();
            f.w().txtSourceFile->setFocus();
            QVERIFY2(plain.grab().toImage() == button->grab().toImage(), qPrintable(button->objectName()));
            // With the focus too: a button Qt would press by Enter is drawn as a default button.
            button->setFocus(Qt::TabFocusReason);
            const QImage focusedButton = button->grab().toImage();
            plain.setFocus(Qt::TabFocusReason);
            QVERIFY2(plain.grab().toImage() == focusedButton,
                     qPrintable(button->objectName() + " with the focus"));
        }
    }

    // Enter in a path box presses no button: only the focused button takes it.
    void enterInABoxPressesNoButton()
    {
        Window f(oneFileFolder_);
        QList<QSignalSpy*> spies;
        for (QPushButton* button : f.w().findChildren<QPushButton*>())
            spies.append(new QSignalSpy(button, &QPushButton::clicked));
        f.w().txtSourceFile->setFocus();
        f.press(Qt::Key_Return);
        f.press(Qt::Key_Enter, Qt::KeypadModifier);
        for (QSignalSpy* spy : spies) {
            QCOMPARE(spy->size(), 0);
            delete spy;
        }
        QCOMPARE(focused(), QString("txtSourceFile"));
    }

    // Alt with a letter types nothing into any box; letters without it, and with Shift, still do.
    void altWithALetterTypesNothing_data()
    {
        QTest::addColumn<QString>("box");
        for (const char* name :
             {"txtSourceFile", "txtOutput", "Text2", "Text1", "txtTitle", "txtAuthor", "txtCopyrightInfo",
              "txtDescription", "txtRating", "txtConfirm", "txtProfileDesc"})
            QTest::newRow(name) << name;
    }
    void altWithALetterTypesNothing()
    {
        QFETCH(QString, box);
        Window f(oneFileFolder_);
        auto* widget = f.w().findChild<QWidget*>(box);
        QVERIFY(widget);
        const auto text = [&] {
            if (auto* line = qobject_cast<QLineEdit*>(widget))
                return line->text();
            return static_cast<platform::TextBox*>(widget)->toPlainText();
        };
        if (auto* line = qobject_cast<QLineEdit*>(widget))
            line->setText("/srv/a");
        else
            static_cast<platform::TextBox*>(widget)->setText("/srv/a");
        widget->setFocus();
        QTest::keyClick(widget, Qt::Key_End);
        const QString before = text();
        for (const char letter : {'o', 'v', 'h', '1'})
            QTest::keyClick(widget, letter, Qt::AltModifier);
        QTest::keyClick(widget, 'x', Qt::AltModifier | Qt::ShiftModifier);
        QCOMPARE(text(), before);
        QTest::keyClick(widget, 'b');
        QTest::keyClick(widget, 'C', Qt::ShiftModifier);
        QCOMPARE(text(), before + "bC");
        QCOMPARE(focused(), box);
    }

    // Alt alone still takes the keyboard to the menu bar, its first menu marked.
    void altAloneReachesTheMenuBar()
    {
        Window f(oneFileFolder_);
        f.w().txtSourceFile->setText("/srv/a");
        f.press(Qt::Key_Alt, Qt::AltModifier);
        QTRY_COMPARE(f.w().menuBar()->activeAction(), f.w().op0->menuAction());
        QCOMPARE(f.w().txtSourceFile->text(), QString("/srv/a"));
        f.press(Qt::Key_Escape);
    }

    // Typing in the multi-line boxes still works; only Tab moves on.
    void multiLineBoxesKeepTheirOtherKeys()
    {
        Window f(oneFileFolder_);
        f.w().txtConfirm->setText(QString());
        f.w().txtConfirm->setFocus();
        QTest::keyClicks(f.w().txtConfirm, "ab");
        f.press(Qt::Key_Return);
        QTest::keyClicks(f.w().txtConfirm, "c");
        QCOMPARE(f.w().txtConfirm->Text(), QString("ab\nc"));
        f.press(Qt::Key_Tab);
        QCOMPARE(focused(), QString("Text2"));
        QCOMPARE(f.w().txtConfirm->Text(), QString("ab\nc"));
    }

    // The status box shows the start of a long text; what the user types stays where typed.
    void statusBoxShowsTheStartOfALongText()
    {
        test::ScriptedWindow f;
        const QString text = "The source file \"" + QString(200, u'x') + ".avi\" does not exist.";
        f.w().Text2->setText(text);
        QCOMPARE(f.w().Text2->cursorPosition(), 0);
        f.w().Text2->setFocus();
        f.w().Text2->end(false);
        QTest::keyClicks(f.w().Text2, "!");
        QCOMPARE(f.w().Text2->text(), text + "!");
        QCOMPARE(f.w().Text2->cursorPosition(), text.size() + 1);
    }
};

QTEST_MAIN(TestKeyboard)
#include "test_keyboard.moc"

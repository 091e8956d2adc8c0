// The window against its design table, its state when it opens, the shut-down check, Exit and
// Clear Text.
#include "common/status_texts.h"
#include "controls/progress_bar/progress_bar.h"
#include "main_window/controls_table.h"
#include "main_window/tamblecast.h"
#include "platform/file_browser.h"
#include "platform/media_player.h"
#include "platform/path_label.h"
#include "platform/text_box.h"
#include "tests/support/scripted_seams.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

using tw::layout::ControlKind;
using tw::layout::ControlSpec;

namespace {

// The window as the program opens it, on a fixed clock and with message boxes recorded.
struct OpenWindow
{
    // Has to exist before the window is built, because the constructor already writes the time
    // into timet.
    tw::test::FixedClock clock; // 14:05:09
    tw::test::ScriptedMessageBoxes boxes;
    std::unique_ptr<tw::Tamblecast> window = std::make_unique<tw::Tamblecast>();

    // Gives null when no child has that name or when the child is not a T, so the caller can test
    // name and type in one step.
    template <class T = QWidget> T* control(const char* name) const
    {
        return window->findChild<T*>(QString::fromUtf8(name));
    }
};

// The casts accept derived classes, so this asks for at least the given kind. qobject_cast goes by
// Qt's meta-object, dynamic_cast by the C++ type, which works without Q_OBJECT. A null object
// matches no kind.
bool hasKind(const QObject* object, ControlKind kind)
{
    switch (kind) {
    case ControlKind::Frame:
        return qobject_cast<const QGroupBox*>(object);
    case ControlKind::TextBox:
        return qobject_cast<const QLineEdit*>(object);
    case ControlKind::MultiLineTextBox:
        return dynamic_cast<const tw::platform::TextBox*>(object);
    case ControlKind::ListBox:
        return qobject_cast<const QListWidget*>(object);
    case ControlKind::Button:
        return qobject_cast<const QPushButton*>(object);
    case ControlKind::Label:
        return qobject_cast<const QLabel*>(object);
    case ControlKind::PathLabel:
        return dynamic_cast<const tw::platform::PathLabel*>(object);
    case ControlKind::ProgressBar:
        return qobject_cast<const tw::controls::ProgressBar*>(object);
    case ControlKind::DriveList:
        return qobject_cast<const tw::platform::DriveListBox*>(object);
    case ControlKind::FolderList:
        return qobject_cast<const tw::platform::FolderListBox*>(object);
    case ControlKind::FileList:
        return qobject_cast<const tw::platform::FileListBox*>(object);
    case ControlKind::MediaPlayer:
        return qobject_cast<const tw::platform::MediaPlayer*>(object);
    }
    // The switch has no default, so a compiler can warn when a new kind lacks a case; this line
    // catches values outside the enumeration.
    return false;
}

// Covers the three widget types that carry a caption here. Others give an empty string, so a table
// row with a caption on another kind fails its comparison.
QString captionOf(const QWidget* widget)
{
    if (auto* frame = qobject_cast<const QGroupBox*>(widget))
        return frame->title();
    if (auto* button = qobject_cast<const QPushButton*>(widget))
        return button->text();
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    return QString();
}

// Everything a user can read in the window's text-bearing controls, by designer name.
QMap<QString, QString> visibleTexts(const tw::Tamblecast& window)
{
    // The first matching cast decides how a control is read. Controls that match none are left
    // out, among them list widgets whose kind is not ListBox, such as File1, whose content depends
    // on the machine.
    QMap<QString, QString> texts;
    for (const ControlSpec& spec : tw::layout::controls()) {
        const QObject* object = window.findChild<QObject*>(spec.name);
        if (auto* line = qobject_cast<const QLineEdit*>(object))
            texts[spec.name] = line->text();
        else if (auto* box = dynamic_cast<const tw::platform::TextBox*>(object))
            texts[spec.name] = box->Text();
        else if (auto* label = qobject_cast<const QLabel*>(object))
            texts[spec.name] = label->text();
        else if (auto* list = qobject_cast<const QListWidget*>(object);
                 list && spec.kind == ControlKind::ListBox) {
            // The entries and the current row go into one string, so a changed selection shows up
            // like a changed text. Two entries with the second selected give "Profile A|Profile
            // B@1"; an empty list gives "@-1".
            QStringList entries;
            for (int row = 0; row < list->count(); ++row)
                entries << list->item(row)->text();
            texts[spec.name] = entries.join('|') + '@' + QString::number(list->currentRow());
        }
    }
    return texts;
}

} // namespace

// The design table drives most of these tests: they walk it and compare the live widgets with its
// rows, so a control added to the table is covered without new code. The rest check start-up,
// closing, Exit and Clear Text on a fresh window each.
class TestWindowLayout : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase()
    {
        // The design's sizes are checked in pixels at 96 dots per inch, 15 twips to the pixel.
        tw::test::FixedClock clock;
        tw::Tamblecast window;
        // Qt Test runs this function first and skips the others if it fails, which suits the
        // divisions by 15 further down.
        QCOMPARE(tw::layout::twipsPerPixel(&window), 15);
    }

    void everyControlAsDesigned_data()
    {
        QTest::addColumn<int>("row");
        const auto table = tw::layout::controls();
        // Each control becomes a data row tagged with its name, so a failure names the control.
        // The index is passed because a ControlSpec would need registering as a meta type.
        for (int row = 0; row < static_cast<int>(table.size()); ++row)
            QTest::addRow("%s", table[row].name) << row;
    }

    void everyControlAsDesigned()
    {
        QFETCH(int, row);
        // The reference is used after controls() has returned, so the table must live in lasting
        // storage; a container returned by value would leave it dangling.
        const ControlSpec& spec = tw::layout::controls()[row];
        OpenWindow open;
        QWidget* widget = open.control(spec.name);
        QVERIFY2(widget, "no widget carries the designer name");
        QVERIFY(hasKind(widget, spec.kind));

        // A row without a parent belongs to the central widget, not to the window, so its position
        // is counted from below the menu bar.
        QWidget* container = spec.parent ? open.control(spec.parent) : open.window->centralWidget();
        QCOMPARE(widget->parentWidget(), container);
        // Each of the four numbers is divided on its own and rounded down: 1000 twips become 66
        // pixels. Positions are relative to the container.
        QCOMPARE(widget->geometry(), QRect(spec.left / 15, spec.top / 15, spec.width / 15, spec.height / 15));
        QCOMPARE(widget->toolTip(), spec.tooltip ? QString::fromUtf8(spec.tooltip) : QString());
        if (spec.caption && *spec.caption) // the empty value labels are checked at start-up
            QCOMPARE(captionOf(widget), QString::fromUtf8(spec.caption));
        if (spec.tabIndex != tw::layout::kNoTabStop)
            QVERIFY(widget->focusPolicy() & Qt::TabFocus);
        // The window is not shown here, so isVisible() would be false; this asks whether the
        // control would appear once the window does.
        QVERIFY(widget->isVisibleTo(open.window.get()));
    }

    // A caption wider or taller than its control is clipped on screen.
    void captionsFitTheirControls()
    {
        OpenWindow open;
        for (const ControlSpec& spec : tw::layout::controls()) {
            // Frames are passed over, as are controls with no caption to measure.
            if (!spec.caption || !*spec.caption || spec.kind == ControlKind::Frame)
                continue;
            QWidget* widget = open.control(spec.name);
            const QFontMetrics metrics(widget->font());
            // A button keeps four pixels back from its caption: at a width of 100 the text may
            // take 96, on a label the full 100.
            const int room = spec.kind == ControlKind::Button ? widget->width() - 4 : widget->width();
            QVERIFY2(metrics.horizontalAdvance(QString::fromUtf8(spec.caption)) <= room, spec.name);
            QVERIFY2(metrics.height() <= widget->height(), spec.name);
        }
        // The opening status text fits its box whole.
        auto* status = open.control<QLineEdit>("Text2");
        QVERIFY(status->fontMetrics().horizontalAdvance(status->text()) < status->width() - 4);
    }

    void tabOrderFollowsTabIndex()
    {
        OpenWindow open;
        std::vector<const ControlSpec*> stops;
        for (const ControlSpec& spec : tw::layout::controls())
            if (spec.tabIndex != tw::layout::kNoTabStop)
                stops.push_back(&spec);
        // The table need not be in tab order, so the stops are sorted by index before their names
        // are listed.
        std::sort(stops.begin(), stops.end(), [](auto* a, auto* b) { return a->tabIndex < b->tabIndex; });
        QStringList expected;
        for (const ControlSpec* spec : stops)
            expected << spec->name;
        // Pins both ends of the order by name, so a slip in the table's own indexes is noticed as
        // well.
        QCOMPARE(expected.first(), QStringLiteral("txtSourceFile"));
        QCOMPARE(expected.last(), QStringLiteral("Command9"));

        QStringList walked;
        QWidget* first = open.control("txtSourceFile");
        QWidget* widget = first;
        // The focus chain is a ring, so the walk starts at the first box and ends on reaching it
        // again; testing at the top would stop it before the first step.
        do {
            // The chain also passes through widgets that are not in the table's tab order, such as
            // containers. They are skipped, and each expected name counts where it is first met.
            if (expected.contains(widget->objectName()) && !walked.contains(widget->objectName()))
                walked << widget->objectName();
            widget = widget->nextInFocusChain();
        } while (widget != first);
        QCOMPARE(walked, expected);
    }

    void menusAsDesigned()
    {
        OpenWindow open;
        const QList<QAction*> bar = open.window->menuBar()->actions();
        const auto menus = tw::layout::menus();
        // Equal sizes are required before bar is indexed, since a failed QCOMPARE returns here;
        // the item lists below are guarded the same way.
        QCOMPARE(bar.size(), static_cast<qsizetype>(menus.size()));
        QCOMPARE(bar[1]->text(), QStringLiteral("Video ")); // the trailing blank stays
        for (std::size_t m = 0; m < menus.size(); ++m) {
            QMenu* menu = bar[m]->menu();
            QVERIFY(menu);
            QCOMPARE(menu->objectName(), QString::fromUtf8(menus[m].name));
            QCOMPARE(menu->title(), QString::fromUtf8(menus[m].caption));
            const QList<QAction*> items = menu->actions();
            QCOMPARE(items.size(), static_cast<qsizetype>(menus[m].items.size()));
            for (std::size_t i = 0; i < menus[m].items.size(); ++i) {
                QCOMPARE(items[i]->objectName(), QString::fromUtf8(menus[m].items[i].name));
                QCOMPARE(items[i]->text(), QString::fromUtf8(menus[m].items[i].caption));
                // Separators are actions too and would count as items, so the position of each
                // item relies on there being none.
                QVERIFY(!items[i]->isSeparator());
                QVERIFY(items[i]->shortcut().isEmpty());
            }
        }
    }

    void windowIsFixedAndCentred()
    {
        OpenWindow open;
        tw::Tamblecast& window = *open.window;
        QCOMPARE(window.windowTitle(), QStringLiteral("Tamblecast Ver. 1.2"));
        window.show();
        // Size and position are settled once the window system has mapped the window, so the
        // measurements wait for that.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.centralWidget()->size(), QSize(792, 554));
        QCOMPARE(window.centralWidget()->y(), window.menuBar()->height());
        // Equal limits are what stop the user from resizing the window.
        QCOMPARE(window.minimumSize(), window.maximumSize());
        // The design's height covers the client area alone; the menu bar is added on top of it.
        QCOMPARE(window.size(), QSize(792, 554 + window.menuBar()->height()));
        // manhattanLength adds the horizontal and vertical distances: 30 pixels across and 10 down
        // make 40 and just pass. The allowance leaves room for the title bar and rounding.
        const QPoint offCentre = window.geometry().center() - window.screen()->availableGeometry().center();
        QVERIFY2(offCentre.manhattanLength() <= 40, "the window opens away from the screen's centre");
        QVERIFY(window.windowIcon().availableSizes().contains(QSize(32, 32)));
        // The face itself, not a substitute of other metrics: the captions are fitted to it.
        QVERIFY2(QFontInfo(window.font()).family().startsWith(QStringLiteral("Nimbus Sans")),
                 "Nimbus Sans (fonts-urw-base35) is not installed");
    }

    void startUpState()
    {
        OpenWindow open;
        tw::Tamblecast& window = *open.window;
        QCOMPARE(window.Text2->text(), QString::fromUtf8(tw::status::kWindowOpened));
        QCOMPARE(window.timet->text(), QStringLiteral("14:05:09"));
        // Of the three timers just this one runs after opening; the other two have their intervals
        // set but wait to be started.
        QVERIFY(window.tmrElapsed->isActive());
        QCOMPARE(window.tmrElapsed->interval(), 1000);
        QVERIFY(!window.tmrTime->isActive());
        QCOMPARE(window.tmrTime->interval(), 800);
        QVERIFY(!window.tmrPercent->isActive());
        QCOMPARE(window.tmrPercent->interval(), 10);
        QCOMPARE(window.tmrElapsed->parent(), &window);
        // focusWidget() gives the child that will get the focus, so it can be read without showing
        // or activating the window.
        QCOMPARE(window.focusWidget(), window.txtSourceFile);

        // Every box, list and value label starts empty and editable, the status box and timet aside.
        for (const auto& [name, text] : visibleTexts(window).asKeyValueRange()) {
            // The names come from the same table, so the lookup finds a row for each of them.
            const ControlSpec* spec = tw::layout::findControl(name.toUtf8().constData());
            if (name == "Text2" || name == "timet")
                continue;
            // "@-1" means no entries and no current row. Other controls must show their designed
            // caption, or nothing where the table has none.
            if (spec->kind == ControlKind::ListBox)
                QCOMPARE(text, QStringLiteral("@-1"));
            else
                QCOMPARE(text, spec->caption ? QString::fromUtf8(spec->caption) : QString());
        }
        for (QLineEdit* box : window.findChildren<QLineEdit*>())
            QVERIFY(!box->isReadOnly());
        QVERIFY(open.boxes.shown.isEmpty());

        // timet keeps the opening time.
        open.clock.advanceSeconds(3600);
        // The tick is called by hand an hour later by the fixed clock. Were timet refreshed, it
        // would read 15:05:09.
        window.tmrElapsed_Timer();
        QCOMPARE(window.timet->text(), QStringLiteral("14:05:09"));
    }

    // prgProgress comes up from the state stored with the design: "min" 1, every other key absent.
    void progressBarFromStoredState()
    {
        OpenWindow open;
        const tw::controls::ProgressBar& bar = *open.window->prgProgress;
        QVERIFY(bar.hWnd() != 0);
        QCOMPARE(bar.BorderStyle(), 1);
        QCOMPARE(bar.Smooth(), false);
        QCOMPARE(bar.Orientation(), 0);
        QCOMPARE(bar.ForeColor(), 0x8000000Du);
        QCOMPARE(bar.BackColor(), 0x8000000Fu);
        QCOMPARE(bar.Min(), 1);
        QCOMPARE(bar.Max(), 100);
        QCOMPARE(bar.Step(), 1);
        // The position stays 0 although the minimum is 1: the starting value is not raised into
        // the range.
        QCOMPARE(bar.Position(), 0);
    }

    void closeRequestRefusedSilently()
    {
        OpenWindow open;
        tw::Tamblecast& window = *open.window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Attached before the close request, because a signal sent earlier would be missed.
        QSignalSpy lastWindowClosed(qApp, &QGuiApplication::lastWindowClosed);

        // close() returns false when the window's close handler ignores the event.
        QVERIFY(!window.close()); // the title-bar button and Alt+F4 arrive as this request
        // A new event starts out accepted, so finding it not accepted below shows that the window
        // refused it. sendEvent delivers it before returning, which lets it live on the stack.
        QCloseEvent fromTheSystem;
        QCoreApplication::sendEvent(&window, &fromTheSystem);
        QVERIFY(!fromTheSystem.isAccepted());

        QVERIFY(window.isVisible());
        QCOMPARE(lastWindowClosed.count(), 0);
        QVERIFY(open.boxes.shown.isEmpty());
    }

    // Exit closes the program's last window, so the event loop and with it the program end.
    void exitEndsTheProgram()
    {
        OpenWindow open;
        tw::Tamblecast& window = *open.window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Exit works through this application setting; with it off, closing the window would leave
        // the loop running.
        QVERIFY(QGuiApplication::quitOnLastWindowClosed());
        bool stuck = false;
        QTimer guard; // ends a loop that Exit failed to end
        guard.setSingleShot(true);
        // quit() also ends exec() with 0, so the return value cannot tell a normal end from the
        // guard's; the flag can. It is captured by reference and outlives the loop.
        connect(&guard, &QTimer::timeout, qApp, [&stuck] {
            stuck = true;
            QCoreApplication::quit();
        });
        guard.start(10000);
        // A zero timer fires once the loop is running. Triggered directly, Exit would come before
        // exec() and could not end it.
        QTimer::singleShot(0, window.op1, &QAction::trigger);

        QCOMPARE(QApplication::exec(), 0);

        QVERIFY2(!stuck, "the event loop went on after Exit");
        QVERIFY(!window.isVisible());
        QVERIFY(open.boxes.shown.isEmpty());
    }

    void clearTextEmptiesOnlyThePathBoxes()
    {
        OpenWindow open;
        tw::Tamblecast& window = *open.window;
        int n = 0;
        // Each box gets its own text, clip1, clip2 and so on, so a box cleared or overwritten by
        // mistake is visible in the comparison.
        for (QLineEdit* box : window.findChildren<QLineEdit*>())
            box->setText(QStringLiteral("C:\\in\\clip%1.avi").arg(++n));
        window.txtConfirm->setText(QStringLiteral("   Source-Filename : a\r\n   Output-Filename : b"));
        window.txtProfileDesc->setText(QStringLiteral("Profile A details"));
        window.lblSource->setText(QStringLiteral("C:\\in\\clip.avi"));
        window.lstProfiles->addItems({QStringLiteral("Profile A"), QStringLiteral("Profile B")});
        window.lstProfiles->setCurrentRow(1);
        // The simulated click needs a window on screen to be delivered as a real one would be.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Taken after all the filling and selecting, so anything those steps changed is already
        // included. Then the two path boxes alone are blanked in the expectation, and a change in
        // any other listed control breaks the comparison.
        QMap<QString, QString> expected = visibleTexts(window);
        expected["txtSourceFile"].clear();
        expected["txtOutput"].clear();

        QTest::mouseClick(window.Command9, Qt::LeftButton);

        QCOMPARE(visibleTexts(window), expected);
        QVERIFY(open.boxes.shown.isEmpty());
    }
};

// Supplies main() with a QApplication, which widgets need. The .moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestWindowLayout)
#include "test_window_layout.moc"

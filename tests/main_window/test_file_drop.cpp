// Files dragged onto the real window: which box takes the path, and what is refused. The events are
// sent to the control that Qt's drag routing picks, the one under the pointer that takes drops or,
// failing that, the nearest container that does.
#include "main_window/file_drop.h"
#include "main_window/tamblecast.h"
#include "platform/text_box.h"
#include "tests/support/media_fixture.h"
#include "tests/support/scripted_seams.h"

#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace {

// Fakes a file drag on a real window by building the Qt drag events by hand, then checks the two
// path boxes. A test fills a QMimeData, opens an OpenWindow, and passes the widget under the
// pointer to dragAndDrop(), which finds the receiver through dropTarget() and returns what the
// enter and drop events came back with. Where a table row names the widget, control() looks it up.
// The path tests put old paths in both boxes before the drag, so a replaced text and an untouched
// one can be told apart.
struct OpenWindow
{
    tw::test::FixedClock clock;
    tw::test::ScriptedMessageBoxes boxes;
    // Declared last, so the window is built after the clock and the message boxes and destroyed
    // before them.
    std::unique_ptr<tw::Tamblecast> window = std::make_unique<tw::Tamblecast>();
    tw::Tamblecast& w() { return *window; }
};

QWidget* dropTarget(QWidget* underPointer)
{
    QWidget* widget = underPointer;
    // The climb stops at a top-level window even if that takes no drops, so it never goes on into
    // the parent of a separate window.
    while (widget && !widget->acceptDrops() && !widget->isWindow())
        widget = widget->parentWidget();
    // The loop also ends on a window that refuses drops or on null, so acceptDrops() has to be
    // asked again here.
    return widget && widget->acceptDrops() ? widget : nullptr;
}

// The defaults describe a refusal: they are what comes back when no widget takes drops.
struct DragResult
{
    bool entered = false;
    // Tells something only when entered is true; after a refusal it may still hold the proposed
    // action.
    Qt::DropAction enterAction = Qt::IgnoreAction;
    bool dropped = false;
};

// Enters, moves over and drops on the control under the pointer. The drop is sent even after a
// refusal, to show that it then changes nothing either.
DragResult dragAndDrop(QWidget* underPointer, const QMimeData& data, Qt::DropActions actions,
                       Qt::DropAction proposed)
{
    DragResult result;
    QWidget* target = dropTarget(underPointer);
    if (!target)
        return result;
    // The event position must be in the receiver's own coordinates. mapTo() needs target to be
    // underPointer or an ancestor of it, which dropTarget() guarantees.
    const QPoint at = underPointer->mapTo(target, underPointer->rect().center());
    QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    // The constructor picks a default action from the offered ones, so the source's wish has to be
    // set separately.
    enter.setDropAction(proposed);
    QCoreApplication::sendEvent(target, &enter);
    result.entered = enter.isAccepted();
    result.enterAction = enter.dropAction();
    QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    move.setDropAction(proposed);
    // The move starts from the answer to the enter event. Its own outcome is not recorded.
    move.setAccepted(result.entered);
    QCoreApplication::sendEvent(target, &move);
    QDropEvent drop(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setDropAction(proposed);
    // Starts as refused, so dropped turns true only if the drop itself is accepted.
    drop.setAccepted(false);
    QCoreApplication::sendEvent(target, &drop);
    result.dropped = drop.isAccepted();
    return result;
}

// Row names must match the object names exactly: an unknown one gives null, which dragAndDrop()
// reports just like a refusal.
QWidget* control(tw::Tamblecast& window, const QString& name)
{
    if (name == "window")
        return &window;
    if (name == "txtConfirm") // what lies under the pointer is the text area inside the box
        return window.txtConfirm->viewport();
    return window.findChild<QWidget*>(name);
}

} // namespace

// QtTest runs the private slots and pairs a test with its table by the _data suffix. The test body
// runs once per row, with a new window each time.
class TestFileDrop : public QObject
{
    Q_OBJECT
  private slots:
    void localFileLandsInItsBox_data();
    void localFileLandsInItsBox();
    void refused_data();
    void refused();
    void textStaysWithTheTextBoxes();
};

void TestFileDrop::localFileLandsInItsBox_data()
{
    // onto is the control under the pointer and box the one that must receive the path. actions is
    // what the source offers, proposed what it asks for, and taken what the enter event must
    // answer.
    QTest::addColumn<QString>("onto");
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("actions");
    QTest::addColumn<int>("proposed");
    QTest::addColumn<int>("taken");
    const int copy = Qt::CopyAction, link = Qt::LinkAction, move = Qt::MoveAction;
    QTest::newRow("source box") << "txtSourceFile"
                                << "txtSourceFile" << copy << copy << copy;
    QTest::newRow("output box") << "txtOutput"
                                << "txtOutput" << copy << copy << copy;
    QTest::newRow("a label: the source box") << "lblPercent"
                                             << "txtSourceFile" << copy << copy << copy;
    QTest::newRow("a frame: the source box") << "Frame4"
                                             << "txtSourceFile" << copy << copy << copy;
    // txtTitle accepts dragged text itself, yet a file dropped there must go to the source box and
    // leave the title empty.
    QTest::newRow("a publisher box: the source box") << "txtTitle"
                                                     << "txtSourceFile" << copy << copy << copy;
    QTest::newRow("the profile list: the source box") << "lstProfiles"
                                                      << "txtSourceFile" << copy << copy << copy;
    QTest::newRow("the summary box: the source box") << "txtConfirm"
                                                     << "txtSourceFile" << copy << copy << copy;
    QTest::newRow("the window itself") << "window"
                                       << "txtSourceFile" << copy << copy << copy;
    // A file manager that proposes a move must not be told that one happened: it would delete the file.
    QTest::newRow("a proposed move is taken as a copy") << "txtOutput"
                                                        << "txtOutput" << (copy | move) << move << copy;
    // With no copy on offer, the link itself is the accepted answer; a move offered alone is
    // refused instead.
    QTest::newRow("a link offered alone") << "txtSourceFile"
                                          << "txtSourceFile" << link << link << link;
}

void TestFileDrop::localFileLandsInItsBox()
{
    QFETCH(QString, onto);
    QFETCH(QString, box);
    QFETCH(int, actions);
    QFETCH(int, proposed);
    QFETCH(int, taken);
    QTemporaryDir dir;
    const QString file = tw::test::makeTextFile(dir.filePath("my clip.mp4")); // any file: no check of content
    OpenWindow open;
    open.w().txtSourceFile->setText("/old/source.mp4");
    open.w().txtOutput->setText("/old/output.wmv");
    // Read after the boxes are filled, so the later comparison covers the drop alone.
    const QString status = open.w().Text2->text();

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(file)});
    const DragResult result =
        dragAndDrop(control(open.w(), onto), data, Qt::DropActions(actions), Qt::DropAction(proposed));
    QVERIFY(result.entered);
    // In the proposed-move row the event starts out as a move, so finding a copy here proves that
    // the receiver changed it.
    QCOMPARE(int(result.enterAction), taken);
    QVERIFY(result.dropped);
    auto* target = open.w().findChild<QLineEdit*>(box);
    // The path box that was not the target must keep its old path.
    auto* other = target == open.w().txtSourceFile ? open.w().txtOutput : open.w().txtSourceFile;
    QCOMPARE(target->text(), QDir::toNativeSeparators(file)); // the whole text replaced
    QCOMPARE(other->text(),
             other == open.w().txtOutput ? QString("/old/output.wmv") : QString("/old/source.mp4"));
    QCOMPARE(open.w().Text2->text(), status);
    QCOMPARE(open.w().txtTitle->text(), QString());
    QVERIFY(open.boxes.shown.isEmpty());
}

void TestFileDrop::refused_data()
{
    QTest::addColumn<QString>("onto");
    QTest::addColumn<QString>("what");
    // Two path boxes and a label, five refusals on each: 15 rows, plus the two below.
    for (const char* onto : {"txtSourceFile", "txtOutput", "lblSource"}) {
        QTest::addRow("web address on %s", onto) << onto << "web";
        QTest::addRow("two files on %s", onto) << onto << "two";
        QTest::addRow("a folder on %s", onto) << onto << "folder";
        QTest::addRow("a file that is gone on %s", onto) << onto << "gone";
        QTest::addRow("a move offered alone on %s", onto) << onto << "move";
    }
    // The path behind the host name exists on this machine, so the host alone must cause the
    // refusal.
    QTest::newRow("a file on a remote host") << "txtSourceFile"
                                             << "remote";
    // Tried on a label only, because text boxes may take dragged text themselves.
    QTest::newRow("plain text on a label") << "lblSource"
                                           << "text";
}

void TestFileDrop::refused()
{
    QFETCH(QString, onto);
    QFETCH(QString, what);
    QTemporaryDir dir;
    const QString a = tw::test::makeTextFile(dir.filePath("a.mp4"));
    const QString b = tw::test::makeTextFile(dir.filePath("b.mp4"));
    QMimeData data;
    // Every action is offered and a copy proposed, so in the other cases the content must be what
    // is refused.
    Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    Qt::DropAction proposed = Qt::CopyAction;
    if (what == "web")
        data.setUrls({QUrl("https://example.org/clip.mp4")});
    else if (what == "two")
        data.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)});
    else if (what == "folder")
        data.setUrls({QUrl::fromLocalFile(dir.path())});
    else if (what == "gone")
        data.setUrls({QUrl::fromLocalFile(dir.filePath("gone.mp4"))});
    else if (what == "move") {
        // One existing local file, acceptable in itself: only the narrowed offer differs from a
        // drop that works.
        data.setUrls({QUrl::fromLocalFile(a)});
        actions = Qt::MoveAction;
        proposed = Qt::MoveAction;
    } else if (what == "remote")
        data.setUrls({QUrl("file://fileserver" + a)});
    else if (what == "text")
        data.setText(a);

    OpenWindow open;
    open.w().txtSourceFile->setText("/old/source.mp4");
    open.w().txtOutput->setText("/old/output.wmv");
    const DragResult result = dragAndDrop(control(open.w(), onto), data, actions, proposed);
    QVERIFY(!result.entered);
    QVERIFY(!result.dropped);
    QCOMPARE(open.w().txtSourceFile->text(), QString("/old/source.mp4"));
    QCOMPARE(open.w().txtOutput->text(), QString("/old/output.wmv"));
    QVERIFY(open.boxes.shown.isEmpty());
}

// Text dragged between text boxes is the boxes' own business, as before: nothing of it is refused.
void TestFileDrop::textStaysWithTheTextBoxes()
{
    OpenWindow open;
    QMimeData data;
    data.setText("My Title");
    const DragResult result = dragAndDrop(open.w().txtTitle, data, Qt::CopyAction, Qt::CopyAction);
    QVERIFY(result.entered);
    QVERIFY(result.dropped);
    QCOMPARE(open.w().txtTitle->text(), QString("My Title"));
    QCOMPARE(open.w().txtSourceFile->text(), QString());
}

// Supplies main(). The include after it is needed because the Q_OBJECT class is defined in a
// source file.
QTEST_MAIN(TestFileDrop)
#include "test_file_drop.moc"

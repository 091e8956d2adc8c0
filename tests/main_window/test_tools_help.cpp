// The "Video " tools and the "Help" menu through the launcher and message-box seams.
#include "main_window/tamblecast.h"
#include "tests/support/scripted_seams.h"

#include <QAction>
#include <QLineEdit>
#include <QUrl>
#include <QtTest>

#include <memory>

using tw::platform::MessageButtons;
using tw::platform::MessageIcon;
using tw::platform::ShowStyle;

namespace {

// The window comes last so that the launcher and the message boxes are already scripted when it is
// built and remain so until it is gone.
struct OpenWindow
{
    tw::test::FixedClock clock;
    tw::test::ScriptedMessageBoxes boxes;
    tw::test::RecordingLauncher launcher;
    std::unique_ptr<tw::Tamblecast> window = std::make_unique<tw::Tamblecast>();

    // Searches the whole object tree by object name and gives null for an unknown one, so a
    // mistyped name fails at the trigger call.
    QAction* item(const QString& name) const { return window->findChild<QAction*>(name); }
};

const QString kCaptureLong = "c:\\program files\\windows media components\\tools\\wm9cap\\wm9cap.exe";
const QString kCaptureShort = "c:\\progra~1\\window~1\\tools\\wm9cap\\wm9cap.exe";
const QString kEncoderLong = "c:\\program files\\windows media components\\encoder\\wmenc.exe";
const QString kEncoderShort = "c:\\progra~1\\window~1\\encode~1\\wmenc.exe";
const QString kEditorLong = "c:\\program files\\windows media components\\encoder\\wmeditor.exe";
const QString kEditorShort = "c:\\progra~1\\window~1\\encode~1\\wmeditor.exe";

} // namespace

// The data functions supply the menu item and the expected outcome; the test functions trigger the
// item and read what the launcher and the message boxes recorded. Nothing is really started or
// shown.
class TestToolsHelp : public QObject
{
    Q_OBJECT
  private slots:
    void toolStarts_data();
    void toolStarts();
    void helpTexts_data();
    void helpTexts();
    void webSiteOpensAddress_data();
    void webSiteOpensAddress();
};

void TestToolsHelp::toolStarts_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QStringList>("startable");
    QTest::addColumn<QStringList>("expected");
    // Item names are matched exactly: the first is spelt with a zero, the other two with the
    // letter o. Three tools with three cases each give nine rows.
    const struct
    {
        const char* item;
        const char* name;
        QString first, second;
    } tools[] = {{"c02", "Video Capture", kCaptureLong, kCaptureShort},
                 {"co3", "Windows Encoder", kEncoderLong, kEncoderShort},
                 {"co4", "File Editor", kEditorLong, kEditorShort}};
    for (const auto& tool : tools) {
        // startable lists the paths the launcher will accept, expected the attempts in order.
        // Failed attempts are recorded too: with nothing startable both paths appear, and with the
        // short one startable the long one still comes first.
        QTest::addRow("%s not installed: both tried, nothing shown", tool.name)
            << tool.item << QStringList{} << QStringList{tool.first, tool.second};
        // Both paths would work here, so a single recorded start proves that success ends the
        // search.
        QTest::addRow("%s long path: started once", tool.name)
            << tool.item << QStringList{tool.first, tool.second} << QStringList{tool.first};
        QTest::addRow("%s short path only: second try", tool.name)
            << tool.item << QStringList{tool.second} << QStringList{tool.first, tool.second};
    }
}

void TestToolsHelp::toolStarts()
{
    QFETCH(QString, item);
    QFETCH(QStringList, startable);
    QFETCH(QStringList, expected);
    OpenWindow w;
    const QString status = w.window->Text2->text();
    // Has to be set before the trigger, since the launcher is consulted while the item is handled.
    w.launcher.startable = startable;
    w.item(item)->trigger();
    QCOMPARE(w.launcher.started, expected);
    for (ShowStyle style : w.launcher.styles)
        QCOMPARE(style, ShowStyle::Normal);
    QVERIFY(w.launcher.opened.isEmpty());
    QVERIFY(w.boxes.shown.isEmpty());
    // The status box stays as it was, so a tool that fails to start leaves no trace in the window.
    QCOMPARE(w.window->Text2->text(), status);
}

void TestToolsHelp::helpTexts_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("text");
    // Adjacent literals join into one string, and the whole is compared to the letter, repeated
    // phrases and spelling included. A change of wording in the program needs the same change
    // here.
    QTest::newRow("h2 product summary")
        << "h2"
        << "Tamblework, 50+ Codecs + Custom Codecs, One of Best and Fastest Encoder, Autodetects newly "
           "installed "
           "codecs, Best Pocket PC Encoder, Over 50+ Video Formats, Unlimited Custom Codec Options, Builtin "
           "Media "
           "Player to view encoded Files, Best Pocket PC Encoder, All kinds of video and sound mixtures.";
    QTest::newRow("Best Uses")
        << "h5"
        << "Great for Pocket PC Video file converting with WMA, ASF files will generally "
           "reduce the file size by 400% for Storing Pocket PC Videos.";
    QTest::newRow("Repairs")
        << "h4"
        << "If you have any problems with encoding download the file WMEnccoder.exe and pick "
           "install or repair as needed. (Tamblework WebSite).";
    QTest::newRow("About") << "h1" << QString(); // our own copyright-and-support line
}

void TestToolsHelp::helpTexts()
{
    QFETCH(QString, item);
    QFETCH(QString, text);
    OpenWindow w;
    const QString status = w.window->Text2->text();
    w.item(item)->trigger();
    // The count is checked first because a failed QCOMPARE leaves the function, which keeps the
    // index below in range.
    QCOMPARE(w.boxes.shown.size(), 1);
    const auto& box = w.boxes.shown[0];
    if (text.isEmpty())
        QVERIFY(box.text.contains("Copyright"));
    else
        QCOMPARE(box.text, text);
    // This title is spelt differently from the window's own title, so the two cannot share one
    // constant.
    QCOMPARE(box.title, QString("Tamblework Ver.1.2"));
    QCOMPARE(box.icon, MessageIcon::None);
    QCOMPARE(box.buttons, MessageButtons::Ok);
    QVERIFY(w.launcher.started.isEmpty());
    QVERIFY(w.launcher.opened.isEmpty());
    QCOMPARE(w.window->Text2->text(), status);
}

void TestToolsHelp::webSiteOpensAddress_data()
{
    QTest::addColumn<bool>("handed");
    QTest::newRow("handed to the browser") << true;
    QTest::newRow("no browser: the address is shown") << false;
}

void TestToolsHelp::webSiteOpensAddress()
{
    QFETCH(bool, handed);
    OpenWindow w;
    // Decides what the launcher reports back. The address is recorded in both cases, so the checks
    // down to the branch hold for either row.
    w.launcher.openSucceeds = handed;
    w.item("h3")->trigger();
    QCOMPARE(w.launcher.opened.size(), 1);
    // StrictMode rejects a malformed address, where the default mode would quietly repair it.
    const QUrl address(w.launcher.opened[0], QUrl::StrictMode);
    QVERIFY(address.isValid());
    // The prefix admits both http and https.
    QVERIFY(address.scheme().startsWith("http"));
    QVERIFY(!address.host().isEmpty());
    QVERIFY(w.launcher.started.isEmpty()); // no command line, no shell
    if (handed) {
        QVERIFY(w.boxes.shown.isEmpty());
        return;
    }
    // The user is told, and given the address to open by hand.
    QCOMPARE(w.boxes.shown.size(), 1);
    const tw::platform::MessageBoxRequest& box = w.boxes.shown[0];
    QVERIFY2(box.text.startsWith("No web browser could be started."), qPrintable(box.text));
    // The address must be the last line of the message and the same one the launcher was given.
    QVERIFY2(box.text.endsWith("\n" + w.launcher.opened[0]), qPrintable(box.text));
    QCOMPARE(box.title, QString("Tamblework Ver.1.2"));
    QCOMPARE(box.icon, MessageIcon::Exclamation);
    QCOMPARE(box.buttons, MessageButtons::Ok);
}

QTEST_MAIN(TestToolsHelp)
#include "test_tools_help.moc"

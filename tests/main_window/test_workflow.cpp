// The encoding workflow commands on the real window and the scripted engine: what each button and
// its menu twin do, where they differ, and the steps that fail silently.
#include "common/status_texts.h"
#include "platform/path_label.h"
#include "platform/text_box.h"
#include "tests/main_window/scripted_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>
#include <QtTest>

#include <tuple>

using namespace tw;
namespace enc = tw::mdlWMEnc;

namespace {

using Command = void (Tamblecast::*)();

// The status constants are plain char strings. Converting them byte by byte keeps every run of
// blanks, and both sides of a QCOMPARE are then QString.
QString text(const char* latin1)
{
    return QString::fromLatin1(latin1);
}

// Fills only the two edit boxes. The paths reach the encoder module and the engine when a Files
// Selected command runs, so a test can refill the boxes afterwards to tell typed paths from taken
// ones.
void fillPaths(Tamblecast& w, const QString& source = "C:\\in\\clip.avi",
               const QString& output = "C:\\out\\clip.wmv")
{
    w.txtSourceFile->setText(source);
    w.txtOutput->setText(output);
}

// The button's form has no line break at either end, so a second one appended to it runs on in the
// same line: "Profile A   Source-Filename".
const QString kButtonSummary = "   Source-Filename : C:\\in\\clip.avi\r\n"
                               "   Output-Filename : C:\\out\\clip.wmv\r\n"
                               "   Encoding-Profile : Profile A";
// The menu's form opens with a line break and leaves two empty lines between the output and the
// profile.
const QString kMenuSummary = "\r\n"
                             "   Source-Filename : C:\\in\\clip.avi\r\n"
                             "   Output-Filename : C:\\out\\clip.wmv\r\n\r\n\r\n"
                             "   Encoding-Profile : Profile A";

} // namespace

// Test data columns travel through QVariant, so a member function pointer and a list of them must
// be known metatypes before addColumn and QFETCH can carry them. The macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(QList<Command>)

class TestWorkflow : public QObject
{
    Q_OBJECT

  private slots:
    // Every command after a Files Selected and a Details, given from its button and from its menu
    // item as the user gives it, so each control is shown to run its own command.
    void statusTextOfEachCommand_data()
    {
        // Holds the name that test::trigger uses to find the control, so the wiring from control
        // to command is under test and not just the command's body.
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("status");
        QTest::newRow("Files Selected button") << "Command3" << text(status::kFilesSelectedNextStepButton);
        QTest::newRow("Files Selected menu") << "op3" << text(status::kFilesSelectedNextStepMenu);
        QTest::newRow("Details button") << "Command5" << text(status::kDetailsNextStepButton);
        QTest::newRow("Details menu") << "op4" << text(status::kDetailsNextStepMenu);
        // Add Details is the one command whose button and menu item share a status text; the other
        // three have a text for each.
        QTest::newRow("Add Details button") << "Command6" << text(status::kAddDetailsNextStep);
        QTest::newRow("Add Details menu") << "op7" << text(status::kAddDetailsNextStep);
        QTest::newRow("Encode button") << "Command7" << text(status::kEncodeNextStepButton);
        QTest::newRow("Encode menu") << "op5" << text(status::kEncodeNextStepMenu);
    }
    void statusTextOfEachCommand()
    {
        QFETCH(QString, control);
        QFETCH(QString, status);
        test::ScriptedWindow f;
        fillPaths(f.w());
        f.w().Command3_Click();
        f.w().Command5_Click();
        // The setup has already run Files Selected and Details, so their texts may be standing in
        // the box. Overwriting it makes sure the expected status comes from the triggered control:
        // without this, the Details button row would pass even if the button did nothing.
        f.w().Text2->setText("before");
        test::trigger(f.w(), control);
        QCOMPARE(f.w().Text2->text(), status);
        QVERIFY(f.boxes.shown.isEmpty());
    }

    void theStatusTextsKeepTheirBlanks()
    {
        // The texts are spelled out here and not taken from the constants, so a change to the runs
        // of three and five blanks inside them is noticed.
        QCOMPARE(text(status::kFilesSelectedNextStepMenu),
                 QString("Click on Selected codec encoder.   Click Details"));
        QCOMPARE(text(status::kDetailsNextStepMenu),
                 QString("Add Details in Publisher Section     Click Add Details"));
        QCOMPARE(text(status::kEncodingFinished),
                 QString("E N C O D E R     E N C O D I N G   F I N S H E D..."));
    }

    void summaryForms_data()
    {
        // Each row is a sequence of commands run in order on a fresh window, and the summary is
        // what the box holds after the last one.
        QTest::addColumn<QList<Command>>("commands");
        QTest::addColumn<QString>("summary");
        QTest::newRow("button into an empty box")
            << QList<Command>{&Tamblecast::Command6_Click} << kButtonSummary;
        QTest::newRow("menu into an empty box") << QList<Command>{&Tamblecast::op7_Click} << kMenuSummary;
        // The button appends to what is there and adds no separator, so the expected text is the
        // form twice over.
        QTest::newRow("button twice: on the same line")
            << QList<Command>{&Tamblecast::Command6_Click, &Tamblecast::Command6_Click}
            << kButtonSummary + kButtonSummary;
        // The menu item replaces the box's contents, so nothing of the button's summary is left.
        // In the opposite order, in the next row, both remain.
        QTest::newRow("menu after button: the menu form only")
            << QList<Command>{&Tamblecast::Command6_Click, &Tamblecast::op7_Click} << kMenuSummary;
        QTest::newRow("button after menu: appended")
            << QList<Command>{&Tamblecast::op7_Click, &Tamblecast::Command6_Click}
            << kMenuSummary + kButtonSummary;
    }
    void summaryForms()
    {
        QFETCH(QList<Command>, commands);
        QFETCH(QString, summary);
        test::ScriptedWindow f;
        fillPaths(f.w());
        // Files Selected supplies the two paths and selects the first profile; Details then takes
        // its name, which is where "Profile A" in the summaries comes from.
        f.w().Command3_Click();
        f.w().Command5_Click();
        for (Command command : commands)
            (f.w().*command)();
        QCOMPARE(f.w().txtConfirm->Text(), summary);
    }

    void summaryShowsThePathsTakenByFilesSelected()
    {
        test::ScriptedWindow f;
        fillPaths(f.w());
        f.w().Command3_Click();
        f.w().Command5_Click();
        f.w().Command9_Click(); // Clear Text
        // Files Selected is not run again after this, so the new names stay in the edit boxes and
        // the summary must still show the first pair.
        fillPaths(f.w(), "other.avi", "other.wmv");
        f.w().Command6_Click();
        QCOMPARE(f.w().txtConfirm->Text(), kButtonSummary);
    }

    // With neither Files Selected nor Details run, each label is followed by nothing. The names
    // live at namespace scope and other tests set them, so this relies on a new ScriptedWindow
    // starting with them empty.
    void addDetailsBeforeDetailsNamesNoProfile()
    {
        test::ScriptedWindow f;
        f.w().Command6_Click();
        QCOMPARE(f.w().txtConfirm->Text(),
                 QString("   Source-Filename : \r\n   Output-Filename : \r\n   Encoding-Profile : "));
    }

    void addDetailsStoresThePublisherFields()
    {
        test::ScriptedWindow f;
        f.w().txtTitle->setText("T");
        f.w().txtAuthor->setText("A");
        f.w().txtCopyrightInfo->setText("C");
        f.w().txtDescription->setText("D");
        f.w().op7_Click();
        QCOMPARE(enc::PublisherTitle, QString("T"));
        QCOMPARE(enc::PublisherAuthor, QString("A"));
        QCOMPARE(enc::PublisherCopyright, QString("C"));
        QCOMPARE(enc::PublisherDescription, QString("D"));
        // The rating box was left alone, so an empty string is stored for it.
        QCOMPARE(enc::PublisherRating, QString(""));
    }

    // One missing path is enough for a refusal. The rows leave out a different one each and use a
    // different command each, so both commands and both halves of the check are covered.
    void filesSelectedRefusesAnEmptyPath_data()
    {
        QTest::addColumn<Command>("command");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("status");
        QTest::newRow("button, no output") << &Tamblecast::Command3_Click << "in.avi"
                                           << "" << text(status::kFilesSelectedNextStepButton);
        QTest::newRow("menu, no source") << &Tamblecast::op3_Click << ""
                                         << "out.wmv" << text(status::kFilesSelectedNextStepMenu);
    }
    void filesSelectedRefusesAnEmptyPath()
    {
        QFETCH(Command, command);
        QFETCH(QString, source);
        QFETCH(QString, output);
        QFETCH(QString, status);
        test::ScriptedWindow f;
        // A marker row: if the refused command cleared or refilled the list, the count checked
        // below would no longer be 1.
        f.w().lstProfiles->addItem("kept");
        fillPaths(f.w(), source, output);
        QString statusWhileShown;
        // Runs while the message box is up, so it catches the status as the user sees it behind
        // the box. This proves that the command sets its status text before it checks the paths.
        f.boxes.onShow = [&](const platform::MessageBoxRequest&) { statusWhileShown = f.w().Text2->text(); };
        (f.w().*command)();
        QCOMPARE(f.boxes.shown.size(), 1);
        QCOMPARE(f.boxes.shown[0].text, QString("Please set both Input AND Output-File !"));
        QCOMPARE(f.boxes.shown[0].title, QString("Error"));
        QCOMPARE(f.boxes.shown[0].icon, platform::MessageIcon::Stop);
        QCOMPARE(f.boxes.shown[0].buttons, platform::MessageButtons::Ok);
        QCOMPARE(statusWhileShown, status);
        QCOMPARE(f.w().lstProfiles->count(), 1);
        // A refusal must leave no trace: no path is stored, and the engine's log shows that it was
        // not called.
        QVERIFY(enc::SourceFileName.isEmpty() && enc::OutputFileName.isEmpty());
        QVERIFY(f.script().log.isEmpty());
    }

    // Only an empty path is refused. Three blanks are neither trimmed nor rejected and reach the
    // engine as they are, once as the audio input and once as the video input.
    void blanksAreAPath()
    {
        test::ScriptedWindow f;
        fillPaths(f.w(), "   ", "out.wmv");
        f.w().Command3_Click();
        QVERIFY(f.boxes.shown.isEmpty());
        QCOMPARE(f.script().audioInput, QString("   "));
        QCOMPARE(f.script().videoInput, QString("   "));
    }

    void filesSelectedHandsOverAndFillsTheList()
    {
        test::ScriptedWindow f;
        // Two old rows with the second one current: afterwards there must be 3 rows and not 5,
        // with row 0 current, so the list is cleared before it is filled and the selection is set
        // anew.
        f.w().lstProfiles->addItems({"x", "y"});
        f.w().lstProfiles->setCurrentRow(1);
        fillPaths(f.w(), "in.avi", "out");
        f.w().op3_Click();
        QCOMPARE(enc::SourceFileName, QString("in.avi"));
        QCOMPARE(enc::OutputFileName, QString("out"));
        // The output name is passed on as typed; "out" gains no extension.
        QCOMPARE(f.script().outputFile, QString("out"));
        QCOMPARE(f.w().lstProfiles->count(), 3);
        QCOMPARE(f.w().lstProfiles->currentRow(), 0);
        // Selecting the first row also brings up its description, with no further command.
        QCOMPARE(f.w().txtProfileDesc->Text(), QString("Details of Profile A"));
        QCOMPARE(f.script().autoStop, std::optional<bool>(true));
    }

    // A refused source ends SetSourceFile only; the output and the list still follow.
    void filesSelectedGoesOnAfterARefusedSource()
    {
        test::ScriptedWindow f;
        // Names the one engine step that is to fail. The audio input is set before the video
        // input, so the count of 0 below shows that the video step was never tried.
        f.script().failing.insert("Set input (audio)");
        fillPaths(f.w(), "in.avi", "out.wmv");
        f.w().Command3_Click();
        QVERIFY(f.boxes.shown.isEmpty());
        QCOMPARE(f.script().outputFile, QString("out.wmv"));
        QCOMPARE(f.w().lstProfiles->count(), 3);
        QCOMPARE(f.script().count("Set input (video)"), 0);
    }

    void filesSelectedYieldsToWaitingEvents()
    {
        test::ScriptedWindow f;
        fillPaths(f.w());
        QString sourceWhenRun = "not run";
        // A zero timer fires only when events are processed, and this test runs no event loop of
        // its own. The lambda can therefore run only if the command itself lets waiting events
        // through; "not run" would remain otherwise.
        QTimer::singleShot(0, [&] { sourceWhenRun = enc::SourceFileName; });
        f.w().Command3_Click();
        QCOMPARE(sourceWhenRun, QString()); // ran inside, before the paths were taken
    }

    void detailsTakesTheSelectedProfile()
    {
        test::ScriptedWindow f;
        fillPaths(f.w());
        f.w().Command3_Click();
        // Row 2 is the third profile, so a Details that took the first row regardless would be
        // caught.
        f.w().lstProfiles->setCurrentRow(2);
        f.w().Command5_Click();
        // QCOMPARE needs the same type on both sides, hence the 16-bit value.
        QCOMPARE(enc::ProfileIndex, std::int16_t(2));
        QCOMPARE(enc::ProfileName, QString("Profile C"));
        QCOMPARE(f.script().groupProfile, QString("Profile C"));
        // A later Files Selected puts the first profile back on the group until Details again.
        f.w().Command3_Click();
        QCOMPARE(f.script().groupProfile, QString("Profile A"));
        // The stored name and the profile on the group now differ: Files Selected resets the group
        // but leaves the name that Details took.
        QCOMPARE(enc::ProfileName, QString("Profile C"));
    }

    void detailsWithNothingSelected()
    {
        test::ScriptedWindow f;
        fillPaths(f.w());
        f.w().Command3_Click();
        f.w().Command5_Click();
        // Details has already stored Profile A. With the selection removed, a second Details
        // stores the index -1, keeps the old name and sets no profile on the engine.
        f.w().lstProfiles->setCurrentRow(-1);
        // Emptied so that the count of "Set profile" below covers the next command alone, not the
        // setup.
        f.script().log.clear();
        f.w().op4_Click();
        QCOMPARE(enc::ProfileIndex, std::int16_t(-1));
        QCOMPARE(enc::ProfileName, QString("Profile A"));
        QCOMPARE(f.script().count("Set profile"), 0);
        QVERIFY(f.boxes.shown.isEmpty());
    }

    void encodeShowsThePathsAndStarts()
    {
        test::ScriptedWindow f;
        fillPaths(f.w());
        f.w().Command3_Click();
        // Clear Text comes between taking the paths and encoding, so the labels can only be filled
        // from the stored paths and not from the edit boxes.
        f.w().Command9_Click();
        f.w().Command7_Click();
        QCOMPARE(f.w().lblSource->text(), QString("C:\\in\\clip.avi"));
        QCOMPARE(f.w().lblDest->text(), QString("C:\\out\\clip.wmv"));
        QCOMPARE(f.script().starts, 1);
        // This timer's tick is what notices the end of an encode, so it has to be running once the
        // encoder has started.
        QVERIFY(f.w().tmrPercent->isActive());
    }

    // Long paths show in the Source and Encoding To labels cut at a separator, the file's name
    // whole; the labels still hold the whole paths.
    void encodeShowsLongPathsCutAtASeparator()
    {
        test::ScriptedWindow f;
        const QString source = "/home/someone/Videos/2024/the summer holidays/day one/beach.avi";
        const QString output = "C:\\Users\\someone\\Videos\\converted for the kiosk\\beach.wmv";
        fillPaths(f.w(), source, output);
        f.w().Command3_Click();
        f.w().Command7_Click();
        // The labels get their real width when the window is laid out, and the cut depends on that
        // width.
        f.w().show();
        // One path has forward slashes and the other backslashes, so both kinds of separator are
        // tried.
        for (const auto& [label, path, name] : {std::tuple{f.w().lblSource, source, QString("/beach.avi")},
                                                std::tuple{f.w().lblDest, output, QString("\\beach.wmv")}}) {
            QCOMPARE(label->text(), path);
            // The cast is unchecked: it holds only while the window creates these two labels as
            // PathLabel.
            const QString shown = static_cast<platform::PathLabel*>(label)->shownText();
            QVERIFY2(shown != path && shown.endsWith(name), qPrintable(shown));
            QVERIFY(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width());
            // What stands on either side of the ellipsis is a separator: no name is cut.
            const qsizetype cut = shown.indexOf(QChar(0x2026));
            // A missing ellipsis gives -1 and one at the very start gives 0. Either would make the
            // index cut - 1 below invalid, so this check must come first.
            QVERIFY(cut > 0);
            QVERIFY(QString("/\\").contains(shown[cut - 1]) && QString("/\\").contains(shown[cut + 1]));
        }
    }

    void encodeWritesThePublisherDetails()
    {
        test::ScriptedWindow f;
        fillPaths(f.w());
        f.w().Command3_Click();
        f.w().txtTitle->setText("My clip");
        f.w().txtRating->setText("PG");
        f.w().Command6_Click();
        // Add Details takes a copy of the fields. Text typed after it does not reach the file, so
        // the title written is still "My clip".
        f.w().txtTitle->setText("changed after Add Details");
        f.w().op5_Click();
        // Must come before the lines below, which dereference the optional; a failed QVERIFY
        // leaves the test at once.
        QVERIFY(f.script().contentDescription.has_value());
        QCOMPARE(f.script().contentDescription->title, QString("My clip"));
        QCOMPARE(f.script().contentDescription->rating, QString("PG"));
        QCOMPARE(f.script().contentDescription->author, QString());
    }

    void cancelAsksFirst_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<platform::MessageAnswer>("answer");
        // The number of Stop calls the engine should have received: none after No, one after Yes.
        QTest::addColumn<int>("stops");
        QTest::newRow("button, No") << "Command8" << platform::MessageAnswer::No << 0;
        QTest::newRow("button, Yes") << "Command8" << platform::MessageAnswer::Yes << 1;
        QTest::newRow("menu, No") << "op6" << platform::MessageAnswer::No << 0;
        QTest::newRow("menu, Yes") << "op6" << platform::MessageAnswer::Yes << 1;
    }
    void cancelAsksFirst()
    {
        QFETCH(QString, control);
        QFETCH(platform::MessageAnswer, answer);
        QFETCH(int, stops);
        test::ScriptedWindow f;
        f.w().Text2->setText("untouched");
        // Queued before the command is triggered, because the box is answered from this list while
        // the command is still running.
        f.boxes.answers = {answer};
        test::trigger(f.w(), control);
        QCOMPARE(f.boxes.shown.size(), 1);
        const platform::MessageBoxRequest& asked = f.boxes.shown[0];
        QCOMPARE(asked.text, QString("Do you really want to abort ?"));
        QCOMPARE(asked.title, QString("Confirm"));
        QCOMPARE(asked.icon, platform::MessageIcon::Question);
        QCOMPARE(asked.buttons, platform::MessageButtons::YesNo);
        QCOMPARE(asked.defaultButton, platform::MessageAnswer::Yes);
        QCOMPARE(f.script().stops, stops);
        // Cancel writes no status text of its own, whichever answer is given.
        QCOMPARE(f.w().Text2->text(), QString("untouched"));
    }

    void cancelYesDuringAnEncodeFinishesIt()
    {
        test::ScriptedWindow f;
        fillPaths(f.w());
        f.w().Command3_Click();
        f.w().Command7_Click();
        f.w().Command8_Click(); // Yes is the default answer
        // The tick is called by hand so that the test need not wait. It finds the encoder stopped
        // by Cancel, writes the finishing text and beeps once.
        f.w().tmrPercent_Timer();
        QCOMPARE(f.w().Text2->text(), text(status::kEncodingFinished));
        QCOMPARE(f.beeper.beeps, 1);
    }

    // The timers tick while the question is open: the encode ends first, and Yes then stops an
    // encoder that has already stopped, quietly.
    void encodeEndsWhileCancelAsks()
    {
        test::ScriptedWindow f;
        fillPaths(f.w());
        f.w().Command3_Click();
        f.w().Command7_Click();
        // Plays the part of a timer tick that arrives while the question is open: the encoder
        // stops by itself and the tick finishes the encode before the answer is returned.
        f.boxes.onShow = [&](const platform::MessageBoxRequest&) {
            f.script().runState = engine::RunStateStopped;
            f.w().tmrPercent_Timer();
        };
        f.w().op6_Click();
        QCOMPARE(f.w().Text2->text(), text(status::kEncodingFinished));
        QCOMPARE(f.script().stops, 1);
        // One beep shows that the end is handled once, though the encoder stopped by itself and
        // was then told to stop as well.
        QCOMPARE(f.beeper.beeps, 1);
        QCOMPARE(f.boxes.shown.size(), 1);
    }

    void failingEncoderStepsAreSilent()
    {
        test::ScriptedWindow f;
        // Steps are matched by these names, the same ones the engine's log is counted by.
        f.script().failing = {"Set input (audio)",
                              "Set output file",
                              "Profile count",
                              "Profile by index",
                              "Set profile",
                              "Stop",
                              "Start"};
        fillPaths(f.w());
        f.w().Command3_Click();
        f.w().Command5_Click();
        f.w().Command6_Click();
        f.w().Command8_Click();
        QVERIFY(f.boxes.shown.size() == 1); // the question of Cancel only
        // Each command still sets its status although its engine steps fail. Cancel leaves the
        // text alone, so the one from Add Details is the last to stand.
        QCOMPARE(f.w().Text2->text(), text(status::kAddDetailsNextStep));
    }
};

// Provides a main with an application object, which widgets need. The class with Q_OBJECT is
// defined in this source file, so its generated moc code has to be included after it.
QTEST_MAIN(TestWorkflow)
#include "test_workflow.moc"

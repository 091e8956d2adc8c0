// The refresh commands and the profile list's selection, on the real window and the scripted
// engine. The three refresh triggers run one behaviour, so every case runs through each of them.
#include "platform/text_box.h"
#include "tests/main_window/scripted_window.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QtTest>

using namespace tw;
namespace enc = tw::mdlWMEnc;

namespace {

// The button and the two menu items, given as the user gives them.
struct Trigger
{
    const char* name;
    const char* control;
};
const Trigger kTriggers[] = {{"Codecs", "Command4"}, {"Custom Codecs", "op2"}, {"Codec Manager", "co1"}};

} // namespace

class TestProfileSelection : public QObject
{
    Q_OBJECT

  private slots:
    void refreshKeepsThePosition_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<int>("selected");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("expectedRow");
        QTest::addColumn<QString>("expectedDetails");
        const QStringList abcd{"A", "B", "C", "D"};
        for (const Trigger& t : kTriggers) {
            const auto row = [&](const char* what) -> QTestData& {
                return QTest::addRow("%s: %s", t.name, what);
            };
            row("nothing selected stays unselected")
                << t.control << abcd << -1 << abcd << -1 << "Details of A";
            row("same position kept") << t.control << abcd << 2 << abcd << 2 << "Details of C";
            row("position the shorter list lacks")
                << t.control << abcd << 3 << QStringList{"A", "B"} << 0 << "Details of A";
            row("a profile added ahead: same position, other profile")
                << t.control << abcd << 1 << QStringList{"New", "A", "B", "C", "D"} << 1 << "Details of A";
            row("empty collection") << t.control << abcd << 0 << QStringList{} << -1 << "kept";
        }
    }
    void refreshKeepsThePosition()
    {
        QFETCH(QString, control);
        QFETCH(QStringList, before);
        QFETCH(int, selected);
        QFETCH(QStringList, after);
        QFETCH(int, expectedRow);
        QFETCH(QString, expectedDetails);
        test::ScriptedWindow f;
        f.script().profiles = before;
        enc::LoadProfileList(*f.w().lstProfiles);
        f.w().lstProfiles->setCurrentRow(selected);
        f.w().txtProfileDesc->setText("kept");
        f.script().onRefresh = [&] { f.script().profiles = after; };
        f.script().log.clear();

        test::trigger(f.w(), control);

        QCOMPARE(f.script().log.first(), QString("Refresh profiles: 17, 0"));
        QCOMPARE(f.w().lstProfiles->count(), after.size());
        for (int i = 0; i < after.size(); ++i)
            QCOMPARE(f.w().lstProfiles->item(i)->text(), after[i]);
        QCOMPARE(f.w().lstProfiles->currentRow(), expectedRow);
        QCOMPARE(f.w().txtProfileDesc->Text(), expectedDetails);
        QVERIFY(f.boxes.shown.isEmpty());
    }

    void failingStepsOfARefresh_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<int>("entries");
        QTest::addColumn<int>("expectedRow");
        QTest::newRow("refresh fails: reloaded as it is") << "Refresh profiles" << 3 << 1;
        QTest::newRow("load fails part way: the position kept if the part has it")
            << "Profile name" << 2 << 1;
        QTest::newRow("details fail: the selection still moves") << "Profile details" << 3 << 1;
    }
    void failingStepsOfARefresh()
    {
        QFETCH(QString, failing);
        QFETCH(int, entries);
        QFETCH(int, expectedRow);
        test::ScriptedWindow f;
        enc::LoadProfileList(*f.w().lstProfiles);
        f.w().lstProfiles->setCurrentRow(1);
        f.script().log.clear();
        if (failing == "Profile name")
            f.script().failingFrom[failing] = 3;
        else
            f.script().failing.insert(failing);
        f.w().Command4_Click();
        QCOMPARE(f.w().lstProfiles->count(), entries);
        QCOMPARE(f.w().lstProfiles->currentRow(), expectedRow);
        QVERIFY(f.boxes.shown.isEmpty());
        if (failing == "Profile details")
            QCOMPARE(f.w().txtProfileDesc->Text(), QString("Details of Profile B")); // from before
    }

    void selectionShowsDetails()
    {
        test::ScriptedWindow f;
        f.script().details["Profile B"] = "Line 1\r\nLine 2";
        enc::LoadProfileList(*f.w().lstProfiles);
        QCOMPARE(f.w().txtProfileDesc->Text(), QString("Details of Profile A"));
        f.script().log.clear();
        f.w().lstProfiles->setCurrentRow(1); // as a click or a key does
        QCOMPARE(f.script().log, QStringList({"Profile details: Profile B, 0"}));
        QCOMPARE(f.w().txtProfileDesc->Text(), QString("Line 1\r\nLine 2"));
    }

    void userClickShowsDetails()
    {
        test::ScriptedWindow f;
        enc::LoadProfileList(*f.w().lstProfiles);
        f.w().show();
        QListWidget& list = *f.w().lstProfiles;
        const QRect third = list.visualItemRect(list.item(2));
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, third.center());
        QCOMPARE(list.currentRow(), 2);
        QCOMPARE(f.w().txtProfileDesc->Text(), QString("Details of Profile C"));
    }

    // The list takes the focus by the keyboard with nothing selected: still nothing is selected,
    // and the details box keeps what it showed.
    void focusSelectsNothing()
    {
        test::ScriptedWindow f;
        enc::LoadProfileList(*f.w().lstProfiles);
        f.w().lstProfiles->setCurrentRow(-1);
        f.w().txtProfileDesc->setText("kept");
        f.w().show();
        QVERIFY(QTest::qWaitForWindowActive(&f.w()));
        f.w().Command3->setFocus();
        QTest::keyClick(f.w().Command3, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), f.w().lstProfiles);
        QCOMPARE(enc::ListIndex(*f.w().lstProfiles), std::int16_t(-1));
        QCOMPARE(f.w().txtProfileDesc->Text(), QString("kept"));
        f.w().Command5_Click();
        QCOMPARE(enc::ProfileIndex, std::int16_t(-1));
        // A key is the user's choice: the first entry, with its details.
        QTest::keyClick(f.w().lstProfiles, Qt::Key_Down);
        QCOMPARE(enc::ListIndex(*f.w().lstProfiles), std::int16_t(0));
        QCOMPARE(f.w().txtProfileDesc->Text(), QString("Details of Profile A"));
    }

    void refreshChangesNoVariable()
    {
        test::ScriptedWindow f;
        enc::ProfileIndex = 2;
        enc::ProfileName = "Chosen";
        f.w().Text2->setText("status");
        f.w().co1_Click();
        QCOMPARE(enc::ProfileIndex, std::int16_t(2));
        QCOMPARE(enc::ProfileName, QString("Chosen"));
        QCOMPARE(f.w().Text2->text(), QString("status"));
    }
};

QTEST_MAIN(TestProfileSelection)
#include "test_profile_selection.moc"

// mdlWMEnc on the scripted engine: the set-up, the five operations and where each one stops when
// a step fails.
#include "encoder_control/mdl_wm_enc.h"
#include "engine/common/threads.h"
#include "platform/runtime_conversions.h"
#include "platform/text_box.h"
#include "tests/support/scripted_engine.h"
#include "tests/support/scripted_seams.h"

#include <QListWidget>
#include <QTimer>
#include <QtTest>

#include <string_view>
#include <system_error>

using namespace tw;
namespace enc = tw::mdlWMEnc;

namespace {

double clock(int h, int m, int s)
{
    return (h * 3600.0 + m * 60.0 + s) / 86400.0;
}

QStringList entries(const QListWidget& list)
{
    QStringList names;
    for (int i = 0; i < list.count(); ++i)
        names.append(list.item(i)->text());
    return names;
}

} // namespace

class TestMdlWMEnc : public QObject
{
    Q_OBJECT

    test::ScriptedEngine engine_;
    test::EngineScript& script() { return *engine_.script; }

    // A profile list wired as the window wires it: a change of selection shows the details.
    struct ProfileList
    {
        QListWidget list;
        platform::TextBox details;
        int shown = 0;
        ProfileList()
        {
            QObject::connect(&list, &QListWidget::currentRowChanged, &list, [this](int row) {
                ++shown;
                try {
                    enc::ShowProfileDetails(details, list, row);
                } catch (const std::exception&) {
                }
            });
        }
    };

  private slots:
    void init()
    {
        enc::Reset();
        engine_ = test::ScriptedEngine();
        enc::SetUp(engine_.encoder(), engine_.manager());
        script().log.clear();
    }
    void cleanup() { enc::Reset(); }

    void setUpPutsEveryObjectInPlace()
    {
        QVERIFY(enc::Encoder && enc::ProfileManager && enc::ProfileCollection && enc::SourceGroup &&
                enc::AudioSource && enc::VideoSource && enc::EncoderFile);
        QCOMPARE(enc::SourceGroup->name(), QString("SG_1"));
    }

    void resetEmptiesEverything()
    {
        enc::SourceFileName = "a";
        enc::ProfileIndex = 3;
        enc::ElapsedMs = 5000;
        enc::Reset();
        QVERIFY(!enc::Encoder && !enc::SourceGroup && !enc::EncoderFile);
        QVERIFY(enc::SourceFileName.isEmpty());
        QCOMPARE(enc::ProfileIndex, std::int16_t(0));
        QCOMPARE(enc::ElapsedMs, 0.0);
    }

    void setUpFailureIsToldOnce()
    {
        enc::Reset();
        test::ScriptedMessageBoxes boxes;
        const bool ok = enc::SetUpOrTell(nullptr, [] { enc::SetUp(nullptr, nullptr); });
        QVERIFY(!ok);
        QCOMPARE(boxes.shown.size(), 1);
        QCOMPARE(
            boxes.shown[0].text,
            QString("Encoder-Engine could not be initialized ! Please re-install Windows Media Encoder !"));
        QCOMPARE(boxes.shown[0].title, QString("Error"));
        QCOMPARE(boxes.shown[0].icon, platform::MessageIcon::Stop);
        // Commands then find no encoder, and their encoder steps fail rather than crash.
        QListWidget list;
        QVERIFY_THROWS_EXCEPTION(enc::ObjectNotSet, enc::LoadProfileList(list));
        QVERIFY_THROWS_EXCEPTION(enc::ObjectNotSet, enc::SetOutputFile("x.wmv"));
    }

    void loadProfileListInCollectionOrder()
    {
        ProfileList p;
        p.list.addItems({"old 1", "old 2"});
        p.list.setCurrentRow(1);
        p.details.setText("before");
        enc::LoadProfileList(p.list);
        QCOMPARE(entries(p.list), QStringList({"Profile A", "Profile B", "Profile C"}));
        QCOMPARE(p.list.currentRow(), 0);
        QCOMPARE(p.details.Text(), QString("Details of Profile A"));
    }

    void loadEmptyCollectionLeavesNoSelection()
    {
        ProfileList p;
        p.details.setText("kept");
        script().profiles.clear();
        enc::LoadProfileList(p.list);
        QCOMPARE(p.list.count(), 0);
        QCOMPARE(p.list.currentRow(), -1);
        QCOMPARE(p.details.Text(), QString("kept"));
    }

    void loadFailingPartWayKeepsEntriesSoFar()
    {
        ProfileList p;
        script().failingFrom["Profile name"] = 3;
        QVERIFY_THROWS_EXCEPTION(engine::EngineError, enc::LoadProfileList(p.list));
        QCOMPARE(entries(p.list), QStringList({"Profile A", "Profile B"}));
        QCOMPARE(p.list.currentRow(), -1);
    }

    void refreshPassesSeventeenAndZero()
    {
        enc::RefreshProfiles();
        QCOMPARE(script().log, QStringList({"Refresh profiles: 17, 0"}));
    }

    void showDetailsPassesEntryTextAndZero()
    {
        ProfileList p;
        p.list.addItems({"Profile A", "Profile B"});
        script().details["Profile B"] = "two\r\nlines";
        script().log.clear();
        enc::ShowProfileDetails(p.details, p.list, 1);
        QCOMPARE(script().log, QStringList({"Profile details: Profile B, 0"}));
        QCOMPARE(p.details.Text(), QString("two\r\nlines"));
    }

    void showDetailsFailureKeepsText_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<bool>("managerFails");
        QTest::newRow("nothing selected") << -1 << false;
        QTest::newRow("past the list") << 7 << false;
        QTest::newRow("beyond 16 bits") << 40000 << false;
        QTest::newRow("manager fails") << 0 << true;
    }
    void showDetailsFailureKeepsText()
    {
        QFETCH(int, position);
        QFETCH(bool, managerFails);
        ProfileList p;
        p.list.addItems({"Profile A"});
        p.details.setText("kept");
        if (managerFails)
            script().failing.insert("Profile details");
        const std::int32_t at = position;
        QVERIFY_THROWS_EXCEPTION(std::exception, enc::ShowProfileDetails(p.details, p.list, at));
        QCOMPARE(p.details.Text(), QString("kept"));
    }

    void setSourceFileGivesBothSourcesTheFileAndProfileZero()
    {
        ProfileList p;
        enc::LoadProfileList(p.list);
        p.list.setCurrentRow(2);
        script().sourceDurationMs = 61234;
        script().log.clear();
        enc::SetSourceFile("/media/in clip.avi");
        QCOMPARE(script().log,
                 QStringList({"Set input (audio): /media/in clip.avi||",
                              "Set input (video): /media/in clip.avi||", "Profile by index: 0",
                              "Set profile: Profile A", "Auto-stop setting: true", "Source duration"}));
        QCOMPARE(enc::SourceDuration, clock(0, 1, 1)); // the 234 ms are dropped
    }

    void setSourceFileYieldsFirst()
    {
        int inputsWhenYielded = -1;
        QTimer::singleShot(0, [&] { inputsWhenYielded = script().count("Set input (audio)"); });
        enc::SetSourceFile("in.avi");
        QCOMPARE(inputsWhenYielded, 0);
    }

    // SourceDuration describes the source just handed over, or is zero: never the file before.
    void sourceDurationNeverOutlivesItsSource_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<int>("durationMs");
        QTest::addColumn<double>("expected");
        QTest::newRow("readable") << QString() << 300000 << clock(0, 5, 0);
        QTest::newRow("just under a day") << QString() << 86399999 << clock(23, 59, 59);
        QTest::newRow("a day or more") << QString() << 86400000 << 0.0;
        QTest::newRow("duration unreadable") << "Source duration" << 300000 << 0.0;
        QTest::newRow("audio refused") << "Set input (audio)" << 300000 << 0.0;
        QTest::newRow("no profile to set") << "Profile by index" << 300000 << 0.0;
    }
    void sourceDurationNeverOutlivesItsSource()
    {
        QFETCH(QString, failing);
        QFETCH(int, durationMs);
        QFETCH(double, expected);
        enc::SetSourceFile("first.avi");
        QCOMPARE(enc::SourceDuration, clock(0, 10, 0));
        script().sourceDurationMs = durationMs;
        if (!failing.isEmpty())
            script().failing.insert(failing);
        try {
            enc::SetSourceFile("second.avi");
        } catch (const std::exception&) {
        }
        QCOMPARE(enc::SourceDuration, expected);
    }

    // The duration is read on a probe thread; one that cannot be started ends SetSourceFile at
    // that step, as a duration that cannot be read does, and leaves nothing waiting for it.
    void probeThatCannotStartEndsTheOperation()
    {
        struct NoProbes final : engine::ThreadStarter
        {
            std::jthread start(const char* name, std::function<void()> body) override
            {
                if (std::string_view(name) == "tw-probe")
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                return engine::startSystemThread(name, std::move(body));
            }
        } noProbes;
        enc::SetSourceFile("first.avi");
        QCOMPARE(enc::SourceDuration, clock(0, 10, 0));
        {
            const engine::ThreadStarterScope scope(noProbes);
            QVERIFY_THROWS_EXCEPTION(std::system_error, enc::SetSourceFile("second.avi"));
        }
        QCOMPARE(script().videoInput, QString("second.avi"));
        QCOMPARE(enc::SourceDuration, 0.0);
        QVERIFY(!enc::SourceBeingOpened());
        enc::Start();
        QCOMPARE(script().starts, 1);
    }

    void refusedSourceEndsTheOperation()
    {
        enc::SetSourceFile("first.avi");
        script().failing.insert("Set input (audio)");
        script().log.clear();
        QVERIFY_THROWS_EXCEPTION(engine::EngineError, enc::SetSourceFile("second.avi"));
        QCOMPARE(script().log, QStringList({"Set input (audio): second.avi||"}));
        QCOMPARE(script().videoInput, QString("first.avi"));
    }

    // The encoder still holds the old source; Start must not encode it into the new output.
    void refusedSourceIsNeverEncoded()
    {
        enc::SetSourceFile("first.avi");
        script().failing.insert("Set input (video)");
        QVERIFY_THROWS_EXCEPTION(engine::EngineError, enc::SetSourceFile("second.avi"));
        try {
            enc::Start();
            QFAIL("Start encoded the previous source");
        } catch (const engine::EngineError& e) {
            QCOMPARE(e.message(),
                     QString("The source file \"second.avi\" was not taken. Set input (video) failed. "
                             "Choose another source file, then press Files Selected."));
        }
        QCOMPARE(script().starts, 0);
        script().failing.clear();
        enc::SetSourceFile("third.avi");
        enc::Start();
        QCOMPARE(script().starts, 1);
    }

    void setOutputFileTakesThePathAsGiven()
    {
        enc::SetOutputFile("/tmp/out/clip");
        QCOMPARE(script().outputFile, QString("/tmp/out/clip"));
    }

    void startWritesThePublisherDetails()
    {
        enc::PublisherTitle = "T";
        enc::PublisherAuthor = "A";
        enc::PublisherCopyright = "C";
        enc::PublisherDescription = "D";
        enc::PublisherRating = "R";
        enc::Start();
        QVERIFY(script().contentDescription.has_value());
        QCOMPARE(script().contentDescription->title, QString("T"));
        QCOMPARE(script().contentDescription->author, QString("A"));
        QCOMPARE(script().contentDescription->copyright, QString("C"));
        QCOMPARE(script().contentDescription->description, QString("D"));
        QCOMPARE(script().contentDescription->rating, QString("R"));
        QCOMPARE(script().log, QStringList({"Content description", "Start"}));
    }

    void startGoesOnWithoutDetails()
    {
        script().failing.insert("Content description");
        enc::Start();
        QCOMPARE(script().starts, 1);
    }

    void listIndexRefusesPositionsTheListLacks_data()
    {
        QTest::addColumn<int>("entries");
        QTest::addColumn<int>("position");
        QTest::addColumn<bool>("taken");
        QTest::newRow("inside") << 3 << 2 << true;
        QTest::newRow("none") << 3 << -1 << true;
        QTest::newRow("one past the end") << 3 << 3 << false;
        QTest::newRow("below none") << 3 << -2 << false;
        QTest::newRow("zero in an empty list") << 0 << 0 << false;
    }
    void listIndexRefusesPositionsTheListLacks()
    {
        QFETCH(int, entries);
        QFETCH(int, position);
        QFETCH(bool, taken);
        QListWidget list;
        for (int i = 0; i < entries; ++i)
            list.addItem(QString::number(i));
        if (entries > 0)
            list.setCurrentRow(0);
        const int before = list.currentRow();
        const auto set = [&] { enc::SetListIndex(list, static_cast<std::int16_t>(position)); };
        if (taken) {
            set();
            QCOMPARE(enc::ListIndex(list), std::int16_t(position));
        } else {
            bool refused = false;
            try {
                set();
            } catch (const platform::RuntimeError&) {
                refused = true;
            }
            QVERIFY(refused);
            QCOMPARE(list.currentRow(), before);
        }
    }
};

QTEST_MAIN(TestMdlWMEnc)
#include "test_mdl_wm_enc.moc"

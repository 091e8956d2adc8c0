#pragma once
// Scripted stand-ins for the platform seams: they record what the program asked for and give the
// answers a test has queued. Each installs itself for its own lifetime.
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/program_launcher.h"

#include <QDateTime>
#include <QList>
#include <QStringList>
#include <functional>

namespace tw::test {

class ScriptedMessageBoxes final : public platform::MessageBoxes
{
  public:
    ScriptedMessageBoxes() : scope_(*this) {}
    platform::MessageAnswer show(QWidget*, const platform::MessageBoxRequest& request) override
    {
        shown.append(request);
        if (onShow)
            onShow(request);
        if (!answers.isEmpty())
            return answers.takeFirst();
        return request.buttons == platform::MessageButtons::YesNo ? request.defaultButton
                                                                  : platform::MessageAnswer::Ok;
    }
    QList<platform::MessageBoxRequest> shown;
    QList<platform::MessageAnswer> answers;                         // given in order; then the default button
    std::function<void(const platform::MessageBoxRequest&)> onShow; // runs while the box is "open"

  private:
    platform::MessageBoxSeam::Scope scope_;
};

class CountingBeeper final : public platform::Beeper
{
  public:
    CountingBeeper() : scope_(*this) {}
    void beep() override { ++beeps; }
    int beeps = 0;

  private:
    platform::BeepSeam::Scope scope_;
};

class FixedClock final : public platform::Clock
{
  public:
    explicit FixedClock(QDateTime start = QDateTime(QDate(2026, 12, 18), QTime(14, 5, 9)))
        : time(std::move(start)), scope_(*this)
    {
    }
    QDateTime now() override { return time; }
    void advanceSeconds(qint64 seconds) { time = time.addSecs(seconds); }
    QDateTime time;

  private:
    platform::ClockSeam::Scope scope_;
};

class RecordingLauncher final : public platform::ProgramLauncher
{
  public:
    RecordingLauncher() : scope_(*this) {}
    bool start(const QString& path, platform::ShowStyle style) override
    {
        started.append(path);
        styles.append(style);
        return startable.contains(path);
    }
    bool openAddress(const QString& address) override
    {
        opened.append(address);
        return openSucceeds;
    }
    QStringList started;
    QList<platform::ShowStyle> styles;
    QStringList startable; // paths whose start succeeds
    QStringList opened;
    bool openSucceeds = true;

  private:
    platform::ProgramLauncherSeam::Scope scope_;
};

} // namespace tw::test

#pragma once
// A scripted stand-in for the encoder component, for what the real engine cannot be made to do on
// cue: an exact source or archived duration, a chosen run state, a call that fails. Every object
// it hands out shares one script; each operation is logged by its name, and one named in `failing`
// throws an EngineError instead of acting.
#include "engine/common/threads.h"
#include "engine/encoder.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tw::test {

struct EngineScript
{
    QStringList profiles{"Profile A", "Profile B", "Profile C"};
    QHash<QString, QString> details; // a profile's details; "Details of <name>" when missing
    std::function<void()> onRefresh; // runs inside Refresh profiles (e.g. to change `profiles`)

    std::int32_t sourceDurationMs = 600000;
    std::int64_t archivedMs = 0;
    std::int32_t runState = engine::RunStateStopped;
    std::int32_t runStateAfterStart = engine::RunStateRunning;
    std::function<void()> onRunState; // runs as the run state is read (e.g. to end the run there)
    QString lastError;
    QString lastWarning;
    QString startError; // Start throws this when set

    QSet<QString> failing;           // operation names that throw
    QHash<QString, int> failingFrom; // operation name -> the first call (1, 2, ...) that throws
    QStringList log;                 // "Operation" or "Operation: arguments", in call order

    // What the engine was told.
    QString audioInput, videoInput, outputFile;
    QString groupProfile; // name of the profile last set on the source group
    std::optional<bool> autoStop;
    std::optional<engine::ContentDescription> contentDescription;
    int starts = 0, stops = 0;

    void call(const QString& operation, const QString& arguments = {})
    {
        log.append(arguments.isNull() ? operation : operation + ": " + arguments);
        if (failing.contains(operation) ||
            (failingFrom.contains(operation) && count(operation) >= failingFrom[operation]))
            throw engine::EngineError(engine::ErrorCode::InvalidArgument, operation + " failed");
    }
    int count(const QString& operation) const
    {
        int n = 0;
        for (const QString& entry : log)
            n += entry == operation || entry.startsWith(operation + ": ");
        return n;
    }
};

// The window reads a source's duration on a probe thread of its own; the scripted engine answers
// at once, so the probe runs where it is asked for, and the window's steps stay in their order.
class InlineProbes final : public engine::ThreadStarter
{
  public:
    // Each stands in place for its own lifetime, whatever it is copied from.
    InlineProbes() = default;
    InlineProbes(const InlineProbes&) : InlineProbes() {}
    InlineProbes& operator=(const InlineProbes&) { return *this; }
    std::jthread start(const char* name, std::function<void()> body) override
    {
        if (std::string_view(name) != "tw-probe")
            return engine::startSystemThread(name, std::move(body));
        body();
        return {};
    }

  private:
    engine::ThreadStarterScope scope_{*this};
};

class ScriptedEngine
{
  public:
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    InlineProbes probes;

    std::shared_ptr<engine::Encoder> encoder() const;
    std::shared_ptr<engine::ProfileManager> manager() const;

  private:
    class Profile final : public engine::Profile
    {
      public:
        Profile(std::shared_ptr<EngineScript> s, QString n) : s_(std::move(s)), name_(std::move(n)) {}
        QString name() const override
        {
            s_->call("Profile name");
            return name_;
        }
        QString plainName() const { return name_; }

      private:
        std::shared_ptr<EngineScript> s_;
        QString name_;
    };

    class Collection final : public engine::ProfileCollection
    {
      public:
        explicit Collection(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
        std::int32_t count() const override
        {
            s_->call("Profile count");
            return static_cast<std::int32_t>(s_->profiles.size());
        }
        engine::ProfilePtr item(std::int32_t index) const override
        {
            s_->call("Profile by index", QString::number(index));
            if (index < 0 || index >= s_->profiles.size())
                throw engine::EngineError(engine::ErrorCode::InvalidIndex,
                                          "no profile " + QString::number(index));
            return std::make_shared<Profile>(s_, s_->profiles.at(index));
        }

      private:
        std::shared_ptr<EngineScript> s_;
    };

    class Manager final : public engine::ProfileManager
    {
      public:
        explicit Manager(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
        void refresh(std::int32_t mediaTypes, std::int32_t flags) override
        {
            s_->call("Refresh profiles", QString("%1, %2").arg(mediaTypes).arg(flags));
            if (s_->onRefresh)
                s_->onRefresh();
        }
        QString details(const QString& name, std::int32_t flags) const override
        {
            s_->call("Profile details", QString("%1, %2").arg(name).arg(flags));
            if (!s_->profiles.contains(name))
                throw engine::EngineError(engine::ErrorCode::ProfileNotFound, "no profile named " + name);
            return s_->details.value(name, "Details of " + name);
        }

      private:
        std::shared_ptr<EngineScript> s_;
    };

    class Audio final : public engine::AudioSource
    {
      public:
        explicit Audio(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
        void setInput(const QString& path, const QString& scheme, const QString& init) override
        {
            s_->call("Set input (audio)", QString("%1|%2|%3").arg(path, scheme, init));
            s_->audioInput = path;
        }
        QString input() const override { return s_->audioInput; }

      private:
        std::shared_ptr<EngineScript> s_;
    };

    class Video final : public engine::VideoSource
    {
      public:
        explicit Video(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
        void setInput(const QString& path, const QString& scheme, const QString& init) override
        {
            s_->call("Set input (video)", QString("%1|%2|%3").arg(path, scheme, init));
            s_->videoInput = path;
        }
        QString input() const override { return s_->videoInput; }
        std::int32_t duration() const override
        {
            s_->call("Source duration");
            return s_->sourceDurationMs;
        }

      private:
        std::shared_ptr<EngineScript> s_;
    };

    class Group final : public engine::SourceGroup
    {
      public:
        Group(std::shared_ptr<EngineScript> s, QString n) : s_(std::move(s)), name_(std::move(n)) {}
        QString name() const override { return name_; }
        std::shared_ptr<engine::AudioSource> addAudioSource() override { return std::make_shared<Audio>(s_); }
        std::shared_ptr<engine::VideoSource> addVideoSource() override { return std::make_shared<Video>(s_); }
        void setProfile(const engine::ProfilePtr& profile) override
        {
            const auto* scripted = dynamic_cast<const Profile*>(profile.get());
            s_->call("Set profile", scripted ? scripted->plainName() : QString());
            s_->groupProfile = scripted ? scripted->plainName() : QString();
            profile_ = profile;
        }
        engine::ProfilePtr profile() const override { return profile_; }

      private:
        std::shared_ptr<EngineScript> s_;
        QString name_;
        engine::ProfilePtr profile_;
    };

    class Groups final : public engine::SourceGroupCollection
    {
      public:
        explicit Groups(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
        std::shared_ptr<engine::SourceGroup> add(const QString& name) override
        {
            s_->call("Add source group", name);
            ++count_;
            return std::make_shared<Group>(s_, name);
        }
        std::int32_t count() const override { return count_; }

      private:
        std::shared_ptr<EngineScript> s_;
        std::int32_t count_ = 0;
    };

    class File final : public engine::EncoderFile
    {
      public:
        explicit File(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
        void setLocalFileName(const QString& path) override
        {
            s_->call("Set output file", path);
            s_->outputFile = path;
        }
        QString localFileName() const override { return s_->outputFile; }

      private:
        std::shared_ptr<EngineScript> s_;
    };

    class ArchiveStats final : public engine::FileArchiveStats
    {
      public:
        explicit ArchiveStats(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
        engine::Currency fileDuration() const override
        {
            s_->call("Archived duration");
            return engine::Currency{s_->archivedMs};
        }

      private:
        std::shared_ptr<EngineScript> s_;
    };

    class Stats final : public engine::Statistics
    {
      public:
        explicit Stats(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
        std::shared_ptr<engine::FileArchiveStats> fileArchiveStats() const override
        {
            s_->call("File-archive statistics");
            return std::make_shared<ArchiveStats>(s_);
        }

      private:
        std::shared_ptr<EngineScript> s_;
    };

    class Enc final : public engine::Encoder
    {
      public:
        explicit Enc(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
        std::shared_ptr<engine::SourceGroupCollection> sourceGroups() override { return groups_; }
        std::shared_ptr<engine::ProfileCollection> profileCollection() override
        {
            return std::make_shared<Collection>(s_);
        }
        std::shared_ptr<engine::EncoderFile> file() override { return std::make_shared<File>(s_); }
        void setAutoStop(bool autoStop) override
        {
            s_->call("Auto-stop setting", autoStop ? "true" : "false");
            s_->autoStop = autoStop;
        }
        void setContentDescription(const engine::ContentDescription& description) override
        {
            s_->call("Content description");
            s_->contentDescription = description;
        }
        void start() override
        {
            s_->call("Start");
            if (!s_->startError.isEmpty())
                throw engine::EngineError(engine::ErrorCode::NotConfigured, s_->startError);
            ++s_->starts;
            s_->runState = s_->runStateAfterStart;
        }
        void stop() override
        {
            s_->call("Stop");
            ++s_->stops;
            s_->runState = engine::RunStateStopped;
        }
        std::int32_t runState() const override
        {
            s_->call("Run state");
            if (s_->onRunState)
                s_->onRunState();
            return s_->runState;
        }
        std::shared_ptr<engine::Statistics> statistics() const override
        {
            s_->call("Statistics");
            return std::make_shared<Stats>(s_);
        }
        QString lastError() const override { return s_->lastError; }
        QString lastWarning() const override { return s_->lastWarning; }

      private:
        std::shared_ptr<EngineScript> s_;
        std::shared_ptr<Groups> groups_ = std::make_shared<Groups>(s_);
    };
};

inline std::shared_ptr<engine::Encoder> ScriptedEngine::encoder() const
{
    return std::make_shared<Enc>(script);
}

inline std::shared_ptr<engine::ProfileManager> ScriptedEngine::manager() const
{
    return std::make_shared<Manager>(script);
}

} // namespace tw::test

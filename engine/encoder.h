#pragma once
// The encoder component: an object model for configuring, starting, stopping and polling one
// encode of a media file into an ASF file with Windows Media codecs.
//
// The window never waits on the engine and the engine never calls back: after start() the work
// runs on the engine's own threads and the caller polls runState() and the statistics.
//
// Every object is reached through an abstract interface so that tests of the window can script a
// double; createEncoder() and createProfileManager() give the real implementation.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tw::engine {

// The component's currency type: a 64-bit integer scaled by 10 000. `scaled` is that integer.
struct Currency
{
    std::int64_t scaled = 0;
    double value() const { return static_cast<double>(scaled) / 10000.0; }
    friend bool operator==(const Currency&, const Currency&) = default;
};

enum class ErrorCode {
    InvalidIndex = 1, // an index outside the collection
    InvalidArgument,  // an argument the operation cannot take
    Busy,             // a configuration call or Start while a run is in progress
    SourceUnreadable, // missing, unreadable or not media
    NoUsableStream,   // neither audio nor video the profile can use
    OutputUnwritable, // output folder missing or not writable
    OutputIsSource,   // the output names the source file
    NotConfigured,    // Start without a source, an output or a profile
    ProfileNotFound,  // Profile details for a name the set does not hold
    DurationUnknown,  // Source duration cannot be read
    EncodeFailed,     // a failure while encoding
};

// The one error type of the engine. what() names the file concerned and the reason.
class EngineError : public std::runtime_error
{
  public:
    EngineError(ErrorCode code, const QString& message)
        : std::runtime_error(message.toStdString()), code_(code)
    {
    }
    ErrorCode code() const { return code_; }
    QString message() const { return QString::fromStdString(what()); }

  private:
    ErrorCode code_;
};

// Run states. Only Stopped is relied on by the window.
enum RunState : std::int32_t {
    RunStateStarting = 1,
    RunStateRunning = 2,
    RunStateStopping = 4,
    RunStateStopped = 5,
};

class Profile
{
  public:
    virtual ~Profile() = default;
    // Profile name: the name under which ProfileManager::details() finds the profile.
    virtual QString name() const = 0;
};
using ProfilePtr = std::shared_ptr<Profile>;

class ProfileCollection
{
  public:
    virtual ~ProfileCollection() = default;
    // Profile count: the profiles are numbered 0 to count() - 1.
    virtual std::int32_t count() const = 0;
    // Profile by index; an index outside 0..count()-1 throws EngineError(InvalidIndex).
    virtual ProfilePtr item(std::int32_t index) const = 0;
};

class ProfileManager
{
  public:
    virtual ~ProfileManager() = default;
    // Refresh profiles (the window passes 17 and 0): afterwards every collection sharing this
    // profile set gives the current set, custom profiles re-read from their folder.
    virtual void refresh(std::int32_t mediaTypes, std::int32_t flags) = 0;
    // Profile details (the window passes 0 as flags): a readable multi-line description.
    virtual QString details(const QString& profileName, std::int32_t flags) const = 0;
    // Custom profile files that were left out of the set, each with its reason; for diagnostics.
    virtual QStringList profileProblems() const { return {}; }
};

class Source
{
  public:
    virtual ~Source() = default;
    // Set input: the source takes its stream from the file at path (scheme and init data empty).
    virtual void setInput(const QString& path, const QString& scheme, const QString& initData) = 0;
    virtual QString input() const = 0;
};

class AudioSource : public Source
{
};

class VideoSource : public Source
{
  public:
    // Source duration: the whole input file's duration in milliseconds.
    // Throws EngineError(DurationUnknown) when it cannot be read. It opens the file, which may
    // wait for long (a pipe with no writer yet, a stalled mount), so any thread may ask; a Set
    // input of another file meanwhile ends that wait, and it throws then.
    virtual std::int32_t duration() const = 0;
};

class SourceGroup
{
  public:
    virtual ~SourceGroup() = default;
    virtual QString name() const = 0;
    virtual std::shared_ptr<AudioSource> addAudioSource() = 0;
    virtual std::shared_ptr<VideoSource> addVideoSource() = 0;
    // Set profile: the group is encoded with this profile from the next Start on.
    virtual void setProfile(const ProfilePtr& profile) = 0;
    virtual ProfilePtr profile() const = 0;
};

class SourceGroupCollection
{
  public:
    virtual ~SourceGroupCollection() = default;
    virtual std::shared_ptr<SourceGroup> add(const QString& name) = 0;
    virtual std::int32_t count() const = 0;
};

class EncoderFile
{
  public:
    virtual ~EncoderFile() = default;
    // Set output file: the result is written to exactly this path.
    virtual void setLocalFileName(const QString& path) = 0;
    virtual QString localFileName() const = 0;
};

class FileArchiveStats
{
  public:
    virtual ~FileArchiveStats() = default;
    // Archived duration: `scaled` is the milliseconds of the source encoded so far: what is
    // written to the output, or further while a run encodes parts of its timeline side by side
    // ahead of the file; once the run has ended, what the output holds.
    virtual Currency fileDuration() const = 0;
    // What the output holds so far, never ahead of it.
    virtual Currency writtenDuration() const { return fileDuration(); }
};

class Statistics
{
  public:
    virtual ~Statistics() = default;
    virtual std::shared_ptr<FileArchiveStats> fileArchiveStats() const = 0;
};

// What the output file says about its content; empty fields are left out of the file.
// What the output says of itself: the content description's fields, then those of the extended
// content description. An empty field is left out; the run fills it from the source's own tags.
struct ContentDescription
{
    QString title;
    QString author;
    QString copyright;
    QString description;
    QString rating;
    QString album;
    QString genre;
    QString year;
    QString track;
};

class Encoder
{
  public:
    virtual ~Encoder() = default; // destroying an encoder during a run stops it and finalises the file

    virtual std::shared_ptr<SourceGroupCollection> sourceGroups() = 0;
    virtual std::shared_ptr<ProfileCollection> profileCollection() = 0;
    virtual std::shared_ptr<EncoderFile> file() = 0;

    // Auto-stop setting: with true, the run reaches RunStateStopped by itself at the source's end.
    virtual void setAutoStop(bool autoStop) = 0;
    virtual void setContentDescription(const ContentDescription& description) = 0;

    // Start: checks the set-up (throws EngineError) and returns at once; the work runs on the
    // engine's threads. Stop: returns once the output is finalised; runState() then reads 5.
    virtual void start() = 0;
    virtual void stop() = 0;

    virtual std::int32_t runState() const = 0;
    // Waits until runState() reads RunStateStopped, at most `timeoutMs`; true when it does. For
    // a caller with nothing else to do meanwhile (the command-line driver), in place of polling.
    // An encoder that cannot be waited on only tells at once.
    virtual bool waitForStop(std::int32_t timeoutMs) const
    {
        (void)timeoutMs;
        return runState() == RunStateStopped;
    }
    virtual std::shared_ptr<Statistics> statistics() const = 0;
    // Why the last run failed; empty after a run that ended well (or before any run).
    virtual QString lastError() const = 0;
    // What the last run that ended well still has to say, such as a source that ended before
    // the duration it announced; empty when there is nothing.
    virtual QString lastWarning() const { return {}; }
};

struct EngineOptions
{
    // Folder of custom profile files; empty means the per-user default
    // (the application-data location, "profiles" below it).
    QString customProfileFolder;
    // Encoding threads for video; 0 means as many as the hardware has.
    int workers = 0;
    // Whether a run puts its file over one already at the output path. Without, a file that is
    // there when the run ends (even one made while it ran) is left as it is and the run fails.
    bool replaceExisting = true;
};

std::unique_ptr<Encoder> createEncoder(const EngineOptions& options = {});
std::unique_ptr<ProfileManager> createProfileManager(const EngineOptions& options = {});

} // namespace tw::engine

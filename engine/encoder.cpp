// The object model of the encoder component, on the run machinery of transcode.h.
#include "engine/encoder.h"

#include "engine/common/file_names.h"

#include "engine/common/ffmpeg_log.h"
#include "engine/media/media_reader.h"
#include "engine/media/pictures_end.h"
#include "engine/profiles.h"
#include "engine/run/run_handle.h"

#include <mutex>

#include <sys/stat.h>

namespace tw::engine {

namespace {

// What tells one version of a file from another: a file replaced, rewritten or touched since
// has another stamp.
struct FileStamp
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};

    static FileStamp of(const QString& path)
    {
        FileStamp stamp;
        struct stat info;
        if (::stat(fileNameBytes(path).constData(), &info) == 0)
            stamp = {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
        return stamp;
    }
    bool known() const { return size >= 0; }
    friend bool operator==(const FileStamp& a, const FileStamp& b)
    {
        const auto same = [](const timespec& x, const timespec& y) {
            return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
        };
        return a.device == b.device && a.inode == b.inode && a.size == b.size &&
               same(a.modified, b.modified) && same(a.changed, b.changed);
    }
};

// What the encoder's configuration objects share: the set-up of the next run and whether a run
// is going on. Configuration calls come from the window's thread; the run copies what it needs.
struct EncoderCore
{
    mutable std::mutex mutex;
    QString audioPath, videoPath, outputPath;
    ProfilePtr profile;
    ContentDescription description;
    bool autoStop = false;
    std::shared_ptr<RunStatus> status = std::make_shared<RunStatus>();
    // The video source as its duration was read: opened, streams found, nothing decoded. The
    // Start that usually follows takes it over rather than opening the file once more.
    std::unique_ptr<MediaReader> probe;
    FileStamp probeStamp;
    // Ends the openings of the video source's probes under way (a pipe with no writer yet, a
    // stalled mount) once another file is set: no one waits for their answer any more.
    std::shared_ptr<std::atomic<bool>> probeStop;
    QString probingPath;

    // The kept probe when it is of `path` as the file still is; it is given up either way.
    std::unique_ptr<MediaReader> takeProbe(const QString& path)
    {
        std::unique_ptr<MediaReader> taken = std::move(probe);
        if (taken && (taken->path() != path || FileStamp::of(path) != probeStamp))
            taken.reset();
        return taken;
    }

    bool busy() const { return status->state.load() != RunStateStopped; }
    void refuseWhileBusy(const char* what) const
    {
        if (busy())
            throw EngineError(
                ErrorCode::Busy,
                QStringLiteral("%1 is not possible while the encoder is running").arg(QLatin1String(what)));
    }
    // One setting of the next run; `what` names the operation refused while a run goes on.
    template <class T> void configure(T EncoderCore::*setting, T value, const char* what)
    {
        std::lock_guard lock(mutex);
        refuseWhileBusy(what);
        this->*setting = std::move(value);
    }
    template <class T> T setting(T EncoderCore::*setting) const
    {
        std::lock_guard lock(mutex);
        return this->*setting;
    }
};

// A source of the group: its input is one path of the core.
template <class Interface, QString EncoderCore::*path> class SourceObject : public Interface
{
  public:
    explicit SourceObject(std::shared_ptr<EncoderCore> core) : core_(std::move(core)) {}
    void setInput(const QString& input, const QString&, const QString&) override
    {
        core_->configure(path, input, "Set input");
    }
    QString input() const override { return core_->setting(path); }

  protected:
    EncoderCore* core() const { return core_.get(); }

  private:
    std::shared_ptr<EncoderCore> core_;
};

using AudioSourceObject = SourceObject<AudioSource, &EncoderCore::audioPath>;

class VideoSourceObject final : public SourceObject<VideoSource, &EncoderCore::videoPath>
{
  public:
    using SourceObject::SourceObject;
    void setInput(const QString& input, const QString& scheme, const QString& initData) override
    {
        SourceObject::setInput(input, scheme, initData);
        std::lock_guard lock(core()->mutex);
        if (core()->probe && core()->probe->path() != input)
            core()->probe.reset(); // no file is held open for a source that is not set any more
        if (core()->probeStop && core()->probingPath != input) {
            core()->probeStop->store(true);
            core()->probeStop.reset();
        }
    }
    std::int32_t duration() const override
    {
        const QString path = input();
        std::int64_t ms = -1;
        bool probed = false;
        bool stream = false; // a pipe or standard input, which is read once, by the run
        {
            std::lock_guard lock(core()->mutex);
            if (auto probe = core()->takeProbe(path)) {
                ms = probe->durationMs();
                stream = probe->isStream();
                probed = true;
                core()->probe = std::move(probe);
            }
        }
        if (!probed) {
            std::shared_ptr<std::atomic<bool>> stop;
            {
                std::lock_guard lock(core()->mutex);
                if (!core()->probeStop || core()->probingPath != path) {
                    core()->probeStop = std::make_shared<std::atomic<bool>>(false);
                    core()->probingPath = path;
                }
                stop = core()->probeStop;
            }
            // Stamped before it is opened: a file that changes meanwhile is not taken for this one.
            const FileStamp stamp = FileStamp::of(path);
            try {
                auto probe = std::make_unique<MediaReader>(path, nullptr, nullptr, stop.get());
                ms = probe->durationMs();
                stream = probe->isStream();
                std::lock_guard lock(core()->mutex);
                if (stamp.known() && core()->videoPath == path) {
                    core()->probe = std::move(probe);
                    core()->probeStamp = stamp;
                }
            } catch (const EngineError& error) {
                throw EngineError(ErrorCode::DurationUnknown, error.message());
            } catch (const OpeningStopped&) {
                throw EngineError(
                    ErrorCode::DurationUnknown,
                    QStringLiteral("The source file \"%1\" was set aside before it could be opened")
                        .arg(path));
            }
        }
        if (ms < 0)
            throw EngineError(ErrorCode::DurationUnknown,
                              QStringLiteral("The source file \"%1\" does not tell its duration").arg(path));
        // A picture's time at most: a file whose timestamps run on past its duration is told by
        // the run, not here.
        const std::int64_t shown = stream ? -1 : picturesEndMs(path, ms);
        if (shown > ms && shown - ms <= 1000)
            ms = shown;
        if (ms > INT32_MAX)
            throw EngineError(
                ErrorCode::DurationUnknown,
                QStringLiteral("The source file \"%1\" is too long to give its duration").arg(path));
        return static_cast<std::int32_t>(ms);
    }
};

class SourceGroupObject final : public SourceGroup
{
  public:
    SourceGroupObject(std::shared_ptr<EncoderCore> core, QString name)
        : core_(std::move(core)), name_(std::move(name))
    {
    }
    QString name() const override { return name_; }
    // A group holds one audio and one video source: asking again gives the same one.
    std::shared_ptr<AudioSource> addAudioSource() override
    {
        if (!audio_)
            audio_ = std::make_shared<AudioSourceObject>(core_);
        return audio_;
    }
    std::shared_ptr<VideoSource> addVideoSource() override
    {
        if (!video_)
            video_ = std::make_shared<VideoSourceObject>(core_);
        return video_;
    }
    void setProfile(const ProfilePtr& profile) override
    {
        if (!std::dynamic_pointer_cast<ProfileObject>(profile))
            throw EngineError(
                ErrorCode::InvalidArgument,
                QStringLiteral("Set profile needs a profile of the encoder's profile collection"));
        core_->configure(&EncoderCore::profile, profile, "Set profile");
    }
    ProfilePtr profile() const override { return core_->setting(&EncoderCore::profile); }

  private:
    std::shared_ptr<EncoderCore> core_;
    QString name_;
    std::shared_ptr<AudioSource> audio_;
    std::shared_ptr<VideoSource> video_;
};

// The encoder encodes one source group, the one the window sets up.
class SourceGroupCollectionObject final : public SourceGroupCollection
{
  public:
    explicit SourceGroupCollectionObject(std::shared_ptr<EncoderCore> core) : core_(std::move(core)) {}
    std::shared_ptr<SourceGroup> add(const QString& name) override
    {
        if (group_)
            throw EngineError(
                ErrorCode::InvalidArgument,
                QStringLiteral("The encoder already has its source group \"%1\"").arg(group_->name()));
        group_ = std::make_shared<SourceGroupObject>(core_, name);
        return group_;
    }
    std::int32_t count() const override { return group_ ? 1 : 0; }

  private:
    std::shared_ptr<EncoderCore> core_;
    std::shared_ptr<SourceGroup> group_;
};

class FileObject final : public EncoderFile
{
  public:
    explicit FileObject(std::shared_ptr<EncoderCore> core) : core_(std::move(core)) {}
    void setLocalFileName(const QString& path) override
    {
        core_->configure(&EncoderCore::outputPath, path, "Set output file");
    }
    QString localFileName() const override { return core_->setting(&EncoderCore::outputPath); }

  private:
    std::shared_ptr<EncoderCore> core_;
};

class ProfileCollectionObject final : public ProfileCollection
{
  public:
    explicit ProfileCollectionObject(std::shared_ptr<ProfileSet> set) : set_(std::move(set)) {}
    std::int32_t count() const override
    {
        return static_cast<std::int32_t>(set_->snapshot()->profiles.size());
    }
    ProfilePtr item(std::int32_t index) const override
    {
        const auto snapshot = set_->snapshot();
        if (index < 0 || index >= static_cast<std::int32_t>(snapshot->profiles.size()))
            throw EngineError(ErrorCode::InvalidIndex,
                              QStringLiteral("There is no profile number %1 (the collection has %2)")
                                  .arg(index)
                                  .arg(snapshot->profiles.size()));
        return snapshot->profiles[static_cast<std::size_t>(index)];
    }

  private:
    std::shared_ptr<ProfileSet> set_;
};

class ProfileManagerObject final : public ProfileManager
{
  public:
    explicit ProfileManagerObject(std::shared_ptr<ProfileSet> set) : set_(std::move(set)) {}
    void refresh(std::int32_t, std::int32_t) override { set_->refresh(); }
    QString details(const QString& profileName, std::int32_t) const override
    {
        for (const ProfilePtr& profile : set_->snapshot()->profiles)
            if (profile->name() == profileName)
                return profileDetailsText(*std::static_pointer_cast<ProfileObject>(profile)->spec());
        throw EngineError(ErrorCode::ProfileNotFound,
                          QStringLiteral("There is no profile named \"%1\"").arg(profileName));
    }
    QStringList profileProblems() const override { return set_->snapshot()->problems; }

  private:
    std::shared_ptr<ProfileSet> set_;
};

class FileArchiveStatsObject final : public FileArchiveStats
{
  public:
    explicit FileArchiveStatsObject(std::shared_ptr<RunStatus> status) : status_(std::move(status)) {}
    Currency fileDuration() const override { return Currency{status_->doneMs()}; }
    Currency writtenDuration() const override
    {
        return Currency{status_->archivedMs.load(std::memory_order_acquire)};
    }

  private:
    std::shared_ptr<RunStatus> status_;
};

class StatisticsObject final : public Statistics
{
  public:
    explicit StatisticsObject(std::shared_ptr<RunStatus> status)
        : archive_(std::make_shared<FileArchiveStatsObject>(std::move(status)))
    {
    }
    std::shared_ptr<FileArchiveStats> fileArchiveStats() const override { return archive_; }

  private:
    std::shared_ptr<FileArchiveStats> archive_;
};

class EncoderObject final : public Encoder
{
  public:
    explicit EncoderObject(const EngineOptions& options)
        : core_(std::make_shared<EncoderCore>()),
          groups_(std::make_shared<SourceGroupCollectionObject>(core_)),
          profiles_(
              std::make_shared<ProfileCollectionObject>(ProfileSet::forFolder(options.customProfileFolder))),
          file_(std::make_shared<FileObject>(core_)),
          statistics_(std::make_shared<StatisticsObject>(core_->status)), workers_(options.workers),
          replaceExisting_(options.replaceExisting)
    {
    }
    ~EncoderObject() override { stop(); }

    std::shared_ptr<SourceGroupCollection> sourceGroups() override { return groups_; }
    std::shared_ptr<ProfileCollection> profileCollection() override { return profiles_; }
    std::shared_ptr<EncoderFile> file() override { return file_; }

    void setAutoStop(bool autoStop) override
    {
        core_->configure(&EncoderCore::autoStop, autoStop, "Auto-stop setting");
    }
    void setContentDescription(const ContentDescription& description) override
    {
        core_->configure(&EncoderCore::description, description, "Setting the content description");
    }

    void start() override
    {
        if (core_->busy())
            throw EngineError(ErrorCode::Busy, QStringLiteral("The encoder is already running"));
        RunSettings settings;
        std::unique_ptr<MediaReader> probe;
        {
            std::lock_guard lock(core_->mutex);
            const QString& first = core_->videoPath.isEmpty() ? core_->audioPath : core_->videoPath;
            probe = core_->takeProbe(first);
            settings.audioPath = core_->audioPath;
            settings.videoPath = core_->videoPath;
            settings.outputPath = core_->outputPath;
            settings.description = core_->description;
            settings.autoStop = core_->autoStop;
            settings.workers = workers_;
            settings.replaceExisting = replaceExisting_;
            if (core_->profile)
                settings.profile = std::static_pointer_cast<ProfileObject>(core_->profile)->spec();
        }
        run_.start(settings, RunHandle::Open::Here, std::move(probe));
    }

    void stop() override { run_.stop(); }

    std::int32_t runState() const override { return core_->status->state.load(std::memory_order_acquire); }
    bool waitForStop(std::int32_t timeoutMs) const override { return run_.waitForStop(timeoutMs); }
    std::shared_ptr<Statistics> statistics() const override { return statistics_; }
    QString lastError() const override { return core_->status->error(); }
    QString lastWarning() const override { return core_->status->warning(); }

  private:
    std::shared_ptr<EncoderCore> core_;
    std::shared_ptr<SourceGroupCollectionObject> groups_;
    std::shared_ptr<ProfileCollectionObject> profiles_;
    std::shared_ptr<FileObject> file_;
    std::shared_ptr<StatisticsObject> statistics_;
    int workers_;
    bool replaceExisting_;
    RunHandle run_{core_->status};
};

// The engine reports through its errors; FFmpeg's own chatter on stderr would only clutter the
// window's terminal and the driver's progress lines.
void quietFfmpeg()
{
    ffmpeg_log::install();
}

} // namespace

std::unique_ptr<Encoder> createEncoder(const EngineOptions& options)
{
    quietFfmpeg();
    return std::make_unique<EncoderObject>(options);
}

std::unique_ptr<ProfileManager> createProfileManager(const EngineOptions& options)
{
    quietFfmpeg();
    return std::make_unique<ProfileManagerObject>(ProfileSet::forFolder(options.customProfileFolder));
}

} // namespace tw::engine

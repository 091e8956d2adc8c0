#include "engine/transcode.h"

#include "engine/asf_writer.h"
#include "engine/conversion.h"
#include "engine/media_reader.h"
#include "engine/run_errors.h"
#include "engine/segmented_encode.h"
#include "engine/stream_encoder.h"

#include <QDir>
#include <QFileInfo>

#include <deque>
#include <filesystem>
#include <optional>
#include <thread>

namespace tw::engine {

namespace {

bool sameFile(const QString& a, const QString& b)
{
    std::error_code error;
    const bool same =
        std::filesystem::equivalent(std::filesystem::path(QFile::encodeName(a).toStdString()),
                                    std::filesystem::path(QFile::encodeName(b).toStdString()), error);
    return same && !error;
}

// Converted pictures waiting for the video encoder. A few frames are enough to keep both
// threads busy; more would only hold memory.
class FrameQueue
{
  public:
    explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}

    // Waits for room; a frame pushed after abort() is dropped.
    void push(Frame frame)
    {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return frames_.size() < capacity_ || aborted_; });
        if (aborted_)
            return;
        frames_.push_back(std::move(frame));
        notEmpty_.notify_one();
    }
    // The next frame; an empty one once the queue is closed and drained, or aborted.
    Frame pop()
    {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return !frames_.empty() || closed_ || aborted_; });
        if (aborted_ || frames_.empty())
            return nullptr;
        Frame frame = std::move(frames_.front());
        frames_.pop_front();
        notFull_.notify_one();
        return frame;
    }
    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
    }
    void abort()
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        frames_.clear();
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable notFull_, notEmpty_;
    std::deque<Frame> frames_;
    std::size_t capacity_;
    bool closed_ = false, aborted_ = false;
};

constexpr std::size_t kQueuedFrames = 8;

} // namespace

struct Transcode::Pipeline
{
    std::vector<std::unique_ptr<MediaReader>> readers;
    MediaReader* videoReader = nullptr;
    MediaReader* audioReader = nullptr;
    std::unique_ptr<AsfWriter> writer;
    std::optional<StreamEncoder> videoEncoder, audioEncoder;
    std::unique_ptr<VideoConverter> videoConverter;
    std::unique_ptr<AudioConverter> audioConverter;
    int videoStream = -1, audioStream = -1;
    FrameQueue queue{kQueuedFrames};
    std::atomic<bool> stopReading{false};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    QString firstError;
    QString sourceNames;
    // Set when the video is encoded in segments; it uses the writer and the audio side above,
    // so it goes first.
    std::unique_ptr<SegmentedEncode> segmented;

    void fail(const QString& message)
    {
        {
            std::lock_guard lock(errorMutex);
            if (firstError.isEmpty())
                firstError = message;
        }
        failed = true;
        stopReading = true;
        queue.abort();
    }

    // Runs one stage's thread body; a failure ends the whole run.
    template <class Body> void guarded(Body&& body) noexcept
    {
        runGuarded(
            sourceNames, [this](const QString& message) { fail(message); }, body);
    }

    void readSource(MediaReader& reader)
    {
        const bool video = &reader == videoReader, audio = &reader == audioReader;
        const FrameOut toQueue = [&](Frame frame) { queue.push(std::move(frame)); };
        const FrameOut toAudio = [&](Frame frame) {
            audioEncoder->encode(frame.get(), [&](AVPacket* p) { writer->write(p, audioStream); });
        };
        const MediaReader::FrameSink onVideo = [&](AVFrame* f) { videoConverter->push(f, toQueue); };
        const MediaReader::FrameSink onAudio = [&](AVFrame* f) { audioConverter->push(f, toAudio); };
        bool more = true;
        while (more && !stopReading)
            more = reader.step(onVideo, onAudio);
        if (failed)
            return;
        if (!more) { // the whole source was read: the last frames fill their time
            if (video)
                videoConverter->finish(toQueue);
            if (audio)
                audioConverter->finish(toAudio);
        }
        if (video)
            queue.close();
        if (audio) {
            audioEncoder->encode(nullptr, [&](AVPacket* p) { writer->write(p, audioStream); });
            writer->endStream(audioStream);
        }
    }

    void encodeVideo()
    {
        const auto write = [&](AVPacket* p) { writer->write(p, videoStream); };
        while (Frame frame = queue.pop())
            videoEncoder->encode(frame.get(), write);
        if (failed)
            return;
        videoEncoder->encode(nullptr, write);
        writer->endStream(videoStream);
    }
};

Transcode::Transcode(const RunSettings& settings, std::shared_ptr<RunStatus> status)
    : pipeline_(std::make_unique<Pipeline>()), status_(std::move(status)), autoStop_(settings.autoStop)
{
    if (!settings.profile)
        throw EngineError(ErrorCode::NotConfigured, QStringLiteral("No profile is set for the source group"));
    if (settings.audioPath.isEmpty() && settings.videoPath.isEmpty())
        throw EngineError(ErrorCode::NotConfigured, QStringLiteral("No source file is set"));
    if (settings.outputPath.isEmpty())
        throw EngineError(ErrorCode::NotConfigured, QStringLiteral("No output file is set"));
    const ProfileSpec& profile = *settings.profile;
    Pipeline& p = *pipeline_;

    // The output first: checks that need no decoding come before the slow ones.
    const QFileInfo output(settings.outputPath);
    for (const QString& source : {settings.audioPath, settings.videoPath})
        if (!source.isEmpty() && sameFile(source, settings.outputPath))
            throw EngineError(
                ErrorCode::OutputIsSource,
                QStringLiteral("The output file %1 is the source file: the source is never overwritten")
                    .arg(quoted(settings.outputPath)));
    if (!output.absoluteDir().exists())
        throw EngineError(
            ErrorCode::OutputUnwritable,
            QStringLiteral("The output folder %1 does not exist").arg(quoted(output.absolutePath())));
    if (output.isDir())
        throw EngineError(
            ErrorCode::OutputUnwritable,
            QStringLiteral("The output %1 is a folder, not a file").arg(quoted(settings.outputPath)));

    // The sources: one reader when audio and video come from the same file.
    const QString videoPath = settings.videoPath.isEmpty() ? settings.audioPath : settings.videoPath;
    const QString audioPath = settings.audioPath.isEmpty() ? settings.videoPath : settings.audioPath;
    p.sourceNames = quoted(videoPath);
    p.readers.push_back(std::make_unique<MediaReader>(videoPath));
    MediaReader* first = p.readers.front().get();
    MediaReader* audioCandidate = first;
    if (audioPath != videoPath) {
        p.readers.push_back(std::make_unique<MediaReader>(audioPath));
        audioCandidate = p.readers.back().get();
        p.sourceNames += QStringLiteral(" and ") + quoted(audioPath);
    }
    if (profile.video && first->hasVideo())
        p.videoReader = first;
    if (profile.audio && audioCandidate->hasAudio())
        p.audioReader = audioCandidate;
    SegmentPlan plan;
    const int workers = resolveWorkers(settings.workers);
    if (p.videoReader && workers > 1) {
        const VideoSettings& v = *profile.video;
        plan = planSegments(p.videoReader->durationMs(), v.fps, v.fps * v.keyFrameSeconds, workers);
    }
    if (plan.count >= 2 && p.audioReader == p.videoReader) {
        // The segments read the video with readers of their own; the audio gets one of its own too.
        p.readers.push_back(std::make_unique<MediaReader>(audioPath));
        p.audioReader = p.readers.back().get();
    }
    if (!p.videoReader && !p.audioReader) {
        const QString wanted = profile.video && profile.audio ? QStringLiteral("audio or video")
                               : profile.video                ? QStringLiteral("video")
                                                              : QStringLiteral("audio");
        throw EngineError(ErrorCode::NoUsableStream,
                          QStringLiteral("The source file %1 has no %2 that the profile \"%3\" can use")
                              .arg(p.sourceNames, wanted, profile.name));
    }
    // The decoders stay within the run's threads too: runs side by side (a batch) would
    // otherwise each start a decoding thread per core.
    for (auto& reader : p.readers)
        reader->open(reader.get() == p.videoReader, reader.get() == p.audioReader, workers);
    // Drop a reader that ended up with nothing to do.
    std::erase_if(p.readers,
                  [&](const auto& r) { return r.get() != p.videoReader && r.get() != p.audioReader; });

    p.writer = std::make_unique<AsfWriter>(settings.outputPath, settings.description, status_->archivedMs);
    std::optional<SegmentedSetup> segmentedSetup;
    const bool globalHeader = p.writer->wantsGlobalHeader();
    if (p.videoReader) {
        const VideoSettings& v = *profile.video;
        const AVCodecContext* decoder = p.videoReader->videoDecoder();
        const int width = v.width ? v.width : std::max(16, decoder->width & ~1);
        const int height = v.height ? v.height : std::max(16, decoder->height & ~1);
        p.videoEncoder = StreamEncoder::video(v, width, height, globalHeader);
        p.videoStream = p.writer->addStream(p.videoEncoder->context());
        if (plan.count >= 2) {
            SegmentedSetup setup;
            setup.videoPath = videoPath;
            setup.video = v;
            setup.width = width;
            setup.height = height;
            setup.globalHeader = globalHeader;
            const AVCodecContext* header = p.videoEncoder->context();
            setup.streamHeader =
                QByteArray(reinterpret_cast<const char*>(header->extradata), header->extradata_size);
            setup.plan = plan;
            setup.workers = workers;
            setup.writer = p.writer.get();
            setup.videoStream = p.videoStream;
            setup.sourceNames = p.sourceNames;
            segmentedSetup = std::move(setup);
        } else {
            p.videoConverter = std::make_unique<VideoConverter>(
                p.videoReader->videoStream()->time_base, p.videoReader->startSeconds(), width, height, v.fps);
        }
    }
    if (p.audioReader) {
        const AudioSettings& a = *profile.audio;
        p.audioEncoder = StreamEncoder::audio(a, globalHeader);
        p.audioStream = p.writer->addStream(p.audioEncoder->context());
        const AVCodecContext* encoder = p.audioEncoder->context();
        p.audioConverter = std::make_unique<AudioConverter>(
            p.audioReader->audioStream()->time_base, p.audioReader->startSeconds(), encoder->sample_fmt,
            a.sampleRate, a.channels, encoder->frame_size);
    }
    if (segmentedSetup) {
        segmentedSetup->audioStream = p.audioStream;
        segmentedSetup->audioReader = p.audioReader;
        segmentedSetup->audioConverter = p.audioConverter.get();
        segmentedSetup->audioEncoder = p.audioEncoder ? &*p.audioEncoder : nullptr;
        p.segmented = std::make_unique<SegmentedEncode>(std::move(*segmentedSetup));
        // The reader opened to check the video is not read: every segment opens its own.
        std::erase_if(p.readers, [&](const auto& r) { return r.get() == p.videoReader; });
        p.videoReader = nullptr;
    }
    p.writer->writeHeader();
}

Transcode::~Transcode() = default;

void Transcode::requestStop()
{
    // Under the lock: the run's thread tears the segmented encode down under it too, and may be
    // doing so right now when the run ends by itself or wakes up to this very request.
    std::lock_guard lock(stopMutex_);
    stopRequested_ = true;
    pipeline_->stopReading = true;
    if (pipeline_->segmented)
        pipeline_->segmented->requestStop();
    stopWake_.notify_all();
}

void Transcode::run()
{
    Pipeline& p = *pipeline_;
    status_->state.store(RunStateRunning);
    if (p.segmented) {
        const QString error = p.segmented->run();
        if (!error.isEmpty())
            p.fail(error);
    } else {
        std::vector<std::jthread> stages;
        if (p.videoReader)
            stages.emplace_back([&] { p.guarded([&] { p.encodeVideo(); }); });
        for (std::size_t i = 1; i < p.readers.size(); ++i)
            stages.emplace_back([&, i] { p.guarded([&] { p.readSource(*p.readers[i]); }); });
        p.guarded([&] { p.readSource(*p.readers.front()); });
    } // every stage has ended here

    if (!p.failed && !autoStop_) {
        // Without auto-stop the encoder stays running at the end of the source until told to stop.
        std::unique_lock lock(stopMutex_);
        stopWake_.wait(lock, [&] { return stopRequested_.load(); });
    }
    status_->state.store(RunStateStopping);
    QString error;
    {
        std::lock_guard lock(p.errorMutex);
        error = p.firstError;
    }
    if (p.writer->wroteAnything()) {
        try {
            p.writer->commit();
        } catch (const EngineError& e) {
            if (error.isEmpty())
                error = e.message();
        }
    } else if (error.isEmpty() && !stopRequested_) {
        error = QStringLiteral("The source file %1 gave nothing to encode").arg(p.sourceNames);
    }
    // Closes the sources and, when nothing was committed, removes the temporary file.
    {
        std::lock_guard lock(stopMutex_);
        p.segmented.reset();
    }
    p.writer.reset();
    p.videoEncoder.reset();
    p.audioEncoder.reset();
    p.readers.clear();
    if (!error.isEmpty())
        status_->setError(error);
    status_->state.store(RunStateStopped);
}

} // namespace tw::engine

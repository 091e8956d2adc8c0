// The run: planned from the probe on the caller's thread (the constructor), then opened, run and
// finished on the run's own thread (tw-run), which in one stream reads the source and in segments
// writes the file.
#include "engine/run/transcode.h"

#include "engine/run/run_pipeline.h"

#include "engine/codecs/conversion.h"
#include "engine/codecs/rate_control.h"
#include "engine/codecs/stream_encoder.h"
#include "engine/common/ffmpeg_log.h"
#include "engine/common/file_names.h"
#include "engine/common/run_errors.h"
#include "engine/common/threads.h"
#include "engine/media/asf_writer.h"
#include "engine/media/media_reader.h"
#include "engine/run/frame_queue.h"
#include "engine/run/run_shape.h"
#include "engine/run/segment_plan.h"
#include "engine/run/segmented_encode.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

namespace tw::engine {

namespace {

bool sameFile(const QString& a, const QString& b)
{
    std::error_code error;
    const bool same =
        std::filesystem::equivalent(std::filesystem::path(fileNameBytes(a).toStdString()),
                                    std::filesystem::path(fileNameBytes(b).toStdString()), error);
    return same && !error;
}

// What a run that went well says of a source read short of its end, from where its readers
// ended: a reader that could not read on tells, the earliest of them; otherwise the file ended
// where the furthest of them ended (one of its streams may end before the other).
QString earlyEndOf(const std::vector<ReadEnd>& ends)
{
    std::vector<QString> paths;
    for (const ReadEnd& end : ends)
        if (std::find(paths.begin(), paths.end(), end.path) == paths.end())
            paths.push_back(end.path);
    for (const QString& path : paths) {
        const auto tellsMore = [](const ReadEnd& a, const ReadEnd& b) {
            if (a.problem.isEmpty() != b.problem.isEmpty())
                return !a.problem.isEmpty();
            if (!a.problem.isEmpty())
                return a.endSeconds < b.endSeconds;
            return std::isnan(b.endSeconds) || a.endSeconds > b.endSeconds;
        };
        const ReadEnd* told = nullptr;
        for (const ReadEnd& end : ends)
            if (end.path == path && (!told || tellsMore(end, *told)))
                told = &end;
        const double end = told->endSeconds;
        const QString at = std::isfinite(end) ? QStringLiteral("%1 s").arg(std::max(0.0, end), 0, 'f', 1)
                                              : QStringLiteral("its start");
        if (!told->problem.isEmpty())
            return QStringLiteral("The source file %1 could not be read past %2: %3")
                .arg(quoted(path), at, told->problem);
        const std::int64_t announced = told->announcedMs;
        const double tolerance = std::max(1.0, announced / 1000.0 * 0.05);
        if (announced > 0 && !told->mended && std::isfinite(end) && end < announced / 1000.0 - tolerance)
            return QStringLiteral("The source file %1 ended at %2 of the %3 s it announced")
                .arg(quoted(path), at)
                .arg(announced / 1000.0, 0, 'f', 1);
        if (told->guessedFrameRate > 0)
            return QStringLiteral(
                       "The video of the source file %1 tells neither the time of its pictures nor "
                       "their rate: they were timed at %2 a second")
                .arg(quoted(path))
                .arg(told->guessedFrameRate);
    }
    return {};
}

} // namespace

Transcode::Transcode(const RunSettings& settings, std::shared_ptr<RunStatus> status)
    : Transcode(settings, std::move(status), nullptr)
{
}

Transcode::Transcode(const RunSettings& settings, std::shared_ptr<RunStatus> status,
                     std::unique_ptr<MediaReader> openedVideoSource, const std::atomic<bool>* openingStop)
    : pipeline_(std::make_unique<Pipeline>()), status_(std::move(status)), autoStop_(settings.autoStop),
      replaceExisting_(settings.replaceExisting), outputClaimed_(settings.outputClaimed),
      outputPath_(settings.outputPath)
{
    const ffmpeg_log::RunScope logScope(&log_);
    if (!settings.profile)
        throw EngineError(ErrorCode::NotConfigured, QStringLiteral("No profile is set for the source group"));
    if (settings.audioPath.isEmpty() && settings.videoPath.isEmpty())
        throw EngineError(ErrorCode::NotConfigured, QStringLiteral("No source file is set"));
    if (settings.outputPath.isEmpty())
        throw EngineError(ErrorCode::NotConfigured, QStringLiteral("No output file is set"));
    const ProfileSpec& profile = *settings.profile;
    Pipeline& p = *pipeline_;

    // The output first: checks that need no decoding come before the slow ones.
    const OutputTarget output = resolveOutput(settings.outputPath);
    for (const QString& source : {settings.audioPath, settings.videoPath})
        if (!source.isEmpty() && output.kind == OutputTarget::Kind::File && sameFile(source, output.path))
            throw EngineError(
                ErrorCode::OutputIsSource,
                QStringLiteral("The output file %1 is the source file: the source is never overwritten")
                    .arg(quoted(settings.outputPath)));

    // The sources: one reader when audio and video come from the same file.
    const QString videoPath = settings.videoPath.isEmpty() ? settings.audioPath : settings.videoPath;
    const QString audioPath = settings.audioPath.isEmpty() ? settings.videoPath : settings.audioPath;
    p.sourceNames = quoted(videoPath);
    p.threads = resolveWorkers(settings.workers);
    p.readers.push_back(openedVideoSource && openedVideoSource->path() == videoPath
                            ? std::move(openedVideoSource)
                            : std::make_unique<MediaReader>(videoPath, nullptr, &p.stopReading, openingStop));
    MediaReader* first = p.readers.front().get();
    MediaReader* audioCandidate = first;
    if (audioPath != videoPath) {
        p.readers.push_back(std::make_unique<MediaReader>(audioPath, nullptr, &p.stopReading, openingStop));
        audioCandidate = p.readers.back().get();
        p.sourceNames += QStringLiteral(" and ") + quoted(audioPath);
    }
    if (profile.video && first->hasVideo())
        p.videoReader = first;
    if (profile.audio && audioCandidate->hasAudio())
        p.audioReader = audioCandidate;
    if (!p.videoReader && !p.audioReader) {
        const QString wanted = profile.video && profile.audio ? QStringLiteral("audio or video")
                               : profile.video                ? QStringLiteral("video")
                                                              : QStringLiteral("audio");
        throw EngineError(ErrorCode::NoUsableStream,
                          QStringLiteral("The source file %1 has no %2 that the profile \"%3\" can use")
                              .arg(p.sourceNames, wanted, profile.name));
    }
    p.shape = chooseShape(p.videoReader, settings, p.threads);
    p.profile = settings.profile;
    p.videoPath = videoPath;
    if (p.videoReader) {
        const FrameSize size = outputSize(*profile.video, p.videoReader->videoStream());
        p.width = size.width;
        p.height = size.height;
        checkPictureSize(p.width, p.height, QStringLiteral("the source file ") + p.sourceNames);
    }

    // The source's own tags fill what the publisher left empty.
    std::vector<const AVDictionary*> tags;
    for (const auto& reader : p.readers) {
        if (reader.get() != p.videoReader && reader.get() != p.audioReader)
            continue;
        tags.push_back(reader->fileTags());
        if (reader.get() == p.videoReader)
            tags.push_back(reader->videoStream()->metadata);
        if (reader.get() == p.audioReader)
            tags.push_back(reader->audioStream()->metadata);
    }
    p.writer = std::make_unique<AsfWriter>(
        settings.outputPath, withSourceTags(settings.description, sourceTags(tags)), status_->archivedMs);
}

void Transcode::openStages()
{
    Pipeline& p = *pipeline_;
    const ProfileSpec& profile = *p.profile;
    const bool segments = p.shape.kind == RunShape::Kind::Segments;
    // Drop a reader that ended up with nothing to do.
    std::erase_if(p.readers,
                  [&](const auto& r) { return r.get() != p.videoReader && r.get() != p.audioReader; });
    // In segments every range opens a video decoder of its own, and the run's reader of the
    // video file decodes its audio alone, if any; it decodes the video only should the scan
    // leave the video to one stream after all.
    for (auto& reader : p.readers)
        reader->open(reader.get() == p.videoReader && !segments, reader.get() == p.audioReader,
                     segments ? 0 : p.shape.videoDecoderThreads);

    const bool globalHeader = p.writer->wantsGlobalHeader();
    if (p.videoReader) {
        const VideoSettings& v = *profile.video;
        const int width = p.width, height = p.height;
        p.videoRate =
            std::make_unique<LineRateControl>(rateLineFor(profile, width, height, p.audioReader != nullptr));
        p.videoEncoder = StreamEncoder::video(v, width, height, globalHeader, p.videoRate.get());
        p.videoStream = p.writer->addStream(*p.videoEncoder);
        p.videoConverter = std::make_unique<VideoConverter>(
            p.videoReader->videoStream()->time_base, p.videoReader->startSeconds(), width, height, v.fps);
        p.videoConverter->setStop(&p.stopReading);
        if (segments) {
            // Whether the video is encoded in segments after all is known once the run's thread
            // has scanned the source.
            SegmentedSetup setup;
            setup.videoPath = p.videoPath;
            setup.video = v;
            setup.width = width;
            setup.height = height;
            setup.globalHeader = globalHeader;
            setup.streamHeader = p.videoEncoder->streamHeader();
            setup.writer = p.writer.get();
            setup.videoStream = p.videoStream;
            setup.sourceNames = p.sourceNames;
            setup.line = p.videoRate->line();
            setup.encodedMs = &status_->encodedMs;
            p.segmentCandidate = std::move(setup);
        }
    }
    if (p.audioReader) {
        const AudioSettings& a = *profile.audio;
        p.audioEncoder = StreamEncoder::audio(a, globalHeader);
        p.audioStream = p.writer->addStream(*p.audioEncoder);
        const AVCodecParameters& encoder = p.audioEncoder->parameters();
        p.audioConverter = std::make_unique<AudioConverter>(
            p.audioReader->audioStream()->time_base, p.audioReader->startSeconds(),
            AVSampleFormat(encoder.format), a.sampleRate, a.channels, encoder.frame_size);
        p.audioConverter->setStop(&p.stopReading);
    }
    p.writer->declare(bandwidthDeclarationFor(profile, p.videoStream >= 0, p.audioStream >= 0));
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

QString Transcode::earlyEnd() const
{
    // Only the readers that read to the end tell: in a segmented run, those the segmented encode
    // kept of its own (the range and the stretch of audio where each source ended).
    const Pipeline& p = *pipeline_;
    if (p.segmented)
        return earlyEndOf(p.segmented->readEnds());
    std::vector<ReadEnd> ends;
    for (const auto& reader : p.readers)
        ends.push_back(reader->readEnd());
    return earlyEndOf(ends);
}

void Transcode::shareOut()
{
    Pipeline& p = *pipeline_;
    if (!p.segmentCandidate || !p.videoReader)
        return; // one stream, as its shape says
    MediaReader* audio = p.audioReader;
    SegmentedSetup setup = *p.segmentCandidate;
    setup.probed = p.videoReader->probedStreams();
    if (audio)
        setup.audioProbed = audio->probedStreams();
    setup.planInput = p.shape.planInput;
    setup.audioStream = p.audioStream;
    setup.audioReader = audio;
    setup.audioConverter = p.audioConverter.get();
    setup.audioEncoder = p.audioEncoder.get();
    {
        std::lock_guard lock(stopMutex_);
        p.segmented = std::make_unique<SegmentedEncode>(std::move(setup));
        if (stopRequested_)
            p.segmented->requestStop();
    }
    // The encode starts as soon as the scan has planned its first segment; a scan that ends
    // before that (a short source, timestamps that fail at once) or a stop leaves the video to
    // the single stream, as if no scan had been made.
    if (!p.segmented->begin()) {
        {
            std::lock_guard lock(stopMutex_);
            p.segmented.reset();
        }
        p.videoReader->openVideo(p.shape.videoDecoderThreads);
        return;
    }
    p.segmentCandidate.reset();
    // Every range reads the video with a reader of its own, and the audio of the same file too
    // where the source they share serves it: the run's reader and its index are let go then.
    if (p.videoReader != p.audioReader || p.segmented->releaseAudioReader()) {
        std::erase_if(p.readers, [&](const auto& r) { return r.get() == p.videoReader; });
        if (p.audioReader == p.videoReader)
            p.audioReader = nullptr;
    }
    p.videoReader = nullptr;
}

void Transcode::run()
{
    Pipeline& p = *pipeline_;
    const ffmpeg_log::RunScope logScope(&log_);
    status_->state.store(RunStateRunning);
    p.guarded([&] {
        openStages();
        shareOut();
    });
    if (p.segmented) {
        const QString error = p.segmented->run();
        if (!error.isEmpty())
            p.fail(error, p.segmented->failedAtMs());
    } else if (!p.failed) {
        std::vector<std::jthread> stages;
        if (p.audioReader)
            p.guarded([&] { p.startAudio(); });
        try {
            if (p.videoReader)
                stages.push_back(startThread("tw-video", [&] { p.guarded([&] { p.encodeVideo(); }); }));
            for (std::size_t i = 1; i < p.readers.size(); ++i)
                stages.push_back(
                    startThread("tw-read", [&, i] { p.guarded([&] { p.readSource(*p.readers[i]); }); }));
        } catch (const std::system_error& e) {
            // The stages already going see the failure and end; the file keeps what they wrote.
            p.fail(QStringLiteral("Cannot start the encoder's threads: %1")
                       .arg(QString::fromLocal8Bit(e.what())));
        }
        if (!p.failed)
            p.guarded([&] { p.readSource(*p.readers.front()); });
        stages.clear();
        if (p.audio)
            p.audio->join();
    } // every stage has ended here
    // Read before a Stop that may still come: without auto-stop every run ends in one.
    const QString warning = !p.failed && !stopRequested_ ? earlyEnd() : QString();

    if (!p.failed && !autoStop_) {
        // Without auto-stop the encoder stays running at the end of the source until told to stop.
        std::unique_lock lock(stopMutex_);
        stopWake_.wait(lock, [&] { return stopRequested_.load(); });
    }
    status_->state.store(RunStateStopping);
    QString error;
    std::int64_t failedAtMs = 0;
    {
        std::lock_guard lock(p.errorMutex);
        error = p.firstError;
        failedAtMs = p.failedAtMs;
    }
    if (!error.isEmpty()) {
        // What FFmpeg reported just before the failure tells more than its error number alone;
        // a complaint from long before is about something else. Before the failure, not before
        // now: the stages may take a while to end after it.
        const QStringList said = log_.errorsSince(failedAtMs - 1000);
        if (!said.isEmpty())
            error += QStringLiteral(" (FFmpeg: %1)").arg(said.last());
    }
    if (p.writer->wroteAnything()) {
        try {
            p.writer->finish();
        } catch (const EngineError& e) {
            if (error.isEmpty())
                error = e.message();
        }
        try {
            if (error.isEmpty()) {
                if (!p.writer->place(replaceExisting_ || outputClaimed_))
                    error = QStringLiteral("The output file %1 is already there: it is left as it was and "
                                           "the new file was not kept")
                                .arg(quoted(outputPath_));
            } else if (p.writer->keptMs() <= 0) {
                error += QStringLiteral("; nothing of the output could be kept");
            } else if (p.writer->place(outputClaimed_)) {
                error += (p.writer->streamed() ? QStringLiteral("; %1 s had been written into it")
                                               : QStringLiteral("; the first %1 s were kept"))
                             .arg(double(p.writer->keptMs()) / 1000.0, 0, 'f', 1);
            } else {
                error += QStringLiteral("; the file that was already at %1 is left as it was")
                             .arg(quoted(outputPath_));
            }
        } catch (const EngineError& e) {
            if (error.isEmpty())
                error = e.message();
        }
        if (error.isEmpty()) {
            QStringList warnings = p.writer->warnings();
            if (!warning.isEmpty())
                warnings << warning;
            status_->setWarning(warnings.join(QLatin1Char('\n')));
        }
    } else if (error.isEmpty() && !stopRequested_) {
        error = QStringLiteral("The source file %1 gave nothing to encode").arg(p.sourceNames);
    }
    // Closes the sources and, when nothing was committed, removes the temporary file.
    {
        std::lock_guard lock(stopMutex_);
        p.segmented.reset();
    }
    p.audio.reset();
    p.writer.reset();
    p.videoEncoder.reset();
    p.audioEncoder.reset();
    p.readers.clear();
    if (!error.isEmpty())
        status_->setError(error);
    status_->state.store(RunStateStopped);
}

} // namespace tw::engine

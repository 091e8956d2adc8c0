#pragma once
// What one run holds: its readers, its encoders, its writer, and the stop and failure its
// stages share. One stream's stages (one_stream.cpp) run on it: the run's thread reads the
// source and converts its pictures, which go through the picture queue to the video encoder's
// thread (tw-video), and hands its decoded audio to the audio stage; a second source's reader
// has a thread of its own (tw-read). In segments the board takes the video (segments/board.h)
// and the audio stage reads the audio itself.
#include "engine/codecs/conversion.h"
#include "engine/codecs/rate_control.h"
#include "engine/codecs/stream_encoder.h"
#include "engine/common/ffmpeg_log.h"
#include "engine/common/run_errors.h"
#include "engine/media/asf_writer.h"
#include "engine/media/media_reader.h"
#include "engine/run/audio_stage.h"
#include "engine/run/frame_queue.h"
#include "engine/run/run_shape.h"
#include "engine/run/segmented_encode.h"
#include "engine/run/transcode.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tw::engine {

// Converted pictures waiting for the video encoder: a few are enough to keep both threads busy;
// more would only hold memory.
constexpr std::size_t kQueuedFrames = 8;

struct Transcode::Pipeline
{
    std::shared_ptr<const ProfileSpec> profile;
    QString videoPath;
    int width = 0, height = 0; // of the output's pictures
    std::vector<std::unique_ptr<MediaReader>> readers;
    MediaReader* videoReader = nullptr;
    MediaReader* audioReader = nullptr;
    std::unique_ptr<AsfWriter> writer;
    // The video's hold on the profile's line; it outlives the encoder that asks it.
    std::unique_ptr<LineRateControl> videoRate;
    std::unique_ptr<StreamEncoder> videoEncoder, audioEncoder;
    std::unique_ptr<VideoConverter> videoConverter;
    std::unique_ptr<AudioConverter> audioConverter;
    int videoStream = -1, audioStream = -1;
    FrameQueue queue{kQueuedFrames};
    std::atomic<bool> stopReading{false};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    QString firstError;
    std::int64_t failedAtMs = 0; // when it came, on the clock of FFmpeg's lines
    QString sourceNames;
    int threads = 1; // that this run may use
    RunShape shape;
    // What a segmented encode of the video is set up with, when the shape is segments.
    std::optional<SegmentedSetup> segmentCandidate;
    // Set when the video is encoded in segments; it uses the writer and the audio side above,
    // so it goes first.
    std::unique_ptr<SegmentedEncode> segmented;
    // One stream's audio; it uses the writer, the audio's encoder and converter.
    std::unique_ptr<AudioStage> audio;

    // `atMs`: when the failure came, on the clock of FFmpeg's lines; now unless told.
    void fail(const QString& message, std::int64_t atMs = 0)
    {
        {
            std::lock_guard lock(errorMutex);
            if (firstError.isEmpty()) {
                firstError = message;
                failedAtMs = atMs > 0 ? atMs : ffmpeg_log::clockMs();
            }
        }
        failed = true;
        stopReading = true;
        queue.abort();
        if (audio)
            audio->abort();
    }

    // Runs one stage's thread body; a failure ends the whole run.
    template <class Body> void guarded(Body&& body) noexcept
    {
        runGuarded(
            sourceNames, [this](const QString& message) { fail(message); }, body);
    }

    // ---- one stream's stages (one_stream.cpp)

    // Starts the audio stage that takes the audio reader's frames.
    void startAudio();
    // Reads `reader` to its end or a stop: its audio handed to the audio stage, its pictures
    // converted into the queue.
    void readSource(MediaReader& reader);
    // Takes the queue's pictures into the video encoder, on the video's own thread.
    void encodeVideo();
};

} // namespace tw::engine

// The audio of a run in segments: one thread (tw-audio) owns the audio stage, which decodes,
// converts and encodes in chunks on threads of its own, and leaves the packets on the board for
// the writer, never further ahead of the video being written than the board's window.
#include "engine/run/audio_stage.h"
#include "engine/run/segments/board.h"

#include <algorithm>

namespace tw::engine {

void SegmentedEncode::State::encodeAudio()
{
    const auto queue = [&](AVPacket* p) {
        const std::int64_t endMs =
            av_rescale_q(p->pts + std::max<std::int64_t>(0, p->duration), audioTimeBase, AVRational{1, 1000});
        std::lock_guard lock(mutex);
        lastAudioPts = p->pts;
        audioQueuedEndMs = std::max(audioQueuedEndMs, endMs);
        audioQueue.push_back(takePacket(p));
        changed.notify_all();
    };
    // Compressed audio waits in memory only as far ahead as the video in flight: no stage
    // reads further ahead than that.
    const auto room = [&](std::int64_t ms) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return aborted || videoEnded || ms - videoFrontierMs <= windowMs; });
        return !aborted;
    };
    bool done = false;
    const auto ended = [&] {
        std::lock_guard lock(mutex);
        done = audioEnded = true;
        changed.notify_all();
    };
    // A few chunks side by side, as the cores the video leaves allow.
    const int parallel = std::clamp(plan.encoders / 4, 1, 4);
    // The run's reader of the audio, or once that was let go, one of the source the video's
    // readers share.
    MediaReader* reader = setup.audioReader;
    std::unique_ptr<MediaReader> ours;
    if (!reader) {
        ours = std::make_unique<MediaReader>(sharedSource(), AVMEDIA_TYPE_AUDIO);
        ours->open(false, true);
        reader = ours.get();
    }
    AudioStageSetup audio;
    audio.path = reader->path();
    audio.reader = reader;
    audio.probed = setup.audioProbed;
    if (audio.path == setup.videoPath)
        audio.source = sharedSource();
    audio.converter = setup.audioConverter;
    audio.encoder = setup.audioEncoder;
    audio.chunkSeconds = AudioStage::chunkSecondsFor(reader->plausibleDurationMs(), parallel);
    audio.parallel = parallel;
    audio.sourceNames = setup.sourceNames;
    AudioStage stage(
        std::move(audio), queue, room, [this](const QString& message) { fail(message); }, ended);
    stage.start();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return aborted || done; });
    lock.unlock();
    // Once the audio is all out, chunks after the one where it ended are of no more use.
    stage.abort();
    stage.join();
    if (done) {
        std::optional<ReadEnd> end = stage.readEnd();
        lock.lock();
        audioEnd = std::move(end);
    }
}

} // namespace tw::engine

// A run in segments as the run's thread drives it: the scan begun, the range decoders and the
// audio started, the file written in order, and every thread of the run waited for.
#include "engine/run/segmented_encode.h"

#include "engine/run/segments/board.h"

#include "engine/common/threads.h"

#include <system_error>
#include <vector>

namespace tw::engine {

SegmentedEncode::SegmentedEncode(SegmentedSetup setup) : state_(std::make_unique<State>(std::move(setup))) {}

SegmentedEncode::~SegmentedEncode()
{
    state_->endWorkers();
}

void SegmentedEncode::requestStop()
{
    state_->abort();
}

std::vector<ReadEnd> SegmentedEncode::readEnds() const
{
    std::lock_guard lock(state_->mutex);
    std::vector<ReadEnd> ends;
    for (const std::optional<ReadEnd>& end : {state_->videoEnd, state_->audioEnd})
        if (end)
            ends.push_back(*end);
    return ends;
}

const PicturePool& SegmentedEncode::pictures() const
{
    return state_->pictures;
}

SegmentedEncode::Sources SegmentedEncode::sources() const
{
    std::lock_guard lock(state_->sourceMutex);
    Sources sources;
    sources.filesOpened = state_->filesOpened;
    if (state_->videoSource)
        sources.video = state_->videoSource->facts();
    return sources;
}

SegmentedEncode::Spooling SegmentedEncode::spooling() const
{
    std::lock_guard lock(state_->mutex);
    return {state_->spool.bytesWritten(), state_->peakHeldBytes, state_->spool.isOpen()};
}

bool SegmentedEncode::begin()
{
    return state_->begin();
}

bool SegmentedEncode::releaseAudioReader()
{
    State& s = *state_;
    if (!s.began || !s.setup.audioReader || s.setup.audioReader->path() != s.setup.videoPath)
        return false;
    const std::shared_ptr<SharedSource> source = s.sharedSource();
    if (!source || !source->serves(AVMEDIA_TYPE_AUDIO))
        return false;
    s.setup.audioReader = nullptr;
    return true;
}

std::int64_t SegmentedEncode::failedAtMs() const
{
    std::lock_guard lock(state_->mutex);
    return state_->failedAtMs;
}

QString SegmentedEncode::run()
{
    State& s = *state_;
    if (!s.began)
        return {};
    {
        std::vector<std::jthread> threads;
        threads.swap(s.decoderThreads); // started with the scan
        try {
            if (s.setup.audioStream >= 0)
                threads.push_back(startThread("tw-audio", [&s] { s.guarded([&] { s.encodeAudio(); }); }));
        } catch (const std::system_error& e) {
            s.fail(QStringLiteral("Cannot start the encoder's threads: %1")
                       .arg(QString::fromLocal8Bit(e.what())));
        }
        s.guarded([&] { s.write(); });
        // The writer ends at the source's end, or on a stop or failure that already ended the
        // others; either way nobody is left waiting for it.
        s.endScan();
    } // the decoders and the audio have ended here, and no encoder is started any more
    std::deque<std::jthread> encoders;
    {
        std::lock_guard lock(s.mutex);
        encoders.swap(s.encoderThreads);
    }
    encoders.clear(); // every thread has ended here
    // What still waited on disk is not to be written any more (a stop or a failure).
    s.spool.close();
    // The file holds all it will: from here on the run has done what it holds.
    if (s.setup.encodedMs)
        s.setup.encodedMs->store(0, std::memory_order_release);
    std::lock_guard lock(s.mutex);
    return s.error;
}

} // namespace tw::engine

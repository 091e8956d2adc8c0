#include "engine/run/audio_pipeline.h"

#include "engine/common/run_errors.h"
#include "engine/common/threads.h"
#include "engine/encoder.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tw::engine {

namespace {

// Seconds before a chunk's start to seek to, one after another, when the reader lands too late;
// after the last, the chunk is read from the file's beginning.
constexpr double kSeekMargins[] = {0.5, 2.0, 8.0, 30.0};
// Decoded audio a decoder needs before a chunk's start to give the samples there exactly as it
// would have reading from the beginning: the overlap of its transform, a bit reservoir.
constexpr double kDecoderLead = 0.1;
// Frames encoded before a chunk's start and thrown away: the encoder's window overlaps the
// frame before.
constexpr int kWarmUpFrames = 2;
// Audio waiting between two stages, for each chunk.
constexpr std::size_t kQueuedBytes = std::size_t(8) << 20;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Samples [first, last) of a decoded frame, with the timestamp of the first.
Frame samplesOf(const AVFrame* frame, int first, int last, AVRational timeBase)
{
    if (first == 0 && last == frame->nb_samples)
        return cloneFrame(frame);
    Frame piece = makeFrame();
    piece->format = frame->format;
    piece->sample_rate = frame->sample_rate;
    piece->nb_samples = last - first;
    if (av_channel_layout_copy(&piece->ch_layout, &frame->ch_layout) < 0 ||
        av_frame_get_buffer(piece.get(), 0) < 0)
        throw std::bad_alloc();
    av_samples_copy(piece->extended_data, frame->extended_data, 0, first, last - first,
                    frame->ch_layout.nb_channels, AVSampleFormat(frame->format));
    const std::int64_t ts = frame->best_effort_timestamp;
    piece->pts = piece->best_effort_timestamp =
        ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                             : ts + av_rescale_q(first, AVRational{1, frame->sample_rate}, timeBase);
    return piece;
}

} // namespace

struct AudioPipeline::State
{
    State(AudioPipelineSetup s, PacketOut o, Gate g, Fail f, Ended e)
        : setup(std::move(s)), out(std::move(o)), gate(std::move(g)), failed(std::move(f)),
          ended(std::move(e))
    {
        const AVCodecParameters& encoder = setup.encoder->parameters();
        sampleRate = encoder.sample_rate;
        timeBase = setup.reader->audioStream()->time_base;
        origin = setup.reader->startSeconds();
        const std::int64_t durationMs = setup.reader->plausibleDurationMs();
        int count = 1;
        if (setup.chunkSeconds > 0 && durationMs > 0) {
            const std::int64_t frame = std::max(1, encoder.frame_size);
            chunkSamples =
                std::max<std::int64_t>(1, std::llround(setup.chunkSeconds * sampleRate / double(frame))) *
                frame;
            count = std::max<int>(
                1, int(std::llround(double(durationMs) * sampleRate / 1000.0 / double(chunkSamples))));
        }
        decodes.resize(std::size_t(count));
        // An encoder that holds frames back cannot be warmed up and cut: it gets the whole
        // timeline.
        const bool holdsBack = setup.encoder->holdsBack();
        encodes.resize(holdsBack ? 1 : std::size_t(count));
        emitted.resize(encodes.size());
        parallel = std::clamp(setup.parallel, 1, count);
    }

    struct Item
    {
        Frame frame;
        bool warmUp = false;
    };
    struct Queue
    {
        std::deque<Item> items;
        std::size_t bytes = 0;
        bool closed = false;
    };
    struct Decode : Queue
    {
        bool ranOut = false; // the reader came to its end before the chunk's
        // Where its reader ended, when it came to its end in the chunk.
        std::optional<ReadEnd> end;
    };
    struct Encode : Queue
    {
        bool drain = false; // the last chunk with frames: its encoder is drained
    };
    struct Emitted
    {
        std::vector<Packet> packets; // waiting for the chunks before
        bool complete = false;
    };

    AudioPipelineSetup setup;
    PacketOut out;
    Gate gate;
    Fail failed;
    Ended ended;
    int sampleRate = 0;
    AVRational timeBase{1, 1};
    double origin = 0;
    std::int64_t chunkSamples = 0;
    int parallel = 1;

    std::mutex mutex; // the queues below
    std::condition_variable changed;
    bool aborted = false;
    std::deque<Decode> decodes;
    std::deque<Encode> encodes;
    int nextDecode = 0, nextEncode = 0;

    std::mutex emitMutex; // the packets' order
    std::vector<Emitted> emitted;
    std::size_t head = 0; // the chunk whose packets go out as they come

    std::vector<std::jthread> threads;

    int count() const { return int(decodes.size()); }
    // Where chunk k starts, in seconds on the file's clock; -inf and +inf at the ends.
    double chunkStart(int k) const
    {
        if (k <= 0)
            return -kInf;
        if (k >= count())
            return kInf;
        return origin + double(std::int64_t(k) * chunkSamples) / sampleRate;
    }

    void abort()
    {
        std::lock_guard lock(mutex);
        aborted = true;
        changed.notify_all();
    }
    void fail(const QString& message)
    {
        abort();
        failed(message);
    }
    template <class Body> void guarded(Body&& body) noexcept
    {
        runGuarded(
            setup.sourceNames, [this](const QString& message) { fail(message); }, body);
    }

    // ---- the queues between the stages

    // Waits for room; false once aborted.
    bool push(Queue& queue, Item item)
    {
        const std::size_t bytes = frameBytes(item.frame.get());
        std::unique_lock lock(mutex);
        changed.wait(lock,
                     [&] { return aborted || queue.bytes == 0 || queue.bytes + bytes <= kQueuedBytes; });
        if (aborted)
            return false;
        queue.bytes += bytes;
        queue.items.push_back(std::move(item));
        changed.notify_all();
        return true;
    }
    // The next item; none once the queue is closed and empty, or aborted.
    std::optional<Item> pop(Queue& queue)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return aborted || !queue.items.empty() || queue.closed; });
        if (aborted || queue.items.empty())
            return std::nullopt;
        Item item = std::move(queue.items.front());
        queue.items.pop_front();
        queue.bytes -= std::min(queue.bytes, frameBytes(item.frame.get()));
        changed.notify_all();
        return item;
    }
    void close(Queue& queue)
    {
        std::lock_guard lock(mutex);
        queue.closed = true;
        changed.notify_all();
    }
    int claim(int& next, int count)
    {
        std::lock_guard lock(mutex);
        if (aborted || next >= count)
            return -1;
        return next++;
    }

    // ---- decoding

    std::unique_ptr<MediaReader> openReader() const
    {
        auto reader = std::make_unique<MediaReader>(setup.path, setup.probed);
        reader->open(false, true);
        if (!reader->decodesAudio())
            throw EngineError(
                ErrorCode::EncodeFailed,
                QStringLiteral("The source file %1 no longer has audio").arg(quoted(setup.path)));
        return reader;
    }

    enum class Read { Done, Late, Stopped };

    // Decodes chunk k from where the reader stands. With `lead`, the reader was put there by a
    // seek, and its first frame must come early enough before the chunk for the decoder to be
    // settled at its start.
    Read decodeChunk(MediaReader& reader, int k, bool lead)
    {
        Decode& chunk = decodes[std::size_t(k)];
        const double from = chunkStart(k), to = chunkStart(k + 1);
        const double tb = av_q2d(timeBase);
        double cursor = std::numeric_limits<double>::quiet_NaN(); // where the frames so far end
        bool first = true, done = false, late = false, stopped = false;
        const MediaReader::FrameSink onAudio = [&](AVFrame* frame) {
            if (done || late || stopped || frame->nb_samples <= 0 || frame->sample_rate <= 0)
                return;
            const std::int64_t ts = frame->best_effort_timestamp;
            const double at = ts == AV_NOPTS_VALUE ? cursor : double(ts) * tb;
            const double rate = frame->sample_rate;
            if (std::isfinite(at))
                cursor = at + frame->nb_samples / rate;
            if (first) {
                first = false;
                if (lead && !(at <= from - kDecoderLead)) {
                    late = true;
                    return;
                }
            }
            if (!std::isfinite(at)) {
                // Before any timestamp: only the chunk that starts the timeline takes it.
                if (k > 0)
                    return;
            } else if (at >= to) {
                done = true;
                return;
            }
            // With timestamps to the sample, each sample goes to the chunk its own time falls in,
            // the same reckoning on both sides of a boundary: none is lost or doubled there
            // however the two readers cut the sound into packets. Coarser timestamps (Matroska's
            // milliseconds) make neighbouring frames seem to overlap: there whole frames go to
            // the chunk their start falls in, both readers reading the same packets.
            const bool toTheSample = double(timeBase.num) * rate <= double(timeBase.den);
            const auto index = [&](double t) {
                if (!std::isfinite(t) || !std::isfinite(at))
                    return t > 0 ? frame->nb_samples : 0;
                if (!toTheSample)
                    return at < t ? frame->nb_samples : 0;
                return int(std::clamp(std::ceil((t - at) * rate - 1e-6), 0.0, double(frame->nb_samples)));
            };
            const int begin = index(from), end = index(to);
            if (begin >= end)
                return;
            if (!push(chunk, Item{samplesOf(frame, begin, end, timeBase), false}))
                stopped = true;
        };
        const MediaReader::FrameSink noVideo = [](AVFrame*) {};
        while (!done && !late && !stopped) {
            const double position = std::isfinite(cursor) ? cursor : std::max(from, origin);
            if (!gate(std::int64_t(std::llround((position - origin) * 1000))))
                return Read::Stopped;
            if (!reader.step(noVideo, onAudio)) {
                if (!late) {
                    std::lock_guard lock(mutex);
                    chunk.ranOut = k + 1 < count();
                    chunk.end = reader.readEnd();
                }
                break;
            }
        }
        if (stopped)
            return Read::Stopped;
        return late ? Read::Late : Read::Done;
    }

    void decoder()
    {
        std::unique_ptr<MediaReader> own;
        for (int k; (k = claim(nextDecode, count())) >= 0;) {
            // The stretch that runs to the end is read by the run's own reader, which then tells
            // where the source's audio ended.
            MediaReader* reader = nullptr;
            bool fresh = false;
            std::unique_ptr<MediaReader> instead;
            if (k + 1 == count()) {
                reader = setup.reader; // claimed once: nothing has read it yet
                fresh = true;
            } else {
                fresh = !own;
                if (!own)
                    own = openReader();
                reader = own.get();
            }
            const auto fromTheBeginning = [&] {
                if (!fresh) {
                    if (reader == own.get()) {
                        own = openReader();
                        reader = own.get();
                    } else {
                        instead = openReader();
                        reader = instead.get();
                    }
                }
                fresh = false;
            };
            Read read = Read::Late;
            const double from = chunkStart(k);
            for (double margin : kSeekMargins) {
                if (k == 0 || from - margin <= origin || !reader->seekAudio(from - margin))
                    break;
                fresh = false;
                read = decodeChunk(*reader, k, true);
                if (read != Read::Late)
                    break;
            }
            if (read == Read::Late) {
                fromTheBeginning();
                read = decodeChunk(*reader, k, false);
            }
            if (read == Read::Stopped)
                return;
            close(decodes[std::size_t(k)]);
        }
    }

    // The audio ends in the first chunk whose reader ran out, as it does for the converter.
    std::optional<ReadEnd> readEnd()
    {
        std::lock_guard lock(mutex);
        for (const Decode& chunk : decodes)
            if (chunk.ranOut)
                return chunk.end;
        return decodes.back().end;
    }

    // ---- conversion

    int routed = -1;              // the encoder chunk the last frame went to
    std::deque<Frame> lastFrames; // the latest converted frames, for the next chunk's warm-up

    void route(Frame frame)
    {
        const int last = int(encodes.size()) - 1;
        const int j = last == 0 ? 0 : int(std::clamp<std::int64_t>(frame->pts / chunkSamples, 0, last));
        if (j != routed) {
            for (int i = std::max(0, routed); i < j; ++i)
                close(encodes[std::size_t(i)]);
            routed = j;
            for (const Frame& before : lastFrames)
                if (!push(encodes[std::size_t(j)], Item{cloneFrame(before.get()), true}))
                    return;
        }
        lastFrames.push_back(cloneFrame(frame.get()));
        if (int(lastFrames.size()) > kWarmUpFrames)
            lastFrames.pop_front();
        push(encodes[std::size_t(j)], Item{std::move(frame), false});
    }

    void converter()
    {
        AudioConverter& converter = *setup.converter;
        const FrameOut toEncoders = [&](Frame frame) { route(std::move(frame)); };
        for (int k = 0; k < count(); ++k) {
            Decode& chunk = decodes[std::size_t(k)];
            while (std::optional<Item> item = pop(chunk))
                converter.push(item->frame.get(), toEncoders);
            std::lock_guard lock(mutex);
            if (aborted)
                return;
            // The source's audio ended there, for one reader from the beginning as well.
            if (chunk.ranOut)
                break;
        }
        converter.finish(toEncoders);
        std::lock_guard lock(mutex);
        if (routed >= 0)
            encodes[std::size_t(routed)].drain = true;
        for (Encode& chunk : encodes)
            chunk.closed = true;
        changed.notify_all();
    }

    // ---- encoding

    std::unique_ptr<StreamEncoder> newEncoder() const
    {
        std::unique_ptr<StreamEncoder> encoder = setup.encoder->another();
        if (encoder->frameSize() != setup.encoder->frameSize() ||
            encoder->streamHeader() != setup.encoder->streamHeader())
            throw EngineError(
                ErrorCode::EncodeFailed,
                QStringLiteral("The %1 encoder gives a different stream header each time: "
                               "its audio cannot be encoded in parts")
                    .arg(QLatin1String(avcodec_get_name(setup.encoder->parameters().codec_id))));
        return encoder;
    }

    void hand(std::size_t j, AVPacket* packet)
    {
        std::lock_guard lock(emitMutex);
        if (j == head)
            out(packet);
        else
            emitted[j].packets.push_back(takePacket(packet));
    }
    void complete(std::size_t j)
    {
        std::lock_guard lock(emitMutex);
        emitted[j].complete = true;
        while (head < emitted.size()) {
            Emitted& chunk = emitted[head];
            for (Packet& packet : chunk.packets)
                out(packet.get());
            std::vector<Packet>().swap(chunk.packets);
            if (!chunk.complete)
                return;
            ++head;
        }
        ended();
    }

    void encoder()
    {
        for (int j; (j = claim(nextEncode, int(encodes.size()))) >= 0;) {
            Encode& chunk = encodes[std::size_t(j)];
            std::unique_ptr<StreamEncoder> own;
            StreamEncoder* encoder = nullptr;
            const auto keep = [&](AVPacket* p) { hand(std::size_t(j), p); };
            const auto drop = [](AVPacket*) {};
            while (std::optional<Item> item = pop(chunk)) {
                if (!encoder)
                    encoder = j == 0 ? setup.encoder : (own = newEncoder()).get();
                if (item->warmUp)
                    encoder->encode(item->frame.get(), drop);
                else
                    encoder->encode(item->frame.get(), keep);
            }
            bool drain;
            {
                std::lock_guard lock(mutex);
                if (aborted)
                    return;
                drain = chunk.drain;
            }
            if (drain && encoder)
                encoder->encode(nullptr, keep);
            complete(std::size_t(j));
        }
    }

    void start()
    {
        try {
            for (int i = 0; i < parallel; ++i)
                threads.push_back(startThread("tw-audio-read", [this] { guarded([&] { decoder(); }); }));
            threads.push_back(startThread("tw-audio-conv", [this] { guarded([&] { converter(); }); }));
            const int encoders = std::min(parallel, int(encodes.size()));
            for (int i = 0; i < encoders; ++i)
                threads.push_back(startThread("tw-audio-enc", [this] { guarded([&] { encoder(); }); }));
        } catch (const std::system_error& e) {
            fail(
                QStringLiteral("Cannot start the audio's threads: %1").arg(QString::fromLocal8Bit(e.what())));
        }
    }
};

AudioPipeline::AudioPipeline(AudioPipelineSetup setup, PacketOut out, Gate gate, Fail fail, Ended ended)
    : state_(std::make_unique<State>(std::move(setup), std::move(out), std::move(gate), std::move(fail),
                                     std::move(ended)))
{
}

AudioPipeline::~AudioPipeline()
{
    abort();
    join();
}

void AudioPipeline::start()
{
    state_->start();
}

void AudioPipeline::abort()
{
    state_->abort();
}

void AudioPipeline::join()
{
    state_->threads.clear();
}

int AudioPipeline::chunks() const
{
    return state_->count();
}

std::optional<ReadEnd> AudioPipeline::readEnd() const
{
    return state_->readEnd();
}

double AudioPipeline::chunkSecondsFor(std::int64_t durationMs, int parallel)
{
    constexpr double kShortest = 10, kLongest = 20;
    if (parallel <= 1 || durationMs < 0 || durationMs < 2 * kShortest * 1000)
        return 0;
    return std::clamp(double(durationMs) / 1000.0 / parallel, kShortest, kLongest);
}

} // namespace tw::engine

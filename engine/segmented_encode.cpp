#include "engine/segmented_encode.h"

#include "engine/run_errors.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

namespace tw::engine {

namespace {

// More workers than this only add seeking and start-up per segment.
constexpr int kMaxWorkers = 32;
// About this many segments per worker, so that every core stays busy until near the end.
constexpr int kSegmentsPerWorker = 3;
// Seconds before a segment's start to seek to, one after another: the first lands early enough
// that pictures depending on an earlier key frame are dropped before the start; the later ones
// cover files whose index lands late. After the last, the worker reads from the beginning.
constexpr double kSeekMargins[] = {1.0, 4.0, 15.0, 60.0};
// Seconds of pictures before a segment's start that its encoder encodes, and throws away, to
// settle its rate control.
constexpr double kWarmUpSeconds = 1.0;

using Packets = std::vector<Packet>;

Packet take(AVPacket* packet)
{
    Packet kept = makePacket();
    av_packet_move_ref(kept.get(), packet);
    return kept;
}

// The threads this process may run on: fewer than the machine has when it is confined to some
// CPUs (taskset, a container's CPU set).
int availableThreads()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, int(std::thread::hardware_concurrency()));
}

} // namespace

SegmentPlan planSegments(std::int64_t durationMs, int fps, int keyFrameInterval, int workers)
{
    if (workers < 2 || fps <= 0 || keyFrameInterval <= 0 || durationMs <= 0)
        return {};
    const std::int64_t frames = durationMs * fps / 1000;
    const std::int64_t wanted = (frames + workers * kSegmentsPerWorker - 1) / (workers * kSegmentsPerWorker);
    // Whole key-frame intervals, so every segment starts where the single stream has a key frame.
    const std::int64_t length =
        std::max<std::int64_t>(1, (wanted + keyFrameInterval - 1) / keyFrameInterval) * keyFrameInterval;
    // The last segment takes the remainder, so none is much shorter than the others.
    const std::int64_t count = (frames + length / 2) / length;
    if (count < 2)
        return {};
    return {length, int(std::min<std::int64_t>(count, INT32_MAX))};
}

int resolveWorkers(int requested)
{
    const int wanted = requested > 0 ? requested : availableThreads();
    return std::clamp(wanted, 1, kMaxWorkers);
}

struct SegmentedEncode::State
{
    explicit State(SegmentedSetup s)
        : setup(std::move(s)), segments(std::size_t(setup.plan.count)), videoTimeBase{1, setup.video.fps},
          windowMs((setup.workers + 1) * setup.plan.length * 1000 / setup.video.fps + 1000),
          audioEnded(setup.audioStream < 0)
    {
        if (setup.audioEncoder)
            audioTimeBase = setup.audioEncoder->context()->time_base;
    }

    struct Segment
    {
        bool complete = false;
        Packets packets;
    };

    SegmentedSetup setup;
    std::vector<Segment> segments;
    // The workers are the parallelism: their decoders' own threads would only compete with them.
    static constexpr int decoderThreads = 1;
    const AVRational videoTimeBase;
    AVRational audioTimeBase{1, 1};
    const std::int64_t windowMs; // how far the audio may run ahead of the video being written

    // Everything below is shared between the workers, the audio thread and the writer.
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> aborted{false};
    QString error;
    int nextToTake = 0;
    int writtenSegments = 0; // segments wholly in the file; the window in flight starts here
    std::deque<Packet> audioQueue;
    bool audioEnded;
    std::int64_t lastAudioPts = AV_NOPTS_VALUE;
    std::int64_t audioQueuedEndMs = 0;
    std::int64_t videoFrontierMs = 0; // where the writer stands in the video
    bool videoEnded = false;

    void fail(const QString& message)
    {
        std::lock_guard lock(mutex);
        if (error.isEmpty())
            error = message;
        aborted = true;
        changed.notify_all();
    }
    void abort()
    {
        std::lock_guard lock(mutex);
        aborted = true;
        changed.notify_all();
    }

    // Runs one thread's body; a failure there ends the whole encode.
    template <class Body> void guarded(Body&& body) noexcept
    {
        runGuarded(
            setup.sourceNames, [this](const QString& message) { fail(message); }, body);
    }

    // The next segment to encode, or -1 when there is none left; waits while the window of
    // segments in flight is full.
    int takeSegment()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
            return aborted || nextToTake >= setup.plan.count ||
                   nextToTake < writtenSegments + setup.workers + 1;
        });
        if (aborted || nextToTake >= setup.plan.count)
            return -1;
        return nextToTake++;
    }

    void deliver(int index, Packets packets)
    {
        std::lock_guard lock(mutex);
        segments[std::size_t(index)].packets = std::move(packets);
        segments[std::size_t(index)].complete = true;
        changed.notify_all();
    }

    std::unique_ptr<MediaReader> openVideo() const
    {
        auto reader = std::make_unique<MediaReader>(setup.videoPath);
        reader->open(true, false, decoderThreads);
        if (!reader->decodesVideo())
            throw EngineError(
                ErrorCode::EncodeFailed,
                QStringLiteral("The source file %1 no longer has video").arg(setup.sourceNames));
        return reader;
    }

    void worker()
    {
        std::unique_ptr<MediaReader> reader;
        bool fresh = false;
        for (int index; (index = takeSegment()) >= 0;) {
            if (!reader) {
                reader = openVideo();
                fresh = true;
            }
            Packets packets = encodeSegment(reader, fresh, index);
            if (aborted)
                return;
            deliver(index, std::move(packets));
        }
    }

    Packets encodeSegment(std::unique_ptr<MediaReader>& reader, bool& fresh, int index)
    {
        const std::int64_t first = setup.plan.start(index);
        for (std::size_t attempt = 0;; ++attempt) {
            bool checkStart = false;
            if (first > 0 && attempt < std::size(kSeekMargins)) {
                const double seconds = reader->startSeconds() + (double(first) - 0.5) / setup.video.fps -
                                       kWarmUpSeconds - kSeekMargins[attempt];
                checkStart = reader->seekVideo(seconds);
                if (!checkStart)
                    attempt = std::size(kSeekMargins); // cannot seek: read from the beginning
            }
            if (!checkStart && !fresh)
                reader = openVideo();
            fresh = false;
            Packets packets;
            if (encodeFrom(*reader, index, checkStart, packets) || aborted)
                return packets;
        }
    }

    // Encodes one segment from where the reader stands. False when the first picture decoded
    // lies after the segment's start, so the reader must start earlier.
    bool encodeFrom(MediaReader& reader, int index, bool checkStart, Packets& packets)
    {
        const std::int64_t first = setup.plan.start(index), end = setup.plan.end(index);
        const AVRational sourceTimeBase = reader.videoStream()->time_base;
        const double origin = reader.startSeconds();
        const int fps = setup.video.fps;
        // The converter's grid is the whole file's: slot n is n / fps after the file's start in
        // every worker, so a picture lands in the same slot whichever worker converts it.
        VideoConverter converter(sourceTimeBase, origin, setup.width, setup.height, fps);
        StreamEncoder encoder =
            StreamEncoder::video(setup.video, setup.width, setup.height, setup.globalHeader);
        const AVCodecContext* context = encoder.context();
        if (QByteArray(reinterpret_cast<const char*>(context->extradata), context->extradata_size) !=
            setup.streamHeader)
            throw EngineError(ErrorCode::EncodeFailed,
                              QStringLiteral("The %1 encoder gives a different stream header each time: "
                                             "its video cannot be encoded in parts")
                                  .arg(QLatin1String(context->codec->name)));

        // The encoder's rate control starts from nothing and counts the bits it owes from its
        // first timestamp. It gets timestamps of its own, from its first picture on, and the
        // pictures just before the segment to settle on, so each segment starts at the rate
        // the single stream would have; their packets are dropped.
        const std::int64_t warmFrom = std::max<std::int64_t>(0, first - std::int64_t(kWarmUpSeconds * fps));
        std::int64_t encoderOrigin = -1;
        bool started = false, done = false, late = false, firstDecoded = true;
        const auto collect = [&](AVPacket* p) {
            p->pts += encoderOrigin;
            p->dts += encoderOrigin;
            if (p->pts >= first)
                packets.push_back(take(p));
        };
        const FrameOut toEncoder = [&](Frame frame) {
            if (done || frame->pts < warmFrom)
                return;
            if (frame->pts >= end) {
                done = true;
                return;
            }
            if (!started && frame->pts >= first) {
                started = true;
                frame->pict_type = AV_PICTURE_TYPE_I; // the segment must stand on its own
            }
            if (encoderOrigin < 0)
                encoderOrigin = frame->pts;
            frame->pts -= encoderOrigin;
            encoder.encode(frame.get(), collect);
        };
        // Up to shortly before the warm-up the pictures are only decoded to reach it: the ones
        // no other picture refers to need not be decoded at all.
        AVCodecContext* decoder = reader.videoDecoder();
        const std::int64_t skipUntil = warmFrom - fps / 2;
        decoder->skip_frame = checkStart ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        const MediaReader::FrameSink onVideo = [&](AVFrame* decoded) {
            if (late || done)
                return;
            const std::int64_t ts = decoded->best_effort_timestamp;
            if (decoder->skip_frame != AVDISCARD_DEFAULT &&
                (ts == AV_NOPTS_VALUE ||
                 std::llround((ts * av_q2d(sourceTimeBase) - origin) * fps) >= skipUntil))
                decoder->skip_frame = AVDISCARD_DEFAULT;
            if (firstDecoded) {
                firstDecoded = false;
                if (checkStart && (ts == AV_NOPTS_VALUE ||
                                   std::llround((ts * av_q2d(sourceTimeBase) - origin) * fps) > first)) {
                    late = true;
                    return;
                }
            }
            converter.push(decoded, toEncoder);
        };
        const MediaReader::FrameSink noAudio = [](AVFrame*) {};
        bool more = true;
        while (more && !done && !late && !aborted)
            more = reader.step(onVideo, noAudio);
        if (late)
            return false;
        if (aborted)
            return true;
        if (!more)
            converter.finish(toEncoder); // the source ends within this segment
        encoder.encode(nullptr, collect);
        return true;
    }

    void encodeAudio()
    {
        StreamEncoder& encoder = *setup.audioEncoder;
        AudioConverter& converter = *setup.audioConverter;
        const auto queue = [&](AVPacket* p) {
            const std::int64_t endMs = av_rescale_q(p->pts + std::max<std::int64_t>(0, p->duration),
                                                    audioTimeBase, AVRational{1, 1000});
            std::lock_guard lock(mutex);
            lastAudioPts = p->pts;
            audioQueuedEndMs = std::max(audioQueuedEndMs, endMs);
            audioQueue.push_back(take(p));
            changed.notify_all();
        };
        const FrameOut toEncoder = [&](Frame frame) { encoder.encode(frame.get(), queue); };
        const MediaReader::FrameSink onAudio = [&](AVFrame* f) { converter.push(f, toEncoder); };
        const MediaReader::FrameSink noVideo = [](AVFrame*) {};
        bool more = true;
        while (more) {
            {
                // Compressed audio waits in memory only as far ahead as the video in flight.
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] {
                    return aborted || videoEnded || audioQueuedEndMs - videoFrontierMs <= windowMs;
                });
            }
            if (aborted)
                return;
            more = setup.audioReader->step(noVideo, onAudio);
        }
        converter.finish(toEncoder);
        encoder.encode(nullptr, queue);
        std::lock_guard lock(mutex);
        audioEnded = true;
        changed.notify_all();
    }

    // The writer: segments in order as they complete, interleaved with the audio by timestamp.
    void write()
    {
        struct Item
        {
            Packet packet; // empty: the marker of a segment that gave no picture
            int segment;
            bool last; // the segment's last packet
        };
        std::deque<Item> video;
        int nextComplete = 0;
        std::int64_t videoQueuedEnd = AV_NOPTS_VALUE; // in the video's time base
        bool videoEndSent = false, audioEndSent = setup.audioStream < 0;
        const auto videoMs = [&](std::int64_t pts) { return av_rescale_q(pts, videoTimeBase, {1, 1000}); };

        std::unique_lock lock(mutex);
        for (;;) {
            for (; nextComplete < setup.plan.count && segments[std::size_t(nextComplete)].complete;
                 ++nextComplete) {
                Packets& packets = segments[std::size_t(nextComplete)].packets;
                if (packets.empty())
                    video.push_back({nullptr, nextComplete, true});
                for (std::size_t k = 0; k < packets.size(); ++k) {
                    videoQueuedEnd = packets[k]->pts + std::max<std::int64_t>(1, packets[k]->duration);
                    video.push_back({std::move(packets[k]), nextComplete, k + 1 == packets.size()});
                }
                Packets().swap(packets);
            }
            if (!video.empty() && !video.front().packet) {
                writtenSegments = video.front().segment + 1;
                video.pop_front();
                changed.notify_all();
                continue;
            }
            const bool stopping = aborted;
            const bool allSegments = nextComplete == setup.plan.count;
            const bool videoDone = allSegments && video.empty();
            const bool audioDone = audioEnded && audioQueue.empty();
            const std::int64_t frontier = video.empty()
                                              ? videoFrontierMs
                                              : std::max(videoFrontierMs, videoMs(video.front().packet->pts));
            if (frontier != videoFrontierMs || videoDone != videoEnded) {
                videoFrontierMs = frontier;
                videoEnded = videoDone;
                changed.notify_all();
            }
            if (videoDone && !videoEndSent && !stopping) {
                videoEndSent = true;
                setup.writer->endStream(setup.videoStream);
            }
            if (audioDone && !audioEndSent && !stopping) {
                audioEndSent = true;
                setup.writer->endStream(setup.audioStream);
            }

            const auto videoBeforeAudio = [&] {
                const std::int64_t pts = video.front().packet->pts;
                if (!audioQueue.empty())
                    return av_compare_ts(pts, videoTimeBase, audioQueue.front()->pts, audioTimeBase) <= 0;
                // The next audio packet comes no earlier than the last one queued.
                return audioEnded || (lastAudioPts != AV_NOPTS_VALUE &&
                                      av_compare_ts(pts, videoTimeBase, lastAudioPts, audioTimeBase) <= 0);
            };
            bool writeVideo = false, writeAudio = false;
            if (stopping) {
                // What is contiguous goes into the file: the segments already complete, and the
                // audio as far as they reach (all of it once the video is whole).
                writeVideo = !video.empty() && (audioQueue.empty() || videoBeforeAudio());
                writeAudio = !writeVideo && !audioQueue.empty() &&
                             (allSegments || (videoQueuedEnd != AV_NOPTS_VALUE &&
                                              av_compare_ts(audioQueue.front()->pts, audioTimeBase,
                                                            videoQueuedEnd, videoTimeBase) < 0));
                if (!writeVideo && !writeAudio)
                    return;
            } else if (!video.empty() && videoBeforeAudio()) {
                writeVideo = true;
            } else if (!audioQueue.empty() && (videoDone || !video.empty() ||
                                               (videoQueuedEnd != AV_NOPTS_VALUE &&
                                                av_compare_ts(audioQueue.front()->pts, audioTimeBase,
                                                              videoQueuedEnd, videoTimeBase) < 0))) {
                // Audio from before the next video packet, which comes no earlier than the video
                // queued so far ends.
                writeAudio = true;
            } else if (videoDone && audioDone) {
                return;
            } else {
                changed.wait(lock);
                continue;
            }

            if (writeVideo) {
                Item item = std::move(video.front());
                video.pop_front();
                lock.unlock();
                setup.writer->write(item.packet.get(), setup.videoStream);
                lock.lock();
                if (item.last) {
                    writtenSegments = item.segment + 1;
                    changed.notify_all();
                }
            } else {
                Packet packet = std::move(audioQueue.front());
                audioQueue.pop_front();
                lock.unlock();
                setup.writer->write(packet.get(), setup.audioStream);
                lock.lock();
            }
        }
    }
};

SegmentedEncode::SegmentedEncode(SegmentedSetup setup) : state_(std::make_unique<State>(std::move(setup))) {}

SegmentedEncode::~SegmentedEncode() = default;

void SegmentedEncode::requestStop()
{
    state_->abort();
}

QString SegmentedEncode::run()
{
    State& s = *state_;
    {
        std::vector<std::jthread> threads;
        try {
            for (int i = 0; i < s.setup.workers; ++i)
                threads.emplace_back([&s] { s.guarded([&] { s.worker(); }); });
            if (s.setup.audioStream >= 0)
                threads.emplace_back([&s] { s.guarded([&] { s.encodeAudio(); }); });
        } catch (const std::system_error& e) {
            s.fail(QStringLiteral("Cannot start the encoder's threads: %1")
                       .arg(QString::fromLocal8Bit(e.what())));
        }
        s.guarded([&] { s.write(); });
        // The writer ends at the source's end, or on a stop or failure that already ended the
        // others; either way nobody is left waiting for it.
        s.abort();
    } // every thread has ended here
    std::lock_guard lock(s.mutex);
    return s.error;
}

} // namespace tw::engine

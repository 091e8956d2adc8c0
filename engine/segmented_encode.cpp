#include "engine/segmented_encode.h"

#include "engine/audio_pipeline.h"
#include "engine/run_errors.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tw::engine {

namespace {

// Seconds before a range's key frame to seek to, one after another, when the file's index
// lands after it; after the last, the decoder reads from the beginning.
constexpr double kSeekMargins[] = {0.0, 1.0, 4.0, 15.0, 60.0};

using Packets = std::vector<Packet>;

Packet take(AVPacket* packet)
{
    Packet kept = makePacket();
    av_packet_move_ref(kept.get(), packet);
    return kept;
}

std::size_t frameBytes(const AVFrame* frame)
{
    std::size_t bytes = 0;
    for (int i = 0; i < AV_NUM_DATA_POINTERS && frame->buf[i]; ++i)
        bytes += frame->buf[i]->size;
    return bytes;
}

Frame copyOf(const AVFrame* frame)
{
    Frame copy(av_frame_clone(frame));
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

} // namespace

struct SegmentedEncode::State
{
    explicit State(SegmentedSetup s)
        : setup(std::move(s)), plan(setup.plan), videoTimeBase{1, setup.video.fps},
          segments(plan.segments.size()), ranges(plan.ranges.size()),
          queuedBytes(std::size_t(plan.decoders), 0), audioEnded(setup.audioStream < 0)
    {
        if (setup.audioEncoder)
            audioTimeBase = setup.audioEncoder->context()->time_base;
        std::int64_t longest = 0;
        for (const SegmentPlan::Segment& segment : plan.segments)
            if (segment.end != INT64_MAX)
                longest = std::max(longest, segment.end - segment.start);
        windowMs = (plan.encoders + plan.decoders + 2) * longest * 1000 / setup.video.fps + 10000;
        // Each segment has a part for every range it overlaps, filled by that range's decoder.
        const int count = int(plan.segments.size());
        for (int i = 0, r = 0; i < count; ++i) {
            const SegmentPlan::Segment& segment = plan.segments[std::size_t(i)];
            r = segment.range;
            int last = r;
            while (last + 1 < int(plan.ranges.size()) &&
                   plan.ranges[std::size_t(last) + 1].start < segment.end)
                ++last;
            segments[std::size_t(i)].parts = std::vector<Part>(std::size_t(last - r + 1));
            lastRange.push_back(last);
        }
        firstSegment.assign(plan.ranges.size() + 1, count);
        lastSegment.assign(plan.ranges.size(), 0);
        for (int i = count - 1; i >= 0; --i)
            for (int r = plan.segments[std::size_t(i)].range; r <= lastRange[std::size_t(i)]; ++r) {
                firstSegment[std::size_t(r)] = i;
                lastSegment[std::size_t(r)] = std::max(lastSegment[std::size_t(r)], i);
            }
    }

    struct Part
    {
        std::deque<Frame> frames; // converted pictures waiting for the encoder
        int decoder = -1;         // whose share they count against
        bool closed = false;      // every picture is in
    };
    struct Segment
    {
        std::vector<Part> parts; // one for each range it overlaps, in timeline order
        std::size_t current = 0; // the part the encoder takes pictures from
        bool claimed = false;
        bool complete = false;
        Packets packets;
        // Whether an encoder can start on it: pictures waiting in the first part still open.
        bool ready() const
        {
            for (const Part& part : parts)
                if (!part.closed || !part.frames.empty())
                    return !part.frames.empty();
            return true;
        }
    };
    // What a range's decoder found damaged: packets in a row at its start, before its first
    // picture, and at its end. A damaged stretch can run over several ranges.
    struct Range
    {
        bool started = false, pictured = false, done = false;
        int leadingFailures = 0, trailingFailures = 0;
    };

    SegmentedSetup setup;
    const SegmentPlan& plan;
    std::vector<int> firstSegment, lastSegment; // of each range
    std::vector<int> lastRange;                 // of each segment
    const AVRational videoTimeBase;
    AVRational audioTimeBase{1, 1};
    std::int64_t windowMs = 0; // how far the audio may run ahead of the video being written

    // Everything below is shared between the decoders, the encoders, the audio thread and the
    // writer, under the one mutex.
    std::mutex mutex;
    std::condition_variable changed; // for the writer and the audio
    std::condition_variable work;    // for the decoders and the encoders
    std::vector<Segment> segments;
    std::vector<Range> ranges;
    std::vector<std::size_t> queuedBytes; // by decoder
    std::atomic<bool> aborted{false};
    QString error;
    int nextRange = 0;
    int firstUnclaimed = 0;
    int writtenSegments = 0; // segments wholly in the file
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
        work.notify_all();
    }
    void abort()
    {
        std::lock_guard lock(mutex);
        aborted = true;
        changed.notify_all();
        work.notify_all();
    }

    // Runs one thread's body; a failure there ends the whole encode.
    template <class Body> void guarded(Body&& body) noexcept
    {
        runGuarded(
            setup.sourceNames, [this](const QString& message) { fail(message); }, body);
    }

    // ---- decoders

    // The next range to decode, in timeline order, or -1 when none is left. Waits while the
    // ranges ahead of the writer are as many as the decoders and one more.
    int takeRange()
    {
        std::unique_lock lock(mutex);
        const int count = int(plan.ranges.size());
        work.wait(lock, [&] {
            if (aborted || nextRange >= count)
                return true;
            const int writing = writtenSegments < int(segments.size())
                                    ? plan.segments[std::size_t(writtenSegments)].range
                                    : count;
            return nextRange <= writing + plan.decoders;
        });
        if (aborted || nextRange >= count)
            return -1;
        ranges[std::size_t(nextRange)].started = true;
        return nextRange++;
    }

    int threadsOf(int r) const
    {
        const int threads = plan.ranges[std::size_t(r)].threads;
        return threads > 0 ? threads : plan.decoderThreads;
    }

    std::unique_ptr<MediaReader> openVideo(int threads) const
    {
        auto reader = std::make_unique<MediaReader>(setup.videoPath);
        reader->open(true, false, threads);
        if (!reader->decodesVideo())
            throw EngineError(
                ErrorCode::EncodeFailed,
                QStringLiteral("The source file %1 no longer has video").arg(setup.sourceNames));
        return reader;
    }

    // Puts the reader on the key frame a range starts at; `packet` then holds that key frame.
    void positionAt(std::unique_ptr<MediaReader>& reader, bool& fresh, const SegmentPlan::Range& range,
                    AVPacket* packet)
    {
        const double tb = av_q2d(plan.timeBase);
        for (double margin : kSeekMargins) {
            if (!reader->seekVideo((double(range.keyPts) + 0.5) * tb - margin))
                break;
            fresh = false;
            while (reader->readVideoPacket(packet)) {
                if (packet->dts == range.keyDts)
                    return;
                const bool past = packet->dts > range.keyDts;
                av_packet_unref(packet);
                if (past)
                    break;
            }
        }
        // The index did not help: from the beginning, packets skipped unread up to the key frame.
        if (!fresh)
            reader = openVideo(reader->videoDecoder()->thread_count);
        fresh = false;
        while (reader->readVideoPacket(packet)) {
            if (packet->dts == range.keyDts)
                return;
            av_packet_unref(packet);
        }
        throw EngineError(
            ErrorCode::EncodeFailed,
            QStringLiteral("The source file %1 changed while it was being encoded").arg(setup.sourceNames));
    }

    // Waits for room in the decoder's share, then hands a picture to a segment's part for the
    // range.
    void queue(int decoder, int index, int range, Frame frame)
    {
        const std::size_t bytes = frameBytes(frame.get());
        std::unique_lock lock(mutex);
        std::size_t& queued = queuedBytes[std::size_t(decoder)];
        work.wait(lock, [&] { return aborted || queued == 0 || queued + bytes <= plan.queuedBytes; });
        if (aborted)
            return;
        queued += bytes;
        Segment& segment = segments[std::size_t(index)];
        Part& part = segment.parts[std::size_t(range - plan.segments[std::size_t(index)].range)];
        part.decoder = decoder;
        part.frames.push_back(std::move(frame));
        if (part.frames.size() == 1 || !segment.claimed)
            work.notify_all();
    }

    void close(int index, int range)
    {
        std::lock_guard lock(mutex);
        segments[std::size_t(index)]
            .parts[std::size_t(range - plan.segments[std::size_t(index)].range)]
            .closed = true;
        work.notify_all();
    }

    void decoder(int id)
    {
        std::unique_ptr<MediaReader> reader;
        bool fresh = false;
        int threads = 0;
        for (int r; (r = takeRange()) >= 0;) {
            if (!reader || (plan.ranges[std::size_t(r)].fromFileStart && !fresh) || threads != threadsOf(r)) {
                threads = threadsOf(r);
                reader = openVideo(threads);
                fresh = true;
            }
            decodeRange(id, reader, fresh, r);
            if (aborted)
                return;
        }
    }

    void decodeRange(int id, std::unique_ptr<MediaReader>& reader, bool& fresh, int r)
    {
        const SegmentPlan::Range& range = plan.ranges[std::size_t(r)];
        const std::int64_t end = plan.rangeEnd(r);
        const int last = lastSegment[std::size_t(r)];
        Packet packet = makePacket();
        if (!range.fromFileStart)
            positionAt(reader, fresh, range, packet.get());
        fresh = false;
        MediaReader& source = *reader;

        // The converter's grid is the whole file's: slot n is n / fps after the file's start in
        // every decoder, so a picture lands in the same slot whichever decoder converts it.
        VideoConverter converter(source.videoStream()->time_base, source.startSeconds(), setup.width,
                                 setup.height, setup.video.fps);
        int segment = firstSegment[std::size_t(r)];
        const FrameOut toSegments = [&](Frame frame) {
            const std::int64_t slot = frame->pts;
            if (slot < range.start || slot >= end || aborted)
                return;
            while (slot >= plan.segments[std::size_t(segment)].end)
                close(segment++, r);
            queue(id, segment, r, std::move(frame));
        };
        // Slots as the converter counts them.
        const double timeBase = av_q2d(source.videoStream()->time_base), origin = source.startSeconds();
        const auto slotOf = [&](std::int64_t ts) {
            return std::int64_t(std::llround((double(ts) * timeBase - origin) * setup.video.fps));
        };
        bool pictured = false, started = range.start == 0, reachedEnd = false;
        Frame leadIn;   // the last picture before the range's start, which may still show at it
        int streak = 0; // damaged packets in a row before the one being decoded
        const MediaReader::FrameSink onVideo = [&](AVFrame* decoded) {
            const std::int64_t ts = decoded->best_effort_timestamp;
            // Pictures shown before the key frame may refer to pictures before it: the range
            // before decodes them.
            if (!range.fromFileStart && ts != AV_NOPTS_VALUE && ts < range.keyPts)
                return;
            if (!pictured) {
                pictured = true;
                std::lock_guard lock(mutex);
                ranges[std::size_t(r)].pictured = true;
                ranges[std::size_t(r)].leadingFailures = streak;
                changed.notify_all();
            }
            const std::int64_t slot = ts == AV_NOPTS_VALUE ? range.start : slotOf(ts);
            if (!started) {
                // From the key frame to the range's start the pictures are only references;
                // the range before keeps them.
                if (slot < range.start) {
                    leadIn.reset(av_frame_alloc());
                    if (!leadIn || av_frame_ref(leadIn.get(), decoded) < 0)
                        throw std::bad_alloc();
                    return;
                }
                started = true;
                if (leadIn)
                    converter.push(leadIn.get(), toSegments);
                leadIn.reset();
            }
            converter.push(decoded, toSegments);
            // Pictures come out in the order they are shown: the range's own are all out.
            if (slot >= end)
                reachedEnd = true;
        };

        bool more = true;
        if (!range.fromFileStart) {
            source.decodeVideoPacket(packet.get(), onVideo);
            streak = source.videoFailureStreak();
            av_packet_unref(packet.get());
        }
        while (!aborted && !reachedEnd && (more = source.readVideoPacket(packet.get()))) {
            source.decodeVideoPacket(packet.get(), onVideo);
            streak = source.videoFailureStreak();
            av_packet_unref(packet.get());
        }
        if (aborted)
            return;
        if (!more) { // the source ends in this range
            source.decodeVideoPacket(nullptr, onVideo);
            converter.finish(toSegments);
        }
        {
            std::lock_guard lock(mutex);
            Range& state = ranges[std::size_t(r)];
            state.done = true;
            state.trailingFailures = source.videoFailureStreak();
            if (!state.pictured)
                state.leadingFailures = state.trailingFailures;
            changed.notify_all();
        }
        for (; segment <= last; ++segment)
            close(segment, r);
    }

    // ---- encoders

    // The earliest segment that has pictures waiting and no encoder yet, or -1 when every
    // segment has one.
    int claim()
    {
        std::unique_lock lock(mutex);
        const int count = int(segments.size());
        int found = -1;
        work.wait(lock, [&] {
            if (aborted)
                return true;
            while (firstUnclaimed < count && segments[std::size_t(firstUnclaimed)].claimed)
                ++firstUnclaimed;
            for (int i = firstUnclaimed; i < count; ++i) {
                const Segment& s = segments[std::size_t(i)];
                if (!s.claimed && s.ready()) {
                    found = i;
                    return true;
                }
            }
            return firstUnclaimed >= count;
        });
        if (aborted || found < 0)
            return -1;
        segments[std::size_t(found)].claimed = true;
        return found;
    }

    // The segment's next picture, waiting for it; empty when the segment has no more.
    Frame nextFrame(int index)
    {
        std::unique_lock lock(mutex);
        Segment& segment = segments[std::size_t(index)];
        const auto drained = [&] {
            const Part& part = segment.parts[segment.current];
            return part.closed && part.frames.empty();
        };
        work.wait(lock, [&] {
            while (drained() && segment.current + 1 < segment.parts.size())
                ++segment.current;
            return aborted || !segment.parts[segment.current].frames.empty() || drained();
        });
        Part& part = segment.parts[segment.current];
        if (aborted || part.frames.empty())
            return nullptr;
        Frame frame = std::move(part.frames.front());
        part.frames.pop_front();
        std::size_t& queued = queuedBytes[std::size_t(part.decoder)];
        const bool wasFull = queued + frameBytes(frame.get()) > plan.queuedBytes;
        queued -= std::min(queued, frameBytes(frame.get()));
        if (wasFull)
            work.notify_all();
        return frame;
    }

    // One encoder per worker, kept from one segment to the next while it holds back no
    // picture: its rate control then starts each segment settled, from the segments before.
    struct Worker
    {
        std::optional<StreamEncoder> encoder;
        std::int64_t nextPts = 0; // the encoder's own timestamps run on over its segments
    };

    void encoderWorker()
    {
        Worker worker;
        for (int index; (index = claim()) >= 0;) {
            Packets packets = encodeSegment(worker, index);
            if (aborted)
                return;
            std::lock_guard lock(mutex);
            segments[std::size_t(index)].packets = std::move(packets);
            segments[std::size_t(index)].complete = true;
            changed.notify_all();
        }
    }

    StreamEncoder newEncoder() const
    {
        StreamEncoder encoder =
            StreamEncoder::video(setup.video, setup.width, setup.height, setup.globalHeader);
        const AVCodecContext* context = encoder.context();
        if (QByteArray(reinterpret_cast<const char*>(context->extradata), context->extradata_size) !=
            setup.streamHeader)
            throw EngineError(ErrorCode::EncodeFailed,
                              QStringLiteral("The %1 encoder gives a different stream header each time: "
                                             "its video cannot be encoded in parts")
                                  .arg(QLatin1String(context->codec->name)));
        return encoder;
    }

    Packets encodeSegment(Worker& worker, int index)
    {
        const SegmentPlan::Segment& segment = plan.segments[std::size_t(index)];
        Packets packets;
        // A new encoder's rate control starts from nothing. It first encodes the segment's own
        // first pictures, and throws that away, so that it starts the segment settled at the
        // rate the single stream would have.
        std::vector<Frame> warmUp;
        const bool fresh = !worker.encoder;
        if (fresh) {
            worker.encoder.emplace(newEncoder());
            while (int(warmUp.size()) < plan.warmUpFrames)
                if (Frame frame = nextFrame(index))
                    warmUp.push_back(std::move(frame));
                else
                    break;
            if (warmUp.empty()) {
                worker.encoder.reset();
                return packets;
            }
        }
        StreamEncoder& encoder = *worker.encoder;
        std::int64_t& pts = worker.nextPts;
        for (Frame& frame : warmUp) {
            Frame copy = copyOf(frame.get());
            copy->pts = pts++;
            copy->pict_type = AV_PICTURE_TYPE_NONE;
            encoder.encode(copy.get(), [](AVPacket*) {});
        }
        const std::int64_t base = pts; // the encoder's timestamp of the segment's first slot
        std::int64_t sent = 0;
        const auto collect = [&](AVPacket* p) {
            if (p->pts < base)
                return; // from the warm-up
            p->pts += segment.start - base;
            p->dts += segment.start - base;
            packets.push_back(take(p));
        };
        const auto encodeReal = [&](Frame frame) {
            frame->pts = base + (frame->pts - segment.start);
            frame->pict_type =
                sent == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE; // the segment stands alone
            pts = frame->pts + 1;
            ++sent;
            encoder.encode(frame.get(), collect);
        };
        for (Frame& frame : warmUp)
            encodeReal(std::move(frame));
        warmUp.clear();
        while (Frame frame = nextFrame(index))
            encodeReal(std::move(frame));
        if (aborted)
            return packets;
        if (std::int64_t(packets.size()) != sent) {
            // The encoder holds pictures back: only draining it gives the segment's last ones,
            // and a drained encoder is done.
            encoder.encode(nullptr, collect);
            worker.encoder.reset();
        }
        return packets;
    }

    // ---- the writer's checks

    // Whether the writer may go into range r: a damaged stretch that runs over range
    // boundaries ends the run as it would in one stream.
    int failuresBefore = 0; // damaged packets in a row up to the range being entered
    int clearedRanges = 0;
    bool rangeCleared(int r)
    {
        while (clearedRanges <= r) {
            const Range& state = ranges[std::size_t(clearedRanges)];
            if (!state.pictured && !state.done)
                return false;
            const int run = failuresBefore + state.leadingFailures;
            if (run > MediaReader::damagedPacketLimit()) {
                const double at = double(plan.ranges[std::size_t(clearedRanges)].start) / setup.video.fps;
                if (error.isEmpty())
                    error = QStringLiteral("The source file %1 is damaged and cannot be decoded past %2 s")
                                .arg(quoted(setup.videoPath))
                                .arg(at, 0, 'f', 1);
                aborted = true;
                work.notify_all();
                changed.notify_all();
                return false;
            }
            if (clearedRanges == r && !state.done)
                return true; // pictured: the rest of it is known when it is done
            if (!state.done)
                return false;
            failuresBefore = state.pictured ? state.trailingFailures : run;
            ++clearedRanges;
        }
        return true;
    }

    void encodeAudio()
    {
        const auto queue = [&](AVPacket* p) {
            const std::int64_t endMs = av_rescale_q(p->pts + std::max<std::int64_t>(0, p->duration),
                                                    audioTimeBase, AVRational{1, 1000});
            std::lock_guard lock(mutex);
            lastAudioPts = p->pts;
            audioQueuedEndMs = std::max(audioQueuedEndMs, endMs);
            audioQueue.push_back(take(p));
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
        AudioPipelineSetup audio;
        audio.path = setup.audioReader->path();
        audio.reader = setup.audioReader;
        audio.converter = setup.audioConverter;
        audio.encoder = setup.audioEncoder;
        audio.chunkSeconds = AudioPipeline::chunkSecondsFor(setup.audioReader->durationMs(), parallel);
        audio.parallel = parallel;
        audio.sourceNames = setup.sourceNames;
        AudioPipeline pipeline(
            std::move(audio), queue, room, [this](const QString& message) { fail(message); }, ended);
        pipeline.start();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return aborted || done; });
        lock.unlock();
        if (!done)
            pipeline.abort();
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
        const int count = int(segments.size());
        int nextComplete = 0;
        std::int64_t videoQueuedEnd = AV_NOPTS_VALUE; // in the video's time base
        bool videoEndSent = false, audioEndSent = setup.audioStream < 0;
        const auto videoMs = [&](std::int64_t pts) { return av_rescale_q(pts, videoTimeBase, {1, 1000}); };

        std::unique_lock lock(mutex);
        for (;;) {
            for (; nextComplete < count && segments[std::size_t(nextComplete)].complete &&
                   rangeCleared(lastRange[std::size_t(nextComplete)]);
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
                work.notify_all();
                continue;
            }
            const bool stopping = aborted;
            const bool allSegments = nextComplete == count;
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
                    work.notify_all();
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
            for (int i = 0; i < s.plan.decoders; ++i)
                threads.emplace_back([&s, i] { s.guarded([&] { s.decoder(i); }); });
            for (int i = 0; i < s.plan.encoders; ++i)
                threads.emplace_back([&s] { s.guarded([&] { s.encoderWorker(); }); });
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

#include "engine/run/segmented_encode.h"

#include "engine/common/run_errors.h"
#include "engine/common/threads.h"
#include "engine/run/audio_pipeline.h"

#include <QString>

#include <algorithm>
#include <chrono>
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
// How long a decoder waits for the scan to find the end of the range it takes.
constexpr auto kRangeLengthWait = std::chrono::milliseconds(50);
// Pictures waiting in a segment no encoder has taken, while none is free, that call for one
// encoder more: the encoders that there are cannot keep up with the decoders.
constexpr std::size_t kBacklogForAnotherEncoder = 8;
// Reports of the scan in a row that may be left out while the lock is taken.
constexpr int kScanReportsSkipped = 8;

using Packets = std::vector<Packet>;

} // namespace

struct SegmentedEncode::State
{
    explicit State(SegmentedSetup s)
        : setup(std::move(s)), planner(setup.planInput),
          plan(planner.plan()), videoTimeBase{1, setup.video.fps}, queuedBytes(std::size_t(plan.decoders), 0),
          audioEnded(setup.audioStream < 0)
    {
        if (setup.audioEncoder)
            audioTimeBase = setup.audioEncoder->timeBase();
        windowMs = (plan.encoders + plan.decoders + 2) * plan.longestSegment * 1000 / setup.video.fps + 10000;
    }

    struct Segment
    {
        std::int64_t start = 0, end = INT64_MAX; // as planned
        int range = 0;
        std::deque<Frame> frames; // converted pictures waiting for the encoder
        // For its encoder, once claimed: a picture came, the segment closed or the run ended.
        // A condition of its own, so that a picture wakes no other segment's encoder.
        std::condition_variable arrived;
        int decoder = -1;    // whose share they count against
        bool closed = false; // every picture is in
        bool claimed = false;
        bool complete = false;
        Packets packets;
        // Whether an encoder can start on it.
        bool ready() const { return !frames.empty() || closed; }
    };
    struct Range
    {
        int firstSegment = -1;
    };

    SegmentedSetup setup;
    // The plan grows on the scan's thread; what it decided up front (encoders, decoders,
    // queues) stays as it is, the rest is read under the mutex.
    SegmentPlanner planner;
    const SegmentPlan& plan;
    const AVRational videoTimeBase;
    AVRational audioTimeBase{1, 1};
    std::int64_t windowMs = 0; // how far the audio may run ahead of the video being written

    // Everything below is shared between the scan, the decoders, the encoders, the audio thread
    // and the writer, under the one mutex. Segments and ranges are added at the back as the plan
    // grows; what is there stays where it is.
    std::mutex mutex;
    std::condition_variable changed; // for the writer, the audio and the start
    std::condition_variable work;    // for the decoders and the encoders
    std::condition_variable room;    // for the decoders waiting to hand over a picture
    std::deque<Segment> segments;
    std::deque<Range> ranges;
    std::vector<std::size_t> queuedBytes; // by decoder
    std::size_t pooledBytes = 0;          // all decoders' together
    // Encoders are started as the work asks, up to the plan's: one more than the decoders with a
    // range in hand, so that one is always free to take what they have waiting, and another
    // whenever pictures pile up for want of one. An encoder kept from segment to segment keeps
    // its rate control settled, so fewer of them, each with more segments, keep the bitrate
    // nearer the single stream's where decoding is most of the work.
    std::deque<std::jthread> encoderThreads;
    int encodersStarted = 0, encodersFree = 0, rangesInHand = 0;
    int roomWaiters = 0; // decoders waiting for room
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
    std::jthread scanner;
    bool began = false;
    // Where the reading of each stream ended: the video in the range where the source ended,
    // the audio as its pipeline tells.
    std::optional<ReadEnd> videoEnd, audioEnd;
    int videoEndRange = -1;

    void fail(const QString& message)
    {
        std::lock_guard lock(mutex);
        if (error.isEmpty())
            error = message;
        endAll();
    }
    void abort()
    {
        std::lock_guard lock(mutex);
        endAll();
    }
    // Ends the run: every thread that waits is woken to see it. Under the mutex.
    void endAll()
    {
        aborted = true;
        changed.notify_all();
        work.notify_all();
        room.notify_all();
        for (std::size_t i = std::size_t(writtenSegments); i < segments.size(); ++i)
            segments[i].arrived.notify_all();
    }
    // A picture came to the segment, or it closed: its encoder goes on, or one free takes it.
    // Those waiting for work are woken too, at any change of a segment: when they were woken
    // only for segments no encoder had, a 1-hour source took 11 % longer, its decoders waiting
    // on the writer twice as long. Under the mutex.
    void segmentChanged(Segment& segment)
    {
        segment.arrived.notify_all();
        work.notify_all();
    }

    // Runs one thread's body; a failure there ends the whole encode.
    template <class Body> void guarded(Body&& body) noexcept
    {
        runGuarded(
            setup.sourceNames, [this](const QString& message) { fail(message); }, body);
    }

    // ---- the scan

    // What the plan gained goes to the threads: new ranges to the decoders, new segments to
    // them and to the encoders. Under the mutex.
    void publish()
    {
        while (ranges.size() < plan.ranges.size())
            ranges.emplace_back();
        while (segments.size() < plan.segments.size()) {
            const SegmentPlan::Segment& planned = plan.segments[segments.size()];
            Segment& segment = segments.emplace_back();
            segment.start = planned.start;
            segment.end = planned.end;
            segment.range = planned.range;
            Range& range = ranges[std::size_t(planned.range)];
            if (range.firstSegment < 0)
                range.firstSegment = int(segments.size()) - 1;
        }
        changed.notify_all();
        work.notify_all();
    }

    void scan()
    {
        // The index only grows, and the planner takes it whole each time: a report that finds
        // the lock taken is left to the next, so that the scan reads on at its own pace rather
        // than queue behind the decoders and encoders. Every so many reports, and the last one,
        // wait for the lock.
        int skipped = 0;
        const auto extend = [&](const KeyFrameIndex& index) {
            std::unique_lock lock(mutex, std::defer_lock);
            if (index.ended || skipped >= kScanReportsSkipped)
                lock.lock();
            else if (!lock.try_lock()) {
                ++skipped;
                return;
            }
            skipped = 0;
            if (aborted)
                return;
            if (planner.extend(index) || planner.complete())
                publish();
        };
        try {
            MediaReader reader(setup.videoPath, setup.probed);
            reader.open(true, false, 1);
            if (!reader.decodesVideo())
                throw EngineError(ErrorCode::EncodeFailed, QStringLiteral("no video to scan"));
            if (setup.scan)
                setup.scan(reader, &aborted, extend);
            else
                scanKeyFrames(reader, &aborted, extend);
        } catch (const std::exception& e) {
            // As a scan that can go no further: what is planned stands, the rest is read in order.
            KeyFrameIndex index;
            index.ended = true;
            index.unusable = QString::fromLocal8Bit(e.what());
            extend(index);
        }
    }

    bool begin()
    {
        try {
            scanner = startThread("tw-scan", [this] { guarded([&] { scan(); }); });
        } catch (const std::system_error& e) {
            throw EngineError(ErrorCode::EncodeFailed,
                              QStringLiteral("Cannot start the encoder's threads: %1")
                                  .arg(QString::fromLocal8Bit(e.what())));
        }
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return aborted || planner.complete() || !plan.segments.empty(); });
        // Nothing is planned before the first segment is: a scan that ends or fails before the
        // end of the source's first key-frame interval leaves the video to the single stream,
        // which reads a short source or one whose timestamps fail from its start as well as
        // anything.
        began = !aborted && (planner.complete() ? plan.usable() : !plan.segments.empty());
        lock.unlock();
        if (!began)
            endScan();
        return began;
    }

    void endScan()
    {
        abort();
        if (scanner.joinable())
            scanner.join();
    }

    // ---- decoders

    // The next range to decode, in timeline order, once its start is planned; -1 when none is
    // left. Waits while the ranges ahead of the writer are as many as the decoders and one more.
    int takeRange(SegmentPlan::Range& range)
    {
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [&] {
                if (aborted)
                    return true;
                if (nextRange >= int(plan.ranges.size()))
                    return planner.complete();
                const int writing = writtenSegments < int(segments.size())
                                        ? segments[std::size_t(writtenSegments)].range
                                        : int(plan.ranges.size());
                return nextRange <= writing + plan.decoders;
            });
            if (aborted || nextRange >= int(plan.ranges.size()))
                return -1;
            // Its threads go by its length, which the scan soon tells; should the scan be slow
            // to find the range's end, a guess from what it has found so far.
            const int r = nextRange;
            work.wait_for(lock, kRangeLengthWait, [&] {
                return aborted || nextRange != r || plan.ranges[std::size_t(r)].threads > 0;
            });
            if (aborted)
                return -1;
            if (nextRange != r)
                continue; // another decoder took it meanwhile
            range = plan.ranges[std::size_t(r)];
            if (range.threads == 0)
                range.threads = planner.threadsFor(std::size_t(r));
            work.notify_all(); // a decoder waiting for this range's length goes on to the next
            ++rangesInHand;
            while (!aborted && encodersStarted < rangesInHand + 1 && encodersStarted < plan.encoders)
                startEncoder();
            return nextRange++;
        }
    }

    std::unique_ptr<MediaReader> openVideo(int threads) const
    {
        auto reader = std::make_unique<MediaReader>(setup.videoPath, setup.probed);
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

    // Waits until the plan reaches `slot`; then whether the slot lies past range r's end (or
    // the encode was stopped). Under the mutex.
    bool beyond(std::unique_lock<std::mutex>& lock, int r, std::int64_t slot)
    {
        work.wait(lock, [&] { return aborted || slot < planner.plannedEnd(); });
        return aborted ||
               (std::size_t(r) + 1 < plan.ranges.size() && slot >= plan.ranges[std::size_t(r) + 1].start);
    }
    bool beyond(int r, std::int64_t slot)
    {
        std::unique_lock lock(mutex);
        return beyond(lock, r, slot);
    }

    // Hands a picture of range r to its segment (`segment`, the one it is filling, moves on as
    // the pictures do), once the plan reaches it and there is room in the decoder's share. False
    // when the picture lies past the range's end.
    bool place(int decoder, int r, int& segment, Frame frame)
    {
        const std::int64_t slot = frame->pts;
        const std::size_t bytes = frameBytes(frame.get());
        std::unique_lock lock(mutex);
        if (beyond(lock, r, slot))
            return false;
        if (segment < 0)
            segment = ranges[std::size_t(r)].firstSegment;
        while (slot >= segments[std::size_t(segment)].end) {
            Segment& done = segments[std::size_t(segment++)];
            done.closed = true;
            segmentChanged(done);
        }
        std::size_t& queued = queuedBytes[std::size_t(decoder)];
        // A decoder with nothing waiting always goes on: each encoder waiting for pictures waits
        // for one decoder, and there is always one encoder more than decoders to take what they
        // have waiting, so the pictures keep moving.
        ++roomWaiters;
        room.wait(lock, [&] { return aborted || queued == 0 || hasRoom(r, queued, bytes); });
        --roomWaiters;
        if (aborted)
            return false;
        queued += bytes;
        pooledBytes += bytes;
        Segment& target = segments[std::size_t(segment)];
        target.decoder = decoder;
        target.frames.push_back(std::move(frame));
        // An encoder waits for a segment's first picture, to claim it or to go on with it.
        if (target.frames.size() == 1)
            segmentChanged(target);
        else if (!target.claimed && target.frames.size() == kBacklogForAnotherEncoder && encodersFree == 0 &&
                 encodersStarted < plan.encoders)
            startEncoder();
        return true;
    }

    // Whether the decoder of range r, with `queued` bytes of pictures waiting for the encoders,
    // may add `bytes` more (under the lock): within its own share and the pool of all decoders,
    // both larger for the range being written.
    bool hasRoom(int r, std::size_t queued, std::size_t bytes) const
    {
        const bool front =
            writtenSegments < int(segments.size()) && segments[std::size_t(writtenSegments)].range == r;
        const std::size_t extra = front ? plan.frontQueuedBytes - plan.queuedBytes : 0;
        return queued + bytes <= plan.queuedBytes + extra && pooledBytes + bytes <= plan.pooledBytes + extra;
    }

    // The range is decoded: once its end is planned, every segment of it not closed yet is.
    void finishRange(int r, int segment)
    {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] {
            return aborted || planner.complete() ||
                   (std::size_t(r) + 1 < plan.ranges.size() &&
                    planner.plannedEnd() >= plan.ranges[std::size_t(r) + 1].start);
        });
        --rangesInHand;
        if (segment < 0)
            segment = ranges[std::size_t(r)].firstSegment;
        for (; segment >= 0 && std::size_t(segment) < segments.size() &&
               segments[std::size_t(segment)].range == r;
             ++segment) {
            segments[std::size_t(segment)].closed = true;
            segments[std::size_t(segment)].arrived.notify_all();
        }
        work.notify_all();
    }

    void decoder(int id)
    {
        std::unique_ptr<MediaReader> reader;
        bool fresh = false;
        int threads = 0;
        SegmentPlan::Range range;
        for (int r; (r = takeRange(range)) >= 0;) {
            const int wanted = range.threads;
            if (!reader || (range.fromFileStart && !fresh) || threads != wanted) {
                threads = wanted;
                reader = openVideo(threads);
                fresh = true;
            }
            decodeRange(id, reader, fresh, r, range);
            if (aborted)
                return;
        }
    }

    void decodeRange(int id, std::unique_ptr<MediaReader>& reader, bool& fresh, int r,
                     const SegmentPlan::Range& range)
    {
        Packet packet = makePacket();
        if (!range.fromFileStart)
            positionAt(reader, fresh, range, packet.get());
        fresh = false;
        MediaReader& source = *reader;

        // The converter's grid is the whole file's: slot n is n / fps after the file's start in
        // every decoder, so a picture lands in the same slot whichever decoder converts it.
        VideoConverter converter(source.videoStream()->time_base, source.startSeconds(), setup.width,
                                 setup.height, setup.video.fps);
        converter.setStop(&aborted);
        int segment = -1; // the one being filled
        bool reachedEnd = false;
        const FrameOut toSegments = [&](Frame frame) {
            if (frame->pts < range.start || reachedEnd || aborted)
                return;
            if (!place(id, r, segment, std::move(frame)))
                reachedEnd = true;
        };
        // Slots as the converter counts them.
        const double timeBase = av_q2d(source.videoStream()->time_base), origin = source.startSeconds();
        const auto slotOf = [&](std::int64_t ts) {
            return std::int64_t(std::llround((double(ts) * timeBase - origin) * setup.video.fps));
        };
        bool started = range.start == 0;
        Frame leadIn; // the last picture before the range's start, which may still show at it
        const MediaReader::FrameSink onVideo = [&](AVFrame* decoded) {
            const std::int64_t ts = decoded->best_effort_timestamp;
            // Pictures shown before the key frame may refer to pictures before it: the range
            // before decodes them.
            if (!range.fromFileStart && ts != AV_NOPTS_VALUE && ts < range.keyPts)
                return;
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
            // Pictures come out in the order they are shown: once one lies past the range's
            // end (as far as the plan has got to say), the range's own are all out.
            if (!reachedEnd && beyond(r, slot))
                reachedEnd = true;
        };

        bool more = true;
        if (!range.fromFileStart) {
            source.decodeVideoPacket(packet.get(), onVideo);
            av_packet_unref(packet.get());
        }
        if (range.mended) {
            // In order, as one stream reads it: the reader mends the timeline past the point
            // where its timestamps stopped being trustworthy, and drains its decoder at the end.
            const MediaReader::FrameSink noAudio = [](AVFrame*) {};
            while (!aborted && !reachedEnd && (more = source.step(onVideo, noAudio))) {
            }
        } else {
            while (!aborted && !reachedEnd && (more = source.readVideoPacket(packet.get()))) {
                source.decodeVideoPacket(packet.get(), onVideo);
                av_packet_unref(packet.get());
            }
            if (!more && !aborted)
                source.decodeVideoPacket(nullptr, onVideo);
        }
        if (aborted)
            return;
        if (!more) { // the source ends in this range: its last picture shows to its end
            converter.finish(toSegments, source.readEndSeconds());
            std::lock_guard lock(mutex);
            if (videoEndRange < 0 || r < videoEndRange) {
                videoEndRange = r;
                videoEnd = source.readEnd();
            }
        }
        finishRange(r, segment);
    }

    // ---- encoders

    // One more encoder thread (under the lock). One that cannot be started ends the encode.
    void startEncoder()
    {
        try {
            encoderThreads.push_back(startThread("tw-encode", [this] { guarded([&] { encoderWorker(); }); }));
            ++encodersStarted;
        } catch (const std::system_error& e) {
            if (error.isEmpty())
                error = QStringLiteral("Cannot start the encoder's threads: %1")
                            .arg(QString::fromLocal8Bit(e.what()));
            endAll();
        }
    }

    // The earliest segment that has pictures waiting and no encoder yet, or -1 when every
    // segment has one and no more are to come.
    int claim(std::int64_t& start)
    {
        std::unique_lock lock(mutex);
        int found = -1;
        ++encodersFree;
        work.wait(lock, [&] {
            if (aborted)
                return true;
            const int count = int(segments.size());
            while (firstUnclaimed < count && segments[std::size_t(firstUnclaimed)].claimed)
                ++firstUnclaimed;
            for (int i = firstUnclaimed; i < count; ++i) {
                const Segment& s = segments[std::size_t(i)];
                if (!s.claimed && s.ready()) {
                    found = i;
                    return true;
                }
            }
            return firstUnclaimed >= count && planner.complete();
        });
        --encodersFree;
        if (aborted || found < 0)
            return -1;
        segments[std::size_t(found)].claimed = true;
        start = segments[std::size_t(found)].start;
        return found;
    }

    // The segment's next picture, waiting for it; empty when the segment has no more.
    Frame nextFrame(int index)
    {
        std::unique_lock lock(mutex);
        Segment& segment = segments[std::size_t(index)];
        segment.arrived.wait(lock, [&] { return aborted || !segment.frames.empty() || segment.closed; });
        if (aborted || segment.frames.empty())
            return nullptr;
        Frame frame = std::move(segment.frames.front());
        segment.frames.pop_front();
        std::size_t& queued = queuedBytes[std::size_t(segment.decoder)];
        const std::size_t bytes = frameBytes(frame.get());
        queued -= std::min(queued, bytes);
        pooledBytes -= std::min(pooledBytes, bytes);
        if (roomWaiters > 0) // for room in its share or in the pool
            room.notify_all();
        return frame;
    }

    // One encoder per worker, kept from one segment to the next while it holds back no
    // picture: its rate control then starts each segment settled, from the segments before.
    struct Worker
    {
        std::unique_ptr<StreamEncoder> encoder;
        std::int64_t nextPts = 0; // the encoder's own timestamps run on over its segments
    };

    void encoderWorker()
    {
        Worker worker;
        std::int64_t start = 0;
        for (int index; (index = claim(start)) >= 0;) {
            Packets packets = encodeSegment(worker, index, start);
            if (aborted)
                return;
            std::lock_guard lock(mutex);
            segments[std::size_t(index)].packets = std::move(packets);
            segments[std::size_t(index)].complete = true;
            changed.notify_all();
        }
    }

    std::unique_ptr<StreamEncoder> newEncoder() const
    {
        std::unique_ptr<StreamEncoder> encoder =
            StreamEncoder::video(setup.video, setup.width, setup.height, setup.globalHeader);
        if (encoder->streamHeader() != setup.streamHeader)
            throw EngineError(ErrorCode::EncodeFailed,
                              QStringLiteral("The %1 encoder gives a different stream header each time: "
                                             "its video cannot be encoded in parts")
                                  .arg(setup.video.codec));
        return encoder;
    }

    Packets encodeSegment(Worker& worker, int index, std::int64_t start)
    {
        Packets packets;
        // A new encoder's rate control starts from nothing. It first encodes the segment's own
        // first pictures, and throws that away, so that it starts the segment settled at the
        // rate the single stream would have.
        std::vector<Frame> warmUp;
        const bool fresh = !worker.encoder;
        if (fresh) {
            worker.encoder = newEncoder();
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
            Frame copy = cloneFrame(frame.get());
            copy->pts = pts++;
            copy->pict_type = AV_PICTURE_TYPE_NONE;
            encoder.encode(copy.get(), [](AVPacket*) {});
        }
        const std::int64_t base = pts; // the encoder's timestamp of the segment's first slot
        std::int64_t sent = 0;
        const auto collect = [&](AVPacket* p) {
            if (p->pts < base)
                return; // from the warm-up
            p->pts += start - base;
            p->dts += start - base;
            packets.push_back(takePacket(p));
        };
        const auto encodeReal = [&](Frame frame) {
            frame->pts = base + (frame->pts - start);
            frame->pict_type =
                sent == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE; // the segment stands alone
            pts = frame->pts + 1;
            if (encoder.encode(frame.get(), collect))
                ++sent; // a picture the rate control left out is owed no packet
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

    void encodeAudio()
    {
        const auto queue = [&](AVPacket* p) {
            const std::int64_t endMs = av_rescale_q(p->pts + std::max<std::int64_t>(0, p->duration),
                                                    audioTimeBase, AVRational{1, 1000});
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
        AudioPipelineSetup audio;
        audio.path = setup.audioReader->path();
        audio.reader = setup.audioReader;
        audio.probed = setup.audioProbed;
        audio.converter = setup.audioConverter;
        audio.encoder = setup.audioEncoder;
        audio.chunkSeconds =
            AudioPipeline::chunkSecondsFor(setup.audioReader->plausibleDurationMs(), parallel);
        audio.parallel = parallel;
        audio.sourceNames = setup.sourceNames;
        AudioPipeline pipeline(
            std::move(audio), queue, room, [this](const QString& message) { fail(message); }, ended);
        pipeline.start();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return aborted || done; });
        lock.unlock();
        // Once the audio is all out, chunks after the one where it ended are of no more use.
        pipeline.abort();
        pipeline.join();
        if (done) {
            std::optional<ReadEnd> end = pipeline.readEnd();
            lock.lock();
            audioEnd = std::move(end);
        }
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
            for (; nextComplete < int(segments.size()) && segments[std::size_t(nextComplete)].complete;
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
                room.notify_all(); // another range may be the one being written now
                continue;
            }
            const bool stopping = aborted;
            const bool allSegments = planner.complete() && nextComplete == int(segments.size());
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
                    room.notify_all(); // another range may be the one being written now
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

SegmentedEncode::~SegmentedEncode()
{
    state_->endScan();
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

bool SegmentedEncode::begin()
{
    return state_->begin();
}

QString SegmentedEncode::run()
{
    State& s = *state_;
    if (!s.began)
        return {};
    {
        std::vector<std::jthread> threads;
        try {
            for (int i = 0; i < s.plan.decoders; ++i)
                threads.push_back(startThread("tw-decode", [&s, i] { s.guarded([&] { s.decoder(i); }); }));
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
    std::lock_guard lock(s.mutex);
    return s.error;
}

} // namespace tw::engine

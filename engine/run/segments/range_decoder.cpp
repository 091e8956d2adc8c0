// The range decoder: one thread (tw-decode) per decoder of the plan, each taking ranges in
// timeline order from the board. It owns the reader, the decoder and the converter of the range
// in hand: seeks to the range's key frame, decodes to the range's end, converts on the source's
// grid and hands each picture to its segment on the board, within its share of memory.
#include "engine/run/segments/board.h"

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <functional>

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

} // namespace

int SegmentedEncode::State::takeRange(SegmentPlan::Range& range)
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
        // The decoders start with the scan, so the plan may meanwhile turn out to be none at
        // all (timestamps that fail from the start): its ranges are gone then.
        const auto gone = [&] { return std::size_t(r) >= plan.ranges.size(); };
        work.wait_for(lock, kRangeLengthWait, [&] {
            return aborted || nextRange != r || gone() || plan.ranges[std::size_t(r)].threads > 0;
        });
        if (aborted)
            return -1;
        if (nextRange != r || gone())
            continue; // another decoder took it meanwhile, or the plan is no more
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

std::unique_ptr<MediaReader> SegmentedEncode::State::openSourceOnce()
{
    if (sourceOpened)
        return nullptr;
    sourceOpened = true;
    auto reader = std::make_unique<MediaReader>(setup.videoPath, setup.probed, &aborted);
    ++filesOpened;
    videoSource = SharedSource::open(reader, AVMEDIA_TYPE_VIDEO);
    return reader;
}

std::shared_ptr<SharedSource> SegmentedEncode::State::sharedSource()
{
    std::lock_guard lock(sourceMutex);
    // A file not to share is left to the decoders, which open it each on their own.
    openSourceOnce();
    return videoSource;
}

std::unique_ptr<MediaReader> SegmentedEncode::State::newReader()
{
    std::lock_guard lock(sourceMutex);
    if (auto reader = openSourceOnce())
        return reader;
    if (videoSource)
        return std::make_unique<MediaReader>(videoSource);
    ++filesOpened;
    return std::make_unique<MediaReader>(setup.videoPath, setup.probed, &aborted);
}

std::unique_ptr<MediaReader> SegmentedEncode::State::openVideo(int threads)
{
    auto reader = newReader();
    decodeVideo(*reader, threads);
    return reader;
}

void SegmentedEncode::State::decodeVideo(MediaReader& reader, int threads) const
{
    reader.open(true, false, threads);
    if (!reader.decodesVideo())
        throw EngineError(ErrorCode::EncodeFailed,
                          QStringLiteral("The source file %1 no longer has video").arg(setup.sourceNames));
}

void SegmentedEncode::State::positionAt(std::unique_ptr<MediaReader>& reader, bool& fresh,
                                        const SegmentPlan::Range& range, AVPacket* packet)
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
    if (aborted)
        return; // a stop ends the reads under way: the file is as it was
    throw EngineError(
        ErrorCode::EncodeFailed,
        QStringLiteral("The source file %1 changed while it was being encoded").arg(setup.sourceNames));
}

bool SegmentedEncode::State::beyond(std::unique_lock<std::mutex>& lock, int r, std::int64_t slot)
{
    work.wait(lock, [&] { return aborted || slot < planner.plannedEnd(); });
    return aborted ||
           (std::size_t(r) + 1 < plan.ranges.size() && slot >= plan.ranges[std::size_t(r) + 1].start);
}

bool SegmentedEncode::State::beyond(int r, std::int64_t slot)
{
    std::unique_lock lock(mutex);
    return beyond(lock, r, slot);
}

bool SegmentedEncode::State::place(int decoder, int r, int& segment, Frame frame)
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

bool SegmentedEncode::State::hasRoom(int r, std::size_t queued, std::size_t bytes) const
{
    const bool front =
        writtenSegments < int(segments.size()) && segments[std::size_t(writtenSegments)].range == r;
    const std::size_t extra = front ? plan.frontQueuedBytes - plan.queuedBytes : 0;
    return queued + bytes <= plan.queuedBytes + extra && pooledBytes + bytes <= plan.pooledBytes + extra;
}

void SegmentedEncode::State::finishRange(int r, int segment)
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
    for (;
         segment >= 0 && std::size_t(segment) < segments.size() && segments[std::size_t(segment)].range == r;
         ++segment) {
        segments[std::size_t(segment)].closed = true;
        segments[std::size_t(segment)].arrived.notify_all();
    }
    work.notify_all();
}

void SegmentedEncode::State::decoder(int id)
{
    // The file is opened at once, while the scan is still planning: its index is read by the time
    // a range comes, which then only wants a decoder of the threads its length asks for.
    auto reader = newReader();
    bool fresh = true, decoding = false;
    int threads = 0;
    SegmentPlan::Range range;
    for (int r; (r = takeRange(range)) >= 0;) {
        const int wanted = range.threads;
        if (!decoding) {
            decodeVideo(*reader, wanted);
        } else if (range.fromFileStart && !fresh) {
            reader = openVideo(wanted);
            fresh = true;
        } else if (threads != wanted) {
            // The same reader, its file's index already read (an MP4's is the size of its
            // whole sample table), with a decoder of other threads; the seek to the range's key
            // frame comes next.
            reader->openVideo(wanted);
        }
        threads = wanted;
        decoding = true;
        decodeRange(id, reader, fresh, r, range);
        if (aborted)
            return;
        // What the range's decoding freed (its decoder's frame threads, the packets read, the
        // pictures of a decoder opened anew) stays in the heaps of the threads that freed it,
        // scattered between what is still in use, unless given back: over an hour's ranges that
        // was a fifth of the run's memory.
        malloc_trim(0);
    }
}

Frame SegmentedEncode::State::pictureBefore(MediaReader& reader, const SegmentPlan::Range& range,
                                            const std::function<std::int64_t(std::int64_t)>& slotOf,
                                            AVPacket* packet)
{
    Frame last;
    bool reached = false;
    const MediaReader::FrameSink keepLast = [&](AVFrame* decoded) {
        const std::int64_t ts = decoded->best_effort_timestamp;
        if (reached || ts == AV_NOPTS_VALUE)
            return;
        if (slotOf(ts) >= range.start) {
            reached = true;
            return;
        }
        Frame kept(av_frame_alloc());
        if (!kept || av_frame_ref(kept.get(), decoded) < 0)
            throw std::bad_alloc();
        last = std::move(kept);
    };
    // From the key frame before the range's, and should the damage reach back past that one,
    // from further back, as far as the seeks before a range's key frame go.
    const double keySeconds = double(range.keyPts) * av_q2d(plan.timeBase);
    const double oneSlot = 1.0 / setup.video.fps;
    for (double margin : kSeekMargins) {
        if (aborted || !reader.seekVideo(keySeconds - std::max(margin, oneSlot)))
            break;
        reached = false;
        bool more = true;
        while (!aborted && !reached && (more = reader.readVideoPacket(packet))) {
            reader.decodeVideoPacket(packet, keepLast);
            av_packet_unref(packet);
        }
        if (!more && !aborted)
            reader.decodeVideoPacket(nullptr, keepLast);
        if (last)
            break;
    }
    return last;
}

void SegmentedEncode::State::decodeRange(int id, std::unique_ptr<MediaReader>& reader, bool& fresh, int r,
                                         const SegmentPlan::Range& range)
{
    Packet packet = makePacket();
    if (!range.fromFileStart)
        positionAt(reader, fresh, range, packet.get());
    if (aborted)
        return;
    fresh = false;
    const MediaReader& source = *reader;

    // The converter's grid is the whole file's: slot n is n / fps after the file's start in
    // every decoder, so a picture lands in the same slot whichever decoder converts it.
    VideoConverter converter(source.videoStream()->time_base, source.startSeconds(), setup.width,
                             setup.height, setup.video.fps);
    converter.setStop(&aborted);
    converter.setPool(&pictures);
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
    const std::function<std::int64_t(std::int64_t)> slotOf = [&](std::int64_t ts) {
        return std::int64_t(std::llround((double(ts) * timeBase - origin) * setup.video.fps));
    };
    bool started = range.start == 0;
    Frame leadIn; // the last picture before the range's start, which may still show at it
    // After damage the range's first picture may show only some way past its start. Read in
    // one stream, the picture before the damage stands in until then; that one lies before the
    // range's key frame, so it is looked for once, and the range decoded again from its key.
    bool lateStart = false, soughtBefore = range.fromFileStart || range.mended;
    const MediaReader::FrameSink onVideo = [&](AVFrame* decoded) {
        if (lateStart)
            return;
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
            if (slot > range.start && !leadIn && !soughtBefore) {
                lateStart = true;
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
    for (;;) {
        if (!range.fromFileStart) {
            reader->decodeVideoPacket(packet.get(), onVideo);
            av_packet_unref(packet.get());
        }
        if (range.mended) {
            // In order, as one stream reads it: the reader mends the timeline past the point
            // where its timestamps stopped being trustworthy, and drains its decoder at the end.
            const MediaReader::FrameSink noAudio = [](AVFrame*) {};
            while (!aborted && !reachedEnd && (more = reader->step(onVideo, noAudio))) {
            }
        } else {
            while (!aborted && !reachedEnd && !lateStart && (more = reader->readVideoPacket(packet.get()))) {
                reader->decodeVideoPacket(packet.get(), onVideo);
                av_packet_unref(packet.get());
            }
            if (!more && !aborted && !lateStart)
                reader->decodeVideoPacket(nullptr, onVideo);
        }
        if (aborted || !lateStart)
            break;
        lateStart = false;
        soughtBefore = true;
        more = true;
        leadIn = pictureBefore(*reader, range, slotOf, packet.get());
        if (aborted)
            return;
        positionAt(reader, fresh, range, packet.get());
        if (aborted)
            return;
    }
    if (aborted)
        return;
    if (!more) { // the source ends in this range: its last picture shows to its end
        converter.finish(toSegments, reader->readEndSeconds());
        std::lock_guard lock(mutex);
        if (videoEndRange < 0 || r < videoEndRange) {
            videoEndRange = r;
            videoEnd = reader->readEnd();
        }
    }
    finishRange(r, segment);
}

} // namespace tw::engine

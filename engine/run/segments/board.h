#pragma once
// The board of a run in segments: the one monitor through which its stages hand work on, and
// the only thing they share. The stages talk to it alone, never to one another, each in a file
// of its own:
//
//   the scan (scan.cpp, thread tw-scan): owns its reader; grows the plan, publishes ranges and
//     segments here as it goes;
//   the range decoders (range_decoder.cpp, threads tw-decode): each owns one reader, its
//     decoder and converter at a time; hands converted pictures to the segments here;
//   the segment encoders (segment_encoder.cpp, threads tw-encode): each owns one encoder,
//     kept from segment to segment; takes a segment's pictures and leaves its packets here;
//   the audio (audio_feed.cpp, thread tw-audio): owns the audio stage; leaves its packets
//     here;
//   the interleaving writer (interleaving_writer.cpp, the run's thread): takes the segments in
//     order and the audio by timestamp, and alone writes into the muxer.
//
// Everything below the mutex is read and written under it (engine/README.md has the lock order
// and why the stages cannot stall).
#include "engine/common/ffmpeg_log.h"
#include "engine/common/run_errors.h"
#include "engine/run/segmented_encode.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tw::engine {

struct SegmentedEncode::State
{
    using Packets = std::vector<Packet>;

    explicit State(SegmentedSetup s)
        : setup(std::move(s)), planner(setup.planInput),
          plan(planner.plan()), videoTimeBase{1, setup.video.fps}, pictures(setup.width, setup.height),
          queuedBytes(std::size_t(plan.decoders), 0), audioEnded(setup.audioStream < 0),
          spool(setup.spoolFolder, setup.spoolOpener),
          handOverBytes(std::min<std::size_t>(setup.spoolBudget / 16, kLargestHandOver))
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
        // Its packets so far, in order, as the encoder handed them over: in memory, or on disk.
        struct Part
        {
            Packets packets;
            std::optional<PacketSpool::Extent> spooled;
            std::size_t counted = 0; // bytes it holds against the budget
        };
        std::deque<Part> parts;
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
    // Every decoder converts into it, every encoder gives back to it: the pictures in flight,
    // bounded by the plan's queues and the encoders' own, whatever the source's length.
    PicturePool pictures;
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
    std::int64_t failedAtMs = 0; // when the error came, on the clock of FFmpeg's lines
    int nextRange = 0;
    int firstUnclaimed = 0;
    int writtenSegments = 0;                      // segments wholly in the file
    int writing = 0;                              // the segment the writer takes its packets from next
    std::atomic<std::int64_t> encodedPictures{0}; // by all encoders, leaving out the warm-ups
    std::deque<Packet> audioQueue;
    bool audioEnded;
    std::int64_t lastAudioPts = AV_NOPTS_VALUE;
    std::int64_t audioQueuedEndMs = 0;
    std::int64_t videoFrontierMs = 0; // where the writer stands in the video
    // Encoded video waiting for the writer: up to the budget in memory, beyond it on disk. The
    // segment the writer takes next stays in memory whatever the budget, outside it: it is
    // written as soon as it is complete.
    PacketSpool spool;
    static constexpr std::size_t kLargestHandOver = 512u << 10;
    const std::size_t handOverBytes; // an encoder hands its packets over at least this often
    std::size_t heldBytes = 0, peakHeldBytes = 0;
    bool videoEnded = false;
    std::jthread scanner;
    // Started with the scan, so that each opens its reader while the plan is being made.
    std::vector<std::jthread> decoderThreads;
    // The video's file, opened once for the scan and every decoder when it can be shared (an
    // MP4's index is as large as its whole sample table), and the files the stages opened.
    // Under the source's lock, taken alone, which is held while the file is opened.
    std::mutex sourceMutex;
    bool sourceOpened = false;
    std::shared_ptr<SharedSource> videoSource;
    int filesOpened = 0;
    bool began = false;
    // Where the reading of each stream ended: the video in the range where the source ended,
    // the audio as its stage tells.
    std::optional<ReadEnd> videoEnd, audioEnd;
    int videoEndRange = -1;

    void fail(const QString& message)
    {
        std::lock_guard lock(mutex);
        if (error.isEmpty()) {
            error = message;
            failedAtMs = ffmpeg_log::clockMs();
        }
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

    // ---- the scan (scan.cpp)

    // What the plan gained goes to the threads: new ranges to the decoders, new segments to
    // them and to the encoders. Under the mutex.
    void publish();
    void scan();
    // Starts the scan and waits for the first segment (SegmentedEncode::begin()).
    bool begin();
    void endScan();
    // Ends the board and waits for the scan, the decoders and the encoders: a run that never
    // began, or one being taken apart. What they encoded counts for nothing then.
    void endWorkers();

    // ---- the range decoders (range_decoder.cpp)

    // The next range to decode, in timeline order, once its start is planned; -1 when none is
    // left. Waits while the ranges ahead of the writer are as many as the decoders and one more.
    int takeRange(SegmentPlan::Range& range);

    // A reader of the video, at the file's start: of the source all of them share when the
    // file is one to share, else of its own. The first one opens the file.
    std::unique_ptr<MediaReader> newReader();
    // The source the video's readers share, the file opened now when no reader has opened it
    // yet; null when the file is not one to share. The audio of the same file is read from it
    // as well, where its index serves the audio too.
    std::shared_ptr<SharedSource> sharedSource();
    // Under sourceMutex: opens the file the first time it is asked, to share it when it is one
    // to share; the reader it opened comes back when it is not, and null otherwise.
    std::unique_ptr<MediaReader> openSourceOnce();
    std::unique_ptr<MediaReader> openVideo(int threads);
    // The reader's video decoder, with `threads` of FFmpeg's.
    void decodeVideo(MediaReader& reader, int threads) const;
    // Puts the reader on the key frame a range starts at; `packet` then holds that key frame.
    void positionAt(std::unique_ptr<MediaReader>& reader, bool& fresh, const SegmentPlan::Range& range,
                    AVPacket* packet);

    // Waits until the plan reaches `slot`; then whether the slot lies past range r's end (or
    // the encode was stopped). Under the mutex.
    bool beyond(std::unique_lock<std::mutex>& lock, int r, std::int64_t slot);
    bool beyond(int r, std::int64_t slot);

    // Hands a picture of range r to its segment (`segment`, the one it is filling, moves on as
    // the pictures do), once the plan reaches it and there is room in the decoder's share. False
    // when the picture lies past the range's end.
    bool place(int decoder, int r, int& segment, Frame frame);

    // Whether the decoder of range r, with `queued` bytes of pictures waiting for the encoders,
    // may add `bytes` more (under the lock): within its own share and the pool of all decoders,
    // both larger for the range being written.
    bool hasRoom(int r, std::size_t queued, std::size_t bytes) const;

    // The range is decoded: once its end is planned, every segment of it not closed yet is.
    void finishRange(int r, int segment);

    void decoder(int id);
    // The picture shown last before the range's start, decoded from the key frame before the
    // range's own (`slotOf` places a timestamp on the grid); empty when there is none to be had.
    Frame pictureBefore(MediaReader& reader, const SegmentPlan::Range& range,
                        const std::function<std::int64_t(std::int64_t)>& slotOf, AVPacket* packet);
    void decodeRange(int id, std::unique_ptr<MediaReader>& reader, bool& fresh, int r,
                     const SegmentPlan::Range& range);

    // ---- the segment encoders (segment_encoder.cpp)

    // One more encoder thread (under the lock). One that cannot be started ends the encode.
    void startEncoder();

    // The earliest segment that has pictures waiting and no encoder yet, or -1 when every
    // segment has one and no more are to come.
    int claim(std::int64_t& start);

    // The segment's next picture, waiting for it; empty when the segment has no more.
    Frame nextFrame(int index);

    // One encoder per worker, kept from one segment to the next while it holds back no
    // picture: its rate control then starts each segment settled, from the segments before.
    struct Worker
    {
        std::unique_ptr<LineRateControl> rate; // outlives the encoder, kept from segment to segment
        std::unique_ptr<StreamEncoder> encoder;
        std::int64_t nextPts = 0; // the encoder's own timestamps run on over its segments
    };

    void encoderWorker();
    std::unique_ptr<StreamEncoder> newEncoder(Worker& worker) const;
    // One more picture of the timeline encoded (or left out by the rate control): the run's
    // count of what it has encoded rises, whatever the order the encoders finish in.
    void countEncoded();
    // Encodes the segment, handing its packets over to the board as they pile up; returns
    // those not handed over yet.
    Packets encodeSegment(Worker& worker, int index, std::int64_t start);
    // The segment's next packets, kept in memory or put on disk as the budget leaves room; the
    // last ones make it complete. Takes the lock, and holds none while on disk.
    void handOver(int index, Packets packets, bool last);
    static std::size_t bytesOf(const AVPacket& packet);

    // ---- the audio (audio_feed.cpp)

    void encodeAudio();

    // ---- the interleaving writer (interleaving_writer.cpp)

    // The writer: segments in order as they complete, interleaved with the audio by timestamp.
    void write();
};

} // namespace tw::engine

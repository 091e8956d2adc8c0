#pragma once
// How a source's video is shared out among the cores: a quick scan of its packets finds the
// source's own key frames, without decoding anything; the timeline is cut into ranges that each
// decoder decodes once, each starting at one of the source's key frames, and into segments that
// the encoders encode side by side, on the profile's key-frame grid from each range's start.
#include "engine/codecs/conversion.h"
#include "engine/media/media_reader.h"
#include "engine/profiles.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tw::engine {

// The key frames of a video stream, in decode order, as its packets tell; while the scan goes
// on, those of the packets read so far.
struct KeyFrameIndex
{
    struct Key
    {
        std::int64_t pts = 0, dts = 0;
    };
    AVRational timeBase{1, 1};
    std::vector<Key> keys;
    std::int64_t packets = 0;
    // The decoding time of the last packet whose timestamps can be trusted (those of a packet
    // are once the packet after it is read); every packet after it is shown later than this.
    std::int64_t lastDts = AV_NOPTS_VALUE;
    // Where the pictures read so far are shown to end, the latest of them.
    std::int64_t endPts = AV_NOPTS_VALUE;
    bool ended = false; // the scan is over: at the end of the file, or where `unusable` says
    // Why the timestamps cannot be trusted for cutting the timeline (they go back, jump, are
    // missing) from the packet after `lastDts` on; empty when they can.
    QString unusable;
};

// Reads every packet of the reader's video stream (the reader is opened for video and left at
// the end of the file); gives up, as unusable, when `stop` is set. `progress`, when given, sees
// the index as it grows: after each key frame, every few packets, and once at the end.
using ScanProgress = std::function<void(const KeyFrameIndex&)>;
KeyFrameIndex scanKeyFrames(MediaReader& reader, const std::atomic<bool>* stop = nullptr,
                            const ScanProgress& progress = {});
using KeyFrameScan = std::function<KeyFrameIndex(MediaReader& reader, const std::atomic<bool>* stop,
                                                 const ScanProgress& progress)>;

struct SegmentPlan
{
    // Slots are frames of the profile's frame-rate grid, counted from the file's start.
    struct Range
    {
        std::int64_t start = 0; // first slot: its key frame's, or a point of the grid just after it
        // Where its decoder starts: the file's beginning, or else the source's last key frame
        // at or before the start; the pictures from there to the start are only references.
        bool fromFileStart = false;
        std::int64_t keyPts = 0, keyDts = 0;
        // FFmpeg's threads in its decoder, by its length; 0 until that is known (or the scan has
        // gone far past its start), and its decoder waits for it.
        int threads = 0;
        // Decoded in order with its timestamps mended, as one stream would be: the rest of a
        // timeline whose timestamps stopped being trustworthy part way.
        bool mended = false;
    };
    struct Segment
    {
        std::int64_t start = 0, end = INT64_MAX; // slots [start, end)
        int range = 0;
    };
    std::vector<Range> ranges;
    std::vector<Segment> segments;
    AVRational timeBase{1, 1};   // of the packet timestamps above
    int decoders = 1;            // ranges decoded at once
    int decoderThreads = 1;      // FFmpeg's threads in each of those decoders
    int encoders = 1;            // segments encoded at once
    int warmUpFrames = 0;        // encoded twice at each segment's start, the first time thrown away
    std::size_t queuedBytes = 0; // converted pictures each decoder may have waiting for encoders
    std::size_t pooledBytes = 0; // the same for all decoders together
    // The same for the decoder of the range being written, so that several encoders work side by
    // side at the front of the timeline, and the file grows at their pace rather than one's; it
    // may go as far over the pool.
    std::size_t frontQueuedBytes = 0;
    std::int64_t longestSegment = 0; // slots in the longest segment that has an end

    bool usable() const { return segments.size() >= 2; }
    std::int64_t rangeEnd(int range) const
    {
        return std::size_t(range) + 1 < ranges.size() ? ranges[std::size_t(range) + 1].start : INT64_MAX;
    }
};

struct PlanInput
{
    std::int64_t durationMs = -1;
    double originSeconds = 0; // the file's start, where slot 0 lies
    int fps = 0;
    int keyFrameInterval = 0; // slots between the profile's key frames
    // The buffer window of the line the video is held to: the rate control of a segment
    // shorter than it has too little room for its key frame (see SeamBudget), so none is
    // planned shorter. 0: no line, as for a plan from the video settings alone.
    int bufferMs = 0;
    int threads = 1;
    std::size_t sourceFrameBytes = 0, outputFrameBytes = 0;
    // What the decoders' frame threads have to do beside the encoders: the source video's bits
    // a second (0: unknown), and whether its pictures are scaled.
    std::int64_t sourceBitRate = 0;
    bool scaled = false;
    // What the encoder costs a pixel of its output against the WMV 8 encoder's (0: the same), as
    // `encoderCost` tells for the profile's codec.
    double encoderCost = 0;
    AVRational timeBase{1, 1}; // of the video packets' timestamps
};

// What encoding a picture with `codec` costs against the WMV 8 encoder at the same size: our WMV 9
// encoder searches quarter pixels and chooses its transforms and levels by rate, and takes about
// three times as long.
double encoderCost(const QString& codec);

// What a run of `video` on `threads` plans with, for the video that `reader` opened.
PlanInput planInput(const MediaReader& reader, const VideoSettings& video, int threads);

// Builds the plan as the scan goes. What does not depend on the source's key frames (encoders,
// decoders, queues, the lengths aimed at) is decided from the input alone; ranges and segments
// are added in timeline order, each only once nothing the scan may still find can change it:
// ranges up to where the scan has read, then the segments within them. Once added, nothing is
// taken back. Pure: the same index gives the same plan however it grew.
class SegmentPlanner
{
  public:
    explicit SegmentPlanner(const PlanInput& input);

    // False when the video is one stream whatever the scan finds: the source is too short, or
    // there are fewer than three threads (two, where the encoders are the slow side).
    bool possible() const { return possible_; }
    // Takes the index as the scan has it now (the same index, grown); true when ranges or
    // segments were added, or a range's threads decided.
    bool extend(const KeyFrameIndex& index);
    // Every range and segment is in: the scan ended, or the video turned out to be one stream
    // (the plan has no segments then).
    bool complete() const { return complete_; }
    const SegmentPlan& plan() const { return plan_; }
    // Slots below this have their segments in the plan.
    std::int64_t plannedEnd() const;
    // FFmpeg's threads for the decoder of a range: by its length, or while its end is not
    // found, by what joining the source's key frames as far apart as the last two would give.
    int threadsFor(std::size_t range) const;

  private:
    std::int64_t slotOf(std::int64_t ts) const;
    std::int64_t startOf(const KeyFrameIndex::Key& key) const;
    void addRange(SegmentPlan::Range range);
    void addSegments(std::int64_t settled);
    std::int64_t aimedFor(std::size_t range) const; // the length aimed at for that range
    // The latest slot at which a key frame of the source still starts the range from `from`
    // instead of a cut at `at`, between key frames, whose decoder decodes `leadIn` slots first.
    std::int64_t keyReach(std::int64_t from, std::int64_t at, std::int64_t leadIn) const;

    PlanInput in_;
    SegmentPlan plan_;
    bool possible_ = false, complete_ = false;
    std::int64_t frames_ = 0, minRange_ = 0, aimedRange_ = 0, segmentLength_ = 0;
    std::int64_t cutStep_ = 1; // the grid segments and cuts are placed on: `g`, or any slot
    // The shortest segment, and the least distance of a range's start from the one before and
    // from the end.
    std::int64_t minSegment_ = 1, nearestRange_ = 1;
    int threadBudget_ = 1, maxRangeThreads_ = 1;
    double decodeShare_ = 1;     // the part of the work that is decoding
    double coresPerDecoder_ = 1; // each decoder's share of the threads
    bool slowEncoders_ = false;  // encoding is most of the work
    bool splitWithoutKeys_ = false;
    std::size_t nextKey_ = 0;    // the first key frame of the index not looked at yet
    KeyFrameIndex::Key lastKey_; // the latest key frame looked at
    bool haveKey_ = false;
    std::int64_t keyGap_ = 0; // slots between the last two key frames looked at
    std::int64_t segmentAt_ = 0, segmentCount_ = 0;
    // Slots from which the ranges are the last round, and the length down to which their last
    // segments are halved.
    std::int64_t lastRound_ = 0, shortestTail_ = 1;
    std::size_t firstOpenRange_ = 0; // ranges from here on have no threads yet
};

// The plan for a source with key frames `index` (the whole index, as at the end of its scan);
// unusable (no segments) when the source is too short, its timestamps cannot be trusted from
// the start or there is one thread only: then the video is one stream.
SegmentPlan planSegments(const KeyFrameIndex& index, const PlanInput& input);

// The plan for the video of `videoPath` encoded with `video` on `threads`, held to a line with
// a buffer window of `bufferMs`, as a run of a profile plans it: the source's key frames from
// a scan of its packets, on a reader of its own. Unusable for short sources, one thread, or
// timestamps that cannot be trusted.
SegmentPlan planSegmentedEncode(const QString& videoPath, const VideoSettings& video, int threads,
                                const std::atomic<bool>* stop = nullptr,
                                int bufferMs = ProfileSpec::kDefaultBufferMs);

// The picture size the profile asks for, or the source's own as it is shown (upright, square
// pixels).
FrameSize outputSize(const VideoSettings& video, const AVStream* source);

// The threads this process may run on: fewer than the machine has when it is confined to some.
int availableThreads();

// The threads this run may use for a setting of `requested` (0: as many as this process may run
// on).
int resolveWorkers(int requested);

} // namespace tw::engine

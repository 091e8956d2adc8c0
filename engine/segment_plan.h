#pragma once
// How a source's video is shared out among the cores: a quick scan of its packets finds the
// source's own key frames, without decoding anything; the timeline is cut into ranges that each
// decoder decodes once, each starting at one of the source's key frames, and into segments that
// the encoders encode side by side, on the profile's key-frame grid from each range's start.
#include "engine/media_reader.h"
#include "engine/profiles.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace tw::engine {

// The key frames of a video stream, in decode order, as its packets tell.
struct KeyFrameIndex
{
    struct Key
    {
        std::int64_t pts = 0, dts = 0;
    };
    AVRational timeBase{1, 1};
    std::vector<Key> keys;
    std::int64_t packets = 0;
    // Why the timestamps cannot be trusted for cutting the timeline (they go back, jump, are
    // missing); empty when they can.
    QString unusable;
};

// Reads every packet of the reader's video stream (the reader is opened for video and left at
// the end of the file); gives up, as unusable, when `stop` is set.
KeyFrameIndex scanKeyFrames(MediaReader& reader, const std::atomic<bool>* stop = nullptr);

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
        int threads = 0; // FFmpeg's threads in its decoder; 0: decoderThreads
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
    int threads = 1;
    std::size_t sourceFrameBytes = 0, outputFrameBytes = 0;
};

// The plan for a source with key frames `index`; unusable (no segments) when the source is too
// short, its timestamps cannot be trusted or there is one thread only: then the video is one
// stream.
SegmentPlan planSegments(const KeyFrameIndex& index, const PlanInput& input);

// The plan for the video of `videoPath` encoded with `video` on `threads`: the source's key frames
// from a scan of its packets, on a reader of its own. Unusable for short sources, one thread,
// or timestamps that cannot be trusted.
SegmentPlan planSegmentedEncode(const QString& videoPath, const VideoSettings& video, int threads,
                                const std::atomic<bool>* stop = nullptr);

// The picture size the profile asks for, or the source's own.
std::pair<int, int> outputSize(const VideoSettings& video, int sourceWidth, int sourceHeight);

// The threads this run may use for a setting of `requested` (0: as many as this process may run
// on).
int resolveWorkers(int requested);

} // namespace tw::engine

#pragma once
// Video encoded on every core: the timeline is cut into segments that start on the profile's
// key-frame grid, and each worker encodes whole segments with its own demuxer, decoder,
// converter and encoder. A key frame resets the Windows Media Video encoder's state and every
// encoder instance with the same settings writes the same stream header, so the segments join
// into one stream. Audio is encoded once, on its own thread, over the whole timeline; the run's
// thread writes both in timestamp order.
#include "engine/asf_writer.h"
#include "engine/conversion.h"
#include "engine/media_reader.h"
#include "engine/profiles.h"
#include "engine/stream_encoder.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace tw::engine {

// Segment i covers the frame slots [i * length, (i + 1) * length) of the profile's frame-rate
// grid; the last one runs on to the end of the source. No plan (count 0) means one stream.
struct SegmentPlan
{
    std::int64_t length = 0;
    int count = 0;
    std::int64_t start(int i) const { return i * length; }
    std::int64_t end(int i) const { return i + 1 >= count ? INT64_MAX : (i + 1) * length; }
};

// A plan for a source of `durationMs` on `workers` threads, with a key frame every
// `keyFrameInterval` slots; count 0 when the source is too short to be worth splitting.
SegmentPlan planSegments(std::int64_t durationMs, int fps, int keyFrameInterval, int workers);

// The video workers for a setting of `requested` (0: as many as the hardware has threads).
int resolveWorkers(int requested);

struct SegmentedSetup
{
    QString videoPath;
    VideoSettings video;
    int width = 0, height = 0;
    bool globalHeader = false;
    QByteArray streamHeader; // what the output's video stream was set up with
    SegmentPlan plan;
    int workers = 1;
    AsfWriter* writer = nullptr;
    int videoStream = -1;
    // The audio side, when there is one: its own reader, opened for audio only.
    int audioStream = -1;
    MediaReader* audioReader = nullptr;
    AudioConverter* audioConverter = nullptr;
    StreamEncoder* audioEncoder = nullptr;
    QString sourceNames; // for messages
};

class SegmentedEncode
{
  public:
    explicit SegmentedEncode(SegmentedSetup setup);
    ~SegmentedEncode();
    SegmentedEncode(const SegmentedEncode&) = delete;
    SegmentedEncode& operator=(const SegmentedEncode&) = delete;

    // The whole encode, on the run's thread, which is also the one writing to the muxer. Ends at
    // the source's end, on requestStop() or at the first failure, having written the segments
    // that were contiguous then. Returns the failure's message, empty when there was none.
    QString run();
    void requestStop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tw::engine

#pragma once
// Video encoded on every core. The timeline is cut into ranges, each decoded once from one of
// the source's own key frames (SegmentPlan) by one decoder that may use FFmpeg's frame threads,
// and converted on that decoder's thread; its pictures go to its segments, which the encoders
// encode side by side, each segment starting with a key frame where the single stream has one.
// The encode starts at once: the scan of the source's packets runs beside it on a thread of its
// own, and the plan grows as the scan goes (SegmentPlanner); a decoder takes a range once its
// start is planned and a picture past what is planned waits for the plan to reach it.
// A key frame resets the Windows Media Video encoder's state and every encoder instance with the
// same settings writes the same stream header, so the segments join into one stream. The audio
// goes through an AudioStage, in a few chunks side by side, and comes out as one stream
// would give it; the run's thread writes both in timestamp order. Each stage is a file of
// segments/, and they meet only on the board (segments/board.h).
#include "engine/codecs/conversion.h"
#include "engine/codecs/rate_control.h"
#include "engine/codecs/stream_encoder.h"
#include "engine/media/asf_writer.h"
#include "engine/media/media_reader.h"
#include "engine/profiles.h"
#include "engine/run/segment_plan.h"
#include "engine/run/segments/packet_spool.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace tw::engine {

struct SegmentedSetup
{
    QString videoPath;
    std::shared_ptr<const ProbedStreams> probed; // what probing videoPath found, for its readers
    VideoSettings video;
    int width = 0, height = 0;
    bool globalHeader = false;
    QByteArray streamHeader; // what the output's video stream was set up with
    PlanInput planInput;
    AsfWriter* writer = nullptr;
    int videoStream = -1;
    // The audio side, when there is one: its own reader, opened for audio only.
    int audioStream = -1;
    MediaReader* audioReader = nullptr;
    std::shared_ptr<const ProbedStreams> audioProbed;
    AudioConverter* audioConverter = nullptr;
    StreamEncoder* audioEncoder = nullptr;
    QString sourceNames; // for messages
    KeyFrameScan scan;   // the scan of the video's packets; empty: scanKeyFrames
    // Where the milliseconds of pictures encoded go, as the encoders encode them (RunStatus).
    std::atomic<std::int64_t>* encodedMs = nullptr;
    // The profile's line, when the video is to keep to it: each encoder has a rate control of
    // its own, and the segments share one buffer by the boundaries it fixes.
    std::optional<RateLine> line;
    // Encoded video waiting for the writer is kept in memory up to this many bytes, the rest on
    // disk in a temporary file in `spoolFolder` (the system's temporary folder when empty);
    // `spoolOpener`, when given, opens that file instead.
    std::size_t spoolBudget = 16u << 20;
    QString spoolFolder;
    PacketSpool::Opener spoolOpener;
};

class SegmentedEncode
{
  public:
    explicit SegmentedEncode(SegmentedSetup setup);
    ~SegmentedEncode();
    SegmentedEncode(const SegmentedEncode&) = delete;
    SegmentedEncode& operator=(const SegmentedEncode&) = delete;

    // Starts the scan of the video on a thread of its own and waits until the plan has its
    // first segment, or the scan ended or was stopped with none. False: the video is better
    // encoded as one stream (too short, or timestamps that fail from the start); nothing but the
    // scan was started, and it has ended.
    bool begin();
    // After a begin() that returned true, before run(): whether the setup's reader of the audio
    // may go. When the audio is the video's file's, and the source the video's readers share
    // serves it too, the audio is read from that source instead, whose index is the file's one,
    // and the setup's reader is not used any more.
    bool releaseAudioReader();
    // The whole encode after a begin() that returned true, on the run's thread, which is also
    // the one writing to the muxer. Ends at the source's end, on requestStop() or at the first
    // failure, having written the segments that were contiguous then. Returns the failure's
    // message, empty when there was none.
    QString run();
    // When that failure came, on the clock of FFmpeg's lines (ffmpeg_log::clockMs()); 0 when
    // none did.
    std::int64_t failedAtMs() const;
    void requestStop();
    // After run(): where the readers that came to the end of the video and of the audio ended,
    // and why; none for a stream whose end no reader reached (a stop).
    std::vector<ReadEnd> readEnds() const;
    // The pictures its decoders converted into, for all its segments: how many it made is the
    // most that were in flight at once.
    const PicturePool& pictures() const;
    // The files its scan and decoders opened of the video, and what the source they share held,
    // when the file is one to share.
    struct Sources
    {
        int filesOpened = 0;
        std::optional<SharedSource::Facts> video;
    };
    Sources sources() const;
    // How much of its encoded video waited on disk, and the most that waited in memory at once
    // against the budget.
    struct Spooling
    {
        std::int64_t spooledBytes = 0;
        std::size_t peakHeldBytes = 0;
        bool open = false; // the spool's file still open
    };
    Spooling spooling() const;

    // The board its stages meet on (segments/board.h); named here so that each stage can be
    // tried alone on a board set up by hand.
    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace tw::engine

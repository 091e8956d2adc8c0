#pragma once
// Demuxing and decoding: one source file, its best audio and video streams, decoded frames out.
#include "engine/common/ffmpeg_owners.h"
#include "engine/media/read_faults.h"
#include "engine/media/stream_input.h"
#include "engine/media/timeline.h"

#include <QString>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace tw::engine {

// What probing a file found of its streams, for further readers of the same file: they open it
// without probing it again, which decodes its first pictures (tens of milliseconds for a large
// one, for every decoder of a segmented run). Read-only once made, so any thread may share it.
class ProbedStreams
{
  public:
    explicit ProbedStreams(const AVFormatContext* probed, int videoIndex, int audioIndex);
    ~ProbedStreams();
    ProbedStreams(const ProbedStreams&) = delete;
    ProbedStreams& operator=(const ProbedStreams&) = delete;

  private:
    friend class MediaReader;
    struct Stream
    {
        AVCodecParameters* parameters = nullptr;
        AVRational timeBase{0, 1}, averageRate{0, 0}, realRate{0, 0}, sampleAspect{0, 1};
        std::int64_t startTime = 0, duration = 0;
    };
    std::vector<Stream> streams_;
    std::int64_t startTime_ = 0, duration_ = 0, bitRate_ = 0;
    int videoIndex_ = -1, audioIndex_ = -1;
};

// Where a reader's reading of its file ended, and why when it ended before the file's end.
struct ReadEnd
{
    QString path;
    double endSeconds = 0;         // after the file's start; NaN when nothing was read
    QString problem;               // empty when the reader came to the end of the file
    std::int64_t announcedMs = -1; // the duration the file announces; -1 when it does not
    // Its timestamps broke or strayed and were mended: the duration announced counts what they
    // jumped.
    bool mended = false;
    // Its pictures carried no timestamps and the file no frame rate: they were timed at this
    // many a second, as a guess; 0 when they were not.
    int guessedFrameRate = 0;
};

// A source's opening ended by a stop before its streams were found: nothing was read of it.
struct OpeningStopped
{
};

class SharedSource;

class MediaReader
{
  public:
    // Opens the file and finds its streams; throws EngineError(SourceUnreadable) naming the file.
    // With `probed` (from another reader of the same file) the streams are taken from there, as
    // long as the file still has the same ones.
    // With `stop`, once it is set every read under way returns at once (libavformat's interrupt)
    // and the reader takes it for the end of the file. With `openingStop`, the opening itself
    // ends once that one is set (a pipe that stalls before its streams are known), and throws
    // OpeningStopped.
    explicit MediaReader(const QString& path, std::shared_ptr<const ProbedStreams> probed = nullptr,
                         const std::atomic<bool>* stop = nullptr,
                         const std::atomic<bool>* openingStop = nullptr);
    // A reader of a stream a SharedSource reads (its first stream, or of `type` when it
    // serves that too), at a place of its own in the file: it opens nothing, and holds no more
    // of the file than a batch of packets.
    explicit MediaReader(std::shared_ptr<SharedSource> source, AVMediaType type = AVMEDIA_TYPE_UNKNOWN);
    ~MediaReader();
    MediaReader(const MediaReader&) = delete;
    MediaReader& operator=(const MediaReader&) = delete;
    // What this reader found of the file's streams.
    std::shared_ptr<const ProbedStreams> probedStreams() const;
    // Whether it took them as handed over, without probing the file.
    bool tookStreams() const { return tookStreams_; }
    // Standard input ("-"), a named pipe or a device: read once, in order; it cannot be opened
    // again nor sought in.
    bool isStream() const { return stream_; }

    bool hasVideo() const { return videoIndex_ >= 0; }
    bool hasAudio() const { return audioIndex_ >= 0; }
    // Opens the decoders of the streams asked for and leaves the others unread. `decoderThreads`
    // 0 lets each decoder use as many threads as it can.
    void open(bool video, bool audio, int decoderThreads = 0);
    // Opens the video decoder too, with `decoderThreads`, before anything is read, or again just
    // before a seek: the file and its index stay as they are, and the audio's decoder as it was
    // opened.
    void openVideo(int decoderThreads);
    bool decodesVideo() const { return videoDecoder_ != nullptr; }
    bool decodesAudio() const { return audioDecoder_ != nullptr; }

    AVCodecContext* videoDecoder() const { return videoDecoder_.get(); }
    AVCodecContext* audioDecoder() const { return audioDecoder_.get(); }
    AVStream* videoStream() const { return format_->streams[videoIndex_]; }
    AVStream* audioStream() const { return format_->streams[audioIndex_]; }
    // The file's own tags (title, artist...); a stream's are on its AVStream.
    const AVDictionary* fileTags() const { return format_->metadata; }
    // Where the file's timeline begins, in seconds; both streams are placed against it.
    double startSeconds() const;
    // The whole file's duration in milliseconds, or -1 when the file does not say.
    std::int64_t durationMs() const;
    // The same, but no longer than the file's bytes can hold at kLeastBytesPerSecond: what is
    // planned by the duration (segments, chunks of sound) never follows a header that lies.
    std::int64_t plausibleDurationMs() const;
    static constexpr std::int64_t kLeastBytesPerSecond = 500;
    // Bits a second of the video stream as the file tells, or of the whole file; 0 when unknown.
    std::int64_t videoBitRate() const;
    const QString& path() const { return path_; }

    using FrameSink = std::function<void(AVFrame*)>;
    // Reads one packet and hands every frame it decodes to its sink; at the end of the file it
    // drains the decoders and returns false. Damage is read past: a packet that does not decode
    // is skipped, a read that fails is tried again further on, and only a read error that
    // persists ends the file early (readEnd() then says why). The timestamps are mended into
    // one continuous timeline first (TimelineMender). Every video frame carries its stream's
    // sample aspect ratio and display matrix.
    bool step(const FrameSink& onVideo, const FrameSink& onAudio);

    // Whether the format's timestamps may break (MPEG-TS, MPEG-PS): then only reading the whole
    // file in order gives the mended timeline.
    bool timelineMayBreak() const;
    // Where the packets read so far end, by step() or readVideoPacket(), in seconds on the
    // file's (mended) clock; NaN before the first.
    double readEndSeconds() const;
    // Where reading ended so far, by step() or readVideoPacket(), and why.
    ReadEnd readEnd() const;
    // Pictures decoded without a timestamp, timed one frame after the picture before; and
    // whether the stream's frame rate was not known either, so that they were timed at
    // kUnknownFrameRate.
    std::int64_t untimedPictures() const { return untimedPictures_; }
    bool frameRateGuessed() const { return rateGuessed_; }
    static constexpr int kUnknownFrameRate = 25;
    // The video stream's frame rate as the file tells it; 0/1 when it does not.
    AVRational videoFrameRate() const;

    // Moves the reading position to the video key frame at or before `seconds` (on the file's
    // own clock) and forgets what the decoders held. False when the file cannot seek there.
    bool seekVideo(double seconds);
    // The same on the audio stream: to the audio packet at or before `seconds`.
    bool seekAudio(double seconds);

    // Packet by packet, for a caller that picks what to decode (the segment workers, the key-frame
    // scan): the next packet of the video stream, false at the end of the file; and the decoding
    // of one such packet (nullptr drains the decoder, which a later seekVideo() resets).
    bool readVideoPacket(AVPacket* packet);
    void decodeVideoPacket(const AVPacket* packet, const FrameSink& onVideo);

  private:
    bool takeStreams(const ProbedStreams& probed);
    // Reads the packets of the streams with a decoder open, and leaves the others unread.
    void readDecodedStreams();
    std::mutex* demuxing() const;
    void readPacket();
    // Whether a read that failed with `error` is the end of the input; a failure of the file
    // itself (a failing disk) is, and readEnd() then tells it.
    bool inputEnded(int error);
    bool seekStream(int index, double seconds);
    void decode(AVCodecContext* decoder, const AVPacket* packet, const FrameSink& sink, int& failures);
    void timeVideoFrame(AVFrame* frame);
    // Throws when the timeline has run to `endSeconds`, further than the bytes read so far can
    // hold at half kLeastBytesPerSecond, and kPaceSlackSeconds more.
    void checkPace(double endSeconds) const;
    static constexpr double kPaceSlackSeconds = 120;

    static int interrupted(void* reader);

    // Where the input's bytes stand after the read last handed out, and how that read ended.
    struct InputState
    {
        std::int64_t at = -1; // -1: not known
        bool atEnd = false;   // the I/O layer came to the end of the input, or to a read refused
        int error = 0;        // why the I/O layer refused a read; 0 when it did not
        std::int64_t size = -1;
    };
    InputState inputState() const;
    static InputState inputStateOf(AVIOContext& io);
    // The next packet of the file: straight from the demuxer, or for a reader of a shared
    // source, from the batch it took last (taking the next batch when that one is done).
    int demux(AVPacket* packet);
    // The one stream a reader of a shared source reads.
    int sharedStream() const { return videoIndex_ >= 0 ? videoIndex_ : audioIndex_; }

    QString path_;
    const std::atomic<bool>* stop_ = nullptr;
    const std::atomic<bool>* openingStop_ = nullptr;  // until opened_
    bool opened_ = false;                             // the stop interrupts reads from then on
    std::unique_ptr<read_faults::FaultyFile> faulty_; // outlives input_, which reads through it
    std::unique_ptr<StreamInput> streamInput_;        // the same, for a pipe
    InputFile input_;
    AVFormatContext* format_ = nullptr; // input_, or the shared source's
    // For a reader of a shared source: the packets it took of it and not yet handed out, each
    // with the input's state after it was read (the last one may be a read that failed).
    friend class SharedSource;
    struct Taken
    {
        Packet packet; // empty for a read that failed
        int error = 0;
        InputState input;
    };
    std::shared_ptr<SharedSource> shared_;
    std::deque<Taken> taken_;
    InputState handedOut_;                       // of the last one handed out
    std::int64_t lastTakenDts_ = AV_NOPTS_VALUE; // of the shared stream's last packet taken
    bool takesFromStart_ = true;                 // nothing taken since the file's start (no seek either)
    int videoIndex_ = -1;
    int audioIndex_ = -1;
    CodecContext videoDecoder_;
    CodecContext audioDecoder_;
    Packet packet_ = makePacket();
    std::unique_ptr<TimelineMender> timeline_;
    std::deque<Packet> ready_; // read and mended, not yet decoded
    bool ended_ = false;       // nothing more to read
    // Where the packets of readVideoPacket() end; NaN before the first.
    double videoPacketsEnd_ = std::numeric_limits<double>::quiet_NaN();
    QString readProblem_;
    Frame frame_ = makeFrame();
    std::int64_t nextVideoTs_ = AV_NOPTS_VALUE; // where the last picture decoded ends
    std::int64_t untimedPictures_ = 0;
    bool rateGuessed_ = false;
    int videoFailures_ = 0;
    int audioFailures_ = 0;
    bool drained_ = false;
    bool tookStreams_ = false;
    bool stream_ = false;
};

// One open file whose demuxer, and with it the file's index, the readers of its video and of
// its audio share, each at a place of its own: the range decoders of a run in segments, its
// scan and the audio's chunk readers. An MP4's index is its whole sample table, megabytes for an
// hour of video and sound, which a demuxer of its own would give every reader. The demuxer is
// used under the source's lock, a batch of packets of one reader's stream at a time, the other
// streams left unread; when another reader moved it meanwhile, it is put back first on the
// packet after the last one the reader took, which the index tells. Only the MP4 family is
// shared, where the index holds every packet in decoding order with a time of its own; other
// files give each reader a demuxer of its own as before.
class SharedSource
{
  public:
    // The file a reader just opened (no decoder open yet), for readers of its best stream of
    // `type` (video or audio), its first stream, and of the other of the two as well where the
    // index serves that one too: the source takes the reader over, and its stop stops every read
    // of the source. Null when the file is not one to share for `type`: then the reader is left
    // to the caller as it was, or reset when it had to be read from.
    static std::shared_ptr<SharedSource> open(std::unique_ptr<MediaReader>& reader, AVMediaType type);
    ~SharedSource();
    SharedSource(const SharedSource&) = delete;
    SharedSource& operator=(const SharedSource&) = delete;
    // Whether it has readers for the file's best stream of `type`.
    bool serves(AVMediaType type) const;

    // A batch ends after this many packets, or once it holds this many bytes.
    static constexpr int kBatchPackets = 32;
    static constexpr int kBatchBytes = 1 << 20;

    // What the source has held and done so far.
    struct Facts
    {
        int readers = 0;                 // readers made of it
        int secondReaders = 0;           // of them, those of its second stream
        std::int64_t indexEntries = 0;   // of its first stream: the one index of the file
        std::size_t mostPacketsHeld = 0; // by one reader at once
        std::int64_t putBack = 0;        // times the demuxer was put back for a reader
        std::int64_t packetsSkipped = 0; // read again on the way to where a reader was
    };
    Facts facts() const;

  private:
    friend class MediaReader;
    SharedSource() = default;
    // Takes the reader's next batch.
    void take(MediaReader& reader);
    // Under the lock: reads the reader's batch on from where the demuxer is, after `first`; and
    // gives the reader one packet or failure, as read.
    void fill(MediaReader& reader, Packet first);
    void hand(MediaReader& reader, Packet packet, int error);
    const QString& path() const;
    // Moves the demuxer for the reader, and takes its first batch from there.
    bool seek(MediaReader& reader, int stream, std::int64_t target);
    // Puts the demuxer on the reader's next packet and reads it; false when the file ended or a
    // read failed first (the failure is then what the reader takes).
    bool putBack(MediaReader& reader, Packet& first);
    MediaReader::InputState inputNow() const;
    // Leaves every stream but `stream` unread from here on.
    void readOnly(int stream);

    mutable std::mutex mutex_;
    std::unique_ptr<MediaReader> host_; // the file open, never read from itself
    AVFormatContext* format_ = nullptr;
    int stream_ = -1;                 // the first stream, of the type it was opened for
    int second_ = -1;                 // the other of the best video and audio streams, when served too
    int reading_ = -1;                // the stream the demuxer reads now
    const MediaReader* at_ = nullptr; // whose place the demuxer is at
    Facts facts_;
};

} // namespace tw::engine

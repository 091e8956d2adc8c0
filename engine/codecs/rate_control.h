#pragma once
// Rate control for a line of fixed bandwidth. A profile is named for a line (56 Kbps, 1 Mbps);
// the file must play over it with the profile's buffer without stalling. The client's buffer is
// modelled in the order the file sends its data: no stretch of the buffer window's length may
// carry more than the line delivers in it. The sound is constant bit rate and takes its share
// first; the video's quantizer is chosen picture by picture to keep the rest within the window,
// and a picture that would not fit even at the coarsest quantizer is left out.
//
// One VideoRateControl belongs to one video encoder and is used on that encoder's thread only.
#include "engine/codecs/seam_budget.h"
#include "engine/codecs/stream_encoder.h"
#include "engine/media/asf_bandwidth.h"
#include "engine/profiles.h"

#include <climits>
#include <cstdint>
#include <deque>
#include <vector>

extern "C" {
struct AVFrame;
}

namespace tw::engine {

// The ASF file's framing of its data, as FFmpeg's muxer writes it: fixed-size data packets, each
// with a header, and a payload header for each piece of a media object in them.
struct AsfFraming
{
    static constexpr int kPacketBytes = 3200;      // the muxer's own, kept from 256 Kbps up
    static constexpr int kPacketHeaderBytes = 14;  // with the multiple-payloads flags and padding length
    static constexpr int kPayloadHeaderBytes = 17; // stream, object number, offset, replicated data, length
    // The bytes the line carries for a media object of `bytes`: its data, a payload header for
    // each packet it is spread over, and its share of those packets' headers.
    static double carried(double bytes, int packetBytes = kPacketBytes);
    // The data packets for a line: about a tenth of a second of it each, so that a buffer window
    // holds many of them and where one falls shifts no window's load by much; the muxer's own
    // size from about 256 Kbps up.
    static int packetBytesFor(int lineBitsPerSecond);
};

// What a profile's line leaves its video, and the window it is held over.
struct RateLine
{
    double videoBytesPerSecond = 0; // framing included
    // What more the sound's framing takes while no picture is sent: its packets, padded, alone.
    double soundAloneBytesPerSecond = 0;
    int windowMs = ProfileSpec::kDefaultBufferMs;
    int fps = 0;
    int keyFrameMs = 0; // a key frame at least this often
    int width = 0, height = 0;
    int packetBytes = AsfFraming::kPacketBytes;
    // What the line's encoder makes of a picture against FFmpeg's Windows Media Video encoders at
    // the same quantizer: where the models start before the first pictures tell.
    double bytesShare = 1;
    // The finest quantizer worth its bits. FFmpeg's Windows Media Video encoders make pictures at
    // 1 that are about twice those at 2 and no better (a little worse on test charts), so their
    // finest is 2.
    int finestQ = 2;
};

// The bytesShare of our own WMV 9 encoder ("wmv3"): on camera pictures 0.3 to 0.5 of what
// FFmpeg's WMV 8 makes at quantizers 4 to 16, with its non-uniform quantizer and its levels
// chosen by rate and distortion.
inline constexpr double kWmv9BytesShare = 0.4;
// Our WMV 9 encoder's finest: at PQINDEX 1 its pictures are 1.5 to 1.7 times those at 2 and
// 2 to 4 dB better on camera pictures and fine texture, about what each step coarser gives up.
inline constexpr int kWmv9FinestQ = 1;

// The line of `spec`, less its sound when the file has it: the audio encoder's packets at their
// constant rate, each in its own payload, whole in one data packet (the packet before is closed
// when one does not fit).
RateLine rateLineFor(const ProfileSpec& spec, int width, int height, bool withAudio);
// What the file's header says of that line, for a file of video and sound as given (in that
// order of streams).
BandwidthDeclaration bandwidthDeclarationFor(const ProfileSpec& spec, bool withVideo, bool withAudio);
// The sound's share of the line in bytes per second, framing included; 0 without sound. `alone`:
// in data packets of its own, with no pictures to fill out what its blocks leave.
double audioLineBytesPerSecond(const ProfileSpec& spec, bool alone = false);
// The samples in one audio packet of the profile's codec and rate, as FFmpeg's encoder makes them.
int audioFrameSamples(const AudioSettings& audio);

// The client's buffer: the media objects sent, each with its time and the bytes the line carries
// for it. Every stretch of `windowMs` holds at most `capacity` bytes; times are the file's own
// milliseconds, so a stretch (t - window, t] is the one the file can be measured by.
class BufferWindow
{
  public:
    BufferWindow(double capacityBytes, int windowMs) : capacity_(capacityBytes), windowMs_(windowMs) {}
    // The bytes in (timeMs - window, timeMs]; what came before is forgotten, so times only rise.
    double occupancy(std::int64_t timeMs);
    double room(std::int64_t timeMs) { return capacity_ - occupancy(timeMs); }
    void add(std::int64_t timeMs, double bytes);
    // Of what is held now, what a window ending at `laterMs` will still hold.
    double heldAt(std::int64_t laterMs) const;
    // The most each picture from `timeMs` on (one every `frameMs`) may take alike so that every
    // window ending within the next window's length holds at most `level`: less than the level's
    // share while something large (a key frame, a cut) is still held.
    double steadyRoom(std::int64_t timeMs, double level, double frameMs) const;
    double capacity() const { return capacity_; }
    int windowMs() const { return windowMs_; }

    struct Sent
    {
        std::int64_t timeMs;
        double bytes;
    };
    // Oldest first; it may still hold what has left the window since it was last asked.
    const std::deque<Sent>& sent() const { return sent_; }

  private:
    std::deque<Sent> sent_;
    double inWindow_ = 0;
    double capacity_;
    int windowMs_;
};

// How much a picture has to say: the mean difference between neighbouring samples (what a key
// frame codes) and from the picture the encoder coded last (what a predicted one codes).
struct PictureActivity
{
    double spatial = 1;
    double temporal = 1;
};

class ActivityMeter
{
  public:
    // Measures a planar 8-bit picture against the one kept last.
    PictureActivity measure(const AVFrame& picture);
    // The picture measured last is the one the encoder codes: the next is measured against it.
    void keep() { kept_.swap(current_); }

  private:
    std::vector<std::uint8_t> kept_, current_;
};

// Gives every 8 x 8 block of a planar 4:2:0 picture its mean: what is left of a picture whose
// detail no quantizer can carry over the line, the outline of its scene still moving.
void flattenPicture(AVFrame& picture);

class VideoRateControl
{
  public:
    explicit VideoRateControl(const RateLine& line);

    struct Choice
    {
        bool skip = false; // leave the picture out: the one before it stays on screen
        bool key = false;
        int qscale = 0; // the line's finest (1 or 2) to 31 (coarsest)
        // Owed as the one picture of its second, it would not fit even at the coarsest
        // quantizer: it is coded flattened (flattenPicture), which costs next to nothing.
        bool flatten = false;
    };
    static constexpr int kCoarsestQ = 31;

    // Chooses for the picture shown at `timeMs`; `keyAsked` when the caller needs a key frame
    // there. Times must rise.
    Choice choose(std::int64_t timeMs, const PictureActivity& activity, bool keyAsked = false);
    // What the encoder made of the picture last chosen (not skipped).
    void coded(std::int64_t timeMs, int bytes, bool key);
    // A picture coded out of the order it was chosen in (a B picture after its next anchor):
    // its bytes count in the window and against the rate, and teach the models nothing.
    void codedAside(std::int64_t timeMs, int bytes);

    // A segment of a stream encoded in parts starts at `startMs` and ends at `endMs` (INT64_MAX:
    // the stream's end); `afterSeam` unless it starts the stream. The parts share one buffer by
    // the contract of SeamBudget at each seam: the window before a segment is taken to hold what
    // the segment before may at most have left in it, and every segment leaves its end so.
    // What the pictures cost (the models) carries over from the segments before.
    void startSegment(std::int64_t startMs, std::int64_t endMs, bool afterSeam = true);

    int skipped() const { return skipped_; }
    const BufferWindow& window() const { return window_; }
    const RateLine& line() const { return line_; }

  private:
    struct Model
    {
        double bytesPerActivity = 0; // at quantizer q, the picture's bytes over its activity
        int q = 0;
        bool known = false;
    };
    double predict(const Model& model, int q, double activity) const;
    double predictInter(int q, const PictureActivity& activity) const;
    int quantizerFor(double targetBytes, const PictureActivity& activity, bool key) const;
    double keySpacingMs() const; // from the last key frame to the next

    RateLine line_;
    BufferWindow window_;
    SeamBudget seam_;
    double bytesPerMs_; // the video's share, less a margin for the models' errors
    double frameMs_;
    double floorBytes_; // what the smallest picture still takes
    Model intra_, inter_;
    double deficit_ = 0; // bytes written beyond the share so far
    std::int64_t lastChoiceMs_ = -1, lastCodedMs_ = -1, lastKeyMs_ = -1;
    std::int64_t segmentEndMs_ = INT64_MAX;
    double meanTemporal_ = 0;
    double meanWeightRoot_ = 0; // of the square roots of the temporal activity
    double hitRatio_ = 1.0;     // what the pictures came to against their targets, lately
    bool lastWasCut_ = false;
    // The quantizer of the picture coded last when it was a key frame (past the coarsest:
    // flattened), else 0.
    int afterKeyQ_ = 0;
    double pendingTarget_ = 0; // the target of the picture chosen last, when it was met by choice
    double meanSpatial_ = 0;   // of the key frames
    double meanInterQ_ = 0;
    int lastInterQ_ = 0;
    int interTested_ = 0; // predicted pictures that tested the model
    Choice pending_{};
    PictureActivity pendingActivity_{};
    double pendingBytes_ = 0;  // what the models made of the picture chosen last
    double errorFactor_ = 1.0; // how far short they have fallen lately, at least 1
    int skipped_ = 0;
};

// The encoder's hook for the line: measures each picture, lets VideoRateControl choose, and
// tells it of what came out. Times are the encoder's own (1/fps), in the file's milliseconds.
class LineRateControl final : public RateControl
{
  public:
    explicit LineRateControl(const RateLine& line) : line_(line), rate_(line) {}
    PictureChoice choose(const AVFrame& picture) override;
    void coded(const AVPacket& packet) override;
    const VideoRateControl& rate() const { return rate_; }
    const RateLine& line() const { return line_; }
    // In the encoder's own timestamps: see VideoRateControl::startSegment.
    void startSegment(std::int64_t startPts, std::int64_t endPts, bool afterSeam = true);

  private:
    std::int64_t toMs(std::int64_t pts) const;
    RateLine line_;
    VideoRateControl rate_;
    ActivityMeter meter_;
};

} // namespace tw::engine

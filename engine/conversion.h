#pragma once
// Conversion to the profile: video scaled and placed on the profile's frame-rate grid, audio
// resampled and cut into the encoder's fixed-size frames.
#include "engine/ffmpeg_owners.h"

#include <functional>

namespace tw::engine {

using FrameOut = std::function<void(Frame)>;

class VideoConverter
{
  public:
    // Frames come out in the time base 1/fps, slot n at n / fps seconds after `originSeconds`.
    VideoConverter(AVRational sourceTimeBase, double originSeconds, int width, int height, int fps);

    void push(const AVFrame* decoded, const FrameOut& out);
    // Fills the grid up to the end of the last frame.
    void finish(const FrameOut& out);

  private:
    Frame convert(const AVFrame* decoded);
    void emitUpTo(std::int64_t slot, const FrameOut& out);

    AVRational sourceTimeBase_;
    double origin_;
    int width_, height_, fps_;
    Scaler scaler_;
    int scalerWidth_ = 0, scalerHeight_ = 0, scalerFormat_ = -1;
    Frame pending_;               // the latest frame, waiting for its slots
    std::int64_t nextSlot_ = 0;   // the next slot of the grid to fill
    double pendingEnd_ = 0;       // where the pending frame ends, in slots
    double lastSeconds_ = -1e300; // time of the last frame, for frames without a timestamp
};

class AudioConverter
{
  public:
    // Frames of `frameSize` samples come out in the time base 1/sampleRate.
    AudioConverter(AVRational sourceTimeBase, double originSeconds, AVSampleFormat format, int sampleRate,
                   int channels, int frameSize);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    void push(const AVFrame* decoded, const FrameOut& out);
    // Drains the resampler; the last frame is padded with silence to the full size.
    void finish(const FrameOut& out);

  private:
    void setUp(const AVFrame* decoded);
    void emitFrames(const FrameOut& out, bool all);

    AVRational sourceTimeBase_;
    double origin_;
    AVSampleFormat format_;
    int sampleRate_, frameSize_;
    AVChannelLayout layout_{};
    Resampler resampler_;
    AudioFifo fifo_;
    bool started_ = false;
    std::int64_t nextPts_ = 0;
    int inRate_ = 0, inFormat_ = -1;
    AVChannelLayout inLayout_{};
};

} // namespace tw::engine

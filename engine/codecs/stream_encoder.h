#pragma once
// Encoding: one codec context per output stream, set up from the profile.
#include "engine/common/ffmpeg_owners.h"
#include "engine/profiles.h"

#include <functional>

namespace tw::engine {

class StreamEncoder
{
  public:
    static StreamEncoder video(const VideoSettings& settings, int width, int height, bool globalHeader);
    static StreamEncoder audio(const AudioSettings& settings, bool globalHeader);

    AVCodecContext* context() const { return context_.get(); }
    using PacketOut = std::function<void(AVPacket*)>;
    // Encodes one frame (nullptr drains the encoder) and hands out every packet it makes, with
    // timestamps in the encoder's time base.
    void encode(const AVFrame* frame, const PacketOut& out);

  private:
    explicit StreamEncoder(CodecContext context) : context_(std::move(context)) {}
    CodecContext context_;
    Packet packet_ = makePacket();
};

} // namespace tw::engine

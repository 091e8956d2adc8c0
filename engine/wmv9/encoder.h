#pragma once
// The encoder: pictures in, one packet per picture out, and the picture the decoder will show
// for it. Every picture is an intra picture for now.
#include "engine/wmv9/intra_picture.h"
#include "engine/wmv9/picture.h"
#include "engine/wmv9/sequence_header.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tw::wmv9 {

struct EncoderSettings
{
    int width = 0, height = 0;
    SequenceHeader sequence;
    IntraPictureSettings intra;
};

class Encoder
{
  public:
    explicit Encoder(const EncoderSettings& settings);

    std::array<std::uint8_t, 4> codecData() const { return settings_.sequence.codecData(); }

    std::vector<std::uint8_t> encode(const PictureView& picture, TableUsage* usage = nullptr);

    // What the decoder shows for the last picture encoded, in whole macroblocks.
    const Picture& reconstruction() const { return reconstruction_; }

  private:
    EncoderSettings settings_;
    int frameCount_ = 0;
    Picture reconstruction_;
};

} // namespace tw::wmv9

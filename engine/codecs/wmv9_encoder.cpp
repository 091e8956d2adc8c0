#include "engine/codecs/wmv9_encoder.h"

#include "engine/codecs/rate_control.h"
#include "engine/encoder.h"
#include "engine/wmv9/level_choice.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tw::engine {

namespace {

std::mutex watchMutex;
Wmv9Encoder::PictureWatch& pictureWatch()
{
    static Wmv9Encoder::PictureWatch watch;
    return watch;
}

EngineError failed(const std::exception& error)
{
    return EngineError(ErrorCode::EncodeFailed,
                       QStringLiteral("The wmv3 encoder failed: %1").arg(QString::fromUtf8(error.what())));
}

wmv9::PictureView viewOf(const AVFrame& frame)
{
    wmv9::PictureView view;
    view.width = frame.width;
    view.height = frame.height;
    for (int i = 0; i < 3; ++i) {
        view.planes[i] = frame.data[i];
        view.strides[i] = frame.linesize[i];
    }
    return view;
}

// The line the profile's video alone is named for, held over the default window.
RateLine videoLine(const VideoSettings& settings, int width, int height)
{
    RateLine line;
    const int bitsPerSecond = settings.bitrateKbps * 1000;
    line.videoBytesPerSecond = bitsPerSecond / 8.0;
    line.packetBytes = AsfFraming::packetBytesFor(bitsPerSecond);
    line.fps = settings.fps;
    line.keyFrameMs = settings.keyFrameSeconds * 1000;
    line.width = width;
    line.height = height;
    line.bytesShare = kWmv9BytesShare;
    line.finestQ = kWmv9FinestQ;
    return line;
}

} // namespace

wmv9::EncoderSettings Wmv9Encoder::librarySettings(const VideoSettings& settings, int width, int height)
{
    wmv9::EncoderSettings library;
    library.width = width;
    library.height = height;
    // What the header says of the rate is a hint to a decoder's post-processing, in its own steps:
    // 2 + 4n pictures a second, 32 + 64n Kbps.
    library.sequence.frameRateCode = std::clamp((settings.fps - 2) / 4, 0, 7);
    library.sequence.bitRateCode = std::clamp((settings.bitrateKbps - 32) / 64, 0, 31);
    // Each picture says which quantizer it uses, and ours all use the non-uniform one: its wider
    // zero leaves out the levels that cost most for what they give. On camera pictures it codes
    // the same PSNR in 55 to 75 % of the uniform one's bits, at every quantizer.
    library.sequence.quantizer = wmv9::QuantizerMode::Explicit;
    library.intra.uniform = false;
    library.inter.uniform = false;
    // Each picture takes the code tables that cost it least, a macroblock whose parts move
    // apart a vector for each of its luma blocks, and the search is wide enough for a quick pan:
    // on camera pictures and the synthetic texture about 0.3 dB at the same rate.
    library.intra.chooseTables = true;
    library.inter.chooseTables = true;
    library.inter.resolution = wmv9::MotionResolution::QuarterPixelMixed;
    library.inter.searchRange = 16;
    // The predicted blocks' levels by rate and distortion: on camera pictures 0.2 to 0.4 dB at
    // the same rate.
    library.inter.lambdaShare = wmv9::kLambdaShare;
    // Each predicted block's transform size by rate and distortion too: whole, in halves or in
    // quarters. At the LAN profile's rate, 1.0 dB on the camera-like 640 x 480 source, 0.6 dB on
    // the 1080p one and 1.1 dB on the synthetic one, for 1 to 23 % more of the one stream's time
    // (12 to 18 % of the encoder's own on camera pictures, 1 to 11 % on fine texture).
    library.sequence.variableTransform = true;
    library.inter.chooseTransforms = true;
    // The in-loop filter and overlap smoothing are left off: on the same pictures they cost more
    // bits than the PSNR they gave back.
    library.sequence.loopFilter = false;
    library.sequence.overlap = false;
    // Where the key frames go is the rate control's to say, not a fixed period's.
    library.intraPeriod = 0;
    // Chroma moves to the quarter pixel as luma does, not rounded to the half: the same luma
    // PSNR in 1 to 2 % fewer bits on camera pictures and 15 to 25 % fewer on fine moving
    // texture, at the same speed.
    library.sequence.fastChromaMotion = false;
    // B pictures, where asked for: their levels coarser than their anchors', as nothing is
    // predicted from them. (Their chroma vectors to the quarter pixel, as above, is also what
    // decoders agree on in every mode.)
    if (qEnvironmentVariableIntValue("TAMBLEWORK_WMV9_B_PICTURES") > 0) {
        library.sequence.maxBFrames = 1;
        library.between.uniform = library.inter.uniform;
        library.between.searchRange = library.inter.searchRange;
        library.between.lambdaShare = library.inter.lambdaShare;
    }
    return library;
}

Wmv9Encoder::Wmv9Encoder(const VideoSettings& settings, int width, int height, RateControl* rateControl)
    : settings_(settings), width_(width), height_(height), givenRate_(rateControl),
      ownRate_(rateControl ? nullptr : std::make_unique<LineRateControl>(videoLine(settings, width, height))),
      rate_(rateControl ? rateControl : ownRate_.get()), encoder_([&] {
          try {
              return wmv9::Encoder(librarySettings(settings, width, height));
          } catch (const std::logic_error& error) {
              throw EngineError(ErrorCode::EncodeFailed,
                                QStringLiteral("Cannot start the wmv3 encoder at %1 x %2: %3")
                                    .arg(width)
                                    .arg(height)
                                    .arg(QString::fromUtf8(error.what())));
          }
      }()),
      parameters_(avcodec_parameters_alloc()),
      bPictures_(librarySettings(settings, width, height).sequence.maxBFrames > 0)
{
    if (!parameters_)
        throw std::bad_alloc();
    AVCodecParameters& p = *parameters_;
    p.codec_type = AVMEDIA_TYPE_VIDEO;
    p.codec_id = AV_CODEC_ID_WMV3;
    p.codec_tag = MKTAG('W', 'M', 'V', '3');
    p.width = width;
    p.height = height;
    p.format = AV_PIX_FMT_YUV420P;
    p.sample_aspect_ratio = AVRational{1, 1};
    p.bit_rate = std::int64_t(settings.bitrateKbps) * 1000;
    // The container's BITMAPINFOHEADER carries the sequence header after itself.
    const std::array<std::uint8_t, 4> header = encoder_.codecData();
    p.extradata = static_cast<std::uint8_t*>(av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!p.extradata)
        throw std::bad_alloc();
    std::copy(header.begin(), header.end(), p.extradata);
    p.extradata_size = int(header.size());
}

Wmv9Encoder::~Wmv9Encoder() = default;

std::unique_ptr<Wmv9Encoder> Wmv9Encoder::video(const VideoSettings& settings, int width, int height,
                                                RateControl* rateControl)
{
    if (settings.fps < 1)
        throw EngineError(ErrorCode::EncodeFailed,
                          QStringLiteral("Cannot start the wmv3 encoder: no frame rate"));
    return std::unique_ptr<Wmv9Encoder>(new Wmv9Encoder(settings, width, height, rateControl));
}

std::unique_ptr<StreamEncoder> Wmv9Encoder::another() const
{
    return video(settings_, width_, height_, givenRate_);
}

void Wmv9Encoder::watchPictures(PictureWatch watch)
{
    std::lock_guard lock(watchMutex);
    pictureWatch() = std::move(watch);
}

namespace {

// How much coarser a B picture is coded than the quantizer the rate control chose for it.
constexpr int kBetweenCoarser = 2;

// A picture of our own to hold: the frame given may be written over once encode() returns.
Frame copyOf(const AVFrame& picture)
{
    Frame copy = makeFrame();
    copy->format = picture.format;
    copy->width = picture.width;
    copy->height = picture.height;
    if (av_frame_get_buffer(copy.get(), 0) < 0 || av_frame_copy(copy.get(), &picture) < 0 ||
        av_frame_copy_props(copy.get(), &picture) < 0)
        throw std::bad_alloc();
    return copy;
}

} // namespace

bool Wmv9Encoder::encode(const AVFrame* frame, const PacketOut& out)
{
    if (!frame) {
        // A picture still waiting has no anchor after it: it becomes one, and the stream (or the
        // segment) ends on an anchor, as the next one's first picture needs.
        if (held_) {
            const Frame held = std::move(held_);
            code(*held, held->pts, heldQuantizer_, false, false, true, out);
        }
        return true;
    }
    if (frame->format != AV_PIX_FMT_YUV420P || frame->width != width_ || frame->height != height_)
        throw EngineError(ErrorCode::EncodeFailed,
                          QStringLiteral("The wmv3 encoder was given a %1 x %2 picture for a %3 x %4 stream")
                              .arg(frame->width)
                              .arg(frame->height)
                              .arg(width_)
                              .arg(height_));
    const PictureChoice choice = rate_->choose(*frame);
    if (choice.skip)
        return false;
    if (choice.quantizer > 0)
        lastQuantizer_ = std::clamp(choice.quantizer, 1, 31);
    const AVFrame* picture = frame;
    if (choice.simplify) {
        if (!simplified_)
            simplified_ = makeFrame();
        av_frame_unref(simplified_.get());
        if (av_frame_ref(simplified_.get(), frame) < 0 || av_frame_make_writable(simplified_.get()) < 0)
            throw std::bad_alloc();
        flattenPicture(*simplified_);
        picture = simplified_.get();
    }
    const bool intra = choice.key || frame->pict_type == AV_PICTURE_TYPE_I;
    if (bPictures_ && !intra && anchored_ && !held_) {
        held_ = copyOf(*picture);
        held_->pts = frame->pts;
        heldQuantizer_ = lastQuantizer_;
        if (simplified_)
            av_frame_unref(simplified_.get());
        return true;
    }
    if (held_ && intra) {
        // No picture after an intra picture looks back past it: the one waiting becomes an anchor.
        const Frame held = std::move(held_);
        code(*held, held->pts, heldQuantizer_, false, false, true, out);
    }
    code(*picture, frame->pts, lastQuantizer_, intra, false, false, out);
    if (simplified_)
        av_frame_unref(simplified_.get());
    if (held_) {
        const Frame held = std::move(held_);
        code(*held, held->pts, std::min(31, heldQuantizer_ + kBetweenCoarser), false, true, true, out);
    }
    return true;
}

void Wmv9Encoder::code(const AVFrame& picture, std::int64_t pts, int quantizer, bool intra, bool between,
                       bool aside, const PacketOut& out)
{
    std::vector<std::uint8_t> bytes;
    try {
        if (between) {
            bytes = encoder_.encodeBetween(viewOf(picture), nullptr, quantizer);
        } else {
            wmv9::PictureOrder order;
            order.intra = intra;
            order.pqIndex = quantizer;
            bytes = encoder_.encode(viewOf(picture), nullptr, order);
        }
    } catch (const std::logic_error& error) {
        throw failed(error);
    }
    anchored_ = true;
    if (av_new_packet(packet_.get(), int(bytes.size())) < 0)
        throw std::bad_alloc();
    std::memcpy(packet_->data, bytes.data(), bytes.size());
    packet_->pts = pts;
    // The file keeps each packet's decode time, and a player shows a picture at the time of the
    // packet that lets it out: with B pictures an anchor lets out the anchor before it, a B
    // picture itself. An anchor is decoded at the time of the anchor before it, a B picture at its
    // own; without B pictures each at its own. An intra picture may start a segment, whose anchor
    // before it another encoder coded, shown just before it: it is decoded a picture before its
    // own time at the latest.
    std::int64_t dts = pts;
    if (bPictures_ && !between) {
        dts = lastAnchorPts_ == INT64_MIN ? pts - 1 : lastAnchorPts_;
        if (intra)
            dts = std::max(dts, pts - 1);
        lastAnchorPts_ = pts;
    }
    packet_->dts = lastDts_ == INT64_MIN ? dts : std::max(lastDts_ + 1, dts);
    lastDts_ = packet_->dts;
    packet_->duration = 1;
    packet_->flags = (encoder_.lastWasIntra() ? AV_PKT_FLAG_KEY : 0) | (aside ? AV_PKT_FLAG_DISPOSABLE : 0);
    // The rate control counts from the stream's start, where the first anchor is decoded a
    // picture early.
    AVPacket told = *packet_;
    told.dts = std::max<std::int64_t>(told.dts, 0);
    rate_->coded(told);
    {
        std::lock_guard lock(watchMutex);
        if (const PictureWatch& watch = pictureWatch())
            watch(*packet_, encoder_.reconstruction());
    }
    out(packet_.get());
    av_packet_unref(packet_.get());
}

} // namespace tw::engine

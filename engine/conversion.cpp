#include "engine/conversion.h"

#include "engine/encoder.h"

#include <cmath>

extern "C" {
#include <libavutil/opt.h>
}

namespace tw::engine {

namespace {

void check(int error, const char* what)
{
    if (error < 0)
        throw EngineError(ErrorCode::EncodeFailed,
                          QStringLiteral("%1: %2").arg(QLatin1String(what), avErrorText(error)));
}

} // namespace

VideoConverter::VideoConverter(AVRational sourceTimeBase, double originSeconds, int width, int height,
                               int fps)
    : sourceTimeBase_(sourceTimeBase), origin_(originSeconds), width_(width), height_(height), fps_(fps)
{
}

Frame VideoConverter::convert(const AVFrame* decoded)
{
    Frame frame = makeFrame();
    if (decoded->width == width_ && decoded->height == height_ && decoded->format == AV_PIX_FMT_YUV420P) {
        check(av_frame_ref(frame.get(), decoded), "Cannot keep a video frame");
        return frame;
    }
    if (!scaler_ || scalerWidth_ != decoded->width || scalerHeight_ != decoded->height ||
        scalerFormat_ != decoded->format) {
        // The same scaler as the ffmpeg command line's default, so the pictures compare.
        scaler_.reset(sws_getContext(decoded->width, decoded->height, AVPixelFormat(decoded->format), width_,
                                     height_, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!scaler_)
            throw EngineError(ErrorCode::EncodeFailed, QStringLiteral("Cannot scale %1 x %2 video to %3 x %4")
                                                           .arg(decoded->width)
                                                           .arg(decoded->height)
                                                           .arg(width_)
                                                           .arg(height_));
        scalerWidth_ = decoded->width;
        scalerHeight_ = decoded->height;
        scalerFormat_ = decoded->format;
    }
    frame->width = width_;
    frame->height = height_;
    frame->format = AV_PIX_FMT_YUV420P;
    check(av_frame_get_buffer(frame.get(), 0), "Cannot allocate a video frame");
    sws_scale(scaler_.get(), decoded->data, decoded->linesize, 0, decoded->height, frame->data,
              frame->linesize);
    return frame;
}

void VideoConverter::emitUpTo(std::int64_t slot, const FrameOut& out)
{
    for (; nextSlot_ < slot; ++nextSlot_) {
        Frame copy(av_frame_clone(pending_.get()));
        if (!copy)
            throw std::bad_alloc();
        copy->pts = nextSlot_;
        copy->pict_type = AV_PICTURE_TYPE_NONE;
        copy->key_frame = 0;
        out(std::move(copy));
    }
}

void VideoConverter::push(const AVFrame* decoded, const FrameOut& out)
{
    const std::int64_t ts = decoded->best_effort_timestamp;
    double seconds = ts == AV_NOPTS_VALUE ? lastSeconds_ + 1.0 / fps_ : ts * av_q2d(sourceTimeBase_);
    if (seconds < lastSeconds_)
        seconds = lastSeconds_; // a timestamp that goes back still only shows after its predecessor
    lastSeconds_ = seconds;
    const double position = (seconds - origin_) * fps_;
    const auto slot = static_cast<std::int64_t>(std::llround(position));
    if (pending_)
        emitUpTo(slot, out); // every slot before this frame's shows the frame before it
    else if (slot > nextSlot_)
        nextSlot_ = slot; // the video starts later than the timeline: no picture before it
    pending_ = convert(decoded);
    const double length =
        decoded->pkt_duration > 0 ? decoded->pkt_duration * av_q2d(sourceTimeBase_) * fps_ : 0;
    pendingEnd_ = position + (length > 0 ? length : 1.0);
}

void VideoConverter::finish(const FrameOut& out)
{
    if (!pending_)
        return;
    // The last frame keeps its slots up to its own end, and at least one.
    emitUpTo(std::max(nextSlot_ + 1, static_cast<std::int64_t>(std::llround(pendingEnd_))), out);
    pending_.reset();
}

AudioConverter::AudioConverter(AVRational sourceTimeBase, double originSeconds, AVSampleFormat format,
                               int sampleRate, int channels, int frameSize)
    : sourceTimeBase_(sourceTimeBase), origin_(originSeconds), format_(format), sampleRate_(sampleRate),
      frameSize_(frameSize)
{
    av_channel_layout_default(&layout_, channels);
    fifo_.reset(av_audio_fifo_alloc(format_, channels, frameSize_ * 2));
    if (!fifo_)
        throw std::bad_alloc();
}

AudioConverter::~AudioConverter()
{
    av_channel_layout_uninit(&layout_);
    av_channel_layout_uninit(&inLayout_);
}

void AudioConverter::setUp(const AVFrame* decoded)
{
    AVChannelLayout in{};
    if (decoded->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in, decoded->ch_layout.nb_channels);
    else
        check(av_channel_layout_copy(&in, &decoded->ch_layout), "Cannot read the audio channel layout");
    const bool same = resampler_ && inRate_ == decoded->sample_rate && inFormat_ == decoded->format &&
                      av_channel_layout_compare(&in, &inLayout_) == 0;
    if (same) {
        av_channel_layout_uninit(&in);
        return;
    }
    SwrContext* raw = nullptr;
    int error = swr_alloc_set_opts2(&raw, &layout_, format_, sampleRate_, &in,
                                    AVSampleFormat(decoded->format), decoded->sample_rate, 0, nullptr);
    Resampler next(raw);
    if (error >= 0)
        error = swr_init(next.get());
    av_channel_layout_uninit(&inLayout_);
    inLayout_ = in;
    check(error, "Cannot resample the audio");
    // The samples still inside the old resampler are dropped: a format change mid-stream is rare
    // and a few milliseconds lost there are inaudible.
    resampler_ = std::move(next);
    inRate_ = decoded->sample_rate;
    inFormat_ = decoded->format;
}

void AudioConverter::push(const AVFrame* decoded, const FrameOut& out)
{
    setUp(decoded);
    if (!started_) {
        started_ = true;
        const std::int64_t ts = decoded->best_effort_timestamp;
        if (ts != AV_NOPTS_VALUE) {
            const double seconds = ts * av_q2d(sourceTimeBase_) - origin_;
            nextPts_ = std::max<std::int64_t>(0, std::llround(seconds * sampleRate_));
        }
    }
    const int room = swr_get_out_samples(resampler_.get(), decoded->nb_samples);
    check(room, "Cannot resample the audio");
    check(av_audio_fifo_realloc(fifo_.get(), av_audio_fifo_size(fifo_.get()) + room),
          "Cannot buffer the audio");
    Frame converted = makeFrame();
    converted->nb_samples = room;
    converted->format = format_;
    check(av_channel_layout_copy(&converted->ch_layout, &layout_), "Cannot buffer the audio");
    check(av_frame_get_buffer(converted.get(), 0), "Cannot buffer the audio");
    const int made =
        swr_convert(resampler_.get(), converted->data, room,
                    const_cast<const std::uint8_t**>(decoded->extended_data), decoded->nb_samples);
    check(made, "Cannot resample the audio");
    check(av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(converted->data), made),
          "Cannot buffer the audio");
    emitFrames(out, false);
}

void AudioConverter::emitFrames(const FrameOut& out, bool all)
{
    while (av_audio_fifo_size(fifo_.get()) >= frameSize_ || (all && av_audio_fifo_size(fifo_.get()) > 0)) {
        Frame frame = makeFrame();
        frame->nb_samples = frameSize_;
        frame->format = format_;
        frame->sample_rate = sampleRate_;
        check(av_channel_layout_copy(&frame->ch_layout, &layout_), "Cannot buffer the audio");
        check(av_frame_get_buffer(frame.get(), 0), "Cannot buffer the audio");
        const int got = av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), frameSize_);
        check(got, "Cannot buffer the audio");
        if (got < frameSize_)
            av_samples_set_silence(frame->extended_data, got, frameSize_ - got, layout_.nb_channels, format_);
        frame->pts = nextPts_;
        nextPts_ += frameSize_;
        out(std::move(frame));
    }
}

void AudioConverter::finish(const FrameOut& out)
{
    if (resampler_) {
        const int room = swr_get_out_samples(resampler_.get(), 0);
        if (room > 0) {
            Frame tail = makeFrame();
            tail->nb_samples = room;
            tail->format = format_;
            check(av_channel_layout_copy(&tail->ch_layout, &layout_), "Cannot buffer the audio");
            check(av_frame_get_buffer(tail.get(), 0), "Cannot buffer the audio");
            const int made = swr_convert(resampler_.get(), tail->data, room, nullptr, 0);
            if (made > 0)
                check(av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(tail->data), made),
                      "Cannot buffer the audio");
        }
    }
    emitFrames(out, true);
}

} // namespace tw::engine

#include "engine/codecs/stream_encoder.h"

#include "engine/common/ffmpeg_log.h"
#include "engine/encoder.h"

namespace tw::engine {

namespace {

CodecContext allocate(const QString& name, const AVCodec*& codec)
{
    codec = avcodec_find_encoder_by_name(name.toLatin1().constData());
    if (!codec)
        throw EngineError(ErrorCode::EncodeFailed, QStringLiteral("This system has no %1 encoder").arg(name));
    CodecContext context(avcodec_alloc_context3(codec));
    if (!context)
        throw std::bad_alloc();
    return context;
}

void openEncoder(AVCodecContext* context, const AVCodec* codec)
{
    ffmpeg_log::tag(context);
    const int error = avcodec_open2(context, codec, nullptr);
    if (error < 0)
        throw EngineError(ErrorCode::EncodeFailed, QStringLiteral("Cannot start the %1 encoder: %2")
                                                       .arg(QLatin1String(codec->name), avErrorText(error)));
}

} // namespace

StreamEncoder StreamEncoder::video(const VideoSettings& settings, int width, int height, bool globalHeader)
{
    const AVCodec* codec = nullptr;
    CodecContext context = allocate(settings.codec, codec);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->sample_aspect_ratio = AVRational{1, 1};
    // The stream header keeps the frame rate in a few bits: the time base must be 1/fps itself.
    context->time_base = AVRational{1, settings.fps};
    context->framerate = AVRational{settings.fps, 1};
    context->bit_rate = std::int64_t(settings.bitrateKbps) * 1000;
    context->gop_size = settings.fps * settings.keyFrameSeconds;
    if (globalHeader)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    openEncoder(context.get(), codec);
    return StreamEncoder(std::move(context));
}

StreamEncoder StreamEncoder::audio(const AudioSettings& settings, bool globalHeader)
{
    const AVCodec* codec = nullptr;
    CodecContext context = allocate(settings.codec, codec);
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = settings.sampleRate;
    av_channel_layout_default(&context->ch_layout, settings.channels);
    context->time_base = AVRational{1, settings.sampleRate};
    context->bit_rate = std::int64_t(settings.bitrateKbps) * 1000;
    if (globalHeader)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    openEncoder(context.get(), codec);
    return StreamEncoder(std::move(context));
}

void StreamEncoder::encode(const AVFrame* frame, const PacketOut& out)
{
    int error = avcodec_send_frame(context_.get(), frame);
    if (error < 0 && !(error == AVERROR_EOF && !frame))
        throw EngineError(ErrorCode::EncodeFailed,
                          QStringLiteral("The %1 encoder failed: %2")
                              .arg(QLatin1String(context_->codec->name), avErrorText(error)));
    for (;;) {
        error = avcodec_receive_packet(context_.get(), packet_.get());
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF)
            return;
        if (error < 0)
            throw EngineError(ErrorCode::EncodeFailed,
                              QStringLiteral("The %1 encoder failed: %2")
                                  .arg(QLatin1String(context_->codec->name), avErrorText(error)));
        out(packet_.get());
        av_packet_unref(packet_.get());
    }
}

} // namespace tw::engine

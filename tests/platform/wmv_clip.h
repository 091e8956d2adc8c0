#pragma once
// Writes a short silent WMV (ASF container, WMV2 video) for the player tests.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include <QString>
#include <memory>

namespace tw::test {

// Makes a clip of the given length of moving grey bars; true when the file was written.
inline bool writeWmvClip(const QString& path, int seconds, int fps = 10, int width = 160, int height = 120)
{
    struct CloseOutput
    {
        void operator()(AVFormatContext* c) const
        {
            if (c->pb)
                avio_closep(&c->pb);
            avformat_free_context(c);
        }
    };
    struct FreeCodec
    {
        void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    };
    struct FreeFrame
    {
        void operator()(AVFrame* f) const { av_frame_free(&f); }
    };
    struct FreePacket
    {
        void operator()(AVPacket* p) const { av_packet_free(&p); }
    };

    const QByteArray file = path.toUtf8();
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "asf", file.constData()) < 0)
        return false;
    std::unique_ptr<AVFormatContext, CloseOutput> out(raw);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMV2);
    if (!codec)
        return false;
    std::unique_ptr<AVCodecContext, FreeCodec> enc(avcodec_alloc_context3(codec));
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = AVRational{1, fps};
    enc->framerate = AVRational{fps, 1};
    enc->bit_rate = 200000;
    enc->gop_size = fps;
    if (out->oformat->flags & AVFMT_GLOBALHEADER)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(enc.get(), codec, nullptr) < 0)
        return false;
    AVStream* stream = avformat_new_stream(out.get(), nullptr);
    avcodec_parameters_from_context(stream->codecpar, enc.get());
    stream->time_base = enc->time_base;
    if (avio_open(&out->pb, file.constData(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(out.get(), nullptr) < 0)
        return false;

    std::unique_ptr<AVFrame, FreeFrame> frame(av_frame_alloc());
    frame->format = enc->pix_fmt;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame.get(), 0);
    std::unique_ptr<AVPacket, FreePacket> packet(av_packet_alloc());
    auto drain = [&]() {
        while (avcodec_receive_packet(enc.get(), packet.get()) == 0) {
            av_packet_rescale_ts(packet.get(), enc->time_base, stream->time_base);
            packet->stream_index = stream->index;
            av_interleaved_write_frame(out.get(), packet.get());
        }
    };
    for (int n = 0; n < seconds * fps; ++n) {
        av_frame_make_writable(frame.get());
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                frame->data[0][y * frame->linesize[0] + x] = uint8_t(((x + n * 4) / 16 % 2) ? 200 : 40);
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width / 2; ++x) {
                frame->data[1][y * frame->linesize[1] + x] = 128;
                frame->data[2][y * frame->linesize[2] + x] = 128;
            }
        frame->pts = n;
        if (avcodec_send_frame(enc.get(), frame.get()) < 0)
            return false;
        drain();
    }
    avcodec_send_frame(enc.get(), nullptr);
    drain();
    return av_write_trailer(out.get()) == 0;
}

} // namespace tw::test

#pragma once
// One owner per FFmpeg object, so every path out of a function frees what it made.
#include "engine/common/file_names.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <QString>
#include <cstddef>
#include <memory>

namespace tw::engine {

struct CloseInput
{
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
// An output context closes its file, where still open, before it goes. A writer that must know
// whether the file closed cleanly closes it itself first (avio_closep).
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
struct FreeScaler
{
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct FreeResampler
{
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FreeAudioFifo
{
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct FreeDictionary
{
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

using InputFile = std::unique_ptr<AVFormatContext, CloseInput>;
using OutputFile = std::unique_ptr<AVFormatContext, CloseOutput>;
using CodecContext = std::unique_ptr<AVCodecContext, FreeCodec>;
using Frame = std::unique_ptr<AVFrame, FreeFrame>;
using Packet = std::unique_ptr<AVPacket, FreePacket>;
using Scaler = std::unique_ptr<SwsContext, FreeScaler>;
using Resampler = std::unique_ptr<SwrContext, FreeResampler>;
using AudioFifo = std::unique_ptr<AVAudioFifo, FreeAudioFifo>;

inline Frame makeFrame()
{
    Frame f(av_frame_alloc());
    if (!f)
        throw std::bad_alloc();
    return f;
}

inline Packet makePacket()
{
    Packet p(av_packet_alloc());
    if (!p)
        throw std::bad_alloc();
    return p;
}

// A packet that takes over what `packet` held, leaving it empty.
inline Packet takePacket(AVPacket* packet)
{
    Packet kept = makePacket();
    av_packet_move_ref(kept.get(), packet);
    return kept;
}

// A second reference to a frame's pictures or samples, with its properties.
inline Frame cloneFrame(const AVFrame* frame)
{
    Frame copy(av_frame_clone(frame));
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

// The memory a frame's buffers hold.
inline std::size_t frameBytes(const AVFrame* frame)
{
    std::size_t bytes = 0;
    for (int i = 0; i < AV_NUM_DATA_POINTERS && frame->buf[i]; ++i)
        bytes += frame->buf[i]->size;
    for (int i = 0; i < frame->nb_extended_buf; ++i)
        bytes += frame->extended_buf[i]->size;
    return bytes;
}

// FFmpeg's own words for an error number.
inline QString avErrorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return QString::fromUtf8(text);
}

// FFmpeg reads "proto:" at the start of a name as a protocol; our paths are always local files.
inline QByteArray localFileUrl(const QString& path)
{
    return "file:" + fileNameBytes(path);
}

} // namespace tw::engine

#pragma once
// Opens an encoded file with libavformat and decodes all of it, to say what a player would find.
#include "engine/common/ffmpeg_owners.h"

#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <array>
#include <cmath>
#include <vector>

namespace tw::test {

struct ProbedStream
{
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0, sampleRate = 0, channels = 0;
    std::int64_t firstMs = -1, endMs = 0; // first timestamp, and the end of the last packet
    int packets = 0, keyPackets = 0, decodedFrames = 0, decodeErrors = 0;
    std::vector<std::int64_t> keyMs; // when each key packet is shown
    std::int64_t durationMs() const { return endMs - firstMs; }
};

struct ProbedFile
{
    bool opened = false;
    QString format;
    std::int64_t durationMs = -1;
    QMap<QString, QString> metadata;
    std::vector<ProbedStream> streams;
    const ProbedStream* find(AVMediaType type) const
    {
        for (const auto& s : streams)
            if (s.type == type)
                return &s;
        return nullptr;
    }
};

inline ProbedFile probeFile(const QString& path)
{
    ProbedFile result;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, ("file:" + path).toUtf8().constData(), nullptr, nullptr) < 0)
        return result;
    const engine::InputFile input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0)
        return result;
    result.opened = true;
    result.format = QString::fromLatin1(input->iformat->name);
    result.durationMs = input->duration == AV_NOPTS_VALUE ? -1 : input->duration / 1000;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(input->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)))
        result.metadata.insert(QString::fromUtf8(entry->key), QString::fromUtf8(entry->value));

    std::vector<engine::CodecContext> decoders;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters* p = input->streams[i]->codecpar;
        ProbedStream s;
        s.type = p->codec_type;
        s.codec = p->codec_id;
        s.width = p->width;
        s.height = p->height;
        s.sampleRate = p->sample_rate;
        s.channels = p->ch_layout.nb_channels;
        result.streams.push_back(s);
        const AVCodec* codec = avcodec_find_decoder(p->codec_id);
        engine::CodecContext decoder(codec ? avcodec_alloc_context3(codec) : nullptr);
        if (decoder && (avcodec_parameters_to_context(decoder.get(), p) < 0 ||
                        avcodec_open2(decoder.get(), codec, nullptr) < 0))
            decoder.reset();
        decoders.push_back(std::move(decoder));
    }
    const engine::Packet packetOwner = engine::makePacket();
    const engine::Frame frameOwner = engine::makeFrame();
    AVPacket* packet = packetOwner.get();
    AVFrame* frame = frameOwner.get();
    const auto receive = [&](std::size_t i) {
        int error = 0;
        while ((error = avcodec_receive_frame(decoders[i].get(), frame)) >= 0)
            ++result.streams[i].decodedFrames;
        if (error != AVERROR(EAGAIN) && error != AVERROR_EOF)
            ++result.streams[i].decodeErrors;
    };
    while (av_read_frame(input.get(), packet) >= 0) {
        const auto i = std::size_t(packet->stream_index);
        ProbedStream& s = result.streams[i];
        const AVRational tb = input->streams[i]->time_base;
        const std::int64_t pts = av_rescale_q(packet->pts, tb, AVRational{1, 1000});
        if (s.firstMs < 0 || pts < s.firstMs)
            s.firstMs = pts;
        s.endMs = std::max(s.endMs, pts + av_rescale_q(packet->duration, tb, AVRational{1, 1000}));
        ++s.packets;
        if (packet->flags & AV_PKT_FLAG_KEY) {
            ++s.keyPackets;
            s.keyMs.push_back(pts);
        }
        if (decoders[i]) {
            if (avcodec_send_packet(decoders[i].get(), packet) < 0)
                ++s.decodeErrors;
            receive(i);
        }
        av_packet_unref(packet);
    }
    for (std::size_t i = 0; i < decoders.size(); ++i)
        if (decoders[i] && avcodec_send_packet(decoders[i].get(), nullptr) >= 0)
            receive(i);
    return result;
}

// Every picture of a file's video as a player shows it, each brought down to a grid of 8 x 8
// mean luma values, with when it is shown: enough to tell one picture of a test source from
// another, whatever encoder's losses lie over it.
struct ShownPicture
{
    std::int64_t ms = 0;
    std::array<int, 64> luma{};
    // The mean of the absolute differences between the grids of two pictures.
    double distance(const ShownPicture& other) const
    {
        double sum = 0;
        for (std::size_t i = 0; i < luma.size(); ++i)
            sum += std::abs(luma[i] - other.luma[i]);
        return sum / double(luma.size());
    }
};

inline std::vector<ShownPicture> shownPictures(const QString& path)
{
    std::vector<ShownPicture> pictures;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, ("file:" + path).toUtf8().constData(), nullptr, nullptr) < 0)
        return pictures;
    const engine::InputFile input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0)
        return pictures;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0)
        return pictures;
    const AVStream* stream = input->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    engine::CodecContext decoder(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
        avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return pictures;
    const engine::Packet packet = engine::makePacket();
    const engine::Frame frame = engine::makeFrame();
    const auto receive = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            ShownPicture shown;
            shown.ms = av_rescale_q(frame->best_effort_timestamp, stream->time_base, AVRational{1, 1000});
            std::array<std::int64_t, 64> sums{}, counts{};
            for (int y = 0; y < frame->height; ++y)
                for (int x = 0; x < frame->width; ++x) {
                    const std::size_t cell = std::size_t(y * 8 / frame->height * 8 + x * 8 / frame->width);
                    sums[cell] += frame->data[0][y * frame->linesize[0] + x];
                    ++counts[cell];
                }
            for (std::size_t i = 0; i < shown.luma.size(); ++i)
                shown.luma[i] = counts[i] ? int(sums[i] / counts[i]) : 0;
            pictures.push_back(shown);
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
            receive();
        av_packet_unref(packet.get());
    }
    if (avcodec_send_packet(decoder.get(), nullptr) >= 0)
        receive();
    return pictures;
}

} // namespace tw::test

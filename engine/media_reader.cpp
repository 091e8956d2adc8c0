#include "engine/media_reader.h"

#include "engine/encoder.h"
#include "engine/run_errors.h"

#include <QFileInfo>

#include <cmath>

namespace tw::engine {

namespace {

// Damage that the decoder reports packet after packet: past this many in a row we give up.
constexpr int kMaxConsecutiveDecodeFailures = 48;

int bestStream(AVFormatContext* input, AVMediaType type)
{
    const AVCodec* decoder = nullptr;
    const int index = av_find_best_stream(input, type, -1, -1, &decoder, 0);
    if (index < 0 || !decoder)
        return -1;
    // A cover picture is not a video track.
    if (type == AVMEDIA_TYPE_VIDEO && (input->streams[index]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        return -1;
    return index;
}

CodecContext openDecoder(AVStream* stream, const QString& path, int threads)
{
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        throw EngineError(
            ErrorCode::SourceUnreadable,
            QStringLiteral("The source file %1 uses a codec that cannot be decoded").arg(quoted(path)));
    CodecContext context(avcodec_alloc_context3(codec));
    if (!context)
        throw std::bad_alloc();
    int error = avcodec_parameters_to_context(context.get(), stream->codecpar);
    if (error >= 0) {
        context->pkt_timebase = stream->time_base;
        context->thread_count = threads;
        error = avcodec_open2(context.get(), codec, nullptr);
    }
    if (error < 0)
        throw EngineError(
            ErrorCode::SourceUnreadable,
            QStringLiteral("Cannot decode the source file %1: %2").arg(quoted(path), avErrorText(error)));
    return context;
}

} // namespace

MediaReader::MediaReader(const QString& path) : path_(path)
{
    const QFileInfo info(path);
    if (!info.exists())
        throw EngineError(ErrorCode::SourceUnreadable,
                          QStringLiteral("The source file %1 does not exist").arg(quoted(path)));
    if (info.isDir())
        throw EngineError(ErrorCode::SourceUnreadable,
                          QStringLiteral("The source %1 is a folder, not a media file").arg(quoted(path)));
    AVFormatContext* raw = nullptr;
    AVDictionary* options = nullptr;
    // Only local files: a playlist inside the source must not reach out to the network.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int error = avformat_open_input(&raw, localFileUrl(path).constData(), nullptr, &options);
    av_dict_free(&options);
    if (error < 0) {
        const QString reason = error == AVERROR_INVALIDDATA
                                   ? QStringLiteral("it is not a media file the engine can read")
                                   : avErrorText(error);
        throw EngineError(ErrorCode::SourceUnreadable,
                          QStringLiteral("Cannot open the source file %1: %2").arg(quoted(path), reason));
    }
    input_.reset(raw);
    error = avformat_find_stream_info(input_.get(), nullptr);
    if (error < 0)
        throw EngineError(ErrorCode::SourceUnreadable,
                          QStringLiteral("Cannot read the streams of the source file %1: %2")
                              .arg(quoted(path), avErrorText(error)));
    videoIndex_ = bestStream(input_.get(), AVMEDIA_TYPE_VIDEO);
    audioIndex_ = bestStream(input_.get(), AVMEDIA_TYPE_AUDIO);
    if (videoIndex_ >= 0) {
        const AVCodecParameters* p = input_->streams[videoIndex_]->codecpar;
        if (p->width <= 0 || p->height <= 0)
            videoIndex_ = -1;
    }
    if (audioIndex_ >= 0) {
        const AVCodecParameters* p = input_->streams[audioIndex_]->codecpar;
        if (p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0)
            audioIndex_ = -1;
    }
}

void MediaReader::open(bool video, bool audio, int decoderThreads)
{
    if (video && hasVideo())
        videoDecoder_ = openDecoder(videoStream(), path_, decoderThreads);
    if (audio && hasAudio())
        audioDecoder_ = openDecoder(audioStream(), path_, decoderThreads);
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
        const bool used =
            (videoDecoder_ && int(i) == videoIndex_) || (audioDecoder_ && int(i) == audioIndex_);
        input_->streams[i]->discard = used ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
}

double MediaReader::startSeconds() const
{
    return input_->start_time == AV_NOPTS_VALUE ? 0.0 : double(input_->start_time) / AV_TIME_BASE;
}

std::int64_t MediaReader::durationMs() const
{
    if (input_->duration != AV_NOPTS_VALUE && input_->duration > 0)
        return av_rescale(input_->duration, 1000, AV_TIME_BASE);
    std::int64_t longest = -1;
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
        const AVStream* s = input_->streams[i];
        if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
            longest = std::max(longest, av_rescale_q(s->duration, s->time_base, AVRational{1, 1000}));
    }
    return longest;
}

bool MediaReader::seekVideo(double seconds)
{
    const AVStream* stream = videoStream();
    const auto target = static_cast<std::int64_t>(std::floor(seconds / av_q2d(stream->time_base)));
    if (av_seek_frame(input_.get(), videoIndex_, target, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    if (videoDecoder_)
        avcodec_flush_buffers(videoDecoder_.get());
    if (audioDecoder_)
        avcodec_flush_buffers(audioDecoder_.get());
    drained_ = false;
    videoFailures_ = audioFailures_ = 0;
    return true;
}

void MediaReader::decode(AVCodecContext* decoder, const AVPacket* packet, const FrameSink& sink,
                         int& failures)
{
    int error = avcodec_send_packet(decoder, packet);
    if (error < 0 && error != AVERROR_EOF) {
        // A damaged packet is skipped, as players do; only a long run of them ends the encode.
        if (++failures > kMaxConsecutiveDecodeFailures)
            throw EngineError(
                ErrorCode::EncodeFailed,
                QStringLiteral("The source file %1 is damaged and cannot be decoded past %2: %3")
                    .arg(quoted(path_),
                         packet && packet->pts != AV_NOPTS_VALUE
                             ? QStringLiteral("%1 s").arg(packet->pts * av_q2d(decoder->pkt_timebase), 0, 'f',
                                                          1)
                             : QStringLiteral("a point"),
                         avErrorText(error)));
        return;
    }
    for (;;) {
        error = avcodec_receive_frame(decoder, frame_.get());
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF)
            return;
        if (error < 0) {
            if (++failures > kMaxConsecutiveDecodeFailures)
                throw EngineError(ErrorCode::EncodeFailed,
                                  QStringLiteral("The source file %1 cannot be decoded: %2")
                                      .arg(quoted(path_), avErrorText(error)));
            return;
        }
        failures = 0;
        sink(frame_.get());
        av_frame_unref(frame_.get());
    }
}

bool MediaReader::step(const FrameSink& onVideo, const FrameSink& onAudio)
{
    if (drained_)
        return false;
    const int error = av_read_frame(input_.get(), packet_.get());
    if (error == AVERROR_EOF || (error < 0 && avio_feof(input_->pb))) {
        if (videoDecoder_)
            decode(videoDecoder_.get(), nullptr, onVideo, videoFailures_);
        if (audioDecoder_)
            decode(audioDecoder_.get(), nullptr, onAudio, audioFailures_);
        drained_ = true;
        return false;
    }
    if (error < 0)
        throw EngineError(
            ErrorCode::EncodeFailed,
            QStringLiteral("Cannot read the source file %1: %2").arg(quoted(path_), avErrorText(error)));
    struct Unref
    {
        AVPacket* p;
        ~Unref() { av_packet_unref(p); }
    } unref{packet_.get()};
    if (videoDecoder_ && packet_->stream_index == videoIndex_)
        decode(videoDecoder_.get(), packet_.get(), onVideo, videoFailures_);
    else if (audioDecoder_ && packet_->stream_index == audioIndex_)
        decode(audioDecoder_.get(), packet_.get(), onAudio, audioFailures_);
    return true;
}

bool MediaReader::readVideoPacket(AVPacket* packet)
{
    for (;;) {
        const int error = av_read_frame(input_.get(), packet);
        if (error == AVERROR_EOF || (error < 0 && avio_feof(input_->pb)))
            return false;
        if (error < 0)
            throw EngineError(
                ErrorCode::EncodeFailed,
                QStringLiteral("Cannot read the source file %1: %2").arg(quoted(path_), avErrorText(error)));
        if (packet->stream_index == videoIndex_)
            return true;
        av_packet_unref(packet);
    }
}

void MediaReader::decodeVideoPacket(const AVPacket* packet, const FrameSink& onVideo)
{
    decode(videoDecoder_.get(), packet, onVideo, videoFailures_);
}

int MediaReader::damagedPacketLimit()
{
    return kMaxConsecutiveDecodeFailures;
}

bool MediaReader::mayHaveTimestampBreaks() const
{
    return input_->iformat->flags & AVFMT_TS_DISCONT;
}

} // namespace tw::engine

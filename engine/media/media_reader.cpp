#include "engine/media/media_reader.h"

#include "engine/common/ffmpeg_log.h"
#include "engine/common/run_errors.h"
#include "engine/encoder.h"

#include <QFile>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/display.h>
}

namespace tw::engine {

namespace {

// A read that fails is tried again: demuxers get past damage on the next call. Only this many
// failures in a row without getting any further into the file end it.
constexpr int kMaxReadFailures = 64;
// Errors one packet's frames may give before the rest of them are left.
constexpr int kMaxFrameErrors = 16;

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
        ffmpeg_log::tag(context.get()); // before its frame threads copy it
        error = avcodec_open2(context.get(), codec, nullptr);
    }
    if (error < 0)
        throw EngineError(
            ErrorCode::SourceUnreadable,
            QStringLiteral("Cannot decode the source file %1: %2").arg(quoted(path), avErrorText(error)));
    return context;
}

// Why a file that libavformat would not open (or find streams in) cannot be read, in the user's
// words, FFmpeg's after them: empty, not media at all, or media cut off before what its format
// needs to begin. Only on the way to a failure: it opens the file once more to find out, unless
// the file is a pipe (`stream`).
QString whyUnreadable(const QString& path, int error, bool stream)
{
    const QString ffmpeg = QStringLiteral(" (FFmpeg: %1)").arg(avErrorText(error));
    // A pipe is read once: what was read of it is gone.
    QFile file(path);
    if (stream || !file.open(QIODevice::ReadOnly))
        return avErrorText(error);
    const qint64 size = file.size();
    if (size == 0)
        return QStringLiteral("it is empty");
    // What the bytes themselves say, as libavformat tells formats apart; the name's extension
    // is left out, so a text file called clip.mkv is no media file.
    QByteArray head = file.read(1 << 16);
    const int length = int(head.size());
    head.append(QByteArray(AVPROBE_PADDING_SIZE, '\0'));
    AVProbeData probe{};
    probe.filename = "";
    probe.buf = reinterpret_cast<unsigned char*>(head.data());
    probe.buf_size = length;
    int score = 0;
    const AVInputFormat* format = av_probe_input_format3(&probe, 1, &score);
    if (!format || score < AVPROBE_SCORE_RETRY)
        return QStringLiteral("it is not a media file this program can read");
    // A format that reads to the end of the file without finding what it needs to begin.
    AVIOContext* io = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avio_open2(&io, localFileUrl(path).constData(), AVIO_FLAG_READ, nullptr, &options);
    av_dict_free(&options);
    if (opened < 0)
        return avErrorText(error);
    AVFormatContext* again = avformat_alloc_context();
    bool cutOff = false;
    if (again) {
        again->pb = io; // stays ours: closing the input leaves it open
        // Read, or skipped over what it did not need, up to the file's end: what the format
        // needs to begin lies past it. (A stretch overwritten before that end reads the same.)
        const auto atTheEnd = [&] { return io->eof_reached || avio_tell(io) >= size; };
        if (avformat_open_input(&again, nullptr, format, nullptr) < 0) {
            cutOff = atTheEnd();
        } else {
            cutOff = avformat_find_stream_info(again, nullptr) < 0 && atTheEnd();
            avformat_close_input(&again);
        }
    }
    avio_closep(&io);
    if (cutOff)
        return QStringLiteral("it is cut off after %1 bytes").arg(size) + ffmpeg;
    return QStringLiteral("it is damaged") + ffmpeg;
}

} // namespace

ProbedStreams::ProbedStreams(const AVFormatContext* probed, int videoIndex, int audioIndex)
    : startTime_(probed->start_time), duration_(probed->duration), bitRate_(probed->bit_rate),
      videoIndex_(videoIndex), audioIndex_(audioIndex)
{
    streams_.reserve(probed->nb_streams);
    for (unsigned i = 0; i < probed->nb_streams; ++i) {
        const AVStream* from = probed->streams[i];
        Stream& to = streams_.emplace_back();
        to.parameters = avcodec_parameters_alloc();
        if (!to.parameters || avcodec_parameters_copy(to.parameters, from->codecpar) < 0)
            throw std::bad_alloc();
        to.timeBase = from->time_base;
        to.averageRate = from->avg_frame_rate;
        to.realRate = from->r_frame_rate;
        to.sampleAspect = from->sample_aspect_ratio;
        to.startTime = from->start_time;
        to.duration = from->duration;
    }
}

ProbedStreams::~ProbedStreams()
{
    for (Stream& stream : streams_)
        avcodec_parameters_free(&stream.parameters);
}

std::shared_ptr<const ProbedStreams> MediaReader::probedStreams() const
{
    return std::make_shared<const ProbedStreams>(input_.get(), videoIndex_, audioIndex_);
}

// Gives the file just opened the streams another reader found in it; false (nothing changed)
// when its streams are not those.
bool MediaReader::takeStreams(const ProbedStreams& probed)
{
    AVFormatContext* input = input_.get();
    // Only where the file gives every packet its decoding time (the MP4 family): elsewhere
    // libavformat works those out from the decoder's delay as probing found it, which cannot be
    // handed over, and the timestamps would not be the probed reader's.
    if (!input->iformat || std::strncmp(input->iformat->name, "mov,", 4) != 0)
        return false;
    const std::vector<ProbedStreams::Stream>& streams = probed.streams_;
    if (input->nb_streams != streams.size())
        return false;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters* now = input->streams[i]->codecpar;
        const AVCodecParameters* then = streams[i].parameters;
        if (now->codec_type != then->codec_type || now->codec_id != then->codec_id ||
            av_cmp_q(input->streams[i]->time_base, streams[i].timeBase) != 0)
            return false;
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* stream = input->streams[i];
        if (avcodec_parameters_copy(stream->codecpar, streams[i].parameters) < 0)
            throw std::bad_alloc();
        stream->avg_frame_rate = streams[i].averageRate;
        stream->r_frame_rate = streams[i].realRate;
        stream->sample_aspect_ratio = streams[i].sampleAspect;
        stream->start_time = streams[i].startTime;
        stream->duration = streams[i].duration;
    }
    input->start_time = probed.startTime_;
    input->duration = probed.duration_;
    input->bit_rate = probed.bitRate_;
    videoIndex_ = probed.videoIndex_;
    audioIndex_ = probed.audioIndex_;
    return true;
}

int MediaReader::interrupted(void* reader)
{
    // Not while the file is opened: a reader made for a run already stopping opens it all the
    // same, and reads nothing after.
    const auto* self = static_cast<const MediaReader*>(reader);
    return self->opened_ && self->stop_ && self->stop_->load(std::memory_order_relaxed) ? 1 : 0;
}

MediaReader::MediaReader(const QString& path, std::shared_ptr<const ProbedStreams> probed,
                         const std::atomic<bool>* stop)
    : path_(path), stop_(stop)
{
    // "-" is standard input.
    const bool standardInput = path == QLatin1String("-");
    struct stat info = {};
    if (!standardInput && ::stat(fileNameBytes(path).constData(), &info) != 0)
        throw EngineError(ErrorCode::SourceUnreadable,
                          QStringLiteral("The source file %1 does not exist").arg(quoted(path)));
    if (S_ISDIR(info.st_mode))
        throw EngineError(ErrorCode::SourceUnreadable,
                          QStringLiteral("The source %1 is a folder, not a media file").arg(quoted(path)));
    stream_ = standardInput || S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode);
    AVFormatContext* raw = nullptr;
    faulty_ = read_faults::open(path);
    if (faulty_) {
        raw = avformat_alloc_context();
        if (!raw)
            throw std::bad_alloc();
        raw->pb = faulty_->io();
    }
    if (stop_) {
        if (!raw && !(raw = avformat_alloc_context()))
            throw std::bad_alloc();
        raw->interrupt_callback = {&MediaReader::interrupted, this};
    }
    AVDictionary* options = nullptr;
    // Only local files: a playlist inside the source must not reach out to the network.
    av_dict_set(&options, "protocol_whitelist", standardInput ? "pipe" : "file", 0);
    int error = avformat_open_input(&raw, standardInput ? "pipe:0" : localFileUrl(path).constData(), nullptr,
                                    &options);
    av_dict_free(&options);
    if (error < 0)
        throw EngineError(ErrorCode::SourceUnreadable,
                          QStringLiteral("Cannot open the source file %1: %2")
                              .arg(quoted(path), whyUnreadable(path, error, stream_)));
    input_.reset(raw);
    timeline_ = std::make_unique<TimelineMender>(input_.get());
    if (probed && takeStreams(*probed)) {
        tookStreams_ = opened_ = true;
        return;
    }
    error = avformat_find_stream_info(input_.get(), nullptr);
    if (error < 0)
        throw EngineError(ErrorCode::SourceUnreadable,
                          QStringLiteral("Cannot read the streams of the source file %1: %2")
                              .arg(quoted(path), whyUnreadable(path, error, stream_)));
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
    opened_ = true;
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

void MediaReader::reopenVideo(int decoderThreads)
{
    if (videoDecoder_)
        videoDecoder_ = openDecoder(videoStream(), path_, decoderThreads);
}

double MediaReader::startSeconds() const
{
    return input_->start_time == AV_NOPTS_VALUE ? 0.0 : double(input_->start_time) / AV_TIME_BASE;
}

std::int64_t MediaReader::videoBitRate() const
{
    if (videoIndex_ >= 0 && videoStream()->codecpar->bit_rate > 0)
        return videoStream()->codecpar->bit_rate;
    return std::max<std::int64_t>(0, input_->bit_rate);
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

std::int64_t MediaReader::plausibleDurationMs() const
{
    const std::int64_t announced = durationMs();
    const std::int64_t bytes = input_->pb ? avio_size(input_->pb) : -1;
    if (announced < 0 || bytes <= 0)
        return announced;
    return std::min(announced, bytes * 1000 / kLeastBytesPerSecond);
}

bool MediaReader::seekVideo(double seconds)
{
    return seekStream(videoIndex_, seconds);
}

bool MediaReader::seekAudio(double seconds)
{
    return seekStream(audioIndex_, seconds);
}

bool MediaReader::seekStream(int index, double seconds)
{
    if (index < 0)
        return false;
    const AVStream* stream = input_->streams[index];
    const auto target = static_cast<std::int64_t>(std::floor(seconds / av_q2d(stream->time_base)));
    if (av_seek_frame(input_.get(), index, target, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    if (videoDecoder_)
        avcodec_flush_buffers(videoDecoder_.get());
    if (audioDecoder_)
        avcodec_flush_buffers(audioDecoder_.get());
    drained_ = false;
    ended_ = false;
    readProblem_.clear();
    videoPacketsEnd_ = std::numeric_limits<double>::quiet_NaN();
    nextVideoTs_ = AV_NOPTS_VALUE;
    ready_.clear();
    timeline_->reset();
    videoFailures_ = audioFailures_ = 0;
    return true;
}

void MediaReader::decode(AVCodecContext* decoder, const AVPacket* packet, const FrameSink& sink,
                         int& failures)
{
    int error = avcodec_send_packet(decoder, packet);
    // A damaged packet is skipped, as players do. The decoder has taken the packet (or the end)
    // all the same: with a thread per picture, the error may be an earlier picture's, and the
    // pictures after it are still to come.
    if (error < 0 && error != AVERROR_EOF)
        ++failures;
    const bool video = decoder == videoDecoder_.get();
    const AVStream* stream = video ? videoStream() : nullptr;
    // At the end every picture still inside comes out, damaged ones in between.
    const int maxErrors = packet ? kMaxFrameErrors : kMaxFrameErrors * 256;
    for (int frameErrors = 0;;) {
        error = avcodec_receive_frame(decoder, frame_.get());
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF)
            return;
        if (error < 0) {
            ++failures;
            if (++frameErrors > maxErrors)
                return;
            continue;
        }
        if (video) {
            timeVideoFrame(frame_.get());
            // The container's word on the picture's shape wins over the codec's, as players take it.
            frame_->sample_aspect_ratio =
                av_guess_sample_aspect_ratio(input_.get(), const_cast<AVStream*>(stream), frame_.get());
            const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
            if (matrix && !av_frame_get_side_data(frame_.get(), AV_FRAME_DATA_DISPLAYMATRIX)) {
                AVFrameSideData* side = av_frame_new_side_data(frame_.get(), AV_FRAME_DATA_DISPLAYMATRIX,
                                                               9 * sizeof(std::int32_t));
                if (!side)
                    throw std::bad_alloc();
                std::memcpy(side->data, matrix, 9 * sizeof(std::int32_t));
            }
        }
        sink(frame_.get());
        av_frame_unref(frame_.get());
    }
}

AVRational MediaReader::videoFrameRate() const
{
    const AVStream* stream = videoStream();
    for (const AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate})
        if (rate.num > 0 && rate.den > 0 && av_q2d(rate) >= 0.5 && av_q2d(rate) <= 240)
            return rate;
    return AVRational{0, 1};
}

void MediaReader::timeVideoFrame(AVFrame* frame)
{
    // Pictures without a timestamp (a raw elementary stream, or a damaged one) come one frame
    // after the picture before, at the stream's frame rate, as players show them.
    const AVStream* stream = videoStream();
    AVRational rate = videoFrameRate();
    if (rate.num == 0) {
        rate = AVRational{kUnknownFrameRate, 1};
        if (frame->best_effort_timestamp == AV_NOPTS_VALUE)
            rateGuessed_ = true;
    }
    const std::int64_t step = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), stream->time_base));
    if (frame->best_effort_timestamp == AV_NOPTS_VALUE) {
        const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        frame->best_effort_timestamp = frame->pts = nextVideoTs_ != AV_NOPTS_VALUE ? nextVideoTs_ : start;
        if (frame->pkt_duration <= 0)
            frame->pkt_duration = step;
        ++untimedPictures_;
    }
    nextVideoTs_ = frame->best_effort_timestamp + (frame->pkt_duration > 0 ? frame->pkt_duration : step);
}

void MediaReader::checkPace(double endSeconds) const
{
    // Media takes bytes to last: a timeline that runs far past what the bytes read so far can
    // hold is timestamps gone wrong, and a run that followed them would write on without end.
    const std::int64_t bytes = input_->pb ? avio_tell(input_->pb) : -1;
    if (bytes < 0 || !std::isfinite(endSeconds))
        return;
    const double seconds = endSeconds - startSeconds();
    const double bound = kPaceSlackSeconds + double(bytes) * 2 / kLeastBytesPerSecond;
    if (seconds > bound)
        throw EngineError(ErrorCode::EncodeFailed,
                          QStringLiteral("The timestamps of the source file %1 run away from its content: "
                                         "%2 s of it in the first %3 bytes")
                              .arg(quoted(path_))
                              .arg(seconds, 0, 'f', 0)
                              .arg(bytes));
}

void MediaReader::readPacket()
{
    Packet packet = makePacket();
    int failures = 0;
    std::int64_t furthest = -1;
    for (;;) {
        const int error = av_read_frame(input_.get(), packet.get());
        if (error >= 0) {
            timeline_->admit(std::move(packet), ready_);
            checkPace(timeline_->endSeconds());
            return;
        }
        if (inputEnded(error))
            break;
        // "Try again", or damage the demuxer may get past: go on while it gets further.
        const std::int64_t at = input_->pb ? avio_tell(input_->pb) : -1;
        if (at > furthest) {
            furthest = at;
            failures = 0;
        }
        if (++failures > kMaxReadFailures) {
            readProblem_ = avErrorText(error);
            break;
        }
    }
    ended_ = true;
    timeline_->finish(ready_);
}

bool MediaReader::inputEnded(int error)
{
    if (error == AVERROR_EXIT)
        return true; // stopped: what was read is all there is

    AVIOContext* io = input_->pb;
    if (error != AVERROR_EOF && !(io && avio_feof(io)))
        return false;
    // The I/O layer marks a read the file refused (a failing disk) as the end of the input, and
    // keeps why: short of the file's end, that is why reading ended.
    if (io && io->error < 0 && io->error != AVERROR_EOF && avio_tell(io) < avio_size(io))
        readProblem_ = avErrorText(io->error);
    return true;
}

double MediaReader::readEndSeconds() const
{
    const double packets = timeline_->endSeconds();
    if (std::isnan(packets) || videoPacketsEnd_ > packets)
        return videoPacketsEnd_;
    return packets;
}

ReadEnd MediaReader::readEnd() const
{
    ReadEnd end{path_, readEndSeconds() - startSeconds(), readProblem_, durationMs()};
    end.mended = timeline_->breaks() > 0 || timeline_->outliers() > 0;
    end.guessedFrameRate = rateGuessed_ ? kUnknownFrameRate : 0;
    return end;
}

bool MediaReader::timelineMayBreak() const
{
    return input_->iformat && (input_->iformat->flags & AVFMT_TS_DISCONT);
}

bool MediaReader::step(const FrameSink& onVideo, const FrameSink& onAudio)
{
    if (drained_)
        return false;
    while (ready_.empty() && !ended_)
        readPacket();
    if (ready_.empty()) {
        if (videoDecoder_)
            decode(videoDecoder_.get(), nullptr, onVideo, videoFailures_);
        if (audioDecoder_)
            decode(audioDecoder_.get(), nullptr, onAudio, audioFailures_);
        drained_ = true;
        return false;
    }
    packet_ = std::move(ready_.front());
    ready_.pop_front();
    if (videoDecoder_ && packet_->stream_index == videoIndex_)
        decode(videoDecoder_.get(), packet_.get(), onVideo, videoFailures_);
    else if (audioDecoder_ && packet_->stream_index == audioIndex_)
        decode(audioDecoder_.get(), packet_.get(), onAudio, audioFailures_);
    return true;
}

bool MediaReader::readVideoPacket(AVPacket* packet)
{
    int failures = 0;
    std::int64_t furthest = -1;
    for (;;) {
        const int error = av_read_frame(input_.get(), packet);
        if (error >= 0) {
            if (packet->stream_index == videoIndex_) {
                // Where the pictures are shown to end: with B-frames the last one decoded is not
                // the last one shown.
                const std::int64_t ts = std::max(packet->dts, packet->pts);
                if (ts != AV_NOPTS_VALUE) {
                    const double end = double(ts + std::max<std::int64_t>(0, packet->duration)) *
                                       av_q2d(videoStream()->time_base);
                    if (!(end <= videoPacketsEnd_)) {
                        videoPacketsEnd_ = end;
                        checkPace(end);
                    }
                }
                return true;
            }
            av_packet_unref(packet);
            continue;
        }
        if (inputEnded(error))
            return false;
        // As in step(): "try again", or damage the demuxer gets past, while it gets further.
        const std::int64_t at = input_->pb ? avio_tell(input_->pb) : -1;
        if (at > furthest) {
            furthest = at;
            failures = 0;
        }
        if (++failures > kMaxReadFailures)
            throw EngineError(
                ErrorCode::EncodeFailed,
                QStringLiteral("Cannot read the source file %1: %2").arg(quoted(path_), avErrorText(error)));
    }
}

void MediaReader::decodeVideoPacket(const AVPacket* packet, const FrameSink& onVideo)
{
    decode(videoDecoder_.get(), packet, onVideo, videoFailures_);
}

} // namespace tw::engine

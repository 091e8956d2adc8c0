// Readers that share one open file (SharedSource): each takes its packets a batch at a time
// under the source's lock, the demuxer put back on its place first when another reader moved it,
// reading the reader's stream alone.
#include "engine/media/media_reader.h"

#include "engine/common/run_errors.h"

#include <algorithm>
#include <cstring>

namespace tw::engine {

namespace {

// Seconds before a reader's next packet to put the demuxer back at, one after another, should
// the demuxer land past that packet (one that shifts the times it is asked to seek to).
constexpr double kPutBackMargins[] = {0.0, 1.0, 4.0, 15.0, 60.0};
// Packets read through at the start to see that the demuxer gives them as its index has them.
constexpr int kPacketsChecked = 16;

const AVIndexEntry* entryAfter(AVStream* stream, std::int64_t dts)
{
    return avformat_index_get_entry_from_timestamp(stream, dts + 1, AVSEEK_FLAG_ANY);
}

// Whether the readers of `stream` can each be put back on their packet by its time alone: the
// MP4 family, whose index holds every packet of the stream in decoding order, each at a time
// of its own, the whole stream's (a fragmented file's grows as it is read).
bool indexed(AVFormatContext* format, int index)
{
    if (!format->iformat || std::strncmp(format->iformat->name, "mov,", 4) != 0 || !format->pb)
        return false;
    AVStream* stream = format->streams[index];
    const int entries = avformat_index_get_entries_count(stream);
    if (entries <= 0 || stream->duration == AV_NOPTS_VALUE || stream->duration <= 0)
        return false;
    std::int64_t last = INT64_MIN;
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        if (!entry || entry->timestamp <= last)
            return false;
        last = entry->timestamp;
    }
    const std::int64_t span = last - avformat_index_get_entry(stream, 0)->timestamp;
    const auto second = std::int64_t(1 / av_q2d(stream->time_base));
    return span + second >= stream->duration * 9 / 10;
}

void readOnly(AVFormatContext* format, int index)
{
    for (unsigned i = 0; i < format->nb_streams; ++i)
        format->streams[i]->discard = int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

// Whether its first packets come out as the index has them (no parser that cuts them anew),
// read from the demuxer's place: the file's start.
bool readsAsIndexed(AVFormatContext* format, int index)
{
    readOnly(format, index);
    AVStream* stream = format->streams[index];
    const int entries = avformat_index_get_entries_count(stream);
    Packet packet = makePacket();
    for (int i = 0; i < std::min(entries, kPacketsChecked);) {
        if (av_read_frame(format, packet.get()) < 0)
            return false;
        const bool ours = packet->stream_index == index;
        const std::int64_t dts = packet->dts;
        av_packet_unref(packet.get());
        if (ours && dts != avformat_index_get_entry(stream, i++)->timestamp)
            return false;
    }
    return true;
}

} // namespace

std::shared_ptr<SharedSource> SharedSource::open(std::unique_ptr<MediaReader>& reader, AVMediaType type)
{
    MediaReader& host = *reader;
    const int stream = type == AVMEDIA_TYPE_VIDEO   ? host.videoIndex_
                       : type == AVMEDIA_TYPE_AUDIO ? host.audioIndex_
                                                    : -1;
    if (stream < 0 || host.isStream() || host.decodesVideo() || host.decodesAudio() ||
        !indexed(host.format_, stream))
        return nullptr;
    AVFormatContext* format = host.format_;
    if (!readsAsIndexed(format, stream)) {
        reader.reset(); // read from: of no use to the caller any more
        return nullptr;
    }
    std::shared_ptr<SharedSource> source(new SharedSource);
    source->format_ = format;
    source->stream_ = source->reading_ = stream;
    source->facts_.indexEntries = avformat_index_get_entries_count(format->streams[stream]);
    // The other stream's readers would otherwise have a demuxer of their own, and with it the
    // whole file's index once more. It is checked from the file's start as well.
    const int second = type == AVMEDIA_TYPE_VIDEO ? host.audioIndex_ : host.videoIndex_;
    if (second >= 0 && indexed(format, second)) {
        const std::int64_t first = avformat_index_get_entry(format->streams[second], 0)->timestamp;
        if (av_seek_frame(format, second, first, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) >= 0) {
            source->reading_ = second;
            if (readsAsIndexed(format, second))
                source->second_ = second;
        }
    }
    source->host_ = std::move(reader);
    return source;
}

bool SharedSource::serves(AVMediaType type) const
{
    const int stream = type == AVMEDIA_TYPE_VIDEO   ? host_->videoIndex_
                       : type == AVMEDIA_TYPE_AUDIO ? host_->audioIndex_
                                                    : -1;
    return stream >= 0 && (stream == stream_ || stream == second_);
}

void SharedSource::readOnly(int stream)
{
    if (reading_ != stream)
        tw::engine::readOnly(format_, stream);
    reading_ = stream;
}

SharedSource::~SharedSource() = default;

SharedSource::Facts SharedSource::facts() const
{
    std::lock_guard lock(mutex_);
    return facts_;
}

MediaReader::MediaReader(std::shared_ptr<SharedSource> source, AVMediaType type) : shared_(std::move(source))
{
    const MediaReader& host = *shared_->host_;
    path_ = host.path_;
    format_ = shared_->format_;
    if (type != AVMEDIA_TYPE_UNKNOWN && !shared_->serves(type))
        throw std::logic_error("a reader of a stream its shared source does not serve");
    const bool video =
        type == AVMEDIA_TYPE_UNKNOWN ? shared_->stream_ == host.videoIndex_ : type == AVMEDIA_TYPE_VIDEO;
    videoIndex_ = video ? host.videoIndex_ : -1;
    audioIndex_ = video ? -1 : host.audioIndex_;
    timeline_ = std::make_unique<TimelineMender>(format_);
    opened_ = tookStreams_ = true;
    std::lock_guard lock(shared_->mutex_);
    ++shared_->facts_.readers;
    if (sharedStream() != shared_->stream_)
        ++shared_->facts_.secondReaders;
}

MediaReader::~MediaReader()
{
    if (!shared_)
        return;
    // Another reader made where this one was must not take the demuxer for its own place.
    std::lock_guard lock(shared_->mutex_);
    if (shared_->at_ == this)
        shared_->at_ = nullptr;
}

MediaReader::InputState SharedSource::inputNow() const
{
    return MediaReader::inputStateOf(*format_->pb);
}

void SharedSource::hand(MediaReader& reader, Packet packet, int error)
{
    reader.takesFromStart_ = false;
    const int stream = reader.sharedStream();
    if (packet && packet->stream_index == stream && packet->dts != AV_NOPTS_VALUE)
        reader.lastTakenDts_ = packet->dts;
    if (error < 0 && error != AVERROR_EOF && error != AVERROR_EXIT &&
        reader.lastTakenDts_ != AV_NOPTS_VALUE) {
        // The demuxer leaves a packet it could not read behind, and goes on with the next.
        if (const AVIndexEntry* next = entryAfter(format_->streams[stream], reader.lastTakenDts_))
            reader.lastTakenDts_ = next->timestamp;
    }
    reader.taken_.push_back({std::move(packet), error, inputNow()});
}

void SharedSource::fill(MediaReader& reader, Packet first)
{
    std::int64_t bytes = 0;
    int packets = 0;
    if (first) {
        bytes += first->size;
        ++packets;
        hand(reader, std::move(first), 0);
    }
    while (packets < kBatchPackets && bytes < kBatchBytes) {
        Packet packet = makePacket();
        const int error = av_read_frame(format_, packet.get());
        if (error < 0) {
            hand(reader, nullptr, error);
            break;
        }
        bytes += packet->size;
        ++packets;
        hand(reader, std::move(packet), 0);
    }
    facts_.mostPacketsHeld = std::max(facts_.mostPacketsHeld, reader.taken_.size());
}

void SharedSource::take(MediaReader& reader)
{
    std::lock_guard lock(mutex_);
    Packet first;
    if (at_ != &reader) {
        at_ = nullptr;
        readOnly(reader.sharedStream());
        if (!putBack(reader, first))
            return;
        at_ = &reader;
    }
    fill(reader, std::move(first));
}

bool SharedSource::seek(MediaReader& reader, int stream, std::int64_t target)
{
    std::lock_guard lock(mutex_);
    // What another reader met is not this one's.
    format_->pb->error = 0;
    readOnly(stream);
    if (av_seek_frame(format_, stream, target, AVSEEK_FLAG_BACKWARD) < 0) {
        at_ = nullptr;
        return false;
    }
    at_ = &reader;
    reader.taken_.clear();
    reader.takesFromStart_ = false;
    reader.lastTakenDts_ = AV_NOPTS_VALUE;
    fill(reader, nullptr);
    return true;
}

bool SharedSource::putBack(MediaReader& reader, Packet& first)
{
    const int index = reader.sharedStream();
    AVStream* stream = format_->streams[index];
    const AVIndexEntry* next = reader.lastTakenDts_ != AV_NOPTS_VALUE
                                   ? entryAfter(stream, reader.lastTakenDts_)
                               : reader.takesFromStart_ ? avformat_index_get_entry(stream, 0)
                                                        : nullptr;
    if (!next) {
        // Past the stream's last packet (or nothing read after a seek that found none).
        reader.takesFromStart_ = false;
        MediaReader::InputState end;
        end.atEnd = true;
        reader.taken_.push_back({nullptr, AVERROR_EOF, end});
        return false;
    }
    const std::int64_t wanted = next->timestamp;
    ++facts_.putBack;
    format_->pb->error = 0;
    const double second = 1 / av_q2d(stream->time_base);
    for (const double margin : kPutBackMargins) {
        const auto target = wanted - std::int64_t(margin * second);
        if (av_seek_frame(format_, index, target, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
            continue;
        for (;;) {
            Packet packet = makePacket();
            const int error = av_read_frame(format_, packet.get());
            if (error < 0) {
                // A packet on the way cannot be read: nor, in a file that fails from a place on,
                // can the one wanted, which the demuxer leaves behind.
                if (error != AVERROR_EOF && error != AVERROR_EXIT)
                    reader.lastTakenDts_ = wanted;
                reader.takesFromStart_ = false;
                reader.taken_.push_back({nullptr, error, inputNow()});
                return false;
            }
            if (packet->stream_index != index)
                continue;
            if (packet->dts == wanted) {
                first = std::move(packet);
                return true;
            }
            if (packet->dts > wanted)
                break; // landed past it: from further back
            ++facts_.packetsSkipped;
        }
    }
    throw EngineError(
        ErrorCode::EncodeFailed,
        QStringLiteral("The source file %1 changed while it was being encoded").arg(quoted(path())));
}

const QString& SharedSource::path() const
{
    return host_->path();
}

} // namespace tw::engine

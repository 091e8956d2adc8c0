#include "engine/media/asf_writer.h"

#include "engine/common/run_errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace tw::engine {

namespace {

void setMetadata(AVDictionary** metadata, const char* key, const QString& value)
{
    if (!value.isEmpty())
        av_dict_set(metadata, key, value.toUtf8().constData(), 0);
}

} // namespace

AsfWriter::AsfWriter(const QString& outputPath, const ContentDescription& description,
                     std::atomic<std::int64_t>& archivedMs)
    : outputPath_(outputPath), archivedMs_(archivedMs)
{
    AVFormatContext* raw = nullptr;
    const int error = avformat_alloc_output_context2(&raw, nullptr, "asf", nullptr);
    if (error < 0 || !raw)
        throw EngineError(ErrorCode::EncodeFailed,
                          QStringLiteral("This system has no ASF writer: %1").arg(avErrorText(error)));
    output_.reset(raw);
    setMetadata(&output_->metadata, "title", description.title);
    setMetadata(&output_->metadata, "author", description.author);
    setMetadata(&output_->metadata, "copyright", description.copyright);
    setMetadata(&output_->metadata, "comment", description.description);
    setMetadata(&output_->metadata, "rating", description.rating);

    // The temporary file last: when a constructor throws, no destructor runs to remove it.
    const QFileInfo info(outputPath);
    const QString folder = info.absolutePath();
    // A fresh name beside the output, created exclusively so nothing already there is touched.
    // Short and of one length whatever the output is called, so that every name the file
    // system takes for the output is taken.
    QFile file;
    for (int attempt = 0; attempt < 16 && !file.isOpen(); ++attempt) {
        temporaryPath_ = QStringLiteral("%1/.tw%2.tmp")
                             .arg(folder)
                             .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        file.setFileName(temporaryPath_);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        if (!QFileInfo::exists(temporaryPath_))
            break; // not a name clash: the folder itself refuses
    }
    if (!file.isOpen()) {
        const QString reason = file.errorString();
        temporaryPath_.clear();
        throw EngineError(
            ErrorCode::OutputUnwritable,
            QStringLiteral("Cannot write into the output folder %1: %2").arg(quoted(folder), reason));
    }
    file.close();
}

AsfWriter::~AsfWriter()
{
    output_.reset(); // the file is closed before it is removed
    if (!committed_ && !temporaryPath_.isEmpty())
        QFile::remove(temporaryPath_);
}

bool AsfWriter::wantsGlobalHeader() const
{
    return output_->oformat->flags & AVFMT_GLOBALHEADER;
}

int AsfWriter::addStream(const AVCodecContext* encoder)
{
    AVStream* stream = avformat_new_stream(output_.get(), nullptr);
    if (!stream)
        throw std::bad_alloc();
    const int error = avcodec_parameters_from_context(stream->codecpar, encoder);
    if (error < 0)
        throw EngineError(ErrorCode::EncodeFailed,
                          QStringLiteral("Cannot set up the output stream: %1").arg(avErrorText(error)));
    stream->time_base = encoder->time_base;
    if (encoder->codec_type == AVMEDIA_TYPE_VIDEO) {
        stream->avg_frame_rate = encoder->framerate;
        stream->sample_aspect_ratio = encoder->sample_aspect_ratio;
    }
    streams_.push_back({encoder->time_base, 0, false});
    return stream->index;
}

void AsfWriter::writeHeader()
{
    int error = avio_open(&output_->pb, localFileUrl(temporaryPath_).constData(), AVIO_FLAG_WRITE);
    if (error >= 0)
        error = avformat_write_header(output_.get(), nullptr);
    if (error < 0)
        throw EngineError(ErrorCode::OutputUnwritable, QStringLiteral("Cannot write the output file %1: %2")
                                                           .arg(quoted(outputPath_), avErrorText(error)));
}

void AsfWriter::write(AVPacket* packet, int stream)
{
    std::lock_guard lock(mutex_);
    StreamState& state = streams_[stream];
    AVStream* out = output_->streams[stream];
    if (packet->duration <= 0 && out->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
        packet->duration = 1;
    av_packet_rescale_ts(packet, state.encoderTimeBase, out->time_base);
    packet->stream_index = stream;
    const std::int64_t end =
        av_rescale_q(packet->pts + packet->duration, out->time_base, AVRational{1, 1000});
    int error = av_interleaved_write_frame(output_.get(), packet);
    // The muxer's own result misses a file that takes no more (a full disk): the file's is kept.
    if (error >= 0 && output_->pb && output_->pb->error < 0)
        error = output_->pb->error;
    if (error < 0)
        throw EngineError(ErrorCode::EncodeFailed, QStringLiteral("Cannot write the output file %1: %2")
                                                       .arg(quoted(outputPath_), avErrorText(error)));
    ++packets_;
    state.endMs = std::max(state.endMs, end);
    updateArchived();
}

void AsfWriter::endStream(int stream)
{
    std::lock_guard lock(mutex_);
    streams_[stream].ended = true;
    updateArchived();
}

void AsfWriter::updateArchived()
{
    std::int64_t live = INT64_MAX, longest = 0;
    for (const StreamState& s : streams_) {
        longest = std::max(longest, s.endMs);
        if (!s.ended)
            live = std::min(live, s.endMs);
    }
    const std::int64_t archived = live == INT64_MAX ? longest : live;
    if (archived > archivedMs_.load(std::memory_order_relaxed))
        archivedMs_.store(archived, std::memory_order_release);
}

void AsfWriter::commit()
{
    finish();
    place(true);
}

void AsfWriter::finish()
{
    std::lock_guard lock(mutex_);
    if (!output_->pb)
        return; // finished before
    // The index and the header's duration are written only here, so every run that wrote
    // anything must come through.
    int error = av_write_trailer(output_.get());
    if (error >= 0 && output_->pb->error < 0)
        error = output_->pb->error;
    const int closeError = avio_closep(&output_->pb);
    if (error >= 0)
        error = closeError;
    for (auto& s : streams_)
        s.ended = true;
    updateArchived();
    if (error < 0)
        throw EngineError(ErrorCode::EncodeFailed, QStringLiteral("Cannot finish the output file %1: %2")
                                                       .arg(quoted(outputPath_), avErrorText(error)));
}

bool AsfWriter::place(bool replace)
{
    std::lock_guard lock(mutex_);
    if (output_->pb)
        avio_closep(&output_->pb); // a file that could not be finished is kept as it stands
    const QByteArray from = QFile::encodeName(temporaryPath_), to = QFile::encodeName(outputPath_);
    int result = 0;
    if (replace) {
        result = std::rename(from.constData(), to.constData());
    } else {
        result = renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system that cannot rename without replacing: a second link to the file is
            // made only where there is nothing either.
            result = ::link(from.constData(), to.constData());
            if (result == 0)
                ::unlink(from.constData());
        }
        if (result != 0 && errno == EEXIST)
            return false;
    }
    if (result != 0)
        throw EngineError(ErrorCode::OutputUnwritable,
                          QStringLiteral("Cannot move the finished file into place as %1: %2")
                              .arg(quoted(outputPath_), QString::fromLocal8Bit(std::strerror(errno))));
    committed_ = true;
    return true;
}

} // namespace tw::engine

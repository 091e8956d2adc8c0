#include "engine/media/asf_salvage.h"

#include "engine/common/ffmpeg_owners.h"
#include "engine/media/asf_layout.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw::engine {

namespace {

using namespace asf;

// The object header's size, as the sizes below are counted.
constexpr std::size_t kObjectHeader = kObjectHeaderBytes;
// The header object's own fields: the count of objects in it and two reserved bytes.
constexpr std::size_t kHeaderFields = 6;
// The data object's: the file's identifier, its count of data packets, two reserved bytes.
constexpr std::size_t kDataObjectSize = kObjectHeader + 16 + 8 + 2;
// Where the data object keeps its count of packets.
constexpr std::size_t kDataPacketCountAt = 40;
// The last frames of a long file are found by reading its tail only.
constexpr std::int64_t kTailBytes = std::int64_t(4) << 20;

class Fd
{
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

bool readAt(int fd, std::uint8_t* buffer, std::size_t size, std::int64_t offset)
{
    return ::pread(fd, buffer, size, offset) == ssize_t(size);
}

bool writeAt(int fd, const std::uint8_t* buffer, std::size_t size, std::int64_t offset)
{
    return ::pwrite(fd, buffer, size, offset) == ssize_t(size);
}

// Where the whole frames of the file end, in milliseconds, as a reader finds them; 0 when it
// finds none.
std::int64_t wholeFramesEnd(const QString& path, std::int64_t fileSize)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, localFileUrl(path).constData(), av_find_input_format("asf"), nullptr) < 0)
        return 0;
    const InputFile input(raw);
    if (fileSize > kTailBytes)
        av_seek_frame(input.get(), -1, fileSize - kTailBytes, AVSEEK_FLAG_BYTE);
    std::int64_t end = 0;
    const Packet packet = makePacket();
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        const AVStream* stream = input->streams[packet->stream_index];
        if (packet->pts != AV_NOPTS_VALUE)
            end = std::max(end, av_rescale_q(packet->pts + std::max<std::int64_t>(0, packet->duration),
                                             stream->time_base, AVRational{1, 1000}));
        av_packet_unref(packet.get());
    }
    return end;
}

} // namespace

std::int64_t salvageAsf(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const Fd fd(::open(name.constData(), O_RDWR | O_CLOEXEC));
    struct stat info;
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0)
        return 0;
    const std::int64_t length = info.st_size;

    std::uint8_t start[kObjectHeader + kHeaderFields];
    if (!readAt(fd.get(), start, sizeof start, 0) || !isGuid(start, kHeaderObject))
        return 0;
    const std::uint64_t headerSize = readLe(start + 16, 8);
    if (headerSize < sizeof start || std::int64_t(headerSize + kDataObjectSize) > length)
        return 0;
    std::vector<std::uint8_t> header(headerSize + kDataObjectSize);
    if (!readAt(fd.get(), header.data(), header.size(), 0))
        return 0;
    std::uint8_t* data = header.data() + headerSize;
    if (!isGuid(data, kDataObject))
        return 0;
    std::uint8_t* properties = nullptr;
    for (std::size_t at = sizeof start; at + kObjectHeader <= headerSize;) {
        const std::uint64_t size = readLe(&header[at + 16], 8);
        if (size < kObjectHeader || at + size > headerSize)
            return 0;
        if (isGuid(&header[at], kFileProperties) && size >= kMaxPacketAt + 4)
            properties = &header[at];
        at += size;
    }
    if (!properties)
        return 0;
    const std::uint64_t packetSize = readLe(properties + kMinPacketAt, 4);
    if (packetSize == 0 || packetSize != readLe(properties + kMaxPacketAt, 4))
        return 0; // packets of one size only can be counted from the length
    const std::int64_t dataStart = std::int64_t(header.size());
    const std::int64_t packets = (length - dataStart) / std::int64_t(packetSize);
    if (packets <= 0)
        return 0;
    const std::int64_t kept = dataStart + packets * std::int64_t(packetSize);
    if (::ftruncate(fd.get(), kept) != 0)
        return 0;
    writeLe(properties + kFileSizeAt, std::uint64_t(kept), 8);
    writeLe(properties + kPacketCountAt, std::uint64_t(packets), 8);
    writeLe(data + 16, kDataObjectSize + std::uint64_t(packets) * packetSize, 8);
    writeLe(data + kDataPacketCountAt, std::uint64_t(packets), 8);
    if (!writeAt(fd.get(), header.data(), header.size(), 0) || ::fsync(fd.get()) != 0)
        return 0;

    // The duration last: the reader finds the whole frames through the counts just written.
    const std::int64_t endMs = wholeFramesEnd(path, kept);
    if (endMs <= 0)
        return 0;
    const std::uint64_t preroll = readLe(properties + kPrerollAt, 8);
    writeLe(properties + kPlayDurationAt, (std::uint64_t(endMs) + preroll) * 10000, 8);
    writeLe(properties + kSendDurationAt, std::uint64_t(endMs) * 10000, 8);
    if (!writeAt(fd.get(), header.data(), std::size_t(headerSize), 0))
        return 0;
    return endMs;
}

} // namespace tw::engine

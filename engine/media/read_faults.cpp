#include "engine/media/read_faults.h"

#include "engine/common/ffmpeg_owners.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <mutex>

namespace tw::engine::read_faults {

namespace {

std::mutex faultsMutex;
QHash<QString, std::int64_t> faults; // path: the first byte that cannot be read

constexpr int kBufferBytes = 64 * 1024;

} // namespace

struct FaultyFile::File
{
    QFile file;
    std::int64_t failFrom = 0;

    static int read(void* opaque, std::uint8_t* buffer, int size)
    {
        File& self = *static_cast<File*>(opaque);
        const std::int64_t at = self.file.pos();
        if (at >= self.failFrom)
            return AVERROR(EIO);
        const qint64 got =
            self.file.read(reinterpret_cast<char*>(buffer), std::min<std::int64_t>(size, self.failFrom - at));
        if (got < 0)
            return AVERROR(EIO);
        return got == 0 ? AVERROR_EOF : int(got);
    }
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence)
    {
        File& self = *static_cast<File*>(opaque);
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return self.file.size();
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += self.file.pos();
            break;
        case SEEK_END:
            offset += self.file.size();
            break;
        default:
            return AVERROR(EINVAL);
        }
        return self.file.seek(offset) ? offset : AVERROR(EIO);
    }
};

void failFrom(const QString& path, std::int64_t fromByte)
{
    std::lock_guard lock(faultsMutex);
    faults.insert(path, fromByte);
}

void clear()
{
    std::lock_guard lock(faultsMutex);
    faults.clear();
}

FaultyFile::~FaultyFile()
{
    if (io_)
        av_freep(&io_->buffer);
    avio_context_free(&io_);
}

std::unique_ptr<FaultyFile> open(const QString& path)
{
    std::int64_t failFrom;
    {
        std::lock_guard lock(faultsMutex);
        const auto found = faults.constFind(path);
        if (found == faults.constEnd())
            return nullptr;
        failFrom = *found;
    }
    std::unique_ptr<FaultyFile> faulty(new FaultyFile);
    faulty->file_ = std::make_unique<FaultyFile::File>();
    FaultyFile::File& file = *faulty->file_;
    file.file.setFileName(path);
    file.failFrom = failFrom;
    if (!file.file.open(QIODevice::ReadOnly))
        return nullptr; // as if no fault were set: opening it the usual way tells why
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferBytes));
    if (!buffer)
        throw std::bad_alloc();
    faulty->io_ = avio_alloc_context(buffer, kBufferBytes, 0, &file, &FaultyFile::File::read, nullptr,
                                     &FaultyFile::File::seek);
    if (!faulty->io_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    return faulty;
}

} // namespace tw::engine::read_faults

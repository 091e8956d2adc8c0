#pragma once
// Reads of a source file that fail from one byte on, with the error a failing disk gives: what
// no file a test can make will do. A real run sets none; a test sets one before the run opens
// the file and clears it after. A reader of a file with a fault set reads it through its own
// I/O, which gives the bytes before the fault as they are and an input/output error from there.
#include <QString>

#include <cstdint>
#include <memory>

struct AVIOContext;

namespace tw::engine::read_faults {

// Every reader that opens `path` from now on fails its reads at and after `fromByte`.
void failFrom(const QString& path, std::int64_t fromByte);
void clear();

class FaultyFile
{
  public:
    ~FaultyFile();
    FaultyFile(const FaultyFile&) = delete;
    FaultyFile& operator=(const FaultyFile&) = delete;
    // The I/O to read the file through; it stays this object's own.
    AVIOContext* io() const { return io_; }

  private:
    friend std::unique_ptr<FaultyFile> open(const QString& path);
    FaultyFile() = default;
    struct File;
    std::unique_ptr<File> file_;
    AVIOContext* io_ = nullptr;
};

// The file opened through its faulty I/O when a fault is set for it; null otherwise, and then
// the file is read as usual.
std::unique_ptr<FaultyFile> open(const QString& path);

} // namespace tw::engine::read_faults

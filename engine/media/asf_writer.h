#pragma once
// Muxing: the ASF file written into a temporary file beside the output, moved into place when
// the run ends with something written: over the file already there when the run went well, and
// only where there is none when it failed.
#include "engine/encoder.h"
#include "engine/common/ffmpeg_owners.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace tw::engine {

class AsfWriter
{
  public:
    // Creates the temporary file beside `outputPath`; throws EngineError(OutputUnwritable).
    // `archivedMs` receives the milliseconds written so far, counted on every stream still going.
    AsfWriter(const QString& outputPath, const ContentDescription& description,
              std::atomic<std::int64_t>& archivedMs);
    // Removes the temporary file unless commit() has moved it into place.
    ~AsfWriter();
    AsfWriter(const AsfWriter&) = delete;
    AsfWriter& operator=(const AsfWriter&) = delete;

    bool wantsGlobalHeader() const;
    int addStream(const AVCodecContext* encoder);
    void writeHeader();

    // Thread-safe: each stream's encoder thread writes its own packets here.
    void write(AVPacket* packet, int stream);
    // A stream that has ended no longer holds the archived duration back.
    void endStream(int stream);

    bool wroteAnything() const { return packets_ > 0; }

    // Writes the index and the final header, then moves the file to the output path.
    void commit();
    // The two halves of commit(). finish() writes the index and the final header; place() moves
    // the file to the output path, over what is there with `replace`, else only where there is
    // nothing: then it returns false when something is there, and the file is discarded.
    void finish();
    bool place(bool replace);
    const QString& temporaryPath() const { return temporaryPath_; }

  private:
    void updateArchived();

    QString outputPath_;
    QString temporaryPath_;
    OutputFile output_;
    std::mutex mutex_;
    struct StreamState
    {
        AVRational encoderTimeBase{};
        std::int64_t endMs = 0;
        bool ended = false;
    };
    std::vector<StreamState> streams_;
    std::atomic<std::int64_t>& archivedMs_;
    std::int64_t packets_ = 0;
    bool committed_ = false;
};

} // namespace tw::engine

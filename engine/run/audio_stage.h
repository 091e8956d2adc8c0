#pragma once
// The audio of a run, in either shape, kept off the critical path: conversion (thread
// tw-audio-conv, owning the setup's converter) and encoding (threads tw-audio-enc, each owning
// one encoder at a time) run on threads of their own.
//
// In one stream the run's reader reads the audio together with the video and hands its decoded
// frames over (push()). In segments the stage reads the audio itself (threads tw-audio-read), and
// a long source's timeline is cut into chunks, several of them read and decoded at once, each by
// a reader of its own that starts a little before the chunk so that its decoder is settled
// there. Either way one converter places every sample as it would over the whole file (gaps
// filled with silence, overlaps left out, samples held within full scale, the last frame
// padded). The converted frames go to one encoder per chunk, side by side, each first encoding
// the last frames before its chunk and throwing those packets away, so that it starts the chunk
// in the state one encoder over the whole file would be in there. The packets come out in
// order, on whichever thread has them.
#include "engine/codecs/conversion.h"
#include "engine/codecs/stream_encoder.h"
#include "engine/media/media_reader.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tw::engine {

struct AudioStageSetup
{
    QString path; // of the audio source
    // Opened for its audio; the stage reads the stretch up to the end with it, unless the frames
    // are handed over.
    MediaReader* reader = nullptr;
    AudioConverter* converter = nullptr;
    StreamEncoder* encoder = nullptr; // the output's; it encodes the first chunk
    // Length of a chunk; 0: the whole timeline is one.
    double chunkSeconds = 0;
    int parallel = 1;                            // chunks decoded, and chunks encoded, at once
    QString sourceNames;                         // for messages
    std::shared_ptr<const ProbedStreams> probed; // what probing `path` found, for further readers
    // A source of `path` open already, whose demuxer the stage's readers share when it serves
    // the audio (that of the video in segments): the file's index is then held once.
    std::shared_ptr<SharedSource> source = nullptr;
    // The reader is read by its owner, who hands the decoded audio over through push(): the stage
    // reads nothing itself, and the timeline is one chunk.
    bool handedOver = false;
    // Handed over with nothing to run beside it (sound alone in its file): the stage converts and
    // encodes on the reader's thread, within push() and endOfInput(), which would only wait for
    // threads of its own otherwise.
    bool onReadersThread = false;
};

class AudioStage
{
  public:
    // Every packet, in timestamp order; called with the pipeline's own lock held.
    using PacketOut = std::function<void(AVPacket*)>;
    // Waits while the audio read as far as `ms` (after the file's start) would run too far
    // ahead; false when the run is ending. Empty: the reading never waits.
    using Gate = std::function<bool(std::int64_t ms)>;
    using Fail = std::function<void(const QString&)>;
    // Every packet is out; called once, after the last one.
    using Ended = std::function<void()>;

    AudioStage(AudioStageSetup setup, PacketOut out, Gate gate, Fail fail, Ended ended);
    ~AudioStage(); // aborts and waits for the threads
    AudioStage(const AudioStage&) = delete;
    AudioStage& operator=(const AudioStage&) = delete;

    void start();
    // A frame of the reader's audio, decoded, when the frames are handed over; waits while the
    // converter has plenty to do. False once the stage is ending.
    bool push(const AVFrame* decoded);
    // Every frame has been handed over: to the end of the source (`whole`, the last frame then
    // fills its time) or as far as a stop let the reader go. The encoders drain either way.
    void endOfInput(bool whole);
    // Ends every thread soon; what is out stays out.
    void abort();
    // Waits for the threads to end.
    void join();

    int chunks() const;
    // Where the reading of the source's audio ended, and why, once the audio is all out; empty
    // when no reader came to its end (the run was stopped).
    std::optional<ReadEnd> readEnd() const;

    // The chunk length for audio of `durationMs` (-1: unknown) that `parallel` chunks at a
    // time share out: 10 to 20 s, or 0 (one chunk) when there is nothing to share.
    static double chunkSecondsFor(std::int64_t durationMs, int parallel);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tw::engine

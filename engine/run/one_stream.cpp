// One stream's stages, on the run's pipeline (run_pipeline.h): the reading of a source, on the
// run's thread or a second source's own (tw-read), which converts and encodes the audio and
// converts the pictures; and the video encoder, on its own thread (tw-video), which owns the
// video's encoder and takes the pictures from the queue. Both write into the one writer.
#include "engine/run/run_pipeline.h"

namespace tw::engine {

void Transcode::Pipeline::readSource(MediaReader& reader)
{
    const bool video = &reader == videoReader, audio = &reader == audioReader;
    const FrameOut toQueue = [&](Frame frame) { queue.push(std::move(frame)); };
    const FrameOut toAudio = [&](Frame frame) {
        audioEncoder->encode(frame.get(), [&](AVPacket* p) { writer->write(p, audioStream); });
    };
    const MediaReader::FrameSink onVideo = [&](AVFrame* f) { videoConverter->push(f, toQueue); };
    const MediaReader::FrameSink onAudio = [&](AVFrame* f) { audioConverter->push(f, toAudio); };
    bool more = true;
    while (more && !stopReading)
        more = reader.step(onVideo, onAudio);
    if (failed)
        return;
    if (!more) { // the whole source was read: the last frames fill their time
        if (video)
            videoConverter->finish(toQueue, reader.readEndSeconds());
        if (audio)
            audioConverter->finish(toAudio);
    }
    if (video)
        queue.close();
    if (audio) {
        audioEncoder->encode(nullptr, [&](AVPacket* p) { writer->write(p, audioStream); });
        writer->endStream(audioStream);
    }
}

void Transcode::Pipeline::encodeVideo()
{
    const auto write = [&](AVPacket* p) { writer->write(p, videoStream); };
    while (Frame frame = queue.pop())
        videoEncoder->encode(frame.get(), write);
    if (failed)
        return;
    videoEncoder->encode(nullptr, write);
    writer->endStream(videoStream);
}

} // namespace tw::engine

// The decoding of the audio's chunks: threads tw-audio-read, each taking chunks in order and
// owning one reader at a time, which it seeks to a little before its chunk, so that its decoder
// is settled at the chunk's start; the chunk that runs to the end is read by the setup's own
// reader, which then tells where the source's audio ended.
#include "engine/run/audio_stage_state.h"

#include <algorithm>
#include <cmath>

namespace tw::engine {

namespace {

// Seconds before a chunk's start to seek to, one after another, when the reader lands too late;
// after the last, the chunk is read from the file's beginning.
constexpr double kSeekMargins[] = {0.5, 2.0, 8.0, 30.0};
// Decoded audio a decoder needs before a chunk's start to give the samples there exactly as it
// would have reading from the beginning: the overlap of its transform, a bit reservoir.
constexpr double kDecoderLead = 0.1;
// Samples [first, last) of a decoded frame, with the timestamp of the first.
Frame samplesOf(const AVFrame* frame, int first, int last, AVRational timeBase)
{
    if (first == 0 && last == frame->nb_samples)
        return cloneFrame(frame);
    Frame piece = makeFrame();
    piece->format = frame->format;
    piece->sample_rate = frame->sample_rate;
    piece->nb_samples = last - first;
    if (av_channel_layout_copy(&piece->ch_layout, &frame->ch_layout) < 0 ||
        av_frame_get_buffer(piece.get(), 0) < 0)
        throw std::bad_alloc();
    av_samples_copy(piece->extended_data, frame->extended_data, 0, first, last - first,
                    frame->ch_layout.nb_channels, AVSampleFormat(frame->format));
    const std::int64_t ts = frame->best_effort_timestamp;
    piece->pts = piece->best_effort_timestamp =
        ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                             : ts + av_rescale_q(first, AVRational{1, frame->sample_rate}, timeBase);
    return piece;
}

} // namespace

std::unique_ptr<MediaReader> AudioStage::State::openReader()
{
    std::unique_ptr<MediaReader> reader;
    {
        std::lock_guard lock(sourceMutex);
        if (!sourceOpened) {
            sourceOpened = true;
            if (setup.source && setup.source->serves(AVMEDIA_TYPE_AUDIO)) {
                source = setup.source;
            } else {
                reader = std::make_unique<MediaReader>(setup.path, setup.probed);
                source = SharedSource::open(reader, AVMEDIA_TYPE_AUDIO);
            }
        }
        if (!reader)
            reader = source ? std::make_unique<MediaReader>(source, AVMEDIA_TYPE_AUDIO)
                            : std::make_unique<MediaReader>(setup.path, setup.probed);
    }
    reader->open(false, true);
    if (!reader->decodesAudio())
        throw EngineError(ErrorCode::EncodeFailed,
                          QStringLiteral("The source file %1 no longer has audio").arg(quoted(setup.path)));
    return reader;
}

AudioStage::State::Read AudioStage::State::decodeChunk(MediaReader& reader, int k, bool lead)
{
    Decode& chunk = decodes[std::size_t(k)];
    const double from = chunkStart(k), to = chunkStart(k + 1);
    const double tb = av_q2d(timeBase);
    double cursor = std::numeric_limits<double>::quiet_NaN(); // where the frames so far end
    bool first = true, done = false, late = false, stopped = false;
    const MediaReader::FrameSink onAudio = [&](AVFrame* frame) {
        if (done || late || stopped || frame->nb_samples <= 0 || frame->sample_rate <= 0)
            return;
        const std::int64_t ts = frame->best_effort_timestamp;
        const double at = ts == AV_NOPTS_VALUE ? cursor : double(ts) * tb;
        const double rate = frame->sample_rate;
        if (std::isfinite(at))
            cursor = at + frame->nb_samples / rate;
        if (first) {
            first = false;
            if (lead && !(at <= from - kDecoderLead)) {
                late = true;
                return;
            }
        }
        if (!std::isfinite(at)) {
            // Before any timestamp: only the chunk that starts the timeline takes it.
            if (k > 0)
                return;
        } else if (at >= to) {
            done = true;
            return;
        }
        // With timestamps to the sample, each sample goes to the chunk its own time falls in,
        // the same reckoning on both sides of a boundary: none is lost or doubled there
        // however the two readers cut the sound into packets. Coarser timestamps (Matroska's
        // milliseconds) make neighbouring frames seem to overlap: there whole frames go to
        // the chunk their start falls in, both readers reading the same packets.
        const bool toTheSample = double(timeBase.num) * rate <= double(timeBase.den);
        const auto index = [&](double t) {
            if (!std::isfinite(t) || !std::isfinite(at))
                return t > 0 ? frame->nb_samples : 0;
            if (!toTheSample)
                return at < t ? frame->nb_samples : 0;
            return int(std::clamp(std::ceil((t - at) * rate - 1e-6), 0.0, double(frame->nb_samples)));
        };
        const int begin = index(from), end = index(to);
        if (begin >= end)
            return;
        if (!push(chunk, Item{samplesOf(frame, begin, end, timeBase), false}))
            stopped = true;
    };
    const MediaReader::FrameSink noVideo = [](AVFrame*) {};
    while (!done && !late && !stopped) {
        const double position = std::isfinite(cursor) ? cursor : std::max(from, origin);
        if (gate && !gate(std::int64_t(std::llround((position - origin) * 1000))))
            return Read::Stopped;
        if (!reader.step(noVideo, onAudio)) {
            if (!late) {
                std::lock_guard lock(mutex);
                chunk.ranOut = k + 1 < count();
                chunk.end = reader.readEnd();
            }
            break;
        }
    }
    if (stopped)
        return Read::Stopped;
    return late ? Read::Late : Read::Done;
}

void AudioStage::State::decoder()
{
    std::unique_ptr<MediaReader> own;
    for (int k; (k = claim(nextDecode, count())) >= 0;) {
        // The stretch that runs to the end is read by the run's own reader, which then tells
        // where the source's audio ended.
        MediaReader* reader = nullptr;
        bool fresh = false;
        std::unique_ptr<MediaReader> instead;
        if (k + 1 == count()) {
            reader = setup.reader; // claimed once: nothing has read it yet
            fresh = true;
        } else {
            fresh = !own;
            if (!own)
                own = openReader();
            reader = own.get();
        }
        const auto fromTheBeginning = [&] {
            if (!fresh) {
                if (reader == own.get()) {
                    own = openReader();
                    reader = own.get();
                } else {
                    instead = openReader();
                    reader = instead.get();
                }
            }
            fresh = false;
        };
        Read read = Read::Late;
        const double from = chunkStart(k);
        for (double margin : kSeekMargins) {
            if (k == 0 || from - margin <= origin || !reader->seekAudio(from - margin))
                break;
            fresh = false;
            read = decodeChunk(*reader, k, true);
            if (read != Read::Late)
                break;
        }
        if (read == Read::Late) {
            fromTheBeginning();
            read = decodeChunk(*reader, k, false);
        }
        if (read == Read::Stopped)
            return;
        close(decodes[std::size_t(k)]);
    }
}

std::optional<ReadEnd> AudioStage::State::readEnd()
{
    std::lock_guard lock(mutex);
    for (const Decode& chunk : decodes)
        if (chunk.ranOut)
            return chunk.end;
    return decodes.back().end;
}

} // namespace tw::engine

// The audio stage: handed its frames by their reader, or decoding and encoding in chunks on
// several threads, checked against one reader, one converter and one encoder on one thread.
#include "engine/common/run_errors.h"
#include "engine/encoder.h"
#include "engine/run/audio_stage.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/output_probe.h"
#include "tests/support/media_fixture.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

using namespace tw::engine;
using namespace tw::test;

namespace {

constexpr int kSourceMs = 7000;
constexpr int kRate = 44100, kChannels = 2;

AudioSettings wma(const char* codec = "wmav2", int kbps = 64)
{
    AudioSettings a;
    a.codec = QLatin1String(codec);
    a.bitrateKbps = kbps;
    a.sampleRate = kRate;
    a.channels = kChannels;
    return a;
}

struct Encoded
{
    std::vector<std::int64_t> pts;
    std::vector<QByteArray> data;
};

// A reader, a converter and an encoder for `path`, as a run sets them up.
struct AudioSide
{
    AudioSide(const QString& path, const AudioSettings& settings)
        : reader(path), encoder(StreamEncoder::audio(settings, false))
    {
        reader.open(false, true);
        const AVCodecParameters& c = encoder->parameters();
        converter = std::make_unique<AudioConverter>(reader.audioStream()->time_base, reader.startSeconds(),
                                                     AVSampleFormat(c.format), settings.sampleRate,
                                                     settings.channels, c.frame_size);
    }
    MediaReader reader;
    std::unique_ptr<StreamEncoder> encoder;
    std::unique_ptr<AudioConverter> converter;
    Encoded encoded;
    void keep(AVPacket* p)
    {
        encoded.pts.push_back(p->pts);
        encoded.data.push_back(QByteArray(reinterpret_cast<const char*>(p->data), p->size));
    }
};

struct Outcome
{
    Encoded encoded;
    int chunks = 0;
    bool ended = false;
    QString error;
};

// What one converter and one encoder on the reading thread give for the whole source, or for
// its first `frames` decoded frames as a stop leaves them: the last frame not padded, the
// encoder drained.
Encoded singleStream(const QString& path, const AudioSettings& settings, int frames = -1)
{
    AudioSide side(path, settings);
    const auto keep = [&](AVPacket* p) { side.keep(p); };
    const FrameOut toEncoder = [&](Frame frame) { side.encoder->encode(frame.get(), keep); };
    int read = 0;
    bool more = true;
    while (more && read != frames)
        more = side.reader.step([](AVFrame*) {},
                                [&](AVFrame* f) {
                                    if (read++ != frames)
                                        side.converter->push(f, toEncoder);
                                });
    if (!more)
        side.converter->finish(toEncoder);
    side.encoder->encode(nullptr, keep);
    return side.encoded;
}

// The same frames handed over to the stage by the thread that reads them, as one stream does:
// to a stage on threads of its own, or to one that runs on the reader's.
Outcome handedOver(const QString& path, const AudioSettings& settings, int frames, bool onReadersThread)
{
    AudioSide side(path, settings);
    Outcome outcome;
    AudioStageSetup setup{path, &side.reader, side.converter.get(), side.encoder.get(), 0, 1, quoted(path),
                          {}};
    setup.handedOver = true;
    setup.onReadersThread = onReadersThread;
    AudioStage stage(
        std::move(setup), [&](AVPacket* p) { side.keep(p); }, nullptr,
        [&](const QString& message) { outcome.error = message; }, [&] { outcome.ended = true; });
    outcome.chunks = stage.chunks();
    stage.start();
    int read = 0;
    bool more = true;
    while (more && read != frames)
        more = side.reader.step([](AVFrame*) {},
                                [&](AVFrame* f) {
                                    if (read++ != frames && !stage.push(f))
                                        qFatal("the stage refused a frame");
                                });
    stage.endOfInput(!more);
    stage.join();
    outcome.encoded = side.encoded;
    return outcome;
}

// With `source`, the chunks' readers read from that source, opened for the video of the file.
Outcome pipelined(const QString& path, const AudioSettings& settings, double chunkSeconds, int parallel,
                  std::shared_ptr<SharedSource> source = nullptr)
{
    AudioSide side(path, settings);
    Outcome outcome;
    // The chunks' readers take the streams as the first reader found them, unprobed.
    AudioStageSetup setup{path,         &side.reader, side.converter.get(), side.encoder.get(),
                          chunkSeconds, parallel,     quoted(path),         side.reader.probedStreams()};
    setup.source = std::move(source);
    AudioStage pipeline(
        std::move(setup), [&](AVPacket* p) { side.keep(p); }, [](std::int64_t) { return true; },
        [&](const QString& message) { outcome.error = message; }, [&] { outcome.ended = true; });
    outcome.chunks = pipeline.chunks();
    pipeline.start();
    pipeline.join();
    outcome.encoded = side.encoded;
    return outcome;
}

// The decoded sound of the packets, channel by channel.
std::vector<std::vector<float>> decoded(const Encoded& encoded, const AudioSettings& settings)
{
    const std::unique_ptr<StreamEncoder> encoder = StreamEncoder::audio(settings, false);
    const AVCodec* codec = avcodec_find_decoder(encoder->parameters().codec_id);
    CodecContext decoder(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(decoder.get(), &encoder->parameters());
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
        qFatal("cannot open the decoder");
    std::vector<std::vector<float>> pcm(std::size_t(settings.channels));
    Packet packet = makePacket();
    Frame frame = makeFrame();
    for (const QByteArray& data : encoded.data) {
        if (av_new_packet(packet.get(), int(data.size())) < 0)
            qFatal("no memory");
        std::copy(data.begin(), data.end(), packet->data);
        avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            for (int c = 0; c < settings.channels; ++c) {
                const auto* samples = reinterpret_cast<const float*>(frame->extended_data[c]);
                pcm[std::size_t(c)].insert(pcm[std::size_t(c)].end(), samples, samples + frame->nb_samples);
            }
            av_frame_unref(frame.get());
        }
    }
    return pcm;
}

// Every packet of an encoded file in the order the file has them: which stream, when; and the
// audio packets' bytes.
struct FilePackets
{
    std::vector<std::pair<int, std::int64_t>> order;
    Encoded audio;
};

FilePackets packetsOf(const QString& path)
{
    FilePackets result;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, ("file:" + path).toUtf8().constData(), nullptr, nullptr) < 0)
        qFatal("cannot open %s", qPrintable(path));
    const InputFile input(raw);
    Packet packet = makePacket();
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        const AVStream* stream = input->streams[packet->stream_index];
        result.order.emplace_back(packet->stream_index, packet->pts);
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            result.audio.pts.push_back(packet->pts);
            result.audio.data.push_back(
                QByteArray(reinterpret_cast<const char*>(packet->data), packet->size));
        }
        av_packet_unref(packet.get());
    }
    return result;
}

MediaOptions sound(AudioCodec codec, int sampleRate, int channels, const QString& container)
{
    MediaOptions o;
    o.durationMs = kSourceMs;
    o.video = false;
    o.audioCodec = codec;
    o.sampleRate = sampleRate;
    o.channels = channels;
    o.container = container;
    return o;
}

// Sound beside video, sound starting late, and a stretch of sound lost.
std::tuple<MediaOptions, MediaOptions, MediaOptions> awkwardSources()
{
    MediaOptions withVideo = sound(AudioCodec::Mp2, 48000, 2, QStringLiteral("matroska"));
    withVideo.video = true;
    MediaOptions late = sound(AudioCodec::Mp2, 48000, 2, QStringLiteral("matroska"));
    late.audioStartMs = 2300;
    MediaOptions gap = sound(AudioCodec::Mp2, 48000, 2, QStringLiteral("mp4"));
    gap.audioGapFromMs = 2000;
    gap.audioGapToMs = 3600;
    return {withVideo, late, gap};
}

} // namespace

Q_DECLARE_METATYPE(MediaOptions)

class TestAudioStage : public QObject
{
    Q_OBJECT

  private:
    QTemporaryDir dir_;

  private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }
    void chunksGiveTheSingleStream_data()
    {
        QTest::addColumn<MediaOptions>("options");
        QTest::addColumn<double>("chunkSeconds");
        QTest::addColumn<int>("parallel");
        QTest::addColumn<bool>("fromTheVideosSource");
        const QString mkv = QStringLiteral("matroska"), mp4 = QStringLiteral("mp4");
        const auto [withVideo, late, gap] = awkwardSources();
        MediaOptions loud = sound(AudioCodec::Float32, 22050, 1, mkv);
        loud.audioLevel = 1.6;
        QTest::newRow("resampled, MPEG audio in Matroska")
            << sound(AudioCodec::Mp2, 48000, 2, mkv) << 1.0 << 3 << false;
        QTest::newRow("resampled, MPEG audio in MP4")
            << sound(AudioCodec::Mp2, 48000, 2, mp4) << 1.0 << 3 << false;
        QTest::newRow("beside video") << withVideo << 1.3 << 2 << false;
        QTest::newRow("same rate, PCM") << sound(AudioCodec::Pcm16, kRate, 2, mkv) << 1.0 << 4 << false;
        QTest::newRow("louder than full scale, mono") << loud << 1.0 << 3 << false;
        QTest::newRow("sound starting late") << late << 1.0 << 3 << false;
        QTest::newRow("a stretch of sound lost") << gap << 0.7 << 3 << false;
        QTest::newRow("one chunk on threads of its own")
            << sound(AudioCodec::Mp2, 48000, 2, mkv) << 0.0 << 3 << false;
        QTest::newRow("one at a time") << sound(AudioCodec::Mp2, 48000, 2, mkv) << 1.0 << 1 << false;
        // A run in segments reads the audio of an MP4 from the demuxer its video's readers share.
        MediaOptions videoMp4 = withVideo;
        videoMp4.container = mp4;
        QTest::newRow("beside video in MP4, from the video's source") << videoMp4 << 1.3 << 2 << true;
    }
    void chunksGiveTheSingleStream()
    {
        QFETCH(MediaOptions, options);
        QFETCH(double, chunkSeconds);
        QFETCH(int, parallel);
        QFETCH(bool, fromTheVideosSource);
        const QString path = makeMedia(
            dir_.filePath(QStringLiteral("%1.%2").arg(QTest::currentDataTag()).arg(options.container)),
            options);
        const AudioSettings settings = wma();
        const Encoded single = singleStream(path, settings);
        std::shared_ptr<SharedSource> source;
        if (fromTheVideosSource) {
            auto opened = std::make_unique<MediaReader>(path);
            source = SharedSource::open(opened, AVMEDIA_TYPE_VIDEO);
            QVERIFY(source && source->serves(AVMEDIA_TYPE_AUDIO));
        }
        const Outcome chunked = pipelined(path, settings, chunkSeconds, parallel, source);
        QCOMPARE(chunked.error, QString());
        QVERIFY(chunked.ended);
        if (source)
            QVERIFY2(source->facts().secondReaders >= 1, "the chunks' readers opened the file on their own");
        if (chunkSeconds > 0)
            QVERIFY2(chunked.chunks >= 5, qPrintable(QString::number(chunked.chunks)));
        QCOMPARE(chunked.encoded.pts.size(), single.pts.size());
        QVERIFY(chunked.encoded.pts == single.pts);

        int differing = 0;
        for (std::size_t i = 0; i < single.data.size(); ++i)
            differing += chunked.encoded.data[i] != single.data[i];
        if (differing == 0)
            return; // the same bytes: the same sound
        const auto a = decoded(single, settings), b = decoded(chunked.encoded, settings);
        float worst = 0;
        for (std::size_t c = 0; c < a.size(); ++c) {
            QCOMPARE(a[c].size(), b[c].size());
            for (std::size_t i = 0; i < a[c].size(); ++i)
                worst = std::max(worst, std::abs(a[c][i] - b[c][i]));
        }
        QVERIFY2(worst < 1e-3, qPrintable(QStringLiteral("%1 packets differ, by up to %2 in the sound")
                                              .arg(differing)
                                              .arg(double(worst))));
    }
    // Frames handed over by their reader come out as from the reading thread itself, to the
    // bit, whether the stage runs on threads of its own or on the reader's: to the source's end,
    // and cut short by a stop.
    void handedOverFramesGiveTheSingleStream_data()
    {
        QTest::addColumn<MediaOptions>("options");
        QTest::addColumn<int>("frames");
        const QString mkv = QStringLiteral("matroska");
        const auto [withVideo, late, gap] = awkwardSources();
        QTest::newRow("resampled, to the end") << sound(AudioCodec::Mp2, 48000, 2, mkv) << -1;
        QTest::newRow("beside video, to the end") << withVideo << -1;
        QTest::newRow("same rate, PCM, to the end") << sound(AudioCodec::Pcm16, kRate, 2, mkv) << -1;
        QTest::newRow("sound starting late, to the end") << late << -1;
        QTest::newRow("a stretch of sound lost, to the end") << gap << -1;
        // 37 frames of 1152 samples at 48 kHz: the resampler holds a part frame at the stop.
        QTest::newRow("resampled, stopped") << sound(AudioCodec::Mp2, 48000, 2, mkv) << 37;
        QTest::newRow("stopped before the first frame") << sound(AudioCodec::Mp2, 48000, 2, mkv) << 0;
    }
    void handedOverFramesGiveTheSingleStream()
    {
        QFETCH(MediaOptions, options);
        QFETCH(int, frames);
        const QString path = makeMedia(
            dir_.filePath(QStringLiteral("handed %1.%2").arg(QTest::currentDataTag()).arg(options.container)),
            options);
        const AudioSettings settings = wma();
        const Encoded single = singleStream(path, settings, frames);
        if (frames != 0)
            QVERIFY(!single.pts.empty());
        for (const bool onReadersThread : {false, true}) {
            const Outcome handed = handedOver(path, settings, frames, onReadersThread);
            QCOMPARE(handed.error, QString());
            QVERIFY(handed.ended);
            QCOMPARE(handed.chunks, 1);
            QCOMPARE(handed.encoded.pts.size(), single.pts.size());
            QVERIFY(handed.encoded.pts == single.pts);
            QVERIFY(handed.encoded.data == single.data);
        }
        if (frames > 0)
            QVERIFY2(single.pts.size() < singleStream(path, settings).pts.size(), "the stop cut nothing");
    }

    // Handed over, frames wait for the stage within a second or two of sound: the reader, which
    // reads the video too, never runs far ahead of the audio it has handed on. Held up that
    // long, the stage still gives the same packets.
    void handedOverFramesWaitForTheStage()
    {
        MediaOptions o = sound(AudioCodec::Mp2, 48000, 2, QStringLiteral("matroska"));
        o.durationMs = 20000;
        const QString path = makeMedia(dir_.filePath(QStringLiteral("held.mkv")), o);
        const AudioSettings settings = wma();
        AudioSide side(path, settings);
        std::mutex mutex;
        std::condition_variable released;
        bool release = false, ended = false;
        double handed = 0; // seconds of sound
        QString error;
        AudioStageSetup setup{
            path, &side.reader, side.converter.get(), side.encoder.get(), 0, 1, quoted(path), {}};
        setup.handedOver = true;
        AudioStage stage(
            std::move(setup),
            [&](AVPacket* p) {
                std::unique_lock lock(mutex);
                released.wait(lock, [&] { return release; });
                side.keep(p);
            },
            nullptr, [&](const QString& message) { error = message; }, [&] { ended = true; });
        stage.start();
        std::thread reader([&] {
            while (side.reader.step([](AVFrame*) {},
                                    [&](AVFrame* f) {
                                        stage.push(f);
                                        std::lock_guard lock(mutex);
                                        handed += double(f->nb_samples) / f->sample_rate;
                                    })) {
            }
            stage.endOfInput(true);
        });
        // Until the reader is held: what it has handed over stops growing.
        double seen = -1;
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard lock(mutex);
            if (handed == seen)
                break;
            seen = handed;
        }
        QVERIFY2(seen > 0 && seen <= 4.0, qPrintable(QString::number(seen)));
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        reader.join();
        stage.join();
        QCOMPARE(error, QString());
        QVERIFY(ended);
        const Encoded single = singleStream(path, settings);
        QVERIFY(side.encoded.pts == single.pts);
        QVERIFY(side.encoded.data == single.data);
    }

    // A stop part way: the threads end, and what came out is the start of the whole.
    void abortKeepsWhatCameOut()
    {
        const QString path = makeMedia(dir_.filePath(QStringLiteral("stopped.mkv")),
                                       sound(AudioCodec::Pcm16, kRate, 2, "matroska"));
        const AudioSettings settings = wma();
        const Encoded single = singleStream(path, settings);
        AudioSide side(path, settings);
        std::mutex mutex;
        std::condition_variable changed;
        bool stopping = false, ended = false;
        std::size_t packets = 0;
        QString error;
        AudioStage pipeline(
            AudioStageSetup{
                path, &side.reader, side.converter.get(), side.encoder.get(), 1.0, 3, quoted(path), {}},
            [&](AVPacket* p) {
                side.keep(p);
                std::lock_guard lock(mutex);
                ++packets;
                changed.notify_all();
            },
            // Nothing past 3 s is read until the stop.
            [&](std::int64_t ms) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || ms <= 3000; });
                return !stopping;
            },
            [&](const QString& message) { error = message; }, [&] { ended = true; });
        pipeline.start();
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return packets >= 40; });
            stopping = true;
            changed.notify_all();
        }
        pipeline.abort();
        pipeline.join();
        QCOMPARE(error, QString());
        QVERIFY(!ended);
        const Encoded& kept = side.encoded;
        QVERIFY2(kept.pts.size() >= 40 && kept.pts.size() < single.pts.size(),
                 qPrintable(QString::number(kept.pts.size())));
        for (std::size_t i = 0; i < kept.pts.size(); ++i) {
            QCOMPARE(kept.pts[i], single.pts[i]);
            QVERIFY(kept.data[i] == single.data[i]);
        }
    }

    // A chunk's reader that cannot open ends every thread, with the reason.
    void failureEndsEveryThread()
    {
        const QString path = makeMedia(dir_.filePath(QStringLiteral("vanishing.mkv")),
                                       sound(AudioCodec::Mp2, 48000, 2, "matroska"));
        AudioSide side(path, wma());
        QVERIFY(QFile::remove(path));
        QString error;
        bool ended = false;
        AudioStage pipeline(
            AudioStageSetup{
                path, &side.reader, side.converter.get(), side.encoder.get(), 1.0, 3, quoted(path), {}},
            [&](AVPacket* p) { side.keep(p); }, [](std::int64_t) { return true; },
            [&](const QString& message) { error = message; }, [&] { ended = true; });
        pipeline.start();
        pipeline.join();
        QVERIFY(!ended);
        QVERIFY2(error.contains(QStringLiteral("does not exist")), qPrintable(error));
    }

    // The whole run on many threads: the file has the single stream's audio packets, and both
    // streams' packets in the same order.
    void segmentedRunHasTheSingleStreamsAudio()
    {
        const QString profiles = dir_.filePath(QStringLiteral("profiles"));
        writeProfile(profiles, QStringLiteral("Chunked sound"), videoSettings("wmv2", 300, 160, 120, 15, 1),
                     audioSettings(64, kRate, kChannels));
        MediaOptions o = sound(AudioCodec::Mp2, 48000, 2, QStringLiteral("mp4"));
        o.video = true;
        o.fps = 15;
        o.durationMs = 24000;
        const QString source = makeMedia(dir_.filePath(QStringLiteral("long.mp4")), o);
        const auto encode = [&](int workers) {
            const QString output = dir_.filePath(QStringLiteral("long-%1.wmv").arg(workers));
            WiredEncoder e(profiles, workers);
            e.setUp(source, output, profileWhere(*e.encoder->profileCollection(), [](const QString& n) {
                        return n == QStringLiteral("Chunked sound");
                    }));
            e.encoder->start();
            if (!e.waitStopped(60000))
                qFatal("the encode did not end");
            if (!e.encoder->lastError().isEmpty())
                qFatal("the encode failed: %s", qPrintable(e.encoder->lastError()));
            return packetsOf(output);
        };
        const FilePackets single = encode(1), segmented = encode(16);
        QCOMPARE(segmented.audio.pts.size(), single.audio.pts.size());
        QVERIFY(segmented.audio.pts == single.audio.pts);
        QVERIFY(segmented.order == single.order);
        const auto a = decoded(single.audio, wma()), b = decoded(segmented.audio, wma());
        float worst = 0;
        for (std::size_t c = 0; c < a.size(); ++c) {
            QCOMPARE(a[c].size(), b[c].size());
            for (std::size_t i = 0; i < a[c].size(); ++i)
                worst = std::max(worst, std::abs(a[c][i] - b[c][i]));
        }
        QVERIFY2(worst < 1e-3, qPrintable(QString::number(double(worst))));
    }
    // A stop part way through a run on many threads keeps a file that plays, its audio the
    // start of the single stream's.
    void stoppedRunKeepsTheStartOfTheAudio()
    {
        const QString profiles = dir_.filePath(QStringLiteral("profiles"));
        // Large pictures from a small source: slow enough to stop part way.
        writeProfile(profiles, QStringLiteral("Chunked sound, large"),
                     videoSettings("wmv2", 1000, 640, 480, 30, 1), audioSettings(64, kRate, kChannels));
        MediaOptions o = sound(AudioCodec::Mp2, 48000, 2, QStringLiteral("mp4"));
        o.video = true;
        o.fps = 15;
        o.durationMs = 40000;
        const QString source = makeMedia(dir_.filePath(QStringLiteral("stopped.mp4")), o);
        const QString single = dir_.filePath(QStringLiteral("stopped-single.wmv"));
        const QString stopped = dir_.filePath(QStringLiteral("stopped-16.wmv"));
        for (const auto& [workers, output] : {std::pair{1, single}, std::pair{16, stopped}}) {
            WiredEncoder e(profiles, workers);
            e.setUp(source, output, profileWhere(*e.encoder->profileCollection(), [](const QString& n) {
                        return n == QStringLiteral("Chunked sound, large");
                    }));
            e.encoder->start();
            if (workers > 1) {
                QVERIFY(e.waitArchived(0));
                e.encoder->stop();
            }
            QVERIFY(e.waitStopped(60000));
            QCOMPARE(e.encoder->lastError(), QString());
        }
        const ProbedFile file = probeFile(stopped);
        QVERIFY(file.opened);
        QCOMPARE(int(file.streams.size()), 2);
        for (const ProbedStream& s : file.streams)
            QCOMPARE(s.decodeErrors, 0);
        const Encoded whole = packetsOf(single).audio, kept = packetsOf(stopped).audio;
        QVERIFY2(!kept.pts.empty() && kept.pts.size() < whole.pts.size(),
                 qPrintable(QString::number(kept.pts.size())));
        for (std::size_t i = 0; i < kept.pts.size(); ++i)
            QCOMPARE(kept.pts[i], whole.pts[i]);
    }
};

QTEST_GUILESS_MAIN(TestAudioStage)
#include "test_audio_stage.moc"

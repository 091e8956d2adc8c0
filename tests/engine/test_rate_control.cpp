// The line's rate control on its own: the buffer window, the sound's share, the framing, and the
// video's choices against an encoder scripted to make pictures of known sizes.
#include "engine/codecs/rate_control.h"

#include <QTest>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>

using namespace tw::engine;

namespace {

// An encoder whose pictures cost what a real one's do in shape: more the more they have to say,
// less the coarser the quantizer, a key frame several predicted ones, and a predicted picture
// no more than a little over a key frame of it (its blocks are coded as a key frame's where that
// is cheaper, as after a cut).
struct ScriptedEncoder
{
    double pixels;
    int bytes(const VideoRateControl::Choice& choice, const PictureActivity& activity) const
    {
        const double scale = pixels / std::pow(choice.qscale, 1.3);
        // A flattened picture has next to nothing left to say.
        if (choice.flatten)
            return std::max(12, int(scale * 0.1));
        const double intra = scale * 0.2 * activity.spatial;
        const double coded = choice.key ? intra : std::min(scale * 0.1 * activity.temporal, intra * 1.1);
        return std::max(12, int(coded));
    }
};

struct Stretch
{
    int fromMs;
    double spatial, temporal;
};

struct Outcome
{
    double peakWindowBytes = 0;
    double meanBytesPerSecond = 0;
    std::int64_t longestGapMs = 0, longestKeyGapMs = 0, shortestKeyGapMs = INT64_MAX;
    int skipped = 0, pictures = 0;
};

// Runs `seconds` of pictures through the rate control, the activity changing at each stretch,
// and measures the result as the file would: every window of the line's length. With `seams`
// (in ms, rising), the stream is encoded in segments between them by two rate controls taking
// turns, as two encoders of a run in segments do, each segment opening with a key frame; the
// pictures are joined as the file joins them.
Outcome run(const RateLine& line, int seconds, const std::vector<Stretch>& stretches,
            const std::vector<int>& seams = {})
{
    VideoRateControl controls[2] = {VideoRateControl(line), VideoRateControl(line)};
    // An encoder that makes less of a picture says so in the line.
    const ScriptedEncoder encoder{double(line.width) * line.height * line.bytesShare};
    std::vector<std::pair<std::int64_t, double>> sent;
    Outcome outcome;
    std::int64_t lastCoded = -1, lastKey = -1;
    const int pictures = seconds * line.fps;
    std::size_t segment = 0;
    for (int i = 0; i < pictures; ++i) {
        const std::int64_t t = std::llround(i * 1000.0 / line.fps);
        PictureActivity activity;
        for (const Stretch& s : stretches)
            if (t >= s.fromMs)
                activity = {s.spatial, s.temporal};
        bool opens = false;
        if (!seams.empty() && (i == 0 || (segment < seams.size() && t >= seams[segment]))) {
            if (i > 0)
                ++segment;
            const std::int64_t end = segment < seams.size() ? seams[segment] : INT64_MAX;
            controls[segment % 2].startSegment(t, end, i > 0);
            opens = true;
        }
        VideoRateControl& control = controls[seams.empty() ? 0 : segment % 2];
        const auto choice = control.choose(t, activity, opens);
        if (choice.skip)
            continue;
        const int bytes = encoder.bytes(choice, activity);
        control.coded(t, bytes, choice.key);
        sent.emplace_back(t, AsfFraming::carried(bytes));
        if (lastCoded >= 0)
            outcome.longestGapMs = std::max(outcome.longestGapMs, t - lastCoded);
        lastCoded = t;
        if (choice.key) {
            if (lastKey >= 0) {
                outcome.longestKeyGapMs = std::max(outcome.longestKeyGapMs, t - lastKey);
                outcome.shortestKeyGapMs = std::min(outcome.shortestKeyGapMs, t - lastKey);
            }
            lastKey = t;
        }
        ++outcome.pictures;
    }
    double total = 0;
    std::size_t end = 0;
    double inWindow = 0;
    for (std::size_t start = 0; start < sent.size(); ++start) {
        while (end < sent.size() && sent[end].first < sent[start].first + line.windowMs)
            inWindow += sent[end++].second;
        outcome.peakWindowBytes = std::max(outcome.peakWindowBytes, inWindow);
        inWindow -= sent[start].second;
        total += sent[start].second;
    }
    outcome.meanBytesPerSecond = total / seconds;
    outcome.skipped = controls[0].skipped() + controls[1].skipped();
    return outcome;
}

RateLine lineOf(int videoKbps, int fps, int width, int height, int windowMs = 5000, int keyMs = 5000)
{
    RateLine line;
    line.videoBytesPerSecond = videoKbps * 1000 / 8.0;
    line.windowMs = windowMs;
    line.fps = fps;
    line.keyFrameMs = keyMs;
    line.width = width;
    line.height = height;
    return line;
}

} // namespace

Q_DECLARE_METATYPE(RateLine)
Q_DECLARE_METATYPE(std::vector<Stretch>)
Q_DECLARE_METATYPE(std::vector<int>)

class TestRateControl : public QObject
{
    Q_OBJECT

  private slots:
    void windowForgetsWhatLeftIt()
    {
        BufferWindow window(1000, 5000);
        window.add(0, 600);
        window.add(2000, 300);
        QCOMPARE(window.occupancy(4999), 900.0);
        // (t - 5000, t]: the object at 0 has left at 5000 exactly.
        QCOMPARE(window.occupancy(5000), 300.0);
        QCOMPARE(window.room(5000), 700.0);
        QCOMPARE(window.occupancy(7000), 0.0);
    }

    void framingCountsEveryPieceOfAnObject_data()
    {
        QTest::addColumn<double>("bytes");
        QTest::addColumn<int>("pieces");
        QTest::newRow("a small picture") << 100.0 << 1;
        QTest::newRow("just one packet's worth") << 3169.0 << 1;
        QTest::newRow("spread over two") << 3170.0 << 2;
        QTest::newRow("a large key frame") << 40000.0 << 13;
    }
    void framingCountsEveryPieceOfAnObject()
    {
        QFETCH(double, bytes);
        QFETCH(int, pieces);
        const double expected = (bytes + pieces * AsfFraming::kPayloadHeaderBytes) *
                                AsfFraming::kPacketBytes /
                                (AsfFraming::kPacketBytes - AsfFraming::kPacketHeaderBytes);
        QCOMPARE(AsfFraming::carried(bytes), expected);
    }

    // The sound's frame length is FFmpeg's encoder's own: the share the video is left depends on it.
    void audioFramesAreTheEncodersOwn_data()
    {
        QTest::addColumn<QString>("codec");
        QTest::addColumn<int>("sampleRate");
        for (const char* codec : {"wmav1", "wmav2"})
            for (int rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000})
                QTest::addRow("%s at %d Hz", codec, rate) << QString::fromLatin1(codec) << rate;
    }
    void audioFramesAreTheEncodersOwn()
    {
        QFETCH(QString, codec);
        QFETCH(int, sampleRate);
        const AVCodec* found = avcodec_find_encoder_by_name(codec.toLatin1().constData());
        QVERIFY(found);
        AVCodecContext* context = avcodec_alloc_context3(found);
        context->sample_fmt = AV_SAMPLE_FMT_FLTP;
        context->sample_rate = sampleRate;
        av_channel_layout_default(&context->ch_layout, 2);
        context->bit_rate = 64000;
        const int opened = avcodec_open2(context, found, nullptr);
        const int frameSize = context->frame_size;
        avcodec_free_context(&context);
        QCOMPARE(opened, 0);
        QCOMPARE(audioFrameSamples(AudioSettings{codec, 64, sampleRate, 2}), frameSize);
    }

    void soundTakesItsShareFirst()
    {
        const ProfileSpec& dialUp = builtInProfiles()[4];
        QCOMPARE(profileLineBitsPerSecond(dialUp), 56000);
        const double audio = audioLineBytesPerSecond(dialUp);
        // 24 Kbps of sound in 31.25 packets a second, each with its payload header, and more for
        // the headers and padding of the line's small data packets (800 bytes: a tenth of a
        // second of 56 Kbps, to the next hundred).
        QCOMPARE(AsfFraming::packetBytesFor(56000), 800);
        QCOMPARE(AsfFraming::packetBytesFor(340000), AsfFraming::kPacketBytes);
        const double payloads = 3000 + 31.25 * AsfFraming::kPayloadHeaderBytes;
        const double headers = payloads * 800 / (800 - AsfFraming::kPacketHeaderBytes);
        QVERIFY2(audio > headers && audio < headers * 1.1, qPrintable(QString::number(audio)));
        // Six of its 113-byte payloads fill a packet's 786 bytes and a seventh never fits: a
        // packet of sound alone is closed with 108 bytes of padding, as the muxer writes them.
        const double packed = (payloads + 31.25 * 108 / 6) * 800 / (800 - AsfFraming::kPacketHeaderBytes);
        QCOMPARE(audioLineBytesPerSecond(dialUp, true), packed);
        const RateLine line = rateLineFor(dialUp, 176, 144, true);
        QCOMPARE(line.soundAloneBytesPerSecond, packed - audio);
        QCOMPARE(line.videoBytesPerSecond, 7000 - audio);
        QCOMPARE(rateLineFor(dialUp, 176, 144, false).videoBytesPerSecond, 7000.0);
        QCOMPARE(line.windowMs, 5000);
        QCOMPARE(line.keyFrameMs, 8000);
        QCOMPARE(line.packetBytes, 800);
        const BandwidthDeclaration told = bandwidthDeclarationFor(dialUp, true, true);
        QCOMPARE(told.packetBytes, 800);
        QCOMPARE(told.lineBitsPerSecond, 56000);
        QCOMPARE(told.bufferMs, 5000);
        QCOMPARE(told.streamBitsPerSecond.size(), std::size_t(2));
        QCOMPARE(told.streamBitsPerSecond[0] + told.streamBitsPerSecond[1], 56000);
    }

    void videoKeepsWithinTheWindow_data()
    {
        QTest::addColumn<RateLine>("line");
        QTest::addColumn<std::vector<Stretch>>("stretches");
        QTest::addColumn<bool>("drops");
        const RateLine dialUp = lineOf(29, 15, 176, 144, 5000, 8000);
        const RateLine lan = lineOf(860, 30, 640, 480, 5000, 3000);
        QTest::newRow("dial-up, a steady picture") << dialUp << std::vector<Stretch>{{0, 6, 4}} << false;
        QTest::newRow("dial-up, a cut every second")
            << dialUp << std::vector<Stretch>{{0, 6, 2},    {1000, 8, 40}, {1067, 8, 2}, {2000, 5, 40},
                                              {2067, 5, 2}, {3000, 9, 40}, {3067, 9, 2}, {4000, 6, 40},
                                              {4067, 6, 2}, {5000, 7, 40}, {5067, 7, 2}}
            << false;
        QTest::newRow("dial-up, noise no quantizer holds")
            << dialUp << std::vector<Stretch>{{0, 6, 4}, {6000, 120, 120}} << true;
        QTest::newRow("LAN, still then busy")
            << lan << std::vector<Stretch>{{0, 4, 1.2}, {8000, 12, 8}} << false;
        QTest::newRow("LAN, 2 s window") << lineOf(860, 30, 640, 480, 2000, 3000)
                                         << std::vector<Stretch>{{0, 8, 3}, {5000, 14, 5}} << false;
    }
    void videoKeepsWithinTheWindow()
    {
        QFETCH(RateLine, line);
        QFETCH(std::vector<Stretch>, stretches);
        QFETCH(bool, drops);
        const int seconds = 24;
        const Outcome outcome = run(line, seconds, stretches);
        const double windowBytes = line.videoBytesPerSecond * line.windowMs / 1000.0;
        QVERIFY2(outcome.peakWindowBytes <= windowBytes,
                 qPrintable(QStringLiteral("peak %1 of %2").arg(outcome.peakWindowBytes).arg(windowBytes)));
        QVERIFY2(outcome.meanBytesPerSecond <= line.videoBytesPerSecond,
                 qPrintable(QString::number(outcome.meanBytesPerSecond)));
        QCOMPARE(outcome.skipped > 0, drops);
        // A picture at least every second; a key frame at least as often as asked (one picture late
        // at most where one was left out to make room for it).
        QVERIFY2(outcome.longestGapMs <= 1000, qPrintable(QString::number(outcome.longestGapMs)));
        QVERIFY2(outcome.longestKeyGapMs <= line.keyFrameMs + 1000,
                 qPrintable(QString::number(outcome.longestKeyGapMs)));
        if (!drops) // what there is to spend is spent
            QVERIFY2(outcome.meanBytesPerSecond >= 0.8 * line.videoBytesPerSecond,
                     qPrintable(QString::number(outcome.meanBytesPerSecond)));
    }

    // Segments encoded apart, two at a time, each knowing only its own side of a seam: joined,
    // no window across a seam carries more than the line, however the pictures at either side
    // cost, nor where the segments are shorter than the window.
    void segmentsJoinWithinTheWindow_data()
    {
        QTest::addColumn<RateLine>("line");
        QTest::addColumn<std::vector<Stretch>>("stretches");
        QTest::addColumn<std::vector<int>>("seams");
        QTest::addColumn<double>("leastMean"); // against the video's line
        const RateLine dialUp = lineOf(29, 15, 176, 144, 5000, 8000);
        const RateLine lan = lineOf(860, 30, 640, 480, 5000, 3000);
        QTest::newRow("dial-up, steady, a seam every 8 s")
            << dialUp << std::vector<Stretch>{{0, 6, 4}} << std::vector<int>{8000, 16000} << 0.85;
        QTest::newRow("dial-up, busy just before each seam and still after it")
            << dialUp
            << std::vector<Stretch>{{0, 6, 2}, {6500, 9, 30}, {8000, 6, 1.5}, {14500, 9, 30}, {16000, 6, 1.5}}
            << std::vector<int>{8000, 16000} << 0.6;
        QTest::newRow("dial-up, noise no quantizer holds")
            << dialUp << std::vector<Stretch>{{0, 6, 4}, {6000, 120, 120}} << std::vector<int>{8000, 16000}
            << 0.0;
        RateLine ownWmv9 = lineOf(860, 30, 640, 480, 5000, 3000);
        ownWmv9.bytesShare = kWmv9BytesShare;
        QTest::newRow("LAN, an encoder that makes less, segments of 2 s")
            << ownWmv9 << std::vector<Stretch>{{0, 5, 2}, {9000, 12, 6}}
            << std::vector<int>{2000, 4000, 6000, 8000, 10000, 12000, 14000, 16000, 18000, 20000, 22000}
            << 0.75;
        QTest::newRow("LAN, segments of 3 s and shorter, a cut at each")
            << lan
            << std::vector<Stretch>{{0, 8, 3}, {2900, 14, 40}, {3000, 14, 3}, {5900, 6, 40}, {6000, 6, 3}}
            << std::vector<int>{3000, 6000, 7000, 7100, 10000, 13000, 16000, 19000} << 0.75;
    }
    void segmentsJoinWithinTheWindow()
    {
        QFETCH(RateLine, line);
        QFETCH(std::vector<Stretch>, stretches);
        QFETCH(std::vector<int>, seams);
        QFETCH(double, leastMean);
        const Outcome outcome = run(line, 24, stretches, seams);
        const double windowBytes = line.videoBytesPerSecond * line.windowMs / 1000.0;
        const QString figures = QStringLiteral("peak %1 of %2, mean %3 of %4")
                                    .arg(outcome.peakWindowBytes)
                                    .arg(windowBytes)
                                    .arg(outcome.meanBytesPerSecond)
                                    .arg(line.videoBytesPerSecond);
        QVERIFY2(outcome.peakWindowBytes <= windowBytes, qPrintable(figures));
        QVERIFY2(outcome.meanBytesPerSecond >= leastMean * line.videoBytesPerSecond, qPrintable(figures));
        QVERIFY2(outcome.longestGapMs <= 1000, qPrintable(QString::number(outcome.longestGapMs)));
    }

    // Each segment opens with a key frame: those within it are spread evenly up to the next
    // one's, never more than the profile's interval apart, and none comes due a few pictures
    // before a segment's own (a key frame costs several pictures' share, and the window then
    // holds two).
    void keyFramesAreSpreadUpToTheSeam_data()
    {
        QTest::addColumn<std::vector<int>>("seams");
        QTest::newRow("a segment of two intervals and three pictures") << std::vector<int>{6100, 12100};
        QTest::newRow("a segment of an interval and a picture") << std::vector<int>{3033, 9033};
        QTest::newRow("segments on the interval's grid") << std::vector<int>{6000, 15000};
        QTest::newRow("a segment shorter than the interval") << std::vector<int>{2000, 8100};
    }
    void keyFramesAreSpreadUpToTheSeam()
    {
        QFETCH(std::vector<int>, seams);
        const RateLine lan = lineOf(860, 30, 640, 480, 5000, 3000);
        const Outcome outcome = run(lan, 20, {{0, 8, 3}}, seams);
        const QString gaps = QStringLiteral("key frames %1 to %2 ms apart")
                                 .arg(outcome.shortestKeyGapMs)
                                 .arg(outcome.longestKeyGapMs);
        QVERIFY2(outcome.longestKeyGapMs <= lan.keyFrameMs, qPrintable(gaps));
        const int shortestSegment = std::min(seams.front(), seams[1] - seams[0]);
        QVERIFY2(outcome.shortestKeyGapMs >= std::min(lan.keyFrameMs / 2, shortestSegment), qPrintable(gaps));
        QCOMPARE(outcome.skipped, 0);
    }

    // A cut costs about a key frame, and is coded as coarse as the window needs, once: the
    // pictures after it, like those before, are coded near the quantizer those had, the cut paid
    // for over the window it stays in rather than by the next few pictures.
    void picturesAfterACutKeepTheirQuantizer_data()
    {
        QTest::addColumn<RateLine>("line");
        QTest::newRow("broadband") << lineOf(292, 30, 320, 240, 5000, 5000);
        QTest::newRow("LAN") << lineOf(860, 30, 640, 480, 5000, 3000);
    }
    void picturesAfterACutKeepTheirQuantizer()
    {
        QFETCH(RateLine, line);
        VideoRateControl control(line);
        const ScriptedEncoder encoder{double(line.width) * line.height};
        const int cut = 2 * line.fps + line.fps / 2; // between two key frames
        std::vector<int> q;
        for (int i = 0; i < cut + line.fps; ++i) {
            const std::int64_t t = std::llround(i * 1000.0 / line.fps);
            const PictureActivity activity = i == cut ? PictureActivity{6, 40} : PictureActivity{6, 3};
            const auto choice = control.choose(t, activity);
            QVERIFY(!choice.skip);
            control.coded(t, encoder.bytes(choice, activity), choice.key);
            q.push_back(choice.qscale);
        }
        const QString seen = QStringLiteral("before %1, at the cut %2, after it %3 %4 %5")
                                 .arg(q[cut - 1])
                                 .arg(q[cut])
                                 .arg(q[cut + 1])
                                 .arg(q[cut + 2])
                                 .arg(q[cut + 3]);
        QVERIFY2(q[cut] > q[cut - 1], qPrintable(seen));
        for (int i = cut + 1; i <= cut + 3; ++i)
            QVERIFY2(q[i] <= q[cut - 1] + 3, qPrintable(seen));
    }

    // A stream's rate control starts from a guess at what its encoder makes: told the encoder
    // makes less than FFmpeg's, its first pictures are coded no coarser than with the guess
    // made for FFmpeg's, and come to the quantizer the stream settles at within a few.
    void streamStartsNearItsEncodersCost()
    {
        RateLine told = lineOf(860, 30, 640, 480, 5000, 3000);
        told.bytesShare = kWmv9BytesShare;
        RateLine untold = told;
        untold.bytesShare = 1;
        const ScriptedEncoder encoder{640.0 * 480 * kWmv9BytesShare};
        const PictureActivity activity{5, 2};
        struct Start
        {
            double mean = 0;  // of the first ten quantizers
            int settled = 0;  // the quantizer at the end
            int pictures = 0; // until within one of it
        };
        const auto start = [&](const RateLine& line) {
            VideoRateControl control(line);
            std::vector<int> q;
            for (int i = 0; i < 60; ++i) {
                const std::int64_t t = std::llround(i * 1000.0 / 30);
                const auto choice = control.choose(t, activity);
                if (choice.skip)
                    continue;
                control.coded(t, encoder.bytes(choice, activity), choice.key);
                q.push_back(choice.qscale);
            }
            Start s;
            s.settled = q.back();
            for (int i = 0; i < 10; ++i)
                s.mean += q[i] / 10.0;
            while (q[s.pictures] > s.settled + 1)
                ++s.pictures;
            return s;
        };
        const Start a = start(told), b = start(untold);
        const QString seen =
            QStringLiteral("told: first ten at %1, at %2 after %3; untold: %4, at %5 after %6")
                .arg(a.mean)
                .arg(a.settled)
                .arg(a.pictures)
                .arg(b.mean)
                .arg(b.settled)
                .arg(b.pictures);
        // The lines of the profiles say it for our WMV 9 and not for FFmpeg's encoders.
        for (const ProfileSpec& spec : builtInProfiles())
            if (spec.video)
                QCOMPARE(rateLineFor(spec, 640, 480, true).bytesShare,
                         spec.video->codec == QLatin1String("wmv3") ? kWmv9BytesShare : 1.0);
        QCOMPARE(a.settled, b.settled);
        QVERIFY2(a.pictures <= b.pictures && a.pictures <= 3, qPrintable(seen));
        QVERIFY2(a.mean <= b.mean, qPrintable(seen));
    }

    // A rate control's first guess at what the encoder makes may be far off either way (a
    // picture with little detail, an encoder that makes more or less than FFmpeg's): once a
    // couple of predicted pictures have tested it, the quantizer goes to where the stream
    // settles rather than a step at a time, and what they come to stays within the line.
    void firstPicturesFindTheirQuantizer_data()
    {
        QTest::addColumn<double>("made"); // what the encoder makes against the guess
        QTest::newRow("an encoder that makes a quarter") << 0.25;
        QTest::newRow("one that makes half") << 0.5;
        QTest::newRow("one that makes twice") << 2.0;
    }
    void firstPicturesFindTheirQuantizer()
    {
        QFETCH(double, made);
        const RateLine line = lineOf(860, 30, 640, 480, 5000, 3000);
        VideoRateControl control(line);
        const ScriptedEncoder encoder{640.0 * 480 * made};
        const PictureActivity activity{5, 2};
        std::vector<int> q;
        double inWindow = 0;
        for (int i = 0; i < 90; ++i) {
            const std::int64_t t = std::llround(i * 1000.0 / 30);
            const auto choice = control.choose(t, activity);
            QVERIFY(!choice.skip);
            const int bytes = encoder.bytes(choice, activity);
            control.coded(t, bytes, choice.key);
            inWindow += AsfFraming::carried(bytes);
            q.push_back(choice.qscale);
        }
        QString seen;
        for (int i = 0; i < 8; ++i)
            seen += QStringLiteral(" %1").arg(q[std::size_t(i)]);
        seen += QStringLiteral(" ... %1").arg(q.back());
        for (int i = 4; i < 8; ++i)
            QVERIFY2(std::abs(q[std::size_t(i)] - q.back()) <= 2, qPrintable(seen));
        QVERIFY2(inWindow <= line.videoBytesPerSecond * 3, qPrintable(seen));
    }

    // Where a plain picture leaves room, the pictures go as fine as the line's encoder has a
    // quantizer worth its bits, and no finer; below 2 only a step at a time from a picture at 2,
    // as a coarse picture says little of what one at 1 costs: here a busy key frame is coded
    // coarse, and the first predicted picture repeats it and costs next to nothing there.
    void finestQuantizerIsTheLines_data()
    {
        QTest::addColumn<int>("finest");
        QTest::newRow("FFmpeg's encoders") << 2;
        QTest::newRow("our WMV 9") << 1;
    }
    void finestQuantizerIsTheLines()
    {
        QFETCH(int, finest);
        RateLine line = lineOf(600, 30, 160, 120);
        line.finestQ = finest;
        VideoRateControl control(line);
        const ScriptedEncoder encoder{160.0 * 120};
        const PictureActivity busy{40, 40}, plain{2, 1.05};
        std::vector<int> q;
        for (int i = 0; i < 150; ++i) {
            const std::int64_t t = std::llround(i * 1000.0 / 30);
            const PictureActivity& activity = i == 0 ? busy : plain;
            const auto choice = control.choose(t, activity);
            QVERIFY(!choice.skip);
            control.coded(t, i == 1 ? 12 : encoder.bytes(choice, activity), choice.key);
            q.push_back(choice.qscale);
        }
        QString seen;
        for (const int each : q)
            seen += QStringLiteral(" %1").arg(each);
        QCOMPARE(*std::min_element(q.begin(), q.end()), finest);
        QCOMPARE(q.back(), finest);
        for (std::size_t i = 0; i < q.size(); ++i)
            if (q[i] < 2)
                QVERIFY2(i > 0 && q[i - 1] <= 2, qPrintable(seen));
    }

    // A run's new encoder first codes a few of its segment's pictures and throws them away, its
    // first key frame kept to a couple of pictures' share at about the coarsest quantizer. The
    // segment's own key frame, which the seam keeps room for, is then coded about as fine as the
    // key frames within the segment, not as coarse as that first one makes it seem.
    void segmentsFirstKeyFrameAfterAWarmUp_data()
    {
        QTest::addColumn<RateLine>("line");
        QTest::newRow("broadband") << lineOf(292, 30, 320, 240, 5000, 5000);
        QTest::newRow("Pocket PC, 15 fps") << lineOf(118, 15, 208, 160, 5000, 5000);
        QTest::newRow("LAN") << lineOf(936, 30, 640, 480, 5000, 3000);
    }
    void segmentsFirstKeyFrameAfterAWarmUp()
    {
        QFETCH(RateLine, line);
        VideoRateControl control(line);
        const ScriptedEncoder encoder{double(line.width) * line.height};
        const PictureActivity activity{6, 2.5};
        const double frameMs = 1000.0 / line.fps;
        const auto code = [&](std::int64_t t, bool keyAsked) {
            const auto choice = control.choose(t, activity, keyAsked);
            if (!choice.skip)
                control.coded(t, encoder.bytes(choice, activity), choice.key);
            return choice;
        };
        for (int i = 0; i < 7; ++i) // the warm-up
            code(std::llround(i * frameMs), i == 0);
        const std::int64_t start = std::llround(7 * frameMs);
        control.startSegment(start, start + 8000);
        std::vector<int> keys;
        for (int i = 0; i < 8 * line.fps; ++i) {
            const auto choice = code(start + std::llround(i * frameMs), i == 0);
            if (choice.key)
                keys.push_back(choice.qscale);
        }
        QString seen;
        for (const int q : keys)
            seen += QStringLiteral(" %1").arg(q);
        QVERIFY2(keys.size() >= 2, qPrintable(seen));
        QVERIFY2(keys.front() <= *std::max_element(keys.begin() + 1, keys.end()), qPrintable(seen));
    }

    void keyFrameAskedForIsGiven()
    {
        VideoRateControl control(lineOf(29, 15, 176, 144));
        const PictureActivity busy{40, 40};
        control.choose(0, busy);
        control.coded(0, 3000, true);
        for (int i = 1; i < 5; ++i) {
            const auto choice = control.choose(i * 67, busy, i == 4);
            if (i == 4) {
                QVERIFY(!choice.skip);
                QVERIFY(choice.key);
            }
            if (!choice.skip)
                control.coded(i * 67, 800, choice.key);
        }
    }

    // A key frame owed at a seam has only the room the seam leaves: it is coded coarse, or
    // flattened where no quantizer fits. The encoder then codes the next picture against it, and
    // where that one is finer has the detail the key frame left out to say, as after a cut: taken
    // for what it differs by from the picture before as it came, it was coded fine, overran the
    // window, and the picture after it was left out. The pictures past the seam are busy in their
    // detail and move little.
    void pictureAfterACoarseKeyFrameIsPricedAsACut_data()
    {
        QTest::addColumn<RateLine>("line");
        QTest::addColumn<double>("seamSpatial"); // of the key frame the segment opens with
        QTest::addColumn<bool>("flattened");
        QTest::newRow("300 Kbps, 1 s window") << lineOf(300, 15, 160, 120, 1000, 1000) << 120.0 << true;
        QTest::newRow("dial-up, 5 s window") << lineOf(29, 15, 176, 144, 5000, 8000) << 40.0 << true;
        // Room enough for a coarse key frame: the next picture, finer, says what it left out.
        QTest::newRow("300 Kbps, 1 s window, a coarse key frame")
            << lineOf(300, 15, 160, 120, 1000, 1000) << 25.0 << false;
    }
    void pictureAfterACoarseKeyFrameIsPricedAsACut()
    {
        QFETCH(RateLine, line);
        QFETCH(double, seamSpatial);
        QFETCH(bool, flattened);
        const ScriptedEncoder encoder{double(line.width) * line.height};
        VideoRateControl control(line);
        const double frameMs = 1000.0 / line.fps;
        const std::int64_t seamMs = 3000;
        const PictureActivity steady{seamSpatial / 4, 2};
        VideoRateControl::Choice seamKey, before;
        bool afterSeamKey = false;
        double peak = 0;
        int skippedAfterSeam = 0;
        QString seen;
        control.startSegment(0, INT64_MAX, false);
        for (int i = 0; i < 6 * line.fps; ++i) {
            const std::int64_t t = std::llround(i * frameMs);
            const bool opens = t == seamMs;
            if (opens)
                control.startSegment(t, INT64_MAX, true);
            const PictureActivity activity = opens ? PictureActivity{seamSpatial, 2} : steady;
            const auto choice = control.choose(t, activity, opens || i == 0);
            if (choice.skip) {
                skippedAfterSeam += t > seamMs;
                seen += QStringLiteral(" %1:-").arg(t);
                continue;
            }
            if (opens)
                seamKey = choice;
            // What FFmpeg's encoders make of a picture finer than the key frame before it: what
            // that one left out, as a key frame codes it; after a flattened one, a key frame's worth.
            int bytes = encoder.bytes(choice, activity);
            if (afterSeamKey && !choice.key && !choice.flatten &&
                (before.flatten || choice.qscale < before.qscale)) {
                const auto keyOf = [&](int q) { return encoder.bytes({false, true, q}, activity); };
                bytes = std::max(
                    bytes, int(1.1 * (keyOf(choice.qscale) - (before.flatten ? 0 : keyOf(before.qscale)))));
            }
            before = choice;
            afterSeamKey = opens;
            control.coded(t, bytes, choice.key);
            if (t >= seamMs)
                peak = std::max(peak, control.window().heldAt(t));
            if (t >= seamMs && t < seamMs + 1000)
                seen += QStringLiteral(" %1:q%2/%3").arg(t).arg(choice.qscale).arg(bytes);
        }
        // Flattened, or else a few quantizers coarser than the pictures after it come to.
        QVERIFY2(seamKey.key && seamKey.flatten == flattened && seamKey.qscale > 10, qPrintable(seen));
        const QString figures =
            QStringLiteral("peak %1 of %2:%3").arg(peak).arg(control.window().capacity()).arg(seen);
        QVERIFY2(peak <= control.window().capacity(), qPrintable(figures));
        QCOMPARE(skippedAfterSeam, 0);
    }
};

QTEST_GUILESS_MAIN(TestRateControl)
#include "test_rate_control.moc"

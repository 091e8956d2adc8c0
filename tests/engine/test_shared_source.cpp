// Readers that share one open file, each at a place of its own: what each one reads is what a
// reader of its own would have read from the same place, however their reads interleave.
#include "engine/media/media_reader.h"
#include "engine/media/read_faults.h"
#include "tests/support/media_fixture.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

using namespace tw::engine;
using namespace tw::test;

namespace {

constexpr int kSourceMs = 20000;
constexpr int kFps = 15;

// What a reader read of one packet: enough to tell any two packets of a file apart.
struct Read
{
    std::int64_t dts = 0, pts = 0;
    int size = 0, flags = 0;
    std::uint64_t sum = 0;
    bool operator==(const Read&) const = default;
};

std::uint64_t checksum(const std::uint8_t* data, int size)
{
    std::uint64_t sum = 1469598103934665603ull;
    for (int i = 0; i < size; ++i)
        sum = (sum ^ data[i]) * 1099511628211ull;
    return sum;
}

struct Reading
{
    std::unique_ptr<MediaReader> reader;
    std::vector<Read> packets; // of the video; of the audio, its decoded frames
    bool audio = false;
    bool ended = false;
    QString problem;

    // One packet more; false once the reader came to its end.
    bool step()
    {
        if (!ended && audio) {
            const MediaReader::FrameSink noVideo = [](AVFrame*) {};
            const MediaReader::FrameSink onAudio = [&](AVFrame* frame) {
                const int bytes = frame->nb_samples * av_get_bytes_per_sample(AVSampleFormat(frame->format));
                packets.push_back({frame->best_effort_timestamp, frame->pts, frame->nb_samples, 0,
                                   checksum(frame->extended_data[0], bytes)});
            };
            if (reader->step(noVideo, onAudio))
                return true;
        }
        Packet packet = makePacket();
        if (ended || audio || !reader->readVideoPacket(packet.get())) {
            if (!ended)
                problem = reader->readEnd().problem;
            ended = true;
            return false;
        }
        packets.push_back(
            {packet->dts, packet->pts, packet->size, packet->flags, checksum(packet->data, packet->size)});
        return true;
    }
};

QString told(const Reading& shared, const Reading& alone)
{
    std::size_t same = 0;
    while (same < shared.packets.size() && same < alone.packets.size() &&
           shared.packets[same] == alone.packets[same])
        ++same;
    return QStringLiteral("%1 packets shared, %2 alone, the same up to %3; problems \"%4\" and \"%5\"")
        .arg(shared.packets.size())
        .arg(alone.packets.size())
        .arg(same)
        .arg(shared.problem, alone.problem);
}

} // namespace

class TestSharedSource : public QObject
{
    Q_OBJECT

  private:
    QTemporaryDir dir_;

  private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // Three readers of one source, from the start and after two seeks, each taking one packet
    // in turn so that the demuxer is put back for each of them batch after batch, read what
    // three readers of their own read; and the index is the file's one.
    void readersReadWhatReadersOfTheirOwnRead_data()
    {
        QTest::addColumn<int>("codec");
        QTest::addColumn<int>("bFrames");
        QTest::addColumn<bool>("fails");
        QTest::newRow("MPEG-4 with B-frames") << int(VideoCodec::Mpeg4) << 2 << false;
        QTest::newRow("H.264") << int(VideoCodec::H264) << 0 << false;
        QTest::newRow("MPEG-4, reads failing from the middle") << int(VideoCodec::Mpeg4) << 2 << true;
    }
    void readersReadWhatReadersOfTheirOwnRead()
    {
        QFETCH(int, codec);
        QFETCH(int, bFrames);
        QFETCH(bool, fails);
        MediaOptions options;
        options.durationMs = kSourceMs;
        options.fps = kFps;
        options.container = QStringLiteral("mp4");
        options.videoCodec = VideoCodec(codec);
        options.bFrames = bFrames;
        options.keyFrameInterval = kFps * 2;
        options.audioCodec = AudioCodec::Mp2; // interleaved with the video, and left unread
        options.indexFirst = fails;           // the index readable before the failing half
        const QString path = makeMedia(dir_.filePath(QStringLiteral("source-%1.mp4")
                                                         .arg(QTest::currentDataTag())
                                                         .replace(QLatin1Char(' '), QLatin1Char('_'))
                                                         .replace(QLatin1Char(','), QLatin1Char('_'))),
                                       options);
        const auto noFaults = qScopeGuard([] { read_faults::clear(); });
        if (fails)
            read_faults::failFrom(path, QFileInfo(path).size() / 2);

        auto opened = std::make_unique<MediaReader>(path);
        const std::shared_ptr<SharedSource> source = SharedSource::open(opened, AVMEDIA_TYPE_VIDEO);
        QVERIFY2(source, "an MP4 file is one to share");
        QVERIFY(!opened);

        const double seeks[] = {-1, 6.2, 13.1}; // -1: from the start
        std::vector<Reading> shared, alone;
        for (const double at : seeks) {
            shared.emplace_back().reader = std::make_unique<MediaReader>(source);
            alone.emplace_back().reader = std::make_unique<MediaReader>(path);
            for (auto* r : {&shared.back(), &alone.back()}) {
                r->reader->open(true, false, 1);
                if (at >= 0)
                    QVERIFY(r->reader->seekVideo(at));
            }
        }
        for (bool more = true; more;) {
            more = false;
            for (std::size_t i = 0; i < shared.size(); ++i)
                more = shared[i].step() | more;
        }
        for (Reading& r : alone)
            while (r.step()) {
            }

        for (std::size_t i = 0; i < shared.size(); ++i) {
            QVERIFY2(shared[i].packets == alone[i].packets, qPrintable(told(shared[i], alone[i])));
            QCOMPARE(shared[i].problem.isEmpty(), !fails);
            QCOMPARE(alone[i].problem.isEmpty(), !fails);
        }
        const SharedSource::Facts facts = source->facts();
        QCOMPARE(facts.readers, int(std::size(seeks)));
        QVERIFY(facts.mostPacketsHeld <= std::size_t(SharedSource::kBatchPackets));
        QVERIFY2(facts.putBack >= std::int64_t(std::size(seeks)), qPrintable(QString::number(facts.putBack)));
        if (!fails) {
            // Batch after batch, not just once each.
            QVERIFY2(facts.putBack > 3 * std::int64_t(std::size(seeks)),
                     qPrintable(QString::number(facts.putBack)));
            // Every packet of the video once, in the one index.
            QCOMPARE(facts.indexEntries, std::int64_t(shared.front().packets.size()));
            QCOMPARE(int(shared.front().packets.size()), kSourceMs / 1000 * kFps);
        }
    }

    // Readers of the video and of the audio of one source, from the start and after a seek each,
    // taking one packet in turn, read what readers of their own read, from the one demuxer and
    // index of the file, whichever stream it was opened for.
    void readersOfBothStreamsShareOneDemuxer_data()
    {
        QTest::addColumn<int>("first");
        QTest::newRow("opened for the video") << int(AVMEDIA_TYPE_VIDEO);
        QTest::newRow("opened for the audio") << int(AVMEDIA_TYPE_AUDIO);
    }
    void readersOfBothStreamsShareOneDemuxer()
    {
        QFETCH(int, first);
        MediaOptions options;
        options.durationMs = kSourceMs;
        options.fps = kFps;
        options.container = QStringLiteral("mp4");
        options.bFrames = 2;
        options.keyFrameInterval = kFps * 2;
        options.audioCodec = AudioCodec::Mp2;
        const QString path = makeMedia(dir_.filePath(QStringLiteral("both-%1.mp4").arg(first)), options);
        auto opened = std::make_unique<MediaReader>(path);
        const std::shared_ptr<SharedSource> source = SharedSource::open(opened, AVMediaType(first));
        QVERIFY2(source, "an MP4 file is one to share");
        QVERIFY(source->serves(AVMEDIA_TYPE_VIDEO) && source->serves(AVMEDIA_TYPE_AUDIO));

        struct Start
        {
            AVMediaType type;
            double at; // -1: from the start
        };
        const Start starts[] = {{AVMEDIA_TYPE_VIDEO, -1},
                                {AVMEDIA_TYPE_AUDIO, -1},
                                {AVMEDIA_TYPE_VIDEO, 6.2},
                                {AVMEDIA_TYPE_AUDIO, 9.5}};
        std::vector<Reading> shared, alone;
        for (const Start& start : starts) {
            const bool audio = start.type == AVMEDIA_TYPE_AUDIO;
            shared.emplace_back().reader = std::make_unique<MediaReader>(source, start.type);
            alone.emplace_back().reader = std::make_unique<MediaReader>(path);
            for (auto* r : {&shared.back(), &alone.back()}) {
                r->audio = audio;
                r->reader->open(!audio, audio, 1);
                if (start.at >= 0)
                    QVERIFY(audio ? r->reader->seekAudio(start.at) : r->reader->seekVideo(start.at));
            }
        }
        for (bool more = true; more;) {
            more = false;
            for (Reading& r : shared)
                more = r.step() | more;
        }
        for (Reading& r : alone)
            while (r.step()) {
            }
        for (std::size_t i = 0; i < shared.size(); ++i) {
            QVERIFY2(!shared[i].packets.empty(), qPrintable(QString::number(i)));
            QVERIFY2(shared[i].packets == alone[i].packets, qPrintable(told(shared[i], alone[i])));
            QCOMPARE(shared[i].problem, QString());
        }
        const SharedSource::Facts facts = source->facts();
        QCOMPARE(facts.readers, int(std::size(starts)));
        QCOMPARE(facts.secondReaders, 2);
        QVERIFY(facts.mostPacketsHeld <= std::size_t(SharedSource::kBatchPackets));
    }

    // Files whose index does not hold every packet at a time of its own are read by readers of
    // their own, the reader opened for it left as it was.
    void filesOtherThanMp4AreNotShared_data()
    {
        QTest::addColumn<QString>("container");
        QTest::newRow("Matroska") << QStringLiteral("matroska");
        QTest::newRow("MPEG-TS") << QStringLiteral("mpegts");
        QTest::newRow("AVI") << QStringLiteral("avi");
    }
    void filesOtherThanMp4AreNotShared()
    {
        QFETCH(QString, container);
        MediaOptions options;
        options.durationMs = 2000;
        options.container = container;
        options.audioCodec = AudioCodec::Mp2;
        const QString path = makeMedia(dir_.filePath(QStringLiteral("other.") + container), options);
        auto opened = std::make_unique<MediaReader>(path);
        QVERIFY(!SharedSource::open(opened, AVMEDIA_TYPE_VIDEO));
        QVERIFY(opened);
        opened->open(true, false, 1);
        Packet packet = makePacket();
        int packets = 0;
        while (opened->readVideoPacket(packet.get())) {
            av_packet_unref(packet.get());
            ++packets;
        }
        QCOMPARE(packets, 2 * 15);
    }
};

QTEST_GUILESS_MAIN(TestSharedSource)
#include "test_shared_source.moc"

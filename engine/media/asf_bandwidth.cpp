/*
 * Rewrites an ASF file so that it declares a given buffer and given bitrates, and measures the
 * data rate of such a file from its packets. Both jobs start with readHeader, which leaves the
 * file at the data object, and then pass one packet after another through walkPacket. The
 * rewriting moves the presentation times inside the packet buffer and writes a second file that
 * replaces the first at the end; the measuring collects times and byte counts into an AsfDataRate.
 * The mean, the peak and the gaps are then worked out from that record alone, without the file.
 */
#include "engine/media/asf_bandwidth.h"

#include "engine/common/run_errors.h"
#include "engine/encoder.h"
#include "engine/media/asf_layout.h"

#include <QFile>

#include <algorithm>
#include <cstring>

namespace tw::engine {

namespace {

using namespace asf;

constexpr Guid kStreamBitrateProperties = {0xCE, 0x75, 0xF8, 0x7B, 0x8D, 0x46, 0xD1, 0x11,
                                           0x8D, 0x82, 0x00, 0x60, 0x97, 0xC9, 0xA2, 0xB2};

constexpr int kFilePropertiesBytes = 104;
// An object's identifier and size, and then the header object's count of objects and two reserved
// bytes; the data object's file identifier, packet count and reserved bytes.
constexpr int kHeaderObjectBytes = kObjectHeaderBytes + 6;
constexpr int kDataObjectBytes = kObjectHeaderBytes + 26;

// The size of a field whose length is given by a two-bit code.
int fieldBytes(int code)
{
    static constexpr int kBytes[] = {0, 1, 2, 4};
    // The mask lets callers pass flags shifted but not cut to two bits: for length flags 0x11,
    // 0x11 >> 3 is 2, so the padding field takes 2 bytes.
    return kBytes[code & 3];
}

// Does not return, so code after a failed check may take the check as passed.
[[noreturn]] void notOurs(const QString& path, const char* what)
{
    throw EngineError(
        ErrorCode::InvalidArgument,
        QStringLiteral("%1 is not an ASF file as written here: %2").arg(quoted(path), QLatin1String(what)));
}

// One payload as walkPacket hands it to its visitor. The time pointer leads into the caller's
// packet buffer, so it holds only until the next packet is read there, and writing through it
// changes the packet itself.
struct Payload
{
    int stream;
    bool key;
    std::uint32_t objectOffset;
    std::uint8_t* presentationTime; // within the packet, 4 bytes
    int bytes;                      // with its payload header
};

// Walks the payloads of one data packet; returns false for a packet it cannot read.
template <class Visit> bool walkPacket(std::uint8_t* packet, int size, Visit&& visit)
{
    int at = 0;
    const auto need = [&](int bytes) { return at + bytes <= size; };
    if (!need(1))
        return false;
    // The low four bits give the length of the error correction data, which follows its flag byte:
    // 0x82 means two bytes more, so the length flags are at offset 3.
    if (packet[0] & 0x80) { // error correction data
        const int length = packet[0] & 0x0F;
        at = 1 + length;
    }
    if (!need(2))
        return false;
    const int lengthFlags = packet[at], propertyFlags = packet[at + 1];
    at += 2;
    const int lengthBytes = fieldBytes(lengthFlags >> 5), sequenceBytes = fieldBytes(lengthFlags >> 1),
              paddingBytes = fieldBytes(lengthFlags >> 3);
    // One check covers the three variable fields and the six fixed bytes after them, so the reads
    // below need none of their own.
    if (!need(lengthBytes + sequenceBytes + paddingBytes + 6))
        return false;
    at += lengthBytes + sequenceBytes;
    const int padding = int(readLe(packet + at, paddingBytes));
    at += paddingBytes + 6; // send time, duration
    const bool multiple = lengthFlags & 1;
    int count = 1, payloadLengthBytes = 0;
    if (multiple) {
        if (!need(1))
            return false;
        // One byte holds both the number of payloads, in its low six bits, and the size code of
        // their length fields, in its top two.
        count = packet[at] & 0x3F;
        payloadLengthBytes = fieldBytes(packet[at] >> 6);
        ++at;
    }
    // These sizes hold for the whole packet. Property flags 0x5D, for example, give a 1-byte
    // object number, a 4-byte offset and a 1-byte replicated length, 7 bytes with the stream byte.
    const int objectBytes = fieldBytes(propertyFlags >> 4), offsetBytes = fieldBytes(propertyFlags >> 2),
              replicatedBytes = fieldBytes(propertyFlags);
    for (int i = 0; i < count; ++i) {
        const int start = at;
        if (!need(1 + objectBytes + offsetBytes + replicatedBytes))
            return false;
        const int stream = packet[at] & 0x7F;
        const bool key = packet[at] & 0x80;
        at += 1 + objectBytes;
        const auto offset = std::uint32_t(readLe(packet + at, offsetBytes));
        at += offsetBytes;
        const int replicated = int(readLe(packet + at, replicatedBytes));
        at += replicatedBytes;
        // The replicated data starts with the media object's size, 4 bytes, and its presentation
        // time, 4 bytes; with fewer than 8 there would be no time to point to.
        if (replicated < 8 || !need(replicated))
            return false; // compressed payloads are not written here
        std::uint8_t* time = packet + at + 4;
        at += replicated;
        int length = 0;
        if (multiple) {
            if (!need(payloadLengthBytes))
                return false;
            length = int(readLe(packet + at, payloadLengthBytes));
            at += payloadLengthBytes;
        } else {
            // A lone payload carries no length: it runs up to the padding. In a packet of 1000
            // bytes with the payload's data at 30 and 70 bytes of padding, it has 900. Padding
            // larger than what is left makes the length negative, and the packet is refused.
            length = size - at - padding;
        }
        if (length < 0 || !need(length))
            return false;
        at += length;
        // Visited only once its length has been checked, but before the payloads behind it are:
        // when the walk returns false, earlier payloads may already have been changed or
        // collected, and the caller has to drop them.
        visit(Payload{stream, key, offset, time, at - start});
    }
    return true;
}

// The header object in full, its first bytes included, so that offsets in it count from the start
// of the file.
struct Header
{
    QByteArray bytes;
    int fileProperties = -1; // where the file properties object starts
    int packetBytes = 0;
};

// Expects the file at its start and leaves it just behind the header, where both callers go on
// reading the data object. Throws InvalidArgument, naming `path`, when a check fails.
Header readHeader(QFile& file, const QString& path)
{
    Header header;
    const QByteArray start = file.read(kHeaderObjectBytes);
    const auto* p = reinterpret_cast<const std::uint8_t*>(start.constData());
    if (start.size() < kHeaderObjectBytes || !isGuid(p, kHeaderObject))
        notOurs(path, "no header object");
    const std::uint64_t size = readLe(p + 16, 8);
    // The upper limit, 16 MiB, keeps a wrong size field from asking for a huge read, and keeps the
    // offsets within an int.
    if (size < kHeaderObjectBytes || size > (1u << 24))
        notOurs(path, "the header's size");
    header.bytes = start + file.read(qint64(size) - kHeaderObjectBytes);
    if (std::uint64_t(header.bytes.size()) != size)
        notOurs(path, "the header is cut short");
    const auto* h = reinterpret_cast<const std::uint8_t*>(header.bytes.constData());
    for (std::uint64_t at = kHeaderObjectBytes; at + kObjectHeaderBytes <= size;) {
        const std::uint64_t objectSize = readLe(h + at + 16, 8);
        if (objectSize < kObjectHeaderBytes || at + objectSize > size)
            notOurs(path, "an object's size in the header");
        // A shorter object does not count as file properties, because the fields are later read at
        // fixed offsets within it. Were there several, the last would be used.
        if (isGuid(h + at, kFileProperties) && objectSize >= kFilePropertiesBytes)
            header.fileProperties = int(at);
        at += objectSize;
    }
    if (header.fileProperties < 0)
        notOurs(path, "no file properties");
    // The least and the greatest packet size stand side by side. Only when they are equal can the
    // data be read as a plain row of equal blocks, as both callers do.
    header.packetBytes = int(readLe(h + header.fileProperties + kMinPacketAt, 4));
    if (header.packetBytes < 32 ||
        header.packetBytes != int(readLe(h + header.fileProperties + kMinPacketAt + 4, 4)))
        notOurs(path, "data packets of more than one size");
    return header;
}

} // namespace

// Replaces the file at `path`; `shownAs` is the name that error messages give instead. Meant for
// one call on a file: the bitrates object is inserted without looking for an earlier one, so a
// second call would add another.
void declareBandwidth(const QString& path, const BandwidthDeclaration& declaration, const QString& shownAs)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        throw EngineError(
            ErrorCode::EncodeFailed,
            QStringLiteral("Cannot read the output file %1: %2").arg(quoted(shownAs), in.errorString()));
    Header header = readHeader(in, shownAs);

    // The stream bitrates go in after the file properties: a header of one more object.
    QByteArray bitrates(kObjectHeaderBytes + 2 + 6 * int(declaration.streamBitsPerSecond.size()), '\0');
    {
        // Behind the 24 bytes of identifier and size come a 2-byte count and 6 bytes a stream: 24
        // + 2 + 12 = 38 bytes for two streams.
        auto* b = reinterpret_cast<std::uint8_t*>(bitrates.data());
        std::memcpy(b, kStreamBitrateProperties.data(), kStreamBitrateProperties.size());
        writeLe(b + 16, std::uint64_t(bitrates.size()), 8);
        writeLe(b + 24, declaration.streamBitsPerSecond.size(), 2);
        for (std::size_t i = 0; i < declaration.streamBitsPerSecond.size(); ++i) {
            // Position gives the number: the first bitrate goes to stream 1, so the declaration
            // must list the streams in the order of their numbers.
            writeLe(b + 26 + 6 * i, i + 1, 2); // the stream number in the low bits of the flags
            writeLe(b + 28 + 6 * i, std::uint64_t(declaration.streamBitsPerSecond[i]), 4);
        }
    }
    QByteArray out = header.bytes;
    // This pointer is good only until the insertion below, which may move the bytes; the fields
    // are therefore patched first.
    auto* h = reinterpret_cast<std::uint8_t*>(out.data());
    const int props = header.fileProperties;
    const std::int64_t oldPreroll = std::int64_t(readLe(h + props + kPrerollAt, 8));
    // Signed, as the new buffer may be the shorter one. From 3000 ms to 5000 ms the shift is 2000;
    // the play duration, which includes the preroll and counts units of 100 ns, grows by 20 000
    // 000.
    const std::int64_t shiftMs = declaration.bufferMs - oldPreroll;
    writeLe(h + props + kFileSizeAt, readLe(h + props + kFileSizeAt, 8) + bitrates.size(), 8);
    writeLe(h + props + kPlayDurationAt,
            std::uint64_t(std::int64_t(readLe(h + props + kPlayDurationAt, 8)) + shiftMs * 10000), 8);
    writeLe(h + props + kPrerollAt, std::uint64_t(declaration.bufferMs), 8);
    writeLe(h + props + kMaxBitrateAt, std::uint64_t(declaration.lineBitsPerSecond), 4);
    // The bitrates are not in `out` yet, so their size is added here; the object count in the next
    // line grows for the same reason.
    writeLe(h + 16, out.size() + bitrates.size(), 8);
    writeLe(h + 24, readLe(h + 24, 4) + 1, 4);
    const qsizetype after = props + qsizetype(readLe(h + props + 16, 8));
    out.insert(after, bitrates);

    // Written beside the original, so that the rename at the end stays within one folder and the
    // original remains whole until then.
    const QString rewritten = path + QStringLiteral(".h");
    QFile target(rewritten);
    const auto fail = [&](const QString& reason) {
        target.close();
        target.remove();
        throw EngineError(
            ErrorCode::EncodeFailed,
            QStringLiteral("Cannot finish the output file %1: %2").arg(quoted(shownAs), reason));
    };
    // NewOnly refuses a file already there. This failure does not go through fail(), which would
    // remove that file although it was not made here.
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw EngineError(ErrorCode::EncodeFailed, QStringLiteral("Cannot finish the output file %1: %2")
                                                       .arg(quoted(shownAs), target.errorString()));
    if (target.write(out) != out.size())
        fail(target.errorString());

    // The data object, its packets' presentation times moved with the preroll; then the rest
    // (the index counts packets, which stay where they were).
    QByteArray dataHeader = in.read(kDataObjectBytes);
    const auto* d = reinterpret_cast<const std::uint8_t*>(dataHeader.constData());
    if (dataHeader.size() != kDataObjectBytes || !isGuid(d, kDataObject))
        fail(QStringLiteral("no data after the header"));
    // The packet count stands behind the object's 24 bytes and the 16-byte file identifier. It
    // stays true, since packets are changed in place and none is added.
    const std::uint64_t packets = readLe(d + 40, 8);
    if (target.write(dataHeader) != dataHeader.size())
        fail(target.errorString());
    QByteArray packet(header.packetBytes, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(packet.data());
    for (std::uint64_t i = 0; i < packets; ++i) {
        if (in.read(packet.data(), packet.size()) != packet.size())
            fail(QStringLiteral("a data packet is cut short"));
        const bool read = walkPacket(bytes, int(packet.size()), [&](const Payload& payload) {
            // Times in packets include the preroll, so both move together: 3000 under a preroll of
            // 3000 becomes 5000 under 5000, and the payload is still shown at 0.
            writeLe(payload.presentationTime,
                    std::uint32_t(std::int64_t(readLe(payload.presentationTime, 4)) + shiftMs), 4);
        });
        if (!read)
            fail(QStringLiteral("a data packet cannot be read"));
        if (target.write(packet) != packet.size())
            fail(target.errorString());
    }
    for (QByteArray rest; !(rest = in.read(1 << 20)).isEmpty();)
        if (target.write(rest) != rest.size())
            fail(target.errorString());
    // QFile buffers what is written, so a full disk may show only here; it has to be noticed
    // before the rename gives up the original.
    if (!target.flush())
        fail(target.errorString());
    target.close();
    in.close();
    if (std::rename(QFile::encodeName(rewritten).constData(), QFile::encodeName(path).constData()) != 0) {
        // Taken before the removal, which may set errno anew.
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(rewritten);
        throw EngineError(
            ErrorCode::EncodeFailed,
            QStringLiteral("Cannot finish the output file %1: %2").arg(quoted(shownAs), reason));
    }
}

// Reads the whole data object, not just the header. Throws InvalidArgument when the packets do not
// match the count or cannot be walked. Payloads are kept in file order, so their times need not
// ascend.
AsfDataRate readAsfDataRate(const QString& path)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        throw EngineError(ErrorCode::InvalidArgument,
                          QStringLiteral("Cannot read %1: %2").arg(quoted(path), in.errorString()));
    const Header header = readHeader(in, path);
    const auto* h = reinterpret_cast<const std::uint8_t*>(header.bytes.constData());
    AsfDataRate rate;
    const int props = header.fileProperties;
    rate.prerollMs = std::int64_t(readLe(h + props + kPrerollAt, 8));
    rate.maxBitrate = std::int64_t(readLe(h + props + kMaxBitrateAt, 4));
    // Play duration in units of 100 ns, less the preroll: 650 000 000 is 65 000 ms, and with a
    // preroll of 5000 ms that leaves 60 seconds.
    rate.durationSeconds =
        (double(readLe(h + props + kPlayDurationAt, 8)) / 1e4 - double(rate.prerollMs)) / 1000.0;
    rate.packetBytes = header.packetBytes;
    for (int at = kHeaderObjectBytes; at + kObjectHeaderBytes <= header.bytes.size();) {
        const int size = int(readLe(h + at + 16, 8));
        // Entry i ends 32 + 6 * i bytes into the object, so the loop stops at the object's end
        // even when the count promises more entries. The mask leaves the stream number without the
        // flag bits above it.
        if (isGuid(h + at, kStreamBitrateProperties))
            for (int i = 0, n = int(readLe(h + at + 24, 2)); i < n && at + 32 + 6 * i <= at + size; ++i)
                rate.streamBitrates.emplace_back(int(readLe(h + at + 26 + 6 * i, 2) & 0x7F),
                                                 int(readLe(h + at + 28 + 6 * i, 4)));
        at += size;
    }
    const QByteArray dataHeader = in.read(kDataObjectBytes);
    const auto* d = reinterpret_cast<const std::uint8_t*>(dataHeader.constData());
    if (dataHeader.size() != kDataObjectBytes || !isGuid(d, kDataObject))
        notOurs(path, "no data after the header");
    rate.packetCount = std::int64_t(readLe(d + 40, 8));
    QByteArray packet(header.packetBytes, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(packet.data());
    std::vector<Payload> inPacket;
    for (std::int64_t i = 0; i < rate.packetCount; ++i) {
        if (in.read(packet.data(), packet.size()) != packet.size())
            notOurs(path, "a data packet is cut short");
        inPacket.clear();
        if (!walkPacket(bytes, int(packet.size()), [&](const Payload& p) { inPacket.push_back(p); }))
            notOurs(path, "a data packet cannot be read");
        // In a packet of 1000 bytes with payloads of 300 and 500, the scale is 1.25 and they count
        // as 375 and 625, which together make the whole packet. A packet without payloads adds
        // nothing here.
        double used = 0;
        for (const Payload& p : inPacket)
            used += p.bytes;
        // The packet's own header and padding are carried for its payloads, in proportion.
        const double scale = used > 0 ? header.packetBytes / used : 0;
        // The preroll is taken off, so times count from the start of the content. Offset 0 marks
        // the first piece of a media object; an object split over several payloads thus starts
        // once.
        for (const Payload& p : inPacket)
            rate.payloads.push_back({p.stream, std::int64_t(readLe(p.presentationTime, 4)) - rate.prerollMs,
                                     p.bytes * scale, p.key, p.objectOffset == 0});
    }
    return rate;
}

// Counts whole packets, even those without payloads: 500 packets of 1500 bytes over 10 seconds
// give 600 000 bits per second. Gives 0 when the duration is not positive.
double AsfDataRate::meanBitsPerSecond() const
{
    return durationSeconds > 0 ? double(packetCount) * packetBytes * 8 / durationSeconds : 0;
}

// The busiest window, which includes its start but not its end; `windowMs` must be above 0. Trying
// windows that begin at a payload is enough, since a later start up to the next payload loses
// bytes without need. With 1000 bytes each at 0, 500 and 1000 ms, a window of 1000 ms holds two
// payloads at most: 16 000 bits per second.
double AsfDataRate::peakBitsPerSecond(int windowMs) const
{
    std::vector<std::pair<std::int64_t, double>> byTime;
    byTime.reserve(payloads.size());
    for (const AsfPayloadRate& p : payloads)
        byTime.emplace_back(p.timeMs, p.bytes);
    std::sort(byTime.begin(), byTime.end());
    double inWindow = 0, peak = 0;
    std::size_t end = 0;
    for (std::size_t start = 0; start < byTime.size(); ++start) {
        // `end` only moves forward: a payload is added once and taken off once, when the window's
        // start passes it, so the sum is never built anew.
        while (end < byTime.size() && byTime[end].first < byTime[start].first + windowMs)
            inWindow += byTime[end++].second;
        peak = std::max(peak, inWindow);
        inWindow -= byTime[start].second;
    }
    return peak * 8 * 1000.0 / windowMs;
}

// Starts at 0, 2000 and 9000 ms in a content of 10 seconds give gaps of 2000, 7000 and, up to the
// end, 1000: the result is 7000. The time before the first start is not counted, and a stream
// without objects gives 0.
std::int64_t AsfDataRate::longestGapMs(int stream) const
{
    std::vector<std::int64_t> starts;
    for (const AsfPayloadRate& p : payloads)
        if (p.stream == stream && p.objectStart)
            starts.push_back(p.timeMs);
    std::sort(starts.begin(), starts.end());
    std::int64_t longest = 0;
    for (std::size_t i = 1; i < starts.size(); ++i)
        longest = std::max(longest, starts[i] - starts[i - 1]);
    if (!starts.empty())
        longest = std::max(longest, std::int64_t(durationSeconds * 1000) - starts.back());
    return longest;
}

// Counts first pieces only, so an object spread over three payloads counts as one.
int AsfDataRate::objects(int stream) const
{
    return int(std::count_if(payloads.begin(), payloads.end(),
                             [&](const AsfPayloadRate& p) { return p.stream == stream && p.objectStart; }));
}

} // namespace tw::engine

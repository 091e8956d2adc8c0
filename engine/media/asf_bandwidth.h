#pragma once
// What an ASF file tells a player about the line it needs, and what its data does on one.
//
// The header says it: the file properties' maximum bitrate (the line) and preroll (how long a
// player buffers before it plays: the buffer window), and the stream bitrate properties (each
// stream's share of the line). FFmpeg's muxer writes a fixed preroll of its own and no stream
// bitrates, so a finished file is given them afterwards, its presentation times moved with the
// preroll so that every picture still plays at its time.
//
// The data is read back as the line carries it: every data packet whole (headers and padding
// shared among its payloads), each payload at its presentation time.
#include <QString>

#include <cstdint>
#include <vector>

namespace tw::engine {

struct BandwidthDeclaration
{
    int lineBitsPerSecond = 0;
    int bufferMs = 0;
    std::vector<int> streamBitsPerSecond; // by stream, in the order the streams were added
    int packetBytes = 0;                  // the data packets' size; 0: the muxer's own
};

// Rewrites the finished file at `path` to declare `declaration`. Throws an EngineError naming
// the file as `shownAs` when it cannot be read or rewritten; the file is then as it was.
void declareBandwidth(const QString& path, const BandwidthDeclaration& declaration, const QString& shownAs);

struct AsfPayloadRate
{
    int stream = 0;          // the file's stream number, from 1
    std::int64_t timeMs = 0; // its media object's presentation time, less the preroll
    double bytes = 0;        // its data, its payload header and its share of its packet
    bool key = false;
    bool objectStart = false; // the first piece of its media object
};

struct AsfDataRate
{
    std::int64_t prerollMs = 0;
    std::int64_t maxBitrate = 0;
    double durationSeconds = 0; // the play duration less the preroll
    int packetBytes = 0;
    std::int64_t packetCount = 0;
    std::vector<std::pair<int, int>> streamBitrates; // stream number, bits/s, as declared
    std::vector<AsfPayloadRate> payloads;            // in the order the file sends them

    // All the data packets over the duration.
    double meanBitsPerSecond() const;
    // The most any stretch [t, t + window) carries.
    double peakBitsPerSecond(int windowMs) const;
    // The longest time between the starts of two media objects of `stream` (and to the end).
    std::int64_t longestGapMs(int stream) const;
    int objects(int stream) const;
};

// Throws EngineError(InvalidArgument) for what is not an ASF file as FFmpeg's muxer writes one.
AsfDataRate readAsfDataRate(const QString& path);

} // namespace tw::engine

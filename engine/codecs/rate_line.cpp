// What a profile's line allows the file's streams, as the ASF packets carry them: the line's
// share for the video after the sound and the framing, what the header declares, and the
// window of the line's buffer a player holds.
#include "engine/codecs/rate_control.h"

#include <algorithm>
#include <cmath>

namespace tw::engine {

double AsfFraming::carried(double bytes, int packetBytes)
{
    const int room = packetBytes - kPacketHeaderBytes - kPayloadHeaderBytes;
    const double pieces = std::max(1.0, std::ceil(bytes / room));
    const double payload = bytes + pieces * kPayloadHeaderBytes;
    return payload * packetBytes / double(packetBytes - kPacketHeaderBytes);
}

int AsfFraming::packetBytesFor(int lineBitsPerSecond)
{
    const int tenth = lineBitsPerSecond / 8 / 10;
    return std::clamp((tenth + 99) / 100 * 100, 800, kPacketBytes);
}

int audioFrameSamples(const AudioSettings& audio)
{
    // The Windows Media Audio encoders' frame length follows the sample rate.
    if (audio.sampleRate <= 16000)
        return 512;
    if (audio.sampleRate <= 22050 || (audio.sampleRate <= 32000 && audio.codec == QLatin1String("wmav1")))
        return 1024;
    return 2048;
}

double audioLineBytesPerSecond(const ProfileSpec& spec, bool alone)
{
    if (!spec.audio)
        return 0;
    const AudioSettings& a = *spec.audio;
    const double framesPerSecond = double(a.sampleRate) / audioFrameSamples(a);
    const double block = a.bitrateKbps * 1000.0 / 8.0 / framesPerSecond;
    // A packet that has no room for the next block is closed with padding: on average half a
    // block's worth, as often as a block meets the end of a packet. A packet of sound alone
    // holds as many whole blocks as fit, and the rest of it is padding, every time.
    const double payload = block + AsfFraming::kPayloadHeaderBytes;
    const int packetBytes = AsfFraming::packetBytesFor(profileLineBitsPerSecond(spec));
    const int room = packetBytes - AsfFraming::kPacketHeaderBytes;
    const double whole = std::max(1.0, std::floor(room / payload));
    const double padding = alone ? (room - whole * payload) / whole : payload * payload / (2.0 * packetBytes);
    return framesPerSecond * (payload + padding) * packetBytes / double(room);
}

RateLine rateLineFor(const ProfileSpec& spec, int width, int height, bool withAudio)
{
    RateLine line;
    line.videoBytesPerSecond =
        profileLineBitsPerSecond(spec) / 8.0 - (withAudio ? audioLineBytesPerSecond(spec) : 0);
    if (withAudio)
        line.soundAloneBytesPerSecond =
            std::max(0.0, audioLineBytesPerSecond(spec, true) - audioLineBytesPerSecond(spec));
    line.windowMs = spec.bufferMs;
    line.packetBytes = AsfFraming::packetBytesFor(profileLineBitsPerSecond(spec));
    if (spec.video) {
        line.fps = spec.video->fps;
        line.keyFrameMs = spec.video->keyFrameSeconds * 1000;
        if (spec.video->codec == QLatin1String("wmv3")) {
            line.bytesShare = kWmv9BytesShare;
            line.finestQ = kWmv9FinestQ;
        }
    }
    line.width = width;
    line.height = height;
    return line;
}

BandwidthDeclaration bandwidthDeclarationFor(const ProfileSpec& spec, bool withVideo, bool withAudio)
{
    BandwidthDeclaration declaration;
    declaration.lineBitsPerSecond = profileLineBitsPerSecond(spec);
    declaration.bufferMs = spec.bufferMs;
    declaration.packetBytes = AsfFraming::packetBytesFor(declaration.lineBitsPerSecond);
    const int audio = withAudio ? int(std::lround(audioLineBytesPerSecond(spec) * 8)) : 0;
    if (withVideo)
        declaration.streamBitsPerSecond.push_back(declaration.lineBitsPerSecond - audio);
    if (withAudio)
        declaration.streamBitsPerSecond.push_back(withVideo ? audio : declaration.lineBitsPerSecond);
    return declaration;
}

double BufferWindow::heldAt(std::int64_t laterMs) const
{
    double held = 0;
    for (auto it = sent_.rbegin(); it != sent_.rend() && it->timeMs > laterMs - windowMs_; ++it)
        held += it->bytes;
    return held;
}

double BufferWindow::steadyRoom(std::int64_t timeMs, double level, double frameMs) const
{
    // The window ending at timeMs + u holds what was sent and has not left by then, and the
    // pictures from timeMs up to then. Between two of the objects held leaving, the tightest is
    // just before the older of them leaves.
    const auto pictures = [&](double u) { return std::max(1.0, std::ceil(u / frameMs - 1e-9)); };
    double room = level / pictures(windowMs_);
    double held = 0;
    for (auto it = sent_.rbegin(); it != sent_.rend() && it->timeMs > timeMs - windowMs_; ++it) {
        held += it->bytes;
        room = std::min(room, (level - held) / pictures(double(it->timeMs + windowMs_ - timeMs)));
    }
    return room;
}

double BufferWindow::occupancy(std::int64_t timeMs)
{
    while (!sent_.empty() && sent_.front().timeMs <= timeMs - windowMs_) {
        inWindow_ -= sent_.front().bytes;
        sent_.pop_front();
    }
    if (sent_.empty())
        inWindow_ = 0; // no rounding left over
    return inWindow_;
}

void BufferWindow::add(std::int64_t timeMs, double bytes)
{
    occupancy(timeMs);
    sent_.push_back({timeMs, bytes});
    inWindow_ += bytes;
}

} // namespace tw::engine

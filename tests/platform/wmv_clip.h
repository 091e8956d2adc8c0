#pragma once
// Writes a short silent WMV (ASF container, WMV2 video) for the player tests.
#include "tests/support/media_fixture.h"

#include <QString>

#include <stdexcept>

namespace tw::test {

// Makes a clip of the given length of a moving test picture; true when the file was written.
inline bool writeWmvClip(const QString& path, int seconds, int fps = 10, int width = 160, int height = 120)
{
    MediaOptions options;
    options.durationMs = seconds * 1000;
    options.audio = false;
    options.width = width;
    options.height = height;
    options.fps = fps;
    options.container = QStringLiteral("asf");
    options.videoCodec = VideoCodec::Wmv2;
    try {
        makeMedia(path, options);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace tw::test

// Reads back what a written Windows Media file does on its line: prints
// "MEAN-KBPS PEAK-KBPS PICTURES LONGEST-GAP-MS PREROLL-MS MAX-BITRATE" for the peak over stretches
// of WINDOW-MS, every data packet counted whole. Built and run by bench/bandwidth.sh.
//
//   bandwidth_probe FILE WINDOW-MS
#include "engine/media/asf_bandwidth.h"

#include <QString>

#include <cstdio>
#include <cstdlib>

using namespace tw::engine;

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fputs("usage: bandwidth_probe FILE WINDOW-MS\n", stderr);
        return 2;
    }
    try {
        const AsfDataRate rate = readAsfDataRate(QString::fromLocal8Bit(argv[1]));
        const int window = std::atoi(argv[2]);
        // Stream 1: the engine adds the video first.
        std::printf("%.1f %.1f %d %lld %lld %lld\n", rate.meanBitsPerSecond() / 1000,
                    rate.peakBitsPerSecond(window) / 1000, rate.objects(1),
                    static_cast<long long>(rate.longestGapMs(1)), static_cast<long long>(rate.prerollMs),
                    static_cast<long long>(rate.maxBitrate));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bandwidth_probe: %s\n", error.what());
        return 1;
    }
    return 0;
}

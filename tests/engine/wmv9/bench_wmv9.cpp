// The benchmark's driver (bench/wmv9.sh builds it; not a test and not installed): encodes a
// source with our encoder at one quantizer and prints the encoder's own speed on one core, the
// bitrate and the luma PSNR, after checking that FFmpeg's decoder returns exactly what the
// encoder holds for every picture.
//
//   wmv9-bench SOURCE|synthetic PICTURES PQINDEX [INTRA_PERIOD]
//
// TOOLS (in the environment) turns coding tools on, by name, separated by commas: loopfilter,
// fourmv (mixed pictures, one or four vectors a macroblock), overlap (smoothing at coarse quantizers),
// tables (each picture's code tables chosen by their cost), nonuniform (the non-uniform quantizer),
// rd (the predicted blocks' levels chosen by rate and distortion), b (a B picture between each two
// anchors, BOFFSET quantizer steps coarser: 2 unless given), fineuv (chroma vectors to the quarter
// pixel, not rounded to the half: FASTUVMC off), sizes (each predicted block's transform size
// chosen by rate and distortion; with rd).
#include "engine/wmv9/encoder.h"
#include "engine/wmv9/level_choice.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Frame
{
    int width = 0, height = 0;
    std::vector<std::uint8_t> planes[3];

    tw::wmv9::PictureView view() const
    {
        tw::wmv9::PictureView v;
        v.width = width;
        v.height = height;
        for (int i = 0; i < 3; ++i) {
            v.planes[i] = planes[i].data();
            v.strides[i] = i == 0 ? width : (width + 1) / 2;
        }
        return v;
    }
};

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// A smooth texture with grain, panning a little faster each picture: the synthetic source.
std::vector<Frame> syntheticFrames(int count)
{
    std::vector<Frame> frames(static_cast<std::size_t>(count));
    unsigned noise = 12345;
    for (int t = 0; t < count; ++t) {
        Frame& f = frames[static_cast<std::size_t>(t)];
        f.width = 640;
        f.height = 480;
        const double dx = 1.3 * t + 0.01 * t * t, dy = 0.7 * t;
        for (int i = 0; i < 3; ++i) {
            const int w = i == 0 ? 640 : 320, h = i == 0 ? 480 : 240, s = i == 0 ? 1 : 2;
            f.planes[i].resize(static_cast<std::size_t>(w) * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const double u = x * s + dx + 31 * i, v = y * s + dy + 17 * i;
                    noise = noise * 1103515245u + 12345u;
                    const double value = 128 + 60 * std::sin(u * 0.045) * std::cos(v * 0.06) +
                                         30 * std::sin((u + v) * 0.21) + static_cast<int>((noise >> 16) % 9) -
                                         4;
                    f.planes[i][static_cast<std::size_t>(y) * w + x] =
                        static_cast<std::uint8_t>(std::clamp(static_cast<int>(value), 0, 255));
                }
        }
    }
    return frames;
}

std::vector<Frame> decodedFrames(const char* path, int count)
{
    std::vector<Frame> frames;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path, nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format, nullptr) < 0) {
        std::fprintf(stderr, "wmv9-bench: cannot read %s\n", path);
        std::exit(1);
    }
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, format->streams[stream]->codecpar);
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto drain = [&] {
        while (static_cast<int>(frames.size()) < count && avcodec_receive_frame(context, frame) >= 0) {
            if (frame->format != AV_PIX_FMT_YUV420P) {
                std::fprintf(stderr, "wmv9-bench: the source is not 4:2:0\n");
                std::exit(1);
            }
            Frame f;
            f.width = frame->width;
            f.height = frame->height;
            for (int i = 0; i < 3; ++i) {
                const int w = i == 0 ? f.width : (f.width + 1) / 2,
                          h = i == 0 ? f.height : (f.height + 1) / 2;
                f.planes[i].resize(static_cast<std::size_t>(w) * h);
                for (int y = 0; y < h; ++y)
                    std::memcpy(&f.planes[i][static_cast<std::size_t>(y) * w],
                                frame->data[i] + static_cast<std::ptrdiff_t>(y) * frame->linesize[i],
                                static_cast<std::size_t>(w));
            }
            frames.push_back(std::move(f));
        }
    };
    while (static_cast<int>(frames.size()) < count && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream)
            avcodec_send_packet(context, packet);
        av_packet_unref(packet);
        drain();
    }
    avcodec_send_packet(context, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return frames;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: wmv9-bench SOURCE|synthetic PICTURES PQINDEX [INTRA_PERIOD]\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    const int pqIndex = std::atoi(argv[3]);
    const int intraPeriod = argc > 4 ? std::atoi(argv[4]) : 90;
    const std::vector<Frame> frames =
        std::string(argv[1]) == "synthetic" ? syntheticFrames(count) : decodedFrames(argv[1], count);
    if (frames.empty())
        return 1;
    const int width = frames[0].width, height = frames[0].height;

    tw::wmv9::EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.intraPeriod = intraPeriod;
    settings.intra.pqIndex = pqIndex;
    settings.inter.pqIndex = pqIndex;
    const std::string tools = "," + std::string(std::getenv("TOOLS") ? std::getenv("TOOLS") : "") + ",";
    const auto wants = [&](const char* tool) {
        return tools.find("," + std::string(tool) + ",") != std::string::npos;
    };
    settings.sequence.loopFilter = wants("loopfilter");
    settings.sequence.overlap = wants("overlap");
    settings.inter.chooseTables = wants("tables");
    settings.intra.uniform = settings.inter.uniform = !wants("nonuniform");
    settings.intra.chooseTables = wants("tables");
    if (wants("rd"))
        settings.inter.lambdaShare = tw::wmv9::kLambdaShare;
    if (wants("fourmv"))
        settings.inter.resolution = tw::wmv9::MotionResolution::QuarterPixelMixed;
    // A B picture between each two anchors, its quantizer index BOFFSET (2 unless given) above theirs.
    const bool bPictures = wants("b");
    // The search's reach in whole pixels each way (RANGE, 8 unless given; the product's is 16).
    settings.inter.searchRange = settings.between.searchRange =
        std::getenv("RANGE") ? std::atoi(std::getenv("RANGE")) : 8;
    settings.sequence.fastChromaMotion = !wants("fineuv");
    settings.sequence.variableTransform = settings.inter.chooseTransforms = wants("sizes");
    const int bOffset = std::getenv("BOFFSET") ? std::atoi(std::getenv("BOFFSET")) : 2;
    if (bPictures) {
        settings.sequence.maxBFrames = 1;
        settings.between.uniform = settings.inter.uniform;
        settings.between.lambdaShare = settings.inter.lambdaShare;
    }
    tw::wmv9::Encoder encoder(settings);

    av_log_set_level(AV_LOG_WARNING);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_WMV3);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    decoder->width = width;
    decoder->height = height;
    decoder->thread_count = 1;
    const auto codecData = encoder.codecData();
    decoder->extradata =
        static_cast<std::uint8_t*>(av_mallocz(codecData.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(decoder->extradata, codecData.data(), codecData.size());
    decoder->extradata_size = static_cast<int>(codecData.size());
    if (avcodec_open2(decoder, codec, nullptr) < 0)
        return 1;
    AVPacket* packet = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();

    double seconds = 0, squared = 0;
    std::size_t bytes = 0, bBytes = 0, anchorBytes = 0;
    tw::wmv9::TableUsage bUsage;
    int mismatches = 0;
    // With B pictures each odd picture waits for the anchor after it, and the decoder gives the
    // pictures back in display order: each is held, by its display index, until it comes out.
    std::vector<std::pair<int, bool>> order; // display index, B picture
    for (int t = 0; t < static_cast<int>(frames.size()); t += bPictures ? 2 : 1) {
        order.emplace_back(t, false);
        if (bPictures && t > 0)
            order.emplace_back(t - 1, true);
        if (bPictures && t + 2 >= static_cast<int>(frames.size()) && t + 1 < static_cast<int>(frames.size()))
            order.emplace_back(t + 1, false);
    }
    std::vector<tw::wmv9::Picture> made(frames.size());
    std::size_t shown = 0;
    const auto compareShown = [&] {
        while (avcodec_receive_frame(decoder, decoded) >= 0) {
            if (shown >= frames.size())
                break;
            const tw::wmv9::Picture& own = made[shown];
            const Frame& f = frames[shown++];
            bool same = true;
            for (int i = 0; i < 3; ++i) {
                const int w = i == 0 ? width : (width + 1) / 2, h = i == 0 ? height : (height + 1) / 2;
                for (int y = 0; y < h; ++y)
                    same =
                        same &&
                        std::memcmp(decoded->data[i] + static_cast<std::ptrdiff_t>(y) * decoded->linesize[i],
                                    &own.planes[i].pixels[static_cast<std::size_t>(y) * own.planes[i].width],
                                    static_cast<std::size_t>(w)) == 0;
            }
            mismatches += same ? 0 : 1;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const double d =
                        f.planes[0][static_cast<std::size_t>(y) * width + x] -
                        decoded->data[0][static_cast<std::ptrdiff_t>(y) * decoded->linesize[0] + x];
                    squared += d * d;
                }
        }
    };
    for (const auto& [t, between] : order) {
        const Frame& f = frames[static_cast<std::size_t>(t)];
        const double start = threadSeconds();
        const std::vector<std::uint8_t> out =
            between ? encoder.encodeBetween(f.view(), &bUsage, std::min(31, pqIndex + bOffset))
                    : encoder.encode(f.view());
        seconds += threadSeconds() - start;
        bytes += out.size();
        (between ? bBytes : anchorBytes) += out.size();
        made[static_cast<std::size_t>(t)] = encoder.reconstruction();
        av_new_packet(packet, static_cast<int>(out.size()));
        std::memcpy(packet->data, out.data(), out.size());
        packet->flags = encoder.lastWasIntra() ? AV_PKT_FLAG_KEY : 0;
        if (avcodec_send_packet(decoder, packet) < 0)
            ++mismatches;
        av_packet_unref(packet);
        compareShown();
    }
    avcodec_send_packet(decoder, nullptr);
    compareShown();
    mismatches += static_cast<int>(frames.size() - shown);
    const double mse = squared / (static_cast<double>(width) * height * frames.size());
    std::printf("%dx%d pictures %zu pqindex %d: %.1f pictures/s on one core, %.0f kbps at 30 fps, "
                "Y-PSNR %.2f dB, %s\n",
                width, height, frames.size(), pqIndex, frames.size() / seconds,
                bytes * 8.0 * 30 / frames.size() / 1000, 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9)),
                mismatches == 0 ? "decoded bit for bit" : "MISMATCH");
    if (bPictures)
        std::printf("  B pictures: %.0f bytes each, anchors %.0f\n", bBytes / (frames.size() / 2.0),
                    anchorBytes / (frames.size() / 2.0));
    if (bPictures)
        std::printf("  B macroblocks: direct %u, forward %u, backward %u, interpolated %u, skipped %u\n",
                    bUsage.bModes[0], bUsage.bModes[1], bUsage.bModes[2], bUsage.bModes[3], bUsage.skipped);
    av_frame_free(&decoded);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    return mismatches == 0 ? 0 : 1;
}

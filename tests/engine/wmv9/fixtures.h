#pragma once
// Small hard pictures the tests make themselves.
#include "engine/wmv9/picture.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace wmv9_test {

enum class Pattern { Noise, Gradient, Flat, Checker, Edges, White, Black };

// A 4:2:0 picture held as three planes, viewable by the encoder.
struct SourcePicture
{
    int width = 0, height = 0;
    std::array<std::vector<std::uint8_t>, 3> planes;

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

inline SourcePicture makePicture(Pattern pattern, int width, int height, unsigned seed = 1)
{
    SourcePicture p;
    p.width = width;
    p.height = height;
    std::mt19937 random(seed);
    for (int i = 0; i < 3; ++i) {
        const int w = i == 0 ? width : (width + 1) / 2;
        const int h = i == 0 ? height : (height + 1) / 2;
        p.planes[i].resize(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int v = 0;
                switch (pattern) {
                case Pattern::Noise:
                    v = static_cast<int>(random() % 256);
                    break;
                case Pattern::Gradient:
                    v = (x * 255 / std::max(1, w - 1) + y * 255 / std::max(1, h - 1)) / 2 + i * 20;
                    break;
                case Pattern::Flat:
                    v = 96 + 40 * i;
                    break;
                case Pattern::Checker:
                    v = ((x / (1 + i)) + (y / (1 + i))) % 2 ? 255 : 0;
                    break;
                case Pattern::Edges:
                    v = ((x / 7) % 3 == 0 || (y / 5) % 4 == 1) ? 230 - 10 * i : 20 + 10 * i;
                    break;
                case Pattern::White:
                    v = 255;
                    break;
                case Pattern::Black:
                    v = 0;
                    break;
                }
                p.planes[i][static_cast<std::size_t>(y) * w + x] =
                    static_cast<std::uint8_t>(std::clamp(v, 0, 255));
            }
    }
    return p;
}

// A smooth texture with fine detail on it, sampled between its pixels so that motion is not
// whole pixels; `place(x, y)` says where in the texture a pixel at (x, y) of luma shows, chroma
// pixels counted in luma.
template <class Place>
inline SourcePicture texturePicture(int width, int height, unsigned seed, Place&& place)
{
    constexpr int kSize = 256;
    static std::vector<double> texture;
    static unsigned textureSeed = 0;
    if (texture.empty() || textureSeed != seed) {
        std::mt19937 random(seed);
        texture.assign(kSize * kSize, 0);
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                texture[y * kSize + x] = 128 +
                                         70 * std::sin(x * 0.11 + y * 0.05) * std::cos(y * 0.09 - x * 0.03) +
                                         static_cast<double>(random() % 41) - 20;
        textureSeed = seed;
    }
    const auto at = [&](double x, double y) {
        x = std::fmod(std::fmod(x, kSize) + kSize, kSize);
        y = std::fmod(std::fmod(y, kSize) + kSize, kSize);
        const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
        const double fx = x - x0, fy = y - y0;
        const auto tex = [&](int tx, int ty) { return texture[(ty % kSize) * kSize + tx % kSize]; };
        return (tex(x0, y0) * (1 - fx) + tex(x0 + 1, y0) * fx) * (1 - fy) +
               (tex(x0, y0 + 1) * (1 - fx) + tex(x0 + 1, y0 + 1) * fx) * fy;
    };
    SourcePicture p;
    p.width = width;
    p.height = height;
    for (int i = 0; i < 3; ++i) {
        const int w = i == 0 ? width : (width + 1) / 2;
        const int h = i == 0 ? height : (height + 1) / 2;
        const double scale = i == 0 ? 1 : 2;
        p.planes[i].resize(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto [tx, ty] = place(x * scale, y * scale);
                const double v = at(tx + 40 * i, ty + 17 * i);
                p.planes[i][static_cast<std::size_t>(y) * w + x] =
                    static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::lround(v)), 0, 255));
            }
    }
    return p;
}

// A picture of a scene moving by (vx, vy) pixels a picture, at picture `t`.
inline SourcePicture movingPicture(int width, int height, int t, double vx, double vy, unsigned seed = 3)
{
    return texturePicture(width, height, seed, [&](double x, double y) {
        return std::pair{x - vx * t, y - vy * t};
    });
}

// A scene coming closer by `rate` a picture about the picture's centre: every part of it moves
// its own way, the more the further out.
inline SourcePicture zoomingPicture(int width, int height, int t, double rate, unsigned seed = 3)
{
    const double scale = std::pow(1 - rate, t), cx = width / 2.0, cy = height / 2.0;
    return texturePicture(width, height, seed, [&](double x, double y) {
        return std::pair{cx + (x - cx) * scale, cy + (y - cy) * scale};
    });
}

// Two scenes side by side, split at `split` pixels across, which is no macroblock's edge: the
// left one moves right, the right one up and left.
inline SourcePicture splitPicture(int width, int height, int t, int split, unsigned seed = 3)
{
    return texturePicture(width, height, seed, [&](double x, double y) {
        return x < split ? std::pair{x - 1.25 * t, y + 0.5 * t} : std::pair{x + 2.75 * t + 90, y + 1.5 * t};
    });
}

// Picture t of a hard sequence: 0 fast moving texture, 1 noise, 2 gradients under a grain of
// their own each picture, 3 scene cuts every four pictures, 4 a zoom, 5 two scenes moving apart.
inline SourcePicture hardPicture(int kind, int width, int height, int t)
{
    switch (kind) {
    case 1:
        return makePicture(Pattern::Noise, width, height, 11 + t);
    case 2: {
        SourcePicture p = makePicture(Pattern::Gradient, width, height);
        std::mt19937 grain(static_cast<unsigned>(t));
        for (auto& plane : p.planes)
            for (std::uint8_t& v : plane)
                v = static_cast<std::uint8_t>(std::clamp(v + static_cast<int>(grain() % 13) - 6, 0, 255));
        return p;
    }
    case 3:
        return movingPicture(width, height, t, 1.5, -0.75, 3 + t / 4);
    case 4:
        return zoomingPicture(width, height, t, 0.03);
    case 5:
        return splitPicture(width, height, t, width / 2 + 3);
    default:
        return movingPicture(width, height, t, 5.25, 2.5);
    }
}

inline double lumaPsnr(const SourcePicture& source, const tw::wmv9::Picture& decoded)
{
    double squared = 0;
    for (int y = 0; y < source.height; ++y)
        for (int x = 0; x < source.width; ++x) {
            const double d =
                source.planes[0][static_cast<std::size_t>(y) * source.width + x] - decoded.planes[0].at(x, y);
            squared += d * d;
        }
    const double mse = squared / (static_cast<double>(source.width) * source.height);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace wmv9_test

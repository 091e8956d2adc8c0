#pragma once
// Small hard pictures the tests make themselves.
#include "engine/wmv9/picture.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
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

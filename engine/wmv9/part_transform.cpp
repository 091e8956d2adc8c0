#include "engine/wmv9/part_transform.h"
#include "engine/wmv9/transform_basis.h"

#include <array>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw::wmv9 {
namespace {

template <int N> constexpr int weight(int k, int i)
{
    if constexpr (N == 8)
        return kBasis8[k][i];
    else
        return kBasis4[k][i];
}

template <int N> constexpr int squaredLength(int k)
{
    int sum = 0;
    for (int i = 0; i < N; ++i)
        sum += weight<N>(k, i) * weight<N>(k, i);
    return sum;
}

// Each part of W x H at its corner (x0, y0).
template <int W, int H> void inversePart(const Coefficients& d, int x0, int y0, Samples& out)
{
    std::int32_t rows[H][W];
    for (int r = 0; r < H; ++r)
        for (int x = 0; x < W; ++x) {
            std::int32_t sum = 0;
            for (int k = 0; k < W; ++k)
                sum += d[(y0 + r) * 8 + x0 + k] * weight<W>(k, x);
            rows[r][x] = (sum + 4) >> 3;
        }
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            std::int32_t sum = 0;
            for (int k = 0; k < H; ++k)
                sum += rows[k][x] * weight<H>(k, y);
            const int lowerHalf = H == 8 && y >= 4 ? 1 : 0;
            out[(y0 + y) * 8 + x0 + x] = (sum + 64 + lowerHalf) >> 7;
        }
}

// What each frequency's sum is multiplied by for its coefficient (the inverse scales by 1/1024
// overall), by row of the block: 8x4 halves, 4x8 halves, 4x4 quarters.
struct PartScales
{
    float of[3][8][8]{};
    PartScales()
    {
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
                of[0][r][c] = static_cast<float>(1024.0 / (squaredLength<4>(r & 3) * squaredLength<8>(c)));
                of[1][r][c] = static_cast<float>(1024.0 / (squaredLength<8>(r) * squaredLength<4>(c & 3)));
                of[2][r][c] =
                    static_cast<float>(1024.0 / (squaredLength<4>(r & 3) * squaredLength<4>(c & 3)));
            }
    }
};

constexpr auto kWeights8 = [] {
    std::array<std::array<float, 8>, 8> w{}; // [position][frequency]
    for (int x = 0; x < 8; ++x)
        for (int c = 0; c < 8; ++c)
            w[x][c] = static_cast<float>(kBasis8[c][x]);
    return w;
}();
constexpr auto kWeights4 = [] {
    std::array<std::array<float, 8>, 4> w{}; // [position][frequency], both halves' alike
    for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 8; ++c)
            w[x][c] = static_cast<float>(kBasis4[c & 3][x]);
    return w;
}();

} // namespace

// In floats, which hold every sum here exactly (none reaches 2^23), four frequencies to a vector.
void forwardPartTransforms(const Samples& s, Coefficients& halves8x4, Coefficients& halves4x8,
                           Coefficients& quarters)
{
    static const PartScales scales;
#if defined(__SSE2__)
    // A row of eight: two vectors.
    struct Row
    {
        __m128 low, high;
    };
    const auto times = [](const Row& a, float w) {
        const __m128 v = _mm_set1_ps(w);
        return Row{_mm_mul_ps(a.low, v), _mm_mul_ps(a.high, v)};
    };
    const auto plus = [](const Row& a, const Row& b) {
        return Row{_mm_add_ps(a.low, b.low), _mm_add_ps(a.high, b.high)};
    };
    // Rounded to the nearest, halves away from zero: the magnitude's truncation, its sign put back.
    const auto scaled = [](const Row& sums, const float* scale, std::int32_t* out) {
        const __m128 sign = _mm_set1_ps(-0.0f), half = _mm_set1_ps(0.5f);
        for (int i = 0; i < 2; ++i) {
            const __m128 v = i == 0 ? sums.low : sums.high;
            const __m128 magnitude =
                _mm_add_ps(_mm_mul_ps(_mm_andnot_ps(sign, v), _mm_loadu_ps(scale + 4 * i)), half);
            const __m128 rounded = _mm_or_ps(magnitude, _mm_and_ps(sign, v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_cvttps_epi32(rounded));
        }
    };
    Row across8[8], across4[8];
    for (int y = 0; y < 8; ++y) {
        const std::int32_t* row = &s[y * 8];
        Row a8{_mm_setzero_ps(), _mm_setzero_ps()}, a4 = a8;
        for (int x = 0; x < 8; ++x) {
            const __m128 sample = _mm_set1_ps(static_cast<float>(row[x]));
            a8.low = _mm_add_ps(a8.low, _mm_mul_ps(sample, _mm_loadu_ps(&kWeights8[x][0])));
            a8.high = _mm_add_ps(a8.high, _mm_mul_ps(sample, _mm_loadu_ps(&kWeights8[x][4])));
            __m128& side = x < 4 ? a4.low : a4.high;
            side = _mm_add_ps(side, _mm_mul_ps(sample, _mm_loadu_ps(&kWeights4[x & 3][0])));
        }
        across8[y] = a8;
        across4[y] = a4;
    }
    for (int half = 0; half < 2; ++half)
        for (int r = 0; r < 4; ++r) {
            Row sum8 = times(across8[half * 4], static_cast<float>(kBasis4[r][0]));
            Row sum4 = times(across4[half * 4], static_cast<float>(kBasis4[r][0]));
            for (int y = 1; y < 4; ++y) {
                sum8 = plus(sum8, times(across8[half * 4 + y], static_cast<float>(kBasis4[r][y])));
                sum4 = plus(sum4, times(across4[half * 4 + y], static_cast<float>(kBasis4[r][y])));
            }
            const int row = half * 4 + r;
            scaled(sum8, scales.of[0][row], &halves8x4[row * 8]);
            scaled(sum4, scales.of[2][row], &quarters[row * 8]);
        }
    for (int r = 0; r < 8; ++r) {
        Row sum = times(across4[0], static_cast<float>(kBasis8[r][0]));
        for (int y = 1; y < 8; ++y)
            sum = plus(sum, times(across4[y], static_cast<float>(kBasis8[r][y])));
        scaled(sum, scales.of[1][r], &halves4x8[r * 8]);
    }
#else
    float across8[8][8] = {}, across4[8][8] = {};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 8; ++c) {
                across8[y][c] += static_cast<float>(s[y * 8 + x]) * kWeights8[x][c];
                if ((x < 4) == (c < 4))
                    across4[y][c] += static_cast<float>(s[y * 8 + x]) * kWeights4[x & 3][c];
            }
    const auto scaled = [](const float* sums, const float* scale, std::int32_t* out) {
        for (int c = 0; c < 8; ++c)
            out[c] = static_cast<std::int32_t>(std::copysign(std::fabs(sums[c]) * scale[c] + 0.5f, sums[c]));
    };
    for (int half = 0; half < 2; ++half)
        for (int r = 0; r < 4; ++r) {
            float sum8[8] = {}, sum4[8] = {};
            for (int y = 0; y < 4; ++y)
                for (int c = 0; c < 8; ++c) {
                    sum8[c] += across8[half * 4 + y][c] * kBasis4[r][y];
                    sum4[c] += across4[half * 4 + y][c] * kBasis4[r][y];
                }
            const int row = half * 4 + r;
            scaled(sum8, scales.of[0][row], &halves8x4[row * 8]);
            scaled(sum4, scales.of[2][row], &quarters[row * 8]);
        }
    for (int r = 0; r < 8; ++r) {
        float sum[8] = {};
        for (int y = 0; y < 8; ++y)
            for (int c = 0; c < 8; ++c)
                sum[c] += across4[y][c] * kBasis8[r][y];
        scaled(sum, scales.of[1][r], &halves4x8[r * 8]);
    }
#endif
}

Samples inverseTransform(const Coefficients& coefficients, TransformSize size)
{
    Samples out{};
    switch (size) {
    case TransformSize::Whole:
        return inverseTransform8x8(coefficients);
    case TransformSize::Halves8x4:
        inversePart<8, 4>(coefficients, 0, 0, out);
        inversePart<8, 4>(coefficients, 0, 4, out);
        break;
    case TransformSize::Halves4x8:
        inversePart<4, 8>(coefficients, 0, 0, out);
        inversePart<4, 8>(coefficients, 4, 0, out);
        break;
    case TransformSize::Quarters:
        for (int j = 0; j < 4; ++j)
            inversePart<4, 4>(coefficients, 4 * (j & 1), 4 * (j >> 1), out);
        break;
    }
    return out;
}

Coefficients forwardTransform(const Samples& samples, TransformSize size)
{
    if (size == TransformSize::Whole)
        return forwardTransform8x8(samples);
    Coefficients halves8x4, halves4x8, quarters;
    forwardPartTransforms(samples, halves8x4, halves4x8, quarters);
    return size == TransformSize::Halves8x4   ? halves8x4
           : size == TransformSize::Halves4x8 ? halves4x8
                                              : quarters;
}

int partCoefficientWeight(TransformSize size, int position)
{
    const int r = position >> 3, c = position & 7;
    switch (size) {
    case TransformSize::Whole:
        break;
    case TransformSize::Halves8x4:
        return squaredLength<4>(r & 3) * squaredLength<8>(c) / 16;
    case TransformSize::Halves4x8:
        return squaredLength<8>(r) * squaredLength<4>(c & 3) / 16;
    case TransformSize::Quarters:
        return squaredLength<4>(r & 3) * squaredLength<4>(c & 3) / 16;
    }
    return squaredLength<8>(r) * squaredLength<8>(c) / 16;
}

} // namespace tw::wmv9

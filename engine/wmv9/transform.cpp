#include "engine/wmv9/transform.h"
#include "engine/wmv9/transform_basis.h"

#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw::wmv9 {
namespace {

// The inverse scales by 1/1024 overall; a basis row's squared length sets how much of that the
// forward transform must give back for its frequency.
constexpr double squaredLength(int k)
{
    double sum = 0;
    for (int i = 0; i < 8; ++i)
        sum += kBasis8[k][i] * kBasis8[k][i];
    return sum;
}

} // namespace

// Basis row k is even about the middle for even k and odd for odd k: each 8-point sum folds into
// four products, of the outer pairs' sums for the even rows and their differences for the odd.
Samples inverseTransform8x8(const Coefficients& d)
{
    std::array<std::int32_t, 64> e{};
    for (int r = 0; r < 8; ++r) {
        const std::int32_t* in = &d[r * 8];
        for (int j = 0; j < 4; ++j) {
            const std::int32_t even =
                in[0] * kBasis8[0][j] + in[2] * kBasis8[2][j] + in[4] * kBasis8[4][j] + in[6] * kBasis8[6][j];
            const std::int32_t odd =
                in[1] * kBasis8[1][j] + in[3] * kBasis8[3][j] + in[5] * kBasis8[5][j] + in[7] * kBasis8[7][j];
            e[r * 8 + j] = (even + odd + 4) >> 3;
            e[r * 8 + 7 - j] = (even - odd + 4) >> 3;
        }
    }
    Samples out{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) {
            const std::int32_t even = kBasis8[0][i] * e[j] + kBasis8[2][i] * e[16 + j] +
                                      kBasis8[4][i] * e[32 + j] + kBasis8[6][i] * e[48 + j];
            const std::int32_t odd = kBasis8[1][i] * e[8 + j] + kBasis8[3][i] * e[24 + j] +
                                     kBasis8[5][i] * e[40 + j] + kBasis8[7][i] * e[56 + j];
            out[i * 8 + j] = (even + odd + 64) >> 7;
            out[(7 - i) * 8 + j] = (even - odd + 64 + 1) >> 7;
        }
    return out;
}

namespace {

// The forward transform's sums before scaling, columns[r * 8 + k] = the sum over the block of
// basis r down and basis k across, in exact integers.
void plainSums(const Samples& x, std::int32_t* columns)
{
    std::int32_t rows[64];
    for (int i = 0; i < 8; ++i) {
        std::int32_t sums[4], differences[4];
        for (int j = 0; j < 4; ++j) {
            sums[j] = x[i * 8 + j] + x[i * 8 + 7 - j];
            differences[j] = x[i * 8 + j] - x[i * 8 + 7 - j];
        }
        for (int k = 0; k < 8; ++k) {
            const std::int32_t* folded = k % 2 == 0 ? sums : differences;
            rows[i * 8 + k] = folded[0] * kBasis8[k][0] + folded[1] * kBasis8[k][1] + folded[2] * kBasis8[k][2] +
                              folded[3] * kBasis8[k][3];
        }
    }
    std::int32_t sums[32], differences[32];
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 8; ++k) {
            sums[i * 8 + k] = rows[i * 8 + k] + rows[(7 - i) * 8 + k];
            differences[i * 8 + k] = rows[i * 8 + k] - rows[(7 - i) * 8 + k];
        }
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) {
            const std::int32_t* folded = r % 2 == 0 ? sums : differences;
            columns[r * 8 + k] = kBasis8[r][0] * folded[k] + kBasis8[r][1] * folded[8 + k] +
                                 kBasis8[r][2] * folded[16 + k] + kBasis8[r][3] * folded[24 + k];
        }
}

#if defined(__SSE2__)

// Eight rows of eight 16-bit values become eight columns.
void transpose(__m128i v[8])
{
    __m128i a[8], b[8];
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm_unpacklo_epi16(v[2 * i], v[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(v[2 * i], v[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            b[4 * i + 2 * j] = _mm_unpacklo_epi32(a[4 * i + j], a[4 * i + j + 2]);
            b[4 * i + 2 * j + 1] = _mm_unpackhi_epi32(a[4 * i + j], a[4 * i + j + 2]);
        }
    for (int i = 0; i < 4; ++i) {
        v[2 * i] = _mm_unpacklo_epi64(b[i], b[i + 4]);
        v[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[i + 4]);
    }
}

// plainSums in 16-bit lanes, for samples within +-255 (every residual and every intra sample),
// where a row's sums cannot pass 8 * 255 * 16; false, with nothing made, for any other block.
bool sse2Sums(const Samples& x, std::int32_t* columns)
{
    __m128i v[8];
    __m128i high = _mm_set1_epi16(-32768), low = _mm_set1_epi16(32767);
    for (int i = 0; i < 8; ++i) {
        v[i] = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&x[i * 8])),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(&x[i * 8 + 4])));
        high = _mm_max_epi16(high, v[i]);
        low = _mm_min_epi16(low, v[i]);
    }
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpgt_epi16(high, _mm_set1_epi16(255)),
                                       _mm_cmplt_epi16(low, _mm_set1_epi16(-255)))) != 0)
        return false;
    // Across: with the columns as vectors over the rows, each frequency is four products of
    // the folded columns.
    transpose(v);
    __m128i folded[8];
    for (int j = 0; j < 4; ++j) {
        folded[j] = _mm_add_epi16(v[j], v[7 - j]);
        folded[4 + j] = _mm_sub_epi16(v[j], v[7 - j]);
    }
    __m128i rows[8];
    for (int k = 0; k < 8; ++k) {
        const __m128i* f = folded + (k % 2 == 0 ? 0 : 4);
        __m128i sum = _mm_setzero_si128();
        for (int j = 0; j < 4; ++j)
            sum = _mm_add_epi16(
                sum, _mm_mullo_epi16(f[j], _mm_set1_epi16(static_cast<std::int16_t>(kBasis8[k][j]))));
        rows[k] = sum;
    }
    // Down: back to rows, then each frequency of each column from pairs of rows, in 32 bits.
    transpose(rows);
    __m128i pairs[8]; // [i / 2 * 2 + half]: rows i and i + 1 interleaved, columns 0..3 or 4..7
    for (int i = 0; i < 8; i += 2) {
        pairs[i] = _mm_unpacklo_epi16(rows[i], rows[i + 1]);
        pairs[i + 1] = _mm_unpackhi_epi16(rows[i], rows[i + 1]);
    }
    for (int r = 0; r < 8; ++r)
        for (int half = 0; half < 2; ++half) {
            __m128i sum = _mm_setzero_si128();
            for (int i = 0; i < 8; i += 2) {
                const __m128i weights = _mm_set1_epi32(
                    static_cast<std::int32_t>(static_cast<std::uint16_t>(kBasis8[r][i]) |
                                              (static_cast<std::uint32_t>(kBasis8[r][i + 1]) << 16)));
                sum = _mm_add_epi32(sum, _mm_madd_epi16(pairs[i + half], weights));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(columns + r * 8 + half * 4), sum);
        }
    return true;
}

#endif

} // namespace

Coefficients forwardTransform8x8(const Samples& x)
{
    // Both passes in exact integers; each coefficient is then the nearest integer to
    // sum * 1024 / (|row|^2 |column|^2), halves away from zero.
    static const auto scales = [] {
        std::array<double, 64> out{};
        for (int r = 0; r < 8; ++r)
            for (int k = 0; k < 8; ++k)
                out[r * 8 + k] = 1024.0 / (squaredLength(r) * squaredLength(k));
        return out;
    }();
    std::int32_t columns[64];
#if defined(__SSE2__)
    if (!sse2Sums(x, columns))
#endif
        plainSums(x, columns);
    // A quotient that is not a half lies at least 1 / (2 |row|^2 |column|^2), above 2^-22, from
    // one, far beyond the product's error: a nudge much smaller than that rounds the halves away
    // from zero (none occurs with these lengths, but the rule holds without that) and leaves every
    // other rounding alone.
    Coefficients out;
    int i = 0;
#if defined(__SSE2__)
    // Two at a time in double lanes: the same products and sums as below, so the same levels.
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const __m128d nudge = _mm_set1_pd(0.5 + 1e-9);
    for (; i < 64; i += 2) {
        const __m128i sums = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(columns + i));
        const __m128d scaled = _mm_add_pd(
            _mm_mul_pd(_mm_and_pd(_mm_cvtepi32_pd(sums), magnitude), _mm_loadu_pd(&scales[i])), nudge);
        const __m128i level = _mm_cvttpd_epi32(scaled);
        const __m128i sign = _mm_srai_epi32(sums, 31);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(&out[i]),
                         _mm_sub_epi32(_mm_xor_si128(level, sign), sign));
    }
#endif
    for (; i < 64; ++i) {
        const std::int32_t sum = columns[i];
        const std::int32_t level =
            static_cast<std::int32_t>(std::abs(static_cast<double>(sum)) * scales[i] + (0.5 + 1e-9));
        out[i] = sum < 0 ? -level : level;
    }
    return out;
}

} // namespace tw::wmv9

// AVX2 members of the MPEG audio DSP table: the fixed-point windowing.
#include <immintrin.h>

#include <cstdint>

#include "libnxcodec/x86/mpegaudiodsp_x86.h"

namespace {

// Even and odd lanes of 8 int32 products summed into two sets of four
// 64-bit sums (products of 32-bit values are exact in 64 bits).
struct Sums8 {
    __m256i even, odd;
};

inline void mac8(Sums8 &s, __m256i w, __m256i b)
{
    s.even = _mm256_add_epi64(s.even, _mm256_mul_epi32(w, b));
    s.odd = _mm256_add_epi64(
        s.odd, _mm256_mul_epi32(_mm256_srli_epi64(w, 32), _mm256_srli_epi64(b, 32)));
}

inline void msub8(Sums8 &s, __m256i w, __m256i b)
{
    s.even = _mm256_sub_epi64(s.even, _mm256_mul_epi32(w, b));
    s.odd = _mm256_sub_epi64(
        s.odd, _mm256_mul_epi32(_mm256_srli_epi64(w, 32), _mm256_srli_epi64(b, 32)));
}

inline __m256i load8(const int32_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

} // namespace

// The portable windowing regrouped: every output's 16 products are summed on
// their own (sums of 64-bit products wrap alike in any order), then the
// outputs are rounded in the portable order with the remainder carried from
// one to the next. Output m sums, over k = 0..7 at 64k,
//   m < 16:  w[m] b[16 + m] - w[32 + m] b[48 - m]
//   m >= 16: -w[32 + m] b[16 + m] - w[m] b[48 - m]  (no second term at 16)
// so every window load is forward and only b is read backwards.
void kr_mpa_window_fixed_avx2(int32_t *b, const int32_t *w, int *round_carry, int16_t *out,
                              ptrdiff_t stride)
{
    for (int i = 0; i < 32; i += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(b + 512 + i), load8(b + i));

    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i zero = _mm256_setzero_si256();
    Sums8 acc[4];
    for (int g = 0; g < 4; g++) {
        const int m0 = 8 * g;
        Sums8 a{zero, zero};
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            const int32_t *wk = w + 64 * k, *bk = b + 64 * k;
            const __m256i bf = load8(bk + 16 + m0);
            // b[48 - m] for m = m0 .. m0 + 7.
            const __m256i br = _mm256_permutevar8x32_epi32(load8(bk + 41 - m0), reverse);
            if (g < 2) {
                mac8(a, load8(wk + m0), bf);
                msub8(a, load8(wk + 32 + m0), br);
            } else {
                msub8(a, load8(wk + 32 + m0), bf);
                __m256i wr = load8(wk + m0);
                if (g == 2)
                    wr = _mm256_blend_epi32(wr, zero, 1);
                msub8(a, wr, br);
            }
        }
        acc[g] = a;
    }

    alignas(32) int64_t even[4][4], odd[4][4];
    for (int g = 0; g < 4; g++) {
        _mm256_store_si256(reinterpret_cast<__m256i *>(even[g]), acc[g].even);
        _mm256_store_si256(reinterpret_cast<__m256i *>(odd[g]), acc[g].odd);
    }
    auto sum_of = [&](int m) {
        return (uint64_t)((m & 1) ? odd[m >> 3][(m & 7) >> 1] : even[m >> 3][(m & 7) >> 1]);
    };
    uint64_t s = (uint64_t)(int64_t)*round_carry;
    auto emit = [&](int m) {
        s += sum_of(m);
        const int32_t v = (int32_t)((int64_t)s >> 24);
        s &= 0xffffff;
        out[m * stride] = (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
    };
    emit(0);
    for (int j = 1; j < 16; j++) {
        emit(j);
        emit(32 - j);
    }
    emit(16);
    *round_carry = (int)s;
}

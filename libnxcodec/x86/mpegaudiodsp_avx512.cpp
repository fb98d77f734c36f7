// AVX-512 member of the MPEG audio DSP table: the fixed-point windowing
// with 16 outputs per vector (the AVX2 member's sums, twice as wide).
// GCC 12 warns inside its own AVX-512 intrinsics (their undefined
// pass-through operands), not about anything of this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cstdint>

#include "libnxcodec/x86/mpegaudiodsp_x86.h"
#include "libnxcodec/x86/mpegaudiodsp_x86_template.h"

namespace {

// 64-bit sums of the products of the even and of the odd lanes.
struct Sums16 {
    __m512i even, odd;
};

inline void msub16(Sums16 &s, __m512i w, __m512i b, bool add)
{
    const __m512i pe = _mm512_mul_epi32(w, b);
    const __m512i po = _mm512_mul_epi32(_mm512_srli_epi64(w, 32), _mm512_srli_epi64(b, 32));
    s.even = add ? _mm512_add_epi64(s.even, pe) : _mm512_sub_epi64(s.even, pe);
    s.odd = add ? _mm512_add_epi64(s.odd, po) : _mm512_sub_epi64(s.odd, po);
}

inline __m512i load16(const int32_t *p)
{
    return _mm512_loadu_si512(p);
}

} // namespace

// Output m sums, over k = 0..7 at 64k (as in the AVX2 member),
//   m < 16:  w[m] b[16 + m] - w[32 + m] b[48 - m]
//   m >= 16: -w[32 + m] b[16 + m] - w[m] b[48 - m]  (no second term at 16)
void kr_mpa_window_fixed_avx512(int32_t *b, const int32_t *w, int *round_carry, int16_t *out,
                                ptrdiff_t stride)
{
    _mm512_storeu_si512(b + 512, load16(b));
    _mm512_storeu_si512(b + 528, load16(b + 16));

    const __m512i reverse =
        _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i zero = _mm512_setzero_si512();
    Sums16 lo{zero, zero}, hi{zero, zero};
#pragma GCC unroll 2
    for (int k = 0; k < 8; k++) {
        const int32_t *wk = w + 64 * k, *bk = b + 64 * k;
        // b[48 - m] for m = 0..15 and for m = 16..31.
        const __m512i rlo = _mm512_permutexvar_epi32(reverse, load16(bk + 33));
        const __m512i rhi = _mm512_permutexvar_epi32(reverse, load16(bk + 17));
        msub16(lo, load16(wk), load16(bk + 16), true);
        msub16(lo, load16(wk + 32), rlo, false);
        msub16(hi, load16(wk + 48), load16(bk + 32), false);
        msub16(hi, _mm512_maskz_mov_epi32(0xfffe, load16(wk + 16)), rhi, false);
    }

    // Even and odd outputs back in order.
    const __m512i first = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
    const __m512i second = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    alignas(64) int64_t sums[32];
    _mm512_store_si512(sums, _mm512_permutex2var_epi64(lo.even, first, lo.odd));
    _mm512_store_si512(sums + 8, _mm512_permutex2var_epi64(lo.even, second, lo.odd));
    _mm512_store_si512(sums + 16, _mm512_permutex2var_epi64(hi.even, first, hi.odd));
    _mm512_store_si512(sums + 24, _mm512_permutex2var_epi64(hi.even, second, hi.odd));
    alignas(64) int16_t v[32];
    mpa_window_round(sums, round_carry, v);
    if (stride == 2) {
        // Interleaved output: every other 16-bit word, the others untouched.
        for (int h = 0; h < 2; h++) {
            const __m256i half = _mm256_load_si256(reinterpret_cast<const __m256i *>(v + 16 * h));
            _mm512_mask_storeu_epi16(out + 32 * h, 0x55555555, _mm512_cvtepu16_epi32(half));
        }
        return;
    }
    mpa_window_store(v, out, stride);
}

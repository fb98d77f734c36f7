// AVX-512 (Ice Lake) members: the byte permutations of 32-bit pixels (the
// op path's 64-byte whole-list shuffle with each permutation's table, the
// last part of a run one masked step) and uyvy422 to planar 4:2:2, 64
// pairs per step, the last part of a row one step under byte masks.
#include <immintrin.h>

#include "libpxscale/packed_pixel.h"
#include "libpxscale/x86/ops_x86.h"
#include "libpxscale/x86/packed_x86.h"

PXS_PERMUTE_MEMBERS(avx512icl, pxs_ops_x86_shuffle_run_64_64)

namespace {

__mmask64 first_bytes(int n)
{
    return n >= 64 ? ~__mmask64(0) : n <= 0 ? __mmask64(0) : (__mmask64(1) << n) - 1;
}

// Even or odd bytes of a and b in source order (packing works per 128-bit
// lane; the quadword permutation puts the lanes back).
__m512i pick_bytes(__m512i a, __m512i b, bool odd)
{
    const __m512i lo = _mm512_set1_epi16(0x00FF);
    const __m512i p = odd ? _mm512_packus_epi16(_mm512_srli_epi16(a, 8), _mm512_srli_epi16(b, 8))
                          : _mm512_packus_epi16(_mm512_and_si512(a, lo), _mm512_and_si512(b, lo));
    // (The zero-masking form with all lanes on: the plain one trips g++
    // 12's uninitialised-value warning.)
    return _mm512_maskz_permutexvar_epi64(0xFF, _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), p);
}

// Up to 64 pairs of one row: a whole step (Masked false) with plain loads
// and stores, the last part of a row under byte masks.
template <bool Masked>
void pairs_step(const uint8_t *s, uint8_t *dy, uint8_t *du, uint8_t *dv, int pairs)
{
    __m512i in[4];
    for (int i = 0; i < 4; i++)
        in[i] = Masked ? _mm512_maskz_loadu_epi8(first_bytes(4 * pairs - 64 * i), s + 64 * i)
                       : _mm512_loadu_si512(s + 64 * i);
    const __m512i y0 = pick_bytes(in[0], in[1], true), y1 = pick_bytes(in[2], in[3], true);
    const __m512i c0 = pick_bytes(in[0], in[1], false), c1 = pick_bytes(in[2], in[3], false);
    const __m512i u = pick_bytes(c0, c1, false), v = pick_bytes(c0, c1, true);
    if (Masked) {
        _mm512_mask_storeu_epi8(dy, first_bytes(2 * pairs), y0);
        _mm512_mask_storeu_epi8(dy + 64, first_bytes(2 * pairs - 64), y1);
        _mm512_mask_storeu_epi8(du, first_bytes(pairs), u);
        _mm512_mask_storeu_epi8(dv, first_bytes(pairs), v);
    } else {
        _mm512_storeu_si512(dy, y0);
        _mm512_storeu_si512(dy + 64, y1);
        _mm512_storeu_si512(du, u);
        _mm512_storeu_si512(dv, v);
    }
}

}  // namespace

void pxs_uyvy422_to_yuv422p_avx512icl(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src,
                                      int w, int h, int ls, int us, int vs, int ss)
{
    if (w <= 0)
        return;
    const int pairs = w >> 1, whole = pairs & ~63;
    for (int row = 0; row < h; row++) {
        const uint8_t *s = src + ptrdiff_t(row) * ss;
        uint8_t *dy = y + ptrdiff_t(row) * ls, *du = u + ptrdiff_t(row) * us,
                *dv = v + ptrdiff_t(row) * vs;
        for (int k = 0; k < whole; k += 64)
            pairs_step<false>(s + 4 * k, dy + 2 * k, du + k, dv + k, 64);
        if (whole < pairs)
            pairs_step<true>(s + 4 * whole, dy + 2 * whole, du + whole, dv + whole,
                             pairs - whole);
        if (w & 1)  // the unpaired last pixel as the portable version has it
            pxs_uyvy422_to_yuv422p_c(dy + 2 * pairs, du + pairs, dv + pairs, s + 4 * pairs, 1, 1,
                                     ls, us, vs, ss);
    }
    _mm256_zeroupper();
}

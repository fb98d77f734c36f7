// AVX-512 (Ice Lake) members: the byte permutations of 32-bit pixels (the
// op path's 64-byte whole-list shuffle with each permutation's table, the
// last part of a run one masked step) and uyvy422 to planar 4:2:2, 64
// pairs per step with the last part of a row under byte masks.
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

// pairs (at most 64) pairs of one row: whole steps load and store with all
// lanes, the last part of a row under byte masks.
void pairs_step(const uint8_t *s, uint8_t *dy, uint8_t *du, uint8_t *dv, int pairs,
                __m512i even_idx, __m512i odd_idx)
{
    const int bytes = 4 * pairs;
    __m512i in[4];
    for (int i = 0; i < 4; i++)
        in[i] = _mm512_maskz_loadu_epi8(first_bytes(bytes - 64 * i), s + 64 * i);
    const __m512i c0 = _mm512_permutex2var_epi8(in[0], even_idx, in[1]);
    const __m512i c1 = _mm512_permutex2var_epi8(in[2], even_idx, in[3]);
    _mm512_mask_storeu_epi8(dy, first_bytes(2 * pairs),
                            _mm512_permutex2var_epi8(in[0], odd_idx, in[1]));
    _mm512_mask_storeu_epi8(dy + 64, first_bytes(2 * pairs - 64),
                            _mm512_permutex2var_epi8(in[2], odd_idx, in[3]));
    _mm512_mask_storeu_epi8(du, first_bytes(pairs), _mm512_permutex2var_epi8(c0, even_idx, c1));
    _mm512_mask_storeu_epi8(dv, first_bytes(pairs), _mm512_permutex2var_epi8(c0, odd_idx, c1));
}

}  // namespace

void pxs_uyvy422_to_yuv422p_avx512icl(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src,
                                      int w, int h, int ls, int us, int vs, int ss)
{
    if (w <= 0)
        return;
    alignas(64) uint8_t even[64], odd[64];
    for (int i = 0; i < 64; i++) {
        even[i] = uint8_t(2 * i);
        odd[i] = uint8_t(2 * i + 1);
    }
    const __m512i even_idx = _mm512_load_si512(even), odd_idx = _mm512_load_si512(odd);
    const int pairs = w >> 1;
    for (int row = 0; row < h; row++) {
        const uint8_t *s = src + ptrdiff_t(row) * ss;
        uint8_t *dy = y + ptrdiff_t(row) * ls, *du = u + ptrdiff_t(row) * us,
                *dv = v + ptrdiff_t(row) * vs;
        for (int k = 0; k < pairs; k += 64)
            pairs_step(s + 4 * k, dy + 2 * k, du + k, dv + k, pairs - k < 64 ? pairs - k : 64,
                       even_idx, odd_idx);
        if (w & 1)  // the unpaired last pixel as the portable version has it
            pxs_uyvy422_to_yuv422p_c(dy + 2 * pairs, du + pairs, dv + pairs, s + 4 * pairs, 1, 1,
                                     ls, us, vs, ss);
    }
    _mm256_zeroupper();
}

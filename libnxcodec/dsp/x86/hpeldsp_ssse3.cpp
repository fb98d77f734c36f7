// SSSE3 centre half-pel kernels: pair sums by a multiply-add of byte pairs
// and the rounding division by four as a rounding high multiplication.
#include <immintrin.h>

#include <cassert>

#include "libnxcodec/dsp/x86/hpeldsp_x86.h"

namespace {

// s[x] + s[x + 1] for the W columns of a row, as W 16-bit sums.
template <int W>
void pair_sums(const uint8_t *s, __m128i &lo, __m128i &hi)
{
    // The multiply-add treats its first operand as unsigned bytes and its second as signed, so the
    // pixels must come first and the ones second; swapped, a pixel of 200 would count as -56. A
    // sum is at most 510 and fits its lane.
    const __m128i ones = _mm_set1_epi8(1);
    if constexpr (W == 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
        // The second load starts one byte later, so a row of W columns reads W + 1 source bytes.
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 1));
        lo = _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), ones);
        hi = _mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), ones);
    } else {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + 1));
        lo = _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), ones);
        // An 8-wide row fills only lo; hi is zeroed so that centre can run the same arithmetic for
        // both widths.
        hi = _mm_setzero_si128();
    }
}

// Divides a sum of four pixels by four. Round adds 2 first and the other form adds 1, so t = 6
// gives 2 with rounding and 1 without.
template <bool Round>
__m128i quarter(__m128i t)
{
    // (t * 8192 + 16384) >> 15 equals (t + 2) >> 2 for t in 0 .. 1020.
    if constexpr (Round)
        return _mm_mulhrs_epi16(t, _mm_set1_epi16(8192));
    else
        return _mm_srli_epi16(_mm_add_epi16(t, _mm_set1_epi16(1)), 2);
}

// Writes one finished row. Avg first blends it with the pixels already in d, rounding halves up,
// so d must hold valid prediction data in that mode.
template <int W, bool Avg>
void emit(uint8_t *d, __m128i v)
{
    if constexpr (W == 16) {
        if constexpr (Avg)
            v = _mm_avg_epu8(_mm_load_si128(reinterpret_cast<const __m128i *>(d)), v);
        // The aligned store, like the aligned load above it, faults unless d is a multiple of 16;
        // the 8-wide branch has no such need and touches only 8 bytes.
        _mm_store_si128(reinterpret_cast<__m128i *>(d), v);
    } else {
        if constexpr (Avg)
            v = _mm_avg_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(d)), v);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d), v);
    }
}

template <int W, bool Avg, bool Round>
void centre(uint8_t *dst, const uint8_t *src, ptrdiff_t ls, int h)
{
    // Rows are written in pairs, so an odd h would write one row past the block. The source is
    // read for h + 1 rows.
    assert(h > 0 && h % 2 == 0);
    // OR-ing the address and the stride tests the low four bits of both at once: every row start
    // is aligned only if both are multiples of 16.
    assert(W == 8 || ((reinterpret_cast<uintptr_t>(dst) | uintptr_t(ls)) & 15) == 0);
    __m128i tlo, thi;
    pair_sums<W>(src, tlo, thi);
    for (int y = 0; y < h; y += 2) {
        __m128i mlo, mhi, blo, bhi;
        pair_sums<W>(src + (y + 1) * ls, mlo, mhi);
        pair_sums<W>(src + (y + 2) * ls, blo, bhi);
        // Adding the pair sums of two neighbouring rows gives the four-pixel total, at most 1020,
        // so the quarter is at most 255 and the pack never has to clamp.
        emit<W, Avg>(dst + y * ls, _mm_packus_epi16(quarter<Round>(_mm_add_epi16(tlo, mlo)),
                                                    quarter<Round>(_mm_add_epi16(thi, mhi))));
        emit<W, Avg>(dst + (y + 1) * ls,
                     _mm_packus_epi16(quarter<Round>(_mm_add_epi16(mlo, blo)),
                                      quarter<Round>(_mm_add_epi16(mhi, bhi))));
        // The bottom row of this pair is the top row of the next, so its sums are carried over and
        // each source row is summed once.
        tlo = blo;
        thi = bhi;
    }
}

} // namespace

void kr_hpel_put16_hv_ssse3(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    centre<16, false, true>(d, s, ls, h);
}
void kr_hpel_put8_hv_ssse3(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    centre<8, false, true>(d, s, ls, h);
}
void kr_hpel_avg16_hv_ssse3(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    centre<16, true, true>(d, s, ls, h);
}
void kr_hpel_avg8_hv_ssse3(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    centre<8, true, true>(d, s, ls, h);
}
// Differs from the other 8-wide put only in the bias of 1 instead of 2 before the shift.
void kr_hpel_put_no_round8_hv_ssse3(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    centre<8, false, false>(d, s, ls, h);
}

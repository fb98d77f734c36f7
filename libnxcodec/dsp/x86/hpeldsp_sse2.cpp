// SSE2 half-pel kernels (16 wide), the MMXEXT-class ones (8 wide, on the
// low halves of SSE2 registers) and the full-sample copies and averages.
#include <immintrin.h>

#include <cassert>
#include <cstring>

#include "libnxcodec/dsp/x86/hpeldsp_x86.h"

namespace {

// Builds predictions at full, horizontal, vertical and centre half-sample positions by averaging
// neighbouring samples, and either stores them or averages them into the destination. Width,
// rounding, averaging and alignment are template parameters, so the exported functions are thin
// instantiations of a few loops. Data passes from load_src through mean or the pair sums to emit,
// which does the store. Round rounds halves up, Exact rounds them down, and Approx rounds down
// cheaply with a rare error.
enum class Interp { Round, Exact, Approx };

template <int W>
__m128i load_src(const uint8_t *p)
{
    // The 8-wide form loads eight bytes and no more, leaving the upper half of the register zero.
    if constexpr (W == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    else
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

// Unaligned for the quarter-sample forms, whose blocks need no alignment.
template <int W, bool Aligned = true>
__m128i load_dst(const uint8_t *p)
{
    // Alignment matters only at width 16; the 8-byte load accepts any address.
    if constexpr (W == 16 && Aligned)
        return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
    else
        return load_src<W>(p);
}

// At width 8 only the low half of v is written, so whatever the upper half holds is dropped.
template <int W, bool Aligned = true>
void store_dst(uint8_t *p, __m128i v)
{
    if constexpr (W == 16 && Aligned)
        _mm_store_si128(reinterpret_cast<__m128i *>(p), v);
    else if constexpr (W == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    else
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
}

// (p + q + 1) >> 1, (p + q) >> 1 exactly by complementing, or the quick
// truncation that lowers p by one first (one too high for p = 0, q odd).
template <Interp I>
__m128i mean(__m128i p, __m128i q)
{
    if constexpr (I == Interp::Round) {
        return _mm_avg_epu8(p, q);
    } else if constexpr (I == Interp::Exact) {
        const __m128i ones = _mm_set1_epi8(-1);
        // The average rounds up, and complementing inputs and output turns that into rounding
        // down: 3 and 4 become 252 and 251, average to 252, and come back as 3.
        return _mm_xor_si128(_mm_avg_epu8(_mm_xor_si128(p, ones), _mm_xor_si128(q, ones)), ones);
    } else {
        // The saturating subtraction keeps 0 at 0, which is where the error arises: 0 and 1 give 1
        // instead of 0, while 3 and 4 become 2 and 4 and give the right 3.
        return _mm_avg_epu8(_mm_subs_epu8(p, _mm_set1_epi8(1)), q);
    }
}

template <int W, bool Avg, bool Aligned = true>
void emit(uint8_t *d, __m128i v)
{
    // This average with the destination rounds up whatever rounding the interpolation used, so the
    // no-round kernels truncate only in the interpolation.
    if constexpr (Avg)
        v = _mm_avg_epu8(load_dst<W, Aligned>(d), v);
    store_dst<W, Aligned>(d, v);
}

// States what the loops rely on: a positive h that is a multiple of their row step and, at width
// 16, a destination and line size that are multiples of 16. The void casts keep the parameters
// used when assertions are compiled out.
template <int W>
void check_contract(const uint8_t *dst, ptrdiff_t line_size, int h, int rows_per_step)
{
    assert(h > 0 && h % rows_per_step == 0);
    assert(W == 8 || ((reinterpret_cast<uintptr_t>(dst) | uintptr_t(line_size)) & 15) == 0);
    (void)dst, (void)line_size, (void)h, (void)rows_per_step;
}

template <int W, bool Avg>
void full(uint8_t *dst, const uint8_t *src, ptrdiff_t ls, int h)
{
    check_contract<W>(dst, ls, h, 4);
    // Rows go out in fours, so an h of 6 would write eight.
    for (int y = 0; y < h; y += 4)
        for (int r = 0; r < 4; r++)
            emit<W, Avg>(dst + (y + r) * ls, load_src<W>(src + (y + r) * ls));
}

// A whole block of Rows rows in straight-line code: a copy is bound by its
// stores, so the loop's own counting would show in the time.
template <int W, bool Avg, int Rows>
void full_block(uint8_t *dst, const uint8_t *src, ptrdiff_t ls)
{
#pragma GCC unroll 16
    // Aligned is false here, so neither dst nor the stride needs to be a multiple of 16.
    for (int r = 0; r < Rows; r++)
        emit<W, Avg, false>(dst + r * ls, load_src<W>(src + r * ls));
}

template <int W, bool Avg, Interp I>
void horizontal(uint8_t *dst, const uint8_t *src, ptrdiff_t ls, int h)
{
    check_contract<W>(dst, ls, h, 4);
    for (int y = 0; y < h; y += 4)
        for (int r = 0; r < 4; r++) {
            const uint8_t *s = src + (y + r) * ls;
            // The second load starts one sample on, so each row reads W + 1 source samples.
            emit<W, Avg>(dst + (y + r) * ls, mean<I>(load_src<W>(s), load_src<W>(s + 1)));
        }
}

template <int W, bool Avg, Interp I>
void vertical(uint8_t *dst, const uint8_t *src, ptrdiff_t ls, int h)
{
    check_contract<W>(dst, ls, h, 4);
    // Each source row is loaded once and carried over to the next step. The block needs h + 1
    // source rows, the last one serving only as the lower neighbour.
    __m128i above = load_src<W>(src);
    for (int y = 0; y < h; y += 2) {
        const __m128i mid = load_src<W>(src + (y + 1) * ls);
        const __m128i below = load_src<W>(src + (y + 2) * ls);
        // The quick truncation lowers the sample of the odd source row.
        emit<W, Avg>(dst + y * ls, mean<I>(mid, above));
        // mid is again the first argument, so both output rows lower the same source row under
        // Approx.
        emit<W, Avg>(dst + (y + 1) * ls, mean<I>(mid, below));
        // The row below this pair is the row above the next one.
        above = below;
    }
}

// Pair sums s[x] + s[x + 1] of one source row, 16-bit, low and high eight.
struct Pairs {
    __m128i lo, hi;
};

// Widening to 16 bits first lets a sum reach 510 without wrapping. At width 8 there is no upper
// half, so hi is just zero. W + 1 samples of the row are read.
template <int W>
Pairs pair_sums(const uint8_t *s)
{
    const __m128i z = _mm_setzero_si128();
    const __m128i a = load_src<W>(s), b = load_src<W>(s + 1);
    Pairs p;
    p.lo = _mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
    p.hi = W == 16 ? _mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z)) : z;
    return p;
}

// Averages the four samples around each centre point from the pair sums of two adjacent rows.
// Samples 1, 2, 3 and 4 sum to 10: with Round the result is (10 + 2) >> 2 = 3, without it (10 + 1)
// >> 2 = 2.
template <int W, bool Avg, bool Round>
void centre(uint8_t *dst, const uint8_t *src, ptrdiff_t ls, int h)
{
    // Two rows per step here, so h only has to be even.
    check_contract<W>(dst, ls, h, 2);
    const __m128i k = _mm_set1_epi16(Round ? 2 : 1);
    auto row = [&](const Pairs &a, const Pairs &b) {
        const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a.lo, b.lo), k), 2);
        const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a.hi, b.hi), k), 2);
        // The largest value is (1020 + 2) >> 2 = 255, so the pack never has to clip.
        return _mm_packus_epi16(lo, hi);
    };
    // Sums are carried from pair to pair, so each of the h + 1 source rows is widened and added
    // once.
    Pairs top = pair_sums<W>(src);
    for (int y = 0; y < h; y += 2) {
        const Pairs mid = pair_sums<W>(src + (y + 1) * ls);
        const Pairs below = pair_sums<W>(src + (y + 2) * ls);
        emit<W, Avg>(dst + y * ls, row(top, mid));
        emit<W, Avg>(dst + (y + 1) * ls, row(mid, below));
        top = below;
    }
}

} // namespace

void kr_hpel_put8_h_mmxext(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    horizontal<8, false, Interp::Round>(d, s, ls, h);
}
void kr_hpel_put8_v_mmxext(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    vertical<8, false, Interp::Round>(d, s, ls, h);
}
void kr_hpel_avg8_full_mmxext(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    full<8, true>(d, s, ls, h);
}
void kr_hpel_avg8_h_mmxext(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    horizontal<8, true, Interp::Round>(d, s, ls, h);
}
void kr_hpel_avg8_v_mmxext(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    vertical<8, true, Interp::Round>(d, s, ls, h);
}
void kr_hpel_put_no_round8_h_mmxext(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    horizontal<8, false, Interp::Exact>(d, s, ls, h);
}
void kr_hpel_put_no_round8_v_mmxext(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    vertical<8, false, Interp::Exact>(d, s, ls, h);
}
// The approximate kernels exist at width 8 only; the 16-wide no-round kernels use Exact.
void kr_hpel_put_no_round8_h_mmxext_approx(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    horizontal<8, false, Interp::Approx>(d, s, ls, h);
}
void kr_hpel_put_no_round8_v_mmxext_approx(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    vertical<8, false, Interp::Approx>(d, s, ls, h);
}
void kr_hpel_put16_full_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    full<16, false>(d, s, ls, h);
}
void kr_hpel_put16_h_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    horizontal<16, false, Interp::Round>(d, s, ls, h);
}
void kr_hpel_put16_v_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    vertical<16, false, Interp::Round>(d, s, ls, h);
}
void kr_hpel_put16_hv_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    centre<16, false, true>(d, s, ls, h);
}
void kr_hpel_put8_full_x86(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    assert(h > 0 && h % 4 == 0);
    for (int y = 0; y < h; y++) {
        uint64_t v;
        // Going through a 64-bit value with memcpy allows any alignment, and the whole row is read
        // before it is written.
        std::memcpy(&v, s + y * ls, 8);
        std::memcpy(d + y * ls, &v, 8);
    }
}
void kr_hpel_avg16_full_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    full<16, true>(d, s, ls, h);
}
void kr_hpel_avg16_h_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    horizontal<16, true, Interp::Round>(d, s, ls, h);
}
void kr_hpel_avg16_v_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    vertical<16, true, Interp::Round>(d, s, ls, h);
}
void kr_hpel_avg16_hv_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    centre<16, true, true>(d, s, ls, h);
}
void kr_hpel_put_no_round16_h_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    horizontal<16, false, Interp::Exact>(d, s, ls, h);
}
void kr_hpel_put_no_round16_v_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    vertical<16, false, Interp::Exact>(d, s, ls, h);
}
void kr_hpel_put_no_round16_hv_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    // The last argument false selects the bias of 1 in place of 2.
    centre<16, false, false>(d, s, ls, h);
}
void kr_hpel_avg_no_round16_h_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    horizontal<16, true, Interp::Exact>(d, s, ls, h);
}
void kr_hpel_avg_no_round16_v_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    vertical<16, true, Interp::Exact>(d, s, ls, h);
}
void kr_hpel_avg_no_round16_hv_sse2(uint8_t *d, const uint8_t *s, ptrdiff_t ls, int h)
{
    centre<16, true, false>(d, s, ls, h);
}

void kr_avg8x8_full_mmxext(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    // The fixed height of 8 meets the four-row step of full.
    full<8, true>(dst, src, stride, 8);
}
// Unlike kr_hpel_put16_full_sse2, this copy takes a destination and stride of any alignment, with
// the height fixed at 16.
void kr_put16x16_full_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    full_block<16, false, 16>(dst, src, stride);
}
void kr_avg16x16_full_sse2(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    // The destination is read as well as written here, both with unaligned access.
    full_block<16, true, 16>(dst, src, stride);
}
void kr_put8x8_full_x86(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    kr_hpel_put8_full_x86(dst, src, stride, 8);
}

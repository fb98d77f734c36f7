// HEVC explicit weighted prediction on SSE4.1.
//
// The weighting kernels turn one or two 14-bit intermediates (rows of 64
// int16) into clipped pixels over strips of 4, 6 or 8 columns. The weighted
// strip kernels filter the reference with the strip filters of
// hevc_mc_x86_template.h (h above depth 8 as even/odd multiply-adds that
// need no interleaves, hv through the two-pass loop of the put kernels)
// and weight each row while it is still in registers: one pass, no stack
// temporary.
//
// Products of 16-bit values are exact 16 x 16 -> 32-bit multiply-adds of
// interleaved pairs (uni: value and 1 against weight and rounding term;
// bi: the two values against the two weights); uni, where weight and
// offset allow, is one rounding multiply-high (exact, see UniWeight). The
// hv value is the 32-bit second-pass sum: it can exceed int16 at the 8-tap
// (2, 2) position, so there it is multiplied at 32 bits and every fraction
// pair equals the portable result. Strips read only their W columns of
// each intermediate (the caller's filter pass never wrote the next ones);
// all stores are unaligned.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "libnxcodec/hevc/x86/mc_x86.h"
#include "libnxcodec/hevc/x86/mc_x86_template.h"

namespace {

using I = HevcSse4;

// The weight pair of a multiply-add lane: a in the low, b in the high half.
inline __m128i pair16(int a, int b)
{
    return _mm_set1_epi32(int(uint32_t(uint16_t(a)) | (uint32_t(uint16_t(b)) << 16)));
}

// clip(((x * wx + 2^(s - 1)) >> s) + ox * 2^(D - 8)), s = denom + 14 - D;
// weights act as their low 16 bits, signed.
struct UniWeight {
    __m128i k, wx, round, shift, off;
    // The one-multiply form: (x * wx + 2^(s - 1)) >> s is the rounding
    // multiply-high of x by wx * 2^(15 - s) (the same quotient with
    // numerator and divisor scaled by 2^(15 - s)), exact while that factor
    // and the offset fit int16; the offset is then a saturating add, whose
    // saturation the clip to the depth hides. Slice headers give weights
    // that fit at the usual denominators.
    __m128i scaled, off16;
    bool fits;
    template <int D>
    static UniWeight make(int denom, int wx, int ox)
    {
        const int s = denom + 14 - D, w = int16_t(wx);
        const int64_t f = int64_t(w) * (1 << (15 - s)), o = int64_t(ox) * (1 << (D - 8));
        const bool fits = f >= -32767 && f <= 32767 && o >= -32768 && o <= 32767;
        // The rounding term is below 2^13: it rides in the multiply-add.
        return {pair16(wx, 1 << (s - 1)),
                _mm_set1_epi32(w),
                _mm_set1_epi32(1 << (s - 1)),
                _mm_cvtsi32_si128(s),
                _mm_set1_epi32(ox * (1 << (D - 8))),
                _mm_set1_epi16(int16_t(fits ? f : 0)),
                _mm_set1_epi16(int16_t(fits ? o : 0)),
                fits};
    }
    // Eight 16-bit values to eight weighted 16-bit ones (saturated, not
    // yet clipped to the depth); Fast: the one-multiply form.
    template <bool Fast>
    [[gnu::always_inline]] __m128i narrow(__m128i x) const
    {
        if constexpr (Fast)
            return _mm_adds_epi16(_mm_mulhrs_epi16(x, scaled), off16);
        const __m128i one = _mm_set1_epi16(1);
        const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(x, one), k);
        const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(x, one), k);
        return _mm_packs_epi32(_mm_add_epi32(_mm_sra_epi32(lo, shift), off),
                               _mm_add_epi32(_mm_sra_epi32(hi, shift), off));
    }
    [[gnu::always_inline]] __m128i operator()(__m128i x) const { return narrow<false>(x); }
    // The same from 32-bit values, lo and hi in the order of the 16-bit
    // interleaves; Fast when they fit int16.
    template <bool Fast = false>
    [[gnu::always_inline]] __m128i wide(__m128i lo, __m128i hi) const
    {
        if constexpr (Fast)
            return narrow<true>(_mm_packs_epi32(lo, hi));
        lo = _mm_add_epi32(_mm_mullo_epi32(lo, wx), round);
        hi = _mm_add_epi32(_mm_mullo_epi32(hi, wx), round);
        return _mm_packs_epi32(_mm_add_epi32(_mm_sra_epi32(lo, shift), off),
                               _mm_add_epi32(_mm_sra_epi32(hi, shift), off));
    }
};

// clip((x1 * wx1 + x0 * wx0 + ((ox0 + ox1) * 2^(D - 8) + 1) * 2^s) >>
// (s + 1)); x1 is the prediction of this call, x0 the other one.
struct BiWeight {
    // kr: the pairs of k swapped (x0 low, x1 high); w0e: (wx0, 0) pairs,
    // w0o: (0, wx0), for the products of x0 alone.
    __m128i k, kr, wx1, w0e, w0o, c, shift;
    // The high-half form: weights and rounding term scaled by 2^(15 - s),
    // so that the quotient is the high 16 bits of each sum, picked with a
    // shift by a constant and a blend instead of two shifts by a register,
    // a pack and a shuffle. Exact while the scaled weights fit int16 and
    // no scaled sum of 16-bit values can leave int32 (then it is the
    // unscaled sum times 2^(15 - s), never wrapped); slice headers give
    // weights that fit at the usual denominators.
    __m128i k16, kr16, c16;
    bool hi16;
    template <int D>
    static BiWeight make(int denom, int wx0, int wx1, int ox0, int ox1)
    {
        const int s = denom + 14 - D, h = 15 - s;
        const int c = int(uint32_t((ox0 + ox1) * (1 << (D - 8)) + 1) << s);
        const int64_t a0 = int64_t(int16_t(wx0)) * (1 << h);
        const int64_t a1 = int64_t(int16_t(wx1)) * (1 << h);
        const int64_t ch = int64_t(c) * (1 << h);
        auto mag = [](int64_t v) { return v < 0 ? -v : v; };
        const bool hi16 = mag(a0) <= 32767 && mag(a1) <= 32767 &&
                          (mag(a0) + mag(a1)) * 32768 + mag(ch) <= INT32_MAX;
        return {pair16(wx1, wx0),
                pair16(wx0, wx1),
                _mm_set1_epi32(int16_t(wx1)),
                pair16(wx0, 0),
                pair16(0, wx0),
                _mm_set1_epi32(c),
                _mm_cvtsi32_si128(s + 1),
                hi16 ? pair16(int(a1), int(a0)) : _mm_setzero_si128(),
                hi16 ? pair16(int(a0), int(a1)) : _mm_setzero_si128(),
                _mm_set1_epi32(hi16 ? int(ch) : 0),
                hi16};
    }
    [[gnu::always_inline]] __m128i operator()(__m128i x1, __m128i x0) const
    {
        const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x1, x0), k), c);
        const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x1, x0), k), c);
        return _mm_packs_epi32(_mm_sra_epi32(lo, shift), _mm_sra_epi32(hi, shift));
    }
    // From 32-bit values x1 and the products x0 * wx0 of the same lanes;
    // Unsigned: packed with unsigned saturation, so that only the upper
    // clip remains.
    template <bool Unsigned = false>
    [[gnu::always_inline]] __m128i wide(__m128i lo, __m128i hi, __m128i p0lo, __m128i p0hi) const
    {
        lo = _mm_sra_epi32(_mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(lo, wx1), p0lo), c), shift);
        hi = _mm_sra_epi32(_mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(hi, wx1), p0hi), c), shift);
        return Unsigned ? _mm_packus_epi32(lo, hi) : _mm_packs_epi32(lo, hi);
    }
};

// Up to 8 columns of an intermediate row: exactly W of them (the lanes
// after them are don't-care).
template <int W>
[[gnu::always_inline]] inline __m128i load_cols(const int16_t *p)
{
    if constexpr (W == 4)
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    else if constexpr (W == 6)
        return _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                                int(uint32_t(uint16_t(p[4])) | (uint32_t(uint16_t(p[5])) << 16)), 2);
    else
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The second intermediate of a strip row in the layout of the filter's
// rows (HevcRow16): columns 0..7 in lo, 8..15 in hi.
template <int W>
[[gnu::always_inline]] inline HevcRow16<I> load_src2(const int16_t *p)
{
    if constexpr (W <= 8) {
        const __m128i v = load_cols<W>(p);
        return {v, v};
    } else {
        return {load_cols<8>(p), load_cols<W - 8>(p + 8)};
    }
}

// ------------------------------------------------------- weighting kernels

template <int W, int D>
void uni_weight(uint8_t *dst, ptrdiff_t dst_stride, const int16_t *src, int height, int denom,
                int wx, int ox)
{
    const UniWeight wt = UniWeight::make<D>(denom, wx, ox);
    do {
        const __m128i v = wt(load_cols<W>(src));
        hevc_store_pixels<I, W, D>(dst, {v, v});
        dst += dst_stride;
        src += KR_HEVC_MC_PITCH;
    } while (--height);
}

template <int W, int D>
void bi_weight(uint8_t *dst, ptrdiff_t dst_stride, const int16_t *src, const int16_t *src2,
               int height, int denom, int wx0, int wx1, int ox0, int ox1)
{
    const BiWeight wt = BiWeight::make<D>(denom, wx0, wx1, ox0, ox1);
    do {
        const __m128i v = wt(load_cols<W>(src), load_cols<W>(src2));
        hevc_store_pixels<I, W, D>(dst, {v, v});
        dst += dst_stride;
        src += KR_HEVC_MC_PITCH;
        src2 += KR_HEVC_MC_PITCH;
    } while (--height);
}

// ---------------------------------------------------- weighted strip kernels

// Where the filter leaves the columns of a strip row as 32-bit values, in
// groups of two vectors (lo, hi):
// - Natural: one group, lo = columns 0..3, hi = 4..7;
// - Natural16 (depth 8): two such groups, columns 0..7 and 8..15;
// - EvenOdd: one group, lo = columns 0, 2, 4, 6, hi = 1, 3, 5, 7.
// The even/odd form comes from multiply-adds on plain loads at the tap
// offsets, which need no interleave; the stores put the columns back in
// order with one byte shuffle.
enum class Cols { Natural, Natural16, EvenOdd };

template <Cols C>
constexpr int kGroups = C == Cols::Natural16 ? 2 : 1;

template <Cols C>
struct Wide {
    __m128i g[kGroups<C>][2];
    [[gnu::always_inline]] __m128i (&operator[](int i))[2] { return g[i]; }
    [[gnu::always_inline]] const __m128i (&operator[](int i) const)[2] { return g[i]; }
};

// x0 * wx0 (bi) at 32 bits in the lanes of Wide<C>, from the natural
// columns of the src2 row.
template <Cols C, int W>
[[gnu::always_inline]] inline void x0_products(const BiWeight &wt, const int16_t *src2,
                                               Wide<C> &p)
{
    if constexpr (C == Cols::Natural) {
        const __m128i q = load_cols<W>(src2), z = _mm_setzero_si128();
        p[0][0] = _mm_madd_epi16(_mm_unpacklo_epi16(q, z), wt.w0e);
        p[0][1] = _mm_madd_epi16(_mm_unpackhi_epi16(q, z), wt.w0e);
    } else if constexpr (C == Cols::EvenOdd) {
        const __m128i q = load_cols<W>(src2);
        p[0][0] = _mm_madd_epi16(q, wt.w0e);
        p[0][1] = _mm_madd_epi16(q, wt.w0o);
    } else {
        const __m128i q[2] = {load_cols<8>(src2), load_cols<W - 8>(src2 + 8)};
        const __m128i z = _mm_setzero_si128();
        for (int g = 0; g < 2; g++) {
            p[g][0] = _mm_madd_epi16(_mm_unpacklo_epi16(q[g], z), wt.w0e);
            p[g][1] = _mm_madd_epi16(_mm_unpackhi_epi16(q[g], z), wt.w0e);
        }
    }
}

// Weights the 32-bit values v and stores W pixels in column order. Sh:
// the right shift still owed to v (bi, Fast, even/odd order only); Hi: the
// high-half form of BiWeight.
template <Cols C, int W, int D, bool Fast, int Sh, bool Hi, class Wt>
[[gnu::always_inline]] inline void store_wide(uint8_t *dst, const int16_t *src2, const Wt &wt,
                                              const Wide<C> &v)
{
    static_assert((Sh == 0 && !Hi) || (std::is_same_v<Wt, BiWeight> && Fast && C == Cols::EvenOdd));
    __m128i r[kGroups<C>];
    if constexpr (std::is_same_v<Wt, BiWeight> && Fast && C == Cols::EvenOdd) {
        // Values that fit int16 once shifted, even outputs in v[0][0] and
        // odd ones in v[0][1]; 32-bit lane i of the src2 row holds columns
        // 2i (low) and 2i + 1. The shift and the pairing with x0 are one
        // step each way: shifted left by 16 - Sh, an even value's 16 bits
        // land in the high half beside column 2i (weights swapped); shifted
        // right by Sh, an odd value's 16 bits sit in the low half below
        // column 2i + 1. One multiply-add per half and no 32-bit products.
        static_assert(D > 8);
        const __m128i q = load_cols<W>(src2);
        const __m128i e = _mm_madd_epi16(
            _mm_blend_epi16(q, _mm_slli_epi32(v[0][0], 16 - Sh), 0xAA), Hi ? wt.kr16 : wt.kr);
        const __m128i o = _mm_madd_epi16(
            _mm_blend_epi16(Sh ? _mm_srai_epi32(v[0][1], Sh) : v[0][1], q, 0xAA),
            Hi ? wt.k16 : wt.k);
        if constexpr (Hi) {
            // The high halves of the even sums beside those of the odd ones:
            // the columns in order.
            const __m128i x = _mm_blend_epi16(_mm_srli_epi32(_mm_add_epi32(e, wt.c16), 16),
                                              _mm_add_epi32(o, wt.c16), 0xAA);
            hevc_store_pixels<I, W, D>(dst, {x, x});
            return;
        }
        const __m128i x = hevc_eo_order<I>(
            _mm_packus_epi32(_mm_sra_epi32(_mm_add_epi32(e, wt.c), wt.shift),
                             _mm_sra_epi32(_mm_add_epi32(o, wt.c), wt.shift)));
        hevc_store<I, 2 * W>(dst, _mm_min_epu16(x, _mm_set1_epi16(int16_t((1 << D) - 1))));
        return;
    } else if constexpr (std::is_same_v<Wt, BiWeight> && Fast) {
        // Values that fit int16, in column order: narrowed, they pair with
        // x0 in one multiply-add. (The even/odd order would need more
        // shuffles than the 32-bit products cost.)
        const HevcRow16<I> q = load_src2<W>(src2);
        r[0] = wt(_mm_packs_epi32(v[0][0], v[0][1]), q.lo);
        if constexpr (kGroups<C> > 1)
            r[1] = wt(_mm_packs_epi32(v[1][0], v[1][1]), q.hi);
    } else if constexpr (std::is_same_v<Wt, BiWeight> && C == Cols::EvenOdd) {
        // Above depth 8: the unsigned pack leaves the upper clip only.
        static_assert(D > 8);
        Wide<C> p;
        x0_products<C, W>(wt, src2, p);
        const __m128i x =
            hevc_eo_order<I>(wt.template wide<true>(v[0][0], v[0][1], p[0][0], p[0][1]));
        hevc_store<I, 2 * W>(dst, _mm_min_epu16(x, _mm_set1_epi16(int16_t((1 << D) - 1))));
        return;
    } else if constexpr (std::is_same_v<Wt, BiWeight>) {
        Wide<C> p;
        x0_products<C, W>(wt, src2, p);
        for (int g = 0; g < kGroups<C>; g++)
            r[g] = wt.wide(v[g][0], v[g][1], p[g][0], p[g][1]);
    } else {
        for (int g = 0; g < kGroups<C>; g++)
            r[g] = wt.template wide<Fast>(v[g][0], v[g][1]);
    }
    if constexpr (C == Cols::Natural) {
        hevc_store_pixels<I, W, D>(dst, {r[0], r[0]});
    } else if constexpr (C == Cols::EvenOdd) {
        const __m128i x = hevc_eo_order<I>(r[0]);
        hevc_store_pixels<I, W, D>(dst, {x, x});
    } else {
        hevc_store_pixels<I, W, D>(dst, {r[0], r[1]});
    }
}

// The column order of the weighted strips that go through store_wide.
template <class Fam, int W, int D>
constexpr Cols wide_cols()
{
    if constexpr (Fam::kDir == HevcDir::HV)
        return D == 8 ? (W >= 12 ? Cols::Natural16 : Cols::Natural) : Cols::EvenOdd;
    else
        return Fam::kDir == HevcDir::H ? Cols::EvenOdd : Cols::Natural;
}

// hv, and h above depth 8, from the filter's 32-bit values: weighted at 32
// bits (the hv value can exceed the 14-bit intermediate's int16), or, Fast
// (uni, values known to fit), narrowed and weighted by one multiply.
template <class Fam, int W, int D, bool Fast, bool Hi, class Wt>
[[gnu::always_inline]] inline void wide_strip(uint8_t *dst, ptrdiff_t dst_stride,
                                              const uint8_t *src, ptrdiff_t src_stride,
                                              const int16_t *src2, int height, const int8_t *hf,
                                              const int8_t *vf, const Wt &wt)
{
    constexpr int T = Fam::kTaps, B = Fam::kBefore;
    constexpr Cols C = wide_cols<Fam, W, D>();
    constexpr int G = kGroups<C>;
    constexpr bool bi = std::is_same_v<Wt, BiWeight>;
    // bi, Fast, even/odd: the weighting takes the values unshifted.
    constexpr bool raw = bi && Fast && C == Cols::EvenOdd;
    constexpr int Sh = !raw ? 0 : Fam::kDir == HevcDir::HV ? 6 : D - 8;
    auto emit = [&](const Wide<C> &v) __attribute__((always_inline)) {
        store_wide<C, W, D, Fast, Sh, Hi>(dst, src2, wt, v);
        dst += dst_stride;
        src += src_stride;
        if constexpr (bi)
            src2 += KR_HEVC_MC_PITCH;
    };

    if constexpr (Fam::kDir == HevcDir::H) {
        static_assert(D > 8);
        const HevcCoefs<I, T> c(hf);
        do {
            Wide<C> v;
            hevc_filter_h_eo32<I, W, D, T>(src, c, v[0][0], v[0][1]);
            if constexpr (!raw) {
                v[0][0] = _mm_srai_epi32(v[0][0], D - 8);
                v[0][1] = _mm_srai_epi32(v[0][1], D - 8);
            }
            emit(v);
        } while (--height);
    } else {
        // The two passes of the put kernels (hevc_filter_hv_rows); their
        // 32-bit rows are the groups of Wide<C> as they stand.
        auto row = [&](const HevcRow32<I> &r) __attribute__((always_inline)) {
            Wide<C> v;
            for (int g = 0; g < G; g++) {
                v[g][0] = g ? r.hi[0] : r.lo[0];
                v[g][1] = g ? r.hi[1] : r.lo[1];
            }
            emit(v);
        };
        hevc_filter_hv_rows<I, W, D, T, B, !raw>(src, src_stride, height, hf, vf, row);
    }
}

// One strip of W columns: the rows of the family's filter, weighted by wt
// (UniWeight, or BiWeight with src2) and stored as pixels.
template <class Fam, int W, int D, bool Fast, bool Hi = false, class Wt>
[[gnu::always_inline]] inline void weighted_strip(uint8_t *dst, ptrdiff_t dst_stride,
                                                  const uint8_t *src, ptrdiff_t src_stride,
                                                  const int16_t *src2, int height,
                                                  const int8_t *hf, const int8_t *vf,
                                                  const Wt &wt)
{
    using S = HevcStrip<I, W, D>;
    using Row16 = HevcRow16<I>;
    constexpr int T = Fam::kTaps, B = Fam::kBefore;
    constexpr bool bi = std::is_same_v<Wt, BiWeight>;
    // lo and hi both carry samples (depth 8 past 8 columns).
    constexpr bool two = D == 8 && S::kHi;
    nx_assert2(height >= 1);
    if constexpr (Fam::kDir == HevcDir::HV || (D > 8 && Fam::kDir == HevcDir::H)) {
        wide_strip<Fam, W, D, Fast, Hi>(dst, dst_stride, src, src_stride, src2, height, hf, vf,
                                        wt);
        return;
    }
    auto emit = [&](Row16 r) __attribute__((always_inline)) {
        if constexpr (bi) {
            const Row16 q = load_src2<W>(src2);
            r.lo = wt(r.lo, q.lo);
            r.hi = two ? wt(r.hi, q.hi) : r.lo;
        } else {
            r.lo = wt.template narrow<Fast>(r.lo);
            r.hi = two ? wt.template narrow<Fast>(r.hi) : r.lo;
        }
        hevc_store_pixels<I, W, D>(dst, r);
        dst += dst_stride;
        src += src_stride;
        if constexpr (bi)
            src2 += KR_HEVC_MC_PITCH;
    };

    if constexpr (Fam::kDir == HevcDir::None) {
        do
            emit(hevc_copy_row<I, W, D>(src));
        while (--height);
    } else if constexpr (Fam::kDir == HevcDir::H) {
        const HevcCoefs<I, T> c(hf);
        do
            emit(hevc_filter_h<I, W, D, T>(src, c));
        while (--height);
    } else if constexpr (Fam::kDir == HevcDir::V) {
        hevc_filter_v_rows<I, S::kLoad, W, D, T, B>(src, src_stride, height, vf, emit);
    }
}

// Whether the filter's values can exceed int16: only the 8-tap hv at the
// half-sample pair (2, 2), the 8-tap filter with 40 at tap 3.
template <class Fam>
[[gnu::always_inline]] inline bool beyond16(const int8_t *hf, const int8_t *vf)
{
    return Fam::kTaps == 8 && Fam::kDir == HevcDir::HV && hf[3] == 40 && vf[3] == 40;
}

// A uni strip in the one-multiply form where the weights allow it; the
// 8-tap (2, 2) hv value can exceed int16 and is weighted at 32 bits.
template <class Fam, int W, int D>
[[gnu::always_inline]] inline void uni_strip(uint8_t *dst, ptrdiff_t dst_stride,
                                             const uint8_t *src, ptrdiff_t src_stride, int height,
                                             const int8_t *hf, const int8_t *vf,
                                             const UniWeight &wt)
{
    if (wt.fits && !beyond16<Fam>(hf, vf))
        weighted_strip<Fam, W, D, true>(dst, dst_stride, src, src_stride, nullptr, height, hf,
                                        vf, wt);
    else
        weighted_strip<Fam, W, D, false>(dst, dst_stride, src, src_stride, nullptr, height, hf,
                                         vf, wt);
}

// A bi strip: the hv values that fit int16 (all but the 8-tap (2, 2)
// ones), and the h values above depth 8 (always), are weighted with x0 in
// one multiply-add per pair (Fast), above depth 8 in the high-half form
// where the weights allow it; the (2, 2) hv values at 32 bits.
template <class Fam, int W, int D>
[[gnu::always_inline]] inline void bi_strip(uint8_t *dst, ptrdiff_t dst_stride,
                                            const uint8_t *src, ptrdiff_t src_stride,
                                            const int16_t *src2, int height, const int8_t *hf,
                                            const int8_t *vf, const BiWeight &wt)
{
    constexpr bool h = Fam::kDir == HevcDir::H && D > 8;
    if constexpr (Fam::kDir == HevcDir::HV || h) {
        if (!beyond16<Fam>(hf, vf)) {
            if constexpr (D > 8) {
                if (wt.hi16) {
                    weighted_strip<Fam, W, D, true, true>(dst, dst_stride, src, src_stride, src2,
                                                          height, hf, vf, wt);
                    return;
                }
            }
            weighted_strip<Fam, W, D, true>(dst, dst_stride, src, src_stride, src2, height, hf,
                                            vf, wt);
            return;
        }
    }
    weighted_strip<Fam, W, D, false>(dst, dst_stride, src, src_stride, src2, height, hf, vf, wt);
}

}  // namespace

#define KR_HEVC_WEIGHT_DEFINE(w, d)                                                           \
    void KR_HEVC_UNI_WEIGHT_NAME(w, d)(uint8_t *dst, ptrdiff_t dst_stride,                    \
                                       const int16_t *src, int height, int denom, int wx,     \
                                       int ox)                                                \
    {                                                                                         \
        uni_weight<w, d>(dst, dst_stride, src, height, denom, wx, ox);                        \
    }                                                                                         \
    void KR_HEVC_BI_WEIGHT_NAME(w, d)(uint8_t *dst, ptrdiff_t dst_stride, const int16_t *src, \
                                      const int16_t *src2, int height, int denom, int wx0,    \
                                      int wx1, int ox0, int ox1)                              \
    {                                                                                         \
        bi_weight<w, d>(dst, dst_stride, src, src2, height, denom, wx0, wx1, ox0, ox1);       \
    }
KR_HEVC_WEIGHT_KERNELS(KR_HEVC_WEIGHT_DEFINE)

#define KR_HEVC_WSTRIP_DEFINE_uni_w(fam, w, d, level)                                         \
    void KR_HEVC_MC_STRIP_NAME(uni_w, fam, w, d, level)(                                      \
        uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,         \
        int height, const int8_t *hfilter, const int8_t *vfilter, int denom, int wx, int ox)  \
    {                                                                                         \
        uni_strip<HevcFam_##fam, w, d>(dst, dst_stride, src, src_stride, height, hfilter,     \
                                       vfilter, UniWeight::make<d>(denom, wx, ox));           \
    }
#define KR_HEVC_WSTRIP_DEFINE_bi_w(fam, w, d, level)                                          \
    void KR_HEVC_MC_STRIP_NAME(bi_w, fam, w, d, level)(                                       \
        uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,         \
        const int16_t *src2, int height, const int8_t *hfilter, const int8_t *vfilter,       \
        int denom, int wx0, int wx1, int ox0, int ox1)                                        \
    {                                                                                         \
        bi_strip<HevcFam_##fam, w, d>(dst, dst_stride, src, src_stride, src2, height, hfilter,  \
                                      vfilter, BiWeight::make<d>(denom, wx0, wx1, ox0, ox1)); \
    }
#define KR_HEVC_WSTRIP_DEFINE(variant, fam, w, d, level)                                      \
    KR_HEVC_WSTRIP_DEFINE_##variant(fam, w, d, level)
KR_HEVC_MC_WSTRIPS_SSE4(KR_HEVC_WSTRIP_DEFINE)

// HEVC motion-compensation strip kernels, written once over the vector
// width (Isa: 128-bit SSE4.1 or 256-bit AVX2 operations), the filter family
// (copy, 4-tap, 8-tap; h, v or hv), the strip width W and the depth D, with
// three output stages: put (the 14-bit intermediate), uni (pixels) and bi
// (pixels, averaged with a second intermediate).
//
// Every kernel loads each tap position of a row (or each row of a column)
// with one load of L bytes, L the smallest of 4, 8, 16 or 32 that holds the
// strip, so its footprint is the filter's reach plus at most L - W samples
// (the 8-tap h pass of 8 samples at depth 8 reads the same 15 bytes with
// two 8-byte loads and shuffles them into the tap pairs).
//
// Layout of a row of 16-bit values (Row16): at depth 8 the byte interleave
// gives `lo` = samples 0..7 and `hi` = 8..15 of each 128-bit half, which for
// a 256-bit vector means lo = 0..7 | 16..23 and hi = 8..15 | 24..31; the
// stores put them back in order. At depths 10 and 12 the 32-bit sums pack
// back into one vector `lo` in natural order, except in the first pass of
// hv, which keeps even and odd outputs apart (hevc_filter_h_eo) until the
// output stage.
//
// Included by the per-level files only (hevc_mc_sse4.cpp, hevc_mc_avx2.cpp,
// hevc_mc_avx512icl.cpp for hevc_rows),
// which compile it with their own target flags; everything here has
// internal linkage.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/x86/mc_x86.h"
#include "libnxutil/nxassert.h"

namespace {

// -------------------------------------------------------------- 128 bits

struct HevcSse4 {
    using V = __m128i;
    static constexpr int kBytes = 16;
    [[gnu::always_inline]] static V load(const void *p)
    {
        return _mm_loadu_si128(static_cast<const __m128i *>(p));
    }
    [[gnu::always_inline]] static void store(void *p, V v)
    {
        _mm_storeu_si128(static_cast<__m128i *>(p), v);
    }
    [[gnu::always_inline]] static V zero() { return _mm_setzero_si128(); }
    [[gnu::always_inline]] static V set16(int v) { return _mm_set1_epi16(int16_t(v)); }
    [[gnu::always_inline]] static V set32(int v) { return _mm_set1_epi32(v); }
    [[gnu::always_inline]] static V lo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
    [[gnu::always_inline]] static V hi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
    [[gnu::always_inline]] static V lo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
    [[gnu::always_inline]] static V hi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
    [[gnu::always_inline]] static V maddubs(V a, V b) { return _mm_maddubs_epi16(a, b); }
    [[gnu::always_inline]] static V madd(V a, V b) { return _mm_madd_epi16(a, b); }
    [[gnu::always_inline]] static V add16(V a, V b) { return _mm_add_epi16(a, b); }
    [[gnu::always_inline]] static V adds16(V a, V b) { return _mm_adds_epi16(a, b); }
    [[gnu::always_inline]] static V add32(V a, V b) { return _mm_add_epi32(a, b); }
    template <int S>
    [[gnu::always_inline]] static V srai32(V a)
    {
        return S ? _mm_srai_epi32(a, S) : a;
    }
    template <int S>
    [[gnu::always_inline]] static V slli16(V a)
    {
        return _mm_slli_epi16(a, S);
    }
    [[gnu::always_inline]] static V packs32(V a, V b) { return _mm_packs_epi32(a, b); }
    [[gnu::always_inline]] static V shuffle8(V a, V idx) { return _mm_shuffle_epi8(a, idx); }
    // The same 16 bytes in every 128-bit half.
    [[gnu::always_inline]] static V halves(__m128i v) { return v; }
    [[gnu::always_inline]] static V packus16(V a, V b) { return _mm_packus_epi16(a, b); }
    [[gnu::always_inline]] static V mulhrs(V a, V b) { return _mm_mulhrs_epi16(a, b); }
    [[gnu::always_inline]] static V max16(V a, V b) { return _mm_max_epi16(a, b); }
    [[gnu::always_inline]] static V min16(V a, V b) { return _mm_min_epi16(a, b); }
    // Row16 halves (see the top) to the natural order and back: nothing to
    // do within 128 bits.
    [[gnu::always_inline]] static void to_order(V &, V &) {}
    [[gnu::always_inline]] static void from_order(V &, V &) {}
    [[gnu::always_inline]] static void vzeroupper() {}
};

// Loads of exactly `Bytes` bytes into the low end of a vector.
template <class I, int Bytes>
[[gnu::always_inline]] inline typename I::V hevc_load(const uint8_t *p)
{
    if constexpr (Bytes == I::kBytes) {
        return I::load(p);
    } else if constexpr (Bytes == 16) {
        return _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    } else if constexpr (Bytes == 8) {
        static_assert(I::kBytes == 16);
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    } else {
        static_assert(Bytes == 4 && I::kBytes == 16);
        int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    }
}

// Stores of exactly `Bytes` bytes from the low end of a vector.
template <class I, int Bytes>
[[gnu::always_inline]] inline void hevc_store(uint8_t *p, typename I::V v)
{
    if constexpr (Bytes == I::kBytes) {
        I::store(p, v);
    } else if constexpr (I::kBytes == 32) {
        static_assert(Bytes == 16);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(v));
    } else if constexpr (Bytes == 12) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
        const int32_t w = _mm_extract_epi32(v, 2);
        std::memcpy(p + 8, &w, 4);
    } else if constexpr (Bytes == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
    } else if constexpr (Bytes == 6) {
        const int32_t w = _mm_cvtsi128_si32(v);
        const int16_t h = int16_t(_mm_extract_epi16(v, 2));
        std::memcpy(p, &w, 4);
        std::memcpy(p + 4, &h, 2);
    } else {
        static_assert(Bytes == 4);
        const int32_t w = _mm_cvtsi128_si32(v);
        std::memcpy(p, &w, 4);
    }
}

// ------------------------------------------------------------ families

enum class HevcDir { None, H, V, HV };

template <int Taps, HevcDir Dir>
struct HevcFamily {
    static constexpr int kTaps = Taps;
    static constexpr int kBefore = Taps / 2 - 1;
    static constexpr HevcDir kDir = Dir;
};
using HevcFam_pixels = HevcFamily<1, HevcDir::None>;
using HevcFam_qpel_h = HevcFamily<8, HevcDir::H>;
using HevcFam_qpel_v = HevcFamily<8, HevcDir::V>;
using HevcFam_qpel_hv = HevcFamily<8, HevcDir::HV>;
using HevcFam_epel_h = HevcFamily<4, HevcDir::H>;
using HevcFam_epel_v = HevcFamily<4, HevcDir::V>;
using HevcFam_epel_hv = HevcFamily<4, HevcDir::HV>;

// Strip geometry: W samples of depth D per row.
template <class I, int W, int D>
struct HevcStrip {
    static constexpr int kPixel = D > 8 ? 2 : 1;
    static constexpr int kRowBytes = W * kPixel;
    // Bytes per source load.
    static constexpr int kLoad = kRowBytes <= 4 ? 4 : kRowBytes <= 8 ? 8 : kRowBytes <= 16 ? 16 : 32;
    static_assert(kLoad <= I::kBytes, "strip wider than the vector");
    // Whether the high interleave carries samples: at depth 8 past 8
    // bytes, above it past 4 samples.
    static constexpr bool kHi = kLoad > 8;
    static constexpr int kShift1 = D - 8;
    static constexpr int kMax = (1 << D) - 1;
};

template <class I>
struct HevcRow16 {
    typename I::V lo, hi;
};

template <class I>
struct HevcRow32 {
    typename I::V lo[2], hi[2];  // [0]: the lo16 interleave, [1]: hi16
};

// Coefficient pairs of one filter, broadcast: bytes (c0, c1) in each 16-bit
// lane for depth-8 maddubs, 16-bit (c0, c1) in each 32-bit lane for madd.
// With `apart`, the pairs are (c_j, c_j+Taps/2) instead of (c_2j, c_2j+1).
template <class I, int Taps>
struct HevcCoefs {
    typename I::V c8[Taps / 2], c16[Taps / 2];
    [[gnu::always_inline]] explicit HevcCoefs(const int8_t *f, bool apart = false)
    {
#pragma GCC unroll 8
        for (int j = 0; j < Taps / 2; j++) {
            const int a = apart ? f[j] : f[2 * j], b = apart ? f[j + Taps / 2] : f[2 * j + 1];
            c8[j] = I::set16((a & 0xff) | (b << 8));
            c16[j] = I::set32((a & 0xffff) | (b << 16));
        }
    }
};

// The pair sums of one filter: the taps' values v(0..Taps-1) interleaved
// pairwise (the low and, with Hi, the high interleave), multiplied by the
// coefficient pairs and added: bytes into 16-bit lanes (Bytes) or 16-bit
// values into 32-bit lanes.
template <class I, bool Bytes, bool Hi, int Taps, typename Values>
[[gnu::always_inline]] inline void hevc_pair_sums(Values v, const HevcCoefs<I, Taps> &c,
                                                  typename I::V &lo, typename I::V &hi)
{
    auto term = [&](int j, bool high) __attribute__((always_inline)) {
        const typename I::V a = v(2 * j), b = v(2 * j + 1);
        if constexpr (Bytes)
            return I::maddubs(high ? I::hi8(a, b) : I::lo8(a, b), c.c8[j]);
        else
            return I::madd(high ? I::hi16(a, b) : I::lo16(a, b), c.c16[j]);
    };
    auto add = [](typename I::V a, typename I::V b) __attribute__((always_inline)) {
        return Bytes ? I::add16(a, b) : I::add32(a, b);
    };
    lo = term(0, false);
    hi = Hi ? term(0, true) : lo;
#pragma GCC unroll 8
    for (int j = 1; j < Taps / 2; j++) {
        lo = add(lo, term(j, false));
        if constexpr (Hi)
            hi = add(hi, term(j, true));
    }
}

// One row of the one-direction filter over the loads s[0..Taps-1] (tap k
// at s[k]): x = sum >> (D - 8) as 16-bit values.
template <class I, int W, int D, int Taps>
[[gnu::always_inline]] inline HevcRow16<I> hevc_filter(const typename I::V *s,
                                                       const HevcCoefs<I, Taps> &c)
{
    using S = HevcStrip<I, W, D>;
    HevcRow16<I> r;
    auto tap = [s](int k) __attribute__((always_inline)) { return s[k]; };
    hevc_pair_sums<I, D == 8, S::kHi>(tap, c, r.lo, r.hi);
    if constexpr (D > 8) {
        r.lo = I::packs32(I::template srai32<S::kShift1>(r.lo),
                          I::template srai32<S::kShift1>(r.hi));
        r.hi = r.lo;
    }
    return r;
}

// Byte shuffles for the 8-tap pass of 8 samples at depth 8 from one
// vector holding samples -3..4 of the row in bytes 0..7 and 4..11 in bytes
// 8..15: b[j] picks samples (i + 2j - 3, i + 2j - 2), the pair under
// coefficients (2j, 2j + 1) of output i, into 16-bit lane i.
struct HevcTapPairs8 {
    int8_t b[4][16];
};
constexpr HevcTapPairs8 hevc_tap_pairs8()
{
    auto byte = [](int s) { return int8_t(s <= 4 ? s + 3 : s + 4); };
    HevcTapPairs8 m{};
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 8; i++) {
            m.b[j][2 * i] = byte(i + 2 * j - 3);
            m.b[j][2 * i + 1] = byte(i + 2 * j - 2);
        }
    return m;
}
alignas(16) constexpr HevcTapPairs8 kHevcTapPairs8 = hevc_tap_pairs8();

// The horizontal pass of one source row (also the first pass of hv).
template <class I, int W, int D, int Taps>
[[gnu::always_inline]] inline HevcRow16<I> hevc_filter_h(const uint8_t *row,
                                                         const HevcCoefs<I, Taps> &c)
{
    using S = HevcStrip<I, W, D>;
    if constexpr (D == 8 && Taps == 8 && S::kLoad == 8 && I::kBytes == 16) {
        // Samples -3..4 and 4..11 of the row in one vector (two 8-byte
        // loads, the footprint of eight) and each tap pair's bytes picked
        // from it by a shuffle: two loads where the pairs would take eight.
        const __m128i v = _mm_castpd_si128(_mm_loadh_pd(
            _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row - 3))),
            reinterpret_cast<const double *>(row + 4)));
        HevcRow16<I> r;
#pragma GCC unroll 4
        for (int j = 0; j < 4; j++) {
            const __m128i pairs = _mm_shuffle_epi8(
                v, _mm_load_si128(reinterpret_cast<const __m128i *>(kHevcTapPairs8.b[j])));
            const __m128i t = _mm_maddubs_epi16(pairs, c.c8[j]);
            r.lo = j ? _mm_add_epi16(r.lo, t) : t;
        }
        r.hi = r.lo;
        return r;
    } else {
        typename I::V s[Taps];
#pragma GCC unroll 8
        for (int k = 0; k < Taps; k++)
            s[k] = hevc_load<I, S::kLoad>(row + (k - (Taps / 2 - 1)) * S::kPixel);
        return hevc_filter<I, W, D, Taps>(s, c);
    }
}

// The first pass of hv at depths 10 and 12, without interleaves: 32-bit
// lane i of the load at tap k holds samples 2i + k - Before and
// 2i + k + 1 - Before, which for k = 2j are the pair under coefficients
// (2j, 2j + 1) of output 2i, and for k = 2j + 1 the same pair of output
// 2i + 1. So the loads of the even taps give the even outputs and those of
// the odd taps the odd ones, with the loads, products and sums of
// hevc_filter_h. The row comes out as outputs 0, 2, 4, 6, 1, 3, 5, 7 of
// each 128-bit half (Row16 lo = hi); hevc_eo_order puts them back.
// hevc_filter_h_eo32 leaves the 32-bit sums of the even and the odd
// outputs, not yet shifted.
template <class I, int W, int D, int Taps>
[[gnu::always_inline]] inline void hevc_filter_h_eo32(const uint8_t *row,
                                                      const HevcCoefs<I, Taps> &c,
                                                      typename I::V &even, typename I::V &odd)
{
    using S = HevcStrip<I, W, D>;
    static_assert(D > 8);
    constexpr int B = Taps / 2 - 1;
#pragma GCC unroll 4
    for (int j = 0; j < Taps / 2; j++) {
        const typename I::V e = I::madd(hevc_load<I, S::kLoad>(row + (2 * j - B) * 2), c.c16[j]);
        const typename I::V o =
            I::madd(hevc_load<I, S::kLoad>(row + (2 * j + 1 - B) * 2), c.c16[j]);
        even = j ? I::add32(even, e) : e;
        odd = j ? I::add32(odd, o) : o;
    }
}

template <class I, int W, int D, int Taps>
[[gnu::always_inline]] inline HevcRow16<I> hevc_filter_h_eo(const uint8_t *row,
                                                            const HevcCoefs<I, Taps> &c)
{
    using S = HevcStrip<I, W, D>;
    typename I::V even, odd;
    hevc_filter_h_eo32<I, W, D, Taps>(row, c, even, odd);
    HevcRow16<I> r;
    r.lo = r.hi = I::packs32(I::template srai32<S::kShift1>(even),
                             I::template srai32<S::kShift1>(odd));
    return r;
}

// Outputs 0, 2, 4, 6, 1, 3, 5, 7 (16-bit, each 128-bit half) to 0..7.
template <class I>
[[gnu::always_inline]] inline typename I::V hevc_eo_order(typename I::V v)
{
    return I::shuffle8(v, I::halves(_mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6,
                                                  7, 14, 15)));
}

// The copy of one row as 14-bit values.
template <class I, int W, int D>
[[gnu::always_inline]] inline HevcRow16<I> hevc_copy_row(const uint8_t *row)
{
    using S = HevcStrip<I, W, D>;
    const typename I::V v = hevc_load<I, S::kLoad>(row);
    HevcRow16<I> r;
    if constexpr (D == 8) {
        r.lo = I::template slli16<6>(I::lo8(v, I::zero()));
        r.hi = I::template slli16<6>(I::hi8(v, I::zero()));
    } else {
        r.lo = r.hi = I::template slli16<14 - D>(v);
    }
    return r;
}

// Two first-pass rows m and m + Taps/2 interleaved for the vertical
// multiply-adds with the coefficient pairs (k_j, k_j+Taps/2): v[part][0]
// the lo16 interleave, v[part][1] the hi16 one, part 1 only where Row16 hi
// carries samples of its own (depth 8 past 8 samples). Output row r takes
// the pairs m = r - Before + j, j < Taps/2, so each pair serves Taps/2
// successive rows: it is interleaved once and kept in a ring.
template <class I>
struct HevcPair {
    typename I::V v[2][2];
};

template <class I, int W, int D>
[[gnu::always_inline]] inline HevcPair<I> hevc_pair(const HevcRow16<I> &a, const HevcRow16<I> &b)
{
    using S = HevcStrip<I, W, D>;
    HevcPair<I> p;
    p.v[0][0] = I::lo16(a.lo, b.lo);
    p.v[0][1] = I::hi16(a.lo, b.lo);
    if constexpr (D == 8 && S::kHi) {
        p.v[1][0] = I::lo16(a.hi, b.hi);
        p.v[1][1] = I::hi16(a.hi, b.hi);
    }
    return p;
}

// The vertical pass of hv from the ring of pairs at phase P (pair j in
// slot (P + j) % (Taps/2)): the 32-bit sums V, >> 6 unless Shift is false.
template <class I, int W, int D, int Taps, int P, bool Shift = true>
[[gnu::always_inline]] inline HevcRow32<I> hevc_filter_v32(const HevcPair<I> *ring,
                                                           const HevcCoefs<I, Taps> &c)
{
    using S = HevcStrip<I, W, D>;
    constexpr bool two = D == 8 && S::kHi;  // lo and hi both carry samples
    HevcRow32<I> r;
#pragma GCC unroll 2
    for (int part = 0; part < (two ? 2 : 1); part++) {
        typename I::V *out = part ? r.hi : r.lo;
#pragma GCC unroll 2
        for (int h = 0; h < 2; h++) {
            constexpr int N = Taps / 2;
            typename I::V sum = I::madd(ring[P % N].v[part][h], c.c16[0]);
#pragma GCC unroll 4
            for (int j = 1; j < N; j++)
                sum = I::add32(sum, I::madd(ring[(P + j) % N].v[part][h], c.c16[j]));
            out[h] = Shift ? I::template srai32<6>(sum) : sum;
        }
    }
    if constexpr (!two) {
        r.hi[0] = r.lo[0];
        r.hi[1] = r.lo[1];
    }
    return r;
}

// ------------------------------------------------------------ output stages

// put: the 14-bit values, 2 * W bytes per row.
template <class I, int W, int D>
[[gnu::always_inline]] inline void hevc_out_put(uint8_t *dst, HevcRow16<I> r)
{
    using S = HevcStrip<I, W, D>;
    if constexpr (D == 8 && S::kHi) {
        I::to_order(r.lo, r.hi);
        hevc_store<I, I::kBytes>(dst, r.lo);
        hevc_store<I, 2 * W - I::kBytes>(dst + I::kBytes, r.hi);
    } else {
        hevc_store<I, 2 * W>(dst, r.lo);
    }
}

// Pixels from 16-bit values already shifted to the depth (clipped here).
template <class I, int W, int D>
[[gnu::always_inline]] inline void hevc_store_pixels(uint8_t *dst, HevcRow16<I> r)
{
    using S = HevcStrip<I, W, D>;
    if constexpr (D == 8) {
        hevc_store<I, W>(dst, I::packus16(r.lo, r.hi));
    } else {
        const typename I::V v = I::min16(I::max16(r.lo, I::zero()), I::set16(S::kMax));
        hevc_store<I, 2 * W>(dst, v);
    }
}

// uni: clip((x + 2^(13 - D)) >> (14 - D)) as a rounding multiply-high.
template <class I, int W, int D>
[[gnu::always_inline]] inline void hevc_out_uni(uint8_t *dst, HevcRow16<I> r)
{
    const typename I::V m = I::set16(1 << (D + 1));
    r.lo = I::mulhrs(r.lo, m);
    r.hi = I::mulhrs(r.hi, m);
    hevc_store_pixels<I, W, D>(dst, r);
}

// The second intermediate of one row in the Row16 layout.
template <class I, int W, int D>
[[gnu::always_inline]] inline HevcRow16<I> hevc_load_src2(const int16_t *src2)
{
    using S = HevcStrip<I, W, D>;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(src2);
    constexpr int bytes = 2 * W;
    HevcRow16<I> q;
    if constexpr (bytes > I::kBytes) {
        q.lo = I::load(p);
        q.hi = hevc_load<I, (bytes - I::kBytes <= 8 ? 8 : I::kBytes)>(p + I::kBytes);
        I::from_order(q.lo, q.hi);
    } else {
        // 6 samples read 8: src2 rows are KR_HEVC_MC_PITCH elements long, so
        // the two extra samples stay inside the row and are never used.
        q.lo = q.hi = hevc_load<I, (bytes <= 8 ? 8 : I::kBytes)>(p);
    }
    (void)sizeof(S);
    return q;
}

// bi: clip((x + src2 + 2^(14 - D)) >> (15 - D)); the saturating 16-bit sum
// never changes that result.
template <class I, int W, int D>
[[gnu::always_inline]] inline void hevc_out_bi(uint8_t *dst, HevcRow16<I> r, const int16_t *src2)
{
    const HevcRow16<I> q = hevc_load_src2<I, W, D>(src2);
    const typename I::V m = I::set16(1 << D);
    r.lo = I::mulhrs(I::adds16(r.lo, q.lo), m);
    r.hi = I::mulhrs(I::adds16(r.hi, q.hi), m);
    hevc_store_pixels<I, W, D>(dst, r);
}

// The hv values narrowed to 16 bits with saturation (put, uni, and bi
// wherever they fit).
template <class I>
[[gnu::always_inline]] inline HevcRow16<I> hevc_narrow(const HevcRow32<I> &v)
{
    return {I::packs32(v.lo[0], v.lo[1]), I::packs32(v.hi[0], v.hi[1])};
}

// bi of an hv value: the sum, rounding and shift stay in 32 bits, so that
// a second-pass value above 32767 counts in full. v holds the unshifted
// sums V: ((V >> 6) + src2 + 2^(14 - D)) >> (15 - D) is
// (V + (src2 + 2^(14 - D)) * 64) >> (21 - D), as adding a multiple of 64
// commutes with the shift. Eo: v in the order of hevc_filter_h_eo.
// The rounding term 2^(20 - D) fits a 16-bit coefficient (D >= 8).
template <class I, int W, int D, bool Eo>
[[gnu::always_inline]] inline void hevc_out_bi32(uint8_t *dst, const HevcRow32<I> &v,
                                                 const int16_t *src2)
{
    const HevcRow16<I> q = hevc_load_src2<I, W, D>(src2);
    auto out = [](typename I::V x, typename I::V w) __attribute__((always_inline)) {
        return I::template srai32<21 - D>(I::add32(x, w));
    };
    HevcRow16<I> r;
    if constexpr (Eo) {
        // 32-bit lane i of the src2 row holds samples 2i (low) and 2i + 1:
        // multiply-adds by (64, 0) and (0, 64) widen them; one more add
        // brings the rounding term.
        const typename I::V round = I::set32(1 << (20 - D));
        const typename I::V even = I::add32(I::madd(q.lo, I::set32(64)), round);
        const typename I::V odd = I::add32(I::madd(q.lo, I::set32(64 << 16)), round);
        r.lo = r.hi = hevc_eo_order<I>(I::packs32(out(v.lo[0], even), out(v.lo[1], odd)));
    } else {
        // (src2, 1) pairs by (64, 2^(20 - D)): src2 * 64 plus the rounding
        // term in one multiply-add.
        const typename I::V one = I::set16(1), k = I::set32(64 | (1 << (20 - D + 16)));
        auto w = [&](typename I::V a, bool high) __attribute__((always_inline)) {
            return I::madd(high ? I::hi16(a, one) : I::lo16(a, one), k);
        };
        r.lo = I::packs32(out(v.lo[0], w(q.lo, false)), out(v.lo[1], w(q.lo, true)));
        r.hi = I::packs32(out(v.hi[0], w(q.hi, false)), out(v.hi[1], w(q.hi, true)));
    }
    hevc_store_pixels<I, W, D>(dst, r);
}

// ------------------------------------------------------------ kernels

// The uni copy: each row's Bytes bytes unchanged, read with one load of
// Load bytes. Two rows a round share the pointer steps and the loop test
// (a copy is two instructions a row, so the loop's own work would
// otherwise cost as much as the copy; four rows a round measured no
// faster, and slower on short blocks); an odd last row follows.
template <class I, int Bytes, int Load>
[[gnu::always_inline]] inline void hevc_copy_rows(uint8_t *dst, ptrdiff_t dst_stride,
                                                  const uint8_t *src, ptrdiff_t src_stride,
                                                  int height)
{
    auto row = [&](int k) __attribute__((always_inline)) {
        hevc_store<I, Bytes>(dst + k * dst_stride, hevc_load<I, Load>(src + k * src_stride));
    };
    for (; height >= 2; height -= 2) {
        row(0);
        row(1);
        dst += 2 * dst_stride;
        src += 2 * src_stride;
    }
    if (height)
        row(0);
}

// f(phase) for each of `height` rows (at least 1), phase = the row number
// modulo P as a compile-time constant, so that a ring of P registers can
// turn without copies.
template <int P, typename F>
[[gnu::always_inline]] inline void hevc_rows(int height, F &&f)
{
    auto round = [&]<int... K>(std::integer_sequence<int, K...>) __attribute__((always_inline)) {
        return ((f(std::integral_constant<int, K>{}), --height != 0) && ...);
    };
    while (round(std::make_integer_sequence<int, P>{})) {
    }
}

// The vertical filter over a ring of T source rows: at phase P tap k is
// slot (P + k) % T. row(v) takes each filtered row and moves src (the
// caller's pointer, read here by reference) on by one row.
template <class I, int Load, int W, int D, int T, int B, typename Row>
[[gnu::always_inline]] inline void hevc_filter_v_rows(const uint8_t *const &src,
                                                      ptrdiff_t src_stride, int height,
                                                      const int8_t *vf, Row &&row)
{
    const HevcCoefs<I, T> c(vf);
    typename I::V s[T];
#pragma GCC unroll 8
    for (int k = 0; k < T - 1; k++)
        s[k] = hevc_load<I, Load>(src + (k - B) * src_stride);
    hevc_rows<T>(height, [&](auto phase) __attribute__((always_inline)) {
        constexpr int P = decltype(phase)::value;
        s[(P + T - 1) % T] = hevc_load<I, Load>(src + (T - 1 - B) * src_stride);
        typename I::V taps[T];
#pragma GCC unroll 8
        for (int k = 0; k < T; k++)
            taps[k] = s[(P + k) % T];
        row(hevc_filter<I, W, D, T>(taps, c));
    });
}

// The two passes of hv: row(v) takes each output row as the 32-bit
// second-pass sums (hevc_filter_v32; >> 6 with Shift; at depths 10 and 12
// in the order of hevc_filter_h_eo) and moves src (the caller's pointer,
// read here by reference) on by one row.
//
// Each source row is filtered once. Before output row r the rings hold
// first-pass rows r - B + N - 1 .. r - B + T - 2 and the pairs of rows m,
// m + N for m = r - B .. r - B + N - 2 (N = T/2), each in slot (m + B) % N;
// row r adds row r - B + T - 1 in the place of row r - B + N - 1 and their
// pair in the place of pair r - B - 1.
template <class I, int W, int D, int T, int B, bool Shift, typename Row>
[[gnu::always_inline]] inline void hevc_filter_hv_rows(const uint8_t *const &src,
                                                       ptrdiff_t src_stride, int height,
                                                       const int8_t *hf, const int8_t *vf,
                                                       Row &&row)
{
    using Row16 = HevcRow16<I>;
    constexpr int N = T / 2;
    const HevcCoefs<I, T> ch(hf), cv(vf, true);
    auto first = [&](const uint8_t *p) __attribute__((always_inline)) {
        if constexpr (D > 8)
            return hevc_filter_h_eo<I, W, D, T>(p, ch);
        else
            return hevc_filter_h<I, W, D, T>(p, ch);
    };
    Row16 rows[N];
    HevcPair<I> ring[N];
#pragma GCC unroll 4
    for (int k = 0; k < N; k++)
        rows[k] = first(src + (k - B) * src_stride);
#pragma GCC unroll 4
    for (int k = 0; k < N - 1; k++) {
        const Row16 r = first(src + (k + N - B) * src_stride);
        ring[k] = hevc_pair<I, W, D>(rows[k], r);
        rows[k] = r;
    }
    hevc_rows<N>(height, [&](auto phase) __attribute__((always_inline)) {
        constexpr int P = decltype(phase)::value;
        const Row16 r = first(src + (T - 1 - B) * src_stride);
        ring[(P + N - 1) % N] = hevc_pair<I, W, D>(rows[(P + N - 1) % N], r);
        rows[(P + N - 1) % N] = r;
        row(hevc_filter_v32<I, W, D, T, P, Shift>(ring, cv));
    });
}

// Bi32: bi of an hv value that may exceed int16 (hevc_out_bi32).
enum class HevcOut { Put, Uni, Bi, Bi32 };
constexpr HevcOut HevcOut_put = HevcOut::Put, HevcOut_uni = HevcOut::Uni;

// One strip: height rows of W samples. dst is int16 (put, rows dst_stride
// bytes apart) or pixels; src2 only for bi.
template <class I, class Fam, HevcOut Out, int W, int D>
[[gnu::always_inline]] inline void hevc_mc_strip(uint8_t *dst, ptrdiff_t dst_stride,
                                                 const uint8_t *src, ptrdiff_t src_stride,
                                                 const int16_t *src2, int height,
                                                 const int8_t *hf, const int8_t *vf)
{
    using S = HevcStrip<I, W, D>;
    using Row16 = HevcRow16<I>;
    constexpr int T = Fam::kTaps, B = Fam::kBefore;
    nx_assert2(height >= 1);
    auto emit = [&](Row16 r) __attribute__((always_inline)) {
        if constexpr (Out == HevcOut::Put)
            hevc_out_put<I, W, D>(dst, r);
        else if constexpr (Out == HevcOut::Uni)
            hevc_out_uni<I, W, D>(dst, r);
        else
            hevc_out_bi<I, W, D>(dst, r, src2);
    };
    auto next = [&]() __attribute__((always_inline)) {
        dst += dst_stride;
        src += src_stride;
        if constexpr (Out == HevcOut::Bi || Out == HevcOut::Bi32)
            src2 += KR_HEVC_MC_PITCH;
    };
    static_assert(Out != HevcOut::Bi32 || Fam::kDir == HevcDir::HV);

    if constexpr (Fam::kDir == HevcDir::None && Out == HevcOut::Uni) {
        hevc_copy_rows<I, S::kRowBytes, S::kLoad>(dst, dst_stride, src, src_stride, height);
    } else if constexpr (Fam::kDir == HevcDir::None) {
        do {
            emit(hevc_copy_row<I, W, D>(src));
            next();
        } while (--height);
    } else if constexpr (Fam::kDir == HevcDir::H) {
        const HevcCoefs<I, T> c(hf);
        do {
            emit(hevc_filter_h<I, W, D, T>(src, c));
            next();
        } while (--height);
    } else if constexpr (Fam::kDir == HevcDir::V) {
        hevc_filter_v_rows<I, S::kLoad, W, D, T, B>(src, src_stride, height, vf,
                                                    [&](Row16 r) __attribute__((always_inline)) {
                                                        emit(r);
                                                        next();
                                                    });
    } else {
        constexpr bool eo = D > 8;
        auto row = [&](const HevcRow32<I> &v) __attribute__((always_inline)) {
            if constexpr (Out == HevcOut::Bi32) {
                hevc_out_bi32<I, W, D, eo>(dst, v, src2);
            } else {
                Row16 r = hevc_narrow<I>(v);
                if constexpr (eo)
                    r.lo = r.hi = hevc_eo_order<I>(r.lo);
                emit(r);
            }
            next();
        };
        hevc_filter_hv_rows<I, W, D, T, B, Out != HevcOut::Bi32>(src, src_stride, height, hf, vf,
                                                                 row);
    }
    I::vzeroupper();
}

// The bi kernels take positions; the strips take the filter rows.
template <class I, class Fam, int W, int D>
void hevc_mc_bi(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
                const int16_t *src2, int height, intptr_t mx, intptr_t my)
{
    // Only the positions of the filtered directions are read.
    constexpr bool fh = Fam::kDir == HevcDir::H || Fam::kDir == HevcDir::HV;
    constexpr bool fv = Fam::kDir == HevcDir::V || Fam::kDir == HevcDir::HV;
    [[maybe_unused]] constexpr int n = Fam::kTaps == 8 ? 4 : 8;
    nx_assert2((!fh || (mx > 0 && mx < n)) && (!fv || (my > 0 && my < n)));
    const int8_t *hf = nullptr, *vf = nullptr;
    if constexpr (Fam::kTaps == 8) {
        hf = fh ? kr_hevc_luma_filters[mx] : nullptr;
        vf = fv ? kr_hevc_luma_filters[my] : nullptr;
    } else if constexpr (Fam::kTaps == 4) {
        hf = fh ? kr_hevc_chroma_filters[mx] : nullptr;
        vf = fv ? kr_hevc_chroma_filters[my] : nullptr;
    }
    // The hv value exceeds int16 only at the 8-tap half-sample pair (2, 2):
    // everywhere else its saturating narrowing is exact and the sum with
    // src2 can stay in 16 bits.
    if constexpr (Fam::kDir == HevcDir::HV && Fam::kTaps == 8) {
        if (mx == 2 && my == 2) {
            hevc_mc_strip<I, Fam, HevcOut::Bi32, W, D>(dst, dst_stride, src, src_stride, src2,
                                                       height, hf, vf);
            return;
        }
    }
    hevc_mc_strip<I, Fam, HevcOut::Bi, W, D>(dst, dst_stride, src, src_stride, src2, height, hf,
                                             vf);
}

}  // namespace

// Definitions of the listed kernels (hevc_mc_x86.h) for the including
// file, which names its operations HevcIsa_<level>.
#define KR_HEVC_MC_DEFINE_STRIP(variant, fam, w, d, level)                                    \
    void KR_HEVC_MC_STRIP_NAME(variant, fam, w, d, level)(                                    \
        KR_HEVC_MC_STRIP_DST_##variant *dst, ptrdiff_t dst_stride, const uint8_t *src,        \
        ptrdiff_t src_stride, int height, const int8_t *hfilter, const int8_t *vfilter, int)  \
    {                                                                                         \
        hevc_mc_strip<HevcIsa_##level, HevcFam_##fam, HevcOut_##variant, w, d>(               \
            reinterpret_cast<uint8_t *>(dst), dst_stride, src, src_stride, nullptr, height,   \
            hfilter, vfilter);                                                                \
    }
#define KR_HEVC_MC_DEFINE_BI(fam, name, w, d, level)                                          \
    void KR_HEVC_MC_BI_NAME(name, w, d, level)(uint8_t *dst, ptrdiff_t dst_stride,             \
                                               const uint8_t *src, ptrdiff_t src_stride,      \
                                               const int16_t *src2, int height, intptr_t mx,  \
                                               intptr_t my, int)                              \
    {                                                                                         \
        hevc_mc_bi<HevcIsa_##level, HevcFam_##fam, w, d>(dst, dst_stride, src, src_stride,     \
                                                         src2, height, mx, my);               \
    }

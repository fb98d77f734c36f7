// The 128-bit horizontal scalers as one template over the source depth,
// the intermediate width, the filter-size class and the instruction level.
// Included only by the per-level files, each built with its own flags.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "libpxscale/x86/scale_x86.h"

namespace {

// Filter-size classes: 4 and 8 taps, and the two open classes by N mod 8.
enum HscaleClass { kFs4 = 4, kFs8 = 8, kFsX4 = -4, kFsX8 = -8 };
// Levels differ only in the 19-bit bound.
enum HscaleLevel { kSse2 = 2, kSsse3 = 3, kSse4 = 4 };

// The first tap of an output at position p. Taps are then addressed from
// this pointer by constant offsets, which fold into the loads' addresses.
template <int InDepth>
inline const uint8_t *row_at(const uint8_t *src, int p)
{
    return src + ptrdiff_t(p) * (InDepth == 8 ? 1 : 2);
}

// Taps j .. j + 7 of a row as signed 16-bit values; 16-bit sources are
// moved down by 32768 (the bias is added back after the sum).
template <int InDepth>
inline __m128i load8(const uint8_t *row, int j)
{
    if constexpr (InDepth == 8) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + j));
        return _mm_unpacklo_epi8(b, _mm_setzero_si128());
    } else {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 2 * j));
        if constexpr (InDepth == 16)
            return _mm_xor_si128(w, _mm_set1_epi16(int16_t(0x8000)));
        return w;
    }
}

// Eight coefficients; the aligned load folds into the multiply.
template <bool Aligned>
inline __m128i load_coef(const int16_t *c)
{
    if constexpr (Aligned)
        return _mm_load_si128(reinterpret_cast<const __m128i *>(c));
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(c));
}

// Four taps from each of two rows as words: a's, then b's (the order of
// their coefficients in the bank).
template <int InDepth>
inline __m128i load4x2(const uint8_t *ra, const uint8_t *rb)
{
    if constexpr (InDepth == 8) {
        int32_t a, b;
        __builtin_memcpy(&a, ra, 4);
        __builtin_memcpy(&b, rb, 4);
        return _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b)),
                                 _mm_setzero_si128());
    } else {
        const __m128i w =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(ra)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rb)));
        if constexpr (InDepth == 16)
            return _mm_xor_si128(w, _mm_set1_epi16(int16_t(0x8000)));
        return w;
    }
}

// The partial sums (four 32-bit lanes) of one output of 8m taps (Taps, or
// n when Taps is 0). 8-bit rows take sixteen taps per load.
template <int InDepth, int Taps, bool Aligned>
[[gnu::always_inline]] inline __m128i row_partials(const uint8_t *row, const int16_t *coef,
                                                   int n)
{
    const int taps = Taps ? Taps : n;
    auto c8 = [&](int j) { return load_coef<Aligned>(coef + j); };
    __m128i acc = _mm_setzero_si128();
    int j = 0;
    if constexpr (InDepth == 8) {
        const __m128i z = _mm_setzero_si128();
#pragma GCC unroll 2
        for (; j + 16 <= taps; j += 16) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + j));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(b, z), c8(j)));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpackhi_epi8(b, z), c8(j + 8)));
        }
    }
#pragma GCC unroll 4
    for (; j < taps; j += 8)
        acc = _mm_add_epi32(acc, _mm_madd_epi16(load8<InDepth>(row, j), c8(j)));
    return acc;
}

// Lanes of x and y picked as _mm_shuffle_ps picks them: two of x, two of y.
template <int Imm>
inline __m128i pick_lanes(__m128i x, __m128i y)
{
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y), Imm));
}

// Lane i of the result: the sum of lanes 2i and 2i + 1 of (a, b).
inline __m128i pair_sums(__m128i a, __m128i b)
{
    constexpr int kEven = _MM_SHUFFLE(2, 0, 2, 0), kOdd = _MM_SHUFFLE(3, 1, 3, 1);
    return _mm_add_epi32(pick_lanes<kEven>(a, b), pick_lanes<kOdd>(a, b));
}

// Lane i of the result: the sum of the four lanes of a_i, by shuffles and
// adds (horizontal adds are slow on many cores).
inline __m128i reduce4(__m128i a0, __m128i a1, __m128i a2, __m128i a3)
{
    constexpr int kLo = _MM_SHUFFLE(1, 0, 1, 0), kHi = _MM_SHUFFLE(3, 2, 3, 2);
    const __m128i t0 = _mm_add_epi32(pick_lanes<kLo>(a0, a1), pick_lanes<kHi>(a0, a1));
    const __m128i t1 = _mm_add_epi32(pick_lanes<kLo>(a2, a3), pick_lanes<kHi>(a2, a3));
    return pair_sums(t0, t1);
}

// The sums of two outputs a and b of 8m + 4 taps (m from Taps, or from n
// when Taps is 0) as lanes a, a, b, b. The registers follow the bank's
// order, a's taps then b's, so every coefficient load is a plain one:
// a's first 8m taps, a's last four beside b's first four, b's other 8m.
template <int InDepth, int Taps, bool Aligned>
[[gnu::always_inline]] inline __m128i pair_partials(const uint8_t *ra, const uint8_t *rb,
                                                    const int16_t *c, int n)
{
    const int m = (Taps ? Taps : n) / 8;
    auto cf = [&](int j) { return load_coef<Aligned>(c + j); };
    __m128i a = _mm_madd_epi16(load8<InDepth>(ra, 0), cf(0));
    __m128i b = _mm_madd_epi16(load8<InDepth>(rb, 4), cf(8 * m + 8));
#pragma GCC unroll 4
    for (int j = 1; j < m; j++) {
        a = _mm_add_epi32(a, _mm_madd_epi16(load8<InDepth>(ra, 8 * j), cf(8 * j)));
        b = _mm_add_epi32(b, _mm_madd_epi16(load8<InDepth>(rb, 4 + 8 * j), cf(8 * m + 8 + 8 * j)));
    }
    const __m128i mid = _mm_madd_epi16(
        load4x2<InDepth>(row_at<InDepth>(ra, 8 * m), rb), cf(8 * m));
    constexpr int kLo = _MM_SHUFFLE(1, 0, 1, 0), kHi = _MM_SHUFFLE(3, 2, 3, 2);
    return _mm_add_epi32(_mm_add_epi32(pick_lanes<kLo>(a, b), pick_lanes<kHi>(a, b)), mid);
}

template <int Level>
inline __m128i min_19bit(__m128i v)
{
    const __m128i top = _mm_set1_epi32(524287);
    if constexpr (Level >= kSse4) {
        return _mm_min_epi32(v, top);
    } else {
        const __m128i over = _mm_cmpgt_epi32(v, top);
        return _mm_or_si128(_mm_and_si128(over, top), _mm_andnot_si128(over, v));
    }
}

// The sums of the four outputs i .. i + 3, shifted to the output scale
// (always inlined: the callers' two steps a loop pass must stay one body).
template <int InDepth, int OutBits, int Fs, int Taps, bool Aligned>
[[gnu::always_inline]] inline __m128i step_sums(const uint8_t *src, const int16_t *filter,
                                                const int32_t *pos, int i, int n)
{
    constexpr int kShift = OutBits == 15 ? InDepth - 1 : InDepth - 5;
    const int taps = Fs == kFs4 ? 4 : Fs == kFs8 ? 8 : Taps ? Taps : n;
    const int16_t *c = filter + int64_t(i) * taps;
    // The four positions by two 64-bit loads (fewer loads than four).
    int64_t pp[2];
    __builtin_memcpy(pp, pos + i, sizeof(pp));
    const uint8_t *const r[4] = {
        row_at<InDepth>(src, int32_t(pp[0])), row_at<InDepth>(src, int32_t(pp[0] >> 32)),
        row_at<InDepth>(src, int32_t(pp[1])), row_at<InDepth>(src, int32_t(pp[1] >> 32))};
    __m128i s;
    if constexpr (Fs == kFs4) {
        // Two outputs per multiply: lanes a, a, b, b.
        auto cf = [&](int j) { return load_coef<Aligned>(c + j); };
        s = pair_sums(_mm_madd_epi16(load4x2<InDepth>(r[0], r[1]), cf(0)),
                      _mm_madd_epi16(load4x2<InDepth>(r[2], r[3]), cf(8)));
    } else if constexpr (Fs == kFsX4) {
        auto pair = [&](int k) {
            return pair_partials<InDepth, Taps, Aligned>(r[k], r[k + 1], c + k * taps, taps);
        };
        s = pair_sums(pair(0), pair(2));
    } else {
        constexpr int kTaps = Fs == kFs8 ? 8 : Taps;
        s = reduce4(row_partials<InDepth, kTaps, Aligned>(r[0], c, taps),
                    row_partials<InDepth, kTaps, Aligned>(r[1], c + taps, taps),
                    row_partials<InDepth, kTaps, Aligned>(r[2], c + 2 * taps, taps),
                    row_partials<InDepth, kTaps, Aligned>(r[3], c + 3 * taps, taps));
    }
    if constexpr (InDepth == 16)
        s = _mm_add_epi32(s, _mm_set1_epi32(32768 * 16384));
    return _mm_srai_epi32(s, kShift);
}

// Four outputs per step; the step past W reads the spare filter rows and
// writes at most three values past W - 1 into the line's padding. 15-bit
// lines of 8-bit rows (the hot case; others keep the code small) pack two
// steps with one pack and store.
template <int InDepth, int OutBits, int Fs, int Level, int Taps, bool Aligned>
void hscale_steps(int16_t *dst, int w, const uint8_t *src, const int16_t *filter,
                  const int32_t *pos, int n)
{
    auto sums = [&](int at) __attribute__((always_inline)) {
        return step_sums<InDepth, OutBits, Fs, Taps, Aligned>(src, filter, pos, at, n);
    };
    int i = 0;
    if constexpr (OutBits == 15) {
        if constexpr (InDepth == 8) {
            for (; i + 4 < w; i += 8) {
                const __m128i lo = sums(i), hi = sums(i + 4);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packs_epi32(lo, hi));
            }
        }
        for (; i < w; i += 4) {
            const __m128i s = sums(i);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + i), _mm_packs_epi32(s, s));
        }
    } else {
        for (; i < w; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(reinterpret_cast<int32_t *>(dst) + i),
                             min_19bit<Level>(sums(i)));
    }
}

// The open classes run their common sizes with the taps unrolled.
template <int InDepth, int OutBits, int Fs, int Level, bool Aligned>
void hscale_sizes(int16_t *dst, int w, const uint8_t *src, const int16_t *filter,
                  const int32_t *pos, int n)
{
    if constexpr (Fs == kFsX4) {
        if (n == 12)
            return hscale_steps<InDepth, OutBits, Fs, Level, 12, Aligned>(dst, w, src, filter,
                                                                           pos, n);
    } else if constexpr (Fs == kFsX8) {
        if (n == 16)
            return hscale_steps<InDepth, OutBits, Fs, Level, 16, Aligned>(dst, w, src, filter,
                                                                           pos, n);
    }
    hscale_steps<InDepth, OutBits, Fs, Level, 0, Aligned>(dst, w, src, filter, pos, n);
}

// Every coefficient load of a step starts a multiple of eight entries into
// the bank: with the bank on a 16-byte boundary (as the allocator gives it)
// they are aligned. Only 8-bit sources, the common case, get that copy.
template <int InDepth, int OutBits, int Fs, int Level>
void hscale_x86(const PXScaler *, int16_t *dst, int w, const uint8_t *src, const int16_t *filter,
                const int32_t *pos, int n)
{
    if constexpr (InDepth == 8) {
        if (!(reinterpret_cast<uintptr_t>(filter) & 15))
            return hscale_sizes<InDepth, OutBits, Fs, Level, true>(dst, w, src, filter, pos, n);
    }
    hscale_sizes<InDepth, OutBits, Fs, Level, false>(dst, w, src, filter, pos, n);
}

}  // namespace

// Named members of one level: every depth, both widths and every class.
#define PXS_HSCALE_MEMBER(in, out, fs, cls, lvl, level)                                          \
    void pxs_hscale_##in##to##out##_##fs##_##lvl(const PXScaler *c, int16_t *dst, int w,         \
                                                  const uint8_t *src, const int16_t *filter,     \
                                                  const int32_t *pos, int n)                     \
    {                                                                                            \
        hscale_x86<in, out, cls, level>(c, dst, w, src, filter, pos, n);                         \
    }
#define PXS_HSCALE_CLASSES(in, out, lvl, level)            \
    PXS_HSCALE_MEMBER(in, out, 4, kFs4, lvl, level)        \
    PXS_HSCALE_MEMBER(in, out, 8, kFs8, lvl, level)        \
    PXS_HSCALE_MEMBER(in, out, X4, kFsX4, lvl, level)      \
    PXS_HSCALE_MEMBER(in, out, X8, kFsX8, lvl, level)
#define PXS_HSCALE_DEPTHS(out, lvl, level)     \
    PXS_HSCALE_CLASSES(8, out, lvl, level)     \
    PXS_HSCALE_CLASSES(9, out, lvl, level)     \
    PXS_HSCALE_CLASSES(10, out, lvl, level)    \
    PXS_HSCALE_CLASSES(12, out, lvl, level)    \
    PXS_HSCALE_CLASSES(14, out, lvl, level)    \
    PXS_HSCALE_CLASSES(16, out, lvl, level)

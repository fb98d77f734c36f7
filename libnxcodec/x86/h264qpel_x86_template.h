// H.264 luma quarter-sample prediction in SSE2 intrinsics (SSSE3 where the
// Isa argument asks for byte alignment), written once over bit depth (8 or
// 10), block width (4, 8, 16) and op (put or average), and instantiated by
// each instruction-set file for the entries it owns.
//
// Every value is worked in 16-bit lanes, eight to a register; a 16-wide row
// is two such chunks, a 4-wide row the low half of one (4-byte or 8-byte
// loads, so nothing right of the block is touched). Loads and stores are
// unaligned throughout; the 16-byte alignment that 8- and 16-wide callers
// give is only asserted.
//
// What a block reads: one-pass filters rows -2 .. w+2 or columns -2 .. w+2
// of their direction; the centre first pass and the 8-bit SSSE3 horizontal
// filter reach column w+5 (whole 8-sample groups from column -2).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libnxutil/nxassert.h"

namespace {

enum class QpelIsa { Sse2, Ssse3 };

template <int Depth>
constexpr int kQpelBytes = Depth > 8 ? 2 : 1;
template <int Depth>
constexpr int kQpelMax = (1 << Depth) - 1;
// The centre intermediate holds the vertical sums plus this, in 16 bits:
// at 8 bits the rounding term of a vertical half sample, at 10 bits an
// offset that brings -10230 .. 42966 into the signed range.
template <int Depth>
constexpr int kQpelBias = Depth > 8 ? -20 * 1023 : 16;
// Chunks of eight lanes per row, and lanes used in each.
template <int W>
constexpr int kChunks = W > 8 ? 2 : 1;
template <int W>
constexpr int kLanes = W > 8 ? 8 : W;
// Groups of 8 columns from column -2 that cover columns -2 .. w+2 in the
// centre intermediate (the last reaches w+5), and its row pitch.
template <int W>
constexpr int kTempGroups = (W + 12) / 8;
template <int W>
constexpr int kTempPitch = 8 * kTempGroups<W>;

inline void check_alignment(const uint8_t *dst, ptrdiff_t stride, int row_bytes)
{
    // Wide rows come 16-byte aligned from the decoder; nothing here needs it.
    nx_assert2(row_bytes < 16 ||
               ((reinterpret_cast<uintptr_t>(dst) | static_cast<uintptr_t>(stride)) & 15) == 0);
    (void)dst, (void)stride, (void)row_bytes;
}

// ---------------------------------------------------------------- rows

// N samples (4 or 8) at p, widened to 16-bit lanes.
template <int Depth, int N>
inline __m128i load_px(const uint8_t *p)
{
    if constexpr (Depth == 8) {
        __m128i v;
        if constexpr (N == 4) {
            int32_t w;
            memcpy(&w, p, 4);
            v = _mm_cvtsi32_si128(w);
        } else {
            v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        }
        return _mm_unpacklo_epi8(v, _mm_setzero_si128());
    } else if constexpr (N == 4) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    } else {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    }
}

// A whole row of W samples into kChunks<W> registers.
template <int Depth, int W>
inline void load_row(const uint8_t *p, __m128i *v)
{
    if constexpr (Depth == 8 && W == 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        v[0] = _mm_unpacklo_epi8(b, _mm_setzero_si128());
        v[1] = _mm_unpackhi_epi8(b, _mm_setzero_si128());
    } else {
        for (int c = 0; c < kChunks<W>; c++)
            v[c] = load_px<Depth, kLanes<W>>(p + c * 8 * kQpelBytes<Depth>);
    }
}

// Stores a row of W samples (lanes already in range), or for Avg the
// rounding-up average of them and what dst holds.
template <int Depth, bool Avg, int W>
inline void store_row(uint8_t *p, const __m128i *v)
{
    if constexpr (Depth == 8) {
        __m128i b = _mm_packus_epi16(v[0], W == 16 ? v[1] : v[0]);
        if constexpr (W == 16) {
            if constexpr (Avg)
                b = _mm_avg_epu8(b, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p), b);
        } else if constexpr (W == 8) {
            if constexpr (Avg)
                b = _mm_avg_epu8(b, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p), b);
        } else {
            if constexpr (Avg) {
                int32_t d;
                memcpy(&d, p, 4);
                b = _mm_avg_epu8(b, _mm_cvtsi32_si128(d));
            }
            const int32_t w = _mm_cvtsi128_si32(b);
            memcpy(p, &w, 4);
        }
    } else {
        for (int c = 0; c < kChunks<W>; c++) {
            uint8_t *q = p + c * 16;
            __m128i x = v[c];
            if constexpr (W == 4) {
                if constexpr (Avg)
                    x = _mm_avg_epu16(x, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(q)));
                _mm_storel_epi64(reinterpret_cast<__m128i *>(q), x);
            } else {
                if constexpr (Avg)
                    x = _mm_avg_epu16(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(q), x);
            }
        }
    }
}

template <int Depth>
inline __m128i clip_px(__m128i v)
{
    return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(kQpelMax<Depth>));
}

// ------------------------------------------------------------ arithmetic

// clip((F + 16) >> 5) of the six taps t[0..5] (columns or rows -2 .. 3).
template <int Depth>
inline __m128i half_sample(const __m128i *t)
{
    const __m128i e = _mm_add_epi16(t[0], t[5]);
    const __m128i a = _mm_add_epi16(t[1], t[4]);
    const __m128i b = _mm_add_epi16(t[2], t[3]);
    if constexpr (Depth == 8) {
        // F in -2550 .. 10710 fits 16 bits as it stands.
        __m128i f = _mm_sub_epi16(_mm_slli_epi16(b, 2), a);
        f = _mm_add_epi16(_mm_add_epi16(f, _mm_slli_epi16(f, 2)), e);
        f = _mm_add_epi16(f, _mm_set1_epi16(16));
        return clip_px<8>(_mm_srai_epi16(f, 5));
    } else {
        // F reaches 42966: divide in steps that stay in range and lose only
        // bits the last shift drops.
        const __m128i u = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(e, _mm_set1_epi16(16)), a), 2);
        const __m128i v = _mm_add_epi16(_mm_sub_epi16(u, a), b);
        const __m128i w = _mm_add_epi16(_mm_srai_epi16(v, 2), b);
        return clip_px<10>(_mm_srai_epi16(w, 1));
    }
}

// F + kQpelBias, modulo 2^16 (exact: the result fits).
template <int Depth>
inline __m128i biased_sum(const __m128i *t)
{
    const __m128i e = _mm_add_epi16(t[0], t[5]);
    const __m128i a = _mm_add_epi16(t[1], t[4]);
    const __m128i b = _mm_add_epi16(t[2], t[3]);
    __m128i f = _mm_sub_epi16(_mm_slli_epi16(b, 2), a);
    f = _mm_add_epi16(_mm_add_epi16(f, _mm_slli_epi16(f, 2)), e);
    return _mm_add_epi16(f, _mm_set1_epi16((int16_t)kQpelBias<Depth>));
}

// The half sample of one column from its biased vertical sum.
template <int Depth>
inline __m128i half_from_biased(__m128i t)
{
    if constexpr (Depth == 8) {
        return clip_px<8>(_mm_srai_epi16(t, 5));
    } else {
        // T + 20460 + 16 + 511 * 32 lies in 6138 .. 59334: an unsigned shift
        // then gives ((F + 16) >> 5) + 511.
        const __m128i u = _mm_srli_epi16(_mm_add_epi16(t, _mm_set1_epi16(-28708)), 5);
        return clip_px<10>(_mm_sub_epi16(u, _mm_set1_epi16(511)));
    }
}

// The centre sample from the six biased sums of its row, k[0..5] being
// columns j-2 .. j+3 of lane j.
inline __m128i centre_sample_8(const __m128i *k)
{
    // (a - 5b + 20c) / 1024 by shifts: the bias 16 of every sum adds exactly
    // the rounding term 512. Where the saturating steps clamp, the true
    // result is below 0 or above 255 as well, so every input gives the
    // portable value (wrapping there instead would not).
    const __m128i a = _mm_add_epi16(k[0], k[5]);
    const __m128i b = _mm_add_epi16(k[1], k[4]);
    const __m128i c = _mm_add_epi16(k[2], k[3]);
    const __m128i u = _mm_srai_epi16(_mm_sub_epi16(a, b), 2);
    const __m128i v = _mm_adds_epi16(_mm_subs_epi16(u, b), c);
    const __m128i w = _mm_add_epi16(_mm_srai_epi16(v, 2), c);
    return clip_px<8>(_mm_srai_epi16(w, 6));
}

// ------------------------------------------------------------- the taps

// The six horizontal taps of output chunk c (samples 8c ..) of a row.
template <int Depth, QpelIsa Isa, int W>
inline void horizontal_taps(const uint8_t *row, int c, __m128i *t)
{
    constexpr int B = kQpelBytes<Depth>;
    const uint8_t *p = row + (8 * c - 2) * B;
#if defined(__SSSE3__)
    if constexpr (Isa == QpelIsa::Ssse3 && W >= 8) {
        __m128i lo, hi;
        if constexpr (Depth == 8) {
            // Columns -2 .. 13 of the chunk in one load.
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            lo = _mm_unpacklo_epi8(b, _mm_setzero_si128());
            hi = _mm_unpackhi_epi8(b, _mm_setzero_si128());
        } else {
            // Columns -2 .. 5 and 3 .. 10, the second moved down to 6 .. 10.
            lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            hi = _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 5 * B)), 6);
        }
        t[0] = lo;
        t[1] = _mm_alignr_epi8(hi, lo, 2);
        t[2] = _mm_alignr_epi8(hi, lo, 4);
        t[3] = _mm_alignr_epi8(hi, lo, 6);
        t[4] = _mm_alignr_epi8(hi, lo, 8);
        t[5] = _mm_alignr_epi8(hi, lo, 10);
        return;
    }
#else
    static_assert(Isa == QpelIsa::Sse2, "SSSE3 forms need an SSSE3 build");
#endif
    static_assert(Isa == QpelIsa::Sse2 || W >= 8, "no SSSE3 form of 4-wide rows");
    for (int k = 0; k < 6; k++)
        t[k] = load_px<Depth, kLanes<W>>(p + k * B);
}

// ------------------------------------------------------------ the passes

// Horizontal half samples of W x W; with Blend, averaged with the block at
// second (row pitch second_stride) before the op.
template <int Depth, QpelIsa Isa, bool Avg, int W, bool Blend>
void h_pass(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
            const uint8_t *second, ptrdiff_t second_stride)
{
    for (int y = 0; y < W; y++) {
        __m128i out[2], t[6];
        for (int c = 0; c < kChunks<W>; c++) {
            horizontal_taps<Depth, Isa, W>(src, c, t);
            out[c] = half_sample<Depth>(t);
        }
        if constexpr (Blend) {
            __m128i s[2];
            load_row<Depth, W>(second, s);
            for (int c = 0; c < kChunks<W>; c++)
                out[c] = _mm_avg_epu16(out[c], s[c]);
            second += second_stride;
        }
        store_row<Depth, Avg, W>(dst, out);
        src += src_stride;
        dst += dst_stride;
    }
}

// Vertical half samples of W x W from rows -2 .. W+2 of src (row pitch
// src_stride), six rows held in registers; with Blend, averaged with the
// block at second (row pitch src_stride as well).
template <int Depth, bool Avg, int W, bool Blend>
void v_pass(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
            const uint8_t *second)
{
    constexpr int K = kChunks<W>;
    __m128i r[6][2];
    const uint8_t *p = src - 2 * src_stride;
    for (int i = 0; i < 5; i++, p += src_stride)
        load_row<Depth, W>(p, r[i]);
    for (int y = 0; y < W; y++, p += src_stride) {
        load_row<Depth, W>(p, r[5]);
        __m128i out[2];
        for (int c = 0; c < K; c++) {
            const __m128i t[6] = {r[0][c], r[1][c], r[2][c], r[3][c], r[4][c], r[5][c]};
            out[c] = half_sample<Depth>(t);
        }
        if constexpr (Blend) {
            __m128i s[2];
            load_row<Depth, W>(second, s);
            for (int c = 0; c < K; c++)
                out[c] = _mm_avg_epu16(out[c], s[c]);
            second += src_stride;
        }
        store_row<Depth, Avg, W>(dst, out);
        dst += dst_stride;
        for (int i = 0; i < 5; i++)
            for (int c = 0; c < K; c++)
                r[i][c] = r[i + 1][c];
    }
}

// Centre, first pass: biased vertical sums of columns -2 .. w+5 for the W
// output rows, rows kTempPitch<W> elements apart.
template <int Depth, int W>
void centre_pass1(int16_t *tmp, const uint8_t *src, ptrdiff_t stride)
{
    constexpr int B = kQpelBytes<Depth>;
    // At width 4 the last group is 4 wide.
    constexpr int groups = kTempGroups<W>;
    for (int g = 0; g < groups; g++) {
        const uint8_t *p = src - 2 * stride + (8 * g - 2) * B;
        constexpr int last_lanes = W == 4 ? 4 : 8;
        const bool narrow = g == groups - 1 && last_lanes == 4;
        __m128i r[6];
        auto load = [&](const uint8_t *q) {
            return narrow ? load_px<Depth, 4>(q) : load_px<Depth, 8>(q);
        };
        for (int i = 0; i < 5; i++, p += stride)
            r[i] = load(p);
        int16_t *t = tmp + 8 * g;
        for (int y = 0; y < W; y++, p += stride, t += kTempPitch<W>) {
            r[5] = load(p);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(t), biased_sum<Depth>(r));
            for (int i = 0; i < 5; i++)
                r[i] = r[i + 1];
        }
    }
}

// The six shifted rows of sums for output chunk c of one intermediate row.
template <QpelIsa Isa>
inline void centre_taps(const int16_t *row, int c, __m128i *k)
{
    const int16_t *p = row + 8 * c;
#if defined(__SSSE3__)
    if constexpr (Isa == QpelIsa::Ssse3) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8));
        k[0] = lo;
        k[1] = _mm_alignr_epi8(hi, lo, 2);
        k[2] = _mm_alignr_epi8(hi, lo, 4);
        k[3] = _mm_alignr_epi8(hi, lo, 6);
        k[4] = _mm_alignr_epi8(hi, lo, 8);
        k[5] = _mm_alignr_epi8(hi, lo, 10);
        return;
    }
#endif
    for (int i = 0; i < 6; i++)
        k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
}

// 10-bit centre samples of one chunk: the six taps in 32 bits by multiply-
// adds of neighbouring pairs, even and odd outputs apart.
inline __m128i centre_row_10(const int16_t *p)
{
    auto at = [p](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)); };
    const __m128i c15 = _mm_set1_epi32((int)(0xfffb0001u));  // pairs (1, -5)
    const __m128i c20 = _mm_set1_epi16(20);
    const __m128i c51 = _mm_set1_epi32(0x0001fffb);           // pairs (-5, 1)
    const __m128i round = _mm_set1_epi32(20460 * 32 + 512);
    auto sum = [&](int o) {
        __m128i s = _mm_add_epi32(_mm_madd_epi16(at(o), c15), _mm_madd_epi16(at(o + 2), c20));
        s = _mm_add_epi32(s, _mm_madd_epi16(at(o + 4), c51));
        return _mm_srai_epi32(_mm_add_epi32(s, round), 10);
    };
    const __m128i even = _mm_packs_epi32(sum(0), sum(0));
    const __m128i odd = _mm_packs_epi32(sum(1), sum(1));
    return clip_px<10>(_mm_unpacklo_epi16(even, odd));
}

enum class CentreBlend { None, Second, ColumnHalf };

// Centre, second pass over W rows of the intermediate. Blend Second
// averages with the block at second (row pitch second_stride); ColumnHalf
// with the vertical half sample of column 0 (Col 0) or 1 (Col 1), read back
// from the intermediate.
template <int Depth, QpelIsa Isa, bool Avg, int W, CentreBlend Blend, int Col = 0>
void centre_pass2(uint8_t *dst, ptrdiff_t stride, const int16_t *tmp, const uint8_t *second,
                  ptrdiff_t second_stride)
{
    for (int y = 0; y < W; y++, tmp += kTempPitch<W>) {
        __m128i out[2];
        for (int c = 0; c < kChunks<W>; c++) {
            if constexpr (Depth == 8) {
                __m128i k[6];
                centre_taps<Isa>(tmp, c, k);
                out[c] = centre_sample_8(k);
            } else {
                out[c] = centre_row_10(tmp + 8 * c);
            }
            if constexpr (Blend == CentreBlend::ColumnHalf) {
                const __m128i t =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(tmp + 8 * c + 2 + Col));
                out[c] = _mm_avg_epu16(out[c], half_from_biased<Depth>(t));
            }
        }
        if constexpr (Blend == CentreBlend::Second) {
            __m128i s[2];
            load_row<Depth, W>(second, s);
            for (int c = 0; c < kChunks<W>; c++)
                out[c] = _mm_avg_epu16(out[c], s[c]);
            second += second_stride;
        }
        store_row<Depth, Avg, W>(dst, out);
        dst += stride;
    }
}

template <int Depth, bool Avg, int W>
void full_pass(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    for (int y = 0; y < W; y++, src += stride, dst += stride) {
        __m128i v[2];
        load_row<Depth, W>(src, v);
        store_row<Depth, Avg, W>(dst, v);
    }
}

// ------------------------------------------------------- the compositions

// One table entry: block W x W at quarter-sample offset (X, Y). H(r) is the
// horizontal half sample of source row r, V(c) the vertical one of column
// c, J the centre; quarter samples average the two nearest.
template <int Depth, QpelIsa Isa, bool Avg, int W, int X, int Y>
void qpel_mc(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    constexpr int B = kQpelBytes<Depth>;
    constexpr ptrdiff_t pitch = W * B;  // packed temporaries
    check_alignment(dst, stride, W * B);
    const uint8_t *src_down = src + (Y == 3 ? stride : 0);
    const uint8_t *src_right = src + (X == 3 ? B : 0);

    if constexpr (X == 0 && Y == 0) {
        full_pass<Depth, Avg, W>(dst, src, stride);
    } else if constexpr (Y == 0) {
        // H(0), alone or beside the full sample of column 0 or 1.
        h_pass<Depth, Isa, Avg, W, X != 2>(dst, stride, src, stride, src_right, stride);
    } else if constexpr (X == 0) {
        // V(0), alone or beside the full sample of row 0 or 1.
        v_pass<Depth, Avg, W, Y != 2>(dst, stride, src, stride, src_down);
    } else if constexpr (X != 2 && Y != 2) {
        // Diagonals: V(0 or 1) packed, then H(0 or 1) beside it.
        alignas(16) uint8_t v[W * W * B];
        v_pass<Depth, false, W, false>(v, pitch, src_right, stride, nullptr);
        h_pass<Depth, Isa, Avg, W, true>(dst, stride, src_down, stride, v, pitch);
    } else {
        alignas(16) int16_t tmp[W * kTempPitch<W>];
        centre_pass1<Depth, W>(tmp, src, stride);
        if constexpr (X == 2 && Y == 2) {
            centre_pass2<Depth, Isa, Avg, W, CentreBlend::None>(dst, stride, tmp, nullptr, 0);
        } else if constexpr (X == 2) {
            // J beside H(0 or 1).
            alignas(16) uint8_t h[W * W * B];
            h_pass<Depth, Isa, false, W, false>(h, pitch, src_down, stride, nullptr, 0);
            centre_pass2<Depth, Isa, Avg, W, CentreBlend::Second>(dst, stride, tmp, h, pitch);
        } else {
            // J beside V(0 or 1), read back from the first pass.
            centre_pass2<Depth, Isa, Avg, W, CentreBlend::ColumnHalf, X == 3>(dst, stride, tmp,
                                                                             nullptr, 0);
        }
    }
}

}  // namespace

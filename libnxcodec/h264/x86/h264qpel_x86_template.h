// H.264 luma quarter-sample prediction in SSE2 intrinsics (SSSE3 where the
// Isa argument asks for byte alignment or byte-pair multiplies), written
// once over bit depth (8 or 10), block width (4, 8, 16) and op (put or
// average), and instantiated by each instruction-set file for the entries
// it owns.
//
// Every value is worked in 16-bit lanes, eight to a register; a 16-wide row
// is two such chunks, a 4-wide row the low half of one (4-byte or 8-byte
// loads, so nothing right of the block is touched). Loads and stores are
// unaligned throughout; the 16-byte alignment that 8- and 16-wide callers
// give is only asserted.
//
// Row loops are unrolled: wholly where the last six rows ride in registers
// (moving the window is then only renaming) or where a row is a bare copy,
// by four or eight elsewhere, to keep the entries small.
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
// offset that brings -10230 .. 42966 into the signed range. The six taps
// sum to 32, so the second pass finds 32 times the offset in its sum: at
// 10 bits that is the rounding term 512 less 640 * 1024, and the shift by
// 10 leaves the result less 640 with no rounding constant to add.
template <int Depth>
constexpr int kQpelBias = Depth > 8 ? -(640 * 1024 - 512) / 32 : 16;
static_assert(kQpelBias<10> == -20464);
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

// One row of W samples as 16-bit lanes: lo holds the first 8 (or 4), hi
// the second 8 of a 16-wide row (and is left alone otherwise).
template <int Depth, int W>
inline void load_pair(const uint8_t *p, __m128i &lo, __m128i &hi)
{
    if constexpr (Depth == 8 && W == 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        lo = _mm_unpacklo_epi8(b, _mm_setzero_si128());
        hi = _mm_unpackhi_epi8(b, _mm_setzero_si128());
    } else {
        lo = load_px<Depth, kLanes<W>>(p);
        if constexpr (W == 16)
            hi = load_px<Depth, 8>(p + 8 * kQpelBytes<Depth>);
    }
}

// Stores N samples (lanes already in range), or for Avg the rounding-up
// average of them and what p holds.
template <int Depth, bool Avg, int N>
inline void store_px(uint8_t *p, __m128i v)
{
    if constexpr (Depth == 8) {
        __m128i b = _mm_packus_epi16(v, v);
        if constexpr (N == 8) {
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
    } else if constexpr (N == 4) {
        if constexpr (Avg)
            v = _mm_avg_epu16(v, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
    } else {
        if constexpr (Avg)
            v = _mm_avg_epu16(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    }
}

template <int Depth>
inline __m128i clip_px(__m128i v)
{
    return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(kQpelMax<Depth>));
}

// W bytes (4, 8 or 16) of an 8-bit row, as they stand.
template <int W>
inline __m128i load_bytes(const uint8_t *p)
{
    if constexpr (W == 16) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    } else if constexpr (W == 8) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    } else {
        int32_t w;
        memcpy(&w, p, 4);
        return _mm_cvtsi32_si128(w);
    }
}

template <int W>
inline void store_bytes(uint8_t *p, __m128i b)
{
    if constexpr (W == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), b);
    } else if constexpr (W == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), b);
    } else {
        const int32_t w = _mm_cvtsi128_si32(b);
        memcpy(p, &w, 4);
    }
}

// Writes one row of W samples from its chunk values v0 (and v1 for the
// second 8 of a 16-wide row): at 8 bits as they come from the filters,
// packing saturates them; at 10 bits already clipped. With Blend they are
// first averaged with the row at second, with Avg then with dst.
template <int Depth, bool Avg, int W, bool Blend>
inline void put_row(uint8_t *dst, __m128i v0, __m128i v1, const uint8_t *second)
{
    if constexpr (Depth == 8) {
        __m128i b = _mm_packus_epi16(v0, W == 16 ? v1 : v0);
        if constexpr (Blend)
            b = _mm_avg_epu8(b, load_bytes<W>(second));
        if constexpr (Avg)
            b = _mm_avg_epu8(b, load_bytes<W>(dst));
        store_bytes<W>(dst, b);
    } else {
        constexpr int L = kLanes<W>;
        if constexpr (Blend)
            v0 = _mm_avg_epu16(v0, load_px<10, L>(second));
        store_px<10, Avg, L>(dst, v0);
        if constexpr (W == 16) {
            if constexpr (Blend)
                v1 = _mm_avg_epu16(v1, load_px<10, 8>(second + 16));
            store_px<10, Avg, 8>(dst + 16, v1);
        }
    }
}

// The same, averaged first with a second prediction computed alongside
// (h0, h1 in the form of v0, v1).
template <int Depth, bool Avg, int W>
inline void put_row_mean(uint8_t *dst, __m128i v0, __m128i v1, __m128i h0, __m128i h1)
{
    if constexpr (Depth == 8) {
        __m128i b = _mm_avg_epu8(_mm_packus_epi16(v0, W == 16 ? v1 : v0),
                                 _mm_packus_epi16(h0, W == 16 ? h1 : h0));
        if constexpr (Avg)
            b = _mm_avg_epu8(b, load_bytes<W>(dst));
        store_bytes<W>(dst, b);
    } else {
        put_row<10, Avg, W, false>(dst, _mm_avg_epu16(v0, h0), _mm_avg_epu16(v1, h1), nullptr);
    }
}

// ------------------------------------------------------------ arithmetic

// Six taps of one chunk of outputs: samples (or sums) at offsets -2 .. 3
// along a row or down a column.
struct Taps {
    __m128i m2, m1, p0, p1, p2, p3;
};

// 5x in 16-bit lanes by one multiply. A multiply by a known 5 the
// compiler rewrites as a shift and an add, two operations where one does;
// the empty asm hides the constant from it.
inline __m128i times5(__m128i x)
{
    __m128i five = _mm_set1_epi16(5);
    asm("" : "+x"(five));
    return _mm_mullo_epi16(x, five);
}

// (F + 16) >> 5, clipped at 10 bits (8-bit values are clipped by packing).
template <int Depth>
inline __m128i half_sample(const Taps &t)
{
    const __m128i e = _mm_add_epi16(t.m2, t.p3);
    const __m128i a = _mm_add_epi16(t.m1, t.p2);
    const __m128i b = _mm_add_epi16(t.p0, t.p1);
    if constexpr (Depth == 8) {
        // F in -2550 .. 10710 fits 16 bits as it stands.
        __m128i f = _mm_sub_epi16(_mm_slli_epi16(b, 2), a);
        f = _mm_add_epi16(times5(f), e);
        f = _mm_add_epi16(f, _mm_set1_epi16(16));
        return _mm_srai_epi16(f, 5);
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
inline __m128i biased_sum(const Taps &t)
{
    const __m128i e = _mm_add_epi16(t.m2, t.p3);
    const __m128i a = _mm_add_epi16(t.m1, t.p2);
    const __m128i b = _mm_add_epi16(t.p0, t.p1);
    const __m128i f = _mm_add_epi16(times5(_mm_sub_epi16(_mm_slli_epi16(b, 2), a)), e);
    return _mm_add_epi16(f, _mm_set1_epi16((int16_t)kQpelBias<Depth>));
}

// The half sample of one column from its biased vertical sum (at 8 bits
// before packing clips it).
template <int Depth>
inline __m128i half_from_biased(__m128i t)
{
    if constexpr (Depth == 8) {
        return _mm_srai_epi16(t, 5);
    } else {
        // T + 20464 + 16 + 511 * 32 lies in 6138 .. 59334: an unsigned shift
        // then gives ((F + 16) >> 5) + 511.
        const __m128i u = _mm_srli_epi16(
            _mm_add_epi16(t, _mm_set1_epi16((int16_t)(16 + 511 * 32 - kQpelBias<10> - 65536))), 5);
        return clip_px<10>(_mm_sub_epi16(u, _mm_set1_epi16(511)));
    }
}

// 8-bit centre samples from the six biased sums of their row, before
// packing clips them.
inline __m128i centre_sample_8(const Taps &k)
{
    // (a - 5b + 20c) / 1024 by shifts: the bias 16 of every sum adds exactly
    // the rounding term 512. Where the saturating steps clamp, the true
    // result is below 0 or above 255 as well, so every input gives the
    // portable value (wrapping there instead would not).
    const __m128i a = _mm_add_epi16(k.m2, k.p3);
    const __m128i b = _mm_add_epi16(k.m1, k.p2);
    const __m128i c = _mm_add_epi16(k.p0, k.p1);
    const __m128i u = _mm_srai_epi16(_mm_sub_epi16(a, b), 2);
    const __m128i v = _mm_adds_epi16(_mm_subs_epi16(u, b), c);
    const __m128i w = _mm_add_epi16(_mm_srai_epi16(v, 2), c);
    return _mm_srai_epi16(w, 6);
}

// The six-tap sums of four 10-bit centre samples, times Scale, from the
// pairs of biased sums (-2, -1), (0, 1), (2, 3) of their taps, in 32 bits.
template <int Scale = 1>
inline __m128i centre_madd_10(__m128i x, __m128i y, __m128i z)
{
    const __m128i c15 = _mm_set1_epi32((int)((uint32_t)(-5 * Scale) << 16 | Scale));
    const __m128i c20 = _mm_set1_epi16(20 * Scale);
    const __m128i c51 = _mm_set1_epi32((int)((uint32_t)Scale << 16 | (uint16_t)(-5 * Scale)));
    const __m128i s = _mm_add_epi32(_mm_madd_epi16(x, c15), _mm_madd_epi16(y, c20));
    return _mm_add_epi32(s, _mm_madd_epi16(z, c51));
}

// 10-bit centre samples, less 640 as the bias leaves them (so in -1479 ..
// 1222), clipped to 0 .. 1023: a saturating add holds the top at 32767 and
// an unsigned saturating subtraction the bottom at 0, two operations as a
// plain clip and none to take the 640 back.
inline __m128i centre_clip_10(__m128i v)
{
    const __m128i top = _mm_set1_epi16(32767 - (1023 - 640));
    return _mm_subs_epu16(_mm_adds_epi16(v, top), _mm_set1_epi16(32767 - 1023));
}

// Four 10-bit centre samples from the tap pairs: the biased sum shifted
// by 10, less 640 and not yet clipped.
inline __m128i centre_shift_10(__m128i x, __m128i y, __m128i z)
{
    return _mm_srai_epi32(centre_madd_10(x, y, z), 10);
}

// 10-bit centre samples of one chunk from a row of biased sums (p at the
// chunk's first): neighbouring sums are the tap pairs as they lie, even
// and odd outputs apart. With the taps times 64 the sum over 1024 is the
// high half of each 32-bit lane, right where an odd output goes, and a
// shift brings an even one down to the low half: three operations put the
// two together where shifts, packs and an interleave took five. (The sums
// times 64 stay within 2^31: the biased sum is at most 2^21 either way.)
inline __m128i centre_sample_10(const int16_t *p)
{
    auto at = [p](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)); };
    const __m128i even = centre_madd_10<64>(at(0), at(2), at(4));
    const __m128i odd = centre_madd_10<64>(at(1), at(3), at(5));
    const __m128i v = _mm_or_si128(_mm_srli_epi32(even, 16),
                                   _mm_and_si128(odd, _mm_set1_epi32((int)0xffff0000u)));
    return centre_clip_10(v);
}

// ------------------------------------------------------------- the taps

// The six horizontal taps of N outputs whose first is at p: six unaligned
// loads, which here beat building the 10-bit taps from two loads by byte
// alignment (four more shuffles per row).
template <int Depth, int N>
inline Taps horizontal_taps(const uint8_t *p)
{
    constexpr int B = kQpelBytes<Depth>;
    p -= 2 * B;
    return {load_px<Depth, N>(p),         load_px<Depth, N>(p + B),
            load_px<Depth, N>(p + 2 * B), load_px<Depth, N>(p + 3 * B),
            load_px<Depth, N>(p + 4 * B), load_px<Depth, N>(p + 5 * B)};
}

// The six shifted sums of one chunk of an intermediate row: six unaligned
// loads, which beat two loads and five byte alignments.
inline Taps centre_taps(const int16_t *p)
{
    auto at = [p](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)); };
    return {at(0), at(1), at(2), at(3), at(4), at(5)};
}

// ------------------------------------------------------------ the passes

#if defined(__SSSE3__)
// Biased six-tap sums F + 16 of the 8 outputs of an 8-bit row whose first
// is at p: byte pairs times tap pairs straight from one 16-byte load
// (columns -2 .. 13).
inline __m128i biased_row_sum8_ssse3(const uint8_t *p)
{
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 2));
    const __m128i pairs01 = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8);
    const __m128i pairs23 = _mm_setr_epi8(2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10);
    const __m128i pairs45 = _mm_setr_epi8(4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12);
    const __m128i f = _mm_add_epi16(
        _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(b, pairs01), _mm_set1_epi16(0xfb01)),
                      _mm_maddubs_epi16(_mm_shuffle_epi8(b, pairs23), _mm_set1_epi16(0x1414))),
        _mm_maddubs_epi16(_mm_shuffle_epi8(b, pairs45), _mm_set1_epi16(0x01fb)));
    return _mm_add_epi16(f, _mm_set1_epi16(kQpelBias<8>));
}
#endif

// Horizontal half samples of N outputs whose first is at p. The 8-bit
// SSSE3 form multiplies byte pairs by tap pairs straight from one 16-byte
// load (columns -2 .. 13).
template <int Depth, QpelIsa Isa, int N>
inline __m128i h_half(const uint8_t *p)
{
#if defined(__SSSE3__)
    if constexpr (Depth == 8 && Isa == QpelIsa::Ssse3)
        return _mm_srai_epi16(biased_row_sum8_ssse3(p), 5);
#endif
    return half_sample<Depth>(horizontal_taps<Depth, N>(p));
}

// The six taps of the 16 outputs of an 8-bit row whose first is at p,
// split by output parity, without byte shuffles: loads at columns -2, 0, 2
// split into their even and odd bytes are the taps of both parities at
// once (the odd outputs' last is the high byte of a load at column 3), so
// a row costs seven operations where widening 8-sample groups takes
// twelve. Reads columns -2 .. 18.
struct TapsByParity {
    Taps even, odd;
};

inline TapsByParity row_taps16(const uint8_t *p)
{
    auto at = [p](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)); };
    const __m128i low = _mm_set1_epi16(0x00ff);
    const __m128i m2 = at(-2), p0 = at(0), p2 = at(2);
    // Column 2k + c of the row is lane k of these.
    const __m128i c_m2 = _mm_and_si128(m2, low), c_m1 = _mm_srli_epi16(m2, 8);
    const __m128i c_0 = _mm_and_si128(p0, low), c_1 = _mm_srli_epi16(p0, 8);
    const __m128i c_2 = _mm_and_si128(p2, low), c_3 = _mm_srli_epi16(p2, 8);
    const __m128i c_4 = _mm_srli_epi16(at(3), 8);
    return {{c_m2, c_m1, c_0, c_1, c_2, c_3}, {c_m1, c_0, c_1, c_2, c_3, c_4}};
}

// Bytes packed as [even outputs, odd outputs] back in row order, by
// unpacking alone.
inline __m128i interleave16_sse2(__m128i b)
{
    return _mm_unpacklo_epi8(b, _mm_unpackhi_epi64(b, b));
}

// Horizontal half samples of W x W; with Blend, averaged with the block at
// second (row pitch second_stride) before the op.
template <int Depth, QpelIsa Isa, bool Avg, int W, bool Blend>
void h_pass(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
            const uint8_t *second, ptrdiff_t second_stride)
{
    constexpr int L = kLanes<W>, step = 8 * kQpelBytes<Depth>;
    if constexpr (Depth == 8 && W == 16 && Isa == QpelIsa::Sse2) {
#pragma GCC unroll 4
        for (int y = 0; y < W; y++, src += src_stride, dst += dst_stride) {
            const TapsByParity t = row_taps16(src);
            __m128i b = interleave16_sse2(
                _mm_packus_epi16(half_sample<8>(t.even), half_sample<8>(t.odd)));
            if constexpr (Blend) {
                b = _mm_avg_epu8(b, load_bytes<16>(second));
                second += second_stride;
            }
            if constexpr (Avg)
                b = _mm_avg_epu8(b, load_bytes<16>(dst));
            store_bytes<16>(dst, b);
        }
        return;
    }
#pragma GCC unroll 4
    for (int y = 0; y < W; y++) {
        const __m128i v0 = h_half<Depth, Isa, L>(src);
        const __m128i v1 = W == 16 ? h_half<Depth, Isa, L>(src + step) : v0;
        put_row<Depth, Avg, W, Blend>(dst, v0, v1, second);
        src += src_stride;
        dst += dst_stride;
        if constexpr (Blend)
            second += second_stride;
    }
}

// Rows -2 .. 2 of the block at src into the taps m2 .. p2 of its first
// output row (t1 the second 8 of a 16-wide row); returns row 3.
template <int Depth, int W>
inline const uint8_t *first_rows(const uint8_t *src, ptrdiff_t stride, Taps &t0, Taps &t1)
{
    const uint8_t *p = src - 2 * stride;
    load_pair<Depth, W>(p, t0.m2, t1.m2);
    load_pair<Depth, W>(p + stride, t0.m1, t1.m1);
    load_pair<Depth, W>(p + 2 * stride, t0.p0, t1.p0);
    load_pair<Depth, W>(p + 3 * stride, t0.p1, t1.p1);
    load_pair<Depth, W>(p + 4 * stride, t0.p2, t1.p2);
    return p + 5 * stride;
}

// Vertical half samples of W x W from rows -2 .. W+2 of src, the last six
// rows of each 8-column group in registers; with Blend, averaged with the
// block at second (row pitch src_stride as well).
template <int Depth, bool Avg, int W, bool Blend>
void v_pass(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
            const uint8_t *second)
{
    Taps t0{}, t1{};
    const uint8_t *p = first_rows<Depth, W>(src, src_stride, t0, t1);
#pragma GCC unroll 16
    for (int y = 0; y < W; y++) {
        load_pair<Depth, W>(p, t0.p3, t1.p3);
        const __m128i v0 = half_sample<Depth>(t0);
        __m128i v1 = v0;
        if constexpr (W == 16) {
            v1 = half_sample<Depth>(t1);
            t1 = {t1.m1, t1.p0, t1.p1, t1.p2, t1.p3, t1.p3};
        }
        put_row<Depth, Avg, W, Blend>(dst, v0, v1, second);
        t0 = {t0.m1, t0.p0, t0.p1, t0.p2, t0.p3, t0.p3};
        p += src_stride;
        dst += dst_stride;
        if constexpr (Blend)
            second += src_stride;
    }
}

// One group of N columns (4, 8, or at 8 bits 16 from one load) of the
// centre's first pass: biased vertical sums for the W output rows.
template <int Depth, int W, int N>
void centre_group(int16_t *tmp, const uint8_t *p, ptrdiff_t stride)
{
    constexpr int P = N == 16 ? 16 : 8;  // load_pair's width
    Taps a{}, b{};
    auto row = [&](const uint8_t *q, __m128i &x, __m128i &y) {
        if constexpr (N == 16)
            load_pair<Depth, P>(q, x, y);
        else
            x = load_px<Depth, N>(q);
    };
    row(p, a.m2, b.m2);
    row(p + stride, a.m1, b.m1);
    row(p + 2 * stride, a.p0, b.p0);
    row(p + 3 * stride, a.p1, b.p1);
    row(p + 4 * stride, a.p2, b.p2);
    p += 5 * stride;
#pragma GCC unroll 16
    for (int y = 0; y < W; y++, p += stride, tmp += kTempPitch<W>) {
        row(p, a.p3, b.p3);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(tmp), biased_sum<Depth>(a));
        a = {a.m1, a.p0, a.p1, a.p2, a.p3, a.p3};
        if constexpr (N == 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(tmp + 8), biased_sum<Depth>(b));
            b = {b.m1, b.p0, b.p1, b.p2, b.p3, b.p3};
        }
    }
}

// Centre, first pass: biased vertical sums of columns -2 .. w+5 for the W
// output rows, rows kTempPitch<W> elements apart.
template <int Depth, int W>
void centre_pass1(int16_t *tmp, const uint8_t *src, ptrdiff_t stride)
{
    constexpr int B = kQpelBytes<Depth>;
    const uint8_t *p = src - 2 * stride - 2 * B;
    if constexpr (W == 4) {
        centre_group<Depth, W, 8>(tmp, p, stride);
        centre_group<Depth, W, 4>(tmp + 8, p + 8 * B, stride);  // columns 6 .. 9
    } else if constexpr (Depth == 8 && W == 16) {
        centre_group<Depth, W, 16>(tmp, p, stride);
        centre_group<Depth, W, 8>(tmp + 16, p + 16, stride);
    } else {
        for (int g = 0; g < kTempGroups<W>; g++)
            centre_group<Depth, W, 8>(tmp + 8 * g, p + 8 * g * B, stride);
    }
}

// The quarter samples beside the centre, (2, 1) and (2, 3), in 8-wide
// strips with the horizontal sums first: the sums of the last six source
// rows ride in registers, the taps run down them, and the horizontal half
// sample of row 0 or 1 comes from the same sums, so nothing goes through
// memory and every source row is read once. At SSSE3 a row's sums are
// byte-pair multiplies of one 16-byte load, as the horizontal filter's.
// Reads columns -2 .. 10 (13 at SSSE3) of rows -2 .. Rows+2. (The plain
// centre stays vertical-first: its second pass finds the tap pairs side
// by side, which is cheaper than filtering rows twice.)
template <QpelIsa Isa, bool Avg, int Rows, int Y>
void centre_strip_8(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    auto sums = [](const uint8_t *q) {
#if defined(__SSSE3__)
        if constexpr (Isa == QpelIsa::Ssse3)
            return biased_row_sum8_ssse3(q);
#endif
        return biased_sum<8>(horizontal_taps<8, 8>(q));
    };
    const uint8_t *p = src - 2 * stride;
    Taps a{sums(p), sums(p + stride), sums(p + 2 * stride), sums(p + 3 * stride),
           sums(p + 4 * stride), {}};
    p += 5 * stride;
#pragma GCC unroll 4
    for (int y = 0; y < Rows; y++, p += stride, dst += stride) {
        a.p3 = sums(p);
        const __m128i v = centre_sample_8(a);
        const __m128i h = half_from_biased<8>(Y == 1 ? a.p0 : a.p1);
        put_row_mean<8, Avg, 8>(dst, v, v, h, h);
        a = {a.m1, a.p0, a.p1, a.p2, a.p3, a.p3};
    }
}

// The same at 10 bits: the taps down the sums multiply-add interleaved
// pairs of rows in 32 bits, and row y's pairs (y-2, y-1), (y, y+1),
// (y+2, y+3) include row y-2's last two, so each row interleaves only one
// new pair.
template <bool Avg, int Rows, int Y>
void centre_strip_10(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    struct Pair {
        __m128i lo, hi;
    };
    auto sums = [](const uint8_t *q) { return biased_sum<10>(horizontal_taps<10, 8>(q)); };
    auto pair = [](__m128i a, __m128i b) {
        return Pair{_mm_unpacklo_epi16(a, b), _mm_unpackhi_epi16(a, b)};
    };
    const uint8_t *p = src - 2 * stride;
    const __m128i r0 = sums(p), r1 = sums(p + stride), r2 = sums(p + 2 * stride);
    const __m128i r3 = sums(p + 3 * stride);
    __m128i last = sums(p + 4 * stride);
    // q[k] pairs rows y-2+k and y-1+k; row0, row1 are rows y and y+1.
    Pair q0 = pair(r0, r1), q1 = pair(r1, r2), q2 = pair(r2, r3), q3 = pair(r3, last);
    __m128i row0 = r2, row1 = r3;
    p += 5 * stride;
#pragma GCC unroll 4
    for (int y = 0; y < Rows; y++, p += stride, dst += stride) {
        const __m128i next = sums(p);
        const Pair q4 = pair(last, next);
        const __m128i v = centre_clip_10(_mm_packs_epi32(centre_shift_10(q0.lo, q2.lo, q4.lo),
                                                         centre_shift_10(q0.hi, q2.hi, q4.hi)));
        const __m128i h = half_from_biased<10>(Y == 1 ? row0 : row1);
        put_row_mean<10, Avg, 8>(dst, v, v, h, h);
        q0 = q1, q1 = q2, q2 = q3, q3 = q4;
        row0 = row1, row1 = last, last = next;
    }
}

// (2, 1) and (2, 3) of a block W x W (8 or 16), one strip at a time.
template <int Depth, QpelIsa Isa, bool Avg, int W, int Y>
inline void centre_row_half(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    constexpr int B = kQpelBytes<Depth>;
    for (int x = 0; x < W; x += 8) {
        if constexpr (Depth == 10)
            centre_strip_10<Avg, W, Y>(dst + x * B, src + x * B, stride);
        else
            centre_strip_8<Isa, Avg, W, Y>(dst + x * B, src + x * B, stride);
    }
}

enum class CentreBlend { None, RowHalf, ColumnHalf };

// Centre, second pass over W rows of the intermediate. Blend RowHalf
// averages with the horizontal half samples of the source rows at second
// (row pitch second_stride), filtered here; ColumnHalf with the vertical
// half sample of column 0 (Col 0) or 1 (Col 1), read back from the
// intermediate.
template <int Depth, QpelIsa Isa, bool Avg, int W, CentreBlend Blend, int Col = 0>
void centre_pass2(uint8_t *dst, ptrdiff_t stride, const int16_t *tmp, const uint8_t *second,
                  ptrdiff_t second_stride)
{
    constexpr int L = kLanes<W>, step = 8 * kQpelBytes<Depth>;
    auto centre = [](const int16_t *t) {
        if constexpr (Depth == 8)
            return centre_sample_8(centre_taps(t));
        else
            return centre_sample_10(t);
    };
    auto column_half = [](const int16_t *t) {
        return half_from_biased<Depth>(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + 2 + Col)));
    };
#pragma GCC unroll 4
    for (int y = 0; y < W; y++, tmp += kTempPitch<W>) {
        const __m128i v0 = centre(tmp);
        const __m128i v1 = W == 16 ? centre(tmp + 8) : v0;
        if constexpr (Blend == CentreBlend::ColumnHalf) {
            const __m128i h0 = column_half(tmp);
            const __m128i h1 = W == 16 ? column_half(tmp + 8) : h0;
            put_row_mean<Depth, Avg, W>(dst, v0, v1, h0, h1);
        } else if constexpr (Blend == CentreBlend::RowHalf) {
            const __m128i h0 = h_half<Depth, Isa, L>(second);
            const __m128i h1 = W == 16 ? h_half<Depth, Isa, L>(second + step) : h0;
            put_row_mean<Depth, Avg, W>(dst, v0, v1, h0, h1);
            second += second_stride;
        } else {
            put_row<Depth, Avg, W, false>(dst, v0, v1, nullptr);
        }
        dst += stride;
    }
}

// Diagonal positions in one pass: V of the block at vsrc, its last six
// rows in registers, beside H of the block at hsrc.
template <int Depth, QpelIsa Isa, bool Avg, int W>
void diag_pass(uint8_t *dst, ptrdiff_t stride, const uint8_t *hsrc, const uint8_t *vsrc)
{
    constexpr int L = kLanes<W>, step = 8 * kQpelBytes<Depth>;
    Taps t0{}, t1{};
    const uint8_t *p = first_rows<Depth, W>(vsrc, stride, t0, t1);
#pragma GCC unroll 8
    for (int y = 0; y < W; y++, p += stride, hsrc += stride, dst += stride) {
        load_pair<Depth, W>(p, t0.p3, t1.p3);
        const __m128i v0 = half_sample<Depth>(t0);
        const __m128i v1 = W == 16 ? half_sample<Depth>(t1) : v0;
        const __m128i h0 = h_half<Depth, Isa, L>(hsrc);
        const __m128i h1 = W == 16 ? h_half<Depth, Isa, L>(hsrc + step) : h0;
        put_row_mean<Depth, Avg, W>(dst, v0, v1, h0, h1);
        t0 = {t0.m1, t0.p0, t0.p1, t0.p2, t0.p3, t0.p3};
        if constexpr (W == 16)
            t1 = {t1.m1, t1.p0, t1.p1, t1.p2, t1.p3, t1.p3};
    }
}

template <int Depth, bool Avg, int W>
void full_pass(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    constexpr int L = kLanes<W>, step = 8 * kQpelBytes<Depth>;
#pragma GCC unroll 16
    for (int y = 0; y < W; y++, src += stride, dst += stride) {
        const __m128i v0 = load_px<Depth, L>(src);
        put_row<Depth, Avg, W, false>(dst, v0, W == 16 ? load_px<Depth, L>(src + step) : v0,
                                      nullptr);
    }
}

// ------------------------------------------- 8-bit 16-wide rows, SSSE3
//
// A 16-wide 8-bit block runs each row in one pass with no temporaries.
// Multiplying byte pairs straight from unaligned loads at columns -2, 0, 2
// gives the six taps of the even outputs, from -1, 1, 3 those of the odd
// ones, so no shuffle builds the taps; rows stay split by output parity
// until they are packed, and one byte shuffle puts a packed row back in
// order. The centre (further down, shared with SSE2) keeps the last six
// rows of horizontal sums in registers and filters them down; the
// vertical filter multiplies byte pairs of neighbouring rows. Reads stay
// within columns -2 .. 18.

// 16 outputs of a row split by parity.
struct Row16 {
    __m128i even, odd;
};

// Stores a row in order, averaged with dst for Avg.
template <bool Avg>
inline void store_row16(uint8_t *dst, __m128i b)
{
    if constexpr (Avg)
        b = _mm_avg_epu8(b, load_bytes<16>(dst));
    store_bytes<16>(dst, b);
}

#if defined(__SSSE3__)

// Six-tap sums F (plus 16 when Biased) of the 16 outputs whose first is
// at p, even and odd outputs apart.
template <bool Biased>
inline Row16 hsum16(const uint8_t *p)
{
    auto at = [p](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)); };
    const __m128i c1 = _mm_set1_epi16(static_cast<int16_t>(0xfb01));  // bytes (1, -5)
    const __m128i c2 = _mm_set1_epi16(0x1414);                        // (20, 20)
    const __m128i c3 = _mm_set1_epi16(0x01fb);                        // (-5, 1)
    auto taps = [&](int o) {
        __m128i f = _mm_add_epi16(_mm_maddubs_epi16(at(o - 2), c1), _mm_maddubs_epi16(at(o), c2));
        __m128i g = _mm_maddubs_epi16(at(o + 2), c3);
        if constexpr (Biased)
            g = _mm_add_epi16(g, _mm_set1_epi16(16));
        return _mm_add_epi16(f, g);
    };
    return {taps(0), taps(1)};
}

// (F + 16) >> 5 of unbiased sums, exactly: (F * 1024 + 2^14) >> 15.
inline __m128i round_sum(__m128i f)
{
    return _mm_mulhrs_epi16(f, _mm_set1_epi16(1024));
}

// Bytes packed as [even outputs, odd outputs] back in row order.
inline __m128i interleave16(__m128i b)
{
    return _mm_shuffle_epi8(b, _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
}

// The horizontal half samples of row p, packed in parity order.
inline __m128i h_row16(const uint8_t *p)
{
    const Row16 f = hsum16<false>(p);
    return _mm_packus_epi16(round_sum(f.even), round_sum(f.odd));
}

// H of every row, beside the full samples at second with Blend.
template <bool Avg, bool Blend>
void h16_ssse3(uint8_t *dst, const uint8_t *src, ptrdiff_t stride, const uint8_t *second)
{
#pragma GCC unroll 4
    for (int y = 0; y < 16; y++, src += stride, dst += stride) {
        __m128i b = interleave16(h_row16(src));
        if constexpr (Blend) {
            b = _mm_avg_epu8(b, load_bytes<16>(second));
            second += stride;
        }
        store_row16<Avg>(dst, b);
    }
}

// Byte pairs of two rows, the first row's sample first.
struct Pair16 {
    __m128i lo, hi;
};

inline Pair16 row_pair(__m128i a, __m128i b)
{
    return {_mm_unpacklo_epi8(a, b), _mm_unpackhi_epi8(a, b)};
}

// V of one output row from the pairs of rows (-2, -1), (0, 1), (2, 3).
inline __m128i v_row16(const Pair16 &a, const Pair16 &b, const Pair16 &c)
{
    const __m128i c1 = _mm_set1_epi16(static_cast<int16_t>(0xfb01));
    const __m128i c2 = _mm_set1_epi16(0x1414);
    const __m128i c3 = _mm_set1_epi16(0x01fb);
    auto half = [&](__m128i x, __m128i y, __m128i z) {
        return round_sum(_mm_add_epi16(
            _mm_add_epi16(_mm_maddubs_epi16(x, c1), _mm_maddubs_epi16(y, c2)),
            _mm_maddubs_epi16(z, c3)));
    };
    return _mm_packus_epi16(half(a.lo, b.lo, c.lo), half(a.hi, b.hi, c.hi));
}

// Diagonal positions: V of the block at vsrc beside H of the one at hsrc,
// in one pass; the pairs of the last five row pairs stay in registers.
template <bool Avg>
void diag16_ssse3(uint8_t *dst, ptrdiff_t stride, const uint8_t *hsrc, const uint8_t *vsrc)
{
    const uint8_t *p = vsrc - 2 * stride;
    __m128i last = load_bytes<16>(p);
    Pair16 q[5];
    for (int k = 0; k < 5; k++) {
        const __m128i next = load_bytes<16>(p + (k + 1) * stride);
        q[k] = row_pair(last, next);
        last = next;
    }
    p += 6 * stride;
    // q[k] pairs rows y-2+k and y-1+k of output row y.
#pragma GCC unroll 16
    for (int y = 0; y < 16; y++, p += stride, hsrc += stride, dst += stride) {
        const __m128i v = v_row16(q[0], q[2], q[4]);
        store_row16<Avg>(dst, _mm_avg_epu8(v, interleave16(h_row16(hsrc))));
        if (y == 15)
            break;  // the next pair would read row 19
        const __m128i next = load_bytes<16>(p);
        q[0] = q[1], q[1] = q[2], q[2] = q[3], q[3] = q[4];
        q[4] = row_pair(last, next);
        last = next;
    }
}

#endif

// ------------------------------------------------ 8-bit 16-wide centre
//
// The centre positions of a 16-wide 8-bit block filter rows first, 16
// outputs a row split by parity, and keep the last six rows of biased
// sums in registers: the taps then run down them with nothing stored.
// SSSE3 multiplies byte pairs of loads at columns -2, 0, 2 (even outputs)
// and -1, 1, 3 (odd ones); SSE2 has no byte multiply and splits loads by
// byte parity instead (row_taps16). Reads columns -2 .. 18.

// Biased six-tap sums F + 16 of the 16 outputs whose first is at p.
template <QpelIsa Isa>
inline Row16 centre_sums16(const uint8_t *p)
{
#if defined(__SSSE3__)
    if constexpr (Isa == QpelIsa::Ssse3)
        return hsum16<true>(p);
#endif
    const TapsByParity t = row_taps16(p);
    return {biased_sum<8>(t.even), biased_sum<8>(t.odd)};
}

// Bytes packed as [even outputs, odd outputs] back in row order.
template <QpelIsa Isa>
inline __m128i in_row_order16(__m128i b)
{
#if defined(__SSSE3__)
    if constexpr (Isa == QpelIsa::Ssse3)
        return interleave16(b);
#endif
    return interleave16_sse2(b);
}

// Centre samples of every row from the last six rows of biased sums;
// with H (Y 1 or 3), averaged with the horizontal half of row 0 or 1.
template <QpelIsa Isa, bool Avg, int Y>
void centre16(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    const uint8_t *p = src - 2 * stride;
    Row16 r[6];
    for (int k = 0; k < 5; k++)
        r[k] = centre_sums16<Isa>(p + k * stride);
    p += 5 * stride;
    // Unrolled, the window's moves are only renamed registers.
#pragma GCC unroll 16
    for (int y = 0; y < 16; y++, p += stride, dst += stride) {
        r[5] = centre_sums16<Isa>(p);
        const __m128i je = centre_sample_8({r[0].even, r[1].even, r[2].even, r[3].even,
                                            r[4].even, r[5].even});
        const __m128i jo =
            centre_sample_8({r[0].odd, r[1].odd, r[2].odd, r[3].odd, r[4].odd, r[5].odd});
        __m128i b = _mm_packus_epi16(je, jo);
        if constexpr (Y != 2) {
            const Row16 &h = r[Y == 1 ? 2 : 3];
            b = _mm_avg_epu8(b, _mm_packus_epi16(half_from_biased<8>(h.even),
                                                 half_from_biased<8>(h.odd)));
        }
        store_row16<Avg>(dst, in_row_order16<Isa>(b));
        r[0] = r[1], r[1] = r[2], r[2] = r[3], r[3] = r[4], r[4] = r[5];
    }
}

#if defined(__AVX2__)
// 8-bit 16-wide vertical half samples in 256-bit registers: each source
// row is one load widened to sixteen 16-bit lanes, and the last six rows
// ride in registers, so a row is read once for all six taps. Two output
// rows share one pack and one lane fix-up; with Blend they are averaged
// with the rows at second (pitch stride), with Avg then with dst. The same
// reads and results as v_pass<8, Avg, 16, Blend>. Rows go to dst at pitch
// DstPitch, or stride when 0.
// The 16 bytes at q in the low lane, those at q + next in the high one.
[[gnu::always_inline]] inline __m256i rows16x2(const uint8_t *q, ptrdiff_t next)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + next)), 1);
}

// Two rows of a lane each, averaged with dst for Avg, stored.
template <bool Avg>
[[gnu::always_inline]] inline void store_rows16x2(uint8_t *dst, ptrdiff_t stride, __m256i b)
{
    if constexpr (Avg)
        b = _mm256_avg_epu8(b, rows16x2(dst, stride));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm256_castsi256_si128(b));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + stride), _mm256_extracti128_si256(b, 1));
}

template <bool Avg, bool Blend, int DstPitch = 0>
[[gnu::always_inline]] inline void v16_avx2(uint8_t *dst, ptrdiff_t stride, const uint8_t *src,
                                            const uint8_t *second)
{
    const ptrdiff_t pitch = DstPitch ? DstPitch : stride;
    auto row = [](const uint8_t *q) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)));
    };
    __m256i five = _mm256_set1_epi16(5);
    asm("" : "+x"(five));  // a multiply, not a shift and an add (see times5)
    const __m256i round = _mm256_set1_epi16(16);
    // (F + 16) >> 5 of one row from its six taps; F fits 16 bits.
    auto half = [&](__m256i m2, __m256i m1, __m256i p0, __m256i p1, __m256i p2, __m256i p3) {
        const __m256i e = _mm256_add_epi16(m2, p3), a = _mm256_add_epi16(m1, p2), b = _mm256_add_epi16(p0, p1);
        const __m256i f = _mm256_mullo_epi16(_mm256_sub_epi16(_mm256_slli_epi16(b, 2), a), five);
        return _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(f, e), round), 5);
    };
    const uint8_t *p = src - 2 * stride;
    __m256i r0 = row(p), r1 = row(p + stride), r2 = row(p + 2 * stride), r3 = row(p + 3 * stride),
            r4 = row(p + 4 * stride);
    p += 5 * stride;
#pragma GCC unroll 8
    for (int y = 0; y < 16; y += 2, p += 2 * stride, dst += 2 * pitch) {
        const __m256i r5 = row(p), r6 = row(p + stride);
        // Packed, each lane holds 8 columns of both rows; the quadword
        // permute puts each row's 16 bytes in a lane of their own.
        __m256i v = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(half(r0, r1, r2, r3, r4, r5), half(r1, r2, r3, r4, r5, r6)), 0xD8);
        if constexpr (Blend) {
            v = _mm256_avg_epu8(v, rows16x2(second, stride));
            second += 2 * stride;
        }
        store_rows16x2<Avg>(dst, pitch, v);
        r0 = r2, r1 = r3, r2 = r4, r3 = r5, r4 = r6;
    }
}
#endif

#if defined(__AVX2__)
// 8-bit 16-wide centre in 256-bit registers: the horizontal sums of two
// rows at once (row k in the low lane, row k + 1 in the high one), and the
// vertical taps run on such pairs, so each step makes two output rows.
// The pairs starting at odd rows are joined from the lanes of their even
// neighbours. The same reads and results as centre16<Ssse3, Avg, Y>.
struct Row16x2 {
    __m256i even, odd;
};

// Six-tap sums F (plus 16 when Biased) of the rows at p (low lane) and
// p + next (high lane), even and odd outputs apart.
template <bool Biased = true>
[[gnu::always_inline]] inline Row16x2 hsum16x2(const uint8_t *p, ptrdiff_t next)
{
    auto at = [&](int i) { return rows16x2(p + i, next); };
    const __m256i c1 = _mm256_set1_epi16(static_cast<int16_t>(0xfb01));  // bytes (1, -5)
    const __m256i c2 = _mm256_set1_epi16(0x1414);                        // (20, 20)
    const __m256i c3 = _mm256_set1_epi16(0x01fb);                        // (-5, 1)
    auto taps = [&](int o) {
        const __m256i f = _mm256_add_epi16(_mm256_maddubs_epi16(at(o - 2), c1), _mm256_maddubs_epi16(at(o), c2));
        __m256i g = _mm256_maddubs_epi16(at(o + 2), c3);
        if constexpr (Biased)
            g = _mm256_add_epi16(g, _mm256_set1_epi16(16));
        return _mm256_add_epi16(f, g);
    };
    return {taps(0), taps(1)};
}

// centre_sample_8 on two rows' lanes.
[[gnu::always_inline]] inline __m256i centre_sample_8x2(__m256i m2, __m256i m1, __m256i p0, __m256i p1, __m256i p2, __m256i p3)
{
    const __m256i a = _mm256_add_epi16(m2, p3);
    const __m256i b = _mm256_add_epi16(m1, p2);
    const __m256i c = _mm256_add_epi16(p0, p1);
    const __m256i u = _mm256_srai_epi16(_mm256_sub_epi16(a, b), 2);
    const __m256i v = _mm256_adds_epi16(_mm256_subs_epi16(u, b), c);
    const __m256i w = _mm256_add_epi16(_mm256_srai_epi16(v, 2), c);
    return _mm256_srai_epi16(w, 6);
}

// The in-lane shuffle that puts [even outputs, odd outputs] bytes back in
// row order.
inline __m256i h16x2_order()
{
    return _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
}

// The horizontal half samples of the rows at p and p + stride, in row
// order, one row a lane.
[[gnu::always_inline]] inline __m256i h16x2_rows(const uint8_t *p, ptrdiff_t stride, __m256i order)
{
    const __m256i scale = _mm256_set1_epi16(1024);  // as round_sum
    const Row16x2 f = hsum16x2<false>(p, stride);
    return _mm256_shuffle_epi8(
        _mm256_packus_epi16(_mm256_mulhrs_epi16(f.even, scale), _mm256_mulhrs_epi16(f.odd, scale)), order);
}

// H of every row, two rows a step, beside the full samples at second with
// Blend. The same reads and results as h16_ssse3<Avg, Blend>.
template <bool Avg, bool Blend>
[[gnu::always_inline]] inline void h16_avx2(uint8_t *dst, const uint8_t *src, ptrdiff_t stride,
                                            const uint8_t *second)
{
    const __m256i order = h16x2_order();
#pragma GCC unroll 4
    for (int y = 0; y < 16; y += 2, src += 2 * stride, dst += 2 * stride) {
        __m256i b = h16x2_rows(src, stride, order);
        if constexpr (Blend) {
            b = _mm256_avg_epu8(b, rows16x2(second, stride));
            second += 2 * stride;
        }
        store_rows16x2<Avg>(dst, stride, b);
    }
}

// The 8 bytes at q in every quadword of the low lane, those at q + next
// in the high lane: broadcast loads, no shuffle.
[[gnu::always_inline]] inline __m256i rows8x2(const uint8_t *q, ptrdiff_t next)
{
    int64_t u, v;
    memcpy(&u, q, 8);
    memcpy(&v, q + next, 8);
    return _mm256_blend_epi32(_mm256_set1_epi64x(u), _mm256_set1_epi64x(v), 0xF0);
}

// The taps of the 8-wide forms on byte pairs: the shuffles that pair a
// row's bytes for H, and the weights (1, -5), (20, 20), (-5, 1).
struct Taps8x2 {
    __m256i pairs01, pairs23, pairs45, c1, c2, c3;
};

[[gnu::always_inline]] inline Taps8x2 taps8x2()
{
    return {_mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8)),
            _mm256_broadcastsi128_si256(_mm_setr_epi8(2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10)),
            _mm256_broadcastsi128_si256(_mm_setr_epi8(4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12)),
            _mm256_set1_epi16(static_cast<int16_t>(0xfb01)), _mm256_set1_epi16(0x1414),
            _mm256_set1_epi16(0x01fb)};
}

// The plain H sums of the 8 samples at q (low lane) and at q + next (high
// lane), from one 16-byte load a row.
[[gnu::always_inline]] inline __m256i hsum8x2(const Taps8x2 &t, const uint8_t *q, ptrdiff_t next)
{
    const __m256i b = rows16x2(q - 2, next);
    return _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(b, t.pairs01), t.c1),
                                             _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, t.pairs23), t.c2)),
                            _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, t.pairs45), t.c3));
}

// Rows q and q + stride interleaved in the low lane, q + stride and
// q + 2 * stride in the high one: the byte pairs of V.
[[gnu::always_inline]] inline __m256i vpairs8x2(const uint8_t *q, ptrdiff_t stride)
{
    return _mm256_unpacklo_epi8(rows8x2(q, stride), rows8x2(q + stride, stride));
}

// The plain V sums of two rows from the pairs of rows -2, 0 and 2.
[[gnu::always_inline]] inline __m256i vsum8x2(const Taps8x2 &t, __m256i m2, __m256i p0, __m256i p2)
{
    return _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(m2, t.c1), _mm256_maddubs_epi16(p0, t.c2)),
                            _mm256_maddubs_epi16(p2, t.c3));
}

// Two 8-byte rows (the low lane's to dst, the high lane's to dst + stride):
// with Blend first averaged with the rows at *second, which moves on two
// rows; with Avg then with dst's.
template <bool Avg, bool Blend = false>
[[gnu::always_inline]] inline void store_rows8x2(uint8_t *dst, ptrdiff_t stride, __m256i out,
                                                 const uint8_t **second = nullptr)
{
    if constexpr (Blend) {
        out = _mm256_avg_epu8(out, rows8x2(*second, stride));
        *second += 2 * stride;
    }
    if constexpr (Avg)
        out = _mm256_avg_epu8(out, rows8x2(dst, stride));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm256_castsi256_si128(out));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + stride), _mm256_extracti128_si256(out, 1));
}

// 8-bit 8-wide V, two output rows a step (row y in the low lane, y + 1 in
// the high one) from byte pairs of neighbouring rows: pairs(k) holds rows
// k, k + 1 interleaved low and k + 1, k + 2 high, so three byte
// multiply-adds make both rows. Each source row is a broadcast load; with
// Blend the rows at second are averaged in, with Avg then dst. The same
// reads and results as v_pass<8, Avg, 8, Blend>.
template <bool Avg, bool Blend>
[[gnu::always_inline]] inline void v8_avx2(uint8_t *dst, ptrdiff_t stride, const uint8_t *src,
                                           const uint8_t *second)
{
    const Taps8x2 t = taps8x2();
    const __m256i scale = _mm256_set1_epi16(1024);  // as round_sum
    __m256i m2 = vpairs8x2(src - 2 * stride, stride), p0 = vpairs8x2(src, stride);
#pragma GCC unroll 4
    for (int y = 0; y < 8; y += 2, dst += 2 * stride) {
        const __m256i p2 = vpairs8x2(src + (y + 2) * stride, stride);
        const __m256i v = _mm256_mulhrs_epi16(vsum8x2(t, m2, p0, p2), scale);
        store_rows8x2<Avg, Blend>(dst, stride, _mm256_packus_epi16(v, v), &second);
        m2 = p0, p0 = p2;
    }
}

// 8-bit 8-wide H, two rows a step (row r in the low lane, r + 1 in the
// high one), beside the full samples at second with Blend: the byte-pair
// form of biased_row_sum8_ssse3 on both rows at once. The same reads and
// results as h_pass<8, Ssse3, Avg, 8, Blend>.
template <bool Avg, bool Blend>
[[gnu::always_inline]] inline void h8_avx2(uint8_t *dst, const uint8_t *src, ptrdiff_t stride,
                                           const uint8_t *second)
{
    const Taps8x2 t = taps8x2();
    const __m256i bias = _mm256_set1_epi16(kQpelBias<8>);
#pragma GCC unroll 4
    for (int y = 0; y < 8; y += 2, src += 2 * stride, dst += 2 * stride) {
        const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(hsum8x2(t, src, stride), bias), 5);
        store_rows8x2<Avg, Blend>(dst, stride, _mm256_packus_epi16(v, v), &second);
    }
}

// 8-bit 8-wide diagonals, two rows a step: V of the block at vsrc from
// byte pairs as v8_avx2, H of the block at hsrc as h8_avx2, the two
// packed side by side in each lane and averaged. The same reads and
// results as diag_pass<8, Ssse3, Avg, 8>.
template <bool Avg>
[[gnu::always_inline]] inline void diag8_avx2(uint8_t *dst, ptrdiff_t stride, const uint8_t *hsrc,
                                              const uint8_t *vsrc)
{
    const Taps8x2 t = taps8x2();
    const __m256i scale = _mm256_set1_epi16(1024);  // as round_sum
    __m256i m2 = vpairs8x2(vsrc - 2 * stride, stride), p0 = vpairs8x2(vsrc, stride);
#pragma GCC unroll 4
    for (int y = 0; y < 8; y += 2, hsrc += 2 * stride, dst += 2 * stride) {
        const __m256i p2 = vpairs8x2(vsrc + (y + 2) * stride, stride);
        const __m256i fv = vsum8x2(t, m2, p0, p2), fh = hsum8x2(t, hsrc, stride);
        // V in each lane's low quadword, H in its high one.
        const __m256i vh = _mm256_packus_epi16(_mm256_mulhrs_epi16(fv, scale), _mm256_mulhrs_epi16(fh, scale));
        store_rows8x2<Avg>(dst, stride, _mm256_avg_epu8(vh, _mm256_srli_si256(vh, 8)));
        m2 = p0, p0 = p2;
    }
}

// 8-bit 8-wide centre, rows first as centre16_avx2: the biased sums of
// two rows to a register (byte pairs of one 16-byte load a row, as
// biased_row_sum8_ssse3), the vertical taps on pairs of rows. J beside H
// of row 0 or 1 (X 2, Y 1 or 3), or beside V of column 0 or 1 (Y 2, X 1
// or 3) from byte pairs as v8_avx2. Reads columns -2 .. 13 of rows -2 ..
// 10, as the SSSE3 forms do; the same results.
template <bool Avg, int X, int Y>
[[gnu::always_inline]] inline void centre8_avx2(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    const uint8_t *vsrc = src + (X == 3 ? 1 : 0);
    __m256i m2{}, p0{};
    if constexpr (X != 2)
        m2 = vpairs8x2(vsrc - 2 * stride, stride), p0 = vpairs8x2(vsrc, stride);
    const Taps8x2 t = taps8x2();
    const __m256i bias = _mm256_set1_epi16(kQpelBias<8>);
    // Biased sums of the row at q (low lane) and q + next (high lane).
    auto sums = [&](const uint8_t *q, ptrdiff_t next) { return _mm256_add_epi16(hsum8x2(t, q, next), bias); };
    auto odd = [](__m256i above, __m256i below) { return _mm256_permute2x128_si256(above, below, 0x21); };
    const uint8_t *p = src - 2 * stride;
    // x[k]: the sums of window rows y + k and y + k + 1 (window row 0 is
    // source row -2); the last window row, 12, goes in both lanes.
    __m256i x[7];
    x[0] = sums(p, stride);
    x[2] = sums(p + 2 * stride, stride);
    x[4] = sums(p + 4 * stride, stride);
    x[1] = odd(x[0], x[2]);
    x[3] = odd(x[2], x[4]);
    p += 6 * stride;
#pragma GCC unroll 4
    for (int y = 0; y < 8; y += 2, dst += 2 * stride, p += 2 * stride) {
        x[6] = sums(p, y < 6 ? stride : 0);
        x[5] = odd(x[4], x[6]);
        const __m256i v = centre_sample_8x2(x[0], x[1], x[2], x[3], x[4], x[5]);
        __m256i out = _mm256_packus_epi16(v, v);
        if constexpr (Y != 2) {
            const __m256i h = _mm256_srai_epi16(x[Y == 1 ? 2 : 3], 5);
            out = _mm256_avg_epu8(out, _mm256_packus_epi16(h, h));
        } else if constexpr (X != 2) {
            const __m256i p2 = vpairs8x2(vsrc + (y + 2) * stride, stride);
            const __m256i h = _mm256_mulhrs_epi16(vsum8x2(t, m2, p0, p2), _mm256_set1_epi16(1024));  // as round_sum
            out = _mm256_avg_epu8(out, _mm256_packus_epi16(h, h));
            m2 = p0, p0 = p2;
        }
        store_rows8x2<Avg>(dst, stride, out);
        x[0] = x[2], x[1] = x[3], x[2] = x[4], x[3] = x[5], x[4] = x[6];
    }
}

// J beside H of row 0 or 1 (X 2, Y 1 or 3), or beside V of column 0 or 1
// (Y 2, X 1 or 3), which goes to a packed block first: with the row sums
// in flight there are no registers left for its window.
template <bool Avg, int X, int Y>
[[gnu::always_inline]] inline void centre16_avx2(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    alignas(32) uint8_t vblock[X != 2 ? 16 * 16 : 1];
    if constexpr (X != 2)
        v16_avx2<false, false, 16>(vblock, stride, src + (X == 3 ? 1 : 0), nullptr);
    const uint8_t *p = src - 2 * stride;
    // x[k]: the sums of window rows y + k and y + k + 1 for output rows y
    // and y + 1 (window row 0 is source row -2), x[6] the next even pair;
    // the last window row, 20, has no row below it and goes in both lanes.
    auto odd = [](const Row16x2 &above, const Row16x2 &below) {
        return Row16x2{_mm256_permute2x128_si256(above.even, below.even, 0x21),
                       _mm256_permute2x128_si256(above.odd, below.odd, 0x21)};
    };
    Row16x2 x[7];
    x[0] = hsum16x2(p, stride);
    x[2] = hsum16x2(p + 2 * stride, stride);
    x[4] = hsum16x2(p + 4 * stride, stride);
    x[1] = odd(x[0], x[2]);
    x[3] = odd(x[2], x[4]);
    p += 6 * stride;
    const __m256i order = h16x2_order();
#pragma GCC unroll 8
    for (int y = 0; y < 16; y += 2, dst += 2 * stride, p += 2 * stride) {
        x[6] = hsum16x2(p, y < 14 ? stride : 0);
        x[5] = odd(x[4], x[6]);
        const Row16x2 *t = x;
        const __m256i je = centre_sample_8x2(t[0].even, t[1].even, t[2].even, t[3].even, t[4].even, t[5].even);
        const __m256i jo = centre_sample_8x2(t[0].odd, t[1].odd, t[2].odd, t[3].odd, t[4].odd, t[5].odd);
        __m256i b = _mm256_packus_epi16(je, jo);
        if constexpr (Y != 2) {
            const Row16x2 &h = t[Y == 1 ? 2 : 3];
            b = _mm256_avg_epu8(b, _mm256_packus_epi16(_mm256_srai_epi16(h.even, 5), _mm256_srai_epi16(h.odd, 5)));
        }
        b = _mm256_shuffle_epi8(b, order);
        if constexpr (X != 2)
            b = _mm256_avg_epu8(b, _mm256_load_si256(reinterpret_cast<const __m256i *>(vblock + 16 * y)));
        store_rows16x2<Avg>(dst, stride, b);
        x[0] = x[2], x[1] = x[3], x[2] = x[4], x[3] = x[5], x[4] = x[6];
    }
}
#endif

#if defined(__AVX2__)
// 8-bit 16-wide diagonals in 256-bit registers: V from byte pairs of
// neighbouring rows, a row's columns 0 .. 7 in the low lane and 8 .. 15 in
// the high one, and H of two rows at once as in the centre; each step
// makes two output rows. The same reads and results as diag16_ssse3<Avg>.
template <bool Avg>
[[gnu::always_inline]] inline void diag16_avx2(uint8_t *dst, ptrdiff_t stride, const uint8_t *hsrc,
                                               const uint8_t *vsrc)
{
    const __m256i c1 = _mm256_set1_epi16(static_cast<int16_t>(0xfb01));  // bytes (1, -5)
    const __m256i c2 = _mm256_set1_epi16(0x1414);                        // (20, 20)
    const __m256i c3 = _mm256_set1_epi16(0x01fb);                        // (-5, 1)
    const __m256i scale = _mm256_set1_epi16(1024);                       // as round_sum
    // A row's quadwords spread to the lanes, so that byte unpacks of two
    // rows give the pairs of columns 0 .. 7 low and 8 .. 15 high.
    auto spread = [](const uint8_t *q) {
        return _mm256_permute4x64_epi64(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q))), 0x50);
    };
    auto v_row = [&](__m256i a, __m256i b, __m256i c) {
        return _mm256_mulhrs_epi16(
            _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(a, c1), _mm256_maddubs_epi16(b, c2)),
                             _mm256_maddubs_epi16(c, c3)),
            scale);
    };
    const __m256i order = h16x2_order();
    const uint8_t *p = vsrc - 2 * stride;
    // q[k] pairs rows y - 2 + k and y - 1 + k for output row y.
    __m256i last = spread(p);
    __m256i q[7];
    for (int k = 0; k < 5; k++) {
        const __m256i next = spread(p + (k + 1) * stride);
        q[k] = _mm256_unpacklo_epi8(last, next);
        last = next;
    }
    p += 6 * stride;
#pragma GCC unroll 8
    for (int y = 0; y < 16; y += 2, p += 2 * stride, hsrc += 2 * stride, dst += 2 * stride) {
        // Row y + 4 completes the pairs of output row y + 1 (the last step
        // reads row 18); row y + 5 starts the next step's.
        const __m256i r4 = spread(p);
        q[5] = _mm256_unpacklo_epi8(last, r4);
        const __m256i v = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(v_row(q[0], q[2], q[4]), v_row(q[1], q[3], q[5])), 0xD8);
        store_rows16x2<Avg>(dst, stride, _mm256_avg_epu8(v, h16x2_rows(hsrc, stride, order)));
        if (y == 14)
            break;  // the next pairs would read rows 19 and 20
        const __m256i r5 = spread(p + stride);
        q[6] = _mm256_unpacklo_epi8(r4, r5);
        last = r5;
        q[0] = q[2], q[1] = q[3], q[2] = q[4], q[3] = q[5], q[4] = q[6];
    }
}
#endif

// ------------------------------------------------------- the compositions

// One table entry: block W x W at quarter-sample offset (X, Y). H(r) is the
// horizontal half sample of source row r, V(c) the vertical one of column
// c, J the centre; quarter samples average the two nearest.
// Each instance has one caller, the named entry: inlined there, it is the
// entry's own body rather than a jump away.
template <int Depth, QpelIsa Isa, bool Avg, int W, int X, int Y>
__attribute__((always_inline)) inline void qpel_mc(uint8_t *dst, const uint8_t *src,
                                                   ptrdiff_t stride)
{
    constexpr int B = kQpelBytes<Depth>;
    check_alignment(dst, stride, W * B);
    const uint8_t *src_down = src + (Y == 3 ? stride : 0);
    const uint8_t *src_right = src + (X == 3 ? B : 0);

#if defined(__SSSE3__)
    constexpr bool wide_ssse3 = Depth == 8 && W == 16 && Isa == QpelIsa::Ssse3;
#endif
    if constexpr (X == 0 && Y == 0) {
        full_pass<Depth, Avg, W>(dst, src, stride);
#if defined(__AVX2__)
    } else if constexpr (Depth == 8 && W == 16 && X == 0) {
        v16_avx2<Avg, Y != 2>(dst, stride, src, src_down);
    } else if constexpr (Depth == 8 && W == 16 && Y == 0) {
        h16_avx2<Avg, X != 2>(dst, src, stride, src_right);
    } else if constexpr (Depth == 8 && W == 8 && Y == 0) {
        h8_avx2<Avg, X != 2>(dst, src, stride, src_right);
    } else if constexpr (Depth == 8 && W == 8 && X == 0) {
        v8_avx2<Avg, Y != 2>(dst, stride, src, src_down);
    } else if constexpr (Depth == 8 && W == 8 && X == 2) {
        centre8_avx2<Avg, 2, Y>(dst, src, stride);
    } else if constexpr (Depth == 8 && W == 8 && Y == 2) {
        centre8_avx2<Avg, X, 2>(dst, src, stride);
    } else if constexpr (Depth == 8 && W == 16 && X == 2) {
        centre16_avx2<Avg, 2, Y>(dst, src, stride);
    } else if constexpr (Depth == 8 && W == 16 && Y == 2) {
        centre16_avx2<Avg, X, 2>(dst, src, stride);
    } else if constexpr (Depth == 8 && W == 16 && X != 0 && X != 2 && Y != 0 && Y != 2) {
        diag16_avx2<Avg>(dst, stride, src_down, src_right);
    } else if constexpr (Depth == 8 && W == 8 && X != 0 && X != 2 && Y != 0 && Y != 2) {
        diag8_avx2<Avg>(dst, stride, src_down, src_right);
#endif
#if defined(__SSSE3__)
    } else if constexpr (wide_ssse3 && Y == 0) {
        h16_ssse3<Avg, X != 2>(dst, src, stride, src_right);
    } else if constexpr (wide_ssse3 && X != 0 && X != 2 && Y != 2) {
        diag16_ssse3<Avg>(dst, stride, src_down, src_right);
#endif
    } else if constexpr (Depth == 8 && W == 16 && X == 2 && (Y != 2 || Isa == QpelIsa::Ssse3)) {
        // Rows first, in registers. The plain centre at SSE2 goes columns
        // first (below): with no H to share the row sums, that costs fewer
        // operations than splitting every row.
        centre16<Isa, Avg, Y>(dst, src, stride);
    } else if constexpr (Y == 0) {
        // H(0), alone or beside the full sample of column 0 or 1.
        h_pass<Depth, Isa, Avg, W, X != 2>(dst, stride, src, stride, src_right, stride);
    } else if constexpr (X == 0) {
        // V(0), alone or beside the full sample of row 0 or 1.
        v_pass<Depth, Avg, W, Y != 2>(dst, stride, src, stride, src_down);
    } else if constexpr (X != 2 && Y != 2) {
        // Diagonals: V(0 or 1) beside H(0 or 1), in one pass but for 8-bit
        // 16-wide rows at SSE2, where the two windows together run out of
        // registers: there V goes to a packed block first.
        if constexpr (Depth == 8 && W == 16) {
            alignas(16) uint8_t v[W * W];
            v_pass<Depth, false, W, false>(v, W, src_right, stride, nullptr);
            h_pass<Depth, Isa, Avg, W, true>(dst, stride, src_down, stride, v, W);
        } else {
            diag_pass<Depth, Isa, Avg, W>(dst, stride, src_down, src_right);
        }
    } else if constexpr (X == 2 && Y != 2 && W >= 8) {
        // J beside H(0 or 1), both from one set of horizontal sums.
        centre_row_half<Depth, Isa, Avg, W, Y>(dst, src, stride);
    } else {
        alignas(16) int16_t tmp[W * kTempPitch<W>];
        centre_pass1<Depth, W>(tmp, src, stride);
        if constexpr (X == 2 && Y == 2) {
            centre_pass2<Depth, Isa, Avg, W, CentreBlend::None>(dst, stride, tmp, nullptr, 0);
        } else if constexpr (X == 2) {
            // J beside H(0 or 1).
            centre_pass2<Depth, Isa, Avg, W, CentreBlend::RowHalf>(dst, stride, tmp, src_down,
                                                                  stride);
        } else {
            // J beside V(0 or 1), read back from the first pass.
            centre_pass2<Depth, Isa, Avg, W, CentreBlend::ColumnHalf, X == 3>(dst, stride, tmp,
                                                                             nullptr, 0);
        }
    }
}

}  // namespace

// H.264 inverse transforms, DC adds, their macroblock loops and the luma DC
// dequantisation in SSE2 intrinsics, one template over the depth (8 or 10)
// and the block size, built once per instruction-set file.
//
// Both passes run on 32-bit lanes, four coefficients per register, and the
// depth-8 members keep the low 16 bits between the passes as the portable
// members do: any coefficient block, conforming or not, gives the portable
// pixels and leaves the visited blocks cleared. Depth-8 4x4 blocks first
// try 16-bit lanes (two blocks per register where the loops pair them),
// which give the same for every block they accept. Built with AVX2, the
// depth-8 macroblock loops take four 4x4 blocks (a quarter) or two 8x8
// blocks in 256-bit registers, one block pair per 128-bit half, with the
// same range rules and the narrower paths behind them.
#pragma once

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "libnxcodec/dsp/x86/transpose_x86.h"
#include "libnxcodec/h264/h264dsp.h"

namespace {

template <int Depth>
struct IdctX86 {
    static_assert(Depth == 8 || Depth == 10, "transform depth");
    using Coef = std::conditional_t<(Depth > 8), int32_t, int16_t>;

    // Coefficients i .. i+3 as 32-bit lanes.
    static __m128i load(const int16_t *c, int i)
    {
        if constexpr (Depth == 8) {
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(c + i));
            return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        } else {
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(reinterpret_cast<const int32_t *>(c) + i));
        }
    }

    // A value stored at coefficient width and read back.
    static __m128i narrow(__m128i v)
    {
        if constexpr (Depth == 8)
            return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
        else
            return v;
    }

    static void clear(int16_t *c, int n)
    {
        std::memset(c, 0, size_t(n) * sizeof(Coef));
    }

    // Adds residuals r (4 lanes, or 8 as lo and hi) to the samples at dst,
    // clamped to the sample range.
    static void add4(uint8_t *dst, __m128i r)
    {
        const __m128i zero = _mm_setzero_si128();
        if constexpr (Depth == 8) {
            int32_t w;
            std::memcpy(&w, dst, 4);
            const __m128i p = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(w), zero), zero);
            const __m128i s = _mm_add_epi32(p, r);
            const __m128i b = _mm_packus_epi16(_mm_packs_epi32(s, s), zero);
            w = _mm_cvtsi128_si32(b);
            std::memcpy(dst, &w, 4);
        } else {
            const __m128i p = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(dst)), zero);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), clip10(_mm_add_epi32(p, r), zero));
        }
    }

    static void add8(uint8_t *dst, __m128i lo, __m128i hi)
    {
        const __m128i zero = _mm_setzero_si128();
        if constexpr (Depth == 8) {
            const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(dst)), zero);
            const __m128i s = _mm_packs_epi32(_mm_add_epi32(_mm_unpacklo_epi16(p, zero), lo),
                                              _mm_add_epi32(_mm_unpackhi_epi16(p, zero), hi));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(s, s));
        } else {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst));
            const __m128i a = _mm_add_epi32(_mm_unpacklo_epi16(p, zero), lo);
            const __m128i b = _mm_add_epi32(_mm_unpackhi_epi16(p, zero), hi);
            const __m128i s = _mm_packs_epi32(a, b);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst),
                             _mm_min_epi16(_mm_max_epi16(s, zero), _mm_set1_epi16(1023)));
        }
    }

    // 32-bit sums clamped to 0..1023 as four 16-bit samples (low half).
    static __m128i clip10(__m128i s, __m128i zero)
    {
        const __m128i w = _mm_packs_epi32(s, s);
        return _mm_min_epi16(_mm_max_epi16(w, zero), _mm_set1_epi16(1023));
    }
};

inline void idct_transpose4(__m128i &a, __m128i &b, __m128i &c, __m128i &d)
{
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
    const __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t2);
    b = _mm_unpackhi_epi64(t0, t2);
    c = _mm_unpacklo_epi64(t1, t3);
    d = _mm_unpackhi_epi64(t1, t3);
}

// The four-point core on 32-bit lanes, or on 16-bit lanes (Bits 16: sums
// wrap at 16 bits).
template <int Bits = 32>
inline void idct4_lanes(const __m128i a[4], __m128i out[4])
{
    static_assert(Bits == 16 || Bits == 32);
    const auto add = [](__m128i x, __m128i y) { return Bits == 16 ? _mm_add_epi16(x, y) : _mm_add_epi32(x, y); };
    const auto sub = [](__m128i x, __m128i y) { return Bits == 16 ? _mm_sub_epi16(x, y) : _mm_sub_epi32(x, y); };
    const auto half = [](__m128i x) { return Bits == 16 ? _mm_srai_epi16(x, 1) : _mm_srai_epi32(x, 1); };
    const __m128i z0 = add(a[0], a[2]);
    const __m128i z1 = sub(a[0], a[2]);
    const __m128i z2 = sub(half(a[1]), a[3]);
    const __m128i z3 = add(a[1], half(a[3]));
    out[0] = add(z0, z3);
    out[1] = add(z1, z2);
    out[2] = sub(z1, z2);
    out[3] = sub(z0, z3);
}

// Lane arithmetic of the eight-point core: 32-bit or 16-bit lanes (Bits)
// of a 128-bit register, or 16-bit lanes of a 256-bit one with AVX2.
template <int Bits>
inline __m128i idct_lanes_add(__m128i x, __m128i y)
{
    return Bits == 16 ? _mm_add_epi16(x, y) : _mm_add_epi32(x, y);
}
template <int Bits>
inline __m128i idct_lanes_sub(__m128i x, __m128i y)
{
    return Bits == 16 ? _mm_sub_epi16(x, y) : _mm_sub_epi32(x, y);
}
template <int Bits>
inline __m128i idct_lanes_sra(__m128i x, int n)
{
    return Bits == 16 ? _mm_srai_epi16(x, n) : _mm_srai_epi32(x, n);
}
#if defined(__AVX2__)
template <int Bits>
inline __m256i idct_lanes_add(__m256i x, __m256i y)
{
    static_assert(Bits == 16);
    return _mm256_add_epi16(x, y);
}
template <int Bits>
inline __m256i idct_lanes_sub(__m256i x, __m256i y)
{
    static_assert(Bits == 16);
    return _mm256_sub_epi16(x, y);
}
template <int Bits>
inline __m256i idct_lanes_sra(__m256i x, int n)
{
    static_assert(Bits == 16);
    return _mm256_srai_epi16(x, n);
}
#endif

// The eight-point core on 32-bit lanes, or on 16-bit lanes (Bits 16: sums
// wrap at 16 bits), of 128-bit registers or (AVX2) 256-bit ones.
template <int Bits = 32, typename V = __m128i>
inline void idct8_lanes(const V a[8], V out[8])
{
    static_assert(Bits == 16 || Bits == 32);
    const auto add = [](V x, V y) { return idct_lanes_add<Bits>(x, y); };
    const auto sub = [](V x, V y) { return idct_lanes_sub<Bits>(x, y); };
    const auto sra = [](V x, int n) { return idct_lanes_sra<Bits>(x, n); };
    const V e0 = add(a[0], a[4]);
    const V e1 = sub(a[0], a[4]);
    const V e2 = sub(sra(a[2], 1), a[6]);
    const V e3 = add(a[2], sra(a[6], 1));
    const V f0 = add(e0, e3), f2 = add(e1, e2);
    const V f4 = sub(e1, e2), f6 = sub(e0, e3);
    const V o1 = sub(sub(sub(a[5], a[3]), a[7]), sra(a[7], 1));
    const V o3 = sub(sub(add(a[1], a[7]), a[3]), sra(a[3], 1));
    const V o5 = add(add(sub(a[7], a[1]), a[5]), sra(a[5], 1));
    const V o7 = add(add(add(a[3], a[5]), a[1]), sra(a[1], 1));
    const V f1 = add(o1, sra(o7, 2));
    const V f3 = add(o3, sra(o5, 2));
    const V f5 = sub(sra(o3, 2), o5);
    const V f7 = sub(o7, sra(o1, 2));
    out[0] = add(f0, f7);
    out[1] = add(f2, f5);
    out[2] = add(f4, f3);
    out[3] = add(f6, f1);
    out[4] = sub(f6, f1);
    out[5] = sub(f4, f3);
    out[6] = sub(f2, f5);
    out[7] = sub(f0, f7);
}

// Whether every 16-bit lane of the n registers lies in -Limit .. Limit - 1
// (Limit a power of two).
template <int Limit>
inline bool idct_lanes_within(const __m128i *v, int n)
{
    const __m128i bias = _mm_set1_epi16(int16_t(Limit));
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < n; i++)
        any = _mm_or_si128(any, _mm_add_epi16(v[i], bias));
    const __m128i outside = _mm_and_si128(any, _mm_set1_epi16(int16_t(-2 * Limit)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(outside, _mm_setzero_si128())) == 0xFFFF;
}

// Depth 8: the 8x8 transform in 16-bit lanes, a row of eight per register.
// The first pass shifts its odd sums, which stay exact in 16 bits while
// the coefficients (DC rounding added, wrapped as the portable member
// stores it) lie in -8192..8191; its results wrap at 16 bits exactly as
// the portable member narrows them. The second pass is exact while its
// inputs lie in -4096..4095 (its results then stay below 32300). Outside
// either range nothing is written and false sends the block to the 32-bit
// path.
inline bool idct8_add16_x86(uint8_t *dst, int16_t *c, int stride)
{
    __m128i r[8], t[8];
    for (int u = 0; u < 8; u++)
        r[u] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + 8 * u));  // lanes v
    r[0] = _mm_add_epi16(r[0], _mm_cvtsi32_si128(32));
    if (!idct_lanes_within<8192>(r, 8))
        return false;
    idct8_lanes<16>(r, t);  // t[x]: lanes v
    if (!idct_lanes_within<4096>(t, 8))
        return false;
    // Transpose: t[v] with lanes x.
    transpose8x8_epi16(t);
    idct8_lanes<16>(t, r);  // r[y]: lanes x
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 8; y++) {
        uint8_t *row = dst + y * stride;
        const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row)), zero);
        const __m128i sum = _mm_add_epi16(p, _mm_srai_epi16(r[y], 6));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(row), _mm_packus_epi16(sum, sum));
    }
    for (int u = 0; u < 8; u++)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c + 8 * u), zero);
    return true;
}

// Uses of a depth-8 block by the macroblock loops: none (its pixels and
// coefficients stay), its DC alone (only the DC cleared after) or the full
// block (all cleared after).
constexpr int kIdct8None = 0, kIdct8Dc = 1, kIdct8Full = 2;

// An inter block's use by its count and DC: full, DC for a count of 1 on
// a non-zero DC, none for a count of 0. One look-up: half the instructions
// of working it out, which the loops do for every block of a coded quarter.
inline constexpr auto kIdct8UseOf = [] {
    std::array<std::array<uint8_t, 2>, 256> t{};
    for (int n = 1; n < 256; n++)
        t[n] = {uint8_t(kIdct8Full), uint8_t(n == 1 ? kIdct8Dc : kIdct8Full)};
    return t;
}();

[[gnu::always_inline]] inline int idct8_use(uint8_t count, int16_t dc)
{
    return kIdct8UseOf[count][dc != 0];
}

// Depth 8: two side-by-side 4x4 blocks a (left) and b (right) of one
// 8-wide row band, each as its use asks, both transformed in 16-bit lanes
// (lanes 0..3 a, 4..7 b) and added as 8-sample rows; with Pair false
// there is no b (pass a again with the same use) and only a's four samples
// of each row are read and written. Masks rather than branches apply the
// uses, to the coefficients read and to those cleared. The first pass
// wraps at 16 bits exactly as the 32-bit pass narrowed to the coefficient
// width; the second pass is exact in 16 bits only while its inputs lie in
// -8192..8191 (sums then stay below 28700), so outside that nothing is
// written and false sends the blocks to the 32-bit path.
template <bool Pair>
[[gnu::always_inline]] inline bool idct4_pair8_x86(uint8_t *dst, int16_t *a, int16_t *b, int use_a, int use_b,
                                                   int stride)
{
    // Lanes kept: the DC from the DC use on, the others at the full use.
    // (Written out register by register: the compiler keeps the arrays of
    // a loop in memory.)
    const __m128i uses = _mm_unpacklo_epi64(_mm_set1_epi16(int16_t(use_a)), _mm_set1_epi16(int16_t(use_b)));
    const __m128i keep0 = _mm_cmpgt_epi16(uses, _mm_setr_epi16(0, 1, 1, 1, 0, 1, 1, 1));
    const __m128i keep = _mm_cmpgt_epi16(uses, _mm_set1_epi16(1));
    auto row = [&](int u) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + 4 * u)),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + 4 * u)));
    };
    const __m128i c[4] = {row(0), row(1), row(2), row(3)};
    __m128i r[4] = {_mm_add_epi16(_mm_and_si128(c[0], keep0), _mm_setr_epi16(32, 0, 0, 0, 32, 0, 0, 0)),
                    _mm_and_si128(c[1], keep), _mm_and_si128(c[2], keep), _mm_and_si128(c[3], keep)};
    __m128i t[4];
    idct4_lanes<16>(r, t);  // t[x]: lanes v
    const __m128i bias = _mm_set1_epi16(0x2000);
    const __m128i out_of_range =
        _mm_and_si128(_mm_or_si128(_mm_or_si128(_mm_add_epi16(t[0], bias), _mm_add_epi16(t[1], bias)),
                                   _mm_or_si128(_mm_add_epi16(t[2], bias), _mm_add_epi16(t[3], bias))),
                      _mm_set1_epi16(int16_t(0xC000)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(out_of_range, _mm_setzero_si128())) != 0xFFFF)
        return false;
    // Transpose each block's 4x4: s[v] with lanes x.
    const __m128i a01 = _mm_unpacklo_epi16(t[0], t[1]), b01 = _mm_unpackhi_epi16(t[0], t[1]);
    const __m128i a23 = _mm_unpacklo_epi16(t[2], t[3]), b23 = _mm_unpackhi_epi16(t[2], t[3]);
    const __m128i av01 = _mm_unpacklo_epi32(a01, a23), av23 = _mm_unpackhi_epi32(a01, a23);
    const __m128i bv01 = _mm_unpacklo_epi32(b01, b23), bv23 = _mm_unpackhi_epi32(b01, b23);
    const __m128i s[4] = {_mm_unpacklo_epi64(av01, bv01), _mm_unpackhi_epi64(av01, bv01),
                          _mm_unpacklo_epi64(av23, bv23), _mm_unpackhi_epi64(av23, bv23)};
    idct4_lanes<16>(s, r);  // r[y]: lanes x
    const __m128i zero = _mm_setzero_si128();
    auto add_row = [&](uint8_t *out, __m128i res) {
        if constexpr (Pair) {
            const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(out)), zero);
            const __m128i sum = _mm_add_epi16(p, _mm_srai_epi16(res, 6));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(sum, sum));
        } else {
            int32_t w;
            std::memcpy(&w, out, 4);
            const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(w), zero), _mm_srai_epi16(res, 6));
            w = _mm_cvtsi128_si32(_mm_packus_epi16(sum, sum));
            std::memcpy(out, &w, 4);
        }
    };
    add_row(dst, r[0]);
    add_row(dst + stride, r[1]);
    add_row(dst + 2 * stride, r[2]);
    add_row(dst + 3 * stride, r[3]);
    // The lanes used are cleared, the others keep their values.
    auto clear_row = [&](int u, __m128i kept) {
        const __m128i v = _mm_andnot_si128(kept, c[u]);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(a + 4 * u), v);
        if constexpr (Pair)
            _mm_storeh_pi(reinterpret_cast<__m64 *>(b + 4 * u), _mm_castsi128_ps(v));
    };
    clear_row(0, keep0);
    clear_row(1, keep);
    clear_row(2, keep);
    clear_row(3, keep);
    return true;
}

// Full transform and add. Register r[u] holds the coefficients of
// horizontal frequency u (lanes: vertical frequency), so pass 1 is lane-wise
// over the registers; a transpose gives the columns for pass 2.
template <int Depth>
void idct4_add_x86(uint8_t *dst, int16_t *c, int stride)
{
    // Depth 8 first tries the 16-bit lanes, which take any block whose
    // first pass stays in range.
    if constexpr (Depth == 8)
        if (idct4_pair8_x86<false>(dst, c, c, kIdct8Full, kIdct8Full, stride))
            return;
    using I = IdctX86<Depth>;
    __m128i r[4], t[4];
    for (int u = 0; u < 4; u++)
        r[u] = I::load(c, 4 * u);
    // The rounding of the final shift rides on the DC (wrapped at
    // coefficient width, as the portable member stores it).
    r[0] = I::narrow(_mm_add_epi32(r[0], _mm_cvtsi32_si128(32)));
    idct4_lanes(r, t);
    for (int x = 0; x < 4; x++)
        t[x] = I::narrow(t[x]);
    idct_transpose4(t[0], t[1], t[2], t[3]);  // t[v]: lanes x
    idct4_lanes(t, r);                        // r[y]: lanes x
    for (int y = 0; y < 4; y++)
        I::add4(dst + y * stride, _mm_srai_epi32(r[y], 6));
    I::clear(c, 16);
}

template <int Depth>
void idct8_add_x86(uint8_t *dst, int16_t *c, int stride)
{
    // Depth 8 first tries the 16-bit lanes, which take any block whose
    // passes stay in range.
    if constexpr (Depth == 8)
        if (idct8_add16_x86(dst, c, stride))
            return;
    using I = IdctX86<Depth>;
    __m128i lo[8], hi[8], tl[8], th[8];
    for (int u = 0; u < 8; u++) {
        lo[u] = I::load(c, 8 * u);
        hi[u] = I::load(c, 8 * u + 4);
    }
    lo[0] = I::narrow(_mm_add_epi32(lo[0], _mm_cvtsi32_si128(32)));
    idct8_lanes(lo, tl);  // tl[x]: lanes v 0..3
    idct8_lanes(hi, th);  // th[x]: lanes v 4..7
    for (int x = 0; x < 8; x++) {
        tl[x] = I::narrow(tl[x]);
        th[x] = I::narrow(th[x]);
    }
    // Transpose: column registers of v with lanes x 0..3 (lo) and 4..7 (hi).
    for (int q = 0; q < 2; q++) {
        idct_transpose4(tl[4 * q], tl[4 * q + 1], tl[4 * q + 2], tl[4 * q + 3]);
        idct_transpose4(th[4 * q], th[4 * q + 1], th[4 * q + 2], th[4 * q + 3]);
    }
    // Now tl[4q + j] holds v = j, x = 4q..4q+3; th[4q + j] holds v = 4 + j.
    for (int v = 0; v < 4; v++) {
        lo[v] = tl[v];
        lo[v + 4] = th[v];
        hi[v] = tl[v + 4];
        hi[v + 4] = th[v + 4];
    }
    idct8_lanes(lo, tl);  // rows y, columns 0..3
    idct8_lanes(hi, th);  // rows y, columns 4..7
    for (int y = 0; y < 8; y++)
        I::add8(dst + y * stride, _mm_srai_epi32(tl[y], 6), _mm_srai_epi32(th[y], 6));
    I::clear(c, 64);
}

template <int Depth, int N>
void idct_add_x86(uint8_t *dst, int16_t *c, int stride)
{
    if constexpr (N == 4)
        idct4_add_x86<Depth>(dst, c, stride);
    else
        idct8_add_x86<Depth>(dst, c, stride);
}

// DC-only add: (DC + 32) >> 6 in 32 bits to every sample; the DC cleared.
template <int Depth, int N>
void idct_dc_add_x86(uint8_t *dst, int16_t *c, int stride)
{
    using I = IdctX86<Depth>;
    if constexpr (Depth == 8) {
        // A 16-bit DC gives |(DC + 32) >> 6| <= 512: the add is a
        // saturating byte add of its positive part and a saturating
        // subtract of its negative part, each clamped to 255, which clamps
        // exactly as the sum does.
        const int dc = (c[0] + 32) >> 6;
        c[0] = 0;
        const __m128i v = _mm_set1_epi16(int16_t(dc));
        const __m128i up = _mm_packus_epi16(v, v);
        const __m128i down = _mm_packus_epi16(_mm_sub_epi16(_mm_setzero_si128(), v), _mm_setzero_si128());
        for (int y = 0; y < N; y++) {
            uint8_t *row = dst + y * stride;
            if constexpr (N == 4) {
                int32_t w;
                std::memcpy(&w, row, 4);
                w = _mm_cvtsi128_si32(_mm_subs_epu8(_mm_adds_epu8(_mm_cvtsi32_si128(w), up), down));
                std::memcpy(row, &w, 4);
            } else {
                const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row));
                _mm_storel_epi64(reinterpret_cast<__m128i *>(row), _mm_subs_epu8(_mm_adds_epu8(p, up), down));
            }
        }
        return;
    }
    const __m128i d = _mm_srai_epi32(_mm_add_epi32(_mm_set1_epi32(_mm_cvtsi128_si32(I::load(c, 0))), _mm_set1_epi32(32)), 6);
    I::clear(c, 1);
    for (int y = 0; y < N; y++) {
        if constexpr (N == 4)
            I::add4(dst + y * stride, d);
        else
            I::add8(dst + y * stride, d, d);
    }
}

template <int Depth>
int32_t idct_block_dc(const int16_t *coeffs, int block)
{
    return _mm_cvtsi128_si32(IdctX86<Depth>::load(coeffs, 16 * block));
}

template <int Depth>
int16_t *idct_block(int16_t *coeffs, int block)
{
    return reinterpret_cast<int16_t *>(reinterpret_cast<typename IdctX86<Depth>::Coef *>(coeffs) + 16 * block);
}

// Depth 8: one block as its use asks.
inline void idct4_use8_x86(uint8_t *dst, int16_t *c, int use, int stride)
{
    if (use == kIdct8Full)
        idct4_add_x86<8>(dst, c, stride);
    else if (use == kIdct8Dc)
        idct_dc_add_x86<8, 4>(dst, c, stride);
}

// Depth 8: DC-only adds of four blocks, blk[0] and blk[16] on the
// band at top, blk[32] and blk[48] on the band at bottom, as the DC add
// does each block (byte lanes, saturating), both bands at once: each register
// holds a row of the top band in its low half and the same row of the
// bottom band in its high half. The DCs are rounded in 32 bits (a DC near
// the int16 limit must not wrap) and cleared; a block whose mask is 0 adds
// nothing and keeps its DC.
[[gnu::always_inline]] inline void quad8_dc_x86(uint8_t *top, uint8_t *bottom, int16_t *blk, int stride,
                                                int m0 = -1, int m1 = -1, int m2 = -1, int m3 = -1)
{
    const __m128i dc16 = _mm_and_si128(_mm_setr_epi16(blk[0], blk[16], blk[32], blk[48], 0, 0, 0, 0),
                                       _mm_setr_epi16(int16_t(m0), int16_t(m1), int16_t(m2), int16_t(m3), 0, 0, 0, 0));
    blk[0] = int16_t(blk[0] & ~m0);
    blk[16] = int16_t(blk[16] & ~m1);
    blk[32] = int16_t(blk[32] & ~m2);
    blk[48] = int16_t(blk[48] & ~m3);
    const __m128i dc32 = _mm_srai_epi32(_mm_unpacklo_epi16(dc16, dc16), 16);
    const __m128i r = _mm_srai_epi32(_mm_add_epi32(dc32, _mm_set1_epi32(32)), 6);
    const __m128i v = _mm_packs_epi32(r, r);           // a b c d (|v| <= 512)
    const __m128i pairs = _mm_unpacklo_epi16(v, v);    // a a b b c c d d
    const __m128i vt = _mm_unpacklo_epi32(pairs, pairs), vb = _mm_unpackhi_epi32(pairs, pairs);
    const __m128i zero = _mm_setzero_si128();
    const __m128i up = _mm_packus_epi16(vt, vb);
    const __m128i down = _mm_packus_epi16(_mm_sub_epi16(zero, vt), _mm_sub_epi16(zero, vb));
    for (int y = 0; y < 4; y++) {
        uint8_t *t = top + y * stride, *b = bottom + y * stride;
        const __m128i p = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(t)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b)));
        const __m128i q = _mm_subs_epu8(_mm_adds_epu8(p, up), down);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(t), q);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(b), _mm_castsi128_ps(q));
    }
}

#if defined(__AVX2__)
// Depth 8, AVX2: the four blocks of a quarter at once, each as its use
// asks, as idct4_pair8_x86 does the top band (blk, blk + 16 at top) and
// the bottom band (blk + 32, blk + 48 at bottom): the 128-bit halves of
// each register are the two bands, so the in-lane unpacks transpose both
// at once. The same range rule: outside it nothing is written and false
// leaves the blocks to the band path.
[[gnu::always_inline]] inline bool idct4_quad8_avx2(uint8_t *top, uint8_t *bottom, int16_t *blk, int use0,
                                                    int use1, int use2, int use3, int stride)
{
    // Per use, the lanes of a block kept: none, the DC, all.
    alignas(32) static constexpr int16_t kKeep[3][16] = {
        {0}, {-1}, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
    auto keep = [](int use) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(kKeep[use])); };
    auto block = [blk](int k) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(blk + 16 * k)); };
    const __m256i b0 = block(0), b1 = block(1), b2 = block(2), b3 = block(3);
    const __m256i k0 = keep(use0), k1 = keep(use1), k2 = keep(use2), k3 = keep(use3);
    // Coefficient rows u of the four blocks (qwords a b | c d), from blocks
    // of rows u (qwords 0 1 | 2 3).
    const __m256i m0 = _mm256_and_si256(b0, k0), m1 = _mm256_and_si256(b1, k1);
    const __m256i m2 = _mm256_and_si256(b2, k2), m3 = _mm256_and_si256(b3, k3);
    const __m256i lo01 = _mm256_unpacklo_epi64(m0, m1), hi01 = _mm256_unpackhi_epi64(m0, m1);
    const __m256i lo23 = _mm256_unpacklo_epi64(m2, m3), hi23 = _mm256_unpackhi_epi64(m2, m3);
    const __m256i rounding = _mm256_setr_epi16(32, 0, 0, 0, 32, 0, 0, 0, 32, 0, 0, 0, 32, 0, 0, 0);
    const __m256i r0 = _mm256_add_epi16(_mm256_permute2x128_si256(lo01, lo23, 0x20), rounding);
    const __m256i r1 = _mm256_permute2x128_si256(hi01, hi23, 0x20);
    const __m256i r2 = _mm256_permute2x128_si256(lo01, lo23, 0x31);
    const __m256i r3 = _mm256_permute2x128_si256(hi01, hi23, 0x31);
    // Pass 1 (t: lanes v), wrapping at 16 bits. (Named registers, not
    // arrays: the compiler keeps arrays in memory across the row loop.)
    struct Four {
        __m256i r0, r1, r2, r3;
    };
    auto pass = [](__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
        const __m256i z0 = _mm256_add_epi16(a0, a2), z1 = _mm256_sub_epi16(a0, a2);
        const __m256i z2 = _mm256_sub_epi16(_mm256_srai_epi16(a1, 1), a3);
        const __m256i z3 = _mm256_add_epi16(a1, _mm256_srai_epi16(a3, 1));
        return Four{_mm256_add_epi16(z0, z3), _mm256_add_epi16(z1, z2), _mm256_sub_epi16(z1, z2),
                    _mm256_sub_epi16(z0, z3)};
    };
    const Four t = pass(r0, r1, r2, r3);
    const __m256i bias = _mm256_set1_epi16(0x2000);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_add_epi16(t.r0, bias), _mm256_add_epi16(t.r1, bias)),
                                        _mm256_or_si256(_mm256_add_epi16(t.r2, bias), _mm256_add_epi16(t.r3, bias)));
    if (!_mm256_testz_si256(any, _mm256_set1_epi16(int16_t(0xC000))))
        return false;
    // Transpose each block's 4x4 (lanes x), then pass 2 (rows y: lanes x,
    // the top band in the low half, the bottom band in the high half).
    const __m256i a01 = _mm256_unpacklo_epi16(t.r0, t.r1), c01 = _mm256_unpackhi_epi16(t.r0, t.r1);
    const __m256i a23 = _mm256_unpacklo_epi16(t.r2, t.r3), c23 = _mm256_unpackhi_epi16(t.r2, t.r3);
    const __m256i av01 = _mm256_unpacklo_epi32(a01, a23), av23 = _mm256_unpackhi_epi32(a01, a23);
    const __m256i cv01 = _mm256_unpacklo_epi32(c01, c23), cv23 = _mm256_unpackhi_epi32(c01, c23);
    const Four r = pass(_mm256_unpacklo_epi64(av01, cv01), _mm256_unpackhi_epi64(av01, cv01),
                        _mm256_unpacklo_epi64(av23, cv23), _mm256_unpackhi_epi64(av23, cv23));
    // Rows y and y + 1 of both bands: the eight samples of the top band's
    // row in the low half, the bottom band's in the high half.
    auto samples = [](const uint8_t *t0, const uint8_t *b0) {
        const __m128i v = _mm_castpd_si128(_mm_loadh_pd(
            _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(t0))),
            reinterpret_cast<const double *>(b0)));
        return _mm256_cvtepu8_epi16(v);
    };
    auto add_rows = [&](int y, __m256i ry, __m256i ry1) {
        uint8_t *t0 = top + y * stride, *t1 = t0 + stride;
        uint8_t *u0 = bottom + y * stride, *u1 = u0 + stride;
        const __m256i s0 = _mm256_add_epi16(samples(t0, u0), _mm256_srai_epi16(ry, 6));
        const __m256i s1 = _mm256_add_epi16(samples(t1, u1), _mm256_srai_epi16(ry1, 6));
        const __m256i p = _mm256_packus_epi16(s0, s1);  // top y, top y + 1 | bottom y, bottom y + 1
        const __m128i pt = _mm256_castsi256_si128(p), pb = _mm256_extracti128_si256(p, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(t0), pt);
        _mm_storeh_pd(reinterpret_cast<double *>(t1), _mm_castsi128_pd(pt));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(u0), pb);
        _mm_storeh_pd(reinterpret_cast<double *>(u1), _mm_castsi128_pd(pb));
    };
    add_rows(0, r.r0, r.r1);
    add_rows(2, r.r2, r.r3);
    // The lanes used are cleared, the others keep their values.
    auto clear = [blk](int k, __m256i b, __m256i kept) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(blk + 16 * k), _mm256_andnot_si256(kept, b));
    };
    clear(0, b0, k0);
    clear(1, b1, k1);
    clear(2, b2, k2);
    clear(3, b3, k3);
    return true;
}
#endif

#if defined(__AVX2__)
// Depth 8, AVX2: two side-by-side 8x8 blocks a (left) and b (eight
// samples right of it), each as its use asks, in one pass of
// idct8_add16_x86 (each 128-bit half holds one block's row, so the in-lane
// unpacks transpose both at once). Masks apply the uses as in
// idct4_pair8_x86; the same range rules, and outside them nothing is
// written and false leaves the blocks to the one-block path.
[[gnu::always_inline]] inline bool idct8_pair8_avx2(uint8_t *dst, int16_t *a, int16_t *b, int use_a, int use_b,
                                                    int stride)
{
    // Per use, the lanes of a block's first row kept, and of the others.
    alignas(16) static constexpr int16_t kKeepFirst[3][8] = {{0}, {-1}, {-1, -1, -1, -1, -1, -1, -1, -1}};
    alignas(16) static constexpr int16_t kKeepRest[3][8] = {{0}, {0}, {-1, -1, -1, -1, -1, -1, -1, -1}};
    auto both = [](const int16_t *lo, const int16_t *hi) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lo))),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi)), 1);
    };
    const __m256i keep0 = both(kKeepFirst[use_a], kKeepFirst[use_b]);
    const __m256i keep = both(kKeepRest[use_a], kKeepRest[use_b]);
    __m256i c[8], r[8];
#pragma GCC unroll 8
    for (int u = 0; u < 8; u++) {
        c[u] = both(a + 8 * u, b + 8 * u);  // lanes v: a | b
        r[u] = _mm256_and_si256(c[u], u ? keep : keep0);
    }
    r[0] = _mm256_add_epi16(r[0], _mm256_setr_epi16(32, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0));
    auto within = [](const __m256i *v, int16_t limit) {
        const __m256i bias = _mm256_set1_epi16(limit);
        __m256i any = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
            any = _mm256_or_si256(any, _mm256_add_epi16(v[i], bias));
        return _mm256_testz_si256(any, _mm256_set1_epi16(int16_t(-2 * limit)));
    };
    if (!within(r, 8192))
        return false;
    const auto pass = [](const __m256i *x, __m256i *out) { idct8_lanes<16, __m256i>(x, out); };
    __m256i t[8];
    pass(r, t);  // t[x]: lanes v
    if (!within(t, 4096))
        return false;
    // Transpose each half's 8x8: t[v] with lanes x.
    {
        __m256i p[8], q[8];
#pragma GCC unroll 4
        for (int i = 0; i < 8; i += 2) {
            p[i] = _mm256_unpacklo_epi16(t[i], t[i + 1]);
            p[i + 1] = _mm256_unpackhi_epi16(t[i], t[i + 1]);
        }
#pragma GCC unroll 2
        for (int i = 0; i < 8; i += 4) {
            q[i] = _mm256_unpacklo_epi32(p[i], p[i + 2]);
            q[i + 1] = _mm256_unpackhi_epi32(p[i], p[i + 2]);
            q[i + 2] = _mm256_unpacklo_epi32(p[i + 1], p[i + 3]);
            q[i + 3] = _mm256_unpackhi_epi32(p[i + 1], p[i + 3]);
        }
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            t[2 * i] = _mm256_unpacklo_epi64(q[i], q[i + 4]);
            t[2 * i + 1] = _mm256_unpackhi_epi64(q[i], q[i + 4]);
        }
    }
    pass(t, r);  // r[y]: lanes x, a | b
    // Rows y and y + 1: a's eight samples then b's, read and written whole.
#pragma GCC unroll 4
    for (int y = 0; y < 8; y += 2) {
        uint8_t *row0 = dst + y * stride, *row1 = row0 + stride;
        const __m256i p0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row0)));
        const __m256i p1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row1)));
        const __m256i s0 = _mm256_add_epi16(p0, _mm256_srai_epi16(r[y], 6));
        const __m256i s1 = _mm256_add_epi16(p1, _mm256_srai_epi16(r[y + 1], 6));
        // a y, a y+1 | b y, b y+1 -> a y, b y | a y+1, b y+1
        const __m256i out = _mm256_permute4x64_epi64(_mm256_packus_epi16(s0, s1), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row0), _mm256_castsi256_si128(out));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row1), _mm256_extracti128_si256(out, 1));
    }
    // The lanes used are cleared, the others keep their values.
    if (use_a == kIdct8Full && use_b == kIdct8Full) {
        const __m256i zero = _mm256_setzero_si256();
#pragma GCC unroll 4
        for (int i = 0; i < 64; i += 16) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(a + i), zero);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(b + i), zero);
        }
        return true;
    }
#pragma GCC unroll 8
    for (int u = 0; u < 8; u++) {
        const __m256i v = _mm256_andnot_si256(u ? keep : keep0, c[u]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(a + 8 * u), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b + 8 * u), _mm256_extracti128_si256(v, 1));
    }
    return true;
}
#endif

// Depth 8: the four blocks of luma quarter q (a band of two over another)
// with their uses, at least one of them not none. Without a full use the
// four DC adds go in one step; else each band with a use takes the pair
// transform, which serves all three uses by masks (a band of two empty
// blocks is common enough that skipping it pays for the branch).
[[gnu::always_inline]] inline void idct4_quarter8_x86(uint8_t *dst, const int *block_offsets, int16_t *coeffs,
                                                 int stride, int q, int u0, int u1, int u2, int u3)
{
    int16_t *c = coeffs + 16 * q;
    const int *o = block_offsets + q;
    const bool bands = o[1] == o[0] + 4 && o[3] == o[2] + 4;
    if (!((u0 | u1 | u2 | u3) & kIdct8Full) && bands) {
        quad8_dc_x86(dst + o[0], dst + o[2], c, stride, -int(u0 != 0), -int(u1 != 0), -int(u2 != 0),
                     -int(u3 != 0));
        return;
    }
#if defined(__AVX2__)
    if (bands && idct4_quad8_avx2(dst + o[0], dst + o[2], c, u0, u1, u2, u3, stride))
        return;
#endif
    if ((u0 | u1) && (!bands || !idct4_pair8_x86<true>(dst + o[0], c, c + 16, u0, u1, stride))) {
        idct4_use8_x86(dst + o[0], c, u0, stride);
        idct4_use8_x86(dst + o[1], c + 16, u1, stride);
    }
    if ((u2 | u3) && (!bands || !idct4_pair8_x86<true>(dst + o[2], c + 32, c + 48, u2, u3, stride))) {
        idct4_use8_x86(dst + o[2], c + 32, u2, stride);
        idct4_use8_x86(dst + o[3], c + 48, u3, stride);
    }
}

// The macroblock loops make the portable loops' per-block choices. At
// depth 8 they go by 8x8 quarters: a quarter with a coded block takes its
// row bands of two blocks whole (a block of count 0 in one adds nothing),
// which costs less than a decision per block. The counts vary too much from block to
// block to guess: the coded quarters are found from the count rows at
// once and visited by their bits, and the uses are worked out without
// branches.
template <int Depth, int N>
void luma_idct_add_x86(uint8_t *dst, const int *block_offsets, int16_t *coeffs, int stride,
                       const uint8_t *nnz)
{
    if constexpr (Depth == 8 && N == 4) {
        auto use = [coeffs](int n, int i) { return idct8_use(n, coeffs[16 * i]); };
        // Count rows 0 and 1, 2 and 3 merged: quarter k codes a block when
        // its two bytes of the merged rows are not both zero.
        const uint8_t *g = nnz + kr_h264_scan8[0];
        uint32_t r[4];
        for (int y = 0; y < 4; y++)
            std::memcpy(&r[y], g + 8 * y, 4);
        const uint32_t top = r[0] | r[1], bottom = r[2] | r[3];
        unsigned quarters = unsigned((top & 0xFFFF) != 0) | unsigned((top >> 16) != 0) << 1 |
                            unsigned((bottom & 0xFFFF) != 0) << 2 | unsigned((bottom >> 16) != 0) << 3;
        while (quarters) {
            const int q = 4 * __builtin_ctz(quarters);
            quarters &= quarters - 1;
            const uint8_t *n = nnz + kr_h264_scan8[q];
            idct4_quarter8_x86(dst, block_offsets, coeffs, stride, q, use(n[0], q), use(n[1], q + 1),
                               use(n[8], q + 2), use(n[9], q + 3));
        }
        return;
    }
#if defined(__AVX2__)
    // Depth 8 with AVX2: the 8x8 blocks of a row side by side, in one pass
    // where either needs the full transform.
    if constexpr (Depth == 8 && N == 8) {
        auto use = [coeffs](int i, int n) { return idct8_use(uint8_t(n), coeffs[16 * i]); };
        for (int i = 0; i < 16; i += 8) {
            const int ua = use(i, nnz[kr_h264_scan8[i]]), ub = use(i + 4, nnz[kr_h264_scan8[i + 4]]);
            if (((ua | ub) & kIdct8Full) && block_offsets[i + 4] == block_offsets[i] + 8 &&
                idct8_pair8_avx2(dst + block_offsets[i], coeffs + 16 * i, coeffs + 16 * (i + 4), ua, ub, stride))
                continue;
            if (ua == kIdct8Full)
                idct8_add_x86<8>(dst + block_offsets[i], coeffs + 16 * i, stride);
            else if (ua == kIdct8Dc)
                idct_dc_add_x86<8, 8>(dst + block_offsets[i], coeffs + 16 * i, stride);
            if (ub == kIdct8Full)
                idct8_add_x86<8>(dst + block_offsets[i + 4], coeffs + 16 * (i + 4), stride);
            else if (ub == kIdct8Dc)
                idct_dc_add_x86<8, 8>(dst + block_offsets[i + 4], coeffs + 16 * (i + 4), stride);
        }
        return;
    }
#endif
    for (int i = 0; i < 16; i += N == 8 ? 4 : 1) {
        const int n = nnz[kr_h264_scan8[i]];
        if (!n)
            continue;
        if (n == 1 && idct_block_dc<Depth>(coeffs, i))
            idct_dc_add_x86<Depth, N>(dst + block_offsets[i], idct_block<Depth>(coeffs, i), stride);
        else
            idct_add_x86<Depth, N>(dst + block_offsets[i], idct_block<Depth>(coeffs, i), stride);
    }
}

template <int Depth>
void idct4_intra_block_x86(uint8_t *dst, int16_t *coeffs, int stride, int block, int count)
{
    if (count)
        idct4_add_x86<Depth>(dst, idct_block<Depth>(coeffs, block), stride);
    else if (idct_block_dc<Depth>(coeffs, block))
        idct_dc_add_x86<Depth, 4>(dst, idct_block<Depth>(coeffs, block), stride);
}

// Depth 8: blocks whose DC came from a DC transform, four (first, first + 1
// over first + 2, first + 3: an 8x8 quarter of luma, a 4:2:0 chroma plane)
// by row bands of two: a block of count 0 adds its DC alone (nothing, if
// that is 0).
[[gnu::noinline]] inline void idct4_intra_bands8_x86(uint8_t *dst, const int *block_offsets, int16_t *coeffs,
                                                     int stride, const uint8_t *nnz, int first)
{
    const uint8_t *n = nnz + kr_h264_scan8[first];
    auto use = [](int count) { return kIdct8Dc + (count != 0); };
    idct4_quarter8_x86(dst, block_offsets, coeffs, stride, first, use(n[0]), use(n[1]), use(n[8]), use(n[9]));
}

// The same four blocks; without counts (the common case: at most the DCs)
// the four DC adds go in one step, kept inline in the loops.
[[gnu::always_inline]] inline void idct4_intra_quad8_x86(uint8_t *dst, const int *block_offsets, int16_t *coeffs,
                                                         int stride, const uint8_t *nnz, int first)
{
    const uint8_t *n = nnz + kr_h264_scan8[first];
    int16_t *c = coeffs + 16 * first;
    if (!(n[0] | n[1] | n[8] | n[9])) {
        if (!(c[0] | c[16] | c[32] | c[48]))
            return;
        if (block_offsets[first + 1] == block_offsets[first] + 4 &&
            block_offsets[first + 3] == block_offsets[first + 2] + 4) {
            quad8_dc_x86(dst + block_offsets[first], dst + block_offsets[first + 2], c, stride);
            return;
        }
    }
    idct4_intra_bands8_x86(dst, block_offsets, coeffs, stride, nnz, first);
}

template <int Depth>
void luma_idct4_add_intra_x86(uint8_t *dst, const int *block_offsets, int16_t *coeffs, int stride,
                              const uint8_t *nnz)
{
    if constexpr (Depth == 8) {
        for (int q = 0; q < 16; q += 4)
            idct4_intra_quad8_x86(dst, block_offsets, coeffs, stride, nnz, q);
        return;
    }
    for (int i = 0; i < 16; i++)
        idct4_intra_block_x86<Depth>(dst + block_offsets[i], coeffs, stride, i, nnz[kr_h264_scan8[i]]);
}

// Cb then Cr, blocks 16..19 and 32..35; 4:2:2 adds blocks 20..23 and
// 36..39 at the offsets and counts of 24..27 and 40..43. At depth 8 in
// 4:2:0 the blocks go two at a time (a row band of a plane) when the
// second lies four samples right of the first.
template <int Depth, bool Chroma422>
void chroma_idct4_add_x86(uint8_t **dst_planes, const int *block_offsets, int16_t *coeffs, int stride,
                          const uint8_t *nnz)
{
    if constexpr (Depth == 8 && !Chroma422) {
        idct4_intra_quad8_x86(dst_planes[0], block_offsets, coeffs, stride, nnz, 16);
        idct4_intra_quad8_x86(dst_planes[1], block_offsets, coeffs, stride, nnz, 32);
        return;
    }
    for (int plane = 0; plane < 2; plane++) {
        for (int i = 16 + 16 * plane; i < 20 + 16 * plane; i++)
            idct4_intra_block_x86<Depth>(dst_planes[plane] + block_offsets[i], coeffs, stride, i,
                                         nnz[kr_h264_scan8[i]]);
        if constexpr (Chroma422)
            for (int i = 20 + 16 * plane; i < 24 + 16 * plane; i++)
                idct4_intra_block_x86<Depth>(dst_planes[plane] + block_offsets[i + 4], coeffs, stride, i,
                                             nnz[kr_h264_scan8[i + 4]]);
    }
}

// Low 32 bits of the lane products a * b (signed or not, the same bits).
inline __m128i idct_mullo32(__m128i a, __m128i b)
{
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// The Hadamard rows (1 1 1 1), (1 1 -1 -1), (1 -1 -1 1), (1 -1 1 -1) on lanes.
inline void idct_hadamard_lanes(const __m128i a[4], __m128i out[4])
{
    const __m128i s0 = _mm_add_epi32(a[0], a[1]), d0 = _mm_sub_epi32(a[0], a[1]);
    const __m128i s1 = _mm_add_epi32(a[2], a[3]), d1 = _mm_sub_epi32(a[2], a[3]);
    out[0] = _mm_add_epi32(s0, s1);
    out[1] = _mm_sub_epi32(s0, s1);
    out[2] = _mm_sub_epi32(d0, d1);
    out[3] = _mm_add_epi32(d0, d1);
}

// Depth-8 luma DC: the Hadamard in 32 bits and (f * qmul + 128) >> 8 with
// a full 32-bit product, so every multiplier (also above 32767, which
// scaling lists reach at high quantisers) gives the portable value.
inline void luma_dc_dequant_idct_x86(int16_t *out, const int16_t *dc, int qmul)
{
    static constexpr uint8_t block_at[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
    __m128i r[4], t[4];
    for (int u = 0; u < 4; u++)
        r[u] = IdctX86<8>::load(dc, 4 * u);  // lanes v
    idct_transpose4(r[0], r[1], r[2], r[3]);  // r[v]: lanes u
    idct_hadamard_lanes(r, t);               // t[by]: lanes u
    idct_transpose4(t[0], t[1], t[2], t[3]);  // t[u]: lanes by
    idct_hadamard_lanes(t, r);               // r[bx]: lanes by
    const __m128i q = _mm_set1_epi32(qmul);
    for (int bx = 0; bx < 4; bx++) {
        const __m128i v = _mm_srai_epi32(_mm_add_epi32(idct_mullo32(r[bx], q), _mm_set1_epi32(128)), 8);
        alignas(16) int32_t lane[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(lane), v);
        for (int by = 0; by < 4; by++)
            out[16 * block_at[by][bx]] = int16_t(lane[by]);
    }
}

} // namespace

#define KR_H264_TRANSFORM_MEMBER(name, ...)                                                        \
    void name(uint8_t *dst, int16_t *c, int stride)                                                \
    {                                                                                              \
        __VA_ARGS__(dst, c, stride);                                                               \
    }
#define KR_H264_BLOCK_LOOP_MEMBER(name, ...)                                                       \
    void name(uint8_t *dst, const int *offsets, int16_t *c, int stride, const uint8_t *nnz)        \
    {                                                                                              \
        __VA_ARGS__(dst, offsets, c, stride, nnz);                                                 \
    }
#define KR_H264_CHROMA_LOOP_MEMBER(name, ...)                                                      \
    void name(uint8_t **dst, const int *offsets, int16_t *c, int stride, const uint8_t *nnz)       \
    {                                                                                              \
        __VA_ARGS__(dst, offsets, c, stride, nnz);                                                 \
    }

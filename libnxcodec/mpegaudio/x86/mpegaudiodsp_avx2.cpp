// AVX2 members of the MPEG audio DSP table: the fixed-point windowing,
// DCT32 and long-block IMDCT.
#include <immintrin.h>

#include <cstdint>

#include "libnxcodec/mpegaudio/mpegaudiodsp_template.h"
#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_fixed4.h"
#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86.h"
#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86_template.h"

namespace {

// Even and odd lanes of 8 int32 products summed into two sets of four
// 64-bit sums (products of 32-bit values are exact in 64 bits).
struct Sums8 {
    __m256i even, odd;
};

inline void mac8(Sums8 &s, __m256i w, __m256i b)
{
    s.even = _mm256_add_epi64(s.even, _mm256_mul_epi32(w, b));
    s.odd = _mm256_add_epi64(
        s.odd, _mm256_mul_epi32(_mm256_srli_epi64(w, 32), _mm256_srli_epi64(b, 32)));
}

inline void msub8(Sums8 &s, __m256i w, __m256i b)
{
    s.even = _mm256_sub_epi64(s.even, _mm256_mul_epi32(w, b));
    s.odd = _mm256_sub_epi64(
        s.odd, _mm256_mul_epi32(_mm256_srli_epi64(w, 32), _mm256_srli_epi64(b, 32)));
}

inline __m256i load8(const int32_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

} // namespace

// The portable windowing regrouped: every output's 16 products are summed on
// their own (sums of 64-bit products wrap alike in any order), then the
// outputs are rounded in the portable order with the remainder carried from
// one to the next. Output m sums, over k = 0..7 at 64k,
//   m < 16:  w[m] b[16 + m] - w[32 + m] b[48 - m]
//   m >= 16: -w[32 + m] b[16 + m] - w[m] b[48 - m]  (no second term at 16)
// so every window load is forward and only b is read backwards.
void kr_mpa_window_fixed_avx2(int32_t *b, const int32_t *w, int *round_carry, int16_t *out,
                              ptrdiff_t stride)
{
    for (int i = 0; i < 32; i += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(b + 512 + i), load8(b + i));

    const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i zero = _mm256_setzero_si256();
    Sums8 acc[4];
    for (int g = 0; g < 4; g++) {
        const int m0 = 8 * g;
        Sums8 a{zero, zero};
#pragma GCC unroll 2
        for (int k = 0; k < 8; k++) {
            const int32_t *wk = w + 64 * k, *bk = b + 64 * k;
            const __m256i bf = load8(bk + 16 + m0);
            // b[48 - m] for m = m0 .. m0 + 7.
            const __m256i br = _mm256_permutevar8x32_epi32(load8(bk + 41 - m0), reverse);
            if (g < 2) {
                mac8(a, load8(wk + m0), bf);
                msub8(a, load8(wk + 32 + m0), br);
            } else {
                msub8(a, load8(wk + 32 + m0), bf);
                __m256i wr = load8(wk + m0);
                if (g == 2)
                    wr = _mm256_blend_epi32(wr, zero, 1);
                msub8(a, wr, br);
            }
        }
        acc[g] = a;
    }

    // Even and odd outputs back in order: m0 m1 m4 m5 / m2 m3 m6 m7, then
    // halves exchanged.
    alignas(32) int64_t sums[32];
    for (int g = 0; g < 4; g++) {
        const __m256i lo = _mm256_unpacklo_epi64(acc[g].even, acc[g].odd);
        const __m256i hi = _mm256_unpackhi_epi64(acc[g].even, acc[g].odd);
        _mm256_store_si256(reinterpret_cast<__m256i *>(sums + 8 * g),
                           _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_store_si256(reinterpret_cast<__m256i *>(sums + 8 * g + 4),
                           _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    int16_t v[32];
    mpa_window_round(sums, round_carry, v);
    mpa_window_store(v, out, stride);
}

namespace {

// (a x c) >> 26 truncated to 32 bits in every lane, as the portable
// kernel's 64-bit product: even lanes take bits 26..57 from the bottom of
// their product, odd lanes from its top after a shift left by 6.
inline __m256i mul26x8(__m256i a, __m256i c, __m256i c_odd)
{
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(a, c), 26);
    const __m256i odd = _mm256_slli_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), c_odd), 6);
    return _mm256_blend_epi32(even, odd, 0xaa);
}

inline __m128i mul26x4(__m128i a, int32_t c)
{
    const __m128i cv = _mm_set1_epi32(c);
    const __m128i even = _mm_srli_epi64(_mm_mul_epi32(a, cv), 26);
    const __m128i odd = _mm_slli_epi64(_mm_mul_epi32(_mm_srli_epi64(a, 32), cv), 6);
    return _mm_blend_epi32(even, odd, 0xa);
}

// Four DCT blocks side by side, one per lane, for the portable template.
struct MpaI4 {
    using Sample = __m128i;
    static Sample add(Sample a, Sample b) { return _mm_add_epi32(a, b); }
    static Sample sub(Sample a, Sample b) { return _mm_sub_epi32(a, b); }
    static Sample mul26(Sample a, int32_t c, float) { return mul26x4(a, c); }
};

inline __m256i reversed8(__m256i v)
{
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// The factors of stage N, n = first .. first + 7: as they are and moved to
// the even lanes for the odd products.
struct Factors8 {
    __m256i c, c_odd;
};

inline Factors8 factors8(int n, int first)
{
    const int base = mpa_dct_base(n) + first;
    const __m256i c = _mm256_setr_epi32(
        mpa_dct_consts[base].fixed, mpa_dct_consts[base + 1].fixed, mpa_dct_consts[base + 2].fixed,
        mpa_dct_consts[base + 3].fixed, mpa_dct_consts[base + 4].fixed,
        mpa_dct_consts[base + 5].fixed, mpa_dct_consts[base + 6].fixed,
        mpa_dct_consts[base + 7].fixed);
    return {c, _mm256_srli_epi64(c, 32)};
}

// The odd outputs of a split: v[k] + v[k + 1], the last one alone; v is
// 8 values (next holds the 8 after them, zero past the end).
inline __m256i neighbour_sums(__m256i v, __m256i next)
{
    const __m256i rot = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0);
    const __m256i shifted = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v, rot),
                                               _mm256_permutevar8x32_epi32(next, rot), 0x80);
    return _mm256_add_epi32(v, shifted);
}

// even[k] and odd[k] into out[2k], out[2k + 1] for k = 0..7.
inline void interleave8(__m256i even, __m256i odd, __m256i *lo, __m256i *hi)
{
    const __m256i a = _mm256_unpacklo_epi32(even, odd), b = _mm256_unpackhi_epi32(even, odd);
    *lo = _mm256_permute2x128_si256(a, b, 0x20);
    *hi = _mm256_permute2x128_si256(a, b, 0x31);
}

// Rows of 8 lanes of four vectors to eight columns and back: v[r] lane n
// is column n lane r. Columns n and n + 4 share a vector (low, high half).
inline void transpose4x8(__m256i v0, __m256i v1, __m256i v2, __m256i v3, __m256i *u)
{
    const __m256i t0 = _mm256_unpacklo_epi32(v0, v1), t1 = _mm256_unpackhi_epi32(v0, v1);
    const __m256i t2 = _mm256_unpacklo_epi32(v2, v3), t3 = _mm256_unpackhi_epi32(v2, v3);
    u[0] = _mm256_unpacklo_epi64(t0, t2);
    u[1] = _mm256_unpackhi_epi64(t0, t2);
    u[2] = _mm256_unpacklo_epi64(t1, t3);
    u[3] = _mm256_unpackhi_epi64(t1, t3);
}

} // namespace

// The portable butterfly with its first two splits on rows of 8, the four
// DCT8 blocks they leave side by side in the lanes of 4-lane vectors, and
// the recombinations of the first two splits on rows again.
[[gnu::flatten]] void kr_mpa_dct32_fixed_avx2(int32_t *out, const int32_t *in)
{
    const __m256i *src = reinterpret_cast<const __m256i *>(in);
    const __m256i x0 = _mm256_loadu_si256(src), x1 = _mm256_loadu_si256(src + 1);
    const __m256i x2r = reversed8(_mm256_loadu_si256(src + 2));
    const __m256i x3r = reversed8(_mm256_loadu_si256(src + 3));
    const Factors8 c32a = factors8(32, 0), c32b = factors8(32, 8), c16 = factors8(16, 0);

    // Length 32: sums and scaled differences of x[n] and x[31 - n].
    const __m256i s_lo = _mm256_add_epi32(x0, x3r), s_hi = _mm256_add_epi32(x1, x2r);
    const __m256i d_lo = mul26x8(_mm256_sub_epi32(x0, x3r), c32a.c, c32a.c_odd);
    const __m256i d_hi = mul26x8(_mm256_sub_epi32(x1, x2r), c32b.c, c32b.c_odd);
    // Length 16 on both halves.
    const __m256i s_hr = reversed8(s_hi), d_hr = reversed8(d_hi);
    const __m256i ss = _mm256_add_epi32(s_lo, s_hr);
    const __m256i sd = mul26x8(_mm256_sub_epi32(s_lo, s_hr), c16.c, c16.c_odd);
    const __m256i ds = _mm256_add_epi32(d_lo, d_hr);
    const __m256i dd = mul26x8(_mm256_sub_epi32(d_lo, d_hr), c16.c, c16.c_odd);

    // Four DCT8 blocks, lane r of column n holding value n of block r.
    __m256i u[4];
    transpose4x8(ss, sd, ds, dd, u);
    __m128i col[8], res[8];
#pragma GCC unroll 4
    for (int n = 0; n < 4; n++) {
        col[n] = _mm256_castsi256_si128(u[n]);
        col[n + 4] = _mm256_extracti128_si256(u[n], 1);
    }
    mpa_dct<MpaI4, 8>(res, col);
#pragma GCC unroll 4
    for (int n = 0; n < 4; n++)
        u[n] = _mm256_inserti128_si256(_mm256_castsi128_si256(res[n]), res[n + 4], 1);
    __m256i blk[4];
    transpose4x8(u[0], u[1], u[2], u[3], blk);

    // Recombine length 16, then length 32.
    const __m256i zero = _mm256_setzero_si256();
    __m256i e_lo, e_hi, o_lo, o_hi;
    interleave8(blk[0], neighbour_sums(blk[1], zero), &e_lo, &e_hi);
    interleave8(blk[2], neighbour_sums(blk[3], zero), &o_lo, &o_hi);
    __m256i *dst = reinterpret_cast<__m256i *>(out);
    __m256i r0, r1;
    interleave8(e_lo, neighbour_sums(o_lo, o_hi), &r0, &r1);
    _mm256_storeu_si256(dst, r0);
    _mm256_storeu_si256(dst + 1, r1);
    interleave8(e_hi, neighbour_sums(o_hi, zero), &r0, &r1);
    _mm256_storeu_si256(dst + 2, r0);
    _mm256_storeu_si256(dst + 3, r1);
}

namespace {

// Eight subbands side by side: two groups of four, whose overlap values lie
// 72 apart and whose windows are the four-lane rows of the group (the
// first group of a mixed block, Mixed, has its own, 640 entries after the
// others').
template <bool Mixed>
struct MpaFixed8 {
    using Sample = __m256i;
    using Elem = int32_t;

    static Sample add(Sample a, Sample b) { return _mm256_add_epi32(a, b); }
    static Sample sub(Sample a, Sample b) { return _mm256_sub_epi32(a, b); }
    static Sample half(Sample a) { return _mm256_srai_epi32(a, 1); }
    // Bits n .. n + 31 of every lane's 64-bit product.
    template <int N>
    static Sample product_bits(Sample a, Sample b)
    {
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(a, b), N);
        const __m256i odd = _mm256_slli_epi64(
            _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)), 32 - N);
        return _mm256_blend_epi32(even, odd, 0xaa);
    }
    static Sample mulh(Sample a, Sample b) { return product_bits<32>(a, b); }
    static Sample mul(Sample a, MpaConst c)
    {
        return mulh(_mm256_slli_epi32(a, c.pre), _mm256_set1_epi32(c.fixed));
    }
    static Sample mul23(Sample a, int32_t c) { return product_bits<23>(a, _mm256_set1_epi32(c)); }
    static Sample win(Sample a, Sample w) { return mulh(a, w); }

    static Sample win_at(const Elem *w, int i)
    {
        const __m128i first = _mm_load_si128(reinterpret_cast<const __m128i *>(w + 4 * i));
        if (!Mixed)
            return _mm256_broadcastsi128_si256(first);
        const __m128i second =
            _mm_load_si128(reinterpret_cast<const __m128i *>(w - 640 + 4 * i));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
    }
    static void out_at(Elem *out, int i, Sample v)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * i), v);
    }
    static Sample ov_at(const Elem *ov, int i)
    {
        return _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(ov + 72 + 4 * i),
                                   reinterpret_cast<const __m128i *>(ov + 4 * i));
    }
    static void set_ov(Elem *ov, int i, Sample v)
    {
        _mm256_storeu2_m128i(reinterpret_cast<__m128i *>(ov + 72 + 4 * i),
                             reinterpret_cast<__m128i *>(ov + 4 * i), v);
    }
};

template <bool Mixed>
void imdct36x8_fixed(int32_t *out, int32_t *overlap, const int32_t *spectrum, const int32_t *win)
{
    __m128i a[18], b[18];
    transpose4x18(spectrum, a);
    transpose4x18(spectrum + 72, b);
    __m256i x[18];
    for (int i = 0; i < 18; i++)
        x[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(a[i]), b[i], 1);
    mpa_imdct36<MpaFixed8<Mixed>>(out, overlap, x, win);
}

} // namespace

// Groups of eight subbands, then the SSE4.1 member's groups of four and
// single subbands for the rest.
void kr_mpa_imdct36_blocks_fixed_avx2(int32_t *out, int32_t *overlap, int32_t *spectrum,
                                      int count, int mixed_block_flag, int block_type)
{
    int j = 0;
    for (; j + 8 <= count; j += 8) {
        if (mixed_block_flag && !j)
            imdct36x8_fixed<true>(out, overlap, spectrum,
                                  kr_mpa_mdct_window_fixed_x4[1][block_type]);
        else
            imdct36x8_fixed<false>(out, overlap, spectrum,
                                   kr_mpa_mdct_window_fixed_x4[0][block_type]);
        spectrum += 144;
        overlap += 144;
        out += 8;
    }
    mpa_imdct36_blocks_by4<MpaFixed>(out, overlap, spectrum, count - j, j ? 0 : mixed_block_flag,
                                     block_type, kr_mpa_mdct_window_fixed_x4,
                                     kr_mpa_mdct_window_fixed, imdct36x4_fixed);
}

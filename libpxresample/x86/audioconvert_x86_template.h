// Building blocks of the x86 sample-format converters on 128-bit vectors:
// per-lane conversions, and the exchange between planes and interleaved
// frames. Included by the per-ISA files inside their anonymous namespace,
// so each file compiles its own copy with its own instruction encoding.
#pragma once

#include <cstdint>

// ------------------------------------------------------------ loads, stores

template <bool A>
inline __m128i ld(const void *p)
{
    if constexpr (A)
        return _mm_load_si128(static_cast<const __m128i *>(p));
    else
        return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

template <bool A>
inline void st(void *p, __m128i v)
{
    if constexpr (A)
        _mm_store_si128(static_cast<__m128i *>(p), v);
    else
        _mm_storeu_si128(static_cast<__m128i *>(p), v);
}

inline bool aligned16(const void *p)
{
    return !(reinterpret_cast<uintptr_t>(p) & 15);
}

// ------------------------------------------------------ per-lane conversion

// 32-bit lanes to 32-bit lanes.
struct Copy32 {
    static __m128i f(__m128i x) { return x; }
};
struct S32ToFlt {
    static __m128i f(__m128i x)
    {
        return _mm_castps_si128(_mm_mul_ps(_mm_cvtepi32_ps(x), _mm_set1_ps(1.0f / 2147483648.0f)));
    }
};
// Out-of-range lanes convert to 0x80000000; those at or above 2^31 (and
// NaN, for which the comparison also holds) become 0x7FFFFFFF.
struct FltToS32 {
    static __m128i f(__m128i x)
    {
        const __m128 y = _mm_mul_ps(_mm_castsi128_ps(x), _mm_set1_ps(2147483648.0f));
        const __m128i top = _mm_castps_si128(_mm_cmpnlt_ps(y, _mm_set1_ps(2147483648.0f)));
        return _mm_add_epi32(_mm_cvtps_epi32(y), top);
    }
};

// s16 already widened to the top half of 32-bit lanes, to 32-bit lanes.
struct Widened {
    static __m128i f(__m128i x) { return x; }
};
struct WidenedToFlt {
    static __m128i f(__m128i x) { return S32ToFlt::f(x); }
};

inline __m128i widen_lo(__m128i x)
{
    return _mm_unpacklo_epi16(_mm_setzero_si128(), x);
}
inline __m128i widen_hi(__m128i x)
{
    return _mm_unpackhi_epi16(_mm_setzero_si128(), x);
}

// Two vectors of 32-bit lanes to one of eight s16.
struct Narrow {
    static __m128i f(__m128i a, __m128i b)
    {
        return _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
    }
};
// Values at or above 32768 are held there before the conversion so that a
// huge value saturates to the top code rather than wrapping to the bottom;
// a NaN passes through (the minimum returns its second operand) and packs
// to -32768, as out-of-range values below do.
struct FltToS16 {
    static __m128i cvt(__m128i x)
    {
        const __m128 y = _mm_mul_ps(_mm_castsi128_ps(x), _mm_set1_ps(32768.0f));
        return _mm_cvtps_epi32(_mm_min_ps(_mm_set1_ps(32768.0f), y));
    }
    static __m128i f(__m128i a, __m128i b) { return _mm_packs_epi32(cvt(a), cvt(b)); }
};

// ------------------------------------------------------------ same layout

template <bool A, typename F>
void same32(uint8_t *o, const uint8_t *i, int len)
{
    for (int k = 0; k < len; k += 8) {
        st<A>(o + 4 * k, F::f(ld<A>(i + 4 * k)));
        st<A>(o + 4 * k + 16, F::f(ld<A>(i + 4 * k + 16)));
    }
}

template <bool A, typename G>
void same16to32(uint8_t *o, const uint8_t *i, int len)
{
    for (int k = 0; k < len; k += 8) {
        const __m128i x = ld<A>(i + 2 * k);
        st<A>(o + 4 * k, G::f(widen_lo(x)));
        st<A>(o + 4 * k + 16, G::f(widen_hi(x)));
    }
}

template <bool A, typename H>
void same32to16(uint8_t *o, const uint8_t *i, int len)
{
    for (int k = 0; k < len; k += 8)
        st<A>(o + 2 * k, H::f(ld<A>(i + 4 * k), ld<A>(i + 4 * k + 16)));
}

// ------------------------------------------------ frames of 32-bit samples

inline void transpose4(__m128i &a, __m128i &b, __m128i &c, __m128i &d)
{
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}

// The high 64 bits of x and the low 64 bits of y.
inline __m128i hi_lo(__m128i x, __m128i y)
{
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), 1));
}
// The low 64 bits of x and the high 64 bits of y.
inline __m128i lo_hi(__m128i x, __m128i y)
{
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(x), _mm_castsi128_pd(y), 2));
}
inline __m128i evens32(__m128i x, __m128i y)
{
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y), 0x88));
}
inline __m128i odds32(__m128i x, __m128i y)
{
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y), 0xDD));
}

// Four frames of N channels: v[c] holds samples f..f+3 of channel c, o[]
// the 4 N interleaved samples.
template <int N>
inline void planes_to_frames(__m128i *v, __m128i *o)
{
    if constexpr (N == 2) {
        o[0] = _mm_unpacklo_epi32(v[0], v[1]);
        o[1] = _mm_unpackhi_epi32(v[0], v[1]);
    } else if constexpr (N == 6) {
        transpose4(v[0], v[1], v[2], v[3]);
        const __m128i b01 = _mm_unpacklo_epi32(v[4], v[5]);
        const __m128i b23 = _mm_unpackhi_epi32(v[4], v[5]);
        o[0] = v[0];
        o[1] = _mm_unpacklo_epi64(b01, v[1]);
        o[2] = _mm_unpackhi_epi64(v[1], b01);
        o[3] = v[2];
        o[4] = _mm_unpacklo_epi64(b23, v[3]);
        o[5] = _mm_unpackhi_epi64(v[3], b23);
    } else {
        transpose4(v[0], v[1], v[2], v[3]);
        transpose4(v[4], v[5], v[6], v[7]);
        for (int f = 0; f < 4; f++) {
            o[2 * f] = v[f];
            o[2 * f + 1] = v[4 + f];
        }
    }
}

template <int N>
inline void frames_to_planes(__m128i *o, __m128i *v)
{
    if constexpr (N == 2) {
        v[0] = evens32(o[0], o[1]);
        v[1] = odds32(o[0], o[1]);
    } else {
        static_assert(N == 6);
        const __m128i b01 = lo_hi(o[1], o[2]), b23 = lo_hi(o[4], o[5]);
        v[0] = o[0];
        v[1] = hi_lo(o[1], o[2]);
        v[2] = o[3];
        v[3] = hi_lo(o[4], o[5]);
        transpose4(v[0], v[1], v[2], v[3]);
        v[4] = evens32(b01, b23);
        v[5] = odds32(b01, b23);
    }
}

template <bool A, int N, typename F>
void interleave32(uint8_t *const *out, uint8_t *const *in, int len)
{
    uint8_t *o = out[0];
    for (int f = 0; f < len; f += 4) {
        __m128i v[N], w[N];
        for (int c = 0; c < N; c++)
            v[c] = F::f(ld<A>(in[c] + 4 * f));
        planes_to_frames<N>(v, w);
        for (int c = 0; c < N; c++)
            st<A>(o + 4 * (N * f + 4 * c), w[c]);
    }
}

template <bool A, int N, typename F>
void split32(uint8_t *const *out, uint8_t *const *in, int len)
{
    const uint8_t *i = in[0];
    for (int f = 0; f < len; f += 4) {
        __m128i w[N], v[N];
        for (int c = 0; c < N; c++)
            w[c] = ld<A>(i + 4 * (N * f + 4 * c));
        frames_to_planes<N>(w, v);
        for (int c = 0; c < N; c++)
            st<A>(out[c] + 4 * f, F::f(v[c]));
    }
}

// ------------------------------------------- two channels with 16-bit sides

template <bool A>
void interleave2_16(uint8_t *const *out, uint8_t *const *in, int len)
{
    for (int f = 0; f < len; f += 8) {
        const __m128i a = ld<A>(in[0] + 2 * f), b = ld<A>(in[1] + 2 * f);
        st<A>(out[0] + 4 * f, _mm_unpacklo_epi16(a, b));
        st<A>(out[0] + 4 * f + 16, _mm_unpackhi_epi16(a, b));
    }
}

template <bool A, typename G>
void interleave2_16to32(uint8_t *const *out, uint8_t *const *in, int len)
{
    for (int f = 0; f < len; f += 8) {
        const __m128i a = ld<A>(in[0] + 2 * f), b = ld<A>(in[1] + 2 * f);
        __m128i lo[2] = {G::f(widen_lo(a)), G::f(widen_lo(b))};
        __m128i hi[2] = {G::f(widen_hi(a)), G::f(widen_hi(b))};
        __m128i w[2];
        planes_to_frames<2>(lo, w);
        st<A>(out[0] + 8 * f, w[0]);
        st<A>(out[0] + 8 * f + 16, w[1]);
        planes_to_frames<2>(hi, w);
        st<A>(out[0] + 8 * f + 32, w[0]);
        st<A>(out[0] + 8 * f + 48, w[1]);
    }
}

template <bool A, typename H>
void interleave2_32to16(uint8_t *const *out, uint8_t *const *in, int len)
{
    for (int f = 0; f < len; f += 8) {
        const __m128i a = H::f(ld<A>(in[0] + 4 * f), ld<A>(in[0] + 4 * f + 16));
        const __m128i b = H::f(ld<A>(in[1] + 4 * f), ld<A>(in[1] + 4 * f + 16));
        st<A>(out[0] + 4 * f, _mm_unpacklo_epi16(a, b));
        st<A>(out[0] + 4 * f + 16, _mm_unpackhi_epi16(a, b));
    }
}

// Even and odd 16-bit words of two vectors, with plain SSE2 shifts.
inline void split_words(__m128i a, __m128i b, __m128i &even, __m128i &odd)
{
    even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                           _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
    odd = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}

template <bool A>
void split2_16(uint8_t *const *out, uint8_t *const *in, int len)
{
    for (int f = 0; f < len; f += 8) {
        __m128i e, o;
        split_words(ld<A>(in[0] + 4 * f), ld<A>(in[0] + 4 * f + 16), e, o);
        st<A>(out[0] + 2 * f, e);
        st<A>(out[1] + 2 * f, o);
    }
}

// Each 32-bit pair (c0, c1) of packed s16 widens in place: c0 by a shift
// to the top, c1 by clearing the bottom.
template <bool A, typename G>
void split2_16to32(uint8_t *const *out, uint8_t *const *in, int len)
{
    const __m128i top = _mm_set1_epi32(int32_t(0xFFFF0000u));
    for (int f = 0; f < len; f += 8) {
        const __m128i a = ld<A>(in[0] + 4 * f), b = ld<A>(in[0] + 4 * f + 16);
        st<A>(out[0] + 4 * f, G::f(_mm_slli_epi32(a, 16)));
        st<A>(out[0] + 4 * f + 16, G::f(_mm_slli_epi32(b, 16)));
        st<A>(out[1] + 4 * f, G::f(_mm_and_si128(a, top)));
        st<A>(out[1] + 4 * f + 16, G::f(_mm_and_si128(b, top)));
    }
}

template <bool A, typename H>
void split2_32to16(uint8_t *const *out, uint8_t *const *in, int len)
{
    for (int f = 0; f < len; f += 8) {
        __m128i w0[2] = {ld<A>(in[0] + 8 * f), ld<A>(in[0] + 8 * f + 16)};
        __m128i w1[2] = {ld<A>(in[0] + 8 * f + 32), ld<A>(in[0] + 8 * f + 48)};
        __m128i p0[2], p1[2];
        frames_to_planes<2>(w0, p0);
        frames_to_planes<2>(w1, p1);
        st<A>(out[0] + 2 * f, H::f(p0[0], p1[0]));
        st<A>(out[1] + 2 * f, H::f(p0[1], p1[1]));
    }
}

// ------------------------------------------------------------- dispatch

// Runs the aligned body when every pointer the kernel uses is aligned.
template <void (*Aligned)(uint8_t *const *, uint8_t *const *, int),
          void (*Unaligned)(uint8_t *const *, uint8_t *const *, int)>
void pick_body(uint8_t *const *out, uint8_t *const *in, int n_out, int n_in, int len)
{
    bool ok = true;
    for (int c = 0; c < n_out; c++)
        ok = ok && aligned16(out[c]);
    for (int c = 0; c < n_in; c++)
        ok = ok && aligned16(in[c]);
    if (ok)
        Aligned(out, in, len);
    else
        Unaligned(out, in, len);
}

template <bool A, typename F>
void same32_k(uint8_t *const *out, uint8_t *const *in, int len)
{
    same32<A, F>(out[0], in[0], len);
}
template <bool A, typename G>
void same16to32_k(uint8_t *const *out, uint8_t *const *in, int len)
{
    same16to32<A, G>(out[0], in[0], len);
}
template <bool A, typename H>
void same32to16_k(uint8_t *const *out, uint8_t *const *in, int len)
{
    same32to16<A, H>(out[0], in[0], len);
}

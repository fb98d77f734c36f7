// The x86 input readers as templates over the vector shape and the source
// layout: packed 24- and 32-bit RGB (the 16-bit coefficient groups from
// byte 64 of the table), packed 4:2:2 and semi-planar chroma (byte
// de-interleaving), and planar GBR(A) of 8 to 16 bits and of float
// (the nine 32-bit coefficients, wrapping 32-bit sums built from 16-bit
// multiplies).
//
// Every reader converts whole steps; the last partial step reads a
// zero-filled copy of what is left of the source line, so no source is
// read past the width, and writes the whole step into the reader line,
// whose padding holds it (see the static_asserts).
#pragma once

#include "libpxscale/x86/line_vectors.h"
#include "libpxscale/x86/scale_x86.h"

namespace {

inline int16_t *as16(uint8_t *p)
{
    return reinterpret_cast<int16_t *>(p);
}

// -------------------------------------------------------- packed RGB

// The 16-byte coefficient group g of the table (from byte 64).
template <class V>
inline typename V::T coeff_group(const uint32_t *table, int g)
{
    return V::group(reinterpret_cast<const uint8_t *>(table) + 64 + 16 * g);
}

constexpr int32_t kLumaRound = 0x80100, kChromaRound = 0x400100;

// One rounded sum per pixel of a register of multiply-add pairs.
template <class V>
inline typename V::T rgb_sum(typename V::T a, typename V::T b, typename V::T ga,
                             typename V::T gb, typename V::T round)
{
    return V::srai32(V::add32(V::add32(V::madd(a, ga), round), V::madd(b, gb)), 9);
}

// 24-bit: from 12 bytes of four pixels, the 16-bit lanes
// A = b0 b1 b2 b3 b6 b7 b8 b9 and B = b2 b3 b4 b5 b8 b9 b10 b11, whose
// pairs meet the coefficient groups so one multiply-add sums a pixel.
template <class V>
inline void rgb24_pairs(typename V::T x, typename V::T &a, typename V::T &b)
{
#ifdef __SSSE3__
    const __m128i ia = _mm_setr_epi8(0, -1, 1, -1, 2, -1, 3, -1, 6, -1, 7, -1, 8, -1, 9, -1);
    const __m128i ib = _mm_setr_epi8(2, -1, 3, -1, 4, -1, 5, -1, 8, -1, 9, -1, 10, -1, 11, -1);
    a = V::shuffle8(x, V::group(&ia));
    b = V::shuffle8(x, V::group(&ib));
#else
    const typename V::T z = V::zero();
    a = V::unpacklo64(V::unpacklo8(x, z), V::unpacklo8(V::template bsrl<6>(x), z));
    b = V::unpacklo64(V::unpacklo8(V::template bsrl<2>(x), z),
                      V::unpacklo8(V::template bsrl<8>(x), z));
#endif
}

// One row (Y, U or V) of a step of 24-bit pixels: groups g and g + 1.
template <class V>
inline typename V::T rgb24_row(const typename V::T (&x)[2], const uint32_t *table, int g,
                               int32_t round)
{
    const typename V::T ga = coeff_group<V>(table, g), gb = coeff_group<V>(table, g + 1);
    const typename V::T r = V::set1_32(round);
    typename V::T a0, b0, a1, b1;
    rgb24_pairs<V>(x[0], a0, b0);
    rgb24_pairs<V>(x[1], a1, b1);
    return V::packs32(rgb_sum<V>(a0, b0, ga, gb, r), rgb_sum<V>(a1, b1, ga, gb, r));
}

// The two registers of a step (8 pixels a 128-bit lane): bytes 0-11 and
// 12-23 of each lane's 24, loaded at 0 and at 8 (moved down by 4).
template <class V>
inline void rgb24_load(const uint8_t *p, typename V::T (&x)[2])
{
    x[0] = V::lanes(p, 24);
    x[1] = V::template bsrl<4>(V::lanes(p + 8, 24));
}

// 32-bit: bytes 0 and 2 of each pixel meet group E, bytes 1 and 3 group
// O (the alpha byte meets a zero).
template <class V>
inline typename V::T rgb32_row(const typename V::T (&x)[2], const uint32_t *table, int e, int o,
                               int32_t round)
{
    const typename V::T ge = coeff_group<V>(table, e), go = coeff_group<V>(table, o);
    const typename V::T r = V::set1_32(round), m = V::set1_16(255);
    auto sum = [&](typename V::T p) {
        return rgb_sum<V>(V::and_(p, m), V::srli16(p, 8), ge, go, r);
    };
    return V::packs32(sum(x[0]), sum(x[1]));
}

template <class V>
inline void rgb32_load(const uint8_t *p, typename V::T (&x)[2])
{
    V::load_lohi(p, x[0], x[1]);
}

// The two packed RGB kinds: bytes per pixel, the step's registers, and
// one row (`d` 0 for Y, 4 for U, 8 for V: the groups of U and V lie 4 and
// 8 after those of Y). 24-bit: G is the first luma group (bgr24 0, rgb24
// 2). 32-bit: E and O are the luma groups of the even and odd bytes
// (rgba 12, 14; bgra 13, 14; argb 15, 12; abgr 15, 13).
template <class V, int G>
struct Rgb24 {
    static constexpr int kBytes = 3;
    static void load(const uint8_t *p, typename V::T (&x)[2]) { rgb24_load<V>(p, x); }
    static typename V::T row(const typename V::T (&x)[2], const uint32_t *t, int d, int32_t rnd)
    {
        return rgb24_row<V>(x, t, G + d, rnd);
    }
};

template <class V, int E, int O>
struct Rgb32 {
    static constexpr int kBytes = 4;
    static void load(const uint8_t *p, typename V::T (&x)[2]) { rgb32_load<V>(p, x); }
    static typename V::T row(const typename V::T (&x)[2], const uint32_t *t, int d, int32_t rnd)
    {
        return rgb32_row<V>(x, t, E + d, O + d, rnd);
    }
};

template <class V, class P>
void rgb_luma(uint8_t *dst, const uint8_t *src, const uint8_t *, const uint8_t *, int w,
              uint32_t *table, void *)
{
    constexpr int kStep = 2 * V::kLanes32;
    static_assert(2 * (kStep - 1) <= kPxsReaderPadBytes);
    whole_steps<1, kStep, P::kBytes>({src}, w, [&](int i, const uint8_t *const *s) {
        typename V::T x[2];
        P::load(s[0], x);
        V::store(as16(dst) + i, P::row(x, table, 0, kLumaRound));
    });
}

template <class V, class P>
void rgb_chroma(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *, const uint8_t *src,
                const uint8_t *, int w, uint32_t *table, void *)
{
    constexpr int kStep = 2 * V::kLanes32;
    whole_steps<1, kStep, P::kBytes>({src}, w, [&](int i, const uint8_t *const *s) {
        typename V::T x[2];
        P::load(s[0], x);
        V::store(as16(dst_u) + i, P::row(x, table, 4, kChromaRound));
        V::store(as16(dst_v) + i, P::row(x, table, 8, kChromaRound));
    });
}

// ------------------------------------------- packed 4:2:2, semi-planar

// The even (Odd false) or odd bytes of two registers, packed in order.
inline __m128i pick_bytes(__m128i a, __m128i b, bool odd)
{
    const __m128i m = _mm_set1_epi16(255);
    if (odd)
        return _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    return _mm_packus_epi16(_mm_and_si128(a, m), _mm_and_si128(b, m));
}

inline __m128i load128(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Luma of yuyv422 (even bytes; also the Y of ya8) and uyvy422 (odd bytes;
// also the A of ya8): 16 pixels a step.
template <bool Odd>
void yuv422_luma(uint8_t *dst, const uint8_t *src, const uint8_t *, const uint8_t *, int w,
                 uint32_t *, void *)
{
    static_assert(15 <= kPxsReaderPadBytes);
    whole_steps<1, 16, 2>({src}, w, [&](int i, const uint8_t *const *s) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                         pick_bytes(load128(s[0]), load128(s[0] + 16), Odd));
    });
}

// Chroma of yuyv422 (odd bytes) and uyvy422 (even bytes): 8 U and 8 V a
// step of 16 pixels; w counts chroma samples.
template <bool Odd>
void yuv422_chroma(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *, const uint8_t *src,
                   const uint8_t *, int w, uint32_t *, void *)
{
    whole_steps<1, 8, 4>({src}, w, [&](int i, const uint8_t *const *s) {
        // U in the low half, V in the high half of one pack.
        const __m128i uv = pick_bytes(load128(s[0]), load128(s[0] + 16), Odd);
        const __m128i both = _mm_packus_epi16(_mm_and_si128(uv, _mm_set1_epi16(255)), _mm_srli_epi16(uv, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst_u + i), both);
        _mm_storeh_pi(reinterpret_cast<__m64 *>(dst_v + i), _mm_castsi128_ps(both));
    });
}

// The interleaved chroma plane of nv12 (U first) and nv21 (V first): 16
// pairs a step.
template <bool Nv21>
void nv_chroma(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *, const uint8_t *src,
               const uint8_t *, int w, uint32_t *, void *)
{
    uint8_t *first = Nv21 ? dst_v : dst_u, *second = Nv21 ? dst_u : dst_v;
    whole_steps<1, 16, 2>({src}, w, [&](int i, const uint8_t *const *s) {
        const __m128i a = load128(s[0]), b = load128(s[0] + 16);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(first + i), pick_bytes(a, b, false));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(second + i), pick_bytes(a, b, true));
    });
}

// ------------------------------------------------------- planar GBR(A)

// A planar source: bits per integer sample (8 to 16) or 32 for float,
// and the byte order.
struct PlanarIn {
    int depth;
    bool be;
};

template <PlanarIn L>
constexpr int kSampleBytes = L.depth == 8 ? 1 : L.depth == 32 ? 4 : 2;

// Rounding and shift of the sums: depths up to 14 land on the 14-bit
// scale (8-bit value times 64), 16 bits and float on the 16-bit scale.
template <PlanarIn L>
constexpr int kPlanarShift = L.depth <= 14 ? L.depth + 1 : 15;
template <PlanarIn L>
constexpr int32_t planar_round(int black)
{
    return L.depth <= 14 ? int32_t((uint32_t(black) << (L.depth + 7)) + (1u << L.depth))
                         : int32_t((uint32_t(black) << 23) + (1u << 14));
}

// A float sample as a 16-bit code: max(v, 0) (NaN gives 0) times 65535,
// at most 65535, converted rounding to nearest even.
template <class V>
inline typename V::T float_code(typename V::T bits)
{
    const typename V::F x = V::max_f(V::as_float(bits), V::set1_f(0.0f));
    return V::cvt_f(V::min_f(V::mul_f(x, V::set1_f(65535.0f)), V::set1_f(65535.0f)));
}

// The step's samples of one plane as unsigned 16-bit values (float
// samples as their codes).
template <class V, PlanarIn L>
inline typename V::T planar_samples(const uint8_t *p)
{
    if constexpr (L.depth == 32) {
        typename V::T lo, hi;
        V::load_lohi(p, lo, hi);
        if constexpr (L.be) {
            lo = V::bswap32(lo);
            hi = V::bswap32(hi);
        }
        return pack_u16<V>(float_code<V>(lo), float_code<V>(hi));
    } else {
        typename V::T w = L.depth == 8 ? V::load_u8_as_16(p) : V::load(p);
        if constexpr (L.be && L.depth > 8)
            w = V::bswap16(w);
        return w;
    }
}

// acc (lo, hi) += the low 32 bits of s x k for unsigned 16-bit s: the low
// words of the products, and their high words from the high product of
// k's low half plus the low product of its high half.
template <class V>
inline void mul_add(typename V::T s, int32_t k, typename V::T &lo, typename V::T &hi)
{
    const typename V::T kl = V::set1_16(int(uint32_t(k) & 0xFFFF));
    const typename V::T kh = V::set1_16(int(uint32_t(k) >> 16));
    const typename V::T l = V::mullo16(s, kl);
    const typename V::T h = V::add16(V::mulhi_u16(s, kl), V::mullo16(s, kh));
    lo = V::add32(lo, V::unpacklo16(l, h));
    hi = V::add32(hi, V::unpackhi16(l, h));
}

// Whether a row's three coefficients fit 16 bits (every usual matrix).
inline bool fits16(const int32_t *k)
{
    for (int c = 0; c < 3; c++)
        if (k[c] < -32768 || k[c] > 32767)
            return false;
    return true;
}

// A row with 16-bit coefficients. The samples move to the signed range
// (s - 32768) so that pairs go through one multiply-add; the 32768 k the
// move takes off each product is added back with the rounding. All sums
// are modulo 2^32, as the wrapping portable sums.
template <class V>
struct MaddRow {
    typename V::T rg, b0, round;
    explicit MaddRow(const int32_t *k, int32_t rnd)
        : rg(V::set1_32(int32_t(uint32_t(uint16_t(k[0])) | uint32_t(k[1]) << 16))),
          b0(V::set1_32(int32_t(uint16_t(k[2])))),
          round(V::set1_32(int32_t(uint32_t(rnd) +
                                   32768u * (uint32_t(k[0]) + uint32_t(k[1]) + uint32_t(k[2])))))
    {
    }
};

// The pairs (R, G) and (B, 0) of a step, samples moved down by 32768:
// [0] low and [1] high halves of each.
template <class V>
struct Pairs {
    typename V::T rg[2], b0[2];
    explicit Pairs(const typename V::T (&rgb)[3])
    {
        const typename V::T m = V::set1_16(0x8000);
        const typename V::T r = V::xor_(rgb[0], m), g = V::xor_(rgb[1], m), b = V::xor_(rgb[2], m);
        rg[0] = V::unpacklo16(r, g);
        rg[1] = V::unpackhi16(r, g);
        b0[0] = V::unpacklo16(b, V::zero());
        b0[1] = V::unpackhi16(b, V::zero());
    }
};

template <class V, PlanarIn L>
inline typename V::T planar_row(const Pairs<V> &p, const MaddRow<V> &k)
{
    typename V::T out[2];
    for (int h = 0; h < 2; h++)
        out[h] = V::srai32(V::add32(V::add32(V::madd(p.rg[h], k.rg), V::madd(p.b0[h], k.b0)),
                                    k.round),
                           kPlanarShift<L>);
    return low16<V>(out[0], out[1]);
}

// k[0] R + k[1] G + k[2] B + round for any 32-bit coefficients.
template <class V, PlanarIn L>
inline typename V::T planar_row(const typename V::T (&rgb)[3], const int32_t *k, int32_t round)
{
    typename V::T lo = V::set1_32(round), hi = lo;
    for (int c = 0; c < 3; c++)
        mul_add<V>(rgb[c], k[c], lo, hi);
    return low16<V>(V::srai32(lo, kPlanarShift<L>), V::srai32(hi, kPlanarShift<L>));
}

// R (plane 2), G (plane 0) and B (plane 1) of a step.
template <class V, PlanarIn L>
inline void planar_rgb(const uint8_t *const *s, typename V::T (&rgb)[3])
{
    rgb[0] = planar_samples<V, L>(s[2]);
    rgb[1] = planar_samples<V, L>(s[0]);
    rgb[2] = planar_samples<V, L>(s[1]);
}

template <class V, PlanarIn L>
void planar_luma(uint8_t *dst, const uint8_t *src[4], int w, const int32_t *k, void *)
{
    constexpr int kStep = 2 * V::kLanes32;
    static_assert(2 * (kStep - 1) <= kPxsReaderPadBytes);
    const int32_t *ky = k + PXS_RY;
    const int32_t round = planar_round<L>(16);
    const bool fast = fits16(ky);
    const MaddRow<V> my(ky, round);
    whole_steps<3, kStep, kSampleBytes<L>>({src[0], src[1], src[2]}, w,
                                           [&](int i, const uint8_t *const *s) {
        typename V::T rgb[3];
        planar_rgb<V, L>(s, rgb);
        V::store(as16(dst) + i, fast ? planar_row<V, L>(Pairs<V>(rgb), my)
                                     : planar_row<V, L>(rgb, ky, round));
    });
}

template <class V, PlanarIn L>
void planar_chroma(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *src[4], int w,
                   const int32_t *k, void *)
{
    constexpr int kStep = 2 * V::kLanes32;
    const int32_t round = planar_round<L>(128);
    const bool fast = fits16(k + PXS_RU) && fits16(k + PXS_RV);
    const MaddRow<V> mu(k + PXS_RU, round), mv(k + PXS_RV, round);
    whole_steps<3, kStep, kSampleBytes<L>>({src[0], src[1], src[2]}, w,
                                           [&](int i, const uint8_t *const *s) {
        typename V::T rgb[3];
        planar_rgb<V, L>(s, rgb);
        if (fast) {
            const Pairs<V> p(rgb);
            V::store(as16(dst_u) + i, planar_row<V, L>(p, mu));
            V::store(as16(dst_v) + i, planar_row<V, L>(p, mv));
        } else {
            V::store(as16(dst_u) + i, planar_row<V, L>(rgb, k + PXS_RU, round));
            V::store(as16(dst_v) + i, planar_row<V, L>(rgb, k + PXS_RV, round));
        }
    });
}

// Alpha: the plane-3 sample moved onto the 14-bit scale (16 bits as they
// are), or the float code.
template <class V, PlanarIn L>
void planar_alpha(uint8_t *dst, const uint8_t *src[4], int w, const int32_t *, void *)
{
    constexpr int kStep = 2 * V::kLanes32;
    static_assert(2 * (kStep - 1) <= kPxsReaderPadBytes);
    whole_steps<1, kStep, kSampleBytes<L>>({src[3]}, w, [&](int i, const uint8_t *const *s) {
        typename V::T out = planar_samples<V, L>(s[0]);
        if constexpr (L.depth < 14)
            out = V::slli16(out, 14 - L.depth);
        V::store(as16(dst) + i, out);
    });
}

}  // namespace

// Member definitions, one line per member in the level files.
#define PXS_READ_PACKED(name, kernel)                                                        \
    void name(uint8_t *dst, const uint8_t *s0, const uint8_t *s1, const uint8_t *s2, int w,  \
              uint32_t *table, void *opaque)                                                 \
    {                                                                                        \
        kernel(dst, s0, s1, s2, w, table, opaque);                                           \
        PXS_LEVEL_EXIT();                                                                    \
    }
#define PXS_READ_PACKED_CHROMA(name, kernel)                                                 \
    void name(uint8_t *du, uint8_t *dv, const uint8_t *s0, const uint8_t *s1,                \
              const uint8_t *s2, int w, uint32_t *table, void *opaque)                       \
    {                                                                                        \
        kernel(du, dv, s0, s1, s2, w, table, opaque);                                        \
        PXS_LEVEL_EXIT();                                                                    \
    }
#define PXS_READ_PLANAR(name, kernel)                                                        \
    void name(uint8_t *dst, const uint8_t *src[4], int w, const int32_t *k, void *opaque)    \
    {                                                                                        \
        kernel(dst, src, w, k, opaque);                                                      \
        PXS_LEVEL_EXIT();                                                                    \
    }
#define PXS_READ_PLANAR_CHROMA(name, kernel)                                                 \
    void name(uint8_t *du, uint8_t *dv, const uint8_t *src[4], int w, const int32_t *k,      \
              void *opaque)                                                                  \
    {                                                                                        \
        kernel(du, dv, src, w, k, opaque);                                                   \
        PXS_LEVEL_EXIT();                                                                    \
    }

// One level's members of a family, from the format lists of scale_x86.h;
// the level file defines PXS_LV (its vector shape) and PXS_LVL (its name).
#define PXS_CAT4(a, b, c, d) a##b##c##d
#define PXS_MEMBER(name, target, lvl) PXS_CAT4(pxs_read_, name, target, lvl)
#define PXS_DEF_RGB24(name, id, g)                                                           \
    PXS_READ_PACKED(PXS_MEMBER(name, _luma_, PXS_LVL), (rgb_luma<PXS_LV, Rgb24<PXS_LV, g>>))  \
    PXS_READ_PACKED_CHROMA(PXS_MEMBER(name, _chroma_, PXS_LVL),                              \
                           (rgb_chroma<PXS_LV, Rgb24<PXS_LV, g>>))
#define PXS_DEF_RGB32(name, id, e, o)                                                        \
    PXS_READ_PACKED(PXS_MEMBER(name, _luma_, PXS_LVL), (rgb_luma<PXS_LV, Rgb32<PXS_LV, e, o>>)) \
    PXS_READ_PACKED_CHROMA(PXS_MEMBER(name, _chroma_, PXS_LVL),                              \
                           (rgb_chroma<PXS_LV, Rgb32<PXS_LV, e, o>>))
#define PXS_DEF_PLANAR_LUMA(name, id, d, be)                                                 \
    PXS_READ_PLANAR(PXS_MEMBER(name, _luma_, PXS_LVL), (planar_luma<PXS_LV, PlanarIn{d, be}>))
#define PXS_DEF_PLANAR_CHROMA(name, id, d, be)                                               \
    PXS_READ_PLANAR_CHROMA(PXS_MEMBER(name, _chroma_, PXS_LVL),                              \
                           (planar_chroma<PXS_LV, PlanarIn{d, be}>))
#define PXS_DEF_PLANAR_LC(name, id, d, be)                                                   \
    PXS_DEF_PLANAR_LUMA(name, id, d, be) PXS_DEF_PLANAR_CHROMA(name, id, d, be)
#define PXS_DEF_PLANAR_ALPHA(name, id, base, d, be)                                          \
    PXS_READ_PLANAR(PXS_MEMBER(name, _alpha_, PXS_LVL), (planar_alpha<PXS_LV, PlanarIn{d, be}>))

// The x86 planar GBR(A) writers (the any-format vertical step with full
// chroma interpolation) as one template over the vector shape and the
// destination format. They compute what the portable writers compute:
// vertical sums that wrap in 32 bits, then the YUV-to-RGB sums clipped on
// their exact values. Those sums can pass 32 bits for extreme lines, so
// each is formed as 256 H + L: H from the operands' high parts (exact in
// 32 bits) decides the clip wherever the exact sum is out of range, and
// where it is not, the wrapping 32-bit sum is the exact one.
//
// Whole steps read the intermediate lines up to the step's end (inside
// their padding); the last partial step is written through a small buffer,
// so no plane is written past the width.
#pragma once

#include <bit>
#include <cstring>

#include "libnxutil/nxassert.h"
#include "libpxscale/x86/line_vectors.h"
#include "libpxscale/x86/scale_x86.h"

namespace {

// A destination: bits per sample (8 to 16, or 32 for float), alpha plane,
// byte order.
struct GbrOut {
    int depth;
    bool alpha;
    bool be;
};

template <GbrOut F>
constexpr bool kWide = F.depth > 14;  // 19-bit (int32) intermediate lines
template <GbrOut F>
constexpr int kOutShift = kWide<F> ? 14 : 30 - F.depth;
template <GbrOut F>
constexpr int kOutBytes = F.depth == 8 ? 1 : F.depth == 32 ? 4 : 2;

// The intermediate lines hold at least this many bytes after the width.
static_assert(15 * 2 <= kPxsLinePadBytes && 7 * 4 <= kPxsLinePadBytes,
              "GBR writers' whole-step reads");

// Coefficient pairs (c[2j] low, c[2j + 1] high) for the madd of 16-bit
// lines; an odd last tap pairs with 0.
struct TapPairs {
    int32_t v[128];
    int n;
};

inline void tap_pairs(TapPairs &p, const int16_t *c, int taps)
{
    // Vertical filters have at most 255 taps (longer ones cascade).
    nx_assert1(taps >= 1 && taps <= 256);
    p.n = (taps + 1) / 2;
    for (int j = 0; j < p.n; j++) {
        const int hi = 2 * j + 1 < taps ? c[2 * j + 1] : 0;
        p.v[j] = int32_t(uint32_t(uint16_t(c[2 * j])) | (uint32_t(uint16_t(hi)) << 16));
    }
}

// The lines of a filter as whole pairs: an odd last line is given again as
// its own partner (its coefficient is 0), so the pair loop has no test.
struct PairLines {
    const int16_t *l[256];
};

inline void pair_lines(PairLines &p, const int16_t **lines, int taps)
{
    for (int j = 0; j < taps; j++)
        p.l[j] = lines[j];
    if (taps & 1)
        p.l[taps] = lines[taps - 1];
}

// start + sum of taps of samples i .. i + step - 1 of the lines, wrapping.
template <class V, bool Wide>
inline void vsum(int32_t start, const int16_t *c, const TapPairs &pairs, int taps,
                 const int16_t **lines, int i, typename V::T &lo, typename V::T &hi)
{
    lo = hi = V::set1_32(start);
    if constexpr (Wide) {
        for (int j = 0; j < taps; j++) {
            typename V::T a, b;
            V::load_lohi(reinterpret_cast<const int32_t *>(lines[j]) + i, a, b);
            const typename V::T k = V::set1_32(c[j]);
            lo = V::add32(lo, V::mullo32(a, k));
            hi = V::add32(hi, V::mullo32(b, k));
        }
    } else {
        for (int j = 0; j < pairs.n; j++) {
            const typename V::T a = V::load(lines[2 * j] + i);
            const typename V::T b = 2 * j + 1 < taps ? V::load(lines[2 * j + 1] + i) : a;
            const typename V::T k = V::set1_32(pairs.v[j]);
            lo = V::add32(lo, V::madd(V::unpacklo16(a, b), k));
            hi = V::add32(hi, V::madd(V::unpackhi16(a, b), k));
        }
    }
}

// vsum of 16-bit lines over whole pairs (pair_lines): the luma sums, or
// the U and V sums together, which share their coefficients.
template <class V>
inline void vsum_pairs(int32_t start, const TapPairs &pairs, const PairLines &l, int i,
                       typename V::T &lo, typename V::T &hi)
{
    lo = hi = V::set1_32(start);
    for (int j = 0; j < pairs.n; j++) {
        const typename V::T a = V::load(l.l[2 * j] + i), b = V::load(l.l[2 * j + 1] + i);
        const typename V::T k = V::set1_32(pairs.v[j]);
        lo = V::add32(lo, V::madd(V::unpacklo16(a, b), k));
        hi = V::add32(hi, V::madd(V::unpackhi16(a, b), k));
    }
}

template <class V>
inline void vsum_pairs_uv(int32_t start, const TapPairs &pairs, const PairLines &ul,
                          const PairLines &vl, int i, typename V::T (&u)[2],
                          typename V::T (&v)[2])
{
    u[0] = u[1] = v[0] = v[1] = V::set1_32(start);
    for (int j = 0; j < pairs.n; j++) {
        const typename V::T k = V::set1_32(pairs.v[j]);
        const typename V::T a = V::load(ul.l[2 * j] + i), b = V::load(ul.l[2 * j + 1] + i);
        u[0] = V::add32(u[0], V::madd(V::unpacklo16(a, b), k));
        u[1] = V::add32(u[1], V::madd(V::unpackhi16(a, b), k));
        const typename V::T c = V::load(vl.l[2 * j] + i), d = V::load(vl.l[2 * j + 1] + i);
        v[0] = V::add32(v[0], V::madd(V::unpacklo16(c, d), k));
        v[1] = V::add32(v[1], V::madd(V::unpackhi16(c, d), k));
    }
}

// The context's six coefficients as multiply-add pairs.
template <class V>
struct RgbCoeffs {
    typename V::T y_off, g_vr, g_ub, g_ug, z_vg, round;
};

inline int32_t pair16(int lo, int hi)
{
    return int32_t(uint32_t(uint16_t(lo)) | (uint32_t(uint16_t(hi)) << 16));
}

template <class V, GbrOut F>
RgbCoeffs<V> rgb_coeffs(const PXScaler *c)
{
    const PXYuv2RgbTables &t = c->yuv2rgb;
    return {V::set1_32(t.rgb_y_offset),
            V::set1_32(pair16(t.rgb_y_scale, t.rgb_v_to_r)),
            V::set1_32(pair16(t.rgb_y_scale, t.rgb_u_to_b)),
            V::set1_32(pair16(t.rgb_y_scale, t.rgb_u_to_g)),
            V::set1_32(pair16(0, t.rgb_v_to_g)),
            V::set1_32(1 << (kOutShift<F> - 1))};
}

// (x >> 8, y >> 8) and (x & 255, y & 255) as 16-bit pairs, where y is
// the unshifted sum ys and y = ys >> S: bits 8-23 and 0-15 of each,
// moved into place by shifts and a word blend. The shift of ys by S is
// folded into the ones that place its bits.
template <class V, int S>
inline void split_pair(typename V::T x, typename V::T ys, typename V::T &high,
                       typename V::T &low)
{
    static_assert(S >= 8 && S <= 16);
    high = V::blend_odd16(V::srai32(x, 8), V::srai32(ys, S - 8));
    low = V::and_(V::blend_odd16(x, V::slli32(ys, 16 - S)), V::set1_32(0x00FF00FF));
}

// clip(256 h + l, 0, 2^30 - 1) >> kOutShift on the exact value, with
// |l| < 2^25 and |h| < 2^30 (h is at most three products of a 16-bit
// coefficient with a value of 14 bits and sign). As 256 (h + (l >> 8)) +
// (l & 255) the sum stays inside 32 bits and the shift becomes
// kOutShift - 8 on h + (l >> 8). The low clip, and the high one at 16 and
// 8 bits, are left to the saturating packs of store_plane.
template <class V, GbrOut F>
inline typename V::T clip30_shift(typename V::T h, typename V::T l)
{
    static_assert(kOutShift<F> >= 8);
    const typename V::T s = V::srai32(V::add32(h, V::srai32(l, 8)), kOutShift<F> - 8);
    if constexpr (F.depth == 32)
        return V::min32(V::max32(s, V::zero()), V::set1_32(65535));
    else if constexpr (F.depth != 8 && F.depth != 16)
        return V::min32(s, V::set1_32((1 << F.depth) - 1));
    else
        return s;
}

// clip(x, 0, hi).
template <class V>
inline typename V::T clip0(typename V::T x, int32_t hi)
{
    return V::min32(V::max32(x, V::zero()), V::set1_32(hi));
}

// G, B and R of four (eight) samples from Y, U and V.
// U and V come as their unshifted sums (U = us >> S, V = vs >> S).
template <class V, GbrOut F, int S>
inline void to_rgb(const RgbCoeffs<V> &k, typename V::T y, typename V::T us, typename V::T vs,
                   typename V::T (&gbr)[3])
{
    const typename V::T a = V::sub32(y, k.y_off);
    typename V::T av_h, av_l, au_h, au_l;
    split_pair<V, S>(a, vs, av_h, av_l);
    split_pair<V, S>(a, us, au_h, au_l);
    const typename V::T rnd = k.round;
    const typename V::T g_h = V::add32(V::madd(au_h, k.g_ug), V::madd(av_h, k.z_vg));
    const typename V::T g_l =
        V::add32(V::add32(V::madd(au_l, k.g_ug), V::madd(av_l, k.z_vg)), rnd);
    gbr[0] = clip30_shift<V, F>(g_h, g_l);
    gbr[1] = clip30_shift<V, F>(V::madd(au_h, k.g_ub), V::add32(V::madd(au_l, k.g_ub), rnd));
    gbr[2] = clip30_shift<V, F>(V::madd(av_h, k.g_vr), V::add32(V::madd(av_l, k.g_vr), rnd));
}

// One plane's step of values (lo, hi) in the destination's sample form;
// at 8 and 16 bits the packs saturate values outside the sample range.
template <class V, GbrOut F>
inline void store_plane(uint8_t *p, typename V::T lo, typename V::T hi)
{
    if constexpr (F.depth == 8) {
        V::store_u8(p, lo, hi);
    } else if constexpr (F.depth == 32) {
        const typename V::F unit = V::set1_f(std::bit_cast<float>(0x37800080u));
        typename V::T a = V::as_int(V::mul_f(V::cvt_i(lo), unit));
        typename V::T b = V::as_int(V::mul_f(V::cvt_i(hi), unit));
        if constexpr (F.be) {
            a = V::bswap32(a);
            b = V::bswap32(b);
        }
        V::store_lohi(p, a, b);
    } else {
        typename V::T w = pack_u16<V>(lo, hi);
        if constexpr (F.be)
            w = V::bswap16(w);
        V::store(p, w);
    }
}

template <class V, GbrOut F>
void write_gbr(PXScaler *c, const int16_t *lf, const int16_t **ll, int lfs, const int16_t *cf,
               const int16_t **ul, const int16_t **vl, int cfs, const int16_t **al,
               uint8_t **dest, int width, int)
{
    using T = typename V::T;
    constexpr int kStep = 2 * V::kLanes32;
    constexpr bool wide = kWide<F>;
    constexpr int in_shift = wide ? 14 : 10;
    constexpr int32_t y_start = wide ? -(1 << 30) : 1 << 9;
    constexpr int32_t uv_start = wide ? -(1 << 30) : -0x3FFFE00;
    const bool alpha = F.alpha && al;
    const int planes = alpha ? 4 : 3;
    const RgbCoeffs<V> k = rgb_coeffs<V, F>(c);
    TapPairs lp, cp;
    PairLines lpl, upl, vpl;
    if constexpr (!wide) {
        tap_pairs(lp, lf, lfs);
        tap_pairs(cp, cf, cfs);
        pair_lines(lpl, ll, lfs);
        pair_lines(upl, ul, cfs);
        pair_lines(vpl, vl, cfs);
    }
    alignas(32) uint8_t rest[4][kStep * kOutBytes<F>];
    // The plane pointers held here: stores through them could otherwise
    // change dest[] for all the compiler knows.
    uint8_t *const planes_at[4] = {dest[0], dest[1], dest[2], alpha ? dest[3] : nullptr};
    for (int i = 0; i < width; i += kStep) {
        const bool whole = i + kStep <= width;
        T y[2], u[2], v[2], out[4][2];
        if constexpr (wide) {
            vsum<V, wide>(y_start, lf, lp, lfs, ll, i, y[0], y[1]);
            vsum<V, wide>(uv_start, cf, cp, cfs, ul, i, u[0], u[1]);
            vsum<V, wide>(uv_start, cf, cp, cfs, vl, i, v[0], v[1]);
        } else {
            vsum_pairs<V>(y_start, lp, lpl, i, y[0], y[1]);
            vsum_pairs_uv<V>(uv_start, cp, upl, vpl, i, u, v);
        }
        for (int h = 0; h < 2; h++) {
            T gbr[3];
            T yy = V::srai32(y[h], in_shift);
            if constexpr (wide)
                yy = V::add32(yy, V::set1_32(65536));
            to_rgb<V, F, in_shift>(k, yy, u[h], v[h], gbr);
            for (int p = 0; p < 3; p++)
                out[p][h] = gbr[p];
        }
        if (alpha) {
            T a[2];
            vsum<V, wide>(wide ? -(1 << 30) : 1 << 18, lf, lp, lfs, al, i, a[0], a[1]);
            for (int h = 0; h < 2; h++)
                out[3][h] = wide ? V::srli32(clip0<V>(V::add32(V::srai32(a[h], 1),
                                                               V::set1_32(0x20002000)),
                                                      (1 << 30) - 1),
                                             14)
                                 : V::srli32(clip0<V>(a[h], (1 << 27) - 1), 27 - F.depth);
        }
        if (whole) {
            store_plane<V, F>(planes_at[0] + size_t(i) * kOutBytes<F>, out[0][0], out[0][1]);
            store_plane<V, F>(planes_at[1] + size_t(i) * kOutBytes<F>, out[1][0], out[1][1]);
            store_plane<V, F>(planes_at[2] + size_t(i) * kOutBytes<F>, out[2][0], out[2][1]);
            if (alpha)
                store_plane<V, F>(planes_at[3] + size_t(i) * kOutBytes<F>, out[3][0], out[3][1]);
            continue;
        }
        for (int p = 0; p < planes; p++) {
            store_plane<V, F>(rest[p], out[p][0], out[p][1]);
            std::memcpy(dest[p] + size_t(i) * kOutBytes<F>, rest[p], size_t(width - i) * kOutBytes<F>);
        }
    }
}

}  // namespace

#define PXS_WRITE_GBR(name, kernel)                                                          \
    void name(PXScaler *c, const int16_t *lf, const int16_t **ll, int lfs, const int16_t *cf, \
              const int16_t **ul, const int16_t **vl, int cfs, const int16_t **al,            \
              uint8_t **dest, int w, int y)                                                   \
    {                                                                                         \
        kernel(c, lf, ll, lfs, cf, ul, vl, cfs, al, dest, w, y);                              \
        PXS_LEVEL_EXIT();                                                                     \
    }
// One level's members from the format list of scale_x86.h; the level file
// defines PXS_LV (its vector shape) and PXS_LVL (its name).
#define PXS_GBR_CAT4(a, b, c, d) a##b##c##d
#define PXS_GBR_MEMBER(name, lvl) PXS_GBR_CAT4(pxs_write_, name, _, lvl)
#define PXS_DEF_WRITE_GBR(name, id, d, a, be)                                                \
    PXS_WRITE_GBR(PXS_GBR_MEMBER(name, PXS_LVL), (write_gbr<PXS_LV, GbrOut{d, a, be}>))

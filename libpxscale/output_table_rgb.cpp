// Table-driven packed RGB writers with chroma at half width: per pair, three
// rows of the YUV-to-RGB tables picked by U and V; per pixel, three lookups
// at the luma index (plus an ordered dither below 24 bits) and their sum.
// Component order, depth, opaque alpha and byte order live in the tables.
#include "libnxutil/intreadwrite.h"
#include "libpxscale/output_rgb.h"

namespace {

// GCC's unroll-and-jam of the tap loop leaves the jammed sums scalar; kept
// off where the sums are meant to be vectorised.
#if defined(__GNUC__) && !defined(__clang__)
#define PXS_NO_LOOP_JAM __attribute__((optimize("no-loop-unroll-and-jam")))
#else
#define PXS_NO_LOOP_JAM
#endif

enum class Kind { X, Two, One };
enum class Store { Rgb32, AlphaFirst, AlphaLast, Rgb24, Bgr24, U565, U555, U444, Byte8, Nib4, Nib4Byte };

constexpr bool has_alpha(Store s)
{
    return s == Store::AlphaFirst || s == Store::AlphaLast;
}

// Values of one pair: luma and alpha of both pixels, chroma of the pair.
struct Pair {
    int y1, y2, u, v, a1, a2;
};

inline int clip(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

inline int16_t clip16(int16_t v, int16_t lo, int16_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Vertical sums wrap in 32 bits as the integer scale defines them.
inline int xsum(const int16_t *f, int taps, const int16_t **l, int i)
{
    uint32_t acc = 1u << 18;
    for (int k = 0; k < taps; k++)
        acc += uint32_t(int32_t(f[k])) * uint32_t(int32_t(l[k][i]));
    return int32_t(acc) >> 19;
}

inline int blend(const int16_t *const l[2], int i, int w)
{
    return (l[0][i] * (4096 - w) + l[1][i] * w) >> 19;
}

template <Store S>
struct Dither {
    int r, g, b;
};

// Offsets of pixel k (0 even, 1 odd) of pair i on line y.
template <Store S>
inline Dither<S> dither_of(int y, int i, int k)
{
    const int col = (2 * i + k) & 7;
    switch (S) {
    case Store::U565:
        return {pxs_dither_2x2_0to6[y & 1][k], pxs_dither_2x2_0to3[y & 1][k],
                pxs_dither_2x2_0to6[(y & 1) ^ 1][k]};
    case Store::U555:
        return {pxs_dither_2x2_0to6[y & 1][k], pxs_dither_2x2_0to6[y & 1][1 - k],
                pxs_dither_2x2_0to6[(y & 1) ^ 1][k]};
    case Store::U444:
        return {pxs_dither_4x4_0to15[y & 3][k], pxs_dither_4x4_0to15[y & 3][1 - k],
                pxs_dither_4x4_0to15[(y & 3) ^ 3][k]};
    case Store::Byte8:
        return {pxs_dither_8x8_0to31[y & 7][col], pxs_dither_8x8_0to31[y & 7][col],
                pxs_dither_8x8_0to72[y & 7][col]};
    case Store::Nib4:
    case Store::Nib4Byte:
        return {pxs_dither_8x8_0to217[y & 7][col], pxs_dither_8x8_0to72[y & 7][col],
                pxs_dither_8x8_0to217[y & 7][col]};
    default:
        return {0, 0, 0};
    }
}

template <Store S>
inline unsigned entry_sum(const uint8_t *r, const uint8_t *g, const uint8_t *b, int y,
                          Dither<S> d)
{
    switch (S) {
    case Store::U565:
    case Store::U555:
    case Store::U444:
        return uint16_t(nx_rn16(r + 2 * (y + d.r)) + nx_rn16(g + 2 * (y + d.g)) +
                        nx_rn16(b + 2 * (y + d.b)));
    case Store::Byte8:
    case Store::Nib4:
    case Store::Nib4Byte:
        return uint8_t(r[y + d.r] + g[y + d.g] + b[y + d.b]);
    default:
        return nx_rn32(r + 4 * y) + nx_rn32(g + 4 * y) + nx_rn32(b + 4 * y);
    }
}

// Forms and stores the pair's pixels; `second` is false for the last pair
// of an odd width, whose second pixel lies past the line.
template <Store S>
inline void store_pair(const PXScaler *c, uint8_t *dst, int i, const Pair &p, int y, bool second)
{
    const PXYuv2RgbTables &t = c->yuv2rgb;
    const uint8_t *r = t.table_r_by_v[p.v + 512];
    const uint8_t *g = t.table_g_by_u[p.u + 512] + t.table_g_by_v[p.v + 512];
    const uint8_t *b = t.table_b_by_u[p.u + 512];
    const int ys[2] = {p.y1, p.y2};
    const int as[2] = {p.a1, p.a2};
    if (S == Store::Nib4) {
        const unsigned p0 = entry_sum<S>(r, g, b, ys[0], dither_of<S>(y, i, 0));
        const unsigned p1 = entry_sum<S>(r, g, b, ys[1], dither_of<S>(y, i, 1));
        dst[i] = uint8_t(p0 + 16 * p1);
        return;
    }
    // Written out per pixel so that a known second pixel costs no branch.
    const auto pixel = [&](int k) {
        const int yy = ys[k];
        const int px = 2 * i + k;
        switch (S) {
        case Store::Rgb24:
        case Store::Bgr24:
            dst[3 * px + (S == Store::Rgb24 ? 0 : 2)] = r[yy];
            dst[3 * px + 1] = g[yy];
            dst[3 * px + (S == Store::Rgb24 ? 2 : 0)] = b[yy];
            break;
        case Store::U565:
        case Store::U555:
        case Store::U444:
            nx_wn16(dst + 2 * px, uint16_t(entry_sum<S>(r, g, b, yy, dither_of<S>(y, i, k))));
            break;
        case Store::Byte8:
        case Store::Nib4Byte:
            dst[px] = uint8_t(entry_sum<S>(r, g, b, yy, dither_of<S>(y, i, k)));
            break;
        default: {
            uint32_t v = entry_sum<S>(r, g, b, yy, Dither<S>{});
            if (S == Store::AlphaFirst)
                v += uint32_t(as[k]);
            else if (S == Store::AlphaLast)
                v += uint32_t(as[k]) << 24;
            nx_wn32(dst + 4 * px, v);
        }
        }
    };
    pixel(0);
    if (second)
        pixel(1);
}

// Vertical sums of N consecutive elements from `start`, clipped to
// [lo, hi], tap by tap over the whole run: a loop over the run with both
// factors widened from 16 bits is one the compiler turns into 16-bit
// vector multiplies (low and high halves) at the baseline level. Each
// product fits 32 bits; the sum wraps like xsum.
template <int N>
PXS_NO_LOOP_JAM void xsum_run(const int16_t *f, int taps, const int16_t **l, int start,
                              int16_t *out, int16_t lo, int16_t hi)
{
    int32_t acc[N];
    for (int j = 0; j < N; j++)
        acc[j] = 1 << 18;
    // Two taps a pass halve the trips through the sums in memory.
    int k = 0;
    for (; k + 1 < taps; k += 2) {
        const int16_t *s0 = l[k] + start, *s1 = l[k + 1] + start;
        const int16_t c0 = f[k], c1 = f[k + 1];
        for (int j = 0; j < N; j++)
            acc[j] = int32_t(uint32_t(acc[j]) + uint32_t(int32_t(c0) * int32_t(s0[j])) +
                             uint32_t(int32_t(c1) * int32_t(s1[j])));
    }
    if (k < taps) {
        const int16_t *s0 = l[k] + start;
        const int16_t c0 = f[k];
        for (int j = 0; j < N; j++)
            acc[j] = int32_t(uint32_t(acc[j]) + uint32_t(int32_t(c0) * int32_t(s0[j])));
    }
    // A sum shifted by 19 fits 16 bits, where the clip is cheaper.
    for (int j = 0; j < N; j++)
        out[j] = clip16(int16_t(acc[j] >> 19), lo, hi);
}

// Luma and chroma stay unclipped within the tables' headroom; only far
// filter overshoot is held inside it.
constexpr int16_t kLumaLo = -256, kLumaHi = 511, kChromaLo = -512, kChromaHi = 767;

// Stores pairs [i0, i0 + n) from clipped sums that start at pair i0. Whole
// runs lie inside the width, so every pair has its second pixel.
template <Store S, bool Whole>
inline void store_run(const PXScaler *c, uint8_t *dst, int i0, int n, const int16_t *ys,
                      const int16_t *us, const int16_t *vs, const int16_t *as, int width, int y)
{
    // A 24-bit pair goes out as one 8-byte store (its 6 bytes and 2 that
    // the next pair rewrites) wherever those 8 bytes lie inside the line.
    constexpr bool k24 = S == Store::Rgb24 || S == Store::Bgr24;
    const int wide_end = Whole && k24 ? (3 * width - 2) / 6 : 0;
    // The table rows at chroma 0, so the clipped values index them as
    // they are.
    const PXYuv2RgbTables &t = c->yuv2rgb;
    uint8_t *const *const r_by_v = t.table_r_by_v + 512, *const *const g_by_u = t.table_g_by_u + 512,
                          *const *const b_by_u = t.table_b_by_u + 512;
    const int32_t *const g_by_v = t.table_g_by_v + 512;
    int j = 0;
    // The pairs before wide_end in a loop of their own, with no test per
    // pair; the 8 bytes are formed as a 32-bit and a 16-bit part.
    if constexpr (k24 && Whole) {
        const int wide = wide_end - i0 < n ? wide_end - i0 : n;
        for (; j < wide; j++) {
            const uint8_t *r = r_by_v[vs[j]];
            const uint8_t *g = g_by_u[us[j]] + g_by_v[vs[j]];
            const uint8_t *b = b_by_u[us[j]];
            const uint8_t *first = S == Store::Rgb24 ? r : b, *last = S == Store::Rgb24 ? b : r;
            const int y1 = ys[2 * j], y2 = ys[2 * j + 1];
            const uint32_t lo = uint32_t(first[y1]) | uint32_t(g[y1]) << 8 |
                                uint32_t(last[y1]) << 16 | uint32_t(first[y2]) << 24;
            const uint32_t hi = uint32_t(g[y2]) | uint32_t(last[y2]) << 8;
            nx_wl64(dst + 6 * (i0 + j), uint64_t(lo) | uint64_t(hi) << 32);
        }
    }
    for (; j < n; j++) {
        const int i = i0 + j;
        Pair p{};
        p.y1 = ys[2 * j];
        p.y2 = ys[2 * j + 1];
        p.u = us[j];
        p.v = vs[j];
        if (has_alpha(S)) {
            p.a1 = as[2 * j];
            p.a2 = as[2 * j + 1];
            if ((p.a1 | p.a2) & 0x100) {
                p.a1 = clip(p.a1, 0, 255);
                p.a2 = clip(p.a2, 0, 255);
            }
        }
        store_pair<S>(c, dst, i, p, y, Whole || 2 * i + 1 < width || S == Store::Nib4);
    }
}

template <Store S>
void write_x(PXScaler *c, const int16_t *lf, const int16_t **ll, int lfs, const int16_t *cf,
             const int16_t **ul, const int16_t **vl, int cfs, const int16_t **al, uint8_t *dst,
             int width, int y)
{
    // Whole runs of kRun pairs (all of them inside the width) sum a row
    // span at a time; the rest goes pair by pair.
    constexpr int kRun = 32;
    int16_t ys[2 * kRun], us[kRun], vs[kRun], as[has_alpha(S) ? 2 * kRun : 2];
    const int n = (width + 1) >> 1;
    const int whole = (width >> 1) / kRun * kRun;
    int i = 0;
    for (; i < whole; i += kRun) {
        xsum_run<2 * kRun>(lf, lfs, ll, 2 * i, ys, kLumaLo, kLumaHi);
        xsum_run<kRun>(cf, cfs, ul, i, us, kChromaLo, kChromaHi);
        xsum_run<kRun>(cf, cfs, vl, i, vs, kChromaLo, kChromaHi);
        // Alpha is clipped per pair below, only when either value is out.
        if (has_alpha(S))
            xsum_run<2 * kRun>(lf, lfs, al, 2 * i, as, INT16_MIN, INT16_MAX);
        store_run<S, true>(c, dst, i, kRun, ys, us, vs, as, width, y);
    }
    for (; i < n; i++) {
        ys[0] = int16_t(clip(xsum(lf, lfs, ll, 2 * i), kLumaLo, kLumaHi));
        ys[1] = int16_t(clip(xsum(lf, lfs, ll, 2 * i + 1), kLumaLo, kLumaHi));
        us[0] = int16_t(clip(xsum(cf, cfs, ul, i), kChromaLo, kChromaHi));
        vs[0] = int16_t(clip(xsum(cf, cfs, vl, i), kChromaLo, kChromaHi));
        if (has_alpha(S)) {
            as[0] = int16_t(xsum(lf, lfs, al, 2 * i));
            as[1] = int16_t(xsum(lf, lfs, al, 2 * i + 1));
        }
        store_run<S, false>(c, dst, i, 1, ys, us, vs, as, width, y);
    }
}

template <Store S>
void write_2(PXScaler *c, const int16_t *ll[2], const int16_t *ul[2], const int16_t *vl[2],
             const int16_t *al[2], uint8_t *dst, int width, int lw, int cw, int y)
{
    const int n = (width + 1) >> 1;
    for (int i = 0; i < n; i++) {
        Pair p{};
        p.y1 = blend(ll, 2 * i, lw);
        p.y2 = blend(ll, 2 * i + 1, lw);
        p.u = blend(ul, i, cw);
        p.v = blend(vl, i, cw);
        if (has_alpha(S)) {
            p.a1 = clip(blend(al, 2 * i, lw), 0, 255);
            p.a2 = clip(blend(al, 2 * i + 1, lw), 0, 255);
        }
        store_pair<S>(c, dst, i, p, y, 2 * i + 1 < width || S == Store::Nib4);
    }
}

template <Store S>
void write_1(PXScaler *c, const int16_t *l, const int16_t *ul[2], const int16_t *vl[2],
             const int16_t *a, uint8_t *dst, int width, int cw, int y)
{
    const int n = (width + 1) >> 1;
    for (int i = 0; i < n; i++) {
        Pair p{};
        p.y1 = (l[2 * i] + 64) >> 7;
        p.y2 = (l[2 * i + 1] + 64) >> 7;
        if (cw == 0) {
            p.u = (ul[0][i] + 64) >> 7;
            p.v = (vl[0][i] + 64) >> 7;
        } else {
            p.u = (ul[0][i] * (4096 - cw) + ul[1][i] * cw + (1 << 18)) >> 19;
            p.v = (vl[0][i] * (4096 - cw) + vl[1][i] * cw + (1 << 18)) >> 19;
        }
        if (has_alpha(S)) {
            if (cw == 0) {
                p.a1 = clip((a[2 * i] * 255 + 16384) >> 15, 0, 255);
                p.a2 = clip((a[2 * i + 1] * 255 + 16384) >> 15, 0, 255);
            } else {
                p.a1 = clip((a[2 * i] + 64) >> 7, 0, 255);
                p.a2 = clip((a[2 * i + 1] + 64) >> 7, 0, 255);
            }
        }
        store_pair<S>(c, dst, i, p, y, 2 * i + 1 < width || S == Store::Nib4);
    }
}

template <Store S>
constexpr PXPackedWriterSet kSet = {write_1<S>, write_2<S>, write_x<S>};

}  // namespace

const PXPackedWriterSet *pxs_table_rgb_writers(int dst_format, int alpha)
{
    switch (dst_format) {
    case NX_PIX_FMT_ARGB: case NX_PIX_FMT_ABGR:
        return alpha ? &kSet<Store::AlphaFirst> : &kSet<Store::Rgb32>;
    case NX_PIX_FMT_RGBA: case NX_PIX_FMT_BGRA:
        return alpha ? &kSet<Store::AlphaLast> : &kSet<Store::Rgb32>;
    case NX_PIX_FMT_X2RGB10LE: case NX_PIX_FMT_X2BGR10LE:
        return &kSet<Store::Rgb32>;
    case NX_PIX_FMT_RGB24:
        return &kSet<Store::Rgb24>;
    case NX_PIX_FMT_BGR24:
        return &kSet<Store::Bgr24>;
    case NX_PIX_FMT_RGB565BE: case NX_PIX_FMT_RGB565LE:
    case NX_PIX_FMT_BGR565BE: case NX_PIX_FMT_BGR565LE:
        return &kSet<Store::U565>;
    case NX_PIX_FMT_RGB555BE: case NX_PIX_FMT_RGB555LE:
    case NX_PIX_FMT_BGR555BE: case NX_PIX_FMT_BGR555LE:
        return &kSet<Store::U555>;
    case NX_PIX_FMT_RGB444BE: case NX_PIX_FMT_RGB444LE:
    case NX_PIX_FMT_BGR444BE: case NX_PIX_FMT_BGR444LE:
        return &kSet<Store::U444>;
    case NX_PIX_FMT_RGB8: case NX_PIX_FMT_BGR8:
        return &kSet<Store::Byte8>;
    case NX_PIX_FMT_RGB4: case NX_PIX_FMT_BGR4:
        return &kSet<Store::Nib4>;
    case NX_PIX_FMT_RGB4_BYTE: case NX_PIX_FMT_BGR4_BYTE:
        return &kSet<Store::Nib4Byte>;
    default:
        // x2rgb10be and x2bgr10be are refused as outputs.
        return nullptr;
    }
}

// Packed RGB writers of 16 bits a component: 48-bit RGB/BGR and 64-bit
// RGBA/BGRA, with chroma shared by a pixel pair or per pixel. The colour
// arithmetic is defined on wrapping 32-bit integers; it runs on unsigned
// values so that every overflow keeps exactly those bits.
#include "libnxutil/intreadwrite.h"
#include "libpxscale/output_rgb.h"

namespace {

// The enumerators' order is the last index of the table in pick. None also makes a pixel 6 bytes
// instead of 8.
enum class Alpha { None, Lines, Opaque };

// Passed as a template argument, so each test of a field is settled when a writer is instantiated
// and costs nothing per pixel.
struct Layout {
    bool bgr;
    bool be;
    Alpha alpha;
    bool full;  // one chroma sample per pixel
};

// The cast back to signed makes the shift copy the sign bit, so sums below zero stay negative.
inline int32_t sra(uint32_t v, int s)
{
    return int32_t(v) >> s;
}

// Keeps the low 32 bits of the product, which are the same for signed and unsigned factors,
// without signed overflow.
inline uint32_t mul(int32_t a, int32_t b)
{
    return uint32_t(a) * uint32_t(b);
}

// The writer signatures pass int16_t pointers, but the lines read here must hold 32-bit samples.
inline const int32_t *line(const int16_t *p)
{
    return reinterpret_cast<const int32_t *>(p);
}

inline uint32_t xsum(const int16_t *f, int taps, const int16_t **l, int i)
{
    // The start value is -2^30. A 19-bit sample times a filter total of 4096 nearly fills 31 bits,
    // so the offset leaves room for filter overshoot. Callers add it back after their shift where
    // they need it.
    uint32_t s = 0xC0000000u;
    for (int k = 0; k < taps; k++)
        s += mul(f[k], line(l[k])[i]);
    return s;
}

// The weights add up to 4096, so w = 0 gives the first line alone, scaled by 4096.
inline uint32_t blend(const int16_t *const l[2], int i, int w)
{
    return mul(line(l[0])[i], 4096 - w) + mul(line(l[1])[i], w);
}

inline unsigned clip16(int32_t v)
{
    // Seen as unsigned, a negative value is also above 0xFFFF, so one comparison finds both kinds
    // of overflow and the sign then picks the limit.
    return uint32_t(v) > 0xFFFF ? (v < 0 ? 0 : 0xFFFF) : unsigned(v);
}

// Takes alpha on a 30-bit scale: 0x3FFFFFFF >> 14 is 0xFFFF, and anything with a higher bit set is
// clipped by its sign.
inline unsigned alpha16(uint32_t a)
{
    return a > 0x3FFFFFFF ? (int32_t(a) < 0 ? 0 : 0xFFFF) : unsigned(a >> 14);
}

template <Layout L>
inline void put(uint8_t *p, unsigned v)
{
    if (L.be)
        nx_wb16(p, uint16_t(v));
    else
        nx_wl16(p, uint16_t(v));
}

// Converts and stores pixel x with luma y, chroma differences u, v and the
// alpha accumulator a.
template <Layout L>
inline void store(const PXScaler *c, uint8_t *dst, int x, int32_t y, int32_t u, int32_t v,
                  uint32_t a)
{
    const PXYuv2RgbTables &t = c->yuv2rgb;
    // The constant is 2^29 - 2^13. Taking off 2^29 keeps bright sums inside signed 32 bits, and
    // the 2^13 left over rounds the shift by 14. Each component then adds 0x8000, which is 2^29 >>
    // 14, before clipping.
    const uint32_t y1 = mul(y - t.rgb_y_offset, t.rgb_y_scale) - 0x1FFFE000u;
    const unsigned r = clip16(sra(y1 + mul(v, t.rgb_v_to_r), 14) + 0x8000);
    const unsigned g =
        clip16(sra(y1 + mul(v, t.rgb_v_to_g) + mul(u, t.rgb_u_to_g), 14) + 0x8000);
    const unsigned b = clip16(sra(y1 + mul(u, t.rgb_u_to_b), 14) + 0x8000);
    constexpr int bytes = L.alpha == Alpha::None ? 6 : 8;
    uint8_t *p = dst + bytes * x;
    put<L>(p, L.bgr ? b : r);
    put<L>(p + 2, g);
    put<L>(p + 4, L.bgr ? r : b);
    if (L.alpha == Alpha::Lines)
        put<L>(p + 6, alpha16(a));
    else if (L.alpha == Alpha::Opaque)
        put<L>(p + 6, 0xFFFF);
}

// Walks the line: per pixel with full chroma, else per pair of pixels
// sharing chroma i. The second pixel of an odd width's last pair lies past
// the line and is not stored.
template <Layout L, typename Luma, typename Chroma, typename Alp>
inline void walk(const PXScaler *c, uint8_t *dst, int width, Luma luma, Chroma chroma, Alp alp)
{
    // With full chroma the index of a chroma sample equals the pixel index. The alpha callback
    // runs only for Alpha::Lines, so the other layouts do not touch the alpha lines.
    if (L.full) {
        for (int i = 0; i < width; i++) {
            int32_t u, v;
            chroma(i, u, v);
            store<L>(c, dst, i, luma(i), u, v, L.alpha == Alpha::Lines ? alp(i) : 0);
        }
        return;
    }
    // Rounding up keeps the last pixel of an odd line: width 5 gives 3 pairs, and the third stores
    // pixel 4 only.
    const int n = (width + 1) >> 1;
    for (int i = 0; i < n; i++) {
        int32_t u, v;
        chroma(i, u, v);
        for (int k = 0; k < 2 && 2 * i + k < width; k++) {
            const int x = 2 * i + k;
            store<L>(c, dst, x, luma(x), u, v, L.alpha == Alpha::Lines ? alp(x) : 0);
        }
    }
}

template <Layout L>
void deep_x(PXScaler *c, const int16_t *lf, const int16_t **ll, int lfs, const int16_t *cf,
            const int16_t **ul, const int16_t **vl, int cfs, const int16_t **al, uint8_t *dst,
            int width, int)
{
    // Luma adds 0x10000 to undo xsum's -2^30 after the shift by 14. Alpha is halved first, so its
    // 0x20002000 restores 2^29 and adds 2^13 as rounding for the shift in alpha16.
    walk<L>(
        c, dst, width, [&](int x) { return sra(xsum(lf, lfs, ll, x), 14) + 0x10000; },
        [&](int i, int32_t &u, int32_t &v) {
            // Chroma keeps the -2^30 offset on purpose: a neutral sample of 0x40000 times 4096 is
            // 2^30, so it comes out as 0.
            u = sra(xsum(cf, cfs, ul, i), 14);
            v = sra(xsum(cf, cfs, vl, i), 14);
        },
        [&](int x) { return uint32_t(sra(xsum(lf, lfs, al, x), 1)) + 0x20002000u; });
}

template <Layout L>
void deep_2(PXScaler *c, const int16_t *ll[2], const int16_t *ul[2], const int16_t *vl[2],
            const int16_t *al[2], uint8_t *dst, int width, int wy, int wc, int)
{
    walk<L>(
        c, dst, width, [&](int x) { return sra(blend(ll, x, wy), 14); },
        [&](int i, int32_t &u, int32_t &v) {
            // blend has no built-in offset, so the chroma midpoint, 0x40000 * 4096, is taken off
            // here.
            u = sra(blend(ul, i, wc) - 0x40000000u, 14);
            v = sra(blend(vl, i, wc) - 0x40000000u, 14);
        },
        [&](int x) { return uint32_t(sra(blend(al, x, wy), 1)) + 0x2000u; });
}

template <Layout L>
void deep_1(PXScaler *c, const int16_t *l, const int16_t *ul[2], const int16_t *vl[2],
            const int16_t *a, uint8_t *dst, int width, int wc, int)
{
    // One line needs no weights: >> 2 equals a multiplication by 4096 followed by >> 14. Alpha
    // times 2048 likewise matches the halved blend of deep_2.
    walk<L>(
        c, dst, width, [&](int x) { return line(l)[x] >> 2; },
        [&](int i, int32_t &u, int32_t &v) {
            // Weight 0 uses the first chroma line only, and the second pointer is not read. The
            // result has the same scale as the blended branch.
            if (wc == 0) {
                u = sra(uint32_t(line(ul[0])[i]) - 0x40000u, 2);
                v = sra(uint32_t(line(vl[0])[i]) - 0x40000u, 2);
            } else {
                u = sra(blend(ul, i, wc) - 0x40000000u, 14);
                v = sra(blend(vl, i, wc) - 0x40000000u, 14);
            }
        },
        [&](int x) { return mul(line(a)[x], 2048) + 0x2000u; });
}

// The set lists the one-line, two-line and filtered writers in that order.
template <Layout L>
constexpr PXPackedWriterSet kDeep = {deep_1<L>, deep_2<L>, deep_x<L>};

template <bool Full>
const PXPackedWriterSet *pick(bool bgr, bool be, Alpha a)
{
    // Indexed by bgr, be and alpha, so the entries must keep that nesting. The table turns
    // run-time choices into template instances.
    static constexpr const PXPackedWriterSet *sets[2][2][3] = {
        {{&kDeep<Layout{false, false, Alpha::None, Full}>,
          &kDeep<Layout{false, false, Alpha::Lines, Full}>,
          &kDeep<Layout{false, false, Alpha::Opaque, Full}>},
         {&kDeep<Layout{false, true, Alpha::None, Full}>,
          &kDeep<Layout{false, true, Alpha::Lines, Full}>,
          &kDeep<Layout{false, true, Alpha::Opaque, Full}>}},
        {{&kDeep<Layout{true, false, Alpha::None, Full}>,
          &kDeep<Layout{true, false, Alpha::Lines, Full}>,
          &kDeep<Layout{true, false, Alpha::Opaque, Full}>},
         {&kDeep<Layout{true, true, Alpha::None, Full}>,
          &kDeep<Layout{true, true, Alpha::Lines, Full}>,
          &kDeep<Layout{true, true, Alpha::Opaque, Full}>}},
    };
    return sets[bgr][be][int(a)];
}

}  // namespace

const PXPackedWriterSet *pxs_deep_rgb_writers(int dst_format, int alpha, int full_chroma)
{
    bool bgr, be, four;
    switch (dst_format) {
    case NX_PIX_FMT_RGB48BE: bgr = false; be = true; four = false; break;
    case NX_PIX_FMT_RGB48LE: bgr = false; be = false; four = false; break;
    case NX_PIX_FMT_BGR48BE: bgr = true; be = true; four = false; break;
    case NX_PIX_FMT_BGR48LE: bgr = true; be = false; four = false; break;
    case NX_PIX_FMT_RGBA64BE: bgr = false; be = true; four = true; break;
    case NX_PIX_FMT_RGBA64LE: bgr = false; be = false; four = true; break;
    case NX_PIX_FMT_BGRA64BE: bgr = true; be = true; four = true; break;
    case NX_PIX_FMT_BGRA64LE: bgr = true; be = false; four = true; break;
    default: return nullptr;
    }
    // The alpha argument matters only for four-component formats; without alpha lines their fourth
    // component is written as 0xFFFF.
    const Alpha a = !four ? Alpha::None : alpha ? Alpha::Lines : Alpha::Opaque;
    return full_chroma ? pick<true>(bgr, be, a) : pick<false>(bgr, be, a);
}

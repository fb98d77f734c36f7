// Packed RGB readers: 16-bit components (rgb48, bgr48, rgba64, bgra64 in
// both byte orders) onto 16-bit reader lines, and 8-bit and narrower
// components (32-bit, 565, 555, 444, 10-bit and 24-bit layouts) onto
// 14-bit reader lines. Sums are unsigned 32-bit words: the offsets of the
// half-width readers alone reach 2^31, so they must wrap, not overflow.
#include <cstdlib>
#include <cstring>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/input_readers.h"

namespace {

struct Coeffs {
    uint32_t ry, gy, by, ru, gu, bu, rv, gv, bv;
};

Coeffs coeffs_of(const uint32_t *t)
{
    return {t[PXS_RY], t[PXS_GY], t[PXS_BY], t[PXS_RU], t[PXS_GU],
            t[PXS_BU], t[PXS_RV], t[PXS_GV], t[PXS_BV]};
}

void store16(uint8_t *line, int i, uint32_t v)
{
    const uint16_t e = static_cast<uint16_t>(v);
    std::memcpy(line + 2 * i, &e, 2);
}

// ---------------------------------------------------------- 16-bit components

struct DeepLayout {
    int pixel_bytes;  // 6 or 8
    int r_off, g_off, b_off;
    bool be;
};

template <DeepLayout L>
uint32_t deep_word(const uint8_t *px, int off)
{
    return L.be ? nx_rb16(px + off) : nx_rl16(px + off);
}

constexpr uint32_t kDeepLuma = 0x8004000u;    // 16 * 256 << 15, plus one half
constexpr uint32_t kDeepChroma = 0x40004000u; // 128 * 256 << 15, plus one half

template <DeepLayout L>
void deep_luma(uint8_t *dst, const uint8_t *src, const uint8_t *, const uint8_t *, int width,
               uint32_t *tab, void *)
{
    const Coeffs k = coeffs_of(tab);
    for (int i = 0; i < width; i++) {
        const uint8_t *p = src + L.pixel_bytes * i;
        const uint32_t r = deep_word<L>(p, L.r_off), g = deep_word<L>(p, L.g_off),
                       b = deep_word<L>(p, L.b_off);
        store16(dst, i, (k.ry * r + k.gy * g + k.by * b + kDeepLuma) >> 15);
    }
}

template <DeepLayout L>
void deep_chroma(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *, const uint8_t *src,
                 const uint8_t *, int width, uint32_t *tab, void *)
{
    const Coeffs k = coeffs_of(tab);
    for (int i = 0; i < width; i++) {
        const uint8_t *p = src + L.pixel_bytes * i;
        const uint32_t r = deep_word<L>(p, L.r_off), g = deep_word<L>(p, L.g_off),
                       b = deep_word<L>(p, L.b_off);
        store16(dst_u, i, (k.ru * r + k.gu * g + k.bu * b + kDeepChroma) >> 15);
        store16(dst_v, i, (k.rv * r + k.gv * g + k.bv * b + kDeepChroma) >> 15);
    }
}

// The mean of the pair is rounded before weighting.
template <DeepLayout L>
void deep_chroma_half(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *, const uint8_t *src,
                      const uint8_t *, int width, uint32_t *tab, void *)
{
    const Coeffs k = coeffs_of(tab);
    for (int i = 0; i < width; i++) {
        const uint8_t *p0 = src + L.pixel_bytes * 2 * i;
        const uint8_t *p1 = p0 + L.pixel_bytes;
        const uint32_t r = (deep_word<L>(p0, L.r_off) + deep_word<L>(p1, L.r_off) + 1) >> 1;
        const uint32_t g = (deep_word<L>(p0, L.g_off) + deep_word<L>(p1, L.g_off) + 1) >> 1;
        const uint32_t b = (deep_word<L>(p0, L.b_off) + deep_word<L>(p1, L.b_off) + 1) >> 1;
        store16(dst_u, i, (k.ru * r + k.gu * g + k.bu * b + kDeepChroma) >> 15);
        store16(dst_v, i, (k.rv * r + k.gv * g + k.bv * b + kDeepChroma) >> 15);
    }
}

template <DeepLayout L>
constexpr PXRgbReaderSet deep_set{deep_luma<L>, deep_chroma<L>, deep_chroma_half<L>};

// ------------------------------------------------- 8-bit and narrower words

// A component field: (w >> shift) & mask, still carrying k low bits; the
// weight is shifted left by wshift to land every product on 2^E.
struct Field {
    int shift;
    uint32_t mask;
};

struct WordLayout {
    int pixel_bytes;  // 2 or 4
    bool be;          // 16-bit words only
    int pre_shift;    // 8 for abgr/argb: the first byte is alpha
    int e;            // scale exponent
    Field r, g, b;
    int wr, wg, wb;   // weight shifts
    uint32_t rb_bits; // red and blue bits; the pair mask is their complement
    Field pr, pg, pb; // widened fields of a pair sum (pg taken from g, others from rb)
};

template <WordLayout L>
uint32_t word_of(const uint8_t *src, int i)
{
    const uint8_t *p = src + L.pixel_bytes * i;
    if constexpr (L.pixel_bytes == 2)
        return L.be ? nx_rb16(p) : nx_rl16(p);
    else
        return nx_rl32(p) >> L.pre_shift;
}

template <Field F>
uint32_t field(uint32_t w)
{
    return (w >> F.shift) & F.mask;
}

template <WordLayout L>
void word_luma(uint8_t *dst, const uint8_t *src, const uint8_t *, const uint8_t *, int width,
               uint32_t *tab, void *)
{
    const uint32_t ry = tab[PXS_RY] << L.wr, gy = tab[PXS_GY] << L.wg, by = tab[PXS_BY] << L.wb;
    const uint32_t off = (1u << (L.e + 19)) + (1u << (L.e + 8));
    for (int i = 0; i < width; i++) {
        const uint32_t w = word_of<L>(src, i);
        store16(dst, i,
                (ry * field<L.r>(w) + gy * field<L.g>(w) + by * field<L.b>(w) + off) >> (L.e + 9));
    }
}

template <WordLayout L>
void word_chroma(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *, const uint8_t *src,
                 const uint8_t *, int width, uint32_t *tab, void *)
{
    const uint32_t ru = tab[PXS_RU] << L.wr, gu = tab[PXS_GU] << L.wg, bu = tab[PXS_BU] << L.wb;
    const uint32_t rv = tab[PXS_RV] << L.wr, gv = tab[PXS_GV] << L.wg, bv = tab[PXS_BV] << L.wb;
    const uint32_t off = (1u << (L.e + 22)) + (1u << (L.e + 8));
    for (int i = 0; i < width; i++) {
        const uint32_t w = word_of<L>(src, i);
        const uint32_t r = field<L.r>(w), g = field<L.g>(w), b = field<L.b>(w);
        store16(dst_u, i, (ru * r + gu * g + bu * b + off) >> (L.e + 9));
        store16(dst_v, i, (rv * r + gv * g + bv * b + off) >> (L.e + 9));
    }
}

// One byte per component in a 32-bit word: rgba, bgra, argb, abgr.
template <WordLayout L>
constexpr bool kByteWord = L.pixel_bytes == 4 && L.e == 8;

// Chroma weights that fit signed 16 bits, as 16-bit values; false otherwise.
inline bool short_weights(const uint32_t *tab, int16_t w[6])
{
    for (int k = 0; k < 6; k++) {
        const int32_t c = int32_t(tab[PXS_RU + k]);
        if (c < INT16_MIN || c > INT16_MAX)
            return false;
        w[k] = int16_t(c);
    }
    return true;
}

// kRun pairs of a byte-component word layout at once, for weights of 16
// bits. The word sums below keep bits 18 to 31 of 256 times the pair's
// weighted sum plus 2^31 + 2^17, that is bits 10 to 23 of the sum plus
// 0x800200. With 16-bit weights and component sums up to 510 that sum is
// exact in a signed 32-bit word (below 2^26 in size), so the kept bits
// are (sum >> 10) & 0x3fff. Every factor fits 16 bits and the loops run a
// fixed count, so the compiler makes them 16-bit vector multiplies at the
// baseline level instead of emulated 32-bit ones.
constexpr int kRun = 32;

template <WordLayout L>
void byte_word_half_run(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *src, const int16_t w[6])
{
    // The red component sits in the low byte pair of rb for rgba and argb.
    constexpr bool red_low = L.r.shift == 0;
    int16_t rs[kRun], gs[kRun], bs[kRun], us[kRun], vs[kRun];
    for (int j = 0; j < kRun; j++) {
        const uint32_t w0 = word_of<L>(src, 2 * j), w1 = word_of<L>(src, 2 * j + 1);
        const uint32_t rb = (w0 & 0xff00ff) + (w1 & 0xff00ff);
        gs[j] = int16_t(((w0 >> 8) & 0xff) + ((w1 >> 8) & 0xff));
        rs[j] = int16_t(red_low ? rb & 0x1ff : rb >> 16);
        bs[j] = int16_t(red_low ? rb >> 16 : rb & 0x1ff);
    }
    for (int j = 0; j < kRun; j++) {
        const int32_t su = w[0] * rs[j] + w[1] * gs[j] + w[2] * bs[j] + 0x800200;
        const int32_t sv = w[3] * rs[j] + w[4] * gs[j] + w[5] * bs[j] + 0x800200;
        us[j] = int16_t((su >> 10) & 0x3fff);
        vs[j] = int16_t((sv >> 10) & 0x3fff);
    }
    std::memcpy(dst_u, us, sizeof us);
    std::memcpy(dst_v, vs, sizeof vs);
}

// Two pixels summed on whole words: green (with alpha and padding) in one
// group, red and blue in the other, so no field carries into its neighbour.
template <WordLayout L>
void word_chroma_half(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *, const uint8_t *src,
                      const uint8_t *, int width, uint32_t *tab, void *)
{
    int i = 0;
    if constexpr (kByteWord<L>) {
        int16_t w[6];
        if (short_weights(tab, w))
            for (; i + kRun <= width; i += kRun)
                byte_word_half_run<L>(dst_u + 2 * i, dst_v + 2 * i, src + 8 * i, w);
    }
    const uint32_t ru = tab[PXS_RU] << L.wr, gu = tab[PXS_GU] << L.wg, bu = tab[PXS_BU] << L.wb;
    const uint32_t rv = tab[PXS_RV] << L.wr, gv = tab[PXS_GV] << L.wg, bv = tab[PXS_BV] << L.wb;
    const uint32_t off = (1u << (L.e + 23)) + (1u << (L.e + 9));
    const uint32_t m = ~L.rb_bits;
    for (; i < width; i++) {
        const uint32_t w0 = word_of<L>(src, 2 * i), w1 = word_of<L>(src, 2 * i + 1);
        const uint32_t g = (w0 & m) + (w1 & m);
        const uint32_t rb = w0 + w1 - g;
        const uint32_t r = field<L.pr>(rb), gg = field<L.pg>(g), b = field<L.pb>(rb);
        store16(dst_u, i, (ru * r + gu * gg + bu * b + off) >> (L.e + 10));
        store16(dst_v, i, (rv * r + gv * gg + bv * b + off) >> (L.e + 10));
    }
}

template <WordLayout L>
constexpr PXRgbReaderSet word_set{word_luma<L>, word_chroma<L>, word_chroma_half<L>};

// 24-bit: one byte per component, weights unshifted. These sums are
// signed with an arithmetic shift; 64 bits keep them defined for any table.
struct ByteLayout {
    int r_off, b_off;
};

int64_t dot(const uint32_t *tab, int first, int64_t r, int64_t g, int64_t b)
{
    const int32_t *t = reinterpret_cast<const int32_t *>(tab) + first;
    return t[0] * r + t[1] * g + t[2] * b;
}

template <ByteLayout L>
void byte_luma(uint8_t *dst, const uint8_t *src, const uint8_t *, const uint8_t *, int width,
               uint32_t *tab, void *)
{
    for (int i = 0; i < width; i++) {
        const uint8_t *p = src + 3 * i;
        store16(dst, i,
                static_cast<uint32_t>((dot(tab, PXS_RY, p[L.r_off], p[1], p[L.b_off]) + 0x80100) >> 9));
    }
}

template <ByteLayout L>
void byte_chroma(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *, const uint8_t *src,
                 const uint8_t *, int width, uint32_t *tab, void *)
{
    for (int i = 0; i < width; i++) {
        const uint8_t *p = src + 3 * i;
        const int64_t r = p[L.r_off], g = p[1], b = p[L.b_off];
        store16(dst_u, i, static_cast<uint32_t>((dot(tab, PXS_RU, r, g, b) + 0x400100) >> 9));
        store16(dst_v, i, static_cast<uint32_t>((dot(tab, PXS_RV, r, g, b) + 0x400100) >> 9));
    }
}

// Only bits 10 to 25 of each sum are stored, so wrapping 32-bit sums give
// the same values as the 64-bit ones; the weights are read once, not after
// every store (the byte stores may alias the table).
//
// With weights that keep every sum inside a signed 32-bit word (all real
// tables), U and V come from one 64-bit product per component: weights
// u + 2^32 v, u sign-extended. The low word is then the U sum, and the high
// word the V sum less one where the U sum is negative; with 2^31 more in
// the offset the high word is the V sum itself (the U sum plus 2^31 lies in
// 0 .. 2^32 - 1) and the stored bits of U do not change.
inline bool fits_int32(const uint32_t *t, int first)
{
    int64_t bound = 0x800200;
    for (int k = 0; k < 3; k++)
        bound += std::abs(int64_t(int32_t(t[first + k]))) * 510;
    return bound <= INT32_MAX;
}

inline uint64_t pair_weight(uint32_t u, uint32_t v)
{
    return uint64_t(int64_t(int32_t(u))) + (uint64_t(v) << 32);
}

template <ByteLayout L>
void byte_chroma_half(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *, const uint8_t *src,
                      const uint8_t *, int width, uint32_t *tab, void *)
{
    const Coeffs k = coeffs_of(tab);
    if (fits_int32(tab, PXS_RU)) {
        const uint64_t wr = pair_weight(k.ru, k.rv), wg = pair_weight(k.gu, k.gv),
                       wb = pair_weight(k.bu, k.bv);
        const uint64_t off = pair_weight(0x800200u, 0x800200u) + (1u << 31);
        for (int i = 0; i < width; i++) {
            const uint8_t *p = src + 6 * i;
            // Sums formed in 64 bits: no sign extension before the products.
            const uint64_t r = uint64_t(p[L.r_off]) + p[3 + L.r_off],
                           g = uint64_t(p[1]) + p[4], b = uint64_t(p[L.b_off]) + p[3 + L.b_off];
            const uint64_t t = wr * r + wg * g + wb * b + off;
            store16(dst_u, i, uint32_t(t) >> 10);
            store16(dst_v, i, uint32_t(t >> 42));
        }
        return;
    }
    for (int i = 0; i < width; i++) {
        const uint8_t *p = src + 6 * i;
        const uint32_t r = p[L.r_off] + p[3 + L.r_off], g = p[1] + p[4],
                       b = p[L.b_off] + p[3 + L.b_off];
        store16(dst_u, i, (k.ru * r + k.gu * g + k.bu * b + 0x800200u) >> 10);
        store16(dst_v, i, (k.rv * r + k.gv * g + k.bv * b + 0x800200u) >> 10);
    }
}

template <ByteLayout L>
constexpr PXRgbReaderSet byte_set{byte_luma<L>, byte_chroma<L>, byte_chroma_half<L>};

// ------------------------------------------------------------------ layouts

constexpr DeepLayout kRgb48le{6, 0, 2, 4, false}, kRgb48be{6, 0, 2, 4, true},
    kBgr48le{6, 4, 2, 0, false}, kBgr48be{6, 4, 2, 0, true}, kRgba64le{8, 0, 2, 4, false},
    kRgba64be{8, 0, 2, 4, true}, kBgra64le{8, 4, 2, 0, false}, kBgra64be{8, 4, 2, 0, true};

constexpr WordLayout word_bgra(int pre)
{
    return {4,        false,      pre,        8,          {16, 0xff}, {0, 0xff00}, {0, 0xff},
            8,        0,          8,          0xff00ff,   {16, 0x1ff}, {0, 0x1ff00}, {0, 0x1ff}};
}
constexpr WordLayout word_rgba(int pre)
{
    return {4,        false,      pre,        8,          {0, 0xff},  {0, 0xff00}, {16, 0xff},
            8,        0,          8,          0xff00ff,   {0, 0x1ff}, {0, 0x1ff00}, {16, 0x1ff}};
}
constexpr WordLayout word_bgr565(bool be)
{
    return {2, be, 0, 8, {0, 0x1f}, {0, 0x7e0}, {0, 0xf800}, 11, 5, 0,
            0xf81f, {0, 0x3f}, {0, 0xfe0}, {0, 0x1f800}};
}
constexpr WordLayout word_rgb565(bool be)
{
    return {2, be, 0, 8, {0, 0xf800}, {0, 0x7e0}, {0, 0x1f}, 0, 5, 11,
            0xf81f, {0, 0x1f800}, {0, 0xfe0}, {0, 0x3f}};
}
constexpr WordLayout word_bgr555(bool be)
{
    return {2, be, 0, 7, {0, 0x1f}, {0, 0x3e0}, {0, 0x7c00}, 10, 5, 0,
            0x7c1f, {0, 0x3f}, {0, 0x7e0}, {0, 0xfc00}};
}
constexpr WordLayout word_rgb555(bool be)
{
    return {2, be, 0, 7, {0, 0x7c00}, {0, 0x3e0}, {0, 0x1f}, 0, 5, 10,
            0x7c1f, {0, 0xfc00}, {0, 0x7e0}, {0, 0x3f}};
}
constexpr WordLayout word_bgr444(bool be)
{
    return {2, be, 0, 4, {0, 0xf}, {0, 0xf0}, {0, 0xf00}, 8, 4, 0,
            0xf0f, {0, 0x1f}, {0, 0x1f0}, {0, 0x1f00}};
}
constexpr WordLayout word_rgb444(bool be)
{
    return {2, be, 0, 4, {0, 0xf00}, {0, 0xf0}, {0, 0xf}, 0, 4, 8,
            0xf0f, {0, 0x1f00}, {0, 0x1f0}, {0, 0x1f}};
}
constexpr WordLayout kX2rgb10{4, false, 0, 6, {16, 0x3ff0}, {6, 0x3ff0}, {0, 0x3ff}, 0, 0, 4,
                              0x3ff003ff, {16, 0x7ff0}, {6, 0x7ff0}, {0, 0x7ff}};
constexpr WordLayout kX2bgr10{4, false, 0, 6, {0, 0x3ff}, {6, 0x3ff0}, {16, 0x3ff0}, 4, 0, 0,
                              0x3ff003ff, {0, 0x7ff}, {6, 0x7ff0}, {16, 0x7ff0}};

struct RgbEntry {
    int fmt;
    PXRgbReaderSet set;
};

constexpr RgbEntry kRgbReaders[] = {
    {NX_PIX_FMT_RGB48LE, deep_set<kRgb48le>},
    {NX_PIX_FMT_RGB48BE, deep_set<kRgb48be>},
    {NX_PIX_FMT_BGR48LE, deep_set<kBgr48le>},
    {NX_PIX_FMT_BGR48BE, deep_set<kBgr48be>},
    {NX_PIX_FMT_RGBA64LE, deep_set<kRgba64le>},
    {NX_PIX_FMT_RGBA64BE, deep_set<kRgba64be>},
    {NX_PIX_FMT_BGRA64LE, deep_set<kBgra64le>},
    {NX_PIX_FMT_BGRA64BE, deep_set<kBgra64be>},
    {NX_PIX_FMT_BGRA, word_set<word_bgra(0)>},
    {NX_PIX_FMT_ABGR, word_set<word_bgra(8)>},
    {NX_PIX_FMT_RGBA, word_set<word_rgba(0)>},
    {NX_PIX_FMT_ARGB, word_set<word_rgba(8)>},
    {NX_PIX_FMT_BGR565LE, word_set<word_bgr565(false)>},
    {NX_PIX_FMT_BGR565BE, word_set<word_bgr565(true)>},
    {NX_PIX_FMT_RGB565LE, word_set<word_rgb565(false)>},
    {NX_PIX_FMT_RGB565BE, word_set<word_rgb565(true)>},
    {NX_PIX_FMT_BGR555LE, word_set<word_bgr555(false)>},
    {NX_PIX_FMT_BGR555BE, word_set<word_bgr555(true)>},
    {NX_PIX_FMT_RGB555LE, word_set<word_rgb555(false)>},
    {NX_PIX_FMT_RGB555BE, word_set<word_rgb555(true)>},
    {NX_PIX_FMT_BGR444LE, word_set<word_bgr444(false)>},
    {NX_PIX_FMT_BGR444BE, word_set<word_bgr444(true)>},
    {NX_PIX_FMT_RGB444LE, word_set<word_rgb444(false)>},
    {NX_PIX_FMT_RGB444BE, word_set<word_rgb444(true)>},
    {NX_PIX_FMT_X2RGB10LE, word_set<kX2rgb10>},
    {NX_PIX_FMT_X2BGR10LE, word_set<kX2bgr10>},
    {NX_PIX_FMT_RGB24, byte_set<ByteLayout{0, 2}>},
    {NX_PIX_FMT_BGR24, byte_set<ByteLayout{2, 0}>},
};

}  // namespace

const PXRgbReaderSet *pxs_rgb_readers(int src_format)
{
    for (const RgbEntry &e : kRgbReaders)
        if (e.fmt == src_format)
            return &e.set;
    return nullptr;
}

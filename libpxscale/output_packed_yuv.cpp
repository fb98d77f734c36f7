// Packed YUV writers: the 8-bit 4:2:2 pairs (yuyv422, yvyu422, uyvy422),
// the 4:4:4 pixels of 8, 10, 12 and 16 bits and the 4:2:2 pairs of 16-bit
// words. The sums are 32-bit words that wrap: they run on unsigned values
// and are reinterpreted as signed before the arithmetic shift.
#include "libnxutil/intreadwrite.h"
#include "libpxscale/output_sums.h"
#include "libpxscale/output_yuv.h"

namespace {

using namespace pxs_sums;

// ---------------------------------------------------------- 8-bit 4:2:2

struct PairOrder {
    // Filled by position in the order y0, u, y1, v: PairOrder{1, 0, 3, 2} puts U in byte 0, Y0 in
    // byte 1, V in byte 2 and Y1 in byte 3.
    int y0, u, y1, v;  // byte offsets in the 4-byte group
};

// The clamp is tested once per pair, on the OR of the four values.
template <PairOrder O>
inline void store_pair(uint8_t *d, int32_t y0, int32_t u, int32_t y1, int32_t v)
{
    // Bit 8 is set for 256 to 511 and for -256 to -1, so groups in range skip the clamp. One such
    // value sends the whole group through clip8: with y0 = 260 and u = 100, y0 becomes 255 and u
    // stays 100. A value of 512 has bit 8 clear and is clamped only when a partner sets it.
    if ((y0 | u | y1 | v) & 256) {
        y0 = clip8(y0), u = clip8(u), y1 = clip8(y1), v = clip8(v);
    }
    d[O.y0] = uint8_t(y0), d[O.u] = uint8_t(u), d[O.y1] = uint8_t(y1), d[O.v] = uint8_t(v);
}

// N-tap form: 15-bit samples times coefficients that sum to 4096 give 27 bits, and the shift by 19
// leaves 8. The start value 1 << 18 is half an output step, for rounding. One tap of 4096 on
// sample 16384 gives 2^26 + 2^18, which shifts to 128.
template <PairOrder O>
void pair8_x(PXScaler *, const int16_t *lf, const int16_t **ll, int ln, const int16_t *cf,
             const int16_t **ul, const int16_t **vl, int cn, const int16_t **, uint8_t *dst,
             int w, int)
{
    // An odd width is rounded up: w = 5 makes 3 pairs, reads luma elements 0 to 5 and writes 12
    // bytes, so both the lines and dst need room for the extra pixel.
    const int pairs = (w + 1) >> 1;
    for (int i = 0; i < pairs; i++)
        store_pair<O>(dst + 4 * i, sra(xsum<false>(1u << 18, lf, ln, ll, 2 * i), 19),
                      sra(xsum<false>(1u << 18, cf, cn, ul, i), 19),
                      sra(xsum<false>(1u << 18, lf, ln, ll, 2 * i + 1), 19),
                      sra(xsum<false>(1u << 18, cf, cn, vl, i), 19));
}

// Two-line form: yw and cw are the second line's weights out of 4096 for luma and chroma. blend
// adds no rounding term, so it truncates: 16384 and 0 with yw = 1024 give (16384 * 3072) >> 19 =
// 96.
template <PairOrder O>
void pair8_2(PXScaler *, const int16_t *ll[2], const int16_t *ul[2], const int16_t *vl[2],
             const int16_t *[2], uint8_t *dst, int w, int yw, int cw, int)
{
    const int pairs = (w + 1) >> 1;
    for (int i = 0; i < pairs; i++)
        store_pair<O>(dst + 4 * i, blend(ll, 2 * i, yw), blend(ul, i, cw),
                      blend(ll, 2 * i + 1, yw), blend(vl, i, cw));
}

// One chroma line below weight 2048, else the rounded mean of both.
inline int32_t chroma1(const int16_t *const l[2], int i, int cw)
{
    // Samples 12800 and 12928 give 100 below 2048 and (25728 + 128) >> 8 = 101 from 2048 on. The
    // second line is read only in the latter case.
    return cw < 2048 ? (l[0][i] + 64) >> 7 : (l[0][i] + l[1][i] + 128) >> 8;
}

// One-line form: luma is a single line rounded by 64 before the shift, while chroma still arrives
// as two lines with cw, which acts as a switch here and not as a blend weight.
template <PairOrder O>
void pair8_1(PXScaler *, const int16_t *ll, const int16_t *ul[2], const int16_t *vl[2],
             const int16_t *, uint8_t *dst, int w, int cw, int)
{
    const int pairs = (w + 1) >> 1;
    for (int i = 0; i < pairs; i++)
        store_pair<O>(dst + 4 * i, (ll[2 * i] + 64) >> 7, chroma1(ul, i, cw),
                      (ll[2 * i + 1] + 64) >> 7, chroma1(vl, i, cw));
}

template <PairOrder O>
constexpr PXPackedWriterSet pair8_set{pair8_1<O>, pair8_2<O>, pair8_x<O>};

// ------------------------------------------------------ deeper X-tap rules

struct Rule {
    // Half of 1 << shift, for rounding. The 16-bit rule adds a bias of -2^30: 0xC0004000 is 2^14 -
    // 2^30 as a signed word.
    uint32_t start;
    // Brings the sum to the output depth: 27 bits less 19, 17 or 15 leave 8, 10 or 12, and the
    // 31-bit sum of 19-bit samples less 15 leaves 16.
    int shift;
    int max;  // 255 (bit-8 rule), 1023, 4095, or 65535 (16-bit rule)
    // True when the int16_t line pointers really address int32_t elements.
    bool deep;
};

constexpr Rule kRule8{1u << 18, 19, 255, false};
constexpr Rule kRule10{1u << 16, 17, 1023, false};
constexpr Rule kRule12{1u << 14, 15, 4095, false};
constexpr Rule kRule16{0xC0004000u, 15, 65535, true};

template <Rule R>
inline uint32_t apply(uint32_t sum)
{
    // In the 16-bit rule the bias is -32768 after this shift, so the clamp uses the signed range
    // and + 32768 restores the level. One tap of 4096 on 524287 gives 32768 here, is clamped to
    // 32767 and comes out as 65535; sample 0 comes out as 0.
    const int32_t v = sra(sum, R.shift);
    if constexpr (R.max == 255)
        return uint32_t(bit8(v));
    else if constexpr (R.max == 65535)
        return uint32_t((v < -32768 ? -32768 : v > 32767 ? 32767 : v) + 32768);
    else
        return uint32_t(v < 0 ? 0 : v > R.max ? R.max : v);
}

template <Rule R>
inline uint32_t xval(const int16_t *f, int n, const int16_t **l, int i)
{
    return apply<R>(xsum<R.deep>(R.start, f, n, l, i));
}

inline void put16(uint8_t *p, bool be, uint32_t v)
{
    if (be)
        nx_wb16(p, uint16_t(v));
    else
        nx_wl16(p, uint16_t(v));
}

// 4:4:4 in four 16-bit words: word positions of Y, U, V and alpha (or the
// padding that takes the largest value), with a left shift for 12 bits.
struct Words444 {
    int y, u, v, a;
    bool be;
    int lshift;
    bool has_alpha;  // alpha from the lines when given
};

template <Rule R, Words444 L>
void words444_x(PXScaler *, const int16_t *lf, const int16_t **ll, int ln, const int16_t *cf,
                const int16_t **ul, const int16_t **vl, int cn, const int16_t **al, uint8_t *dst,
                int w, int)
{
    for (int i = 0; i < w; i++) {
        uint8_t *p = dst + 8 * i;
        put16(p + 2 * L.y, L.be, xval<R>(lf, ln, ll, i) << L.lshift);
        put16(p + 2 * L.u, L.be, xval<R>(cf, cn, ul, i) << L.lshift);
        put16(p + 2 * L.v, L.be, xval<R>(cf, cn, vl, i) << L.lshift);
        // This default is already in its final position: 0xFFF0 is 4095 << 4, so 12-bit words keep
        // their low four bits 0.
        uint32_t a = L.lshift ? 0xFFF0u : 0xFFFFu;
        // Alpha goes through the luma filter and is not shifted, which fits because the table sets
        // has_alpha only where lshift is 0.
        if (L.has_alpha && al)
            a = xval<R>(lf, ln, al, i);
        put16(p + 2 * L.a, L.be, a);
    }
}

// 4:4:4 in one little-endian 32-bit word: bit positions and padding bits.
struct Word30 {
    // The fields are joined by OR and must not overlap. Word30{10, 0, 20, 0xC0000000u} has U in
    // bits 0 to 9, Y in 10 to 19, V in 20 to 29 and sets the top two. The clamp to 1023 keeps each
    // value inside its field.
    int y, u, v;
    uint32_t pad;
};

template <Word30 L>
void word30_x(PXScaler *, const int16_t *lf, const int16_t **ll, int ln, const int16_t *cf,
              const int16_t **ul, const int16_t **vl, int cn, const int16_t **, uint8_t *dst,
              int w, int)
{
    for (int i = 0; i < w; i++)
        nx_wl32(dst + 4 * i, (xval<kRule10>(lf, ln, ll, i) << L.y) |
                                 (xval<kRule10>(cf, cn, ul, i) << L.u) |
                                 (xval<kRule10>(cf, cn, vl, i) << L.v) | L.pad);
}

// 4:2:2 pairs of little-endian words Y0, U, Y1, V.
template <Rule R, int LShift>
void words422_x(PXScaler *, const int16_t *lf, const int16_t **ll, int ln, const int16_t *cf,
                const int16_t **ul, const int16_t **vl, int cn, const int16_t **, uint8_t *dst,
                int w, int)
{
    const int pairs = (w + 1) >> 1;
    for (int i = 0; i < pairs; i++) {
        uint8_t *p = dst + 8 * i;
        // LShift moves the value to the top of the word: 1023 << 6 is 65472 and 4095 << 4 is
        // 65520.
        nx_wl16(p, uint16_t(xval<R>(lf, ln, ll, 2 * i) << LShift));
        nx_wl16(p + 2, uint16_t(xval<R>(cf, cn, ul, i) << LShift));
        nx_wl16(p + 4, uint16_t(xval<R>(lf, ln, ll, 2 * i + 1) << LShift));
        nx_wl16(p + 6, uint16_t(xval<R>(cf, cn, vl, i) << LShift));
    }
}

// 8-bit 4:4:4: byte offsets of Y, U, V and alpha (-1: none), pixel size.
struct Bytes444 {
    int bytes;
    int y, u, v, a;
};

template <Bytes444 L>
inline void put444(uint8_t *p, int y, int u, int v, int a)
{
    p[L.y] = uint8_t(y), p[L.u] = uint8_t(u), p[L.v] = uint8_t(v);
    // With a = -1 this store is not compiled, so the 3-byte layout never indexes before its pixel.
    if constexpr (L.a >= 0)
        p[L.a] = uint8_t(a);
}

template <Bytes444 L>
void bytes444_x(PXScaler *, const int16_t *lf, const int16_t **ll, int ln, const int16_t *cf,
                const int16_t **ul, const int16_t **vl, int cn, const int16_t **al, uint8_t *dst,
                int w, int)
{
    for (int i = 0; i < w; i++)
        put444<L>(dst + L.bytes * i, int(xval<kRule8>(lf, ln, ll, i)),
                  int(xval<kRule8>(cf, cn, ul, i)), int(xval<kRule8>(cf, cn, vl, i)),
                  L.a >= 0 && al ? int(xval<kRule8>(lf, ln, al, i)) : 255);
}

template <Bytes444 L>
void bytes444_2(PXScaler *, const int16_t *ll[2], const int16_t *ul[2], const int16_t *vl[2],
                const int16_t *al[2], uint8_t *dst, int w, int yw, int cw, int)
{
    // The blend needs both alpha lines; if either is null, the pixels are written opaque.
    const bool alpha = L.a >= 0 && al && al[0] && al[1];
    for (int i = 0; i < w; i++)
        put444<L>(dst + L.bytes * i, bit8(blend(ll, i, yw)), bit8(blend(ul, i, cw)),
                  bit8(blend(vl, i, cw)), alpha ? clip8(blend(al, i, yw)) : 255);
}

template <Bytes444 L>
void bytes444_1(PXScaler *, const int16_t *ll, const int16_t *ul[2], const int16_t *vl[2],
                const int16_t *al, uint8_t *dst, int w, int cw, int)
{
    const bool alpha = L.a >= 0 && al;
    // The clamp matters even for samples in range: (32767 + 64) >> 7 is 256, which bit8 turns into
    // 255.
    for (int i = 0; i < w; i++)
        put444<L>(dst + L.bytes * i, bit8((ll[i] + 64) >> 7), bit8(chroma1(ul, i, cw)),
                  bit8(chroma1(vl, i, cw)), alpha ? bit8((al[i] + 64) >> 7) : 255);
}

template <Bytes444 L>
constexpr PXPackedWriterSet bytes444_set{bytes444_1<L>, bytes444_2<L>, bytes444_x<L>};

// w1 and w2 are null in these sets, so check them before a call and use wx instead, even for one
// or two lines.
template <PXPackedWriterX X>
constexpr PXPackedWriterSet x_only{nullptr, nullptr, X};

struct WriterEntry {
    int fmt;
    PXPackedWriterSet set;
};

constexpr WriterEntry kWriters[] = {
    {NX_PIX_FMT_YUYV422, pair8_set<PairOrder{0, 1, 2, 3}>},
    {NX_PIX_FMT_YVYU422, pair8_set<PairOrder{0, 3, 2, 1}>},
    {NX_PIX_FMT_UYVY422, pair8_set<PairOrder{1, 0, 3, 2}>},
    {NX_PIX_FMT_AYUV64LE, x_only<words444_x<kRule16, Words444{1, 2, 3, 0, false, 0, true}>>},
    {NX_PIX_FMT_AYUV64BE, x_only<words444_x<kRule16, Words444{1, 2, 3, 0, true, 0, true}>>},
    {NX_PIX_FMT_XV48LE, x_only<words444_x<kRule16, Words444{1, 0, 2, 3, false, 0, true}>>},
    {NX_PIX_FMT_XV48BE, x_only<words444_x<kRule16, Words444{1, 0, 2, 3, true, 0, true}>>},
    {NX_PIX_FMT_XV36LE, x_only<words444_x<kRule12, Words444{1, 0, 2, 3, false, 4, false}>>},
    {NX_PIX_FMT_XV36BE, x_only<words444_x<kRule12, Words444{1, 0, 2, 3, true, 4, false}>>},
    {NX_PIX_FMT_XV30LE, x_only<word30_x<Word30{10, 0, 20, 0xC0000000u}>>},
    {NX_PIX_FMT_V30XLE, x_only<word30_x<Word30{12, 2, 22, 3u}>>},
    {NX_PIX_FMT_VUYA, bytes444_set<Bytes444{4, 2, 1, 0, 3}>},
    {NX_PIX_FMT_VUYX, bytes444_set<Bytes444{4, 2, 1, 0, 3}>},
    {NX_PIX_FMT_AYUV, bytes444_set<Bytes444{4, 1, 2, 3, 0}>},
    {NX_PIX_FMT_UYVA, bytes444_set<Bytes444{4, 1, 0, 2, 3}>},
    {NX_PIX_FMT_VYU444, bytes444_set<Bytes444{3, 1, 2, 0, -1}>},
    {NX_PIX_FMT_Y210LE, x_only<words422_x<kRule10, 6>>},
    {NX_PIX_FMT_Y212LE, x_only<words422_x<kRule12, 4>>},
    {NX_PIX_FMT_Y216LE, x_only<words422_x<kRule16, 0>>},
};

}  // namespace

const PXPackedWriterSet *pxs_packed_yuv_writers(int dst_format)
{
    // A match points into the static table: it stays valid for the whole run and is not the
    // caller's to free.
    for (const WriterEntry &e : kWriters)
        if (e.fmt == dst_format)
            return &e.set;
    return nullptr;
}

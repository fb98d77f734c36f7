// Planar GBR(A) writers: vertical filtering, YUV-to-RGB conversion with the
// context's Q13 coefficients, and the store of three or four planes at 8 to
// 16 bits, high-bit-aligned 10 and 12 bits, and float.
#include <bit>

#include "libnxutil/intreadwrite.h"
#include "libnxutil/nxassert.h"
#include "libpxscale/output_rgb.h"

namespace {

// Vertical sums in 32-bit two's complement, as the integer scale defines
// them: unsigned arithmetic keeps those bits without overflow.
template <typename T>
inline int32_t vsum(int32_t start, const int16_t *filter, int taps, const int16_t **lines, int i)
{
    // T is the real sample type of the lines, int16_t or int32_t. The caller must choose the one
    // that matches the data, since the pointers do not show it.
    uint32_t acc = uint32_t(start);
    for (int k = 0; k < taps; k++)
        acc += uint32_t(int32_t(filter[k])) * uint32_t(int32_t(reinterpret_cast<const T *>(lines[k])[i]));
    return int32_t(acc);
}

inline int64_t clip64(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// The writers take depth, alpha and byte order from the context's destination format, so that
// format must have a descriptor.
const NXPixFmtDescriptor *dst_desc(const PXScaler *c)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(c->dst_format);
    nx_assert0(desc);
    return desc;
}

void swap16_planes(uint8_t **dest, int planes, int width)
{
    for (int p = 0; p < planes; p++)
        for (int i = 0; i < width; i++) {
            uint8_t *s = dest[p] + 2 * i;
            // Reading little-endian and writing big-endian swaps the two bytes on any host. It
            // works in place on finished lines, so it must run exactly once for each plane.
            nx_wb16(s, nx_rl16(s));
        }
}

void gbrp_any(PXScaler *c, const int16_t *lf, const int16_t **ll, int lfs, const int16_t *cf,
              const int16_t **ul, const int16_t **vl, int cfs, const int16_t **al, uint8_t **dest,
              int width, int)
{
    const NXPixFmtDescriptor *desc = dst_desc(c);
    // Alpha needs both a format with an alpha plane and alpha lines. Without either, dest[3] is
    // not touched.
    const bool alpha = (desc->flags & NX_PIX_FMT_FLAG_ALPHA) && al;
    const int d = desc->comp[0].depth;
    const PXYuv2RgbTables &t = c->yuv2rgb;
    const int64_t top = (1 << 30) - 1;
    for (int i = 0; i < width; i++) {
        const int32_t y = vsum<int16_t>(1 << 9, lf, lfs, ll, i) >> 10;
        // The start is 512 - 2^26, which rounds the shift by 10 and takes off the chroma midpoint,
        // so neutral chroma gives 0.
        const int32_t u = vsum<int16_t>(-0x3FFFE00, cf, cfs, ul, i) >> 10;
        const int32_t v = vsum<int16_t>(-0x3FFFE00, cf, cfs, vl, i) >> 10;
        // The products can pass 32 bits for extreme inputs; clip the
        // exact values instead of wrapped ones.
        const int64_t tt = int64_t(y - t.rgb_y_offset) * t.rgb_y_scale + (1 << (29 - d));
        const int64_t r = clip64(tt + int64_t(v) * t.rgb_v_to_r, 0, top);
        const int64_t g =
            clip64(tt + int64_t(v) * t.rgb_v_to_g + int64_t(u) * t.rgb_u_to_g, 0, top);
        const int64_t b = clip64(tt + int64_t(u) * t.rgb_u_to_b, 0, top);
        const int sh = 30 - d;
        if (d == 8) {
            // The planes are in the order green, blue, red.
            dest[0][i] = uint8_t(g >> sh);
            dest[1][i] = uint8_t(b >> sh);
            dest[2][i] = uint8_t(r >> sh);
        } else {
            nx_wl16(dest[0] + 2 * i, uint16_t(g >> sh));
            nx_wl16(dest[1] + 2 * i, uint16_t(b >> sh));
            nx_wl16(dest[2] + 2 * i, uint16_t(r >> sh));
        }
        if (alpha) {
            // A 15-bit sample times 4096 fills 27 bits, so the clip is at 2^27 - 1 and a shift by
            // 27 - d leaves d bits.
            const int64_t a = clip64(vsum<int16_t>(1 << 18, lf, lfs, al, i), 0, (1 << 27) - 1);
            if (d == 8)
                dest[3][i] = uint8_t(a >> 19);
            else
                nx_wl16(dest[3] + 2 * i, uint16_t(a >> (27 - d)));
        }
    }
    // Samples above 8 bits were stored little-endian, so a big-endian format is swapped once the
    // whole line is written.
    if (d > 8 && (desc->flags & NX_PIX_FMT_FLAG_BE))
        swap16_planes(dest, alpha ? 4 : 3, width);
}

void gbrpmsb_any(PXScaler *c, const int16_t *lf, const int16_t **ll, int lfs, const int16_t *cf,
                 const int16_t **ul, const int16_t **vl, int cfs, const int16_t **al,
                 uint8_t **dest, int width, int y)
{
    // gbrp_any leaves low-aligned words already in the format's byte order; the loop below only
    // moves them up.
    gbrp_any(c, lf, ll, lfs, cf, ul, vl, cfs, al, dest, width, y);
    const NXPixFmtDescriptor *desc = dst_desc(c);
    const int d = desc->comp[0].depth;
    // An 8-bit sample fills its byte, so there is nothing to align.
    if (d <= 8)
        return;
    const bool be = desc->flags & NX_PIX_FMT_FLAG_BE;
    // This must match gbrp_any's alpha test, or the loop would shift a plane that was not written
    // for this line.
    const int planes = (desc->flags & NX_PIX_FMT_FLAG_ALPHA) && al ? 4 : 3;
    for (int p = 0; p < planes; p++)
        for (int i = 0; i < width; i++) {
            // The word is read and written in the same byte order. At 10 bits the shift is 6, so
            // 1023 becomes 65472.
            uint8_t *s = dest[p] + 2 * i;
            if (be)
                nx_wb16(s, uint16_t(nx_rb16(s) << (16 - d)));
            else
                nx_wl16(s, uint16_t(nx_rl16(s) << (16 - d)));
        }
}

// The 16-bit conversion shared by the 16-bit and float writers: G, B, R
// and the alpha sample of pixel i.
struct Rgb16 {
    int g, b, r, a;
};

inline Rgb16 rgb16_pixel(const PXScaler *c, const int16_t *lf, const int16_t **ll, int lfs,
                         const int16_t *cf, const int16_t **ul, const int16_t **vl, int cfs,
                         const int16_t **al, int i)
{
    const PXYuv2RgbTables &t = c->yuv2rgb;
    // The sum starts at -2^30 to leave headroom in 32 bits. After >> 14 that offset is -65536,
    // which 1 << 16 restores.
    const int32_t y = (vsum<int32_t>(-(1 << 30), lf, lfs, ll, i) >> 14) + (1 << 16);
    // Here the offset stays, because it equals the chroma midpoint, 2^18 * 4096.
    const int32_t u = vsum<int32_t>(-(1 << 30), cf, cfs, ul, i) >> 14;
    const int32_t v = vsum<int32_t>(-(1 << 30), cf, cfs, vl, i) >> 14;
    // 1 << 13 rounds the shift by 14 in fin, and the 1 << 29 taken off returns there as 1 << 15.
    // Sums are 64-bit, so clipping sees exact values.
    const int64_t tt = int64_t(y - t.rgb_y_offset) * t.rgb_y_scale + (1 << 13) - (1 << 29);
    auto fin = [](int64_t s) { return int(clip64((s >> 14) + (1 << 15), 0, 65535)); };
    Rgb16 px;
    px.r = fin(tt + int64_t(v) * t.rgb_v_to_r);
    px.g = fin(tt + int64_t(v) * t.rgb_v_to_g + int64_t(u) * t.rgb_u_to_g);
    px.b = fin(tt + int64_t(u) * t.rgb_u_to_b);
    px.a = 0;
    if (al) {
        // The halved sum carries an offset of -2^29. 0x20002000 restores it and adds 2^13 to round
        // the final shift, after which 0x3FFFFFFF gives 65535.
        const int64_t a =
            clip64(int64_t(vsum<int32_t>(-(1 << 30), lf, lfs, al, i) >> 1) + 0x20002000, 0,
                   0x3FFFFFFF);
        px.a = int(a >> 14);
    }
    return px;
}

void gbrp16_any(PXScaler *c, const int16_t *lf, const int16_t **ll, int lfs, const int16_t *cf,
                const int16_t **ul, const int16_t **vl, int cfs, const int16_t **al,
                uint8_t **dest, int width, int)
{
    const NXPixFmtDescriptor *desc = dst_desc(c);
    const bool alpha = (desc->flags & NX_PIX_FMT_FLAG_ALPHA) && al;
    for (int i = 0; i < width; i++) {
        // Passing null when alpha is not stored skips the alpha filter and leaves px.a at 0.
        const Rgb16 px = rgb16_pixel(c, lf, ll, lfs, cf, ul, vl, cfs, alpha ? al : nullptr, i);
        nx_wl16(dest[0] + 2 * i, uint16_t(px.g));
        nx_wl16(dest[1] + 2 * i, uint16_t(px.b));
        nx_wl16(dest[2] + 2 * i, uint16_t(px.r));
        if (alpha)
            nx_wl16(dest[3] + 2 * i, uint16_t(px.a));
    }
    if (desc->flags & NX_PIX_FMT_FLAG_BE)
        swap16_planes(dest, alpha ? 4 : 3, width);
}

// The float nearest to 1/65535, given by its bits, so a sample of 65535 becomes 1.0.
constexpr float kWordToUnit = std::bit_cast<float>(0x37800080u);

void gbrpf32_any(PXScaler *c, const int16_t *lf, const int16_t **ll, int lfs, const int16_t *cf,
                 const int16_t **ul, const int16_t **vl, int cfs, const int16_t **al,
                 uint8_t **dest, int width, int)
{
    const NXPixFmtDescriptor *desc = dst_desc(c);
    const bool alpha = (desc->flags & NX_PIX_FMT_FLAG_ALPHA) && al;
    const bool be = desc->flags & NX_PIX_FMT_FLAG_BE;
    // Byte order is settled at each store here, since swap16_planes handles only 16-bit words.
    auto put = [be](uint8_t *p, int w) {
        const uint32_t bits = std::bit_cast<uint32_t>(float(w) * kWordToUnit);
        if (be)
            nx_wb32(p, bits);
        else
            nx_wl32(p, bits);
    };
    for (int i = 0; i < width; i++) {
        const Rgb16 px = rgb16_pixel(c, lf, ll, lfs, cf, ul, vl, cfs, alpha ? al : nullptr, i);
        put(dest[0] + 4 * i, px.g);
        put(dest[1] + 4 * i, px.b);
        put(dest[2] + 4 * i, px.r);
        if (alpha)
            put(dest[3] + 4 * i, px.a);
    }
}

}  // namespace

// The float and 16-bit writers read 32-bit line samples, while the two below read 16-bit ones.
// None of them checks this, so the choice must fit the lines that the scaler produced.
const PXAnyWriterX pxs_write_gbrpf32_any = gbrpf32_any;
const PXAnyWriterX pxs_write_gbrp16_any = gbrp16_any;
const PXAnyWriterX pxs_write_gbrp_any = gbrp_any;
const PXAnyWriterX pxs_write_gbrpmsb_any = gbrpmsb_any;

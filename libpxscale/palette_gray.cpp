// Palette-indexed sources expanded to packed and planar RGB through the
// context's RGB palette, and 8-bit gray to and from float gray.
#include <cmath>
#include <cstring>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/palette_gray_swap.h"

namespace {

// Entries hold their bytes in the destination's order, byte 0 lowest.
uint8_t entry_byte(uint32_t e, int i)
{
    // Works on the value and not on memory, so the host's byte order has no effect: for
    // 0x11223344, i = 0 gives 0x44 and i = 3 gives 0x11.
    return uint8_t(e >> (8 * i));
}

// Each source byte is an index and can be as high as 255, so pal needs 256 entries. The channel
// order is whatever the palette was built with, which lets one loop serve all four 32-bit formats.
void palette_to_packed32(const uint8_t *src, uint8_t *dst, int n, const uint32_t *pal)
{
    for (int k = 0; k < n; k++) {
        const uint32_t e = pal[src[k]];
        for (int i = 0; i < 4; i++)
            dst[4 * k + i] = entry_byte(e, i);
    }
}

// As above, but the top byte of the entry is dropped.
void palette_to_packed24(const uint8_t *src, uint8_t *dst, int n, const uint32_t *pal)
{
    for (int k = 0; k < n; k++) {
        const uint32_t e = pal[src[k]];
        for (int i = 0; i < 3; i++)
            dst[3 * k + i] = entry_byte(e, i);
    }
}

// Entry bytes 0, 1 and 2 go to planes 0, 1 and 2, so the palette must have been built in the plane
// order of the destination. A null d3 means there is no alpha plane.
void palette_to_planar(const uint8_t *src, uint8_t *d0, uint8_t *d1, uint8_t *d2, uint8_t *d3,
                       int n, const uint32_t *pal)
{
    for (int k = 0; k < n; k++) {
        const uint32_t e = pal[src[k]];
        d0[k] = entry_byte(e, 0);
        d1[k] = entry_byte(e, 1);
        d2[k] = entry_byte(e, 2);
        if (d3)
            d3[k] = entry_byte(e, 3);
    }
}

// Product with 255 rounded to nearest (ties to even) and clipped; NaN and
// every negative value give 0, every product above 255 gives 255.
uint8_t float_to_gray(float v)
{
    const float p = v * 255.0f;
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // leaves here and does not reach the integer cast.
    if (!(p > 0.0f))
        return 0;
    if (p >= 255.0f)
        return 255;
    // nearbyint follows the current rounding mode, and ties go to even in the default one: 0.5
    // gives 127.5 and so 128, while a product of 2.5 gives 2.
    return uint8_t(std::nearbyint(p));
}

}  // namespace

int palette_to_rgb_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                             int src_slice_y, int src_slice_h, uint8_t *const dst[],
                             const int dst_stride[])
{
    // Stays null unless both formats are supported, which is what the check after the switch
    // tests.
    void (*line)(const uint8_t *, uint8_t *, int, const uint32_t *) = nullptr;
    if (pxs_is_palette_source(c->src_format)) {
        switch (c->dst_format) {
        case NX_PIX_FMT_ARGB:
        case NX_PIX_FMT_RGBA:
        case NX_PIX_FMT_ABGR:
        case NX_PIX_FMT_BGRA: line = palette_to_packed32; break;
        case NX_PIX_FMT_RGB24:
        case NX_PIX_FMT_BGR24: line = palette_to_packed24; break;
        default: break;
        }
    }
    // An unsupported pair is logged and dst is left untouched, yet the full slice height is
    // returned as after a conversion.
    if (!line) {
        nx_log(c, NX_LOG_ERROR, "internal error %s -> %s converter\n",
               nx_get_pix_fmt_name(c->src_format), nx_get_pix_fmt_name(c->dst_format));
        return src_slice_h;
    }
    const uint8_t *s = src[0];
    // The destination is moved to the slice's line, while src[0] is expected to start at the slice
    // already.
    uint8_t *d = dst[0] + ptrdiff_t(src_slice_y) * dst_stride[0];
    for (int i = 0; i < src_slice_h; i++) {
        line(s, d, c->src_w, c->palette_rgb);
        s += src_stride[0];
        d += dst_stride[0];
    }
    return src_slice_h;
}

int palette_to_planar_rgb_converter(PXScaler *c, const uint8_t *const src[],
                                    const int src_stride[], int src_slice_y, int src_slice_h,
                                    uint8_t *const dst[], const int dst_stride[])
{
    const bool alpha = nx_pix_fmt_desc_get(c->dst_format)->flags & NX_PIX_FMT_FLAG_ALPHA;
    const int planes = alpha ? 4 : 3;
    // Zeroed so that d[3] stays null without alpha, which makes palette_to_planar skip the fourth
    // plane.
    uint8_t *d[4] = {};
    for (int p = 0; p < planes; p++)
        d[p] = dst[p] + ptrdiff_t(src_slice_y) * dst_stride[p];
    const uint8_t *s = src[0];
    for (int i = 0; i < src_slice_h; i++) {
        palette_to_planar(s, d[0], d[1], d[2], d[3], c->src_w, c->palette_rgb);
        s += src_stride[0];
        // Steps just the planes in use, so a null d[3] is not advanced.
        for (int p = 0; p < planes; p++)
            d[p] += dst_stride[p];
    }
    return src_slice_h;
}

// Lines advance by their byte strides; samples are read and written
// through unaligned-safe loads, so any stride works.
int gray_to_float_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                            int src_slice_y, int src_slice_h, uint8_t *const dst[],
                            const int dst_stride[])
{
    const uint8_t *s = src[0];
    uint8_t *d = dst[0] + ptrdiff_t(src_slice_y) * dst_stride[0];
    for (int i = 0; i < src_slice_h; i++) {
        // The float for each of the 256 gray levels comes from the context's table, which has to
        // be filled before the call.
        for (int x = 0; x < c->src_w; x++)
            memcpy(d + 4 * x, &c->gray8_to_f32[s[x]], 4);
        s += src_stride[0];
        d += dst_stride[0];
    }
    return src_slice_h;
}

int float_to_gray_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                            int src_slice_y, int src_slice_h, uint8_t *const dst[],
                            const int dst_stride[])
{
    const uint8_t *s = src[0];
    uint8_t *d = dst[0] + ptrdiff_t(src_slice_y) * dst_stride[0];
    for (int i = 0; i < src_slice_h; i++) {
        for (int x = 0; x < c->src_w; x++) {
            // The four bytes are loaded as an integer and its bits copied into a float, which
            // avoids reading through a misaligned float pointer.
            const uint32_t bits = nx_rl32(s + 4 * x);
            float v;
            memcpy(&v, &bits, 4);
            d[x] = float_to_gray(v);
        }
        s += src_stride[0];
        d += dst_stride[0];
    }
    return src_slice_h;
}

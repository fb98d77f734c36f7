// Same-size converters between the six byte-per-channel packed RGB
// formats and 8-bit planar RGB ("gbrp", "gbrap").  Every output byte is a
// copy of one input byte or an opaque 255.
#include <cstring>

#include "libnxutil/cpu.h"
#include "libpxscale/unscaled_rgb.h"
#include "libpxscale/x86/rgb_planes_x86.h"

namespace {

// Byte positions of the channels inside one packed pixel (alpha -1: none).
struct PackedLayout {
    // step is the pixel size in bytes and the rest are byte offsets within the pixel. The
    // initialisers in packed_layout rely on this field order.
    int step, r, g, b, a;
};

// Fills *l for the six packed formats and returns false for others, leaving *l unset, so callers
// must test the result before reading it. For BGRA, {4, 2, 1, 0, 3} puts blue at byte 0 and alpha
// at byte 3.
bool packed_layout(int fmt, PackedLayout *l)
{
    switch (fmt) {
    case NX_PIX_FMT_RGB24: *l = {3, 0, 1, 2, -1}; return true;
    case NX_PIX_FMT_BGR24: *l = {3, 2, 1, 0, -1}; return true;
    case NX_PIX_FMT_ARGB: *l = {4, 1, 2, 3, 0}; return true;
    case NX_PIX_FMT_RGBA: *l = {4, 0, 1, 2, 3}; return true;
    case NX_PIX_FMT_ABGR: *l = {4, 3, 2, 1, 0}; return true;
    case NX_PIX_FMT_BGRA: *l = {4, 2, 1, 0, 3}; return true;
    default: return false;
    }
}

// R, G, B first for "argb" and "rgba"; B, G, R first for the others.
bool red_first(int fmt)
{
    // Meant for the four-byte formats. RGB24 gives false here although its first byte is red, so
    // three-byte layouts have to be handled before packed_order is used.
    return fmt == NX_PIX_FMT_ARGB || fmt == NX_PIX_FMT_RGBA;
}

bool is_alpha_first(int fmt)
{
    return fmt == NX_PIX_FMT_ARGB || fmt == NX_PIX_FMT_ABGR;
}

// Logs the format pair and hands back the caller's line count unchanged; nothing is written to the
// destination.
int refuse(PXScaler *c, int lines)
{
    nx_log(c, NX_LOG_ERROR, "unsupported planar RGB conversion %s -> %s\n",
           nx_get_pix_fmt_name(c->src_format), nx_get_pix_fmt_name(c->dst_format));
    return lines;
}

// Destination planes 0..n-1 moved to line y.
void place(uint8_t *out[4], uint8_t *const dst[], const int dst_stride[], int n, int y)
{
    // Entries from n up are left unset, so with n = 3 the caller must not read out[3].
    for (int p = 0; p < n; p++)
        out[p] = dst[p] + ptrdiff_t(y) * dst_stride[p];
}

// Planes in the order the colour bytes stand in the packed pixel (alpha
// left aside), with the alpha plane last.
void packed_order(int fmt, int order[4])
{
    // Source and destination planes stand in the order G, B, R, A. Red-first pixels therefore take
    // plane 2, then 0, then 1, and blue-first ones take 1, 0, 2.
    const int rgb[4] = {2, 0, 1, 3}, bgr[4] = {1, 0, 2, 3};
    // The size is taken from the local array because the parameter order is really a pointer.
    memcpy(order, red_first(fmt) ? rgb : bgr, sizeof(rgb));
}

// Planes in packed order into four-byte pixels; without an alpha plane
// the alpha byte is opaque.
template <bool Alpha>
void planar_to_packed32(const uint8_t *const src[4], const int src_stride[4], uint8_t *dst,
                        int dst_stride, int lines, bool alpha_first, int width)
{
    // s3 is null without alpha, so the later read and step of it both depend on the template flag.
    const uint8_t *s0 = src[0], *s1 = src[1], *s2 = src[2], *s3 = Alpha ? src[3] : nullptr;
    // The three colour bytes are adjacent, so one start offset and the alpha position describe all
    // four layouts: 1 and 0 with alpha first, 0 and 3 with alpha last.
    const int c0 = alpha_first ? 1 : 0, a = alpha_first ? 0 : 3;
    for (int y = 0; y < lines; y++) {
        for (int x = 0; x < width; x++) {
            uint8_t *p = dst + 4 * x;
            p[a] = Alpha ? s3[x] : 255;
            p[c0] = s0[x];
            p[c0 + 1] = s1[x];
            p[c0 + 2] = s2[x];
        }
        s0 += src_stride[0];
        s1 += src_stride[1];
        s2 += src_stride[2];
        if (Alpha)
            s3 += src_stride[3];
        dst += dst_stride;
    }
}

// The inverse of planar_to_packed32 for pixels with alpha. It writes all four planes, so dst[3]
// must be a real plane; dst and dst_stride come in packed order.
void packed32_to_planar_rgba(const uint8_t *src, int src_stride, uint8_t *const dst[4],
                             const int dst_stride[4], int lines, bool alpha_first, int width)
{
    uint8_t *d0 = dst[0], *d1 = dst[1], *d2 = dst[2], *d3 = dst[3];
    const int c0 = alpha_first ? 1 : 0, a = alpha_first ? 0 : 3;
    for (int y = 0; y < lines; y++) {
        for (int x = 0; x < width; x++) {
            const uint8_t *p = src + 4 * x;
            d0[x] = p[c0];
            d1[x] = p[c0 + 1];
            d2[x] = p[c0 + 2];
            d3[x] = p[a];
        }
        src += src_stride;
        d0 += dst_stride[0];
        d1 += dst_stride[1];
        d2 += dst_stride[2];
        d3 += dst_stride[3];
    }
}

// Colour bytes of any of the six layouts into planes G, B, R.
void packed_to_gbr(const PackedLayout &l, const uint8_t *src, int src_stride,
                   uint8_t *const out[3], const int out_stride[3], int lines, int width)
{
    // The SSSE3 kernel takes three-byte pixels; four-byte sources go through the loop below on
    // every CPU.
    if (l.step == 3 && (nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3)) {
        // Offsets are listed as G, B, R to match the planes in out[0], out[1] and out[2].
        const int offset[3] = {l.g, l.b, l.r};
        pxs_packed24_to_planes_ssse3(src, src_stride, out, out_stride, lines, width, offset);
        return;
    }
    for (int y = 0; y < lines; y++) {
        const uint8_t *s = src + ptrdiff_t(y) * src_stride;
        uint8_t *g = out[0] + ptrdiff_t(y) * out_stride[0];
        uint8_t *b = out[1] + ptrdiff_t(y) * out_stride[1];
        uint8_t *r = out[2] + ptrdiff_t(y) * out_stride[2];
        // Stepping by l.step passes over the alpha byte of four-byte pixels, so their alpha is
        // dropped.
        for (int x = 0; x < width; x++, s += l.step) {
            g[x] = s[l.g];
            b[x] = s[l.b];
            r[x] = s[l.r];
        }
    }
}

// Planes G, B, R into a three-byte layout.
void gbr_to_packed24(const PackedLayout &l, const uint8_t *const src[], const int src_stride[],
                     uint8_t *dst, int dst_stride, int lines, int width)
{
    // Both branches have to give the same bytes; the loop below serves CPUs without SSSE3.
    if (nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3) {
        const int offset[3] = {l.g, l.b, l.r};
        pxs_planes_to_packed24_ssse3(src, src_stride, dst, dst_stride, lines, width, offset);
        return;
    }
    for (int y = 0; y < lines; y++) {
        const uint8_t *g = src[0] + ptrdiff_t(y) * src_stride[0];
        const uint8_t *b = src[1] + ptrdiff_t(y) * src_stride[1];
        const uint8_t *r = src[2] + ptrdiff_t(y) * src_stride[2];
        uint8_t *d = dst + ptrdiff_t(y) * dst_stride;
        for (int x = 0; x < width; x++, d += 3) {
            d[l.r] = r[x];
            d[l.g] = g[x];
            d[l.b] = b[x];
        }
    }
}

// Shared by both planar sources: three-byte output inline, four-byte
// output through the line helpers.
int planar_to_packed(PXScaler *c, bool with_alpha, const uint8_t *const src[],
                     const int src_stride[], int y, int h, uint8_t *const dst[],
                     const int dst_stride[])
{
    PackedLayout l;
    const int want_src = with_alpha ? NX_PIX_FMT_GBRAP : NX_PIX_FMT_GBRP;
    // The source format must be the one the entry point stands for. This test comes before the
    // empty-slice test, so a wrong pair is logged even when there are no lines.
    if (c->src_format != want_src || !packed_layout(c->dst_format, &l))
        return refuse(c, h);
    // With no width there is nothing to copy, but the lines still count as done: h = 8 and width 0
    // returns 8, and a negative h returns 0.
    if (h <= 0 || c->src_w <= 0)
        return h > 0 ? h : 0;
    uint8_t *d = dst[0] + ptrdiff_t(y) * dst_stride[0];
    if (l.step == 3) {
        gbr_to_packed24(l, src, src_stride, d, dst_stride[0], h, c->src_w);
        return h;
    }
    int order[4];
    packed_order(c->dst_format, order);
    const uint8_t *planes[4];
    int strides[4];
    // Pointers and strides are reordered together, so each plane keeps its own stride. The fourth
    // entry is read even for "gbrp", so src and src_stride need four elements, though the
    // non-alpha helper leaves it unused.
    for (int i = 0; i < 4; i++) {
        planes[i] = src[order[i]];
        strides[i] = src_stride[order[i]];
    }
    const bool alpha_first = is_alpha_first(c->dst_format);
    // The alpha choice is made once per slice through the template argument, not for each pixel.
    if (with_alpha)
        planar_to_packed32<true>(planes, strides, d, dst_stride[0], h, alpha_first, c->src_w);
    else
        planar_to_packed32<false>(planes, strides, d, dst_stride[0], h, alpha_first, c->src_w);
    return h;
}

// Packed bytes into "gbrp" or, with alpha, "gbrap" (three-byte sources
// get an opaque alpha plane).
int packed_to_planar(PXScaler *c, bool with_alpha, const uint8_t *const src[],
                     const int src_stride[], int src_slice_y, int src_slice_h,
                     uint8_t *const dst[], const int dst_stride[])
{
    // The destination format is not tested here. with_alpha alone decides whether three or four
    // planes are written, so the entry point called has to match the destination.
    PackedLayout l;
    if (!packed_layout(c->src_format, &l))
        return refuse(c, src_slice_h);
    if (src_slice_h <= 0 || c->src_w <= 0)
        return src_slice_h > 0 ? src_slice_h : 0;
    uint8_t *out[4];
    place(out, dst, dst_stride, with_alpha ? 4 : 3, src_slice_y);
    // Taken when alpha is not wanted or the source has none; what remains is four-byte pixels into
    // four planes.
    if (!with_alpha || l.step == 3) {
        packed_to_gbr(l, src[0], src_stride[0], out, dst_stride, src_slice_h, c->src_w);
        // with_alpha is part of the loop condition because out[3] is unset for "gbrp". The fill
        // covers the visible width and leaves the padding alone.
        for (int i = 0; with_alpha && i < src_slice_h; i++)
            memset(out[3] + ptrdiff_t(i) * dst_stride[3], 255, size_t(c->src_w));
        return src_slice_h;
    }
    int order[4];
    packed_order(c->src_format, order);
    uint8_t *planes[4];
    int strides[4];
    // Destination planes are put in the order of the packed bytes. For ARGB the order is 2, 0, 1,
    // 3, so bytes 1, 2 and 3 go to the R, G and B planes and byte 0 to alpha.
    for (int i = 0; i < 4; i++) {
        planes[i] = out[order[i]];
        strides[i] = dst_stride[order[i]];
    }
    packed32_to_planar_rgba(src[0], src_stride[0], planes, strides, src_slice_h,
                            is_alpha_first(c->src_format), c->src_w);
    return src_slice_h;
}

}  // namespace

// Accepts all six packed formats; the alpha of a four-byte source is discarded.
int rgb_to_planar_rgb_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                int src_slice_y, int src_slice_h, uint8_t *const dst[],
                                const int dst_stride[])
{
    return packed_to_planar(c, false, src, src_stride, src_slice_y, src_slice_h, dst,
                            dst_stride);
}

// Carries the alpha of a four-byte source over to plane 3.
int rgb_to_planar_rgba_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                 int src_slice_y, int src_slice_h, uint8_t *const dst[],
                                 const int dst_stride[])
{
    return packed_to_planar(c, true, src, src_stride, src_slice_y, src_slice_h, dst,
                            dst_stride);
}

// Requires a "gbrp" source; four-byte destinations get an alpha of 255.
int planar_rgb_to_rgb_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                int src_slice_y, int src_slice_h, uint8_t *const dst[],
                                const int dst_stride[])
{
    return planar_to_packed(c, false, src, src_stride, src_slice_y, src_slice_h, dst,
                            dst_stride);
}

// Requires a "gbrap" source. Its alpha plane is copied into four-byte destinations and ignored for
// three-byte ones.
int planar_rgba_to_rgb_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                 int src_slice_y, int src_slice_h, uint8_t *const dst[],
                                 const int dst_stride[])
{
    return planar_to_packed(c, true, src, src_stride, src_slice_y, src_slice_h, dst,
                            dst_stride);
}

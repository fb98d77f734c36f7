// Same-size converters to and from packed 4:2:2, bgr24 to 4:2:0, and
// 8- and 16-bit planar 4:2:0 to the 16-bit semi-planar formats.
#include "libnxutil/intreadwrite.h"
#include "libpxscale/packed_pixel.h"
#include "libpxscale/pxscale_internal.h"

namespace {

// Runs a table kernel over one slice of h lines. The source pointers are passed on unshifted, so
// they must already stand at the slice's first line, while dst[0] is the top of the picture and is
// moved down by y lines here. The result is the number of lines handled, 0 for an empty slice.
int to_packed(PXPlanarToPackedFn fn, const uint8_t *const src[], const int src_stride[],
              int y, int h, uint8_t *const dst[], const int dst_stride[], int w)
{
    if (h <= 0)
        return 0;
    // The cast widens y before the multiplication, so the byte offset is computed as ptrdiff_t and
    // not as int.
    fn(src[0], src[1], src[2], dst[0] + ptrdiff_t(y) * dst_stride[0], w, h, src_stride[0],
       src_stride[1], src_stride[2], dst_stride[0]);
    return h;
}

// The reverse direction, one packed source plane into three planes. Chroma has full height in
// 4:2:2, so all three destination planes move down by the same y lines, each by its own stride.
int to_yuv422p(PXPackedToPlanarFn fn, const uint8_t *const src[], const int src_stride[], int y,
               int h, uint8_t *const dst[], const int dst_stride[], int w)
{
    if (h <= 0)
        return 0;
    fn(dst[0] + ptrdiff_t(y) * dst_stride[0], dst[1] + ptrdiff_t(y) * dst_stride[1],
       dst[2] + ptrdiff_t(y) * dst_stride[2], src[0], w, h, dst_stride[0], dst_stride[1],
       dst_stride[2], src_stride[0]);
    return h;
}

int to_yuv420p(const PXScaler *c, PXPackedToPlanarFn fn, const uint8_t *const src[],
               const int src_stride[], int y, int h, uint8_t *const dst[],
               const int dst_stride[])
{
    if (h <= 0)
        return 0;
    // Chroma has half the lines, so its offset is half of y strides: y = 4 with a stride of 320
    // gives 640 bytes, two chroma lines. y has to be even, because half of an odd number of
    // strides does not fall on the start of a line.
    fn(dst[0] + ptrdiff_t(y) * dst_stride[0], dst[1] + ptrdiff_t(y) * dst_stride[1] / 2,
       dst[2] + ptrdiff_t(y) * dst_stride[2] / 2, src[0], c->src_w, h, dst_stride[0],
       dst_stride[1], dst_stride[2], src_stride[0]);
    pxs_unscaled_alpha_fill(c, dst, dst_stride, y, h);
    return h;
}

// 4:2:0 into 16-bit words of a "p010le"/"p016le" picture; every sample
// is read and written through memcpy-based loads (any stride).  An odd
// width ends with a pair from the last chroma sample so the visible line
// is written whole.
template <bool Deep>
void to_p01x(const PXScaler *c, const uint8_t *const src[], const int src_stride[], int y, int h,
             uint8_t *const dst[], const int dst_stride[], const int shift[3])
{
    const int w = c->src_w, cw = (w + 1) / 2;
    const uint8_t *sy = src[0], *su = src[1], *sv = src[2];
    uint8_t *dy = dst[0] + ptrdiff_t(y) * dst_stride[0];
    uint8_t *dc = dst[1] + ptrdiff_t(y) * dst_stride[1] / 2;
    auto in = [](const uint8_t *line, int j) -> unsigned {
        // j counts samples, so the 16-bit case doubles it to get a byte offset.
        return Deep ? nx_rl16(line + 2 * j) : line[j];
    };
    for (int i = 0; i < h; i++) {
        // The shift is done in unsigned int and the result cut to 16 bits. The count must not be
        // negative.
        for (int j = 0; j < w; j++)
            nx_wl16(dy + 2 * j, uint16_t(in(sy, j) << shift[0]));
        // Chroma is written on the first line of each pair, counted from the slice start: h = 5
        // writes it at i = 0, 2 and 4, three lines. The chroma pointers move on inside this
        // branch, so they advance at half the rate of luma.
        if (!(i & 1)) {
            for (int j = 0; j < cw; j++) {
                // One chroma pair takes four bytes, the src[1] sample first and the src[2] sample
                // two bytes after it.
                nx_wl16(dc + 4 * j, uint16_t(in(su, j) << shift[1]));
                nx_wl16(dc + 4 * j + 2, uint16_t(in(sv, j) << shift[2]));
            }
            dc += dst_stride[1];
            su += src_stride[1];
            sv += src_stride[2];
        }
        sy += src_stride[0];
        dy += dst_stride[0];
    }
}

}  // namespace

// Defines a converter that hands one member of pxs_packed_pixel to to_packed. The member is read
// at each call, so the table has to be filled before the first conversion.
#define PXS_TO_PACKED(name, entry)                                                            \
    int name(PXScaler *c, const uint8_t *const src[], const int src_stride[], int y, int h,  \
             uint8_t *const dst[], const int dst_stride[])                                   \
    {                                                                                         \
        return to_packed(pxs_packed_pixel.entry, src, src_stride, y, h, dst, dst_stride,     \
                         c->src_w);                                                           \
    }
PXS_TO_PACKED(yuv420p_to_yuyv422_converter, yuv420p_to_yuyv422)
PXS_TO_PACKED(yuv420p_to_uyvy422_converter, yuv420p_to_uyvy422)
PXS_TO_PACKED(yuv422p_to_yuyv422_converter, yuv422p_to_yuyv422)
PXS_TO_PACKED(yuv422p_to_uyvy422_converter, yuv422p_to_uyvy422)
#undef PXS_TO_PACKED

int yuyv422_to_yuv422p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                 int y, int h, uint8_t *const dst[], const int dst_stride[])
{
    return to_yuv422p(pxs_packed_pixel.yuyv422_to_yuv422p, src, src_stride, y, h, dst,
                      dst_stride, c->src_w);
}

int uyvy422_to_yuv422p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                 int y, int h, uint8_t *const dst[], const int dst_stride[])
{
    return to_yuv422p(pxs_packed_pixel.uyvy422_to_yuv422p, src, src_stride, y, h, dst,
                      dst_stride, c->src_w);
}

int yuyv422_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                 int y, int h, uint8_t *const dst[], const int dst_stride[])
{
    return to_yuv420p(c, pxs_packed_pixel.yuyv422_to_yuv420p, src, src_stride, y, h, dst,
                      dst_stride);
}

int uyvy422_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                 int y, int h, uint8_t *const dst[], const int dst_stride[])
{
    return to_yuv420p(c, pxs_packed_pixel.uyvy422_to_yuv420p, src, src_stride, y, h, dst,
                      dst_stride);
}

int bgr24_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                               int y, int h, uint8_t *const dst[], const int dst_stride[])
{
    if (h <= 0)
        return 0;
    pxs_packed_pixel.rgb24_to_yuv420p(src[0], dst[0] + ptrdiff_t(y) * dst_stride[0],
                                      dst[1] + ptrdiff_t(y >> 1) * dst_stride[1],
                                      dst[2] + ptrdiff_t(y >> 1) * dst_stride[2], c->src_w, h,
                                      dst_stride[0], dst_stride[1], dst_stride[2],
                                      src_stride[0], c->rgb_to_yuv_coeffs);
    pxs_unscaled_alpha_fill(c, dst, dst_stride, y, h);
    return h;
}

int yuv420p_to_p01x_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                              int y, int h, uint8_t *const dst[], const int dst_stride[])
{
    if (h <= 0)
        return 0;
    // Puts the 8-bit sample in the top byte of the word and leaves the low byte zero: 235 becomes
    // 60160.
    const int shift[3] = {8, 8, 8};
    to_p01x<false>(c, src, src_stride, y, h, dst, dst_stride, shift);
    return h;
}

int yuv420p16_to_p01x_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                int y, int h, uint8_t *const dst[], const int dst_stride[])
{
    if (h <= 0)
        return 0;
    const NXPixFmtDescriptor *S = nx_pix_fmt_desc_get(c->src_format);
    const NXPixFmtDescriptor *T = nx_pix_fmt_desc_get(c->dst_format);
    int shift[3];
    // Lines up the top bit of the source sample with that of the destination, per component. A
    // 10-bit source with shift 0 into a component of depth 10 and shift 6 gives 6 + 10 - 0 - 10 =
    // 6, so 1023 becomes 65472. A 16-bit source into the same component gives 0 and keeps its low
    // bits.
    for (int i = 0; i < 3; i++)
        shift[i] = T->comp[i].shift + T->comp[i].depth - S->comp[i].shift - S->comp[i].depth;
    to_p01x<true>(c, src, src_stride, y, h, dst, dst_stride, shift);
    return h;
}

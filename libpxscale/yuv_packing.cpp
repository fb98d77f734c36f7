// Portable YUV packing primitives: planar <-> packed 4:2:2, interleaved
// chroma, 2x upsampling and bgr24 to 4:2:0.
#include "libpxscale/packed_pixel.h"

namespace {

// Byte positions inside a four-byte macro-pixel.
struct Layout {
    // A Layout is passed as a template argument, so the offsets are constants in the loops and one
    // body serves both byte orders.
    int y0, u, y1, v;
};
constexpr Layout kYuyv = {0, 1, 2, 3};
constexpr Layout kUyvy = {1, 0, 3, 2};

// Planar to packed.  An odd width ends with a macro-pixel made from the
// last luma sample twice, so no byte of the visible line is left as it was.
template <Layout L, int VShift>
void planar_to_packed(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                      int width, int height, int luma_stride, int u_stride, int v_stride,
                      int dst_stride)
{
    if (width < 1 || height <= 0)
        return;
    const int pairs = width / 2;
    for (int line = 0; line < height; line++) {
        const uint8_t *cu = u + ptrdiff_t(line >> VShift) * u_stride;
        const uint8_t *cv = v + ptrdiff_t(line >> VShift) * v_stride;
        for (int k = 0; k < pairs; k++) {
            uint8_t *m = dst + 4 * k;
            m[L.y0] = y[2 * k];
            m[L.u] = cu[k];
            m[L.y1] = y[2 * k + 1];
            m[L.v] = cv[k];
        }
        if (width & 1) {
            uint8_t *m = dst + 4 * pairs;
            m[L.y0] = m[L.y1] = y[width - 1];
            m[L.u] = cu[pairs];
            m[L.v] = cv[pairs];
        }
        y += luma_stride;
        dst += dst_stride;
    }
}

template <Layout L>
void packed_to_yuv422p(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int width,
                       int height, int luma_stride, int u_stride, int v_stride, int src_stride)
{
    // Rounded up so that an odd last column keeps its chroma: width 5 gives 3 samples, and the
    // source line must hold three whole macro-pixels.
    const int chroma_w = (width + 1) / 2;
    for (int line = 0; line < height; line++) {
        // k >> 1 picks the macro-pixel and the low bit picks the luma slot. In yuyv order, k = 3
        // reads byte 4 + 2 = 6. The second luma of an odd width's last macro-pixel is ignored.
        for (int k = 0; k < width; k++)
            y[k] = src[4 * (k >> 1) + ((k & 1) ? L.y1 : L.y0)];
        for (int k = 0; k < chroma_w; k++) {
            u[k] = src[4 * k + L.u];
            v[k] = src[4 * k + L.v];
        }
        src += src_stride;
        y += luma_stride;
        u += u_stride;
        v += v_stride;
    }
}

// 4:2:0: each odd line gives the truncated mean of its chroma and the
// line above; an odd last line gives its own chroma alone.
template <Layout L>
void packed_to_yuv420p(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int width,
                       int height, int luma_stride, int u_stride, int v_stride, int src_stride)
{
    const int chroma_w = (width + 1) / 2;
    for (int line = 0; line < height; line++) {
        for (int k = 0; k < width; k++)
            y[k] = src[4 * (k >> 1) + ((k & 1) ? L.y1 : L.y0)];
        // Chroma is written only once both lines of a pair are available, and its pointers advance
        // only here, so they move at half the luma rate. Values 10 and 13 give 23 >> 1 = 11.
        if (line & 1) {
            const uint8_t *above = src - src_stride;
            for (int k = 0; k < chroma_w; k++) {
                u[k] = uint8_t((above[4 * k + L.u] + src[4 * k + L.u]) >> 1);
                v[k] = uint8_t((above[4 * k + L.v] + src[4 * k + L.v]) >> 1);
            }
            u += u_stride;
            v += v_stride;
        } else if (line == height - 1) {
            for (int k = 0; k < chroma_w; k++) {
                u[k] = src[4 * k + L.u];
                v[k] = src[4 * k + L.v];
            }
        }
        src += src_stride;
        y += luma_stride;
    }
}

// width counts samples of one input plane, so a destination line takes 2 * width bytes.
void interleave_bytes(const uint8_t *a, const uint8_t *b, uint8_t *dst, int width, int height,
                      int a_stride, int b_stride, int dst_stride)
{
    for (int line = 0; line < height; line++) {
        for (int k = 0; k < width; k++) {
            dst[2 * k] = a[k];
            dst[2 * k + 1] = b[k];
        }
        a += a_stride;
        b += b_stride;
        dst += dst_stride;
    }
}

// The inverse of interleave_bytes: width again counts samples per separate plane, and 2 * width
// source bytes are read per line.
void deinterleave_bytes(const uint8_t *src, uint8_t *a, uint8_t *b, int width, int height,
                        int src_stride, int a_stride, int b_stride)
{
    for (int line = 0; line < height; line++) {
        for (int k = 0; k < width; k++) {
            a[k] = src[2 * k];
            b[k] = src[2 * k + 1];
        }
        src += src_stride;
        a += a_stride;
        b += b_stride;
    }
}

// One destination line doubled along the edge from one source line.
void upsample_edge_line(const uint8_t *s, uint8_t *d, int w, bool last_column)
{
    // Outer samples are copied, and each gap between two neighbours yields two samples weighted
    // 3:1 and 1:3, truncated. A source line of 10, 20 becomes 10, 12, 17, 20.
    d[0] = s[0];
    for (int x = 0; x < w - 1; x++) {
        d[2 * x + 1] = uint8_t((3 * s[x] + s[x + 1]) >> 2);
        d[2 * x + 2] = uint8_t((s[x] + 3 * s[x + 1]) >> 2);
    }
    // The loop ends at index 2 * w - 2, so this last sample is written only when the destination
    // line has room for it.
    if (last_column)
        d[2 * w - 1] = s[w - 1];
}

// A height of 0 or less writes nothing (no line of the source is read).
void upsample_plane_2x(const uint8_t *src, uint8_t *dst, int w, int h, int src_stride,
                       int dst_stride, int dst_width)
{
    // A destination of 2 * w - 1 columns is accepted as well as 2 * w, which suits an odd picture
    // width: w = 3 can fill 5 or 6 columns. A narrower one is left untouched, and columns past 2 *
    // w are never written.
    if (w <= 0 || h <= 0 || dst_width < 2 * w - 1)
        return;
    const bool last = dst_width >= 2 * w;
    upsample_edge_line(src, dst, w, last);
    for (int i = 1; i < h; i++) {
        const uint8_t *a = src + ptrdiff_t(i - 1) * src_stride;
        const uint8_t *b = a + src_stride;
        uint8_t *p = dst + ptrdiff_t(2 * i - 1) * dst_stride;
        uint8_t *q = p + dst_stride;
        p[0] = uint8_t((3 * a[0] + b[0]) >> 2);
        q[0] = uint8_t((a[0] + 3 * b[0]) >> 2);
        // Each inner sample takes 3 parts of its nearest source sample and 1 part of the one
        // diagonally opposite; the other two corners are not used. With a = 0, 0 and b = 0, 100,
        // p[1] is 25, q[2] is 75, and p[2] and q[1] are 0.
        for (int x = 0; x < w - 1; x++) {
            p[2 * x + 1] = uint8_t((3 * a[x] + b[x + 1]) >> 2);
            p[2 * x + 2] = uint8_t((3 * a[x + 1] + b[x]) >> 2);
            q[2 * x + 1] = uint8_t((3 * b[x] + a[x + 1]) >> 2);
            q[2 * x + 2] = uint8_t((3 * b[x + 1] + a[x]) >> 2);
        }
        if (last) {
            p[2 * w - 1] = uint8_t((3 * a[w - 1] + b[w - 1]) >> 2);
            q[2 * w - 1] = uint8_t((a[w - 1] + 3 * b[w - 1]) >> 2);
        }
    }
    // The last source line closes the plane without a line below it. For h = 1 the loop above is
    // skipped and both output lines come from the same source line.
    upsample_edge_line(src + ptrdiff_t(h - 1) * src_stride,
                       dst + ptrdiff_t(2 * h - 1) * dst_stride, w, last);
}

// Coefficients have 15 fractional bits, and k[0..2] weigh red, green and blue. The sum is not
// clipped before narrowing to a byte, so the coefficients must keep it in range.
inline uint8_t luma_of(const int32_t *k, int r, int g, int b)
{
    return uint8_t(((k[0] * r + k[1] * g + k[2] * b) >> 15) + 16);
}

// bgr24 to 4:2:0 over 2x2 blocks.  An odd last column makes its luma and
// its chroma from the last column alone (two pixels, or one on an odd
// last line).
void rgb24_to_yuv420p(const uint8_t *src, uint8_t *y, uint8_t *u, uint8_t *v, int width,
                      int height, int luma_stride, int u_stride, int v_stride, int src_stride,
                      const int32_t *k)
{
    for (int pr = 0; 2 * pr < height; pr++) {
        // Without a second line, both entries point at the first one. Its pixels are then summed
        // twice, which keeps the division by 4 correct, and its luma is merely written twice with
        // the same value.
        const bool two = 2 * pr + 1 < height;
        const uint8_t *s[2] = {src, two ? src + src_stride : src};
        uint8_t *yl[2] = {y, two ? y + luma_stride : y};
        for (int c = 0; c < (width + 1) / 2; c++) {
            const int cols = 2 * c + 1 < width ? 2 : 1;
            int sr = 0, sg = 0, sb = 0;
            for (int l = 0; l < 2; l++)
                for (int i = 0; i < 2; i++) {
                    // In an odd last column the same pixel stands in for its missing right
                    // neighbour. With width 5, c = 2 reads x = 4 twice per line, so values 10 and
                    // 20 on the two lines sum to 60 and average 15.
                    const int x = 2 * c + (i < cols ? i : 0);
                    const uint8_t *px = s[l] + 3 * x;
                    // Blue is the first byte of a pixel, while the coefficient rows are ordered
                    // red, green, blue.
                    const int b = px[0], g = px[1], r = px[2];
                    yl[l][x] = luma_of(k, r, g, b);
                    sr += r;
                    sg += g;
                    sb += b;
                }
            // The block is averaged, with truncation, before the matrix is applied, so chroma
            // needs one multiplication set per block. k[3..5] give u and k[6..8] give v, both
            // centred on 128.
            const int r = sr >> 2, g = sg >> 2, b = sb >> 2;
            u[c] = uint8_t(((k[3] * r + k[4] * g + k[5] * b) >> 15) + 128);
            v[c] = uint8_t(((k[6] * r + k[7] * g + k[8] * b) >> 15) + 128);
        }
        src += 2 * ptrdiff_t(src_stride);
        y += 2 * ptrdiff_t(luma_stride);
        u += u_stride;
        v += v_stride;
    }
}

}  // namespace

// The wrappers from here on give each template instance a plain function name. Strides follow the
// order luma, u, v, packed, all in bytes per line.
void pxs_yuyv422_to_yuv422p_c(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                              int h, int ls, int us, int vs, int ss)
{
    packed_to_yuv422p<kYuyv>(y, u, v, src, w, h, ls, us, vs, ss);
}
void pxs_yuyv422_to_yuv420p_c(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                              int h, int ls, int us, int vs, int ss)
{
    packed_to_yuv420p<kYuyv>(y, u, v, src, w, h, ls, us, vs, ss);
}
void pxs_uyvy422_to_yuv422p_c(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                              int h, int ls, int us, int vs, int ss)
{
    packed_to_yuv422p<kUyvy>(y, u, v, src, w, h, ls, us, vs, ss);
}
void pxs_uyvy422_to_yuv420p_c(uint8_t *y, uint8_t *u, uint8_t *v, const uint8_t *src, int w,
                              int h, int ls, int us, int vs, int ss)
{
    packed_to_yuv420p<kUyvy>(y, u, v, src, w, h, ls, us, vs, ss);
}
// The second template argument is the vertical chroma shift: 0 here for one chroma line per
// picture line, 1 in the yuv420p variants below.
void pxs_yuv422p_to_uyvy422_c(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                              int w, int h, int ls, int us, int vs, int ds)
{
    planar_to_packed<kUyvy, 0>(y, u, v, dst, w, h, ls, us, vs, ds);
}
void pxs_yuv422p_to_yuyv422_c(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                              int w, int h, int ls, int us, int vs, int ds)
{
    planar_to_packed<kYuyv, 0>(y, u, v, dst, w, h, ls, us, vs, ds);
}
void pxs_yuv420p_to_uyvy422_c(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                              int w, int h, int ls, int us, int vs, int ds)
{
    planar_to_packed<kUyvy, 1>(y, u, v, dst, w, h, ls, us, vs, ds);
}
void pxs_yuv420p_to_yuyv422_c(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *dst,
                              int w, int h, int ls, int us, int vs, int ds)
{
    planar_to_packed<kYuyv, 1>(y, u, v, dst, w, h, ls, us, vs, ds);
}
void pxs_interleave_bytes_c(const uint8_t *a, const uint8_t *b, uint8_t *dst, int w, int h,
                            int as, int bs, int ds)
{
    interleave_bytes(a, b, dst, w, h, as, bs, ds);
}
void pxs_deinterleave_bytes_c(const uint8_t *src, uint8_t *a, uint8_t *b, int w, int h, int ss,
                              int as, int bs)
{
    deinterleave_bytes(src, a, b, w, h, ss, as, bs);
}

// Overwrites the entries below unconditionally, so any faster replacement has to be installed
// after this call. upsample_plane_2x and rgb24_to_yuv420p have internal linkage and are reached
// from other files only through this table.
void pxs_fill_packed_pixel_portable(PXPackedPixelFuncs *t)
{
    t->yuyv422_to_yuv422p = pxs_yuyv422_to_yuv422p_c;
    t->yuyv422_to_yuv420p = pxs_yuyv422_to_yuv420p_c;
    t->uyvy422_to_yuv422p = pxs_uyvy422_to_yuv422p_c;
    t->uyvy422_to_yuv420p = pxs_uyvy422_to_yuv420p_c;
    t->deinterleave_bytes = pxs_deinterleave_bytes_c;
    t->interleave_bytes = pxs_interleave_bytes_c;
    t->upsample_plane_2x = upsample_plane_2x;
    t->rgb24_to_yuv420p = rgb24_to_yuv420p;
    t->yuv422p_to_uyvy422 = pxs_yuv422p_to_uyvy422_c;
    t->yuv422p_to_yuyv422 = pxs_yuv422p_to_yuyv422_c;
    t->yuv420p_to_uyvy422 = pxs_yuv420p_to_uyvy422_c;
    t->yuv420p_to_yuyv422 = pxs_yuv420p_to_yuyv422_c;
}

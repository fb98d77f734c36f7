// Same-size converters between planar and semi-planar 8-bit YUV, and the
// planar RGB alpha add/drop.
#include <cstring>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/packed_pixel.h"
#include "libpxscale/pxscale_internal.h"

namespace {

// Chroma line of a 2:1 vertically subsampled plane for an even slice start.
uint8_t *halved(uint8_t *plane, int stride, int y)
{
    // The product is formed before the division so that an odd stride stays exact: y = 6 and
    // stride 101 give 606 / 2 = 303, three full lines. Halving the stride first would land three
    // bytes short.
    return plane + ptrdiff_t(y) * stride / 2;
}

// NV21 and NV42 hold V in the first byte of a chroma pair. Any other format counts as U first.
bool v_first(int fmt)
{
    return fmt == NX_PIX_FMT_NV21 || fmt == NX_PIX_FMT_NV42;
}

// Averages two neighbouring chroma pairs over two lines, the first byte of the pairs into out1 and
// the second into out2. width counts output samples, so 4 * width bytes of a source line are read.
// The shift truncates: 10, 11, 12 and 14 sum to 47 and give 11.
void mean_chroma_pairs_2x2(uint8_t *out1, int stride1, uint8_t *out2, int stride2,
                           const uint8_t *src, int src_stride, int width, int lines)
{
    for (int r = 0; 2 * r < lines; r++) {
        const uint8_t *A = src + ptrdiff_t(2 * r) * src_stride;
        // An odd last line has no partner and is paired with itself, which keeps the divisor at
        // four and stops the read at the end of the slice.
        const uint8_t *B = 2 * r + 1 < lines ? A + src_stride : A;
        for (int j = 0; j < width; j++) {
            out1[j] = uint8_t((A[4 * j] + A[4 * j + 2] + B[4 * j] + B[4 * j + 2]) >> 2);
            out2[j] = uint8_t((A[4 * j + 1] + A[4 * j + 3] + B[4 * j + 1] + B[4 * j + 3]) >> 2);
        }
        out1 += stride1;
        out2 += stride2;
    }
}

}  // namespace

void pxs_unscaled_alpha_fill(const PXScaler *c, uint8_t *const dst[], const int dst_stride[], int y,
                             int h)
{
    // A destination without an alpha plane passes null here, so callers need no test of their own.
    if (!dst[3])
        return;
    // y counts from the top of the frame because dst[3] points at its first line. One byte per
    // pixel is set, which fits 8-bit alpha only.
    for (int i = 0; i < h; i++)
        memset(dst[3] + ptrdiff_t(y + i) * dst_stride[3], 255, size_t(c->src_w));
}

namespace {

// Planar chroma into one interleaved plane (Half: 4:2:0, one chroma line
// per two luma lines, at the halved product of the slice start).
template <bool Half>
int merge_chroma(PXScaler *c, const uint8_t *const src[], const int src_stride[], int y, int h,
                 uint8_t *const dst[], const int dst_stride[])
{
    if (h <= 0)
        return 0;
    plane_slice_copy(src[0], src_stride[0], y, h, c->src_w, dst[0], dst_stride[0]);
    // For NV21 and NV42 the indices swap to u = 2 and v = 1, so the V plane goes in as the first
    // interleave input and one routine serves both byte orders.
    const int u = v_first(c->dst_format) ? 2 : 1, v = 3 - u;
    // The source chroma pointers already stand at the slice, while the destination pointers stand
    // at the top of the frame and need the slice offset.
    uint8_t *d = Half ? halved(dst[1], dst_stride[1], y) : dst[1] + ptrdiff_t(y) * dst_stride[1];
    // Rounding up keeps the chroma line that belongs to an odd last luma line: h = 5 gives 3.
    pxs_packed_pixel.interleave_bytes(src[u], src[v], d, c->chr_src_w, Half ? (h + 1) / 2 : h,
                                      src_stride[u], src_stride[v], dst_stride[1]);
    return h;
}

template <bool Half>
int split_chroma(PXScaler *c, const uint8_t *const src[], const int src_stride[], int y, int h,
                 uint8_t *const dst[], const int dst_stride[])
{
    if (h <= 0)
        return 0;
    plane_slice_copy(src[0], src_stride[0], y, h, c->src_w, dst[0], dst_stride[0]);
    // The interleaved side is now the source, so its format sets the order. du and dv mean the
    // outputs for the first and second byte of a pair: with NV21 du addresses dst[2], the V plane.
    const int u = v_first(c->src_format) ? 2 : 1, v = 3 - u;
    uint8_t *du = Half ? halved(dst[u], dst_stride[u], y) : dst[u] + ptrdiff_t(y) * dst_stride[u];
    uint8_t *dv = Half ? halved(dst[v], dst_stride[v], y) : dst[v] + ptrdiff_t(y) * dst_stride[v];
    pxs_packed_pixel.deinterleave_bytes(src[1], du, dv, c->chr_src_w, Half ? (h + 1) / 2 : h,
                                        src_stride[1], dst_stride[u], dst_stride[v]);
    return h;
}

}  // namespace

int yuv420p_to_nv12_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                              int src_slice_y, int src_slice_h, uint8_t *const dst[],
                              const int dst_stride[])
{
    return merge_chroma<true>(c, src, src_stride, src_slice_y, src_slice_h, dst, dst_stride);
}

int yuv444p_to_nv24_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                              int src_slice_y, int src_slice_h, uint8_t *const dst[],
                              const int dst_stride[])
{
    return merge_chroma<false>(c, src, src_stride, src_slice_y, src_slice_h, dst, dst_stride);
}

int nv12_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                              int src_slice_y, int src_slice_h, uint8_t *const dst[],
                              const int dst_stride[])
{
    return split_chroma<true>(c, src, src_stride, src_slice_y, src_slice_h, dst, dst_stride);
}

int nv24_to_yuv444p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                              int src_slice_y, int src_slice_h, uint8_t *const dst[],
                              const int dst_stride[])
{
    return split_chroma<false>(c, src, src_stride, src_slice_y, src_slice_h, dst, dst_stride);
}

int nv24_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                              int src_slice_y, int src_slice_h, uint8_t *const dst[],
                              const int dst_stride[])
{
    if (src_slice_h <= 0)
        return 0;
    plane_slice_copy(src[0], src_stride[0], src_slice_y, src_slice_h, c->src_w, dst[0],
                     dst_stride[0]);
    const int u = v_first(c->src_format) ? 2 : 1, v = 3 - u;
    // The slice must start on an even line, because one output chroma line is made from two source
    // lines.
    uint8_t *du = halved(dst[u], dst_stride[u], src_slice_y);
    uint8_t *dv = halved(dst[v], dst_stride[v], src_slice_y);
    mean_chroma_pairs_2x2(du, dst_stride[u], dv, dst_stride[v], src[1], src_stride[1],
                          c->src_w / 2, src_slice_h);
    // An odd width leaves one chroma column with a single source pair:
    // it takes the mean of that pair's lines so no sample stays unwritten.
    if (c->src_w & 1) {
        // With src_w = 5, j is 2: the loop above filled columns 0 and 1 from pairs 0 to 3, and the
        // fifth pair sits at bytes 8 and 9, which are 4 * j and 4 * j + 1.
        const int j = c->src_w / 2;
        for (int r = 0; 2 * r < src_slice_h; r++) {
            const uint8_t *A = src[1] + ptrdiff_t(2 * r) * src_stride[1];
            const uint8_t *B = 2 * r + 1 < src_slice_h ? A + src_stride[1] : A;
            du[ptrdiff_t(r) * dst_stride[u] + j] = uint8_t((A[4 * j] + B[4 * j]) >> 1);
            dv[ptrdiff_t(r) * dst_stride[v] + j] = uint8_t((A[4 * j + 1] + B[4 * j + 1]) >> 1);
        }
    }
    return src_slice_h;
}

int planar_rgb_alpha_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                               int src_slice_y, int src_slice_h, uint8_t *const dst[],
                               const int dst_stride[])
{
    if (src_slice_h <= 0)
        return 0;
    const NXPixFmtDescriptor *T = nx_pix_fmt_desc_get(c->dst_format);
    const int depth = T->comp[0].depth;
    // These depths take two bytes per sample, so the row length in bytes doubles. The same flag
    // later picks the way alpha is filled.
    const bool wide = depth == 16 || (depth >= 9 && depth <= 14);
    const int len = c->src_w * (wide ? 2 : 1);
    for (int p = 0; p < 3; p++)
        plane_slice_copy(src[p], src_stride[p], src_slice_y, src_slice_h, len, dst[p],
                         dst_stride[p]);
    // When alpha is being dropped there is no fourth plane, and the three colour copies are the
    // whole job.
    if (!dst[3])
        return src_slice_h;
    if (!wide) {
        pxs_unscaled_alpha_fill(c, dst, dst_stride, src_slice_y, src_slice_h);
        return src_slice_h;
    }
    // Opaque is the largest value of the alpha depth, not of the 16-bit word: 10 bits give 1023.
    // The unsigned shift also holds for 16 bits, giving 65535.
    const uint16_t v = uint16_t((1u << T->comp[3].depth) - 1);
    for (int i = 0; i < src_slice_h; i++) {
        uint8_t *d = dst[3] + ptrdiff_t(src_slice_y + i) * dst_stride[3];
        for (int x = 0; x < c->src_w; x++) {
            if (T->flags & NX_PIX_FMT_FLAG_BE)
                nx_wb16(d + 2 * x, v);
            else
                nx_wl16(d + 2 * x, v);
        }
    }
    return src_slice_h;
}

int yuv410p_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                                 int src_slice_y, int src_slice_h, uint8_t *const dst[],
                                 const int dst_stride[])
{
    // Slices hold whole groups of four lines (the selector's alignment);
    // a shorter slice has no chroma line of its own to upsample.
    if (src_slice_h <= 0)
        return 0;
    plane_slice_copy(src[0], src_stride[0], src_slice_y, src_slice_h, c->src_w, dst[0],
                     dst_stride[0]);
    const int lines = src_slice_h >> 2;
    if (lines > 0) {
        // The last argument is half the luma width rounded up, so a width of 7 asks for 4 output
        // samples.
        for (int p = 1; p < 3; p++)
            pxs_packed_pixel.upsample_plane_2x(
                src[p], dst[p] + ptrdiff_t(src_slice_y >> 1) * dst_stride[p], c->chr_src_w, lines,
                src_stride[p], dst_stride[p], -((-c->src_w) >> 1));
    }
    pxs_unscaled_alpha_fill(c, dst, dst_stride, src_slice_y, src_slice_h);
    return src_slice_h;
}

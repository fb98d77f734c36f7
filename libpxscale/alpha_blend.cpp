// Same-size conversion of a format with alpha to its alpha-less twin by
// blending onto a uniform colour or a checkerboard.
#include <algorithm>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/pxscale_internal.h"

namespace {

// Replaces transparency with a fixed background: every colour sample is mixed with a target value
// in proportion to its alpha, and the output holds no alpha. The entry point reads the source
// descriptor, fills one parameter block with depth, byte order and two background values per
// plane, then hands it to the planar or the packed walker. Both walkers fetch samples and alpha,
// pick the background by position and write the mix. Source pointers start at the slice, while
// destination pointers start at the picture.
struct BlendParams {
    int depth;
    bool be;
    unsigned half, max;
    int target[2][3];  // square parity x plane
};

inline unsigned read_sample(const uint8_t *line, int index, const BlendParams &bp)
{
    if (bp.depth < 9)
        return line[index];
    const uint8_t *p = line + 2 * index;
    return bp.be ? nx_rb16(p) : nx_rl16(p);
}

inline void write_sample(uint8_t *line, int index, unsigned v, const BlendParams &bp)
{
    if (bp.depth < 9)
        line[index] = uint8_t(v);
    else
        nx_wn16(line + 2 * index, uint16_t(v));
}

// Up to 8 bits, multiplying by 257 and shifting by 16 divides by 255 with rounding: s 200, a 128,
// t 64 sum to 33856 with the 128 added, which gives 132.
inline unsigned blend(unsigned s, unsigned a, unsigned t, const BlendParams &bp)
{
    if (bp.depth < 9)
        return (((255 - a) * t + 128 + s * a) * 257) >> 16;
    // At 16 bits the largest sum is 65535 * 65535 + 32768 = 4294868993, which still fits 32 bits,
    // as does the addition of its own high part on the next line.
    const uint32_t u = s * a + bp.half + (bp.max - a) * t;
    return std::min(((u >> bp.depth) + u) >> bp.depth, bp.max);
}

// Squares are 32 samples wide and high: x 40, y 0 gives parity 1, while x 40, y 40 gives 0.
inline int target_of(const BlendParams &bp, int x, int y, int p)
{
    return bp.target[((x ^ y) >> 5) & 1][p];
}

void blend_planar(const PXScaler *c, const NXPixFmtDescriptor *desc, int planes,
                  const BlendParams &bp, const uint8_t *const src[], const int src_stride[],
                  int y0, int h, uint8_t *const dst[], const int dst_stride[])
{
    for (int p = 0; p < planes; p++) {
        const int hx = p ? desc->log2_chroma_w : 0;
        const int hy = p ? desc->log2_chroma_h : 0;
        // Negating around the shift rounds up, so an odd width keeps its last chroma column: width
        // 5 with shift 1 gives 3.
        const int width = p ? -((-c->src_w) >> hx) : c->src_w;
        const int lines = -((-h) >> hy);
        for (int r = 0; r < lines; r++) {
            const int y = r + (y0 >> hy);
            const uint8_t *s = src[p] + ptrdiff_t(r) * src_stride[p];
            // The alpha plane has full height, so the offset of a chroma row is doubled along with
            // its line number when chroma is halved vertically.
            const uint8_t *a = src[planes] + (ptrdiff_t(r) * src_stride[planes] << hy);
            const uint8_t *a_next = a + src_stride[planes];
            uint8_t *d = dst[p] + ptrdiff_t(y) * dst_stride[p];
            const bool two_lines = hy > 0 && (y << hy) + 1 < c->src_h;
            for (int x = 0; x < width; x++) {
                unsigned alpha;
                // Clamping makes the last column of an odd width count twice instead of reading
                // past the line.
                const int m = std::min(2 * x + 1, c->src_w - 1);
                if (two_lines)
                    alpha = (read_sample(a, 2 * x, bp) + read_sample(a, m, bp) +
                             read_sample(a_next, 2 * x, bp) + read_sample(a_next, m, bp) + 2) >> 2;
                else if (hx > 0)
                    alpha = (read_sample(a, 2 * x, bp) + read_sample(a, m, bp)) >> 1;
                else
                    alpha = read_sample(a, x, bp);
                write_sample(d, x,
                             blend(read_sample(s, x, bp), alpha, unsigned(target_of(bp, x, y, p)), bp),
                             bp);
            }
        }
    }
}

void blend_packed(const PXScaler *c, const NXPixFmtDescriptor *desc, int planes,
                  const BlendParams &bp, const uint8_t *const src[], const int src_stride[],
                  int y0, int h, uint8_t *const dst[], const int dst_stride[])
{
    const int n = desc->nb_components;
    const int sample_bytes = bp.depth < 9 ? 1 : 2;
    // Descriptor offsets are in bytes, so 16-bit formats need the division to get a sample index.
    const int alpha_index = desc->comp[planes].offset / sample_bytes;
    const int colour_start = alpha_index == 0 ? 1 : 0;
    for (int r = 0; r < h; r++) {
        const int y = y0 + r;
        const uint8_t *s = src[0] + ptrdiff_t(r) * src_stride[0];
        uint8_t *d = dst[0] + ptrdiff_t(y) * dst_stride[0];
        for (int x = 0; x < c->src_w; x++) {
            const unsigned alpha = read_sample(s, n * x + alpha_index, bp);
            for (int p = 0; p < planes; p++) {
                const unsigned v = read_sample(s, n * x + colour_start + p, bp);
                write_sample(d, planes * x + p,
                             blend(v, alpha, unsigned(target_of(bp, x, y, p)), bp), bp);
            }
        }
    }
}

}  // namespace

int pxs_alpha_blend_away(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                         int src_slice_y, int src_slice_h, uint8_t *const dst[],
                         const int dst_stride[])
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(c->src_format);
    const int planes = pxs_is_gray(c->src_format) ? 1 : 3;
    if (!desc || planes != desc->nb_components - 1)
        return 0;  // initialisation only installs this for formats with one alpha

    BlendParams bp{};
    bp.depth = desc->comp[0].depth;
    bp.be = desc->flags & NX_PIX_FMT_FLAG_BE;
    bp.half = 1u << (bp.depth - 1);
    bp.max = (1u << bp.depth) - 1;
    const bool rgb = desc->flags & NX_PIX_FMT_FLAG_RGB;
    const bool checker = c->alpha_blend == PXS_ALPHA_BLEND_CHECKERBOARD;
    for (int p = 0; p < planes; p++) {
        const int a = checker ? int(bp.half / 2) : 0;
        const int b = checker ? int(3 * bp.half / 2) : 0;
        // Chroma rests at mid-range in both squares, so the pattern shows in luma alone; at 8 bits
        // the checkerboard values are 64 and 192.
        bp.target[0][p] = (p > 0 && !rgb) ? int(bp.half) : a;
        bp.target[1][p] = (p > 0 && !rgb) ? int(bp.half) : b;
    }

    if (desc->flags & NX_PIX_FMT_FLAG_PLANAR)
        blend_planar(c, desc, planes, bp, src, src_stride, src_slice_y, src_slice_h, dst,
                     dst_stride);
    else
        blend_packed(c, desc, planes, bp, src, src_stride, src_slice_y, src_slice_h, dst,
                     dst_stride);
    return 0;
}

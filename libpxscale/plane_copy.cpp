// Same-size copies: plane slices, packed pictures, and the plane-by-plane
// copy between depths, byte orders and bit positions.
#include <cstring>

#include "libnxutil/imgutils.h"
#include "libnxutil/intreadwrite.h"
#include "libpxscale/pxscale_internal.h"

namespace {

// Ordered dither for a reduction by s bits: block s - 1, row (line & 7),
// column (sample & 7).  Block 7 repeats block 6; block 8 doubles it.
const uint8_t plane_copy_dither[8][8][8] = {
    {
        {0, 1, 0, 1, 0, 1, 0, 1},
        {1, 0, 1, 0, 1, 0, 1, 0},
        {0, 1, 0, 1, 0, 1, 0, 1},
        {1, 0, 1, 0, 1, 0, 1, 0},
        {0, 1, 0, 1, 0, 1, 0, 1},
        {1, 0, 1, 0, 1, 0, 1, 0},
        {0, 1, 0, 1, 0, 1, 0, 1},
        {1, 0, 1, 0, 1, 0, 1, 0},
    },
    {
        {1, 2, 1, 2, 1, 2, 1, 2},
        {3, 0, 3, 0, 3, 0, 3, 0},
        {1, 2, 1, 2, 1, 2, 1, 2},
        {3, 0, 3, 0, 3, 0, 3, 0},
        {1, 2, 1, 2, 1, 2, 1, 2},
        {3, 0, 3, 0, 3, 0, 3, 0},
        {1, 2, 1, 2, 1, 2, 1, 2},
        {3, 0, 3, 0, 3, 0, 3, 0},
    },
    {
        {2, 4, 3, 5, 2, 4, 3, 5},
        {6, 0, 7, 1, 6, 0, 7, 1},
        {3, 5, 2, 4, 3, 5, 2, 4},
        {7, 1, 6, 0, 7, 1, 6, 0},
        {2, 4, 3, 5, 2, 4, 3, 5},
        {6, 0, 7, 1, 6, 0, 7, 1},
        {3, 5, 2, 4, 3, 5, 2, 4},
        {7, 1, 6, 0, 7, 1, 6, 0},
    },
    {
        {4, 8, 7, 11, 4, 8, 7, 11},
        {12, 0, 15, 3, 12, 0, 15, 3},
        {6, 10, 5, 9, 6, 10, 5, 9},
        {14, 2, 13, 1, 14, 2, 13, 1},
        {4, 8, 7, 11, 4, 8, 7, 11},
        {12, 0, 15, 3, 12, 0, 15, 3},
        {6, 10, 5, 9, 6, 10, 5, 9},
        {14, 2, 13, 1, 14, 2, 13, 1},
    },
    {
        {9, 17, 15, 23, 8, 16, 14, 22},
        {25, 1, 31, 7, 24, 0, 30, 6},
        {13, 21, 11, 19, 12, 20, 10, 18},
        {29, 5, 27, 3, 28, 4, 26, 2},
        {8, 16, 14, 22, 9, 17, 15, 23},
        {24, 0, 30, 6, 25, 1, 31, 7},
        {12, 20, 10, 18, 13, 21, 11, 19},
        {28, 4, 26, 2, 29, 5, 27, 3},
    },
    {
        {18, 34, 30, 46, 17, 33, 29, 45},
        {50, 2, 62, 14, 49, 1, 61, 13},
        {26, 42, 22, 38, 25, 41, 21, 37},
        {58, 10, 54, 6, 57, 9, 53, 5},
        {16, 32, 28, 44, 19, 35, 31, 47},
        {48, 0, 60, 12, 51, 3, 63, 15},
        {24, 40, 20, 36, 27, 43, 23, 39},
        {56, 8, 52, 4, 59, 11, 55, 7},
    },
    {
        {18, 34, 30, 46, 17, 33, 29, 45},
        {50, 2, 62, 14, 49, 1, 61, 13},
        {26, 42, 22, 38, 25, 41, 21, 37},
        {58, 10, 54, 6, 57, 9, 53, 5},
        {16, 32, 28, 44, 19, 35, 31, 47},
        {48, 0, 60, 12, 51, 3, 63, 15},
        {24, 40, 20, 36, 27, 43, 23, 39},
        {56, 8, 52, 4, 59, 11, 55, 7},
    },
    {
        {36, 68, 60, 92, 34, 66, 58, 90},
        {100, 4, 124, 28, 98, 2, 122, 26},
        {52, 84, 44, 76, 50, 82, 42, 74},
        {116, 20, 108, 12, 114, 18, 106, 10},
        {32, 64, 56, 88, 38, 70, 62, 94},
        {96, 0, 120, 24, 102, 6, 126, 30},
        {48, 80, 40, 72, 54, 86, 46, 78},
        {112, 16, 104, 8, 118, 22, 110, 14},
    },
};

// Reads in the byte order named by the format, whatever the machine's own order is.
template <bool BE>
inline unsigned read16(const uint8_t *p)
{
    return BE ? nx_rb16(p) : nx_rl16(p);
}

template <bool BE>
inline void write16(uint8_t *p, unsigned v)
{
    if (BE)
        nx_wb16(p, uint16_t(v));
    else
        nx_wl16(p, uint16_t(v));
}

// Where the samples of one plane sit and how deep they are.  A depth of 8
// means one byte per sample; deeper ones live in 16-bit containers.
struct DepthPlane {
    // Both pointers stand at the first line to convert; the band offset is already applied.
    const uint8_t *src;
    int src_stride;
    uint8_t *dst;
    int dst_stride;
    // The width counts samples, not pixels, so an interleaved chroma plane counts U and V
    // separately.
    int w, h;
    // The source shift brings a sample down to bit 0 before conversion; the destination shift is
    // applied last, to the finished value.
    int sd, ss;  // source depth, shift
    int dd, ds;  // destination depth, shift
};

// One plane between depths: the plane class (full-scale or shift-only)
// and the reduction mode (ordered dither or rounding) are fixed per
// instance; every sample follows the same per-sample rule.
template <bool SrcBE, bool DstBE, bool FullScale, bool Dither>
void planar_copy_plane(const DepthPlane &pl)
{
    const unsigned sd = unsigned(pl.sd), dd = unsigned(pl.dd);
    const bool src8 = pl.sd == 8, dst8 = pl.dd == 8;
    for (int i = 0; i < pl.h; i++) {
        // Strides of 16-bit planes are cut to an even number of bytes, so 101 counts as 100 and
        // lines keep to whole samples.
        const uint8_t *s = pl.src + ptrdiff_t(i) * (src8 ? pl.src_stride : pl.src_stride / 2 * 2);
        uint8_t *d = pl.dst + ptrdiff_t(i) * (dst8 ? pl.dst_stride : pl.dst_stride / 2 * 2);
        for (int x = 0; x < pl.w; x++) {
            // The source shift applies to 16-bit containers only; a byte is taken as it is.
            const unsigned v = src8 ? s[x] : read16<SrcBE>(s + 2 * x) >> pl.ss;
            unsigned r;
            if (sd <= dd) {
                const unsigned diff = dd - sd;
                // A plain shift keeps limited-range levels exact: 235 at 8 bits becomes 940 at 10.
                r = v << diff;
                // A full-scale plane must also reach the new maximum, so the top bits are repeated
                // below: from 8 to 10 bits, 255 gives 1020 | 3 = 1023. The shift needs dd to be at
                // most twice sd, which 8 to 16 bits just meets.
                if (FullScale && diff)
                    r |= v >> (2 * sd - dd);
            } else {
                // Between 1 and 8 for a reduction within 8 to 16 bits, so k - 1 stays inside the
                // dither table.
                const unsigned k = sd - dd;
                if (Dither) {
                    const unsigned q = plane_copy_dither[k - 1][i & 7][x & 7];
                    if (FullScale) {
                        // Taking off v >> dd first leaves room for the dither, so the top value
                        // cannot overflow. From 10 to 8 bits, 1023 becomes 1020, and adding 0 to 3
                        // still gives 255; 512 becomes 510 and lands on 127 or 128 depending on
                        // the position.
                        r = (v - (v >> dd) + q) >> k;
                    } else {
                        // Without the scaling, limited-range levels stay put: 940 plus 0 to 3
                        // gives 235 at every position. A sum that reaches 1 << dd is pulled back
                        // by one: 1023 + 1 gives 256, and then 255.
                        const unsigned t = (v + q) >> k;
                        r = t - (t >> dd);
                    }
                } else {
                    // Adds half a step to round to nearest, for both plane classes. From 10 to 8
                    // bits, 941 gives 235 and 942 gives 236; 1023 rounds to 256, which the next
                    // line brings back to 255.
                    const unsigned t = (v + (1u << (k - 1))) >> k;
                    r = t - (t >> dd);
                }
            }
            // Puts the value in its place within the container: with a shift of 6, 940 is stored
            // as 60160.
            r <<= pl.ds;
            if (dst8)
                d[x] = uint8_t(r);
            else
                write16<DstBE>(d + 2 * x, r);
        }
    }
}

using PlaneFn = void (*)(const DepthPlane &);

// Maps the run-time range and dither choices to an instance; the overload below does the same for
// the byte orders. The choice is thus made once per plane and not per sample.
template <bool SrcBE, bool DstBE>
PlaneFn pick_plane_fn(bool full_scale, bool dither)
{
    if (full_scale)
        return dither ? planar_copy_plane<SrcBE, DstBE, true, true>
                      : planar_copy_plane<SrcBE, DstBE, true, false>;
    return dither ? planar_copy_plane<SrcBE, DstBE, false, true>
                  : planar_copy_plane<SrcBE, DstBE, false, false>;
}

PlaneFn pick_plane_fn(bool src_be, bool dst_be, bool full_scale, bool dither)
{
    if (src_be)
        return dst_be ? pick_plane_fn<true, true>(full_scale, dither)
                      : pick_plane_fn<true, false>(full_scale, dither);
    return dst_be ? pick_plane_fn<false, true>(full_scale, dither)
                  : pick_plane_fn<false, false>(full_scale, dither);
}

// Writes one value over a rectangle. The width is in samples, and the byte order matters only for
// wide ones.
void fill_plane(uint8_t *d, int stride, int w, int h, bool wide, bool be, unsigned value)
{
    for (int i = 0; i < h; i++, d += stride) {
        if (!wide) {
            memset(d, int(value), size_t(w));
            continue;
        }
        for (int x = 0; x < w; x++) {
            if (be)
                nx_wb16(d + 2 * x, uint16_t(value));
            else
                nx_wl16(d + 2 * x, uint16_t(value));
        }
    }
}

// Tells whether fill values need 16-bit samples. Depths 8 and 32 answer false.
bool deep_container(int depth)
{
    return depth == 16 || (depth >= 9 && depth <= 14);
}

// Copies h lines of len bytes.  With equal positive strides the padding
// between lines goes along in one block, never past the last line's
// visible bytes; otherwise each line copies its own visible bytes.
void copy_lines(const uint8_t *src, int src_stride, uint8_t *dst, int dst_stride, size_t len,
                int h, bool with_padding = true)
{
    // An empty copy must stop here, since h - 1 below would turn into a huge size for h of 0.
    if (h <= 0 || !len)
        return;
    // A block copy overwrites the destination's padding too, so a caller that passes with_padding
    // as false gets it only when lines have no padding at all.
    if (src_stride == dst_stride && src_stride > 0 && size_t(src_stride) >= len &&
        (with_padding || size_t(src_stride) == len)) {
        // The last line counts only its visible bytes: a stride of 64, a length of 50 and 3 lines
        // copy 178 bytes, not 192.
        memcpy(dst, src, size_t(src_stride) * size_t(h - 1) + len);
        return;
    }
    for (int i = 0; i < h; i++)
        memcpy(dst + ptrdiff_t(i) * dst_stride, src + ptrdiff_t(i) * src_stride, len);
}

}  // namespace

// Here src starts at the band but dst at the top of the picture, so only dst is offset. Padding
// may be copied along when the strides match.
void plane_slice_copy(const uint8_t *src, int src_stride, int src_slice_y, int src_slice_h,
                      int len, uint8_t *dst, int dst_stride)
{
    if (src_slice_h <= 0 || len <= 0)
        return;
    copy_lines(src, src_stride, dst + ptrdiff_t(src_slice_y) * dst_stride, dst_stride,
               size_t(len), src_slice_h);
}

int packed_copy_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                          int src_slice_y, int src_slice_h, uint8_t *const dst[],
                          const int dst_stride[])
{
    // The line length comes from the source format alone, so both formats must have the same pixel
    // size. A length of zero or less copies nothing.
    const int len = nx_image_get_linesize(c->src_format, c->src_w, 0);
    plane_slice_copy(src[0], src_stride[0], src_slice_y, src_slice_h, len, dst[0],
                     dst_stride[0]);
    return src_slice_h;
}

// Handles each destination plane on its own: absent source planes are filled, depth changes go
// through planar_copy_plane, pure byte-order changes are swapped, and the rest is copied.
int planar_copy_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                          int src_slice_y, int src_slice_h, uint8_t *const dst[],
                          const int dst_stride[])
{
    const NXPixFmtDescriptor *S = nx_pix_fmt_desc_get(c->src_format);
    const NXPixFmtDescriptor *T = nx_pix_fmt_desc_get(c->dst_format);
    if (!S || !T || src_slice_h <= 0)
        return src_slice_h > 0 ? src_slice_h : 0;
    const int W = c->src_w, Y = src_slice_y, H = src_slice_h;
    const int a = c->dst_chroma_shift_x, b = c->dst_chroma_shift_y;
    const int s0 = S->comp[0].depth, t0 = T->comp[0].depth;
    const bool src_be = S->flags & NX_PIX_FMT_FLAG_BE, dst_be = T->flags & NX_PIX_FMT_FLAG_BE;
    // U and V share plane 1 in such a destination, which doubles the number of samples per chroma
    // line.
    const bool semi_planar = (T->flags & NX_PIX_FMT_FLAG_PLANAR) &&
                             !(T->flags & NX_PIX_FMT_FLAG_RGB) && T->nb_components > 1 &&
                             T->comp[1].plane == T->comp[2].plane;
    // Also true when both sides have the same depth of 9 to 14 bits, because their byte order or
    // bit position may still differ and planar_copy_plane handles both.
    const bool depth_change = (s0 >= 9 && s0 <= 14) || (t0 >= 9 && t0 <= 14) ||
                              ((s0 == 16) != (t0 == 16));
    const bool dither = c->dither != PXS_DITHER_NONE;

    for (int p = 0; p < 4; p++) {
        // The first null destination plane ends the loop, so planes after it are not written.
        if (!dst[p])
            break;
        // A destination with at most two components has no chroma to write here; the loop goes on
        // to the later planes.
        if (p == 1 && T->nb_components <= 2)
            continue;
        int w = W, y = Y, h = H;
        if (p == 1 || p == 2) {
            // Negating around the shift rounds up, so an odd size keeps its last chroma sample: a
            // width of 5 with a shift of 1 gives 3. The destination's shifts also size the source
            // reads, so both formats must share the same subsampling.
            w = -((-W) >> a);
            y = -((-Y) >> b);
            h = -((-H) >> b);
            if (p == 1 && semi_planar)
                w *= 2;
        }
        if (w <= 0 || h <= 0)
            continue;
        uint8_t *d = dst[p] + ptrdiff_t(y) * dst_stride[p];
        // The component count is checked as well as the pointer, since a gray source or one
        // without alpha may still come with something in that slot.
        const bool fill = !src[p] || (p == 1 && S->nb_components <= 2) ||
                          (p == 3 && S->nb_components <= 3);
        if (fill) {
            const NXComponentDescriptor &tc = T->comp[p];
            if (deep_container(t0)) {
                // Alpha gets its maximum and chroma its midpoint, moved to the format's bit
                // position: at 10 bits 1023 and 512, and with a shift of 6 the midpoint is stored
                // as 32768.
                const unsigned v = (p == 3 ? (1u << tc.depth) - 1 : 1u << (tc.depth - 1))
                                   << tc.shift;
                fill_plane(d, dst_stride[p], w, h, true, dst_be, v);
            } else {
                fill_plane(d, dst_stride[p], w, h, false, false, p == 3 ? 255 : 128);
            }
            continue;
        }
        // Alpha spans the whole code range whatever the colour range; luma does so only for a
        // full-range source, and chroma is treated as shift-only.
        const bool full_scale = p == 3 || (p == 0 && c->src_range);
        if (depth_change) {
            const DepthPlane pl = {src[p], src_stride[p], d, dst_stride[p], w, h,
                                   S->comp[p].depth, S->comp[p].shift, T->comp[p].depth,
                                   T->comp[p].shift};
            pick_plane_fn(src_be, dst_be, full_scale, dither)(pl);
        } else if (s0 == 16 && t0 == 16 && src_be != dst_be) {
            for (int i = 0; i < h; i++) {
                const uint8_t *sl = src[p] + ptrdiff_t(i) * src_stride[p];
                uint8_t *dl = d + ptrdiff_t(i) * dst_stride[p];
                // Reading big-endian and writing native reverses the two bytes on a little-endian
                // machine, which serves both directions of the change.
                for (int x = 0; x < w; x++)
                    nx_wn16(dl + 2 * x, nx_rb16(sl + 2 * x));
            }
        } else if ((S->flags & T->flags & NX_PIX_FMT_FLAG_FLOAT) && src_be != dst_be) {
            for (int i = 0; i < h; i++) {
                const uint8_t *sl = src[p] + ptrdiff_t(i) * src_stride[p];
                uint8_t *dl = d + ptrdiff_t(i) * dst_stride[p];
                for (int x = 0; x < w; x++)
                    nx_wn32(dl + 4 * x, nx_rb32(sl + 4 * x));
            }
        } else {
            // Bytes per sample, judged from component 0; depths other than 16 and 32 reach this
            // point as single bytes.
            const size_t size = s0 == 16 ? 2 : s0 == 32 ? 4 : 1;
            // Padding is left alone here, so bytes of the destination beyond the visible width
            // keep their values.
            copy_lines(src[p], src_stride[p], d, dst_stride[p], size_t(w) * size, h, false);
        }
    }
    return H;
}

// Painting uniform rectangles, copying rectangles and blending translucent
// rectangles and masks on any drawable pixel format, driven by the format's descriptor instead of code per format.
#include "libnxfilter/drawutils.h"

#include <algorithm>
#include <cstring>

#include "libnxfilter/colorspace.h"
#include "libnxutil/csp.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixfmt.h"

namespace {

constexpr uint64_t kAllowedFlags =
    NX_PIX_FMT_FLAG_PLANAR | NX_PIX_FMT_FLAG_RGB | NX_PIX_FMT_FLAG_ALPHA;

bool is_full_range_yuvj(int format)
{
    return format == NX_PIX_FMT_YUVJ420P || format == NX_PIX_FMT_YUVJ422P ||
           format == NX_PIX_FMT_YUVJ444P || format == NX_PIX_FMT_YUVJ411P ||
           format == NX_PIX_FMT_YUVJ440P;
}

// Division by 2^shift rounded up.
inline int ceil_rshift(int v, int shift)
{
    // Relies on the right shift of a negative number rounding down: for v = 5 and shift = 1, -5 >>
    // 1 is -3, so the result is 3.
    return -((-v) >> shift);
}

enum { RED = 0, GREEN, BLUE, ALPHA };

// Intersects the span [*pos, *pos + *len) with [0, limit); returns false when
// nothing is left. *skipped receives how much was cut on the low side. Done in
// 64 bits so that extreme positions and sizes cannot overflow.
bool clip_span(int limit, int *pos, int *len, int *skipped)
{
    int64_t lo = *pos, hi = static_cast<int64_t>(*pos) + *len;
    *skipped = 0;
    if (lo < 0) {
        *skipped = static_cast<int>(std::min<int64_t>(-lo, INT32_MAX));
        lo = 0;
    }
    hi = std::min<int64_t>(hi, limit);
    // Also catches spans that start past the limit and those of zero or negative length; pos and
    // len then keep their old values. For limit 5, pos -3 and len 10, the result is pos 0, len 5
    // and skipped 3.
    if (hi <= lo)
        return false;
    *pos = static_cast<int>(lo);
    *len = static_cast<int>(hi - lo);
    return true;
}

// Splits a span starting at pos of len samples into the part before the next
// chroma boundary, whole chroma units and the part after the last one.
struct SubSpan {
    int head, full, tail;
};

SubSpan split_span(int pos, int len, int shift)
{
    const int mask = (1 << shift) - 1;
    SubSpan s;
    // The distance up to the next multiple of 2^shift, capped for spans that end before it. With
    // pos 3, len 6 and shift 1 this gives head 1, full 2, tail 1; with shift 0 everything is in
    // full.
    s.head = std::min((-pos) & mask, len);
    s.full = (len - s.head) >> shift;
    s.tail = (len - s.head) & mask;
    return s;
}

// Which components and planes a blend touches: alpha only on request.
void blend_extent(const KRDrawContext *draw, int *nb_comp, int *nb_planes)
{
    // Relies on alpha being the last component and, where it has a plane of its own, the last
    // plane. The minimum of 1 keeps packed formats, whose alpha shares plane 0, in the loop.
    const bool skip_alpha = (draw->descriptor->flags & NX_PIX_FMT_FLAG_ALPHA) && !(draw->flags & 1);
    *nb_comp = draw->descriptor->nb_components - skip_alpha;
    *nb_planes = std::max(1, static_cast<int>(draw->plane_count) - skip_alpha);
}

// One sample: d moves toward c by weight a of 2^24 (8 bits) or 2^16 (deeper).
template <bool Deep> inline void blend_sample(uint8_t *d, unsigned c, unsigned a)
{
    // The two weights add up to 0x10001, or 0x1010101 for 8 bits, so blending a colour onto itself
    // changes nothing, and the sum still fits: 0x1010101 * 255 is exactly 2^32 - 1. This holds
    // only while a does not exceed that total.
    if (Deep)
        NX_WL16(d, ((0x10001u - a) * NX_RL16(d) + c * a) >> 16);
    else
        *d = static_cast<uint8_t>(((0x1010101u - a) * *d + c * a) >> 24);
}

// Blends one row of a single component. Edge cells that the rectangle covers only in part get a
// proportional weight: one of two luma columns with shift 1 gives a / 2.
template <bool Deep>
void blend_rect_row(uint8_t *d, int step, unsigned c, unsigned a, int shift, const SubSpan &cols)
{
    if (cols.head) {
        blend_sample<Deep>(d, c, (cols.head * a) >> shift);
        d += step;
    }
    for (int x = 0; x < cols.full; x++, d += step)
        blend_sample<Deep>(d, c, a);
    if (cols.tail)
        blend_sample<Deep>(d, c, (cols.tail * a) >> shift);
}

// Reads mask sample xm of a row, scaled so that the largest value is 255.
inline unsigned mask_sample(const uint8_t *row, unsigned xm, int l2depth)
{
    const unsigned bits = 1u << l2depth, max = (1u << bits) - 1;
    // Samples are packed from the top bit down. With l2depth 1 and xm 5, bit is 10, so the sample
    // is in byte 1, shifted down by 4, and its range 0 to 3 is stretched by 85.
    const unsigned bit = xm << l2depth;
    return ((row[bit >> 3] >> (8 - bits - (bit & 7))) & max) * (255 / max);
}

// Blends one destination row under several lines of the mask. Each destination sample averages the
// mask samples of its cell, and xm is the mask column that moves along with d.
template <bool Deep>
void blend_mask_row(uint8_t *d, int step, unsigned c, unsigned alpha, const uint8_t *mask,
                    int mask_linesize, int l2depth, int rows, int xm, int sx, int sy,
                    const SubSpan &cols)
{
    auto pixel = [&](int width) {
        unsigned t = 0;
        const uint8_t *m = mask;
        for (int y = 0; y < rows; y++, m += mask_linesize)
            for (int x = 0; x < width; x++)
                t += mask_sample(m, static_cast<unsigned>(xm + x), l2depth);
        // Divides by the full cell size even for a partial cell, so that mask samples outside
        // count as zero and edges fade. The average stays within 255, which the scaling of alpha
        // in kr_draw_blend_mask depends on.
        blend_sample<Deep>(d, c, (t >> (sx + sy)) * alpha);
        xm += width;
        d += step;
    };
    if (cols.head)
        pixel(cols.head);
    for (int x = 0; x < cols.full; x++)
        pixel(1 << sx);
    if (cols.tail)
        pixel(cols.tail);
}

inline unsigned colour_value(const KRDrawColor *color, const NXComponentDescriptor &comp)
{
    return comp.depth > 8 ? color->plane_bytes[comp.plane].u16[comp.offset / 2]
                          : color->plane_bytes[comp.plane].u8[comp.offset];
}

template <bool Deep>
void blend_rect_plane(const KRDrawContext *draw, const KRDrawColor *color, uint8_t *dst,
                      int linesize, int plane, int nb_comp, int x0, int y0, int w, int h,
                      unsigned alpha)
{
    const int sx = draw->shift_x[plane], sy = draw->shift_y[plane];
    const int step = draw->pixel_bytes[plane];
    const SubSpan cols = split_span(x0, w, sx), rows = split_span(y0, h, sy);
    uint8_t *p0 = dst + static_cast<ptrdiff_t>(y0 >> sy) * linesize +
                  static_cast<ptrdiff_t>(x0 >> sx) * step;
    for (int i = 0; i < nb_comp; i++) {
        const NXComponentDescriptor &comp = draw->descriptor->comp[i];
        if (comp.plane != plane)
            continue;
        const unsigned c = colour_value(color, comp);
        uint8_t *p = p0 + comp.offset;
        if (rows.head) {
            // With a vertical shift of 1, a partial row covers one of two luma lines, hence half
            // the weight; a corner cell is halved again through cols.
            blend_rect_row<Deep>(p, step, c, alpha >> 1, sx, cols);
            p += linesize;
        }
        for (int y = 0; y < rows.full; y++, p += linesize)
            blend_rect_row<Deep>(p, step, c, alpha, sx, cols);
        if (rows.tail)
            blend_rect_row<Deep>(p, step, c, alpha >> 1, sx, cols);
    }
}

template <bool Deep>
void blend_mask_plane(const KRDrawContext *draw, const KRDrawColor *color, uint8_t *dst,
                      int linesize, int plane, int nb_comp, int x0, int y0, int w, int h,
                      unsigned alpha, const uint8_t *mask, int mask_linesize, int l2depth, int xm0)
{
    const int sx = draw->shift_x[plane], sy = draw->shift_y[plane];
    const int step = draw->pixel_bytes[plane];
    const SubSpan cols = split_span(x0, w, sx), rows = split_span(y0, h, sy);
    uint8_t *p0 = dst + static_cast<ptrdiff_t>(y0 >> sy) * linesize +
                  static_cast<ptrdiff_t>(x0 >> sx) * step;
    for (int i = 0; i < nb_comp; i++) {
        const NXComponentDescriptor &comp = draw->descriptor->comp[i];
        if (comp.plane != plane)
            continue;
        const unsigned c = colour_value(color, comp);
        uint8_t *p = p0 + comp.offset;
        // Restarts at the first mask line for each component, then advances by as many mask lines
        // as each destination row covers: rows.head or 1 << sy.
        const uint8_t *m = mask;
        if (rows.head) {
            blend_mask_row<Deep>(p, step, c, alpha, m, mask_linesize, l2depth, rows.head, xm0, sx,
                                 sy, cols);
            p += linesize;
            m += static_cast<ptrdiff_t>(rows.head) * mask_linesize;
        }
        for (int y = 0; y < rows.full; y++, p += linesize) {
            blend_mask_row<Deep>(p, step, c, alpha, m, mask_linesize, l2depth, 1 << sy, xm0, sx,
                                 sy, cols);
            m += static_cast<ptrdiff_t>(mask_linesize) << sy;
        }
        if (rows.tail)
            blend_mask_row<Deep>(p, step, c, alpha, m, mask_linesize, l2depth, rows.tail, xm0, sx,
                                 sy, cols);
    }
}

// Fills map with plane numbers for planar formats and with positions inside the pixel for packed
// ones, counted in samples and not bytes. The map is valid only when 0 is returned, as a packed
// format can fail after some entries are written.
int component_map_from_desc(const NXPixFmtDescriptor *desc, uint8_t map[4], int pix_fmt)
{
    const bool has_alpha = desc->flags & NX_PIX_FMT_FLAG_ALPHA;
    if (desc->flags & (NX_PIX_FMT_FLAG_PAL | NX_PIX_FMT_FLAG_BITSTREAM | NX_PIX_FMT_FLAG_HWACCEL |
                       NX_PIX_FMT_FLAG_BAYER | NX_PIX_FMT_FLAG_XYZ))
        return NXERROR(EINVAL);
    // Gray and gray-with-alpha have no three colour components to map.
    if (desc->nb_components != 3 + has_alpha)
        return NXERROR(EINVAL);
    if (desc->flags & NX_PIX_FMT_FLAG_PLANAR) {
        if (nx_pix_fmt_count_planes(pix_fmt) != desc->nb_components)
            return NXERROR(EINVAL);
        // Component order is R, G, B or Y, U, V, whatever the storage order: planes stored as G,
        // B, R give 2, 0, 1, with 3 filled in for a missing alpha.
        map[RED] = static_cast<uint8_t>(desc->comp[0].plane);
        map[GREEN] = static_cast<uint8_t>(desc->comp[1].plane);
        map[BLUE] = static_cast<uint8_t>(desc->comp[2].plane);
        map[ALPHA] = has_alpha ? static_cast<uint8_t>(desc->comp[3].plane) : 3;
    } else {
        int had0 = 0;
        unsigned depthb = 0;
        for (int i = 0; i < desc->nb_components; i++) {
            // All components must share one sample size and sit on it.
            const unsigned db = (desc->comp[i].depth + 7) / 8;
            const unsigned pos = desc->comp[i].offset / db;
            if (depthb && depthb != db)
                return NXERROR(ENOSYS);
            if (desc->comp[i].offset % db)
                return NXERROR(ENOSYS);
            had0 |= pos == 0;
            map[i] = static_cast<uint8_t>(pos);
            depthb = db;
        }
        // Without alpha the fourth entry still gets a slot: components at 0, 1, 2 give 3, and
        // components at 1, 2, 3 give 0, the padding in front.
        if (desc->nb_components == 3)
            map[ALPHA] = had0 ? 3 : 0;
    }
    nx_assert0(map[RED] != map[GREEN]);
    nx_assert0(map[GREEN] != map[BLUE]);
    nx_assert0(map[BLUE] != map[RED]);
    nx_assert0(map[RED] != map[ALPHA]);
    nx_assert0(map[GREEN] != map[ALPHA]);
    nx_assert0(map[BLUE] != map[ALPHA]);
    return 0;
}

} // namespace

// Checks that the format can be painted by repeating one pixel pattern per plane, resolves
// unspecified colour settings and fills draw. The context is written only after the checks have
// passed, so a failed call leaves it as it was.
int kr_draw_context_init(KRDrawContext *draw, int format, int csp, int range, int alpha_mode,
                         unsigned flags)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(format);
    if (!desc || !desc->name)
        return NXERROR(EINVAL);
    if (desc->flags & ~kAllowedFlags)
        return NXERROR(ENOSYS);

    const bool rgb = desc->flags & NX_PIX_FMT_FLAG_RGB;
    const NXLumaCoefficients *luma = nullptr;
    if (rgb) {
        if (csp == NXCOL_SPC_UNSPECIFIED)
            csp = NXCOL_SPC_RGB;
    } else {
        if (csp == NXCOL_SPC_UNSPECIFIED)
            csp = NXCOL_SPC_SMPTE170M;
        luma = nx_csp_luma_coeffs_from_csp(csp);
        if (!luma)
            return NXERROR(EINVAL);
    }

    // Must follow the colour space defaults, because it tests the resolved csp: RGB becomes full
    // range and ordinary YUV limited range.
    if (range == NXCOL_RANGE_UNSPECIFIED)
        range = is_full_range_yuvj(format) || csp == NXCOL_SPC_RGB ? NXCOL_RANGE_JPEG
                                                                   : NXCOL_RANGE_MPEG;
    if (range != NXCOL_RANGE_MPEG && range != NXCOL_RANGE_JPEG)
        return NXERROR(EINVAL);

    unsigned nb_planes = 0;
    int pixelstep[4] = {0, 0, 0, 0};
    int depthb = 0;
    for (int i = 0; i < desc->nb_components; i++) {
        const NXComponentDescriptor *c = &desc->comp[i];
        const int db = (c->depth + 7) / 8;
        if (c->depth < 8 || c->depth > 16)
            return NXERROR(ENOSYS);
        if (c->plane >= 4)
            return NXERROR(ENOSYS);
        // Bits at the top of their unit are fine as long as the unit is whole bytes.
        if (c->shift && (c->depth + c->shift) & 7)
            return NXERROR(ENOSYS);
        // All components must have the same byte size, because the blend functions choose 8 or 16
        // bits from component 0 alone.
        if (depthb && depthb != db)
            return NXERROR(ENOSYS);
        if (db * (c->offset + 1) > 16)
            return NXERROR(ENOSYS);
        if (c->offset % db)
            return NXERROR(ENOSYS);
        // A plane with differently spaced components (4:2:2 packed) cannot be filled by repetition.
        if (pixelstep[c->plane] != 0 && pixelstep[c->plane] != c->step)
            return NXERROR(ENOSYS);
        if (c->step > 7)
            return NXERROR(ENOSYS);
        pixelstep[c->plane] = c->step;
        depthb = db;
        nb_planes = std::max(nb_planes, static_cast<unsigned>(c->plane + 1));
    }

    memset(draw, 0, sizeof(*draw));
    draw->descriptor = desc;
    draw->pixel_format = format;
    draw->plane_count = nb_planes;
    draw->color_range = range;
    draw->flags = flags;
    draw->color_space = csp;
    draw->alpha_mode = alpha_mode;
    memcpy(draw->pixel_bytes, pixelstep, sizeof(pixelstep));
    // Planes 0 and 3 keep the zero shift from the memset, since luma and alpha are at full
    // resolution.
    draw->shift_x[1] = draw->shift_x[2] = desc->log2_chroma_w;
    draw->shift_y[1] = draw->shift_y[2] = desc->log2_chroma_h;
    draw->shift_x_max = desc->log2_chroma_w;
    draw->shift_y_max = desc->log2_chroma_h;
    if (luma)
        kr_rgb2yuv_matrix_from_luma(luma, draw->rgb_to_yuv);
    return 0;
}

int kr_draw_context_init_from_link(KRDrawContext *draw, const NXFilterLink *link, unsigned flags)
{
    return kr_draw_context_init(draw, link->format, link->colorspace, link->color_range,
                                link->alpha_mode, flags);
}

int kr_draw_context_init_format(KRDrawContext *draw, int format, unsigned flags)
{
    return kr_draw_context_init(draw, format, NXCOL_SPC_UNSPECIFIED, NXCOL_RANGE_UNSPECIFIED,
                                NX_ALPHA_MODE_UNSPECIFIED, flags);
}

void kr_draw_set_color(const KRDrawContext *draw, KRDrawColor *color, const uint8_t rgba[4])
{
    const NXPixFmtDescriptor *desc = draw->descriptor;
    // Lets a caller pass color->rgba itself to recompute the colour for another context; memcpy
    // must not be given overlapping ranges.
    if (rgba != color->rgba)
        memcpy(color->rgba, rgba, sizeof(color->rgba));
    // Bytes that belong to no component, such as padding in a packed pixel, are painted as zero.
    memset(color->plane_bytes, 0, sizeof(color->plane_bytes));

    double rgb[3] = {color->rgba[0] / 255.0, color->rgba[1] / 255.0, color->rgba[2] / 255.0};
    const double a = color->rgba[3] / 255.0;
    if (draw->alpha_mode == NX_ALPHA_MODE_PREMULTIPLIED)
        for (double &v : rgb)
            v *= a;

    const bool is_rgb = desc->flags & NX_PIX_FMT_FLAG_RGB;
    double c[4];
    if (is_rgb) {
        c[0] = rgb[0];
        c[1] = rgb[1];
        c[2] = rgb[2];
    } else {
        kr_matrix3x3_apply(c, rgb, draw->rgb_to_yuv);
    }
    c[3] = a;

    if (draw->color_range == NXCOL_RANGE_MPEG) {
        // Limited range maps 0 to 1 onto 16 to 235 of 255, and chroma from -0.5 to 0.5 onto 16 to
        // 240. White thus has luma 219/255 + 16/255 and ends as 235 in 8 bits; alpha in c[3] is
        // not compressed.
        c[0] = c[0] * (219.0 / 255.0) + 16.0 / 255.0;
        for (int i = 1; i < 3; i++)
            c[i] = is_rgb ? c[i] * (219.0 / 255.0) + 16.0 / 255.0
                          : c[i] * (224.0 / 255.0) + 128.0 / 255.0;
    } else if (!is_rgb) {
        c[1] += 0.5;
        c[2] += 0.5;
    }
    if (desc->nb_components <= 2) // gray with alpha: the second component is alpha
        c[1] = a;

    for (int i = 0; i < desc->nb_components; i++) {
        const NXComponentDescriptor *comp = &desc->comp[i];
        // Scales to the depth plus the shift, so a 10-bit sample in the top of a 16-bit unit uses
        // 65535 and needs no separate shift; adding 0.5 below rounds to nearest.
        const double scale = static_cast<double>((1 << (comp->depth + comp->shift)) - 1);
        const int value = static_cast<int>(scale * c[i] + 0.5);
        if (comp->depth > 8)
            color->plane_bytes[comp->plane].u16[comp->offset / 2] = static_cast<uint16_t>(value);
        else
            color->plane_bytes[comp->plane].u8[comp->offset] = static_cast<uint8_t>(value);
    }
}

// Nothing is clipped here, so the rectangle must lie inside the picture. Subsampled positions
// round down and sizes round up: y = 3, h = 1 with shift 1 paints chroma row 1, which luma row 2
// shares.
void kr_draw_fill_rect(const KRDrawContext *draw, const KRDrawColor *color, uint8_t *dst[],
                       const int dst_linesize[], int x, int y, int w, int h)
{
    for (unsigned p = 0; p < draw->plane_count; p++) {
        const int hp = ceil_rshift(h, draw->shift_y[p]);
        if (!hp)
            return;
        const int wp = ceil_rshift(w, draw->shift_x[p]);
        const int pb = draw->pixel_bytes[p];
        uint8_t *p0 = dst[p] + static_cast<ptrdiff_t>(y >> draw->shift_y[p]) * dst_linesize[p] +
                      static_cast<ptrdiff_t>(x >> draw->shift_x[p]) * pb;
        uint8_t *row = p0;
        for (int i = 0; i < wp; i++, row += pb)
            memcpy(row, color->plane_bytes[p].u8, pb);
        uint8_t *line = p0;
        for (int j = 1; j < hp; j++) {
            line += dst_linesize[p];
            memcpy(line, p0, static_cast<size_t>(wp) * pb);
        }
    }
}

// Both images must have the format of draw, and their rectangles must not overlap, because rows
// are copied with memcpy. Nothing is clipped, and w must not be negative, since the row size is
// unsigned.
void kr_draw_copy_rect(const KRDrawContext *draw, uint8_t *dst[], const int dst_linesize[],
                       uint8_t *const src[], const int src_linesize[], int dst_x, int dst_y,
                       int src_x, int src_y, int w, int h)
{
    for (unsigned p = 0; p < draw->plane_count; p++) {
        const int hp = ceil_rshift(h, draw->shift_y[p]);
        if (hp <= 0)
            continue;
        const int pb = draw->pixel_bytes[p];
        const size_t wp = static_cast<size_t>(ceil_rshift(w, draw->shift_x[p])) * pb;
        const uint8_t *s = src[p] +
                           static_cast<ptrdiff_t>(src_y >> draw->shift_y[p]) * src_linesize[p] +
                           static_cast<ptrdiff_t>(src_x >> draw->shift_x[p]) * pb;
        uint8_t *d = dst[p] + static_cast<ptrdiff_t>(dst_y >> draw->shift_y[p]) * dst_linesize[p] +
                     static_cast<ptrdiff_t>(dst_x >> draw->shift_x[p]) * pb;
        for (int y = 0; y < hp; y++, s += src_linesize[p], d += dst_linesize[p])
            memcpy(d, s, wp);
    }
}

void kr_draw_blend_rect(const KRDrawContext *draw, const KRDrawColor *color, uint8_t *dst[],
                        const int dst_linesize[], int dst_w, int dst_h, int x0, int y0, int w,
                        int h)
{
    int skip_x, skip_y;
    if (!color->rgba[3] || !clip_span(dst_w, &x0, &w, &skip_x) ||
        !clip_span(dst_h, &y0, &h, &skip_y))
        return;
    int nb_comp, nb_planes;
    blend_extent(draw, &nb_comp, &nb_planes);
    const bool deep = draw->descriptor->comp[0].depth > 8;
    // Spreads alpha 0 to 255 over the weight range: 255 gives 0x10001 in the deep case and
    // 0x1010101 - 2 for 8 bits, never above the total that blend_sample allows.
    const unsigned alpha = deep ? 0x101u * color->rgba[3] + 2 : 0x10203u * color->rgba[3] + 2;
    for (int p = 0; p < nb_planes; p++) {
        if (deep)
            blend_rect_plane<true>(draw, color, dst[p], dst_linesize[p], p, nb_comp, x0, y0, w, h,
                                   alpha);
        else
            blend_rect_plane<false>(draw, color, dst[p], dst_linesize[p], p, nb_comp, x0, y0, w,
                                    h, alpha);
    }
}

void kr_draw_blend_mask(const KRDrawContext *draw, const KRDrawColor *color, uint8_t *dst[],
                        const int dst_linesize[], int dst_w, int dst_h, const uint8_t *mask,
                        int mask_linesize, int mask_w, int mask_h, int l2depth,
                        unsigned endianness, int x0, int y0)
{
    (void)endianness;
    int skip_x, skip_y;
    if (!color->rgba[3] || l2depth < 0 || l2depth > 3 || !clip_span(dst_w, &x0, &mask_w, &skip_x) ||
        !clip_span(dst_h, &y0, &mask_h, &skip_y))
        return;
    // Lines cut off at the top can be skipped by pointer, but cut columns may end inside a byte,
    // so skip_x is passed on as the first mask column.
    mask += static_cast<ptrdiff_t>(skip_y) * mask_linesize;
    int nb_comp, nb_planes;
    blend_extent(draw, &nb_comp, &nb_planes);
    const bool deep = draw->descriptor->comp[0].depth > 8;
    // This alpha is later multiplied by a mask value of up to 255, so it is scaled down to match.
    // At 255 the 8-bit case gives 0x10203, and 0x10203 * 255 is 0x1010101 - 4, still in range.
    const unsigned alpha =
        deep ? (0x101u * color->rgba[3] + 2) >> 8 : (0x10307u * color->rgba[3] + 3) >> 8;
    for (int p = 0; p < nb_planes; p++) {
        if (deep)
            blend_mask_plane<true>(draw, color, dst[p], dst_linesize[p], p, nb_comp, x0, y0, mask_w,
                                   mask_h, alpha, mask, mask_linesize, l2depth, skip_x);
        else
            blend_mask_plane<false>(draw, color, dst[p], dst_linesize[p], p, nb_comp, x0, y0,
                                    mask_w, mask_h, alpha, mask, mask_linesize, l2depth, skip_x);
    }
}

int kr_draw_round_to_subsampling(const KRDrawContext *draw, int direction, int round, int value)
{
    const int shift = direction ? draw->shift_y_max : draw->shift_x_max;
    if (!shift)
        return value;
    // A negative round goes down, zero to the nearest and a positive one up. With shift 2, 5
    // becomes 4, 4 and 8; a tie such as 6 goes up to 8 when rounding to nearest.
    if (round >= 0)
        value += round ? (1 << shift) - 1 : 1 << (shift - 1);
    return (value >> shift) << shift;
}

NXFilterFormats *kr_draw_supported_formats(unsigned flags)
{
    NXFilterFormats *fmts = nullptr;
    KRDrawContext draw;
    // Tries the format numbers up to the first without a descriptor. The init only stores flags,
    // so they do not change the list; a null result can also mean that no format qualified.
    for (int i = 0; nx_pix_fmt_desc_get(i); i++)
        if (kr_draw_context_init_format(&draw, i, flags) >= 0 && kr_formats_add_value(&fmts, i) < 0)
            return nullptr; // the failed append has dropped the list
    return fmts;
}

int kr_rgba_component_map(uint8_t map[4], int pix_fmt)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pix_fmt);
    if (!desc || !(desc->flags & NX_PIX_FMT_FLAG_RGB))
        return NXERROR(EINVAL);
    return component_map_from_desc(desc, map, pix_fmt);
}

// Uses the same four slots for Y, U, V and alpha, in that order, and refuses RGB formats.
int kr_yuva_component_map(uint8_t map[4], int pix_fmt)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pix_fmt);
    if (!desc || (desc->flags & NX_PIX_FMT_FLAG_RGB))
        return NXERROR(EINVAL);
    return component_map_from_desc(desc, map, pix_fmt);
}

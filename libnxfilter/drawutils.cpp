// Painting uniform rectangles and copying rectangles on any drawable pixel
// format, driven by the format's descriptor instead of code per format.
#include "libnxfilter/drawutils.h"

#include <algorithm>
#include <cstring>

#include "libnxfilter/colorspace.h"
#include "libnxutil/csp.h"
#include "libnxutil/error.h"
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
    return -((-v) >> shift);
}

enum { RED = 0, GREEN, BLUE, ALPHA };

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
    if (rgba != color->rgba)
        memcpy(color->rgba, rgba, sizeof(color->rgba));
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
        const double scale = static_cast<double>((1 << (comp->depth + comp->shift)) - 1);
        const int value = static_cast<int>(scale * c[i] + 0.5);
        if (comp->depth > 8)
            color->plane_bytes[comp->plane].u16[comp->offset / 2] = static_cast<uint16_t>(value);
        else
            color->plane_bytes[comp->plane].u8[comp->offset] = static_cast<uint8_t>(value);
    }
}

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

int kr_draw_round_to_subsampling(const KRDrawContext *draw, int direction, int round, int value)
{
    const int shift = direction ? draw->shift_y_max : draw->shift_x_max;
    if (!shift)
        return value;
    if (round >= 0)
        value += round ? (1 << shift) - 1 : 1 << (shift - 1);
    return (value >> shift) << shift;
}

NXFilterFormats *kr_draw_supported_formats(unsigned flags)
{
    NXFilterFormats *fmts = nullptr;
    KRDrawContext draw;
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

int kr_yuva_component_map(uint8_t map[4], int pix_fmt)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(pix_fmt);
    if (!desc || (desc->flags & NX_PIX_FMT_FLAG_RGB))
        return NXERROR(EINVAL);
    return component_map_from_desc(desc, map, pix_fmt);
}

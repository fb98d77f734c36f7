// Slices (windows of lines, one of them a ring) and the line stages of the
// classic scaler that read, convert and horizontally scale source lines.
#include <algorithm>
#include <cstring>

#include "libnxutil/half2float.h"
#include "libnxutil/mem.h"
#include "libpxscale/pxscale_internal.h"
#include "libpxscale/x86/scale_x86.h"

namespace {

// Builds and runs the line pipeline that carries source lines through optional gamma and format
// conversion into a ring of horizontally scaled lines, from which the vertical stages write the
// destination. pxs_init_line_stages lays out the slices in the order source, optional converted
// lines, ring, destination, and chains stages that share them. A stage finds a line by subtracting
// the plane's first_line from its number, so these windows must be right before it runs.
// pxs_slice_init_from_planes points a slice at existing planes, and pxs_slice_rotate moves the
// ring window forward. pxs_free_line_stages releases the whole set, a partly built one included.
struct GammaInstance {
    // Borrowed from the scaler context. Freeing the stage releases this small struct and leaves
    // the table alone.
    uint16_t *table;
};

// State of the luma and chroma convert stages, one instance for each stage.
struct ConvertInstance {
    // Holds either the YUV palette or, for a source without a palette, the RGB-to-YUV coefficients
    // cast to this type. The reader that receives it must know which it gets.
    uint32_t *palette;
};

// Filter data of one horizontal scaling stage. The arrays belong to the context, and a fast scaler
// uses xinc in place of the other three fields.
struct HScaleInstance {
    int16_t *coeffs;
    int32_t *pos;
    int filter_size;
    int xinc;
};

int64_t align16(int64_t v)
{
    // Adding 15 and clearing the low four bits rounds up: 266 becomes 272, and 272 stays 272.
    return (v + 15) & ~int64_t(15);
}

int chroma_ceil(int v, int shift)
{
    // The arithmetic shift of a negative number rounds down, so the double negation rounds up: v =
    // 5 and shift 1 give 3. A plain shift would lose the last chroma column of an odd width.
    return -((-v) >> shift);
}

// Line arrays: n entries, 3n for a ring (the second third repeats the
// first, the last third is scratch).
int alloc_slice(PXSlice *s, int format, int luma_lines, int chroma_lines, int h_shift, int v_shift,
                int ring)
{
    // Allocates just the pointer arrays. The lines themselves come from pxs_slice_alloc_lines or
    // from planes attached later. On failure the arrays made so far stay in place for free_slice.
    s->format = format;
    s->h_chr_shift = h_shift;
    s->v_chr_shift = v_shift;
    s->is_ring = ring;
    const int mult = ring ? 3 : 1;
    for (int i = 0; i < 4; i++) {
        const int n = (i == 1 || i == 2) ? chroma_lines : luma_lines;
        s->plane[i].available_lines = n;
        // The extra byte keeps the request above zero when a plane has no lines. Zeroed entries
        // matter too, since freeing a partly filled slice walks over them.
        s->plane[i].line =
            static_cast<uint8_t **>(nx_mallocz(sizeof(uint8_t *) * size_t(n) * mult + 1));
        if (!s->plane[i].line)
            return -12;
        s->plane[i].scratch = ring ? s->plane[i].line + 2 * size_t(n) : nullptr;
    }
    return 0;
}

void free_slice(PXSlice *s)
{
    // The lines must go first, because they are reached through the arrays freed below. Slices
    // that point into outside planes have owns_lines at zero, so those planes are not freed here.
    if (s->owns_lines)
        pxs_slice_free_lines(s);
    for (PXSlicePlane &p : s->plane) {
        nx_freep(&p.line);
        p.scratch = nullptr;
    }
}

// Ring sizes: the largest window of source lines any output line needs.
void ring_sizes(const PXScaler *c, int *luma, int *chroma)
{
    const int ls = c->vfilter_luma_size, cs = c->vfilter_chroma_size;
    const int s = c->src_chroma_shift_y;
    // Both sizes start at the filter length and end at no less than the filter length plus 4. The
    // loop raises them where luma and chroma windows end at different source lines.
    int l = ls, ch = cs;
    for (int y = 0; y < c->dst_h; y++) {
        const int cy = int(int64_t(y) * c->chr_dst_h / c->dst_h);
        // next is the last source line this output line needs, in luma lines. With luma position
        // 10, chroma position 4, both filters 4 long and s = 1, luma ends at 13 and chroma at 7 *
        // 2 = 14, so next is 14.
        int next = std::max(c->vfilter_luma_pos[y] + ls - 1,
                            (c->vfilter_chroma_pos[cy] + cs - 1) * (1 << s));
        // Rounding down to a multiple of the chroma step lets next be shifted to a chroma line
        // without a remainder.
        next &= ~((1 << s) - 1);
        l = std::max(l, next - c->vfilter_luma_pos[y]);
        ch = std::max(ch, (next >> s) - c->vfilter_chroma_pos[cy]);
    }
    *luma = std::max(l, ls + 4);
    *chroma = std::max(ch, cs + 4);
}

// Gives the ring a constant mid-level before use. When no chroma scaling stage runs,
// process_chroma_none exposes these lines unwritten, so the vertical stages read this fill as
// chroma.
void fill_ring_neutral(PXSlice *s, int line_size, int dst_bits)
{
    for (int i = 0; i < 4; i++) {
        const PXSlicePlane &p = s->plane[i];
        for (int j = 0; j < p.available_lines; j++) {
            uint8_t *line = p.line[j];
            if (dst_bits > 15) {
                auto *w = reinterpret_cast<int32_t *>(line);
                // The loop writes one element more than line_size holds. It lands in the 16 bytes
                // of padding that pxs_slice_alloc_lines leaves behind each line, so that padding
                // must not shrink.
                for (int k = 0; k < line_size / 4 + 1; k++)
                    w[k] = 1 << 18;
            } else {
                auto *w = reinterpret_cast<int16_t *>(line);
                for (int k = 0; k < line_size / 2 + 1; k++)
                    w[k] = 1 << 14;
            }
        }
    }
}

// ---------------------------------------------------------------- stages

int process_gamma(PXScaler *, PXLineStage *st, int y0, int n)
{
    // Maps three of the four 16-bit samples of a pixel through the table and leaves the fourth as
    // it is. The lines are changed in place, so a second pass over the same lines would apply the
    // table twice.
    const uint16_t *table = static_cast<GammaInstance *>(st->instance)->table;
    PXSlice *s = st->src;
    for (int k = 0; k < n; k++) {
        auto *px = reinterpret_cast<uint16_t *>(s->plane[0].line[y0 + k - s->plane[0].first_line]);
        for (int x = 0; x < s->width; x++) {
            px[4 * x] = table[px[4 * x]];
            px[4 * x + 1] = table[px[4 * x + 1]];
            px[4 * x + 2] = table[px[4 * x + 2]];
        }
    }
    return n;
}

int process_luma_convert(PXScaler *c, PXLineStage *st, int y0, int n)
{
    uint32_t *pal = static_cast<ConvertInstance *>(st->instance)->palette;
    PXSlice *in = st->src, *out = st->dst;
    const int w = in->width;
    const int s = in->v_chr_shift;
    // The converted slice is no ring: a call replaces its window and stores its lines from index
    // 0. n therefore must not exceed the slice's available lines.
    for (int i : {0, 3}) {
        out->plane[i].first_line = y0;
        out->plane[i].line_count = n;
    }
    for (int k = 0; k < n; k++) {
        const int p0 = y0 + k - in->plane[0].first_line;
        const int p1 = ((y0 + k) >> s) - in->plane[1].first_line;
        const uint8_t *src[4] = {in->plane[0].line[p0], in->plane[1].line[p1],
                                 in->plane[2].line[p1], in->plane[3].line[p0]};
        uint8_t *dst = out->plane[0].line[k];
        // The plain reader wins when both are set. If neither is, the output line keeps its old
        // content, which can happen when just an alpha reader made this stage exist.
        if (c->luma_reader)
            c->luma_reader(dst, src[0], src[1], src[2], w, pal, c->reader_opaque);
        else if (c->planar_luma_reader)
            c->planar_luma_reader(dst, src, w, c->rgb_to_yuv_coeffs, c->reader_opaque);
        if (st->alpha) {
            uint8_t *adst = out->plane[3].line[k];
            if (c->alpha_reader)
                c->alpha_reader(adst, src[3], src[1], src[2], w, pal, c->reader_opaque);
            else if (c->planar_alpha_reader)
                c->planar_alpha_reader(adst, src, w, nullptr, c->reader_opaque);
        }
    }
    return n;
}

// Here y0 and n count chroma lines, unlike in the luma stages. As there, the output window is
// replaced and filled from index 0.
int process_chroma_convert(PXScaler *c, PXLineStage *st, int y0, int n)
{
    uint32_t *pal = static_cast<ConvertInstance *>(st->instance)->palette;
    PXSlice *in = st->src, *out = st->dst;
    const int s = in->v_chr_shift;
    const int cw = chroma_ceil(in->width, in->h_chr_shift);
    for (int i : {1, 2}) {
        out->plane[i].first_line = y0;
        out->plane[i].line_count = n;
    }
    const int p0 = (y0 - (in->plane[0].first_line >> s)) << s;
    const int p1 = y0 - in->plane[1].first_line;
    for (int k = 0; k < n; k++) {
        const uint8_t *src[4] = {in->plane[0].line[p0 + k], in->plane[1].line[p1 + k],
                                 in->plane[2].line[p1 + k], in->plane[3].line[p0 + k]};
        uint8_t *du = out->plane[1].line[k];
        uint8_t *dv = out->plane[2].line[k];
        if (c->chroma_reader)
            c->chroma_reader(du, dv, src[0], src[1], src[2], cw, pal, c->reader_opaque);
        else if (c->planar_chroma_reader)
            c->planar_chroma_reader(du, dv, src, cw, c->rgb_to_yuv_coeffs, c->reader_opaque);
    }
    return n;
}

int process_luma_hscale(PXScaler *c, PXLineStage *st, int y0, int n)
{
    const HScaleInstance *h = static_cast<HScaleInstance *>(st->instance);
    PXSlice *in = st->src, *out = st->dst;
    const int dw = out->width, sw = in->width;
    for (int k = 0; k < n; k++) {
        for (int i : {0, 3}) {
            // Plane 3 comes second, so leaving the loop here skips alpha alone.
            if (i == 3 && !st->alpha)
                break;
            const uint8_t *src = in->plane[i].line[y0 + k - in->plane[i].first_line];
            // The line index may run up to twice the ring size, as the second third of the array
            // repeats the first. Beyond that lies the scratch part, so the ring must be rotated in
            // time.
            auto *dst =
                reinterpret_cast<int16_t *>(out->plane[i].line[y0 + k - out->plane[i].first_line]);
            if (c->hscale_fast_luma)
                c->hscale_fast_luma(c, dst, dw, src, sw, h->xinc);
            else
                c->hscale_luma(c, dst, dw, src, h->coeffs, h->pos, h->filter_size);
            // The level conversion applies to luma only; alpha keeps the scaled values.
            if (i == 0 && c->luma_convert)
                c->luma_convert(dst, dw, c->lum_conv_mul, c->lum_conv_offset);
            // The count grows line by line while first_line stays put. Moving the window is left
            // to pxs_slice_rotate.
            out->plane[i].line_count++;
        }
    }
    return n;
}

int process_chroma_hscale(PXScaler *c, PXLineStage *st, int y0, int n)
{
    const HScaleInstance *h = static_cast<HScaleInstance *>(st->instance);
    PXSlice *in = st->src, *out = st->dst;
    const int sw = chroma_ceil(in->width, in->h_chr_shift);
    // The input width uses the source's chroma shift and the output width the ring's, which was
    // set from the destination format. This is where the horizontal subsampling changes.
    const int dw = chroma_ceil(out->width, out->h_chr_shift);
    for (int k = 0; k < n; k++) {
        const uint8_t *su = in->plane[1].line[y0 + k - in->plane[1].first_line];
        const uint8_t *sv = in->plane[2].line[y0 + k - in->plane[2].first_line];
        auto *du =
            reinterpret_cast<int16_t *>(out->plane[1].line[y0 + k - out->plane[1].first_line]);
        auto *dv =
            reinterpret_cast<int16_t *>(out->plane[2].line[y0 + k - out->plane[2].first_line]);
        // The fast routine takes both chroma planes in one call, the filter-based one is run once
        // per plane.
        if (c->hscale_fast_chroma) {
            c->hscale_fast_chroma(c, du, dv, dw, su, sv, sw, h->xinc);
        } else {
            c->hscale_chroma(c, du, dw, su, h->coeffs, h->pos, h->filter_size);
            c->hscale_chroma(c, dv, dw, sv, h->coeffs, h->pos, h->filter_size);
        }
        if (c->chroma_convert)
            c->chroma_convert(du, dv, dw, c->chr_conv_mul, c->chr_conv_offset);
        out->plane[1].line_count++;
        out->plane[2].line_count++;
    }
    return n;
}

int process_chroma_none(PXScaler *, PXLineStage *st, int y0, int n)
{
    for (int i : {1, 2}) {
        PXSlicePlane &p = st->dst->plane[i];
        p.first_line = y0 + n - p.available_lines;
        p.line_count = p.available_lines;
    }
    return 0;
}

// Zeroed memory with no constructor run, so T must be a plain struct. pxs_free_line_stages later
// frees it through the stage's instance pointer.
template <typename T>
T *new_instance()
{
    return static_cast<T *>(nx_mallocz(sizeof(T)));
}

int hscale_stage(PXLineStage *st, PXSlice *in, PXSlice *out, int16_t *coeffs, int32_t *pos,
                 int filter_size, int xinc, PXStageProcessFn fn, bool alpha)
{
    auto *h = new_instance<HScaleInstance>();
    if (!h)
        return -12;
    *h = {coeffs, pos, filter_size, xinc};
    // Alpha is scaled only if both slices carry it. For the luma stage pxs_init_line_stages
    // overwrites this flag afterwards with the context's own choice.
    const bool both = pxs_has_alpha(in->format) && pxs_has_alpha(out->format);
    *st = {in, out, int(alpha && both), h, fn};
    return 0;
}

}  // namespace

int pxs_slice_alloc_lines(PXSlice *s, int line_size, int width)
{
    s->width = width;
    // Set before the first allocation, so the slice already counts as the owner if the loop stops
    // halfway.
    s->owns_lines = 1;
    // One block holds a line for two planes, with 16 bytes of padding behind each. For line_size =
    // 96 the block is 224 bytes and the second line starts at 112.
    const size_t block = 2 * size_t(line_size) + 32;
    for (int i = 0; i < 2; i++) {
        const int n = s->plane[i].available_lines;
        const int pair = 3 - i;  // plane 0 with 3, plane 1 with 2
        for (int j = 0; j < n; j++) {
            auto *mem = static_cast<uint8_t *>(nx_malloc(block));
            if (!mem) {
                // Entries not reached yet are still null from alloc_slice, so the common release
                // routine can handle the partial state.
                pxs_slice_free_lines(s);
                return -12;
            }
            s->plane[i].line[j] = mem;
            s->plane[pair].line[j] = mem + line_size + 16;
            if (s->is_ring) {
                s->plane[i].line[j + n] = s->plane[i].line[j];
                s->plane[pair].line[j + n] = s->plane[pair].line[j];
            }
        }
    }
    return 0;
}

void pxs_slice_free_lines(PXSlice *s)
{
    // Planes 0 and 1 hold the start of each block. Planes 3 and 2 point into its middle and must
    // not be freed themselves.
    for (int i = 0; i < 2; i++) {
        PXSlicePlane &p = s->plane[i];
        if (!p.line)
            continue;
        // Stopping at available_lines leaves out the repeated ring pointers, which would otherwise
        // be freed twice.
        for (int j = 0; j < p.available_lines; j++)
            nx_freep(&p.line[j]);
    }
    // Clears the pointers of the paired planes and the ring copies as well, since they now refer
    // to freed memory.
    for (PXSlicePlane &p : s->plane)
        if (p.line)
            memset(p.line, 0, sizeof(uint8_t *) * size_t(p.available_lines) * (s->is_ring ? 3 : 1));
    s->owns_lines = 0;
}

int pxs_slice_rotate(PXSlice *s, int last_luma, int last_chroma)
{
    // Zero means that this pair of planes is not to be moved.
    if (last_luma) {
        for (int i : {0, 3}) {
            PXSlicePlane &p = s->plane[i];
            if (last_luma - p.first_line >= 2 * p.available_lines) {
                p.first_line += p.available_lines;
                p.line_count -= p.available_lines;
            }
        }
    }
    if (last_chroma) {
        for (int i : {1, 2}) {
            PXSlicePlane &p = s->plane[i];
            if (last_chroma - p.first_line >= 2 * p.available_lines) {
                p.first_line += p.available_lines;
                p.line_count -= p.available_lines;
            }
        }
    }
    return 0;
}

int pxs_slice_init_from_planes(PXSlice *s, uint8_t *const planes[4], const int strides[4],
                               int width, int luma_y, int luma_h, int chroma_y, int chroma_h,
                               int relative)
{
    const int start[4] = {luma_y, chroma_y, chroma_y, luma_y};
    const int end[4] = {luma_y + luma_h, chroma_y + chroma_h, chroma_y + chroma_h,
                        luma_y + luma_h};
    s->width = width;
    // The first null plane ends the loop, so planes must be given without gaps. Later planes keep
    // their old pointers and window.
    for (int i = 0; i < 4 && planes[i]; i++) {
        PXSlicePlane &p = s->plane[i];
        // Offsets in bytes: a negative stride walks backwards from the
        // plane pointer without forming addresses before it here.
        const ptrdiff_t base_off = relative ? 0 : ptrdiff_t(start[i]) * strides[i];
        const int n = p.available_lines;
        const int lines = end[i] - start[i];
        const int total = end[i] - p.first_line;
        if (start[i] >= p.first_line && n >= total) {
            // Taking the maximum keeps the count from shrinking when lines already present are
            // supplied again.
            p.line_count = std::max(total, p.line_count);
            for (int k = 0; k < lines; k++)
                p.line[start[i] - p.first_line + k] =
                    planes[i] + base_off + ptrdiff_t(k) * strides[i];
        } else {
            // Otherwise the window restarts at the new slice, and lines beyond the capacity are
            // left out.
            const int m = std::min(lines, n);
            p.first_line = start[i];
            p.line_count = m;
            for (int k = 0; k < m; k++)
                p.line[k] = planes[i] + base_off + ptrdiff_t(k) * strides[i];
        }
    }
    return 0;
}

int pxs_init_gamma_stage(PXLineStage *st, PXSlice *s, uint16_t *table)
{
    auto *g = new_instance<GammaInstance>();
    if (!g)
        return -12;
    g->table = table;
    *st = {s, nullptr, 0, g, process_gamma};
    return 0;
}

int pxs_init_luma_convert_stage(PXLineStage *st, PXSlice *in, PXSlice *out, uint32_t *palette)
{
    auto *ci = new_instance<ConvertInstance>();
    if (!ci)
        return -12;
    ci->palette = palette;
    *st = {in, out, int(pxs_has_alpha(in->format) && pxs_has_alpha(out->format)), ci,
           process_luma_convert};
    return 0;
}

int pxs_init_chroma_convert_stage(PXLineStage *st, PXSlice *in, PXSlice *out, uint32_t *palette)
{
    auto *ci = new_instance<ConvertInstance>();
    if (!ci)
        return -12;
    ci->palette = palette;
    *st = {in, out, 0, ci, process_chroma_convert};
    return 0;
}

int pxs_init_luma_hscale_stage(PXLineStage *st, PXSlice *in, PXSlice *out, int16_t *coeffs,
                               int32_t *pos, int filter_size, int xinc)
{
    return hscale_stage(st, in, out, coeffs, pos, filter_size, xinc, process_luma_hscale, true);
}

int pxs_init_chroma_hscale_stage(PXLineStage *st, PXSlice *in, PXSlice *out, int16_t *coeffs,
                                 int32_t *pos, int filter_size, int xinc)
{
    return hscale_stage(st, in, out, coeffs, pos, filter_size, xinc, process_chroma_hscale, true);
}

int pxs_init_chroma_none_stage(PXLineStage *st, PXSlice *in, PXSlice *out)
{
    *st = {in, out, 0, nullptr, process_chroma_none};
    return 0;
}

// Semi-planar formats count as planar here too. A format without a descriptor gives 0, and so does
// one with a single component, such as plain gray.
int pxs_is_planar_yuv(int pix_fmt)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(pix_fmt);
    return d && (d->flags & NX_PIX_FMT_FLAG_PLANAR) && !(d->flags & NX_PIX_FMT_FLAG_RGB) &&
           d->nb_components >= 2;
}

// May be called on a partly built context and more than once: the loops test for null arrays, and
// the counts are reset along with the pointers.
int pxs_free_line_stages(PXScaler *c)
{
    for (int i = 0; c->line_stages && i < c->nb_line_stages; i++)
        nx_freep(&c->line_stages[i].instance);
    nx_freep(&c->line_stages);
    c->nb_line_stages = 0;
    for (int i = 0; c->slices && i < c->nb_slices; i++)
        free_slice(&c->slices[i]);
    nx_freep(&c->slices);
    c->nb_slices = 0;
    nx_freep(&c->half2float);
    // It may point at the half-float tables just freed, so it must not outlive them.
    c->reader_opaque = nullptr;
    return 0;
}

int pxs_init_line_stages(PXScaler *c)
{
    const int src_fmt = c->src_format, dst_fmt = c->dst_format;
    const NXPixFmtDescriptor *sd = nx_pix_fmt_desc_get(src_fmt);
    const int needs_gamma = c->is_gamma_middle;
    // A destination with separate chroma needs a luma and a chroma vertical stage; packed, RGB and
    // gray output takes one.
    const int nb_vertical =
        (pxs_is_planar_yuv(dst_fmt) && !pxs_is_gray(dst_fmt)) ? 2 : 1;
    const bool luma_conv = c->luma_reader || c->planar_luma_reader || c->alpha_reader ||
                           c->planar_alpha_reader;
    const bool chroma_conv = c->chroma_reader || c->planar_chroma_reader;
    const int luma_stages = luma_conv ? 2 : 1;
    const int chroma_stages = chroma_conv ? 2 : 1;
    // Three slices suffice without conversion. If either luma or chroma converts, there are four,
    // and both converters share the extra one.
    const int nb_slices = std::max(luma_stages, chroma_stages) + 2;
    const int nb_stages = luma_stages + chroma_stages + nb_vertical + (needs_gamma ? 2 : 0);

    // The tables are handed to the readers through reader_opaque, so they must exist before any
    // convert stage runs.
    if (sd && (sd->flags & NX_PIX_FMT_FLAG_FLOAT) && sd->comp[0].depth == 16) {
        c->half2float = static_cast<KRHalf2FloatTables *>(nx_malloc(sizeof(KRHalf2FloatTables)));
        if (!c->half2float)
            return -12;
        kr_init_half2float_tables(c->half2float);
        c->reader_opaque = c->half2float;
    }

    c->line_stages = static_cast<PXLineStage *>(nx_mallocz(sizeof(PXLineStage) * nb_stages));
    if (!c->line_stages)
        return -12;
    c->nb_line_stages = nb_stages;
    // Splits the stage list into ranges: luma from 0, then chroma, then vertical. With gamma and
    // both conversions the ends are 3 and 5. They must match the order in which stages are added
    // below.
    c->luma_stage_end = luma_stages + (needs_gamma ? 1 : 0);
    c->chroma_stage_end = c->luma_stage_end + chroma_stages;

    auto fail = [c](int err) {
        pxs_free_line_stages(c);
        return err;
    };

    c->slices = static_cast<PXSlice *>(nx_mallocz(sizeof(PXSlice) * nb_slices));
    if (!c->slices)
        return fail(-12);
    c->nb_slices = nb_slices;

    int ring_luma = 0, ring_chroma = 0;
    // Reads the vertical filter positions, so those filters have to be ready before this function
    // is called.
    ring_sizes(c, &ring_luma, &ring_chroma);

    PXSlice *src = &c->slices[0];
    PXSlice *ring = &c->slices[nb_slices - 2];
    PXSlice *dst = &c->slices[nb_slices - 1];
    if (alloc_slice(src, src_fmt, c->src_h, c->chr_src_h, c->src_chroma_shift_x,
                    c->src_chroma_shift_y, 0) < 0)
        return fail(-12);
    if (nb_slices == 4) {
        PXSlice *conv = &c->slices[1];
        if (alloc_slice(conv, src_fmt, ring_luma, ring_chroma, c->src_chroma_shift_x,
                        c->src_chroma_shift_y, 0) < 0 ||
            pxs_slice_alloc_lines(conv, int(align16(2 * int64_t(c->src_w) + kPxsReaderPadBytes)), c->src_w) < 0)
            return fail(-12);
    }
    // Scaled samples take two bytes each at the base size: dst_w = 100 gives 266, rounded to 272.
    // Component sizes of 16 and 32 bits raise that to 544 and 1088.
    int64_t line_size = align16(2 * int64_t(c->dst_w) + 66);
    if (c->dst_component_bits == 16)
        line_size *= 2;
    else if (c->dst_component_bits == 32)
        line_size *= 4;
    // The ring carries the source format, which settles the alpha test, but the destination's
    // chroma shifts, because its lines already have the output width.
    if (alloc_slice(ring, src_fmt, ring_luma, ring_chroma, c->dst_chroma_shift_x,
                    c->dst_chroma_shift_y, 1) < 0 ||
        pxs_slice_alloc_lines(ring, int(line_size), c->dst_w) < 0)
        return fail(-12);
    fill_ring_neutral(ring, int(line_size), c->dst_component_bits);
    if (alloc_slice(dst, dst_fmt, c->dst_h, c->chr_dst_h, c->dst_chroma_shift_x,
                    c->dst_chroma_shift_y, 0) < 0)
        return fail(-12);

    uint32_t *palette = pxs_is_palette_source(src_fmt) ? c->palette_yuv
                                    : reinterpret_cast<uint32_t *>(c->rgb_to_yuv_coeffs);

    int idx = 0;
    PXLineStage *st = c->line_stages;
    // The gamma tables bracket the scaling: inv_gamma is applied to the source lines before
    // anything else, and gamma to the destination lines by the last stage.
    if (needs_gamma && pxs_init_gamma_stage(&st[idx++], src, c->inv_gamma) < 0)
        return fail(-12);
    PXSlice *luma_in = src;
    if (luma_conv) {
        if (pxs_init_luma_convert_stage(&st[idx], src, &c->slices[1], palette) < 0)
            return fail(-12);
        // Replaces the flag derived from the formats, so alpha is converted just when the context
        // asks for it. idx moves on only after this write.
        st[idx++].alpha = c->needs_alpha;
        luma_in = &c->slices[1];
    }
    if (pxs_init_luma_hscale_stage(&st[idx], luma_in, ring, c->hfilter_luma, c->hfilter_luma_pos,
                                   c->hfilter_luma_size, c->lum_xinc) < 0)
        return fail(-12);
    st[idx++].alpha = c->needs_alpha;

    PXSlice *chroma_in = src;
    if (chroma_conv) {
        if (pxs_init_chroma_convert_stage(&st[idx++], src, &c->slices[1], palette) < 0)
            return fail(-12);
        chroma_in = &c->slices[1];
    }
    if (c->needs_hscale_chroma) {
        if (pxs_init_chroma_hscale_stage(&st[idx++], chroma_in, ring, c->hfilter_chroma,
                                         c->hfilter_chroma_pos, c->hfilter_chroma_size,
                                         c->chr_xinc) < 0)
            return fail(-12);
    } else {
        pxs_init_chroma_none_stage(&st[idx++], chroma_in, ring);
    }

    // idx advances by nb_vertical afterwards, so this call must fill exactly that many stages for
    // the last gamma stage to follow without a gap.
    if (pxs_init_vscale_stages(c, &st[idx], ring, dst) < 0)
        return fail(-12);
    idx += nb_vertical;
    if (needs_gamma && pxs_init_gamma_stage(&st[idx++], dst, c->gamma) < 0)
        return fail(-12);
    return 0;
}

// The vertical stages of the line chain and the choice of their writers.
#include <algorithm>
#include <atomic>

#include "libnxutil/mem.h"
#include "libpxscale/pxscale_internal.h"

namespace {

// State of one vertical stage, reached through the stage's instance pointer. A planar luma or
// chroma stage owns one of these; a packed or any-format stage gets an array of two, [0] with the
// luma filter and the writers, [1] with the chroma filter only.
struct VScaleInstance {
    // The planar luma stage uses [0] for luma and [1] for alpha; the other stages read only [0].
    const int16_t *coeffs[2];
    const int32_t *pos;
    int filter_size;
    // Tells the planar stages how to read coeffs: zero means a table with filter_size entries per
    // output line, nonzero means one block that is passed on without indexing by line.
    int use_simd;
    // One of the writer kinds, as the stage calls it.
    PXPlaneWriter1 plane_1;
    PXPlaneWriterX plane_x;
    PXChromaWriterX chroma_x;
    PXPackedWriter1 packed_1;
    PXPackedWriter2 packed_2;
    PXAnyWriterX any_x;
    PXPackedWriterX packed_x;
};

const int16_t **ring_lines(PXSlicePlane &p, int first)
{
    return const_cast<const int16_t **>(
        reinterpret_cast<int16_t **>(p.line + (first - p.first_line)));
}

uint8_t *out_line(PXSlicePlane &p, int y)
{
    return p.line[y - p.first_line];
}

// True where the output takes the plane writers. Gray with alpha is excluded, so it goes to the
// packed or any-format stage instead.
bool planar_destination(int fmt)
{
    return pxs_is_planar_yuv(fmt) ||
           (pxs_is_gray(fmt) && !(nx_pix_fmt_desc_get(fmt)->flags & NX_PIX_FMT_FLAG_ALPHA));
}

// Filters one luma line, then the alpha line with the same window and size when the stage carries
// alpha. It makes a line for each y, so it returns 1.
int vscale_luma_planar(PXScaler *c, PXLineStage *st, int y, int)
{
    auto *v = static_cast<VScaleInstance *>(st->instance);
    const int size = v->filter_size;
    const int first = std::max(1 - size, v->pos[y]);
    const int w = st->dst->width;
    for (int i : {0, 3}) {
        if (i == 3 && !st->alpha)
            break;
        const int16_t **src = ring_lines(st->src->plane[i], first);
        uint8_t *dst = out_line(st->dst->plane[i], y);
        const int16_t *coeffs = v->coeffs[i == 3] + (v->use_simd ? 0 : y * size);
        if (size == 1)
            v->plane_1(src[0], dst, w, c->luma_dither_row, 0);
        else
            v->plane_x(coeffs, size, src, dst, w, c->luma_dither_row, 0);
    }
    return 1;
}

// Makes the chroma lines that belong to luma line y, as two planes or through chroma_x as one.
// Returns 0 when y yields no chroma line.
int vscale_chroma_planar(PXScaler *c, PXLineStage *st, int y, int)
{
    const int shift = st->dst->v_chr_shift;
    if (y & ((1 << shift) - 1))
        return 0;
    auto *v = static_cast<VScaleInstance *>(st->instance);
    const int cy = y >> shift;
    // Negating around the shift rounds up, so a width of 5 with shift 1 gives 3 chroma samples and
    // the odd last column is kept.
    const int cw = -((-st->dst->width) >> st->dst->h_chr_shift);
    const int size = v->filter_size;
    const int first = std::max(1 - size, v->pos[cy]);
    const int16_t **su = ring_lines(st->src->plane[1], first);
    const int16_t **sv = ring_lines(st->src->plane[2], first);
    uint8_t *du = out_line(st->dst->plane[1], cy);
    uint8_t *dv = out_line(st->dst->plane[2], cy);
    const int16_t *coeffs = v->coeffs[0] + (v->use_simd ? 0 : cy * size);
    // This writer takes both sources but a single destination, plane 1; dv stays unused on this
    // path.
    if (c->write_chroma_x && v->chroma_x) {
        v->chroma_x(NXPixelFormat(c->dst_format), c->chroma_dither_row, coeffs, size, su, sv, du,
                    cw);
    } else if (size == 1) {
        v->plane_1(su[0], du, cw, c->chroma_dither_row, 0);
        v->plane_1(sv[0], dv, cw, c->chroma_dither_row, 3);
    } else {
        v->plane_x(coeffs, size, su, du, cw, c->chroma_dither_row, 0);
        v->plane_x(coeffs, size, sv, dv, cw, c->chroma_dither_row,
                   v->use_simd ? c->uv_offx2 >> 1 : 3);
    }
    return 1;
}

struct PackedArgs {
    int cy, ls, cs;
    const int16_t **lum, **u, **v, **alpha;
};

// Gathers the line windows for output line y. Chroma is looked up by the shifted line number,
// while alpha follows the luma window and stays null when the stage has none.
PackedArgs packed_args(PXLineStage *st, VScaleInstance *inst, int y)
{
    PackedArgs a{};
    a.cy = y >> st->dst->v_chr_shift;
    a.ls = inst[0].filter_size;
    a.cs = inst[1].filter_size;
    const int first_l = std::max(1 - a.ls, inst[0].pos[y]);
    const int first_c = std::max(1 - a.cs, inst[1].pos[a.cy]);
    a.lum = ring_lines(st->src->plane[0], first_l);
    a.u = ring_lines(st->src->plane[1], first_c);
    a.v = ring_lines(st->src->plane[2], first_c);
    a.alpha = st->alpha ? ring_lines(st->src->plane[3], first_l) : nullptr;
    return a;
}

// Picks the cheapest packed writer that the filter sizes and this line's coefficients allow,
// ending with the general packed_x. The choice is made anew for each line.
int vscale_packed(PXScaler *c, PXLineStage *st, int y, int)
{
    auto *inst = static_cast<VScaleInstance *>(st->instance);
    const PackedArgs a = packed_args(st, inst, y);
    uint8_t *dst = out_line(st->dst->plane[0], y);
    const int w = st->dst->width;
    const int16_t *lrow = inst[0].coeffs[0] + y * a.ls;
    const int16_t *crow = inst[1].coeffs[0] + a.cy * a.cs;
    // The unsigned 16-bit reading makes the sum tests below reject pairs with a negative tap: -100
    // and 4196 add up to 4096, but here they give 65436 + 4196 = 69632, so the general writer
    // runs.
    const unsigned lc0 = uint16_t(lrow[0]), lc1 = a.ls > 1 ? uint16_t(lrow[1]) : 0;
    const unsigned cc0 = uint16_t(crow[0]), cc1 = a.cs > 1 ? uint16_t(crow[1]) : 0;
    if (c->write_packed_1 && a.ls == 1 && a.cs == 1) {
        // With one chroma line the blend weight is 0.
        inst[0].packed_1(c, a.lum[0], a.u, a.v, a.alpha ? a.alpha[0] : nullptr, dst, w, 0, y);
    } else if (c->write_packed_1 && a.ls == 1 && a.cs == 2 && cc0 + cc1 == 4096) {
        // Two chroma taps that sum to 4096 are described by the second alone: for 1024 and 3072,
        // 3072 is passed.
        inst[0].packed_1(c, a.lum[0], a.u, a.v, a.alpha ? a.alpha[0] : nullptr, dst, w,
                         int(cc1), y);
    } else if (c->write_packed_2 && a.ls == 2 && a.cs == 2 && lc0 + lc1 == 4096 &&
               cc0 + cc1 == 4096) {
        // Multiplying by 65537 puts the 16-bit coefficient in both halves of the 32-bit word:
        // 0x0400 becomes 0x04000400. Both entries must be set before packed_2 is called.
        c->simd_luma_coeffs[2] = c->simd_luma_coeffs[3] = int32_t(lc0 * 65537u);
        c->simd_chroma_coeffs[2] = c->simd_chroma_coeffs[3] = int32_t(cc0 * 65537u);
        inst[0].packed_2(c, a.lum, a.u, a.v, a.alpha, dst, w, int(lc1), int(cc1), y);
    } else {
        // Reached with a two-tap shape only when a pair failed the 4096 test. The flag keeps the
        // message from repeating on later lines.
        if (((c->write_packed_1 && a.ls == 1 && a.cs == 2) ||
             (c->write_packed_2 && a.ls == 2 && a.cs == 2)) &&
            !c->warned_2tap) {
            c->warned_2tap = 1;
            nx_log(c, NX_LOG_INFO, "Optimized 2 tap filter code cannot be used\n");
        }
        inst[0].packed_x(c, lrow, a.lum, a.ls, crow, a.u, a.v, a.cs, a.alpha, dst, w, y);
    }
    return 1;
}

// Hands the filter windows and up to four destination planes to one writer, with no short cuts for
// small filters. The alpha destination is null when the stage has no alpha.
int vscale_any(PXScaler *c, PXLineStage *st, int y, int)
{
    auto *inst = static_cast<VScaleInstance *>(st->instance);
    const PackedArgs a = packed_args(st, inst, y);
    PXSlice *d = st->dst;
    uint8_t *dst[4] = {out_line(d->plane[0], y), out_line(d->plane[1], a.cy),
                       out_line(d->plane[2], a.cy),
                       st->alpha ? out_line(d->plane[3], y) : nullptr};
    inst[0].any_x(c, inst[0].coeffs[0] + y * a.ls, a.lum, a.ls, inst[1].coeffs[0] + y * a.cs,
                  a.u, a.v, a.cs, a.alpha, dst, d->width, y);
    return 1;
}

}  // namespace

// Fills the vertical stage slots from first on: luma then chroma for planar output, luma alone for
// gray, or one combined stage otherwise. Returns a negative value when an allocation fails.
int pxs_init_vscale_stages(PXScaler *c, PXLineStage *first, PXSlice *ring, PXSlice *dst)
{
    const int fmt = c->dst_format;
    if (planar_destination(fmt)) {
        auto *l = static_cast<VScaleInstance *>(nx_mallocz(sizeof(VScaleInstance)));
        if (!l)
            return -12;
        first[0] = {ring, dst, c->needs_alpha, l, vscale_luma_planar};
        if (!pxs_is_gray(fmt)) {
            auto *ch = static_cast<VScaleInstance *>(nx_mallocz(sizeof(VScaleInstance)));
            if (!ch)
                return -12;
            first[1] = {ring, dst, 0, ch, vscale_chroma_planar};
        }
    } else {
        auto *two = static_cast<VScaleInstance *>(nx_mallocz(2 * sizeof(VScaleInstance)));
        if (!two)
            return -12;
        first[0] = {ring, dst, c->needs_alpha, two, c->write_packed_x ? vscale_packed : vscale_any};
    }
    // Must come last: it finds the instances through c->line_stages, so first has to point into
    // that array and nb_line_stages must already count these stages.
    pxs_set_vscale_writers(c, c->write_plane_1, c->write_plane_x, c->write_chroma_x,
                           c->write_packed_1, c->write_packed_2, c->write_packed_x,
                           c->write_any_x, c->use_simd_vfilter);
    return 0;
}

// Points the existing instances at the given writers and at the context's current filters. It
// allocates nothing and leaves each stage's function as set-up chose it, so packed_x must be null
// or not just as c->write_packed_x was then.
void pxs_set_vscale_writers(PXScaler *c, PXPlaneWriter1 plane_1, PXPlaneWriterX plane_x,
                            PXChromaWriterX chroma_x, PXPackedWriter1 packed_1,
                            PXPackedWriter2 packed_2, PXPackedWriterX packed_x,
                            PXAnyWriterX any_x, int use_simd)
{
    const int fmt = c->dst_format;
    // Counted from the end of the chain, where the gamma case has one more stage after the
    // vertical ones: with 5 stages the last vertical one is 4, or 3 with gamma.
    const int last = c->nb_line_stages - (c->is_gamma_middle ? 2 : 1);
    PXLineStage *stages = c->line_stages;
    if (planar_destination(fmt)) {
        int luma = last;
        if (!pxs_is_gray(fmt)) {
            auto *ch = static_cast<VScaleInstance *>(stages[last].instance);
            // With SIMD the pointer goes to the coefficient block inside the context, so its
            // contents have to match the line being made when the stage runs.
            ch->coeffs[0] = use_simd ? reinterpret_cast<int16_t *>(c->simd_chroma_coeffs)
                                     : c->vfilter_chroma;
            ch->pos = c->vfilter_chroma_pos;
            ch->filter_size = c->vfilter_chroma_size;
            ch->use_simd = use_simd;
            ch->chroma_x = chroma_x;
            ch->plane_1 = plane_1;
            ch->plane_x = plane_x;
            luma = last - 1;
        }
        auto *l = static_cast<VScaleInstance *>(stages[luma].instance);
        l->coeffs[0] =
            use_simd ? reinterpret_cast<int16_t *>(c->simd_luma_coeffs) : c->vfilter_luma;
        // Alpha has its own SIMD block but shares the luma table otherwise.
        l->coeffs[1] =
            use_simd ? reinterpret_cast<int16_t *>(c->simd_alpha_coeffs) : c->vfilter_luma;
        l->pos = c->vfilter_luma_pos;
        l->filter_size = c->vfilter_luma_size;
        l->use_simd = use_simd;
        l->plane_1 = plane_1;
        l->plane_x = plane_x;
        return;
    }
    auto *inst = static_cast<VScaleInstance *>(stages[last].instance);
    // Here the full tables are used even when use_simd is set, since both combined stages index
    // them by line.
    inst[0].coeffs[0] = c->vfilter_luma;
    inst[0].pos = c->vfilter_luma_pos;
    inst[0].filter_size = c->vfilter_luma_size;
    inst[1].coeffs[0] = c->vfilter_chroma;
    inst[1].pos = c->vfilter_chroma_pos;
    inst[1].filter_size = c->vfilter_chroma_size;
    inst[0].use_simd = inst[1].use_simd = use_simd;
    inst[0].packed_x = packed_x;
    inst[0].packed_1 = packed_1;
    inst[0].packed_2 = packed_2;
    inst[0].any_x = packed_x ? nullptr : any_x;
}

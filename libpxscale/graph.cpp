// The scaling graph: building the chain of passes for a pair of format
// records, reusing it while nothing relevant changes, and running it in
// slices on the graph's own pool.
#include "libpxscale/graph.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "libnxutil/buffer.h"
#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/slicethread.h"
#include "libpxscale/format_ops.h"
#include "libpxscale/lut3d.h"
#include "libpxscale/ops.h"
#include "libpxscale/pxscale_internal.h"

namespace {

// Divides by 1 << s rounding up, through an arithmetic right shift of the negated value: for a = 5
// and s = 1, -5 >> 1 is -3, so the result is 3.
int ceil_shift(int a, int s)
{
    return -((-a) >> s);
}

// The fields that decide what a graph does (hardware formats, descriptors
// and the scene values do not).
bool records_equal(const PXFormat &a, const PXFormat &b, bool with_colour)
{
    // A record field that influences how passes are built has to be compared here, or
    // pxs_graph_create would go on using a graph built for the old value.
    return a.width == b.width && a.height == b.height && a.interlaced == b.interlaced &&
           a.format == b.format && a.range == b.range && a.matrix == b.matrix &&
           a.chroma_location == b.chroma_location && (!with_colour || pxs_color_props_equal(&a.colour, &b.colour));
}

// Takes a snapshot of the settings, so that a later change on the context can be noticed. An
// option added here also needs a line in options_equal.
PXGraphOptions options_of(const PXScaler *c)
{
    PXGraphOptions o{};
    o.flags = c->flags;
    o.scaler_params[0] = c->scaler_params[0];
    o.scaler_params[1] = c->scaler_params[1];
    o.threads = c->threads;
    o.dither = c->dither;
    o.alpha_blend = c->alpha_blend;
    o.gamma_flag = c->gamma_flag;
    o.src_v_chr_pos = c->src_v_chr_pos;
    o.src_h_chr_pos = c->src_h_chr_pos;
    o.dst_v_chr_pos = c->dst_v_chr_pos;
    o.dst_h_chr_pos = c->dst_h_chr_pos;
    o.intent = c->intent;
    return o;
}

bool options_equal(const PXGraphOptions &a, const PXGraphOptions &b)
{
    // The scaler parameters compare bytewise: the unset marker and NaN
    // must match themselves.
    return a.flags == b.flags && a.threads == b.threads && a.dither == b.dither &&
           a.alpha_blend == b.alpha_blend && a.gamma_flag == b.gamma_flag &&
           a.src_v_chr_pos == b.src_v_chr_pos && a.src_h_chr_pos == b.src_h_chr_pos &&
           a.dst_v_chr_pos == b.dst_v_chr_pos && a.dst_h_chr_pos == b.dst_h_chr_pos &&
           a.intent == b.intent &&
           !memcmp(a.scaler_params, b.scaler_params, sizeof(a.scaler_params));
}

// Destructor of the reference-counted pass buffer; it releases the frame inside, while the buffer
// struct itself belongs to the refstruct code.
void pass_buffer_free(void *, void *obj)
{
    auto *buf = static_cast<PXPassBuffer *>(obj);
    nx_frame_free(&buf->frame);
}

// Releases a pass with its private data and its reference to the output buffer. The free hook is
// the only thing that releases priv, so a pass whose hook is not yet set leaves priv with whoever
// created it.
void pass_free(PXPass *pass)
{
    if (!pass)
        return;
    if (pass->free)
        pass->free(pass->priv);
    nx_refstruct_unref(&pass->output);
    nx_free(pass);
}

// The frame behind an intermediate buffer: line sizes padded to the
// CPU's widest vector, planes for the whole rounded-up height.
int alloc_buffer_frame(PXGraph *graph, PXPass *input)
{
    // The size comes from the buffer and not from the pass, because the buffer height is rounded
    // up to whole slices.
    PXPassBuffer *buf = input->output;
    const int w = buf->width, h = buf->height, fmt = input->format;
    NXFrame *f = nx_frame_alloc();
    if (!f)
        return -12;
    f->format = fmt;
    f->width = w;
    f->height = h;
    int ret = nx_image_check_size2(unsigned(w), unsigned(h), INT64_MAX, fmt, 0, graph->ctx);
    const int a = int(std::max<size_t>(nx_cpu_max_align(), 1));
    // Keeps the rounding below from overflowing an int. The same check is repeated for each line
    // size, which can be several times the width.
    if (ret >= 0 && w > INT_MAX - a)
        ret = -22;
    if (ret >= 0)
        ret = nx_image_fill_linesizes(f->linesize, fmt, (w + a - 1) / a * a);
    ptrdiff_t ls[4] = {};
    size_t sizes[4] = {};
    for (int i = 0; ret >= 0 && i < 4; i++) {
        if (f->linesize[i] > INT_MAX - a)
            ret = -22;
        else
            f->linesize[i] = (f->linesize[i] + a - 1) / a * a;
        ls[i] = f->linesize[i];
    }
    if (ret >= 0)
        ret = nx_image_fill_plane_sizes(sizes, fmt, h, ls);
    // Planes of size 0 do not exist in this format and keep null pointers. An error ends the loop,
    // and freeing the frame below covers the planes allocated so far.
    for (int i = 0; ret >= 0 && i < 4; i++) {
        if (!sizes[i])
            continue;
        f->buf[i] = nx_buffer_alloc(sizes[i]);
        if (!f->buf[i])
            ret = -12;
        else
            f->data[i] = f->buf[i]->data;
    }
    if (ret < 0) {
        nx_frame_free(&f);
        return ret;
    }
    // The frame is attached only once complete, so a null frame keeps meaning that the buffer has
    // no memory yet.
    buf->frame = f;
    pxs_image_from_frame(&buf->img, f);
    return 0;
}

// One field of an interlaced frame: every other line from the first
// (field 0) or the second (field 1).
void field_view(PXImage *img, int field)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(img->format);
    const bool pal = d && (d->flags & NX_PIX_FMT_FLAG_PAL);
    for (int i = 0; i < 4; i++) {
        // A palette in plane 1 is a table and not picture lines, so it is the same for both fields
        // and must not be moved.
        if (field == 1 && img->data[i] && !(pal && i > 0))
            img->data[i] += img->linesize[i];
        img->linesize[i] *= 2;
    }
    // With an odd height the first field has the extra line: 5 lines split into 3 and 2.
    img->height = field ? img->height / 2 : (img->height + 1) / 2;
}

// Works on a record rather than a format number: the record's own descriptor is used when it is
// set, and records of hardware frames never count as grey.
bool is_gray_record(const PXFormat &f)
{
    const NXPixFmtDescriptor *d = f.descriptor ? f.descriptor : nx_pix_fmt_desc_get(f.format);
    return d && !(d->flags & (NX_PIX_FMT_FLAG_PAL | NX_PIX_FMT_FLAG_HWACCEL)) &&
           d->nb_components <= 2 && f.format != NX_PIX_FMT_MONOW &&
           f.format != NX_PIX_FMT_MONOB && f.hw_format == NX_PIX_FMT_NONE;
}

// A same-size conversion as one operation list compiled into a pass;
// -95 when some step or no back end can take it.
int add_ops_pass(PXGraph *graph, const PXFormat *src, const PXFormat *dst, PXPass *input,
                 PXPass **out)
{
    // The list belongs to this function and is freed at the end on success and failure alike; each
    // step below runs only if the one before it succeeded.
    PXOpList *ops = pxs_ops_list_alloc();
    if (!ops)
        return -12;
    ops->src = *src;
    ops->dst = *dst;
    PXScaler *ctx = graph->ctx;
    // Reading, decoding, encoding and writing must be appended in this order, since each step
    // works on what the previous one leaves: components, then normalised RGB, then code values,
    // then memory. The colour steps run in 32-bit float.
    int ret = pxs_ops_read_format(ops, src);
    if (ret >= 0)
        ret = pxs_ops_decode_colors(ctx, PXS_PIXEL_F32, ops, src, &graph->incomplete);
    if (ret >= 0)
        ret = pxs_ops_encode_colors(ctx, PXS_PIXEL_F32, ops, src, dst, &graph->incomplete);
    if (ret >= 0)
        ret = pxs_ops_write_format(ops, dst);
    if (ret >= 0) {
        nx_log(ctx, NX_LOG_VERBOSE, "Conversion pass for %s -> %s:\n",
               nx_get_pix_fmt_name(src->format), nx_get_pix_fmt_name(dst->format));
        nx_log(ctx, NX_LOG_DEBUG, "Unoptimized operation list:\n");
        pxs_ops_print(ctx, NX_LOG_DEBUG, NX_LOG_TRACE, ops);
        nx_log(ctx, NX_LOG_DEBUG, "Optimized operation list:\n");
        ret = pxs_ops_optimize(ops);
    }
    if (ret >= 0) {
        pxs_ops_print(ctx, NX_LOG_VERBOSE, NX_LOG_DEBUG, ops);
        ret = pxs_compile_ops_pass(graph, ops, 0, dst, input, out);
        // Positive results from the compiler are folded to 0, so callers see only 0 or a negative
        // error.
        if (ret > 0)
            ret = 0;
    }
    pxs_ops_list_free(&ops);
    return ret;
}

// The operation path is opt-in through PXS_UNSTABLE and covers conversions of equal size without
// subsampled chroma on either side. A source with alpha that is to be blended is left to the other
// path.
bool op_path_applies(const PXGraph *graph, const PXFormat &src, const PXFormat &dst)
{
    const NXPixFmtDescriptor *sd = nx_pix_fmt_desc_get(src.format);
    const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(dst.format);
    return (graph->opts.flags & PXS_UNSTABLE) && src.width == dst.width &&
           src.height == dst.height && sd && dd && !sd->log2_chroma_w && !sd->log2_chroma_h &&
           !dd->log2_chroma_w && !dd->log2_chroma_h &&
           !((sd->flags & NX_PIX_FMT_FLAG_ALPHA) && graph->opts.alpha_blend != PXS_ALPHA_BLEND_NONE);
}

}  // namespace

// The scene peak and average are left out on purpose: they may change from frame to frame, and
// pxs_graph_create copies them into a graph it keeps.
bool pxs_color_props_equal(const PXColorProps *a, const PXColorProps *b)
{
    if (a->prim != b->prim || a->trc != b->trc ||
        !pxs_rational_equal(a->min_luminance, b->min_luminance) ||
        !pxs_rational_equal(a->max_luminance, b->max_luminance))
        return false;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 2; j++)
            if (!pxs_rational_equal(a->primaries_xy[i][j], b->primaries_xy[i][j]))
                return false;
    return true;
}

// Returns a view that starts n luma lines further down; the pixels are not copied. Planes 1 and 2
// move by n >> log2_chroma_h, so 16 lines mean 8 chroma lines at vertical subsampling by 2, while
// a palette stays where it is.
PXImage pxs_image_at_line(const PXImage *img, int n)
{
    PXImage r = *img;
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(img->format);
    const int sh = d ? d->log2_chroma_h : 0;
    const bool pal = d && (d->flags & NX_PIX_FMT_FLAG_PAL);
    for (int i = 0; i < 4; i++) {
        if (!r.data[i] || (pal && i == 1))
            continue;
        const int lines = (i == 1 || i == 2) ? n >> sh : n;
        r.data[i] += ptrdiff_t(lines) * r.linesize[i];
    }
    return r;
}

void pxs_graph_free(PXGraph **pgraph)
{
    if (!pgraph || !*pgraph)
        return;
    PXGraph *g = *pgraph;
    // The workers go first, because they reach the passes through the graph. The graph was zeroed
    // when allocated, so this also works for one that was only partly built.
    nx_slicethread_free(&g->slicethread);
    for (int i = 0; i < g->num_passes; i++)
        pass_free(g->passes[i]);
    nx_freep(&g->passes);
    nx_freep(pgraph);
}

// Appends one pass to the chain. An align of 0 asks for a single slice over the full height; a
// positive align allows slicing into heights that are a multiple of it. On failure priv still
// belongs to the caller, because no free hook has been set by then.
int pxs_graph_add_pass(PXGraph *graph, NXPixelFormat fmt, int w, int h, PXPass *input, int align,
                       void *priv, PXPassRunFn run, PXPass **out)
{
    if (w <= 0 || h <= 0 || align < 0)
        return -22;
    auto *pass = static_cast<PXPass *>(nx_mallocz(sizeof(PXPass)));
    if (!pass)
        return -12;
    pass->graph = graph;
    pass->run = run;
    pass->format = fmt;
    pass->width = w;
    pass->height = h;
    pass->input = input;
    pass->priv = priv;
    pass->output = static_cast<PXPassBuffer *>(
        nx_refstruct_alloc_ext(sizeof(PXPassBuffer), 0, nullptr, pass_buffer_free));
    if (!pass->output) {
        nx_free(pass);
        return -12;
    }

    // Memory for a pass's output is allocated only when another pass is about to read it. The last
    // pass therefore never gets a frame, and pxs_graph_run takes that as the sign to write into
    // the destination.
    if (input && !input->output->frame) {
        const int ret = alloc_buffer_frame(graph, input);
        if (ret < 0) {
            pass_free(pass);
            return ret;
        }
    }

    if (!align) {
        pass->slice_h = h;
        pass->num_slices = 1;
    } else {
        const int threads = std::max(graph->num_threads, 1);
        // One slice per thread, rounded up to the alignment. For 1080 lines, 16 threads and an
        // align of 16, 68 becomes 80, which gives 14 slices.
        int sh = (h + threads - 1) / threads;
        sh = int((int64_t(sh) + align - 1) / align * align);
        pass->slice_h = std::max(sh, 1);
        pass->num_slices = (h + pass->slice_h - 1) / pass->slice_h;
    }
    // The output is as high as all slices together, 14 * 80 = 1120 lines in that example, so the
    // last slice has room for its full height. The product is formed in 64 bits and capped at
    // INT_MAX.
    pass->output->width = w;
    pass->output->height = int(std::min<int64_t>(int64_t(pass->slice_h) * pass->num_slices,
                                                 INT_MAX));

    // Until this succeeds the graph does not know the pass, so every earlier failure has to free
    // it here.
    if (nx_dynarray_add_nofree(&graph->passes, &graph->num_passes, pass) < 0) {
        pass_free(pass);
        return -12;
    }
    if (out)
        *out = pass;
    return 0;
}

void pxs_chroma_pos_from_format(PXGraph *graph, const PXFormat *fmt, int *h_pos, int *v_pos)
{
    const NXPixFmtDescriptor *d = fmt->descriptor ? fmt->descriptor
                                                  : nx_pix_fmt_desc_get(fmt->format);
    // The descriptor is used unchecked: the record must carry one or name a format that has one.
    const int sw = d->log2_chroma_w, sh = d->log2_chroma_h;
    int loc = fmt->chroma_location;
    // A missing location is read as centred. It makes the result a guess only when chroma is
    // subsampled, so only then is the graph marked incomplete.
    if (loc == NXCHROMA_LOC_UNSPECIFIED) {
        loc = NXCHROMA_LOC_CENTER;
        if (sw || sh)
            graph->incomplete = 1;
    }
    int x = 0, y = 0;
    nx_chroma_location_enum_to_pos(&x, &y, loc);
    // Scales the position to the subsampling: a value of 128 stays 128 for a factor of 2 and
    // becomes 384 for a factor of 4. Without subsampling the factor is 0, and the position is
    // reported as unset below.
    x *= (1 << sw) - 1;
    y *= (1 << sh) - 1;
    // Each field holds every other line, so the vertical position is halved and the second field
    // gets an offset. With y = 128 and a vertical factor of 2, field 0 gives 64 and field 1 gives
    // (128 + 512 - 256) >> 1 = 192.
    if (fmt->interlaced && sh)
        y = graph->field ? (y + (256 << sh) - 256) >> 1 : y >> 1;
    *h_pos = sw ? x : PXS_CHR_POS_UNSET;
    *v_pos = sh ? y : PXS_CHR_POS_UNSET;
}

// Adds whatever passes turn src into dst, trying the operation list first. Only -95 (not
// supported) falls through to the legacy scaler; any other error ends the build.
int pxs_graph_add_conversion(PXGraph *graph, const PXFormat *src, const PXFormat *dst,
                             PXPass *input, PXPass **out)
{
    if (op_path_applies(graph, *src, *dst)) {
        const int ret = add_ops_pass(graph, src, dst, input, out);
        if (ret != -95)
            return ret;
    }

    if (src->hw_format != NX_PIX_FMT_NONE || dst->hw_format != NX_PIX_FMT_NONE)
        return -95;
    // A private context for the legacy code, filled from the graph's option snapshot and the two
    // records. It is freed here if a step below fails, and handed to pxs_add_legacy_passes at the
    // end.
    PXScaler *c = pxs_alloc_context();
    if (!c)
        return -12;
    const PXGraphOptions &o = graph->opts;
    c->flags = o.flags;
    c->dither = o.dither;
    c->alpha_blend = o.alpha_blend;
    c->gamma_flag = o.gamma_flag;
    c->src_w = src->width;
    c->src_h = src->height;
    c->src_format = src->format;
    c->dst_w = dst->width;
    c->dst_h = dst->height;
    c->dst_format = dst->format;
    // An unspecified range gives 0, the same as a limited one, which is why it marks the graph
    // incomplete further down.
    c->src_range = src->range == NXCOL_RANGE_JPEG;
    c->dst_range = dst->range == NXCOL_RANGE_JPEG;
    pxs_chroma_pos_from_format(graph, src, &c->src_h_chr_pos, &c->src_v_chr_pos);
    pxs_chroma_pos_from_format(graph, dst, &c->dst_h_chr_pos, &c->dst_v_chr_pos);
    if (src->range == NXCOL_RANGE_UNSPECIFIED || dst->range == NXCOL_RANGE_UNSPECIFIED)
        graph->incomplete = 1;

    // Positions set by option win over the frames' chroma locations.
    const int set[4] = {o.src_h_chr_pos, o.src_v_chr_pos, o.dst_h_chr_pos, o.dst_v_chr_pos};
    // Same order as the option array above: source horizontal and vertical, then destination. The
    // entries point into the context, so an override replaces the derived position directly.
    int *derived[4] = {&c->src_h_chr_pos, &c->src_v_chr_pos, &c->dst_h_chr_pos,
                       &c->dst_v_chr_pos};
    bool warned = false;
    for (int i = 0; i < 4; i++) {
        // An option equal to the derived position changes nothing and should not cause a warning.
        if (set[i] == PXS_CHR_POS_UNSET || set[i] == *derived[i])
            continue;
        if (!warned)
            nx_log(nullptr, NX_LOG_WARNING,
                   "Setting chroma position directly is deprecated, make sure the frame is "
                   "tagged with the correct chroma location.\n");
        warned = true;
        *derived[i] = set[i];
    }

    c->scaler_params[0] = o.scaler_params[0];
    c->scaler_params[1] = o.scaler_params[1];
    int ret = pxs_init_context(c, nullptr, nullptr);
    if (ret < 0) {
        pxs_free_context(&c);
        return ret;
    }

    int *inv_table = nullptr, *table = nullptr;
    int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
    // Reads back what initialisation settled on, so that the call below replaces only the two
    // coefficient tables and passes ranges, brightness, contrast and saturation through unchanged.
    pxs_get_colorspace_details(c, &inv_table, &src_range, &table, &dst_range, &brightness,
                               &contrast, &saturation);
    ret = pxs_set_colorspace_details(c, pxs_get_coefficients(src->matrix), src_range,
                                     pxs_get_coefficients(dst->matrix), dst_range, brightness,
                                     contrast, saturation);
    if (ret < 0) {
        pxs_free_context(&c);
        return ret;
    }
    // When both matrices are unspecified they are equal and nothing is guessed; a guess is made
    // only when one side is known and the other is not.
    if (src->matrix != dst->matrix &&
        (src->matrix == NXCOL_SPC_UNSPECIFIED || dst->matrix == NXCOL_SPC_UNSPECIFIED))
        graph->incomplete = 1;

    return pxs_add_legacy_passes(graph, c, input, out);
}

int pxs_graph_add_passes(PXGraph *graph)
{
    // Working copies: the inferred colours are used for the colour map only, while graph->src and
    // graph->dst stay as given, because pxs_graph_create compares new records with them.
    PXFormat src = graph->src, dst = graph->dst;
    // A grey record takes over the colours of the other side, so that grey alone does not call for
    // a colour map.
    if (is_gray_record(dst))
        dst.colour = src.colour;
    else if (is_gray_record(src))
        src.colour = dst.colour;
    if (pxs_color_props_infer(&src.colour, &dst.colour) == 1)
        graph->incomplete = 1;

    PXPass *input = nullptr;
    NXPixelFormat cur_format = graph->src.format;

    const PXColorMapParams map = {src.colour, dst.colour, graph->opts.intent};
    // A colour change needs a 3D table, which works at source size between two formats of its own
    // choice. The chain is then: conversion to the table's input format if needed, the table, and
    // the conversion to the destination.
    if (!pxs_color_map_is_identity(&map)) {
        if (src.hw_format != NX_PIX_FMT_NONE || dst.hw_format != NX_PIX_FMT_NONE)
            return -95;
        PXLut3D *lut = pxs_lut3d_create();
        if (!lut)
            return -12;
        const NXPixelFormat fmt_in = pxs_lut3d_pixel_format(0, &src);
        const NXPixelFormat fmt_out = pxs_lut3d_pixel_format(1, &dst);
        int ret = 0;
        if (src.format != fmt_in) {
            PXFormat tmp = src;
            // Only the format differs from the source in this record, so the first conversion
            // changes neither size nor colours.
            tmp.format = fmt_in;
            tmp.descriptor = nx_pix_fmt_desc_get(fmt_in);
            ret = pxs_graph_add_conversion(graph, &src, &tmp, input, &input);
        }
        if (ret >= 0)
            ret = pxs_lut3d_build(lut, fmt_in, fmt_out, &map);
        PXPass *pass = nullptr;
        if (ret >= 0)
            ret = pxs_graph_add_pass(graph, fmt_out, src.width, src.height, input, 1, lut,
                                     pxs_pass_lut_run, &pass);
        // The table is still owned here, since the pass has no free hook before the lines below;
        // after that pass_free releases it.
        if (ret < 0) {
            pxs_lut3d_destroy(&lut);
            return ret;
        }
        pass->setup = pxs_pass_lut_setup;
        pass->free = pxs_pass_lut_free;
        input = pass;
        cur_format = fmt_out;
    }

    // The record the remaining conversion starts from: the source as it
    // came, in the current format, already in the destination's colours.
    PXFormat cur = graph->src;
    cur.format = cur_format;
    cur.descriptor = nx_pix_fmt_desc_get(cur_format);
    cur.colour = graph->dst.colour;
    // Colours are left out of the comparison because the table has already dealt with them. If all
    // else matches, no further pass is needed.
    if (!records_equal(cur, graph->dst, false)) {
        const int ret = pxs_graph_add_conversion(graph, &cur, &graph->dst, input, &input);
        if (ret < 0)
            return ret;
    }

    // Nothing to convert: the graph is flagged as a no-op but still gets a copy pass, so that
    // running it fills the destination.
    if (!graph->num_passes) {
        graph->noop = 1;
        return pxs_graph_add_pass(graph, graph->dst.format, graph->dst.width, graph->dst.height,
                                  nullptr, 1, nullptr, pxs_pass_copy, nullptr);
    }
    return 0;
}

int pxs_graph_alloc(PXScaler *ctx, const PXFormat *dst, const PXFormat *src, int field,
                    PXGraph **pgraph)
{
    auto *g = static_cast<PXGraph *>(nx_mallocz(sizeof(PXGraph)));
    if (!g)
        return -12;
    g->ctx = ctx;
    // The snapshot is taken before any pass is built, since building reads its settings from
    // g->opts and not from the context.
    g->opts = options_of(ctx);
    g->src = *src;
    g->dst = *dst;
    g->field = field;

    // The thread count must be known before passes are added, because it decides the slice height.
    // A build without thread support (ENOSYS) is not an error and runs on the calling thread.
    if (ctx->threads == 1) {
        g->num_threads = 1;
    } else {
        const int ret = nx_slicethread_create(&g->slicethread, g, pxs_graph_slice_worker,
                                              nullptr, ctx->threads);
        if (ret == NXERROR(ENOSYS)) {
            g->num_threads = 1;
        } else if (ret < 0) {
            pxs_graph_free(&g);
            return ret;
        } else {
            g->num_threads = ret;
        }
    }

    const int ret = pxs_graph_add_passes(g);
    if (ret < 0) {
        pxs_graph_free(&g);
        return ret;
    }
    *pgraph = g;
    return 0;
}

// Keeps the graph in *pgraph if records and options still match, otherwise replaces it. The
// pointer must hold a graph or null on entry. The field is not compared: a kept graph stays with
// the field it was built for, so each field needs its own pointer.
int pxs_graph_create(PXScaler *ctx, const PXFormat *dst, const PXFormat *src, int field,
                     PXGraph **pgraph)
{
    PXGraph *g = *pgraph;
    if (g && records_equal(g->src, *src, true) && records_equal(g->dst, *dst, true) &&
        options_equal(g->opts, options_of(ctx))) {
        // Only the per-scene values may move between frames of one graph.
        g->src.colour.scene_peak = src->colour.scene_peak;
        g->src.colour.scene_average = src->colour.scene_average;
        return 0;
    }
    // The old graph is freed before the new one is built, and pxs_graph_alloc stores a graph only
    // on success, so no stale one is left after an error.
    pxs_graph_free(pgraph);
    return pxs_graph_alloc(ctx, dst, src, field, pgraph);
}

// Runs one slice of the pass in g->exec, which pxs_graph_run fills before starting the jobs. The
// last slice is cut to the picture: with 1080 lines and slices of 80, job 13 starts at 1040 and
// gets 40 lines.
void pxs_graph_slice_worker(void *priv, int jobnr, int, int, int)
{
    auto *g = static_cast<PXGraph *>(priv);
    const PXPass *pass = g->exec.pass;
    const int y = jobnr * pass->slice_h;
    const int h = std::min(pass->slice_h, pass->height - y);
    if (h > 0)
        pass->run(&g->exec.output, &g->exec.input, y, h, pass);
}

void pxs_graph_run(PXGraph *graph, NXFrame *dst, const NXFrame *src)
{
    PXImage src_img, dst_img;
    pxs_image_from_frame(&src_img, src);
    pxs_image_from_frame(&dst_img, dst);
    if (graph->src.interlaced)
        field_view(&src_img, graph->field);
    if (graph->dst.interlaced)
        field_view(&dst_img, graph->field);

    // Passes run one after another in the order they were added, so an input is complete before it
    // is read. exec is shared by all workers and may change only between passes.
    for (int i = 0; i < graph->num_passes; i++) {
        const PXPass *pass = graph->passes[i];
        graph->exec.pass = pass;
        // A pass without an input reads the caller's source, and one whose output has no frame
        // writes to the caller's destination.
        graph->exec.input = pass->input ? pass->input->output->img : src_img;
        graph->exec.output = pass->output->frame ? pass->output->img : dst_img;
        // Setup runs once per pass on the calling thread, before any slice, so it may change
        // private data that the slices then only read.
        if (pass->setup)
            pass->setup(&graph->exec.output, &graph->exec.input, pass);
        if (!graph->slicethread)
            pass->run(&graph->exec.output, &graph->exec.input, 0, pass->height, pass);
        else
            nx_slicethread_execute(graph->slicethread, pass->num_slices, 0);
    }
}

void pxs_pass_copy(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(in->format);
    const bool pal = d->flags & NX_PIX_FMT_FLAG_PAL;
    for (int i = 0; i < 4 && out->data[i]; i++) {
        // A plane that both images share is already in place. One missing from the source is
        // skipped too, which leaves the destination plane as it was.
        if (!in->data[i] || in->data[i] == out->data[i])
            continue;
        if (pal && i == 1) {
            // The palette goes with the first slice.
            if (!y)
                memcpy(out->data[1], in->data[1], 256 * 4);
            continue;
        }
        // Chroma lines of a slice: those whose first luma line is inside
        // it, so odd heights keep their last chroma line.
        const int sh = (i == 1 || i == 2) ? d->log2_chroma_h : 0;
        const int first = ceil_shift(y, sh), end = ceil_shift(y + h, sh);
        // Only the visible bytes: a destination may be a crop of a wider
        // picture whose neighbouring pixels must stay.
        const int bytes = nx_image_get_linesize(pass->format, pass->width, i);
        if (bytes <= 0)
            continue;
        nx_image_copy_plane(out->data[i] + ptrdiff_t(first) * out->linesize[i], out->linesize[i],
                            in->data[i] + ptrdiff_t(first) * in->linesize[i], in->linesize[i],
                            bytes, end - first);
    }
}

// Only plane 0 is used on both sides, so the table's input and output formats have to be packed
// ones.
void pxs_pass_lut_run(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass)
{
    pxs_lut3d_apply(static_cast<const PXLut3D *>(pass->priv),
                    in->data[0] + ptrdiff_t(y) * in->linesize[0], in->linesize[0],
                    out->data[0] + ptrdiff_t(y) * out->linesize[0], out->linesize[0], pass->width,
                    h);
}

// Hands the table the scene values now in the graph. Since this happens on every run, the values
// that pxs_graph_create updates in a kept graph take effect without rebuilding the table.
void pxs_pass_lut_setup(const PXImage *, const PXImage *, const PXPass *pass)
{
    pxs_lut3d_set_scene(static_cast<PXLut3D *>(pass->priv), &pass->graph->src.colour);
}

void pxs_pass_lut_free(void *priv)
{
    // The destroy function takes the address of a pointer, so it gets a local copy; the pass
    // itself is freed right after this hook.
    auto *lut = static_cast<PXLut3D *>(priv);
    pxs_lut3d_destroy(&lut);
}

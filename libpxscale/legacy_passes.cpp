// Classic scaling contexts as passes of a graph: cascaded contexts one
// after the other, the alpha fill and XYZ steps around a main pass, and a
// slice context per slice so that slices run at the same time.
#include <cstring>

#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libpxscale/graph.h"
#include "libpxscale/pxscale_internal.h"

namespace {

// The passes below are created with the context as their private pointer, which makes this cast
// valid.
PXScaler *owner(const PXPass *pass)
{
    return static_cast<PXScaler *>(pass->priv);
}

// The context a slice runs on: its own slice context when there are
// several slices, with a copy of the palettes the frame's setup built.
PXScaler *working_context(const PXPass *pass, int y)
{
    // y must be the first line of the slice: with slice_h 270, y = 540 picks slice context 2. With
    // one slice no slice contexts were made, so the owner does the work itself.
    PXScaler *c = owner(pass);
    if (pass->num_slices <= 1)
        return c;
    PXScaler *s = c->slice_ctx[y / pass->slice_h];
    // The setup updates the palette tables of the owner only. Each slice copies them into its own
    // context, so slices running at the same time do not write to shared memory.
    if (pxs_is_palette_source(c->src_format)) {
        memcpy(s->palette_yuv, c->palette_yuv, sizeof(c->palette_yuv));
        memcpy(s->palette_rgb, c->palette_rgb, sizeof(c->palette_rgb));
    }
    return s;
}

// Gives the callers an array of their own, because pxs_clear_absent_planes edits it while the
// image stays const.
void planes_of(const PXImage &img, const uint8_t *planes[4])
{
    for (int i = 0; i < 4; i++)
        planes[i] = img.data[i];
}

// Builds n contexts that mirror c. On failure it returns at once and cleans up nothing: the
// contexts made so far stay attached to c.
int add_slice_contexts(PXScaler *c, int n)
{
    c->slice_ctx = static_cast<PXScaler **>(nx_mallocz(sizeof(PXScaler *) * size_t(n)));
    if (!c->slice_ctx)
        return -12;
    for (int i = 0; i < n; i++) {
        PXScaler *s = pxs_alloc_context();
        if (!s)
            return -12;
        // Stored and counted before anything else can fail, so nb_slice_ctx matches the filled
        // entries on each error return.
        c->slice_ctx[i] = s;
        c->nb_slice_ctx++;
        s->parent = c;
        // The options have to be in place before the init below, which sets s up from them.
        int ret = nx_opt_copy(s, c);
        if (ret < 0)
            return ret;
        if ((ret = pxs_init_single_context(s, nullptr, nullptr)) < 0)
            return ret;
        ret = pxs_set_colorspace_details(s, c->src_colorspace_table, s->src_range,
                                         c->dst_colorspace_table, s->dst_range, c->brightness,
                                         c->contrast, c->saturation);
        if (ret < 0)
            return ret;
        // Copied after the call above, so that s ends up with exactly the tables of c.
        memcpy(s->src_colorspace_table, c->src_colorspace_table, sizeof(c->src_colorspace_table));
        memcpy(s->dst_colorspace_table, c->dst_colorspace_table, sizeof(c->dst_colorspace_table));
    }
    return 0;
}

}  // namespace

// Takes ownership of c, on failure too. Until the main pass has its free hook, an error frees c
// here; after that the graph owns it, and freeing it here as well would be a double free. *out is
// set only on success.
int pxs_add_legacy_passes(PXGraph *graph, PXScaler *c, PXPass *input, PXPass **out)
{
    if (c->cascaded_context[0]) {
        const int n = c->cascaded_context[2] ? 3 : 2;
        int ret = 0;
        for (int i = 0; i < n && ret >= 0; i++) {
            PXScaler *sub = c->cascaded_context[i];
            // The recursive call owns sub from here on. Clearing the slot keeps the
            // pxs_free_context below from reaching it a second time.
            c->cascaded_context[i] = nullptr;
            // The last pass of one context becomes the input of the next, through the same
            // variable.
            ret = pxs_add_legacy_passes(graph, sub, input, &input);
        }
        pxs_free_context(&c);
        if (ret >= 0 && out)
            *out = input;
        return ret;
    }

    // Error-diffusion carries state from line to line across the whole
    // picture: such a scaled pass runs as one slice.
    const int align = (c->dither == PXS_DITHER_ED && !c->convert_unscaled) ? 0
                                                                            : c->dst_slice_align;
    const bool same_size = c->src_w == c->dst_w && c->src_h == c->dst_h;
    int ret;

    // The source has an alpha position without real alpha, while the output does carry alpha, so
    // the bytes are made opaque before the main pass reads them.
    if (c->src0_alpha && !c->dst0_alpha && pxs_has_alpha(c->dst_format)) {
        ret = pxs_graph_add_pass(graph, NX_PIX_FMT_RGBA, c->src_w, c->src_h, input, 1, c,
                                 pxs_pass_fill_alpha, &input);
        if (ret < 0) {
            pxs_free_context(&c);
            return ret;
        }
    }
    // XYZ to XYZ at the same size needs neither conversion, so this step and its counterpart after
    // the main pass are both left out.
    if (c->src_xyz && (!c->dst_xyz || !same_size)) {
        ret = pxs_graph_add_pass(graph, NX_PIX_FMT_RGB48LE, c->src_w, c->src_h, input, 1, c,
                                 pxs_pass_xyz_in, &input);
        if (ret < 0) {
            pxs_free_context(&c);
            return ret;
        }
    }

    PXPass *main = nullptr;
    ret = pxs_graph_add_pass(graph, NXPixelFormat(c->dst_format), c->dst_w, c->dst_h, input,
                             align, c,
                             c->convert_unscaled ? pxs_pass_run_unscaled : pxs_pass_run_scaled,
                             &main);
    if (ret < 0) {
        pxs_free_context(&c);
        return ret;
    }
    // Only the main pass gets the hooks: the setup has to run once per frame before the slices,
    // and c must be freed once although the helper passes point to it too.
    main->setup = pxs_pass_legacy_setup;
    main->free = pxs_pass_free_context;

    // The slice count is known only after the pass has been added. On failure c is left to the
    // free hook.
    if (main->num_slices > 1 && (ret = add_slice_contexts(c, main->num_slices)) < 0)
        return ret;

    PXPass *last = main;
    if (c->dst_xyz && (!c->src_xyz || !same_size)) {
        ret = pxs_graph_add_pass(graph, NX_PIX_FMT_RGB48LE, c->dst_w, c->dst_h, main, 1, c,
                                 pxs_pass_xyz_out, &last);
        if (ret < 0)
            return ret;
    }
    if (out)
        *out = last;
    return 0;
}

void pxs_pass_run_scaled(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass)
{
    PXScaler *c = working_context(pass, y);
    const uint8_t *src[4];
    planes_of(*in, src);
    pxs_clear_absent_planes(src, c->src_format);
    const PXImage at = pxs_image_at_line(out, y);
    const uint8_t *dst[4];
    planes_of(at, dst);
    pxs_clear_absent_planes(dst, c->dst_format);
    pxs_scale_loop(c, src, in->linesize, 0, c->src_h, const_cast<uint8_t *const *>(dst),
                   out->linesize, y, h);
}

// The reverse of the scaled pass: the source pointers are moved to line y, while the output is
// passed whole and the converter places its lines from y.
void pxs_pass_run_unscaled(const PXImage *out, const PXImage *in, int y, int h,
                           const PXPass *pass)
{
    PXScaler *c = working_context(pass, y);
    const PXImage at = pxs_image_at_line(in, y);
    const uint8_t *src[4];
    planes_of(at, src);
    pxs_clear_absent_planes(src, c->src_format);
    const uint8_t *dst[4];
    planes_of(*out, dst);
    pxs_clear_absent_planes(dst, c->dst_format);
    c->convert_unscaled(c, src, in->linesize, y, h, const_cast<uint8_t *const *>(dst),
                        out->linesize);
}

void pxs_pass_legacy_setup(const PXImage *, const PXImage *in, const PXPass *pass)
{
    PXScaler *c = owner(pass);
    // Leftover errors of the previous frame would make the result depend on what was scaled
    // before, so bit-exact output starts each frame from zero. A line holds dst_w + 2 entries.
    if ((c->flags & PXS_BITEXACT) && c->dither == PXS_DITHER_ED && c->dither_error[0])
        for (int32_t *e : c->dither_error)
            if (e)
                memset(e, 0, sizeof(int32_t) * (size_t(c->dst_w) + 2));
    // Plane 1 holds the palette as 32-bit entries. This must happen before the slices run, as
    // working_context copies the resulting tables.
    if (pxs_is_palette_source(c->src_format))
        pxs_update_palette(c, reinterpret_cast<const uint32_t *>(in->data[1]));
}

void pxs_pass_fill_alpha(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass)
{
    const PXScaler *c = owner(pass);
    const size_t bytes = 4 * size_t(pass->width);
    for (int j = y; j < y + h; j++) {
        uint8_t *d = out->data[0] + ptrdiff_t(j) * out->linesize[0];
        memcpy(d, in->data[0] + ptrdiff_t(j) * in->linesize[0], bytes);
        // src0_alpha counts from 1: a value of 4 sets bytes 3, 7, 11 and so on, a value of 1 sets
        // bytes 0, 4, 8.
        for (size_t x = size_t(c->src0_alpha - 1); x < bytes; x += 4)
            d[x] = 255;
    }
}

void pxs_pass_xyz_in(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass)
{
    // Slices share the owner here instead of using slice contexts; it is passed on as const.
    const PXScaler *c = owner(pass);
    c->xyz12_to_rgb48(c, out->data[0] + ptrdiff_t(y) * out->linesize[0], out->linesize[0],
                      in->data[0] + ptrdiff_t(y) * in->linesize[0], in->linesize[0], pass->width,
                      h);
}

void pxs_pass_xyz_out(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass)
{
    const PXScaler *c = owner(pass);
    c->rgb48_to_xyz12(c, out->data[0] + ptrdiff_t(y) * out->linesize[0], out->linesize[0],
                      in->data[0] + ptrdiff_t(y) * in->linesize[0], in->linesize[0], pass->width,
                      h);
}

void pxs_pass_free_context(void *priv)
{
    auto *c = static_cast<PXScaler *>(priv);
    pxs_free_context(&c);
}

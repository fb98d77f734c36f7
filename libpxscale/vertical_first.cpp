// The vertical-first order of the classic scaler's two passes: its set-up
// and its loop over output lines. Each output line of each plane is made
// on its own (vertical filter of the source rows, horizontal bank, one-line
// writer), so any band of a whole source picture runs alone.
#include <algorithm>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libpxscale/pxscale_internal.h"
#include "libpxscale/x86/scale_x86.h"

namespace {

// A copy of a horizontal bank and its positions with the spare rows past
// dst_w (the 128-bit kernels read them), before the wide kernels' block
// layout replaces the original.
int copy_bank(int16_t **coeffs, int32_t **pos, const int16_t *from_coeffs,
              const int32_t *from_pos, int dst_w, int n)
{
    const size_t rows = size_t(dst_w) + 3;
    *coeffs = static_cast<int16_t *>(nx_malloc_array(rows * size_t(n), sizeof(int16_t)));
    *pos = static_cast<int32_t *>(nx_malloc_array(rows, sizeof(int32_t)));
    if (!*coeffs || !*pos)
        return NXERROR(ENOMEM);
    memcpy(*coeffs, from_coeffs, rows * size_t(n) * sizeof(int16_t));
    memcpy(*pos, from_pos, rows * sizeof(int32_t));
    return 0;
}

int ceil_shift(int v, int s)
{
    return -((-v) >> s);
}

}  // namespace

void pxs_vertical_first_free(PXScaler *c)
{
    c->vfirst = 0;
    nx_freep(&c->vfirst_hfilter_luma);
    nx_freep(&c->vfirst_hfilter_chroma);
    nx_freep(&c->vfirst_hfilter_luma_pos);
    nx_freep(&c->vfirst_hfilter_chroma_pos);
    nx_freep(&c->vfirst_lines);
    nx_freep(&c->vfirst_taps);
}

int pxs_vertical_first_setup(PXScaler *c)
{
    pxs_vertical_first_free(c);
    if (!pxs_pass_order_vertical_first(c))
        return 0;
    if (copy_bank(&c->vfirst_hfilter_luma, &c->vfirst_hfilter_luma_pos, c->hfilter_luma,
                  c->hfilter_luma_pos, c->dst_w, c->hfilter_luma_size) < 0 ||
        copy_bank(&c->vfirst_hfilter_chroma, &c->vfirst_hfilter_chroma_pos, c->hfilter_chroma,
                  c->hfilter_chroma_pos, c->chr_dst_w, c->hfilter_chroma_size) < 0) {
        pxs_vertical_first_free(c);
        return NXERROR(ENOMEM);
    }
    // Two lines (vertical, horizontal), each with room for the 128-bit
    // kernels' whole steps past the width.
    const int width = std::max(c->src_w, c->dst_w);
    c->vfirst_line_stride = (width + 32 + 15) & ~15;
    c->vfirst_lines = static_cast<int16_t *>(
        nx_mallocz(2 * size_t(c->vfirst_line_stride) * sizeof(int16_t)));
    const int taps = std::max(c->vfilter_luma_size, c->vfilter_chroma_size);
    c->vfirst_taps =
        static_cast<const uint8_t **>(nx_malloc_array(size_t(taps), sizeof(uint8_t *)));
    if (!c->vfirst_lines || !c->vfirst_taps) {
        pxs_vertical_first_free(c);
        return NXERROR(ENOMEM);
    }
    c->vfirst_rows = pxs_vscale_rows_8;
    c->vfirst_rows8 = pxs_vscale_rows_8_to_8;
    c->vfirst_hscale_luma = c->vfirst_hscale_chroma = pxs_hscale_14_to_15;
    c->vfirst_hscale8_luma = c->vfirst_hscale8_chroma = nullptr;
    pxs_init_vertical_first_x86(c);
    c->vfirst = 1;
    return 0;
}

int pxs_scale_loop_vertical_first(PXScaler *c, const uint8_t *const src[4],
                                  const int src_stride[4], uint8_t *const dst[4],
                                  const int dst_stride[4], int d0, int dh)
{
    const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(c->dst_format);
    const int planes = dd->nb_components >= 3 ? 3 : 1;
    int16_t *vline = c->vfirst_lines, *hline = vline + c->vfirst_line_stride;
    const uint8_t **rows = c->vfirst_taps;
    for (int p = 0; p < planes; p++) {
        const bool chroma = p != 0;
        const int sh = chroma ? c->dst_chroma_shift_y : 0;
        const int first = d0 >> sh, end = ceil_shift(d0 + dh, sh);
        const int sw = chroma ? c->chr_src_w : c->src_w;
        const int dw = chroma ? c->chr_dst_w : c->dst_w;
        const int src_h = chroma ? c->chr_src_h : c->src_h;
        const int32_t *vpos = chroma ? c->vfilter_chroma_pos : c->vfilter_luma_pos;
        const int16_t *vf = chroma ? c->vfilter_chroma : c->vfilter_luma;
        const int vn = chroma ? c->vfilter_chroma_size : c->vfilter_luma_size;
        const bool copy = chroma ? c->hscale_chroma_identity : c->hscale_luma_identity;
        const PXHScaleFn hs = chroma ? c->vfirst_hscale_chroma : c->vfirst_hscale_luma;
        const int16_t *hf = chroma ? c->vfirst_hfilter_chroma : c->vfirst_hfilter_luma;
        const int32_t *hpos = chroma ? c->vfirst_hfilter_chroma_pos : c->vfirst_hfilter_luma_pos;
        const int hn = chroma ? c->hfilter_chroma_size : c->hfilter_luma_size;
        const PXHScale8Fn hs8 = chroma ? c->vfirst_hscale8_chroma : c->vfirst_hscale8_luma;
        const int16_t *bf = chroma ? c->hfilter_chroma : c->hfilter_luma;
        const int32_t *bpos = chroma ? c->hfilter_chroma_pos : c->hfilter_luma_pos;
        for (int y = first; y < end; y++) {
            for (int k = 0; k < vn; k++)
                rows[k] = src[p] + ptrdiff_t(std::clamp(vpos[y] + k, 0, src_h - 1)) * src_stride[p];
            const int16_t *coeffs = vf + ptrdiff_t(y) * vn;
            uint8_t *out = dst[p] + ptrdiff_t(y - first) * dst_stride[p];
            // A width that stays needs no horizontal pass: the vertical
            // filter makes the samples itself.
            if (copy) {
                c->vfirst_rows8(out, sw, rows, coeffs, vn);
                continue;
            }
            c->vfirst_rows(vline, sw, rows, coeffs, vn, 6, 16383);
            if (hs8) {
                hs8(out, dw, vline, bf, bpos, hn);
                continue;
            }
            hs(c, hline, dw, reinterpret_cast<const uint8_t *>(vline), hf, hpos, hn);
            c->write_plane_1(hline, out, dw, pxs_main_dither[0], 0);
        }
    }
    c->dst_y = d0 + dh;
    return dh;
}

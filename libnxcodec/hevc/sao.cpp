// HEVC sample adaptive offset: the per-CTB syntax and the filtering of one
// deblocked CTB, with the pre-SAO borders of already filtered neighbours
// kept in the layer's border buffers.
#include <algorithm>
#include <cstring>

#include "libnxcodec/hevc/cabac.h"
#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/filter.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxutil/frame.h"

namespace {

constexpr int kPlainPitch = 128;  // bytes per row of a plain CTB copy
constexpr int kEdgePitch = 192;   // bytes per row of the bordered copy
// The left neighbour sits just before this byte. With 64 two-byte samples the right neighbour
// lands at byte 192, at the start of the next row, which that row leaves unused.
constexpr int kEdgeOrigin = 64;   // byte of sample (0, 0) within its row

// Width class of the SAO kernels: widths up to 8, 16, 32, 48, 64.
int width_class(int width)
{
    // Indexed by the width in eights, rounded up: 24 gives class 2 (up to 32), 40 gives class 3
    // (up to 48).
    static constexpr uint8_t cls[8] = {0, 1, 2, 2, 3, 3, 4, 4};
    return cls[std::clamp((width + 7) >> 3, 1, 8) - 1];
}

// A row of n bytes between separate buffers in fixed-size pieces (the last
// one overlapping): rows of a CTB are short, a library call per row costs
// more than the copy.
inline void copy_row(uint8_t *dst, const uint8_t *src, int n)
{
    if (n >= 16) {
        int i = 0;
        for (; i + 16 <= n; i += 16)
            std::memcpy(dst + i, src + i, 16);
        // For n = 40 the pieces start at 0, 16 and 24, so bytes 24 to 31 are written twice with
        // the same values.
        if (i < n)
            std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
    } else {
        for (int i = 0; i < n; i++)
            dst[i] = src[i];
    }
}

// One sample of 1 << ss bytes.
inline void copy_sample(uint8_t *dst, const uint8_t *src, int ss)
{
    if (ss)
        std::memcpy(dst, src, 2);
    else
        *dst = *src;
}

void copy_block(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
                int bytes, int height)
{
    for (int y = 0; y < height; y++)
        copy_row(dst + y * dst_stride, src + y * src_stride, bytes);
}

// Puts back the samples of PCM and transquant-bypass blocks of the CTB
// from the pre-SAO copy.
void restore_bypass(const KRHEVCLayerContext *l, const KRHEVCSPS *sps, uint8_t *dst,
                    ptrdiff_t stride, const uint8_t *copy, ptrdiff_t copy_stride, int x, int y,
                    int width, int height, int c)
{
    const int sx = sps->chroma_shift_x[c], sy = sps->chroma_shift_y[c], ss = sps->sample_shift;
    const int log2_pb = sps->log2_min_pb_size, mpw = sps->pic_width_in_min_pbs;
    const int bw = (1 << log2_pb) >> sx, bh = (1 << log2_pb) >> sy;
    const int x_end = x + (width << sx), y_end = y + (height << sy); // luma
    for (int yy = y; yy < y_end; yy += 1 << log2_pb)
        for (int xx = x; xx < x_end; xx += 1 << log2_pb) {
            if (!l->pcm_map[(yy >> log2_pb) * mpw + (xx >> log2_pb)])
                continue;
            // The map is in luma units, so position and size are shifted down for chroma: a 4x4
            // luma block covers 2x2 samples in 4:2:0. The minimum below crops blocks that reach
            // past the given width or height.
            const int cx = (xx - x) >> sx, cy = (yy - y) >> sy;
            const int w = std::min(bw, width - cx), h = std::min(bh, height - cy);
            copy_block(dst + cy * stride + (cx << ss), stride, copy + cy * copy_stride + (cx << ss),
                       copy_stride, w << ss, h);
        }
}

} // namespace

// Each read advances the CABAC decoder, so neither the order of the reads nor the conditions on
// them can change without losing sync with the bitstream. Merging needs the left and upper entries
// already filled in.
void kr_hevc_parse_sao(KRHEVCLocalContext *lc, KRHEVCLayerContext *l, const KRHEVCPPS *pps,
                       const KRHEVCSPS *sps, int rx, int ry)
{
    const KRHEVCSliceHeader &sh = lc->decoder->sh;
    const int W = sps->pic_width_in_ctbs;
    KRHEVCSAOParams *sao = &l->sao_params[ry * W + rx];
    int merge_left = 0, merge_up = 0;
    if (sh.slice_sample_adaptive_offset_flag[0] || sh.slice_sample_adaptive_offset_flag[1]) {
        if (rx > 0 && lc->ctb_avail_left)
            merge_left = kr_hevc_read_sao_merge_flag(lc);
        if (ry > 0 && !merge_left && lc->ctb_avail_above)
            merge_up = kr_hevc_read_sao_merge_flag(lc);
    }
    const KRHEVCSAOParams *from = merge_left ? sao - 1 : merge_up ? sao - W : nullptr;
    const int ncomp = sps->chroma_format_idc ? 3 : 1;
    for (int c = 0; c < ncomp; c++) {
        sao->sao_type_idx[c] = 0;
        if (!sh.slice_sample_adaptive_offset_flag[c])
            continue;
        int type;
        if (from) {
            // The left and upper CTBs are filtered only after this one is
            // decoded, so their types are still band or edge here.
            type = from->sao_type_idx[c];
            for (int i = 0; i < 4; i++) {
                sao->sao_offset_abs[c][i] = from->sao_offset_abs[c][i];
                sao->sao_offset_sign[c][i] = from->sao_offset_sign[c][i];
            }
            sao->sao_band_position[c] = from->sao_band_position[c];
            sao->sao_eo_class[c] = c == 2 ? sao->sao_eo_class[1] : from->sao_eo_class[c];
            std::memcpy(sao->sao_offset_val[c], from->sao_offset_val[c],
                        sizeof(sao->sao_offset_val[c]));
            sao->sao_type_idx[c] = static_cast<uint8_t>(type);
            continue;
        }
        // The second chroma component has no type or edge class of its own in the bitstream and
        // takes those of the first; its offsets and band position are still read.
        if (c == 2) {
            type = sao->sao_type_idx[1];
            sao->sao_eo_class[2] = sao->sao_eo_class[1];
        } else {
            type = kr_hevc_read_sao_type(lc);
        }
        sao->sao_type_idx[c] = static_cast<uint8_t>(type);
        if (!type)
            continue;
        for (int i = 0; i < 4; i++) {
            sao->sao_offset_abs[c][i] = kr_hevc_read_sao_offset_abs(lc, sps->bit_depth_luma);
            sao->sao_offset_sign[c][i] = 0;
        }
        if (type == 1) {
            for (int i = 0; i < 4; i++)
                if (sao->sao_offset_abs[c][i])
                    sao->sao_offset_sign[c][i] = kr_hevc_read_sao_offset_sign(lc);
            sao->sao_band_position[c] = static_cast<uint8_t>(kr_hevc_read_sao_band_position(lc));
        } else if (c != 2) {
            sao->sao_eo_class[c] = kr_hevc_read_sao_eo_class(lc);
        }
        const int scale = c ? pps->log2_sao_offset_scale_chroma : pps->log2_sao_offset_scale_luma;
        sao->sao_offset_val[c][0] = 0;
        for (int i = 0; i < 4; i++) {
            int v = sao->sao_offset_abs[c][i];
            // Edge offsets have no coded signs: the first two are positive, the last two negative.
            // Magnitudes 3, 2, 1, 4 with a scale of 1 give 0, 6, 4, -2, -8, counting the leading
            // zero entry.
            if (type == 2 ? i >= 2 : sao->sao_offset_sign[c][i] != 0)
                v = -v;
            sao->sao_offset_val[c][i + 1] = static_cast<int16_t>(v * (1 << scale));
        }
    }
}

// Saves the outermost rows and columns of one CTB component for neighbours that are filtered
// later. It has to run before the samples at src are filtered, or those neighbours would classify
// edges on changed data.
void kr_hevc_copy_ctb_border(KRHEVCLayerContext *l, const KRHEVCSPS *sps, const uint8_t *src,
                             ptrdiff_t stride, int x0, int y0, int width, int height, int c_idx,
                             int x_ctb, int y_ctb)
{
    const int ss = sps->sample_shift;
    const int wc = sps->pic_width_in_luma_samples >> sps->chroma_shift_x[c_idx];
    const int hc = sps->pic_height_in_luma_samples >> sps->chroma_shift_y[c_idx];
    uint8_t *rows = l->sao_border_rows[c_idx], *cols = l->sao_border_cols[c_idx];
    const int row_bytes = width << ss;
    // Each CTB row owns two picture-wide lines, the first for its top samples and the second for
    // its bottom ones. With wc = 1920, y_ctb = 1 and x0 = 128 they are written from samples 3968
    // and 5888.
    copy_row(rows + ((static_cast<ptrdiff_t>(2 * y_ctb) * wc + x0) << ss), src, row_bytes);
    copy_row(rows + ((static_cast<ptrdiff_t>(2 * y_ctb + 1) * wc + x0) << ss),
             src + (height - 1) * stride, row_bytes);
    uint8_t *left = cols + ((static_cast<ptrdiff_t>(2 * x_ctb) * hc + y0) << ss);
    uint8_t *right = cols + ((static_cast<ptrdiff_t>(2 * x_ctb + 1) * hc + y0) << ss);
    const uint8_t *last = src + ((width - 1) << ss);
    for (int y = 0; y < height; y++) {
        copy_sample(left + (y << ss), src + y * stride, ss);
        copy_sample(right + (y << ss), last + y * stride, ss);
    }
}

// Filters the CTB at luma position (x, y) in place. The neighbours to the right and below must be
// decoded and deblocked as well, since their slice addresses, SAO types and samples are read here.
// Neighbours may be filtered before or after this CTB: KR_HEVC_SAO_DONE tells whether their
// pre-SAO samples are in the border buffers or still in the picture.
void kr_hevc_sao_filter_ctb(KRHEVCLocalContext *lc, KRHEVCLayerContext *l,
                            const KRHEVCContext *s, const KRHEVCPPS *pps, const KRHEVCSPS *sps,
                            int x, int y)
{
    (void)lc;
    const int log2_ctb = sps->log2_ctb_size, ctb_size = 1 << log2_ctb;
    const int xc = x >> log2_ctb, yc = y >> log2_ctb;
    const int W = sps->pic_width_in_ctbs, H = sps->pic_height_in_ctbs;
    const int rs = yc * W + xc;
    KRHEVCSAOParams *sao = &l->sao_params[rs];
    const int32_t pic_edge[4] = {xc == 0, yc == 0, xc == W - 1, yc == H - 1};
    const bool left = pic_edge[0], top = pic_edge[1], right = pic_edge[2], bottom = pic_edge[3];

    // Neighbours whose samples the edge offset must not use: across a tile
    // edge without loop_filter_across_tiles, or across a slice edge whose
    // flag forbids it. The flag is that of the later slice in decoding
    // order: the current CTB's for neighbours decoded before it, the
    // neighbour's own for those decoded after.
    const bool no_tile = pps->tiles_enabled_flag && !pps->loop_filter_across_tiles_enabled_flag;
    const int ts = pps->ctb_addr_rs_to_ts[rs];
    auto blocked = [&](int nrs) -> uint8_t {
        const int nts = pps->ctb_addr_rs_to_ts[nrs];
        // Tiles are tested before slices because one slice can span several tiles, and its equal
        // slice addresses would then hide the tile edge.
        if (no_tile && pps->tile_id[nts] != pps->tile_id[ts])
            return 1;
        if (l->ctb_slice_addr[nrs] == l->ctb_slice_addr[rs])
            return 0;
        return nts < ts ? !l->slice_lf_across[rs] : !l->slice_lf_across[nrs];
    };
    // Entries at a picture edge stay 0 without a lookup, because the neighbour's address would
    // fall outside the picture or wrap into another CTB row. diag runs top left, top right, bottom
    // right, bottom left.
    uint8_t vert[2] = {}, horiz[2] = {}, diag[4] = {};
    if (!left)
        vert[0] = blocked(rs - 1);
    if (!right)
        vert[1] = blocked(rs + 1);
    if (!top)
        horiz[0] = blocked(rs - W);
    if (!bottom)
        horiz[1] = blocked(rs + W);
    if (!top && !left)
        diag[0] = blocked(rs - W - 1);
    if (!top && !right)
        diag[1] = blocked(rs - W + 1);
    if (!bottom && !right)
        diag[2] = blocked(rs + W + 1);
    if (!bottom && !left)
        diag[3] = blocked(rs + W - 1);
    const int restore = vert[0] | vert[1] | horiz[0] | horiz[1] | diag[0] | diag[1] | diag[2] |
                        diag[3];
    // Lossless blocks and PCM blocks exempt from loop filtering must keep their pre-SAO samples,
    // so with either in use the filtered CTB goes through restore_bypass.
    const bool guarded = pps->transquant_bypass_enabled_flag ||
                         (sps->pcm_enabled_flag && sps->pcm_loop_filter_disabled_flag);

    const NXFrame *f = s->current_pic->tf.f;
    const int ss = sps->sample_shift;
    const int ncomp = sps->chroma_format_idc ? 3 : 1;
    // The bordered copy: 64 rows plus one above and below (and a spare row
    // for the last row's right neighbour), not the coefficient buffers.
    alignas(32) uint8_t area[(64 + 3) * kEdgePitch];
    for (int c = 0; c < ncomp; c++) {
        const int type = sao->sao_type_idx[c];
        // A component of type 0 is not filtered, saves no borders and is not marked done, so its
        // neighbours read its unchanged samples straight from the picture.
        if (type != 1 && type != 2)
            continue;
        const int sx = sps->chroma_shift_x[c], sy = sps->chroma_shift_y[c];
        const int wc = sps->pic_width_in_luma_samples >> sx;
        const int hc = sps->pic_height_in_luma_samples >> sy;
        const int x0 = x >> sx, y0 = y >> sy;
        const int width = std::min(ctb_size >> sx, wc - x0);
        // Crops at the picture edge: with 64x64 CTBs and 1080 luma lines, the last row starts at
        // 1024 and is 56 high.
        const int height = std::min(ctb_size >> sy, hc - y0);
        const ptrdiff_t stride = f->linesize[c];
        uint8_t *dst = f->data[c] + y0 * stride + (static_cast<ptrdiff_t>(x0) << ss);
        const int k = width_class(width);

        if (type == 1) {
            // Band offset needs no neighbours itself, but the edge offset of an adjacent CTB may
            // still need these samples unfiltered, so they are saved before dst is overwritten.
            kr_hevc_copy_ctb_border(l, sps, dst, stride, x0, y0, width, height, c, xc, yc);
            if (guarded) {
                copy_block(area, kPlainPitch, dst, stride, width << ss, height);
                s->hevcdsp.sao_band[k](dst, area, stride, kPlainPitch, sao->sao_offset_val[c],
                                       sao->sao_band_position[c], width, height);
                restore_bypass(l, sps, dst, stride, area, kPlainPitch, x, y, width, height, c);
            } else {
                s->hevcdsp.sao_band[k](dst, dst, stride, stride, sao->sao_offset_val[c],
                                       sao->sao_band_position[c], width, height);
            }
            sao->sao_type_idx[c] = KR_HEVC_SAO_DONE;
            continue;
        }

        uint8_t *base = area + kEdgePitch + kEdgeOrigin;
        const uint8_t *rows = l->sao_border_rows[c], *cols = l->sao_border_cols[c];
        auto done = [&](int nrs) { return l->sao_params[nrs].sao_type_idx[c] == KR_HEVC_SAO_DONE; };
        auto sample = [ss](uint8_t *d, const uint8_t *src) { copy_sample(d, src, ss); };
        // One border row (above: dy -1, line 2yc - 1; below: dy height,
        // line 2yc + 2) from the saved pre-SAO rows or the picture.
        auto border_row = [&](int dy, int line, int nrs) {
            uint8_t *d = base + dy * kEdgePitch;
            const int py = dy < 0 ? y0 - 1 : y0 + height;
            // Chosen for each neighbour separately, as a corner CTB may already be filtered while
            // the one directly above or below is not, or the reverse.
            auto from = [&](int n, int px) -> const uint8_t * {
                if (done(n))
                    return rows + ((static_cast<ptrdiff_t>(line) * wc + px) << ss);
                return f->data[c] + py * stride + (static_cast<ptrdiff_t>(px) << ss);
            };
            copy_row(d, from(nrs, x0), width << ss);
            if (!left)
                sample(d - (1 << ss), from(nrs - 1, x0 - 1));
            if (!right)
                sample(d + (width << ss), from(nrs + 1, x0 + width));
        };
        if (!top)
            border_row(-1, 2 * yc - 1, rs - W);
        if (!bottom)
            border_row(height, 2 * yc + 2, rs + W);
        // Side columns from the saved columns of filtered neighbours; the
        // others come with the picture rows below.
        int pic_left = 0, pic_right = 0;
        if (!left) {
            if (done(rs - 1)) {
                // This is the right column saved by the left CTB; 2 * xc + 2 further down is the
                // left column saved by the right CTB.
                const uint8_t *col = cols + ((static_cast<ptrdiff_t>(2 * xc - 1) * hc + y0) << ss);
                for (int j = 0; j < height; j++)
                    sample(base + j * kEdgePitch - (1 << ss), col + (j << ss));
            } else {
                pic_left = 1;
            }
        }
        if (!right) {
            if (done(rs + 1)) {
                const uint8_t *col =
                    cols + ((static_cast<ptrdiff_t>(2 * xc + 2) * hc + y0) << ss);
                for (int j = 0; j < height; j++)
                    sample(base + j * kEdgePitch + (width << ss), col + (j << ss));
            } else {
                pic_right = 1;
            }
        }
        // The copy widens by one sample on a side whose neighbour is unfiltered. A side already
        // filled from the saved columns is left out, or its pre-SAO samples would be overwritten
        // with filtered ones.
        copy_block(base - (pic_left << ss), kEdgePitch, dst - (pic_left << ss), stride,
                   (width + pic_left + pic_right) << ss, height);

        // This is the last point at which dst holds pre-SAO samples, as sao_edge writes to it
        // next.
        kr_hevc_copy_ctb_border(l, sps, dst, stride, x0, y0, width, height, c, xc, yc);
        // No source pitch is passed, so kEdgePitch has to match the one the kernels assume.
        s->hevcdsp.sao_edge[k](dst, base, stride, sao->sao_offset_val[c], sao->sao_eo_class[c],
                               width, height);
        // sao_edge is told nothing of picture edges or blocked neighbours; this second step
        // receives both, together with the unfiltered copy.
        s->hevcdsp.sao_edge_restore[restore](dst, base, stride, kEdgePitch, sao, pic_edge, width,
                                             height, c, vert, horiz, diag);
        // Runs after both edge steps so that neither can overwrite the restored samples.
        if (guarded)
            restore_bypass(l, sps, dst, stride, base, kEdgePitch, x, y, width, height, c);
        sao->sao_type_idx[c] = KR_HEVC_SAO_DONE;
    }
}

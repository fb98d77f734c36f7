// H.264 inter prediction of one partition from one list, written inline
// into the partition walk (mc.cpp) and into reconstruction's commonest
// macroblock, one list-0 16x16 partition of a frame macroblock
// (mb_recon_template.h), where the partition's constants fold away and the
// caller's picture position and line steps are reused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/h264/h264dsp.h"
#include "libnxcodec/h264/mc.h"
#include "libnxcodec/nxcodec.h"

namespace {

// The cache hints of the reference area the macroblocks to the right are
// likely to read (the same vector, 64 samples on): each macroblock hints a
// quarter of the luma rows and an eighth of the chroma rows, so that four
// (eight) neighbours in a row cover them. luma is the address of the block
// the macroblock at column mb_x reads; chroma_at its offset in both chroma
// planes. Only addresses are formed. The luma hint goes out as soon as the
// luma block is read, before the chroma work.
template <int PS>
[[gnu::always_inline]] inline void hint_luma_right(uintptr_t luma, ptrdiff_t ls, int mb_x)
{
    kr_h264_prefetch_rows<4>(luma + static_cast<uintptr_t>((64 << PS) + 4 * (mb_x & 3) * ls), ls);
}

template <int PS, int CI>
[[gnu::always_inline]] inline void hint_chroma_right(const KRH264RefEntry *ref,
                                                     ptrdiff_t chroma_at, ptrdiff_t uvls, int mb_x)
{
    const ptrdiff_t c = chroma_at + (64 << PS) + (CI == 2 ? 2 : 1) * (mb_x & 7) * uvls;
    kr_h264_prefetch(reinterpret_cast<uintptr_t>(ref->data[1]) + static_cast<uintptr_t>(c));
    kr_h264_prefetch(reinterpret_cast<uintptr_t>(ref->data[2]) + static_cast<uintptr_t>(c));
}

// One list's prediction of a partition from reference entry ref, with the
// line steps ls (luma) and uvls (chroma) of the macroblock. Frame drops the
// field macroblock's steps. Hint (16x16 partitions only, x_off 8 * mb_x)
// gives the hints above, from the block's own addresses.
template <int PS, int CI, bool Frame = false, bool Hint = false>
[[gnu::always_inline]] inline void
mc_direction_body(KRH264Context *h, KRH264SliceContext *sl, const KRH264RefEntry *ref, int n,
                  int square, int height, int delta, int list, uint8_t *dest_y, uint8_t *dest_cb,
                  uint8_t *dest_cr, int x_off, int y_off, ptrdiff_t ls, ptrdiff_t uvls,
                  const KRQpelMCFunc *qpix_op, KRH264ChromaMCFunc chroma_op,
                  KRH264ChromaPairMCFunc pair_op = nullptr)
{
    const int g = kr_h264_scan8[n];
    const int mx = sl->mv_grid[list][g][0] + x_off * 8;
    int my = sl->mv_grid[list][g][1] + y_off * 8;
    const int luma_xy = (mx & 3) + ((my & 3) << 2);
    const int full_mx = mx >> 2;
    const int full_my = my >> 2;
    const int pic_w = 16 * h->mb_width;
    const int field = Frame ? 0 : sl->mb_field_decoding_flag;
    const int pic_h = (16 * h->mb_height) >> field;
    // The six-tap filter reaches 2 samples before and 3 after; the margin
    // is taken from the low three bits so odd full positions take it too.
    // The x86 centre members load whole groups of columns, up to column
    // 16 + 5, three past the filter's reach: the right margin covers them
    // so that a block at the picture's last row reads nothing past it.
    // Worked out without branches, as the fractions vary from block to
    // block: (f + 7) >> 3 is 1 for a fraction f of 1..7, 0 for 0.
    const int ex = 3 * (((mx & 7) + 7) >> 3);
    const int ey = 3 * (((my & 7) + 7) >> 3);
    const int ex_right = 2 * ex;
    uint8_t *edge = sl->edge_scratch;

    const uint8_t *const ref_y =
        ref->data[0] + (static_cast<ptrdiff_t>(full_mx) << PS) + full_my * ls;
    const uint8_t *src_y = ref_y;
    bool emu = false;
    if ((full_mx < ex) | (full_my < ey) | (full_mx + 16 > pic_w - ex_right) |
        (full_my + 16 > pic_h - ey)) {
        h->video_dsp.emulate_edge_copy(edge, src_y - (2 << PS) - 2 * ls, ls, ls, 16 + 5, 16 + 5,
                                       full_mx - 2, full_my - 2, pic_w, pic_h);
        src_y = edge + (2 << PS) + 2 * ls;
        emu = true;
    }
    qpix_op[luma_xy](dest_y, src_y, ls);
    if (!square)
        qpix_op[luma_xy](dest_y + delta, src_y + delta, ls);
    if constexpr (Hint)
        hint_luma_right<PS>(reinterpret_cast<uintptr_t>(ref_y), ls, x_off >> 3);

    if constexpr (CI == 3) {
        uint8_t *dests[2] = {dest_cb, dest_cr};
        for (int c = 0; c < 2; c++) {
            const uint8_t *src = ref->data[1 + c] + (static_cast<ptrdiff_t>(full_mx) << PS) +
                                 full_my * ls;
            if (emu) {
                h->video_dsp.emulate_edge_copy(edge, src - (2 << PS) - 2 * ls, ls, ls, 16 + 5,
                                               16 + 5, full_mx - 2, full_my - 2, pic_w, pic_h);
                src = edge + (2 << PS) + 2 * ls;
            }
            qpix_op[luma_xy](dests[c], src, ls);
            if (!square)
                qpix_op[luma_xy](dests[c] + delta, src + delta, ls);
        }
        return;
    } else {
        constexpr int ysh = CI == 2 ? 2 : 3;
        if (CI == 1 && field) {
            // A bottom field predicted from a top field sits a quarter
            // chroma sample lower, and the other way round.
            my += 2 * ((sl->mb_y & 1) - ((ref->reference & 3) - 1));
            emu |= (my >> 3) < 0 || (my >> 3) + 8 >= (pic_h >> 1);
        }
        const int cx = mx >> 3;
        const int cy = my >> ysh;
        const int ch = CI == 2 ? pic_h : pic_h >> 1;
        const int cfx = mx & 7, cfy = CI == 2 ? (my << 1) & 7 : my & 7;
        const int crows = CI == 2 ? height : height >> 1;
        const ptrdiff_t at = (static_cast<ptrdiff_t>(cx) << PS) + cy * uvls;
        if (pair_op && !emu) {
            pair_op(dest_cb, dest_cr, ref->data[1] + at, ref->data[2] + at, uvls, crows, cfx, cfy);
        } else {
            uint8_t *dests[2] = {dest_cb, dest_cr};
            for (int c = 0; c < 2; c++) {
                const uint8_t *src = ref->data[1 + c] + at;
                if (emu) {
                    h->video_dsp.emulate_edge_copy(edge, src, uvls, uvls, 9, CI == 2 ? 17 : 9, cx,
                                                   cy, pic_w >> 1, ch);
                    src = edge;
                }
                chroma_op(dests[c], src, uvls, crows, cfx, cfy);
            }
        }
        if constexpr (Hint)
            hint_chroma_right<PS, CI>(ref, at, uvls, x_off >> 3);
    }
}

// The commonest macroblock: one list-0 16x16 partition of a frame
// macroblock (ChromaIdc 1 or 2) without explicit weights, at macroblock
// (mb_x, mb_y) with the line steps ls and uvls. Byte samples take Cb and
// Cr in one call; 16-bit ones keep the single members, which have faster
// forms than the portable pair.
template <int PS, int CI>
[[gnu::always_inline]] inline void mc_inter16_l0_frame(KRH264Context *h, KRH264SliceContext *sl,
                                                       int mb_x, int mb_y, ptrdiff_t ls,
                                                       ptrdiff_t uvls, uint8_t *dest_y,
                                                       uint8_t *dest_cb, uint8_t *dest_cr)
{
    if (h->codec_ctx && (h->codec_ctx->active_thread_type & NX_THREAD_FRAME))
        kr_h264_await_reference_rows(h, sl);
    const KRH264RefEntry *ref = &sl->ref_list[0][sl->ref_grid[0][kr_h264_scan8[0]]];
    mc_direction_body<PS, CI, true, true>(h, sl, ref, 0, 1, 16, 0, 0, dest_y, dest_cb, dest_cr,
                                          8 * mb_x, 8 * mb_y, ls, uvls, h->qpel_dsp.put_qpel[0],
                                          h->chroma_dsp.chroma_mc_put[0],
                                          PS == 0 ? h->chroma_dsp.chroma_mc_put_pair : nullptr);
}

} // namespace

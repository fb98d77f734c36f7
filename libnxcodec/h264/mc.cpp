// H.264 inter prediction: the partition walk of one macroblock, one-list and
// two-list prediction of a partition (plain or weighted; the one-list body,
// with the edge emulation for vectors reaching outside the reference, is in
// mc_direction.h), and the reference-row wait of frame threading.
#include "libnxcodec/h264/mc.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "libnxcodec/h264/mc_direction.h"
#include "libnxcodec/h264/mvpred.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/thread.h"
#include "libnxutil/frame.h"

namespace {

// The hint of mc_direction_body's Hint for the first partition of a
// macroblock the partition walk has predicted.
template <int PS, int CI>
void prefetch_reference(const KRH264SliceContext *sl, const KRH264RefEntry *ref, int list)
{
    // kr_h264_scan8 turns a block number into its place in the motion vector and reference grids.
    // Block 0 stands for the whole macroblock here, as the hint needs only a likely address.
    const int g = kr_h264_scan8[0];
    // Quarter-sample position in the picture: a macroblock is 16 samples, so 64 units, wide. With
    // mb_x 3 and a vector of 5, mx is 197, full sample 49 and fraction 1.
    const int mx = sl->mv_grid[list][g][0] + 64 * sl->mb_x;
    const int my = sl->mv_grid[list][g][1] + 64 * sl->mb_y;
    const ptrdiff_t ls = sl->mb_line_step, uvls = sl->mb_uv_line_step;
    // Worked out as an integer because the vector may point outside the plane, where forming a
    // real pointer would be undefined.
    const uintptr_t luma = reinterpret_cast<uintptr_t>(ref->data[0]) +
                           static_cast<uintptr_t>((static_cast<ptrdiff_t>(mx >> 2) << PS) +
                                                  (my >> 2) * ls);
    hint_luma_right<PS>(luma, ls, sl->mb_x);
    if constexpr (CI != 3) {
        // In 4:2:2 chroma has as many rows as luma, so quarter luma rows shift by 2; in 4:2:0 it
        // has half as many and the shift is 3.
        const int cy = CI == 2 ? (my >> 2) : (my >> 3);
        hint_chroma_right<PS, CI>(ref, (static_cast<ptrdiff_t>(mx >> 3) << PS) + cy * uvls, uvls,
                                  sl->mb_x);
    }
}

// The shared, non-hinting form of mc_direction_body, for calls that are not worth inlining. It
// passes no pair member, so chroma is predicted one plane at a time, and it takes the line steps
// from sl, which any scratch destination must therefore share.
template <int PS, int CI>
void mc_direction(KRH264Context *h, KRH264SliceContext *sl, const KRH264RefEntry *ref, int n,
                  int square, int height, int delta, int list, uint8_t *dest_y,
                  uint8_t *dest_cb, uint8_t *dest_cr, int x_off, int y_off,
                  const KRQpelMCFunc *qpix_op, KRH264ChromaMCFunc chroma_op)
{
    mc_direction_body<PS, CI>(h, sl, ref, n, square, height, delta, list, dest_y, dest_cb, dest_cr,
                              x_off, y_off, sl->mb_line_step, sl->mb_uv_line_step, qpix_op,
                              chroma_op);
}

// The members for one partition shape, chosen by ops_for in kr_h264_mc_inter_mb. They are only
// pointers into the tables of h, so a copy is cheap and owns nothing.
struct PartitionOps {
    // Table indexed by the quarter-sample fractions, (mx & 3) + 4 * (my & 3): fractions 1 across
    // and 2 down pick entry 9.
    const KRQpelMCFunc *qpix_put;
    KRH264ChromaMCFunc chroma_put;
    // The avg members average into what the destination already holds, so they serve only as the
    // second list's step after a put.
    const KRQpelMCFunc *qpix_avg;
    KRH264ChromaMCFunc chroma_avg;
    // Points into the table at the partition's luma width: entry 0 is for luma and entry 1, the
    // next narrower size, for subsampled chroma. biweight is laid out the same way.
    const KRH264WeightFunc *weight;
    const KRH264BiweightFunc *biweight;
    KRH264ChromaPairMCFunc chroma_put_pair; // both planes of chroma_put, or null
};

// Predicts one partition whose first 4x4 block is n. x_off and y_off count units of two luma
// samples inside the macroblock, height counts luma rows, and delta is the byte distance to the
// second luma block when square is 0. list0 and list1 are flag bits, tested only for being
// non-zero.
template <int PS, int CI>
void mc_partition(KRH264Context *h, KRH264SliceContext *sl, int n, int square, int height,
                  int delta, uint8_t *dest_y, uint8_t *dest_cb, uint8_t *dest_cr, int x_off,
                  int y_off, const PartitionOps &ops, int list0, int list1)
{
    const ptrdiff_t ls = sl->mb_line_step;
    const ptrdiff_t uvls = sl->mb_uv_line_step;
    // For the right half of an 8x16 split x_off is 4: 8 luma samples, which is 8 bytes at PS 0 and
    // 16 at PS 1.
    dest_y += (static_cast<ptrdiff_t>(2 * x_off) << PS) + 2 * y_off * ls;
    if constexpr (CI == 3) {
        dest_cb += (static_cast<ptrdiff_t>(2 * x_off) << PS) + 2 * y_off * ls;
        dest_cr += (static_cast<ptrdiff_t>(2 * x_off) << PS) + 2 * y_off * ls;
    } else {
        // One unit of y_off is one chroma row in 4:2:0 but two in 4:2:2, where chroma keeps the
        // full height.
        const int ymul = CI == 2 ? 2 : 1;
        dest_cb += (static_cast<ptrdiff_t>(x_off) << PS) + ymul * y_off * uvls;
        dest_cr += (static_cast<ptrdiff_t>(x_off) << PS) + ymul * y_off * uvls;
    }
    // From here the offsets are picture positions, still in units of two luma samples, so this
    // must follow the destination arithmetic above. mc_direction_body multiplies them by 8 to
    // reach quarter samples.
    x_off += 8 * sl->mb_x;
    // A field macroblock counts rows within its own field: mb_y 5 becomes 2, so it starts at field
    // row 32.
    y_off += 8 * (sl->mb_y >> sl->mb_field_decoding_flag);

    const int g = kr_h264_scan8[n];
    const KRH264PredWeightTable &w = sl->weights;
    const int r0 = sl->ref_grid[0][g];
    const int r1 = sl->ref_grid[1][g];
    const int parity = sl->mb_y & 1;
    // Explicit weights (mode 1) apply to every partition, implicit ones (mode 2) only to two-list
    // ones. An implicit weight of 32 means 32/32, the same as the plain rounded average: for 10
    // and 13, (320 + 416 + 32) >> 6 and (10 + 13 + 1) >> 1 both give 12. The list tests come first
    // so that the table is read only with references in use.
    const bool weighted =
        w.weighting_mode == 1 ||
        (w.weighting_mode == 2 && list0 && list1 && w.implicit_bipred_weights[r0][r1][parity] != 32);

    if (!weighted) {
        // List 0 alone, the partition of every P macroblock, has the
        // prediction written in here: the call would pass sixteen values.
        // Its byte-sample chroma takes both planes in one call.
        if (list0 && !list1) {
            mc_direction_body<PS, CI>(h, sl, &sl->ref_list[0][r0], n, square, height, delta, 0,
                                      dest_y, dest_cb, dest_cr, x_off, y_off, ls, uvls,
                                      ops.qpix_put, ops.chroma_put,
                                      PS == 0 ? ops.chroma_put_pair : nullptr);
            return;
        }
        // The first list in use is put and a second is averaged onto it. With list 1 alone the put
        // members are still selected when its turn comes, so stale destination samples never mix
        // in.
        const KRQpelMCFunc *qpix = ops.qpix_put;
        KRH264ChromaMCFunc chroma = ops.chroma_put;
        if (list0) {
            mc_direction<PS, CI>(h, sl, &sl->ref_list[0][r0], n, square, height, delta, 0, dest_y,
                                 dest_cb, dest_cr, x_off, y_off, qpix, chroma);
            qpix = ops.qpix_avg;
            chroma = ops.chroma_avg;
        }
        if (list1)
            mc_direction<PS, CI>(h, sl, &sl->ref_list[1][r1], n, square, height, delta, 1, dest_y,
                                 dest_cb, dest_cr, x_off, y_off, qpix, chroma);
        return;
    }

    const int chroma_height = CI == 1 ? height >> 1 : height;
    const KRH264WeightFunc luma_weight = ops.weight[0];
    // 4:4:4 chroma blocks are as wide as luma ones and take the luma size.
    const KRH264WeightFunc chroma_weight = CI == 3 ? ops.weight[0] : ops.weight[1];
    const KRH264BiweightFunc luma_biweight = ops.biweight[0];
    const KRH264BiweightFunc chroma_biweight = CI == 3 ? ops.biweight[0] : ops.biweight[1];

    // Weighted two-list prediction needs both blocks unmixed: list 0 goes to the destination, list
    // 1 to scratch, both with put, and the biweight members then blend the scratch into the
    // destination.
    if (list0 && list1) {
        uint8_t *tmp_cb = sl->bipred_scratch;
        // The scratch is laid out with the picture's line steps: Cb and Cr side by side in the
        // first 16 chroma rows, luma below them. Cr starts at byte 8 for byte 4:2:0 and at byte 32
        // for 16-bit 4:4:4.
        uint8_t *tmp_cr = sl->bipred_scratch + ((CI == 3 ? 16 : 8) << PS);
        uint8_t *tmp_y = sl->bipred_scratch + 16 * uvls;
        mc_direction<PS, CI>(h, sl, &sl->ref_list[0][r0], n, square, height, delta, 0, dest_y,
                             dest_cb, dest_cr, x_off, y_off, ops.qpix_put, ops.chroma_put);
        mc_direction<PS, CI>(h, sl, &sl->ref_list[1][r1], n, square, height, delta, 1, tmp_y,
                             tmp_cb, tmp_cr, x_off, y_off, ops.qpix_put, ops.chroma_put);
        if (w.weighting_mode == 2) {
            // Implicit weights add up to 64, which matches the log2 denominator of 5 (a final
            // shift by 6), and carry no offset. With w0 40 and w1 24, samples 100 and 20 give
            // (4000 + 480 + 32) >> 6 = 70.
            const int w0 = w.implicit_bipred_weights[r0][r1][parity];
            const int w1 = 64 - w0;
            luma_biweight(dest_y, tmp_y, ls, height, 5, w0, w1, 0);
            chroma_biweight(dest_cb, tmp_cb, uvls, chroma_height, 5, w0, w1, 0);
            chroma_biweight(dest_cr, tmp_cr, uvls, chroma_height, 5, w0, w1, 0);
        } else {
            // Explicit entries are indexed by reference, then list (then plane for chroma), with
            // the weight at 0 and the offset at 1. The two offsets are passed as their sum.
            luma_biweight(dest_y, tmp_y, ls, height, w.luma_log2_weight_denom,
                          w.luma_weights[r0][0][0], w.luma_weights[r1][1][0],
                          w.luma_weights[r0][0][1] + w.luma_weights[r1][1][1]);
            chroma_biweight(dest_cb, tmp_cb, uvls, chroma_height, w.chroma_log2_weight_denom,
                            w.chroma_weights[r0][0][0][0], w.chroma_weights[r1][1][0][0],
                            w.chroma_weights[r0][0][0][1] + w.chroma_weights[r1][1][0][1]);
            chroma_biweight(dest_cr, tmp_cr, uvls, chroma_height, w.chroma_log2_weight_denom,
                            w.chroma_weights[r0][0][1][0], w.chroma_weights[r1][1][1][0],
                            w.chroma_weights[r0][0][1][1] + w.chroma_weights[r1][1][1][1]);
        }
        return;
    }

    // Only explicit weighting gets this far, since mode 2 needs both lists to count as weighted.
    // The prediction is put in place first and then scaled where it lies.
    const int list = list1 ? 1 : 0;
    const int r = sl->ref_grid[list][g];
    mc_direction<PS, CI>(h, sl, &sl->ref_list[list][r], n, square, height, delta, list, dest_y,
                         dest_cb, dest_cr, x_off, y_off, ops.qpix_put, ops.chroma_put);
    luma_weight(dest_y, ls, height, w.luma_log2_weight_denom, w.luma_weights[r][list][0],
                w.luma_weights[r][list][1]);
    // Without chroma weights the chroma planes keep their plain prediction.
    if (w.chroma_weighting) {
        chroma_weight(dest_cb, uvls, chroma_height, w.chroma_log2_weight_denom,
                      w.chroma_weights[r][list][0][0], w.chroma_weights[r][list][0][1]);
        chroma_weight(dest_cr, uvls, chroma_height, w.chroma_log2_weight_denom,
                      w.chroma_weights[r][list][1][0], w.chroma_weights[r][list][1][1]);
    }
}

} // namespace

// Waits for the references if frames are decoded in parallel, then either takes the one-partition
// shortcut or walks the partitions, picking members by shape. The order of blocks, flags and
// offsets must stay in step with kr_h264_await_reference_rows, which repeats this walk to find the
// rows needed.
template <int PS, int CI>
void kr_h264_mc_inter_mb(KRH264Context *h, KRH264SliceContext *sl, uint8_t *dest_y,
                         uint8_t *dest_cb, uint8_t *dest_cr)
{
    const uint32_t mb_type = h->cur_pic.mb_type[sl->mb_index];
    // Has to come before the first sample is read: another thread may still be writing the
    // reference picture.
    if (h->codec_ctx && (h->codec_ctx->active_thread_type & NX_THREAD_FRAME))
        kr_h264_await_reference_rows(h, sl);

    // The common case, one 16x16 partition from one list without weights,
    // goes straight to the list's prediction: no per-partition set-up. Its
    // byte-sample chroma takes both planes in one call (the pair member is
    // at the same level as the single one); 16-bit samples keep the single
    // members, which have faster forms than the portable pair.
    if (mb_type & KR_MB_16x16) {
        const int l0 = mb_type & KR_MB_P0L0, l1 = mb_type & KR_MB_P0L1;
        // The flags are different bits, so each is reduced by ! before they are compared; the test
        // holds for exactly one list. Mode 2 may pass, as implicit weights do not touch one-list
        // prediction.
        if (!l0 != !l1 && sl->weights.weighting_mode != 1) {
            const int list = l0 ? 0 : 1;
            const KRH264RefEntry *ref = &sl->ref_list[list][sl->ref_grid[list][kr_h264_scan8[0]]];
            // Hint is on because this path returns before the prefetch_reference call at the end.
            // Frame stays off, since the macroblock may be a field one.
            mc_direction_body<PS, CI, false, true>(
                h, sl, ref, 0, 1, 16, 0, list, dest_y, dest_cb, dest_cr, 8 * sl->mb_x,
                8 * (sl->mb_y >> sl->mb_field_decoding_flag), sl->mb_line_step,
                sl->mb_uv_line_step, h->qpel_dsp.put_qpel[0], h->chroma_dsp.chroma_mc_put[0],
                PS == 0 ? h->chroma_dsp.chroma_mc_put_pair : nullptr);
            return;
        }
    }

    const int ls = static_cast<int>(sl->mb_line_step);
    // qpel_size 0, 1 and 2 select luma blocks of 16, 8 and 4 samples; index 0, 1 and 2 follow the
    // partition's width of 16, 8 and 4. They differ for oblong shapes: 16x8 is built from two 8x8
    // luma calls but weighted and chroma-predicted at full width, hence ops_for(1, 0).
    auto ops_for = [&](int qpel_size, int index) {
        PartitionOps ops;
        ops.qpix_put = h->qpel_dsp.put_qpel[qpel_size];
        ops.qpix_avg = h->qpel_dsp.avg_qpel[qpel_size];
        ops.chroma_put = h->chroma_dsp.chroma_mc_put[index];
        ops.chroma_avg = h->chroma_dsp.chroma_mc_avg[index];
        ops.weight = &h->dsp.weight_pixels[index];
        ops.biweight = &h->dsp.biweight_pixels[index];
        // The narrowest chroma has no pair member; null makes mc_direction_body predict Cb and Cr
        // separately.
        ops.chroma_put_pair = index == 0   ? h->chroma_dsp.chroma_mc_put_pair
                              : index == 1 ? h->chroma_dsp.chroma_mc_put_pair4
                                           : nullptr;
        return ops;
    };

    // Two-list and explicitly weighted 16x16 macroblocks end up here, the shortcut having taken
    // the others.
    if (mb_type & KR_MB_16x16) {
        mc_partition<PS, CI>(h, sl, 0, 1, 16, 0, dest_y, dest_cb, dest_cr, 0, 0, ops_for(0, 0),
                             mb_type & KR_MB_P0L0, mb_type & KR_MB_P0L1);
    } else if (mb_type & KR_MB_16x8) {
        // Each half is two 8x8 luma blocks side by side, so delta is 8 samples in bytes. The lower
        // half starts at block 8, with y_off 4 for 8 luma rows.
        const PartitionOps ops = ops_for(1, 0);
        mc_partition<PS, CI>(h, sl, 0, 0, 8, 8 << PS, dest_y, dest_cb, dest_cr, 0, 0, ops,
                             mb_type & KR_MB_P0L0, mb_type & KR_MB_P0L1);
        mc_partition<PS, CI>(h, sl, 8, 0, 8, 8 << PS, dest_y, dest_cb, dest_cr, 0, 4, ops,
                             mb_type & KR_MB_P1L0, mb_type & KR_MB_P1L1);
    } else if (mb_type & KR_MB_8x16) {
        // Here the second 8x8 block lies 8 rows below the first, so delta is a number of lines.
        // Block 4 is the first block of the right half.
        const PartitionOps ops = ops_for(1, 1);
        mc_partition<PS, CI>(h, sl, 0, 0, 16, 8 * ls, dest_y, dest_cb, dest_cr, 0, 0, ops,
                             mb_type & KR_MB_P0L0, mb_type & KR_MB_P0L1);
        mc_partition<PS, CI>(h, sl, 4, 0, 16, 8 * ls, dest_y, dest_cb, dest_cr, 4, 0, ops,
                             mb_type & KR_MB_P1L0, mb_type & KR_MB_P1L1);
    } else {
        for (int i = 0; i < 4; i++) {
            const int sub = sl->sub_mb_type[i];
            // Blocks are numbered four to a quarter: i = 3 gives n 12, x 4 and y 4, the quarter 8
            // samples right and 8 rows down.
            const int n = 4 * i;
            const int x = 4 * (i & 1);
            const int y = 2 * (i & 2);
            const int l0 = sub & KR_MB_P0L0;
            const int l1 = sub & KR_MB_P0L1;
            // The macroblock shape flags are reused at half scale: 16x16 means one 8x8 block, 16x8
            // two 8x4 and 8x16 two 4x8. All parts of a quarter share its P0 list flags.
            if (sub & KR_MB_16x16) {
                mc_partition<PS, CI>(h, sl, n, 1, 8, 0, dest_y, dest_cb, dest_cr, x, y,
                                     ops_for(1, 1), l0, l1);
            } else if (sub & KR_MB_16x8) {
                const PartitionOps ops = ops_for(2, 1);
                mc_partition<PS, CI>(h, sl, n, 0, 4, 4 << PS, dest_y, dest_cb, dest_cr, x, y, ops,
                                     l0, l1);
                // Block n + 2 is the lower left 4x4 of the quarter, 4 luma rows down.
                mc_partition<PS, CI>(h, sl, n + 2, 0, 4, 4 << PS, dest_y, dest_cb, dest_cr, x,
                                     y + 2, ops, l0, l1);
            } else if (sub & KR_MB_8x16) {
                const PartitionOps ops = ops_for(2, 2);
                mc_partition<PS, CI>(h, sl, n, 0, 8, 4 * ls, dest_y, dest_cb, dest_cr, x, y, ops,
                                     l0, l1);
                mc_partition<PS, CI>(h, sl, n + 1, 0, 8, 4 * ls, dest_y, dest_cb, dest_cr, x + 2,
                                     y, ops, l0, l1);
            } else {
                const PartitionOps ops = ops_for(2, 2);
                // Each 4x4 has its own vector: j = 3 adds 2 to both offsets, 4 samples right and 4
                // rows down.
                for (int j = 0; j < 4; j++)
                    mc_partition<PS, CI>(h, sl, n + j, 1, 4, 0, dest_y, dest_cb, dest_cr,
                                         x + 2 * (j & 1), y + (j & 2), ops, l0, l1);
            }
        }
    }
    // When the macroblock is split in quarters, the list flags of the first partition are in its
    // sub type, not in mb_type.
    const uint32_t first = (mb_type & (KR_MB_16x16 | KR_MB_16x8 | KR_MB_8x16)) ? mb_type
                                                                                : sl->sub_mb_type[0];
    // The reference index of list 0 is usable only if the first partition predicts from that list.
    if (first & KR_MB_P0L0)
        prefetch_reference<PS, CI>(sl, &sl->ref_list[0][sl->ref_grid[0][kr_h264_scan8[0]]], 0);
}

// The template bodies live here and the header declares these six as extern, so a new combination
// must be added in both places.
template void kr_h264_mc_inter_mb<0, 1>(KRH264Context *, KRH264SliceContext *, uint8_t *,
                                        uint8_t *, uint8_t *);
template void kr_h264_mc_inter_mb<0, 2>(KRH264Context *, KRH264SliceContext *, uint8_t *,
                                        uint8_t *, uint8_t *);
template void kr_h264_mc_inter_mb<0, 3>(KRH264Context *, KRH264SliceContext *, uint8_t *,
                                        uint8_t *, uint8_t *);
template void kr_h264_mc_inter_mb<1, 1>(KRH264Context *, KRH264SliceContext *, uint8_t *,
                                        uint8_t *, uint8_t *);
template void kr_h264_mc_inter_mb<1, 2>(KRH264Context *, KRH264SliceContext *, uint8_t *,
                                        uint8_t *, uint8_t *);
template void kr_h264_mc_inter_mb<1, 3>(KRH264Context *, KRH264SliceContext *, uint8_t *,
                                        uint8_t *, uint8_t *);

namespace {

// The rows one macroblock needs, by list and reference index. lowest is -1 for a reference not
// read, and count is the number of others in that list, which lets the wait loop stop early.
struct RowNeeds {
    int lowest[2][48];
    int count[2];
};

// Records the lowest row a partition reads in each list it uses.
void partition_rows(const KRH264Context *h, const KRH264SliceContext *sl, RowNeeds *needs, int n,
                    int height, int top, int list0, int list1)
{
    // Counted in rows of the field for a field macroblock; the waiting loop turns them into frame
    // rows later.
    const int y_base = 16 * (sl->mb_y >> sl->mb_field_decoding_flag) + top;
    const int g = kr_h264_scan8[n];
    for (int list = 0; list < 2; list++) {
        if (!(list ? list1 : list0))
            continue;
        const int r = sl->ref_grid[list][g];
        // Checked before the index reaches either table of 48 entries.
        if (r < 0 || r >= 48)
            continue;
        const KRH264RefEntry *ref = &sl->ref_list[list][r];
        // A shared progress object means the reference belongs to the picture being decoded. With
        // the same parity the wait would be for this thread's own output and could not end; a
        // field of the other parity is still waited for.
        if (ref->parent && ref->parent->tf.progress == h->cur_pic.tf.progress &&
            (ref->reference & 3) == h->picture_structure)
            continue;
        const int vy = sl->mv_grid[list][g][1];
        // A fractional vector needs three more rows for the six-tap filter. With y_base 32, vy 9
        // and height 16 the result is 2 + 32 + 3 + 16 = 53. A block wholly above the picture still
        // needs row 0, which edge emulation repeats.
        const int row = std::max(0, (vy >> 2) + y_base + ((vy & 3) ? 3 : 0) + height);
        // Counts a reference only the first time it is met, before its entry stops being negative.
        if (needs->lowest[list][r] < 0)
            needs->count[list]++;
        needs->lowest[list][r] = std::max(needs->lowest[list][r], row);
    }
}

} // namespace

// Collects the needs of all partitions first, so that several partitions reading one reference
// cost a single wait for the lowest row.
void kr_h264_await_reference_rows(KRH264Context *h, KRH264SliceContext *sl)
{
    const uint32_t mb_type = h->cur_pic.mb_type[sl->mb_index];
    RowNeeds needs;
    std::fill(&needs.lowest[0][0], &needs.lowest[0][0] + 2 * 48, -1);
    needs.count[0] = needs.count[1] = 0;

    if (mb_type & KR_MB_16x16) {
        partition_rows(h, sl, &needs, 0, 16, 0, mb_type & KR_MB_P0L0, mb_type & KR_MB_P0L1);
    } else if (mb_type & KR_MB_16x8) {
        partition_rows(h, sl, &needs, 0, 8, 0, mb_type & KR_MB_P0L0, mb_type & KR_MB_P0L1);
        partition_rows(h, sl, &needs, 8, 8, 8, mb_type & KR_MB_P1L0, mb_type & KR_MB_P1L1);
    } else if (mb_type & KR_MB_8x16) {
        partition_rows(h, sl, &needs, 0, 16, 0, mb_type & KR_MB_P0L0, mb_type & KR_MB_P0L1);
        // Side-by-side halves both start at row 0 of the macroblock, and only their vectors make
        // their needs differ.
        partition_rows(h, sl, &needs, 4, 16, 0, mb_type & KR_MB_P1L0, mb_type & KR_MB_P1L1);
    } else {
        for (int i = 0; i < 4; i++) {
            const int sub = sl->sub_mb_type[i];
            const int n = 4 * i;
            // In luma rows, unlike the halved offsets of the partition walk: quarters 2 and 3
            // start at row 8.
            const int top = (i & 2) * 4;
            const int l0 = sub & KR_MB_P0L0;
            const int l1 = sub & KR_MB_P0L1;
            if (sub & KR_MB_16x16) {
                partition_rows(h, sl, &needs, n, 8, top, l0, l1);
            } else if (sub & KR_MB_16x8) {
                partition_rows(h, sl, &needs, n, 4, top, l0, l1);
                partition_rows(h, sl, &needs, n + 2, 4, top + 4, l0, l1);
            } else if (sub & KR_MB_8x16) {
                partition_rows(h, sl, &needs, n, 8, top, l0, l1);
                partition_rows(h, sl, &needs, n + 1, 8, top, l0, l1);
            } else {
                for (int j = 0; j < 4; j++)
                    partition_rows(h, sl, &needs, n + j, 4, top + (j & 2) * 2, l0, l1);
            }
        }
    }

    for (int list = sl->list_count - 1; list >= 0; list--) {
        for (int r = 0; r < 48 && needs.count[list] > 0; r++) {
            int row = needs.lowest[list][r];
            if (row < 0)
                continue;
            // Counted off before the parent test, so an entry without a picture does not keep the
            // search going.
            needs.count[list]--;
            const KRH264RefEntry *ref = &sl->ref_list[list][r];
            const KRH264Picture *pic = ref->parent;
            if (!pic)
                continue;
            // Vectors may reach below the picture, but no row past the last is ever decoded, so
            // each wait is clamped to pic_h - 1. A field picture has half the rows: 68 macroblock
            // rows give 1088, or 544 for a field.
            const int pic_h = (16 * h->mb_height) >> pic->field_picture;
            // Parity as an index: 0 for a top field reference (1), 1 for a bottom one (2). It is
            // used only when the current picture is a field.
            const int pf = (ref->reference & 3) - 1;
            // Field rows of a field macroblock in a frame become frame rows: 53 turns into 106.
            row <<= sl->mbaff_field_mb;
            if (h->picture_structure == 3) {
                if (pic->field_picture) {
                    // A frame row is split between two separately decoded fields. Row 10 needs top
                    // row 5 and bottom row 4; row 11 needs row 5 of both.
                    kr_thread_await_progress(&pic->tf,
                                             std::min((row >> 1) - !(row & 1), pic_h - 1), 1);
                    kr_thread_await_progress(&pic->tf, std::min(row >> 1, pic_h - 1), 0);
                } else {
                    kr_thread_await_progress(&pic->tf, std::min(row, pic_h - 1), 0);
                }
            } else if (!pic->field_picture) {
                // A field reading a picture coded as a frame: row 20 of the bottom field is frame
                // row 41, and frame progress is kept under index 0.
                kr_thread_await_progress(&pic->tf, std::min(row * 2 + pf, pic_h - 1), 0);
            } else {
                // Both are fields, so the row counts as it stands, against the progress of the
                // referenced parity.
                kr_thread_await_progress(&pic->tf, std::min(row, pic_h - 1), pf);
            }
        }
    }
}

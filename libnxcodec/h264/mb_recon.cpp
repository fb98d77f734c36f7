// H.264 macroblock reconstruction: picks the variant for the current
// macroblock (fast frame macroblocks at a fixed sample size, or the complex
// path for field/MBAFF, PCM and lossless macroblocks) and runs it.
#include "libnxcodec/h264/mb.h"
#include "libnxcodec/h264/mb_recon_template.h"
#include "libnxutil/log.h"

void kr_h264_hl_decode_mb(KRH264Context *h, KRH264SliceContext *sl)
{
    const uint32_t mb_type = h->cur_pic.mb_type[sl->mb_index];
    const bool complex = h->mbaff_frame || h->picture_structure != KR_H264_PICT_FRAME ||
                         (mb_type & KR_MB_INTRA_PCM) || sl->qp == 0;
    const bool shift = h->pixel_shift != 0;
    if (h->ps.active_sps->chroma_format_idc == 3) {
        if (complex || shift) {
            if (shift)
                reconstruct_mb<1, true, false>(h, sl);
            else
                reconstruct_mb<0, true, false>(h, sl);
        } else {
            reconstruct_mb<0, true, true>(h, sl);
        }
        return;
    }
    if (complex) {
        if (shift)
            reconstruct_mb<1, false, false>(h, sl);
        else
            reconstruct_mb<0, false, false>(h, sl);
    } else if (shift) {
        reconstruct_mb<1, false, true>(h, sl);
    } else {
        reconstruct_mb<0, false, true>(h, sl);
    }
}

void kr_h264_er_decode_mb(void *opaque, int ref, int, int, int (*mv)[2][4][2], int mb_x,
                          int mb_y, int, int)
{
    auto *h = static_cast<KRH264Context *>(opaque);
    KRH264SliceContext *sl = &h->slice_ctx[0];
    sl->mb_x = mb_x;
    sl->mb_y = mb_y;
    sl->mb_index = mb_x + mb_y * h->mb_stride;
    std::memset(sl->nnz_grid, 0, sizeof(sl->nnz_grid));
    // Slices may order their references differently; the first slice's
    // list stands for all of them here.
    if (ref < 0 || ref >= sl->ref_count[0])
        ref = 0;
    if (!sl->ref_list[0][ref].data[0]) {
        nx_log(h->codec_ctx, NX_LOG_DEBUG, "Reference not available for error concealing\n");
        ref = 0;
    }
    if ((sl->ref_list[0][ref].reference & 3) != 3) {
        nx_log(h->codec_ctx, NX_LOG_DEBUG, "Reference invalid\n");
        return;
    }
    const int8_t r = static_cast<int8_t>(ref);
    std::memset(&h->cur_pic.ref_idx[0][4 * sl->mb_index], r, 4);
    for (int y = 0; y < 4; y++) {
        std::memset(&sl->ref_grid[0][kr_h264_scan8[0] + 8 * y], r, 4);
        for (int x = 0; x < 4; x++) {
            sl->mv_grid[0][kr_h264_scan8[0] + x + 8 * y][0] = static_cast<int16_t>((*mv)[0][0][0]);
            sl->mv_grid[0][kr_h264_scan8[0] + x + 8 * y][1] = static_cast<int16_t>((*mv)[0][0][1]);
        }
    }
    sl->mbaff_field_mb = sl->mb_field_decoding_flag = 0;
    // What is set up above is one list-0 vector for the whole macroblock;
    // its decoded type could ask for more (a second list, sub-partitions),
    // which would come from whatever macroblock this slice context decoded
    // last, and the frame-thread wait for the reference rows would follow
    // those instead of the vector drawn.
    h->cur_pic.mb_type[sl->mb_index] = KR_MB_16x16 | KR_MB_L0;
    // The picture keeps the vector drawn, as a decoded macroblock of that
    // type would: later pictures (and concealment of the next picture) read
    // it, and the buffer would otherwise hold an earlier picture's vectors.
    int16_t(*mvs)[2] = &h->cur_pic.motion_vectors[0][h->mb_to_block_index[sl->mb_index]];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            mvs[x + y * h->mv_stride][0] = static_cast<int16_t>((*mv)[0][0][0]);
            mvs[x + y * h->mv_stride][1] = static_cast<int16_t>((*mv)[0][0][1]);
        }
    kr_h264_hl_decode_mb(h, sl);
}

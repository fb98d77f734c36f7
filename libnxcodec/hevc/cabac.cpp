// HEVC context states: initialisation from the slice QP, the start of the
// arithmetic decoder at slices, tiles and wavefront rows, and the state a
// row saves after its second CTB for the next row.
#include "libnxcodec/hevc/cabac.h"

#include <algorithm>
#include <cstring>

#include "libnxcodec/cabac_functions.h"
#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxutil/error.h"

// The copies to and from the snapshot move KR_HEVC_CONTEXTS bytes and the init loop writes as many
// elements, so a larger or smaller array would be overrun or copied only in part.
static_assert(sizeof(KRHEVCLocalContext::ctx_state) == KR_HEVC_CONTEXTS, "one state per context");

// Rows by init type (0 for I slices); 179.. are never read and stay 0.
const uint8_t kr_hevc_cabac_init_values[3][KR_HEVC_CONTEXTS] = {
    {
        153,                                            // sao_merge
        200,                                            // sao_type_idx
        139, 141, 157,                                  // split_cu_flag
        154,                                            // cu_transquant_bypass_flag
        154, 154, 154,                                  // cu_skip_flag
        154, 154, 154,                                  // cu_qp_delta_abs
        154,                                            // pred_mode_flag
        184, 154, 154, 154,                             // part_mode
        184,                                            // prev_intra_luma_pred_flag
        63, 139,                                        // intra_chroma_pred_mode
        154,                                            // merge_flag
        154,                                            // merge_idx
        154, 154, 154, 154, 154,                        // inter_pred_idc
        154, 154, 153, 153,                             // ref_idx
        154, 154,                                       // abs_mvd_greater0_flag
        154, 154,                                       // abs_mvd_greater1_flag
        154,                                            // mvp_flag
        154,                                            // rqt_root_cbf
        153, 138, 138,                                  // split_transform_flag
        111, 141,                                       // cbf_luma
        94, 138, 182, 154, 154,                         // cbf_cb, cbf_cr
        139, 139,                                       // transform_skip_flag
        139, 139,                                       // explicit_rdpcm_flag
        139, 139,                                       // explicit_rdpcm_dir_flag
        110, 110, 124, 125, 140, 153, 125, 127, 140,    // last_sig_coeff_x_prefix
        109, 111, 143, 127, 111, 79, 108, 123, 63,
        110, 110, 124, 125, 140, 153, 125, 127, 140,    // last_sig_coeff_y_prefix
        109, 111, 143, 127, 111, 79, 108, 123, 63,
        91, 171, 134, 141,                              // coded_sub_block_flag
        111, 111, 125, 110, 110, 94, 124, 108, 124,     // sig_coeff_flag
        107, 125, 141, 179, 153, 125, 107, 125, 141,
        179, 153, 125, 107, 125, 141, 179, 153, 125,
        140, 139, 182, 182, 152, 136, 152, 136, 153,
        136, 139, 111, 136, 139, 111,
        141, 111,                                       // sig_coeff_flag, transform skip
        140, 92, 137, 138, 140, 152, 138, 139,          // coeff_abs_level_greater1_flag
        153, 74, 149, 92, 139, 107, 122, 152,
        140, 179, 166, 182, 140, 227, 122, 197,
        138, 153, 136, 167, 152, 152,                   // coeff_abs_level_greater2_flag
        154, 154, 154, 154, 154, 154, 154, 154,         // log2_res_scale_abs_plus1
        154, 154,                                       // res_scale_sign_flag
        154,                                            // cu_chroma_qp_offset_flag
        154,                                            // cu_chroma_qp_offset_idx
    },
    {
        153,
        185,
        107, 139, 126,
        154,
        197, 185, 201,
        154, 154, 154,
        149,
        154, 139, 154, 154,
        154,
        152, 139,
        110,
        122,
        95, 79, 63, 31, 31,
        153, 153, 153, 153,
        140, 198,
        140, 198,
        168,
        79,
        124, 138, 94,
        153, 111,
        149, 107, 167, 154, 154,
        139, 139,
        139, 139,
        139, 139,
        125, 110, 94, 110, 95, 79, 125, 111, 110,
        78, 110, 111, 111, 95, 94, 108, 123, 108,
        125, 110, 94, 110, 95, 79, 125, 111, 110,
        78, 110, 111, 111, 95, 94, 108, 123, 108,
        121, 140, 61, 154,
        155, 154, 139, 153, 139, 123, 123, 63, 153,
        166, 183, 140, 136, 153, 154, 166, 183, 140,
        136, 153, 154, 166, 183, 140, 136, 153, 154,
        170, 153, 123, 123, 107, 121, 107, 121, 167,
        151, 183, 140, 151, 183, 140,
        140, 140,
        154, 196, 196, 167, 154, 152, 167, 182,
        182, 134, 149, 136, 153, 121, 136, 137,
        169, 194, 166, 167, 154, 167, 137, 182,
        107, 167, 91, 122, 107, 167,
        154, 154, 154, 154, 154, 154, 154, 154,
        154, 154,
        154,
        154,
    },
    {
        153,
        160,
        107, 139, 126,
        154,
        197, 185, 201,
        154, 154, 154,
        134,
        154, 139, 154, 154,
        183,
        152, 139,
        154,
        137,
        95, 79, 63, 31, 31,
        153, 153, 153, 153,
        169, 198,
        169, 198,
        168,
        79,
        224, 167, 122,
        153, 111,
        149, 92, 167, 154, 154,
        139, 139,
        139, 139,
        139, 139,
        125, 110, 124, 110, 95, 94, 125, 111, 111,
        79, 125, 126, 111, 111, 79, 108, 123, 93,
        125, 110, 124, 110, 95, 94, 125, 111, 111,
        79, 125, 126, 111, 111, 79, 108, 123, 93,
        121, 140, 61, 154,
        170, 154, 139, 153, 139, 123, 123, 63, 124,
        166, 183, 140, 136, 153, 154, 166, 183, 140,
        136, 153, 154, 166, 183, 140, 136, 153, 154,
        170, 153, 138, 138, 122, 121, 122, 121, 167,
        151, 183, 140, 151, 183, 140,
        140, 140,
        154, 196, 167, 167, 154, 152, 167, 182,
        182, 134, 149, 136, 153, 121, 136, 122,
        169, 208, 166, 167, 154, 152, 167, 182,
        107, 167, 91, 107, 107, 167,
        154, 154, 154, 154, 154, 154, 154, 154,
        154, 154,
        154,
        154,
    },
};

namespace {

// Replaces the thread's states with the ones kr_hevc_store_wpp_state saved. The rice statistics
// are copied under the same SPS flag as in the store; with the flag off they keep their current
// values.
void restore_state(KRHEVCLocalContext *lc, const KRHEVCSPS *sps)
{
    memcpy(lc->ctx_state, lc->wpp_snapshot->ctx_state, KR_HEVC_CONTEXTS);
    if (sps->persistent_rice_adaptation_enabled_flag)
        memcpy(lc->rice_stat, lc->wpp_snapshot->rice_stat, sizeof(lc->rice_stat));
}

// The decoder continues on the next substream: its own data, or the bytes
// after what the engine has consumed.
int restart_decoder(KRHEVCLocalContext *lc, const uint8_t *data, int size, int own_substream)
{
    // With its own substream the engine starts afresh on data and size. Otherwise both arguments
    // are ignored and the position comes from the engine itself, which is why 0 bytes are skipped
    // and no start pointer is asked for.
    if (own_substream)
        return kr_init_cabac_decoder(&lc->arith_dec, data, size);
    return kr_cabac_skip_bytes(&lc->arith_dec, 0, nullptr);
}

} // namespace

// Derives each state from one table byte and the slice QP, so the result depends only on the slice
// header. Slope and offset are packed in the two nibbles of the byte. Whatever the states had
// adapted to before is lost.
void kr_hevc_init_contexts(KRHEVCLocalContext *lc, const KRHEVCContext *s)
{
    const KRHEVCSliceHeader &sh = s->sh;
    int init_type = 0;
    if (sh.slice_type == KR_HEVC_SLICE_P)
        init_type = sh.cabac_init_flag ? 2 : 1;
    else if (sh.slice_type == KR_HEVC_SLICE_B)
        init_type = sh.cabac_init_flag ? 1 : 2;
    // A slice QP can be negative at high bit depths; the line formula below is defined for 0..51
    // only.
    const int qp = std::clamp<int>(sh.slice_qp, 0, 51);
    const uint8_t *row = kr_hevc_cabac_init_values[init_type];
    for (int i = 0; i < KR_HEVC_CONTEXTS; i++) {
        // The high nibble gives the slope m and the low nibble the offset n. Byte 154 gives m = 9
        // * 5 - 45 = 0 and n = 80 - 16 = 64, so pre = 1 at every QP: pStateIdx 0, valMps 1. Byte
        // 197 at QP 32 gives m = 15 and n = 24, so 30 + 24 = 54 and pre = 108 - 127 = -19.
        const int m = (row[i] >> 4) * 5 - 45;
        const int n = ((row[i] & 15) << 3) - 16;
        // preCtxState clipped to 1..126, written as 2 * pStateIdx + valMps.
        int pre = 2 * (((m * qp) >> 4) + n) - 127;
        // pre is odd here. A positive value keeps its low bit 1, which is valMps 1; a negative one
        // folds to an even number, which is valMps 0. The -19 from above becomes 18, that is
        // pStateIdx 9 with valMps 0.
        if (pre < 0)
            pre = -pre - 1;
        // Caps pStateIdx at 62 and keeps the valMps bit: 127 becomes 125 and 126 becomes 124. This
        // also does the work of the clip to 1..126, which is not applied beforehand.
        if (pre > 124)
            pre = 124 + (pre & 1);
        lc->ctx_state[i] = (uint8_t)pre;
    }
    // Cleared whether or not the SPS enables the adaptation, so no statistics of an earlier slice
    // survive.
    memset(lc->rice_stat, 0, sizeof(lc->rice_stat));
}

// Handles three positions: the first CTB of a slice segment, the first CTB of a tile and the first
// CTB of a wavefront row. At any other CTB neither the engine nor the states are touched. A
// negative result comes from restarting the engine, and the states are then left as they were.
int kr_hevc_cabac_start(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int ctb_addr_ts,
                        const uint8_t *data, int size, int own_substream)
{
    const KRHEVCContext *s = lc->decoder;
    const KRHEVCSliceHeader &sh = s->sh;
    const KRHEVCSPS *sps = pps->sps;
    const int w = sps->pic_width_in_ctbs;
    // The test for an address above 0 comes first because the comparison reads the tile id of the
    // preceding CTB.
    const bool tile_start = pps->tiles_enabled_flag && ctb_addr_ts > 0 &&
                            pps->tile_id[ctb_addr_ts] != pps->tile_id[ctb_addr_ts - 1];
    const bool row_start = pps->entropy_coding_sync_enabled_flag && ctb_addr_ts % w == 0;

    // slice_segment_addr is a raster address while ctb_addr_ts counts in tile scan, so it is
    // converted before the comparison. This case goes first because a segment start has fresh
    // data, whatever tile or row position it falls on.
    if (ctb_addr_ts == pps->ctb_addr_rs_to_ts[sh.slice_segment_addr]) {
        const int ret = kr_init_cabac_decoder(&lc->arith_dec, data, size);
        if (ret < 0)
            return ret;
        // An independent segment starts from the table. A dependent one inherits states, except at
        // a tile start, where nothing is carried over.
        if (!sh.dependent_slice_segment_flag || tile_start)
            kr_hevc_init_contexts(lc, s);
        // At a wavefront row start a dependent segment takes the states saved in the row above
        // rather than those its predecessor ended with. An independent segment keeps the table
        // states just set. In a picture one CTB wide no row has a second CTB to save after, so the
        // table is used instead of the snapshot.
        if (!sh.first_slice_in_pic_flag && row_start) {
            if (w == 1)
                kr_hevc_init_contexts(lc, s);
            else if (sh.dependent_slice_segment_flag)
                restore_state(lc, sps);
        }
        // A dependent segment starting inside a row keeps the states the
        // previous segment left.
        return 0;
    }

    // Tested before the row start, so a CTB that is both gets table states and not the snapshot.
    if (tile_start) {
        const int ret = restart_decoder(lc, data, size, own_substream);
        if (ret < 0)
            return ret;
        kr_hevc_init_contexts(lc, s);
    } else if (row_start) {
        // The bin ends the previous row's substream and must be consumed before the restart, which
        // takes its position from the engine. Its value is not checked.
        kr_cabac_decode_terminate(&lc->arith_dec); // end_of_subset_one_bit
        const int ret = restart_decoder(lc, data, size, own_substream);
        if (ret < 0)
            return ret;
        // The same rule as at a segment start: a width of one CTB leaves no snapshot to restore.
        if (w == 1)
            kr_hevc_init_contexts(lc, s);
        else
            restore_state(lc, sps);
    }
    return 0;
}

// The counterpart of restore_state. It has to run after each CTB, since it picks the moment to
// save from the address alone.
void kr_hevc_store_wpp_state(KRHEVCLocalContext *lc, const KRHEVCPPS *pps, int ctb_addr_ts)
{
    if (!pps->entropy_coding_sync_enabled_flag)
        return;
    const KRHEVCSPS *sps = pps->sps;
    const int w = sps->pic_width_in_ctbs;
    const int col = ctb_addr_ts % w;
    // The address is that of the next CTB, so column 2 means that two CTBs of the row are done.
    // With w = 10, the call after CTB 11 passes 12, and 12 % 10 = 2. With w = 2 the CTB after the
    // second one is already in the next row, hence column 0. With w = 1 nothing is saved, which
    // matches the table start in kr_hevc_cabac_start.
    if (col != 2 && !(w == 2 && col == 0))
        return;
    // There is a single snapshot, so each save overwrites that of the row before. The next row has
    // to restore it before this row's successor saves again.
    memcpy(lc->wpp_snapshot->ctx_state, lc->ctx_state, KR_HEVC_CONTEXTS);
    if (sps->persistent_rice_adaptation_enabled_flag)
        memcpy(lc->wpp_snapshot->rice_stat, lc->rice_stat, sizeof(lc->rice_stat));
}

// Only forwards to the inline decoder, so bins read here and bins read inline can be mixed freely
// on one engine.
int kr_hevc_decode_bin(KRCabacDecoder *c, uint8_t *state)
{
    return kr_cabac_decode_decision(c, state);
}

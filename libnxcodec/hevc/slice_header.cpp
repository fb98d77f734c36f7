// The slice segment header: syntax, derived POC and per-slice values, and
// the range checks the later stages rely on.
#include <algorithm>
#include <climits>
#include <cstring>

#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

// Parses the slice segment header from the bit reader into sh and checks its values.
// kr_hevc_slice_header reads the leading fields, finds the PPS and SPS, and calls
// parse_independent only for independent segments; a dependent one keeps what sh holds from the
// segment before, so a picture's segments must share one sh. parse_independent calls
// parse_long_term and parse_inter, which calls parse_weights. Fields sit back to back without
// markers, so the order of reads is the syntax itself, and a misplaced read shifts all that
// follows. An error can leave sh partly updated.
int ceil_log2(unsigned n) { return n > 1 ? nx_log2(n - 1) + 1 : 0; }

// Decides whether a tolerable fault in the stream fails the header. Without an avctx it does not:
// the callers log a warning and carry on.
bool explode(const KRHEVCContext *s)
{
    return s->avctx && (s->avctx->err_detect & NX_EF_EXPLODE);
}

// The base layer, a lacking VPS and a non-positive table entry all give 0, so the result can serve
// as an index or shift count without a sign check. The mask keeps the lookup within 64 entries.
int layer_index(const KRHEVCContext *s)
{
    if (!s->nuh_layer_id || !s->vps)
        return 0;
    return s->vps->layer_idx[s->nuh_layer_id & 63] > 0 ? s->vps->layer_idx[s->nuh_layer_id & 63]
                                                        : 0;
}

// Needs the current picture's sh->poc and sh->pic_order_cnt_lsb, which parse_independent sets
// before the call. Entries come in two runs: those picked from the SPS list, then those coded in
// the slice.
int parse_long_term(KRHEVCSliceHeader *sh, KRHEVCContext *s, KRBitReader *gb,
                    const KRHEVCSPS *sps)
{
    KRHEVCLongTermRefSet *rps = &sh->long_term_rps;
    const int max_lsb = 1 << sps->log2_max_poc_lsb;
    const int start = kr_br_count(gb);
    rps->nb_refs = 0;
    if (!sps->long_term_ref_pics_present_flag) {
        sh->long_term_ref_pic_set_size = 0;
        return 0;
    }
    unsigned nb_sps = 0;
    if (sps->num_long_term_ref_pics_sps > 0)
        nb_sps = kr_br_read_ue_long(gb);
    const unsigned nb_pics = kr_br_read_ue_long(gb);
    // Both counts come from the stream, so they are added in 64 bits to avoid a wrap. A refused
    // set leaves nb_refs at 0, and unless explode() holds, parsing goes on right after the two
    // counts.
    if (nb_sps > sps->num_long_term_ref_pics_sps || (uint64_t)nb_sps + nb_pics > 32) {
        nx_log(s->avctx, NX_LOG_WARNING, "Invalid long term RPS.\n");
        if (explode(s))
            return NXERROR_INVALIDDATA;
        sh->long_term_ref_pic_set_size = kr_br_count(gb) - start;
        return 0;
    }
    rps->nb_refs = (uint8_t)(nb_sps + nb_pics);
    int64_t delta = 0;
    for (unsigned i = 0; i < rps->nb_refs; i++) {
        int lsb;
        if (i < nb_sps) {
            unsigned idx = 0;
            // With a single candidate no index is coded and idx stays 0.
            if (sps->num_long_term_ref_pics_sps > 1)
                idx = kr_br_read_long(gb, ceil_log2(sps->num_long_term_ref_pics_sps));
            lsb = sps->lt_ref_pic_poc_lsb_sps[idx];
            // The SPS keeps these flags as one bit mask, bit idx for entry idx.
            rps->used[i] = (uint8_t)(sps->used_by_curr_pic_lt_sps >> idx & 1);
        } else {
            lsb = (int)kr_br_read_long(gb, sps->log2_max_poc_lsb);
            rps->used[i] = (uint8_t)kr_br_read1(gb);
        }
        rps->poc_msb_present[i] = (uint8_t)kr_br_read1(gb);
        // An absent cycle counts as 0 but still takes part in the sum,
        // which restarts with the SPS and with the slice-coded entries.
        const uint32_t cycle = rps->poc_msb_present[i] ? kr_br_read_ue_long(gb) : 0;
        // Cycles are coded as differences within a run: 1, 0, 2 give deltas of 1, 1, 3.
        delta = (i && i != nb_sps) ? delta + cycle : cycle;
        int64_t poc = lsb;
        if (rps->poc_msb_present[i]) {
            // Reduces the current POC to its MSB part, goes back delta cycles and adds the entry's
            // LSB. With max_lsb 16, POC 37 (LSB 5), delta 1 and lsb 9 this is 9 + 37 - 16 - 5 =
            // 25. Without the MSB flag, poc stays the bare LSB.
            poc += (int64_t)sh->poc - delta * max_lsb - sh->pic_order_cnt_lsb;
            if (poc < INT_MIN || poc > INT_MAX) {
                nx_log(s->avctx, NX_LOG_WARNING, "Invalid long term RPS.\n");
                if (explode(s))
                    return NXERROR_INVALIDDATA;
            }
        }
        rps->poc[i] = (int32_t)poc;
    }
    sh->long_term_ref_pic_set_size = kr_br_count(gb) - start;
    return 0;
}

// Gives every active reference a weight and offset, neutral ones where its flag is 0. The local
// flag arrays hold 16 entries, so parse_inter has to bound nb_refs before the call.
int parse_weights(KRHEVCSliceHeader *sh, KRHEVCContext *s, KRBitReader *gb,
                  const KRHEVCSPS *sps)
{
    const unsigned luma_denom = kr_br_read_ue_long(gb);
    if (luma_denom > 7) {
        nx_log(s->avctx, NX_LOG_ERROR, "luma_log2_weight_denom %d is invalid\n", (int)luma_denom);
        return NXERROR_INVALIDDATA;
    }
    sh->luma_log2_weight_denom = (uint8_t)luma_denom;
    const bool chroma = sps->chroma_format_idc != 0;
    if (chroma) {
        // Coded as a difference from the luma denominator: luma 6 and -1 give 5. The 64-bit sum
        // lets an extreme difference reach the range test without overflow.
        const int64_t denom = (int64_t)luma_denom + kr_br_read_se(gb);
        if (denom < 0 || denom > 7) {
            nx_log(s->avctx, NX_LOG_ERROR, "chroma_log2_weight_denom %ld is invalid\n",
                   (long)denom);
            return NXERROR_INVALIDDATA;
        }
        sh->chroma_log2_weight_denom = (int16_t)denom;
    }
    const int lists = sh->slice_type == KR_HEVC_SLICE_B ? 2 : 1;
    for (int l = 0; l < lists; l++) {
        int16_t *luma_w = l ? sh->luma_weight_l1 : sh->luma_weight_l0;
        int16_t *luma_o = l ? sh->luma_offset_l1 : sh->luma_offset_l0;
        int16_t(*chroma_w)[2] = l ? sh->chroma_weight_l1 : sh->chroma_weight_l0;
        int16_t(*chroma_o)[2] = l ? sh->chroma_offset_l1 : sh->chroma_offset_l0;
        const unsigned n = sh->nb_refs[l];
        uint8_t luma_flag[16] = {}, chroma_flag[16] = {};
        // The stream has all luma flags, then all chroma flags, then the values, so the flags are
        // collected first. In monochrome the chroma flags stay 0 and the loop below reads no
        // chroma bits.
        for (unsigned i = 0; i < n; i++)
            luma_flag[i] = (uint8_t)kr_br_read1(gb);
        if (chroma)
            for (unsigned i = 0; i < n; i++)
                chroma_flag[i] = (uint8_t)kr_br_read1(gb);
        for (unsigned i = 0; i < n; i++) {
            if (luma_flag[i]) {
                const int delta = kr_br_read_se(gb);
                if (delta < -128 || delta > 127)
                    return NXERROR_INVALIDDATA;
                // The delta is relative to a weight of one, which is 1 << luma_denom: with
                // denominator 6, a delta of -10 gives 54 against the neutral 64.
                luma_w[i] = (int16_t)((1 << luma_denom) + delta);
                luma_o[i] = (int16_t)kr_br_read_se(gb);
            } else {
                luma_w[i] = (int16_t)(1 << luma_denom);
                luma_o[i] = 0;
            }
            for (int c = 0; c < 2; c++) {
                if (chroma_flag[i]) {
                    const int dw = kr_br_read_se(gb);
                    const int doff = kr_br_read_se(gb);
                    if (dw < -128 || dw > 127 || doff < -131072 || doff > 131072)
                        return NXERROR_INVALIDDATA;
                    const int w = (1 << sh->chroma_log2_weight_denom) + dw;
                    chroma_w[i][c] = (int16_t)w;
                    // The offset is coded against a prediction that depends on the weight, so w
                    // must be known first. With denominator 6, w 80 and doff 20 this is 20 - 160 +
                    // 128 = -12. For a neutral w of 64 the last two terms cancel and doff remains.
                    chroma_o[i][c] = (int16_t)std::clamp(
                        doff - ((128 * w) >> sh->chroma_log2_weight_denom) + 128, -128, 127);
                } else {
                    chroma_w[i][c] = (int16_t)(1 << sh->chroma_log2_weight_denom);
                    chroma_o[i][c] = 0;
                }
            }
        }
    }
    return 0;
}

// Steps of P and B slices: counts, list modification, collocated picture,
// weights and merge candidates.
int parse_inter(KRHEVCSliceHeader *sh, KRHEVCContext *s, KRBitReader *gb,
                const KRHEVCSPS *sps, const KRHEVCPPS *pps, int layer_idx)
{
    const bool b = sh->slice_type == KR_HEVC_SLICE_B;
    // The PPS defaults hold unless the slice overrides them. In a P slice the second count stays
    // at the 0 set by parse_independent.
    sh->nb_refs[0] = (uint32_t)pps->num_ref_idx_l0_default_active;
    if (b)
        sh->nb_refs[1] = (uint32_t)pps->num_ref_idx_l1_default_active;
    if (kr_br_read1(gb)) {
        sh->nb_refs[0] = (uint32_t)kr_br_read_ue(gb) + 1;
        if (b)
            sh->nb_refs[1] = (uint32_t)kr_br_read_ue(gb) + 1;
    }
    // Tested before any loop runs over these counts, as they index the per-list arrays here and in
    // parse_weights.
    if (sh->nb_refs[0] > KR_HEVC_MAX_REFS - 1 || sh->nb_refs[1] > KR_HEVC_MAX_REFS - 1) {
        nx_log(s->avctx, NX_LOG_ERROR, "Too many refs: %d/%d.\n", (int)sh->nb_refs[0],
               (int)sh->nb_refs[1]);
        return NXERROR_INVALIDDATA;
    }
    sh->rpl_modification_flag[0] = sh->rpl_modification_flag[1] = 0;
    // Computed from sh, so the reference picture sets must have been parsed by now.
    const int total = kr_hevc_num_pic_total_curr(sh, pps, layer_idx);
    if (!total) {
        nx_log(s->avctx, NX_LOG_ERROR, "Zero refs for a frame with P or B slices.\n");
        return NXERROR_INVALIDDATA;
    }
    // A single picture leaves no order to change, so no flags are coded. The total also sets the
    // entry width: 5 pictures take 3 bits.
    if (pps->lists_modification_present_flag && total > 1) {
        const int bits = ceil_log2((unsigned)total);
        for (int l = 0; l < (b ? 2 : 1); l++) {
            sh->rpl_modification_flag[l] = (uint8_t)kr_br_read1(gb);
            if (sh->rpl_modification_flag[l])
                for (unsigned i = 0; i < sh->nb_refs[l]; i++)
                    sh->list_entry_lx[l][i] = kr_br_read_long(gb, bits);
        }
    }
    if (b)
        sh->mvd_l1_zero_flag = (uint8_t)kr_br_read1(gb);
    sh->cabac_init_flag = pps->cabac_init_present_flag ? (uint8_t)kr_br_read1(gb) : 0;
    sh->collocated_ref_idx = 0;
    if (sh->slice_temporal_mvp_enabled_flag) {
        sh->collocated_list = 0;
        // The coded bit is 1 for list 0, hence the negation. P slices have no such bit and stay on
        // list 0.
        if (b)
            sh->collocated_list = !kr_br_read1(gb);
        // The index is coded only when the list offers a choice; otherwise the 0 set above stands.
        if (sh->nb_refs[sh->collocated_list] > 1) {
            sh->collocated_ref_idx = kr_br_read_ue_long(gb);
            if (sh->collocated_ref_idx >= sh->nb_refs[sh->collocated_list]) {
                nx_log(s->avctx, NX_LOG_ERROR, "Invalid collocated_ref_idx: %d.\n",
                       (int)sh->collocated_ref_idx);
                return NXERROR_INVALIDDATA;
            }
        }
    }
    if ((pps->weighted_pred_flag && sh->slice_type == KR_HEVC_SLICE_P) ||
        (pps->weighted_bipred_flag && b)) {
        const int ret = parse_weights(sh, s, gb, sps);
        if (ret < 0)
            return ret;
    }
    // Coded as 5 minus the count: 0 gives five candidates and 4 gives one. A larger value would
    // leave none.
    const uint32_t five_minus = kr_br_read_ue_long(gb);
    if (five_minus > 4) {
        nx_log(s->avctx, NX_LOG_ERROR, "Invalid number of merging MVP candidates: %d.\n",
               5 - (int)five_minus);
        return NXERROR_INVALIDDATA;
    }
    sh->max_num_merge_cand = (uint8_t)(5 - five_minus);
    // The value 2 leaves the choice to each slice; otherwise the SPS value applies and no bit is
    // read.
    if (sps->motion_vector_resolution_control_idc == 2)
        sh->use_integer_mv_flag = (uint8_t)kr_br_read1(gb);
    else
        sh->use_integer_mv_flag = (uint8_t)sps->motion_vector_resolution_control_idc;
    return 0;
}

// Only entry_point_offset is filled; offset and size are just allocated, with one element more
// because count entry points split the data into count + 1 parts.
int parse_entry_points(KRHEVCSliceHeader *sh, KRHEVCContext *s, KRBitReader *gb,
                       const KRHEVCPPS *pps)
{
    sh->num_entry_point_offsets = 0;
    if (!pps->tiles_enabled_flag && !pps->entropy_coding_sync_enabled_flag)
        return 0;
    const uint32_t count = kr_br_read_ue_long(gb);
    // Each offset takes at least one bit, so a count above the bits left cannot be right. Together
    // with the cap this bounds the allocations below.
    if (count > 65535 || (int64_t)count > kr_br_left(gb)) {
        nx_log(s->avctx, NX_LOG_ERROR, "num_entry_point_offsets %d is invalid\n", (int)count);
        return NXERROR_INVALIDDATA;
    }
    if (!count)
        return 0;
    const uint32_t len = kr_br_read_ue_long(gb) + 1;
    // A coded value of 0xFFFFFFFF wraps to 0 when 1 is added, which the lower bound catches.
    if (len < 1 || len > 32) {
        nx_log(s->avctx, NX_LOG_ERROR, "offset_len %d is invalid\n", (int)len);
        return NXERROR_INVALIDDATA;
    }
    // sh is reused from slice to slice, so an earlier slice's arrays are released before their
    // pointers are overwritten.
    kr_hevc_slice_header_free(sh);
    sh->entry_point_offset = (int32_t *)nx_malloc_array(count, sizeof(int32_t));
    sh->offset = (int32_t *)nx_malloc_array(count + 1, sizeof(int32_t));
    sh->size = (int32_t *)nx_malloc_array(count + 1, sizeof(int32_t));
    if (!sh->entry_point_offset || !sh->offset || !sh->size) {
        kr_hevc_slice_header_free(sh);
        nx_log(s->avctx, NX_LOG_ERROR, "Failed to allocate memory\n");
        return NXERROR(ENOMEM);
    }
    for (uint32_t i = 0; i < count; i++) {
        // A 32-bit offset_len can code 2^32, which the signed field cannot
        // hold: refuse it here rather than hand a negative offset on.
        const uint64_t v = (uint64_t)kr_br_read_long(gb, (int)len) + 1;
        if (v > INT32_MAX) {
            kr_hevc_slice_header_free(sh);
            nx_log(s->avctx, NX_LOG_ERROR, "entry_point_offset %u is invalid\n",
                   (unsigned)(v - 1));
            return NXERROR_INVALIDDATA;
        }
        sh->entry_point_offset[i] = (int32_t)v;
    }
    // Set last: the count is 0 until the offsets are complete, so no error exit leaves a count
    // without its arrays.
    sh->num_entry_point_offsets = (int32_t)count;
    return 0;
}

// Steps of an independent segment from the reserved bits to the loop filter
// flag.
int parse_independent(KRHEVCSliceHeader *sh, KRHEVCContext *s, KRBitReader *gb,
                      const KRHEVCSPS *sps, const KRHEVCPPS *pps)
{
    const int type = s->nal_unit_type;
    const int layer_idx = layer_index(s);
    kr_br_skip(gb, pps->num_extra_slice_header_bits);
    const uint32_t slice_type = kr_br_read_ue_long(gb);
    if (slice_type > 2) {
        nx_log(s->avctx, NX_LOG_ERROR, "Unknown slice type: %d.\n", (int)slice_type);
        return NXERROR_INVALIDDATA;
    }
    // An IRAP picture of the base layer has no other picture to predict from. Upper layers can
    // refer to a lower layer, and with current picture referencing a P or B slice can refer to its
    // own picture.
    if (slice_type != KR_HEVC_SLICE_I && kr_hevc_is_irap(type) && !s->nuh_layer_id &&
        !pps->pps_curr_pic_ref_enabled_flag) {
        nx_log(s->avctx, NX_LOG_ERROR, "Inter slices in an IRAP frame.\n");
        return NXERROR_INVALIDDATA;
    }
    sh->slice_type = (int32_t)slice_type;
    sh->pic_output_flag = pps->output_flag_present_flag ? (uint8_t)kr_br_read1(gb) : 1;
    if (sps->separate_colour_plane_flag)
        sh->colour_plane_id = (uint8_t)kr_br_read(gb, 2);

    // A base layer IDR codes no POC LSB. In an upper layer it does, unless the VPS bit for this
    // layer marks it as not present.
    const bool lsb_coded =
        !kr_hevc_is_idr(type) ||
        (s->nuh_layer_id > 0 && s->vps && !(s->vps->poc_lsb_not_present >> layer_idx & 1));
    // Cleared up front because an IDR skips the block that parses these, and sh may still hold an
    // earlier slice's values.
    sh->short_term_ref_pic_set_sps_flag = 0;
    sh->short_term_ref_pic_set_size = 0;
    sh->short_term_rps = nullptr;
    sh->long_term_rps.nb_refs = 0;
    sh->long_term_ref_pic_set_size = 0;
    sh->slice_temporal_mvp_enabled_flag = 0;
    int poc = 0;
    sh->pic_order_cnt_lsb = 0;
    if (lsb_coded) {
        sh->pic_order_cnt_lsb = (int32_t)kr_br_read_long(gb, sps->log2_max_poc_lsb);
        poc = kr_hevc_compute_poc(sps->log2_max_poc_lsb, s->poc_tid0, sh->pic_order_cnt_lsb,
                                  type);
    }
    if (kr_hevc_is_idr(type)) {
        // An IDR of an upper layer codes its LSB but its POC stays 0.
        sh->pic_order_cnt_lsb = 0;
        poc = 0;
    }
    // Here sh->poc still holds the POC of the picture's earlier slices. All of them must agree, so
    // a different value gives way to it or, with explode(), fails.
    if (!sh->first_slice_in_pic_flag && poc != sh->poc) {
        nx_log(s->avctx, NX_LOG_WARNING, "Ignoring POC change between slices: %d -> %d\n", poc,
               sh->poc);
        if (explode(s))
            return NXERROR_INVALIDDATA;
        poc = sh->poc;
    }
    sh->poc = poc;

    if (lsb_coded && !kr_hevc_is_idr(type)) {
        const int start = kr_br_count(gb);
        sh->short_term_ref_pic_set_sps_flag = (int32_t)kr_br_read1(gb);
        if (sh->short_term_ref_pic_set_sps_flag) {
            if (!sps->num_short_term_ref_pic_sets) {
                nx_log(s->avctx, NX_LOG_ERROR, "No ref lists in the SPS.\n");
                return NXERROR_INVALIDDATA;
            }
            unsigned idx = 0;
            if (sps->num_short_term_ref_pic_sets > 1)
                idx = kr_br_read_long(gb, ceil_log2(sps->num_short_term_ref_pic_sets));
            // The index itself is not compared with the count: the bits can
            // name at most 2^Ceil(Log2(count)) <= 64 slots, all present.
            sh->short_term_rps = &sps->st_rps[idx];
        } else {
            const int ret = kr_hevc_parse_st_ref_pic_set(gb, s->avctx, &sh->slice_rps, sps, 1);
            if (ret < 0)
                return ret;
            // This points into sh itself, and the branch above points into the SPS: a copied
            // header would still refer to the original, and the SPS must stay alive while the
            // pointer is used.
            sh->short_term_rps = &sh->slice_rps;
        }
        sh->short_term_ref_pic_set_size = kr_br_count(gb) - start;
        const int ret = parse_long_term(sh, s, gb, sps);
        if (ret < 0)
            return ret;
        sh->slice_temporal_mvp_enabled_flag =
            sps->sps_temporal_mvp_enabled_flag ? (uint8_t)kr_br_read1(gb) : 0;
    }

    sh->inter_layer_pred_enabled_flag = 0;
    // When the VPS makes the reference layers active by default, the flag is implied and no bit is
    // read.
    if (s->nuh_layer_id > 0 && s->vps && layer_idx > 0 && (s->vps->direct_dependency_flag)) {
        if (s->vps->default_ref_layers_active_flag)
            sh->inter_layer_pred_enabled_flag = 1;
        else
            sh->inter_layer_pred_enabled_flag = (uint8_t)kr_br_read1(gb);
    }

    if (sps->sample_adaptive_offset_enabled_flag) {
        sh->slice_sample_adaptive_offset_flag[0] = (uint8_t)kr_br_read1(gb);
        // Cb and Cr share one coded flag; monochrome has none and gets 0.
        const uint8_t chroma = sps->chroma_format_idc ? (uint8_t)kr_br_read1(gb) : 0;
        sh->slice_sample_adaptive_offset_flag[1] = sh->slice_sample_adaptive_offset_flag[2] =
            chroma;
    } else {
        memset(sh->slice_sample_adaptive_offset_flag, 0, 3);
    }

    sh->nb_refs[0] = sh->nb_refs[1] = 0;
    if (sh->slice_type != KR_HEVC_SLICE_I) {
        const int ret = parse_inter(sh, s, gb, sps, pps, layer_idx);
        if (ret < 0)
            return ret;
    }

    sh->slice_qp_delta = kr_br_read_se(gb);
    sh->slice_cb_qp_offset = sh->slice_cr_qp_offset = 0;
    if (pps->pps_slice_chroma_qp_offsets_present_flag) {
        sh->slice_cb_qp_offset = kr_br_read_se(gb);
        sh->slice_cr_qp_offset = kr_br_read_se(gb);
        if (sh->slice_cb_qp_offset < -12 || sh->slice_cb_qp_offset > 12 ||
            sh->slice_cr_qp_offset < -12 || sh->slice_cr_qp_offset > 12) {
            nx_log(s->avctx, NX_LOG_ERROR, "Invalid slice cx qp offset.\n");
            return NXERROR_INVALIDDATA;
        }
    }
    if (pps->pps_slice_act_qp_offsets_present_flag) {
        sh->slice_act_y_qp_offset = kr_br_read_se(gb);
        sh->slice_act_cb_qp_offset = kr_br_read_se(gb);
        sh->slice_act_cr_qp_offset = kr_br_read_se(gb);
    }
    sh->cu_chroma_qp_offset_enabled_flag =
        pps->chroma_qp_offset_list_enabled_flag ? (uint8_t)kr_br_read1(gb) : 0;

    // The settings come from the slice if an override is allowed and signalled, else from the PPS.
    // Without control syntax the filter is on with zero offsets.
    if (pps->deblocking_filter_control_present_flag) {
        const bool override =
            pps->deblocking_filter_override_enabled_flag ? kr_br_read1(gb) != 0 : false;
        if (override) {
            sh->disable_deblocking_filter_flag = (uint8_t)kr_br_read1(gb);
            if (!sh->disable_deblocking_filter_flag) {
                const int beta = kr_br_read_se(gb);
                const int tc = kr_br_read_se(gb);
                if (beta < -6 || beta > 6 || tc < -6 || tc > 6) {
                    nx_log(s->avctx, NX_LOG_ERROR, "Invalid deblock filter offsets: %d, %d\n",
                           beta, tc);
                    return NXERROR_INVALIDDATA;
                }
                // The stream codes half the offset, so -6 to 6 becomes -12 to 12. The PPS offsets
                // below are copied unscaled and must already be in the doubled unit.
                sh->beta_offset = beta * 2;
                sh->tc_offset = tc * 2;
            }
        } else {
            sh->disable_deblocking_filter_flag = pps->pps_deblocking_filter_disabled_flag;
            sh->beta_offset = pps->beta_offset;
            sh->tc_offset = pps->tc_offset;
        }
    } else {
        sh->disable_deblocking_filter_flag = 0;
        sh->beta_offset = sh->tc_offset = 0;
    }

    // The bit is present only if SAO or deblocking is on for this slice, so both must be settled
    // before this test. Otherwise the PPS value is taken over.
    if (pps->pps_loop_filter_across_slices_enabled_flag &&
        (sh->slice_sample_adaptive_offset_flag[0] || sh->slice_sample_adaptive_offset_flag[1] ||
         !sh->disable_deblocking_filter_flag))
        sh->slice_loop_filter_across_slices_enabled_flag = (uint8_t)kr_br_read1(gb);
    else
        sh->slice_loop_filter_across_slices_enabled_flag =
            pps->pps_loop_filter_across_slices_enabled_flag;
    return 0;
}

} // namespace

// The count goes to 0 with the arrays, so a loop bounded by it does not touch them afterwards.
void kr_hevc_slice_header_free(KRHEVCSliceHeader *sh)
{
    nx_freep_t(&sh->entry_point_offset);
    nx_freep_t(&sh->offset);
    nx_freep_t(&sh->size);
    sh->num_entry_point_offsets = 0;
}

// gb must stand right after the NAL unit header. Returns 0 or a negative error; s supplies the NAL
// type, parameter sets and POC state.
int kr_hevc_slice_header(KRHEVCSliceHeader *sh, KRHEVCContext *s, KRBitReader *gb)
{
    const int type = s->nal_unit_type;
    sh->first_slice_in_pic_flag = (uint8_t)kr_br_read1(gb);
    sh->no_output_of_prior_pics_flag = kr_hevc_is_irap(type) ? (uint8_t)kr_br_read1(gb) : 0;

    const uint32_t pps_id = kr_br_read_ue_long(gb);
    if (pps_id >= KR_HEVC_MAX_PPS_COUNT || !s->ps.pps_list[pps_id]) {
        nx_log(s->avctx, NX_LOG_ERROR, "PPS id out of range: %d\n", (int)pps_id);
        return NXERROR_INVALIDDATA;
    }
    const KRHEVCPPS *pps = s->ps.pps_list[pps_id];
    // Compares objects and not ids, so a PPS replaced under the same id between two slices is
    // refused as well.
    if (!sh->first_slice_in_pic_flag && pps != s->pps) {
        nx_log(s->avctx, NX_LOG_ERROR, "PPS changed between slices.\n");
        return NXERROR_INVALIDDATA;
    }
    sh->pps_id = pps_id;
    const KRHEVCSPS *sps = pps->sps;

    // Overrides the bit read above: a CRA picture after an end of sequence sets the flag whatever
    // the stream coded.
    if (type == KR_HEVC_NAL_CRA_NUT && s->after_eos == 1)
        sh->no_output_of_prior_pics_flag = 1;

    sh->dependent_slice_segment_flag = 0;
    if (sh->first_slice_in_pic_flag) {
        sh->slice_segment_addr = sh->slice_addr = 0;
    } else {
        if (pps->dependent_slice_segments_enabled_flag)
            sh->dependent_slice_segment_flag = (uint8_t)kr_br_read1(gb);
        // A dependent segment takes over the values of an earlier one, so slice data must already
        // have begun.
        if (sh->dependent_slice_segment_flag && !s->slice_data_started) {
            nx_log(s->avctx, NX_LOG_ERROR, "Independent slice segment missing.\n");
            return NXERROR_INVALIDDATA;
        }
        // A 1920x1080 picture with 64x64 CTBs has 30 * 17 = 510 of them, so the address takes 9
        // bits. These can also code 510 and 511, which name no CTB, hence the test.
        const uint32_t addr = kr_br_read_long(gb, ceil_log2((unsigned)sps->pic_size_in_ctbs));
        if (addr >= (uint32_t)sps->pic_size_in_ctbs) {
            nx_log(s->avctx, NX_LOG_ERROR, "Invalid slice segment address: %u.\n", addr);
            return NXERROR_INVALIDDATA;
        }
        sh->slice_segment_addr = addr;
        // Dependent segments keep the address of the independent segment they belong to, while
        // slice_segment_addr moves on.
        if (!sh->dependent_slice_segment_flag)
            sh->slice_addr = addr;
    }

    if (!sh->dependent_slice_segment_flag) {
        const int ret = parse_independent(sh, s, gb, sps, pps);
        if (ret < 0)
            return ret;
    }

    int ret = parse_entry_points(sh, s, gb, pps);
    if (ret < 0)
        return ret;

    if (pps->slice_segment_header_extension_present_flag) {
        const uint32_t length = kr_br_read_ue_long(gb);
        // Multiplied in 64 bits so that a huge length cannot wrap past the test; after it the
        // product fits the int cast below.
        if ((int64_t)length * 8 > kr_br_left(gb)) {
            nx_log(s->avctx, NX_LOG_ERROR, "too many slice_header_extension_data_bytes\n");
            return NXERROR_INVALIDDATA;
        }
        kr_br_skip_long(gb, (int)length * 8);
    }

    // byte_alignment(): a one, then zeros to the boundary. The one may be
    // the unit's stop bit when no slice data follows; the payload then
    // ends with the byte holding it.
    const bool inside = kr_br_left(gb) > 0;
    if (!kr_br_read1(gb) && inside) {
        nx_log(s->avctx, NX_LOG_ERROR, "alignment_bit_equal_to_one=0\n");
        return NXERROR_INVALIDDATA;
    }
    kr_br_align(gb);
    // The end of the byte holding bit_size: both 96 and 100 bits give 104. The reader may stop
    // there but not beyond.
    const int payload_end = (gb->bit_size & ~7) + 8;
    if (kr_br_count(gb) > payload_end) {
        nx_log(s->avctx, NX_LOG_ERROR, "Overread slice header by %d bits\n",
               kr_br_count(gb) - payload_end);
        return NXERROR_INVALIDDATA;
    }
    // In bytes from the start of gb's buffer, so the NAL unit header is included.
    sh->data_offset = kr_br_count(gb) / 8;

    // With init_qp_minus26 at -2 and a delta of 8 the QP is 32. The lower limit falls with bit
    // depth: 0 for 8 bits, -12 for 10 bits.
    const int qp = 26 + pps->init_qp_minus26 + sh->slice_qp_delta;
    if (qp > 51 || qp < -sps->qp_bd_offset) {
        nx_log(s->avctx, NX_LOG_ERROR, "The slice_qp %d is outside the valid range [%d, 51].\n",
               qp, -sps->qp_bd_offset);
        return NXERROR_INVALIDDATA;
    }
    sh->slice_qp = (int8_t)qp;

    sh->slice_ctb_addr_rs = (int32_t)sh->slice_segment_addr;
    // The picture's first CTB, in raster or in tile scan, must belong to an independent segment,
    // so a dependent one cannot start there.
    if (sh->dependent_slice_segment_flag &&
        (!sh->slice_ctb_addr_rs || !pps->ctb_addr_rs_to_ts[sh->slice_ctb_addr_rs])) {
        nx_log(s->avctx, NX_LOG_ERROR, "Impossible slice segment.\n");
        return NXERROR_INVALIDDATA;
    }
    return 0;
}

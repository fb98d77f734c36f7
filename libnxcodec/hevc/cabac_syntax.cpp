// HEVC syntax element decoders of the coding tree, coding unit, prediction
// unit, transform unit and SAO syntax: one small binarisation each.
#include <cstdint>

#include "libnxcodec/cabac_functions.h"
#include "libnxcodec/hevc/cabac.h"
#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// ctx is a run's offset from KRHEVCContextOffset plus an increment. Nothing checks the range: an
// increment that is too large would silently read and adapt a state of the next element.
inline int bin(KRHEVCLocalContext *lc, int ctx)
{
    return kr_cabac_decode_decision(&lc->arith_dec, &lc->ctx_state[ctx]);
}

// Out of line, for the elements that are not on every coding unit's path.
inline int bin_call(KRHEVCLocalContext *lc, int ctx)
{
    return kr_hevc_decode_bin(&lc->arith_dec, &lc->ctx_state[ctx]);
}

// Bypass bins use no context state, so they leave ctx_state alone.
inline int bypass(KRHEVCLocalContext *lc)
{
    return kr_cabac_decode_bypass(&lc->arith_dec);
}

// Truncated unary in bypass bins.
inline int bypass_tr(KRHEVCLocalContext *lc, int c_max)
{
    // Counts ones up to the first 0. At c_max no closing 0 is read: with c_max = 2 the bins 0, 10
    // and 11 give 0, 1 and 2. With c_max at 0 or below nothing is read and the result is 0.
    int i = 0;
    while (i < c_max && bypass(lc))
        i++;
    return i;
}

// Goes through the decoder's current PPS, so the result follows parameter set changes.
inline const KRHEVCSPS *current_sps(const KRHEVCLocalContext *lc)
{
    return lc->decoder->pps->sps;
}

} // namespace

int kr_hevc_read_sao_merge_flag(KRHEVCLocalContext *lc)
{
    return bin(lc, KR_HEVC_CTX_SAO_MERGE_FLAG);
}

// Only the first bin has a context: 0 gives 0, 1 then 0 gives 1 (band), 1 then 1 gives 2 (edge).
int kr_hevc_read_sao_type(KRHEVCLocalContext *lc)
{
    if (!bin(lc, KR_HEVC_CTX_SAO_TYPE_IDX))
        return 0;
    return bypass(lc) ? 2 : 1;
}

int kr_hevc_read_sao_offset_abs(KRHEVCLocalContext *lc, int bit_depth)
{
    // The largest offset grows with the bit depth and stops at 10 bits: 8 bits give (1 << 3) - 1 =
    // 7, while 10 and 12 bits both give 31.
    const int c_max = (1 << ((bit_depth < 10 ? bit_depth : 10) - 5)) - 1;
    return bypass_tr(lc, c_max);
}

int kr_hevc_read_sao_offset_sign(KRHEVCLocalContext *lc)
{
    return bypass(lc);
}

// Five bits, so 0..31.
int kr_hevc_read_sao_band_position(KRHEVCLocalContext *lc)
{
    return kr_hevc_decode_bypass_bits(&lc->arith_dec, 5);
}

int kr_hevc_read_sao_eo_class(KRHEVCLocalContext *lc)
{
    return kr_hevc_decode_bypass_bits(&lc->arith_dec, 2);
}

int kr_hevc_read_end_of_slice_flag(KRHEVCLocalContext *lc)
{
    return kr_cabac_decode_terminate(&lc->arith_dec);
}

// The context increment is the number of neighbours, left and above, that were split deeper than
// ct_depth. At ct_depth 1 with a left depth of 2 and an above depth of 1 it is 1. The depths are
// those kr_hevc_coding_unit writes to the map when a unit is finished.
int kr_hevc_read_split_cu_flag(KRHEVCLocalContext *lc, const uint8_t *depth_map, int ct_depth,
                               int x0, int y0)
{
    const KRHEVCSPS *sps = current_sps(lc);
    const int ctb_mask = (1 << sps->log2_ctb_size) - 1;
    const int x_cb = x0 >> sps->log2_min_cb_size, y_cb = y0 >> sps->log2_min_cb_size;
    const int stride = sps->pic_width_in_min_cbs;
    int inc = 0;
    // A nonzero offset inside the CTB means the left neighbour lies in the same CTB and exists. On
    // the CTB edge the availability flag decides. The check must stay ahead of the map read, which
    // would otherwise leave the row or the map at the picture edge.
    if ((lc->ctb_avail_left || (x0 & ctb_mask)) && depth_map[y_cb * stride + x_cb - 1] > ct_depth)
        inc++;
    if ((lc->ctb_avail_above || (y0 & ctb_mask)) &&
        depth_map[(y_cb - 1) * stride + x_cb] > ct_depth)
        inc++;
    return bin(lc, KR_HEVC_CTX_SPLIT_CU_FLAG + inc);
}

int kr_hevc_read_cu_transquant_bypass_flag(KRHEVCLocalContext *lc)
{
    return bin(lc, KR_HEVC_CTX_CU_TRANSQUANT_BYPASS_FLAG);
}

// Here x0 and y0 are offsets within the CTB, so nonzero means that the neighbour is in the same
// CTB. The increment, 0..2, counts the skipped neighbours.
int kr_hevc_read_skip_flag(KRHEVCLocalContext *lc, const uint8_t *skip_map, int x0, int y0,
                           int x_cb, int y_cb, int min_cb_width)
{
    int inc = 0;
    if ((lc->ctb_avail_left || x0) && skip_map[y_cb * min_cb_width + x_cb - 1])
        inc++;
    if ((lc->ctb_avail_above || y0) && skip_map[(y_cb - 1) * min_cb_width + x_cb])
        inc++;
    return bin(lc, KR_HEVC_CTX_SKIP_FLAG + inc);
}

int kr_hevc_read_cu_qp_delta_abs(KRHEVCLocalContext *lc)
{
    int prefix = 0;
    // The first bin has its own state and the following four share the second one.
    while (prefix < 5 && bin(lc, KR_HEVC_CTX_CU_QP_DELTA + (prefix > 0)))
        prefix++;
    if (prefix < 5)
        return prefix;
    // EG0 suffix.
    int k = 0;
    while (k < 7 && bypass(lc))
        k++;
    // Bounds the suffix: k = 6 is the longest accepted, for a largest value of 5 + 63 + 63 = 131.
    // The error is negative, so callers must test the result before using it as a magnitude.
    if (k == 7) {
        nx_log(lc->log_context, NX_LOG_ERROR, "CABAC_MAX_BIN : %d\n", k);
        return NXERROR_INVALIDDATA;
    }
    // k ones open the suffix and k bits follow. After five prefix ones, the suffix bins 1 1 0 0 1
    // give k = 2 and the value 5 + 3 + 1 = 9.
    return 5 + (1 << k) - 1 + kr_hevc_decode_bypass_bits(&lc->arith_dec, k);
}

int kr_hevc_read_cu_qp_delta_sign(KRHEVCLocalContext *lc)
{
    return bypass(lc);
}

int kr_hevc_read_cu_chroma_qp_offset_flag(KRHEVCLocalContext *lc)
{
    return bin(lc, KR_HEVC_CTX_CU_CHROMA_QP_OFFSET_FLAG);
}

int kr_hevc_read_cu_chroma_qp_offset_idx(KRHEVCLocalContext *lc, int list_len_minus1)
{
    int i = 0;
    // Truncated unary on one shared state. A list with a single entry codes nothing and yields 0.
    while (i < list_len_minus1 && bin(lc, KR_HEVC_CTX_CU_CHROMA_QP_OFFSET_IDX))
        i++;
    return i;
}

int kr_hevc_read_pred_mode_flag(KRHEVCLocalContext *lc)
{
    return bin(lc, KR_HEVC_CTX_PRED_MODE_FLAG);
}

// Reads a tree of bins whose shape depends on the block size, amp_enabled_flag and cu.pred_mode.
// The caller must therefore have set pred_mode before this call.
int kr_hevc_read_part_mode(KRHEVCLocalContext *lc, int log2_cb_size)
{
    constexpr int ctx = KR_HEVC_CTX_PART_MODE;
    if (bin(lc, ctx))
        return KR_HEVC_PART_2Nx2N;
    const KRHEVCSPS *sps = current_sps(lc);
    if (log2_cb_size == sps->log2_min_cb_size) {
        // An intra unit can only be whole or split in four, so the 0 bin already read settles it.
        if (lc->cu.pred_mode == KR_HEVC_MODE_INTRA)
            return KR_HEVC_PART_NxN;
        if (bin_call(lc, ctx + 1))
            return KR_HEVC_PART_2NxN;
        // Inter 8x8 coding units have no NxN.
        if (log2_cb_size == 3)
            return KR_HEVC_PART_Nx2N;
        return bin_call(lc, ctx + 2) ? KR_HEVC_PART_Nx2N : KR_HEVC_PART_NxN;
    }
    // The asymmetric shapes are coded only above the minimum coding block size, and only with the
    // SPS flag on; otherwise one more bin picks the direction.
    if (!sps->amp_enabled_flag)
        return bin_call(lc, ctx + 1) ? KR_HEVC_PART_2NxN : KR_HEVC_PART_Nx2N;
    // This bin picks the direction, the next one (ctx + 3) says symmetric, and a bypass bin says
    // which side gets the narrow part. The bins 0 1 0 1 give PART_2NxnD.
    if (bin_call(lc, ctx + 1)) {
        if (bin_call(lc, ctx + 3))
            return KR_HEVC_PART_2NxN;
        return bypass(lc) ? KR_HEVC_PART_2NxnD : KR_HEVC_PART_2NxnU;
    }
    if (bin_call(lc, ctx + 3))
        return KR_HEVC_PART_Nx2N;
    return bypass(lc) ? KR_HEVC_PART_nRx2N : KR_HEVC_PART_nLx2N;
}

// Uses the terminate bin, whose result for a 1 can be any positive number. Test it for nonzero,
// not for equality with 1.
int kr_hevc_read_pcm_flag(KRHEVCLocalContext *lc)
{
    return kr_cabac_decode_terminate(&lc->arith_dec);
}

int kr_hevc_read_prev_intra_luma_pred_flag(KRHEVCLocalContext *lc)
{
    return bin(lc, KR_HEVC_CTX_PREV_INTRA_LUMA_PRED_FLAG);
}

int kr_hevc_read_mpm_idx(KRHEVCLocalContext *lc)
{
    return bypass_tr(lc, 2);
}

// Shares the reader of another element with the same form, five bypass bits. The value 0..31 is a
// rank among the modes left after removing the three candidates, not a mode.
int kr_hevc_read_rem_intra_luma_pred_mode(KRHEVCLocalContext *lc)
{
    return kr_hevc_read_sao_band_position(lc);
}

int kr_hevc_read_intra_chroma_pred_mode(KRHEVCLocalContext *lc)
{
    // 4 stands for taking over the luma mode and costs a single bin; chroma_mode resolves it.
    if (!bin(lc, KR_HEVC_CTX_INTRA_CHROMA_PRED_MODE))
        return 4;
    return kr_hevc_decode_bypass_bits(&lc->arith_dec, 2);
}

int kr_hevc_read_merge_flag(KRHEVCLocalContext *lc)
{
    return bin(lc, KR_HEVC_CTX_MERGE_FLAG);
}

int kr_hevc_read_merge_idx(KRHEVCLocalContext *lc)
{
    // cMax = MaxNumMergeCand - 1: with one candidate nothing is coded.
    const int c_max = lc->decoder->sh.max_num_merge_cand - 1;
    if (c_max <= 0 || !bin(lc, KR_HEVC_CTX_MERGE_IDX))
        return 0;
    // Only the first bin has a context. With five candidates c_max is 4, and the bins 1 1 1 0 give
    // 1 + 2 = 3.
    return 1 + bypass_tr(lc, c_max - 1);
}

int kr_hevc_read_inter_pred_idc(KRHEVCLocalContext *lc, int nPbW, int nPbH)
{
    // 8x4 and 4x8 blocks sum to 12 and may not use both lists, so the first bin is absent for
    // them. It takes its state from the coding unit depth, while the list choice has the fifth
    // state of the run.
    if (nPbW + nPbH != 12 && bin(lc, KR_HEVC_CTX_INTER_PRED_IDC + lc->cu_depth))
        return 2;
    return bin(lc, KR_HEVC_CTX_INTER_PRED_IDC + 4);
}

int kr_hevc_read_ref_idx(KRHEVCLocalContext *lc, int num_ref_idx_active)
{
    const int c_max = num_ref_idx_active - 1;
    int i = 0;
    // The first two bins have a state each and the rest are bypass bins. With five active
    // references the bins 1 1 1 0 give 2 + 1 = 3. With a single reference nothing is read.
    while (i < c_max && i < 2 && bin(lc, KR_HEVC_CTX_REF_IDX + i))
        i++;
    if (i == 2)
        i += bypass_tr(lc, c_max - 2);
    return i;
}

int kr_hevc_read_mvp_flag(KRHEVCLocalContext *lc)
{
    return bin(lc, KR_HEVC_CTX_MVP_FLAG);
}

int kr_hevc_read_rqt_root_cbf(KRHEVCLocalContext *lc)
{
    return bin(lc, KR_HEVC_CTX_RQT_ROOT_CBF);
}

namespace {

// m, negated when the sign bin is 1 (the suffix and sign bins of vector
// differences are close to random: no branch on them).
inline int with_sign(KRCabacDecoder *c, int m)
{
    // neg is 0 or -1. XOR with -1 inverts the bits and subtracting -1 adds one, which is two's
    // complement negation: 5 becomes -6, then -5.
    const int neg = -kr_cabac_decode_bypass_random(c);
    return (m ^ neg) - neg;
}

// abs_mvd_minus2 (EG1) + 2 with its sign; 0 for an over-long prefix.
int mvd_value(KRCabacDecoder *c, NXCodecContext *log_context)
{
    int k = 1;
    // Starts at 2 because abs_mvd_minus2 is coded. It is 64 bits wide since thirty prefix ones
    // bring it to 2^31. The prefix bins 1 0 give v = 4 and k = 2; the suffix 11 adds 3 for a
    // magnitude of 7.
    int64_t v = 2;
    while (k < 31 && kr_cabac_decode_bypass(c)) {
        v += int64_t(1) << k;
        k++;
    }
    // The failure is only logged: the caller gets 0, as for a zero component, and neither suffix
    // nor sign is read.
    if (k == 31) {
        nx_log(log_context, NX_LOG_ERROR, "CABAC_MAX_BIN : %d\n", k);
        return 0;
    }
    int suffix = 0;
    for (int i = 0; i < k; i++)
        suffix = (suffix << 1) | kr_cabac_decode_bypass_random(c);
    v += suffix;
    // Kept modulo 2^16, as the component is stored.
    return with_sign(c, (int16_t)(uint16_t)v);
}

} // namespace

void kr_hevc_read_mvd(KRHEVCLocalContext *lc)
{
    // The engine in a local: the context-state stores would otherwise make
    // every bin reload it from the local context.
    KRCabacDecoder c = lc->arith_dec;
    uint8_t *st = lc->ctx_state;
    constexpr int g0 = KR_HEVC_CTX_ABS_MVD_GREATER0, g1 = KR_HEVC_CTX_ABS_MVD_GREATER1 + 1;
    // The order is fixed by the bitstream: both greater0 flags, both greater1 flags, then the
    // remainder and sign of x before those of y.
    const int gx = kr_cabac_decode_decision(&c, &st[g0]);
    const int gy = kr_cabac_decode_decision(&c, &st[g0]);
    const int g1x = gx ? kr_cabac_decode_decision(&c, &st[g1]) : 0;
    const int g1y = gy ? kr_cabac_decode_decision(&c, &st[g1]) : 0;
    int v[2] = {0, 0};
    const int g[2][2] = {{gx, g1x}, {gy, g1y}};
    for (int i = 0; i < 2; i++) {
        // greater1 leads to the full value. greater0 alone means a magnitude of 1, with only a
        // sign to read. With neither, the component is 0 and has no sign bin.
        if (g[i][1])
            v[i] = mvd_value(&c, lc->log_context);
        else if (g[i][0])
            v[i] = with_sign(&c, 1);
    }
    // The copy has to go back before anyone else reads from the local context, or the bins just
    // decoded would be read again.
    lc->arith_dec = c;
    // Stored in 16 bits as coded; out-of-range values are the stream's.
    lc->pu.mvd.x = (int16_t)v[0];
    lc->pu.mvd.y = (int16_t)v[1];
}

int kr_hevc_read_split_transform_flag(KRHEVCLocalContext *lc, int log2_trafo_size)
{
    // One state per block size: 32x32 uses the first, 16x16 the second, 8x8 the third. Other sizes
    // would fall outside the run.
    return bin(lc, KR_HEVC_CTX_SPLIT_TRANSFORM_FLAG + 5 - log2_trafo_size);
}

int kr_hevc_read_cbf_luma(KRHEVCLocalContext *lc, int trafo_depth)
{
    // The root of the transform tree (depth 0) uses the second state and deeper levels the first.
    return bin(lc, KR_HEVC_CTX_CBF_LUMA + !trafo_depth);
}

int kr_hevc_read_cbf_chroma(KRHEVCLocalContext *lc, int trafo_depth)
{
    return bin(lc, KR_HEVC_CTX_CBF_CHROMA + trafo_depth);
}

int kr_hevc_read_log2_res_scale_abs(KRHEVCLocalContext *lc, int idx)
{
    int i = 0;
    // Each chroma component has four states of its own, one per bin, and the result is 0..4.
    while (i < 4 && bin(lc, KR_HEVC_CTX_LOG2_RES_SCALE_ABS + 4 * idx + i))
        i++;
    return i;
}

int kr_hevc_read_res_scale_sign(KRHEVCLocalContext *lc, int idx)
{
    return bin(lc, KR_HEVC_CTX_RES_SCALE_SIGN_FLAG + idx);
}

// Video encoder core: the main record of a client encoder (its private data
// begins with it), the per-slice record, set-up with its option checks and
// teardown, and the helpers of the quantiser.
#pragma once

#include <cstdint>

#include "libnxcodec/dsp/fdctdsp.h"
#include "libnxcodec/dsp/me_cmp.h"
#include "libnxcodec/mpegvideo/motion_est.h"
#include "libnxcodec/mpegvideo/mpegvideo.h"
#include "libnxcodec/mpegvideo/mpegvideoencdsp.h"
#include "libnxcodec/dsp/pixblockdsp.h"
#include "libnxcodec/put_bits.h"
#include "libnxcodec/mpegvideo/ratecontrol.h"

struct NXCodecContext;
struct NXFrame;
struct KRMJpegContext;

#define KR_MAX_B_FRAMES 16
#define KR_MAX_PICTURE_COUNT 17
// A copied input picture is stored this many bytes to the right within its
// padded buffer (when no VBV buffer is set), so that its reconstruction can
// overwrite it in place: a macroblock's reconstruction then lands only on
// source samples already coded.
#define KR_MPV_INPLACE_OFFSET 16

// mpv_flags
#define KR_MPV_FLAG_SKIP_RD    1
#define KR_MPV_FLAG_STRICT_GOP 2
#define KR_MPV_FLAG_QP_RD      4
#define KR_MPV_FLAG_CBP_RD     8
#define KR_MPV_FLAG_NAQ        16
#define KR_MPV_FLAG_MV0        32

// Candidate macroblock types that motion estimation leaves for the slice
// job (intra only for MJPEG).
#define KR_MB_CAND_INTRA 0x1
#define KR_MB_CAND_INTER 0x2
#define KR_MB_CAND_INTER4V 0x4
#define KR_MB_CAND_SKIPPED 0x8
#define KR_MB_CAND_DIRECT 0x10
#define KR_MB_CAND_FORWARD 0x20
#define KR_MB_CAND_BACKWARD 0x40
#define KR_MB_CAND_BIDIR 0x80
#define KR_MB_CAND_INTER_FIELD 0x100
#define KR_MB_CAND_FORWARD_FIELD 0x200
#define KR_MB_CAND_BACKWARD_FIELD 0x400
#define KR_MB_CAND_BIDIR_FIELD 0x800
#define KR_MB_CAND_DIRECT0 0x1000

// Prediction directions of an inter macroblock (mv_dir).
#define KR_MV_DIR_FORWARD 1
#define KR_MV_DIR_BACKWARD 2
#define KR_MV_DIR_DIRECT 4

// Macroblock decision modes ("mbd").
#define KR_MB_DECISION_SIMPLE 0
#define KR_MB_DECISION_BITS   1
#define KR_MB_DECISION_RD     2

// Quantiser: (slice context, block, block number, quantiser scale,
// overflow flag) -> last non-zero scan index.
using KRDctQuantizeFunc = int (*)(KRMPVEncContext *s, int16_t *block, int n, int qscale,
                                  int *overflow);

struct KRMPVEncContext {
    KRMPVContext c;
    KRBitWriter pb;
    int lambda, lambda2;
    int *lambda_table;
    int adaptive_quant;
    int dquant, skipdct;
    int quantizer_noise_shaping;
    int luma_elim_threshold, chroma_elim_threshold;
    int mpv_flags;
    int frame_reconstruction_bitfield;
    NXFrame *new_pic;
    KRFDCTDSPFuncs fdsp;
    KRMPVEncDSPFuncs mpvencdsp;
    KRPixblockDSPFuncs pdsp;
    KRMotionEstContext me;
    int f_code, b_code;
    int16_t (*p_mv_table)[2];
    int16_t (*b_forw_mv_table)[2];
    int16_t (*b_back_mv_table)[2];
    int16_t (*b_bidir_forw_mv_table)[2];
    int16_t (*b_bidir_back_mv_table)[2];
    int16_t (*b_direct_mv_table)[2];
    int16_t (*b_field_mv_table[2][2][2])[2];
    uint8_t *p_field_select_table[2];
    uint8_t *b_field_select_table[2][2];
    uint16_t *mb_type;
    uint16_t *mb_var;
    uint16_t *mc_mb_var;
    uint8_t *mb_mean;
    int64_t encoding_error[3];
    int intra_quant_bias, inter_quant_bias;
    int min_qcoeff, max_qcoeff;
    const uint8_t *intra_ac_vlc_length;
    const uint8_t *intra_ac_vlc_last_length;
    const uint8_t *intra_chroma_ac_vlc_length;
    const uint8_t *intra_chroma_ac_vlc_last_length;
    const uint8_t *inter_ac_vlc_length;
    const uint8_t *inter_ac_vlc_last_length;
    const uint8_t *luma_dc_vlc_length;
    int ac_esc_length;
    int16_t (*block)[64];
    // Non-zero levels of each block after quantisation, one bit per
    // position in zigzag scan order (bit i: scan position i). Block n's
    // bits hold while bit n of block_nonzero_valid is set: the SIMD
    // quantisers set them, the macroblock encoder clears them when it
    // changes levels afterwards, so the block coder needs no zero test.
    uint64_t block_nonzero[12];
    uint32_t block_nonzero_valid;
    int (*q_intra_matrix)[64];
    int (*q_chroma_intra_matrix)[64];
    int (*q_inter_matrix)[64];
    // Per scale: step and bias by natural position, then the same two in
    // the block's stored (permutated) order, where the SIMD quantisers
    // produce their levels; for the H.261/H.263 formats the stored rows
    // repeat the first eight natural positions in every row, as those
    // quantisers use them.
    uint16_t (*q_intra_matrix16)[4][64];
    uint16_t (*q_chroma_intra_matrix16)[4][64];
    uint16_t (*q_inter_matrix16)[4][64];
    int (*dct_error_sum)[64];
    int dct_count[2];
    uint16_t (*dct_offset)[64];
    int picture_number;
    int mv_bits, i_tex_bits, p_tex_bits, i_count, misc_bits, last_bits;
    int mb_skip_run;
    int last_dc[3];
    int gob_index;
    int last_mv_dir;
    // State of the macroblock being coded that the trial and inter paths
    // read and restore: prediction direction (KR_MV_DIR_*), the previous
    // vectors, the skipped and interlaced-DCT flags and the escape length.
    int mv_dir;
    int last_mv[2][2][2];
    int mb_skipped;
    int interlaced_dct;
    int esc3_level_length;
    int h263_slice_structured;
    // H.263+ unrestricted vectors: no range code bounds them.
    int umvplus;
    int block_last_coded_score[12];
    KRMJpegContext *mjpeg_ctx;
    int esc_pos;
    int data_partitioning, partitioned_frame;
    KRBitWriter tex_pb, pb2;
    int rtp_mode;
    int rtp_payload_size;
    int error_rate;
    uint8_t *ptr_lastgob;
    void (*encode_mb)(KRMPVEncContext *s, int16_t block[][64], int motion_x, int motion_y);
    KRDctQuantizeFunc dct_quantize;
    KRCmpFunc ildct_cmp[2];
    KRCmpFunc n_sse_cmp[2];
    KRCmpFunc sad_cmp[2];
    KRCmpFunc sse_cmp[2];
    int (*sum_abs_dctelem)(const int16_t *block);
    int intra_penalty;
    alignas(32) int16_t blocks[2][12][64];
};

struct KRMPVMainEncContext {
    KRMPVEncContext s;
    int intra_only;
    int gop_size;
    int max_b_frames;
    int picture_in_gop_number;
    int input_picture_number;
    int coded_picture_number;
    KRMPVPictureRecord *input_picture[KR_MAX_PICTURE_COUNT];
    KRMPVPictureRecord *reordered_input_picture[KR_MAX_PICTURE_COUNT];
    int64_t user_specified_pts;
    int64_t dts_delta;
    int64_t reordered_pts;
    NXFrame *tmp_frames[KR_MAX_B_FRAMES + 2];
    int b_frame_strategy, b_sensitivity, brd_scale;
    int scenechange_threshold;
    int noise_reduction;
    float border_masking;
    int lmin, lmax;
    int vbv_ignore_qmax;
    int vbv_delay_pos;
    // Smallest range code of a vector component; indexed by any int16 value.
    const uint8_t *fcode_tab;
    int frame_skip_threshold, frame_skip_factor, frame_skip_exp, frame_skip_cmp;
    KRCmpFunc frame_skip_cmp_fn;
    int (*encode_picture_header)(KRMPVMainEncContext *m);
    int64_t bit_rate;
    int64_t total_bits;
    int frame_bits, header_bits, stuffing_bits;
    int next_lambda;
    int fixed_qscale;
    int last_lambda_for[5];
    int last_pict_type, last_non_b_pict_type;
    KRRateControlContext rc_context;
    int me_penalty_compensation, me_pre;
    int64_t mb_var_sum, mc_mb_var_sum;
    void *dct_error_sum_base;
    void *mv_table_base;
    // Owners of the per-macroblock and field-select blocks.
    void *mb_table_base;
    void *field_select_base;
    // Rounding of P pictures alternates (a client whose format codes the
    // rounding per picture sets it).
    int flipflop_rounding;
};

int kr_mpv_encode_init(NXCodecContext *avctx);
int kr_mpv_encode_end(NXCodecContext *avctx);
void kr_mpv_encode_init_static(void);
int kr_mpv_me_cmp_init(KRMPVEncContext *s, NXCodecContext *avctx);
void kr_mpv_dct_encode_init(KRMPVEncContext *s);
void kr_block_permute(int16_t *block, const uint8_t *permutation, const uint8_t *scantable,
                      int last);

// Quantisers (DCT, dead-zone rounding, optional trellis) and the
// per-scale reciprocal tables.
int kr_mpv_dct_quantize(KRMPVEncContext *s, int16_t *block, int n, int qscale, int *overflow);
int kr_mpv_dct_quantize_trellis(KRMPVEncContext *s, int16_t *block, int n, int qscale,
                                int *overflow);
void kr_mpv_dct_encode_init_x86(KRMPVEncContext *s);
void kr_convert_matrix(KRMPVEncContext *s, int (*qmat)[64], uint16_t (*qmat16)[4][64],
                       const uint16_t *quant_matrix, int bias, int qmin, int qmax, int intra);
void kr_write_quant_matrix(KRBitWriter *pb, const uint16_t *matrix);
// Picture driver, slice job and macroblock coder.
struct NXPacket;
int kr_mpv_encode_picture(NXCodecContext *avctx, NXPacket *pkt, const NXFrame *frame,
                          int *got_packet);
int kr_mpv_reallocate_putbits(KRMPVEncContext *s, size_t threshold, size_t size_increase);
int kr_mpv_encode_thread(NXCodecContext *avctx, void *arg);
int kr_mpv_mb_var_thread(NXCodecContext *avctx, void *arg);
int kr_mpv_pre_estimate_motion_thread(NXCodecContext *avctx, void *arg);
int kr_mpv_estimate_motion_thread(NXCodecContext *avctx, void *arg);
// After the slice contexts are set up for a picture: the analysis jobs,
// the merge of their sums (a scene change makes a P picture I) and the
// range codes with the long vectors fixed.
void kr_mpv_analyse_picture(KRMPVMainEncContext *m);
void kr_mpv_write_slice_end(KRMPVEncContext *s);
int kr_mpv_estimate_qp(KRMPVMainEncContext *m, int dry_run);
int kr_mpv_sse(KRMPVEncContext *s, const uint8_t *src1, const uint8_t *src2, int w, int h,
               ptrdiff_t stride);
void kr_mpv_reconstruct_mb(KRMPVEncContext *s, int16_t block[][64]);
void kr_mpv_encode_mb(KRMPVEncContext *s, int motion_x, int motion_y);

// What one trial encoding of a macroblock starts from and what the best
// trial leaves: the coding state a candidate changes.
struct KRMBBackup {
    int mv[2][4][2];
    int last_mv[2][2][2];
    int mv_dir, mv_type;
    int mb_intra, mb_skipped;
    int mv_bits, i_tex_bits, p_tex_bits, i_count, misc_bits;
    int mb_skip_run;
    int last_dc[3];
    int qscale, dquant;
    int esc3_level_length;
    KRBitWriter pb, pb2, tex_pb;
    int16_t (*block)[64];
    int block_last_index[8];
    int interlaced_dct;
};
// Encodes the macroblock as set up on s into the scratch writers of bank
// *next_block, scores it (bits, or bits x lambda2 + distortion << 7 with
// rate-distortion decision) and keeps it in *best when it beats *dmin.
void kr_mpv_encode_mb_trial(KRMPVEncContext *s, KRMBBackup *backup, KRMBBackup *best,
                            const KRBitWriter pb[2], const KRBitWriter pb2[2],
                            const KRBitWriter tex_pb[2], int *dmin, int *next_block, int motion_x,
                            int motion_y);
void kr_mpv_get_visual_weight(int16_t *weight, const uint8_t *ptr, ptrdiff_t stride);
int kr_mpv_dct_quantize_refine(KRMPVEncContext *s, int16_t *block, int16_t *weight,
                               const int16_t *orig, int n, int qscale);
// Stages of the picture driver that a client (or a test) can run on their
// own: the input queue, the choice of the next picture with its type, the
// frame-skip score and decision, the noise-reduction offsets, the VBV
// stuffing and the MPEG-1 vbv_delay field.
int kr_mpv_load_input_picture(KRMPVMainEncContext *m, const NXFrame *frame);
// A picture buffer of the codec context's size with a margin of 16 samples
// (chroma 16 >> shift) on every side, its line sizes checked against the
// encoder's (the first one sets them), and the properties of props.
int kr_mpv_prepare_picture(KRMPVEncContext *s, NXFrame *f, const NXFrame *props);
// Whether the picture is our copy stored KR_MPV_INPLACE_OFFSET bytes right
// of where its reconstruction goes (no VBV buffer, whose re-encode reads
// the source again after reconstruction).
bool kr_mpv_stored_in_place(const KRMPVEncContext *s, const KRMPVPictureRecord *p);
// Where the source samples of a queued input picture start in plane i: its
// copy may lie KR_MPV_INPLACE_OFFSET bytes right of the frame's data.
const uint8_t *kr_mpv_input_plane(const KRMPVMainEncContext *m, const KRMPVPictureRecord *p,
                                  int i);
int kr_mpv_select_input_picture(KRMPVMainEncContext *m);
int64_t kr_mpv_frame_skip_score(KRMPVMainEncContext *m, const KRMPVPictureRecord *p,
                                const KRMPVPictureRecord *ref);
int kr_mpv_skip_check(KRMPVMainEncContext *m, const KRMPVPictureRecord *p,
                      const KRMPVPictureRecord *ref);
void kr_mpv_update_noise_reduction(KRMPVEncContext *s, int noise_reduction);
int kr_mpv_write_stuffing(KRMPVMainEncContext *m, int stuffing);
int kr_mpv_patch_vbv_delay(KRMPVMainEncContext *m, NXPacket *pkt);

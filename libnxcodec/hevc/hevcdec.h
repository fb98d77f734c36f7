// The HEVC decoder's private context, its per-layer state, the slice
// segment header record and the decoded picture buffer entries.
//
// Names used across the decoder (the CTU stages refer to them so):
//   KRHEVCContext      - the decoder context ("s" in the CTU stages)
//   KRHEVCLayerContext - per-layer DPB and per-picture arrays ("l")
//   KRHEVCSliceHeader  - the current slice segment header ("sh")
//   KRHEVCFrame        - one DPB entry
// The intra and CTU stages name some fields differently; they are the same:
//   decoding_frame (of the context) = current_pic
//   pred_funcs (of the context)     = hpc
//   picture (of a KRHEVCFrame)      = tf.f
//   KRHEVCMotionInfo                = KRHEVCBlockMotion (mvs.h)
//   min_pu_columns / min_pu_rows    = pic_width_in_min_pbs / pic_height_in_min_pbs (SPS)
//   neighbours, KRHEVCNeighbourFlags = nbr_avail, KRHEVCNeighbourAvail (ctu.h)
//   kr_hevc_set_neighbour_availability = kr_hevc_block_availability (ctu.h)
//   kr_hevc_ctb_neighbours          = kr_hevc_set_ctb_neighbours (ctu.h)
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "libnxcodec/av1/dovi_rpu.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/h2645_parse.h"
#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/hevcpred.h"
#include "libnxcodec/hevc/ps.h"
#include "libnxcodec/hevc/sei.h"
#include "libnxcodec/progressframe.h"
#include "libnxcodec/dsp/videodsp.h"

struct NXCodecContext;
struct NXFrame;
struct NXContainerFifo;
struct NXMD5;
struct NXClass;
struct NXBufferRef;
struct KRRefStructPool;
struct KRThreadProgress;
// Defined by the CTU, CABAC, motion and filter stages (ctu.h, cabac.h,
// mvs.h, filter.h); the frame level only holds pointers to them.
struct KRHEVCLocalContext;
struct KRHEVCEntropySnapshot;
struct KRHEVCBlockMotion;
struct KRHEVCDeblockParams;

#define KR_HEVC_DPB_SIZE 32
#define KR_HEVC_MAX_REFS 16

enum KRHEVCNalType {
    KR_HEVC_NAL_TRAIL_N = 0,
    KR_HEVC_NAL_TRAIL_R = 1,
    KR_HEVC_NAL_RASL_N = 8,
    KR_HEVC_NAL_RASL_R = 9,
    KR_HEVC_NAL_BLA_W_LP = 16,
    KR_HEVC_NAL_BLA_N_LP = 18,
    KR_HEVC_NAL_IDR_W_RADL = 19,
    KR_HEVC_NAL_IDR_N_LP = 20,
    KR_HEVC_NAL_CRA_NUT = 21,
    KR_HEVC_NAL_IRAP_END = 23,
};

enum KRHEVCSliceType { KR_HEVC_SLICE_B = 0, KR_HEVC_SLICE_P = 1, KR_HEVC_SLICE_I = 2 };

inline bool kr_hevc_is_irap(int type) { return type >= 16 && type <= 23; }
inline bool kr_hevc_is_idr(int type) { return type == 19 || type == 20; }
inline bool kr_hevc_is_bla(int type) { return type >= 16 && type <= 18; }

struct KRHEVCLongTermRefSet {
    int32_t poc[32];
    uint8_t poc_msb_present[32];
    uint8_t used[32];
    uint8_t nb_refs;
};

struct KRHEVCSliceHeader {
    uint32_t pps_id;
    uint32_t slice_segment_addr;
    uint32_t slice_addr;
    int32_t slice_type;
    int32_t pic_order_cnt_lsb;
    int32_t poc;
    uint8_t first_slice_in_pic_flag;
    uint8_t dependent_slice_segment_flag;
    uint8_t pic_output_flag;
    uint8_t colour_plane_id;
    uint8_t inter_layer_pred_enabled_flag;
    int32_t short_term_ref_pic_set_sps_flag;
    int32_t short_term_ref_pic_set_size;
    KRHEVCStRefPicSet slice_rps;
    const KRHEVCStRefPicSet *short_term_rps;
    int32_t long_term_ref_pic_set_size;
    KRHEVCLongTermRefSet long_term_rps;
    uint32_t list_entry_lx[2][32];
    uint8_t rpl_modification_flag[2];
    uint8_t no_output_of_prior_pics_flag;
    uint8_t slice_temporal_mvp_enabled_flag;
    uint32_t nb_refs[2];
    uint8_t slice_sample_adaptive_offset_flag[3];
    uint8_t mvd_l1_zero_flag;
    uint8_t cabac_init_flag;
    uint8_t disable_deblocking_filter_flag;
    uint8_t slice_loop_filter_across_slices_enabled_flag;
    uint8_t collocated_list;
    uint32_t collocated_ref_idx;
    int32_t slice_qp_delta;
    int32_t slice_cb_qp_offset;
    int32_t slice_cr_qp_offset;
    int32_t slice_act_y_qp_offset;
    int32_t slice_act_cb_qp_offset;
    int32_t slice_act_cr_qp_offset;
    uint8_t cu_chroma_qp_offset_enabled_flag;
    int32_t beta_offset;
    int32_t tc_offset;
    uint8_t max_num_merge_cand;
    uint8_t use_integer_mv_flag;
    int32_t *entry_point_offset;
    int32_t *offset;
    int32_t *size;
    int32_t num_entry_point_offsets;
    int8_t slice_qp;
    uint8_t luma_log2_weight_denom;
    int16_t chroma_log2_weight_denom;
    int16_t luma_weight_l0[16];
    int16_t chroma_weight_l0[16][2];
    int16_t chroma_weight_l1[16][2];
    int16_t luma_weight_l1[16];
    int16_t luma_offset_l0[16];
    int16_t chroma_offset_l0[16][2];
    int16_t luma_offset_l1[16];
    int16_t chroma_offset_l1[16][2];
    int32_t slice_ctb_addr_rs;
    int32_t data_offset;
};

// DPB entry flags.
#define KR_HEVC_PIC_OUTPUT 0x01
#define KR_HEVC_PIC_SHORT_REF 0x02
#define KR_HEVC_PIC_LONG_REF 0x04
#define KR_HEVC_PIC_GENERATED 0x08
#define KR_HEVC_PIC_CORRUPT 0x10

struct KRHEVCFrame;

struct KRHEVCRefPicList {
    KRHEVCFrame *ref[KR_HEVC_MAX_REFS];
    int32_t list[KR_HEVC_MAX_REFS]; // POCs
    int32_t is_long_term[KR_HEVC_MAX_REFS];
    int32_t nb_refs;
};

struct KRHEVCSliceRefLists {
    KRHEVCRefPicList refs[2];
};

// The reference picture set lists of the current picture.
enum {
    KR_HEVC_ST_CURR_BEF,
    KR_HEVC_ST_CURR_AFT,
    KR_HEVC_ST_FOLL,
    KR_HEVC_LT_CURR,
    KR_HEVC_LT_FOLL,
    KR_HEVC_INTER_LAYER0,
    KR_HEVC_INTER_LAYER1,
    KR_HEVC_NB_RPS_TYPE,
};

struct KRHEVCFrame {
    KRProgressFrame tf;
    NXFrame *grain_frame;
    int grain_pending;
    KRHEVCBlockMotion *motion_field; // pooled, counted; one per minimum PB
    KRHEVCSliceRefLists *ref_lists; // the lists of the slice being decoded
    KRHEVCSliceRefLists **ctb_slice_lists; // counted reference; per CTB, tile scan
    int ctb_count;
    int poc;
    const KRHEVCPPS *pps; // counted reference
    KRHEVCSliceRefLists *rpl; // counted reference
    int nb_slice_lists;
    void *hwaccel_priv; // always null here
    int base_entry;
    uint8_t flags;
};

struct KRHEVCLayerContext {
    KRHEVCFrame dpb[KR_HEVC_DPB_SIZE];
    KRHEVCFrame *current_pic;
    const KRHEVCSPS *sps; // counted reference

    int bs_map_width;  // (width >> 2) + 1
    int bs_map_height; // (height >> 2) + 1

    // Per-picture arrays, sized by kr_hevc_activate_sps.
    KRHEVCSAOParams *sao_params;          // per CTB
    KRHEVCDeblockParams *deblock_params;  // per CTB
    uint8_t *cu_skip_map;                 // per min CB
    uint8_t *cu_depth_map;                // per min CB
    uint8_t *cbf_luma_map;                // per min TB
    uint8_t *intra_mode_map;              // per min PB
    uint8_t *pcm_map;                     // (min PBs + 1) per row, + 1 row
    uint8_t *slice_lf_across;             // per CTB
    int32_t *ctb_slice_addr;              // per min CB (+1 each way), -1 = not decoded
    int8_t *qp_y_map;                     // as ctb_slice_addr
    uint8_t *bs_horizontal;               // bs_map_width x bs_map_height
    uint8_t *bs_vertical;
    uint8_t *sao_border_rows[3];          // only with SAO
    uint8_t *sao_border_cols[3];

    KRRefStructPool *motion_field_pool;
    KRRefStructPool *ctb_slice_lists_pool;

    // Tile-scan address after the CTBs of the current picture that slices
    // decoded or gave up; CTBs before it are final (decoded or concealed),
    // and a slice segment starting before it is refused.
    int decoded_ts_end;
};

// How a wavefront row job ended: the CTBs it finished when it stopped
// before the end of its row (INT_MAX when it reached it), and the
// tile-scan address after the last CTB it decoded or failed on (0: none).
struct KRHEVCRowEnd {
    int finished;
    int ts_end;
};

struct KRHEVCContext {
    const NXClass *nx_class;
    NXCodecContext *avctx;
    KRHEVCLocalContext *thread_ctx; // nb_thread_ctx entries
    unsigned nb_thread_ctx;
    KRHEVCLayerContext layers[KR_HEVC_MAX_LAYERS];
    int current_layer;
    unsigned decode_layer_mask;
    unsigned output_layer_mask;
    int slice_data_started;

    NXContainerFifo *output_queue; // frames

    KRHEVCParamSetStore ps;
    const KRHEVCVPS *vps; // counted reference
    const KRHEVCPPS *pps; // counted reference

    KRHEVCSEI sei;
    NXMD5 *md5_ctx;

    KRHEVCRefPicList rps[KR_HEVC_NB_RPS_TYPE];
    KRHEVCFrame *current_pic;
    KRHEVCFrame *collocated_ref;
    int poc;
    int poc_tid0;
    int slice_number;
    int64_t input_dts;
    KRH2645Packet pkt; // the split packet being decoded

    KRHEVCSliceHeader sh;
    int nal_unit_type;
    int temporal_id;
    int nuh_layer_id;
    int pic_nal_type;

    int eos_in_packet;
    int after_eos;
    int recovery_poc;
    int no_rasl_output_flag;

    KRHEVCPredFuncs hpc;
    KRHEVCDSPFuncs hevcdsp;
    KRVideoDSPFuncs vdsp;

    // Wavefront state: one saved CABAC state shared by the row jobs (owned
    // here, pointed to by every local context), row progress and how each
    // row ended.
    KRHEVCEntropySnapshot *wpp_snapshot;
    KRThreadProgress *row_progress;
    KRHEVCRowEnd *row_end; // one per row_progress record
    int nb_row_progress;
    const uint8_t *row_data;

    int is_nalff;
    int nal_length_size;
    int setup_done_nal_index;

    // Options and exports.
    int apply_defdispwin;
    int *view_ids;
    unsigned view_ids_count;
    unsigned *view_ids_available;
    unsigned view_ids_available_count;
    unsigned *view_pos_available;
    unsigned view_pos_available_count;

    NXBufferRef *dovi_rpu; // raw RPU of the current access unit
    KRDOVIContext dovi_ctx;

    int film_grain_warning_shown;
};

// Lifecycle (hevcdec.cpp).
int kr_hevc_init_decoder(NXCodecContext *avctx);
int kr_hevc_close_decoder(NXCodecContext *avctx);
void kr_hevc_flush_decoder(NXCodecContext *avctx);
int kr_hevc_update_thread_context(NXCodecContext *dst, const NXCodecContext *src);
// Activates sps on layer l (null: deactivates); 0 or -12.
int kr_hevc_activate_sps(KRHEVCContext *s, KRHEVCLayerContext *l, const KRHEVCSPS *sps);
void kr_hevc_free_layer_arrays(KRHEVCLayerContext *l);
int kr_hevc_export_view_info(KRHEVCContext *s, const KRHEVCVPS *vps);
int kr_hevc_stream_has_alpha(KRHEVCContext *s);
// Codec-context properties from the SEI record (captions, preferred
// transfer, film grain), as at init.
void kr_hevc_export_sei_properties(KRHEVCContext *s);
// Takes the configuration of a Dolby Vision record (packet side data).
void kr_hevc_copy_dovi_config(KRHEVCContext *s, const uint8_t *data, size_t size);

struct KRCodec;
extern const KRCodec kr_hevc_decoder;

// Access-unit decoding (receive_frame.cpp).
int kr_hevc_receive_frame(NXCodecContext *avctx, NXFrame *frame);

// Slice data of the current slice segment (CTU stage); only the sign of
// the result matters.
int kr_hevc_slice_payload(KRHEVCContext *s, const KRH2645NAL *nal);

// Writes the stream parameters of an SPS into the codec context.
void kr_hevc_export_sps_params(NXCodecContext *avctx, const KRHEVCSPS *sps);

// Slice segment header of one slice NAL unit; gb sits after the NAL header.
int kr_hevc_slice_header(KRHEVCSliceHeader *sh, KRHEVCContext *s, KRBitReader *gb);
// Frees the entry-point arrays of the header.
void kr_hevc_slice_header_free(KRHEVCSliceHeader *sh);

// Decoded picture buffer (refs.cpp).
void kr_hevc_dpb_release(KRHEVCFrame *frame, int mask);
KRHEVCFrame *kr_hevc_dpb_alloc(KRHEVCContext *s, KRHEVCLayerContext *l);
int kr_hevc_dpb_new_picture(KRHEVCContext *s, KRHEVCLayerContext *l, int poc);
int kr_hevc_mark_rps(KRHEVCContext *s, KRHEVCLayerContext *l);
int kr_hevc_rps_add_ref(KRHEVCContext *s, KRHEVCLayerContext *l, KRHEVCRefPicList *list, int poc,
                        int ref_flag, int use_msb);
int kr_hevc_build_slice_lists(KRHEVCContext *s);
int kr_hevc_dpb_bump(KRHEVCContext *s, unsigned decode_mask, unsigned output_mask,
                     int max_output, int max_dpb, int discard);
void kr_hevc_dpb_clear_marks(KRHEVCLayerContext *l);
void kr_hevc_dpb_release_all(KRHEVCContext *s);
// Reference lists of the slice covering luma sample (x, y) of a picture.
const KRHEVCSliceRefLists *kr_hevc_get_ref_list(const KRHEVCFrame *frame, int x, int y);

// NumPicTotalCurr: references usable by the current picture.
int kr_hevc_num_pic_total_curr(const KRHEVCSliceHeader *sh, const KRHEVCPPS *pps,
                               int layer_idx);

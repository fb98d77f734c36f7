// H.264 decoder: the decoder and slice contexts, decoded pictures and the
// frame-level operations (slice headers, reference lists, reference
// marking).
//
// Names of the picture state, for readers of the older naming:
//   current_picture      -> cur_pic_ptr (the DPB entry), cur_pic (its copy)
//   short_ref / long_ref -> short_refs / long_refs
//   delayed_pic          -> output_queue
//   last_pocs            -> recent_pocs
//   default_ref          -> fallback_ref
//   first_field          -> first_field_pending
//   current_slice        -> picture_slice_count
//   nb_slice_ctx_queued  -> queued_slice_count
//
// The contexts are plain records in zero-filled memory (codec private data):
// no constructors, no members that own through destructors.
#pragma once

#include <cstdint>

#include "libnxcodec/h2645_parse.h"
#include "libnxcodec/h264/parse.h"
#include "libnxcodec/h264/ps.h"
#include "libnxcodec/cabac.h"
#include "libnxcodec/h264/error_resilience.h"
#include "libnxcodec/h264/sei.h"
#include "libnxcodec/h264/h264chroma.h"
#include "libnxcodec/h264/h264dsp.h"
#include "libnxcodec/h264/h264pred.h"
#include "libnxcodec/h264/h264qpel.h"
#include "libnxcodec/progressframe.h"
#include "libnxcodec/dsp/videodsp.h"
#include "libnxutil/buffer.h"

struct NXCodecContext;
struct NXClass;
struct NXBufferPool;
struct NXPacket;

#define KR_H264_MAX_PICTURE_COUNT 36
#define KR_H264_MAX_SLICES 32
#define KR_H264_MAX_MMCO_COUNT 67
#define KR_H264_NO_REF_ID 60

// Picture-type codes beyond I, P and B.
#define KR_H264_SLICE_SI 5
#define KR_H264_SLICE_SP 6

struct KRH264Picture {
    NXFrame *f;
    KRThreadFrame tf;
    NXFrame *grain_frame;
    NXBufferRef *mb_qp_ref;
    int8_t *mb_qp;                    // 2 * mb_stride + 1 entries into mb_qp_ref
    NXBufferRef *motion_vectors_ref[2];
    int16_t (*motion_vectors[2])[2];  // 4 vectors into their buffers
    NXBufferRef *mb_type_ref;
    uint32_t *mb_type;                // 2 * mb_stride + 1 entries into mb_type_ref
    NXBufferRef *ref_idx_ref[2];
    int8_t *ref_idx[2];               // four per macroblock
    int field_poc[2];                 // INT_MAX until computed
    int poc;
    int frame_num;
    int mmco_reset;                   // kept for the output-order window
    int memory_reset;
    int pic_num;
    int long_ref;
    int ref_list_poc[2][2][32];       // [parity][list]
    int ref_list_count[2][2];
    int mbaff;
    int field_picture;                // coded as two fields
    int reference;                    // 1 top, 2 bottom, 3 frame; 4 waiting for output only
    int recovery_flags;
    int gap_filler;
    int invalid_gap;
    int sei_recovery_frame_cnt;       // -1 when none
    int needs_film_grain;
    const KRH264PPS *pps;             // counted reference
    int mb_width, mb_height, mb_stride;
    NXBufferRef *error_flags_ref;     // holds an int shared between frame threads
    int gray_filled;
};

struct KRH264RefEntry {
    uint8_t *data[3];
    int linesize[3];
    int reference;
    int poc;
    int pic_num;
    KRH264Picture *parent;
};

struct KRH264RefModification {
    uint8_t modification_idc;
    uint32_t value;
};

struct KRH264MMCO {
    int opcode;
    int short_term_pic_num;
    int long_term_arg;
};

struct KRH264Context;

// The loop filter's thresholds at one QP for a slice's alpha and beta
// offsets: alpha (0 leaves the edge alone), beta and the tc rows by bS
// (tc[0] luma's, tc[1] chroma's; see KRH264DeblockMBThresholds).
struct KRH264DeblockQPThresholds {
    int alpha, beta;
    const int8_t *tc[2];
};

struct KRH264SliceContext {
    KRH264Context *h;
    KRBitReader bit_reader;

    int slice_num;
    int slice_type;
    int slice_type_base;
    int slice_type_all_same;
    unsigned first_mb_in_slice;
    unsigned pic_parameter_set_id;
    int frame_num;
    int idr_pic_id;
    int pic_order_cnt_lsb;
    int delta_pic_order_cnt_bottom;
    int delta_pic_order_cnt[2];
    int redundant_pic_cnt;
    int direct_spatial_mv_pred_flag;
    int cabac_init_idc;
    int curr_pic_num;
    int max_pic_num;
    int picture_structure;

    int qp;
    int chroma_qp[2];
    int qp_deblock_threshold;
    int last_qp_delta;
    int deblocking_mode;
    int alpha_offset;
    int beta_offset;

    int ref_count[2];
    int list_count;
    KRH264RefEntry ref_list[2][48];
    KRH264RefModification list_modifications[2][32];
    int list_modification_count[2];
    KRH264PredWeightTable weights;
    KRH264MMCO mmco[KR_H264_MAX_MMCO_COUNT];
    int mmco_count;
    int mmco_explicit;

    int mb_x, mb_y;
    int start_mb_x, start_mb_y;
    int mb_field_decoding_flag;
    int mbaff_field_mb;

    KRERContext *er;

    // Position and macroblock pairs.
    int mb_index;
    int next_slice_start;
    int skip_run_left;
    // Frame threads: how this slice publishes its rows (RowReports in
    // slice_decode.cpp), the last row progress it reached, where the
    // packet's next slice of the picture starts (mb_x + mb_y * mb_width;
    // -1 when none) and the last line that next slice leaves alone.
    int row_reports;
    int held_progress;
    int next_start;
    int rows_cap;
    int reach_next; // where more rows leave concealment's reach (slice_decode.cpp)
    // The one concealment report of the slice, made once its job is done
    // so that slice threads report in slice order (er_status 0: none).
    int er_end_x, er_end_y, er_status;
    int field_or_mbaff;
    int prev_mb_skipped;
    int next_mb_skipped;
    int resync_mb_x, resync_mb_y;

    // Line sizes: frame rows (also in field pictures), then the current
    // macroblock's steps.
    int64_t linesize, uvlinesize;
    int64_t mb_line_step, mb_uv_line_step;

    // Scratch, kept between slices while large enough.
    uint8_t *bipred_scratch;
    uint8_t *edge_scratch;
    uint8_t (*unfiltered_top_rows[2])[96]; // one 96-byte entry per macroblock column
    size_t bipred_scratch_size, edge_scratch_size, unfiltered_top_rows_size;
    int8_t *intra_mode_ring;               // 8 bytes per macroblock
    uint8_t (*mvd_ring[2])[2];             // 8 byte pairs per macroblock, at mb_ring_index

    // Neighbours of the current macroblock.
    int topleft_mb_index, top_mb_index, topright_mb_index, left_mb_index[2];
    uint32_t topleft_mb_type, top_mb_type, topright_mb_type, left_mb_type[2];
    const uint8_t *left_block_map;
    int topleft_partition;
    int topleft_avail_mask, top_avail_mask, topright_avail_mask, left_avail_mask;
    int neighbour_transform_size;

    // Modes and patterns.
    int chroma_pred_mode;
    int intra16x16_pred_mode;
    int coded_pattern;
    int top_cbp, left_cbp;

    // Grids in the 8-column layout of kr_h264_scan8.
    int8_t intra_mode_grid[40];       // -1 unavailable
    uint8_t nnz_grid[3 * 40];         // luma, Cb, Cr
    alignas(16) int16_t mv_grid[2][40][2];
    int8_t ref_grid[2][40];           // -1 unused, -2 unavailable
    alignas(16) uint8_t mvd_grid[2][40][2];
    uint8_t direct_grid[40];
    uint16_t sub_mb_type[4];

    // Coefficients: int16 at depth 8, int32 above (the storage holds either).
    alignas(32) int16_t mb_coeffs[48 * 16 * 2];
    alignas(32) int16_t dc_coeffs[3][16 * 2];
    const uint8_t *pcm_samples;

    KRCabacDecoder cabac;
    uint8_t cabac_state[1024];

    // direct prediction
    int colocated_parity;       // field of the co-located frame used
    int colocated_field_offset; // -1, 0 or +1 row for opposite-parity fields
    int dist_scale_factor[32];
    int dist_scale_factor_field[2][32];
    int map_col_to_list0[2][16 + 32];
    int map_col_to_list0_field[2][2][16 + 32];

    // The loop filter's thresholds by QP (as a byte), made by the filter for
    // the offsets and bit depth in deblock_qp_key (0: none yet): per
    // macroblock they were six look-ups with their clamps. Last: the fields
    // above stay as close together as before.
    int deblock_qp_key;
    KRH264DeblockQPThresholds deblock_qp[256];
};

struct KRH264Context {
    const NXClass *class_record; // the option table's class; first, as private data needs
    NXCodecContext *codec_ctx;
    int noref_gray;
    int has_non_gray_picture;

    int nal_unit_type;
    int nal_ref_idc;

    KRH264Picture dpb[KR_H264_MAX_PICTURE_COUNT];
    KRH264Picture *cur_pic_ptr;
    KRH264Picture *short_refs[32];
    int short_ref_count;
    KRH264Picture *long_refs[32];
    int long_ref_count;
    KRH264Picture *output_queue[KR_H264_MAX_DPB_FRAMES + 2];
    int recent_pocs[16];
    KRH264RefEntry fallback_ref[2];

    KRH264SliceContext *slice_ctx;
    int slice_ctx_count;
    int queued_slice_count;
    int picture_slice_count;
    int setup_finished;

    int width, height;
    int mb_width, mb_height, mb_num;
    int mbaff_frame;
    int picture_structure;
    int first_field_pending;
    int non_reference;
    int picture_is_idr;

    KRH264ParamSetStore ps;
    KRH264POCState poc;

    KRH264MMCO mmco[KR_H264_MAX_MMCO_COUNT];
    int mmco_count;
    int mmco_explicit;
    int memory_reset_pending;
    int recovery_state;
    int recovery_point_seen;

    KRH264Picture *picture_to_output;
    int last_output_poc;
    int last_frame_interlaced;
    int recovery_target_frame_num;

    int16_t slice_start_row[KR_H264_MAX_SLICES];
    int deferred_deblocking;

    // Per slice number mod 32 and list: reference index to a picture
    // identity for the loop filter.
    int ref_to_frame_id[KR_H264_MAX_SLICES][2][64];

    // Per-stream tables, indexed by mb_x + mb_y * mb_stride; two spare rows
    // above the picture and one column left are readable.
    int mb_stride;
    // Guard entries in front of the tables, fixed when they were allocated:
    // mb_stride takes a new picture size before the old tables are freed.
    size_t table_guard;
    uint16_t *mb_slice_storage;
    uint16_t *mb_slice;
    uint32_t *mb_to_block_index;
    uint32_t *mb_ring_index;
    uint16_t *mb_cbp;
    uint8_t (*mb_nnz)[48];
    uint8_t *mb_chroma_pred_mode;
    uint8_t (*mb_direct_flags)[4];
    int8_t *intra_mode_rings;      // 8 bytes per macroblock, two rows per slice context
    uint8_t (*mvd_rings[2])[2];    // 8 pairs per macroblock, two rows per slice context

    // Codec and options.
    int x264_build;
    int workaround_flags;
    int enable_er;
    int skip_gray;
    int is_avc;
    int nal_length_size;

    KRH264Picture cur_pic;
    KRH264Picture *concealment_pic;
    int grain_seed_offset;
    int mb_y;

    int crop_left, crop_right, crop_top, crop_bottom;
    int requested_width, requested_height;
    int mv_stride;
    int chroma_h_shift, chroma_v_shift;
    int pixel_shift;
    int ctx_chroma_format_idc, ctx_bit_depth;
    int dsp_bit_depth, dsp_chroma_format_idc;
    int context_ready;

    int block_offset[96];

    uint8_t scan4x4_frame[16], scan4x4_field[16];
    uint8_t scan8x8_frame[64], scan8x8_frame_cavlc[64];
    uint8_t scan8x8_field[64], scan8x8_field_cavlc[64];
    uint8_t scan4x4_frame_lossless[16], scan4x4_field_lossless[16];
    uint8_t scan8x8_frame_lossless[64], scan8x8_frame_cavlc_lossless[64];
    uint8_t scan8x8_field_lossless[64], scan8x8_field_cavlc_lossless[64];

    int access_unit_intra_only;
    int recovery_point_valid;
    int unpaired_field_count;

    KRH264SEIState sei;
    KRERContext er;

    // Sample-processing tables by value; a slot no set-up writes stays null.
    KRH264DSPFuncs dsp;
    KRH264ChromaFuncs chroma_dsp;
    KRH264QpelFuncs qpel_dsp;
    KRH264PredFuncs pred_dsp;
    KRVideoDSPFuncs video_dsp;

    // frame level
    KRH2645Packet pkt;          // NAL units of the packet being decoded
    int packet_has_slice;
    // Frame threads: the packet's slices may rewrite rows another thread
    // could already read (slices out of order, or strict error checks), so
    // rows are published only when the packet is done.
    int hold_rows;
    // first_mb_in_slice of the next slice unit of the same picture after
    // the one being decoded, or -1; and (frame threads) where the last
    // slice decoded ended (mb_x + mb_y * mb_width; -1 after a failed one).
    int next_first_mb;
    int rows_next_start;
    // Pools of the per-picture side arrays, made at the first picture after
    // a rebuild and released with the tables.
    NXBufferPool *qp_table_pool, *mb_type_pool, *motion_val_pool, *ref_index_pool;
    NXBufferPool *error_flags_pool; // frame threads only

    // loop filter
    int loop_filter_fast_off; // 1: every macroblock through the general filter
};

// Slice numbers of macroblocks: slice threads write their own while the
// threads of other slices read them for their neighbours. Every other
// table entry of a neighbour is read only after this number shows it in
// the reader's own slice, written by the reader's own thread.
inline int kr_h264_mb_slice(const KRH264Context *h, int xy)
{
    return __atomic_load_n(&h->mb_slice[xy], __ATOMIC_RELAXED);
}
inline void kr_h264_set_mb_slice(KRH264Context *h, int xy, int slice)
{
    __atomic_store_n(&h->mb_slice[xy], static_cast<uint16_t>(slice), __ATOMIC_RELAXED);
}

// Slice header syntax (everything up to the slice data) into sl, for the
// NAL unit's type and nal_ref_idc; the reader in sl is left at the slice
// data. 0 or a negative error code.
int kr_h264_parse_slice_header(KRH264Context *h, KRH264SliceContext *sl, const KRH2645NAL *nal);
void kr_h264_compute_implicit_weights(KRH264Context *h, KRH264SliceContext *sl, int field);

// Output order, when a frame or the second field of a pair starts:
// appends cur_pic_ptr to output_queue and sets picture_to_output (or none).
void kr_h264_choose_output(KRH264Context *h, int is_b_picture);

// After the reference lists: deblocking mode by the skip policy, the QP
// threshold of the loop filter, the slice number and its start row.
// 0 or a negative error code.
int kr_h264_number_slice(KRH264Context *h, KRH264SliceContext *sl, const KRH2645NAL *nal);
// Loop-filter identities of the slice's references (slot slice_num mod 32).
void kr_h264_fill_ref_ids(KRH264Context *h, const KRH264SliceContext *sl);

// Context lifecycle.
void kr_h264_flush_change(KRH264Context *h);
int kr_h264_alloc_stream_tables(KRH264Context *h);
void kr_h264_free_tables(KRH264Context *h);
// After a field or frame is finished and marked: the previous-picture
// values of the POC state, reset when the picture carried MMCO 5.
void kr_h264_update_poc_state(KRH264Context *h);
// Before a picture starts: moves prev_frame_num up so that a frame_num gap
// synthesises at most max_num_ref_frames pictures.
void kr_h264_clamp_frame_num_gap(KRH264POCState *pc, const KRH264SPS *sps);

// Reference lists.
int kr_h264_read_ref_modifications(KRH264SliceContext *sl, void *logctx);
int kr_h264_build_ref_lists(KRH264Context *h, KRH264SliceContext *sl);
// Default-order entries into dst (at most room of them); the count written.
int kr_h264_default_list_short(KRH264RefEntry *dst, int room, KRH264Picture *const *pics,
                               int count, int structure);
int kr_h264_default_list_long(KRH264RefEntry *dst, int room, KRH264Picture *const *slots,
                              int structure);

// Reference marking.
int kr_h264_read_ref_marking(KRH264SliceContext *sl, KRBitReader *gb, const KRH2645NAL *nal,
                             void *logctx);
int kr_h264_apply_mmco(KRH264Context *h);
void kr_h264_drop_all_refs(KRH264Context *h);
KRH264Picture *kr_h264_unmark_short_ref(KRH264Context *h, int frame_num);

// Slice queue: parses a coded-slice NAL unit into the next free slice
// context, starts its picture when it opens one, builds its lists and
// queues it. 0 when queued or dropped by policy, else a negative error.
int kr_h264_parse_and_queue_slice(KRH264Context *h, const KRH2645NAL *nal);

// Picture start: parameter activation, context rebuild, field pairing,
// frame-number gaps, allocation, frame properties and output choice.
int kr_h264_start_picture(KRH264Context *h, KRH264SliceContext *sl, const KRH2645NAL *nal,
                          int first_slice);
// Rebuilds geometry-dependent tables and DSP set-ups for the active SPS.
int h264_slice_header_init(KRH264Context *h);
// Output pixel format for the SPS, negotiated through the caller's format
// callback when it changes or when forced.
int kr_h264_select_pixel_format(NXCodecContext *avctx, const KRH264SPS *sps, int force);
// Makes a newly allocated DPB slot the current picture.
int kr_h264_new_current_picture(KRH264Context *h);
// Per slice context: cache entries outside the macroblock unavailable and
// the concealment context attached.
void kr_h264_init_slice_tables(KRH264Context *h, KRH264SliceContext *sl);

// Decoded pictures.
void kr_h264_picture_unref(KRH264Picture *pic);
int kr_h264_picture_ref(KRH264Picture *dst, const KRH264Picture *src);
int kr_h264_picture_replace(KRH264Picture *dst, const KRH264Picture *src);
void kr_h264_copy_picture_fields(KRH264Picture *dst, const KRH264Picture *src);
void kr_h264_fill_er_picture(KRERPictureView *view, const KRH264Picture *pic);
// Ends the decoding of a field or frame: marking, grain, final progress.
int kr_h264_finish_field(KRH264Context *h, KRH264SliceContext *sl, int in_setup);

// Decoder callbacks.
int kr_h264_decode_init(NXCodecContext *avctx);
int kr_h264_decode_close(NXCodecContext *avctx);
void kr_h264_decode_flush(NXCodecContext *avctx);
int kr_h264_decode_frame(NXCodecContext *avctx, NXFrame *frame, int *got_frame, NXPacket *pkt);
int kr_h264_finalize_frame(KRH264Context *h, NXFrame *dst, KRH264Picture *out, int *got_frame);
int kr_h264_output_delayed(KRH264Context *h, NXFrame *dst, int *got_frame, int value);
int kr_h264_has_reorder_frames(const NXCodecContext *avctx);
int kr_h264_copy_thread_context(NXCodecContext *dst, const NXCodecContext *src);
int kr_h264_copy_user_thread_fields(NXCodecContext *dst, const NXCodecContext *src);

struct KRCodec;
extern const KRCodec kr_h264_decoder;

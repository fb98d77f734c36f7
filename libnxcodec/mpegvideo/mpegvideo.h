// Common part of every slice context of the block-based video encoder core:
// macroblock geometry and tables, pictures and their pool, scan tables, the
// shared DSP tables, the quantiser of the macroblock and the slice rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/dsp/blockdsp.h"
#include "libnxcodec/dsp/hpeldsp.h"
#include "libnxcodec/dsp/idctdsp.h"
#include "libnxcodec/dsp/qpeldsp.h"
#include "libnxcodec/threadprogress.h"
#include "libnxcodec/dsp/videodsp.h"

struct NXCodecContext;
struct NXFrame;
struct KRRefStructPool;

#define KR_MAX_THREADS 32

#define KR_PICT_TOP_FIELD 1
#define KR_PICT_BOTTOM_FIELD 2
#define KR_PICT_FRAME 3

// Vector types of a macroblock (mv_type).
#define KR_MV_TYPE_16X16 0
#define KR_MV_TYPE_8X8 1
#define KR_MV_TYPE_16X8 2
#define KR_MV_TYPE_FIELD 3
#define KR_MV_TYPE_DMV 4

// Workarounds (the codec context's "bug" bits) that motion compensation reads.
#define KR_BUG_QPEL_CHROMA 64
#define KR_BUG_QPEL_CHROMA2 256
#define KR_BUG_HPEL_CHROMA 2048
#define KR_BUG_IEDGE 32768

#define KR_PICTURE_TYPE_I 1
#define KR_PICTURE_TYPE_P 2
#define KR_PICTURE_TYPE_B 3

// Output formats of the bitstream writers of the family.
enum KRMPVOutputFormat : int32_t {
    KR_FMT_MPEG1 = 0,
    KR_FMT_H261 = 1,
    KR_FMT_H263 = 2,
    KR_FMT_MJPEG = 3,
    KR_FMT_SPEEDHQ = 4,
};

struct KRScanTable {
    const uint8_t *scantable;
    uint8_t permutated[64];
    uint8_t raster_end[64];
};

struct KRMPVTablePools {
    KRRefStructPool *mbskip_table_pool;
    KRRefStructPool *qscale_table_pool;
    KRRefStructPool *mb_type_pool;
    KRRefStructPool *motion_val_pool;
    KRRefStructPool *ref_index_pool;
    int32_t alloc_mb_width, alloc_mb_height, alloc_mb_stride;
};

struct KRMPVScratch {
    uint8_t *edge_emu_buffer;
    uint8_t *obmc_scratchpad;
    uint8_t *scratchpad_buf;
    int32_t linesize;
};

struct KRMPVPictureRecord {
    NXFrame *f;
    int8_t *qscale_table_base;
    int8_t *qscale_table;
    int16_t (*motion_val_base[2])[2];
    int16_t (*motion_val[2])[2];
    uint32_t *mb_type_base;
    uint32_t *mb_type;
    uint8_t *mbskip_table;
    int8_t *ref_index[2];
    void *hwaccel_picture_private;
    int32_t mb_width, mb_height, mb_stride;
    int32_t b_frame_score, reference, shared;
    int32_t display_picture_number, coded_picture_number;
    KRThreadProgress progress;
};

struct KRMPVPictureView {
    uint8_t *data[3];
    ptrdiff_t linesize[3];
    KRMPVPictureRecord *ptr;
    int8_t *qscale_table;
    int16_t (*motion_val[2])[2];
    uint32_t *mb_type;
    uint8_t *mbskip_table;
    int8_t *ref_index[2];
    int32_t reference;
};

struct KRMPVContext;

using KRDequantFunc = void (*)(const KRMPVContext *s, int16_t *block, int n, int qscale);

struct KRMPVContext {
    // The option class of the client encoder: its private data starts here.
    const struct NXClass *class_desc;
    int32_t y_dc_scale, c_dc_scale;
    int32_t ac_pred;
    int32_t block_last_index[12];
    int32_t h263_aic;
    KRScanTable inter_scantable;
    KRScanTable intra_scantable;
    NXCodecContext *avctx;
    int32_t width, height;
    int32_t out_format;
    int32_t h263_pred;
    int32_t codec_id;
    int32_t encoding;
    int32_t workaround_bugs;
    int32_t context_initialized;
    int32_t mb_width, mb_height, mb_stride, b8_stride;
    int32_t h_edge_pos, v_edge_pos;
    int32_t mb_num;
    ptrdiff_t linesize, uvlinesize;
    KRRefStructPool *picture_pool;
    KRMPVTablePools buffer_pools;
    int32_t start_mb_y, end_mb_y;
    KRMPVContext *thread_context[KR_MAX_THREADS];
    int32_t slice_context_count;
    KRMPVPictureView last_pic, next_pic, cur_pic;
    int16_t *dc_val_base;
    const uint8_t *y_dc_scale_table, *c_dc_scale_table, *chroma_qscale_table;
    uint8_t *coded_block_base, *coded_block;
    int16_t (*ac_val_base)[16];
    int16_t *dc_val;
    int16_t (*ac_val)[16];
    uint8_t *mbintra_table;
    uint8_t *mbskip_table;
    uint8_t *cbp_table;
    uint8_t *pred_dir_table;
    KRMPVScratch sc;
    int32_t qscale, chroma_qscale;
    int32_t pict_type;
    KRBlockDSPFuncs bdsp;
    KRHpelDSPFuncs hdsp;
    KRIDCTDSPFuncs idsp;
    KRVideoDSPFuncs vdsp;
    // Filled by a client with quarter-sample vectors; the core leaves it empty.
    KRQpelDSPFuncs qdsp;
    int16_t (*p_field_mv_table_base)[2];
    int16_t (*p_field_mv_table[2][2])[2];
    int32_t mv_type;
    int32_t mv[2][4][2];
    int32_t field_select[2][2];
    int32_t no_rounding;
    int32_t mb_x, mb_y, mb_intra;
    int32_t block_index[6];
    int32_t block_wrap[6];
    uint8_t *dest[3];
    int32_t *mb_index2xy;
    uint16_t intra_matrix[64];
    uint16_t chroma_intra_matrix[64];
    uint16_t inter_matrix[64];
    int32_t obmc, studio_profile;
    int32_t last_time_base, time_base;
    int64_t time, last_non_b_time;
    uint16_t pp_time, pb_time;
    int32_t quarter_sample, low_delay, first_slice_line;
    int32_t msmpeg4_version;
    int32_t progressive_sequence;
    int32_t picture_structure;
    int32_t q_scale_type;
    int32_t alternate_scan;
    int32_t chroma_format;
    int32_t chroma_x_shift, chroma_y_shift;
    int32_t progressive_frame;
    int32_t first_field;
    KRDequantFunc dct_unquantize_intra;
    KRDequantFunc dct_unquantize_inter;
    int32_t slice_ctx_size;
    void *er_table0, *er_table1;
};

void kr_mpv_common_set_defaults(KRMPVContext *s);
int kr_mpv_common_init(KRMPVContext *s);
int kr_mpv_alloc_frame_tables(KRMPVContext *s);
int kr_mpv_init_duplicate_contexts(KRMPVContext *s);
void kr_mpv_free_frame_tables(KRMPVContext *s);
void kr_mpv_common_end(KRMPVContext *s);
void kr_mpv_setup_idct_and_scans(KRMPVContext *s);

KRRefStructPool *kr_mpv_picture_pool_create(int init_progress);
void kr_mpv_workpic_release(KRMPVPictureView *pic);
void kr_mpv_workpic_copy(KRMPVPictureView *dst, const KRMPVPictureView *src);
void kr_mpv_workpic_set(KRMPVPictureView *dst, KRMPVPictureRecord *src);
int kr_mpv_scratch_alloc(NXCodecContext *avctx, KRMPVScratch *sc, ptrdiff_t linesize);
int kr_mpv_check_line_sizes(void *logctx, const NXFrame *f, ptrdiff_t *linesize,
                            ptrdiff_t *uvlinesize);
int kr_mpv_picture_alloc_tables(NXCodecContext *avctx, KRMPVPictureView *pic,
                                KRMPVScratch *sc, KRMPVTablePools *pools, int mb_height);
// Refreshes a slice context from the main one: the common part (all that
// precedes the encoder's bit writer) is copied, the slice's own rows,
// predictor views and scratch kept; then its scratch is sized for its line
// size.
int kr_mpv_sync_slice_context(KRMPVContext *dst, const KRMPVContext *src);
void kr_init_block_index(KRMPVContext *s);
void kr_set_qscale(KRMPVContext *s, int qscale);
void kr_mpv_gray_fill16(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_mpv_gray_fill8(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h);
void kr_mpv_reset_intra_predictors(KRMPVContext *s);

void kr_init_scantable(const uint8_t *permutation, KRScanTable *st, const uint8_t *src);

// The standard 8x8 zigzag and the alternate vertical scan.
extern const uint8_t kr_zigzag_direct[64];
extern const uint8_t kr_alternate_vertical_scan[64];

// Error concealment: per-macroblock decode status of a picture and the
// views of the current, previous and next pictures that concealment reads;
// at the end of a damaged picture it guesses motion and DC values for the
// damaged macroblocks, redraws them and smooths their edges.
#pragma once

#include <cstdint>

#include "libnxcodec/dsp/me_cmp.h"
#include "libnxcodec/progressframe.h"

struct NXCodecContext;

// One picture as concealment sees it.
struct KRERPictureView {
    NXFrame *f;
    const KRThreadFrame *tf;
    int16_t (*motion_val[2])[2];
    int8_t *ref_index[2];
    uint32_t *mb_type;
    int field_picture;
};

// Status bits of a macroblock range.
#define KR_ER_SLICE_START 1
#define KR_ER_AC_ERROR 2
#define KR_ER_DC_ERROR 4
#define KR_ER_MV_ERROR 8
#define KR_ER_AC_END 16
#define KR_ER_DC_END 32
#define KR_ER_MV_END 64
#define KR_ER_MB_ERROR (KR_ER_AC_ERROR | KR_ER_DC_ERROR | KR_ER_MV_ERROR)
#define KR_ER_MB_END (KR_ER_AC_END | KR_ER_DC_END | KR_ER_MV_END)

// Directions and vector layouts handed to the redraw callback.
#define KR_ER_DIR_FORWARD 1
#define KR_ER_DIR_BACKWARD 2
#define KR_ER_MV_16X16 0
#define KR_ER_MV_8X8 1

// Bits of the codec context's "ec" option and of a frame's decode-error
// flags that concern concealment.
#define KR_EC_GUESS_MVS 1
#define KR_EC_DEBLOCK 2
#define KR_EC_FAVOR_INTER 256
#define KR_DECODE_ERROR_CONCEALMENT_ACTIVE 4

// Redraws one macroblock from reference index ref (list 0) with the given
// direction, layout and vectors mv[direction][block][x, y].
typedef void (*KRERDecodeMBFunc)(void *opaque, int ref, int mv_dir, int mv_type,
                                 int (*mv)[2][4][2], int mb_x, int mb_y, int mb_intra,
                                 int mb_skipped);

// The decoder fills codec_ctx, the sizes, mb_index2xy, dc_values (and their
// allocation), decode_mb, opaque and quarter_sample, then calls kr_er_init;
// it frees mb_index2xy, dc_values_base, error_status_table and scratch
// (nx_freep) with its tables.
struct KRERContext {
    NXCodecContext *codec_ctx;
    int mb_width, mb_height, mb_stride, mb_num;
    int b8_stride;
    const int *mb_index2xy;  // decoding index -> mb_x + mb_y * mb_stride; mb_num + 1 entries
    uint8_t *error_status_table;
    int error_count; // shared by slice threads: std::atomic_ref
    int error_occurred;
    int partitioned_frame;
    int pp_time, pb_time;
    KRERPictureView cur_pic, last_pic, next_pic;
    void *opaque;

    KRCmpFunc block_cmp;      // 16-wide SAD
    uint8_t *scratch;         // 17 bytes per macroblock position
    int16_t *dc_values[3];    // luma per 8x8 block (b8_stride), Cb, Cr per macroblock
    // Sample layout of the picture being concealed, taken from its format:
    // byte or 16-bit samples, their maximum, the chroma subsampling, and the
    // scale of the DC values (8 x the block mean >> dc_shift, so that they
    // stay within 16 bits at every depth).
    int pixel_shift;
    int sample_max;
    int chroma_x_shift, chroma_y_shift;
    int dc_shift;
    int refused_format; // the last format refused, logged once
    int16_t *dc_values_base;  // the allocation dc_values point into
    uint8_t *skip_table;      // optional decoder tables updated at the end
    uint8_t *intra_table;
    int mv[2][4][2];
    int quarter_sample;
    KRERDecodeMBFunc decode_mb;
    // Zeroed motion planes lent to a current picture that has none.
    int8_t *fallback_ref_index[2];
    int16_t (*fallback_motion_val[2])[2];
};

// Allocates the status table and the scratch buffer for the sizes set and
// takes the block comparison; 0 or a negative error code.
int kr_er_init(KRERContext *er);
// A new picture: every macroblock unknown.
void kr_er_frame_start(KRERContext *er);
// Macroblocks (start_x, start_y) .. (end_x, end_y) in decoding order were
// decoded with status (end bits for parts that ended properly, error bits
// for parts that failed). Safe from concurrent slice threads.
void kr_er_add_slice(KRERContext *er, int start_x, int start_y, int end_x, int end_y,
                     int status);
// Conceals the current picture; ORs KR_DECODE_ERROR_CONCEALMENT_ACTIVE into
// *decode_error_flags (or the frame's flags when null) when it did.
void kr_er_frame_end(KRERContext *er, int *decode_error_flags);

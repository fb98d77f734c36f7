// Error concealment: per-macroblock decode status of a picture and the
// views of the current, previous and next pictures that concealment reads.
#pragma once

#include <cstdint>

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
#define KR_ER_AC_ERROR 2
#define KR_ER_DC_ERROR 4
#define KR_ER_MV_ERROR 8
#define KR_ER_AC_END 16
#define KR_ER_DC_END 32
#define KR_ER_MV_END 64
#define KR_ER_MB_ERROR (KR_ER_AC_ERROR | KR_ER_DC_ERROR | KR_ER_MV_ERROR)
#define KR_ER_MB_END (KR_ER_AC_END | KR_ER_DC_END | KR_ER_MV_END)

struct KRERContext {
    NXCodecContext *codec_ctx;
    int mb_width, mb_height, mb_stride, mb_num;
    int b8_stride;
    const int *mb_index2xy;  // decoding index -> mb_x + mb_y * mb_stride
    uint8_t *error_status_table;
    int error_count; // shared by slice threads: std::atomic_ref
    int error_occurred;
    int partitioned_frame;
    int pp_time, pb_time;
    KRERPictureView cur_pic, last_pic, next_pic;
    void *opaque;
};

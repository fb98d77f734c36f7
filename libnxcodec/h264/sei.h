// H.264 SEI messages: buffering period, picture timing, recovery point and
// green metadata here; the shared payloads go to the H.264/HEVC decoder.
#pragma once

#include <cstdint>

#include "libnxcodec/get_bits.h"
#include "libnxcodec/h2645_sei.h"
#include "libnxcodec/h264/ps.h"
#include "libnxutil/error.h"

// A message named a parameter set that is not there.
#define KR_H264_ERROR_PS_NOT_FOUND NXERRTAG(0xF8, '?', 'P', 'S')

struct KRH264Timecode {
    int full_timestamp_flag;
    int n_frames;
    int seconds_value;
    int minutes_value;
    int hours_value;
    int drop_frame;
};

struct KRH264PicTiming {
    uint8_t payload[40]; // raw, interpreted once the SPS is known
    int payload_size;
    int present;
    int pic_struct;
    int ct_type; // bit n: a clock timestamp had ct_type n
    int dpb_output_delay;
    int cpb_removal_delay;
    KRH264Timecode timecodes[3];
    int timecode_count;
};

struct KRH264BufferingPeriod {
    int present;
    int initial_cpb_removal_delay[KR_H264_MAX_CPB_CNT];
};

// ISO/IEC 23001-11.
struct KRH264GreenMetadata {
    uint8_t green_metadata_type;
    uint8_t period_type;
    uint16_t num_seconds;
    uint16_t num_pictures;
    uint8_t percent_non_zero_macroblocks;
    uint8_t percent_intra_coded_macroblocks;
    uint8_t percent_six_tap_filtering;
    uint8_t percent_alpha_point_deblocking_instance;
    uint8_t xsd_metric_type;
    uint16_t xsd_metric_value;
};

struct KRH264SEIState {
    KRH2645SEI common;
    KRH264PicTiming pic_timing;
    int recovery_frame_cnt; // -1 when none
    KRH264BufferingPeriod buffering_period;
    KRH264GreenMetadata green_metadata;
};

// pic_struct values of Table D-1.
enum {
    KR_H264_SEI_PIC_STRUCT_FRAME = 0,
    KR_H264_SEI_PIC_STRUCT_TOP_FIELD = 1,
    KR_H264_SEI_PIC_STRUCT_BOTTOM_FIELD = 2,
    KR_H264_SEI_PIC_STRUCT_TOP_BOTTOM = 3,
    KR_H264_SEI_PIC_STRUCT_BOTTOM_TOP = 4,
    KR_H264_SEI_PIC_STRUCT_TOP_BOTTOM_TOP = 5,
    KR_H264_SEI_PIC_STRUCT_BOTTOM_TOP_BOTTOM = 6,
    KR_H264_SEI_PIC_STRUCT_FRAME_DOUBLING = 7,
    KR_H264_SEI_PIC_STRUCT_FRAME_TRIPLING = 8,
};

int kr_h264_read_sei(KRH264SEIState *h, KRBitReader *gb, const KRH264ParamSetStore *ps,
                     void *logctx);
int kr_h264_decode_pic_timing(KRH264PicTiming *h, const KRH264SPS *sps, void *logctx);
void kr_h264_sei_reset(KRH264SEIState *h);
const char *kr_h264_sei_stereo_mode_name(const KRH2645SEIFramePacking *h);

// H.264 intra prediction: AVX members (the SSE2 and SSSE3 code in VEX encoding).
#include "libnxcodec/h264/x86/h264pred_x86.h"
#include "libnxcodec/h264/x86/h264pred_x86_template.h"

// Thin entry points for 10-bit intra prediction: each one fixes the bit depth, a mode number and
// PredIsa::Ssse3 as template arguments and forwards its own arguments unchanged to pred4x4 or
// pred8x8l. setup_10bit stores them when the CPU reports AVX, after the SSE2 and SSSE3 members, so
// these win. The mode number is also the member's index in its group: mode 3 here ends up in
// intra4x4[3]. A number that disagrees with the slot would put the wrong direction behind that
// index.
void kr_h264_pred_diag_down_left_4x4_10_avx(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<10, 3, PredIsa::Ssse3>(dst, above_right, stride);
}

void kr_h264_pred_diag_down_right_4x4_10_avx(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<10, 4, PredIsa::Ssse3>(dst, above_right, stride);
}

void kr_h264_pred_vertical_right_4x4_10_avx(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<10, 5, PredIsa::Ssse3>(dst, above_right, stride);
}

void kr_h264_pred_horizontal_down_4x4_10_avx(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<10, 6, PredIsa::Ssse3>(dst, above_right, stride);
}

void kr_h264_pred_vertical_left_4x4_10_avx(uint8_t *dst, const uint8_t *above_right, int stride)
{
    pred4x4<10, 7, PredIsa::Ssse3>(dst, above_right, stride);
}

// The 8x8 group starts at flat slot 15, so mode 8 goes to slot 15 + 8 = 23.
void kr_h264_pred_horizontal_up_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 8, PredIsa::Ssse3>(dst, corner_avail, above_right_avail, stride);
}

// Mode 10 lies past the standard's modes 0 to 8. It is the DC form that averages the top edge
// alone, and it goes to slot 15 + 10 = 25.
void kr_h264_pred_top_dc_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 10, PredIsa::Ssse3>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_vertical_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 0, PredIsa::Ssse3>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_horizontal_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 1, PredIsa::Ssse3>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_dc_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 2, PredIsa::Ssse3>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_diag_down_left_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 3, PredIsa::Ssse3>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_diag_down_right_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 4, PredIsa::Ssse3>(dst, corner_avail, above_right_avail, stride);
}

void kr_h264_pred_vertical_right_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride)
{
    pred8x8l<10, 5, PredIsa::Ssse3>(dst, corner_avail, above_right_avail, stride);
}

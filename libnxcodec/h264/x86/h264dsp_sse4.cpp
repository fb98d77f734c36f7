// SSE4.1 members of the H.264 sample-processing table: the 10-bit weights,
// whose results saturate unsigned before the clamp to 1023.
#include "libnxcodec/h264/x86/weight_x86_template.h"
#include "libnxcodec/h264/x86/h264dsp_x86.h"

KR_H264_WEIGHT_MEMBER(kr_h264dsp_weight16_10_sse4, weight_x86<10, 16>)
KR_H264_WEIGHT_MEMBER(kr_h264dsp_weight8_10_sse4, weight_x86<10, 8>)
KR_H264_WEIGHT_MEMBER(kr_h264dsp_weight4_10_sse4, weight_x86<10, 4>)
KR_H264_BIWEIGHT_MEMBER(kr_h264dsp_biweight16_10_sse4, biweight_x86<10, 16>)
KR_H264_BIWEIGHT_MEMBER(kr_h264dsp_biweight8_10_sse4, biweight_x86<10, 8>)
KR_H264_BIWEIGHT_MEMBER(kr_h264dsp_biweight4_10_sse4, biweight_x86<10, 4>)

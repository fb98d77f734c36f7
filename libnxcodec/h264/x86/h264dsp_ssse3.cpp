// SSSE3 members of the H.264 sample-processing table: the 8-bit bi-weights,
// the SSE2 source built for SSSE3.
#include "libnxcodec/h264/x86/weight_x86_template.h"
#include "libnxcodec/h264/x86/h264dsp_x86.h"

KR_H264_BIWEIGHT_MEMBER(kr_h264dsp_biweight16_ssse3, biweight_x86<8, 16>)
KR_H264_BIWEIGHT_MEMBER(kr_h264dsp_biweight8_ssse3, biweight_x86<8, 8>)

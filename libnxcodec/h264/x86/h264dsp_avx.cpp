// AVX members of the H.264 sample-processing table: the SSE2 sources in the
// three-operand encoding.
#include "libnxcodec/h264/x86/deblock_x86_template.h"
#include "libnxcodec/h264/x86/idct_x86_template.h"
#include "libnxcodec/h264/x86/h264dsp_x86.h"

// Defines the AVX entry points by binding each exported name to an instance of a shared template.
// The template arguments carry the bit depth and the block size or, in the chroma loops, a flag
// that is true for the 4:2:2 member. At depth 8 only the 4x4 transform and its DC add join the
// deblocking members.
KR_H264_DEBLOCK_MEMBERS(avx)

KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct4_add_avx, idct4_add_x86<8>)
KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct4_dc_add_avx, idct_dc_add_x86<8, 4>)

KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct4_add_10_avx, idct4_add_x86<10>)
KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct8_add_10_avx, idct8_add_x86<10>)
KR_H264_TRANSFORM_MEMBER(kr_h264dsp_idct8_dc_add_10_avx, idct_dc_add_x86<10, 8>)
KR_H264_BLOCK_LOOP_MEMBER(kr_h264dsp_idct4_add_luma16_10_avx, luma_idct_add_x86<10, 4>)
KR_H264_BLOCK_LOOP_MEMBER(kr_h264dsp_idct8_add_luma4_10_avx, luma_idct_add_x86<10, 8>)
KR_H264_BLOCK_LOOP_MEMBER(kr_h264dsp_idct4_add_luma16_intra_10_avx, luma_idct4_add_intra_x86<10>)
KR_H264_CHROMA_LOOP_MEMBER(kr_h264dsp_idct4_add_chroma_10_avx, chroma_idct4_add_x86<10, false>)
KR_H264_CHROMA_LOOP_MEMBER(kr_h264dsp_idct4_add_chroma422_10_avx, chroma_idct4_add_x86<10, true>)

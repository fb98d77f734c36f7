// AVX2 members of the H.264 sample-processing table: the depth-8
// macroblock loops, which take a quarter's four 4x4 blocks, or a row's two
// 8x8 blocks, in one pass.
#include "libnxcodec/h264/x86/idct_x86_template.h"
#include "libnxcodec/h264/x86/h264dsp_x86.h"

KR_H264_BLOCK_LOOP_MEMBER(kr_h264dsp_idct4_add_luma16_avx2, luma_idct_add_x86<8, 4>)
KR_H264_BLOCK_LOOP_MEMBER(kr_h264dsp_idct4_add_luma16_intra_avx2, luma_idct4_add_intra_x86<8>)
KR_H264_CHROMA_LOOP_MEMBER(kr_h264dsp_idct4_add_chroma_avx2, chroma_idct4_add_x86<8, false>)
KR_H264_BLOCK_LOOP_MEMBER(kr_h264dsp_idct8_add_luma4_avx2, luma_idct_add_x86<8, 8>)

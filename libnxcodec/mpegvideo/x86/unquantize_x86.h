// x86 members of the dequantiser table.
#pragma once

#include "libnxcodec/mpegvideo/mpegvideo.h"

// Declares the kernels that kr_mpv_dequant_setup_x86 puts in the dequantiser table after testing
// the CPU flags. They share one signature, and all of them need a block aligned to 16 bytes.
void kr_dequant_h263_intra_ssse3(const KRMPVContext *s, int16_t *block, int n, int qscale);
void kr_dequant_h263_inter_ssse3(const KRMPVContext *s, int16_t *block, int n, int qscale);
void kr_dequant_mpeg1_intra_ssse3(const KRMPVContext *s, int16_t *block, int n, int qscale);
void kr_dequant_mpeg2_inter_ssse3(const KRMPVContext *s, int16_t *block, int n, int qscale);
void kr_dequant_mpeg2_intra_sse2(const KRMPVContext *s, int16_t *block, int n, int qscale);
void kr_dequant_mpeg1_inter_ssse3(const KRMPVContext *s, int16_t *block, int n, int qscale);

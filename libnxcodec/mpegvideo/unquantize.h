// Dequantisers of the video encoder core's local reconstruction: MPEG-1,
// MPEG-2 (with mismatch control) and H.263 rounding, intra and inter.
#pragma once

#include <cstdint>

#include "libnxcodec/mpegvideo/mpegvideo.h"

struct KRMPVDequantFuncs {
    KRDequantFunc mpeg1_intra;
    KRDequantFunc mpeg1_inter;
    KRDequantFunc mpeg2_intra;
    KRDequantFunc mpeg2_inter;
    KRDequantFunc h263_intra;
    KRDequantFunc h263_inter;
};

// MPEG-2 non-linear quantiser scale, indexed by the quantiser 0..31.
extern const uint8_t kr_mpeg2_non_linear_qscale[32];

void kr_mpv_dequant_setup(KRMPVDequantFuncs *c, int bitexact);
void kr_mpv_dequant_setup_x86(KRMPVDequantFuncs *c, int bitexact);

void kr_dequant_mpeg1_intra(const KRMPVContext *s, int16_t *block, int n, int qscale);
void kr_dequant_mpeg1_inter(const KRMPVContext *s, int16_t *block, int n, int qscale);
void kr_dequant_mpeg2_intra(const KRMPVContext *s, int16_t *block, int n, int qscale);
void kr_dequant_mpeg2_intra_exact(const KRMPVContext *s, int16_t *block, int n, int qscale);
void kr_dequant_mpeg2_inter(const KRMPVContext *s, int16_t *block, int n, int qscale);
void kr_dequant_h263_intra(const KRMPVContext *s, int16_t *block, int n, int qscale);
void kr_dequant_h263_inter(const KRMPVContext *s, int16_t *block, int n, int qscale);

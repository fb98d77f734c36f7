// x86 quantisers of the video encoder core.
#pragma once

#include <cstdint>

struct KRMPVEncContext;

int kr_mpv_dct_quantize_sse2(KRMPVEncContext *s, int16_t *block, int n, int qscale, int *overflow);
int kr_mpv_dct_quantize_ssse3(KRMPVEncContext *s, int16_t *block, int n, int qscale,
                              int *overflow);

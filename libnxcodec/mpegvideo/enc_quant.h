// Internal to the encoder core's quantisers: shared helpers of the plain,
// SIMD, trellis and noise-shaping quantisers.
#pragma once

#include <cstdint>

struct KRMPVEncContext;

// Noise reduction of a transformed block when it is on (counts the block).
void kr_mpv_denoise_dct(KRMPVEncContext *s, int16_t *block);
// aan[8u + v] = round(16384 c(u) c(v)) and round(4096 / (c(u) c(v))).
const uint16_t *kr_aan_scales();
const uint16_t *kr_inv_aan_scales();

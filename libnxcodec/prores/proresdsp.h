// ProRes inverse transform table: dequantise, transform, clamp and store
// one 8x8 block of 10- or 12-bit samples, in the coefficient layout that
// the chosen permutation gives.
#pragma once

#include <cstddef>
#include <cstdint>

// Blocks, matrices and destination rows 16-byte aligned; the block is
// changed. qmat holds 64 scaled quantisation steps in layout order.
using KRProresIDCTPutFunc = void (*)(uint16_t *dst, ptrdiff_t linesize, int16_t *block,
                                     const int32_t *qmat);

struct KRProresDSPFuncs {
    int32_t idct_permutation_type;
    uint8_t idct_permutation[64];
    KRProresIDCTPutFunc idct_put;
    // 12-bit only: every value << 4 into every other sample, rows 4 line
    // sizes apart.
    KRProresIDCTPutFunc idct_put_interleaved;
};

void kr_proresdsp_setup(KRProresDSPFuncs *dsp, int bits_per_raw_sample);
void kr_proresdsp_setup_x86(KRProresDSPFuncs *dsp, int bits_per_raw_sample);

void kr_prores_idct_put10(uint16_t *dst, ptrdiff_t linesize, int16_t *block,
                          const int32_t *qmat);
void kr_prores_idct_put12(uint16_t *dst, ptrdiff_t linesize, int16_t *block,
                          const int32_t *qmat);
void kr_prores_idct_put12_interleaved(uint16_t *dst, ptrdiff_t linesize, int16_t *block,
                                      const int32_t *qmat);

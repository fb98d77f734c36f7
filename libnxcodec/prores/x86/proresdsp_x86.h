// x86 members of the ProRes transform table: 10-bit, transposed layout.
#pragma once

#include <cstddef>
#include <cstdint>

void kr_prores_idct_put10_sse2(uint16_t *dst, ptrdiff_t linesize, int16_t *block,
                               const int32_t *qmat);
void kr_prores_idct_put10_avx(uint16_t *dst, ptrdiff_t linesize, int16_t *block,
                              const int32_t *qmat);

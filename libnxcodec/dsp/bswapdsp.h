// Reversal of the byte order of every 32-bit or 16-bit word of a buffer.
#pragma once

#include <cstdint>

// dst equals src or the buffers do not overlap; a count of 0 or less does
// nothing; no alignment needed.
using KRSwap32Func = void (*)(uint32_t *dst, const uint32_t *src, int count);
using KRSwap16Func = void (*)(uint16_t *dst, const uint16_t *src, int count);

struct KRBswapDSPFuncs {
    KRSwap32Func swap32_buffer;
    KRSwap16Func swap16_buffer;
};

void kr_bswapdsp_setup(KRBswapDSPFuncs *c);
void kr_bswapdsp_setup_x86(KRBswapDSPFuncs *c);

void kr_swap32_buffer(uint32_t *dst, const uint32_t *src, int count);
void kr_swap16_buffer(uint16_t *dst, const uint16_t *src, int count);

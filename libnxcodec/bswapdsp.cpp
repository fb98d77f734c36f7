// Portable byte swaps and the table set-up.
#include "libnxcodec/bswapdsp.h"

// Each element is read before its slot is written, so dst may equal src.
void kr_swap32_buffer(uint32_t *dst, const uint32_t *src, int count)
{
    for (int i = 0; i < count; i++)
        dst[i] = __builtin_bswap32(src[i]);
}

void kr_swap16_buffer(uint16_t *dst, const uint16_t *src, int count)
{
    for (int i = 0; i < count; i++)
        dst[i] = __builtin_bswap16(src[i]);
}

void kr_bswapdsp_setup(KRBswapDSPFuncs *c)
{
    // The portable versions go in first, so the table is complete before the x86 set-up receives
    // it.
    c->swap32_buffer = kr_swap32_buffer;
    c->swap16_buffer = kr_swap16_buffer;
    kr_bswapdsp_setup_x86(c);
}

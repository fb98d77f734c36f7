// Portable byte swaps and the table set-up.
#include "libnxcodec/dsp/bswapdsp.h"

#include <cstring>

void kr_swap32_buffer(uint32_t *dst, const uint32_t *src, int count)
{
    // Words need not be aligned: move them as bytes.
    for (int i = 0; i < count; i++) {
        uint32_t v;
        std::memcpy(&v, src + i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(dst + i, &v, 4);
    }
}

void kr_swap16_buffer(uint16_t *dst, const uint16_t *src, int count)
{
    for (int i = 0; i < count; i++) {
        uint16_t v;
        std::memcpy(&v, src + i, 2);
        v = __builtin_bswap16(v);
        std::memcpy(dst + i, &v, 2);
    }
}

void kr_bswapdsp_setup(KRBswapDSPFuncs *c)
{
    c->swap32_buffer = kr_swap32_buffer;
    c->swap16_buffer = kr_swap16_buffer;
    kr_bswapdsp_setup_x86(c);
}

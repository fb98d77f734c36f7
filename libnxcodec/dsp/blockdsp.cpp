// Portable block clearing and filling, and the table set-up.
#include "libnxcodec/dsp/blockdsp.h"

#include <cstring>

void kr_zero_block(int16_t *block)
{
    // The count is in bytes: 64 values of 2 bytes make 128.
    std::memset(block, 0, 64 * sizeof(int16_t));
}

void kr_zero_six_blocks(int16_t *blocks)
{
    std::memset(blocks, 0, 6 * 64 * sizeof(int16_t));
}

void kr_fill_rows_16(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h)
{
    // Writes exactly h rows, without rounding h up to a multiple of 4 as the x86 fills do.
    for (int r = 0; r < h; r++)
        std::memset(dst + r * stride, value, 16);
}

void kr_fill_rows_8(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h)
{
    for (int r = 0; r < h; r++)
        std::memset(dst + r * stride, value, 8);
}

void kr_blockdsp_setup(KRBlockDSPFuncs *c)
{
    c->zero_block = kr_zero_block;
    c->zero_six_blocks = kr_zero_six_blocks;
    c->fill_rows_16 = kr_fill_rows_16;
    c->fill_rows_8 = kr_fill_rows_8;
    // Must stay last: the assignments above would overwrite whatever it installs.
    kr_blockdsp_setup_x86(c);
}

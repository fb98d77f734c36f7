// Portable pixel-block members and the table set-up.
#include "libnxcodec/dsp/pixblockdsp.h"

#include <cstring>

// Gathers an 8x8 block of samples, or the difference of two, into 64 consecutive 16-bit
// coefficients, and fills the function table by sample depth before the x86 set-up receives it.
void kr_fetch_block_8(int16_t *block, const uint8_t *pixels, ptrdiff_t stride)
{
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++)
            block[8 * r + c] = pixels[r * stride + c];
}

void kr_fetch_block_16(int16_t *block, const uint8_t *pixels, ptrdiff_t stride)
{
    // The stride counts bytes, and 16 bytes are eight samples copied bit for bit, so a 16-bit
    // sample above 32767 becomes a negative coefficient.
    for (int r = 0; r < 8; r++)
        std::memcpy(block + 8 * r, pixels + r * stride, 16);
}

void kr_fetch_block_16_unaligned(int16_t *block, const uint8_t *pixels, ptrdiff_t stride)
{
    kr_fetch_block_16(block, pixels, stride);
}

void kr_diff_block_8(int16_t *block, const uint8_t *s1, const uint8_t *s2, ptrdiff_t stride)
{
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++)
            block[8 * r + c] = static_cast<int16_t>(s1[r * stride + c] - s2[r * stride + c]);
}

void kr_pixblockdsp_setup(KRPixblockDSPFuncs *c, int depth)
{
    // Depths outside 9 to 16 use the byte readers.
    const int high = depth >= 9 && depth <= 16;
    if (high) {
        c->fetch_block = kr_fetch_block_16;
        c->fetch_block_unaligned = kr_fetch_block_16_unaligned;
    } else {
        c->fetch_block = kr_fetch_block_8;
        c->fetch_block_unaligned = kr_fetch_block_8;
    }
    c->diff_block = kr_diff_block_8;
    c->diff_block_unaligned = kr_diff_block_8;
    kr_pixblockdsp_setup_x86(c, high);
}

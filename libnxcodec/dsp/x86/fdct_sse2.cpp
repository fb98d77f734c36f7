// SSE2 forward DCT: a column pass in saturating 16-bit fixed point that
// multiplies by tangents, then a row pass as a direct matrix product in 32
// bits with rounding. Not bit-exact with the portable transforms.
#include <immintrin.h>

#include <cassert>

#include "libnxcodec/dsp/x86/fdct_x86_template.h"
#include "libnxcodec/dsp/x86/idctdsp_x86.h"
#include "libnxcodec/dsp/x86/transpose_x86.h"

void kr_fdct_sse2(int16_t *block)
{
    assert((reinterpret_cast<uintptr_t>(block) & 15) == 0);
    __m128i out[8];
    fdct8x8_by_columns(block, out);
    transpose8x8_epi16(out);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        _mm_store_si128(reinterpret_cast<__m128i *>(block + 8 * i), out[i]);
}

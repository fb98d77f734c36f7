// AVX block clearing: 32 aligned bytes per store.
#include <immintrin.h>

#include <cassert>

#include "libnxcodec/dsp/x86/dspblock_x86.h"

namespace {

// Clears coefficient blocks through one loop of aligned 32-byte stores, so the block must start on
// a 32-byte boundary.
void zero_vectors(int16_t *p, int vectors)
{
    assert((reinterpret_cast<uintptr_t>(p) & 31) == 0);
    const __m256 z = _mm256_setzero_ps();
    float *f = reinterpret_cast<float *>(p);
    for (int i = 0; i < vectors; i++)
        _mm256_store_ps(f + 8 * i, z);
}

} // namespace

void kr_zero_block_avx(int16_t *block)
{
    zero_vectors(block, 4);
}

void kr_zero_six_blocks_avx(int16_t *blocks)
{
    // 24 stores of 32 bytes make 768 bytes, six blocks of 64 int16_t.
    zero_vectors(blocks, 24);
}

// AVX members of the MPEG audio DSP table.
#include <immintrin.h>

#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86.h"
#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86_template.h"

void kr_mpa_dct32_float_avx(float *out, const float *in)
{
    // First split with 256-bit vectors, then the portable halves.
    alignas(32) float sum[16], diff[16];
    for (int n = 0; n < 16; n += 8) {
        const __m256 a = _mm256_loadu_ps(in + n);
        __m256 b = _mm256_loadu_ps(in + 24 - n);
        // Reverse the eight lanes: swap the halves, then each half.
        b = _mm256_permute2f128_ps(b, b, 1);
        b = _mm256_permute_ps(b, _MM_SHUFFLE(0, 1, 2, 3));
        alignas(32) float c[8];
        for (int i = 0; i < 8; i++)
            c[i] = mpa_dct_consts[n + i].flt;
        _mm256_store_ps(sum + n, _mm256_add_ps(a, b));
        _mm256_store_ps(diff + n, _mm256_mul_ps(_mm256_sub_ps(a, b), _mm256_load_ps(c)));
    }
    mpa_dct_halves<MpaFloat, 32>(out, sum, diff);
}

void kr_mpa_imdct36_blocks_avx(float *out, float *overlap, float *spectrum, int count,
                               int mixed_block_flag, int block_type)
{
    mpa_imdct36_blocks_x86(out, overlap, spectrum, count, mixed_block_flag, block_type);
}

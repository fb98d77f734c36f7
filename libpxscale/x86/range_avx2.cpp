// AVX2 range converters: sixteen 15-bit or eight 19-bit samples per step.
#include "libpxscale/x86/range_kernels.h"

// Direction lies in mul and offset alone, so this body equals the limited one. Steps of 16 rewrite
// the line in place: w = 20 touches 32 samples.
void pxs_range_luma_to_full_15_avx2(int16_t *line, int w, uint32_t mul, int64_t offset)
{
    range15_line<V256>(line, w, mul, offset);
    // Clears the upper register halves so that later legacy SSE code pays no transition penalty.
    _mm256_zeroupper();
}

void pxs_range_luma_to_limited_15_avx2(int16_t *line, int w, uint32_t mul, int64_t offset)
{
    range15_line<V256>(line, w, mul, offset);
    _mm256_zeroupper();
}

void pxs_range_chroma_to_full_15_avx2(int16_t *u, int16_t *v, int w, uint32_t mul, int64_t offset)
{
    // Each plane is rounded up to a whole step, so both need the padding.
    range15_line<V256>(u, w, mul, offset);
    range15_line<V256>(v, w, mul, offset);
    _mm256_zeroupper();
}

void pxs_range_chroma_to_limited_15_avx2(int16_t *u, int16_t *v, int w, uint32_t mul,
                                         int64_t offset)
{
    range15_line<V256>(u, w, mul, offset);
    range15_line<V256>(v, w, mul, offset);
    _mm256_zeroupper();
}

// The pointer is typed int16_t, but the kernel reads int32_t samples; w = 9 touches 16 of them, 64
// bytes.
void pxs_range_luma_to_full_19_avx2(int16_t *line, int w, uint32_t mul, int64_t offset)
{
    range19_line<V256, true>(line, w, mul, offset);
    _mm256_zeroupper();
}

void pxs_range_luma_to_limited_19_avx2(int16_t *line, int w, uint32_t mul, int64_t offset)
{
    // False leaves out the cap at 524287 that the full-range direction applies.
    range19_line<V256, false>(line, w, mul, offset);
    _mm256_zeroupper();
}

void pxs_range_chroma_to_full_19_avx2(int16_t *u, int16_t *v, int w, uint32_t mul, int64_t offset)
{
    range19_line<V256, true>(u, w, mul, offset);
    range19_line<V256, true>(v, w, mul, offset);
    _mm256_zeroupper();
}

void pxs_range_chroma_to_limited_19_avx2(int16_t *u, int16_t *v, int w, uint32_t mul,
                                         int64_t offset)
{
    range19_line<V256, false>(u, w, mul, offset);
    range19_line<V256, false>(v, w, mul, offset);
    _mm256_zeroupper();
}

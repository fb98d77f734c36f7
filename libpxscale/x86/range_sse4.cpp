// SSE4.1 range converters of 19-bit lines (four samples per step).
#include "libpxscale/x86/range_kernels.h"

// Samples are 32 bits wide despite the int16_t pointer: w = 5 rewrites 8 samples, 32 bytes, and
// true caps results at 524287.
void pxs_range_luma_to_full_19_sse4(int16_t *line, int w, uint32_t mul, int64_t offset)
{
    range19_line<V128, true>(line, w, mul, offset);
}

void pxs_range_luma_to_limited_19_sse4(int16_t *line, int w, uint32_t mul, int64_t offset)
{
    range19_line<V128, false>(line, w, mul, offset);
}

void pxs_range_chroma_to_full_19_sse4(int16_t *u, int16_t *v, int w, uint32_t mul, int64_t offset)
{
    range19_line<V128, true>(u, w, mul, offset);
    range19_line<V128, true>(v, w, mul, offset);
}

void pxs_range_chroma_to_limited_19_sse4(int16_t *u, int16_t *v, int w, uint32_t mul,
                                         int64_t offset)
{
    // No upper cap in this direction; each result is the low 32 bits of the shifted sum.
    range19_line<V128, false>(u, w, mul, offset);
    range19_line<V128, false>(v, w, mul, offset);
}

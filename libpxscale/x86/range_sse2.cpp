// SSE2 range converters of 15-bit lines (eight samples per step); both
// directions share the arithmetic.
#include "libpxscale/x86/range_kernels.h"

// Eight samples per step, so w = 10 rewrites 16. Only 128-bit registers are used, hence no upper
// halves to clear.
void pxs_range_luma_to_full_15_sse2(int16_t *line, int w, uint32_t mul, int64_t offset)
{
    range15_line<V128>(line, w, mul, offset);
}

void pxs_range_luma_to_limited_15_sse2(int16_t *line, int w, uint32_t mul, int64_t offset)
{
    range15_line<V128>(line, w, mul, offset);
}

// The planes are converted one after the other with the same mul and offset; w counts samples in
// each plane.
void pxs_range_chroma_to_full_15_sse2(int16_t *u, int16_t *v, int w, uint32_t mul, int64_t offset)
{
    range15_line<V128>(u, w, mul, offset);
    range15_line<V128>(v, w, mul, offset);
}

void pxs_range_chroma_to_limited_15_sse2(int16_t *u, int16_t *v, int w, uint32_t mul,
                                         int64_t offset)
{
    range15_line<V128>(u, w, mul, offset);
    range15_line<V128>(v, w, mul, offset);
}

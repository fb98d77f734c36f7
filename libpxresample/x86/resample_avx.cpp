// AVX filter and linear kernels of the engine (fltp, dblp).
#include <immintrin.h>

#include "libpxresample/x86/resample_x86.h"

namespace {

#include "libpxresample/resample_walk.h"
#include "libpxresample/x86/resample_avx_template.h"
#include "libpxresample/x86/resample_table_template.h"

}  // namespace

// Instantiates the 256-bit kernels with separate multiply and add for float and double. The
// filter, linear and pair entry points only forward their arguments and return what the template
// returns. The table entry points run table_kernel with a 256-bit vector type and return nothing.
int pxr_resample_filter_float_avx(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    return filter_256<false, float>(c, dst, src, n, update_ctx);
}

int pxr_resample_linear_float_avx(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    // Costs two dot products per output sample, one for each of the two rows that are
    // interpolated.
    return linear_256<false, float>(c, dst, src, n, update_ctx);
}

int pxr_resample_filter_double_avx(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    return filter_256<false, double>(c, dst, src, n, update_ctx);
}

int pxr_resample_linear_double_avx(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    return linear_256<false, double>(c, dst, src, n, update_ctx);
}

int pxr_resample_filter_pair_float_avx(PXResampleEngine *c, void *dst0, void *dst1, const void *src0,
                                  const void *src1, int n, int update_ctx)
{
    // Both channels share one walk over the filter positions, so src0 and src1 must be laid out
    // alike.
    return filter_pair_256<false, float>(c, dst0, dst1, src0, src1, n, update_ctx);
}

int pxr_resample_filter_pair_double_avx(PXResampleEngine *c, void *dst0, void *dst1, const void *src0,
                                  const void *src1, int n, int update_ctx)
{
    return filter_pair_256<false, double>(c, dst0, dst1, src0, src1, n, update_ctx);
}

void pxr_resample_table_float_avx(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst,
                                  uint8_t *const *src, int ch_count, int n)
{
    table_kernel<Ps256, 2>(t, taps, pos, dst, src, ch_count, n);
    // Clears the upper register halves so that SSE code run afterwards avoids the transition
    // penalty. The filter, linear and pair templates do this themselves.
    _mm256_zeroupper();
}

void pxr_resample_table_double_avx(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst,
                                   uint8_t *const *src, int ch_count, int n)
{
    table_kernel<Pd256, 1>(t, taps, pos, dst, src, ch_count, n);
    // Comes after the kernel, once no 256-bit value is needed any more.
    _mm256_zeroupper();
}

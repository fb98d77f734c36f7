// FMA3 filter and linear kernels of the engine (fltp, dblp), with fused multiply-add.
#include <immintrin.h>

#include "libpxresample/x86/resample_x86.h"

namespace {

#include "libpxresample/resample_walk.h"
#include "libpxresample/x86/resample_avx_template.h"

}  // namespace

// Each entry point fixes the template arguments, true for fused multiply-add plus the sample type,
// then passes its own arguments on unchanged and returns the template's int result. The template
// headers are included inside an anonymous namespace, so these instantiations stay private here
// and cannot be merged at link time with those of another file built for a different instruction
// set.
int pxr_resample_filter_float_fma3(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    return filter_256<true, float>(c, dst, src, n, update_ctx);
}

int pxr_resample_linear_float_fma3(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    return linear_256<true, float>(c, dst, src, n, update_ctx);
}

int pxr_resample_filter_double_fma3(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    return filter_256<true, double>(c, dst, src, n, update_ctx);
}

int pxr_resample_linear_double_fma3(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    return linear_256<true, double>(c, dst, src, n, update_ctx);
}

// One engine, one n and one update_ctx serve both streams, so the two must stand at the same
// position.
int pxr_resample_filter_pair_float_fma3(PXResampleEngine *c, void *dst0, void *dst1, const void *src0,
                                  const void *src1, int n, int update_ctx)
{
    return filter_pair_256<true, float>(c, dst0, dst1, src0, src1, n, update_ctx);
}

int pxr_resample_filter_pair_double_fma3(PXResampleEngine *c, void *dst0, void *dst1, const void *src0,
                                  const void *src1, int n, int update_ctx)
{
    return filter_pair_256<true, double>(c, dst0, dst1, src0, src1, n, update_ctx);
}

// FMA3 member of the parametric stereo kernels: the hybrid filter with
// fused multiply-adds.
#include <immintrin.h>

#include "libnxcodec/aac/x86/psdsp_shared.h"
#include "libnxcodec/aac/x86/psdsp_x86.h"

void kr_ps_hybrid_filter_fma3(float (*out)[2], const float (*in)[2], const float (*filter)[8][2],
                              ptrdiff_t stride, int n)
{
    ps_hybrid_filter_body(out, in, filter, stride, n,
                          [](__m128 a, __m128 b, __m128 c) { return _mm_fmadd_ps(a, b, c); });
}

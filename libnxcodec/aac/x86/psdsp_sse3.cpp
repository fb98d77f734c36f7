// SSE3 members of the parametric stereo kernels: horizontal adds and
// add-subtract keep the portable kernels' order of operations.
#include <immintrin.h>

#include "libnxcodec/aac/x86/psdsp_x86.h"

void kr_ps_accumulate_power_sse3(float *dst, const float (*src)[2], int n)
{
    for (int i = 0; i < n; i += 4) {
        const __m128 a = _mm_load_ps(src[i]);
        const __m128 b = _mm_load_ps(src[i + 2]);
        // The horizontal add sums neighbouring lanes, which are the squared re and im of one
        // value, so the four powers come out in order without shuffles.
        const __m128 p = _mm_hadd_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b));
        _mm_store_ps(dst + i, _mm_add_ps(_mm_load_ps(dst + i), p));
    }
}

namespace {

// (re, im) of l and r, each twice.
inline __m128 pair_twice(const float *c)
{
    return _mm_castpd_ps(_mm_loaddup_pd(reinterpret_cast<const double *>(c)));
}

// The low half of v goes to l and the high half to r, the layout both mixers build.
inline void store_pair(float *l, float *r, __m128 v)
{
    _mm_storel_pi(reinterpret_cast<__m64 *>(l), v);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(r), v);
}

} // namespace

// Mixes l and r in place with real gains: the new l is h0 * l + h2 * r and the new r is h1 * l +
// h3 * r, with h0 to h3 taken from h[0].
void kr_ps_mix_real_sse3(float (*l)[2], float (*r)[2], float h[2][4], float h_step[2][4], int len)
{
    __m128 hv = _mm_loadu_ps(h[0]);
    const __m128 step = _mm_loadu_ps(h_step[0]);
    for (int n = 0; n < len; n++) {
        // The step is added before the first use, so slot 0 already runs with h + h_step: 1.0 with
        // step 0.25 starts at 1.25. The ramp lives in hv, and the caller's h is not updated.
        hv = _mm_add_ps(hv, step);
        // Both inputs are loaded before either is stored, as each output needs the old l and r.
        const __m128 xl = pair_twice(l[n]), xr = pair_twice(r[n]);
        const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_unpacklo_ps(hv, hv), xl),
                                    _mm_mul_ps(_mm_unpackhi_ps(hv, hv), xr));
        store_pair(l[n], r[n], v);
    }
}

// Works as the real mixer does, but with complex gains: h[0] holds their real parts and h[1] their
// imaginary parts, both ramped per slot.
void kr_ps_mix_complex_sse3(float (*l)[2], float (*r)[2], float h[2][4], float h_step[2][4],
                            int len)
{
    __m128 hre = _mm_loadu_ps(h[0]), him = _mm_loadu_ps(h[1]);
    const __m128 step_re = _mm_loadu_ps(h_step[0]), step_im = _mm_loadu_ps(h_step[1]);
    for (int n = 0; n < len; n++) {
        hre = _mm_add_ps(hre, step_re);
        him = _mm_add_ps(him, step_im);
        const __m128 xl = pair_twice(l[n]), xr = pair_twice(r[n]);
        const __m128 xl_swap = _mm_shuffle_ps(xl, xl, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 xr_swap = _mm_shuffle_ps(xr, xr, _MM_SHUFFLE(2, 3, 0, 1));
        __m128 v = _mm_add_ps(_mm_mul_ps(_mm_unpacklo_ps(hre, hre), xl),
                              _mm_mul_ps(_mm_unpackhi_ps(hre, hre), xr));
        // addsub subtracts in the even lanes and adds in the odd ones, which with swapped inputs
        // completes the complex product. A gain of (0, 1) on (3, 4) gives (-4, 3).
        v = _mm_addsub_ps(v, _mm_mul_ps(_mm_unpacklo_ps(him, him), xl_swap));
        v = _mm_addsub_ps(v, _mm_mul_ps(_mm_unpackhi_ps(him, him), xr_swap));
        store_pair(l[n], r[n], v);
    }
}

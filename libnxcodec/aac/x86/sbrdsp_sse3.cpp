// SSE3 member of the SBR kernel table: the covariances with duplicated
// real and imaginary parts and horizontal adds.
#include <immintrin.h>

#include "libnxcodec/aac/sbrdsp_template.h"
#include "libnxcodec/aac/x86/sbrdsp_x86.h"

namespace {

__m128 load_pair(const float *p)
{
    return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(p));
}

// Lag products of the slots in a against b, accumulated as (re b.re,
// re b.im) in lo and (im b.re, im b.im) in hi per slot.
struct Lag {
    __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
    void add(__m128 re, __m128 im, __m128 b)
    {
        lo = _mm_add_ps(lo, _mm_mul_ps(re, b));
        hi = _mm_add_ps(hi, _mm_mul_ps(im, b));
    }
    // (re b.im - im b.re, re b.re + im b.im) summed over all slots.
    void result(float *re, float *im) const
    {
        const __m128 swapped = _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 t = _mm_addsub_ps(swapped, hi); // (im, re, im, re)
        const __m128 s = _mm_add_ps(t, _mm_movehl_ps(t, t));
        *im = _mm_cvtss_f32(s);
        *re = _mm_cvtss_f32(_mm_movehdup_ps(s));
    }
};

} // namespace

void kr_sbr_autocorrelate_sse3(const float x[40][2], float phi[3][2][2])
{
    const float *p = x[0];
    __m128 sq = _mm_setzero_ps();
    Lag l1, l2;
    const auto step = [&](__m128 a, __m128 b1, __m128 b2) {
        const __m128 re = _mm_moveldup_ps(a), im = _mm_movehdup_ps(a);
        sq = _mm_add_ps(sq, _mm_mul_ps(a, a));
        l1.add(re, im, b1);
        l2.add(re, im, b2);
    };
    for (int i = 1; i < 37; i += 2)
        step(_mm_loadu_ps(p + 2 * i), _mm_loadu_ps(p + 2 * i + 2), _mm_loadu_ps(p + 2 * i + 4));
    step(load_pair(p + 74), load_pair(p + 76), load_pair(p + 78));
    sq = _mm_hadd_ps(sq, sq);
    const float s0 = _mm_cvtss_f32(_mm_hadd_ps(sq, sq));
    float s1r, s1i, s2r, s2i;
    l1.result(&s1r, &s1i);
    l2.result(&s2r, &s2i);
    sbr_autocorrelate_edges(x, s0, s1r, s1i, s2r, s2i, phi);
}

// SSE members of the parametric stereo kernels.
#include <immintrin.h>

#include "libnxcodec/aac/x86/psdsp_shared.h"
#include "libnxcodec/aac/x86/psdsp_x86.h"

// Adds re * re + im * im of each complex value to dst, so dst must hold a valid running total on
// entry: (3, 4) raises its entry by 25. Both arrays must be 16-byte aligned.
void kr_ps_accumulate_power_sse(float *dst, const float (*src)[2], int n)
{
    for (int i = 0; i < n; i += 4) {
        const __m128 a = _mm_load_ps(src[i]);
        const __m128 b = _mm_load_ps(src[i + 2]);
        const __m128 a2 = _mm_mul_ps(a, a), b2 = _mm_mul_ps(b, b);
        // Collects the four squared real parts from the even lanes; the next line takes the
        // imaginary ones from the odd lanes.
        const __m128 re = _mm_shuffle_ps(a2, b2, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a2, b2, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_store_ps(dst + i, _mm_add_ps(_mm_load_ps(dst + i), _mm_add_ps(re, im)));
    }
}

void kr_ps_scale_by_gain_sse(float (*dst)[2], const float (*src)[2], const float *gain, int n)
{
    for (int i = 0; i < n; i += 4) {
        const __m128 g = _mm_load_ps(gain + i);
        // Doubling the gains to (g0, g0, g1, g1) applies each one to both parts of its complex
        // value. Only gain needs 16-byte alignment here.
        _mm_storeu_ps(dst[i], _mm_mul_ps(_mm_loadu_ps(src[i]), _mm_unpacklo_ps(g, g)));
        _mm_storeu_ps(dst[i + 2], _mm_mul_ps(_mm_loadu_ps(src[i + 2]), _mm_unpackhi_ps(g, g)));
    }
}

void kr_ps_hybrid_filter_sse(float (*out)[2], const float (*in)[2], const float (*filter)[8][2],
                             ptrdiff_t stride, int n)
{
    // Multiplies and adds with separate rounding, since SSE has no fused form.
    ps_hybrid_filter_body(out, in, filter, stride, n, [](__m128 a, __m128 b, __m128 c) {
        return _mm_add_ps(_mm_mul_ps(a, b), c);
    });
}

// Interleaves the separate real (L[0]) and imaginary (L[1]) planes into complex pairs, turning
// [slot][subband] order into [subband][slot]. Subbands below first are left untouched, and len
// must fit the 32 slots of an out row.
void kr_ps_qmf_to_hybrid_sse(float (*out)[32][2], const float L[2][38][64], int first, int len)
{
    int b = first;
    // Single subbands go first so that the groups of four end exactly at 64: with first = 5,
    // subbands 5, 6 and 7 are moved here and the vectors start at 8.
    for (; b < 64 && (64 - b) % 4; b++)
        for (int t = 0; t < len; t++) {
            out[b][t][0] = L[0][t][b];
            out[b][t][1] = L[1][t][b];
        }
    for (; b < 64; b += 4)
        for (int t = 0; t < len; t++) {
            const __m128 re = _mm_loadu_ps(&L[0][t][b]);
            const __m128 im = _mm_loadu_ps(&L[1][t][b]);
            // lo becomes (re0, im0, re1, im1) and hi the same for subbands 2 and 3, so each half
            // is one finished pair for its own row.
            const __m128 lo = _mm_unpacklo_ps(re, im), hi = _mm_unpackhi_ps(re, im);
            _mm_storel_pi(reinterpret_cast<__m64 *>(out[b][t]), lo);
            _mm_storeh_pi(reinterpret_cast<__m64 *>(out[b + 1][t]), lo);
            _mm_storel_pi(reinterpret_cast<__m64 *>(out[b + 2][t]), hi);
            _mm_storeh_pi(reinterpret_cast<__m64 *>(out[b + 3][t]), hi);
        }
}

// The reverse of kr_ps_qmf_to_hybrid_sse: complex pairs from four subband rows are split back into
// a real and an imaginary plane.
void kr_ps_hybrid_to_qmf_sse(float out[2][38][64], const float (*in)[32][2], int first, int len)
{
    for (int b = ps_hybrid_to_qmf_head(out, in, first, len); b < 64; b += 4)
        for (int t = 0; t < len; t++) {
            __m128 lo = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(in[b][t]));
            lo = _mm_loadh_pi(lo, reinterpret_cast<const __m64 *>(in[b + 1][t]));
            __m128 hi = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(in[b + 2][t]));
            hi = _mm_loadh_pi(hi, reinterpret_cast<const __m64 *>(in[b + 3][t]));
            // Even lanes of lo and hi are the four real parts in subband order, odd lanes the
            // imaginary parts.
            _mm_storeu_ps(&out[0][t][b], _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(&out[1][t][b], _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
        }
}

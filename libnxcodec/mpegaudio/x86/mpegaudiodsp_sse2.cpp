// SSE and SSE2 members of the MPEG audio DSP table.
#include <immintrin.h>

#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86.h"
#include "libnxcodec/mpegaudio/x86/mpegaudiodsp_x86_template.h"

namespace {

__m128 reversed(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// Outputs j and 32 - j for j = j0 .. j0 + 3, summed in the portable
// kernel's order; lanes past j = 15 are left unused.
void window_sse_sums(const float *b, const float *w, int j0, __m128 *s_out, __m128 *t_out)
{
    // At j0 = 13 the lanes are j = 13..16, and with k = 7 the load from the reordered copy reaches
    // w[640], so the table must be readable that far.
    __m128 s = _mm_setzero_ps(), t = _mm_setzero_ps();
    for (int k = 0; k < 8; k++) {
        const __m128 p = _mm_loadu_ps(b + 16 + j0 + 64 * k);
        // For j0 = 1 this loads b[44..47]; reversed, the lanes are b[48 - j] for j = 1..4.
        const __m128 q = reversed(_mm_loadu_ps(b + 45 - j0 + 64 * k));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(w + j0 + 64 * k), p));
        // w[32 - j + 64k] comes from the reordered copy at 512 + 16k + j.
        t = _mm_sub_ps(t, _mm_mul_ps(_mm_loadu_ps(w + 512 + 16 * k + j0), p));
        s = _mm_sub_ps(s, _mm_mul_ps(_mm_loadu_ps(w + 32 + j0 + 64 * k), q));
        t = _mm_sub_ps(t, _mm_mul_ps(reversed(_mm_loadu_ps(w + 61 - j0 + 64 * k)), q));
    }
    *s_out = s;
    *t_out = t;
}

} // namespace

void kr_mpa_window_float_sse(float *b, const float *w, int *, float *out, ptrdiff_t stride)
{
    // The sums below read no further than b[496], so this copy is not for them, but it requires b
    // to hold 544 values.
    for (int i = 0; i < 32; i += 4)
        _mm_storeu_ps(b + 512 + i, _mm_loadu_ps(b + i));

    float s = 0;
    for (int k = 0; k < 8; k++) {
        // The two products are applied one at a time because float rounding makes the sum depend
        // on the order.
        s = s + w[64 * k] * b[16 + 64 * k];
        s = s - w[32 + 64 * k] * b[48 + 64 * k];
    }
    out[0] = s;

    for (int j0 = 1; j0 < 16; j0 += 4) {
        __m128 sv, tv;
        window_sse_sums(b, w, j0, &sv, &tv);
        alignas(16) float sl[4], tl[4];
        _mm_store_ps(sl, sv);
        _mm_store_ps(tl, tv);
        // The last pass, j0 = 13, drops its fourth lane: output 16 is its own mirror and has a
        // single product per k, so it is summed separately below.
        for (int l = 0; l < 4 && j0 + l < 16; l++) {
            out[(j0 + l) * stride] = sl[l];
            out[(32 - j0 - l) * stride] = tl[l];
        }
    }

    s = 0;
    for (int k = 0; k < 8; k++)
        s = s - w[48 + 64 * k] * b[32 + 64 * k];
    out[16 * stride] = s;
}

void kr_mpa_dct32_float_sse2(float *out, const float *in)
{
    // First split with vectors, then the portable halves.
    alignas(16) float sum[16], diff[16];
    for (int n = 0; n < 16; n += 4) {
        const __m128 a = _mm_loadu_ps(in + n);
        // n = 4 loads in[24..27] and reverses it, pairing in[4] with in[27] and in[7] with in[24].
        const __m128 b = reversed(_mm_loadu_ps(in + 28 - n));
        const __m128 c = _mm_setr_ps(mpa_dct_consts[n].flt, mpa_dct_consts[n + 1].flt,
                                     mpa_dct_consts[n + 2].flt, mpa_dct_consts[n + 3].flt);
        _mm_store_ps(sum + n, _mm_add_ps(a, b));
        _mm_store_ps(diff + n, _mm_mul_ps(_mm_sub_ps(a, b), c));
    }
    // The input is no longer read from here on, so out may be the same array as in.
    mpa_dct_halves<MpaFloat, 32>(out, sum, diff);
}

void kr_mpa_imdct36_blocks_sse2(float *out, float *overlap, float *spectrum, int count,
                                int mixed_block_flag, int block_type)
{
    // A count of 30 makes seven groups of four, then two single subbands.
    mpa_imdct36_blocks_x86(out, overlap, spectrum, count, mixed_block_flag, block_type);
}

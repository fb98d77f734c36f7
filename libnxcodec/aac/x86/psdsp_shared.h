// Parts shared by the x86 parametric stereo members: the SIMD hybrid filter
// body of the SSE and FMA3 members (madd(a, b, c) is a * b + c, plain or
// fused) and the scalar head of hybrid_to_qmf. Internal to the x86 files
// that include it.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace {

template <typename Madd>
inline void ps_hybrid_filter_body(float (*out)[2], const float (*in)[2],
                                  const float (*filter)[8][2], ptrdiff_t stride, int n, Madd madd)
{
    // The six tap pairs as (a + c) and (-(im(a) - im(c)), re(a) - re(c)),
    // two pairs per vector.
    __m128 sum[3], diff[3];
    const __m128 sign = _mm_setr_ps(-1.0f, 1.0f, -1.0f, 1.0f);
    for (int j = 0; j < 3; j++) {
        const __m128 a = _mm_loadu_ps(in[2 * j]);
        // in[12 - 2j] and in[11 - 2j]: the partners of taps 2j and 2j + 1.
        const __m128 c = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(in[12 - 2 * j]));
        const __m128 c2 = _mm_loadh_pi(c, reinterpret_cast<const __m64 *>(in[11 - 2 * j]));
        sum[j] = _mm_add_ps(a, c2);
        const __m128 d = _mm_sub_ps(a, c2);
        diff[j] = _mm_mul_ps(_mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 3, 0, 1)), sign);
    }
    const __m128 centre = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(in[6]));
    for (int i = 0; i < n; i++) {
        const float(*f)[2] = filter[i];
        __m128 acc = _mm_mul_ps(_mm_set1_ps(f[6][0]), centre);
        for (int j = 0; j < 3; j++) {
            const __m128 taps = _mm_load_ps(f[2 * j]);
            const __m128 re = _mm_shuffle_ps(taps, taps, _MM_SHUFFLE(2, 2, 0, 0));
            const __m128 im = _mm_shuffle_ps(taps, taps, _MM_SHUFFLE(3, 3, 1, 1));
            acc = madd(re, sum[j], acc);
            acc = madd(im, diff[j], acc);
        }
        acc = _mm_add_ps(acc, _mm_movehl_ps(acc, acc));
        _mm_storel_pi(reinterpret_cast<__m64 *>(out[i * stride]), acc);
    }
}

// Moves single subbands until the count left is a multiple of four;
// returns the first subband of the groups of four.
inline int ps_hybrid_to_qmf_head(float out[2][38][64], const float (*in)[32][2], int first,
                                 int len)
{
    int b = first;
    for (; b < 64 && (64 - b) % 4; b++)
        for (int t = 0; t < len; t++) {
            out[0][t][b] = in[b][t][0];
            out[1][t][b] = in[b][t][1];
        }
    return b;
}

} // namespace

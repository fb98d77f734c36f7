// SSE and SSE2 members of the SBR kernel table. Sums that the portable
// code adds left to right are added here in vector lanes; everything else
// computes exactly what the portable member does.
#include <immintrin.h>

#include "libnxcodec/aac/sbrdsp_template.h"
#include "libnxcodec/aac/x86/sbrdsp_x86.h"

namespace {

const __m128 kSignAll = _mm_set1_ps(-0.0f);
const __m128 kSignOdd = _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f);

__m128 reverse(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// (re, im) pairs to (im, re).
__m128 swap_pairs(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
}

// One complex value into the low half, zeros above.
__m128 load_pair(const float *p)
{
    return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64 *>(p));
}

float lane_sum(__m128 v)
{
    v = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(v, _mm_shuffle_ps(v, v, 1)));
}

// Four bands per step: both addends are formed and the one the band wants
// is kept. V is read four entries on from the wrapped index (the table
// repeats its first 8 entries past 511). Bands past the last group of four
// go one by one, so nothing past m_max is written.
template <int p>
void hf_add_noise_sse2(float (*Y)[2], const float *s_m, const float *q_filt, int noise, int kx,
                       int m_max)
{
    float f0, f1;
    sbr_noise_phase<p>(kx, &f0, &f1);
    // Groups start on even bands: (f0, f1) then (f0, -f1).
    const __m128 phase = _mm_setr_ps(f0, f1, f0, -f1);
    const __m128 zero = _mm_setzero_ps();
    int m = 0;
    for (; m + 4 <= m_max; m += 4) {
        const float *v = kr_sbr_noise_table[(noise + m + 1) & 511];
        const __m128 sm = _mm_loadu_ps(s_m + m);
        const __m128 q = _mm_loadu_ps(q_filt + m);
        const __m128 s_lo = _mm_unpacklo_ps(sm, sm), s_hi = _mm_unpackhi_ps(sm, sm);
        const __m128 q_lo = _mm_unpacklo_ps(q, q), q_hi = _mm_unpackhi_ps(q, q);
        const __m128 sine_lo = _mm_cmpneq_ps(s_lo, zero), sine_hi = _mm_cmpneq_ps(s_hi, zero);
        const __m128 add_lo =
            _mm_or_ps(_mm_and_ps(sine_lo, _mm_mul_ps(s_lo, phase)),
                      _mm_andnot_ps(sine_lo, _mm_mul_ps(q_lo, _mm_loadu_ps(v))));
        const __m128 add_hi =
            _mm_or_ps(_mm_and_ps(sine_hi, _mm_mul_ps(s_hi, phase)),
                      _mm_andnot_ps(sine_hi, _mm_mul_ps(q_hi, _mm_loadu_ps(v + 4))));
        _mm_storeu_ps(Y[m], _mm_add_ps(_mm_loadu_ps(Y[m]), add_lo));
        _mm_storeu_ps(Y[m + 2], _mm_add_ps(_mm_loadu_ps(Y[m + 2]), add_hi));
    }
    for (; m < m_max; m++)
        sbr_add_noise_band(Y, s_m, q_filt, m, kr_sbr_noise_table[(noise + m + 1) & 511], f0,
                           (m & 1) ? -f1 : f1);
}

} // namespace

void kr_sbr_sum_five_blocks_sse(float *z)
{
    for (int k = 0; k < 64; k += 4) {
        const __m128 a = _mm_add_ps(_mm_add_ps(_mm_loadu_ps(z + k), _mm_loadu_ps(z + k + 128)),
                                    _mm_loadu_ps(z + k + 256));
        const __m128 b = _mm_add_ps(_mm_loadu_ps(z + k + 64), _mm_loadu_ps(z + k + 192));
        _mm_storeu_ps(z + k, _mm_add_ps(a, b));
    }
}

float kr_sbr_sum_of_squares_sse(const float (*x)[2], int n)
{
    const float *p = x[0];
    __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 a = _mm_loadu_ps(p + 2 * i), b = _mm_loadu_ps(p + 2 * i + 4);
        acc0 = _mm_add_ps(acc0, _mm_mul_ps(a, a));
        acc1 = _mm_add_ps(acc1, _mm_mul_ps(b, b));
    }
    for (; i + 2 <= n; i += 2) {
        const __m128 a = _mm_loadu_ps(p + 2 * i);
        acc0 = _mm_add_ps(acc0, _mm_mul_ps(a, a));
    }
    if (i < n) { // n odd: not for SBR's spans, but kept correct
        const __m128 a = load_pair(p + 2 * i);
        acc1 = _mm_add_ps(acc1, _mm_mul_ps(a, a));
    }
    return lane_sum(_mm_add_ps(acc0, acc1));
}

void kr_sbr_negate_odd_64_sse(float *x)
{
    for (int i = 0; i < 64; i += 4)
        _mm_storeu_ps(x + i, _mm_xor_ps(_mm_loadu_ps(x + i), kSignOdd));
}

void kr_sbr_qmf_post_reorder_sse(float W[32][2], const float *z)
{
    for (int k = 0; k < 32; k += 4) {
        const __m128 lo = _mm_loadu_ps(z + k);
        const __m128 hi = _mm_xor_ps(reverse(_mm_loadu_ps(z + 60 - k)), kSignAll);
        _mm_storeu_ps(W[k], _mm_unpacklo_ps(hi, lo));
        _mm_storeu_ps(W[k + 2], _mm_unpackhi_ps(hi, lo));
    }
}

void kr_sbr_qmf_deinterleave_negate_sse(float *v, const float *src)
{
    for (int i = 0; i < 32; i += 4) {
        const __m128 a = _mm_loadu_ps(src + 60 - 2 * i); // src[60 - 2i .. 63 - 2i]
        const __m128 b = _mm_loadu_ps(src + 56 - 2 * i);
        _mm_storeu_ps(v + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 3, 1, 3)));
        _mm_storeu_ps(v + 60 - i,
                      _mm_xor_ps(_mm_shuffle_ps(b, a, _MM_SHUFFLE(2, 0, 2, 0)), kSignAll));
    }
}

// Two slots per step: lanes hold x[i] and x[i+1] against x[i+1], x[i+2]
// and x[i+2], x[i+3]; the imaginary parts come from the swapped pairs.
void kr_sbr_autocorrelate_sse(const float x[40][2], float phi[3][2][2])
{
    const float *p = x[0];
    __m128 sq = _mm_setzero_ps(), r1 = sq, i1 = sq, r2 = sq, i2 = sq;
    const auto step = [&](__m128 a, __m128 b1, __m128 b2) {
        sq = _mm_add_ps(sq, _mm_mul_ps(a, a));
        r1 = _mm_add_ps(r1, _mm_mul_ps(a, b1));
        i1 = _mm_add_ps(i1, _mm_mul_ps(a, swap_pairs(b1)));
        r2 = _mm_add_ps(r2, _mm_mul_ps(a, b2));
        i2 = _mm_add_ps(i2, _mm_mul_ps(a, swap_pairs(b2)));
    };
    for (int i = 1; i < 37; i += 2)
        step(_mm_loadu_ps(p + 2 * i), _mm_loadu_ps(p + 2 * i + 2), _mm_loadu_ps(p + 2 * i + 4));
    step(load_pair(p + 74), load_pair(p + 76), load_pair(p + 78));
    // re * im' - im * re': the odd lanes count negatively.
    i1 = _mm_xor_ps(i1, kSignOdd);
    i2 = _mm_xor_ps(i2, kSignOdd);
    sbr_autocorrelate_edges(x, lane_sum(sq), lane_sum(r1), lane_sum(i1), lane_sum(r2),
                            lane_sum(i2), phi);
}

// Two slots per step, in the portable member's order of operations: a
// subtraction is the addition of the negated product, which rounds alike.
void kr_sbr_hf_predict_sse(float (*X_high)[2], const float (*X_low)[2], const float alpha0[2],
                           const float alpha1[2], float bw, int start, int end)
{
    const float a0 = alpha1[0] * bw * bw, a1 = alpha1[1] * bw * bw;
    const float a2 = alpha0[0] * bw, a3 = alpha0[1] * bw;
    const __m128 c0 = _mm_set1_ps(a0), c1 = _mm_setr_ps(-a1, a1, -a1, a1);
    const __m128 c2 = _mm_set1_ps(a2), c3 = _mm_setr_ps(-a3, a3, -a3, a3);
    int i = start;
    for (; i + 2 <= end; i += 2) {
        const __m128 x2 = _mm_loadu_ps(X_low[i - 2]);
        const __m128 x1 = _mm_loadu_ps(X_low[i - 1]);
        __m128 t = _mm_mul_ps(x2, c0);
        t = _mm_add_ps(t, _mm_mul_ps(swap_pairs(x2), c1));
        t = _mm_add_ps(t, _mm_mul_ps(x1, c2));
        t = _mm_add_ps(t, _mm_mul_ps(swap_pairs(x1), c3));
        _mm_storeu_ps(X_high[i], _mm_add_ps(t, _mm_loadu_ps(X_low[i])));
    }
    for (; i < end; i++)
        sbr_hf_predict_slot(X_high, X_low, i, a0, a1, a2, a3);
}

void kr_sbr_hf_apply_gain_sse(float (*Y)[2], const float (*X_high)[40][2], const float *g_filt,
                              int m_max, long ixh)
{
    int m = 0;
    for (; m + 4 <= m_max; m += 4) {
        const __m128 g = _mm_loadu_ps(g_filt + m);
        const __m128 x01 = _mm_loadh_pi(load_pair(X_high[m][ixh]),
                                        reinterpret_cast<const __m64 *>(X_high[m + 1][ixh]));
        const __m128 x23 = _mm_loadh_pi(load_pair(X_high[m + 2][ixh]),
                                        reinterpret_cast<const __m64 *>(X_high[m + 3][ixh]));
        _mm_storeu_ps(Y[m], _mm_mul_ps(x01, _mm_unpacklo_ps(g, g)));
        _mm_storeu_ps(Y[m + 2], _mm_mul_ps(x23, _mm_unpackhi_ps(g, g)));
    }
    for (; m < m_max; m++) {
        Y[m][0] = X_high[m][ixh][0] * g_filt[m];
        Y[m][1] = X_high[m][ixh][1] * g_filt[m];
    }
}

void kr_sbr_qmf_pre_reorder_sse2(float *z)
{
    z[64] = z[0];
    z[65] = z[1];
    int k = 1;
    for (; k + 4 <= 32; k += 4) {
        // z[k+1..k+4] and -z[64-k], -z[63-k], ... -z[61-k]
        const __m128 up = _mm_loadu_ps(z + k + 1);
        const __m128 down = _mm_xor_ps(reverse(_mm_loadu_ps(z + 61 - k)), kSignAll);
        _mm_storeu_ps(z + 64 + 2 * k, _mm_unpacklo_ps(down, up));
        _mm_storeu_ps(z + 68 + 2 * k, _mm_unpackhi_ps(down, up));
    }
    for (; k < 32; k++) {
        z[64 + 2 * k] = -z[64 - k];
        z[65 + 2 * k] = z[k + 1];
    }
}

void kr_sbr_qmf_deinterleave_butterfly_sse2(float *v, const float *src0, const float *src1)
{
    for (int i = 0; i < 64; i += 4) {
        const __m128 a = _mm_loadu_ps(src0 + i);
        const __m128 b = reverse(_mm_loadu_ps(src1 + 60 - i));
        _mm_storeu_ps(v + i, _mm_sub_ps(a, b));
        _mm_storeu_ps(v + 124 - i, reverse(_mm_add_ps(a, b)));
    }
}

const KRSBRAddNoiseFn kr_sbr_hf_add_noise_sse2[4] = {
    hf_add_noise_sse2<0>, hf_add_noise_sse2<1>, hf_add_noise_sse2<2>, hf_add_noise_sse2<3>};

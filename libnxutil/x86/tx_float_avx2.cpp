// The AVX2 kernels: the split radix, the 15-point and
// prime-factor 15 x M FFTs and the inverse MDCT. Every row using them also
// requires FMA3 (checked by their inits).
#include <cstring>

#include "libnxutil/tx_fft_odd_template.h"
#include "libnxutil/x86/tx_float_fma.h"
#include "libnxutil/x86/tx_float_sr.h"
#include "libnxutil/x86/tx_float_x86.h"

namespace {

using Ops = TXOpsFma<>;


// Slot s of a 15-point block holds prime-factor position kSlot[s] (the
// order the inits leave in the maps).
constexpr int kSlot[15] = {1, 2, 0, 4, 7, 10, 13, 5, 8, 11, 14, 3, 6, 9, 12};

// 15-point transforms side by side, one complex value of each per vector
// (four at a time in the prime-factor FFT, one in the 15-point codelet):
// the terms and their order are those of the portable dft3, dft5 and dft15,
// so every lane equals the portable result.
inline __m256 v_mul(__m256 a, float c)
{
    return _mm256_mul_ps(a, _mm256_set1_ps(c));
}

// a + i b, and a - i b as a + i (-b).
inline __m256 v_plus_i(__m256 a, __m256 b)
{
    return _mm256_addsub_ps(a, _mm256_permute_ps(b, _MM_SHUFFLE(2, 3, 0, 1)));
}

inline __m256 v_minus_i(__m256 a, __m256 b)
{
    return v_plus_i(a, _mm256_xor_ps(b, _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN))));
}

inline void v_dft3(__m256 *y, int step, __m256 x0, __m256 x1, __m256 x2, const float *t)
{
    const __m256 p1 = _mm256_add_ps(x1, x2), q1 = _mm256_sub_ps(x1, x2);
    const __m256 a = _mm256_sub_ps(x0, v_mul(p1, t[10]));
    const __m256 b = v_mul(q1, t[8]);
    y[0] = _mm256_add_ps(x0, p1);
    y[step] = v_minus_i(a, b);
    y[2 * step] = v_plus_i(a, b);
}

inline void v_dft5(__m256 *z, const __m256 *x, const float *t)
{
    const float c1 = t[0], c2 = t[2], s1 = t[4], s2 = t[6];
    const __m256 x0 = x[0];
    const __m256 p1 = _mm256_add_ps(x[1], x[4]), q1 = _mm256_sub_ps(x[1], x[4]);
    const __m256 p2 = _mm256_add_ps(x[2], x[3]), q2 = _mm256_sub_ps(x[2], x[3]);
    const __m256 a1 = _mm256_sub_ps(_mm256_add_ps(x0, v_mul(p1, c1)), v_mul(p2, c2));
    const __m256 a2 = _mm256_add_ps(_mm256_sub_ps(x0, v_mul(p1, c2)), v_mul(p2, c1));
    const __m256 b1 = _mm256_add_ps(v_mul(q1, s1), v_mul(q2, s2));
    const __m256 b2 = _mm256_sub_ps(v_mul(q1, s2), v_mul(q2, s1));
    z[0] = _mm256_add_ps(_mm256_add_ps(x0, p1), p2);
    z[1] = v_minus_i(a1, b1);
    z[4] = v_plus_i(a1, b1);
    z[2] = v_minus_i(a2, b2);
    z[3] = v_plus_i(a2, b2);
}

// pf in prime-factor order; out[k] = output k.
inline void v_dft15(__m256 *out, const __m256 *pf)
{
    const float *t = kr_tx_tab_fft5_fft3_float;
    __m256 y[15];  // y[5 k1 + b] = DFT_3(pf[3b..3b+2])[k1]
    for (int b = 0; b < 5; b++)
        v_dft3(y + b, 5, pf[3 * b], pf[3 * b + 1], pf[3 * b + 2], t);
    for (int k1 = 0; k1 < 3; k1++) {
        __m256 z[5];
        v_dft5(z, y + 5 * k1, t);
        for (int k2 = 0; k2 < 5; k2++)
            out[(10 * k1 + 6 * k2) % 15] = z[k2];
    }
}

// One 15-point transform: input j of slot order at src[idx(j)], output k at
// out + k * stride bytes.
template <typename Idx> inline void fft15_one(void *out, const double *src, Idx idx, ptrdiff_t stride)
{
    __m256 pf[15], res[15];
    for (int i = 0; i < 15; i++)
        pf[kSlot[i]] = _mm256_zextps128_ps256(_mm_castpd_ps(_mm_load_sd(src + idx(i))));
    v_dft15(res, pf);
    char *dst = static_cast<char *>(out);
    const ptrdiff_t step = stride & ~static_cast<ptrdiff_t>(sizeof(NXComplexFloat) - 1);
    for (int k = 0; k < 15; k++)
        _mm_storel_pi(reinterpret_cast<__m64 *>(dst + k * step), _mm256_castps256_ps128(res[k]));
    _mm256_zeroupper();
}

inline __m128 load_pair(const double *el, ptrdiff_t i0, ptrdiff_t i1)
{
    return _mm_castpd_ps(_mm_loadh_pd(_mm_load_sd(el + i0), el + i1));
}

template <bool Gather> void pfa_15xm(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    const int n = s->len;
    const int m = s->sub[0].len;
    const int32_t *in_map = s->map;
    const int32_t *sub_map = s->sub[0].map;
    const double *src = static_cast<const double *>(in);
    NXComplexFloat *tmp = static_cast<NXComplexFloat *>(s->tmp);
    double *tmpd = static_cast<double *>(s->tmp);

    // Four groups at a time (m is a power of two from 4 up).
    for (int j = 0; j < m; j += 4) {
        __m256 pf[15], res[15];
        const ptrdiff_t g0 = 15 * j;
        for (int i = 0; i < 15; i++) {
            // Plain scalar index loads: building the four indices in a
            // vector and extracting them costs more than it saves.
            const auto at = [&](int g) -> ptrdiff_t {
                return Gather ? in_map[g0 + 15 * g + i] : g0 + 15 * g + i;
            };
            pf[kSlot[i]] = _mm256_insertf128_ps(_mm256_castps128_ps256(load_pair(src, at(0), at(1))),
                                                load_pair(src, at(2), at(3)), 1);
        }
        v_dft15(res, pf);
        double *col0 = tmpd + sub_map[j], *col1 = tmpd + sub_map[j + 1];
        double *col2 = tmpd + sub_map[j + 2], *col3 = tmpd + sub_map[j + 3];
        for (int k = 0; k < 15; k++) {
            const __m128d lo = _mm_castps_pd(_mm256_castps256_ps128(res[k]));
            const __m128d hi = _mm_castps_pd(_mm256_extractf128_ps(res[k], 1));
            _mm_storel_pd(col0 + k * m, lo);
            _mm_storeh_pd(col1 + k * m, lo);
            _mm_storel_pd(col2 + k * m, hi);
            _mm_storeh_pd(col3 + k * m, hi);
        }
    }
    for (int k = 0; k < 15; k++)
        s->fn[0](&s->sub[0], tmp + k * m, tmp + k * m, sizeof(NXComplexFloat));

    const int32_t *out_map = s->map + n;
    if (stride == sizeof(NXComplexFloat)) {
        // Two outputs per store, both indices in one load (n is even).
        float *dst = static_cast<float *>(out);
        for (int i = 0; i < n; i += 2) {
            int64_t two;
            memcpy(&two, out_map + i, sizeof(two));
            _mm_storeu_ps(dst + 2 * i, load_pair(tmpd, static_cast<int32_t>(two), two >> 32));
        }
    } else {
        const TXStrided<float> dst(out, stride);
        for (int i = 0; i < n; i++)
            dst[i] = tmp[out_map[i]];
    }
    _mm256_zeroupper();
}

inline NXComplexFloat cmul(NXComplexFloat a, NXComplexFloat b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

} // namespace

void kr_tx_fft_sr_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    // Two scalar loads per pair: the 64-bit gather is slower on every part
    // measured, and the leaves copy their input once anyway.
    tx_sr_run<Ops>(s, out, TXMapLoad{static_cast<const float *>(in), s->map});
}

void kr_tx_fft_sr_asm_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t)
{
    tx_sr_run<Ops>(s, out, TXDirectLoad{static_cast<const float *>(in)});
}

void kr_tx_fft_sr_ns_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    kr_tx_fft_sr_asm_float_avx2(s, out, in, stride);
}

void kr_tx_fft15_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    const int32_t *map = s->map;
    fft15_one(out, static_cast<const double *>(in), [map](int i) { return map[i]; }, stride);
}

void kr_tx_fft15_ns_float_avx2(NXTXContext *, void *out, void *in, ptrdiff_t stride)
{
    fft15_one(out, static_cast<const double *>(in), [](int i) { return i; }, stride);
}

void kr_tx_fft_pfa_15xM_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    pfa_15xm<true>(s, out, in, stride);
}

void kr_tx_fft_pfa_15xM_asm_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    pfa_15xm<false>(s, out, in, stride);
}

void kr_tx_fft_pfa_15xM_ns_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    kr_tx_fft_pfa_15xM_asm_float_avx2(s, out, in, stride);
}

// Four complex products a * b at once (the scalar cmul's terms).
inline __m256 cmul4(__m256 a, __m256 b)
{
    return _mm256_fmaddsub_ps(a, _mm256_moveldup_ps(b),
                              _mm256_mul_ps(_mm256_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1)),
                                            _mm256_movehdup_ps(b)));
}

// The four complex values in reverse order.
inline __m256 reverse4(__m256 v)
{
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(0, 1, 2, 3)));
}

// Pre-rotation into the sub-transform's working order, the FFT in place in
// out, then the post-rotation on mirrored pairs. Every slot index comes
// from the map, so nothing outside the N output floats is written.
void kr_tx_mdct_inv_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    const int n = s->len;
    const int h = n >> 1;
    const float *src = static_cast<const float *>(in);
    float *dst = static_cast<float *>(out);
    NXComplexFloat *z = static_cast<NXComplexFloat *>(out);
    const NXComplexFloat *exp = static_cast<const NXComplexFloat *>(s->exp);
    const float *expf = reinterpret_cast<const float *>(exp + h);
    const int32_t *slot_of = s->map + h;
    const ptrdiff_t st = stride / static_cast<ptrdiff_t>(sizeof(float));

    int m = 0;
    if (st == 1) {
        // Four inputs at a time: the even samples from the front, the odd
        // ones mirrored from the back, the products scattered to their
        // slots.
        const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        for (; m + 4 <= h; m += 4) {
            const __m256 fwd = _mm256_permutevar8x32_ps(_mm256_loadu_ps(src + 2 * m), even);
            // src[n - 1 - 2m - 2j] for j = 0..3 reversed into place.
            const __m256 bwd = _mm256_permutevar8x32_ps(
                _mm256_loadu_ps(src + n - 8 - 2 * m), _mm256_setr_epi32(7, 5, 3, 1, 7, 5, 3, 1));
            const __m128 b4 = _mm256_castps256_ps128(bwd), f4 = _mm256_castps256_ps128(fwd);
            const __m256 a = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_unpacklo_ps(b4, f4)),
                                                  _mm_unpackhi_ps(b4, f4), 1);
            const __m256 prod = cmul4(a, _mm256_loadu_ps(expf + 2 * m));
            // Straight from the register halves: a round trip through a
            // stack copy would stall store forwarding.
            const __m128 lo = _mm256_castps256_ps128(prod), hi = _mm256_extractf128_ps(prod, 1);
            _mm_storel_pi(reinterpret_cast<__m64 *>(z + slot_of[m]), lo);
            _mm_storeh_pi(reinterpret_cast<__m64 *>(z + slot_of[m + 1]), lo);
            _mm_storel_pi(reinterpret_cast<__m64 *>(z + slot_of[m + 2]), hi);
            _mm_storeh_pi(reinterpret_cast<__m64 *>(z + slot_of[m + 3]), hi);
        }
    }
    for (; m < h; m++) {
        const NXComplexFloat a = {src[(n - 1 - 2 * m) * st], src[2 * m * st]};
        z[slot_of[m]] = cmul(a, exp[h + m]);
    }

    s->fn[0](&s->sub[0], z, z, sizeof(NXComplexFloat));

    // Four mirrored pairs at a time while the two runs stay apart.
    const __m256 neg_re = _mm256_castsi256_ps(_mm256_setr_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0));
    int q = 0;
    for (; 2 * q + 8 <= h; q += 4) {
        const int p = h - 4 - q;
        const __m256 uq = cmul4(_mm256_loadu_ps(dst + 2 * q), _mm256_loadu_ps(expf + 2 * q));
        const __m256 up = cmul4(_mm256_loadu_ps(dst + 2 * p), _mm256_loadu_ps(expf + 2 * p));
        const __m256 nq = _mm256_xor_ps(uq, neg_re), np = _mm256_xor_ps(up, neg_re);
        // (-uq.re, up.im) pairs the q side with its mirror, and back.
        _mm256_storeu_ps(dst + 2 * q, _mm256_blend_ps(nq, reverse4(up), 0xaa));
        _mm256_storeu_ps(dst + 2 * p, _mm256_blend_ps(np, reverse4(uq), 0xaa));
    }
    for (; q <= h - 1 - q; q++) {
        const int p = h - 1 - q;
        const NXComplexFloat uq = cmul(z[q], exp[h + q]);
        const NXComplexFloat up = cmul(z[p], exp[h + p]);
        dst[2 * q] = -uq.re;
        dst[2 * q + 1] = up.im;
        dst[2 * p] = -up.re;
        dst[2 * p + 1] = uq.im;
    }
    _mm256_zeroupper();
}

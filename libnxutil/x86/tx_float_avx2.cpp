// The AVX2 kernels: the split radix, the 15-point and
// prime-factor 15 x M FFTs and the inverse MDCT. Every row using them also
// requires FMA3 (checked by their inits).
#include "libnxutil/tx_fft_odd_template.h"
#include "libnxutil/x86/tx_float_fma.h"
#include "libnxutil/x86/tx_float_sr.h"
#include "libnxutil/x86/tx_float_x86.h"

namespace {

using Ops = TXOpsFma<>;


// Slot s of a 15-point block holds prime-factor position kSlot[s] (the
// order the inits leave in the maps).
constexpr int kSlot[15] = {1, 2, 0, 4, 7, 10, 13, 5, 8, 11, 14, 3, 6, 9, 12};

template <typename Out> inline void fft15_slots(Out &&out, const NXComplexFloat *slot)
{
    NXComplexFloat pf[15];
    for (int i = 0; i < 15; i++)
        pf[kSlot[i]] = slot[i];
    dft15<float>(out, pf, 1);
}

void fft15_strided(void *out, const NXComplexFloat *slot, ptrdiff_t stride)
{
    const TXStrided<float> dst(out, stride);
    fft15_slots([&](int k) -> NXComplexFloat & { return dst[k]; }, slot);
}

template <bool Gather> void pfa_15xm(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    const int n = s->len;
    const int m = s->sub[0].len;
    const int32_t *in_map = s->map;
    const int32_t *sub_map = s->sub[0].map;
    const NXComplexFloat *src = static_cast<const NXComplexFloat *>(in);
    NXComplexFloat *tmp = static_cast<NXComplexFloat *>(s->tmp);

    for (int j = 0; j < m; j++) {
        // Straight into prime-factor order: one copy per input, not two.
        NXComplexFloat pf[15];
        for (int i = 0; i < 15; i++)
            pf[kSlot[i]] = Gather ? src[in_map[15 * j + i]] : src[15 * j + i];
        NXComplexFloat *col = tmp + sub_map[j];
        dft15<float>([&](int k) -> NXComplexFloat & { return col[k * m]; }, pf, 1);
    }
    for (int k = 0; k < 15; k++)
        s->fn[0](&s->sub[0], tmp + k * m, tmp + k * m, sizeof(NXComplexFloat));

    const int32_t *out_map = s->map + n;
    const TXStrided<float> dst(out, stride);
    for (int i = 0; i < n; i++)
        dst[i] = tmp[out_map[i]];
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
    const NXComplexFloat *src = static_cast<const NXComplexFloat *>(in);
    NXComplexFloat slot[15];
    for (int i = 0; i < 15; i++)
        slot[i] = src[s->map[i]];
    fft15_strided(out, slot, stride);
}

void kr_tx_fft15_ns_float_avx2(NXTXContext *, void *out, void *in, ptrdiff_t stride)
{
    NXComplexFloat slot[15];
    for (int i = 0; i < 15; i++)
        slot[i] = static_cast<const NXComplexFloat *>(in)[i];
    fft15_strided(out, slot, stride);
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
            alignas(32) NXComplexFloat r[4];
            _mm256_store_ps(reinterpret_cast<float *>(r), prod);
            for (int j = 0; j < 4; j++)
                z[slot_of[m + j]] = r[j];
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

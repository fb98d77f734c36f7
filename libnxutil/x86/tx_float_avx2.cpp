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
        NXComplexFloat slot[15];
        for (int i = 0; i < 15; i++)
            slot[i] = Gather ? src[in_map[15 * j + i]] : src[15 * j + i];
        NXComplexFloat *col = tmp + sub_map[j];
        fft15_slots([&](int k) -> NXComplexFloat & { return col[k * m]; }, slot);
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
    const int32_t *slot_of = s->map + h;
    const ptrdiff_t st = stride / static_cast<ptrdiff_t>(sizeof(float));

    for (int m = 0; m < h; m++) {
        const NXComplexFloat a = {src[(n - 1 - 2 * m) * st], src[2 * m * st]};
        z[slot_of[m]] = cmul(a, exp[h + m]);
    }

    s->fn[0](&s->sub[0], z, z, sizeof(NXComplexFloat));

    for (int q = 0; q <= h - 1 - q; q++) {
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

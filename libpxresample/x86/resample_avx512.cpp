// AVX-512 filter pair kernel of the engine (fltp): sixteen lanes per fused
// multiply-add, half the instructions of the 256-bit pair kernel.
#include <immintrin.h>

#include "libpxresample/x86/resample_x86.h"

namespace {

#include "libpxresample/resample_walk.h"
#include "libpxresample/x86/resample_table_template.h"

// (lanes 0..7 + lanes 8..15), then four lanes as the 256-bit kernels fold.
inline float hsum16(__m512 v)
{
    // For lanes holding 0 to 15, h becomes 8, 10, up to 22, q becomes 24, 28, 32, 36, s starts
    // with 56 and 64, and the result is 120. The order of additions affects float rounding, so
    // changing it can change the last bits of the output.
    const __m256 h = _mm256_add_ps(_mm512_extractf32x8_ps(v, 0), _mm512_extractf32x8_ps(v, 1));
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    const __m128 s = _mm_add_ps(q, _mm_movehl_ps(q, q));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
}

// Four accumulators per channel over blocks of 64 taps; a last block of 8
// (rows are padded to a multiple of 8) is read under a mask.
inline void dot2_ps512(const float *row, const float *x0, const float *x1, int taps, __m512 *s0,
                       __m512 *s1)
{
    // Rounds up to a multiple of 8, so 20 taps are processed as 24. The padding coefficients have
    // to be zero for the extra samples not to count, and both windows must be readable up to end.
    const int end = (taps + 7) & ~7;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    __m512 a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
    __m512 b0 = _mm512_setzero_ps(), b1 = _mm512_setzero_ps();
    __m512 b2 = _mm512_setzero_ps(), b3 = _mm512_setzero_ps();
    int j = 0;
    // The eight accumulators form independent chains, so one multiply-add need not wait for the
    // one before it.
    for (; j + 64 <= end; j += 64) {
        const __m512 r0 = _mm512_loadu_ps(row + j), r1 = _mm512_loadu_ps(row + j + 16);
        const __m512 r2 = _mm512_loadu_ps(row + j + 32), r3 = _mm512_loadu_ps(row + j + 48);
        a0 = _mm512_fmadd_ps(_mm512_loadu_ps(x0 + j), r0, a0);
        b0 = _mm512_fmadd_ps(_mm512_loadu_ps(x1 + j), r0, b0);
        a1 = _mm512_fmadd_ps(_mm512_loadu_ps(x0 + j + 16), r1, a1);
        b1 = _mm512_fmadd_ps(_mm512_loadu_ps(x1 + j + 16), r1, b1);
        a2 = _mm512_fmadd_ps(_mm512_loadu_ps(x0 + j + 32), r2, a2);
        b2 = _mm512_fmadd_ps(_mm512_loadu_ps(x1 + j + 32), r2, b2);
        a3 = _mm512_fmadd_ps(_mm512_loadu_ps(x0 + j + 48), r3, a3);
        b3 = _mm512_fmadd_ps(_mm512_loadu_ps(x1 + j + 48), r3, b3);
    }
    for (; j < end; j += 16) {
        // Both end and j are multiples of 8, so what remains is either 8 or at least 16. With 72
        // taps the block loop covers 64, and the last pass sees 8 left and takes the low half of
        // the lanes.
        const __mmask16 m = end - j >= 16 ? __mmask16(0xffff) : __mmask16(0x00ff);
        // Masked-out lanes load as zero without touching memory, so a short last pass neither
        // reads beyond end nor adds anything to the upper lanes.
        const __m512 r = _mm512_maskz_loadu_ps(m, row + j);
        a0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, x0 + j), r, a0);
        b0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, x1 + j), r, b0);
    }
    *s0 = _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3));
    *s1 = _mm512_add_ps(_mm512_add_ps(b0, b1), _mm512_add_ps(b2, b3));
}

}  // namespace

int pxr_resample_filter_pair_float_avx512(PXResampleEngine *c, void *dst0, void *dst1,
                                          const void *src0, const void *src1, int n, int update_ctx)
{
    float *out0 = static_cast<float *>(dst0);
    float *out1 = static_cast<float *>(dst1);
    const float *in0 = static_cast<const float *>(src0);
    const float *in1 = static_cast<const float *>(src1);
    const int taps = c->taps;
    // The walk runs once, over the first channel, and its callback computes both outputs. Its
    // handling of update_ctx therefore happens once per pair, not once per channel.
    const int r = walk_positions<float>(c, src0, n, update_ctx,
                                        [&](int i, const float *row, const float *, const float *x, int) {
                                            __m512 s0, s1;
                                            // x points into in0, so x - in0 is the window's offset
                                            // in samples, and the same offset in in1 gives the
                                            // matching window of the second channel.
                                            dot2_ps512(row, x, in1 + (x - in0), taps, &s0, &s1);
                                            out0[i] = hsum16(s0);
                                            out1[i] = hsum16(s1);
                                        });
    // This also clears the upper parts of the 512-bit registers 0 to 15, so later SSE code is not
    // slowed down.
    _mm256_zeroupper();
    return r;
}

void pxr_resample_table_float_avx512(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst,
                                     uint8_t *const *src, int ch_count, int n)
{
    table_kernel<Ps512, 8>(t, taps, pos, dst, src, ch_count, n);
    // The void table kernels need the same cleanup before returning to the caller.
    _mm256_zeroupper();
}

void pxr_resample_table_double_avx512(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst,
                                      uint8_t *const *src, int ch_count, int n)
{
    table_kernel<Pd512, 4>(t, taps, pos, dst, src, ch_count, n);
    _mm256_zeroupper();
}

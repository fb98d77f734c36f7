// AVX float mixing kernels.
#include <immintrin.h>

#include <cstdint>

#include "libpxresample/x86/rematrix_x86.h"

namespace {

// Scales one float plane by a coefficient, or adds two scaled planes, eight lanes at a time. Each
// entry point looks up its coefficients by index, tests the plane addresses together for 32-byte
// alignment, and hands over to the aligned or unaligned instance of one templated loop. The loops
// have no scalar tail, so they rely on the caller for a suitable length.
bool aligned32(const void *a, const void *b = nullptr, const void *c = nullptr)
{
    // An omitted pointer is null and adds no bits to the OR. Addresses ending in 0x20 and 0x10
    // combine to 0x30, which leaves 16 under the mask, so one misaligned plane rules out the
    // aligned body.
    return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b) |
             reinterpret_cast<uintptr_t>(c)) & 31) == 0;
}

// The aligned form may fault on an address that is not a multiple of 32, so it must only be
// reached through the aligned32 test.
template <bool Aligned> __m256 loadf(const float *p)
{
    if constexpr (Aligned)
        return _mm256_load_ps(p);
    return _mm256_loadu_ps(p);
}
template <bool Aligned> void storef(float *p, __m256 v)
{
    if constexpr (Aligned)
        _mm256_store_ps(p, v);
    else
        _mm256_storeu_ps(p, v);
}

template <bool Aligned> void mul_flt(float *out, const float *in, float c, int len)
{
    const __m256 k = _mm256_set1_ps(c);
    // Each pass handles two whole vectors: a len of 20 would still read and write 32 samples.
    for (int i = 0; i < len; i += 16) {
        storef<Aligned>(out + i, _mm256_mul_ps(loadf<Aligned>(in + i), k));
        storef<Aligned>(out + i + 8, _mm256_mul_ps(loadf<Aligned>(in + i + 8), k));
    }
}

template <bool Aligned>
void mix_flt(float *out, const float *a, const float *b, float c1, float c2, int len)
{
    const __m256 k1 = _mm256_set1_ps(c1), k2 = _mm256_set1_ps(c2);
    for (int i = 0; i < len; i += 16)
        for (int j = 0; j < 16; j += 8)
            storef<Aligned>(out + i + j,
                            _mm256_add_ps(_mm256_mul_ps(loadf<Aligned>(a + i + j), k1),
                                          _mm256_mul_ps(loadf<Aligned>(b + i + j), k2)));
}

}  // namespace

void pxr_mix_1_1_flt_avx(void *out, const void *in, void *coeffp, int index, int len)
{
    const float c = static_cast<const float *>(coeffp)[index];
    auto *o = static_cast<float *>(out);
    const auto *a = static_cast<const float *>(in);
    if (aligned32(o, a))
        mul_flt<true>(o, a, c, len);
    else
        mul_flt<false>(o, a, c, len);
}

void pxr_mix_2_1_flt_avx(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                         int index2, int len)
{
    const auto *c = static_cast<const float *>(coeffp);
    auto *o = static_cast<float *>(out);
    const auto *a = static_cast<const float *>(in1);
    const auto *b = static_cast<const float *>(in2);
    if (aligned32(o, a, b))
        mix_flt<true>(o, a, b, c[index1], c[index2], len);
    else
        mix_flt<false>(o, a, b, c[index1], c[index2], len);
}

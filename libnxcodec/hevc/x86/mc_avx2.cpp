// HEVC motion-compensation kernels of the AVX2 level: strips of 32 samples
// at depth 8 and 16 above, and the bi-prediction kernels of those widths.
// The byte and word interleaves, multiply-adds and packs work within each
// 128-bit half; the Row16 layout of the template records where the samples
// then sit, and the stores and the src2 loads swap halves to match.
#include "libnxcodec/hevc/x86/mc_x86.h"
#include "libnxcodec/hevc/x86/mc_x86_template.h"

namespace {

struct HevcAvx2 {
    using V = __m256i;
    static constexpr int kBytes = 32;
    [[gnu::always_inline]] static V load(const void *p)
    {
        return _mm256_loadu_si256(static_cast<const __m256i *>(p));
    }
    [[gnu::always_inline]] static void store(void *p, V v)
    {
        _mm256_storeu_si256(static_cast<__m256i *>(p), v);
    }
    [[gnu::always_inline]] static V zero() { return _mm256_setzero_si256(); }
    [[gnu::always_inline]] static V set16(int v) { return _mm256_set1_epi16(int16_t(v)); }
    [[gnu::always_inline]] static V set32(int v) { return _mm256_set1_epi32(v); }
    [[gnu::always_inline]] static V lo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
    [[gnu::always_inline]] static V hi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
    [[gnu::always_inline]] static V lo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    [[gnu::always_inline]] static V hi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    [[gnu::always_inline]] static V maddubs(V a, V b) { return _mm256_maddubs_epi16(a, b); }
    [[gnu::always_inline]] static V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    [[gnu::always_inline]] static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
    [[gnu::always_inline]] static V adds16(V a, V b) { return _mm256_adds_epi16(a, b); }
    [[gnu::always_inline]] static V add32(V a, V b) { return _mm256_add_epi32(a, b); }
    template <int S>
    [[gnu::always_inline]] static V srai32(V a)
    {
        return S ? _mm256_srai_epi32(a, S) : a;
    }
    template <int S>
    [[gnu::always_inline]] static V slli16(V a)
    {
        return _mm256_slli_epi16(a, S);
    }
    [[gnu::always_inline]] static V packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
    [[gnu::always_inline]] static V shuffle8(V a, V idx) { return _mm256_shuffle_epi8(a, idx); }
    [[gnu::always_inline]] static V halves(__m128i v) { return _mm256_broadcastsi128_si256(v); }
    [[gnu::always_inline]] static V packus16(V a, V b) { return _mm256_packus_epi16(a, b); }
    [[gnu::always_inline]] static V mulhrs(V a, V b) { return _mm256_mulhrs_epi16(a, b); }
    [[gnu::always_inline]] static V max16(V a, V b) { return _mm256_max_epi16(a, b); }
    [[gnu::always_inline]] static V min16(V a, V b) { return _mm256_min_epi16(a, b); }
    // lo = 0..7 | 16..23, hi = 8..15 | 24..31 <-> 0..15, 16..31: the same
    // exchange of halves both ways.
    [[gnu::always_inline]] static void to_order(V &lo, V &hi)
    {
        const V a = _mm256_permute2x128_si256(lo, hi, 0x20);
        hi = _mm256_permute2x128_si256(lo, hi, 0x31);
        lo = a;
    }
    [[gnu::always_inline]] static void from_order(V &lo, V &hi) { to_order(lo, hi); }
    [[gnu::always_inline]] static void vzeroupper() { _mm256_zeroupper(); }
};

using HevcIsa_avx2 = HevcAvx2;

}  // namespace

KR_HEVC_MC_STRIPS_AVX2(KR_HEVC_MC_DEFINE_STRIP)
KR_HEVC_MC_BI_AVX2(KR_HEVC_MC_DEFINE_BI)

// AVX2 vertical writers: the interleaved-chroma writers of nv12/nv21-type
// destinations (eight U/V pairs per step, 32-bit accumulators) and the
// record-array writer of 8-bit planes with its 64-pixel core.
#include <immintrin.h>

#include "libpxscale/x86/scale_x86.h"
#include "libpxscale/x86/vscale_lines.h"

namespace {

// Dither bytes of the U and V accumulators of position i of a step: the
// row in order for U0 V0 .. U3 V3, rotated by 3 for U4 V4 .. U7 V7.
inline int chroma_dither(const uint8_t *dither, int i, int v)
{
    // Positions 0 to 3 read entries 0 to 7 in turn. Position 4 reads (8 + 0 + 3) & 7 = 3 for U and
    // entry 4 for V.
    const int e = i >= 4 ? 3 : 0;
    return dither[(2 * i + v + e) & 7];
}

template <bool VFirst>
void chroma_x(const uint8_t *dither, const int16_t *filter, int taps, const int16_t **u,
              const int16_t **v, uint8_t *dst, int w)
{
    // The width counts U/V pairs, so dst receives 2 * w bytes. Rows shorter than eight pairs skip
    // the vector set-up and go entirely through the scalar loop.
    const int body = w & ~7;
    if (body) {
        int su[8], sv[8];
        for (int i = 0; i < 8; i++) {
            // The final shift is 19, so a dither byte of 64 becomes 1 << 18, exactly one half of
            // an output step. Other values move the rounding point up or down.
            su[i] = chroma_dither(dither, i, 0) << 12;
            sv[i] = chroma_dither(dither, i, 1) << 12;
        }
        const __m256i start_u = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(su));
        const __m256i start_v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sv));
        const __m256i top = _mm256_set1_epi32(255), zero = _mm256_setzero_si256();
        for (int x = 0; x < body; x += 8) {
            __m256i au = start_u, av = start_v;
            for (int j = 0; j < taps; j++) {
                // The coefficient sits in the low word with a zero high word. The samples are
                // sign-extended, so their high word is 0 or -1, and the zero cancels it, leaving
                // the exact signed product. A sign-extended coefficient would go wrong when both
                // are negative: -5 * -2 would give 11 instead of 10.
                const __m256i c = _mm256_set1_epi32(uint16_t(filter[j]));
                const __m256i lu = _mm256_cvtepi16_epi32(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(u[j] + x)));
                const __m256i lv = _mm256_cvtepi16_epi32(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(v[j] + x)));
                au = _mm256_add_epi32(au, _mm256_madd_epi16(lu, c));
                av = _mm256_add_epi32(av, _mm256_madd_epi16(lv, c));
            }
            // A sample of 16384 with a single coefficient of 4096 and dither 64 gives ((1 << 26) +
            // (1 << 18)) >> 19 = 128. The clamp to 0..255 must precede the merge below, or stray
            // high bits would run into the other component's byte.
            au = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(au, 19), zero), top);
            av = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(av, 19), zero), top);
            // The component in the low byte comes first in memory. With U = 10 and V = 20 the nv12
            // order makes 0x140A, stored as 10, 20; VFirst swaps the two.
            const __m256i pairs = VFirst ? _mm256_or_si256(av, _mm256_slli_epi32(au, 8))
                                         : _mm256_or_si256(au, _mm256_slli_epi32(av, 8));
            // Each lane holds at most 0xFFFF, so the unsigned pack changes no value. It works
            // within 128-bit halves, and 0x08 then joins quadwords 0 and 2 into the sixteen output
            // bytes.
            const __m256i words =
                _mm256_permute4x64_epi64(_mm256_packus_epi32(pairs, pairs), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * x),
                             _mm256_castsi256_si128(words));
        }
    }
    // body is a multiple of 8, so x & 7 is the position the pair would have had in a vector step
    // and picks the same dither bytes.
    for (int x = body; x < w; x++) {
        uint32_t au = uint32_t(chroma_dither(dither, x & 7, 0)) << 12;
        uint32_t av = uint32_t(chroma_dither(dither, x & 7, 1)) << 12;
        for (int j = 0; j < taps; j++) {
            // Summing as uint32_t wraps the way the vector adds do, where signed overflow would be
            // undefined.
            au += uint32_t(int32_t(u[j][x]) * filter[j]);
            av += uint32_t(int32_t(v[j][x]) * filter[j]);
        }
        const int cu = int32_t(au) >> 19, cv = int32_t(av) >> 19;
        const uint8_t bu = uint8_t(cu < 0 ? 0 : cu > 255 ? 255 : cu);
        const uint8_t bv = uint8_t(cv < 0 ? 0 : cv > 255 ? 255 : cv);
        dst[2 * x] = VFirst ? bv : bu;
        dst[2 * x + 1] = VFirst ? bu : bv;
    }
    _mm256_zeroupper();
}

// Sixteen pixels per vector, four vectors a step.
void lines_core_64(const int16_t *records, int taps, uint8_t *dst, int x1,
                   const uint8_t *dither, int offset)
{
    const auto *rec = reinterpret_cast<const PXVRecord *>(records);
    int16_t st[16];
    // The same sixteen start values serve every vector of the line, so the dither pattern must
    // repeat within sixteen pixels.
    for (int i = 0; i < 16; i++)
        st[i] = int16_t(lines_start(dither, offset, taps, i));
    const __m256i start = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(st));
    for (int x = 0; x + 64 <= x1; x += 64) {
        __m256i a0 = start, a1 = start, a2 = start, a3 = start;
        // The list ends at the record with a null line, not after taps entries: fill_records drops
        // taps of weight 0, so there can be fewer records than taps. taps is used only for the
        // start values.
        for (const PXVRecord *r = rec; r->line; r++) {
            const __m256i c = _mm256_set1_epi16(r->coeff[0]);
            // offset moves the read position in the source lines; dst is indexed by x alone.
            const int16_t *l = r->line + offset + x;
            auto ld = [&](int k) {
                return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(l + 16 * k));
            };
            // Each product is cut to its high 16 bits before it is summed: 8000 * 4096 gives 500,
            // and the later shift by 3 gives 62. The word adds wrap and do not saturate.
            a0 = _mm256_add_epi16(a0, _mm256_mulhi_epi16(ld(0), c));
            a1 = _mm256_add_epi16(a1, _mm256_mulhi_epi16(ld(1), c));
            a2 = _mm256_add_epi16(a2, _mm256_mulhi_epi16(ld(2), c));
            a3 = _mm256_add_epi16(a3, _mm256_mulhi_epi16(ld(3), c));
        }
        // The pack leaves the quadwords as lo, hi, lo, hi; 0xD8 exchanges the middle two to put
        // the 32 pixels in order.
        auto out = [](__m256i lo, __m256i hi) {
            return _mm256_permute4x64_epi64(
                _mm256_packus_epi16(_mm256_srai_epi16(lo, 3), _mm256_srai_epi16(hi, 3)), 0xD8);
        };
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + x), out(a0, a1));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + x + 32), out(a2, a3));
    }
    _mm256_zeroupper();
}

}  // namespace

void pxs_vscale_nv12_chroma_x_avx2(NXPixelFormat, const uint8_t *dither, const int16_t *filter,
                                   int taps, const int16_t **u, const int16_t **v, uint8_t *dst,
                                   int w)
{
    chroma_x<false>(dither, filter, taps, u, v, dst, w);
}

void pxs_vscale_nv21_chroma_x_avx2(NXPixelFormat, const uint8_t *dither, const int16_t *filter,
                                   int taps, const int16_t **u, const int16_t **v, uint8_t *dst,
                                   int w)
{
    chroma_x<true>(dither, filter, taps, u, v, dst, w);
}

void pxs_vscale_plane_x_lines_avx2(const int16_t *records, int taps, const int16_t **,
                                   uint8_t *dst, int w, const uint8_t *dither, int offset)
{
    if (w <= 0)
        return;
    // The wide core runs only when dst is 16-byte aligned; otherwise wide is 0 and lines_core_8
    // gets the whole row. For an aligned row of w = 200 the split is 0 to 192 and 192 to 200.
    const int wide = reinterpret_cast<uintptr_t>(dst) % 16 ? 0 : w / 64 * 64;
    lines_core_64(records, taps, dst, wide, dither, offset);
    lines_core_8(records, taps, dst, wide, w, dither, offset);
}

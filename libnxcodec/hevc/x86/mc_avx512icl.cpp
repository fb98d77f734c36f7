// HEVC 8-bit luma put kernels of the AVX-512 Ice Lake level. A row piece of
// 16 outputs comes from one unaligned load starting 3 samples left of it:
// two byte permutes gather, for each output, its samples -3..0 and 1..4
// into one 32-bit group each, and two unsigned-by-signed byte dot products
// against taps 0..3 and 4..7 give the 8-tap sum in a 32-bit lane.
//
// Footprints (columns from the block's left, rows from its top, h rows):
// W 4 and 8 read columns -3..12, W 16 -3..28, W 32 -3..44, W 64 -3..76, of
// rows 0..h-1; hv 8 reads columns -3..12 of rows -3..h+3. Each writes
// exactly W int16 per 128-byte row.
//
// GCC 12 warns inside its own AVX-512 intrinsics (their undefined
// pass-through operands), not about anything of this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstring>

#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/x86/mc_x86.h"
#include "libnxcodec/hevc/x86/mc_x86_template.h"
#include "libnxutil/nxassert.h"

namespace {

// Byte b of group j of the two gathers: sample j + b and j + 4 + b of the
// piece's load (which starts at output column -3).
constexpr auto kGather = [] {
    struct {
        alignas(64) uint8_t lo[64], hi[64];
    } t{};
    for (int j = 0; j < 16; j++)
        for (int b = 0; b < 4; b++) {
            t.lo[4 * j + b] = uint8_t(j + b);
            t.hi[4 * j + b] = uint8_t(j + 4 + b);
        }
    return t;
}();

struct Taps {
    __m512i lo, hi;     // taps 0..3 and 4..7 as one 32-bit group each
    __m512i idx_lo, idx_hi;
    explicit Taps(intptr_t frac)
    {
        int32_t a, b;
        std::memcpy(&a, kr_hevc_luma_filters[frac], 4);
        std::memcpy(&b, kr_hevc_luma_filters[frac] + 4, 4);
        lo = _mm512_set1_epi32(a);
        hi = _mm512_set1_epi32(b);
        idx_lo = _mm512_load_si512(kGather.lo);
        idx_hi = _mm512_load_si512(kGather.hi);
    }
};

// The 16 filter sums of one piece whose load is `data` (bytes 0..18 used).
[[gnu::always_inline]] inline __m512i piece(__m512i data, const Taps &t)
{
    const __m512i a = _mm512_permutexvar_epi8(t.idx_lo, data);
    const __m512i b = _mm512_permutexvar_epi8(t.idx_hi, data);
    return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), a, t.lo), b, t.hi);
}

[[gnu::always_inline]] inline __m512i load32(const uint8_t *p)
{
    return _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// The 8 filter sums of a piece of 8 outputs (bytes 0..14 of `data`).
[[gnu::always_inline]] inline __m256i piece8(__m128i data, const Taps &t)
{
    const __m256i d = _mm256_zextsi128_si256(data);
    const __m256i a = _mm256_permutexvar_epi8(_mm512_castsi512_si256(t.idx_lo), d);
    const __m256i b = _mm256_permutexvar_epi8(_mm512_castsi512_si256(t.idx_hi), d);
    const __m256i z = _mm256_setzero_si256();
    return _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(z, a, _mm512_castsi512_si256(t.lo)), b,
                               _mm512_castsi512_si256(t.hi));
}

template <int W>
void put_h(int16_t *dst, const uint8_t *src, ptrdiff_t src_stride, int height, intptr_t mx)
{
    nx_assert2(height >= 1 && mx >= 1 && mx <= 3);
    const Taps t(mx);
    src -= 3;
    do {
        if constexpr (W <= 8) {
            // The sums fit 16 bits (-6120..22440): the low halves are exact.
            const __m128i v = _mm256_cvtepi32_epi16(
                piece8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)), t));
            if constexpr (W == 4)
                _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), v);
            else
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), v);
        } else {
            for (int x = 0; x < W; x += 16)
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + x),
                                    _mm512_cvtepi32_epi16(piece(load32(src + x), t)));
        }
        src += src_stride;
        dst += KR_HEVC_MC_PITCH;
    } while (--height);
    _mm256_zeroupper();
}

// hv, 8 wide. The first-pass sums fit 16 bits, so two rows pack into one
// vector of (row j, row j + 1) pairs for a 16-bit multiply-add into 32
// bits; output row y takes the pairs of rows y - 3, y - 1, y + 1, y + 3, so
// each row adds one new pair to a ring of 8. V >> 6 is narrowed with
// signed saturation (the (2, 2) extremes reach 33150; 32767 is what the
// portable put and the other levels store).
void put_hv8(int16_t *dst, const uint8_t *src, ptrdiff_t src_stride, int height, intptr_t mx,
             intptr_t my)
{
    nx_assert2(height >= 1 && mx >= 1 && mx <= 3 && my >= 1 && my <= 3);
    const Taps t(mx);
    const int8_t *f = kr_hevc_luma_filters[my];
    __m256i k[4];
    for (int j = 0; j < 4; j++)
        k[j] = _mm256_set1_epi32((f[2 * j] & 0xffff) | (f[2 * j + 1] * 65536));
    auto row = [&](const uint8_t *p) __attribute__((always_inline)) {
        return piece8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 3)), t);
    };
    auto pair = [](__m256i a, __m256i b) __attribute__((always_inline)) {
        return _mm256_mask_blend_epi16(0xAAAA, a, _mm256_slli_epi32(b, 16));
    };
    // Pair of rows (j, j + 1) in slot (j + 3) % 8 of the ring.
    __m256i q[8];
    src -= 3 * src_stride;
    __m256i last = row(src);
    for (int j = -3; j < 3; j++) {
        src += src_stride;
        const __m256i r = row(src);
        q[(j + 3) & 7] = pair(last, r);
        last = r;
    }
    src += src_stride;  // row 4 of the first output
    hevc_rows<8>(height, [&](auto phase) __attribute__((always_inline)) {
        constexpr int P = decltype(phase)::value;
        const __m256i r = row(src);
        q[(P + 6) & 7] = pair(last, r);
        last = r;
        __m256i v = _mm256_madd_epi16(q[P & 7], k[0]);
        v = _mm256_add_epi32(v, _mm256_madd_epi16(q[(P + 2) & 7], k[1]));
        v = _mm256_add_epi32(v, _mm256_madd_epi16(q[(P + 4) & 7], k[2]));
        v = _mm256_add_epi32(v, _mm256_madd_epi16(q[(P + 6) & 7], k[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst),
                         _mm256_cvtsepi32_epi16(_mm256_srai_epi32(v, 6)));
        src += src_stride;
        dst += KR_HEVC_MC_PITCH;
    });
    _mm256_zeroupper();
}

}  // namespace

#define DEFINE_H(dir, w)                                                                      \
    void KR_HEVC_MC_PUT_AVX512ICL_NAME(dir, w)(int16_t *dst, const uint8_t *src,               \
                                               ptrdiff_t src_stride, int height, intptr_t mx, \
                                               intptr_t, int)                                 \
    {                                                                                         \
        put_h<w>(dst, src, src_stride, height, mx);                                           \
    }
DEFINE_H(h, 4)
DEFINE_H(h, 8)
DEFINE_H(h, 16)
DEFINE_H(h, 32)
DEFINE_H(h, 64)

void KR_HEVC_MC_PUT_AVX512ICL_NAME(hv, 8)(int16_t *dst, const uint8_t *src, ptrdiff_t src_stride,
                                          int height, intptr_t mx, intptr_t my, int)
{
    put_hv8(dst, src, src_stride, height, mx, my);
}

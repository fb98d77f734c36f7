// SSSE3 noise-shaping basis kernels: the basis times scale / 1024, rounded,
// is one rounded high multiply by scale * 32 while |scale| < 1024.
#include <immintrin.h>

#include <cstring>

#include "libnxcodec/mpegvideo/mpegvideoencdsp.h"
#include "libnxcodec/mpegvideo/x86/mpegvideoencdsp_x86.h"

namespace {

// Scores and applies scaled basis functions on 64-coefficient blocks, and pads picture edges. Both
// basis kernels pass scale * 32 to the rounded high multiply here, which divides by 32768: basis
// 100 at scale 512 gives 100 * 16384 / 32768 = 50. Edge drawing runs separately from them: it
// widens every row first and then copies the widened outer rows up and down.
__m128i scaled_basis(const int16_t *basis, __m128i scale32)
{
    return _mm_mulhrs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(basis)), scale32);
}

} // namespace

// The weighted term stays in 16 bits and the squares of four coefficients
// are summed before each shift, so the score is close to, not equal to, the
// portable one.
int kr_encdsp_try_basis_ssse3(const int16_t *rem, const int16_t *weight, const int16_t *basis,
                              int scale)
{
    const __m128i s32 = _mm_set1_epi16((int16_t)(scale * 32));
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16) {
        __m128i sq[2];
        for (int k = 0; k < 2; k++) {
            const int o = i + 8 * k;
            __m128i b = _mm_add_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(rem + o)),
                scaled_basis(basis + o, s32));
            b = _mm_srai_epi16(b, 6);
            const __m128i t =
                _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(weight + o)), b);
            // Squares eight terms and adds them in pairs, so four 32-bit sums come out per vector.
            sq[k] = _mm_madd_epi16(t, t);
        }
        acc = _mm_add_epi32(acc, _mm_srli_epi32(_mm_add_epi32(sq[0], sq[1]), 4));
    }
    acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
    acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
    return (int)((unsigned)_mm_cvtsi128_si32(acc) >> 2);
}

void kr_encdsp_add_basis_ssse3(int16_t *rem, const int16_t *basis, int scale)
{
    // At 1024 the factor scale * 32 would be 32768, one more than int16_t holds, so such scales go
    // to the portable function.
    if (scale >= 1024 || scale <= -1024) {
        kr_encdsp_add_basis(rem, basis, scale);
        return;
    }
    const __m128i s32 = _mm_set1_epi16((int16_t)(scale * 32));
    for (int i = 0; i < 64; i += 8) {
        __m128i *rp = reinterpret_cast<__m128i *>(rem + i);
        _mm_storeu_si128(rp, _mm_add_epi16(_mm_loadu_si128(rp), scaled_basis(basis + i, s32)));
    }
}

namespace {

// The first byte of v in every lane.
__m128i broadcast(uint8_t v)
{
    return _mm_shuffle_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

// Writes exactly W bytes, so that the right edge of one row can't spill into the memory after it.
// The 4-byte case uses memcpy because p need not be aligned.
template <int W>
void store_edge(uint8_t *p, __m128i v)
{
    if constexpr (W == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    else if constexpr (W == 8)
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
    else {
        const int32_t four = _mm_cvtsi128_si32(v);
        std::memcpy(p, &four, 4);
    }
}

// Copies exactly n bytes: for n = 40, two vectors and then eight single bytes.
void copy_row(uint8_t *dst, const uint8_t *src, int n)
{
    int i = 0;
    for (; i + 16 <= n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
    for (; i < n; i++)
        dst[i] = src[i];
}

template <int W>
void draw_edges_w(uint8_t *buf, ptrdiff_t wrap, int width, int height, int h, int sides)
{
    uint8_t *ptr = buf;
    for (int i = 0; i < height; i++, ptr += wrap) {
        // The side edges are drawn on every row whatever the value of sides, which governs just
        // the top and bottom.
        store_edge<W>(ptr - W, broadcast(ptr[0]));
        store_edge<W>(ptr + width, broadcast(ptr[width - 1]));
    }
    // Both row pointers start W bytes left of the picture, so the copies below carry the finished
    // side edges along and fill the corners. The side loop must therefore run first.
    uint8_t *const first = buf - W;
    uint8_t *const last = buf + (height - 1) * wrap - W;
    if (sides & KR_EDGE_TOP)
        for (int i = 1; i <= h; i++)
            copy_row(first - i * wrap, first, width + 2 * W);
    if (sides & KR_EDGE_BOTTOM)
        for (int i = 1; i <= h; i++)
            copy_row(last + i * wrap, last, width + 2 * W);
}

} // namespace

// Any w other than 16 or 8 is drawn as 4. The buffer needs that many writable bytes on both sides
// of each row, and h writable rows beyond each edge named in sides.
void kr_encdsp_draw_edges_ssse3(uint8_t *buf, ptrdiff_t wrap, int width, int height, int w, int h,
                                int sides)
{
    if (w == 16)
        draw_edges_w<16>(buf, wrap, width, height, h, sides);
    else if (w == 8)
        draw_edges_w<8>(buf, wrap, width, height, h, sides);
    else
        draw_edges_w<4>(buf, wrap, width, height, h, sides);
}

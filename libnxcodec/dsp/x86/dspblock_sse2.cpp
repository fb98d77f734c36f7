// SSE-class members of the block, byte-swap and pixel-block tables.
#include <immintrin.h>

#include <cassert>

#include "libnxcodec/dsp/bswapdsp.h"
#include "libnxcodec/dsp/x86/dspblock_x86.h"

namespace {

// Clears blocks, fills rows, swaps the bytes of 32-bit words and widens or subtracts 8x8 pixel
// blocks, 16 bytes at a time. The swap checks both pointers once and then runs a loop compiled for
// aligned or unaligned access. The clears and the pixel-block functions use aligned stores, so
// their coefficient blocks must lie on a 16-byte boundary.
void zero_bytes(int16_t *p, int vectors)
{
    assert((reinterpret_cast<uintptr_t>(p) & 15) == 0);
    const __m128 z = _mm_setzero_ps();
    float *f = reinterpret_cast<float *>(p);
    for (int i = 0; i < vectors; i++)
        _mm_store_ps(f + 4 * i, z);
}

__m128i swap32(__m128i v)
{
    // Exchange the 16-bit halves of each word, then the bytes of each half.
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
    // Bytes 1 2 3 4 arrive here as 3 4 1 2 and leave as 4 3 2 1.
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

template <bool Aligned>
__m128i load(const uint32_t *p)
{
    if constexpr (Aligned)
        return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
    else
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

template <bool Aligned>
void store(uint32_t *p, __m128i v)
{
    if constexpr (Aligned)
        _mm_store_si128(reinterpret_cast<__m128i *>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

template <bool Aligned>
void swap32_run(uint32_t *dst, const uint32_t *src, int count)
{
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i a = load<Aligned>(src + i), b = load<Aligned>(src + i + 4);
        store<Aligned>(dst + i, swap32(a));
        store<Aligned>(dst + i + 4, swap32(b));
    }
    // At most seven words remain, so bit 2 of count tells whether another full vector fits.
    if (count & 4) {
        store<Aligned>(dst + i, swap32(load<Aligned>(src + i)));
        i += 4;
    }
    // The last zero to three words go singly, so nothing past count is read or written.
    for (; i < count; i++)
        kr_swap32_buffer(dst + i, src + i, 1);
}

} // namespace

void kr_zero_block_sse(int16_t *block)
{
    zero_bytes(block, 8);
}

void kr_zero_six_blocks_sse(int16_t *blocks)
{
    // 48 stores of 16 bytes cover six blocks of 128 bytes.
    zero_bytes(blocks, 48);
}

void kr_fill_rows_16_sse2(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h)
{
    fill_rows_x86<16>(dst, value, stride, h);
}

void kr_fill_rows_8_sse2(uint8_t *dst, uint8_t value, ptrdiff_t stride, int h)
{
    fill_rows_x86<8>(dst, value, stride, h);
}

void kr_swap32_buffer_sse2(uint32_t *dst, const uint32_t *src, int count)
{
    // A negative count could still have bit 2 set and trigger the four-word step.
    if (count <= 0)
        return;
    // OR-ing the addresses leaves the low four bits clear only if both are multiples of 16.
    if (((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & 15) == 0)
        swap32_run<true>(dst, src, count);
    else
        swap32_run<false>(dst, src, count);
}

void kr_fetch_block_8_sse2(int16_t *block, const uint8_t *pixels, ptrdiff_t stride)
{
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; r++) {
        // Reads just the eight pixels of the row, at any alignment.
        const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(pixels + r * stride));
        _mm_store_si128(reinterpret_cast<__m128i *>(block + 8 * r), _mm_unpacklo_epi8(p, zero));
    }
}

void kr_diff_block_8_sse2(int16_t *block, const uint8_t *s1, const uint8_t *s2, ptrdiff_t stride)
{
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; r++) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s1 + r * stride));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s2 + r * stride));
        // Both sides are widened before subtracting, so the full range -255..255 fits the signed
        // 16-bit result.
        _mm_store_si128(reinterpret_cast<__m128i *>(block + 8 * r),
                        _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)));
    }
}

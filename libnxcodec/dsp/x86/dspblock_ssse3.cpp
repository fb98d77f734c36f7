// SSSE3 byte swap.
#include <immintrin.h>

#include "libnxcodec/dsp/bswapdsp.h"
#include "libnxcodec/dsp/x86/dspblock_x86.h"

namespace {

// Reverses the bytes of 32-bit words with one shuffle per vector. The entry point drops empty
// counts and picks the aligned or unaligned form of the loop; what is left after eight-word steps
// goes as 4, 2 and 1 words.
template <bool Aligned>
void swap_run(uint32_t *dst, const uint32_t *src, int count)
{
    // Each entry names the source byte for that place: result byte 0 comes from byte 3, byte 4
    // from byte 7.
    const __m128i order = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    auto ld = [](const uint32_t *p) {
        if constexpr (Aligned)
            return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
        else
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    };
    auto st = [](uint32_t *p, __m128i v) {
        if constexpr (Aligned)
            _mm_store_si128(reinterpret_cast<__m128i *>(p), v);
        else
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    };
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i a = ld(src + i), b = ld(src + i + 4);
        st(dst + i, _mm_shuffle_epi8(a, order));
        st(dst + i + 4, _mm_shuffle_epi8(b, order));
    }
    if (count & 4) {
        st(dst + i, _mm_shuffle_epi8(ld(src + i), order));
        i += 4;
    }
    if (count & 2) {
        // The 8-byte load and store touch exactly the two words left.
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + i));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + i), _mm_shuffle_epi8(v, order));
        i += 2;
    }
    if (count & 1)
        kr_swap32_buffer(dst + i, src + i, 1);
}

} // namespace

void kr_swap32_buffer_ssse3(uint32_t *dst, const uint32_t *src, int count)
{
    // The tail steps test bits of count, which a negative value would also have set.
    if (count <= 0)
        return;
    // One misaligned pointer is enough to send both through the unaligned form.
    if (((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & 15) == 0)
        swap_run<true>(dst, src, count);
    else
        swap_run<false>(dst, src, count);
}

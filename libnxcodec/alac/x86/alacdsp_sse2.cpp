// SSE2 extra-bit merges of the ALAC decoder: 8 samples a step, a step even
// for a length of 0 (the buffers are padded for it).
#include <emmintrin.h>

#include "libnxcodec/alac/x86/alacdsp_x86.h"

namespace {

inline void merge_one(int32_t *buf, const int32_t *extra, int extra_bits, int len)
{
    const __m128i sh = _mm_cvtsi32_si128(extra_bits);
    int i = 0;
    do {
        auto *b = reinterpret_cast<__m128i *>(buf + i);
        const auto *e = reinterpret_cast<const __m128i *>(extra + i);
        _mm_store_si128(b, _mm_or_si128(_mm_sll_epi32(_mm_load_si128(b), sh),
                                        _mm_load_si128(e)));
        _mm_store_si128(b + 1, _mm_or_si128(_mm_sll_epi32(_mm_load_si128(b + 1), sh),
                                            _mm_load_si128(e + 1)));
        i += 8;
    } while (i < len);
}

} // namespace

void kr_alac_merge_extra_bits_mono_sse2(int32_t *buffer[2], int32_t *extra[2], int extra_bits,
                                        int, int len)
{
    merge_one(buffer[0], extra[0], extra_bits, len);
}

void kr_alac_merge_extra_bits_stereo_sse2(int32_t *buffer[2], int32_t *extra[2],
                                          int extra_bits, int, int len)
{
    merge_one(buffer[0], extra[0], extra_bits, len);
    merge_one(buffer[1], extra[1], extra_bits, len);
}

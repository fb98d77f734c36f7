// SSSE3 bulk kernels of the sample-format converters: two-channel splits of
// s16 with one byte shuffle in place of three stages of word interleaving.
#include <tmmintrin.h>

#include "libpxresample/x86/audioconvert_x86.h"

namespace {

#include "libpxresample/x86/audioconvert_x86_template.h"

// Even words of a vector to its low half, odd words to its high half.
inline void split_words_ssse3(__m128i a, __m128i b, __m128i &even, __m128i &odd)
{
    const __m128i pattern = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    const __m128i x = _mm_shuffle_epi8(a, pattern), y = _mm_shuffle_epi8(b, pattern);
    even = _mm_unpacklo_epi64(x, y);
    odd = _mm_unpackhi_epi64(x, y);
}

template <bool A>
void split2_16_ssse3(uint8_t *const *out, uint8_t *const *in, int len)
{
    for (int f = 0; f < len; f += 8) {
        __m128i e, o;
        split_words_ssse3(ld<A>(in[0] + 4 * f), ld<A>(in[0] + 4 * f + 16), e, o);
        st<A>(out[0] + 2 * f, e);
        st<A>(out[1] + 2 * f, o);
    }
}

template <bool A, typename G>
void split2_16to32_ssse3(uint8_t *const *out, uint8_t *const *in, int len)
{
    for (int f = 0; f < len; f += 8) {
        __m128i e, o;
        split_words_ssse3(ld<A>(in[0] + 4 * f), ld<A>(in[0] + 4 * f + 16), e, o);
        st<A>(out[0] + 4 * f, G::f(widen_lo(e)));
        st<A>(out[0] + 4 * f + 16, G::f(widen_hi(e)));
        st<A>(out[1] + 4 * f, G::f(widen_lo(o)));
        st<A>(out[1] + 4 * f + 16, G::f(widen_hi(o)));
    }
}

}  // namespace

void pxr_conv_s16p_s16_2ch_ssse3(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split2_16_ssse3<true>, split2_16_ssse3<false>>(out, in, 2, 1, len);
}

void pxr_conv_s32p_s16_2ch_ssse3(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split2_16to32_ssse3<true, Widened>, split2_16to32_ssse3<false, Widened>>(out, in, 2, 1, len);
}

void pxr_conv_fltp_s16_2ch_ssse3(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split2_16to32_ssse3<true, WidenedToFlt>, split2_16to32_ssse3<false, WidenedToFlt>>(out, in, 2, 1, len);
}

// AVX bulk kernels of the sample-format converters: the six- and
// eight-channel kernels in the three-operand encoding, and s32 to float on
// 256-bit vectors.
#include <immintrin.h>

#include "libpxresample/x86/audioconvert_x86.h"

namespace {

#include "libpxresample/x86/audioconvert_x86_template.h"

// Turns 8 samples per vector, two vectors a round, into floats and scales them by 2^-31:
// -2147483648 gives -1.0, 1073741824 gives 0.5, and 2147483647, which rounds up to 2^31 as a
// float, gives 1.0. A selects aligned moves, which fault unless the address is a multiple of 32.
// Work goes in whole blocks of 16, so len = 20 reads and writes 32 samples and the buffers must
// have that room.
template <bool A>
void flt_s32_256(uint8_t *const *out, uint8_t *const *in, int len)
{
    const __m256 scale = _mm256_set1_ps(1.0f / 2147483648.0f);
    const uint8_t *i = in[0];
    uint8_t *o = out[0];
    for (int k = 0; k < len; k += 16) {
        for (int h = 0; h < 2; h++) {
            // Byte offset at 4 bytes a sample: k = 16, h = 1 gives 96.
            const int b = 4 * (k + 8 * h);
            const __m256i x = A ? _mm256_load_si256(reinterpret_cast<const __m256i *>(i + b))
                                : _mm256_loadu_si256(reinterpret_cast<const __m256i *>(i + b));
            const __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(x), scale);
            if (A)
                _mm256_store_ps(reinterpret_cast<float *>(o + b), y);
            else
                _mm256_storeu_ps(reinterpret_cast<float *>(o + b), y);
        }
    }
}

}  // namespace

// The template header sits inside this file's anonymous namespace, so this interleave32 is a
// separate build from the one in the SSE2 file, and AVX code cannot end up behind an SSE2 kernel.
void pxr_conv_s32_s32p_6ch_avx(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 6, Copy32>, interleave32<false, 6, Copy32>>(out, in, 1, 6, len);
}

void pxr_conv_s32p_s32_6ch_avx(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split32<true, 6, Copy32>, split32<false, 6, Copy32>>(out, in, 6, 1, len);
}

void pxr_conv_flt_s32p_6ch_avx(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 6, S32ToFlt>, interleave32<false, 6, S32ToFlt>>(out, in, 1, 6, len);
}

void pxr_conv_s32_fltp_6ch_avx(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 6, FltToS32>, interleave32<false, 6, FltToS32>>(out, in, 1, 6, len);
}

void pxr_conv_fltp_s32_6ch_avx(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split32<true, 6, S32ToFlt>, split32<false, 6, S32ToFlt>>(out, in, 6, 1, len);
}

void pxr_conv_s32p_flt_6ch_avx(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split32<true, 6, FltToS32>, split32<false, 6, FltToS32>>(out, in, 6, 1, len);
}

void pxr_conv_s32_s32p_8ch_avx(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 8, Copy32>, interleave32<false, 8, Copy32>>(out, in, 1, 8, len);
}

void pxr_conv_flt_s32p_8ch_avx(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 8, S32ToFlt>, interleave32<false, 8, S32ToFlt>>(out, in, 1, 8, len);
}

void pxr_conv_s32_fltp_8ch_avx(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 8, FltToS32>, interleave32<false, 8, FltToS32>>(out, in, 1, 8, len);
}

void pxr_conv_flt_s32_avx(uint8_t *const *out, uint8_t *const *in, int len)
{
    // OR-ing the addresses keeps a low bit set in either, so the aligned body runs only when both
    // are multiples of 32.
    if (!((reinterpret_cast<uintptr_t>(out[0]) | reinterpret_cast<uintptr_t>(in[0])) & 31))
        flt_s32_256<true>(out, in, len);
    else
        flt_s32_256<false>(out, in, len);
    // Clears the upper register halves after either body, since legacy SSE code that follows could
    // otherwise run slower.
    _mm256_zeroupper();
}

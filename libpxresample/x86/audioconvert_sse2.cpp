// SSE and SSE2 bulk kernels of the sample-format converters: s16, s32 and
// float within one layout, and interleaving and splitting of 2, 6 and 8
// channels.
#include <emmintrin.h>

#include "libpxresample/x86/audioconvert_x86.h"

namespace {

#include "libpxresample/x86/audioconvert_x86_template.h"

}  // namespace

// The kernels within one layout see a single buffer on each side, hence the counts 1, 1 given to
// pick_body. Planar audio therefore needs one call per plane, and for packed audio len has to
// count the samples of all channels together.
void pxr_conv_s32_s16_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    // The true and false variants are the same loop built twice, and pick_body chooses between
    // them for the call. The second template argument is the step that finishes each vector, so
    // the s16 to s32 and s16 to float kernels share one loop and differ only in Widened or
    // WidenedToFlt.
    pick_body<same16to32_k<true, Widened>, same16to32_k<false, Widened>>(out, in, 1, 1, len);
}

void pxr_conv_s16_s32_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<same32to16_k<true, Narrow>, same32to16_k<false, Narrow>>(out, in, 1, 1, len);
}

void pxr_conv_flt_s16_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<same16to32_k<true, WidenedToFlt>, same16to32_k<false, WidenedToFlt>>(out, in, 1, 1, len);
}

// Shares its loop with pxr_conv_s16_s32_sse2; FltToS16 takes the place of Narrow.
void pxr_conv_s16_flt_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<same32to16_k<true, FltToS16>, same32to16_k<false, FltToS16>>(out, in, 1, 1, len);
}

void pxr_conv_flt_s32_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<same32_k<true, S32ToFlt>, same32_k<false, S32ToFlt>>(out, in, 1, 1, len);
}

// Stands in for pxr_conv_s32_flt_avx2 on CPUs without AVX2 or with slow AVX, so both must treat
// the limits alike: there 1.0 and NaN end at 2147483647. A change to FltToS32 has to be repeated
// in s32_flt_256.
void pxr_conv_s32_flt_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<same32_k<true, FltToS32>, same32_k<false, FltToS32>>(out, in, 1, 1, len);
}

// Interleaving kernels write one packed buffer from one plane per channel, hence the counts 1, 2.
// From here on len counts frames, not samples: 8 frames of stereo s16 are 16 bytes from each plane
// and 32 bytes of output.
void pxr_conv_s16_s16p_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave2_16<true>, interleave2_16<false>>(out, in, 1, 2, len);
}

// Also used for float planes, so Copy32 must pass all 32 bits through unchanged; arithmetic on
// them would damage one of the two formats.
void pxr_conv_s32_s32p_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 2, Copy32>, interleave32<false, 2, Copy32>>(out, in, 1, 2, len);
}

// Widening doubles the size: 8 frames take 16 bytes from each plane and fill 64 bytes of output.
void pxr_conv_s32_s16p_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave2_16to32<true, Widened>, interleave2_16to32<false, Widened>>(out, in, 1, 2, len);
}

void pxr_conv_s16_s32p_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave2_32to16<true, Narrow>, interleave2_32to16<false, Narrow>>(out, in, 1, 2, len);
}

void pxr_conv_flt_s32p_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 2, S32ToFlt>, interleave32<false, 2, S32ToFlt>>(out, in, 1, 2, len);
}

void pxr_conv_s32_fltp_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 2, FltToS32>, interleave32<false, 2, FltToS32>>(out, in, 1, 2, len);
}

void pxr_conv_flt_s16p_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave2_16to32<true, WidenedToFlt>, interleave2_16to32<false, WidenedToFlt>>(out, in, 1, 2, len);
}

void pxr_conv_s16_fltp_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave2_32to16<true, FltToS16>, interleave2_32to16<false, FltToS16>>(out, in, 1, 2, len);
}

// Splitting kernels reverse the counts to 2, 1: one packed input, one output plane per channel. On
// CPUs with SSSE3 this one, pxr_conv_s32p_s16_2ch_sse2 and pxr_conv_fltp_s16_2ch_sse2 give way to
// byte-shuffle versions, which must produce the same samples.
void pxr_conv_s16p_s16_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split2_16<true>, split2_16<false>>(out, in, 2, 1, len);
}

void pxr_conv_s32p_s32_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split32<true, 2, Copy32>, split32<false, 2, Copy32>>(out, in, 2, 1, len);
}

void pxr_conv_s32p_s16_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split2_16to32<true, Widened>, split2_16to32<false, Widened>>(out, in, 2, 1, len);
}

// Splits and narrows in one pass, so no intermediate buffer is needed between the two steps.
void pxr_conv_s16p_s32_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split2_32to16<true, Narrow>, split2_32to16<false, Narrow>>(out, in, 2, 1, len);
}

void pxr_conv_fltp_s32_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split32<true, 2, S32ToFlt>, split32<false, 2, S32ToFlt>>(out, in, 2, 1, len);
}

void pxr_conv_s32p_flt_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split32<true, 2, FltToS32>, split32<false, 2, FltToS32>>(out, in, 2, 1, len);
}

void pxr_conv_fltp_s16_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split2_16to32<true, WidenedToFlt>, split2_16to32<false, WidenedToFlt>>(out, in, 2, 1, len);
}

void pxr_conv_s16p_flt_2ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split2_32to16<true, FltToS16>, split2_32to16<false, FltToS16>>(out, in, 2, 1, len);
}

// Chosen on the SSE flag alone, for float as well as s32, since the words are only rearranged. The
// 6 appears twice, as template argument and as input plane count, and the two must agree.
void pxr_conv_s32_s32p_6ch_sse(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 6, Copy32>, interleave32<false, 6, Copy32>>(out, in, 1, 6, len);
}

void pxr_conv_s32p_s32_6ch_sse(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split32<true, 6, Copy32>, split32<false, 6, Copy32>>(out, in, 6, 1, len);
}

// Same interleaving as the plain move above, with S32ToFlt applied to the samples on the way.
void pxr_conv_flt_s32p_6ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 6, S32ToFlt>, interleave32<false, 6, S32ToFlt>>(out, in, 1, 6, len);
}

void pxr_conv_s32_fltp_6ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 6, FltToS32>, interleave32<false, 6, FltToS32>>(out, in, 1, 6, len);
}

// The counts are 6, 1 here: out must hold six plane pointers, while in needs only its first.
void pxr_conv_fltp_s32_6ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split32<true, 6, S32ToFlt>, split32<false, 6, S32ToFlt>>(out, in, 6, 1, len);
}

void pxr_conv_s32p_flt_6ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<split32<true, 6, FltToS32>, split32<false, 6, FltToS32>>(out, in, 6, 1, len);
}

// Needs eight input plane pointers. Like the six-channel move it serves float planes too, and AVX
// replaces it when available.
void pxr_conv_s32_s32p_8ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 8, Copy32>, interleave32<false, 8, Copy32>>(out, in, 1, 8, len);
}

void pxr_conv_flt_s32p_8ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 8, S32ToFlt>, interleave32<false, 8, S32ToFlt>>(out, in, 1, 8, len);
}

void pxr_conv_s32_fltp_8ch_sse2(uint8_t *const *out, uint8_t *const *in, int len)
{
    pick_body<interleave32<true, 8, FltToS32>, interleave32<false, 8, FltToS32>>(out, in, 1, 8, len);
}

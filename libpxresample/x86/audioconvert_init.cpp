// Chooses the x86 bulk kernel of a sample-format converter from the CPU
// flags, the formats and the channel count; blocks ascend by instruction
// set, so a later match replaces an earlier one.
#include "libnxutil/cpu.h"
#include "libpxresample/pxresample_internal.h"
#include "libpxresample/x86/audioconvert_x86.h"

namespace {

// out <- in, both packed or both planar (any channel count).
bool same(NXSampleFormat out, NXSampleFormat in, NXSampleFormat o, NXSampleFormat i)
{
    // The second test needs both sides planar: with o = FLT and i = S16, FLTP from S16P matches
    // there, while FLTP from S16 fails both tests because it also changes the layout.
    return (out == o && in == i) ||
           (out == nx_get_planar_sample_fmt(o) && in == nx_get_planar_sample_fmt(i));
}

}  // namespace

// Writes ac->bulk_kernel only when a line matches; for other formats or channel counts the field
// keeps the value it had on entry, so the caller must have set it before. Each block tests its own
// CPU flag and overwrites the choice of the blocks above. For FLT from S32 with SSE2 and AVX set,
// the SSE2 kernel is stored first and the AVX one replaces it; with AVXSLOW also set, the SSE2 one
// stays.
void pxr_converter_init_x86(PXSampleConverter *ac, NXSampleFormat out, NXSampleFormat in,
                            int channels)
{
    const int flags = nx_get_cpu_flags();
    // Holds back only the two kernels on 256-bit vectors, pxr_conv_flt_s32_avx and
    // pxr_conv_s32_flt_avx2; the six- and eight-channel AVX kernels are taken regardless.
    const bool fast_avx = !(flags & NX_CPU_FLAG_AVXSLOW);
    using F = NXSampleFormat;
    // Exact match, unlike same(): packed and planar variants count as different formats here.
    auto is = [&](F o, F i) { return out == o && in == i; };
    auto set = [&](PXBulkKernel k) { ac->bulk_kernel = k; };

    // One kernel serves both FLT and S32 because only whole 32-bit words change place and no value
    // is converted. Both lines need nothing beyond the SSE flag.
    if (flags & NX_CPU_FLAG_SSE) {
        if (channels == 6 && (is(NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_FLTP) || is(NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S32P)))
            set(pxr_conv_s32_s32p_6ch_sse);
        if (channels == 6 && (is(NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_FLT) || is(NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_S32)))
            set(pxr_conv_s32p_s32_6ch_sse);
    }
    // Within this block a format pair matches at most one line: same() takes pairs of equal
    // layout, the is() lines take pairs that change layout. The order of lines inside the block
    // therefore does not matter, only the order of the blocks.
    if (flags & NX_CPU_FLAG_SSE2) {
        if (same(out, in, NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S16)) set(pxr_conv_s32_s16_sse2);
        if (same(out, in, NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_S32)) set(pxr_conv_s16_s32_sse2);
        if (same(out, in, NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S16)) set(pxr_conv_flt_s16_sse2);
        if (same(out, in, NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLT)) set(pxr_conv_s16_flt_sse2);
        if (same(out, in, NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32)) set(pxr_conv_flt_s32_sse2);
        if (same(out, in, NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLT)) set(pxr_conv_s32_flt_sse2);
        // Sixteen kernels cover all eighteen layout-changing pairs of s16, s32 and float, as the
        // two pure 32-bit moves each serve two pairs.
        if (channels == 2) {
            if (is(NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_S16P)) set(pxr_conv_s16_s16p_2ch_sse2);
            if (is(NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S32P) || is(NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_FLTP))
                set(pxr_conv_s32_s32p_2ch_sse2);
            if (is(NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S16P)) set(pxr_conv_s32_s16p_2ch_sse2);
            if (is(NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_S32P)) set(pxr_conv_s16_s32p_2ch_sse2);
            if (is(NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32P)) set(pxr_conv_flt_s32p_2ch_sse2);
            if (is(NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLTP)) set(pxr_conv_s32_fltp_2ch_sse2);
            if (is(NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S16P)) set(pxr_conv_flt_s16p_2ch_sse2);
            if (is(NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLTP)) set(pxr_conv_s16_fltp_2ch_sse2);
            if (is(NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_S16)) set(pxr_conv_s16p_s16_2ch_sse2);
            if (is(NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_S32) || is(NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_FLT))
                set(pxr_conv_s32p_s32_2ch_sse2);
            if (is(NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_S16)) set(pxr_conv_s32p_s16_2ch_sse2);
            if (is(NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_S32)) set(pxr_conv_s16p_s32_2ch_sse2);
            if (is(NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_S32)) set(pxr_conv_fltp_s32_2ch_sse2);
            if (is(NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_FLT)) set(pxr_conv_s32p_flt_2ch_sse2);
            if (is(NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_S16)) set(pxr_conv_fltp_s16_2ch_sse2);
            if (is(NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_FLT)) set(pxr_conv_s16p_flt_2ch_sse2);
        }
        // Only the pairs that convert values are listed; the plain 32-bit moves for six channels
        // were chosen under the SSE flag above. Six-channel pairs that change layout and involve
        // s16 match nothing in this function.
        if (channels == 6) {
            if (is(NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32P)) set(pxr_conv_flt_s32p_6ch_sse2);
            if (is(NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLTP)) set(pxr_conv_s32_fltp_6ch_sse2);
            if (is(NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_S32)) set(pxr_conv_fltp_s32_6ch_sse2);
            if (is(NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_FLT)) set(pxr_conv_s32p_flt_6ch_sse2);
        }
        // Eight channels are interleaved only: splitting packed input into eight planes matches no
        // line, here or under AVX.
        if (channels == 8) {
            if (is(NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_FLTP) || is(NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S32P))
                set(pxr_conv_s32_s32p_8ch_sse2);
            if (is(NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32P)) set(pxr_conv_flt_s32p_8ch_sse2);
            if (is(NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLTP)) set(pxr_conv_s32_fltp_8ch_sse2);
        }
    }
    // Replaces the SSE2 choice for the three splits that read packed s16; the other two-channel
    // pairs keep their SSE2 kernels.
    if ((flags & NX_CPU_FLAG_SSSE3) && channels == 2) {
        if (is(NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_S16)) set(pxr_conv_s16p_s16_2ch_ssse3);
        if (is(NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_S16)) set(pxr_conv_s32p_s16_2ch_ssse3);
        if (is(NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_S16)) set(pxr_conv_fltp_s16_2ch_ssse3);
    }
    if (flags & NX_CPU_FLAG_AVX) {
        if (fast_avx && same(out, in, NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32)) set(pxr_conv_flt_s32_avx);
        if (channels == 6) {
            if (is(NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_FLTP) || is(NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S32P))
                set(pxr_conv_s32_s32p_6ch_avx);
            if (is(NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_FLT) || is(NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_S32))
                set(pxr_conv_s32p_s32_6ch_avx);
            if (is(NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32P)) set(pxr_conv_flt_s32p_6ch_avx);
            if (is(NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLTP)) set(pxr_conv_s32_fltp_6ch_avx);
            if (is(NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_S32)) set(pxr_conv_fltp_s32_6ch_avx);
            if (is(NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_FLT)) set(pxr_conv_s32p_flt_6ch_avx);
        }
        if (channels == 8) {
            if (is(NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_FLTP) || is(NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S32P))
                set(pxr_conv_s32_s32p_8ch_avx);
            if (is(NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S32P)) set(pxr_conv_flt_s32p_8ch_avx);
            if (is(NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLTP)) set(pxr_conv_s32_fltp_8ch_avx);
        }
    }
    // No AVX block line handles this direction, so what gets replaced here is
    // pxr_conv_s32_flt_sse2, which also remains the choice when AVXSLOW is set.
    if ((flags & NX_CPU_FLAG_AVX2) && fast_avx && same(out, in, NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLT))
        set(pxr_conv_s32_flt_avx2);
}

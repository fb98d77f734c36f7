// x86 step of the H.264 DSP set-up: tests in ascending instruction-set
// order, each on its own flag; the last passing test decides a slot.
#include "libnxcodec/h264/h264dsp.h"
#include "libnxcodec/h264/x86/h264dsp_x86.h"
#include "libnxutil/cpu.h"

namespace {

// Fills a table of function pointers with x86 routines chosen by CPU flags, bit depth and chroma
// format. Control enters at kr_h264dsp_setup_x86, which hands over to setup8 or setup10; these
// assign slots one by one or through macros that paste an instruction-set name onto the member
// names. The flag tests are separate ifs, not an else chain, so a later block overwrites an
// earlier choice and their order matters. A slot that no passing test assigns keeps what the table
// held before the call.
#define KR_H264_SET_DEBLOCK8(c, level, chroma422)                                                  \
    do {                                                                                           \
        (c)->deblock_luma_horizontal_edge = kr_h264dsp_deblock_luma_v_##level;                     \
        (c)->deblock_luma_vertical_edge = kr_h264dsp_deblock_luma_h_##level;                       \
        (c)->deblock_luma_vertical_edge_mbaff = kr_h264dsp_deblock_luma_h_mbaff_##level;           \
        (c)->deblock_luma_intra_horizontal_edge = kr_h264dsp_deblock_luma_intra_v_##level;         \
        (c)->deblock_luma_intra_vertical_edge = kr_h264dsp_deblock_luma_intra_h_##level;           \
        (c)->deblock_luma_vertical_edges = kr_h264dsp_deblock_luma_mb_h_##level;                   \
        (c)->deblock_luma_horizontal_edges = kr_h264dsp_deblock_luma_mb_v_##level;                 \
        (c)->deblock_chroma_horizontal_edge = kr_h264dsp_deblock_chroma_v_##level;                 \
        (c)->deblock_chroma_vertical_edge =                                                        \
            (chroma422) ? kr_h264dsp_deblock_chroma422_h_##level : kr_h264dsp_deblock_chroma_h_##level; \
        (c)->deblock_chroma_intra_horizontal_edge = kr_h264dsp_deblock_chroma_intra_v_##level;     \
        (c)->deblock_chroma_intra_vertical_edge = (chroma422)                                      \
                                                      ? kr_h264dsp_deblock_chroma422_intra_h_##level \
                                                      : kr_h264dsp_deblock_chroma_intra_h_##level; \
        (c)->deblock_chroma_pair_horizontal_edge = kr_h264dsp_deblock_chroma_pair_v_##level;       \
        (c)->deblock_chroma_pair_intra_horizontal_edge = kr_h264dsp_deblock_chroma_pair_intra_v_##level; \
        if (!(chroma422)) {                                                                        \
            (c)->deblock_chroma_pair_vertical_edge = kr_h264dsp_deblock_chroma_pair_h_##level;     \
            (c)->deblock_chroma_pair_intra_vertical_edge = kr_h264dsp_deblock_chroma_pair_intra_h_##level; \
            (c)->deblock_chroma_vertical_edges = kr_h264dsp_deblock_chroma_mb_h_##level;           \
            (c)->deblock_chroma_horizontal_edges = kr_h264dsp_deblock_chroma_mb_v_##level;         \
        }                                                                                          \
    } while (0)

// Sets seven slots, fewer than the 8-bit macro: the MBAFF, whole-macroblock, chroma-pair and
// vertical intra chroma slots are left as they were. Here too the v members go to horizontal-edge
// slots and the h members to vertical-edge ones, because the letter gives the direction of
// filtering, which runs across the edge.
#define KR_H264_SET_DEBLOCK10(c, level, chroma422)                                                 \
    do {                                                                                           \
        (c)->deblock_luma_horizontal_edge = kr_h264dsp_deblock_luma_v_10_##level;                  \
        (c)->deblock_luma_vertical_edge = kr_h264dsp_deblock_luma_h_10_##level;                    \
        (c)->deblock_luma_intra_horizontal_edge = kr_h264dsp_deblock_luma_intra_v_10_##level;      \
        (c)->deblock_luma_intra_vertical_edge = kr_h264dsp_deblock_luma_intra_h_10_##level;        \
        (c)->deblock_chroma_horizontal_edge = kr_h264dsp_deblock_chroma_v_10_##level;              \
        (c)->deblock_chroma_vertical_edge = (chroma422) ? kr_h264dsp_deblock_chroma422_h_10_##level \
                                                        : kr_h264dsp_deblock_chroma_h_10_##level;  \
        (c)->deblock_chroma_intra_horizontal_edge = kr_h264dsp_deblock_chroma_intra_v_10_##level;  \
    } while (0)

void setup8(KRH264DSPFuncs *c, int flags, bool chroma422)
{
    // The one x86 choice for this slot at depth 8 with chroma422 set: the SSE2 and AVX2 steps
    // below skip the slot in that case, so this pointer survives them.
    if ((flags & NX_CPU_FLAG_MMX) && chroma422)
        c->chroma_transform4x4_add = kr_h264dsp_idct4_add_chroma422_mmx;
    // Index 2 of the weight arrays is the 4-wide block, after 16 at index 0 and 8 at index 1. No
    // later step of this function touches these three slots, so they hold on newer processors too.
    if (flags & NX_CPU_FLAG_MMXEXT) {
        c->weight_pixels[2] = kr_h264dsp_weight4_mmxext;
        c->biweight_pixels[2] = kr_h264dsp_biweight4_mmxext;
        c->transform8x8_dc_add = kr_h264dsp_idct8_dc_add_mmxext;
    }
    if (flags & NX_CPU_FLAG_SSE2) {
        c->weight_pixels[0] = kr_h264dsp_weight16_sse2;
        c->weight_pixels[1] = kr_h264dsp_weight8_sse2;
        c->biweight_pixels[0] = kr_h264dsp_biweight16_sse2;
        c->biweight_pixels[1] = kr_h264dsp_biweight8_sse2;
        // The macro tests chroma422 itself: when it is set, the vertical chroma edges get the
        // 4:2:2 members, and the vertical pair slots and both macroblock chroma slots are not
        // assigned.
        KR_H264_SET_DEBLOCK8(c, sse2, chroma422);
        c->transform4x4_add = kr_h264dsp_idct4_add_sse2;
        c->transform8x8_add = kr_h264dsp_idct8_add_sse2;
        c->transform4x4_dc_add = kr_h264dsp_idct4_dc_add_sse2;
        c->luma_transform4x4_add = kr_h264dsp_idct4_add_luma16_sse2;
        c->luma_transform8x8_add = kr_h264dsp_idct8_add_luma4_sse2;
        // Without this guard the non-4:2:2 loop would replace the 4:2:2 member installed by the
        // MMX test.
        if (!chroma422)
            c->chroma_transform4x4_add = kr_h264dsp_idct4_add_chroma_sse2;
        c->luma_transform4x4_add_intra = kr_h264dsp_idct4_add_luma16_intra_sse2;
        c->luma_dc_dequant_transform = kr_h264dsp_dequant_idct_luma_dc_sse2;
    }
    // Replaces just the two wider bi-weights; the plain weights and the 4-wide bi-weight stay as
    // set above.
    if (flags & NX_CPU_FLAG_SSSE3) {
        c->biweight_pixels[0] = kr_h264dsp_biweight16_ssse3;
        c->biweight_pixels[1] = kr_h264dsp_biweight8_ssse3;
    }
    // Replaces every deblocking slot of the SSE2 step but only two transforms, so the full 8x8
    // transform and the luma loops remain SSE2 unless the AVX2 test passes.
    if (flags & NX_CPU_FLAG_AVX) {
        KR_H264_SET_DEBLOCK8(c, avx, chroma422);
        c->transform4x4_add = kr_h264dsp_idct4_add_avx;
        c->transform4x4_dc_add = kr_h264dsp_idct4_dc_add_avx;
    }
    if (flags & NX_CPU_FLAG_AVX2) {
        // Has to follow the AVX step, whose macro writes this same slot; the horizontal luma edges
        // keep the AVX member.
        c->deblock_luma_vertical_edges = kr_h264dsp_deblock_luma_mb_h_avx2;
        c->luma_transform4x4_add = kr_h264dsp_idct4_add_luma16_avx2;
        c->luma_transform4x4_add_intra = kr_h264dsp_idct4_add_luma16_intra_avx2;
        c->luma_transform8x8_add = kr_h264dsp_idct8_add_luma4_avx2;
        if (!chroma422)
            c->chroma_transform4x4_add = kr_h264dsp_idct4_add_chroma_avx2;
    }
}

// Covers the transforms that have both an SSE2 and an AVX member at depth 10. The 4x4 DC add is
// left out because setup10 picks it by hand at two levels.
#define KR_H264_SET_TRANSFORM10(c, level, chroma422)                                               \
    do {                                                                                           \
        (c)->transform4x4_add = kr_h264dsp_idct4_add_10_##level;                                   \
        (c)->transform8x8_add = kr_h264dsp_idct8_add_10_##level;                                   \
        (c)->transform8x8_dc_add = kr_h264dsp_idct8_dc_add_10_##level;                             \
        (c)->luma_transform4x4_add = kr_h264dsp_idct4_add_luma16_10_##level;                       \
        (c)->luma_transform8x8_add = kr_h264dsp_idct8_add_luma4_10_##level;                        \
        (c)->chroma_transform4x4_add = (chroma422) ? kr_h264dsp_idct4_add_chroma422_10_##level     \
                                                   : kr_h264dsp_idct4_add_chroma_10_##level;       \
        (c)->luma_transform4x4_add_intra = kr_h264dsp_idct4_add_luma16_intra_10_##level;           \
    } while (0)

// Sets all three widths of both arrays, so a second use at a higher level leaves nothing from the
// first.
#define KR_H264_SET_WEIGHT10(c, level)                                                             \
    do {                                                                                           \
        (c)->weight_pixels[0] = kr_h264dsp_weight16_10_##level;                                    \
        (c)->weight_pixels[1] = kr_h264dsp_weight8_10_##level;                                     \
        (c)->weight_pixels[2] = kr_h264dsp_weight4_10_##level;                                     \
        (c)->biweight_pixels[0] = kr_h264dsp_biweight16_10_##level;                                \
        (c)->biweight_pixels[1] = kr_h264dsp_biweight8_10_##level;                                 \
        (c)->biweight_pixels[2] = kr_h264dsp_biweight4_10_##level;                                 \
    } while (0)

void setup10(KRH264DSPFuncs *c, int flags, bool chroma422)
{
    // Stays through the SSE2 and SSE4 steps, since their macros do not write this slot; the AVX
    // step replaces it.
    if (flags & NX_CPU_FLAG_MMXEXT)
        c->transform4x4_dc_add = kr_h264dsp_idct4_dc_add_10_mmxext;
    if (flags & NX_CPU_FLAG_SSE2) {
        KR_H264_SET_WEIGHT10(c, sse2);
        KR_H264_SET_DEBLOCK10(c, sse2, chroma422);
        KR_H264_SET_TRANSFORM10(c, sse2, chroma422);
    }
    // There are no AVX weights, so a processor with both flags ends up with these six.
    if (flags & NX_CPU_FLAG_SSE4)
        KR_H264_SET_WEIGHT10(c, sse4);
    if (flags & NX_CPU_FLAG_AVX) {
        KR_H264_SET_DEBLOCK10(c, avx, chroma422);
        KR_H264_SET_TRANSFORM10(c, avx, chroma422);
        // A DC-only block through the full transform: the same pixels, and
        // the (already zero) other coefficients stay cleared.
        c->transform4x4_dc_add = kr_h264dsp_idct4_add_10_avx;
    }
}

} // namespace

void kr_h264dsp_setup_x86(KRH264DSPFuncs *c, int bit_depth, int chroma_format_idc)
{
    const int flags = nx_get_cpu_flags();
    // True for 4:2:2 (2) and also for 4:4:4 (3); false for monochrome (0) and 4:2:0 (1). The 4:2:2
    // members are therefore installed for format 3 as well.
    const bool chroma422 = chroma_format_idc > 1;
    // Does not depend on the sample depth, so it comes before the depth branch and applies to
    // depth 9 too.
    if ((flags & NX_CPU_FLAG_MMXEXT) && !chroma422)
        c->deblock_strength = kr_h264dsp_deblock_strength_mmxext;
    // At a depth other than 8 or 10 neither call is made, and the sample-processing slots keep
    // their earlier contents.
    if (bit_depth == 8)
        setup8(c, flags, chroma422);
    else if (bit_depth == 10)
        setup10(c, flags, chroma422);
}

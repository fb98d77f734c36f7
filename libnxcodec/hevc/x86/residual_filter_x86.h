// x86 members of the HEVC sample-processing table for residual
// reconstruction and in-loop filtering: residual addition, transform-skip
// scaling, inverse transforms, SAO and deblocking (see hevcdsp.h for the
// slot conventions). Each gives its portable twin's result for every input
// the decoder passes.
//
// The SAO members filter exactly `width` samples per row (at most the
// width of their class), the deblocking members ignore the skip bytes (the
// decoder sends flagged edges to the _ref slots), and no member needs
// aligned rows or blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/hevc/hevcdsp.h"

// Installs the members of this header into a freshly filled table, by the
// CPU flags, at depths 8, 10 and 12 (called by kr_hevc_dsp_setup_x86).
void kr_hevc_dsp_init_x86_res(KRHEVCDSPFuncs *c, int bit_depth, int cpu_flags);

// Declares one square residual adder, its name pasted from side, depth and level;
// KR_HEVC_ADD_RESIDUAL_MEMBER pastes the same name and parameter list for the definition, so the
// two macros have to change together. dst is read and rewritten in place, and stride counts bytes
// even at depth 10, where a sample takes two. res is packed, n values per row without padding: for
// n = 8, row 3 starts at res + 24 and at dst + 3 * stride. Sums are clipped to the depth's range,
// so 250 + 10 gives 255 at depth 8, and 1000 + 100 gives 1023 at depth 10.
#define KR_HEVC_ADD_RESIDUAL_DECL(n, depth, level)                                                 \
    void kr_hevc_add_residual_##n##x##n##_##depth##_##level(uint8_t *dst, const int16_t *res,      \
                                                            ptrdiff_t stride);
// MMXEXT-class members are SSE2 code on SSE2 registers.
KR_HEVC_ADD_RESIDUAL_DECL(4, 8, mmxext)
KR_HEVC_ADD_RESIDUAL_DECL(8, 8, sse2)
KR_HEVC_ADD_RESIDUAL_DECL(16, 8, sse2)
KR_HEVC_ADD_RESIDUAL_DECL(32, 8, sse2)
KR_HEVC_ADD_RESIDUAL_DECL(32, 8, avx2)
KR_HEVC_ADD_RESIDUAL_DECL(4, 10, mmxext)
KR_HEVC_ADD_RESIDUAL_DECL(8, 10, sse2)
KR_HEVC_ADD_RESIDUAL_DECL(16, 10, sse2)
KR_HEVC_ADD_RESIDUAL_DECL(32, 10, sse2)
KR_HEVC_ADD_RESIDUAL_DECL(16, 10, avx2)
KR_HEVC_ADD_RESIDUAL_DECL(32, 10, avx2)

void kr_hevc_dequant_8_ssse3(int16_t *coeffs, int16_t log2_size);

// Declares the four block sizes for one depth and level. The depth is part of the name and not an
// argument, so a caller has to choose the member that fits its stream. coeffs is the only pointer
// and is not const, so the result comes back in the same block; with no picture pointer or stride
// here, adding it to the samples is a separate, later step, which the residual adders take as a
// packed const int16_t block. Both arguments are pasted with ##, which does not expand them first:
// they have to be plain tokens such as 8 and sse2, because a macro name would end up in the
// function name as written.
#define KR_HEVC_TRANSFORM_DECLS(depth, level)                                                      \
    void kr_hevc_inv_transform_4x4_##depth##_##level(int16_t *coeffs, int col_limit);              \
    void kr_hevc_inv_transform_8x8_##depth##_##level(int16_t *coeffs, int col_limit);              \
    void kr_hevc_inv_transform_16x16_##depth##_##level(int16_t *coeffs, int col_limit);            \
    void kr_hevc_inv_transform_32x32_##depth##_##level(int16_t *coeffs, int col_limit);
// These four lines give sixteen prototypes, two levels at two depths for four sizes; the first one
// starts with kr_hevc_inv_transform_4x4_8_sse2. Full transforms are declared for depths 8 and 10
// only, while the DC forms below also cover depth 12, so code that fills a table from this header
// cannot treat the two sets alike: at depth 12 it has DC members to install but no full ones. The
// levels differ too, since the full forms stop at avx and the DC forms go from sse2 to avx2, the
// latter for sides 16 and 32 only. The macro body already ends in a semicolon, so none follows
// here.
KR_HEVC_TRANSFORM_DECLS(8, sse2)
KR_HEVC_TRANSFORM_DECLS(10, sse2)
KR_HEVC_TRANSFORM_DECLS(8, avx)
KR_HEVC_TRANSFORM_DECLS(10, avx)

#define KR_HEVC_TRANSFORM_DC_DECL(n, depth, level)                                                 \
    void kr_hevc_inv_transform_dc_##n##x##n##_##depth##_##level(int16_t *coeffs);
#define KR_HEVC_TRANSFORM_DC_DECLS(depth)                                                          \
    KR_HEVC_TRANSFORM_DC_DECL(4, depth, sse2)                                                      \
    KR_HEVC_TRANSFORM_DC_DECL(8, depth, sse2)                                                      \
    KR_HEVC_TRANSFORM_DC_DECL(16, depth, sse2)                                                     \
    KR_HEVC_TRANSFORM_DC_DECL(32, depth, sse2)                                                     \
    KR_HEVC_TRANSFORM_DC_DECL(16, depth, avx2)                                                     \
    KR_HEVC_TRANSFORM_DC_DECL(32, depth, avx2)
KR_HEVC_TRANSFORM_DC_DECLS(8)
KR_HEVC_TRANSFORM_DC_DECLS(10)
KR_HEVC_TRANSFORM_DC_DECLS(12)

#define KR_HEVC_SAO_BAND_DECL(w, depth, level)                                                     \
    void kr_hevc_sao_band_w##w##_##depth##_##level(uint8_t *dst, const uint8_t *src,               \
                                                   ptrdiff_t dst_stride, ptrdiff_t src_stride,     \
                                                   const int16_t *offsets, int band_position,      \
                                                   int width, int height);
#define KR_HEVC_SAO_EDGE_DECL(w, depth, level)                                                     \
    void kr_hevc_sao_edge_w##w##_##depth##_##level(uint8_t *dst, const uint8_t *src,               \
                                                   ptrdiff_t dst_stride, const int16_t *offsets,   \
                                                   int eo_class, int width, int height);
// One member per width class: 8, 16, 32, 48, 64 samples.
#define KR_HEVC_SAO_WIDTHS(decl, depth, level)                                                     \
    decl(8, depth, level) decl(16, depth, level) decl(32, depth, level) decl(48, depth, level)     \
        decl(64, depth, level)
#define KR_HEVC_SAO_BAND_DECLS(depth)                                                              \
    KR_HEVC_SAO_WIDTHS(KR_HEVC_SAO_BAND_DECL, depth, sse2)                                         \
    KR_HEVC_SAO_WIDTHS(KR_HEVC_SAO_BAND_DECL, depth, avx)                                          \
    KR_HEVC_SAO_WIDTHS(KR_HEVC_SAO_BAND_DECL, depth, avx2)
KR_HEVC_SAO_BAND_DECLS(8)
KR_HEVC_SAO_BAND_DECLS(10)
KR_HEVC_SAO_BAND_DECLS(12)
KR_HEVC_SAO_WIDTHS(KR_HEVC_SAO_EDGE_DECL, 8, ssse3)
KR_HEVC_SAO_EDGE_DECL(32, 8, avx2)
KR_HEVC_SAO_EDGE_DECL(48, 8, avx2)
KR_HEVC_SAO_EDGE_DECL(64, 8, avx2)
KR_HEVC_SAO_WIDTHS(KR_HEVC_SAO_EDGE_DECL, 10, sse2)
KR_HEVC_SAO_WIDTHS(KR_HEVC_SAO_EDGE_DECL, 10, avx2)
KR_HEVC_SAO_WIDTHS(KR_HEVC_SAO_EDGE_DECL, 12, sse2)
KR_HEVC_SAO_WIDTHS(KR_HEVC_SAO_EDGE_DECL, 12, avx2)

#define KR_HEVC_DEBLOCK_LUMA_DECLS(depth, level)                                                   \
    void kr_hevc_deblock_luma_h_##depth##_##level(uint8_t *pix, ptrdiff_t stride, int beta,        \
                                                  const int32_t *tc, const uint8_t *no_p,          \
                                                  const uint8_t *no_q);                            \
    void kr_hevc_deblock_luma_v_##depth##_##level(uint8_t *pix, ptrdiff_t stride, int beta,        \
                                                  const int32_t *tc, const uint8_t *no_p,          \
                                                  const uint8_t *no_q);
#define KR_HEVC_DEBLOCK_CHROMA_DECLS(depth, level)                                                 \
    void kr_hevc_deblock_chroma_h_##depth##_##level(uint8_t *pix, ptrdiff_t stride,                \
                                                    const int32_t *tc, const uint8_t *no_p,        \
                                                    const uint8_t *no_q);                          \
    void kr_hevc_deblock_chroma_v_##depth##_##level(uint8_t *pix, ptrdiff_t stride,                \
                                                    const int32_t *tc, const uint8_t *no_p,        \
                                                    const uint8_t *no_q);
#define KR_HEVC_DEBLOCK_DECLS(depth)                                                               \
    KR_HEVC_DEBLOCK_LUMA_DECLS(depth, sse2)                                                        \
    KR_HEVC_DEBLOCK_LUMA_DECLS(depth, ssse3)                                                       \
    KR_HEVC_DEBLOCK_LUMA_DECLS(depth, avx)                                                         \
    KR_HEVC_DEBLOCK_CHROMA_DECLS(depth, sse2)                                                      \
    KR_HEVC_DEBLOCK_CHROMA_DECLS(depth, avx)
KR_HEVC_DEBLOCK_DECLS(8)
KR_HEVC_DEBLOCK_DECLS(10)
KR_HEVC_DEBLOCK_DECLS(12)

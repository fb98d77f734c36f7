// x86 members of the H.264 sample-processing table (see h264dsp.h for the
// slot conventions). Every member gives the portable member's result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/h264/h264dsp.h"

// Declares the routines that the x86 set-up step installs in the table. A name is built from the
// operation, the size or direction, _10 for depth 10 (nothing for depth 8) and the instruction
// set. The set-up macros paste together the same names, so a rename has to be made here, there and
// at the definition. Members for one slot share a signature, which lets a higher level replace a
// lower one. Normal edge filters end with an int8_t pointer that the intra forms lack, while the
// macroblock forms take a threshold structure and a 4x4 array of strengths.
#define KR_H264_DEBLOCK_DECLS(level)                                                               \
    void kr_h264dsp_deblock_luma_v_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);        \
    void kr_h264dsp_deblock_luma_h_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);        \
    void kr_h264dsp_deblock_luma_h_mbaff_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);  \
    void kr_h264dsp_deblock_luma_mb_h_##level(uint8_t *, ptrdiff_t, const KRH264DeblockMBThresholds *, \
                                              const int16_t[4][4], int);                           \
    void kr_h264dsp_deblock_luma_mb_v_##level(uint8_t *, ptrdiff_t, const KRH264DeblockMBThresholds *, \
                                              const int16_t[4][4], int);                           \
    void kr_h264dsp_deblock_chroma_mb_v_##level(uint8_t *, uint8_t *, ptrdiff_t,                   \
                                                const KRH264DeblockMBThresholds *, const int16_t[4][4], \
                                                int);                                              \
    void kr_h264dsp_deblock_chroma_mb_h_##level(uint8_t *, uint8_t *, ptrdiff_t,                   \
                                                const KRH264DeblockMBThresholds *, const int16_t[4][4], \
                                                int);                                              \
    void kr_h264dsp_deblock_chroma_pair_v_##level(uint8_t *, uint8_t *, ptrdiff_t, int, int,       \
                                                  const int8_t *);                                 \
    void kr_h264dsp_deblock_chroma_pair_h_##level(uint8_t *, uint8_t *, ptrdiff_t, int, int,       \
                                                  const int8_t *);                                 \
    void kr_h264dsp_deblock_chroma_pair_intra_v_##level(uint8_t *, uint8_t *, ptrdiff_t, int, int); \
    void kr_h264dsp_deblock_chroma_pair_intra_h_##level(uint8_t *, uint8_t *, ptrdiff_t, int, int); \
    void kr_h264dsp_deblock_luma_intra_v_##level(uint8_t *, ptrdiff_t, int, int);                  \
    void kr_h264dsp_deblock_luma_intra_h_##level(uint8_t *, ptrdiff_t, int, int);                  \
    void kr_h264dsp_deblock_chroma_v_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);      \
    void kr_h264dsp_deblock_chroma_h_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);      \
    void kr_h264dsp_deblock_chroma422_h_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);   \
    void kr_h264dsp_deblock_chroma_intra_v_##level(uint8_t *, ptrdiff_t, int, int);                \
    void kr_h264dsp_deblock_chroma_intra_h_##level(uint8_t *, ptrdiff_t, int, int);                \
    void kr_h264dsp_deblock_chroma422_intra_h_##level(uint8_t *, ptrdiff_t, int, int);             \
    void kr_h264dsp_deblock_luma_v_10_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);     \
    void kr_h264dsp_deblock_luma_h_10_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);     \
    void kr_h264dsp_deblock_luma_intra_v_10_##level(uint8_t *, ptrdiff_t, int, int);               \
    void kr_h264dsp_deblock_luma_intra_h_10_##level(uint8_t *, ptrdiff_t, int, int);               \
    void kr_h264dsp_deblock_chroma_v_10_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);   \
    void kr_h264dsp_deblock_chroma_h_10_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);   \
    void kr_h264dsp_deblock_chroma422_h_10_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);\
    void kr_h264dsp_deblock_chroma_intra_v_10_##level(uint8_t *, ptrdiff_t, int, int);

// Deblocking at depths 8 and 10: SSE2 and AVX encodings of one source.
KR_H264_DEBLOCK_DECLS(sse2)
KR_H264_DEBLOCK_DECLS(avx)
// AVX2: the 8-bit vertical luma edges of a macroblock (all chroma formats).
void kr_h264dsp_deblock_luma_mb_h_avx2(uint8_t *, ptrdiff_t, const KRH264DeblockMBThresholds *,
                                       const int16_t[4][4], int);

// One signature serves the 4x4, 8x8 and DC-only forms at both depths, so a full transform can
// stand in a DC slot, as the 10-bit AVX set-up does. The coefficient pointer is not const because
// the block is cleared once it has been added. The macro supplies the semicolon, so uses go
// without one.
#define KR_H264_TRANSFORM_DECL(name) void name(uint8_t *dst, int16_t *c, int stride);
// Covers a whole macroblock's luma in one call: a base pointer, a table of offsets from it for the
// blocks, the coefficients of all blocks, and the nnz array, which is only read. The luma16
// members work on 4x4 blocks and the luma4 members on 8x8 blocks.
#define KR_H264_BLOCK_LOOP_DECL(name)                                                              \
    void name(uint8_t *dst, const int *offsets, int16_t *c, int stride, const uint8_t *nnz);
// Differs from the luma loop only in dst, a pointer to pointers, so that one call can reach more
// than one plane.
#define KR_H264_CHROMA_LOOP_DECL(name)                                                             \
    void name(uint8_t **dst, const int *offsets, int16_t *c, int stride, const uint8_t *nnz);

// Inverse transforms, DC adds and their macroblock loops (the portable
// members' pixels and cleared blocks for any coefficients); the luma DC
// dequantisation exact for every multiplier.
KR_H264_TRANSFORM_DECL(kr_h264dsp_idct4_add_sse2)
KR_H264_TRANSFORM_DECL(kr_h264dsp_idct8_add_sse2)
KR_H264_TRANSFORM_DECL(kr_h264dsp_idct4_dc_add_sse2)
KR_H264_TRANSFORM_DECL(kr_h264dsp_idct8_dc_add_mmxext)
KR_H264_BLOCK_LOOP_DECL(kr_h264dsp_idct4_add_luma16_sse2)
KR_H264_BLOCK_LOOP_DECL(kr_h264dsp_idct8_add_luma4_sse2)
KR_H264_BLOCK_LOOP_DECL(kr_h264dsp_idct4_add_luma16_intra_sse2)
KR_H264_CHROMA_LOOP_DECL(kr_h264dsp_idct4_add_chroma_sse2)
KR_H264_CHROMA_LOOP_DECL(kr_h264dsp_idct4_add_chroma422_mmx)
void kr_h264dsp_dequant_idct_luma_dc_sse2(int16_t *out, const int16_t *dc, int qmul);
// At depth 8 AVX has only the single 4x4 transform and its DC add, and the macroblock loops go
// straight from SSE2 to AVX2. Depth 10 is the other way round: its loops have AVX members and no
// AVX2 ones.
KR_H264_TRANSFORM_DECL(kr_h264dsp_idct4_add_avx)
KR_H264_TRANSFORM_DECL(kr_h264dsp_idct4_dc_add_avx)
KR_H264_BLOCK_LOOP_DECL(kr_h264dsp_idct4_add_luma16_avx2)
KR_H264_BLOCK_LOOP_DECL(kr_h264dsp_idct4_add_luma16_intra_avx2)
KR_H264_CHROMA_LOOP_DECL(kr_h264dsp_idct4_add_chroma_avx2)
KR_H264_BLOCK_LOOP_DECL(kr_h264dsp_idct8_add_luma4_avx2)

KR_H264_TRANSFORM_DECL(kr_h264dsp_idct4_add_10_sse2)
KR_H264_TRANSFORM_DECL(kr_h264dsp_idct8_add_10_sse2)
KR_H264_TRANSFORM_DECL(kr_h264dsp_idct4_dc_add_10_mmxext)
KR_H264_TRANSFORM_DECL(kr_h264dsp_idct8_dc_add_10_sse2)
KR_H264_BLOCK_LOOP_DECL(kr_h264dsp_idct4_add_luma16_10_sse2)
KR_H264_BLOCK_LOOP_DECL(kr_h264dsp_idct8_add_luma4_10_sse2)
KR_H264_BLOCK_LOOP_DECL(kr_h264dsp_idct4_add_luma16_intra_10_sse2)
KR_H264_CHROMA_LOOP_DECL(kr_h264dsp_idct4_add_chroma_10_sse2)
KR_H264_CHROMA_LOOP_DECL(kr_h264dsp_idct4_add_chroma422_10_sse2)
KR_H264_TRANSFORM_DECL(kr_h264dsp_idct4_add_10_avx)
KR_H264_TRANSFORM_DECL(kr_h264dsp_idct8_add_10_avx)
KR_H264_TRANSFORM_DECL(kr_h264dsp_idct8_dc_add_10_avx)
KR_H264_BLOCK_LOOP_DECL(kr_h264dsp_idct4_add_luma16_10_avx)
KR_H264_BLOCK_LOOP_DECL(kr_h264dsp_idct8_add_luma4_10_avx)
KR_H264_BLOCK_LOOP_DECL(kr_h264dsp_idct4_add_luma16_intra_10_avx)
KR_H264_CHROMA_LOOP_DECL(kr_h264dsp_idct4_add_chroma_10_avx)
KR_H264_CHROMA_LOOP_DECL(kr_h264dsp_idct4_add_chroma422_10_avx)

// Weighted prediction, exact for every weight, offset and denominator.
#define KR_H264_WEIGHT_DECLS(suffix)                                                               \
    void kr_h264dsp_weight16##suffix(uint8_t *, ptrdiff_t, int, int, int, int);                    \
    void kr_h264dsp_weight8##suffix(uint8_t *, ptrdiff_t, int, int, int, int);                     \
    void kr_h264dsp_weight4##suffix(uint8_t *, ptrdiff_t, int, int, int, int);                     \
    void kr_h264dsp_biweight16##suffix(uint8_t *, const uint8_t *, ptrdiff_t, int, int, int, int, int); \
    void kr_h264dsp_biweight8##suffix(uint8_t *, const uint8_t *, ptrdiff_t, int, int, int, int, int); \
    void kr_h264dsp_biweight4##suffix(uint8_t *, const uint8_t *, ptrdiff_t, int, int, int, int, int);
void kr_h264dsp_weight16_sse2(uint8_t *, ptrdiff_t, int, int, int, int);
// Shares its signature with the 16-wide and 4-wide members, since all three widths are stored in
// one array of pointers.
void kr_h264dsp_weight8_sse2(uint8_t *, ptrdiff_t, int, int, int, int);
// The suffix names the flag that installs it, not the instructions used, which are SSE2. As the
// suffix changes with the width at depth 8, these members cannot come from KR_H264_WEIGHT_DECLS,
// which pastes one suffix onto all widths.
void kr_h264dsp_weight4_mmxext(uint8_t *, ptrdiff_t, int, int, int, int);
// Unlike the plain weight, which has a single block pointer and so works in place, this takes a
// second, const block and one more integer.
void kr_h264dsp_biweight16_sse2(uint8_t *, const uint8_t *, ptrdiff_t, int, int, int, int, int);
void kr_h264dsp_biweight8_sse2(uint8_t *, const uint8_t *, ptrdiff_t, int, int, int, int, int);
// Has no SSSE3 counterpart, so at depth 8 this 4-wide member serves every higher level as well.
void kr_h264dsp_biweight4_mmxext(uint8_t *, const uint8_t *, ptrdiff_t, int, int, int, int, int);
// Only the 16-wide and 8-wide bi-weights are built for SSSE3. Using the macro here would also
// declare four members that have no definition.
void kr_h264dsp_biweight16_ssse3(uint8_t *, const uint8_t *, ptrdiff_t, int, int, int, int, int);
void kr_h264dsp_biweight8_ssse3(uint8_t *, const uint8_t *, ptrdiff_t, int, int, int, int, int);
// Each use declares six members, three weights and three bi-weights. The suffix follows the width,
// so _10_sse2 gives kr_h264dsp_weight16_10_sse2, the very name KR_H264_SET_WEIGHT10 forms from the
// level sse2. The two levels must both stay complete, because that macro refers to all six.
KR_H264_WEIGHT_DECLS(_10_sse2)
KR_H264_WEIGHT_DECLS(_10_sse4)

// Boundary strengths of one macroblock (the portable
// kr_h264_deblock_strength_c's results); SSE2 instructions, installed on
// the MMXEXT flag.
void kr_h264dsp_deblock_strength_mmxext(int16_t bs[2][4][4], const uint8_t *nnz,
                                        const int8_t ref[2][40], const int16_t mv[2][40][2],
                                        int bidir, int edges, int step, int mask_mv0, int mask_mv1,
                                        int field);

// x86 members of the H.264 sample-processing table (see h264dsp.h for the
// slot conventions). Every member gives the portable member's result.
#pragma once

#include <cstddef>
#include <cstdint>

// Declares the deblocking kernels by pasting an instruction-set suffix onto one shared list of
// prototypes, so a line added to the list declares a function for both sse2 and avx, and each
// needs its own definition once it is used. For example, level sse2 turns the first entry into
// kr_h264dsp_deblock_luma_v_sse2. Intra forms drop the trailing const int8_t pointer that the
// other filters take. Names with _10_ keep the uint8_t pointer, so the type does not reveal the
// sample width; that set has no luma_h_mbaff, chroma_intra_h or chroma422_intra_h entry. The
// strength function stands outside the list because it has a single level, and bs is its only
// writable argument.
#define KR_H264_DEBLOCK_DECLS(level)                                                               \
    void kr_h264dsp_deblock_luma_v_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);        \
    void kr_h264dsp_deblock_luma_h_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);        \
    void kr_h264dsp_deblock_luma_h_mbaff_##level(uint8_t *, ptrdiff_t, int, int, const int8_t *);  \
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

// Boundary strengths of one macroblock (the portable
// kr_h264_deblock_strength_c's results); SSE2 instructions, installed on
// the MMXEXT flag.
void kr_h264dsp_deblock_strength_mmxext(int16_t bs[2][4][4], const uint8_t *nnz,
                                        const int8_t ref[2][40], const int16_t mv[2][40][2],
                                        int bidir, int edges, int step, int mask_mv0, int mask_mv1,
                                        int field);

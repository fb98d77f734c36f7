// The HEVC decoder's sample-processing table: PCM copy, residual paths,
// inverse transforms, SAO, motion compensation and deblocking, one table
// filled per bit depth (8, 9, 10, 12).
//
// Samples are bytes at depth 8 and host-order 16-bit values above; every
// sample pointer is a byte pointer and every stride a byte distance, also
// for 16-bit samples (the members halve it). Coefficient and residual
// blocks are N x N int16_t in row order, transformed in place. Arrays
// indexed by block size use log2(N) - 2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/get_bits.h"

// Per-CTB SAO parameters as the slice decoder stores them. sao_offset_val
// holds SaoOffsetVal: entry 0 is always 0, entries 1..4 the signed offsets
// already scaled by the picture's SAO offset scale.
struct KRHEVCSAOParams {
    int32_t sao_offset_abs[3][4];
    int32_t sao_offset_sign[3][4];
    uint8_t sao_band_position[3];
    int32_t sao_eo_class[3];  // Cr copies Cb
    int16_t sao_offset_val[3][5];
    uint8_t sao_type_idx[3];  // 0 off, 1 band, 2 edge, 3 done
};

typedef void (*KRHEVCPcmCopyFunc)(uint8_t *dst, ptrdiff_t stride, int width, int height,
                                  KRBitReader *br, int pcm_depth);
typedef void (*KRHEVCResidualAddFunc)(uint8_t *dst, const int16_t *coeffs, ptrdiff_t stride);
typedef void (*KRHEVCResidualScaleFunc)(int16_t *coeffs, int16_t log2_size);
// direction 0 accumulates along the rows, anything else down the columns.
typedef void (*KRHEVCResidualDpcmFunc)(int16_t *coeffs, int16_t log2_size, int direction);
typedef void (*KRHEVCBlockFunc)(int16_t *coeffs);
// col_limit: coefficients the limit rules leave out are known to be zero.
typedef void (*KRHEVCIdctFunc)(int16_t *coeffs, int col_limit);
typedef void (*KRHEVCSaoBandFunc)(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride,
                                  ptrdiff_t src_stride, const int16_t *offsets,
                                  int band_position, int width, int height);
// src rows are 192 bytes apart at every depth, with a one-sample frame
// around the block.
typedef void (*KRHEVCSaoEdgeFunc)(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride,
                                  const int16_t *offsets, int eo_class, int width, int height);
// pic_edge: left, top, right, bottom. no_cross_lr: left, right;
// no_cross_tb: top, bottom; no_cross_diag: top-left, top-right,
// bottom-right, bottom-left (variant 1 only).
typedef void (*KRHEVCSaoEdgeRestoreFunc)(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride,
                                         ptrdiff_t src_stride, const KRHEVCSAOParams *sao,
                                         const int32_t *pic_edge, int width, int height,
                                         int c_idx, const uint8_t *no_cross_lr,
                                         const uint8_t *no_cross_tb,
                                         const uint8_t *no_cross_diag);

// Motion compensation. The 14-bit intermediate (dst of the put kind, src2
// of the bi kinds) has rows of 64 elements; mx and my are quarter samples
// for luma and eighth samples for chroma.
constexpr int KR_HEVC_MC_PITCH = 64;

// The interpolation filters, one table seen two ways: luma rows by quarter
// sample hold their 8 taps twice (for 16-byte loads), chroma rows by eighth
// sample hold 4 taps once. Row 0 of each is all zeros. Tap i of a luma row
// applies to the sample i - 3 places from the output, of a chroma row i - 1.
struct KRHEVCMCFilters {
    int8_t luma[4][16];
    int8_t chroma[8][4];
};
inline constexpr KRHEVCMCFilters kr_hevc_mc_filters = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     {-1, 4, -10, 58, 17, -5, 1, 0, -1, 4, -10, 58, 17, -5, 1, 0},
     {-1, 4, -11, 40, 40, -11, 4, -1, -1, 4, -11, 40, 40, -11, 4, -1},
     {0, 1, -5, 17, 58, -10, 4, -1, 0, 1, -5, 17, 58, -10, 4, -1}},
    {{0, 0, 0, 0},
     {-2, 58, 10, -2},
     {-4, 54, 16, -2},
     {-6, 46, 28, -4},
     {-4, 36, 36, -4},
     {-4, 28, 46, -6},
     {-2, 16, 54, -4},
     {-2, 10, 58, -2}},
};
inline constexpr const int8_t (&kr_hevc_luma_filters)[4][16] = kr_hevc_mc_filters.luma;
inline constexpr const int8_t (&kr_hevc_chroma_filters)[8][4] = kr_hevc_mc_filters.chroma;

typedef void (*KRHEVCPutFunc)(int16_t *dst, const uint8_t *src, ptrdiff_t src_stride,
                              int height, intptr_t mx, intptr_t my, int width);
typedef void (*KRHEVCUniFunc)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                              ptrdiff_t src_stride, int height, intptr_t mx, intptr_t my,
                              int width);
typedef void (*KRHEVCUniWFunc)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                               ptrdiff_t src_stride, int height, int denom, int weight,
                               int offset, intptr_t mx, intptr_t my, int width);
typedef void (*KRHEVCBiFunc)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                             ptrdiff_t src_stride, const int16_t *src2, int height,
                             intptr_t mx, intptr_t my, int width);
typedef void (*KRHEVCBiWFunc)(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                              ptrdiff_t src_stride, const int16_t *src2, int height,
                              int denom, int weight0, int weight1, int offset0, int offset1,
                              intptr_t mx, intptr_t my, int width);

// pix: q0 of the first of 8 lines; beta and tc at 8-bit scale; element k
// of tc, skip_p and skip_q belongs to the 4-line segment k, and a nonzero
// skip byte leaves that side of the segment unchanged.
typedef void (*KRHEVCDeblockLumaFunc)(uint8_t *pix, ptrdiff_t stride, int beta,
                                      const int32_t *tc, const uint8_t *skip_p,
                                      const uint8_t *skip_q);
typedef void (*KRHEVCDeblockChromaFunc)(uint8_t *pix, ptrdiff_t stride, const int32_t *tc,
                                        const uint8_t *skip_p, const uint8_t *skip_q);

struct KRHEVCDSPFuncs {
    KRHEVCPcmCopyFunc pcm_copy;
    KRHEVCResidualAddFunc residual_add[4];
    KRHEVCResidualScaleFunc residual_scale;
    KRHEVCResidualDpcmFunc residual_dpcm;
    KRHEVCBlockFunc dst_4x4;
    KRHEVCIdctFunc idct[4];
    KRHEVCBlockFunc idct_dc[4];
    KRHEVCSaoBandFunc sao_band[5];  // by width class, (w <= 8, 16, 32, 48, 64)
    KRHEVCSaoEdgeFunc sao_edge[5];
    KRHEVCSaoEdgeRestoreFunc sao_edge_restore[2];  // picture borders; also flagged CTBs

    // [width index: 2, 4, 6, 8, 12, 16, 24, 32, 48, 64][my != 0][mx != 0]
    KRHEVCPutFunc qpel_put[10][2][2];
    KRHEVCUniFunc qpel_uni[10][2][2];
    KRHEVCUniWFunc qpel_uni_w[10][2][2];
    KRHEVCBiFunc qpel_bi[10][2][2];
    KRHEVCBiWFunc qpel_bi_w[10][2][2];
    KRHEVCPutFunc epel_put[10][2][2];
    KRHEVCUniFunc epel_uni[10][2][2];
    KRHEVCUniWFunc epel_uni_w[10][2][2];
    KRHEVCBiFunc epel_bi[10][2][2];
    KRHEVCBiWFunc epel_bi_w[10][2][2];

    // _h: edge between a block and the one above; _v: and the one left.
    KRHEVCDeblockLumaFunc deblock_luma_h;
    KRHEVCDeblockLumaFunc deblock_luma_v;
    KRHEVCDeblockChromaFunc deblock_chroma_h;
    KRHEVCDeblockChromaFunc deblock_chroma_v;
    // Always the portable members, which honour the skip bytes.
    KRHEVCDeblockLumaFunc deblock_luma_h_ref;
    KRHEVCDeblockLumaFunc deblock_luma_v_ref;
    KRHEVCDeblockChromaFunc deblock_chroma_h_ref;
    KRHEVCDeblockChromaFunc deblock_chroma_v_ref;
};

static_assert(sizeof(KRHEVCDSPFuncs) == 436 * sizeof(void *), "436 slots");
static_assert(offsetof(KRHEVCDSPFuncs, qpel_put) == 28 * sizeof(void *), "qpel_put at slot 28");
static_assert(offsetof(KRHEVCDSPFuncs, deblock_luma_h) == 428 * sizeof(void *),
              "deblock_luma_h at slot 428");
static_assert(offsetof(KRHEVCDSPFuncs, deblock_luma_h_ref) == 432 * sizeof(void *),
              "_ref slots at 432..435");

// Fills every slot with the portable members of bit_depth (9, 10, 12; any
// other value takes the 8-bit ones). Every width class of a
// motion-compensation array holds the same width-generic members, and cell
// [w][0][0] of a luma array and of its chroma twin is one function. Ends
// with kr_hevc_dsp_setup_x86.
void kr_hevc_dsp_setup(KRHEVCDSPFuncs *c, int bit_depth);

// Replaces members with SIMD ones by the CPU flags, at depths 8, 10 and 12.
void kr_hevc_dsp_setup_x86(KRHEVCDSPFuncs *c, int bit_depth);

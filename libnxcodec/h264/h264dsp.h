// The H.264 sample-processing table: weighted prediction, deblocking,
// inverse transforms and residual adds, and the start-code scan.
//
// Samples are bytes at depth 8 and host-order 16-bit values above; every
// sample pointer is a byte pointer and every stride a signed byte distance.
// Coefficients are int16_t at depth 8 and int32_t above; the coefficient
// pointers are typed int16_t * and the members of a higher depth read
// 32-bit values through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Position of each block's non-zero count in the slice's count cache:
// luma 0..15, Cb 16..31, Cr 32..47, then the luma, Cb and Cr DC counts.
inline constexpr uint8_t kr_h264_scan8[51] = {
    12, 13, 20, 21, 14, 15, 22, 23, 28, 29, 36, 37, 30, 31, 38, 39,
    52, 53, 60, 61, 54, 55, 62, 63, 68, 69, 76, 77, 70, 71, 78, 79,
    92, 93, 100, 101, 94, 95, 102, 103, 108, 109, 116, 117, 110, 111, 118, 119,
    0, 40, 80,
};

typedef void (*KRH264WeightFunc)(uint8_t *block, ptrdiff_t stride, int height,
                                 int log2_denom, int weight, int offset);
typedef void (*KRH264BiweightFunc)(uint8_t *dst, const uint8_t *src, ptrdiff_t stride,
                                   int height, int log2_denom, int weight_dst,
                                   int weight_src, int offset);
// pix: first sample below (horizontal edge) or right of (vertical edge) the
// edge; alpha, beta and tc0 at 8-bit scale.
typedef void (*KRH264DeblockFunc)(uint8_t *pix, ptrdiff_t stride, int alpha, int beta,
                                  const int8_t *tc0);
typedef void (*KRH264DeblockIntraFunc)(uint8_t *pix, ptrdiff_t stride, int alpha, int beta);
// One chroma edge of both planes (cb and cr at the same offset and stride,
// one QP): the plane kernel on cb, then on cr.
typedef void (*KRH264DeblockPairFunc)(uint8_t *cb, uint8_t *cr, ptrdiff_t stride, int alpha, int beta,
                                      const int8_t *tc);
typedef void (*KRH264DeblockPairIntraFunc)(uint8_t *cb, uint8_t *cr, ptrdiff_t stride, int alpha, int beta);
// The thresholds of a macroblock's edges of one plane kind and direction:
// [0] for edge 0 (against the neighbour), [1] for the inner edges. tc[k]
// points at 8 bytes, the tc of bS 0..7: tc0 for luma (-1 at bS 0, "off"),
// tc0 + 1 for chroma (0 at bS 0). The members look up each segment's tc
// themselves from its bS (a shuffle where the instructions have one).
struct KRH264DeblockMBThresholds {
    int alpha[2];
    int beta[2];
    const int8_t *tc[2];
};
// The four tc bytes of an edge: row (a tc row indexed by bS, as above)
// looked up at bs[0], bs[step], bs[2 step], bs[3 step]. Spelt out: four
// independent look-ups, not a loop carrying the packed word; the bytes go
// to memory in one store, which the kernels' one load then takes from.
[[gnu::always_inline]] inline void kr_h264_deblock_edge_tc(int8_t tc[4], const int8_t *row, const int16_t *bs, int step = 1)
{
    auto at = [&](int i) { return uint32_t(uint8_t(row[bs[i * step] & 7])); };
    const uint32_t packed = at(0) | at(1) << 8 | at(2) << 16 | at(3) << 24;
    std::memcpy(tc, &packed, 4);
}
// The four vertical (or horizontal) luma edges of one macroblock, pix its
// top-left sample: edge e (column or row 4 e) is filtered where bit e of
// `edges` is set, as the 16-line edge kernels would in the order 0..3: edge
// 0 with the thresholds [0] (the strong filter where bit 4 is set), the
// others with [1]; bs[e] holds edge e's four bS (0..7, each indexing its
// tc row). Columns (rows) -4..-1 are touched only when bit 0 is set.
typedef void (*KRH264DeblockLumaMBFunc)(uint8_t *pix, ptrdiff_t stride, const KRH264DeblockMBThresholds *t,
                                        const int16_t bs[4][4], int edges);
// Both chroma edges of one direction of a 4:2:0 macroblock (columns or rows
// 0 and 4 of cb and cr, one QP), as the pair kernels would in that order:
// edge 0 where bit 0 of `edges` is set, with the thresholds [0] and the bS
// of bs[0] (the strong filter where bit 4 is set), the inner edge where bit
// 1 is set, with [1] and the bS of bs[2] (that of the luma edge it lies
// on). Columns (rows) -2..-1 are touched only when bit 0 is set.
typedef void (*KRH264DeblockChromaMBFunc)(uint8_t *cb, uint8_t *cr, ptrdiff_t stride,
                                          const KRH264DeblockMBThresholds *t, const int16_t bs[4][4],
                                          int edges);
typedef void (*KRH264DeblockStrengthFunc)(int16_t bs[2][4][4], const uint8_t *nnz_grid,
                                          const int8_t ref_grid[2][40],
                                          const int16_t mv_grid[2][40][2], int bidir,
                                          int edges, int step, int mask_mv0, int mask_mv1,
                                          int field);
typedef void (*KRH264TransformFunc)(uint8_t *dst, int16_t *coeffs, int stride);
typedef void (*KRH264BlockLoopFunc)(uint8_t *dst, const int *block_offsets, int16_t *coeffs,
                                    int stride, const uint8_t *nnz_grid);
typedef void (*KRH264ChromaLoopFunc)(uint8_t **dst_planes, const int *block_offsets,
                                     int16_t *coeffs, int stride, const uint8_t *nnz_grid);
typedef void (*KRH264LumaDCFunc)(int16_t *coeffs, const int16_t *dc, int qmul);
typedef void (*KRH264ChromaDCFunc)(int16_t *coeffs, int qmul);
typedef int (*KRH264StartCodeFunc)(const uint8_t *buf, int size);

struct KRH264DSPFuncs {
    KRH264WeightFunc weight_pixels[4];      // widths 16, 8, 4, 2
    KRH264BiweightFunc biweight_pixels[4];  // widths 16, 8, 4, 2

    KRH264DeblockFunc deblock_luma_horizontal_edge;
    KRH264DeblockFunc deblock_luma_vertical_edge;
    KRH264DeblockFunc deblock_luma_vertical_edge_mbaff;
    KRH264DeblockIntraFunc deblock_luma_intra_horizontal_edge;
    KRH264DeblockIntraFunc deblock_luma_intra_vertical_edge;
    KRH264DeblockIntraFunc deblock_luma_intra_vertical_edge_mbaff;
    KRH264DeblockFunc deblock_chroma_horizontal_edge;
    KRH264DeblockFunc deblock_chroma_vertical_edge;
    KRH264DeblockFunc deblock_chroma_vertical_edge_mbaff;
    KRH264DeblockIntraFunc deblock_chroma_intra_horizontal_edge;
    KRH264DeblockIntraFunc deblock_chroma_intra_vertical_edge;
    KRH264DeblockIntraFunc deblock_chroma_intra_vertical_edge_mbaff;
    KRH264DeblockLumaMBFunc deblock_luma_vertical_edges;
    KRH264DeblockLumaMBFunc deblock_luma_horizontal_edges;
    KRH264DeblockPairFunc deblock_chroma_pair_horizontal_edge;
    KRH264DeblockPairFunc deblock_chroma_pair_vertical_edge;
    KRH264DeblockPairIntraFunc deblock_chroma_pair_intra_horizontal_edge;
    KRH264DeblockPairIntraFunc deblock_chroma_pair_intra_vertical_edge;
    KRH264DeblockChromaMBFunc deblock_chroma_vertical_edges;   // 4:2:0 geometry
    KRH264DeblockChromaMBFunc deblock_chroma_horizontal_edges; // 4:2:0 geometry
    // Set for 4:2:0 and 4:0:0 only; null for the other formats, where the
    // loop filter derives strengths itself.
    KRH264DeblockStrengthFunc deblock_strength;

    KRH264TransformFunc transform4x4_add;
    KRH264TransformFunc transform8x8_add;
    KRH264TransformFunc transform4x4_dc_add;
    KRH264TransformFunc transform8x8_dc_add;
    KRH264BlockLoopFunc luma_transform4x4_add;
    KRH264BlockLoopFunc luma_transform8x8_add;
    KRH264ChromaLoopFunc chroma_transform4x4_add;
    KRH264BlockLoopFunc luma_transform4x4_add_intra;
    KRH264LumaDCFunc luma_dc_dequant_transform;
    KRH264ChromaDCFunc chroma_dc_dequant_transform;
    KRH264TransformFunc residual8x8_add;
    KRH264TransformFunc residual4x4_add;

    KRH264StartCodeFunc start_code_candidate;
};

// bit_depth: at most 8, or 9, 10, 12, 14 (anything else aborts);
// chroma_format_idc 0..1 takes the 4:2:0 members, 2..3 the 4:2:2 ones.
void kr_h264dsp_setup(KRH264DSPFuncs *c, int bit_depth, int chroma_format_idc);
void kr_h264dsp_setup_x86(KRH264DSPFuncs *c, int bit_depth, int chroma_format_idc);

// Portable boundary strengths of one inter macroblock from its neighbourhood
// grids: 2 where a block on either side has coefficients, else 1 where the
// motion differs, else 0. Horizontal edges 0, step, ... below edges; all four
// vertical edges. A horizontal edge e with e & mask_mv1 gets no motion
// difference; mask_mv0 3 lets the first block row's motion result stand for
// all four rows. field lowers the vertical motion limit from 4 to 2.
void kr_h264_deblock_strength_c(int16_t bs[2][4][4], const uint8_t *nnz_grid,
                                const int8_t ref_grid[2][40], const int16_t mv_grid[2][40][2],
                                int bidir, int edges, int step, int mask_mv0, int mask_mv1,
                                int field);
// The motion test of two grid cells b and bn (see kr_h264_mv_differs).
int kr_h264_grid_mv_differs(const int8_t ref_grid[2][40], const int16_t mv_grid[2][40][2],
                            int b, int bn, int limit, int bidir);

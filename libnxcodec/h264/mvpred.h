// H.264 macroblock neighbours: the type-word bits every macroblock stage
// tests, the grid helpers, motion-vector prediction on the neighbour grids
// and the write-back of a decoded macroblock into the picture-wide arrays.
// Shared by the CAVLC and CABAC macroblock decoders and direct prediction.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>

#include "libnxcodec/h264/h264dec.h"

// Macroblock (and sub-macroblock) type word.
#define KR_MB_INTRA4x4    0x1
#define KR_MB_INTRA16x16  0x2
#define KR_MB_INTRA_PCM   0x4
#define KR_MB_16x16       0x8
#define KR_MB_16x8        0x10
#define KR_MB_8x16        0x20
#define KR_MB_8x8         0x40
#define KR_MB_INTERLACED  0x80
#define KR_MB_DIRECT2     0x100
#define KR_MB_REF0        0x200
#define KR_MB_P0L0        0x1000
#define KR_MB_P1L0        0x2000
#define KR_MB_P0L1        0x4000
#define KR_MB_P1L1        0x8000
#define KR_MB_L0          (KR_MB_P0L0 | KR_MB_P1L0)
#define KR_MB_L1          (KR_MB_P0L1 | KR_MB_P1L1)
#define KR_MB_L0L1        (KR_MB_L0 | KR_MB_L1)
#define KR_MB_SKIP        0x20000
#define KR_MB_8x8DCT      0x1000000

#define KR_MB_INTRA_MASK  (KR_MB_INTRA4x4 | KR_MB_INTRA16x16 | KR_MB_INTRA_PCM)
#define KR_MB_PARTITIONS  (KR_MB_16x16 | KR_MB_16x8 | KR_MB_8x16 | KR_MB_8x8)

// Reference-grid markers.
#define KR_LIST_NOT_USED  -1
#define KR_PART_NOT_AVAILABLE -2

inline bool kr_mb_is_intra(uint32_t t) { return t & KR_MB_INTRA_MASK; }
inline bool kr_mb_is_interlaced(uint32_t t) { return t & KR_MB_INTERLACED; }
inline bool kr_mb_is_direct(uint32_t t) { return t & KR_MB_DIRECT2; }
// Partition part (0 or 1) predicts from list.
inline bool kr_mb_is_dir(uint32_t t, int part, int list)
{
    return t & (KR_MB_P0L0 << (part + 2 * list));
}
inline bool kr_mb_uses_list(uint32_t t, int list)
{
    return t & ((KR_MB_P0L0 | KR_MB_P1L0) << (2 * list));
}

// Fills a w x h rectangle (in entries) of an 8-column grid with one value;
// size is the entry size in bytes (1, 2 or 4). Each row is one store, so a
// later load of the row (the write-backs) takes its bytes from that store.
inline void kr_h264_fill_rect(void *grid, int w, int h, int stride, uint32_t value, int size)
{
    typedef uint32_t Row16 __attribute__((vector_size(16)));
    const uint32_t v32 = size == 1   ? (value & 0xFF) * 0x01010101u
                         : size == 2 ? (value & 0xFFFF) * 0x00010001u
                                     : value;
    const uint64_t v64 = v32 * 0x100000001ull;
    const Row16 v128 = {v32, v32, v32, v32};
    const uint16_t v16 = (uint16_t)v32;
    const uint8_t v8 = (uint8_t)v32;
    uint8_t *p = static_cast<uint8_t *>(grid);
    const size_t step = (size_t)stride * size;
    for (int y = 0; y < h; y++, p += step) {
        switch (w * size) {
        case 16:
            std::memcpy(p, &v128, 16);
            break;
        case 8:
            std::memcpy(p, &v64, 8);
            break;
        case 4:
            std::memcpy(p, &v32, 4);
            break;
        case 2:
            std::memcpy(p, &v16, 2);
            break;
        case 1:
            *p = v8;
            break;
        default:
            for (int x = 0; x < w * size; x += 4)
                std::memcpy(p + x, &v32, std::min(4, w * size - x));
            break;
        }
    }
}

inline uint32_t kr_pack_mv(int mx, int my)
{
    return (uint32_t)(uint16_t)mx | ((uint32_t)(uint16_t)my << 16);
}

inline int kr_mid_pred(int a, int b, int c)
{
    if (a > b) {
        if (c > b) {
            if (c > a)
                b = a;
            else
                b = c;
        }
    } else {
        if (b > c) {
            if (c > a)
                b = c;
            else
                b = a;
        }
    }
    return b;
}

// Motion-vector prediction for the partition whose first 4x4 block is n,
// part_width 4x4 blocks wide, predicting from list with reference ref.
void kr_h264_pred_motion(const KRH264Context *h, KRH264SliceContext *sl, int n, int part_width,
                         int list, int ref, int *mx, int *my);
// 16x8 partition n (0 top, 8 bottom) and 8x16 partition n (0 left, 4 right).
void kr_h264_pred_16x8_motion(const KRH264Context *h, KRH264SliceContext *sl, int n, int list,
                              int ref, int *mx, int *my);
void kr_h264_pred_8x16_motion(const KRH264Context *h, KRH264SliceContext *sl, int n, int list,
                              int ref, int *mx, int *my);
// P_Skip: list-0 reference 0 and the predicted vector into the grids; only
// the neighbour derivation needs to have run.
void kr_h264_pred_pskip_motion(const KRH264Context *h, KRH264SliceContext *sl);
// The whole P_Skip macroblock at sl->mb_index but its type, quantiser and
// slice entries: neighbours, the grids reconstruction reads, and its motion,
// references, counts, coded pattern (none) and vector differences in the
// picture-wide arrays. mb_type carries the field bit.
void kr_h264_skip_mb_p(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type);

// A P_L0_16x16 macroblock at sl->mb_index in a CAVLC slice of one list in
// a 4:2:0 picture without MBAFF, with reference ref (already checked) and
// vector difference (mvdx, mvdy): neighbours, the neighbours' counts in the
// count grid, and its reference and vector in the grids and the
// picture-wide arrays; the motion write-back done. mb_type carries the
// field bit.
void kr_h264_inter16_mb_p(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type, int ref,
                          int mvdx, int mvdy);

// Write-back of the decoded macroblock at sl->mb_index.
void kr_h264_write_back_motion(const KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type);
void kr_h264_write_back_non_zero_count(const KRH264Context *h, KRH264SliceContext *sl);
void kr_h264_write_back_intra_pred_mode(const KRH264Context *h, KRH264SliceContext *sl);

// Left-block maps (rows of 16 bytes, see kr_h264_fill_decode_neighbours).
extern const uint8_t kr_h264_left_block_maps[4][16];

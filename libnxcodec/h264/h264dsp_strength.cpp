// Portable boundary strengths of the H.264 loop filter's fast path, from
// the macroblock's neighbourhood grids (8 columns by 5 rows, the current
// macroblock in columns 4-7 of rows 1-4).
#include <cstdlib>

#include "libnxcodec/h264/h264dsp.h"

int kr_h264_grid_mv_differs(const int8_t ref[2][40], const int16_t mv[2][40][2], int b, int bn,
                            int limit, int bidir)
{
    auto far_x = [](int d) { return static_cast<unsigned>(d + 3) > 6u; };
    int v = ref[0][b] != ref[0][bn];
    if (!v && ref[0][b] != -1)
        v = far_x(mv[0][b][0] - mv[0][bn][0]) || std::abs(mv[0][b][1] - mv[0][bn][1]) >= limit;
    if (!bidir)
        return v;
    if (!v)
        v = ref[1][b] != ref[1][bn] || far_x(mv[1][b][0] - mv[1][bn][0]) ||
            std::abs(mv[1][b][1] - mv[1][bn][1]) >= limit;
    if (!v)
        return 0;
    // The same two pictures may be referenced through crossed lists.
    if (ref[0][b] != ref[1][bn] || ref[1][b] != ref[0][bn])
        return 1;
    return far_x(mv[0][b][0] - mv[1][bn][0]) || far_x(mv[1][b][0] - mv[0][bn][0]) ||
           std::abs(mv[0][b][1] - mv[1][bn][1]) >= limit ||
           std::abs(mv[1][b][1] - mv[0][bn][1]) >= limit;
}

void kr_h264_deblock_strength_c(int16_t bs[2][4][4], const uint8_t *nnz,
                                const int8_t ref[2][40], const int16_t mv[2][40][2], int bidir,
                                int edges, int step, int mask_mv0, int mask_mv1, int field)
{
    const int limit = field ? 2 : 4;
    // Horizontal edges: edge e lies between block rows e - 1 and e.
    for (int e = 0; e < edges; e += step) {
        const bool motion = !(e & mask_mv1);
        for (int i = 0; i < 4; i++) {
            const int b = 12 + 8 * e + i;
            const int bn = b - 8;
            if (nnz[b] | nnz[bn])
                bs[1][e][i] = 2;
            else
                bs[1][e][i] =
                    static_cast<int16_t>(motion && kr_h264_grid_mv_differs(ref, mv, b, bn, limit, bidir));
        }
    }
    // Vertical edges: edge e lies between block columns e - 1 and e.
    const bool same_rows = mask_mv0 == 3;
    for (int e = 0; e < 4; e++) {
        const int first = kr_h264_grid_mv_differs(ref, mv, 12 + e, 11 + e, limit, bidir);
        for (int i = 0; i < 4; i++) {
            const int b = 12 + e + 8 * i;
            const int bn = b - 1;
            if (nnz[b] | nnz[bn])
                bs[0][e][i] = 2;
            else
                bs[0][e][i] = static_cast<int16_t>(
                    same_rows ? first : kr_h264_grid_mv_differs(ref, mv, b, bn, limit, bidir));
        }
    }
}

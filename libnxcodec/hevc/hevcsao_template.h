// Portable HEVC sample adaptive offset: band offset, edge offset from a
// framed work area, and the restore of edge-offset samples at picture,
// slice and tile borders, one template per kernel over the bit depth.
#pragma once

#include "libnxcodec/hevc/hevcdsp_template.h"

namespace {

// Rows of the edge-offset work area, in bytes at every depth.
constexpr ptrdiff_t kHevcSaoEdgePitch = 192;

// One row of width samples, dst[x] = f(x): runs of
// Run samples go through local arrays, which the compiler can keep in
// vector registers (it cannot prove that dst and the source rows do not
// overlap), then the rest one by one.
template <int Run, typename Pixel, typename F>
inline void hevc_row_runs(Pixel *dst, int width, F &&f)
{
    int x = 0;
    for (; x + Run <= width; x += Run) {
        int out[Run];
        for (int i = 0; i < Run; i++)
            out[i] = f(x + i);
        for (int i = 0; i < Run; i++)
            dst[x + i] = Pixel(out[i]);
    }
    for (; x < width; x++)
        dst[x] = Pixel(f(x));
}

// Band k of the four (band position + k, modulo 32) adds offsets[k + 1];
// the selection is arithmetic rather than a table so that it vectorises.
template <int Depth>
void hevc_sao_band(uint8_t *dst_, const uint8_t *src_, ptrdiff_t dst_stride,
                   ptrdiff_t src_stride, const int16_t *offsets, int band_position, int width,
                   int height)
{
    using T = KRHevcDepth<Depth>;
    using Pixel = typename T::Pixel;
    if (width <= 0 || height <= 0)
        return;
    const int pos = band_position & 31;
    const int o1 = offsets[1], o2 = offsets[2], o3 = offsets[3], o4 = offsets[4];
    Pixel *dst = hevc_as<Pixel>(dst_);
    const Pixel *src = hevc_as<Pixel>(src_);
    const ptrdiff_t ds = hevc_step<Pixel>(dst_stride), ss = hevc_step<Pixel>(src_stride);
    for (int y = 0; y < height; y++, dst += ds, src += ss)
        hevc_row_runs<16>(dst, width, [&](int x) {
            const int s = src[x];
            const int k = ((s >> (Depth - 5)) - pos) & 31;
            const int add = (k == 0) * o1 + (k == 1) * o2 + (k == 2) * o3 + (k == 3) * o4;
            return hevc_clip(s + add, T::kMax);
        });
}

inline int hevc_sign(int v)
{
    return (v > 0) - (v < 0);
}

// Neighbours a and b of each edge class, (dx, dy).
constexpr int8_t kHevcSaoEdgeNeighbours[4][2][2] = {
    {{-1, 0}, {1, 0}}, {{0, -1}, {0, 1}}, {{-1, -1}, {1, 1}}, {{1, -1}, {-1, 1}}};

template <int Depth>
void hevc_sao_edge(uint8_t *dst_, const uint8_t *src_, ptrdiff_t dst_stride,
                   const int16_t *offsets, int eo_class, int width, int height)
{
    using T = KRHevcDepth<Depth>;
    using Pixel = typename T::Pixel;
    // The work area is a CTB of at most 64 x 64 with its one-sample frame.
    nx_assert2(eo_class >= 0 && eo_class <= 3);
    nx_assert2(width <= 64 && height <= 64);
    if (width <= 0 || height <= 0)
        return;
    constexpr ptrdiff_t pitch = kHevcSaoEdgePitch / ptrdiff_t(sizeof(Pixel));
    const int8_t(*nb)[2] = kHevcSaoEdgeNeighbours[eo_class];
    const ptrdiff_t a = nb[0][0] + nb[0][1] * pitch, b = nb[1][0] + nb[1][1] * pitch;
    // By sign(c - a) + sign(c - b): -2 local minimum (entry 1), -1 one
    // neighbour equal and the other greater (2), 0 no edge (0), +1 one
    // equal and the other smaller (3), +2 local maximum (4).
    const int o0 = offsets[0], o1 = offsets[1], o2 = offsets[2], o3 = offsets[3], o4 = offsets[4];
    Pixel *dst = hevc_as<Pixel>(dst_);
    const Pixel *src = hevc_as<Pixel>(src_);
    const ptrdiff_t ds = hevc_step<Pixel>(dst_stride);
    for (int y = 0; y < height; y++, dst += ds, src += pitch)
        hevc_row_runs<16>(dst, width, [&](int x) {
            const int c = src[x];
            const int e = hevc_sign(c - src[x + a]) + hevc_sign(c - src[x + b]);
            const int add = (e == -2) * o1 + (e == -1) * o2 + (e == 0) * o0 + (e == 1) * o3 + (e == 2) * o4;
            return hevc_clip(c + add, T::kMax);
        });
}

// The samples of the restore: d(x, y) = s(x, y) + offset (border) or
// s(x, y) (copy), over runs of a row or a column.
template <int Depth>
struct HevcSaoRestore {
    using T = KRHevcDepth<Depth>;
    using Pixel = typename T::Pixel;
    Pixel *dst;
    const Pixel *src;
    ptrdiff_t ds, ss;
    int offset;

    void put(int x, int y, bool border) const
    {
        const Pixel s = src[x + y * ss];
        dst[x + y * ds] = border ? Pixel(hevc_clip(s + offset, T::kMax)) : s;
    }
    void column(int x, int y0, int y1, bool border) const  // rows y0..y1 inclusive
    {
        for (int y = y0; y <= y1; y++)
            put(x, y, border);
    }
    void row(int y, int x0, int x1, bool border) const  // columns x0..x1 inclusive
    {
        for (int x = x0; x <= x1; x++)
            put(x, y, border);
    }
};

template <int Depth, bool Neighbours>
void hevc_sao_edge_restore(uint8_t *dst_, const uint8_t *src_, ptrdiff_t dst_stride,
                           ptrdiff_t src_stride, const KRHEVCSAOParams *sao,
                           const int32_t *pic_edge, int width, int height, int c_idx,
                           const uint8_t *no_cross_lr, const uint8_t *no_cross_tb,
                           const uint8_t *no_cross_diag)
{
    using Pixel = typename KRHevcDepth<Depth>::Pixel;
    const int c = sao->sao_eo_class[c_idx];
    const HevcSaoRestore<Depth> r{hevc_as<Pixel>(dst_), hevc_as<Pixel>(src_),
                                  hevc_step<Pixel>(dst_stride), hevc_step<Pixel>(src_stride),
                                  sao->sao_offset_val[c_idx][0]};
    const bool left = pic_edge[0], top = pic_edge[1], right = pic_edge[2], bottom = pic_edge[3];
    int x0 = 0, y0 = 0, w = width, h = height;

    // Picture borders: the compared neighbour does not exist.
    if (c != 1) {
        if (left) {
            r.column(0, 0, height - 1, true);
            x0 = 1;
        }
        if (right) {
            r.column(width - 1, 0, height - 1, true);
            w = width - 1;
        }
    }
    if (c != 0) {
        if (top) {
            r.row(0, x0, w - 1, true);
            if constexpr (Neighbours)
                y0 = 1;
        }
        if (bottom) {
            r.row(height - 1, x0, w - 1, true);
            if constexpr (Neighbours)
                h = height - 1;
        }
    }
    if constexpr (!Neighbours) {
        (void)no_cross_lr;
        (void)no_cross_tb;
        (void)no_cross_diag;
        (void)y0;
        (void)h;
        return;
    } else {
        // Flagged neighbouring CTBs. A corner sample whose diagonal
        // neighbour lies in an unflagged diagonal CTB keeps its filtered
        // value in the row and column copies beside it.
        const int keep_tl = c == 2 && !no_cross_diag[0] && !left && !top;
        const int keep_tr = c == 3 && !no_cross_diag[1] && !top && !right;
        const int keep_br = c == 2 && !no_cross_diag[2] && !right && !bottom;
        const int keep_bl = c == 3 && !no_cross_diag[3] && !left && !bottom;
        if (c != 1) {
            if (no_cross_lr[0])
                r.column(0, y0 + keep_tl, h - 1 - keep_bl, false);
            if (no_cross_lr[1])
                r.column(w - 1, y0 + keep_tr, h - 1 - keep_br, false);
        }
        if (c != 0) {
            if (no_cross_tb[0])
                r.row(0, x0 + keep_tl, w - 1 - keep_tr, false);
            if (no_cross_tb[1])
                r.row(h - 1, x0 + keep_bl, w - 1 - keep_br, false);
        }
        if (c == 2 && no_cross_diag[0])
            r.put(0, 0, false);
        if (c == 3 && no_cross_diag[1])
            r.put(w - 1, 0, false);
        if (c == 2 && no_cross_diag[2])
            r.put(w - 1, h - 1, false);
        if (c == 3 && no_cross_diag[3])
            r.put(0, h - 1, false);
    }
}

} // namespace

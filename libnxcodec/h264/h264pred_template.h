// Portable H.264 intra predictors (4x4, 8x8, 16x16 and chroma), one
// template per family over the bit depth.
#pragma once

#include "libnxcodec/h264/h264dsp_depth.h"
#include "libnxutil/nxassert.h"

namespace {

inline int h264_m2(int a, int b)
{
    return (a + b + 1) >> 1;
}

inline int h264_m3(int a, int b, int c)
{
    return (a + 2 * b + c + 2) >> 2;
}

// The neighbours a predictor reads lie outside the block; the callers keep
// them inside the picture. What can be checked here is that rows of the
// block do not overlap and the pointers exist.
inline void h264_pred_assert(const void *dst, ptrdiff_t stride, int row_bytes)
{
    nx_assert2(dst && (stride >= row_bytes || stride <= -row_bytes));
    (void)dst;
    (void)stride;
    (void)row_bytes;
}

// Neighbours of an N x N block: T(i) is the row above (i up to 2N - 1),
// L(j) the column on the left, and index -1 of either is the corner Q.
template <int N>
struct H264Edges {
    int t[2 * N + 1] = {};
    int l[N + 1] = {};
    int T(int i) const { return t[i + 1]; }
    int L(int j) const { return l[j + 1]; }
    int Q() const { return t[0]; }
};

// What each directional or DC mode (index 0..11) reads: how many samples of
// the row above, of the left column, and whether the corner.
struct H264ModeNeeds {
    int top, left;
    bool corner;
};

constexpr H264ModeNeeds kH264Needs4x4[12] = {
    {4, 0, false}, {0, 4, false}, {4, 4, false}, {8, 0, false}, {4, 4, true}, {4, 3, true},
    {3, 4, true},  {7, 0, false}, {0, 4, false}, {0, 4, false}, {4, 0, false}, {0, 0, false},
};

// For 8x8 blocks the counts are of filtered neighbours.
constexpr H264ModeNeeds kH264Needs8x8[12] = {
    {8, 0, false}, {0, 8, false}, {8, 8, false}, {16, 0, false}, {8, 8, true}, {8, 8, true},
    {7, 8, true},  {13, 0, false}, {0, 8, false}, {0, 8, false}, {8, 0, false}, {0, 0, false},
};

// Modes 0..8 from the neighbours in e, shared by 4x4 and filtered 8x8.
template <int N, int Mode>
int h264_pred_dir(const H264Edges<N> &e, int x, int y)
{
    if constexpr (Mode == 0) {
        return e.T(x);
    } else if constexpr (Mode == 1) {
        return e.L(y);
    } else if constexpr (Mode == 3) {
        if (x == N - 1 && y == N - 1)
            return (e.T(2 * N - 2) + 3 * e.T(2 * N - 1) + 2) >> 2;
        return h264_m3(e.T(x + y), e.T(x + y + 1), e.T(x + y + 2));
    } else if constexpr (Mode == 4) {
        if (x > y)
            return h264_m3(e.T(x - y - 2), e.T(x - y - 1), e.T(x - y));
        if (x < y)
            return h264_m3(e.L(y - x - 2), e.L(y - x - 1), e.L(y - x));
        return h264_m3(e.T(0), e.Q(), e.L(0));
    } else if constexpr (Mode == 5) {
        const int z = 2 * x - y, i = x - (y >> 1);
        if (z >= 0)
            return z & 1 ? h264_m3(e.T(i - 2), e.T(i - 1), e.T(i)) : h264_m2(e.T(i - 1), e.T(i));
        if (z == -1)
            return h264_m3(e.L(0), e.Q(), e.T(0));
        return h264_m3(e.L(y - 2 * x - 1), e.L(y - 2 * x - 2), e.L(y - 2 * x - 3));
    } else if constexpr (Mode == 6) {
        const int z = 2 * y - x, j = y - (x >> 1);
        if (z >= 0)
            return z & 1 ? h264_m3(e.L(j - 2), e.L(j - 1), e.L(j)) : h264_m2(e.L(j - 1), e.L(j));
        if (z == -1)
            return h264_m3(e.L(0), e.Q(), e.T(0));
        return h264_m3(e.T(x - 2 * y - 1), e.T(x - 2 * y - 2), e.T(x - 2 * y - 3));
    } else if constexpr (Mode == 7) {
        const int i = x + (y >> 1);
        return y & 1 ? h264_m3(e.T(i), e.T(i + 1), e.T(i + 2)) : h264_m2(e.T(i), e.T(i + 1));
    } else {
        static_assert(Mode == 8, "directional mode");
        const int z = x + 2 * y, j = y + (x >> 1);
        if (z < 2 * N - 3)
            return z & 1 ? h264_m3(e.L(j), e.L(j + 1), e.L(j + 2)) : h264_m2(e.L(j), e.L(j + 1));
        if (z == 2 * N - 3)
            return (e.L(N - 2) + 3 * e.L(N - 1) + 2) >> 2;
        return e.L(N - 1);
    }
}

template <typename Pixel, int W, int H>
inline void h264_fill(Pixel *dst, ptrdiff_t s, int v)
{
    for (int y = 0; y < H; y++, dst += s)
        for (int x = 0; x < W; x++)
            dst[x] = Pixel(v);
}

// Writes mode Mode of an N x N block from prepared neighbours.
template <int Depth, int N, int Mode>
void h264_pred_square(typename H264Depth<Depth>::Pixel *dst, ptrdiff_t s, const H264Edges<N> &e)
{
    using T = H264Depth<Depth>;
    constexpr int kLog2 = N == 4 ? 2 : 3;
    if constexpr (Mode == 2 || Mode == 9 || Mode == 10 || Mode == 11) {
        int v = T::kMid;
        if constexpr (Mode != 11) {
            int sum = 0;
            for (int i = 0; i < N; i++) {
                if constexpr (Mode != 9)
                    sum += e.T(i);
                if constexpr (Mode != 10)
                    sum += e.L(i);
            }
            v = Mode == 2 ? (sum + N) >> (kLog2 + 1) : (sum + N / 2) >> kLog2;
        }
        h264_fill<typename T::Pixel, N, N>(dst, s, v);
    } else {
        for (int y = 0; y < N; y++, dst += s)
            for (int x = 0; x < N; x++)
                dst[x] = typename T::Pixel(h264_pred_dir<N, Mode>(e, x, y));
    }
}

template <int Depth, int Mode>
void h264_pred4x4(uint8_t *dst_, const uint8_t *above_right_, int stride)
{
    using Pixel = typename H264Depth<Depth>::Pixel;
    constexpr H264ModeNeeds need = kH264Needs4x4[Mode];
    h264_pred_assert(dst_, stride, 4 * sizeof(Pixel));
    Pixel *dst = h264_as<Pixel>(dst_);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    H264Edges<4> e;
    if constexpr (need.top > 4) {
        nx_assert2(above_right_);
        const Pixel *above_right = h264_as<Pixel>(above_right_);
        for (int i = 4; i < need.top; i++)
            e.t[i + 1] = above_right[i - 4];
    }
    for (int i = 0; i < need.top && i < 4; i++)
        e.t[i + 1] = dst[i - s];
    for (int j = 0; j < need.left; j++)
        e.l[j + 1] = dst[j * s - 1];
    if constexpr (need.corner)
        e.t[0] = e.l[0] = dst[-s - 1];
    h264_pred_square<Depth, 4, Mode>(dst, s, e);
}

// Filtered neighbours of an 8x8 block: the first `top` samples of T', the
// first `left` of L', and Q' when `corner`. Raw samples beyond T[7] are
// read only with above_right_avail (else T[7] stands in), and Q only with
// corner_avail, or always when Q' is wanted.
template <typename Pixel>
H264Edges<8> h264_filter_edges8x8(const Pixel *dst, ptrdiff_t s, H264ModeNeeds need,
                                  bool corner_avail, bool above_right_avail)
{
    H264Edges<8> e;
    int q = 0;
    if (need.corner || (corner_avail && (need.top || need.left)))
        q = dst[-s - 1];
    if (need.top) {
        int t[16] = {};
        const int raw = need.top < 16 ? need.top + 1 : 16;
        for (int i = 0; i < raw; i++)
            t[i] = i < 8 || above_right_avail ? dst[i - s] : t[7];
        e.t[1] = h264_m3(corner_avail ? q : t[0], t[0], t[1]);
        for (int i = 1; i < need.top; i++)
            e.t[i + 1] = i == 15 ? (t[14] + 3 * t[15] + 2) >> 2 : h264_m3(t[i - 1], t[i], t[i + 1]);
    }
    if (need.left) {
        int l[8] = {};
        for (int j = 0; j < 8; j++)
            l[j] = dst[j * s - 1];
        e.l[1] = h264_m3(corner_avail ? q : l[0], l[0], l[1]);
        for (int j = 1; j < 7; j++)
            e.l[j + 1] = h264_m3(l[j - 1], l[j], l[j + 1]);
        e.l[8] = (l[6] + 3 * l[7] + 2) >> 2;
    }
    if (need.corner)
        e.t[0] = e.l[0] = h264_m3(dst[-s], q, dst[-1]);
    return e;
}

template <int Depth, int Mode>
void h264_pred8x8l(uint8_t *dst_, int corner_avail, int above_right_avail, int stride)
{
    using Pixel = typename H264Depth<Depth>::Pixel;
    h264_pred_assert(dst_, stride, 8 * sizeof(Pixel));
    Pixel *dst = h264_as<Pixel>(dst_);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    const H264Edges<8> e =
        h264_filter_edges8x8(dst, s, kH264Needs8x8[Mode], corner_avail != 0, above_right_avail != 0);
    h264_pred_square<Depth, 8, Mode>(dst, s, e);
}

// 16x16 and chroma modes that are plain copies of a neighbour row or column.
template <int Depth, int W, int H, bool Vertical>
void h264_pred_copy(uint8_t *dst_, int stride)
{
    using Pixel = typename H264Depth<Depth>::Pixel;
    h264_pred_assert(dst_, stride, W * sizeof(Pixel));
    Pixel *dst = h264_as<Pixel>(dst_);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    const Pixel *top = dst - s;
    for (int y = 0; y < H; y++, dst += s) {
        const Pixel left = dst[-1];
        for (int x = 0; x < W; x++)
            dst[x] = Vertical ? top[x] : left;
    }
}

template <int Depth, int W, int H>
void h264_pred_const(uint8_t *dst_, int stride)
{
    using T = H264Depth<Depth>;
    h264_pred_assert(dst_, stride, W * sizeof(typename T::Pixel));
    h264_fill<typename T::Pixel, W, H>(h264_as<typename T::Pixel>(dst_),
                                       h264_step<typename T::Pixel>(stride), T::kMid);
}

// 16x16 DC: Top and Left say which neighbours enter the mean.
template <int Depth, bool Top, bool Left>
void h264_pred16x16_dc(uint8_t *dst_, int stride)
{
    using Pixel = typename H264Depth<Depth>::Pixel;
    h264_pred_assert(dst_, stride, 16 * sizeof(Pixel));
    Pixel *dst = h264_as<Pixel>(dst_);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    int sum = 0;
    for (int i = 0; i < 16; i++) {
        if constexpr (Top)
            sum += dst[i - s];
        if constexpr (Left)
            sum += dst[i * s - 1];
    }
    const int v = Top && Left ? (sum + 16) >> 5 : (sum + 8) >> 4;
    h264_fill<Pixel, 16, 16>(dst, s, v);
}

// Plane prediction of a W x H block (16x16, 8x8 or 8x16). The gradients
// round toward minus infinity; only these modes can leave the range.
template <int Depth, int W, int H>
void h264_pred_plane(uint8_t *dst_, int stride)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    h264_pred_assert(dst_, stride, W * sizeof(Pixel));
    Pixel *dst = h264_as<Pixel>(dst_);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    const Pixel *top = dst - s;  // top[-1] is the corner
    auto left = [&](int j) { return int(dst[j * s - 1]); };
    constexpr int kHx = W / 2 - 1, kHy = H / 2 - 1;
    int gh = 0, gv = 0;
    for (int k = 1; k <= W / 2; k++)
        gh += k * (top[kHx + k] - top[kHx - k]);
    for (int k = 1; k <= H / 2; k++)
        gv += k * (left(kHy + k) - left(kHy - k));
    const int b = W == 16 ? (5 * gh + 32) >> 6 : (17 * gh + 16) >> 5;
    const int c = H == 16 ? (5 * gv + 32) >> 6 : (17 * gv + 16) >> 5;
    int row = 16 * (left(H - 1) + top[W - 1]) - b * kHx - c * kHy + 16;
    for (int y = 0; y < H; y++, dst += s, row += c)
        for (int x = 0; x < W; x++)
            dst[x] = Pixel(h264_clip((row + b * x) >> 5, T::kMax));
}

// Chroma DC forms, per 4x4 sub-block, by which neighbours may be used: the
// row above when Top, the left rows of sub-block row j when bit j of
// LeftRows is set. A sub-block with both uses both, except the two edge
// sub-block classes that prefer their own side (ITU-T H.264, 8.3.4.1-3).
template <int Depth, int H, bool Top, int LeftRows>
void h264_pred_chroma_dc(uint8_t *dst_, int stride)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    h264_pred_assert(dst_, stride, 8 * sizeof(Pixel));
    Pixel *dst = h264_as<Pixel>(dst_);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    int st[2] = {0, 0}, sl[4] = {0, 0, 0, 0};
    if constexpr (Top)
        for (int i = 0; i < 8; i++)
            st[i >> 2] += dst[i - s];
    for (int j = 0; j < H / 4; j++)
        if (LeftRows >> j & 1)
            for (int r = 0; r < 4; r++)
                sl[j] += dst[(4 * j + r) * s - 1];

    for (int j = 0; j < H / 4; j++) {
        const bool left = LeftRows >> j & 1;
        for (int i = 0; i < 2; i++) {
            int v = T::kMid;
            if ((i == 0) == (j == 0)) {  // (0, 0) and the inner sub-blocks
                if (Top && left)
                    v = (st[i] + sl[j] + 4) >> 3;
                else if (left)
                    v = (sl[j] + 2) >> 2;
                else if (Top)
                    v = (st[i] + 2) >> 2;
            } else if (j == 0) {  // top edge: the row above first
                if (Top)
                    v = (st[i] + 2) >> 2;
                else if (left)
                    v = (sl[j] + 2) >> 2;
            } else {  // left edge: the left column first
                if (left)
                    v = (sl[j] + 2) >> 2;
                else if (Top)
                    v = (st[i] + 2) >> 2;
            }
            h264_fill<Pixel, 4, 4>(dst + 4 * j * s + 4 * i, s, v);
        }
    }
}

} // namespace

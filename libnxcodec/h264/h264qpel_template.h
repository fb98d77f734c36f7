// Portable H.264 luma interpolation kernels, written once over the bit depth.
// Half samples come from the six-tap filter (1, -5, 20, 20, -5, 1), the
// centre sample from the unrounded horizontal sums filtered down the
// columns, and quarter samples are rounding averages of two neighbouring
// full- or half-sample predictions.
//
// Byte pointers and byte strides come in; each kernel turns them into
// samples once. Above 8 bits a sample is a 16-bit word and a byte stride
// becomes a sample stride by an arithmetic shift right by one.
//
// Each family is one template over depth, op and width: for example
// kr_h264qpel_hfilter<D, false, 16> is the 16-wide stored horizontal filter
// and kr_h264qpel_blend<Pixel, true, 8> the 8-wide averaging blend. The slot
// functions are kr_h264qpel_mc<D, op, size, x, y>. Every block size runs its
// own full-width rows: with 8-bit samples an 8-sample row is only an 8-byte
// vector, so 16x16 built from 8x8 quadrants left the 32-bit sums in
// half-empty registers (and called the shared 8x8 kernel four times), at
// over twice the time of the 16-bit samples whose 8-sample rows fill one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "libnxutil/nxassert.h"

namespace {

template <int Depth>
struct QpelDepth {
    using Pixel = std::conditional_t<(Depth > 8), uint16_t, uint8_t>;
    // Element of the centre filter's intermediate block. At depth 10 the
    // sums reach 42 * 1023, past int16_t, so they are stored less 10230.
    using Temp = std::conditional_t<(Depth > 10), int32_t, int16_t>;
    static constexpr int kMax = (1 << Depth) - 1;
    static constexpr int kTempBias = Depth == 10 ? 10 * kMax : 0;
    static constexpr int kBytes = (int)sizeof(Pixel);
    static constexpr int kShift = Depth > 8 ? 1 : 0;  // byte stride -> samples
};

// Written as min and max so that the filter loops vectorise.
template <int Max>
inline int clip_to_depth(int v)
{
    return std::min(std::max(v, 0), Max);
}

inline int six_tap(int p0, int p1, int p2, int p3, int p4, int p5)
{
    return 20 * (p2 + p3) - 5 * (p1 + p4) + (p0 + p5);
}

inline int rounding_avg(int a, int b) { return (a + b + 1) >> 1; }

template <typename Pixel>
inline Pixel *pixels(uint8_t *p)
{
    return reinterpret_cast<Pixel *>(p);
}
template <typename Pixel>
inline const Pixel *pixels(const uint8_t *p)
{
    return reinterpret_cast<const Pixel *>(p);
}

// Stores a filtered value, or averages it into what the destination holds.
template <bool Avg, typename Pixel>
inline void store_sample(Pixel &d, int v)
{
    d = (Pixel)(Avg ? rounding_avg(d, v) : v);
}

// Row loops take restrict-qualified pointers: destination and sources never
// share a sample, and saying so lets the compiler vectorise without
// run-time overlap checks.
template <bool Avg, int W, typename Pixel>
inline void blend_row(Pixel *__restrict d, const Pixel *__restrict a, const Pixel *__restrict b)
{
    for (int c = 0; c < W; c++)
        store_sample<Avg>(d[c], rounding_avg(a[c], b[c]));
}

template <bool Avg, int W, typename Pixel>
inline void full_row(Pixel *__restrict d, const Pixel *__restrict s)
{
    for (int c = 0; c < W; c++)
        d[c] = Avg ? (Pixel)rounding_avg(d[c], s[c]) : s[c];
}

// Six taps along the row (step 1) or down the column (step = row stride),
// rounded, shifted by 5 and clipped.
template <int Max, bool Avg, int W, typename Pixel>
inline void half_row(Pixel *__restrict d, const Pixel *__restrict s, ptrdiff_t step)
{
    for (int x = 0; x < W; x++) {
        const int t = six_tap(s[x - 2 * step], s[x - step], s[x], s[x + step], s[x + 2 * step],
                              s[x + 3 * step]);
        store_sample<Avg>(d[x], clip_to_depth<Max>((t + 16) >> 5));
    }
}

// The centre filter's first pass: unrounded horizontal sums less the bias.
template <int Bias, int W, typename Temp, typename Pixel>
inline void sum_row(Temp *__restrict t, const Pixel *__restrict s)
{
    for (int x = 0; x < W; x++)
        t[x] = (Temp)(six_tap(s[x - 2], s[x - 1], s[x], s[x + 1], s[x + 2], s[x + 3]) - Bias);
}

// Its second pass: the six taps down the sums, + 512 >> 10, clipped.
template <int Max, int Bias, bool Avg, int W, typename Temp, typename Pixel>
inline void centre_row(Pixel *__restrict d, const Temp *__restrict c, ptrdiff_t ts)
{
    for (int x = 0; x < W; x++) {
        const int u = six_tap(c[x] + Bias, c[x + ts] + Bias, c[x + 2 * ts] + Bias,
                              c[x + 3 * ts] + Bias, c[x + 4 * ts] + Bias, c[x + 5 * ts] + Bias);
        store_sample<Avg>(d[x], clip_to_depth<Max>((u + 512) >> 10));
    }
}

// Row r of dst receives the W samples of row r of src, for rows rows.
template <typename Pixel, int W>
void kr_h264qpel_copy_block(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride,
                            int rows)
{
    for (int r = 0; r < rows; r++) {
        memcpy(dst, src, W * sizeof(Pixel));
        dst += dst_stride;
        src += src_stride;
    }
}

// D = avg(A, B) (put) or D = avg(D, avg(A, B)) (average) over rows rows of W
// samples.
template <typename Pixel, bool Avg, int W>
void kr_h264qpel_blend(uint8_t *dst, const uint8_t *a, const uint8_t *b, ptrdiff_t dst_stride,
                       ptrdiff_t a_stride, ptrdiff_t b_stride, int rows)
{
    for (int r = 0; r < rows; r++) {
        blend_row<Avg, W>(pixels<Pixel>(dst), pixels<Pixel>(a), pixels<Pixel>(b));
        dst += dst_stride;
        a += a_stride;
        b += b_stride;
    }
}

// Full-sample position: D = S (put) or D = avg(D, S) (average) over rows
// rows of W samples.
template <typename Pixel, bool Avg, int W>
void kr_h264qpel_full(uint8_t *dst, const uint8_t *src, ptrdiff_t stride, int rows)
{
    for (int r = 0; r < rows; r++) {
        full_row<Avg, W>(pixels<Pixel>(dst), pixels<Pixel>(src));
        dst += stride;
        src += stride;
    }
}

// Half samples along the rows (H(x, y) from source row y, columns x-2 ..
// x+3) or, Vertical, down the columns (V(x, y) from column x, rows y-2 ..
// y+3).
template <int Depth, bool Avg, int W, bool Vertical>
void kr_h264qpel_half(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride)
{
    using D = QpelDepth<Depth>;
    using Pixel = typename D::Pixel;
    Pixel *d = pixels<Pixel>(dst);
    const Pixel *s = pixels<Pixel>(src);
    const ptrdiff_t ds = dst_stride >> D::kShift, ss = src_stride >> D::kShift;
    for (int y = 0; y < W; y++)
        half_row<D::kMax, Avg, W>(d + y * ds, s + y * ss, Vertical ? ss : 1);
}

template <int Depth, bool Avg, int W>
void kr_h264qpel_hfilter(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride)
{
    kr_h264qpel_half<Depth, Avg, W, false>(dst, src, dst_stride, src_stride);
}

template <int Depth, bool Avg, int W>
void kr_h264qpel_vfilter(uint8_t *dst, const uint8_t *src, int dst_stride, int src_stride)
{
    kr_h264qpel_half<Depth, Avg, W, true>(dst, src, dst_stride, src_stride);
}

// Centre half samples: the unrounded horizontal sums of source rows -2 ..
// W+2 go to tmp (tmp_stride in elements), then the same taps run down each
// column of sums with one rounding, + 512 >> 10.
template <int Depth, bool Avg, int W>
void kr_h264qpel_hvfilter(uint8_t *dst, typename QpelDepth<Depth>::Temp *tmp, const uint8_t *src,
                          int dst_stride, int tmp_stride, int src_stride)
{
    using D = QpelDepth<Depth>;
    using Pixel = typename D::Pixel;
    const ptrdiff_t ds = dst_stride >> D::kShift, ss = src_stride >> D::kShift;
    const Pixel *s = pixels<Pixel>(src) - 2 * ss;
    for (int i = 0; i < W + 5; i++)
        sum_row<D::kTempBias, W>(tmp + i * (ptrdiff_t)tmp_stride, s + i * ss);
    Pixel *d = pixels<Pixel>(dst);
    for (int y = 0; y < W; y++)
        centre_row<D::kMax, D::kTempBias, Avg, W>(d + y * ds, tmp + y * (ptrdiff_t)tmp_stride,
                                                  tmp_stride);
}

// One slot function: block size N, quarter-sample offset (X, Y).
template <int Depth, bool Avg, int N, int X, int Y>
void kr_h264qpel_mc(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    using D = QpelDepth<Depth>;
    using Pixel = typename D::Pixel;
    using Temp = typename D::Temp;
    // Packed temporaries: rows of N samples one after another.
    constexpr int pitch = N * D::kBytes;
    constexpr int window_rows = N + 5;
    // The filters take 32-bit strides.
    nx_assert2(stride == (int)stride);
    const int s = (int)stride;

    // Half-sample blocks of the horizontal (B), vertical (V) and centre (J)
    // filters, and the source window (rows -2 .. N+2) the vertical one reads.
    if constexpr (X == 0 && Y == 0) {
        kr_h264qpel_full<Pixel, Avg, N>(dst, src, stride, N);
    } else if constexpr (Y == 0 && X == 2) {
        kr_h264qpel_hfilter<Depth, Avg, N>(dst, src, s, s);
    } else if constexpr (Y == 0) {
        // (1, 0) and (3, 0): B beside the full sample to its left or right.
        alignas(16) Pixel half[N * N];
        uint8_t *h = reinterpret_cast<uint8_t *>(half);
        kr_h264qpel_hfilter<Depth, false, N>(h, src, pitch, s);
        kr_h264qpel_blend<Pixel, Avg, N>(dst, src + (X == 3 ? D::kBytes : 0), h, stride, stride,
                                         pitch, N);
    } else if constexpr (X == 2 && Y == 2) {
        alignas(16) Temp tmp[N * window_rows * D::kBytes];
        kr_h264qpel_hvfilter<Depth, Avg, N>(dst, tmp, src, s, pitch, s);
    } else if constexpr (X == 2) {
        // (2, 1) and (2, 3): J beside B of the block's own row or the next.
        alignas(16) Pixel half[N * N];
        alignas(16) Pixel centre[N * N];
        alignas(16) Temp tmp[N * window_rows * D::kBytes];
        uint8_t *h = reinterpret_cast<uint8_t *>(half);
        uint8_t *j = reinterpret_cast<uint8_t *>(centre);
        kr_h264qpel_hfilter<Depth, false, N>(h, Y == 3 ? src + stride : src, pitch, s);
        kr_h264qpel_hvfilter<Depth, false, N>(j, tmp, src, pitch, pitch, s);
        kr_h264qpel_blend<Pixel, Avg, N>(dst, h, j, stride, pitch, pitch, N);
    } else {
        // Every other position needs V, filtered from a packed copy of the
        // source column band (one sample further right when X is 3).
        alignas(16) Pixel window[N * window_rows];
        alignas(16) Pixel vert[N * N];
        uint8_t *w = reinterpret_cast<uint8_t *>(window);
        uint8_t *v = reinterpret_cast<uint8_t *>(vert);
        kr_h264qpel_copy_block<Pixel, N>(w, src - 2 * stride + (X == 3 ? D::kBytes : 0), pitch, s,
                                         window_rows);
        if constexpr (X == 0) {
            if constexpr (Y == 2) {
                kr_h264qpel_vfilter<Depth, Avg, N>(dst, w + 2 * pitch, s, pitch);
            } else {
                // (0, 1) and (0, 3): V beside the full sample above or below.
                kr_h264qpel_vfilter<Depth, false, N>(v, w + 2 * pitch, pitch, pitch);
                kr_h264qpel_blend<Pixel, Avg, N>(dst, w + (Y == 3 ? 3 : 2) * pitch, v, stride,
                                                 pitch, pitch, N);
            }
        } else if constexpr (Y == 2) {
            // (1, 2) and (3, 2): J beside V of the block's own column or the next.
            alignas(16) Pixel centre[N * N];
            alignas(16) Temp tmp[N * window_rows * D::kBytes];
            uint8_t *j = reinterpret_cast<uint8_t *>(centre);
            kr_h264qpel_vfilter<Depth, false, N>(v, w + 2 * pitch, pitch, pitch);
            kr_h264qpel_hvfilter<Depth, false, N>(j, tmp, src, pitch, pitch, s);
            kr_h264qpel_blend<Pixel, Avg, N>(dst, v, j, stride, pitch, pitch, N);
        } else {
            // Diagonals (1, 1), (3, 1), (1, 3), (3, 3): B of the block's own
            // row or the next beside V of its own column or the next.
            alignas(16) Pixel half[N * N];
            uint8_t *h = reinterpret_cast<uint8_t *>(half);
            kr_h264qpel_hfilter<Depth, false, N>(h, Y == 3 ? src + stride : src, pitch, s);
            kr_h264qpel_vfilter<Depth, false, N>(v, w + 2 * pitch, pitch, pitch);
            kr_h264qpel_blend<Pixel, Avg, N>(dst, h, v, stride, pitch, pitch, N);
        }
    }
}

}  // namespace

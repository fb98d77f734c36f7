// Portable H.264 inverse transforms, residual adds and DC dequantisation,
// one template per family over the bit depth.
//
// Out-of-range coefficients (no conforming stream has them) wrap modulo
// 2^32 in the sums and keep the low bits of the coefficient width between
// the passes: the arithmetic runs in unsigned 32-bit so that it is defined.
#pragma once

#include "libnxcodec/h264/h264dsp.h"
#include "libnxcodec/h264/h264dsp_depth.h"

namespace {

using H264U = uint32_t;

// Arithmetic right shift of a wrapped 32-bit value.
inline H264U h264_sra(H264U v, int n)
{
    return H264U(int32_t(v) >> n);
}

inline void h264_idct4_1d(const H264U a[4], H264U out[4])
{
    const H264U z0 = a[0] + a[2];
    const H264U z1 = a[0] - a[2];
    const H264U z2 = h264_sra(a[1], 1) - a[3];
    const H264U z3 = a[1] + h264_sra(a[3], 1);
    out[0] = z0 + z3;
    out[1] = z1 + z2;
    out[2] = z1 - z2;
    out[3] = z0 - z3;
}

inline void h264_idct8_1d(const H264U a[8], H264U out[8])
{
    const H264U e0 = a[0] + a[4];
    const H264U e1 = a[0] - a[4];
    const H264U e2 = h264_sra(a[2], 1) - a[6];
    const H264U e3 = a[2] + h264_sra(a[6], 1);
    const H264U f0 = e0 + e3, f2 = e1 + e2, f4 = e1 - e2, f6 = e0 - e3;

    const H264U o1 = a[5] - a[3] - a[7] - h264_sra(a[7], 1);
    const H264U o3 = a[1] + a[7] - a[3] - h264_sra(a[3], 1);
    const H264U o5 = a[7] - a[1] + a[5] + h264_sra(a[5], 1);
    const H264U o7 = a[3] + a[5] + a[1] + h264_sra(a[1], 1);
    const H264U f1 = o1 + h264_sra(o7, 2);
    const H264U f3 = o3 + h264_sra(o5, 2);
    const H264U f5 = h264_sra(o3, 2) - o5;
    const H264U f7 = o7 - h264_sra(o1, 2);

    out[0] = f0 + f7;
    out[1] = f2 + f5;
    out[2] = f4 + f3;
    out[3] = f6 + f1;
    out[4] = f6 - f1;
    out[5] = f4 - f3;
    out[6] = f2 - f5;
    out[7] = f0 - f7;
}

// Full N x N inverse transform added with clamping; coefficient (u, v) of
// horizontal frequency u and vertical frequency v sits at N * u + v.
template <int Depth, int N>
void h264_idct_add(uint8_t *dst_, int16_t *coeffs, int stride)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    using Coef = typename T::Coef;
    const H264Block<Depth> b(dst_, coeffs, stride);
    Coef *c = b.c;
    auto idct = [](const H264U *in, H264U *out) {
        if constexpr (N == 4)
            h264_idct4_1d(in, out);
        else
            h264_idct8_1d(in, out);
    };

    // The DC reaches every output with weight 1 and no shift in between,
    // so the final rounding can be added to it once.
    c[0] = Coef(H264U(c[0]) + 32);
    H264U in[N], out[N];
    for (int v = 0; v < N; v++) {
        for (int u = 0; u < N; u++)
            in[u] = H264U(c[N * u + v]);
        idct(in, out);
        for (int x = 0; x < N; x++)
            c[N * x + v] = Coef(out[x]);  // stored at coefficient width
    }
    for (int x = 0; x < N; x++) {
        for (int v = 0; v < N; v++)
            in[v] = H264U(c[N * x + v]);
        idct(in, out);
        for (int y = 0; y < N; y++) {
            Pixel &p = b.at(x, y);
            p = Pixel(h264_clip(p + (int32_t(out[y]) >> 6), T::kMax));
        }
    }
    for (int i = 0; i < N * N; i++)
        c[i] = 0;
}

template <int Depth, int N>
void h264_idct_dc_add(uint8_t *dst_, int16_t *coeffs, int stride)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    using Coef = typename T::Coef;
    const H264Block<Depth> b(dst_, coeffs, stride);
    Coef *c = b.c;
    const int dc = int32_t(H264U(int32_t(c[0])) + 32) >> 6;
    c[0] = 0;
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            b.at(x, y) = Pixel(h264_clip(b.at(x, y) + dc, T::kMax));
}

template <int Depth>
inline int16_t *h264_block_coefs(int16_t *coeffs, int block)
{
    using Coef = typename H264Depth<Depth>::Coef;
    return reinterpret_cast<int16_t *>(h264_as<Coef>(coeffs) + 16 * block);
}

template <int Depth>
inline int32_t h264_block_dc(int16_t *coeffs, int block)
{
    using Coef = typename H264Depth<Depth>::Coef;
    return h264_as<Coef>(coeffs)[16 * block];
}

// Inter blocks: a count of 1 with a non-zero DC is the DC-only case. An
// 8x8 block n takes the count and coefficients of 4x4 block 4n.
template <int Depth, int N>
void h264_luma_idct_add(uint8_t *dst, const int *block_offsets, int16_t *coeffs, int stride,
                        const uint8_t *nnz)
{
    for (int i = 0; i < 16; i += N == 8 ? 4 : 1) {
        const int n = nnz[kr_h264_scan8[i]];
        if (!n)
            continue;
        if (n == 1 && h264_block_dc<Depth>(coeffs, i))
            h264_idct_dc_add<Depth, N>(dst + block_offsets[i], h264_block_coefs<Depth>(coeffs, i), stride);
        else
            h264_idct_add<Depth, N>(dst + block_offsets[i], h264_block_coefs<Depth>(coeffs, i), stride);
    }
}

// Blocks whose DC came from the DC transform: the count covers the AC only.
template <int Depth>
inline void h264_idct4_add_intra_block(uint8_t *dst, int16_t *coeffs, int stride, int block,
                                       int count)
{
    if (count)
        h264_idct_add<Depth, 4>(dst, h264_block_coefs<Depth>(coeffs, block), stride);
    else if (h264_block_dc<Depth>(coeffs, block))
        h264_idct_dc_add<Depth, 4>(dst, h264_block_coefs<Depth>(coeffs, block), stride);
}

template <int Depth>
void h264_luma_idct4_add_intra(uint8_t *dst, const int *block_offsets, int16_t *coeffs,
                               int stride, const uint8_t *nnz)
{
    for (int i = 0; i < 16; i++)
        h264_idct4_add_intra_block<Depth>(dst + block_offsets[i], coeffs, stride, i,
                                          nnz[kr_h264_scan8[i]]);
}

// Cb and Cr blocks 0..3 (slots 16..19, 32..35), then for 4:2:2 blocks 4..7
// (slots 20..23, 36..39), whose counts and offsets sit four entries later.
template <int Depth, bool Chroma422>
void h264_chroma_idct4_add(uint8_t **dst_planes, const int *block_offsets, int16_t *coeffs,
                           int stride, const uint8_t *nnz)
{
    for (int plane = 0; plane < 2; plane++)
        for (int i = 16 + 16 * plane; i < 20 + 16 * plane; i++)
            h264_idct4_add_intra_block<Depth>(dst_planes[plane] + block_offsets[i], coeffs, stride, i,
                                              nnz[kr_h264_scan8[i]]);
    if constexpr (Chroma422) {
        for (int plane = 0; plane < 2; plane++)
            for (int i = 20 + 16 * plane; i < 24 + 16 * plane; i++)
                h264_idct4_add_intra_block<Depth>(dst_planes[plane] + block_offsets[i + 4], coeffs,
                                                  stride, i, nnz[kr_h264_scan8[i + 4]]);
    }
}

// Lossless residual: no transform and no clamp; the sum keeps the low bits
// of the sample width.
template <int Depth, int N>
void h264_residual_add(uint8_t *dst_, int16_t *coeffs, int stride)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    using Coef = typename T::Coef;
    const H264Block<Depth> b(dst_, coeffs, stride);
    Coef *c = b.c;
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            b.at(x, y) = Pixel(H264U(b.at(x, y)) + H264U(c[N * y + x]));
    for (int i = 0; i < N * N; i++)
        c[i] = 0;
}

// The four-point Hadamard rows (1 1 1 1), (1 1 -1 -1), (1 -1 -1 1), (1 -1 1 -1).
inline void h264_hadamard4(const H264U a[4], H264U out[4])
{
    const H264U s0 = a[0] + a[1], d0 = a[0] - a[1];
    const H264U s1 = a[2] + a[3], d1 = a[2] - a[3];
    out[0] = s0 + s1;
    out[1] = s0 - s1;
    out[2] = d0 - d1;
    out[3] = d0 + d1;
}

// Intra 16x16 luma DC: dc holds frequency (u, v) at 4u + v; the result of
// block (bx, by) goes to the DC place of that block.
template <int Depth>
void h264_luma_dc_dequant_idct(int16_t *coeffs, const int16_t *dc_, int qmul)
{
    using Coef = typename H264Depth<Depth>::Coef;
    static constexpr uint8_t block_at[4][4] = {  // [by][bx]
        {0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
    Coef *out = h264_as<Coef>(coeffs);
    const Coef *dc = h264_as<Coef>(dc_);
    H264U t[4][4];  // [u][by]
    H264U in[4], f[4];
    for (int u = 0; u < 4; u++) {
        for (int v = 0; v < 4; v++)
            in[v] = H264U(dc[4 * u + v]);
        h264_hadamard4(in, t[u]);
    }
    for (int by = 0; by < 4; by++) {
        for (int u = 0; u < 4; u++)
            in[u] = t[u][by];
        h264_hadamard4(in, f);
        for (int bx = 0; bx < 4; bx++)
            out[16 * block_at[by][bx]] = Coef(int32_t(f[bx] * H264U(qmul) + 128) >> 8);
    }
}

// 4:2:0 chroma DC: 2x2 in raster order, scaled without rounding.
template <int Depth>
void h264_chroma_dc_dequant_idct(int16_t *coeffs, int qmul)
{
    using Coef = typename H264Depth<Depth>::Coef;
    Coef *c = h264_as<Coef>(coeffs);
    const H264U a = H264U(c[0]), b = H264U(c[16]), cc = H264U(c[32]), d = H264U(c[48]);
    const H264U q = H264U(qmul);
    c[0] = Coef(int32_t((a + b + cc + d) * q) >> 7);
    c[16] = Coef(int32_t(((a - b) + (cc - d)) * q) >> 7);
    c[32] = Coef(int32_t(((a + b) - (cc + d)) * q) >> 7);
    c[48] = Coef(int32_t(((a - b) - (cc - d)) * q) >> 7);
}

// 4:2:2 chroma DC: two columns by four rows in raster order.
template <int Depth>
void h264_chroma422_dc_dequant_idct(int16_t *coeffs, int qmul)
{
    using Coef = typename H264Depth<Depth>::Coef;
    Coef *c = h264_as<Coef>(coeffs);
    H264U s[4], d[4], even[4], odd[4];
    for (int r = 0; r < 4; r++) {
        const H264U x0 = H264U(c[16 * (2 * r)]), x1 = H264U(c[16 * (2 * r + 1)]);
        s[r] = x0 + x1;
        d[r] = x0 - x1;
    }
    h264_hadamard4(s, even);
    h264_hadamard4(d, odd);
    const H264U q = H264U(qmul);
    for (int by = 0; by < 4; by++) {
        c[16 * (2 * by)] = Coef(int32_t(even[by] * q + 128) >> 8);
        c[16 * (2 * by + 1)] = Coef(int32_t(odd[by] * q + 128) >> 8);
    }
}

} // namespace

// Portable H.264 lossless intra prediction with the residual added along
// the prediction direction, one template over the bit depth.
#pragma once

#include "libnxcodec/h264/h264pred_template.h"

namespace {

// Running sums from the start values down each column (Vertical) or along
// each row; every sample keeps the low bits of its sum, nothing is clipped.
template <int Depth, int N, bool Vertical>
void h264_accumulate(typename H264Depth<Depth>::Pixel *dst, ptrdiff_t s, const int *start,
                     int16_t *coeffs)
{
    using T = H264Depth<Depth>;
    using Pixel = typename T::Pixel;
    typename T::Coef *c = h264_as<typename T::Coef>(coeffs);
    uint32_t v[N];
    for (int i = 0; i < N; i++)
        v[i] = uint32_t(start[i]);
    for (int y = 0; y < N; y++) {
        for (int x = 0; x < N; x++) {
            uint32_t &sum = v[Vertical ? x : y];
            sum += uint32_t(c[N * y + x]);
            dst[y * s + x] = Pixel(sum);
        }
    }
    for (int i = 0; i < N * N; i++)
        c[i] = 0;
}

template <int Depth, int N, bool Vertical>
void h264_pred_add(uint8_t *dst_, int16_t *coeffs, ptrdiff_t stride)
{
    using Pixel = typename H264Depth<Depth>::Pixel;
    h264_pred_assert(dst_, stride, N * sizeof(Pixel));
    Pixel *dst = h264_as<Pixel>(dst_);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    int start[N];
    for (int i = 0; i < N; i++)
        start[i] = Vertical ? dst[i - s] : dst[i * s - 1];
    h264_accumulate<Depth, N, Vertical>(dst, s, start, coeffs);
}

// 8x8 from the filtered neighbours of the 8x8 predictors.
template <int Depth, bool Vertical>
void h264_pred8x8l_add(uint8_t *dst_, int16_t *coeffs, int corner_avail, int above_right_avail,
                       int stride)
{
    using Pixel = typename H264Depth<Depth>::Pixel;
    h264_pred_assert(dst_, stride, 8 * sizeof(Pixel));
    Pixel *dst = h264_as<Pixel>(dst_);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    const H264ModeNeeds need = Vertical ? kH264Needs8x8[0] : kH264Needs8x8[1];
    const H264Edges<8> e = h264_filter_edges8x8(dst, s, need, corner_avail != 0, above_right_avail != 0);
    h264_accumulate<Depth, 8, Vertical>(dst, s, Vertical ? e.t + 1 : e.l + 1, coeffs);
}

// 4x4 blocks in order, each from the samples its predecessors wrote. With
// eight (4:2:2 chroma) blocks the lower four take offsets 8..11.
template <int Depth, int Blocks, bool Vertical>
void h264_pred_blocks_add(uint8_t *dst, const int *block_offsets, int16_t *coeffs, ptrdiff_t stride)
{
    using Coef = typename H264Depth<Depth>::Coef;
    for (int k = 0; k < Blocks; k++) {
        const int e = Blocks == 8 && k >= 4 ? k + 4 : k;
        h264_pred_add<Depth, 4, Vertical>(dst + block_offsets[e],
                                          reinterpret_cast<int16_t *>(h264_as<Coef>(coeffs) + 16 * k),
                                          stride);
    }
}

} // namespace

// Portable chroma motion compensation, one template over the sample depth.
#pragma once

#include "libnxcodec/h264/h264dsp_depth.h"

namespace {

template <int Depth, int W, bool Avg>
void h264_chroma_mc(uint8_t *dst_, const uint8_t *src_, ptrdiff_t stride, int h, int x, int y)
{
    using Pixel = typename H264Depth<Depth>::Pixel;
    Pixel *dst = h264_as<Pixel>(dst_);
    const Pixel *src = h264_as<Pixel>(src_);
    const ptrdiff_t s = h264_step<Pixel>(stride);
    const int a = (8 - x) * (8 - y);
    const int b = x * (8 - y);
    const int c = (8 - x) * y;
    const int d = x * y;

    auto put = [](Pixel &out, int v) {
        out = Avg ? Pixel((out + v + 1) >> 1) : Pixel(v);
    };

    // The case is decided once per call so that the one-dimensional and
    // copy forms read no sample that carries no weight.
    if (d) {
        for (int r = 0; r < h; r++, dst += s, src += s)
            for (int i = 0; i < W; i++)
                put(dst[i], (a * src[i] + b * src[i + 1] + c * src[i + s] + d * src[i + s + 1] + 32) >> 6);
    } else if (b + c) {
        const int e = b + c;
        const ptrdiff_t n = c ? s : 1;
        for (int r = 0; r < h; r++, dst += s, src += s)
            for (int i = 0; i < W; i++)
                put(dst[i], (a * src[i] + e * src[i + n] + 32) >> 6);
    } else {
        for (int r = 0; r < h; r++, dst += s, src += s)
            for (int i = 0; i < W; i++)
                put(dst[i], src[i]);
    }
}

template <int Depth, int W>
void h264_chroma_mc_pair(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb,
                         const uint8_t *src_cr, ptrdiff_t stride, int h, int x, int y)
{
    h264_chroma_mc<Depth, W, false>(dst_cb, src_cb, stride, h, x, y);
    h264_chroma_mc<Depth, W, false>(dst_cr, src_cr, stride, h, x, y);
}

} // namespace

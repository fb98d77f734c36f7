// Per-bit-depth types and limits shared by the H.264 sample kernels, and
// the helpers they use to step byte pointers and byte strides in samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {

// Depth 8 works on bytes with 16-bit coefficients; every higher depth on
// 16-bit samples with 32-bit coefficients. Depth 16 stands for "any 16-bit
// depth" in members whose arithmetic does not depend on the exact depth.
template <int Depth>
struct H264Depth {
    static_assert(Depth >= 8 && Depth <= 16, "H.264 sample depth");
    using Pixel = std::conditional_t<(Depth > 8), uint16_t, uint8_t>;
    using Coef = std::conditional_t<(Depth > 8), int32_t, int16_t>;
    static constexpr int kDepth = Depth;
    static constexpr int kMax = (1 << Depth) - 1;
    static constexpr int kMid = 1 << (Depth - 1);
    static constexpr int kScale = 1 << (Depth - 8);  // 8-bit thresholds to this depth
};

// Members that only depend on the sample size are built once per size.
constexpr int h264_size_class(int depth)
{
    return depth > 8 ? 16 : 8;
}

template <typename Pixel>
inline Pixel *h264_px(uint8_t *p)
{
    return reinterpret_cast<Pixel *>(p);
}

template <typename Pixel>
inline const Pixel *h264_px(const uint8_t *p)
{
    return reinterpret_cast<const Pixel *>(p);
}

// A byte stride in samples; an odd byte stride of 16-bit samples rounds down.
template <typename Pixel>
inline ptrdiff_t h264_step(ptrdiff_t stride)
{
    return sizeof(Pixel) == 1 ? stride : stride >> 1;
}

template <typename Coef>
inline Coef *h264_coef(int16_t *c)
{
    return reinterpret_cast<Coef *>(c);
}

template <typename Coef>
inline const Coef *h264_coef(const int16_t *c)
{
    return reinterpret_cast<const Coef *>(c);
}

inline int h264_clip(int v, int max)
{
    return v < 0 ? 0 : v > max ? max : v;
}

} // namespace

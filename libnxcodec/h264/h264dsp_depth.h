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

// A byte pointer (or an int16_t coefficient pointer) seen as the depth's
// sample or coefficient type, keeping its constness.
template <typename To, typename From>
inline auto h264_as(From *p)
{
    using Target = std::conditional_t<std::is_const_v<From>, const To, To>;
    return reinterpret_cast<Target *>(p);
}

// A byte stride in samples; an odd byte stride of 16-bit samples rounds down.
template <typename Pixel>
inline ptrdiff_t h264_step(ptrdiff_t stride)
{
    return sizeof(Pixel) == 1 ? stride : stride >> 1;
}

// A block of samples and its coefficients in the depth's types.
template <int Depth>
struct H264Block {
    using Pixel = typename H264Depth<Depth>::Pixel;
    using Coef = typename H264Depth<Depth>::Coef;
    Pixel *dst;
    Coef *c;
    ptrdiff_t s;  // in samples
    H264Block(uint8_t *block, int16_t *coeffs, ptrdiff_t stride)
        : dst(h264_as<Pixel>(block)), c(h264_as<Coef>(coeffs)), s(h264_step<Pixel>(stride))
    {
    }
    Pixel &at(int x, int y) const { return dst[x + y * s]; }
};

inline int h264_clip(int v, int max)
{
    return v < 0 ? 0 : v > max ? max : v;
}

} // namespace

// Per-depth traits of the HEVC sample kernels, the helpers that step byte
// pointers and byte strides in samples, and the portable PCM copy, residual
// addition, transform-skip scaling and residual DPCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "libnxcodec/get_bits.h"
#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxutil/nxassert.h"

namespace {

// Depth 8 works on bytes, 9, 10 and 12 on 16-bit samples; coefficients are
// int16_t at every depth.
template <int Depth>
struct KRHevcDepth {
    static_assert(Depth == 8 || Depth == 9 || Depth == 10 || Depth == 12, "HEVC sample depth");
    using Pixel = std::conditional_t<(Depth > 8), uint16_t, uint8_t>;
    using Coef = int16_t;
    static constexpr int kDepth = Depth;
    static constexpr int kMax = (1 << Depth) - 1;
    static constexpr int kScale = 1 << (Depth - 8);  // 8-bit thresholds to this depth
    static constexpr int kSecondShift = 20 - Depth;  // second inverse-transform pass
};

// A byte pointer seen as the depth's sample type, keeping its constness.
template <typename To, typename From>
inline auto hevc_as(From *p)
{
    using Target = std::conditional_t<std::is_const_v<From>, const To, To>;
    return reinterpret_cast<Target *>(p);
}

// A byte stride in samples; an odd byte stride of 16-bit samples rounds
// down. Strides of picture planes and work areas are never negative here.
template <typename Pixel>
inline ptrdiff_t hevc_step(ptrdiff_t stride)
{
    nx_assert2(stride >= 0);
    return sizeof(Pixel) == 1 ? stride : stride >> 1;
}

inline int hevc_clip(int v, int max)
{
    return v < 0 ? 0 : v > max ? max : v;
}

inline int hevc_clip3(int lo, int hi, int v)
{
    return v < lo ? lo : v > hi ? hi : v;
}

inline int16_t hevc_clip16(int32_t v)
{
    return int16_t(hevc_clip3(-32768, 32767, v));
}

// Raw PCM samples of n bits, MSB first, raised to the picture's depth.
// The reader's data carries the input padding, so its wide loads past the
// last PCM bit stay inside the buffer.
template <int Depth>
void hevc_pcm_copy(uint8_t *dst_, ptrdiff_t stride, int width, int height, KRBitReader *br,
                   int pcm_depth)
{
    using Pixel = typename KRHevcDepth<Depth>::Pixel;
    if (width <= 0 || height <= 0)
        return;
    nx_assert2(pcm_depth >= 1 && pcm_depth <= Depth);
    Pixel *dst = hevc_as<Pixel>(dst_);
    const ptrdiff_t s = hevc_step<Pixel>(stride);
    const int shift = Depth - pcm_depth;
    for (int y = 0; y < height; y++, dst += s)
        for (int x = 0; x < width; x++)
            dst[x] = Pixel(kr_br_read(br, pcm_depth) << shift);
}

template <int Depth, int N>
void hevc_residual_add(uint8_t *dst_, const int16_t *res, ptrdiff_t stride)
{
    using T = KRHevcDepth<Depth>;
    using Pixel = typename T::Pixel;
    Pixel *dst = hevc_as<Pixel>(dst_);
    const ptrdiff_t s = hevc_step<Pixel>(stride);
    for (int y = 0; y < N; y++, dst += s, res += N) {
        if constexpr (N >= 16) {
            // Through a local array: the compiler cannot prove that the
            // picture and the residual do not overlap, but vectorises both
            // halves (short rows gain nothing from it).
            int row[N];
            for (int x = 0; x < N; x++)
                row[x] = hevc_clip(dst[x] + res[x], T::kMax);
            for (int x = 0; x < N; x++)
                dst[x] = Pixel(row[x]);
        } else {
            for (int x = 0; x < N; x++)
                dst[x] = Pixel(hevc_clip(dst[x] + res[x], T::kMax));
        }
    }
}

// Transform skip: the net shift 15 - depth - log2(N) in one step. A left
// shift (12 bits, N 16 and 32) saturates to 16 bits where the standard
// clips the sum after the residual is added, so the residual keeps its
// sign.
template <int Depth>
void hevc_residual_scale(int16_t *c, int16_t log2_size)
{
    nx_assert2(log2_size >= 2 && log2_size <= 5);
    const int shift = 15 - Depth - log2_size;
    const int n = 1 << (2 * log2_size);
    if (shift > 0) {
        const int add = 1 << (shift - 1);
        for (int i = 0; i < n; i++)
            c[i] = int16_t((c[i] + add) >> shift);
    } else if (shift < 0) {
        const int mul = 1 << -shift;
        for (int i = 0; i < n; i++)
            c[i] = hevc_clip16(c[i] * mul);
    }
}

// Running sums along the rows (direction 0) or down the columns, modulo
// 2^16 as the block's own type wraps.
inline void hevc_residual_dpcm(int16_t *c, int16_t log2_size, int direction)
{
    nx_assert2(log2_size >= 2 && log2_size <= 5);
    const int n = 1 << log2_size;
    auto add = [](int16_t a, int16_t b) { return int16_t(uint16_t(a) + uint16_t(b)); };
    if (direction == 0) {
        for (int y = 0; y < n; y++)
            for (int x = 1; x < n; x++)
                c[y * n + x] = add(c[y * n + x], c[y * n + x - 1]);
    } else {
        for (int y = 1; y < n; y++)
            for (int x = 0; x < n; x++)
                c[y * n + x] = add(c[y * n + x], c[(y - 1) * n + x]);
    }
}

} // namespace

// Portable HEVC motion compensation: full-sample copies and the 8-tap luma
// and 4-tap chroma interpolation into the 14-bit intermediate, delivered by
// one of five output stages (put, uni, weighted uni, bi, weighted bi).
//
// One template serves every filtered member: kr_hevc_mc<D, Filter, Kind,
// HasX, HasY>, where Filter is the luma or chroma filter, Kind the output
// stage and HasX / HasY the directions filtered. The named members are
// instantiations of it, for example
//   kr_hevc_mc_luma_h          kr_hevc_mc<D, KRHevcLuma, KRHevcMcPut, 1, 0>
//   kr_hevc_mc_luma_uni_hv     kr_hevc_mc<D, KRHevcLuma, KRHevcMcUni, 1, 1>
//   kr_hevc_mc_chroma_bi_v     kr_hevc_mc<D, KRHevcChroma, KRHevcMcBi, 0, 1>
// and the full-sample members are kr_hevc_mc_copy<D, Kind>, which has no
// filter and so serves luma and chroma alike. Each takes its kind's
// argument list, deduced from the slot it is stored into.
//
// Every filtered value v reaches the output stage at 32 bits; only the put
// kind narrows it, saturating to int16 (the hv second pass at half-sample
// positions reaches 33150 at 8 bits, which a wrapping store would turn
// negative; saturation is closest to the standard's unbounded value and is
// what the SIMD put members give).
//
// Note for the x86 members: their uni, bi and weighted hv members must carry
// the second-pass value at 32 bits into the output stage (the multiply-add
// sums already are) rather than packing it to 16 bits, or they differ from
// these members on the (2, 2) extremes.
//
// Loops: each row runs in fixed-size chunks (16, 8, 4, then single samples),
// each chunk filtering into a local int32 array and handing it to the
// output stage, so that the compiler vectorises both without run-time
// overlap checks. The helpers are forced inline: with this many
// instantiations the inliner otherwise gives up on them, and a call per
// sample costs more than the filter.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/hevcdsp_template.h"
#include "libnxutil/nxassert.h"

namespace {

// ----------------------------------------------------------------- filters

struct KRHevcLuma {
    static constexpr int kTaps = 8;
    static constexpr int kBefore = 3;  // taps before the output sample
    static const int8_t *taps(intptr_t frac) { return kr_hevc_luma_filters[frac]; }
};

struct KRHevcChroma {
    static constexpr int kTaps = 4;
    static constexpr int kBefore = 1;
    static const int8_t *taps(intptr_t frac) { return kr_hevc_chroma_filters[frac]; }
};

// The taps of one filter row as locals; sum() runs them over s[0],
// s[step], ... (s is the first sample under the filter). Samples of 9 to
// 12 bits and the hv temporary enter as int16, which lets the compiler use
// 16 x 16 -> 32-bit multiplies (sources hold at most 12-bit values).
template <int Taps>
struct KRHevcTaps {
    int16_t c[Taps];
    explicit KRHevcTaps(const int8_t *row)
    {
        for (int i = 0; i < Taps; i++)
            c[i] = row[i];
    }
    template <typename T>
    [[gnu::always_inline]] int32_t sum(const T *p, ptrdiff_t step) const
    {
        using In = std::conditional_t<std::is_same_v<T, uint8_t>, uint8_t, int16_t>;
        auto s = [&](int i) { return int32_t(In(p[i * step])); };
        if constexpr (Taps == 8)
            return c[0] * s(0) + c[1] * s(1) + c[2] * s(2) + c[3] * s(3) + c[4] * s(4) +
                   c[5] * s(5) + c[6] * s(6) + c[7] * s(7);
        else
            return c[0] * s(0) + c[1] * s(1) + c[2] * s(2) + c[3] * s(3);
    }
};

// Written as min and max so that the output loops vectorise.
template <int Max>
[[gnu::always_inline]] inline int32_t hevc_mc_clip(int32_t v)
{
    return std::min(std::max(v, 0), Max);
}

// f(chunk, x) for the columns x .. x + chunk - 1 of a row of width samples,
// chunk a compile-time 16, 8, 4 or 1.
template <typename F>
[[gnu::always_inline]] inline void hevc_mc_chunks(int width, F &&f)
{
    int x = 0;
    for (; x + 16 <= width; x += 16)
        f(std::integral_constant<int, 16>{}, x);
    if (x + 8 <= width) {
        f(std::integral_constant<int, 8>{}, x);
        x += 8;
    }
    for (; x + 4 <= width; x += 4)
        f(std::integral_constant<int, 4>{}, x);
    for (; x < width; x++)
        f(std::integral_constant<int, 1>{}, x);
}

// ----------------------------------------------------------- output stages

// What every kind passes besides its destination and weights.
struct KRHevcMcBlock {
    const uint8_t *src;
    ptrdiff_t src_stride;
    int height;
    intptr_t mx, my;
    int width;
};

// Into the intermediate block, saturated to int16.
template <int D>
struct KRHevcMcPut {
    KRHevcMcBlock b;
    int16_t *dst;

    KRHevcMcPut(int16_t *dst_, const uint8_t *src, ptrdiff_t src_stride, int height,
                intptr_t mx, intptr_t my, int width)
        : b{src, src_stride, height, mx, my, width}, dst(dst_)
    {
    }
    template <int N>
    [[gnu::always_inline]] void row(int x, const int32_t *__restrict v) const
    {
        int16_t *__restrict d = dst + x;
        for (int i = 0; i < N; i++)
            d[i] = int16_t(std::min(std::max(v[i], -32768), 32767));
    }
    void next() { dst += KR_HEVC_MC_PITCH; }
};

// The pixel destination of the other four kinds.
template <int D>
struct KRHevcMcPixels {
    using Pixel = typename KRHevcDepth<D>::Pixel;
    static constexpr int kMax = KRHevcDepth<D>::kMax;
    Pixel *dst;
    ptrdiff_t dst_step;

    KRHevcMcPixels(uint8_t *d, ptrdiff_t stride)
        : dst(hevc_as<Pixel>(d)), dst_step(hevc_step<Pixel>(stride))
    {
    }
    void next() { dst += dst_step; }

    // Clipped values to pixels through 16 bits, which the compiler narrows
    // in vector registers also for 8-sample chunks of bytes.
    template <int N>
    [[gnu::always_inline]] static void store(Pixel *__restrict d, const int32_t *__restrict o)
    {
        int16_t t[N];
        for (int i = 0; i < N; i++)
            t[i] = int16_t(o[i]);
        for (int i = 0; i < N; i++)
            d[i] = Pixel(t[i]);
    }
};

// clip((v + 2^(13 - D)) >> (14 - D)).
template <int D>
struct KRHevcMcUni : KRHevcMcPixels<D> {
    using Base = KRHevcMcPixels<D>;
    KRHevcMcBlock b;

    KRHevcMcUni(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
                int height, intptr_t mx, intptr_t my, int width)
        : Base(dst, dst_stride), b{src, src_stride, height, mx, my, width}
    {
    }
    template <int N>
    [[gnu::always_inline]] void row(int x, const int32_t *__restrict v) const
    {
        constexpr int shift = 14 - D;
        int32_t o[N];
        for (int i = 0; i < N; i++)
            o[i] = hevc_mc_clip<Base::kMax>((v[i] + (1 << (shift - 1))) >> shift);
        Base::template store<N>(this->dst + x, o);
    }
};

// clip((v + src2 + 2^(14 - D)) >> (15 - D)); src2 steps with the rows.
template <int D>
struct KRHevcMcBi : KRHevcMcPixels<D> {
    using Base = KRHevcMcPixels<D>;
    KRHevcMcBlock b;
    const int16_t *src2;

    KRHevcMcBi(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
               const int16_t *src2_, int height, intptr_t mx, intptr_t my, int width)
        : Base(dst, dst_stride), b{src, src_stride, height, mx, my, width}, src2(src2_)
    {
    }
    template <int N>
    [[gnu::always_inline]] void row(int x, const int32_t *__restrict v) const
    {
        constexpr int shift = 15 - D;
        int32_t q[N];  // a local copy spares the compiler an overlap check
        for (int i = 0; i < N; i++)
            q[i] = src2[x + i];
        int32_t o[N];
        for (int i = 0; i < N; i++)
            o[i] = hevc_mc_clip<Base::kMax>((v[i] + q[i] + (1 << (shift - 1))) >> shift);
        Base::template store<N>(this->dst + x, o);
    }
    void next()
    {
        Base::next();
        src2 += KR_HEVC_MC_PITCH;
    }
};

// The weight arguments as the slice header bounds them: denominators 0 to
// 7, weights 2^denom plus -128 .. 127, offsets at the 8-bit scale. Within
// them every sum below fits 32 bits.
inline bool hevc_mc_weights_ok(int log2_denom, int weight, int offset)
{
    return log2_denom >= 0 && log2_denom <= 7 && weight >= -128 && weight <= 255 &&
           offset >= -32768 && offset <= 32767;
}

// clip(((v * weight + 2^(sh - 1)) >> sh) + offset * 2^(D - 8)),
// sh = log2_denom + 14 - D.
template <int D>
struct KRHevcMcUniW : KRHevcMcPixels<D> {
    using Base = KRHevcMcPixels<D>;
    KRHevcMcBlock b;
    int shift, round, weight, offset;

    KRHevcMcUniW(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
                 int height, int log2_denom, int weight_, int offset_, intptr_t mx, intptr_t my,
                 int width)
        : Base(dst, dst_stride), b{src, src_stride, height, mx, my, width},
          shift(log2_denom + 14 - D), round(1 << (shift - 1)), weight(weight_),
          offset(offset_ * (1 << (D - 8)))
    {
        nx_assert2(hevc_mc_weights_ok(log2_denom, weight_, offset_));
    }
    template <int N>
    [[gnu::always_inline]] void row(int x, const int32_t *__restrict v) const
    {
        const int w = weight, r = round, sh = shift, off = offset;
        int32_t o[N];
        for (int i = 0; i < N; i++)
            o[i] = hevc_mc_clip<Base::kMax>(((v[i] * w + r) >> sh) + off);
        Base::template store<N>(this->dst + x, o);
    }
};

// clip((v * weight1 + src2 * weight0 + ((offset0 + offset1) * 2^(D - 8) + 1)
// * 2^W) >> (W + 1)), W = log2_denom + 14 - D: weight0 and offset0 belong to
// src2 (list 0).
template <int D>
struct KRHevcMcBiW : KRHevcMcPixels<D> {
    using Base = KRHevcMcPixels<D>;
    KRHevcMcBlock b;
    const int16_t *src2;
    int shift, term, weight0, weight1;

    KRHevcMcBiW(uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,
                const int16_t *src2_, int height, int log2_denom, int weight0_, int weight1_,
                int offset0, int offset1, intptr_t mx, intptr_t my, int width)
        : Base(dst, dst_stride), b{src, src_stride, height, mx, my, width}, src2(src2_),
          shift(log2_denom + 15 - D),
          term(((offset0 + offset1) * (1 << (D - 8)) + 1) * (1 << (log2_denom + 14 - D))),
          weight0(weight0_), weight1(weight1_)
    {
        nx_assert2(hevc_mc_weights_ok(log2_denom, weight0_, offset0) &&
                   hevc_mc_weights_ok(log2_denom, weight1_, offset1));
    }
    template <int N>
    [[gnu::always_inline]] void row(int x, const int32_t *__restrict v) const
    {
        const int16_t *__restrict q = src2 + x;
        const int w0 = weight0, w1 = weight1, t = term, sh = shift;
        int32_t o[N];
        for (int i = 0; i < N; i++)
            o[i] = hevc_mc_clip<Base::kMax>((v[i] * w1 + q[i] * w0 + t) >> sh);
        Base::template store<N>(this->dst + x, o);
    }
    void next()
    {
        Base::next();
        src2 += KR_HEVC_MC_PITCH;
    }
};

// ------------------------------------------------------------------ members

// The block's size as the stack temporaries allow; false when there is
// nothing to do.
inline bool hevc_mc_block_ok(const KRHevcMcBlock &b)
{
    if (b.width <= 0 || b.height <= 0)
        return false;
    nx_assert2(b.width <= 64 && b.height <= 64);
    return true;
}

// Interpolation: single-pass values are sum >> (D - 8); the two-pass
// members filter rows -Before .. height + Taps - Before - 2 horizontally
// into an int16 temporary, then down its columns with >> 6. Without either
// direction (kr_hevc_mc_copy) v = p * 2^(14 - D), and the uni kind copies
// the rows.
template <int D, typename Filter, template <int> class Kind, bool HasX, bool HasY,
          typename... Args>
void kr_hevc_mc(Args... args)
{
    using Pixel = typename KRHevcDepth<D>::Pixel;
    constexpr int kTaps = Filter::kTaps, kBefore = Filter::kBefore, kShift1 = D - 8;
    Kind<D> k(args...);
    const KRHevcMcBlock b = k.b;
    if (!hevc_mc_block_ok(b))
        return;
    const Pixel *src = hevc_as<Pixel>(b.src);
    const ptrdiff_t ss = hevc_step<Pixel>(b.src_stride);

    // A single pass whose sums fit 16 bits (every 8-bit one) is narrowed
    // as it is formed, which lets the compiler work in 16-bit lanes.
    auto single = [](int32_t sum) __attribute__((always_inline)) -> int32_t {
        if constexpr (D == 8)
            return int16_t(sum);
        else
            return sum >> kShift1;
    };

    if constexpr (!HasX && !HasY) {
        for (int y = 0; y < b.height; y++, src += ss, k.next()) {
            if constexpr (std::is_same_v<Kind<D>, KRHevcMcUni<D>>) {
                std::memcpy(k.dst, src, size_t(b.width) * sizeof(Pixel));
            } else {
                hevc_mc_chunks(b.width, [&](auto chunk, int x) __attribute__((always_inline)) {
                    constexpr int N = decltype(chunk)::value;
                    const Pixel *__restrict s = src + x;
                    int32_t v[N];
                    for (int i = 0; i < N; i++)
                        v[i] = int32_t(s[i]) << (14 - D);
                    k.template row<N>(x, v);
                });
            }
        }
    } else if constexpr (HasX && HasY) {
        int16_t tmp[(64 + kTaps - 1) * KR_HEVC_MC_PITCH];
        const KRHevcTaps<kTaps> cx(Filter::taps(b.mx)), cy(Filter::taps(b.my));
        const Pixel *s = src - kBefore * ss - kBefore;
        for (int r = 0; r < b.height + kTaps - 1; r++, s += ss) {
            int16_t *__restrict t = tmp + r * KR_HEVC_MC_PITCH;
            hevc_mc_chunks(b.width, [&](auto chunk, int x) __attribute__((always_inline)) {
                constexpr int N = decltype(chunk)::value;
                const Pixel *__restrict p = s + x;
                for (int i = 0; i < N; i++)
                    t[x + i] = int16_t(single(cx.sum(p + i, 1)));
            });
        }
        for (int y = 0; y < b.height; y++, k.next()) {
            const int16_t *t = tmp + y * KR_HEVC_MC_PITCH;
            hevc_mc_chunks(b.width, [&](auto chunk, int x) __attribute__((always_inline)) {
                constexpr int N = decltype(chunk)::value;
                const int16_t *__restrict p = t + x;
                int32_t v[N];
                for (int i = 0; i < N; i++)
                    v[i] = cy.sum(p + i, KR_HEVC_MC_PITCH) >> 6;
                k.template row<N>(x, v);
            });
        }
    } else {
        const KRHevcTaps<kTaps> c(Filter::taps(HasX ? b.mx : b.my));
        const ptrdiff_t step = HasX ? 1 : ss;
        const Pixel *s = src - kBefore * step;
        for (int y = 0; y < b.height; y++, s += ss, k.next()) {
            hevc_mc_chunks(b.width, [&](auto chunk, int x) __attribute__((always_inline)) {
                constexpr int N = decltype(chunk)::value;
                const Pixel *__restrict p = s + x;
                int32_t v[N];
                for (int i = 0; i < N; i++)
                    v[i] = single(c.sum(p + i, step));
                k.template row<N>(x, v);
            });
        }
    }
}

// The full-sample members, one per kind: no filter, so luma and chroma
// share them.
template <int D, template <int> class Kind, typename... Args>
void kr_hevc_mc_copy(Args... args)
{
    kr_hevc_mc<D, KRHevcLuma, Kind, false, false>(args...);
}

} // namespace

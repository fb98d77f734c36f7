// H.264 chroma motion compensation in SSE2 intrinsics, one template over the
// depth (8, or 10 for every 16-bit depth up to 10), the width and put/avg,
// built once per instruction-set file.
//
// The weighted sum of a sample is at most 64 * 1023 + 32 = 65504, so 16-bit
// lanes with a logical shift are exact at both depths. Like the portable
// member, the kernel decides once per call between the bilinear, the
// one-dimensional and the copy forms and reads only the samples its form
// weighs (no column past the block's interpolation footprint).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libnxcodec/h264/x86/samples_x86.h"

namespace {

#if defined(__SSSE3__)
// 8-bit samples 4 or 8 wide at SSSE3: each product pair is one byte
// multiply-add of interleaved neighbours (weights at most 64, sums at most
// 64 * 255, no saturation), and the rows stay bytes. The same forms, the
// same reads and the same results as the word form below. Planes blocks
// (1, or 2 for Cb and Cr from one vector) share the weights and the form,
// and go row step by row step side by side, so that the planes' loads
// start together.
template <int W, bool Avg, int Planes>
[[gnu::always_inline]] inline void chroma_mc8_ssse3_rows(uint8_t *const *dsts, const uint8_t *const *srcs,
                                                         ptrdiff_t stride, int h, int x, int y)
{
    static_assert(W == 4 || W == 8, "width");
    const int a = (8 - x) * (8 - y), b = x * (8 - y), c = (8 - x) * y, d = x * y;
    uint8_t *dst[Planes];
    const uint8_t *src[Planes];
    for (int p = 0; p < Planes; p++)
        dst[p] = dsts[p], src[p] = srcs[p];
    auto load = [](const uint8_t *p) {
        if constexpr (W == 8)
            return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        int32_t w;
        std::memcpy(&w, p, 4);
        return _mm_cvtsi32_si128(w);
    };
    auto store = [](uint8_t *p, __m128i v) {
        if constexpr (W == 8) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
        } else {
            const int32_t w = _mm_cvtsi128_si32(v);
            std::memcpy(p, &w, 4);
        }
    };
    auto put = [&](uint8_t *out, __m128i v) {
        if constexpr (Avg)
            v = _mm_avg_epu8(v, load(out));
        store(out, v);
    };
    // Low byte of each pair the first weight, high byte the second.
    auto weights = [](int first, int second) { return _mm_set1_epi16(int16_t(second << 8 | first)); };
    // (sum + 32) >> 6 in one rounding multiply: with sum * 512 the high half
    // rounded is ((sum >> 5) + 1) >> 1, the same for any sum from 0 to
    // 64 * 255 (no lane reaches the sign bit).
    const __m128i scale = _mm_set1_epi16(1 << 9);
    auto scaled = [&](__m128i sum) { return _mm_mulhrs_epi16(sum, scale); };
    auto finish = [&](__m128i sum) {
        const __m128i v = scaled(sum);
        return _mm_packus_epi16(v, v);
    };
    // At width 8 two rows share one pack and, for avg, one average: rows
    // r and r + 1 go out as the low and high halves of one register, the
    // high half stored straight from the register (no shuffle).
    auto put_pair = [&](uint8_t *out, __m128i sum0, __m128i sum1) {
        __m128i v = _mm_packus_epi16(scaled(sum0), scaled(sum1));
        if constexpr (Avg)
            v = _mm_avg_epu8(v, _mm_unpacklo_epi64(load(out), load(out + stride)));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), v);
        // The builtin form: an unaligned row is fine (a double store would
        // claim 8-byte alignment).
        _mm_storeh_pi(reinterpret_cast<__m64 *>(out + stride), _mm_castsi128_ps(v));
    };
    // Runs step(p) for each plane, then moves every plane on by rows.
    auto each_plane = [&](int rows, auto step) {
#pragma GCC unroll 2
        for (int p = 0; p < Planes; p++) {
            step(p);
            dst[p] += rows * stride;
            src[p] += rows * stride;
        }
    };
    int r = 0;
    if (d) {
        const __m128i wab = weights(a, b), wcd = weights(c, d);
        __m128i top[Planes];
        for (int p = 0; p < Planes; p++)
            top[p] = _mm_unpacklo_epi8(load(src[p]), load(src[p] + 1));
        if constexpr (W == 8) {
            for (; r + 2 <= h; r += 2)
                each_plane(2, [&](int p) {
                    const uint8_t *s = src[p];
                    const __m128i mid = _mm_unpacklo_epi8(load(s + stride), load(s + stride + 1));
                    const __m128i bottom = _mm_unpacklo_epi8(load(s + 2 * stride), load(s + 2 * stride + 1));
                    put_pair(dst[p], _mm_add_epi16(_mm_maddubs_epi16(top[p], wab), _mm_maddubs_epi16(mid, wcd)),
                             _mm_add_epi16(_mm_maddubs_epi16(mid, wab), _mm_maddubs_epi16(bottom, wcd)));
                    top[p] = bottom;
                });
        }
        for (; r < h; r++)
            each_plane(1, [&](int p) {
                const __m128i bottom = _mm_unpacklo_epi8(load(src[p] + stride), load(src[p] + stride + 1));
                put(dst[p], finish(_mm_add_epi16(_mm_maddubs_epi16(top[p], wab), _mm_maddubs_epi16(bottom, wcd))));
                top[p] = bottom;
            });
    } else if (c) {
        // Vertical only: each source row is read once and kept for the
        // row below.
        const __m128i we = weights(a, c);
        __m128i top[Planes];
        for (int p = 0; p < Planes; p++)
            top[p] = load(src[p]);
        if constexpr (W == 8) {
            for (; r + 2 <= h; r += 2)
                each_plane(2, [&](int p) {
                    const __m128i mid = load(src[p] + stride), bottom = load(src[p] + 2 * stride);
                    put_pair(dst[p], _mm_maddubs_epi16(_mm_unpacklo_epi8(top[p], mid), we),
                             _mm_maddubs_epi16(_mm_unpacklo_epi8(mid, bottom), we));
                    top[p] = bottom;
                });
        }
        for (; r < h; r++)
            each_plane(1, [&](int p) {
                const __m128i bottom = load(src[p] + stride);
                put(dst[p], finish(_mm_maddubs_epi16(_mm_unpacklo_epi8(top[p], bottom), we)));
                top[p] = bottom;
            });
    } else if (b) {
        const __m128i we = weights(a, b);
        auto row = [&](const uint8_t *s) { return _mm_maddubs_epi16(_mm_unpacklo_epi8(load(s), load(s + 1)), we); };
        if constexpr (W == 8) {
            for (; r + 2 <= h; r += 2)
                each_plane(2, [&](int p) { put_pair(dst[p], row(src[p]), row(src[p] + stride)); });
        }
        for (; r < h; r++)
            each_plane(1, [&](int p) { put(dst[p], finish(row(src[p]))); });
    } else {
        for (; r < h; r++)
            each_plane(1, [&](int p) { put(dst[p], load(src[p])); });
    }
}

// Height 8 (a 4:2:0 macroblock's chroma) is the common call: with the
// count known, each form's rows unroll without a counter. Inlined into the
// members, so that a call does not pass the planes' pointers through
// memory into a second call.
template <int W, bool Avg, int Planes = 1>
[[gnu::always_inline]] inline void chroma_mc8_ssse3(uint8_t *const *dst, const uint8_t *const *src, ptrdiff_t stride,
                                                    int h, int x, int y)
{
    if (h == 8)
        chroma_mc8_ssse3_rows<W, Avg, Planes>(dst, src, stride, 8, x, y);
    else
        chroma_mc8_ssse3_rows<W, Avg, Planes>(dst, src, stride, h, x, y);
}

// Both chroma planes of a width-8 or width-4 put from one vector in one
// call: the decoder saves a call and its set-up per partition, and the two
// planes' rows go side by side.
template <int W>
inline void chroma_mc8_pair_ssse3(uint8_t *dst0, uint8_t *dst1, const uint8_t *src0, const uint8_t *src1,
                                  ptrdiff_t stride, int h, int x, int y)
{
    uint8_t *const dst[2] = {dst0, dst1};
    const uint8_t *const src[2] = {src0, src1};
    chroma_mc8_ssse3<W, false, 2>(dst, src, stride, h, x, y);
}
#endif

template <int Depth, int W, bool Avg>
void chroma_mc_x86(uint8_t *dst, const uint8_t *src, ptrdiff_t stride, int h, int x, int y)
{
#if defined(__SSSE3__)
    if constexpr (Depth == 8 && W >= 4) {
        chroma_mc8_ssse3<W, Avg>(&dst, &src, stride, h, x, y);
        return;
    }
#endif
    using S = H264SamplesX86<Depth>;
    const int a = (8 - x) * (8 - y), b = x * (8 - y), c = (8 - x) * y, d = x * y;
    const __m128i round = _mm_set1_epi16(32);
    auto put = [&](uint8_t *out, __m128i sum) {
        __m128i v = _mm_srli_epi16(_mm_add_epi16(sum, round), 6);
        if constexpr (Avg)
            v = _mm_avg_epu16(S::load(out, W), v);
        S::store(out, v, W);
    };
    if (d) {
        const __m128i wa = _mm_set1_epi16(int16_t(a)), wb = _mm_set1_epi16(int16_t(b));
        const __m128i wc = _mm_set1_epi16(int16_t(c)), wd = _mm_set1_epi16(int16_t(d));
        __m128i s0 = S::load(src, W), s1 = S::load(src + S::kBytes, W);
        for (int r = 0; r < h; r++, dst += stride) {
            src += stride;
            const __m128i t0 = S::load(src, W), t1 = S::load(src + S::kBytes, W);
            const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(s0, wa), _mm_mullo_epi16(s1, wb)),
                                              _mm_add_epi16(_mm_mullo_epi16(t0, wc), _mm_mullo_epi16(t1, wd)));
            put(dst, sum);
            s0 = t0;
            s1 = t1;
        }
    } else if (b + c) {
        const __m128i wa = _mm_set1_epi16(int16_t(a)), we = _mm_set1_epi16(int16_t(b + c));
        const ptrdiff_t next = c ? stride : ptrdiff_t(S::kBytes);
        for (int r = 0; r < h; r++, dst += stride, src += stride)
            put(dst, _mm_add_epi16(_mm_mullo_epi16(S::load(src, W), wa), _mm_mullo_epi16(S::load(src + next, W), we)));
    } else {
        for (int r = 0; r < h; r++, dst += stride, src += stride) {
            __m128i v = S::load(src, W);
            if constexpr (Avg)
                v = _mm_avg_epu16(S::load(dst, W), v);
            S::store(dst, v, W);
        }
    }
}

} // namespace

// The 8-bit members of both planes at once, 8 and 4 wide.
#define KR_H264_CHROMA_PAIR_MEMBERS(suffix)                                                        \
    void kr_h264chroma_put_mc8_pair##suffix(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb, \
                                            const uint8_t *src_cr, ptrdiff_t stride, int h, int x,   \
                                            int y)                                                   \
    {                                                                                                \
        chroma_mc8_pair_ssse3<8>(dst_cb, dst_cr, src_cb, src_cr, stride, h, x, y);                   \
    }                                                                                                \
    void kr_h264chroma_put_mc4_pair##suffix(uint8_t *dst_cb, uint8_t *dst_cr, const uint8_t *src_cb, \
                                            const uint8_t *src_cr, ptrdiff_t stride, int h, int x,   \
                                            int y)                                                   \
    {                                                                                                \
        chroma_mc8_pair_ssse3<4>(dst_cb, dst_cr, src_cb, src_cr, stride, h, x, y);                   \
    }

#define KR_H264_CHROMA_MC_MEMBERS(suffix, depth, width)                                            \
    void kr_h264chroma_put_mc##width##suffix(uint8_t *dst, const uint8_t *src, ptrdiff_t stride,   \
                                             int h, int x, int y)                                  \
    {                                                                                              \
        chroma_mc_x86<depth, width, false>(dst, src, stride, h, x, y);                             \
    }                                                                                              \
    void kr_h264chroma_avg_mc##width##suffix(uint8_t *dst, const uint8_t *src, ptrdiff_t stride,   \
                                             int h, int x, int y)                                  \
    {                                                                                              \
        chroma_mc_x86<depth, width, true>(dst, src, stride, h, x, y);                              \
    }

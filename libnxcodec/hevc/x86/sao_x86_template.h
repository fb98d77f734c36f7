// HEVC SAO band and edge offset on x86, one template per kernel over the
// depth, the class width and the vector type (128 or 256 bits), compiled
// by each ISA file with its own instruction set (internal linkage).
//
// A kernel filters `width` samples of each row, at most the class width:
// full rows go through whole vectors; a narrower block (at the right
// picture edge) ends with a tail that is read and written through a small
// buffer, so nothing outside the block is touched. The 256-bit forms
// widen and narrow within each 128-bit half, which keeps samples in order.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "libnxcodec/hevc/hevcsao_template.h"

namespace {

// Vector operations by vector width (tag types: vector types lose their
// attributes as template arguments), so that one kernel body serves both.
struct HevcV128 {};
struct HevcV256 {};

template <typename Tag>
struct HevcVec;

template <>
struct HevcVec<HevcV128> {
    using V = __m128i;
    static constexpr int kBytes = 16;
    static V load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const V *>(p)); }
    static void store(uint8_t *p, V v) { _mm_storeu_si128(reinterpret_cast<V *>(p), v); }
    static V widen(V v) { return v; }
    static V zero() { return _mm_setzero_si128(); }
    static V set16(int v) { return _mm_set1_epi16(int16_t(v)); }
    static V set8(int v) { return _mm_set1_epi8(int8_t(v)); }
    static V add16(V a, V b) { return _mm_add_epi16(a, b); }
    static V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
    static V eq16(V a, V b) { return _mm_cmpeq_epi16(a, b); }
    static V gt16(V a, V b) { return _mm_cmpgt_epi16(a, b); }
    static V min16(V a, V b) { return _mm_min_epi16(a, b); }
    static V max16(V a, V b) { return _mm_max_epi16(a, b); }
    static V and_(V a, V b) { return _mm_and_si128(a, b); }
    static V or_(V a, V b) { return _mm_or_si128(a, b); }
    template <int S>
    static V srl16(V a)
    {
        return _mm_srli_epi16(a, S);
    }
    static V lo8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
    static V hi8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
    static V packus(V a, V b) { return _mm_packus_epi16(a, b); }
    static V add8(V a, V b) { return _mm_add_epi8(a, b); }
    static V sub8(V a, V b) { return _mm_sub_epi8(a, b); }
    static V eq8(V a, V b) { return _mm_cmpeq_epi8(a, b); }
    static V minu8(V a, V b) { return _mm_min_epu8(a, b); }
#if defined(__SSSE3__)
    static V shuffle8(V t, V i) { return _mm_shuffle_epi8(t, i); }
    static V maddubs(V a, V b) { return _mm_maddubs_epi16(a, b); }
#endif
};

#if defined(__AVX2__)
template <>
struct HevcVec<HevcV256> {
    using V = __m256i;
    static constexpr int kBytes = 32;
    static V load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const V *>(p)); }
    static void store(uint8_t *p, V v) { _mm256_storeu_si256(reinterpret_cast<V *>(p), v); }
    static V widen(__m128i v) { return _mm256_broadcastsi128_si256(v); }
    static V zero() { return _mm256_setzero_si256(); }
    static V set16(int v) { return _mm256_set1_epi16(int16_t(v)); }
    static V set8(int v) { return _mm256_set1_epi8(int8_t(v)); }
    static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
    static V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V eq16(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
    static V gt16(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
    static V min16(V a, V b) { return _mm256_min_epi16(a, b); }
    static V max16(V a, V b) { return _mm256_max_epi16(a, b); }
    static V and_(V a, V b) { return _mm256_and_si256(a, b); }
    static V or_(V a, V b) { return _mm256_or_si256(a, b); }
    template <int S>
    static V srl16(V a)
    {
        return _mm256_srli_epi16(a, S);
    }
    static V lo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
    static V hi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
    static V packus(V a, V b) { return _mm256_packus_epi16(a, b); }
    static V add8(V a, V b) { return _mm256_add_epi8(a, b); }
    static V sub8(V a, V b) { return _mm256_sub_epi8(a, b); }
    static V eq8(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
    static V minu8(V a, V b) { return _mm256_min_epu8(a, b); }
    static V shuffle8(V t, V i) { return _mm256_shuffle_epi8(t, i); }
    static V maddubs(V a, V b) { return _mm256_maddubs_epi16(a, b); }
};
#endif

// Clamps 16-bit sums to the depth's range; depth 8 narrows with unsigned
// saturation instead.
template <int Depth, typename Tag, typename V = typename HevcVec<Tag>::V>
[[gnu::always_inline]] inline V hevc_sao_clamp(V v)
{
    using O = HevcVec<Tag>;
    if constexpr (Depth == 8)
        return v;
    else
        return O::min16(O::max16(v, O::zero()), O::set16((1 << Depth) - 1));
}

// Band offset of one vector of samples: each sample's band (its top five
// bits) against the four bands, the matching offset added.
template <int Depth, typename Tag>
struct HevcSaoBandOp {
    using O = HevcVec<Tag>;
    using V = typename O::V;
    V band[4], off[4];  // the four bands (position + k, modulo 32) and their offsets

    HevcSaoBandOp(const int16_t *offsets, int band_position)
    {
        for (int k = 0; k < 4; k++) {
            band[k] = O::set16((band_position + k) & 31);
            off[k] = O::set16(offsets[k + 1]);
        }
    }

    V words(V s) const
    {
        const V b = O::template srl16<Depth - 5>(s);
        const V add = O::or_(O::or_(O::and_(O::eq16(b, band[0]), off[0]), O::and_(O::eq16(b, band[1]), off[1])),
                             O::or_(O::and_(O::eq16(b, band[2]), off[2]), O::and_(O::eq16(b, band[3]), off[3])));
        return hevc_sao_clamp<Depth, Tag>(O::add16(s, add));
    }

    // One vector of samples (bytes at depth 8, widened and narrowed
    // again) to its filtered samples.
    V apply(V s) const
    {
        if constexpr (Depth == 8)
            return O::packus(words(O::lo8(s, O::zero())), words(O::hi8(s, O::zero())));
        else
            return words(s);
    }
};

// The offsets entry of edge category 2 + sign(c - a) + sign(c - b).
constexpr int kHevcSaoCategoryMap[5] = {1, 2, 0, 3, 4};

// Edge offset of one vector of samples c against its neighbours a and b.
template <int Depth, typename Tag>
struct HevcSaoEdgeOp {
    using O = HevcVec<Tag>;
    using V = typename O::V;
    V lut, two, ones;  // depth 8: offsets by category in bytes
    // Depths 10 and 12: the offset of sign sum 0, and the other four sums
    // (-2, -1, 1, 2) with their offsets less that one.
    V base, sum[4], off[4];

    explicit HevcSaoEdgeOp(const int16_t *offsets)
    {
        if constexpr (Depth == 8) {
            // Category 2 + sign(c - a) + sign(c - b) -> offsets[1, 2, 0, 3, 4],
            // as signed bytes (the decoder's offsets are within +-7 at depth
            // 8; larger ones saturate).
            alignas(16) int8_t t[16] = {};
            for (int i = 0; i < 5; i++)
                t[i] = int8_t(hevc_clip3(-128, 127, offsets[kHevcSaoCategoryMap[i]]));  // local helper: no external-linkage template in ISA files
            lut = O::widen(_mm_load_si128(reinterpret_cast<const __m128i *>(t)));
            two = O::set8(2);
            ones = O::set8(1);
        } else {
            // Sums in 16 bits wrap as the plain offsets do; the clamp sees
            // the same value.
            const int zero_off = offsets[kHevcSaoCategoryMap[2]];
            base = O::set16(zero_off);
            for (int i = 0, j = 0; i < 5; i++) {
                if (i == 2)
                    continue;
                off[j] = O::set16(offsets[kHevcSaoCategoryMap[i]] - zero_off);
                sum[j++] = O::set16(i - 2);
            }
        }
    }

    // sign(c - n) of unsigned bytes: [n <= c] - [c <= n] by an unsigned
    // minimum, without overflow.
    static V sign8(V c, V n)
    {
        const V m = O::minu8(c, n);
        return O::sub8(O::eq8(m, c), O::eq8(m, n));
    }

    V apply(V c, V a, V b) const
    {
        if constexpr (Depth == 8) {
            const V cat = O::add8(O::add8(sign8(c, a), sign8(c, b)), two);
            const V o = O::shuffle8(lut, cat);
            // (c, 1) . (1, offset) in 16 bits, narrowed with saturation.
            const V lo = O::maddubs(O::lo8(c, ones), O::lo8(ones, o));
            const V hi = O::maddubs(O::hi8(c, ones), O::hi8(ones, o));
            return O::packus(lo, hi);
        } else {
            // Samples are below 2^15: signed comparisons are exact.
            const V sa = O::sub16(O::gt16(a, c), O::gt16(c, a));
            const V sb = O::sub16(O::gt16(b, c), O::gt16(c, b));
            const V e = O::add16(sa, sb);
            auto pick = [&](int i) { return O::and_(O::eq16(e, sum[i]), off[i]); };
            const V add = O::or_(O::or_(pick(0), pick(1)), O::or_(pick(2), pick(3)));
            return hevc_sao_clamp<Depth, Tag>(O::add16(O::add16(c, base), add));
        }
    }
};

// One row: `bytes` bytes from offset 0 through f(offset, vector tag), in
// vectors of Tag's width, then 16 bytes, then (depth 8, width 8) 8 bytes. Tags:
// HevcChunk<Tag> whole vectors, HevcHalf the low 8 bytes of a 128-bit one.
template <typename Tag>
struct HevcChunk {};
struct HevcHalf {};

template <typename Tag, int Bytes, typename F>
[[gnu::always_inline]] inline void hevc_sao_row(F &&f)
{
    int x = 0;
    if constexpr (HevcVec<Tag>::kBytes == 32)
        for (; x + 32 <= Bytes; x += 32)
            f(x, HevcChunk<Tag>{});
    for (; x + 16 <= Bytes; x += 16)
        f(x, HevcChunk<HevcV128>{});
    if constexpr (Bytes % 16 == 8)
        f(x, HevcHalf{});
}

// A tail of n < 16 bytes at p through a zeroed 16-byte buffer.
inline __m128i hevc_load_tail(const uint8_t *p, int n)
{
    alignas(16) uint8_t t[16] = {};
    std::memcpy(t, p, size_t(n));
    return _mm_load_si128(reinterpret_cast<const __m128i *>(t));
}

inline void hevc_store_tail(uint8_t *p, __m128i v, int n)
{
    alignas(16) uint8_t t[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(t), v);
    std::memcpy(p, t, size_t(n));
}

template <int Depth, int W, typename Tag>
void hevc_sao_band_x86(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride,
                       ptrdiff_t src_stride, const int16_t *offsets, int band_position,
                       int width, int height)
{
    constexpr int kBps = Depth > 8 ? 2 : 1;
    const HevcSaoBandOp<Depth, HevcV128> op(offsets, band_position);
    [[maybe_unused]] const HevcSaoBandOp<Depth, Tag> opv(offsets, band_position);
    if (width >= W) {
        for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
            hevc_sao_row<Tag, W * kBps>([&](int x, auto tag) {
                using Piece = decltype(tag);
                if constexpr (std::is_same_v<Piece, HevcHalf>)
                    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + x),
                                     op.apply(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + x))));
                else if constexpr (std::is_same_v<Piece, HevcChunk<HevcV128>>)
                    HevcVec<HevcV128>::store(dst + x, op.apply(HevcVec<HevcV128>::load(src + x)));
                else
                    HevcVec<Tag>::store(dst + x, opv.apply(HevcVec<Tag>::load(src + x)));
            });
        return;
    }
    const int bytes = width * kBps;
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride) {
        int x = 0;
        for (; x + 16 <= bytes; x += 16)
            HevcVec<HevcV128>::store(dst + x, op.apply(HevcVec<HevcV128>::load(src + x)));
        if (x < bytes)
            hevc_store_tail(dst + x, op.apply(hevc_load_tail(src + x, bytes - x)), bytes - x);
    }
}

template <int Depth, int W, typename Tag>
void hevc_sao_edge_x86(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_stride,
                       const int16_t *offsets, int eo_class, int width, int height)
{
    constexpr int kBps = Depth > 8 ? 2 : 1;
    const int8_t(*nb)[2] = kHevcSaoEdgeNeighbours[eo_class & 3];
    const ptrdiff_t da = nb[0][1] * kHevcSaoEdgePitch + nb[0][0] * kBps;
    const ptrdiff_t db = nb[1][1] * kHevcSaoEdgePitch + nb[1][0] * kBps;
    const HevcSaoEdgeOp<Depth, HevcV128> op(offsets);
    [[maybe_unused]] const HevcSaoEdgeOp<Depth, Tag> opv(offsets);
    if (width >= W) {
        for (int y = 0; y < height; y++, dst += dst_stride, src += kHevcSaoEdgePitch)
            hevc_sao_row<Tag, W * kBps>([&](int x, auto tag) {
                using Piece = decltype(tag);
                const uint8_t *s = src + x;
                if constexpr (std::is_same_v<Piece, HevcHalf>) {
                    auto l = [](const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); };
                    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + x), op.apply(l(s), l(s + da), l(s + db)));
                } else if constexpr (std::is_same_v<Piece, HevcChunk<HevcV128>>) {
                    using O = HevcVec<HevcV128>;
                    O::store(dst + x, op.apply(O::load(s), O::load(s + da), O::load(s + db)));
                } else {
                    using O = HevcVec<Tag>;
                    O::store(dst + x, opv.apply(O::load(s), O::load(s + da), O::load(s + db)));
                }
            });
        return;
    }
    const int bytes = width * kBps;
    for (int y = 0; y < height; y++, dst += dst_stride, src += kHevcSaoEdgePitch) {
        int x = 0;
        using O = HevcVec<HevcV128>;
        for (; x + 16 <= bytes; x += 16)
            O::store(dst + x, op.apply(O::load(src + x), O::load(src + x + da), O::load(src + x + db)));
        if (x < bytes) {
            const int n = bytes - x;
            const uint8_t *s = src + x;
            // The neighbours of the tail samples only: the frame column to
            // the right of the block is the last one read.
            hevc_store_tail(dst + x,
                            op.apply(hevc_load_tail(s, n), hevc_load_tail(s + da, n),
                                     hevc_load_tail(s + db, n)),
                            n);
        }
    }
}

} // namespace

// Named members of the SAO slots, defined by each ISA file; Tag is the
// widest vector the member uses.
#define KR_HEVC_SAO_BAND_MEMBER(w, depth, level, Tag)                                                \
    void kr_hevc_sao_band_w##w##_##depth##_##level(uint8_t *dst, const uint8_t *src,               \
                                                   ptrdiff_t dst_stride, ptrdiff_t src_stride,     \
                                                   const int16_t *offsets, int band_position,      \
                                                   int width, int height)                          \
    {                                                                                              \
        hevc_sao_band_x86<depth, w, Tag>(dst, src, dst_stride, src_stride, offsets, band_position,   \
                                       width, height);                                             \
    }
#define KR_HEVC_SAO_EDGE_MEMBER(w, depth, level, Tag)                                                \
    void kr_hevc_sao_edge_w##w##_##depth##_##level(uint8_t *dst, const uint8_t *src,               \
                                                   ptrdiff_t dst_stride, const int16_t *offsets,   \
                                                   int eo_class, int width, int height)            \
    {                                                                                              \
        hevc_sao_edge_x86<depth, w, Tag>(dst, src, dst_stride, offsets, eo_class, width, height);    \
    }
#define KR_HEVC_SAO_MEMBERS(member, depth, level)                                                  \
    member(8, depth, level, HevcV128) member(16, depth, level, HevcV128)                             \
        member(32, depth, level, HevcV128) member(48, depth, level, HevcV128)                        \
            member(64, depth, level, HevcV128)

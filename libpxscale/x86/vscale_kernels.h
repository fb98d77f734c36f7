// The 128-bit vertical plane writers as one template over the output
// depth. Included by the SSE2, SSE4.1 and AVX files, which differ only in
// the instruction encoding their flags give. Whole steps of eight samples
// stay inside the width; the samples after the last whole step are written
// one by one with the same arithmetic, so no write passes the row's width.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "libpxscale/x86/scale_x86.h"

namespace {

inline int clip_int(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Any non-zero offset rotates the dither row by 3.
inline int dither_rot(int offset)
{
    return offset ? 3 : 0;
}

inline __m128i dither_words(const uint8_t *dither, int r)
{
    // Reads eight entries from r on, wrapping at the end of the row: r = 3 gives entries 3 4 5 6 7
    // 0 1 2. The bytes are widened to words, so they can be added to samples or unpacked to 32
    // bits.
    return _mm_setr_epi16(dither[r & 7], dither[(r + 1) & 7], dither[(r + 2) & 7],
                          dither[(r + 3) & 7], dither[(r + 4) & 7], dither[(r + 5) & 7],
                          dither[(r + 6) & 7], dither[(r + 7) & 7]);
}

inline void store16(uint16_t *dst, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), v);
}

// ---------------------------------------------------------------- X taps

// Start of the accumulator, shift and top of a 15-bit depth.
template <int Depth>
struct XParams {
    // A 15-bit sample times coefficients that sum to 4096 is a 27-bit value, so this shift leaves
    // Depth bits: 19 for 8 bits, 18 for 9 and 17 for 10.
    static constexpr int kShift = 27 - Depth;
    // Half of 1 << kShift, to round to nearest: 1 << 16 for 10 bits. At 8 bits it is 0, since
    // plane_x takes its start from the dither row instead.
    static constexpr int kStart = Depth == 8 ? 0 : 1 << (26 - Depth);
    static constexpr int kTop = (1 << Depth) - 1;
};

// Sum of taps of samples x .. x + 7, as two vectors of four 32-bit sums,
// the taps in pairs (an odd last tap pairs with a zero coefficient).
inline void x_taps(const int16_t *filter, int taps, const int16_t **src, int x, __m128i &lo,
                   __m128i &hi)
{
    for (int j = 0; j < taps; j += 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[j] + x));
        const bool pair = j + 1 < taps;
        // Without a partner tap, b repeats a under a coefficient of 0. This avoids reading
        // src[taps], which may not be a valid pointer.
        const __m128i b =
            pair ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[j + 1] + x)) : a;
        const int c1 = pair ? filter[j + 1] : 0;
        // The low coefficient is masked to 16 bits, because a negative one would otherwise
        // overwrite c1 in the upper half of the lane.
        const __m128i cc = _mm_set1_epi32(int(uint16_t(filter[j])) | (c1 << 16));
        lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), cc));
        hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), cc));
    }
}

template <int Depth>
void plane_x(const int16_t *filter, int taps, const int16_t **src, uint8_t *dst, int w,
             const uint8_t *dither, int offset)
{
    using P = XParams<Depth>;
    const int r = dither_rot(offset);
    __m128i start_lo = _mm_set1_epi32(P::kStart), start_hi = start_lo;
    // Dither differs from sample to sample, so the low and high four sums need separate starts.
    // The shift by 12 puts the bytes on the scale of the sums: 64 becomes half of 1 << 19.
    if constexpr (Depth == 8) {
        const __m128i d = dither_words(dither, r);
        start_lo = _mm_slli_epi32(_mm_unpacklo_epi16(d, _mm_setzero_si128()), 12);
        start_hi = _mm_slli_epi32(_mm_unpackhi_epi16(d, _mm_setzero_si128()), 12);
    }
    // Rounds down to a multiple of 8. The dither row has eight entries, so each vector step can
    // reuse the same start vectors, and the scalar loop continues in phase.
    const int body = w & ~7;
    for (int x = 0; x < body; x += 8) {
        __m128i lo = start_lo, hi = start_hi;
        x_taps(filter, taps, src, x, lo, hi);
        // The interleave put samples 0-3 in lo and 4-7 in hi, so the pack returns them in order.
        // Its saturation to signed words keeps an overshoot above kTop, or an undershoot below 0,
        // for the clamp to catch.
        const __m128i v =
            _mm_packs_epi32(_mm_srai_epi32(lo, P::kShift), _mm_srai_epi32(hi, P::kShift));
        // The unsigned byte pack is already the clamp to 0..255, and the store writes only the
        // eight bytes of this step.
        if constexpr (Depth == 8) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + x), _mm_packus_epi16(v, v));
        } else {
            // The signed word limits suffice because kTop is at most 1023 for the depths
            // instantiated below.
            const __m128i c = _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()),
                                            _mm_set1_epi16(P::kTop));
            // The cast comes before the addition, so x counts 16-bit samples and not bytes.
            store16(reinterpret_cast<uint16_t *>(dst) + x, c);
        }
    }
    for (int x = body; x < w; x++) {
        // Entry (x + r) & 7 is the one dither_words placed in lane x & 7. The unsigned accumulator
        // wraps like the vector adds, without undefined signed overflow.
        uint32_t acc = Depth == 8 ? uint32_t(dither[(x + r) & 7]) << 12 : uint32_t(P::kStart);
        for (int j = 0; j < taps; j++)
            acc += uint32_t(int32_t(src[j][x]) * filter[j]);
        const int v = clip_int(int32_t(acc) >> P::kShift, 0, P::kTop);
        if constexpr (Depth == 8)
            dst[x] = uint8_t(v);
        else
            reinterpret_cast<uint16_t *>(dst)[x] = uint16_t(v);
    }
}

// 19-bit lines to 16-bit words: 32-bit products and the -2^30 bias.
template <typename = void>
void plane_x_16(const int16_t *filter, int taps, const int16_t **src16, uint8_t *dst8, int w,
                const uint8_t *, int)
{
    // The line pointers are typed as 16-bit only to fit the common signature; the samples are
    // 32-bit, so x advances four bytes per sample.
    const auto *const *src = reinterpret_cast<const int32_t *const *>(src16);
    auto *dst = reinterpret_cast<uint16_t *>(dst8);
    // 16384 is the rounding half of the shift by 15. The bias of -(1 << 30) centres the range: a
    // full-scale sum near 1 << 31 would not fit a signed 32-bit lane, but lies near 1 << 30 after
    // it.
    const int32_t start = int32_t(16384u - (1u << 30));
    const int body = w & ~7;
    for (int x = 0; x < body; x += 8) {
        __m128i lo = _mm_set1_epi32(start), hi = lo;
        for (int j = 0; j < taps; j++) {
            const __m128i c = _mm_set1_epi32(filter[j]);
            // This low 32-bit multiply needs SSE4.1. As the function is a template, a file that
            // does not call it gets no code for it, so the SSE2 file can include this header.
            lo = _mm_add_epi32(lo, _mm_mullo_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src[j] + x)), c));
            hi = _mm_add_epi32(hi, _mm_mullo_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src[j] + x + 4)), c));
        }
        const __m128i v = _mm_packs_epi32(_mm_srai_epi32(lo, 15), _mm_srai_epi32(hi, 15));
        // After the shift the bias is -32768, and flipping the top bit adds it back. A sample of 1
        // << 18 with coefficient 4096 leaves 16384, which shifts to 0 and is stored as 32768.
        store16(dst + x, _mm_xor_si128(v, _mm_set1_epi16(int16_t(0x8000))));
    }
    for (int x = body; x < w; x++) {
        uint32_t acc = uint32_t(start);
        for (int j = 0; j < taps; j++)
            acc += uint32_t(src[j][x]) * uint32_t(int32_t(filter[j]));
        // Clipping to the signed word range before adding 32768 repeats the saturating pack and
        // the bit flip of the vector step.
        dst[x] = uint16_t(clip_int(int32_t(acc) >> 15, -32768, 32767) + 32768);
    }
}

// ---------------------------------------------------------------- one line

template <int Depth>
void plane_1(const int16_t *src, uint8_t *dst, int w, const uint8_t *dither, int offset)
{
    // One line needs no coefficient, so only the 15-bit sample is reduced: by 7 for 8 bits and 5
    // for 10.
    constexpr int kShift = 15 - Depth;
    constexpr int kTop = (1 << Depth) - 1;
    const int r = dither_rot(offset);
    // At 8 bits the dither bytes are added unscaled, 64 being half of 1 << 7. The other depths add
    // a constant half step, 16 for 10 bits.
    const __m128i add = Depth == 8 ? dither_words(dither, r) : _mm_set1_epi16(1 << (14 - Depth));
    const int body = w & ~7;
    for (int x = 0; x < body; x += 8) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x));
        // The add must saturate. 32760 + 64 would wrap to a negative word and come out black,
        // whereas the saturated 32767 >> 7 is 255.
        const __m128i v = _mm_srai_epi16(_mm_adds_epi16(s, add), kShift);
        if constexpr (Depth == 8) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + x), _mm_packus_epi16(v, v));
        } else {
            store16(reinterpret_cast<uint16_t *>(dst) + x,
                    _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(kTop)));
        }
    }
    for (int x = body; x < w; x++) {
        const int a = Depth == 8 ? dither[(x + r) & 7] : 1 << (14 - Depth);
        // The inner clip stands for the saturating add and the outer one for the final clamp, so
        // the tail matches the vector samples.
        const int v = clip_int(clip_int(src[x] + a, -32768, 32767) >> kShift, 0, kTop);
        if constexpr (Depth == 8)
            dst[x] = uint8_t(v);
        else
            reinterpret_cast<uint16_t *>(dst)[x] = uint16_t(v);
    }
}

// 19-bit line to 16-bit words: (v + 4) >> 3 clipped, packed through a
// signed pack around 32768 (no unsigned 32-bit pack before SSE4.1).
template <typename = void>
void plane_1_16(const int16_t *src16, uint8_t *dst8, int w, const uint8_t *, int)
{
    const auto *src = reinterpret_cast<const int32_t *>(src16);
    auto *dst = reinterpret_cast<uint16_t *>(dst8);
    const __m128i four = _mm_set1_epi32(4), mid = _mm_set1_epi32(32768);
    const int body = w & ~7;
    for (int x = 0; x < body; x += 8) {
        auto half = [&](int k) {
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x + k));
            // Subtracting 32768 moves 0..65535 into the signed range that the pack can saturate.
            // For 524287, (524287 + 4) >> 3 is 65536; less 32768 it saturates to 32767, and the
            // bit flip gives 65535.
            return _mm_sub_epi32(_mm_srai_epi32(_mm_add_epi32(s, four), 3), mid);
        };
        store16(dst + x, _mm_xor_si128(_mm_packs_epi32(half(0), half(4)),
                                       _mm_set1_epi16(int16_t(0x8000))));
    }
    // Plain integers need no detour through the signed range, so the value is clipped to 0..65535
    // directly.
    for (int x = body; x < w; x++)
        dst[x] = uint16_t(clip_int(int32_t(uint32_t(src[x]) + 4) >> 3, 0, 65535));
}

}  // namespace

// Defines the externally visible entry points for one instruction level, so each including file
// must pass its own suffix or the names collide at link time. The templates they call are in an
// unnamed namespace, which gives each file a private copy built with its own flags; with external
// linkage the linker could keep one copy for all and run AVX code on an SSE2 machine.
#define PXS_VPLANE_MEMBERS(lvl)                                                              \
    void pxs_vscale_plane_x_8_##lvl(const int16_t *f, int n, const int16_t **s, uint8_t *d,  \
                                    int w, const uint8_t *di, int o)                         \
    {                                                                                        \
        plane_x<8>(f, n, s, d, w, di, o);                                                    \
    }                                                                                        \
    void pxs_vscale_plane_x_9_##lvl(const int16_t *f, int n, const int16_t **s, uint8_t *d,  \
                                    int w, const uint8_t *di, int o)                         \
    {                                                                                        \
        plane_x<9>(f, n, s, d, w, di, o);                                                    \
    }                                                                                        \
    void pxs_vscale_plane_x_10_##lvl(const int16_t *f, int n, const int16_t **s, uint8_t *d, \
                                     int w, const uint8_t *di, int o)                        \
    {                                                                                        \
        plane_x<10>(f, n, s, d, w, di, o);                                                   \
    }                                                                                        \
    void pxs_vscale_plane_1_8_##lvl(const int16_t *s, uint8_t *d, int w, const uint8_t *di,  \
                                    int o)                                                   \
    {                                                                                        \
        plane_1<8>(s, d, w, di, o);                                                          \
    }                                                                                        \
    void pxs_vscale_plane_1_9_##lvl(const int16_t *s, uint8_t *d, int w, const uint8_t *di,  \
                                    int o)                                                   \
    {                                                                                        \
        plane_1<9>(s, d, w, di, o);                                                          \
    }                                                                                        \
    void pxs_vscale_plane_1_10_##lvl(const int16_t *s, uint8_t *d, int w, const uint8_t *di, \
                                     int o)                                                  \
    {                                                                                        \
        plane_1<10>(s, d, w, di, o);                                                         \
    }                                                                                        \
    void pxs_vscale_plane_1_16_##lvl(const int16_t *s, uint8_t *d, int w, const uint8_t *di, \
                                     int o)                                                  \
    {                                                                                        \
        plane_1_16<>(s, d, w, di, o);                                                          \
    }

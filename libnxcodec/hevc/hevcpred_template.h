// Portable HEVC intra predictors (planar, DC, angular), one template per
// family over the sample type or bit depth and the block size.
//
// Written for the vectoriser: every inner loop runs a fixed N samples over
// restrict-qualified rows, and decisions are taken per block or per row,
// never per sample.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "libnxutil/nxassert.h"

namespace {

// Depth 8 works on bytes, every higher depth on 16-bit samples. Depth 16
// stands for "any 16-bit depth" in members without a depth-dependent step.
template <int Depth>
struct KRHevcPredDepth {
    static_assert(Depth >= 8 && Depth <= 16, "HEVC sample depth");
    using Pixel = std::conditional_t<(Depth > 8), uint16_t, uint8_t>;
    static constexpr int kMax = (1 << Depth) - 1;
};

constexpr int hevc_pred_size_class(int depth)
{
    return depth > 8 ? 16 : 8;
}

template <int N>
constexpr int hevc_pred_log2()
{
    static_assert(N == 4 || N == 8 || N == 16 || N == 32, "HEVC intra block size");
    return N == 4 ? 2 : N == 8 ? 3 : N == 16 ? 4 : 5;
}

// Rows must not overlap; what lies around the block is the caller's.
inline void hevc_pred_assert(const void *dst, const void *top, const void *left,
                             ptrdiff_t sample_stride, int n)
{
    nx_assert2(dst && top && left && (sample_stride >= n || sample_stride <= -n));
    (void)dst;
    (void)top;
    (void)left;
    (void)sample_stride;
    (void)n;
}

// Displacement per row (vertical modes) or column (horizontal modes) in
// 1/32 sample, by mode - 2.
constexpr int8_t kr_hevc_intra_angle_table[33] = {
    32, 26, 21, 17, 13, 9, 5, 2, 0, -2, -5, -9, -13, -17, -21, -26, -32,
    -26, -21, -17, -13, -9, -5, -2, 0, 2, 5, 9, 13, 17, 21, 26, 32,
};

// 8192 / angle rounded, for the negative angles of modes 11 .. 25, by
// mode - 11.
constexpr int16_t kr_hevc_intra_inverse_angle_table[15] = {
    -4096, -1638, -910, -630, -482, -390, -315, -256,
    -315,  -390,  -482, -630, -910, -1638, -4096,
};

// ------------------------------------------------------------------ planar

// Every sample is a rounded mean of four references with weights summing
// to 2N, so it never leaves the range: no clip, and at depth 8 the sums fit
// 16 bits (64 * 255 + 32), which lets the vectoriser use 16-bit lanes.
template <typename Pixel, int N>
void kr_hevc_intra_planar(void *dst_, const void *top_, const void *left_, ptrdiff_t sample_stride)
{
    using Sum = std::conditional_t<sizeof(Pixel) == 1, uint16_t, uint32_t>;
    constexpr int kShift = hevc_pred_log2<N>() + 1;
    hevc_pred_assert(dst_, top_, left_, sample_stride, N);
    Pixel *dst = static_cast<Pixel *>(dst_);
    const Pixel *__restrict top = static_cast<const Pixel *>(top_);
    const Pixel *__restrict left = static_cast<const Pixel *>(left_);
    const Sum top_right = top[N], bottom_left = left[N];

    // col[x]: every term but the left one at row y; it moves by
    // bottom_left - top[x] per row (modulo the Sum width, which the final
    // in-range value makes exact).
    Sum col[N], step[N];
    uint16_t wleft[N];
    for (int x = 0; x < N; x++) {
        col[x] = Sum((N - 1) * top[x] + (x + 1) * top_right + bottom_left + N);
        step[x] = Sum(bottom_left - top[x]);
        wleft[x] = uint16_t(N - 1 - x);
    }
    for (int y = 0; y < N; y++) {
        Pixel *__restrict d = dst + y * sample_stride;
        const uint16_t l = left[y];
        for (int x = 0; x < N; x++) {
            d[x] = Pixel(Sum(col[x] + Sum(Sum(wleft[x]) * l)) >> kShift);
            col[x] = Sum(col[x] + step[x]);
        }
    }
}

// ---------------------------------------------------------------------- DC

template <typename Pixel, int N>
void hevc_intra_dc_sized(Pixel *dst, const Pixel *__restrict top, const Pixel *__restrict left,
                         ptrdiff_t s, bool luma)
{
    int sum = N;
    for (int i = 0; i < N; i++)
        sum += top[i] + left[i];
    const int dc = sum >> (hevc_pred_log2<N>() + 1);
    for (int y = 0; y < N; y++) {
        Pixel *__restrict d = dst + y * s;
        for (int x = 0; x < N; x++)
            d[x] = Pixel(dc);
    }
    if constexpr (N < 32) {
        // Luma edge filter: a rounded blend of the first row and column
        // with their neighbours (the sums stay in range, no clip).
        if (luma) {
            const int dc3 = 3 * dc + 2;
            for (int x = 1; x < N; x++)
                dst[x] = Pixel((top[x] + dc3) >> 2);
            for (int y = 1; y < N; y++)
                dst[y * s] = Pixel((left[y] + dc3) >> 2);
            dst[0] = Pixel((left[0] + 2 * dc + top[0] + 2) >> 2);
        }
    }
}

template <typename Pixel>
void kr_hevc_intra_dc(void *dst_, const void *top_, const void *left_, ptrdiff_t sample_stride,
                      int log2_size, int c_idx)
{
    nx_assert2(log2_size >= 2 && log2_size <= 5 && c_idx >= 0 && c_idx <= 2);
    hevc_pred_assert(dst_, top_, left_, sample_stride, 1 << log2_size);
    Pixel *dst = static_cast<Pixel *>(dst_);
    const Pixel *top = static_cast<const Pixel *>(top_), *left = static_cast<const Pixel *>(left_);
    const bool luma = c_idx == 0;
    switch (log2_size) {
    case 2:
        hevc_intra_dc_sized<Pixel, 4>(dst, top, left, sample_stride, luma);
        break;
    case 3:
        hevc_intra_dc_sized<Pixel, 8>(dst, top, left, sample_stride, luma);
        break;
    case 4:
        hevc_intra_dc_sized<Pixel, 16>(dst, top, left, sample_stride, luma);
        break;
    default:
        hevc_intra_dc_sized<Pixel, 32>(dst, top, left, sample_stride, luma);
        break;
    }
}

// ----------------------------------------------------------------- angular

// One row of the vertical form: ref interpolated at fraction fact / 32.
// Without a branch on the fraction: a whole-sample row (fact 0) takes its
// second samples from r itself, which gives r exactly, and never reads
// r[N], which may lie past the line.
template <typename Pixel, int N>
inline void hevc_intra_angular_row(Pixel *__restrict d, const Pixel *__restrict r, int fact)
{
    const Pixel *__restrict r1 = r + (fact != 0);
    if constexpr (sizeof(Pixel) == 1) {
        // Fits 16-bit lanes: at most 32 * 255 + 16.
        const uint16_t f0 = uint16_t(32 - fact), f1 = uint16_t(fact);
        for (int u = 0; u < N; u++)
            d[u] = Pixel((f0 * r[u] + f1 * r1[u] + 16) >> 5);
    } else {
        // In 16-bit lanes: (32 - f) * a + f * b = 32 * a + f * (b - a),
        // and with b - a = 4 * q + m (0 <= m < 4)
        // (f * (b - a) + 16) >> 5 = (f * q + ((f * m + 16) >> 2)) >> 3,
        // where |f * q| <= 31 * 1024 even at 12 bits.
        const int16_t f = int16_t(fact);
        for (int u = 0; u < N; u++) {
            const int16_t diff = int16_t(r1[u] - r[u]);
            const int16_t q = int16_t(diff >> 2), m = int16_t(diff & 3);
            const int16_t t = int16_t(f * q + ((f * m + 16) >> 2));
            d[u] = Pixel(r[u] + (t >> 3));
        }
    }
}

template <typename Pixel, int N>
inline void hevc_intra_fill_row(Pixel *__restrict d, Pixel v)
{
    for (int u = 0; u < N; u++)
        d[u] = v;
}

// Row v of the vertical form interpolates ref (ref[0] is the corner) at
// the 1/32 position (v + 1) * angle. The horizontal modes are the same
// rows laid down as columns.
template <typename Pixel, int N>
void hevc_intra_angular_rows(Pixel *dst, ptrdiff_t s, const Pixel *ref, int angle)
{
    if (angle & 31) {
        for (int v = 0; v < N; v++) {
            const int pos = (v + 1) * angle;
            hevc_intra_angular_row<Pixel, N>(dst + v * s, ref + (pos >> 5) + 1, pos & 31);
        }
    } else {
        // The diagonals: every row a whole-sample copy.
        for (int v = 0; v < N; v++)
            std::memcpy(dst + v * s, ref + (v + 1) * (angle >> 5) + 1, N * sizeof(Pixel));
    }
}

// Exchanges the bits of a under mask << shift with those of b under mask.
template <int Shift, uint64_t Mask>
inline void hevc_intra_swap_bits(uint64_t &a, uint64_t &b)
{
    const uint64_t t = ((a >> Shift) ^ b) & Mask;
    b ^= t;
    a ^= t << Shift;
}

// Rows i = 0, 1, ... of 8 bytes at p + i * stride into or out of the words.
template <typename Pixel, typename... Words>
inline void hevc_intra_load_rows(const Pixel *p, ptrdiff_t stride, Words &...w)
{
    int i = 0;
    ((std::memcpy(&w, p + i++ * stride, 8)), ...);
}

template <typename Pixel, typename... Words>
inline void hevc_intra_store_rows(Pixel *p, ptrdiff_t stride, const Words &...w)
{
    int i = 0;
    ((std::memcpy(p + i++ * stride, &w, 8)), ...);
}

// Transposes a tile of 8 x 8 bytes or 4 x 4 16-bit samples held in 64-bit
// words: each round exchanges the off-diagonal quarters of every sub-tile.
// A sample's column is its place in the word, so this relies on
// little-endian order. The words are separate scalars: gathered in an
// array they end up in memory between rounds.
template <typename Pixel>
[[gnu::always_inline]] inline void hevc_intra_transpose_tile(Pixel *__restrict dst, ptrdiff_t ds,
                                                             const Pixel *__restrict src,
                                                             ptrdiff_t ss)
{
    static_assert(std::endian::native == std::endian::little, "tile transposition");
    constexpr uint64_t kM32 = 0x00000000FFFFFFFFull, kM16 = 0x0000FFFF0000FFFFull;
    constexpr uint64_t kM8 = 0x00FF00FF00FF00FFull;
    if constexpr (sizeof(Pixel) == 1) {
        uint64_t r0, r1, r2, r3, r4, r5, r6, r7;
        hevc_intra_load_rows(src, ss, r0, r1, r2, r3, r4, r5, r6, r7);
        hevc_intra_swap_bits<32, kM32>(r0, r4);
        hevc_intra_swap_bits<32, kM32>(r1, r5);
        hevc_intra_swap_bits<32, kM32>(r2, r6);
        hevc_intra_swap_bits<32, kM32>(r3, r7);
        hevc_intra_swap_bits<16, kM16>(r0, r2);
        hevc_intra_swap_bits<16, kM16>(r1, r3);
        hevc_intra_swap_bits<16, kM16>(r4, r6);
        hevc_intra_swap_bits<16, kM16>(r5, r7);
        hevc_intra_swap_bits<8, kM8>(r0, r1);
        hevc_intra_swap_bits<8, kM8>(r2, r3);
        hevc_intra_swap_bits<8, kM8>(r4, r5);
        hevc_intra_swap_bits<8, kM8>(r6, r7);
        hevc_intra_store_rows(dst, ds, r0, r1, r2, r3, r4, r5, r6, r7);
    } else {
        uint64_t r0, r1, r2, r3;
        hevc_intra_load_rows(src, ss, r0, r1, r2, r3);
        hevc_intra_swap_bits<32, kM32>(r0, r2);
        hevc_intra_swap_bits<32, kM32>(r1, r3);
        hevc_intra_swap_bits<16, kM16>(r0, r1);
        hevc_intra_swap_bits<16, kM16>(r2, r3);
        hevc_intra_store_rows(dst, ds, r0, r1, r2, r3);
    }
}

// Bytes in 16-byte vectors of the compiler's generic vector extension:
// the interleaving shuffles below map to single unpack instructions, so a
// byte tile takes a third of the word-swapping steps above.
typedef uint8_t KRHevcPredBytes16 __attribute__((vector_size(16)));
typedef uint64_t KRHevcPredWords2 __attribute__((vector_size(16)));

// Eight bytes into the low half of a vector (the high half zero).
inline KRHevcPredBytes16 hevc_intra_load8(const uint8_t *p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    return (KRHevcPredBytes16)KRHevcPredWords2{w, 0};
}

// The low (Lo) or high halves of a and b interleaved element by element,
// the elements being of type E: one unpack instruction.
template <typename E, bool Lo>
inline KRHevcPredBytes16 hevc_intra_zip(KRHevcPredBytes16 a, KRHevcPredBytes16 b)
{
    typedef E Lanes __attribute__((vector_size(16)));
    constexpr int kN = 16 / sizeof(E), kOff = Lo ? 0 : kN / 2;
    return [a, b]<size_t... I>(std::index_sequence<I...>) {
        return (KRHevcPredBytes16)__builtin_shufflevector(
            (Lanes)a, (Lanes)b, int(I / 2 + (I % 2) * kN + kOff)...);
    }(std::make_index_sequence<kN>{});
}

// Bytes 0..7 of a and b interleaved (a0 b0 a1 b1 ...).
inline KRHevcPredBytes16 hevc_intra_zip8(KRHevcPredBytes16 a, KRHevcPredBytes16 b)
{
    return hevc_intra_zip<uint8_t, true>(a, b);
}

inline void hevc_intra_store_pair(uint8_t *a, uint8_t *b, KRHevcPredBytes16 v)
{
    const KRHevcPredWords2 w = (KRHevcPredWords2)v;
    const uint64_t lo = w[0], hi = w[1];
    std::memcpy(a, &lo, 8);
    std::memcpy(b, &hi, 8);
}

// An 8 x 8 byte tile: rows zipped by bytes, then by pairs, then by quads.
[[gnu::always_inline]] inline void hevc_intra_transpose_tile8(uint8_t *__restrict dst,
                                                              ptrdiff_t ds,
                                                              const uint8_t *__restrict src,
                                                              ptrdiff_t ss)
{
    // Named rows: in an array they would go through the stack.
    const KRHevcPredBytes16 u0 = hevc_intra_zip8(hevc_intra_load8(src), hevc_intra_load8(src + ss));
    const KRHevcPredBytes16 u1 =
        hevc_intra_zip8(hevc_intra_load8(src + 2 * ss), hevc_intra_load8(src + 3 * ss));
    const KRHevcPredBytes16 u2 =
        hevc_intra_zip8(hevc_intra_load8(src + 4 * ss), hevc_intra_load8(src + 5 * ss));
    const KRHevcPredBytes16 u3 =
        hevc_intra_zip8(hevc_intra_load8(src + 6 * ss), hevc_intra_load8(src + 7 * ss));
    const KRHevcPredBytes16 v0 = hevc_intra_zip<uint16_t, true>(u0, u1);
    const KRHevcPredBytes16 v1 = hevc_intra_zip<uint16_t, false>(u0, u1);
    const KRHevcPredBytes16 v2 = hevc_intra_zip<uint16_t, true>(u2, u3);
    const KRHevcPredBytes16 v3 = hevc_intra_zip<uint16_t, false>(u2, u3);
    hevc_intra_store_pair(dst, dst + ds, hevc_intra_zip<uint32_t, true>(v0, v2));
    hevc_intra_store_pair(dst + 2 * ds, dst + 3 * ds, hevc_intra_zip<uint32_t, false>(v0, v2));
    hevc_intra_store_pair(dst + 4 * ds, dst + 5 * ds, hevc_intra_zip<uint32_t, true>(v1, v3));
    hevc_intra_store_pair(dst + 6 * ds, dst + 7 * ds, hevc_intra_zip<uint32_t, false>(v1, v3));
}

// The rows of a 4x4 byte block all at once, two rows to a vector of 16-bit
// lanes, instead of four vectors a quarter full. A whole-sample row reads
// its first four samples twice (r[4] may lie past the line).
inline void hevc_intra_angular_4x4_bytes(uint8_t *dst, ptrdiff_t s, const uint8_t *ref, int angle,
                                         bool vertical)
{
    typedef uint16_t U16x8 __attribute__((vector_size(16)));
    if (angle == 0) {
        // The pure directions (the most frequent modes): copies of ref[1..4]
        // down the rows, or each across its row.
        for (int i = 0; i < 4; i++) {
            uint32_t row;
            if (vertical)
                std::memcpy(&row, ref + 1, 4);
            else
                row = 0x01010101u * ref[1 + i];
            std::memcpy(dst + i * s, &row, 4);
        }
        return;
    }
    const KRHevcPredBytes16 zero = {};
    // Rows v and v + 1 interpolated, in the 16-bit lanes.
    auto two_rows = [ref, angle, zero](int v) {
        uint32_t a[2], b[2];
        uint16_t f[2];
        for (int i = 0; i < 2; i++) {
            const int pos = (v + i + 1) * angle;
            const uint8_t *r = ref + (pos >> 5) + 1;
            f[i] = uint16_t(pos & 31);
            std::memcpy(&a[i], r, 4);
            std::memcpy(&b[i], r + (f[i] != 0), 4);
        }
        auto lanes = [zero](uint32_t lo, uint32_t hi) {
            const KRHevcPredWords2 w = {uint64_t(lo) | uint64_t(hi) << 32, 0};
            return (U16x8)hevc_intra_zip8((KRHevcPredBytes16)w, zero);
        };
        const U16x8 w1 = {f[0], f[0], f[0], f[0], f[1], f[1], f[1], f[1]};
        // At most 32 * 255 + 16: 16-bit lanes hold it.
        return ((32 - w1) * lanes(a[0], a[1]) + w1 * lanes(b[0], b[1]) + 16) >> 5;
    };
    const U16x8 r01 = two_rows(0), r23 = two_rows(2);
    KRHevcPredBytes16 out = __builtin_shufflevector(
        (KRHevcPredBytes16)r01, (KRHevcPredBytes16)r23, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22,
        24, 26, 28, 30);
    if (!vertical) {
        // Two byte zips of the halves put the columns in order.
        for (int i = 0; i < 2; i++)
            out = hevc_intra_zip8(out, __builtin_shufflevector(out, out, 8, 9, 10, 11, 12, 13, 14,
                                                               15, 0, 1, 2, 3, 4, 5, 6, 7));
    }
    uint32_t rows[4];
    std::memcpy(rows, &out, 16);
    for (int i = 0; i < 4; i++)
        std::memcpy(dst + i * s, &rows[i], 4);
}

// dst(x, y) = t[x * N + y].
template <typename Pixel, int N>
inline void hevc_intra_transpose(Pixel *dst, ptrdiff_t s, const Pixel *t)
{
    constexpr int kT = 8 / sizeof(Pixel);
    if constexpr (N < kT) {
        for (int y = 0; y < N; y++)
            for (int x = 0; x < N; x++)
                dst[y * s + x] = t[x * N + y];
    } else if constexpr (sizeof(Pixel) == 1) {
        for (int y = 0; y < N; y += kT)
            for (int x = 0; x < N; x += kT)
                hevc_intra_transpose_tile8(dst + y * s + x, s, t + x * N + y, N);
    } else {
        for (int y = 0; y < N; y += kT)
            for (int x = 0; x < N; x += kT)
                hevc_intra_transpose_tile(dst + y * s + x, s, t + x * N + y, N);
    }
}

// One member per depth below 32x32, where the edge filter clips to the
// depth; the 32x32 members depend only on the sample type (Depth 8 or 16).
template <int Depth, int N>
void kr_hevc_intra_angular(void *dst_, const void *top_, const void *left_,
                           ptrdiff_t sample_stride, int c_idx, int mode)
{
    using Pixel = typename KRHevcPredDepth<Depth>::Pixel;
    constexpr int kMax = KRHevcPredDepth<Depth>::kMax;
    static_assert(N < 32 || Depth == hevc_pred_size_class(Depth), "32x32 members by sample type");
    nx_assert2(mode >= 2 && mode <= 34 && c_idx >= 0 && c_idx <= 2);
    hevc_pred_assert(dst_, top_, left_, sample_stride, N);
    Pixel *dst = static_cast<Pixel *>(dst_);
    const Pixel *top = static_cast<const Pixel *>(top_), *left = static_cast<const Pixel *>(left_);

    const bool vertical = mode >= 18;
    const Pixel *main = vertical ? top : left;
    const Pixel *side = vertical ? left : top;
    const int angle = kr_hevc_intra_angle_table[mode - 2];
    const Pixel *ref = main - 1;

    // Negative angles reaching past the corner read the side line,
    // projected onto the main one: line[N + k] is ref[k].
    Pixel line[2 * N + 1];
    const int last = (N * angle) >> 5;
    if (last < -1) {
        Pixel *r = line + N;
        for (int i = 0; i <= N; i++)
            r[i] = main[i - 1];
        const int inv = kr_hevc_intra_inverse_angle_table[mode - 11];
        for (int k = last; k < 0; k++)
            r[k] = side[-1 + ((k * inv + 128) >> 8)];
        ref = r;
    }

    if constexpr (sizeof(Pixel) == 1 && N == 4) {
        hevc_intra_angular_4x4_bytes(dst, sample_stride, ref, angle, vertical);
    } else if (angle == 0) {
        // The pure directions (the most frequent modes): copies of the main
        // line down the rows, or each of its samples across its row.
        for (int v = 0; v < N; v++) {
            Pixel *d = dst + v * sample_stride;
            if (vertical)
                std::memcpy(d, main, N * sizeof(Pixel));
            else
                hevc_intra_fill_row<Pixel, N>(d, main[v]);
        }
    } else if (vertical) {
        hevc_intra_angular_rows<Pixel, N>(dst, sample_stride, ref, angle);
    } else {
        alignas(64) Pixel t[N * N];
        hevc_intra_angular_rows<Pixel, N>(t, N, ref, angle);
        hevc_intra_transpose<Pixel, N>(dst, sample_stride, t);
    }

    if constexpr (N < 32) {
        // Luma gradient filter of the pure directions: the first column of
        // mode 26 (first row of mode 10) follows the side line's slope.
        if (c_idx == 0 && (mode == 26 || mode == 10)) {
            const int base = main[0], corner = side[-1];
            const ptrdiff_t step = mode == 26 ? sample_stride : 1;
            for (int i = 0; i < N; i++) {
                const int v = base + ((side[i] - corner) >> 1);
                dst[i * step] = Pixel(v < 0 ? 0 : v > kMax ? kMax : v);
            }
        }
    } else {
        (void)kMax;
    }
}

} // namespace

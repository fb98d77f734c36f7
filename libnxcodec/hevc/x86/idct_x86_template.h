// HEVC inverse DCTs on x86, one template over the depth and the side N,
// compiled by each ISA file with its own instruction set (internal
// linkage).
//
// A pass transforms four lines at once: the inputs of two frequencies are
// interleaved so that one pair multiply-add (pmaddwd) against a constant
// pair vector gives a * x[k] + b * x[k'] for the four lines in 32 bits.
// The sums are exact (below 2^26); each pass rounds, shifts and saturates
// to 16 bits with the same points as the portable transform, so the
// results are identical. The column limit is not needed: a full transform
// of a block whose left-out coefficients are zero is the same. Instead the
// block is scanned for its last nonzero row and column: the first pass
// skips the strips of four columns past it, and each pass, built for a few
// bounds on its nonzero inputs (4 to 32), leaves out the products of
// inputs known to be zero, which changes no result. The loops over stages,
// pairs and outputs have fixed counts and are unrolled, so that the
// vectors of a pass stay in registers.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "libnxcodec/hevc/hevcidct_template.h"

namespace {

struct alignas(16) HevcPairVec {
    int16_t v[8];
};

constexpr HevcPairVec hevc_pair_vec(int a, int b)
{
    const int16_t x = int16_t(a), y = int16_t(b);
    return {{x, y, x, y, x, y, x, y}};
}

// The odd part of the N-point transform: output j (< N/2) sums the pairs
// (T_N[4m + 1][j], T_N[4m + 3][j]) over m < N/4.
template <int N>
struct HevcOddPairs {
    HevcPairVec p[N / 2][N / 4];
    constexpr HevcOddPairs() : p{}
    {
        for (int j = 0; j < N / 2; j++)
            for (int m = 0; m < N / 4; m++)
                p[j][m] = hevc_pair_vec(kHevcTransMatrix[(4 * m + 1) * (32 / N)][j],
                                        kHevcTransMatrix[(4 * m + 3) * (32 / N)][j]);
    }
};

template <int N>
constexpr HevcOddPairs<N> kHevcOddPairs{};

constexpr HevcPairVec kHevcEven4[4] = {hevc_pair_vec(64, 64), hevc_pair_vec(64, -64),
                                       hevc_pair_vec(83, 36), hevc_pair_vec(36, -83)};

[[gnu::always_inline]] inline __m128i hevc_madd(__m128i pairs, const HevcPairVec &k)
{
    return _mm_madd_epi16(pairs, _mm_load_si128(reinterpret_cast<const __m128i *>(k.v)));
}

// Stores the low and the high 8 bytes of v at two places.
[[gnu::always_inline]] inline void hevc_store_halves(int16_t *lo, int16_t *hi, __m128i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i *>(lo), v);
    // movhps has no alignment requirement (nor has its builtin).
    _mm_storeh_pi(reinterpret_cast<__m64 *>(hi), _mm_castsi128_ps(v));
}

// One pass over four lines. Inputs come from pair(a, b): inputs a and b of
// the four lines interleaved (a in the even 16-bit lanes), both taken as
// zero from K on; every input is asked for once. The butterfly of each
// stage with L points works on the inputs at stride N / L; its odd part
// pairs the inputs (4m + 1, 4m + 3) of the stage and leaves out the pairs
// that are zero. rnd enters once per output, through the 4-point stage.
template <int N, int L, int K, typename Pair>
[[gnu::always_inline]] inline void hevc_idct_stage(const Pair &pair, __m128i rnd, __m128i *y);

// The odd part of the L-point stage on top of its even part e: sink(j,
// y[j], y[L - 1 - j]) for j below L / 2, in order.
template <int N, int L, int K, typename Pair, typename Sink>
[[gnu::always_inline]] inline void hevc_idct_odd(const Pair &pair, const __m128i *e, Sink &&sink)
{
    constexpr int kStep = N / L;
    constexpr int kPairs = (K / kStep + 2) / 4 < L / 4 ? (K / kStep + 2) / 4 : L / 4;
    if constexpr (kPairs == 0) {
#pragma GCC unroll 16
        for (int j = 0; j < L / 2; j++)
            sink(j, e[j], e[j]);
    } else {
        __m128i p[kPairs];
#pragma GCC unroll 8
        for (int m = 0; m < kPairs; m++)
            p[m] = pair(kStep * (4 * m + 1), kStep * (4 * m + 3));
#pragma GCC unroll 16
        for (int j = 0; j < L / 2; j++) {
            __m128i o = hevc_madd(p[0], kHevcOddPairs<L>.p[j][0]);
#pragma GCC unroll 8
            for (int m = 1; m < kPairs; m++)
                o = _mm_add_epi32(o, hevc_madd(p[m], kHevcOddPairs<L>.p[j][m]));
            sink(j, _mm_add_epi32(e[j], o), _mm_sub_epi32(e[j], o));
        }
    }
}

template <int N, int L, int K, typename Pair>
[[gnu::always_inline]] inline void hevc_idct_stage(const Pair &pair, __m128i rnd, __m128i *y)
{
    constexpr int kStep = N / L;
    if constexpr (L == 4) {
        const __m128i e = pair(0, 2 * kStep);
        const __m128i e0 = _mm_add_epi32(hevc_madd(e, kHevcEven4[0]), rnd);
        const __m128i e1 = _mm_add_epi32(hevc_madd(e, kHevcEven4[1]), rnd);
        if constexpr (kStep >= K) {
            y[0] = y[3] = e0;
            y[1] = y[2] = e1;
        } else {
            const __m128i o = pair(kStep, 3 * kStep);
            const __m128i o0 = hevc_madd(o, kHevcEven4[2]), o1 = hevc_madd(o, kHevcEven4[3]);
            y[0] = _mm_add_epi32(e0, o0);
            y[1] = _mm_add_epi32(e1, o1);
            y[2] = _mm_sub_epi32(e1, o1);
            y[3] = _mm_sub_epi32(e0, o0);
        }
    } else {
        __m128i e[L / 2];
        hevc_idct_stage<N, L / 2, K>(pair, rnd, e);
        hevc_idct_odd<N, L, K>(pair, e, [y](int j, __m128i a, __m128i b) {
            y[j] = a;
            y[L - 1 - j] = b;
        });
    }
}

// The whole N-point transform of four lines, outputs to sink as above.
template <int N, int K, typename Pair, typename Sink>
[[gnu::always_inline]] inline void hevc_idct_lines(const Pair &pair, __m128i rnd, Sink &&sink)
{
    if constexpr (N == 4) {
        __m128i y[4];
        hevc_idct_stage<4, 4, K>(pair, rnd, y);
        sink(0, y[0], y[3]);
        sink(1, y[1], y[2]);
    } else {
        alignas(16) __m128i e[N / 2];
        hevc_idct_stage<N, N / 2, K>(pair, rnd, e);
        hevc_idct_odd<N, N, K>(pair, e, sink);
    }
}

// The first pass on the strips of four columns below 4 * strips, rows
// from K on being zero: a strip reads all its rows before it writes any.
template <int N, int K>
void hevc_idct_columns(int16_t *c, int strips)
{
    const __m128i rnd = _mm_set1_epi32(64);
    for (int s = 0; s < 4 * strips; s += 4) {
        int16_t *col = c + s;
        auto row = [col](int k) {
            return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(col + k * N));
        };
        auto pair = [&row](int a, int b) {
            return _mm_unpacklo_epi16(row(a), b < K ? row(b) : _mm_setzero_si128());
        };
        hevc_idct_lines<N, K>(pair, rnd, [col](int j, __m128i a, __m128i b) {
            const __m128i v = _mm_packs_epi32(_mm_srai_epi32(a, 7), _mm_srai_epi32(b, 7));
            hevc_store_halves(col + j * N, col + (N - 1 - j) * N, v);
        });
    }
}

// Rows 0..3 of the four columns in the low halves of y0..y3 (32-bit) to
// the 4 x 4 tile at t, shifted and saturated.
template <int N, int Shift>
[[gnu::always_inline]] inline void hevc_store_tile(int16_t *t, __m128i y0, __m128i y1, __m128i y2,
                                                   __m128i y3)
{
    const __m128i v01 = _mm_packs_epi32(_mm_srai_epi32(y0, Shift), _mm_srai_epi32(y1, Shift));
    const __m128i v23 = _mm_packs_epi32(_mm_srai_epi32(y2, Shift), _mm_srai_epi32(y3, Shift));
    const __m128i t0 = _mm_unpacklo_epi16(v01, v23), t1 = _mm_unpackhi_epi16(v01, v23);
    hevc_store_halves(t, t + N, _mm_unpacklo_epi16(t0, t1));
    hevc_store_halves(t + 2 * N, t + 3 * N, _mm_unpackhi_epi16(t0, t1));
}

// The second pass on rows, four at a time; columns from K on are zero.
// Each 4 x 8 piece is transposed on the way in so that column 2i sits in
// the low and column 2i + 1 in the high half of v[i]: a pair of columns of
// the same parity, which every pair of the butterfly is, is one
// interleave. The outputs go back to rows four columns at a time.
template <int Depth, int N, int K>
void hevc_idct_rows(int16_t *c)
{
    constexpr int kShift = 20 - Depth;
    const __m128i rnd = _mm_set1_epi32(1 << (kShift - 1));
    for (int t = 0; t < N; t += 4) {
        int16_t *r = c + t * N;
        __m128i v[(K + 7) / 8 * 4];
#pragma GCC unroll 4
        for (int g = 0; g < K; g += 8) {
            __m128i r0, r1, r2, r3;
            if (g + 4 < K) {
                r0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + g));
                r1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + N + g));
                r2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + 2 * N + g));
                r3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + 3 * N + g));
            } else {
                r0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(r + g));
                r1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(r + N + g));
                r2 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(r + 2 * N + g));
                r3 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(r + 3 * N + g));
            }
            const __m128i l01 = _mm_unpacklo_epi16(r0, r1), l23 = _mm_unpacklo_epi16(r2, r3);
            v[g / 2] = _mm_unpacklo_epi32(l01, l23);
            v[g / 2 + 1] = _mm_unpackhi_epi32(l01, l23);
            if (g + 4 < K) {
                const __m128i h01 = _mm_unpackhi_epi16(r0, r1), h23 = _mm_unpackhi_epi16(r2, r3);
                v[g / 2 + 2] = _mm_unpacklo_epi32(h01, h23);
                v[g / 2 + 3] = _mm_unpackhi_epi32(h01, h23);
            }
        }
        auto pair = [&v](int a, int b) {
            const __m128i vb = b < K ? v[b / 2] : _mm_setzero_si128();
            return a & 1 ? _mm_unpackhi_epi16(v[a / 2], vb) : _mm_unpacklo_epi16(v[a / 2], vb);
        };
        __m128i lo[4], hi[4];
        hevc_idct_lines<N, K>(pair, rnd, [&](int j, __m128i a, __m128i b) {
            lo[j & 3] = a;
            hi[3 - (j & 3)] = b;
            if ((j & 3) == 3) {
                hevc_store_tile<N, kShift>(r + (j - 3), lo[0], lo[1], lo[2], lo[3]);
                hevc_store_tile<N, kShift>(r + (N - 1 - j), hi[0], hi[1], hi[2], hi[3]);
            }
        });
        if constexpr (N == 4) {
            // The 4-point sink sees j = 0, 1 only.
            hevc_store_tile<N, kShift>(r, lo[0], lo[1], hi[2], hi[3]);
        }
    }
}

// r[i] = the saturating pack of r[2i] and r[2i + 1], for i below Count.
template <int Count>
[[gnu::always_inline]] inline void hevc_pack_pairs(__m128i *r)
{
#pragma GCC unroll 16
    for (int i = 0; i < Count; i++)
        r[i] = _mm_packs_epi16(r[2 * i], r[2 * i + 1]);
}

// The number of leading rows and of leading columns that hold every
// nonzero value of the block. Rows are told apart through a tree of
// saturating packs down to one byte per row (a nonzero 16-bit value never
// packs to zero), columns through the OR of all rows. 8x8 blocks, whose
// only smaller bound is 4, just tell 4 from 8 (a count of at least the
// true one).
template <int N>
inline void hevc_idct_extent(const int16_t *c, int *rows, int *cols)
{
    const __m128i zero = _mm_setzero_si128();
    if constexpr (N == 8) {
        auto rows4 = [c](int k) {
            auto row = [c](int i) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + 8 * i));
            };
            return _mm_or_si128(_mm_or_si128(row(k), row(k + 1)),
                                _mm_or_si128(row(k + 2), row(k + 3)));
        };
        const __m128i top = rows4(0), low = rows4(4);
        const int low_zero = _mm_movemask_epi8(_mm_cmpeq_epi16(low, zero));
        const int all_zero = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(top, low), zero));
        *rows = low_zero == 0xFFFF ? 4 : 8;
        *cols = (all_zero & 0xFF00) == 0xFF00 ? 4 : 8;
        return;
    }
    constexpr int kVecs = N / 8;          // 16-byte vectors per row
    constexpr int kRows = N < 16 ? 16 : N; // padded to whole vectors of bytes
    __m128i col[kVecs], r[kRows];
#pragma GCC unroll 32
    for (int k = 0; k < kRows; k++)
        r[k] = zero;
#pragma GCC unroll 32
    for (int k = 0; k < N; k++) {
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; v++) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + k * N + 8 * v));
            col[v] = k ? _mm_or_si128(col[v], x) : x;
            r[k] = _mm_or_si128(r[k], x);
        }
    }
    hevc_pack_pairs<kRows / 2>(r);
    hevc_pack_pairs<kRows / 4>(r);
    hevc_pack_pairs<kRows / 8>(r);
    hevc_pack_pairs<kRows / 16>(r);
    uint32_t row_bits = 0;
#pragma GCC unroll 2
    for (int i = 0; i < kRows / 16; i++)
        row_bits |= uint32_t(~_mm_movemask_epi8(_mm_cmpeq_epi8(r[i], zero)) & 0xFFFF) << (16 * i);
    uint64_t col_bits = 0; // two bits per column
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; v++)
        col_bits |= uint64_t(~_mm_movemask_epi8(_mm_cmpeq_epi16(col[v], zero)) & 0xFFFF)
                    << (16 * v);
    *rows = row_bits ? 32 - __builtin_clz(row_bits) : 0;
    *cols = col_bits ? (64 - __builtin_clzll(col_bits)) / 2 : 0;
}

// The pass with the smallest bound of the set that is at least n.
template <int N, int K, int... More, typename Run>
[[gnu::always_inline]] inline void hevc_idct_bound(int n, Run &&run)
{
    if constexpr (sizeof...(More) == 0)
        run.template operator()<K>();
    else if (n <= K)
        run.template operator()<K>();
    else
        hevc_idct_bound<N, More...>(n, run);
}

template <int Depth, int N, int... Bounds>
inline void hevc_idct_x86_bounded(int16_t *c)
{
    int rows, cols;
    hevc_idct_extent<N>(c, &rows, &cols);
    const int strips = (cols + 3) / 4;
    hevc_idct_bound<N, Bounds...>(rows,
                                  [c, strips]<int K>() { hevc_idct_columns<N, K>(c, strips); });
    hevc_idct_bound<N, Bounds...>(cols, [c]<int K>() { hevc_idct_rows<Depth, N, K>(c); });
}

template <int Depth, int N>
void hevc_idct_x86(int16_t *c)
{
    if constexpr (N == 4) {
        hevc_idct_columns<4, 4>(c, 1);
        hevc_idct_rows<Depth, 4, 4>(c);
    } else if constexpr (N == 8) {
        hevc_idct_x86_bounded<Depth, 8, 4, 8>(c);
    } else if constexpr (N == 16) {
        hevc_idct_x86_bounded<Depth, 16, 4, 8, 12, 16>(c);
    } else {
        hevc_idct_x86_bounded<Depth, 32, 4, 8, 12, 16, 24, 32>(c);
    }
}

// The DC coefficient alone, (c0 + 1 + 2^(14 - depth)) >> (15 - depth): the
// portable two-step rounding in one (at most 4096 in magnitude).
template <int Depth>
inline int16_t hevc_idct_dc_value(const int16_t *c)
{
    return int16_t((c[0] + 1 + (1 << (14 - Depth))) >> (15 - Depth));
}

template <int Depth, int N>
void hevc_idct_dc_x86(int16_t *c)
{
    const int16_t v = hevc_idct_dc_value<Depth>(c);
#if defined(__AVX2__)
    if constexpr (N >= 16) {
        const __m256i d = _mm256_set1_epi16(v);
#pragma GCC unroll 8
        for (int i = 0; i < N * N; i += 16)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(c + i), d);
        return;
    }
#endif
    const __m128i d = _mm_set1_epi16(v);
#pragma GCC unroll 8
    for (int i = 0; i < N * N; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c + i), d);
}

} // namespace

// Named members of the transform slots, defined by each ISA file.
#define KR_HEVC_TRANSFORM_MEMBER(n, depth, level)                                                  \
    void kr_hevc_inv_transform_##n##x##n##_##depth##_##level(int16_t *c, int)                      \
    {                                                                                              \
        hevc_idct_x86<depth, n>(c);                                                                \
    }
#define KR_HEVC_TRANSFORM_MEMBERS(depth, level)                                                    \
    KR_HEVC_TRANSFORM_MEMBER(4, depth, level)                                                      \
    KR_HEVC_TRANSFORM_MEMBER(8, depth, level)                                                      \
    KR_HEVC_TRANSFORM_MEMBER(16, depth, level)                                                     \
    KR_HEVC_TRANSFORM_MEMBER(32, depth, level)
#define KR_HEVC_TRANSFORM_DC_MEMBER(n, depth, level)                                               \
    void kr_hevc_inv_transform_dc_##n##x##n##_##depth##_##level(int16_t *c)                        \
    {                                                                                              \
        hevc_idct_dc_x86<depth, n>(c);                                                             \
    }

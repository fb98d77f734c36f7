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
// block is scanned for its last nonzero row and column: strips of zero
// columns are skipped and the passes leave out the products of inputs
// known to be zero, which changes no result.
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

// y[j] (four 32-bit sums) of the N-point inverse transform of x[0..N-1],
// each holding four 16-bit lines in its low half; x[k] for k >= K are zero
// and their odd products are left out.
template <int N, int K = N>
struct HevcIdct4Lines {
    [[gnu::always_inline]] static inline void run(const __m128i *x, __m128i *y)
    {
        if constexpr (N == 4) {
            const __m128i e = _mm_unpacklo_epi16(x[0], x[2]), o = _mm_unpacklo_epi16(x[1], x[3]);
            const __m128i e0 = hevc_madd(e, kHevcEven4[0]), e1 = hevc_madd(e, kHevcEven4[1]);
            const __m128i o0 = hevc_madd(o, kHevcEven4[2]), o1 = hevc_madd(o, kHevcEven4[3]);
            y[0] = _mm_add_epi32(e0, o0);
            y[1] = _mm_add_epi32(e1, o1);
            y[2] = _mm_sub_epi32(e1, o1);
            y[3] = _mm_sub_epi32(e0, o0);
        } else {
            __m128i xe[N / 2], e[N / 2], pairs[N / 4];
            for (int k = 0; k < N / 2; k++)
                xe[k] = x[2 * k];
            HevcIdct4Lines<N / 2, (K + 1) / 2>::run(xe, e);
            // Pairs (4m + 1, 4m + 3) with a nonzero member.
            constexpr int kPairs = (K + 2) / 4 < N / 4 ? (K + 2) / 4 : N / 4;
            static_assert(kPairs > 0, "at least the first odd pair");
            for (int m = 0; m < kPairs; m++)
                pairs[m] = _mm_unpacklo_epi16(x[4 * m + 1], x[4 * m + 3]);
            for (int j = 0; j < N / 2; j++) {
                __m128i o = hevc_madd(pairs[0], kHevcOddPairs<N>.p[j][0]);
                for (int m = 1; m < kPairs; m++)
                    o = _mm_add_epi32(o, hevc_madd(pairs[m], kHevcOddPairs<N>.p[j][m]));
                y[j] = _mm_add_epi32(e[j], o);
                y[N - 1 - j] = _mm_sub_epi32(e[j], o);
            }
        }
    }
};

template <int Shift>
[[gnu::always_inline]] inline __m128i hevc_round_pack(__m128i a, __m128i b)
{
    const __m128i rnd = _mm_set1_epi32(1 << (Shift - 1));
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(a, rnd), Shift),
                           _mm_srai_epi32(_mm_add_epi32(b, rnd), Shift));
}

// The four 16-bit values of the low halves of r[0..3] transposed: r[i]
// then holds what was column i, and its high half is undefined.
[[gnu::always_inline]] inline void hevc_transpose4x4(__m128i r[4])
{
    const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t1), u1 = _mm_unpackhi_epi32(t0, t1);
    r[0] = u0;
    r[1] = _mm_unpackhi_epi64(u0, u0);
    r[2] = u1;
    r[3] = _mm_unpackhi_epi64(u1, u1);
}

// The first pass on the strips of four columns below `strips` * 4, rows
// from K on being zero: a strip reads all its rows before it writes any.
template <int N, int K>
[[gnu::always_inline]] inline void hevc_idct_columns(int16_t *c, int strips)
{
    __m128i x[N], y[N];
    for (int k = K; k < N; k++)
        x[k] = _mm_setzero_si128();
    for (int s = 0; s < 4 * strips; s += 4) {
        for (int k = 0; k < K; k++)
            x[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(c + k * N + s));
        HevcIdct4Lines<N, K>::run(x, y);
        for (int j = 0; j < N; j += 2) {
            const __m128i r = hevc_round_pack<7>(y[j], y[j + 1]);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(c + j * N + s), r);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(c + (j + 1) * N + s), _mm_unpackhi_epi64(r, r));
        }
    }
}

// The second pass on rows, four at a time, transposed in 4x4 tiles on the
// way in and out; columns from K on are zero.
template <int Depth, int N, int K>
[[gnu::always_inline]] inline void hevc_idct_rows(int16_t *c)
{
    constexpr int kShift2 = 20 - Depth;
    auto at = [c](int y, int x) { return reinterpret_cast<__m128i *>(c + y * N + x); };
    __m128i x[N], y[N];
    for (int k = K; k < N; k++)
        x[k] = _mm_setzero_si128();
    for (int t = 0; t < N; t += 4) {
        for (int g = 0; g < K; g += 4) {
            for (int i = 0; i < 4; i++)
                x[g + i] = _mm_loadl_epi64(at(t + i, g));
            hevc_transpose4x4(&x[g]);
        }
        HevcIdct4Lines<N, K>::run(x, y);
        for (int g = 0; g < N; g += 4) {
            // Columns g, g+1 and g+2, g+3 of the four rows, back to rows.
            const __m128i v01 = hevc_round_pack<kShift2>(y[g], y[g + 1]);
            const __m128i v23 = hevc_round_pack<kShift2>(y[g + 2], y[g + 3]);
            const __m128i t0 = _mm_unpacklo_epi16(v01, v23), t1 = _mm_unpackhi_epi16(v01, v23);
            const __m128i r01 = _mm_unpacklo_epi16(t0, t1), r23 = _mm_unpackhi_epi16(t0, t1);
            _mm_storel_epi64(at(t, g), r01);
            _mm_storel_epi64(at(t + 1, g), _mm_unpackhi_epi64(r01, r01));
            _mm_storel_epi64(at(t + 2, g), r23);
            _mm_storel_epi64(at(t + 3, g), _mm_unpackhi_epi64(r23, r23));
        }
    }
}

// The number of leading rows and of leading 4-column strips that hold
// every nonzero value of the block.
template <int N>
inline void hevc_idct_extent(const int16_t *c, int *rows, int *strips)
{
    int last_row = -1;
    unsigned cols = 0; // bit s: strip s has a nonzero value
    for (int k = 0; k < N; k++) {
        unsigned row_cols = 0;
        for (int s = 0; s < N; s += 4) {
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(c + k * N + s));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) != 0xFFFF)
                row_cols |= 1u << (s / 4);
        }
        if (row_cols)
            last_row = k;
        cols |= row_cols;
    }
    *rows = last_row + 1;
    *strips = cols ? 32 - __builtin_clz(cols) : 0;
}

template <int Depth, int N>
void hevc_idct_x86(int16_t *c)
{
    if constexpr (N <= 8) {
        hevc_idct_columns<N, N>(c, N / 4);
        hevc_idct_rows<Depth, N, N>(c);
    } else {
        int rows, strips;
        hevc_idct_extent<N>(c, &rows, &strips);
        // Bounds 8, 16 and N only, to keep the number of copies small.
        if (rows <= 8)
            hevc_idct_columns<N, 8>(c, strips);
        else if (N == 32 && rows <= 16)
            hevc_idct_columns<N, (N == 32 ? 16 : N)>(c, strips);
        else
            hevc_idct_columns<N, N>(c, strips);
        if (strips <= 2)
            hevc_idct_rows<Depth, N, 8>(c);
        else if (N == 32 && strips <= 4)
            hevc_idct_rows<Depth, N, (N == 32 ? 16 : N)>(c);
        else
            hevc_idct_rows<Depth, N, N>(c);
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

// Portable HEVC inverse transforms: the 4x4 DST of intra luma blocks, the
// DC-only inverse DCT and the inverse DCT of sides 4 to 32 with a column
// limit, one template per family over the bit depth (and the side).
//
// The sums are exact in 32 bits: 16-bit inputs times 8-bit matrix values,
// at most 32 terms, stay below 2^26.
#pragma once

#include "libnxcodec/hevc/hevcdsp_template.h"

namespace {

// The standard's 32-point matrix: row = frequency, column = sample. The
// N-point matrix takes every (32 / N)-th row; the 16- and 32-point odd
// parts read it, the smaller stages use their constants directly.
constexpr int8_t kHevcTransMatrix[32][32] = {
    {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64},
    {90, 90, 88, 85, 82, 78, 73, 67, 61, 54, 46, 38, 31, 22, 13, 4, -4, -13, -22, -31, -38, -46, -54, -61, -67, -73, -78, -82, -85, -88, -90, -90},
    {90, 87, 80, 70, 57, 43, 25, 9, -9, -25, -43, -57, -70, -80, -87, -90, -90, -87, -80, -70, -57, -43, -25, -9, 9, 25, 43, 57, 70, 80, 87, 90},
    {90, 82, 67, 46, 22, -4, -31, -54, -73, -85, -90, -88, -78, -61, -38, -13, 13, 38, 61, 78, 88, 90, 85, 73, 54, 31, 4, -22, -46, -67, -82, -90},
    {89, 75, 50, 18, -18, -50, -75, -89, -89, -75, -50, -18, 18, 50, 75, 89, 89, 75, 50, 18, -18, -50, -75, -89, -89, -75, -50, -18, 18, 50, 75, 89},
    {88, 67, 31, -13, -54, -82, -90, -78, -46, -4, 38, 73, 90, 85, 61, 22, -22, -61, -85, -90, -73, -38, 4, 46, 78, 90, 82, 54, 13, -31, -67, -88},
    {87, 57, 9, -43, -80, -90, -70, -25, 25, 70, 90, 80, 43, -9, -57, -87, -87, -57, -9, 43, 80, 90, 70, 25, -25, -70, -90, -80, -43, 9, 57, 87},
    {85, 46, -13, -67, -90, -73, -22, 38, 82, 88, 54, -4, -61, -90, -78, -31, 31, 78, 90, 61, 4, -54, -88, -82, -38, 22, 73, 90, 67, 13, -46, -85},
    {83, 36, -36, -83, -83, -36, 36, 83, 83, 36, -36, -83, -83, -36, 36, 83, 83, 36, -36, -83, -83, -36, 36, 83, 83, 36, -36, -83, -83, -36, 36, 83},
    {82, 22, -54, -90, -61, 13, 78, 85, 31, -46, -90, -67, 4, 73, 88, 38, -38, -88, -73, -4, 67, 90, 46, -31, -85, -78, -13, 61, 90, 54, -22, -82},
    {80, 9, -70, -87, -25, 57, 90, 43, -43, -90, -57, 25, 87, 70, -9, -80, -80, -9, 70, 87, 25, -57, -90, -43, 43, 90, 57, -25, -87, -70, 9, 80},
    {78, -4, -82, -73, 13, 85, 67, -22, -88, -61, 31, 90, 54, -38, -90, -46, 46, 90, 38, -54, -90, -31, 61, 88, 22, -67, -85, -13, 73, 82, 4, -78},
    {75, -18, -89, -50, 50, 89, 18, -75, -75, 18, 89, 50, -50, -89, -18, 75, 75, -18, -89, -50, 50, 89, 18, -75, -75, 18, 89, 50, -50, -89, -18, 75},
    {73, -31, -90, -22, 78, 67, -38, -90, -13, 82, 61, -46, -88, -4, 85, 54, -54, -85, 4, 88, 46, -61, -82, 13, 90, 38, -67, -78, 22, 90, 31, -73},
    {70, -43, -87, 9, 90, 25, -80, -57, 57, 80, -25, -90, -9, 87, 43, -70, -70, 43, 87, -9, -90, -25, 80, 57, -57, -80, 25, 90, 9, -87, -43, 70},
    {67, -54, -78, 38, 85, -22, -90, 4, 90, 13, -88, -31, 82, 46, -73, -61, 61, 73, -46, -82, 31, 88, -13, -90, -4, 90, 22, -85, -38, 78, 54, -67},
    {64, -64, -64, 64, 64, -64, -64, 64, 64, -64, -64, 64, 64, -64, -64, 64, 64, -64, -64, 64, 64, -64, -64, 64, 64, -64, -64, 64, 64, -64, -64, 64},
    {61, -73, -46, 82, 31, -88, -13, 90, -4, -90, 22, 85, -38, -78, 54, 67, -67, -54, 78, 38, -85, -22, 90, 4, -90, 13, 88, -31, -82, 46, 73, -61},
    {57, -80, -25, 90, -9, -87, 43, 70, -70, -43, 87, 9, -90, 25, 80, -57, -57, 80, 25, -90, 9, 87, -43, -70, 70, 43, -87, -9, 90, -25, -80, 57},
    {54, -85, -4, 88, -46, -61, 82, 13, -90, 38, 67, -78, -22, 90, -31, -73, 73, 31, -90, 22, 78, -67, -38, 90, -13, -82, 61, 46, -88, 4, 85, -54},
    {50, -89, 18, 75, -75, -18, 89, -50, -50, 89, -18, -75, 75, 18, -89, 50, 50, -89, 18, 75, -75, -18, 89, -50, -50, 89, -18, -75, 75, 18, -89, 50},
    {46, -90, 38, 54, -90, 31, 61, -88, 22, 67, -85, 13, 73, -82, 4, 78, -78, -4, 82, -73, -13, 85, -67, -22, 88, -61, -31, 90, -54, -38, 90, -46},
    {43, -90, 57, 25, -87, 70, 9, -80, 80, -9, -70, 87, -25, -57, 90, -43, -43, 90, -57, -25, 87, -70, -9, 80, -80, 9, 70, -87, 25, 57, -90, 43},
    {38, -88, 73, -4, -67, 90, -46, -31, 85, -78, 13, 61, -90, 54, 22, -82, 82, -22, -54, 90, -61, -13, 78, -85, 31, 46, -90, 67, 4, -73, 88, -38},
    {36, -83, 83, -36, -36, 83, -83, 36, 36, -83, 83, -36, -36, 83, -83, 36, 36, -83, 83, -36, -36, 83, -83, 36, 36, -83, 83, -36, -36, 83, -83, 36},
    {31, -78, 90, -61, 4, 54, -88, 82, -38, -22, 73, -90, 67, -13, -46, 85, -85, 46, 13, -67, 90, -73, 22, 38, -82, 88, -54, -4, 61, -90, 78, -31},
    {25, -70, 90, -80, 43, 9, -57, 87, -87, 57, -9, -43, 80, -90, 70, -25, -25, 70, -90, 80, -43, -9, 57, -87, 87, -57, 9, 43, -80, 90, -70, 25},
    {22, -61, 85, -90, 73, -38, -4, 46, -78, 90, -82, 54, -13, -31, 67, -88, 88, -67, 31, 13, -54, 82, -90, 78, -46, 4, 38, -73, 90, -85, 61, -22},
    {18, -50, 75, -89, 89, -75, 50, -18, -18, 50, -75, 89, -89, 75, -50, 18, 18, -50, 75, -89, 89, -75, 50, -18, -18, 50, -75, 89, -89, 75, -50, 18},
    {13, -38, 61, -78, 88, -90, 85, -73, 54, -31, 4, 22, -46, 67, -82, 90, -90, 82, -67, 46, -22, -4, 31, -54, 73, -85, 90, -88, 78, -61, 38, -13},
    {9, -25, 43, -57, 70, -80, 87, -90, 90, -87, 80, -70, 57, -43, 25, -9, -9, 25, -43, 57, -70, 80, -87, 90, -90, 87, -80, 70, -57, 43, -25, 9},
    {4, -13, 22, -31, 38, -46, 54, -61, 67, -73, 78, -82, 85, -88, 90, -90, 90, -90, 88, -85, 82, -78, 73, -67, 61, -54, 46, -38, 31, -22, 13, -4},
};

// Inverse DCTs of length N on W columns at once: input row k (frequency k
// of every column) at in + k * step, output row n (sample n) at out[n].
// Even/odd decomposition down to the 4-point stage; rows flagged zero in
// nz (same step) are skipped. The loops over the W columns have a fixed
// length, so the compiler keeps them in vector registers.
template <int N, int W>
struct HevcIdctColumns {
    static void run(const int32_t *in, ptrdiff_t step, const bool *nz, int32_t (*out)[W])
    {
        int32_t e[N / 2][W], o[N / 2][W] = {};
        HevcIdctColumns<N / 2, W>::run(in, 2 * step, nz, e);
        for (int k = 1; k < N; k += 2) {
            if (!nz[k * step])
                continue;
            const int32_t *row = in + k * step * W;
            for (int n = 0; n < N / 2; n++) {
                const int32_t t = odd_coef(k, n);
                for (int x = 0; x < W; x++)
                    o[n][x] += t * row[x];
            }
        }
        for (int n = 0; n < N / 2; n++)
            for (int x = 0; x < W; x++) {
                out[n][x] = e[n][x] + o[n][x];
                out[N - 1 - n][x] = e[n][x] - o[n][x];
            }
    }

    static int odd_coef(int k, int n)
    {
        if constexpr (N == 8) {
            constexpr int8_t k8[4][4] = {
                {89, 75, 50, 18}, {75, -18, -89, -50}, {50, -89, 18, 75}, {18, -50, 75, -89}};
            return k8[k >> 1][n];
        } else {
            return kHevcTransMatrix[k * (32 / N)][n];
        }
    }
};

template <int W>
struct HevcIdctColumns<4, W> {
    static void run(const int32_t *in, ptrdiff_t step, const bool *, int32_t (*out)[W])
    {
        const int32_t *u0 = in, *u1 = in + step * W, *u2 = in + 2 * step * W, *u3 = in + 3 * step * W;
        for (int x = 0; x < W; x++) {
            const int32_t e0 = 64 * u0[x] + 64 * u2[x], e1 = 64 * u0[x] - 64 * u2[x];
            const int32_t o0 = 83 * u1[x] + 36 * u3[x], o1 = 36 * u1[x] - 83 * u3[x];
            out[0][x] = e0 + o0;
            out[1][x] = e1 + o1;
            out[2][x] = e1 - o1;
            out[3][x] = e0 - o0;
        }
    }
};

// Whether input k of an N-point transform takes part under limit lim:
// odd k below lim; for N = 32, k = 2 (mod 4) when k + 2 <= lim (the odd
// part of its 16-point even stage); every other k always.
template <int N>
inline bool hevc_idct_takes_part(int k, int lim)
{
    if (N == 4 || k % 4 == 0)
        return true;
    if (k & 1)
        return k < lim;
    return N != 32 || k + 2 <= lim;
}

// Both passes: columns with a running limit, then rows with col_limit. A
// product the limit removes is a coefficient taken as zero, so each pass
// zeroes those inputs and runs the full transform.
template <int Depth, int N>
void hevc_idct(int16_t *c, int col_limit)
{
    constexpr int kShift = KRHevcDepth<Depth>::kSecondShift;
    // Values below -4 or above 66 act as -4 and 66; clamping keeps the
    // running limit far from the ends of int.
    col_limit = hevc_clip3(-4, 66, col_limit);
    // The first pass's limit per column: less 4 after every fourth
    // column from column 4 on, while below N.
    int lim_of[N];
    int lim = (col_limit < N - 4 ? col_limit : N - 4) + 4;
    for (int x = 0; x < N; x++) {
        lim_of[x] = lim;
        if (lim < N && x && !(x & 3))
            lim -= 4;
    }
    int32_t in[N][N], out[N][N];
    bool nz[N];
    for (int k = 0; k < N; k++) {
        int32_t any = 0;
        for (int x = 0; x < N; x++) {
            in[k][x] = hevc_idct_takes_part<N>(k, lim_of[x]) ? c[k * N + x] : 0;
            any |= in[k][x];
        }
        nz[k] = any;
    }
    HevcIdctColumns<N, N>::run(&in[0][0], 1, nz, out);
    // The second pass transforms the rows of the intermediate: as columns
    // of its transpose.
    for (int y = 0; y < N; y++)
        for (int k = 0; k < N; k++)
            in[k][y] = hevc_clip16((out[y][k] + 64) >> 7);
    for (int k = 0; k < N; k++) {
        int32_t any = 0;
        for (int y = 0; y < N; y++)
            any |= in[k][y];
        nz[k] = any && hevc_idct_takes_part<N>(k, col_limit);
    }
    HevcIdctColumns<N, N>::run(&in[0][0], 1, nz, out);
    for (int n = 0; n < N; n++)
        for (int y = 0; y < N; y++)
            c[y * N + n] = hevc_clip16((out[n][y] + (1 << (kShift - 1))) >> kShift);
}

// The DC coefficient alone: (64 d + 64) >> 7, then (64 t + 2^(S-1)) >> S,
// folded into two small shifts.
template <int Depth, int N>
void hevc_idct_dc(int16_t *c)
{
    const int t = (c[0] + 1) >> 1;
    const int16_t v = int16_t((t + (1 << (13 - Depth))) >> (14 - Depth));
    for (int i = 0; i < N * N; i++)
        c[i] = v;
}

// The 4-point inverse DST (rows of the matrix 29 55 74 84 ...), factorised:
// output n of u0..u3 goes to out(n, value).
template <typename Out>
[[gnu::always_inline]] inline void hevc_dst4_1d(int32_t u0, int32_t u1, int32_t u2, int32_t u3,
                                                Out &&out)
{
    const int32_t c0 = u0 + u2, c1 = u2 + u3, c2 = u0 - u3, c3 = 74 * u1;
    out(0, 29 * c0 + 55 * c1 + c3);
    out(1, 55 * c2 - 29 * c1 + c3);
    out(2, 74 * (u0 - u2 + u3));
    out(3, 55 * c0 + 29 * c2 - c3);
}

// Both passes unrolled, the intermediate held in scalars (as t[4 x + n]:
// column x, row n) so that nothing goes through memory twice.
template <int Depth>
void hevc_dst_4x4(int16_t *c)
{
    constexpr int kShift = KRHevcDepth<Depth>::kSecondShift;
    int32_t t[16];
#pragma GCC unroll 4
    for (int x = 0; x < 4; x++)
        hevc_dst4_1d(c[x], c[4 + x], c[8 + x], c[12 + x],
                     [&](int n, int32_t v) { t[4 * x + n] = hevc_clip16((v + 64) >> 7); });
    // The second pass stays within 16 bits (at most 30976 in magnitude).
#pragma GCC unroll 4
    for (int y = 0; y < 4; y++)
        hevc_dst4_1d(t[y], t[4 + y], t[8 + y], t[12 + y], [&](int n, int32_t v) {
            c[4 * y + n] = int16_t((v + (1 << (kShift - 1))) >> kShift);
        });
}

} // namespace

// The table kernels (exact ratios) for the 256- and 512-bit builds: a
// group's sixteen outputs in the lanes of one to four registers, each column
// multiplied by one broadcast input sample and added (not fused), column k
// into the sum of even or odd k, as the portable member does. Up to
// `MaxStreams` (channel, cycle) pairs share each column load. Included
// inside the includer's anonymous namespace after resample_walk.h.
#pragma once

struct Ps256 {
    using T = float;
    using V = __m256;
    static constexpr int kWidth = 8;
    static V zero() { return _mm256_setzero_ps(); }
    static V load(const T *p) { return _mm256_load_ps(p); }
    static V set1(T v) { return _mm256_set1_ps(v); }
    static V mul_add(V acc, V c, V x) { return _mm256_add_ps(acc, _mm256_mul_ps(c, x)); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static void store(T *p, V v) { _mm256_storeu_ps(p, v); }
};

struct Pd256 {
    using T = double;
    using V = __m256d;
    static constexpr int kWidth = 4;
    static V zero() { return _mm256_setzero_pd(); }
    static V load(const T *p) { return _mm256_load_pd(p); }
    static V set1(T v) { return _mm256_set1_pd(v); }
    static V mul_add(V acc, V c, V x) { return _mm256_add_pd(acc, _mm256_mul_pd(c, x)); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static void store(T *p, V v) { _mm256_storeu_pd(p, v); }
};

#ifdef __AVX512F__
struct Ps512 {
    using T = float;
    using V = __m512;
    static constexpr int kWidth = 16;
    static V zero() { return _mm512_setzero_ps(); }
    static V load(const T *p) { return _mm512_load_ps(p); }
    static V set1(T v) { return _mm512_set1_ps(v); }
    static V mul_add(V acc, V c, V x) { return _mm512_add_ps(acc, _mm512_mul_ps(c, x)); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static void store(T *p, V v) { _mm512_storeu_ps(p, v); }
};

struct Pd512 {
    using T = double;
    using V = __m512d;
    static constexpr int kWidth = 8;
    static V zero() { return _mm512_setzero_pd(); }
    static V load(const T *p) { return _mm512_load_pd(p); }
    static V set1(T v) { return _mm512_set1_pd(v); }
    static V mul_add(V acc, V c, V x) { return _mm512_add_pd(acc, _mm512_mul_pd(c, x)); }
    static V add(V a, V b) { return _mm512_add_pd(a, b); }
    static void store(T *p, V v) { _mm512_storeu_pd(p, v); }
};
#endif

// J groups (jobs) of C channels: each column pair loads a job's columns
// once for its channels. The jobs' shorter column count runs for all of
// them, then each job finishes its own columns.
template <typename Vec, int J, int C, bool Shared = false>
inline void table_jobs(const TableJob<typename Vec::T> *jobs, uint8_t *const *dst, uint8_t *const *src)
{
    using T = typename Vec::T;
    using V = typename Vec::V;
    constexpr int kRegs = 16 / Vec::kWidth;
    V a[J][C][kRegs], b[J][C][kRegs];
    const T *x[J][C];
    int common = jobs[0].ncols;
#pragma GCC unroll 2
    for (int j = 0; j < J; j++) {
        common = jobs[j].ncols < common ? jobs[j].ncols : common;
#pragma GCC unroll 2
        for (int c = 0; c < C; c++) {
            x[j][c] = reinterpret_cast<const T *>(src[c]) + jobs[j].x;
#pragma GCC unroll 4
            for (int r = 0; r < kRegs; r++)
                a[j][c][r] = b[j][c][r] = Vec::zero();
        }
    }
    const auto step2 = [&](int j, int k) {
        const T *ca = jobs[Shared ? 0 : j].coef + 16 * k;
        V cols[2][kRegs];
#pragma GCC unroll 4
        for (int r = 0; r < kRegs; r++) {
            cols[0][r] = Vec::load(ca + r * Vec::kWidth);
            cols[1][r] = Vec::load(ca + 16 + r * Vec::kWidth);
            // Kept in registers: folded into each multiply instead, the
            // column loads (not the arithmetic) would set the pace.
            asm("" : "+v"(cols[0][r]), "+v"(cols[1][r]));
        }
#pragma GCC unroll 2
        for (int c = 0; c < C; c++) {
            const V xa = Vec::set1(x[j][c][k]), xb = Vec::set1(x[j][c][k + 1]);
#pragma GCC unroll 4
            for (int r = 0; r < kRegs; r++) {
                a[j][c][r] = Vec::mul_add(a[j][c][r], cols[0][r], xa);
                b[j][c][r] = Vec::mul_add(b[j][c][r], cols[1][r], xb);
            }
        }
    };
    int k = 0;
    for (; k + 1 < common; k += 2) {
        if constexpr (Shared) {
            const T *ca = jobs[0].coef + 16 * k;
            V cols[2][kRegs];
#pragma GCC unroll 4
            for (int r = 0; r < kRegs; r++) {
                cols[0][r] = Vec::load(ca + r * Vec::kWidth);
                cols[1][r] = Vec::load(ca + 16 + r * Vec::kWidth);
                asm("" : "+v"(cols[0][r]), "+v"(cols[1][r]));
            }
#pragma GCC unroll 2
            for (int j = 0; j < J; j++)
#pragma GCC unroll 2
                for (int c = 0; c < C; c++) {
                    const V xa = Vec::set1(x[j][c][k]), xb = Vec::set1(x[j][c][k + 1]);
#pragma GCC unroll 4
                    for (int r = 0; r < kRegs; r++) {
                        a[j][c][r] = Vec::mul_add(a[j][c][r], cols[0][r], xa);
                        b[j][c][r] = Vec::mul_add(b[j][c][r], cols[1][r], xb);
                    }
                }
        } else {
#pragma GCC unroll 2
            for (int j = 0; j < J; j++)
                step2(j, k);
        }
    }
#pragma GCC unroll 2
    for (int j = 0; j < J; j++) {
        int kk = k;
        for (; kk + 1 < jobs[j].ncols; kk += 2)
            step2(j, kk);
        if (kk < jobs[j].ncols) {
#pragma GCC unroll 2
            for (int c = 0; c < C; c++) {
                const V xa = Vec::set1(x[j][c][kk]);
#pragma GCC unroll 4
                for (int r = 0; r < kRegs; r++)
                    a[j][c][r] = Vec::mul_add(a[j][c][r], Vec::load(jobs[j].coef + 16 * kk + r * Vec::kWidth), xa);
            }
        }
#pragma GCC unroll 2
        for (int c = 0; c < C; c++) {
            T *out = reinterpret_cast<T *>(dst[c]) + jobs[j].o;
            if (jobs[j].l0 == 0 && jobs[j].l1 == 16) {
#pragma GCC unroll 4
                for (int r = 0; r < kRegs; r++)
                    Vec::store(out + r * Vec::kWidth, Vec::add(a[j][c][r], b[j][c][r]));
            } else {
                alignas(64) T sums[16];
#pragma GCC unroll 4
                for (int r = 0; r < kRegs; r++)
                    Vec::store(sums + r * Vec::kWidth, Vec::add(a[j][c][r], b[j][c][r]));
                for (int l = jobs[j].l0; l < jobs[j].l1; l++)
                    out[l - jobs[j].l0] = sums[l];
            }
        }
    }
}

// Every channel of the jobs the walk hands over, at most `MaxStreams`
// (job, channel) pairs at a time.
template <typename Vec, int MaxStreams>
void table_kernel(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst, uint8_t *const *src,
                  int ch_count, int n)
{
    using T = typename Vec::T;
    walk_table<T>(t, taps, pos, n, [&](const TableJob<T> *jobs, int count) {
        for (int ch = 0; ch < ch_count;) {
            if (ch + 1 < ch_count && 2 * count <= MaxStreams) {
                if (count == 2) {
                    if constexpr (MaxStreams >= 4) {
                        if (jobs[0].coef == jobs[1].coef)
                            table_jobs<Vec, 2, 2, true>(jobs, dst + ch, src + ch);
                        else
                            table_jobs<Vec, 2, 2>(jobs, dst + ch, src + ch);
                    }
                } else {
                    table_jobs<Vec, 1, 2>(jobs, dst + ch, src + ch);
                }
                ch += 2;
            } else {
                if (count == 2 && MaxStreams >= 2) {
                    if constexpr (MaxStreams >= 2)
                        table_jobs<Vec, 2, 1>(jobs, dst + ch, src + ch);
                } else {
                    for (int k = 0; k < count; k++)
                        table_jobs<Vec, 1, 1>(jobs + k, dst + ch, src + ch);
                }
                ch++;
            }
        }
    });
}

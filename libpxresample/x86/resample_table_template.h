// The table kernels (exact ratios) for the 128-, 256- and 512-bit builds: a
// group's sixteen outputs in the lanes of one to four registers, each column
// multiplied by one broadcast input sample and added (not fused), the
// columns alternating between two sums, as the portable member does.
// Included inside the includer's anonymous namespace after
// resample_walk.h.
#pragma once

struct Ps128 {
    using T = float;
    using V = __m128;
    static constexpr int kWidth = 4;
    static V zero() { return _mm_setzero_ps(); }
    static V load(const T *p) { return _mm_load_ps(p); }
    static V set1(T v) { return _mm_set1_ps(v); }
    static V mul_add(V acc, V c, V x) { return _mm_add_ps(acc, _mm_mul_ps(c, x)); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static void store(T *p, V v) { _mm_storeu_ps(p, v); }
};

#ifdef __AVX__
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

#endif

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

template <int N>
struct Int {
    static constexpr int value = N;
};

#define PXR_INLINE inline __attribute__((always_inline))

// Each input sample of the column, broadcast.
template <typename Vec, int NC, int C>
PXR_INLINE void broadcast(const typename Vec::T *const (&x)[NC][C], int j, typename Vec::V (&xv)[NC][C])
{
#pragma GCC unroll 2
    for (int n = 0; n < NC; n++)
#pragma GCC unroll 2
        for (int c = 0; c < C; c++) {
            xv[n][c] = Vec::set1(x[n][c][j]);
            // In a register, to serve both groups that meet the sample.
            asm("" : "+v"(xv[n][c]));
        }
}

// Column j of a group against the broadcast samples, into the sums `sum`
// (one parity) of its NC cycles and C channels.
template <typename Vec, int NC, int C>
PXR_INLINE void add_column(const typename Vec::T *coef, const typename Vec::V (&xv)[NC][C],
                           typename Vec::V (&sum)[NC][C][16 / Vec::kWidth], int j)
{
    using V = typename Vec::V;
    constexpr int kRegs = 16 / Vec::kWidth;
    V col[kRegs];
#pragma GCC unroll 4
    for (int r = 0; r < kRegs; r++) {
        col[r] = Vec::load(coef + 16 * j + r * Vec::kWidth);
        // Kept in a register: folded into each multiply instead, the
        // column loads (not the arithmetic) would set the pace.
        asm("" : "+v"(col[r]));
    }
#pragma GCC unroll 2
    for (int n = 0; n < NC; n++)
#pragma GCC unroll 2
        for (int c = 0; c < C; c++)
#pragma GCC unroll 4
            for (int r = 0; r < kRegs; r++)
                sum[n][c][r] = Vec::mul_add(sum[n][c][r], col[r], xv[n][c]);
}

template <typename Vec, int NC, int C>
PXR_INLINE void store_sums(const TableJob<typename Vec::T> *jobs, uint8_t *const *dst,
                           typename Vec::V (&even)[NC][C][16 / Vec::kWidth],
                           typename Vec::V (&odd)[NC][C][16 / Vec::kWidth])
{
    using T = typename Vec::T;
    constexpr int kRegs = 16 / Vec::kWidth;
#pragma GCC unroll 2
    for (int n = 0; n < NC; n++)
#pragma GCC unroll 2
        for (int c = 0; c < C; c++) {
            T *out = reinterpret_cast<T *>(dst[c]) + jobs[n].o;
            if (jobs[n].l0 == 0 && jobs[n].l1 == 16) {
#pragma GCC unroll 4
                for (int r = 0; r < kRegs; r++)
                    Vec::store(out + r * Vec::kWidth, Vec::add(even[n][c][r], odd[n][c][r]));
            } else {
                alignas(64) T sums[16];
#pragma GCC unroll 4
                for (int r = 0; r < kRegs; r++)
                    Vec::store(sums + r * Vec::kWidth, Vec::add(even[n][c][r], odd[n][c][r]));
                for (int l = jobs[n].l0; l < jobs[n].l1; l++)
                    out[l - jobs[n].l0] = sums[l];
            }
        }
}

// NG groups (one or two) of NC cycles (windows one cycle apart, the same
// columns) and C channels, the second group's windows starting `shift`
// input samples after the first's: where both have their windows, each
// input sample is broadcast once for both. Column k of the shared range is
// column k of the first group and k - shift of the second, and goes into
// the sum of parity k & 1, so each sum of each output still takes every
// other term, in order.
template <typename Vec, int NG, int NC, int C>
inline void table_sets(const TableJob<typename Vec::T> *jobs, uint8_t *const *dst, uint8_t *const *src)
{
    using T = typename Vec::T;
    using V = typename Vec::V;
    constexpr int kRegs = 16 / Vec::kWidth;
    V e0[NC][C][kRegs], o0[NC][C][kRegs], e1[NC][C][kRegs], o1[NC][C][kRegs];
    const T *x0[NC][C], *x1[NC][C];
    const T *const c0 = jobs[0].coef, *const c1 = jobs[(NG - 1) * NC].coef;
#pragma GCC unroll 2
    for (int n = 0; n < NC; n++)
#pragma GCC unroll 2
        for (int c = 0; c < C; c++) {
            x0[n][c] = reinterpret_cast<const T *>(src[c]) + jobs[n].x;
            x1[n][c] = reinterpret_cast<const T *>(src[c]) + jobs[(NG - 1) * NC + n].x;
#pragma GCC unroll 4
            for (int r = 0; r < kRegs; r++)
                e0[n][c][r] = o0[n][c][r] = e1[n][c][r] = o1[n][c][r] = Vec::zero();
        }
    const int shift = int(jobs[(NG - 1) * NC].x - jobs[0].x);
    const int end0 = jobs[0].ncols, end1 = shift + jobs[(NG - 1) * NC].ncols;
    // Column k of the first group, the second or both, into one parity.
    const auto step = [&](auto mask, int k, V(&s0)[NC][C][kRegs], V(&s1)[NC][C][kRegs])
                          __attribute__((always_inline)) {
        constexpr int m = decltype(mask)::value;
        V xv[NC][C];
        if constexpr (m & 1)
            broadcast<Vec, NC, C>(x0, k, xv);
        else
            broadcast<Vec, NC, C>(x1, k - shift, xv);
        if constexpr (m & 1)
            add_column<Vec, NC, C>(c0, xv, s0, k);
        if constexpr (m & 2)
            add_column<Vec, NC, C>(c1, xv, s1, k - shift);
    };
    // Columns [k, stop) of the first group, the second or both.
    const auto run = [&](auto mask, int k, int stop) __attribute__((always_inline)) {
        if (k < stop && (k & 1))
            step(mask, k++, o0, o1);
        for (; k + 1 < stop; k += 2) {
            step(mask, k, e0, e1);
            step(mask, k + 1, o0, o1);
        }
        if (k < stop)
            step(mask, k, e0, e1);
    };
    if constexpr (NG == 1) {
        run(Int<1>(), 0, end0);
    } else {
        const int lo = shift < end0 ? shift : end0;
        const int hi = end0 < end1 ? end0 : end1;
        run(Int<1>(), 0, lo);
        run(Int<3>(), shift, hi);
        run(Int<1>(), hi > shift ? hi : shift, end0);
        run(Int<2>(), hi > shift ? hi : shift, end1);
    }
    store_sums<Vec, NC, C>(jobs, dst, e0, o0);
    if constexpr (NG > 1)
        store_sums<Vec, NC, C>(jobs + NC, dst, e1, o1);
}

// One or two channels of the jobs the walk hands over, as many (job,
// channel) pairs at a time as `MaxStreams` allows.
template <typename Vec, int MaxStreams, int C>
inline void table_channels(const TableJob<typename Vec::T> *jobs, int count, int cycles, uint8_t *const *dst,
                           uint8_t *const *src)
{
    // Two groups share broadcasts only in walk order (the second's windows
    // start no earlier); the walk hands them over that way.
    const bool ordered = count < 2 || jobs[count / 2].x >= jobs[0].x;
    if (count == 4 && 4 * C <= MaxStreams && ordered) {
        if constexpr (4 * C <= MaxStreams)
            table_sets<Vec, 2, 2, C>(jobs, dst, src);
    } else if (count >= 2 && cycles == 2 && 2 * C <= MaxStreams) {
        for (int k = 0; k < count; k += 2)
            if constexpr (2 * C <= MaxStreams)
                table_sets<Vec, 1, 2, C>(jobs + k, dst, src);
    } else if (count == 2 && cycles == 1 && 2 * C <= MaxStreams && ordered) {
        if constexpr (2 * C <= MaxStreams)
            table_sets<Vec, 2, 1, C>(jobs, dst, src);
    } else {
        for (int k = 0; k < count; k++)
            table_sets<Vec, 1, 1, C>(jobs + k, dst, src);
    }
}

// Every channel of the jobs the walk hands over, in pairs of channels where
// `MaxStreams` allows.
template <typename Vec, int MaxStreams>
void table_kernel(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst, uint8_t *const *src,
                  int ch_count, int n)
{
    using T = typename Vec::T;
    walk_table<T>(t, taps, pos, n, [&](const TableJob<T> *jobs, int count, int cycles) {
        int ch = 0;
        if constexpr (MaxStreams >= 2)
            for (; ch + 1 < ch_count; ch += 2)
                table_channels<Vec, MaxStreams, 2>(jobs, count, cycles, dst + ch, src + ch);
        for (; ch < ch_count; ch++)
            table_channels<Vec, MaxStreams, 1>(jobs, count, cycles, dst + ch, src + ch);
    });
}
#undef PXR_INLINE

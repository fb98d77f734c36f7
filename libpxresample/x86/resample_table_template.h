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

template <typename Vec, int S>
inline void table_group_simd(const typename Vec::T *coef, int ncols, const typename Vec::T *const *x,
                             typename Vec::T *const *out, int l0, int l1)
{
    using T = typename Vec::T;
    using V = typename Vec::V;
    constexpr int kRegs = 16 / Vec::kWidth;
    V a[S][kRegs], b[S][kRegs];
    #pragma GCC unroll 4
    for (int s = 0; s < S; s++)
        #pragma GCC unroll 4
        for (int r = 0; r < kRegs; r++)
            a[s][r] = b[s][r] = Vec::zero();
    int k = 0;
    for (; k + 1 < ncols; k += 2) {
        const T *ca = coef + 16 * k;
        #pragma GCC unroll 4
        for (int s = 0; s < S; s++) {
            const V xa = Vec::set1(x[s][k]), xb = Vec::set1(x[s][k + 1]);
            #pragma GCC unroll 4
            for (int r = 0; r < kRegs; r++) {
                a[s][r] = Vec::mul_add(a[s][r], Vec::load(ca + r * Vec::kWidth), xa);
                b[s][r] = Vec::mul_add(b[s][r], Vec::load(ca + 16 + r * Vec::kWidth), xb);
            }
        }
    }
    if (k < ncols) {
        #pragma GCC unroll 4
        for (int s = 0; s < S; s++) {
            const V xa = Vec::set1(x[s][k]);
            #pragma GCC unroll 4
            for (int r = 0; r < kRegs; r++)
                a[s][r] = Vec::mul_add(a[s][r], Vec::load(coef + 16 * k + r * Vec::kWidth), xa);
        }
    }
    #pragma GCC unroll 4
    for (int s = 0; s < S; s++) {
        if (l0 == 0 && l1 == 16) {
            #pragma GCC unroll 4
            for (int r = 0; r < kRegs; r++)
                Vec::store(out[s] + r * Vec::kWidth, Vec::add(a[s][r], b[s][r]));
        } else {
            alignas(64) T sums[16];
            #pragma GCC unroll 4
            for (int r = 0; r < kRegs; r++)
                Vec::store(sums + r * Vec::kWidth, Vec::add(a[s][r], b[s][r]));
            for (int l = l0; l < l1; l++)
                out[s][l - l0] = sums[l];
        }
    }
}

// Every (channel, cycle) pair of a group, `MaxStreams` at a time.
template <typename Vec, int MaxStreams>
void table_kernel(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst, uint8_t *const *src,
                  int ch_count, int n)
{
    using T = typename Vec::T;
    walk_table<T>(t, taps, pos, n,
                  [&](const T *coef, int ncols, int l0, int l1, const int64_t *x, const int *o, int cycles) {
                      const T *xs[MaxStreams];
                      T *outs[MaxStreams];
                      int s = 0;
                      const auto run = [&] {
                          switch (s) {
                          case 1: table_group_simd<Vec, 1>(coef, ncols, xs, outs, l0, l1); break;
                          case 2: if constexpr (MaxStreams >= 2) table_group_simd<Vec, 2>(coef, ncols, xs, outs, l0, l1); break;
                          case 3: if constexpr (MaxStreams >= 3) table_group_simd<Vec, 3>(coef, ncols, xs, outs, l0, l1); break;
                          case 4: if constexpr (MaxStreams >= 4) table_group_simd<Vec, 4>(coef, ncols, xs, outs, l0, l1); break;
                          default: break;
                          }
                          s = 0;
                      };
                      for (int ch = 0; ch < ch_count; ch++)
                          for (int k = 0; k < cycles; k++) {
                              xs[s] = reinterpret_cast<const T *>(src[ch]) + x[k];
                              outs[s] = reinterpret_cast<T *>(dst[ch]) + o[k];
                              if (++s == MaxStreams)
                                  run();
                          }
                      if (s)
                          run();
                  });
}

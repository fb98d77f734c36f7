// The 256-bit engine kernels, shared by the AVX build (separate multiply
// and add) and the FMA3 build (fused). Included inside the includer's
// anonymous namespace after resample_walk.h.
#pragma once

// Computes filter outputs as dot products of a coefficient row and a window of input samples, in
// float or double. walk_positions drives each kernel and calls a lambda with the output index, the
// row, the next row and the window. The lambda runs a dot product, folds the lanes to a scalar and
// stores it. The linear kernel does this for two rows and interpolates, while the pair kernel does
// it for two channels against one row. Fused is passed down to mul_add, the one place where the
// two builds differ.
template <bool Fused>
inline __m256 mul_add(__m256 x, __m256 r, __m256 acc)
{
    if constexpr (Fused)
        return _mm256_fmadd_ps(x, r, acc);
    else
        return _mm256_add_ps(acc, _mm256_mul_ps(x, r));
}

// The double overload. The unfused form rounds the product before the addition and the fused form
// rounds once, so the two builds can differ in the last bits.
template <bool Fused>
inline __m256d mul_add(__m256d x, __m256d r, __m256d acc)
{
    if constexpr (Fused)
        return _mm256_fmadd_pd(x, r, acc);
    else
        return _mm256_add_pd(acc, _mm256_mul_pd(x, r));
}

// Eight float lanes folded to four: lanes 0..3 plus lanes 4..7. Four
// accumulators over blocks of 32 taps keep long filters from waiting on
// one chain of dependent multiply-adds.
template <bool Fused>
inline __m128 dot_ps(const float *row, const float *x, int taps)
{
    // Whole vectors only: 44 taps are processed as 48, so the row and the window must both be
    // readable that far, and the coefficients past taps must be zero to leave the sum unchanged.
    const int end = (taps + 7) & ~7;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    int j = 0;
    for (; j + 32 <= end; j += 32) {
        // Rows are loaded with the aligned form and so must start on a 32-byte boundary. The
        // window can begin at any sample, so it uses unaligned loads.
        a0 = mul_add<Fused>(_mm256_loadu_ps(x + j), _mm256_load_ps(row + j), a0);
        a1 = mul_add<Fused>(_mm256_loadu_ps(x + j + 8), _mm256_load_ps(row + j + 8), a1);
        a2 = mul_add<Fused>(_mm256_loadu_ps(x + j + 16), _mm256_load_ps(row + j + 16), a2);
        a3 = mul_add<Fused>(_mm256_loadu_ps(x + j + 24), _mm256_load_ps(row + j + 24), a3);
    }
    // Blocks left over after the groups of 32 all go to a0. With 44 taps there is one group of 32
    // and then two steps of 8.
    for (; j < end; j += 8)
        a0 = mul_add<Fused>(_mm256_loadu_ps(x + j), _mm256_load_ps(row + j), a0);
    // dot2_ps adds its accumulators in this same order. Changing one without the other could make
    // a channel's output depend on whether it was filtered alone or in a pair.
    const __m256 acc = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    return _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
}

// Four double lanes folded to two: lanes 0..1 plus lanes 2..3, with four
// accumulators over blocks of 16 taps.
template <bool Fused>
inline __m128d dot_pd(const double *row, const double *x, int taps)
{
    // Four doubles fill a vector, so the count rounds up to a multiple of 4: 18 taps become 20,
    // one group of 16 and one step of 4.
    const int end = (taps + 3) & ~3;
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
    __m256d a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
    int j = 0;
    for (; j + 16 <= end; j += 16) {
        a0 = mul_add<Fused>(_mm256_loadu_pd(x + j), _mm256_load_pd(row + j), a0);
        a1 = mul_add<Fused>(_mm256_loadu_pd(x + j + 4), _mm256_load_pd(row + j + 4), a1);
        a2 = mul_add<Fused>(_mm256_loadu_pd(x + j + 8), _mm256_load_pd(row + j + 8), a2);
        a3 = mul_add<Fused>(_mm256_loadu_pd(x + j + 12), _mm256_load_pd(row + j + 12), a3);
    }
    for (; j < end; j += 4)
        a0 = mul_add<Fused>(_mm256_loadu_pd(x + j), _mm256_load_pd(row + j), a0);
    const __m256d acc = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
    return _mm_add_pd(_mm256_castpd256_pd128(acc), _mm256_extractf128_pd(acc, 1));
}

// (l0 + l2) + (l1 + l3)
inline float hsum4(__m128 v)
{
    // The high pair is moved down onto the low pair: lanes 1, 2, 3, 4 give 4 and 6, and then 10.
    const __m128 s = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
}

inline double hsum2(__m128d v)
{
    // Copies the upper lane down and adds it to the lower one.
    return _mm_cvtsd_f64(_mm_add_sd(v, _mm_unpackhi_pd(v, v)));
}

// One dot product per output sample. The next row and the fraction that the walk supplies are
// ignored here, and its return value is passed on unchanged.
template <bool Fused, typename T>
int filter_256(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    T *out = static_cast<T *>(dst);
    const int taps = c->taps;
    const int r = walk_positions<T>(c, src, n, update_ctx, [&](int i, const T *row, const T *, const T *x, int) {
        // The choice has to be made at compile time, because dot_ps takes float pointers and
        // dot_pd takes double pointers, so the unused branch would not compile for the other type.
        if constexpr (sizeof(T) == 4)
            out[i] = hsum4(dot_ps<Fused>(row, x, taps));
        else
            out[i] = hsum2(dot_pd<Fused>(row, x, taps));
    });
    // Runs after the whole walk rather than per sample, since the callback uses the 256-bit
    // registers each time.
    _mm256_zeroupper();
    return r;
}

// The sums of both rows finished first, then interpolated as the portable
// kernel does.
template <bool Fused, typename T>
int linear_256(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    T *out = static_cast<T *>(dst);
    const int taps = c->taps;
    // The division is done once per call, and pxr_lerp receives the reciprocal with each sample's
    // f. frac_den must not be zero.
    const double inv = 1.0 / c->frac_den;
    const int r = walk_positions<T>(c, src, n, update_ctx,
                                    [&](int i, const T *row, const T *next, const T *x, int f) {
                                        // Both rows are applied to the same window x, and each sum
                                        // is reduced to a scalar before the interpolation.
                                        // Interpolating the coefficients first would round
                                        // differently.
                                        if constexpr (sizeof(T) == 4)
                                            out[i] = pxr_lerp(hsum4(dot_ps<Fused>(row, x, taps)),
                                                              hsum4(dot_ps<Fused>(next, x, taps)), f, inv);
                                        else
                                            out[i] = pxr_lerp(hsum2(dot_pd<Fused>(row, x, taps)),
                                                              hsum2(dot_pd<Fused>(next, x, taps)), f, inv);
                                    });
    _mm256_zeroupper();
    return r;
}

// dot_ps on two windows against one row: the same per-channel term order,
// with eight independent chains, and each row block loaded once.
template <bool Fused>
inline void dot2_ps(const float *row, const float *x0, const float *x1, int taps, __m128 *s0,
                    __m128 *s1)
{
    // The same rounding as in dot_ps, but here both windows have to be readable up to end.
    const int end = (taps + 7) & ~7;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    __m256 a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    __m256 b0 = _mm256_setzero_ps(), b1 = _mm256_setzero_ps();
    __m256 b2 = _mm256_setzero_ps(), b3 = _mm256_setzero_ps();
    int j = 0;
    for (; j + 32 <= end; j += 32) {
        // r0 to r3 each serve both channels, which saves the second load of the row that two
        // dot_ps calls would make.
        const __m256 r0 = _mm256_load_ps(row + j), r1 = _mm256_load_ps(row + j + 8);
        const __m256 r2 = _mm256_load_ps(row + j + 16), r3 = _mm256_load_ps(row + j + 24);
        a0 = mul_add<Fused>(_mm256_loadu_ps(x0 + j), r0, a0);
        b0 = mul_add<Fused>(_mm256_loadu_ps(x1 + j), r0, b0);
        a1 = mul_add<Fused>(_mm256_loadu_ps(x0 + j + 8), r1, a1);
        b1 = mul_add<Fused>(_mm256_loadu_ps(x1 + j + 8), r1, b1);
        a2 = mul_add<Fused>(_mm256_loadu_ps(x0 + j + 16), r2, a2);
        b2 = mul_add<Fused>(_mm256_loadu_ps(x1 + j + 16), r2, b2);
        a3 = mul_add<Fused>(_mm256_loadu_ps(x0 + j + 24), r3, a3);
        b3 = mul_add<Fused>(_mm256_loadu_ps(x1 + j + 24), r3, b3);
    }
    // The remaining steps of 8 go to a0 and b0 only, as dot_ps does with its own leftovers.
    for (; j < end; j += 8) {
        const __m256 r = _mm256_load_ps(row + j);
        a0 = mul_add<Fused>(_mm256_loadu_ps(x0 + j), r, a0);
        b0 = mul_add<Fused>(_mm256_loadu_ps(x1 + j), r, b0);
    }
    const __m256 a = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m256 b = _mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3));
    *s0 = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    *s1 = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
}

// The double counterpart of dot2_ps, with 16 taps per group and the accumulation order of dot_pd,
// so that each channel gets the same sum as it would on its own.
template <bool Fused>
inline void dot2_pd(const double *row, const double *x0, const double *x1, int taps, __m128d *s0,
                    __m128d *s1)
{
    const int end = (taps + 3) & ~3;
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
    __m256d a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
    __m256d b0 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd();
    __m256d b2 = _mm256_setzero_pd(), b3 = _mm256_setzero_pd();
    int j = 0;
    for (; j + 16 <= end; j += 16) {
        // These are aligned loads, so the row must start on a 32-byte boundary, while x0 and x1
        // may start anywhere.
        const __m256d r0 = _mm256_load_pd(row + j), r1 = _mm256_load_pd(row + j + 4);
        const __m256d r2 = _mm256_load_pd(row + j + 8), r3 = _mm256_load_pd(row + j + 12);
        a0 = mul_add<Fused>(_mm256_loadu_pd(x0 + j), r0, a0);
        b0 = mul_add<Fused>(_mm256_loadu_pd(x1 + j), r0, b0);
        a1 = mul_add<Fused>(_mm256_loadu_pd(x0 + j + 4), r1, a1);
        b1 = mul_add<Fused>(_mm256_loadu_pd(x1 + j + 4), r1, b1);
        a2 = mul_add<Fused>(_mm256_loadu_pd(x0 + j + 8), r2, a2);
        b2 = mul_add<Fused>(_mm256_loadu_pd(x1 + j + 8), r2, b2);
        a3 = mul_add<Fused>(_mm256_loadu_pd(x0 + j + 12), r3, a3);
        b3 = mul_add<Fused>(_mm256_loadu_pd(x1 + j + 12), r3, b3);
    }
    // For 18 taps, rounded up to 20, this runs once, at j = 16.
    for (; j < end; j += 4) {
        const __m256d r = _mm256_load_pd(row + j);
        a0 = mul_add<Fused>(_mm256_loadu_pd(x0 + j), r, a0);
        b0 = mul_add<Fused>(_mm256_loadu_pd(x1 + j), r, b0);
    }
    const __m256d a = _mm256_add_pd(_mm256_add_pd(a0, a1), _mm256_add_pd(a2, a3));
    const __m256d b = _mm256_add_pd(_mm256_add_pd(b0, b1), _mm256_add_pd(b2, b3));
    *s0 = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
    *s1 = _mm_add_pd(_mm256_castpd256_pd128(b), _mm256_extractf128_pd(b, 1));
}

// Filters two channels in one walk. Positions come from src0 alone, so src1 must hold the second
// channel with the same sample layout and at least as many readable samples.
template <bool Fused, typename T>
int filter_pair_256(PXResampleEngine *c, void *dst0, void *dst1, const void *src0, const void *src1,
                    int n, int update_ctx)
{
    T *out0 = static_cast<T *>(dst0);
    T *out1 = static_cast<T *>(dst1);
    const T *in0 = static_cast<const T *>(src0);
    const T *in1 = static_cast<const T *>(src1);
    const int taps = c->taps;
    const int r = walk_positions<T>(c, src0, n, update_ctx, [&](int i, const T *row, const T *, const T *x, int) {
        if constexpr (sizeof(T) == 4) {
            __m128 s0, s1;
            // The window offset is measured in the first channel and reused in the second: if x is
            // in0 + 100, the other window starts at in1 + 100.
            dot2_ps<Fused>(row, x, in1 + (x - in0), taps, &s0, &s1);
            out0[i] = hsum4(s0);
            out1[i] = hsum4(s1);
        } else {
            __m128d s0, s1;
            dot2_pd<Fused>(row, x, in1 + (x - in0), taps, &s0, &s1);
            out0[i] = hsum2(s0);
            out1[i] = hsum2(s1);
        }
    });
    // Placed after the last callback, when the sums have already been stored as scalars.
    _mm256_zeroupper();
    return r;
}

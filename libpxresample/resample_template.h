// The engine's portable inner loops, as templates over the sample type:
// nearest copy, polyphase filter and filter with linear interpolation
// between neighbouring phases.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "libpxresample/pxresample_internal.h"

namespace {

// Each inner loop is written once over the sample type, and the traits supply the type's sum,
// product, rounding and final conversion. The filter and linear kernels hand a callback to
// walk_positions, which gives it the output index, coefficient row and input window; dot_row then
// builds an even and an odd sum for the traits to finish. The table kernel instead takes groups of
// outputs from walk_table. Rounding enters through the even sum alone, so finishing a result adds
// no further offset.
template <typename T>
struct ResampleTraits;

// s16p: Q15 coefficients; 32-bit sums that may wrap (kept unsigned).
template <>
struct ResampleTraits<int16_t> {
    using Sum = uint32_t;
    static constexpr Sum kRound = 16384;
    // The product fits 32 bits even for -32768 * -32768 = 2^30. It becomes unsigned so that later
    // additions wrap in a defined way.
    static Sum mul(int16_t c, int16_t x) { return Sum(int32_t(c) * int32_t(x)); }
    static int16_t finish(Sum even, Sum odd)
    {
        // Each half is read back as signed and the two are added in 64 bits, so this last addition
        // cannot wrap before the clamp.
        const int64_t v = (int64_t(int32_t(even)) + int64_t(int32_t(odd))) >> 15;
        return v > 32767 ? int16_t(32767) : v < -32768 ? int16_t(-32768) : int16_t(v);
    }
    static int16_t interp(Sum a, Sum b, int frac, int frac_den, double)
    {
        // The wrapped difference is read as signed, then multiplied in 64 bits before the division
        // to keep precision. With a = 3276800, b = 3604480 and a fraction of 1/2, the sum is
        // 3440640 and the output 105.
        const int64_t d = int32_t(b - a);
        const int64_t v = (int64_t(int32_t(a)) + (d * frac) / frac_den) >> 15;
        return v > 32767 ? int16_t(32767) : v < -32768 ? int16_t(-32768) : int16_t(v);
    }
};

// s32p: Q30 coefficients, 64-bit sums.
template <>
struct ResampleTraits<int32_t> {
    using Sum = uint64_t;
    // Half of the 2^30 coefficient scale, so that the final shift rounds to nearest.
    static constexpr Sum kRound = Sum(1) << 29;
    static Sum mul(int32_t c, int32_t x) { return Sum(int64_t(c) * int64_t(x)); }
    static int32_t clip(int64_t v)
    {
        return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
    }
    static int32_t finish(Sum even, Sum odd) { return clip(int64_t(even + odd) >> 30); }
    static int32_t interp(Sum a, Sum b, int frac, int frac_den, double)
    {
        const int64_t va = int64_t(a);
        // Dividing before multiplying, the reverse of the 16-bit order, keeps the product within
        // 64 bits. It costs a little precision: a difference smaller than frac_den counts as zero.
        const int64_t d = int64_t(b - a) / frac_den;
        return clip(int64_t(uint64_t(va) + uint64_t(d) * uint64_t(int64_t(frac))) >> 30);
    }
};

template <>
struct ResampleTraits<float> {
    using Sum = float;
    static constexpr Sum kRound = 0;
    static Sum mul(float c, float x) { return c * x; }
    static float finish(Sum even, Sum odd) { return even + odd; }
    // Floating-point types use the ready-made reciprocal and ignore the integer denominator, which
    // saves a division for each output.
    static float interp(Sum a, Sum b, int frac, int, double inv_den)
    {
        return pxr_lerp(a, b, frac, inv_den);
    }
};

template <>
struct ResampleTraits<double> {
    using Sum = double;
    static constexpr Sum kRound = 0;
    static Sum mul(double c, double x) { return c * x; }
    static double finish(Sum even, Sum odd) { return even + odd; }
    static double interp(Sum a, Sum b, int frac, int, double inv_den)
    {
        return pxr_lerp(a, b, frac, inv_den);
    }
};

template <typename T>
void resample_nearest(void *dst, const void *src, int n, int64_t index, int64_t incr)
{
    T *out = static_cast<T *>(dst);
    const T *in = static_cast<const T *>(src);
    for (int i = 0; i < n; i++) {
        out[i] = in[index >> 32];
        index += incr;
    }
}

#include "libpxresample/resample_walk.h"

// A row against the window as two sums, even and odd taps, to shorten the
// dependency chain; the filter and both rows of the linear kernel use it.
template <typename T>
inline typename ResampleTraits<T>::Sum dot_row(const T *row, const T *x, int taps,
                                               typename ResampleTraits<T>::Sum *odd_out)
{
    using Tr = ResampleTraits<T>;
    // The rounding term goes into one sum alone; in both it would be counted twice once they are
    // joined.
    typename Tr::Sum even = Tr::kRound, odd = 0;
    int j = 0;
    for (; j + 1 < taps; j += 2) {
        even += Tr::mul(row[j], x[j]);
        odd += Tr::mul(row[j + 1], x[j + 1]);
    }
    // Setup makes the length 1 or even, so this serves the single-tap filter.
    if (j < taps)
        even += Tr::mul(row[j], x[j]);
    *odd_out = odd;
    return even;
}

template <typename T>
int resample_filter(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    using Tr = ResampleTraits<T>;
    using Sum = typename Tr::Sum;
    T *out = static_cast<T *>(dst);
    const int taps = c->taps;
    // The neighbouring row and the fraction go unused here, since this kernel takes the nearest
    // row at or below the position.
    return walk_positions<T>(c, src, n, update_ctx, [&](int i, const T *row, const T *, const T *x, int) {
        Sum odd;
        const Sum even = dot_row(row, x, taps, &odd);
        out[i] = Tr::finish(even, odd);
    });
}

// The filter on two channels, each with the single-channel term order.
template <typename T>
int resample_filter_pair(PXResampleEngine *c, void *dst0, void *dst1, const void *src0,
                         const void *src1, int n, int update_ctx)
{
    using Tr = ResampleTraits<T>;
    using Sum = typename Tr::Sum;
    T *out0 = static_cast<T *>(dst0);
    T *out1 = static_cast<T *>(dst1);
    const T *in0 = static_cast<const T *>(src0);
    const T *in1 = static_cast<const T *>(src1);
    const int taps = c->taps;
    // The walk follows the first channel alone and advances the shared position once for both.
    return walk_positions<T>(c, src0, n, update_ctx, [&](int i, const T *row, const T *, const T *x, int) {
        Sum odd0, odd1;
        const Sum even0 = dot_row(row, x, taps, &odd0);
        // The window's offset in the first channel, x - in0, is applied to the second, so both
        // read the same sample positions.
        const Sum even1 = dot_row(row, in1 + (x - in0), taps, &odd1);
        out0[i] = Tr::finish(even0, odd0);
        out1[i] = Tr::finish(even1, odd1);
    });
}

// Sixteen outputs of a table group against one channel: column k goes to
// the sum of even or odd k, as the filter kernel's even and odd taps do.
template <typename T>
void table_group(const T *coef, int ncols, const T *x, T *out, int l0, int l1)
{
    // All sixteen lanes are summed even when fewer are wanted, which keeps the inner loops at a
    // fixed length. Lanes whose window does not cover a column have zero coefficients there.
    T a[16] = {}, b[16] = {};
    int k = 0;
    for (; k + 1 < ncols; k += 2) {
        // Coefficients are stored by column, sixteen lanes together, so column k + 1 starts 16
        // entries further on.
        const T *ca = coef + 16 * k;
        const T xa = x[k], xb = x[k + 1];
        for (int l = 0; l < 16; l++) {
            a[l] += ca[l] * xa;
            b[l] += ca[16 + l] * xb;
        }
    }
    if (k < ncols)
        for (int l = 0; l < 16; l++)
            a[l] += coef[16 * k + l] * x[k];
    // The selected lanes are written from the start of out, so a run may begin or end inside a
    // group.
    for (int l = l0; l < l1; l++)
        out[l - l0] = a[l] + b[l];
}

// Works from the table without touching the engine, so the caller has to advance the phase
// position itself. pos is the place in the table's cycle, not a phase number.
template <typename T>
void resample_table(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst,
                    uint8_t *const *src, int ch_count, int n)
{
    walk_table<T>(t, taps, pos, n, [&](const TableJob<T> *jobs, int count, int) {
        for (int k = 0; k < count; k++)
            for (int ch = 0; ch < ch_count; ch++)
                table_group(jobs[k].coef, jobs[k].ncols, reinterpret_cast<const T *>(src[ch]) + jobs[k].x,
                            reinterpret_cast<T *>(dst[ch]) + jobs[k].o, jobs[k].l0, jobs[k].l1);
    });
}

template <typename T>
int resample_linear(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx)
{
    using Tr = ResampleTraits<T>;
    using Sum = typename Tr::Sum;
    T *out = static_cast<T *>(dst);
    const int taps = c->taps;
    const int den = c->frac_den;
    const double inv_den = 1.0 / den;
    return walk_positions<T>(c, src, n, update_ctx,
                             [&](int i, const T *row, const T *next, const T *x, int frac) {
                                 Sum a_odd, b_odd;
                                 // Both rows meet the same input window. For the last phase, the
                                 // neighbour is the extra row that fill_last_row prepares.
                                 const Sum a = dot_row(row, x, taps, &a_odd);
                                 const Sum b = dot_row(next, x, taps, &b_odd);
                                 // Both integer sums carry the rounding term, so any blend of them
                                 // still contains it once.
                                 out[i] = Tr::interp(a + a_odd, b + b_odd, frac, den, inv_den);
                             });
}

}  // namespace

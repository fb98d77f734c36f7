// Shapes shared by the x86 MPEG audio kernels, compiled into each
// instruction-set file on its own (anonymous namespace): the four-subband
// IMDCT over 128-bit vectors and the block driver around it, which perform
// the portable float kernel's operations in the same order, so their
// results are the same; and the rounding step of the fixed-point
// windowing members.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "libnxcodec/mpegaudio/mpegaudiodsp.h"
#include "libnxcodec/mpegaudio/mpegaudiodsp_template.h"

namespace {

// Four subbands side by side, one per lane.
struct MpaF4 {
    using Sample = __m128;
    using Elem = float;

    static Sample add(Sample a, Sample b) { return _mm_add_ps(a, b); }
    static Sample sub(Sample a, Sample b) { return _mm_sub_ps(a, b); }
    static Sample half(Sample a) { return _mm_mul_ps(a, _mm_set1_ps(0.5f)); }
    static Sample mul(Sample a, MpaConst c) { return _mm_mul_ps(a, _mm_set1_ps(c.flt)); }
    static Sample mul23(Sample a, int32_t c)
    {
        return _mm_mul_ps(a, _mm_set1_ps((float)(c / 8388608.0)));
    }
    static Sample win(Sample a, Sample w) { return _mm_mul_ps(a, w); }

    static Sample win_at(const Elem *w, int i) { return _mm_load_ps(w + 4 * i); }
    static void out_at(Elem *out, int i, Sample v) { _mm_storeu_ps(out + 32 * i, v); }
    static Sample ov_at(const Elem *ov, int i) { return _mm_loadu_ps(ov + 4 * i); }
    static void set_ov(Elem *ov, int i, Sample v) { _mm_storeu_ps(ov + 4 * i, v); }
};

// Four subbands of 18 values each, transposed into 18 vectors.
inline void mpa_imdct36x4(float *out, float *overlap, const float *spectrum, const float *win)
{
    alignas(16) __m128 x[18];
    for (int i = 0; i < 18; i++)
        x[i] = _mm_setr_ps(spectrum[i], spectrum[18 + i], spectrum[36 + i], spectrum[54 + i]);
    mpa_imdct36<MpaF4>(out, overlap, x, win);
}

// Groups of four subbands through the vector kernel (kernel4 with the
// group's four-lane windows from x4), the rest one by one through the
// portable kernel of trait T with the window rows.
template <typename T, typename Kernel4>
inline void mpa_imdct36_blocks_by4(typename T::Elem *out, typename T::Elem *overlap,
                                   typename T::Elem *spectrum, int count, int mixed_block_flag,
                                   int block_type, const typename T::Elem (*x4)[4][160],
                                   const typename T::Elem (*rows)[40], Kernel4 kernel4)
{
    int j = 0;
    for (; j + 4 <= count; j += 4) {
        const int first_mixed = mixed_block_flag && j < 4;
        kernel4(out, overlap, spectrum, x4[first_mixed][block_type]);
        spectrum += 72;
        overlap += 72;
        out += 4;
    }
    for (; j < count; j++) {
        const int row = ((mixed_block_flag && j < 2) ? 0 : block_type) + 4 * (j & 1);
        mpa_imdct36<T>(out, overlap, spectrum, rows[row]);
        spectrum += 18;
        overlap += 1;
        out += 1;
    }
}

inline void mpa_imdct36_blocks_x86(float *out, float *overlap, float *spectrum, int count,
                                   int mixed_block_flag, int block_type)
{
    mpa_imdct36_blocks_by4<MpaFloat>(out, overlap, spectrum, count, mixed_block_flag, block_type,
                                     kr_mpa_mdct_window_x4, kr_mpa_mdct_window_float,
                                     mpa_imdct36x4);
}

// The last step of the fixed-point windowing once every output's sum of
// products is known (S[m], 64-bit): the 32 rounded, clipped outputs into
// v. The portable order rounds output 0, then j and 32 - j for j = 1..15,
// then 16, each with the remainder of the one before carried in: with Q the running total of carry and sums in
// that order, every output is floor(Q / 2^24) less the same of the total
// before it, and the carry left is Q mod 2^24. The totals after output
// 32 - j are P[j] (pairs summed in), those after output j are X[j], so
// everything but the running total is plain loops over j.
inline void mpa_window_round(const int64_t *S, int *round_carry, int16_t *v)
{
    int64_t P[16], X[17];
    // Totals wrap like the portable uint64_t sum.
    uint64_t q = (uint64_t)(int64_t)*round_carry + (uint64_t)S[0];
    P[0] = (int64_t)q;
    for (int j = 1; j < 16; j++) {
        q += (uint64_t)S[j] + (uint64_t)S[32 - j];
        P[j] = (int64_t)q;
    }
    X[0] = 0;
    for (int j = 1; j < 17; j++)
        X[j] = (int64_t)((uint64_t)P[j - 1] + (uint64_t)S[j]);

    int32_t r[32];
    r[0] = (int32_t)(P[0] >> 24);
    for (int j = 1; j < 17; j++)
        r[j] = (int32_t)((X[j] >> 24) - (P[j - 1] >> 24));
    for (int j = 1; j < 16; j++)
        r[32 - j] = (int32_t)((P[j] >> 24) - (X[j] >> 24));
    for (int m = 0; m < 32; m++)
        v[m] = (int16_t)(r[m] < -32768 ? -32768 : r[m] > 32767 ? 32767 : r[m]);
    *round_carry = (int)(X[16] & 0xffffff);
}

inline void mpa_window_store(const int16_t *v, int16_t *out, ptrdiff_t stride)
{
    if (stride == 1) {
        std::memcpy(out, v, 32 * sizeof(int16_t));
        return;
    }
    for (int m = 0; m < 32; m++)
        out[m * stride] = v[m];
}

} // namespace

// The x86 single-precision transform kernels, one set per instruction set,
// and the inits of their codelet rows (built at the baseline level).
// Kernels take the ordinary codelet signature; the "asm" entries are the
// direct-call entries x86 parents use on data already in working order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/tx_priv.h"

// SSE2 / SSE3 class.
void kr_tx_fft2_float_sse3(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft4_fwd_float_sse2(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft4_inv_float_sse2(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft8_float_sse3(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft8_ns_float_sse3(NXTXContext *s, void *out, void *in, ptrdiff_t stride);

// AVX. The split-radix functions serve every power of two from 16 up.
void kr_tx_fft8_float_avx(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft8_ns_float_avx(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft_sr_float_avx(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft_sr_ns_float_avx(NXTXContext *s, void *out, void *in, ptrdiff_t stride);

// FMA3.
void kr_tx_fft_sr_float_fma3(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft_sr_ns_float_fma3(NXTXContext *s, void *out, void *in, ptrdiff_t stride);

// AVX2 (with FMA3).
void kr_tx_fft_sr_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft_sr_asm_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft_sr_ns_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft15_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft15_ns_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft_pfa_15xM_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft_pfa_15xM_asm_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_fft_pfa_15xM_ns_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride);
void kr_tx_mdct_inv_float_avx2(NXTXContext *s, void *out, void *in, ptrdiff_t stride);

// The split-radix kernels' twiddles, in the context's exp. First the
// leaves' constants: for the 16-point leaf (at kr_tx_sr_leaf16_twiddles)
// rows r = 1..3 and for the 32-point one (at kr_tx_sr_leaf32_twiddles)
// rows r = 1..7, each the real parts of w^(r k) for k = 0, 2, 1, 3 (w the
// leaf's root of unity), each value twice, then the imaginary parts the same
// way. Then, for each level n from 64 to the length, n floats at
// kr_tx_sr_twiddle_offset(n): per four values of k < n / 4, in the order
// k, k + 2, k + 1, k + 3, cos(2 pi k / n) with each value twice, then the
// sines the same way. The values are the cosine table's entries; the order
// of four is the lane order the leaves leave their results in.
constexpr int kr_tx_sr_leaf16_twiddles = 0;
constexpr int kr_tx_sr_leaf32_twiddles = 3 * 16;
constexpr int kr_tx_sr_twiddle_offset(int n)
{
    return kr_tx_sr_leaf32_twiddles + 7 * 16 + n - 64;
}
int kr_tx_sr_twiddles_float(NXTXContext *s, int len);
// For the gathering entries of long split-radix transforms: the leaves in
// an order that walks the input cache line by cache line, in tmp: the
// count, then per leaf 2 * position + 1 for 32 points, 2 * position for 16
// (position in the working order). Needs the context's gather map.
int kr_tx_sr_leaf_order(NXTXContext *s, int len);

// Codelet inits.
int kr_tx_init_x86_fft_small(NXTXContext *s, const KRTXCodelet *cd, uint64_t flags,
                             const KRTXCodeletOptions *opts, int len, int inv, const void *scale);
int kr_tx_init_x86_fft_sr(NXTXContext *s, const KRTXCodelet *cd, uint64_t flags,
                          const KRTXCodeletOptions *opts, int len, int inv, const void *scale);
int kr_tx_init_x86_fft15(NXTXContext *s, const KRTXCodelet *cd, uint64_t flags,
                         const KRTXCodeletOptions *opts, int len, int inv, const void *scale);
int kr_tx_init_x86_fft_pfa(NXTXContext *s, const KRTXCodelet *cd, uint64_t flags,
                           const KRTXCodeletOptions *opts, int len, int inv, const void *scale);
int kr_tx_init_x86_mdct_inv(NXTXContext *s, const KRTXCodelet *cd, uint64_t flags,
                            const KRTXCodeletOptions *opts, int len, int inv, const void *scale);

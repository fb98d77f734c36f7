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

// The split-radix kernels' twiddles, in the context's exp: for each level
// n from 16 to the length, n floats at offset n - 16; per four values of
// k < n / 4, cos(2 pi k / n) for k .. k + 3 with each value twice, then the
// sines the same way (the cosine table's entries, so results match the
// table-reading kernels bit for bit).
constexpr int kr_tx_sr_twiddle_offset(int n)
{
    return n - 16;
}
int kr_tx_sr_twiddles_float(NXTXContext *s, int len);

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

// x86 members of the block comparison table. Kernels named "mmxext" are the
// 8-wide ones of that CPU class, written with SSE2 registers.
#pragma once

#include <cstddef>
#include <cstdint>

// Declares block comparison kernels that share one signature, so that kr_me_cmp_setup_x86 can
// store them in the same function table. The context is needed only as a pointer, which a forward
// declaration covers.
struct KRMPVEncContext;

// The context matters only to the nsse kernels, which read their weight from it; the others ignore
// it.
#define KR_CMP_DECL(name)                                                                  \
    int name(KRMPVEncContext *c, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)

KR_CMP_DECL(kr_cmp_sad_8_mmxext);
KR_CMP_DECL(kr_cmp_sad_8_h_mmxext);
KR_CMP_DECL(kr_cmp_sad_8_v_mmxext);
KR_CMP_DECL(kr_cmp_sad_8_hv_fast_mmxext);
KR_CMP_DECL(kr_cmp_vsad_intra_8_mmxext);
KR_CMP_DECL(kr_cmp_vsad_8_fast_mmxext);
KR_CMP_DECL(kr_cmp_sse_16_sse2);
KR_CMP_DECL(kr_cmp_sse_8_sse2);
KR_CMP_DECL(kr_cmp_sad_16_sse2);
KR_CMP_DECL(kr_cmp_sad_16_sse2_unaligned);
KR_CMP_DECL(kr_cmp_sad_16_h_sse2);
KR_CMP_DECL(kr_cmp_sad_16_v_sse2);
KR_CMP_DECL(kr_cmp_sad_16_hv_sse2);
KR_CMP_DECL(kr_cmp_sad_16_hv_fast_sse2);
KR_CMP_DECL(kr_cmp_sad_8_hv_sse2);
KR_CMP_DECL(kr_cmp_satd_16_sse2);
KR_CMP_DECL(kr_cmp_satd_8x8_sse2);
// The intra forms measure a alone and never read b.
KR_CMP_DECL(kr_cmp_vsad_intra_16_sse2);
KR_CMP_DECL(kr_cmp_vsad_intra_16_sse2_unaligned);
KR_CMP_DECL(kr_cmp_vsad_16_fast_sse2);
KR_CMP_DECL(kr_cmp_vsad_16_fast_sse2_unaligned);
KR_CMP_DECL(kr_cmp_nsse_16_ssse3);
KR_CMP_DECL(kr_cmp_nsse_8_ssse3);
KR_CMP_DECL(kr_cmp_satd_16_ssse3);
KR_CMP_DECL(kr_cmp_satd_8x8_ssse3);

#undef KR_CMP_DECL

// Both sums cover 64 coefficients, need block aligned to 16 bytes and saturate at 65535.
int kr_sum_abs_coeffs_sse2(const int16_t *block);
int kr_sum_abs_coeffs_ssse3(const int16_t *block);

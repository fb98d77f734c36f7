// x86 HEVC motion-compensation kernels: the strip kernels that the block
// width functions assemble, the bi-prediction kernels and the AVX-512 put
// kernels.
//
// Strip kernels, kr_hevc_mc_<put|uni>_<family>_w<W>_<D>_<level>, family
// pixels, qpel_h/v/hv (8-tap) or epel_h/v/hv (4-tap): W samples of each of
// `height` rows (at least 1), whatever `width` says. put writes the 14-bit
// intermediate (int16, rows dst_stride bytes apart), uni clipped pixels;
// hfilter and vfilter point at rows of kr_hevc_luma_filters (8-tap and
// pixels) or kr_hevc_chroma_filters (4-tap) and are read only in the
// directions filtered. Each tap position of a row, and each row of a
// column, is read with one load of L bytes, L the least of 4, 8, 16, 32
// holding the strip: the footprint is the filter's reach plus L - W samples.
// The hv put value is saturated to int16, as the portable put does.
//
// Bi kernels, kr_hevc_pel_bi<W>_<D>_<level> and
// kr_hevc_<qpel|epel>_bi_<h|v|hv><W>_<D>_<level>, have the signature of
// the qpel_bi / epel_bi cells: the block's own prediction plus src2 (rows of
// 64 int16), rounded, shifted and clipped, over W columns. The 8-tap hv
// value at (2, 2), which can exceed int16, enters the sum at 32 bits, so
// every member equals the portable one.
//
// AVX-512 (Ice Lake set: byte permutes and byte dot products) put kernels,
// kr_hevc_qpel_put_<h|hv><W>_8_avx512icl, have the qpel_put signature.
//
// No pointer or stride needs any alignment; strides may be negative. The
// lists below name every kernel once, for the declarations here, the
// definitions in the per-level files and the checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/hevc/hevcdsp.h"

// Fills the ten motion-compensation arrays by the CPU flags (SSE4.1
// adapters and kernels, AVX2 ones, AVX-512 put); called by
// kr_hevc_dsp_setup_x86.
void kr_hevc_dsp_init_x86_mc(KRHEVCDSPFuncs *c, int bit_depth, int flags);

#define KR_HEVC_MC_STRIP_NAME(variant, fam, w, d, level) \
    kr_hevc_mc_##variant##_##fam##_w##w##_##d##_##level
#define KR_HEVC_MC_BI_NAME(name, w, d, level) kr_hevc_##name##w##_##d##_##level
#define KR_HEVC_MC_STRIP_DST_put int16_t
#define KR_HEVC_MC_STRIP_DST_uni uint8_t

// Width sets of the SSE4.1 level, M(a, b, w, depth, level).
#define KR_HEVC_MC_SSE4_W6(M, a, b)                                                            \
    M(a, b, 4, 8, sse4) M(a, b, 6, 8, sse4) M(a, b, 8, 8, sse4) M(a, b, 12, 8, sse4)           \
    M(a, b, 16, 8, sse4) M(a, b, 4, 10, sse4) M(a, b, 6, 10, sse4) M(a, b, 8, 10, sse4)        \
    M(a, b, 4, 12, sse4) M(a, b, 6, 12, sse4) M(a, b, 8, 12, sse4)
#define KR_HEVC_MC_SSE4_EPEL_HV(M, a, b)                                                       \
    M(a, b, 4, 8, sse4) M(a, b, 6, 8, sse4) M(a, b, 8, 8, sse4) M(a, b, 16, 8, sse4)           \
    M(a, b, 4, 10, sse4) M(a, b, 6, 10, sse4) M(a, b, 8, 10, sse4) M(a, b, 4, 12, sse4)        \
    M(a, b, 6, 12, sse4) M(a, b, 8, 12, sse4)
#define KR_HEVC_MC_SSE4_QPEL(M, a, b)                                                          \
    M(a, b, 4, 8, sse4) M(a, b, 8, 8, sse4) M(a, b, 12, 8, sse4) M(a, b, 16, 8, sse4)          \
    M(a, b, 4, 10, sse4) M(a, b, 8, 10, sse4) M(a, b, 4, 12, sse4) M(a, b, 8, 12, sse4)
#define KR_HEVC_MC_SSE4_QPEL_HV(M, a, b)                                                       \
    M(a, b, 4, 8, sse4) M(a, b, 8, 8, sse4) M(a, b, 4, 10, sse4) M(a, b, 8, 10, sse4)          \
    M(a, b, 4, 12, sse4) M(a, b, 8, 12, sse4)
// The AVX2 level: 32 samples at depth 8, 16 above.
#define KR_HEVC_MC_AVX2_W3(M, a, b) M(a, b, 32, 8, avx2) M(a, b, 16, 10, avx2) M(a, b, 16, 12, avx2)
#define KR_HEVC_MC_AVX2_HV(M, a, b) M(a, b, 16, 10, avx2) M(a, b, 16, 12, avx2)

// Strip kernels, M(variant, family, w, depth, level).
#define KR_HEVC_MC_STRIPS_SSE4_OF(M, v)                                                        \
    KR_HEVC_MC_SSE4_W6(M, v, pixels) KR_HEVC_MC_SSE4_W6(M, v, epel_h)                          \
    KR_HEVC_MC_SSE4_W6(M, v, epel_v) KR_HEVC_MC_SSE4_EPEL_HV(M, v, epel_hv)                    \
    KR_HEVC_MC_SSE4_QPEL(M, v, qpel_h) KR_HEVC_MC_SSE4_QPEL(M, v, qpel_v)                      \
    KR_HEVC_MC_SSE4_QPEL_HV(M, v, qpel_hv)
#define KR_HEVC_MC_STRIPS_SSE4(M) KR_HEVC_MC_STRIPS_SSE4_OF(M, put) KR_HEVC_MC_STRIPS_SSE4_OF(M, uni)
// One 32-byte uni copy serves every depth.
#define KR_HEVC_MC_STRIPS_AVX2_OF(M, v)                                                        \
    KR_HEVC_MC_AVX2_W3(M, v, qpel_h) KR_HEVC_MC_AVX2_W3(M, v, qpel_v)                          \
    KR_HEVC_MC_AVX2_HV(M, v, qpel_hv) KR_HEVC_MC_AVX2_W3(M, v, epel_h)                         \
    KR_HEVC_MC_AVX2_W3(M, v, epel_v) KR_HEVC_MC_AVX2_W3(M, v, epel_hv)
#define KR_HEVC_MC_STRIPS_AVX2(M)                                                              \
    KR_HEVC_MC_AVX2_W3(M, put, pixels) M(uni, pixels, 32, 8, avx2)                             \
    KR_HEVC_MC_STRIPS_AVX2_OF(M, put) KR_HEVC_MC_STRIPS_AVX2_OF(M, uni)

// Bi kernels, M(family, name, w, depth, level).
#define KR_HEVC_MC_BI_SSE4(M)                                                                  \
    KR_HEVC_MC_SSE4_W6(M, pixels, pel_bi) KR_HEVC_MC_SSE4_W6(M, epel_h, epel_bi_h)             \
    KR_HEVC_MC_SSE4_W6(M, epel_v, epel_bi_v) KR_HEVC_MC_SSE4_EPEL_HV(M, epel_hv, epel_bi_hv)   \
    KR_HEVC_MC_SSE4_QPEL(M, qpel_h, qpel_bi_h) KR_HEVC_MC_SSE4_QPEL(M, qpel_v, qpel_bi_v)      \
    KR_HEVC_MC_SSE4_QPEL_HV(M, qpel_hv, qpel_bi_hv)
#define KR_HEVC_MC_AVX2_BI2(M, a, b) M(a, b, 32, 8, avx2) M(a, b, 16, 10, avx2)
#define KR_HEVC_MC_BI_AVX2(M)                                                                  \
    KR_HEVC_MC_AVX2_BI2(M, pixels, pel_bi) KR_HEVC_MC_AVX2_BI2(M, epel_h, epel_bi_h)           \
    KR_HEVC_MC_AVX2_BI2(M, epel_v, epel_bi_v) KR_HEVC_MC_AVX2_BI2(M, epel_hv, epel_bi_hv)      \
    KR_HEVC_MC_AVX2_BI2(M, qpel_h, qpel_bi_h) KR_HEVC_MC_AVX2_BI2(M, qpel_v, qpel_bi_v)        \
    M(qpel_hv, qpel_bi_hv, 16, 10, avx2)

// AVX-512 put kernels, M(dir, w).
#define KR_HEVC_MC_PUT_AVX512ICL(M) M(h, 4) M(h, 8) M(hv, 8) M(h, 16) M(h, 32) M(h, 64)
#define KR_HEVC_MC_PUT_AVX512ICL_NAME(dir, w) kr_hevc_qpel_put_##dir##w##_8_avx512icl

#define KR_HEVC_MC_DECLARE_STRIP(variant, fam, w, d, level)                                   \
    void KR_HEVC_MC_STRIP_NAME(variant, fam, w, d, level)(                                    \
        KR_HEVC_MC_STRIP_DST_##variant *dst, ptrdiff_t dst_stride, const uint8_t *src,        \
        ptrdiff_t src_stride, int height, const int8_t *hfilter, const int8_t *vfilter,       \
        int width);
#define KR_HEVC_MC_DECLARE_BI(fam, name, w, d, level)                                         \
    void KR_HEVC_MC_BI_NAME(name, w, d, level)(uint8_t *dst, ptrdiff_t dst_stride,             \
                                               const uint8_t *src, ptrdiff_t src_stride,      \
                                               const int16_t *src2, int height, intptr_t mx,  \
                                               intptr_t my, int width);
#define KR_HEVC_MC_DECLARE_PUT_AVX512ICL(dir, w)                                              \
    void KR_HEVC_MC_PUT_AVX512ICL_NAME(dir, w)(int16_t *dst, const uint8_t *src,               \
                                               ptrdiff_t src_stride, int height, intptr_t mx, \
                                               intptr_t my, int width);

KR_HEVC_MC_STRIPS_SSE4(KR_HEVC_MC_DECLARE_STRIP)
KR_HEVC_MC_STRIPS_AVX2(KR_HEVC_MC_DECLARE_STRIP)
KR_HEVC_MC_BI_SSE4(KR_HEVC_MC_DECLARE_BI)
KR_HEVC_MC_BI_AVX2(KR_HEVC_MC_DECLARE_BI)
KR_HEVC_MC_PUT_AVX512ICL(KR_HEVC_MC_DECLARE_PUT_AVX512ICL)

// Weighting kernels (SSE4.1), M(w, depth): kr_hevc_<uni|bi>_weight<W>_<D>_sse4
// turn one intermediate (uni: clip(((x * wx + 2^(s-1)) >> s) + ox * 2^(D-8)))
// or two (bi: clip((x1 * wx1 + x0 * wx0 + ((ox0 + ox1) * 2^(D-8) + 1) * 2^s)
// >> (s + 1))), s = denom + 14 - D, into W clipped pixels of each of
// `height` rows (at least 1). src is the prediction of this call, src2 the
// other one, both rows of 64 int16. Weights act as their low 16 bits,
// signed. No alignment is needed; a 6-column strip reads 6 columns.
#define KR_HEVC_WEIGHT_KERNELS(M)                                                             \
    M(4, 8) M(6, 8) M(8, 8) M(4, 10) M(6, 10) M(8, 10) M(4, 12) M(6, 12) M(8, 12)
#define KR_HEVC_UNI_WEIGHT_NAME(w, d) kr_hevc_uni_weight##w##_##d##_sse4
#define KR_HEVC_BI_WEIGHT_NAME(w, d) kr_hevc_bi_weight##w##_##d##_sse4
#define KR_HEVC_WEIGHT_DECLARE(w, d)                                                          \
    void KR_HEVC_UNI_WEIGHT_NAME(w, d)(uint8_t *dst, ptrdiff_t dst_stride,                    \
                                       const int16_t *src, int height, int denom, int wx,     \
                                       int ox);                                               \
    void KR_HEVC_BI_WEIGHT_NAME(w, d)(uint8_t *dst, ptrdiff_t dst_stride, const int16_t *src, \
                                      const int16_t *src2, int height, int denom, int wx0,    \
                                      int wx1, int ox0, int ox1);
KR_HEVC_WEIGHT_KERNELS(KR_HEVC_WEIGHT_DECLARE)

// Weighted strip kernels (SSE4.1), kr_hevc_mc_<uni_w|bi_w>_<family>_w<W>_<D>_sse4:
// the filter of a strip kernel and the weighting above in one pass, each
// row filtered and weighted in registers (no intermediate in memory). The
// hv value is weighted at 32 bits, as the portable members weight it, so
// every fraction pair equals the portable result. src2 (bi) is read on the
// strip's W columns only. Lists M(variant, family, w, depth, level).
#define KR_HEVC_MC_WSTRIPS_D8(M, v, fam)                                                       \
    M(v, fam, 4, 8, sse4) M(v, fam, 8, 8, sse4) M(v, fam, 12, 8, sse4) M(v, fam, 16, 8, sse4)
#define KR_HEVC_MC_WSTRIPS_HI(M, v, fam)                                                       \
    M(v, fam, 4, 10, sse4) M(v, fam, 8, 10, sse4) M(v, fam, 4, 12, sse4) M(v, fam, 8, 12, sse4)
#define KR_HEVC_MC_WSTRIPS_6(M, v, fam)                                                        \
    M(v, fam, 6, 8, sse4) M(v, fam, 6, 10, sse4) M(v, fam, 6, 12, sse4)
#define KR_HEVC_MC_WSTRIPS_FAM(M, v, fam)                                                      \
    KR_HEVC_MC_WSTRIPS_D8(M, v, fam) KR_HEVC_MC_WSTRIPS_HI(M, v, fam)
#define KR_HEVC_MC_WSTRIPS_OF(M, v)                                                            \
    KR_HEVC_MC_WSTRIPS_FAM(M, v, pixels) KR_HEVC_MC_WSTRIPS_6(M, v, pixels)                    \
    KR_HEVC_MC_WSTRIPS_FAM(M, v, qpel_h) KR_HEVC_MC_WSTRIPS_FAM(M, v, qpel_v)                  \
    KR_HEVC_MC_WSTRIPS_FAM(M, v, qpel_hv) KR_HEVC_MC_WSTRIPS_FAM(M, v, epel_h)                 \
    KR_HEVC_MC_WSTRIPS_6(M, v, epel_h) KR_HEVC_MC_WSTRIPS_FAM(M, v, epel_v)                    \
    KR_HEVC_MC_WSTRIPS_6(M, v, epel_v) KR_HEVC_MC_WSTRIPS_FAM(M, v, epel_hv)                   \
    KR_HEVC_MC_WSTRIPS_6(M, v, epel_hv)
#define KR_HEVC_MC_WSTRIPS_SSE4(M) KR_HEVC_MC_WSTRIPS_OF(M, uni_w) KR_HEVC_MC_WSTRIPS_OF(M, bi_w)

#define KR_HEVC_MC_DECLARE_WSTRIP_uni_w(fam, w, d, level)                                     \
    void KR_HEVC_MC_STRIP_NAME(uni_w, fam, w, d, level)(                                      \
        uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,         \
        int height, const int8_t *hfilter, const int8_t *vfilter, int denom, int wx, int ox);
#define KR_HEVC_MC_DECLARE_WSTRIP_bi_w(fam, w, d, level)                                      \
    void KR_HEVC_MC_STRIP_NAME(bi_w, fam, w, d, level)(                                       \
        uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src, ptrdiff_t src_stride,         \
        const int16_t *src2, int height, const int8_t *hfilter, const int8_t *vfilter,       \
        int denom, int wx0, int wx1, int ox0, int ox1);
#define KR_HEVC_MC_DECLARE_WSTRIP(variant, fam, w, d, level)                                  \
    KR_HEVC_MC_DECLARE_WSTRIP_##variant(fam, w, d, level)
KR_HEVC_MC_WSTRIPS_SSE4(KR_HEVC_MC_DECLARE_WSTRIP)

// The cells of the ten motion-compensation arrays that one CPU level fills
// at one depth (kr_hevc_mc_cells_<level>[depth index: 8, 10, 12]); a null
// cell keeps what the earlier levels left. Only the ten arrays are used.
extern const KRHEVCDSPFuncs kr_hevc_mc_cells_sse4[3];
extern const KRHEVCDSPFuncs kr_hevc_mc_cells_avx2[3];

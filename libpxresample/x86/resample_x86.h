// The x86 filter and linear kernels of the resampling engine.
#pragma once

#include "libpxresample/pxresample_internal.h"

// These entry points are stored in the engine's kernel pointers by pxr_engine_select_kernels_x86,
// so all kernels of one kind must keep the same signature. Samples pass as untyped pointers, so
// the compiler cannot catch a kernel that does not match the engine's sample format. The CPU flags
// are tested at selection, before any call, because executing an instruction the CPU lacks faults.
int pxr_resample_filter_float_sse(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
int pxr_resample_linear_float_sse(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
int pxr_resample_filter_double_sse2(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
int pxr_resample_linear_double_sse2(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
// The two 16-bit kernels work in fixed point with 15 fractional bits and clamp their output to the
// sample range.
int pxr_resample_filter_int16_sse2(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
int pxr_resample_linear_int16_sse2(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
int pxr_resample_filter_float_avx(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
int pxr_resample_linear_float_avx(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
int pxr_resample_filter_double_avx(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
int pxr_resample_linear_double_avx(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
// Fusing rounds once per multiply-add instead of twice, so the last bits can differ from those of
// the AVX kernels.
int pxr_resample_filter_float_fma3(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
int pxr_resample_linear_float_fma3(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
int pxr_resample_filter_double_fma3(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
int pxr_resample_linear_double_fma3(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
// Index 0 and index 1 name separate streams: src0 feeds dst0 and src1 feeds dst1.
int pxr_resample_filter_pair_float_avx(PXResampleEngine *c, void *dst0, void *dst1, const void *src0,
                                       const void *src1, int n, int update_ctx);
int pxr_resample_filter_pair_double_avx(PXResampleEngine *c, void *dst0, void *dst1, const void *src0,
                                        const void *src1, int n, int update_ctx);
int pxr_resample_filter_pair_float_fma3(PXResampleEngine *c, void *dst0, void *dst1, const void *src0,
                                        const void *src1, int n, int update_ctx);
int pxr_resample_filter_pair_double_fma3(PXResampleEngine *c, void *dst0, void *dst1, const void *src0,
                                         const void *src1, int n, int update_ctx);
// Float is the one format given an AVX-512 pair kernel; double keeps its FMA3 or AVX one.
int pxr_resample_filter_pair_float_avx512(PXResampleEngine *c, void *dst0, void *dst1, const void *src0,
                                          const void *src1, int n, int update_ctx);
// Table kernels get the table, taps and pos by argument instead of the engine, and return nothing,
// so keeping the position is up to the caller. dst and src hold ch_count pointers each; they are
// byte pointers, but offsets into them count samples.
void pxr_resample_table_float_sse(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst,
                                  uint8_t *const *src, int ch_count, int n);
void pxr_resample_table_float_avx(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst,
                                  uint8_t *const *src, int ch_count, int n);
// Double has no table kernel below AVX: selection with just SSE2 leaves that pointer null.
void pxr_resample_table_double_avx(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst,
                                   uint8_t *const *src, int ch_count, int n);
// A group has sixteen outputs, which fill one 512-bit register as floats and two as doubles.
void pxr_resample_table_float_avx512(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst,
                                     uint8_t *const *src, int ch_count, int n);
void pxr_resample_table_double_avx512(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst,
                                      uint8_t *const *src, int ch_count, int n);

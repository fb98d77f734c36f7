// x86 kernels of the float DSP table; each is compiled in the file whose
// suffix names its instruction set and installed only when the CPU has it.
#pragma once

#include <cstddef>

// Declares the kernels that the init code places in the function table, grouped by instruction
// set. Several share a slot and so a signature, but they differ in the block size and alignment
// they need: 16 bytes for the SSE and SSE2 groups, 32 for the others except the FMA3 dot product.
// Lengths count elements, not bytes.
void kr_vector_fmul_sse(float *dst, const float *src0, const float *src1, int len);
void kr_vector_fmac_scalar_sse(float *dst, const float *src, float mul, int len);
void kr_vector_fmul_scalar_sse(float *dst, const float *src, float mul, int len);
// len is half the output: dst and win each hold 2 * len floats.
void kr_vector_fmul_window_sse(float *dst, const float *src0, const float *src1,
                               const float *win, int len);
void kr_vector_fmul_add_sse(float *dst, const float *src0, const float *src1,
                            const float *src2, int len);
// src1 is read from its end, so dst must not overlap it; the same holds for the AVX and AVX2
// versions.
void kr_vector_fmul_reverse_sse(float *dst, const float *src0, const float *src1, int len);
// Both arrays are input and output.
void kr_butterflies_float_sse(float *v1, float *v2, int len);
float kr_scalarproduct_float_sse(const float *v1, const float *v2, int len);
void kr_vector_dmac_scalar_sse2(double *dst, const double *src, double mul, int len);
void kr_vector_dmul_scalar_sse2(double *dst, const double *src, double mul, int len);
void kr_vector_dmul_sse2(double *dst, const double *src0, const double *src1, int len);
// len is size_t here and in the AVX version, but int in the float dot products.
double kr_scalarproduct_double_sse2(const double *v1, const double *v2, size_t len);

void kr_vector_fmul_avx(float *dst, const float *src0, const float *src1, int len);
void kr_vector_fmac_scalar_avx(float *dst, const float *src, float mul, int len);
void kr_vector_dmac_scalar_avx(double *dst, const double *src, double mul, int len);
void kr_vector_dmul_scalar_avx(double *dst, const double *src, double mul, int len);
void kr_vector_fmul_add_avx(float *dst, const float *src0, const float *src1,
                            const float *src2, int len);
void kr_vector_fmul_reverse_avx(float *dst, const float *src0, const float *src1, int len);
void kr_vector_dmul_avx(double *dst, const double *src0, const double *src1, int len);
double kr_scalarproduct_double_avx(const double *v1, const double *v2, size_t len);

void kr_vector_fmul_reverse_avx2(float *dst, const float *src0, const float *src1, int len);

// The fused kernels round once per multiply-add, so their results need not match the other groups
// bit for bit.
void kr_vector_fmac_scalar_fma3(float *dst, const float *src, float mul, int len);
void kr_vector_dmac_scalar_fma3(double *dst, const double *src, double mul, int len);
void kr_vector_fmul_add_fma3(float *dst, const float *src0, const float *src1,
                             const float *src2, int len);
// Accepts 16-byte alignment and any multiple of 4, like the SSE version.
float kr_scalarproduct_float_fma3(const float *v1, const float *v2, int len);

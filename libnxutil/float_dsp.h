// Table of elementary float/double vector operations, portable versions
// replaced per CPU flag by SIMD ones. Callers must meet, for every slot,
// the strictest rule of any version that can be installed:
//   vector_fmul, vector_fmac_scalar, vector_dmac_scalar, vector_fmul_add,
//   vector_fmul_reverse, vector_dmul, scalarproduct_double:
//       len a positive multiple of 16, arrays 32-byte aligned;
//   vector_dmul_scalar: multiple of 8, 32-byte aligned;
//   vector_fmul_scalar, vector_fmul_window, butterflies_float,
//   scalarproduct_float: multiple of 4, 16-byte aligned.
// Only element-wise slots may have dst equal to a source.
#pragma once

#include <cstddef>

struct NXFloatDSPContext {
    void (*vector_fmul)(float *dst, const float *src0, const float *src1, int len);
    void (*vector_fmac_scalar)(float *dst, const float *src, float mul, int len);
    void (*vector_dmac_scalar)(double *dst, const double *src, double mul, int len);
    void (*vector_fmul_scalar)(float *dst, const float *src, float mul, int len);
    void (*vector_dmul_scalar)(double *dst, const double *src, double mul, int len);
    // dst and win hold 2*len values, src0 and src1 len values.
    void (*vector_fmul_window)(float *dst, const float *src0, const float *src1,
                               const float *win, int len);
    void (*vector_fmul_add)(float *dst, const float *src0, const float *src1,
                            const float *src2, int len);
    void (*vector_fmul_reverse)(float *dst, const float *src0, const float *src1, int len);
    void (*butterflies_float)(float *v1, float *v2, int len);
    float (*scalarproduct_float)(const float *v1, const float *v2, int len);
    void (*vector_dmul)(double *dst, const double *src0, const double *src1, int len);
    double (*scalarproduct_double)(const double *v1, const double *v2, size_t len);
};

// bit_exact is accepted for interface stability and has no effect here.
NXFloatDSPContext *nx_float_dsp_alloc(int bit_exact);

// The portable scalar product, in index order; also used by the
// least-squares evaluator.
double kr_scalarproduct_double_c(const double *v1, const double *v2, size_t len);

// Fills every slot in table order with its portable version, then lets the
// x86 set-up replace what the CPU flags in force (nx_get_cpu_flags) allow.
void kr_float_dsp_setup(NXFloatDSPContext *fdsp);
// Replaces slots according to the CPU flags in force.
void kr_float_dsp_init_x86(NXFloatDSPContext *fdsp);

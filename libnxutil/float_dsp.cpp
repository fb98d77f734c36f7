#include "libnxutil/float_dsp.h"

#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"

namespace {

void vector_fmul_c(float *dst, const float *src0, const float *src1, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] = src0[i] * src1[i];
}

void vector_dmul_c(double *dst, const double *src0, const double *src1, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] = src0[i] * src1[i];
}

void vector_fmac_scalar_c(float *dst, const float *src, float mul, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] += src[i] * mul;
}

void vector_dmac_scalar_c(double *dst, const double *src, double mul, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] += src[i] * mul;
}

void vector_fmul_scalar_c(float *dst, const float *src, float mul, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] = src[i] * mul;
}

void vector_dmul_scalar_c(double *dst, const double *src, double mul, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] = src[i] * mul;
}

void vector_fmul_window_c(float *dst, const float *src0, const float *src1,
                          const float *win, int len)
{
    for (int k = 0; k < len; k++) {
        const float s0 = src0[k];
        const float s1 = src1[len - 1 - k];
        const float wa = win[k];
        const float wb = win[2 * len - 1 - k];
        dst[k] = s0 * wb - s1 * wa;
        dst[2 * len - 1 - k] = s0 * wa + s1 * wb;
    }
}

void vector_fmul_add_c(float *dst, const float *src0, const float *src1,
                       const float *src2, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] = src0[i] * src1[i] + src2[i];
}

void vector_fmul_reverse_c(float *dst, const float *src0, const float *src1, int len)
{
    for (int i = 0; i < len; i++)
        dst[i] = src0[i] * src1[len - 1 - i];
}

void butterflies_float_c(float *v1, float *v2, int len)
{
    for (int i = 0; i < len; i++) {
        const float t = v1[i] - v2[i];
        v1[i] += v2[i];
        v2[i] = t;
    }
}

float scalarproduct_float_c(const float *v1, const float *v2, int len)
{
    float p = 0.0f;
    for (int i = 0; i < len; i++)
        p += v1[i] * v2[i];
    return p;
}

} // namespace

double kr_scalarproduct_double_c(const double *v1, const double *v2, size_t len)
{
    double p = 0.0;
    for (size_t i = 0; i < len; i++)
        p += v1[i] * v2[i];
    return p;
}

void kr_float_dsp_init_c(NXFloatDSPContext *fdsp)
{
    fdsp->vector_fmul = vector_fmul_c;
    fdsp->vector_fmac_scalar = vector_fmac_scalar_c;
    fdsp->vector_dmac_scalar = vector_dmac_scalar_c;
    fdsp->vector_fmul_scalar = vector_fmul_scalar_c;
    fdsp->vector_dmul_scalar = vector_dmul_scalar_c;
    fdsp->vector_fmul_window = vector_fmul_window_c;
    fdsp->vector_fmul_add = vector_fmul_add_c;
    fdsp->vector_fmul_reverse = vector_fmul_reverse_c;
    fdsp->butterflies_float = butterflies_float_c;
    fdsp->scalarproduct_float = scalarproduct_float_c;
    fdsp->vector_dmul = vector_dmul_c;
    fdsp->scalarproduct_double = kr_scalarproduct_double_c;
}

NXFloatDSPContext *nx_float_dsp_alloc(int bit_exact)
{
    (void)bit_exact;
    NXFloatDSPContext *fdsp = (NXFloatDSPContext *)nx_mallocz(sizeof(*fdsp));
    if (!fdsp)
        return nullptr;
    kr_float_dsp_init_c(fdsp);
    kr_float_dsp_init_x86(fdsp, nx_get_cpu_flags());
    return fdsp;
}

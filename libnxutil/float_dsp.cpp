/*
 * Builds the table of float and double vector kernels. Allocation gives a zeroed table, set-up
 * fills it with portable kernels, and the x86 step then overrides some of them.
 */
#include "libnxutil/float_dsp.h"

#include "libnxutil/float_dsp_template.h"
#include "libnxutil/mem.h"

double kr_scalarproduct_double_c(const double *v1, const double *v2, size_t len)
{
    return scalarproduct_c<double, size_t>(v1, v2, len);
}

void kr_float_dsp_setup(NXFloatDSPContext *fdsp)
{
    fdsp->vector_fmul = vector_mul_c<float>;
    fdsp->vector_fmac_scalar = vector_mac_scalar_c<float>;
    fdsp->vector_dmac_scalar = vector_mac_scalar_c<double>;
    fdsp->vector_fmul_scalar = vector_mul_scalar_c<float>;
    fdsp->vector_dmul_scalar = vector_mul_scalar_c<double>;
    fdsp->vector_fmul_window = vector_mul_window_c<float>;
    fdsp->vector_fmul_add = vector_mul_add_c<float>;
    fdsp->vector_fmul_reverse = vector_mul_reverse_c<float>;
    fdsp->butterflies_float = butterflies_c<float>;
    fdsp->scalarproduct_float = scalarproduct_c<float, int>;
    fdsp->vector_dmul = vector_mul_c<double>;
    // The exported function rather than the template, so outside callers and this slot share one
    // portable version.
    fdsp->scalarproduct_double = kr_scalarproduct_double_c;

    // Must come last, or the portable assignments would overwrite the SIMD versions.
    kr_float_dsp_init_x86(fdsp);
}

NXFloatDSPContext *nx_float_dsp_alloc(int bit_exact)
{
    (void)bit_exact;
    NXFloatDSPContext *fdsp = (NXFloatDSPContext *)nx_mallocz(sizeof(*fdsp));
    if (!fdsp)
        return nullptr;
    kr_float_dsp_setup(fdsp);
    return fdsp;
}

// 3x3 colour matrices in double precision: RGB to YUV from luma weights,
// RGB to XYZ from primaries, product, inverse and matrix-vector product.
// Outputs must not overlap inputs.
#pragma once

#include "libnxutil/csp.h"

// A rational as a double (no check of the denominator).
inline double kr_q2d(NXRational q)
{
    return static_cast<double>(q.num) / q.den;
}

void kr_rgb2yuv_matrix_from_luma(const NXLumaCoefficients *coeffs, double rgb2yuv[3][3]);
void kr_matrix3x3_apply(double out[3], const double in[3], const double m[3][3]);
// out = b x a.
void kr_matrix3x3_mul(double out[3][3], const double a[3][3], const double b[3][3]);
// Singular input gives infinities or NaNs.
void kr_matrix3x3_invert(const double in[3][3], double out[3][3]);
void kr_rgb2xyz_matrix_from_primaries(const NXPrimaryCoefficients *prim,
                                      const NXWhitepointCoefficients *wp, double rgb2xyz[3][3]);

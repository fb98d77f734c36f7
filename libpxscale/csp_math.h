// Colour-space maths for the colour mapping: a small single-precision 3x3
// matrix toolkit, RGB <-> XYZ and RGB <-> LMS matrices built from a
// primaries description, chromatic adaptation between white points and a
// test whether one gamut triangle holds another.
#pragma once

#include "libnxutil/csp.h"
#include "libnxutil/rational.h"

// Row-major; applied to a column vector (out = m * v).
struct PXMatrix3x3 {
    float m[3][3];
};

// q in single precision (den 0 gives an infinity or NaN, as the division does).
float pxs_q2f(NXRational q);

// a := a * b
void pxs_matrix3x3_mul(PXMatrix3x3 *a, const PXMatrix3x3 *b);
// m := m^-1 (a singular matrix gives infinities, it is not detected)
void pxs_matrix3x3_invert(PXMatrix3x3 *m);
// v := m * v
void pxs_matrix3x3_apply(const PXMatrix3x3 *m, float v[3]);

// m := m * A, A adapting colours from white (wx_src, wy_src) to
// (wx_dst, wy_dst); m is left alone when the two whites are equal.
void pxs_csp_adapt_white(NXRational wx_src, NXRational wy_src, NXRational wx_dst,
                         NXRational wy_dst, PXMatrix3x3 *m);

PXMatrix3x3 pxs_csp_rgb_to_xyz(const NXColorPrimariesDesc *desc);
PXMatrix3x3 pxs_csp_xyz_to_rgb(const NXColorPrimariesDesc *desc);

// RGB -> RGB inside one gamut (red, green, blue x/y) that moves colours
// from white w1 to white w2.
PXMatrix3x3 pxs_csp_rgb_white_adaptation(const NXRational gamut[3][2], NXRational w1x,
                                         NXRational w1y, NXRational w2x, NXRational w2y);

// Linear RGB <-> cone space, every space adapted to D65 first.
PXMatrix3x3 pxs_csp_rgb_to_lms(const NXColorPrimariesDesc *desc);
PXMatrix3x3 pxs_csp_lms_to_rgb(const NXColorPrimariesDesc *desc);

// 1 when every corner of `inner` lies inside or on `outer` (both red,
// green, blue; x then y).
int pxs_gamut_contains(const NXRational outer[3][2], const NXRational inner[3][2]);

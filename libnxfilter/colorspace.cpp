// Colour matrices for the filters that convert or paint colours.
#include "libnxfilter/colorspace.h"

#include "libnxutil/rational.h"

void kr_rgb2yuv_matrix_from_luma(const NXLumaCoefficients *coeffs, double rgb2yuv[3][3])
{
    const double cr = kr_q2d(coeffs->cr), cg = kr_q2d(coeffs->cg), cb = kr_q2d(coeffs->cb);
    // The three weights also serve as a marker for the special matrices, and the exact comparison
    // works here because 0.25 and 0.5 have no rounding error in binary.
    if (cr == 0.25 && cg == 0.5 && cb == 0.25) { // YCgCo
        const double m[3][3] = {{0.25, 0.5, 0.25}, {-0.25, 0.5, -0.25}, {0.5, 0, -0.5}};
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                rgb2yuv[i][j] = m[i][j];
        return;
    }
    // Must be caught before the general case, where cb - 1 and cr - 1 would be zero and the
    // divisions infinite.
    if (cr == 1 && cg == 1 && cb == 1) { // RGB carried as is: Y is green
        const double m[3][3] = {{0, 1, 0}, {0, -0.5, 0.5}, {0.5, -0.5, 0}};
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                rgb2yuv[i][j] = m[i][j];
        return;
    }
    rgb2yuv[0][0] = cr;
    rgb2yuv[0][1] = cg;
    rgb2yuv[0][2] = cb;
    // Scales the blue-difference row so that its blue entry, cb - 1, becomes 0.5. With weights
    // 0.299, 0.587 and 0.114, k is about -0.564 and the row about -0.169, -0.331, 0.5; it sums to
    // zero, so greys get no chroma.
    const double k = 0.5 / (cb - 1);
    rgb2yuv[1][0] = cr * k;
    rgb2yuv[1][1] = cg * k;
    rgb2yuv[1][2] = 0.5;
    const double j = 0.5 / (cr - 1);
    rgb2yuv[2][0] = 0.5;
    rgb2yuv[2][1] = cg * j;
    rgb2yuv[2][2] = cb * j;
}

void kr_matrix3x3_apply(double out[3], const double in[3], const double m[3][3])
{
    for (int i = 0; i < 3; i++)
        out[i] = m[i][0] * in[0] + m[i][1] * in[1] + m[i][2] * in[2];
}

void kr_matrix3x3_mul(double out[3][3], const double a[3][3], const double b[3][3])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out[i][j] = b[i][0] * a[0][j] + b[i][1] * a[1][j] + b[i][2] * a[2][j];
}

void kr_matrix3x3_invert(const double in[3][3], double out[3][3])
{
    const double m00 = in[0][0], m01 = in[0][1], m02 = in[0][2];
    const double m10 = in[1][0], m11 = in[1][1], m12 = in[1][2];
    const double m20 = in[2][0], m21 = in[2][1], m22 = in[2][2];
    out[0][0] = m11 * m22 - m21 * m12;
    out[0][1] = m21 * m02 - m01 * m22;
    out[0][2] = m01 * m12 - m11 * m02;
    out[1][0] = m20 * m12 - m10 * m22;
    out[1][1] = m00 * m22 - m20 * m02;
    out[1][2] = m10 * m02 - m00 * m12;
    out[2][0] = m10 * m21 - m20 * m11;
    out[2][1] = m20 * m01 - m00 * m21;
    out[2][2] = m00 * m11 - m10 * m01;
    // Despite its name this is the reciprocal of the determinant, which is expanded along the
    // first column from the cofactors already in out.
    const double det = 1.0 / (m00 * out[0][0] + m10 * out[0][1] + m20 * out[0][2]);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out[i][j] *= det;
}

void kr_rgb2xyz_matrix_from_primaries(const NXPrimaryCoefficients *prim,
                                      const NXWhitepointCoefficients *wp, double rgb2xyz[3][3])
{
    const double xr = kr_q2d(prim->r.x), yr = kr_q2d(prim->r.y);
    const double xg = kr_q2d(prim->g.x), yg = kr_q2d(prim->g.y);
    const double xb = kr_q2d(prim->b.x), yb = kr_q2d(prim->b.y);
    const double xw = kr_q2d(wp->x), yw = kr_q2d(wp->y);
    // Each column is one primary's XYZ scaled to Y = 1, so the y coordinates must not be zero.
    rgb2xyz[0][0] = xr / yr;
    rgb2xyz[0][1] = xg / yg;
    rgb2xyz[0][2] = xb / yb;
    rgb2xyz[1][0] = rgb2xyz[1][1] = rgb2xyz[1][2] = 1.0;
    rgb2xyz[2][0] = (1.0 - xr - yr) / yr;
    rgb2xyz[2][1] = (1.0 - xg - yg) / yg;
    rgb2xyz[2][2] = (1.0 - xb - yb) / yb;
    double inv[3][3];
    kr_matrix3x3_invert(rgb2xyz, inv);
    const double white[3] = {xw, yw, 1.0 - xw - yw};
    double s[3];
    // Solves for the amount of each primary that adds up to white. After the columns are scaled by
    // it, RGB (1, 1, 1) maps to (xw, yw, 1 - xw - yw), so white's Y is yw, not 1.
    kr_matrix3x3_apply(s, white, inv);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            rgb2xyz[i][j] *= s[j];
}

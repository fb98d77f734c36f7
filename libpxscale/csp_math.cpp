// Colour-space maths: 3x3 matrices, RGB <-> XYZ <-> LMS, CAT16 chromatic
// adaptation and gamut-triangle containment.
#include "libpxscale/csp_math.h"

#include <cstdint>

#include "libpxscale/pxscale.h"

namespace {

// CAT16 and its inverse; the inverse is a constant so that every build
// adapts with the same numbers.
constexpr PXMatrix3x3 kM16 = {{{0.401288f, 0.650173f, -0.051461f},
                               {-0.250268f, 1.204414f, 0.045854f},
                               {-0.002079f, 0.048952f, 0.953127f}}};
// Rounded by hand from kM16, not derived at run time, so the two tables have to change together.
constexpr PXMatrix3x3 kM16Inv = {{{1.862068f, -1.011255f, 0.149187f},
                                  {0.387527f, 0.621447f, -0.008974f},
                                  {-0.015841f, -0.034123f, 1.049964f}}};
// Hunt-Pointer-Estevez cone matrix.
constexpr PXMatrix3x3 kHPE = {{{0.40024f, 0.7076f, -0.08081f},
                               {-0.2263f, 1.16532f, 0.0457f},
                               {0.0f, 0.0f, 0.91822f}}};
// Cone crosstalk.
constexpr PXMatrix3x3 kCrosstalk = {{{0.92f, 0.04f, 0.04f},
                                     {0.04f, 0.92f, 0.04f},
                                     {0.04f, 0.04f, 0.92f}}};
// Kept as exact rationals so that pxs_csp_adapt_white can recognise a description that already has
// this white and skip the adaptation.
constexpr NXRational kD65x = {3127, 10000};
constexpr NXRational kD65y = {3290, 10000};

// X and Z of a chromaticity at Y = 1, worked out exactly before rounding.
void xyz_of(NXRational x, NXRational y, float *X, float *Z)
{
    // X = x / y and Z = (1 - x - y) / y. For 0.3127, 0.3290 that is 3127/3290 = 0.9505 and
    // 3583/3290 = 1.0891.
    const NXRational one = {1, 1};
    *X = pxs_q2f(nx_div_q(x, y));
    *Z = pxs_q2f(nx_div_q(nx_sub_q(nx_sub_q(one, x), y), y));
}

// a < b: -1, a == b: 0, a > b: 1, by 64-bit cross products; two infinite
// values compare by their signs.
int compare_q(NXRational a, NXRational b)
{
    // Both cross products below would be 0 here, making +inf equal to -inf. A single infinity
    // needs no special case: 1/0 against 5/1 compares 1 with 0.
    if (!a.den && !b.den)
        return (a.num > 0) - (a.num < 0) - ((b.num > 0) - (b.num < 0));
    // Holds for denominators that are not negative; a negative one would flip the result.
    const int64_t l = int64_t(a.num) * b.den;
    const int64_t r = int64_t(b.num) * a.den;
    return (l > r) - (l < r);
}

// Which side of the directed line v -> u the point q lies on.
int orient(const NXRational q[2], const NXRational u[2], const NXRational v[2])
{
    // The two halves of the cross product (q - v) x (u - v), compared instead of subtracted. With
    // v = (0,0), u = (1,0), q = (0,1) they are 0 and 1, giving -1; 0 means q is on the line.
    const NXRational a = nx_mul_q(nx_sub_q(q[0], v[0]), nx_sub_q(u[1], v[1]));
    const NXRational b = nx_mul_q(nx_sub_q(q[1], v[1]), nx_sub_q(u[0], v[0]));
    return compare_q(a, b);
}

} // namespace

float pxs_q2f(NXRational q)
{
    return float(double(q.num) / double(q.den));
}

void pxs_matrix3x3_mul(PXMatrix3x3 *a, const PXMatrix3x3 *b)
{
    // Row i of the product needs only row i of a, so saving three values is enough to work in
    // place. b must not be the same matrix as a, because its rows would change between passes.
    for (int i = 0; i < 3; i++) {
        const float a0 = a->m[i][0], a1 = a->m[i][1], a2 = a->m[i][2];
        for (int j = 0; j < 3; j++)
            a->m[i][j] = a0 * b->m[0][j] + a1 * b->m[1][j] + a2 * b->m[2][j];
    }
}

void pxs_matrix3x3_invert(PXMatrix3x3 *m)
{
    const double m00 = m->m[0][0], m01 = m->m[0][1], m02 = m->m[0][2];
    const double m10 = m->m[1][0], m11 = m->m[1][1], m12 = m->m[1][2];
    const double m20 = m->m[2][0], m21 = m->m[2][1], m22 = m->m[2][2];
    double c[3][3];
    // c is the transposed cofactor matrix, with the signs folded into the order of each
    // subtraction. Doubles limit the loss when nearly equal products cancel.
    c[0][0] = m11 * m22 - m12 * m21;
    c[0][1] = m02 * m21 - m01 * m22;
    c[0][2] = m01 * m12 - m02 * m11;
    c[1][0] = m12 * m20 - m10 * m22;
    c[1][1] = m00 * m22 - m02 * m20;
    c[1][2] = m02 * m10 - m00 * m12;
    c[2][0] = m10 * m21 - m11 * m20;
    c[2][1] = m01 * m20 - m00 * m21;
    c[2][2] = m00 * m11 - m01 * m10;
    const double det = m00 * c[0][0] + m01 * c[1][0] + m02 * c[2][0];
    const double inv = 1.0 / det;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m->m[i][j] = float(c[i][j] * inv);
}

void pxs_matrix3x3_apply(const PXMatrix3x3 *m, float v[3])
{
    const float x = v[0], y = v[1], z = v[2];
    for (int i = 0; i < 3; i++)
        v[i] = m->m[i][0] * x + m->m[i][1] * y + m->m[i][2] * z;
}

void pxs_csp_adapt_white(NXRational wx_src, NXRational wy_src, NXRational wx_dst,
                         NXRational wy_dst, PXMatrix3x3 *m)
{
    // Returning here keeps m bit-identical; multiplying by kM16Inv and kM16 would add rounding
    // noise.
    if (pxs_rational_equal(wx_src, wx_dst) && pxs_rational_equal(wy_src, wy_dst))
        return;
    float src[3], dst[3];
    src[1] = dst[1] = 1.0f;
    xyz_of(wx_src, wy_src, &src[0], &src[2]);
    xyz_of(wx_dst, wy_dst, &dst[0], &dst[2]);
    pxs_matrix3x3_apply(&kM16, src);
    pxs_matrix3x3_apply(&kM16, dst);
    PXMatrix3x3 dm16 = kM16;
    // Scaling row i by d puts a diagonal gain after kM16, so the source white lands exactly on the
    // cone response of the destination white, up to rounding.
    for (int i = 0; i < 3; i++) {
        const float d = dst[i] / src[i];
        for (int j = 0; j < 3; j++)
            dm16.m[i][j] *= d;
    }
    // The rightmost factor acts first on a colour: dm16 goes to cone space and scales, kM16Inv
    // returns to XYZ, then the old m applies.
    pxs_matrix3x3_mul(m, &kM16Inv);
    pxs_matrix3x3_mul(m, &dm16);
}

PXMatrix3x3 pxs_csp_rgb_to_xyz(const NXColorPrimariesDesc *desc)
{
    const NXCIExy *p[3] = {&desc->prim.r, &desc->prim.g, &desc->prim.b};
    PXMatrix3x3 n;
    for (int j = 0; j < 3; j++) {
        xyz_of(p[j]->x, p[j]->y, &n.m[0][j], &n.m[2][j]);
        n.m[1][j] = 1.0f;
    }
    float s[3];
    s[1] = 1.0f;
    xyz_of(desc->wp.x, desc->wp.y, &s[0], &s[2]);
    // The columns of n are the primaries at Y = 1, so their relative strengths are still unknown.
    // Solving n * s = white gives them, and scaling column j by s[j] makes RGB (1,1,1) map to the
    // white point.
    PXMatrix3x3 inv = n;
    pxs_matrix3x3_invert(&inv);
    pxs_matrix3x3_apply(&inv, s);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            n.m[i][j] *= s[j];
    return n;
}

PXMatrix3x3 pxs_csp_xyz_to_rgb(const NXColorPrimariesDesc *desc)
{
    PXMatrix3x3 m = pxs_csp_rgb_to_xyz(desc);
    pxs_matrix3x3_invert(&m);
    return m;
}

PXMatrix3x3 pxs_csp_rgb_white_adaptation(const NXRational gamut[3][2], NXRational w1x,
                                         NXRational w1y, NXRational w2x, NXRational w2y)
{
    const NXColorPrimariesDesc desc = {
        {w1x, w1y},
        {{gamut[0][0], gamut[0][1]}, {gamut[1][0], gamut[1][1]}, {gamut[2][0], gamut[2][1]}}};
    // Both conversions use white w1, so the shift to w2 remains visible in the RGB result instead
    // of being normalised away.
    PXMatrix3x3 m = pxs_csp_xyz_to_rgb(&desc);
    pxs_csp_adapt_white(w1x, w1y, w2x, w2y, &m);
    const PXMatrix3x3 to_xyz = pxs_csp_rgb_to_xyz(&desc);
    pxs_matrix3x3_mul(&m, &to_xyz);
    return m;
}

PXMatrix3x3 pxs_csp_rgb_to_lms(const NXColorPrimariesDesc *desc)
{
    PXMatrix3x3 m = kCrosstalk;
    pxs_matrix3x3_mul(&m, &kHPE);
    pxs_csp_adapt_white(desc->wp.x, desc->wp.y, kD65x, kD65y, &m);
    const PXMatrix3x3 to_xyz = pxs_csp_rgb_to_xyz(desc);
    pxs_matrix3x3_mul(&m, &to_xyz);
    return m;
}

PXMatrix3x3 pxs_csp_lms_to_rgb(const NXColorPrimariesDesc *desc)
{
    PXMatrix3x3 m = pxs_csp_rgb_to_lms(desc);
    pxs_matrix3x3_invert(&m);
    return m;
}

int pxs_gamut_contains(const NXRational outer[3][2], const NXRational inner[3][2])
{
    for (int i = 0; i < 3; i++) {
        const NXRational *q = inner[i];
        const int o1 = orient(q, outer[0], outer[1]);
        const int o2 = orient(q, outer[1], outer[2]);
        const int o3 = orient(q, outer[2], outer[0]);
        // Zeros count for neither side, so corners on an edge pass. Looking for mixed signs, not
        // one fixed sign, accepts either winding of the outer triangle.
        const bool neg = o1 < 0 || o2 < 0 || o3 < 0;
        const bool pos = o1 > 0 || o2 > 0 || o3 > 0;
        if (neg && pos)
            return 0;
    }
    return 1;
}

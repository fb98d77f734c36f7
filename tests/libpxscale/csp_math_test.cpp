/*
 * Checks the colour matrix helpers against weights worked out separately in double precision, a
 * hand-computed inverse, and identities such as a matrix times its inverse or one white landing on
 * another. The small functions at the top fetch primaries by id, turn rationals into doubles and
 * lay out gamut corners in the array form the library takes. The vectors are in single precision,
 * so most comparisons use a tolerance; the exact ones are there because the result must be
 * untouched or is a yes or no. The gamut tests at the end use rational coordinates throughout.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "libnxutil/csp.h"
#include "libnxutil/pixfmt.h"
#include "libpxscale/csp_math.h"

namespace {

// The lookup result is dereferenced at once, so prim must be an id that has a description.
const NXColorPrimariesDesc &desc(int prim)
{
    return *nx_csp_primaries_desc_from_id(prim);
}

// The numerator is converted before dividing, so 3127/10000 gives 0.3127 and not an integer zero.
double q(NXRational r)
{
    return double(r.num) / r.den;
}

// Rows are red, green and blue in that order and columns are x and y, the layout that
// pxs_gamut_contains and pxs_csp_rgb_white_adaptation take.
void gamut_of(int prim, NXRational out[3][2])
{
    const NXColorPrimariesDesc &d = desc(prim);
    const NXCIExy *c[3] = {&d.prim.r, &d.prim.g, &d.prim.b};
    for (int i = 0; i < 3; i++) {
        out[i][0] = c[i]->x;
        out[i][1] = c[i]->y;
    }
}

// The luma weights of a set of primaries worked out in double precision:
// Y of each primary scaled so that the three add up to the white.
void luma_weights(const NXColorPrimariesDesc &d, double w[3])
{
    // Column j of n is the XYZ colour of primary j scaled to Y = 1: X = x / y and Z = (1 - x - y)
    // / y. The unknown scale of each column is therefore the Y that the primary contributes, which
    // is its luma weight.
    const NXCIExy *c[3] = {&d.prim.r, &d.prim.g, &d.prim.b};
    double n[3][3];
    for (int j = 0; j < 3; j++) {
        n[0][j] = q(c[j]->x) / q(c[j]->y);
        n[1][j] = 1.0;
        n[2][j] = (1.0 - q(c[j]->x) - q(c[j]->y)) / q(c[j]->y);
    }
    // White in the same form, also with Y = 1. Because the middle row of n is all ones, the solved
    // weights add up to 1.
    const double white[3] = {q(d.wp.x) / q(d.wp.y), 1.0, (1.0 - q(d.wp.x) - q(d.wp.y)) / q(d.wp.y)};
    // Cramer's rule for n * s = white.
    auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double dn = det(n);
    for (int j = 0; j < 3; j++) {
        double m[3][3];
        // Each weight needs a fresh copy, since Cramer's rule replaces only column j with the
        // white and keeps the other two as they were.
        std::memcpy(m, n, sizeof(m));
        for (int i = 0; i < 3; i++)
            m[i][j] = white[i];
        w[j] = det(m) / dn;
    }
}

TEST(CspMath, Bt709MiddleRowIsTheLumaWeights)
{
    const PXMatrix3x3 m = pxs_csp_rgb_to_xyz(&desc(NXCOL_PRI_BT709));
    double want[3];
    luma_weights(desc(NXCOL_PRI_BT709), want);
    for (int j = 0; j < 3; j++)
        EXPECT_NEAR(m.m[1][j], want[j], 1e-6) << j;
    // RGB white is (1, 1, 1), so the sum of the middle row is the luminance of white and has to be
    // 1.
    EXPECT_NEAR(m.m[1][0] + m.m[1][1] + m.m[1][2], 1.0, 1e-6);
    // The familiar rounded weights.
    EXPECT_NEAR(m.m[1][0], 0.2126, 1e-4);
    EXPECT_NEAR(m.m[1][1], 0.7152, 1e-4);
    EXPECT_NEAR(m.m[1][2], 0.0722, 1e-4);
}

TEST(CspMath, XyzToRgbUndoesRgbToXyz)
{
    for (int prim : {NXCOL_PRI_BT709, NXCOL_PRI_BT2020, NXCOL_PRI_SMPTE431, NXCOL_PRI_FILM}) {
        PXMatrix3x3 m = pxs_csp_rgb_to_xyz(&desc(prim));
        const PXMatrix3x3 inv = pxs_csp_xyz_to_rgb(&desc(prim));
        // The product is written back into m, which should then be the identity. The sets of
        // primaries do not all share one white, so both directions have to use the white of their
        // own description.
        pxs_matrix3x3_mul(&m, &inv);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                EXPECT_NEAR(m.m[i][j], i == j ? 1.0 : 0.0, 1e-5) << prim;
    }
}

TEST(CspMath, ApplyAndMultiplyAgree)
{
    PXMatrix3x3 a = {{{1, 2, 3}, {0, 1, 4}, {5, 6, 0}}};
    const PXMatrix3x3 b = {{{2, 0, 1}, {1, 3, 0}, {0, 1, 1}}};
    // Traced by hand, b takes this vector to (2.5, -5, -1.5) and a takes that to (-12, -11,
    // -17.5).
    float v1[3] = {1.0f, -2.0f, 0.5f};
    float v2[3] = {1.0f, -2.0f, 0.5f};
    pxs_matrix3x3_apply(&b, v1);
    pxs_matrix3x3_apply(&a, v1);
    // The product a * b replaces a, so a must be applied to v1 before this line. Applying the
    // product to v2 then has to act as b first and a second.
    pxs_matrix3x3_mul(&a, &b);
    pxs_matrix3x3_apply(&a, v2);
    for (int i = 0; i < 3; i++)
        EXPECT_FLOAT_EQ(v1[i], v2[i]);
    // {{1,2,3},{0,1,4},{5,6,0}} has determinant 1 and an integer inverse.
    PXMatrix3x3 m = {{{1, 2, 3}, {0, 1, 4}, {5, 6, 0}}};
    pxs_matrix3x3_invert(&m);
    // With determinant 1 the inverse is just the transposed cofactors, for example 1 * 0 - 4 * 6 =
    // -24 in the first place.
    const float want[3][3] = {{-24, 18, 5}, {20, -15, -4}, {-5, 4, 1}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_FLOAT_EQ(m.m[i][j], want[i][j]);
}

TEST(CspMath, AdaptingBetweenEqualWhitesChangesNothing)
{
    PXMatrix3x3 m = pxs_csp_rgb_to_xyz(&desc(NXCOL_PRI_BT709));
    const PXMatrix3x3 before = m;
    // 3127/10000 and 6254/20000 are the same number.
    pxs_csp_adapt_white({3127, 10000}, {3290, 10000}, {6254, 20000}, {329, 1000}, &m);
    // A byte comparison allows no rounding at all. Equal whites have to be recognised by value,
    // although their numerators and denominators differ, and the matrix left alone.
    EXPECT_EQ(0, std::memcmp(&m, &before, sizeof(m)));
}

TEST(CspMath, AdaptationCarriesOneWhiteOntoTheOther)
{
    // D65 onto the DCI white, and back.
    const NXColorPrimariesDesc &dci = desc(NXCOL_PRI_SMPTE431);
    const NXColorPrimariesDesc &d65 = desc(NXCOL_PRI_BT709);
    // Starting from the identity leaves the bare adaptation matrix in a, so it can be applied
    // directly to a white in XYZ.
    PXMatrix3x3 a = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    pxs_csp_adapt_white(d65.wp.x, d65.wp.y, dci.wp.x, dci.wp.y, &a);
    float w[3] = {float(q(d65.wp.x) / q(d65.wp.y)), 1.0f,
                  float((1 - q(d65.wp.x) - q(d65.wp.y)) / q(d65.wp.y))};
    pxs_matrix3x3_apply(&a, w);
    EXPECT_NEAR(w[0], q(dci.wp.x) / q(dci.wp.y), 1e-5);
    EXPECT_NEAR(w[1], 1.0, 1e-5);
    EXPECT_NEAR(w[2], (1 - q(dci.wp.x) - q(dci.wp.y)) / q(dci.wp.y), 1e-5);
}

TEST(CspMath, LmsRoundTripIsTheIdentity)
{
    for (int prim : {NXCOL_PRI_BT709, NXCOL_PRI_BT2020, NXCOL_PRI_SMPTE431, NXCOL_PRI_SMPTE432,
                     NXCOL_PRI_SMPTE428, NXCOL_PRI_EBU3213}) {
        // Going to LMS includes the adaptation to D65, so the way back must undo that step too.
        // The DCI white of SMPTE 431 would show it if one direction left it out.
        PXMatrix3x3 m = pxs_csp_rgb_to_lms(&desc(prim));
        const PXMatrix3x3 back = pxs_csp_lms_to_rgb(&desc(prim));
        pxs_matrix3x3_mul(&m, &back);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                EXPECT_NEAR(m.m[i][j], i == j ? 1.0 : 0.0, 1e-5) << prim;
    }
}

TEST(CspMath, WhitesMeetInConeSpace)
{
    // RGB white of a DCI-white space and of a D65 space are the same cone
    // response: every space is adapted to D65 first.
    const PXMatrix3x3 a = pxs_csp_rgb_to_lms(&desc(NXCOL_PRI_SMPTE431));
    const PXMatrix3x3 b = pxs_csp_rgb_to_lms(&desc(NXCOL_PRI_BT709));
    float wa[3] = {1, 1, 1}, wb[3] = {1, 1, 1};
    pxs_matrix3x3_apply(&a, wa);
    pxs_matrix3x3_apply(&b, wb);
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(wa[i], wb[i], 1e-4) << i;
}

TEST(CspMath, WhiteAdaptationInsideOneGamut)
{
    // In BT.709 primaries, shift D65 to the DCI white: RGB white goes to the
    // colour whose chromaticity is the DCI white.
    NXRational g[3][2];
    // Both sides of this matrix are RGB in the BT.709 primaries; only the white moves, which is
    // why it takes the gamut corners as well as the two whites.
    gamut_of(NXCOL_PRI_BT709, g);
    const NXColorPrimariesDesc &d65 = desc(NXCOL_PRI_BT709);
    const NXColorPrimariesDesc &dci = desc(NXCOL_PRI_SMPTE431);
    const PXMatrix3x3 m =
        pxs_csp_rgb_white_adaptation(g, d65.wp.x, d65.wp.y, dci.wp.x, dci.wp.y);
    float v[3] = {1, 1, 1};
    pxs_matrix3x3_apply(&m, v);
    const PXMatrix3x3 to_xyz = pxs_csp_rgb_to_xyz(&d65);
    pxs_matrix3x3_apply(&to_xyz, v);
    // Dividing by the sum turns XYZ into chromaticity, so the overall brightness of the result
    // drops out and is not tested here.
    const float sum = v[0] + v[1] + v[2];
    EXPECT_NEAR(v[0] / sum, q(dci.wp.x), 1e-5);
    EXPECT_NEAR(v[1] / sum, q(dci.wp.y), 1e-5);
}

// The name reads inner first, while the fields follow the argument order of pxs_gamut_contains,
// outer first. The expected answer is 1 only if the whole inner triangle lies within the outer
// one.
struct GamutCase {
    const char *name;
    int outer, inner;
    int want;
};

class GamutContains : public testing::TestWithParam<GamutCase> {};

TEST_P(GamutContains, Answers)
{
    NXRational outer[3][2], inner[3][2];
    gamut_of(GetParam().outer, outer);
    gamut_of(GetParam().inner, inner);
    EXPECT_EQ(GetParam().want, pxs_gamut_contains(outer, inner));
}

// BT.709 and BT.2020 appear both ways round because containment is not symmetric. The case of a
// gamut in itself puts all three corners exactly on the boundary.
INSTANTIATE_TEST_SUITE_P(
    CspMath, GamutContains,
    testing::Values(GamutCase{"Bt709InBt2020", NXCOL_PRI_BT2020, NXCOL_PRI_BT709, 1},
                    GamutCase{"Bt2020InBt709", NXCOL_PRI_BT709, NXCOL_PRI_BT2020, 0},
                    GamutCase{"Bt709InItself", NXCOL_PRI_BT709, NXCOL_PRI_BT709, 1},
                    // Display P3 shares BT.709's blue corner.
                    GamutCase{"Bt709InP3", NXCOL_PRI_SMPTE432, NXCOL_PRI_BT709, 1},
                    GamutCase{"Bt2020InP3", NXCOL_PRI_SMPTE432, NXCOL_PRI_BT2020, 0},
                    // BT.709 green lies outside the BT.470M triangle.
                    GamutCase{"Bt709InBt470m", NXCOL_PRI_BT470M, NXCOL_PRI_BT709, 0}),
    [](const testing::TestParamInfo<GamutCase> &i) { return std::string(i.param.name); });

TEST(CspMath, PointsOnAnEdgeAreInside)
{
    NXRational outer[3][2];
    gamut_of(NXCOL_PRI_BT709, outer);
    // Midpoints of the three edges.
    NXRational inner[3][2];
    // The modulo pairs blue with red again to close the triangle. Halving in rationals avoids the
    // rounding of binary fractions, which could put a midpoint slightly off its edge.
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 2; k++)
            inner[i][k] = nx_mul_q(nx_add_q(outer[i][k], outer[(i + 1) % 3][k]), {1, 2});
    EXPECT_EQ(1, pxs_gamut_contains(outer, inner));
    // Nudge one just beyond its edge (outwards from red-green is up-right).
    inner[0][0] = nx_add_q(inner[0][0], {1, 10000});
    // The red-green midpoint moves from (0.47, 0.465) to (0.4701, 0.4651). The other two points
    // stay on their edges, so this single point must be enough to turn the answer to 0.
    inner[0][1] = nx_add_q(inner[0][1], {1, 10000});
    EXPECT_EQ(0, pxs_gamut_contains(outer, inner));
}

}  // namespace

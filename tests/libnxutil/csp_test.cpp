/*
 * Checks the colour-space lookups: luma weights, primaries and white points, approximate gammas,
 * transfer curves with their inverses, and display functions (EOTFs). The lookups go from a
 * numeric id to a descriptor, a number or a function pointer, and ids without an entry must give
 * null or 0. Function pairs are tested by round trips over a range of signals, then pinned to
 * known values, since two functions wrong in matching ways would still invert each other.
 * curve_ids() supplies the ids for the curve round trips, and CurvesExistForTheRightIds checks
 * that list itself.
 */
#include "libnxutil/csp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "libnxutil/pixfmt.h"

namespace {

// The cast comes before the division; dividing the integers would turn 1/3 into 0.
double to_double(NXRational q) { return static_cast<double>(q.num) / q.den; }

TEST(CspTest, LumaCoefficientsByMatrix)
{
    struct Case {
        int id;
        double r, g, b;
    };
    // Apart from the RGB row, where each weight is 1, the three weights add up to 1.
    const Case cases[] = {
        {NXCOL_SPC_RGB, 1, 1, 1},
        {NXCOL_SPC_BT709, 0.2126, 0.7152, 0.0722},
        {NXCOL_SPC_FCC, 0.30, 0.59, 0.11},
        {NXCOL_SPC_BT470BG, 0.299, 0.587, 0.114},
        {NXCOL_SPC_SMPTE170M, 0.299, 0.587, 0.114},
        {NXCOL_SPC_SMPTE240M, 0.212, 0.701, 0.087},
        {NXCOL_SPC_YCGCO, 0.25, 0.5, 0.25},
        {NXCOL_SPC_BT2020_NCL, 0.2627, 0.6780, 0.0593},
        {NXCOL_SPC_BT2020_CL, 0.2627, 0.6780, 0.0593},
    };
    for (const Case &c : cases) {
        const NXLumaCoefficients *l = nx_csp_luma_coeffs_from_csp(c.id);
        // ASSERT rather than EXPECT, because the next lines dereference the pointer.
        ASSERT_NE(l, nullptr) << c.id;
        // The weights are stored over a denominator of 100000, so 0.2126 is 21260/100000.
        EXPECT_EQ(l->cr.den, 100000);
        EXPECT_DOUBLE_EQ(to_double(l->cr), c.r) << c.id;
        EXPECT_DOUBLE_EQ(to_double(l->cg), c.g) << c.id;
        EXPECT_DOUBLE_EQ(to_double(l->cb), c.b) << c.id;
    }
    // Includes gaps between valid ids as well as values below and above the range.
    for (int id : {-1, 2, 3, 11, 17, 18, 1000})
        EXPECT_EQ(nx_csp_luma_coeffs_from_csp(id), nullptr) << id;
}

TEST(CspTest, PrimariesAndWhitePointsById)
{
    const NXColorPrimariesDesc *bt709 = nx_csp_primaries_desc_from_id(NXCOL_PRI_BT709);
    ASSERT_NE(bt709, nullptr);
    EXPECT_DOUBLE_EQ(to_double(bt709->wp.x), 0.3127);
    EXPECT_DOUBLE_EQ(to_double(bt709->wp.y), 0.3290);
    EXPECT_DOUBLE_EQ(to_double(bt709->prim.r.x), 0.640);
    EXPECT_DOUBLE_EQ(to_double(bt709->prim.g.y), 0.600);
    EXPECT_DOUBLE_EQ(to_double(bt709->prim.b.y), 0.060);

    const NXColorPrimariesDesc *bt2020 = nx_csp_primaries_desc_from_id(NXCOL_PRI_BT2020);
    ASSERT_NE(bt2020, nullptr);
    EXPECT_DOUBLE_EQ(to_double(bt2020->prim.r.x), 0.708);
    EXPECT_DOUBLE_EQ(to_double(bt2020->prim.g.y), 0.797);

    const NXColorPrimariesDesc *film = nx_csp_primaries_desc_from_id(NXCOL_PRI_FILM);
    ASSERT_NE(film, nullptr);
    EXPECT_DOUBLE_EQ(to_double(film->wp.x), 0.310); // illuminant C
    EXPECT_DOUBLE_EQ(to_double(film->wp.y), 0.316);

    const NXColorPrimariesDesc *dci = nx_csp_primaries_desc_from_id(NXCOL_PRI_SMPTE431);
    ASSERT_NE(dci, nullptr);
    EXPECT_DOUBLE_EQ(to_double(dci->wp.y), 0.351);

    const NXColorPrimariesDesc *xyz = nx_csp_primaries_desc_from_id(NXCOL_PRI_SMPTE428);
    ASSERT_NE(xyz, nullptr);
    // One third has no exact form over 100000, so this white point has its own denominator, and
    // the fraction is compared by its parts.
    EXPECT_EQ(xyz->wp.x.num, 1);
    EXPECT_EQ(xyz->wp.x.den, 3);
    EXPECT_EQ(xyz->wp.y.den, 3);

    const NXColorPrimariesDesc *vgamut = nx_csp_primaries_desc_from_id(NXCOL_PRI_V_GAMUT);
    ASSERT_NE(vgamut, nullptr);
    // A blue primary may lie below zero, here at -0.02999, so numerators have to stay signed.
    EXPECT_EQ(vgamut->prim.b.y.num, -2999);
    EXPECT_EQ(vgamut->prim.b.y.den, 100000);

    // Ids inside the range but without an entry must give null, not an empty descriptor.
    for (int id : {-1, 0, 2, 3, 13, 21, 23, 255, 257})
        EXPECT_EQ(nx_csp_primaries_desc_from_id(id), nullptr) << id;
    // This id lies beyond the gap covered by 13 and 21 above, so a lookup that stopped at the gap
    // would miss it.
    EXPECT_NE(nx_csp_primaries_desc_from_id(NXCOL_PRI_EBU3213), nullptr);
}

// Takes the descriptor by value, so the pointers below refer to the local copy and the library's
// own table stays untouched. Adding to a numerator is the same step for each coordinate only while
// the denominators agree, which rules out the SMPTE 428 entry with its thirds.
NXColorPrimariesDesc shifted(NXColorPrimariesDesc d, int delta)
{
    NXRational *c[] = {&d.wp.x,     &d.wp.y,     &d.prim.r.x, &d.prim.r.y,
                       &d.prim.g.x, &d.prim.g.y, &d.prim.b.x, &d.prim.b.y};
    for (NXRational *q : c)
        q->num += delta; // every entry is over 100000
    return d;
}

TEST(CspTest, PrimariesIdFromDescription)
{
    EXPECT_EQ(nx_csp_primaries_id_from_desc(nx_csp_primaries_desc_from_id(NXCOL_PRI_BT470BG)),
              NXCOL_PRI_BT470BG);
    // Rows 6 and 7 are identical; the first wins.
    EXPECT_EQ(nx_csp_primaries_id_from_desc(nx_csp_primaries_desc_from_id(NXCOL_PRI_SMPTE240M)),
              NXCOL_PRI_SMPTE170M);
    // The white point in thirds has to survive the comparison too.
    EXPECT_EQ(nx_csp_primaries_id_from_desc(nx_csp_primaries_desc_from_id(NXCOL_PRI_SMPTE428)),
              NXCOL_PRI_SMPTE428);
    const NXColorPrimariesDesc bt709 = *nx_csp_primaries_desc_from_id(NXCOL_PRI_BT709);
    // A delta of 10 moves each coordinate by 0.0001, or 0.0008 over all eight, and must still
    // match. A delta of 20 moves them by 0.0002, or 0.0016 together, and must not. The tolerance
    // has to lie between the two.
    NXColorPrimariesDesc near = shifted(bt709, 10);
    EXPECT_EQ(nx_csp_primaries_id_from_desc(&near), NXCOL_PRI_BT709);
    NXColorPrimariesDesc far = shifted(bt709, 20);
    EXPECT_EQ(nx_csp_primaries_id_from_desc(&far), NXCOL_PRI_UNSPECIFIED);
    // V-Gamut is not searched.
    EXPECT_EQ(nx_csp_primaries_id_from_desc(nx_csp_primaries_desc_from_id(NXCOL_PRI_V_GAMUT)),
              NXCOL_PRI_UNSPECIFIED);
}

TEST(CspTest, ApproximateGammas)
{
    struct Case {
        int id;
        double trc, eotf;
    };
    // The two columns differ only for the BT.709 and BT.2020 rows, where the display gamma is not
    // the plain inverse of the camera curve. A 0 means that no single gamma is offered, which
    // covers PQ, HLG and unknown ids alike.
    const Case cases[] = {
        {NXCOL_TRC_BT709, 2.2, 1.961},    {NXCOL_TRC_GAMMA22, 2.2, 2.2},
        {NXCOL_TRC_GAMMA28, 2.8, 2.8},    {NXCOL_TRC_LINEAR, 1.0, 1.0},
        {NXCOL_TRC_IEC61966_2_1, 2.2, 2.2}, {NXCOL_TRC_BT2020_12, 2.2, 1.961},
        {NXCOL_TRC_SMPTE428, 2.6, 2.6},   {NXCOL_TRC_V_LOG, 2.2, 2.2},
        {NXCOL_TRC_SMPTE2084, 0, 0},      {NXCOL_TRC_ARIB_STD_B67, 0, 0},
        {NXCOL_TRC_UNSPECIFIED, 0, 0},    {19, 0, 0},
        {-1, 0, 0},                       {257, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(nx_csp_approximate_trc_gamma(c.id), c.trc) << c.id;
        EXPECT_EQ(nx_csp_approximate_eotf_gamma(c.id), c.eotf) << c.id;
    }
}

std::vector<int> curve_ids()
{
    std::vector<int> ids;
    for (int id = 0; id < NXCOL_TRC_NB; id++)
        if (nx_csp_trc_func_from_id(id))
            ids.push_back(id);
    // V-Log's id lies outside the range the loop scans, so it is added by hand. If the loop
    // reached it, it would appear twice and the comparison with the expected list would fail.
    ids.push_back(NXCOL_TRC_V_LOG);
    return ids;
}

TEST(CspTest, CurvesExistForTheRightIds)
{
    const std::vector<int> expected = {1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                       NXCOL_TRC_V_LOG};
    EXPECT_EQ(curve_ids(), expected);
    // Both directions must be missing together, so a caller that finds a curve can count on its
    // inverse.
    for (int id : {0, 2, 3, 19, 255, 257, -1}) {
        EXPECT_EQ(nx_csp_trc_func_from_id(id), nullptr) << id;
        EXPECT_EQ(nx_csp_itrc_func_from_id(id), nullptr) << id;
    }
}

// Every curve takes every signal in [0,1] back to itself through its inverse.
TEST(CspTest, EachCurveInvertsItsInverse)
{
    for (int id : curve_ids()) {
        const nx_csp_trc_function trc = nx_csp_trc_func_from_id(id);
        const nx_csp_trc_function itrc = nx_csp_itrc_func_from_id(id);
        ASSERT_NE(itrc, nullptr) << id;
        for (int i = 0; i <= 1000; i++) {
            const double e = i / 1000.0;
            // Goes from signal to light and back. This order works for the log curves over the
            // whole range: signal 0 gives the floor, and the floor gives 0 again.
            EXPECT_NEAR(trc(itrc(e)), e, 1e-6) << "id " << id << " signal " << e;
        }
    }
}

// And the other way round wherever the curve is one-to-one: the log curves
// have a floor, PQ is in cd/m^2.
TEST(CspTest, EachInverseInvertsItsCurve)
{
    for (int id : curve_ids()) {
        const nx_csp_trc_function trc = nx_csp_trc_func_from_id(id);
        const nx_csp_trc_function itrc = nx_csp_itrc_func_from_id(id);
        // Below its floor a log curve returns 0 for different light values, so no inverse can
        // recover them. The floors are 0.01 and about 0.00316, and the second start, 0.0032, sits
        // just above.
        const double lo = id == NXCOL_TRC_LOG ? 0.01 : id == NXCOL_TRC_LOG_SQRT ? 0.0032 : 0.0;
        // PQ takes light from 0 to 10000 cd/m^2, so both the inputs and the tolerance are scaled,
        // the latter to 0.01.
        const double scale = id == NXCOL_TRC_SMPTE2084 ? 10000.0 : 1.0;
        for (int i = 0; i <= 1000; i++) {
            // Spreads 1001 points from the floor to full light; for the log curve, i = 500 gives
            // 0.01 + 0.99 * 0.5 = 0.505.
            const double l = (lo + (1.0 - lo) * i / 1000.0) * scale;
            EXPECT_NEAR(itrc(trc(l)), l, 1e-6 * scale) << "id " << id << " light " << l;
        }
    }
}

TEST(CspTest, CurveLandmarks)
{
    const auto trc = [](int id) { return nx_csp_trc_func_from_id(id); };
    // The point where the BT.709 curve changes from its straight segment, 4.5 times the light, to
    // the power segment. The two checks that follow sit at the joint and just past it.
    const double b = 0.018053968510807;
    EXPECT_NEAR(trc(NXCOL_TRC_BT709)(b), 4.5 * b, 1e-12);
    EXPECT_NEAR(trc(NXCOL_TRC_BT709)(b + 1e-12), 4.5 * b, 1e-9); // continuous
    EXPECT_NEAR(trc(NXCOL_TRC_BT709)(1.0), 1.0, 1e-12);
    EXPECT_NEAR(trc(NXCOL_TRC_IEC61966_2_1)(1.0), 1.0, 1e-12);
    EXPECT_NEAR(trc(NXCOL_TRC_SMPTE2084)(10000.0), 1.0, 1e-12);
    EXPECT_NEAR(trc(NXCOL_TRC_SMPTE2084)(100.0), 0.508, 1e-3);
    // The HLG curve starts as a square root, sqrt(3 * L), and 1/12 is where that part ends:
    // sqrt(3/12) = 0.5.
    EXPECT_NEAR(trc(NXCOL_TRC_ARIB_STD_B67)(1.0 / 12.0), 0.5, 1e-12);
    EXPECT_NEAR(trc(NXCOL_TRC_ARIB_STD_B67)(1.0), 1.0, 1e-6);
    // The linear curve does not clamp negative light.
    EXPECT_EQ(trc(NXCOL_TRC_LINEAR)(-0.5), -0.5);

    // Odd extension below zero for the extended-gamut curves only.
    EXPECT_NEAR(trc(NXCOL_TRC_IEC61966_2_4)(-0.5), -trc(NXCOL_TRC_IEC61966_2_4)(0.5), 1e-12);
    // Only the sign is checked, because this curve scales its negative side differently and is no
    // mirror image. The round trip that follows covers the values.
    EXPECT_LT(trc(NXCOL_TRC_BT1361_ECG)(-0.5), 0.0);
    EXPECT_NEAR(nx_csp_itrc_func_from_id(NXCOL_TRC_BT1361_ECG)(
                    trc(NXCOL_TRC_BT1361_ECG)(-0.1)), -0.1, 1e-9);
    // The remaining curves tested here clamp negative light to 0.
    for (int id : {1, 4, 5, 7, 13, 16, 17, 18})
        EXPECT_EQ(trc(id)(-0.25), 0.0) << id;
    EXPECT_EQ(trc(NXCOL_TRC_LOG)(0.001), 0.0);
    // A signal below 0 returns the floor and not 0, which is why the round trips from light start
    // there.
    EXPECT_EQ(nx_csp_itrc_func_from_id(NXCOL_TRC_LOG)(-1.0), 0.01);
    EXPECT_EQ(nx_csp_itrc_func_from_id(NXCOL_TRC_LOG_SQRT)(-1.0), 0.00316227766);
}

TEST(CspTest, EotfsExistForTheRightIds)
{
    for (int id = -1; id <= 19; id++) {
        // Ids 9 and 10 are the log curves: they have a transfer curve but no display function, as
        // has V-Log below.
        const bool has = (id == 1 || (id >= 4 && id <= 8) || (id >= 11 && id <= 18));
        EXPECT_EQ(nx_csp_eotf_from_id(id) != nullptr, has) << id;
        EXPECT_EQ(nx_csp_eotf_inv_from_id(id) != nullptr, has) << id;
    }
    EXPECT_EQ(nx_csp_eotf_from_id(NXCOL_TRC_V_LOG), nullptr);
    EXPECT_NE(nx_csp_trc_func_from_id(NXCOL_TRC_V_LOG), nullptr);
}

TEST(CspTest, EotfsRoundTrip)
{
    // Pairs of display white and black level in cd/m^2. The nonzero black levels exercise the
    // functions that lift black.
    const double displays[][2] = {{100.0, 0.0}, {203.0, 0.1}, {1000.0, 0.005}};
    for (int id = 0; id < NXCOL_TRC_NB; id++) {
        const nx_csp_eotf_function eotf = nx_csp_eotf_from_id(id);
        const nx_csp_eotf_function inv = nx_csp_eotf_inv_from_id(id);
        // A missing inverse needs no check here, because the previous test shows that both come
        // and go together.
        if (!eotf)
            continue;
        for (const auto &d : displays) {
            for (int i = 1; i <= 20; i++) {
                const double e = i / 20.0;
                // The components differ on purpose: a function that mixes them, as HLG does
                // through luminance, would pass with a neutral colour even if it mixed them
                // wrongly.
                double rgb[3] = {e, e * 0.5, e * 0.25};
                eotf(d[0], d[1], rgb);
                // Both functions work in place, so the array holds light after the first call and
                // the signal again after this one.
                inv(d[0], d[1], rgb);
                EXPECT_NEAR(rgb[0], e, 1e-6) << "id " << id << " Lw " << d[0];
                EXPECT_NEAR(rgb[1], e * 0.5, 1e-6) << "id " << id << " Lw " << d[0];
                EXPECT_NEAR(rgb[2], e * 0.25, 1e-6) << "id " << id << " Lw " << d[0];
            }
        }
    }
}

TEST(CspTest, EotfEndpoints)
{
    double white[3] = {1, 1, 1};
    nx_csp_eotf_from_id(NXCOL_TRC_BT709)(100.0, 0.1, white);
    EXPECT_NEAR(white[0], 100.0, 1e-9);
    double black[3] = {0, 0, 0};
    nx_csp_eotf_from_id(NXCOL_TRC_BT709)(100.0, 0.1, black);
    EXPECT_NEAR(black[0], 0.1, 1e-9);

    double grey[3] = {0.5, 0.5, 0.5};
    nx_csp_eotf_from_id(NXCOL_TRC_GAMMA22)(200.0, 0.0, grey);
    // About 43.5 cd/m^2.
    EXPECT_NEAR(grey[0], 200.0 * pow(0.5, 2.2), 1e-9);

    // PQ ignores the display.
    double pq[3] = {1.0, 0.0, 0.5};
    nx_csp_eotf_from_id(NXCOL_TRC_SMPTE2084)(100.0, 50.0, pq);
    // A full signal gives 10000 although the display white passed in is 100, and the zero signal
    // gives 0 despite a black level of 50.
    EXPECT_NEAR(pq[0], 10000.0, 1e-6);
    EXPECT_EQ(pq[1], 0.0);

    // SMPTE 428 weighs the components.
    double xyz[3] = {1, 1, 1};
    nx_csp_eotf_from_id(NXCOL_TRC_SMPTE428)(48.0, 0.0, xyz);
    // The second component has weight 1 and the result is 52.37 even though the white passed in is
    // 48. The first component comes to about 46.85 for the same signal.
    EXPECT_NEAR(xyz[1], 52.37, 1e-9);
    EXPECT_NEAR(xyz[0], 0.8945833333333333 * 52.37, 1e-9);
}

TEST(CspTest, HlgSystemGamma)
{
    // A neutral signal of 0.75 has a scene light of Y; peak 1000 applies
    // gamma 1.2, peak 100 is clamped to gamma 1.0.
    const double y = nx_csp_itrc_func_from_id(NXCOL_TRC_ARIB_STD_B67)(0.75);
    const nx_csp_eotf_function eotf = nx_csp_eotf_from_id(NXCOL_TRC_ARIB_STD_B67);
    double a[3] = {0.75, 0.75, 0.75};
    eotf(1000.0, 0.0, a);
    // With equal components the luminance equals each of them, so the luminance-based gamma
    // reduces to a plain power: 1000 * 0.265^1.2 is about 203 cd/m^2.
    EXPECT_NEAR(a[1], 1000.0 * pow(y, 1.2), 1e-6);
    double b[3] = {0.75, 0.75, 0.75};
    eotf(100.0, 0.0, b);
    // The BT.2100 formula 1.2 + 0.42 * log10(Lw / 1000) would give 0.78 at a peak of 100; the
    // clamp to 1.0 leaves the light linear, about 26.5.
    EXPECT_NEAR(b[1], 100.0 * y, 1e-9);
    double black[3] = {0, 0, 0};
    eotf(1000.0, 0.0, black);
    EXPECT_EQ(black[0], 0.0);
}

}  // namespace

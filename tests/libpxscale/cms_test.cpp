/*
 * Checks the mapping between two sets of colour properties: when it counts as an identity, the PQ
 * and tone curves behind it, and the lookup tables filled from it. A typical test builds
 * parameters from a source, a destination and an intent, fills a small table and compares chosen
 * entries with values known by other means. Table entries are 16-bit triplets with 65534 as full
 * scale. In tables indexed by RGB, red varies fastest, so node (r, g, b) of a table with n nodes a
 * side is at (b * n + g) * n + r.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/csp.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixfmt.h"
#include "libpxscale/cms.h"
#include "libpxscale/cms_tone.h"
#include "libpxscale/csp_math.h"
#include "libpxscale/pxscale.h"
#include "tests/libpxscale/colour_props.h"

namespace {

using pxs_test::colour_props;
using pxs_test::map_params;

// The intent values double as indices into IdentityCase::want, so they have to stay 0 to 3 in the
// order perceptual, relative, saturation, absolute.
constexpr int kIntents[] = {PXS_INTENT_PERCEPTUAL, PXS_INTENT_RELATIVE_COLORIMETRIC,
                            PXS_INTENT_SATURATION, PXS_INTENT_ABSOLUTE_COLORIMETRIC};

// The reference display of these tests: black at 0 and peak at 203 cd/m^2.
PXColorProps sdr709() { return colour_props(NXCOL_PRI_BT709, NXCOL_TRC_BT709, 0, 203); }

// BT.2020 primaries tagged with a mastering display of BT.709 primaries.
PXColorProps bt2020_with_709_display()
{
    // Just the chromaticity coordinates are replaced. The primaries id stays BT.2020, so the
    // signal's primaries and the display's gamut differ.
    PXColorProps p = colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_BT709, 0, 203);
    std::memcpy(p.primaries_xy, sdr709().primaries_xy, sizeof(p.primaries_xy));
    return p;
}

struct IdentityCase {
    const char *name;
    PXColorProps src, dst;
    // Expected answer per intent: perceptual, relative, saturation, absolute.
    int want[4];
};

std::vector<IdentityCase> identity_cases()
{
    const PXColorProps a = sdr709();
    PXColorProps brighter = a;
    // Luminances are fractions of numerator and denominator: {300, 1} is 300 cd/m^2 and the {1,
    // 100} below is 0.01.
    brighter.max_luminance = {300, 1};
    PXColorProps darker_black = a;
    darker_black.min_luminance = {1, 100};
    PXColorProps wide = colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_BT709, 0, 203);
    PXColorProps hdr_scene = a;
    // The scene peak describes the content and not the display, so it must not turn an identity
    // into a mapping.
    hdr_scene.scene_peak = {1000, 1};
    return {
        {"Equal", a, a, {1, 1, 1, 1}},
        {"SceneValuesIgnored", hdr_scene, a, {1, 1, 1, 1}},
        {"OtherTransfer", a, colour_props(NXCOL_PRI_BT709, NXCOL_TRC_IEC61966_2_1, 0, 203),
         {0, 0, 0, 0}},
        {"OtherPrimaries", a, wide, {0, 0, 0, 0}},
        {"OtherPeak", a, brighter, {0, 0, 0, 0}},
        {"OtherBlack", a, darker_black, {0, 0, 0, 0}},
        // Same primaries id, narrower display gamut on the source side: only
        // the colorimetric intents can pass it through.
        {"NarrowDisplayIntoWide", bt2020_with_709_display(), wide, {0, 1, 0, 1}},
        {"WideIntoNarrowDisplay", wide, bt2020_with_709_display(), {0, 0, 0, 0}},
    };
}

class ColorMapIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(ColorMapIdentity, PerIntent)
{
    const IdentityCase &c = GetParam();
    for (int intent : kIntents) {
        const PXColorMapParams p = map_params(c.src, c.dst, intent);
        // Compared as a number, so the function has to return exactly 0 or 1 and not just some
        // non-zero value.
        EXPECT_EQ(c.want[intent], pxs_color_map_is_identity(&p)) << "intent " << intent;
    }
}

INSTANTIATE_TEST_SUITE_P(Cms, ColorMapIdentity, testing::ValuesIn(identity_cases()),
                         [](const testing::TestParamInfo<IdentityCase> &i) {
                             // gtest builds the test name from this string, so case names must be
                             // unique and hold no spaces or punctuation.
                             return std::string(i.param.name);
                         });

TEST(Cms, UnknownIntentIsNoIdentityAndFailsTheFill)
{
    // 4 is one past the last intent and -1 below checks the other side. Source and destination are
    // equal, so the intent alone causes the refusal.
    PXColorMapParams p = map_params(sdr709(), sdr709(), 4);
    EXPECT_EQ(0, pxs_color_map_is_identity(&p));
    // The fill pattern shows that a refused call writes nothing. Two nodes a side need 2 * 2 * 2
    // entries of three values.
    std::vector<uint16_t> t(2 * 2 * 2 * 3, 0x5a5a);
    EXPECT_EQ(-22, pxs_color_map_fill_static(reinterpret_cast<uint16_t(*)[3]>(t.data()), 2, &p));
    p.intent = -1;
    EXPECT_EQ(-22, pxs_color_map_fill_static(reinterpret_cast<uint16_t(*)[3]>(t.data()), 2, &p));
    for (uint16_t v : t)
        EXPECT_EQ(0x5a5a, v);
}

TEST(Cms, PrimariesWithoutChromaticitiesAreRefused)
{
    // Reserved ids pass the support test but have nothing to map with.
    const PXColorMapParams p =
        map_params(colour_props(13, NXCOL_TRC_BT709, 0, 203), sdr709(), PXS_INTENT_RELATIVE_COLORIMETRIC);
    // Unlike a bad intent, this failure comes from the source primaries; the intent and the
    // destination are valid.
    std::vector<uint16_t> t(2 * 2 * 2 * 3);
    EXPECT_EQ(-22, pxs_color_map_fill_static(reinterpret_cast<uint16_t(*)[3]>(t.data()), 2, &p));
}

TEST(Cms, FailureToStartTheThreadPoolIsReturned)
{
    const PXColorMapParams p = map_params(sdr709(), colour_props(NXCOL_PRI_BT2020,
                                                                 NXCOL_TRC_BT709, 0, 203),
                                          PXS_INTENT_RELATIVE_COLORIMETRIC);
    std::vector<uint16_t> t(3 * 3 * 3 * 3, 0x5a5a);
    // The limit applies to the library's allocator as a whole and not just to this call.
    nx_max_alloc(16);  // the pool cannot allocate its state
    const int err = pxs_color_map_fill_static(reinterpret_cast<uint16_t(*)[3]>(t.data()), 3, &p);
    // Lifted before the first check, so that neither the checks nor later tests run under the
    // 16-byte limit. -12 is ENOMEM.
    nx_max_alloc(2147483647);
    EXPECT_EQ(-12, err);
    for (uint16_t v : t)
        EXPECT_EQ(0x5a5a, v);
}

TEST(Cms, PqCurveRoundTrips)
{
    // PQ codes from 0 to 1 cover 0 to 10000 cd/m^2, and codes outside are clamped: 2.0 decodes
    // like 1.0 and -1.0 like 0.
    EXPECT_EQ(0.0f, pxs_pq_decode(0.0f));
    EXPECT_NEAR(pxs_pq_decode(1.0f), 10000.0f, 0.01f);
    EXPECT_NEAR(pxs_pq_decode(2.0f), 10000.0f, 0.01f);
    EXPECT_EQ(0.0f, pxs_pq_decode(-1.0f));
    // The ratio gives a relative error, which suits values from 0.01 to 4000: the same 2e-4 allows
    // 0.8 cd/m^2 at the top and 0.000002 at the bottom.
    for (float nits : {0.01f, 0.1f, 1.0f, 100.0f, 203.0f, 1000.0f, 4000.0f})
        EXPECT_NEAR(pxs_pq_decode(pxs_pq_encode(nits)) / nits, 1.0f, 2e-4f) << nits;
    EXPECT_NEAR(pxs_pq_encode(10000.0f), 1.0f, 1e-6f);
    // 100 cd/m^2 sits just above the middle of the code range, which pins the shape of the curve
    // and not just its ends.
    EXPECT_NEAR(pxs_pq_encode(100.0f), 0.508078f, 1e-5f);
}

// A PQ source mastered at 4000 cd/m^2 shown on a 203 cd/m^2 BT.709 display.
PXColorMapParams hdr_to_sdr(int intent)
{
    return map_params(colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_SMPTE2084, 0, 4000), sdr709(),
                      intent);
}

TEST(Cms, PerceptualToneCurveKeepsBlackAndPeakWithTheKneeInside)
{
    // `b` and `c` are the destination's black and peak, `d` and `e` the source's. All are PQ
    // codes, since the tone curve works on those and not on cd/m^2.
    const float b = pxs_pq_encode(0), c = pxs_pq_encode(203);
    const float d = pxs_pq_encode(0), e = pxs_pq_encode(4000);
    PXToneCurve t;
    pxs_tone_curve_init(&t, PXS_INTENT_PERCEPTUAL, b, c, d, e, 0.0f);
    EXPECT_NEAR(pxs_tone_curve_map(&t, d), b, 1e-6f);
    EXPECT_NEAR(pxs_tone_curve_map(&t, e), c, 1e-6f);
    // The two parts of the curve meet at the knee, so its source position must map to its
    // destination position.
    EXPECT_NEAR(pxs_tone_curve_map(&t, t.knee_src), t.knee_dst, 1e-6f);
    // The knee stays between 10 % and 80 % of both ranges, which leaves a part of the curve on
    // either side of it.
    EXPECT_GE(t.knee_src, d + 0.1f * (e - d));
    EXPECT_LE(t.knee_src, d + 0.8f * (e - d));
    EXPECT_GE(t.knee_dst, b + 0.1f * (c - b));
    EXPECT_LE(t.knee_dst, b + 0.8f * (c - b));
    // Rising throughout, and never above the destination's peak.
    float last = -1.0f;
    // Samples the whole source range, both ends included. `last` starts below any code so that
    // black passes the strict comparison.
    for (int i = 0; i <= 1000; i++) {
        const float y = pxs_tone_curve_map(&t, d + (e - d) * i / 1000.0f);
        EXPECT_GT(y, last) << i;
        EXPECT_LE(y, c + 1e-6f) << i;
        last = y;
    }
}

TEST(Cms, ToneTableOfThePerceptualMapping)
{
    const PXColorMapParams p = hdr_to_sdr(PXS_INTENT_PERCEPTUAL);
    // Column 0 holds the mapped intensity and column 1 a chroma factor in which 32768 stands for
    // 1.
    uint16_t tone[257][2];
    pxs_color_map_fill_tone_table(tone, 257, &p);
    EXPECT_EQ(0, tone[0][0]);        // black to black
    EXPECT_EQ(65534, tone[256][0]);  // peak to peak
    for (int i = 1; i < 257; i++) {
        // Equal neighbours are allowed here, unlike in the curve test, because the entries are
        // rounded to integers.
        EXPECT_GE(tone[i][0], tone[i - 1][0]) << i;
        // Compressing the range never adds chroma.
        EXPECT_LE(tone[i][1], 32768) << i;
    }
}

TEST(Cms, RelativeToneTableIsTheIdentityForEqualRanges)
{
    // The displays differ in primaries but share transfer, black and peak, so the tone table has
    // nothing to change.
    const PXColorMapParams p = map_params(sdr709(), colour_props(NXCOL_PRI_BT2020,
                                                                 NXCOL_TRC_BT709, 0, 203),
                                          PXS_INTENT_RELATIVE_COLORIMETRIC);
    uint16_t tone[257][2];
    pxs_color_map_fill_tone_table(tone, 257, &p);
    for (int i = 0; i < 257; i++) {
        // The expected value is a straight ramp: i = 128 gives 128 * 65534 / 256 = 32767.
        EXPECT_NEAR(tone[i][0], std::min(i * 65534 / 256, 65535), 1) << i;
        EXPECT_EQ(32768, tone[i][1]) << i;
    }
}

// Linear BT.709 RGB to linear BT.2020 RGB, in double precision.
void bt709_to_bt2020(const double in[3], double out[3])
{
    // Each row adds up to 1, so equal R, G and B come out unchanged and white stays white.
    static const double m[3][3] = {{0.627403896, 0.329283039, 0.043313065},
                                   {0.069097289, 0.919540395, 0.011362316},
                                   {0.016391439, 0.088013308, 0.895595253}};
    for (int i = 0; i < 3; i++)
        out[i] = m[i][0] * in[0] + m[i][1] * in[1] + m[i][2] * in[2];
}

TEST(Cms, RelativeIntentLeavesInGamutColoursAlone)
{
    // Nine nodes a side put the samples at multiples of 1/8. With linear transfer on both sides a
    // table entry is just the matrix result times 65534. BT.709 lies inside BT.2020, so no colour
    // needs clipping.
    constexpr int n = 9;
    const PXColorMapParams p =
        map_params(colour_props(NXCOL_PRI_BT709, NXCOL_TRC_LINEAR, 0, 203),
                   colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_LINEAR, 0, 203),
                   PXS_INTENT_RELATIVE_COLORIMETRIC);
    std::vector<uint16_t> t(n * n * n * 3);
    auto *table = reinterpret_cast<uint16_t(*)[3]>(t.data());
    ASSERT_EQ(0, pxs_color_map_fill_static(table, n, &p));
    for (int b = 0; b < n; b++)
        for (int g = 0; g < n; g++)
            for (int r = 0; r < n; r++) {
                const double in[3] = {r / double(n - 1), g / double(n - 1), b / double(n - 1)};
                double want[3];
                bt709_to_bt2020(in, want);
                // Node (1, 2, 3) is entry (3 * 9 + 2) * 9 + 1 = 262.
                const uint16_t *got = table[(b * n + g) * n + r];
                for (int k = 0; k < 3; k++)
                    EXPECT_NEAR(got[k], want[k] * 65534, 20) << r << " " << g << " " << b;
            }
}

TEST(Cms, RelativeIntentSendsBlackAndBelowToBlack)
{
    // A source whose black is below the destination's.
    PXColorProps dst = sdr709();
    // Raises the destination's black to 0.1 cd/m^2 while the source's stays at 0. Entry 0 is
    // source black and must still be stored as 0, the bottom of the destination's range.
    dst.min_luminance = {1, 10};
    const PXColorMapParams p =
        map_params(sdr709(), dst, PXS_INTENT_RELATIVE_COLORIMETRIC);
    uint16_t t[2 * 2 * 2][3];
    ASSERT_EQ(0, pxs_color_map_fill_static(t, 2, &p));
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(0, t[0][k]);
}

TEST(Cms, SaturationIntentPutsPrimariesOnPrimaries)
{
    // With two nodes a side the table holds just the eight corners of the cube: black, the
    // primaries, their pairwise mixes and white.
    constexpr int n = 2;
    // BT.2020 primaries lie outside BT.709. This intent fits one gamut onto the other, so a full
    // source primary lands on the full destination primary and not on a clipped mixture.
    const PXColorMapParams p =
        map_params(colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_LINEAR, 0, 203),
                   colour_props(NXCOL_PRI_BT709, NXCOL_TRC_LINEAR, 0, 203),
                   PXS_INTENT_SATURATION);
    uint16_t t[n * n * n][3];
    ASSERT_EQ(0, pxs_color_map_fill_static(t, n, &p));
    // Full red is entry 1, full green entry n = 2 and full blue entry n * n = 4.
    for (int c = 0; c < 3; c++) {
        // Full red, green and blue of the source.
        const uint16_t *got = t[c == 0 ? 1 : c == 1 ? n : n * n];
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(got[k], k == c ? 65534 : 0, 100) << c << " " << k;
    }
    // The last entry has all three channels at full and must stay white.
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(t[n * n * n - 1][k], 65534, 100);
}

TEST(Cms, PerceptualTableMapsBlackToBlackAndKeepsGreysNeutral)
{
    constexpr int n = 5;
    const PXColorMapParams p = hdr_to_sdr(PXS_INTENT_PERCEPTUAL);
    uint16_t t[n * n * n][3];
    ASSERT_EQ(0, pxs_color_map_fill_static(t, n, &p));
    // PQ of 0 cd/m^2 is not quite 0 and its table decoding leaves a
    // millionth of a cd/m^2: far below one 8-bit code.
    for (int k = 0; k < 3; k++)
        EXPECT_LT(t[0][k], 32);
    uint16_t last = 0;
    // Walks the grey diagonal, where r = g = b = i gives entry 31 * i for n = 5. Black is left out
    // because it was checked above.
    for (int i = 1; i < n; i++) {
        const uint16_t *g = t[(i * n + i) * n + i];
        // Green is the reference for the other two. 64 is about a quarter of one 8-bit code, which
        // is 257 on this scale.
        EXPECT_NEAR(g[0], g[1], 64) << i;
        EXPECT_NEAR(g[2], g[1], 64) << i;
        EXPECT_GT(g[1], last) << i;
        last = g[1];
    }
}

TEST(Cms, DynamicTablesHoldIptAndItsInverse)
{
    // `n` is the side of the RGB table; `ni` and `nc` are the intensity and chroma sizes of the
    // output table, where intensity varies fastest. `nc` is odd so that neutral chroma falls on a
    // node: index 4 of 9.
    constexpr int n = 3, ni = 5, nc = 9;
    PXColorProps src = colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_SMPTE2084, 0, 1000);
    src.scene_peak = {800, 1};
    const PXColorMapParams p = map_params(src, sdr709(), PXS_INTENT_PERCEPTUAL);
    uint16_t a[n * n * n][3], b[nc * nc * ni][3];
    ASSERT_EQ(0, pxs_color_map_fill(a, b, n, ni, nc, &p));
    // Source black: the bottom of the intensity range, neutral chroma.
    EXPECT_EQ(0, a[0][0]);
    // Chroma is signed and stored around the middle of the range, so neutral is 65534 / 2 = 32767
    // and not 0.
    EXPECT_NEAR(a[0][1], 32767, 2);
    EXPECT_NEAR(a[0][2], 32767, 2);
    // White of a 1000 cd/m^2 display: near the top, neutral.
    const uint16_t *w = a[n * n * n - 1];
    EXPECT_GT(w[0], 60000);
    EXPECT_NEAR(w[1], 32767, 40);
    EXPECT_NEAR(w[2], 32767, 40);
    // Output table: neutral chroma (the middle of both axes) at the bottom
    // and top intensity gives destination black and white.
    const uint16_t *black = b[((nc / 2) * nc + nc / 2) * ni];
    // Black is entry (4 * 9 + 4) * 5 = 200, and white is four intensity steps on, at 204.
    const uint16_t *white = b[((nc / 2) * nc + nc / 2) * ni + ni - 1];
    for (int k = 0; k < 3; k++) {
        EXPECT_LT(black[k], 100) << k;
        EXPECT_GT(white[k], 65000) << k;
    }
}

// Chromaticity of a linear RGB colour of the given primaries.
void chromaticity(int prim, const uint16_t rgb[3], double *x, double *y)
{
    // Takes the colour to XYZ and divides by the sum, so the 65534 scale cancels out. The colour
    // must not be black, which would divide zero by zero.
    const PXMatrix3x3 m = pxs_csp_rgb_to_xyz(nx_csp_primaries_desc_from_id(prim));
    float v[3] = {float(rgb[0]), float(rgb[1]), float(rgb[2])};
    pxs_matrix3x3_apply(&m, v);
    *x = v[0] / (v[0] + v[1] + v[2]);
    *y = v[1] / (v[0] + v[1] + v[2]);
}

TEST(Cms, AbsoluteIntentKeepsTheSourceWhite)
{
    // DCI-P3 (DCI white) shown on Display P3 (D65 white): the relative
    // intent turns the source's grey into the display's grey, the absolute
    // intent keeps its DCI chromaticity.
    constexpr int n = 3;
    const NXColorPrimariesDesc *dci = nx_csp_primaries_desc_from_id(NXCOL_PRI_SMPTE431);
    const NXColorPrimariesDesc *d65 = nx_csp_primaries_desc_from_id(NXCOL_PRI_SMPTE432);
    // Pairs each intent with the white point its grey should have.
    const struct {
        int intent;
        const NXCIExy *white;
    } cases[] = {{PXS_INTENT_RELATIVE_COLORIMETRIC, &d65->wp},
                 {PXS_INTENT_ABSOLUTE_COLORIMETRIC, &dci->wp}};
    for (const auto &c : cases) {
        const PXColorMapParams p =
            map_params(colour_props(NXCOL_PRI_SMPTE431, NXCOL_TRC_LINEAR, 0, 203),
                       colour_props(NXCOL_PRI_SMPTE432, NXCOL_TRC_LINEAR, 0, 203), c.intent);
        uint16_t t[n * n * n][3];
        ASSERT_EQ(0, pxs_color_map_fill_static(t, n, &p));
        double x, y;
        // Entry 13, the centre of the 3 x 3 x 3 cube. At half level there is room for one channel
        // to rise above the others, which a tinted white at full level could not do without
        // clipping.
        chromaticity(NXCOL_PRI_SMPTE432, t[(1 * n + 1) * n + 1], &x, &y);  // grey 0.5
        EXPECT_NEAR(x, double(c.white->x.num) / c.white->x.den, 2e-3) << c.intent;
        // The two whites differ by about 0.001 in x but 0.02 in y, so this check tells the intents
        // apart.
        EXPECT_NEAR(y, double(c.white->y.num) / c.white->y.den, 2e-3) << c.intent;
    }
}

}  // namespace

/*
 * Checks the gains that mix input channels into output channels, and the samples that result from
 * them. Some tests have pxr_build_matrix fill a plain array and compare single gains. Others open
 * a context, so that the formats choose the limit and the mixing kernel, and then read its matrix
 * or coefficients or convert a few frames. Rates are equal on both sides throughout, so resampling
 * does not blur the expected samples. Rows are outputs and columns are inputs, in the channel
 * order of the layouts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libpxresample/rematrix.h"
#include "tests/libpxresample/pxr_test_util.h"
#include "tests/support/log_capture.h"

namespace {

constexpr double kR = 0.7071067811865476;
constexpr double kK = 1.224744871391589;

// The default matrix between two native layouts, rows of 64.
struct Matrix {
    // Starts at zero with a stride of 64, the same stride that is passed to the builder. at(4, 6)
    // reads element 4 * 64 + 6 = 262.
    std::vector<double> m = std::vector<double>(64 * 64, 0.0);
    int ret;
    // The defaults limit a row to a sum of 1 and drop the LFE. Tests that want the gains before
    // normalisation pass a large maxval such as 1e9.
    Matrix(uint64_t in_mask, uint64_t out_mask, double maxval = 1.0, double volume = 1.0,
           int encoding = 0, double clev = kR, double slev = kR, double lfe = 0)
    {
        NXChannelLayout in{}, out{};
        nx_channel_layout_from_mask(&in, in_mask);
        nx_channel_layout_from_mask(&out, out_mask);
        ret = pxr_build_matrix(&in, &out, clev, slev, lfe, maxval, volume, m.data(), 64, encoding,
                               nullptr);
    }
    double at(int o, int i) const { return m[size_t(o) * 64 + size_t(i)]; }
};

TEST(PXRematrix, FiveOneToStereoRowsAndKernel)
{
    for (uint64_t in : {NX_CH_LAYOUT_5POINT1_SIDE, NX_CH_LAYOUT_5POINT1}) {
        PXRPtr s = pxr_open(in, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_STEREO, NX_SAMPLE_FMT_S16,
                            48000);
        // The raw left row is 1 for FL and 0.7071 each for FC and the left surround, 2.4142 in
        // total. Dividing by that sum gives 0.4142 and 0.2929.
        ASSERT_TRUE(s);
        // FL FR FC LFE SL|BL SR|BR
        const double want_l[6] = {0.41421356, 0, 0.29289322, 0, 0.29289322, 0};
        const double want_r[6] = {0, 0.41421356, 0.29289322, 0, 0, 0.29289322};
        for (int i = 0; i < 6; i++) {
            EXPECT_NEAR(s->matrix[0][i], want_l[i], 1e-8) << i;
            EXPECT_NEAR(s->matrix[1][i], want_r[i], 1e-8) << i;
        }
        // Comparing the pointer shows that the dedicated six to two kernel was picked; the gains
        // alone would look the same with a general one.
        EXPECT_EQ(s->mix_any, pxr_mix_6to2_s16);
        EXPECT_EQ(s->internal_fmt, NX_SAMPLE_FMT_S16P);
    }
}

TEST(PXRematrix, FixedPointRowsSumToTheRoundedTotal)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_5POINT1_SIDE, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_STEREO,
                        NX_SAMPLE_FMT_S16, 48000);
    ASSERT_TRUE(s);
    const auto *c = reinterpret_cast<const int32_t *>(s->coeffs);
    for (int o = 0; o < 2; o++) {
        int sum = 0;
        for (int i = 0; i < 6; i++)
            sum += c[o * 6 + i];
        // 32768 is unity. The exact values are 13572.95 and twice 9597.52, which rounded one by
        // one make 13573 + 9598 + 9598 = 32769. The rounding error therefore has to be carried
        // along the row to hit the total.
        EXPECT_EQ(sum, 32768) << "row " << o;
    }
    // Channels that do not reach an output get no stray unit.
    EXPECT_EQ(c[0 * 6 + 1], 0);
    EXPECT_EQ(c[0 * 6 + 3], 0);
    EXPECT_EQ(c[0 * 6 + 5], 0);
    EXPECT_EQ(c[1 * 6 + 4], 0);
}

TEST(PXRematrix, FiveOneToStereoSamples)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_5POINT1_SIDE, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_STEREO,
                        NX_SAMPLE_FMT_S16, 48000);
    ASSERT_TRUE(s);
    const struct {
        int channel;
        int16_t l, r;
    } cases[] = {{0, 4142, 0}, {2, 2929, 2929}, {3, 0, 0}, {4, 2929, 0}, {5, 0, 2929}};
    // One channel sounds at a time at 10000, so each output is a single gain: 0.41421 gives 4142
    // and 0.29289 gives 2929. Channel 3, the LFE, must stay silent.
    for (const auto &c : cases) {
        int16_t in[4 * 6] = {};
        for (int k = 0; k < 4; k++)
            in[k * 6 + c.channel] = 10000;
        int16_t out[4 * 2] = {};
        const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in)};
        uint8_t *op[] = {reinterpret_cast<uint8_t *>(out)};
        ASSERT_EQ(pxr_convert(s.get(), op, 4, ip, 4), 4);
        // Indices 6 and 7 are the left and right samples of the last of the four frames.
        EXPECT_EQ(out[6], c.l) << "channel " << c.channel;
        EXPECT_EQ(out[7], c.r) << "channel " << c.channel;
    }
}

TEST(PXRematrix, DefaultMatrices)
{
    // Stereo to mono: normalised to 0.5 with a maximum of 1, kept at r with
    // the float maximum.
    Matrix a(NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_MONO);
    // The raw gains of 0.7071 sum to 1.4142, above the limit of 1, and are divided by that sum.
    EXPECT_DOUBLE_EQ(a.at(0, 0), 0.5);
    EXPECT_DOUBLE_EQ(a.at(0, 1), 0.5);
    Matrix b(NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_MONO, 2147483647);
    EXPECT_DOUBLE_EQ(b.at(0, 0), kR);
    EXPECT_DOUBLE_EQ(b.at(0, 1), kR);
    Matrix c(NX_CH_LAYOUT_MONO, NX_CH_LAYOUT_STEREO);
    EXPECT_DOUBLE_EQ(c.at(0, 0), kR);
    EXPECT_DOUBLE_EQ(c.at(1, 0), kR);
    // A lone FL is mono.
    LogCapture log;
    Matrix d(NX_CH_FRONT_LEFT, NX_CH_LAYOUT_STEREO);
    EXPECT_EQ(d.ret, 0);
    EXPECT_DOUBLE_EQ(d.at(0, 0), kR);
    EXPECT_DOUBLE_EQ(d.at(1, 0), kR);
    EXPECT_TRUE(log.contains("Treating 1 channels (FL) as mono")) << log.text();
    // 7.1 to 5.1(back): the sides fold into the backs with r.
    Matrix e(NX_CH_LAYOUT_7POINT1, NX_CH_LAYOUT_5POINT1, 1e9);
    // Inputs 4 and 5 are the back pair and 6 and 7 the side pair. Each side goes to the back
    // output on its own side, so the left back takes nothing from input 7.
    EXPECT_DOUBLE_EQ(e.at(4, 4), 1.0);
    EXPECT_DOUBLE_EQ(e.at(4, 6), kR);
    EXPECT_DOUBLE_EQ(e.at(5, 7), kR);
    EXPECT_DOUBLE_EQ(e.at(4, 7), 0.0);
}

TEST(PXRematrix, ProLogicTwoSigns)
{
    const double s = kR;
    // The surrounds enter the left output negated and the right one unchanged in sign. With
    // encoding 2 each surround reaches both outputs, at about 0.866 on its own side and 0.5 on the
    // other, whose squares add up to 1.
    Matrix m(NX_CH_LAYOUT_5POINT1_SIDE, NX_CH_LAYOUT_STEREO, 1e9, 1.0, 2);
    // FL FR FC LFE SL SR
    EXPECT_DOUBLE_EQ(m.at(0, 4), -s * kK);
    EXPECT_DOUBLE_EQ(m.at(0, 5), -s * kR);
    EXPECT_DOUBLE_EQ(m.at(1, 4), s * kR);
    EXPECT_DOUBLE_EQ(m.at(1, 5), s * kK);
    Matrix dolby(NX_CH_LAYOUT_5POINT1_SIDE, NX_CH_LAYOUT_STEREO, 1e9, 1.0, 1);
    // Encoding 1 gives a surround the same gain of 0.5 on its own side, without the larger factor
    // kK.
    EXPECT_DOUBLE_EQ(dolby.at(0, 4), -s * kR);
    EXPECT_DOUBLE_EQ(dolby.at(1, 5), s * kR);
}

TEST(PXRematrix, NegativeVolumeDividesByItsMagnitude)
{
    // The float maximum would otherwise make the gains enormous.
    for (double maxval : {1.0, 2147483647.0}) {
        Matrix plain(NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_MONO, 2147483647);
        Matrix m(NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_MONO, maxval, -2.0);
        // Both limits must give 0.7071 / 2 = 0.3536. Half of the normalised gain would be 0.25, so
        // with a negative volume the limit of 1 has no say.
        EXPECT_DOUBLE_EQ(m.at(0, 0), plain.at(0, 0) / 2) << maxval;
        EXPECT_DOUBLE_EQ(m.at(0, 1), plain.at(0, 1) / 2) << maxval;
    }
    Matrix up(NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_STEREO, 1.0, 3.0);
    // A positive volume is applied after normalisation, so the gain may exceed maxval: 1 becomes 3
    // although the limit is 1.
    EXPECT_DOUBLE_EQ(up.at(0, 0), 3.0);
}

TEST(PXRematrix, UnsupportedLayoutsAreRefused)
{
    LogCapture log;
    // A side left without its side right is half a pair, which is refused with -22, the value of
    // -EINVAL.
    Matrix half_pair(NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT | NX_CH_SIDE_LEFT, NX_CH_LAYOUT_STEREO);
    EXPECT_EQ(half_pair.ret, -22);
    EXPECT_TRUE(log.contains("Input channel layout '")) << log.text();
    Matrix no_front(NX_CH_LAYOUT_STEREO, NX_CH_LOW_FREQUENCY);
    EXPECT_EQ(no_front.ret, 0);  // LFE alone is treated as mono
    // The pair is complete here, but the layout has no front channel.
    Matrix side_only(NX_CH_SIDE_LEFT | NX_CH_SIDE_RIGHT, NX_CH_LAYOUT_STEREO);
    EXPECT_EQ(side_only.ret, -22);
}

TEST(PXRematrix, TwentyTwoTwoUsesTheFirstNine)
{
    LogCapture log;
    Matrix m(NX_CH_LAYOUT_22POINT2, NX_CH_LAYOUT_5POINT1, 1e9);
    EXPECT_EQ(m.ret, 0);
    EXPECT_TRUE(log.contains("Full-on remixing from 22.2 has not yet been implemented!"));
    for (int o = 0; o < 6; o++)
        for (int i = 9; i < 24; i++)
            EXPECT_EQ(m.at(o, i), 0.0) << o << " " << i;
}

TEST(PXRematrix, SilentOutputsAreZeroedAndUnitOnesCopied)
{
    // Stereo to 3.0: FL and FR pass, FC has no source.
    PXRPtr s = pxr_open(NX_CH_LAYOUT_STEREO, NX_SAMPLE_FMT_FLTP, 48000, NX_CH_LAYOUT_3POINT0,
                        NX_SAMPLE_FMT_FLTP, 48000);
    ASSERT_TRUE(s);
    // The outputs are filled with 9 beforehand, so a channel that the mixer skipped instead of
    // zeroing would be noticed. The inputs are multiples of 1/64, exact in float, which allows
    // comparing for equality.
    std::vector<float> l(40), r(40), ol(40, 9.f), or_(40, 9.f), oc(40, 9.f);
    for (int i = 0; i < 40; i++) {
        l[size_t(i)] = float(i) / 64;
        r[size_t(i)] = -float(i) / 64;
    }
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(l.data()),
                           reinterpret_cast<const uint8_t *>(r.data())};
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(ol.data()), reinterpret_cast<uint8_t *>(or_.data()),
                     reinterpret_cast<uint8_t *>(oc.data())};
    ASSERT_EQ(pxr_convert(s.get(), op, 40, ip, 40), 40);
    EXPECT_EQ(ol, l);
    EXPECT_EQ(or_, r);
    EXPECT_EQ(oc, std::vector<float>(40, 0.f));
}

TEST(PXRematrix, CustomMatrix)
{
    PXRPtr s = pxr_make(NX_CH_LAYOUT_STEREO, NX_SAMPLE_FMT_S16, 8000, NX_CH_LAYOUT_STEREO,
                        NX_SAMPLE_FMT_S16, 8000);
    ASSERT_TRUE(s);
    const double swap[] = {0, 1, 1, 0};
    // The matrix has to be set between pxr_make and pxr_init_context. Row 0 is {0, 1}, so the left
    // output takes the right input.
    ASSERT_EQ(pxr_set_matrix(s.get(), swap, 2), 0);
    ASSERT_EQ(pxr_init_context(s.get()), 0);
    EXPECT_NE(pxr_set_matrix(s.get(), swap, 2), 0);  // the pipeline exists
    int16_t in[] = {100, -7, 200, -8};
    int16_t out[4] = {};
    const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in)};
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(out)};
    ASSERT_EQ(pxr_convert(s.get(), op, 2, ip, 2), 2);
    // The first frame (100, -7) must come out as (-7, 100), so a gain of 1 loses nothing in the
    // fixed-point path.
    EXPECT_EQ(out[0], -7);
    EXPECT_EQ(out[1], 100);
    EXPECT_EQ(out[2], -8);
    EXPECT_EQ(out[3], 200);
    EXPECT_EQ(pxr_set_matrix(nullptr, swap, 2), -22);
}

}  // namespace

namespace {

// The maximum follows the formats: integer output or processing keeps rows
// at unity, float throughout keeps the plain gains.
TEST(PXRematrix, StereoToMonoByFormat)
{
    PXRPtr s16 = pxr_open(NX_CH_LAYOUT_STEREO, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_MONO,
                          NX_SAMPLE_FMT_S16, 48000);
    ASSERT_TRUE(s16);
    EXPECT_DOUBLE_EQ(s16->matrix[0][0], 0.5);
    EXPECT_DOUBLE_EQ(s16->matrix[0][1], 0.5);
    PXRPtr flt = pxr_open(NX_CH_LAYOUT_STEREO, NX_SAMPLE_FMT_FLT, 48000, NX_CH_LAYOUT_MONO,
                          NX_SAMPLE_FMT_FLT, 48000);
    ASSERT_TRUE(flt);
    EXPECT_NEAR(flt->matrix[0][0], 0.70710678, 1e-8);
    EXPECT_NEAR(flt->matrix[0][1], 0.70710678, 1e-8);
    // Each output has one source, so a row sums to 0.7071. That is below 1 and stays as it is even
    // with integer samples.
    PXRPtr up = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_STEREO,
                         NX_SAMPLE_FMT_S16, 48000);
    ASSERT_TRUE(up);
    EXPECT_NEAR(up->matrix[0][0], 0.70710678, 1e-8);
    EXPECT_NEAR(up->matrix[1][0], 0.70710678, 1e-8);
}

}  // namespace

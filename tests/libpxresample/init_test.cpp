/*
 * Tests what pxr_init_context settles before audio flows: the internal sample format, the settings
 * it refuses and the stages it builds. Two tables drive parameterized tests, one for successful
 * opens and one for refusals with -22. pxr_make yields a configured context that still has to be
 * initialized, which lets a test change fields or options first, while pxr_open yields an
 * initialized one. The other tests look at timestamp options, the order of resampling and mixing,
 * and a second init on the same context.
 */
#include <gtest/gtest.h>

#include <string>

#include "libnxutil/error.h"
#include "tests/libpxresample/pxr_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// A conversion and the internal format it should settle on. opts is an option string, or null for
// none.
struct FmtCase {
    const char *name;
    NXSampleFormat in, out;
    int in_rate, out_rate;
    uint64_t in_mask, out_mask;
    const char *opts;
    NXSampleFormat want;
};

// s16 input stays in s16p for s16 output, and for float output while rates and layouts match;
// float output with mixing or a rate change moves it to fltp. The dbl and s64 sources go to dblp.
// Two rows override the choice: flags=res turns s32p into fltp, and tsf names the format outright.
const FmtCase kFmtCases[] = {
    {"s16_s16_layouts", NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_S16, 48000, 48000, NX_CH_LAYOUT_5POINT1, NX_CH_LAYOUT_STEREO, nullptr, NX_SAMPLE_FMT_S16P},
    {"u8_s16_rates", NX_SAMPLE_FMT_U8, NX_SAMPLE_FMT_S16, 44100, 48000, NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_STEREO, nullptr, NX_SAMPLE_FMT_S16P},
    {"s16_flt_plain", NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLT, 48000, 48000, NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_STEREO, nullptr, NX_SAMPLE_FMT_S16P},
    {"s16_flt_remix", NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLT, 48000, 48000, NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_MONO, nullptr, NX_SAMPLE_FMT_FLTP},
    {"s16_s16_rates", NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_FLT, 44100, 48000, NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_STEREO, nullptr, NX_SAMPLE_FMT_FLTP},
    {"s32_s32p", NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S32P, 48000, 48000, NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_STEREO, nullptr, NX_SAMPLE_FMT_S32P},
    {"s32_s32p_forced", NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_S32P, 48000, 48000, NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_STEREO, "flags=res", NX_SAMPLE_FMT_FLTP},
    {"dbl", NX_SAMPLE_FMT_DBL, NX_SAMPLE_FMT_S16, 48000, 48000, NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_STEREO, nullptr, NX_SAMPLE_FMT_DBLP},
    {"s64", NX_SAMPLE_FMT_S64, NX_SAMPLE_FMT_FLT, 44100, 48000, NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_STEREO, nullptr, NX_SAMPLE_FMT_DBLP},
    {"s64p_forced_equal", NX_SAMPLE_FMT_S64, NX_SAMPLE_FMT_S64, 48000, 48000, NX_CH_LAYOUT_STEREO, NX_CH_LAYOUT_STEREO, "tsf=s64p", NX_SAMPLE_FMT_S64P},
};

class PXRInternalFormat : public ::testing::TestWithParam<FmtCase> {};

TEST_P(PXRInternalFormat, Chosen)
{
    const FmtCase &c = GetParam();
    PXRPtr s = pxr_open(c.in_mask, c.in, c.in_rate, c.out_mask, c.out, c.out_rate, c.opts);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->internal_fmt, c.want);
    EXPECT_TRUE(pxr_is_initialized(s.get()));
}

INSTANTIATE_TEST_SUITE_P(Table, PXRInternalFormat, ::testing::ValuesIn(kFmtCases),
                         [](const ::testing::TestParamInfo<FmtCase> &i) { return std::string(i.param.name); });

// A setup that init must refuse. The input layout is stereo in each case, so out_mask decides
// whether mixing is needed.
struct ErrCase {
    const char *name;
    NXSampleFormat in;
    int in_rate, out_rate;
    uint64_t out_mask;
    const char *opts;
    const char *message;  // null: refused without a fixed text
};

// The s64p rows show that this internal format is refused with resampling, mixing, a volume change
// or dither. 33 output bits exceed the 32 that s32 holds.
const ErrCase kErrCases[] = {
    {"soxr", NX_SAMPLE_FMT_S16, 44100, 48000, NX_CH_LAYOUT_STEREO, "resampler=soxr", "Requested resampling engine is unavailable\n"},
    {"no_input_format", NX_SAMPLE_FMT_NONE, 48000, 48000, NX_CH_LAYOUT_STEREO, nullptr, "Requested input sample format -1 is invalid\n"},
    {"zero_rate", NX_SAMPLE_FMT_S16, 0, 48000, NX_CH_LAYOUT_STEREO, nullptr, "Requested input sample rate 0 is invalid\n"},
    {"u8p_internal", NX_SAMPLE_FMT_S16, 48000, 48000, NX_CH_LAYOUT_STEREO, "tsf=u8p", "Requested sample format u8p is not supported internally, s16p/s32p/s64p/fltp/dblp are supported\n"},
    {"s64p_resampling", NX_SAMPLE_FMT_S16, 44100, 48000, NX_CH_LAYOUT_STEREO, "tsf=s64p", "Resampling only supported with internal s16p/s32p/fltp/dblp\n"},
    {"s64p_remix", NX_SAMPLE_FMT_S16, 48000, 48000, NX_CH_LAYOUT_MONO, "tsf=s64p", nullptr},
    {"s64p_volume", NX_SAMPLE_FMT_S16, 48000, 48000, NX_CH_LAYOUT_STEREO, "tsf=s64p:rmvol=0.5", nullptr},
    {"s64p_dither", NX_SAMPLE_FMT_S64, 48000, 48000, NX_CH_LAYOUT_STEREO, "tsf=s64p:osf=s16:dither_method=triangular", nullptr},
    {"wide_output_bits", NX_SAMPLE_FMT_FLT, 48000, 48000, NX_CH_LAYOUT_STEREO, "osf=s32:output_sample_bits=33", nullptr},
};

class PXRInitErrors : public ::testing::TestWithParam<ErrCase> {};

TEST_P(PXRInitErrors, Refused)
{
    const ErrCase &c = GetParam();
    // pxr_make gets valid rates of 48000. The rates of the case go straight into the fields
    // afterwards, so that refusing them, such as the 0 of zero_rate, is left to init.
    PXRPtr s = pxr_make(NX_CH_LAYOUT_STEREO, c.in, 48000, c.out_mask, NX_SAMPLE_FMT_S16, 48000,
                        c.opts);
    ASSERT_TRUE(s);
    s->in_sample_rate = c.in_rate;
    s->out_sample_rate = c.out_rate;
    LogCapture log;
    EXPECT_EQ(pxr_init_context(s.get()), -22);
    if (c.message) {
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
    EXPECT_FALSE(pxr_is_initialized(s.get()));
    // A context whose init failed must be turned away by the conversion too, even with no buffers
    // and zero counts.
    EXPECT_EQ(pxr_convert(s.get(), nullptr, 0, nullptr, 0), -22);
    EXPECT_TRUE(log.contains("Context has not been initialized\n"));
}

INSTANTIATE_TEST_SUITE_P(Table, PXRInitErrors, ::testing::ValuesIn(kErrCases),
                         [](const ::testing::TestParamInfo<ErrCase> &i) { return std::string(i.param.name); });

TEST(PXRInit, FirstPtsTurnsOnHardCompensation)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_STEREO, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_STEREO,
                        NX_SAMPLE_FMT_S16, 48000, "first_pts=0");
    ASSERT_TRUE(s);
    // Setting first_pts alone changes two other options: async goes from its default 0 to 1 and
    // min_comp from FLT_MAX to 0.001. The output clock starts at the given 0.
    EXPECT_EQ(s->async, 1.0f);
    EXPECT_EQ(s->min_comp, 0.001f);
    EXPECT_EQ(s->out_pts, 0);
    EXPECT_EQ(s->first_out_pts, 0);
    PXRPtr t = pxr_open(NX_CH_LAYOUT_STEREO, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_STEREO,
                        NX_SAMPLE_FMT_S16, 48000, "async=1000");
    ASSERT_TRUE(t);
    // An async of 1000 is taken as samples per second and becomes a fraction of the rate: 1000 /
    // 48000 is about 0.0208.
    EXPECT_EQ(t->max_soft_comp, float(1000.0 / 48000));
}

TEST(PXRInit, StagesAndOrder)
{
    PXRPtr plain = pxr_open(NX_CH_LAYOUT_STEREO, NX_SAMPLE_FMT_S16, 48000, NX_CH_LAYOUT_STEREO,
                            NX_SAMPLE_FMT_FLT, 48000);
    ASSERT_TRUE(plain);
    // With the same rate and layout, one converter goes straight from input to output format, so
    // there is neither a separate input converter nor a resampler.
    EXPECT_TRUE(plain->full_converter);
    EXPECT_FALSE(plain->in_converter);
    EXPECT_FALSE(plain->resample);
    const int map[] = {1, 0};
    EXPECT_EQ(pxr_set_channel_mapping(plain.get(), map), 0);

    PXRPtr up = pxr_open(NX_CH_LAYOUT_STEREO, NX_SAMPLE_FMT_FLT, 44100, NX_CH_LAYOUT_5POINT1,
                         NX_SAMPLE_FMT_FLT, 48000);
    ASSERT_TRUE(up);
    // The channels grow from 2 to 6 here and the rate by about 1.09, and mixing comes first. In
    // the next context the channel count stays at 2 while the rate grows sixfold, and resampling
    // comes first.
    EXPECT_EQ(up->resample_before_rematrix, 0);
    EXPECT_TRUE(up->need_rematrix);
    PXRPtr fast = pxr_open(NX_CH_LAYOUT_STEREO, NX_SAMPLE_FMT_FLT, 8000, NX_CH_LAYOUT_STEREO,
                           NX_SAMPLE_FMT_FLT, 48000);
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->resample_before_rematrix, 1);

    // Closing ends the initialized state but keeps the object, unlike pxr_free_context, so init
    // can run on it again.
    pxr_close_context(up.get());
    EXPECT_FALSE(pxr_is_initialized(up.get()));
    EXPECT_EQ(pxr_init_context(up.get()), 0);  // options survive a close
}

TEST(PXRInit, UnspecifiedLayoutNeedsACustomMatrix)
{
    PXRPtr s = pxr_make(NX_CH_LAYOUT_STEREO, NX_SAMPLE_FMT_FLT, 48000, NX_CH_LAYOUT_STEREO,
                        NX_SAMPLE_FMT_FLT, 48000);
    ASSERT_TRUE(s);
    // No standard layout has 20 channels: the order stays unspecified.
    NXChannelLayout twenty{};
    twenty.order = NX_CHANNEL_ORDER_UNSPEC;
    // The layout gives a count without positions, so init cannot derive which inputs belong left
    // and right.
    twenty.nb_channels = 20;
    ASSERT_EQ(nx_opt_set_chlayout(s.get(), "ichl", &twenty, 0), 0);
    LogCapture log;
    EXPECT_EQ(pxr_init_context(s.get()), -22);
    EXPECT_TRUE(log.contains("Rematrix is needed between 20 channels and stereo but there is not "
                             "enough information to do it\n"))
        << log.text();
    // Two outputs by twenty inputs, stored output by output: m[0] sends input 0 to output 0, and
    // m[20 + 1] sends input 1 to output 1. The 20 passed below is the distance between outputs.
    double m[2 * 20] = {};
    m[0] = m[20 + 1] = 1;
    ASSERT_EQ(pxr_set_matrix(s.get(), m, 20), 0);
    // The failed init left the context usable: with a matrix in place, the same object now opens.
    EXPECT_EQ(pxr_init_context(s.get()), 0);
}

}  // namespace

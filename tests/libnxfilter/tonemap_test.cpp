// The tonemap filter: every curve against a double-precision evaluation of
// its formula, parameter defaults, the signal peak from side data, the
// colour-space warning, alpha and the rewritten side data.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "libnxutil/error.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/video_side_data.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/log_capture.h"

// Declared by hand, so a change to its parameters shows up at link time. It has to stay outside
// the anonymous namespace, where it would name a different, internal function.
double kr_determine_signal_peak(const NXFrame *in);

namespace {

// These must agree with the video_size=16x9 written out in the source arguments below.
constexpr int kW = 16, kH = 9;

float &at(NXFrame *f, int plane, int x, int y)
{
    // linesize counts bytes, so the row offset is added before the cast, while x counts floats.
    return reinterpret_cast<float *>(f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane])[x];
}

// Colour samples run from 0 to 20, twice the default peak of 10, so the curves are also exercised
// above the peak. The fixed seed makes the content repeatable. Plane 3, present in the format with
// alpha, is scaled down to the range 0 to 1.
NXFrame *random_rgb(int fmt, unsigned seed, int csp = NXCOL_SPC_BT709, int trc = NXCOL_TRC_LINEAR)
{
    NXFrame *f = make_video_frame(kW, kH, fmt, 0, 0);
    f->colorspace = static_cast<NXColorSpace>(csp);
    f->color_trc = static_cast<NXColorTransferCharacteristic>(trc);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(0.0f, 20.0f);
    for (int p = 0; p < (fmt == NX_PIX_FMT_GBRAPF32LE ? 4 : 3); p++)
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++)
                at(f, p, x, y) = p == 3 ? dist(rng) / 20.0f : dist(rng);
    return f;
}

// One frame through tonemap(args); the output frame (owned by the caller).
NXFrame *tonemap(const char *args, NXFrame *in, const char *graph_opts = nullptr)
{
    // The source is given the frame's own format and colour space, so a frame without a specified
    // colour space needs a graph built by hand instead.
    const std::string src = std::string("video_size=16x9:pix_fmt=") + nx_get_pix_fmt_name(in->format) +
                            ":time_base=1/25:sar=1/1:colorspace=" + nx_color_space_name(in->colorspace);
    Chain c(false, src.c_str(), "tonemap", args, nullptr);
    // This Chain constructor takes no graph options, so they are set here, before config()
    // configures the graph.
    if (graph_opts)
        nx_set_options_string(c.g, graph_opts, "=", ":");
    if (c.config() < 0)
        return nullptr;
    // The caller still owns in, on failure as well, and frees it after the call.
    if (nx_buffersrc_add_frame(c.src, in) < 0)
        return nullptr;
    NXFrame *out = nx_frame_alloc();
    if (nx_buffersink_get_frame(c.sink, out) < 0)
        nx_frame_free(&out);
    return out;
}

// The tone-mapping formulas in double precision, as the reference.
double model_curve(int curve, double sig, double p, double peak)
{
    // The subtracted 0.02 / 0.3 cancels the curve's offset at zero: 0.004 / 0.06 - 0.02 / 0.3 = 0.
    // Dividing by hable(peak) in case 5 then maps the peak to 1.
    auto hable = [](double x) {
        return (x * (0.15 * x + 0.05) + 0.004) / (x * (0.15 * x + 0.5) + 0.06) - 0.02 / 0.3;
    };
    // The numbers match the curve column of the cases in CurvesMatchTheFormulas. Reinhard (4) maps
    // sig = peak to exactly 1, since peak / (peak + p) * (p + peak) / peak = 1.
    switch (curve) {
    case 1: return sig * p / peak;
    // Below 0.05 the power curve is replaced by a straight line through zero. Both branches give
    // pow(0.05 / peak, 1 / p) at 0.05, so there is no step.
    case 2: return sig > 0.05 ? std::pow(sig / peak, 1 / p) : sig * std::pow(0.05 / peak, 1 / p) / 0.05;
    case 3: return std::clamp(sig * p, 0.0, 1.0);
    case 4: return sig / (sig + p) * (p + peak) / peak;
    case 5: return hable(sig) / hable(peak);
    // Identity up to p, then a curve that joins it at p and reaches 1 at the peak. With p = 0.5
    // and peak = 10, a is about -0.243 and b about 0.028, which gives 0.5 at sig = 0.5 and 1 at
    // sig = 10. The 1e-6 bound avoids a division by zero at peak 1.
    case 6: {
        if (sig <= p)
            return sig;
        const double a = -p * p * (peak - 1) / (p * p - 2 * p + peak);
        const double b = (p * p - 2 * p * peak + peak) / std::max(peak - 1, 1e-6);
        return (b * b + 2 * b * p + p * p) / (b - a) * (sig + a) / (sig + b);
    }
    default: return sig;
    }
}

TEST(Tonemap, CurvesMatchTheFormulas)
{
    // param and desat are the values in effect, not always those in args: reinhard's 0.25 becomes
    // (1 - 0.25) / 0.25 = 3, and an omitted desat counts as 2. The f suffix on 1.8 and 0.3 gives
    // these defaults float rounding.
    const struct {
        const char *args;
        int curve;
        double param, desat;
    } cases[] = {
        {"tonemap=none:desat=0", 0, 1, 0},
        {"tonemap=linear:param=2:desat=0", 1, 2, 0},
        {"tonemap=gamma", 2, 1.8f, 2},
        {"tonemap=gamma:param=2.4:desat=0.5", 2, 2.4, 0.5},
        {"tonemap=clip:param=0.2", 3, 0.2, 2},
        {"tonemap=reinhard:param=0.25", 4, 3, 2},
        {"tonemap=hable:desat=1", 5, 1, 1},
        {"tonemap=mobius", 6, 0.3f, 2},
        {"tonemap=mobius:param=0.5:desat=0", 6, 0.5, 0},
    };
    // BT.709 luma weights, matching the colour space random_rgb() sets by default.
    const double cr = 0.2126, cg = 0.7152, cb = 0.0722;
    for (const auto &c : cases) {
        NXFrame *in = random_rgb(NX_PIX_FMT_GBRPF32LE, 3);
        // Keeps the input samples at hand for the reference once in has been through the graph.
        NXFrame *keep = nx_frame_clone(in);
        NXFrame *out = tonemap(c.args, in);
        ASSERT_NE(out, nullptr) << c.args;
        const double peak = 10; // no side data, linear transfer
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++) {
                // Planes: G, B, R.
                double rgb[3] = {at(keep, 2, x, y), at(keep, 0, x, y), at(keep, 1, x, y)};
                // Pixels brighter than desat are mixed towards their luma: with luma 4 and desat
                // 2, over = (4 - 2) / 4 = 0.5, halfway to grey. Zero has to skip this step, as the
                // formula would otherwise give over = 1 and turn bright pixels fully grey.
                if (c.desat > 0) {
                    const double luma = cr * rgb[0] + cg * rgb[1] + cb * rgb[2];
                    const double over = std::max(luma - c.desat, 1e-6) / std::max(luma, 1e-6);
                    for (double &v : rgb)
                        v = v * (1 - over) + luma * over;
                }
                // The largest component drives the curve and one scale is applied to all three,
                // which keeps their ratios. The 1e-6 floor avoids dividing by zero on a black
                // pixel.
                const double sig = std::max({rgb[0], rgb[1], rgb[2], 1e-6});
                const double scale = model_curve(c.curve, sig, c.param, peak) / sig;
                const double got[3] = {at(out, 2, x, y), at(out, 0, x, y), at(out, 1, x, y)};
                // The tolerance is absolute up to 1 and relative above it, so an expected 20 may
                // be off by 0.002.
                for (int k = 0; k < 3; k++)
                    EXPECT_NEAR(got[k], rgb[k] * scale, 1e-4 * std::max(1.0, std::fabs(rgb[k] * scale)))
                        << c.args << " at " << x << "," << y << " component " << k;
            }
        nx_frame_free(&in);
        nx_frame_free(&keep);
        nx_frame_free(&out);
    }
}

TEST(Tonemap, ParameterDefaultsAndLinear)
{
    // reinhard: param 0.5 becomes (1 - 0.5) / 0.5 = 1, the same as no param.
    NXFrame *a = random_rgb(NX_PIX_FMT_GBRPF32LE, 5), *b = nx_frame_clone(a);
    NXFrame *with = tonemap("tonemap=reinhard:param=0.5", a);
    NXFrame *without = tonemap("tonemap=reinhard", b);
    ASSERT_TRUE(with && without);
    // Both runs should use the same parameter on the same samples, so the results are compared
    // exactly.
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++)
                ASSERT_EQ(at(with, p, x, y), at(without, p, x, y));
    nx_frame_free(&with);
    nx_frame_free(&without);
    nx_frame_free(&a);
    nx_frame_free(&b);

    // linear with param 1 and peak 10 divides every component by 10.
    NXFrame *in = random_rgb(NX_PIX_FMT_GBRPF32LE, 6), *keep = nx_frame_clone(in);
    // desat=0 leaves plain scaling, so the expected value needs no luma term.
    NXFrame *out = tonemap("tonemap=linear:param=1:peak=10:desat=0", in);
    ASSERT_NE(out, nullptr);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++)
                EXPECT_NEAR(at(out, p, x, y), at(keep, p, x, y) / 10.0f, 1e-5f);
    nx_frame_free(&in);
    nx_frame_free(&keep);
    nx_frame_free(&out);
}

TEST(Tonemap, SignalPeakFromSideData)
{
    LogCapture quiet(NX_LOG_WARNING); // the transfer is not linear
    NXFrame *f = random_rgb(NX_PIX_FMT_GBRPF32LE, 1);
    // The steps build on one frame, so their order matters: each adds information that overrides
    // the previous answer. Linear transfer without side data gives 10, SMPTE 2084 gives 100, a
    // mastering maximum of 4000 gives 4000 / 100 = 40, and MaxCLL 1000 then wins with 1000 / 100 =
    // 10.
    EXPECT_EQ(kr_determine_signal_peak(f), 10.0);
    f->color_trc = NXCOL_TRC_SMPTE2084;
    EXPECT_EQ(kr_determine_signal_peak(f), 100.0);
    NXMasteringDisplayMetadata *md = nx_mastering_display_metadata_create_side_data(f);
    md->has_luminance = 1;
    md->max_luminance = NXRational{4000, 1};
    EXPECT_EQ(kr_determine_signal_peak(f), 40.0);
    NXContentLightMetadata *cl = nx_content_light_metadata_create_side_data(f);
    cl->MaxCLL = 1000;
    EXPECT_EQ(kr_determine_signal_peak(f), 10.0);

    // The output carries the peak used: MaxCLL = peak x 100.
    NXFrame *out = tonemap("tonemap=clip:peak=4", f);
    // The frame's own side data would give a peak of 10, so the 400 expected below also shows that
    // the peak option takes precedence.
    ASSERT_NE(out, nullptr);
    const NXFrameSideData *sd = nx_frame_get_side_data(out, NX_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(reinterpret_cast<const NXContentLightMetadata *>(sd->data)->MaxCLL, 400u);
    const NXFrameSideData *msd = nx_frame_get_side_data(out, NX_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    ASSERT_NE(msd, nullptr);
    const NXRational ml = reinterpret_cast<const NXMasteringDisplayMetadata *>(msd->data)->max_luminance;
    // Compared as a quotient, so that the test does not depend on how the rational is stored.
    EXPECT_EQ(static_cast<double>(ml.num) / ml.den, 400.0);
    nx_frame_free(&f);
    nx_frame_free(&out);
}

TEST(Tonemap, UnspecifiedColourSpaceWarnsOnceAndStopsDesaturating)
{
    const std::string src = "video_size=16x9:pix_fmt=gbrpf32le:time_base=1/25:sar=1/1";
    // desat is not given, so its default stays in force and the missing colour space has to be
    // what turns desaturation off. The arguments also name no colour space, which tonemap() would
    // add.
    Chain c(false, src.c_str(), "tonemap", "tonemap=linear:param=1", nullptr);
    ASSERT_EQ(c.config(), 0);
    // Capturing starts after configuration, which keeps its messages out of the exact comparison
    // at the end.
    LogCapture log(NX_LOG_WARNING);
    for (int i = 0; i < 2; i++) {
        // This frame is handed to the filter directly and is not freed here, unlike the frames
        // sent through the buffer source.
        NXFrame *in = random_rgb(NX_PIX_FMT_GBRPF32LE, 9, NXCOL_SPC_UNSPECIFIED, NXCOL_TRC_LINEAR);
        in->pts = i;
        NXFrame *keep = nx_frame_clone(in);
        // Straight into the filter: the buffer source would stamp the
        // link's (RGB) colour space on an unspecified frame.
        ASSERT_EQ(c.mid->input_pads[0].filter_frame(c.mid->inputs[0], in), 0);
        NXFrame *out = nx_frame_alloc();
        ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
        // No desaturation: linear with param 1 at peak 10.
        for (int p = 0; p < 3; p++)
            EXPECT_NEAR(at(out, p, 3, 2), at(keep, p, 3, 2) / 10.0f, 1e-5f);
        nx_frame_free(&keep);
        nx_frame_free(&out);
    }
    const std::string text = log.text();
    // Equality rather than contains(): a second copy of the warning from the second frame would
    // fail here.
    EXPECT_EQ(text, "Missing color space information, desaturation is disabled\n");
}

TEST(Tonemap, Alpha)
{
    LogCapture quiet(NX_LOG_WARNING);
    // Alpha in and out: copied.
    NXFrame *in = random_rgb(NX_PIX_FMT_GBRAPF32LE, 2), *keep = nx_frame_clone(in);
    NXFrame *out = tonemap("tonemap=hable", in, "threads=4");
    ASSERT_NE(out, nullptr);
    // The curve scales the colour planes, but alpha has to come through exactly, hence no
    // tolerance.
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++)
            ASSERT_EQ(at(out, 3, x, y), at(keep, 3, x, y));
    nx_frame_free(&in);
    nx_frame_free(&keep);
    nx_frame_free(&out);

    // An output with alpha from an input without: 1.0 everywhere. The
    // filter keeps one format, so the output link is changed by hand.
    const std::string src = "video_size=16x9:pix_fmt=gbrpf32le:time_base=1/25:sar=1/1";
    Chain c(false, src.c_str(), "tonemap", "", nullptr);
    ASSERT_EQ(c.config(), 0);
    // Changed after config(), so that format negotiation cannot overwrite it. The input link stays
    // without alpha.
    c.mid->outputs[0]->format = NX_PIX_FMT_GBRAPF32LE;
    in = random_rgb(NX_PIX_FMT_GBRPF32LE, 3);
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, in), 0);
    out = nx_frame_alloc();
    ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
    ASSERT_EQ(out->format, NX_PIX_FMT_GBRAPF32LE);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++)
            ASSERT_EQ(at(out, 3, x, y), 1.0f);
    nx_frame_free(&in);
    nx_frame_free(&out);
}

} // namespace

// The scale filter: its size expressions and their checks, options and
// colour validation, the frame path (pass-through, re-evaluation, commands,
// palette output), the "ref" input, automatic insertion by negotiation and
// nearest-neighbour sampling against GStreamer's videoscale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "libnxfilter/formats.h"
#include "libnxutil/error.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/mem.h"
#include "libpxscale/pxscale.h"
#include "tests/libnxfilter/picture_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// Returns a string so that a test can append further source options, as the range test does with
// ":range=tv".
std::string src_args(int w, int h, const char *fmt, const char *sar = "1/1")
{
    return "video_size=" + std::to_string(w) + "x" + std::to_string(h) + ":pix_fmt=" + fmt +
           ":time_base=1/25:sar=" + sar;
}

// src -> scale(args) [-> format(out_fmt)] -> sink.
struct ScaleChain : FilterChain {
    // A reference to the base's member, not a copy. It can be null when construction failed, so
    // the size test checks it before relying on the exact error code.
    NXFilterContext *&scale = filter; // the scale instance
    ScaleChain(const std::string &src_args, const char *args, const char *out_fmt = nullptr)
        : FilterChain(src_args.c_str(), "scale", args, out_fmt)
    {
    }
    // Pushes a frame (ownership stays with the caller) and takes one out.
    int run(NXFrame *in, NXFrame **out)
    {
        // KEEP_REF leaves the caller's frame intact, which lets tests send one frame twice or
        // compare its data pointers with the output's afterwards.
        int r = nx_buffersrc_add_frame_flags(src, in, NX_BUFFERSRC_FLAG_KEEP_REF);
        *out = nx_frame_alloc();
        if (r >= 0)
            r = nx_buffersink_get_frame(sink, *out);
        // On an error the output frame is released here, so callers have one to free only after
        // success.
        if (r < 0)
            nx_frame_free(out);
        return r;
    }
    // Both sizes are read from the sink, so they are those of the configured graph and need no
    // frame to have passed.
    int out_w() const { return nx_buffersink_get_width(sink); }
    int out_h() const { return nx_buffersink_get_height(sink); }
};

struct SizeCase {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    const char *args;
    int in_w, in_h;
    // Zero for success. For a failure the exact code is compared only if the scale instance
    // exists; otherwise any negative code will do.
    int ret;          // of the graph's configuration
    int w, h;         // the output size when it succeeds
    const char *log;  // a message that must appear, or none
};

// A dimension of -n keeps the aspect ratio and rounds to a multiple of n: -4:101 from 320x240
// gives 101 * 320 / 240 = 134.7, hence 136. Zero means the input's size, and 0.4 truncates to
// zero. Covering 1280x720 from 640x480 needs 1280x960, which goes up to 1300x1000 for multiples of
// 100. Of the large values, 3e9 does not fit in 32 bits and fails at evaluation, 2000000 does fit
// and is refused later, and a kept ratio of 2000:2 would turn a height of 2000000000 into a width
// of 2e12.
const SizeCase kSizeCases[] = {
    {"HalfWidthKeepAspect", "iw/2:-1", 1920, 1080, 0, 960, 540, nullptr},
    {"EvenWidthFor720", "-2:720", 1920, 1080, 0, 1280, 720, nullptr},
    {"Decrease", "1280:720:force_original_aspect_ratio=decrease", 640, 480, 0, 960, 720, nullptr},
    {"Increase", "1280:720:force_original_aspect_ratio=increase", 640, 480, 0, 1280, 960, nullptr},
    {"DecreaseDivisibleBy16", "1280:720:force_original_aspect_ratio=decrease:force_divisible_by=16",
     640, 480, 0, 960, 720, nullptr},
    {"IncreaseDivisibleBy100", "1280:720:force_original_aspect_ratio=increase:force_divisible_by=100",
     640, 480, 0, 1300, 1000, nullptr},
    {"DivisibleAloneDoesNothing", "1278:718:force_divisible_by=16", 640, 480, 0, 1278, 718, nullptr},
    {"ZeroIsInputWidth", "0:100", 320, 240, 0, 320, 100, nullptr},
    {"FractionTruncatesToInputWidth", "0.4:100", 320, 240, 0, 320, 100, nullptr},
    {"BothNegativeKeepInput", "-1:-1", 320, 240, 0, 320, 240, nullptr},
    {"HeightFromOutputWidth", "iw/2:ow", 1920, 1080, 0, 960, 960, nullptr},
    {"WidthFromOutputHeight", "oh*2:ih/2", 320, 240, 0, 240, 120, nullptr},
    {"MultipleOfFour", "-4:101", 320, 240, 0, 136, 101, nullptr},
    {"NamedSize", "size=hd720", 320, 240, 0, 1280, 720, nullptr},
    {"SelfReferencingWidth", "ow:ih", 320, 240, NXERROR(EINVAL), 0, 0,
     "Width expression cannot be self-referencing: 'ow'.\n"},
    {"SelfReferencingHeight", "iw:oh", 320, 240, NXERROR(EINVAL), 0, 0,
     "Height expression cannot be self-referencing: 'oh'.\n"},
    {"MainVariable", "main_w:ih", 320, 240, NXERROR(EINVAL), 0, 0,
     "Expressions with scale2ref variables are not valid in scale filter.\n"},
    {"TimeInInitMode", "t*10+10:ih", 320, 240, NXERROR(EINVAL), 0, 0,
     "Expressions with frame variables 'n', 't', 'pos' are not valid in init eval_mode.\n"},
    {"FrameNumberInInitMode", "iw:n+1", 320, 240, NXERROR(EINVAL), 0, 0,
     "Expressions with frame variables 'n', 't', 'pos' are not valid in init eval_mode.\n"},
    {"UnparsableWidth", "iw*:ih", 320, 240, NXERROR(EINVAL), 0, 0,
     "Cannot parse expression for width: 'iw*'\n"},
    {"NaNWidth", "0/0:ih", 320, 240, NXERROR(EINVAL), 0, 0,
     "Error when evaluating the expression '0/0'.\n"},
    {"NaNHeight", "iw:0/0", 320, 240, NXERROR(EINVAL), 0, 0,
     "Error when evaluating the expression '0/0'.\n"},
    {"WidthBeyondInt32", "3e9:ih", 320, 240, NXERROR(EINVAL), 0, 0,
     "Error when evaluating the expression '3e9'.\n"},
    {"HeightBelowInt32", "iw:-3e9", 320, 240, NXERROR(EINVAL), 0, 0,
     "Error when evaluating the expression '-3e9'.\n"},
    {"RescaledTooBig", "2000000:ih", 2000, 2000, NXERROR(EINVAL), 0, 0,
     "Rescaled value for width or height is too big.\n"},
    {"KeptAspectTooBig", "-1:2000000000", 2000, 2, NXERROR(EINVAL), 0, 0, nullptr},
    {"SizeWithWidth", "s=640x480:w=320", 320, 240, NXERROR(EINVAL), 0, 0,
     "Size and width/height expressions cannot be set at the same time.\n"},
    {"InvalidSize", "size=wide", 320, 240, NXERROR(EINVAL), 0, 0, "Invalid size 'wide'\n"},
};

// GoogleTest finds this overload by argument type and prints the case's name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const SizeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ScaleSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ScaleSize, GivesTheOutputSize)
{
    const SizeCase &c = GetParam();
    // Must be created before the chain, because the expected messages are logged while the chain
    // is being built.
    LogCapture log;
    ScaleChain chain(src_args(c.in_w, c.in_h, "yuv420p"), c.args);
    if (c.ret == 0) {
        ASSERT_EQ(chain.ret, 0) << c.args;
        EXPECT_EQ(chain.out_w(), c.w) << c.args;
        EXPECT_EQ(chain.out_h(), c.h) << c.args;
    } else {
        EXPECT_LT(chain.ret, 0) << c.args;
        // Without a scale instance the failure came earlier, and then a negative status is enough.
        if (chain.scale) {
            EXPECT_EQ(chain.ret, c.ret) << c.args;
        }
    }
    if (c.log) {
        EXPECT_TRUE(log.contains(c.log)) << c.args;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScaleSize, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase> &info) {
                             // Names each test after its case instead of its index, so reordering
                             // the table does not rename tests.
                             return std::string(info.param.name);
                         });

TEST(ScaleFilter, CrosswiseReferencesOnlyWarn)
{
    LogCapture log;
    NXFilterGraph *g = nx_filter_graph_alloc();
    // Width and height each refer to the other here, which is allowed with a warning; a width that
    // refers to itself is refused in the size table. Creating the filter is enough to see the
    // warning, so nothing is linked.
    EXPECT_NE(create(g, "scale", "s", "oh:ow"), nullptr);
    EXPECT_TRUE(log.contains(
        "Circular references detected for width 'oh' and height 'ow' - possibly invalid.\n"));
    nx_filter_graph_free(&g);
}

TEST(ScaleFilter, LoneSizeAndNoOptions)
{
    // A single argument of the form WxH is taken as the whole size and not as a width expression.
    ScaleChain lone(src_args(320, 240, "yuv420p"), "640x480");
    ASSERT_EQ(lone.ret, 0);
    EXPECT_EQ(lone.out_w(), 640);
    EXPECT_EQ(lone.out_h(), 480);

    // No options: the size stays, only the format changes.
    ScaleChain plain(src_args(64, 48, "yuv420p"), nullptr, "pix_fmts=gray");
    ASSERT_EQ(plain.ret, 0);
    NXFrame *in = frame_from_picture(random_picture(64, 48, NX_PIX_FMT_YUV420P, 3));
    NXFrame *out = nullptr;
    ASSERT_EQ(plain.run(in, &out), 0);
    EXPECT_EQ(out->width, 64);
    EXPECT_EQ(out->height, 48);
    // The format filter behind scale accepts gray alone, so the conversion is driven by
    // negotiation and not by an option of scale.
    EXPECT_EQ(out->format, NX_PIX_FMT_GRAY);
    nx_frame_free(&in);
    nx_frame_free(&out);
}

TEST(ScaleFilter, SameFormatPassesTheBufferOn)
{
    ScaleChain c(src_args(64, 48, "yuv420p"), "iw:ih");
    ASSERT_EQ(c.ret, 0);
    NXFrame *in = frame_from_picture(random_picture(64, 48, NX_PIX_FMT_YUV420P, 4));
    NXFrame *out = nullptr;
    ASSERT_EQ(c.run(in, &out), 0);
    // Equal pointers prove that the samples were not copied. The comparison is valid because run()
    // keeps the caller's reference, so in still owns its buffer.
    EXPECT_EQ(out->data[0], in->data[0]);
    EXPECT_EQ(out->buf[0]->data, in->buf[0]->data);
    nx_frame_free(&in);
    nx_frame_free(&out);
}

TEST(ScaleFilter, ResetSarGivesSquarePixels)
{
    ScaleChain c(src_args(64, 48, "yuv420p", "2/1"), "-1:24:reset_sar=1");
    ASSERT_EQ(c.ret, 0);
    // The kept aspect ratio is the displayed one: 24 * 64 * 2 / 48.
    EXPECT_EQ(c.out_w(), 64);
    // The height is given literally, and the width of 64 is derived from it.
    EXPECT_EQ(c.out_h(), 24);
    NXFrame *in = frame_from_picture(random_picture(64, 48, NX_PIX_FMT_YUV420P, 5));
    // Repeats the 2/1 of the source's arguments so that the frame agrees with its link.
    in->sample_aspect_ratio = NXRational{2, 1};
    NXFrame *out = nullptr;
    ASSERT_EQ(c.run(in, &out), 0);
    EXPECT_EQ(out->sample_aspect_ratio.num, 1);
    EXPECT_EQ(out->sample_aspect_ratio.den, 1);
    // The sink's link must report the reset ratio as well, not just the frame.
    EXPECT_EQ(nx_buffersink_get_sample_aspect_ratio(c.sink).num, 1);
    nx_frame_free(&in);
    nx_frame_free(&out);

    // Without it the ratio follows the change of shape.
    ScaleChain k(src_args(64, 48, "yuv420p", "1/1"), "iw/2:ih");
    ASSERT_EQ(k.ret, 0);
    // Halving the width from 64 to 32 at an unchanged height makes each pixel twice as wide, so
    // 1/1 becomes 2/1.
    EXPECT_EQ(nx_buffersink_get_sample_aspect_ratio(k.sink).num, 2);
    EXPECT_EQ(nx_buffersink_get_sample_aspect_ratio(k.sink).den, 1);
}

// A size change on the input: eval=frame evaluates again, eval=init keeps
// the size reached.
TEST(ScaleFilter, EvalModeOnSizeChange)
{
    struct {
        const char *args;
        // The size expected for the second frame, which is 128x96: evaluated again, iw/2:ih/2
        // gives 64x48; otherwise the 32x24 of the first frame remains.
        int w2, h2;
    } cases[] = {{"iw/2:ih/2:eval=frame", 64, 48}, {"iw/2:ih/2:eval=init", 32, 24}};
    for (const auto &t : cases) {
        ScaleChain c(src_args(64, 48, "yuv420p"), t.args);
        ASSERT_EQ(c.ret, 0) << t.args;
        NXFrame *a = frame_from_picture(random_picture(64, 48, NX_PIX_FMT_YUV420P, 6), 0);
        // Twice the size the source was configured with, which is what sets off the change.
        NXFrame *b = frame_from_picture(random_picture(128, 96, NX_PIX_FMT_YUV420P, 7), 1);
        NXFrame *out = nullptr;
        ASSERT_EQ(c.run(a, &out), 0);
        EXPECT_EQ(out->width, 32) << t.args;
        EXPECT_EQ(out->height, 24) << t.args;
        nx_frame_free(&out);
        {
            // Holds back what is logged when the frame size changes in mid-stream.
            LogCapture quiet;
            ASSERT_EQ(c.run(b, &out), 0) << t.args;
        }
        EXPECT_EQ(out->width, t.w2) << t.args;
        EXPECT_EQ(out->height, t.h2) << t.args;
        nx_frame_free(&out);
        nx_frame_free(&a);
        nx_frame_free(&b);
    }
}

TEST(ScaleFilter, FrameVariablesReconfigureEveryFrame)
{
    // n counts frames from 0, so the widths are 16, 32 and 48. The input size stays the same
    // throughout, which shows that the frame variable alone is enough to trigger a new size.
    ScaleChain c(src_args(64, 48, "yuv420p"), "16+n*16:ih:eval=frame");
    ASSERT_EQ(c.ret, 0);
    for (int i = 0; i < 3; i++) {
        NXFrame *in = frame_from_picture(random_picture(64, 48, NX_PIX_FMT_YUV420P, 8), i);
        NXFrame *out = nullptr;
        ASSERT_EQ(c.run(in, &out), 0);
        EXPECT_EQ(out->width, 16 + 16 * i) << "frame " << i;
        nx_frame_free(&in);
        nx_frame_free(&out);
    }
}

TEST(ScaleFilter, CommandsChangeOrKeepTheSize)
{
    ScaleChain c(src_args(64, 48, "yuv420p"), "32:24");
    ASSERT_EQ(c.ret, 0);
    NXFrame *in = frame_from_picture(random_picture(64, 48, NX_PIX_FMT_YUV420P, 9));
    NXFrame *out = nullptr;
    {
        LogCapture log;
        // Sent through the graph to the instance named "mid"; the commands further down go
        // straight to the filter.
        EXPECT_LT(nx_filter_graph_send_command(c.g, "mid", "w", "iw*", nullptr, 0, 0), 0);
        EXPECT_TRUE(log.contains("Failed to process command. Continuing with existing parameters.\n"));
    }
    ASSERT_EQ(c.run(in, &out), 0);
    EXPECT_EQ(out->width, 32);
    nx_frame_free(&out);
    char *text = nullptr;
    // The option must read back as the old text. If the rejected expression stayed stored, a later
    // evaluation would pick it up.
    ASSERT_GE(nx_opt_get(c.scale->priv, "w", 0, &text), 0);
    EXPECT_STREQ(text, "32");
    // nx_opt_get() hands out an allocated string that the caller has to free.
    nx_free(text);

    {
        LogCapture log;
        // The size can be changed through the separate width and height commands, but "size"
        // itself is not accepted as a command.
        EXPECT_EQ(kr_filter_process_command(c.scale, "size", "16x16", nullptr, 0, 0), NXERROR(ENOSYS));
        EXPECT_TRUE(log.contains("Failed to process command. Continuing with existing parameters.\n"));
        // A width that cannot be evaluated leaves the old one in force too.
        EXPECT_EQ(kr_filter_process_command(c.scale, "width", "0/0", nullptr, 0, 0), NXERROR(EINVAL));
        // rw is the width of the reference input, and this chain has a single input.
        EXPECT_EQ(kr_filter_process_command(c.scale, "w", "rw", nullptr, 0, 0), NXERROR(EINVAL));
    }
    // Both commands apply before the next frame: 48 / 4 = 12 rows and 64 / 4 = 16 columns. They
    // also show that the refused commands left the filter in working order.
    EXPECT_EQ(kr_filter_process_command(c.scale, "height", "ih/4", nullptr, 0, 0), 0);
    EXPECT_EQ(kr_filter_process_command(c.scale, "w", "iw/4", nullptr, 0, 0), 0);
    ASSERT_EQ(c.run(in, &out), 0);
    EXPECT_EQ(out->width, 16);
    EXPECT_EQ(out->height, 12);
    nx_frame_free(&out);
    nx_frame_free(&in);
}

TEST(ScaleFilter, Pal8OutputCarriesTheSystematicPalette)
{
    ScaleChain c(src_args(16, 8, "rgb24"), "iw:ih", "pix_fmts=pal8");
    ASSERT_EQ(c.ret, 0);
    NXFrame *in = frame_from_picture(random_picture(16, 8, NX_PIX_FMT_RGB24, 10));
    NXFrame *out = nullptr;
    ASSERT_EQ(c.run(in, &out), 0);
    EXPECT_EQ(out->format, NX_PIX_FMT_PAL8);
    uint32_t want[256];
    // The expected palette is the systematic one of BGR8, so a pal8 index reads as a BGR8 pixel.
    ASSERT_GE(nx_image_systematic_palette(want, NX_PIX_FMT_BGR8), 0);
    // For pal8 the second data pointer holds the palette, 256 entries of 4 bytes. It is asserted
    // first because memcmp() must not be given a null pointer.
    ASSERT_NE(out->data[1], nullptr);
    EXPECT_EQ(memcmp(out->data[1], want, sizeof(want)), 0);
    nx_frame_free(&in);
    nx_frame_free(&out);
}

TEST(ScaleFilter, OutputRangeConvertsTheSamples)
{
    ScaleChain c(src_args(16, 16, "yuv420p") + ":range=tv", "out_range=full");
    ASSERT_EQ(c.ret, 0);
    EXPECT_EQ(nx_buffersink_get_color_range(c.sink), NXCOL_RANGE_JPEG);
    // Black in limited range: luma 16 maps to (16 - 16) * 255 / 219 = 0 in full range, while
    // neutral chroma stays at 128.
    NXFrame *in = frame_from_picture(flat_picture(16, 16, NX_PIX_FMT_YUV420P, {16, 128, 128}));
    // The range and the aspect ratio are set on the frame to agree with what the source declared.
    in->color_range = NXCOL_RANGE_MPEG;
    in->sample_aspect_ratio = NXRational{1, 1};
    NXFrame *out = nullptr;
    ASSERT_EQ(c.run(in, &out), 0);
    EXPECT_EQ(out->color_range, NXCOL_RANGE_JPEG);
    EXPECT_EQ(out->data[0][0], 0);
    EXPECT_EQ(out->data[1][0], 128);
    nx_frame_free(&in);
    nx_frame_free(&out);
}

// Rows alternating 0 and 255 halved in height: as fields (interl=1) each
// field stays flat; as one picture (interl=0, even for a frame flagged
// interlaced) the rows mix.
TEST(ScaleFilter, InterlacedScalingKeepsTheFieldsApart)
{
    for (int interl : {1, 0}) {
        ScaleChain c(src_args(32, 32, "gray"), (std::string("iw:ih/2:flags=bilinear:interl=") + std::to_string(interl)).c_str());
        ASSERT_EQ(c.ret, 0);
        Picture pic = flat_picture(32, 32, NX_PIX_FMT_GRAY, {0});
        // Even rows stay 0 and odd rows become 255, so one field is all black and the other all
        // white.
        for (int y = 1; y < 32; y += 2)
            std::fill_n(pic.planes[0].begin() + y * 32, 32, uint8_t{255});
        NXFrame *in = frame_from_picture(pic);
        in->flags |= NX_FRAME_FLAG_INTERLACED;
        in->sample_aspect_ratio = NXRational{1, 1};
        // Taken from the source's link, so that the frame does not differ from it in range.
        in->color_range = static_cast<NXColorRange>(c.src->outputs[0]->color_range);
        NXFrame *out = nullptr;
        ASSERT_EQ(c.run(in, &out), 0) << interl;
        ASSERT_EQ(out->height, 16);
        // The output keeps the input's flags.
        EXPECT_TRUE(out->flags & NX_FRAME_FLAG_INTERLACED) << interl;
        int mixed = 0;
        // The first and last two of the 16 output rows are left out, since filtering at the
        // picture's edge may behave differently.
        for (int y = 2; y < 14; y++) {
            const uint8_t v = out->data[0][y * out->linesize[0] + 8];
            // Counts values clearly between black and white, with a margin of 10 at either end.
            // One column is enough because each row is uniform.
            mixed += v > 10 && v < 245;
            if (interl) {
                // With the fields kept apart, even output rows come from the black field and odd
                // ones from the white.
                EXPECT_EQ(v, y % 2 ? 255 : 0) << "row " << y;
            }
        }
        if (!interl) {
            EXPECT_GT(mixed, 0);
        }
        nx_frame_free(&in);
        nx_frame_free(&out);
    }
}

struct ColourCase {
    const char *args;
    // Ends at the opening quote, so the test does not depend on how the rejected value is printed.
    const char *log;
};

TEST(ScaleFilter, UnsupportedColourOptionsFailInit)
{
    const ColourCase cases[] = {
        {"in_primaries=3", "Unsupported input primaries '"},
        {"out_primaries=15", "Unsupported output primaries '"},
        {"in_transfer=0", "Unsupported input transfer '"},
        {"out_transfer=3", "Unsupported output transfer '"},
        {"in_color_matrix=3", "Unsupported input color matrix '"},
        {"out_color_matrix=8", "Unsupported output color matrix '"},
    };
    // The options are checked when the filter is created, so no graph has to be linked or
    // configured. Each case gets a graph of its own.
    for (const ColourCase &c : cases) {
        LogCapture log;
        NXFilterGraph *g = nx_filter_graph_alloc();
        NXFilterContext *f = nullptr;
        EXPECT_EQ(nx_filter_graph_create_filter(&f, nx_filter_find_by_name("scale"), "s", c.args,
                                                nullptr, g),
                  NXERROR(EINVAL))
            << c.args;
        EXPECT_TRUE(log.contains(c.log)) << c.args;
        nx_filter_graph_free(&g);
    }
    // Counterpart to the cases above: supported values for the same kinds of option are accepted,
    // so the errors are about the value and not the option.
    NXFilterGraph *g = nx_filter_graph_alloc();
    EXPECT_NE(create(g, "scale", "ok", "in_primaries=bt709:out_transfer=bt709:out_color_matrix=bt709"),
              nullptr);
    nx_filter_graph_free(&g);
}

TEST(ScaleFilter, InterlacingTakesItsWholeRange)
{
    NXFilterGraph *g = nx_filter_graph_alloc();
    for (const char *v : {"-1", "auto", "0", "1"}) {
        // The instances share one graph, so the value is worked into each name to keep the names
        // distinct.
        NXFilterContext *f = create(g, "scale", (std::string("i") + v).c_str(),
                                    (std::string("interl=") + v).c_str());
        ASSERT_NE(f, nullptr) << v;
        // Starts outside the accepted range, so a read that stored nothing could not pass for a
        // valid result.
        int64_t got = 9;
        ASSERT_GE(nx_opt_get_int(f->priv, "interl", 0, &got), 0);
        // "-1" and "auto" both mean -1; for "0" and "1" the digit itself is the value.
        EXPECT_EQ(got, v[0] == '-' || v[0] == 'a' ? -1 : v[0] - '0') << v;
    }
    LogCapture log;
    // One above the top of the range must be refused; the capture keeps the expected error out of
    // the test output.
    EXPECT_EQ(create(g, "scale", "bad", "interl=2"), nullptr);
    nx_filter_graph_free(&g);
}

TEST(ScaleFilter, ScalerOptionsReachTheScalingContext)
{
    NXFilterGraph *g = nx_filter_graph_alloc();
    NXFilterContext *f = create(g, "scale", "s", "flags=neighbor:pxs_dither=none:param0=2");
    ASSERT_NE(f, nullptr);
    int64_t flags = 0, dither = -1, threads = -1;
    // pxs_flags belongs to a child object of the filter, so it is found only with
    // NX_OPT_SEARCH_CHILDREN. The name "neighbor" has to arrive there as PXS_POINT.
    ASSERT_GE(nx_opt_get_int(f->priv, "pxs_flags", NX_OPT_SEARCH_CHILDREN, &flags), 0);
    EXPECT_EQ(flags, PXS_POINT);
    double p0 = 0;
    ASSERT_GE(nx_opt_get_int(f->priv, "pxs_dither", NX_OPT_SEARCH_CHILDREN, &dither), 0);
    EXPECT_EQ(dither, 0);
    // Passing null asks for the first child, the scaling context, whose own options can then be
    // read without a child search.
    void *pxs = nx_opt_child_next(f->priv, nullptr);
    ASSERT_NE(pxs, nullptr);
    ASSERT_GE(nx_opt_get_double(pxs, "param0", 0, &p0), 0);
    EXPECT_EQ(p0, 2.0);
    ASSERT_GE(nx_opt_get_int(pxs, "threads", 0, &threads), 0);
    // No thread count was given, so this checks that the context holds a usable one; the initial
    // -1 would fail.
    EXPECT_GE(threads, 1);
    // The synchroniser's options are reachable too.
    EXPECT_GE(nx_opt_set(f->priv, "eof_action", "endall", NX_OPT_SEARCH_CHILDREN), 0);
    nx_filter_graph_free(&g);
}

// main (64x48) and ref sources -> scale=rw:rh -> sink.
TEST(ScaleFilter, ReferenceInputSizesTheOutput)
{
    NXFilterGraph *g = nx_filter_graph_alloc();
    NXFilterContext *main = create(g, "buffer", "main", src_args(64, 48, "yuv420p").c_str());
    NXFilterContext *ref = create(g, "buffer", "ref", src_args(32, 16, "yuv420p").c_str());
    // The use of rw and rh is what gives the filter its second input pad, "ref"; the other tests
    // have a single input.
    NXFilterContext *scale = create(g, "scale", "s", "rw:rh");
    NXFilterContext *sink = create(g, "buffersink", "out", nullptr);
    // The pointers are used right below, so a failed creation has to end the test here.
    ASSERT_TRUE(main && ref && scale && sink);
    ASSERT_EQ(scale->nb_inputs, 2u);
    EXPECT_STREQ(scale->input_pads[1].name, "ref");
    ASSERT_EQ(nx_filter_link(main, 0, scale, 0), 0);
    ASSERT_EQ(nx_filter_link(ref, 0, scale, 1), 0);
    ASSERT_EQ(nx_filter_link(scale, 0, sink, 0), 0);
    ASSERT_EQ(nx_filter_graph_config(g, nullptr), 0);
    // The configured output size is that of the reference, 32x16, and not the 64x48 of the main
    // input.
    EXPECT_EQ(nx_buffersink_get_width(sink), 32);
    EXPECT_EQ(nx_buffersink_get_height(sink), 16);

    // A reference frame of another size resizes the output from then on.
    const int sizes[][2] = {{32, 16}, {16, 8}};
    for (int i = 0; i < 2; i++) {
        // The first reference frame has the configured size and the second is smaller. Main and
        // reference frames share the timestamp i so that the two inputs can be paired.
        NXFrame *r = frame_from_picture(random_picture(sizes[i][0], sizes[i][1], NX_PIX_FMT_YUV420P, 11), i);
        NXFrame *m = frame_from_picture(random_picture(64, 48, NX_PIX_FMT_YUV420P, 12), i);
        // A main frame unlike its link would freeze the size (eval=init).
        r->sample_aspect_ratio = m->sample_aspect_ratio = NXRational{1, 1};
        LogCapture quiet;
        // Both inputs are fed before the sink is asked, since the output needs a frame from each.
        ASSERT_GE(nx_buffersrc_add_frame(ref, r), 0);
        ASSERT_GE(nx_buffersrc_add_frame(main, m), 0);
        NXFrame *out = nx_frame_alloc();
        ASSERT_GE(nx_buffersink_get_frame(sink, out), 0) << i;
        EXPECT_EQ(out->width, sizes[i][0]) << i;
        EXPECT_EQ(out->height, sizes[i][1]) << i;
        nx_frame_free(&out);
        nx_frame_free(&r);
        nx_frame_free(&m);
    }
    nx_filter_graph_free(&g);
}

// The deferred negotiation check: a grey source feeding format=yuv420p gets
// a scaler inserted between them, which converts the frames.
TEST(ScaleFilter, NegotiationInsertsAutoScale)
{
    // With an explicit scale in front, the same conversion is a matter of configuration alone; the
    // second chain leaves scale out.
    ScaleChain c(src_args(32, 16, "gray"), "iw:ih", "pix_fmts=yuv420p");
    ASSERT_EQ(c.ret, 0);
    Chain chain(false, src_args(32, 16, "gray").c_str(), "format", "pix_fmts=yuv420p", nullptr);
    ASSERT_EQ(chain.config(), 0);
    // Looks the inserted filter up by its generated name, since the test holds no pointer to it.
    NXFilterContext *auto_scale = nx_filter_graph_get_filter(chain.g, "auto_scale_0");
    ASSERT_NE(auto_scale, nullptr);
    EXPECT_STREQ(auto_scale->filter->name, "scale");
    EXPECT_EQ(nx_buffersink_get_format(chain.sink), NX_PIX_FMT_YUV420P);
    NXFrame *in = frame_from_picture(flat_picture(32, 16, NX_PIX_FMT_GRAY, {200}));
    ASSERT_GE(nx_buffersrc_add_frame(chain.src, in), 0);
    NXFrame *out = nx_frame_alloc();
    ASSERT_GE(nx_buffersink_get_frame(chain.sink, out), 0);
    EXPECT_EQ(out->format, NX_PIX_FMT_YUV420P);
    EXPECT_EQ(out->width, 32);
    // Neutral chroma for a grey picture.
    EXPECT_EQ(out->data[1][0], 128);
    nx_frame_free(&out);
    nx_frame_free(&in);
}

// Nearest-neighbour halving of a grey picture equals GStreamer's videoscale,
// which takes source sample floor((i + 1/2) * in / out).
TEST(ScaleFilter, PointEqualsGstreamerNearestNeighbour)
{
    if (!have_tool("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 not installed";
    const Picture in = random_picture(64, 48, NX_PIX_FMT_GRAY, 13);
    // For a factor of 2 the rule gives floor((i + 1/2) * 2) = 2i + 1. Output pixel (0, 0) is
    // source pixel (1, 1), and (31, 23) is (63, 47), the very last one.
    Picture ours;
    ASSERT_EQ(filter_picture("scale", "iw/2:ih/2:flags=neighbor", in, &ours), 0);
    ASSERT_EQ(ours.w, 32);
    ASSERT_EQ(ours.h, 24);
    const Picture theirs = gst_run(in, "gray8", "videoscale method=nearest-neighbour ! video/x-raw,width=32,height=24",
                                   32, 24, "scale_nn");
    ASSERT_EQ(theirs.planes.size(), 1u);
    // A failed pipeline returns a plane without rows, so it stops here with a size mismatch
    // instead of a bare "not equal".
    ASSERT_EQ(theirs.planes[0].size(), ours.planes[0].size());
    EXPECT_TRUE(ours == theirs);
    // And the rule itself, sample by sample.
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 32; x++)
            ASSERT_EQ(ours.planes[0][y * 32 + x], in.planes[0][(2 * y + 1) * 64 + 2 * x + 1]) << x << "," << y;
}

} // namespace

/*
 * Takes whole graphs through validation, format negotiation, commands and running. Most tests use
 * Chain, which links a buffer source named "in" to a buffersink named "out", with a null filter
 * "mid" between them unless its last argument is false. config() must succeed before frames are
 * pushed or the sink's negotiated properties are read, while commands can be sent or queued before
 * that. Several different faults return EINVAL, so the failure tests also compare the logged text.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/log_capture.h"

namespace {

constexpr const char *kVideo = "video_size=16x16:pix_fmt=yuv420p:time_base=1/25";

TEST(FilterGraph, UnlinkedSinkFailsValidation)
{
    NXFilterGraph *g = nx_filter_graph_alloc();
    // A sink can be created without a link; the open pad only becomes an error when the graph is
    // configured.
    ASSERT_NE(create(g, "buffersink", "out", nullptr), nullptr);
    LogCapture log;
    EXPECT_EQ(nx_filter_graph_config(g, nullptr), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Input pad \"default\" with type video of the filter instance \"out\" "
                             "of buffersink not connected to any source\n"));
    nx_filter_graph_free(&g);
}

TEST(FilterGraph, PingToAllAnswersFromEveryInstance)
{
    Chain c(false, kVideo, nullptr);
    // The old text shows whether the call replaces the reply buffer's contents or adds to them.
    char reply[256] = "stale";
    EXPECT_EQ(nx_filter_graph_send_command(c.g, "all", "ping", "", reply, sizeof(reply), 0), 0);
    std::string r = reply;
    EXPECT_EQ(r.find("stale"), std::string::npos);
    EXPECT_NE(r.find("pong from:buffer in\n"), std::string::npos);
    EXPECT_NE(r.find("pong from:buffersink out\n"), std::string::npos);
    EXPECT_NE(r.find("pong from:null mid\n"), std::string::npos);
    EXPECT_EQ(nx_filter_graph_send_command(c.g, "all", "ping", "", reply, sizeof(reply),
                                           NXFILTER_CMD_FLAG_ONE),
              0);
    // With the ONE flag the command stops at the first instance that handles it. The first and the
    // last "pong" are at the same place, so there are not two answers.
    EXPECT_EQ(std::string(reply).find("pong"), std::string(reply).rfind("pong"));
    // No instance has this name, so nobody handles the command and the result is ENOSYS.
    EXPECT_EQ(nx_filter_graph_send_command(c.g, "nobody", "ping", "", reply, sizeof(reply), 0),
              NXERROR(ENOSYS));
}

TEST(FilterGraph, QueuedCommandsAreOrderedByTime)
{
    Chain c(false, kVideo, nullptr);
    // The times are queued as 2, 1, 1. b has to move ahead of a, and c must stay behind b, because
    // commands with equal times keep the order they were queued in.
    ASSERT_EQ(nx_filter_graph_queue_command(c.g, "mid", "a", "", 0, 2.0), 0);
    ASSERT_EQ(nx_filter_graph_queue_command(c.g, "mid", "b", "", 0, 1.0), 0);
    ASSERT_EQ(nx_filter_graph_queue_command(c.g, "mid", "c", "", 0, 1.0), 0);
    std::string order;
    // The graph is never run here, so the commands stay in the list and their made-up names are
    // not looked up.
    for (const KRFilterCommand *cmd = c.mid->commands; cmd; cmd = cmd->next)
        order += std::string(cmd->command) + "@" + std::to_string(static_cast<int>(cmd->time)) + " ";
    EXPECT_EQ(order, "b@1 c@1 a@2 ");
}

TEST(FilterGraph, QueuedCommandRunsWhenItsFrameIsConsumed)
{
    Chain c(false, kVideo, nullptr);
    ASSERT_EQ(c.config(), 0);
    ASSERT_EQ(nx_filter_graph_queue_command(c.g, "mid", "ping", "", 0, 1.0), 0);
    LogCapture log;
    // In a time base of 1/25 a pts of 24 is 0.96 s, just before the command's time of 1.0 s, and a
    // pts of 25 is exactly 1.0 s. The PUSH flag runs the graph within the call, so the log can be
    // checked straight after it.
    NXFrame *f = make_video_frame(16, 16, NX_PIX_FMT_YUV420P, 24, 0);
    ASSERT_EQ(nx_buffersrc_add_frame_flags(c.src, f, NX_BUFFERSRC_FLAG_PUSH), 0);
    EXPECT_FALSE(log.contains("pong from:null mid\n"));
    nx_frame_free(&f);
    f = make_video_frame(16, 16, NX_PIX_FMT_YUV420P, 25, 0);
    ASSERT_EQ(nx_buffersrc_add_frame_flags(c.src, f, NX_BUFFERSRC_FLAG_PUSH), 0);
    nx_frame_free(&f);
    EXPECT_TRUE(log.contains("pong from:null mid\n"));
    // The command leaves the list once it has run, so a later frame cannot trigger it again.
    EXPECT_EQ(c.mid->commands, nullptr);
    EXPECT_EQ(kr_inlink_queued_frames(c.sink->inputs[0]), 2u);
}

TEST(FilterGraph, RunOnceWithNothingReadyTriesAgainLater)
{
    Chain c(false, kVideo, nullptr);
    ASSERT_EQ(c.config(), 0);
    // With every ready mark cleared the scheduler has no filter to pick. That is a pause and not
    // the end of the stream, hence EAGAIN.
    for (unsigned i = 0; i < c.g->nb_filters; i++)
        c.g->filters[i]->ready = 0;
    EXPECT_EQ(kr_graph_run_once(c.g), NXERROR(EAGAIN));
}

TEST(FilterGraph, ClosedLoopIsAnError)
{
    NXFilterGraph *g = nx_filter_graph_alloc();
    NXFilterContext *a = create(g, "null", "a", nullptr);
    NXFilterContext *b = create(g, "null", "b", nullptr);
    // With both links made every pad is connected, so the check for open pads finds nothing and
    // the loop has to be detected separately.
    ASSERT_EQ(nx_filter_link(a, 0, b, 0), 0);
    ASSERT_EQ(nx_filter_link(b, 0, a, 0), 0);
    LogCapture log;
    EXPECT_EQ(nx_filter_graph_config(g, nullptr), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("circular filter chain detected\n"));
    nx_filter_graph_free(&g);
}

TEST(FilterGraph, MismatchWithoutConversionFails)
{
    Chain c(false, "video_size=16x16:pix_fmt=rgb24:time_base=1/25", "pixel_formats=yuv420p", false);
    // Switches automatic conversion off, and must come before config(), which would otherwise
    // insert a scaler as in the next test.
    nx_filter_graph_set_auto_convert(c.g, 1);
    LogCapture log;
    EXPECT_EQ(c.config(), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("The filters 'in' and 'out' do not have a common format and automatic "
                             "conversion is disabled.\n"));
    // The message is followed by the link and the formats each side offers, which shows why the
    // two did not meet.
    EXPECT_TRUE(log.contains("Link 'in.default' -> 'out.default':\n"));
    EXPECT_TRUE(log.contains("    src: rgb24\n"));
}

TEST(FilterGraph, MismatchInsertsTheScaler)
{
    Chain c(false, "video_size=16x16:pix_fmt=rgb24:time_base=1/25", "pixel_formats=yuv420p", false);
    ASSERT_EQ(c.config(), 0);
    // The scaler was not part of the chain; configuration added it under a generated name, by
    // which it is found here.
    NXFilterContext *conv = nx_filter_graph_get_filter(c.g, "auto_scale_0");
    ASSERT_NE(conv, nullptr);
    EXPECT_STREQ(conv->filter->name, "scale");
    EXPECT_EQ(nx_buffersink_get_format(c.sink), NX_PIX_FMT_YUV420P);
}

TEST(FilterGraph, MatchingFormatsNegotiateAndConfigure)
{
    Chain c(false, "video_size=32x16:pix_fmt=yuv420p:time_base=1/25:range=tv:colorspace=bt709",
            "pixel_formats=yuv420p,gray", true);
    ASSERT_EQ(c.config(), 0);
    EXPECT_EQ(nx_buffersink_get_format(c.sink), NX_PIX_FMT_YUV420P);
    EXPECT_EQ(nx_buffersink_get_width(c.sink), 32);
    EXPECT_EQ(nx_buffersink_get_height(c.sink), 16);
    // bt709 and tv from the source's arguments arrive at the sink as the value 1 of their
    // enumerations.
    EXPECT_EQ(nx_buffersink_get_colorspace(c.sink), 1);
    EXPECT_EQ(nx_buffersink_get_color_range(c.sink), 1);
    EXPECT_EQ(nx_buffersink_get_time_base(c.sink).den, 25);
    // The source was given no aspect ratio, and a numerator of 0 means unknown.
    EXPECT_EQ(nx_buffersink_get_sample_aspect_ratio(c.sink).num, 0);
    // The candidate lists are needed only during negotiation and are gone from the link
    // afterwards.
    EXPECT_EQ(c.sink->inputs[0]->incfg.formats, nullptr);
}

TEST(FilterGraph, GreyLinkIsFullRange)
{
    // The arguments name neither range nor colour space, so both values below come from
    // negotiation. The 2s belong to different enumerations.
    Chain c(false, "video_size=16x16:pix_fmt=gray:time_base=1/25", nullptr);
    ASSERT_EQ(c.config(), 0);
    // A grey link is not regular YUV: full range, colour space unspecified.
    EXPECT_EQ(nx_buffersink_get_color_range(c.sink), 2);
    EXPECT_EQ(nx_buffersink_get_colorspace(c.sink), 2);
}

TEST(FilterGraph, AudioSourceGetsTimeBaseFromRate)
{
    // No time_base is given, so the source takes one tick per sample, 1/48000.
    Chain c(true, "sample_rate=48000:sample_fmt=fltp:channels=2", "sample_formats=fltp");
    ASSERT_EQ(c.config(), 0);
    EXPECT_EQ(nx_buffersink_get_time_base(c.sink).den, 48000);
    EXPECT_EQ(nx_buffersink_get_sample_rate(c.sink), 48000);
    EXPECT_EQ(nx_buffersink_get_channels(c.sink), 2);
}

TEST(FilterGraph, SampleFormatScore)
{
    // A lower score is a better match. S16 and S16P differ only in how channels are arranged,
    // while FLT is another sample type.
    EXPECT_LT(kr_sample_fmt_score(NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_S16),
              kr_sample_fmt_score(NX_SAMPLE_FMT_FLT, NX_SAMPLE_FMT_S16));
    // -1 means no format chosen yet. It must score worse than even U8, so that a search starting
    // from it accepts a real format.
    EXPECT_GT(kr_sample_fmt_score(-1, NX_SAMPLE_FMT_S16), kr_sample_fmt_score(NX_SAMPLE_FMT_U8, NX_SAMPLE_FMT_S16));
    EXPECT_EQ(kr_sample_fmt_score(NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLT), 20);
    EXPECT_TRUE(kr_fmt_is_forced_full_range(NX_PIX_FMT_YUVJ420P));
    EXPECT_FALSE(kr_fmt_is_regular_yuv(NX_PIX_FMT_GRAY));
}

} // namespace

TEST(GraphCreateFilter, MissingDescriptorIsInvalidNotOutOfMemory)
{
    NXFilterGraph *g = nx_filter_graph_alloc();
    // ctx starts as a non-null value that is no filter context, to show that the call clears it on
    // failure. It must not be dereferenced.
    NXFilterContext *ctx = reinterpret_cast<NXFilterContext *>(g);
    // The lookup finds no such filter and its result is passed straight on. The call has to refuse
    // it before anything is added to the graph.
    EXPECT_EQ(nx_filter_graph_create_filter(&ctx, nx_filter_find_by_name("nosuchfilter"), "x",
                                            nullptr, nullptr, g),
              NXERROR(EINVAL));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(g->nb_filters, 0u);
    nx_filter_graph_free(&g);
}

/*
 * Checks the parameters that the audio and video sources accept, the frames they take afterwards
 * and the way they close. Option tests create a single source in the fixture's graph and read the
 * result and the log. Frame tests configure a Chain first, because incoming frames are compared
 * with the negotiated link. A null frame ends the stream, after which the tests read the status
 * stored on the source's output link.
 */
#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/log_capture.h"

namespace {

struct SourceFixture : ::testing::Test {
    NXFilterGraph *g = nx_filter_graph_alloc();
    ~SourceFixture() override { nx_filter_graph_free(&g); }
};

using BufferSource = SourceFixture;

TEST_F(BufferSource, VideoNeedsPixelFormat)
{
    LogCapture log;
    EXPECT_EQ(create(g, "buffer", "in", "video_size=1280x720:time_base=1/25"), nullptr);
    EXPECT_TRUE(log.contains("Unspecified pixel format\n"));
    // A source that fails to initialise must not stay behind in the graph.
    EXPECT_EQ(g->nb_filters, 0u);
}

TEST_F(BufferSource, VideoLogsItsParameters)
{
    LogCapture log;
    ASSERT_NE(create(g, "buffer", "in", "video_size=1280x720:pix_fmt=yuv420p:time_base=1/25"),
              nullptr);
    // Frame rate, aspect ratio, colour space, range and alpha mode were not given, so the line
    // also fixes how their defaults are printed.
    EXPECT_TRUE(log.contains("w:1280 h:720 pixfmt:yuv420p tb:1/25 fr:0/1 sar:0/1 csp:unknown "
                             "range:unknown alpha:unspecified\n"))
        << log.text();
}

TEST_F(BufferSource, AudioLayoutMustMatchChannels)
{
    LogCapture log;
    EXPECT_EQ(create(g, "abuffer", "in",
                     "sample_rate=48000:sample_fmt=s16:channel_layout=stereo:channels=6"),
              nullptr);
    EXPECT_TRUE(log.contains("Mismatching channel count 6 and layout 'stereo' (2 channels)\n"));
}

TEST_F(BufferSource, AudioWithOnlyACountGetsAGenericLayout)
{
    // With a count and no layout the sink sees 2 channels in unspecified order; stereo is not
    // assumed.
    Chain c(true, "sample_rate=48000:sample_fmt=s16:channels=2", nullptr);
    ASSERT_EQ(c.config(), 0);
    NXChannelLayout l = {};
    ASSERT_EQ(nx_buffersink_get_ch_layout(c.sink, &l), 0);
    EXPECT_EQ(l.nb_channels, 2);
    EXPECT_EQ(l.order, NX_CHANNEL_ORDER_UNSPEC);
}

TEST_F(BufferSource, AudioChangesAreRefused)
{
    Chain c(true, "sample_rate=48000:sample_fmt=s16:channel_layout=stereo", nullptr);
    ASSERT_EQ(c.config(), 0);
    LogCapture log;
    // The rate of 44100 differs from the configured 48000, and audio, unlike video below, is
    // refused instead of passed on with a warning.
    NXFrame *f = make_audio_frame(100, 44100, 0, 0);
    EXPECT_EQ(nx_buffersrc_add_frame(c.src, f), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Changing audio frame properties on the fly is not supported.\n"));
    nx_frame_free(&f);
}

TEST_F(BufferSource, VideoChangesWarnOnceThenQuietly)
{
    Chain c(false, "video_size=32x16:pix_fmt=yuv420p:time_base=1/25", nullptr);
    ASSERT_EQ(c.config(), 0);
    // The link's own colour properties are taken by frames that leave them
    // unspecified, so describe the frames as the link does.
    auto add = [&](int w, int h) {
        NXFrame *f = make_video_frame(w, h, NX_PIX_FMT_YUV420P, 0, 0);
        f->color_range = static_cast<NXColorRange>(0);
        EXPECT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
        nx_frame_free(&f);
    };
    LogCapture log;
    add(48, 16);
    // Warnings are counted by level, so the test does not depend on their wording. The first 48x16
    // frame on a 32x16 link gives two, the second gives none, and returning to 32x16 logs that
    // frame and link agree again.
    int warnings = 0;
    for (const LogEntry &e : log.entries())
        warnings += e.level == NX_LOG_WARNING;
    EXPECT_EQ(warnings, 2);
    log.clear();
    add(48, 16);
    for (const LogEntry &e : log.entries())
        EXPECT_NE(e.level, NX_LOG_WARNING) << e.text;
    log.clear();
    add(32, 16);
    EXPECT_TRUE(log.contains("video frame properties congruent with link at pts_time: "))
        << log.text();
}

TEST_F(BufferSource, EndOfStreamClosesAtLastEnd)
{
    Chain c(false, "video_size=16x16:pix_fmt=yuv420p:time_base=1/25", nullptr);
    ASSERT_EQ(c.config(), 0);
    NXFrame *f = make_video_frame(16, 16, NX_PIX_FMT_YUV420P, 10, 0);
    f->duration = 2;
    // write_frame leaves the caller's reference in place, while add_frame takes it over. The same
    // picture can therefore be sent twice, both times with timestamp 10.
    ASSERT_EQ(nx_buffersrc_write_frame(c.src, f), 0);
    EXPECT_NE(f->buf[0], nullptr);  // kept by the caller
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
    EXPECT_EQ(f->buf[0], nullptr);  // moved into the graph
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, nullptr), 0);
    EXPECT_EQ(c.src->outputs[0]->status_in, NXERROR_EOF);
    // The link closes where the last frame ends: timestamp 10 plus duration 2 is 12, in units of
    // 1/25 second.
    EXPECT_EQ(c.src->outputs[0]->status_in_time, 12);
    EXPECT_EQ(nx_buffersrc_get_status(c.src), 1);
    // Once the end is set, a later frame gets EOF, even with a timestamp beyond the closing time.
    NXFrame *late = make_video_frame(16, 16, NX_PIX_FMT_YUV420P, 20, 0);
    EXPECT_EQ(nx_buffersrc_add_frame(c.src, late), NXERROR_EOF);
    nx_frame_free(&late);
    nx_frame_free(&f);
}

TEST_F(BufferSource, FrameWithoutTimestampLeavesEndTime)
{
    Chain c(false, "video_size=16x16:pix_fmt=yuv420p:time_base=1/25", nullptr);
    ASSERT_EQ(c.config(), 0);
    NXFrame *f = make_video_frame(16, 16, NX_PIX_FMT_YUV420P, 5, 0);
    f->duration = 1;
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
    nx_frame_free(&f);
    // This frame has a duration but no timestamp to add it to, so the end time stays at 5 + 1 = 6
    // from the frame before.
    f = make_video_frame(16, 16, NX_PIX_FMT_YUV420P, NX_NOPTS_VALUE, 0);
    f->duration = 1;
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
    nx_frame_free(&f);
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, nullptr), 0);
    EXPECT_EQ(c.src->outputs[0]->status_in_time, 6);
}

TEST_F(BufferSource, RangeOfferDependsOnFormat)
{
    // Here the sink is given no range and the yuvj420p format alone leads to 2. The yuv420p chain
    // below asks for 1 through the sink's colorranges option.
    Chain full(false, "video_size=16x16:pix_fmt=yuvj420p:time_base=1/25", nullptr, false);
    ASSERT_EQ(full.config(), 0);
    EXPECT_EQ(nx_buffersink_get_color_range(full.sink), 2);
    Chain limited(false, "video_size=16x16:pix_fmt=yuv420p:time_base=1/25", "colorranges=1", false);
    ASSERT_EQ(limited.config(), 0);
    EXPECT_EQ(nx_buffersink_get_color_range(limited.sink), 1);
}

} // namespace

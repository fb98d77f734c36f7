/*
 * Checks how the audio and video sinks handle conflicting options, regroup samples, hand out
 * frames and report a growing queue. The two old-list tests initialise a lone abuffersink in the
 * fixture's graph, since they expect initialisation itself to fail. The others build a Chain,
 * which has a graph of its own, configure it, push frames into c.src and pull them from c.sink.
 * LogCapture starts before the step whose message matters, so the text searched for comes from
 * that step.
 */
#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/log_capture.h"

namespace {

constexpr const char *kStereo48k = "sample_rate=48000:sample_fmt=s16:channel_layout=stereo";
constexpr const char *kVideo = "video_size=16x16:pix_fmt=yuv420p:time_base=1/25";

struct SinkFixture : ::testing::Test {
    NXFilterGraph *g = nx_filter_graph_alloc();
    ~SinkFixture() override { nx_filter_graph_free(&g); }
};

using BufferSink = SinkFixture;

TEST_F(BufferSink, OldAndNewListsDoNotMix)
{
    NXFilterContext *s = nx_filter_graph_alloc_filter(g, nx_filter_find_by_name("abuffersink"), "o");
    const int fmt = NX_SAMPLE_FMT_S16;
    // The old option takes raw bytes, so the length is 4 for a single int. Setting both options
    // succeeds, and the clash is found at initialisation.
    ASSERT_EQ(nx_opt_set_bin(s, "sample_fmts", reinterpret_cast<const uint8_t *>(&fmt), 4,
                             NX_OPT_SEARCH_CHILDREN),
              0);
    ASSERT_EQ(nx_opt_set(s, "sample_formats", "s16", NX_OPT_SEARCH_CHILDREN), 0);
    LogCapture log;
    EXPECT_EQ(nx_filter_init_str(s, nullptr), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Cannot combine old and new format lists\n"));
}

TEST_F(BufferSink, OldListSizeMustBeWholeValues)
{
    NXFilterContext *s = nx_filter_graph_alloc_filter(g, nx_filter_find_by_name("abuffersink"), "o");
    // Six bytes are one and a half 4-byte values. The option setter accepts them, so the size
    // check belongs to initialisation.
    const uint8_t six[6] = {};
    ASSERT_EQ(nx_opt_set_bin(s, "sample_fmts", six, 6, NX_OPT_SEARCH_CHILDREN), 0);
    LogCapture log;
    EXPECT_EQ(nx_filter_init_str(s, nullptr), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid size for sample_fmts: 6, should be multiple of 4\n"));
}

TEST_F(BufferSink, OldLayoutTextWinsOverAllCounts)
{
    LogCapture log;
    // The conflict is logged but is not fatal: configuration succeeds and the stereo source, which
    // is in the list, keeps its 2 channels.
    Chain c(true, kStereo48k, "ch_layouts=mono|stereo:all_channel_counts=1");
    ASSERT_EQ(c.config(), 0);
    EXPECT_TRUE(log.contains("Conflicting all_channel_counts and list in options\n"));
    EXPECT_EQ(nx_buffersink_get_channels(c.sink), 2);
}

TEST_F(BufferSink, FixedFrameSizeRegroupsSamples)
{
    Chain c(true, kStereo48k, nullptr);
    ASSERT_EQ(c.config(), 0);
    nx_buffersink_set_frame_size(c.sink, 1024);
    // sent and received count samples per channel. next is the expected first value of the coming
    // output frame and grows by two per sample, as stereo values are interleaved.
    int sent = 0, received = 0, next = 0;
    NXFrame *out = nx_frame_alloc();
    for (int i = 0; i < 5; i++) {
        NXFrame *f = make_audio_frame(1000, 48000, sent, 2 * sent);
        ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
        nx_frame_free(&f);
        sent += 1000;
        int ret;
        // The first 1000 samples are too few for a frame. Each later push completes one, leaving
        // 976, 952, 928 and finally 904 samples waiting.
        while ((ret = nx_buffersink_get_frame(c.sink, out)) >= 0) {
            EXPECT_EQ(out->nb_samples, 1024);
            EXPECT_EQ(out->pts, received);
            const auto *s = reinterpret_cast<const int16_t *>(out->data[0]);
            EXPECT_EQ(s[0], static_cast<int16_t>(next));
            next += 2 * out->nb_samples;
            received += out->nb_samples;
            nx_frame_unref(out);
        }
        EXPECT_EQ(ret, NXERROR(EAGAIN));
    }
    // A null frame marks the end of the stream, which releases the short remainder of 5000 - 4096
    // = 904 samples before EOF is reported.
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, nullptr), 0);
    ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
    EXPECT_EQ(out->nb_samples, 5000 - 4 * 1024);
    nx_frame_unref(out);
    EXPECT_EQ(nx_buffersink_get_frame(c.sink, out), NXERROR_EOF);
    nx_frame_free(&out);
}

TEST_F(BufferSink, PeekKeepsTheFrame)
{
    Chain c(false, kVideo, nullptr);
    ASSERT_EQ(c.config(), 0);
    NXFrame *f = make_video_frame(16, 16, NX_PIX_FMT_YUV420P, 3, 7);
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
    nx_frame_free(&f);
    NXFrame *a = nx_frame_alloc(), *b = nx_frame_alloc(), *d = nx_frame_alloc();
    // Two peeks in a row must give the same data pointer. The plain get then removes that frame,
    // so the last call finds the queue empty.
    ASSERT_EQ(nx_buffersink_get_frame_flags(c.sink, a, NX_BUFFERSINK_FLAG_PEEK), 0);
    ASSERT_EQ(nx_buffersink_get_frame_flags(c.sink, b, NX_BUFFERSINK_FLAG_PEEK), 0);
    EXPECT_EQ(a->data[0], b->data[0]);
    ASSERT_EQ(nx_buffersink_get_frame(c.sink, d), 0);
    EXPECT_EQ(d->data[0], a->data[0]);
    EXPECT_EQ(d->pts, 3);
    EXPECT_EQ(nx_buffersink_get_frame_flags(c.sink, d, NX_BUFFERSINK_FLAG_NO_REQUEST), NXERROR(EAGAIN));
    nx_frame_free(&a);
    nx_frame_free(&b);
    nx_frame_free(&d);
}

TEST_F(BufferSink, NoRequestLeavesFiltersAlone)
{
    Chain c(false, kVideo, nullptr);
    ASSERT_EQ(c.config(), 0);
    // Clears what configuration left behind, so a nonzero ready value afterwards can come only
    // from the get call.
    for (unsigned i = 0; i < c.g->nb_filters; i++)
        c.g->filters[i]->ready = 0;
    NXFrame *out = nx_frame_alloc();
    EXPECT_EQ(nx_buffersink_get_frame_flags(c.sink, out, NX_BUFFERSINK_FLAG_NO_REQUEST), NXERROR(EAGAIN));
    for (unsigned i = 0; i < c.g->nb_filters; i++)
        EXPECT_EQ(c.g->filters[i]->ready, 0u);
    nx_frame_free(&out);
}

TEST_F(BufferSink, WarnsAboutPilingFrames)
{
    Chain c(false, kVideo, nullptr, false);
    ASSERT_EQ(c.config(), 0);
    for (int i = 0; i < 100; i++) {
        NXFrame *f = make_video_frame(16, 16, NX_PIX_FMT_YUV420P, i, 0);
        ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
        nx_frame_free(&f);
    }
    LogCapture log;
    // Activated directly with 100 frames still queued. The second activation sees the same queue
    // and must not repeat the warning, hence the clear in between.
    EXPECT_EQ(kr_filter_activate(c.sink), 0);
    EXPECT_TRUE(log.contains("100 buffers queued in out, something may be wrong.\n"));
    log.clear();
    EXPECT_EQ(kr_filter_activate(c.sink), 0);
    EXPECT_FALSE(log.contains("buffers queued"));
}

} // namespace

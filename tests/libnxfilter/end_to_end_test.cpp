/*
 * Sends frames through complete graphs and checks what reaches the sink. Frames are written to the
 * source, a null frame then marks the end of the stream, and the sink is drained until it reports
 * end of file. The pass-through cases keep the sent frames to compare timestamps and samples with
 * the output, while the last case pulls through the graph instead of through the sink.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "tests/libnxfilter/filter_test_util.h"

namespace {

// Compares only the visible bytes of each row, since line sizes and padding may differ between the
// frames. The plane sizes assume 8-bit 4:2:0 with three planes, chroma rounded up for odd sizes.
bool same_video(const NXFrame *a, const NXFrame *b)
{
    if (a->width != b->width || a->height != b->height || a->format != b->format || a->pts != b->pts)
        return false;
    const int heights[3] = {a->height, (a->height + 1) / 2, (a->height + 1) / 2};
    const int widths[3] = {a->width, (a->width + 1) / 2, (a->width + 1) / 2};
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < heights[p]; y++)
            if (memcmp(a->data[p] + y * a->linesize[p], b->data[p] + y * b->linesize[p], widths[p]))
                return false;
    return true;
}

TEST(EndToEnd, VideoPassesThroughNullUnchanged)
{
    Chain c(false, "video_size=24x12:pix_fmt=yuv420p:time_base=1/25", nullptr);
    ASSERT_EQ(c.config(), 0);
    NXFrame *sent[4];
    for (int i = 0; i < 4; i++) {
        sent[i] = make_video_frame(24, 12, NX_PIX_FMT_YUV420P, i * 2, static_cast<uint8_t>(i * 31));
        // Writing leaves the caller's frame intact, which the comparison below depends on; the
        // test frees it itself.
        ASSERT_EQ(nx_buffersrc_write_frame(c.src, sent[i]), 0);
    }
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, nullptr), 0);
    NXFrame *out = nx_frame_alloc();
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
        EXPECT_TRUE(same_video(sent[i], out)) << i;
        nx_frame_unref(out);
    }
    EXPECT_EQ(nx_buffersink_get_frame(c.sink, out), NXERROR_EOF);
    // End of file is sticky: asking again gives the same answer.
    EXPECT_EQ(nx_buffersink_get_frame(c.sink, out), NXERROR_EOF);
    nx_frame_free(&out);
    for (NXFrame *&f : sent)
        nx_frame_free(&f);
}

TEST(EndToEnd, AudioPassesThroughAnullUnchanged)
{
    Chain c(true, "sample_rate=44100:sample_fmt=s16:channel_layout=stereo", nullptr);
    ASSERT_EQ(c.config(), 0);
    const int sizes[3] = {1024, 1000, 17};
    int64_t pts = 0;
    NXFrame *sent[3];
    for (int i = 0; i < 3; i++) {
        sent[i] = make_audio_frame(sizes[i], 44100, pts, i * 5000);
        pts += sizes[i];
        ASSERT_EQ(nx_buffersrc_write_frame(c.src, sent[i]), 0);
    }
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, nullptr), 0);
    NXFrame *out = nx_frame_alloc();
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
        EXPECT_EQ(out->nb_samples, sizes[i]);
        EXPECT_EQ(out->pts, sent[i]->pts);
        // One stereo s16 sample takes 2 channels * 2 bytes = 4 bytes.
        EXPECT_EQ(memcmp(out->data[0], sent[i]->data[0], sizes[i] * 4), 0) << i;
        nx_frame_unref(out);
    }
    EXPECT_EQ(nx_buffersink_get_frame(c.sink, out), NXERROR_EOF);
    nx_frame_free(&out);
    for (NXFrame *&f : sent)
        nx_frame_free(&f);
}

TEST(EndToEnd, RequestOldestDrivesTheSink)
{
    Chain c(false, "video_size=8x8:pix_fmt=gray:time_base=1/25", nullptr);
    ASSERT_EQ(c.config(), 0);
    // Nothing has been sent yet, so the graph can only ask for input.
    EXPECT_EQ(nx_filter_graph_request_oldest(c.g), NXERROR(EAGAIN));
    NXFrame *f = make_video_frame(8, 8, NX_PIX_FMT_GRAY, 0, 1);
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
    // Success means a frame has arrived at the sink, where it waits until it is fetched below.
    EXPECT_EQ(nx_filter_graph_request_oldest(c.g), 0);
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, nullptr), 0);
    NXFrame *out = nx_frame_alloc();
    EXPECT_EQ(nx_buffersink_get_frame(c.sink, out), 0);
    nx_frame_free(&out);
    // End of file is reported only after the waiting frame has been taken.
    EXPECT_EQ(nx_filter_graph_request_oldest(c.g), NXERROR_EOF);
    nx_frame_free(&f);
}

} // namespace

/*
 * Checks how frames, samples and end status travel along a filter link. Each test builds its own
 * Chain from a source to a sink and configures it before anything is sent. Frames then enter
 * through the buffer source, or are pushed straight onto its output link, and the results are read
 * from link queues, status fields and the ready values of the filters. No scheduler loop runs
 * here: where a filter has to act, the test activates it or requests from it by hand.
 */
#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/log_capture.h"

namespace {

constexpr const char *kStereo48k = "sample_rate=48000:sample_fmt=s16:channel_layout=stereo";

TEST(Link, GatheringSamplesSplitsTheNextFrame)
{
    Chain c(true, kStereo48k, nullptr, false);
    ASSERT_EQ(c.config(), 0);
    for (int i = 0; i < 3; i++) {
        // Two interleaved channels make 600 samples 1200 values, so starting each frame at 1200 *
        // i keeps one unbroken count across frames.
        NXFrame *f = make_audio_frame(600, 48000, 600 * i, 1200 * i);
        ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
        nx_frame_free(&f);
    }
    NXFilterLink *l = c.sink->inputs[0];
    NXFrame *out = nullptr;
    ASSERT_EQ(kr_inlink_consume_samples(l, 1024, 1024, &out), 1);
    ASSERT_EQ(out->nb_samples, 1024);
    EXPECT_EQ(out->pts, 0);
    const auto *s = reinterpret_cast<const int16_t *>(out->data[0]);
    for (int i = 0; i < 2048; i++)
        ASSERT_EQ(s[i], i) << i;
    nx_frame_free(&out);
    // 1800 samples went in and 1024 came out: the first frame whole plus 424 of the second,
    // leaving 176 + 600.
    EXPECT_EQ(kr_inlink_queued_samples(l), 776u);
    NXFrame *rest = kr_inlink_peek_frame(l, 0);
    EXPECT_EQ(rest->nb_samples, 176);
    EXPECT_EQ(rest->pts, 600 + 424);
    // The remainder comes out whole, continuing the sample numbering.
    ASSERT_EQ(kr_inlink_consume_frame(l, &out), 1);
    EXPECT_EQ(out->nb_samples, 176);
    EXPECT_EQ(reinterpret_cast<const int16_t *>(out->data[0])[0], 2048);
    nx_frame_free(&out);
}

TEST(Link, EndOfStreamShortensTheLastGather)
{
    Chain c(true, kStereo48k, nullptr, false);
    ASSERT_EQ(c.config(), 0);
    NXFrame *f = make_audio_frame(300, 48000, 0, 0);
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
    nx_frame_free(&f);
    // Closing before the gather lets the link return fewer than the minimum of 1024 instead of
    // waiting for more.
    ASSERT_EQ(nx_buffersrc_close(c.src, 300, 0), 0);
    NXFilterLink *l = c.sink->inputs[0];
    NXFrame *out = nullptr;
    ASSERT_EQ(kr_inlink_consume_samples(l, 1024, 1024, &out), 1);
    EXPECT_EQ(out->nb_samples, 300);
    nx_frame_free(&out);
    int status = 0;
    int64_t pts = 0;
    // The status is acknowledged only after the queued samples were taken, and it carries the
    // closing timestamp.
    EXPECT_EQ(kr_inlink_acknowledge_status(l, &status, &pts), 1);
    EXPECT_EQ(status, NXERROR_EOF);
    EXPECT_EQ(pts, 300);
}

TEST(Link, AudioParameterChangesAreRefused)
{
    Chain c(true, kStereo48k, nullptr, false);
    ASSERT_EQ(c.config(), 0);
    LogCapture log;
    // The frame is handed over to the link; the test keeps no pointer with which to free it.
    EXPECT_EQ(kr_link_push_frame(c.src->outputs[0], make_audio_frame(100, 44100, 0, 0)),
              NXERROR_PATCHWELCOME);
    EXPECT_TRUE(log.contains("Sample rate change is not supported\n"));
    EXPECT_EQ(kr_link_push_frame(c.src->outputs[0], make_audio_frame(100, 48000, 0, 0, NX_CH_LAYOUT_MONO)),
              NXERROR_PATCHWELCOME);
    EXPECT_TRUE(log.contains("Channel layout change is not supported\n"));
    EXPECT_EQ(kr_inlink_queued_frames(c.sink->inputs[0]), 0u);
}

TEST(Link, PushedAudioGetsItsDuration)
{
    Chain c(true, "sample_rate=48000:sample_fmt=s16:channel_layout=stereo:time_base=1/1000",
            nullptr, false);
    ASSERT_EQ(c.config(), 0);
    ASSERT_EQ(kr_link_push_frame(c.src->outputs[0], make_audio_frame(480, 48000, 0, 0)), 0);
    // 480 samples at 48000 Hz last 10 ms, which is 10 ticks of the 1/1000 time base.
    EXPECT_EQ(kr_inlink_peek_frame(c.sink->inputs[0], 0)->duration, 10);
}

TEST(Link, GraphFrameLimitRefusesTheThirdFrame)
{
    Chain c(false, "video_size=16x16:pix_fmt=yuv420p:time_base=1/25", nullptr, true,
            "max_buffered_frames=2");
    ASSERT_EQ(c.config(), 0);
    for (int i = 0; i < 2; i++) {
        NXFrame *f = make_video_frame(16, 16, NX_PIX_FMT_YUV420P, i, 0);
        ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
        nx_frame_free(&f);
    }
    NXFrame *f = make_video_frame(16, 16, NX_PIX_FMT_YUV420P, 2, 0);
    // Nothing consumes the first two frames, so they still count against the limit. The caller
    // frees its own frame after a refusal just as after a success.
    EXPECT_EQ(nx_buffersrc_add_frame(c.src, f), NXERROR(ENOMEM));
    nx_frame_free(&f);
}

TEST(Link, DefaultActivationAsksUpstreamThenDelivers)
{
    Chain c(false, "video_size=16x16:pix_fmt=yuv420p:time_base=1/25", nullptr);
    ASSERT_EQ(c.config(), 0);
    kr_inlink_request_frame(c.sink->inputs[0]);
    EXPECT_EQ(c.mid->ready, 100u);
    EXPECT_EQ(kr_filter_activate(c.mid), 0);
    EXPECT_EQ(c.src->ready, 100u);
    EXPECT_TRUE(c.mid->inputs[0]->frame_wanted_out);
    NXFrame *f = make_video_frame(16, 16, NX_PIX_FMT_YUV420P, 0, 0);
    ASSERT_EQ(nx_buffersrc_add_frame(c.src, f), 0);
    nx_frame_free(&f);
    // The arriving frame raises the filter's ready value from the 100 of a request to 300.
    EXPECT_EQ(c.mid->ready, 300u);
    EXPECT_EQ(kr_filter_activate(c.mid), 0);
    EXPECT_EQ(kr_inlink_queued_frames(c.sink->inputs[0]), 1u);
    EXPECT_EQ(c.mid->inputs[0]->frames_out, 1);
}

TEST(Link, FailedRequestWithoutClosedInputGuessesTheTimestamp)
{
    Chain c(false, "video_size=16x16:pix_fmt=yuv420p:time_base=1/25", nullptr);
    ASSERT_EQ(c.config(), 0);
    // The middle filter's input ends at 7; a request on its output finds the
    // input closed but not yet acknowledged.
    kr_link_set_in_status(c.mid->inputs[0], NXERROR(EIO), 7);
    NXFilterLink *out = c.mid->outputs[0];
    LogCapture log;
    // The request carries the input's error and its time 7 over to the output link.
    EXPECT_EQ(kr_link_request_from_source(out), NXERROR(EIO));
    EXPECT_EQ(out->status_in, NXERROR(EIO));
    EXPECT_EQ(out->status_in_time, 7);
}

} // namespace

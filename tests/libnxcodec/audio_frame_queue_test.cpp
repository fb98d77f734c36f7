// The audio frame queue: timestamps and durations of samples taken off the
// front of an encoder's input, with its priming delay.
#include <gtest/gtest.h>

#include <vector>

#include "libnxcodec/audio_frame_queue.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "tests/support/log_capture.h"

namespace {

// The context fields are set before kr_af_queue_init, which is handed the context, and the
// destructor closes the queue before freeing that context. Closing logs the frames left, which
// CloseReportsFramesLeft relies on.
struct Queue {
    NXCodecContext *ctx = nx_codec_context_alloc(nullptr);
    KRAudioFrameQueue afq{};

    Queue(int padding, NXRational time_base, int rate)
    {
        ctx->initial_padding = padding;
        ctx->time_base = time_base;
        ctx->sample_rate = rate;
        kr_af_queue_init(ctx, &afq);
    }
    ~Queue()
    {
        kr_af_queue_close(&afq);
        nx_codec_context_free(&ctx);
    }
    int add(int nb_samples, int64_t pts)
    {
        // The frame carries only a count and a timestamp and is freed right after the call, so the
        // queue has to keep its own record of both.
        NXFrame *f = nx_frame_alloc();
        f->nb_samples = nb_samples;
        f->pts = pts;
        const int ret = kr_af_queue_add(&afq, f);
        nx_frame_free(&f);
        return ret;
    }
};

struct Removal {
    int samples;
    int64_t pts, duration;
    const char *message; // expected log text, or null
};

} // namespace

TEST(AudioFrameQueue, RemovalsTable)
{
    const int64_t none = NX_NOPTS_VALUE;
    struct Case {
        const char *name;
        int padding;
        NXRational time_base;
        int rate;
        std::vector<std::pair<int, int64_t>> frames;
        // In the first case 1024 priming samples and 100 real ones start at 0 - 1024 = -1024. The
        // second removal asks for 1024 with 100 left, so 924 are missing and the duration is 100,
        // yet the next timestamp still advances by the 1024 requested. In the time base case 1024
        // samples at 48000 Hz last 21.33 ms, rounded to 21, hence 1000 - 21 = 979.
        std::vector<Removal> removals;
    } const cases[] = {
        {"priming then a short frame", 1024, {1, 48000}, 48000, {{100, 0}},
         {{1024, -1024, 1024, nullptr},
          {1024, 0, 100, "Trying to remove 924 more samples than there are in the queue\n"},
          {1024, 1024, 0, "Trying to remove 1024 samples, but the queue is empty\n"}}},
        {"no timestamps", 1024, {1, 48000}, 48000, {{1024, none}, {1024, none}, {500, none}},
         {{1024, none, 1024, nullptr},
          {1024, none, 1024, nullptr},
          {1024, none, 1024, nullptr},
          {1024, none, 500, "more samples than there are"}}},
        {"removing nothing", 0, {1, 48000}, 48000, {{1024, 2048}},
         {{0, 2048, 0, nullptr}, {0, 2048, 0, nullptr}, {1024, 2048, 1024, nullptr}}},
        {"same rate passes through", 0, {1, 44100}, 44100, {{1024, 7}, {1024, 1031}},
         {{512, 7, 512, nullptr}, {1024, 519, 1024, nullptr}, {512, 1543, 512, nullptr}}},
        {"rescaled to the time base", 1024, {1, 1000}, 48000, {{1024, 1000}, {1024, 1021}},
         {{1024, 979, 21, nullptr}, {1024, 1000, 21, nullptr}, {1024, 1021, 21, nullptr}}},
    };
    // Each case fills a new queue completely, then runs its removals in order, each one against
    // what the earlier ones left.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Queue q(c.padding, c.time_base, c.rate);
        for (const auto &[n, pts] : c.frames)
            ASSERT_EQ(q.add(n, pts), 0);
        for (const Removal &r : c.removals) {
            // Fresh for each removal, so a message counts only for the removal that logged it.
            LogCapture log;
            // A value no row expects, so outputs left unwritten fail the comparison.
            int64_t pts = 12345, duration = 12345;
            kr_af_queue_remove(&q.afq, r.samples, &pts, &duration);
            EXPECT_EQ(pts, r.pts) << r.samples;
            EXPECT_EQ(duration, r.duration) << r.samples;
            if (r.message)
                EXPECT_TRUE(log.contains(r.message)) << log.text();
            else
                EXPECT_EQ(log.text(), "");
        }
    }
}

TEST(AudioFrameQueue, RemovingNothingChangesNothing)
{
    Queue q(1024, {1, 48000}, 48000);
    ASSERT_EQ(q.add(1024, 0), 0);
    const int remaining = q.afq.remaining_samples;
    const int count = q.afq.frame_count;
    kr_af_queue_remove(&q.afq, 0, nullptr, nullptr);
    EXPECT_EQ(q.afq.remaining_samples, remaining);
    EXPECT_EQ(q.afq.frame_count, count);
    // The priming is folded into the first entry: pts 0 - 1024 and duration 1024 + 1024.
    EXPECT_EQ(q.afq.frames[0].pts, -1024);
    EXPECT_EQ(q.afq.frames[0].duration, 2048);
}

TEST(AudioFrameQueue, BackwardInputWarnsAndStays)
{
    Queue q(0, {1, 48000}, 48000);
    LogCapture log;
    ASSERT_EQ(q.add(1024, 100), 0);
    // A repeated timestamp already counts as backward; the frame is queued all the same and its
    // samples are counted.
    ASSERT_EQ(q.add(1024, 100), 0);
    EXPECT_TRUE(log.contains("Queue input is backward in time\n")) << log.text();
    EXPECT_EQ(q.afq.frame_count, 2);
    EXPECT_EQ(q.afq.remaining_samples, 2048);
}

TEST(AudioFrameQueue, CloseReportsFramesLeft)
{
    // Declared outside the inner block so that it is still capturing when the Queue destructor
    // closes the queue there.
    LogCapture log;
    {
        Queue q(0, {1, 48000}, 48000);
        ASSERT_EQ(q.add(1024, 0), 0);
        ASSERT_EQ(q.add(1024, 1024), 0);
    }
    EXPECT_TRUE(log.contains("2 frames left in the queue on closing\n")) << log.text();
}

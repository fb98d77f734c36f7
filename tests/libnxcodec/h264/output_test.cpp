// H.264 output order: reorder delay from the POC window, the output queue
// and recovery.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "tests/support/log_capture.h"

namespace {

// Drives the choice of output pictures directly, with hand-made pictures instead of a decoded
// stream. Output holds a context and an SPS; its start() makes a picture current and returns the
// POC released by that call, so a test can feed POCs in decoding order and collect them in output
// order. The delay, the window of recent POCs and the queue live in the context and carry over
// from call to call. The draining test skips start() and fills the queue itself.
struct Output {
    std::unique_ptr<KRH264Context> h = std::make_unique<KRH264Context>();
    std::unique_ptr<KRH264SPS> sps = std::make_unique<KRH264SPS>();
    int used = 0;

    Output()
    {
        h->codec_ctx = nx_codec_context_alloc(nullptr);
        h->ps.active_sps = sps.get();
        // INT_MIN marks "no POC yet" here and in the window, so any real POC compares as later.
        h->last_output_poc = INT_MIN;
        for (int &p : h->recent_pocs)
            p = INT_MIN;
    }
    ~Output() { nx_codec_context_free(&h->codec_ctx); }

    // Starts a picture of that POC; returns the POC chosen for output or
    // INT_MIN for none.
    int start(int poc, int recovery_flags = 1, int is_b = 0)
    {
        // Slots are reused in a ring and wiped first, so a picture must have left the queue before
        // its slot comes round again.
        KRH264Picture *p = &h->dpb[used++ % KR_H264_MAX_PICTURE_COUNT];
        *p = KRH264Picture{};
        p->poc = poc;
        p->reference = 3;
        p->recovery_flags = recovery_flags;
        h->cur_pic_ptr = p;
        kr_h264_choose_output(h.get(), is_b);
        return h->picture_to_output ? h->picture_to_output->poc : INT_MIN;
    }
};

TEST(H264Output, PocStepWithoutBitstreamRestrictionRaisesTheDelay)
{
    Output o;
    LogCapture log;
    std::vector<int> shown;
    for (int poc : {0, 2, 6, 4}) {
        const int out = o.start(poc);
        if (out != INT_MIN)
            shown.push_back(out);
    }
    EXPECT_TRUE(log.contains("Increasing reorder buffer to 1\n"));
    EXPECT_EQ(o.h->codec_ctx->has_b_frames, 1);
    // Four calls release three pictures: with a delay of one, POC 6 is still held when 4 goes out
    // ahead of it.
    EXPECT_EQ(shown, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(o.h->output_queue[0]->poc, 6);
}

TEST(H264Output, BitstreamRestrictionSetsTheDelayAndSilencesTheWindow)
{
    Output o;
    o.sps->bitstream_restriction_flag = 1;
    o.sps->num_reorder_frames = 2;
    LogCapture log;
    std::vector<int> shown;
    for (int poc : {0, 8, 4, 2, 6, 16, 12}) {
        const int out = o.start(poc);
        if (out != INT_MIN)
            shown.push_back(out);
    }
    EXPECT_FALSE(log.contains("Increasing reorder buffer"));
    EXPECT_EQ(o.h->codec_ctx->has_b_frames, 2);
    // With a delay of two, 0 and 8 wait; then 4 releases 0, 2 releases itself, 6 releases 4, 16
    // releases 6 and 12 releases 8. POCs 12 and 16 remain queued.
    EXPECT_EQ(shown, (std::vector<int>{0, 2, 4, 6, 8}));
}

TEST(H264Output, HugeDelayOptionIsClampedToTheQueue)
{
    Output o;
    o.h->codec_ctx->has_b_frames = INT_MAX;
    int shown = 0;
    for (int i = 0; i < 40; i++)
        shown += o.start(2 * i) != INT_MIN;
    EXPECT_EQ(o.h->codec_ctx->has_b_frames, KR_H264_MAX_DPB_FRAMES);
    // The POCs rise steadily, so the only pictures not shown are those that fill the clamped
    // delay.
    EXPECT_EQ(shown, 40 - KR_H264_MAX_DPB_FRAMES);
}

TEST(H264Output, InvalidPocRestartsTheWindow)
{
    // The window's first entry is set once 16 POCs have been seen.
    Output o;
    for (int i = 0; i < 16; i++)
        o.start(100 + 2 * i);
    LogCapture log;
    // The window holds 100 to 130, so 4 lies below even its smallest entry and cannot be a
    // reordered picture.
    o.start(4);
    EXPECT_TRUE(log.contains("Invalid POC 4<100\n")) << log.text();
    EXPECT_EQ(o.h->cur_pic_ptr->memory_reset, 1);
    EXPECT_EQ(o.h->recent_pocs[0], 4);
    EXPECT_EQ(o.h->recent_pocs[1], INT_MIN);
}

TEST(H264Output, UnrecoveredPicturesAreShownOnlyOnRequest)
{
    {
        Output o;
        EXPECT_EQ(o.start(0, 0), INT_MIN);
    }
    {
        Output o;
        o.h->codec_ctx->flags2 |= NX_CODEC_FLAG2_SHOW_ALL;
        EXPECT_EQ(o.start(0, 0), 0);
    }
}

} // namespace

namespace {

// Waiting pictures with frames: draining outputs the lowest POC first,
// without looking past a key frame.
TEST(H264Output, DrainingOutputsTheLowestPocFirst)
{
    Output o;
    const int pocs[] = {4, 2, 6};
    for (int i = 0; i < 3; i++) {
        KRH264Picture *p = &o.h->dpb[i];
        p->f = nx_frame_alloc();
        p->f->format = NX_PIX_FMT_YUV420P;
        p->f->width = p->f->height = 16;
        ASSERT_EQ(nx_frame_get_buffer(p->f, 0), 0);
        // The pts repeats the POC, which lets the output order be read from the returned frames.
        p->f->pts = pocs[i];
        p->poc = pocs[i];
        p->reference = 4;
        p->recovery_flags = 1;
        o.h->output_queue[i] = p;
    }
    NXFrame *out = nx_frame_alloc();
    std::vector<int64_t> order;
    // One round more than there are pictures: the fourth must succeed with got left at 0.
    for (int n = 0; n < 4; n++) {
        int got = 0;
        EXPECT_EQ(kr_h264_output_delayed(o.h.get(), out, &got, 0), 0);
        if (!got)
            break;
        order.push_back(out->pts);
        nx_frame_unref(out);
    }
    EXPECT_EQ(order, (std::vector<int64_t>{2, 4, 6}));
    EXPECT_EQ(o.h->output_queue[0], nullptr);
    for (int i = 0; i < 3; i++) {
        // Bit 4 was set above for a waiting picture; output has to clear it.
        EXPECT_EQ(o.h->dpb[i].reference & 4, 0);
        nx_frame_free(&o.h->dpb[i].f);
    }
    nx_frame_free(&out);
}

} // namespace

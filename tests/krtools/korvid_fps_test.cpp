/*
 * Feeds hand-made frames to one filter graph output and checks what reaches the encoder's queue:
 * timestamps, which picture was sent, key flags, duplicate and drop counts, and log text. Each
 * frame goes through fps_mode_dup_drop on the test's thread, while a consumer thread empties the
 * queue into a vector. That vector may be read only after finish() has sent the end of stream and
 * joined the thread, so tests set up the output, push, finish and then compare. The time base
 * tests instead call choose_out_timebase on an output whose base has been unlocked, and one of
 * them then sends frames through the result.
 */
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "krtools/korvid.h"
#include "krtools/korvid_filter_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/utils.h"
#include "tests/support/log_capture.h"

namespace {

// Body for the encoder node; it does nothing because the fixture's consumer thread reads the
// node's queue itself.
int idle_task(void *) { return 0; }

struct Sent {
    int64_t pts;
    // The address of the frame's data, kept as an identity to compare with FpsOutput::pictures. It
    // is not read through, since the consumer drops its reference right after noting it.
    const uint8_t *picture;
    bool key;
};

// One graph output bound to an encoder node whose queue a consumer thread
// drains, so that what the output sends can be read back in order.
struct FpsOutput : ::testing::Test {
    Scheduler *sch = scheduler_alloc();
    FilterGraph *fg = nullptr;
    OutputFilter *ofp = nullptr;
    FilterThreadState fgt = {};
    std::vector<Sent> sent;
    std::thread consumer;
    // What the encoder's open callback saw. A frame without data cannot be
    // cloned (a clone would copy its missing picture), so it is noted here.
    struct Opened {
        int calls = 0;
        bool has_data = false;
        int format = -1, width = 0, height = 0;
        NXRational time_base = {0, 0}, filter_frame_rate = {0, 0};
    } opened;

    // The arg is the fixture pointer that make() hands to scheduler_add_encoder. Everything needed
    // is copied out here, and 0 reports success.
    static int record_open(void *arg, const NXFrame *frame)
    {
        Opened &o = static_cast<FpsOutput *>(arg)->opened;
        o.calls++;
        o.has_data = frame->buf[0] != nullptr;
        o.format = frame->format;
        o.width = frame->width;
        o.height = frame->height;
        o.time_base = frame->time_base;
        // Without a side record the rate stays 0/0, which a test can tell from a real one.
        if (const FrameSideRecord *fd = frame_side_record_readonly(const_cast<NXFrame *>(frame)))
            o.filter_frame_rate = fd->filter_frame_rate;
        return 0;
    }

    // Builds the graph, binds its first output to a new encoder and starts the consumer. The time
    // base is set and locked here, so tests that want it chosen must clear tb_out_locked before
    // their first frame.
    void make(const char *desc, int fps_mode, NXRational tb_out, bool with_open = false)
    {
        char *d = nx_strdup(desc);
        ASSERT_EQ(filter_graph_setup(&fg, &d, sch, nullptr), 0);
        const int enc = scheduler_add_encoder(sch, idle_task, this, with_open ? record_open : nullptr);
        ASSERT_GE(enc, 0);
        FilterOutputOptions opts = {};
        opts.name = "0:0";
        opts.format = -1;
        opts.color_space = 2;
        opts.vsync_method = fps_mode;
        opts.trim_start_us = NX_NOPTS_VALUE;
        opts.trim_duration_us = INT64_MAX;
        ofp = fg->outputs[0];
        ASSERT_EQ(output_filter_bind_stream(ofp, static_cast<unsigned>(enc), &opts), 0);
        ofp->tb_out = tb_out;
        ofp->tb_out_locked = 1;
        fgt.frame = nx_frame_alloc();
        // One zeroed end flag, enough for the graph's single output.
        fgt.eof_out = static_cast<uint8_t *>(nx_mallocz(1));
        // Started last, when the encoder it reads from exists. Index 0 is the first encoder of
        // this scheduler, and a negative result ends the loop.
        consumer = std::thread([this] {
            NXFrame *f = nx_frame_alloc();
            while (scheduler_enc_receive(sch, 0, f) >= 0) {
                sent.push_back({f->pts, f->buf[0] ? f->buf[0]->data : nullptr,
                                (f->flags & NX_FRAME_FLAG_KEY) != 0});
                nx_frame_unref(f);
            }
            nx_frame_free(&f);
        });
    }
    // Flushes and closes the output; the consumer then sees the end.
    void finish()
    {
        // Lets a test call finish() and the destructor call it again, and covers a make() that
        // stopped before starting the thread.
        if (!consumer.joinable())
            return;
        // A null frame stands for the end of the stream; without it the join below would wait for
        // a consumer that is still receiving.
        EXPECT_EQ(fps_mode_dup_drop(ofp, &fgt, nullptr), 0);
        consumer.join();
    }
    ~FpsOutput() override
    {
        // The consumer uses the scheduler, so it has to be joined before anything is freed.
        finish();
        nx_frame_free(&fgt.frame);
        nx_freep(&fgt.eof_out);
        filter_graph_free(&fg);
        scheduler_free(&sch);
    }

    // A picture of its own memory at pts with the given duration.
    NXFrame *picture(int64_t pts, int64_t duration, NXRational tb)
    {
        NXFrame *f = nx_frame_alloc();
        f->buf[0] = nx_buffer_alloc(16);
        f->data[0] = f->buf[0]->data;
        f->format = 0;
        f->width = f->height = 4;
        f->pts = pts;
        f->duration = duration;
        f->time_base = tb;
        pictures.push_back(f->buf[0]->data);
        return f;
    }
    // Data addresses in order of creation: pictures[i] belongs to the i-th call of picture(),
    // whether or not that frame was sent.
    std::vector<const uint8_t *> pictures;

    // Takes over the frame and frees it after the call, so a test must not touch f afterwards.
    void push(NXFrame *f)
    {
        EXPECT_EQ(fps_mode_dup_drop(ofp, &fgt, f), 0);
        nx_frame_free(&f);
    }
};

constexpr NXRational kTb25 = {1, 25};
constexpr NXRational kTb250 = {1, 250};

TEST_F(FpsOutput, CfrFillsAGapWithThePreviousPictureThenTheNewOne)
{
    make("null", VSYNC_CFR, kTb25);
    ofp->next_pts = 1;
    push(picture(1, 1, kTb25));
    // Created after the first push so that it holds the messages of the second one alone.
    LogCapture log(NX_LOG_VERBOSE);
    // The next free slot is 2, so slots 2 to 5 need four sends, three of them duplicates. The old
    // picture fills 2 and 3, the new one 4 and 5.
    push(picture(5, 1, kTb25));
    EXPECT_EQ(ofp->nb_frames_dup.load(), 3u);
    EXPECT_EQ(log.text(), "*** 3 dup!\n");
    EXPECT_EQ(ofp->next_pts, 6);
    finish();
    const uint8_t *a = pictures[0], *b = pictures[1];
    const std::vector<std::pair<int64_t, const uint8_t *>> want = {
        {1, a}, {2, a}, {3, a}, {4, b}, {5, b}};
    // At least, not exactly: the flush in finish() may repeat the last picture, as the
    // end-of-stream test below shows.
    ASSERT_GE(sent.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(sent[i].pts, want[i].first) << i;
        EXPECT_EQ(sent[i].picture, want[i].second) << i;
    }
}

TEST_F(FpsOutput, CfrOneFrameAheadSendsTheNewPictureTwice)
{
    make("null", VSYNC_CFR, kTb25);
    ofp->next_pts = 2;
    LogCapture log(NX_LOG_VERBOSE);
    // Slots 2 and 3 are both open, so the one picture is sent for each and counts as one
    // duplicate.
    push(picture(3, 1, kTb25));
    EXPECT_EQ(log.text(), "*** 1 dup!\n");
    EXPECT_EQ(ofp->nb_frames_dup.load(), 1u);
    finish();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].pts, 2);
    EXPECT_EQ(sent[1].pts, 3);
    EXPECT_EQ(sent[0].picture, pictures[0]);
    EXPECT_EQ(sent[1].picture, pictures[0]);
}

TEST_F(FpsOutput, CfrClipsAFrameThatOverlapsTheNextSlot)
{
    struct Case {
        int64_t pts, duration;  // in 1/250
        int level;
        const char *msg;
    } cases[] = {
        // 9.5 is not whole, so the exact time carries the 2^-17 nudge.
        {95, 10, NX_LOG_DEBUG, "Clipping frame in rate conversion by 0.499992\n"},
        {90, 20, NX_LOG_VERBOSE, "Past duration 1.000000 too large\n"},
    };
    make("null", VSYNC_CFR, kTb25);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        // Put back on each pass, since the push moves it to 11; this is why both frames are sent
        // at 10.
        ofp->next_pts = 10;
        LogCapture log;
        push(picture(c.pts, c.duration, kTb250));
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].level, c.level);
        EXPECT_EQ(log.text(), c.msg);
        EXPECT_EQ(ofp->next_pts, 11);
    }
    finish();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].pts, 10);
    EXPECT_EQ(sent[1].pts, 10);
    EXPECT_EQ(ofp->nb_frames_dup.load(), 0u);
}

TEST_F(FpsOutput, CfrDropsAFrameThatComesTooEarlyAndCountsItOnce)
{
    make("null", VSYNC_CFR, kTb25);
    ofp->next_pts = 10;
    push(picture(78, 10, kTb250));  // 7.8, one frame long: delta -1.2
    EXPECT_TRUE(ofp->last_dropped);
    // The drop is only remembered in last_dropped at this point; the counter and the log message
    // follow with the next frame.
    EXPECT_EQ(ofp->nb_frames_drop.load(), 0u);
    LogCapture log(NX_LOG_VERBOSE);
    push(picture(10, 1, kTb25));
    EXPECT_EQ(ofp->nb_frames_drop.load(), 1u);
    // The time shown is the dropped frame's 7.8 rounded to 8.
    EXPECT_EQ(log.text(), "*** dropping frame 0 at ts 8\n");
    finish();
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].pts, 10);
    EXPECT_EQ(sent[0].picture, pictures[1]);
}

TEST_F(FpsOutput, DroppedKeyFrameMakesTheNextSentFrameKey)
{
    make("null", VSYNC_CFR, kTb25);
    ofp->next_pts = 10;
    NXFrame *key = picture(78, 10, kTb250);
    key->flags |= NX_FRAME_FLAG_KEY;
    push(key);
    // This frame has no key flag of its own. It is sent as key because the flag of the dropped
    // frame before it is carried over.
    push(picture(10, 1, kTb25));
    finish();
    ASSERT_GE(sent.size(), 1u);
    EXPECT_TRUE(sent[0].key);
}

TEST_F(FpsOutput, VfrDropsButNeverDuplicates)
{
    make("null", VSYNC_VFR, kTb25);
    ofp->next_pts = 10;
    push(picture(93, 0, kTb250));  // delta -0.7: dropped
    push(picture(107, 0, kTb250)); // delta 0.7: next jumps to 11
    // Slots 12 to 14 stay empty: a variable rate output leaves the gap in the timestamps and does
    // not fill it.
    push(picture(15, 1, kTb25));   // a gap: still sent once
    EXPECT_EQ(ofp->nb_frames_dup.load(), 0u);
    finish();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].pts, 11);
    EXPECT_EQ(sent[0].picture, pictures[1]);
    EXPECT_EQ(sent[1].pts, 15);
    EXPECT_EQ(sent[1].picture, pictures[2]);
}

TEST_F(FpsOutput, PassthroughSendsEveryFrameAtItsOwnTime)
{
    make("null", VSYNC_PASSTHROUGH, kTb25);
    // The times jump ahead, go back and repeat on purpose; none of that may cause a drop, a
    // duplicate or a changed timestamp.
    for (int64_t pts : {0, 5, 3, 3})
        push(picture(pts, 1, kTb25));
    EXPECT_EQ(ofp->nb_frames_dup.load(), 0u);
    EXPECT_EQ(ofp->nb_frames_drop.load(), 0u);
    finish();
    ASSERT_EQ(sent.size(), 4u);
    const int64_t want[] = {0, 5, 3, 3};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(sent[i].pts, want[i]) << i;
        EXPECT_EQ(sent[i].picture, pictures[i]) << i;
    }
}

TEST_F(FpsOutput, EndOfACfrStreamRepeatsTheLastPictureAsTheHistorySays)
{
    make("null", VSYNC_CFR, kTb25);
    for (int64_t pts : {0, 4, 8, 12})
        push(picture(pts, 1, kTb25));
    // Each of the three gaps was filled with two copies of the earlier picture, and this history
    // entry decides how many repeats the end gets.
    ASSERT_EQ(ofp->frames_prev_hist[0], 2);
    finish();
    // Each later picture comes after two copies of the one before it; the
    // end repeats the last one twice more.
    ASSERT_EQ(sent.size(), 15u);
    EXPECT_EQ(sent[12].picture, pictures[3]);
    for (size_t i = 0; i < sent.size(); i++)
        EXPECT_EQ(sent[i].pts, static_cast<int64_t>(i));
    EXPECT_EQ(sent[13].picture, pictures[3]);
    EXPECT_EQ(sent[14].picture, pictures[3]);
}

TEST_F(FpsOutput, ConstantRateModeDoesNotFillBeforeTheFirstFrame)
{
    make("null", VSYNC_VSCFR, kTb25);
    LogCapture log(NX_LOG_DEBUG);
    // 27/250 s is slot 2.7, which rounds to 3. Plain constant rate would have to fill the slots
    // before it; this mode starts at 3 and logs the three it left out.
    push(picture(27, 10, kTb250));
    EXPECT_EQ(log.text(), "Not duplicating 3 initial frames\n");
    EXPECT_EQ(ofp->nb_frames_dup.load(), 0u);
    finish();
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].pts, 3);
}

TEST_F(FpsOutput, AudioGetsContiguousTimestamps)
{
    make("anull", VSYNC_PASSTHROUGH, NXRational{1, 48000});
    for (int i = 0; i < 3; i++) {
        // Built by hand because an audio frame is described by its sample count and rate, not by a
        // width and height.
        NXFrame *f = nx_frame_alloc();
        f->buf[0] = nx_buffer_alloc(16);
        f->data[0] = f->buf[0]->data;
        f->nb_samples = 1024;
        f->sample_rate = 48000;
        // The first two frames have no time and follow on by sample count, at 0 and 1024. The
        // third would come at 2048 but states 0.1 s, which is 4800 in 1/48000.
        f->pts = i == 2 ? 9000 : NX_NOPTS_VALUE;  // 0.1 s in 1/90000
        f->time_base = NXRational{1, 90000};
        push(f);
    }
    finish();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].pts, 0);
    EXPECT_EQ(sent[1].pts, 1024);
    EXPECT_EQ(sent[2].pts, 4800);
    EXPECT_EQ(ofp->next_pts, 4800 + 1024);
}

TEST_F(FpsOutput, OutputThatNeverProducedSendsAParameterFrame)
{
    make("null", VSYNC_CFR, kTb25, true);
    // No frame will arrive to supply these values, so they are set on the output, and the
    // encoder's open callback must see them again.
    ofp->format = 0;
    ofp->width = 64;
    ofp->height = 48;
    ofp->framerate = {25, 1};
    LogCapture log(NX_LOG_WARNING);
    // The end of stream is the first thing this output gets, which is what triggers the parameter
    // frame.
    finish();
    EXPECT_EQ(log.text(), "No filtered frames for output stream, trying to initialize anyway.\n");
    ASSERT_EQ(opened.calls, 1);
    EXPECT_FALSE(opened.has_data);
    EXPECT_EQ(opened.format, 0);
    EXPECT_EQ(opened.width, 64);
    EXPECT_EQ(opened.height, 48);
    EXPECT_EQ(opened.time_base.num, 1);
    EXPECT_EQ(opened.time_base.den, 25);
    EXPECT_EQ(opened.filter_frame_rate.num, 25);
    // The parameter frame opens the encoder and goes no further.
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(fgt.eof_out[0]);
}

struct TimeBase : FpsOutput {};

TEST_F(TimeBase, CfrWithoutAnyRateFallsBackTo25)
{
    make("null", VSYNC_CFR, {0, 0});
    // make() locks the base, and the choice under test is made for an unlocked one.
    ofp->tb_out_locked = 0;
    // The frame's own 1/90000 must not win: a constant rate output needs a frame rate, and neither
    // the output nor the frame gives one.
    NXFrame *f = picture(0, 1, NXRational{1, 90000});
    LogCapture log;
    ASSERT_EQ(choose_out_timebase(ofp, f), 0);
    EXPECT_EQ(log.text(),
              "No information about the input framerate is available. Falling back to a default "
              "value of 25fps. Use the -r option if you want a different framerate.\n");
    EXPECT_EQ(ofp->tb_out.num, 1);
    EXPECT_EQ(ofp->tb_out.den, 25);
    EXPECT_EQ(ofp->framerate.num, 25);
    EXPECT_TRUE(ofp->tb_out_locked);
    nx_frame_free(&f);
}

TEST_F(TimeBase, RequestsPickTheBase)
{
    make("null", VSYNC_PASSTHROUGH, {0, 0});
    NXFrame *f = picture(0, 1, NXRational{1, 90000});

    struct Case {
        NXRational request, framerate, want;
        int fps_mode;
        NXRational frames;
    } cases[] = {
        {{ENC_TIME_BASE_FILTER, 1}, {0, 0}, {1, 90000}, VSYNC_PASSTHROUGH, {1, 90000}},
        {{1, 1000}, {0, 0}, {1, 1000}, VSYNC_PASSTHROUGH, {1, 90000}},
        // A constant-rate output is on its rate's grid.
        {{0, 0}, {30000, 1001}, {1001, 30000}, VSYNC_CFR, {1, 90000}},
        {{0, 0}, {30000, 1001}, {1001, 30000}, VSYNC_VSCFR, {1, 1000}},
        // A variable-rate one holds both the grid and the timestamps.
        {{0, 0}, {30000, 1001}, {1, 90000}, VSYNC_PASSTHROUGH, {1, 90000}},
        {{0, 0}, {10, 1}, {1, 1000}, VSYNC_VFR, {1, 1000}},
        {{0, 0}, {30, 1}, {1, 3000}, VSYNC_VFR, {1, 1000}},
        {{0, 0}, {30000, 1001}, {1, 30000}, VSYNC_VFR, {1, 1000}},
        // Timestamps coarser than the grid fit it as they are.
        {{0, 0}, {30, 1}, {1, 30}, VSYNC_VFR, {1, 10}},
        {{0, 0}, {25, 1}, {1, 25}, VSYNC_VFR, {1, 25}},
        {{0, 0}, {0, 0}, {1, 90000}, VSYNC_PASSTHROUGH, {1, 90000}},
    };
    for (const Case &c : cases) {
        ofp->enc_timebase = c.request;
        ofp->framerate = c.framerate;
        ofp->fps_mode = c.fps_mode;
        // A successful choice locks the base again, so each row has to unlock it.
        ofp->tb_out_locked = 0;
        f->time_base = c.frames;
        ASSERT_EQ(choose_out_timebase(ofp, f), 0);
        EXPECT_EQ(ofp->tb_out.num, c.want.num) << c.framerate.num << " " << c.frames.den;
        EXPECT_EQ(ofp->tb_out.den, c.want.den) << c.framerate.num << " " << c.frames.den;
    }
    ofp->fps_mode = VSYNC_PASSTHROUGH;
    f->time_base = {1, 90000};

    // Nothing here provides a demuxer's time base, so the request has to fail with an error and
    // not fall back to another base.
    ofp->enc_timebase = {ENC_TIME_BASE_DEMUX, 1};
    LogCapture log;
    EXPECT_EQ(choose_out_timebase(ofp, f), NXERROR(EINVAL));
    EXPECT_EQ(log.text(), "Demuxing timebase not available - cannot use it for encoding\n");
    nx_frame_free(&f);
}

TEST_F(TimeBase, MaximumRateAndEncoderRatesBoundTheChoice)
{
    // The entry 0/0 ends the list.
    static const NXRational supported[] = {{24, 1}, {30, 1}, {0, 0}};
    make("null", VSYNC_CFR, {0, 0});
    NXFrame *f = picture(0, 1, NXRational{1, 90000});
    ofp->framerate = {60, 1};
    ofp->max_framerate = {50, 1};
    ofp->framerate_supported = supported;
    ofp->tb_out_locked = 0;
    // The 60 fps is limited to 50 by the maximum, and the supported rate nearest to that is 30, so
    // the base becomes 1/30.
    ASSERT_EQ(choose_out_timebase(ofp, f), 0);
    EXPECT_EQ(ofp->framerate.num, 30);
    EXPECT_EQ(ofp->tb_out.den, 30);
    nx_frame_free(&f);
}

// A variable-rate stream in milliseconds that its container says is at
// 10 fps, its first frames 33 ms apart: each frame keeps its own time.
// Beside it the twins at a stated 30 fps, whose times are that rate's
// rounded grid: they go back on the grid. (Times are in ts_tb, named ms.)
TEST_F(TimeBase, VariableRateKeepsFramesCloserThanTheStatedRate)
{
    // The input times are in ts_tb and the expected ones in want_tb. The start is in microseconds
    // and goes into the output's ts_offset.
    struct Case {
        NXRational stated;
        std::vector<int64_t> ms, want;
        NXRational want_tb;
        int64_t start_us = 0;
        NXRational ts_tb = {1, 1000};
    } cases[] = {
        {{10, 1}, {0, 33, 67, 100, 133, 167, 200, 300, 400},
         {0, 33, 67, 100, 133, 167, 200, 300, 400}, {1, 1000}},
        {{30, 1}, {0, 33, 67, 100, 133, 167, 200}, {0, 100, 200, 300, 400, 500, 600}, {1, 3000}},
        // Off the grid by more than a millisecond's rounding: kept as it is.
        {{30, 1}, {0, 33, 50, 100}, {0, 100, 150, 300}, {1, 3000}},
        // Counted from a start that was rounded too (66 ms after it).
        {{30, 1}, {2067, 2100, 2133, 2167, 2200}, {0, 100, 200, 300, 400}, {1, 3000}, 2067000},
        // Milliseconds written in a finer base (1/16000).
        {{30, 1}, {0, 528, 1072, 1600, 2128}, {0, 1600, 3200, 4800, 6400}, {1, 48000}, 0,
         {1, 16000}},
        // Microseconds: the grid divided as finely as a plain base allows.
        {{30, 1}, {0, 33333, 66667, 100000, 110000}, {0, 3333, 6666, 9999, 10999}, {1, 99990}, 0,
         {1, 1000000}},
    };
    // GoogleTest's Test class has a pure virtual TestBody, so the fixture needs this empty one to
    // be created by hand. A new Run per row gives each its own scheduler, graph, consumer and
    // history.
    struct Run : FpsOutput {
        void TestBody() override {}
    };
    for (int m : {VSYNC_VFR, VSYNC_PASSTHROUGH}) {
        for (const Case &c : cases) {
            Run run;
            run.make("null", m, {0, 0});
            run.ofp->tb_out_locked = 0;
            run.ofp->framerate = c.stated;
            run.ofp->ts_offset = c.start_us;
            // Each frame claims 100 ms, far longer than the 33 ms between most of them, so an
            // output that trusted the durations would move or drop frames. In 1/16000 this is 1600
            // ticks.
            const int64_t length = nx_rescale_q(100, NXRational{1, 1000}, c.ts_tb);
            NXFrame *first = run.picture(c.ms[0], length, c.ts_tb);
            // The base has to be chosen from the first frame before it is pushed, because push()
            // frees it.
            ASSERT_EQ(choose_out_timebase(run.ofp, first), 0);
            EXPECT_EQ(run.ofp->tb_out.num, c.want_tb.num);
            EXPECT_EQ(run.ofp->tb_out.den, c.want_tb.den);
            run.push(first);
            for (size_t i = 1; i < c.ms.size(); i++)
                run.push(run.picture(c.ms[i], length, c.ts_tb));
            run.finish();
            std::vector<int64_t> pts;
            for (const Sent &x : run.sent)
                pts.push_back(x.pts);
            EXPECT_EQ(pts, c.want) << "mode " << m << ", stated " << c.stated.num;
            EXPECT_EQ(run.ofp->nb_frames_drop.load(), 0u);
        }
    }
}

} // namespace

// The frame synchroniser, seen through the filters that embed it: overlay
// (main drives, overlay sampled) and xstack (every input drives).
#include <gtest/gtest.h>

#include "libnxfilter/framesync.h"
#include "libnxutil/error.h"
#include "libnxutil/opt.h"
#include "tests/libnxfilter/multi_input_util.h"
#include "tests/support/log_capture.h"

namespace {

// Luma 10 is lower than that of the overlays used below, so a 10 in the output shows a main
// picture that nothing was drawn on.
const Picture kMain = flat_picture(16, 16, NX_PIX_FMT_YUV420P, {10, 128, 128});

// An opaque overlay covering the whole main picture: the output luma names
// the overlay frame that was current.
Picture opaque(int luma)
{
    return flat_picture(16, 16, NX_PIX_FMT_YUVA420P, {luma, 128, 128, 255});
}

// Input 0 is the main picture and input 1 the overlay, both in milliseconds. The graph is
// configured during construction, so a test reads the outcome from ret before it pushes frames.
struct Dual : MultiGraph {
    explicit Dual(const char *args)
        : MultiGraph("overlay", args,
                     {src_args(16, 16, "yuv420p", "1/1000"), src_args(16, 16, "yuva420p", "1/1000")})
    {
        config();
    }
};

// The luma and pts of every frame the sink has now.
std::vector<std::pair<int64_t, int>> available(MultiGraph &g, int *status = nullptr)
{
    // Draining empties the sink, so a second call returns only what was produced since. The status
    // tells a pause (EAGAIN) from the end (EOF).
    std::vector<std::pair<int64_t, int>> out;
    for (auto &[pts, p] : g.drain(status))
        out.emplace_back(pts, p.planes[0][0]);
    return out;
}

using Events = std::vector<std::pair<int64_t, int>>;

TEST(FrameSync, SecondInputIsSampledAtOrBeforeTheEvent)
{
    Dual g("");
    ASSERT_EQ(g.ret, 0);
    for (int64_t t : {0, 40, 80})
        ASSERT_EQ(g.push(0, kMain, t), 0);
    ASSERT_EQ(g.push(1, opaque(100), 0), 0);
    // This frame is what lets the main frames at 40 and 80 out. Until an overlay frame later than
    // 80 is known, another could still arrive that belongs to them.
    ASSERT_EQ(g.push(1, opaque(200), 100), 0);
    int status = 0;
    EXPECT_EQ(available(g, &status), (Events{{0, 100}, {40, 100}, {80, 100}}));
    EXPECT_EQ(status, NXERROR(EAGAIN));

    // After the main input ends, the overlay input (still running) drives
    // the events with the last main frame; the output ends with it.
    ASSERT_EQ(g.close(0, 120), 0);
    ASSERT_EQ(g.close(1, 140), 0);
    // The overlay frame at 100 makes one more event, before the main input's end at 120.
    EXPECT_EQ(available(g, &status), (Events{{100, 200}}));
    EXPECT_EQ(status, NXERROR_EOF);
}

TEST(FrameSync, NearestTakesTheCloserLaterFrame)
{
    for (const bool nearest : {false, true}) {
        Dual g(nearest ? "ts_sync_mode=nearest" : "");
        ASSERT_EQ(g.ret, 0);
        for (int64_t t : {0, 40, 80})
            ASSERT_EQ(g.push(0, kMain, t), 0);
        ASSERT_EQ(g.push(1, opaque(100), 0), 0);
        ASSERT_EQ(g.push(1, opaque(150), 50), 0);
        ASSERT_EQ(g.close(0, 120), 0);
        // Once the overlay input has ended, no later frame can be the right one for the event at
        // 80, so all three events can be settled.
        ASSERT_EQ(g.close(1, 120), 0);
        int status = 0;
        // The event at 40 lies 40 after the overlay frame at 0 and 10 before the one at 50.
        // Nearest takes the closer one, luma 150; the default never looks ahead and stays at 100.
        // At 80 the frame at 50 is the choice either way.
        const Events want = nearest ? Events{{0, 100}, {40, 150}, {80, 150}}
                                    : Events{{0, 100}, {40, 100}, {80, 150}};
        EXPECT_EQ(available(g, &status), want) << "nearest " << nearest;
        EXPECT_EQ(status, NXERROR_EOF);
    }
}

TEST(FrameSync, ShortestEndsWithTheFirstInputToEnd)
{
    Dual g("shortest=1");
    ASSERT_EQ(g.ret, 0);
    for (int64_t t : {0, 40, 80, 120, 160})
        ASSERT_EQ(g.push(0, kMain, t), 0);
    ASSERT_EQ(g.push(1, opaque(100), 0), 0);
    ASSERT_EQ(g.push(1, opaque(110), 40), 0);
    // The main frames at 80, 120 and 160 are already queued, but the output stops at the overlay's
    // end at 80, so only the events at 0 and 40 come out.
    ASSERT_EQ(g.close(1, 80), 0);
    int status = 0;
    EXPECT_EQ(available(g, &status), (Events{{0, 100}, {40, 110}}));
    EXPECT_EQ(status, NXERROR_EOF);
}

TEST(FrameSync, RepeatLastOffPassesMainFramesAfterTheSecondEnds)
{
    Dual g("repeatlast=0");
    ASSERT_EQ(g.ret, 0);
    int64_t action = -1;
    // repeatlast=0 works by changing eof_action to pass, so the option is read back as well. The
    // search flag lets the lookup reach options held by objects inside the filter's private data.
    ASSERT_EQ(nx_opt_get_int(g.mid->priv, "eof_action", NX_OPT_SEARCH_CHILDREN, &action), 0);
    EXPECT_EQ(action, KR_FRAMESYNC_EOF_PASS);
    for (int64_t t : {0, 40, 80})
        ASSERT_EQ(g.push(0, kMain, t), 0);
    ASSERT_EQ(g.push(1, opaque(100), 0), 0);
    ASSERT_EQ(g.close(1, 20), 0);
    ASSERT_EQ(g.close(0, 120), 0);
    int status = 0;
    // The overlay ended at 20, so only the event at 0 shows it; at 40 and 80 the main picture goes
    // through with its own luma 10.
    EXPECT_EQ(available(g, &status), (Events{{0, 100}, {40, 10}, {80, 10}}));
    EXPECT_EQ(status, NXERROR_EOF);

    // With repeating (the default) the last overlay frame stays.
    Dual r("");
    for (int64_t t : {0, 40, 80})
        ASSERT_EQ(r.push(0, kMain, t), 0);
    ASSERT_EQ(r.push(1, opaque(100), 0), 0);
    ASSERT_EQ(r.close(1, 20), 0);
    ASSERT_EQ(r.close(0, 120), 0);
    EXPECT_EQ(available(r), (Events{{0, 100}, {40, 100}, {80, 100}}));
}

TEST(FrameSync, BeforeStopHoldsEventsUntilEveryInputHasAFrame)
{
    MultiGraph g("xstack", "", {src_args(8, 8, "yuv420p", "1/1000"), src_args(8, 8, "yuv420p", "1/1000")});
    ASSERT_EQ(g.config(), 0);
    const Picture p = flat_picture(8, 8, NX_PIX_FMT_YUV420P, {50, 128, 128});
    for (int64_t t : {0, 40, 80})
        ASSERT_EQ(g.push(0, p, t), 0);
    int status = 0;
    // Input 1 has no frame yet but is still open, so the result is "try again" and not the end.
    EXPECT_TRUE(g.drain(&status).empty());
    EXPECT_EQ(status, NXERROR(EAGAIN));
    // At 60 input 0 contributes its frame from 40. Its events at 0 and 40 came too early and are
    // dropped, and 80 must wait, because input 1 may still send a frame for it.
    ASSERT_EQ(g.push(1, p, 60), 0);
    // Events start at the late input's first frame.
    std::vector<int64_t> pts;
    for (auto &[t, pic] : g.drain(&status))
        pts.push_back(t);
    EXPECT_EQ(pts, (std::vector<int64_t>{60}));
}

TEST(FrameSync, OutputEndsAtTheLastSyncedInputsEnd)
{
    MultiGraph g("xstack", "", {src_args(8, 8, "yuv420p", "1/1000"), src_args(8, 8, "yuv420p", "1/1000")});
    ASSERT_EQ(g.config(), 0);
    const Picture p = flat_picture(8, 8, NX_PIX_FMT_YUV420P, {50, 128, 128});
    ASSERT_EQ(g.push(0, p, 0), 0);
    ASSERT_EQ(g.push(0, p, 40), 0);
    ASSERT_EQ(g.push(1, p, 0), 0);
    // Input 1 ends at 60 and input 0 at 80. Both drive the output, so the later end counts, and it
    // has to reach the sink's link as 80.
    ASSERT_EQ(g.close(1, 60), 0);
    ASSERT_EQ(g.close(0, 80), 0);
    int status = 0;
    EXPECT_EQ(g.drain(&status).size(), 2u);
    EXPECT_EQ(status, NXERROR_EOF);
    EXPECT_EQ(g.sink->inputs[0]->status_in_time, 80);
}

// The end time is given in the output's time base, whatever the ending
// input's time base was.
TEST(FrameSync, EndTimeIsRescaledToTheOutput)
{
    MultiGraph g("overlay", "", {src_args(16, 16, "yuv420p", "1/1000"), src_args(16, 16, "yuva420p", "1/90000")});
    ASSERT_EQ(g.config(), 0);
    ASSERT_EQ(g.push(0, kMain, 0), 0);
    ASSERT_EQ(g.push(1, opaque(100), 0), 0);
    ASSERT_EQ(g.close(0, 120), 0);
    // 18000 ticks of 1/90000 s are 0.2 s. That is later than the main input's end at 120 ms, so
    // the output ends at 200 in its base of 1/1000.
    ASSERT_EQ(g.close(1, 18000), 0);
    int status = 0;
    // The end time is read only after draining, which brings the end through to the sink.
    g.drain(&status);
    EXPECT_EQ(status, NXERROR_EOF);
    EXPECT_EQ(g.sink->inputs[0]->status_in_time, 200);
}

TEST(FrameSync, CommonTimeBase)
{
    // The time base message is logged at verbose level while the graph is configured, so the
    // capture needs that level and must exist before config().
    LogCapture log(NX_LOG_VERBOSE);
    MultiGraph g("xstack", "", {src_args(8, 8, "yuv420p", "1/25"), src_args(8, 8, "yuv420p", "1/30")});
    ASSERT_EQ(g.config(), 0);
    const NXRational tb = nx_buffersink_get_time_base(g.sink);
    EXPECT_EQ(tb.num, 1);
    // 150 is the least common multiple of 25 and 30, so the frame times of both inputs are whole
    // numbers of ticks.
    EXPECT_EQ(tb.den, 150);
    EXPECT_TRUE(log.contains("Selected 1/150 time base\n"));

    // Frame 1 of each input (1/25 s and 1/30 s) lands at 6 and 5 ticks.
    const Picture p = flat_picture(8, 8, NX_PIX_FMT_YUV420P, {50, 128, 128});
    ASSERT_EQ(g.push(0, p, 0), 0);
    ASSERT_EQ(g.push(1, p, 0), 0);
    ASSERT_EQ(g.push(0, p, 1), 0);
    ASSERT_EQ(g.push(1, p, 1), 0);
    // The ends fall at 12 and 10 ticks, after the last event at 6, so neither cuts an event off.
    ASSERT_EQ(g.close(0, 2), 0);
    ASSERT_EQ(g.close(1, 2), 0);
    std::vector<int64_t> pts;
    for (auto &[t, pic] : g.drain())
        pts.push_back(t);
    // The two frames at 0 share one event and the other two make one each: four frames in, three
    // out.
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 5, 6}));
}

} // namespace

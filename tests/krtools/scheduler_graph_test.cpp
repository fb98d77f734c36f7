/*
 * Builds small node graphs in a Scheduler and checks which of them pass validation, with what
 * error, log text and state. Every node is given idle_task, which returns 0 at once, so the
 * outcome depends on the wiring and not on data. A test adds nodes, connects them by index, then
 * calls scheduler_start, or sch_validate through check_graphs. Rejected graphs must give
 * NXERROR(EINVAL) and a message naming the fault.
 */
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "krtools/korvid_sched.h"
#include "krtools/korvid_sched_internal.h"
#include "libnxutil/error.h"
#include "tests/support/log_capture.h"

namespace {

int idle_task(void *) { return 0; }

// GoogleTest makes a new fixture for each test, so node indices start at 0 every time. The
// destructor frees the scheduler even when an ASSERT returns early.
struct Graph : ::testing::Test {
    Scheduler *sch = scheduler_alloc();
    ~Graph() override { scheduler_free(&sch); }
};

TEST_F(Graph, UnconnectedDemuxerStreamFailsTheStart)
{
    ASSERT_NE(sch, nullptr);
    ASSERT_EQ(scheduler_add_demuxer(sch, idle_task, nullptr), 0);
    ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 0);
    // Capturing starts after the setup, so the exact comparison covers only what the start logs.
    LogCapture log;
    EXPECT_EQ(scheduler_start(sch), NXERROR(EINVAL));
    EXPECT_EQ(log.text(), "Demuxer stream 0 not connected to any sink\n");
    EXPECT_EQ(sch->state, SCH_STATE_UNINIT);
}

TEST_F(Graph, LoopbackThroughEncoderAndDecoderIsACycle)
{
    ASSERT_EQ(scheduler_add_filter_graph(sch, 1, 1, idle_task, nullptr), 0);
    ASSERT_EQ(scheduler_add_encoder(sch, idle_task, nullptr, nullptr), 0);
    ASSERT_EQ(scheduler_add_decoder(sch, idle_task, nullptr, 0), 0);
    // The three links close a loop and leave no input or output open, so the cycle is the only
    // fault there is to report.
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_FILTER_OUTPUT, 0, 0}, {SCH_NODE_ENCODER, 0, 0}), 0);
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_ENCODER, 0, 0}, {SCH_NODE_DECODER, 0, 0}), 0);
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DECODER, 0, 0}, {SCH_NODE_FILTER_INPUT, 0, 0}), 0);
    LogCapture log;
    EXPECT_EQ(scheduler_start(sch), NXERROR(EINVAL));
    EXPECT_EQ(log.text(), "Transcoding graph has a cycle\n");
}

// Graphs wired output -> input as listed; every graph also has one input
// from a demuxer and its spare outputs go to encoders and muxers.
int check_graphs(Scheduler *sch, int nb_graphs, std::vector<std::pair<int, int>> edges)
{
    // Counts start at 1 because input 0 is kept for the decoder and output 0 for the encoder.
    // Edges {0,1}, {0,2}, {1,2} give nb_in 1, 2, 3 and nb_out 3, 2, 1.
    std::vector<int> nb_in(nb_graphs, 1), nb_out(nb_graphs, 1);
    for (auto [from, to] : edges) {
        nb_out[from]++;
        nb_in[to]++;
    }
    int dmx = scheduler_add_demuxer(sch, idle_task, nullptr);
    int mux = scheduler_add_muxer(sch, idle_task, nullptr, nullptr, 0, 0);
    std::vector<int> next_in(nb_graphs, 1), next_out(nb_graphs, 1);
    for (int g = 0; g < nb_graphs; g++) {
        // Edges name graphs by position, so the returned index has to equal g.
        EXPECT_EQ(scheduler_add_filter_graph(sch, nb_in[g], nb_out[g], idle_task, nullptr), g);
        int st = scheduler_add_demux_stream(sch, dmx);
        int dec = scheduler_add_decoder(sch, idle_task, nullptr, 0);
        scheduler_connect(sch, {SCH_NODE_DEMUXER, (uint32_t)dmx, (uint32_t)st}, {SCH_NODE_DECODER, (uint32_t)dec, 0});
        scheduler_connect(sch, {SCH_NODE_DECODER, (uint32_t)dec, 0}, {SCH_NODE_FILTER_INPUT, (uint32_t)g, 0});
        int enc = scheduler_add_encoder(sch, idle_task, nullptr, nullptr);
        int ms = scheduler_add_mux_stream(sch, mux);
        scheduler_connect(sch, {SCH_NODE_FILTER_OUTPUT, (uint32_t)g, 0}, {SCH_NODE_ENCODER, (uint32_t)enc, 0});
        scheduler_connect(sch, {SCH_NODE_ENCODER, (uint32_t)enc, 0}, {SCH_NODE_MUXER, (uint32_t)mux, (uint32_t)ms});
    }
    // Runs after the loop above because an edge may point to a later graph. With the edges {0,1},
    // {0,2}, {1,2}, the second joins output 2 of graph 0 to input 1 of graph 2.
    for (auto [from, to] : edges)
        scheduler_connect(sch, {SCH_NODE_FILTER_OUTPUT, (uint32_t)from, (uint32_t)next_out[from]++},
                          {SCH_NODE_FILTER_INPUT, (uint32_t)to, (uint32_t)next_in[to]++});
    return sch_validate(sch);
}

TEST_F(Graph, TwoGraphsFeedingEachOtherAreACycle)
{
    LogCapture log;
    EXPECT_EQ(check_graphs(sch, 2, {{0, 1}, {1, 0}}), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Transcoding graph has a cycle\n"));
}

TEST_F(Graph, OneGraphFeedingTwoOthersIsValid)
{
    // Graph 2 is reached both directly and through graph 1; meeting a node twice this way is not a
    // cycle.
    EXPECT_EQ(check_graphs(sch, 3, {{0, 1}, {0, 2}, {1, 2}}), 0);
    // check_graphs does not call scheduler_start, so RUNNING is expected as soon as validation has
    // passed.
    EXPECT_EQ(sch->state, SCH_STATE_RUNNING);
}

TEST_F(Graph, UnconnectedNodesAreNamed)
{
    struct Case {
        void (*build)(Scheduler *);
        const char *message;
    } cases[] = {
        {[](Scheduler *s) { scheduler_add_decoder(s, idle_task, nullptr, 0); },
         "Decoder not connected to a source\n"},
        {[](Scheduler *s) {
             // The decoder's source is connected here, so that its open output is the fault
             // reported.
             scheduler_add_demuxer(s, idle_task, nullptr);
             scheduler_add_demux_stream(s, 0);
             scheduler_add_decoder(s, idle_task, nullptr, 0);
             scheduler_connect(s, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_DECODER, 0, 0});
         },
         "Decoder output 0 not connected to any sink\n"},
        {[](Scheduler *s) { scheduler_add_encoder(s, idle_task, nullptr, nullptr); },
         "Encoder not connected to a source\n"},
        {[](Scheduler *s) {
             scheduler_add_muxer(s, idle_task, nullptr, nullptr, 0, 0);
             scheduler_add_mux_stream(s, 0);
         },
         "Muxer stream #0 not connected to a source\n"},
        {[](Scheduler *s) { scheduler_add_filter_graph(s, 1, 0, idle_task, nullptr); },
         "Filtergraph input 0 not connected to a source\n"},
        {[](Scheduler *s) { scheduler_add_filter_graph(s, 0, 2, idle_task, nullptr); },
         "Filtergraph 0 output 0 not connected to a sink\n"},
    };
    for (const Case &c : cases) {
        // Each case gets its own scheduler, which keeps the faults apart and the literal index 0
        // in the builders valid.
        Scheduler *s = scheduler_alloc();
        c.build(s);
        LogCapture log;
        EXPECT_EQ(scheduler_start(s), NXERROR(EINVAL)) << c.message;
        EXPECT_EQ(log.text(), c.message);
        scheduler_free(&s);
    }
}

TEST_F(Graph, DemuxerWithoutStreamsIsValidAndGetsNoThread)
{
    ASSERT_EQ(scheduler_add_demuxer(sch, idle_task, nullptr), 0);
    ASSERT_EQ(scheduler_start(sch), 0);
    EXPECT_EQ(sch->demux[0].task.thread_running, 0);
    EXPECT_EQ(scheduler_stop(sch, nullptr), 0);
}

TEST_F(Graph, SdpAutoOnlyWhenEveryMuxerAsksForIt)
{
    scheduler_add_muxer(sch, idle_task, nullptr, nullptr, 1, 0);
    EXPECT_EQ(sch->sdp_auto_all, 1);
    scheduler_add_muxer(sch, idle_task, nullptr, nullptr, 0, 4);
    // A later 1 must not undo the 0 passed by the second muxer.
    scheduler_add_muxer(sch, idle_task, nullptr, nullptr, 1, 0);
    EXPECT_EQ(sch->sdp_auto_all, 0);
}

}  // namespace

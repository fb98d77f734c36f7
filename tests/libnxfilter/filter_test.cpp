/*
 * Checks single filter instances without linking or configuring a graph: option parsing,
 * initialisation, commands, job execution, pad growth and thread counts. A fixture owns the graph
 * and allocates instances in it that are not yet initialised, so a case can observe the init call
 * itself. Refusals are checked by error code and, for most of them, by the logged message.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// Makes a fresh graph for each test. The contexts belong to the graph and go away with it, so
// tests never free them.
struct GraphFixture : ::testing::Test {
    NXFilterGraph *g = nx_filter_graph_alloc();
    ~GraphFixture() override { nx_filter_graph_free(&g); }
    NXFilterContext *alloc(const char *filter, const char *name)
    {
        return nx_filter_graph_alloc_filter(g, nx_filter_find_by_name(filter), name);
    }
};

using FilterInstance = GraphFixture;

TEST_F(FilterInstance, BareValuesFillOptionsInTableOrderSkippingAliases)
{
    NXFilterContext *src = alloc("buffer", "in");
    ASSERT_NE(src, nullptr);
    // width, video_size (same field: skipped), height, pix_fmt, sar,
    // pixel_aspect (same field: skipped), time_base.
    ASSERT_EQ(nx_filter_init_str(src, "320:240:yuv420p:1/1:1/25"), 0);
    int64_t w = 0, h = 0;
    nx_opt_get_int(src->priv, "width", 0, &w);
    nx_opt_get_int(src->priv, "height", 0, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    NXRational tb = {};
    nx_opt_get_q(src->priv, "time_base", 0, &tb);
    EXPECT_EQ(tb.den, 25);
}

TEST_F(FilterInstance, BareValueAfterKeyIsRefused)
{
    NXFilterContext *src = alloc("buffer", "in");
    LogCapture log;
    // Once a key=value pair has been seen, position no longer says which option a bare value is
    // for, so the 2 has no name to go to.
    EXPECT_EQ(nx_filter_init_str(src, "w=1:2"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("No option name near '2'\n"));
}

TEST_F(FilterInstance, UnknownOptionFailsAfterInit)
{
    NXFilterContext *f = alloc("null", "n");
    LogCapture log;
    EXPECT_EQ(nx_filter_init_str(f, "foo=1"), NXERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("No such option: foo.\n"));
}

TEST_F(FilterInstance, SecondInitIsRefused)
{
    NXFilterContext *f = alloc("null", "n");
    ASSERT_EQ(nx_filter_init_str(f, nullptr), 0);
    LogCapture log;
    EXPECT_EQ(nx_filter_init_str(f, ""), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Filter already initialized\n"));
}

TEST_F(FilterInstance, EnableNeedsTimelineSupport)
{
    NXFilterContext *f = alloc("null", "n");
    LogCapture log;
    EXPECT_EQ(nx_filter_init_str(f, "enable=1"), NXERROR_PATCHWELCOME);
    EXPECT_TRUE(log.contains("Timeline ('enable' option) not supported with filter 'null'\n"));
    EXPECT_EQ(f->state & 1, 0);
}

TEST_F(FilterInstance, PingAppendsToReply)
{
    NXFilterContext *f = alloc("null", "n");
    ASSERT_EQ(nx_filter_init_str(f, nullptr), 0);
    // The reply buffer starts with text to show that the answer is added after it and does not
    // overwrite it.
    char reply[128] = "x:";
    EXPECT_EQ(kr_filter_process_command(f, "ping", "", reply, sizeof(reply), 0), 0);
    EXPECT_STREQ(reply, "x:pong from:null n\n");
    // An unknown command fails cleanly even with a null reply buffer of size 0.
    EXPECT_EQ(kr_filter_process_command(f, "frobnicate", "", nullptr, 0, 0), NXERROR(ENOSYS));
}

// Counts the runs of each job in arg and returns a value that encodes both numbers, so a result
// shows which job made it and what job count it was given.
int record_job(NXFilterContext *, void *arg, int jobnr, int nb_jobs)
{
    static_cast<int *>(arg)[jobnr] += 1;
    return jobnr * 10 + nb_jobs;
}

TEST_F(FilterInstance, SerialRunnerRunsEachJobOnce)
{
    NXFilterContext *f = alloc("null", "n");
    int hits[3] = {}, results[3] = {};
    // With zero jobs the runner succeeds and never calls the function.
    EXPECT_EQ(kr_filter_execute_serial(f, record_job, hits, results, 0), 0);
    EXPECT_EQ(hits[0], 0);
    EXPECT_EQ(kr_filter_execute_slices(f, record_job, hits, results, 3), 0);
    EXPECT_EQ(hits[0] + hits[1] + hits[2], 3);
    // Job 2 of 3 returns 2 * 10 + 3 = 23, so results are stored by job number.
    EXPECT_EQ(results[2], 23);
}

TEST_F(FilterInstance, AppendedPadsGetEmptyLinkSlots)
{
    NXFilterContext *f = alloc("null", "n");
    NXFilterPad extra = f->input_pads[0];
    // The name must be heap memory because the context takes it over along with the pad.
    extra.name = nx_strdup("extra");
    ASSERT_EQ(kr_filter_append_input_pad_owned_name(f, &extra), 0);
    EXPECT_EQ(f->nb_inputs, 2u);
    EXPECT_EQ(f->inputs[1], nullptr);
    EXPECT_STREQ(f->input_pads[1].name, "extra");
    // The pad is added to this instance only; the filter definition, shared by its instances,
    // keeps its count of 1.
    EXPECT_EQ(f->filter->nb_inputs, 1);
}

TEST_F(FilterInstance, ThreadCountFollowsGraph)
{
    // Set before the filter is created. A graph limited to one thread wins over the filter's own
    // threads=4.
    g->nb_threads = 1;
    NXFilterContext *f = alloc("null", "n");
    ASSERT_EQ(nx_filter_init_str(f, "threads=4"), 0);
    EXPECT_EQ(f->thread_type, 0);
    EXPECT_EQ(kr_filter_thread_count(f), 1);
}

} // namespace

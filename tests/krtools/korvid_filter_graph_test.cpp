/*
 * Checks how filter graph descriptions become graph records, how their open pads are tied to
 * encoders or other graphs or refused, and how helpers load options, queue commands and choose
 * rotation filters. The binding tests share one path: a description is added to the global
 * filter_graphs array, outputs are bound to encoders, and filter_graphs_bind_all() settles
 * whatever is still open. The scheduler is never started here, so results are read directly from
 * the graph records, the scheduler's node arrays, its queue and the captured log.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "krtools/korvid.h"
#include "krtools/korvid_filter_internal.h"
#include "krtools/korvid_sched.h"
#include "krtools/korvid_sched_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxfilter/filters.h"
#include "libnxutil/buffer.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/utils.h"
#include "tests/support/log_capture.h"

namespace {

// Gives encoder nodes a task to register with. It is never called, because no test here starts the
// scheduler.
int idle_task(void *) { return 0; }

// A video source that needs no input stream: the graph has no open input.
constexpr const char *kSource = "buffer=video_size=16x16:pix_fmt=yuv420p:time_base=1/25";

struct GraphSetup : ::testing::Test {
    Scheduler *sch = scheduler_alloc();
    // The array and its count are globals that outlive the fixture. Both are reset so that the
    // next test finds its first graph at filter_graphs[0] with the name "fc#0".
    ~GraphSetup() override
    {
        for (int i = 0; i < nb_filter_graphs; i++)
            filter_graph_free(&filter_graphs[i]);
        nx_freep(&filter_graphs);
        nb_filter_graphs = 0;
        scheduler_free(&sch);
    }
    // With a null first argument the new graph is appended to filter_graphs instead of being
    // handed back. The description is passed as a heap copy by address, and the copy is not freed
    // here.
    int complex(const std::string &desc)
    {
        char *d = nx_strdup(desc.c_str());
        return filter_graph_setup(nullptr, &d, sch, nullptr);
    }
    unsigned encoder()
    {
        return static_cast<unsigned>(scheduler_add_encoder(sch, idle_task, nullptr, nullptr));
    }
    // Binds an output to a new encoder as the output set-up would.
    int bind_to_encoder(OutputFilter *ofp, const char *name)
    {
        // Zeroing alone is not enough: the fields set below need their own "nothing requested"
        // values, such as -1 for the format and INT64_MAX for an unlimited duration.
        FilterOutputOptions opts = {};
        opts.name = name;
        opts.format = -1;
        opts.color_space = NXCOL_SPC_UNSPECIFIED;
        opts.trim_duration_us = INT64_MAX;
        opts.trim_start_us = NX_NOPTS_VALUE;
        return output_filter_bind_stream(ofp, encoder(), &opts);
    }
};

TEST_F(GraphSetup, UnmappedOutputOfAComplexGraphIsFatal)
{
    // The chain begins with its own source, so its single output is the only pad left open and the
    // only possible cause of the error.
    ASSERT_EQ(complex(std::string(kSource) + ",null"), 0);
    LogCapture log;
    EXPECT_EQ(filter_graphs_bind_all(), NXERROR(EINVAL));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, NX_LOG_FATAL);
    EXPECT_EQ(log.text(), "Filter 'null:default' has output 0 (unlabeled) unconnected\n");

    // A labelled output names its label.
    ASSERT_EQ(complex(std::string(kSource) + ",null[tail]"), 0);
    // Graph 0 is still unbound from the first half. Binding it now makes the second graph, at
    // index 1, the one that gets reported.
    ASSERT_EQ(bind_to_encoder(filter_graphs[0]->outputs[0], "0:0"), 0);
    log.clear();
    EXPECT_EQ(filter_graphs_bind_all(), NXERROR(EINVAL));
    EXPECT_EQ(log.text(), "Filter 'null:default' has output 0 (tail) unconnected\n");
}

TEST_F(GraphSetup, GraphRecordsFollowTheDescription)
{
    // Two separate chains give one video and one audio pad on each side. Only the video output
    // carries a label.
    ASSERT_EQ(complex("null[v];anull"), 0);
    FilterGraph *fg = filter_graphs[0];
    EXPECT_EQ(fg->index, 0);
    EXPECT_STREQ(fg->log_name, "fc#0");
    EXPECT_FALSE(fg->have_sources);
    EXPECT_EQ(fg->nb_threads, -1);
    ASSERT_EQ(fg->nb_inputs, 2);
    ASSERT_EQ(fg->nb_outputs, 2);
    EXPECT_STREQ(fg->inputs[0]->name, "null:default");
    EXPECT_EQ(fg->inputs[0]->type, NXMEDIA_TYPE_VIDEO);
    // No frame has arrived yet, so the input's format is still unknown.
    EXPECT_EQ(fg->inputs[0]->format, -1);
    EXPECT_EQ(fg->inputs[1]->type, NXMEDIA_TYPE_AUDIO);
    EXPECT_STREQ(fg->outputs[0]->linklabel, "v");
    EXPECT_STREQ(fg->outputs[0]->log_name, "vo0");
    // The number counts outputs across the whole graph, not per media type: the audio output is
    // the first of its type but the second overall, hence "ao1".
    EXPECT_STREQ(fg->outputs[1]->log_name, "ao1");
    EXPECT_EQ(fg->outputs[1]->linklabel, nullptr);
    // The scheduler node must have as many inputs and outputs as the graph, since connections
    // address pads by the same indices.
    EXPECT_EQ(sch->filters[0].nb_inputs, 2u);
    EXPECT_EQ(sch->filters[0].nb_outputs, 2u);

    ASSERT_EQ(complex(std::string(kSource) + ",null"), 0);
    EXPECT_TRUE(filter_graphs[1]->have_sources);
    EXPECT_EQ(filter_graphs[1]->nb_inputs, 0);
}

TEST_F(GraphSetup, GraphWithoutOutputsIsRefused)
{
    LogCapture log(NX_LOG_ERROR);
    // The explicit buffersink closes the end of the chain, which leaves no open output to bind.
    EXPECT_EQ(complex(std::string(kSource) + ",buffersink"), NXERROR(ENOSYS));
    EXPECT_EQ(log.text(), "A filtergraph has zero outputs, this is not supported\n");
    // The graph stays in the array for the clean-up.
    EXPECT_EQ(nb_filter_graphs, 1);
}

TEST_F(GraphSetup, LabelsBindInputsToOutputsOfOtherGraphs)
{
    ASSERT_EQ(complex(std::string(kSource) + ",null[mid]"), 0);
    ASSERT_EQ(complex("[mid]null"), 0);
    FilterGraph *src = filter_graphs[0], *dst = filter_graphs[1];
    // The final output has to be bound first, or binding would fail on it. The output of graph 0
    // stays open on purpose, for the label to find.
    ASSERT_EQ(bind_to_encoder(dst->outputs[0], "0:0"), 0);
    EXPECT_STREQ(dst->outputs[0]->log_name, "vo0->0:0");

    LogCapture log(NX_LOG_VERBOSE);
    ASSERT_EQ(filter_graphs_bind_all(), 0);
    EXPECT_TRUE(log.contains("Binding input with label 'mid' to filtergraph output 0:0\n"));

    InputFilter *ifp = dst->inputs[0];
    EXPECT_TRUE(ifp->bound);
    EXPECT_EQ(ifp->ofilter_src, src->outputs[0]);
    // The consumer's name is built from its graph index and input index, here graph 1 and input 0.
    // The log name then gains it as a suffix.
    EXPECT_STREQ(src->outputs[0]->output_name, "fg:1:0");
    EXPECT_STREQ(src->outputs[0]->log_name, "vo0->fg:1:0");
    // The label is cleared once the output is bound.
    EXPECT_EQ(src->outputs[0]->linklabel, nullptr);
    // Nothing asked for a trim on a graph-fed input.
    EXPECT_EQ(ifp->opts.trim_start_us, NX_NOPTS_VALUE);
    EXPECT_EQ(ifp->opts.trim_end_us, INT64_MAX);

    // The link must exist in the scheduler as well as in the graph records: input 0 of node 1
    // reads from output 0 of filter node 0.
    const SchNodeRef s = sch->filters[1].inputs[0].src;
    EXPECT_EQ(s.type, static_cast<uint32_t>(SCH_NODE_FILTER_OUTPUT));
    EXPECT_EQ(s.idx, 0u);
    EXPECT_EQ(s.idx_stream, 0u);
}

TEST_F(GraphSetup, UnlabeledInputTakesAnyUnboundOutputEvenALabelledOne)
{
    ASSERT_EQ(complex(std::string(kSource) + ",null[named]"), 0);
    ASSERT_EQ(complex("null"), 0);
    // With graph 1's own output taken, the labelled output of graph 0 is the only free one left
    // for the unlabeled input.
    ASSERT_EQ(bind_to_encoder(filter_graphs[1]->outputs[0], "0:0"), 0);
    ASSERT_EQ(filter_graphs_bind_all(), 0);
    EXPECT_EQ(filter_graphs[1]->inputs[0]->ofilter_src, filter_graphs[0]->outputs[0]);
}

TEST_F(GraphSetup, RemovingAnInternalGraphKeepsEveryIndex)
{
    ASSERT_EQ(complex(std::string(kSource) + ",null[a]"), 0);
    ASSERT_EQ(complex(std::string(kSource) + ",null[unused]"), 0);
    ASSERT_EQ(complex("[a]null"), 0);
    // This flag turns the unconnected output from a fatal error into a quiet removal of the graph.
    filter_graphs[1]->is_internal = 1;
    // Keep the pointer, because the graph's slot in the array changes from 2 to 1 when the middle
    // one goes.
    FilterGraph *last = filter_graphs[2];
    ASSERT_EQ(bind_to_encoder(last->outputs[0], "0:0"), 0);

    LogCapture log;
    ASSERT_EQ(filter_graphs_bind_all(), 0);
    EXPECT_EQ(log.entries()[0].level, NX_LOG_DEBUG);
    EXPECT_TRUE(log.contains(
        "Internal filter 'null:default' has output 0 (unused) unconnected. Removing graph\n"));

    // From here on the array position and the index field differ. Code that needs the scheduler
    // node must use sch_idx, not the slot.
    ASSERT_EQ(nb_filter_graphs, 2);
    EXPECT_EQ(filter_graphs[1], last);
    // Neither the graph's own index nor its scheduler node moved.
    EXPECT_EQ(last->index, 2);
    EXPECT_EQ(last->sch_idx, 2u);
    EXPECT_STREQ(last->log_name, "fc#2");
    EXPECT_EQ(sch->filters[2].inputs[0].src.idx, 0u);
    // The name uses the consumer's unchanged index 2, not its new slot 1.
    EXPECT_STREQ(filter_graphs[0]->outputs[0]->output_name, "fg:2:0");
    // The removed graph's node is emptied, not dropped.
    EXPECT_EQ(sch->nb_filters, 3u);
    EXPECT_EQ(sch->filters[1].nb_outputs, 0u);
}

TEST_F(GraphSetup, DecoderLabelOutOfRangeIsRefused)
{
    // The index is accepted in hexadecimal, so 0x10 is read as 16 and printed that way in the
    // message. The test creates no decoders, so the index cannot be valid.
    ASSERT_EQ(complex("[dec:0x10]null"), 0);
    ASSERT_EQ(bind_to_encoder(filter_graphs[0]->outputs[0], "0:0"), 0);
    LogCapture log;
    EXPECT_EQ(filter_graphs_bind_all(), NXERROR(EINVAL));
    EXPECT_EQ(log.text(), "Invalid decoder index 16 in filtergraph description [dec:0x10]null\n");
}

TEST_F(GraphSetup, UnknownFileIndexAndMissingStreamsAreFatal)
{
    struct Case {
        const char *desc;
        const char *msg;
    } cases[] = {
        {"[3:v]null", "Invalid file index 3 in filtergraph description [3:v]null.\n"},
        {"null", "Cannot find an unused video input stream to feed the unlabeled input pad "
                 "null:default.\n"},
    };
    // No input files are opened, so an explicit file index and an automatic search for a video
    // stream both come up empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.desc);
        ASSERT_EQ(complex(c.desc), 0);
        FilterGraph *fg = filter_graphs[nb_filter_graphs - 1];
        // Binding the output first leaves the input as the only thing that can fail.
        ASSERT_EQ(bind_to_encoder(fg->outputs[0], "0:0"), 0);
        LogCapture log;
        EXPECT_EQ(filter_graphs_bind_all(), NXERROR(EINVAL));
        EXPECT_EQ(log.text(), c.msg);
        // The failed graph is taken out of the array, otherwise the next case would run into its
        // unbound input again.
        filter_graph_free(&filter_graphs[--nb_filter_graphs]);
    }
}

TEST_F(GraphSetup, SimpleGraphNeedsOneInputAndOneOutputOfTheStreamType)
{
    InputStream ist = {};
    NXCodecParameters *par = nx_codec_params_create();
    par->codec_type = NXMEDIA_TYPE_VIDEO;
    ist.par = par;
    FilterOutputOptions opts = {};
    opts.name = "0:0";
    opts.nb_threads = -1;

    // The first case has the wrong number of pads, 0 inputs instead of 1. The second has one of
    // each, but they are audio while the stream is video.
    struct Case {
        std::string desc;
        const char *msg;
    } cases[] = {
        {std::string(kSource) + ",null",
         "Simple filtergraph 'buffer=video_size=16x16:pix_fmt=yuv420p:time_base=1/25,null' was "
         "expected to have exactly 1 input and 1 output. However, it had 0 input(s) and 1 "
         "output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n"},
        {"anull", "Filtergraph has a audio output, cannot connect it to video output stream\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.desc);
        FilterGraph *fg = nullptr;
        char *d = nx_strdup(c.desc.c_str());
        LogCapture log(NX_LOG_ERROR);
        EXPECT_EQ(simple_filter_graph_init(&fg, &ist, &d, sch, 0, &opts), NXERROR(EINVAL));
        // The description is consumed even when the set-up fails, so the caller must not free it.
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(log.text(), c.msg);
        // A failed call still hands back the graph, and the caller has to free it.
        ASSERT_NE(fg, nullptr);
        EXPECT_TRUE(filter_graph_is_simple(fg));
        // A simple graph is not part of filter_graphs, so it has no index there and is named after
        // its output instead.
        EXPECT_EQ(fg->index, -1);
        EXPECT_STREQ(fg->log_name, "vf0:0");
        filter_graph_free(&fg);
        EXPECT_EQ(fg, nullptr);
    }
    EXPECT_EQ(nb_filter_graphs, 0);
    nx_codec_params_destroy(&par);
}

TEST_F(GraphSetup, AudioOutputPicksTheEncoderLayoutWithTheRequestedChannelCount)
{
    ASSERT_EQ(complex("anull"), 0);
    // The six-channel layout comes first, so simply taking the first entry would fail the test.
    // The zeroed entry ends the list.
    static const NXChannelLayout layouts[] = {
        NX_CHANNEL_LAYOUT_MASK(6, 0x60F),
        NX_CHANNEL_LAYOUT_MASK(2, 0x3),
        {},
    };
    FilterOutputOptions opts = {};
    opts.name = "0:1";
    opts.format = -1;
    // Only a channel count is requested, without saying which channels. The matching two-channel
    // entry supplies the mask 0x3.
    opts.ch_layout.order = NX_CHANNEL_ORDER_UNSPEC;
    opts.ch_layout.nb_channels = 2;
    opts.ch_layouts = layouts;
    OutputFilter *ofp = filter_graphs[0]->outputs[0];
    ASSERT_EQ(output_filter_bind_stream(ofp, encoder(), &opts), 0);
    EXPECT_EQ(ofp->ch_layout.order, NX_CHANNEL_ORDER_NATIVE);
    EXPECT_EQ(ofp->ch_layout.u.mask, 0x3u);
    // With one definite layout chosen, the list of alternatives is not kept on the output.
    EXPECT_EQ(ofp->ch_layouts, nullptr);
}

TEST_F(GraphSetup, OptionValueLoadsFromTheFileNamedAfterASlash)
{
    // mkstemp() writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/korvid_filter_optXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Exactly the five characters of the value are written, with no newline.
    ASSERT_EQ(write(fd, "48x32", 5), 5);
    close(fd);

    NXFilterGraph *graph = nx_filter_graph_alloc();
    NXFilterInOut *in = nullptr, *out = nullptr;
    const std::string desc =
        std::string("buffer=/video_size=") + path + ":pix_fmt=yuv420p:time_base=1/25,null";
    ASSERT_EQ(filter_graph_parse(nullptr, graph, desc.c_str(), &in, &out, nullptr), 0);
    // The single video_size value ends up in two options, width and height. They belong to the
    // filter's private data, hence the search through child objects.
    int64_t w = 0, h = 0;
    ASSERT_EQ(nx_opt_get_int(graph->filters[0], "width", NX_OPT_SEARCH_CHILDREN, &w), 0);
    ASSERT_EQ(nx_opt_get_int(graph->filters[0], "height", NX_OPT_SEARCH_CHILDREN, &h), 0);
    EXPECT_EQ(w, 48);
    EXPECT_EQ(h, 32);
    nx_filter_inout_free(&in);
    nx_filter_inout_free(&out);
    nx_filter_graph_free(&graph);
    unlink(path);

    // The same description is parsed again after the file has been deleted, this time into a fresh
    // graph, so the load itself must fail.
    graph = nx_filter_graph_alloc();
    LogCapture log;
    EXPECT_EQ(filter_graph_parse(nullptr, graph, desc.c_str(), &in, &out, nullptr),
              NXERROR(EIO));
    EXPECT_TRUE(log.contains(std::string("Error loading value for option 'video_size' from file '") +
                             path + "'\n"));
    nx_filter_graph_free(&graph);
}

TEST_F(GraphSetup, UnknownOptionNamesTheFilter)
{
    NXFilterGraph *graph = nx_filter_graph_alloc();
    NXFilterInOut *in = nullptr, *out = nullptr;
    LogCapture log(NX_LOG_ERROR);
    // The first "=" separates the filter name from its options, so "bogus" is the option and 1 its
    // value.
    EXPECT_EQ(filter_graph_parse(nullptr, graph, "null=bogus=1", &in, &out, nullptr),
              NXERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(log.text(), "Error applying option 'bogus' to filter 'null': Option not found\n");
    nx_filter_graph_free(&graph);
}

TEST_F(GraphSetup, KeyboardCommandReachesTheGraphQueue)
{
    ASSERT_EQ(complex("null"), 0);
    FilterGraph *fg = filter_graphs[0];
    filter_graph_send_keyboard_command(fg, 1.5, "all", "enable", "0", 1);

    NXFrame *frame = nx_frame_alloc();
    unsigned in = 0;
    ASSERT_EQ(scheduler_filter_receive(sch, 0, &in, frame), 0);
    // Commands use the queue stream after the last input. This graph has one input, stream 0, so
    // the command arrives on stream 1.
    EXPECT_EQ(in, 1u);
    // The marker in opaque tells a command from a picture; the command itself travels in the
    // frame's first buffer.
    EXPECT_EQ(frame->opaque, reinterpret_cast<void *>(intptr_t(FRAME_OPAQUE_SEND_COMMAND)));
    ASSERT_NE(frame->buf[0], nullptr);
    const auto *fc = reinterpret_cast<const QueuedFilterCommand *>(frame->buf[0]->data);
    EXPECT_STREQ(fc->target, "all");
    EXPECT_STREQ(fc->command, "enable");
    EXPECT_STREQ(fc->arg, "0");
    EXPECT_EQ(fc->time, 1.5);
    EXPECT_EQ(fc->all_filters, 1);
    nx_frame_free(&frame);
}

// The filters that undo a display matrix, as description text.
std::string rotation_chain(double angle, bool hflip, bool vflip)
{
    int32_t m[9];
    nx_display_rotation_set(m, angle);
    // The flip is applied to the finished rotation, so the order of these two calls matters.
    nx_display_matrix_flip(m, hflip, vflip);
    char buf[128];
    display_matrix_filter_chain(m, buf, sizeof(buf));
    return buf;
}

TEST(Autorotation, DisplayMatrixSelectsTheUndoingFilters)
{
    // A quarter turn whose matrix has a positive m[3], and its mirror image.
    int32_t m[9];
    nx_display_rotation_set(m, 90);
    m[3] = -m[3];
    ASSERT_GT(m[3], 0);
    // The angle is still about 90 for the mirrored matrix, so it cannot select the filter by
    // itself. The sign of m[3] decides: positive gives cclock_flip, negative gives clock.
    ASSERT_NEAR(display_matrix_rotation_degrees(m), 90, 1);
    char buf[64];
    display_matrix_filter_chain(m, buf, sizeof(buf));
    EXPECT_STREQ(buf, "transpose=cclock_flip");
    m[3] = -m[3];
    display_matrix_filter_chain(m, buf, sizeof(buf));
    EXPECT_STREQ(buf, "transpose=clock");

    // Multiples of 90 degrees map to transposes and flips, no change gives an empty chain, and any
    // other angle, such as 45, falls back to the general rotate filter with the angle converted to
    // radians.
    struct Case {
        double angle;
        bool hflip, vflip;
        const char *chain;
    } cases[] = {
        {-90, false, false, "transpose=cclock"},
        {180, false, false, "hflip,vflip"},
        {0, false, true, "vflip"},
        {0, false, false, ""},
        {45, false, false, "rotate=45.000000*PI/180"},
    };
    LogCapture quiet;  // the odd-angle warning
    for (const Case &c : cases)
        EXPECT_EQ(rotation_chain(c.angle, c.hflip, c.vflip), c.chain) << c.angle;
}

} // namespace

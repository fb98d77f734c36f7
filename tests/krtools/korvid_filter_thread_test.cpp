#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "krtools/korvid.h"
#include "krtools/korvid_filter_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "krtools/korvid_sched_internal.h"
#include "krtools/thread_queue.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/subtitle.h"
#include "libnxfilter/buffersink.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/filters.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/fifo.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/utils.h"
#include "libnxutil/pixfmt.h"
#include "tests/krtools/stage_tasks.h"
#include "tests/support/log_capture.h"

namespace {

// A graph of the real filter thread between fake stages, run by the
// scheduler: a demuxer sends one packet per picture of each chain's script,
// one decoder per chain turns them into pictures of the scripted sizes, the
// graph filters them, one encoder per graph output records what it gets
// and a muxer drains the packets.
int encoder_never_runs(void *) { return 0; }

struct Pipeline {
    static constexpr int kMaxChains = 2;
    struct Stage {
        const NXClass *klass = &test_task_class;
        Pipeline *run = nullptr;
        unsigned idx = 0;
    };
    struct Got {
        int64_t pts;
        int width, height;
    };

    Scheduler *sch = scheduler_alloc();
    FilterGraph *fg = nullptr;
    int nb_chains = 1;
    Stage dmx, mux, dec[kMaxChains], enc[kMaxChains];
    // Picture sizes each decoder makes, one per packet.
    std::vector<std::pair<int, int>> script[kMaxChains];
    // Filled on the encoder threads, read after the run has stopped.
    std::vector<Got> got[kMaxChains];
    int opened = 0;
    std::string open_thread_name;
    bool hung = false;
    // Output size and flags asked of every output, as -s would.
    int out_width = 0, out_height = 0, out_flags = 0;
    // When set, the second decoder sends nothing before the first has
    // sent all its frames.
    bool second_waits = false;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool first_done = false;

    static Pipeline *of(void *arg) { return static_cast<Stage *>(arg)->run; }

    static int demuxer(void *arg)
    {
        Pipeline *r = of(arg);
        NXPacket *pkt = nx_packet_create();
        int ret = 0;
        size_t longest = 0;
        for (int k = 0; k < r->nb_chains; k++)
            longest = std::max(longest, r->script[k].size());
        for (size_t i = 0; i < longest && ret >= 0; i++) {
            for (int k = 0; k < r->nb_chains && ret >= 0; k++) {
                if (i >= r->script[k].size())
                    continue;
                ret = nx_packet_new_payload(pkt, 1);
                if (ret < 0)
                    break;
                pkt->stream_index = k;
                pkt->pts = pkt->dts = static_cast<int64_t>(i);
                pkt->time_base = NXRational{1, 25};
                ret = scheduler_demux_send(r->sch, r->dmx.idx, pkt, 0);
                nx_packet_clear(pkt);
            }
        }
        nx_packet_destroy(&pkt);
        return ret == NXERROR_EOF ? 0 : ret;
    }

    void set_first_done()
    {
        pthread_mutex_lock(&lock);
        first_done = true;
        pthread_cond_broadcast(&cond);
        pthread_mutex_unlock(&lock);
    }

    // Ends its output the way a decoder does: a frame without data at the
    // end timestamp.
    static int decoder(void *arg)
    {
        Pipeline *r = of(arg);
        const unsigned k = static_cast<Stage *>(arg)->idx;
        NXPacket *pkt = nx_packet_create();
        NXFrame *frame = nx_frame_alloc();
        int ret;
        int64_t next = 0;
        while ((ret = scheduler_dec_receive(r->sch, k, pkt)) >= 0) {
            if (k == 1 && r->second_waits) {
                pthread_mutex_lock(&r->lock);
                while (!r->first_done)
                    pthread_cond_wait(&r->cond, &r->lock);
                pthread_mutex_unlock(&r->lock);
            }
            const auto [w, h] = r->script[k][static_cast<size_t>(pkt->pts)];
            frame->format = NX_PIX_FMT_YUV420P;
            frame->width = w;
            frame->height = h;
            if ((ret = nx_frame_get_buffer(frame, 0)) < 0)
                break;
            frame->pts = pkt->pts;
            frame->duration = 1;
            frame->time_base = pkt->time_base;
            next = pkt->pts + 1;
            nx_packet_clear(pkt);
            ret = scheduler_dec_send(r->sch, k, 0, frame);
            nx_frame_unref(frame);
            if (ret < 0)
                break;
        }
        if (k == 0)
            r->set_first_done();
        if (ret == NXERROR_EOF) {
            frame->opaque = reinterpret_cast<void *>(intptr_t(FRAME_OPAQUE_EOF));
            frame->pts = next;
            frame->time_base = NXRational{1, 25};
            ret = scheduler_dec_send(r->sch, k, 0, frame);
            nx_frame_unref(frame);
        }
        nx_packet_destroy(&pkt);
        nx_frame_free(&frame);
        return ret == NXERROR_EOF ? 0 : ret;
    }

    // Runs on the thread that sends the first frame: the filter thread.
    static int open_encoder(void *arg, const NXFrame *)
    {
        Pipeline *r = of(arg);
        char name[16] = "";
        pthread_getname_np(pthread_self(), name, sizeof(name));
        r->open_thread_name = name;
        r->opened++;
        return scheduler_mux_stream_ready(r->sch, 0, static_cast<Stage *>(arg)->idx);
    }

    static int encoder(void *arg)
    {
        Pipeline *r = of(arg);
        const unsigned k = static_cast<Stage *>(arg)->idx;
        NXPacket *pkt = nx_packet_create();
        NXFrame *frame = nx_frame_alloc();
        int ret;
        while ((ret = scheduler_enc_receive(r->sch, k, frame)) >= 0) {
            r->got[k].push_back({frame->pts, frame->width, frame->height});
            if ((ret = nx_packet_new_payload(pkt, 1)) < 0)
                break;
            pkt->pts = pkt->dts = frame->pts;
            pkt->time_base = frame->time_base;
            nx_frame_unref(frame);
            if ((ret = scheduler_enc_send(r->sch, k, pkt)) < 0)
                break;
        }
        nx_packet_destroy(&pkt);
        nx_frame_free(&frame);
        return ret == NXERROR_EOF ? 0 : ret;
    }

    static int muxer(void *arg)
    {
        Pipeline *r = of(arg);
        NXPacket *pkt = nx_packet_create();
        int ret;
        for (;;) {
            ret = scheduler_mux_receive(r->sch, r->mux.idx, pkt);
            if (ret == NXERROR_EOF && pkt->stream_index < 0) {
                ret = 0;
                break;
            }
            if (ret == NXERROR_EOF)
                continue;
            if (ret < 0)
                break;
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        return ret;
    }

    static int mux_init(void *) { return 0; }

    // The graph desc (one chain per open input and output) between the
    // decoders and the encoders. A complex graph unless simple is set; the
    // first output is named out_name. Test bodies call this through ASSERT
    // macros, which need a void function.
    void build(int input_flags, bool simple = false, const char *out_name = "0:0",
               const char *desc_text = "null")
    {
        dmx.run = mux.run = this;
        char *desc = nx_strdup(desc_text);
        ASSERT_EQ(filter_graph_setup(simple ? &fg : nullptr, &desc, sch, nullptr), 0);
        if (!simple)
            fg = filter_graphs[nb_filter_graphs - 1];
        fg->is_simple = simple;
        nb_chains = fg->nb_inputs;
        ASSERT_LE(nb_chains, kMaxChains);
        ASSERT_EQ(fg->nb_outputs, nb_chains);

        ASSERT_EQ(scheduler_add_demuxer(sch, demuxer, &dmx), 0);
        ASSERT_EQ(scheduler_add_muxer(sch, muxer, mux_init, &mux, 0, 0), 0);
        for (int k = 0; k < nb_chains; k++) {
            const uint32_t uk = static_cast<uint32_t>(k);
            dec[k].run = enc[k].run = this;
            dec[k].idx = enc[k].idx = uk;
            ASSERT_EQ(scheduler_add_demux_stream(sch, 0), k);
            ASSERT_EQ(scheduler_add_decoder(sch, decoder, &dec[k], 0), k);
            ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, uk}, {SCH_NODE_DECODER, uk, 0}),
                      0);

            // Bound as a decoder binds its output to a graph input.
            InputFilter *ifp = fg->inputs[k];
            ifp->bound = 1;
            ifp->type_src = NXMEDIA_TYPE_VIDEO;
            ifp->opts.name = nx_asprintf("0:%d", k);
            ifp->opts.flags = input_flags;
            ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DECODER, uk, 0},
                                        {SCH_NODE_FILTER_INPUT, fg->sch_idx, uk}),
                      0);

            ASSERT_EQ(scheduler_add_encoder(sch, encoder, &enc[k], open_encoder), k);
            char name[16];
            snprintf(name, sizeof(name), "0:%d", k);
            FilterOutputOptions opts = {};
            opts.name = k ? name : out_name;
            opts.format = -1;
            opts.color_space = NXCOL_SPC_UNSPECIFIED;
            opts.vsync_method = VSYNC_PASSTHROUGH;
            opts.trim_start_us = NX_NOPTS_VALUE;
            opts.trim_duration_us = INT64_MAX;
            opts.width = out_width;
            opts.height = out_height;
            opts.flags = out_flags;
            ASSERT_EQ(output_filter_bind_stream(fg->outputs[k], uk, &opts), 0);

            ASSERT_EQ(scheduler_add_mux_stream(sch, 0), k);
            ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_ENCODER, uk, 0}, {SCH_NODE_MUXER, 0, uk}),
                      0);
        }
    }

    // Runs the scheduler to its end; the result of the stop. A run that
    // does not end within a generous bound fails the test instead of
    // hanging it; its threads are then left alone.
    int run()
    {
        int ret = scheduler_start(sch);
        if (ret < 0)
            return ret;
        int64_t dts;
        for (int i = 0; i < 400; i++) {
            if (scheduler_wait(sch, 50000, &dts))
                return scheduler_stop(sch, &dts);
        }
        hung = true;
        ADD_FAILURE() << "the run did not end";
        return NXERROR_BUG;
    }

    ~Pipeline()
    {
        if (hung)
            return;
        // A simple graph is the test's own; complex ones live in the array.
        if (fg && fg->is_simple)
            filter_graph_free(&fg);
        for (int i = 0; i < nb_filter_graphs; i++)
            filter_graph_free(&filter_graphs[i]);
        nx_freep(&filter_graphs);
        nb_filter_graphs = 0;
        scheduler_free(&sch);
    }
};

TEST(FilterRun, EveryFrameComesOutInOrderAndTheEncoderOpensOnTheFilterThread)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.build(0));
    p.script[0].assign(5, {16, 16});
    ASSERT_EQ(p.run(), 0);
    ASSERT_EQ(p.got[0].size(), 5u);
    for (size_t i = 0; i < p.got[0].size(); i++)
        EXPECT_EQ(p.got[0][i].pts, static_cast<int64_t>(i));
    EXPECT_EQ(p.opened, 1);
    EXPECT_EQ(p.open_thread_name, "fc0");
}

TEST(FilterRun, ThreadIsNamedAfterTheGraph)
{
    struct Case {
        bool simple;
        const char *out_name;
        const char *want;
    } cases[] = {
        {false, "0:0", "fc0"},
        {true, "0:1", "vf0:1"},
        // Thread names hold 15 characters.
        {true, "a-very-long-output-name", "vfa-very-long-o"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        Pipeline p;
        ASSERT_NO_FATAL_FAILURE(p.build(0, c.simple, c.out_name));
        p.script[0].assign(1, {16, 16});
        ASSERT_EQ(p.run(), 0);
        EXPECT_EQ(p.open_thread_name, c.want);
    }
}

TEST(FilterRun, FramesOfAnInputWaitUntilEveryInputKnowsItsFormat)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.build(0, false, "0:0", "null;null"));
    p.script[0].assign(6, {16, 16});
    p.script[1].assign(2, {32, 16});
    // The graph cannot be built before the second input's first frame, so
    // the first input's frames beyond what the scheduler's queue holds must
    // wait in the input's own queue meanwhile.
    p.second_waits = true;
    ASSERT_EQ(p.run(), 0);
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        ASSERT_EQ(p.got[k].size(), p.script[k].size());
        for (size_t i = 0; i < p.got[k].size(); i++) {
            EXPECT_EQ(p.got[k][i].pts, static_cast<int64_t>(i));
            EXPECT_EQ(p.got[k][i].width, k ? 32 : 16);
        }
    }
    EXPECT_EQ(p.opened, 2);
}

TEST(FilterRun, GraphReadsFromAQueueOfTwoFramesPerInputPlusCommands)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.build(0));
    const ThreadQueue *q = p.sch->filters[p.fg->sch_idx].queue;
    EXPECT_EQ(q->nb_streams, 2u);
    EXPECT_EQ(q->capacity - q->count, 2u);
}

TEST(FilterRun, SizeChangeWithReinitLogsTheReasonAndLosesNoEarlierFrame)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.build(IFILTER_FLAG_REINIT));
    p.script[0] = {{16, 16}, {16, 16}, {16, 16}, {32, 16}, {32, 16}};
    LogCapture log(NX_LOG_INFO);
    const int ret = p.run();
    EXPECT_TRUE(log.contains("Reconfiguring filter graph because video parameters changed to "
                             "yuv420p(unknown, unknown), 32x16, unspecified alpha\n"))
        << log.text();
    // Everything the old graph held came out before it was replaced.
    ASSERT_GE(p.got[0].size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(p.got[0][i].pts, static_cast<int64_t>(i));
        EXPECT_EQ(p.got[0][i].width, 16);
    }
    // The rebuilt graph keeps the output's negotiated pixel format with a
    // "format" filter. Without one in the filter set the rebuild fails, and
    // the run must end with the error rather than hang.
    if (!nx_filter_find_by_name("format")) {
        EXPECT_EQ(ret, NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Error reinitializing filters!\n"));
        EXPECT_EQ(p.got[0].size(), 3u);
        return;
    }
    EXPECT_EQ(ret, 0);
    ASSERT_EQ(p.got[0].size(), 5u);
    for (size_t i = 3; i < 5; i++) {
        EXPECT_EQ(p.got[0][i].pts, static_cast<int64_t>(i));
        EXPECT_EQ(p.got[0][i].width, 32);
    }
}

// An output size of its own puts the scaler at the end of the graph.
TEST(FilterRun, OutputSizeIsReachedThroughTheScaler)
{
    Pipeline p;
    p.out_width = 8;
    p.out_height = 8;
    p.out_flags = OFILTER_FLAG_AUTOSCALE;
    ASSERT_NO_FATAL_FAILURE(p.build(0));
    p.script[0] = {{16, 16}, {16, 16}};
    ASSERT_EQ(p.run(), 0);
    ASSERT_EQ(p.got[0].size(), 2u);
    for (const auto &g : p.got[0]) {
        EXPECT_EQ(g.width, 8);
        EXPECT_EQ(g.height, 8);
    }
}

TEST(FilterRun, DropChangedCountsChangedFramesInsteadOfRebuilding)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.build(IFILTER_FLAG_DROPCHANGED));
    p.script[0] = {{16, 16}, {32, 16}, {32, 16}, {16, 16}};
    LogCapture log(NX_LOG_WARNING);
    ASSERT_EQ(p.run(), 0);
    EXPECT_EQ(p.fg->inputs[0]->nb_dropped, 2u);
    // Warned once, then quiet.
    EXPECT_EQ(log.text(), "Avoiding reinit; dropping frame pts: 1 bound for null:default\n");
    ASSERT_EQ(p.got[0].size(), 2u);
    EXPECT_EQ(p.got[0][0].pts, 0);
    EXPECT_EQ(p.got[0][1].pts, 3);
}

TEST(FilterRun, InputEndingBeforeAnyFrameWithoutFallbackEndsTheRunWithAnError)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.build(0));
    LogCapture log(NX_LOG_ERROR);
    EXPECT_EQ(p.run(), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Cannot determine format of input 0:0 after EOF\n")) << log.text();
    EXPECT_TRUE(p.got[0].empty());
    EXPECT_EQ(p.opened, 0);
}

TEST(FilterCommand, RepliesNowRefusesSingleFilterQueuingAndQueuesForAll)
{
    char *desc = nx_strdup("null");
    Scheduler *sch = scheduler_alloc();
    ASSERT_EQ(filter_graph_setup(nullptr, &desc, sch, nullptr), 0);
    FilterGraph *fg = filter_graphs[0];
    NXFilterGraph *graph = nx_filter_graph_alloc();
    NXFilterContext *f = nullptr;
    ASSERT_EQ(nx_filter_graph_create_filter(&f, nx_filter_find_by_name("null"), "n", nullptr,
                                            nullptr, graph),
              0);

    struct Case {
        NXFilterGraph *graph;
        double time;
        int all_filters;
        const char *printed;
        bool queued;
    } cases[] = {
        // Before the graph is built there is nothing to command.
        {nullptr, -1, 0, "", false},
        {graph, -1, 0, "Command reply for stream 0: ret:0 res:\npong from:null n\n", false},
        {graph, 5, 0,
         "Queuing commands only on filters supporting the specific command is unsupported\n",
         false},
        {graph, 5, 1, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printed);
        testing::internal::CaptureStderr();
        filter_graph_command(fg, c.graph, c.time, "n", "ping", "", c.all_filters);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(f->commands != nullptr, c.queued);
        if (f->commands) {
            EXPECT_EQ(f->commands->time, 5);
        }
    }

    nx_filter_graph_free(&graph);
    filter_graph_free(&filter_graphs[0]);
    nx_freep(&filter_graphs);
    nb_filter_graphs = 0;
    scheduler_free(&sch);
}

TEST(Sub2Video, HeartbeatsRepeatThePictureUntilItEndsThenClearIt)
{
    char *desc = nx_strdup("null");
    Scheduler *sch = scheduler_alloc();
    ASSERT_EQ(filter_graph_setup(nullptr, &desc, sch, nullptr), 0);
    FilterGraph *fg = filter_graphs[0];
    InputFilter *ifp = fg->inputs[0];
    // As a subtitle stream binds to a video input.
    ifp->bound = 1;
    ifp->type_src = NXMEDIA_TYPE_SUBTITLE;
    ifp->sub2video.frame = nx_frame_alloc();
    ifp->width = ifp->height = 4;
    ifp->format = NX_PIX_FMT_BGRA;
    ifp->time_base = NXRational{1, 1000000};
    FilterOutputOptions opts = {};
    opts.name = "0:0";
    opts.format = -1;
    opts.color_space = NXCOL_SPC_UNSPECIFIED;
    opts.trim_start_us = NX_NOPTS_VALUE;
    opts.trim_duration_us = INT64_MAX;
    ASSERT_EQ(output_filter_bind_stream(
                  fg->outputs[0],
                  static_cast<unsigned>(scheduler_add_encoder(sch, encoder_never_runs, nullptr,
                                                              nullptr)),
                  &opts),
              0);
    FilterThreadState fgt = {};
    fgt.eof_in = static_cast<uint8_t *>(nx_mallocz(1));
    ASSERT_EQ(filter_graph_configure(fg, &fgt), 0);

    // A 2x2 picture of palette entry 1 at the top left, shown 0 to 1 s.
    uint8_t bitmap[4] = {1, 1, 1, 1};
    uint32_t palette[256] = {};
    palette[1] = 0xff2040ff;
    NXSubtitleRect rect = {};
    rect.w = rect.h = 2;
    rect.type = NX_SUBTITLE_BITMAP;
    rect.data[0] = bitmap;
    rect.data[1] = reinterpret_cast<uint8_t *>(palette);
    rect.linesize[0] = 2;
    NXSubtitleRect *rects[] = {&rect};
    NXSubtitle sub = {};
    sub.end_display_time = 1000;
    sub.num_rects = 1;
    sub.rects = rects;

    NXFrame *in = nx_frame_alloc();
    NXFrame *out = nx_frame_alloc();
    struct Got {
        int64_t pts;
        uint32_t top_left;
    };
    std::vector<Got> got;
    auto drain = [&] {
        while (nx_buffersink_get_frame(fg->outputs[0]->filter, out) >= 0) {
            uint32_t px;
            memcpy(&px, out->data[0], sizeof(px));
            got.push_back({out->pts, px});
            nx_frame_unref(out);
        }
    };

    in->buf[0] = nx_buffer_create(reinterpret_cast<uint8_t *>(&sub), sizeof(sub),
                                  [](void *, uint8_t *) {}, nullptr, 0);
    ASSERT_EQ(sub2video_handle_frame(ifp, in, 0), 0);
    nx_frame_unref(in);
    drain();
    for (int64_t hb : {500000, 2000000, 3000000}) {
        in->pts = hb;
        in->time_base = NXRational{1, 1000000};
        in->opaque = reinterpret_cast<void *>(intptr_t(FRAME_OPAQUE_SUB_HEARTBEAT));
        ASSERT_EQ(sub2video_handle_frame(ifp, in, 0), 0);
        nx_frame_unref(in);
        drain();
    }

    // The picture, again just before the heartbeat, then the empty canvas
    // from the picture's end on, repeated at the next heartbeat.
    const std::vector<std::pair<int64_t, uint32_t>> want = {
        {0, 0xff2040ff}, {499999, 0xff2040ff}, {1000000, 0}, {2999999, 0}};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].pts, want[i].first) << i;
        EXPECT_EQ(got[i].top_left, want[i].second) << i;
    }

    nx_frame_free(&in);
    nx_frame_free(&out);
    nx_filter_graph_free(&fgt.graph);
    nx_freep(&fgt.eof_in);
    filter_graph_free(&filter_graphs[0]);
    nx_freep(&filter_graphs);
    nb_filter_graphs = 0;
    scheduler_free(&sch);
}

} // namespace

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include <gtest/gtest.h>

#include "krtools/korvid.h"
#include "krtools/korvid_sched.h"
#include "krtools/korvid_sched_internal.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "tests/support/log_capture.h"

namespace {

const NXClass kNodeClass = {.class_name = "FakeNode", .item_name = nx_default_item_name};

// The stage object a fake node's thread runs with.
struct Node {
    const NXClass *klass = &kNodeClass;
    Scheduler *sch = nullptr;
    unsigned idx = 0;
    int result = 0;
    // Source nodes: packets per stream.
    int nb_packets = 0;
    unsigned nb_streams = 1;
    // Sink nodes: what arrived, per stream, in order.
    std::vector<std::vector<int64_t>> got;
    const char *name = nullptr;
    std::atomic<int> *named = nullptr;
    std::atomic<int> *release = nullptr;
};

void name_and_hold(Node *n)
{
    if (!n->name)
        return;
    kr_thread_set_name("%s", n->name);
    ++*n->named;
    while (!n->release->load())
        std::this_thread::yield();
}

// A counting source: nb_packets packets per stream, dts 0, 1, 2 ... ms.
int counting_demuxer(void *arg)
{
    Node *n = static_cast<Node *>(arg);
    name_and_hold(n);
    if (n->result < 0)
        return n->result;
    NXPacket *pkt = nx_packet_create();
    int ret = 0;
    for (int i = 0; i < n->nb_packets && ret >= 0; i++) {
        for (unsigned s = 0; s < n->nb_streams && ret >= 0; s++) {
            ret = nx_packet_new_payload(pkt, 4);
            if (ret < 0)
                break;
            pkt->stream_index = s;
            pkt->pts = pkt->dts = i;
            pkt->duration = 1;
            pkt->time_base = NXRational{1, 1000};
            ret = scheduler_demux_send(n->sch, n->idx, pkt, 0);
            nx_packet_clear(pkt);
        }
    }
    nx_packet_destroy(&pkt);
    return ret == NXERROR_EOF ? 0 : ret;
}

// A collecting sink: records every packet's dts per stream until the end.
int collecting_muxer(void *arg)
{
    Node *n = static_cast<Node *>(arg);
    name_and_hold(n);
    NXPacket *pkt = nx_packet_create();
    int ret;
    for (;;) {
        ret = scheduler_mux_receive(n->sch, n->idx, pkt);
        if (ret == NXERROR_EOF && pkt->stream_index < 0) {
            ret = 0;
            break;
        }
        if (ret == NXERROR_EOF)
            continue;
        if (ret < 0)
            break;
        n->got[pkt->stream_index].push_back(pkt->dts);
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    return ret;
}

int mux_init_ok(void *) { return 0; }

// A pass-through decoder: every packet becomes a frame with its pts.
int passthrough_decoder(void *arg)
{
    Node *n = static_cast<Node *>(arg);
    name_and_hold(n);
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    int ret;
    while ((ret = scheduler_dec_receive(n->sch, n->idx, pkt)) >= 0) {
        frame->pts = pkt->dts;
        frame->duration = 1;
        frame->time_base = pkt->time_base;
        frame->format = 0;
        frame->width = frame->height = 2;
        nx_packet_clear(pkt);
        if ((ret = nx_frame_get_buffer(frame, 0)) < 0)
            break;
        ret = scheduler_dec_send(n->sch, n->idx, 0, frame);
        nx_frame_unref(frame);
        if (ret < 0)
            break;
    }
    nx_packet_destroy(&pkt);
    nx_frame_free(&frame);
    return ret == NXERROR_EOF ? 0 : ret;
}

// A pass-through graph with one input and one output.
int passthrough_graph(void *arg)
{
    Node *n = static_cast<Node *>(arg);
    name_and_hold(n);
    NXFrame *frame = nx_frame_alloc();
    int ret;
    for (;;) {
        unsigned in = 0;
        ret = scheduler_filter_receive(n->sch, n->idx, &in, frame);
        if (ret < 0)
            break;
        ret = scheduler_filter_send(n->sch, n->idx, 0, frame);
        nx_frame_unref(frame);
        if (ret < 0)
            break;
    }
    scheduler_filter_send(n->sch, n->idx, 0, nullptr);
    nx_frame_free(&frame);
    return ret == NXERROR_EOF ? 0 : ret;
}

std::atomic<int> g_opened;
// Opening makes the muxer stream ready, which starts the muxer.
int open_encoder(void *arg, const NXFrame *)
{
    ++g_opened;
    return scheduler_mux_stream_ready(static_cast<Node *>(arg)->sch, 0, 0);
}

// A pass-through encoder: every frame becomes a packet with its pts.
int passthrough_encoder(void *arg)
{
    Node *n = static_cast<Node *>(arg);
    name_and_hold(n);
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    int ret;
    while ((ret = scheduler_enc_receive(n->sch, n->idx, frame)) >= 0) {
        if ((ret = nx_packet_new_payload(pkt, 1)) < 0)
            break;
        pkt->pts = pkt->dts = frame->pts;
        pkt->duration = 1;
        pkt->time_base = frame->time_base;
        nx_frame_unref(frame);
        if ((ret = scheduler_enc_send(n->sch, n->idx, pkt)) < 0)
            break;
    }
    nx_packet_destroy(&pkt);
    nx_frame_free(&frame);
    return ret == NXERROR_EOF ? 0 : ret;
}

int run_to_end(Scheduler *sch)
{
    int64_t dts;
    while (!scheduler_wait(sch, 1000000, &dts)) {
    }
    return scheduler_stop(sch, &dts);
}

TEST(SchedulerTasks, FailingTaskEndsTheWaitAndTheStopReturnsItsError)
{
    Scheduler *sch = scheduler_alloc();
    Node dmx, mux;
    dmx.sch = mux.sch = sch;
    dmx.result = NXERROR(EIO);
    mux.got.resize(1);
    ASSERT_EQ(scheduler_add_demuxer(sch, counting_demuxer, &dmx), 0);
    ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 0);
    ASSERT_EQ(scheduler_add_muxer(sch, collecting_muxer, mux_init_ok, &mux, 0, 0), 0);
    ASSERT_EQ(scheduler_add_mux_stream(sch, 0), 0);
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_MUXER, 0, 0}), 0);
    ASSERT_EQ(scheduler_mux_stream_ready(sch, 0, 0), 0);

    LogCapture log;
    ASSERT_EQ(scheduler_start(sch), 0);
    int64_t dts;
    // A long timeout: the failure must end the wait, not the clock.
    EXPECT_EQ(scheduler_wait(sch, 60000000, &dts), 1);
    EXPECT_EQ(scheduler_stop(sch, &dts), NXERROR(EIO));
    EXPECT_EQ(dts, NX_NOPTS_VALUE);
    EXPECT_EQ(scheduler_stop(sch, &dts), 0);
    EXPECT_TRUE(log.contains("Task finished with error code: -5 (Input/output error)\n"));
    EXPECT_TRUE(log.contains("Terminating thread with return code -5 (Input/output error)\n"));
    EXPECT_TRUE(log.contains("Terminating thread with return code 0 (success)\n"));
    scheduler_free(&sch);
}

std::set<std::string> thread_names()
{
    std::set<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    while (struct dirent *e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        names.insert(name);
    }
    if (dir)
        closedir(dir);
    return names;
}

TEST(SchedulerTasks, PipelineThroughEveryStageWithNamedThreads)
{
    Scheduler *sch = scheduler_alloc();
    std::atomic<int> named{0}, release{0};
    Node dmx, dec, fg, enc, mux;
    for (Node *n : {&dmx, &dec, &fg, &enc, &mux}) {
        n->sch = sch;
        n->named = &named;
        n->release = &release;
    }
    dmx.name = "dmx0:matroska,webm";
    dec.name = "dec0:0:h264";
    fg.name = "vf#0:0";
    enc.name = "enc0:0:svtav1";
    mux.name = "mux0:matroska";
    dmx.nb_packets = 500;
    mux.got.resize(1);
    g_opened = 0;

    ASSERT_EQ(scheduler_add_demuxer(sch, counting_demuxer, &dmx), 0);
    ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 0);
    ASSERT_EQ(scheduler_add_decoder(sch, passthrough_decoder, &dec, 0), 0);
    ASSERT_EQ(scheduler_add_filter_graph(sch, 1, 1, passthrough_graph, &fg), 0);
    ASSERT_EQ(scheduler_add_encoder(sch, passthrough_encoder, &enc, open_encoder), 0);
    ASSERT_EQ(scheduler_add_muxer(sch, collecting_muxer, mux_init_ok, &mux, 0, 0), 0);
    ASSERT_EQ(scheduler_add_mux_stream(sch, 0), 0);
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_DECODER, 0, 0}), 0);
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DECODER, 0, 0}, {SCH_NODE_FILTER_INPUT, 0, 0}), 0);
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_FILTER_OUTPUT, 0, 0}, {SCH_NODE_ENCODER, 0, 0}), 0);
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_ENCODER, 0, 0}, {SCH_NODE_MUXER, 0, 0}), 0);
    // The muxer stream becomes ready only once the encoder has opened.
    ASSERT_EQ(scheduler_start(sch), 0);

    while (named.load() < 4)  // the muxer has not started yet
        std::this_thread::yield();
    const std::set<std::string> names = thread_names();
    for (const char *want : {"dmx0:matroska,w", "dec0:0:h264", "vf#0:0", "enc0:0:svtav1"})
        EXPECT_TRUE(names.count(want)) << want;
    release = 1;

    EXPECT_EQ(run_to_end(sch), 0);
    EXPECT_EQ(g_opened.load(), 1);
    ASSERT_EQ(mux.got[0].size(), 500u);
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(mux.got[0][i], i);
    scheduler_free(&sch);
}

TEST(SchedulerTasks, StressFanOutDeliversEveryPacketOnceAndInOrder)
{
    constexpr int kSources = 4, kSinks = 3, kPackets = 100000;
    Scheduler *sch = scheduler_alloc();
    Node dmx[kSources], mux[kSinks];
    for (int s = 0; s < kSinks; s++) {
        mux[s].sch = sch;
        mux[s].idx = s;
        mux[s].got.resize(kSources);
        ASSERT_EQ(scheduler_add_muxer(sch, collecting_muxer, mux_init_ok, &mux[s], 0, 512), s);
        for (int i = 0; i < kSources; i++)
            ASSERT_EQ(scheduler_add_mux_stream(sch, s), i);
    }
    for (int i = 0; i < kSources; i++) {
        dmx[i].sch = sch;
        dmx[i].idx = i;
        dmx[i].nb_packets = kPackets;
        ASSERT_EQ(scheduler_add_demuxer(sch, counting_demuxer, &dmx[i]), i);
        ASSERT_EQ(scheduler_add_demux_stream(sch, i), 0);
        for (int s = 0; s < kSinks; s++) {
            ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, (uint32_t)i, 0},
                                        {SCH_NODE_MUXER, (uint32_t)s, (uint32_t)i}),
                      0);
            ASSERT_EQ(scheduler_mux_stream_ready(sch, s, i), 0);
        }
    }
    ASSERT_EQ(scheduler_start(sch), 0);
    EXPECT_EQ(run_to_end(sch), 0);
    for (int s = 0; s < kSinks; s++) {
        for (int i = 0; i < kSources; i++) {
            const std::vector<int64_t> &got = mux[s].got[i];
            ASSERT_EQ(got.size(), (size_t)kPackets) << "sink " << s << " source " << i;
            int bad = 0;
            for (int k = 0; k < kPackets; k++)
                bad += got[k] != k;
            EXPECT_EQ(bad, 0) << "sink " << s << " source " << i;
        }
    }
    scheduler_free(&sch);
}

TEST(SchedulerTasks, StopWhileADemuxerIsChokedEndsItWithImmediateExit)
{
    Scheduler *sch = scheduler_alloc();
    Node dmx[2], mux;
    mux.sch = sch;
    mux.got.resize(2);
    ASSERT_EQ(scheduler_add_muxer(sch, collecting_muxer, mux_init_ok, &mux, 0, 0), 0);
    for (int i = 0; i < 2; i++) {
        dmx[i].sch = sch;
        dmx[i].idx = i;
        // The second source never sends: the first is held 0.1 s ahead.
        dmx[i].nb_packets = i ? 0 : 1000000;
        ASSERT_EQ(scheduler_add_demuxer(sch, counting_demuxer, &dmx[i]), i);
        ASSERT_EQ(scheduler_add_demux_stream(sch, i), 0);
        ASSERT_EQ(scheduler_add_mux_stream(sch, 0), i);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, (uint32_t)i, 0},
                                    {SCH_NODE_MUXER, 0, (uint32_t)i}),
                  0);
        ASSERT_EQ(scheduler_mux_stream_ready(sch, 0, i), 0);
    }
    // Keep the second demuxer's stream open with no DTS: hold its thread.
    std::atomic<int> named{0}, release{0};
    dmx[1].name = "dmx1:idle";
    dmx[1].named = &named;
    dmx[1].release = &release;
    ASSERT_EQ(scheduler_start(sch), 0);
    while (!named.load())
        std::this_thread::yield();
    // Let the idle source end only once the stop is under way, so that
    // the first source never gets unchoked.
    std::thread releaser([&] {
        while (!sch->terminating.load())
            std::this_thread::yield();
        release = 1;
    });
    // The first demuxer gets immediate exit from its send and fails.
    EXPECT_EQ(scheduler_stop(sch, nullptr), NXERROR_EXIT);
    releaser.join();
    EXPECT_LT(mux.got[0].size(), 1000000u);
    scheduler_free(&sch);
}

// A muxer that takes long to finish once its inputs have ended (a loaded
// machine, a slow disk): the stop that a signal bounds still waits for it,
// so that its file gets a trailer; it is joined, not left running.
int slowly_finishing_muxer(void *arg)
{
    const int ret = collecting_muxer(arg);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return ret;
}

TEST(SchedulerTasks, BoundedStopWaitsForAMuxerThatFinishesSlowly)
{
    Scheduler *sch = scheduler_alloc();
    Node dmx, mux;
    dmx.sch = mux.sch = sch;
    dmx.nb_packets = 1 << 30;
    mux.got.resize(1);
    ASSERT_EQ(scheduler_add_demuxer(sch, counting_demuxer, &dmx), 0);
    ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 0);
    ASSERT_EQ(scheduler_add_muxer(sch, slowly_finishing_muxer, mux_init_ok, &mux, 0, 0), 0);
    ASSERT_EQ(scheduler_add_mux_stream(sch, 0), 0);
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_MUXER, 0, 0}), 0);
    ASSERT_EQ(scheduler_mux_stream_ready(sch, 0, 0), 0);
    ASSERT_EQ(scheduler_start(sch), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scheduler_bound_stop(sch);
    EXPECT_EQ(scheduler_stop(sch, nullptr), NXERROR_EXIT);
    EXPECT_FALSE(scheduler_mux_left_running(sch, 0));
    EXPECT_FALSE(scheduler_left_running(sch));
    EXPECT_GT(mux.got[0].size(), 0u);
    scheduler_free(&sch);
}

// An encoder flushing a library that outlasts the bounded stop: once its
// input has ended it keeps sending packets to its muxers until released,
// and records the first error a send gave it.
struct FlushingEncoder : Node {
    std::atomic<int> release{0};
    std::atomic<int> returned{0};
    std::atomic<int64_t> sent{0};
    int send_error = 0;
};

int flushing_encoder(void *arg)
{
    Node *n = static_cast<Node *>(arg);
    FlushingEncoder *e = static_cast<FlushingEncoder *>(n);
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    int64_t pts = 0;
    bool flushing = false;
    while (!e->release.load()) {
        if (!flushing && scheduler_enc_receive(n->sch, n->idx, frame) < 0)
            flushing = true;
        if (!flushing) {
            pts = frame->pts;
            nx_frame_unref(frame);
        }
        if (nx_packet_new_payload(pkt, 1) < 0)
            break;
        pkt->pts = pkt->dts = ++pts;
        pkt->duration = 1;
        pkt->time_base = NXRational{1, 1000};
        const int ret = scheduler_enc_send(n->sch, n->idx, pkt);
        nx_packet_clear(pkt);
        e->sent++;
        if (ret < 0 && !e->send_error)
            e->send_error = ret;
    }
    nx_packet_destroy(&pkt);
    nx_frame_free(&frame);
    e->returned = 1;
    return 0;
}

// Schedulers a thread was left running in: kept, as the process that
// exits with such a thread keeps them. The list itself is never destroyed,
// so that the leak check at exit still finds them held.
std::vector<Scheduler *> *const g_left_running = new std::vector<Scheduler *>;

// Opening makes the stream of each of the two muxers ready.
int open_encoder_two_muxers(void *arg, const NXFrame *)
{
    Scheduler *sch = static_cast<Node *>(arg)->sch;
    int ret = scheduler_mux_stream_ready(sch, 0, 0);
    return ret < 0 ? ret : scheduler_mux_stream_ready(sch, 1, 0);
}

// A signal's stop leaves the flushing encoder running and ends its two
// muxer streams from the main thread while the encoder still sends to
// them: each stream is ended once, the encoder's sends find the end, not
// an error, and each muxer ends with what it got. The thread sanitizer
// sees both threads at the destinations' flags.
TEST(SchedulerTasks, BoundedStopEndsTheDestinationsOfAnEncoderLeftSending)
{
    LogCapture quiet;
    for (int round = 0; round < 3; round++) {
        Scheduler *sch = scheduler_alloc();
        Node dmx, dec, mux[2];
        FlushingEncoder enc;
        for (Node *n : {&dmx, &dec, static_cast<Node *>(&enc), &mux[0], &mux[1]})
            n->sch = sch;
        dmx.nb_packets = 1 << 30;
        ASSERT_EQ(scheduler_add_demuxer(sch, counting_demuxer, &dmx), 0);
        ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 0);
        ASSERT_EQ(scheduler_add_decoder(sch, passthrough_decoder, &dec, 0), 0);
        ASSERT_EQ(scheduler_add_encoder(sch, flushing_encoder, static_cast<Node *>(&enc),
                                        open_encoder_two_muxers), 0);
        for (unsigned m = 0; m < 2; m++) {
            mux[m].idx = m;
            mux[m].got.resize(1);
            ASSERT_EQ(scheduler_add_muxer(sch, collecting_muxer, mux_init_ok, &mux[m], 0, 0), (int)m);
            ASSERT_EQ(scheduler_add_mux_stream(sch, m), 0);
        }
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_DECODER, 0, 0}), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DECODER, 0, 0}, {SCH_NODE_ENCODER, 0, 0}), 0);
        for (uint32_t m = 0; m < 2; m++)
            ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_ENCODER, 0, 0}, {SCH_NODE_MUXER, m, 0}), 0);
        ASSERT_EQ(scheduler_start(sch), 0);
        while (enc.sent.load() < 100 && !scheduler_task_failed(sch))
            std::this_thread::yield();
        ASSERT_FALSE(scheduler_task_failed(sch));

        // The demuxer gets immediate exit, the decoder its end; the encoder
        // goes on sending through the stop and is left running.
        scheduler_bound_stop(sch);
        EXPECT_EQ(scheduler_stop(sch, nullptr), NXERROR_EXIT);
        EXPECT_TRUE(scheduler_left_running(sch));
        for (unsigned m = 0; m < 2; m++) {
            EXPECT_FALSE(scheduler_mux_left_running(sch, m));
            EXPECT_FALSE(mux[m].got[0].empty());
        }

        // The encoder is let go; the scheduler it still reads is kept.
        enc.release = 1;
        while (!enc.returned.load())
            std::this_thread::yield();
        EXPECT_EQ(enc.send_error, 0) << nx_err2str(enc.send_error) << " after " << enc.sent.load();
        scheduler_free(&sch);
        g_left_running->push_back(sch);
    }
}

TEST(FrontEndState, InterruptNeedsOneSignalBeforeTheStartAndTwoAfter)
{
    transcode_started = 0;
    signal_count = 0;
    EXPECT_EQ(io_interrupt_callback(), 0);
    signal_count = 1;
    EXPECT_EQ(io_interrupt_callback(), 1);
    EXPECT_EQ(transcoder_interrupt_cb.callback(transcoder_interrupt_cb.opaque), 1);
    transcode_started.exchange(1);
    EXPECT_EQ(io_interrupt_callback(), 0);
    signal_count = 2;
    EXPECT_EQ(io_interrupt_callback(), 1);
    signal_count = 0;
    transcode_started = 0;
}

}  // namespace

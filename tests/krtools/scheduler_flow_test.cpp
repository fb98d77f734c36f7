#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <cstdint>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "krtools/korvid_sched.h"
#include "krtools/korvid_sched_internal.h"
#include "krtools/thread_queue.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/fifo.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "tests/support/log_capture.h"

namespace {

int idle_task(void *) { return 0; }

struct Flow : ::testing::Test {
    Scheduler *sch = scheduler_alloc();
    NXPacket *pkt = nx_packet_create();
    ~Flow() override
    {
        scheduler_free(&sch);
        nx_packet_destroy(&pkt);
    }
    // One demuxer per muxer, each with one copied stream into it.
    void copy_outputs(int n)
    {
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(scheduler_add_demuxer(sch, idle_task, nullptr), i);
            ASSERT_EQ(scheduler_add_demux_stream(sch, i), 0);
            ASSERT_EQ(scheduler_add_muxer(sch, idle_task, nullptr, nullptr, 0, 0), i);
            ASSERT_EQ(scheduler_add_mux_stream(sch, i), 0);
            ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, (uint32_t)i, 0},
                                        {SCH_NODE_MUXER, (uint32_t)i, 0}),
                      0);
        }
    }
    // A packet of size bytes covering dts_ms .. dts_ms + 1 ms.
    NXPacket *packet(int size, int64_t dts_ms = NX_NOPTS_VALUE)
    {
        EXPECT_EQ(nx_packet_new_payload(pkt, size), 0);
        pkt->dts = pkt->pts = dts_ms;
        pkt->duration = 1;
        pkt->time_base = NXRational{1, 1000};
        return pkt;
    }
};

TEST_F(Flow, PrequeueRefusesTheNinthPacketPastTheByteThreshold)
{
    copy_outputs(1);
    scheduler_mux_stream_limits(sch, 0, 0, 50, 2);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(mux_send_packet(sch, 0, 0, packet(10)), 0) << i;
    LogCapture log;
    EXPECT_EQ(mux_send_packet(sch, 0, 0, packet(10)), NXERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(log.text(), "Too many packets buffered for output stream.\n");
    EXPECT_EQ(pkt->size, 10);  // still the caller's
    EXPECT_EQ(nx_fifo_can_read(sch->mux[0].streams[0].prequeue), 8u);
}

TEST_F(Flow, FullPrequeueStillTakesTheEndOfStream)
{
    copy_outputs(1);
    scheduler_mux_stream_limits(sch, 0, 0, 0, 0);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(mux_send_packet(sch, 0, 0, packet(10)), 0) << i;
    LogCapture log;
    EXPECT_EQ(mux_send_packet(sch, 0, 0, packet(10)), NXERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(mux_send_packet(sch, 0, 0, nullptr), 0);
    NXPacket *last;
    ASSERT_EQ(nx_fifo_peek(sch->mux[0].streams[0].prequeue, &last, 1, 8), 0);
    EXPECT_EQ(last, nullptr);
}

TEST_F(Flow, PrequeueDoublesWhileUnderTheByteThreshold)
{
    copy_outputs(1);
    scheduler_mux_stream_limits(sch, 0, 0, 1000, 2);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(mux_send_packet(sch, 0, 0, packet(10)), 0) << i;
    SchMuxInput *ms = &sch->mux[0].streams[0];
    EXPECT_EQ(nx_fifo_can_read(ms->prequeue), 40u);
    EXPECT_EQ(nx_fifo_can_read(ms->prequeue) + nx_fifo_can_write(ms->prequeue), 64u);
    EXPECT_EQ(ms->prequeue_bytes, 400u);
}

// A copy of one stream: its packets' times move the trailing DTS without a
// pass over the flow each (the gates cannot change), while the first time,
// and the end, still make one. With a second stream, a time of the one ahead
// makes a pass only where it crosses the tolerance; the trailing one's, each.
TEST_F(Flow, PacketTimesThatCannotChangeAGateMakeNoPass)
{
    copy_outputs(1);
    // As many as the muxer's queue takes before it runs.
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(mux_send_packet(sch, 0, 0, packet(1, i)), 0);
    EXPECT_EQ(sch->trailing_dts.load(), 8 * 1000);
    EXPECT_EQ(sch->demux[0].gate.choked, 0);
    EXPECT_EQ(sch->choke_passes, 1u);
    ASSERT_EQ(mux_send_packet(sch, 0, 0, nullptr), 0);
    EXPECT_EQ(sch->choke_passes, 2u);
}

TEST_F(Flow, TimesOfTheStreamAheadMakeAPassOnlyAcrossTheTolerance)
{
    copy_outputs(2);
    ASSERT_EQ(mux_send_packet(sch, 1, 0, packet(1, 0)), 0);  // trailing, ends at 1 ms
    ASSERT_EQ(mux_send_packet(sch, 0, 0, packet(1, 10)), 0);
    const uint64_t passes = sch->choke_passes;
    for (int ms : {20, 50, 98})
        ASSERT_EQ(mux_send_packet(sch, 0, 0, packet(1, ms)), 0);
    EXPECT_EQ(sch->choke_passes, passes);
    EXPECT_EQ(sch->demux[0].gate.choked, 0);
    ASSERT_EQ(mux_send_packet(sch, 0, 0, packet(1, 100)), 0);  // 100 ms ahead
    EXPECT_EQ(sch->choke_passes, passes + 1);
    EXPECT_EQ(sch->demux[0].gate.choked, 1);
    ASSERT_EQ(mux_send_packet(sch, 1, 0, packet(1, 50)), 0);
    EXPECT_EQ(sch->choke_passes, passes + 2);
    EXPECT_EQ(sch->demux[0].gate.choked, 0);
    EXPECT_EQ(sch->trailing_dts.load(), 51 * 1000);
}

TEST_F(Flow, LeadingOutputIsChokedUntilWithinTheTolerance)
{
    copy_outputs(2);
    // No stream has a DTS yet: everything runs.
    choke_update_locked_pass(sch);
    EXPECT_EQ(sch->demux[0].gate.choked, 0);
    EXPECT_EQ(sch->demux[1].gate.choked, 0);

    ASSERT_EQ(mux_send_packet(sch, 0, 0, packet(1, 199)), 0);  // ends at 0.2 s
    ASSERT_EQ(mux_send_packet(sch, 1, 0, packet(1, -1)), 0);   // ends at 0 s
    EXPECT_EQ(sch->trailing_dts.load(), 0);
    EXPECT_EQ(sch->demux[0].gate.choked, 1);
    EXPECT_EQ(sch->demux[1].gate.choked, 0);

    ASSERT_EQ(mux_send_packet(sch, 1, 0, packet(1, 99)), 0);  // 0.1 s behind
    EXPECT_EQ(sch->demux[0].gate.choked, 1);
    ASSERT_EQ(mux_send_packet(sch, 1, 0, packet(1, 100)), 0);  // within 0.1 s
    EXPECT_EQ(sch->demux[0].gate.choked, 0);
    EXPECT_EQ(sch->demux[1].gate.choked, 0);
}

TEST_F(Flow, DemuxerFeedingBothOutputsRunsWhileOneStreamQualifies)
{
    ASSERT_EQ(scheduler_add_demuxer(sch, idle_task, nullptr), 0);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(scheduler_add_demux_stream(sch, 0), i);
        ASSERT_EQ(scheduler_add_muxer(sch, idle_task, nullptr, nullptr, 0, 0), i);
        ASSERT_EQ(scheduler_add_mux_stream(sch, i), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, (uint32_t)i},
                                    {SCH_NODE_MUXER, (uint32_t)i, 0}),
                  0);
    }
    ASSERT_EQ(mux_send_packet(sch, 0, 0, packet(1, 999)), 0);
    ASSERT_EQ(mux_send_packet(sch, 1, 0, packet(1, 0)), 0);
    EXPECT_EQ(sch->demux[0].gate.choked, 0);
}

TEST_F(Flow, WhenEverySourceIsDoneTheFirstRunningDemuxerIsUnchoked)
{
    copy_outputs(2);
    ASSERT_EQ(mux_send_packet(sch, 0, 0, packet(1, 500)), 0);
    ASSERT_EQ(mux_send_packet(sch, 1, 0, packet(1, 0)), 0);
    EXPECT_EQ(sch->demux[0].gate.choked, 1);
    sch->demux[1].thread_exited = 1;
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(mux_send_packet(sch, i, 0, nullptr), 0);
    EXPECT_EQ(sch->trailing_dts.load(), NX_NOPTS_VALUE);
    EXPECT_EQ(sch->demux[0].gate.choked, 0);
}

// One demuxer per entry of `streams`, each feeding that many streams of one
// muxer.
void copy_streams(Scheduler *sch, std::initializer_list<unsigned> streams)
{
    ASSERT_EQ(scheduler_add_muxer(sch, idle_task, nullptr, nullptr, 0, 0), 0);
    uint32_t out = 0;
    for (unsigned n : streams) {
        const int d = scheduler_add_demuxer(sch, idle_task, nullptr);
        ASSERT_GE(d, 0);
        for (uint32_t i = 0; i < n; i++, out++) {
            ASSERT_EQ(scheduler_add_demux_stream(sch, d), (int)i);
            ASSERT_EQ(scheduler_add_mux_stream(sch, 0), (int)out);
            ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, (uint32_t)d, i}, {SCH_NODE_MUXER, 0, out}),
                      0);
        }
    }
}

// Blocks of every track in turn, a millisecond each, as a file of many
// interleaved tracks has them: what flow control visits for a packet must
// not grow with the streams (it walked them all, twice, for every packet of
// the trailing stream), while the trailing DTS stays the least of them.
TEST_F(Flow, FlowControlVisitsPerPacketDoNotGrowWithTheStreams)
{
    struct Row {
        unsigned streams;
        unsigned max_visits;  // per packet
    };
    for (const Row row : {Row{1, 4}, Row{2, 6}, Row{999, 30}}) {
        SCOPED_TRACE(row.streams);
        Scheduler *s = scheduler_alloc();
        copy_streams(s, {row.streams});
        for (unsigned i = 0; i < row.streams; i++)
            scheduler_mux_stream_limits(s, 0, i, SIZE_MAX / 2, INT_MAX);
        // The first time of every stream.
        for (unsigned i = 0; i < row.streams; i++)
            ASSERT_EQ(mux_send_packet(s, 0, i, packet(1, 0)), 0);
        const uint64_t visits = s->flow_visits;
        const unsigned packets = 20 * row.streams;
        for (unsigned k = 0; k < packets; k++)
            ASSERT_EQ(mux_send_packet(s, 0, k % row.streams, packet(1, 1 + k / row.streams)), 0);
        EXPECT_LE(s->flow_visits - visits, uint64_t(row.max_visits) * packets);
        EXPECT_EQ(s->trailing_dts.load(), 21 * 1000);
        EXPECT_EQ(s->demux[0].gate.choked, 0);
        scheduler_free(&s);
    }
}

// Streams all fed from one demuxer: whichever trails, that demuxer runs,
// so their times make no pass, while the trailing DTS still follows the
// least of them; fed from two demuxers, the trailing stream's times do.
TEST_F(Flow, TimesOfStreamsOfOneSourceMakeNoPass)
{
    struct Row {
        std::vector<unsigned> demuxers;  // the streams of each
        bool passes;
    };
    for (const Row &row : {Row{{2}, false}, Row{{999}, false}, Row{{1, 1}, true}}) {
        SCOPED_TRACE(testing::Message() << row.demuxers.size() << " demuxers, " << row.demuxers[0] << " streams");
        Scheduler *s = scheduler_alloc();
        const unsigned streams = std::accumulate(row.demuxers.begin(), row.demuxers.end(), 0u);
        if (row.demuxers.size() == 1) {
            copy_streams(s, {row.demuxers[0]});
        } else {
            copy_streams(s, {row.demuxers[0], row.demuxers[1]});
        }
        for (unsigned i = 0; i < streams; i++)
            scheduler_mux_stream_limits(s, 0, i, SIZE_MAX / 2, INT_MAX);
        for (unsigned i = 0; i < streams; i++)
            ASSERT_EQ(mux_send_packet(s, 0, i, packet(1, 0)), 0);
        const uint64_t passes = s->choke_passes;
        for (unsigned k = 0; k < 20 * streams; k++) {
            ASSERT_EQ(mux_send_packet(s, 0, k % streams, packet(1, 1 + k / streams)), 0);
            if (k % streams == streams - 1) {
                EXPECT_EQ(s->trailing_dts.load(), (2 + k / streams) * 1000);
            }
        }
        EXPECT_EQ(s->choke_passes > passes, row.passes);
        for (unsigned d = 0; d < row.demuxers.size(); d++)
            EXPECT_EQ(s->demux[d].gate.choked, 0);
        scheduler_free(&s);
    }
}

// Two demuxers of many streams each: a demuxer runs while its least stream
// is within the tolerance of the trailing one, however far ahead the rest
// of its streams are, and is choked once all of them are ahead.
TEST_F(Flow, DemuxerRunsWhileItsLeastStreamIsWithinTheTolerance)
{
    copy_streams(sch, {300, 300});
    for (unsigned i = 0; i < 600; i++)
        ASSERT_EQ(mux_send_packet(sch, 0, i, packet(1, i < 300 ? 500 : 0)), 0);
    EXPECT_EQ(sch->trailing_dts.load(), 1000);
    EXPECT_EQ(sch->demux[0].gate.choked, 1);
    EXPECT_EQ(sch->demux[1].gate.choked, 0);
    // One stream of the first demuxer falls behind: it runs again.
    ASSERT_EQ(mux_send_packet(sch, 0, 123, packet(1, 10)), 0);
    EXPECT_EQ(sch->demux[0].gate.choked, 0);
    // The second demuxer's streams move past it but one, which is behind.
    for (unsigned i = 300; i < 600; i++)
        ASSERT_EQ(mux_send_packet(sch, 0, i, packet(1, i == 456 ? 5 : 400)), 0);
    EXPECT_EQ(sch->trailing_dts.load(), 6000);
    EXPECT_EQ(sch->demux[0].gate.choked, 0);
    EXPECT_EQ(sch->demux[1].gate.choked, 0);
    ASSERT_EQ(mux_send_packet(sch, 0, 456, packet(1, 400)), 0);
    EXPECT_EQ(sch->trailing_dts.load(), 11000);
    EXPECT_EQ(sch->demux[0].gate.choked, 0);
    EXPECT_EQ(sch->demux[1].gate.choked, 1);
    // The stream behind ends: the trailing one is of the rest.
    ASSERT_EQ(mux_send_packet(sch, 0, 123, nullptr), 0);
    EXPECT_EQ(sch->trailing_dts.load(), 401000);
    EXPECT_EQ(sch->live_mux_streams, 599u);
    EXPECT_EQ(sch->demux[0].gate.choked, 1);
    EXPECT_EQ(sch->demux[1].gate.choked, 0);
}

// Times in a random order (a fixed seed), going back as well as on, and
// streams ending: the trailing DTS is always the least of the streams still
// fed, and a demuxer runs exactly where one of its streams is within the
// tolerance of it.
TEST_F(Flow, TrailingDtsIsTheLeastOfTheStreamsStillFed)
{
    copy_streams(sch, {1, 7, 50});
    for (unsigned i = 0; i < 58; i++)
        scheduler_mux_stream_limits(sch, 0, i, SIZE_MAX / 2, INT_MAX);
    const unsigned first[] = {0, 1, 8, 58};
    std::mt19937 random(7);
    for (int k = 0; k < 3000; k++) {
        const unsigned i = random() % 58;
        const SchMuxInput *ms = &sch->mux[0].streams[i];
        if (ms->source_done)
            continue;
        if (random() % 100 == 0)
            ASSERT_EQ(mux_send_packet(sch, 0, i, nullptr), 0);
        else
            ASSERT_EQ(mux_send_packet(sch, 0, i, packet(1, random() % 1000)), 0);
        int64_t least = NX_NOPTS_VALUE;
        bool any = false;
        for (unsigned j = 0; j < 58; j++) {
            const SchMuxInput *o = &sch->mux[0].streams[j];
            if (!o->source_done && (!any || o->latest_dts < least))
                least = o->latest_dts;
            any = any || !o->source_done;
        }
        ASSERT_EQ(sch->trailing_dts.load(), least) << k;
        if (least == NX_NOPTS_VALUE)
            continue;
        for (unsigned d = 0; d < 3; d++) {
            bool runs = false;
            for (unsigned j = first[d]; j < first[d + 1]; j++) {
                const SchMuxInput *o = &sch->mux[0].streams[j];
                runs = runs || (!o->source_done && o->latest_dts - least < SCHEDULE_TOLERANCE_US);
            }
            ASSERT_EQ(sch->demux[d].gate.choked, !runs) << k << " " << d;
        }
    }
}

TEST_F(Flow, FanOutGivesEverySinkItsOwnReference)
{
    ASSERT_EQ(scheduler_add_demuxer(sch, idle_task, nullptr), 0);
    ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 0);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(scheduler_add_muxer(sch, idle_task, nullptr, nullptr, 0, 0), i);
        ASSERT_EQ(scheduler_add_mux_stream(sch, i), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_MUXER, (uint32_t)i, 0}),
                  0);
    }
    ASSERT_EQ(scheduler_add_decoder(sch, idle_task, nullptr, 0), 0);
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_DECODER, 0, 0}), 0);
    ASSERT_EQ(scheduler_add_filter_graph(sch, 1, 0, idle_task, nullptr), 0);
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DECODER, 0, 0}, {SCH_NODE_FILTER_INPUT, 0, 0}), 0);
    ASSERT_EQ(sch_validate(sch), 0);

    packet(16, 0);
    pkt->stream_index = 0;
    NXBufferRef *orig = nx_buffer_ref(pkt->buf);
    ASSERT_EQ(scheduler_demux_send(sch, 0, pkt, 0), 0);
    EXPECT_EQ(pkt->buf, nullptr);  // the last sink took the caller's packet

    // Both muxers (not started) hold their packet in the pre-mux queue.
    NXPacket *held[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(nx_fifo_peek(sch->mux[i].streams[0].prequeue, &held[i], 1, 0), 0);
        EXPECT_EQ(held[i]->buf->buffer, orig->buffer);
        EXPECT_EQ(held[i]->dts, 0);
    }
    EXPECT_NE(held[0], held[1]);
    NXPacket *out = nx_packet_create();
    int idx;
    ASSERT_EQ(thread_queue_receive(sch->dec_nodes[0].queue, &idx, out), 0);
    EXPECT_EQ(out->buf->buffer, orig->buffer);
    EXPECT_EQ(nx_buffer_get_ref_count(orig), 4);
    nx_packet_destroy(&out);
    nx_buffer_unref(&orig);
}

TEST_F(Flow, CopyEofFlagEndsMuxerDestinationsOnly)
{
    ASSERT_EQ(scheduler_add_demuxer(sch, idle_task, nullptr), 0);
    ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 0);
    ASSERT_EQ(scheduler_add_muxer(sch, idle_task, nullptr, nullptr, 0, 0), 0);
    ASSERT_EQ(scheduler_add_mux_stream(sch, 0), 0);
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_MUXER, 0, 0}), 0);
    ASSERT_EQ(sch_validate(sch), 0);
    packet(4, 0)->stream_index = 0;
    EXPECT_EQ(scheduler_demux_send(sch, 0, pkt, DEMUX_FLAG_COPY_EOF), NXERROR_EOF);
    EXPECT_EQ(sch->demux[0].streams[0].dst_done[0], 1);
    EXPECT_EQ(sch->mux[0].streams[0].source_done, 1);
}

TEST_F(Flow, LoopMarkerCollectsTheLatestDecoderEndTimestamp)
{
    ASSERT_EQ(scheduler_add_demuxer(sch, idle_task, nullptr), 0);
    ASSERT_EQ(scheduler_add_filter_graph(sch, 2, 0, idle_task, nullptr), 0);
    for (uint32_t i = 0; i < 2; i++) {
        ASSERT_EQ(scheduler_add_demux_stream(sch, 0), (int)i);
        ASSERT_EQ(scheduler_add_decoder(sch, idle_task, nullptr, 1), (int)i);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, i}, {SCH_NODE_DECODER, i, 0}), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DECODER, i, 0}, {SCH_NODE_FILTER_INPUT, 0, i}),
                  0);
    }
    ASSERT_EQ(sch_validate(sch), 0);

    // Decoders that end at 5 s and 7 s, in different time bases.
    const SchEndTs ends[2] = {{5000, {1, 1000}}, {630000, {1, 90000}}};
    std::thread decoders[2];
    for (unsigned i = 0; i < 2; i++) {
        decoders[i] = std::thread([this, i, &ends] {
            NXPacket *p = nx_packet_create();
            while (scheduler_dec_receive(sch, i, p) >= 0) {
                const bool flush = !p->data;
                nx_packet_clear(p);
                if (flush) {
                    p->pts = ends[i].ts;
                    p->time_base = ends[i].tb;
                }
            }
            nx_packet_destroy(&p);
        });
    }

    pkt->stream_index = -1;
    ASSERT_EQ(scheduler_demux_send(sch, 0, pkt, 0), 0);
    EXPECT_EQ(pkt->pts, 630000);
    EXPECT_EQ(pkt->time_base.num, 1);
    EXPECT_EQ(pkt->time_base.den, 90000);

    for (unsigned i = 0; i < 2; i++) {
        thread_queue_send_finished(sch->dec_nodes[i].queue, 0);
        decoders[i].join();
    }
}

TEST_F(Flow, GraphWantingNoInputWithOpenGateReturnsAtOnce)
{
    ASSERT_EQ(scheduler_add_filter_graph(sch, 0, 0, idle_task, nullptr), 0);
    NXFrame *f = nx_frame_alloc();
    unsigned in = 0;
    EXPECT_EQ(scheduler_filter_receive(sch, 0, &in, f), NXERROR(EAGAIN));
    nx_frame_free(&f);
}

// Pictures decoded and encoded beside a copied sound, from a second input
// or (the twin) from the same one: demuxer 0 -> decoder -> encoder ->
// muxer stream 0, the sound into muxer stream 1. The encoder holds what it
// was given (its look-ahead) and the decoder's threads hold more: the
// pictures stand where their input was read, so that the second input is
// read beside them, held only past the tolerance, while the progress line
// still shows what was muxed.
class EncodedBesideCopy : public Flow, public ::testing::WithParamInterface<bool> {
protected:
    unsigned sound_demuxer = 0;
    void SetUp() override
    {
        const bool second_input = GetParam();
        ASSERT_EQ(scheduler_add_demuxer(sch, idle_task, nullptr), 0);
        ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 0);
        if (second_input) {
            ASSERT_EQ(scheduler_add_demuxer(sch, idle_task, nullptr), 1);
            ASSERT_EQ(scheduler_add_demux_stream(sch, 1), 0);
            sound_demuxer = 1;
        } else {
            ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 1);
        }
        ASSERT_EQ(scheduler_add_muxer(sch, idle_task, nullptr, nullptr, 0, 0), 0);
        ASSERT_EQ(scheduler_add_mux_stream(sch, 0), 0);
        ASSERT_EQ(scheduler_add_mux_stream(sch, 0), 1);
        ASSERT_EQ(scheduler_add_decoder(sch, idle_task, nullptr, 0), 0);
        ASSERT_EQ(scheduler_add_encoder(sch, idle_task, nullptr, nullptr), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_DECODER, 0, 0}), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DECODER, 0, 0}, {SCH_NODE_ENCODER, 0, 0}), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_ENCODER, 0, 0}, {SCH_NODE_MUXER, 0, 0}), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, sound_demuxer, second_input ? 0u : 1u},
                                    {SCH_NODE_MUXER, 0, 1}),
                  0);
        ASSERT_EQ(sch_validate(sch), 0);
    }
    // A packet read for the decoder, dts_ms .. dts_ms + 40 ms.
    void read_picture(int64_t dts_ms)
    {
        packet(100, dts_ms);
        pkt->duration = 40;
        pkt->stream_index = 0;
        ASSERT_EQ(scheduler_demux_send(sch, 0, pkt, 0), 0);
    }
    // A picture out of the decoder into the encoder, which keeps it.
    void encode_picture(int64_t pts_ms)
    {
        NXFrame *f = nx_frame_alloc();
        f->pts = pts_ms;
        f->duration = 40;
        f->time_base = NXRational{1, 1000};
        ASSERT_EQ(scheduler_dec_send(sch, 0, 0, f), 0);
        ASSERT_EQ(scheduler_enc_receive(sch, 0, f), 0);
        nx_frame_free(&f);
    }
    // The sound muxed up to end_ms; whether its input is then held.
    int sound_to(int64_t end_ms)
    {
        EXPECT_EQ(mux_send_packet(sch, 0, 1, packet(1, end_ms - 1)), 0);
        return sch->demux[sound_demuxer].gate.choked;
    }
};

TEST_P(EncodedBesideCopy, PicturesStandWhereTheirInputWasRead)
{
    for (int i = 0; i < 5; i++)
        read_picture(40 * i);  // read to 200 ms
    encode_picture(0);         // given to the encoder: to 40 ms
    // Nothing of the pictures is muxed yet.
    EXPECT_EQ(sound_to(150), 0);
    EXPECT_EQ(sound_to(250), 0);
    EXPECT_EQ(sound_to(299), 0);
    EXPECT_EQ(sound_to(300), GetParam() ? 1 : 0);  // the tolerance past the pictures
    EXPECT_EQ(sch->trailing_dts.load(), 200 * 1000);
    EXPECT_EQ(mux_trailing_dts(sch), NX_NOPTS_VALUE);

    // The encoder's first packet: the progress moves, the flow does not.
    EXPECT_EQ(mux_send_packet(sch, 0, 0, packet(1, 0)), 0);
    EXPECT_EQ(mux_trailing_dts(sch), 1000);
    EXPECT_EQ(sch->trailing_dts.load(), 200 * 1000);
    EXPECT_EQ(sch->demux[sound_demuxer].gate.choked, GetParam() ? 1 : 0);

    // Read on, the sound's input runs again.
    for (int i = 5; i < 8; i++)
        read_picture(40 * i);
    encode_picture(40);
    EXPECT_EQ(sch->trailing_dts.load(), 300 * 1000);
    EXPECT_EQ(sch->demux[sound_demuxer].gate.choked, 0);
    EXPECT_EQ(sch->demux[0].gate.choked, 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, EncodedBesideCopy, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "SecondInput" : "OneInput"; });

}  // namespace

namespace {

// A thread that runs the steps given to it one after the other, as a
// demuxer's thread would, each step done once run() returns.
class StepThread {
public:
    StepThread() : thread_([this] { loop(); }) {}
    ~StepThread()
    {
        run(nullptr);
        thread_.join();
    }
    // Runs step on the thread and waits for it; null ends the thread.
    void run(std::function<void()> step)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        step_ = std::move(step);
        pending_ = true;
        cond_.notify_all();
        cond_.wait(lock, [this] { return !pending_; });
    }
    // Starts step without waiting for it.
    void start(std::function<void()> step)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        step_ = std::move(step);
        pending_ = true;
        cond_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return !pending_; });
    }

private:
    void loop()
    {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            cond_.wait(lock, [this] { return pending_; });
            std::function<void()> step = std::move(step_);
            lock.unlock();
            if (!step) {
                std::lock_guard<std::mutex> done(mutex_);
                pending_ = false;
                cond_.notify_all();
                return;
            }
            step();
            lock.lock();
            pending_ = false;
            cond_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    std::function<void()> step_;
    bool pending_ = false;
    std::thread thread_;
};

// One demuxer of two streams copied into one running muxer, its packets
// going over in runs from a thread of its own.
struct DemuxRuns : Flow {
    StepThread demuxer;
    ThreadQueue *queue = nullptr;

    void SetUp() override
    {
        copy_streams(sch, {2});
        ASSERT_EQ(sch_validate(sch), 0);
        ASSERT_EQ(mux_flush_prequeue(sch, 0), 0);
        queue = sch->mux[0].queue;
        int ret = -1;
        demuxer.run([&] { ret = scheduler_demux_send_runs(sch, 0); });
        ASSERT_EQ(ret, 0);
    }
    // Sends packets of the stream, at ms on, from the demuxer's thread.
    void send(unsigned stream, std::initializer_list<int> ms)
    {
        demuxer.run([&] {
            for (int t : ms) {
                packet(1, t);
                pkt->stream_index = stream;
                EXPECT_EQ(scheduler_demux_send(sch, 0, pkt, 0), 0);
                nx_packet_clear(pkt);
            }
        });
    }
    size_t queued()
    {
        pthread_mutex_lock(&queue->lock);
        const size_t n = queue->count;
        pthread_mutex_unlock(&queue->lock);
        return n;
    }
    // The stream and time of what the muxer receives next (-1 for an end).
    std::pair<int, int64_t> next()
    {
        NXPacket *p = nx_packet_create();
        const int ret = scheduler_mux_receive(sch, 0, p);
        const std::pair<int, int64_t> got{p->stream_index, ret < 0 ? -1 : p->dts};
        nx_packet_destroy(&p);
        return got;
    }
};

// What a demuxer's thread sent waits in its run until the thread may wait:
// only that thread hands it over, where its reading may block, before a
// stream's end and before its gate holds it.
TEST_F(DemuxRuns, HeldUntilTheDemuxerThreadMayWait)
{
    send(0, {0, 1});
    send(1, {0});
    EXPECT_EQ(queued(), 0u);
    scheduler_thread_may_wait();  // another thread's: not this demuxer's
    scheduler_demux_may_wait(sch, 0);
    EXPECT_EQ(queued(), 0u);
    demuxer.run([] { scheduler_thread_may_wait(); });
    EXPECT_EQ(queued(), 3u);
    EXPECT_EQ(next(), std::make_pair(0, int64_t(0)));
    EXPECT_EQ(next(), std::make_pair(0, int64_t(1)));
    EXPECT_EQ(next(), std::make_pair(1, int64_t(0)));

    send(0, {2});
    send(1, {1});
    demuxer.run([&] { scheduler_demux_stream_end(sch, 0, 0); });
    EXPECT_EQ(next(), std::make_pair(0, int64_t(2)));
    EXPECT_EQ(next(), std::make_pair(1, int64_t(1)));
    EXPECT_EQ(next(), std::make_pair(0, int64_t(-1)));

    // Held at its gate, the demuxer's thread has handed its run over.
    send(1, {2, 3});
    pthread_mutex_lock(&sch->demux[0].gate.gate_lock);
    sch->demux[0].gate.choked = 1;
    pthread_mutex_unlock(&sch->demux[0].gate.gate_lock);
    demuxer.start([&] {
        packet(1, 4);
        pkt->stream_index = 1;
        EXPECT_EQ(scheduler_demux_send(sch, 0, pkt, 0), 0);
        nx_packet_clear(pkt);
    });
    EXPECT_EQ(next(), std::make_pair(1, int64_t(2)));
    EXPECT_EQ(next(), std::make_pair(1, int64_t(3)));
    pthread_mutex_lock(&sch->demux[0].gate.gate_lock);
    sch->demux[0].gate.choked = 0;
    pthread_cond_signal(&sch->demux[0].gate.gate_cond);
    pthread_mutex_unlock(&sch->demux[0].gate.gate_lock);
    demuxer.wait();
    demuxer.run([&] { task_finished(sch, {SCH_NODE_DEMUXER, 0, 0}); });
    EXPECT_EQ(next(), std::make_pair(1, int64_t(4)));
    EXPECT_EQ(next(), std::make_pair(1, int64_t(-1)));
}

}  // namespace

/*
 * Sends frames or packets into a sync queue by hand and checks what comes out, when, and with
 * which return code. The audio test runs the queue on real samples; the others share a fixture
 * whose packets carry only times, in milliseconds. A test creates the queue, adds its streams,
 * sets a frame limit or frame size if it needs one, then mixes sends and drains, since a drain
 * shows what the sends so far have released. The ordering tests rest on comparing an item's end
 * with the head, the earliest end reached by the limiting streams.
 */
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "krtools/sync_queue.h"
#include "libnxcodec/packet.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/samplefmt.h"

namespace {

// Stereo planar 16-bit audio at 48 kHz whose samples count up from first.
NXFrame *audio_frame(int nb_samples, int64_t pts, int first)
{
    NXFrame *f = nx_frame_alloc();
    f->format = NX_SAMPLE_FMT_S16P;
    f->nb_samples = nb_samples;
    f->sample_rate = 48000;
    f->time_base = NXRational{1, 48000};
    f->pts = pts;
    nx_channel_layout_default(&f->ch_layout, 2);
    // EXPECT_ rather than ASSERT_, because the fatal macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_EQ(nx_frame_get_buffer(f, 0), 0);
    for (int c = 0; c < 2; c++) {
        int16_t *d = reinterpret_cast<int16_t *>(f->extended_data[c]);
        for (int i = 0; i < nb_samples; i++)
            d[i] = static_cast<int16_t>(first + i + c * 10000);
    }
    return f;
}

// Three frames of 1024 samples are cut to 960: the remainder grows from 64 to 128 to 192, so each
// send yields exactly one frame, and the last 192 samples come out only after the end of the
// stream.
TEST(SyncQueue, FixedFrameSizeCutsAudioAndKeepsTheRemainderForTheEnd)
{
    SyncQueue *sq = sync_queue_alloc(SYNC_QUEUE_FRAMES, 1000000, nullptr);
    ASSERT_NE(sq, nullptr);
    ASSERT_EQ(sync_queue_add_stream(sq, 1), 0);
    sync_queue_set_frame_size(sq, 0, 960);

    NXFrame *out = nx_frame_alloc();
    std::vector<int> sizes;
    // Both counters live outside the lambda, so samples and times must run on without a gap from
    // one drain to the next, not only within one.
    int expect_next = 0;
    int64_t expect_pts = 0;
    auto drain = [&]() -> int {
        int ret;
        while ((ret = sync_queue_receive(sq, -1, out)) >= 0) {
            EXPECT_EQ(ret, 0);
            sizes.push_back(out->nb_samples);
            EXPECT_EQ(out->pts, expect_pts);
            EXPECT_EQ(out->duration, out->nb_samples);
            for (int c = 0; c < 2; c++) {
                const int16_t *d = reinterpret_cast<const int16_t *>(out->extended_data[c]);
                int bad = 0;
                for (int i = 0; i < out->nb_samples; i++)
                    bad += d[i] != expect_next + i + c * 10000;
                EXPECT_EQ(bad, 0) << "channel " << c;
            }
            expect_next += out->nb_samples;
            expect_pts += out->nb_samples;
            nx_frame_unref(out);
        }
        return ret;
    };

    for (int i = 0; i < 3; i++) {
        NXFrame *in = audio_frame(1024, i * 1024, i * 1024);
        ASSERT_EQ(sync_queue_send(sq, 0, in), 0);
        nx_frame_free(&in);
        EXPECT_EQ(drain(), NXERROR(EAGAIN));
    }
    // A null frame ends the stream. From here the drain has to finish with EOF instead of EAGAIN,
    // which asks for more input.
    ASSERT_EQ(sync_queue_send(sq, 0, nullptr), 0);
    EXPECT_EQ(drain(), NXERROR_EOF);
    EXPECT_EQ(sizes, (std::vector<int>{960, 960, 960, 192}));

    nx_frame_free(&out);
    sync_queue_free(&sq);
    EXPECT_EQ(sq, nullptr);
}

struct PacketQueue : ::testing::Test {
    SyncQueue *sq = nullptr;
    // The same packet serves sends and receives, so a drain must clear it after each item, and a
    // send sets all three time fields anew.
    NXPacket *pkt = nx_packet_create();

    // Streams get their indexes in the order of `limiting`; a 0 there adds a stream that does not
    // hold the others back. A failed ASSERT_ leaves only this method, not the test that called it.
    void make(int64_t buffer_us, std::vector<int> limiting)
    {
        sq = sync_queue_alloc(SYNC_QUEUE_PACKETS, buffer_us, nullptr);
        ASSERT_NE(sq, nullptr);
        for (int l : limiting)
            ASSERT_GE(sync_queue_add_stream(sq, l), 0);
    }
    // A packet of pts .. pts+duration in milliseconds.
    int send(unsigned stream, int64_t pts, int64_t duration = 10)
    {
        pkt->pts = pts;
        pkt->duration = duration;
        pkt->time_base = NXRational{1, 1000};
        return sync_queue_send(sq, stream, pkt);
    }
    // Everything releasable now, as (stream, pts) pairs.
    std::vector<std::pair<int, int64_t>> drain(int *last = nullptr)
    {
        std::vector<std::pair<int, int64_t>> got;
        int ret;
        while ((ret = sync_queue_receive(sq, -1, pkt)) >= 0) {
            got.emplace_back(ret, pkt->pts);
            nx_packet_clear(pkt);
        }
        if (last)
            *last = ret;
        return got;
    }
    ~PacketQueue() override
    {
        sync_queue_free(&sq);
        nx_packet_destroy(&pkt);
    }
};

using Got = std::vector<std::pair<int, int64_t>>;

TEST_F(PacketQueue, FrameLimitOfZeroEndsTheStreamAtOnce)
{
    make(1000000, {1});
    sync_queue_limit_stream_frames(sq, 0, 0);
    EXPECT_EQ(send(0, 0), NXERROR_EOF);
    int last;
    EXPECT_TRUE(drain(&last).empty());
    EXPECT_EQ(last, NXERROR_EOF);
}

// The send past the limit reports EOF, yet the two items accepted before it still come out before
// the drain itself ends.
TEST_F(PacketQueue, FrameLimitStopsAfterThatManyItems)
{
    make(1000000, {1});
    sync_queue_limit_stream_frames(sq, 0, 2);
    EXPECT_EQ(send(0, 0), 0);
    EXPECT_EQ(send(0, 10), 0);
    EXPECT_EQ(send(0, 20), NXERROR_EOF);
    int last;
    EXPECT_EQ(drain(&last), (Got{{0, 0}, {0, 10}}));
    EXPECT_EQ(last, NXERROR_EOF);
}

TEST_F(PacketQueue, SeveralStreamsComeOutInTimestampOrder)
{
    make(10000000, {1, 1, 1});
    ASSERT_EQ(send(0, 0), 0);
    ASSERT_EQ(send(0, 10), 0);
    ASSERT_EQ(send(0, 20), 0);
    ASSERT_EQ(send(1, 5), 0);
    // Stream 2 has no timestamp yet: nothing may come out.
    EXPECT_TRUE(drain().empty());
    ASSERT_EQ(send(2, 0, 30), 0);
    // The queue head is stream 1, ending at 15.
    EXPECT_EQ(drain(), (Got{{0, 0}, {1, 5}}));
    // The heads are now 30, 35 and 30, so whatever ends by 30 may leave. Within one drain the
    // streams are emptied in index order: {0, 20}, ending at 30, precedes {1, 15}, ending at 25.
    ASSERT_EQ(send(1, 15), 0);
    ASSERT_EQ(send(1, 25), 0);
    EXPECT_EQ(drain(), (Got{{0, 10}, {0, 20}, {1, 15}, {2, 0}}));
    // Stream 0 ends at 30: stream 1's item ending at 35 is never released.
    for (unsigned s = 0; s < 3; s++)
        ASSERT_EQ(sync_queue_send(sq, s, nullptr), 0);
    int last;
    EXPECT_TRUE(drain(&last).empty());
    EXPECT_EQ(last, NXERROR_EOF);
}

// Stream 0's ends are 20, 40 .. 200 and stream 1's 30, 50 .. 210. Draining after each send to
// stream 1 frees one item of each, such as ends 20 and 30 first, which gives sorted output. The
// item ending at 210 lies past stream 0's last end and stays.
TEST_F(PacketQueue, InterleavedSendsComeOutSortedByEndTimestamp)
{
    make(10000000, {1, 1});
    for (int64_t t = 0; t < 200; t += 20)
        ASSERT_EQ(send(0, t, 20), 0);
    Got all;
    for (int64_t t = 10; t < 200; t += 20) {
        ASSERT_EQ(send(1, t, 20), 0);
        for (auto &g : drain())
            all.push_back(g);
    }
    ASSERT_EQ(all.size(), 19u);  // everything but stream 1's last item
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_EQ(all[i].second, static_cast<int64_t>(i) * 10) << i;
}

TEST_F(PacketQueue, NonLimitingStreamWaitsForTheHeadButHoldsNothingBack)
{
    make(10000000, {1, 0});
    ASSERT_EQ(send(1, 0), 0);
    ASSERT_EQ(send(1, 100), 0);
    EXPECT_TRUE(drain().empty());  // no head yet
    // The head becomes 50: stream 1's item ending at 10 may go, the one ending at 110 has to wait.
    ASSERT_EQ(send(0, 0, 50), 0);
    EXPECT_EQ(drain(), (Got{{0, 0}, {1, 0}}));
}

// Neither stream has a timestamp, so there is no head to wait for, and the item is released all
// the same.
TEST_F(PacketQueue, ItemsWithoutTimestampPassStraightThrough)
{
    make(1000000, {1, 1});
    ASSERT_EQ(send(0, NX_NOPTS_VALUE), 0);
    EXPECT_EQ(drain(), (Got{{0, NX_NOPTS_VALUE}}));
}

TEST_F(PacketQueue, LaggingStreamGetsAHeartbeatAfterTheBufferingDuration)
{
    make(1000000, {1, 1});
    ASSERT_EQ(send(1, 0), 0);
    for (int64_t t = 0; t <= 2000; t += 100)
        ASSERT_EQ(send(0, t, 100), 0);
    // Stream 1 stopped at 10 ms while stream 0 reaches 2.1 s: stream 1's
    // head is moved past stream 0's oldest item for as long as stream 0
    // holds 1 s or more, so stream 0 flows up to 1.1 s.
    Got want{{1, 0}};
    for (int64_t t = 0; t <= 1000; t += 100)
        want.emplace_back(0, t);
    // Ten items stay behind, with ends from 1200 to 2100 ms, which is less than the 1 s of
    // buffering.
    EXPECT_EQ(drain(), want);
}

TEST_F(PacketQueue, NoHeartbeatWithinTheBufferingDuration)
{
    make(5000000, {1, 1});
    ASSERT_EQ(send(1, 0, 10), 0);
    for (int64_t t = 0; t <= 2000; t += 100)
        ASSERT_EQ(send(0, t, 100), 0);
    // Stream 0's first item ends at 100 ms, past the head that stream 1 left at 10 ms.
    EXPECT_EQ(drain(), (Got{{1, 0}}));
}

TEST_F(PacketQueue, EndedLimitingStreamFinishesStreamsThatPassIt)
{
    make(10000000, {1, 1});
    ASSERT_EQ(send(0, 0, 5000), 0);
    ASSERT_EQ(sync_queue_send(sq, 0, nullptr), 0);
    ASSERT_EQ(send(1, 0, 4000), 0);
    EXPECT_EQ(send(1, 4000, 2000), 0);  // its head passes 5 s: finished
    EXPECT_EQ(send(1, 6000, 1000), NXERROR_EOF);
    int last;
    Got got = drain(&last);
    EXPECT_EQ(last, NXERROR_EOF);
    EXPECT_EQ(got, (Got{{0, 0}, {1, 0}}));  // nothing past 5 s
}

TEST_F(PacketQueue, FirstItemSetsTheTimeBaseAndRescalesAHeartbeatHead)
{
    make(1000000, {1, 1});
    // Stream 1 gets a heartbeat head while its time base is still 1/1.
    ASSERT_EQ(send(0, 0, 10), 0);
    for (int64_t t = 3000; t <= 6000; t += 1000)
        ASSERT_EQ(send(0, t, 1000), 0);
    // The output does not matter here; the drain is run for its side effect of giving stream 1 a
    // head.
    drain();
    ASSERT_NE(sq->streams[1].head_ts, NX_NOPTS_VALUE);
    const NXRational old_tb = sq->streams[1].tb;
    const int64_t old_head = sq->streams[1].head_ts;
    ASSERT_EQ(send(1, 100000, 10), 0);
    EXPECT_EQ(sq->streams[1].tb.den, 1000);
    // The head is the end of the item, 100000 + 10, in the new time base.
    EXPECT_EQ(sq->streams[1].head_ts, 100010);
    EXPECT_LT(nx_rescale_q(old_head, old_tb, NXRational{1, 1000}), 100010);
}

}  // namespace

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "krtools/thread_queue.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

struct QueueFixture : ::testing::Test {
    ThreadQueue *tq = nullptr;
    NXPacket *pkt = nx_packet_create();
    NXPacket *out = nx_packet_create();

    void make(unsigned streams, size_t size)
    {
        tq = thread_queue_alloc(streams, size, THREAD_QUEUE_HOLDS_PACKETS);
        ASSERT_NE(tq, nullptr);
    }
    // Sends a packet whose payload is one byte with the given value.
    int send(unsigned stream, uint8_t value)
    {
        nx_packet_clear(pkt);
        EXPECT_EQ(nx_packet_new_payload(pkt, 1), 0);
        pkt->data[0] = value;
        return thread_queue_send(tq, stream, pkt);
    }
    // The stream index of the end the receiver reports next (-1 the
    // queue's own end); fails unless an end is what comes.
    int receive_end()
    {
        int idx = -2;
        EXPECT_EQ(thread_queue_receive(tq, &idx, out), NXERROR_EOF);
        return idx;
    }
    // Sends, from a thread of its own, a packet of the given size whose first
    // byte is value; sent turns 1 once the send returned 0.
    std::thread send_from_thread(unsigned stream, int size, uint8_t value, std::atomic<int> &sent)
    {
        return std::thread([this, stream, size, value, &sent] {
            NXPacket *p = nx_packet_create();
            nx_packet_new_payload(p, size);
            p->data[0] = value;
            EXPECT_EQ(thread_queue_send(tq, stream, p), 0);
            sent = 1;
            nx_packet_destroy(&p);
        });
    }
    ~QueueFixture() override
    {
        thread_queue_free(&tq);
        nx_packet_destroy(&pkt);
        nx_packet_destroy(&out);
    }
};

TEST_F(QueueFixture, SecondSendBlocksUntilReceiveWhateverTheStream)
{
    make(2, 1);
    ASSERT_EQ(send(0, 1), 0);
    EXPECT_EQ(pkt->size, 0);  // the reference moved into the queue

    std::atomic<int> sent{0};
    std::thread sender = send_from_thread(1, 1, 2, sent);
    // The queue holds one object over all streams: stream 1 must wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sent.load(), 0);

    int idx;
    ASSERT_EQ(thread_queue_receive(tq, &idx, out), 0);
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(out->data[0], 1);
    nx_packet_clear(out);
    sender.join();
    EXPECT_EQ(sent.load(), 1);
    ASSERT_EQ(thread_queue_receive(tq, &idx, out), 0);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(out->data[0], 2);
}

TEST_F(QueueFixture, SenderFinishedStreamsEndInIndexOrderThenMinusOne)
{
    make(2, 4);
    thread_queue_send_finished(tq, 1);
    thread_queue_send_finished(tq, 0);
    EXPECT_EQ(receive_end(), 0);
    EXPECT_EQ(receive_end(), 1);
    EXPECT_EQ(receive_end(), -1);
}

// Ends from either side, and from both, in any order: the receiver reports
// each sender's end it has not had once, in index order, and the queue's
// end only once every stream is done, without looking through the streams
// while none has an end to report.
TEST_F(QueueFixture, EndsFromEitherSideAreCountedOnce)
{
    make(5, 4);
    thread_queue_receive_finished(tq, 0);
    thread_queue_send_finished(tq, 1);
    thread_queue_send_finished(tq, 2);
    thread_queue_receive_finished(tq, 2);
    thread_queue_receive_finished(tq, 3);
    EXPECT_EQ(send(3, 1), NXERROR_EOF);  // closed both ways now
    thread_queue_send_finished(tq, 1);   // again: no second end
    EXPECT_EQ(tq->nb_recv_done, 3u);
    EXPECT_EQ(tq->nb_end_unreported, 1u);
    int idx;
    EXPECT_EQ(receive_end(), 1);
    EXPECT_EQ(tq->nb_end_unreported, 0u);
    ASSERT_EQ(send(4, 9), 0);
    thread_queue_send_finished(tq, 4);
    ASSERT_EQ(thread_queue_receive(tq, &idx, out), 0);
    EXPECT_EQ(idx, 4);
    EXPECT_EQ(receive_end(), 4);
    EXPECT_EQ(receive_end(), -1);
    EXPECT_EQ(tq->nb_recv_done, 5u);
}

TEST_F(QueueFixture, EndBeforeTheLastReportedOneIsStillFound)
{
    make(3, 4);
    int idx;
    for (unsigned stream : {2u, 0u, 1u}) {
        thread_queue_send_finished(tq, stream);
        EXPECT_EQ(thread_queue_receive(tq, &idx, out), NXERROR_EOF);
        EXPECT_EQ(idx, (int)stream);
    }
    EXPECT_EQ(receive_end(), -1);
}

TEST_F(QueueFixture, QueuedDataComesBeforeTheEndOfItsStream)
{
    make(1, 4);
    ASSERT_EQ(send(0, 7), 0);
    thread_queue_send_finished(tq, 0);
    int idx;
    ASSERT_EQ(thread_queue_receive(tq, &idx, out), 0);
    EXPECT_EQ(out->data[0], 7);
    EXPECT_EQ(receive_end(), 0);
    EXPECT_EQ(receive_end(), -1);
}

TEST_F(QueueFixture, SendAfterEndOfFileIsInvalid)
{
    make(1, 4);
    thread_queue_receive_finished(tq, 0);
    EXPECT_EQ(send(0, 1), NXERROR_EOF);
    EXPECT_EQ(send(0, 1), NXERROR(EINVAL));
    thread_queue_send_finished(tq, 0);
    EXPECT_EQ(send(0, 1), NXERROR(EINVAL));
}

TEST_F(QueueFixture, ReceiveFinishedDropsQueuedObjectsOfThatStreamOnly)
{
    make(2, 4);
    ASSERT_EQ(send(0, 1), 0);
    ASSERT_EQ(send(1, 2), 0);
    ASSERT_EQ(send(0, 3), 0);
    thread_queue_receive_finished(tq, 0);
    int idx;
    ASSERT_EQ(thread_queue_receive(tq, &idx, out), 0);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(out->data[0], 2);
}

TEST_F(QueueFixture, BlockedSenderWakesWithEndOfFileWhenReceiverFinishes)
{
    make(1, 1);
    ASSERT_EQ(send(0, 1), 0);
    std::atomic<int> result{1};
    std::thread sender([&] {
        NXPacket *p = nx_packet_create();
        nx_packet_new_payload(p, 1);
        result = thread_queue_send(tq, 0, p);
        nx_packet_destroy(&p);
    });
    thread_queue_receive_finished(tq, 0);
    sender.join();
    EXPECT_EQ(result.load(), NXERROR_EOF);
}

TEST_F(QueueFixture, ChokedQueueHoldsDataUntilUnchoked)
{
    make(1, 4);
    ASSERT_EQ(send(0, 5), 0);
    thread_queue_set_choked(tq, 1);
    std::atomic<int> got{0};
    std::thread receiver([&] {
        int idx;
        NXPacket *p = nx_packet_create();
        EXPECT_EQ(thread_queue_receive(tq, &idx, p), 0);
        EXPECT_EQ(p->data[0], 5);
        got = 1;
        nx_packet_destroy(&p);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), 0);
    thread_queue_set_choked(tq, 0);
    receiver.join();
    EXPECT_EQ(got.load(), 1);
}

TEST_F(QueueFixture, SendFinishedUnchokesSoTheEndIsSeen)
{
    make(1, 4);
    thread_queue_set_choked(tq, 1);
    thread_queue_send_finished(tq, 0);
    EXPECT_EQ(receive_end(), 0);
}

TEST_F(QueueFixture, FailedObjectWriteQueuesNoStreamIndex)
{
    make(2, 4);
    EXPECT_EQ(nx_packet_new_payload(pkt, 1), 0);
    pkt->data[0] = 1;
    // Nothing can be allocated: the pooled holder for the object fails.
    nx_max_alloc(8);
    int ret = thread_queue_send(tq, 0, pkt);
    nx_max_alloc(2147483647);
    EXPECT_LT(ret, 0);
    EXPECT_EQ(pkt->size, 1);  // the object stays with the caller

    ASSERT_EQ(send(1, 9), 0);
    int idx;
    ASSERT_EQ(thread_queue_receive(tq, &idx, out), 0);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(out->data[0], 9);
}

// A batched queue wakes its receiver only for half a queue, but a receiver
// already asleep still gets a lone packet soon: nothing waits for more input.
TEST_F(QueueFixture, BatchedQueueDeliversALonePacketToASleepingReceiver)
{
    make(1, 64);
    thread_queue_set_batched(tq, 1, 0);
    std::atomic<int> got{-1};
    std::thread receiver([&] {
        NXPacket *p = nx_packet_create();
        int idx;
        if (thread_queue_receive(tq, &idx, p) == 0)
            got = p->data[0];
        nx_packet_destroy(&p);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(send(0, 7), 0);
    receiver.join();
    EXPECT_EQ(got.load(), 7);
}

// The byte bound makes the queue full before its length is reached; a
// single packet larger than the bound still goes in.
TEST_F(QueueFixture, ByteBoundBlocksTheSenderUntilTheReceiverTakes)
{
    make(1, 64);
    thread_queue_set_batched(tq, 1, 100);
    nx_packet_clear(pkt);
    ASSERT_EQ(nx_packet_new_payload(pkt, 150), 0);
    pkt->data[0] = 1;
    ASSERT_EQ(thread_queue_send(tq, 0, pkt), 0);

    std::atomic<int> sent{0};
    std::thread sender = send_from_thread(0, 10, 2, sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sent.load(), 0);

    int idx;
    ASSERT_EQ(thread_queue_receive(tq, &idx, out), 0);
    EXPECT_EQ(out->data[0], 1);
    nx_packet_clear(out);
    sender.join();
    EXPECT_EQ(sent.load(), 1);
    ASSERT_EQ(thread_queue_receive(tq, &idx, out), 0);
    EXPECT_EQ(out->data[0], 2);
}

// Many packets through a short batched queue between two threads: every one
// arrives, in order, whatever the interplay of the half-way wake-ups.
TEST_F(QueueFixture, BatchedQueueCarriesEveryPacketInOrder)
{
    make(2, 8);
    thread_queue_set_batched(tq, 1, 64);
    constexpr int kCount = 20000;
    std::thread sender([&] {
        NXPacket *p = nx_packet_create();
        for (int i = 0; i < kCount; i++) {
            nx_packet_new_payload(p, 1 + i % 23);
            p->data[0] = static_cast<uint8_t>(i);
            ASSERT_EQ(thread_queue_send(tq, i % 2, p), 0);
        }
        thread_queue_send_finished(tq, 0);
        thread_queue_send_finished(tq, 1);
        nx_packet_destroy(&p);
    });
    int idx, n = 0, ret;
    while ((ret = thread_queue_receive(tq, &idx, out)) == 0) {
        EXPECT_EQ(idx, n % 2);
        EXPECT_EQ(out->data[0], static_cast<uint8_t>(n));
        EXPECT_EQ(out->size, 1 + n % 23);
        nx_packet_clear(out);
        n++;
    }
    sender.join();
    EXPECT_EQ(n, kCount);
}

// A sender's run: packets go in together once the run is full (a quarter
// of a short queue, 32 of a long one) or handed over, in order; sent one
// by one, each goes in at once.
TEST_F(QueueFixture, RunGoesOverWhenFullOrHandedOver)
{
    struct Row {
        size_t capacity;
        bool run;
        unsigned per_lock;  // packets that go in together
    };
    for (const Row row : {Row{8, true, 2}, Row{256, true, 32}, Row{256, false, 1}}) {
        SCOPED_TRACE(testing::Message() << row.capacity << (row.run ? " run" : " single"));
        thread_queue_free(&tq);
        make(2, row.capacity);
        ThreadQueueRun *run = thread_queue_run_alloc();
        ASSERT_NE(run, nullptr);
        const unsigned n = row.per_lock + 1;
        for (unsigned i = 0; i < n; i++) {
            nx_packet_clear(pkt);
            ASSERT_EQ(nx_packet_new_payload(pkt, 1), 0);
            pkt->data[0] = static_cast<uint8_t>(i);
            ASSERT_EQ(row.run ? thread_queue_run_send(tq, run, i % 2, pkt) : thread_queue_send(tq, i % 2, pkt), 0);
            EXPECT_EQ(pkt->size, 0);
            EXPECT_EQ(tq->count, (i + 1) / row.per_lock * row.per_lock) << i;
        }
        thread_queue_run_flush(tq, run);
        EXPECT_EQ(tq->count, n);
        for (unsigned i = 0; i < n; i++) {
            int idx;
            ASSERT_EQ(thread_queue_receive(tq, &idx, out), 0);
            EXPECT_EQ(idx, (int)(i % 2));
            EXPECT_EQ(out->data[0], i);
            nx_packet_clear(out);
        }
        thread_queue_run_free(&run);
        EXPECT_EQ(run, nullptr);
    }
}

// A stream that ended is refused as a single send refuses it, after the
// run before it went over; a packet whose stream the receiver finished
// while it waited in the run is dropped, the others' kept.
TEST_F(QueueFixture, RunKeepsTheEndsOfStreams)
{
    make(3, 64);
    ThreadQueueRun *run = thread_queue_run_alloc();
    auto put = [&](unsigned stream, uint8_t value) {
        nx_packet_clear(pkt);
        EXPECT_EQ(nx_packet_new_payload(pkt, 1), 0);
        pkt->data[0] = value;
        return thread_queue_run_send(tq, run, stream, pkt);
    };
    ASSERT_EQ(put(0, 1), 0);
    ASSERT_EQ(put(1, 2), 0);
    ASSERT_EQ(put(0, 3), 0);
    EXPECT_EQ(tq->count, 0u);
    thread_queue_receive_finished(tq, 1);
    EXPECT_EQ(put(1, 4), NXERROR_EOF);
    EXPECT_EQ(tq->count, 2u);  // stream 0's, handed over first
    ASSERT_EQ(put(2, 5), 0);
    thread_queue_run_flush(tq, run);
    thread_queue_send_finished(tq, 2);
    EXPECT_EQ(put(2, 6), NXERROR(EINVAL));
    int idx;
    for (auto [stream, value] : {std::pair{0, 1}, {0, 3}, {2, 5}}) {
        ASSERT_EQ(thread_queue_receive(tq, &idx, out), 0);
        EXPECT_EQ(idx, stream);
        EXPECT_EQ(out->data[0], value);
        nx_packet_clear(out);
    }
    EXPECT_EQ(receive_end(), 2);

    ASSERT_EQ(put(0, 7), 0);
    thread_queue_receive_finished(tq, 0);
    thread_queue_run_flush(tq, run);
    EXPECT_EQ(tq->count, 0u);
    thread_queue_run_free(&run);
}

// The receiver of a batched queue takes what is queued at once; a stream
// it finishes meanwhile loses what it took of that stream, as an unbatched
// queue drops what it holds of it.
TEST_F(QueueFixture, StreamFinishedWhileTakenIsDroppedEitherWay)
{
    for (int batched : {0, 1}) {
        SCOPED_TRACE(batched);
        thread_queue_free(&tq);
        make(2, 8);
        thread_queue_set_batched(tq, batched, 0);
        for (uint8_t v = 0; v < 6; v++)
            ASSERT_EQ(send(v % 2, v), 0);
        int idx;
        ASSERT_EQ(thread_queue_receive(tq, &idx, out), 0);
        EXPECT_EQ(out->data[0], 0);
        nx_packet_clear(out);
        EXPECT_EQ(tq->count, batched ? 0u : 5u);
        thread_queue_receive_finished(tq, 1);
        for (uint8_t v : {2, 4}) {
            ASSERT_EQ(thread_queue_receive(tq, &idx, out), 0);
            EXPECT_EQ(idx, 0);
            EXPECT_EQ(out->data[0], v);
            nx_packet_clear(out);
        }
        thread_queue_send_finished(tq, 0);
        EXPECT_EQ(receive_end(), 0);
        EXPECT_EQ(receive_end(), -1);
    }
}

// Many packets in runs through a short batched queue between two threads,
// the sender blocking on a full queue mid-run: every one arrives, in
// order, and the end after them.
TEST_F(QueueFixture, RunsCarryEveryPacketInOrder)
{
    for (size_t capacity : {size_t(3), size_t(64)}) {
        SCOPED_TRACE(capacity);
        thread_queue_free(&tq);
        make(2, capacity);
        thread_queue_set_batched(tq, 1, 64);
        constexpr int kCount = 20000;
        std::thread sender([&] {
            ThreadQueueRun *run = thread_queue_run_alloc();
            NXPacket *p = nx_packet_create();
            for (int i = 0; i < kCount; i++) {
                nx_packet_new_payload(p, 1 + i % 23);
                p->data[0] = static_cast<uint8_t>(i);
                ASSERT_EQ(thread_queue_run_send(tq, run, i % 2, p), 0);
            }
            thread_queue_run_flush(tq, run);
            thread_queue_send_finished(tq, 0);
            thread_queue_send_finished(tq, 1);
            nx_packet_destroy(&p);
            thread_queue_run_free(&run);
        });
        int idx, n = 0, ret;
        while ((ret = thread_queue_receive(tq, &idx, out)) == 0) {
            EXPECT_EQ(idx, n % 2);
            EXPECT_EQ(out->data[0], static_cast<uint8_t>(n));
            EXPECT_EQ(out->size, 1 + n % 23);
            nx_packet_clear(out);
            n++;
        }
        sender.join();
        EXPECT_EQ(n, kCount);
    }
}

TEST(ThreadQueueFrames, FramesMoveThrough)
{
    ThreadQueue *tq = thread_queue_alloc(1, 2, THREAD_QUEUE_HOLDS_FRAMES);
    ASSERT_NE(tq, nullptr);
    NXFrame *f = nx_frame_alloc();
    f->pts = 42;
    ASSERT_EQ(thread_queue_send(tq, 0, f), 0);
    EXPECT_EQ(f->pts, NX_NOPTS_VALUE);
    NXFrame *o = nx_frame_alloc();
    int idx;
    ASSERT_EQ(thread_queue_receive(tq, &idx, o), 0);
    EXPECT_EQ(o->pts, 42);
    nx_frame_free(&f);
    nx_frame_free(&o);
    thread_queue_free(&tq);
    EXPECT_EQ(tq, nullptr);
}

}  // namespace

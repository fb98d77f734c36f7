/*
 * Checks a bounded queue that passes fixed-size messages between threads by copying them. Sending
 * waits while the queue is full and receiving while it is empty, unless the non-blocking flag
 * turns the wait into EAGAIN. Each direction has its own error: the receive error ends the stream
 * once the queued messages are taken, and the send error turns senders away. The fixture frees the
 * queue after the test, so each test joins its threads first.
 */
#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/threadmessage.h"

namespace {

struct Msg {
    int seq;
    int payload;
};

class ThreadMessage : public ::testing::Test {
protected:
    void TearDown() override { nx_thread_message_queue_free(&mq_); }
    NXThreadMessageQueue *mq_ = nullptr;
};

TEST_F(ThreadMessage, AllocChecksSizes)
{
    EXPECT_EQ(nx_thread_message_queue_alloc(&mq_, 4, 0), NXERROR(EINVAL));
    EXPECT_EQ(mq_, nullptr);
    // INT_MAX / 8 + 1 is 268435456, and at 8 bytes each that makes 2147483648, one more than an
    // int can hold.
    EXPECT_EQ(nx_thread_message_queue_alloc(&mq_, INT_MAX / 8 + 1, 8), NXERROR(EINVAL));
    EXPECT_EQ(nx_thread_message_queue_alloc(&mq_, UINT_MAX, 1), NXERROR(EINVAL));
    EXPECT_EQ(nx_thread_message_queue_alloc(nullptr, 4, 4), NXERROR(EINVAL));
    ASSERT_EQ(nx_thread_message_queue_alloc(&mq_, 4, sizeof(Msg)), 0);
    EXPECT_EQ(nx_thread_message_queue_nb_elems(mq_), 0);
}

TEST_F(ThreadMessage, NonBlockingOnFullAndEmpty)
{
    ASSERT_EQ(nx_thread_message_queue_alloc(&mq_, 2, sizeof(Msg)), 0);
    Msg m{0, 0};
    EXPECT_EQ(nx_thread_message_queue_recv(mq_, &m, NX_THREAD_MESSAGE_NONBLOCK),
              NXERROR(EAGAIN));
    for (int i = 0; i < 2; i++) {
        m.seq = i;
        ASSERT_EQ(nx_thread_message_queue_send(mq_, &m, NX_THREAD_MESSAGE_NONBLOCK), 0);
    }
    m.seq = 2;
    EXPECT_EQ(nx_thread_message_queue_send(mq_, &m, NX_THREAD_MESSAGE_NONBLOCK),
              NXERROR(EAGAIN));
    // The refused send must not have stored anything or pushed out an older message.
    EXPECT_EQ(nx_thread_message_queue_nb_elems(mq_), 2);
    // Flags of 0 would wait on an empty queue; with two messages stored it returns the oldest at
    // once.
    ASSERT_EQ(nx_thread_message_queue_recv(mq_, &m, 0), 0);
    EXPECT_EQ(m.seq, 0);
}

// A producer blocks on the small queue and ends with the end-of-file code;
// the consumer gets every message in order, then that code.
TEST_F(ThreadMessage, ProducerFinishesWithItsError)
{
    constexpr int kCount = 500;
    ASSERT_EQ(nx_thread_message_queue_alloc(&mq_, 3, sizeof(Msg)), 0);
    std::thread producer([this] {
        for (int i = 0; i < kCount; i++) {
            Msg m{i, i * 3};
            if (nx_thread_message_queue_send(mq_, &m, 0) < 0)
                return;
        }
        // Set after the last send. Messages still queued are delivered before the code, so the
        // consumer misses none.
        nx_thread_message_queue_set_err_recv(mq_, NXERROR_EOF);
    });
    int expected = 0;
    int ret;
    Msg m;
    while ((ret = nx_thread_message_queue_recv(mq_, &m, 0)) == 0) {
        EXPECT_EQ(m.seq, expected);
        EXPECT_EQ(m.payload, expected * 3);
        expected++;
    }
    producer.join();
    EXPECT_EQ(ret, NXERROR_EOF);
    EXPECT_EQ(expected, kCount);
    // The error stays.
    EXPECT_EQ(nx_thread_message_queue_recv(mq_, &m, NX_THREAD_MESSAGE_NONBLOCK), NXERROR_EOF);
}

TEST_F(ThreadMessage, BlockedReceiverWakesOnError)
{
    ASSERT_EQ(nx_thread_message_queue_alloc(&mq_, 2, sizeof(Msg)), 0);
    int ret = 0;
    std::thread consumer([this, &ret] {
        Msg m;
        ret = nx_thread_message_queue_recv(mq_, &m, 0);
    });
    // This may happen before or after the consumer starts to wait. Both orders must end in the
    // same code, so the test needs no sleep.
    nx_thread_message_queue_set_err_recv(mq_, NXERROR_EOF);
    // The join also makes ret readable here without a lock.
    consumer.join();
    EXPECT_EQ(ret, NXERROR_EOF);
}

TEST_F(ThreadMessage, QueuedMessageStillArrivesAfterTheError)
{
    ASSERT_EQ(nx_thread_message_queue_alloc(&mq_, 2, sizeof(Msg)), 0);
    Msg m{42, 0};
    ASSERT_EQ(nx_thread_message_queue_send(mq_, &m, 0), 0);
    nx_thread_message_queue_set_err_recv(mq_, NXERROR_EOF);
    Msg out{0, 0};
    EXPECT_EQ(nx_thread_message_queue_recv(mq_, &out, 0), 0);
    EXPECT_EQ(out.seq, 42);
    EXPECT_EQ(nx_thread_message_queue_recv(mq_, &out, 0), NXERROR_EOF);
}

TEST_F(ThreadMessage, BlockedSenderGetsTheSendError)
{
    ASSERT_EQ(nx_thread_message_queue_alloc(&mq_, 1, sizeof(Msg)), 0);
    Msg m{0, 0};
    // Fills the only slot. Nothing receives in this test, so the producer can return only through
    // the error.
    ASSERT_EQ(nx_thread_message_queue_send(mq_, &m, 0), 0);
    int ret = 0;
    std::thread producer([this, &ret] {
        Msg next{1, 0};
        ret = nx_thread_message_queue_send(mq_, &next, 0);
    });
    nx_thread_message_queue_set_err_send(mq_, NXERROR_EXIT);
    producer.join();
    EXPECT_EQ(ret, NXERROR_EXIT);
    // The queue is still full, but the error takes precedence over EAGAIN. The stored message
    // stays.
    EXPECT_EQ(nx_thread_message_queue_send(mq_, &m, NX_THREAD_MESSAGE_NONBLOCK), NXERROR_EXIT);
    EXPECT_EQ(nx_thread_message_queue_nb_elems(mq_), 1);
}

// Several senders and receivers; every message arrives exactly once.
TEST_F(ThreadMessage, ManySendersAndReceivers)
{
    constexpr int kSenders = 4, kReceivers = 3, kPerSender = 300;
    ASSERT_EQ(nx_thread_message_queue_alloc(&mq_, 4, sizeof(Msg)), 0);
    // One list per receiver, sized before the threads start, so no two threads write to the same
    // list and no lock is needed.
    std::vector<std::vector<int>> seen(kReceivers);
    std::vector<std::thread> threads;
    for (int r = 0; r < kReceivers; r++) {
        threads.emplace_back([this, r, &seen] {
            Msg m;
            while (nx_thread_message_queue_recv(mq_, &m, 0) == 0)
                seen[r].push_back(m.seq);
        });
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; s++) {
        senders.emplace_back([this, s] {
            for (int i = 0; i < kPerSender; i++) {
                // Numbers the messages 0 to 1199 without repeats; sender 2, for example, sends 600
                // to 899.
                Msg m{s * kPerSender + i, 0};
                nx_thread_message_queue_send(mq_, &m, 0);
            }
        });
    }
    for (std::thread &t : senders)
        t.join();
    // The order matters: once the senders have joined, every message is queued or taken, and the
    // error lets the receivers empty the queue and stop. Without it they would wait forever and
    // the next joins would not return.
    nx_thread_message_queue_set_err_recv(mq_, NXERROR_EOF);
    for (std::thread &t : threads)
        t.join();
    std::vector<int> count(kSenders * kPerSender, 0);
    for (const std::vector<int> &v : seen)
        for (int seq : v)
            count[seq]++;
    for (int i = 0; i < kSenders * kPerSender; i++)
        EXPECT_EQ(count[i], 1) << "message " << i;
}

int freed_messages = 0;

void free_msg(void *msg)
{
    // The callback gets the address of the message, and the message is itself a pointer, hence the
    // double pointer.
    int **p = static_cast<int **>(msg);
    freed_messages++;
    nx_freep(p);
}

TEST_F(ThreadMessage, FlushNeedsAFreeFunction)
{
    ASSERT_EQ(nx_thread_message_queue_alloc(&mq_, 4, sizeof(int *)), 0);
    for (int i = 0; i < 3; i++) {
        int *p = static_cast<int *>(nx_malloc(sizeof(int)));
        ASSERT_EQ(nx_thread_message_queue_send(mq_, &p, 0), 0);
    }
    // With no free function set, flushing keeps the messages, because dropping them would lose the
    // memory they point to.
    nx_thread_message_flush(mq_);
    EXPECT_EQ(nx_thread_message_queue_nb_elems(mq_), 3);

    freed_messages = 0;
    nx_thread_message_queue_set_free_func(mq_, free_msg);
    nx_thread_message_flush(mq_);
    EXPECT_EQ(freed_messages, 3);
    EXPECT_EQ(nx_thread_message_queue_nb_elems(mq_), 0);

    // Messages left at free time are disposed of too.
    int *p = static_cast<int *>(nx_malloc(sizeof(int)));
    ASSERT_EQ(nx_thread_message_queue_send(mq_, &p, 0), 0);
    // Disposes of the one message left, which takes the counter from 3 to 4, and clears mq_, so
    // TearDown finds nothing to free.
    nx_thread_message_queue_free(&mq_);
    EXPECT_EQ(mq_, nullptr);
    EXPECT_EQ(freed_messages, 4);
}

}  // namespace

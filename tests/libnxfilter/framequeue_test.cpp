/*
 * Checks the growing ring that holds a link's frames, and the frame count that queues share. The
 * KRFrameQueueGlobal is initialised before the queues tied to it, since each add and take also
 * changes its count. A successful add hands the frame to the queue and a take hands it back, while
 * a refused frame stays with the caller.
 */
#include <gtest/gtest.h>

#include "libnxfilter/framequeue.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"

namespace {

// The pts serves as the frame's identity when order is checked.
NXFrame *numbered(int64_t n)
{
    NXFrame *f = nx_frame_alloc();
    f->pts = n;
    return f;
}

TEST(FrameQueue, KeepsOrderWhileGrowingOneEightSixteen)
{
    KRFrameQueueGlobal global;
    kr_frame_queue_global_init(&global);
    KRFrameQueue q;
    kr_frame_queue_init(&q, &global);
    EXPECT_EQ(q.capacity, 1u);
    // Wrap the ring before it grows so that the move of the wrapped part
    // is exercised too.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(kr_frame_queue_add(&q, numbered(i)), 0);
    EXPECT_EQ(q.capacity, 8u);
    NXFrame *f = kr_frame_queue_take(&q);
    nx_frame_free(&f);
    // Frames 1 and 2 are left in 8 places. Frames 3 to 8 fill the ring, 8 landing in the place
    // frame 0 left, and frame 9 makes it grow to 16 while wrapped.
    for (int i = 3; i < 11; i++)
        ASSERT_EQ(kr_frame_queue_add(&q, numbered(i)), 0);
    EXPECT_EQ(q.capacity, 16u);
    EXPECT_EQ(global.count, 10u);
    for (int i = 1; i < 11; i++) {
        f = kr_frame_queue_take(&q);
        EXPECT_EQ(f->pts, i);
        nx_frame_free(&f);
    }
    EXPECT_EQ(global.count, 0u);
    kr_frame_queue_free(&q);
}

TEST(FrameQueue, NineFramesGrowTheRingTwice)
{
    KRFrameQueueGlobal global;
    kr_frame_queue_global_init(&global);
    KRFrameQueue q;
    kr_frame_queue_init(&q, &global);
    size_t seen[9];
    for (int i = 0; i < 9; i++) {
        ASSERT_EQ(kr_frame_queue_add(&q, numbered(i)), 0);
        // seen[i] is the capacity after i + 1 frames: the second frame raises it from 1 to 8, the
        // eighth still fits, the ninth raises it to 16.
        seen[i] = q.capacity;
    }
    EXPECT_EQ(seen[0], 1u);
    EXPECT_EQ(seen[1], 8u);
    EXPECT_EQ(seen[7], 8u);
    EXPECT_EQ(seen[8], 16u);
    // Peek counts from the oldest frame, and index 8 is the ninth.
    EXPECT_EQ(kr_frame_queue_peek(&q, 8)->pts, 8);
    kr_frame_queue_free(&q);
}

TEST(FrameQueue, GraphWideLimitRefusesWithoutChange)
{
    KRFrameQueueGlobal global;
    kr_frame_queue_global_init(&global);
    // The limit is on the sum over both queues: 1 + 1 reaches it, so a third frame is refused
    // although a holds only one.
    global.limit = 2;
    KRFrameQueue a, b;
    kr_frame_queue_init(&a, &global);
    kr_frame_queue_init(&b, &global);
    ASSERT_EQ(kr_frame_queue_add(&a, numbered(0)), 0);
    ASSERT_EQ(kr_frame_queue_add(&b, numbered(1)), 0);
    NXFrame *third = numbered(2);
    EXPECT_EQ(kr_frame_queue_add(&a, third), NXERROR(ENOMEM));
    EXPECT_EQ(kr_frame_queue_queued_frames(&a), 1u);
    nx_frame_free(&third);
    kr_frame_queue_free(&a);
    kr_frame_queue_free(&b);
    EXPECT_EQ(global.count, 0u);
}

} // namespace

/*
 * Tests a ring buffer of fixed-size elements: allocation, growth by hand and on demand, reads,
 * peeks and drains, and transfers through callbacks. The tests often drain or read first so that
 * the stored data passes the end of the storage, then check the order of the elements and the
 * counts of readable and writable ones. Small sink and source callbacks record or produce
 * consecutive integers, which makes a lost, repeated or misplaced element visible. Transfers that
 * ask for too much are expected to fail with an error code and leave the contents as they were,
 * except for an oversized drain, which aborts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "libnxutil/error.h"
#include "libnxutil/fifo.h"

namespace {

struct FifoDeleter {
    // nx_fifo_freep takes the address of a pointer. Here that is the deleter's own parameter, so
    // the smart pointer isn't modified.
    void operator()(NXFifo *f) const { nx_fifo_freep(&f); }
};
using FifoPtr = std::unique_ptr<NXFifo, FifoDeleter>;

FifoPtr make_fifo(size_t elems, size_t elem_size, unsigned flags)
{
    return FifoPtr(nx_fifo_alloc(elems, elem_size, flags));
}

// Empties the fifo. If it is empty already, this is a read of zero elements, which succeeds and
// gives an empty vector.
std::vector<int> read_all(NXFifo *f)
{
    std::vector<int> out(nx_fifo_can_read(f));
    EXPECT_EQ(nx_fifo_read(f, out.data(), out.size()), 0);
    return out;
}

TEST(Fifo, AllocRejectsBadSizes)
{
    EXPECT_EQ(nx_fifo_alloc(4, 0, 0), nullptr);
    // The byte size, about twice SIZE_MAX, can't be represented; computing it unchecked would wrap
    // to a far smaller allocation.
    EXPECT_EQ(nx_fifo_alloc(SIZE_MAX / 2, 4, 0), nullptr);
    FifoPtr empty = make_fifo(0, 4, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(nx_fifo_can_read(empty.get()), 0u);
    EXPECT_EQ(nx_fifo_can_write(empty.get()), 0u);
    EXPECT_EQ(nx_fifo_elem_size(empty.get()), 4u);
    int v = 1;
    EXPECT_EQ(nx_fifo_write(empty.get(), &v, 1), NXERROR(ENOSPC));
    // Writing nothing succeeds even on a fifo without storage, and the source may then be null.
    EXPECT_EQ(nx_fifo_write(empty.get(), nullptr, 0), 0);
}

TEST(Fifo, AutoGrowDoublesTheNeed)
{
    FifoPtr f = make_fifo(1, sizeof(int), NX_FIFO_FLAG_AUTO_GROW);
    const int in[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(nx_fifo_write(f.get(), in, 5), 0);
    // Five elements with one slot free leave a need of 4. Growing by twice that gives 1 + 8 = 9
    // slots in total.
    EXPECT_EQ(nx_fifo_can_read(f.get()) + nx_fifo_can_write(f.get()), 9u);
    EXPECT_EQ(read_all(f.get()), std::vector<int>({1, 2, 3, 4, 5}));
}

TEST(Fifo, AutoGrowLimit)
{
    // 1 MiB worth of elements, at least one.
    struct Case {
        size_t elem_size;
        // 1048576 / 16 is 65536 and 1048576 / 3 rounds down to 349525. An element of 2000000 bytes
        // is larger than the limit, so the quotient 0 is raised to 1.
        size_t limit;
    } cases[] = {{16, 65536}, {3, 349525}, {2000000, 1}};
    for (const Case &c : cases) {
        FifoPtr f = make_fifo(0, c.elem_size, NX_FIFO_FLAG_AUTO_GROW);
        std::vector<uint8_t> data(c.elem_size * (c.limit + 1), 7);
        ASSERT_EQ(nx_fifo_write(f.get(), data.data(), c.limit), 0) << c.elem_size;
        // Doubling the need would overshoot the limit, so growth must stop exactly at it, leaving
        // no free slot.
        EXPECT_EQ(nx_fifo_can_write(f.get()), 0u);
        EXPECT_EQ(nx_fifo_write(f.get(), data.data(), 1), NXERROR(ENOSPC));
        EXPECT_EQ(nx_fifo_can_read(f.get()), c.limit);
    }

    // A write past the limit fails whole.
    FifoPtr f = make_fifo(2, sizeof(int), NX_FIFO_FLAG_AUTO_GROW);
    // The limit counts total capacity, not added slots: with 2 allocated and a limit of 4, five
    // elements are refused without storing the first four.
    nx_fifo_auto_grow_limit(f.get(), 4);
    const int in[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(nx_fifo_write(f.get(), in, 5), NXERROR(ENOSPC));
    EXPECT_EQ(nx_fifo_can_read(f.get()), 0u);
    EXPECT_EQ(nx_fifo_write(f.get(), in, 4), 0);
    EXPECT_EQ(read_all(f.get()), std::vector<int>({1, 2, 3, 4}));
}

TEST(Fifo, WithoutAutoGrowAWriteIsAllOrNothing)
{
    FifoPtr f = make_fifo(3, sizeof(int), 0);
    const int in[4] = {1, 2, 3, 4};
    EXPECT_EQ(nx_fifo_write(f.get(), in, 4), NXERROR(ENOSPC));
    EXPECT_EQ(nx_fifo_can_read(f.get()), 0u);
    EXPECT_EQ(nx_fifo_write(f.get(), in, 3), 0);
    EXPECT_EQ(nx_fifo_can_write(f.get()), 0u);
}

// 3 written, 2 read, 3 written: a full ring wrapped at index 2. Each
// increment takes another path through moving the wrapped head.
TEST(Fifo, GrowKeepsAWrappedRingInOrder)
{
    for (size_t inc : {1u, 2u, 4u, 7u}) {
        // After these steps the four slots hold 4, 5, 2, 3 with reading to start at index 2. The
        // two wrapped elements must follow 3 after growth: one new slot is too few for them, two
        // fit exactly, and 4 or 7 leave space over.
        FifoPtr f = make_fifo(4, sizeof(int), 0);
        const int first[3] = {0, 1, 2};
        const int second[3] = {3, 4, 5};
        int out[2];
        ASSERT_EQ(nx_fifo_write(f.get(), first, 3), 0);
        ASSERT_EQ(nx_fifo_read(f.get(), out, 2), 0);
        ASSERT_EQ(nx_fifo_write(f.get(), second, 3), 0);
        ASSERT_EQ(nx_fifo_can_write(f.get()), 0u);

        ASSERT_EQ(nx_fifo_grow(f.get(), inc), 0);
        EXPECT_EQ(nx_fifo_can_read(f.get()), 4u) << "inc " << inc;
        // Growing by hand adds exactly the requested number of slots, without the doubling of
        // automatic growth.
        EXPECT_EQ(nx_fifo_can_write(f.get()), inc);
        std::vector<int> more(inc);
        for (size_t i = 0; i < inc; i++)
            more[i] = 6 + static_cast<int>(i);
        ASSERT_EQ(nx_fifo_write(f.get(), more.data(), inc), 0);

        std::vector<int> expect;
        // Values 2 to 5 were in the ring and the new ones continue from 6; for an increment of 1
        // the result is 2, 3, 4, 5, 6.
        for (int i = 2; i < 6 + static_cast<int>(inc); i++)
            expect.push_back(i);
        EXPECT_EQ(read_all(f.get()), expect) << "inc " << inc;
    }
}

// Elements passed one at a time (the queues' way) and in runs go through
// the same ring: through the wrap, into a full ring and out of an empty
// one, growing or not, the two orders of writes and reads agree.
struct FifoSteps : ::testing::TestWithParam<unsigned> {};

TEST_P(FifoSteps, OneAtATimeMatchesRuns)
{
    const unsigned flags = GetParam();
    FifoPtr single = make_fifo(5, sizeof(int), flags);
    FifoPtr runs = make_fifo(5, sizeof(int), flags);
    int next = 0;
    // Rounds of writes and reads of changing lengths, so that both ends
    // pass the end of storage at every offset.
    const int writes[] = {3, 2, 4, 1, 5, 2, 3, 6, 1, 4};
    const int reads[] = {2, 3, 1, 4, 2, 5, 3, 1, 6, 4};
    for (size_t round = 0; round < std::size(writes); round++) {
        std::vector<int> in(writes[round]);
        for (int &v : in)
            v = next++;
        // With automatic growth these writes must succeed. Otherwise the outcome depends on the
        // free slots, and just the write of six exceeds the capacity of five.
        const int want = flags ? 0 : (in.size() <= nx_fifo_can_write(runs.get()) ? 0 : NXERROR(ENOSPC));
        ASSERT_EQ(nx_fifo_write(runs.get(), in.data(), in.size()), want) << round;
        if (want == 0) {
            for (int v : in)
                ASSERT_EQ(nx_fifo_write(single.get(), &v, 1), 0) << round;
        } else {
            // Without room the single steps stop where the ring is full.
            const size_t room = nx_fifo_can_write(single.get());
            for (size_t i = 0; i < room; i++)
                ASSERT_EQ(nx_fifo_write(single.get(), &in[i], 1), 0);
            // in[room] exists because this branch is reached only when the input is longer than
            // the free space.
            EXPECT_EQ(nx_fifo_write(single.get(), &in[room], 1), NXERROR(ENOSPC));
            // The runs' ring holds the same once filled the same way.
            ASSERT_EQ(nx_fifo_write(runs.get(), in.data(), room), 0);
        }
        ASSERT_EQ(nx_fifo_can_read(single.get()), nx_fifo_can_read(runs.get())) << round;
        // Limits the read to what is there, since asking for more would fail whole. It matters
        // without growth, where one element of the long write was left out.
        const size_t n = std::min<size_t>(reads[round], nx_fifo_can_read(runs.get()));
        std::vector<int> a(n), b(n);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(nx_fifo_read(single.get(), &a[i], 1), 0);
        ASSERT_EQ(nx_fifo_read(runs.get(), b.data(), n), 0);
        EXPECT_EQ(a, b) << round;
        EXPECT_EQ(nx_fifo_can_read(single.get()), nx_fifo_can_read(runs.get())) << round;
        EXPECT_EQ(nx_fifo_can_write(single.get()), nx_fifo_can_write(runs.get())) << round;
    }
    // The counts balance by now, 30 in and out with fixed capacity and 31 with growth, so both
    // calls return empty vectors.
    EXPECT_EQ(read_all(single.get()), read_all(runs.get()));
    // Empty now: a read of one fails and changes nothing.
    int v = -1;
    EXPECT_EQ(nx_fifo_read(single.get(), &v, 1), NXERROR(EINVAL));
    EXPECT_EQ(v, -1);
    EXPECT_EQ(nx_fifo_can_read(single.get()), 0u);
    // The failed read must not have moved the read position: the next element written is the next
    // one read.
    ASSERT_EQ(nx_fifo_write(single.get(), &next, 1), 0);
    EXPECT_EQ(read_all(single.get()), std::vector<int>{next});
}

INSTANTIATE_TEST_SUITE_P(Growth, FifoSteps, ::testing::Values(0u, unsigned(NX_FIFO_FLAG_AUTO_GROW)));

TEST(Fifo, GrowOverflowIsRejected)
{
    FifoPtr f = make_fifo(4, 8, 0);
    // 4 + SIZE_MAX would wrap to 3 elements. In the next call the element count fits, but
    // multiplied by 8 bytes it doesn't.
    EXPECT_EQ(nx_fifo_grow(f.get(), SIZE_MAX), NXERROR(EINVAL));
    EXPECT_EQ(nx_fifo_grow(f.get(), SIZE_MAX / 8), NXERROR(EINVAL));
    EXPECT_EQ(nx_fifo_can_write(f.get()), 4u);
}

TEST(Fifo, ReadAndPeekBounds)
{
    FifoPtr f = make_fifo(4, sizeof(int), 0);
    const int in[3] = {10, 11, 12};
    ASSERT_EQ(nx_fifo_write(f.get(), in, 3), 0);
    int v[3] = {0, 0, 0};
    // The last two arguments are the count and the offset from the oldest element. Their sum may
    // not exceed the 3 stored elements. With SIZE_MAX as the offset, 1 + SIZE_MAX wraps to 0, so a
    // plain comparison of the sum would let it pass.
    EXPECT_EQ(nx_fifo_peek(f.get(), v, 1, 3), NXERROR(EINVAL));
    EXPECT_EQ(nx_fifo_peek(f.get(), v, 2, 2), NXERROR(EINVAL));
    EXPECT_EQ(nx_fifo_peek(f.get(), v, 1, SIZE_MAX), NXERROR(EINVAL));
    ASSERT_EQ(nx_fifo_peek(f.get(), v, 2, 1), 0);
    EXPECT_EQ(v[0], 11);
    EXPECT_EQ(v[1], 12);
    // A read asking for more than is stored fails as a whole and consumes nothing.
    EXPECT_EQ(nx_fifo_read(f.get(), v, 4), NXERROR(EINVAL));
    EXPECT_EQ(nx_fifo_can_read(f.get()), 3u);

    nx_fifo_drain(f.get(), 2);
    EXPECT_EQ(nx_fifo_can_read(f.get()), 1u);
    nx_fifo_drain(f.get(), 1);
    EXPECT_EQ(nx_fifo_can_read(f.get()), 0u);
    EXPECT_EQ(nx_fifo_can_write(f.get()), 4u);

    ASSERT_EQ(nx_fifo_write(f.get(), in, 2), 0);
    nx_fifo_reset(f.get());
    EXPECT_EQ(nx_fifo_can_read(f.get()), 0u);
    EXPECT_EQ(nx_fifo_can_write(f.get()), 4u);
}

// Consumes at most `limit` elements per call, recording them.
struct Sink {
    std::vector<int> got;
    size_t limit;
};

// `nb_elems` works both ways: it arrives as the length of the run on offer and leaves as the
// number taken. The fifo relies on the second value to know how far to advance.
int sink_cb(void *opaque, void *buf, size_t *nb_elems)
{
    Sink *s = static_cast<Sink *>(opaque);
    if (*nb_elems > s->limit)
        *nb_elems = s->limit;
    const int *p = static_cast<const int *>(buf);
    s->got.insert(s->got.end(), p, p + *nb_elems);
    return 0;
}

// Hands out consecutive integers from `next` up to, but not including, `stop_at`; with both equal
// it is dry from the start.
struct Source {
    int next;
    int stop_at;
};

// Reports how many elements it really produced, which may be fewer than asked for, down to zero.
// Returning 0 with a short count means running dry, not failure.
int source_cb(void *opaque, void *buf, size_t *nb_elems)
{
    Source *s = static_cast<Source *>(opaque);
    int *p = static_cast<int *>(buf);
    size_t n = 0;
    while (n < *nb_elems && s->next < s->stop_at)
        p[n++] = s->next++;
    *nb_elems = n;
    return 0;
}

TEST(Fifo, Callbacks)
{
    FifoPtr f = make_fifo(4, sizeof(int), 0);
    // Wrap the write position so the callbacks see two runs.
    const int pad[3] = {0, 0, 0};
    ASSERT_EQ(nx_fifo_write(f.get(), pad, 3), 0);
    nx_fifo_drain(f.get(), 3);

    Source src{1, 100};
    // `n` carries the requested count in and the transferred count out, so it has to be set again
    // before each call.
    size_t n = 3;
    ASSERT_EQ(nx_fifo_write_from_cb(f.get(), source_cb, &src, &n), 0);
    EXPECT_EQ(n, 3u);

    // A source running dry stops the write early.
    Source dry{50, 50};
    n = 1;
    EXPECT_EQ(nx_fifo_write_from_cb(f.get(), source_cb, &dry, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(nx_fifo_can_read(f.get()), 3u);

    Sink peek{{}, 100};
    n = 2;
    // Skips one element, so the sink sees 2 and 3 of the stored 1, 2, 3. Nothing is consumed, and
    // the read below starts again at 1.
    ASSERT_EQ(nx_fifo_peek_to_cb(f.get(), sink_cb, &peek, &n, 1), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(peek.got, std::vector<int>({2, 3}));

    // A sink taking one element per call still gets all of them.
    Sink one{{}, 1};
    n = 2;
    ASSERT_EQ(nx_fifo_read_to_cb(f.get(), sink_cb, &one, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(one.got, std::vector<int>({1, 2}));
    EXPECT_EQ(nx_fifo_can_read(f.get()), 1u);

    // A sink refusing everything consumes nothing.
    Sink none{{}, 0};
    n = 1;
    ASSERT_EQ(nx_fifo_read_to_cb(f.get(), sink_cb, &none, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(nx_fifo_can_read(f.get()), 1u);

    // One element is left, so asking for five fails before the sink gets a part of it, and the
    // count is set to 0.
    n = 5;
    EXPECT_EQ(nx_fifo_read_to_cb(f.get(), sink_cb, &one, &n), NXERROR(EINVAL));
    EXPECT_EQ(n, 0u);
}

// Claims 100 elements more than it was offered and writes none, breaking the rule that a callback
// may only lower the count.
int greedy_cb(void *, void *, size_t *nb_elems)
{
    *nb_elems += 100;
    return 0;
}

TEST(Fifo, CallbackClaimingTooMuchIsAnError)
{
    FifoPtr f = make_fifo(4, sizeof(int), 0);
    size_t n = 2;
    // Believing the claim would move the write position past the storage, so the transfer fails
    // and nothing is added.
    EXPECT_EQ(nx_fifo_write_from_cb(f.get(), greedy_cb, nullptr, &n), NXERROR(EINVAL));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(nx_fifo_can_read(f.get()), 0u);
}

TEST(FifoDeathTest, DrainBeyondReadable)
{
    FifoPtr f = make_fifo(4, sizeof(int), 0);
    // Draining has no return code; asking for more than is stored stops the process through an
    // assertion. EXPECT_DEATH runs the call in a child process and matches its error output, so
    // the test itself survives.
    EXPECT_DEATH(nx_fifo_drain(f.get(), 1), "Assertion cur_size >= size failed");
}

}  // namespace

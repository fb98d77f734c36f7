/*
 * Runs a FIFO of caller-defined objects against callbacks that count what they create and can be
 * told to fail. The fixture hands its Env to the FIFO as the opaque pointer, so the callbacks
 * reach the same counters and failure switches that a test sets. Tests write and read C strings
 * through two helpers, and item_transfer moves or copies the text. After each fixture test
 * TearDown frees the FIFO and expects no live object, so a leaked object shows up in the test that
 * caused it.
 */
#include <gtest/gtest.h>

#include <string>

#include "libnxutil/container_fifo.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// A container object: a heap string with a counter of live objects.
struct Item {
    char *text;
};

struct Env {
    int live = 0;
    int allocs = 0;
    bool fail_alloc = false;
    bool fail_transfer = false;
};

void *item_alloc(void *opaque)
{
    Env *env = static_cast<Env *>(opaque);
    // Refuses before counting, so live and allocs leave out a request that was turned down.
    if (env->fail_alloc)
        return nullptr;
    env->live++;
    env->allocs++;
    return nx_mallocz(sizeof(Item));
}

void item_reset(void *, void *obj)
{
    Item *it = static_cast<Item *>(obj);
    nx_freep(&it->text);
}

void item_free(void *opaque, void *obj)
{
    static_cast<Env *>(opaque)->live--;
    item_reset(opaque, obj);
    nx_free(obj);
}

// Moves the text, or copies it with the reference flag.
int item_transfer(void *opaque, void *dst, void *src, unsigned flags)
{
    if (static_cast<Env *>(opaque)->fail_transfer)
        return NXERROR(EINVAL);
    Item *d = static_cast<Item *>(dst);
    Item *s = static_cast<Item *>(src);
    // The target may still hold an earlier text; it is freed here, so callers must pass null or a
    // heap string.
    nx_freep(&d->text);
    if (flags & NX_CONTAINER_FIFO_FLAG_REF) {
        d->text = nx_strdup(s->text);
        return d->text ? 0 : NXERROR(ENOMEM);
    }
    d->text = s->text;
    // Ownership has moved; without this both items would free the same string.
    s->text = nullptr;
    return 0;
}

class ContainerFifo : public ::testing::Test {
protected:
    void SetUp() override
    {
        cf_ = nx_container_fifo_alloc(&env_, item_alloc, item_reset, item_free, item_transfer, 0);
        ASSERT_NE(cf_, nullptr);
    }
    void TearDown() override
    {
        nx_container_fifo_free(&cf_);
        EXPECT_EQ(cf_, nullptr);
        EXPECT_EQ(env_.live, 0);
    }
    int write(const char *s, unsigned flags = 0)
    {
        Item it{nx_strdup(s)};
        const int ret = nx_container_fifo_write(cf_, &it, flags);
        // Null after a move, still the original after a copy or a failed transfer, so this frees
        // exactly what the FIFO did not take.
        nx_freep(&it.text);
        return ret;
    }
    std::string read()
    {
        Item it{nullptr};
        if (nx_container_fifo_read(cf_, &it, 0) < 0)
            return "<error>";
        std::string s = it.text ? it.text : "<null>";
        nx_freep(&it.text);
        return s;
    }
    Env env_;
    NXContainerFifo *cf_ = nullptr;
};

TEST_F(ContainerFifo, QueuesInOrderAndReusesHolders)
{
    ASSERT_EQ(write("one"), 0);
    ASSERT_EQ(write("two", NX_CONTAINER_FIFO_FLAG_REF), 0);
    ASSERT_EQ(write("three"), 0);
    EXPECT_EQ(nx_container_fifo_can_read(cf_), 3u);

    void *peeked = nullptr;
    ASSERT_EQ(nx_container_fifo_peek(cf_, &peeked, 1), 0);
    EXPECT_STREQ(static_cast<Item *>(peeked)->text, "two");
    EXPECT_EQ(nx_container_fifo_peek(cf_, &peeked, 3), NXERROR(EINVAL));

    EXPECT_EQ(read(), "one");
    EXPECT_EQ(read(), "two");
    EXPECT_EQ(read(), "three");
    EXPECT_EQ(read(), "<error>");
    Item it{nullptr};
    EXPECT_EQ(nx_container_fifo_read(cf_, &it, 0), NXERROR(EINVAL));

    // Returned holders serve later writes: no new container objects.
    for (int round = 0; round < 5; round++) {
        ASSERT_EQ(write("again"), 0);
        EXPECT_EQ(read(), "again");
    }
    // No more than three items were queued at a time, so the three holders of the first writes
    // cover all five rounds.
    EXPECT_EQ(env_.allocs, 3);
}

TEST_F(ContainerFifo, DrainAndFreeWithObjectsQueued)
{
    for (const char *s : {"a", "b", "c", "d"})
        ASSERT_EQ(write(s), 0);
    nx_container_fifo_drain(cf_, 2);
    EXPECT_EQ(nx_container_fifo_can_read(cf_), 2u);
    EXPECT_EQ(read(), "c");
    // "d" is still queued when the fixture frees the FIFO.
}

TEST_F(ContainerFifo, FailuresLeaveTheQueueUnchanged)
{
    ASSERT_EQ(write("kept"), 0);
    env_.fail_alloc = true;
    // The only holder is in use: a new one is needed and cannot be made.
    EXPECT_EQ(write("lost"), NXERROR(ENOMEM));
    env_.fail_alloc = false;
    // Allocation works again, so the next write gets as far as the transfer before it fails.
    env_.fail_transfer = true;
    EXPECT_EQ(write("lost"), NXERROR(EINVAL));
    env_.fail_transfer = false;
    EXPECT_EQ(nx_container_fifo_can_read(cf_), 1u);
    EXPECT_EQ(read(), "kept");
    EXPECT_EQ(nx_container_fifo_write(cf_, nullptr, 0), NXERROR(EINVAL));
}

TEST(ContainerFifoDeathTest, DrainBeyondQueued)
{
    Env env;
    NXContainerFifo *cf =
        nx_container_fifo_alloc(&env, item_alloc, item_reset, item_free, item_transfer, 0);
    // The assertion fires in a child process, so the FIFO here is untouched and still has to be
    // freed.
    EXPECT_DEATH(nx_container_fifo_drain(cf, 1),
                 "Assertion nb_elems <= nx_fifo_can_read\\(cf->fifo\\) failed");
    nx_container_fifo_free(&cf);
}

}  // namespace

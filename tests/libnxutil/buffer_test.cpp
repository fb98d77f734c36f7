#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/support/cross_thread.h"
#include "tests/support/pool_lifetime.h"

namespace {

TEST(Buffer, WritabilityFollowsTheCount)
{
    NXBufferRef *a = nx_buffer_allocz(16);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 16u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->data) % 64, 0u);
    EXPECT_EQ(a->data[15], 0);
    EXPECT_EQ(nx_buffer_is_writable(a), 1);

    NXBufferRef *b = nx_buffer_ref(a);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, a->data);
    EXPECT_EQ(nx_buffer_get_ref_count(a), 2);
    EXPECT_EQ(nx_buffer_is_writable(a), 0);
    EXPECT_EQ(nx_buffer_is_writable(b), 0);

    nx_buffer_unref(&b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(nx_buffer_get_ref_count(a), 1);
    EXPECT_EQ(nx_buffer_is_writable(a), 1);
    nx_buffer_unref(&a);

    nx_buffer_unref(&a);      // pointer to null
    nx_buffer_unref(nullptr);  // null pointer
}

TEST(Buffer, MakeWritableCopiesSharedData)
{
    NXBufferRef *a = nx_buffer_alloc(8);
    ASSERT_NE(a, nullptr);
    memcpy(a->data, "abcdefgh", 8);
    NXBufferRef *b = nx_buffer_ref(a);
    ASSERT_NE(b, nullptr);
    // A reference into the middle keeps only its part.
    b->data += 2;
    b->size = 4;

    ASSERT_EQ(nx_buffer_make_writable(&b), 0);
    EXPECT_NE(b->buffer, a->buffer);
    EXPECT_EQ(b->size, 4u);
    EXPECT_EQ(memcmp(b->data, "cdef", 4), 0);
    b->data[0] = 'X';
    EXPECT_EQ(a->data[2], 'c');
    EXPECT_EQ(nx_buffer_get_ref_count(a), 1);

    // Already writable: nothing moves.
    uint8_t *before = a->data;
    ASSERT_EQ(nx_buffer_make_writable(&a), 0);
    EXPECT_EQ(a->data, before);
    nx_buffer_unref(&a);
    nx_buffer_unref(&b);
    EXPECT_EQ(nx_buffer_make_writable(nullptr), NXERROR(EINVAL));
}

struct FreeLog {
    int calls = 0;
    void *opaque = nullptr;
    uint8_t *data = nullptr;
};

void record_free(void *opaque, uint8_t *data)
{
    FreeLog *log = static_cast<FreeLog *>(opaque);
    log->calls++;
    log->opaque = opaque;
    log->data = data;
}

TEST(Buffer, ReadOnlyIsNeverWritableAndFreesOnce)
{
    static uint8_t block[4] = {1, 2, 3, 4};
    FreeLog log;
    NXBufferRef *a = nx_buffer_create(block, sizeof(block), record_free, &log,
                                      NX_BUFFER_FLAG_READONLY);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(nx_buffer_get_opaque(a), &log);
    EXPECT_EQ(nx_buffer_is_writable(a), 0);

    NXBufferRef *copy = nx_buffer_ref(a);
    ASSERT_EQ(nx_buffer_make_writable(&copy), 0);
    EXPECT_NE(copy->data, block);
    EXPECT_EQ(memcmp(copy->data, block, 4), 0);
    EXPECT_EQ(nx_buffer_is_writable(copy), 1);
    EXPECT_EQ(log.calls, 0);

    nx_buffer_unref(&a);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.data, block);
    nx_buffer_unref(&copy);
    EXPECT_EQ(log.calls, 1);
}

TEST(Buffer, ReallocGrowsInPlaceOrCopies)
{
    NXBufferRef *r = nullptr;
    ASSERT_EQ(nx_buffer_realloc(&r, 4), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, 4u);
    memcpy(r->data, "wxyz", 4);
    NXBuffer *first = r->buffer;

    // Reallocatable and writable: resized in place, contents kept.
    ASSERT_EQ(nx_buffer_realloc(&r, 1000), 0);
    EXPECT_EQ(r->buffer, first);
    EXPECT_EQ(r->size, 1000u);
    EXPECT_EQ(memcmp(r->data, "wxyz", 4), 0);
    ASSERT_EQ(nx_buffer_realloc(&r, 1000), 0);
    EXPECT_EQ(r->buffer, first);

    // Shared: the other holder keeps the old block.
    NXBufferRef *other = nx_buffer_ref(r);
    ASSERT_EQ(nx_buffer_realloc(&r, 2), 0);
    EXPECT_NE(r->buffer, first);
    EXPECT_EQ(r->size, 2u);
    EXPECT_EQ(memcmp(r->data, "wx", 2), 0);
    EXPECT_EQ(other->size, 1000u);
    EXPECT_EQ(nx_buffer_get_ref_count(other), 1);
    nx_buffer_unref(&other);

    // Not from nx_realloc: always copied, into a block that grows in place.
    NXBufferRef *a = nx_buffer_alloc(3);
    memcpy(a->data, "abc", 3);
    NXBuffer *plain = a->buffer;
    ASSERT_EQ(nx_buffer_realloc(&a, 6), 0);
    EXPECT_NE(a->buffer, plain);
    EXPECT_EQ(memcmp(a->data, "abc", 3), 0);
    NXBuffer *copied = a->buffer;
    ASSERT_EQ(nx_buffer_realloc(&a, 64), 0);
    EXPECT_EQ(a->buffer, copied);

    // Data not at the block's start: copied.
    a->data += 1;
    a->size = 2;
    ASSERT_EQ(nx_buffer_realloc(&a, 5), 0);
    EXPECT_NE(a->buffer, copied);
    EXPECT_EQ(memcmp(a->data, "bc", 2), 0);

    nx_buffer_unref(&a);
    nx_buffer_unref(&r);
    EXPECT_EQ(nx_buffer_realloc(nullptr, 4), NXERROR(EINVAL));
}

TEST(Buffer, ReallocFailureKeepsTheReference)
{
    NXBufferRef *r = nx_buffer_alloc(8);
    memcpy(r->data, "12345678", 8);
    nx_max_alloc(1024);
    EXPECT_EQ(nx_buffer_realloc(&r, 4096), NXERROR(ENOMEM));
    nx_max_alloc(2147483647);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, 8u);
    EXPECT_EQ(memcmp(r->data, "12345678", 8), 0);
    nx_buffer_unref(&r);

    NXBufferRef *none = nullptr;
    EXPECT_EQ(nx_buffer_realloc(&none, SIZE_MAX), NXERROR(ENOMEM));
    EXPECT_EQ(none, nullptr);
}

TEST(Buffer, Replace)
{
    NXBufferRef *src = nx_buffer_alloc(10);
    NXBufferRef *dst = nx_buffer_ref(src);
    NXBufferRef *view = nx_buffer_ref(src);
    view->data += 3;
    view->size = 5;

    // Same buffer: only the view changes, the count stays.
    ASSERT_EQ(nx_buffer_replace(&dst, view), 0);
    EXPECT_EQ(nx_buffer_get_ref_count(src), 3);
    EXPECT_EQ(dst->data, src->data + 3);
    EXPECT_EQ(dst->size, 5u);

    // Another buffer: the old one loses a count, the new one gains one.
    NXBufferRef *other = nx_buffer_alloc(4);
    ASSERT_EQ(nx_buffer_replace(&dst, other), 0);
    EXPECT_EQ(dst->buffer, other->buffer);
    EXPECT_EQ(nx_buffer_get_ref_count(src), 2);
    EXPECT_EQ(nx_buffer_get_ref_count(other), 2);

    // Into an empty destination.
    NXBufferRef *empty = nullptr;
    ASSERT_EQ(nx_buffer_replace(&empty, src), 0);
    EXPECT_EQ(nx_buffer_get_ref_count(src), 3);

    // Null source: the destination is dropped.
    ASSERT_EQ(nx_buffer_replace(&dst, nullptr), 0);
    EXPECT_EQ(dst, nullptr);
    EXPECT_EQ(nx_buffer_get_ref_count(other), 1);

    for (NXBufferRef **p : {&src, &view, &other, &empty})
        nx_buffer_unref(p);
}

TEST(BufferPool, LastReturnedIsReusedFirst)
{
    NXBufferPool *pool = nx_buffer_pool_init(32, nullptr);
    ASSERT_NE(pool, nullptr);
    NXBufferRef *b[3];
    uint8_t *data[3];
    for (int i = 0; i < 3; i++) {
        b[i] = nx_buffer_pool_get(pool);
        ASSERT_NE(b[i], nullptr);
        EXPECT_EQ(b[i]->size, 32u);
        EXPECT_EQ(nx_buffer_is_writable(b[i]), 1);
        data[i] = b[i]->data;
    }
    for (int i = 0; i < 3; i++)
        nx_buffer_unref(&b[i]);

    NXBufferRef *again[3];
    for (int i = 0; i < 3; i++) {
        again[i] = nx_buffer_pool_get(pool);
        ASSERT_NE(again[i], nullptr);
        EXPECT_EQ(again[i]->data, data[2 - i]) << "get " << i;
        EXPECT_EQ(nx_buffer_is_writable(again[i]), 1);
    }
    // A reused buffer is shared and dropped like any other.
    NXBufferRef *extra = nx_buffer_ref(again[0]);
    EXPECT_EQ(nx_buffer_is_writable(again[0]), 0);
    nx_buffer_unref(&extra);
    EXPECT_EQ(nx_buffer_is_writable(again[0]), 1);

    for (int i = 0; i < 3; i++)
        nx_buffer_unref(&again[i]);
    nx_buffer_pool_uninit(&pool);
    EXPECT_EQ(pool, nullptr);
}

struct PoolState {
    int allocs = 0;
    int block_frees = 0;
    int pool_frees = 0;
};

void counted_block_free(void *opaque, uint8_t *data)
{
    static_cast<PoolState *>(opaque)->block_frees++;
    nx_free(data);
}

NXBufferRef *counted_alloc(void *opaque, size_t size)
{
    PoolState *st = static_cast<PoolState *>(opaque);
    st->allocs++;
    uint8_t *data = static_cast<uint8_t *>(nx_malloc(size));
    NXBufferRef *ref = nx_buffer_create(data, size, counted_block_free, st, 0);
    if (!ref)
        nx_free(data);
    return ref;
}

void counted_pool_free(void *opaque) { static_cast<PoolState *>(opaque)->pool_frees++; }

// The first reference lives inside the buffer's record: dropping it before
// the others must leave the block and the later references intact, and the
// block is freed once, with the last of them.
TEST(Buffer, FirstReferenceDroppedBeforeTheOthers)
{
    PoolState st;
    uint8_t *data = static_cast<uint8_t *>(nx_malloc(8));
    ASSERT_NE(data, nullptr);
    memcpy(data, "abcdefgh", 8);
    NXBufferRef *first = nx_buffer_create(data, 8, counted_block_free, &st, 0);
    ASSERT_NE(first, nullptr);
    NXBufferRef *second = nx_buffer_ref(first);
    NXBufferRef *third = nx_buffer_ref(first);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    nx_buffer_unref(&first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(st.block_frees, 0);
    EXPECT_EQ(memcmp(second->data, "abcdefgh", 8), 0);
    EXPECT_EQ(nx_buffer_get_ref_count(second), 2);
    nx_buffer_unref(&third);
    EXPECT_EQ(nx_buffer_is_writable(second), 1);
    nx_buffer_unref(&second);
    EXPECT_EQ(st.block_frees, 1);

    // The same for a pooled block, which goes back to its pool only when
    // the last reference is dropped, and comes out again whole.
    NXBufferPool *pool = nx_buffer_pool_init2(16, &st, counted_alloc, counted_pool_free);
    ASSERT_NE(pool, nullptr);
    for (int round = 0; round < 2; round++) {
        NXBufferRef *a = nx_buffer_pool_get(pool);
        ASSERT_NE(a, nullptr);
        memset(a->data, 0x5a, 16);
        NXBufferRef *b = nx_buffer_ref(a);
        ASSERT_NE(b, nullptr);
        nx_buffer_unref(&a);
        EXPECT_EQ(b->data[15], 0x5a);
        EXPECT_EQ(nx_buffer_is_writable(b), 1);
        nx_buffer_unref(&b);
    }
    EXPECT_EQ(st.allocs, 1);
    nx_buffer_pool_uninit(&pool);
    EXPECT_EQ(st.block_frees, 2);
    EXPECT_EQ(st.pool_frees, 1);
}

TEST(BufferPool, UninitWithBuffersOutWaitsForTheLast)
{
    PoolState st;
    NXBufferPool *pool = nx_buffer_pool_init2(100, &st, counted_alloc, counted_pool_free);
    ASSERT_NE(pool, nullptr);
    NXBufferRef *a = nx_buffer_pool_get(pool);
    NXBufferRef *b = nx_buffer_pool_get(pool);
    NXBufferRef *c = nx_buffer_pool_get(pool);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(st.allocs, 3);
    // The allocator's opaque pointer, not the pool's record.
    EXPECT_EQ(nx_buffer_pool_buffer_get_opaque(a), &st);
    nx_buffer_unref(&c);  // idle when the pool is dropped

    nx_buffer_pool_uninit(&pool);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(st.block_frees, 1);
    EXPECT_EQ(st.pool_frees, 0);

    // Buffers out stay valid.
    memset(a->data, 0xAA, a->size);
    memset(b->data, 0xBB, b->size);
    nx_buffer_unref(&a);
    EXPECT_EQ(st.pool_frees, 0);
    nx_buffer_unref(&b);
    EXPECT_EQ(st.pool_frees, 1);
    EXPECT_EQ(st.block_frees, 3);
}

// Idle blocks wait in two places (those returned lately and those the
// taking side already holds): the pool frees both, whichever way it ends.
TEST(BufferPool, IdleBlocksOfEitherSideAreFreedWithThePool)
{
    for (const bool one_out : {false, true}) {
        PoolState st;
        NXBufferPool *pool = nx_buffer_pool_init2(16, &st, counted_alloc, counted_pool_free);
        ASSERT_NE(pool, nullptr);
        NXBufferRef *b[4];
        for (NXBufferRef *&r : b)
            r = nx_buffer_pool_get(pool);
        for (NXBufferRef *&r : b)
            nx_buffer_unref(&r);
        // One taken again (three left on the taking side), one returned
        // after that (on the returning side).
        NXBufferRef *again = nx_buffer_pool_get(pool);
        NXBufferRef *second = nx_buffer_pool_get(pool);
        ASSERT_TRUE(again && second);
        nx_buffer_unref(&second);
        EXPECT_EQ(st.allocs, 4);
        if (!one_out)
            nx_buffer_unref(&again);

        nx_buffer_pool_uninit(&pool);
        EXPECT_EQ(st.block_frees, one_out ? 3 : 4) << one_out;
        EXPECT_EQ(st.pool_frees, one_out ? 0 : 1) << one_out;
        if (one_out) {
            nx_buffer_unref(&again);
            EXPECT_EQ(st.block_frees, 4);
            EXPECT_EQ(st.pool_frees, 1);
        }
    }
}

// Taking an idle block back adds to the pool's count in batches: however
// many reuses came before (within, at and across batch ends), the pool is
// freed exactly when its owner and the last buffer out are both gone.
TEST(BufferPool, LifetimeHoldsAcrossReuseCounts)
{
    PoolState st;
    NXBufferPool *pool = nullptr;
    PoolLifetime p;
    p.create = [&] {
        st = PoolState{};
        pool = nx_buffer_pool_init2(16, &st, counted_alloc, counted_pool_free);
        ASSERT_NE(pool, nullptr);
    };
    p.get = [&]() -> void * { return nx_buffer_pool_get(pool); };
    p.put = [](void *e) {
        NXBufferRef *r = static_cast<NXBufferRef *>(e);
        memset(r->data, 0x5A, r->size);
        nx_buffer_unref(&r);
    };
    p.drop = [&] { nx_buffer_pool_uninit(&pool); };
    p.freed = [&] { return st.pool_frees == 1; };
    p.at_end = [&](int reuses, int out) {
        EXPECT_EQ(st.pool_frees, 1) << reuses << " " << out;
        EXPECT_EQ(st.block_frees, st.allocs) << reuses << " " << out;
    };
    check_pool_lifetime(p);
}

TEST(BufferPool, IdlePoolIsDestroyedAtOnce)
{
    PoolState st;
    NXBufferPool *pool = nx_buffer_pool_init2(8, &st, counted_alloc, counted_pool_free);
    NXBufferRef *a = nx_buffer_pool_get(pool);
    nx_buffer_unref(&a);
    NXBufferRef *again = nx_buffer_pool_get(pool);
    EXPECT_EQ(st.allocs, 1);
    nx_buffer_unref(&again);
    nx_buffer_pool_uninit(&pool);
    EXPECT_EQ(st.pool_frees, 1);
    EXPECT_EQ(st.block_frees, 1);
    nx_buffer_pool_uninit(&pool);
    nx_buffer_pool_uninit(nullptr);
}

NXBufferRef *failing_alloc(void *, size_t) { return nullptr; }

TEST(BufferPool, AllocatorFailureGivesNull)
{
    NXBufferPool *pool = nx_buffer_pool_init2(8, nullptr, failing_alloc, nullptr);
    EXPECT_EQ(nx_buffer_pool_get(pool), nullptr);
    nx_buffer_pool_uninit(&pool);
    EXPECT_EQ(nx_buffer_pool_get(nullptr), nullptr);
}

TEST(BufferPoolDeathTest, OpaqueOfAPlainBuffer)
{
    NXBufferRef *plain = nx_buffer_alloc(4);
    EXPECT_DEATH(nx_buffer_pool_buffer_get_opaque(plain), "Assertion buf failed");
    nx_buffer_unref(&plain);
}

// Threads take and return pool buffers and pass references to each other;
// each buffer must be held exclusively while its holder writes it.
TEST(BufferPool, ConcurrentGetAndReturn)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    NXBufferPool *pool = nx_buffer_pool_init(64, nullptr);
    ASSERT_NE(pool, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([pool, t, &failures] {
            for (int i = 0; i < kRounds; i++) {
                NXBufferRef *a = nx_buffer_pool_get(pool);
                NXBufferRef *b = nx_buffer_pool_get(pool);
                if (!a || !b || a->data == b->data || !nx_buffer_is_writable(a)) {
                    failures++;
                    nx_buffer_unref(&a);
                    nx_buffer_unref(&b);
                    continue;
                }
                memset(a->data, t, a->size);
                NXBufferRef *shared = nx_buffer_ref(a);
                nx_buffer_unref(&a);
                for (size_t k = 0; k < shared->size; k++)
                    if (shared->data[k] != t)
                        failures++;
                nx_buffer_unref(&b);
                nx_buffer_unref(&shared);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    nx_buffer_pool_uninit(&pool);
}

// The pool's owner lets go while other threads still return buffers.
TEST(BufferPool, UninitRacingWithReturns)
{
    for (int round = 0; round < 50; round++) {
        PoolState st;
        NXBufferPool *pool = nx_buffer_pool_init2(16, &st, counted_alloc, counted_pool_free);
        std::vector<NXBufferRef *> out;
        for (int i = 0; i < 4; i++)
            out.push_back(nx_buffer_pool_get(pool));
        std::vector<std::thread> threads;
        for (NXBufferRef *r : out)
            threads.emplace_back([r]() mutable { nx_buffer_unref(&r); });
        nx_buffer_pool_uninit(&pool);
        for (std::thread &th : threads)
            th.join();
        EXPECT_EQ(st.pool_frees, 1);
        EXPECT_EQ(st.block_frees, 4);
    }
}

std::atomic<int> cross_allocs{0};
std::atomic<int> cross_frees{0};

void cross_block_free(void *, uint8_t *data)
{
    cross_frees++;
    nx_free(data);
}

NXBufferRef *cross_alloc(void *, size_t size)
{
    cross_allocs++;
    uint8_t *data = static_cast<uint8_t *>(nx_malloc(size));
    NXBufferRef *ref = nx_buffer_create(data, size, cross_block_free, nullptr, 0);
    if (!ref)
        nx_free(data);
    return ref;
}

// Buffers taken on some threads and dropped on others, as the stage
// threads of a copy do with packet buffers: none is handed out twice (each
// keeps its taker's bytes until dropped), blocks are reused rather than
// allocated anew, and all are freed once with the pool.
// References of one block made on some threads and dropped on others, as
// a demuxer's packets are by a muxer, some of them held in the block's own
// record and the rest allocated: each is a reference of its own, and the
// block is freed once, after the last.
TEST(Buffer, ReferencesMadeAndDroppedAcrossThreads)
{
    struct Case {
        int takers, releasers;
        size_t queued;
    } cases[] = {{1, 1, 1}, {1, 1, 32}, {3, 2, 8}, {2, 3, 64}};
    for (const Case &c : cases) {
        PoolState st;
        uint8_t *data = static_cast<uint8_t *>(nx_malloc(64));
        ASSERT_NE(data, nullptr);
        for (int i = 0; i < 64; i++)
            data[i] = static_cast<uint8_t>(i);
        NXBufferRef *block = nx_buffer_create(data, 64, counted_block_free, &st, 0);
        ASSERT_NE(block, nullptr);
        CrossThreadRun run;
        run.takers = c.takers;
        run.releasers = c.releasers;
        run.per_taker = 20000;
        run.max_queued = c.queued;
        run.take = [block](int, int i) -> void * {
            NXBufferRef *r = nx_buffer_ref(block);
            if (!r || r->buffer != block->buffer || r == block)
                return nullptr;
            // A part of the block, as a packet holds.
            r->data += i % 64;
            r->size = 64 - static_cast<size_t>(i % 64);
            return r;
        };
        run.release = [](void *obj) {
            NXBufferRef *r = static_cast<NXBufferRef *>(obj);
            const size_t at = 64 - r->size;
            const bool ok = r->data[0] == at && r->data[r->size - 1] == 63 && !nx_buffer_is_writable(r);
            nx_buffer_unref(&r);
            return ok && !r;
        };
        EXPECT_EQ(run_cross_thread(run), 0) << c.takers << " to " << c.releasers;
        EXPECT_EQ(nx_buffer_get_ref_count(block), 1);
        EXPECT_EQ(nx_buffer_is_writable(block), 1);
        EXPECT_EQ(st.block_frees, 0);
        // Two at once, and again after both went: the second and third of
        // a block's references.
        NXBufferRef *a = nx_buffer_ref(block);
        NXBufferRef *b = nx_buffer_ref(block);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b);
        EXPECT_EQ(nx_buffer_get_ref_count(block), 3);
        nx_buffer_unref(&a);
        NXBufferRef *d = nx_buffer_ref(b);
        ASSERT_NE(d, nullptr);
        EXPECT_NE(d, b);
        nx_buffer_unref(&b);
        nx_buffer_unref(&block);
        EXPECT_EQ(st.block_frees, 0);
        EXPECT_EQ(d->data[5], 5);
        nx_buffer_unref(&d);
        EXPECT_EQ(st.block_frees, 1);
    }
}

TEST(BufferPool, TakenOnOneThreadReturnedOnAnother)
{
    struct Case {
        int takers, releasers;
    } cases[] = {{1, 1}, {2, 3}, {3, 1}};
    for (const Case &c : cases) {
        cross_allocs = 0;
        cross_frees = 0;
        constexpr size_t kQueued = 32;
        NXBufferPool *pool = nx_buffer_pool_init2(48, nullptr, cross_alloc, nullptr);
        ASSERT_NE(pool, nullptr);
        CrossThreadRun run;
        run.takers = c.takers;
        run.releasers = c.releasers;
        run.per_taker = 20000;
        run.max_queued = kQueued;
        run.take = [pool](int t, int i) -> void * {
            NXBufferRef *b = nx_buffer_pool_get(pool);
            if (!b || !nx_buffer_is_writable(b)) {
                nx_buffer_unref(&b);
                return nullptr;
            }
            const uint32_t tag = static_cast<uint32_t>(t) << 24 | static_cast<uint32_t>(i);
            memcpy(b->data, &tag, 4);
            memset(b->data + 4, tag & 0xff, b->size - 4);
            return b;
        };
        run.release = [](void *obj) {
            NXBufferRef *b = static_cast<NXBufferRef *>(obj);
            uint32_t tag;
            memcpy(&tag, b->data, 4);
            bool ok = nx_buffer_is_writable(b);
            for (size_t k = 4; k < b->size; k++)
                ok &= b->data[k] == (tag & 0xff);
            nx_buffer_unref(&b);
            return ok;
        };
        EXPECT_EQ(run_cross_thread(run), 0) << c.takers << " to " << c.releasers;
        // At most what is queued plus one in each thread's hands.
        EXPECT_LE(cross_allocs.load(), static_cast<int>(kQueued) + c.takers + c.releasers);
        nx_buffer_pool_uninit(&pool);
        EXPECT_EQ(cross_frees.load(), cross_allocs.load());
    }
}

}  // namespace

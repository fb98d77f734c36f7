/*
 * Checks reference-counted objects and the pools that recycle them: when callbacks run, in what
 * order, and that entries are freed neither early nor late. Most single-threaded tests pass a log
 * as the opaque pointer; the callbacks append to it, and the exact string shows both order and
 * entry. The threaded tests count in atomics instead, because the log has no lock. Objects and
 * pools are dropped through the address of the pointer, which is then null, but a dropped pool
 * lives on until its entries are back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libnxutil/refstruct.h"
#include "tests/support/cross_thread.h"
#include "tests/support/pool_lifetime.h"

namespace {

// With a 4-byte int this is 64 bytes without padding, so comparing it with memcmp reads only
// member bytes.
struct Obj {
    int value;
    char bytes[60];
};

struct Calls {
    std::string log;
    int frees = 0;
};

void free_obj(void *opaque, void *obj)
{
    Calls *c = static_cast<Calls *>(opaque);
    c->frees++;
    c->log += "free:" + std::to_string(static_cast<Obj *>(obj)->value) + ";";
}

TEST(RefStruct, AllocZeroesAndAligns)
{
    Obj *o = static_cast<Obj *>(nx_refstruct_alloc_ext(sizeof(Obj), 0, nullptr, nullptr));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % 64, 0u);
    Obj zero{};
    EXPECT_EQ(memcmp(o, &zero, sizeof(zero)), 0);
    nx_refstruct_unref(&o);
    EXPECT_EQ(o, nullptr);

    Obj *raw = static_cast<Obj *>(
        nx_refstruct_alloc_ext(sizeof(Obj), NX_REFSTRUCT_FLAG_NO_ZEROING, nullptr, nullptr));
    ASSERT_NE(raw, nullptr);
    nx_refstruct_unref(&raw);

    // size + header would overflow.
    EXPECT_EQ(nx_refstruct_alloc_ext(SIZE_MAX - 10, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(nx_refstruct_alloc_ext(SIZE_MAX, 0, nullptr, nullptr), nullptr);
}

TEST(RefStruct, FreeCallbackRunsAtTheLastUnref)
{
    Calls calls;
    Obj *a = static_cast<Obj *>(nx_refstruct_alloc_ext(sizeof(Obj), 0, &calls, free_obj));
    a->value = 7;
    EXPECT_EQ(nx_refstruct_exclusive(a), 1);
    // ref returns the same pointer with the count raised, so a, b and c together hold three
    // references and only the third unref may free the object.
    Obj *b = static_cast<Obj *>(nx_refstruct_ref(a));
    EXPECT_EQ(b, a);
    EXPECT_EQ(nx_refstruct_exclusive(a), 0);
    const Obj *c = static_cast<const Obj *>(nx_refstruct_ref_c(a));

    nx_refstruct_unref(&b);
    nx_refstruct_unref(&c);
    EXPECT_EQ(calls.frees, 0);
    EXPECT_EQ(nx_refstruct_exclusive(a), 1);
    nx_refstruct_unref(&a);
    EXPECT_EQ(calls.log, "free:7;");
    // a is already null here, so this unref, like the one with a null address, has to do nothing.
    nx_refstruct_unref(&a);
    nx_refstruct_unref(nullptr);
}

TEST(RefStruct, Replace)
{
    Calls calls;
    Obj *src = static_cast<Obj *>(nx_refstruct_alloc_ext(sizeof(Obj), 0, &calls, free_obj));
    src->value = 1;
    Obj *old = static_cast<Obj *>(nx_refstruct_alloc_ext(sizeof(Obj), 0, &calls, free_obj));
    old->value = 2;

    Obj *dst = old;
    // dst held the only reference to old, so replacing it frees old (value 2) and adds a reference
    // to src, which is then shared by src and dst.
    nx_refstruct_replace(&dst, src);
    EXPECT_EQ(dst, src);
    EXPECT_EQ(calls.log, "free:2;");
    EXPECT_EQ(nx_refstruct_exclusive(src), 0);

    // Already the same object: the count does not move.
    nx_refstruct_replace(&dst, src);
    nx_refstruct_unref(&dst);
    EXPECT_EQ(nx_refstruct_exclusive(src), 1);

    Obj *empty = nullptr;
    nx_refstruct_replace(&empty, src);
    EXPECT_EQ(empty, src);
    nx_refstruct_replace(&empty, nullptr);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(nx_refstruct_exclusive(src), 1);
    nx_refstruct_unref(&src);
    EXPECT_EQ(calls.frees, 2);
}

// next_id numbers the entries in the order of their init calls, so a logged number tells which
// entry was meant. fail_init makes pool_init fail.
struct PoolLog {
    std::string log;
    int next_id = 0;
    int fail_init = 0;
};

int pool_init(void *opaque, void *obj)
{
    PoolLog *p = static_cast<PoolLog *>(opaque);
    Obj *o = static_cast<Obj *>(obj);
    // The id is used up and logged before a failure is reported, so after a failed first init the
    // next entry is number 2.
    o->value = ++p->next_id;
    p->log += "init:" + std::to_string(o->value) + ";";
    return p->fail_init ? -22 : 0;
}

void pool_reset(void *opaque, void *obj)
{
    static_cast<PoolLog *>(opaque)->log +=
        "reset:" + std::to_string(static_cast<Obj *>(obj)->value) + ";";
}

void pool_free_entry(void *opaque, void *obj)
{
    static_cast<PoolLog *>(opaque)->log +=
        "free_entry:" + std::to_string(static_cast<Obj *>(obj)->value) + ";";
}

void pool_free(void *opaque) { static_cast<PoolLog *>(opaque)->log += "pool_free;"; }

// p is the opaque pointer of all four callbacks, so it must outlive the pool and every entry still
// out.
KRRefStructPool *logging_pool(PoolLog *p, unsigned flags)
{
    return nx_refstruct_pool_alloc_ext(sizeof(Obj), flags, p, pool_init, pool_reset,
                                       pool_free_entry, pool_free);
}

TEST(RefStructPool, ReuseIsLastReturnedFirst)
{
    PoolLog p;
    KRRefStructPool *pool = logging_pool(&p, 0);
    ASSERT_NE(pool, nullptr);
    Obj *a = static_cast<Obj *>(nx_refstruct_pool_get(pool));
    Obj *b = static_cast<Obj *>(nx_refstruct_pool_get(pool));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    EXPECT_EQ(nx_refstruct_exclusive(a), 1);
    Obj *a2 = static_cast<Obj *>(nx_refstruct_ref(a));
    nx_refstruct_unref(&a);
    EXPECT_EQ(p.log, "init:1;init:2;");  // still referenced: no reset
    nx_refstruct_unref(&a2);
    nx_refstruct_unref(&b);
    EXPECT_EQ(p.log, "init:1;init:2;reset:1;reset:2;");

    // Kept contents on reuse; init does not run again.
    p.log.clear();
    // Entry 2 went back last, so it comes out first. The empty log below shows that neither init
    // nor reset runs at hand-out.
    Obj *c = static_cast<Obj *>(nx_refstruct_pool_get(pool));
    Obj *d = static_cast<Obj *>(nx_refstruct_pool_get(pool));
    EXPECT_EQ(c->value, 2);
    EXPECT_EQ(d->value, 1);
    EXPECT_EQ(nx_refstruct_exclusive(c), 1);
    EXPECT_EQ(p.log, "");
    nx_refstruct_unref(&c);
    nx_refstruct_unref(&d);

    p.log.clear();
    // c (entry 2) and then d (entry 1) were returned, so the idle entries are destroyed as 1, 2:
    // last returned first here too. pool_free comes after both.
    nx_refstruct_unref(&pool);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(p.log, "free_entry:1;free_entry:2;pool_free;");
}

TEST(RefStructPool, DroppedPoolLivesUntilEntriesReturn)
{
    PoolLog p;
    KRRefStructPool *pool = logging_pool(&p, 0);
    Obj *a = static_cast<Obj *>(nx_refstruct_pool_get(pool));
    Obj *b = static_cast<Obj *>(nx_refstruct_pool_get(pool));
    Obj *idle = static_cast<Obj *>(nx_refstruct_pool_get(pool));
    nx_refstruct_unref(&idle);
    p.log.clear();

    // Only entry 3 is idle and can be destroyed now. Entries 1 and 2 are still held: each is reset
    // and freed when its holder drops it, and the last one brings pool_free.
    nx_refstruct_unref(&pool);
    EXPECT_EQ(p.log, "free_entry:3;");
    nx_refstruct_unref(&b);
    EXPECT_EQ(p.log, "free_entry:3;reset:2;free_entry:2;");
    nx_refstruct_unref(&a);
    EXPECT_EQ(p.log, "free_entry:3;reset:2;free_entry:2;reset:1;free_entry:1;pool_free;");
}

// Idle entries wait in two places (those returned lately and those the
// taking side already holds): dropping the pool destroys both.
TEST(RefStructPool, IdleEntriesOfEitherSideAreDestroyedWithThePool)
{
    PoolLog p;
    KRRefStructPool *pool = logging_pool(&p, 0);
    Obj *o[3];
    for (Obj *&x : o)
        x = static_cast<Obj *>(nx_refstruct_pool_get(pool));
    for (Obj *&x : o)
        nx_refstruct_unref(&x);
    // Returned as 1, 2, 3, the entries come out as 3, 2, 1. After two gets entry 1 is left on the
    // taking side, and dropping back puts 2 on the returned side.
    Obj *out = static_cast<Obj *>(nx_refstruct_pool_get(pool));   // 3; 2 and 1 stay taken
    Obj *back = static_cast<Obj *>(nx_refstruct_pool_get(pool));  // 2
    ASSERT_TRUE(out && back);
    EXPECT_EQ(out->value, 3);
    nx_refstruct_unref(&back);  // returned side
    p.log.clear();

    // The log has the taking side's entry 1 before the returned entry 2. pool_free waits for entry
    // 3, which out still holds.
    nx_refstruct_unref(&pool);
    EXPECT_EQ(p.log, "free_entry:1;free_entry:2;");
    nx_refstruct_unref(&out);
    EXPECT_EQ(p.log, "free_entry:1;free_entry:2;reset:3;free_entry:3;pool_free;");
}

// Taking an idle entry back adds to the pool's count in batches: however
// many reuses came before (within, at and across batch ends), the pool is
// freed exactly when its user and the last entry out are both gone.
TEST(RefStructPool, LifetimeHoldsAcrossReuseCounts)
{
    PoolLog log;
    KRRefStructPool *pool = nullptr;
    PoolLifetime p;
    // The log is emptied with each new pool, or a pool_free from an earlier one would make freed
    // true too soon.
    p.create = [&] {
        log = PoolLog{};
        pool = logging_pool(&log, 0);
    };
    p.get = [&] { return nx_refstruct_pool_get(pool); };
    p.put = [](void *e) {
        Obj *o = static_cast<Obj *>(e);
        o->bytes[0] = 1;
        nx_refstruct_unref(&o);
    };
    p.drop = [&] { nx_refstruct_unref(&pool); };
    p.freed = [&] { return log.log.find("pool_free;") != std::string::npos; };
    check_pool_lifetime(p);
}

TEST(RefStructPool, InitFailure)
{
    // The flags choose which callbacks clean up an entry whose init failed; with both, reset runs
    // before free_entry. With neither, only init is logged.
    struct Case {
        unsigned flags;
        bool with_reset;
        const char *log;
    } cases[] = {
        {0, true, "init:1;"},
        {NX_REFSTRUCT_POOL_FLAG_RESET_ON_INIT_ERROR, true, "init:1;reset:1;"},
        {NX_REFSTRUCT_POOL_FLAG_FREE_ON_INIT_ERROR, true, "init:1;free_entry:1;"},
        {NX_REFSTRUCT_POOL_FLAG_RESET_ON_INIT_ERROR | NX_REFSTRUCT_POOL_FLAG_FREE_ON_INIT_ERROR,
         true, "init:1;reset:1;free_entry:1;"},
        // Without a reset callback the reset flag has no effect.
        {NX_REFSTRUCT_POOL_FLAG_RESET_ON_INIT_ERROR | NX_REFSTRUCT_POOL_FLAG_FREE_ON_INIT_ERROR,
         false, "init:1;free_entry:1;"},
    };
    for (const Case &c : cases) {
        PoolLog p;
        p.fail_init = 1;
        KRRefStructPool *pool = nx_refstruct_pool_alloc_ext(
            sizeof(Obj), c.flags, &p, pool_init, c.with_reset ? pool_reset : nullptr,
            pool_free_entry, pool_free);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(nx_refstruct_pool_get(pool), nullptr);
        EXPECT_EQ(p.log, c.log) << "flags " << c.flags;

        // The pool stays usable.
        p.fail_init = 0;
        p.log.clear();
        Obj *o = static_cast<Obj *>(nx_refstruct_pool_get(pool));
        ASSERT_NE(o, nullptr);
        // Value 2 shows that init ran again for this hand-out; the failed entry 1 was not given
        // out.
        EXPECT_EQ(o->value, 2);
        nx_refstruct_unref(&o);
        nx_refstruct_unref(&pool);
    }
}

TEST(RefStructPool, ZeroEveryTime)
{
    KRRefStructPool *pool =
        nx_refstruct_pool_alloc(sizeof(Obj), NX_REFSTRUCT_POOL_FLAG_ZERO_EVERY_TIME);
    ASSERT_NE(pool, nullptr);
    const Obj zero{};
    // The first hand-out is a new entry; the later ones reuse memory filled with 0x5A, so zeros
    // there come from the flag.
    for (int i = 0; i < 3; i++) {
        Obj *o = static_cast<Obj *>(nx_refstruct_pool_get(pool));
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(memcmp(o, &zero, sizeof(zero)), 0) << "hand-out " << i;
        memset(o, 0x5A, sizeof(*o));
        nx_refstruct_unref(&o);
    }
    nx_refstruct_unref(&pool);

    // Without the flag a reused entry keeps what it held.
    pool = nx_refstruct_pool_alloc(sizeof(Obj), 0);
    Obj *o = static_cast<Obj *>(nx_refstruct_pool_get(pool));
    EXPECT_EQ(memcmp(o, &zero, sizeof(zero)), 0);
    o->value = 99;
    nx_refstruct_unref(&o);
    o = static_cast<Obj *>(nx_refstruct_pool_get(pool));
    EXPECT_EQ(o->value, 99);
    nx_refstruct_unref(&o);
    nx_refstruct_unref(&pool);
    EXPECT_EQ(nx_refstruct_pool_get(nullptr), nullptr);
}

// Atomic because init and free_entry run on whichever thread takes or drops the entry. Both
// threaded tests share it and expect 0 once their pool is gone.
std::atomic<int> live_entries{0};

int count_init(void *, void *) { live_entries++; return 0; }
void count_free_entry(void *, void *) { live_entries--; }

// Objects are shared between threads and dropped wherever the last holder
// happens to be; the pool is dropped while entries are still out.
TEST(RefStructPool, ConcurrentUse)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    KRRefStructPool *pool = nx_refstruct_pool_alloc_ext(
        sizeof(Obj), 0, nullptr, count_init, nullptr, count_free_entry, nullptr);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    std::vector<Obj *> handover(kThreads, nullptr);
    for (int t = 0; t < kThreads; t++) {
        // Each such entry has two references, one dropped by this thread and one by the worker, in
        // either order. held is taken before the worker starts, so the entry can't go back to the
        // pool in between.
        handover[t] = static_cast<Obj *>(nx_refstruct_pool_get(pool));
        Obj *held = static_cast<Obj *>(nx_refstruct_ref(handover[t]));
        threads.emplace_back([pool, t, held, &failures]() mutable {
            for (int i = 0; i < kRounds; i++) {
                Obj *o = static_cast<Obj *>(nx_refstruct_pool_get(pool));
                if (!o || !nx_refstruct_exclusive(o)) {
                    failures++;
                    continue;
                }
                o->value = t;
                Obj *o2 = static_cast<Obj *>(nx_refstruct_ref(o));
                // o2 keeps the entry out of the pool, so no other worker may overwrite value; a
                // number other than t means that the entry was handed out twice.
                nx_refstruct_unref(&o);
                if (o2->value != t)
                    failures++;
                nx_refstruct_unref(&o2);
            }
            nx_refstruct_unref(&held);
        });
    }
    for (Obj *&o : handover)
        nx_refstruct_unref(&o);
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    nx_refstruct_unref(&pool);
    EXPECT_EQ(live_entries.load(), 0);
}

// Counts entries created, as init is not run on reuse; unlike live_entries it does not go down
// when they are freed.
std::atomic<int> cross_inits{0};

int cross_init(void *, void *)
{
    cross_inits++;
    live_entries++;
    return 0;
}

// Entries taken on some threads and dropped on others: none is handed out
// twice (each keeps its taker's contents until dropped), entries are reused
// rather than allocated anew, and all are freed with the pool.
TEST(RefStructPool, TakenOnOneThreadReturnedOnAnother)
{
    struct Case {
        int takers, releasers;
    } cases[] = {{1, 1}, {2, 3}, {3, 1}};
    for (const Case &c : cases) {
        cross_inits = 0;
        live_entries = 0;
        constexpr size_t kQueued = 32;
        KRRefStructPool *pool = nx_refstruct_pool_alloc_ext(
            sizeof(Obj), 0, nullptr, cross_init, nullptr, count_free_entry, nullptr);
        ASSERT_NE(pool, nullptr);
        CrossThreadRun run;
        run.takers = c.takers;
        run.releasers = c.releasers;
        run.per_taker = 20000;
        run.max_queued = kQueued;
        run.take = [pool](int t, int i) -> void * {
            Obj *o = static_cast<Obj *>(nx_refstruct_pool_get(pool));
            if (!o || !nx_refstruct_exclusive(o)) {
                nx_refstruct_unref(&o);
                return nullptr;
            }
            // Taker in the high bits, round in the low 24, which 20000 fits. Taker 1 at round 300
            // gives 0x0100012C, so bytes is filled with 0x2C.
            o->value = t << 24 | i;
            memset(o->bytes, o->value & 0xff, sizeof(o->bytes));
            return o;
        };
        run.release = [](void *obj) {
            Obj *o = static_cast<Obj *>(obj);
            bool ok = nx_refstruct_exclusive(o);
            // The check has to precede the unref, after which another taker may overwrite the
            // entry. Both sides are compared as char, since 0xff would not equal a signed char of
            // -1.
            for (char b : o->bytes)
                ok &= b == static_cast<char>(o->value & 0xff);
            nx_refstruct_unref(&o);
            return ok;
        };
        EXPECT_EQ(run_cross_thread(run), 0) << c.takers << " to " << c.releasers;
        // Besides the 32 queued entries, each taker and releaser may have one in hand: 2 takers
        // and 3 releasers give 32 + 2 + 3 = 37. More inits would mean that idle entries were not
        // reused.
        EXPECT_LE(cross_inits.load(), static_cast<int>(kQueued) + c.takers + c.releasers);
        nx_refstruct_unref(&pool);
        EXPECT_EQ(live_entries.load(), 0);
    }
}

}  // namespace

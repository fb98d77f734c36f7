/*
 * Checks a pool that spreads numbered jobs over several threads, the calling thread being one of
 * them. The callbacks write what happened into a Record passed as the private pointer, and the
 * tests read it after execute returns, which relies on execute waiting for its jobs. The fixture
 * frees the pool and resets the forced CPU count after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/slicethread.h"
#include "tests/support/log_capture.h"

namespace {

// The callbacks index the arrays below by job number without a check, so no run may have more jobs
// than this.
constexpr int kMaxJobs = 256;

// What a run did: per job, how often it ran, on which thread index and on
// which system thread.
struct Record {
    std::atomic<int> runs[kMaxJobs];
    std::atomic<int> thread_index[kMaxJobs];
    // Not atomic: a slot is written by the thread that runs its job and read once the run is over.
    std::thread::id os_thread[kMaxJobs];
    std::atomic<int> nb_threads_seen{0};
    std::atomic<int> main_runs{0};
    std::thread::id main_thread;

    // Call it only between runs, since jobs write the same fields. The index -1 marks a job that
    // never ran and fails the range checks.
    void clear()
    {
        for (int i = 0; i < kMaxJobs; i++) {
            runs[i] = 0;
            thread_index[i] = -1;
            os_thread[i] = {};
        }
        nb_threads_seen = 0;
        main_runs = 0;
    }
};

void record_job(void *priv, int jobnr, int threadnr, int, int nb_threads)
{
    Record *r = static_cast<Record *>(priv);
    // Counts instead of setting a flag, so a job that runs twice shows up as 2.
    r->runs[jobnr]++;
    r->thread_index[jobnr] = threadnr;
    r->os_thread[jobnr] = std::this_thread::get_id();
    r->nb_threads_seen = nb_threads;
}

void record_main(void *priv)
{
    Record *r = static_cast<Record *>(priv);
    r->main_runs++;
    r->main_thread = std::this_thread::get_id();
}

class SliceThread : public ::testing::Test {
protected:
    void SetUp() override { rec_.clear(); }
    void TearDown() override
    {
        // The workers hold a pointer to rec_, so the pool has to go before the fixture does.
        nx_slicethread_free(&pool_);
        nx_force_cpu_count(0);
    }
    NXSliceThread *pool_ = nullptr;
    Record rec_;
};

TEST_F(SliceThread, EveryJobRunsExactlyOnce)
{
    ASSERT_EQ(nx_slicethread_create(&pool_, &rec_, record_job, nullptr, 4), 4);
    nx_slicethread_execute(pool_, 100, 0);
    for (int j = 0; j < 100; j++) {
        EXPECT_EQ(rec_.runs[j].load(), 1) << "job " << j;
        EXPECT_GE(rec_.thread_index[j].load(), 0);
        EXPECT_LT(rec_.thread_index[j].load(), 4);
    }
    EXPECT_EQ(rec_.runs[100].load(), 0);
    EXPECT_EQ(rec_.nb_threads_seen.load(), 4);
}

// Runs of changing size back to back: the pool is reusable at once.
TEST_F(SliceThread, RepeatedRuns)
{
    ASSERT_EQ(nx_slicethread_create(&pool_, &rec_, record_job, nullptr, 5), 5);
    for (int round = 0; round < 200; round++) {
        // Gives between 1 and 40 jobs in a jumping order, 1, 38, 35, 32 and so on, so the runs
        // fall both below and above the pool size of 5.
        const int nb_jobs = 1 + (round * 37) % 40;
        rec_.clear();
        nx_slicethread_execute(pool_, nb_jobs, 0);
        for (int j = 0; j < kMaxJobs; j++)
            ASSERT_EQ(rec_.runs[j].load(), j < nb_jobs ? 1 : 0)
                << "round " << round << " job " << j;
    }
}

TEST_F(SliceThread, PoolOfOneRunsOnTheCaller)
{
    // The size counts the caller, so a pool of one has no other thread to give jobs to.
    ASSERT_EQ(nx_slicethread_create(&pool_, &rec_, record_job, nullptr, 1), 1);
    nx_slicethread_execute(pool_, 10, 0);
    for (int j = 0; j < 10; j++) {
        EXPECT_EQ(rec_.runs[j].load(), 1);
        EXPECT_EQ(rec_.thread_index[j].load(), 0);
        EXPECT_EQ(rec_.os_thread[j], std::this_thread::get_id());
    }
}

TEST_F(SliceThread, FewerJobsThanThreads)
{
    ASSERT_EQ(nx_slicethread_create(&pool_, &rec_, record_job, nullptr, 9), 9);
    nx_slicethread_execute(pool_, 3, 0);
    // Which thread gets which job is left open, so only the set of indices is compared. With 3
    // jobs just 3 of the 9 threads take part, and the callbacks are told 3.
    std::multiset<int> indices;
    for (int j = 0; j < 3; j++) {
        EXPECT_EQ(rec_.runs[j].load(), 1);
        indices.insert(rec_.thread_index[j].load());
    }
    EXPECT_EQ(indices, std::multiset<int>({0, 1, 2}));
    EXPECT_EQ(rec_.nb_threads_seen.load(), 3);
}

TEST_F(SliceThread, MainFunctionRunsOnTheCallerInsteadOfJobs)
{
    ASSERT_EQ(nx_slicethread_create(&pool_, &rec_, record_job, record_main, 3), 3);
    // The last argument makes the caller run record_main, which leaves all jobs to the other
    // threads.
    nx_slicethread_execute(pool_, 20, 1);
    EXPECT_EQ(rec_.main_runs.load(), 1);
    EXPECT_EQ(rec_.main_thread, std::this_thread::get_id());
    for (int j = 0; j < 20; j++) {
        EXPECT_EQ(rec_.runs[j].load(), 1);
        EXPECT_NE(rec_.os_thread[j], std::this_thread::get_id());
    }

    // Not asked for: the caller works as usual.
    rec_.clear();
    nx_slicethread_execute(pool_, 1, 0);
    EXPECT_EQ(rec_.main_runs.load(), 0);
    EXPECT_EQ(rec_.runs[0].load(), 1);
    EXPECT_EQ(rec_.os_thread[0], std::this_thread::get_id());
}

TEST_F(SliceThread, AutomaticThreadCount)
{
    LogCapture quiet;
    // A thread count of 0 derives it from the CPUs: one more than there are, at most 16, but a
    // single CPU gets one thread. So 8 gives 9, 15 gives 16 and 20 is held at 16.
    struct Case {
        int cpus;
        int threads;
    } cases[] = {{8, 9}, {20, 16}, {15, 16}, {1, 1}};
    for (const Case &c : cases) {
        nx_force_cpu_count(c.cpus);
        EXPECT_EQ(nx_slicethread_create(&pool_, &rec_, record_job, nullptr, 0), c.threads)
            << c.cpus << " CPUs";
        nx_slicethread_execute(pool_, 30, 0);
        for (int j = 0; j < 30; j++)
            EXPECT_EQ(rec_.runs[j].load(), 1);
        rec_.clear();
        // Freed inside the loop because the next create stores a new pool in the same pointer.
        nx_slicethread_free(&pool_);
        EXPECT_EQ(pool_, nullptr);
    }
}

TEST_F(SliceThread, FreeWithoutRunning)
{
    ASSERT_EQ(nx_slicethread_create(&pool_, &rec_, record_job, record_main, 6), 6);
    nx_slicethread_free(&pool_);
    EXPECT_EQ(pool_, nullptr);
    nx_slicethread_free(&pool_);
    nx_slicethread_free(nullptr);
}

TEST_F(SliceThread, InvalidArguments)
{
    EXPECT_EQ(nx_slicethread_create(nullptr, &rec_, record_job, nullptr, 2), NXERROR(EINVAL));
    EXPECT_EQ(nx_slicethread_create(&pool_, &rec_, nullptr, nullptr, 2), NXERROR(EINVAL));
    EXPECT_EQ(pool_, nullptr);
}

TEST(SliceThreadDeathTest, AssertionsOnCounts)
{
    NXSliceThread *pool = nullptr;
    EXPECT_DEATH(nx_slicethread_create(&pool, nullptr, record_job, nullptr, -1),
                 "Assertion nb_threads >= 0 failed");
    ASSERT_EQ(nx_slicethread_create(&pool, nullptr, record_job, nullptr, 1), 1);
    // The failing call runs in a child process, so the pool here stays intact and still has to be
    // freed.
    EXPECT_DEATH(nx_slicethread_execute(pool, 0, 0), "Assertion nb_jobs > 0 failed");
    nx_slicethread_free(&pool);
}

}  // namespace

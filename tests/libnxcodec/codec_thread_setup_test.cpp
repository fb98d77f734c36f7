// Thread set-up at open (kind and count of threading) and slice jobs on
// the pool through the context's execute hooks.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "tests/libnxcodec/fake_codecs.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/thread.h"
#include "libnxutil/cpu.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int kFrame = NX_CODEC_CAP_FRAME_THREADS;
constexpr int kSlice = NX_CODEC_CAP_SLICE_THREADS;

// Builds a video decoder that differs from the others only in its public and internal capability
// bits. All share fake::video_decode, so differences in threading between them come from those
// bits.
constexpr KRCodec make_decoder(const char *name, int caps, unsigned caps_internal = 0)
{
    return KRCodec{
        .p = {.name = name, .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
              .capabilities = NX_CODEC_CAP_DR1 | caps},
        .caps_internal = caps_internal,
        .is_decoder = 1,
        .cb_type = KR_CODEC_CB_TYPE_DECODE,
        .cb = {.decode = fake::video_decode},
    };
}

const KRCodec no_threads_dec = make_decoder("nothr", 0);
const KRCodec slice_dec = make_decoder("slicedec", kSlice);
const KRCodec frame_dec = make_decoder("framedec", kFrame);
const KRCodec both_dec = make_decoder("bothdec", kFrame | kSlice);
const KRCodec auto_dec = make_decoder("autodec", 0, KR_CODEC_CAP_AUTO_THREADS);
const KRCodec mainfunc_dec = make_decoder("mfdec", kSlice, KR_CODEC_CAP_SLICE_THREAD_HAS_MF);

// Forces the processor count for one scope, so that automatic thread counts do not depend on the
// machine. The destructor passes 0 to end the override, even when an assertion leaves the scope
// early.
struct CpuCount {
    explicit CpuCount(int n) { nx_force_cpu_count(n); }
    ~CpuCount() { nx_force_cpu_count(0); }
};

// Opens a 16 pixel wide context with the given threading request and returns null if opening
// fails, so callers must check the result. The default thread_type of 3 allows both frame and
// slice threading; a thread count of 0 asks for an automatic choice.
fake::Ctx open_threaded(const KRCodec &codec, int threads, int thread_type = 3, int height = 16,
                        int flags = 0)
{
    fake::Ctx c = fake::alloc(codec);
    c->width = 16;
    c->height = height;
    c->pix_fmt = NX_PIX_FMT_YUV420P;
    c->threads = threads;
    c->thread_type = thread_type;
    c->flags = flags;
    if (nxcodec_open2(c.get(), nullptr, nullptr) < 0)
        return nullptr;
    return c;
}

// One row of the table: the request and the machine first, then the thread count and the active
// type expected after opening.
struct SetupCase {
    const char *what;
    const KRCodec *codec;
    int cpus;
    int threads;
    int thread_type;
    int height;
    int flags;
    int want_threads;
    int want_type;
};

TEST(CodecThreadSetup, ChoosesKindAndCount)
{
    // Automatic counts are one above the processors, so 4 give 5 frame threads, with a ceiling of
    // 16 that 64 processors run into. Slices are also limited by height: 20 rows round up to 2
    // blocks of 16, and one more makes 3. Explicit counts are kept when a usable kind of threading
    // exists and otherwise fall back to 1. The codec with its own threads is the exception and
    // still sees the 0.
    const SetupCase cases[] = {
        {"one thread never threads", &both_dec, 8, 1, 3, 16, 0, 1, 0},
        {"auto on one processor", &slice_dec, 1, 0, 3, 16, 0, 1, 0},
        {"auto slices: one per 16 rows", &slice_dec, 8, 0, 3, 20, 0, 3, NX_THREAD_SLICE},
        {"auto slices: height 0 does not limit", &slice_dec, 32, 0, 3, 0, 0, 16,
         NX_THREAD_SLICE},
        {"auto frames", &frame_dec, 4, 0, 3, 16, 0, 5, NX_THREAD_FRAME},
        {"auto frames: at most 16", &frame_dec, 64, 0, 3, 16, 0, 16, NX_THREAD_FRAME},
        {"frame preferred", &both_dec, 8, 3, 3, 16, 0, 3, NX_THREAD_FRAME},
        {"slice when frames not allowed", &both_dec, 8, 3, NX_THREAD_SLICE, 16, 0, 3,
         NX_THREAD_SLICE},
        {"low delay gives slices", &both_dec, 8, 4, 3, 16, NX_CODEC_FLAG_LOW_DELAY, 4,
         NX_THREAD_SLICE},
        {"frame-only codec with low delay", &frame_dec, 8, 4, 3, 16, NX_CODEC_FLAG_LOW_DELAY,
         1, 0},
        {"no capability", &no_threads_dec, 8, 4, 3, 16, 0, 1, 0},
        {"codec with its own threads keeps 0", &auto_dec, 8, 0, 3, 16, 0, 0, 0},
    };
    for (const SetupCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Must be in place before the open, since that is when the count is chosen.
        CpuCount cpus(tc.cpus);
        fake::Ctx c = open_threaded(*tc.codec, tc.threads, tc.thread_type, tc.height, tc.flags);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->threads, tc.want_threads);
        EXPECT_EQ(c->active_thread_type, tc.want_type);
        // Each additional frame thread holds back one frame, so 5 threads give a delay of 4.
        if (tc.want_type == NX_THREAD_FRAME) {
            EXPECT_EQ(c->delay, tc.want_threads - 1);
        }
        // Only slice threading swaps in the pool runner. Frame threading and unthreaded contexts
        // keep the serial default.
        const NXCodecExecuteFn want_execute =
            tc.want_type == NX_THREAD_SLICE ? kr_slice_thread_execute : nx_codec_default_execute;
        EXPECT_EQ(c->execute, want_execute);
    }
}

TEST(CodecThreadSetup, WarnsAboutManyThreadsWithoutReducing)
{
    // The capture has to exist before the open, which is what emits the warning.
    LogCapture log;
    fake::Ctx c = open_threaded(frame_dec, 40);
    ASSERT_TRUE(c);
    // The limit of 16 applies to automatic counts; an explicit 40 is warned about but honoured.
    EXPECT_EQ(c->threads, 40);
    EXPECT_EQ(c->active_thread_type, NX_THREAD_FRAME);
    EXPECT_TRUE(log.contains("Application has requested 40 threads. Using a thread count greater "
                             "than 16 is not recommended.\n"));
}

TEST(CodecThreadSetup, PthreadInitCountsAndFreesTheListedObjects)
{
    struct Rec {
        int pad;
        unsigned cnt;
        pthread_mutex_t m1, m2;
        pthread_cond_t c1;
    } rec{};
    // The list starts with the offset of the counter, followed by the mutexes up to a 0 and the
    // condition variables up to another 0. Two mutexes and one condition give the count of 3
    // checked below.
    const unsigned offsets[] = {KR_THREAD_OFFSET(Rec, cnt), KR_THREAD_OFFSET(Rec, m1),
                                KR_THREAD_OFFSET(Rec, m2),  0,
                                KR_THREAD_OFFSET(Rec, c1),  0};
    ASSERT_EQ(kr_pthread_init(&rec, offsets), 0);
    EXPECT_EQ(rec.cnt, 3u);
    // Locking the last mutex in the list shows that it was really initialised and not just
    // counted.
    pthread_mutex_lock(&rec.m2);
    pthread_mutex_unlock(&rec.m2);
    kr_pthread_free(&rec, offsets);
    EXPECT_EQ(rec.cnt, 0u);
    // Nothing left to destroy: a second free is harmless.
    kr_pthread_free(&rec, offsets);
    EXPECT_EQ(rec.cnt, 0u);
}

// Slice jobs record which thread ran them and how often.
struct SliceJobs {
    // Atomic, so jobs on different threads can count without the lock. The size is fixed in the
    // constructor because atomics cannot be moved when a vector grows.
    std::vector<std::atomic<int>> runs;
    // Guards the two sets below, which several workers insert into at once.
    std::mutex mutex;
    std::set<pthread_t> threads;
    std::set<int> thread_indices;
    explicit SliceJobs(int n) : runs(n) {}
};
// The record for the running test, global because one_arg_job receives only its item. It points at
// an object on the test's stack, so it must be set anew before each batch of jobs.
SliceJobs *g_jobs;

// The argument points at this job's own item, whose first int is the job number. Returning ten
// times that number lets the test match each result to its job.
int one_arg_job(NXCodecContext *, void *arg)
{
    auto *item = static_cast<int *>(arg);
    const int idx = *item;
    g_jobs->runs[idx]++;
    std::lock_guard<std::mutex> lock(g_jobs->mutex);
    g_jobs->threads.insert(pthread_self());
    return idx * 10;
}

// All jobs get the same argument here and are told apart by jobnr. The negated number as result
// shows that results are stored by job and not by thread.
int two_index_job(NXCodecContext *, void *arg, int jobnr, int threadnr)
{
    EXPECT_EQ(arg, g_jobs);
    g_jobs->runs[jobnr]++;
    std::lock_guard<std::mutex> lock(g_jobs->mutex);
    g_jobs->thread_indices.insert(threadnr);
    g_jobs->threads.insert(pthread_self());
    return -jobnr;
}

TEST(SliceThreading, EveryJobRunsOnceWithTheCallerWorkingToo)
{
    fake::Ctx c = open_threaded(slice_dec, 4);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->active_thread_type, NX_THREAD_SLICE);
    ASSERT_EQ(c->threads, 4);

    // Repeated on one context, so the pool must also wake up and finish correctly when it is
    // reused.
    for (int round = 0; round < 20; round++) {
        constexpr int kJobs = 37;
        SliceJobs jobs(kJobs);
        g_jobs = &jobs;
        // Items 8 bytes apart, to show the item size is honoured.
        int items[kJobs][2];
        for (int i = 0; i < kJobs; i++)
            items[i][0] = i;
        // Starts at -1, which no job returns, so a result that was never written is noticed.
        std::vector<int> rets(kJobs, -1);
        // The stride is the size of a whole pair. With a stride of one int, job 1 would read
        // items[0][1], which the loop above does not fill.
        ASSERT_EQ(c->execute(c.get(), one_arg_job, items, rets.data(), kJobs, sizeof(items[0])),
                  0);
        for (int i = 0; i < kJobs; i++) {
            EXPECT_EQ(jobs.runs[i].load(), 1) << i;
            EXPECT_EQ(rets[i], i * 10);
        }
        // With at least as many jobs as threads, every participant runs one.
        EXPECT_TRUE(jobs.threads.count(pthread_self()));
        // The 4 threads include the caller, so no more than 4 different ids may appear.
        EXPECT_LE(jobs.threads.size(), 4u);
    }
}

TEST(SliceThreading, TwoIndexJobsGetJobAndThreadIndices)
{
    fake::Ctx c = open_threaded(slice_dec, 3);
    ASSERT_TRUE(c);
    constexpr int kJobs = 50;
    SliceJobs jobs(kJobs);
    g_jobs = &jobs;
    // Results run from 0 down to -49, so the initial 1 marks a slot that was not written.
    std::vector<int> rets(kJobs, 1);
    ASSERT_EQ(c->execute2(c.get(), two_index_job, &jobs, rets.data(), kJobs), 0);
    for (int i = 0; i < kJobs; i++) {
        EXPECT_EQ(jobs.runs[i].load(), 1);
        EXPECT_EQ(rets[i], -i);
    }
    // Thread numbers index per-thread data, so they must stay below the thread count: 0 to 2 here.
    for (int t : jobs.thread_indices) {
        EXPECT_GE(t, 0);
        EXPECT_LT(t, 3);
    }
    // No result array is fine too.
    SliceJobs again(kJobs);
    g_jobs = &again;
    ASSERT_EQ(c->execute2(c.get(), two_index_job, &again, nullptr, kJobs), 0);
    for (int i = 0; i < kJobs; i++)
        EXPECT_EQ(again.runs[i].load(), 1);
}

TEST(SliceThreading, NoJobsReturnAtOnce)
{
    fake::Ctx c = open_threaded(slice_dec, 4);
    ASSERT_TRUE(c);
    // A job that ran by mistake would dereference this null pointer, so the calls must return
    // before starting any.
    g_jobs = nullptr;
    EXPECT_EQ(c->execute(c.get(), one_arg_job, nullptr, nullptr, 0, 4), 0);
    EXPECT_EQ(c->execute2(c.get(), two_index_job, nullptr, nullptr, 0), 0);
}

TEST(SliceThreading, SerialWithoutSliceThreading)
{
    fake::Ctx c = open_threaded(slice_dec, 1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->active_thread_type, 0);
    SliceJobs jobs(5);
    g_jobs = &jobs;
    int items[5];
    for (int i = 0; i < 5; i++)
        items[i] = i;
    std::vector<int> rets(5);
    // The pool runner called directly falls back to the serial one.
    ASSERT_EQ(kr_slice_thread_execute(c.get(), one_arg_job, items, rets.data(), 5, sizeof(int)),
              0);
    // Comparing the whole set proves that the caller was the only thread to run a job.
    EXPECT_EQ(jobs.threads, std::set<pthread_t>{pthread_self()});
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(rets[i], i * 10);
}

std::atomic<int> g_main_runs;
// Not atomic: it is written once during the call and read only after the call has returned.
pthread_t g_main_thread;
int main_func(NXCodecContext *)
{
    g_main_runs++;
    g_main_thread = pthread_self();
    return 0;
}

TEST(SliceThreading, MainFunctionRunsOnTheCallerWhileThePoolRunsTheJobs)
{
    fake::Ctx c = open_threaded(mainfunc_dec, 3);
    ASSERT_TRUE(c);
    constexpr int kJobs = 10;
    SliceJobs jobs(kJobs);
    g_jobs = &jobs;
    g_main_runs = 0;
    std::vector<int> rets(kJobs, 1);
    // Runs main_func next to the jobs and returns when both are done, which is why the plain reads
    // below need no further waiting.
    ASSERT_EQ(kr_slice_thread_execute_with_mainfunc(c.get(), two_index_job, main_func, &jobs,
                                                    rets.data(), kJobs),
              0);
    EXPECT_EQ(g_main_runs.load(), 1);
    EXPECT_TRUE(pthread_equal(g_main_thread, pthread_self()));
    for (int i = 0; i < kJobs; i++) {
        EXPECT_EQ(jobs.runs[i].load(), 1);
        EXPECT_EQ(rets[i], -i);
    }
    // Unlike plain execute, where the caller takes jobs too, the caller is kept for the main
    // function here.
    EXPECT_FALSE(jobs.threads.count(pthread_self()));
}

} // namespace

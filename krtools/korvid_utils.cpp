// Process-wide front-end state and the small helpers around it.
#include <pthread.h>
#include <sys/resource.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "krtools/korvid.h"
#include "krtools/korvid_sched.h"
#include "libnxutil/log.h"
#include "libnxutil/time.h"

InputFile **input_files;
int nb_input_files;
OutputFile **output_files;
int nb_output_files;
FilterGraph **filter_graphs;
int nb_filter_graphs;
Decoder **decoders;
int nb_decoders;

std::atomic<int> transcode_started;
std::atomic<int> signal_count;
std::atomic<int> last_signal;
std::atomic<int> stop_requested;
BenchmarkTimes benchmark_now;

int benchmark_all;

namespace {

// Decoder and encoder threads print -benchmark_all lines concurrently.
std::mutex g_benchmark_lock;

int interrupt_cb_adaptor(void *) { return io_interrupt_callback(); }

// An input has nothing to finish once a signal came: a read that waits for
// data gives up at the first one, while outputs still get their trailers.
// The I/O layer asks before every read, which may wait: what the reading
// demuxer sent goes over first.
int input_interrupt_cb_adaptor(void *)
{
    scheduler_thread_may_wait();
    return signal_count.load() > 0;
}

// Every stream of every file, in file order, then stream order.
template <typename File, typename Stream>
Stream *streams_next(File **files, int nb_files, Stream *prev)
{
    int file = prev ? prev->file->index : 0;
    int stream = prev ? prev->index + 1 : 0;
    for (; file < nb_files; file++, stream = 0)
        if (stream < files[file]->nb_streams)
            return files[file]->streams[stream];
    return nullptr;
}

}  // namespace

const NXIOInterruptCB transcoder_interrupt_cb = {interrupt_cb_adaptor, nullptr};
const NXIOInterruptCB input_interrupt_cb = {input_interrupt_cb_adaptor, nullptr};

InputStream *input_streams_next(InputStream *prev)
{
    return streams_next(input_files, nb_input_files, prev);
}

OutputStream *output_streams_next(OutputStream *prev)
{
    return streams_next(output_files, nb_output_files, prev);
}

int io_interrupt_callback(void)
{
    return signal_count.load() > transcode_started.load();
}

BenchmarkTimes *benchmark_timestamps(BenchmarkTimes *t)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    t->real_us = nx_gettime_relative();
    t->user_cpu_us = ru.ru_utime.tv_sec * INT64_C(1000000) + ru.ru_utime.tv_usec;
    t->sys_cpu_us = ru.ru_stime.tv_sec * INT64_C(1000000) + ru.ru_stime.tv_usec;
    return t;
}

void benchmark_line(const char *fmt, ...)
{
    if (!benchmark_all)
        return;
    BenchmarkTimes t;
    benchmark_timestamps(&t);

    std::lock_guard<std::mutex> lock(g_benchmark_lock);
    if (fmt) {
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        nx_log(nullptr, NX_LOG_INFO, "bench: %8lu user %8lu sys %8lu real %s \n",
               (unsigned long)(t.user_cpu_us - benchmark_now.user_cpu_us),
               (unsigned long)(t.sys_cpu_us - benchmark_now.sys_cpu_us),
               (unsigned long)(t.real_us - benchmark_now.real_us), buf);
    }
    benchmark_now = t;
}

void kr_thread_set_name(const char *fmt, ...)
{
    char name[16];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    pthread_setname_np(pthread_self(), name);
}

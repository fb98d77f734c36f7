// Stream copy of a large MP4 through the demuxer and the MP4 muxer, against
// copying the same file with read() and write() as cp does, in the same
// iteration. The counter "vs_cp" is cp time / stream-copy time (1.0 = as
// fast). The same file is also only demuxed, and copied by the korvid
// executable ("korvid -i large.mp4 -map 0 -c copy out.mp4"); every counter
// "MB/s" is packet payload per second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/libnxformat/demux_all.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "bench/libnxformat/stream_copy.h"

namespace {

using Clock = std::chrono::steady_clock;

// The small real file is written this many times over into the large one:
// about 100 MB.
constexpr int kPasses = 1200;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const std::string &work_dir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/movenc_copy_bench_XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        return std::string(tmpl);
    }();
    return dir;
}

const std::string &large_input()
{
    static const std::string path = [] {
        const std::string p = work_dir() + "/large.mp4";
        // The files are large: leave nothing behind. Registered once the
        // directory's name is built, so that it outlives this handler.
        std::atexit([] {
            for (const char *name : {"/large.mp4", "/copy.mp4", "/plain.mp4"})
                unlink((work_dir() + name).c_str());
            rmdir(work_dir().c_str());
        });
        stream_copy(std::string(KORVID_SOURCE_DIR) + "/tests/data/h264-main-aac.mp4", p,
                    kPasses, "mp4");
        return p;
    }();
    return path;
}

void plain_copy(const std::string &in, const std::string &out, std::vector<uint8_t> &buf)
{
    const int src = open(in.c_str(), O_RDONLY);
    const int dst = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (src < 0 || dst < 0)
        abort();
    ssize_t n;
    while ((n = read(src, buf.data(), buf.size())) > 0)
        if (write(dst, buf.data(), n) != n)
            abort();
    close(src);
    close(dst);
}

void BM_Mp4StreamCopy(benchmark::State &state)
{
    const std::string &in = large_input();
    const std::string out = work_dir() + "/copy.mp4";
    const std::string plain = work_dir() + "/plain.mp4";
    std::vector<uint8_t> buf(1 << 17);
    double copy_time = 0, cp_time = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bytes = stream_copy(in, out, 1, "mp4");
        copy_time += seconds_since(t0);
        t0 = Clock::now();
        plain_copy(in, plain, buf);
        cp_time += seconds_since(t0);
    }
    state.SetBytesProcessed(bytes * state.iterations());
    state.counters["MB/s"] = static_cast<double>(bytes) * state.iterations() / copy_time / 1e6;
    state.counters["cp_MB/s"] = static_cast<double>(bytes) * state.iterations() / cp_time / 1e6;
    state.counters["vs_cp"] = cp_time / copy_time;
}
BENCHMARK(BM_Mp4StreamCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Mp4DemuxOnly(benchmark::State &state)
{
    const std::string &in = large_input();
    int64_t bytes = 0;
    for (auto _ : state)
        bytes = demux_all(in, nullptr);
    state.SetBytesProcessed(bytes * state.iterations());
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) * state.iterations() / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mp4DemuxOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KORVID_EXE
void BM_KorvidStreamCopy(benchmark::State &state)
{
    const std::string &in = large_input();
    const std::string out = work_dir() + "/copy.mp4";
    // The payload is what the in-process copy moves; the program copies the
    // same packets.
    const int64_t bytes = demux_all(in, nullptr);
    const char *argv[] = {KORVID_EXE, "-nostdin", "-y", "-loglevel", "error", "-i", in.c_str(),
                          "-map", "0", "-c", "copy", out.c_str(), nullptr};
    for (auto _ : state) {
        pid_t pid;
        int status = 0;
        if (posix_spawn(&pid, KORVID_EXE, nullptr, nullptr, const_cast<char **>(argv),
                        environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            abort();
    }
    state.SetBytesProcessed(bytes * state.iterations());
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) * state.iterations() / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KorvidStreamCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace

// Reading and writing a large file through buffered I/O contexts, against
// a plain read()/write() loop on the same file in the same iteration. The
// counter "vs_plain" is plain time / I/O-context time (1.0 = as fast).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "libnxformat/url.h"

namespace {

// 64 << 20 is 67108864 bytes. The write loops advance by whole buffers, so a buffer size must
// divide this evenly: 4096 gives 16384 writes, 1 << 20 gives 64. Any other size would write past
// the total that the throughput is computed from.
constexpr size_t kFileSize = 64 << 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Declared ahead because the exit handler calls temp_dir(), which in turn registers that handler.
const std::string &temp_dir();

// The 64 MiB input must not pile up in /tmp run after run.
void remove_temp_dir()
{
    // The error_code overload reports failure without throwing; an exception leaving an exit
    // handler would terminate the process.
    std::error_code ec;
    std::filesystem::remove_all(temp_dir(), ec);
}

const std::string &temp_dir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/nxio_bench_XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        return std::string(tmpl);
    }();
    // Registered after dir is built: exit work runs in reverse order, so the handler still finds
    // the string alive. Being a static, it is registered once however often temp_dir() is called.
    static const bool registered = std::atexit(remove_temp_dir) == 0;
    (void)registered;
    return dir;
}

// A file of kFileSize bytes, written once.
const std::string &input_file()
{
    static const std::string path = [] {
        std::string p = temp_dir() + "/in.bin";
        std::vector<uint8_t> data(kFileSize);
        uint32_t x = 1;
        for (auto &b : data) {
            // A linear congruential step modulo 2^32 from a fixed seed, so every run reads the
            // same bytes. The top byte is taken because the low bits repeat with short periods.
            // The first step gives x = 1015568748, hence the byte 60.
            x = x * 1664525u + 1013904223u;
            b = (uint8_t)(x >> 24);
        }
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size())
            abort();
        close(fd);
        return p;
    }();
    return path;
}

void plain_read(const std::string &path, std::vector<uint8_t> &buf)
{
    const int fd = open(path.c_str(), O_RDONLY);
    while (read(fd, buf.data(), buf.size()) > 0)
        benchmark::ClobberMemory();
    close(fd);
}

void nxio_read_all(const std::string &path, std::vector<uint8_t> &buf)
{
    NXIOContext *s = nullptr;
    if (nxio_open(&s, path.c_str(), NXIO_FLAG_READ) < 0)
        abort();
    while (nxio_read(s, buf.data(), (int)buf.size()) > 0)
        benchmark::ClobberMemory();
    nxio_close(s);
}

void plain_write(const std::string &path, const std::vector<uint8_t> &buf)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    for (size_t done = 0; done < kFileSize; done += buf.size())
        if (write(fd, buf.data(), buf.size()) != (ssize_t)buf.size())
            abort();
    close(fd);
}

void nxio_write_all(const std::string &path, const std::vector<uint8_t> &buf)
{
    NXIOContext *s = nullptr;
    if (nxio_open(&s, path.c_str(), NXIO_FLAG_WRITE) < 0)
        abort();
    for (size_t done = 0; done < kFileSize; done += buf.size())
        nxio_write(s, buf.data(), (int)buf.size());
    // The close falls inside the caller's timed span, and a negative result from it aborts the
    // benchmark.
    if (nxio_close(s) < 0)
        abort();
}

void BM_read(benchmark::State &state)
{
    // Fetched before the loop, so that generating the file is not timed.
    const std::string &path = input_file();
    std::vector<uint8_t> buf(state.range(0));
    double plain = 0, nxio = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        plain_read(path, buf);
        plain += seconds_since(t0);
        t0 = Clock::now();
        nxio_read_all(path, buf);
        const double t = seconds_since(t0);
        nxio += t;
        // Only the I/O-context time is reported as the iteration's time; the plain loop's time
        // goes into the ratio alone. With 20 ms plain and 25 ms here, "vs_plain" is 0.8.
        state.SetIterationTime(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
    state.counters["vs_plain"] = plain / nxio;
}

void BM_write(benchmark::State &state)
{
    const std::string plain_path = temp_dir() + "/plain.bin";
    const std::string nxio_path = temp_dir() + "/nxio.bin";
    std::vector<uint8_t> buf(state.range(0), 0x5a);
    double plain = 0, nxio = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        plain_write(plain_path, buf);
        plain += seconds_since(t0);
        t0 = Clock::now();
        nxio_write_all(nxio_path, buf);
        const double t = seconds_since(t0);
        nxio += t;
        state.SetIterationTime(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
    state.counters["vs_plain"] = plain / nxio;
    // Removed after each run, so the next buffer size starts without these files; the directory
    // stays until exit.
    unlink(plain_path.c_str());
    unlink(nxio_path.c_str());
}

}  // namespace

// Chunk sizes: small demuxer-style reads, the buffer size, and large reads.
BENCHMARK(BM_read)->Arg(4096)->Arg(32768)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
// UseManualTime makes the library take the durations given to SetIterationTime; otherwise the
// plain loop would count too.
BENCHMARK(BM_write)->Arg(4096)->Arg(32768)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

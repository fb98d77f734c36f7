// Reading every packet of a large MP4 (a video and an audio track in
// interleaved chunks) through the demuxer, against a plain read() loop over
// the same file in the same iteration. The counter "vs_plain" is plain time
// / demuxer time (1.0 = as fast).
// g++ 12 at -O3 reports byte-vector growth in the box builder as overflows
// that cannot happen; the benchmark build is the only one at -O3.
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/libnxformat/demux_all.h"
#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "tests/libnxformat/mov_builder.h"

namespace {

using namespace movbuild;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 600;
constexpr int kVideoPerChunk = 12;  // 0.5 s at 24 frames per second
constexpr int kAudioPerChunk = 24;  // about 0.5 s of 1024-sample frames at 48 kHz

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Writes the movie once: mdat first (chunks alternate video and audio),
// moov at the end. Sample sizes vary so that the size table is real.
const std::string &input_file()
{
    static const std::string path = [] {
        char tmpl[] = "/tmp/mov_bench_XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        const std::string p = std::string(tmpl) + "/big.mp4";
        // The file is large: leave nothing behind. The name is constructed
        // before the handler is registered, so it outlives the handler.
        static std::string dir;
        dir = tmpl;
        std::atexit([] {
            unlink((dir + "/big.mp4").c_str());
            rmdir(dir.c_str());
        });
        const int chunks = kSeconds * 2;
        Table video, audio;
        Bytes media;
        const Bytes head = ftyp("isom");
        uint32_t x = 1;
        auto next = [&x] { return x = x * 1664525u + 1013904223u; };
        size_t pos = head.size() + 16; // 64-bit mdat header
        for (int c = 0; c < chunks; c++) {
            video.chunks.push_back(static_cast<uint32_t>(pos));
            for (int i = 0; i < kVideoPerChunk; i++) {
                const uint32_t size = 2000 + next() % 6000;
                video.sizes.push_back(size);
                media.insert(media.end(), size, static_cast<uint8_t>(next() >> 24));
                pos += size;
            }
            audio.chunks.push_back(static_cast<uint32_t>(pos));
            for (int i = 0; i < kAudioPerChunk; i++) {
                const uint32_t size = 300 + next() % 200;
                audio.sizes.push_back(size);
                media.insert(media.end(), size, static_cast<uint8_t>(next() >> 24));
                pos += size;
            }
        }
        video.stts = {{static_cast<uint32_t>(video.sizes.size()), 1000}};
        video.stsc = {{1, kVideoPerChunk, 1}};
        audio.stts = {{static_cast<uint32_t>(audio.sizes.size()), 1024}};
        audio.stsc = {{1, kAudioPerChunk, 1}};
        Bytes mdat;
        put32(mdat, 1);
        put_tag(mdat, "mdat");
        put32(mdat, 0);
        put32(mdat, static_cast<uint32_t>(media.size() + 16));
        const Bytes moov = box(
            "moov", cat({mvhd(1000, kSeconds * 1000),
                         trak(1, "vide", 24000, kSeconds * 24000, video),
                         trak(2, "soun", 48000, static_cast<uint32_t>(audio.sizes.size()) * 1024,
                              audio)}));
        const Bytes file = cat({head, mdat, media, moov});
        const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
            abort();
        close(fd);
        return p;
    }();
    return path;
}

void plain_read(const std::string &path, std::vector<uint8_t> &buf)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        abort();
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
}

void BM_MovReadAllPackets(benchmark::State &state)
{
    const std::string &path = input_file();
    std::vector<uint8_t> buf(1 << 16);
    double demux_time = 0, plain_time = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bytes = demux_all(path, &kr_mov_demuxer);
        demux_time += seconds_since(t0);
        t0 = Clock::now();
        plain_read(path, buf);
        plain_time += seconds_since(t0);
    }
    state.SetBytesProcessed(bytes * state.iterations());
    state.counters["MB/s"] = static_cast<double>(bytes) * state.iterations() / demux_time / 1e6;
    state.counters["plain_MB/s"] =
        static_cast<double>(bytes) * state.iterations() / plain_time / 1e6;
    state.counters["vs_plain"] = plain_time / demux_time;
}
BENCHMARK(BM_MovReadAllPackets)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

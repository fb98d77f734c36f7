// The choice of the next track's sample as the track count grows: a movie of
// N tracks of 16-bit PCM whose samples lie track after track (each track's
// chunks together, the index first), read through a pipe, where the choice
// follows the file's order. The file's bytes are the same for every N; a
// chunk is a packet or more, so that packets grow in number as chunks
// shrink. The counter "ns/packet" should stay flat from a few tracks to
// hundreds: the choice among 65 or more tracks is a heap's, not a look at
// every track.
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
#include <map>
#include <string>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "tests/libnxformat/mov_frag_builder.h"

namespace {

using namespace movbuild;

// Every file holds this many samples over all its tracks.
constexpr uint32_t kSamples = 1 << 18;
constexpr uint32_t kChunks = 8;

const std::string &input_file(uint32_t tracks)
{
    static std::map<uint32_t, std::string> paths;
    std::string &path = paths[tracks];
    if (!path.empty())
        return path;
    char tmpl[] = "/tmp/mov_track_order_XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    path = std::string(tmpl) + "/in.mov";
    static std::map<uint32_t, std::string> dirs;
    dirs[tracks] = tmpl;
    const Bytes file = pcm_track_after_track(tracks, kChunks, kSamples / tracks / kChunks);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
        abort();
    close(fd);
    std::atexit([] {
        for (auto &[n, dir] : dirs) {
            unlink((dir + "/in.mov").c_str());
            rmdir(dir.c_str());
        }
        dirs.clear();
    });
    return path;
}

// Reads every packet through the pipe protocol, which cannot seek.
int64_t packets_through_pipe(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        abort();
    NXFormatContext *s = nullptr;
    if (nx_format_open_input(&s, ("pipe:" + std::to_string(fd)).c_str(), &kr_mov_demuxer,
                             nullptr) < 0)
        abort();
    NXPacket *pkt = nx_packet_create();
    int64_t packets = 0;
    while (nx_read_frame(s, pkt) >= 0) {
        packets++;
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&s);
    close(fd);
    return packets;
}

void BM_MovTrackAfterTrackThroughPipe(benchmark::State &state)
{
    const std::string &path = input_file(static_cast<uint32_t>(state.range(0)));
    int64_t packets = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        packets += packets_through_pipe(path);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["packets"] = static_cast<double>(packets) / state.iterations();
    state.counters["ns/packet"] = seconds * 1e9 / static_cast<double>(packets);
}
BENCHMARK(BM_MovTrackAfterTrackThroughPipe)
    ->Arg(4)
    ->Arg(64)
    ->Arg(65)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

// Reading every packet of a large Matroska file (an H.264 and an MP3 track,
// the test file joined to itself by mkvmerge until it is some hundreds of
// MB) through the demuxer, against GStreamer's matroskademux feeding
// fakesinks over the same file in the same iteration. The counter "vs_gst"
// is GStreamer's time / the demuxer's time (above 1.0 = faster).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench/libnxformat/demux_all.h"
#include "libnxformat/demux.h"
#include "libnxformat/matroskadec.h"

namespace {

using Clock = std::chrono::steady_clock;

// 90 KB doubled 13 times: about 750 MB.
constexpr int kDoublings = 13;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool run(const std::string &cmd) { return std::system(cmd.c_str()) == 0; }

// Joins the file to itself with mkvmerge's append, once per doubling.
const std::string &input_file()
{
    static const std::string path = [] {
        char tmpl[] = "/tmp/matroska_bench_XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        static std::string dir;
        dir = tmpl;
        std::atexit([] { run("rm -rf '" + dir + "'"); });
        std::string cur = std::string(KORVID_SOURCE_DIR) + "/tests/data/h264-mp3-chapters.mkv";
        for (int i = 0; i < kDoublings; i++) {
            const std::string next = dir + "/join" + std::to_string(i) + ".mkv";
            if (!run("mkvmerge -q --no-chapters -o '" + next + "' '" + cur + "' + '" + cur + "'"))
                abort();
            if (i > 0)
                unlink(cur.c_str());
            cur = next;
        }
        return cur;
    }();
    return path;
}

// A queue per pad: with one streaming thread, a sink waiting for the other
// to preroll would stall the pipeline.
void gst_demux(const std::string &path)
{
    if (!run("gst-launch-1.0 -q filesrc location='" + path +
             "' ! matroskademux name=d d.video_0 ! queue ! fakesink sync=false d.audio_0 ! queue ! fakesink sync=false"))
        abort();
}

void BM_MatroskaReadAllPackets(benchmark::State &state)
{
    if (!run("command -v mkvmerge >/dev/null && command -v gst-launch-1.0 >/dev/null")) {
        state.SkipWithError("mkvmerge and gst-launch-1.0 are needed");
        return;
    }
    const std::string &path = input_file();
    double demux_time = 0, gst_time = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bytes = demux_all(path, &kr_matroska_demuxer);
        demux_time += seconds_since(t0);
        t0 = Clock::now();
        gst_demux(path);
        gst_time += seconds_since(t0);
    }
    struct stat st {};
    stat(path.c_str(), &st);
    state.SetBytesProcessed(static_cast<int64_t>(st.st_size) * state.iterations());
    state.counters["MB/s"] = static_cast<double>(st.st_size) * state.iterations() / demux_time / 1e6;
    state.counters["payload_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["vs_gst"] = gst_time / demux_time;
}
BENCHMARK(BM_MatroskaReadAllPackets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

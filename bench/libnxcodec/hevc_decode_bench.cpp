// HEVC decoding of 1920x1080 clips made once by x265 (from a GStreamer
// test pattern; kept in the temporary folder) with wavefront entry points:
// a coded sequence of 120 pictures, 30 all-intra pictures without loop
// filters, and the coded sequence at 10 bits. Each clip is first checked to decode to the same
// pictures in libde265 and in korvid; until both agree every benchmark
// stops with an error saying so. BM_HevcDecodeVsDe265 decodes it
// single-threaded with both in the same iteration; "vs_de265" is
// libde265's time / ours (above 1.0 = korvid faster). BM_HevcDecodeThreads
// reports pictures per second of korvid with 8 frame threads and with 8
// slice (wavefront) threads, and of libde265 with 8 worker threads.
// BM_HevcDecodeVsPortable decodes a clip single-threaded with the CPU flags
// forced to 0 and as detected; "vs_portable" is the portable time / the
// detected one (the x86 speed-up).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "libnxutil/cpu.h"
#include "tests/libnxcodec/de265_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clips: 0 the coded sequence above, 1 all-intra (every picture an
// IDR, no loop filters), which times the CTU level and intra prediction,
// 2 the coded sequence at 10 bits.
struct ClipSpec {
    const char *stem; // in the temporary folder
    int frames;
    const char *x265_options;
};
constexpr int kClipCount = 3;
constexpr ClipSpec kClips[kClipCount] = {
    {"/tmp/korvid-bench-hevc-1080p", 120, "--preset fast --bitrate 6000 --wpp"},
    {"/tmp/korvid-bench-hevc-1080p-intra", 30,
     "--preset fast --keyint 1 --no-deblock --no-sao --bitrate 20000 --wpp"},
    {"/tmp/korvid-bench-hevc-1080p-10bit", 120,
     "--input-depth 8 --output-depth 10 --profile main10 --preset fast --bitrate 6000 --wpp"},
};

struct Clip {
    de265::Packets packets;
    std::string problem; // empty when usable
};

// Made once: GStreamer's test pattern as raw 4:2:0, then x265.
std::vector<uint8_t> make_stream(const ClipSpec &spec)
{
    const std::string dir = spec.stem;
    const std::string out = dir + ".hevc";
    std::ifstream probe(out, std::ios::binary);
    if (!probe.good()) {
        const std::string cmd =
            "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(spec.frames) +
            " pattern=zone-plate kx2=20 ky2=20 kt=1 ! video/x-raw,format=I420,width=1920,"
            "height=1080,framerate=30/1 ! filesink location=" + dir + ".yuv >/dev/null 2>&1 && "
            "x265 --input " + dir + ".yuv --input-res 1920x1080 --fps 30 " + spec.x265_options +
            " --no-info -o " + out + ".part >/dev/null 2>&1 && mv " + out + ".part " + out +
            " && rm -f " + dir + ".yuv";
        if (std::system(cmd.c_str()) != 0)
            return {};
    }
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

Clip load_clip(const ClipSpec &spec)
{
    Clip k;
    k.packets = de265::access_units(make_stream(spec));
    if (k.packets.empty()) {
        k.problem = "no clip: gst-launch-1.0 (videotestsrc) and x265 are needed";
        return k;
    }
    std::vector<de265::Planes> ref, ours;
    de265::reference_decode(k.packets, 0, &ref);
    de265::korvid_decode(k.packets, 1, nullptr, &ours);
    if (ours.size() != (size_t)spec.frames || !de265::same_pictures(ours, ref))
        k.problem = "korvid and libde265 give different pictures: no timing";
    return k;
}

const Clip &clip(int which)
{
    static const Clip clips[kClipCount] = {load_clip(kClips[0]), load_clip(kClips[1]),
                                           load_clip(kClips[2])};
    return clips[which];
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Argument: the clip (0 coded sequence, 1 all-intra, 2 coded 10-bit).
void BM_HevcDecodeVsDe265(benchmark::State &state)
{
    const int which = (int)state.range(0);
    const Clip &c = clip(which);
    const int frames = kClips[which].frames;
    if (!c.problem.empty()) {
        state.SkipWithError(c.problem.c_str());
        return;
    }
    double theirs = 0, ours = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(de265::reference_decode(c.packets, 0, nullptr));
        theirs += seconds_since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(de265::korvid_decode(c.packets, 1, nullptr, nullptr));
        ours += seconds_since(t0);
    }
    state.counters["vs_de265"] = ours > 0 ? theirs / ours : 0;
    state.counters["korvid_fps"] = ours > 0 ? frames * (double)state.iterations() / ours : 0;
    state.counters["de265_fps"] = theirs > 0 ? frames * (double)state.iterations() / theirs : 0;
}
BENCHMARK(BM_HevcDecodeVsDe265)->ArgName("clip")->Arg(0)->Arg(1)->Arg(2)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Argument: the clip, as above.
void BM_HevcDecodeVsPortable(benchmark::State &state)
{
    const int which = (int)state.range(0);
    const Clip &c = clip(which);
    const int frames = kClips[which].frames;
    if (!c.problem.empty()) {
        state.SkipWithError(c.problem.c_str());
        return;
    }
    const int detected = nx_get_cpu_flags();
    double portable = 0, simd = 0;
    for (auto _ : state) {
        nx_force_cpu_flags(0);
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(de265::korvid_decode(c.packets, 1, nullptr, nullptr));
        portable += seconds_since(t0);
        nx_force_cpu_flags(detected);
        t0 = Clock::now();
        benchmark::DoNotOptimize(de265::korvid_decode(c.packets, 1, nullptr, nullptr));
        simd += seconds_since(t0);
    }
    state.counters["vs_portable"] = simd > 0 ? portable / simd : 0;
    state.counters["korvid_fps"] = simd > 0 ? frames * (double)state.iterations() / simd : 0;
    state.counters["portable_fps"] =
        portable > 0 ? frames * (double)state.iterations() / portable : 0;
}
BENCHMARK(BM_HevcDecodeVsPortable)->ArgName("clip")->Arg(0)->Arg(2)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// First argument: 0 korvid frame threads, 1 korvid slice (wavefront)
// threads, 2 libde265; second: the clip (0 coded sequence, 1 all-intra).
void BM_HevcDecodeThreads(benchmark::State &state)
{
    const int which = (int)state.range(1);
    const Clip &c = clip(which);
    const int frames = kClips[which].frames;
    if (!c.problem.empty()) {
        state.SkipWithError(c.problem.c_str());
        return;
    }
    const int kind = (int)state.range(0);
    state.SetLabel(kind == 0 ? "korvid frame" : kind == 1 ? "korvid slice" : "libde265");
    double total = 0;
    int pictures = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        pictures = kind == 2 ? de265::reference_decode(c.packets, 8, nullptr)
                             : de265::korvid_decode(c.packets, 8, kind ? "slice" : "frame", nullptr);
        total += seconds_since(t0);
    }
    if (pictures < frames - 2)
        state.SkipWithError("picture count");
    state.counters["fps"] = total > 0 ? frames * (double)state.iterations() / total : 0;
}
BENCHMARK(BM_HevcDecodeThreads)
    ->ArgNames({"kind", "intra"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

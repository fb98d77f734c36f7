// HEVC decoding of 1920x1080 clips made once by x265 (from a GStreamer
// test pattern; kept in the temporary folder) with wavefront entry points:
// a coded sequence of 120 pictures (8 and 10 bits), 60-picture panning
// sequences at QP 27 in 8 and 10 bits, 30 all-intra pictures without
// loop filters, and 60 pictures of a moving zone plate at CRF 18 (about
// 43 Mb/s). Each clip is first checked to decode to the same pictures in
// libde265 and in korvid; until both agree every benchmark stops with an
// error saying so. BM_HevcDecodeVsDe265 decodes it
// single-threaded with both in the same iteration; "vs_de265" is
// libde265's time / ours (above 1.0 = korvid faster), "vs_de265_scalar"
// the same against libde265 limited to its portable kernels. BM_HevcDecodeThreads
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
#include <vector>

#include "libnxutil/cpu.h"
#include "tests/libnxcodec/hevc/de265_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clips: 0 the coded sequence above, 1 all-intra (every picture an
// IDR, no loop filters), which times the CTU level and intra prediction;
// 2 and 3 the pattern panning 4 samples a picture, x265 medium at QP 27,
// in 8 and 10 bits; 4 the coded sequence at 10 bits; 5 dense detail at a
// high rate (x265 fast at CRF 18, no wavefront entry points): the rings
// also tighten from picture to picture, so that little predicts well.
struct ClipSpec {
    const char *stem; // in the temporary folder
    int frames;
    const char *x265_options;
    int pan; // samples per picture
    const char *motion = ""; // more zone-plate terms
};
constexpr ClipSpec kClips[] = {
    {"/tmp/korvid-bench-hevc-1080p", 120, "--preset fast --bitrate 6000 --wpp", 0},
    {"/tmp/korvid-bench-hevc-1080p-intra", 30,
     "--preset fast --keyint 1 --no-deblock --no-sao --bitrate 20000 --wpp", 0},
    {"/tmp/korvid-bench-hevc-1080p-pan8", 60, "--preset medium --qp 27 --wpp", 4},
    {"/tmp/korvid-bench-hevc-1080p-pan10", 60,
     "--preset medium --qp 27 --wpp --output-depth 10 --profile main10", 4},
    {"/tmp/korvid-bench-hevc-1080p-10bit", 120,
     "--input-depth 8 --output-depth 10 --profile main10 --preset fast --bitrate 6000 --wpp", 0},
    {"/tmp/korvid-bench-hevc-1080p-crf18-moving", 60, "--preset fast --crf 18", 0,
     " kxt=2 kyt=2"},
};
constexpr int kClipCount = (int)(sizeof(kClips) / sizeof(kClips[0]));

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
            " pattern=zone-plate kx2=20 ky2=20 kt=1" + spec.motion + " horizontal-speed=" +
            std::to_string(spec.pan) + " ! video/x-raw,format=I420,width=1920,"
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
    static std::vector<Clip> clips(kClipCount);
    static std::vector<bool> loaded(kClipCount);
    if (!loaded[which]) {
        clips[which] = load_clip(kClips[which]);
        loaded[which] = true;
    }
    return clips[which];
}

// The clip, or null after marking the benchmark skipped with its problem.
const Clip *usable_clip(benchmark::State &state, int which)
{
    const Clip &c = clip(which);
    if (c.problem.empty())
        return &c;
    state.SkipWithError(c.problem.c_str());
    return nullptr;
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Argument: the clip (0 coded sequence, 1 all-intra, 2 and 3 the 8- and
// 10-bit pans, 4 the coded sequence at 10 bits, 5 CRF 18).
void BM_HevcDecodeVsDe265(benchmark::State &state)
{
    const int which = (int)state.range(0);
    const Clip *usable = usable_clip(state, which);
    if (!usable)
        return;
    const Clip &c = *usable;
    const int frames = kClips[which].frames;
    double theirs = 0, scalar = 0, ours = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(de265::reference_decode(c.packets, 0, nullptr));
        theirs += seconds_since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(de265::reference_decode(c.packets, 0, nullptr, true));
        scalar += seconds_since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(de265::korvid_decode(c.packets, 1, nullptr, nullptr));
        ours += seconds_since(t0);
    }
    state.counters["vs_de265"] = ours > 0 ? theirs / ours : 0;
    state.counters["vs_de265_scalar"] = ours > 0 ? scalar / ours : 0;
    state.counters["korvid_fps"] = ours > 0 ? frames * (double)state.iterations() / ours : 0;
    state.counters["de265_fps"] = theirs > 0 ? frames * (double)state.iterations() / theirs : 0;
}
BENCHMARK(BM_HevcDecodeVsDe265)->ArgName("clip")->DenseRange(0, kClipCount - 1)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Argument: the clip, as above.
void BM_HevcDecodeVsPortable(benchmark::State &state)
{
    const int which = (int)state.range(0);
    const Clip *usable = usable_clip(state, which);
    if (!usable)
        return;
    const Clip &c = *usable;
    const int frames = kClips[which].frames;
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
BENCHMARK(BM_HevcDecodeVsPortable)->ArgName("clip")->Arg(0)->Arg(2)->Arg(4)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// First argument: 0 korvid frame threads, 1 korvid slice (wavefront)
// threads, 2 libde265; second: the clip (as above).
void BM_HevcDecodeThreads(benchmark::State &state)
{
    const int which = (int)state.range(1);
    const Clip *usable = usable_clip(state, which);
    if (!usable)
        return;
    const Clip &c = *usable;
    const int frames = kClips[which].frames;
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
    ->ArgNames({"kind", "clip"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Args({2, 2})
    ->Args({0, 3})
    ->Args({1, 3})
    ->Args({2, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

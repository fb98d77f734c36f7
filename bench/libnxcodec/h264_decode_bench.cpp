// H.264 decoding of a 1920x1080 Constrained Baseline clip of 300 pictures
// (8 slices each) made by openh264's encoder. BM_H264DecodeVsOpenh264
// decodes it single-threaded with openh264's decoder and with korvid's in
// the same iteration; the counter "vs_openh264" is openh264's time / ours
// (above 1.0 = korvid faster). The clip is first checked to decode to the
// same pictures in both. BM_H264DecodeThreads reports korvid's pictures
// per second with 8 frame threads and with 8 slice threads.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tests/libnxcodec/openh264_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080, kFrames = 300, kSlices = 8;

struct Clip {
    oh264::Packets packets;
    bool identical = false;
};

const Clip &clip()
{
    static const Clip c = [] {
        Clip k;
        k.packets = oh264::encode_stream(kW, kH, kFrames, kSlices, 8000000);
        std::vector<oh264::Planes> ref, ours;
        oh264::reference_decode(k.packets, &ref);
        oh264::korvid_decode(k.packets, 1, nullptr, &ours);
        k.identical = ref.size() == (size_t)kFrames && ours == ref;
        return k;
    }();
    return c;
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_H264DecodeVsOpenh264(benchmark::State &state)
{
    const Clip &c = clip();
    if (!c.identical) {
        state.SkipWithError("the decoders disagree on the clip");
        return;
    }
    double theirs = 0, ours = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(oh264::reference_decode(c.packets, nullptr));
        theirs += seconds_since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(oh264::korvid_decode(c.packets, 1, nullptr, nullptr));
        ours += seconds_since(t0);
    }
    state.counters["vs_openh264"] = ours > 0 ? theirs / ours : 0;
    state.counters["korvid_fps"] =
        benchmark::Counter(ours > 0 ? kFrames * (double)state.iterations() / ours : 0);
    state.counters["openh264_fps"] =
        benchmark::Counter(theirs > 0 ? kFrames * (double)state.iterations() / theirs : 0);
}
BENCHMARK(BM_H264DecodeVsOpenh264)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_H264DecodeThreads(benchmark::State &state)
{
    const Clip &c = clip();
    const char *type = state.range(0) ? "slice" : "frame";
    state.SetLabel(type);
    double total = 0;
    int pictures = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        pictures = oh264::korvid_decode(c.packets, 8, type, nullptr);
        total += seconds_since(t0);
    }
    if (pictures != kFrames)
        state.SkipWithError("picture count");
    state.counters["fps"] = total > 0 ? kFrames * (double)state.iterations() / total : 0;
}
BENCHMARK(BM_H264DecodeThreads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

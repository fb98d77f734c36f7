// The whole resampler (stereo fltp, 44.1 -> 48 kHz, 10 s, one thread)
// against libsoxr's HQ setting on the same input in the same run. The
// counter "x_soxr" is libsoxr's time divided by ours (above 1: faster).
// "sharp" is the setting whose quality matches libsoxr HQ (see the quality
// tests); "defaults" is the context's default filter, shown for its speed.
#include <benchmark/benchmark.h>

#include <soxr.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include "bench/support/timing.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/opt.h"
#include "libpxresample/pxresample.h"

namespace {

constexpr int kIn = 44100, kOut = 48000, kLen = 10 * kIn, kBlock = 1024;

// One warm-up call, then the fastest of three.
double seconds_per_call(const std::function<void()> &f)
{
    f();
    return bench::best_seconds(f, 3);
}

struct Input {
    std::vector<float> l = std::vector<float>(kLen), r = std::vector<float>(kLen);
    std::vector<float> interleaved = std::vector<float>(2 * size_t(kLen));
    Input()
    {
        for (int i = 0; i < kLen; i++) {
            l[size_t(i)] = float(0.5 * std::sin(i * 0.0713) + 0.2 * std::sin(i * 1.3));
            r[size_t(i)] = float(0.5 * std::sin(i * 0.0371) + 0.2 * std::sin(i * 2.1));
            interleaved[2 * size_t(i)] = l[size_t(i)];
            interleaved[2 * size_t(i) + 1] = r[size_t(i)];
        }
    }
};

const Input &input()
{
    static const Input in;
    return in;
}

// One stream through pxr_convert in blocks, flushed; returns the samples out.
size_t run_pxr(const char *opts)
{
    NXChannelLayout st{};
    nx_channel_layout_from_mask(&st, NX_CH_LAYOUT_STEREO);
    PXResampler *s = nullptr;
    pxr_alloc_set_options(&s, &st, NX_SAMPLE_FMT_FLTP, kOut, &st, NX_SAMPLE_FMT_FLTP, kIn, 0,
                          nullptr);
    if (opts)
        nx_set_options_string(s, opts, "=", ":");
    pxr_init_context(s);
    static std::vector<float> ol(8192), or_(8192);
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(ol.data()), reinterpret_cast<uint8_t *>(or_.data())};
    size_t total = 0;
    const Input &in = input();
    for (int pos = 0; pos < kLen; pos += kBlock) {
        const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in.l.data() + pos),
                               reinterpret_cast<const uint8_t *>(in.r.data() + pos)};
        total += size_t(pxr_convert(s, op, 8192, ip, std::min(kBlock, kLen - pos)));
    }
    int n;
    while ((n = pxr_convert(s, op, 8192, nullptr, 0)) > 0)
        total += size_t(n);
    pxr_free_context(&s);
    return total;
}

size_t run_soxr()
{
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(kIn, kOut, 2, &err, nullptr, &q, &rt);
    static std::vector<float> out(2 * 8192);
    size_t total = 0, done = 0;
    const Input &in = input();
    for (int pos = 0; pos < kLen; pos += kBlock) {
        soxr_process(s, in.interleaved.data() + 2 * size_t(pos), size_t(std::min(kBlock, kLen - pos)),
                     nullptr, out.data(), 8192, &done);
        total += done;
    }
    do {
        soxr_process(s, nullptr, 0, nullptr, out.data(), 8192, &done);
        total += done;
    } while (done);
    soxr_delete(s);
    return total;
}

void compare(benchmark::State &state, const char *opts)
{
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        ours = seconds_per_call([&] { benchmark::DoNotOptimize(run_pxr(opts)); });
        theirs = seconds_per_call([] { benchmark::DoNotOptimize(run_soxr()); });
    }
    state.counters["pxr_ms"] = ours * 1e3;
    state.counters["soxr_hq_ms"] = theirs * 1e3;
    state.counters["x_soxr"] = theirs / ours;
}

void BM_StereoFltp44to48_Sharp(benchmark::State &state)
{
    compare(state, "filter_size=256:cutoff=0.95:kaiser_beta=14");
}
BENCHMARK(BM_StereoFltp44to48_Sharp)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StereoFltp44to48_Defaults(benchmark::State &state)
{
    compare(state, nullptr);
}
BENCHMARK(BM_StereoFltp44to48_Defaults)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// One SBR QMF frame of one channel: the 32-band analysis of 1024 samples and
// the 64-band synthesis of 2048, with the SBR kernels, the float vector
// kernels and the transforms of one x86 level against the portable ones
// ("vs_portable": how many times faster).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "bench/support/timing.h"
#include "libnxcodec/aac/sbr.h"
#include "libnxutil/cpu.h"
#include "libnxutil/float_dsp.h"
#include "libnxutil/mem.h"
#include "libnxutil/tx.h"
#include "bench/support/cpu_levels.h"

namespace {

using namespace bench_levels;


// Everything one level's banks run with, set up with its flags forced.
struct Banks {
    KRSBRDSPFuncs dsp{};
    NXFloatDSPContext *fdsp = nullptr;
    NXTXContext *ana = nullptr, *syn = nullptr;
    NXTXFunction ana_fn = nullptr, syn_fn = nullptr;

    explicit Banks(int flags)
    {
        nx_force_cpu_flags(flags);
        kr_sbrdsp_setup(&dsp);
        fdsp = nx_float_dsp_alloc(0);
        const float syn_scale = 1.0f / (64 * 32768.0f), ana_scale = -2.0f * 32768.0f;
        nx_tx_init(&syn, &syn_fn, NX_TX_MDCT_FLOAT, 1, 64, &syn_scale, 0);
        nx_tx_init(&ana, &ana_fn, NX_TX_MDCT_FLOAT, 1, 64, &ana_scale, 0);
        nx_force_cpu_flags(-1);
    }
    ~Banks()
    {
        nx_freep(&fdsp);
        nx_tx_uninit(&ana);
        nx_tx_uninit(&syn);
    }
    Banks(const Banks &) = delete;
    Banks &operator=(const Banks &) = delete;
    bool ok() const { return fdsp && ana && syn; }
};

// One channel's buffers, as the SBR context holds them.
struct Channel {
    alignas(32) float in[2048];
    alignas(32) float analysis[1312] = {};
    alignas(32) float synthesis[2304] = {};
    alignas(32) float W[2][32][32][2];
    alignas(32) float X[2][38][64];
    alignas(32) float scratch[5][64];
    int offset = 1152;

    Channel()
    {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> d(-16384.0f, 16384.0f);
        for (float &v : in)
            v = d(rng);
    }
    void frame(const Banks &b)
    {
        KRSBRDSPFuncs dsp = b.dsp;
        kr_sbr_qmf_analysis(b.fdsp, b.ana, b.ana_fn, &dsp, in, analysis, scratch[0], W, 0);
        // The low band into the synthesis input, the high band silent.
        for (int l = 0; l < 38; l++)
            for (int k = 0; k < 64; k++) {
                X[0][l][k] = k < 32 ? W[0][l & 31][k][0] : 0.0f;
                X[1][l][k] = k < 32 ? W[0][l & 31][k][1] : 0.0f;
            }
        kr_sbr_qmf_synthesis(b.syn, b.syn_fn, &dsp, b.fdsp, in, X, scratch, synthesis, &offset, 0);
        benchmark::DoNotOptimize(in);
    }
};

void BM_SbrQmfFrame(benchmark::State &state)
{
    const int flags = static_cast<int>(state.range(0));
    if ((nx_get_cpu_flags() & flags) != flags) {
        state.SkipWithError("CPU lacks the level");
        return;
    }
    Banks portable(0), tested(flags);
    if (!portable.ok() || !tested.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    auto ch = std::make_unique<Channel>();
    for (auto _ : state)
        ch->frame(tested);
    const double ref = bench::seconds_per_call([&] { ch->frame(portable); });
    const double fn = bench::seconds_per_call([&] { ch->frame(tested); });
    state.counters["vs_portable"] = fn > 0 ? ref / fn : 0;
}
BENCHMARK(BM_SbrQmfFrame)->ArgName("cpu_flags")->Arg(kSse2)->Arg(kSsse3)->Arg(kAvx)->Arg(kAvx2);

} // namespace

// The AAC encoder's parts: quantize_bands on one band at each x86 level
// against the portable kernel ("vs_portable": how many times faster), and
// the psychoacoustic analysis of one 1024-line channel (portable code; its
// time per call is the figure).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "libnxcodec/aac/aacencdsp.h"
#include "libnxcodec/aac/psy.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/codec_id.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/cpu.h"
#include "bench/support/cpu_levels.h"

namespace {

using namespace bench_levels;

// Name and CPU flags of each level under test. register_all crosses this table with four band
// sizes, so one more row here adds four benchmarks.
constexpr Level kLevels[] = {{"sse2", kSse2}, {"avx", kAvx}};

void BM_QuantizeBands(benchmark::State &state, Level level, int n)
{
    // All bits of the level must be present, not just some: the code below forces these flags on,
    // and running AVX code on a CPU without it would die on an illegal instruction.
    if ((nx_get_cpu_flags() & level.flags) != level.flags) {
        state.SkipWithError("CPU lacks this level");
        return;
    }
    KRAACEncDSPFuncs portable{}, tested{};
    // The set-up picks its kernels from the CPU flags in force when it runs, so the flags are
    // forced before each call. The override is global to the process; -1 lifts it again for what
    // runs later.
    nx_force_cpu_flags(0);
    kr_aac_enc_dsp_setup(&portable);
    nx_force_cpu_flags(level.flags);
    kr_aac_enc_dsp_setup(&tested);
    nx_force_cpu_flags(-1);

    // Room for the largest n that is registered, 96, aligned to the 32 bytes of an AVX register.
    alignas(32) float in[96], scaled[96];
    alignas(32) int out[96];
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-50.0f, 50.0f);
    for (int i = 0; i < 96; i++) {
        in[i] = d(rng);
        // This is |x| to the power 3/4, the AAC quantizer's companding, made from two square
        // roots: for x = 16, sqrt(16 * 4) = 8.
        scaled[i] = std::sqrt(std::fabs(in[i]) * std::sqrt(std::fabs(in[i])));
    }
    auto run = [&](const KRAACEncDSPFuncs &f) {
        return [&] {
            for (int k = 0; k < 64; k++)
                f.quantize_bands(out, in, scaled, n, 1, 4, 1.3f, 0.4054f);
            benchmark::DoNotOptimize(out);
        };
    };
    for (auto _ : state)
        run(tested)();
    // Both sides go through the same closure on the same input, so loop and call overhead weigh on
    // them equally.
    const double ref = bench::seconds_per_call(run(portable));
    const double fn = bench::seconds_per_call(run(tested));
    state.counters["vs_portable"] = ref / fn;
    // One item is one quantize_bands call, and a pass of run makes 64 of them.
    state.SetItemsProcessed(int64_t(state.iterations()) * 64);
}

void BM_PsyAnalysis(benchmark::State &state)
{
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    avctx->codec_id = NX_CODEC_ID_AAC;
    avctx->bit_rate = 128000;
    avctx->sample_rate = 44100;
    nx_channel_layout_default(&avctx->ch_layout, 2);
    // Row 4 is 44.1 kHz in AAC's table of sampling rates, so it has to agree with the sample_rate
    // set above. Long-window widths come first, short-window widths second.
    const uint8_t *bands[2] = {kr_aac_band_widths_1024[4], kr_aac_band_widths_128[4]};
    const int num_bands[2] = {kr_aac_band_count_1024[4], kr_aac_band_count_128[4]};
    const uint8_t groups[1] = {0};
    KRPsyContext ctx{};
    if (kr_psy_init(&ctx, avctx, 2, bands, num_bands, 1, groups) < 0) {
        state.SkipWithError("set-up failed");
        nx_codec_context_free(&avctx);
        return;
    }
    std::vector<float> coefs(1024);
    std::mt19937 rng(2);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (int i = 0; i < 1024; i++)
        coefs[size_t(i)] = d(rng) * 3000.0f / float(1 + i / 16);
    KRPsyWindowInfo wi{};
    wi.num_windows = 1;
    wi.grouping[0] = 1;
    for (auto _ : state) {
        // Set afresh in each pass, so that the analysis starts from the same bit reservoir figures
        // each time.
        ctx.bitres.bits = 1400;
        ctx.bitres.alloc = -1;
        kr_psy_model_analyze_channel(&ctx, 0, coefs.data(), &wi);
        benchmark::DoNotOptimize(ctx.ch[0].entropy);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    kr_psy_end(&ctx);
    nx_codec_context_free(&avctx);
}

void register_all()
{
    for (const Level &level : kLevels)
        for (int n : {4, 12, 32, 96})
            benchmark::RegisterBenchmark(
                (std::string("BM_QuantizeBands/") + level.name + "/" + std::to_string(n)).c_str(),
                BM_QuantizeBands, level, n);
    benchmark::RegisterBenchmark("BM_PsyAnalysis/1024", BM_PsyAnalysis);
}

// The comma expression runs register_all during static initialisation, before main can start the
// benchmarks; the 0 just gives the constant a value.
[[maybe_unused]] const int registered = (register_all(), 0);

} // namespace

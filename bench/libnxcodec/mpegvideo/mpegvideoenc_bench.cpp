// The video encoder core's kernels against their portable versions in the
// same run: block comparison metrics, the quantisers and the dequantisers.
// Each table is filled with the CPU flags forced to the level; "vs_portable"
// is how many times faster the level's member runs than the portable one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "bench/support/timing.h"
#include "libnxcodec/dsp/me_cmp.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/mpegvideo/unquantize.h"
#include "libnxutil/cpu.h"
#include "tests/libnxcodec/mpegvideo/enc_harness.h"
#include "bench/support/cpu_levels.h"

namespace {

using namespace bench_levels;

constexpr int kLevels[] = {kSse2, kSsse3};
const char *const kLevelNames[] = {"sse2", "ssse3"};

// Fills `table` at the forced flags (0: portable); false when the CPU lacks
// the level.
template <typename Fill>
bool fill_at(int flags, Fill fill)
{
    if ((nx_get_cpu_flags() & flags) != flags)
        return false;
    nx_force_cpu_flags(flags);
    fill();
    nx_force_cpu_flags(-1);
    return true;
}

// Times the level's call in the benchmark loop and the portable one beside
// it; a level whose member is the portable one is reported as such.
template <typename Call>
void compare(benchmark::State &state, bool same, Call portable, Call tested)
{
    if (same) {
        state.SkipWithError("no member of its own at this level");
        return;
    }
    for (auto _ : state)
        tested();
    state.counters["vs_portable"] =
        bench::seconds_per_call(portable) / bench::seconds_per_call(tested);
    state.SetLabel(kLevelNames[state.range(0)]);
}

struct Pixels {
    alignas(64) uint8_t a[32 * 64];
    alignas(64) uint8_t b[32 * 64];
    Pixels()
    {
        std::mt19937 rng(1);
        for (int i = 0; i < 32 * 64; i++) {
            a[i] = uint8_t(rng());
            b[i] = uint8_t(a[i] + rng() % 16 - 8);
        }
    }
};

// Args: level, metric row (0 sad, 1 sse, 2 satd, 8 vsad, 10 nsse, 16
// diagonal half-pel SAD), width index (0 16 wide, 1 8 wide).
void BM_metric(benchmark::State &state)
{
    const int level = int(state.range(0)), row = int(state.range(1)), w = int(state.range(2));
    KRMECmpFuncs portable, simd;
    fill_at(0, [&] { kr_me_cmp_setup(&portable, nullptr); });
    if (!fill_at(kLevels[level], [&] { kr_me_cmp_setup(&simd, nullptr); })) {
        state.SkipWithError("CPU level not available");
        return;
    }
    auto pick = [&](const KRMECmpFuncs &t) -> KRCmpFunc {
        switch (row) {
        case 0: return t.sad[w];
        case 1: return t.sse[w];
        case 2: return t.satd[w];
        case 8: return t.vsad[w];
        case 10: return t.nsse[w];
        default: return t.sad_hpel[w][3];
        }
    };
    const KRCmpFunc ref = pick(portable), fn = pick(simd);
    static Pixels px;
    const int h = w ? 8 : 16;
    compare(state, ref == fn,
            std::function<void()>([&] { benchmark::DoNotOptimize(ref(nullptr, px.a, px.b, 64, h)); }),
            std::function<void()>([&] { benchmark::DoNotOptimize(fn(nullptr, px.a, px.b, 64, h)); }));
}
BENCHMARK(BM_metric)
    ->ArgNames({"level", "metric", "narrow"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 8, 10, 16}, {0, 1}});

// Args: level, intra.
void BM_quantize(benchmark::State &state)
{
    const int level = int(state.range(0));
    mpv_harness::Encoder e;
    if (e.open() < 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    KRMPVEncContext *s = &e.m->s;
    const uint8_t *perm = s->c.idsp.scan_permutation;
    for (int i = 0; i < 64; i++)
        s->c.intra_matrix[perm[i]] = s->c.chroma_intra_matrix[perm[i]] = (uint16_t)(16 + i);
    kr_convert_matrix(s, s->q_intra_matrix, s->q_intra_matrix16, s->c.intra_matrix,
                      s->intra_quant_bias, 1, 31, 1);
    kr_set_qscale(&s->c, 4);
    s->c.mb_intra = 1;
    KRDctQuantizeFunc fn = kr_mpv_dct_quantize;
    if (!fill_at(kLevels[level], [&] { kr_mpv_dct_encode_init(s); })) {
        state.SkipWithError("CPU level not available");
        return;
    }
    fn = s->dct_quantize;
    std::mt19937 rng(1);
    alignas(32) int16_t src[64], work[64];
    for (int16_t &v : src)
        v = int16_t(128 + rng() % 64 - 32);
    int overflow;
    compare(state, fn == kr_mpv_dct_quantize,
            std::function<void()>([&] {
                std::memcpy(work, src, sizeof work);
                benchmark::DoNotOptimize(kr_mpv_dct_quantize(s, work, 0, 4, &overflow));
            }),
            std::function<void()>([&] {
                std::memcpy(work, src, sizeof work);
                benchmark::DoNotOptimize(fn(s, work, 0, 4, &overflow));
            }));
}
BENCHMARK(BM_quantize)->ArgNames({"level"})->DenseRange(0, 1);

// Args: level, slot (0 MPEG-1 intra, 1 MPEG-1 inter, 3 MPEG-2 inter, 4 H.263 intra,
// 5 H.263 inter).
void BM_dequantize(benchmark::State &state)
{
    const int level = int(state.range(0)), slot = int(state.range(1));
    KRMPVDequantFuncs portable, simd;
    fill_at(0, [&] { kr_mpv_dequant_setup(&portable, 1); });
    if (!fill_at(kLevels[level], [&] { kr_mpv_dequant_setup(&simd, 1); })) {
        state.SkipWithError("CPU level not available");
        return;
    }
    auto pick = [&](const KRMPVDequantFuncs &t) {
        const KRDequantFunc all[] = {t.mpeg1_intra, t.mpeg1_inter, t.mpeg2_intra,
                                     t.mpeg2_inter, t.h263_intra,  t.h263_inter};
        return all[slot];
    };
    const KRDequantFunc ref = pick(portable), fn = pick(simd);
    static KRMPVContext s;
    uint8_t identity[64];
    for (int i = 0; i < 64; i++) {
        identity[i] = uint8_t(i);
        s.intra_matrix[i] = s.inter_matrix[i] = 16;
    }
    kr_init_scantable(identity, &s.intra_scantable, kr_zigzag_direct);
    kr_init_scantable(identity, &s.inter_scantable, kr_zigzag_direct);
    s.y_dc_scale = s.c_dc_scale = 8;
    s.block_last_index[0] = 20;
    alignas(16) int16_t src[64] = {}, work[64];
    for (int i = 0; i <= 20; i++)
        src[kr_zigzag_direct[i]] = int16_t(i % 3 - 1);
    compare(state, ref == fn,
            std::function<void()>([&] {
                std::memcpy(work, src, sizeof work);
                ref(&s, work, 0, 5);
                benchmark::DoNotOptimize(work);
            }),
            std::function<void()>([&] {
                std::memcpy(work, src, sizeof work);
                fn(&s, work, 0, 5);
                benchmark::DoNotOptimize(work);
            }));
}
BENCHMARK(BM_dequantize)->ArgNames({"level", "slot"})->ArgsProduct({{0, 1}, {0, 1, 3, 4, 5}});

} // namespace

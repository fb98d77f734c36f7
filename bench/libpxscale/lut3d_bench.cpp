// The colour lookup: building the 65^3 table (and the dynamic form's
// tables) in ms, and applying it to a 1080p rgba64le frame in ms, beside
// zimg doing the same BT.709 -> BT.2020 linear conversion on 16-bit planes
// ("ours_over_zimg_c", "ours_over_zimg_avx2").
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/support/timing.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixfmt.h"
#include "libpxscale/lut3d.h"
#include "libpxscale/pxscale.h"
#include "tests/libpxscale/colour_props.h"
#include "tests/libpxscale/zimg_gamut.h"

namespace {

// Times the two halves of the colour lookup separately: filling a table from colour parameters,
// and running a 1080p frame through a finished one. Both benchmarks take a params number, which
// bench_params turns into a mapping. The apply benchmark prepares its table and a gradient picture
// before the timed loop, then measures itself and zimg with the same helper on the same colour
// values to form the ratio counters.
constexpr int kW = 1920, kH = 1080;

using pxs_test::colour_props;
using pxs_test::map_params;

PXColorMapParams bench_params(int which)
{
    switch (which) {
    case 0:  // PQ mastered at 4000 cd/m^2 to a BT.709 display
        return map_params(colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_SMPTE2084, 0, 4000),
                          colour_props(NXCOL_PRI_BT709, NXCOL_TRC_BT709, 0, 203),
                          PXS_INTENT_PERCEPTUAL);
    case 1:  // linear BT.709 into BT.2020, all in gamut
        return map_params(colour_props(NXCOL_PRI_BT709, NXCOL_TRC_LINEAR, 0, 203),
                          colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_LINEAR, 0, 203),
                          PXS_INTENT_RELATIVE_COLORIMETRIC);
    default: {  // the same PQ source with HDR10+ scene values: dynamic form
        // Reuses case 0 and adds only the scene peak and average, so params 0 and 2 differ in
        // nothing but the scene values.
        PXColorMapParams p = bench_params(0);
        p.src.scene_peak = {1500, 1};
        p.src.scene_average = {120, 1};
        return p;
    }
    }
}

void BM_Lut3DBuild(benchmark::State &state)
{
    PXLut3D *lut = pxs_lut3d_create();
    const PXColorMapParams p = bench_params(int(state.range(0)));
    // One table object serves both iterations, so the second build refills a table that was
    // already built.
    for (auto _ : state) {
        if (pxs_lut3d_build(lut, NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64LE, &p) < 0)
            state.SkipWithError("build failed");
    }
    pxs_lut3d_destroy(&lut);
}
// The iteration count is fixed at two instead of being chosen by the library, and the time
// reported is wall-clock time.
BENCHMARK(BM_Lut3DBuild)
    ->ArgName("params")
    ->Arg(0)->Arg(1)->Arg(2)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Lut3DApply1080p(benchmark::State &state)
{
    PXLut3D *lut = pxs_lut3d_create();
    const PXColorMapParams p = bench_params(int(state.range(0)));
    if (!lut || pxs_lut3d_build(lut, NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64LE, &p) < 0) {
        pxs_lut3d_destroy(&lut);
        state.SkipWithError("build failed");
        return;
    }
    // Smooth content, as pictures are: neighbouring pixels share cells.
    std::vector<uint8_t> src(size_t(kW) * kH * 8), dst(src.size());
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            // Scales each ramp to the full 16-bit range: x = 960 gives 960 * 65535 / 1919 = 32784
            // (0x8010), stored below as bytes 0x10, 0x80. The largest product, 2998 * 65535, still
            // fits an int.
            const uint16_t v[4] = {uint16_t(x * 65535 / (kW - 1)), uint16_t(y * 65535 / (kH - 1)),
                                   uint16_t((x + y) * 65535 / (kW + kH - 2)), 0xffff};
            uint8_t *px = &src[(size_t(y) * kW + size_t(x)) * 8];
            for (int k = 0; k < 4; k++) {
                px[2 * k] = uint8_t(v[k]);
                px[2 * k + 1] = uint8_t(v[k] >> 8);
            }
        }
    auto run_ours = [&] {
        pxs_lut3d_apply(lut, src.data(), kW * 8, dst.data(), kW * 8, kW, kH);
        benchmark::DoNotOptimize(dst.data());
    };
    for (auto _ : state)
        run_ours();
    // Timed again outside the state loop so that our figure and zimg's come from the same timer.
    const double t_ours = bench::seconds_per_call(run_ours, 0.2);
    state.counters["ours_ms"] = t_ours * 1e3;
    zimg_gamut::LinearBt709ToBt2020 zimg_c(kW, kH, ZIMG_CPU_NONE);
    zimg_gamut::LinearBt709ToBt2020 zimg_avx2(kW, kH, ZIMG_CPU_X86_AVX2);
    zimg_gamut::Planes zin(kW, kH), zout(kW, kH);
    // If zimg cannot be set up, its counters are left out but ours_ms is still reported.
    if (zimg_c.ok() && zimg_avx2.ok() && zin.ok() && zout.ok()) {
        // Splits the three colour channels into planes and drops alpha; i counts pixels, so rows
        // are written without padding.
        for (int k = 0; k < 3; k++)
            for (size_t i = 0; i < size_t(kW) * kH; i++)
                zin.p[k][i] = uint16_t(src[8 * i + 2 * k] | src[8 * i + 2 * k + 1] << 8);
        const double t_c = bench::seconds_per_call([&] { zimg_c.run(zin, zout); }, 0.2);
        const double t_avx2 = bench::seconds_per_call([&] { zimg_avx2.run(zin, zout); }, 0.2);
        state.counters["zimg_c_ms"] = t_c * 1e3;
        state.counters["zimg_avx2_ms"] = t_avx2 * 1e3;
        state.counters["ours_over_zimg_c"] = t_ours / t_c;
        state.counters["ours_over_zimg_avx2"] = t_ours / t_avx2;
    }
    pxs_lut3d_destroy(&lut);
}
BENCHMARK(BM_Lut3DApply1080p)
    ->ArgName("params")
    ->Arg(1)->Arg(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

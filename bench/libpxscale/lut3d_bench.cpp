// The colour lookup: building the 65^3 table (and the dynamic form's
// tables) in ms, and applying it to a 1080p rgba64le frame in ms, beside
// zimg doing the same BT.709 -> BT.2020 linear conversion on 16-bit planes
// ("ours_over_zimg_c", "ours_over_zimg_avx2").
#include <benchmark/benchmark.h>
#include <zimg.h>

#include <vector>

#include "bench/support/timing.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixfmt.h"
#include "libpxscale/lut3d.h"
#include "libpxscale/pxscale.h"
#include "tests/libpxscale/colour_props.h"

namespace {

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
    for (auto _ : state) {
        if (pxs_lut3d_build(lut, NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64LE, &p) < 0)
            state.SkipWithError("build failed");
    }
    pxs_lut3d_destroy(&lut);
}
BENCHMARK(BM_Lut3DBuild)
    ->ArgName("params")
    ->Arg(0)->Arg(1)->Arg(2)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// zimg on three 16-bit planes, linear BT.709 -> BT.2020.
class ZimgGamut {
public:
    explicit ZimgGamut(zimg_cpu_type_e cpu)
    {
        zimg_image_format sf, df;
        zimg_image_format_default(&sf, ZIMG_API_VERSION);
        zimg_image_format_default(&df, ZIMG_API_VERSION);
        for (zimg_image_format *f : {&sf, &df}) {
            f->width = kW;
            f->height = kH;
            f->pixel_type = ZIMG_PIXEL_WORD;
            f->depth = 16;
            f->color_family = ZIMG_COLOR_RGB;
            f->matrix_coefficients = ZIMG_MATRIX_RGB;
            f->pixel_range = ZIMG_RANGE_FULL;
            f->transfer_characteristics = ZIMG_TRANSFER_LINEAR;
        }
        sf.color_primaries = ZIMG_PRIMARIES_BT709;
        df.color_primaries = ZIMG_PRIMARIES_BT2020;
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        params.dither_type = ZIMG_DITHER_NONE;
        params.cpu_type = cpu;
        graph_ = zimg_filter_graph_build(&sf, &df, &params);
        size_t tmp = 0;
        if (graph_ && zimg_filter_graph_get_tmp_size(graph_, &tmp) == ZIMG_ERROR_SUCCESS)
            tmp_ = nx_malloc(tmp ? tmp : 64);
        // zimg wants its planes aligned.
        for (int k = 0; k < 3; k++) {
            in_[k] = static_cast<uint16_t *>(nx_malloc_array(size_t(kW) * kH, 2));
            out_[k] = static_cast<uint16_t *>(nx_malloc_array(size_t(kW) * kH, 2));
            if (!in_[k] || !out_[k]) {
                nx_freep(&tmp_);
                return;
            }
            for (size_t i = 0; i < size_t(kW) * kH; i++)
                in_[k][i] = uint16_t(1000 + 9000 * k + i % 977);
        }
    }
    ~ZimgGamut()
    {
        zimg_filter_graph_free(graph_);
        nx_free(tmp_);
        for (int k = 0; k < 3; k++) {
            nx_free(in_[k]);
            nx_free(out_[k]);
        }
    }
    ZimgGamut(const ZimgGamut &) = delete;
    ZimgGamut &operator=(const ZimgGamut &) = delete;
    bool ok() const { return graph_ && tmp_; }
    void run()
    {
        zimg_image_buffer_const ib;
        zimg_image_buffer ob;
        ib.version = ob.version = ZIMG_API_VERSION;
        for (int p = 0; p < 4; p++) {
            ib.plane[p] = {p < 3 ? in_[p] : nullptr, p < 3 ? ptrdiff_t(2 * kW) : 0,
                           ZIMG_BUFFER_MAX};
            ob.plane[p] = {p < 3 ? out_[p] : nullptr, p < 3 ? ptrdiff_t(2 * kW) : 0,
                           ZIMG_BUFFER_MAX};
        }
        zimg_filter_graph_process(graph_, &ib, &ob, tmp_, nullptr, nullptr, nullptr, nullptr);
    }

private:
    zimg_filter_graph *graph_ = nullptr;
    void *tmp_ = nullptr;
    uint16_t *in_[3] = {}, *out_[3] = {};
};

void BM_Lut3DApply1080p(benchmark::State &state)
{
    PXLut3D *lut = pxs_lut3d_create();
    const PXColorMapParams p = bench_params(int(state.range(0)));
    if (!lut || pxs_lut3d_build(lut, NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64LE, &p) < 0) {
        pxs_lut3d_destroy(&lut);
        state.SkipWithError("build failed");
        return;
    }
    std::vector<uint8_t> src(size_t(kW) * kH * 8), dst(src.size());
    uint32_t x = 1;
    for (uint8_t &b : src) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    auto run_ours = [&] {
        pxs_lut3d_apply(lut, src.data(), kW * 8, dst.data(), kW * 8, kW, kH);
        benchmark::DoNotOptimize(dst.data());
    };
    for (auto _ : state)
        run_ours();
    const double t_ours = bench::seconds_per_call(run_ours, 0.2);
    state.counters["ours_ms"] = t_ours * 1e3;
    ZimgGamut zimg_c(ZIMG_CPU_NONE), zimg_avx2(ZIMG_CPU_X86_AVX2);
    if (zimg_c.ok() && zimg_avx2.ok()) {
        const double t_c = bench::seconds_per_call([&] { zimg_c.run(); }, 0.2);
        const double t_avx2 = bench::seconds_per_call([&] { zimg_avx2.run(); }, 0.2);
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

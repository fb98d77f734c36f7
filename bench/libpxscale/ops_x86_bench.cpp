// The x86 back end of the op path beside the portable back end on the same
// lists and pictures, one thread, 1920x1080: "x86_over_c" (lower is
// better). Whole-list shuffles also report their bandwidth against memcpy
// of the same destination bytes ("shuffle_over_memcpy_bw", goal >= 0.5).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/mem.h"
#include "libpxscale/ops_backend/ops_backend.h"
#include "libpxscale/x86/ops_x86.h"
#include "tests/libpxscale/ops_frames.h"
#include "tests/libpxscale/scaler_ctx.h"

namespace {

constexpr int kW = 1920, kH = 1080;

struct Pair {
    NXPixelFormat src, dst;
};
constexpr Pair kPairs[] = {
    {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR0},      {NX_PIX_FMT_RGBA, NX_PIX_FMT_BGRA},
    {NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_GRAY16BE}, {NX_PIX_FMT_GBRP, NX_PIX_FMT_RGB24},
    {NX_PIX_FMT_YUV444P, NX_PIX_FMT_GBRP},    {NX_PIX_FMT_GBRP, NX_PIX_FMT_YUV444P},
    {NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY16LE},   {NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRPF32LE},
};

void BM_OpsX86(benchmark::State &state)
{
    const Pair &c = kPairs[state.range(0)];
    pxs_test::Ctx opts = pxs_test::make_ctx(c.src, c.dst);
    opts->dither = PXS_DITHER_AUTO;
    opts->flags = PXS_UNSTABLE;
    const PXFormat src = ops_frames::rec(c.src, kW, kH), dst = ops_frames::rec(c.dst, kW, kH);
    ops_frames::ListPtr owner;
    int ret = ops_frames::build_list(src, dst, opts.get(), &owner);
    PXOpList *list = owner.get();
    if (ret >= 0)
        ret = pxs_ops_optimize(list);
    PXOpPass x86{}, c_pass{};
    if (ret >= 0 && pxs_ops_is_noop(list))
        ret = -1;  // nothing to time
    if (ret >= 0)
        ret = pxs_ops_try_backend(nullptr, &pxs_ops_backend_x86, list, &x86.comp);
    if (ret >= 0)
        ret = pxs_ops_try_backend(nullptr, &pxs_backend_c, list, &c_pass.comp);
    if (ret < 0) {
        if (x86.comp.free)
            x86.comp.free(x86.comp.priv);
        state.SkipWithError(("no op list, or a back end declined it: " + std::to_string(ret)).c_str());
        return;
    }
    ops_frames::Frame in(c.src, kW, kH, 64), out(c.dst, kW, kH, 64);
    ops_frames::fill_random(in, 1);
    const PXImage i = in.image(), o = out.image();
    pxs_ops_pass_init(&x86, list, &dst);
    pxs_ops_pass_init(&c_pass, list, &dst);
    pxs_ops_pass_setup_frame(&x86, &o, &i);
    pxs_ops_pass_setup_frame(&c_pass, &o, &i);
    const bool shuffle = x86.comp.free == nx_free;

    auto run_x86 = [&] { pxs_ops_pass_run_slice(&x86, 0, kH); };
    for (auto _ : state) {
        run_x86();
        benchmark::DoNotOptimize(out.data[0]);
    }
    const double t_x86 = bench::seconds_per_call(run_x86, 0.2);
    const double t_c = bench::seconds_per_call([&] { pxs_ops_pass_run_slice(&c_pass, 0, kH); }, 0.2);
    state.counters["x86_ms"] = t_x86 * 1e3;
    state.counters["c_ms"] = t_c * 1e3;
    state.counters["x86_over_c"] = t_x86 / t_c;
    if (shuffle) {
        int bytes[4];
        nx_image_fill_linesizes(bytes, c.dst, kW);
        std::vector<uint8_t> a(size_t(bytes[0]) * kH), b(a.size());
        const double t_mem = bench::seconds_per_call([&] { memcpy(b.data(), a.data(), a.size()); }, 0.2);
        state.counters["shuffle_over_memcpy_bw"] = t_mem / t_x86;
    }
    x86.comp.free(x86.comp.priv);
    c_pass.comp.free(c_pass.comp.priv);
}
BENCHMARK(BM_OpsX86)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

}  // namespace

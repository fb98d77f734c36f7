// The op path, one thread, 1920x1080: the portable back end on the seven
// same-size rows beside zimg's portable code in the same run
// ("c_over_zimg_c", goal at most 1.0), and the memcpy back end beside plain
// memcpy and memset of the same planes ("memcpy_backend_share", goal at
// least 0.8: the share of plain copying speed the back end reaches).
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/libpxscale/ops_backend_pass.h"
#include "bench/libpxscale/zimg_timing.h"
#include "bench/support/timing.h"
#include "libpxscale/ops_dispatch.h"
#include "tests/libpxscale/ops_build.h"

namespace {

constexpr int kW = 1920, kH = 1080;

using ops_frames::Frame;

void BM_OpsPortableVsZimg(benchmark::State &state)
{
    pxs_bench::ZimgRow r(int(state.range(0)));
    state.SetLabel(r.row.name);
    pxs_bench::BackendPass ours(r.row.src, r.row.dst, r.opts.get(), &pxs_backend_c);
    const zimg_planar::Graph zimg = r.zimg(ZIMG_CPU_NONE);
    if (!r.ok() || !ours.ok() || !zimg.ok()) {
        state.SkipWithError("the portable back end or zimg refused the row");
        return;
    }
    ours.setup(r.out, r.in);
    pxs_bench::report_against(state, "c", [&] { ours.run(); },
                              {{"zimg_c", [&] { zimg.run(r.peer, r.in); }}});
}
BENCHMARK(BM_OpsPortableVsZimg)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// gbrp -> gbrap with opaque alpha as the memcpy back end runs it: three
// plane copies and one fill.
void BM_OpsMemcpyBackend(benchmark::State &state)
{
    using namespace ops_test;
    ListPtr list = make_list(
        {op_rw(PXS_OP_READ, PXS_PIXEL_U8, 3, false),
         op_q4(PXS_OP_CLEAR, PXS_PIXEL_U8, {0, 0}, {0, 0}, {0, 0}, {255, 1}),
         op_rw(PXS_OP_WRITE, PXS_PIXEL_U8, 4, false)});
    ops_frames::GraphPtr graph(static_cast<PXGraph *>(nx_mallocz(sizeof(PXGraph))));
    const PXFormat dst = ops_frames::rec(NX_PIX_FMT_GBRAP, kW, kH);
    PXPass *pass = nullptr;
    Frame in(NX_PIX_FMT_GBRP, kW, kH, 64), out(NX_PIX_FMT_GBRAP, kW, kH, 64),
        peer(NX_PIX_FMT_GBRAP, kW, kH, 64);
    if (!list || !graph ||
        pxs_compile_ops_pass(graph.get(), list.get(), 0, &dst, nullptr, &pass) < 0 || !pass ||
        !in.ok || !out.ok || !peer.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    ops_frames::fill_random(in, 9);
    const PXImage o = out.image(), i = in.image();
    auto run_ours = [&] {
        pass->setup(&o, &i, pass);
        pass->run(&o, &i, 0, kH, pass);
    };
    const size_t plane = size_t(out.linesize[0]) * (kH - 1) + kW;
    auto run_peer = [&] {
        for (int p = 0; p < 3; p++)
            memcpy(peer.data[p], in.data[p], plane);
        memset(peer.data[3], 0xFF, plane);
        benchmark::DoNotOptimize(peer.data[3]);
    };
    for (auto _ : state) {
        run_ours();
        benchmark::DoNotOptimize(out.data[3]);
    }
    const double t_ours = bench::seconds_per_call(run_ours, 0.2);
    const double t_peer = bench::seconds_per_call(run_peer, 0.2);
    state.counters["backend_ms"] = t_ours * 1e3;
    state.counters["memcpy_ms"] = t_peer * 1e3;
    state.counters["memcpy_backend_share"] = t_peer / t_ours;
}
BENCHMARK(BM_OpsMemcpyBackend)->Unit(benchmark::kMillisecond);

}  // namespace

// The frame entry on a tagged yuv420p frame, 1080p -> 720p with each of the
// scale filter's three filters, and the height-only resize 1920x1080 ->
// 1920x720, at one and eight threads, beside zimg's portable and AVX2 code
// (one thread) in the same run. "ours_over_zimg_c" and "ours_over_zimg_avx2"
// are our time over zimg's for the benchmark's thread count; the fastest of
// several rounds counts, as the machine may be shared. "hfirst_ms" and
// "vfirst_ms" time the same conversion with each order of the two passes
// forced ("vfirst_over_hfirst": below 1 where vertical-first is the
// cheaper; the weights of libpxscale/pass_order.cpp come from such
// figures). "cpu_family" and "cpu_model" say which CPU the figures come
// from.
#include <benchmark/benchmark.h>

#include <cpuid.h>

#include <algorithm>
#include <string>

#include "bench/support/timing.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_frames.h"

namespace {

void cpu_family_model(int *family, int *model)
{
    unsigned a = 0, b, c, d;
    __cpuid(1, a, b, c, d);
    *family = int(((a >> 8) & 0xf) + ((a >> 20) & 0xff));
    *model = int(((a >> 4) & 0xf) + ((a >> 12) & 0xf0));
}

// range(0): threads; range(1): the filter (0 bilinear, 1 bicubic, 2
// lanczos); range(2): 1 for the height-only resize.
void BM_ScaleFrameYuv420p(benchmark::State &state)
{
    const int threads = int(state.range(0));
    const hscale_ref::Algorithm &a = hscale_ref::kAlgorithms[state.range(1)];
    const bool height_only = state.range(2) != 0;
    const int sw = 1920, sh = 1080, dw = height_only ? 1920 : 1280, dh = 720;
    const zimg_pic::Image img = zimg_pic::yuv420p_from_rgb(sw, sh);
    pxs_test::Frame src = pxs_test::tagged_frame(sw, sh, NX_PIX_FMT_YUV420P);
    pxs_test::Frame dst = pxs_test::tagged_frame(dw, dh, NX_PIX_FMT_YUV420P);
    pxs_test::Ctx c(pxs_alloc_context());
    if (nx_frame_get_buffer(src.get(), 0) < 0 || nx_frame_get_buffer(dst.get(), 0) < 0 || !c) {
        state.SkipWithError("set-up failed");
        return;
    }
    zimg_pic::frame_from_image(src.get(), img);
    c->flags = unsigned(a.flags);
    c->scaler_params[0] = a.param[0];
    c->scaler_params[1] = a.param[1];
    c->threads = threads;
    zimg_pic::ZimgPicture zimg_c(img, 8, dw, dh, 1, a, false, false, ZIMG_CPU_NONE,
                                 ZIMG_MATRIX_BT709, ZIMG_CHROMA_LEFT);
    zimg_pic::ZimgPicture zimg_avx2(img, 8, dw, dh, 1, a, false, false, ZIMG_CPU_X86_AVX2,
                                    ZIMG_MATRIX_BT709, ZIMG_CHROMA_LEFT);
    if (pxs_scale_frame(c.get(), dst.get(), src.get()) < 0 || !zimg_c.ok() || !zimg_avx2.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    // The same conversion in each pass order, forced when the contexts
    // are set up (their first frame).
    pxs_test::Ctx c_order[2] = {pxs_test::Ctx(pxs_alloc_context()),
                                pxs_test::Ctx(pxs_alloc_context())};
    for (int o = 0; o < 2; o++) {
        PXScaler *co = c_order[o].get();
        if (!co) {
            state.SkipWithError("set-up failed");
            return;
        }
        co->flags = c->flags;
        co->scaler_params[0] = a.param[0];
        co->scaler_params[1] = a.param[1];
        co->threads = threads;
        pxs_pass_order_forced = o + 1;
        const int r = pxs_scale_frame(co, dst.get(), src.get());
        pxs_pass_order_forced = 0;
        if (r < 0) {
            state.SkipWithError("set-up failed");
            return;
        }
    }
    auto run_ours = [&] { pxs_scale_frame(c.get(), dst.get(), src.get()); };
    auto run_h = [&] { pxs_scale_frame(c_order[0].get(), dst.get(), src.get()); };
    auto run_v = [&] { pxs_scale_frame(c_order[1].get(), dst.get(), src.get()); };
    for (auto _ : state) {
        run_ours();
        benchmark::DoNotOptimize(dst->data[0]);
    }
    // Rounds alternate between the three, so that a load that comes and
    // goes weighs on each alike.
    double t_ours = 1e30, t_c = 1e30, t_avx2 = 1e30, t_h = 1e30, t_v = 1e30;
    for (int round = 0; round < 5; round++) {
        t_ours = std::min(t_ours, bench::seconds_per_call(run_ours, 0.05));
        t_h = std::min(t_h, bench::seconds_per_call(run_h, 0.05));
        t_v = std::min(t_v, bench::seconds_per_call(run_v, 0.05));
        t_c = std::min(t_c, bench::seconds_per_call([&] { zimg_c.run(); }, 0.05));
        t_avx2 = std::min(t_avx2, bench::seconds_per_call([&] { zimg_avx2.run(); }, 0.05));
    }
    int family = 0, model = 0;
    cpu_family_model(&family, &model);
    state.SetLabel(std::string(a.name) + (height_only ? " height-only" : ""));
    state.counters["ours_ms"] = t_ours * 1e3;
    state.counters["zimg_c_ms"] = t_c * 1e3;
    state.counters["zimg_avx2_ms"] = t_avx2 * 1e3;
    state.counters["ours_over_zimg_c"] = t_ours / t_c;
    state.counters["ours_over_zimg_avx2"] = t_ours / t_avx2;
    state.counters["hfirst_ms"] = t_h * 1e3;
    state.counters["vfirst_ms"] = t_v * 1e3;
    state.counters["vfirst_over_hfirst"] = t_v / t_h;
    state.counters["cpu_family"] = family;
    state.counters["cpu_model"] = model;
}
BENCHMARK(BM_ScaleFrameYuv420p)
    ->ArgNames({"threads", "filter", "height_only"})
    ->ArgsProduct({{1, 8}, {0, 1, 2}, {0}})
    ->ArgsProduct({{1, 8}, {1}, {1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

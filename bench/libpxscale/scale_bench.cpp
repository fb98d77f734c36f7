// Whole yuv420p pictures through the classic scaler against zimg in the
// same run, one thread: 1080p -> 720p and 720p -> 1080p with each filter
// as `-vf scale=...:flags=<filter>` sets it up (the flag alone, default
// parameters), and 360p -> 1080p lanczos. zimg's nearest filter to our
// natural cubic spline is its widest spline (spline64).
// "ours_over_zimg_c" is our time over zimg's portable code (the goal is at
// most 1.0), "ours_over_zimg_avx2" over its AVX2 code. A second benchmark
// reports the speed-up of eight slice threads over one.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "bench/support/timing.h"
#include "libnxutil/frame.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "bench/libpxscale/zimg_timing.h"
#include "tests/libpxscale/zimg_picture.h"

namespace {

// Our flags and parameters as the scale filter passes them, zimg's filter.
const hscale_ref::Algorithm kFilters[] = {
    {"bilinear", PXS_BILINEAR, {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT}, ZIMG_RESIZE_BILINEAR, NAN, NAN},
    {"bicubic", PXS_BICUBIC, {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT}, ZIMG_RESIZE_BICUBIC, 0.0, 0.6},
    {"lanczos", PXS_LANCZOS, {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT}, ZIMG_RESIZE_LANCZOS, 3.0, NAN},
    {"spline", PXS_SPLINE, {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT}, ZIMG_RESIZE_SPLINE64, NAN, NAN},
};

struct Conversion {
    int sw, sh, dw, dh;
    int algorithm;  // index into kFilters
};
// Argument i: the first eight are 1080p -> 720p and 720p -> 1080p for
// each filter in turn.
constexpr Conversion kConversions[] = {
    {1920, 1080, 1280, 720, 0}, {1280, 720, 1920, 1080, 0}, {1920, 1080, 1280, 720, 1},
    {1280, 720, 1920, 1080, 1}, {1920, 1080, 1280, 720, 2}, {1280, 720, 1920, 1080, 2},
    {1920, 1080, 1280, 720, 3}, {1280, 720, 1920, 1080, 3}, {640, 360, 1920, 1080, 2},
};

pxs_test::Ctx make(const Conversion &k, int threads)
{
    const hscale_ref::Algorithm &a = kFilters[k.algorithm];
    pxs_test::Ctx c(pxs_alloc_context());
    if (!c)
        return c;
    c->src_w = k.sw;
    c->src_h = k.sh;
    c->dst_w = k.dw;
    c->dst_h = k.dh;
    c->src_format = c->dst_format = NX_PIX_FMT_YUV420P;
    c->flags = unsigned(a.flags);
    c->scaler_params[0] = a.param[0];
    c->scaler_params[1] = a.param[1];
    c->threads = threads;
    if (pxs_init_context(c.get(), nullptr, nullptr) < 0)
        c.reset();
    return c;
}

void BM_ScaleYuv420p(benchmark::State &state)
{
    const Conversion &k = kConversions[state.range(0)];
    const hscale_ref::Algorithm &a = kFilters[k.algorithm];
    const zimg_pic::Image img = zimg_pic::synthetic(k.sw, k.sh, 1, 8, 3);
    pxs_test::Picture src(k.sw, k.sh, NX_PIX_FMT_YUV420P), dst(k.dw, k.dh, NX_PIX_FMT_YUV420P);
    zimg_pic::fill_from(src, img);
    pxs_test::Ctx ours = make(k, 1);
    zimg_pic::ZimgPicture zimg_c(img, 8, k.dw, k.dh, 1, a, false, false, ZIMG_CPU_NONE);
    zimg_pic::ZimgPicture zimg_avx2(img, 8, k.dw, k.dh, 1, a, false, false, ZIMG_CPU_X86_AVX2);
    if (!ours || !zimg_c.ok() || !zimg_avx2.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    state.SetLabel(std::to_string(k.sw) + "x" + std::to_string(k.sh) + "->" + std::to_string(k.dw) +
                   "x" + std::to_string(k.dh) + " " + a.name);
    pxs_bench::report_against_zimg(
        state, [&] { pxs_test::scale_whole(ours.get(), src, dst); }, [&] { zimg_c.run(); },
        [&] { zimg_avx2.run(); });
}
BENCHMARK(BM_ScaleYuv420p)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

// One frame through the slice interface at 1 and 8 threads.
void BM_ScaleSliceThreads(benchmark::State &state)
{
    const Conversion &k = kConversions[state.range(0)];
    NXFrame *src = nx_frame_alloc();
    src->width = k.sw;
    src->height = k.sh;
    src->format = NX_PIX_FMT_YUV420P;
    pxs_test::Ctx one = make(k, 1), eight = make(k, 8);
    NXFrame *dst = nx_frame_alloc();
    if (nx_frame_get_buffer(src, 0) < 0 || !one || !eight) {
        state.SkipWithError("set-up failed");
        nx_frame_free(&src);
        nx_frame_free(&dst);
        return;
    }
    auto run = [&](PXScaler *c) {
        pxs_frame_start(c, dst, src);
        pxs_send_slice(c, 0, unsigned(k.sh));
        pxs_receive_slice(c, 0, unsigned(k.dh));
        pxs_frame_end(c);
    };
    for (auto _ : state)
        run(eight.get());
    const double t1 = bench::seconds_per_call([&] { run(one.get()); }, 0.2);
    const double t8 = bench::seconds_per_call([&] { run(eight.get()); }, 0.2);
    state.counters["one_thread_ms"] = t1 * 1e3;
    state.counters["eight_threads_ms"] = t8 * 1e3;
    state.counters["speedup"] = t1 / t8;
    nx_frame_free(&src);
    nx_frame_free(&dst);
}
BENCHMARK(BM_ScaleSliceThreads)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

// The overlay blend, xstack, zscale, scale and tonemap at 1080p. Overlay: the yuv420p blend with
// the SSE4.1 row functions against the portable rows on the same frames in
// the same run ("x_portable" is the portable time over the tested time).
// xstack: four 960x540 inputs into one 1920x1080 picture, against plain
// plane copies of the same pictures ("x_copy" is the copy time over the
// xstack time). zscale: 1080p -> 720p yuv420p bicubic on one thread against
// zimg called directly on the whole frame ("x_zimg": the direct time over
// the filter's, so the cost of bands and frame handling). scale: the same
// conversion through the scaler on one thread against the same direct zimg
// run ("x_zimg" above 1 when the scaler is faster). tonemap: hable
// on 1080p planar float RGB, one thread.
#include <benchmark/benchmark.h>
#include <zimg.h>

#include <vector>

#include <chrono>
#include <functional>
#include <string>

#include "libnxfilter/buffersink.h"
#include "libnxfilter/buffersrc.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/overlay.h"
#include "bench/support/timing.h"
#include "libnxutil/cpu.h"
#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/opt.h"

namespace {

using bench::seconds_per_call;

NXFrame *frame(int w, int h, int fmt, unsigned seed)
{
    NXFrame *f = nx_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = fmt;
    nx_frame_get_buffer(f, 0);
    for (int p = 0; p < 4 && f->data[p]; p++) {
        const int rows = (p == 1 || p == 2) ? (h + 1) / 2 : h;
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < f->linesize[p]; x++)
                f->data[p][static_cast<ptrdiff_t>(y) * f->linesize[p] + x] =
                    static_cast<uint8_t>((x * 31 + y * 17 + p * 7 + seed) * 2654435761u >> 24);
    }
    return f;
}

// The overlay's context for a yuv420p main and a yuva420p overlay at (0, 0),
// with the row functions the CPU flags allow.
struct OverlaySetup {
    KROverlayContext s{};
    NXFilterLink main{}, top{};
    NXFilterLink *links[2] = {&main, &top};
    NXFilterContext ctx{};
    explicit OverlaySetup(int flags)
    {
        ctx.priv = &s;
        ctx.inputs = links;
        ctx.nb_inputs = 2;
        s.format = KR_OVERLAY_FORMAT_YUV420;
        s.main_desc = nx_pix_fmt_desc_get(NX_PIX_FMT_YUV420P);
        s.hsub = s.vsub = 1;
        main.format = NX_PIX_FMT_YUV420P;
        const int saved = nx_get_cpu_flags();
        nx_force_cpu_flags(flags);
        kr_overlay_init_x86(&ctx);
        nx_force_cpu_flags(saved);
    }
};

void bm_overlay_yuv420(benchmark::State &state)
{
    NXFrame *mainpic = frame(1920, 1080, NX_PIX_FMT_YUV420P, 1);
    NXFrame *top = frame(1920, 1080, NX_PIX_FMT_YUVA420P, 2);
    KROverlayBlendArgs args = {mainpic, top};
    OverlaySetup portable(0), tested(nx_get_cpu_flags());
    const double t_portable = seconds_per_call([&] { kr_overlay_blend_slice_yuv420(&portable.ctx, &args, 0, 1); });
    const double t_tested = seconds_per_call([&] { kr_overlay_blend_slice_yuv420(&tested.ctx, &args, 0, 1); });
    for (auto _ : state) {
        kr_overlay_blend_slice_yuv420(&tested.ctx, &args, 0, 1);
        benchmark::ClobberMemory();
    }
    state.counters["x_portable"] = t_portable / t_tested;
    state.counters["rows_installed"] = tested.s.blend_row[0] != nullptr;
    nx_frame_free(&mainpic);
    nx_frame_free(&top);
}
BENCHMARK(bm_overlay_yuv420)->Unit(benchmark::kMillisecond);

NXFilterContext *create(NXFilterGraph *g, const char *filter, const char *name, const char *args)
{
    NXFilterContext *ctx = nullptr;
    nx_filter_graph_create_filter(&ctx, nx_filter_find_by_name(filter), name, args, nullptr, g);
    return ctx;
}

void bm_xstack_2x2(benchmark::State &state)
{
    NXFilterGraph *g = nx_filter_graph_alloc();
    nx_set_options_string(g, "threads=1", "=", ":");
    NXFilterContext *stack = create(g, "xstack", "stack", "inputs=4:grid=2x2");
    NXFilterContext *sink = create(g, "buffersink", "out", nullptr);
    NXFilterContext *src[4];
    for (int i = 0; i < 4; i++) {
        src[i] = create(g, "buffer", ("in" + std::to_string(i)).c_str(),
                        "video_size=960x540:pix_fmt=yuv420p:time_base=1/25:sar=1/1");
        nx_filter_link(src[i], 0, stack, static_cast<unsigned>(i));
    }
    nx_filter_link(stack, 0, sink, 0);
    if (nx_filter_graph_config(g, nullptr) < 0) {
        state.SkipWithError("graph configuration failed");
        nx_filter_graph_free(&g);
        return;
    }
    NXFrame *in[4];
    for (int i = 0; i < 4; i++)
        in[i] = frame(960, 540, NX_PIX_FMT_YUV420P, static_cast<unsigned>(i));
    NXFrame *out = nx_frame_alloc();
    int64_t pts = 0;
    auto run_stack = [&] {
        for (int i = 0; i < 4; i++) {
            in[i]->pts = pts;
            nx_buffersrc_add_frame_flags(src[i], in[i], NX_BUFFERSRC_FLAG_KEEP_REF);
        }
        pts++;
        nx_buffersink_get_frame(sink, out);
        nx_frame_unref(out);
    };
    NXFrame *copy = frame(1920, 1080, NX_PIX_FMT_YUV420P, 9);
    auto run_copy = [&] {
        for (int i = 0; i < 4; i++)
            for (int p = 0; p < 3; p++) {
                const int sh = p ? 1 : 0;
                const int x = (i & 1) * (960 >> sh), y = (i >> 1) * (540 >> sh);
                nx_image_copy_plane(copy->data[p] + static_cast<ptrdiff_t>(y) * copy->linesize[p] + x,
                                    copy->linesize[p], in[i]->data[p], in[i]->linesize[p], 960 >> sh, 540 >> sh);
            }
    };
    const double t_copy = seconds_per_call(run_copy);
    const double t_stack = seconds_per_call(run_stack);
    for (auto _ : state)
        run_stack();
    state.counters["x_copy"] = t_copy / t_stack;
    for (auto &f : in)
        nx_frame_free(&f);
    nx_frame_free(&copy);
    nx_frame_free(&out);
    nx_filter_graph_free(&g);
}
BENCHMARK(bm_xstack_2x2)->Unit(benchmark::kMillisecond);

// One filter between a buffer source and a sink, on one thread.
struct OneFilter {
    NXFilterGraph *g = nullptr;
    NXFilterContext *src = nullptr, *sink = nullptr;
    int64_t pts = 0;
    OneFilter(const char *src_args, const char *filter, const char *args)
    {
        g = nx_filter_graph_alloc();
        nx_set_options_string(g, "threads=1", "=", ":");
        src = create(g, "buffer", "in", src_args);
        NXFilterContext *f = create(g, filter, "f", args);
        sink = create(g, "buffersink", "out", nullptr);
        nx_filter_link(src, 0, f, 0);
        nx_filter_link(f, 0, sink, 0);
        if (nx_filter_graph_config(g, nullptr) < 0)
            nx_filter_graph_free(&g);
    }
    ~OneFilter() { nx_filter_graph_free(&g); }
    void run(NXFrame *in, NXFrame *out)
    {
        in->pts = pts++;
        nx_buffersrc_add_frame_flags(src, in, NX_BUFFERSRC_FLAG_KEEP_REF);
        nx_buffersink_get_frame(sink, out);
        nx_frame_unref(out);
    }
};

// zimg called directly on a whole yuv420p frame, bicubic, no dither.
struct ZimgDirect {
    zimg_filter_graph *graph = nullptr;
    std::vector<uint8_t> tmp;
    void *aligned = nullptr;
    zimg_image_buffer_const sb = {ZIMG_API_VERSION, {}};
    zimg_image_buffer db = {ZIMG_API_VERSION, {}};
    ZimgDirect(const NXFrame *in, NXFrame *dst)
    {
        zimg_image_format sf, df;
        zimg_image_format_default(&sf, ZIMG_API_VERSION);
        zimg_image_format_default(&df, ZIMG_API_VERSION);
        sf.width = static_cast<unsigned>(in->width);
        sf.height = static_cast<unsigned>(in->height);
        df.width = static_cast<unsigned>(dst->width);
        df.height = static_cast<unsigned>(dst->height);
        for (zimg_image_format *fm : {&sf, &df}) {
            fm->subsample_w = fm->subsample_h = 1;
            fm->color_family = ZIMG_COLOR_YUV;
            fm->pixel_type = ZIMG_PIXEL_BYTE;
            fm->pixel_range = ZIMG_RANGE_LIMITED;
        }
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        params.resample_filter = params.resample_filter_uv = ZIMG_RESIZE_BICUBIC;
        params.cpu_type = ZIMG_CPU_AUTO_64B;
        graph = zimg_filter_graph_build(&sf, &df, &params);
        size_t tmp_size = 0;
        zimg_filter_graph_get_tmp_size(graph, &tmp_size);
        tmp.resize(tmp_size + 64);
        aligned = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(tmp.data()) + 63) & ~uintptr_t(63));
        for (int p = 0; p < 3; p++) {
            sb.plane[p] = {in->data[p], in->linesize[p], ZIMG_BUFFER_MAX};
            db.plane[p] = {dst->data[p], dst->linesize[p], ZIMG_BUFFER_MAX};
        }
    }
    ~ZimgDirect() { zimg_filter_graph_free(graph); }
    void run() { zimg_filter_graph_process(graph, &sb, &db, aligned, nullptr, nullptr, nullptr, nullptr); }
};

// One 1080p -> 720p yuv420p bicubic filter against zimg on the same frame;
// "x_zimg" is the direct zimg time over the filter's.
void bench_720p_against_zimg(benchmark::State &state, const char *filter, const char *args)
{
    OneFilter f("video_size=1920x1080:pix_fmt=yuv420p:time_base=1/25:sar=1/1", filter, args);
    if (!f.g) {
        state.SkipWithError("graph configuration failed");
        return;
    }
    NXFrame *in = frame(1920, 1080, NX_PIX_FMT_YUV420P, 3);
    NXFrame *out = nx_frame_alloc();
    NXFrame *dst = frame(1280, 720, NX_PIX_FMT_YUV420P, 4);
    {
        ZimgDirect zimg(in, dst);
        const double t_zimg = seconds_per_call([&] { zimg.run(); });
        const double t_filter = seconds_per_call([&] { f.run(in, out); });
        for (auto _ : state)
            f.run(in, out);
        state.counters["x_zimg"] = t_zimg / t_filter;
    }
    nx_frame_free(&in);
    nx_frame_free(&out);
    nx_frame_free(&dst);
}

void bm_zscale_720p(benchmark::State &state)
{
    bench_720p_against_zimg(state, "zscale", "w=1280:h=720:filter=bicubic:dither=none");
}
BENCHMARK(bm_zscale_720p)->Unit(benchmark::kMillisecond);

// The scale filter through the scaler's frame entry, one thread.
void bm_scale_720p(benchmark::State &state)
{
    bench_720p_against_zimg(state, "scale", "w=1280:h=720:flags=bicubic");
}
BENCHMARK(bm_scale_720p)->Unit(benchmark::kMillisecond);

void bm_tonemap_1080p(benchmark::State &state)
{
    OneFilter f("video_size=1920x1080:pix_fmt=gbrpf32le:time_base=1/25:sar=1/1", "tonemap",
                "tonemap=hable");
    if (!f.g) {
        state.SkipWithError("graph configuration failed");
        return;
    }
    NXFrame *in = nx_frame_alloc();
    in->width = 1920;
    in->height = 1080;
    in->format = NX_PIX_FMT_GBRPF32LE;
    in->color_trc = NXCOL_TRC_LINEAR;
    nx_frame_get_buffer(in, 0);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < 1080; y++)
            for (int x = 0; x < 1920; x++)
                reinterpret_cast<float *>(in->data[p] + static_cast<ptrdiff_t>(y) * in->linesize[p])[x] =
                    static_cast<float>((x * 7 + y * 3 + p) % 1000) / 50.0f;
    NXFrame *out = nx_frame_alloc();
    for (auto _ : state)
        f.run(in, out);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1920 * 1080);
    nx_frame_free(&in);
    nx_frame_free(&out);
}
BENCHMARK(bm_tonemap_1080p)->Unit(benchmark::kMillisecond);

} // namespace

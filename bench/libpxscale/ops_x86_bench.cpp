// The x86 back end of the op path, one thread, 1920x1080:
// - beside the portable back end on the same lists ("x86_over_c", lower is
//   better);
// - on the seven same-size rows beside zimg's AVX2 code
//   ("x86_over_zimg_avx2", goal at most 1.0) and its 64-byte code
//   ("x86_over_zimg_avx512", reported; stretch at most 1.25), and with
//   both writing a rotation of destination frames as a pipeline does
//   ("x86_over_zimg_avx2_pool");
// - whole-list byte shuffles beside memcpy of the same destination bytes
//   ("shuffle_over_memcpy_bw", the share of copying bandwidth, goal >= 0.5)
//   and beside the classic path's same-size converter on the same pair
//   through the frame entry without `unstable` ("x86_over_classic", goal at
//   most 1.0).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/libpxscale/ops_backend_pass.h"
#include "bench/libpxscale/zimg_timing.h"
#include "libnxutil/imgutils.h"
#include "libpxscale/x86/ops_x86.h"
#include "tests/libpxscale/frames.h"

namespace {

using pxs_bench::BackendPass;
using pxs_bench::kOpsH;
using pxs_bench::kOpsW;

struct Pair {
    NXPixelFormat src, dst;
};
constexpr Pair kPairs[] = {
    {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR0},      {NX_PIX_FMT_BGR0, NX_PIX_FMT_RGB24},
    {NX_PIX_FMT_RGBA, NX_PIX_FMT_BGRA},       {NX_PIX_FMT_BGRA, NX_PIX_FMT_RGBA},
    {NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_GRAY16BE}, {NX_PIX_FMT_GBRP, NX_PIX_FMT_RGB24},
    {NX_PIX_FMT_YUV444P, NX_PIX_FMT_GBRP},    {NX_PIX_FMT_GBRP, NX_PIX_FMT_YUV444P},
    {NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY16LE},   {NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRPF32LE},
};

// The classic path on the same pair: a context without `unstable` through
// the frame entry, one thread.
struct ClassicPair {
    pxs_test::Frame src, dst;
    pxs_test::Ctx ctx{pxs_alloc_context()};

    explicit ClassicPair(const Pair &c)
        : src(pxs_test::tagged_frame(kOpsW, kOpsH, c.src, NXCOL_SPC_RGB, NXCOL_RANGE_JPEG)),
          dst(pxs_test::tagged_frame(kOpsW, kOpsH, c.dst, NXCOL_SPC_RGB, NXCOL_RANGE_JPEG))
    {
        if (ctx)
            ctx->threads = 1;
    }
    bool ready()
    {
        if (!ctx || nx_frame_get_buffer(src.get(), 0) < 0 || nx_frame_get_buffer(dst.get(), 0) < 0)
            return false;
        int bytes[4];
        nx_image_fill_linesizes(bytes, NXPixelFormat(src->format), kOpsW);
        for (int y = 0; y < kOpsH; y++)
            memset(src->data[0] + size_t(y) * size_t(src->linesize[0]), y & 0xFF, size_t(bytes[0]));
        return run() >= 0;
    }
    int run() { return pxs_scale_frame(ctx.get(), dst.get(), src.get()); }
};

void BM_OpsX86(benchmark::State &state)
{
    const Pair &c = kPairs[state.range(0)];
    state.SetLabel(std::string(nx_get_pix_fmt_name(c.src)) + " -> " + nx_get_pix_fmt_name(c.dst));
    pxs_test::Ctx opts = pxs_test::make_ctx(c.src, c.dst);
    opts->dither = PXS_DITHER_AUTO;
    opts->flags = PXS_UNSTABLE;
    BackendPass x86(c.src, c.dst, opts.get(), &pxs_ops_backend_x86);
    BackendPass portable(c.src, c.dst, opts.get(), &pxs_backend_c);
    if (!x86.ok() || !portable.ok()) {
        state.SkipWithError(("no op list, or a back end declined it: " +
                             std::to_string(x86.ok() ? portable.result : x86.result))
                                .c_str());
        return;
    }
    ops_frames::Frame in(c.src, kOpsW, kOpsH, 64), out(c.dst, kOpsW, kOpsH, 64);
    ops_frames::fill_random(in, 1);
    x86.setup(out, in);
    portable.setup(out, in);

    std::vector<pxs_bench::Peer> peers{{"c", [&] { portable.run(); }}};
    int bytes[4];
    nx_image_fill_linesizes(bytes, c.dst, kOpsW);
    std::vector<uint8_t> a(size_t(bytes[0]) * kOpsH, 1), b(a.size());
    ClassicPair classic(c);
    if (x86.shuffle()) {
        peers.push_back({"memcpy", [&] {
                             memcpy(b.data(), a.data(), a.size());
                             benchmark::DoNotOptimize(b.data());
                         }});
        if (!classic.ready()) {
            state.SkipWithError("the classic path refused the pair");
            return;
        }
        peers.push_back({"classic", [&] { classic.run(); }});
    }
    pxs_bench::report_against(state, "x86", [&] { x86.run(); }, peers);
    if (x86.shuffle())
        state.counters["shuffle_over_memcpy_bw"] = 1.0 / state.counters["x86_over_memcpy"];
}
BENCHMARK(BM_OpsX86)
    ->DenseRange(0, int(std::size(kPairs)) - 1)
    ->Unit(benchmark::kMillisecond);

constexpr int kPool = 4;

void BM_OpsX86VsZimg(benchmark::State &state)
{
    pxs_bench::ZimgRow r(int(state.range(0)));
    state.SetLabel(r.row.name);
    BackendPass ours(r.row.src, r.row.dst, r.opts.get(), &pxs_ops_backend_x86);
    const zimg_planar::Graph avx2 = r.zimg(ZIMG_CPU_X86_AVX2);
    const zimg_planar::Graph avx512 = r.zimg(ZIMG_CPU_AUTO_64B);
    if (!r.ok() || !ours.ok() || !avx2.ok() || !avx512.ok()) {
        state.SkipWithError("the x86 back end or zimg refused the row");
        return;
    }
    ours.setup(r.out, r.in);
    pxs_bench::report_against(state, "x86", [&] { ours.run(); },
                              {{"zimg_avx2", [&] { avx2.run(r.peer, r.in); }},
                               {"zimg_avx512", [&] { avx512.run(r.peer, r.in); }}});

    // As in a pipeline, whose frame pool hands out a different destination
    // each time: both sides write a rotation of four frames. Above, each
    // rewrites one frame, which stays cached between calls for normal
    // stores and not for ours past the caches.
    std::unique_ptr<ops_frames::Frame> ours_pool[kPool], zimg_pool[kPool];
    for (int i = 0; i < kPool; i++) {
        ours_pool[i] = std::make_unique<ops_frames::Frame>(r.row.dst, kOpsW, kOpsH, 64);
        zimg_pool[i] = std::make_unique<ops_frames::Frame>(r.row.dst, kOpsW, kOpsH, 64);
        if (!ours_pool[i]->ok || !zimg_pool[i]->ok) {
            state.SkipWithError("no memory for the frame pools");
            return;
        }
    }
    int next_ours = 0, next_zimg = 0;
    const pxs_bench::Rounds pool = pxs_bench::time_in_turn(
        [&] {
            ours.setup(*ours_pool[next_ours], r.in);
            next_ours = (next_ours + 1) % kPool;
            ours.run();
        },
        {{"zimg_avx2", [&] {
              avx2.run(*zimg_pool[next_zimg], r.in);
              next_zimg = (next_zimg + 1) % kPool;
          }}});
    state.counters["x86_over_zimg_avx2_pool"] = pxs_bench::median(pool.ratio[0]);
}
BENCHMARK(BM_OpsX86VsZimg)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

}  // namespace

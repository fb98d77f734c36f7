// Same-size conversions, one thread.  Depth changes and the YUV-to-RGB
// converters against zimg in the same run ("ours_over_zimg_c",
// goal at most 1.0, and "ours_over_zimg_avx2"); layout changes in MB/s of
// destination beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench/libpxscale/zimg_timing.h"
#include "bench/support/timing.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_picture.h"
#include "tests/libpxscale/zimg_rgb.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// Returns a single-threaded context for a same-size conversion, or an empty one if any step fails,
// so callers need only one test. All fields are set before pxs_init_context, which chooses the
// converter from them.
pxs_test::Ctx make(int sf, int df, int range)
{
    pxs_test::Ctx c(pxs_alloc_context());
    if (!c)
        return c;
    c->src_w = c->dst_w = kW;
    c->src_h = c->dst_h = kH;
    c->src_format = sf;
    c->dst_format = df;
    c->src_range = c->dst_range = range;
    c->dither = PXS_DITHER_AUTO;
    c->threads = 1;
    // A context without convert_unscaled is dropped as well, because otherwise the benchmark would
    // time some other path than the direct converter.
    if (pxs_init_context(c.get(), nullptr, nullptr) < 0 || !c->convert_unscaled)
        c.reset();
    return c;
}

using pxs_bench::report_against_zimg;

struct DepthCase {
    int sf, df, sdepth, ddepth, ncomp, range;
};
// The benchmark argument is an index into this table. The registration names 0 and 1 explicitly,
// so a new entry also needs its own Arg.
constexpr DepthCase kDepthCases[] = {
    {NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P, 10, 8, 3, 0},
    {NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY16LE, 8, 16, 1, 1},
};

void BM_UnscaledDepth(benchmark::State &state)
{
    const DepthCase &k = kDepthCases[state.range(0)];
    // Three components mean 4:2:0 here, with chroma halved both ways (shift 1); the gray case has
    // no chroma and uses 0.
    const int shift = k.ncomp > 1 ? 1 : 0;
    // One synthetic image feeds both sides: it is copied into our source picture and given to both
    // zimg pictures, so all of them convert the same samples.
    const zimg_pic::Image img = zimg_pic::synthetic(kW, kH, shift, k.sdepth, k.ncomp);
    pxs_test::Picture src(kW, kH, k.sf), dst(kW, kH, k.df);
    zimg_pic::fill_from(src, img);
    pxs_test::Ctx ours = make(k.sf, k.df, k.range);
    const hscale_ref::Algorithm &a = hscale_ref::kAlgorithms[1];
    // Ours dithers a reduction ("auto"), so zimg dithers it too.
    const zimg_dither_type_e dither = k.ddepth < k.sdepth ? ZIMG_DITHER_ORDERED : ZIMG_DITHER_NONE;
    zimg_pic::ZimgPicture zimg_c(img, k.ddepth, kW, kH, shift, a, k.range, k.range, ZIMG_CPU_NONE,
                                 ZIMG_MATRIX_BT709, ZIMG_CHROMA_CENTER, false, dither);
    zimg_pic::ZimgPicture zimg_avx2(img, k.ddepth, kW, kH, shift, a, k.range, k.range,
                                    ZIMG_CPU_X86_AVX2, ZIMG_MATRIX_BT709, ZIMG_CHROMA_CENTER,
                                    false, dither);
    // All three set-ups must succeed before anything is timed, as the report needs our time and
    // both zimg times.
    if (!ours || !zimg_c.ok() || !zimg_avx2.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    report_against_zimg(
        state, [&] { pxs_test::scale_whole(ours.get(), src, dst); }, [&] { zimg_c.run(); },
        [&] { zimg_avx2.run(); });
}
BENCHMARK(BM_UnscaledDepth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

struct LayoutCase {
    int sf, df;
};
// The registration takes its range from the size of this table, so an added pair is picked up
// without further change.
constexpr LayoutCase kLayoutCases[] = {
    {NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV12},
    {NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUYV422},
    {NX_PIX_FMT_RGB24, NX_PIX_FMT_GBRP},
    {NX_PIX_FMT_GBRP, NX_PIX_FMT_RGB24},
    {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGRA},
    {NX_PIX_FMT_YUV422P, NX_PIX_FMT_UYVY422},
    {NX_PIX_FMT_UYVY422, NX_PIX_FMT_YUV422P},
    {NX_PIX_FMT_YUYV422, NX_PIX_FMT_YUV420P},
    {NX_PIX_FMT_NV12, NX_PIX_FMT_YUV420P},
    {NX_PIX_FMT_RGBA, NX_PIX_FMT_BGRA},
    {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR24},
};

void BM_UnscaledLayout(benchmark::State &state)
{
    const LayoutCase &k = kLayoutCases[state.range(0)];
    pxs_test::Picture src(kW, kH, k.sf), dst(kW, kH, k.df);
    src.fill(7);
    pxs_test::Ctx ours = make(k.sf, k.df, 0);
    if (!ours) {
        state.SkipWithError("set-up failed");
        return;
    }
    // Sums the sizes of all destination planes, so that memcpy moves as many bytes as the
    // conversion's destination holds.
    size_t bytes = 0;
    for (const auto &p : dst.plane)
        bytes += p.size();
    // Both vectors are written on construction, so their memory pages are already in place and the
    // copy isn't charged for first-touch page faults.
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    auto run_ours = [&] { pxs_test::scale_whole(ours.get(), src, dst); };
    for (auto _ : state) {
        run_ours();
        // Makes the result count as used, so the compiler can't treat the conversion as dead work.
        benchmark::DoNotOptimize(dst.plane[0].data());
    }
    const double t_ours = bench::seconds_per_call(run_ours, 0.2);
    const double t_copy = bench::seconds_per_call(
        [&] {
            memcpy(b.data(), a.data(), bytes);
            // Without this the compiler could drop the copy, since nothing reads b.
            benchmark::DoNotOptimize(b.data());
        },
        0.2);
    // Bytes per second divided by a million: 3,110,400 bytes in 1 ms would show as about 3110.
    state.counters["ours_MBps"] = double(bytes) / t_ours / 1e6;
    state.counters["memcpy_MBps"] = double(bytes) / t_copy / 1e6;
    // A ratio of times, so lower is better and 1.0 means as fast as a plain copy.
    state.counters["ours_over_memcpy"] = t_ours / t_copy;
    state.SetLabel(std::string(nx_get_pix_fmt_name(k.sf)) + " -> " + nx_get_pix_fmt_name(k.df));
}
BENCHMARK(BM_UnscaledLayout)
    ->DenseRange(0, int(std::size(kLayoutCases)) - 1)
    ->Unit(benchmark::kMillisecond);

// yuv420p -> rgb24 and -> gbrp by the converter the context chooses (the
// SSSE3 one where the CPU has it, else the lookup tables); zimg converts
// the same picture to planar RGB with nearest-sample chroma (the pairs
// both use).
constexpr int kYuvRgbFormats[] = {NX_PIX_FMT_RGB24, NX_PIX_FMT_GBRP};

void BM_UnscaledYuvToRgb(benchmark::State &state)
{
    // The argument selects our destination format only. zimg writes planar RGB in both cases, so
    // in the RGB24 case only our side also interleaves the samples.
    const int df = kYuvRgbFormats[state.range(0)];
    pxs_test::Picture src(kW, kH, NX_PIX_FMT_YUV420P), dst(kW, kH, df);
    src.fill(3);
    pxs_test::Ctx ours = make(NX_PIX_FMT_YUV420P, df, 0);
    pxs_test::ZimgYuvToRgb zimg_c(kW, kH, kW, kH, 5, ZIMG_PIXEL_BYTE, 8, ZIMG_CPU_NONE, true);
    pxs_test::ZimgYuvToRgb zimg_avx2(kW, kH, kW, kH, 5, ZIMG_PIXEL_BYTE, 8, ZIMG_CPU_X86_AVX2,
                                     true);
    if (!ours || !zimg_c.ok() || !zimg_avx2.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    // zimg wants 64-byte aligned planes and strides.
    std::vector<std::vector<uint8_t>> bufs;
    const uint8_t *zin[3];
    uint8_t *zout[3];
    ptrdiff_t zin_stride[3], zout_stride[3];
    // Returns n usable bytes starting on a 64-byte boundary. An address 16 past a boundary is
    // moved by 48, and the outer modulo turns a shift of 64 into 0 when it is already aligned. The
    // shift is at most 63, within the spare 64 bytes. When bufs grows, the inner vectors move with
    // their heap blocks, so earlier pointers stay valid.
    auto aligned = [&](size_t n) {
        bufs.emplace_back(n + 64);
        const uintptr_t a = reinterpret_cast<uintptr_t>(bufs.back().data());
        return bufs.back().data() + ((64 - a % 64) % 64);
    };
    for (int p = 0; p < 3; p++) {
        // Plane 0 is full size; the two chroma planes are 960 by 540.
        const int w = p ? kW / 2 : kW, h = p ? kH / 2 : kH;
        // Rounds the width up to a multiple of 64. 1920 and 960 already are, so here the strides
        // equal the widths.
        zin_stride[p] = (w + 63) / 64 * 64;
        uint8_t *in = aligned(size_t(zin_stride[p]) * size_t(h));
        // Copies row by row because the picture's stride may differ from the aligned one. This
        // happens before timing, so zimg isn't charged for it.
        for (int y = 0; y < h; y++)
            memcpy(in + y * zin_stride[p], src.data(p) + size_t(y) * size_t(src.stride[p]),
                   size_t(w));
        zin[p] = in;
        // The output planes are all full size, since RGB has no subsampled components.
        zout_stride[p] = (kW + 63) / 64 * 64;
        zout[p] = aligned(size_t(zout_stride[p]) * kH);
    }
    // Our side reads the original picture and both zimg runs read the aligned copy of it, sharing
    // one set of output planes.
    report_against_zimg(
        state, [&] { pxs_test::scale_whole(ours.get(), src, dst); },
        [&] { zimg_c.run(zin, zin_stride, zout, zout_stride); },
        [&] { zimg_avx2.run(zin, zin_stride, zout, zout_stride); });
}
BENCHMARK(BM_UnscaledYuvToRgb)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Packed-pixel table entries on one 1920-pixel row (a whole 1080p slice for
// the YUV operations), the table filled with the CPU flags forced to each
// x86 level this machine has, against the portable entry ("vs_portable":
// how many times faster).
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/support/cpu_levels.h"
#include "bench/support/timing.h"
#include "libnxutil/cpu.h"
#include "libpxscale/packed_pixel.h"

namespace {

// Measures packed-pixel routines by calling the same operation through two function tables, one
// filled with no CPU flags and one with a chosen x86 level. A static initialiser builds the list
// of rows and registers those this CPU can run, before main starts. Each registered benchmark then
// makes its two tables and works on one shared set of buffers.
constexpr int kW = 1920, kH = 1080;

// Fills the portable entries first and the x86 ones last, so a slot the x86 step leaves alone
// keeps its portable function. The CPU flags are process-wide, hence the save and restore around
// the fill.
PXPackedPixelFuncs table_at(int flags)
{
    const int saved = nx_get_cpu_flags();
    nx_force_cpu_flags(flags);
    PXPackedPixelFuncs t{};
    pxs_fill_packed_pixel_portable(&t);
    pxs_fill_packed_rgb_portable(&t);
    pxs_init_packed_pixel_x86(&t);
    nx_force_cpu_flags(saved);
    return t;
}

// Sized for the largest use: a and b hold four bytes per pixel, c and d two. A packed 4:2:2 frame
// needs 2 * 1920 * 1080 = 4147200 bytes, half of b.
struct Buffers {
    std::vector<uint8_t> a = std::vector<uint8_t>(size_t(kW) * kH * 4, 77);
    std::vector<uint8_t> b = std::vector<uint8_t>(size_t(kW) * kH * 4);
    std::vector<uint8_t> c = std::vector<uint8_t>(size_t(kW) * kH * 2);
    std::vector<uint8_t> d = std::vector<uint8_t>(size_t(kW) * kH * 2);
};

using Op = std::function<void(const PXPackedPixelFuncs &, Buffers &)>;

// The flags serve twice: they select the table to test and decide whether the row is registered at
// all.
struct Row {
    std::string name;
    Op op;
    int flags;
};

void BM_PackedPixel(benchmark::State &state, const Row &r)
{
    // Shared by all rows, so the contents of b, c and d carry over from one benchmark to the next.
    static Buffers buf;
    const PXPackedPixelFuncs portable = table_at(0), tested = table_at(r.flags);
    for (auto _ : state)
        r.op(tested, buf);
    const double ref = bench::seconds_per_call([&] { r.op(portable, buf); });
    const double fn = bench::seconds_per_call([&] { r.op(tested, buf); });
    // Portable time over tested time: 2 ms against 0.5 ms gives 4.
    state.counters["vs_portable"] = ref / fn;
}

// Binds a table slot, not a function, so the same closure runs whichever table it is given. The
// length is in source bytes: 1920 * 3 = 5760 for a 24-bit row.
Op rgb_run(PXPackedRgbFunc PXPackedPixelFuncs::*slot, int src_px)
{
    return [slot, src_px](const PXPackedPixelFuncs &t, Buffers &b) {
        (t.*slot)(b.a.data(), b.b.data(), kW * src_px);
    };
}

void register_all()
{
    const int cpu = nx_get_cpu_flags();
    using namespace bench_levels;
    // True only when AVX2 is set and AVXSLOW is not; with both set the masked value differs from
    // the AVX2 bit alone.
    const bool avx2 = (cpu & (NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_AVXSLOW)) == NX_CPU_FLAG_AVX2;
    const int icl = kAvx2 | NX_CPU_FLAG_AVX512 | NX_CPU_FLAG_AVX512ICL;
    // Static because the registered benchmarks keep references to its elements.
    static std::vector<Row> rows;
    const std::vector<std::pair<const char *, int>> permute_levels = {
        {"ssse3", kSsse3}, {"avx2", avx2 ? kAvx2 : 0},
        {"avx512icl", (cpu & NX_CPU_FLAG_AVX512ICL) ? icl : 0}};
    for (const auto &[lvl, flags] : permute_levels) {
        // Zero marks a level this machine lacks; such a row would otherwise pass the flag check
        // below and run the portable table.
        if (!flags)
            continue;
        rows.push_back({std::string("permute32_2103/") + lvl,
                        rgb_run(&PXPackedPixelFuncs::reorder32_2103, 4), flags});
        rows.push_back({std::string("permute32_3210/") + lvl,
                        rgb_run(&PXPackedPixelFuncs::reorder32_3210, 4), flags});
    }
    rows.push_back({"packed_24_reverse/ssse3", rgb_run(&PXPackedPixelFuncs::reorder24_210, 3), kSsse3});
    rows.push_back({"packed_24_to_32/sse2", rgb_run(&PXPackedPixelFuncs::rgb_24_to_32, 3), kSse2});
    rows.push_back({"packed_32_to_24/sse2", rgb_run(&PXPackedPixelFuncs::rgb_32_to_24, 4), kSse2});
    rows.push_back({"packed_32_to_16/sse2", rgb_run(&PXPackedPixelFuncs::rgb_32_to_16, 4), kSse2});
    rows.push_back({"packed_24_to_15_swapped/sse2",
                    rgb_run(&PXPackedPixelFuncs::rgb_24_to_15_swap, 3), kSse2});
    rows.push_back({"packed_16_to_24/sse2", rgb_run(&PXPackedPixelFuncs::rgb_16_to_24, 2), kSse2});
    rows.push_back({"packed_15_to_32/sse2", rgb_run(&PXPackedPixelFuncs::rgb_15_to_32, 2), kSse2});
    rows.push_back({"packed_15_to_16/sse2", rgb_run(&PXPackedPixelFuncs::rgb_15_to_16, 2), kSse2});
    const Op to_yuyv = [](const PXPackedPixelFuncs &t, Buffers &b) {
        t.yuv420p_to_yuyv422(b.a.data(), b.c.data(), b.d.data(), b.b.data(), kW, kH, kW, kW / 2,
                             kW / 2, 2 * kW);
    };
    const Op from_uyvy_420 = [](const PXPackedPixelFuncs &t, Buffers &b) {
        t.uyvy422_to_yuv420p(b.b.data(), b.c.data(), b.d.data(), b.a.data(), kW, kH, kW, kW / 2,
                             kW / 2, 2 * kW);
    };
    // Chroma keeps full height here, so each chroma plane takes 960 * 1080 bytes, twice the 4:2:0
    // amount.
    const Op from_uyvy_422 = [](const PXPackedPixelFuncs &t, Buffers &b) {
        t.uyvy422_to_yuv422p(b.b.data(), b.c.data(), b.d.data(), b.a.data(), kW, kH, kW, kW / 2,
                             kW / 2, 2 * kW);
    };
    const Op interleave = [](const PXPackedPixelFuncs &t, Buffers &b) {
        t.interleave_bytes(b.c.data(), b.d.data(), b.b.data(), kW / 2, kH / 2, kW / 2, kW / 2, kW);
    };
    const Op split = [](const PXPackedPixelFuncs &t, Buffers &b) {
        t.deinterleave_bytes(b.a.data(), b.c.data(), b.d.data(), kW / 2, kH / 2, kW, kW / 2, kW / 2);
    };
    // Doubles a 480x270 plane to 960x540.
    const Op upscale = [](const PXPackedPixelFuncs &t, Buffers &b) {
        t.upsample_plane_2x(b.a.data(), b.b.data(), kW / 4, kH / 4, kW / 4, kW / 2, kW / 2);
    };
    rows.push_back({"yuv420p_to_yuyv422/sse2", to_yuyv, kSse2});
    rows.push_back({"uyvy422_to_yuv420p/sse2", from_uyvy_420, kSse2});
    rows.push_back({"uyvy422_to_yuv422p/sse2", from_uyvy_422, kSse2});
    rows.push_back({"uyvy422_to_yuv422p/avx", from_uyvy_422, kAvx});
    if (avx2)
        rows.push_back({"uyvy422_to_yuv422p/avx2", from_uyvy_422, kAvx2});
    if (cpu & NX_CPU_FLAG_AVX512ICL)
        rows.push_back({"uyvy422_to_yuv422p/avx512icl", from_uyvy_422, icl});
    rows.push_back({"interleave_planes/sse2", interleave, kSse2});
    rows.push_back({"deinterleave_plane/avx", split, kAvx});
    rows.push_back({"plane_upscale_2x/sse2", upscale, kSse2});
    // Registration waits until the list is complete, since a later push_back could move the rows
    // and leave the references dangling. A row needs all of its flag bits present.
    for (const Row &r : rows)
        if ((cpu & r.flags) == r.flags)
            benchmark::RegisterBenchmark(("BM_PackedPixel/" + r.name).c_str(), BM_PackedPixel,
                                         std::cref(r));
}

// The comma expression turns a void call into an initialiser, which makes registration run during
// static initialisation.
[[maybe_unused]] const int registered = (register_all(), 0);

}  // namespace

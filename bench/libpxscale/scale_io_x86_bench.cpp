// The scaler's x86 input readers (one 1920-pixel source line) and planar
// GBR(A) writers (one 1280-sample output line, four taps) against their
// portable twins ("vs_portable": how many times faster). The portable and
// the tested member are what the set-up installs with the CPU flags forced
// to none and to the member's level.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/cpu_levels.h"
#include "bench/support/timing.h"
#include "libnxutil/cpu.h"
#include "libpxscale/x86/scale_x86.h"

namespace {

constexpr int kSrcW = 1920, kDstW = 1280, kTaps = 4;

// Builds one scaler context with the CPU flags forced to the given value. A call with 0 yields the
// portable members and a call with a level's flags yields that level's. It sets by hand the fields
// used here instead of running the full context initialisation.
PXScaler *context(int src, int dst, int flags)
{
    // Every context stays here until the process ends. The vector holds owning pointers, so when
    // it grows the contexts themselves don't move and the raw pointers already handed out stay
    // valid.
    static std::vector<std::unique_ptr<PXScaler>> keep;
    // The flags must be put back before returning: BM_ScaleIoKernel tests them against the row's
    // level, and a leftover 0 would make it skip the rows that follow.
    const int saved = nx_get_cpu_flags();
    nx_force_cpu_flags(flags);
    auto c = std::make_unique<PXScaler>();
    c->src_format = src;
    c->dst_format = dst;
    c->flags = PXS_FULL_CHR_H_INT;
    c->src_component_bits = 8;
    // The depth comes from the first component, with a floor of 8: a GBRAP10LE destination gives
    // 10, and YUV420P gives 8.
    c->dst_component_bits = std::max(8, int(nx_pix_fmt_desc_get(dst)->comp[0].depth));
    c->needs_alpha = 1;
    c->hfilter_luma_size = c->hfilter_chroma_size = 4;
    pxs_init_input_funcs(c.get(), &c->luma_reader, &c->alpha_reader, &c->chroma_reader,
                         &c->planar_luma_reader, &c->planar_alpha_reader,
                         &c->planar_chroma_reader);
    pxs_init_output_funcs(c.get(), &c->write_plane_1, &c->write_plane_x, &c->write_chroma_x,
                          &c->write_packed_1, &c->write_packed_2, &c->write_packed_x,
                          &c->write_any_x);
    // This must come after the two portable set-ups. They write the same pointers, so running them
    // later would overwrite the x86 choices.
    pxs_init_x86(c.get());
    c->yuv2rgb.rgb_y_offset = 8192;
    c->yuv2rgb.rgb_y_scale = 9539;
    c->yuv2rgb.rgb_v_to_r = 13074;
    c->yuv2rgb.rgb_v_to_g = -6660;
    c->yuv2rgb.rgb_u_to_g = -3209;
    c->yuv2rgb.rgb_u_to_b = 16525;
    nx_force_cpu_flags(saved);
    keep.push_back(std::move(c));
    return keep.back().get();
}

struct Work {
    // Only the first nine words are given here. The constructor passes the table to
    // pxs_fill_rgb_to_yuv_slots before any reader sees it. The alignment allows aligned 16-byte
    // loads.
    alignas(16) int32_t table[PXS_RGB2YUV_WORDS + PXS_RGB2YUV_SLOTS / 2] = {
        8414, 16519, 3208, -4865, -9528, 14392, 14392, -12061, -2332};
    std::vector<uint8_t> src[4];
    std::vector<uint8_t> out[4];
    std::vector<int32_t> lines[4][kTaps];
    const int16_t *ptr[4][kTaps];
    // The weights sum to 4096 (-300 + 2348 + 2348 - 300).
    int16_t taps[kTaps] = {-300, 2348, 2348, -300};
    Work()
    {
        pxs_fill_rgb_to_yuv_slots(table);
        uint32_t seed = 1;
        // The seed is fixed, so every run reads the same bytes. The multiplication wraps modulo
        // 2^32, and callers take the high bits, which vary better than the low ones in such a
        // generator.
        auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
        for (auto &s : src) {
            // Four bytes per pixel cover the widest inputs, BGRA and one float plane: 1920 * 4 +
            // 64 = 7744 bytes.
            s.resize(size_t(kSrcW) * 4 + 64);
            for (auto &b : s)
                b = uint8_t(next() >> 24);
        }
        for (auto &o : out)
            o.resize(size_t(kSrcW) * 4 + 128);
        for (int p = 0; p < 4; p++)
            for (int j = 0; j < kTaps; j++) {
                lines[p][j].resize(kDstW + 64);
                // The shift leaves 14 bits, so values run from 0 to 16383. Read as little-endian
                // 16-bit pairs, each is the value followed by 0, so neither view sees a negative
                // sample.
                for (auto &v : lines[p][j])
                    v = int32_t(next() >> 18);  // fits 15-bit pairs and 19-bit lines
                ptr[p][j] = reinterpret_cast<const int16_t *>(lines[p][j].data());
            }
    }
    // Float planes in 0 .. 1.
    void float_planes()
    {
        // Each group of four bytes is replaced by a float made from its first byte, which is read
        // before the copy overwrites it. For example, 51 becomes 0.2 and 255 becomes 1.0.
        for (auto &s : src)
            for (size_t i = 0; i + 4 <= s.size(); i += 4) {
                const float f = float(s[i]) / 255.0f;
                std::memcpy(&s[i], &f, 4);
            }
    }
};

using Run = void (*)(PXScaler *, Work &);

// Uses the packed reader when the set-up installed one and the planar reader otherwise, so one
// runner serves both kinds of source format.
void run_luma(PXScaler *c, Work &w)
{
    if (c->luma_reader)
        c->luma_reader(w.out[0].data(), w.src[0].data(), w.src[0].data(), w.src[0].data(), kSrcW,
                       reinterpret_cast<uint32_t *>(w.table), nullptr);
    else {
        const uint8_t *s[4] = {w.src[0].data(), w.src[1].data(), w.src[2].data(), w.src[3].data()};
        c->planar_luma_reader(w.out[0].data(), s, kSrcW, w.table, nullptr);
    }
}

// Chooses its reader as run_luma does, but the widths differ: 960 samples for the packed reader
// and 1920 for the planar one. Compare times only within a row.
void run_chroma(PXScaler *c, Work &w)
{
    if (c->chroma_reader)
        c->chroma_reader(w.out[0].data(), w.out[1].data(), w.src[0].data(), w.src[0].data(),
                         w.src[0].data(), kSrcW / 2, reinterpret_cast<uint32_t *>(w.table),
                         nullptr);
    else {
        const uint8_t *s[4] = {w.src[0].data(), w.src[1].data(), w.src[2].data(), w.src[3].data()};
        c->planar_chroma_reader(w.out[0].data(), w.out[1].data(), s, kSrcW, w.table, nullptr);
    }
}

// Has no packed fallback, so it suits only sources with a planar alpha reader. The rows using it
// are GBRAP and GBRAPF32LE.
void run_alpha(PXScaler *c, Work &w)
{
    const uint8_t *s[4] = {w.src[0].data(), w.src[1].data(), w.src[2].data(), w.src[3].data()};
    c->planar_alpha_reader(w.out[0].data(), s, kSrcW, nullptr, nullptr);
}

// Passes line sets 0 to 3 as luma, the two chroma parts and alpha, all with the same four taps.
// Four destination planes are given even when the format has no alpha.
void run_writer(PXScaler *c, Work &w)
{
    uint8_t *d[4] = {w.out[0].data(), w.out[1].data(), w.out[2].data(), w.out[3].data()};
    c->write_any_x(c, w.taps, w.ptr[0], kTaps, w.taps, w.ptr[1], w.ptr[2], kTaps, w.ptr[3], d,
                   kDstW, 0);
}

struct Row {
    std::string name;
    NXPixelFormat src, dst;
    int level;
    Run run;
};

void BM_ScaleIoKernel(benchmark::State &state, const Row &r)
{
    static Work w;
    // Returning f elides or moves it, so the vectors keep their heap buffers and the addresses in
    // ptr stay valid. A copy would leave ptr aimed at the destroyed local.
    static Work wf = [] {
        Work f;
        f.float_planes();
        return f;
    }();
    // Compares with the whole level, since a level may hold several bits and a plain nonzero test
    // would pass with just one of them.
    if ((nx_get_cpu_flags() & r.level) != r.level) {
        state.SkipWithError("level not available on this CPU");
        return;
    }
    // Float readers need real float samples; random bytes taken as floats could be NaN or huge and
    // distort the timing.
    const bool flt = r.src == NX_PIX_FMT_GBRPF32LE || r.src == NX_PIX_FMT_GBRAPF32LE;
    Work &work = flt ? wf : w;
    PXScaler *portable = context(r.src, r.dst, 0), *tested = context(r.src, r.dst, r.level);
    for (auto _ : state)
        r.run(tested, work);
    // Both members are timed again here by the same helper on the same buffers, so the ratio
    // doesn't depend on the library's loop. With 2 µs for portable and 0.5 µs for tested it
    // reports 4.
    const double ref = bench::best_seconds([&] { r.run(portable, work); }, 400);
    const double fn = bench::best_seconds([&] { r.run(tested, work); }, 400);
    state.counters["vs_portable"] = ref / fn;
}

void register_all()
{
    using namespace bench_levels;
    const NXPixelFormat yuv = NX_PIX_FMT_YUV420P;
    const struct {
        const char *name;
        int flags;
    } levels[] = {
        {"sse2", kSse2}, {"ssse3", kSsse3}, {"sse4", kSse4}, {"avx", kAvx}, {"avx2", kAvx2}};
    // Static because the registered benchmarks hold references to the rows and run after this
    // function has returned.
    static std::vector<Row> rows;
    struct Kind {
        const char *name;
        NXPixelFormat src, dst;
        Run run;
        std::vector<const char *> at;
    };
    const Kind kinds[] = {
        {"read_rgb24_luma", NX_PIX_FMT_RGB24, yuv, run_luma, {"sse2", "ssse3", "avx2"}},
        {"read_rgb24_chroma", NX_PIX_FMT_RGB24, yuv, run_chroma, {"sse2", "ssse3", "avx2"}},
        {"read_bgra_luma", NX_PIX_FMT_BGRA, yuv, run_luma, {"sse2", "avx2"}},
        {"read_bgra_chroma", NX_PIX_FMT_BGRA, yuv, run_chroma, {"sse2", "avx2"}},
        {"read_yuyv422_luma", NX_PIX_FMT_YUYV422, yuv, run_luma, {"sse2"}},
        {"read_yuyv422_chroma", NX_PIX_FMT_YUYV422, yuv, run_chroma, {"sse2", "avx"}},
        {"read_nv12_chroma", NX_PIX_FMT_NV12, yuv, run_chroma, {"sse2", "avx"}},
        {"read_gbrp_luma", NX_PIX_FMT_GBRP, yuv, run_luma, {"sse4", "avx2"}},
        {"read_gbrp_chroma", NX_PIX_FMT_GBRP, yuv, run_chroma, {"sse2", "sse4", "avx2"}},
        {"read_gbrp10le_chroma", NX_PIX_FMT_GBRP10LE, yuv, run_chroma, {"sse2", "sse4", "avx2"}},
        {"read_gbrp16be_luma", NX_PIX_FMT_GBRP16BE, yuv, run_luma, {"sse4", "avx2"}},
        {"read_gbrap_alpha", NX_PIX_FMT_GBRAP, yuv, run_alpha, {"sse2", "avx2"}},
        {"read_gbrpf32le_luma", NX_PIX_FMT_GBRPF32LE, yuv, run_luma, {"sse2", "sse4", "avx2"}},
        {"read_gbrapf32le_alpha", NX_PIX_FMT_GBRAPF32LE, yuv, run_alpha, {"sse2", "avx2"}},
        {"write_gbrp", yuv, NX_PIX_FMT_GBRP, run_writer, {"sse2", "sse4", "avx2"}},
        {"write_gbrap10le", yuv, NX_PIX_FMT_GBRAP10LE, run_writer, {"sse2", "sse4", "avx2"}},
        {"write_gbrp16be", yuv, NX_PIX_FMT_GBRP16BE, run_writer, {"sse2", "sse4", "avx2"}},
        {"write_gbrpf32le", yuv, NX_PIX_FMT_GBRPF32LE, run_writer, {"sse2", "sse4", "avx2"}},
    };
    // Makes one row for each level named in a kind, so read_rgb24_luma gives three. A name that
    // matches no entry in levels adds no row and raises no error.
    for (const Kind &k : kinds)
        for (const char *at : k.at)
            for (const auto &l : levels)
                if (std::string(at) == l.name)
                    rows.push_back({std::string(k.name) + "/" + at, k.src, k.dst, l.flags, k.run});
    // Registration waits until all rows are in place, because a later push_back could move them
    // and leave the references dangling.
    for (const Row &r : rows)
        benchmark::RegisterBenchmark(("BM_ScaleIoKernel/" + r.name).c_str(), BM_ScaleIoKernel,
                                     std::cref(r));
}

// The initialiser runs register_all before main, so the rows exist when the benchmark library
// starts.
[[maybe_unused]] const int registered = (register_all(), 0);

}  // namespace

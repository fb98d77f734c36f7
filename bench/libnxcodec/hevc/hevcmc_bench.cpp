// HEVC motion compensation through the DSP table: luma and chroma put,
// uni, bi and their weighted kinds, every cell [my != 0][mx != 0], square
// blocks of 8, 16 and 64 at 8 and 10 bits. "ns_per_sample" is the time per
// predicted sample. BM_hevc_mc_weighted times the weighted kinds with the
// CPU flags forced to a level (SSE4.1, or as detected) against the portable
// table in the same run: "vs_portable" is how many times faster.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxutil/cpu.h"

namespace {

// Times prediction functions from the DSP table on random samples and reports nanoseconds per
// sample. Both benchmarks take their buffers from make_planes, pick a function by width class and
// cell, and call it on one square block; put writes the intermediate block, while the bi kinds
// read it. The first benchmark runs under whatever CPU flags are in force. The second builds two
// tables under forced flags, puts the detected flags back and then times the tables in turn. The
// enum values travel as plain benchmark arguments, so they appear as numbers in the row names.
enum Kind { kPut, kUni, kBi, kUniW, kBiW };

// Gives the first index into the function tables. Widths other than 8 and 16 all fall through to
// 9, the entry used for 64, so a new size needs its own case here.
int width_class(int w)
{
    return w == 8 ? 3 : w == 16 ? 5 : 9;  // the sizes run here
}

// A reference plane with room for the filter margins, a destination
// plane and a filled intermediate block, shared by both benchmarks.
struct McPlanes {
    int bytes;
    ptrdiff_t stride;
    std::vector<uint8_t> ref, pic;
    std::vector<int16_t> mid;
    // These point into ref and pic. Moving the struct keeps them valid, because a moved vector
    // keeps its buffer, but a copy would still point into the original's planes.
    const uint8_t *src;
    uint8_t *dst;
};

McPlanes make_planes(int depth)
{
    McPlanes p;
    const int plane = 128;
    p.bytes = depth > 8 ? 2 : 1;
    p.stride = plane * p.bytes;
    std::mt19937 rng(1);
    p.ref.resize(size_t(p.stride) * plane);
    p.pic.resize(size_t(p.stride) * plane);
    for (size_t i = 0; i < p.ref.size(); i += p.bytes) {
        // The mask keeps samples in range for the depth, up to 1023 at 10 bits. Wide samples are
        // stored low byte first: 0x2A5 becomes A5 02, which a little-endian CPU reads back as one
        // uint16_t.
        const uint32_t v = rng() & ((1u << depth) - 1);
        p.ref[i] = uint8_t(v);
        if (p.bytes == 2)
            p.ref[i + 1] = uint8_t(v >> 8);
    }
    p.mid.resize(64 * 64);
    for (auto &v : p.mid)
        v = int16_t(rng() % 16384);
    // The block starts at sample (8, 8), so even a 64x64 one ends at 71 of 127. The 8-tap luma
    // filter needs 3 samples before the block and 4 after it, which this margin covers.
    p.src = p.ref.data() + 8 * p.stride + 8 * p.bytes;
    p.dst = p.pic.data() + 8 * p.stride + 8 * p.bytes;
    return p;
}

void BM_hevc_mc(benchmark::State &state)
{
    const bool chroma = state.range(0) != 0;
    const int kind = (int)state.range(1);
    const int cell = (int)state.range(2);
    const int size = (int)state.range(3);
    const int depth = (int)state.range(4);
    // Bit 1 of the cell is the vertical index and bit 0 the horizontal one: cell 2 gives [1][0],
    // vertical filtering alone.
    const int cy = cell >> 1, cx = cell & 1, cls = width_class(size);
    KRHEVCDSPFuncs t;
    kr_hevc_dsp_setup(&t, depth);

    McPlanes planes = make_planes(depth);
    const ptrdiff_t stride = planes.stride;
    const uint8_t *src = planes.src;
    uint8_t *dst = planes.dst;
    std::vector<int16_t> &mid = planes.mid;
    const intptr_t mx = chroma ? 3 : 1, my = chroma ? 5 : 2;

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        switch (kind) {
        case kPut:
            (chroma ? t.epel_put : t.qpel_put)[cls][cy][cx](mid.data(), src, stride, size, mx, my,
                                                            size);
            break;
        case kUni:
            (chroma ? t.epel_uni : t.qpel_uni)[cls][cy][cx](dst, stride, src, stride, size, mx, my,
                                                            size);
            break;
        case kBi:
            (chroma ? t.epel_bi : t.qpel_bi)[cls][cy][cx](dst, stride, src, stride, mid.data(),
                                                          size, mx, my, size);
            break;
        case kUniW:
            (chroma ? t.epel_uni_w : t.qpel_uni_w)[cls][cy][cx](dst, stride, src, stride, size, 6,
                                                                70, -3, mx, my, size);
            break;
        case kBiW:
            (chroma ? t.epel_bi_w : t.qpel_bi_w)[cls][cy][cx](
                dst, stride, src, stride, mid.data(), size, 6, 60, 70, 2, -3, mx, my, size);
            break;
        }
        benchmark::ClobberMemory();
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(int64_t(state.iterations()) * size * size);
    // Total time over total samples: 1000 iterations of a 16x16 block are 256000 samples, so
    // 128000 ns gives 0.5. The test avoids dividing by zero iterations.
    if (state.iterations() > 0)
        state.counters["ns_per_sample"] = ns / (double(state.iterations()) * size * size);
}

void mc_args(benchmark::internal::Benchmark *b)
{
    // The names and the Args values follow the order in which BM_hevc_mc reads state.range(0) to
    // state.range(4), so both must change together.
    b->ArgNames({"chroma", "kind", "cell", "size", "depth"});
    for (int chroma : {0, 1})
        for (int kind : {kPut, kUni, kBi})
            for (int cell = 0; cell < 4; cell++)
                for (int size : {8, 16, 64})
                    for (int depth : {8, 10})
                        b->Args({chroma, kind, cell, size, depth});
    // The weighted kinds, beside the plain ones above.
    for (int chroma : {0, 1})
        for (int kind : {kUniW, kBiW})
            for (int cell = 0; cell < 4; cell++)
                for (int size : {16, 64})
                    for (int depth : {8, 10})
                        b->Args({chroma, kind, cell, size, depth});
}
BENCHMARK(BM_hevc_mc)->Apply(mc_args);

// Arguments: chroma, kind (uni_w or bi_w), cell, size, depth, level (0
// SSE4.1 only, 1 every detected flag).
void BM_hevc_mc_weighted(benchmark::State &state)
{
    const bool chroma = state.range(0) != 0, bi = state.range(1) == kBiW;
    const int cell = (int)state.range(2), size = (int)state.range(3);
    const int depth = (int)state.range(4), cy = cell >> 1, cx = cell & 1, cls = width_class(size);
    const int detected = nx_get_cpu_flags();
    const int level = state.range(5) ? detected
                                     : detected & (NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT |
                                                   NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 |
                                                   NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3 |
                                                   NX_CPU_FLAG_SSE4);
    // Returns before any flags are forced, so a skipped run has nothing to restore.
    if (!(detected & NX_CPU_FLAG_SSE4)) {
        state.SkipWithError("no SSE4.1");
        return;
    }
    KRHEVCDSPFuncs portable, simd;
    // Each setup call fills its table for the flags in force at that moment, so the order matters.
    // The detected flags come back last, or later benchmarks in this process would inherit the
    // forced level.
    nx_force_cpu_flags(0);
    kr_hevc_dsp_setup(&portable, depth);
    nx_force_cpu_flags(level);
    kr_hevc_dsp_setup(&simd, depth);
    nx_force_cpu_flags(detected);

    McPlanes planes = make_planes(depth);
    const ptrdiff_t stride = planes.stride;
    const uint8_t *src = planes.src;
    uint8_t *dst = planes.dst;
    std::vector<int16_t> &mid = planes.mid;
    const intptr_t mx = chroma ? 3 : 1, my = chroma ? 5 : 1;
    auto run = [&](const KRHEVCDSPFuncs &t) {
        if (bi)
            (chroma ? t.epel_bi_w : t.qpel_bi_w)[cls][cy][cx](
                dst, stride, src, stride, mid.data(), size, 6, 60, 70, 2, -3, mx, my, size);
        else
            (chroma ? t.epel_uni_w : t.qpel_uni_w)[cls][cy][cx](dst, stride, src, stride, size, 6,
                                                                70, -3, mx, my, size);
        benchmark::ClobberMemory();
    };
    using Clock = std::chrono::steady_clock;
    // Groups of eight calls alternate within an iteration, so a change in clock speed or load
    // affects both sums about equally, and the cost of reading the clock is spread over eight
    // blocks. The library's own time per iteration covers both tables; the counters separate them.
    double ref_ns = 0, simd_ns = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < 8; i++)
            run(portable);
        auto t1 = Clock::now();
        for (int i = 0; i < 8; i++)
            run(simd);
        auto t2 = Clock::now();
        ref_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        simd_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    state.counters["vs_portable"] = simd_ns > 0 ? ref_ns / simd_ns : 0;
    // Counts the SIMD calls alone, eight blocks per iteration: 100 iterations at 16x16 are 204800
    // samples.
    if (state.iterations() > 0)
        state.counters["ns_per_sample"] =
            simd_ns / (8.0 * double(state.iterations()) * size * size);
}

void weighted_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"chroma", "kind", "cell", "size", "depth", "avx2"});
    for (int chroma : {0, 1})
        for (int kind : {kUniW, kBiW})
            for (int cell = 0; cell < 4; cell++)
                for (int size : {16, 64})
                    for (int depth : {8, 10, 12})
                        for (int level : {0, 1})
                            b->Args({chroma, kind, cell, size, depth, level});
}
BENCHMARK(BM_hevc_mc_weighted)->Apply(weighted_args);

}  // namespace

// H.264 sample kernels. The BM_* rows without a level are the portable
// members per bit depth (CPU flags forced off): the 8x8 inverse transform
// add, luma deblocking (normal and intra), 16x16 bi-weighting, 16x16 plane
// prediction and 8x8 chroma motion compensation. BM_x86 runs the members
// a CPU level installs at depths 8 and 10 beside the portable ones on the
// same input; "vs_portable" is how many times faster they are (planned:
// 3 for 16-wide weighting, 2 for deblocking, 8x8 transforms and 8-wide
// chroma MC, 1.2 for the 4x4 forms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "bench/support/timing.h"

#include "libnxcodec/h264/h264chroma.h"
#include "libnxcodec/h264/h264dsp.h"
#include "libnxcodec/h264/h264pred.h"
#include "libnxutil/cpu.h"
#include "bench/support/cpu_levels.h"

namespace {

using namespace bench_levels;

constexpr int kStride = 64;  // samples per row of the work plane
constexpr int kRows = 48;

struct Plane {
    explicit Plane(int depth)
        : bps(depth > 8 ? 2 : 1), bytes(size_t(kStride) * kRows * bps)
    {
        std::mt19937 rng(depth);
        const unsigned max = (1u << depth) - 1;
        for (int i = 0; i < kStride * kRows; i++) {
            // A smooth ramp with a little noise, so that filters and
            // predictors take their usual paths.
            const unsigned v = std::min(max, unsigned((i % kStride) * (max / 80) + rng() % 8));
            if (bps == 1)
                bytes[i] = uint8_t(v);
            else
                reinterpret_cast<uint16_t *>(bytes.data())[i] = uint16_t(v);
        }
    }
    uint8_t *at(int x, int y) { return bytes.data() + (size_t(y) * kStride + x) * bps; }
    ptrdiff_t stride() const { return ptrdiff_t(kStride) * bps; }

    int bps;
    std::vector<uint8_t> bytes;
};

void portable_dsp(KRH264DSPFuncs *c, int depth)
{
    nx_force_cpu_flags(0);
    kr_h264dsp_setup(c, depth, 1);
    nx_force_cpu_flags(-1);
}

void BM_transform8x8_add(benchmark::State &state)
{
    const int depth = int(state.range(0));
    KRH264DSPFuncs c{};
    portable_dsp(&c, depth);
    Plane plane(depth);
    std::vector<int32_t> coefs(64);  // room for 32-bit coefficients
    std::mt19937 rng(1);
    for (auto _ : state) {
        for (int i = 0; i < 64; i += 5) {  // the kernel clears them each call
            if (depth > 8)
                coefs[i] = int32_t(rng() % 512) - 256;
            else
                reinterpret_cast<int16_t *>(coefs.data())[i] = int16_t(rng() % 512 - 256);
        }
        c.transform8x8_add(plane.at(8, 8), reinterpret_cast<int16_t *>(coefs.data()), int(plane.stride()));
        benchmark::ClobberMemory();
    }
}

void BM_deblock_luma(benchmark::State &state)
{
    const int depth = int(state.range(0));
    const bool intra = state.range(1);
    KRH264DSPFuncs c{};
    portable_dsp(&c, depth);
    Plane plane(depth);
    const int8_t tc0[4] = {2, 3, 4, 5};
    for (auto _ : state) {
        // One vertical and one horizontal macroblock edge.
        if (intra) {
            c.deblock_luma_intra_vertical_edge(plane.at(16, 8), plane.stride(), 60, 20);
            c.deblock_luma_intra_horizontal_edge(plane.at(16, 24), plane.stride(), 60, 20);
        } else {
            c.deblock_luma_vertical_edge(plane.at(16, 8), plane.stride(), 60, 20, tc0);
            c.deblock_luma_horizontal_edge(plane.at(16, 24), plane.stride(), 60, 20, tc0);
        }
        benchmark::ClobberMemory();
    }
}

void BM_biweight16x16(benchmark::State &state)
{
    const int depth = int(state.range(0));
    KRH264DSPFuncs c{};
    portable_dsp(&c, depth);
    Plane plane(depth);
    for (auto _ : state) {
        c.biweight_pixels[0](plane.at(0, 0), plane.at(32, 16), plane.stride(), 16, 5, 40, 24, 3);
        benchmark::ClobberMemory();
    }
}

void BM_intra16x16_plane(benchmark::State &state)
{
    const int depth = int(state.range(0));
    KRH264PredFuncs p{};
    nx_force_cpu_flags(0);
    kr_h264_pred_setup(&p, NX_CODEC_ID_H264, depth, 1);
    nx_force_cpu_flags(-1);
    Plane plane(depth);
    for (auto _ : state) {
        p.intra16x16[3](plane.at(16, 16), int(plane.stride()));
        benchmark::ClobberMemory();
    }
}

void BM_chroma_mc8x8(benchmark::State &state)
{
    const int depth = int(state.range(0));
    KRH264ChromaFuncs c{};
    nx_force_cpu_flags(0);
    kr_h264chroma_setup(&c, depth);
    nx_force_cpu_flags(-1);
    Plane plane(depth);
    for (auto _ : state) {
        c.chroma_mc_put[0](plane.at(0, 0), plane.at(24, 20), plane.stride(), 8, 3, 5);
        benchmark::ClobberMemory();
    }
}

// ------------------------------------------------------------ x86 levels

constexpr Level kLevels[] = {{"sse2", kSse2}, {"ssse3", kSsse3}, {"sse4", kSse4}, {"avx", kAvx}, {"avx2", kAvx2}};

struct Tables {
    KRH264DSPFuncs dsp{};
    KRH264ChromaFuncs chroma{};
    Tables(int flags, int depth)
    {
        nx_force_cpu_flags(flags);
        kr_h264dsp_setup(&dsp, depth, 1);
        kr_h264chroma_setup(&chroma, depth);
        nx_force_cpu_flags(-1);
    }
};

// The state one kernel call works on; coefficient blocks are restored from
// `source` before each call, as the transforms clear them.
struct Work {
    explicit Work(int depth) : plane(depth), depth(depth)
    {
        std::mt19937 rng(7);
        for (int b = 0; b < 16; b++)
            for (int i = 0; i < 16; i += 3)
                set_coef(b * 16 + i, int(rng() % 256) - 128);
        for (int i = 0; i < 16; i++)
            nnz[kr_h264_scan8[i]] = uint8_t(i % 3 ? 3 : 0);
        for (int n = 0; n < 16; n++) {
            const int x = (n & 1) + 2 * ((n >> 2) & 1), y = ((n >> 1) & 1) + 2 * (n >> 3);
            offsets[n] = int(4 * x * plane.bps + 4 * y * plane.stride());
        }
        for (int i = 0; i < 40; i++) {
            nnz_grid[i] = uint8_t(i % 7 == 0);
            ref[0][i] = int8_t(i % 3 == 0);
            ref[1][i] = 0;
            mv[0][i][0] = int16_t(i * 3 % 11);
            mv[0][i][1] = int16_t(i % 5);
            mv[1][i][0] = mv[1][i][1] = int16_t(i % 4);
        }
    }
    void set_coef(int i, int v)
    {
        if (depth > 8)
            source[size_t(i)] = v;
        else
            reinterpret_cast<int16_t *>(source.data())[i] = int16_t(v);
    }
    int16_t *restore(size_t count)
    {
        std::memcpy(coefs.data(), source.data(), count * (depth > 8 ? 4 : 2));
        return reinterpret_cast<int16_t *>(coefs.data());
    }

    Plane plane;
    int depth;
    std::vector<int32_t> source = std::vector<int32_t>(256), coefs = std::vector<int32_t>(256);
    uint8_t nnz[120] = {};
    int offsets[48] = {};
    uint8_t nnz_grid[40] = {};
    int8_t ref[2][40] = {};
    int16_t mv[2][40][2] = {};
    int16_t bs[2][4][4] = {};
};

enum Kernel { kIdct8, kIdct4, kLuma16, kLuma4, kDeblockLuma, kDeblockLumaIntra, kDeblockChroma, kDeblockLumaMB,
              kDeblockLumaMBMixed, kDeblockChromaPair, kStrength, kBiweight16, kWeight16, kChromaMC8,
              kChromaMC8Pair, kChromaMC4Pair, kKernels };
const char *const kKernelNames[] = {"idct8_add", "idct4_add", "idct4_add_luma16", "idct8_add_luma4", "deblock_luma",
                                    "deblock_luma_intra", "deblock_chroma", "deblock_luma_vertical_edges",
                                    "deblock_luma_edges_mixed", "deblock_chroma_pair", "deblock_strength",
                                    "biweight16", "weight16", "chroma_mc8", "chroma_mc8_pair",
                                    "chroma_mc4_pair"};

// A macroblock direction's thresholds and strengths for the macroblock
// members: tc rows of QP 36 and 33 by bS, every bS 1..3.
const int8_t kTcRows[2][8] = {{-1, 2, 3, 4, 4, 4, 4, 4}, {-1, 1, 2, 3, 3, 3, 3, 3}};
const KRH264DeblockMBThresholds kMBThresholds = {{60, 50}, {20, 18}, {kTcRows[0], kTcRows[1]}};
const int16_t kMBStrengths[4][4] = {{2, 3, 1, 1}, {1, 2, 3, 3}, {2, 2, 2, 2}, {1, 1, 2, 3}};

std::function<void()> call_of(int kernel, const Tables &t, Work &w)
{
    Plane &p = w.plane;
    const int8_t tc0[4] = {2, 3, 4, 5};
    switch (kernel) {
    case kIdct8:
        return [&t, &w, &p] { t.dsp.transform8x8_add(p.at(8, 8), w.restore(64), int(p.stride())); };
    case kIdct4:
        return [&t, &w, &p] { t.dsp.transform4x4_add(p.at(8, 8), w.restore(16), int(p.stride())); };
    case kLuma16:
        return [&t, &w, &p] {
            t.dsp.luma_transform4x4_add(p.at(16, 16), w.offsets, w.restore(256), int(p.stride()), w.nnz);
        };
    case kLuma4:
        // The counts of blocks 0, 4, 8 and 12 stand for the four 8x8 blocks
        // (0, 3, 3, 0 here: each row's pair with one coded block).
        return [&t, &w, &p] {
            t.dsp.luma_transform8x8_add(p.at(16, 16), w.offsets, w.restore(256), int(p.stride()), w.nnz);
        };
    case kDeblockLuma:
        return [&t, &p, tc0] {
            t.dsp.deblock_luma_vertical_edge(p.at(16, 8), p.stride(), 60, 20, tc0);
            t.dsp.deblock_luma_horizontal_edge(p.at(16, 24), p.stride(), 60, 20, tc0);
        };
    case kDeblockLumaIntra:
        return [&t, &p] {
            t.dsp.deblock_luma_intra_vertical_edge(p.at(16, 8), p.stride(), 60, 20);
            t.dsp.deblock_luma_intra_horizontal_edge(p.at(16, 24), p.stride(), 60, 20);
        };
    case kDeblockChroma:
        return [&t, &p, tc0] {
            t.dsp.deblock_chroma_vertical_edge(p.at(16, 8), p.stride(), 60, 20, tc0);
            t.dsp.deblock_chroma_horizontal_edge(p.at(16, 24), p.stride(), 60, 20, tc0);
        };
    case kDeblockLumaMB:
        return [&t, &p] {
            t.dsp.deblock_luma_vertical_edges(p.at(16, 8), p.stride(), &kMBThresholds, kMBStrengths, 15);
        };
    case kDeblockLumaMBMixed:
        // Both luma macroblock members with the edge mask changing from
        // call to call in no pattern a predictor learns quickly, as on
        // detailed pictures (deblock_luma_vertical_edges keeps one mask).
        return [&t, &p, k = 0u]() mutable {
            k = k * 1103515245u + 12345u;
            const int edges = int(k >> 28);
            t.dsp.deblock_luma_vertical_edges(p.at(16, 8), p.stride(), &kMBThresholds, kMBStrengths, edges);
            t.dsp.deblock_luma_horizontal_edges(p.at(16, 8), p.stride(), &kMBThresholds, kMBStrengths, edges);
        };
    case kDeblockChromaPair:
        return [&t, &p, tc0] {
            t.dsp.deblock_chroma_pair_vertical_edge(p.at(16, 8), p.at(40, 8), p.stride(), 60, 20, tc0);
            t.dsp.deblock_chroma_pair_horizontal_edge(p.at(16, 24), p.at(40, 24), p.stride(), 60, 20, tc0);
        };
    case kStrength:
        return [&t, &w] { t.dsp.deblock_strength(w.bs, w.nnz_grid, w.ref, w.mv, 1, 4, 1, 0, 0, 0); };
    case kBiweight16:
        return [&t, &p] { t.dsp.biweight_pixels[0](p.at(0, 0), p.at(32, 16), p.stride(), 16, 5, 40, 24, 3); };
    case kWeight16:
        return [&t, &p] { t.dsp.weight_pixels[0](p.at(0, 0), p.stride(), 16, 5, 40, 3); };
    case kChromaMC8:
        return [&t, &p] { t.chroma.chroma_mc_put[0](p.at(0, 0), p.at(24, 20), p.stride(), 8, 3, 5); };
    case kChromaMC4Pair:
        // Both planes of an 8x8 partition's chroma.
        return [&t, &p] {
            t.chroma.chroma_mc_put_pair4(p.at(0, 0), p.at(8, 0), p.at(24, 20), p.at(40, 20), p.stride(), 4, 3, 5);
        };
    default:
        // Both planes of a macroblock; against chroma_mc8 it shows what the
        // one call saves over two.
        return [&t, &p] {
            t.chroma.chroma_mc_put_pair(p.at(0, 0), p.at(8, 0), p.at(24, 20), p.at(40, 20), p.stride(), 8, 3, 5);
        };
    }
}

// Args: kernel, level index, depth.
void BM_x86(benchmark::State &state)
{
    const int kernel = int(state.range(0));
    const Level &level = kLevels[state.range(1)];
    const int depth = int(state.range(2));
    state.SetLabel(std::string(kKernelNames[kernel]) + " " + level.name);
    if ((nx_get_cpu_flags() & level.flags) != level.flags) {
        state.SkipWithError("CPU level not available");
        return;
    }
    const Tables portable(0, depth), simd(level.flags, depth);
    Work w(depth);
    const std::function<void()> ref = call_of(kernel, portable, w), fn = call_of(kernel, simd, w);
    for (auto _ : state) {
        fn();
        benchmark::ClobberMemory();
    }
    state.counters["vs_portable"] = bench::seconds_per_call(ref) / bench::seconds_per_call(fn);
}

void depths(benchmark::internal::Benchmark *b)
{
    for (int depth : {8, 9, 10, 12, 14})
        b->Arg(depth);
}

BENCHMARK(BM_transform8x8_add)->Apply(depths);
BENCHMARK(BM_deblock_luma)->ArgsProduct({{8, 9, 10, 12, 14}, {0, 1}})->ArgNames({"depth", "intra"});
BENCHMARK(BM_biweight16x16)->Apply(depths);
BENCHMARK(BM_intra16x16_plane)->Apply(depths);
BENCHMARK(BM_chroma_mc8x8)->Apply(depths);
BENCHMARK(BM_x86)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kKernels - 1, 1), {0, 1, 2, 3, 4}, {8, 10}})
    ->ArgNames({"kernel", "level", "depth"});

} // namespace

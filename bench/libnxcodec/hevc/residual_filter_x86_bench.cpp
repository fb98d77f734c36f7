// The x86 HEVC residual, transform, SAO and deblocking members each CPU
// level installs, at depths 8 and 10, beside the portable ones on the same
// input: the inverse DCT 4x4 to 32x32 and its DC-only forms, residual
// addition, SAO band and edge offset on blocks 32, 48 and 64 wide (64
// rows), and luma and chroma deblocking of one 8-line edge piece (both
// directions). "vs_portable" is how many times faster the member is
// (planned: 2 for transforms of 8x8 and up, residual addition and
// deblocking, 3 for SAO 32 to 64 wide, 1.2 for the 4x4 forms). The
// DC-only rows also give both sides' store rates in bytes per ns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/support/timing.h"

#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxutil/cpu.h"
#include "bench/support/cpu_levels.h"

namespace {

using namespace bench_levels;

constexpr int kSide = 96;  // samples per row and rows of the work plane

struct Plane {
    explicit Plane(int depth) : bps(depth > 8 ? 2 : 1), bytes(size_t(kSide) * kSide * bps + 64)
    {
        std::mt19937 rng(depth);
        const unsigned max = (1u << depth) - 1;
        for (int i = 0; i < kSide * kSide; i++) {
            // A ramp with a little noise: filters and offsets take their
            // usual paths.
            const unsigned v = std::min(max, unsigned((i % kSide) * (max / 120) + rng() % 8));
            if (bps == 1)
                data()[i] = uint8_t(v);
            else
                reinterpret_cast<uint16_t *>(data())[i] = uint16_t(v);
        }
    }
    // Rows start on 64-byte boundaries, as frame rows do.
    uint8_t *data() { return bytes.data() + (64 - reinterpret_cast<uintptr_t>(bytes.data()) % 64) % 64; }
    uint8_t *at(int x, int y) { return data() + (size_t(y) * kSide + x) * bps; }
    ptrdiff_t stride() const { return ptrdiff_t(kSide) * bps; }

    int bps;
    std::vector<uint8_t> bytes;
};

constexpr Level kLevels[] = {{"sse2", kSse2}, {"ssse3", kSsse3}, {"sse4", kSse4}, {"avx", kAvx}, {"avx2", kAvx2}};

KRHEVCDSPFuncs table(int flags, int depth)
{
    nx_force_cpu_flags(flags);
    KRHEVCDSPFuncs t{};
    kr_hevc_dsp_setup(&t, depth);
    nx_force_cpu_flags(-1);
    return t;
}

// The state the calls work on; transforms start from `source` each call
// (the copy is part of both timings).
struct Work {
    explicit Work(int depth) : plane(depth), dst(depth)
    {
        std::mt19937 rng(5);
        for (auto &c : source)
            c = int16_t(int(rng() % 1001) - 500);
        for (auto &c : residual)
            c = int16_t(int(rng() % 61) - 30);
        // The SAO edge work area: rows 192 bytes apart with the frame
        // around the block, its first sample 32-byte aligned.
        for (int y = 0; y < 66; y++)
            std::memcpy(&area[size_t(y) * 192 + 32 - plane.bps], plane.at(15, 15 + y), size_t(66 * plane.bps));
    }
    int16_t *restore(int n)
    {
        std::memcpy(coefs, source, size_t(n) * n * sizeof(int16_t));
        return coefs;
    }

    Plane plane, dst;
    alignas(64) int16_t source[32 * 32], coefs[32 * 32], residual[32 * 32];
    alignas(64) uint8_t area[192 * 68] = {};
};

enum Kernel {
    kIdct4, kIdct8, kIdct16, kIdct32, kIdctDc4, kIdctDc8, kIdctDc16, kIdctDc32, kAdd4, kAdd8, kAdd16, kAdd32,
    kBand32, kBand48, kBand64, kEdge32, kEdge48, kEdge64, kDeblockLuma, kDeblockChroma, kKernels
};
const char *const kKernelNames[] = {"idct4",        "idct8",         "idct16",        "idct32",
                                    "idct_dc4",     "idct_dc8",      "idct_dc16",     "idct_dc32",
                                    "residual_add4", "residual_add8", "residual_add16",
                                    "residual_add32", "sao_band32",  "sao_band48",    "sao_band64",
                                    "sao_edge32",   "sao_edge48",    "sao_edge64",    "deblock_luma",
                                    "deblock_chroma"};

std::function<void()> call_of(int kernel, const KRHEVCDSPFuncs &t, Work &w)
{
    static const int16_t kSaoOff[5] = {0, 3, -2, 1, -1};
    static const int32_t kTc[2] = {4, 6};
    static const uint8_t kSkip[2] = {0, 0};
    if (kernel <= kIdct32) {
        const int i = kernel - kIdct4, n = 4 << i;
        return [&t, &w, i, n] { t.idct[i](w.restore(n), n); };
    }
    if (kernel <= kIdctDc32) {
        const int i = kernel - kIdctDc4;
        return [&t, &w, i] {
            w.coefs[0] = 300;
            t.idct_dc[i](w.coefs);
        };
    }
    if (kernel <= kAdd32) {
        const int i = kernel - kAdd4;
        return [&t, &w, i] { t.residual_add[i](w.plane.at(32, 16), w.residual, w.plane.stride()); };
    }
    if (kernel <= kBand64) {
        const int k = kernel - kBand32 + 2, width = 32 + 16 * (k - 2);
        return [&t, &w, k, width] {
            t.sao_band[k](w.dst.at(0, 16), w.plane.at(16, 16), w.dst.stride(), w.plane.stride(), kSaoOff, 12, width,
                          64);
        };
    }
    if (kernel <= kEdge64) {
        const int k = kernel - kEdge32 + 2, width = 32 + 16 * (k - 2);
        return [&t, &w, k, width] {
            for (int eo = 0; eo < 4; eo++)
                t.sao_edge[k](w.dst.at(0, 16), &w.area[192 + 32], w.dst.stride(), kSaoOff, eo, width, 64);
        };
    }
    if (kernel == kDeblockLuma)
        return [&t, &w] {
            t.deblock_luma_v(w.plane.at(32, 8), w.plane.stride(), 40, kTc, kSkip, kSkip);
            t.deblock_luma_h(w.plane.at(40, 32), w.plane.stride(), 40, kTc, kSkip, kSkip);
        };
    return [&t, &w] {
        t.deblock_chroma_v(w.plane.at(32, 8), w.plane.stride(), kTc, kSkip, kSkip);
        t.deblock_chroma_h(w.plane.at(40, 32), w.plane.stride(), kTc, kSkip, kSkip);
    };
}

// Args: kernel, level index, depth. A member no level change installs is
// timed all the same (its ratio is then about 1).
void BM_hevc_x86(benchmark::State &state)
{
    const int kernel = int(state.range(0));
    const Level &level = kLevels[state.range(1)];
    const int depth = int(state.range(2));
    state.SetLabel(std::string(kKernelNames[kernel]) + " " + level.name);
    if ((nx_get_cpu_flags() & level.flags) != level.flags) {
        state.SkipWithError("CPU level not available");
        return;
    }
    const KRHEVCDSPFuncs portable = table(0, depth), simd = table(level.flags, depth);
    Work w(depth);
    const std::function<void()> ref = call_of(kernel, portable, w), fn = call_of(kernel, simd, w);
    for (auto _ : state) {
        fn();
        benchmark::ClobberMemory();
    }
    const double ref_s = bench::seconds_per_call(ref), fn_s = bench::seconds_per_call(fn);
    state.counters["vs_portable"] = ref_s / fn_s;
    if (kernel >= kIdctDc4 && kernel <= kIdctDc32) {
        // A DC-only transform is a fill: its store rate shows how close
        // each side is to what the core can store.
        const int n = 4 << (kernel - kIdctDc4);
        const double bytes = double(n) * n * sizeof(int16_t);
        state.counters["bytes_per_ns"] = bytes / (fn_s * 1e9);
        state.counters["portable_bytes_per_ns"] = bytes / (ref_s * 1e9);
    }
}

BENCHMARK(BM_hevc_x86)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kKernels - 1, 1), {0, 1, 2, 3, 4}, {8, 10}})
    ->ArgNames({"kernel", "level", "depth"});

} // namespace

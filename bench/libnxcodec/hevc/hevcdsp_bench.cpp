// Portable HEVC sample kernels at 8 and 10 bits: the inverse DCT 4x4 to
// 32x32 (full and with a small column limit), the DC-only transform,
// residual addition, SAO band and edge offset on a 64x64 block, and luma
// and chroma deblocking of one 8-line edge piece (counted as two 4-line
// pieces). These are the baseline that SIMD members must beat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "libnxcodec/hevc/hevcdsp.h"

namespace {

constexpr int kSide = 96;  // samples per row and rows of the work plane

struct Plane {
    explicit Plane(int depth) : bps(depth > 8 ? 2 : 1), bytes(size_t(kSide) * kSide * bps)
    {
        std::mt19937 rng(depth);
        const unsigned max = (1u << depth) - 1;
        for (int i = 0; i < kSide * kSide; i++) {
            // A ramp with a little noise: filters and offsets take their
            // usual paths.
            const unsigned v = std::min(max, unsigned((i % kSide) * (max / 120) + rng() % 8));
            if (bps == 1)
                bytes[i] = uint8_t(v);
            else
                reinterpret_cast<uint16_t *>(bytes.data())[i] = uint16_t(v);
        }
    }
    uint8_t *at(int x, int y) { return bytes.data() + (size_t(y) * kSide + x) * bps; }
    ptrdiff_t stride() const { return ptrdiff_t(kSide) * bps; }

    int bps;
    std::vector<uint8_t> bytes;
};

KRHEVCDSPFuncs table(int depth)
{
    KRHEVCDSPFuncs t{};
    kr_hevc_dsp_setup(&t, depth);
    return t;
}

std::vector<int16_t> coefficients(int n, int nonzero_side)
{
    std::mt19937 rng(n);
    std::vector<int16_t> c(size_t(n) * n, 0);
    for (int y = 0; y < nonzero_side; y++)
        for (int x = 0; x < nonzero_side; x++)
            c[size_t(y) * n + x] = int16_t(int(rng() % 1001) - 500);
    return c;
}

// The transform works in place, so each call starts from a copy of the
// coefficients (the copy is part of the time).
void BM_hevc_idct(benchmark::State &state)
{
    const int depth = int(state.range(0)), index = int(state.range(1));
    const bool sparse = state.range(2);
    const int n = 4 << index;
    const KRHEVCDSPFuncs t = table(depth);
    const std::vector<int16_t> src = coefficients(n, sparse ? std::min(n, 4) : n);
    const int col_limit = sparse ? 8 : n;
    std::vector<int16_t> blk(src.size());
    for (auto _ : state) {
        std::memcpy(blk.data(), src.data(), src.size() * sizeof(int16_t));
        t.idct[index](blk.data(), col_limit);
        benchmark::ClobberMemory();
    }
}

void BM_hevc_idct_dc(benchmark::State &state)
{
    const int depth = int(state.range(0)), index = int(state.range(1));
    const KRHEVCDSPFuncs t = table(depth);
    std::vector<int16_t> blk(size_t(16) << (2 * index));
    for (auto _ : state) {
        blk[0] = 300;
        t.idct_dc[index](blk.data());
        benchmark::ClobberMemory();
    }
}

void BM_hevc_residual_add(benchmark::State &state)
{
    const int depth = int(state.range(0)), index = int(state.range(1));
    const int n = 4 << index;
    const KRHEVCDSPFuncs t = table(depth);
    Plane plane(depth);
    const std::vector<int16_t> res = coefficients(n, n);
    for (auto _ : state) {
        t.residual_add[index](plane.at(16, 16), res.data(), plane.stride());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n * n);
}

void BM_hevc_sao_band_64x64(benchmark::State &state)
{
    const int depth = int(state.range(0));
    const KRHEVCDSPFuncs t = table(depth);
    Plane plane(depth);
    const int16_t off[5] = {0, 3, -2, 1, -1};
    for (auto _ : state) {
        t.sao_band[4](plane.at(16, 16), plane.at(16, 16), plane.stride(), plane.stride(), off, 12, 64, 64);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 64 * 64);  // samples
}

void BM_hevc_sao_edge_64x64(benchmark::State &state)
{
    const int depth = int(state.range(0)), cls = int(state.range(1));
    const KRHEVCDSPFuncs t = table(depth);
    Plane plane(depth), dst(depth);
    // The work area: rows 192 bytes apart with the frame around the block.
    const int bps = plane.bps;
    std::vector<uint8_t> work(size_t(192) * 66);
    for (int y = 0; y < 66; y++)
        std::memcpy(&work[size_t(y) * 192], plane.at(15, 15 + y), size_t(66 * bps));
    const int16_t off[5] = {0, 3, 1, -1, -3};
    for (auto _ : state) {
        t.sao_edge[4](dst.at(16, 16), &work[size_t(192 + bps)], dst.stride(), off, cls, 64, 64);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 64 * 64);
}

// One 8-line piece of a vertical and of a horizontal edge per iteration;
// items are 4-line pieces.
void BM_hevc_deblock(benchmark::State &state)
{
    const int depth = int(state.range(0));
    const bool luma = state.range(1);
    const KRHEVCDSPFuncs t = table(depth);
    Plane plane(depth);
    const int32_t tc[2] = {4, 6};
    const uint8_t skip[2] = {0, 0};
    for (auto _ : state) {
        if (luma) {
            t.deblock_luma_v(plane.at(32, 8), plane.stride(), 40, tc, skip, skip);
            t.deblock_luma_h(plane.at(40, 32), plane.stride(), 40, tc, skip, skip);
        } else {
            t.deblock_chroma_v(plane.at(32, 8), plane.stride(), tc, skip, skip);
            t.deblock_chroma_h(plane.at(40, 32), plane.stride(), tc, skip, skip);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 4);
}

BENCHMARK(BM_hevc_idct)->ArgsProduct({{8, 10}, {0, 1, 2, 3}, {0, 1}})->ArgNames({"depth", "log2_minus2", "sparse"});
BENCHMARK(BM_hevc_idct_dc)->ArgsProduct({{8, 10}, {0, 1, 2, 3}})->ArgNames({"depth", "log2_minus2"});
BENCHMARK(BM_hevc_residual_add)->ArgsProduct({{8, 10}, {0, 1, 2, 3}})->ArgNames({"depth", "log2_minus2"});
BENCHMARK(BM_hevc_sao_band_64x64)->Arg(8)->Arg(10)->ArgName("depth");
BENCHMARK(BM_hevc_sao_edge_64x64)->ArgsProduct({{8, 10}, {0, 1, 2, 3}})->ArgNames({"depth", "class"});
BENCHMARK(BM_hevc_deblock)->ArgsProduct({{8, 10}, {1, 0}})->ArgNames({"depth", "luma"});

} // namespace

// Portable H.264 sample kernels per bit depth: the 8x8 inverse transform
// add, luma deblocking (normal and intra), 16x16 bi-weighting, 16x16 plane
// prediction and 8x8 chroma motion compensation. These are the baseline
// that SIMD members must beat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "libnxcodec/h264chroma.h"
#include "libnxcodec/h264dsp.h"
#include "libnxcodec/h264pred.h"

namespace {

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

void BM_transform8x8_add(benchmark::State &state)
{
    const int depth = int(state.range(0));
    KRH264DSPFuncs c{};
    kr_h264dsp_setup(&c, depth, 1);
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
    kr_h264dsp_setup(&c, depth, 1);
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
    kr_h264dsp_setup(&c, depth, 1);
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
    kr_h264_pred_setup(&p, NX_CODEC_ID_H264, depth, 1);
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
    kr_h264chroma_setup(&c, depth);
    Plane plane(depth);
    for (auto _ : state) {
        c.chroma_mc_put[0](plane.at(0, 0), plane.at(24, 20), plane.stride(), 8, 3, 5);
        benchmark::ClobberMemory();
    }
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

} // namespace

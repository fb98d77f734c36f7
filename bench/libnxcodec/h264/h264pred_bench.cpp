// H.264 intra predictors at each x86 level against the portable member of
// the same slot ("vs_portable": how many times faster), at depths 8 and 10:
// 4x4 and filtered 8x8 per mode class, 8x8 chroma DC and plane, 16x16 DC,
// vertical, horizontal and plane. The fills and copies, bound by their
// stores, add the time per store of both members and of bare stores of the
// same block ("store_ns", "store_ns_portable", "store_ns_bare"). The 4x4
// members are also timed as a decoder calls them, over a walk of blocks
// that read their neighbours' fresh stores ("vs_portable_walk").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/support/store_bound.h"
#include "bench/support/timing.h"
#include "libnxcodec/h264/h264pred.h"
#include "libnxcodec/h264/x86/h264pred_x86.h"
#include "libnxutil/cpu.h"
#include "bench/support/cpu_levels.h"

namespace {

using namespace bench_levels;

constexpr Level kLevels[] = {{"sse2", kSse2}, {"ssse3", kSsse3}, {"avx", kAvx}};

constexpr int kStride = 64;  // samples
constexpr int kRows = 40;

struct Slot {
    const char *name;
    int slot;
    int size;         // block width and height
    bool store_bound;  // a fill or copy, whose time is its stores'
};

// 4x4 and filtered 8x8: DC, diagonal down-left, diagonal down-right,
// horizontal-up (one per edge shape); 8x8 chroma; 16x16.
constexpr Slot kSlots[] = {
    {"4x4_dc", 2, 4, false},        {"4x4_ddl", 3, 4, false},
    {"4x4_ddr", 4, 4, false},       {"4x4_hu", 8, 4, false},
    {"4x4_vr", 5, 4, false},       {"4x4_hd", 6, 4, false},  {"4x4_vl", 7, 4, false},
    {"8x8l_dc", 17, 8, false},      {"8x8l_ddl", 18, 8, false},
    {"8x8l_ddr", 19, 8, false},     {"8x8l_hu", 23, 8, false},
    {"8x8c_dc", 27, 8, true},       {"8x8c_plane", 30, 8, false},
    {"16x16_dc", 38, 16, true},     {"16x16_h", 39, 16, true},
    {"16x16_v", 40, 16, true},      {"16x16_plane", 41, 16, false},
};

void BM_Pred(benchmark::State &state, Slot s, int depth, Level level)
{
    if ((nx_get_cpu_flags() & level.flags) != level.flags) {
        state.SkipWithError("CPU lacks this level");
        return;
    }
    KRH264PredFuncs portable{}, tested{};
    nx_force_cpu_flags(0);
    kr_h264_pred_setup(&portable, NX_CODEC_ID_H264, depth, 1);
    nx_force_cpu_flags(level.flags);
    kr_h264_pred_setup(&tested, NX_CODEC_ID_H264, depth, 1);
    nx_force_cpu_flags(-1);

    if (kr_h264_pred_slot_member(portable, s.slot) == kr_h264_pred_slot_member(tested, s.slot)) {
        state.SkipWithError("portable at this level");
        return;
    }
    const int bps = depth > 8 ? 2 : 1;
    std::vector<uint8_t> plane(size_t(kStride) * kRows * bps);
    std::mt19937 rng(depth);
    for (size_t i = 0; i < plane.size() / bps; i++) {
        const unsigned v = rng() & ((1u << depth) - 1);
        if (bps == 1)
            plane[i] = uint8_t(v);
        else
            reinterpret_cast<uint16_t *>(plane.data())[i] = uint16_t(v);
    }
    const int stride = kStride * bps;
    uint8_t *dst = plane.data() + (size_t(8) * kStride + 16) * bps;
    const uint8_t *right = dst - stride + 4 * bps;
    const KRH264PredSlot m = kH264PredSlots[s.slot];
    // As many samples per timed batch at every block size: a batch of a
    // few 4x4 calls would time mostly the clock.
    const int calls = 16 * (16 / s.size) * (16 / s.size);
    auto run = [&, calls](const KRH264PredFuncs &f) {
        return [&, m, calls] {
            for (int k = 0; k < calls; k++) {
                switch (m.group) {
                case KRH264PredGroup::Intra4x4:
                    f.intra4x4[m.index](dst, right, stride);
                    break;
                case KRH264PredGroup::Intra8x8:
                    f.intra8x8[m.index](dst, 0x8000, 0x4000, stride);
                    break;
                case KRH264PredGroup::Chroma:
                    f.intra_chroma[m.index](dst, stride);
                    break;
                default:
                    f.intra16x16[m.index](dst, stride);
                    break;
                }
            }
            benchmark::ClobberMemory();
        };
    };
    for (auto _ : state)
        run(tested)();
    state.counters["vs_portable"] = bench::best_ratio_in_turn(run(portable), run(tested));
    if (m.group == KRH264PredGroup::Intra4x4) {
        // The same calls as a decoder makes them: blocks in raster order
        // over a 64x64 area, each reading what the blocks before it have
        // just stored, so store forwarding and the chain from one block to
        // the next count ("vs_portable_walk").
        constexpr int kWalkStride = 80, kWalkRows = 72, kBlocks = 16;
        std::vector<uint8_t> walk_plane(size_t(kWalkStride) * kWalkRows * bps);
        for (size_t i = 0; i < walk_plane.size() / bps; i++) {
            const unsigned v = rng() & ((1u << depth) - 1);
            if (bps == 1)
                walk_plane[i] = uint8_t(v);
            else
                reinterpret_cast<uint16_t *>(walk_plane.data())[i] = uint16_t(v);
        }
        const int walk_stride = kWalkStride * bps;
        uint8_t *origin = walk_plane.data() + (size_t(8) * kWalkStride + 8) * bps;
        auto walk = [&](const KRH264PredFuncs &f) {
            return [&, m] {
                const KRH264Pred4x4Func fn = f.intra4x4[m.index];
                for (int by = 0; by < kBlocks; by++) {
                    uint8_t *row = origin + size_t(4 * by) * walk_stride;
                    for (int bx = 0; bx < kBlocks; bx++) {
                        uint8_t *blk = row + 4 * bx * bps;
                        fn(blk, blk - walk_stride + 4 * bps, walk_stride);
                    }
                }
                benchmark::ClobberMemory();
            };
        };
        state.counters["vs_portable_walk"] = bench::best_ratio_in_turn(walk(portable), walk(tested));
    }
    if (s.store_bound) {
        // The time per store of both members and of bare stores of the
        // same block: what a fill cannot go below.
        const int row_bytes = s.size * bps;
        const bench::StoreRowsFunc floor_fn = bench::store_rows_for(s.size, row_bytes);
        const auto floor = [&, floor_fn, calls] {
            for (int k = 0; k < calls; k++)
                floor_fn(dst, stride, _mm_set1_epi16(1));
            benchmark::ClobberMemory();
        };
        const double per_store = 1e9 / (double(calls) * s.size * bench::stores_per_row(row_bytes));
        state.counters["store_ns"] = bench::best_seconds(run(tested), 256) * per_store;
        state.counters["store_ns_portable"] = bench::best_seconds(run(portable), 256) * per_store;
        state.counters["store_ns_bare"] = bench::best_seconds(floor, 256) * per_store;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * calls);
}

const bool kRegistered = [] {
    for (const Slot &s : kSlots)
        for (int depth : {8, 10})
            for (const Level &l : kLevels)
                benchmark::RegisterBenchmark(
                    (std::string("BM_Pred/") + s.name + "/" + std::to_string(depth) + "/" + l.name).c_str(),
                    BM_Pred, s, depth, l);
    return true;
}();

} // namespace

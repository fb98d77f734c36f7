// H.264 luma interpolation and the emulated-edge copy that feeds it.
//
// Quarter-sample slots: put and average 16x16 at the centre, a diagonal
// and (2, 1) per depth, with the time per call set against the planned
// budget (8-bit half sample 250 ns, two-plane quarter positions 400 ns,
// 10-bit 1.5 times that): "vs_budget" below 1 is within it.
//
// x86 members: put at each block size and position class (full sample,
// horizontal half (2, 0), vertical half (0, 2), centre (2, 2), diagonal
// (1, 1) and (2, 1)) at 8 and 10 bits, with the CPU flags forced to each
// level in turn; "vs_portable" is how many times faster than the portable
// slot on the same input in the same run. A level at which the slot is
// still portable is skipped. Both kinds time the same blocks on every
// run: each batch places the source at every sample offset of a 64-byte
// line in turn (QpelPlanes). The full-sample rows, bound by their stores,
// add the time per store of both members and of bare stores of the same
// block ("store_ns", "store_ns_portable", "store_ns_bare").
//
// Edge copy: a 21x21 luma reference block over a picture corner, the
// portable byte copy against the SSE2 and AVX2 ones run on the same input
// in the same benchmark: "vs_portable" is how many times faster.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/store_bound.h"
#include "bench/support/timing.h"
#include "libnxcodec/h264/h264qpel.h"
#include "libnxcodec/dsp/videodsp.h"
#include "libnxcodec/dsp/x86/videodsp_x86.h"
#include "libnxutil/cpu.h"

namespace {

constexpr int kPlane = 64;  // samples per row and rows of the edge copy's picture

// Source and destination planes of random samples for one depth, whose
// rows start on 64-byte lines. Where a block sits against those lines
// decides how many of its row loads cross one, so a timing that took
// wherever the heap put one block would change from run to run and from
// row to row: every timed batch instead runs the same blocks with the
// source at each sample offset of a line in turn, as motion vectors land
// blocks at every offset, and the destination at each offset a block of
// its width takes in a picture (multiples of its row bytes, as decoded
// blocks lie on their own grid).
//
// Both planes lie in one page-aligned buffer, rows of 256 bytes, the
// source's blocks in bytes 62 .. 168 of each row and the destination's in
// bytes 192 .. 255: a load never shares its address bits below the page
// size with a store still in flight, which stalls the load as if the two
// overlapped, and where the heap put two buffers decided how often.
struct QpelPlanes {
    static constexpr int kLine = 64;
    static constexpr int kRows = 32;
    static constexpr ptrdiff_t kStride = 4 * kLine;  // every row at the same offset
    static constexpr ptrdiff_t kPlaneBytes = kRows * kStride;
    static constexpr int kPage = 4096;
    int bytes;
    ptrdiff_t stride = kStride;
    int row_bytes;
    std::vector<uint8_t> mem;
    uint8_t *src_base, *dst_base;
    QpelPlanes(int depth, int width)
        : bytes(depth > 8 ? 2 : 1), row_bytes(width * bytes), mem(2 * kPlaneBytes + kPage)
    {
        const auto a = reinterpret_cast<uintptr_t>(mem.data());
        src_base = mem.data() + ((kPage - a % kPage) % kPage);
        dst_base = src_base + kPlaneBytes;
        std::mt19937 rng(3);
        fill(src_base, depth, rng);
        fill(dst_base, depth, rng);
    }
    int src_offsets() const { return kLine / bytes; }
    int dst_offsets() const { return row_bytes >= kLine ? 1 : kLine / row_bytes; }
    // Call i's block: the source at sample offset i of a line (after a
    // margin of a line for the columns left of the block), the
    // destination at the (i mod dst_offsets())-th multiple of a row in the
    // last line of a row.
    const uint8_t *s(int i) const
    {
        return src_base + 8 * stride + kLine + (i % src_offsets()) * bytes;
    }
    uint8_t *d(int i)
    {
        return dst_base + 8 * stride + 3 * kLine + (i % dst_offsets()) * row_bytes;
    }

private:
    void fill(uint8_t *p, int depth, std::mt19937 &rng) const
    {
        const unsigned mask = (1u << depth) - 1;
        for (ptrdiff_t i = 0; i < kPlaneBytes; i += bytes) {
            const auto v = (uint16_t)(rng() & mask);
            if (bytes == 1)
                p[i] = (uint8_t)v;
            else
                memcpy(p + i, &v, 2);
        }
    }
};

void BM_qpel16(benchmark::State &state)
{
    const int depth = (int)state.range(0);
    const bool avg = state.range(1) != 0;
    const int pos = (int)state.range(2);
    KRH264QpelFuncs t;
    kr_h264qpel_setup(&t, depth);
    const KRQpelMCFunc f = avg ? t.avg_qpel[0][pos] : t.put_qpel[0][pos];

    QpelPlanes p(depth, 16);
    // One call per source offset of a line, a whole round of them per
    // iteration.
    const int calls = p.src_offsets();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < calls; i++) {
            f(p.d(i), p.s(i), p.stride);
            benchmark::ClobberMemory();
        }
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const int64_t blocks = int64_t(state.iterations()) * calls;
    state.SetItemsProcessed(blocks * 256);

    double budget_ns = 0;
    if (depth == 8 || depth == 10)
        budget_ns = (pos == 10 ? 250.0 : 400.0) * (depth == 10 ? 1.5 : 1.0);
    if (budget_ns > 0 && blocks > 0)
        state.counters["vs_budget"] = ns / (double)blocks / budget_ns;
}

void qpel_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"depth", "avg", "pos"});
    for (int depth : {8, 9, 10, 12, 14})
        for (int avg : {0, 1})
            for (int pos : {10, 5, 6})  // centre (2, 2), diagonal (1, 1), (2, 1)
                b->Args({depth, avg, pos});
}
BENCHMARK(BM_qpel16)->Apply(qpel_args);

constexpr int kLevelFlags[] = {
    0,
    NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT,
    NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2,
    NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 |
        NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3,
};
constexpr int kClassPos[] = {0, 2, 8, 10, 5, 6};  // full, h, v, centre, diagonal, (2, 1)

KRQpelMCFunc put_slot(int depth, int size, int pos, int flags)
{
    KRH264QpelFuncs t;
    nx_force_cpu_flags(flags);
    kr_h264qpel_setup(&t, depth);
    nx_force_cpu_flags(-1);
    return t.put_qpel[size][pos];
}

void BM_qpel_x86(benchmark::State &state)
{
    const int depth = (int)state.range(0), size = (int)state.range(1);
    const int pos = kClassPos[state.range(2)], level = (int)state.range(3);
    const int cpu = nx_get_cpu_flags();
    if ((cpu & kLevelFlags[level]) != kLevelFlags[level]) {
        state.SkipWithError("the CPU lacks this instruction set");
        return;
    }
    const KRQpelMCFunc ref = put_slot(depth, size, pos, 0);
    const KRQpelMCFunc f = put_slot(depth, size, pos, kLevelFlags[level]);
    if (f == ref) {
        state.SkipWithError("portable at this level");
        return;
    }
    const int n = 16 >> size;
    QpelPlanes p(depth, n);
    // A batch of calls over every source offset of a line, as many
    // samples per batch at every size: a batch of a few small calls would
    // time mostly the clock.
    const int calls = p.src_offsets() << (2 * size);
    auto batch = [&](KRQpelMCFunc fn) {
        return [&p, fn, calls] {
            for (int i = 0; i < calls; i++) {
                fn(p.d(i), p.s(i), p.stride);
                benchmark::ClobberMemory();
            }
        };
    };
    for (auto _ : state)
        batch(f)();
    state.counters["vs_portable"] = bench::best_ratio_in_turn(batch(ref), batch(f));
    if (pos == 0) {
        // A copy is bound by its stores: the time per store of both members
        // beside a block of bare stores of the same shape.
        const int row_bytes = n * p.bytes;
        const int stores = n * bench::stores_per_row(row_bytes);
        const bench::StoreRowsFunc floor_fn = bench::store_rows_for(n, row_bytes);
        const auto floor = [&p, floor_fn, calls] {
            for (int i = 0; i < calls; i++) {
                floor_fn(p.d(i), p.stride, _mm_set1_epi16(1));
                benchmark::ClobberMemory();
            }
        };
        const double per_store = 1e9 / (double(calls) * stores);
        state.counters["store_ns"] = bench::best_seconds(batch(f), 256) * per_store;
        state.counters["store_ns_portable"] = bench::best_seconds(batch(ref), 256) * per_store;
        state.counters["store_ns_bare"] = bench::best_seconds(floor, 256) * per_store;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * calls * n * n);
}

void qpel_x86_args(benchmark::internal::Benchmark *b)
{
    // size 0 16x16, 1 8x8, 2 4x4; class as kClassPos; level 1 mmxext,
    // 2 sse2, 3 ssse3.
    b->ArgNames({"depth", "size", "class", "level"});
    for (int depth : {8, 10})
        for (int size : {0, 1, 2})
            for (int cls = 0; cls < 6; cls++)
                for (int level : {1, 2, 3})
                    b->Args({depth, size, cls, level});
}
BENCHMARK(BM_qpel_x86)->Apply(qpel_x86_args);

// A 21x21 block starting 2 samples left of and above a 64x64 picture.
struct EdgeInput {
    std::vector<uint8_t> pic = std::vector<uint8_t>(kPlane * kPlane);
    std::vector<uint8_t> dst = std::vector<uint8_t>(32 * 21);
    EdgeInput()
    {
        std::mt19937 rng(2);
        for (auto &v : pic)
            v = (uint8_t)rng();
    }
    void run(KREmulateEdgeCopyFunc f, int src_x, int src_y)
    {
        const uint8_t *src =
            reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(pic.data()) +
                                              (uintptr_t)((intptr_t)src_y * kPlane + src_x));
        f(dst.data(), src, 32, kPlane, 21, 21, src_x, src_y, kPlane, kPlane);
    }
};

double seconds_for(KREmulateEdgeCopyFunc f, EdgeInput &in, int src_x, int src_y, int64_t n)
{
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < n; i++) {
        in.run(f, src_x, src_y);
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_edge_copy(benchmark::State &state)
{
    const int member = (int)state.range(0);
    const int src_x = (int)state.range(1), src_y = (int)state.range(2);
    const int flags = nx_get_cpu_flags();
    KREmulateEdgeCopyFunc f = kr_emulate_edge_copy_8;
    if (member == 1)
        f = kr_emulate_edge_copy_sse2;
    if (member == 2)
        f = kr_emulate_edge_copy_avx2;
    if ((member == 1 && !(flags & NX_CPU_FLAG_SSE2)) ||
        (member == 2 && !(flags & NX_CPU_FLAG_AVX2))) {
        state.SkipWithError("the CPU lacks this instruction set");
        return;
    }
    EdgeInput in;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        in.run(f, src_x, src_y);
        benchmark::ClobberMemory();
    }
    const double own =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (member != 0 && own > 0)
        state.counters["vs_portable"] =
            seconds_for(kr_emulate_edge_copy_8, in, src_x, src_y, (int64_t)state.iterations()) /
            own;
}

void edge_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"member", "x", "y"});  // member: 0 portable, 1 SSE2, 2 AVX2
    for (int member : {0, 1, 2}) {
        b->Args({member, -2, -2});                    // top-left corner
        b->Args({member, kPlane - 19, kPlane - 19});  // bottom-right corner
        b->Args({member, -30, 10});                   // wholly left
    }
}
BENCHMARK(BM_edge_copy)->Apply(edge_args);

}  // namespace

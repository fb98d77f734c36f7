// Emulated-edge copy: the block equals the picture clamped at its borders,
// nothing outside the picture is read and nothing outside the block written.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "libnxcodec/dsp/videodsp.h"
#include "libnxcodec/dsp/x86/videodsp_x86.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"
#include "tests/support/param_name.h"

namespace {

// One picture plane held in a buffer of exactly its rows (so a read past
// the picture leaves the allocation), plus pad samples between rows that
// hold a value no picture sample has.
struct Picture {
    int w, h, bytes;
    ptrdiff_t stride;
    std::vector<uint8_t> mem;

    Picture(int w_, int h_, int bytes_, int pad, std::mt19937 &rng)
        : w(w_), h(h_), bytes(bytes_), stride((ptrdiff_t)(w_ + pad) * bytes_),
          mem((size_t)(h_ > 0 ? (h_ - 1) * stride + (ptrdiff_t)w_ * bytes_ : 0))
    {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w + pad && (y + 1 < h || x < w); x++)
                set(x, y, x < w ? (rng() & (bytes == 1 ? 0x7f : 0x7fff)) : (bytes == 1 ? 0xff : 0xffff));
    }
    void set(int x, int y, unsigned v) { memcpy(&mem[(size_t)(y * stride + x * bytes)], &v, bytes); }
    unsigned get(int x, int y) const
    {
        unsigned v = 0;
        memcpy(&v, &mem[(size_t)(y * stride + x * bytes)], bytes);
        return v;
    }
    // Where sample (x, y) is or would be; formed as an integer because it
    // may lie outside the buffer.
    const uint8_t *addr(int x, int y) const
    {
        return reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(mem.data()) +
                                                 (uint64_t)((int64_t)y * stride) +
                                                 (uint64_t)((int64_t)x * bytes));
    }
};

// A block of w x h samples inside random guard bytes.
struct Block {
    int w, h, bytes;
    ptrdiff_t stride;
    std::vector<uint8_t> mem, before;
    static constexpr int kGuard = 32;

    Block(int w_, int h_, int bytes_, std::mt19937 &rng)
        : w(w_), h(h_), bytes(bytes_), stride((ptrdiff_t)(w_ > 0 ? w_ : 0) * bytes_ + 13 * bytes_),
          mem((size_t)(2 * kGuard + (h_ > 0 ? h_ : 0) * stride))
    {
        for (auto &b : mem)
            b = (uint8_t)rng();
        before = mem;
    }
    uint8_t *data() { return mem.data() + kGuard; }
    unsigned get(int x, int y) const
    {
        unsigned v = 0;
        memcpy(&v, &mem[(size_t)(kGuard + y * stride + x * bytes)], bytes);
        return v;
    }
    // Whether every byte outside the block kept its value.
    bool guards_intact() const
    {
        for (size_t i = 0; i < mem.size(); i++) {
            const ptrdiff_t off = (ptrdiff_t)i - kGuard;
            const bool inside = off >= 0 && off < h * stride && off % stride < w * bytes;
            if (!inside && mem[i] != before[i])
                return false;
        }
        return true;
    }
};

int clampi(int64_t v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : (int)v; }

struct Geometry {
    int block_w, block_h, src_x, src_y, pic_w, pic_h;
};

std::string describe(const Geometry &g)
{
    return "block " + std::to_string(g.block_w) + "x" + std::to_string(g.block_h) + " at (" +
           std::to_string(g.src_x) + ", " + std::to_string(g.src_y) + ") of picture " +
           std::to_string(g.pic_w) + "x" + std::to_string(g.pic_h);
}

// Runs one copy and checks every block sample against the clamped picture
// sample and the guards around the block.
void check_copy(KREmulateEdgeCopyFunc f, int bytes, const Geometry &g, std::mt19937 &rng)
{
    SCOPED_TRACE(describe(g));
    Picture pic(g.pic_w, g.pic_h, bytes, 3, rng);
    Block blk(g.block_w, g.block_h, bytes, rng);
    f(blk.data(), pic.addr(g.src_x, g.src_y), blk.stride, pic.stride, g.block_w, g.block_h,
      g.src_x, g.src_y, g.pic_w, g.pic_h);
    int bad = 0;
    for (int y = 0; y < g.block_h && bad < 3; y++)
        for (int x = 0; x < g.block_w && bad < 3; x++) {
            const unsigned want = pic.get(clampi((int64_t)g.src_x + x, 0, g.pic_w - 1),
                                          clampi((int64_t)g.src_y + y, 0, g.pic_h - 1));
            if (blk.get(x, y) != want) {
                ADD_FAILURE() << "x " << x << " y " << y << ": got " << blk.get(x, y)
                              << ", want " << want;
                bad++;
            }
        }
    EXPECT_TRUE(blk.guards_intact()) << "a write outside the block";
}

Geometry random_geometry(std::mt19937 &rng)
{
    auto in = [&](int lo, int hi) { return lo + (int)(rng() % (unsigned)(hi - lo + 1)); };
    Geometry g;
    g.pic_w = in(1, 24);
    g.pic_h = in(1, 24);
    g.block_w = in(1, 40);
    g.block_h = in(1, 24);
    // Reach well past every side, so that some blocks lie wholly outside.
    g.src_x = in(-g.block_w - 8, g.pic_w + 8);
    g.src_y = in(-g.block_h - 8, g.pic_h + 8);
    return g;
}

struct CopyMember {
    const char *name;
    KREmulateEdgeCopyFunc f;
    int bytes;
};

void PrintTo(const CopyMember &m, std::ostream *os) { *os << m.name; }

class EdgeCopyTest : public ::testing::TestWithParam<CopyMember> {};

TEST_P(EdgeCopyTest, EqualsTheClampedPictureOnRandomGeometry)
{
    std::mt19937 rng(2024);
    for (int i = 0; i < 600; i++)
        check_copy(GetParam().f, GetParam().bytes, random_geometry(rng), rng);
}

TEST_P(EdgeCopyTest, BlocksWhollyOutside)
{
    std::mt19937 rng(5);
    const Geometry cases[] = {
        {8, 8, -8, 2, 6, 6},          // left, just touching nothing
        {8, 8, -100, -100, 6, 6},     // far above and left
        {5, 7, 6, 1, 6, 6},           // right
        {5, 7, 3, 1000, 6, 6},        // far below
        {21, 21, 50, -50, 16, 16},    // above right
        {3, 3, -1, -1, 1, 1},         // a one-sample picture
        {21, 21, 4, 4, 1, 1},
        {16, 2, INT_MIN / 2, INT_MAX / 2, 9, 4},  // positions that overflow 32 bits when clamped
        {16, 2, INT_MAX - 1, INT_MIN + 1, 9, 4},
    };
    for (const Geometry &g : cases)
        check_copy(GetParam().f, GetParam().bytes, g, rng);
}

// Rows 0, 0, 0..3, 3, 3 of a 4x4 picture read as an 8x8 block at (-2, -2),
// and the same pattern across the columns.
TEST_P(EdgeCopyTest, SmallPictureRepeatsItsBorders)
{
    const int bytes = GetParam().bytes;
    std::mt19937 rng(3);
    Picture pic(4, 4, bytes, 0, rng);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            pic.set(x, y, (unsigned)(10 * y + x));
    Block blk(8, 8, bytes, rng);
    GetParam().f(blk.data(), pic.addr(-2, -2), blk.stride, pic.stride, 8, 8, -2, -2, 4, 4);
    const int map[8] = {0, 0, 0, 1, 2, 3, 3, 3};
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(blk.get(x, y), (unsigned)(10 * map[y] + map[x])) << "x " << x << " y " << y;
    EXPECT_TRUE(blk.guards_intact());
}

TEST_P(EdgeCopyTest, EmptyBlockOrPictureWritesNothing)
{
    std::mt19937 rng(4);
    Picture pic(8, 8, GetParam().bytes, 0, rng);
    const Geometry cases[] = {
        {0, 4, 0, 0, 8, 8}, {4, 0, 0, 0, 8, 8}, {-3, 4, 0, 0, 8, 8},
        {4, 4, 0, 0, 0, 8}, {4, 4, 0, 0, 8, 0},
    };
    for (const Geometry &g : cases) {
        SCOPED_TRACE(describe(g));
        Block blk(4, 4, GetParam().bytes, rng);
        GetParam().f(blk.data(), pic.addr(g.src_x, g.src_y), blk.stride, pic.stride, g.block_w,
                     g.block_h, g.src_x, g.src_y, g.pic_w, g.pic_h);
        EXPECT_EQ(blk.mem, blk.before);
    }
}

INSTANTIATE_TEST_SUITE_P(Portable, EdgeCopyTest,
                         ::testing::Values(CopyMember{"Bytes", kr_emulate_edge_copy_8, 1},
                                           CopyMember{"Words", kr_emulate_edge_copy_16, 2}),
                         nxtest::NameFrom<&CopyMember::name>());

TEST(EdgeCopy, WordsAreCopiedAsTheyAre)
{
    std::mt19937 rng(6);
    Picture pic(2, 2, 2, 0, rng);
    pic.set(0, 0, 0x03FF);
    pic.set(1, 0, 0x0201);
    pic.set(0, 1, 0x8000);
    pic.set(1, 1, 0xFFFF);
    Block blk(4, 3, 2, rng);
    kr_emulate_edge_copy_16(blk.data(), pic.addr(-1, 0), blk.stride, pic.stride, 4, 3, -1, 0, 2, 2);
    const unsigned want[3][4] = {{0x03FF, 0x03FF, 0x0201, 0x0201},
                                 {0x8000, 0x8000, 0xFFFF, 0xFFFF},
                                 {0x8000, 0x8000, 0xFFFF, 0xFFFF}};
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(blk.get(x, y), want[y][x]) << "x " << x << " y " << y;
}

TEST(VideoDSPSetup, PortableMembersByDepth)
{
    nx_force_cpu_flags(0);
    for (int depth : {-1, 0, 1, 8, 9, 10, 12, 16}) {
        KRVideoDSPFuncs t;
        kr_videodsp_setup(&t, depth);
        EXPECT_EQ(t.emulate_edge_copy, depth > 8 ? kr_emulate_edge_copy_16 : kr_emulate_edge_copy_8)
            << depth;
        EXPECT_EQ(t.prefetch_rows, kr_prefetch_rows_noop);
    }
    nx_force_cpu_flags(-1);
}

// Deeper samples keep the portable 16-bit copy whatever the CPU has.
// Which member each CPU level installs (the set-up only stores pointers, so
// flags this machine lacks can be named here).
TEST(VideoDSPSetup, MembersByCpuFlags)
{
    struct Want {
        int flags, depth;
        KREmulateEdgeCopyFunc copy;
        KRPrefetchRowsFunc prefetch;
    };
    const Want cases[] = {
        {NX_CPU_FLAG_MMXEXT, 8, kr_emulate_edge_copy_8, kr_prefetch_rows_mmxext},
        {NX_CPU_FLAG_SSE2, 8, kr_emulate_edge_copy_sse2, kr_prefetch_rows_noop},
        {NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_AVX2, 0, kr_emulate_edge_copy_avx2, kr_prefetch_rows_noop},
        {NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_AVXSLOW, 8, kr_emulate_edge_copy_avx2,
         kr_prefetch_rows_noop},
        {NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_AVX2, 10, kr_emulate_edge_copy_16,
         kr_prefetch_rows_mmxext},
    };
    for (const Want &w : cases) {
        nx_force_cpu_flags(w.flags);
        KRVideoDSPFuncs t;
        kr_videodsp_setup(&t, w.depth);
        nx_force_cpu_flags(-1);
        EXPECT_EQ(t.emulate_edge_copy, w.copy) << "flags " << w.flags << " depth " << w.depth;
        EXPECT_EQ(t.prefetch_rows, w.prefetch) << "flags " << w.flags << " depth " << w.depth;
    }
}

TEST(VideoDSPSetup, DeepSamplesKeepThePortableCopy)
{
    for (int depth : {9, 10, 12, 14, 16}) {
        KRVideoDSPFuncs t;
        kr_videodsp_setup(&t, depth);
        EXPECT_EQ(t.emulate_edge_copy, kr_emulate_edge_copy_16) << depth;
    }
}

TEST(VideoDSPSetup, PrefetchChangesNothing)
{
    KRVideoDSPFuncs t;
    kr_videodsp_setup(&t, 8);
    std::vector<uint8_t> buf(4096, 0x5a);
    t.prefetch_rows(buf.data(), 64, 0);
    t.prefetch_rows(buf.data(), 64, 64);
    t.prefetch_rows(buf.data() + 4095, -64, 64);
    t.prefetch_rows(nullptr, 4096, 3);  // a prefetch never faults
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0x5a));
}

// ---- x86 members beside the portable copy ----

// Geometries for the x86 copies: every fixed-width row copy (1 .. 22
// bytes) and the generic one past it, extensions on either side of 1, 2
// and 21 .. 24 bytes (the fixed kernels and the generic one), blocks whose
// rows run above and below the picture, blocks wholly outside, and random
// ones.
std::vector<Geometry> x86_cases(check_dsp::Rng &rng)
{
    std::vector<Geometry> v;
    for (int w = 1; w <= 40; w++) {
        v.push_back({w, 5, 3, 2, 80, 12});     // inside: a plain copy
        v.push_back({w, 9, 7, -3, 60, 4});     // rows above and below
    }
    for (int w : {47, 64, 100})
        v.push_back({w, 6, 1, -2, 120, 3});
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                  23, 24, 25, 31, 40}) {
        for (int copy : {1, 3, 22, 23}) {
            v.push_back({n + copy, 4, -n, 1, copy + 5, 8});             // left
            v.push_back({n + copy, 4, 30 - copy, -2, 30, 3});           // right
        }
        v.push_back({2 * n + 3, 3, -n, 0, 3, 3});                       // both sides
    }
    const Geometry outside[] = {
        {21, 21, -40, -40, 16, 16}, {21, 21, 60, 60, 16, 16}, {8, 8, -8, 30, 5, 5},
        {24, 3, 2, -9, 1, 1},       {33, 2, INT_MIN / 2, INT_MAX / 2, 9, 4},
    };
    v.insert(v.end(), std::begin(outside), std::end(outside));
    for (int i = 0; i < 300; i++) {
        Geometry g;
        g.pic_w = rng.range(1, 24);
        g.pic_h = rng.range(1, 24);
        g.block_w = rng.range(1, 48);
        g.block_h = rng.range(1, 24);
        g.src_x = rng.range(-g.block_w - 8, g.pic_w + 8);
        g.src_y = rng.range(-g.block_h - 8, g.pic_h + 8);
        v.push_back(g);
    }
    return v;
}

TEST(VideoDSPCheck, EmulateEdgeCopy)
{
    check_dsp::Rng rng;
    const std::vector<Geometry> cases = x86_cases(rng);
    check_dsp::check_slot<KRVideoDSPFuncs>(
        "emulate_edge_copy", [](KRVideoDSPFuncs *t, int depth) { kr_videodsp_setup(t, depth); },
        [](const KRVideoDSPFuncs &t) { return t.emulate_edge_copy; }, {8},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            for (const Geometry &g : cases) {
                SCOPED_TRACE(describe(g));
                check_dsp::Plane<uint8_t> pic(g.pic_w, g.pic_h);
                pic.fill_random(rng);
                const uint8_t *src = reinterpret_cast<const uint8_t *>(
                    reinterpret_cast<uintptr_t>(pic.bytes()) +
                    (uint64_t)((int64_t)g.src_y * pic.stride() + g.src_x));
                check_dsp::Plane<uint8_t> want(g.block_w, g.block_h), got(g.block_w, g.block_h);
                want.fill_random(rng);
                got.copy_from(want);
                ref(want.bytes(), src, want.stride(), pic.stride(), g.block_w, g.block_h, g.src_x,
                    g.src_y, g.pic_w, g.pic_h);
                fn(got.bytes(), src, got.stride(), pic.stride(), g.block_w, g.block_h, g.src_x,
                   g.src_y, g.pic_w, g.pic_h);
                ASSERT_TRUE(check_dsp::same(want, got));
                ASSERT_TRUE(pic.guards_intact());
            }
            // An empty block reaches no row kernel.
            check_dsp::Plane<uint8_t> pic(8, 8), blk(4, 4);
            pic.fill_random(rng);
            blk.fill(0x5a);
            fn(blk.bytes(), pic.bytes(), blk.stride(), pic.stride(), 0, 4, -2, 0, 8, 8);
            fn(blk.bytes(), pic.bytes(), blk.stride(), pic.stride(), 4, 0, 0, -2, 8, 8);
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    EXPECT_EQ(blk.at(x, y), 0x5a);
            EXPECT_TRUE(blk.guards_intact());

            // The H.264 luma case: 21 x 21 over a picture corner.
            check_dsp::Plane<uint8_t> big(64, 64), a(21, 21), b(21, 21);
            big.fill_random(rng);
            const uint8_t *corner = reinterpret_cast<const uint8_t *>(
                reinterpret_cast<uintptr_t>(big.bytes()) - 2 * big.stride() - 2);
            check_dsp::time_calls(
                c,
                [&] { ref(a.bytes(), corner, a.stride(), big.stride(), 21, 21, -2, -2, 64, 64); },
                [&] { fn(b.bytes(), corner, b.stride(), big.stride(), 21, 21, -2, -2, 64, 64); },
                "21x21 at (-2, -2)");
        });
}

} // namespace

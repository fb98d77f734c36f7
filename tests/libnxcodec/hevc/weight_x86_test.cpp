// The x86 HEVC weighting kernels beside a scalar model of the weighting
// step, on the edges the decoder can reach (unit weights, saturation,
// floor shifts, weights with high bits set, 6-column strips), and the x86
// set-up's choice of member per cell by flags and depth.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/x86/mc_x86.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

using UniW = void (*)(uint8_t *, ptrdiff_t, const int16_t *, int, int, int, int);
using BiW = void (*)(uint8_t *, ptrdiff_t, const int16_t *, const int16_t *, int, int, int, int,
                     int, int);
// The depth sets the bytes per sample in run() and the shift and clip range in the model, so it
// must match the two functions stored beside it.
struct Kernel {
    int w, depth;
    UniW uni;
    BiW bi;
};
// The list macro expands KERNEL once per width and depth pair, and the trailing comma separates
// the entries, so a pair added to that list is tested with no edit here.
#define KERNEL(w, d) {w, d, &KR_HEVC_UNI_WEIGHT_NAME(w, d), &KR_HEVC_BI_WEIGHT_NAME(w, d)},
const Kernel kKernels[] = {KR_HEVC_WEIGHT_KERNELS(KERNEL)};

int clip(int v, int d)
{
    return v < 0 ? 0 : v > (1 << d) - 1 ? (1 << d) - 1 : v;
}

// Rounds by half the divisor, shifts, then adds the offset scaled from 8-bit units to depth d. The
// cast keeps the low 16 bits of wx, so 0x30004 weighs as 4. With d = 8, denom 0, wx 1, ox 10 and x
// = -100, s is 6 and (-100 + 32) >> 6 floors to -2, giving 8.
int model_uni(int x, int d, int denom, int wx, int ox)
{
    // The rounding term needs s to be at least 1; denom 0 at d = 12 still gives 2.
    const int s = denom + 14 - d;
    return clip(((x * int16_t(wx) + (1 << (s - 1))) >> s) + ox * (1 << (d - 8)), d);
}

// Sums both weighted inputs and both offsets before one shift by s + 1, whose extra bit halves the
// sum. The + 1 beside the offsets becomes 1 << s, half the divisor, and so does the rounding. At d
// = 8 and denom 0 with zero inputs and offsets 10 and 10, 21 << 6 is 1344, and 1344 >> 7 gives 10.
int model_bi(int x1, int x0, int d, int denom, int wx0, int wx1, int ox0, int ox1)
{
    const int s = denom + 14 - d;
    return clip((x1 * int16_t(wx1) + x0 * int16_t(wx0) + (((ox0 + ox1) * (1 << (d - 8)) + 1) << s)) >>
                    (s + 1),
                d);
}

// The uni kernels are given wx1 and ox1; wx0 and ox0 matter for bi alone.
struct Weights {
    int denom, wx0, wx1, ox0, ox1;
};

// Runs kernel k on an intermediate of height h (and a second one for bi)
// into a destination 2 bytes off alignment with guard samples past the
// strip, and checks every sample against the model and the guards.
void run(const Kernel &k, bool bi, int h, const std::vector<int16_t> &x1,
         const std::vector<int16_t> &x0, Weights wt)
{
    // The stride is in bytes: 80 samples a row, so 160 bytes above depth 8.
    const int bps = k.depth > 8 ? 2 : 1, stride = 80 * bps;
    std::vector<uint8_t> buf(size_t(stride) * h + 2 + 32, 0xA5);
    uint8_t *dst = buf.data() + 2;
    // The sources go in as x1 then x0, but the weights and offsets as 0 then 1. A swapped pair
    // still compiles, and goes unseen when both sides carry equal weights and offsets.
    if (bi)
        k.bi(dst, stride, x1.data(), x0.data(), h, wt.denom, wt.wx0, wt.wx1, wt.ox0, wt.ox1);
    else
        k.uni(dst, stride, x1.data(), h, wt.denom, wt.wx1, wt.ox1);
    for (int y = 0; y < h; y++)
        for (int c = 0; c < 10; c++) {
            const uint8_t *p = dst + y * stride + c * bps;
            int got = p[0];
            if (bps == 2)
                got |= p[1] << 8;
            // The intermediates have a fixed row pitch of 64 samples, for which the kernels take
            // no argument, so the vectors must hold 64 * h values.
            const int i = y * 64 + c;
            // Columns from k.w to 9 must still hold the fill; for a 4-column kernel that is six
            // columns.
            if (c >= k.w) {
                // A failed ASSERT leaves run() but not the test, so the caller goes on to the next
                // weights.
                ASSERT_EQ(got, bps == 2 ? 0xA5A5 : 0xA5) << "column " << c << " written";
                continue;
            }
            const int want = bi ? model_bi(x1[i], x0[i], k.depth, wt.denom, wt.wx0, wt.wx1,
                                           wt.ox0, wt.ox1)
                                : model_uni(x1[i], k.depth, wt.denom, wt.wx1, wt.ox1);
            ASSERT_EQ(got, want) << "w " << k.w << " depth " << k.depth << " row " << y
                                 << " col " << c << (bi ? " bi" : " uni");
        }
}

bool have_sse4()
{
    return nx_get_cpu_flags() & NX_CPU_FLAG_SSE4;
}

TEST(HEVCWeightX86, RandomAndEdgeWeights)
{
    // The kernels are called directly, not through the set-up's choice by flags, so a CPU without
    // SSE4.1 has to skip them.
    if (!have_sse4())
        GTEST_SKIP() << "no SSE4.1";
    check_dsp::Rng rng;
    // wx + 2^16 * junk acts as wx; the rest are the edges of the weights.
    const Weights edges[] = {
        {0, 1, 1, 0, 0},          {7, 128, 128, 0, 0},     {3, 8, 8, 0, 0},
        {5, -128, -100, -128, -128}, {0, 255, 255, 127, 127}, {0, 1, 1, 10, 10},
        {2, 0x30004, 0x7fff0004, 0, 0}, {7, 255, -128, 127, -128}};
    for (const Kernel &k : kKernels)
        for (int bi = 0; bi < 2; bi++) {
            for (int h : {1, 64}) {
                std::vector<int16_t> x1(64 * 64), x0(64 * 64);
                for (const Weights &wt : edges) {
                    rng.fill(x1.data(), x1.size(), 15);
                    rng.fill(x0.data(), x0.size(), 15);
                    run(k, bi, h, x1, x0, wt);
                }
                // Braces fix the order of the five draws, left to right; as plain function
                // arguments their order would be up to the compiler.
                for (int r = 0; r < 64; r++) {
                    rng.fill(x1.data(), x1.size(), 16);
                    rng.fill(x0.data(), x0.size(), 16);
                    run(k, bi, h, x1, x0,
                        {rng.range(0, 7), rng.range(-128, 255), rng.range(-128, 255),
                         rng.range(-128, 127), rng.range(-128, 127)});
                }
            }
        }
}

TEST(HEVCWeightX86, StatedValues)
{
    if (!have_sse4())
        GTEST_SKIP() << "no SSE4.1";
    // Uni, depth 8, x = -100, wx 1, denom 0, ox 10: the shift floors, 8.
    std::vector<int16_t> x(64, -100), x0(64, 0);
    uint8_t out[8] = {};
    kr_hevc_uni_weight4_8_sse4(out, 8, x.data(), 1, 0, 1, 10);
    EXPECT_EQ(out[0], 8);
    // Depth 12 denom 0: s = 2, uni rounding 2, bi shift 3.
    uint16_t o12[8] = {};
    x.assign(64, 5);
    // The stride is in bytes here too: 16 for the eight samples of o12.
    kr_hevc_uni_weight4_12_sse4(reinterpret_cast<uint8_t *>(o12), 16, x.data(), 1, 0, 1, 0);
    EXPECT_EQ(o12[0], (5 + 2) >> 2);
    x0.assign(64, 6);
    kr_hevc_bi_weight4_12_sse4(reinterpret_cast<uint8_t *>(o12), 16, x.data(), x0.data(), 1, 0, 1,
                               1, 0, 0);
    EXPECT_EQ(o12[0], (5 + 6 + 4) >> 3);
    // Large offsets saturate, negative ones clip at 0.
    x.assign(64, 8000);
    // With s = 4 the input alone gives (8000 + 8) >> 4 = 500, and the offset adds 30000 * 4 =
    // 120000. That does not fit 16 bits: wrapped, it would be -11072 and clip to 0 instead of
    // 1023. Column 7 is the last of the strip.
    kr_hevc_uni_weight8_10_sse4(reinterpret_cast<uint8_t *>(o12), 16, x.data(), 1, 0, 1, 30000);
    EXPECT_EQ(o12[7], 1023);
    kr_hevc_uni_weight8_10_sse4(reinterpret_cast<uint8_t *>(o12), 16, x.data(), 1, 0, 1, -30000);
    EXPECT_EQ(o12[7], 0);
}

// ------------------------------------------------------------- dispatch

constexpr int kMmxext = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT, kSse2 = kMmxext | NX_CPU_FLAG_SSE |
                                                                     NX_CPU_FLAG_SSE2,
              kSsse3 = kSse2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3,
              kSse4 = kSsse3 | NX_CPU_FLAG_SSE4, kAvx = kSse4 | NX_CPU_FLAG_AVX,
              kAvx2 = kAvx | NX_CPU_FLAG_AVX2, kIcl = NX_CPU_FLAG_AVX512ICL;

// Builds the table for a CPU with the given flags. The dispatch tests compare pointers and call
// none of them, so flags the running CPU lacks can be forced too. The table starts zeroed so that
// entries the set-up leaves alone compare equal.
KRHEVCDSPFuncs table(int flags, int depth)
{
    KRHEVCDSPFuncs t{};
    // The flags must be forced before the set-up reads them.
    check_dsp::ScopedCpuFlags force(flags);
    kr_hevc_dsp_setup(&t, depth);
    return t;
}

// The motion-compensation arrays as one span of pointers.
const void *const *mc(const KRHEVCDSPFuncs &t)
{
    // Relies on ten pointer arrays of [10][2][2] lying back to back from qpel_put; a member placed
    // between them would shift the slots that cell() computes.
    return reinterpret_cast<const void *const *>(&t.qpel_put);
}
constexpr int kMcSlots = 400;
// Slot of array[wi][y][x], where x = 1 filters horizontally and y = 1 vertically. The last one,
// cell(9, 9, 1, 1), is 360 + 36 + 2 + 1 = 399.
int cell(int array, int wi, int y, int x)
{
    return array * 40 + wi * 4 + y * 2 + x;
}

TEST(HEVCDispatchX86, NothingChangesWithoutFlagsOrAtOtherDepths)
{
    for (int depth : {8, 9, 10, 11, 12, 14}) {
        const KRHEVCDSPFuncs c = table(0, depth);
        for (int flags : {0, kAvx2 | kIcl, kAvx2 | kIcl | NX_CPU_FLAG_AVXSLOW}) {
            const KRHEVCDSPFuncs t = table(flags, depth);
            const bool same = std::memcmp(&t, &c, sizeof t) == 0;
            // This works both ways: depths 9, 11 and 14 must keep the flagless table, while 8, 10
            // and 12 must change somewhere.
            EXPECT_EQ(same, flags == 0 || (depth != 8 && depth != 10 && depth != 12))
                << "flags " << flags << " depth " << depth;
        }
    }
}

TEST(HEVCDispatchX86, MotionCompensationByLevel)
{
    const KRHEVCDSPFuncs c8 = table(0, 8);
    // Up to SSSE3 no motion-compensation cell moves.
    EXPECT_EQ(std::memcmp(mc(table(kSsse3, 8)), mc(c8), kMcSlots * sizeof(void *)), 0);
    for (int depth : {8, 10, 12}) {
        const KRHEVCDSPFuncs c = table(0, depth), s = table(kSse4, depth);
        for (int a = 0; a < 10; a++)
            for (int wi = 0; wi < 10; wi++)
                for (int y = 0; y < 2; y++)
                    for (int x = 0; x < 2; x++) {
                        const int i = cell(a, wi, y, x);
                        // Width index 0 stays in all ten arrays, index 2 in arrays 0 to 4. The
                        // other cells must differ from the flagless table, so a cell the set-up
                        // forgets fails as well.
                        const bool kept = wi == 0 || (wi == 2 && a < 5);
                        EXPECT_EQ(mc(s)[i] == mc(c)[i], kept)
                            << "array " << a << " width " << wi << " cell " << y << x
                            << " depth " << depth;
                    }
        // The full-sample function is one in both arrays.
        for (int a = 0; a < 5; a++)
            for (int wi = 1; wi < 10; wi++) {
                // Index 2 is kept in arrays 0 to 4 but replaced in 5 to 9, so that pair is not
                // expected to match.
                if (wi != 2) {
                    EXPECT_EQ(mc(s)[cell(a, wi, 0, 0)], mc(s)[cell(a + 5, wi, 0, 0)]);
                }
            }
        // Slow AVX keeps the SSE4.1 cells; depth 12 takes no AVX2 cell.
        EXPECT_EQ(std::memcmp(mc(table(kAvx2 | NX_CPU_FLAG_AVXSLOW, depth)), mc(s),
                              kMcSlots * sizeof(void *)),
                  0);
        const KRHEVCDSPFuncs a2 = table(kAvx2, depth);
        // Index 7 is 32 columns of one byte and index 5 is 16 columns of two, both 32 bytes, the
        // size of an AVX2 register.
        const int wide = depth == 8 ? 7 : 5;  // first AVX2 width index
        for (int a = 0; a < 10; a++)
            for (int wi = 1; wi < 10; wi++)
                for (int y = 0; y < 2; y++)
                    for (int x = 0; x < 2; x++) {
                        const int i = cell(a, wi, y, x), kind = a % 5;
                        // At depth 8 and width index 7, array 1 moves its h cell but keeps its hv
                        // cell, array 6 moves both, and array 2 moves neither. At depth 10 the hv
                        // cell of array 1 moves too.
                        const bool moved = depth != 12 && wi >= wide && kind != 2 && kind != 4 &&
                                           !(depth == 8 && a < 5 && x && y);
                        EXPECT_EQ(mc(a2)[i] != mc(s)[i], moved)
                            << "array " << a << " width " << wi << " cell " << y << x
                            << " depth " << depth;
                    }
    }
    // AVX2 full-sample uni copies serve depth 8 widths 32, 48, 64 and depth
    // 10 widths 16, 24, 32.
    const KRHEVCDSPFuncs a8 = table(kAvx2, 8), a10 = table(kAvx2, 10);
    // One copy can serve both depths because the byte counts agree: 32, 48 and 64 one-byte samples
    // take as much room as 16, 24 and 32 two-byte ones.
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(a8.qpel_uni[7 + k][0][0], a10.qpel_uni[5 + k][0][0]);
    // AVX-512: six qpel_put cells over SSE4.1; with AVX2 the 48 h cell is
    // AVX2's.
    const KRHEVCDSPFuncs s8 = table(kSse4, 8), i8 = table(kSse4 | kIcl, 8),
                         ai8 = table(kAvx2 | kIcl, 8);
    EXPECT_EQ(i8.qpel_put[3][1][1], &kr_hevc_qpel_put_hv8_8_avx512icl);
    EXPECT_EQ(i8.qpel_put[9][0][1], &kr_hevc_qpel_put_h64_8_avx512icl);
    EXPECT_EQ(std::memcmp(&i8.qpel_uni, &s8.qpel_uni, 360 * sizeof(void *)), 0);
    // Slots 0 to 39 are qpel_put. The count catches an extra replacement that the named checks
    // would let through.
    int changed = 0;
    for (int i = 0; i < 40; i++)
        changed += mc(i8)[i] != mc(s8)[i];
    EXPECT_EQ(changed, 6);
    EXPECT_EQ(ai8.qpel_put[7][0][1], &kr_hevc_qpel_put_h32_8_avx512icl);
    EXPECT_EQ(ai8.qpel_put[8][0][1], a8.qpel_put[8][0][1]);
    // Without this, the equality above would also hold if AVX2 had left the SSE4.1 function in
    // place.
    EXPECT_NE(ai8.qpel_put[8][0][1], s8.qpel_put[8][0][1]);
}

TEST(HEVCDispatchX86, OtherEntries)
{
    const KRHEVCDSPFuncs c8 = table(0, 8), s8 = table(kSsse3, 8);
    EXPECT_NE(s8.residual_add[0], c8.residual_add[0]);
    EXPECT_NE(s8.residual_scale, c8.residual_scale);
    EXPECT_NE(s8.idct[3], c8.idct[3]);
    EXPECT_NE(s8.sao_edge[0], c8.sao_edge[0]);
    EXPECT_NE(s8.deblock_luma_h, c8.deblock_luma_h);
    // With MMXEXT masked out, residual_add[0] must fall back to the flagless function, while [1]
    // still moves on the flags that remain.
    const int no_mmxext = kSse2 & ~NX_CPU_FLAG_MMXEXT;
    EXPECT_EQ(table(no_mmxext, 8).residual_add[0], c8.residual_add[0]);
    EXPECT_NE(table(no_mmxext, 8).residual_add[1], c8.residual_add[1]);
    // Slow AVX: only sao_band[0] (and [1] at depth 8) move past AVX.
    for (int depth : {8, 10}) {
        const KRHEVCDSPFuncs av = table(kAvx, depth),
                             slow = table(kAvx2 | NX_CPU_FLAG_AVXSLOW, depth);
        // Walks the whole struct as pointer slots; offsetof divided by the pointer size gives the
        // slot of a member.
        for (size_t i = 0; i < sizeof av / sizeof(void *); i++) {
            const bool band = i == offsetof(KRHEVCDSPFuncs, sao_band) / sizeof(void *) ||
                              (depth == 8 && i == offsetof(KRHEVCDSPFuncs, sao_band[1]) /
                                                      sizeof(void *));
            EXPECT_EQ(reinterpret_cast<const void *const *>(&av)[i] !=
                          reinterpret_cast<const void *const *>(&slow)[i],
                      band)
                << "slot " << i << " depth " << depth;
        }
    }
    // Depth 12 gets new motion-compensation cells, but these entries must stay flagless even with
    // the highest flags.
    const KRHEVCDSPFuncs c12 = table(0, 12), a12 = table(kAvx2 | kIcl, 12);
    for (int n = 0; n < 4; n++) {
        EXPECT_EQ(a12.residual_add[n], c12.residual_add[n]);
        EXPECT_EQ(a12.idct[n], c12.idct[n]);
    }
    EXPECT_EQ(a12.residual_scale, c12.residual_scale);
}

}  // namespace

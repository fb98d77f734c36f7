// The HEVC DSP table's layout and set-up, and hand-computed values of its
// portable kernels: transforms, residual paths, PCM, SAO and deblocking.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/defs.h"
#include "libnxcodec/hevc/hevcdsp.h"
#include "tests/libnxcodec/hevc/hevcdsp_helpers.h"
#include "tests/support/check_dsp.h"

namespace {

// The depths with kernels of their own. The set-up also accepts other values, for which it gives
// the 8-bit table, so tests of the fallback add depths such as 11, 0 or 16 by hand.
constexpr int kDepths[] = {8, 9, 10, 12};

// ------------------------------------------------------------ the table

TEST(HEVCDSP, SetupFillsEverySlot)
{
    check_dsp::ScopedCpuFlags force(0);  // the portable fill alone
    // 11, 0 and 16 have no kernels of their own; they are listed so that the fallback path must
    // fill the table too.
    for (int depth : {8, 9, 10, 12, 11, 0, 16}) {
        SCOPED_TRACE(depth);
        KRHEVCDSPFuncs t;
        std::memset(&t, 0x5A, sizeof(t));  // stale values of an earlier fill
        kr_hevc_dsp_setup(&t, depth);
        // The table is viewed as a flat array of pointers, so 436 has to follow the struct. If
        // members are added, the new slots go unchecked until the count grows; if members are
        // removed, the memcpy would read past the end of `t`.
        void *slots[436];
        std::memcpy(slots, &t, sizeof(slots));
        for (int i = 0; i < 436; i++)
            EXPECT_NE(slots[i], nullptr) << "slot " << i;
        // In the portable fill each `_ref` deblocking slot holds the same function as its plain
        // counterpart. The x86 step may replace the plain ones only, which a later test relies on.
        EXPECT_EQ(t.deblock_luma_h_ref, t.deblock_luma_h);
        EXPECT_EQ(t.deblock_luma_v_ref, t.deblock_luma_v);
        EXPECT_EQ(t.deblock_chroma_h_ref, t.deblock_chroma_h);
        EXPECT_EQ(t.deblock_chroma_v_ref, t.deblock_chroma_v);
        // The five SAO slots share one portable kernel, so the tests below may call any index with
        // any block size.
        for (int k = 1; k < 5; k++) {
            EXPECT_EQ(t.sao_band[k], t.sao_band[0]);
            EXPECT_EQ(t.sao_edge[k], t.sao_edge[0]);
        }
        // The two restore variants take the same arguments but differ in code: the neighbour-flag
        // cases further down are run on variant 1.
        EXPECT_NE(t.sao_edge_restore[0], t.sao_edge_restore[1]);
    }
}

TEST(HEVCDSP, EachDepthHasItsOwnMembersAndOthersTakeEightBits)
{
    // One table for each depth, all from the portable fill, so the pointers compared below do not
    // depend on the CPU.
    const KRHEVCDSPFuncs d8 = hevc_portable_table(8), d9 = hevc_portable_table(9), d10 = hevc_portable_table(10),
                         d12 = hevc_portable_table(12);
    // The two lists overlap so that every pair of the four depths is met: nine combinations less
    // the two self pairs leave seven comparisons, with 9 against 10 made twice.
    for (const KRHEVCDSPFuncs *a : {&d8, &d9, &d10})
        for (const KRHEVCDSPFuncs *b : {&d9, &d10, &d12})
            if (a != b) {
                // Three members stand for the rest: the 32-point transform (4 << 3), a deblocking
                // filter and the PCM copy. Each works with the sample depth, so sharing one
                // between depths would give wrong shifts or clipping.
                EXPECT_NE(a->idct[3], b->idct[3]);
                EXPECT_NE(a->deblock_luma_v, b->deblock_luma_v);
                EXPECT_NE(a->pcm_copy, b->pcm_copy);
            }
    EXPECT_EQ(d8.residual_dpcm, d12.residual_dpcm);  // one member for every depth
    for (int other : {11, 0, 16, -1}) {
        // Comparing the bytes of whole tables covers all slots at once: a single slot that differs
        // from the 8-bit table fails the test.
        const KRHEVCDSPFuncs t = hevc_portable_table(other);
        EXPECT_EQ(std::memcmp(&t, &d8, sizeof(t)), 0) << other;
    }
}

// The x86 step, at every CPU level this machine has: depth 9 keeps the
// portable fill, and the slots no SIMD member may take stay portable at
// every depth.
TEST(HEVCDSP, X86StepKeepsDepth9AndThePortableOnlySlots)
{
    // Level 0, with no CPU flags, goes first, so the test still does something on a machine for
    // which the helper lists no SIMD level.
    std::vector<int> levels{0};
    for (const check_dsp::CpuLevel &l : check_dsp::cpu_levels())
        levels.push_back(l.flags);
    for (int depth : {8, 9, 10, 12, 11}) {
        KRHEVCDSPFuncs portable{};
        {
            // The braces end this guard's lifetime before the loop below creates its own, so the
            // forced flags of the two do not overlap.
            check_dsp::ScopedCpuFlags force(0);
            kr_hevc_dsp_setup(&portable, depth);
        }
        for (int flags : levels) {
            SCOPED_TRACE(testing::Message() << "depth " << depth << " flags " << flags);
            check_dsp::ScopedCpuFlags force(flags);
            const KRHEVCDSPFuncs t = hevc_table(depth);
            // Depth 11 uses the 8-bit portable kernels but must not pick up the 8-bit SIMD ones:
            // the x86 step has to look at the depth asked for, not at the table it falls back to.
            if (depth == 9 || depth == 11) {
                EXPECT_EQ(std::memcmp(&t, &portable, sizeof(t)), 0);
            }
            EXPECT_EQ(t.pcm_copy, portable.pcm_copy);
            EXPECT_EQ(t.residual_dpcm, portable.residual_dpcm);
            EXPECT_EQ(t.dst_4x4, portable.dst_4x4);
            EXPECT_EQ(t.sao_edge_restore[0], portable.sao_edge_restore[0]);
            EXPECT_EQ(t.sao_edge_restore[1], portable.sao_edge_restore[1]);
            EXPECT_EQ(t.deblock_luma_h_ref, portable.deblock_luma_h_ref);
            EXPECT_EQ(t.deblock_luma_v_ref, portable.deblock_luma_v_ref);
            EXPECT_EQ(t.deblock_chroma_h_ref, portable.deblock_chroma_h_ref);
            EXPECT_EQ(t.deblock_chroma_v_ref, portable.deblock_chroma_v_ref);
            // Width 2 of every MC array and width 6 of the luma ones.
            void *const *mc = reinterpret_cast<void *const *>(&t.qpel_put);
            // Both tables are read through a pointer to their first motion compensation slot. This
            // needs the ten arrays to lie one after the other, beginning with `qpel_put`, with
            // nothing in between.
            void *const *mc_portable = reinterpret_cast<void *const *>(&portable.qpel_put);
            // Arrays 0 to 4 are the luma ones and 5 to 9 the chroma ones. Each has 40 slots: ten
            // width classes of four cells.
            for (int array = 0; array < 10; array++)
                for (int cls : {0, 2})
                    for (int cell = 0; cell < 4; cell++) {
                        // Class 2 is width 6, which has to stay portable for luma only; in the
                        // chroma arrays a SIMD member may take it.
                        if (cls == 2 && array >= 5)
                            continue;
                        // For example, array 5, class 0, cell 3 is slot 5 * 40 + 0 * 4 + 3 = 203.
                        // The highest index reached is 363, for array 9.
                        const int i = array * 40 + cls * 4 + cell;
                        EXPECT_EQ(mc[i], mc_portable[i]) << "MC slot " << i;
                    }
        }
    }
}

// ------------------------------------------------------------ transforms

std::vector<int16_t> run_idct(const KRHEVCDSPFuncs &t, int index, std::vector<int16_t> c, int col_limit)
{
    // The transform works in place. `c` is a copy made by the caller's argument, so callers can
    // run the same input again with another limit or depth and compare the results.
    t.idct[index](c.data(), col_limit);
    return c;
}

// `dc` goes into the first coefficient; `want` is the one value that every sample of the block
// must then have, whatever the block size.
struct DcCase {
    int depth, dc, want;
};

// The expected values follow the two HEVC passes, each of which multiplies a lone DC by 64: first
// (64 * dc + 64) >> 7, then a rounding shift by 20 - depth. At 8 bits, dc 63 gives 4096 >> 7 = 32
// and then (2048 + 2048) >> 12 = 1. At 12 bits the second shift is 8, so the same 32 gives (2048 +
// 128) >> 8 = 8.
TEST(HEVCDSP, IdctDcValues)
{
    const DcCase cases[] = {
        {8, 63, 1},     {8, 64, 1},     {9, 63, 1},       {9, 64, 1},       {10, 63, 2},     {10, 64, 2},
        {12, 63, 8},    {12, 64, 8},    {8, 32767, 256},  {9, 32767, 512},  {10, 32767, 1024}, {12, 32767, 4096},
        {8, -32768, -256}, {9, -32768, -512}, {10, -32768, -1024}, {12, -32768, -4096},
        {8, -1, 0},     {8, 0, 0},      {8, 1, 0},        {12, -1, 0},      {12, 1, 0},
    };
    // The DC shortcut gives the same value at all four sizes, so each case runs for N of 4, 8, 16
    // and 32.
    for (const DcCase &c : cases)
        for (int index = 0; index < 4; index++) {
            const int n = 4 << index;
            check_dsp::Plane<int16_t> blk(n * n);
            blk.fill(-7);  // all of it is overwritten
            blk.data()[0] = int16_t(c.dc);
            hevc_portable_table(c.depth).idct_dc[index](blk.data());
            for (int i = 0; i < n * n; i++)
                ASSERT_EQ(blk.data()[i], c.want) << "depth " << c.depth << " dc " << c.dc << " N " << n << " at " << i;
            // The value loop sees only the N * N samples of the block; the guards around them
            // catch a kernel that fills a larger block than its index stands for.
            ASSERT_TRUE(blk.guards_intact());
        }
}

// A decoder may take the DC shortcut in place of the full transform only if both give the same
// samples, including rounding of negative values and the extremes of 16 bits.
TEST(HEVCDSP, IdctDcEqualsIdctOnDcOnlyBlocks)
{
    check_dsp::Rng rng;
    for (int depth : kDepths) {
        const KRHEVCDSPFuncs t = hevc_portable_table(depth);
        for (int index = 0; index < 4; index++)
            for (int dc : {-32768, -1000, -65, -1, 1, 63, 64, 1000, 32767, rng.range(-32768, 32767)}) {
                const int n = 4 << index;
                std::vector<int16_t> blk(size_t(n) * n, 0);
                blk[0] = int16_t(dc);
                // The full transform has to run first: it gets a copy of `blk`, whereas the
                // shortcut on the next line overwrites `blk` itself. The limit may be random
                // because the only coefficient is in column 0 and row 0, which a limit of 4 or
                // more does not cut off.
                const std::vector<int16_t> full = run_idct(t, index, blk, rng.range(4, 66));
                t.idct_dc[index](blk.data());
                ASSERT_EQ(blk, full) << "depth " << depth << " N " << n << " dc " << dc;
            }
    }
}

// The values are those of the two HEVC DST passes with the factors 29, 55, 74 and 84 for the first
// coefficient, a shift of 7 with saturation to 16 bits in between, then a shift of 20 - depth.
TEST(HEVCDSP, Dst4x4Values)
{
    struct DstCase {
        int depth;
        int16_t in[16];
        int16_t want[16];
    };
    // In the first case the first pass turns 64 into the column 15, 28, 37, 42. Sample (1, 2), x
    // before y, is then (28 * 0 + 37 * 55 + 2048) >> 12 = 0 only if rows were mixed up; the second
    // pass must use its own row's value alone.
    const DstCase cases[] = {
        {8, {64}, {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1}},
        {12, {64}, {2, 3, 4, 5, 3, 6, 8, 9, 4, 8, 11, 12, 5, 9, 12, 14}},
        // Column 0 all 32767: the first pass saturates 61950 to 32767.
        {8,
         {32767, 0, 0, 0, 32767, 0, 0, 0, 32767, 0, 0, 0, 32767, 0, 0, 0},
         {232, 440, 592, 672, 29, 55, 74, 84, 134, 254, 342, 388, 65, 124, 167, 189}},
    };
    for (const DstCase &c : cases) {
        int16_t blk[16];
        std::memcpy(blk, c.in, sizeof(blk));
        hevc_portable_table(c.depth).dst_4x4(blk);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(blk[i], c.want[i]) << "depth " << c.depth << " at " << i;
    }
    // The most negative value the member can give still fits.
    int16_t blk[16];
    // With all inputs at -32768 the first row's sum is 242 * -32768, which the first pass
    // saturates back to -32768 in every column, so the second pass again starts from the lowest
    // input.
    for (int16_t &v : blk)
        v = -32768;
    hevc_portable_table(12).dst_4x4(blk);
    // At 12 bits the second shift is 8: 242 * -32768 / 256 = -30976. The other three use the
    // factor sums 16, 74 and 36, giving -2048, -9472 and -4608.
    EXPECT_EQ(blk[0], -30976);
    EXPECT_EQ(blk[1], -2048);
    EXPECT_EQ(blk[2], -9472);
    EXPECT_EQ(blk[3], -4608);
}

TEST(HEVCDSP, Idct4x4SaturatesBetweenThePasses)
{
    // Column 0 all 32767 at 8 bits: the intermediate column is 32767
    // (63230 saturated), -12032, 12032, 2304; without the saturation row 0
    // would be 988.
    std::vector<int16_t> blk(16, 0);
    for (int y = 0; y < 4; y++)
        blk[4 * y] = 32767;
    const KRHEVCDSPFuncs t = hevc_portable_table(8);
    // One value for each row: only column 0 is filled, so the second pass multiplies it by 64 for
    // all four columns. Row 1, for example, is (64 * -12032 + 2048) >> 12 = -188.
    const int16_t rows[4] = {512, -188, 188, 36};
    for (int col_limit : {0, 4, 100}) {  // the 4-point member has no limit
        const std::vector<int16_t> out = run_idct(t, 0, blk, col_limit);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(out[i], rows[i / 4]) << "col_limit " << col_limit << " at " << i;
    }
    // Rounding of a lone DC: -1 gives zeros, 64 gives 1 (8 bits) and 8 (12).
    std::vector<int16_t> dc(16, 0);
    // -1 vanishes in the first pass, (-64 + 64) >> 7 = 0. A kernel that rounded away from zero
    // would leave a trace of it at the higher depths.
    dc[0] = -1;
    EXPECT_EQ(run_idct(t, 0, dc, 4), std::vector<int16_t>(16, 0));
    dc[0] = 64;
    EXPECT_EQ(run_idct(t, 0, dc, 4), std::vector<int16_t>(16, 1));
    EXPECT_EQ(run_idct(hevc_portable_table(12), 0, dc, 4), std::vector<int16_t>(16, 8));
}

TEST(HEVCDSP, IdctColumnLimit)
{
    const KRHEVCDSPFuncs t = hevc_portable_table(8);
    // 8x8, col_limit 1: columns 0..4 of the first pass keep odd rows 1 and
    // 3, columns 5..7 none, and the second pass no odd column.
    std::vector<int16_t> lone(64, 0);
    // Column 5 lies beyond the columns whose odd rows are kept, so the coefficient is dropped in
    // the first pass and the whole block comes out zero.
    lone[3 * 8 + 5] = 1000;  // row 3, column 5
    EXPECT_EQ(run_idct(t, 1, lone, 1), std::vector<int16_t>(64, 0));
    std::vector<int16_t> kept(64, 0);
    // One column to the left, row 3 still counts in the first pass, and column 4 is even, so the
    // second pass keeps it as well. The pair of blocks pins the cut-off to exactly between columns
    // 4 and 5.
    kept[3 * 8 + 4] = 1000;  // row 3, column 4
    EXPECT_NE(run_idct(t, 1, kept, 1), std::vector<int16_t>(64, 0));

    // A limit of N or more is the full transform, whatever the block holds.
    check_dsp::Rng rng;
    for (int index = 0; index < 4; index++) {
        const int n = 4 << index;
        std::vector<int16_t> blk(size_t(n) * n);
        for (int16_t &v : blk)
            v = int16_t(rng.range(-3000, 3000));
        // The run with a limit of N is the reference. INT_MAX below checks that a kernel which
        // adds to the limit before clamping does not overflow; INT_MIN does the same at the other
        // end for the zero block.
        const std::vector<int16_t> full = run_idct(t, index, blk, n);
        for (int col_limit : {n + 1, 66, 1000, INT_MAX})
            EXPECT_EQ(run_idct(t, index, blk, col_limit), full) << "N " << n << " col_limit " << col_limit;
        // Zeros stay zeros for any limit.
        for (int col_limit : {INT_MIN, -4, 0, 4, 12, INT_MAX})
            EXPECT_EQ(run_idct(t, index, std::vector<int16_t>(size_t(n) * n, 0), col_limit),
                      std::vector<int16_t>(size_t(n) * n, 0));
    }
}

// ------------------------------------------------------------ residual paths

struct ScaleCase {
    // `log2` is the logarithm of the block side, so 2 means 4 x 4. The whole block is filled with
    // `in`, and every sample must become `want`.
    int depth, log2, in, want;
};

// The shift is 15 - depth - log2. When positive, it is a rounding right shift: at 8 bits and 4 x 4
// it is 5, so 47 gives 63 >> 5 = 1 and 48 gives 64 >> 5 = 2. At 0 the block is unchanged. When
// negative, it is a left shift: at 12 bits and 32 x 32, 4000 becomes 4000 << 2 = 16000.
TEST(HEVCDSP, ResidualScaleValues)
{
    // The saturating cases sit just past the 16-bit limits: 8192 << 2 is 32768, one above the
    // largest value, and -8193 << 2 is -32772.
    const ScaleCase cases[] = {
        {8, 2, 15, 0},       {8, 2, 16, 1},         {8, 2, 47, 1},        {8, 2, 48, 2},
        {8, 2, -16, 0},      {8, 2, -17, -1},       {8, 2, -48, -1},      {8, 2, -49, -2},
        {9, 5, 32767, 16384}, {9, 5, -32768, -16384}, {9, 5, 1, 1},        {9, 5, -1, 0},
        {10, 5, 12345, 12345}, {10, 5, -32768, -32768}, {12, 3, 32767, 32767}, {12, 3, -5, -5},
        {12, 4, 16383, 32766}, {12, 5, 4000, 16000},
        // Past 16 bits the value saturates (the standard clips after the
        // residual is added; wrapping would flip the sign).
        {12, 4, 16384, 32767}, {12, 4, -16385, -32768}, {12, 5, 8192, 32767}, {12, 5, -8193, -32768},
    };
    for (const ScaleCase &c : cases) {
        const int n = 1 << c.log2;
        check_dsp::Plane<int16_t> blk(n * n);
        blk.fill(int16_t(c.in));
        hevc_portable_table(c.depth).residual_scale(blk.data(), int16_t(c.log2));
        for (int i = 0; i < n * n; i++)
            ASSERT_EQ(blk.data()[i], c.want) << "depth " << c.depth << " N " << n << " in " << c.in;
        ASSERT_TRUE(blk.guards_intact());
    }
}

TEST(HEVCDSP, ResidualDpcmValues)
{
    // This member does not depend on the depth, so the 8-bit table stands for all of them.
    const KRHEVCDSPFuncs t = hevc_portable_table(8);
    // Direction 0 sums along the rows; any other value sums down the columns, which is why 2 and
    // -1 are tried beside 1. On a block of ones the running sum is the position plus one.
    for (int dir : {0, 1, 2, -1}) {
        std::vector<int16_t> blk(16, 1);
        t.residual_dpcm(blk.data(), 2, dir);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                EXPECT_EQ(blk[4 * y + x], dir ? y + 1 : x + 1) << "direction " << dir;
    }
    // The running sum wraps at 16 bits, unlike the scaling above, which saturates: 32767 + 1
    // becomes -32768. Rows 2 and 3 hold zeros, so they carry the wrapped value down to entry 12.
    std::vector<int16_t> wrap(16, 0);
    wrap[0] = 32767;
    wrap[4] = 1;
    t.residual_dpcm(wrap.data(), 2, 1);
    EXPECT_EQ(wrap[0], 32767);
    EXPECT_EQ(wrap[4], -32768);
    EXPECT_EQ(wrap[12], -32768);
}

// `pred` is the sample already in the picture and `res` the residual added to it, both the same
// across the block.
struct AddCase {
    int depth, pred, res, want;
};

// The sum is clipped to 0 .. 2^depth - 1, so 250 + 10 gives 255 at 8 bits and 4000 + 200 gives
// 4095 at 12. The residuals 32767 and -32768 check that the sum itself is formed in more than 16
// bits.
TEST(HEVCDSP, ResidualAddValues)
{
    const AddCase cases[] = {
        {8, 250, 10, 255}, {8, 3, -10, 0}, {8, 100, -100, 0}, {8, 7, 0, 7},
        {12, 4000, 200, 4095}, {12, 0, 32767, 4095}, {12, 4095, -32768, 0}, {10, 1000, 23, 1023},
    };
    for (const AddCase &c : cases)
        for (int index = 0; index < 4; index++) {
            const int n = 4 << index;
            // The four numbers are the left, top, right and bottom bounds of the writable window,
            // right and bottom excluded. Anything a kernel writes outside it shows up in
            // `guards_intact()`.
            GuardedSamples dst(c.depth, 0, 0, n, n);
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    dst.set(x, y, c.pred);
            const std::vector<int16_t> res(size_t(n) * n, int16_t(c.res));
            hevc_portable_table(c.depth).residual_add[index](dst.origin(), res.data(), dst.stride());
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    ASSERT_EQ(dst.get(x, y), c.want) << "depth " << c.depth << " N " << n;
            ASSERT_TRUE(dst.guards_intact());
        }
}

TEST(HEVCDSP, ResidualAddOddStrideStepsWholeSamples)
{
    // 10 bits, a stride of 11 bytes steps 10; 8 bits steps 11.
    for (int depth : {10, 8}) {
        // Above 8 bits the byte stride is divided by two to count samples: 11 / 2 = 5 samples,
        // which is 10 bytes.
        const int bps = hevc_bps(depth), step = depth > 8 ? 10 : 11;
        // The buffer ends with the last sample of the fourth row, 38 bytes at 10 bits and 37 at 8
        // bits, so there is no slack for a longer step.
        std::vector<uint8_t> plane(size_t(3 * step + 4 * bps), 0);
        const std::vector<int16_t> res(16, 1);
        hevc_portable_table(depth).residual_add[0](plane.data(), res.data(), 11);
        for (size_t i = 0; i < plane.size(); i++) {
            // Each byte is mapped back to its row and column. With 16-bit samples on a
            // little-endian host the value 1 has its 1 in the low, even byte and 0 in the high
            // one; bytes 8 and 9 of each 10-byte row are the gap and must stay 0.
            const size_t row = i / size_t(step), col = i % size_t(step);
            const bool low_byte = bps == 1 || col % 2 == 0;
            const bool inside = row < 4 && col < size_t(4 * bps);
            EXPECT_EQ(plane[i], inside && low_byte ? 1 : 0) << "depth " << depth << " byte " << i;
        }
    }
}

// ------------------------------------------------------------ PCM

std::vector<uint8_t> padded(std::vector<uint8_t> bytes)
{
    // The zero bytes behind the payload leave room for a bit reader that loads several bytes at
    // once near the end. The bit count given to `kr_br_init` covers the payload only, so the tests
    // keep the two apart.
    bytes.resize(bytes.size() + NX_INPUT_BUFFER_PADDING_SIZE, 0);
    return bytes;
}

TEST(HEVCDSP, PcmCopyValues)
{
    // 10 bits, n = 8: 0xB3 is 179, stored as 716.
    const std::vector<uint8_t> data = padded({0xB3, 0x01});
    KRBitReader br;
    ASSERT_EQ(kr_br_init(&br, data.data(), 16), 0);
    GuardedSamples dst(10, 0, 0, 2, 1);
    // Samples of n bits are shifted up by depth - n: 179 << 2 = 716 and 1 << 2 = 4. The reader
    // moves on by w * h * n = 16 bits.
    hevc_portable_table(10).pcm_copy(dst.origin(), dst.stride(), 2, 1, &br, 8);
    EXPECT_EQ(dst.get(0, 0), 716);
    EXPECT_EQ(dst.get(1, 0), 4);
    EXPECT_EQ(br.bit_pos, 16u);

    // n = 1: every sample 0 or 2^(D - 1); n = D: the bits unchanged.
    for (int depth : kDepths) {
        // 0xA5 is 10100101, so the eight one-bit samples alternate irregularly and a swapped bit
        // order within the byte would... still read the same values only for a palindrome; the
        // multi-bit read below tells the order of the bits within a sample.
        const std::vector<uint8_t> ones = padded({0xA5, 0xA5, 0xA5});
        ASSERT_EQ(kr_br_init(&br, ones.data(), 24), 0);
        GuardedSamples row(depth, 0, 0, 8, 1);
        hevc_portable_table(depth).pcm_copy(row.origin(), row.stride(), 8, 1, &br, 1);
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(row.get(x, 0), (0xA5 >> (7 - x)) & 1 ? 1 << (depth - 1) : 0) << depth;
        // The reader is set up again because the first copy moved it on by eight bits; the second
        // has to start at bit 0.
        ASSERT_EQ(kr_br_init(&br, ones.data(), 24), 0);
        hevc_portable_table(depth).pcm_copy(row.origin(), row.stride(), 1, 1, &br, depth);
        // With n equal to the depth the sample is the first `depth` bits as they stand, most
        // significant first. At 10 bits that is 0xA5A5A5 >> 14 = 0x296, or 662.
        EXPECT_EQ(row.get(0, 0), (0xA5A5A5 >> (24 - depth)) & ((1 << depth) - 1)) << depth;
        EXPECT_TRUE(row.guards_intact());
    }
}

// A PCM block need not begin on a byte boundary of the reader, so the kernel must give the same
// samples from each of the seven other bit offsets.
TEST(HEVCDSP, PcmCopyFromAnUnalignedReaderEqualsAnAlignedOne)
{
    check_dsp::Rng rng;
    for (int depth : kDepths)
        for (int shift = 1; shift < 8; shift++) {
            // 15 samples of a random n bits make `bits` a number that often is no multiple of 8,
            // so the end of the read is unaligned as well.
            const int n = rng.range(1, depth), w = 5, h = 3, bits = w * h * n;
            std::vector<uint8_t> aligned((bits + 7) / 8);
            for (uint8_t &b : aligned)
                b = uint8_t(rng.range(0, 255));
            // The same bits behind `shift` other ones.
            std::vector<uint8_t> moved(aligned.size() + 1, 0);
            // Bits count from the most significant end of each byte. With a shift of 3, bit 6
            // moves to position 9, which is mask 0x40 of byte 1. The one extra byte in `moved` is
            // enough because the shift is below 8.
            for (int i = 0; i < bits; i++)
                if ((aligned[size_t(i) >> 3] >> (7 - (i & 7))) & 1)
                    moved[size_t(i + shift) >> 3] |= uint8_t(0x80 >> ((i + shift) & 7));
            // The bits in front are set to ones, 0xE0 for a shift of 3, so a kernel that rounds
            // its start down to the byte would mix them into the samples.
            moved[0] |= uint8_t(0xFF << (8 - shift));
            // The padding is added only now, after the bits are moved, because the size of `moved`
            // was taken from the bare payload.
            aligned = padded(aligned);
            moved = padded(moved);
            KRBitReader a, m;
            ASSERT_EQ(kr_br_init(&a, aligned.data(), bits), 0);
            ASSERT_EQ(kr_br_init(&m, moved.data(), bits + shift), 0);
            kr_br_skip(&m, shift);
            GuardedSamples da(depth, 0, 0, w, h), dm(depth, 0, 0, w, h);
            const KRHEVCDSPFuncs t = hevc_portable_table(depth);
            t.pcm_copy(da.origin(), da.stride(), w, h, &a, n);
            t.pcm_copy(dm.origin(), dm.stride(), w, h, &m, n);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    ASSERT_EQ(da.get(x, y), dm.get(x, y)) << "depth " << depth << " shift " << shift;
            // The kernel must leave the reader exactly behind the last sample, without rounding up
            // to a byte, as the caller goes on reading from there.
            EXPECT_EQ(int(m.bit_pos), bits + shift);
        }
}

TEST(HEVCDSP, PcmCopyOfA420CodingUnitAdvancesThroughItsPlanes)
{
    // 8 bits, side 8, PCM depths 8: luma 512 bits, then 128 for each
    // chroma plane, each call starting where the one before stopped.
    std::vector<uint8_t> bits(96);
    // Multiplying by the odd number 7 gives 96 different bytes, so a plane read from the wrong
    // offset cannot match by chance.
    for (size_t i = 0; i < bits.size(); i++)
        bits[i] = uint8_t(i * 7 + 1);
    bits = padded(bits);
    KRBitReader br;
    ASSERT_EQ(kr_br_init(&br, bits.data(), 768), 0);
    const KRHEVCDSPFuncs t = hevc_portable_table(8);
    GuardedSamples y(8, 0, 0, 8, 8), cb(8, 0, 0, 4, 4), cr(8, 0, 0, 4, 4);
    t.pcm_copy(y.origin(), y.stride(), 8, 8, &br, 8);
    EXPECT_EQ(br.bit_pos, 512u);
    t.pcm_copy(cb.origin(), cb.stride(), 4, 4, &br, 8);
    EXPECT_EQ(br.bit_pos, 640u);
    t.pcm_copy(cr.origin(), cr.stride(), 4, 4, &br, 8);
    EXPECT_EQ(br.bit_pos, 768u);
    // The planes follow each other without gaps: luma takes bytes 0 to 63, cb 64 to 79 and cr 80
    // to 95. The checks take samples at the plane boundaries, where an offset error would appear.
    EXPECT_EQ(y.get(7, 7), bits[63]);
    EXPECT_EQ(cb.get(0, 0), bits[64]);
    EXPECT_EQ(cr.get(0, 0), bits[80]);
    EXPECT_EQ(cr.get(3, 3), bits[95]);
}

TEST(HEVCDSP, PcmCopyOfAnEmptyBlockReadsAndWritesNothing)
{
    // All bits are ones, so a sample stored by mistake would be non-zero and differ from the
    // cleared destination.
    const std::vector<uint8_t> data = padded({0xFF, 0xFF});
    for (int depth : kDepths)
        for (const auto &[w, h] : {std::pair{0, 4}, {4, 0}, {-1, 4}, {4, -3}, {0, 0}}) {
            KRBitReader br;
            ASSERT_EQ(kr_br_init(&br, data.data(), 16), 0);
            // Starting at bit 3 shows that an empty block neither consumes bits nor aligns the
            // reader to a byte.
            kr_br_skip(&br, 3);
            GuardedSamples dst(depth, 0, 0, 4, 4);
            hevc_portable_table(depth).pcm_copy(dst.origin(), dst.stride(), w, h, &br, 1);
            EXPECT_EQ(br.bit_pos, 3u);
            for (int yy = 0; yy < 4; yy++)
                for (int x = 0; x < 4; x++)
                    EXPECT_EQ(dst.get(x, yy), 0);
            EXPECT_TRUE(dst.guards_intact());
        }
}

// ------------------------------------------------------------ SAO

TEST(HEVCDSP, SaoBandValues)
{
    // 8 bits, band position 30, offsets +1, +10, -7, +2: bands 30, 31, 0, 1.
    const int16_t off[5] = {0, 1, 10, -7, 2};
    // The 64 x 4 window holds each of the 256 sample values once, at x = v % 64 and y = v / 64, so
    // one call covers all 32 bands.
    GuardedSamples dst(8, 0, 0, 64, 4);
    for (int v = 0; v < 256; v++)
        dst.set(v % 64, v / 64, v);
    // Source and destination are the same block here. At 8 bits the band is v >> 3, and entries 1
    // to 4 of `off` go to four bands in a row from the given position, wrapping from 31 to 0.
    hevc_portable_table(8).sao_band[4](dst.origin(), dst.origin(), dst.stride(), dst.stride(), off, 30, 64, 4);
    for (int v = 0; v < 256; v++) {
        int want = v;
        if (v >= 240 && v < 248)
            want = v + 1;
        else if (v >= 248)
            want = std::min(v + 10, 255);
        else if (v < 8)
            want = std::max(v - 7, 0);
        else if (v < 16)
            want = v + 2;
        ASSERT_EQ(dst.get(v % 64, v / 64), want) << v;
    }
    // 250 is in band 31 and 250 + 10 is clipped to 255; on the next line, 3 is in band 0 and 3 - 7
    // is clipped to 0.
    EXPECT_EQ(dst.get(250 % 64, 3), 255);
    EXPECT_EQ(dst.get(3, 0), 0);

    // 10 bits: 1000 lies in band 31; +40 clips to 1023.
    const int16_t off10[5] = {0, 40, 0, 0, 0};
    GuardedSamples s10(10, 0, 0, 1, 1);
    // At 10 bits a band is 32 samples wide, so 1000 >> 5 = 31, the first band of this position,
    // and it gets entry 1.
    s10.set(0, 0, 1000);
    hevc_portable_table(10).sao_band[0](s10.origin(), s10.origin(), s10.stride(), s10.stride(), off10, 31, 1, 1);
    EXPECT_EQ(s10.get(0, 0), 1023);

    // Width or height 0: nothing written.
    GuardedSamples none(8, 0, 0, 4, 4);
    // The samples are 0, which is in band 0, and position 0 gives that band +1. A kernel that
    // processed even one sample would therefore turn it into 1.
    hevc_portable_table(8).sao_band[0](none.origin(), none.origin(), none.stride(), none.stride(), off, 0, 0, 4);
    hevc_portable_table(8).sao_band[0](none.origin(), none.origin(), none.stride(), none.stride(), off, 0, 4, 0);
    EXPECT_EQ(none.get(0, 0), 0);
}

TEST(HEVCDSP, SaoBandInPlaceEqualsASeparateCopy)
{
    check_dsp::Rng rng;
    for (int depth : kDepths) {
        const KRHEVCDSPFuncs t = hevc_portable_table(depth);
        // Entry 0 is left at 0, since the four bands use entries 1 to 4; the random offsets may
        // have either sign.
        const int16_t off[5] = {0, int16_t(rng.range(-31, 31)), int16_t(rng.range(-31, 31)),
                                int16_t(rng.range(-31, 31)), int16_t(rng.range(-31, 31))};
        const int pos = rng.range(0, 31);
        GuardedSamples in_place(depth, 0, 0, 64, 64), from(depth, 0, 0, 64, 64), to(depth, 0, 0, 64, 64);
        hevc_fill(in_place, rng, Fill::Uniform, 0, 0, 64, 64);
        // The source copy has to be made before the in-place call overwrites its own input.
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++)
                from.set(x, y, in_place.get(x, y));
        t.sao_band[4](in_place.origin(), in_place.origin(), in_place.stride(), in_place.stride(), off, pos, 64, 64);
        t.sao_band[4](to.origin(), from.origin(), to.stride(), from.stride(), off, pos, 64, 64);
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++)
                ASSERT_EQ(in_place.get(x, y), to.get(x, y)) << depth;
    }
}

// One sample c with a left and a right neighbour, edge class 0.
int edge_class0(int depth, int left, int c, int right, const int16_t off[5])
{
    // The edge kernel is called without a source stride, so the rows are laid 192 bytes apart
    // here. The sample under test is in the middle row, one column in, so that each neighbour is
    // inside the buffer.
    std::vector<uint8_t> src(size_t(3 * 192), 0);  // rows -1..1, columns -1..1
    const int bps = hevc_bps(depth);
    auto put = [&](int x, int v) {
        const uint16_t s = uint16_t(v);
        // Copying `bps` bytes takes the low byte alone at 8 bits and the whole value above that,
        // so one helper serves both sample sizes.
        std::memcpy(&src[size_t(192 + (x + 1) * bps)], &s, size_t(bps));  // little-endian host
    };
    put(-1, left);
    put(0, c);
    put(1, right);
    GuardedSamples dst(depth, 0, 0, 1, 1);
    // The arguments after the destination stride are the offsets, the edge class and the width and
    // height of one sample.
    hevc_portable_table(depth).sao_edge[0](dst.origin(), &src[size_t(192 + bps)], dst.stride(), off, 0, 1, 1);
    EXPECT_TRUE(dst.guards_intact());
    return int(dst.get(0, 0));
}

TEST(HEVCDSP, SaoEdgeCategories)
{
    // Around 5: entry 1 local minimum, 2 one equal and one greater, 0 no
    // edge, 3 one equal and one smaller, 4 local maximum.
    const int16_t off[5] = {0, 11, 22, -3, -4};
    // `entry` is the index into `off` that the comparison with the two neighbours must select.
    struct {
        int left, right, entry;
    } const cases[] = {{7, 9, 1}, {5, 9, 2}, {5, 5, 0}, {4, 6, 0}, {4, 5, 3}, {1, 2, 4}};
    // For 7 5 9 both neighbours are greater, so entry 1 applies and the result is 5 + 11 = 16; for
    // 4 5 5 one is smaller and one equal, so entry 3 gives 5 - 3 = 2.
    for (const auto &c : cases)
        EXPECT_EQ(edge_class0(8, c.left, 5, c.right, off), 5 + off[c.entry]) << c.left << " 5 " << c.right;
    // 12 bits: a local minimum of 4090 + 31 clips to 4095, a local maximum
    // of 5 - 31 to 0.
    const int16_t off12[5] = {0, 31, 0, 0, -31};
    EXPECT_EQ(edge_class0(12, 4095, 4090, 4091, off12), 4095);
    EXPECT_EQ(edge_class0(12, 1, 5, 4, off12), 0);
}

// Edge restore on an 8 x 8 block: the source holds 100 + x + 8 y, the
// destination the edge kernel's "output" 1; a restored sample shows its
// source value.
struct RestoreCase {
    // `variant` is the index of the restore kernel and `cls` the edge class: 0 compares left and
    // right, 1 above and below, 2 top left and bottom right, 3 top right and bottom left.
    int variant, cls;
    int32_t pic[4];     // left, top, right, bottom
    // The flags are left and right in `lr`, top and bottom in `tb`, and the corners clockwise from
    // the top left in `diag`.
    uint8_t lr[2], tb[2], diag[4];
    const char *rows[8];  // 'x': restored from the source, '.': kept
};

// A flag restores the samples whose class looks across that side. Under class 2 the left flag
// skips (0, 0), because that sample's top-left neighbour lies in the diagonal block and so depends
// on `diag[0]`. A picture border, by contrast, restores its whole row or column, corners included.
// Class 0 ignores top and bottom, class 1 ignores left and right, and both ignore the corners.
const RestoreCase kRestoreCases[] = {
    // One neighbour flag, variant 1, each class.
    {1, 0, {}, {1, 0}, {}, {}, {"x.......", "x.......", "x.......", "x.......", "x.......", "x.......", "x.......", "x......."}},
    {1, 1, {}, {1, 0}, {}, {}, {"........", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 2, {}, {1, 0}, {}, {}, {"........", "x.......", "x.......", "x.......", "x.......", "x.......", "x.......", "x......."}},
    {1, 3, {}, {1, 0}, {}, {}, {"x.......", "x.......", "x.......", "x.......", "x.......", "x.......", "x.......", "........"}},
    {1, 0, {}, {0, 1}, {}, {}, {".......x", ".......x", ".......x", ".......x", ".......x", ".......x", ".......x", ".......x"}},
    {1, 1, {}, {0, 1}, {}, {}, {"........", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 2, {}, {0, 1}, {}, {}, {".......x", ".......x", ".......x", ".......x", ".......x", ".......x", ".......x", "........"}},
    {1, 3, {}, {0, 1}, {}, {}, {"........", ".......x", ".......x", ".......x", ".......x", ".......x", ".......x", ".......x"}},
    {1, 0, {}, {}, {1, 0}, {}, {"........", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 1, {}, {}, {1, 0}, {}, {"xxxxxxxx", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 2, {}, {}, {1, 0}, {}, {".xxxxxxx", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 3, {}, {}, {1, 0}, {}, {"xxxxxxx.", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 0, {}, {}, {0, 1}, {}, {"........", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 1, {}, {}, {0, 1}, {}, {"........", "........", "........", "........", "........", "........", "........", "xxxxxxxx"}},
    {1, 2, {}, {}, {0, 1}, {}, {"........", "........", "........", "........", "........", "........", "........", "xxxxxxx."}},
    {1, 3, {}, {}, {0, 1}, {}, {"........", "........", "........", "........", "........", "........", "........", ".xxxxxxx"}},
    {1, 2, {}, {}, {}, {1, 0, 0, 0}, {"x.......", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 3, {}, {}, {}, {1, 0, 0, 0}, {"........", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 2, {}, {}, {}, {0, 1, 0, 0}, {"........", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 3, {}, {}, {}, {0, 1, 0, 0}, {".......x", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 2, {}, {}, {}, {0, 0, 1, 0}, {"........", "........", "........", "........", "........", "........", "........", ".......x"}},
    {1, 3, {}, {}, {}, {0, 0, 1, 0}, {"........", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 2, {}, {}, {}, {0, 0, 0, 1}, {"........", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 3, {}, {}, {}, {0, 0, 0, 1}, {"........", "........", "........", "........", "........", "........", "........", "x......."}},
    {1, 0, {}, {}, {}, {1, 1, 1, 1}, {"........", "........", "........", "........", "........", "........", "........", "........"}},
    {1, 1, {}, {}, {}, {1, 1, 1, 1}, {"........", "........", "........", "........", "........", "........", "........", "........"}},
    // Picture borders, variant 0.
    {0, 0, {1, 0, 0, 0}, {}, {}, {}, {"x.......", "x.......", "x.......", "x.......", "x.......", "x.......", "x.......", "x......."}},
    {0, 1, {1, 1, 0, 0}, {}, {}, {}, {"xxxxxxxx", "........", "........", "........", "........", "........", "........", "........"}},
    {0, 2, {1, 1, 0, 0}, {}, {}, {}, {"xxxxxxxx", "x.......", "x.......", "x.......", "x.......", "x.......", "x.......", "x......."}},
    {0, 1, {1, 0, 1, 0}, {}, {}, {}, {"........", "........", "........", "........", "........", "........", "........", "........"}},
    {0, 3, {0, 0, 0, 1}, {}, {}, {}, {"........", "........", "........", "........", "........", "........", "........", "xxxxxxxx"}},
    // Picture borders and neighbour flags together, variant 1.
    {1, 2, {}, {1, 0}, {}, {1, 0, 0, 0}, {"x.......", "x.......", "x.......", "x.......", "x.......", "x.......", "x.......", "x......."}},
    {1, 3, {0, 0, 1, 0}, {}, {1, 0}, {}, {"xxxxxxxx", ".......x", ".......x", ".......x", ".......x", ".......x", ".......x", ".......x"}},
    {1, 2, {1, 0, 0, 0}, {}, {1, 0}, {}, {"xxxxxxxx", "x.......", "x.......", "x.......", "x.......", "x.......", "x.......", "x......."}},
    {1, 0, {}, {}, {1, 1}, {}, {"........", "........", "........", "........", "........", "........", "........", "........"}},
};

TEST(HEVCDSP, SaoEdgeRestoreByFlagAndClass)
{
    for (int depth : kDepths) {
        const KRHEVCDSPFuncs t = hevc_portable_table(depth);
        for (const RestoreCase &c : kRestoreCases) {
            // The offsets stay zero, so a sample restored at a picture border equals its source
            // value with nothing added.
            KRHEVCSAOParams sao{};
            sao.sao_eo_class[1] = c.cls;  // component 1
            // Component 0 gets a different class, so a kernel that ignored the component index
            // would restore the wrong samples.
            sao.sao_eo_class[0] = (c.cls + 1) % 4;
            GuardedSamples src(depth, 0, 0, 8, 8, 192), dst(depth, 0, 0, 8, 8);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    // The source values run from 100 to 163, all different and none equal to the 1
                    // in the destination, so a copy from the wrong position is seen as well as a
                    // missing one. They fit in 8 bits, so one pattern does for all depths.
                    src.set(x, y, 100 + x + 8 * y);
                    dst.set(x, y, 1);
                }
            t.sao_edge_restore[c.variant](dst.origin(), src.origin(), dst.stride(), src.stride(), &sao, c.pic, 8, 8,
                                          1, c.lr, c.tb, c.diag);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(dst.get(x, y), c.rows[y][x] == 'x' ? 100 + x + 8 * y : 1)
                        << "case " << &c - kRestoreCases << " x " << x << " y " << y << " depth " << depth;
            ASSERT_TRUE(dst.guards_intact());
        }
    }
}

TEST(HEVCDSP, SaoEdgeRestoreVariantsAgreeWithoutNeighbourFlags)
{
    check_dsp::Rng rng;
    // One array of four zeros serves as the left/right, the top/bottom and the corner flags.
    const uint8_t none[4] = {};
    for (int depth : kDepths) {
        const KRHEVCDSPFuncs t = hevc_portable_table(depth);
        for (int cls = 0; cls < 4; cls++)
            for (int edges = 0; edges < 16; edges++) {
                // The bits of `edges` are left, top, right and bottom, from the lowest up, so the
                // loop covers all 16 combinations of picture borders.
                const int32_t pic[4] = {edges & 1, (edges >> 1) & 1, (edges >> 2) & 1, (edges >> 3) & 1};
                KRHEVCSAOParams sao{};
                sao.sao_eo_class[2] = cls;
                // A non-zero entry 0 makes the border samples differ from a plain copy, so the two
                // variants must also agree on adding it.
                sao.sao_offset_val[2][0] = int16_t(rng.range(-5, 5));
                // Sizes down to 1 are included: there the left and right borders are the same
                // column, and the top and bottom ones the same row.
                const int w = rng.range(1, 64), h = rng.range(1, 64);
                GuardedSamples src(depth, 0, 0, w, h), d0(depth, 0, 0, w, h), d1(depth, 0, 0, w, h);
                hevc_fill(src, rng, Fill::Uniform, 0, 0, w, h);
                t.sao_edge_restore[0](d0.origin(), src.origin(), d0.stride(), src.stride(), &sao, pic, w, h, 2, none,
                                      none, none);
                t.sao_edge_restore[1](d1.origin(), src.origin(), d1.stride(), src.stride(), &sao, pic, w, h, 2, none,
                                      none, none);
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        ASSERT_EQ(d0.get(x, y), d1.get(x, y)) << "class " << cls << " edges " << edges;
            }
    }
}

TEST(HEVCDSP, SaoEdgeRestoreOffsetOnlyAtPictureBorders)
{
    // Offset entry 0 of +10 (never stored by the decoder): a border sample
    // of 250 becomes 255, a sample copied for a neighbour flag stays 250.
    for (const auto &[depth, value, border] : {std::tuple{8, 250, 255}, {10, 1020, 1023}}) {
        KRHEVCSAOParams sao{};
        sao.sao_offset_val[0][0] = 10;
        // The left side is a picture border and the right one a flagged neighbour. The class is 0
        // from the cleared struct, so both sides matter and the two treatments can be compared in
        // a single call.
        const int32_t pic[4] = {1, 0, 0, 0};
        const uint8_t lr[2] = {0, 1}, zero[4] = {};
        GuardedSamples src(depth, 0, 0, 4, 4), dst(depth, 0, 0, 4, 4);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                src.set(x, y, value);
        hevc_portable_table(depth).sao_edge_restore[1](dst.origin(), src.origin(), dst.stride(), src.stride(), &sao, pic, 4, 4,
                                              0, lr, zero, zero);
        for (int y = 0; y < 4; y++) {
            // Column 0 gets the offset and is clipped, 250 + 10 to 255 or 1020 + 10 to 1023.
            // Column 3 is copied without it, and column 1 is not touched.
            EXPECT_EQ(dst.get(0, y), border);
            EXPECT_EQ(dst.get(3, y), value);
            EXPECT_EQ(dst.get(1, y), 0);
        }
    }
}

TEST(HEVCDSP, SaoSixteenBitStridesAreHalved)
{
    // Strides of 130 and 192 bytes step 65 and 96 samples per row.
    const int w = 4, h = 3;
    // The buffers are in 16-bit units, with different row lengths for source and destination, so
    // exchanging the two strides would also be noticed.
    std::vector<uint16_t> src(96 * h, 0), dst(65 * h, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            src[size_t(96 * y + x)] = uint16_t(500 + 10 * y + x);
    KRHEVCSAOParams sao{};
    sao.sao_eo_class[0] = 0;
    // Left and right picture borders with class 0 restore columns 0 and 3 and leave those between
    // at 0.
    const int32_t pic[4] = {1, 0, 1, 0};
    const uint8_t zero[4] = {};
    hevc_portable_table(10).sao_edge_restore[0](reinterpret_cast<uint8_t *>(dst.data()),
                                       reinterpret_cast<const uint8_t *>(src.data()), 130, 192, &sao, pic, w, h, 0,
                                       zero, zero, zero);
    for (int y = 0; y < h; y++) {
        EXPECT_EQ(dst[size_t(65 * y)], 500 + 10 * y);
        EXPECT_EQ(dst[size_t(65 * y + 3)], 503 + 10 * y);
        EXPECT_EQ(dst[size_t(65 * y + 1)], 0);
    }
    // The band kernel halves its strides the same way.
    const int16_t off[5] = {0, 7, 7, 7, 7};
    // A band is 32 samples wide at 10 bits, so position 15 starts at 480. The samples, 500 to 523,
    // are all inside the four bands and get +7: column 2 of row 0 becomes 502 + 7 = 509.
    hevc_portable_table(10).sao_band[0](reinterpret_cast<uint8_t *>(dst.data()), reinterpret_cast<const uint8_t *>(src.data()),
                               130, 192, off, 15, w, h);  // bands 15..18: 480..607
    for (int y = 0; y < h; y++)
        EXPECT_EQ(dst[size_t(65 * y + 2)], 509 + 10 * y);
}

// ------------------------------------------------------------ deblocking

// Every line of an 8-line piece set to `line` (p3 p2 p1 p0 q0 q1 q2 q3 for
// luma, p1 p0 q0 q1 for chroma); returns line 0 and checks that the other
// lines of each segment agree.
std::vector<int> deblock_lines(int depth, bool luma, bool vertical, const std::vector<int> &line, int beta,
                               const int32_t tc[2], const uint8_t skip_p[2], const uint8_t skip_q[2], int segment)
{
    // The filters look at four samples on each side of the edge for luma and two for chroma.
    const int r = luma ? 4 : 2;
    // The edge runs through the origin: negative positions across it are the p side, 0 and above
    // the q side. The window is just as wide as the samples the filter reads, so a write beyond
    // them hits the guards.
    GuardedSamples p = vertical ? GuardedSamples(depth, -r, 0, r, 8) : GuardedSamples(depth, 0, -r, 8, r);
    // `i` runs along the edge and `k` across it, so k = -r is the first entry of `line` and k = 0
    // is q0.
    for (int i = 0; i < 8; i++)
        for (int k = -r; k < r; k++)
            p.set(vertical ? k : i, vertical ? i : k, line[size_t(k + r)]);
    const KRHEVCDSPFuncs t = hevc_portable_table(depth);
    if (luma)
        (vertical ? t.deblock_luma_v : t.deblock_luma_h)(p.origin(), p.stride(), beta, tc, skip_p, skip_q);
    else
        (vertical ? t.deblock_chroma_v : t.deblock_chroma_h)(p.origin(), p.stride(), tc, skip_p, skip_q);
    EXPECT_TRUE(p.guards_intact());
    std::vector<int> out;
    for (int k = -r; k < r; k++)
        out.push_back(int(p.get(vertical ? k : 4 * segment, vertical ? 4 * segment : k)));
    for (int i = 4 * segment; i < 4 * segment + 4; i++)
        for (int k = -r; k < r; k++)
            EXPECT_EQ(p.get(vertical ? k : i, vertical ? i : k), out[size_t(k + r)]) << "line " << i;
    return out;
}

// `tc` and `skip_q` apply only to the segment under test. `beta` is not used for chroma, whose
// filters do not take it.
struct DeblockCase {
    int depth;
    bool luma;
    std::vector<int> in;
    int beta, tc;
    bool skip_q;
    std::vector<int> want;
};

TEST(HEVCDSP, DeblockValues)
{
    // `beta` and `tc` are given on the 8-bit scale and multiplied by 1 << (depth - 8), so tc 4
    // acts as 16 at 10 bits. Normal luma, first case: (9 * 10 - 3 * 10 + 8) >> 4 = 4 moves p0 to
    // 64 and q0 to 66. Chroma at 12 bits: (4 * 80 + 4) >> 3 = 40, clipped to 16.
    const DeblockCase cases[] = {
        // |p0 - q0| = 10 is not below (5 * 4 + 1) >> 1: normal filter.
        {8, true, {60, 60, 60, 60, 70, 70, 70, 70}, 64, 4, false, {60, 60, 62, 64, 66, 68, 70, 70}},
        {8, true, {60, 60, 60, 60, 70, 70, 70, 70}, 64, 5, false, {60, 61, 63, 64, 66, 68, 69, 70}},  // strong
        {8, true, {60, 60, 60, 60, 70, 70, 70, 70}, 64, 5, true, {60, 61, 63, 64, 70, 70, 70, 70}},
        {10, true, {240, 240, 240, 240, 280, 280, 280, 280}, 64, 4, false, {240, 240, 247, 255, 265, 272, 280, 280}},
        // Not strong; p0 and p1 clamp at 0, q_count is 1.
        {8, true, {0, 0, 0, 0, 0, 10, 10, 10}, 64, 24, false, {0, 0, 0, 0, 2, 10, 10, 10}},
        {8, true, {60, 60, 60, 60, 70, 70, 70, 70}, 0, 24, false, {60, 60, 60, 60, 70, 70, 70, 70}},  // beta 0
        {8, true, {60, 60, 60, 60, 70, 70, 70, 70}, 64, 0, false, {60, 60, 60, 60, 70, 70, 70, 70}},  // tc 0
        {10, false, {990, 1023, 1020, 1020}, 0, 2, false, {990, 1018, 1023, 1020}},
        {8, false, {0, 1, 0, 1}, 0, 1, false, {0, 0, 1, 1}},  // a sum of -1 gives d = -1
        {8, false, {0, 0, 255, 255}, 0, 4, false, {0, 4, 251, 255}},
        {8, false, {0, 2, 0, 40}, 0, 10, false, {0, 0, 6, 40}},
        {12, false, {0, 0, 80, 0}, 0, 1, false, {0, 16, 64, 0}},  // d 40 clipped to 16
        {8, false, {0, 0, 255, 255}, 0, 4, true, {0, 4, 255, 255}},
    };
    for (const DeblockCase &c : cases)
        for (bool vertical : {true, false})
            for (int segment : {0, 1}) {
                // Only the segment under test gets a `tc`; the other has 0, which switches its
                // filter off, so the second check can expect it to come out unchanged.
                const int32_t tc[2] = {segment ? 0 : c.tc, segment ? c.tc : 0};
                const uint8_t skip_p[2] = {}, skip_q[2] = {uint8_t(c.skip_q && !segment), uint8_t(c.skip_q && segment)};
                EXPECT_EQ(deblock_lines(c.depth, c.luma, vertical, c.in, c.beta, tc, skip_p, skip_q, segment), c.want)
                    << "case " << &c - cases << (vertical ? " vertical" : " horizontal") << " segment " << segment;
                // The other segment, with tc 0, stays as it was.
                EXPECT_EQ(deblock_lines(c.depth, c.luma, vertical, c.in, c.beta, tc, skip_p, skip_q, 1 - segment), c.in);
            }
}

TEST(HEVCDSP, DeblockSkipBytes)
{
    // Chroma, skip_p (1, 0): segment 0 writes only q0, segment 1 both;
    // both bytes of a segment set (2 acting as 1) leave it unchanged.
    const std::vector<int> in = {0, 0, 255, 255};
    // Both segments have the same `tc`, so a difference between them can only come from the skip
    // bytes.
    const int32_t tc[2] = {4, 4};
    const uint8_t skip_p[2] = {1, 0}, no[2] = {};
    EXPECT_EQ(deblock_lines(8, false, true, in, 0, tc, skip_p, no, 0), (std::vector<int>{0, 0, 251, 255}));
    EXPECT_EQ(deblock_lines(8, false, true, in, 0, tc, skip_p, no, 1), (std::vector<int>{0, 4, 251, 255}));
    const uint8_t both[2] = {2, 0};
    EXPECT_EQ(deblock_lines(8, false, false, in, 0, tc, both, both, 0), in);
    const std::vector<int> luma = {60, 60, 60, 60, 70, 70, 70, 70};
    const int32_t tc5[2] = {5, 5};
    // Segment 0 is protected on both sides while segment 1 is filtered in the same call, which
    // shows that luma too reads its skip bytes by segment.
    EXPECT_EQ(deblock_lines(8, true, false, luma, 64, tc5, both, both, 0), luma);
    EXPECT_EQ(deblock_lines(8, true, false, luma, 64, tc5, both, both, 1),
              (std::vector<int>{60, 61, 63, 64, 66, 68, 69, 70}));
}

// The vertical and horizontal filters differ only in which way they step through memory, so the
// same samples with x and y exchanged must give the same result.
TEST(HEVCDSP, DeblockHorizontalOnATransposedWindowEqualsVertical)
{
    check_dsp::Rng rng;
    for (int depth : kDepths) {
        const KRHEVCDSPFuncs t = hevc_portable_table(depth);
        for (bool luma : {true, false})
            for (int round = 0; round < 50; round++) {
                const int r = luma ? 4 : 2, max = (1 << depth) - 1;
                GuardedSamples v(depth, -r, 0, r, 8), h(depth, 0, -r, 8, r);
                // The step across the edge is at most a twentieth of the range, 12 at 8 bits.
                // Together with the small noise this looks like a blocking artefact rather than
                // real picture detail, which the luma decisions would leave alone.
                const int base = rng.range(0, max), step = rng.range(-max / 20, max / 20);
                for (int i = 0; i < 8; i++)
                    for (int k = -r; k < r; k++) {
                        // The step is added on the q side only. The sum is clipped because a base
                        // near 0 or the maximum could leave the sample range, and it is stored in
                        // `s` so that both windows get the same random value.
                        const int64_t s = clip_sample(base + (k >= 0 ? step : 0) + rng.range(-3, 3), max);
                        v.set(k, i, s);
                        h.set(i, k, s);
                    }
                const int beta = rng.range(0, 64);
                // Each segment draws its own `tc` and skip flags, so a filter that mixed up the
                // segments in one direction would fail here.
                const int32_t tc[2] = {rng.range(0, 24), rng.range(0, 24)};
                const uint8_t sp[2] = {uint8_t(rng.range(0, 1)), uint8_t(rng.range(0, 1))};
                const uint8_t sq[2] = {uint8_t(rng.range(0, 1)), uint8_t(rng.range(0, 1))};
                if (luma) {
                    t.deblock_luma_v(v.origin(), v.stride(), beta, tc, sp, sq);
                    t.deblock_luma_h(h.origin(), h.stride(), beta, tc, sp, sq);
                } else {
                    t.deblock_chroma_v(v.origin(), v.stride(), tc, sp, sq);
                    t.deblock_chroma_h(h.origin(), h.stride(), tc, sp, sq);
                }
                // The whole window is compared, not just the samples next to the edge, so samples
                // that the filter should leave alone are checked too.
                for (int i = 0; i < 8; i++)
                    for (int k = -r; k < r; k++)
                        ASSERT_EQ(v.get(k, i), h.get(i, k)) << "depth " << depth << (luma ? " luma" : " chroma");
            }
    }
}

} // namespace

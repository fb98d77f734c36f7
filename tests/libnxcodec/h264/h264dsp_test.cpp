// The H.264 DSP tables: what their set-ups install, the values the kernels
// must give in the cases that show their conventions, and coefficient
// extremes that must stay defined.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/h264/h264chroma.h"
#include "libnxcodec/h264/h264dsp.h"
#include "libnxcodec/h264/h264pred.h"
#include "libnxcodec/startcode.h"
#include "tests/libnxcodec/h264/h264dsp_planes.h"
#include "tests/support/check_dsp.h"

namespace {

// Depth 8 keeps samples in one byte and the others in two. Depth 11 is absent because the DSP
// set-up aborts on it, as the death test below shows, so a value added here must be one that both
// set-ups accept.
constexpr int kDepths[] = {8, 9, 10, 12, 14};

// The portable tables (CPU flags forced off); the x86 members are checked
// beside them in h264dsp_x86_test.cpp.
KRH264DSPFuncs dsp_table(int depth, int idc = 1)
{
    // The guard must stay alive across the set-up call, since members are chosen there. Kernels
    // called later through the returned copy are already fixed.
    check_dsp::ScopedCpuFlags portable(0);
    // Value-initialised, so a slot that the set-up leaves alone is null. Both the nullptr checks
    // and the byte comparison in same_table depend on that.
    KRH264DSPFuncs c{};
    kr_h264dsp_setup(&c, depth, idc);
    return c;
}

// The portable table: these tests are about its set-up.
KRH264PredFuncs pred_table(int depth, int idc = 1)
{
    check_dsp::ScopedCpuFlags portable(0);
    KRH264PredFuncs p{};
    kr_h264_pred_setup(&p, NX_CODEC_ID_H264, depth, idc);
    return p;
}

// Takes no chroma format, and unlike the other two set-ups it is also called with depths such as
// 0, 16 and 17.
KRH264ChromaFuncs chroma_table(int depth)
{
    check_dsp::ScopedCpuFlags portable(0);
    KRH264ChromaFuncs c{};
    kr_h264chroma_setup(&c, depth);
    return c;
}

// Compares the tables byte by byte, so a single differing slot makes them unequal and slots left
// null on both sides match. It says nothing about which slot differs; the tests that need that
// compare members one by one.
template <typename T>
bool same_table(const T &a, const T &b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// ---------------------------------------------------------------- set-up

TEST(H264DSPSetup, SlotsThatStayEmpty)
{
    for (int depth : kDepths)
        for (int idc = 0; idc <= 3; idc++) {
            const KRH264DSPFuncs c = dsp_table(depth, idc);
            // Formats 0 and 1 get a strength function, while 2 and 3 leave the slot null, so a
            // caller has to test the pointer before using it.
            if (idc <= 1)
                EXPECT_EQ(c.deblock_strength, &kr_h264_deblock_strength_c);
            else
                EXPECT_EQ(c.deblock_strength, nullptr);
            EXPECT_EQ(c.start_code_candidate, &kr_startcode_find_candidate);
            const KRH264PredFuncs p = pred_table(depth, idc);
            // Slots 12 to 14 of the 4x4 table are null for each depth and format tried. The loops
            // over prediction modes further down stop at slot 11 for this reason.
            for (int i = 12; i < 15; i++)
                EXPECT_EQ(p.intra4x4[i], nullptr);
            EXPECT_EQ(p.intra16x16[7], nullptr);
            EXPECT_EQ(p.intra16x16[8], nullptr);
            // Slot 0 is null in these two lossless tables, although intra4x4_add[0] is filled and
            // is called in LosslessAddWraps. The same index therefore can't be assumed valid
            // across the add tables.
            EXPECT_EQ(p.intra_chroma_add[0], nullptr);
            EXPECT_EQ(p.intra16x16_add[0], nullptr);
            for (int i = 0; i < 12; i++)
                EXPECT_NE(p.intra8x8[i], nullptr);
        }
    // Includes 0 and 17, which lie outside the 16-bit range and fall back to the 8-bit members;
    // slot 3 must be null on that path too.
    for (int depth : {0, 8, 9, 10, 16, 17}) {
        const KRH264ChromaFuncs c = chroma_table(depth);
        EXPECT_EQ(c.chroma_mc_put[3], nullptr);
        EXPECT_EQ(c.chroma_mc_avg[3], nullptr);
    }
}

// The four format values collapse into two classes, {0, 1} and {2, 3}. The inequality between 1
// and 2 keeps the equalities meaningful: a set-up that ignored the format would pass them and fail
// there.
TEST(H264DSPSetup, ChromaFormatClasses)
{
    for (int depth : kDepths) {
        EXPECT_TRUE(same_table(dsp_table(depth, 0), dsp_table(depth, 1)));
        EXPECT_TRUE(same_table(dsp_table(depth, 3), dsp_table(depth, 2)));
        EXPECT_FALSE(same_table(dsp_table(depth, 1), dsp_table(depth, 2)));
        EXPECT_TRUE(same_table(pred_table(depth, 0), pred_table(depth, 1)));
        EXPECT_TRUE(same_table(pred_table(depth, 3), pred_table(depth, 2)));
        // The 4:2:2 short chroma edge is the 4:2:0 full one.
        EXPECT_EQ(dsp_table(depth, 2).deblock_chroma_vertical_edge_mbaff,
                  dsp_table(depth, 1).deblock_chroma_vertical_edge);
        EXPECT_EQ(dsp_table(depth, 2).deblock_chroma_intra_vertical_edge_mbaff,
                  dsp_table(depth, 1).deblock_chroma_intra_vertical_edge);
    }
}

// Pins which members are shared between depths and which are not. Sharing is right only where the
// result doesn't depend on the sample maximum or the mid value, so a change that merges or splits
// members should be checked against these expectations.
TEST(H264DSPSetup, DepthClasses)
{
    // Depths up to 8 take the 8-bit members; the parser's table is the
    // decoder's table for 8-bit 4:2:0.
    EXPECT_TRUE(same_table(dsp_table(-3), dsp_table(8)));
    EXPECT_TRUE(same_table(pred_table(0), pred_table(8)));
    // One 16-bit member serves 9..14 for the DC transforms and residual adds.
    for (int depth : {10, 12, 14}) {
        // Depth 9 is the reference. The residual adds can be shared because they store the low 16
        // bits without clamping, whereas transform4x4_add clips to the depth's own maximum, 511 at
        // depth 9 and 1023 at depth 10.
        const KRH264DSPFuncs a = dsp_table(9), b = dsp_table(depth);
        EXPECT_EQ(a.luma_dc_dequant_transform, b.luma_dc_dequant_transform);
        EXPECT_EQ(a.chroma_dc_dequant_transform, b.chroma_dc_dequant_transform);
        EXPECT_EQ(a.residual4x4_add, b.residual4x4_add);
        EXPECT_EQ(a.residual8x8_add, b.residual8x8_add);
        EXPECT_NE(a.transform4x4_add, b.transform4x4_add);
        // Slot 11 fills the block with 1 << (depth - 1), which is 256 at depth 9 and 512 at depth
        // 10, so each depth needs its own member. Slot 3 works from neighbouring samples and is
        // shared.
        EXPECT_NE(pred_table(9).intra4x4[11], pred_table(depth).intra4x4[11]);
        EXPECT_EQ(pred_table(9).intra4x4[3], pred_table(depth).intra4x4[3]);
    }
    EXPECT_NE(dsp_table(8).residual4x4_add, dsp_table(9).residual4x4_add);
    // Chroma: 9..16 take the 16-bit members, anything else the 8-bit ones.
    EXPECT_TRUE(same_table(chroma_table(16), chroma_table(9)));
    // Depth 17 doesn't abort here: it is just past the 16-bit range and gets the same table as
    // depth 8.
    EXPECT_TRUE(same_table(chroma_table(17), chroma_table(8)));
    EXPECT_TRUE(same_table(chroma_table(0), chroma_table(8)));
    EXPECT_FALSE(same_table(chroma_table(8), chroma_table(9)));
}

// The DeathTest suffix makes gtest run this suite ahead of the ordinary ones. Each call runs in a
// child process, and its stderr is matched against the pattern, where ".*" skips whatever path
// precedes the file name. Depth 16 is rejected by the predictor set-up although the chroma MC
// set-up accepts it.
TEST(H264DSPSetupDeathTest, UnsupportedDepthAborts)
{
    KRH264DSPFuncs c{};
    KRH264PredFuncs p{};
    EXPECT_DEATH(kr_h264dsp_setup(&c, 11, 1), "Assertion bit_depth<=8 failed at .*h264dsp");
    EXPECT_DEATH(kr_h264_pred_setup(&p, NX_CODEC_ID_H264, 16, 1), "Assertion bit_depth<=8 failed at .*h264pred");
}

TEST(H264DSPSetup, Chroma422GeometryAtDepth8)
{
    const KRH264DSPFuncs c = dsp_table(8, 2);
    // slot 15 filters 16 rows and its short twin 8.
    for (int rows : {16, 8}) {
        // Two columns on each side of the vertical edge are what the chroma filter reads. Twenty
        // rows leave four beyond the longer filter, so an overrun changes a sample that is checked
        // instead of leaving the buffer.
        SamplePlane plane(8, -2, 0, 2, 20, false);
        // A step of 10 between two flat sides passes the limits 40 and 10 given below, so every
        // row that the filter visits must change. An untouched row keeps 100 at x = -1.
        for (int y = 0; y < 20; y++) {
            plane.set(-2, y, 100);
            plane.set(-1, y, 100);
            plane.set(0, y, 110);
            plane.set(1, y, 110);
        }
        // The four strengths are equal, so the test doesn't depend on how the rows are divided
        // among them.
        const int8_t tc0[4] = {3, 3, 3, 3};
        (rows == 16 ? c.deblock_chroma_vertical_edge : c.deblock_chroma_vertical_edge_mbaff)(
            plane.origin(), plane.stride(), 40, 10, tc0);
        for (int y = 0; y < 20; y++)
            EXPECT_EQ(plane.get(-1, y) != 100, y < rows) << "row " << y;
    }
    // slot 30 transforms eight DCs: only x1 set gives +1 / -1 alternately.
    CoefArray dc(8, 128);
    // Each block owns 16 coefficients, so index 16 is the DC of block 1, the right-hand neighbour
    // of block 0. With qmul 256 a unit passes through at its own size, leaving just the signs of
    // the transform visible.
    dc.set(16, 1);
    c.chroma_dc_dequant_transform(dc.data(), 256);
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(dc.get(16 * k), k & 1 ? -1 : 1) << "block " << k;
    // The chroma predictor covers 8x16 and not the row below.
    const KRH264PredFuncs p = pred_table(8, 2);
    // The plane starts at (0, 0) because slot 6 reads no neighbours. Its samples begin at zero, so
    // row 16 still reads 0 if the predictor stops after 16 rows.
    SamplePlane block(8, 0, 0, 8, 17, false);
    p.intra_chroma[6](block.origin(), int(block.stride()));
    for (int y = 0; y < 17; y++)
        EXPECT_EQ(block.get(3, y), y < 16 ? 128 : 0) << "row " << y;
}

// ---------------------------------------------------------------- transforms

TEST(H264Transform, DCValues)
{
    struct DC {
        int coef, add;
    };
    for (int depth : kDepths) {
        const KRH264DSPFuncs c = dsp_table(depth);
        // Each add is (coef + 32) >> 6 with an arithmetic shift: 132 >> 6 = 2, -1 >> 6 = -1, 63 >>
        // 6 = 0 and 0 >> 6 = 0. The last three sit right at the rounding boundaries.
        for (const DC dc : {DC{100, 2}, DC{-33, -1}, DC{31, 0}, DC{-32, 0}}) {
            // The full transform and its DC shortcut must agree when just the DC is set, so a
            // decoder may choose either for such a block.
            for (auto *f : {c.transform4x4_add, c.transform4x4_dc_add}) {
                SamplePlane plane(depth, 0, 0, 4, 4, false);
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++)
                        plane.set(x, y, 50);
                CoefArray coefs(depth, 16);
                coefs.set(0, dc.coef);
                f(plane.origin(), coefs.data(), int(plane.stride()));
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++)
                        ASSERT_EQ(plane.get(x, y), 50 + dc.add) << "depth " << depth << " dc " << dc.coef;
                // The kernel clears what it consumed; a coefficient left behind would leak into
                // the next block that uses the buffer.
                EXPECT_EQ(coefs.get(0), 0);
            }
        }
    }
}

TEST(H264Transform, CoefficientLayout)
{
    // add holds the expected change along one axis: it is indexed by x when by_column is set and
    // by y otherwise.
    struct Layout {
        int n, index;
        bool by_column;
        int add[8];
    };
    // Index n is a horizontal frequency and index 1 a vertical one, so coefficients are stored
    // transposed relative to raster order. For 4x4, a value of 64 gives 64, 32, -32, -64 along the
    // axis, and (v + 32) >> 6 turns these into 1, 1, 0, -1. For 8x8 the line is 96, 80, 48, 24 and
    // then the negatives in reverse, giving 2, 1, 1, 0, 0, -1, -1, -1.
    const Layout cases[] = {
        {4, 4, true, {1, 1, 0, -1}},                  // horizontal frequency 1
        {4, 1, false, {1, 1, 0, -1}},                 // vertical frequency 1
        {8, 8, true, {2, 1, 1, 0, 0, -1, -1, -1}},    // 8x8 horizontal frequency 1
    };
    for (int depth : kDepths) {
        const KRH264DSPFuncs c = dsp_table(depth);
        for (const Layout &l : cases) {
            // Stored bottom-up, so the stride is negative and has to stay signed all the way
            // through the kernel's address arithmetic.
            SamplePlane plane(depth, 0, 0, l.n, l.n, true);
            for (int y = 0; y < l.n; y++)
                for (int x = 0; x < l.n; x++)
                    plane.set(x, y, 100);
            CoefArray coefs(depth, l.n * l.n);
            coefs.set(l.index, 64);
            (l.n == 4 ? c.transform4x4_add : c.transform8x8_add)(plane.origin(), coefs.data(), int(plane.stride()));
            for (int y = 0; y < l.n; y++)
                for (int x = 0; x < l.n; x++)
                    ASSERT_EQ(plane.get(x, y), 100 + l.add[l.by_column ? x : y])
                        << "depth " << depth << " index " << l.index << " at " << x << "," << y;
            // A new CoefArray is all zeros, so this equality checks that the whole block was
            // cleared, not just the coefficient that was set.
            EXPECT_TRUE(coefs == CoefArray(depth, l.n * l.n));
        }
    }
}

TEST(H264Transform, DCDequantValues)
{
    for (int depth : {8, 10}) {
        const KRH264DSPFuncs c = dsp_table(depth);
        struct Chroma {
            int a, qmul, want;
        };
        // The scaling is (a * qmul) >> 7 without a rounding term: 64 >> 7 = 0, 128 >> 7 = 1, and
        // -64 >> 7 = -1 because the arithmetic shift rounds down. A lone DC at index 0 reaches the
        // four blocks alike.
        for (const Chroma k : {Chroma{1, 64, 0}, Chroma{1, 128, 1}, Chroma{-1, 64, -1}}) {
            CoefArray coefs(depth, 64);
            coefs.set(0, k.a);
            coefs.set(5, 77);  // an AC coefficient stays
            c.chroma_dc_dequant_transform(coefs.data(), k.qmul);
            for (int b = 0; b < 4; b++)
                EXPECT_EQ(coefs.get(16 * b), k.want) << "a " << k.a << " qmul " << k.qmul;
            EXPECT_EQ(coefs.get(5), 77);
        }
        // Luma: a DC of frequency (1, 0) splits the columns, (0, 1) the rows.
        static constexpr int block_at[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
        // The input DCs are transposed like the other transform coefficients: index 4 varies
        // across columns and index 1 down rows. The output goes to coefficient 0 of each block,
        // with blocks numbered quadrant by quadrant. For index 4, the block at bx = 2, by = 0 is
        // number 4, so out[64] must be -1.
        for (int index : {0, 4, 1}) {
            CoefArray dc(depth, 16), out(depth, 256);
            dc.set(index, 1);
            c.luma_dc_dequant_transform(out.data(), dc.data(), 256);
            for (int by = 0; by < 4; by++)
                for (int bx = 0; bx < 4; bx++) {
                    const int sign = index == 4 ? (bx < 2 ? 1 : -1) : index == 1 ? (by < 2 ? 1 : -1) : 1;
                    EXPECT_EQ(out.get(16 * block_at[by][bx]), sign) << index << " " << bx << "," << by;
                }
        }
    }
}

TEST(H264Transform, ResidualAddWrapsUnclamped)
{
    for (int depth : {8, 10}) {
        const KRH264DSPFuncs c = dsp_table(depth);
        SamplePlane plane(depth, 0, 0, 4, 4, false);
        // At depth 8, 250 + 10 = 260 keeps its low byte, 4. At depth 10, 1020 + 10 = 1030 fits in
        // 16 bits and is stored as it is, above the depth's maximum of 1023.
        const int start = depth == 8 ? 250 : 1020;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                plane.set(x, y, start);
        CoefArray coefs(depth, 16);
        for (int i = 0; i < 16; i++)
            coefs.set(i, 10);
        c.residual4x4_add(plane.origin(), coefs.data(), int(plane.stride()));
        EXPECT_EQ(plane.get(2, 3), depth == 8 ? 4 : 1030);
        EXPECT_TRUE(coefs == CoefArray(depth, 16));
    }
}

// Coefficients no conforming stream has: the sums wrap as 32-bit values
// without undefined behaviour, samples stay in range, and the
// coefficients are still cleared.
TEST(H264Transform, ExtremeCoefficientsStayDefined)
{
    for (int depth : {8, 10, 14}) {
        const KRH264DSPFuncs c = dsp_table(depth);
        // The extremes follow the coefficient width, 16 bits at depth 8 and 32 bits above it, not
        // the sample depth.
        const int64_t big = depth > 8 ? INT32_MAX : INT16_MAX, small = depth > 8 ? INT32_MIN : INT16_MIN;
        for (int n : {4, 8}) {
            // Three patterns: all largest, all smallest, and the two alternating by index. The
            // pattern number also seeds the generator, so a failure can be repeated.
            for (int pattern = 0; pattern < 3; pattern++) {
                SamplePlane plane(depth, 0, 0, n, n, false);
                std::mt19937 rng(pattern);
                plane.fill(rng, Fill::Uniform);
                CoefArray coefs(depth, n * n);
                for (int i = 0; i < n * n; i++)
                    coefs.set(i, pattern == 0 ? big : pattern == 1 ? small : (i & 1 ? big : small));
                (n == 4 ? c.transform4x4_add : c.transform8x8_add)(plane.origin(), coefs.data(), int(plane.stride()));
                // Sums that wrapped have no expected value here, only the upper bound. No lower
                // bound is needed because samples are read back as unsigned. The bound matters
                // above depth 8, where 16 bits can hold more than the maximum.
                for (int y = 0; y < n; y++)
                    for (int x = 0; x < n; x++)
                        ASSERT_LE(plane.get(x, y), plane.max());
                EXPECT_TRUE(coefs == CoefArray(depth, n * n));
            }
        }
        // (2^31 - 1 + 32) wraps to a negative DC: every sample goes to 0.
        if (depth > 8) {
            // The wrapped sum is -2^31 + 31, which is -33554432 after the shift by 6. Added to any
            // sample this is far below zero, so clipping gives 0. At depth 8 the largest
            // coefficient plus 32 doesn't overflow, hence the condition.
            SamplePlane plane(depth, 0, 0, 8, 8, false);
            std::mt19937 rng(3);
            plane.fill(rng, Fill::Uniform);
            CoefArray coefs(depth, 64);
            coefs.set(0, INT32_MAX);
            c.transform8x8_dc_add(plane.origin(), coefs.data(), int(plane.stride()));
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(plane.get(x, y), 0);
        }
        // Lossless adds keep the low bits of sample + residual.
        {
            // The extra row and column serve twice: column -1 feeds the horizontal predictor
            // below, and comparing whole planes shows that the residual add leaves both untouched.
            SamplePlane plane(depth, -1, -1, 4, 4, false);
            std::mt19937 rng(4);
            plane.fill(rng, Fill::Uniform);
            SamplePlane want = plane;
            CoefArray coefs(depth, 16);
            for (int i = 0; i < 16; i++)
                coefs.set(i, i & 1 ? big : small);
            // Residuals are read in raster order, 4 * y + x, unlike the transposed transform
            // coefficients. The model must be built before the kernel runs, because the kernel
            // clears coefs.
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    want.set(x, y, want.get(x, y) + coefs.get(4 * y + x));
            c.residual4x4_add(plane.origin(), coefs.data(), int(plane.stride()));
            EXPECT_TRUE(plane == want);
            // The previous call zeroed the array, so it has to be refilled before the next kernel.
            for (int i = 0; i < 16; i++)
                coefs.set(i, big);
            pred_table(depth).intra4x4_add[1](plane.origin(), coefs.data(), plane.stride());
            // The mask is the storage width of a sample, not its depth, since lossless adds don't
            // clamp.
            const int64_t mask = depth > 8 ? 0xFFFF : 0xFF;
            // Slot 1 carries a running sum along the row from the left neighbour, so x = 3 has
            // gathered four residuals. As 4 * big is -4 modulo the sample width at either size,
            // the result is the neighbour minus 4, wrapped. Column -1 isn't written, so it can
            // still be read after the call.
            EXPECT_EQ(plane.get(3, 2), (plane.get(-1, 2) + 4 * big) & mask);
            EXPECT_TRUE(coefs == CoefArray(depth, 16));
        }
        // No result is compared from here to the end of the loop. The calls push the DC transforms
        // through their largest products with qmul INT_MAX, where a build with an
        // undefined-behaviour sanitizer would report an overflow.
        CoefArray dc(depth, 16), out(depth, 256);
        for (int i = 0; i < 16; i++)
            dc.set(i, i & 1 ? big : small);
        c.luma_dc_dequant_transform(out.data(), dc.data(), INT_MAX);
        CoefArray chroma(depth, 64);
        for (int k = 0; k < 4; k++)
            chroma.set(16 * k, k & 1 ? big : small);
        c.chroma_dc_dequant_transform(chroma.data(), INT_MAX);
        // The eight-DC transform is installed just for the 4:2:2 class, so it needs its own table
        // and room for 8 * 16 coefficients.
        const KRH264DSPFuncs c422 = dsp_table(depth, 2);
        CoefArray chroma422(depth, 128);
        for (int k = 0; k < 8; k++)
            chroma422.set(16 * k, k & 1 ? big : small);
        c422.chroma_dc_dequant_transform(chroma422.data(), INT_MAX);
    }
}

// ---------------------------------------------------------------- weighting, deblocking, chroma MC

TEST(H264Weight, BiweightOffsetAddend)
{
    const KRH264DSPFuncs c = dsp_table(8);
    // The argument is the sum of both offsets, and it contributes (offsets + 1) >> 1 with log2
    // denominator 0: 4 >> 1 = 2 and -2 >> 1 = -1. The two signs show that the half rounds upwards,
    // not away from zero.
    for (int offsets : {3, -3}) {
        SamplePlane dst(8, 0, 0, 2, 1, false), src(8, 0, 0, 2, 1, false);
        dst.set(0, 0, 10);
        dst.set(1, 0, 11);
        src.set(0, 0, 20);
        src.set(1, 0, 21);
        // The weight 3 belongs to dst and 2 to src. The weighted sums are 70 and 75, one even and
        // one odd, so the rounding bit is exercised as well: 35 and 38 before the offset.
        c.biweight_pixels[3](dst.origin(), src.origin(), dst.stride(), 1, 0, 3, 2, offsets);
        const int add = offsets == 3 ? 2 : -1;
        EXPECT_EQ(dst.get(0, 0), ((10 * 3 + 20 * 2 + 1) >> 1) + add);
        EXPECT_EQ(dst.get(1, 0), ((11 * 3 + 21 * 2 + 1) >> 1) + add);
    }
}

TEST(H264Deblock, LumaStrongThreshold)
{
    for (int depth : {8, 10}) {
        const KRH264DSPFuncs c = dsp_table(depth);
        const int scale = 1 << (depth - 8);
        // The strong filter needs a step below (alpha >> 2) + 2. Alpha is passed at 8-bit scale
        // and multiplied inside the kernel: 40 gives 10 + 2 = 12 at depth 8, and 160 gives 40 + 2
        // = 42 at depth 10. Scaling the finished threshold would give 48 instead.
        const int threshold = depth == 8 ? 12 : 42;
        for (int diff : {threshold - 1, threshold}) {
            SamplePlane plane(depth, 0, -4, 16, 4, false);
            for (int x = 0; x < 16; x++)
                for (int k = 0; k < 4; k++) {
                    // Both sides are flat, so the beta conditions hold and the step across the
                    // edge alone decides which filter runs.
                    plane.set(x, -1 - k, 100 * scale);
                    plane.set(x, k, 100 * scale + diff);
                }
            c.deblock_luma_intra_horizontal_edge(plane.origin(), plane.stride(), 40, 5);
            // Only the strong filter changes p1 and p2.
            EXPECT_EQ(plane.get(3, -2) != 100 * scale, diff < threshold) << "depth " << depth << " diff " << diff;
            EXPECT_EQ(plane.get(3, -3) != 100 * scale, diff < threshold);
            // p0 changes in both cases, which proves that the weaker filter ran at the threshold
            // and the edge wasn't simply skipped.
            EXPECT_NE(plane.get(3, -1), 100 * scale);
        }
    }
}

TEST(H264Deblock, ChromaTcPerDepth)
{
    struct Tc {
        int depth, tc;
    };
    // The clipping limit is ((tc0 - 1) << (depth - 8)) + 1. For tc0 = 2 this gives 1 + 1 = 2, 4 +
    // 1 = 5 and 64 + 1 = 65, so the 1 is added after scaling.
    for (const Tc t : {Tc{8, 2}, Tc{10, 5}, Tc{14, 65}}) {
        const KRH264DSPFuncs c = dsp_table(t.depth);
        SamplePlane plane(t.depth, 0, -2, 8, 2, false);
        // Scales a step of 4000 at depth 14 down to 250 at depth 10 and 62 at depth 8. It stays
        // under the scaled alpha of 255 yet asks for a correction well beyond tc, so the change
        // seen is exactly the limit.
        const int lo = 1000 >> (14 - t.depth), hi = lo + (4000 >> (14 - t.depth));
        for (int x = 0; x < 8; x++) {
            plane.set(x, -2, lo);
            plane.set(x, -1, lo);
            plane.set(x, 0, hi);
            plane.set(x, 1, hi);
        }
        const int8_t tc0[4] = {2, 2, 2, 2};
        c.deblock_chroma_horizontal_edge(plane.origin(), plane.stride(), 255, 1, tc0);
        EXPECT_EQ(plane.get(5, -1), lo + t.tc) << "depth " << t.depth;
        EXPECT_EQ(plane.get(5, 0), hi - t.tc);
        // The chroma filter alters one sample on each side of the edge, so p1 must keep its value.
        EXPECT_EQ(plane.get(5, -2), lo);
    }
}

TEST(H264ChromaMC, CornerFractionWeights)
{
    for (int depth : {8, 16}) {
        const KRH264ChromaFuncs c = chroma_table(depth);
        // One stride argument serves both planes, so they must have the same width.
        SamplePlane src(depth, 0, 0, 3, 3, false), dst(depth, 0, 0, 3, 2, false);
        const int a = 10, b = 200, cc = 30, d = 240;
        src.set(0, 0, a);
        src.set(1, 0, b);
        src.set(0, 1, cc);
        src.set(1, 1, d);
        // With fractions 7 and 7 out of 8 the weights are 1, 7, 7 and 49, which add up to 64. The
        // expected sample is (13380 + 32) >> 6 = 209. Unequal inputs would reveal a swap of the
        // right-hand or lower neighbour with the diagonal one.
        c.chroma_mc_put[2](dst.origin(), src.origin(), dst.stride(), 1, 7, 7);
        EXPECT_EQ(dst.get(0, 0), (1 * a + 7 * b + 7 * cc + 49 * d + 32) >> 6);
    }
}

// ---------------------------------------------------------------- intra

TEST(H264Intra, ConstantModeFillsMid)
{
    for (int depth : kDepths) {
        const KRH264PredFuncs p = pred_table(depth);
        const int mid = 1 << (depth - 1);
        SamplePlane plane(depth, 0, 0, 16, 16, false);  // no neighbours to read
        // The above-right pointer may be null here because slot 11 reads no neighbours.
        p.intra4x4[11](plane.origin(), nullptr, int(plane.stride()));
        EXPECT_EQ(plane.get(3, 3), mid);
        p.intra8x8[11](plane.origin(), 0, 0, int(plane.stride()));
        EXPECT_EQ(plane.get(7, 7), mid);
        plane.set(15, 15, 0);
        p.intra16x16[6](plane.origin(), int(plane.stride()));
        EXPECT_EQ(plane.get(15, 15), mid);
        SamplePlane chroma(depth, 0, 0, 8, 8, false);
        p.intra_chroma[6](chroma.origin(), int(chroma.stride()));
        EXPECT_EQ(chroma.get(7, 7), mid) << "depth " << depth;
    }
}

// Every neighbour v: every mode predicts v, except the Mid samples.
TEST(H264Intra, UniformNeighbourhoodPredictsItself)
{
    for (int depth : kDepths)
        for (int idc : {1, 2}) {
            const KRH264PredFuncs p = pred_table(depth, idc);
            // A value close to the maximum, 249 at depth 8, makes sums of several neighbours
            // exceed the sample width, so an intermediate that is too narrow would show.
            const int v = (1 << depth) - 7, mid = 1 << (depth - 1);
            // Builds a block of zeros surrounded by v, including the above-right samples up to 2 *
            // w, runs one predictor and checks each sample. A sample that the predictor skips
            // stays 0 and fails.
            auto run = [&](int w, int h, auto call, const char *what, int mode, bool mid_rows) {
                SamplePlane plane(depth, -1, -1, 2 * w, h, false);
                for (int y = -1; y < h; y++)
                    for (int x = -1; x < 2 * w; x++)
                        plane.set(x, y, x < 0 || y < 0 || x >= w ? v : 0);
                call(plane);
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++) {
                        // Slot 9 has no neighbours for the lower half of the block and slot 10
                        // none for the upper half, so those rows take the mid value. The split is
                        // at row 4 for 8x8 and at row 8 for 8x16.
                        const bool want_mid = mid_rows && ((mode == 9 && y >= h / 2) || (mode == 10 && y < h / 2));
                        ASSERT_EQ(plane.get(x, y), want_mid ? mid : v)
                            << what << " mode " << mode << " depth " << depth << " at " << x << "," << y;
                    }
            };
            // Room for four above-right samples at two bytes each; at depth 8 the first four bytes
            // are used.
            uint8_t ar[8];
            for (int m = 0; m < 11; m++) {
                SamplePlane above(depth, 0, 0, 4, 1, false);
                for (int i = 0; i < 4; i++)
                    above.set(i, 0, v);
                std::memcpy(ar, above.origin(), 4 * above.bps());
                run(4, 4, [&](SamplePlane &pl) { p.intra4x4[m](pl.origin(), ar, int(pl.stride())); }, "4x4", m, false);
                // The two flags tell the 8x8 predictors whether the corner and above-right samples
                // are available. Both settings must give v, since any replacement is taken from
                // neighbours that also hold v.
                for (int flags : {0, 1})
                    run(8, 8, [&](SamplePlane &pl) { p.intra8x8[m](pl.origin(), flags, flags, int(pl.stride())); },
                        "8x8", m, false);
            }
            for (int m = 0; m < 6; m++)
                run(16, 16, [&](SamplePlane &pl) { p.intra16x16[m](pl.origin(), int(pl.stride())); }, "16x16", m, false);
            // Slot 6 is left out because it fills with the mid value whatever the neighbours hold.
            for (int m = 0; m < 11; m++)
                if (m != 6)
                    run(8, idc > 1 ? 16 : 8, [&](SamplePlane &pl) { p.intra_chroma[m](pl.origin(), int(pl.stride())); },
                        "chroma", m, true);
        }
}

// The half-left DC forms of an 8x16 block follow the availability of
// ITU-T H.264 8.3.4: the halves are rows 0..7 and 8..15.
TEST(H264Intra, Chroma422HalfLeftDC)
{
    const KRH264PredFuncs p = pred_table(8, 2);
    SamplePlane plane(8, -1, -1, 8, 16, false);
    for (int x = 0; x < 8; x++)
        plane.set(x, -1, 100);  // row above
    for (int y = 0; y < 16; y++)
        plane.set(-1, y, y < 8 ? 20 : 60);  // left column: upper and lower half
    // Works on a copy, as the predictor writes into the block and each mode must start from the
    // same neighbours.
    auto run = [&](int mode) {
        SamplePlane pl = plane;
        p.intra_chroma[mode](pl.origin(), int(pl.stride()));
        return pl;
    };
    const SamplePlane upper = run(7), lower = run(8), upper_only = run(9), lower_only = run(10);
    // (i, j) sub-block values: top 100, left 20 (upper) / 60 (lower).
    EXPECT_EQ(upper.get(0, 0), 60);   // both
    EXPECT_EQ(upper.get(0, 4), 20);   // own left, rows 4..7 are in the upper half
    // Where both edges count, the result is their rounded mean: (4 * 100 + 4 * 20 + 4) >> 3 = 60.
    EXPECT_EQ(upper.get(4, 4), 60);   // both
    EXPECT_EQ(upper.get(0, 8), 100);  // no left below row 8: the row above
    EXPECT_EQ(upper.get(4, 12), 100);
    EXPECT_EQ(lower.get(0, 0), 100);
    EXPECT_EQ(lower.get(0, 4), 100);
    EXPECT_EQ(lower.get(0, 8), 60);
    // The same mean with the lower left value: (4 * 100 + 4 * 60 + 4) >> 3 = 80.
    EXPECT_EQ(lower.get(4, 12), 80);
    EXPECT_EQ(upper_only.get(4, 4), 20);
    // Neither the row above nor this half of the left column is available, so the mid value of
    // depth 8 is used.
    EXPECT_EQ(upper_only.get(4, 8), 128);
    EXPECT_EQ(lower_only.get(0, 7), 128);
    EXPECT_EQ(lower_only.get(4, 8), 60);
}

TEST(H264Intra, LosslessAddWraps)
{
    struct Wrap {
        int depth, start, residual, want;
    };
    // At depth 8, 250 + 10 wraps to 4. At depth 10, 1000 + 100 = 1100 exceeds 1023 but is kept,
    // because it fits the 16-bit store.
    for (const Wrap w : {Wrap{8, 250, 10, 4}, Wrap{10, 1000, 100, 1100}}) {
        const KRH264PredFuncs p = pred_table(w.depth);
        SamplePlane plane(w.depth, 0, -1, 4, 4, false);
        for (int x = 0; x < 4; x++)
            plane.set(x, -1, w.start);
        CoefArray coefs(w.depth, 16);
        // Indices 0 to 3 form the top row in raster order. The prediction runs down each column as
        // a sum, so row 3 must show the same value as row 0 when the later residuals are zero.
        for (int x = 0; x < 4; x++)
            coefs.set(x, w.residual);  // row 0 only
        p.intra4x4_add[0](plane.origin(), coefs.data(), plane.stride());
        EXPECT_EQ(plane.get(1, 0), w.want);
        EXPECT_EQ(plane.get(1, 3), w.want);
        EXPECT_TRUE(coefs == CoefArray(w.depth, 16));
    }
    // Vertical 4x4 from (10, 20, 30, 40) with every residual 1.
    const KRH264PredFuncs p = pred_table(8);
    SamplePlane plane(8, 0, -1, 4, 4, false);
    for (int x = 0; x < 4; x++)
        plane.set(x, -1, 10 * (x + 1));
    CoefArray coefs(8, 16);
    // With a residual of 1 everywhere, each row adds one more to the sample above it: column 2
    // starts from 30 and reads 31, 32, 33, 34.
    for (int i = 0; i < 16; i++)
        coefs.set(i, 1);
    p.intra4x4_add[0](plane.origin(), coefs.data(), plane.stride());
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(plane.get(x, y), 10 * (x + 1) + y + 1);
}

} // namespace

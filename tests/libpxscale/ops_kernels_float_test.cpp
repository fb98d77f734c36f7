// Portable float kernels: linear maps by pattern and ordered dithering.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxutil/refstruct.h"
#include "tests/libpxscale/ops_build.h"

using namespace ops_test;

namespace {

// Checks the float kernels for linear maps and dithering, both by which table entry an op compiles
// to and by the values it yields. Linear tests start from op_linear, change matrix entries through
// set_entry, which keeps the op's mask in step, and then either look up the chosen kernel with
// entry_for or run it on a block from fill_block. Dither tests build their matrix in DitherOp and
// pass the line and column through a PXOpIter. In the flag arrays true means a component is not
// needed, so this all-false one asks for all four.
const bool kAllUsed[4] = {false, false, false, false};

// Writes one coefficient and rebuilds the mask from the whole matrix, so calls may come in any
// order. Bit 5 * r + c is set where an entry differs from the identity; column 4 is the offset.
// The test cross-multiplies in 64 bits instead of dividing, so 2/2 on the diagonal still counts as
// one, and a zero denominator sets the bit.
void set_entry(PXOp &op, int r, int c, NXRational q)
{
    op.lin.m[r][c] = q;
    op.lin.mask = 0;
    for (int rr = 0; rr < 4; rr++)
        for (int cc = 0; cc < 5; cc++) {
            const NXRational v = op.lin.m[rr][cc];
            const int want = rr == cc ? 1 : 0;
            if (v.den == 0 || int64_t(v.num) != int64_t(want) * v.den)
                op.lin.mask |= 1u << (5 * rr + cc);
        }
}

// Component i holds 3 + 10 * i + p at pixel p, so x runs from 3 to 34 and y from 13 to 44. These
// are small integers that a float stores exactly.
void fill_block(Block &b)
{
    for (int i = 0; i < 4; i++)
        for (int p = 0; p < 32; p++)
            b.comp<float>(i)[p] = float(3 + i * 10 + p);
}

// The kernel that an op compiles to, and the table entry behind it.
const PXOpTableEntry *entry_for(const PXOp &op, const bool next_unused[4] = kAllUsed)
{
    // Compiles the op into a fresh chain and searches the float table, which ends with a null
    // pointer, for the entry of the same kind whose function landed in the first slot. Null comes
    // back when the op is refused or no entry matches.
    ChainPtr chain(pxs_ops_chain_alloc());
    if (compile_one(op, chain.get(), next_unused) != -11)
        return nullptr;
    for (const PXOpTableEntry *const *e = pxs_ops_c_table_f32.entries; *e; e++)
        if ((*e)->kind == op.kind && (*e)->func == chain->impl[0].cont)
            return *e;
    return nullptr;
}

TEST(OpsKernelsLinear, OffsetAndScaleOfX)
{
    PXOp op = op_linear();
    set_entry(op, 0, 0, {2, 1});
    set_entry(op, 0, 4, {1, 1});
    Block in, out;
    fill_block(in);
    ASSERT_TRUE(run_op(op, in, out, nullptr, kAllUsed));
    EXPECT_EQ(out.comp<float>(0)[0], 7.0f);  // 2 * 3 + 1
    for (int c = 1; c < 4; c++)
        EXPECT_EQ(0, memcmp(out.c[c], in.c[c], 128)) << c;
}

// An entry of mask_bits at 20 or above is filler and is skipped, hence the 99s. A want of 0 means
// that no kernel may accept the op.
struct PickCase {
    uint32_t mask_bits[4];  // entries (5 * row + column) set away from identity
    bool unused[4];
    uint32_t want;  // linear_mask of the entry taken, 0 for none
};

// The smallest sufficient pattern wins, the earlier on a tie, and no
// pattern reading an unused input is taken.
TEST(OpsKernelsLinear, EntryChoice)
{
    // In the tie, bits 0 and 18 give mask 0x40001. Both 0xc0011 (bits 0, 4, 18, 19) and 0x41041
    // (bits 0, 6, 12, 18) cover it with four entries, and the first is expected. Mask 0x41
    // normally takes 0x1041, whose bit 12 reads z, so marking z unused leaves nothing to take.
    const PickCase cases[] = {
        {{0, 99, 99, 99}, {false, false, false, false}, 0x11},        // x scaled only
        {{4, 99, 99, 99}, {false, false, false, false}, 0x11},        // offset of x
        {{18, 19, 99, 99}, {false, false, false, false}, 0xc0000},    // alpha row
        {{0, 18, 99, 99}, {false, false, false, false}, 0xc0011},     // mask 0x40001: tie
        {{0, 6, 99, 99}, {false, false, false, false}, 0x1041},       // mask 0x41
        {{0, 6, 99, 99}, {false, false, true, false}, 0},             // ... z unused
        {{1, 2, 99, 99}, {false, false, false, false}, 0x7},          // dot3
        {{5, 10, 99, 99}, {false, false, false, false}, 0x1ce7},      // 3x3
        {{3, 99, 99, 99}, {false, false, false, false}, 0x1f},        // row 0 with w
        {{15, 99, 99, 99}, {false, false, false, false}, 0x7bdef},    // w from x
        {{19, 15, 99, 99}, {false, false, false, false}, 0xfffff},
    };
    for (const PickCase &c : cases) {
        PXOp op = op_linear();
        // 3/2 is neither 0 nor 1, so it sets the mask bit on the diagonal as well as off it.
        for (uint32_t bit : c.mask_bits)
            if (bit < 20)
                set_entry(op, int(bit / 5), int(bit % 5), {3, 2});
        set_unused(op, c.unused[0], c.unused[1], c.unused[2], c.unused[3]);
        const PXOpTableEntry *e = entry_for(op);
        if (!c.want) {
            EXPECT_EQ(e, nullptr) << std::hex << op.lin.mask;
            continue;
        }
        ASSERT_NE(e, nullptr) << std::hex << op.lin.mask;
        EXPECT_EQ(e->linear_mask, c.want) << std::hex << op.lin.mask;
    }
}

// Every pattern against a plain evaluation of the same terms in the same
// order: m_r0 x, k_r, m_r1 y, m_r2 z, m_r3 w, left to right.
TEST(OpsKernelsLinear, EveryPatternEvaluatesItsTermsInOrder)
{
    const uint32_t masks[] = {0x11,   0xc0000, 0xc0011, 0x7,    0x1f,    0xc001f, 0x1041,
                              0x41041, 0x5251, 0x1ce7,  0x5ef7, 0xc5ef7, 0x7bdef, 0xfffff};
    for (uint32_t mask : masks) {
        PXOp op = op_linear();
        float m[4][5];
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 5; c++) {
                const int bit = 5 * r + c;
                NXRational q = op.lin.m[r][c];
                if (mask & (1u << bit)) {
                    // Gives the entries varied signs and denominators, for example -11/7 for bit 0
                    // and -10/12 for bit 5. Bit 9 comes out as 0/16, which set_entry leaves out of
                    // the op's mask; patterns such as 0x5251 are still chosen, as the smallest one
                    // covering the remaining bits.
                    q = NXRational{int(bit * 37 % 23) - 11, 7 + bit};
                    set_entry(op, r, c, q);
                }
                m[r][c] = float(q.num) / float(q.den);
            }
        const PXOpTableEntry *e = entry_for(op);
        ASSERT_NE(e, nullptr) << std::hex << mask;
        ASSERT_EQ(e->linear_mask, mask);
        Block in, out;
        fill_block(in);
        ASSERT_TRUE(run_op(op, in, out, nullptr, kAllUsed));
        for (int p = 0; p < 32; p++) {
            const float v[4] = {in.comp<float>(0)[p], in.comp<float>(1)[p],
                                in.comp<float>(2)[p], in.comp<float>(3)[p]};
            for (int r = 0; r < 4; r++) {
                float want = v[r];
                // A row without any bit in the pattern passes its input through unchanged.
                if ((mask >> (5 * r)) & 31) {
                    // Terms are listed in evaluation order, and cols gives the matrix column, and
                    // so the mask bit, of each. The order matters because float addition is not
                    // associative and the comparison below is exact. For pattern 0xc0000, row 3
                    // becomes the offset plus m[3][3] * w.
                    const float terms[5] = {m[r][0] * v[0], m[r][4], m[r][1] * v[1],
                                            m[r][2] * v[2], m[r][3] * v[3]};
                    const int cols[5] = {0, 4, 1, 2, 3};
                    bool first = true;
                    for (int t = 0; t < 5; t++) {
                        if (!(mask & (1u << (5 * r + cols[t]))))
                            continue;
                        want = first ? terms[t] : want + terms[t];
                        first = false;
                    }
                }
                ASSERT_EQ(out.comp<float>(r)[p], want)
                    << std::hex << "mask " << mask << std::dec << " row " << r << " px " << p;
            }
        }
    }
}

TEST(OpsKernelsLinear, MatrixSwapOfXAndYIsExact)
{
    // The four changed entries set bits 0, 1, 5 and 6, mask 0x63, which the 3x3 pattern 0x1ce7
    // covers. Each output is then one input times 1 plus products with zero, so the bytes must
    // match even where 1e-30 meets 3.25e20.
    PXOp op = op_linear();
    set_entry(op, 0, 0, {0, 1});
    set_entry(op, 0, 1, {1, 1});
    set_entry(op, 1, 1, {0, 1});
    set_entry(op, 1, 0, {1, 1});
    Block in, out;
    fill_block(in);
    in.comp<float>(0)[0] = 1e-30f;
    in.comp<float>(1)[0] = 3.25e20f;
    ASSERT_TRUE(run_op(op, in, out, nullptr, kAllUsed));
    EXPECT_EQ(0, memcmp(out.c[0], in.c[1], 128));
    EXPECT_EQ(0, memcmp(out.c[1], in.c[0], 128));
}

TEST(OpsKernelsLinear, ZeroDenominatorActsAsZero)
{
    PXOp op = op_linear();
    // The zero denominator sets mask bit 0, so the row is computed rather than passed through:
    // pixel 4 holds 7 and comes out as 0.
    set_entry(op, 0, 0, {5, 0});
    Block in, out;
    fill_block(in);
    ASSERT_TRUE(run_op(op, in, out, nullptr, kAllUsed));
    EXPECT_EQ(out.comp<float>(0)[4], 0.0f);
}

// A dither op holding a matrix of n x n values i * n + j (as v / 1).
struct DitherOp {
    // The matrix is reference counted and the destructor drops this object's reference, so use the
    // object in place instead of copying it.
    PXOp op{};
    // size_log2 gives the side as a power of two. The four offsets are added to the line number to
    // select each component's matrix row; a negative one turns dithering off for that component
    // when the matrix is larger than 1 x 1.
    DitherOp(int size_log2, int8_t ox, int8_t oy, int8_t oz, int8_t ow)
    {
        const int n = 1 << size_log2;
        op.kind = PXS_OP_DITHER;
        op.type = PXS_PIXEL_F32;
        op.dither.size_log2 = size_log2;
        op.dither.matrix = static_cast<NXRational *>(
            nx_refstruct_alloc_ext(sizeof(NXRational) * n * n, 0, nullptr, nullptr));
        for (int i = 0; i < n * n; i++)
            op.dither.matrix[i] = NXRational{i, 1};
        op.dither.y_offset[0] = ox;
        op.dither.y_offset[1] = oy;
        op.dither.y_offset[2] = oz;
        op.dither.y_offset[3] = ow;
    }
    ~DitherOp() { nx_refstruct_unref(&op.dither.matrix); }
};

TEST(OpsKernelsDither, RowsFollowLineAndOffset)
{
    DitherOp d(1, 0, 1, -1, 0);
    Block in{}, out;
    PXOpIter it{};
    it.y = 5;
    ASSERT_TRUE(run_op(d.op, in, out, &it, kAllUsed));
    for (int p = 0; p < 32; p++) {
        EXPECT_EQ(out.comp<float>(0)[p], float(2 + p % 2)) << p;  // row 1
        EXPECT_EQ(out.comp<float>(1)[p], float(p % 2)) << p;      // row 0
        EXPECT_EQ(out.comp<float>(2)[p], 0.0f) << p;              // not dithered
        EXPECT_EQ(out.comp<float>(3)[p], float(2 + p % 2)) << p;
    }

    DitherOp d4(2, 3, 3, 3, 3);
    it.y = 6;  // (6 + 3) mod 4 = row 1
    ASSERT_TRUE(run_op(d4.op, in, out, &it, kAllUsed));
    for (int p = 0; p < 32; p++)
        EXPECT_EQ(out.comp<float>(0)[p], float(4 + p % 4)) << p;
}

TEST(OpsKernelsDither, WideMatrixTakesTheBlocksColumns)
{
    // A 64 wide matrix does not repeat within a block of 32 pixels, so the starting column must
    // come from it.x: 96 mod 64 = 32. Row 1 begins at value 64. For sides up to 32, any x that is
    // a multiple of 32 starts at column 0.
    DitherOp d(6, 0, 0, 0, 0);
    Block in{}, out;
    PXOpIter it{};
    it.y = 1;
    it.x = 96;
    ASSERT_TRUE(run_op(d.op, in, out, &it, kAllUsed));
    for (int p = 0; p < 32; p++)
        EXPECT_EQ(out.comp<float>(0)[p], float(64 + 32 + p)) << p;  // columns 32..63
    it.x = 128;
    ASSERT_TRUE(run_op(d.op, in, out, &it, kAllUsed));
    for (int p = 0; p < 32; p++)
        EXPECT_EQ(out.comp<float>(0)[p], float(64 + p)) << p;  // columns 0..31
}

TEST(OpsKernelsDither, SizeOneAddsHalfEverywhere)
{
    // All offsets are negative, yet each component must gain the single value: at size one the
    // offset does not switch dithering off. The constructor stores 0 there, so 1/2 is written over
    // it.
    DitherOp d(0, -1, -1, -1, -1);
    d.op.dither.matrix[0] = NXRational{1, 2};
    Block in, out;
    fill_block(in);
    ASSERT_TRUE(run_op(d.op, in, out, nullptr, kAllUsed));
    for (int c = 0; c < 4; c++)
        EXPECT_EQ(out.comp<float>(c)[7], in.comp<float>(c)[7] + 0.5f);
}

TEST(OpsKernelsDither, EveryTableSizeCompiles)
{
    // Sides from 1 to 256 must be accepted, with offsets that differ between the components. Side
    // 512, tried below, must be refused.
    for (int n = 0; n <= 8; n++) {
        DitherOp d(n, 0, 3, 2, 5);
        ChainPtr chain(pxs_ops_chain_alloc());
        EXPECT_EQ(compile_one(d.op, chain.get()), -11) << n;
    }
    DitherOp d9(9, 0, 0, 0, 0);
    ChainPtr chain(pxs_ops_chain_alloc());
    EXPECT_EQ(compile_one(d9.op, chain.get()), -95);
}

}  // namespace

// The byte-shuffle solver: tables for packed reorders, expansions and byte
// swaps, and the lists it must decline.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libpxscale/ops_shuffle_solver.h"
#include "ops_build.h"

using namespace ops_test;

namespace {

// Everything the solver returns for one list. A ret above zero is the number of pixels one 16-byte
// table handles.
struct Solved {
    int ret;
    uint8_t table[16];
    int read_bytes;
    int write_bytes;
};

// The default clear byte 0x80 lies outside the indices 0 to 15, and an x86 byte shuffle writes
// zero for an index with its top bit set.
Solved solve(std::initializer_list<PXOp> ops, uint8_t clear = 0x80)
{
    Solved s{};
    // Preset with values no expected table or byte count contains, so an entry the solver skips
    // makes the comparison fail.
    memset(s.table, 0x5A, sizeof(s.table));
    s.read_bytes = s.write_bytes = -1;
    ListPtr list = make_list(ops);
    s.ret = pxs_ops_solve_shuffle(list.get(), s.table, 16, clear, &s.read_bytes, &s.write_bytes);
    return s;
}

// A zero denominator marks a component as not cleared, so only comp, which must be 0 to 3,
// receives value / 1.
PXOp clear_op(PXPixelType type, int comp, int value)
{
    NXRational q[4] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    q[comp] = NXRational{value, 1};
    return op_q4(PXS_OP_CLEAR, type, q[0], q[1], q[2], q[3]);
}

// Needs all 16 entries in want. Both sides are compared as int, so that a mismatch prints as
// numbers.
void expect_table(const Solved &s, std::initializer_list<int> want)
{
    std::vector<int> got(s.table, s.table + 16);
    EXPECT_EQ(got, std::vector<int>(want));
}

}  // namespace

// Entry i names the input byte that goes to output byte i. Five whole pixels of 3 bytes fit in 16,
// and the byte left over gets the clear value.
TEST(OpsShuffleSolver, PackedRgbSwapsRedAndBlue)
{
    Solved s = solve({op_rw(PXS_OP_READ, PXS_PIXEL_U8, 3, true),
                      op_swizzle(PXS_PIXEL_U8, 2, 1, 0, 3),
                      op_rw(PXS_OP_WRITE, PXS_PIXEL_U8, 3, true)});
    EXPECT_EQ(s.ret, 5);
    expect_table(s, {2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 0x80});
    EXPECT_EQ(s.read_bytes, 15);
    EXPECT_EQ(s.write_bytes, 15);
}

TEST(OpsShuffleSolver, ClearedAlphaMarksEveryFourthByte)
{
    Solved s = solve({op_rw(PXS_OP_READ, PXS_PIXEL_U8, 4, true), clear_op(PXS_PIXEL_U8, 3, 0),
                      op_rw(PXS_OP_WRITE, PXS_PIXEL_U8, 4, true)});
    EXPECT_EQ(s.ret, 4);
    expect_table(s, {0, 1, 2, 0x80, 4, 5, 6, 0x80, 8, 9, 10, 0x80, 12, 13, 14, 0x80});
    // All 16 bytes count as read although every fourth one is discarded, because the input is
    // loaded as whole pixels.
    EXPECT_EQ(s.read_bytes, 16);
    EXPECT_EQ(s.write_bytes, 16);
}

TEST(OpsShuffleSolver, ExpandingConvertRepeatsEachByte)
{
    Solved s = solve({op_rw(PXS_OP_READ, PXS_PIXEL_U8, 1, true),
                      op_convert(PXS_PIXEL_U8, PXS_PIXEL_U16, true),
                      op_rw(PXS_OP_WRITE, PXS_PIXEL_U16, 1, true)});
    EXPECT_EQ(s.ret, 8);
    // Writing a byte twice multiplies it by 257, so 0xAB becomes 0xABAB. The 16 output bytes limit
    // the table to 8 pixels, hence only 8 bytes of input.
    expect_table(s, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7});
    EXPECT_EQ(s.read_bytes, 8);
    EXPECT_EQ(s.write_bytes, 16);
}

TEST(OpsShuffleSolver, ByteSwapExchangesPairsAndQuads)
{
    Solved s = solve({op_rw(PXS_OP_READ, PXS_PIXEL_U16, 1, false),
                      op_kind(PXS_OP_SWAP_BYTES, PXS_PIXEL_U16),
                      op_rw(PXS_OP_WRITE, PXS_PIXEL_U16, 1, false)});
    EXPECT_EQ(s.ret, 8);
    expect_table(s, {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14});
    EXPECT_EQ(s.read_bytes, 16);
    EXPECT_EQ(s.write_bytes, 16);

    // With 4-byte values the order is reversed within each group of four, and the table covers 4
    // pixels instead of 8.
    s = solve({op_rw(PXS_OP_READ, PXS_PIXEL_U32, 1, false),
               op_kind(PXS_OP_SWAP_BYTES, PXS_PIXEL_U32),
               op_rw(PXS_OP_WRITE, PXS_PIXEL_U32, 1, false)});
    EXPECT_EQ(s.ret, 4);
    expect_table(s, {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12});
}

TEST(OpsShuffleSolver, OneComponentToThreeRepeatsIt)
{
    // gray -> rgb24: 5 pixels per table, 5 bytes in, 15 out.
    Solved s = solve({op_rw(PXS_OP_READ, PXS_PIXEL_U8, 1, false),
                      op_swizzle(PXS_PIXEL_U8, 0, 0, 0, 3),
                      op_rw(PXS_OP_WRITE, PXS_PIXEL_U8, 3, true)});
    EXPECT_EQ(s.ret, 5);
    // Output byte i takes input byte i / 3, up to 14 / 3 = 4; the sixteenth byte belongs to no
    // whole pixel and is cleared.
    expect_table(s, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 0x80});
    EXPECT_EQ(s.read_bytes, 5);
    EXPECT_EQ(s.write_bytes, 15);
}

// A list the solver cannot express gives -95, and one that does not end in a write gives -22.
// Either way the caller's table and counts must stay untouched, so it can go on to another method.
TEST(OpsShuffleSolver, DeclinedListsLeaveTableAndOutputsAlone)
{
    const PXOp rd = op_rw(PXS_OP_READ, PXS_PIXEL_U8, 4, true);
    const PXOp wr = op_rw(PXS_OP_WRITE, PXS_PIXEL_U8, 4, true);
    // A shuffle can only move input bytes or write zero, which rules out a clear to 255. With a
    // clear byte of 0 even a zero clear is declined, since index 0 would select the first input
    // byte.
    const struct {
        const char *what;
        std::vector<PXOp> ops;
        uint8_t clear;
        int want;
    } cases[] = {
        {"non-zero clear", {rd, clear_op(PXS_PIXEL_U8, 3, 255), wr}, 0x80, -95},
        {"clear with clear byte 0", {rd, clear_op(PXS_PIXEL_U8, 3, 0), wr}, 0, -95},
        {"planar read of 2", {op_rw(PXS_OP_READ, PXS_PIXEL_U8, 2, false), wr}, 0x80, -95},
        {"planar write of 2", {rd, op_rw(PXS_OP_WRITE, PXS_PIXEL_U8, 2, false)}, 0x80, -95},
        {"sub-byte read", {op_rw(PXS_OP_READ, PXS_PIXEL_U8, 1, false, 3), wr}, 0x80, -95},
        {"narrowing convert", {rd, op_convert(PXS_PIXEL_U8, PXS_PIXEL_U16), wr}, 0x80, -95},
        {"shift", {rd, op_shift(PXS_OP_LSHIFT, PXS_PIXEL_U8, 1), wr}, 0x80, -95},
        {"scale", {rd, op_scale(PXS_PIXEL_U8, NXRational{2, 1}), wr}, 0x80, -95},
        {"linear", {rd, op_linear(), wr}, 0x80, -95},
        {"no leading read", {op_swizzle(PXS_PIXEL_U8, 0, 1, 2, 3), wr}, 0x80, -95},
        {"no write", {rd, op_swizzle(PXS_PIXEL_U8, 2, 1, 0, 3)}, 0x80, -22},
        {"read alone", {rd}, 0x80, -22},
        {"empty", {}, 0x80, -22},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Built by appending rather than with make_list, which lets the same loop handle the empty
        // list.
        ListPtr list(pxs_ops_list_alloc());
        for (PXOp op : c.ops)
            ASSERT_EQ(pxs_ops_append(list.get(), &op), 0);
        uint8_t table[16];
        memset(table, 0x5A, sizeof(table));
        // A negative preset cannot be mistaken for a byte count, so any write to the outputs is
        // seen.
        int rb = -7, wb = -7;
        EXPECT_EQ(pxs_ops_solve_shuffle(list.get(), table, 16, c.clear, &rb, &wb), c.want);
        EXPECT_EQ(rb, -7);
        EXPECT_EQ(wb, -7);
        for (uint8_t b : table)
            EXPECT_EQ(b, 0x5A);
    }
}

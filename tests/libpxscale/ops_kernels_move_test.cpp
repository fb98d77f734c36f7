// Portable kernels that move and reinterpret data: reads and writes,
// byte swaps, swizzles, unpack and pack, shifts and clears.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/libpxscale/ops_build.h"

using namespace ops_test;

namespace {

// The flags mark components as unused, so four falses mean that every output of an operation is
// needed.
const bool kAllUsed[4] = {false, false, false, false};

// Pixel p of component i gets start + 100 * i + p, so from a start of 0 the components hold
// different ramps. For uint8_t the sum wraps: component 3 runs from 300 to 331, stored as 44 to
// 75.
template <typename T>
void fill_ramp(Block &b, T start = 0)
{
    for (int i = 0; i < 4; i++)
        for (int p = 0; p < 32; p++)
            b.comp<T>(i)[p] = T(start + 100 * i + p);
}

TEST(OpsKernelsMove, PackedReadDeinterleavesAndAdvances)
{
    // One block is 32 pixels, so three packed bytes per pixel make 96 source bytes. Pixel 31 comes
    // from bytes 93, 94 and 95.
    uint8_t src[96];
    for (int i = 0; i < 96; i++)
        src[i] = uint8_t(i);
    Block in{}, out;
    memset(in.c[3], 0x5A, sizeof(in.c[3]));
    PXOpIter it{};
    it.in[0] = src;
    ASSERT_TRUE(run_op(op_rw(PXS_OP_READ, PXS_PIXEL_U8, 3, true), in, out, &it));
    for (int p = 0; p < 32; p++) {
        EXPECT_EQ(out.c[0][p], 3 * p);
        EXPECT_EQ(out.c[1][p], 3 * p + 1);
        EXPECT_EQ(out.c[2][p], 3 * p + 2);
        EXPECT_EQ(out.c[3][p], 0x5A);  // w keeps what its array held
    }
    EXPECT_EQ(it.in[0], src + 96);
}

TEST(OpsKernelsMove, PlanarReadAdvancesOnlyItsPlanes)
{
    uint16_t a[32], b[32];
    for (int p = 0; p < 32; p++) {
        a[p] = uint16_t(1000 + p);
        b[p] = uint16_t(2000 + p);
    }
    // A two-element read has no use for the third pointer, so this address must come back
    // unchanged. The fourth stays null from the zero-initialised iterator.
    const uint8_t other[4] = {};
    Block in{}, out;
    PXOpIter it{};
    it.in[0] = reinterpret_cast<const uint8_t *>(a);
    it.in[1] = reinterpret_cast<const uint8_t *>(b);
    it.in[2] = other;
    ASSERT_TRUE(run_op(op_rw(PXS_OP_READ, PXS_PIXEL_U16, 2, false), in, out, &it));
    EXPECT_EQ(out.comp<uint16_t>(0)[31], 1031);
    EXPECT_EQ(out.comp<uint16_t>(1)[0], 2000);
    EXPECT_EQ(it.in[0], reinterpret_cast<const uint8_t *>(a) + 64);
    EXPECT_EQ(it.in[1], reinterpret_cast<const uint8_t *>(b) + 64);
    EXPECT_EQ(it.in[2], other);
    EXPECT_EQ(it.in[3], nullptr);
}

TEST(OpsKernelsMove, SubByteReads)
{
    // With a shift of 1 a byte holds two pixels, high nibble first: 0xAB gives 10 and then 11.
    // With a shift of 3 it holds eight, top bit first, so 0x80 sets pixel 0 and 0x01 in the second
    // byte sets pixel 15. A block of 32 pixels then takes 16 bytes or 4.
    uint8_t nib[16] = {0xAB}, bits[4] = {0x80, 0x01};
    Block in{}, out;
    PXOpIter it{};
    it.in[0] = nib;
    ASSERT_TRUE(run_op(op_rw(PXS_OP_READ, PXS_PIXEL_U8, 1, false, 1), in, out, &it));
    EXPECT_EQ(out.c[0][0], 10);
    EXPECT_EQ(out.c[0][1], 11);
    EXPECT_EQ(out.c[0][2], 0);
    EXPECT_EQ(it.in[0], nib + 16);

    it.in[0] = bits;
    ASSERT_TRUE(run_op(op_rw(PXS_OP_READ, PXS_PIXEL_U8, 1, false, 3), in, out, &it));
    const uint8_t want[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(0, memcmp(out.c[0], want, 16));
    EXPECT_EQ(it.in[0], bits + 4);
}

// Writes end the chain, so they are called straight from a compiled chain.
void run_write(const PXOp &op, Block &in, PXOpIter &it)
{
    ChainPtr chain(pxs_ops_chain_alloc());
    // -11 is the result these tests expect when a kernel takes the operation, as against -95 when
    // none does. A failure here returns from this helper but not from the calling test.
    ASSERT_EQ(compile_one(op, chain.get()), -11);
    // The kernel in entry 0 gets the address of entry 1 as its continuation and the four component
    // arrays directly, so no read has to run first.
    chain->impl[0].cont(&it, &chain->impl[1], in.c[0], in.c[1], in.c[2], in.c[3]);
}

TEST(OpsKernelsMove, SubByteWrites)
{
    Block in{};
    const uint8_t px[8] = {1, 0, 0, 0, 0, 0, 0, 1};
    memcpy(in.c[0], px, 8);
    uint8_t out[8];
    memset(out, 0xEE, sizeof(out));
    PXOpIter it{};
    it.out[0] = out;
    run_write(op_rw(PXS_OP_WRITE, PXS_PIXEL_U8, 1, false, 3), in, it);
    EXPECT_EQ(out[0], 0x81);
    EXPECT_EQ(out[4], 0xEE);  // four bytes per block, no more
    EXPECT_EQ(it.out[0], out + 4);

    // At two pixels per byte the first pixel takes the high nibble, so 1 and 2 become 0x12. The
    // block fills 16 bytes and the seventeenth guards against writing past them.
    in.c[0][0] = 1;
    in.c[0][1] = 2;
    uint8_t nib[17];
    memset(nib, 0xEE, sizeof(nib));
    it.out[0] = nib;
    run_write(op_rw(PXS_OP_WRITE, PXS_PIXEL_U8, 1, false, 1), in, it);
    EXPECT_EQ(nib[0], 0x12);
    EXPECT_EQ(nib[16], 0xEE);
}

TEST(OpsKernelsMove, PackedWriteInterleaves)
{
    Block in;
    fill_ramp<uint16_t>(in);
    // 32 pixels of four elements fill indexes 0 to 127, and the extra element is a guard.
    // Component j of pixel p belongs at 4 * p + j, so out[5] is component 1 of pixel 1, which is
    // 101.
    uint16_t out[4 * 32 + 1];
    out[128] = 0xBEEF;
    PXOpIter it{};
    it.out[0] = reinterpret_cast<uint8_t *>(out);
    run_write(op_rw(PXS_OP_WRITE, PXS_PIXEL_U16, 4, true), in, it);
    for (int p = 0; p < 32; p++)
        for (int j = 0; j < 4; j++)
            ASSERT_EQ(out[4 * p + j], 100 * j + p);
    EXPECT_EQ(out[128], 0xBEEF);
    EXPECT_EQ(it.out[0], reinterpret_cast<uint8_t *>(out) + 256);
}

struct UnpackCase {
    const char *name;
    PXOpKind kind;
    PXPixelType type;
    // Field widths in bits from the most significant field down, with 0 where there is no fourth
    // field. {3, 3, 2, 0} splits 0xE5, which is 111 001 01, into 7, 1 and 1; packing with {4, 4,
    // 4, 0} joins 1, 2 and 3 into 0x123.
    uint8_t pattern[4];
    // Unpacking takes its word from component 0 and packing puts its word there. The other inputs
    // of an unpack are fillers that the fields replace, except where the pattern has no field for
    // them.
    uint32_t in[4];
    uint32_t want[4];
};

uint32_t get(Block &b, PXPixelType t, int c) { return uint32_t(b.value(t, c)); }
void set(Block &b, PXPixelType t, int c, uint32_t v) { b.fill(t, c, v); }

class OpsKernelsPack : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(OpsKernelsPack, Fields)
{
    const UnpackCase &c = GetParam();
    Block in, out;
    for (int i = 0; i < 4; i++)
        set(in, c.type, i, c.in[i]);
    const uint8_t *p = c.pattern;
    ASSERT_TRUE(run_op(op_pack(c.kind, c.type, p[0], p[1], p[2], p[3]), in, out));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(get(out, c.type, i), c.want[i]) << "component " << i;
}

// A value the kernel must leave alone is given as its input.
const UnpackCase kPackCases[] = {
    {"unpack565_red", PXS_OP_UNPACK, PXS_PIXEL_U16, {5, 6, 5, 0}, {0xF800, 1, 2, 9}, {31, 0, 0, 9}},
    {"unpack565_green", PXS_OP_UNPACK, PXS_PIXEL_U16, {5, 6, 5, 0}, {0x07E0, 1, 2, 9}, {0, 63, 0, 9}},
    // The bit above the three fields is masked off, as the value analysis
    // assumes (unmasked it would give x = 32).
    {"unpack555_top_bit", PXS_OP_UNPACK, PXS_PIXEL_U16, {5, 5, 5, 0}, {0x8000, 1, 2, 9}, {0, 0, 0, 9}},
    {"unpack2_10_10_10", PXS_OP_UNPACK, PXS_PIXEL_U32, {2, 10, 10, 10}, {0xC0000000u, 1, 2, 9}, {3, 0, 0, 0}},
    {"unpack10_10_10_2", PXS_OP_UNPACK, PXS_PIXEL_U32, {10, 10, 10, 2}, {0xFFFFFFFFu, 1, 2, 9}, {1023, 1023, 1023, 3}},
    {"unpack332", PXS_OP_UNPACK, PXS_PIXEL_U8, {3, 3, 2, 0}, {0xE5, 1, 2, 9}, {7, 1, 1, 9}},
    {"unpack121", PXS_OP_UNPACK, PXS_PIXEL_U8, {1, 2, 1, 0}, {0xFF, 1, 2, 9}, {1, 3, 1, 9}},
    {"pack565", PXS_OP_PACK, PXS_PIXEL_U16, {5, 6, 5, 0}, {31, 63, 31, 9}, {0xFFFF, 63, 31, 9}},
    {"pack332", PXS_OP_PACK, PXS_PIXEL_U8, {3, 3, 2, 0}, {7, 7, 3, 9}, {0xFF, 7, 3, 9}},
    {"pack444", PXS_OP_PACK, PXS_PIXEL_U16, {4, 4, 4, 0}, {1, 2, 3, 9}, {0x123, 2, 3, 9}},
    {"pack2_10_10_10", PXS_OP_PACK, PXS_PIXEL_U32, {2, 10, 10, 10}, {3, 1, 2, 3}, {0xC0100803u, 1, 2, 3}},
};

// gtest builds the test names from the case names, so these must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OpsKernelsPack, ::testing::ValuesIn(kPackCases),
                         [](const ::testing::TestParamInfo<UnpackCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(OpsKernelsMove, SwapBytes)
{
    Block in, out;
    set(in, PXS_PIXEL_U16, 0, 0x1234);
    set(in, PXS_PIXEL_U16, 1, 0x1234);
    // x and y start with the same value, so a swap that reached y would show: x becomes 0x3412
    // while y has to stay 0x1234.
    PXOp op = op_kind(PXS_OP_SWAP_BYTES, PXS_PIXEL_U16);
    set_unused(op, false, true, true, true);  // the entry for x alone
    ASSERT_TRUE(run_op(op, in, out));
    EXPECT_EQ(get(out, PXS_PIXEL_U16, 0), 0x3412u);
    EXPECT_EQ(get(out, PXS_PIXEL_U16, 1), 0x1234u);

    set(in, PXS_PIXEL_U32, 0, 0x11223344u);
    set(in, PXS_PIXEL_U32, 3, 0xA1B2C3D4u);
    op = op_kind(PXS_OP_SWAP_BYTES, PXS_PIXEL_F32);  // served by the u32 entries
    ASSERT_TRUE(run_op(op, in, out));
    EXPECT_EQ(get(out, PXS_PIXEL_U32, 0), 0x44332211u);
    EXPECT_EQ(get(out, PXS_PIXEL_U32, 3), 0xD4C3B2A1u);
}

// Every swizzle the tables hold, on every integer size, with every output
// needed: output i must hold input in[i].
TEST(OpsKernelsMove, EverySwizzleMovesTheRightComponents)
{
    const char *names[] = {"wxyz", "wxzy", "zyxw", "wzyx", "wyxz", "wzxy", "yzxw", "yxzw",
                           "zxyw", "zwyx", "zywx", "yzwx", "ywzx", "xzyw", "xzwy", "xwyz",
                           "wyzx", "xwzy", "xxxw", "wxxx", "yxxx", "xxxy"};
    for (PXPixelType t : {PXS_PIXEL_U8, PXS_PIXEL_U16, PXS_PIXEL_U32}) {
        for (const char *n : names) {
            // Letter i names the input that output i takes, with w as index 3 because it comes
            // before x in the alphabet. The name wxyz becomes {3, 0, 1, 2}, so inputs 10, 11, 12,
            // 13 come out as 13, 10, 11, 12.
            int in_idx[4];
            for (int i = 0; i < 4; i++)
                in_idx[i] = n[i] == 'w' ? 3 : n[i] - 'x';
            Block in, out;
            for (int i = 0; i < 4; i++)
                set(in, t, i, 10 + i);
            ASSERT_TRUE(run_op(op_swizzle(t, in_idx[0], in_idx[1], in_idx[2], in_idx[3]), in,
                               out, nullptr, kAllUsed))
                << n;
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(get(out, t, i), uint32_t(10 + in_idx[i])) << n << " type " << t;
        }
    }
}

TEST(OpsKernelsMove, SwizzlesWithoutKernelNeedAnUnusedDifference)
{
    // The choice of kernel depends on which outputs are needed. The first two calls below compile
    // the same swizzle, and the flags passed along turn the refusal, -95, into acceptance, -11.
    ChainPtr chain(pxs_ops_chain_alloc());
    // yxwz has no kernel: refused while z and w are needed ...
    EXPECT_EQ(compile_one(op_swizzle(PXS_PIXEL_U8, 1, 0, 3, 2), chain.get(), kAllUsed), -95);
    // ... and taken by yxzw, which differs only where nothing looks.
    const bool z_w_unused[4] = {false, false, true, true};
    EXPECT_EQ(compile_one(op_swizzle(PXS_PIXEL_U8, 1, 0, 3, 2), chain.get(), z_w_unused), -11);
    // xywz: no kernel keeps x and y in place, whatever follows.
    EXPECT_EQ(compile_one(op_swizzle(PXS_PIXEL_U8, 0, 1, 3, 2), chain.get(), z_w_unused), -95);
}

struct ShiftCase {
    const char *name;
    PXOpKind kind;
    PXPixelType type;
    // The amount may reach or pass the width of the type, and the result must then be 0. A plain
    // C++ shift of a 32-bit value by 32 or more is undefined, so the operator alone doesn't give
    // this.
    uint32_t amount;
    uint32_t in;
    // Left shifts lose the bits beyond the type, as 0x1234 << 4 gives 0x2340 in 16 bits, and right
    // shifts fill with zeros, as 0xF0000000 >> 28 gives 15.
    uint32_t want;
};

class OpsKernelsShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(OpsKernelsShift, AllComponents)
{
    const ShiftCase &c = GetParam();
    Block in, out;
    for (int i = 0; i < 4; i++)
        set(in, c.type, i, c.in);
    PXOp op = op_shift(c.kind, c.type, c.amount);
    set_unused(op, false, true, true, true);  // still shifts y, z and w
    ASSERT_TRUE(run_op(op, in, out));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(get(out, c.type, i), c.want) << "component " << i;
}

const ShiftCase kShiftCases[] = {
    {"u16_left4", PXS_OP_LSHIFT, PXS_PIXEL_U16, 4, 0x1234, 0x2340},
    {"u16_right4", PXS_OP_RSHIFT, PXS_PIXEL_U16, 4, 0x1234, 0x123},
    {"u16_left16", PXS_OP_LSHIFT, PXS_PIXEL_U16, 16, 0x1234, 0},
    {"u16_right16", PXS_OP_RSHIFT, PXS_PIXEL_U16, 16, 0xFFFF, 0},
    {"u32_left31", PXS_OP_LSHIFT, PXS_PIXEL_U32, 31, 3, 0x80000000u},
    {"u32_right32", PXS_OP_RSHIFT, PXS_PIXEL_U32, 32, 0xFFFFFFFFu, 0},
    {"u32_left40", PXS_OP_LSHIFT, PXS_PIXEL_U32, 40, 1, 0},
    {"u32_right_logical", PXS_OP_RSHIFT, PXS_PIXEL_U32, 28, 0xF0000000u, 15},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpsKernelsShift, ::testing::ValuesIn(kShiftCases),
                         [](const ::testing::TestParamInfo<ShiftCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(OpsKernelsMove, ClearFillsOnlyItsComponents)
{
    Block in, out;
    fill_ramp<uint8_t>(in);
    // A zero denominator marks a component that the clear must pass through, so here w alone is
    // set.
    PXOp op = op_q4(PXS_OP_CLEAR, PXS_PIXEL_U8, {0, 0}, {0, 0}, {0, 0}, {255, 1});
    set_unused(op, false, false, false, true);  // what it overwrites is not read
    ASSERT_TRUE(run_op(op, in, out, nullptr, kAllUsed));
    for (int p = 0; p < 32; p++) {
        EXPECT_EQ(out.c[3][p], 255);
        EXPECT_EQ(out.c[0][p], in.c[0][p]);
        EXPECT_EQ(out.c[2][p], in.c[2][p]);
    }

    Block fin, fout;
    fill_ramp<float>(fin);
    op = op_q4(PXS_OP_CLEAR, PXS_PIXEL_F32, {1, 2}, {1, 1}, {0, 0}, {0, 0});
    set_unused(op, true, true, false, false);
    ASSERT_TRUE(run_op(op, fin, fout, nullptr, kAllUsed));
    for (int p = 0; p < 32; p++) {
        EXPECT_EQ(fout.comp<float>(0)[p], 0.5f);
        EXPECT_EQ(fout.comp<float>(1)[p], 1.0f);
        EXPECT_EQ(fout.comp<float>(2)[p], fin.comp<float>(2)[p]);
    }
}

}  // namespace

// Portable kernels for conversion, clamping and scaling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "tests/libpxscale/ops_build.h"

using namespace ops_test;

namespace {

// Runs single conversion, scaling, min and max ops on small blocks of samples and checks the
// results exactly. Two case tables drive parameterised tests that fill all four components with
// one value, call run_op and read the output back in the type the op yields. The remaining tests
// cover float inputs no integer can hold, components marked as unused, and ops that must be
// refused. Those last ones go through compile_one, where -11 means the op was taken and -95 that
// no kernel handles it. Values travel as double, which holds each u32 and each finite float
// exactly, so plain equality is enough.
double value_at(Block &b, PXPixelType t, int c) { return b.value(t, c); }
void fill(Block &b, PXPixelType t, int c, double v) { b.fill(t, c, v); }

// One conversion of a single value. With expand set, the full range of the source maps to the full
// range of the target instead of the number being kept: u8 255 becomes u16 65535 rather than 255.
struct ConvertCase {
    const char *name;
    PXPixelType from, to;
    bool expand;
    double in, want;
};

class OpsKernelsConvert : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(OpsKernelsConvert, Element)
{
    const ConvertCase &c = GetParam();
    Block in, out;
    for (int i = 0; i < 4; i++)
        fill(in, c.from, i, c.in);
    ASSERT_TRUE(run_op(op_convert(c.from, c.to, c.expand), in, out));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(value_at(out, c.to, i), c.want) << "component " << i;
}

// Expanding repeats the byte, so u8 to u16 multiplies by 257 (128 gives 32896) and u8 to u32 by
// 16843009. Narrowing between integers keeps the low bits: 300 - 256 = 44, and 70000 - 65536 =
// 4464. Floats are cut towards zero, so 254.99 gives 254. A u32 above 2^24 may not fit a float:
// 16777217 rounds to the even neighbour 16777216, and 4294967295 rounds up to 2^32.
const ConvertCase kConvertCases[] = {
    {"u8_u16_expand_0", PXS_PIXEL_U8, PXS_PIXEL_U16, true, 0, 0},
    {"u8_u16_expand_1", PXS_PIXEL_U8, PXS_PIXEL_U16, true, 1, 257},
    {"u8_u16_expand_128", PXS_PIXEL_U8, PXS_PIXEL_U16, true, 128, 32896},
    {"u8_u16_expand_255", PXS_PIXEL_U8, PXS_PIXEL_U16, true, 255, 65535},
    {"u8_u16_plain_255", PXS_PIXEL_U8, PXS_PIXEL_U16, false, 255, 255},
    {"u8_u32_expand_1", PXS_PIXEL_U8, PXS_PIXEL_U32, true, 1, 16843009},
    {"u8_u32_expand_255", PXS_PIXEL_U8, PXS_PIXEL_U32, true, 255, 4294967295.0},
    {"u8_u32_plain", PXS_PIXEL_U8, PXS_PIXEL_U32, false, 200, 200},
    {"u8_f32", PXS_PIXEL_U8, PXS_PIXEL_F32, false, 171, 171},
    {"u16_u8_300", PXS_PIXEL_U16, PXS_PIXEL_U8, false, 300, 44},
    {"u16_u8_4660", PXS_PIXEL_U16, PXS_PIXEL_U8, false, 4660, 52},
    {"u16_u32", PXS_PIXEL_U16, PXS_PIXEL_U32, false, 65535, 65535},
    {"u16_f32", PXS_PIXEL_U16, PXS_PIXEL_F32, false, 1023, 1023},
    {"u32_u16_70000", PXS_PIXEL_U32, PXS_PIXEL_U16, false, 70000, 4464},
    {"u32_u8", PXS_PIXEL_U32, PXS_PIXEL_U8, false, 257, 1},
    {"u32_f32_2p24_plus_1", PXS_PIXEL_U32, PXS_PIXEL_F32, false, 16777217, 16777216},
    {"u32_f32_max", PXS_PIXEL_U32, PXS_PIXEL_F32, false, 4294967295.0, 4294967296.0},
    {"f32_u8_254_99", PXS_PIXEL_F32, PXS_PIXEL_U8, false, 254.99, 254},
    {"f32_u8_half", PXS_PIXEL_F32, PXS_PIXEL_U8, false, 0.5, 0},
    {"f32_u8_255", PXS_PIXEL_F32, PXS_PIXEL_U8, false, 255.0, 255},
    {"f32_u16_65535", PXS_PIXEL_F32, PXS_PIXEL_U16, false, 65535.0, 65535},
    {"f32_u32_3e9", PXS_PIXEL_F32, PXS_PIXEL_U32, false, 3000000000.0, 3000000000.0},
    // Inputs the lists never produce still have defined results.
    {"f32_u32_negative", PXS_PIXEL_F32, PXS_PIXEL_U32, false, -5.0, 0},
    {"f32_u8_nan", PXS_PIXEL_F32, PXS_PIXEL_U8, false, std::numeric_limits<double>::quiet_NaN(), 0},
    {"f32_u16_nan", PXS_PIXEL_F32, PXS_PIXEL_U16, false, std::numeric_limits<double>::quiet_NaN(), 0},
    {"f32_u32_nan", PXS_PIXEL_F32, PXS_PIXEL_U32, false, std::numeric_limits<double>::quiet_NaN(), 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpsKernelsConvert, ::testing::ValuesIn(kConvertCases),
                         [](const ::testing::TestParamInfo<ConvertCase> &i) {
                             // The name becomes part of the test's name, so it has to be unique in
                             // its table and use only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// Far out of range: any value of the type, but no trap and the same value
// every time.
TEST(OpsKernelsConvertEdges, OutOfRangeFloatsConvertWithoutTrapping)
{
    // C++ leaves a float to integer cast undefined when the truncated value does not fit, so the
    // expected number is left open here. Two runs on the same input into separate blocks must
    // agree, which a result depending on leftover state could fail.
    for (PXPixelType to : {PXS_PIXEL_U8, PXS_PIXEL_U16, PXS_PIXEL_U32}) {
        for (double v : {1e30, -1e30, 4294967296.0, -2147483649.0,
                         std::numeric_limits<double>::infinity()}) {
            Block in, out1, out2;
            for (int i = 0; i < 4; i++)
                fill(in, PXS_PIXEL_F32, i, v);
            ASSERT_TRUE(run_op(op_convert(PXS_PIXEL_F32, to), in, out1));
            ASSERT_TRUE(run_op(op_convert(PXS_PIXEL_F32, to), in, out2));
            EXPECT_EQ(value_at(out1, to, 0), value_at(out2, to, 0));
        }
    }
}

// Covers two refusals: expanding from u16, although the plain u16 to u32 conversion exists, and a
// conversion from u8 to itself.
TEST(OpsKernelsConvertEdges, NoExpandingConversionBeyondU8)
{
    ChainPtr chain(pxs_ops_chain_alloc());
    EXPECT_EQ(compile_one(op_convert(PXS_PIXEL_U16, PXS_PIXEL_U32, true), chain.get()), -95);
    EXPECT_EQ(compile_one(op_convert(PXS_PIXEL_U8, PXS_PIXEL_U8), chain.get()), -95);
}

// One op applied to a single value. op.type is the type of both the input and the result, since
// these ops do not change the pixel type.
struct ArithCase {
    const char *name;
    PXOp op;
    double in, want;
};

// Builds a min or max op with the same bound for all four components. MIN caps values from above
// and MAX raises them from below.
PXOp bound(PXOpKind kind, PXPixelType t, NXRational q)
{
    return op_q4(kind, t, q, q, q, q);
}

class OpsKernelsArith : public ::testing::TestWithParam<ArithCase> {};

TEST_P(OpsKernelsArith, AllComponents)
{
    const ArithCase &c = GetParam();
    Block in, out;
    for (int i = 0; i < 4; i++)
        fill(in, c.op.type, i, c.in);
    ASSERT_TRUE(run_op(c.op, in, out));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(value_at(out, c.op.type, i), c.want) << "component " << i;
}

// Integer scaling wraps at the width of the type: 100 * 3 = 300 leaves 44 in u8. 65535 * 65535 is
// 0xFFFE0001, whose low 16 bits are 1; taken as a signed int, that product would overflow. Cutting
// 510 to u8 before dividing would give 254 / 2 = 127 instead of 255. The u32 min case fails if the
// compare is signed, because 4294967295 would then read as -1 and be kept.
const ArithCase kArithCases[] = {
    {"scale_u8_wraps", op_scale(PXS_PIXEL_U8, {3, 1}), 100, 44},
    // u16 products are taken in 32 bits: 65535 * 65535 keeps its low bits.
    {"scale_u16_wide_product", op_scale(PXS_PIXEL_U16, {65535, 1}), 65535, 1},
    {"scale_u32_wraps", op_scale(PXS_PIXEL_U32, {2, 1}), 4294967295.0, 4294967294.0},
    {"scale_f32_half", op_scale(PXS_PIXEL_F32, {1, 2}), 3.0, 1.5},
    // The factor is divided before it is cut to the type: 510/2 is 255.
    {"scale_u8_reduced_factor", op_scale(PXS_PIXEL_U8, {510, 2}), 1, 255},
    {"min_u16_clamps", bound(PXS_OP_MIN, PXS_PIXEL_U16, {1023, 1}), 65535, 1023},
    {"min_u16_keeps", bound(PXS_OP_MIN, PXS_PIXEL_U16, {1023, 1}), 5, 5},
    {"max_u32_raises", bound(PXS_OP_MAX, PXS_PIXEL_U32, {16, 1}), 0, 16},
    {"min_u32_unsigned", bound(PXS_OP_MIN, PXS_PIXEL_U32, {1, 1}), 4294967295.0, 1},
    {"max_f32", bound(PXS_OP_MAX, PXS_PIXEL_F32, {0, 1}), -3.5, 0},
    {"min_f32", bound(PXS_OP_MIN, PXS_PIXEL_F32, {255, 1}), 300.25, 255},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpsKernelsArith, ::testing::ValuesIn(kArithCases),
                         [](const ::testing::TestParamInfo<ArithCase> &i) {
                             return std::string(i.param.name);
                         });

// With the pattern {x, w} the arrays of y and z stay exactly as they were.
TEST(OpsKernelsArithPattern, XAndWLeaveYAndZAlone)
{
    // The constants are chosen so that each op changes an input of 1000: to 10, to 5000 and to
    // 3000. An x or w still at 1000 therefore means the component was skipped.
    for (PXOp op : {bound(PXS_OP_MIN, PXS_PIXEL_U16, {10, 1}),
                    bound(PXS_OP_MAX, PXS_PIXEL_U16, {5000, 1}), op_scale(PXS_PIXEL_U16, {3, 1})}) {
        set_unused(op, false, true, true, false);
        Block in, out;
        for (int i = 0; i < 4; i++)
            fill(in, PXS_PIXEL_U16, i, 1000);
        ASSERT_TRUE(run_op(op, in, out));
        EXPECT_NE(value_at(out, PXS_PIXEL_U16, 0), 1000);
        EXPECT_NE(value_at(out, PXS_PIXEL_U16, 3), 1000);
        // 64 bytes are 32 samples of two bytes.
        EXPECT_EQ(0, memcmp(out.c[1], in.c[1], 64));
        EXPECT_EQ(0, memcmp(out.c[2], in.c[2], 64));
    }
}

// A bound the analysis could not determine cannot be clamped against: the
// op is refused where its result is needed, taken where it is not.
TEST(OpsKernelsArithPattern, UndeterminedBoundOnUsedComponentIsRefused)
{
    ChainPtr chain(pxs_ops_chain_alloc());
    const bool all_used[4] = {false, false, false, false};
    const bool w_unused[4] = {false, false, false, true};
    // The bound of w has a zero denominator, which marks it as undetermined; the other three are
    // valid. The flags given to compile_one name the components that are not needed afterwards, so
    // w_unused is the one call that may succeed.
    PXOp op = op_q4(PXS_OP_MIN, PXS_PIXEL_U8, {255, 1}, {255, 1}, {255, 1}, {0, 0});
    EXPECT_EQ(compile_one(op, chain.get(), all_used), -95);
    EXPECT_EQ(compile_one(op, chain.get(), w_unused), -11);
    op.kind = PXS_OP_MAX;
    EXPECT_EQ(compile_one(op, chain.get(), all_used), -95);
}

}  // namespace

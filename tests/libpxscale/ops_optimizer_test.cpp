/*
 * Checks that pxs_ops_optimize simplifies operation lists without changing the pixels they
 * produce. A table compares short optimised lists, as text from describe, with the expected text;
 * since that text leaves out matrices and plane orders, separate tests look at those directly. The
 * property test works the other way round: it builds lists for pairs of pixel formats, optimises a
 * duplicate and runs both on the same random pixels in rational arithmetic. The interpreter for
 * this, run, takes the plane orders from the list itself, because the optimiser may fold a swizzle
 * into them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "libnxutil/pixdesc.h"
#include "libpxscale/format_ops.h"
#include "tests/libpxscale/ops_lists.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/param_name.h"

namespace {

using namespace pxs_ops_test;

// A zero denominator stands for no value: an unknown range limit, a component that a clear skips,
// or an undefined pixel value.
const NXRational kNan = {0, 0};

struct OptCase {
    const char *name;
    std::vector<PXOp> ops;
    // The expected list, one describe text per operation. The match has to be exact in number and
    // order as well as in content.
    std::vector<std::string> want;
    // By default the source is marked exact, with a range of 0 to 255. Cases that need an unknown
    // range pass 0 and kNan instead: min_unknown_max keeps its MIN for that reason, while
    // min_reached loses it because no value can exceed 255.
    PXCompFlags src_flags = PXS_COMP_EXACT;
    NXRational src_max = {255, 1};
};

ListPtr list_of(const OptCase &c)
{
    ListPtr l = new_list();
    for (int i = 0; i < 4; i++) {
        l->comps_src.flags[i] = c.src_flags;
        // The lower limit is known just when the upper one is, so a case with kNan as its maximum
        // has no range at all.
        l->comps_src.min[i] = c.src_max.den ? q(0) : kNan;
        l->comps_src.max[i] = c.src_max;
    }
    for (const PXOp &op : c.ops)
        append(l.get(), op);
    return l;
}

class PXOpOptimize : public ::testing::TestWithParam<OptCase> {};

TEST_P(PXOpOptimize, Result)
{
    ListPtr l = list_of(GetParam());
    ASSERT_EQ(0, pxs_ops_optimize(l.get()));
    EXPECT_EQ(GetParam().want, describe(l.get()));
}

PXOp rd(PXPixelType t, int elems = 4, bool packed = true)
{
    return rw_op(PXS_OP_READ, t, elems, packed);
}

PXOp wr(PXPixelType t, int elems = 4, bool packed = true)
{
    return rw_op(PXS_OP_WRITE, t, elems, packed);
}

PXOp diag(PXPixelType t, NXRational a, NXRational b, NXRational c, NXRational d)
{
    NXRational m[4][5];
    identity(m);
    m[0][0] = a;
    m[1][1] = b;
    m[2][2] = c;
    m[3][3] = d;
    PXOp op = linear_op(m);
    // linear_op builds the matrix operation as f32. Replacing the type afterwards lets a case ask
    // for a diagonal matrix on integers.
    op.type = t;
    return op;
}

// Output i becomes a * x + b * y + c * z + d * w + off, and the other outputs pass through
// unchanged.
PXOp row(int i, NXRational a, NXRational b, NXRational c, NXRational d, NXRational off)
{
    NXRational m[4][5];
    identity(m);
    m[i][0] = a;
    m[i][1] = b;
    m[i][2] = c;
    m[i][3] = d;
    m[i][4] = off;
    return linear_op(m);
}

PXOp scale_t(PXPixelType t, NXRational f)
{
    PXOp op = scale_op(f);
    op.type = t;
    return op;
}

// Takes a copy and retypes it, because helpers such as q4_op and swizzle_op set the type
// themselves.
PXOp typed(PXOp op, PXPixelType t)
{
    op.type = t;
    return op;
}

constexpr PXPixelType U8 = PXS_PIXEL_U8, U16 = PXS_PIXEL_U16, U32 = PXS_PIXEL_U32,
                      F32 = PXS_PIXEL_F32;

const char *const kR8 = "READ u8 4 packed >> 0", *const kW8 = "WRITE u8 4 packed >> 0";
const char *const kR16 = "READ u16 4 packed >> 0", *const kW16 = "WRITE u16 4 packed >> 0";
const char *const kRf = "READ f32 4 packed >> 0", *const kWf = "WRITE f32 4 packed >> 0";

// Integer scales by a power of two become shifts: 4 on u16 is LSHIFT 2. A scale of 2/2 stays,
// since the fraction isn't reduced. A clear moves past a byte swap if the swapped constant still
// fits an int numerator: 0x10000 becomes 0x100, or 256, but 255 becomes 0xFF000000, which is too
// large, so that clear stays put. Moving a MIN ahead of a swizzle that copies x three times needs
// equal limits for the copies, as in 9, 9, 9 but not 9, 8, 9.
INSTANTIATE_TEST_SUITE_P(
    Table, PXOpOptimize,
    ::testing::Values(
        OptCase{"swap_pair", {rd(U16), swap_op(U16), swap_op(U16), wr(U16)}, {kR16, kW16}},
        OptCase{"lshift_2_3", {rd(U16), shift_op(PXS_OP_LSHIFT, 2), shift_op(PXS_OP_LSHIFT, 3),
                               wr(U16)},
                {kR16, "LSHIFT u16 5", kW16}},
        OptCase{"shift_0", {rd(U16), shift_op(PXS_OP_RSHIFT, 0), wr(U16)}, {kR16, kW16}},
        OptCase{"lshift_rshift_stay",
                {rd(U16), shift_op(PXS_OP_LSHIFT, 2), shift_op(PXS_OP_RSHIFT, 2), wr(U16)},
                {kR16, "LSHIFT u16 2", "RSHIFT u16 2", kW16}},
        OptCase{"unpack_pack", {rd(U16, 1), pack_op(PXS_OP_UNPACK, U16, 5, 6, 5, 0),
                                pack_op(PXS_OP_PACK, U16, 5, 6, 5, 0), wr(U16, 1)},
                {"READ u16 1 packed >> 0", "WRITE u16 1 packed >> 0"}},
        OptCase{"unpack_other_pack", {rd(U16, 1), pack_op(PXS_OP_UNPACK, U16, 5, 6, 5, 0),
                                      pack_op(PXS_OP_PACK, U16, 5, 5, 5, 0), wr(U16, 1)},
                {"READ u16 1 packed >> 0", "UNPACK u16 {5 6 5 0}", "PACK u16 {5 5 5 0}",
                 "WRITE u16 1 packed >> 0"}},
        OptCase{"scale_1", {rd(U16), scale_t(U16, q(1)), wr(U16)}, {kR16, kW16}},
        OptCase{"scale_4_u16", {rd(U16), scale_t(U16, q(4)), wr(U16)},
                {kR16, "LSHIFT u16 2", kW16}},
        OptCase{"scale_eighth_u8", {rd(U8), scale_t(U8, q(1, 8)), wr(U8)},
                {kR8, "RSHIFT u8 3", kW8}},
        OptCase{"scale_4_f32", {rd(F32), scale_t(F32, q(4)), wr(F32)},
                {kRf, "SCALE f32", kWf}, 0, kNan},
        OptCase{"scale_2_2", {rd(U16), scale_t(U16, q(2, 2)), wr(U16)},
                {kR16, "SCALE u16", kW16}},
        OptCase{"convert_scale_257", {rd(U8), convert_op(U8, U16, false), scale_t(U16, q(257)),
                                      wr(U16)},
                {kR8, "CONVERT u8 -> u16 (expand)", kW16}},
        OptCase{"convert_scale_256", {rd(U8), convert_op(U8, U16, false), scale_t(U16, q(256)),
                                      wr(U16)},
                {kR8, "CONVERT u8 -> u16", "LSHIFT u16 8", kW16}},
        OptCase{"narrow_scale_257", {rd(U16), convert_op(U16, U8, false), scale_t(U8, q(257)),
                                     wr(U8)},
                {kR16, "CONVERT u16 -> u8", "SCALE u8", kW8}, PXS_COMP_EXACT, {65535, 1}},
        OptCase{"convert_round_trip", {rd(U8), convert_op(U8, F32, false),
                                       convert_op(F32, U8, false), wr(U8)},
                {kR8, kW8}},
        // Narrowing in the middle loses bits: the two conversions stay.
        OptCase{"convert_narrow_middle", {rd(U16), convert_op(U16, U8, false),
                                          convert_op(U8, U16, false), wr(U16)},
                {kR16, "CONVERT u16 -> u8", "CONVERT u8 -> u16", kW16}, PXS_COMP_EXACT,
                {65535, 1}},
        OptCase{"min_reached", {rd(U8), q4_op(PXS_OP_MIN, q(255), q(255), q(255), q(255)),
                                wr(U8)},
                {kR8, kW8}},
        OptCase{"min_unknown_max", {rd(F32), q4_op(PXS_OP_MIN, q(255), q(255), q(255), q(255)),
                                    wr(F32)},
                {kRf, "MIN f32 {255 255 255 255}", kWf}, 0, kNan},
        OptCase{"max_reached", {rd(U8), q4_op(PXS_OP_MAX, q(0), q(0), q(0), q(0)), wr(U8)},
                {kR8, kW8}},
        OptCase{"dither_exact", {rd(U8), convert_op(U8, F32, false), dither_offsets(0, 3, 2, 5),
                                 convert_op(F32, U8, false), wr(U8)},
                {kR8, kW8}},
        OptCase{"dither_inexact", {rd(F32), dither_offsets(0, 3, -1, 5), wr(F32)},
                {kRf, "DITHER f32 1 {0 3 -1 5}", kWf}, 0, kNan},
        OptCase{"diag_2_u16", {rd(U16), diag(U16, q(2), q(2), q(2), q(2)), wr(U16)},
                {kR16, "LSHIFT u16 1", kW16}},
        OptCase{"diag_2_f32", {rd(F32), diag(F32, q(2), q(2), q(2), q(2)), wr(F32)},
                {kRf, "SCALE f32", kWf}, 0, kNan},
        OptCase{"diag_2_and_3", {rd(F32), diag(F32, q(2), q(2), q(3), q(2)), wr(F32)},
                {kRf, "LINEAR f32", kWf}, 0, kNan},
        OptCase{"diag_3_unused", {rd(F32), diag(F32, q(2), q(2), q(3), q(2)), wr(F32, 2)},
                {kRf, "SCALE f32", "WRITE f32 2 packed >> 0"}, 0, kNan},
        OptCase{"identity_linear", {rd(F32), diag(F32, q(1), q(1), q(1), q(1)), wr(F32)},
                {kRf, kWf}, 0, kNan},
        OptCase{"constant_row", {rd(F32), row(3, q(0), q(0), q(0), q(0), q(255)), wr(F32)},
                {kRf, "CLEAR f32 {_ _ _ 255}", kWf}, 0, kNan},
        OptCase{"half_offset_row", {rd(F32), row(3, q(0), q(0), q(0), q(0), q(1, 2)), wr(F32)},
                {kRf, "LINEAR f32", kWf}, 0, kNan},
        OptCase{"row_picks_input", {rd(F32), row(0, q(0), q(0), q(1, 2), q(0), q(0)), wr(F32)},
                {kRf, "SWIZZLE f32 2123", "LINEAR f32", kWf}, 0, kNan},
        OptCase{"row_two_inputs", {rd(F32), row(0, q(1, 3), q(0), q(1, 2), q(0), q(0)), wr(F32)},
                {kRf, "LINEAR f32", kWf}, 0, kNan},
        OptCase{"clear_then_swizzle", {rd(U8), q4_op(PXS_OP_CLEAR, q(7), kNan, kNan, kNan),
                                       swizzle_op(1, 0, 2, 3), wr(U8)},
                {kR8, "SWIZZLE u8 1023", "CLEAR f32 {_ 7 _ _}", kW8}},
        OptCase{"clear_then_wide_swap",
                {rd(U32), typed(q4_op(PXS_OP_CLEAR, q(255), kNan, kNan, kNan), U32),
                 swap_op(U32), wr(U32)},
                {"READ u32 4 packed >> 0", "CLEAR u32 {255 _ _ _}", "SWAP_BYTES u32",
                 "WRITE u32 4 packed >> 0"}},
        OptCase{"clear_then_narrow_swap",
                {rd(U32), typed(q4_op(PXS_OP_CLEAR, q(0x10000), kNan, kNan, kNan), U32),
                 swap_op(U32), wr(U32)},
                {"READ u32 4 packed >> 0", "SWAP_BYTES u32", "CLEAR u32 {256 _ _ _}",
                 "WRITE u32 4 packed >> 0"}},
        OptCase{"swizzle_min_same", {rd(F32), swizzle_op(0, 0, 0, 3),
                                     q4_op(PXS_OP_MIN, q(9), q(9), q(9), q(5)), wr(F32)},
                {kRf, "MIN f32 {9 9 9 5}", "SWIZZLE u8 0003", kWf}, 0, kNan},
        OptCase{"swizzle_min_conflict", {rd(F32), swizzle_op(0, 0, 0, 3),
                                         q4_op(PXS_OP_MIN, q(9), q(8), q(9), q(5)), wr(F32)},
                {kRf, "SWIZZLE u8 0003", "MIN f32 {9 8 9 5}", kWf}, 0, kNan},
        OptCase{"swizzle_swap", {rd(U16), typed(swizzle_op(2, 1, 0, 3), U16), swap_op(U16),
                                 wr(U16)},
                {kR16, "SWAP_BYTES u16", "SWIZZLE u16 2103", kW16}},
        OptCase{"scale_convert_exact",
                {rd(U8), convert_op(U8, F32, false), scale_t(F32, q(3)),
                 convert_op(F32, U16, false), wr(U16)},
                {kR8, "CONVERT u8 -> u16", "SCALE u16", kW16}},
        // 1.5 * 3 converts to 4, but 1.5 converted and then scaled is 3.
        OptCase{"scale_convert_inexact",
                {rd(F32), scale_t(F32, q(3)), convert_op(F32, U16, false), wr(U16)},
                {kRf, "SCALE f32", "CONVERT f32 -> u16", kW16}, 0, kNan},
        OptCase{"read_unused", {rd(U8), q4_op(PXS_OP_CLEAR, q(1), q(2), q(3), q(4)), wr(U8)},
                {"CLEAR f32 {1 2 3 4}", kW8}},
        OptCase{"one_op", {swap_op(U16)}, {"SWAP_BYTES u16"}}),
    nxtest::NameFrom<&OptCase::name>());

TEST(PXOpOptimizeList, EmptyListIsLeftAlone)
{
    ListPtr l = new_list();
    EXPECT_EQ(0, pxs_ops_optimize(l.get()));
    EXPECT_EQ(0, l->num_ops);
}

TEST(PXOpOptimizeList, PlanarReadDropsUnusedPlanes)
{
    ListPtr l = new_list();
    // The planes are reversed: component i is read from plane 3 - i, which keeps plane numbers and
    // component numbers apart in the checks.
    for (int i = 0; i < 4; i++)
        l->order_src[i] = uint8_t(3 - i);
    append(l.get(), rd(U8, 4, false));
    // Only components 0 and 2 are needed after the read.
    append(l.get(), q4_op(PXS_OP_CLEAR, kNan, q(9), kNan, q(9)));
    append(l.get(), wr(U8, 4, false));
    // Keep the clear: component 1 and 3 come out of it, not out of the read.
    l->ops[1].type = U8;
    ASSERT_EQ(0, pxs_ops_optimize(l.get()));
    // The two needed components are read as elements 0 and 1, and the swizzle puts them back: 0312
    // sends element 0 to component 0 and element 1 to component 2. Its entries 3 and 2 fill the
    // places that the clear overwrites. The planes follow: component 0 came from plane 3 and
    // component 2 from plane 3 - 2 = 1.
    EXPECT_EQ((std::vector<std::string>{"READ u8 2 planar >> 0", "SWIZZLE u8 0312",
                                        "CLEAR u8 {_ 9 _ 9}", "WRITE u8 4 planar >> 0"}),
              describe(l.get()));
    EXPECT_EQ(3, l->order_src[0]);
    EXPECT_EQ(1, l->order_src[1]);
}

TEST(PXOpOptimizeList, SwizzleFoldsIntoPlaneOrders)
{
    ListPtr l = new_list();
    append(l.get(), rd(U8, 3, false));
    append(l.get(), swizzle_op(1, 0, 2, 3));
    append(l.get(), wr(U8, 3, false));
    ASSERT_EQ(0, pxs_ops_optimize(l.get()));
    EXPECT_EQ((std::vector<std::string>{"READ u8 3 planar >> 0", "WRITE u8 3 planar >> 0"}),
              describe(l.get()));
    // Output 0 took input 1, so the read now fetches component 0 from plane 1 and component 1 from
    // plane 0, and no swizzle is left.
    EXPECT_EQ(1, l->order_src[0]);
    EXPECT_EQ(0, l->order_src[1]);
    EXPECT_EQ(2, l->order_src[2]);

    // Into the write's plane order as well: gbrp's swizzle before a write.
    ListPtr w = new_list();
    // A packed read has no plane order to absorb the swizzle, so it has to go into the planar
    // write.
    append(w.get(), rd(U8, 3, true));
    append(w.get(), swizzle_op(1, 2, 0, 3));
    append(w.get(), wr(U8, 3, false));
    ASSERT_EQ(0, pxs_ops_optimize(w.get()));
    EXPECT_EQ((std::vector<std::string>{"READ u8 3 packed >> 0", "WRITE u8 3 planar >> 0"}),
              describe(w.get()));
    // Element i lands in plane order_dst[i]: R in plane 2, G in 0, B in 1.
    EXPECT_EQ(2, w->order_dst[0]);
    EXPECT_EQ(0, w->order_dst[1]);
    EXPECT_EQ(1, w->order_dst[2]);
}

TEST(PXOpOptimizeList, LinearOpsMultiply)
{
    ListPtr l = new_list();
    append(l.get(), rd(F32));
    append(l.get(), row(0, q(2), q(0), q(0), q(0), q(1)));  // 2x + 1
    append(l.get(), row(0, q(3), q(1), q(0), q(0), q(5)));  // 3x + y + 5
    append(l.get(), wr(F32));
    // The second row works on the result of the first: 3 * (2x + 1) + y + 5 = 6x + y + 8.
    // Multiplied in the other order, the matrices would give 6x + 2y + 11.
    ASSERT_EQ(0, pxs_ops_optimize(l.get()));
    ASSERT_EQ(3, l->num_ops);
    const PXLinearOp &m = l->ops[1].lin;
    EXPECT_TRUE(same_q(q(6), m.m[0][0]));
    EXPECT_TRUE(same_q(q(1), m.m[0][1]));
    EXPECT_TRUE(same_q(q(8), m.m[0][4]));  // 3 * 1 + 5
    EXPECT_EQ(pxs_linear_mask(m), m.mask);
}

TEST(PXOpOptimizeList, RowPickingOneInputBecomesSwizzle)
{
    ListPtr l = new_list();
    append(l.get(), rd(F32));
    // x = z / 2 uses one input, so a swizzle can bring z into x first and leave the matrix a plain
    // factor on the diagonal.
    append(l.get(), row(0, q(0), q(0), q(1, 2), q(0), q(0)));
    append(l.get(), wr(F32));
    ASSERT_EQ(0, pxs_ops_optimize(l.get()));
    ASSERT_EQ((std::vector<std::string>{kRf, "SWIZZLE f32 2123", "LINEAR f32", kWf}),
              describe(l.get()));
    const PXLinearOp &m = l->ops[2].lin;
    EXPECT_TRUE(same_q(q(1, 2), m.m[0][0]));
    EXPECT_TRUE(same_q(q(0), m.m[0][2]));
    // Bit 0 stands for m[0][0]; the ones on the rest of the diagonal set no bits.
    EXPECT_EQ(0x1u, m.mask);
}

TEST(PXOpOptimizeList, DitherLosesOneComponentPerSweep)
{
    ListPtr l = new_list();
    // Component 1 alone is inexact and so still needs its dither. The others must end with offset
    // -1, which turns dithering off for them; 0 would still be a real offset.
    for (int i = 0; i < 4; i++)
        l->comps_src.flags[i] = i == 1 ? 0u : PXS_COMP_EXACT;
    append(l.get(), rd(F32));
    append(l.get(), dither_offsets(0, 3, 2, 5));
    append(l.get(), wr(F32));
    ASSERT_EQ(0, pxs_ops_optimize(l.get()));
    EXPECT_EQ((std::vector<std::string>{kRf, "DITHER f32 1 {-1 3 -1 -1}", kWf}),
              describe(l.get()));
}

// ------------------------------------------------------------ property

// One pixel as planes hold it: a planar read takes component i from plane
// order_src[i], a packed one from element i; writes mirror that.
struct Pixel {
    NXRational v[4];
};

// Runs a list on one pixel. x carries the components from one operation to the next and starts as
// 0/0, so a component without a value stays recognisable. With order_src {1, 0, 2}, a planar read
// takes component 0 from in.v[1]. Operations other than reads and writes change x in place.
Pixel run(const PXOpList *l, const Pixel &in)
{
    NXRational x[4] = {kNan, kNan, kNan, kNan};
    Pixel out{{kNan, kNan, kNan, kNan}};
    for (int n = 0; n < l->num_ops; n++) {
        const PXOp &op = l->ops[n];
        if (op.kind == PXS_OP_READ) {
            for (int i = 0; i < op.rw.elems; i++)
                x[i] = in.v[op.rw.packed ? i : l->order_src[i]];
        } else if (op.kind == PXS_OP_WRITE) {
            for (int i = 0; i < op.rw.elems; i++)
                out.v[op.rw.packed ? i : l->order_dst[i]] = x[i];
        } else {
            pxs_apply_op_q(&op, x);
        }
    }
    return out;
}

PXFormat rec(NXPixelFormat f)
{
    PXFormat r{};
    r.width = r.height = 16;
    r.format = f;
    r.hw_format = NX_PIX_FMT_NONE;
    r.descriptor = nx_pix_fmt_desc_get(f);
    const bool rgb = r.descriptor->flags & NX_PIX_FMT_FLAG_RGB;
    // Formats with one or two components get the JPEG range like RGB, while the remaining ones are
    // treated as BT709 in the MPEG range.
    r.matrix = rgb ? NXCOL_SPC_RGB : r.descriptor->nb_components <= 2 ? 2 : NXCOL_SPC_BT709;
    r.range = rgb || r.descriptor->nb_components <= 2 ? NXCOL_RANGE_JPEG : NXCOL_RANGE_MPEG;
    r.colour.prim = 1;
    r.colour.trc = 1;
    return r;
}

// A random source value for element (or plane) i of the list.
NXRational random_value(const PXOpList *l, const PXFormat &src, int i, std::mt19937 &rng)
{
    const PXComps &c = l->comps_src;
    // The numerator serves as the limit, which fits limits that are whole numbers: a maximum of
    // 255 gives 0 to 255, both ends included. Adding 1 in unsigned arithmetic keeps the largest
    // int from overflowing.
    if (c.max[i].den)
        return q(int(rng() % (uint32_t(c.max[i].num) + 1)));
    if (src.descriptor->flags & NX_PIX_FMT_FLAG_FLOAT)
        return q(int(rng() % 1001), 1000);
    // Bit-packed formats: any value of the element.
    const PXOp &read = l->ops[0];
    // The multiplication binds before the shift: u16 with a frac of 0 gives 16 bits, and u8 with a
    // frac of 3 gives 8 >> 3 = 1. A 32-bit element gets 31 random bits, because the value passes
    // through an int and shifting 1u by 32 would be undefined.
    const int bits = 8 * pxs_pixel_type_size(read.type) >> read.rw.frac;
    return q(int(rng() & (bits >= 32 ? 0x7FFFFFFFu : (1u << bits) - 1)));
}

bool close(NXRational a, NXRational b, bool exact)
{
    // Equal fractions may be written differently, so they are cross-multiplied, in 64 bits to
    // avoid overflow: 1/2 equals 2/4. Two undefined values match through same_q, but an undefined
    // and a defined one don't. A zero denominator comes this way even when exact is false, which
    // keeps it out of the division below.
    if (exact || !a.den || !b.den)
        return same_q(a, b) || (a.den && b.den && int64_t(a.num) * b.den == int64_t(b.num) * a.den);
    return std::fabs(double(a.num) / a.den - double(b.num) / b.den) < 1e-6;
}

// Each format serves as source and as destination. Adding one changes the number of pairs that the
// property test expects at its end, now 16 * 16 = 256.
const NXPixelFormat kPropertyFormats[] = {
    NX_PIX_FMT_RGB24,     NX_PIX_FMT_BGR0,      NX_PIX_FMT_RGBA,       NX_PIX_FMT_GBRP,
    NX_PIX_FMT_GBRAP,     NX_PIX_FMT_GRAY,      NX_PIX_FMT_GRAY16BE,   NX_PIX_FMT_GBRP10LE,
    NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_YUV444P10LE, NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_RGB565LE,
    NX_PIX_FMT_MONOW,     NX_PIX_FMT_YA8,       NX_PIX_FMT_YUV444P,    NX_PIX_FMT_XV36LE,
};

struct ModeCase {
    const char *name;
    int dither;
    unsigned flags;
};

class PXOpOptimizeProperty : public ::testing::TestWithParam<ModeCase> {};

// Every list the format translation builds gives the same pixels before
// and after optimisation.
TEST_P(PXOpOptimizeProperty, SamePixels)
{
    pxs_test::Ctx ctx = pxs_test::make_ctx();
    ctx->dither = GetParam().dither;
    ctx->flags = GetParam().flags;
    // One fixed seed for all pairs makes runs repeatable, but adding a format shifts the values
    // that later pairs draw.
    std::mt19937 rng(1234);
    int lists = 0;
    for (NXPixelFormat sf : kPropertyFormats)
        for (NXPixelFormat df : kPropertyFormats) {
            const PXFormat src = rec(sf), dst = rec(df);
            ListPtr l(pxs_ops_list_alloc());
            uint8_t incomplete = 0;
            // Each step adds its operations behind the earlier ones, so the calls have to follow
            // the conversion: read, decode, encode, write.
            ASSERT_EQ(0, pxs_ops_read_format(l.get(), &src));
            ASSERT_EQ(0, pxs_ops_decode_colors(ctx.get(), F32, l.get(), &src, &incomplete));
            ASSERT_EQ(0, pxs_ops_encode_colors(ctx.get(), F32, l.get(), &src, &dst, &incomplete));
            ASSERT_EQ(0, pxs_ops_write_format(l.get(), &dst));
            // The optimiser changes its argument, so it gets a duplicate and l stays as the
            // reference.
            ListPtr o(pxs_ops_list_duplicate(l.get()));
            ASSERT_EQ(0, pxs_ops_optimize(o.get()));
            ASSERT_LE(o->num_ops, l->num_ops);
            lists++;

            // Destinations without float samples have to agree exactly; float ones may differ by
            // less than 1e-6.
            const bool exact = !(dst.descriptor->flags & NX_PIX_FMT_FLAG_FLOAT);
            for (int trial = 0; trial < 64; trial++) {
                Pixel in;
                // Inputs are drawn with the unoptimised list, because optimising may shrink or
                // drop the read that random_value looks at. Elements beyond that read stay
                // undefined.
                for (int i = 0; i < 4; i++)
                    in.v[i] = i < l->ops[0].rw.elems ? random_value(l.get(), src, i, rng) : kNan;
                const Pixel a = run(l.get(), in), b = run(o.get(), in);
                for (int i = 0; i < pxs_ops_last_write(l.get())->rw.elems; i++)
                    ASSERT_TRUE(close(a.v[i], b.v[i], exact))
                        << nx_get_pix_fmt_name(sf) << " -> " << nx_get_pix_fmt_name(df)
                        << " element " << i << ": " << a.v[i].num << "/" << a.v[i].den << " vs "
                        << b.v[i].num << "/" << b.v[i].den;
            }
        }
    EXPECT_EQ(256, lists);
}

INSTANTIATE_TEST_SUITE_P(Modes, PXOpOptimizeProperty,
                         ::testing::Values(ModeCase{"auto", PXS_DITHER_AUTO, 0},
                                           ModeCase{"none", PXS_DITHER_NONE, 0},
                                           ModeCase{"accurate", PXS_DITHER_NONE,
                                                    PXS_ACCURATE_RND}),
                         nxtest::NameFrom<&ModeCase::name>());

}  // namespace

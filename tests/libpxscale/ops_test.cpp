/*
 * Checks the op list that describes a pixel conversion as a sequence of small steps, from the
 * container itself to the text printed for it. A test builds a list by appending ops, may give the
 * source components a range and flags, and then calls pxs_ops_update_ranges, which fills the comps
 * that the range and print tests read. Pixel values are modelled as rationals, with denominator 0
 * standing for infinities and undefined values. Dither ops hold a reference-counted matrix, so the
 * ownership tests keep one reference of their own and check whether it is the last one left.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"
#include "libpxscale/ops.h"
#include "tests/libpxscale/ops_lists.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

using namespace pxs_ops_test;

// Returns a reference-counted array with one reference, which belongs to the caller. The ownership
// tests keep that reference and give the list a second one from nx_refstruct_ref, so
// nx_refstruct_exclusive tells them whether the list has let go of its share. All entries are 1/2.
NXRational *new_matrix(int entries)
{
    auto *m = static_cast<NXRational *>(
        nx_refstruct_alloc_ext(sizeof(NXRational) * entries, 0, nullptr, nullptr));
    for (int i = 0; i < entries; i++)
        m[i] = q(1, 2);
    return m;
}

// Stores the pointer as it is and adds no reference, so the caller hands over one of its own
// together with the op. A size_log2 of 0 means a 1 x 1 matrix, which is why one entry from
// new_matrix is enough.
PXOp dither_op(NXRational *matrix)
{
    PXOp op = make_op(PXS_OP_DITHER, PXS_PIXEL_F32);
    op.dither.matrix = matrix;
    op.dither.size_log2 = 0;
    return op;
}

// A source of one exact component (a planar u8 read) with the given range.
ListPtr source_list(NXRational lo, NXRational hi, PXCompFlags flags = PXS_COMP_EXACT)
{
    ListPtr l = new_list();
    for (int i = 0; i < 4; i++) {
        // The range goes to all four source components, and the read appended below takes four
        // packed elements. Whatever component a later op touches therefore starts from the same
        // known bounds and flags, and the op under test sits at index 1.
        l->comps_src.flags[i] = flags;
        l->comps_src.min[i] = lo;
        l->comps_src.max[i] = hi;
    }
    append(l.get(), rw_op(PXS_OP_READ, PXS_PIXEL_U8, 4, true));
    return l;
}

// ------------------------------------------------------------ list container

TEST(PXOpList, AllocSetsIdentityOrdersAndUnspecifiedFormats)
{
    ListPtr l = new_list();
    EXPECT_EQ(0, l->num_ops);
    EXPECT_EQ(NX_PIX_FMT_NONE, l->src.format);
    EXPECT_EQ(NX_PIX_FMT_NONE, l->dst.format);
    EXPECT_EQ(2, l->src.matrix);
    EXPECT_EQ(2, l->dst.colour.prim);
    EXPECT_EQ(2, l->dst.colour.trc);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(i, l->order_src[i]);
        EXPECT_EQ(i, l->order_dst[i]);
    }
    // An empty list has no read and no write to return, counts as doing nothing, and reports a
    // pixel size of 0 because there is no op to take a size from.
    EXPECT_EQ(nullptr, pxs_ops_first_read(l.get()));
    EXPECT_EQ(nullptr, pxs_ops_last_write(l.get()));
    EXPECT_TRUE(pxs_ops_is_noop(l.get()));
    EXPECT_EQ(0, pxs_ops_max_pixel_size(l.get()));
}

// Inserting at 1 and then at 0 gives LSHIFT, READ, CONVERT, WRITE: each insertion moves the ops
// from its index on by one place and keeps their order. The removals then take the list down to
// nothing and one append builds it up again.
TEST(PXOpList, InsertRemoveKeepOrder)
{
    ListPtr l = new_list();
    append(l.get(), rw_op(PXS_OP_READ, PXS_PIXEL_U8, 3, true));
    append(l.get(), rw_op(PXS_OP_WRITE, PXS_PIXEL_U8, 3, true));
    PXOp conv = make_op(PXS_OP_CONVERT, PXS_PIXEL_U8);
    conv.convert.to = PXS_PIXEL_F32;
    ASSERT_EQ(0, pxs_ops_insert_at(l.get(), 1, &conv));
    PXOp shift = make_op(PXS_OP_LSHIFT, PXS_PIXEL_U16);
    ASSERT_EQ(0, pxs_ops_insert_at(l.get(), 0, &shift));
    ASSERT_EQ(4, l->num_ops);
    EXPECT_EQ(PXS_OP_LSHIFT, l->ops[0].kind);
    EXPECT_EQ(PXS_OP_READ, l->ops[1].kind);
    EXPECT_EQ(PXS_OP_CONVERT, l->ops[2].kind);
    EXPECT_EQ(PXS_OP_WRITE, l->ops[3].kind);
    // The list does contain a READ, but at index 1. A read counts as the first one only when it
    // opens the list, so the result is null until the shift in front of it is removed.
    EXPECT_EQ(nullptr, pxs_ops_first_read(l.get()));
    EXPECT_EQ(&l->ops[3], pxs_ops_last_write(l.get()));
    // The CONVERT goes to f32, yet the answer is 2 bytes and not 4. The size is taken from the
    // type an op works on, and the target type of a conversion does not enter into it.
    EXPECT_EQ(2, pxs_ops_max_pixel_size(l.get()));  // the u16 shift

    pxs_ops_remove_at(l.get(), 0, 1);
    EXPECT_EQ(&l->ops[0], pxs_ops_first_read(l.get()));
    // The third argument is a count, so this drops CONVERT and WRITE in one call and leaves the
    // READ alone at index 0.
    pxs_ops_remove_at(l.get(), 1, 2);
    ASSERT_EQ(1, l->num_ops);
    EXPECT_EQ(PXS_OP_READ, l->ops[0].kind);
    pxs_ops_remove_at(l.get(), 0, 1);
    EXPECT_EQ(0, l->num_ops);
    EXPECT_NE(nullptr, l->ops);  // the array stays
    append(l.get(), rw_op(PXS_OP_READ, PXS_PIXEL_U16, 1, false));
    EXPECT_EQ(1, l->num_ops);
}

// One READ followed by one WRITE of four components. The read is u8 in each case, and want tells
// whether such a pair may be treated as no work at all.
struct NoopCase {
    const char *name;
    bool packed;
    uint8_t order_dst[4];
    PXPixelType write_type;
    bool want;
};

class PXOpListNoop : public ::testing::TestWithParam<NoopCase> {};

TEST_P(PXOpListNoop, ReadThenWrite)
{
    const NoopCase &c = GetParam();
    ListPtr l = new_list();
    append(l.get(), rw_op(PXS_OP_READ, PXS_PIXEL_U8, 4, c.packed));
    append(l.get(), rw_op(PXS_OP_WRITE, c.write_type, 4, c.packed));
    // The order is set after the ops are appended, which is enough because pxs_ops_is_noop looks
    // at the list as it stands when called.
    std::memcpy(l->order_dst, c.order_dst, 4);
    EXPECT_EQ(c.want, pxs_ops_is_noop(l.get()));
}

// Packed data lives in a single plane, so exchanging entries 1 and 2 of the order moves nothing
// and the list stays a no-op. With planar data the same exchange sends plane 1 to plane 2 and
// back, which is real work. A u16 write after a u8 read is not a no-op either, even with no
// CONVERT in between.
INSTANTIATE_TEST_SUITE_P(
    Cases, PXOpListNoop,
    ::testing::Values(NoopCase{"packed_identity", true, {0, 1, 2, 3}, PXS_PIXEL_U8, true},
                      NoopCase{"packed_swapped_planes", true, {0, 2, 1, 3}, PXS_PIXEL_U8, true},
                      NoopCase{"planar_identity", false, {0, 1, 2, 3}, PXS_PIXEL_U8, true},
                      NoopCase{"planar_swapped_planes", false, {0, 2, 1, 3}, PXS_PIXEL_U8, false},
                      NoopCase{"other_type", true, {0, 1, 2, 3}, PXS_PIXEL_U16, false}),
    nxtest::NameFrom<&NoopCase::name>());

// Follows the reference count of one matrix through a copy. The test holds one reference, the list
// a second and the duplicate a third, while both lists point at the same matrix and have separate
// op arrays.
TEST(PXOpList, DuplicateTakesMatrixReferences)
{
    ListPtr l = new_list();
    NXRational *matrix = new_matrix(1);
    append(l.get(), rw_op(PXS_OP_READ, PXS_PIXEL_U8, 3, true));
    append(l.get(), dither_op(static_cast<NXRational *>(nx_refstruct_ref(matrix))));
    append(l.get(), rw_op(PXS_OP_WRITE, PXS_PIXEL_U8, 3, true));
    l->order_src[0] = 2;
    {
        // The inner scope frees the copy before the count is examined. Had the copy shared the
        // list's reference instead of taking its own, freeing it would drop that reference and the
        // matrix would already look exclusive below.
        ListPtr d(pxs_ops_list_duplicate(l.get()));
        ASSERT_TRUE(d);
        ASSERT_EQ(3, d->num_ops);
        EXPECT_NE(l->ops, d->ops);
        EXPECT_EQ(matrix, d->ops[1].dither.matrix);
        EXPECT_EQ(2, d->order_src[0]);
        // The copy can grow like a list built by appends (capacity 4).
        append(d.get(), rw_op(PXS_OP_WRITE, PXS_PIXEL_U8, 3, true));
        // This append makes the fifth op and so goes past the capacity of 4. It would overrun the
        // array if the copy reported more room than it had allocated.
        append(d.get(), rw_op(PXS_OP_WRITE, PXS_PIXEL_U8, 3, true));
        EXPECT_EQ(5, d->num_ops);
    }
    // Two holders remain at this point, the test and the first list. The reset that follows
    // removes the list's share, and the last unref frees the matrix.
    EXPECT_FALSE(nx_refstruct_exclusive(matrix));
    l.reset();
    EXPECT_TRUE(nx_refstruct_exclusive(matrix));
    nx_refstruct_unref(&matrix);
}

TEST(PXOpList, RemoveReleasesDitherReference)
{
    ListPtr l = new_list();
    NXRational *matrix = new_matrix(1);
    append(l.get(), dither_op(static_cast<NXRational *>(nx_refstruct_ref(matrix))));
    // Removing an op has to release what the op owns, not just close the gap in the array. The
    // matrix is exclusive again while the list itself is still alive.
    pxs_ops_remove_at(l.get(), 0, 1);
    EXPECT_TRUE(nx_refstruct_exclusive(matrix));
    nx_refstruct_unref(&matrix);
}

// A failed growth leaves the ops in the list, so freeing it releases every
// matrix reference exactly once, and the op that was not inserted is
// released by the call.
TEST(PXOpList, FailedGrowthKeepsOpsAndReleasesTheNewOne)
{
    ListPtr l = new_list();
    NXRational *matrix = new_matrix(1);
    append(l.get(), rw_op(PXS_OP_READ, PXS_PIXEL_U8, 3, true));
    append(l.get(), dither_op(static_cast<NXRational *>(nx_refstruct_ref(matrix))));
    PXOp extra = dither_op(static_cast<NXRational *>(nx_refstruct_ref(matrix)));
    // The two ops already stored need no new memory, but the next append needs a larger array, and
    // growth asks for more than the size of three ops. The limit makes that one allocation fail.
    nx_max_alloc(3 * sizeof(PXOp));
    const int ret = pxs_ops_append(l.get(), &extra);
    // The normal limit comes back before the first check, since a failing ASSERT leaves the test
    // at once and would carry the small limit over to later allocations.
    nx_max_alloc(INT32_MAX);
    EXPECT_EQ(-12, ret);
    // The failed append has released the reference and cleared the pointer in the caller's op. The
    // caller can therefore drop extra without a second release, and of the three references only
    // the test's and the list's remain.
    EXPECT_EQ(nullptr, extra.dither.matrix);
    ASSERT_EQ(2, l->num_ops);
    EXPECT_EQ(PXS_OP_DITHER, l->ops[1].kind);
    l.reset();
    EXPECT_TRUE(nx_refstruct_exclusive(matrix));
    nx_refstruct_unref(&matrix);
}

// ------------------------------------------------------------ rationals

struct CompareCase {
    const char *name;
    NXRational a, b;
    PXQOrder want;
};

class PXOpCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(PXOpCompare, Order)
{
    const CompareCase &c = GetParam();
    EXPECT_EQ(c.want, pxs_q_compare(c.a, c.b));
}

// Equal values need not look alike: 2/4 and 1/2 compare equal because 2 * 2 is 4 * 1. With
// denominator 0 the sign of the numerator selects the infinity and its size is ignored, so 5/0
// equals 1/0 and -1/0 lies below -7. The value 0/0 is unordered against everything tried here,
// itself included, so code that tests for less or greater must be ready for a fourth answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, PXOpCompare,
    ::testing::Values(CompareCase{"less", {1, 2}, {2, 3}, PXS_Q_LESS},
                      CompareCase{"greater", {3, 1}, {5, 2}, PXS_Q_GREATER},
                      CompareCase{"equal_unreduced", {2, 4}, {1, 2}, PXS_Q_EQUAL},
                      CompareCase{"negative", {-3, 1}, {-1, 1}, PXS_Q_LESS},
                      CompareCase{"inf_above_finite", {1, 0}, {1000000, 1}, PXS_Q_GREATER},
                      CompareCase{"minus_inf_below", {-1, 0}, {-7, 1}, PXS_Q_LESS},
                      CompareCase{"inf_equal_inf", {5, 0}, {1, 0}, PXS_Q_EQUAL},
                      CompareCase{"minus_inf_below_inf", {-1, 0}, {1, 0}, PXS_Q_LESS},
                      CompareCase{"nan_unordered", {0, 0}, {3, 1}, PXS_Q_UNORDERED},
                      CompareCase{"zero_vs_nan", {0, 1}, {0, 0}, PXS_Q_UNORDERED},
                      CompareCase{"nan_vs_nan", {0, 0}, {0, 0}, PXS_Q_UNORDERED}),
    nxtest::NameFrom<&CompareCase::name>());

// Bit row * 5 + column of the mask is set where a coefficient differs in value from the identity
// matrix. The offset of row 0 is bit 4, which gives 0x10, and m[3][3] with m[3][4] are bits 18 and
// 19, which give 0xc0000.
TEST(PXOpLinearMask, Bits)
{
    PXLinearOp lin{};
    identity(lin.m);
    EXPECT_EQ(0u, pxs_linear_mask(lin));
    lin.m[0][4] = q(16);
    EXPECT_EQ(0x10u, pxs_linear_mask(lin));
    lin.m[0][4] = q(0);
    // An undefined coefficient counts as different from 1, so the diagonal entry of row 1 sets bit
    // 1 * 5 + 1 = 6. The comparison is by value, and 2/2 below clears the bit again.
    lin.m[1][1] = q(0, 0);
    EXPECT_EQ(1u << 6, pxs_linear_mask(lin));
    lin.m[1][1] = q(2, 2);  // equal to 1
    EXPECT_EQ(0u, pxs_linear_mask(lin));
    lin.m[3][3] = q(255);
    lin.m[3][4] = q(1);
    EXPECT_EQ(0xc0000u, pxs_linear_mask(lin));
}

// ------------------------------------------------------------ one op on values

struct ApplyCase {
    const char *name;
    PXOp op;
    NXRational in[4];
    NXRational want[4];
};

// In an input this is an undefined value. As an entry of a CLEAR, MIN or MAX it means that the op
// leaves that component alone.
const NXRational kNan = {0, 0};

class PXOpApply : public ::testing::TestWithParam<ApplyCase> {};

// The op changes the four values in place, so the test works on a copy of the case's inputs. The
// comparison goes through same_q because an undefined value would not compare equal to itself
// under pxs_q_compare.
TEST_P(PXOpApply, Values)
{
    const ApplyCase &c = GetParam();
    NXRational x[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
    pxs_apply_op_q(&c.op, x);
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(same_q(c.want[i], x[i]))
            << "component " << i << ": " << x[i].num << "/" << x[i].den << ", want "
            << c.want[i].num << "/" << c.want[i].den;
}

// Some results traced: 0xC00FFC01 splits into 2, 10, 10 and 10 bits as 3, 0, 1023 and 1, first
// field at the top. The right shift truncates 7/2 to 3 before shifting it to 0, and takes -9 to
// -3, rounding down, while the left shift turns 1/2 into 32 without truncating. Expanding u8 to
// u16 multiplies by 257. Converting -7/2 to an integer goes towards zero, to -3. The linear row
// gives 255 / 2 + 16 = 287/2. A dither offset of -1 leaves its component unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, PXOpApply,
    ::testing::Values(
        ApplyCase{"unpack_565", pack_op(PXS_OP_UNPACK, PXS_PIXEL_U16, 5, 6, 5, 0),
                  {{0xFFFF, 1}, kNan, kNan, kNan},
                  {{31, 1}, {63, 1}, {31, 1}, {0, 1}}},
        ApplyCase{"unpack_2_10_10_10", pack_op(PXS_OP_UNPACK, PXS_PIXEL_U32, 2, 10, 10, 10),
                  {{int(0xC00FFC01u), 1}, kNan, kNan, kNan},
                  {{3, 1}, {0, 1}, {1023, 1}, {1, 1}}},
        ApplyCase{"pack_565", pack_op(PXS_OP_PACK, PXS_PIXEL_U16, 5, 6, 5, 0),
                  {{31, 1}, {63, 1}, {31, 1}, {7, 1}},
                  {{65535, 1}, {63, 1}, {31, 1}, {7, 1}}},
        ApplyCase{"pack_masks_fields", pack_op(PXS_OP_PACK, PXS_PIXEL_U16, 5, 6, 5, 0),
                  {{32, 1}, {0, 1}, {33, 1}, {0, 1}},
                  {{1, 1}, {0, 1}, {33, 1}, {0, 1}}},
        ApplyCase{"rshift_truncates_first", shift_op(PXS_OP_RSHIFT, 2),
                  {{7, 2}, {1023, 1}, {-9, 1}, kNan},
                  {{0, 1}, {255, 1}, {-3, 1}, kNan}},
        ApplyCase{"lshift", shift_op(PXS_OP_LSHIFT, 6),
                  {{1023, 1}, {1, 2}, {0, 1}, kNan},
                  {{65472, 1}, {32, 1}, {0, 1}, kNan}},
        ApplyCase{"swap_u16", swap_op(PXS_PIXEL_U16),
                  {{0x1234, 1}, {0xABCD, 1}, {0xFF, 1}, {0, 1}},
                  {{0x3412, 1}, {0xCDAB, 1}, {0xFF00, 1}, {0, 1}}},
        ApplyCase{"swap_u32", swap_op(PXS_PIXEL_U32),
                  {{0x01020304, 1}, {0, 1}, {0, 1}, {0, 1}},
                  {{0x04030201, 1}, {0, 1}, {0, 1}, {0, 1}}},
        ApplyCase{"swap_u8_unchanged", swap_op(PXS_PIXEL_U8),
                  {{0x12, 1}, {1, 1}, {2, 1}, {3, 1}},
                  {{0x12, 1}, {1, 1}, {2, 1}, {3, 1}}},
        ApplyCase{"swizzle", swizzle_op(2, 0, 0, 3),
                  {{1, 1}, {2, 1}, {3, 1}, {4, 1}},
                  {{3, 1}, {1, 1}, {1, 1}, {4, 1}}},
        ApplyCase{"clear_keeps_den0", q4_op(PXS_OP_CLEAR, kNan, q(0), kNan, q(1, 2)),
                  {{1, 1}, {2, 1}, {3, 1}, {4, 1}},
                  {{1, 1}, {0, 1}, {3, 1}, {1, 2}}},
        ApplyCase{"convert_expand_u8_u16", convert_op(PXS_PIXEL_U8, PXS_PIXEL_U16, true),
                  {{255, 1}, {1, 1}, {0, 1}, kNan},
                  {{65535, 1}, {257, 1}, {0, 1}, kNan}},
        ApplyCase{"convert_expand_u16_u32", convert_op(PXS_PIXEL_U16, PXS_PIXEL_U32, true),
                  {{1, 1}, {0, 1}, {0, 1}, {0, 1}},
                  {{65537, 1}, {0, 1}, {0, 1}, {0, 1}}},
        ApplyCase{"convert_to_int_truncates", convert_op(PXS_PIXEL_F32, PXS_PIXEL_U8, false),
                  {{511, 2}, {-7, 2}, {3, 1}, kNan},
                  {{255, 1}, {-3, 1}, {3, 1}, kNan}},
        ApplyCase{"convert_to_float_keeps", convert_op(PXS_PIXEL_U8, PXS_PIXEL_F32, false),
                  {{511, 2}, {1, 3}, {3, 1}, kNan},
                  {{511, 2}, {1, 3}, {3, 1}, kNan}},
        ApplyCase{"min", q4_op(PXS_OP_MIN, q(255), q(255), kNan, q(1023)),
                  {{300, 1}, {3, 2}, {9999, 1}, kNan},
                  {{255, 1}, {3, 2}, {9999, 1}, kNan}},
        ApplyCase{"max", q4_op(PXS_OP_MAX, q(0), q(16), q(0), q(0)),
                  {{-1, 2}, {20, 1}, {-1, 0}, kNan},
                  {{0, 1}, {20, 1}, {0, 1}, kNan}},
        ApplyCase{"scale", scale_op(q(-1, 2)),
                  {{255, 1}, {0, 1}, {1, 0}, kNan},
                  {{-255, 2}, {0, 1}, {1, 0}, kNan}},
        ApplyCase{"linear", linear_row0(q(1, 2), q(16)),
                  {{255, 1}, {5, 1}, {6, 1}, {7, 1}},
                  {{287, 2}, {260, 1}, {6, 1}, {7, 1}}},
        ApplyCase{"linear_zero_term_ignores_undefined", linear_row0(q(1, 2), q(16)),
                  {{255, 1}, {5, 1}, {6, 1}, {0, 0}},
                  {{287, 2}, {260, 1}, {6, 1}, {0, 0}}},
        ApplyCase{"dither", dither_offsets(0, -1, 3, 0),
                  {{1, 1}, {1, 1}, {1, 1}, kNan},
                  {{3, 2}, {1, 1}, {3, 2}, kNan}}),
    nxtest::NameFrom<&ApplyCase::name>());

// ------------------------------------------------------------ range analysis

TEST(PXOpRanges, ReadTakesSourceByPlaneOrder)
{
    ListPtr l = new_list();
    for (int i = 0; i < 4; i++) {
        l->comps_src.flags[i] = PXS_COMP_EXACT;
        l->comps_src.min[i] = q(0);
        l->comps_src.max[i] = q(10 * (i + 1));
    }
    // With this order component 0 comes from plane 2, component 1 from plane 0 and component 2
    // from plane 1. The maxima were set to 10, 20, 30 and 40 by plane, so the read has to report
    // 30, 10 and 20.
    l->order_src[0] = 2;
    l->order_src[1] = 0;
    l->order_src[2] = 1;
    append(l.get(), rw_op(PXS_OP_READ, PXS_PIXEL_U8, 3, false));
    append(l.get(), rw_op(PXS_OP_WRITE, PXS_PIXEL_U8, 3, false));
    pxs_ops_update_ranges(l.get());
    const PXComps &r = l->ops[0].comps;
    EXPECT_TRUE(same_q(q(30), r.max[0]));
    EXPECT_TRUE(same_q(q(10), r.max[1]));
    EXPECT_TRUE(same_q(q(20), r.max[2]));
    EXPECT_EQ(PXS_COMP_GARBAGE, r.flags[3]);  // not read
    // Denominator 0 marks a bound as undetermined, which is what a component that was not read
    // must have.
    EXPECT_EQ(0, r.max[3].den);
    // READ produces, WRITE consumes; component 3 is needed by nothing.
    EXPECT_TRUE(r.unused[0] && r.unused[1] && r.unused[2] && r.unused[3]);
    const PXComps &w = l->ops[1].comps;
    EXPECT_FALSE(w.unused[0] || w.unused[1] || w.unused[2]);
    EXPECT_TRUE(w.unused[3]);
}

// The case gives all source components one range, and the expectations describe component 0 after
// a single op.
struct RangeCase {
    const char *name;
    PXOp op;
    NXRational src_min, src_max;
    NXRational want_min, want_max;  // component 0 after the op
    PXCompFlags want_flags;         // component 0 after the op
};

class PXOpRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(PXOpRange, Component0)
{
    const RangeCase &c = GetParam();
    ListPtr l = source_list(c.src_min, c.src_max);
    append(l.get(), c.op);
    pxs_ops_update_ranges(l.get());
    // The comps of an op describe its result, so index 1 shows the range after the op under test
    // and index 0 the one after the read.
    const PXComps &r = l->ops[1].comps;
    EXPECT_TRUE(same_q(c.want_min, r.min[0])) << r.min[0].num << "/" << r.min[0].den;
    EXPECT_TRUE(same_q(c.want_max, r.max[0])) << r.max[0].num << "/" << r.max[0].den;
    EXPECT_EQ(c.want_flags, r.flags[0]);
}

// A negative factor exchanges the bounds: 0..255 times -1/2 is -255/2..0, and the fraction also
// drops the exact flag, whereas a factor of 4 keeps it. For 255 - x the bounds cross and give
// 0..255 again. MIN fills in an upper bound that was undetermined and lowers one that was too
// high, and MAX does the same for the lower bound. The 1 x 1 dither moves both ends by 1/2.
INSTANTIATE_TEST_SUITE_P(
    Cases, PXOpRange,
    ::testing::Values(
        RangeCase{"expand_u8_u16", convert_op(PXS_PIXEL_U8, PXS_PIXEL_U16, true), q(0), q(255),
                  q(0), q(65535), PXS_COMP_EXACT},
        RangeCase{"no_expand_u8_u16", convert_op(PXS_PIXEL_U8, PXS_PIXEL_U16, false), q(0),
                  q(255), q(0), q(255), PXS_COMP_EXACT},
        RangeCase{"u8_to_f32", convert_op(PXS_PIXEL_U8, PXS_PIXEL_F32, false), q(0), q(255),
                  q(0), q(255), PXS_COMP_EXACT},
        RangeCase{"min_sets_undefined_max", q4_op(PXS_OP_MIN, q(255), q(255), q(255), q(255)),
                  q(0), kNan, q(0), q(255), PXS_COMP_EXACT},
        RangeCase{"max_sets_undefined_min", q4_op(PXS_OP_MAX, q(0), q(0), q(0), q(0)), kNan,
                  q(100), q(0), q(100), PXS_COMP_EXACT},
        RangeCase{"min_clamps_known_max", q4_op(PXS_OP_MIN, q(255), q(255), q(255), q(255)),
                  q(0), q(1000), q(0), q(255), PXS_COMP_EXACT},
        RangeCase{"scale_negative_half", scale_op(q(-1, 2)), q(0), q(255), q(-255, 2), q(0), 0},
        RangeCase{"scale_integer_keeps_exact", scale_op(q(4)), q(0), q(255), q(0), q(1020),
                  PXS_COMP_EXACT},
        RangeCase{"linear_half_plus_16", linear_row0(q(1, 2), q(16)), q(0), q(255), q(16),
                  q(287, 2), 0},
        RangeCase{"linear_negative_crosses", linear_row0(q(-1), q(255)), q(0), q(255), q(0),
                  q(255), PXS_COMP_EXACT},
        RangeCase{"rshift_2", shift_op(PXS_OP_RSHIFT, 2), q(0), q(1023), q(0), q(255),
                  PXS_COMP_EXACT},
        RangeCase{"dither_adds_half", dither_offsets(0, 0, 0, 0), q(0), q(255), q(1, 2),
                  q(511, 2), PXS_COMP_EXACT}),
    nxtest::NameFrom<&RangeCase::name>());

TEST(PXOpRanges, UnpackFieldsAndPackFlags)
{
    ListPtr l = source_list(q(0), q(65535), PXS_COMP_EXACT | PXS_COMP_SWAPPED);
    // source_list appends a read of four elements, but the packed 565 pixel is a single u16, so
    // the read is cut down to one. The swapped flag set on the source must then disappear at the
    // SWAP_BYTES op.
    l->ops[0].rw.elems = 1;
    append(l.get(), swap_op(PXS_PIXEL_U16));
    append(l.get(), pack_op(PXS_OP_UNPACK, PXS_PIXEL_U16, 5, 6, 5, 0));
    append(l.get(), pack_op(PXS_OP_PACK, PXS_PIXEL_U16, 5, 6, 5, 0));
    append(l.get(), rw_op(PXS_OP_WRITE, PXS_PIXEL_U16, 1, true));
    pxs_ops_update_ranges(l.get());
    const PXComps &swap = l->ops[1].comps;
    EXPECT_EQ(PXS_COMP_EXACT, swap.flags[0]);  // swapped toggled off
    EXPECT_TRUE(same_q(q(65535), swap.max[0]));
    const PXComps &u = l->ops[2].comps;
    // The field widths alone decide the maxima: 5 bits give 31 and 6 bits give 63. The fourth
    // field has width 0 and so holds nothing defined.
    EXPECT_TRUE(same_q(q(31), u.max[0]));
    EXPECT_TRUE(same_q(q(63), u.max[1]));
    EXPECT_TRUE(same_q(q(31), u.max[2]));
    EXPECT_TRUE(same_q(q(0), u.min[2]));
    EXPECT_EQ(PXS_COMP_EXACT, u.flags[1]);
    EXPECT_EQ(PXS_COMP_GARBAGE, u.flags[3]);
    EXPECT_EQ(0, u.max[3].den);
    // UNPACK needs component 0 because PACK uses all its fields.
    EXPECT_FALSE(u.unused[0]);
    EXPECT_TRUE(u.unused[1] && u.unused[2] && u.unused[3]);
    const PXComps &p = l->ops[3].comps;
    // PACK gathers its fields into component 0, and the other components are garbage from there
    // on. Its inputs 0 to 2 are needed because their fields have a width.
    EXPECT_EQ(PXS_COMP_EXACT, p.flags[0]);
    EXPECT_EQ(PXS_COMP_GARBAGE, p.flags[1]);
    EXPECT_FALSE(p.unused[0] || p.unused[1] || p.unused[2]);
    EXPECT_TRUE(p.unused[3]);  // no field
}

TEST(PXOpRanges, ClearFlagsAndDitherDropsZero)
{
    ListPtr l = source_list(q(0), q(255));
    // The four constants cover the flag combinations: 0/1 is zero and exact, 7 is exact, 0/3 is
    // zero but not exact because its denominator is not 1, and 5/2 is neither.
    append(l.get(), q4_op(PXS_OP_CLEAR, q(0), q(7), q(0, 3), q(5, 2)));
    PXOp d = dither_offsets(0, -1, -1, -1);
    append(l.get(), d);
    pxs_ops_update_ranges(l.get());
    const PXComps &c = l->ops[1].comps;
    EXPECT_EQ(PXS_COMP_ZERO | PXS_COMP_EXACT, c.flags[0]);
    EXPECT_EQ(PXS_COMP_EXACT, c.flags[1]);
    EXPECT_EQ(PXS_COMP_ZERO, c.flags[2]);
    EXPECT_EQ(0u, c.flags[3]);
    EXPECT_TRUE(same_q(q(7), c.max[1]));
    // Cleared components are not needed from before the clear.
    EXPECT_TRUE(c.unused[0] && c.unused[1] && c.unused[2] && c.unused[3]);
    const PXComps &dc = l->ops[2].comps;
    // Adding 1/2 to a cleared 0 leaves a value that is no longer zero, so the zero flag goes and
    // the maximum becomes 1/2. Component 1 has offset -1 and keeps its 7.
    EXPECT_EQ(PXS_COMP_EXACT, dc.flags[0]);
    EXPECT_EQ(0u, dc.flags[2]);  // not dithered, zero dropped all the same
    EXPECT_TRUE(same_q(q(1, 2), dc.max[0]));
    EXPECT_TRUE(same_q(q(7), dc.max[1]));
}

// Each output row merges the flags of the inputs it really reads, and an input is needed only if a
// row that is used later reads it.
TEST(PXOpRanges, LinearMergesFlagsAndUnusedInputs)
{
    ListPtr l = source_list(q(0), q(255));
    append(l.get(), q4_op(PXS_OP_CLEAR, kNan, kNan, q(0), kNan));
    NXRational m[4][5];
    identity(m);
    m[0][1] = q(1, 2);  // row 0 reads inputs 0 and 1
    m[1][1] = q(0);     // row 1 reads only input 0 ...
    m[1][0] = q(1);
    m[2][2] = q(3);     // ... row 2 input 2 (known zero)
    m[3][3] = q(0);     // row 3 reads nothing
    append(l.get(), linear_op(m));
    append(l.get(), rw_op(PXS_OP_WRITE, PXS_PIXEL_U8, 2, true));
    pxs_ops_update_ranges(l.get());
    const PXComps &c = l->ops[2].comps;
    EXPECT_EQ(0u, c.flags[0]);  // 1/2 coefficient drops exact
    // Row 0 is x + y / 2 with both inputs up to 255, so the maximum is 255 + 255/2 = 765/2.
    EXPECT_TRUE(same_q(q(765, 2), c.max[0]));
    EXPECT_EQ(PXS_COMP_EXACT, c.flags[1]);
    EXPECT_EQ(PXS_COMP_ZERO | PXS_COMP_EXACT, c.flags[2]);
    // A row of zeros yields a constant 0, which is known to be zero and exact whatever its inputs
    // are.
    EXPECT_EQ(PXS_COMP_ZERO | PXS_COMP_EXACT, c.flags[3]);
    EXPECT_TRUE(same_q(q(0), c.max[3]));
    // Only rows 0 and 1 are written: inputs 0 and 1 are used, 2 and 3 not.
    EXPECT_FALSE(c.unused[0] || c.unused[1]);
    EXPECT_TRUE(c.unused[2] && c.unused[3]);
}

TEST(PXOpRanges, SwizzleMovesFlagsAndUnused)
{
    ListPtr l = source_list(q(0), q(255));
    append(l.get(), q4_op(PXS_OP_CLEAR, kNan, kNan, kNan, q(0)));
    // Output i takes input {3, 3, 0, 1}[i], so outputs 0 and 1 both receive the cleared component.
    // The write uses outputs 0 to 2, which read inputs 3, 3 and 0. Input 1 feeds output 3 alone,
    // so it is unused although the swizzle names it.
    append(l.get(), swizzle_op(3, 3, 0, 1));
    append(l.get(), rw_op(PXS_OP_WRITE, PXS_PIXEL_U8, 3, true));
    pxs_ops_update_ranges(l.get());
    const PXComps &s = l->ops[2].comps;
    EXPECT_EQ(PXS_COMP_ZERO | PXS_COMP_EXACT, s.flags[0]);
    EXPECT_EQ(PXS_COMP_EXACT, s.flags[2]);
    EXPECT_TRUE(same_q(q(0), s.max[1]));  // from component 3's clear
    EXPECT_FALSE(s.unused[0] || s.unused[3]);
    EXPECT_TRUE(s.unused[1] && s.unused[2]);
}

// ------------------------------------------------------------ printing

std::string print_list(const PXOpList *l, int level = NX_LOG_DEBUG, int ranges = NX_LOG_TRACE)
{
    // The capture has to exist before the print call, as the text is collected from the log. The
    // two levels are passed separately: one for the op lines and one for the range lines.
    LogCapture log;
    pxs_ops_print(nullptr, level, ranges, l);
    return log.text();
}

TEST(PXOpPrint, EmptyList)
{
    ListPtr l = new_list();
    EXPECT_EQ("  (empty)\n", print_list(l.get()));
}

TEST(PXOpPrint, ReadWriteLinesWithPlaneOrder)
{
    ListPtr l = new_list();
    for (int i = 0; i < 4; i++) {
        l->comps_src.flags[i] = PXS_COMP_EXACT;
        l->comps_src.min[i] = q(0);
        l->comps_src.max[i] = q(255);
    }
    l->order_src[0] = 2;
    l->order_src[1] = 0;
    l->order_src[2] = 1;
    append(l.get(), rw_op(PXS_OP_READ, PXS_PIXEL_U8, 3, false));
    append(l.get(), convert_op(PXS_PIXEL_U8, PXS_PIXEL_F32, false));
    append(l.get(), rw_op(PXS_OP_WRITE, PXS_PIXEL_F32, 3, true));
    pxs_ops_update_ranges(l.get());
    // Left of the arrow stand the inputs, with X for one that nothing needs. Right of it stands
    // the state of the outputs, and an undetermined bound prints as an underscore. The plane order
    // appears as "via" on the read, where it is not the identity, and is absent from the packed
    // write.
    EXPECT_EQ("  [ u8 XXXX -> +++X] PXS_OP_READ         : 3 elem(s) planar >> 0, via {2, 0, 1}\n"
              "    min: {0, 0, 0, _}, max: {255, 255, 255, _}\n"
              "  [ u8 ...X -> +++X] PXS_OP_CONVERT      : u8 -> f32\n"
              "    min: {0, 0, 0, _}, max: {255, 255, 255, _}\n"
              "  [f32 ...X -> +++X] PXS_OP_WRITE        : 3 elem(s) packed >> 0\n"
              "    min: {0, 0, 0, _}, max: {255, 255, 255, _}\n"
              "    (X = unused, z = byteswapped, + = exact, 0 = zero)\n",
              print_list(l.get()));
}

TEST(PXOpPrint, LevelsSeparateRangeLines)
{
    ListPtr l = source_list(q(0), q(255));
    append(l.get(), rw_op(PXS_OP_WRITE, PXS_PIXEL_U8, 4, true));
    pxs_ops_update_ranges(l.get());
    LogCapture log;
    pxs_ops_print(nullptr, NX_LOG_VERBOSE, NX_LOG_TRACE, l.get());
    int ranges = 0, ops = 0;
    for (const LogEntry &e : log.entries()) {
        if (e.text.find("min:") != std::string::npos) {
            EXPECT_EQ(NX_LOG_TRACE, e.level);
            ranges++;
        } else {
            EXPECT_EQ(NX_LOG_VERBOSE, e.level);
            ops++;
        }
    }
    // Both ops have a known range, which gives two range lines. The other level carries the two op
    // lines and the legend, so at least three entries.
    EXPECT_EQ(2, ranges);
    EXPECT_GE(ops, 3);
}

// The source range is left as the allocation made it, so no bound is known and the range line is
// dropped instead of printing four underscores.
TEST(PXOpPrint, NoRangeLineWhenAllUndetermined)
{
    ListPtr l = new_list();
    append(l.get(), rw_op(PXS_OP_READ, PXS_PIXEL_U8, 1, true));
    append(l.get(), rw_op(PXS_OP_WRITE, PXS_PIXEL_U8, 1, true));
    pxs_ops_update_ranges(l.get());
    const std::string text = print_list(l.get());
    EXPECT_EQ(std::string::npos, text.find("min:")) << text;
}

struct PrintCase {
    const char *name;
    PXOp op;
    const char *want;  // the parameter part of the op line
};

// Replaces the mask that belongs to the identity coefficients, so a shape name can be asked for
// without building a matrix that produces it. The printer has to take the name from the stored
// mask.
PXOp mask_op(uint32_t mask)
{
    NXRational m[4][5];
    identity(m);
    PXOp op = linear_op(m);
    op.lin.mask = mask;
    return op;
}

class PXOpPrintParams : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PXOpPrintParams, Line)
{
    const PrintCase &c = GetParam();
    ListPtr l = new_list();
    append(l.get(), c.op);
    const std::string text = print_list(l.get());
    // The first "] " closes the type and state column, whose content the other print tests cover.
    // The slice starts two characters further on and has length newline - at - 1, which keeps the
    // newline in.
    const size_t at = text.find("] ");
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_EQ(c.want, text.substr(at + 2, text.find('\n') - at - 1));
}

// In the op lines an entry with denominator 0 prints as an underscore, -5/0 included. The linear
// case differs from the identity at m[0][0], m[0][4] and m[1][0], and is named col0+off3 although
// only some places of that shape are occupied.
INSTANTIATE_TEST_SUITE_P(
    Cases, PXOpPrintParams,
    ::testing::Values(
        PrintCase{"swap", swap_op(PXS_PIXEL_U16), "PXS_OP_SWAP_BYTES\n"},
        PrintCase{"swizzle", swizzle_op(2, 1, 0, 3), "PXS_OP_SWIZZLE      : 2103\n"},
        PrintCase{"unpack", pack_op(PXS_OP_UNPACK, PXS_PIXEL_U32, 2, 10, 10, 10),
                  "PXS_OP_UNPACK       : {2 10 10 10}\n"},
        PrintCase{"lshift", shift_op(PXS_OP_LSHIFT, 6), "PXS_OP_LSHIFT       : << 6\n"},
        PrintCase{"rshift", shift_op(PXS_OP_RSHIFT, 6), "PXS_OP_RSHIFT       : >> 6\n"},
        PrintCase{"clear", q4_op(PXS_OP_CLEAR, kNan, q(0), q(1, 3), q(255)),
                  "PXS_OP_CLEAR        : {_ 0 1/3 255}\n"},
        PrintCase{"convert_expand", convert_op(PXS_PIXEL_U8, PXS_PIXEL_U16, true),
                  "PXS_OP_CONVERT      : u8 -> u16 (expand)\n"},
        PrintCase{"min", q4_op(PXS_OP_MIN, q(255), q(2001, 2), kNan, q(-5, 0)),
                  "PXS_OP_MIN          : x <= {255 1000.500000 _ _}\n"},
        PrintCase{"max", q4_op(PXS_OP_MAX, q(0), q(0), q(0), q(0)),
                  "PXS_OP_MAX          : {0 0 0 0} <= x\n"},
        PrintCase{"scale", scale_op(q(257)), "PXS_OP_SCALE        : * 257\n"},
        PrintCase{"dither", dither_offsets(0, 3, 2, -1),
                  "PXS_OP_DITHER       : 1x1 matrix + {0 3 2 -1}\n"},
        PrintCase{"linear", linear_row0(q(1, 2), q(16)),
                  "PXS_OP_LINEAR       : col0+off3 [[1/2 0 0 0 16] [1 1 0 0 0] [0 0 1 0 0] "
                  "[0 0 0 1 0]]\n"},
        PrintCase{"invalid", make_op(PXS_OP_INVALID, PXS_PIXEL_NONE), "PXS_OP_INVALID\n"}),
    nxtest::NameFrom<&PrintCase::name>());

struct MaskCase {
    const char *name;
    uint32_t mask;
    const char *want;
};

class PXOpPrintMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(PXOpPrintMask, ShapeName)
{
    const MaskCase &c = GetParam();
    ListPtr l = new_list();
    append(l.get(), mask_op(c.mask));
    const std::string text = print_list(l.get());
    // The colon before the name and the brackets after it make the match exact; without them
    // "matrix4" would also be found in "matrix4+off4".
    EXPECT_NE(std::string::npos, text.find(std::string(": ") + c.want + " [[")) << text;
}

// The mask bits are row * 5 + column. For example 0x5251 has bits 0, 6 and 12, the diagonal of
// three rows, and bits 4, 9 and 14, their offsets. The name is that of a shape covering the mask:
// 0x6 has only columns 1 and 2 of row 0 and is still called dot3.
INSTANTIATE_TEST_SUITE_P(
    Cases, PXOpPrintMask,
    ::testing::Values(MaskCase{"noop", 0x0, "noop"}, MaskCase{"luma", 0x1, "luma"},
                      MaskCase{"alpha", 0x40000, "alpha"}, MaskCase{"dot3", 0x6, "dot3"},
                      MaskCase{"diag3_off3", 0x5251, "diag3+off3"},
                      MaskCase{"diag3_off3_alpha", 0xc5251, "diag3+off3+alpha"},
                      MaskCase{"matrix3", 0x1ce7, "matrix3"},
                      MaskCase{"matrix4", 0x7bdef, "matrix4"},
                      MaskCase{"everything", 0xfffff, "matrix4+off4"}),
    nxtest::NameFrom<&MaskCase::name>());

struct RationalCase {
    const char *name;
    NXRational q;
    const char *want;
};

class PXOpFormatRational : public ::testing::TestWithParam<RationalCase> {};

TEST_P(PXOpFormatRational, Text)
{
    // The text is written to the caller's buffer and the return value is what gets compared.
    char buf[32];
    EXPECT_STREQ(GetParam().want, pxs_format_rational(GetParam().q, buf));
}

// Small fractions keep their form, as -7/2 does, while a large numerator or denominator switches
// to six decimals: 2001/2 becomes 1000.500000 and 1/1024 becomes 0.000977. With denominator 0 only
// the sign of the numerator shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, PXOpFormatRational,
    ::testing::Values(RationalCase{"integer", {3, 1}, "3"}, RationalCase{"third", {1, 3}, "1/3"},
                      RationalCase{"large", {2001, 2}, "1000.500000"},
                      RationalCase{"large_den", {1, 1024}, "0.000977"},
                      RationalCase{"nan", {0, 0}, "nan"}, RationalCase{"inf", {7, 0}, "inf"},
                      RationalCase{"minus_inf", {-5, 0}, "-inf"},
                      RationalCase{"negative", {-7, 2}, "-7/2"}),
    nxtest::NameFrom<&RationalCase::name>());

// The output column of an op shows X where the next op has no use for the component, so the same
// component can look different on neighbouring lines. Here the clear makes components 1 and 2 of
// the read useless, and the three-element write does the same to component 3.
TEST(PXOpPrint, OutputStatesFromNextOpAndOwnForLast)
{
    ListPtr l = source_list(q(0), q(255), PXS_COMP_EXACT | PXS_COMP_SWAPPED);
    append(l.get(), q4_op(PXS_OP_CLEAR, kNan, q(0), q(0, 1), kNan));
    append(l.get(), rw_op(PXS_OP_WRITE, PXS_PIXEL_U8, 3, true));
    pxs_ops_update_ranges(l.get());
    const std::string text = print_list(l.get());
    // READ outputs: component 1 and 2 are cleared next, 3 is not written.
    EXPECT_NE(std::string::npos, text.find("  [ u8 XXXX -> zXXX] PXS_OP_READ")) << text;
    EXPECT_NE(std::string::npos, text.find("  [f32 .XXX -> z00X] PXS_OP_CLEAR")) << text;
    // The last op's outputs use its own unused flags.
    EXPECT_NE(std::string::npos, text.find("  [ u8 ...X -> z00X] PXS_OP_WRITE")) << text;
}

}  // namespace

/*
 * Checks the scaler context from allocation to release, along with the range list the scaler uses
 * for slices of work. Tests that read or set fields hold the context in a Ctx, used like a smart
 * pointer, while the freeing test keeps raw pointers because pxs_free_context takes the pointer's
 * address and nulls it. The format rewriting runs from a table of cases through one parameterised
 * test body. The range list tests need no context and build their lists on the stack.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"
#include "tests/libpxscale/scaler_ctx.h"

namespace {

using pxs_test::Ctx;

TEST(PXScalerContext, ClassAndVersion)
{
    EXPECT_EQ(591205u, pxs_version());
    const NXClass *cls = pxs_get_class();
    ASSERT_NE(nullptr, cls);
    EXPECT_STREQ("PXScaler", cls->class_name);
    EXPECT_EQ(NX_CLASS_CATEGORY_SCALER, cls->category);
    EXPECT_STREQ("pxscaler", cls->item_name(nullptr));
    EXPECT_EQ(int(offsetof(PXScaler, parent)), cls->parent_log_context_offset);

    int rows = 0;
    // The option table ends at an entry whose name is null, so the walk needs no length. The flags
    // are compared for equality, so an extra flag on one option fails as well as a missing one.
    for (const NXOption *o = cls->option; o->name; o++) {
        rows++;
        EXPECT_EQ(NX_OPT_FLAG_VIDEO_PARAM | NX_OPT_FLAG_ENCODING_PARAM, o->flags) << o->name;
    }
    // Adding or removing an option changes this count, so it has to be updated together with the
    // table.
    EXPECT_EQ(52, rows);
}

TEST(PXScalerContext, FreshContextHoldsTheDefaults)
{
    Ctx c(pxs_alloc_context());
    ASSERT_TRUE(c);
    EXPECT_EQ(4u, c->flags);
    EXPECT_EQ(123456.0, c->scaler_params[0]);
    EXPECT_EQ(123456.0, c->scaler_params[1]);
    EXPECT_EQ(1, c->threads);
    EXPECT_EQ(1, c->dither);
    EXPECT_EQ(0, c->alpha_blend);
    EXPECT_EQ(0, c->gamma_flag);
    EXPECT_EQ(16, c->src_w);
    EXPECT_EQ(16, c->src_h);
    EXPECT_EQ(16, c->dst_w);
    EXPECT_EQ(16, c->dst_h);
    EXPECT_EQ(0, c->src_format);
    EXPECT_EQ(0, c->dst_format);
    EXPECT_EQ(0, c->src_range);
    EXPECT_EQ(0, c->dst_range);
    // -513 means that no chroma position was set; pxs_chroma_filter_pos turns it into the centred
    // position, 128.
    EXPECT_EQ(-513, c->src_v_chr_pos);
    EXPECT_EQ(-513, c->src_h_chr_pos);
    EXPECT_EQ(-513, c->dst_v_chr_pos);
    EXPECT_EQ(-513, c->dst_h_chr_pos);
    EXPECT_EQ(1, c->intent);
}

TEST(PXScalerContext, OptionsSetByName)
{
    Ctx c(pxs_alloc_context());
    ASSERT_TRUE(c);
    // Names joined with + are ORed together. The result is compared whole, so no other bit of the
    // default flags may survive.
    EXPECT_EQ(0, nx_opt_set(c.get(), "pxs_flags", "lanczos+accurate_rnd", 0));
    EXPECT_EQ(unsigned(PXS_LANCZOS | PXS_ACCURATE_RND), c->flags);
    EXPECT_EQ(0, nx_opt_set(c.get(), "pxs_dither", "ed", 0));
    EXPECT_EQ(PXS_DITHER_ED, c->dither);
    EXPECT_EQ(0, nx_opt_set(c.get(), "alphablend", "checkerboard", 0));
    EXPECT_EQ(PXS_ALPHA_BLEND_CHECKERBOARD, c->alpha_blend);
    EXPECT_EQ(0, nx_opt_set(c.get(), "dst_format", "nv12", 0));
    EXPECT_EQ(NX_PIX_FMT_NV12, c->dst_format);
    EXPECT_EQ(0, nx_opt_set(c.get(), "threads", "auto", 0));
    EXPECT_EQ(0, c->threads);
    // Values outside an option's range must be refused. Only the sign is checked, so the test does
    // not depend on a particular error code.
    EXPECT_LT(nx_opt_set(c.get(), "src_h_chr_pos", "1025", 0), 0);
    EXPECT_LT(nx_opt_set(c.get(), "srcw", "0", 0), 0);
}

TEST(PXScalerContext, FreeReleasesNestedContexts)
{
    PXScaler *c = pxs_alloc_context();
    ASSERT_NE(nullptr, c);
    // The contexts form a tree: one cascaded child, two slice children, and a grandchild below the
    // second slice. Freeing the root has to recurse through both kinds of link and also release
    // the slice_ctx array, which nothing else here frees.
    c->cascaded_context[1] = pxs_alloc_context();
    c->slice_ctx = static_cast<PXScaler **>(nx_calloc(2, sizeof(PXScaler *)));
    ASSERT_NE(nullptr, c->slice_ctx);
    c->nb_slice_ctx = 2;
    c->slice_ctx[0] = pxs_alloc_context();
    c->slice_ctx[1] = pxs_alloc_context();
    c->slice_ctx[1]->cascaded_context[0] = pxs_alloc_context();
    pxs_free_context(&c);  // ASan reports anything left behind
    EXPECT_EQ(nullptr, c);
    // The pointer is null by now, so this call and the next check that a null context and a null
    // address are both accepted.
    pxs_free_context(&c);
    pxs_free_context(nullptr);
}

struct HandleCase {
    const char *name;
    NXPixelFormat src, dst;
    NXPixelFormat want_src, want_dst;
    // Expected src0_alpha and dst0_alpha. In the table, sources with the unused byte last give 4,
    // destinations with it first give 1, and formats without such a byte give 0.
    int src_marker, dst_marker;
    int src_xyz, dst_xyz;
};

class PXScalerHandleFormats : public ::testing::TestWithParam<HandleCase> {};

TEST_P(PXScalerHandleFormats, RewritesOnceAndStays)
{
    const HandleCase &t = GetParam();
    Ctx c(pxs_alloc_context());
    ASSERT_TRUE(c);
    c->src_format = t.src;
    c->dst_format = t.dst;
    // The second round starts from formats that are already rewritten, for example RGBA instead of
    // RGB0. The markers and XYZ flags must keep what the first round found, since the format alone
    // no longer shows it.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(0, pxs_handle_formats(c.get()));
        EXPECT_EQ(t.want_src, c->src_format);
        EXPECT_EQ(t.want_dst, c->dst_format);
        EXPECT_EQ(t.src_marker, c->src0_alpha);
        EXPECT_EQ(t.dst_marker, c->dst0_alpha);
        EXPECT_EQ(t.src_xyz, c->src_xyz);
        EXPECT_EQ(t.dst_xyz, c->dst_xyz);
    }
    // The gamma tables must exist when either side was XYZ and stay null otherwise.
    EXPECT_EQ(t.src_xyz || t.dst_xyz, c->xyz_in.gamma != nullptr);
}

const HandleCase kHandleCases[] = {
    {"rgb0_to_0bgr", NX_PIX_FMT_RGB0, NX_PIX_FMT_0BGR, NX_PIX_FMT_RGBA, NX_PIX_FMT_ABGR, 4, 1, 0, 0},
    {"bgr0_to_0rgb", NX_PIX_FMT_BGR0, NX_PIX_FMT_0RGB, NX_PIX_FMT_BGRA, NX_PIX_FMT_ARGB, 4, 1, 0, 0},
    {"xyz12be_to_yuv", NX_PIX_FMT_XYZ12BE, NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB48BE, NX_PIX_FMT_YUV420P, 0, 0, 1, 0},
    {"yuv_to_xyz12le", NX_PIX_FMT_YUV420P, NX_PIX_FMT_XYZ12LE, NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB48LE, 0, 0, 0, 1},
    {"plain", NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24, NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, PXScalerHandleFormats, ::testing::ValuesIn(kHandleCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PXScalerRangeList, MergesAndRefusesOverlaps)
{
    PXRangeList r{};
    EXPECT_EQ(0, pxs_range_add(&r, 0, 16));
    EXPECT_EQ(0, pxs_range_add(&r, 32, 16));
    ASSERT_EQ(2u, r.nb_ranges);
    // This fills the gap between [0, 16) and [32, 48) exactly, so all three collapse into [0, 48).
    EXPECT_EQ(0, pxs_range_add(&r, 16, 16));
    ASSERT_EQ(1u, r.nb_ranges);
    EXPECT_EQ(0u, r.ranges[0].start);
    EXPECT_EQ(48u, r.ranges[0].len);

    struct Bad {
        unsigned start, len;
    };
    // The bad ranges lie inside the existing one, run over its end, or cover just its first or
    // last unit. Each refusal must leave the list unchanged.
    for (const Bad b : {Bad{8, 4}, Bad{40, 20}, Bad{0, 1}, Bad{47, 1}}) {
        EXPECT_EQ(NXERROR(EINVAL), pxs_range_add(&r, b.start, b.len)) << b.start << "+" << b.len;
        ASSERT_EQ(1u, r.nb_ranges);
        EXPECT_EQ(48u, r.ranges[0].len);
    }
    // Start + count past 32 bits is refused rather than wrapped.
    EXPECT_EQ(NXERROR(EINVAL), pxs_range_add(&r, 0xFFFFFFF0u, 0x20));
    // This ends at 0xFFFFFFFF, the largest end that fits in 32 bits, whereas a count of 0x20 would
    // end at 0x100000010.
    EXPECT_EQ(0, pxs_range_add(&r, 0xFFFFFFF0u, 0xF));
    EXPECT_EQ(2u, r.nb_ranges);

    // Out of order, merging with the left and the right neighbour.
    PXRangeList s{};
    EXPECT_EQ(0, pxs_range_add(&s, 100, 10));
    EXPECT_EQ(0, pxs_range_add(&s, 50, 10));
    // [60, 100) touches [50, 60) on its left and [100, 110) on its right, so the result starts at
    // 50 with length 60.
    EXPECT_EQ(0, pxs_range_add(&s, 60, 40));
    ASSERT_EQ(1u, s.nb_ranges);
    EXPECT_EQ(50u, s.ranges[0].start);
    EXPECT_EQ(60u, s.ranges[0].len);
    nx_free(r.ranges);
    nx_free(s.ranges);
}

}  // namespace

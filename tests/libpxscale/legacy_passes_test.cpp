// Classic contexts as graph passes: cascades in order, the alpha fill and
// XYZ steps, single-slice error diffusion, slice contexts with the colour
// details, and identical frames whatever the thread count.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libnxutil/mem.h"
#include "libpxscale/graph.h"
#include "tests/libpxscale/frames.h"
#include "tests/libpxscale/scaler_ctx.h"

namespace {

using pxs_test::Ctx;
using pxs_test::Frame;

// Checks how scaling contexts turn into graph passes. Some tests call pxs_add_legacy_passes on an
// empty graph from bare_graph(), others let pxs_scale_frame or pxs_frame_setup build the graph and
// look at graph[0] of the context. Passes are told apart by their run function, gathered by
// runs(), and by the context in priv, fetched by context_of(); the input pointers show the
// chaining. The parameterised test at the end renders the same source at several thread counts and
// compares the frames. Graphs built by hand are released through this deleter, which passes the
// address of its own copy of the pointer.
struct GraphDeleter {
    void operator()(PXGraph *g) const { pxs_graph_free(&g); }
};
using Graph = std::unique_ptr<PXGraph, GraphDeleter>;

// A graph with no passes yet, sliced for `threads` without a pool.
Graph bare_graph(int threads)
{
    // Zeroed memory matters: num_passes must start at 0 and the pointers at null, because just the
    // thread count is set afterwards.
    Graph g(static_cast<PXGraph *>(nx_mallocz(sizeof(PXGraph))));
    g->num_threads = threads;
    return g;
}

// The run functions in pass order, so a test can compare a graph with an expected list by function
// address.
std::vector<PXPassRunFn> runs(const PXGraph *g)
{
    std::vector<PXPassRunFn> v;
    for (int i = 0; i < g->num_passes; i++)
        v.push_back(g->passes[i]->run);
    return v;
}

// The cast is unchecked, so this is right just for passes whose priv is a scaling context.
PXScaler *context_of(const PXPass *p)
{
    return static_cast<PXScaler *>(p->priv);
}

TEST(PXLegacyPasses, CascadedContextsBecomePassesInOrder)
{
    // Alpha blended away before scaling: two cascaded contexts.
    PXScaler *c = pxs_alloc_context();
    c->src_w = 64;
    c->src_h = 48;
    c->dst_w = 32;
    c->dst_h = 24;
    c->src_format = NX_PIX_FMT_YUVA420P;
    c->dst_format = NX_PIX_FMT_YUV420P;
    c->alpha_blend = PXS_ALPHA_BLEND_UNIFORM;
    ASSERT_EQ(0, pxs_init_context(c, nullptr, nullptr));
    ASSERT_TRUE(c->cascaded_context[0]);
    ASSERT_TRUE(c->cascaded_context[1]);
    // The children are noted before the passes are added because c is not touched after that call.
    // It is a raw pointer that the test hands over and does not free itself.
    const PXScaler *first = c->cascaded_context[0], *second = c->cascaded_context[1];

    Graph g = bare_graph(1);
    PXPass *last = nullptr;
    ASSERT_EQ(0, pxs_add_legacy_passes(g.get(), c, nullptr, &last));
    ASSERT_EQ(2, g->num_passes);
    EXPECT_EQ(first, context_of(g->passes[0]));
    EXPECT_EQ(second, context_of(g->passes[1]));
    // Passes are linked by pointer: the second reads what the first one produces, and the last is
    // also the one handed back to the caller.
    EXPECT_EQ(g->passes[0], g->passes[1]->input);
    EXPECT_EQ(g->passes[1], last);
    EXPECT_EQ(32, last->width);
    // The first pass's output became a buffer with a frame of its own.
    EXPECT_TRUE(g->passes[0]->output->frame);
}

// Gamma-correct scaling: into linear light, scaled, back out; three
// contexts and three passes in that order, and the holder freed.
TEST(PXLegacyPasses, GammaCorrectScalingGivesThreePassesInOrder)
{
    Ctx c(pxs_alloc_context());
    c->gamma_flag = 1;
    Frame src = pxs_test::filled_frame(64, 48, NX_PIX_FMT_RGB24, 9);
    Frame dst = pxs_test::tagged_frame(32, 24, NX_PIX_FMT_RGB24);
    ASSERT_EQ(0, pxs_scale_frame(c.get(), dst.get(), src.get()));
    const PXGraph *g = c->graph[0];
    ASSERT_EQ(3, g->num_passes);
    const PXScaler *in = context_of(g->passes[0]), *mid = context_of(g->passes[1]),
                   *out = context_of(g->passes[2]);
    // The widths show where the scaling happens: the first context stays at 64, the middle one
    // goes from 64 to 32, and the last starts at 32 and ends in the destination format.
    EXPECT_EQ(64, in->dst_w);
    EXPECT_EQ(NX_PIX_FMT_RGB24, in->src_format);
    EXPECT_EQ(64, mid->src_w);
    EXPECT_EQ(32, mid->dst_w);
    EXPECT_EQ(32, out->src_w);
    EXPECT_EQ(NX_PIX_FMT_RGB24, out->dst_format);
    EXPECT_EQ(g->passes[0], g->passes[1]->input);
    EXPECT_EQ(g->passes[1], g->passes[2]->input);
}

TEST(PXLegacyPasses, MatrixChangeCascadesThroughRgb)
{
    Ctx c(pxs_alloc_context());
    Frame src = pxs_test::tagged_frame(64, 48, NX_PIX_FMT_YUV420P, NXCOL_SPC_BT709);
    Frame dst = pxs_test::tagged_frame(32, 24, NX_PIX_FMT_YUV420P, NXCOL_SPC_BT470BG);
    ASSERT_EQ(0, pxs_frame_setup(c.get(), dst.get(), src.get()));
    const PXGraph *g = c->graph[0];
    // Just a lower bound, as the number of steps between the two ends is not part of what is
    // tested; the loop below checks that they form one unbroken chain.
    ASSERT_GE(g->num_passes, 2);
    EXPECT_EQ(NX_PIX_FMT_YUV420P, context_of(g->passes[0])->src_format);
    EXPECT_EQ(NX_PIX_FMT_YUV420P, context_of(g->passes[g->num_passes - 1])->dst_format);
    for (int i = 1; i < g->num_passes; i++)
        EXPECT_EQ(g->passes[i - 1], g->passes[i]->input);
}

// fill tells whether the first pass must be the one that fills alpha.
struct AlphaCase {
    NXPixelFormat dst;
    bool fill;
};

TEST(PXLegacyPasses, PaddingByteBecomesOpaqueAlphaOnlyWhenAlphaIsWritten)
{
    for (const AlphaCase k : {AlphaCase{NX_PIX_FMT_YUVA420P, true},
                              AlphaCase{NX_PIX_FMT_YUV420P, false}}) {
        SCOPED_TRACE(nx_get_pix_fmt_name(k.dst));
        Ctx c(pxs_alloc_context());
        Frame src = pxs_test::filled_frame(32, 16, NX_PIX_FMT_RGB0, 5);
        Frame dst = pxs_test::tagged_frame(32, 16, k.dst);
        ASSERT_EQ(0, pxs_scale_frame(c.get(), dst.get(), src.get()));
        const std::vector<PXPassRunFn> r = runs(c->graph[0]);
        ASSERT_FALSE(r.empty());
        // Comparing two booleans checks both directions: the fill must come first for YUVA420P and
        // must not for YUV420P.
        EXPECT_EQ(k.fill, r[0] == &pxs_pass_fill_alpha);
        if (!k.fill)
            continue;
        // After the fill the padding byte counts as alpha, so the pass output is labelled RGBA
        // instead of RGB0.
        EXPECT_EQ(NX_PIX_FMT_RGBA, c->graph[0]->passes[0]->format);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 32; x++)
                ASSERT_EQ(255, dst->data[3][y * dst->linesize[3] + x]) << x << "," << y;
    }
}

struct XyzCase {
    const char *name;
    NXPixelFormat dst;
    int dst_w;
    std::vector<PXPassRunFn> want;
};

TEST(PXLegacyPasses, XyzPassesWhereSizesOrXyzDiffer)
{
    // Equal sizes with XYZ at both ends need no conversion. A change from 32 to 16 wide puts a
    // step on each side of the scaler, and RGB output needs just the one on the way in.
    const XyzCase cases[] = {
        {"xyz_same_size", NX_PIX_FMT_XYZ12LE, 32, {&pxs_pass_run_unscaled}},
        {"xyz_scaled", NX_PIX_FMT_XYZ12LE, 16,
         {&pxs_pass_xyz_in, &pxs_pass_run_scaled, &pxs_pass_xyz_out}},
        {"xyz_to_rgb", NX_PIX_FMT_RGB48LE, 32, {&pxs_pass_xyz_in, &pxs_pass_run_unscaled}},
    };
    for (const XyzCase &k : cases) {
        SCOPED_TRACE(k.name);
        PXScaler *c = pxs_get_context(32, 16, NX_PIX_FMT_XYZ12LE, k.dst_w, 16, k.dst,
                                      PXS_BICUBIC, nullptr, nullptr, nullptr);
        ASSERT_TRUE(c);
        Graph g = bare_graph(1);
        ASSERT_EQ(0, pxs_add_legacy_passes(g.get(), c, nullptr, nullptr));
        // The whole list is compared, so an extra, missing or reordered pass fails too.
        EXPECT_EQ(k.want, runs(g.get()));
    }
}

TEST(PXLegacyPasses, ErrorDiffusionRunsAsOneSliceAndClearsItsRows)
{
    PXScaler *c = pxs_alloc_context();
    c->src_w = 64;
    c->src_h = 64;
    c->dst_w = 48;
    c->dst_h = 40;
    c->src_format = NX_PIX_FMT_YUV420P;
    c->dst_format = NX_PIX_FMT_RGB565LE;
    c->dither = PXS_DITHER_ED;
    c->flags = PXS_BICUBIC | PXS_BITEXACT;
    ASSERT_EQ(0, pxs_init_context(c, nullptr, nullptr));
    ASSERT_TRUE(c->dither_error[0]);
    // Four threads are asked for, yet one slice of all 40 rows is expected: error diffusion
    // carries errors from one row to the next, so rows cannot be split among threads.
    Graph g = bare_graph(4);
    PXPass *main = nullptr;
    ASSERT_EQ(0, pxs_add_legacy_passes(g.get(), c, nullptr, &main));
    EXPECT_EQ(1, main->num_slices);
    EXPECT_EQ(40, main->slice_h);
    // Fills the error rows with a nonzero value first, or the zeros checked below could simply be
    // left over from allocation. Each row has dst_w + 2 = 50 entries. The context is still valid
    // here because the pass runs it directly.
    for (int32_t *e : c->dither_error)
        for (int x = 0; x < c->dst_w + 2; x++)
            e[x] = 77;
    // An image with a format but no planes is enough, since setup is called on its own and no rows
    // are scaled.
    PXImage none{};
    none.format = NX_PIX_FMT_YUV420P;
    pxs_pass_legacy_setup(&none, &none, main);
    for (int32_t *e : c->dither_error)
        for (int x = 0; x < c->dst_w + 2; x++)
            ASSERT_EQ(0, e[x]);
}

TEST(PXLegacyPasses, SliceContextsCarryTheColourDetails)
{
    Ctx c(pxs_alloc_context());
    c->threads = 4;
    Frame src = pxs_test::tagged_frame(64, 64, NX_PIX_FMT_YUV420P, NXCOL_SPC_BT470BG,
                                       NXCOL_RANGE_JPEG);
    Frame dst = pxs_test::tagged_frame(48, 64, NX_PIX_FMT_RGB24);
    ASSERT_EQ(0, pxs_frame_setup(c.get(), dst.get(), src.get()));
    const PXPass *main = c->graph[0]->passes[c->graph[0]->num_passes - 1];
    // One slice for each of the four threads, and below one context for each slice, all pointing
    // back to the main one.
    ASSERT_EQ(4, main->num_slices);
    const PXScaler *m = context_of(main);
    ASSERT_EQ(4, m->nb_slice_ctx);
    const int *want = pxs_get_coefficients(NXCOL_SPC_BT470BG);
    for (int i = 0; i < 4; i++) {
        const PXScaler *s = m->slice_ctx[i];
        EXPECT_EQ(m, s->parent);
        for (int k = 0; k < 4; k++) {
            // The source table is checked against the published BT470BG coefficients, not just the
            // parent, so a parent holding wrong values would fail as well.
            EXPECT_EQ(want[k], s->src_colorspace_table[k]);
            EXPECT_EQ(m->dst_colorspace_table[k], s->dst_colorspace_table[k]);
        }
        // The full-range tag on the source frame must arrive as 1.
        EXPECT_EQ(1, s->src_range);
        EXPECT_EQ(m->brightness, s->brightness);
        EXPECT_EQ(m->contrast, s->contrast);
        EXPECT_EQ(m->saturation, s->saturation);
        EXPECT_EQ(0, memcmp(m->yuv2rgb.table_g_by_v, s->yuv2rgb.table_g_by_v,
                            sizeof(s->yuv2rgb.table_g_by_v)));
    }
}

// Every kind of pass gives the same frame on 1, 4 and 8 threads.
struct ThreadCase {
    const char *name;
    int sw, sh;
    NXPixelFormat sf;
    NXColorSpace smatrix;
    int dw, dh;
    NXPixelFormat df;
    NXColorSpace dmatrix;
    PXPassRunFn expect;  // one pass the graph must hold
    // Defaulted so that a case names it just when the primaries have to change.
    NXColorPrimaries dst_prim = NXCOL_PRI_BT709;
};

class PXGraphThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(PXGraphThreads, SameFrameOn1_4_8)
{
    const ThreadCase &k = GetParam();
    Frame src = pxs_test::filled_frame(k.sw, k.sh, k.sf, 11);
    src->colorspace = k.smatrix;
    // Stays empty until the first round, so the frame made on one thread becomes the reference for
    // 4 and 8.
    Frame ref;
    for (int threads : {1, 4, 8}) {
        SCOPED_TRACE(threads);
        // A new context each round makes the graph get built for this thread count instead of
        // being reused.
        Ctx c(pxs_alloc_context());
        c->threads = threads;
        Frame dst = pxs_test::tagged_frame(k.dw, k.dh, k.df, k.dmatrix);
        dst->color_primaries = k.dst_prim;
        ASSERT_EQ(0, pxs_scale_frame(c.get(), dst.get(), src.get()));
        const std::vector<PXPassRunFn> r = runs(c->graph[0]);
        // Without this a case could pass while its frames went through some other kind of pass.
        EXPECT_NE(r.end(), std::find(r.begin(), r.end(), k.expect));
        if (threads > 1) {
            // At least one pass must be split into several slices; otherwise equal frames would
            // say nothing about threading. The other passes may still run as one slice.
            int most = 0;
            for (int i = 0; i < c->graph[0]->num_passes; i++)
                most = std::max(most, c->graph[0]->passes[i]->num_slices);
            EXPECT_GT(most, 1) << "slices run in parallel";
        }
        if (!ref)
            ref = std::move(dst);
        else
            EXPECT_TRUE(pxs_test::same_pixels(ref.get(), dst.get()));
    }
}

// Each case differs from a plain scale in the one property that brings in its pass. For example,
// the xyz case must change size, since at equal size no pxs_pass_xyz_out would be added, and
// colour_lookup alone sets the destination primaries.
const ThreadCase kThreadCases[] = {
    {"copy", 96, 80, NX_PIX_FMT_YUV420P, NXCOL_SPC_BT709, 96, 80, NX_PIX_FMT_YUV420P,
     NXCOL_SPC_BT709, &pxs_pass_copy},
    {"scaled", 96, 80, NX_PIX_FMT_YUV420P, NXCOL_SPC_BT709, 72, 58, NX_PIX_FMT_YUV420P,
     NXCOL_SPC_BT709, &pxs_pass_run_scaled},
    {"scaled_to_rgb", 96, 80, NX_PIX_FMT_YUV420P, NXCOL_SPC_BT709, 100, 90, NX_PIX_FMT_BGRA,
     NXCOL_SPC_BT709, &pxs_pass_run_scaled},
    {"unscaled", 96, 80, NX_PIX_FMT_YUV420P, NXCOL_SPC_BT709, 96, 80, NX_PIX_FMT_NV12,
     NXCOL_SPC_BT709, &pxs_pass_run_unscaled},
    {"alpha_fill", 96, 80, NX_PIX_FMT_RGB0, NXCOL_SPC_BT709, 64, 40, NX_PIX_FMT_YUVA420P,
     NXCOL_SPC_BT709, &pxs_pass_fill_alpha},
    {"xyz", 96, 80, NX_PIX_FMT_XYZ12LE, NXCOL_SPC_BT709, 64, 40, NX_PIX_FMT_XYZ12LE,
     NXCOL_SPC_BT709, &pxs_pass_xyz_out},
    {"matrix_cascade", 96, 80, NX_PIX_FMT_YUV420P, NXCOL_SPC_BT709, 64, 40, NX_PIX_FMT_YUV420P,
     NXCOL_SPC_BT470BG, &pxs_pass_run_scaled},
    {"colour_lookup", 96, 80, NX_PIX_FMT_YUV420P, NXCOL_SPC_BT709, 64, 40, NX_PIX_FMT_YUV420P,
     NXCOL_SPC_BT2020_NCL, &pxs_pass_lut_run, NXCOL_PRI_BT2020},
    {"gray_source", 96, 80, NX_PIX_FMT_GRAY, NXCOL_SPC_BT709, 64, 40, NX_PIX_FMT_YUV420P,
     NXCOL_SPC_BT709, &pxs_pass_run_scaled},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, PXGraphThreads, ::testing::ValuesIn(kThreadCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

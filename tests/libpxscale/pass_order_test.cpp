// The order of the scaler's two passes: the vertical-first kernels beside
// their portable twins at every CPU level, the vertical-first loop at each
// level beside the portable one and across slice threads, and the cost's
// choice (horizontal-first output unchanged where it keeps that order).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libnxutil/frame.h"
#include "libpxscale/x86/scale_x86.h"
#include "tests/libpxscale/frames.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/check_dsp.h"

namespace {

using pxs_test::Picture;

// The vertical-first slots as the set-up fills them for banks of `taps`
// taps in the wide kernels' block layout; the twin of the horizontal
// member that writes samples is the portable 14-to-8 scaler.
void setup_slots(PXScaler *t, int taps)
{
    t->hfilter_luma_size = t->hfilter_chroma_size = taps;
    t->hscale_block16 = 1;
    t->vfirst_rows = pxs_vscale_rows_8;
    t->vfirst_rows8 = pxs_vscale_rows_8_to_8;
    t->vfirst_hscale_luma = t->vfirst_hscale_chroma = pxs_hscale_14_to_15;
    t->vfirst_hscale8_luma = t->vfirst_hscale8_chroma = pxs_hscale_14_to_8;
    pxs_init_vertical_first_x86(t);
}

// n rows of w random bytes, each with its own guards.
struct Rows {
    std::vector<check_dsp::Plane<uint8_t>> rows;
    std::vector<const uint8_t *> ptr;
    Rows(check_dsp::Rng &rng, int n, int w)
    {
        for (int k = 0; k < n; k++) {
            rows.emplace_back(w);
            rng.fill(rows.back().data(), size_t(w));
            // Runs of the extremes, where sums clip.
            if (k % 3 == 0)
                memset(rows.back().data(), rng.range(0, 1) ? 255 : 0, size_t(std::min(w, 20)));
        }
        for (auto &r : rows)
            ptr.push_back(r.data());
    }
};

// Vertical coefficients: a filter of 12-bit weights summing to 4096 with
// negative lobes, or (`wild`) any weights the sums can hold.
std::vector<int16_t> vcoeffs(check_dsp::Rng &rng, int n, bool wild)
{
    std::vector<int16_t> c(static_cast<size_t>(n));
    int left = 4096;
    for (int k = 0; k < n; k++) {
        c[size_t(k)] = int16_t(wild ? rng.range(-8192, 8191) : rng.range(-600, 1800));
        left -= c[size_t(k)];
    }
    if (!wild)
        c[size_t(n / 2)] = int16_t(c[size_t(n / 2)] + std::clamp(left, -8000, 8000));
    return c;
}

const int kWidths[] = {1, 7, 8, 15, 16, 17, 31, 32, 33, 100, 1921};

TEST(PXScalePassOrder, VerticalRowsMatchPortable)
{
    check_dsp::Rng rng;
    int checked = 0;
    for (int n : {1, 2, 3, 4, 6, 10, 17}) {
        checked += check_dsp::check_slot<PXScaler>(
            "vfirst_rows", [&](PXScaler *t, int) { setup_slots(t, 4); }, &PXScaler::vfirst_rows,
            {0}, [&](auto ref, auto fn, const check_dsp::Case &) {
                for (int w : kWidths)
                    for (bool wild : {false, true})
                        for (int form : {0, 1}) {
                            SCOPED_TRACE("taps " + std::to_string(n) + " w " + std::to_string(w) +
                                         (wild ? " wild" : "") + (form ? " 15-bit" : " 14-bit"));
                            const int shift = form ? 5 : 6, max = form ? 32767 : 16383;
                            Rows r(rng, n, w);
                            const std::vector<int16_t> c = vcoeffs(rng, n, wild);
                            check_dsp::Plane<int16_t> want(w), got(w);
                            ref(want.data(), w, r.ptr.data(), c.data(), n, shift, max);
                            fn(got.data(), w, r.ptr.data(), c.data(), n, shift, max);
                            EXPECT_TRUE(check_dsp::same(want.data(), got.data(), size_t(w)));
                            EXPECT_TRUE(got.guards_intact());
                        }
            });
    }
    EXPECT_GT(checked, 0);
}

TEST(PXScalePassOrder, VerticalRowsToBytesMatchPortable)
{
    check_dsp::Rng rng;
    int checked = 0;
    for (int n : {1, 2, 3, 4, 6, 10, 17}) {
        checked += check_dsp::check_slot<PXScaler>(
            "vfirst_rows8", [&](PXScaler *t, int) { setup_slots(t, 4); }, &PXScaler::vfirst_rows8,
            {0}, [&](auto ref, auto fn, const check_dsp::Case &) {
                for (int w : kWidths)
                    for (bool wild : {false, true}) {
                        SCOPED_TRACE("taps " + std::to_string(n) + " w " + std::to_string(w) +
                                     (wild ? " wild" : ""));
                        Rows r(rng, n, w);
                        const std::vector<int16_t> c = vcoeffs(rng, n, wild);
                        check_dsp::Plane<uint8_t> want(w), got(w);
                        ref(want.data(), w, r.ptr.data(), c.data(), n);
                        fn(got.data(), w, r.ptr.data(), c.data(), n);
                        EXPECT_TRUE(check_dsp::same(want.data(), got.data(), size_t(w)));
                        EXPECT_TRUE(got.guards_intact());
                    }
            });
    }
    EXPECT_GT(checked, 0);
}

// A horizontal bank of w outputs (and the three spare rows) over a source
// of src_w samples in the plain layout, and the same bank in the block
// layout the wide kernels read.
struct Bank {
    std::vector<int16_t> coef, block_coef;
    std::vector<int32_t> pos, block_pos;
};

Bank random_bank(check_dsp::Rng &rng, int w, int taps, int src_w)
{
    Bank b;
    b.coef.resize(size_t(w + 3) * size_t(taps));
    b.pos.resize(size_t(w + 3));
    // Weights the 32-bit sums of 14-bit samples hold at every tap count.
    const int lo = taps > 16 ? -1024 : -2048, hi = taps > 16 ? 4096 : 6144;
    for (int i = 0; i < w + 3; i++) {
        const int j = std::min(i, w - 1);
        b.pos[size_t(i)] = std::clamp(int(int64_t(j) * (src_w - taps) / std::max(1, w - 1)) +
                                          rng.range(-2, 2), 0, src_w - taps);
        for (int k = 0; k < taps; k++)
            b.coef[size_t(i) * size_t(taps) + size_t(k)] = int16_t(rng.range(lo, hi));
    }
    b.block_coef = b.coef;
    b.block_pos = b.pos;
    auto layout = std::make_unique<PXScaler>();
    layout->hscale_block16 = 1;
    layout->src_component_bits = layout->dst_component_bits = 8;
    EXPECT_EQ(0, pxs_shuffle_filter_coefficients(layout.get(), b.block_pos.data(), taps,
                                                 b.block_coef.data(), w));
    return b;
}

TEST(PXScalePassOrder, HorizontalLinesToBytesMatchPortable)
{
    check_dsp::Rng rng;
    int checked = 0;
    for (int taps : {4, 8, 12, 16, 20, 24}) {
        checked += check_dsp::check_slot<PXScaler>(
            "vfirst_hscale8_luma", [&](PXScaler *t, int) { setup_slots(t, taps); },
            &PXScaler::vfirst_hscale8_luma, {0}, [&](auto ref, auto fn, const check_dsp::Case &cs) {
                const int src_w = 400;
                for (int w : {1, 5, 15, 16, 17, 33, 64, 203, 266}) {
                    SCOPED_TRACE("taps " + std::to_string(taps) + " w " + std::to_string(w));
                    std::vector<int16_t> src(size_t(src_w) + 16);
                    for (int16_t &v : src)
                        v = int16_t(rng.range(0, 16383));
                    for (int x = 0; x < 24; x++)
                        src[size_t(rng.range(0, src_w - 1))] = rng.range(0, 1) ? 16383 : 0;
                    Bank b;
                    {
                        check_dsp::ScopedCpuFlags force(cs.level->flags);
                        b = random_bank(rng, w, taps, src_w);
                    }
                    check_dsp::Plane<uint8_t> want(w), got(w);
                    ref(want.data(), w, src.data(), b.coef.data(), b.pos.data(), taps);
                    fn(got.data(), w, src.data(), b.block_coef.data(), b.block_pos.data(), taps);
                    EXPECT_TRUE(check_dsp::same(want.data(), got.data(), size_t(w)));
                    EXPECT_TRUE(got.guards_intact());
                }
            });
    }
    // The one member is the AVX2 one.
    if (!checked)
        GTEST_SKIP() << "no member of the slot runs on this CPU";
}

// ------------------------------------------------------------ the loop

struct Geometry {
    const char *name;
    int sw, sh, dw, dh;
    NXPixelFormat fmt;
    int flags;
};

void PrintTo(const Geometry &g, std::ostream *os)
{
    *os << g.name;
}

const Geometry kGeometries[] = {
    {"bilinear_720p", 1920, 1080, 1280, 720, NX_PIX_FMT_YUV420P, PXS_BILINEAR},
    {"bicubic_720p", 1920, 1080, 1280, 720, NX_PIX_FMT_YUV420P, PXS_BICUBIC},
    {"lanczos_720p", 1920, 1080, 1280, 720, NX_PIX_FMT_YUV420P, PXS_LANCZOS},
    {"bicubic_height_only", 1920, 1080, 1920, 720, NX_PIX_FMT_YUV420P, PXS_BICUBIC},
    {"bilinear_flat", 1920, 1080, 1280, 136, NX_PIX_FMT_YUV420P, PXS_BILINEAR},
    {"area_flat", 1920, 1080, 960, 136, NX_PIX_FMT_YUV420P, PXS_AREA},
    {"odd_422", 333, 241, 150, 77, NX_PIX_FMT_YUV422P, PXS_BICUBIC},
    {"gray_up", 97, 50, 203, 131, NX_PIX_FMT_GRAY, PXS_LANCZOS},
    {"444_point", 64, 64, 40, 31, NX_PIX_FMT_YUV444P, PXS_POINT},
};

// The picture scaled with the order forced (1 horizontal-first, 2
// vertical-first) at the CPU flags in force; whether the context took the
// vertical-first order.
bool scale_in_order(const Geometry &g, int order, const Picture &in_pic, Picture &out)
{
    Picture in = in_pic;
    pxs_pass_order_forced = order;
    pxs_test::Ctx c = pxs_test::get_ctx(g.sw, g.sh, g.fmt, g.dw, g.dh, g.fmt, g.flags);
    pxs_pass_order_forced = 0;
    EXPECT_TRUE(c);
    if (!c)
        return false;
    EXPECT_EQ(g.dh, pxs_test::scale_whole(c.get(), in, out));
    return c->vfirst != 0;
}

class PXScalePassOrderLoop : public ::testing::TestWithParam<Geometry> {};

TEST_P(PXScalePassOrderLoop, EveryCpuLevelMatchesPortable)
{
    const Geometry &g = GetParam();
    Picture in(g.sw, g.sh, g.fmt);
    in.fill(7);
    Picture want(g.dw, g.dh, g.fmt);
    {
        check_dsp::ScopedCpuFlags portable(0);
        ASSERT_TRUE(scale_in_order(g, 2, in, want));
    }
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        if (!level.flags)
            continue;
        SCOPED_TRACE(level.name);
        check_dsp::ScopedCpuFlags force(level.flags);
        Picture got(g.dw, g.dh, g.fmt);
        ASSERT_TRUE(scale_in_order(g, 2, in, got));
        EXPECT_TRUE(got == want);
    }
}

// Slice threads run bands of output lines, each on its own context.
TEST_P(PXScalePassOrderLoop, SliceThreadsMatchOneThread)
{
    const Geometry &g = GetParam();
    pxs_test::Frame frames[3] = {pxs_test::tagged_frame(g.sw, g.sh, g.fmt),
                                 pxs_test::tagged_frame(g.dw, g.dh, g.fmt),
                                 pxs_test::tagged_frame(g.dw, g.dh, g.fmt)};
    for (auto &f : frames)
        ASSERT_EQ(0, nx_frame_get_buffer(f.get(), 0));
    Picture in(g.sw, g.sh, g.fmt);
    in.fill(3);
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(g.fmt);
    for (int p = 0; p < (d->nb_components >= 3 ? 3 : 1); p++) {
        const int h = p ? -((-g.sh) >> d->log2_chroma_h) : g.sh;
        for (int y = 0; y < h; y++)
            memcpy(frames[0]->data[p] + ptrdiff_t(y) * frames[0]->linesize[p],
                   in.data(p) + size_t(y) * size_t(in.stride[p]), size_t(in.stride[p]));
    }
    for (int t = 0; t < 2; t++) {
        pxs_test::Ctx c(pxs_alloc_context());
        ASSERT_TRUE(c);
        c->flags = unsigned(g.flags);
        c->threads = t ? 4 : 1;
        pxs_pass_order_forced = 2;
        const int r = pxs_scale_frame(c.get(), frames[1 + t].get(), frames[0].get());
        pxs_pass_order_forced = 0;
        ASSERT_EQ(0, r);
    }
    for (int p = 0; p < (d->nb_components >= 3 ? 3 : 1); p++) {
        const int h = p ? -((-g.dh) >> d->log2_chroma_h) : g.dh;
        const int w = p ? -((-g.dw) >> d->log2_chroma_w) : g.dw;
        for (int y = 0; y < h; y++)
            ASSERT_EQ(0, memcmp(frames[1]->data[p] + ptrdiff_t(y) * frames[1]->linesize[p],
                                frames[2]->data[p] + ptrdiff_t(y) * frames[2]->linesize[p],
                                size_t(w)))
                << "plane " << p << " line " << y;
    }
}

// Where the cost keeps the horizontal-first order the output is what that
// order gives; where it takes the other, what the other gives.
TEST_P(PXScalePassOrderLoop, CostChoiceGivesThatOrdersPicture)
{
    const Geometry &g = GetParam();
    Picture in(g.sw, g.sh, g.fmt);
    in.fill(5);
    Picture chosen(g.dw, g.dh, g.fmt), h_first(g.dw, g.dh, g.fmt), v_first(g.dw, g.dh, g.fmt);
    const bool took_v = scale_in_order(g, 0, in, chosen);
    EXPECT_FALSE(scale_in_order(g, 1, in, h_first));
    EXPECT_TRUE(scale_in_order(g, 2, in, v_first));
    EXPECT_TRUE(chosen == (took_v ? v_first : h_first));
}

// Smooth content with some noise that no filter's lobes take past the
// sample range: the intermediate lines' clipping, which each order applies
// after its own first pass, never bites.
void fill_smooth(Picture &pic)
{
    uint32_t s = 1;
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(pic.fmt);
    for (int c = 0; c < d->nb_components; c++) {
        const int w = c ? -((-pic.w) >> d->log2_chroma_w) : pic.w;
        const int h = c ? -((-pic.h) >> d->log2_chroma_h) : pic.h;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                s = s * 1664525u + 1013904223u;
                const double v = 128 + 90 * std::sin(x / (11.0 + c)) * std::cos(y / 7.0);
                pxs_test::put(pic, c, x, y, int(v) + int(s >> 30));
            }
    }
}

// The two orders round differently: on the portable road they agree within
// one code where no clipping bites (zimg_order_test measures both orders
// against zimg on both roads, steps included).
TEST_P(PXScalePassOrderLoop, OrdersAgreeWithinOneCode)
{
    const Geometry &g = GetParam();
    check_dsp::ScopedCpuFlags portable(0);
    Picture in(g.sw, g.sh, g.fmt);
    fill_smooth(in);
    Picture h_first(g.dw, g.dh, g.fmt), v_first(g.dw, g.dh, g.fmt);
    ASSERT_FALSE(scale_in_order(g, 1, in, h_first));
    ASSERT_TRUE(scale_in_order(g, 2, in, v_first));
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(g.fmt);
    int max_diff = 0;
    for (int c = 0; c < d->nb_components; c++) {
        const int w = c ? -((-g.dw) >> d->log2_chroma_w) : g.dw;
        const int h = c ? -((-g.dh) >> d->log2_chroma_h) : g.dh;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                max_diff = std::max(max_diff, std::abs(pxs_test::sample(h_first, c, x, y) -
                                                       pxs_test::sample(v_first, c, x, y)));
    }
    RecordProperty("max_diff", max_diff);
    EXPECT_LE(max_diff, 1);
}

INSTANTIATE_TEST_SUITE_P(Geometries, PXScalePassOrderLoop, ::testing::ValuesIn(kGeometries),
                         [](const auto &info) { return std::string(info.param.name); });

bool cost_takes_vertical_first(int sw, int sh, int dw, int dh, int flags)
{
    pxs_test::Ctx c = pxs_test::get_ctx(sw, sh, NX_PIX_FMT_YUV420P, dw, dh, NX_PIX_FMT_YUV420P,
                                        flags);
    return c && c->vfirst;
}

bool wide_cpu()
{
    const int f = nx_get_cpu_flags();
    return (f & (NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_AVXSLOW | NX_CPU_FLAG_SPLIT256)) ==
           NX_CPU_FLAG_AVX2;
}

// The figures measured here (frame_bench's hfirst_ms and vfirst_ms): the
// horizontal-first order is the cheaper for 1080p to 720p with every
// filter, the height-only resize and scaling up; vertical-first wins where
// the height falls much further than the width.
TEST(PXScalePassOrder, CostKeepsHorizontalFirstWhereItIsCheaper)
{
    for (int flags : {PXS_BILINEAR, PXS_BICUBIC, PXS_LANCZOS}) {
        SCOPED_TRACE(flags);
        EXPECT_FALSE(cost_takes_vertical_first(1920, 1080, 1280, 720, flags));
        EXPECT_FALSE(cost_takes_vertical_first(1920, 1080, 1920, 720, flags));
        EXPECT_FALSE(cost_takes_vertical_first(1280, 720, 1920, 1080, flags));
        EXPECT_FALSE(cost_takes_vertical_first(640, 360, 1920, 1080, flags));
    }
    // A point filter's vertical taps skip most rows: the other order
    // scales only the rows they read.
    EXPECT_FALSE(cost_takes_vertical_first(1920, 1080, 160, 90, PXS_POINT));
    EXPECT_FALSE(cost_takes_vertical_first(1920, 1080, 1280, 270, PXS_POINT));
    if (!wide_cpu())
        GTEST_SKIP() << "the weights are the wide kernels'; this CPU keeps one order";
    // Measured here at 0.70 and 0.40 of the horizontal-first time.
    EXPECT_TRUE(cost_takes_vertical_first(1920, 1080, 1280, 136, PXS_BILINEAR));
    EXPECT_TRUE(cost_takes_vertical_first(1920, 1080, 960, 136, PXS_AREA));
}

// The flags that ask for the classic rounding, a range change between the
// passes and formats the loop does not serve keep horizontal-first even
// when asked for the other order.
TEST(PXScalePassOrder, VerticalFirstOnlyWhereItServes)
{
    struct Row {
        NXPixelFormat sf, df;
        int flags;
    };
    const Row rows[] = {
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, PXS_BILINEAR | PXS_ACCURATE_RND},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, PXS_BILINEAR | PXS_BITEXACT},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, PXS_FAST_BILINEAR},
        {NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P10LE, PXS_BILINEAR},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV12, PXS_BILINEAR},
        {NX_PIX_FMT_NV12, NX_PIX_FMT_YUV420P, PXS_BILINEAR},
        {NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUVA420P, PXS_BILINEAR},
        {NX_PIX_FMT_YUVJ420P, NX_PIX_FMT_YUV420P, PXS_BILINEAR},
        {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB24, PXS_BILINEAR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(nx_get_pix_fmt_name(r.sf)) + " -> " +
                     nx_get_pix_fmt_name(r.df) + " flags " + std::to_string(r.flags));
        pxs_pass_order_forced = 2;
        pxs_test::Ctx c = pxs_test::get_ctx(640, 480, r.sf, 320, 120, r.df, r.flags);
        pxs_pass_order_forced = 0;
        ASSERT_TRUE(c);
        EXPECT_FALSE(c->vfirst);
    }
    pxs_pass_order_forced = 2;
    pxs_test::Ctx c = pxs_test::get_ctx(640, 480, NX_PIX_FMT_YUV420P, 320, 120, NX_PIX_FMT_YUV420P,
                                        PXS_BILINEAR);
    pxs_pass_order_forced = 0;
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->vfirst);
}

// A range change set after set-up sits between the passes: such a context
// runs horizontal-first, as it would without the other order.
TEST(PXScalePassOrder, RangeChangeAfterSetUpKeepsHorizontalFirst)
{
    const Geometry g = {"bilinear", 640, 480, 320, 120, NX_PIX_FMT_YUV420P, PXS_BILINEAR};
    Picture in(g.sw, g.sh, g.fmt);
    in.fill(9);
    Picture got[2] = {Picture(g.dw, g.dh, g.fmt), Picture(g.dw, g.dh, g.fmt)};
    for (int order : {1, 2}) {
        pxs_pass_order_forced = order;
        pxs_test::Ctx c = pxs_test::get_ctx(g.sw, g.sh, g.fmt, g.dw, g.dh, g.fmt, g.flags);
        pxs_pass_order_forced = 0;
        ASSERT_TRUE(c);
        const int *coeffs = pxs_get_coefficients(1);
        ASSERT_EQ(0, pxs_set_colorspace_details(c.get(), coeffs, 0, coeffs, 1, 0, 1 << 16, 1 << 16));
        Picture src = in;
        ASSERT_EQ(g.dh, pxs_test::scale_whole(c.get(), src, got[order - 1]));
    }
    EXPECT_TRUE(got[0] == got[1]);
}

}  // namespace

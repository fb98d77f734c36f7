// Context initialisation and the line chain it builds.
#include <gtest/gtest.h>

#include "libnxutil/opt.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/log_capture.h"
#include "tests/support/check_dsp.h"

namespace {

using pxs_test::Ctx;
using pxs_test::get_ctx;
using pxs_test::Picture;

// Neither body ever runs: the reader test only counts slices and stages after rebuilding the
// chain, and no picture is scaled. The chain set-up merely has to find non-null planar readers, so
// empty functions of the right signature are enough.
void dummy_planar(uint8_t *, const uint8_t *[4], int, const int32_t *, void *) {}
void dummy_planar_chroma(uint8_t *, uint8_t *, const uint8_t *[4], int, const int32_t *, void *) {}

TEST(PXInit, PlanarYuvWithoutReadersHasThreeSlicesAndFourStages)
{
    Ctx c = get_ctx(64, 48, NX_PIX_FMT_YUV420P, 32, 24, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(c);
    EXPECT_EQ(3, c->nb_slices);
    EXPECT_EQ(4, c->nb_line_stages);
    // The two ends are running totals, so stage 0 is the luma work, stage 1 the chroma work, and
    // stages 2 and 3 come after both.
    EXPECT_EQ(1, c->luma_stage_end);
    EXPECT_EQ(2, c->chroma_stage_end);
}

TEST(PXInit, LumaAndChromaReadersGiveFourSlicesAndSixStages)
{
    Ctx c = get_ctx(64, 48, NX_PIX_FMT_YUV420P, 32, 24, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(c);
    c->planar_luma_reader = dummy_planar;
    c->planar_chroma_reader = dummy_planar_chroma;
    // get_ctx has already built a chain without these readers. Free it and build again, since the
    // stages are chosen from the pointers present at set-up: the luma and chroma groups each grow
    // from one stage to two, giving ends 2 and 4 and six stages in all.
    pxs_free_line_stages(c.get());
    ASSERT_EQ(0, pxs_init_line_stages(c.get()));
    EXPECT_EQ(4, c->nb_slices);
    EXPECT_EQ(6, c->nb_line_stages);
    EXPECT_EQ(2, c->luma_stage_end);
    EXPECT_EQ(4, c->chroma_stage_end);
}

TEST(PXInit, GrayDestinationHasOneVerticalStage)
{
    Ctx c = get_ctx(64, 48, NX_PIX_FMT_GRAY, 40, 30, NX_PIX_FMT_GRAY);
    ASSERT_TRUE(c);
    EXPECT_EQ(3, c->nb_line_stages);
}

TEST(PXInit, RingHoldsTheVerticalFilterAndFourMore)
{
    struct Case {
        int sh, dh, flags;
    };
    for (const Case k : {Case{1080, 720, PXS_BICUBIC}, Case{360, 1080, PXS_LANCZOS},
                         Case{100, 7, PXS_BILINEAR}, Case{48, 47, PXS_POINT}}) {
        Ctx c = get_ctx(64, k.sh, NX_PIX_FMT_YUV420P, 64, k.dh, NX_PIX_FMT_YUV420P, k.flags);
        ASSERT_TRUE(c) << k.sh << "->" << k.dh;
        // The ring is addressed from the end of the array because the number of slices depends on
        // the readers: it is slices[1] of three and slices[2] of four.
        const PXSlice &ring = c->slices[c->nb_slices - 2];
        EXPECT_GE(ring.plane[0].available_lines, c->vfilter_luma_size + 4);
        EXPECT_GE(ring.plane[1].available_lines, c->vfilter_chroma_size + 4);
        EXPECT_EQ(ring.plane[0].available_lines, ring.plane[3].available_lines);
        EXPECT_EQ(ring.plane[1].available_lines, ring.plane[2].available_lines);
    }
}

TEST(PXInit, SixteenBitDestinationRingIsPrefilledWith32BitMidScale)
{
    Ctx c = get_ctx(64, 48, NX_PIX_FMT_YUV420P, 32, 24, NX_PIX_FMT_YUV420P16LE);
    ASSERT_TRUE(c);
    const PXSlice &ring = c->slices[c->nb_slices - 2];
    // This ring holds 32-bit samples, hence the cast. Mid-scale is 1 << 18 = 262144, half of a
    // 19-bit range. A 32-wide 4:2:0 picture has 16 chroma samples a line, so w[40] shows that the
    // prefill runs on past the visible width.
    const auto *w = reinterpret_cast<const int32_t *>(ring.plane[1].line[0]);
    EXPECT_EQ(1 << 18, w[0]);
    EXPECT_EQ(1 << 18, w[40]);
}

TEST(PXInit, GrayToYuv420pGivesMidScaleChroma)
{
    // The portable writers' arithmetic (the x86 record writers may differ by one).
    check_dsp::ScopedCpuFlags portable(0);
    Ctx c = get_ctx(64, 48, NX_PIX_FMT_GRAY, 32, 24, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(c);
    Picture src(64, 48, NX_PIX_FMT_GRAY), dst(32, 24, NX_PIX_FMT_YUV420P);
    src.fill();
    ASSERT_EQ(24, pxs_test::scale_whole(c.get(), src, dst));
    for (int p : {1, 2})
        for (uint8_t v : dst.plane[p])
            ASSERT_EQ(128, v);
}

TEST(PXInit, SeveralAlgorithmBitsAreRefused)
{
    LogCapture log;
    Ctx c(pxs_alloc_context());
    c->src_w = c->dst_w = 16;
    c->src_h = c->dst_h = 16;
    c->src_format = c->dst_format = NX_PIX_FMT_YUV420P;
    c->flags = PXS_BILINEAR | PXS_BICUBIC;
    EXPECT_EQ(-22, pxs_init_context(c.get(), nullptr, nullptr));
    EXPECT_TRUE(log.contains("Exactly one scaler algorithm must be chosen, got 6\n"));
}

TEST(PXInit, NoAlgorithmBitMeansBicubic)
{
    Ctx c = get_ctx(32, 32, NX_PIX_FMT_YUV420P, 16, 16, NX_PIX_FMT_YUV420P, 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(unsigned(PXS_BICUBIC), c->flags & PXS_ALGORITHM_MASK);
}

TEST(PXInit, InvalidSizesAreRefused)
{
    LogCapture log;
    EXPECT_FALSE(get_ctx(0, 16, NX_PIX_FMT_YUV420P, 16, 16, NX_PIX_FMT_YUV420P));
    EXPECT_TRUE(log.contains("0x16 -> 16x16 is invalid scaling dimension\n"));
}

TEST(PXInit, HugeSizesAreRefusedBeforeAllocation)
{
    EXPECT_FALSE(get_ctx(2147483647, 2, NX_PIX_FMT_YUV420P, 16, 16, NX_PIX_FMT_YUV420P));
    // 65536 x 65536 is 4294967296 samples, at two bytes each; a 32-bit product would wrap to 0 and
    // look harmless, so the limit has to be checked without wrapping.
    EXPECT_FALSE(get_ctx(16, 16, NX_PIX_FMT_YUV420P, 65536, 65536, NX_PIX_FMT_YUV444P16LE));
    // One-line pictures pass the plane checks; their internal lines do not.
    Ctx c(pxs_alloc_context());
    c->src_w = 200000000;
    c->dst_w = 300000000;
    c->src_h = c->dst_h = 1;
    c->src_format = c->dst_format = NX_PIX_FMT_GRAY;
    EXPECT_EQ(-22, pxs_init_context(c.get(), nullptr, nullptr));
}

TEST(PXInit, DeprecatedFullRangeFormatIsRewrittenWithAWarning)
{
    LogCapture log;
    Ctx c = get_ctx(32, 32, NX_PIX_FMT_YUVJ420P, 16, 16, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(c);
    EXPECT_EQ(NX_PIX_FMT_YUV420P, c->src_format);
    EXPECT_EQ(1, c->src_range);
    EXPECT_TRUE(
        log.contains("deprecated pixel format used, make sure you did set range correctly\n"));
}

TEST(PXInit, GraySourceIsFullRangeWithoutAWarning)
{
    LogCapture log;
    Ctx c = get_ctx(32, 32, NX_PIX_FMT_GRAY, 16, 16, NX_PIX_FMT_GRAY);
    ASSERT_TRUE(c);
    EXPECT_EQ(1, c->src_range);
    EXPECT_FALSE(log.contains("deprecated pixel format"));
}

TEST(PXInit, LargeDownscaleCascadesThroughAnIntermediateSize)
{
    Ctx c = get_ctx(4096, 4096, NX_PIX_FMT_YUV420P, 16, 16, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->cascaded_context[0]);
    ASSERT_TRUE(c->cascaded_context[1]);
    // 256 is the geometric mean of 4096 and 16, so both passes shrink by the same 16 to 1.
    EXPECT_EQ(256, c->cascaded_context[0]->dst_w);
    EXPECT_EQ(256, c->cascaded_context[0]->dst_h);
    EXPECT_EQ(NX_PIX_FMT_YUV420P, c->cascaded_context[0]->dst_format);
    EXPECT_EQ(16, c->cascaded_context[1]->dst_w);
}

TEST(PXInit, CascadedContextScalesAWholePicture)
{
    Ctx c = get_ctx(1024, 1024, NX_PIX_FMT_YUV420P, 8, 8, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->cascaded_context[0]);
    Picture src(1024, 1024, NX_PIX_FMT_YUV420P), dst(8, 8, NX_PIX_FMT_YUV420P);
    for (auto &p : src.plane)
        std::fill(p.begin(), p.end(), uint8_t(90));
    EXPECT_EQ(8, pxs_test::scale_whole(c.get(), src, dst));
    for (uint8_t v : dst.plane[0])
        EXPECT_NEAR(90, v, 1);
    // A band of a cascading context has no intermediate picture to go to.
    uint8_t *s[4], *d[4];
    src.pointers(s);
    dst.pointers(d);
    EXPECT_EQ(-22, pxs_scale(c.get(), s, src.stride, 0, 512, d, dst.stride));
}

TEST(PXInit, ErrorDiffusionKeepsOneSliceContext)
{
    LogCapture log;
    Ctx c(pxs_alloc_context());
    c->src_w = c->src_h = 64;
    c->dst_w = c->dst_h = 32;
    c->src_format = c->dst_format = NX_PIX_FMT_YUV420P;
    c->threads = 4;
    // Error diffusion carries each line's rounding error into the next line, so lines cannot be
    // handed to separate threads; the request for four is overridden with a logged note, not an
    // error.
    c->dither = PXS_DITHER_ED;
    ASSERT_EQ(0, pxs_init_context(c.get(), nullptr, nullptr));
    EXPECT_EQ(1, c->nb_slice_ctx);
    EXPECT_TRUE(
        log.contains("Error-diffusion dither is in use, scaling will be single-threaded."));
}

TEST(PXInit, ThreadsMakeOneSliceContextEach)
{
    Ctx c(pxs_alloc_context());
    c->src_w = c->src_h = 64;
    c->dst_w = c->dst_h = 32;
    c->src_format = c->dst_format = NX_PIX_FMT_YUV420P;
    c->threads = 4;
    ASSERT_EQ(0, pxs_init_context(c.get(), nullptr, nullptr));
    EXPECT_EQ(4, c->nb_slice_ctx);
    EXPECT_EQ(c.get(), c->slice_ctx[3]->parent);
}

TEST(PXInit, CachedContextIsKeptWhenTheKeyMatches)
{
    PXScaler *c = pxs_get_cached_context(nullptr, 32, 32, NX_PIX_FMT_YUV420P, 16, 16,
                                         NX_PIX_FMT_YUV420P, PXS_BICUBIC, nullptr, nullptr,
                                         nullptr);
    ASSERT_TRUE(c);
    // src_range is changed after creation, and the next call must still return this very context:
    // the match is on the sizes, formats and flags passed in, not on settings made since.
    c->src_range = 1;
    PXScaler *same = pxs_get_cached_context(c, 32, 32, NX_PIX_FMT_YUV420P, 16, 16,
                                            NX_PIX_FMT_YUV420P, PXS_BICUBIC, nullptr, nullptr,
                                            nullptr);
    EXPECT_EQ(c, same);
    PXScaler *other = pxs_get_cached_context(same, 32, 32, NX_PIX_FMT_YUV420P, 8, 8,
                                             NX_PIX_FMT_YUV420P, PXS_BICUBIC, nullptr, nullptr,
                                             nullptr);
    ASSERT_TRUE(other);
    EXPECT_EQ(8, other->dst_w);
    // Only the newest context is freed. The one passed in as the first argument belongs to
    // pxs_get_cached_context from then on, which returns it or replaces it, so a caller must keep
    // just the returned pointer.
    pxs_free_context(&other);
}

TEST(PXInit, FastBilinearOnNarrowOutputBecomesBilinear)
{
    Ctx c = get_ctx(64, 16, NX_PIX_FMT_YUV420P, 8, 16, NX_PIX_FMT_YUV420P, PXS_FAST_BILINEAR);
    ASSERT_TRUE(c);
    EXPECT_EQ(unsigned(PXS_BILINEAR), c->flags & PXS_ALGORITHM_MASK);
}

}  // namespace

namespace {

// Plain function pointers carry no state of their own, so the counts live here and the test zeroes
// them before scaling.
int g_two_tap_calls, g_x_tap_calls;

void two_tap(PXScaler *, const int16_t *[2], const int16_t *[2], const int16_t *[2],
             const int16_t *[2], uint8_t *, int, int, int, int)
{
    g_two_tap_calls++;
}

void x_tap(PXScaler *, const int16_t *, const int16_t **, int, const int16_t *, const int16_t **,
           const int16_t **, int, const int16_t **, uint8_t *, int, int)
{
    g_x_tap_calls++;
}

// A packed destination whose 2-tap row does not sum to 4096 goes to the
// X-tap writer and says so once per context.
TEST(PXVertical, UnusableTwoTapRowFallsBackOnce)
{
    Ctx c = get_ctx(64, 48, NX_PIX_FMT_YUV420P, 64, 96, NX_PIX_FMT_YUV420P, PXS_BILINEAR);
    ASSERT_TRUE(c);
    ASSERT_EQ(2, c->vfilter_luma_size);
    ASSERT_EQ(2, c->vfilter_chroma_size);
    c->dst_format = NX_PIX_FMT_RGB24;
    c->write_packed_1 = nullptr;
    c->write_packed_2 = two_tap;
    c->write_packed_x = x_tap;
    // The destination format and writers were swapped after initialisation, so the chain must be
    // rebuilt to pick them up. A packed destination needs one writing stage for all components,
    // giving three stages.
    pxs_free_line_stages(c.get());
    ASSERT_EQ(0, pxs_init_line_stages(c.get()));
    ASSERT_EQ(3, c->nb_line_stages);
    for (int row : {0, 2}) {
        // The pair still sums to 4096, as 4196 - 100 does; what sets it apart is one weight below
        // zero and one above 4096. Rows 1 and 3 keep their bilinear weights.
        c->vfilter_luma[2 * row] = 4196;
        c->vfilter_luma[2 * row + 1] = -100;
    }
    Picture src(64, 48, NX_PIX_FMT_YUV420P), dst(64, 96, NX_PIX_FMT_RGB24);
    src.fill();
    g_two_tap_calls = g_x_tap_calls = 0;
    LogCapture log;
    const uint8_t *s[4] = {src.data(0), src.data(1), src.data(2), nullptr};
    uint8_t *d[4] = {dst.data(0), nullptr, nullptr, nullptr};
    for (int band : {0, 2}) {
        // pxs_scale_internal writes from the pointer it is given, so the destination is moved to
        // the band's first line here. Bands 0..1 and 2..3 each hold one altered row and one normal
        // one, which is why both writers are called twice, and the single message shows that the
        // note is remembered across calls.
        uint8_t *db[4] = {d[0] + band * dst.stride[0], nullptr, nullptr, nullptr};
        ASSERT_EQ(2, pxs_scale_internal(c.get(), s, src.stride, 0, 48, db, dst.stride, band, 2));
    }
    EXPECT_EQ(2, g_x_tap_calls);
    EXPECT_EQ(2, g_two_tap_calls);
    int said = 0;
    for (const LogEntry &e : log.entries())
        said += e.text == "Optimized 2 tap filter code cannot be used\n";
    EXPECT_EQ(1, said);
}

}  // namespace

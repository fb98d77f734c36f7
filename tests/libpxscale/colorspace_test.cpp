/*
 * Checks the colour handling of a scaler context: the coefficient tables, the RGB to YUV matrix,
 * the limited and full range converters, and the calls that set and read them. Most tests fill
 * context fields by hand, run one setup call and read back what it derived. That order matters,
 * because multipliers, offsets and function pointers are computed from the fields as they stand at
 * the call. Setting the details can also build a cascade through RGB or pass them on to slice
 * contexts. Several tests plant a value beforehand to see whether a call overwrites it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/log_capture.h"
#include "tests/support/check_dsp.h"

namespace {

using pxs_test::Ctx;
using pxs_test::make_ctx;


TEST(PXColorspace, CoefficientRows)
{
    // The entries are 16.16 fixed point: 104597 / 65536 = 1.596, the BT.601 factor from V to red.
    const int *def = pxs_get_coefficients(5);
    EXPECT_EQ(104597, def[0]);
    EXPECT_EQ(53279, def[3]);
    // Compares pointers and not contents: these ids, the out-of-range -1 included, share the
    // default row.
    EXPECT_EQ(def, pxs_get_coefficients(8));
    EXPECT_EQ(def, pxs_get_coefficients(11));
    EXPECT_EQ(def, pxs_get_coefficients(-1));
    EXPECT_EQ(117489, pxs_get_coefficients(1)[0]);
    EXPECT_EQ(42626, pxs_get_coefficients(10)[3]);
}

TEST(PXColorspace, RgbToYuvCoefficients)
{
    // `want` lists the R, G and B weights of Y, then of U, then of V. The chroma weights cancel to
    // within 1, so greys get neutral chroma. For BT.709 red in luma, 0.2126 x 219/255 x 32768
    // gives 5983.
    struct Case {
        int colorspace;
        int32_t want[9];
    };
    const Case cases[] = {
        {5, {8414, 16519, 3208, -4865, -9528, 14392, 14392, -12061, -2332}},
        // The BT.709 weights x 219/255 (luma) or 224/255 (chroma) x 2^15.
        {1, {5983, 20127, 2032, -3298, -11094, 14392, 14392, -13073, -1320}},
    };
    for (const Case &t : cases) {
        Ctx c = make_ctx(NX_PIX_FMT_RGB24, NX_PIX_FMT_YUV420P);
        pxs_fill_rgb_to_yuv(c.get(), pxs_get_coefficients(t.colorspace));
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(t.want[i], c->rgb_to_yuv_coeffs[i]) << t.colorspace << " " << i;
        // Slot rows: 0 is BY GY - BY ..., 32 is BY GY RY, 24..31 empty.
        const int16_t *s = c->rgb_to_yuv_slots;
        // The slots repeat the coefficients as 16-bit values in rows of eight, so s[row * 8 +
        // lane] addresses one of them.
        EXPECT_EQ(int16_t(t.want[PXS_BY]), s[0]);
        EXPECT_EQ(int16_t(t.want[PXS_GY]), s[1]);
        EXPECT_EQ(0, s[2]);
        EXPECT_EQ(int16_t(t.want[PXS_RV]), s[10 * 8]);
        for (int i = 24 * 8; i < 32 * 8; i++)
            EXPECT_EQ(0, s[i]);
        EXPECT_EQ(int16_t(t.want[PXS_RY]), s[32 * 8 + 2]);
        EXPECT_EQ(int16_t(t.want[PXS_BV]), s[34 * 8]);
    }
}

// One conversion direction at one depth. src_range 0 means limited to full and 1 means full to
// limited; the test gives the destination the opposite range.
struct RangeCase {
    const char *name;
    int bits;
    int src_range;
    uint32_t lum_mul, chr_mul;
    int64_t lum_off, chr_off;
};

class PXRangeConvert : public ::testing::TestWithParam<RangeCase> {};

TEST_P(PXRangeConvert, MultipliersAndOffsets)
{
    // The portable converters; scale_x86_test checks the x86 ones.
    check_dsp::ScopedCpuFlags portable(0);
    const RangeCase &t = GetParam();
    Ctx c = make_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P);
    c->src_range = t.src_range;
    // The ranges have to differ, since equal ranges need no converter.
    c->dst_range = !t.src_range;
    c->dst_component_bits = t.bits;
    // Runs while the CPU flags are cleared, because this call chooses the function pointers
    // compared below.
    pxs_init_range_convert(c.get());
    EXPECT_EQ(t.lum_mul, c->lum_conv_mul);
    EXPECT_EQ(t.lum_off, c->lum_conv_offset);
    if (t.chr_mul) {  // 0: not pinned
        EXPECT_EQ(t.chr_mul, c->chr_conv_mul);
        EXPECT_EQ(t.chr_off, c->chr_conv_offset);
    }
    ASSERT_NE(nullptr, c->luma_convert);
    ASSERT_NE(nullptr, c->chroma_convert);
    // Up to 14 bits the intermediate lines hold 15-bit samples in int16_t. Deeper output uses
    // 19-bit samples in int32_t, which need converters of their own.
    if (t.bits <= 14) {
        EXPECT_EQ(t.src_range ? pxs_luma_range_from_full : pxs_luma_range_to_full,
                  c->luma_convert);
    } else {
        EXPECT_EQ(t.src_range ? pxs_luma_range_from_full_19 : pxs_luma_range_to_full_19,
                  c->luma_convert);
    }
}

// White shows how the first two rows fit together on the 15-bit line, with 14 fraction bits. To
// full: (235 x 128 x 19078 - 39084288) / 16384 = 32640.5, cut to 32640 = 255 x 128. Back: (32640 x
// 14071 + 33561472) / 16384 = 30080.5, cut to 30080 = 235 x 128.
const RangeCase kRanges[] = {
    {"to_full_8", 8, 0, 19078, 18652, -39084288, -38207488},
    {"from_full_8", 8, 1, 14071, 14393, 33561472, 33537152},
    {"to_full_10", 10, 0, 19134, 0, -39195904, 0},
    {"to_full_16", 16, 0, 306429, 0, -10041161728LL, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, PXRangeConvert, ::testing::ValuesIn(kRanges),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PXColorspace, LimitedWhiteBecomesFullWhite)
{
    // 10 bits on the 15-bit line: white 940 x 32 -> 1023 x 32.
    Ctx c = make_ctx(NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P10LE);
    // The source range stays at its limited default, so this alone asks for a conversion to full.
    c->dst_range = 1;
    c->dst_component_bits = 10;
    pxs_init_range_convert(c.get());
    // Lines carry room for a whole step past the width, as the scaler's do.
    int16_t line[16] = {30080};
    // (30080 x 19134 - 39195904) / 16384 = 32736.5, cut to 32736 = 1023 x 32.
    c->luma_convert(line, 1, c->lum_conv_mul, c->lum_conv_offset);
    EXPECT_EQ(32736, line[0]);

    // 16 bits on the 19-bit line: 60160 x 8 -> 65535 x 8.
    c->dst_component_bits = 16;
    // The depth changed, so the multiplier, the offset and the converter must be derived again
    // before the wide line is converted.
    pxs_init_range_convert(c.get());
    int32_t wide[8] = {481280};
    // Both depths share one function type that takes int16_t pointers, so the 32-bit line is
    // passed through a cast. The count is in samples, not in 16-bit units.
    c->luma_convert(reinterpret_cast<int16_t *>(wide), 1, c->lum_conv_mul, c->lum_conv_offset);
    EXPECT_EQ(524280, wide[0]);
}

TEST(PXColorspace, NoConverterWhenNotNeeded)
{
    // Each case has its own reason to need no converter: equal ranges, an RGB destination, a
    // monochrome destination, and a depth of 32 bits.
    struct Case {
        NXPixelFormat dst;
        int src_range, dst_range, bits;
    };
    for (const Case &t : {Case{NX_PIX_FMT_YUV420P, 1, 1, 8}, Case{NX_PIX_FMT_RGB24, 0, 1, 8},
                          Case{NX_PIX_FMT_MONOW, 0, 1, 8}, Case{NX_PIX_FMT_YUV420P, 0, 1, 32}}) {
        Ctx c = make_ctx(NX_PIX_FMT_YUV420P, t.dst);
        c->src_range = t.src_range;
        c->dst_range = t.dst_range;
        c->dst_component_bits = t.bits;
        // A converter left from before must be cleared by the call and not merely left unset.
        c->luma_convert = pxs_luma_range_to_full;
        pxs_init_range_convert(c.get());
        EXPECT_EQ(nullptr, c->luma_convert);
        EXPECT_EQ(nullptr, c->chroma_convert);
    }
}

TEST(PXColorspace, SetAndGetDetails)
{
    Ctx c = make_ctx(NX_PIX_FMT_RGB24, NX_PIX_FMT_YUV420P);
    const int *row = pxs_get_coefficients(5);
    EXPECT_EQ(0, pxs_set_colorspace_details(c.get(), row, 1, pxs_get_coefficients(1), 1, 0,
                                            65536, 65536));
    EXPECT_EQ(0, c->src_range);  // RGB sources have no range
    EXPECT_EQ(1, c->dst_range);
    // The forward matrix comes from the destination's table, BT.709 here, and not from the
    // source's `row`.
    EXPECT_EQ(5983, c->rgb_to_yuv_coeffs[PXS_RY]);
    EXPECT_EQ(24, c->src_bpp);
    // 8 bits of luma, plus two chroma samples of 8 bits shared by four pixels: 8 + 16 / 4 = 12.
    EXPECT_EQ(12, c->dst_bpp);

    // The -1 values make an output that the getter fails to write show up in the checks.
    int *inv = nullptr, *tab = nullptr, sr = -1, dr = -1, b = -1, ct = -1, sat = -1;
    EXPECT_EQ(0, pxs_get_colorspace_details(c.get(), &inv, &sr, &tab, &dr, &b, &ct, &sat));
    EXPECT_EQ(1, sr);  // reported as full
    EXPECT_EQ(1, dr);
    EXPECT_EQ(104597, inv[0]);
    EXPECT_EQ(117489, tab[0]);
    EXPECT_EQ(65536, ct);
    EXPECT_EQ(-1, pxs_get_colorspace_details(nullptr, &inv, &sr, &tab, &dr, &b, &ct, &sat));

    // The same details again change nothing.
    c->rgb_to_yuv_coeffs[0] = 1;
    EXPECT_EQ(0, pxs_set_colorspace_details(c.get(), row, 1, pxs_get_coefficients(1), 1, 0,
                                            65536, 65536));
    EXPECT_EQ(1, c->rgb_to_yuv_coeffs[0]);
}

TEST(PXColorspace, SameDetailsTwiceLeaveConvertersAlone)
{
    // The portable converters; scale_x86_test checks the x86 ones.
    check_dsp::ScopedCpuFlags portable(0);
    Ctx c = make_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P);
    // Set before the first call, because the range converter depends on the depth.
    c->dst_component_bits = 8;
    const int *row = pxs_get_coefficients(5);
    EXPECT_EQ(0, pxs_set_colorspace_details(c.get(), row, 0, row, 1, 0, 65536, 65536));
    EXPECT_EQ(pxs_luma_range_to_full, c->luma_convert);
    // The cleared pointer plays the same part as a planted value: setting the converters up again
    // would fill it in.
    c->luma_convert = nullptr;
    EXPECT_EQ(0, pxs_set_colorspace_details(c.get(), row, 0, row, 1, 0, 65536, 65536));
    EXPECT_EQ(nullptr, c->luma_convert);
}

TEST(PXColorspace, DifferentYuvMatricesCascadeThroughRgb)
{
    // BT.709 limited in, BT.601 limited out, same size: source -> bgr24
    // with the source matrix, bgr24 -> destination with the destination's.
    Ctx k = pxs_test::get_ctx(64, 48, NX_PIX_FMT_YUV420P, 64, 48, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(k);
    // Capturing has to start before the call, since the message is logged while the cascade is
    // being built.
    LogCapture log(NX_LOG_VERBOSE);
    ASSERT_EQ(0, pxs_set_colorspace_details(k.get(), pxs_get_coefficients(1), 0,
                                            pxs_get_coefficients(5), 0, 0, 65536, 65536));
    EXPECT_TRUE(log.contains("YUV color matrix differs for YUV->YUV, using intermediate RGB to convert\n"));
    ASSERT_TRUE(k->cascaded_context[0] && k->cascaded_context[1]);
    EXPECT_EQ(k->cascaded_context[0]->dst_format, NX_PIX_FMT_BGR24);
    EXPECT_EQ(k->cascaded_context[1]->src_format, NX_PIX_FMT_BGR24);

    // A flat colour comes out as the two matrices give it, within rounding
    // of the 8-bit intermediate.
    pxs_test::Picture in(64, 48, NX_PIX_FMT_YUV420P), out(64, 48, NX_PIX_FMT_YUV420P);
    // Worked through: RGB becomes 214, 101, 41 after rounding, and the BT.601 matrix turns that
    // into about Y 125.9, U 84.9 and V 181.9.
    const int y = 120, u = 90, v = 180;
    std::fill(in.plane[0].begin(), in.plane[0].end(), uint8_t(y));
    std::fill(in.plane[1].begin(), in.plane[1].end(), uint8_t(u));
    std::fill(in.plane[2].begin(), in.plane[2].end(), uint8_t(v));
    ASSERT_GE(pxs_test::scale_whole(k.get(), in, out), 0);
    // Rounds and limits the way the 8-bit intermediate does, so the expected values carry the same
    // loss.
    auto clip = [](double x) { return std::min(255.0, std::max(0.0, std::round(x))); };
    const double yy = 1.164383 * (y - 16);
    const double r = clip(yy + 1.792741 * (v - 128));
    const double g = clip(yy - 0.213249 * (u - 128) - 0.532909 * (v - 128));
    const double b = clip(yy + 2.112402 * (u - 128));
    const double want_y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
    const double want_u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
    const double want_v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
    // Samples the middle of the picture. Luma 31, 23 corresponds to chroma 15, 11 at half the
    // size.
    EXPECT_NEAR(pxs_test::sample(out, 0, 31, 23), want_y, 2);
    EXPECT_NEAR(pxs_test::sample(out, 1, 15, 11), want_u, 2);
    EXPECT_NEAR(pxs_test::sample(out, 2, 15, 11), want_v, 2);
    // The same conversion without the matrix change keeps the colour.
    Ctx same = pxs_test::get_ctx(64, 48, NX_PIX_FMT_YUV420P, 64, 48, NX_PIX_FMT_YUV420P);
    // With equal rows on both sides no detour through RGB is needed, so no cascade may appear.
    ASSERT_EQ(0, pxs_set_colorspace_details(same.get(), pxs_get_coefficients(5), 0,
                                            pxs_get_coefficients(5), 0, 0, 65536, 65536));
    EXPECT_EQ(same->cascaded_context[0], nullptr);
}

TEST(PXColorspace, DifferentRowsWithACascadeInPlaceFail)
{
    // The context is put together by hand and never initialised, which is enough for a call that
    // must fail before converting anything.
    Ctx c = make_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P);
    c->src_w = 1920;
    c->src_h = 1080;
    c->dst_w = 1280;
    c->dst_h = 720;
    // With a first cascaded context in place, differing rows fail with -1.
    c->cascaded_context[0] = pxs_alloc_context();
    c->cascaded_context[0]->src_format = NX_PIX_FMT_YUV420P;
    c->cascaded_context[0]->dst_format = NX_PIX_FMT_BGR24;
    c->cascaded_mainindex = 1;
    EXPECT_EQ(-1, pxs_set_colorspace_details(c.get(), pxs_get_coefficients(5), 0,
                                             pxs_get_coefficients(1), 0, 0, 65536, 65536));
}

TEST(PXColorspace, SliceContextsForwardBothWays)
{
    // The portable converters; scale_x86_test checks the x86 ones.
    check_dsp::ScopedCpuFlags portable(0);
    Ctx c = make_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P);
    c->slice_ctx = static_cast<PXScaler **>(nx_calloc(2, sizeof(PXScaler *)));
    c->nb_slice_ctx = 2;
    for (int i = 0; i < 2; i++) {
        c->slice_ctx[i] = pxs_alloc_context();
        // The depth is set on the slice contexts and not on the parent, as each of them picks a
        // converter from its own fields.
        c->slice_ctx[i]->dst_component_bits = 8;
    }
    const int *row = pxs_get_coefficients(5);
    // Brightness 5 differs from the parent's 0, so the check below can tell whether the parent was
    // written.
    EXPECT_EQ(0, pxs_set_colorspace_details(c.get(), row, 1, row, 0, 5, 65536, 65536));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(1, c->slice_ctx[i]->src_range);
        EXPECT_EQ(pxs_luma_range_from_full, c->slice_ctx[i]->luma_convert);
    }
    EXPECT_EQ(0, c->brightness);  // the parent is not touched
    // The value 7 occurs nowhere else, so reading it back shows that the getter asks the first
    // slice context and not the parent, which still holds 0.
    c->slice_ctx[0]->brightness = 7;
    int *inv, *tab, sr, dr, b, ct, sat;
    EXPECT_EQ(0, pxs_get_colorspace_details(c.get(), &inv, &sr, &tab, &dr, &b, &ct, &sat));
    EXPECT_EQ(7, b);
}

// Palette, one-bit and planar RGB formats count as RGB-like. Grey does not, with or without alpha,
// although it has no chroma either.
TEST(PXColorspace, RgbLikeFormats)
{
    EXPECT_TRUE(pxs_is_rgb_like_format(NX_PIX_FMT_RGB24));
    EXPECT_TRUE(pxs_is_rgb_like_format(NX_PIX_FMT_PAL8));
    EXPECT_TRUE(pxs_is_rgb_like_format(NX_PIX_FMT_MONOW));
    EXPECT_TRUE(pxs_is_rgb_like_format(NX_PIX_FMT_GBRP));
    EXPECT_FALSE(pxs_is_rgb_like_format(NX_PIX_FMT_YUV420P));
    EXPECT_FALSE(pxs_is_rgb_like_format(NX_PIX_FMT_GRAY));
    EXPECT_FALSE(pxs_is_rgb_like_format(NX_PIX_FMT_YA16LE));
}

}  // namespace

// The colour lookup against zimg: linear BT.709 RGB to linear BT.2020 RGB
// under the relative intent, where every colour is in gamut and the mapping
// is the plain primaries conversion; on the lookup itself and through the
// frame entry on tagged rgb48le frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "libnxutil/mem.h"
#include "libnxutil/pixfmt.h"
#include "libpxscale/lut3d.h"
#include "libpxscale/pxscale.h"
#include "tests/libpxscale/colour_props.h"
#include "tests/libpxscale/frames.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_gamut.h"

namespace {

// Thirty-two steps on three channels make 32768 colours, which fill a 1024x32 picture exactly.
// zimg converts the sweep as three 16-bit planes and our side converts the same sweep as packed
// pixels, once through the lookup directly and once through frames. Both results then meet in
// worst_against_zimg(), which relies on pixel i being the same colour on both sides.
constexpr int kSteps = 32;
constexpr int kW = kSteps * kSteps, kH = kSteps;  // one pixel per sweep point

// Runs zimg once on three planes of 16-bit samples.
using zimg_gamut::Planes;

// A graph that failed to build is not run; either failure comes back as false.
bool zimg_convert(const Planes &in, Planes &out)
{
    zimg_gamut::LinearBt709ToBt2020 z(kW, kH, ZIMG_CPU_NONE);
    return z.ok() && z.run(in, out);
}

// The sweep: every (r, g, b) of 32 steps per channel, red fastest.
uint16_t sweep(size_t i, int k)
{
    // Point 2085 = 2 * 1024 + 1 * 32 + 5 gives red step 5, green step 1 and blue step 2.
    const int step = int(k == 0 ? i % kSteps : k == 1 ? i / kSteps % kSteps : i / (kSteps * kSteps));
    // Reaches both ends of the range: step 0 gives 0, step 1 gives 2114 and step 31 gives 65535.
    // The largest product, 31 * 65535, fits in int.
    return uint16_t(step * 65535 / (kSteps - 1));
}

// Largest absolute difference over R, G and B, in 16-bit codes. The stride is in bytes, and with 8
// bytes per pixel the fourth component is stepped over without being compared.
int worst_against_zimg(const Planes &want, const uint8_t *got, int stride, int bytes_per_pixel)
{
    int worst = 0;
    for (size_t i = 0; i < size_t(kW) * kH; i++) {
        // Point 1025 is row 1, column 1.
        const uint8_t *px = got + (i / kW) * size_t(stride) + (i % kW) * size_t(bytes_per_pixel);
        // Samples are joined from bytes, low byte first, so neither host byte order nor alignment
        // matters: 0x34, 0x12 reads as 0x1234.
        for (int k = 0; k < 3; k++)
            worst = std::max(worst, std::abs((px[2 * k] | px[2 * k + 1] << 8) - int(want.p[k][i])));
    }
    return worst;
}

// The caller allocates `want`; its allocation is checked here before zimg writes to it.
bool zimg_sweep(Planes &want)
{
    Planes planes(kW, kH);
    if (!planes.ok() || !want.ok())
        return false;
    for (size_t i = 0; i < size_t(kW) * kH; i++)
        for (int k = 0; k < 3; k++)
            planes.p[k][i] = sweep(i, k);
    return zimg_convert(planes, want);
}

TEST(Lut3DZimg, Bt709ToBt2020LinearRelative)
{
    Planes want(kW, kH);
    ASSERT_TRUE(zimg_sweep(want));
    std::vector<uint8_t> rgba(size_t(kW) * kH * 8), mapped(rgba.size());
    for (size_t i = 0; i < size_t(kW) * kH; i++)
        for (int k = 0; k < 4; k++) {
            // The fourth component is held at full scale; the comparison ignores it.
            const uint16_t v = k < 3 ? sweep(i, k) : 0xffff;
            rgba[8 * i + 2 * k] = uint8_t(v);
            rgba[8 * i + 2 * k + 1] = uint8_t(v >> 8);
        }

    PXLut3D *lut = pxs_lut3d_create();
    ASSERT_NE(nullptr, lut);
    const PXColorMapParams p = pxs_test::map_params(
        pxs_test::colour_props(NXCOL_PRI_BT709, NXCOL_TRC_LINEAR, 0, 203),
        pxs_test::colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_LINEAR, 0, 203),
        PXS_INTENT_RELATIVE_COLORIMETRIC);
    // The table must be built for this pair of formats before it is applied.
    ASSERT_EQ(0, pxs_lut3d_build(lut, NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64LE, &p));
    pxs_lut3d_apply(lut, rgba.data(), kW * 8, mapped.data(), kW * 8, kW, kH);
    // The mapped pixels live in the test's own vector, so the table can go before they are
    // compared.
    pxs_lut3d_destroy(&lut);

    const int worst = worst_against_zimg(want, mapped.data(), kW * 8, 8);
    RecordProperty("max_diff_16bit", worst);
    EXPECT_LE(worst, 3 * 257);  // three codes at 8-bit scale
}

TEST(Lut3DZimg, FrameEntryBt709ToBt2020LinearRelative)
{
    Planes want(kW, kH);
    ASSERT_TRUE(zimg_sweep(want));
    pxs_test::Frame src = pxs_test::tagged_frame(kW, kH, NX_PIX_FMT_RGB48LE, NXCOL_SPC_RGB,
                                                 NXCOL_RANGE_JPEG);
    pxs_test::Frame dst = pxs_test::tagged_frame(kW, kH, NX_PIX_FMT_RGB48LE, NXCOL_SPC_RGB,
                                                 NXCOL_RANGE_JPEG);
    // With the same linear transfer on both sides, the mapping is left to the primaries. The tags
    // must be in place before the scale call, which is given no other colour description than the
    // frames.
    src->color_trc = dst->color_trc = NXCOL_TRC_LINEAR;
    dst->color_primaries = NXCOL_PRI_BT2020;
    // Just the source gets its buffer here, as it is about to be filled; dst's data and linesize
    // are read after the scale call.
    ASSERT_EQ(0, nx_frame_get_buffer(src.get(), 0));
    for (size_t i = 0; i < size_t(kW) * kH; i++)
        for (int k = 0; k < 3; k++) {
            // Rows start at multiples of linesize, which may exceed the 6144 bytes of pixels.
            uint8_t *px = src->data[0] + (i / kW) * size_t(src->linesize[0]) + (i % kW) * 6;
            px[2 * k] = uint8_t(sweep(i, k));
            px[2 * k + 1] = uint8_t(sweep(i, k) >> 8);
        }
    pxs_test::Ctx c(pxs_alloc_context());
    c->intent = PXS_INTENT_RELATIVE_COLORIMETRIC;
    c->threads = 4;
    ASSERT_EQ(0, pxs_scale_frame(c.get(), dst.get(), src.get()));
    const int worst = worst_against_zimg(want, dst->data[0], dst->linesize[0], 6);
    RecordProperty("max_diff_16bit", worst);
    EXPECT_LE(worst, 3 * 257);
}

}  // namespace

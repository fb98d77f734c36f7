// The colour lookup against zimg: linear BT.709 RGB to linear BT.2020 RGB
// under the relative intent, where every colour is in gamut and the mapping
// is the plain primaries conversion; on the lookup itself and through the
// frame entry on tagged rgb48le frames.
#include <gtest/gtest.h>
#include <zimg.h>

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

namespace {

constexpr int kSteps = 32;
constexpr int kW = kSteps * kSteps, kH = kSteps;  // one pixel per sweep point

// Runs zimg once on three planes of 16-bit samples.
// zimg wants aligned planes: the allocator gives 64 bytes.
struct Planes {
    uint16_t *p[3] = {};
    Planes()
    {
        for (uint16_t *&q : p)
            q = static_cast<uint16_t *>(nx_malloc_array(size_t(kW) * kH, 2));
    }
    ~Planes()
    {
        for (uint16_t *&q : p)
            nx_freep(&q);
    }
    Planes(const Planes &) = delete;
    Planes &operator=(const Planes &) = delete;
    bool ok() const { return p[0] && p[1] && p[2]; }
};

bool zimg_convert(const Planes &in, Planes &out)
{
    zimg_image_format sf, df;
    zimg_image_format_default(&sf, ZIMG_API_VERSION);
    zimg_image_format_default(&df, ZIMG_API_VERSION);
    for (zimg_image_format *f : {&sf, &df}) {
        f->width = kW;
        f->height = kH;
        f->pixel_type = ZIMG_PIXEL_WORD;
        f->depth = 16;
        f->color_family = ZIMG_COLOR_RGB;
        f->matrix_coefficients = ZIMG_MATRIX_RGB;
        f->pixel_range = ZIMG_RANGE_FULL;
        f->transfer_characteristics = ZIMG_TRANSFER_LINEAR;
    }
    sf.color_primaries = ZIMG_PRIMARIES_BT709;
    df.color_primaries = ZIMG_PRIMARIES_BT2020;
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.dither_type = ZIMG_DITHER_NONE;
    params.cpu_type = ZIMG_CPU_NONE;
    zimg_filter_graph *graph = zimg_filter_graph_build(&sf, &df, &params);
    if (!graph)
        return false;
    size_t tmp_size = 0;
    zimg_filter_graph_get_tmp_size(graph, &tmp_size);
    void *tmp = nx_malloc(tmp_size ? tmp_size : 64);
    zimg_image_buffer_const ib;
    zimg_image_buffer ob;
    ib.version = ob.version = ZIMG_API_VERSION;
    for (int p = 0; p < 4; p++) {
        ib.plane[p] = {p < 3 ? in.p[p] : nullptr, p < 3 ? ptrdiff_t(2 * kW) : 0,
                       ZIMG_BUFFER_MAX};
        ob.plane[p] = {p < 3 ? out.p[p] : nullptr, p < 3 ? ptrdiff_t(2 * kW) : 0,
                       ZIMG_BUFFER_MAX};
    }
    const bool ok = tmp && zimg_filter_graph_process(graph, &ib, &ob, tmp, nullptr, nullptr,
                                                     nullptr, nullptr) == ZIMG_ERROR_SUCCESS;
    nx_free(tmp);
    zimg_filter_graph_free(graph);
    return ok;
}

// The sweep: every (r, g, b) of 32 steps per channel, red fastest.
uint16_t sweep(size_t i, int k)
{
    const int step = int(k == 0 ? i % kSteps : k == 1 ? i / kSteps % kSteps : i / (kSteps * kSteps));
    return uint16_t(step * 65535 / (kSteps - 1));
}

int worst_against_zimg(const Planes &want, const uint8_t *got, int stride, int bytes_per_pixel)
{
    int worst = 0;
    for (size_t i = 0; i < size_t(kW) * kH; i++) {
        const uint8_t *px = got + (i / kW) * size_t(stride) + (i % kW) * size_t(bytes_per_pixel);
        for (int k = 0; k < 3; k++)
            worst = std::max(worst, std::abs((px[2 * k] | px[2 * k + 1] << 8) - int(want.p[k][i])));
    }
    return worst;
}

bool zimg_sweep(Planes &want)
{
    Planes planes;
    if (!planes.ok() || !want.ok())
        return false;
    for (size_t i = 0; i < size_t(kW) * kH; i++)
        for (int k = 0; k < 3; k++)
            planes.p[k][i] = sweep(i, k);
    return zimg_convert(planes, want);
}

TEST(Lut3DZimg, Bt709ToBt2020LinearRelative)
{
    Planes want;
    ASSERT_TRUE(zimg_sweep(want));
    std::vector<uint8_t> rgba(size_t(kW) * kH * 8), mapped(rgba.size());
    for (size_t i = 0; i < size_t(kW) * kH; i++)
        for (int k = 0; k < 4; k++) {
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
    ASSERT_EQ(0, pxs_lut3d_build(lut, NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64LE, &p));
    pxs_lut3d_apply(lut, rgba.data(), kW * 8, mapped.data(), kW * 8, kW, kH);
    pxs_lut3d_destroy(&lut);

    const int worst = worst_against_zimg(want, mapped.data(), kW * 8, 8);
    RecordProperty("max_diff_16bit", worst);
    EXPECT_LE(worst, 3 * 257);  // three codes at 8-bit scale
}

TEST(Lut3DZimg, FrameEntryBt709ToBt2020LinearRelative)
{
    Planes want;
    ASSERT_TRUE(zimg_sweep(want));
    pxs_test::Frame src = pxs_test::tagged_frame(kW, kH, NX_PIX_FMT_RGB48LE, NXCOL_SPC_RGB,
                                                 NXCOL_RANGE_JPEG);
    pxs_test::Frame dst = pxs_test::tagged_frame(kW, kH, NX_PIX_FMT_RGB48LE, NXCOL_SPC_RGB,
                                                 NXCOL_RANGE_JPEG);
    src->color_trc = dst->color_trc = NXCOL_TRC_LINEAR;
    dst->color_primaries = NXCOL_PRI_BT2020;
    ASSERT_EQ(0, nx_frame_get_buffer(src.get(), 0));
    for (size_t i = 0; i < size_t(kW) * kH; i++)
        for (int k = 0; k < 3; k++) {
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

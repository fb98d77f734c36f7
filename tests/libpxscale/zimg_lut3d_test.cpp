// The colour lookup against zimg: linear BT.709 RGB to linear BT.2020 RGB
// under the relative intent, where every colour is in gamut and the mapping
// is the plain primaries conversion.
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

namespace {

constexpr int kSteps = 32;
constexpr int kW = kSteps * kSteps, kH = kSteps;  // one pixel per sweep point

// Runs zimg once on three planes of 16-bit samples.
bool zimg_convert(const std::vector<uint16_t> (&in)[3], std::vector<uint16_t> (&out)[3])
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
        ib.plane[p] = {p < 3 ? in[p].data() : nullptr, p < 3 ? ptrdiff_t(2 * kW) : 0,
                       ZIMG_BUFFER_MAX};
        ob.plane[p] = {p < 3 ? out[p].data() : nullptr, p < 3 ? ptrdiff_t(2 * kW) : 0,
                       ZIMG_BUFFER_MAX};
    }
    const bool ok = tmp && zimg_filter_graph_process(graph, &ib, &ob, tmp, nullptr, nullptr,
                                                     nullptr, nullptr) == ZIMG_ERROR_SUCCESS;
    nx_free(tmp);
    zimg_filter_graph_free(graph);
    return ok;
}

TEST(Lut3DZimg, Bt709ToBt2020LinearRelative)
{
    std::vector<uint16_t> planes[3], want[3];
    std::vector<uint8_t> rgba(size_t(kW) * kH * 8), mapped(rgba.size());
    for (int k = 0; k < 3; k++) {
        planes[k].resize(size_t(kW) * kH);
        want[k].resize(size_t(kW) * kH);
    }
    for (int b = 0; b < kSteps; b++)
        for (int g = 0; g < kSteps; g++)
            for (int r = 0; r < kSteps; r++) {
                const size_t i = (size_t(b) * kSteps + g) * kSteps + r;
                const uint16_t v[4] = {uint16_t(r * 65535 / (kSteps - 1)),
                                       uint16_t(g * 65535 / (kSteps - 1)),
                                       uint16_t(b * 65535 / (kSteps - 1)), 0xffff};
                for (int k = 0; k < 4; k++) {
                    if (k < 3)
                        planes[k][i] = v[k];
                    rgba[8 * i + 2 * k] = uint8_t(v[k]);
                    rgba[8 * i + 2 * k + 1] = uint8_t(v[k] >> 8);
                }
            }
    ASSERT_TRUE(zimg_convert(planes, want));

    PXLut3D *lut = pxs_lut3d_create();
    ASSERT_NE(nullptr, lut);
    const PXColorMapParams p = pxs_test::map_params(
        pxs_test::colour_props(NXCOL_PRI_BT709, NXCOL_TRC_LINEAR, 0, 203),
        pxs_test::colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_LINEAR, 0, 203),
        PXS_INTENT_RELATIVE_COLORIMETRIC);
    ASSERT_EQ(0, pxs_lut3d_build(lut, NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64LE, &p));
    pxs_lut3d_apply(lut, rgba.data(), kW * 8, mapped.data(), kW * 8, kW, kH);
    pxs_lut3d_destroy(&lut);

    int worst = 0;
    for (size_t i = 0; i < size_t(kW) * kH; i++)
        for (int k = 0; k < 3; k++) {
            const int got = mapped[8 * i + 2 * k] | mapped[8 * i + 2 * k + 1] << 8;
            worst = std::max(worst, std::abs(got - int(want[k][i])));
        }
    // Three codes at 8-bit scale.
    EXPECT_LE(worst, 3 * 257);
    RecordProperty("max_diff_16bit", worst);
}

}  // namespace

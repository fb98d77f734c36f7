// Same-size depth changes between planar and packed RGB (10-bit planes to
// 16-bit packed samples and back) against zimg's portable depth converter.
#include <gtest/gtest.h>

#include <zimg.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/unscaled_rgb.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_picture.h"

namespace {

using pxs_test::Ctx;
using pxs_test::Picture;
using zimg_pic::Image;

constexpr int kW = 960, kH = 540;

// Planes R, G, B of `depth` bits from the shared synthetic picture: edges,
// ramps and noise, with the low bits of deep samples filled too.
Image rgb_image(int depth)
{
    Image img;
    img.depth = depth;
    for (int p = 0; p < 3; p++) {
        const std::vector<uint8_t> v8 = hscale_ref::synthetic_picture(kW, kH, uint32_t(11 + p));
        zimg_pic::Plane pl;
        pl.w = kW;
        pl.h = kH;
        pl.v.resize(v8.size());
        for (size_t i = 0; i < v8.size(); i++)
            pl.v[i] = (v8[i] << (depth - 8)) | int((i * 2654435761u >> 7) & ((1u << (depth - 8)) - 1));
        img.planes.push_back(std::move(pl));
    }
    return img;
}

// The little-endian 16-bit samples of one component, located once.
struct Words {
    uint8_t *base;
    int stride, step;
    uint8_t *at(int x, int y) const { return base + ptrdiff_t(y) * stride + ptrdiff_t(x) * step; }
};

Words words(Picture &pic, int comp)
{
    const NXComponentDescriptor &d = nx_pix_fmt_desc_get(pic.fmt)->comp[comp];
    return {pic.data(d.plane) + d.offset, pic.stride[d.plane], d.step};
}

struct DepthCase {
    const char *name;
    NXPixelFormat src, dst;
    int src_depth, dst_depth;
    PXConvertUnscaledFn converter;
};

const DepthCase kDepthCases[] = {
    {"gbrp10le_to_rgb48le", NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_RGB48LE, 10, 16,
     planar_rgb16_to_rgb16_converter},
    {"rgb48le_to_gbrp10le", NX_PIX_FMT_RGB48LE, NX_PIX_FMT_GBRP10LE, 16, 10,
     rgb16_to_planar_rgb16_converter},
};

class PXZimgDeepRgb : public ::testing::TestWithParam<DepthCase> {};

TEST_P(PXZimgDeepRgb, EverySampleWithinOneCode)
{
    const DepthCase &k = GetParam();
    const Image src = rgb_image(k.src_depth);

    zimg_pic::ZimgPicture zimg(src, k.dst_depth, kW, kH, 0, hscale_ref::kAlgorithms[1], true,
                               true, ZIMG_CPU_NONE, ZIMG_MATRIX_BT709,
                               ZIMG_CHROMA_CENTER, true);
    ASSERT_TRUE(zimg.ok());
    ASSERT_TRUE(zimg.run());
    const Image want = zimg.result();

    Ctx c = pxs_test::get_ctx(kW, kH, k.src, kW, kH, k.dst);
    ASSERT_TRUE(c);
    ASSERT_EQ(k.converter, c->convert_unscaled);
    Picture in(kW, kH, k.src), out(kW, kH, k.dst);
    for (int comp = 0; comp < 3; comp++) {
        const Words w = words(in, comp);
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++)
                nx_wl16(w.at(x, y), uint16_t(src.planes[size_t(comp)].at(x, y)));
    }
    ASSERT_EQ(kH, pxs_test::scale_whole(c.get(), in, out));

    // Bit replication up and truncation down against zimg's rounded
    // scaling by (2^dst - 1) / (2^src - 1); measured 1 both ways.
    int max_diff = 0;
    for (int comp = 0; comp < 3; comp++) {
        const Words w = words(out, comp);
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++)
                max_diff = std::max(max_diff, std::abs(int(nx_rl16(w.at(x, y))) -
                                                       want.planes[size_t(comp)].at(x, y)));
    }
    EXPECT_LE(max_diff, 1);
}

INSTANTIATE_TEST_SUITE_P(Pairs, PXZimgDeepRgb, ::testing::ValuesIn(kDepthCases),
                         [](const ::testing::TestParamInfo<DepthCase> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace

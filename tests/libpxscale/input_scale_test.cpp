// Sources read through the installed readers, scaled as whole pictures: a
// flat colour in gives the flat YUV it stands for, in every path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libnxutil/pixdesc.h"
#include "libpxscale/input_readers.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"

using pxs_test::Ctx;
using pxs_test::get_ctx;
using pxs_test::Picture;

namespace {

struct FlatSource {
    const char *name;
    NXPixelFormat fmt;
    int group_pixels;                 // pixels per repeated group of plane 0
    std::vector<uint8_t> group;       // bytes of one group (plane 0, packed)
    std::vector<std::vector<uint8_t>> planes;  // one sample per plane (planar)
    int y, u, v;                      // expected 8-bit limited-range values
};

void PrintTo(const FlatSource &c, std::ostream *os) { *os << c.name; }

const FlatSource kSources[] = {
    {"rgb24_white", NX_PIX_FMT_RGB24, 1, {255, 255, 255}, {}, 235, 128, 128},
    {"rgb24_red", NX_PIX_FMT_RGB24, 1, {255, 0, 0}, {}, 81, 90, 240},
    {"bgra_red", NX_PIX_FMT_BGRA, 1, {0, 0, 255, 9}, {}, 81, 90, 240},
    {"rgb565le_white", NX_PIX_FMT_RGB565LE, 1, {0xff, 0xff}, {}, 231, 127, 127},
    {"rgb48be_red", NX_PIX_FMT_RGB48BE, 1, {0xff, 0xff, 0, 0, 0, 0}, {}, 82, 90, 240},
    {"x2rgb10le_white", NX_PIX_FMT_X2RGB10LE, 1, {0xff, 0xff, 0xff, 0x3f}, {}, 236, 128, 128},
    {"yuyv422", NX_PIX_FMT_YUYV422, 2, {100, 50, 100, 200}, {}, 100, 50, 200},
    {"uyvy422", NX_PIX_FMT_UYVY422, 2, {50, 100, 200, 100}, {}, 100, 50, 200},
    {"y210le", NX_PIX_FMT_Y210LE, 2, {0x00, 0x64, 0x00, 0x32, 0x00, 0x64, 0x00, 0xc8}, {}, 100, 50, 200},
    {"xv30le", NX_PIX_FMT_XV30LE, 1, {0xc8, 0x40, 0x06, 0x32}, {}, 100, 50, 200},
    {"vuya", NX_PIX_FMT_VUYA, 1, {200, 50, 100, 255}, {}, 100, 50, 200},
    // Gray is full range: 25600 of 65535 is 16 + 100 x 219 / 255 in limited range.
    {"ya16be", NX_PIX_FMT_YA16BE, 1, {0x64, 0x00, 0xff, 0xff}, {}, 102, 128, 128},
    {"gbrp", NX_PIX_FMT_GBRP, 0, {}, {{0}, {0}, {255}}, 81, 90, 240},
    {"gbrp10be", NX_PIX_FMT_GBRP10BE, 0, {}, {{0, 0}, {0, 0}, {0x03, 0xff}}, 82, 90, 240},
    {"p010le", NX_PIX_FMT_P010LE, 0, {}, {{0x00, 0x64}, {0x00, 0x32, 0x00, 0xc8}}, 100, 50, 200},
    {"nv21", NX_PIX_FMT_NV21, 0, {}, {{100}, {200, 50}}, 100, 50, 200},
    {"yuv420p10be", NX_PIX_FMT_YUV420P10BE, 0, {}, {{0x01, 0x90}, {0x00, 0xc8}, {0x03, 0x20}}, 100, 50, 200},
    {"gbrpf32le_red", NX_PIX_FMT_GBRPF32LE, 0, {}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0x80, 0x3f}}, 82, 90, 240},
};

// Fill every line of every plane with the repeated group or sample.
void fill_flat(Picture &pic, const FlatSource &s)
{
    for (int p = 0; p < 4; p++) {
        if (pic.plane[p].empty())
            continue;
        const std::vector<uint8_t> &unit = s.planes.empty() ? s.group : s.planes[size_t(p)];
        for (size_t k = 0; k < pic.plane[p].size(); k++)
            pic.plane[p][k] = unit[(k % size_t(pic.stride[p])) % unit.size()];
    }
}

class PXReadFlat : public ::testing::TestWithParam<FlatSource> {};

TEST_P(PXReadFlat, FlatColourScalesToItsYuv)
{
    const FlatSource &s = GetParam();
    const int sw = 66, sh = 30;
    Picture src(sw, sh, s.fmt);
    fill_flat(src, s);
    for (NXPixelFormat df : {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV444P}) {
        for (int flags : {PXS_BICUBIC, PXS_POINT, PXS_LANCZOS}) {
            Ctx c = get_ctx(sw, sh, s.fmt, 45, 37, df, flags);
            ASSERT_TRUE(c) << nx_get_pix_fmt_name(df);
            Picture dst(45, 37, df);
            ASSERT_EQ(37, pxs_test::scale_whole(c.get(), src, dst));
            const int want[3] = {s.y, s.u, s.v};
            for (int comp = 0; comp < 3; comp++)
                for (int y = 0; y < 37 >> (comp ? nx_pix_fmt_desc_get(df)->log2_chroma_h : 0); y++)
                    for (int x = 0; x < 22; x++)
                        ASSERT_LE(std::abs(pxs_test::sample(dst, comp, x, y) - want[comp]), 1)
                            << nx_get_pix_fmt_name(df) << " flags " << flags << " comp " << comp
                            << " at " << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, PXReadFlat, ::testing::ValuesIn(kSources),
                         [](const auto &info) { return std::string(info.param.name); });

// The four 32-bit RGB byte orders carry the same picture whatever their
// alpha bytes: scaled to 4:2:0 (chroma read at half width, in runs of
// pairs and pair by pair) they give the same planes, at odd sizes and on
// exact-size planes.
TEST(PXReadPackedRgb, ByteOrdersOf32BitSourcesScaleAlike)
{
    struct Order {
        NXPixelFormat fmt;
        int r, g, b, a;  // byte of each component in the pixel
    };
    const Order orders[] = {{NX_PIX_FMT_BGRA, 2, 1, 0, 3}, {NX_PIX_FMT_RGBA, 0, 1, 2, 3},
                            {NX_PIX_FMT_ARGB, 1, 2, 3, 0}, {NX_PIX_FMT_ABGR, 3, 2, 1, 0}};
    const int sizes[][4] = {{131, 33, 45, 17}, {67, 7, 66, 13}, {64, 5, 33, 3}, {1, 1, 2, 3}};
    for (const auto &sz : sizes) {
        Picture ref(sz[0], sz[1], NX_PIX_FMT_RGB24);
        ref.fill(uint32_t(sz[0] * 7 + sz[1]));
        std::vector<Picture> outs;
        for (const Order &o : orders) {
            Picture src(sz[0], sz[1], o.fmt);
            for (int y = 0; y < sz[1]; y++)
                for (int x = 0; x < sz[0]; x++) {
                    const uint8_t *p = ref.data(0) + size_t(y) * size_t(ref.stride[0]) + 3 * size_t(x);
                    uint8_t *q = src.data(0) + size_t(y) * size_t(src.stride[0]) + 4 * size_t(x);
                    q[o.r] = p[0];
                    q[o.g] = p[1];
                    q[o.b] = p[2];
                    q[o.a] = uint8_t(x * 37 + y * 11 + o.fmt);
                }
            Ctx c = get_ctx(sz[0], sz[1], o.fmt, sz[2], sz[3], NX_PIX_FMT_YUV420P, PXS_BICUBIC);
            ASSERT_TRUE(c) << nx_get_pix_fmt_name(o.fmt);
            outs.emplace_back(sz[2], sz[3], NX_PIX_FMT_YUV420P);
            ASSERT_EQ(sz[3], pxs_test::scale_whole(c.get(), src, outs.back()));
        }
        for (size_t k = 1; k < outs.size(); k++)
            EXPECT_TRUE(outs[k] == outs[0]) << nx_get_pix_fmt_name(orders[k].fmt) << " at " << sz[0]
                                            << "x" << sz[1];
    }
}

}  // namespace

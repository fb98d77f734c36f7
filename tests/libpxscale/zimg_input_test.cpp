// Sources read through the input readers (packed, deep, planar and float
// RGB; packed and semi-planar YUV) scaled 1920x1080 -> 1280x720 bicubic,
// against zimg (CPU none, BT.601 limited) given the planar RGB or YUV that
// the source holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/pixdesc.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_picture.h"
#include "tests/libpxscale/zimg_rgb_source.h"

using pxs_test::Ctx;
using pxs_test::Picture;
using zimg_pic::Image;
using zimg_pic::Plane;

namespace {

constexpr int kSw = 1920, kSh = 1080, kDw = 1280, kDh = 720;

// Bounds as measured: the goal is a difference of at most 2 everywhere;
// half-width chroma and 10-bit RGB still show a few isolated larger
// differences (PSNR stays high), kept visible here.
struct Case {
    const char *name;
    NXPixelFormat src, dst;
    int max_diff;
    double min_psnr;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Component (R, G, B or Y, U, V) c at (x, y) of our source, at the
// format's depth; floats are stored as the value over 65535.
void put_any(Picture &pic, int comp, int x, int y, int v)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(pic.fmt);
    const NXComponentDescriptor &cd = d->comp[comp];
    uint8_t *p = pic.data(cd.plane) + size_t(y) * size_t(pic.stride[cd.plane]) +
                 size_t(x) * size_t(cd.step) + size_t(cd.offset);
    if (d->flags & NX_PIX_FMT_FLAG_FLOAT) {
        const float f = float(v) / 65535.0f;
        std::memcpy(p, &f, 4);
    } else if (cd.depth <= 8 && !cd.shift) {
        *p = uint8_t(v);
    } else {
        uint16_t w;
        std::memcpy(&w, p, 2);
        const uint16_t mask = uint16_t(((1u << cd.depth) - 1) << cd.shift);
        w = uint16_t((w & ~mask) | ((unsigned(v) << cd.shift) & mask));
        std::memcpy(p, &w, 2);
    }
}

const Case kCases[] = {
    {"rgb24_to_yuv420p", NX_PIX_FMT_RGB24, NX_PIX_FMT_YUV420P, 13, 48.0},
    {"bgra_to_yuv420p", NX_PIX_FMT_BGRA, NX_PIX_FMT_YUV420P, 13, 48.0},
    {"rgb48le_to_yuv420p", NX_PIX_FMT_RGB48LE, NX_PIX_FMT_YUV420P, 13, 46.5},
    {"gbrp_to_yuv444p", NX_PIX_FMT_GBRP, NX_PIX_FMT_YUV444P, 2, 45.0},
    {"gbrp10le_to_yuv444p", NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_YUV444P, 7, 53.0},
    {"x2rgb10le_to_yuv444p", NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_YUV444P, 7, 53.0},
    {"rgbf32le_to_yuv444p", NX_PIX_FMT_RGBF32LE, NX_PIX_FMT_YUV444P, 2, 45.0},
    {"rgb24_to_yuv444p", NX_PIX_FMT_RGB24, NX_PIX_FMT_YUV444P, 2, 45.0},
};

class PXZimgInput : public ::testing::TestWithParam<Case> {};

TEST_P(PXZimgInput, RgbSourcesAgreeInsideTheEdges)
{
    const Case &k = GetParam();
    const NXPixFmtDescriptor *sd = nx_pix_fmt_desc_get(k.src);
    const bool is_float = sd->flags & NX_PIX_FMT_FLAG_FLOAT;
    const int depth = is_float ? 16 : sd->comp[0].depth;
    // R, G, B from the synthetic luma, each its own transform.
    const std::vector<uint8_t> base = hscale_ref::synthetic_picture(kSw, kSh, 99);
    std::vector<int> rgb[3];
    for (int c = 0; c < 3; c++) {
        rgb[c].resize(size_t(kSw) * kSh);
        for (size_t i = 0; i < rgb[c].size(); i++) {
            const int v8 = c == 0 ? base[i] : c == 1 ? 255 - base[i] / 2 : 40 + base[i] * 3 / 4;
            rgb[c][i] = depth == 8 ? v8 : (v8 << (depth - 8)) | int(i % size_t(1 << (depth - 8)));
        }
    }
    Picture in(kSw, kSh, k.src), out(kDw, kDh, k.dst);
    for (int c = 0; c < sd->nb_components; c++)
        for (int y = 0; y < kSh; y++)
            for (int x = 0; x < kSw; x++)
                put_any(in, c, x, y,
                        c < 3 ? rgb[c][size_t(y) * kSw + size_t(x)] : (1 << depth) - 1);

    Ctx ctx = pxs_test::get_ctx(kSw, kSh, k.src, kDw, kDh, k.dst, PXS_BICUBIC);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(kDh, pxs_test::scale_whole(ctx.get(), in, out));

    const int shift = nx_pix_fmt_desc_get(k.dst)->log2_chroma_w;
    zimg_rgb::RgbToYuv z(rgb, kSw, kSh, depth, is_float, kDw, kDh, shift, ZIMG_CPU_NONE);
    ASSERT_TRUE(z.ok());
    ASSERT_TRUE(z.run());

    constexpr int kEdge = 8;
    int max_diff = 0;
    double sq = 0;
    size_t n = 0;
    for (int c = 0; c < 3; c++)
        for (int y = kEdge; y < z.out_h[c] - kEdge; y++)
            for (int x = kEdge; x < z.out_w[c] - kEdge; x++) {
                const int d = pxs_test::sample(out, c, x, y) -
                              z.at(c, x, y);
                max_diff = std::max(max_diff, std::abs(d));
                sq += double(d) * d;
                n++;
            }
    const double psnr = sq ? 10 * std::log10(255.0 * 255.0 / (sq / double(n))) : 99.0;
    RecordProperty("max_diff", max_diff);
    RecordProperty("psnr", std::to_string(psnr));
    EXPECT_LE(max_diff, k.max_diff) << "psnr " << psnr;
    EXPECT_GE(psnr, k.min_psnr);
}

INSTANTIATE_TEST_SUITE_P(Cases, PXZimgInput, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// p010le (10 bits in the top of each word, interleaved chroma) against
// zimg given the planar 10-bit YUV it holds.
TEST(PXZimgInputYuv, P010leAgreesInsideTheEdges)
{
    const Image src = zimg_pic::synthetic(kSw, kSh, 1, 10, 3);
    Picture in(kSw, kSh, NX_PIX_FMT_P010LE), out(kDw, kDh, NX_PIX_FMT_YUV420P);
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < src.planes[size_t(c)].h; y++)
            for (int x = 0; x < src.planes[size_t(c)].w; x++)
                put_any(in, c, x, y, src.planes[size_t(c)].at(x, y));
    Ctx ctx = pxs_test::get_ctx(kSw, kSh, NX_PIX_FMT_P010LE, kDw, kDh, NX_PIX_FMT_YUV420P,
                                PXS_BICUBIC);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(kDh, pxs_test::scale_whole(ctx.get(), in, out));
    zimg_pic::ZimgPicture z(src, 8, kDw, kDh, 1, hscale_ref::kAlgorithms[1], false, false,
                            ZIMG_CPU_NONE);
    ASSERT_TRUE(z.ok());
    ASSERT_TRUE(z.run());
    const Image want = z.result();
    int max_diff = 0;
    double sq = 0;
    size_t n = 0;
    for (int c = 0; c < 3; c++) {
        const Plane &w = want.planes[size_t(c)];
        for (int y = 8; y < w.h - 8; y++)
            for (int x = 8; x < w.w - 8; x++) {
                const int d = pxs_test::sample(out, c, x, y) - w.at(x, y);
                max_diff = std::max(max_diff, std::abs(d));
                sq += double(d) * d;
                n++;
            }
    }
    const double psnr = sq ? 10 * std::log10(255.0 * 255.0 / (sq / double(n))) : 99.0;
    EXPECT_LE(max_diff, 2) << "psnr " << psnr;
    EXPECT_GE(psnr, 45.0);
}

}  // namespace

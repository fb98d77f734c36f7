// Sources read through the input readers (packed, deep, planar and float
// RGB; packed and semi-planar YUV) scaled 1920x1080 -> 1280x720 bicubic,
// against zimg (CPU none, BT.601 limited) given the planar RGB or YUV that
// the source holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/pixdesc.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_picture.h"
#include "tests/libpxscale/zimg_rgb_source.h"
#include "tests/support/check_dsp.h"

using pxs_test::Ctx;
using pxs_test::Picture;
using zimg_pic::Agreement;
using zimg_pic::agreement;
using zimg_pic::Image;
using zimg_pic::Plane;

namespace {

constexpr int kSw = 1920, kSh = 1080, kDw = 1280, kDh = 720;

// Bounds as measured (the goal is a difference of at most 2 everywhere).
// Packed RGB sources going to 4:2:0 read their chroma at half width by
// default: each chroma element is the mean of pixels 2i and 2i + 1, and
// only then filtered, where zimg filters the full-width chroma. On the
// noise and the dense rings of the picture that box changes chroma by up
// to 13 codes; asked for full-width chroma input the same sources stay
// within 3. Sources deeper than 8 bits are handed to zimg as floats (the
// exact value over 2^depth - 1): zimg's integer path resizes 10-bit RGB
// before its matrix and clips the overshoot there, which moves its own
// result by up to 8 codes from its 8-bit and float results. The deep
// readers scale a d-bit sample as value / 2^(d - 8) on the 8-bit scale (a
// shift), zimg as value x 255 / (2^d - 1): luma sits about 0.4 codes
// higher on average, which bounds the PSNR of those rows near 51-53 dB.
struct Case {
    const char *name;
    NXPixelFormat src, dst;
    int max_diff;
    double min_psnr;
    unsigned flags = 0;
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
    {"rgb24_to_yuv420p_full_chroma_input", NX_PIX_FMT_RGB24, NX_PIX_FMT_YUV420P, 3, 55.0,
     PXS_FULL_CHR_H_INP},
    {"bgra_to_yuv420p_full_chroma_input", NX_PIX_FMT_BGRA, NX_PIX_FMT_YUV420P, 3, 55.0,
     PXS_FULL_CHR_H_INP},
    {"rgb48le_to_yuv420p_full_chroma_input", NX_PIX_FMT_RGB48LE, NX_PIX_FMT_YUV420P, 3, 50.5,
     PXS_FULL_CHR_H_INP},
    {"gbrp_to_yuv444p", NX_PIX_FMT_GBRP, NX_PIX_FMT_YUV444P, 1, 65.0},
    {"gbrp10le_to_yuv444p", NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_YUV444P, 1, 53.0},
    {"gbrp10le_to_yuv420p", NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_YUV420P, 3, 51.0},
    {"x2rgb10le_to_yuv444p", NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_YUV444P, 1, 53.0},
    {"rgbf32le_to_yuv444p", NX_PIX_FMT_RGBF32LE, NX_PIX_FMT_YUV444P, 1, 53.5},
    {"rgb24_to_yuv444p", NX_PIX_FMT_RGB24, NX_PIX_FMT_YUV444P, 1, 65.0},
};

class PXZimgInput : public ::testing::TestWithParam<Case> {};

TEST_P(PXZimgInput, RgbSourcesAgreeInsideTheEdges)
{
    // The filter design against zimg, on the portable road; scale_x86_test holds the x86 road to it.
    check_dsp::ScopedCpuFlags portable(0);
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

    Ctx ctx = pxs_test::get_ctx(kSw, kSh, k.src, kDw, kDh, k.dst, int(PXS_BICUBIC | k.flags));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(kDh, pxs_test::scale_whole(ctx.get(), in, out));

    const int shift = nx_pix_fmt_desc_get(k.dst)->log2_chroma_w;
    const bool as_float = is_float || depth > 8;
    if (!is_float && depth > 8)
        for (std::vector<int> &plane : rgb)
            for (int &v : plane)
                v = int(std::lround(v * 65535.0 / ((1 << depth) - 1)));
    zimg_rgb::RgbToYuv z(rgb, kSw, kSh, depth, as_float, kDw, kDh, shift, ZIMG_CPU_NONE);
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

// Our scaler over `in` into a new picture of format df (bicubic).
Picture scaled(Picture &in, NXPixelFormat df, int dw, int dh)
{
    Picture out(dw, dh, df);
    Ctx ctx = pxs_test::get_ctx(in.w, in.h, NXPixelFormat(in.fmt), dw, dh, df, PXS_BICUBIC);
    EXPECT_TRUE(ctx);
    if (ctx) {
        EXPECT_EQ(dh, pxs_test::scale_whole(ctx.get(), in, out));
    }
    return out;
}

// zimg's result for `src` (8-bit YUV out, limited range unless asked).
Image zimg_result(const Image &src, zimg_pic::Subsampling ss, zimg_pic::Subsampling ds, int dw,
                  int dh, bool full = false)
{
    zimg_pic::ZimgPicture z(src, 8, dw, dh, ss, ds, hscale_ref::kAlgorithms[1], full, full,
                            ZIMG_CPU_NONE);
    EXPECT_TRUE(z.ok() && z.run());
    return z.result();
}

// p010le (10 bits in the top of each word, interleaved chroma) against
// zimg given the planar 10-bit YUV it holds.
TEST(PXZimgInputYuv, P010leAgreesInsideTheEdges)
{
    const Image src = zimg_pic::synthetic(kSw, kSh, 1, 10, 3);
    Picture in(kSw, kSh, NX_PIX_FMT_P010LE);
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < src.planes[size_t(c)].h; y++)
            for (int x = 0; x < src.planes[size_t(c)].w; x++)
                put_any(in, c, x, y, src.planes[size_t(c)].at(x, y));
    Picture out = scaled(in, NX_PIX_FMT_YUV420P, kDw, kDh);
    const Agreement a = agreement(out, zimg_result(src, {1, 1}, {1, 1}, kDw, kDh), 3);
    EXPECT_LE(a.max_diff, 2) << "psnr " << a.psnr;
    EXPECT_GE(a.psnr, 45.0);
}

// yuyv422 (packed 4:2:2) against zimg given the planar 4:2:2 it holds,
// to 4:2:0 and 4:4:4. Measured: within 1 code.
TEST(PXZimgInputYuv, Yuyv422AgreesInsideTheEdges)
{
    const Image src = zimg_pic::synthetic(kSw, kSh, 1, 8, 3, 0);
    Picture in(kSw, kSh, NX_PIX_FMT_YUYV422);
    zimg_pic::fill_from(in, src);
    for (auto [df, sub] : {std::pair{NX_PIX_FMT_YUV420P, zimg_pic::Subsampling{1, 1}},
                           std::pair{NX_PIX_FMT_YUV444P, zimg_pic::Subsampling{0, 0}}}) {
        Picture out = scaled(in, df, kDw, kDh);
        const Agreement a = agreement(out, zimg_result(src, {1, 0}, sub, kDw, kDh), 3);
        EXPECT_LE(a.max_diff, 1) << nx_get_pix_fmt_name(df) << " psnr " << a.psnr;
        EXPECT_GE(a.psnr, 55.0) << nx_get_pix_fmt_name(df);
    }
}

// grayf32le to gray, yuv420p and yuv444p. The float gray source is
// limited-range luma (0.0625 is black); zimg is handed the same samples as
// the 16-bit limited-range words the float reader makes of them (x 65535,
// rounded). YUV outputs keep the range (within 1 code, chroma 128); the
// integer gray formats are full range, so the scaled path expands luma to
// gray, and there the noise of the picture's lower third differs: the
// horizontal pass's overshoot above white, expanded to full range, is
// clipped to the 15-bit line before the vertical pass (zimg keeps it), a
// few hundred pixels up to 15 codes darker, PSNR near 65 dB.
TEST(PXZimgInputYuv, GrayF32leAgreesInsideTheEdges)
{
    // The filter design against zimg, on the portable road; scale_x86_test holds the x86 road to it.
    check_dsp::ScopedCpuFlags portable(0);
    Image src = zimg_pic::synthetic(kSw, kSh, 0, 32, 1);
    Picture in(kSw, kSh, NX_PIX_FMT_GRAYF32LE);
    const Plane &pl = src.planes[0];
    for (int y = 0; y < kSh; y++)
        for (int x = 0; x < kSw; x++) {
            const float f = float(pl.at(x, y)) / 65535.0f;
            std::memcpy(in.data(0) + size_t(y) * size_t(in.stride[0]) + 4 * size_t(x), &f, 4);
        }
    src.depth = 16;
    struct Out {
        NXPixelFormat fmt;
        bool full;
        int max_diff;
        double min_psnr;
    };
    for (const Out &o : {Out{NX_PIX_FMT_GRAY, true, 15, 63.0}, Out{NX_PIX_FMT_YUV420P, false, 1, 60.0},
                         Out{NX_PIX_FMT_YUV444P, false, 1, 60.0}}) {
        SCOPED_TRACE(nx_get_pix_fmt_name(o.fmt));
        Picture out = scaled(in, o.fmt, kDw, kDh);
        zimg_pic::ZimgPicture z(src, 8, kDw, kDh, 0, hscale_ref::kAlgorithms[1], false, o.full,
                                ZIMG_CPU_NONE);
        ASSERT_TRUE(z.ok() && z.run());
        const Agreement a = agreement(out, z.result(), 1);
        EXPECT_LE(a.max_diff, o.max_diff) << "psnr " << a.psnr;
        EXPECT_GE(a.psnr, o.min_psnr);
        if (o.fmt == NX_PIX_FMT_GRAY)
            continue;
        const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(o.fmt);
        int off = 0;
        for (int c = 1; c < 3; c++)
            for (int y = 0; y < kDh >> d->log2_chroma_h; y++)
                for (int x = 0; x < kDw >> d->log2_chroma_w; x++)
                    off += pxs_test::sample(out, c, x, y) != 128;
        EXPECT_EQ(0, off);
    }
}

}  // namespace

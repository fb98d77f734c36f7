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

// zimg graph of a planar RGB source into limited BT.601 YUV of 8 bits.
struct ZimgRgb {
    std::vector<uint8_t> buf[3];
    std::vector<uint8_t> out[3];
    int out_w[3] = {}, out_h[3] = {};
    bool ok = false;

    ZimgRgb(const std::vector<int> rgb[3], int depth, bool is_float, int chroma_shift)
    {
        zimg_image_format sf, df;
        zimg_image_format_default(&sf, ZIMG_API_VERSION);
        zimg_image_format_default(&df, ZIMG_API_VERSION);
        sf.width = kSw, sf.height = kSh, df.width = kDw, df.height = kDh;
        sf.pixel_type = is_float ? ZIMG_PIXEL_FLOAT : depth == 8 ? ZIMG_PIXEL_BYTE : ZIMG_PIXEL_WORD;
        sf.depth = unsigned(is_float ? 32 : depth);
        sf.color_family = ZIMG_COLOR_RGB;
        sf.matrix_coefficients = ZIMG_MATRIX_RGB;
        sf.pixel_range = ZIMG_RANGE_FULL;
        df.pixel_type = ZIMG_PIXEL_BYTE;
        df.depth = 8;
        df.color_family = ZIMG_COLOR_YUV;
        df.matrix_coefficients = ZIMG_MATRIX_BT470_BG;
        df.pixel_range = ZIMG_RANGE_LIMITED;
        df.subsample_w = df.subsample_h = unsigned(chroma_shift);
        df.chroma_location = ZIMG_CHROMA_CENTER;
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        params.resample_filter = params.resample_filter_uv = ZIMG_RESIZE_BICUBIC;
        params.filter_param_a = params.filter_param_a_uv = 0.0;
        params.filter_param_b = params.filter_param_b_uv = 0.6;
        params.dither_type = ZIMG_DITHER_NONE;
        params.cpu_type = ZIMG_CPU_NONE;
        zimg_filter_graph *g = zimg_filter_graph_build(&sf, &df, &params);
        if (!g)
            return;
        size_t tmp = 0;
        zimg_filter_graph_get_tmp_size(g, &tmp);
        std::vector<uint8_t> tmpbuf(tmp + 64);
        void *tmp_aligned = reinterpret_cast<void *>((uintptr_t(tmpbuf.data()) + 63) & ~uintptr_t(63));
        const int sb = is_float ? 4 : depth == 8 ? 1 : 2;
        const ptrdiff_t ss = (ptrdiff_t(kSw) * sb + 63) / 64 * 64;
        zimg_image_buffer_const in{};
        zimg_image_buffer o{};
        in.version = o.version = ZIMG_API_VERSION;
        std::vector<uint8_t> raw_in[3], raw_out[3];
        for (int p = 0; p < 3; p++) {
            raw_in[p].resize(size_t(ss) * kSh + 64);
            uint8_t *base = reinterpret_cast<uint8_t *>((uintptr_t(raw_in[p].data()) + 63) & ~uintptr_t(63));
            for (int y = 0; y < kSh; y++)
                for (int x = 0; x < kSw; x++) {
                    const int v = rgb[p][size_t(y) * kSw + size_t(x)];
                    uint8_t *q = base + y * ss + x * sb;
                    if (is_float) {
                        const float f = float(v) / 65535.0f;
                        std::memcpy(q, &f, 4);
                    } else if (sb == 1) {
                        *q = uint8_t(v);
                    } else {
                        const uint16_t w = uint16_t(v);
                        std::memcpy(q, &w, 2);
                    }
                }
            in.plane[p] = {base, ss, ZIMG_BUFFER_MAX};
            out_w[p] = p ? kDw >> chroma_shift : kDw;
            out_h[p] = p ? kDh >> chroma_shift : kDh;
            const ptrdiff_t ds = (ptrdiff_t(out_w[p]) + 63) / 64 * 64;
            raw_out[p].resize(size_t(ds) * size_t(out_h[p]) + 64);
            uint8_t *ob = reinterpret_cast<uint8_t *>((uintptr_t(raw_out[p].data()) + 63) & ~uintptr_t(63));
            o.plane[p] = {ob, ds, ZIMG_BUFFER_MAX};
        }
        ok = zimg_filter_graph_process(g, &in, &o, tmp_aligned, nullptr, nullptr, nullptr,
                                       nullptr) == ZIMG_ERROR_SUCCESS;
        zimg_filter_graph_free(g);
        for (int p = 0; p < 3 && ok; p++) {
            out[p].resize(size_t(out_w[p]) * size_t(out_h[p]));
            for (int y = 0; y < out_h[p]; y++)
                std::memcpy(out[p].data() + size_t(y) * size_t(out_w[p]),
                            static_cast<uint8_t *>(o.plane[p].data) + y * o.plane[p].stride,
                            size_t(out_w[p]));
        }
    }
};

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
    ZimgRgb z(rgb, depth, is_float, shift);
    ASSERT_TRUE(z.ok);

    constexpr int kEdge = 8;
    int max_diff = 0;
    double sq = 0;
    size_t n = 0;
    for (int c = 0; c < 3; c++)
        for (int y = kEdge; y < z.out_h[c] - kEdge; y++)
            for (int x = kEdge; x < z.out_w[c] - kEdge; x++) {
                const int d = pxs_test::sample(out, c, x, y) -
                              z.out[c][size_t(y) * size_t(z.out_w[c]) + size_t(x)];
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

// Whole pictures from 4:2:0 YUV to RGB outputs through the classic scaler,
// against zimg's portable code: packed and planar RGB at 8, 10 and 16 bits
// and float, with chroma at half width (table-driven writers) and per pixel.
#include <gtest/gtest.h>

#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libnxutil/mem.h"
#include "tests/libpxscale/hscale_reference.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_rgb.h"

namespace {

using pxs_test::Ctx;
using pxs_test::Picture;

constexpr int kSrcW = 1920, kSrcH = 1080, kDstW = 1280, kDstH = 720;

struct Free {
    void operator()(void *p) const { nx_free(p); }
};
using Buf = std::unique_ptr<uint8_t, Free>;

Buf alloc(size_t n)
{
    return Buf(static_cast<uint8_t *>(nx_mallocz((n + 63) / 64 * 64 + 64)));
}

// The source: limited-range yuv420p planes from the shared synthetic luma.
struct Source {
    std::vector<uint8_t> plane[3];
    int w[3], h[3];
};

const Source &source()
{
    static const Source s = [] {
        Source r;
        const std::vector<uint8_t> luma = hscale_ref::synthetic_picture(kSrcW, kSrcH, 7);
        for (int p = 0; p < 3; p++) {
            r.w[p] = p ? kSrcW / 2 : kSrcW;
            r.h[p] = p ? kSrcH / 2 : kSrcH;
            r.plane[p].resize(size_t(r.w[p]) * size_t(r.h[p]));
            for (int y = 0; y < r.h[p]; y++)
                for (int x = 0; x < r.w[p]; x++) {
                    // Luma with the shared edges and noise; smooth chroma
                    // sweeping well into saturated colours.
                    int v;
                    if (p == 0)
                        v = 16 + luma[size_t(y) * kSrcW + size_t(x)] * 219 / 255;
                    else if (p == 1)
                        v = int(std::lround(128 + 100 * std::sin(x / 47.0) * std::cos(y / 31.0)));
                    else
                        v = int(std::lround(128 + 100 * std::cos(x / 59.0 + y / 43.0)));
                    r.plane[p][size_t(y) * size_t(r.w[p]) + size_t(x)] = uint8_t(v);
                }
        }
        return r;
    }();
    return s;
}

// zimg's RGB result, R, G, B planes of doubles in output codes (float
// outputs as 0..1).
struct Rgb {
    std::vector<double> c[3];
    double at(int comp, int x, int y) const { return c[comp][size_t(y) * kDstW + size_t(x)]; }
};

bool zimg_rgb(int colorspace, zimg_pixel_type_e type, int depth, Rgb &out)
{
    const Source &s = source();
    pxs_test::ZimgYuvToRgb zimg(kSrcW, kSrcH, kDstW, kDstH, colorspace, type, depth,
                                ZIMG_CPU_NONE);
    if (!zimg.ok())
        return false;
    Buf outs[3];
    const int bytes = type == ZIMG_PIXEL_BYTE ? 1 : type == ZIMG_PIXEL_WORD ? 2 : 4;
    const ptrdiff_t ostride = (ptrdiff_t(kDstW) * bytes + 63) / 64 * 64;
    std::vector<Buf> ins;
    const uint8_t *in_planes[3];
    uint8_t *out_planes[3];
    ptrdiff_t in_strides[3], out_strides[3];
    for (int p = 0; p < 3; p++) {
        const ptrdiff_t is = (ptrdiff_t(s.w[p]) + 63) / 64 * 64;
        ins.push_back(alloc(size_t(is) * size_t(s.h[p])));
        for (int y = 0; y < s.h[p]; y++)
            memcpy(ins.back().get() + y * is, &s.plane[p][size_t(y) * size_t(s.w[p])],
                   size_t(s.w[p]));
        in_planes[p] = ins.back().get();
        in_strides[p] = is;
        outs[p] = alloc(size_t(ostride) * kDstH);
        out_planes[p] = outs[p].get();
        out_strides[p] = ostride;
    }
    const bool ok = zimg.run(in_planes, in_strides, out_planes, out_strides);
    for (int p = 0; p < 3; p++) {
        out.c[p].resize(size_t(kDstW) * kDstH);
        for (int y = 0; y < kDstH; y++)
            for (int x = 0; x < kDstW; x++) {
                const uint8_t *q = outs[p].get() + y * ostride + x * bytes;
                double v;
                if (bytes == 1) {
                    v = *q;
                } else if (bytes == 2) {
                    uint16_t w;
                    memcpy(&w, q, 2);
                    v = w;
                } else {
                    float f;
                    memcpy(&f, q, 4);
                    // Float output is not clipped; ours is.
                    v = std::clamp(double(f), 0.0, 1.0);
                }
                out.c[p][size_t(y) * kDstW + size_t(x)] = v;
            }
    }
    return ok;
}

// Component comp (0 R, 1 G, 2 B) of pixel (x, y) of our output.
double ours(Picture &pic, int comp, int x, int y)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(pic.fmt);
    const NXComponentDescriptor &cd = d->comp[comp];
    const uint8_t *p = pic.data(cd.plane) + size_t(y) * size_t(pic.stride[cd.plane]) +
                       size_t(x) * size_t(cd.step) + size_t(cd.offset);
    if (d->flags & NX_PIX_FMT_FLAG_FLOAT) {
        float f;
        memcpy(&f, p, 4);
        return f;
    }
    return cd.depth <= 8 ? *p : (p[0] | (p[1] << 8));
}

struct Case {
    std::string name;
    NXPixelFormat fmt;
    int colorspace;
    bool full_chroma;
    zimg_pixel_type_e type;
    int depth;
    double scale;          // zimg value x scale is compared with ours
    double lo, hi;         // pinned bounds of ours - zimg beyond the edges
    double min_psnr;
    bool flat_only;        // bounds hold on flat areas (table-driven writers)
};

std::vector<Case> cases()
{
    std::vector<Case> v;
    // Measured bounds of ours - zimg beyond 8 pixels of the edges. The
    // table paths see chroma at half width (bounds on flat areas; rgb24
    // through the portable table, bgra through the x86 writers with their
    // truncating products where present); the 16-bit paths carry the
    // 8-bit gain (limited white is 65283), so zimg is taken x 65280 / 65535
    // there, and they stay within about one 8-bit code.
    const double g16 = 65280.0 / 65535.0;
    for (int cs : {5, 1}) {
        const std::string n = cs == 5 ? "bt601_" : "bt709_";
        v.push_back({n + "rgb24", NX_PIX_FMT_RGB24, cs, false, ZIMG_PIXEL_BYTE, 8, 1, -3, 3, 47, true});
        v.push_back({n + "bgra", NX_PIX_FMT_BGRA, cs, false, ZIMG_PIXEL_BYTE, 8, 1, -5, 2, 42, true});
        v.push_back({n + "rgb24_full", NX_PIX_FMT_RGB24, cs, true, ZIMG_PIXEL_BYTE, 8, 1, -1, 1, 70, false});
        v.push_back({n + "bgra_full", NX_PIX_FMT_BGRA, cs, true, ZIMG_PIXEL_BYTE, 8, 1, -1, 1, 70, false});
        v.push_back({n + "gbrp", NX_PIX_FMT_GBRP, cs, true, ZIMG_PIXEL_BYTE, 8, 1, -1, 1, 70, false});
        v.push_back({n + "gbrp10le", NX_PIX_FMT_GBRP10LE, cs, true, ZIMG_PIXEL_WORD, 10, 1, -4, 1, 56, false});
        v.push_back({n + "rgb48le", NX_PIX_FMT_RGB48LE, cs, false, ZIMG_PIXEL_WORD, 16, g16, -430, 430, 50, true});
        v.push_back({n + "rgb48le_full", NX_PIX_FMT_RGB48LE, cs, true, ZIMG_PIXEL_WORD, 16, g16, -16, 256, 56, false});
        v.push_back({n + "gbrp16le", NX_PIX_FMT_GBRP16LE, cs, true, ZIMG_PIXEL_WORD, 16, g16, -16, 256, 56, false});
        v.push_back({n + "gbrpf32le", NX_PIX_FMT_GBRPF32LE, cs, true, ZIMG_PIXEL_FLOAT, 32, g16, -16 / 65535.0, 256 / 65535.0, 56, false});
    }
    return v;
}

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class PXZimgRgb : public ::testing::TestWithParam<Case> {};

TEST_P(PXZimgRgb, PicturesAgreeInsideTheEdges)
{
    const Case &k = GetParam();
    const Source &s = source();
    Picture in(kSrcW, kSrcH, NX_PIX_FMT_YUV420P), out(kDstW, kDstH, k.fmt);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < s.h[p]; y++)
            memcpy(in.data(p) + size_t(y) * size_t(in.stride[p]),
                   &s.plane[p][size_t(y) * size_t(s.w[p])], size_t(s.w[p]));

    Ctx ctx(pxs_alloc_context());
    ctx->src_w = kSrcW;
    ctx->src_h = kSrcH;
    ctx->dst_w = kDstW;
    ctx->dst_h = kDstH;
    ctx->src_format = NX_PIX_FMT_YUV420P;
    ctx->dst_format = k.fmt;
    ctx->flags = unsigned(hscale_ref::kAlgorithms[1].flags) | (k.full_chroma ? PXS_FULL_CHR_H_INT : 0);
    ctx->threads = 1;
    ASSERT_EQ(0, pxs_init_context(ctx.get(), nullptr, nullptr));
    const int *coeffs = pxs_get_coefficients(k.colorspace);
    ASSERT_EQ(0, pxs_set_colorspace_details(ctx.get(), coeffs, 0, coeffs, 0, 0, 1 << 16, 1 << 16));
    ASSERT_EQ(kDstH, pxs_test::scale_whole(ctx.get(), in, out));

    Rgb want;
    ASSERT_TRUE(zimg_rgb(k.colorspace, k.type, k.depth, want));

    constexpr int kEdge = 8;
    double lo = 0, hi = 0, sq = 0;
    size_t n = 0;
    const double peak = k.type == ZIMG_PIXEL_FLOAT ? 1.0 : double((1 << k.depth) - 1);
    for (int c = 0; c < 3; c++)
        for (int y = kEdge; y < kDstH - kEdge; y++)
            for (int x = kEdge; x < kDstW - kEdge; x++) {
                const double d = ours(out, c, x, y) - want.at(c, x, y) * k.scale;
                sq += d * d;
                n++;
                if (k.flat_only) {
                    // Flat: the 5x5 neighbourhood of zimg's result spans
                    // at most 2 % of the range.
                    double mn = 1e9, mx = -1e9;
                    for (int dy = -2; dy <= 2; dy++)
                        for (int dx = -2; dx <= 2; dx++) {
                            const double w = want.at(c, x + dx, y + dy);
                            mn = std::min(mn, w);
                            mx = std::max(mx, w);
                        }
                    if (mx - mn > 0.02 * peak)
                        continue;
                }
                lo = std::min(lo, d);
                hi = std::max(hi, d);
            }
    const double psnr = sq ? 10 * std::log10(peak * peak / (sq / double(n))) : 99.0;
    RecordProperty("lo", std::to_string(lo));
    RecordProperty("hi", std::to_string(hi));
    RecordProperty("psnr", std::to_string(psnr));
    EXPECT_GE(lo, k.lo);
    EXPECT_LE(hi, k.hi);
    EXPECT_GE(psnr, k.min_psnr);
}

INSTANTIATE_TEST_SUITE_P(Cases, PXZimgRgb, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace

// Whole pictures through the classic scaler against zimg's portable code:
// planar 4:2:0 and gray, 8 and 10 bits, both ranges, semi-planar output.
#include <gtest/gtest.h>

#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/libpxscale/hscale_reference.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"

namespace {

using hscale_ref::Algorithm;
using pxs_test::Ctx;
using pxs_test::Picture;

// One plane of samples as integers, whatever the storage.
struct Plane {
    int w = 0, h = 0;
    std::vector<int> v;
    int at(int x, int y) const { return v[size_t(y) * size_t(w) + size_t(x)]; }
};

// Planes of a planar YUV or gray layout (what zimg reads and writes).
struct Image {
    int depth = 8;  // 8 bits are bytes, more are 16-bit words
    std::vector<Plane> planes;
};

Image synthetic(int w, int h, int chroma_shift, int depth, int nplanes)
{
    Image img;
    img.depth = depth;
    const std::vector<uint8_t> luma = hscale_ref::synthetic_picture(w, h, 99);
    for (int p = 0; p < nplanes; p++) {
        Plane pl;
        pl.w = p ? -((-w) >> chroma_shift) : w;
        pl.h = p ? -((-h) >> chroma_shift) : h;
        pl.v.resize(size_t(pl.w) * size_t(pl.h));
        for (int y = 0; y < pl.h; y++)
            for (int x = 0; x < pl.w; x++) {
                const int sx = p ? std::min(w - 1, x << chroma_shift) : x;
                const int sy = p ? std::min(h - 1, y << chroma_shift) : y;
                int v8 = luma[size_t(sy) * size_t(w) + size_t(sx)];
                if (p == 1)
                    v8 = 64 + v8 / 2;
                else if (p == 2)
                    v8 = 192 - v8 / 2;
                // Keep 8-bit codes inside the limited range on both sides.
                v8 = 16 + v8 * 219 / 255;
                pl.v[size_t(y) * size_t(pl.w) + size_t(x)] =
                    depth == 8 ? v8 : (v8 << (depth - 8)) + ((x + y) & ((1 << (depth - 8)) - 1));
            }
        img.planes.push_back(std::move(pl));
    }
    return img;
}

// zimg on planar pictures, portable code only.
bool zimg_scale(const Image &src, Image &dst, int dst_w, int dst_h, int chroma_shift,
                const Algorithm &a, bool src_full, bool dst_full)
{
    const bool grey = src.planes.size() == 1;
    zimg_image_format sf, df;
    zimg_image_format_default(&sf, ZIMG_API_VERSION);
    zimg_image_format_default(&df, ZIMG_API_VERSION);
    sf.width = unsigned(src.planes[0].w);
    sf.height = unsigned(src.planes[0].h);
    df.width = unsigned(dst_w);
    df.height = unsigned(dst_h);
    for (auto [f, depth, full] : {std::tuple{&sf, src.depth, src_full},
                                  std::tuple{&df, dst.depth, dst_full}}) {
        f->pixel_type = depth == 8 ? ZIMG_PIXEL_BYTE : ZIMG_PIXEL_WORD;
        f->depth = unsigned(depth);
        f->color_family = grey ? ZIMG_COLOR_GREY : ZIMG_COLOR_YUV;
        f->matrix_coefficients = grey ? ZIMG_MATRIX_UNSPECIFIED : ZIMG_MATRIX_BT709;
        f->transfer_characteristics = ZIMG_TRANSFER_BT709;
        f->color_primaries = ZIMG_PRIMARIES_BT709;
        f->pixel_range = full ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
        f->subsample_w = f->subsample_h = grey ? 0u : unsigned(chroma_shift);
        f->chroma_location = ZIMG_CHROMA_CENTER;
    }
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter = params.resample_filter_uv = a.zimg_filter;
    params.filter_param_a = params.filter_param_a_uv = a.zimg_a;
    params.filter_param_b = params.filter_param_b_uv = a.zimg_b;
    params.dither_type = ZIMG_DITHER_NONE;
    params.cpu_type = ZIMG_CPU_NONE;
    zimg_filter_graph *graph = zimg_filter_graph_build(&sf, &df, &params);
    if (!graph)
        return false;
    size_t tmp_size = 0;
    zimg_filter_graph_get_tmp_size(graph, &tmp_size);
    const int sbytes = src.depth == 8 ? 1 : 2, dbytes = dst.depth == 8 ? 1 : 2;
    auto aligned = [](size_t n) {
        return std::unique_ptr<uint8_t, hscale_ref::AlignedPlane::Free>(
            static_cast<uint8_t *>(nx_mallocz((n + 63) / 64 * 64 + 64)));
    };
    auto tmp = aligned(tmp_size);
    std::vector<std::unique_ptr<uint8_t, hscale_ref::AlignedPlane::Free>> in, out;
    zimg_image_buffer_const ib;
    zimg_image_buffer ob;
    ib.version = ob.version = ZIMG_API_VERSION;
    dst.planes.resize(src.planes.size());
    for (size_t p = 0; p < 4; p++) {
        ib.plane[p] = {nullptr, 0, ZIMG_BUFFER_MAX};
        ob.plane[p] = {nullptr, 0, ZIMG_BUFFER_MAX};
        if (p >= src.planes.size())
            continue;
        const Plane &s = src.planes[p];
        const ptrdiff_t ss = (ptrdiff_t(s.w) * sbytes + 63) / 64 * 64;
        in.push_back(aligned(size_t(ss) * size_t(s.h)));
        for (int y = 0; y < s.h; y++)
            for (int x = 0; x < s.w; x++) {
                uint8_t *q = in.back().get() + y * ss + x * sbytes;
                if (sbytes == 1)
                    *q = uint8_t(s.at(x, y));
                else
                    *reinterpret_cast<uint16_t *>(q) = uint16_t(s.at(x, y));
            }
        ib.plane[p] = {in.back().get(), ss, ZIMG_BUFFER_MAX};
        Plane &d = dst.planes[p];
        d.w = p ? -((-dst_w) >> chroma_shift) : dst_w;
        d.h = p ? -((-dst_h) >> chroma_shift) : dst_h;
        const ptrdiff_t ds = (ptrdiff_t(d.w) * dbytes + 63) / 64 * 64;
        out.push_back(aligned(size_t(ds) * size_t(d.h)));
        ob.plane[p] = {out.back().get(), ds, ZIMG_BUFFER_MAX};
    }
    const bool ok = zimg_filter_graph_process(graph, &ib, &ob, tmp.get(), nullptr, nullptr,
                                              nullptr, nullptr) == ZIMG_ERROR_SUCCESS;
    zimg_filter_graph_free(graph);
    for (size_t p = 0; p < dst.planes.size(); p++) {
        Plane &d = dst.planes[p];
        d.v.resize(size_t(d.w) * size_t(d.h));
        for (int y = 0; y < d.h; y++)
            for (int x = 0; x < d.w; x++) {
                const uint8_t *q = static_cast<const uint8_t *>(ob.plane[p].data) +
                                   y * ob.plane[p].stride + x * dbytes;
                d.v[size_t(y) * size_t(d.w) + size_t(x)] =
                    dbytes == 1 ? *q : *reinterpret_cast<const uint16_t *>(q);
            }
    }
    return ok;
}

// Reads sample (x, y) of component `comp` of a picture in any of the
// formats used here.
int sample(Picture &pic, int comp, int x, int y)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(pic.fmt);
    const NXComponentDescriptor &cd = d->comp[comp];
    const uint8_t *p = pic.data(cd.plane) + size_t(y) * size_t(pic.stride[cd.plane]) +
                       size_t(x) * size_t(cd.step) + size_t(cd.offset);
    const unsigned raw = cd.step == 1 || (cd.depth <= 8 && cd.step == 2) ? *p : p[0] | (p[1] << 8);
    return int((raw >> cd.shift) & ((1u << cd.depth) - 1));
}

void put(Picture &pic, int comp, int x, int y, int v)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(pic.fmt);
    const NXComponentDescriptor &cd = d->comp[comp];
    uint8_t *p = pic.data(cd.plane) + size_t(y) * size_t(pic.stride[cd.plane]) +
                 size_t(x) * size_t(cd.step) + size_t(cd.offset);
    if (cd.depth <= 8) {
        *p = uint8_t(v);
    } else {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
}

struct Case {
    std::string name;
    NXPixelFormat src_fmt, dst_fmt;
    int sw, sh, dw, dh;
    Algorithm algo;
    int src_range, dst_range;  // 1 = full
    int max_diff;              // pinned from measurement
    double min_psnr;
};

std::vector<Case> cases()
{
    std::vector<Case> v;
    // Measured bounds. Upscaling with negative lobes across the step into
    // the noise band overshoots; our 15-bit intermediate lines clip there
    // and zimg's floating-point ones do not, which gives the larger
    // single-sample differences of bicubic and lanczos.
    const int down_max[] = {1, 1, 7}, up_max[] = {3, 8, 27};
    for (int i = 0; i < 3; i++) {
        const Algorithm &a = hscale_ref::kAlgorithms[i];
        const std::string n = a.name;
        v.push_back({n + "_down720", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 1920, 1080, 1280, 720, a, 0, 0, down_max[i], 48});
        v.push_back({n + "_up1080", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 640, 360, 1920, 1080, a, 0, 0, up_max[i], 48});
    }
    const Algorithm &bic = hscale_ref::kAlgorithms[1];
    v.push_back({"p10_to_p10", NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P10LE, 1920, 1080, 1280, 720, bic, 0, 0, 4, 48});
    v.push_back({"p10_to_p8", NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P, 1920, 1080, 1280, 720, bic, 0, 0, 2, 48});
    v.push_back({"limited_to_full_same", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 640, 360, 640, 360, bic, 0, 1, 2, 48});
    v.push_back({"full_to_limited_scaled", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 1920, 1080, 1280, 720, bic, 1, 0, 2, 48});
    // Widening 8 to 16 bits gives v << 8 here and v x 257 in zimg: under
    // one 8-bit code apart.
    v.push_back({"gray_to_gray16", NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY16LE, 1920, 1080, 1280, 720, bic, 1, 1, 255 + 2 * 256, 48});
    v.push_back({"nv12_out", NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV12, 1920, 1080, 1280, 720, bic, 0, 0, 2, 48});
    v.push_back({"p010_out", NX_PIX_FMT_YUV420P, NX_PIX_FMT_P010LE, 1920, 1080, 1280, 720, bic, 0, 0, 4, 48});
    return v;
}

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class PXZimgScale : public ::testing::TestWithParam<Case> {};

TEST_P(PXZimgScale, PicturesAgreeInsideTheEdges)
{
    const Case &k = GetParam();
    const NXPixFmtDescriptor *sd = nx_pix_fmt_desc_get(k.src_fmt);
    const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(k.dst_fmt);
    const int ncomp = sd->nb_components;
    const int shift = sd->log2_chroma_h;
    const int sdepth = sd->comp[0].depth, ddepth = dd->comp[0].depth;
    Image src = synthetic(k.sw, k.sh, shift, sdepth, ncomp);

    Picture in(k.sw, k.sh, k.src_fmt), out(k.dw, k.dh, k.dst_fmt);
    for (int c = 0; c < ncomp; c++)
        for (int y = 0; y < src.planes[size_t(c)].h; y++)
            for (int x = 0; x < src.planes[size_t(c)].w; x++)
                put(in, c, x, y, src.planes[size_t(c)].at(x, y));

    Ctx ctx(pxs_alloc_context());
    ctx->src_w = k.sw;
    ctx->src_h = k.sh;
    ctx->dst_w = k.dw;
    ctx->dst_h = k.dh;
    ctx->src_format = k.src_fmt;
    ctx->dst_format = k.dst_fmt;
    ctx->flags = unsigned(k.algo.flags);
    ctx->scaler_params[0] = k.algo.param[0];
    ctx->scaler_params[1] = k.algo.param[1];
    ctx->threads = 1;
    ASSERT_EQ(0, pxs_init_context(ctx.get(), nullptr, nullptr));
    if (ncomp > 1) {
        const int *coeffs = pxs_get_coefficients(1);
        ASSERT_EQ(0, pxs_set_colorspace_details(ctx.get(), coeffs, k.src_range, coeffs,
                                                k.dst_range, 0, 1 << 16, 1 << 16));
    }
    ASSERT_EQ(k.dh, pxs_test::scale_whole(ctx.get(), in, out));

    Image want;
    want.depth = ddepth;
    ASSERT_TRUE(zimg_scale(src, want, k.dw, k.dh, shift, k.algo, k.src_range == 1,
                           k.dst_range == 1));

    constexpr int kEdge = 8;
    int max_diff = 0;
    double sq = 0;
    size_t n = 0;
    for (int c = 0; c < ncomp; c++) {
        const Plane &w = want.planes[size_t(c)];
        for (int y = kEdge; y < w.h - kEdge; y++)
            for (int x = kEdge; x < w.w - kEdge; x++) {
                const int d = sample(out, c, x, y) - w.at(x, y);
                max_diff = std::max(max_diff, std::abs(d));
                sq += double(d) * d;
                n++;
            }
    }
    const double peak = double((1 << ddepth) - 1);
    const double psnr = sq ? 10 * std::log10(peak * peak / (sq / double(n))) : 99.0;
    RecordProperty("max_diff", max_diff);
    RecordProperty("psnr", std::to_string(psnr));
    EXPECT_LE(max_diff, k.max_diff);
    EXPECT_GE(psnr, k.min_psnr);
}

INSTANTIATE_TEST_SUITE_P(Cases, PXZimgScale, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace

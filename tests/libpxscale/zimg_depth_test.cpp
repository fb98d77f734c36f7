// Same-size depth changes (the plane copy between depths) against zimg's
// portable code: 10 to 8 bits with rounding and with ordered dither, and
// the widenings from 8 bits.
#include <gtest/gtest.h>

#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_picture.h"

namespace {

using pxs_test::Ctx;
using pxs_test::Picture;
using pxs_test::sample;
using zimg_pic::Image;
using zimg_pic::Plane;

constexpr int kW = 1920, kH = 1080;

// Every code of the depth in every plane: a diagonal ramp with a little
// noise, so that a sample's low bits do not follow its position in the
// 8x8 dither pattern.  Chroma planes run the other way.
Image ramp_image(int w, int h, int chroma_shift, int depth, int nplanes)
{
    Image img;
    img.depth = depth;
    const int top = (1 << depth) - 1;
    uint32_t s = 2024;
    for (int p = 0; p < nplanes; p++) {
        Plane pl;
        pl.w = p ? -((-w) >> chroma_shift) : w;
        pl.h = p ? -((-h) >> chroma_shift) : h;
        pl.v.resize(size_t(pl.w) * size_t(pl.h));
        const int64_t span = 2 * int64_t(pl.w) + pl.h;
        for (int y = 0; y < pl.h; y++)
            for (int x = 0; x < pl.w; x++) {
                s = s * 1664525u + 1013904223u;
                const int noise = int(s >> 29) - 4;
                int v = int((2 * int64_t(x) + y) * (top + 1) / span) + noise;
                v = std::clamp(p == 2 ? top - v : v, 0, top);
                pl.v[size_t(y) * size_t(pl.w) + size_t(x)] = v;
            }
        img.planes.push_back(std::move(pl));
    }
    return img;
}

// Our same-size conversion of `src` with the given dither and range (both
// sides), one thread, one call for the whole picture.
Picture ours(const Image &src, int sf, int df, int dither, int range)
{
    Picture in(kW, kH, sf), out(kW, kH, df);
    zimg_pic::fill_from(in, src);
    Ctx c(pxs_alloc_context());
    c->src_w = c->dst_w = kW;
    c->src_h = c->dst_h = kH;
    c->src_format = sf;
    c->dst_format = df;
    c->threads = 1;
    c->dither = dither;
    c->src_range = c->dst_range = range;
    EXPECT_EQ(0, pxs_init_context(c.get(), nullptr, nullptr));
    EXPECT_TRUE(c->convert_unscaled == planar_copy_converter);
    EXPECT_EQ(kH, pxs_test::scale_whole(c.get(), in, out));
    return out;
}

Image theirs(const Image &src, int dst_depth, int chroma_shift, bool full,
             zimg_dither_type_e dither)
{
    zimg_pic::ZimgPicture z(src, dst_depth, kW, kH, chroma_shift, hscale_ref::kAlgorithms[1],
                            full, full, ZIMG_CPU_NONE, ZIMG_MATRIX_BT709, ZIMG_CHROMA_CENTER,
                            false, dither);
    EXPECT_TRUE(z.ok());
    EXPECT_TRUE(z.run());
    return z.result();
}

// Without dither both round v / 4 to the nearest code; at an exact tie
// (v & 3 == 2) we round up and zimg rounds to even, so the two differ by
// one exactly at the codes 8n + 2: 128 of the 1024.
TEST(PXZimgDepth, RoundingDiffersOnlyAtTiesThatZimgRoundsToEven)
{
    const Image src = ramp_image(kW, kH, 1, 10, 3);
    Picture out = ours(src, NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P, PXS_DITHER_NONE, 0);
    const Image want = theirs(src, 8, 1, false, ZIMG_DITHER_NONE);

    std::set<int> seen, differing;
    size_t bad = 0;
    for (int c = 0; c < 3; c++) {
        const Plane &s = src.planes[size_t(c)], &w = want.planes[size_t(c)];
        for (int y = 0; y < w.h; y++)
            for (int x = 0; x < w.w; x++) {
                const int v = s.at(x, y), d = sample(out, c, x, y) - w.at(x, y);
                seen.insert(v);
                if (d == 0)
                    continue;
                differing.insert(v);
                // Only ties, only upwards, and never where zimg's even
                // result is already ours.
                if (d != 1 || (v & 7) != 2) {
                    if (bad++ < 10)
                        ADD_FAILURE() << "plane " << c << " (" << x << "," << y << ") code " << v
                                      << ": ours " << sample(out, c, x, y) << ", zimg "
                                      << w.at(x, y);
                }
            }
    }
    EXPECT_EQ(0u, bad);
    EXPECT_EQ(1024u, seen.size());
    std::set<int> ties;
    for (int v = 2; v < 1024; v += 8)
        ties.insert(v);
    EXPECT_EQ(ties, differing);
}

// Both ordered dithers pick one of the two codes around v / 4, so they are
// at most one code apart, and neither shifts the mean.
TEST(PXZimgDepth, OrderedDitherWithinOneCodeAndEqualMeans)
{
    const Image src = ramp_image(kW, kH, 1, 10, 3);
    Picture out = ours(src, NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P, PXS_DITHER_AUTO, 0);
    const Image want = theirs(src, 8, 1, false, ZIMG_DITHER_ORDERED);

    for (int c = 0; c < 3; c++) {
        const Plane &w = want.planes[size_t(c)];
        int max_diff = 0;
        double sum_ours = 0, sum_zimg = 0;
        for (int y = 0; y < w.h; y++)
            for (int x = 0; x < w.w; x++) {
                const int o = sample(out, c, x, y);
                max_diff = std::max(max_diff, std::abs(o - w.at(x, y)));
                sum_ours += o;
                sum_zimg += w.at(x, y);
            }
        const double n = double(w.w) * double(w.h);
        const double mean_ours = sum_ours / n, mean_zimg = sum_zimg / n;
        RecordProperty("mean_diff_" + std::to_string(c), std::to_string(mean_ours - mean_zimg));
        EXPECT_LE(max_diff, 1) << "plane " << c;
        EXPECT_NEAR(mean_ours, mean_zimg, 0.05) << "plane " << c;
    }
}

// Widening from 8 bits equals zimg sample for sample: limited-range YUV is
// a plain shift on both sides, full-range gray to 16 bits is v * 257.
struct Widening {
    const char *name;
    int sf, df, dst_depth, range;
};

TEST(PXZimgDepth, WideningFromEightBitsEqualsZimg)
{
    const Widening cases[] = {
        {"yuv420p_to_yuv420p10le", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P10LE, 10, 0},
        {"gray_to_gray16le_full", NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY16LE, 16, 1},
    };
    for (const Widening &k : cases) {
        SCOPED_TRACE(k.name);
        const int ncomp = nx_pix_fmt_desc_get(k.sf)->nb_components;
        const Image src = ramp_image(kW, kH, 1, 8, ncomp);
        Picture out = ours(src, k.sf, k.df, PXS_DITHER_AUTO, k.range);
        const Image want = theirs(src, k.dst_depth, 1, k.range == 1, ZIMG_DITHER_NONE);
        size_t bad = 0;
        for (int c = 0; c < ncomp; c++) {
            const Plane &w = want.planes[size_t(c)];
            for (int y = 0; y < w.h; y++)
                for (int x = 0; x < w.w; x++)
                    if (sample(out, c, x, y) != w.at(x, y) && bad++ < 10)
                        ADD_FAILURE() << "plane " << c << " (" << x << "," << y << ") code "
                                      << src.planes[size_t(c)].at(x, y) << ": ours "
                                      << sample(out, c, x, y) << ", zimg " << w.at(x, y);
        }
        EXPECT_EQ(0u, bad);
    }
}

// Full-range YUV keeps our own widening rule, one code from zimg's exact
// scaling: the luma plane repeats the top bits of v in the new low bits,
// 4v + (v >> 6), where zimg rounds v * 1023 / 255 = 4v + v / 85 (they part
// at 43..63 and 192..212); the chroma planes shift, 4v, keeping 128 on
// 512, where zimg scales v - 128 by 1023 / 255 around 512 (they part at
// 1..85 and 171..255).  Both ends of the luma range agree.
TEST(PXZimgDepth, FullRangeYuvWideningWithinOneCodeOfZimg)
{
    const Image src = ramp_image(kW, kH, 1, 8, 3);
    Picture out = ours(src, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P10LE, PXS_DITHER_AUTO, 1);
    const Image want = theirs(src, 10, 1, true, ZIMG_DITHER_NONE);
    const size_t parting_codes[] = {42, 170, 170};
    for (int c = 0; c < 3; c++) {
        const Plane &s = src.planes[size_t(c)], &w = want.planes[size_t(c)];
        std::set<int> differing;
        int max_diff = 0;
        for (int y = 0; y < w.h; y++)
            for (int x = 0; x < w.w; x++) {
                const int o = sample(out, c, x, y), v = s.at(x, y);
                if (o == w.at(x, y))
                    continue;
                differing.insert(v);
                max_diff = std::max(max_diff, std::abs(o - w.at(x, y)));
                if (c == 0 && (v == 0 || v == 255))
                    ADD_FAILURE() << "luma end code " << v << ": ours " << o << ", zimg "
                                  << w.at(x, y);
            }
        EXPECT_EQ(max_diff, 1) << "plane " << c;
        EXPECT_EQ(parting_codes[c], differing.size()) << "plane " << c;
    }
}

}  // namespace

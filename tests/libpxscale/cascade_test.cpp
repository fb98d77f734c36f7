// Cascades through packed RGB: Bayer sources demosaiced before any other
// conversion or scaling, and gamma-correct scaling in linear light.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/intreadwrite.h"
#include "tests/libpxscale/frame_run.h"
#include "tests/libpxscale/same_size.h"

using pxs_test::Ctx;
using pxs_test::Picture;

namespace {

// The defaults give a bicubic, single-threaded context without gamma, so a test sets just the
// option it is about.
struct Opts {
    unsigned flags = PXS_BICUBIC;
    int gamma = 0;
    int threads = 1;
};

// Fills the context fields directly and initialises it with no source or destination filter. A
// failed init yields an empty Ctx instead of an error code, so callers test the result before
// using it.
Ctx make(int sf, int sw, int sh, int df, int dw, int dh, const Opts &o = {})
{
    Ctx c(pxs_alloc_context());
    c->src_w = sw;
    c->src_h = sh;
    c->dst_w = dw;
    c->dst_h = dh;
    c->src_format = sf;
    c->dst_format = df;
    c->flags = o.flags;
    c->gamma_flag = o.gamma;
    c->threads = o.threads;
    // The fields have to be in place before this call, because init picks the conversion path and
    // builds any cascade from them.
    if (pxs_init_context(c.get(), nullptr, nullptr) < 0)
        return nullptr;
    return c;
}

// Scales `in` as one whole picture and expects the returned line count to equal the destination
// height. It works on a copy, so the caller can feed the same input to a second path afterwards.
Picture run(PXScaler *c, const Picture &in, int df, int dw, int dh)
{
    Picture src = in, out(dw, dh, df);
    // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and do not
    // compile in a function that returns a Picture.
    EXPECT_EQ(dh, pxs_test::scale_whole(c, src, out));
    return out;
}

// `in` through a chain of contexts made alone (no cascade), each step at
// the sizes given.
Picture two_steps(const Picture &in, int mid_fmt, int mid_w, int mid_h, int df, int dw, int dh,
                  const Opts &o = {})
{
    // The first context ends at the middle size and the second starts there. The Bayer test passes
    // the source size as the middle size, so its first step changes just the format and its second
    // does the scaling.
    Ctx a = make(in.fmt, in.w, in.h, mid_fmt, mid_w, mid_h, o);
    Ctx b = make(mid_fmt, mid_w, mid_h, df, dw, dh, o);
    EXPECT_TRUE(a && b);
    // The expectation above does not stop the function, so this return keeps the null context from
    // being used. The test has already been marked as failed by then.
    if (!a || !b)
        return Picture(dw, dh, df);
    // If a step cascaded by itself, the reference would come from the very mechanism being checked
    // and a match would prove little.
    EXPECT_FALSE(a->cascaded_context[0] || b->cascaded_context[0]);
    const Picture mid = run(a.get(), in, mid_fmt, mid_w, mid_h);
    return run(b.get(), mid, df, dw, dh);
}

// ------------------------------------------------------------ Bayer

TEST(PXBayerCascade, SameSizeToRgb24IsDirectToYuv444pCascades)
{
    // Packed RGB at the source size is what demosaicing yields directly, so one context with an
    // unscaled converter is enough.
    Ctx direct = make(NX_PIX_FMT_BAYER_RGGB8, 16, 16, NX_PIX_FMT_RGB24, 16, 16);
    ASSERT_TRUE(direct);
    EXPECT_FALSE(direct->cascaded_context[0]);
    EXPECT_TRUE(direct->convert_unscaled);

    // `mid` is the packed RGB format expected between the two contexts: RGB24 for 8-bit patterns
    // and RGB48LE for 16-bit ones, even when the Bayer source is big-endian.
    struct Case {
        int sf, df, sw, sh, dw, dh, mid;
    };
    // The cases mix unchanged size, reduction and enlargement. BGGR8 to RGB24 at 32x24 to 16x12
    // has a destination equal to the middle format and still needs two contexts, because the size
    // changes.
    for (const Case k : {
             Case{NX_PIX_FMT_BAYER_RGGB8, NX_PIX_FMT_YUV444P, 16, 16, 16, 16, NX_PIX_FMT_RGB24},
             Case{NX_PIX_FMT_BAYER_GBRG16LE, NX_PIX_FMT_GBRP16LE, 16, 12, 16, 12,
                  NX_PIX_FMT_RGB48LE},
             Case{NX_PIX_FMT_BAYER_BGGR8, NX_PIX_FMT_RGB24, 32, 24, 16, 12, NX_PIX_FMT_RGB24},
             Case{NX_PIX_FMT_BAYER_GRBG16BE, NX_PIX_FMT_YUV420P, 20, 20, 40, 30,
                  NX_PIX_FMT_RGB48LE},
             Case{NX_PIX_FMT_BAYER_RGGB8, NX_PIX_FMT_GBRP, 16, 16, 16, 16, NX_PIX_FMT_RGB24},
         }) {
        Ctx c = make(k.sf, k.sw, k.sh, k.df, k.dw, k.dh);
        ASSERT_TRUE(c) << nx_get_pix_fmt_name(k.sf) << " -> " << nx_get_pix_fmt_name(k.df);
        ASSERT_TRUE(c->cascaded_context[0] && c->cascaded_context[1]);
        // Bayer cascades have two stages; the third slot is used by the gamma cascade.
        EXPECT_FALSE(c->cascaded_context[2]);
        EXPECT_EQ(k.mid, c->cascaded_context[0]->dst_format);
        EXPECT_EQ(k.sw, c->cascaded_context[0]->dst_w);
        // Demosaicing runs unscaled at the source size, which leaves all resizing to the second
        // context.
        EXPECT_TRUE(c->cascaded_context[0]->convert_unscaled);
        Picture in(k.sw, k.sh, k.sf);
        in.fill(uint32_t(k.sf));
        const Picture got = run(c.get(), in, k.df, k.dw, k.dh);
        const Picture want = two_steps(in, k.mid, k.sw, k.sh, k.df, k.dw, k.dh);
        // Exact equality, with no tolerance: the cascade must give what the same two contexts give
        // when run by hand.
        EXPECT_TRUE(got == want) << nx_get_pix_fmt_name(k.sf) << " -> "
                                 << nx_get_pix_fmt_name(k.df);
    }
}

TEST(PXBayerCascade, FlatPictureStaysFlatWhenScaled)
{
    // With equal samples in the whole mosaic, interpolating the missing colours gives the same
    // value in R, G and B, and scaling a constant must return it. The tolerance of 2 in 65535
    // leaves room for rounding.
    Ctx c = make(NX_PIX_FMT_BAYER_BGGR16LE, 32, 32, NX_PIX_FMT_GBRP16LE, 24, 20);
    ASSERT_TRUE(c);
    Picture in(32, 32, NX_PIX_FMT_BAYER_BGGR16LE);
    // Each sample takes two bytes, hence the step of 2, and is written little-endian whatever the
    // host's byte order.
    for (size_t i = 0; i < in.plane[0].size(); i += 2)
        nx_wl16(in.plane[0].data() + i, 0x8000);
    const Picture out = run(c.get(), in, NX_PIX_FMT_GBRP16LE, 24, 20);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < 20; y++)
            for (int x = 0; x < 24; x++)
                ASSERT_NEAR(0x8000, pxs_test::sample(const_cast<Picture &>(out), p, x, y), 2)
                    << p << " " << x << "," << y;
}

TEST(PXBayerCascade, OnlyWholePicturesPass)
{
    Ctx c = make(NX_PIX_FMT_BAYER_BGGR8, 16, 16, NX_PIX_FMT_YUV420P, 8, 8);
    ASSERT_TRUE(c);
    Picture in(16, 16, NX_PIX_FMT_BAYER_BGGR8), out(8, 8, NX_PIX_FMT_YUV420P);
    uint8_t *s[4], *d[4];
    in.pointers(s);
    out.pointers(d);
    // Half the source lines are refused with -22 (EINVAL). The whole picture then goes through the
    // same context, which shows that the refused call leaves it usable.
    EXPECT_EQ(-22, pxs_scale(c.get(), s, in.stride, 0, 8, d, out.stride));
    EXPECT_EQ(8, pxs_scale(c.get(), s, in.stride, 0, 16, d, out.stride));
}

// ------------------------------------------------------------ gamma

unsigned word(const Picture &p, int x, int y, int k)
{
    // `step` is the distance in bytes from one pixel to the next, 6 for RGB48LE and 8 for
    // RGBA64LE, and `k` picks a 16-bit component within the pixel. For RGB48LE, x = 2 and k = 1
    // read at byte 6 * 2 + 2 = 14 of the row.
    const int px = nx_pix_fmt_desc_get(p.fmt)->comp[0].step;
    return nx_rl16(p.plane[0].data() + y * p.stride[0] + px * x + 2 * k);
}

TEST(PXGammaCascade, ThreeContextsThroughRgba64le)
{
    Opts g;
    g.gamma = 1;
    // `third` tells whether a last context must convert from RGBA64LE to the destination. It is
    // false when the destination is RGBA64LE itself, since the scaling stage then writes the
    // result.
    struct Case {
        int sf, df;
        bool third;
    };
    for (const Case k : {Case{NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, true},
                         Case{NX_PIX_FMT_RGB24, NX_PIX_FMT_RGBA64LE, false},
                         Case{NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGB48LE, true}}) {
        Ctx c = make(k.sf, 32, 32, k.df, 16, 12, g);
        ASSERT_TRUE(c) << nx_get_pix_fmt_name(k.sf) << " -> " << nx_get_pix_fmt_name(k.df);
        PXScaler *c0 = c->cascaded_context[0], *c1 = c->cascaded_context[1];
        ASSERT_TRUE(c0 && c1);
        EXPECT_EQ(NX_PIX_FMT_RGBA64LE, c0->dst_format);
        EXPECT_EQ(32, c0->dst_w);
        // The middle context does the resizing in linear light; the one before it converts to
        // RGBA64LE at the source size of 32.
        EXPECT_TRUE(c1->is_gamma_middle);
        EXPECT_EQ(16, c1->dst_w);
        EXPECT_EQ(12, c1->dst_h);
        EXPECT_EQ(k.third, c->cascaded_context[2] != nullptr);
        if (k.third) {
            EXPECT_EQ(k.df, c->cascaded_context[2]->dst_format);
        }
    }
    // Same size: no gamma stage and no cascade.
    Ctx same = make(NX_PIX_FMT_YUV420P, 16, 16, NX_PIX_FMT_YUV420P, 16, 16, g);
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->cascaded_context[0]);
    // rgba64le to rgba64le scales in linear light by itself.
    Ctx self = make(NX_PIX_FMT_RGBA64LE, 32, 32, NX_PIX_FMT_RGBA64LE, 16, 16, g);
    ASSERT_TRUE(self);
    EXPECT_FALSE(self->cascaded_context[0]);
    EXPECT_TRUE(self->is_gamma_middle);
}

TEST(PXGammaCascade, SizeCascadeIsRefused)
{
    // A 256:1 bicubic reduction needs an intermediate size, whose contexts
    // would carry no gamma stages.
    for (int fmt : {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGBA64LE}) {
        // Set up by hand because make() drops the error code, and the code is what this test
        // compares.
        Ctx c(pxs_alloc_context());
        c->src_w = 4096;
        c->src_h = c->dst_h = 8;
        c->dst_w = 16;
        c->src_format = c->dst_format = fmt;
        c->gamma_flag = 1;
        EXPECT_EQ(NXERROR(ENOSYS), pxs_init_context(c.get(), nullptr, nullptr))
            << nx_get_pix_fmt_name(fmt);
    }
    // The same reduction initialises without the gamma flag, so the refusal comes from the
    // combination and not from the size.
    EXPECT_TRUE(make(NX_PIX_FMT_RGB24, 4096, 8, NX_PIX_FMT_RGB24, 16, 8));
}

// A one-pixel black and white checkerboard halved: half the light of
// white, which a display shows as white x 0.5^(1 / 2.2) (about 73 %), not
// as mid-grey code 50 %.
TEST(PXGammaCascade, CheckerboardAveragesLight)
{
    // About 47823 of 65535.
    const double linear_half = 65535.0 * std::pow(0.5, 1.0 / 2.2);
    // The two formats take different routes when gamma is on: RGB48LE goes through the cascade,
    // while RGBA64LE is scaled by a single context.
    for (int fmt : {NX_PIX_FMT_RGB48LE, NX_PIX_FMT_RGBA64LE})
        for (int gamma : {0, 1}) {
            Opts o;
            o.flags = PXS_BILINEAR;
            o.gamma = gamma;
            Ctx c = make(fmt, 32, 32, fmt, 16, 16, o);
            ASSERT_TRUE(c);
            Picture in(32, 32, fmt);
            const int px = nx_pix_fmt_desc_get(fmt)->comp[0].step;
            // The condition groups as (k == 3 || odd square) ? 0xFFFF : 0. Component 3 is alpha,
            // present when px is 8, and it stays opaque so that the colours alone form the
            // checkerboard.
            for (int y = 0; y < 32; y++)
                for (int x = 0; x < 32; x++)
                    for (int k = 0; k < px / 2; k++)
                        nx_wl16(in.plane[0].data() + y * in.stride[0] + px * x + 2 * k,
                                k == 3 || ((x + y) & 1) ? 0xFFFF : 0);
            const Picture out = run(c.get(), in, fmt, 16, 16);
            // Without gamma the codes themselves are averaged: (0 + 65535) / 2 = 32767.5.
            const double want = gamma ? linear_half : 32767.5;
            // Two pixels at each border are left out, where the filter runs past the picture, and
            // alpha is not compared. The tolerance of 655 codes is far smaller than the gap of
            // about 15056 between the two expected values.
            for (int y = 2; y < 14; y++)
                for (int x = 2; x < 14; x++)
                    for (int k = 0; k < 3; k++)
                        ASSERT_NEAR(want, word(out, x, y, k), 0.01 * 65535)
                            << nx_get_pix_fmt_name(fmt) << " gamma " << gamma << " at " << x
                            << "," << y;
        }
}

TEST(PXGammaCascade, FlatColourStays)
{
    // Decoding to linear light and encoding again must cancel out on a flat picture. Three
    // different channel values also reveal swapped channels.
    Opts g;
    g.gamma = 1;
    Ctx c = make(NX_PIX_FMT_RGB24, 24, 24, NX_PIX_FMT_RGB24, 16, 10, g);
    ASSERT_TRUE(c);
    Picture in(24, 24, NX_PIX_FMT_RGB24);
    // Stepping through the whole plane by 3 relies on a row stride that is a multiple of 3.
    for (size_t i = 0; i < in.plane[0].size(); i += 3) {
        in.plane[0][i] = 200;
        in.plane[0][i + 1] = 100;
        in.plane[0][i + 2] = 50;
    }
    const Picture out = run(c.get(), in, NX_PIX_FMT_RGB24, 16, 10);
    for (size_t i = 0; i < out.plane[0].size(); i += 3) {
        ASSERT_NEAR(200, out.plane[0][i], 2) << i;
        ASSERT_NEAR(100, out.plane[0][i + 1], 2) << i;
        ASSERT_NEAR(50, out.plane[0][i + 2], 2) << i;
    }
}

TEST(PXGammaCascade, BandsInEitherOrderEqualOneCall)
{
    Opts g;
    g.gamma = 1;
    Picture in(32, 32, NX_PIX_FMT_YUV420P);
    in.fill(4);
    Ctx whole = make(NX_PIX_FMT_YUV420P, 32, 32, NX_PIX_FMT_YUV420P, 24, 20, g);
    ASSERT_TRUE(whole);
    const Picture want = run(whole.get(), in, NX_PIX_FMT_YUV420P, 24, 20);
    for (bool bottom_first : {false, true}) {
        // Each order starts with a new context, so nothing carried over from the other order can
        // affect the result.
        Ctx c = make(NX_PIX_FMT_YUV420P, 32, 32, NX_PIX_FMT_YUV420P, 24, 20, g);
        ASSERT_TRUE(c);
        Picture out(24, 20, NX_PIX_FMT_YUV420P);
        uint8_t *d[4];
        out.pointers(d);
        // How many lines a single call returns depends on how much source has arrived, so just the
        // sum is fixed.
        int total = 0;
        for (int band : {0, 1}) {
            const int y0 = (band ^ int(bottom_first)) * 16;
            const uint8_t *s[4] = {in.data(0) + y0 * in.stride[0],
                                   in.data(1) + y0 / 2 * in.stride[1],
                                   in.data(2) + y0 / 2 * in.stride[2], nullptr};
            const int r = pxs_scale(c.get(), s, in.stride, y0, 16, d, out.stride);
            ASSERT_GE(r, 0);
            total += r;
        }
        EXPECT_EQ(20, total);
        if (!bottom_first) {
            EXPECT_TRUE(out == want);
            continue;
        }
        // Bottom-up, the ordered dither rows follow the lines in the order
        // they are made: within one code.
        for (int p = 0; p < 3; p++)
            for (size_t i = 0; i < out.plane[p].size(); i++)
                ASSERT_NEAR(want.plane[p][i], out.plane[p][i], 1) << p << " " << i;
    }
}

// The same frame through 1, 2, 4 and 8 slice threads, for both cascades.
TEST(PXGammaCascade, ThreadCountsGiveIdenticalPictures)
{
    struct Case {
        int sf, df, gamma;
    };
    for (const Case k : {Case{NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 1},
                         Case{NX_PIX_FMT_BAYER_GBRG8, NX_PIX_FMT_YUV420P, 0}}) {
        constexpr int kSw = 64, kSh = 48, kDw = 48, kDh = 40;
        NXFrame *src = nx_frame_alloc();
        src->width = kSw;
        src->height = kSh;
        src->format = k.sf;
        ASSERT_EQ(0, nx_frame_get_buffer(src, 0));
        // A fixed seed makes the frame reproducible. The top four bits of the generator add 0 to
        // 15 to a gradient, and the largest value, (63 + 47) * 2 + 15 = 235, does not wrap in a
        // byte.
        uint32_t s = 5;
        // A Bayer frame has one plane, so the loop ends at the null data[1]; YUV420P goes on to
        // two chroma planes of half the width and height.
        for (int p = 0; p < 3 && src->data[p]; p++)
            for (int y = 0; y < (p ? kSh / 2 : kSh); y++)
                for (int x = 0; x < (p ? kSw / 2 : kSw); x++) {
                    s = s * 1664525u + 1013904223u;
                    src->data[p][y * src->linesize[p] + x] = uint8_t((x + y) * 2 + (s >> 28));
                }
        std::vector<std::vector<uint8_t>> results;
        // One thread comes first because results[0] is the reference for the other counts.
        for (int threads : {1, 2, 4, 8}) {
            Opts o;
            o.gamma = k.gamma;
            o.threads = threads;
            Ctx c = make(k.sf, kSw, kSh, k.df, kDw, kDh, o);
            ASSERT_TRUE(c);
            results.push_back(pxs_test::scale_frame_420(c.get(), src, kDw, kDh));
        }
        for (size_t i = 1; i < results.size(); i++)
            EXPECT_TRUE(results[i] == results[0]) << nx_get_pix_fmt_name(k.sf) << " set " << i;
        nx_frame_free(&src);
    }
}

}  // namespace

/*
 * Checks the writers returned by pxs_deep_rgb_writers, which turn planar lines of 32-bit elements
 * into packed RGB with 16 bits per component. deep_ctx prepares a context, Lines builds constant
 * input, run sends it through one of three writer entry points into a pre-filled buffer, and comp
 * reads a stored component back in the format's byte order. The tests cover colour values,
 * rounding, clamping, byte order and the bytes past the end of a line. The coefficients take
 * effect from the context on each call, so a test may change them between runs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/output_rgb.h"
#include "libpxscale/yuv_rgb_tables.h"
#include "tests/libpxscale/scaler_ctx.h"

namespace {

using pxs_test::Ctx;
using pxs_test::make_ctx;

// Each pairing of channel order, byte order and presence of a fourth component appears once. A BGR
// format added here must also join the bgr test in LimitedRangeValues.
const NXPixelFormat kFormats[] = {NX_PIX_FMT_RGB48BE,  NX_PIX_FMT_RGB48LE,  NX_PIX_FMT_BGR48BE,
                                  NX_PIX_FMT_BGR48LE,  NX_PIX_FMT_RGBA64BE, NX_PIX_FMT_RGBA64LE,
                                  NX_PIX_FMT_BGRA64BE, NX_PIX_FMT_BGRA64LE};

Ctx deep_ctx(NXPixelFormat dst)
{
    Ctx c = make_ctx(NX_PIX_FMT_YUV420P, dst);
    c->dst_bpp = nx_get_bits_per_pixel(nx_pix_fmt_desc_get(dst));
    pxs_yuv2rgb_init_tables(c.get(), pxs_get_coefficients(5), 0, 0, 65536, 65536);
    return c;
}

// Two lines of each component, 32-bit elements.
struct Lines {
    // The pointer arrays refer to the storage of these vectors, so a copied Lines would still
    // point at the data of the original.
    std::vector<int32_t> y[2], u[2], v[2], a[2];
    const int16_t *yp[2], *up[2], *vp[2], *ap[2];
    Lines(int n, int32_t y0, int32_t u0, int32_t v0, int32_t a0, int32_t second = -777777)
    {
        const int32_t vals[4] = {y0, u0, v0, a0};
        std::vector<int32_t> *dst[4] = {y, u, v, a};
        const int16_t **ptr[4] = {yp, up, vp, ap};
        for (int c = 0; c < 4; c++)
            for (int k = 0; k < 2; k++) {
                // Each line has one element more than n. The default second value lies far outside
                // the sample range, so a writer that wrongly mixes it in changes the result
                // visibly.
                dst[c][k].assign(n + 1, k ? second : vals[c]);
                // The writer signatures take int16_t pointers for both element widths; only the
                // pointer type changes here, the elements stay 32-bit.
                ptr[c][k] = reinterpret_cast<const int16_t *>(dst[c][k].data());
            }
    }
};

enum class K { X, Two, One };

std::vector<uint8_t> run(const Ctx &c, const PXPackedWriterSet &w, K kind, const Lines &l, int n,
                         int wc = 0)
{
    // A pixel takes at most 8 bytes, so at least 16 bytes keep the 0xA5 fill unless a writer runs
    // past the line.
    std::vector<uint8_t> out(8 * n + 16, 0xA5);
    const int16_t one[1] = {4096};
    auto p = [](const int16_t *const *a) { return const_cast<const int16_t **>(a); };
    switch (kind) {
    case K::X:
        w.wx(c.get(), one, p(l.yp), 1, one, p(l.up), p(l.vp), 1, p(l.ap), out.data(), n, 0);
        break;
    case K::Two:
        w.w2(c.get(), p(l.yp), p(l.up), p(l.vp), p(l.ap), out.data(), n, 0, wc, 0);
        break;
    case K::One:
        w.w1(c.get(), l.yp[0], p(l.up), p(l.vp), l.ap[0], out.data(), n, wc, 0);
        break;
    }
    return out;
}

// k counts components in stored order, so k = 0 is red in RGB formats and blue in BGR ones. Pixel
// 1, k = 2 of a three-component format is read at byte 6 + 4 = 10.
unsigned comp(NXPixelFormat f, const std::vector<uint8_t> &out, int px, int k)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(f);
    const int bytes = d->nb_components == 4 ? 8 : 6;
    const uint8_t *p = out.data() + bytes * px + 2 * k;
    return (d->flags & NX_PIX_FMT_FLAG_BE) ? nx_rb16(p) : nx_rl16(p);
}

TEST(PXDeepRgbWriters, LimitedRangeValues)
{
    struct Case {
        int32_t y, u, v;
        unsigned r, g, b;
    };
    // Inputs are 8-bit levels times 2048: 32768 is black at 16, 235 * 2048 is white and 262144 is
    // neutral chroma at 128. Luma 0 lies below black and has to clamp to 0.
    const Case cases[] = {
        {32768, 262144, 262144, 0, 0, 0},
        {262144, 262144, 262144, 33387, 33387, 33387},
        {235 * 2048, 262144, 262144, 65283, 65283, 65283},
        {0, 262144, 262144, 0, 0, 0},
        {262144, 327680, 327680, 46462, 23518, 49912},
        {165888, 184320, 491520, 65139, 0, 0},
    };
    for (NXPixelFormat f : kFormats) {
        const bool bgr = f == NX_PIX_FMT_BGR48BE || f == NX_PIX_FMT_BGR48LE ||
                         f == NX_PIX_FMT_BGRA64BE || f == NX_PIX_FMT_BGRA64LE;
        for (int full = 0; full < 2; full++) {
            for (int alpha = 0; alpha < 2; alpha++) {
                Ctx c = deep_ctx(f);
                const PXPackedWriterSet *w = pxs_deep_rgb_writers(f, alpha, full);
                ASSERT_NE(nullptr, w);
                for (const Case &k : cases) {
                    // Second lines: garbage for the kinds that skip them,
                    // copies for the 2-tap blend at weight 0.
                    Lines l(2, k.y, k.u, k.v, 8 * 1000);
                    Lines same(2, k.y, k.u, k.v, 8 * 1000);
                    // Equal sizes let the assignment fill the existing storage, which keeps yp[1]
                    // valid. The second chroma lines stay garbage, which chroma weight 0 has to
                    // cancel.
                    same.y[1] = same.y[0];
                    same.a[1] = same.a[0];
                    for (K kind : {K::X, K::Two, K::One}) {
                        auto out = run(c, *w, kind, kind == K::Two ? same : l, 2);
                        for (int px = 0; px < 2; px++) {
                            EXPECT_EQ(bgr ? k.b : k.r, comp(f, out, px, 0)) << f << " " << k.y;
                            EXPECT_EQ(k.g, comp(f, out, px, 1)) << f << " " << k.y;
                            EXPECT_EQ(bgr ? k.r : k.b, comp(f, out, px, 2)) << f << " " << k.y;
                            if (nx_pix_fmt_desc_get(f)->nb_components == 4) {
                                // Alpha has 8 units per output step, so 8000 gives 1000; without
                                // alpha the component is opaque.
                                EXPECT_EQ(alpha ? 1000u : 65535u, comp(f, out, px, 3));
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(PXDeepRgbWriters, ByteOrderAndLimits)
{
    // Unit gain: a luma of 8v gives v; 0x1234 is stored 12 34 in be.
    Ctx c = deep_ctx(NX_PIX_FMT_RGBA64BE);
    PXYuv2RgbTables &t = c->yuv2rgb;
    t.rgb_y_offset = 0;
    t.rgb_y_scale = 8192;
    t.rgb_v_to_r = t.rgb_v_to_g = t.rgb_u_to_g = t.rgb_u_to_b = 0;
    const PXPackedWriterSet *w = pxs_deep_rgb_writers(NX_PIX_FMT_RGBA64BE, 1, 0);
    struct Case {
        int32_t y, a;
        unsigned want, want_a;
    };
    // Halves round up: 3/8 gives 0, 7/8 gives 1, 12/8 gives 2 and alpha 4/8 gives 1. 0x7FFFF would
    // round to 65536, so it needs the upper clamp just as 0x80000 does.
    const Case cases[] = {{8 * 0x1234, 8 * 0x1234, 0x1234, 0x1234},
                          {3, 3, 0, 0},
                          {7, 7, 1, 1},
                          {12, 4, 2, 1},
                          {0xFFFFF, 0x7FFFF, 65535, 65535},
                          {-1, 0x80000, 0, 65535},
                          {-0x80000, -0x100000, 0, 0}};
    for (const Case &k : cases) {
        Lines l(2, k.y, 262144, 262144, k.a);
        auto out = run(c, *w, K::One, l, 2);
        EXPECT_EQ(k.want, nx_rb16(&out[0])) << k.y;
        EXPECT_EQ(k.want_a, nx_rb16(&out[6])) << k.a;
    }
    Lines l(2, 8 * 0x1234, 262144, 262144, 0);
    auto out = run(c, *w, K::One, l, 2);
    EXPECT_EQ(0x12, out[0]);
    EXPECT_EQ(0x34, out[1]);
    // Chroma weight 1 blends a second line of 0x44000: U = 1.
    t.rgb_u_to_b = 8192 * 4;
    Lines b(2, 8 * 1000, 0x40000, 0x40000, 0);
    // The size stays n + 1 = 3, so the storage that up[1] points to is reused.
    b.u[1].assign(3, 0x44000);
    b.v[1].assign(3, 0x40000);
    auto blended = run(c, *w, K::One, b, 2, 1);
    auto single = run(c, *w, K::One, b, 2, 0);
    EXPECT_EQ(1000u, nx_rb16(&single[4]));
    // Weight 1 of 4096 moves U by 0x4000 / 4096 = 4 line units. The gain of 4 makes that 16, and
    // at 8 units per step blue rises by 2.
    EXPECT_EQ(1002u, nx_rb16(&blended[4]));
}

TEST(PXDeepRgbWriters, OddWidthStopsAtTheLine)
{
    for (NXPixelFormat f : kFormats) {
        Ctx c = deep_ctx(f);
        const int bytes = nx_pix_fmt_desc_get(f)->nb_components == 4 ? 8 : 6;
        for (int full = 0; full < 2; full++) {
            Lines l(4, 100000, 262144, 262144, 0);
            auto out = run(c, *pxs_deep_rgb_writers(f, 0, full), K::One, l, 3);
            // Three pixels end at byte 18 or 24, so a writer that works in pairs and stores a
            // fourth pixel is caught here.
            for (size_t i = 3 * bytes; i < out.size(); i++)
                ASSERT_EQ(0xA5, out[i]) << f;
            auto none = run(c, *pxs_deep_rgb_writers(f, 0, full), K::X, l, 0);
            EXPECT_EQ(0xA5, none[0]);
        }
    }
}

}  // namespace

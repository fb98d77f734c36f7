/*
 * Checks the writers returned by pxs_full_rgb_writers, which turn planar lines of 16-bit elements
 * into packed RGB from 32 bits down to one byte per pixel. FullCtx supplies coefficients that make
 * results easy to work out by hand, and owns the dither error rows that the context points to.
 * Lines and run feed the three writer entry points, and head cuts the output down to the bytes
 * under test. The error rows carry state from one call to the next, so tests of error diffusion
 * must draw lines in order on one FullCtx, while the others start from a fresh one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libpxscale/output_rgb.h"
#include "libpxscale/yuv_rgb_tables.h"
#include "tests/libpxscale/scaler_ctx.h"

namespace {

using pxs_test::Ctx;
using pxs_test::make_ctx;

// A context with the coefficients of the reference pixel and error rows of
// 16 + 3 entries.
struct FullCtx {
    Ctx c;
    std::vector<int32_t> rows[3];
    explicit FullCtx(NXPixelFormat dst, int dither = 0)
    {
        c = make_ctx(NX_PIX_FMT_YUV444P, dst);
        PXYuv2RgbTables &t = c->yuv2rgb;
        // 8192 is a gain of 1, so R = Y + V, G = Y + U and B = Y + 3U, with chroma taken relative
        // to 128. The reference pixel Y 100, U 138, V 148 gives R 100 + 20 = 120, G 100 + 10 = 110
        // and B 100 + 30 = 130.
        t.rgb_y_offset = 0;
        t.rgb_y_scale = 8192;
        t.rgb_v_to_r = 8192;
        t.rgb_v_to_g = 0;
        t.rgb_u_to_g = 8192;
        t.rgb_u_to_b = 24576;
        c->dither = dither;
        c->dst_bpp = nx_get_bits_per_pixel(nx_pix_fmt_desc_get(dst));
        for (int k = 0; k < 3; k++) {
            rows[k].assign(19, 0);
            // The context only borrows these rows. They must not be resized while it is in use, or
            // the pointers would go stale.
            c->dither_error[k] = rows[k].data();
        }
    }
    // Members are destroyed in reverse order, so rows is gone before c. Clearing the pointers
    // first means the context never holds freed memory when its own cleanup runs.
    ~FullCtx()
    {
        for (int k = 0; k < 3; k++)
            c->dither_error[k] = nullptr;
    }
};

// Constant lines: two of each component.
struct Lines {
    std::vector<int16_t> y[2], u[2], v[2], a[2];
    const int16_t *yp[2], *up[2], *vp[2], *ap[2];
    Lines(int n, int y0, int u0, int v0, int a0, int y1, int u1, int v1, int a1)
    {
        const int vals[4][2] = {{y0, y1}, {u0, u1}, {v0, v1}, {a0, a1}};
        std::vector<int16_t> *dst[4] = {y, u, v, a};
        const int16_t **ptr[4] = {yp, up, vp, ap};
        for (int c = 0; c < 4; c++)
            for (int k = 0; k < 2; k++) {
                // Values are 8-bit levels times 128, so 32767 is the largest level a line can
                // hold, just under 256.
                dst[c][k].assign(n, int16_t(vals[c][k]));
                ptr[c][k] = dst[c][k].data();
            }
    }
    // Gives both lines the same values, so a two-tap blend yields the same result at any weight.
    Lines(int n, int y0, int u0, int v0, int a0) : Lines(n, y0, u0, v0, a0, y0, u0, v0, a0) {}
};

enum class K { X, Two, One };

std::vector<uint8_t> run(FullCtx &f, const PXPackedWriterSet &w, K kind, const Lines &l, int n,
                         int y = 0, int wy = 0, int wc = 0)
{
    // Four bytes is the widest pixel; the 8 or more bytes after the line keep the fill value.
    std::vector<uint8_t> out(4 * n + 8, 0xA5);
    const int16_t one[1] = {4096};
    auto p = [](const int16_t *const *a) { return const_cast<const int16_t **>(a); };
    switch (kind) {
    case K::X:
        w.wx(f.c.get(), one, p(l.yp), 1, one, p(l.up), p(l.vp), 1, p(l.ap), out.data(), n, y);
        break;
    case K::Two:
        w.w2(f.c.get(), p(l.yp), p(l.up), p(l.vp), p(l.ap), out.data(), n, wy, wc, y);
        break;
    case K::One:
        w.w1(f.c.get(), l.yp[0], p(l.up), p(l.vp), l.ap[0], out.data(), n, wc, y);
        break;
    }
    return out;
}

std::vector<uint8_t> bytes(std::initializer_list<int> v)
{
    return std::vector<uint8_t>(v.begin(), v.end());
}

// n must not exceed the size of v, which run makes 4 * width + 8.
std::vector<uint8_t> head(const std::vector<uint8_t> &v, size_t n)
{
    return std::vector<uint8_t>(v.begin(), v.begin() + n);
}

TEST(PXFullRgbWriters, ReferencePixel)
{
    struct Case {
        NXPixelFormat f;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {NX_PIX_FMT_BGRA, bytes({130, 110, 120, 77})},
        {NX_PIX_FMT_ABGR, bytes({77, 130, 110, 120})},
        {NX_PIX_FMT_RGBA, bytes({120, 110, 130, 77})},
        {NX_PIX_FMT_ARGB, bytes({77, 120, 110, 130})},
    };
    // The second lines are garbage that the 1-tap kind at weight 0 skips.
    Lines l(1, 100 * 128, 138 * 128, 148 * 128, 77 * 128, -5000, -5000, -5000, -5000);
    Lines same(1, 100 * 128, 138 * 128, 148 * 128, 77 * 128);
    for (const Case &k : cases) {
        for (int alpha = 0; alpha < 2; alpha++) {
            FullCtx f(k.f);
            const PXPackedWriterSet *w = pxs_full_rgb_writers(k.f, alpha);
            ASSERT_NE(nullptr, w);
            std::vector<uint8_t> want = k.want;
            // 77 occurs only as the alpha byte of the expected pixels, so replacing it by value
            // works in every channel order.
            for (uint8_t &b : want)
                if (b == 77 && !alpha)
                    b = 255;
            EXPECT_EQ(want, head(run(f, *w, K::X, l, 1), 4)) << k.f;
            EXPECT_EQ(want, head(run(f, *w, K::One, l, 1), 4)) << k.f;
            EXPECT_EQ(want, head(run(f, *w, K::Two, same, 1, 0, 1024, 1024), 4)) << k.f;
        }
    }
    // The two-tap blend: R 135, G 130, B 140, alpha 102; the 1-tap at the
    // same chroma weight takes luma and alpha from line 0.
    Lines two(1, 100 * 128, 138 * 128, 148 * 128, 77 * 128, 200 * 128, 118 * 128, 108 * 128,
              177 * 128);
    FullCtx f(NX_PIX_FMT_RGBA);
    const PXPackedWriterSet *w = pxs_full_rgb_writers(NX_PIX_FMT_RGBA, 1);
    EXPECT_EQ(bytes({135, 130, 140, 102}), head(run(f, *w, K::Two, two, 1, 0, 1024, 1024), 4));
    // Luma stays at 100 while chroma is blended as before, so R = 100 + 10, G = 100 + 5 and B =
    // 100 + 15.
    EXPECT_EQ(bytes({110, 105, 115, 77}), head(run(f, *w, K::One, two, 1, 0, 0, 1024), 4));
    // Negative blue sum clamps to 0 while the others stand.
    Lines neg(1, 100 * 128, 80 * 128, 128 * 128, 0);
    FullCtx g(NX_PIX_FMT_BGRA);
    // U is 80 - 128 = -48, so G = 100 - 48 = 52 and B = 100 - 144 = -44, which must become 0
    // without borrowing from the neighbouring bytes.
    EXPECT_EQ(bytes({0, 52, 100, 255}),
              head(run(g, *pxs_full_rgb_writers(NX_PIX_FMT_BGRA, 0), K::One, neg, 1), 4));
}

TEST(PXFullRgbWriters, AlphaClampAndLimitedRange)
{
    struct Case {
        int a, want;
    };
    // 32767 / 128 is 255.99, which would round to 256 and therefore needs the clamp; a negative
    // sum has to end at 0.
    const Case cases[] = {{32767, 255}, {-200, 0}, {77 * 128, 77}};
    for (const Case &k : cases) {
        FullCtx f(NX_PIX_FMT_RGBA);
        Lines l(1, 0, 16384, 16384, k.a);
        EXPECT_EQ(k.want, run(f, *pxs_full_rgb_writers(NX_PIX_FMT_RGBA, 1), K::One, l, 1)[3]);
    }
    // The default limited-range coefficients.
    struct Px {
        int y, u, v, r, g, b;
    };
    // An expected value of -1 marks a channel that is not compared.
    const Px px[] = {{16 * 128, 16384, 16384, 0, 0, 0},
                     {235 * 128, 16384, 16384, 255, 255, 255},
                     {32767, 16384, 16384, 255, 255, 255},
                     {81 * 128, 90 * 128, 240 * 128, 254, 0, 0},
                     // Full-scale luma and U pass 2^31 in blue's sum.
                     {255 * 128, 255 * 128, 16384, -1, -1, 255}};
    for (const Px &p : px) {
        FullCtx f(NX_PIX_FMT_RGB24);
        // Replaces the hand-made coefficients that the FullCtx constructor has just set, so it has
        // to come after construction.
        pxs_yuv2rgb_init_tables(f.c.get(), pxs_get_coefficients(5), 0, 0, 65536, 65536);
        Lines l(1, p.y, p.u, p.v, 0);
        auto out = run(f, *pxs_full_rgb_writers(NX_PIX_FMT_RGB24, 0), K::One, l, 1);
        const int got[3] = {out[0], out[1], out[2]}, want[3] = {p.r, p.g, p.b};
        for (int k = 0; k < 3; k++)
            EXPECT_TRUE(want[k] < 0 || want[k] == got[k]) << p.y << " " << k << " " << got[k];
    }
}

TEST(PXFullRgbWriters, PackedLayouts)
{
    Lines ref(8, 100 * 128, 138 * 128, 148 * 128, 0);
    struct Case {
        NXPixelFormat f;
        int dither;
        int y;
        std::vector<uint8_t> want;
    };
    // In the 10-bit formats each component is four times its 8-bit value plus 2 (R 482, G 442, B
    // 522) and the top two bits are set. BGR8 packs R 120 >> 5 = 3, G 110 >> 5 = 3 and B 130 >> 6
    // = 2 as 3 + 3 * 8 + 2 * 64 = 155. In the dithered cases the bytes vary along a constant line,
    // because the offset depends on the position.
    const Case cases[] = {
        {NX_PIX_FMT_BGR24, 0, 0, bytes({130, 110, 120})},
        {NX_PIX_FMT_RGB24, 0, 0, bytes({120, 110, 130})},
        {NX_PIX_FMT_X2RGB10LE, 0, 0, bytes({0x0A, 0xEA, 0x26, 0xDE})},
        {NX_PIX_FMT_X2BGR10LE, 0, 0, bytes({0xE2, 0xE9, 0xA6, 0xE0})},
        {NX_PIX_FMT_BGR8, 0, 0, bytes({155})},
        {NX_PIX_FMT_RGB8, 0, 0, bytes({110})},
        {NX_PIX_FMT_BGR4_BYTE, 0, 0, bytes({10})},
        {NX_PIX_FMT_RGB4_BYTE, 0, 0, bytes({3})},
        {NX_PIX_FMT_BGR8, 4, 0, bytes({155, 91, 156, 91, 156, 91, 156, 91})},
        {NX_PIX_FMT_RGB8, 4, 0, bytes({110, 109, 142, 109, 142, 109, 142, 109})},
        {NX_PIX_FMT_BGR8, 5, 1, bytes({92, 155, 91, 155, 155, 155, 155, 92})},
    };
    for (const Case &k : cases) {
        for (K kind : {K::X, K::Two, K::One}) {
            FullCtx f(k.f, k.dither);
            auto out = run(f, *pxs_full_rgb_writers(k.f, 0), kind, ref, 8, k.y);
            EXPECT_EQ(k.want, head(out, k.want.size())) << k.f << " dither " << k.dither;
            // No diffusion: only entry 8 of each row is written, with 0.
            f.rows[0][8] = 99;
            run(f, *pxs_full_rgb_writers(k.f, 0), kind, ref, 8, k.y);
            EXPECT_EQ(0, f.rows[0][8]);
        }
    }
    // Grey: arithmetic dithers give 2 in bgr4_byte, no dither 13.
    Lines grey(8, 128 * 128, 16384, 16384, 0);
    // Without dither grey 128 gives R 1, G 2, B 1, packed as 1 + 2 * 2 + 8 = 13. With 4 or 5 every
    // level drops by one, giving 0 + 1 * 2 + 0 = 2.
    for (int d : {0, 4, 5}) {
        FullCtx f(NX_PIX_FMT_BGR4_BYTE, d);
        auto out = run(f, *pxs_full_rgb_writers(NX_PIX_FMT_BGR4_BYTE, 0), K::One, grey, 8);
        EXPECT_EQ(std::vector<uint8_t>(8, d ? 2 : 13), head(out, 8)) << d;
    }
}

TEST(PXFullRgbWriters, ErrorDiffusionAcrossTwoLines)
{
    Lines grey(8, 128 * 128, 16384, 16384, 0);
    for (NXPixelFormat fmt : {NX_PIX_FMT_BGR4_BYTE, NX_PIX_FMT_RGB4_BYTE}) {
        FullCtx f(fmt, 3);
        const PXPackedWriterSet *w = pxs_full_rgb_writers(fmt, 0);
        auto l0 = run(f, *w, K::One, grey, 8, 0);
        EXPECT_EQ(bytes({13, 2, 13, 2, 13, 2, 13, 2}), head(l0, 8));
        // Each pixel's error is stored one entry to the right. Red 128 becomes level 1, worth 255,
        // and leaves -127. The next pixel gets 7/16 of that, rounded down to -56, so 72 becomes
        // level 0 and leaves 72. Green levels are worth 85, so level 2 leaves 128 - 170 = -42.
        const std::vector<int32_t> rb0 = {0, -127, 72, -96, 86, -90, 88, -89, 89, 0, 0};
        const std::vector<int32_t> g0 = {0, -42, 24, -32, 29, -30, 29, -30, 29, 0, 0};
        EXPECT_EQ(rb0, std::vector<int32_t>(f.rows[0].begin(), f.rows[0].begin() + 11));
        EXPECT_EQ(g0, std::vector<int32_t>(f.rows[1].begin(), f.rows[1].begin() + 11));
        EXPECT_EQ(rb0, std::vector<int32_t>(f.rows[2].begin(), f.rows[2].begin() + 11));
        auto l1 = run(f, *w, K::One, grey, 8, 1);
        EXPECT_EQ(bytes({2, 13, 2, 13, 2, 13, 2, 13}), head(l1, 8));
        // The first pixel adds 5/16 of entry 1 and 3/16 of entry 2: (5 * -127 + 3 * 72) >> 4 =
        // -27. So 128 becomes 101, which is level 0 and leaves 101.
        const std::vector<int32_t> rb1 = {0, 101, -87, 80, -88, 83, -86, 84, -68};
        const std::vector<int32_t> g1 = {0, 34, -29, 27, -29, 28, -29, 28, -23};
        EXPECT_EQ(rb1, std::vector<int32_t>(f.rows[0].begin(), f.rows[0].begin() + 9));
        EXPECT_EQ(g1, std::vector<int32_t>(f.rows[1].begin(), f.rows[1].begin() + 9));
    }
    // One pixel of the reference colour with an R row of 16, 32, 48.
    FullCtx f(NX_PIX_FMT_BGR8, 3);
    f.rows[0][0] = 16;
    f.rows[0][1] = 32;
    f.rows[0][2] = 48;
    Lines ref(1, 100 * 128, 138 * 128, 148 * 128, 0);
    // The row adds (16 + 5 * 32 + 3 * 48) >> 4 = 20 to red 120. 140 is level 4, worth 144, and
    // leaves -4. Green 110 is level 3, worth 108, and leaves 2; blue 130 is level 2, worth 170,
    // and leaves -40. The byte is 4 + 3 * 8 + 2 * 64 = 156.
    EXPECT_EQ(156, run(f, *pxs_full_rgb_writers(NX_PIX_FMT_BGR8, 0), K::X, ref, 1)[0]);
    EXPECT_EQ(std::vector<int32_t>({0, -4, 48}), std::vector<int32_t>(f.rows[0].begin(), f.rows[0].begin() + 3));
    EXPECT_EQ(std::vector<int32_t>({0, 2, 0}), std::vector<int32_t>(f.rows[1].begin(), f.rows[1].begin() + 3));
    EXPECT_EQ(std::vector<int32_t>({0, -40, 0}), std::vector<int32_t>(f.rows[2].begin(), f.rows[2].begin() + 3));
    // An empty line writes entry 0 only.
    f.rows[0][0] = 7;
    auto none = run(f, *pxs_full_rgb_writers(NX_PIX_FMT_BGR8, 0), K::One, ref, 0);
    // With no pixels the final error is 0 and its index is the width, 0, so the 7 is cleared while
    // entry 1 keeps -4 from the previous run.
    EXPECT_EQ(0, f.rows[0][0]);
    EXPECT_EQ(-4, f.rows[0][1]);
    EXPECT_EQ(0xA5, none[0]);
}

}  // namespace

/*
 * Checks the packed RGB writers that build a pixel by adding entries of three lookup tables, one
 * per colour. A context made for a destination format supplies the tables, a writer set supplies
 * an N-line, a 2-line and a 1-line writer, and write() runs one of them into a buffer with guard
 * bytes. The tests compare the three kinds with one another and with entries looked up by hand,
 * then cover dither periods, alpha, odd widths and long lines. Context and writer set must suit
 * each other, since byte order and opaque bits come from the tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/output_rgb.h"
#include "libpxscale/yuv_rgb_tables.h"
#include "tests/libpxscale/scaler_ctx.h"

namespace {

using pxs_test::Ctx;
using pxs_test::make_ctx;

Ctx table_ctx(NXPixelFormat dst, NXPixelFormat src = NX_PIX_FMT_YUV420P)
{
    Ctx c = make_ctx(src, dst);
    c->dst_bpp = nx_get_bits_per_pixel(nx_pix_fmt_desc_get(dst));
    // gtest's ASSERT macros return without a value, so a helper that returns a context has to use
    // EXPECT; a failed table set-up is reported and the test goes on.
    EXPECT_EQ(0, pxs_yuv2rgb_init_tables(c.get(), pxs_get_coefficients(5), 0, 0, 65536, 65536));
    return c;
}

// Bytes a line of `width` pixels takes.
int line_bytes(NXPixelFormat f, int width)
{
    const int bpp = nx_get_bits_per_pixel(nx_pix_fmt_desc_get(f));
    // Packed 4-bit formats hold two pixels per byte and round up: 5 pixels take 3 bytes. The _BYTE
    // formats also report 4 bits yet spend a whole byte per pixel. Depths from 9 to 16 take 2
    // bytes, and those above 16 other than 24 take 4.
    return bpp == 4 && f != NX_PIX_FMT_RGB4_BYTE && f != NX_PIX_FMT_BGR4_BYTE
               ? (width + 1) / 2
               : width * (bpp <= 8 ? 1 : bpp <= 16 ? 2 : bpp == 24 ? 3 : 4);
}

// Intermediate lines: luma of 2n + 2 samples, chroma of n + 1.
struct Input {
    std::vector<int16_t> y[2], u[2], v[2], a[2];
    // These point into the vectors above. Tests may refill a vector at its present size, which
    // keeps its storage; growing one, or copying an Input, would leave the pointers on the wrong
    // memory.
    const int16_t *yp[2], *up[2], *vp[2], *ap[2];
    explicit Input(int width)
    {
        for (int k = 0; k < 2; k++) {
            y[k].assign(width + 2, 0);
            a[k].assign(width + 2, 32767);
            // 1 << 14 is 128 x 128, neutral chroma, and 32767 is opaque alpha, so a fresh Input
            // gives grey pixels whatever luma a test sets.
            u[k].assign(width / 2 + 2, 1 << 14);
            v[k].assign(width / 2 + 2, 1 << 14);
            yp[k] = y[k].data();
            up[k] = u[k].data();
            vp[k] = v[k].data();
            ap[k] = a[k].data();
        }
    }
};

const NXPixelFormat kAll[] = {
    NX_PIX_FMT_ARGB,     NX_PIX_FMT_ABGR,      NX_PIX_FMT_RGBA,      NX_PIX_FMT_BGRA,
    NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_X2BGR10LE, NX_PIX_FMT_RGB24,     NX_PIX_FMT_BGR24,
    NX_PIX_FMT_RGB565LE, NX_PIX_FMT_RGB565BE,  NX_PIX_FMT_BGR565LE,  NX_PIX_FMT_RGB555LE,
    NX_PIX_FMT_BGR555BE, NX_PIX_FMT_RGB444LE,  NX_PIX_FMT_BGR444BE,  NX_PIX_FMT_RGB8,
    NX_PIX_FMT_BGR8,     NX_PIX_FMT_RGB4,      NX_PIX_FMT_BGR4,      NX_PIX_FMT_RGB4_BYTE,
    NX_PIX_FMT_BGR4_BYTE,
};

struct Out {
    std::vector<uint8_t> bytes;
};

// X filters any number of lines with coefficient arrays, Two mixes two lines by the weights lw and
// cw, and One takes a single luma line but still gets both chroma lines and cw.
enum class K { X, Two, One };

std::vector<uint8_t> write(const Ctx &c, const PXPackedWriterSet &w, K kind, const Input &in,
                           int width, int y, const int16_t *lf = nullptr, int lfs = 0,
                           const int16_t *cf = nullptr, int cfs = 0, int lw = 0, int cw = 0,
                           bool alpha = false)
{
    // Four bytes is the widest pixel, so at least 16 bytes stay beyond the line. The whole buffer
    // is returned, and comparing two results therefore also compares the bytes that neither writer
    // should touch.
    std::vector<uint8_t> out(4 * width + 16, 0xA5);
    const int16_t **al = alpha ? const_cast<const int16_t **>(in.ap) : nullptr;
    switch (kind) {
    case K::X:
        w.wx(c.get(), lf, const_cast<const int16_t **>(in.yp), lfs, cf,
             const_cast<const int16_t **>(in.up), const_cast<const int16_t **>(in.vp), cfs, al,
             out.data(), width, y);
        break;
    case K::Two:
        w.w2(c.get(), const_cast<const int16_t **>(in.yp), const_cast<const int16_t **>(in.up),
             const_cast<const int16_t **>(in.vp), al, out.data(), width, lw, cw, y);
        break;
    case K::One:
        w.w1(c.get(), in.yp[0], const_cast<const int16_t **>(in.up),
             const_cast<const int16_t **>(in.vp), alpha ? in.ap[0] : nullptr, out.data(), width,
             cw, y);
        break;
    }
    return out;
}

TEST(PXTableRgbWriters, KindsAgreeOnOneTap)
{
    const int width = 40;
    for (NXPixelFormat f : kAll) {
        Ctx c = table_ctx(f);
        const PXPackedWriterSet *w = pxs_table_rgb_writers(f, 0);
        ASSERT_NE(nullptr, w) << f;
        Input in(width);
        // Multiples of 128 so that the 2-tap kind, which does not round,
        // meets the others; second lines hold garbage that weight 0 ignores.
        for (int i = 0; i < width + 2; i++) {
            // Runs from -20 to 279 in steps of 128, so some values lie outside 0 to 255. Above 255
            // the cast wraps: i = 8 gives 276 x 128 = 35328, stored as -30208, still a multiple of
            // 128.
            in.y[0][i] = int16_t(((i * 37) % 300 - 20) * 128);
            in.y[1][i] = 31000;
        }
        for (int i = 0; i < width / 2 + 2; i++) {
            in.u[0][i] = int16_t(((i * 53) % 256) * 128);
            in.v[0][i] = int16_t(((i * 97) % 256) * 128);
            in.u[1][i] = in.v[1][i] = -9000;
        }
        const int16_t one[1] = {4096};
        for (int y = 0; y < 3; y++) {
            auto a = write(c, *w, K::X, in, width, y, one, 1, one, 1);
            auto b = write(c, *w, K::Two, in, width, y, nullptr, 0, nullptr, 0, 0, 0);
            auto d = write(c, *w, K::One, in, width, y);
            EXPECT_EQ(a, b) << nx_pix_fmt_desc_get(f)->name;
            EXPECT_EQ(a, d) << nx_pix_fmt_desc_get(f)->name;
        }
    }
}

// The sum of the three table entries of one pixel, looked up by hand.
uint32_t lookup(const Ctx &c, int entry, int y, int u, int v, int dr, int dg, int db)
{
    const PXYuv2RgbTables &t = c->yuv2rgb;
    // Rows are indexed with 512 added so that chroma outside 0 to 255 still finds a row. Green has
    // a pointer per U and an offset per V, which are added together.
    const uint8_t *r = t.table_r_by_v[v + 512];
    const uint8_t *g = t.table_g_by_u[u + 512] + t.table_g_by_v[v + 512];
    const uint8_t *b = t.table_b_by_u[u + 512];
    uint32_t s = 0;
    const uint8_t *rows[3] = {r, g, b};
    const int d[3] = {dr, dg, db};
    for (int k = 0; k < 3; k++) {
        // Dither moves the luma index, so it is applied before the table's own conversion; the
        // index counts entries and is scaled by their size in bytes.
        const uint8_t *p = rows[k] + entry * (y + d[k]);
        s += entry == 1 ? *p : entry == 2 ? nx_rn16(p) : nx_rn32(p);
    }
    return entry == 1 ? s & 0xFF : entry == 2 ? s & 0xFFFF : s;
}

TEST(PXTableRgbWriters, Dither565FollowsTheExample)
{
    Ctx c = table_ctx(NX_PIX_FMT_RGB565LE);
    const PXPackedWriterSet *w = pxs_table_rgb_writers(NX_PIX_FMT_RGB565LE, 0);
    Input in(8);
    for (auto &s : in.y[0])
        s = 100 * 128;
    in.u[0].assign(in.u[0].size(), 90 * 128);
    in.v[0].assign(in.v[0].size(), 170 * 128);
    // Even line: (6,1,0) then (2,3,4); odd line: (0,2,6) then (4,0,2).
    const int want[2][2][3] = {{{6, 1, 0}, {2, 3, 4}}, {{0, 2, 6}, {4, 0, 2}}};
    for (int y = 0; y < 4; y++) {
        auto out = write(c, *w, K::One, in, 8, y);
        for (int px = 0; px < 8; px++) {
            const int *d = want[y & 1][px & 1];
            EXPECT_EQ(lookup(c, 2, 100, 90, 170, d[0], d[1], d[2]), nx_rl16(&out[2 * px]))
                << y << " " << px;
        }
    }
}

TEST(PXTableRgbWriters, DitherPeriods)
{
    struct Case {
        NXPixelFormat f;
        int line_period, pair_period;
    };
    const Case cases[] = {{NX_PIX_FMT_RGB565LE, 2, 1}, {NX_PIX_FMT_RGB555LE, 2, 1},
                          {NX_PIX_FMT_RGB444LE, 4, 1}, {NX_PIX_FMT_RGB8, 8, 4},
                          {NX_PIX_FMT_RGB4_BYTE, 8, 4}, {NX_PIX_FMT_BGR4, 8, 4}};
    const int width = 32;
    for (const Case &k : cases) {
        Ctx c = table_ctx(k.f);
        const PXPackedWriterSet *w = pxs_table_rgb_writers(k.f, 0);
        Input in(width);
        // (77 x 128 + 40 + 64) >> 7 is 77 for the whole line, and the chroma is flat too, so a
        // difference between pixels or lines can come from the dither alone.
        for (auto &s : in.y[0])
            s = 77 * 128 + 40;
        in.u[0].assign(in.u[0].size(), 140 * 128);
        in.v[0].assign(in.v[0].size(), 100 * 128);
        const int bytes = line_bytes(k.f, width);
        const int pair_bytes = line_bytes(k.f, 2);
        bool varies = false;
        for (int y = 0; y < 8; y++) {
            auto a = write(c, *w, K::One, in, width, y);
            auto b = write(c, *w, K::One, in, width, y + k.line_period);
            EXPECT_TRUE(std::equal(a.begin(), a.begin() + bytes, b.begin())) << k.f << " " << y;
            for (int i = 0; i + k.pair_period * pair_bytes < bytes; i++)
                EXPECT_EQ(a[i], a[i + k.pair_period * pair_bytes]) << k.f << " " << y;
            auto prev = write(c, *w, K::One, in, width, y + 1);
            // prev holds line y + 1. Without this check a writer that ignored the line number
            // would pass both period checks.
            varies |= !std::equal(a.begin(), a.begin() + bytes, prev.begin());
        }
        EXPECT_TRUE(varies) << k.f;
    }
}

TEST(PXTableRgbWriters, PixelValues)
{
    Input in(2);
    in.y[0][0] = 235 * 128;
    in.y[0][1] = 16 * 128;
    {
        Ctx c = table_ctx(NX_PIX_FMT_RGBA);
        auto out = write(c, *pxs_table_rgb_writers(NX_PIX_FMT_RGBA, 0), K::One, in, 2, 0);
        const uint8_t want[8] = {255, 255, 255, 255, 0, 0, 0, 255};
        EXPECT_EQ(0, memcmp(want, out.data(), 8));
    }
    {
        Ctx c = table_ctx(NX_PIX_FMT_ARGB);
        auto out = write(c, *pxs_table_rgb_writers(NX_PIX_FMT_ARGB, 0), K::One, in, 2, 0);
        const uint8_t want[8] = {255, 255, 255, 255, 255, 0, 0, 0};
        EXPECT_EQ(0, memcmp(want, out.data(), 8));
    }
    {
        // Opaque spare bits from a source without alpha, none with alpha.
        Ctx c = table_ctx(NX_PIX_FMT_X2RGB10LE);
        auto out = write(c, *pxs_table_rgb_writers(NX_PIX_FMT_X2RGB10LE, 0), K::One, in, 2, 0);
        EXPECT_EQ(3u, nx_rl32(&out[0]) >> 30);
        EXPECT_EQ(3u, nx_rl32(&out[4]) >> 30);
        // The writer set is the same as above; only the source format given to the context
        // changes, so the spare bits are decided when the tables are built.
        Ctx ca = table_ctx(NX_PIX_FMT_X2RGB10LE, NX_PIX_FMT_YUVA420P);
        out = write(ca, *pxs_table_rgb_writers(NX_PIX_FMT_X2RGB10LE, 0), K::One, in, 2, 0);
        EXPECT_EQ(0u, nx_rl32(&out[0]) >> 30);
    }
    {
        // rgb565be: high byte first.
        Ctx le = table_ctx(NX_PIX_FMT_RGB565LE), be = table_ctx(NX_PIX_FMT_RGB565BE);
        // One writer set serves both contexts, so the byte swap has to be in the tables already.
        const PXPackedWriterSet *w = pxs_table_rgb_writers(NX_PIX_FMT_RGB565LE, 0);
        auto a = write(le, *w, K::One, in, 2, 0), b = write(be, *w, K::One, in, 2, 0);
        EXPECT_EQ(nx_rl16(&a[0]), nx_rb16(&b[0]));
        EXPECT_EQ(0xFFFF, nx_rl16(&a[0]));
    }
    {
        // 2-tap luma does not round: 1000 gives 7 where 1-tap gives 8.
        Ctx c = table_ctx(NX_PIX_FMT_RGB24);
        Input g(2);
        g.y[0][0] = g.y[0][1] = 1000;
        const PXPackedWriterSet *w = pxs_table_rgb_writers(NX_PIX_FMT_RGB24, 0);
        auto two = write(c, *w, K::Two, g, 2, 0, nullptr, 0, nullptr, 0, 0, 0);
        auto one = write(c, *w, K::One, g, 2, 0);
        EXPECT_EQ(c->yuv2rgb.table_r_by_v[512 + 128][7], two[0]);
        EXPECT_EQ(c->yuv2rgb.table_r_by_v[512 + 128][8], one[0]);
    }
}

TEST(PXTableRgbWriters, AlphaRules)
{
    struct Case {
        K kind;
        int cw;
        int16_t a;
        int want;
    };
    // At chroma weight 0 the wanted values fit a x 255 / 32768 rounded: 32700 gives 254.47 and so
    // 254, and 64 gives 0.498 and so 0. At weight 1 they fit (a + 64) >> 7 with a clip, where
    // 32700 gives 255.
    const Case cases[] = {
        {K::One, 0, 32767, 255}, {K::One, 0, 128, 1},    {K::One, 0, 64, 0},
        {K::One, 0, -64, 0},     {K::One, 0, -1000, 0},  {K::One, 0, 32700, 254},
        {K::One, 1, 32767, 255}, {K::One, 1, 32700, 255}, {K::One, 1, -100, 0},
    };
    Ctx c = table_ctx(NX_PIX_FMT_BGRA, NX_PIX_FMT_YUVA420P);
    const PXPackedWriterSet *w = pxs_table_rgb_writers(NX_PIX_FMT_BGRA, 1);
    for (const Case &k : cases) {
        Input in(2);
        in.a[0].assign(in.a[0].size(), k.a);
        in.a[1] = in.a[0];
        auto out = write(c, *w, k.kind, in, 2, 0, nullptr, 0, nullptr, 0, 0, k.cw, true);
        EXPECT_EQ(k.want, out[3]) << k.a << " " << k.cw;
    }
    // X-tap: both clipped when either has bit 8 set, else kept as they are.
    struct XCase {
        int a1, a2, w1, w2;
    };
    const XCase xs[] = {{300, 200, 255, 200}, {-3, 10, 0, 10}, {200, 100, 200, 100}};
    Ctx ca = table_ctx(NX_PIX_FMT_ABGR, NX_PIX_FMT_YUVA420P);
    const PXPackedWriterSet *wa = pxs_table_rgb_writers(NX_PIX_FMT_ABGR, 1);
    for (const XCase &k : xs) {
        Input in(2);
        // One tap of 8192 over a x 64 reaches alpha values above 255.
        in.a[0][0] = int16_t(k.a1 * 64);
        in.a[0][1] = int16_t(k.a2 * 64);
        const int16_t f[1] = {8192}, one[1] = {4096};
        auto out = write(ca, *wa, K::X, in, 2, 0, f, 1, one, 1, 0, 0, true);
        EXPECT_EQ(k.w1, out[0]) << k.a1;
        EXPECT_EQ(k.w2, out[4]) << k.a2;
    }
}

TEST(PXTableRgbWriters, OddWidthsStayInsideTheLine)
{
    for (NXPixelFormat f : kAll) {
        Ctx c = table_ctx(f);
        const PXPackedWriterSet *w = pxs_table_rgb_writers(f, 0);
        Input in(5);
        for (auto &s : in.y[0])
            s = 200 * 128;
        auto out = write(c, *w, K::One, in, 5, 0);
        const int bytes = line_bytes(f, 5);
        for (size_t i = bytes; i < out.size(); i++)
            ASSERT_EQ(0xA5, out[i]) << nx_pix_fmt_desc_get(f)->name << " byte " << i;
        // A width of 0 writes nothing.
        auto none = write(c, *w, K::One, in, 0, 0);
        EXPECT_EQ(0xA5, none[0]);
    }
    // rgb4: byte 2 holds pixel 4 low and the pixel from sample 5 high.
    Ctx c = table_ctx(NX_PIX_FMT_RGB4);
    Input in(5);
    // Two samples past the width exist because the writers read luma in pairs. Sample 5 is set to
    // white to show that it fills the high half of the last byte.
    for (int i = 0; i < 7; i++)
        in.y[0][i] = int16_t(i == 5 ? 255 * 128 : 0);
    auto out = write(c, *pxs_table_rgb_writers(NX_PIX_FMT_RGB4, 0), K::One, in, 5, 0);
    EXPECT_EQ(0x0, out[2] & 0x0F);
    EXPECT_EQ(0xF, out[2] >> 4);
    EXPECT_EQ(nullptr, pxs_table_rgb_writers(NX_PIX_FMT_X2RGB10BE, 0));
}

// The X-tap writer sums whole runs of pixels a span at a time and the rest
// pair by pair: a long line must come out exactly as the same line written
// in short pieces (pair path only), with six taps of random coefficients
// and samples whose sums wrap and leave the tables' headroom.
TEST(PXTableRgbWriters, LongLinesMatchShortPieces)
{
    // Pieces must start where the dither and the layout start anew: 16 is a multiple of the
    // 8-pixel dither period, and an even start keeps chroma at s / 2 and packed 4-bit pixels on a
    // whole byte. Longer pieces could reach the span path and compare it with itself.
    constexpr int kTaps = 6, kMaxW = 203, kPiece = 16;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> any(-32768, 32767), near(-4000, 40000);
    std::vector<int16_t> y[kTaps], u[kTaps], v[kTaps], a[kTaps];
    const int16_t *yp[kTaps], *up[kTaps], *vp[kTaps], *ap[kTaps];
    int16_t lf[kTaps], cf[kTaps];
    for (int k = 0; k < kTaps; k++) {
        // About seven samples in eight lie in or near the valid range, clamped to int16, and the
        // rest are arbitrary, so that ordinary pixels and wild ones sit side by side.
        for (auto *l : {&y[k], &u[k], &v[k], &a[k]}) {
            l->resize(kMaxW + 2);
            for (auto &e : *l)
                e = int16_t(rng() % 8 ? std::clamp(near(rng), -32768, 32767) : any(rng));
        }
        lf[k] = int16_t(k == 2 ? 4096 : any(rng) / 4);
        cf[k] = int16_t(k == 3 ? 4096 : any(rng) / 4);
    }
    // The other five products add at most 4 x 2^28 + 2^27 to the 2^30, so the luma sum can pass
    // 2^31 and both paths have to wrap alike.
    lf[0] = -32768;  // with a -32768 sample the products reach 2^30
    for (int w : {64, 65, 66, 127, 128, 129, kMaxW}) {
        for (NXPixelFormat f : kAll) {
            for (int alpha : {0, 1}) {
                const PXPackedWriterSet *set = pxs_table_rgb_writers(f, alpha);
                // A format without writers of its own for alpha returns the same set for both
                // requests and would just be tested twice.
                if (alpha && set == pxs_table_rgb_writers(f, 0))
                    continue;
                Ctx c = table_ctx(f);
                const int16_t **al = alpha ? ap : nullptr;
                for (int k = 0; k < kTaps; k++)
                    yp[k] = y[k].data(), up[k] = u[k].data(), vp[k] = v[k].data(),
                    ap[k] = a[k].data();
                const int bytes = line_bytes(f, w);
                std::vector<uint8_t> whole(size_t(bytes) + 16, 0xA5), pieces = whole;
                set->wx(c.get(), lf, yp, kTaps, cf, up, vp, kTaps, al, whole.data(), w, 3);
                for (int s = 0; s < w; s += kPiece) {
                    const int16_t *ys[kTaps], *us[kTaps], *vs[kTaps], *as[kTaps];
                    for (int k = 0; k < kTaps; k++)
                        ys[k] = yp[k] + s, us[k] = up[k] + s / 2, vs[k] = vp[k] + s / 2,
                        as[k] = ap[k] + s;
                    set->wx(c.get(), lf, ys, kTaps, cf, us, vs, kTaps, alpha ? as : nullptr,
                            pieces.data() + line_bytes(f, s), std::min(kPiece, w - s), 3);
                }
                ASSERT_EQ(pieces, whole) << nx_pix_fmt_desc_get(f)->name << " alpha " << alpha
                                         << " width " << w;
                // Whole runs that end at the line's end (24-bit pairs go out
                // 8 bytes at a time) write nothing past it.
                for (size_t i = size_t(bytes); i < whole.size(); i++)
                    ASSERT_EQ(0xA5, whole[i]) << nx_pix_fmt_desc_get(f)->name << " width " << w
                                              << " byte " << i;
            }
        }
    }
}

}  // namespace

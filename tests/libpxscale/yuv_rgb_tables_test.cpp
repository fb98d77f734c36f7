/*
 * Builds YUV-to-RGB lookup tables in a scaler context and checks them directly, without converting
 * a picture. tables_for makes the context and runs the builder; the tests then read c->yuv2rgb,
 * which holds fixed-point coefficients, one buffer of entries and the per-chroma starting points
 * into it. Red and blue need a single pointer, while green adds a byte offset chosen by V to a
 * pointer chosen by U. Refused depths, a rebuild that runs out of memory and the bounds of the
 * lookups are covered too.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libpxscale/yuv_rgb_tables.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/log_capture.h"

namespace {

using pxs_test::Ctx;
using pxs_test::make_ctx;

// 1.0 in 16.16 fixed point, for contrast and saturation alike.
constexpr int kNeutral = 65536;

// The context comes back even when the build fails, so a test can look at what was left in it; the
// result code is dropped unless ret is given.
Ctx tables_for(NXPixelFormat src, NXPixelFormat dst, int full_range = 0, int colorspace = 5,
               int contrast = kNeutral, int saturation = kNeutral, int *ret = nullptr)
{
    Ctx c = make_ctx(src, dst);
    // Set by hand before the build, because the entry size and layout depend on the destination
    // depth.
    c->dst_bpp = nx_get_bits_per_pixel(nx_pix_fmt_desc_get(dst));
    const int r = pxs_yuv2rgb_init_tables(c.get(), pxs_get_coefficients(colorspace), full_range,
                                          0, contrast, saturation);
    if (ret)
        *ret = r;
    return c;
}

// The red entry of a pixel with luma y and chroma v (1-byte entries).
int red8(const PXScaler *c, int y, int v)
{
    // The tables are indexed from chroma -512, hence the bias; the pointer found already includes
    // the chroma term, so luma alone indexes it.
    return c->yuv2rgb.table_r_by_v[v + 512][y];
}

TEST(PXYuvRgbTables, CoefficientsOfTheDefaultRow)
{
    Ctx c = tables_for(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24);
    const PXYuv2RgbTables &t = c->yuv2rgb;
    // 8192 stands for 1.0, so stretching 219 luma steps to 255 gives 8192 * 255 / 219 = 9538.6,
    // rounded to 9539.
    EXPECT_EQ(9539, t.rgb_y_scale);
    EXPECT_EQ(13075, t.rgb_v_to_r);
    EXPECT_EQ(16525, t.rgb_u_to_b);
    EXPECT_EQ(-6660, t.rgb_v_to_g);
    EXPECT_EQ(-3209, t.rgb_u_to_g);
    EXPECT_EQ(8192, t.rgb_y_offset);
    EXPECT_EQ(0x0080008000800080ULL, t.simd_y_offset);
    // Each SIMD constant repeats one 16-bit value four times; 0x2543 is 9539, the luma scale
    // above.
    EXPECT_EQ(0x2543254325432543ULL, t.simd_y_scale);
    EXPECT_EQ(0x0400040004000400ULL, t.simd_u_offset);
    // The chroma steps show as the spread of the pointers over 0..255:
    // (step x 255) >> 16 for 89830, 113537, -22049 and -45756.
    auto spread = [](uint8_t *const *a) { return int(a[512 + 255] - a[512]); };
    EXPECT_EQ((89830 * 255) >> 16, spread(t.table_r_by_v));
    EXPECT_EQ((113537 * 255) >> 16, spread(t.table_b_by_u));
    // Shifting a negative product rounds down: -5622495 / 65536 is -85.8 and gives -86, not -85.
    EXPECT_EQ((-22049 * 255) >> 16, spread(t.table_g_by_u));
    EXPECT_EQ((-45756 * 255) >> 16, t.table_g_by_v[512 + 255] - t.table_g_by_v[512]);
    // Neutral chroma adds nothing.
    EXPECT_EQ(0, t.table_g_by_v[512 + 128]);
    EXPECT_EQ(t.rgb_table + 838, t.table_r_by_v[512 + 128]);
    // Chroma outside 0..255 saturates.
    EXPECT_EQ(t.table_r_by_v[0], t.table_r_by_v[512]);
    // Index 1279 is chroma 767, the far end of the table.
    EXPECT_EQ(t.table_r_by_v[1279], t.table_r_by_v[512 + 255]);
}

TEST(PXYuvRgbTables, FullRangeGrayIsIdentity)
{
    Ctx c = tables_for(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24, 1);
    const PXYuv2RgbTables &t = c->yuv2rgb;
    // Full range needs no stretch and no black level, so the scale is exactly 1.0 and the offset
    // 0.
    EXPECT_EQ(8192, t.rgb_y_scale);
    EXPECT_EQ(0, t.rgb_y_offset);
    for (int y = 0; y < 256; y++) {
        EXPECT_EQ(y, red8(c.get(), y, 128));
        EXPECT_EQ(y, (t.table_g_by_u[512 + 128] + t.table_g_by_v[512 + 128])[y]);
        EXPECT_EQ(y, t.table_b_by_u[512 + 128][y]);
    }
}

TEST(PXYuvRgbTables, LimitedRangeLumaSpansBlackToWhite)
{
    // (Y - 16) * 255 / 219 rounded: limited black and white reach 0 and 255.
    Ctx c = tables_for(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24);
    // For example, Y = 126 gives 110 * 255 / 219 = 128.08, so the entry is 128.
    for (int y = 16; y <= 235; y++)
        EXPECT_EQ(int(std::lround((y - 16) * 255.0 / 219.0)), red8(c.get(), y, 128)) << y;
    // Outside the nominal range the table clips.
    EXPECT_EQ(0, red8(c.get(), 0, 128));
    EXPECT_EQ(255, red8(c.get(), 255, 128));
    // A 48-bit destination builds the same buffer.
    Ctx d = tables_for(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB48LE);
    // 2048 one-byte entries are the whole buffer here, as red, green and blue share one ramp.
    EXPECT_EQ(0, memcmp(c->yuv2rgb.rgb_table, d->yuv2rgb.rgb_table, 2048));
}

TEST(PXYuvRgbTables, ByteSwappedAndMirroredLayouts)
{
    Ctx le = tables_for(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB565LE);
    Ctx be = tables_for(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB565BE);
    Ctx bgr = tables_for(NX_PIX_FMT_YUV420P, NX_PIX_FMT_BGR565LE);
    const uint16_t *l = reinterpret_cast<const uint16_t *>(le->yuv2rgb.rgb_table);
    const uint16_t *b = reinterpret_cast<const uint16_t *>(be->yuv2rgb.rgb_table);
    const uint16_t *m = reinterpret_cast<const uint16_t *>(bgr->yuv2rgb.rgb_table);
    // The buffer is three runs of 2048 entries, red, green, then blue; the last entry of a run is
    // its ramp clipped at full value.
    for (int i = 0; i < 3 * 2048; i++)
        ASSERT_EQ(__builtin_bswap16(l[i]), b[i]) << i;
    // Red high (bits 11-15) in rgb565, low in bgr565; blue the other way.
    EXPECT_EQ(31 << 11, l[2047]);
    EXPECT_EQ(31, l[2 * 2048 + 2047]);
    EXPECT_EQ(31, m[2047]);
    EXPECT_EQ(31 << 11, m[2 * 2048 + 2047]);
    // Green is six bits wide, at bits 5-10, so its full value is 63.
    EXPECT_EQ(63 << 5, l[2048 + 2047]);
}

// A pixel is the sum of its three entries, so opaque alpha is carried by the red entry; with an
// alpha source the byte stays zero for the writer to add the real value.
TEST(PXYuvRgbTables, AlphaByteFollowsTheSource)
{
    struct Case {
        NXPixelFormat src, dst;
        uint32_t alpha_mask;
    };
    const Case cases[] = {
        {NX_PIX_FMT_YUVA420P, NX_PIX_FMT_RGBA, 0},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGBA, 0xFF000000u},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_ARGB, 0x000000FFu},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_BGRA64LE, 0xFF000000u},
    };
    for (const Case &k : cases) {
        Ctx c = tables_for(k.src, k.dst);
        const uint32_t *r = reinterpret_cast<const uint32_t *>(c->yuv2rgb.rgb_table);
        // A mask of 0 would make the comparison pass for any entry, so the alpha source case tests
        // the top byte instead.
        const uint32_t a = k.alpha_mask ? k.alpha_mask : 0xFF000000u;
        for (int i = 0; i < 2048; i++)
            ASSERT_EQ(k.alpha_mask, r[i] & a) << k.dst << " " << i;
    }
}

TEST(PXYuvRgbTables, UnsupportedDepths)
{
    LogCapture log;
    int ret = 0;
    Ctx planar = tables_for(NX_PIX_FMT_YUV420P, NX_PIX_FMT_GBRP9LE, 0, 5, kNeutral, kNeutral, &ret);
    EXPECT_EQ(NXERROR(EINVAL), ret);
    EXPECT_EQ(nullptr, planar->yuv2rgb.rgb_table);
    EXPECT_EQ(nullptr, planar->yuv2rgb.table_r_by_v[512]);
    // The planar depth is refused silently. This must be checked before the next build, which logs
    // to the same capture.
    EXPECT_EQ("", log.text());
    Ctx flt = tables_for(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGBF32LE, 0, 5, kNeutral, kNeutral, &ret);
    EXPECT_EQ(NXERROR(EINVAL), ret);
    EXPECT_EQ("96bpp not supported by yuv2rgb\n", log.text());
    // The coefficients are written whatever the depth.
    EXPECT_EQ(9539, flt->yuv2rgb.rgb_y_scale);
}

TEST(PXYuvRgbTables, FailedRebuildKeepsThePreviousTables)
{
    Ctx c = tables_for(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGBA);
    uint8_t *old = c->yuv2rgb.rgb_table;
    std::vector<uint8_t> before(old, old + 3 * 2048 * 4);
    // The RGBA buffer needs 3 * 2048 * 4 = 24576 bytes, so this cap makes its allocation fail.
    nx_max_alloc(1024);
    // A different matrix and range, so that a rebuild which did overwrite the old entries would
    // show in the comparison.
    const int ret = pxs_yuv2rgb_init_tables(c.get(), pxs_get_coefficients(1), 1, 0, kNeutral,
                                            kNeutral);
    // Lifted before the first assertion, since a failing ASSERT returns at once and would leave
    // the cap on for later tests.
    nx_max_alloc(INT_MAX);
    EXPECT_EQ(NXERROR(ENOMEM), ret);
    ASSERT_EQ(old, c->yuv2rgb.rgb_table);
    EXPECT_EQ(0, memcmp(before.data(), old, before.size()));
    EXPECT_GE(c->yuv2rgb.table_r_by_v[512], old);
    EXPECT_LT(c->yuv2rgb.table_r_by_v[512], old + 2048 * 4);
}

TEST(PXYuvRgbTables, ExtremeAdjustmentsStayInsideTheBuffer)
{
    // Every lookup a writer can make (chroma -512..767, luma -256..511 plus
    // a dither of up to 217) lands inside the buffer.
    const NXPixelFormat dsts[] = {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB8, NX_PIX_FMT_RGB4,
                                  NX_PIX_FMT_RGB565LE, NX_PIX_FMT_RGBA, NX_PIX_FMT_X2RGB10LE};
    for (NXPixelFormat dst : dsts) {
        for (int full = 0; full < 2; full++) {
            Ctx c = tables_for(NX_PIX_FMT_YUV420P, dst, full, 1, 4 * kNeutral, 8 * kNeutral);
            const PXYuv2RgbTables &t = c->yuv2rgb;
            // 24 bits is named apart because it exceeds 16 yet uses one-byte entries.
            const int entry = c->dst_bpp <= 8 || c->dst_bpp == 24 ? 1 : c->dst_bpp <= 16 ? 2 : 4;
            const uint8_t *lo = t.rgb_table;
            const uint8_t *hi = t.rgb_table + (c->dst_bpp == 24 ? 1 : 3) * 2048 * entry;
            for (int i = 0; i < PXS_YUV2RGB_ENTRIES; i++) {
                // The step of 37 keeps the loop short; indexes 0 and 1258 lie outside 512..767,
                // where chroma saturates, so both extremes are still visited.
                for (int v = 0; v < PXS_YUV2RGB_ENTRIES; v += 37) {
                    const uint8_t *p[3] = {t.table_r_by_v[v], t.table_g_by_u[i] + t.table_g_by_v[v],
                                           t.table_b_by_u[i]};
                    for (const uint8_t *q : p) {
                        ASSERT_GE(q - 256 * entry, lo) << dst;
                        // hi is one past the end, so the last entry starts at hi - entry. In a
                        // single run of 2048, a pointer must therefore sit between entries 256 and
                        // 2047 - 728 = 1319.
                        ASSERT_LE(q + (511 + 217) * entry, hi - entry) << dst;
                    }
                }
            }
        }
    }
}

}  // namespace

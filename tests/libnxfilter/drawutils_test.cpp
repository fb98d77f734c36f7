/*
 * Checks the drawing helpers and the colour matrices behind them. In the drawing cases a context
 * is first initialised for one pixel format, which fixes colour space, range, matrix and chroma
 * subsampling. Setting a colour then turns 8-bit RGBA into bytes per plane, a fill writes those
 * bytes into the caller's planes, and a copy moves samples that are already there. A colour
 * belongs to the context it was made with, so it has to be set again after the context changes
 * format. The matrix cases use no context and compare with numbers worked out from luma
 * coefficients.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "libnxfilter/colorspace.h"
#include "libnxfilter/drawutils.h"
#include "libnxfilter/formats.h"
#include "libnxutil/csp.h"
#include "libnxutil/error.h"
#include "libnxutil/pixfmt.h"

namespace {

TEST(DrawUtils, DrawableFormats)
{
    NXFilterFormats *fmts = kr_draw_supported_formats(0);
    ASSERT_NE(fmts, nullptr);
    EXPECT_EQ(fmts->nb_formats, 97u);
    kr_formats_unref(&fmts);

    // ENOSYS marks a known format that cannot be drawn on, EINVAL a number outside the format
    // table. P010LE passes while GRAY16BE and RGBA64LE do not, so depth alone does not decide.
    const struct {
        int fmt, want;
    } cases[] = {
        {NX_PIX_FMT_PAL8, NXERROR(ENOSYS)},      {NX_PIX_FMT_YUYV422, NXERROR(ENOSYS)},
        {NX_PIX_FMT_GRAY16BE, NXERROR(ENOSYS)},  {NX_PIX_FMT_RGBA64LE, NXERROR(ENOSYS)},
        {NX_PIX_FMT_X2RGB10LE, NXERROR(ENOSYS)}, {NX_PIX_FMT_RGB565LE, NXERROR(ENOSYS)},
        {NX_PIX_FMT_BAYER_RGGB8, NXERROR(ENOSYS)}, {NX_PIX_FMT_P010LE, 0},
        {NX_PIX_FMT_NV12, 0},                    {NX_PIX_FMT_0RGB, 0},
        {NX_PIX_FMT_NB + 5, NXERROR(EINVAL)},
    };
    for (const auto &c : cases) {
        KRDrawContext d;
        EXPECT_EQ(kr_draw_context_init_format(&d, c.fmt, 0), c.want) << c.fmt;
    }
}

TEST(DrawUtils, ColourSpaceAndRangeDefaults)
{
    KRDrawContext d;
    // The short init picks space and range from the format: plain YUV gets SMPTE 170M in limited
    // range, YUVJ full range, and RGB its own space in full range.
    ASSERT_EQ(kr_draw_context_init_format(&d, NX_PIX_FMT_YUV420P, 0), 0);
    EXPECT_EQ(d.color_space, NXCOL_SPC_SMPTE170M);
    EXPECT_EQ(d.color_range, NXCOL_RANGE_MPEG);
    EXPECT_DOUBLE_EQ(d.rgb_to_yuv[0][0], 0.299);
    ASSERT_EQ(kr_draw_context_init_format(&d, NX_PIX_FMT_YUVJ420P, 0), 0);
    EXPECT_EQ(d.color_range, NXCOL_RANGE_JPEG);
    ASSERT_EQ(kr_draw_context_init_format(&d, NX_PIX_FMT_RGB24, 0), 0);
    EXPECT_EQ(d.color_space, NXCOL_SPC_RGB);
    EXPECT_EQ(d.color_range, NXCOL_RANGE_JPEG);
    // The long init takes space and range from the caller. Space 1 is kept even on RGB24, and
    // range 0 falls back to MPEG rather than to the full range the short init chose.
    ASSERT_EQ(kr_draw_context_init(&d, NX_PIX_FMT_RGB24, 1, 0, 0, 0), 0);
    EXPECT_EQ(d.color_space, 1);
    EXPECT_EQ(d.color_range, NXCOL_RANGE_MPEG);
    EXPECT_EQ(d.rgb_to_yuv[0][0], 0.0);
    // Range 3 is refused, not replaced by a default.
    EXPECT_EQ(kr_draw_context_init(&d, NX_PIX_FMT_YUV420P, 2, 3, 0, 0), NXERROR(EINVAL));
}

TEST(DrawUtils, ColourBytes)
{
    const uint8_t black[4] = {0, 0, 0, 255}, white[4] = {255, 255, 255, 255};
    const uint8_t half[4] = {10, 20, 30, 128};
    KRDrawContext d;
    KRDrawColor c;
    ASSERT_EQ(kr_draw_context_init_format(&d, NX_PIX_FMT_YUV420P, 0), 0);
    kr_draw_set_color(&d, &c, black);
    // Limited-range luma is 16 + 219 * Y, so black gives 16 and white 235. Greys have no chroma,
    // which is stored as the midpoint 128. Full range stretches luma to 0 and 255.
    EXPECT_EQ(c.plane_bytes[0].u8[0], 16);
    EXPECT_EQ(c.plane_bytes[1].u8[0], 128);
    EXPECT_EQ(c.plane_bytes[2].u8[0], 128);
    kr_draw_set_color(&d, &c, white);
    EXPECT_EQ(c.plane_bytes[0].u8[0], 235);
    ASSERT_EQ(kr_draw_context_init_format(&d, NX_PIX_FMT_YUVJ420P, 0), 0);
    kr_draw_set_color(&d, &c, black);
    EXPECT_EQ(c.plane_bytes[0].u8[0], 0);
    EXPECT_EQ(c.plane_bytes[1].u8[0], 128);
    kr_draw_set_color(&d, &c, white);
    EXPECT_EQ(c.plane_bytes[0].u8[0], 255);
    // ya8: the second byte is alpha.
    ASSERT_EQ(kr_draw_context_init_format(&d, NX_PIX_FMT_YA8, 0), 0);
    kr_draw_set_color(&d, &c, half);
    EXPECT_EQ(c.plane_bytes[0].u8[1], 128);
    // rgb0: filler stays 0; bgra puts blue first.
    ASSERT_EQ(kr_draw_context_init_format(&d, NX_PIX_FMT_RGB0, 0), 0);
    kr_draw_set_color(&d, &c, half);
    // The u32 view has the first byte lowest, as on a little-endian host: 10, 20, 30, then the
    // filler.
    EXPECT_EQ(c.plane_bytes[0].u32[0], 10u | 20u << 8 | 30u << 16);
    ASSERT_EQ(kr_draw_context_init_format(&d, NX_PIX_FMT_BGRA, 0), 0);
    kr_draw_set_color(&d, &c, half);
    EXPECT_EQ(c.plane_bytes[0].u32[0], 30u | 20u << 8 | 10u << 16 | 128u << 24);
    // 10 bits at the top of 16: white luma scales to the full 16-bit unit.
    ASSERT_EQ(kr_draw_context_init(&d, NX_PIX_FMT_P010LE, 1, 2, 0, 0), 0);
    kr_draw_set_color(&d, &c, white);
    // A 10-bit 1023 shifted up by 6 would be only 65472; 65535 has the six low bits set as well.
    EXPECT_EQ(c.plane_bytes[0].u16[0], 65535);
    EXPECT_EQ(c.plane_bytes[1].u16[0], 32768);
    EXPECT_EQ(c.plane_bytes[1].u16[1], 32768);
}

TEST(DrawUtils, FillAndCopyFollowTheChromaGrid)
{
    KRDrawContext d;
    KRDrawColor c;
    ASSERT_EQ(kr_draw_context_init_format(&d, NX_PIX_FMT_YUV420P, 0), 0);
    const uint8_t black[4] = {0, 0, 0, 255};
    kr_draw_set_color(&d, &c, black);
    // The planes start at 1, which differs from the fill bytes 16 and 128, so untouched samples
    // can be told apart.
    std::vector<uint8_t> y(16 * 8, 1), u(8 * 4, 1), v(8 * 4, 1);
    uint8_t *planes[4] = {y.data(), u.data(), v.data(), nullptr};
    const int ls[4] = {16, 8, 8, 0};
    kr_draw_fill_rect(&d, &c, planes, ls, 3, 2, 4, 0); // h 0: nothing
    kr_draw_fill_rect(&d, &c, planes, ls, 3, 2, 0, 3); // w 0: nothing
    for (uint8_t b : y)
        ASSERT_EQ(b, 1);
    // Luma is filled exactly, x from 3 to 6. On chroma the corner rounds down and the size rounds
    // up: y 2 becomes row 1, and height 3 becomes (3 + 1) >> 1 = 2 rows.
    kr_draw_fill_rect(&d, &c, planes, ls, 3, 2, 4, 3);
    for (int r = 0; r < 8; r++)
        for (int x = 0; x < 16; x++)
            EXPECT_EQ(y[r * 16 + x], (r >= 2 && r < 5 && x >= 3 && x < 7) ? 16 : 1) << r << "," << x;
    // chroma: from column 1 (3 >> 1), 2 columns, rows 1..2
    for (int r = 0; r < 4; r++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(u[r * 8 + x], (r >= 1 && r < 3 && x >= 1 && x < 3) ? 128 : 1) << r << "," << x;

    std::vector<uint8_t> y2(16 * 8, 0), u2(8 * 4, 0), v2(8 * 4, 0);
    uint8_t *dst[4] = {y2.data(), u2.data(), v2.data(), nullptr};
    // The destination corner is 0,0, the source corner 2,2 and the size 6x4. The source corner
    // becomes 1,1 in chroma, index 8 + 1 of the plane.
    kr_draw_copy_rect(&d, dst, ls, planes, ls, 0, 0, 2, 2, 6, 4);
    for (int r = 0; r < 4; r++)
        for (int x = 0; x < 6; x++)
            EXPECT_EQ(y2[r * 16 + x], y[(r + 2) * 16 + x + 2]);
    EXPECT_EQ(u2[0], u[8 + 1]);
    EXPECT_EQ(u2[3 * 8], 0); // only 2 chroma rows copied
}

TEST(DrawUtils, RoundToSubsampling)
{
    KRDrawContext d;
    ASSERT_EQ(kr_draw_context_init_format(&d, NX_PIX_FMT_YUV420P, 0), 0);
    // The third argument is the direction: -1 down, 0 nearest, 1 up. In steps of 2, 7 lies halfway
    // and nearest goes up to 8. Down means towards minus infinity, so -1 becomes -2.
    EXPECT_EQ(kr_draw_round_to_subsampling(&d, 0, -1, 7), 6);
    EXPECT_EQ(kr_draw_round_to_subsampling(&d, 0, 0, 7), 8);
    EXPECT_EQ(kr_draw_round_to_subsampling(&d, 1, 1, 7), 8);
    EXPECT_EQ(kr_draw_round_to_subsampling(&d, 0, -1, -1), -2);
    ASSERT_EQ(kr_draw_context_init_format(&d, NX_PIX_FMT_YUV444P, 0), 0);
    EXPECT_EQ(kr_draw_round_to_subsampling(&d, 0, 1, 7), 7);
}

TEST(DrawUtils, ComponentMaps)
{
    // An entry tells where R, G, B or A is found: a byte offset in packed formats, a plane index
    // in planar ones. GBRP keeps red in plane 2, green in 0 and blue in 1.
    const struct {
        int fmt;
        uint8_t map[4];
    } cases[] = {
        {NX_PIX_FMT_RGB24, {0, 1, 2, 3}}, {NX_PIX_FMT_BGRA, {2, 1, 0, 3}},
        {NX_PIX_FMT_ARGB, {1, 2, 3, 0}},  {NX_PIX_FMT_0RGB, {1, 2, 3, 0}},
        {NX_PIX_FMT_RGB0, {0, 1, 2, 3}},  {NX_PIX_FMT_GBRP, {2, 0, 1, 3}},
        {NX_PIX_FMT_GBRAP, {2, 0, 1, 3}},
    };
    for (const auto &c : cases) {
        // 9 is no valid position, so an entry left unwritten fails; formats without alpha must
        // fill the fourth one too.
        uint8_t map[4] = {9, 9, 9, 9};
        ASSERT_EQ(kr_rgba_component_map(map, c.fmt), 0) << c.fmt;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(map[i], c.map[i]) << c.fmt << " " << i;
    }
    uint8_t map[4];
    EXPECT_EQ(kr_rgba_component_map(map, NX_PIX_FMT_YUV420P), NXERROR(EINVAL));
    EXPECT_EQ(kr_yuva_component_map(map, NX_PIX_FMT_RGB24), NXERROR(EINVAL));
    EXPECT_EQ(kr_yuva_component_map(map, NX_PIX_FMT_GRAY), NXERROR(EINVAL));
    EXPECT_EQ(kr_yuva_component_map(map, NX_PIX_FMT_PAL8), NXERROR(EINVAL));
    ASSERT_EQ(kr_yuva_component_map(map, NX_PIX_FMT_YUVA420P), 0);
    EXPECT_EQ(map[3], 3);
}

TEST(ColourMatrices, RgbToYuvAndHelpers)
{
    // Rows 1 and 2 are the luma row times 0.5 / (c - 1), c being the blue or red coefficient, with
    // 0.5 for that colour itself. Here 0.5 / (0.0722 - 1) = -0.5389, and times 0.2126 that is
    // -0.11457.
    const NXLumaCoefficients bt709 = {{2126, 10000}, {7152, 10000}, {722, 10000}};
    double m[3][3];
    kr_rgb2yuv_matrix_from_luma(&bt709, m);
    EXPECT_NEAR(m[1][0], -0.11457, 1e-5);
    EXPECT_NEAR(m[1][1], -0.38542, 1e-5);
    EXPECT_EQ(m[1][2], 0.5);
    EXPECT_EQ(m[2][0], 0.5);
    EXPECT_NEAR(m[2][1], -0.45415, 1e-5);
    EXPECT_NEAR(m[2][2], -0.04584, 1e-5);

    // With coefficients of 1 the general scale would divide by zero, so this triple needs a matrix
    // of its own, in which green serves as luma.
    const NXLumaCoefficients ones = {{1, 1}, {1, 1}, {1, 1}};
    kr_rgb2yuv_matrix_from_luma(&ones, m);
    EXPECT_EQ(m[0][1], 1.0);
    EXPECT_EQ(m[2][0], 0.5);
    EXPECT_EQ(m[2][1], -0.5);

    // This triple stands for YCgCo and is also special: the general rule would give 0.25 * 0.5 /
    // (0.25 - 1) = -0.1667 for m[1][0], not -0.25.
    const NXLumaCoefficients ycgco = {{1, 4}, {1, 2}, {1, 4}};
    kr_rgb2yuv_matrix_from_luma(&ycgco, m);
    EXPECT_EQ(m[1][0], -0.25);
    EXPECT_EQ(m[2][2], -0.5);

    const NXLumaCoefficients s170m = {{299, 1000}, {587, 1000}, {114, 1000}};
    kr_rgb2yuv_matrix_from_luma(&s170m, m);
    const double red[3] = {1, 0, 0}, white[3] = {1, 1, 1};
    double out[3];
    kr_matrix3x3_apply(out, red, m);
    EXPECT_DOUBLE_EQ(out[0], 0.299);
    EXPECT_NEAR(out[1], -0.16873, 1e-5);
    EXPECT_DOUBLE_EQ(out[2], 0.5);
    // White must give full luma and zero chroma, so the matrix rows have to sum to 1, 0 and 0.
    kr_matrix3x3_apply(out, white, m);
    EXPECT_NEAR(out[0], 1, 1e-12);
    EXPECT_NEAR(out[1], 0, 1e-12);
    EXPECT_NEAR(out[2], 0, 1e-12);

    double inv[3][3], id[3][3];
    kr_matrix3x3_invert(m, inv);
    kr_matrix3x3_mul(id, m, inv);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(id[i][j], i == j, 1e-12);

    const NXColorPrimariesDesc *bt709p = nx_csp_primaries_desc_from_id(1);
    ASSERT_NE(bt709p, nullptr);
    double xyz[3][3];
    // The matrix is scaled so that white has X + Y + Z = 1, not Y = 1. Applied to 1, 1, 1 it
    // therefore returns the white point's own x and y.
    kr_rgb2xyz_matrix_from_primaries(&bt709p->prim, &bt709p->wp, xyz);
    kr_matrix3x3_apply(out, white, xyz);
    EXPECT_NEAR(out[0], 0.3127, 1e-9);
    EXPECT_NEAR(out[1], 0.3290, 1e-9);
}

} // namespace

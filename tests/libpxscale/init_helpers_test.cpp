/*
 * Checks two set-up helpers of the scaler against fixed values: the replacement of full-range
 * pixel formats by their plain counterparts, with a flag returned, and the 65536-entry gamma
 * tables.
 */
#include <gtest/gtest.h>

#include "libnxutil/mem.h"
#include "libpxscale/pxscale_internal.h"

namespace {

TEST(PXInitHelpers, DeprecatedFormats)
{
    struct Case {
        NXPixelFormat in, out;
        int full;
    };
    // Integer gray and ya16 formats keep their number but still return 1, while float gray returns
    // 0.
    const Case cases[] = {
        {NX_PIX_FMT_YUVJ420P, NX_PIX_FMT_YUV420P, 1}, {NX_PIX_FMT_YUVJ422P, NX_PIX_FMT_YUV422P, 1},
        {NX_PIX_FMT_YUVJ444P, NX_PIX_FMT_YUV444P, 1}, {NX_PIX_FMT_YUVJ440P, NX_PIX_FMT_YUV440P, 1},
        {NX_PIX_FMT_YUVJ411P, NX_PIX_FMT_YUV411P, 1}, {NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY, 1},
        {NX_PIX_FMT_GRAY14BE, NX_PIX_FMT_GRAY14BE, 1}, {NX_PIX_FMT_YA16LE, NX_PIX_FMT_YA16LE, 1},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 0},  {NX_PIX_FMT_GRAYF32LE, NX_PIX_FMT_GRAYF32LE, 0},
        {NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB24, 0},
    };
    for (const Case &c : cases) {
        int f = c.in;
        EXPECT_EQ(c.full, pxs_fix_deprecated_format(&f)) << c.in;
        EXPECT_EQ(int(c.out), f) << c.in;
    }
}

TEST(PXInitHelpers, GammaTables)
{
    uint16_t *g = pxs_alloc_gamma_table(2.2);
    uint16_t *inv = pxs_alloc_gamma_table(1 / 2.2);
    ASSERT_NE(nullptr, g);
    ASSERT_NE(nullptr, inv);
    EXPECT_EQ(0, g[0]);
    EXPECT_EQ(65535, g[65535]);
    EXPECT_EQ(14263, g[32768]);  // 65535 x (32768 / 65535)^2.2, truncated
    EXPECT_GT(inv[32768], 32768);
    // A fatal check, so a broken table reports its first descent and not thousands of them.
    for (int i = 1; i < 65536; i++)
        ASSERT_GE(g[i], g[i - 1]);
    nx_free(g);
    nx_free(inv);
}

}  // namespace

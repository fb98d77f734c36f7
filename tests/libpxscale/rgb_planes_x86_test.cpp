// The SSSE3 twins of the three-byte RGB <-> planar RGB converters and of
// the widening with reversed colour bytes: the same bytes as the portable
// code, on exactly sized planes (nothing read or written outside them).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxutil/cpu.h"
#include "libpxscale/packed_pixel.h"
#include "libpxscale/x86/rgb_planes_x86.h"
#include "tests/libpxscale/same_size.h"
#include "tests/support/check_dsp.h"

namespace {

// Checks SSSE3 code for moving between packed and planar RGB against two kinds of reference: the
// portable code, and expectations worked out from byte positions. The first test runs whole
// conversions through same_size twice, first with the CPU flags forced to 0 and then with the real
// ones. The other two call the kernels directly on buffers they lay out themselves. Each test asks
// have_ssse3 first and skips when the flag is absent, so the kernels are never called on a
// processor without those instructions.
bool have_ssse3()
{
    return nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3;
}

TEST(PXRgbPlanesX86, SameSizeConversionsAsThePortableRoad)
{
    if (!have_ssse3())
        GTEST_SKIP() << "no SSSE3";
    struct Pair {
        NXPixelFormat sf, df;
    };
    const Pair pairs[] = {
        {NX_PIX_FMT_RGB24, NX_PIX_FMT_GBRP},  {NX_PIX_FMT_BGR24, NX_PIX_FMT_GBRP},
        {NX_PIX_FMT_RGB24, NX_PIX_FMT_GBRAP}, {NX_PIX_FMT_GBRP, NX_PIX_FMT_RGB24},
        {NX_PIX_FMT_GBRP, NX_PIX_FMT_BGR24},  {NX_PIX_FMT_GBRAP, NX_PIX_FMT_RGB24},
        {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGRA},  {NX_PIX_FMT_BGR24, NX_PIX_FMT_RGBA},
    };
    // The widths sit just below, on and above multiples of 16, so both whole blocks and leftover
    // pixels occur; 1921 is 120 * 16 + 1.
    const int widths[] = {1, 5, 15, 16, 17, 31, 32, 33, 47, 48, 49, 100, 1921};
    for (const Pair &p : pairs)
        for (int w : widths)
            for (int h : {1, 3}) {
                pxs_test::Picture in(w, h, p.sf);
                in.fill(uint32_t(w * 7 + h));
                int lines_c = 0, lines_x = 0;
                // Declared outside the block below because the forced flags must end before the
                // second conversion, while its result is still needed.
                pxs_test::Picture want(w, h, p.df);
                {
                    check_dsp::ScopedCpuFlags portable(0);
                    want = pxs_test::same_size(p.df, in, 0xAA, &lines_c);
                }
                // The prefill differs from the 0xAA of the portable run, so a byte that neither
                // run writes still makes the pictures unequal.
                const pxs_test::Picture got = pxs_test::same_size(p.df, in, 0x55, &lines_x);
                EXPECT_EQ(h, lines_c);
                EXPECT_EQ(h, lines_x);
                EXPECT_TRUE(want == got) << nx_get_pix_fmt_name(p.sf) << " -> "
                                         << nx_get_pix_fmt_name(p.df) << " " << w << "x" << h;
            }
}

// Plane p takes byte offset[p] of each pixel, and back; lines run with a
// negative stride too.
TEST(PXRgbPlanesX86, BytesByOffsetBothWays)
{
    if (!have_ssse3())
        GTEST_SKIP() << "no SSSE3";
    const int offsets[2][3] = {{1, 2, 0}, {1, 0, 2}}; // rgb24, bgr24 into G, B, R
    for (const auto &offset : offsets)
        for (int w : {0, 1, 16, 19, 64, 77})
            for (int sign : {1, -1}) {
                // Lines are 4 bytes apart beyond their pixels, but the buffer ends with the last
                // pixel of the second line: for w = 1 the stride is 7 and the size 10.
                const int lines = 2, stride = 3 * w + 4;
                std::vector<uint8_t> packed(size_t(stride + 3 * w));
                for (size_t i = 0; i < packed.size(); i++)
                    packed[i] = uint8_t(i * 37 + 11);
                std::vector<uint8_t> planes[3];
                uint8_t *out[3];
                int out_stride[3];
                for (int p = 0; p < 3; p++) {
                    planes[p].assign(size_t(w + 2 + w), 0);
                    out_stride[p] = sign * (w + 2);
                    out[p] = planes[p].data() + (sign < 0 ? w + 2 : 0);
                }
                const uint8_t *src = packed.data() + (sign < 0 ? stride : 0);
                pxs_packed24_to_planes_ssse3(src, sign * stride, out, out_stride, lines, w,
                                             offset);
                for (int y = 0; y < lines; y++)
                    for (int p = 0; p < 3; p++)
                        for (int x = 0; x < w; x++)
                            ASSERT_EQ(out[p][y * out_stride[p] + x],
                                      src[y * sign * stride + 3 * x + offset[p]])
                                << "w " << w << " y " << y << " plane " << p << " x " << x;
                // The planes just checked become the input of the reverse call, so the round trip
                // must give the source pixels again. The gap between lines is not compared.
                std::vector<uint8_t> back(packed.size(), 0);
                uint8_t *dst = back.data() + (sign < 0 ? stride : 0);
                const uint8_t *in[3] = {out[0], out[1], out[2]};
                pxs_planes_to_packed24_ssse3(in, out_stride, dst, sign * stride, lines, w,
                                             offset);
                for (int y = 0; y < lines; y++)
                    for (int x = 0; x < 3 * w; x++)
                        ASSERT_EQ(dst[y * sign * stride + x], src[y * sign * stride + x])
                            << "w " << w << " y " << y << " byte " << x;
            }
}

// Every length, including ones that end inside a pixel, against the
// portable primitive; the source ends exactly at its last byte.
TEST(PXRgbPlanesX86, WideningWithReversedBytesAsThePortablePrimitive)
{
    if (!have_ssse3())
        GTEST_SKIP() << "no SSSE3";
    for (int len = 0; len <= 200; len++) {
        std::vector<uint8_t> src(static_cast<size_t>(len));
        for (int i = 0; i < len; i++)
            src[size_t(i)] = uint8_t(i * 29 + 3);
        // A trailing partial pixel yields no output: len 200 holds 66 whole pixels and gives 264
        // bytes. The unlike prefills expose bytes that neither function writes.
        std::vector<uint8_t> want(size_t(len / 3 * 4), 0x11), got(want.size(), 0x22);
        rgb_24_to_32_swap(src.data(), want.data(), len);
        pxs_rgb_24_to_32_swap_ssse3(src.data(), got.data(), len);
        ASSERT_EQ(want, got) << "len " << len;
    }
    const uint8_t px[6] = {1, 2, 3, 4, 5, 6};
    uint8_t out[8];
    pxs_rgb_24_to_32_swap_ssse3(px, out, 6);
    // Fixed bytes pin the result without the portable function: 1 2 3 becomes 3 2 1 followed by an
    // opaque alpha of 255.
    EXPECT_EQ(0, memcmp(out, "\x03\x02\x01\xff\x06\x05\x04\xff", 8));
}

} // namespace

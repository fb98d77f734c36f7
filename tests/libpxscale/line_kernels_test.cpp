/*
 * Checks the line scaling, range, XYZ and alpha-blend kernels against values worked out from their
 * fixed-point arithmetic. Tests that need a context get it from make_ctx, fill small buffers, call
 * a kernel directly and compare single output samples. The fast bilinear kernels are given a null
 * context instead. The XYZ tables are read only after pxs_handle_formats has returned 0, and the
 * blend tests set the picture size and blend mode on the context before each blend they check.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"
#include "tests/libpxscale/scaler_ctx.h"

namespace {

using pxs_test::Ctx;
using pxs_test::make_ctx;


TEST(PXLineKernels, EightToFifteenOneTap)
{
    Ctx c = make_ctx();
    const uint8_t src[4] = {0, 1, 100, 255};
    const int32_t pos[4] = {0, 1, 2, 3};
    // 16384 is 1 << 14, the coefficient for a gain of one. The 15-bit kernel shifts the sum right
    // by 7, so 255 gives 255 * 16384 >> 7 = 32640.
    const int16_t unit[4] = {16384, 16384, 16384, 16384};
    int16_t dst[4];
    pxs_hscale_8_to_15(c.get(), dst, 4, src, unit, pos, 1);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(src[i] * 128, dst[i]);
    // Almost double gain: 255 * 32767 >> 7 would be 65277 and must clip to 32767, while 100 gives
    // 25599 and passes unclipped.
    const int16_t big[4] = {32767, 32767, 32767, 32767};
    pxs_hscale_8_to_15(c.get(), dst, 4, src, big, pos, 1);
    EXPECT_EQ(32767, dst[3]);  // clipped
    EXPECT_EQ(100 * 32767 >> 7, dst[2]);
    const int16_t neg[4] = {-16384, -16384, -16384, -16384};
    pxs_hscale_8_to_15(c.get(), dst, 4, src, neg, pos, 1);
    EXPECT_EQ(-100 * 128, dst[2]);  // negative sums stay negative

    // The 19-bit kernel stores 32-bit samples behind an int16_t pointer, hence the cast. It shifts
    // by 3 instead of 7, so 255 becomes 522240, still under the 524287 limit.
    int32_t wide[4];
    pxs_hscale_8_to_19(c.get(), reinterpret_cast<int16_t *>(wide), 4, src, unit, pos, 1);
    EXPECT_EQ(255 * 2048, wide[3]);
    // With no taps the sum is empty. dst[3] still holds a negative value from the previous call,
    // so reading 0 proves that the kernel wrote it.
    pxs_hscale_8_to_15(c.get(), dst, 4, src, unit, pos, 0);
    EXPECT_EQ(0, dst[3]);
}

// One source format with the right shifts expected for 15-bit and 19-bit output. In every row
// shift_19 is shift_15 minus 4, the difference between the two output depths.
struct ShiftCase {
    const char *name;
    NXPixelFormat format;
    int shift_15, shift_19;
};

class PXLineShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(PXLineShift, SixteenBitSourcesShiftByFormat)
{
    const ShiftCase &t = GetParam();
    Ctx c = make_ctx(t.format);
    // The small sample stays in range for all 15-bit rows and the large one clips in some. With a
    // shift of 9, 1000 gives 32000 but 40000 gives 1280000, cut to 32767. The products stay below
    // 2^31, so the expected values can be computed in int.
    const uint16_t src[2] = {1000, 40000};
    const int32_t pos[2] = {0, 1};
    const int16_t coeff[2] = {16384, 16384};
    int16_t d15[2];
    int32_t d19[2];
    pxs_hscale_16_to_15(c.get(), d15, 2, reinterpret_cast<const uint8_t *>(src), coeff, pos, 1);
    pxs_hscale_16_to_19(c.get(), reinterpret_cast<int16_t *>(d19), 2,
                        reinterpret_cast<const uint8_t *>(src), coeff, pos, 1);
    EXPECT_EQ(std::min((1000 * 16384) >> t.shift_15, 32767), d15[0]);
    EXPECT_EQ(std::min((40000 * 16384) >> t.shift_15, 32767), d15[1]);
    EXPECT_EQ(std::min((1000 * 16384) >> t.shift_19, 524287), d19[0]);
    EXPECT_EQ(std::min((40000 * 16384) >> t.shift_19, 524287), d19[1]);
}

// The YUV and gray integer rows shift by their depth minus one, as 10 bits give 9. The rgb24 and
// pal8 rows use 13 despite their 8-bit components, and the float row shifts like 16 bits.
const ShiftCase kShifts[] = {
    {"yuv420p10le", NX_PIX_FMT_YUV420P10LE, 9, 5},
    {"rgb24", NX_PIX_FMT_RGB24, 13, 9},
    {"rgb48le", NX_PIX_FMT_RGB48LE, 15, 11},
    {"pal8", NX_PIX_FMT_PAL8, 13, 9},
    {"grayf32le", NX_PIX_FMT_GRAYF32LE, 15, 11},
    {"yuv420p16le", NX_PIX_FMT_YUV420P16LE, 15, 11},
    {"gray12le", NX_PIX_FMT_GRAY12LE, 11, 7},
};

// The row name becomes the test name suffix, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PXLineShift, ::testing::ValuesIn(kShifts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PXLineKernels, RangeConvertersAtEightBits)
{
    // Each sample becomes (sample * coeff + offset) >> 14. For 2048 that is -12544 >> 14, which
    // rounds down to -1 rather than 0. For 32767 it would be 35769, so the result is clipped.
    int16_t luma[3] = {2048, 30080, 32767};
    pxs_luma_range_to_full(luma, 3, 19078, -39084288);
    EXPECT_EQ(-1, luma[0]);
    EXPECT_EQ(32640, luma[1]);
    EXPECT_EQ(32767, luma[2]);

    int16_t back[2] = {0, 32640};
    pxs_luma_range_from_full(back, 2, 14071, 33561472);
    EXPECT_EQ(2048, back[0]);
    EXPECT_EQ(30080, back[1]);

    int16_t u[2] = {2048, 30720}, v[2] = {16384, 2048};
    pxs_chroma_range_to_full(u, v, 2, 18652, -38207488);
    EXPECT_EQ(-1, u[0]);
    EXPECT_EQ(32640, u[1]);
    EXPECT_EQ(16320, v[0]);  // 128 lands half a code low, as the rows give
    EXPECT_EQ(-1, v[1]);
    // Works on the output of the call above, so its rounding carries over: -1 * 14393 + 33537152
    // shifted by 14 is 2046, not the original 2048.
    pxs_chroma_range_from_full(u, v, 2, 14393, 33537152);
    EXPECT_EQ(2046, u[0]);
    EXPECT_EQ(30720, u[1]);
    EXPECT_EQ(16383, v[0]);

    // Extreme samples wrap the 32-bit product without undefined behaviour.
    int16_t extreme[2] = {-32768, 32767};
    // Nothing is compared for these calls; they only have to finish without a trap or a sanitizer
    // report.
    pxs_luma_range_from_full(extreme, 2, 0xFFFFFFFFu, INT64_MAX);
    int32_t ext19[2] = {INT32_MIN, INT32_MAX};
    pxs_luma_range_to_full_19(reinterpret_cast<int16_t *>(ext19), 2, 0xFFFFFFFFu, INT64_MIN);
    int32_t eu[1] = {INT32_MAX}, ev[1] = {INT32_MIN};
    pxs_chroma_range_from_full_19(reinterpret_cast<int16_t *>(eu), reinterpret_cast<int16_t *>(ev),
                                  1, 0xFFFFFFFFu, INT64_MAX);
}

TEST(PXLineKernels, FastBilinearUpscale)
{
    // Exactly sized lines: the kernels may not read past them.
    std::vector<uint8_t> src{0, 128};
    std::vector<int16_t> dst(4);
    // A step of 0x8000 is half a source sample. The second output is 128 * 64 = 8192, and the
    // fourth, at position 1.5, has no right neighbour and repeats the last sample times 128.
    pxs_hscale_fast_bilinear_luma(nullptr, dst.data(), 4, src.data(), 2, 0x8000);
    EXPECT_EQ((std::vector<int16_t>{0, 8192, 16384, 16384}), dst);

    std::vector<uint8_t> su{0, 128}, sv{200, 100};
    std::vector<int16_t> du(4), dv(4);
    // Chroma weights add up to 127 between samples, so position 0 gives 200 * 127. From the last
    // sample onwards the full factor 128 applies, which makes dv[2] 100 * 128 = 12800.
    pxs_hscale_fast_bilinear_chroma(nullptr, du.data(), dv.data(), 4, su.data(), sv.data(), 2,
                                    0x8000);
    EXPECT_EQ(0, du[0]);
    EXPECT_EQ(128 * 64, du[1]);
    EXPECT_EQ(200 * 127, dv[0]);
    EXPECT_EQ(200 * 63 + 100 * 64, dv[1]);
    EXPECT_EQ(16384, du[3]);
    EXPECT_EQ(12800, dv[2]);

    // A downscale whose last position lands on the last sample.
    for (int src_w : {9, 16, 17, 33}) {
        std::vector<uint8_t> line(static_cast<size_t>(src_w));
        for (int i = 0; i < src_w; i++)
            line[size_t(i)] = uint8_t(i * 7);
        for (int dst_w : {1, 4, 8, 40}) {
            std::vector<int16_t> out(static_cast<size_t>(dst_w));
            // Rounded 16.16 step. For 33 to 40 samples the last position is about 32.2, inside the
            // final sample, where reading a right neighbour would leave the line.
            const int xinc = int(((int64_t(src_w) << 16) + dst_w / 2) / dst_w);
            pxs_hscale_fast_bilinear_luma(nullptr, out.data(), dst_w, line.data(), src_w, xinc);
            EXPECT_EQ(line[0] * 128, out[0]);
        }
    }
}

TEST(PXLineKernels, XyzTablesAndConversion)
{
    Ctx c = make_ctx(NX_PIX_FMT_XYZ12LE, NX_PIX_FMT_XYZ12BE);
    ASSERT_EQ(0, pxs_handle_formats(c.get()));
    ASSERT_NE(nullptr, c->xyz_in.gamma);
    EXPECT_EQ(0, c->xyz_in.gamma[0]);
    EXPECT_EQ(65535, c->xyz_in.gamma[4095]);
    EXPECT_EQ(4095, c->xyz_in.inv_gamma[65535]);
    EXPECT_EQ(65535, c->xyz_out.gamma[4095]);
    EXPECT_EQ(4095, c->xyz_out.inv_gamma[65535]);
    EXPECT_EQ(-6295, c->xyz_in.matrix[0][1]);
    EXPECT_EQ(3891, c->xyz_out.matrix[2][2]);

    // Black stays black; in place works.
    uint8_t px[6] = {0};
    pxs_xyz12_to_rgb48(c.get(), px, 6, px, 6, 1, 1);
    for (uint8_t b : px)
        EXPECT_EQ(0, b);

    // White RGB to big-endian XYZ: Y and Z at code 4095, i.e. 65520.
    uint8_t white[6];
    for (int k = 0; k < 3; k++)
        nx_wl16(white + 2 * k, 65535);
    uint8_t xyz[6];
    pxs_rgb48_to_xyz12(c.get(), xyz, 6, white, 6, 1, 1);
    EXPECT_EQ(65520, nx_rb16(xyz + 2));
    EXPECT_EQ(65520, nx_rb16(xyz + 4));
    EXPECT_LT(nx_rb16(xyz + 0), 65520);
}

// Owns the planes that src and dst point into, so it must outlive the blend call. Growing store
// moves the inner vectors but not their heap buffers, so earlier plane pointers stay valid. New
// planes are zero-filled.
struct BlendFixture {
    uint8_t *src[4] = {};
    int src_stride[4] = {};
    uint8_t *dst[4] = {};
    int dst_stride[4] = {};
    std::vector<std::vector<uint8_t>> store;
    uint8_t *plane(size_t bytes)
    {
        store.emplace_back(bytes);
        return store.back().data();
    }
};

TEST(PXLineKernels, AlphaBlendCheckerboard)
{
    Ctx c = make_ctx(NX_PIX_FMT_YA8, NX_PIX_FMT_GRAY);
    c->src_w = 64;
    c->src_h = 2;
    c->alpha_blend = PXS_ALPHA_BLEND_CHECKERBOARD;
    BlendFixture f;
    f.src[0] = f.plane(128 * 2);
    f.src_stride[0] = 128;
    f.dst[0] = f.plane(64 * 2);
    f.dst_stride[0] = 64;
    for (int x = 0; x < 64; x++) {
        f.src[0][2 * x] = 77;
        f.src[0][2 * x + 1] = 0;          // transparent
        f.src[0][128 + 2 * x] = 77;
        f.src[0][128 + 2 * x + 1] = 255;  // opaque
    }
    EXPECT_EQ(0, pxs_alpha_blend_away(c.get(), f.src, f.src_stride, 0, 2, f.dst, f.dst_stride));
    // Row 0 is transparent and shows only the pattern, whose shade differs between x = 0 and x =
    // 32. Row 1 is opaque and keeps 77.
    EXPECT_EQ(64, f.dst[0][0]);
    EXPECT_EQ(192, f.dst[0][32]);
    EXPECT_EQ(77, f.dst[0][64 + 5]);

    c->alpha_blend = PXS_ALPHA_BLEND_UNIFORM;
    EXPECT_EQ(0, pxs_alpha_blend_away(c.get(), f.src, f.src_stride, 0, 2, f.dst, f.dst_stride));
    EXPECT_EQ(0, f.dst[0][0]);
    EXPECT_EQ(0, f.dst[0][32]);
}

TEST(PXLineKernels, AlphaBlendPlanarOddHeight)
{
    // yuva420p 4x3: the last chroma line has one alpha line below it only.
    Ctx c = make_ctx(NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUV420P);
    c->src_w = 4;
    c->src_h = 3;
    c->alpha_blend = PXS_ALPHA_BLEND_UNIFORM;
    BlendFixture f;
    // Bytes per line and line count of each plane; three luma lines need two chroma lines. Alpha
    // has no destination plane, so dst[3] stays null.
    const int sizes[4] = {4, 2, 2, 4};
    const int lines[4] = {3, 2, 2, 3};
    for (int p = 0; p < 4; p++) {
        f.src[p] = f.plane(size_t(sizes[p] * lines[p]));
        f.src_stride[p] = sizes[p];
        if (p < 3) {
            f.dst[p] = f.plane(size_t(sizes[p] * lines[p]));
            f.dst_stride[p] = sizes[p];
        }
    }
    memset(f.src[1], 200, 4);
    const uint8_t alpha[12] = {255, 255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 255};
    memcpy(f.src[3], alpha, sizeof(alpha));
    EXPECT_EQ(0, pxs_alpha_blend_away(c.get(), f.src, f.src_stride, 0, 3, f.dst, f.dst_stride));
    // Chroma line 0 averages 2x2 alpha; line 1 (luma line 2 is the last)
    // averages the pair of its one alpha line.
    const unsigned a00 = (255 + 255 + 255 + 255 + 2) >> 2, a10 = (255 + 0) >> 1;
    // Multiplying by 257 and shifting by 16 after adding 128 is a rounded division by 255. With s
    // = 200, a = 127 and t = 128 the sum is 41912 and the result 164.
    auto blend = [](unsigned s, unsigned a, unsigned t) {
        return (((255 - a) * t + 128 + s * a) * 257) >> 16;
    };
    EXPECT_EQ(blend(200, a00, 128), f.dst[1][0]);
    EXPECT_EQ(blend(0, (0 + 0 + 0 + 0 + 2) >> 2, 128), f.dst[1][1]);
    EXPECT_EQ(blend(200, a10, 128), f.dst[1][2]);
}

TEST(PXLineKernels, AlphaBlendSwapsBigEndian)
{
    Ctx c = make_ctx(NX_PIX_FMT_RGBA64BE, NX_PIX_FMT_RGB48LE);
    c->src_w = 1;
    c->src_h = 1;
    c->alpha_blend = PXS_ALPHA_BLEND_UNIFORM;
    // Full alpha leaves the colour unchanged, so only the byte order differs: 0x1234 is read as 12
    // 34 and must be written as 34 12.
    uint8_t src[8];
    nx_wb16(src + 0, 0x1234);
    nx_wb16(src + 2, 0x5678);
    nx_wb16(src + 4, 0x9ABC);
    nx_wb16(src + 6, 0xFFFF);
    uint8_t dst[6];
    uint8_t *s[4] = {src}, *d[4] = {dst};
    const int ss[4] = {8}, ds[4] = {6};
    EXPECT_EQ(0, pxs_alpha_blend_away(c.get(), s, ss, 0, 1, d, ds));
    EXPECT_EQ(0x1234, nx_rl16(dst + 0));
    EXPECT_EQ(0x5678, nx_rl16(dst + 2));
    EXPECT_EQ(0x9ABC, nx_rl16(dst + 4));
}

}  // namespace

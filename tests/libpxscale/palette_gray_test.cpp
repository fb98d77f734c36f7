// Palette expansion, gray to and from float gray and byte-order swaps at
// the same size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/palette_gray_swap.h"
#include "tests/libpxscale/same_size.h"
#include "tests/support/log_capture.h"

using pxs_test::Ctx;
using pxs_test::Picture;

namespace {

// ------------------------------------------------------------ palettes

struct PaletteCase {
    const char *name;
    int df;
    // Bytes of pixel 0 in plane 0 (packed) or one byte per plane (planar).
    std::vector<uint8_t> want;
};

// Google Test appends this to each instance's name, so the table's names must be unique and hold
// only letters, digits and underscores.
std::string palette_name(const ::testing::TestParamInfo<PaletteCase> &i)
{
    return i.param.name;
}

class PXPaletteConvert : public ::testing::TestWithParam<PaletteCase> {};

// Every pixel holds the same index and only that palette entry is given a colour here, so each
// result can be traced to one palette word. What varies between the cases is where the four
// channels land.
TEST_P(PXPaletteConvert, Pal8EntryFiveInTheDestinationsOrder)
{
    const PaletteCase &k = GetParam();
    Picture in(6, 4, NX_PIX_FMT_PAL8);
    std::fill(in.plane[0].begin(), in.plane[0].end(), uint8_t(5));
    const uint32_t word = 0x80102030;  // alpha 0x80, red 0x10, green 0x20, blue 0x30
    // The palette lives in plane 1 as 32-bit words, so entry 5 starts at byte 20. Copying the word
    // whole keeps the host's byte order, which is how the comment above can name channels by value
    // and not by memory position.
    memcpy(in.plane[1].data() + 4 * 5, &word, 4);
    int lines = 0;
    Picture out = pxs_test::same_size(k.df, in, 0xAA, &lines);
    ASSERT_EQ(4, lines);
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(k.df);
    // First and last line crossed with first and last column: the four corners show a loop that
    // starts late or stops early.
    for (int y : {0, 3})
        for (int x : {0, 5}) {
            std::vector<uint8_t> got;
            // Planar destinations give one byte per plane, gathered in plane order. For gbrap the
            // red 0x10 is therefore expected third, from plane 2.
            if (d->flags & NX_PIX_FMT_FLAG_PLANAR) {
                for (size_t p = 0; p < k.want.size(); p++)
                    got.push_back(out.plane[p][size_t(y * out.stride[p] + x)]);
            } else {
                // For packed formats the length of the expected list doubles as the pixel size, so
                // a row must list every byte of a pixel. With bgr24, pixel 5 starts at byte 15 of
                // its line.
                const size_t px = k.want.size();
                for (size_t b = 0; b < px; b++)
                    got.push_back(out.plane[0][size_t(y * out.stride[0]) + px * size_t(x) + b]);
            }
            EXPECT_EQ(k.want, got) << x << "," << y;
        }
}

// All rows describe the same colour, 0x80102030, in the destination's own order. Formats without
// alpha simply drop the 0x80; the planar ones run green, blue, red.
const PaletteCase kPaletteCases[] = {
    {"rgba", NX_PIX_FMT_RGBA, {0x10, 0x20, 0x30, 0x80}},
    {"bgr24", NX_PIX_FMT_BGR24, {0x30, 0x20, 0x10}},
    {"argb", NX_PIX_FMT_ARGB, {0x80, 0x10, 0x20, 0x30}},
    {"abgr", NX_PIX_FMT_ABGR, {0x80, 0x30, 0x20, 0x10}},
    {"bgra", NX_PIX_FMT_BGRA, {0x30, 0x20, 0x10, 0x80}},
    {"rgb24", NX_PIX_FMT_RGB24, {0x10, 0x20, 0x30}},
    {"gbrap", NX_PIX_FMT_GBRAP, {0x20, 0x30, 0x10, 0x80}},
    {"gbrp", NX_PIX_FMT_GBRP, {0x20, 0x30, 0x10}},
};

INSTANTIATE_TEST_SUITE_P(Destinations, PXPaletteConvert, ::testing::ValuesIn(kPaletteCases),
                         palette_name);

// A gray source brings no palette of its own, so code 77 has to come out as 77 in all three
// colours with an opaque alpha of 255.
TEST(PXPaletteGray, GrayGoesThroughTheRamp)
{
    Picture in(3, 2, NX_PIX_FMT_GRAY);
    std::fill(in.plane[0].begin(), in.plane[0].end(), uint8_t(77));
    int lines = 0;
    Picture abgr = pxs_test::same_size(NX_PIX_FMT_ABGR, in, 0, &lines);
    ASSERT_EQ(2, lines);
    // Bytes 8 to 11 are pixel 2 of the first line at four bytes a pixel, and abgr puts the alpha
    // first.
    EXPECT_EQ((std::vector<uint8_t>{255, 77, 77, 77}),
              std::vector<uint8_t>(abgr.plane[0].begin() + 8, abgr.plane[0].begin() + 12));
    Picture gbrap = pxs_test::same_size(NX_PIX_FMT_GBRAP, in, 0, &lines);
    ASSERT_EQ(2, lines);
    // One stride plus 2 is the last pixel of the second line. Plane 3 is the alpha, hence 255
    // there and the gray code in the other three.
    for (int p = 0; p < 4; p++)
        EXPECT_EQ(p == 3 ? 255 : 77, gbrap.plane[p][size_t(gbrap.stride[p]) + 2]) << p;
}

TEST(PXPaletteGray, EightBitRgbCodesUseTheirPalette)
{
    // rgb8 255 is (252, 252, 255); bgr4_byte 1 is pure red.
    Picture rgb8(2, 2, NX_PIX_FMT_RGB8), bgr4(2, 2, NX_PIX_FMT_BGR4_BYTE);
    // The highest code does not give full white: red and green stop at 252. Widening the fields by
    // repeating their bits would give 255 and fail here.
    std::fill(rgb8.plane[0].begin(), rgb8.plane[0].end(), uint8_t(255));
    std::fill(bgr4.plane[0].begin(), bgr4.plane[0].end(), uint8_t(1));
    int lines = 0;
    Picture a = pxs_test::same_size(NX_PIX_FMT_RGB24, rgb8, 0, &lines);
    EXPECT_EQ((std::vector<uint8_t>{252, 252, 255}),
              std::vector<uint8_t>(a.plane[0].begin(), a.plane[0].begin() + 3));
    Picture b = pxs_test::same_size(NX_PIX_FMT_GBRP, bgr4, 0, &lines);
    // Planes 0, 1 and 2 are green, blue and red, so pure red shows up in plane 2 alone.
    EXPECT_EQ(0, b.plane[0][0]);
    EXPECT_EQ(0, b.plane[1][0]);
    EXPECT_EQ(255, b.plane[2][0]);
}

TEST(PXPaletteGray, RefusedPairIsLoggedAndLeftUnwritten)
{
    // The packed converter is called by hand with a planar destination, a pair for which the
    // selector is expected to pick the planar converter. The sizes are set directly because no
    // selection or initialisation runs on this context.
    Ctx c = pxs_test::make_ctx(NX_PIX_FMT_PAL8, NX_PIX_FMT_GBRP);
    c->src_w = c->dst_w = 4;
    c->src_h = c->dst_h = 2;
    std::vector<uint8_t> src(8, 1), dst(8, 0xAA);
    const uint8_t *s[4] = {src.data()};
    uint8_t *d[4] = {dst.data()};
    const int ss[4] = {4}, ds[4] = {4};
    // The capture has to exist before the call, or the message would be missed.
    LogCapture log;
    // The refusal still returns the full slice height of 2, so a caller cannot tell it from
    // success by the return value; only the log and the untouched destination show it.
    EXPECT_EQ(2, palette_to_rgb_converter(c.get(), s, ss, 0, 2, d, ds));
    EXPECT_TRUE(log.contains("internal error pal8 -> gbrp converter\n")) << log.text();
    EXPECT_EQ(std::vector<uint8_t>(8, 0xAA), dst);
}

// ------------------------------------------------------------ float gray

float read_f32(const Picture &p, int x, int y)
{
    float v;
    // The sample is read as little-endian bits whatever the host is, and then copied into a float,
    // which avoids both alignment and aliasing trouble.
    const uint32_t bits = nx_rl32(p.plane[0].data() + size_t(y * p.stride[0] + 4 * x));
    memcpy(&v, &bits, 4);
    return v;
}

// Inverse of read_f32: the float's bits are stored little-endian, as the grayf32le format
// requires.
void write_f32(Picture &p, int x, int y, float v)
{
    uint32_t bits;
    memcpy(&bits, &v, 4);
    nx_wl32(p.plane[0].data() + size_t(y * p.stride[0] + 4 * x), bits);
}

TEST(PXGrayFloat, EveryCodeThereAndBack)
{
    // The second line runs backwards, so a converter that repeats the first line or ignores the
    // stride cannot pass.
    Picture in(256, 2, NX_PIX_FMT_GRAY);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 256; x++)
            in.plane[0][size_t(y * in.stride[0] + x)] = uint8_t(y ? 255 - x : x);
    int lines = 0;
    Picture f = pxs_test::same_size(NX_PIX_FMT_GRAYF32LE, in, 0xAA, &lines);
    ASSERT_EQ(2, lines);
    EXPECT_EQ(0.0f, read_f32(f, 0, 0));
    // The rounded reciprocal of 255 is slightly too large, but 255 times it lies within half a
    // step of 1 and rounds back to it.
    EXPECT_EQ(1.0f, read_f32(f, 255, 0));  // exactly
    // The expected value multiplies by the reciprocal and does not divide by 255, since the
    // comparison is exact and the two can differ in the last bit; code 3 is one such case.
    for (int x = 0; x < 256; x++)
        EXPECT_EQ(float(x) * (1.0f / 255.0f), read_f32(f, x, 0)) << x;
    Picture back = pxs_test::same_size(NX_PIX_FMT_GRAY, f, 0xAA, &lines);
    ASSERT_EQ(2, lines);
    EXPECT_TRUE(back == in);
}

// A float near product / 255 whose single-precision product with 255 is
// exactly `product`, or NaN.
float with_product(float product)
{
    // The rounded quotient may miss the wanted product by a bit, so the search starts there and
    // walks outwards one representable float at a time in both directions. Each candidate is
    // tested before the step, so the quotient itself comes first.
    float up = product / 255.0f, down = up;
    for (int i = 0; i < 64; i++) {
        if (up * 255.0f == product)
            return up;
        if (down * 255.0f == product)
            return down;
        up = std::nextafter(up, 1.0f);
        down = std::nextafter(down, 0.0f);
    }
    // NaN marks a failed search. Callers must check for it, because NaN is also a valid converter
    // input and would otherwise be tested as something else.
    return std::numeric_limits<float>::quiet_NaN();
}

TEST(PXGrayFloat, FloatToGrayRoundsToEvenAndClips)
{
    // Two ties are needed to pin the rule: 2.5 must go down to 2 and 3.5 up to 4. Rounding halves
    // up would give 3 for the first, and rounding them down would give 3 for the second.
    const float half_up = with_product(2.5f), three_half = with_product(3.5f);
    ASSERT_FALSE(std::isnan(half_up));
    ASSERT_FALSE(std::isnan(three_half));
    const float inf = std::numeric_limits<float>::infinity();
    // The rest covers the clip. 1e30 times 255 is still a finite float but far beyond any integer
    // range, so it must be limited before it is converted; negatives and NaN end at 0, and both
    // infinities at the nearer end.
    const struct {
        float in;
        int want;
    } cases[] = {
        {0.5f, 128},  // 127.5 to even
        {half_up, 2},
        {three_half, 4},
        {-0.1f, 0},
        {1.5f, 255},
        {1e30f, 255},
        {inf, 255},
        {-1e30f, 0},
        {-inf, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {1.0f, 255},
        {0.0f, 0},
        {-0.0f, 0},
        {100.5f / 255.0f, 100},
    };
    // The picture is one line as wide as the table, so a new row is tested without further
    // changes.
    const int n = int(std::size(cases));
    Picture in(n, 1, NX_PIX_FMT_GRAYF32LE);
    for (int x = 0; x < n; x++)
        write_f32(in, x, 0, cases[x].in);
    int lines = 0;
    Picture out = pxs_test::same_size(NX_PIX_FMT_GRAY, in, 0xAA, &lines);
    ASSERT_EQ(1, lines);
    for (int x = 0; x < n; x++)
        EXPECT_EQ(cases[x].want, out.plane[0][size_t(x)]) << cases[x].in;
}

// Source pointers start at the slice, while destination pointers start at the picture. The
// converter must therefore offset only the destination by the slice's first line.
TEST(PXGrayFloat, SliceAtLineEightWritesFromLineEight)
{
    Ctx c = pxs_test::same_size_ctx(NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAYF32LE, 4, 16);
    ASSERT_TRUE(c);
    ASSERT_EQ(gray_to_float_converter, c->convert_unscaled);
    // Just the eight lines of the slice are allocated, against sixteen in the destination; adding
    // the slice offset to the source as well would read past its end.
    std::vector<uint8_t> src(4 * 8, 255);
    std::vector<uint8_t> dst(16 * 16, 0xAA);
    const uint8_t *s[4] = {src.data()};
    uint8_t *d[4] = {dst.data()};
    const int ss[4] = {4}, ds[4] = {16};
    ASSERT_EQ(8, gray_to_float_converter(c.get(), s, ss, 8, 8, d, ds));
    for (size_t i = 0; i < dst.size(); i++) {
        if (i < 8 * 16)
            ASSERT_EQ(0xAA, dst[i]) << i;
        else
            ASSERT_EQ(i % 4 == 3 ? 0x3F : i % 4 == 2 ? 0x80 : 0, dst[i]) << i;
    }
}

// ------------------------------------------------------------ byte swaps

TEST(PXByteSwap, Gbrap16AllFourPlanesVisibleSamplesOnly)
{
    Ctx c = pxs_test::same_size_ctx(NX_PIX_FMT_GBRAP16LE, NX_PIX_FMT_GBRAP16BE, 5, 3);
    ASSERT_TRUE(c);
    ASSERT_EQ(byteswap16_converter, c->convert_unscaled);
    // Padded lines: 10 visible bytes of 16 on the source, 24 on the
    // destination; the padding is never touched.
    std::vector<uint8_t> src[4], dst[4];
    const uint8_t *s[4];
    uint8_t *d[4];
    const int ss[4] = {16, 16, 16, 16}, ds[4] = {24, 24, 24, 24};
    for (int p = 0; p < 4; p++) {
        src[p].resize(48);
        // Plane p holds the values from 64p to 64p + 47, the highest being 239, so no value
        // repeats and a byte from the wrong plane, line or column is noticed.
        for (size_t i = 0; i < 48; i++)
            src[p][i] = uint8_t(p * 64 + i);
        dst[p].assign(72, 0xAA);
        s[p] = src[p].data();
        d[p] = dst[p].data();
    }
    ASSERT_EQ(3, byteswap16_converter(c.get(), s, ss, 0, 3, d, ds));
    for (int p = 0; p < 4; p++)
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 24; x++) {
                // Flipping the lowest bit of the column names the other byte of the same 16-bit
                // sample: output byte 4 comes from source byte 5 and the reverse. Source and
                // destination lines use their own strides, 16 and 24.
                const uint8_t got = dst[p][size_t(y * 24 + x)];
                if (x >= 10)
                    ASSERT_EQ(0xAA, got) << p << " " << y << " " << x;
                else
                    ASSERT_EQ(src[p][size_t(y * 16 + (x ^ 1))], got) << p << " " << y << " " << x;
            }
    // An absent plane on either side is left alone.
    for (auto &v : dst)
        std::fill(v.begin(), v.end(), uint8_t(0xAA));
    // One plane is missing on the source side and another on the destination side. Plane 2 comes
    // after the missing plane 1 and must still be written, so the converter has to skip a gap and
    // not stop at it.
    s[3] = nullptr;
    d[1] = nullptr;
    ASSERT_EQ(3, byteswap16_converter(c.get(), s, ss, 0, 3, d, ds));
    EXPECT_EQ(std::vector<uint8_t>(72, 0xAA), dst[1]);
    EXPECT_EQ(std::vector<uint8_t>(72, 0xAA), dst[3]);
    EXPECT_NE(std::vector<uint8_t>(72, 0xAA), dst[2]);
}

TEST(PXByteSwap, PairsKeepTheirSwapConverter)
{
    struct Case {
        int sf, df;
        PXConvertUnscaledFn want;
        // Size of the unit whose bytes are reversed, which the mirror calculation below depends
        // on.
        int bytes;
    };
    for (const Case k : {Case{NX_PIX_FMT_YA16BE, NX_PIX_FMT_YA16LE, byteswap16_converter, 2},
                         Case{NX_PIX_FMT_RGB48LE, NX_PIX_FMT_RGB48BE, byteswap16_converter, 2},
                         Case{NX_PIX_FMT_RGB565BE, NX_PIX_FMT_RGB565LE, byteswap16_converter, 2},
                         Case{NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_GBRPF32BE, byteswap32_converter, 4},
                         Case{NX_PIX_FMT_GBRAPF32BE, NX_PIX_FMT_GBRAPF32LE, byteswap32_converter,
                              4}}) {
        Ctx c = pxs_test::same_size_ctx(k.sf, k.df, 7, 3);
        ASSERT_TRUE(c) << nx_get_pix_fmt_name(k.sf);
        EXPECT_EQ(k.want, c->convert_unscaled) << nx_get_pix_fmt_name(k.sf);
        Picture in(7, 3, k.sf);
        in.fill(uint32_t(k.sf));
        int lines = 0;
        Picture out = pxs_test::same_size(k.df, in, 0xAA, &lines);
        ASSERT_EQ(3, lines);
        for (int p = 0; p < 4; p++)
            for (size_t i = 0; i < in.plane[p].size(); i++) {
                // e is the first byte of the unit that holds byte i, and mirrored is the byte at
                // the same distance from the unit's other end. For 4-byte units, byte 6 has e = 4
                // and pairs with byte 5. Whole planes are compared by one index, which relies on
                // both pictures having the same layout.
                const size_t e = i / size_t(k.bytes) * size_t(k.bytes);
                const size_t mirrored = e + size_t(k.bytes) - 1 - (i - e);
                ASSERT_EQ(in.plane[p][mirrored], out.plane[p][i])
                    << nx_get_pix_fmt_name(k.sf) << " plane " << p << " byte " << i;
            }
    }
}

TEST(PXByteSwap, SubsampledChromaSwapsItsOwnLines)
{
    // With a vertical chroma drop the plain copy does not apply and the
    // swap serves 4:2:0: chroma planes get their own lines of the slice.
    Ctx c = pxs_test::make_ctx(NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P10BE);
    c->src_w = c->dst_w = 4;
    c->src_h = c->dst_h = 4;
    c->src_chroma_shift_x = c->dst_chroma_shift_x = 1;
    // The source shift of 2 against the destination's 1 is the vertical chroma drop; the picture
    // data itself stays ordinary 4:2:0.
    c->src_chroma_shift_y = 2;
    c->dst_chroma_shift_y = 1;
    // The selector works from the context's fields, so all sizes and shifts must be set before
    // this call.
    pxs_get_unscaled_converter(c.get());
    ASSERT_EQ(byteswap16_converter, c->convert_unscaled);
    Picture in(4, 4, NX_PIX_FMT_YUV420P10LE), out(4, 4, NX_PIX_FMT_YUV420P10BE);
    in.fill(2);
    uint8_t *s[4], *d[4];
    in.pointers(s);
    out.pointers(d);
    const uint8_t *cs[4] = {s[0], s[1], s[2], nullptr};
    ASSERT_EQ(4, byteswap16_converter(c.get(), cs, in.stride, 0, 4, d, out.stride));
    for (int p = 0; p < 3; p++) {
        // Equal sizes are checked first because the loop below indexes both planes with the same
        // i.
        ASSERT_EQ(in.plane[p].size(), out.plane[p].size());
        for (size_t i = 0; i < in.plane[p].size(); i++)
            ASSERT_EQ(in.plane[p][i ^ 1], out.plane[p][i]) << p << " " << i;
    }
}

// The selector alone, for the rules of these converters.
TEST(PXPaletteGraySwap, SelectorRules)
{
    struct Case {
        int sf, df;
        PXConvertUnscaledFn want;
        // The dst_slice_align value expected after selection.
        int align;
    };
    for (const Case k : {
             Case{NX_PIX_FMT_BAYER_BGGR16LE, NX_PIX_FMT_BAYER_BGGR16BE, byteswap16_converter, 2},
             Case{NX_PIX_FMT_YA16BE, NX_PIX_FMT_YA16LE, byteswap16_converter, 1},
             Case{NX_PIX_FMT_GRAY16BE, NX_PIX_FMT_GRAY16LE, planar_copy_converter, 8},
             Case{NX_PIX_FMT_GBRPF32BE, NX_PIX_FMT_GBRPF32LE, byteswap32_converter, 1},
             Case{NX_PIX_FMT_GBRAPF32LE, NX_PIX_FMT_GBRAPF32BE, byteswap32_converter, 1},
             Case{NX_PIX_FMT_GRAYF32LE, NX_PIX_FMT_GRAY, float_to_gray_converter, 1},
             Case{NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAYF32LE, gray_to_float_converter, 1},
             Case{NX_PIX_FMT_GRAYF32BE, NX_PIX_FMT_GRAY, nullptr, 1},
             Case{NX_PIX_FMT_PAL8, NX_PIX_FMT_BGRA, palette_to_rgb_converter, 1},
             Case{NX_PIX_FMT_RGB8, NX_PIX_FMT_GBRAP, palette_to_planar_rgb_converter, 1},
             Case{NX_PIX_FMT_YA8, NX_PIX_FMT_RGB24, nullptr, 1},
         }) {
        Ctx c = pxs_test::make_ctx(NXPixelFormat(k.sf), NXPixelFormat(k.df));
        c->src_w = c->dst_w = c->src_h = c->dst_h = 16;
        // Starting from 1 shows which choices raise the alignment: the bayer pair, whose pattern
        // repeats every two lines, ends at 2 and the plain copy at 8, while the others, including
        // the pair with no converter, stay at 1.
        c->dst_slice_align = 1;
        pxs_get_unscaled_converter(c.get());
        EXPECT_EQ(k.want, c->convert_unscaled)
            << nx_get_pix_fmt_name(k.sf) << " -> " << nx_get_pix_fmt_name(k.df);
        EXPECT_EQ(k.align, c->dst_slice_align)
            << nx_get_pix_fmt_name(k.sf) << " -> " << nx_get_pix_fmt_name(k.df);
    }
}

// ------------------------------------------------------------ coverage

// The converter each supported pair of these formats gets, and every
// visible sample written at odd and tiny sizes (exact-size planes, so
// ASan sees any write past a line or plane).
TEST(PXPaletteGraySwap, EverySupportedPairWritesEverySample)
{
    struct Pair {
        int sf, df;
        PXConvertUnscaledFn want;
    };
    std::vector<Pair> pairs;
    const int palette_sources[] = {NX_PIX_FMT_GRAY, NX_PIX_FMT_PAL8, NX_PIX_FMT_BGR8,
                                   NX_PIX_FMT_BGR4_BYTE, NX_PIX_FMT_RGB8, NX_PIX_FMT_RGB4_BYTE};
    // Six sources times eight destinations give 48 palette pairs, six packed and two planar for
    // each source.
    for (int sf : palette_sources) {
        for (int df : {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGR24, NX_PIX_FMT_ARGB, NX_PIX_FMT_RGBA,
                       NX_PIX_FMT_ABGR, NX_PIX_FMT_BGRA})
            pairs.push_back({sf, df, palette_to_rgb_converter});
        for (int df : {NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRAP})
            pairs.push_back({sf, df, palette_to_planar_rgb_converter});
    }
    pairs.push_back({NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAYF32LE, gray_to_float_converter});
    pairs.push_back({NX_PIX_FMT_GRAYF32LE, NX_PIX_FMT_GRAY, float_to_gray_converter});
    // Byte-order pairs that initialisation accepts; the plain copy takes
    // over the gray and planar YUV ones.
    int swaps = 0;
    // Walking all formats takes in new ones without a list to maintain. Both directions of a pair
    // are tried, since each of its two formats comes up as f in turn.
    for (int f = 0; f < NX_PIX_FMT_NB; f++) {
        const int g = nx_pix_fmt_swap_endianness(f);
        // Skips formats that have no counterpart in the other byte order.
        if (g < 0 || g == f)
            continue;
        Ctx c = pxs_test::same_size_ctx(f, g, 8, 4);
        if (!c || (c->convert_unscaled != byteswap16_converter &&
                   c->convert_unscaled != byteswap32_converter))
            continue;
        // The expected converter is the one just selected, so for these pairs the main work below
        // is the check of the written samples.
        pairs.push_back({f, g, c->convert_unscaled});
        swaps++;
    }
    // Keeps the filter above from quietly passing over nearly everything, which would leave the
    // loop below with little to check.
    EXPECT_GE(swaps, 50);
    for (const Pair &k : pairs) {
        Ctx c = pxs_test::same_size_ctx(k.sf, k.df, 8, 4);
        ASSERT_TRUE(c) << nx_get_pix_fmt_name(k.sf) << " -> " << nx_get_pix_fmt_name(k.df);
        EXPECT_EQ(k.want, c->convert_unscaled)
            << nx_get_pix_fmt_name(k.sf) << " -> " << nx_get_pix_fmt_name(k.df);
        // Widths 1, 3 and 5 are shorter than most block sizes, and 67 leaves a remainder for any
        // power-of-two block from 2 to 64, so leftover pixels at the line's end are exercised. The
        // last argument differs for each size, from 8 at 1x1 to 474 at 67x5.
        for (int w : {1, 3, 5, 67})
            for (int h : {1, 2, 3, 5})
                pxs_test::expect_every_sample_written(k.sf, k.df, w, h, uint32_t(w * 7 + h));
    }
}

}  // namespace

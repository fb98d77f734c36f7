// Planar GBR(A) readers of integer and floating-point components, and the
// packed, gray and gray-alpha float readers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "libnxutil/half2float.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/pixdesc.h"
#include "libpxscale/input_readers.h"
#include "tests/libpxscale/input_reader_lines.h"
#include "tests/support/check_dsp.h"

using pxs_test::default_rgb2yuv;
using pxs_test::el16;

namespace {

std::vector<uint8_t> line16(int n) { return std::vector<uint8_t>(2 * size_t(n)); }

const int32_t *coeffs(const std::vector<uint32_t> &t)
{
    // The planar readers take the table as signed words. The same storage is viewed through the
    // signed type, so the vector must outlive the pointer.
    return reinterpret_cast<const int32_t *>(t.data());
}

// One pixel in every plane (g, b, r, a as stored bytes).
struct Px {
    std::vector<uint8_t> g, b, r, a;
};

// The 16-bit results for one pixel. An alpha of -1 means that the format has no alpha reader, a
// value no 16-bit sample can take.
struct Out {
    int y, u, v, a;
};

// Reads one pixel through the integer set of the format, or through the float set if there is
// none, so the format must be a planar one known to either. Half-float formats need their
// conversion tables in opaque.
Out read_planar(int fmt, const Px &px, void *opaque = nullptr)
{
    std::vector<uint32_t> tab = default_rgb2yuv();
    std::vector<uint8_t> y = line16(1), u = line16(1), v = line16(1), a = line16(1);
    const uint8_t *src[4] = {px.g.data(), px.b.data(), px.r.data(), px.a.data()};
    PXPlanarReaderFn luma, alpha;
    PXPlanarChromaReaderFn chroma;
    if (const PXGbrReaderSet *g = pxs_gbr_readers(fmt)) {
        luma = g->luma, chroma = g->chroma, alpha = g->alpha;
    } else {
        const PXFloatReaderSet *f = pxs_float_readers(fmt);
        luma = f->planar_luma, chroma = f->planar_chroma, alpha = f->planar_alpha;
    }
    luma(y.data(), src, 1, coeffs(tab), opaque);
    chroma(u.data(), v.data(), src, 1, coeffs(tab), opaque);
    // Alpha is not mixed with other components, so it is called without coefficients.
    if (alpha)
        alpha(a.data(), src, 1, nullptr, opaque);
    return {el16(y, 0), el16(u, 0), el16(v, 0), alpha ? el16(a, 0) : -1};
}

TEST(InputGbrReaders, BlackWhiteAndAlphaAtEveryDepth)
{
    // Lines from 8-bit sources carry 14 bits in limited range: black is 16 * 64 = 1024, white 235
    // * 64 = 15040 and neutral chroma 128 * 64 = 8192. A 16-bit source keeps 16 bits, so black is
    // 16 * 256 = 4096.
    EXPECT_EQ(read_planar(NX_PIX_FMT_GBRP, {{0}, {0}, {0}, {}}).y, 1024);
    const Out white = read_planar(NX_PIX_FMT_GBRP, {{255}, {255}, {255}, {}});
    EXPECT_EQ(white.y, 15040);
    EXPECT_EQ(white.u, 8192);
    EXPECT_EQ(white.v, 8192);
    const Out black16 = read_planar(NX_PIX_FMT_GBRP16LE, {{0, 0}, {0, 0}, {0, 0}, {}});
    EXPECT_EQ(black16.y, 4096);
    EXPECT_EQ(black16.u, 32768);

    // Depths below 14 bits are shifted up with zeros in the low bits, so full alpha stays short of
    // 16383: 255 * 64 = 16320, 1023 * 16 = 16368, 4095 * 4 = 16380. Alpha of 14 and 16 bits is
    // unchanged.
    struct AlphaCase {
        int fmt;
        std::vector<uint8_t> full;
        int want;
    } alphas[] = {{NX_PIX_FMT_GBRAP, {0xff}, 16320},
                  {NX_PIX_FMT_GBRAP10LE, {0xff, 0x03}, 16368},
                  {NX_PIX_FMT_GBRAP12BE, {0x0f, 0xff}, 16380},
                  {NX_PIX_FMT_GBRAP14LE, {0xff, 0x3f}, 16383},
                  {NX_PIX_FMT_GBRAP16BE, {0xff, 0xff}, 65535}};
    for (const AlphaCase &c : alphas) {
        SCOPED_TRACE(nx_get_pix_fmt_name(c.fmt));
        const std::vector<uint8_t> z(c.full.size(), 0);
        EXPECT_EQ(read_planar(c.fmt, {z, z, z, c.full}).a, c.want);
    }
    EXPECT_EQ(pxs_gbr_readers(NX_PIX_FMT_GBRP12LE)->alpha, nullptr);
}

TEST(InputGbrReaders, ByteOrderAndAlignment)
{
    // The same depth-scaled value through each storage gives the same lines.
    struct Store {
        int fmt;
        std::vector<uint8_t> g, b, r;
    } stores[] = {
        {NX_PIX_FMT_GBRP10LE, {0x00, 0x02}, {0x40, 0x00}, {0xff, 0x03}},
        {NX_PIX_FMT_GBRP10BE, {0x02, 0x00}, {0x00, 0x40}, {0x03, 0xff}},
        {NX_PIX_FMT_GBRP10MSBLE, {0x00, 0x80}, {0x00, 0x10}, {0xc0, 0xff}},
        {NX_PIX_FMT_GBRP10MSBBE, {0x80, 0x3f}, {0x10, 0x2a}, {0xff, 0xc0}},
    };
    const Out want = read_planar(stores[0].fmt, {stores[0].g, stores[0].b, stores[0].r, {}});
    for (const Store &s : stores) {
        SCOPED_TRACE(nx_get_pix_fmt_name(s.fmt));
        const Out got = read_planar(s.fmt, {s.g, s.b, s.r, {}});
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.u, want.u);
        EXPECT_EQ(got.v, want.v);
    }
    // Low-bit-aligned words are not masked: 0xFFFF counts as 65535.
    const Out big = read_planar(NX_PIX_FMT_GBRP10LE, {{0xff, 0xff}, {0, 0}, {0, 0}, {}});
    // The shifted sum is 529624, of which the low 16 bits, 5336, are kept. Masking the word to
    // 1023 would give 9275 instead, so this tells the two behaviours apart.
    EXPECT_EQ(big.y, uint16_t((16519LL * 65535 + 0x200400) >> 11));
}

// The half-width reader makes w chroma samples from 2 * w pixels. With both pixels of a pair
// equal, their mean is the pixel itself, so sample i must match sample 2 * i of the full-width
// reader without any rounding difference.
TEST(InputGbrReaders, HalfWidthChromaEqualsTheExactMean)
{
    check_dsp::Rng rng;
    std::vector<uint32_t> tab = default_rgb2yuv();
    const PXGbrReaderSet *set = pxs_gbr_readers(NX_PIX_FMT_GBRAP);
    for (int w = 1; w <= 16; w++) {
        std::vector<uint8_t> p[3];
        for (auto &pl : p) {
            pl.resize(2 * size_t(w));
            rng.fill(pl.data(), pl.size());
            // Repeats the even sample over its odd neighbour after the random fill.
            for (int i = 0; i < w; i++)
                pl[2 * i + 1] = pl[2 * i];
        }
        std::vector<uint8_t> hu = line16(w), hv = line16(w), u = line16(2 * w), v = line16(2 * w);
        set->chroma_half(hu.data(), hv.data(), p[0].data(), p[1].data(), p[2].data(), w,
                         tab.data(), nullptr);
        // The chroma reader mixes g, b and r, so the alpha plane is left null even though the
        // format has one.
        const uint8_t *src[4] = {p[0].data(), p[1].data(), p[2].data(), nullptr};
        set->chroma(u.data(), v.data(), src, 2 * w, coeffs(tab), nullptr);
        for (int i = 0; i < w; i++) {
            EXPECT_EQ(el16(hu, i), el16(u, 2 * i));
            EXPECT_EQ(el16(hv, i), el16(v, 2 * i));
        }
    }
}

// Copies the float as the host stores it, so the bytes are little-endian on a little-endian host.
std::vector<uint8_t> f32le(float f)
{
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &f, 4);
    return b;
}

TEST(InputFloatReaders, SampleCodes)
{
    // The rule is x * 65535 rounded to nearest and clamped, with NaN going to 0. So 0.25 is
    // 16383.75 and gives 16384, 0.75 is 49151.25 and gives 49151, and the two tiny values, at
    // about 0.498 and 0.505, fall on either side of the first step.
    const float inf = std::numeric_limits<float>::infinity();
    struct Code {
        float x;
        int want;
    } codes[] = {{0.0f, 0},     {1.0f, 65535},  {0.5f, 32768}, {0.25f, 16384},
                 {0.75f, 49151}, {1.5f, 65535}, {-0.0f, 0},    {-1.0f, 0},
                 {-inf, 0},      {inf, 65535},  {std::nanf(""), 0}, {7.6e-6f, 0},
                 {7.7e-6f, 1},   {std::ldexp(1.0f, -14), 4}, {1e30f, 65535}};
    for (const Code &c : codes)
        EXPECT_EQ(pxs_float_to_u16_sample(c.x), c.want) << c.x;
}

// An independent half decoder: sign, exponent, fraction by ldexp.
float half_value(uint16_t h)
{
    // Exponent 0 holds zero and the subnormals, m * 2^-24. Ordinary values add the implied leading
    // bit: 0x3c00 has e = 15 and m = 0, so 1024 * 2^-10 = 1.0.
    const int e = (h >> 10) & 31, m = h & 0x3ff;
    float v;
    if (e == 0)
        v = std::ldexp(float(m), -24);
    else if (e == 31)
        v = m ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    else
        v = std::ldexp(float(1024 + m), e - 25);
    return (h & 0x8000) ? -v : v;
}

TEST(InputFloatReaders, EveryHalfPatternFollowsTheFloatRule)
{
    auto tables = std::make_unique<KRHalf2FloatTables>();
    kr_init_half2float_tables(tables.get());
    // Element h of each line holds bit pattern h, so one call covers all 65536 patterns and the
    // output can be indexed by pattern.
    std::vector<uint8_t> le(2 * 65536), be(2 * 65536);
    for (int h = 0; h < 65536; h++) {
        le[2 * h] = uint8_t(h), le[2 * h + 1] = uint8_t(h >> 8);
        be[2 * h] = uint8_t(h >> 8), be[2 * h + 1] = uint8_t(h);
    }
    std::vector<uint8_t> a = line16(65536), b = line16(65536);
    pxs_float_readers(NX_PIX_FMT_GRAYF16LE)
        ->luma(a.data(), le.data(), le.data(), le.data(), 65536, nullptr, tables.get());
    pxs_float_readers(NX_PIX_FMT_GRAYF16BE)
        ->luma(b.data(), be.data(), be.data(), be.data(), 65536, nullptr, tables.get());
    int bad = 0;
    // Stops after five mismatches, since one wrong table could otherwise report thousands.
    for (int h = 0; h < 65536 && bad < 5; h++) {
        const int want = pxs_float_to_u16_sample(half_value(uint16_t(h)));
        if (el16(a, h) != want || el16(b, h) != want) {
            ADD_FAILURE() << "pattern " << h << ": " << el16(a, h) << " " << el16(b, h)
                          << " want " << want;
            bad++;
        }
    }
    // Fixed values for 1.0, 0.5, a NaN and the smallest subnormal, so that the test does not rest
    // just on the sample function it compares with.
    EXPECT_EQ(el16(a, 0x3c00), 65535);
    EXPECT_EQ(el16(a, 0x3800), 32768);
    EXPECT_EQ(el16(a, 0x7e00), 0);
    EXPECT_EQ(el16(a, 0x0001), 0);
}

TEST(InputFloatReaders, RgbGrayAndAlpha)
{
    auto tables = std::make_unique<KRHalf2FloatTables>();
    kr_init_half2float_tables(tables.get());
    // RGB white: Y 60377, U = V = 32766, planar and packed.
    const std::vector<uint8_t> one = f32le(1.0f);
    // 32-bit floats need no tables; the half-float calls below pass them as the opaque argument.
    const Out w = read_planar(NX_PIX_FMT_GBRPF32LE, {one, one, one, {}});
    EXPECT_EQ(w.y, 60377);
    EXPECT_EQ(w.u, 32766);
    EXPECT_EQ(w.v, 32766);
    const std::vector<uint8_t> h1 = {0x00, 0x3c}, h0 = {0, 0};
    const Out wa = read_planar(NX_PIX_FMT_GBRAPF16LE, {h1, h1, h1, h1}, tables.get());
    EXPECT_EQ(wa.y, 60377);
    EXPECT_EQ(wa.a, 65535);
    // Black gives the exact chroma midpoint 32768, two above the value for white.
    EXPECT_EQ(read_planar(NX_PIX_FMT_GBRPF16LE, {h0, h0, h0, {}}, tables.get()).u, 32768);

    std::vector<uint32_t> tab = default_rgb2yuv();
    std::vector<uint8_t> rgb;
    // Builds one packed pixel of three 1.0 components, 12 bytes, which must give the same luma as
    // the planar white above.
    for (int k = 0; k < 3; k++)
        rgb.insert(rgb.end(), one.begin(), one.end());
    std::vector<uint8_t> y = line16(1), u = line16(1), v = line16(1);
    const PXFloatReaderSet *f = pxs_float_readers(NX_PIX_FMT_RGBF32LE);
    f->luma(y.data(), rgb.data(), rgb.data(), rgb.data(), 1, tab.data(), nullptr);
    f->chroma(u.data(), v.data(), rgb.data(), rgb.data(), rgb.data(), 1, tab.data(), nullptr);
    EXPECT_EQ(el16(y, 0), 60377);
    EXPECT_EQ(el16(u, 0), 32766);

    // Gray has no black offset; big-endian bytes are swapped.
    const std::vector<uint8_t> g1be = {0x3f, 0x80, 0, 0}, g1hbe = {0x3c, 0x00};
    pxs_float_readers(NX_PIX_FMT_GRAYF32BE)
        ->luma(y.data(), g1be.data(), g1be.data(), g1be.data(), 1, nullptr, nullptr);
    EXPECT_EQ(el16(y, 0), 65535);
    pxs_float_readers(NX_PIX_FMT_GRAYF16BE)
        ->luma(y.data(), g1hbe.data(), g1hbe.data(), g1hbe.data(), 1, nullptr, tables.get());
    EXPECT_EQ(el16(y, 0), 65535);

    // yaf32 alpha is the element after Y; rgbaf16 alpha at byte 6.
    std::vector<uint8_t> ya = f32le(0.25f), half_a = f32le(0.5f);
    // The pixel is now eight bytes, Y = 0.25 and then alpha = 0.5. The differing values show a
    // reader that takes the wrong element.
    ya.insert(ya.end(), half_a.begin(), half_a.end());
    const PXFloatReaderSet *yaf = pxs_float_readers(NX_PIX_FMT_YAF32LE);
    yaf->luma(y.data(), ya.data(), ya.data(), ya.data(), 1, nullptr, nullptr);
    yaf->alpha(u.data(), ya.data(), ya.data(), ya.data(), 1, nullptr, nullptr);
    EXPECT_EQ(el16(y, 0), 16384);
    EXPECT_EQ(el16(u, 0), 32768);
    // Colour is zero and the last half is 0x3800, which is 0.5, so a reader at any other component
    // would return 0.
    const std::vector<uint8_t> rgbah = {0, 0, 0, 0, 0, 0, 0x00, 0x38};
    pxs_float_readers(NX_PIX_FMT_RGBAF16LE)
        ->alpha(y.data(), rgbah.data(), rgbah.data(), rgbah.data(), 1, nullptr, tables.get());
    EXPECT_EQ(el16(y, 0), 32768);
}

// Every planar and float reader on exact-size lines, widths 0 to 33.
TEST(InputPlanarRgbReaders, ExactSizeLinesAtEveryWidth)
{
    auto tables = std::make_unique<KRHalf2FloatTables>();
    kr_init_half2float_tables(tables.get());
    std::vector<uint32_t> tab = default_rgb2yuv();
    check_dsp::Rng rng;
    for (int fmt = 0; fmt < NX_PIX_FMT_NB; fmt++) {
        const PXGbrReaderSet *g = pxs_gbr_readers(fmt);
        const PXFloatReaderSet *f = pxs_float_readers(fmt);
        if (!g && !f)
            continue;
        SCOPED_TRACE(nx_get_pix_fmt_name(fmt));
        for (int w = 0; w <= 33; w++) {
            int ls[4] = {};
            ASSERT_GE(nx_image_fill_linesizes(ls, fmt, w), 0);
            std::vector<uint8_t> p[4];
            for (int k = 0; k < 4; k++) {
                // A plane the format does not have gets the size of plane 0, so all four pointers
                // have a line behind them when w is above 0.
                p[k].resize(size_t(ls[k] ? ls[k] : ls[0]));
                rng.fill(p[k].data(), p[k].size());
            }
            const uint8_t *src[4] = {p[0].data(), p[1].data(), p[2].data(), p[3].data()};
            std::vector<uint8_t> y = line16(w), u = line16(w), v = line16(w);
            // Half-width chroma takes pixels in pairs and an odd last one is left out: width 33
            // gives 16 samples from 32 pixels.
            std::vector<uint8_t> hu = line16(w / 2), hv = line16(w / 2);
            const uint8_t *s = p[0].data();
            if (g) {
                g->luma(y.data(), src, w, coeffs(tab), nullptr);
                g->chroma(u.data(), v.data(), src, w, coeffs(tab), nullptr);
                // Alpha is written over the luma line, which is fine because no output is compared
                // here; the calls matter for the memory they touch.
                if (g->alpha)
                    g->alpha(y.data(), src, w, nullptr, nullptr);
                if (g->chroma_half)
                    g->chroma_half(hu.data(), hv.data(), src[0], src[1], src[2], w / 2,
                                   tab.data(), nullptr);
                continue;
            }
            void *op = tables.get();
            // A float set holds either planar or packed readers. Planar luma must come with planar
            // chroma, which is called without a null test.
            if (f->planar_luma) {
                f->planar_luma(y.data(), src, w, coeffs(tab), op);
                f->planar_chroma(u.data(), v.data(), src, w, coeffs(tab), op);
                if (f->planar_alpha)
                    f->planar_alpha(y.data(), src, w, nullptr, op);
                continue;
            }
            f->luma(y.data(), s, s, s, w, tab.data(), op);
            if (f->alpha)
                f->alpha(y.data(), s, s, s, w, tab.data(), op);
            // Gray formats have no chroma reader. Where there is one, the half-width reader must
            // exist as well, since it is not tested apart.
            if (f->chroma) {
                f->chroma(u.data(), v.data(), s, s, s, w, tab.data(), op);
                f->chroma_half(hu.data(), hv.data(), s, s, s, w / 2, tab.data(), op);
            }
        }
    }
}

}  // namespace

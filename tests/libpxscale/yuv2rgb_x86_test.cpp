// SSSE3 YUV-to-RGB converters: the chooser, every member against a model
// of its 16-bit arithmetic on random lines of every width (exact-size
// planes with guards, so nothing may pass a row), the fixed values and
// dither rows, and the x87 state after a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libpxscale/x86/yuv2rgb_x86.h"
#include "libpxscale/yuv_rgb_converters.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/same_size.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/check_dsp.h"
#include "tests/support/log_capture.h"

namespace {

using pxs_test::Ctx;

// Tests that run a converter skip when this is false, because executing SSSE3 instructions on a
// CPU without them would end the whole test program. The chooser test needs no such check, as it
// only compares function pointers.
bool have_ssse3()
{
    return nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3;
}

// ----------------------------------------------------------------- model

int16_t sat16(int v)
{
    // Models a saturating 16-bit add or subtract: the sum is taken in int, then held to the lane's
    // range instead of wrapping.
    return int16_t(std::clamp(v, -32768, 32767));
}

// Models a signed multiply that keeps the high 16 bits of the 32-bit product. The shift rounds
// towards minus infinity, so mulhi(-1, 1) is -1, not 0; a division by 65536 would differ for
// negative products.
int16_t mulhi(int16_t a, int16_t b)
{
    return int16_t((int32_t(a) * int32_t(b)) >> 16);
}

// The tables hold each coefficient in a 64-bit word of four 16-bit lanes. The model reads the
// lowest lane and takes its bits as signed.
int16_t coeff(uint64_t lanes)
{
    return int16_t(uint16_t(lanes));
}

struct Rgb {
    int r, g, b;
};

// Samples are multiplied by 8 before the offset is taken off, and mulhi divides by 65536, so a
// coefficient counts in units of 1/8192. With the limited-range values in check_member, Y 235
// gives 1880 - 128 = 1752, and 1752 * 9539 >> 16 = 255; Y 16 gives 0.
Rgb model_pixel(const PXYuv2RgbTables &t, int y, int u, int v)
{
    // Luma wraps where chroma saturates, and random offsets reach both. With sample 255 and offset
    // -32768 the difference is 34808: luma becomes -30728, while chroma stops at 32767.
    const int16_t yy = int16_t(uint16_t(8 * y - coeff(t.simd_y_offset)));
    const int16_t uu = sat16(8 * u - coeff(t.simd_u_offset));
    const int16_t vv = sat16(8 * v - coeff(t.simd_v_offset));
    const int16_t yt = mulhi(yy, coeff(t.simd_y_scale));
    const int16_t bt = mulhi(uu, coeff(t.simd_u_to_b));
    const int16_t rt = mulhi(vv, coeff(t.simd_v_to_r));
    // Each product is at most 16384, so the green sum passes 32767 only when both reach that
    // value; it is then held at 32767 rather than wrapping to -32768.
    const int16_t gt = sat16(mulhi(uu, coeff(t.simd_u_to_g)) + mulhi(vv, coeff(t.simd_v_to_g)));
    // The sum must not wrap before it is clamped to a byte: 16384 + 16384 would turn negative and
    // give 0 instead of 255.
    auto out = [&](int16_t term) { return std::clamp<int>(sat16(yt + term), 0, 255); };
    return {out(rt), out(gt), out(bt)};
}

// Indexed by row parity, then column parity. These values go to channels that lose three bits, so
// they stay below 8. A channel of 130 becomes 16 with dither 4 (134 >> 3) but 17 with dither 6
// (136 >> 3).
constexpr uint8_t kDither3[2][2] = {{2, 6}, {4, 0}};
// For the six-bit green of RGB565, which loses only two bits, so the values stay below 4.
constexpr uint8_t kDither2[2][2] = {{3, 1}, {0, 2}};

// Bytes of pixel x of slice row y in plane p of the destination.
void model_store(int df, const Rgb &c, int a, int x, int y, std::vector<uint8_t> *rows[3])
{
    // Dither repeats every two rows and two columns, so only the parities matter. The row is
    // counted from the top of the slice.
    const int p = y & 1, k = x & 1;
    // Stores the low byte first, as the LE formats need whatever the host's byte order.
    auto wr16 = [&](unsigned w) {
        (*rows[0])[2 * x] = uint8_t(w);
        (*rows[0])[2 * x + 1] = uint8_t(w >> 8);
    };
    // Stops at 255 so that a bright channel can't spill into its neighbour's bits: 255 + 6 = 261
    // would give 32 after the shift by 3, one more than five bits hold.
    auto add = [](int v, int d) { return std::min(v + d, 255); };
    switch (df) {
    case NX_PIX_FMT_RGB24: case NX_PIX_FMT_BGR24: {
        const bool rgb = df == NX_PIX_FMT_RGB24;
        (*rows[0])[3 * x] = uint8_t(rgb ? c.r : c.b);
        (*rows[0])[3 * x + 1] = uint8_t(c.g);
        (*rows[0])[3 * x + 2] = uint8_t(rgb ? c.b : c.r);
        break;
    }
    // The fourth byte is the value passed in as a: the caller gives the A sample for a source with
    // alpha and 255 otherwise.
    case NX_PIX_FMT_RGBA: case NX_PIX_FMT_BGRA: {
        const bool rgb = df == NX_PIX_FMT_RGBA;
        (*rows[0])[4 * x] = uint8_t(rgb ? c.r : c.b);
        (*rows[0])[4 * x + 1] = uint8_t(c.g);
        (*rows[0])[4 * x + 2] = uint8_t(rgb ? c.b : c.r);
        (*rows[0])[4 * x + 3] = uint8_t(a);
        break;
    }
    case NX_PIX_FMT_RGB565LE: {
        // Red takes the dither row opposite to blue's, so the two don't round up at the same
        // pixels. Grey 128 at row 0, column 0 becomes r 132, g 131, b 130, which packs to 0x8410.
        const int r = add(c.r, kDither3[p ^ 1][k]), g = add(c.g, kDither2[p][k]),
                  b = add(c.b, kDither3[p][k]);
        wr16(unsigned((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)));
        break;
    }
    case NX_PIX_FMT_RGB555LE: {
        // Green has five bits here, so it uses the three-bit table, on the same row as blue.
        const int r = add(c.r, kDither3[p ^ 1][k]), g = add(c.g, kDither3[p][k]),
                  b = add(c.b, kDither3[p][k]);
        wr16(unsigned((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)));
        break;
    }
    // The plane order is G, B, R, so red goes to the last plane and not the first.
    default:  // gbrp
        (*rows[0])[x] = uint8_t(c.g);
        (*rows[1])[x] = uint8_t(c.b);
        (*rows[2])[x] = uint8_t(c.r);
    }
}

// ----------------------------------------------------------------- cases

struct Member {
    // The name becomes part of the generated test name, so it must be unique and hold only
    // letters, digits and underscores.
    const char *name;
    int sf, df;
    PXConvertUnscaledFn fn;
};

// The source formats are mixed so that both 4:2:0 and 4:2:2 chroma stepping are run. Entry 0 must
// stay rgb24, since the odd-width test takes it by index with a stride of three bytes per pixel.
const Member kMembers[] = {
    {"rgb24", NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24, pxs_yuv_to_rgb24_ssse3},
    {"bgr24", NX_PIX_FMT_YUV422P, NX_PIX_FMT_BGR24, pxs_yuv_to_bgr24_ssse3},
    {"rgba", NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGBA, pxs_yuv_to_rgba_ssse3},
    {"bgra", NX_PIX_FMT_YUV422P, NX_PIX_FMT_BGRA, pxs_yuv_to_bgra_ssse3},
    {"yuva_rgba", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_RGBA, pxs_yuva_to_rgba_ssse3},
    {"yuva_bgra", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_BGRA, pxs_yuva_to_bgra_ssse3},
    {"rgb565", NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB565LE, pxs_yuv_to_rgb565_ssse3},
    {"rgb555", NX_PIX_FMT_YUV422P, NX_PIX_FMT_RGB555LE, pxs_yuv_to_rgb555_ssse3},
    {"gbrp", NX_PIX_FMT_YUV420P, NX_PIX_FMT_GBRP, pxs_yuv_to_gbrp_ssse3},
};

// For GBRP, which falls to the default, this is the size of a pixel in each of its planes, not
// across all three.
int bytes_per_pixel(int df)
{
    switch (df) {
    case NX_PIX_FMT_RGB24: case NX_PIX_FMT_BGR24: return 3;
    case NX_PIX_FMT_RGBA: case NX_PIX_FMT_BGRA: return 4;
    case NX_PIX_FMT_RGB565LE: case NX_PIX_FMT_RGB555LE: return 2;
    default: return 1;
    }
}

// A picture of exact-size planes (rows `stride` bytes apart, the last row
// ending the buffer), source or destination of one call.
struct Planes {
    std::vector<check_dsp::Plane<uint8_t>> p;
    int stride[4] = {};
    const uint8_t *in[4] = {};
    uint8_t *out[4] = {};
    // Planes are numbered in the order they are added, which must be the order of the pixel
    // format. The pointer arrays have room for four.
    void add(int row_bytes, int rows, int stride_bytes)
    {
        const int i = int(p.size());
        p.emplace_back(row_bytes, rows, stride_bytes, 1);
        stride[i] = stride_bytes;
        in[i] = out[i] = p.back().data();
    }
};

// Converts one slice of `h` rows, width w, with random samples and
// coefficient lanes, and compares every written byte with the model.
void check_member(const Member &m, check_dsp::Rng &rng, int w, int h, int dst_stride, bool real)
{
    // The converter is called directly on a bare context: just the formats, the width and the
    // eight coefficient words are set here, with no scaler set-up run.
    Ctx c(pxs_alloc_context());
    ASSERT_TRUE(c);
    c->src_format = m.sf;
    c->dst_format = m.df;
    c->dst_w = w;
    PXYuv2RgbTables &t = c->yuv2rgb;
    // Only the lowest lane of each word is filled, the others being zero, so a converter that took
    // a coefficient from another lane would part from the model. The offsets are the black and
    // neutral levels times 8: 16 * 8 = 128 and 128 * 8 = 1024.
    if (real) {  // BT.601 limited range as the colour set-up makes it
        t.simd_y_scale = 9539;
        t.simd_v_to_r = 13074;
        t.simd_u_to_b = 16525;
        // The cast keeps the sign bits out of the upper lanes; assigning -6660 directly would set
        // all of their bits to one.
        t.simd_v_to_g = uint16_t(-6660);
        t.simd_u_to_g = uint16_t(-3209);
        t.simd_y_offset = 128;
        t.simd_u_offset = t.simd_v_offset = 1024;
    } else {  // anything a 16-bit lane holds, saturation included
        // The multiplication copies one random 16-bit value into all four lanes: 0x8000 becomes
        // 0x8000800080008000.
        for (uint64_t *l : {&t.simd_y_scale, &t.simd_v_to_r, &t.simd_u_to_b, &t.simd_v_to_g,
                            &t.simd_u_to_g, &t.simd_y_offset, &t.simd_u_offset,
                            &t.simd_v_offset})
            *l = uint16_t(rng.range(-32768, 32767)) * 0x0001000100010001ULL;
    }
    const bool s422 = m.sf == NX_PIX_FMT_YUV422P, alpha = m.sf == NX_PIX_FMT_YUVA420P;
    // Chroma sizes round up so that the last odd pixel has a sample: at width 49 there are 25, and
    // pixel 48 uses sample 24.
    const int cw = (w + 1) / 2, ch = s422 ? h : (h + 1) / 2;
    Planes src;
    src.add(w, h, w);
    src.add(cw, ch, cw);
    src.add(cw, ch, cw);
    if (alpha)
        src.add(w, h, w);
    for (auto &p : src.p)
        p.fill_random(rng);
    const int bpp = bytes_per_pixel(m.df);
    const int nplanes = m.df == NX_PIX_FMT_GBRP ? 3 : 1;
    Planes dst;
    // The row length given to the plane is the whole stride, so padding between rows counts as row
    // data and is compared byte for byte; the guards cover what lies outside the plane.
    for (int i = 0; i < nplanes; i++)
        dst.add(dst_stride, h, dst_stride);
    // Must come before the expected rows are copied, as those start from these bytes.
    for (auto &p : dst.p)
        p.fill_random(rng);

    // The model over the same rows: bytes past the w pixels of a row keep
    // what they held.
    std::vector<std::vector<uint8_t>> want(size_t(nplanes) * h);
    // Builds the expected rows before the converter runs. Doing it afterwards would copy the
    // converter's own output into the padding bytes and hide a stray write there.
    for (int y = 0; y < h; y++) {
        std::vector<uint8_t> *rows[3] = {};
        for (int i = 0; i < nplanes; i++) {
            auto &r = want[size_t(i) * h + y];
            r.assign(dst.p[i].row(y), dst.p[i].row(y) + dst_stride);
            rows[i] = &r;
        }
        // 4:2:0 shares one chroma row between two luma rows, while 4:2:2 has one for each.
        // Horizontally both formats share a sample between two pixels, with no interpolation.
        const int cy = s422 ? y : y >> 1;
        for (int x = 0; x < w; x++) {
            const Rgb px = model_pixel(t, src.p[0].at(x, y), src.p[1].at(x / 2, cy),
                                       src.p[2].at(x / 2, cy));
            model_store(m.df, px, alpha ? src.p[3].at(x, y) : 255, x, y, rows);
        }
    }
    // The converter must return the number of rows it handled. A failed ASSERT leaves check_member
    // only; the calling test goes on to its next case.
    ASSERT_EQ(h, m.fn(c.get(), src.in, src.stride, 0, h, dst.out, dst.stride));
    for (int i = 0; i < nplanes; i++) {
        ASSERT_TRUE(dst.p[i].guards_intact()) << "plane " << i << " w " << w;
        for (int y = 0; y < h; y++)
            ASSERT_TRUE(check_dsp::same(want[size_t(i) * h + y].data(), dst.p[i].row(y),
                                        size_t(dst_stride)))
                << "plane " << i << " row " << y << " w " << w << " bpp " << bpp;
    }
}

// GoogleTest finds this overload through the type's namespace and prints the member's name in
// messages; without it the struct would appear as raw bytes.
void PrintTo(const Member &m, std::ostream *os)
{
    *os << m.name;
}

class PXYuv2RgbSsse3 : public ::testing::TestWithParam<Member> {};

// Widths up to 49 cover each possible remainder after 16-pixel steps. Exact strides go with the
// real coefficients and padded ones with random lanes; the 5 bytes of padding also put later rows
// at odd distances.
TEST_P(PXYuv2RgbSsse3, MatchesTheModelOnRandomLinesOfEveryWidth)
{
    if (!have_ssse3())
        GTEST_SKIP() << "no SSSE3";
    const Member &m = GetParam();
    check_dsp::Rng rng;
    const int bpp = bytes_per_pixel(m.df);
    // Every width of one to three steps, exact and padded strides; then
    // 10^4 random lines in slices of random height.
    for (int w = 1; w <= 49; w++)
        for (int pad : {0, 5})
            check_member(m, rng, w, 4, w * bpp + pad, pad == 0);
    for (int lines = 0; lines < 10000;) {
        // Heights are even, so a 4:2:0 slice always ends on a complete pair of rows. The loop
        // counts rows rather than calls, and the last slice may run a little past 10000.
        const int w = rng.range(1, 80), h = 2 * rng.range(1, 8);
        check_member(m, rng, w, h, w * bpp + rng.range(0, 3) * bpp, rng.range(0, 1));
        lines += h;
    }
}

INSTANTIATE_TEST_SUITE_P(Members, PXYuv2RgbSsse3, ::testing::ValuesIn(kMembers),
                         [](const auto &i) { return std::string(i.param.name); });

// A 1921-pixel rgb24 row in a 5763-byte stride: pixel 1920 is converted
// and nothing lands after the last row.
TEST(PXYuv2RgbSsse3Rows, OddWidthInAnExactStride)
{
    if (!have_ssse3())
        GTEST_SKIP() << "no SSSE3";
    check_dsp::Rng rng;
    // 1921 is 120 steps of 16 and one pixel more, and that pixel uses chroma sample 960, the last
    // of 961.
    check_member(kMembers[0], rng, 1921, 2, 5763, true);
}

// No rows, or rows of no pixels: nothing is written.
TEST(PXYuv2RgbSsse3Rows, NothingForNoRowsOrNoPixels)
{
    if (!have_ssse3())
        GTEST_SKIP() << "no SSSE3";
    for (const Member &m : kMembers) {
        Ctx c(pxs_alloc_context());
        ASSERT_TRUE(c);
        c->src_format = m.sf;
        c->dst_format = m.df;
        const bool gbrp = m.df == NX_PIX_FMT_GBRP;
        // One buffer serves as every source plane; two rows at the largest stride, 16, need only
        // 32 of its 64 bytes.
        std::vector<uint8_t> in(64, 200);
        std::vector<check_dsp::Plane<uint8_t>> out;
        for (int p = 0; p < (gbrp ? 3 : 1); p++) {
            out.emplace_back(64, 2, 64);
            out.back().fill(0x5A);
        }
        const uint8_t *src[4] = {in.data(), in.data(), in.data(), in.data()};
        uint8_t *dst[4] = {out[0].data(), gbrp ? out[1].data() : nullptr,
                           gbrp ? out[2].data() : nullptr, nullptr};
        const int ss[4] = {16, 8, 8, 16}, ds[4] = {64, 64, 64, 0};
        // The return value is the slice height even when the width is zero, so the second case
        // expects 2 although no byte changes.
        for (const auto &[w, h] : {std::pair{16, 0}, std::pair{0, 2}}) {
            c->dst_w = w;
            EXPECT_EQ(h, m.fn(c.get(), src, ss, 0, h, dst, ds)) << m.name;
            for (const auto &p : out) {
                EXPECT_TRUE(p.guards_intact()) << m.name;
                for (int y = 0; y < 2; y++)
                    for (int x = 0; x < 64; x++)
                        ASSERT_EQ(0x5A, p.at(x, y)) << m.name << " w " << w << " h " << h;
            }
        }
    }
}

// ------------------------------------------------------- through a context

// Pixels of a real same-size context converted by its chosen member.
struct Conv {
    // The context comes from the normal same-size set-up, which picks the converter and fills the
    // coefficients. It may be empty on failure, so callers check c before calling convert().
    Ctx c;
    pxs_test::Picture src, dst;
    Conv(int sf, int df, int w, int h, int range)
        : c(pxs_test::same_size_ctx(sf, df, w, h, 1, {PXS_BICUBIC, PXS_DITHER_AUTO, range})),
          src(w, h, sf), dst(w, h, df)
    {
    }
    void convert() { ASSERT_EQ(src.h, pxs_test::scale_whole(c.get(), src, dst)); }
};

TEST(PXYuv2RgbSsse3Values, LimitedAndFullRangeGrey)
{
    if (!have_ssse3())
        GTEST_SKIP() << "no SSSE3";
    struct Case {
        int range, y, want;
    };
    // Range 0 is limited and 1 is full. In limited range Y 0 comes out at -19 and Y 255 at 278
    // before the clamp, hence 0 and 255; full range must return grey unchanged.
    const Case cases[] = {{0, 16, 0}, {0, 235, 255}, {0, 255, 255}, {0, 0, 0},
                          {1, 0, 0},  {1, 1, 1},     {1, 77, 77},   {1, 128, 128},
                          {1, 254, 254}, {1, 255, 255}};
    for (const Case &k : cases) {
        // Eighteen pixels are one step of 16 and two left over, so the values are checked in both
        // parts of a row.
        Conv r(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24, 18, 2, k.range);
        ASSERT_TRUE(r.c);
        // Makes sure the set-up picked the SIMD member; otherwise the values below could come from
        // another converter and still pass.
        ASSERT_EQ(pxs_yuv_to_rgb24_ssse3, r.c->convert_unscaled);
        std::fill(r.src.plane[0].begin(), r.src.plane[0].end(), uint8_t(k.y));
        std::fill(r.src.plane[1].begin(), r.src.plane[1].end(), uint8_t(128));
        std::fill(r.src.plane[2].begin(), r.src.plane[2].end(), uint8_t(128));
        r.convert();
        for (uint8_t b : r.dst.plane[0])
            ASSERT_EQ(k.want, int(b)) << "range " << k.range << " Y " << k.y;
    }
}

TEST(PXYuv2RgbSsse3Values, AlphaChromaRowsAndDitherRows)
{
    if (!have_ssse3())
        GTEST_SKIP() << "no SSSE3";
    // rgba: alpha 255 from yuv420p, the A sample from yuva420p.
    Conv plain(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGBA, 20, 2, 0);
    Conv with_a(NX_PIX_FMT_YUVA420P, NX_PIX_FMT_RGBA, 20, 2, 0);
    ASSERT_TRUE(plain.c && with_a.c);
    EXPECT_EQ(pxs_yuv_to_rgba_ssse3, plain.c->convert_unscaled);
    EXPECT_EQ(pxs_yuva_to_rgba_ssse3, with_a.c->convert_unscaled);
    plain.src.fill(3);
    with_a.src.fill(4);
    plain.convert();
    with_a.convert();
    // Walks both rows of 20 pixels as one run of 40, which relies on these pictures having no
    // padding between rows.
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(255, plain.dst.plane[0][size_t(4 * i + 3)]);
        EXPECT_EQ(with_a.src.plane[3][size_t(i)], with_a.dst.plane[0][size_t(4 * i + 3)]);
    }

    // 4:2:0 rows 0 and 1 use chroma row 0, rows 2 and 3 chroma row 1;
    // 4:2:2 row y chroma row y (full range, so grey in, grey out).
    for (int sf : {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV422P}) {
        Conv r(sf, NX_PIX_FMT_GBRP, 16, 4, 1);
        ASSERT_TRUE(r.c);
        std::fill(r.src.plane[0].begin(), r.src.plane[0].end(), uint8_t(100));
        const int crows = sf == NX_PIX_FMT_YUV420P ? 2 : 4;
        // Gives each chroma row its own U, 96, 112, 128 and so on, while Y and V stay constant, so
        // a change in blue can only come from the chroma row used.
        for (int cy = 0; cy < crows; cy++)
            std::fill_n(r.src.plane[1].begin() + cy * r.src.stride[1], 8, uint8_t(96 + 16 * cy));
        std::fill(r.src.plane[2].begin(), r.src.plane[2].end(), uint8_t(128));
        r.convert();
        for (int y = 0; y < 4; y++) {
            const int cy = sf == NX_PIX_FMT_YUV420P ? y / 2 : y;
            // Blue rises with U: one chroma row, one blue value.
            const int blue = r.dst.plane[1][size_t(y * r.dst.stride[1])];
            const int first = r.dst.plane[1][0];
            // Blue must equal that of row 0 exactly when the row uses chroma row 0: rows 0 and 1
            // for 4:2:0, row 0 alone for 4:2:2.
            EXPECT_EQ(cy == 0, blue == first) << nx_get_pix_fmt_name(sf) << " row " << y;
        }
    }

    // Mid grey in full range: each channel 128 before its dither.
    struct Dither {
        int df, row, x;
        unsigned word;
    };
    // Both helpers take channels with the dither already added, so the table below can be read
    // against kDither3 and kDither2. At row 0, x 1 in RGB565 the additions are 0, 1 and 6, giving
    // 128, 129 and 134.
    auto w565 = [](int r, int g, int b) { return unsigned((r >> 3) << 11 | (g >> 2) << 5 | b >> 3); };
    auto w555 = [](int r, int g, int b) { return unsigned((r >> 3) << 10 | (g >> 3) << 5 | b >> 3); };
    const Dither dithers[] = {
        {NX_PIX_FMT_RGB565LE, 0, 0, w565(132, 131, 130)}, {NX_PIX_FMT_RGB565LE, 0, 1, w565(128, 129, 134)},
        {NX_PIX_FMT_RGB565LE, 1, 0, w565(130, 128, 132)}, {NX_PIX_FMT_RGB565LE, 1, 1, w565(134, 130, 128)},
        {NX_PIX_FMT_RGB555LE, 0, 0, w555(132, 130, 130)}, {NX_PIX_FMT_RGB555LE, 0, 1, w555(128, 134, 134)},
        {NX_PIX_FMT_RGB555LE, 1, 0, w555(130, 132, 132)}, {NX_PIX_FMT_RGB555LE, 1, 1, w555(134, 128, 128)},
    };
    for (const Dither &d : dithers) {
        Conv r(NX_PIX_FMT_YUV420P, d.df, 16, 2, 1);
        ASSERT_TRUE(r.c);
        for (auto &p : r.src.plane)
            std::fill(p.begin(), p.end(), uint8_t(128));
        r.convert();
        const uint8_t *px = r.dst.plane[0].data() + d.row * r.dst.stride[0] + 2 * d.x;
        EXPECT_EQ(d.word, unsigned(px[0] | px[1] << 8))
            << nx_get_pix_fmt_name(d.df) << " row " << d.row << " x " << d.x;
    }
}

// The converters use SSE registers only: long-double arithmetic right
// after a call keeps its value (stale MMX state would turn it into NaN).
TEST(PXYuv2RgbSsse3Values, LongDoubleArithmeticAfterEachMember)
{
    if (!have_ssse3())
        GTEST_SKIP() << "no SSSE3";
    check_dsp::Rng rng;
    for (const Member &m : kMembers) {
        check_member(m, rng, 37, 2, 37 * bytes_per_pixel(m.df), true);
        // volatile keeps the division from being worked out at compile time, so it really runs
        // after the converter.
        volatile long double third = 1.0L;
        third = third / 3.0L;
        const long double x = third * 3.0L + 0.5L;
        EXPECT_FALSE(std::isnan(x)) << m.name;
        EXPECT_EQ(1.5L, x) << m.name;
    }
}

// --------------------------------------------------------------- chooser

TEST(PXYuv2RgbSsse3Choose, MembersByDestinationAndCpu)
{
    struct Case {
        int sf, df;
        PXConvertUnscaledFn want;
    };
    // A null entry means that no SSSE3 member exists for the pair, even with the CPU flag set.
    const Case cases[] = {
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24, pxs_yuv_to_rgb24_ssse3},
        {NX_PIX_FMT_YUV422P, NX_PIX_FMT_BGR24, pxs_yuv_to_bgr24_ssse3},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGBA, pxs_yuv_to_rgba_ssse3},
        {NX_PIX_FMT_YUVA420P, NX_PIX_FMT_RGBA, pxs_yuva_to_rgba_ssse3},
        {NX_PIX_FMT_YUV422P, NX_PIX_FMT_BGRA, pxs_yuv_to_bgra_ssse3},
        {NX_PIX_FMT_YUVA420P, NX_PIX_FMT_BGRA, pxs_yuva_to_bgra_ssse3},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB565LE, pxs_yuv_to_rgb565_ssse3},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB555LE, pxs_yuv_to_rgb555_ssse3},
        {NX_PIX_FMT_YUV422P, NX_PIX_FMT_GBRP, pxs_yuv_to_gbrp_ssse3},
        {NX_PIX_FMT_YUVA420P, NX_PIX_FMT_ARGB, nullptr},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_ARGB, nullptr},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_BGR565LE, nullptr},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB48LE, nullptr},
    };
    // The lower instruction sets are included so that the second check below can remove SSSE3
    // alone, leaving a CPU that still has SSE3.
    const int ssse3 = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 |
                      NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3;
    for (const Case &k : cases) {
        // Created before the flags are overridden, so the override affects only the chooser call
        // and not the set-up of the context.
        Ctx c = pxs_test::make_ctx(NXPixelFormat(k.sf), NXPixelFormat(k.df));
        ASSERT_TRUE(c);
        {
            check_dsp::ScopedCpuFlags f(ssse3);
            EXPECT_EQ(k.want, pxs_yuv2rgb_get_converter_x86(c.get()))
                << nx_get_pix_fmt_name(k.sf) << " -> " << nx_get_pix_fmt_name(k.df);
        }
        {
            // Without the SSSE3 flag every pair must give null, including those that have a
            // member.
            check_dsp::ScopedCpuFlags f(ssse3 & ~NX_CPU_FLAG_SSSE3);
            EXPECT_EQ(nullptr, pxs_yuv2rgb_get_converter_x86(c.get()));
        }
    }
}

// With a SIMD member the chooser says nothing about a fallback.
TEST(PXYuv2RgbSsse3Choose, NoFallbackNoteWithAMember)
{
    if (!have_ssse3())
        GTEST_SKIP() << "no SSSE3";
    // Capture has to start before the context is made, because the converter is chosen, and any
    // note logged, during that set-up.
    LogCapture log(NX_LOG_VERBOSE);
    Ctx c = pxs_test::same_size_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24, 64, 64);
    ASSERT_TRUE(c);
    EXPECT_EQ(pxs_yuv_to_rgb24_ssse3, c->convert_unscaled);
    EXPECT_FALSE(log.contains("No accelerated colorspace conversion")) << log.text();
}

}  // namespace

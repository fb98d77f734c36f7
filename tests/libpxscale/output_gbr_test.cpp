/*
 * Checks the writers that produce planar G, B, R and optional alpha at depths from 8 bits to
 * 32-bit float. setup derives a format's properties from its descriptor, make_lines builds input
 * with the matching element width, run calls the writer, and sample reads stored values back in
 * the right byte order. The main test compares each sample with model, a 64-bit restatement of the
 * arithmetic, so a change to the writers' rounding or clamping needs the same change there. The
 * other tests check grey output, saturation, an empty line and independence from zero-weight taps.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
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

// Pairs a format with the writer that has to be used for it; the tests take the writer from here
// and do not select it themselves.
struct GbrCase {
    NXPixelFormat fmt;
    PXAnyWriterX writer;
};

const GbrCase kFormats[] = {
    {NX_PIX_FMT_GBRP, pxs_write_gbrp_any},           {NX_PIX_FMT_GBRAP, pxs_write_gbrp_any},
    {NX_PIX_FMT_GBRP9BE, pxs_write_gbrp_any},        {NX_PIX_FMT_GBRP9LE, pxs_write_gbrp_any},
    {NX_PIX_FMT_GBRP10LE, pxs_write_gbrp_any},       {NX_PIX_FMT_GBRAP10BE, pxs_write_gbrp_any},
    {NX_PIX_FMT_GBRP12BE, pxs_write_gbrp_any},       {NX_PIX_FMT_GBRAP12LE, pxs_write_gbrp_any},
    {NX_PIX_FMT_GBRP14LE, pxs_write_gbrp_any},       {NX_PIX_FMT_GBRAP14BE, pxs_write_gbrp_any},
    {NX_PIX_FMT_GBRP16BE, pxs_write_gbrp16_any},     {NX_PIX_FMT_GBRAP16LE, pxs_write_gbrp16_any},
    {NX_PIX_FMT_GBRPF32BE, pxs_write_gbrpf32_any},   {NX_PIX_FMT_GBRAPF32LE, pxs_write_gbrpf32_any},
    {NX_PIX_FMT_GBRP10MSBBE, pxs_write_gbrpmsb_any}, {NX_PIX_FMT_GBRP12MSBLE, pxs_write_gbrpmsb_any},
};

// Lines of one component: int16 or int32 elements.
struct Lines {
    std::vector<std::vector<int32_t>> deep;
    std::vector<std::vector<int16_t>> narrow;
    std::vector<const int16_t *> ptrs;
};

// value is called line by line and left to right, once per element, which keeps input from a
// seeded generator repeatable. Without deep, results are narrowed to int16_t, so the callback must
// stay within that range or the values wrap.
Lines make_lines(bool deep, int taps, int width, const std::function<int32_t(int, int)> &value)
{
    Lines l;
    for (int k = 0; k < taps; k++) {
        if (deep) {
            l.deep.emplace_back(width);
            for (int i = 0; i < width; i++)
                l.deep.back()[i] = value(k, i);
        } else {
            l.narrow.emplace_back(width);
            for (int i = 0; i < width; i++)
                l.narrow.back()[i] = int16_t(value(k, i));
        }
    }
    // ptrs refers to the heap storage of the inner vectors. It stays valid when Lines is moved,
    // but a copy would keep pointing at the original.
    for (int k = 0; k < taps; k++)
        l.ptrs.push_back(deep ? reinterpret_cast<const int16_t *>(l.deep[k].data())
                              : l.narrow[k].data());
    return l;
}

struct Gbr {
    Ctx c;
    const NXPixFmtDescriptor *desc;
    bool deep, be, is_float, msb;
    int depth, bytes;
};

Gbr setup(NXPixelFormat fmt, int colorspace = 5, int full = 0)
{
    Gbr g;
    g.c = make_ctx(NX_PIX_FMT_YUV420P, fmt);
    g.desc = nx_pix_fmt_desc_get(fmt);
    g.c->dst_bpp = nx_get_bits_per_pixel(g.desc);
    pxs_yuv2rgb_init_tables(g.c.get(), pxs_get_coefficients(colorspace), full, 0, 65536, 65536);
    g.be = g.desc->flags & NX_PIX_FMT_FLAG_BE;
    g.is_float = g.desc->flags & NX_PIX_FMT_FLAG_FLOAT;
    g.depth = g.desc->comp[0].depth;
    // Depths above 14, float included, take 32-bit lines on a scale of 1 << 19; the rest take
    // 16-bit lines on a scale of 1 << 15. Passing the wrong width would make the writer misread
    // the elements.
    g.deep = g.depth > 14;
    // The formats that keep their bits at the top of the word are recognised by name; depth alone
    // would not tell GBRP10MSBBE from an ordinary 10-bit format.
    g.msb = std::string(g.desc->name).find("msb") != std::string::npos;
    g.bytes = g.is_float ? 4 : g.depth > 8 ? 2 : 1;
    return g;
}

// Float samples come back as their bit pattern, so comparisons are exact and need no tolerance.
uint32_t sample(const Gbr &g, const std::vector<uint8_t> &plane, int i)
{
    const uint8_t *p = plane.data() + g.bytes * i;
    switch (g.bytes) {
    case 1:
        return *p;
    case 2:
        return g.be ? nx_rb16(p) : nx_rl16(p);
    default:
        return g.be ? nx_rb32(p) : nx_rl32(p);
    }
}

// Runs the writer over `width` pixels; returns G, B, R, A planes.
std::vector<std::vector<uint8_t>> run(const Gbr &g, PXAnyWriterX w, const int16_t *lf, int lfs,
                                      const Lines &y, const int16_t *cf, int cfs, const Lines &u,
                                      const Lines &v, const Lines *a, int width)
{
    // Four bytes per sample covers the float formats, and the extra 8 keep the fill value.
    std::vector<std::vector<uint8_t>> planes(4, std::vector<uint8_t>(4 * width + 8, 0xA5));
    // The writer gets planes in the order G, B, R, A. The alpha pointer is null when there are no
    // alpha lines, while planes[3] still exists so that a test can look at its fill.
    uint8_t *dst[4] = {planes[0].data(), planes[1].data(), planes[2].data(),
                       a ? planes[3].data() : nullptr};
    Lines *ml = const_cast<Lines *>(&y);
    w(g.c.get(), lf, ml->ptrs.data(), lfs, cf, const_cast<Lines &>(u).ptrs.data(),
      const_cast<Lines &>(v).ptrs.data(), cfs, a ? const_cast<Lines *>(a)->ptrs.data() : nullptr,
      dst, width, 0);
    return planes;
}

TEST(PXGbrWriters, NeutralChromaGivesGray)
{
    for (const GbrCase &fc : kFormats) {
        for (int cs : {1, 5, 9}) {
            Gbr g = setup(fc.fmt, cs);
            const int width = 64;
            // Half of the line scale is zero chroma. Every chroma term then vanishes whatever the
            // matrix, leaving only luma in all three planes.
            const int neutral = g.deep ? 1 << 18 : 1 << 14;
            const int scale = g.deep ? 1 << 19 : 1 << 15;
            // Subtracting 1 at odd positions makes the last element scale - 1, that is 32767 for
            // narrow lines; 32768 would wrap to a negative value.
            Lines y = make_lines(g.deep, 1, width, [&](int, int i) { return i * scale / 63 - (i & 1); });
            Lines u = make_lines(g.deep, 1, width, [&](int, int) { return neutral; });
            const int16_t one[1] = {4096};
            auto planes = run(g, fc.writer, one, 1, y, one, 1, u, u, nullptr, width);
            for (int i = 0; i < width; i++) {
                ASSERT_EQ(sample(g, planes[0], i), sample(g, planes[1], i)) << g.desc->name << " " << i;
                ASSERT_EQ(sample(g, planes[0], i), sample(g, planes[2], i)) << g.desc->name << " " << i;
            }
            // Plane 3 is the scale loop's: untouched without alpha lines.
            EXPECT_EQ(0xA5, planes[3][0]) << g.desc->name;
        }
    }
}

// The per-pixel arithmetic of the writers, in exact (64-bit) integers.
struct Model {
    uint32_t g, b, r, a;
};

Model model(const Gbr &g, int64_t ys, int64_t us, int64_t vs, int64_t as)
{
    const PXYuv2RgbTables &t = g.c->yuv2rgb;
    Model m{};
    auto clip = [](int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; };
    if (!g.deep) {
        const int d = g.depth;
        // Filters add 12 bits to the 15-bit lines. Neutral chroma sums to 16384 * 4096 =
        // 0x4000000, and 0x3FFFE00 is that less 512, so removing the bias also rounds the shift by
        // 10.
        const int64_t y = (512 + ys) >> 10, u = (us - 0x3FFFE00) >> 10, v = (vs - 0x3FFFE00) >> 10;
        // The added term is half an output step, since the result is later shifted right by 30 -
        // d. For d = 8 that is 1 << 21 against a shift of 22.
        const int64_t tt = (y - t.rgb_y_offset) * t.rgb_y_scale + (int64_t(1) << (29 - d));
        // Clamping happens at 30 bits, before the shift, so rounding up at white cannot produce a
        // value of d + 1 bits.
        const int64_t top = (int64_t(1) << 30) - 1;
        m.r = uint32_t(clip(tt + v * t.rgb_v_to_r, 0, top) >> (30 - d));
        m.g = uint32_t(clip(tt + v * t.rgb_v_to_g + u * t.rgb_u_to_g, 0, top) >> (30 - d));
        m.b = uint32_t(clip(tt + u * t.rgb_u_to_b, 0, top) >> (30 - d));
        // Alpha skips the matrix and is clamped at 27 bits. At d = 8 a half-scale sum of 1 << 26
        // gives ((1 << 26) + (1 << 18)) >> 19 = 128.
        m.a = uint32_t(clip((1 << 18) + as, 0, (1 << 27) - 1) >> (27 - d));
        if (g.msb) {
            m.r <<= 16 - d;
            m.g <<= 16 - d;
            m.b <<= 16 - d;
            m.a <<= 16 - d;
        }
        return m;
    }
    // Deep sums have 19 + 12 bits. Neutral chroma is (1 << 18) * 4096 = 1 << 30, which becomes
    // 65536 after the shift and is then removed.
    const int64_t y = ys >> 14, u = (us >> 14) - 65536, v = (vs >> 14) - 65536;
    // 1 << 13 rounds the shift by 14 in fin. Subtracting 1 << 29 is undone there by adding 1 <<
    // 15, so the two must change together.
    const int64_t tt = (y - t.rgb_y_offset) * t.rgb_y_scale + (1 << 13) - (1 << 29);
    auto fin = [&](int64_t s) { return uint32_t(clip((s >> 14) + (1 << 15), 0, 65535)); };
    m.r = fin(tt + v * t.rgb_v_to_r);
    m.g = fin(tt + v * t.rgb_v_to_g + u * t.rgb_u_to_g);
    m.b = fin(tt + u * t.rgb_u_to_b);
    // The offsets cancel except for 0x2000, which rounds the final shift. A line value of 8000 at
    // unit gain sums to 32768000; halved and rounded it gives 16392192 >> 14 = 1000.
    m.a = uint32_t(clip(((as - (1 << 30)) >> 1) + 0x20002000, 0, 0x3FFFFFFF) >> 14);
    if (g.is_float) {
        // Built from its bit pattern so that the factor is exact: the results are compared bit by
        // bit. 65535 times this factor gives 1.0f. The components are already clamped integers, so
        // float output stays within 0 to 1.
        const float k = std::bit_cast<float>(0x37800080u);
        m.r = std::bit_cast<uint32_t>(float(m.r) * k);
        m.g = std::bit_cast<uint32_t>(float(m.g) * k);
        m.b = std::bit_cast<uint32_t>(float(m.b) * k);
        m.a = std::bit_cast<uint32_t>(float(m.a) * k);
    }
    return m;
}

TEST(PXGbrWriters, MatchThePerPixelModel)
{
    std::mt19937 rng(7);
    for (const GbrCase &fc : kFormats) {
        Gbr g = setup(fc.fmt, 1, 0);
        const bool has_alpha = g.desc->flags & NX_PIX_FMT_FLAG_ALPHA;
        const int width = 97, taps = 4;
        // Values with overshoot on both sides of the line scale.
        const int span = g.deep ? 1 << 19 : 1 << 15;
        // Narrow lines get no overshoot at the top, because span - 1 is already the int16_t
        // maximum; deep lines have room for an eighth on either side.
        std::uniform_int_distribution<int> val(-span / 8, span - 1 + (g.deep ? span / 8 : 0));
        auto gen = [&](int, int) { return int32_t(val(rng)); };
        Lines y = make_lines(g.deep, taps, width, gen), u = make_lines(g.deep, taps, width, gen),
              v = make_lines(g.deep, taps, width, gen), a = make_lines(g.deep, taps, width, gen);
        // Both filters sum to 4096, which keeps the overall gain at 1. The negative outer luma
        // taps push some sums beyond the input range, so the clamps are exercised too.
        const int16_t lf[taps] = {-300, 2400, 2296, -300}, cf[taps] = {1024, 1024, 1024, 1024};
        auto planes = run(g, fc.writer, lf, taps, y, cf, taps, u, v, has_alpha ? &a : nullptr, width);
        for (int i = 0; i < width; i++) {
            auto sum = [&](const Lines &l, const int16_t *f) {
                // The two middle luma taps alone can reach 4696 * 589823 = 2769808808 on deep
                // lines, which does not fit in 32 bits.
                int64_t s = 0;
                for (int k = 0; k < taps; k++)
                    s += int64_t(f[k]) * (g.deep ? l.deep[k][i] : l.narrow[k][i]);
                return s;
            };
            // Alpha is filtered with the luma taps, as the writer receives no separate filter for
            // it.
            const Model m = model(g, sum(y, lf), sum(u, cf), sum(v, cf), sum(a, lf));
            ASSERT_EQ(m.g, sample(g, planes[0], i)) << g.desc->name << " " << i;
            ASSERT_EQ(m.b, sample(g, planes[1], i)) << g.desc->name << " " << i;
            ASSERT_EQ(m.r, sample(g, planes[2], i)) << g.desc->name << " " << i;
            if (has_alpha) {
                ASSERT_EQ(m.a, sample(g, planes[3], i)) << g.desc->name << " " << i;
            }
        }
    }
}

TEST(PXGbrWriters, StoredBytesOfTheLimits)
{
    const int16_t one[1] = {4096};
    {
        // Far above white with neutral chroma: every plane saturates.
        Gbr g = setup(NX_PIX_FMT_GBRP10MSBBE);
        Lines y = make_lines(false, 1, 2, [](int, int) { return 32767; });
        Lines c = make_lines(false, 1, 2, [](int, int) { return 1 << 14; });
        auto planes = run(g, pxs_write_gbrpmsb_any, one, 1, y, one, 1, c, c, nullptr, 2);
        // The 10-bit maximum 1023 shifted up by 6 is 0xFFC0, stored high byte first.
        EXPECT_EQ(0xFF, planes[0][0]);
        EXPECT_EQ(0xC0, planes[0][1]);
    }
    {
        Gbr g = setup(NX_PIX_FMT_GBRPF32BE);
        Lines y = make_lines(true, 1, 1, [](int, int) { return (1 << 19) - 1; });
        Lines c = make_lines(true, 1, 1, [](int, int) { return 1 << 18; });
        auto planes = run(g, pxs_write_gbrpf32_any, one, 1, y, one, 1, c, c, nullptr, 1);
        // Big-endian bytes of 1.0f, which is what a component clamped to 65535 has to become.
        const uint8_t want[4] = {0x3F, 0x80, 0x00, 0x00};
        EXPECT_EQ(0, memcmp(want, planes[2].data(), 4));
    }
    {
        // Full-scale luma with full-scale U passes 2^31 in blue's sum; it
        // saturates instead of wrapping.
        Gbr g = setup(NX_PIX_FMT_GBRP);
        Lines y = make_lines(false, 1, 1, [](int, int) { return 32767; });
        Lines u = make_lines(false, 1, 1, [](int, int) { return 32767; });
        Lines v = make_lines(false, 1, 1, [](int, int) { return 1 << 14; });
        auto planes = run(g, pxs_write_gbrp_any, one, 1, y, one, 1, u, v, nullptr, 1);
        EXPECT_EQ(255, planes[1][0]);
    }
    {
        // A width of 0 writes nothing.
        Gbr g = setup(NX_PIX_FMT_GBRP16BE);
        Lines y = make_lines(true, 1, 1, [](int, int) { return 0; });
        auto planes = run(g, pxs_write_gbrp16_any, one, 1, y, one, 1, y, y, nullptr, 0);
        EXPECT_EQ(0xA5, planes[0][0]);
    }
}

TEST(PXGbrWriters, OneTapEqualsSplitTaps)
{
    for (const GbrCase &fc : kFormats) {
        Gbr g = setup(fc.fmt);
        const int width = 33;
        const int span = g.deep ? 1 << 19 : 1 << 15;
        auto gen = [&](int, int i) { return int32_t(int64_t(i) * 7919 % span); };
        Lines y = make_lines(g.deep, 2, width, gen), u = make_lines(g.deep, 2, width, gen);
        const int16_t one[1] = {4096}, split[2] = {0, 4096};
        auto a = run(g, fc.writer, one, 1, y, one, 1, u, u, nullptr, width);
        Lines y2 = make_lines(g.deep, 2, width, [&](int k, int i) { return k ? gen(k, i) : 12345; });
        auto b = run(g, fc.writer, split, 2, y2, split, 2, y2, y2, nullptr, width);
        // Whole planes are compared, including the fill bytes after the last sample, so a
        // difference in how far the two runs write is caught as well.
        for (int p = 0; p < 3; p++)
            EXPECT_EQ(a[p], b[p]) << g.desc->name << " plane " << p;
    }
}

}  // namespace

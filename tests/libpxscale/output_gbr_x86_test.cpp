// The x86 planar GBR(A) writers beside the portable ones (exact-size
// destination planes; extreme lines and coefficients whose sums pass 32
// bits), the values they must give, and which member each level installs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "libnxutil/cpu.h"
#include "libpxscale/x86/scale_x86.h"
#include "tests/libpxscale/scaler_slots.h"
#include "tests/support/check_dsp.h"

namespace {

struct GbrFormat {
    NXPixelFormat fmt;
    // Multiplied by the width to size each destination plane, so a writer that runs even one
    // sample past the line hits the guards around it.
    int bytes;  // per sample
    bool alpha;
};

constexpr GbrFormat kFormats[] = {
    {NX_PIX_FMT_GBRP, 1, false},       {NX_PIX_FMT_GBRAP, 1, true},
    {NX_PIX_FMT_GBRP9BE, 2, false},    {NX_PIX_FMT_GBRP9LE, 2, false},
    {NX_PIX_FMT_GBRP10BE, 2, false},   {NX_PIX_FMT_GBRP10LE, 2, false},
    {NX_PIX_FMT_GBRP12BE, 2, false},   {NX_PIX_FMT_GBRP12LE, 2, false},
    {NX_PIX_FMT_GBRP14BE, 2, false},   {NX_PIX_FMT_GBRP14LE, 2, false},
    {NX_PIX_FMT_GBRP16BE, 2, false},   {NX_PIX_FMT_GBRP16LE, 2, false},
    {NX_PIX_FMT_GBRAP10BE, 2, true},   {NX_PIX_FMT_GBRAP10LE, 2, true},
    {NX_PIX_FMT_GBRAP12BE, 2, true},   {NX_PIX_FMT_GBRAP12LE, 2, true},
    {NX_PIX_FMT_GBRAP16BE, 2, true},   {NX_PIX_FMT_GBRAP16LE, 2, true},
    {NX_PIX_FMT_GBRPF32BE, 4, false},  {NX_PIX_FMT_GBRPF32LE, 4, false},
    {NX_PIX_FMT_GBRAPF32BE, 4, true},  {NX_PIX_FMT_GBRAPF32LE, 4, true},
};

bool wide_lines(NXPixelFormat fmt)
{
    // A depth above 14 means the intermediate lines hold int32_t samples (the 16-bit and float
    // formats); the formats of 8 to 14 bits read int16_t lines.
    return nx_pix_fmt_desc_get(fmt)->comp[0].depth > 14;
}

// The default flag asks for full horizontal chroma interpolation. Without it, setup leaves the
// portable writer in place, as a row of SetupChoosesPerLevel checks, and there would be no x86
// member to compare.
void setup_writers(PXScaler *c, int fmt, unsigned flags = PXS_FULL_CHR_H_INT)
{
    *c = PXScaler{};
    c->src_format = NX_PIX_FMT_YUV420P;
    c->dst_format = fmt;
    c->flags = flags;
    c->src_component_bits = 8;
    c->dst_component_bits = std::max(8, int(nx_pix_fmt_desc_get(fmt)->comp[0].depth));
    // Must come last: the slots are chosen from the format, flags and depths set above.
    pxs_test::init_slots(c);
}

// Intermediate lines with the scaler's room past the width (64 bytes).
struct Lines {
    // Stored as int32_t for both sample widths, so one allocation serves either kind of line;
    // fill() decides which type is really in it.
    std::vector<check_dsp::Plane<int32_t>> planes;
    std::vector<const int16_t *> ptr;
    Lines(int n, int w)
    {
        for (int j = 0; j < n; j++)
            planes.emplace_back(w + 16);
        // A second loop, because pointers taken while the vector still grows could be left behind
        // when it reallocates.
        for (auto &p : planes)
            ptr.push_back(reinterpret_cast<const int16_t *>(p.data()));
    }
    // Every sample of every line (16-bit samples fill twice as many).
    template <typename F>
    void fill(bool wide, F &&value)
    {
        // The room past the width gets values too, so a vector load that reads beyond the line
        // picks up noise, and a writer that lets it reach the output fails the comparison. At
        // width 4 that is 20 wide samples or 40 narrow ones.
        for (auto &p : planes) {
            if (wide)
                for (int x = 0; x < p.width(); x++)
                    p.data()[x] = value();
            else
                for (int x = 0; x < 2 * p.width(); x++)
                    reinterpret_cast<int16_t *>(p.data())[x] = int16_t(value());
        }
    }
    const int16_t **get() { return ptr.data(); }
};

// Exact-size destination planes.
struct Dest {
    std::vector<check_dsp::Plane<uint8_t>> p;
    uint8_t *ptr[4];
    Dest(int w, int bytes)
    {
        for (int k = 0; k < 4; k++)
            p.emplace_back(w * bytes);
        for (int k = 0; k < 4; k++)
            ptr[k] = p[size_t(k)].data();
    }
};

// Lines in the range a scaler produces, now and then anything at all.
int32_t line_value(check_dsp::Rng &rng, bool wide, bool wild)
{
    // Wild rounds take any bit pattern of the sample type, which makes the sums overflow; both
    // writers must then wrap or clip in the same way.
    if (wild)
        return wide ? int32_t(rng.u32()) : int16_t(rng.u32());
    // Both ranges pass the ends of the nominal scale (0 to 524287 wide, 0 to 32767 narrow) so that
    // clipping is exercised. A narrow draw above 32767 wraps in the int16_t cast of fill(): 35000
    // is stored as -30536.
    return wide ? rng.range(-70000, 600000) : rng.range(-4000, 36000);
}

void random_coeffs(check_dsp::Rng &rng, PXScaler *c, bool wild)
{
    PXYuv2RgbTables &t = c->yuv2rgb;
    // Wild coefficients cover the whole int16_t range and ignore the sign that each one has in the
    // normal ranges below.
    auto v = [&](int lo, int hi) { return wild ? int32_t(int16_t(rng.u32())) : rng.range(lo, hi); };
    t.rgb_y_offset = v(-2000, 10000);
    t.rgb_y_scale = v(6000, 12000);
    t.rgb_v_to_r = v(8000, 16000);
    t.rgb_v_to_g = v(-8000, 0);
    t.rgb_u_to_g = v(-4000, 0);
    t.rgb_u_to_b = v(10000, 20000);
}

// Normal taps add up to 4096, which is a gain of one; wild taps have no such sum.
std::vector<int16_t> random_taps(check_dsp::Rng &rng, int n, bool wild)
{
    std::vector<int16_t> f(static_cast<size_t>(n));
    int sum = 0;
    for (int j = 0; j + 1 < n; j++)
        sum += f[size_t(j)] = wild ? int16_t(rng.u32()) : int16_t(rng.range(-800, 2400));
    // The last tap takes up the remainder. With one tap it is 4096 itself; with six, the other
    // five add up to between -4000 and 12000, so it stays between -7904 and 8096 and fits int16_t.
    f[size_t(n - 1)] = wild ? int16_t(rng.u32()) : int16_t(4096 - sum);
    return f;
}

TEST(PXScaleX86GbrWriters, MatchPortable)
{
    check_dsp::Rng rng;
    const int n_rounds = std::getenv("KORVID_CHECK_QUICK") ? 200 : 10000;
    int checked = 0;
    for (const GbrFormat &f : kFormats) {
        const bool wide = wide_lines(f.fmt);
        checked += check_dsp::check_slot<PXScaler>(
            "write_any_x", [](PXScaler *t, int fmt) { setup_writers(t, fmt); },
            &PXScaler::write_any_x, {f.fmt}, [&](auto ref, auto fn, const check_dsp::Case &) {
                PXScaler ctx{};
                ctx.dst_format = f.fmt;
                for (int n = 0; n < n_rounds; n++) {
                    // Every fourth round is wild, and every third drops the alpha lines. As 3 and
                    // 4 share no factor, wild rounds occur with alpha (n = 3) and without it (n =
                    // 7).
                    const bool wild = n % 4 == 3;
                    // The first 20 rounds walk widths 1 to 20 in order, so each short tail is
                    // covered even in a quick run; later rounds draw the width at random.
                    const int w = n < 20 ? n + 1 : rng.range(1, 40);
                    const int lt = rng.range(1, 6), ct = rng.range(1, 6);
                    random_coeffs(rng, &ctx, wild);
                    Lines y(lt, w), u(ct, w), v(ct, w), a(lt, w);
                    for (Lines *l : {&y, &u, &v, &a})
                        l->fill(wide, [&] { return line_value(rng, wide, wild); });
                    const std::vector<int16_t> lf = random_taps(rng, lt, wild),
                                               cf = random_taps(rng, ct, wild);
                    const bool with_alpha = n % 3 != 1;
                    Dest want(w, f.bytes), got(w, f.bytes);
                    ref(&ctx, lf.data(), y.get(), lt, cf.data(), u.get(), v.get(), ct,
                        with_alpha ? a.get() : nullptr, want.ptr, w, 0);
                    fn(&ctx, lf.data(), y.get(), lt, cf.data(), u.get(), v.get(), ct,
                       with_alpha ? a.get() : nullptr, got.ptr, w, 0);
                    // All four planes are compared, including plane 3 when no alpha is written, so
                    // a stray store there also fails.
                    for (int k = 0; k < 4; k++)
                        ASSERT_TRUE(check_dsp::same(want.p[size_t(k)], got.p[size_t(k)]))
                            << "plane " << k << " width " << w << (wild ? " (wild)" : "");
                }
            });
    }
    // Guards against a run that passes because nothing was compared. On a CPU without SSE2 a count
    // of zero is accepted.
    if (nx_get_cpu_flags() & NX_CPU_FLAG_SSE2) {
        EXPECT_GT(checked, 0);
    }
}

// One pixel from one tap of 4096 per plane, the chroma lines equal.
struct OnePixel {
    int32_t y, u, v, a;  // line values
    int32_t y_offset, y_scale, v_to_r, v_to_g, u_to_g, u_to_b;
};

std::vector<uint8_t> write_one(PXScaler &c, NXPixelFormat fmt, const OnePixel &p, bool alpha,
                               int plane, int bytes)
{
    const bool wide = wide_lines(fmt);
    Lines y(1, 1), u(1, 1), v(1, 1), a(1, 1);
    y.fill(wide, [&] { return p.y; });
    u.fill(wide, [&] { return p.u; });
    v.fill(wide, [&] { return p.v; });
    a.fill(wide, [&] { return p.a; });
    c.yuv2rgb.rgb_y_offset = p.y_offset;
    c.yuv2rgb.rgb_y_scale = p.y_scale;
    c.yuv2rgb.rgb_v_to_r = p.v_to_r;
    c.yuv2rgb.rgb_v_to_g = p.v_to_g;
    c.yuv2rgb.rgb_u_to_g = p.u_to_g;
    c.yuv2rgb.rgb_u_to_b = p.u_to_b;
    // With a single tap of 4096 the vertical filter passes the line value through unscaled, so the
    // expected bytes can be worked out by hand.
    const int16_t tap = 4096;
    Dest d(1, bytes);
    // A marker for the alpha plane: it must survive when the alpha lines are null.
    std::memset(d.ptr[3], 0x5A, size_t(bytes));
    c.write_any_x(&c, &tap, y.get(), 1, &tap, u.get(), v.get(), 1, alpha ? a.get() : nullptr,
                  d.ptr, 1, 0);
    // Guards are checked on every plane, though only the requested one is returned.
    for (auto &pl : d.p)
        EXPECT_TRUE(pl.guards_intact());
    return std::vector<uint8_t>(d.ptr[plane], d.ptr[plane] + bytes);
}

TEST(PXScaleX86GbrWriters, Values)
{
    // Luma 32640 is 255 x 128 and chroma 16384 is 128 x 128, the neutral middle, so all three
    // colours come out as 255 on the 8-bit scale.
    const OnePixel white{32640, 16384, 16384, 32640, 0, 8192, 0, 0, 0, 0};
    // Luma 2000 is 15.6 on the 8-bit scale, under the offset, so the result is negative and has to
    // clip to 0 instead of wrapping.
    const OnePixel below_black{2000, 16384, 16384, 0, 8192, 9539, 0, 0, 0, 0};
    // Float lines (19-bit): V = 32768 with v_to_r 16384 gives R 32768; U
    // pushes B past the top; G stays 0.
    const OnePixel float_mix{0, 422144, 393216, 0, 0, 0, 16384, 0, 0, 32767};
    // The bit pattern is 1/65535 as a float, 2^-16 x (1 + 2^-16). Multiplying by 32768 is exact
    // and gives 0.5 + 2^-17.
    const float half = 32768.0f * std::bit_cast<float>(0x37800080u);
    auto f32 = [](float f) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &f, 4);
        return b;
    };
    struct Case {
        const char *what;
        NXPixelFormat fmt;
        OnePixel px;
        bool alpha;
        int plane, bytes;
        std::vector<uint8_t> want;
    };
    // Planes are in the order G, B, R, A. White at 10 bits is 255 x 4 = 1020 = 0x3FC, not 1023,
    // because the line value is 255 x 128 and not the top of the range.
    const Case cases[] = {
        {"8-bit white G", NX_PIX_FMT_GBRP, white, false, 0, 1, {255}},
        {"8-bit white R", NX_PIX_FMT_GBRP, white, false, 2, 1, {255}},
        {"10-bit white B", NX_PIX_FMT_GBRP10LE, white, false, 1, 2, {0xFC, 0x03}},
        {"10-bit big-endian white", NX_PIX_FMT_GBRP10BE, white, false, 0, 2, {0x03, 0xFC}},
        {"below black", NX_PIX_FMT_GBRP, below_black, false, 2, 1, {0}},
        {"below black 12-bit", NX_PIX_FMT_GBRP12LE, below_black, false, 0, 2, {0, 0}},
        {"gbrap alpha 32640", NX_PIX_FMT_GBRAP, white, true, 3, 1, {255}},
        {"gbrap without alpha lines leaves plane 3", NX_PIX_FMT_GBRAP, white, false, 3, 1, {0x5A}},
        {"float 32768", NX_PIX_FMT_GBRPF32LE, float_mix, false, 2, 4, f32(half)},
        {"float top is 1.0", NX_PIX_FMT_GBRPF32LE, float_mix, false, 1, 4, f32(1.0f)},
        {"float 0", NX_PIX_FMT_GBRPF32LE, float_mix, false, 0, 4, f32(0.0f)},
    };
    EXPECT_EQ(0.50000763f, half);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The wrapper supplies the default flags, which a plain pointer to setup_writers would not
        // carry.
        const auto setup = [](PXScaler *c, int fmt) { setup_writers(c, fmt); };
        pxs_test::at_every_level(k.fmt, setup, [&](PXScaler &c) {
            EXPECT_EQ(k.want, write_one(c, k.fmt, k.px, k.alpha, k.plane, k.bytes));
        });
    }
}

TEST(PXScaleX86GbrWriters, SetupChoosesPerLevel)
{
    // Each mask includes the ones before it, as on a real CPU, so a row tests that the highest
    // level wins over the lower ones.
    constexpr int kSse2 = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2;
    constexpr int kSse4 = kSse2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3 | NX_CPU_FLAG_SSE4;
    constexpr int kAvx2 = kSse4 | NX_CPU_FLAG_AVX | NX_CPU_FLAG_AVX2;
    struct Row {
        const char *what;
        int cpu;
        NXPixelFormat dst;
        unsigned flags;
        PXAnyWriterX want;  // null: the portable writer stays
    };
    // The two slow-CPU rows differ: slow gather still gets the AVX2 writer, while slow AVX falls
    // back to the SSE4 one.
    const Row rows[] = {
        {"SSE2", kSse2, NX_PIX_FMT_GBRP, PXS_FULL_CHR_H_INT, pxs_write_gbrp_sse2},
        {"SSE4.1", kSse4, NX_PIX_FMT_GBRAP12BE, PXS_FULL_CHR_H_INT, pxs_write_gbrap12be_sse4},
        {"AVX2", kAvx2, NX_PIX_FMT_GBRP10BE, PXS_FULL_CHR_H_INT, pxs_write_gbrp10be_avx2},
        {"AVX2 with slow gather", kAvx2 | NX_CPU_FLAG_SLOW_GATHER, NX_PIX_FMT_GBRAPF32LE,
         PXS_FULL_CHR_H_INT, pxs_write_gbrapf32le_avx2},
        {"avxslow", kAvx2 | NX_CPU_FLAG_AVXSLOW, NX_PIX_FMT_GBRP16LE, PXS_FULL_CHR_H_INT,
         pxs_write_gbrp16le_sse4},
        {"no full chroma interpolation", kAvx2, NX_PIX_FMT_GBRP, 0, nullptr},
        {"not a planar GBR(A) format", kAvx2, NX_PIX_FMT_RGB24, PXS_FULL_CHR_H_INT, nullptr},
        {"high-bit-aligned stays portable", kAvx2, NX_PIX_FMT_GBRP10MSBLE, PXS_FULL_CHR_H_INT,
         nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        PXScaler portable, c;
        {
            // The forced flags must be in effect while setup runs, since that is when the slot is
            // filled. The separate blocks keep the two settings from overlapping.
            check_dsp::ScopedCpuFlags force(0);
            setup_writers(&portable, r.dst, r.flags);
        }
        {
            check_dsp::ScopedCpuFlags force(r.cpu);
            setup_writers(&c, r.dst, r.flags);
        }
        EXPECT_EQ(r.want ? r.want : portable.write_any_x, c.write_any_x);
    }
}

}  // namespace

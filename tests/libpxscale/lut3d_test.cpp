/*
 * Tests the 3D colour lookup, mostly by sending single rgba64le pixels through pxs_lut3d_apply.
 * The static form interpolates table_a straight to the output, while the dynamic form takes the
 * result of table_a through the tone table and then table_b. Some tests write the tables by hand
 * so that the result is known exactly, and others fill them with pxs_lut3d_build from colour
 * parameters. Hand-written dynamic tables also need the dynamic flag set, because a new object
 * starts out static. Scene values are applied after a build and affect only the dynamic form.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <cstring>
#include <memory>
#include <vector>

#include "libnxutil/mem.h"
#include "libnxutil/pixfmt.h"
#include "libpxscale/cms_tone.h"
#include "libpxscale/lut3d.h"
#include "libpxscale/pxscale.h"
#include "tests/libpxscale/colour_props.h"

namespace {

using pxs_test::colour_props;
using pxs_test::map_params;

// Points per axis, not cells. Input grid points lie 1024 apart and the tests use index 64, so N
// has to be at least 65.
constexpr int N = PXS_LUT3D_SIZE;
constexpr int NC = PXS_LUT3D_CHROMA_SIZE;
constexpr int NI = PXS_LUT3D_INTENSITY_SIZE;

// pxs_lut3d_destroy wants the address of the pointer and clears it. Here it clears the by-value
// parameter, which is enough because unique_ptr drops its own copy.
struct LutDeleter {
    void operator()(PXLut3D *l) const { pxs_lut3d_destroy(&l); }
};
using Lut = std::unique_ptr<PXLut3D, LutDeleter>;

// Red varies fastest and blue slowest. With N = 65, point (1, 2, 3) is entry (3 * 65 + 2) * 65 + 1
// = 12806. The pointer leads into the table itself, so tests can write through it.
uint16_t *entry_a(PXLut3D *l, int r, int g, int b) { return l->table_a[(b * N + g) * N + r]; }

struct Pixel {
    uint16_t c[4];
};

// One rgba64le pixel through the lookup (bytes written little-endian).
Pixel apply1(const PXLut3D *l, Pixel in)
{
    uint8_t s[8], d[8];
    for (int k = 0; k < 4; k++) {
        s[2 * k] = uint8_t(in.c[k]);
        s[2 * k + 1] = uint8_t(in.c[k] >> 8);
    }
    // The fill makes a channel that the lookup leaves unwritten come back as 0xeeee instead of
    // whatever was on the stack.
    std::memset(d, 0xee, sizeof(d));
    pxs_lut3d_apply(l, s, 8, d, 8, 1, 1);
    Pixel out;
    for (int k = 0; k < 4; k++)
        out.c[k] = uint16_t(d[2 * k] | d[2 * k + 1] << 8);
    return out;
}

// Random table entries; table_b and the tone table hold other values so
// that a read outside table_a shows.
Lut random_static_lut(uint32_t seed)
{
    // The generator relies on 32-bit wraparound and keeps the high half of each state. The same
    // seed gives the same table, so failures can be repeated.
    Lut l(pxs_lut3d_create());
    uint32_t x = seed;
    for (auto &e : l->table_a)
        for (uint16_t &v : e) {
            x = x * 1664525u + 1013904223u;
            v = uint16_t(x >> 16);
        }
    return l;
}

TEST(Lut3D, CreateIsStaticAndDestroyClears)
{
    PXLut3D *l = pxs_lut3d_create();
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(0, l->dynamic);
    pxs_lut3d_destroy(&l);
    EXPECT_EQ(nullptr, l);
    // The pointer is null by now, so this second call checks that destroying nothing is accepted.
    pxs_lut3d_destroy(&l);
}

TEST(Lut3D, OnlyRgba64le)
{
    EXPECT_EQ(1, pxs_lut3d_format_ok(NX_PIX_FMT_RGBA64LE, 0));
    EXPECT_EQ(1, pxs_lut3d_format_ok(NX_PIX_FMT_RGBA64LE, 1));
    EXPECT_EQ(0, pxs_lut3d_format_ok(NX_PIX_FMT_RGBA64BE, 0));
    EXPECT_EQ(0, pxs_lut3d_format_ok(NX_PIX_FMT_RGB48LE, 1));
    EXPECT_EQ(NX_PIX_FMT_RGBA64LE, pxs_lut3d_pixel_format(0, nullptr));
    EXPECT_EQ(NX_PIX_FMT_RGBA64LE, pxs_lut3d_pixel_format(1, nullptr));

    Lut l(pxs_lut3d_create());
    const PXColorMapParams p =
        map_params(colour_props(NXCOL_PRI_BT709, NXCOL_TRC_BT709, 0, 203),
                   colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_BT709, 0, 203),
                   PXS_INTENT_RELATIVE_COLORIMETRIC);
    // A wrong format at either end must fail before any table is written, which the loop below
    // confirms by finding table_a still zero.
    EXPECT_EQ(-22, pxs_lut3d_build(l.get(), NX_PIX_FMT_RGB48LE, NX_PIX_FMT_RGBA64LE, &p));
    EXPECT_EQ(-22, pxs_lut3d_build(l.get(), NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_YUV420P, &p));
    for (const auto &e : l->table_a)
        for (uint16_t v : e)
            ASSERT_EQ(0, v);
}

TEST(Lut3D, GridPointsReturnTheirEntries)
{
    Lut l = random_static_lut(1);
    for (int b = 0; b < 64; b += 7)
        for (int g = 0; g < 64; g += 5)
            for (int r = 0; r < 64; r += 3) {
                // Multiples of 1024 have a zero fraction on each axis, so a single entry carries
                // the whole weight and has to come back bit for bit. Alpha bypasses the tables.
                const Pixel out = apply1(
                    l.get(), {{uint16_t(r * 1024), uint16_t(g * 1024), uint16_t(b * 1024), 1234}});
                const uint16_t *e = entry_a(l.get(), r, g, b);
                ASSERT_EQ(e[0], out.c[0]);
                ASSERT_EQ(e[1], out.c[1]);
                ASSERT_EQ(e[2], out.c[2]);
                ASSERT_EQ(1234, out.c[3]);
            }
}

TEST(Lut3D, WhiteInterpolatesBetween63And64)
{
    Lut l = random_static_lut(2);
    const Pixel out = apply1(l.get(), {{65535, 65535, 65535, 7}});
    const uint16_t *lo = entry_a(l.get(), 63, 63, 63);
    const uint16_t *hi = entry_a(l.get(), 64, 64, 64);
    // 65535 is 63 * 1024 + 1023 on all three axes. With equal fractions the interpolation runs
    // along the cell diagonal and uses only its two end points, weighted 1 and 1023. Entries 100
    // and 200 would give 204700 >> 10 = 199, since the result is truncated.
    for (int k = 0; k < 3; k++)
        EXPECT_EQ((uint32_t(lo[k]) + 1023u * hi[k]) >> 10, out.c[k]) << k;
    EXPECT_EQ(7, out.c[3]);
}

TEST(Lut3D, TetrahedraReproduceALinearTable)
{
    // A table linear in the grid indices is reproduced exactly by every
    // tetrahedron: the output is the same linear function of the input.
    Lut l(pxs_lut3d_create());
    // The largest row sum is 1020, so the entry at index 64 on all axes is at most 65280 and fits
    // 16 bits without wrapping. Red 1536 alone lies halfway between points 1 and 2 and gives 600 *
    // 1536 >> 10 = 900.
    const uint32_t m[3][3] = {{600, 300, 100}, {50, 900, 70}, {1, 2, 1000}};
    for (int b = 0; b < N; b++)
        for (int g = 0; g < N; g++)
            for (int r = 0; r < N; r++)
                for (int k = 0; k < 3; k++)
                    entry_a(l.get(), r, g, b)[k] = uint16_t(m[k][0] * r + m[k][1] * g + m[k][2] * b);
    uint32_t x = 99;
    for (int i = 0; i < 20000; i++) {
        uint16_t v[3];
        for (uint16_t &c : v) {
            x = x * 1664525u + 1013904223u;
            c = uint16_t(x >> 16);
        }
        // Equal fractions on some channels: either tetrahedron will do.
        if (i % 4 == 1)
            v[1] = uint16_t((v[1] & ~1023) | (v[0] & 1023));
        const Pixel out = apply1(l.get(), {{v[0], v[1], v[2], 0}});
        for (int k = 0; k < 3; k++)
            ASSERT_EQ((m[k][0] * v[0] + m[k][1] * v[1] + m[k][2] * v[2]) >> 10, out.c[k])
                << v[0] << " " << v[1] << " " << v[2];
    }
}

// Values on both sides of cell borders for steps of 1024, 512 and 256, plus the ends of the range.
// 64512 is 63 * 1024, the start of the last input cell, and 65280 is 255 * 256. The dynamic test
// indexes this list modulo 14, so that number must follow its length.
constexpr uint16_t kEdges[] = {0, 1, 511, 512, 1023, 1024, 32767, 32768,
                               64511, 64512, 65279, 65280, 65534, 65535};

TEST(Lut3D, StaticLookupStaysInsideItsTable)
{
    // table_a constant: any read outside it (table_b, tone, beyond) shows.
    Lut l(pxs_lut3d_create());
    // Interpolating equal entries gives the same value whatever the weights are, so the result can
    // differ from 4321 only if a read goes elsewhere.
    for (auto &e : l->table_a)
        e[0] = e[1] = e[2] = 4321;
    for (auto &e : l->table_b)
        e[0] = e[1] = e[2] = 1;
    for (uint16_t r : kEdges)
        for (uint16_t g : kEdges)
            for (uint16_t b : kEdges) {
                const Pixel out = apply1(l.get(), {{r, g, b, r}});
                ASSERT_EQ(4321, out.c[0]) << r << " " << g << " " << b;
                ASSERT_EQ(4321, out.c[1]);
                ASSERT_EQ(4321, out.c[2]);
                ASSERT_EQ(r, out.c[3]);
            }
    // Every value on one channel, the others at the top.
    for (int v = 0; v < 65536; v++)
        for (int c = 0; c < 3; c++) {
            Pixel in = {{65535, 65535, 65535, 0}};
            in.c[c] = uint16_t(v);
            ASSERT_EQ(4321, apply1(l.get(), in).c[c]) << v;
        }
}

TEST(Lut3D, DynamicLookupStaysInsideItsTables)
{
    // Input table entries at the extremes of I, P and T; the tone table at
    // its largest values; the output table constant.
    Lut l(pxs_lut3d_create());
    l->dynamic = 1;
    int i = 0;
    for (auto &e : l->table_a) {
        // The three indices are the base-14 digits of i, so any 2744 consecutive entries contain
        // every combination of edge values.
        e[0] = kEdges[i % 14];
        e[1] = kEdges[(i / 14) % 14];
        e[2] = kEdges[(i / 196) % 14];
        i++;
    }
    for (auto &e : l->table_b)
        e[0] = e[1] = e[2] = 2345;
    for (int toneset = 0; toneset < 3; toneset++) {
        // Three tone tables in turn: everything at maximum, everything zero, and a middle
        // intensity with a chroma factor of 1.0, which is 32768. The maximum nearly doubles
        // chroma, pushing P and T furthest out before table_b is indexed.
        for (auto &t : l->tone) {
            t[0] = toneset == 0 ? 65535 : toneset == 1 ? 0 : 40000;
            t[1] = toneset == 0 ? 65535 : toneset == 1 ? 0 : 32768;
        }
        for (uint16_t r : kEdges)
            for (uint16_t g : kEdges)
                for (uint16_t b : kEdges) {
                    const Pixel out = apply1(l.get(), {{r, g, b, g}});
                    ASSERT_EQ(2345, out.c[0]) << r << " " << g << " " << b;
                    ASSERT_EQ(2345, out.c[1]);
                    ASSERT_EQ(2345, out.c[2]);
                    ASSERT_EQ(g, out.c[3]);
                }
    }
}

TEST(Lut3D, DynamicIdentityTablesKeepTheColour)
{
    // Input table: (I, P, T) = grid position; tone: intensity to itself,
    // chroma factor 1.0; output table: (R, G, B) = (I, P, T) again. The
    // pixel comes back within interpolation rounding.
    Lut l(pxs_lut3d_create());
    l->dynamic = 1;
    // The clamp matters at the top point: 64 * 1024 is 65536 and would wrap to 0 in 16 bits.
    auto grid16 = [](int i, int step) { return uint16_t(std::min(i * step, 65535)); };
    for (int b = 0; b < N; b++)
        for (int g = 0; g < N; g++)
            for (int r = 0; r < N; r++) {
                uint16_t *e = entry_a(l.get(), r, g, b);
                e[0] = grid16(r, 1024);
                e[1] = grid16(g, 1024);
                e[2] = grid16(b, 1024);
            }
    for (int k = 0; k < PXS_LUT3D_TONE_SIZE; k++) {
        l->tone[k][0] = grid16(k, 256);
        l->tone[k][1] = 32768;
    }
    for (int t = 0; t < NC; t++)
        for (int p = 0; p < NC; p++)
            for (int n = 0; n < NI; n++) {
                // Intensity varies fastest in the output table and T slowest. Chroma points are
                // 512 apart and intensity points 1024.
                uint16_t *e = l->table_b[(t * NC + p) * NI + n];
                e[0] = grid16(n, 1024);
                e[1] = grid16(p, 512);
                e[2] = grid16(t, 512);
            }
    uint32_t x = 5;
    for (int i = 0; i < 5000; i++) {
        uint16_t v[3];
        for (uint16_t &c : v) {
            x = x * 1664525u + 1013904223u;
            // Stays below 64512, where the last input cell begins. The clamped top point makes
            // that cell rise by 1023 instead of 1024, so it is not an exact identity.
            c = uint16_t((x >> 16) % 64000);
        }
        const Pixel out = apply1(l.get(), {{v[0], v[1], v[2], 99}});
        for (int k = 0; k < 3; k++)
            ASSERT_NEAR(v[k], out.c[k], 4) << k << ": " << v[0] << " " << v[1] << " " << v[2];
        ASSERT_EQ(99, out.c[3]);
    }
}

TEST(Lut3D, ApplyWalksLinesByTheirStrides)
{
    Lut l = random_static_lut(3);
    // Source and destination padding differ, with strides of 64 and 80 bytes for 40 bytes of
    // pixels. Using one stride for both buffers would misplace every line after the first.
    constexpr int w = 5, h = 3, sstride = 8 * w + 24, dstride = 8 * w + 40;
    std::vector<uint8_t> src(sstride * h), dst(dstride * h, 0xcd);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = uint8_t(i * 37);
    pxs_lut3d_apply(l.get(), src.data(), sstride, dst.data(), dstride, w, h);
    for (int y = 0; y < h; y++) {
        for (int xx = 0; xx < w; xx++) {
            Pixel in;
            std::memcpy(in.c, &src[y * sstride + 8 * xx], 8);
            const Pixel want = apply1(l.get(), in);
            ASSERT_EQ(0, std::memcmp(want.c, &dst[y * dstride + 8 * xx], 8)) << y << " " << xx;
        }
        // Bytes 40 to 79 of each destination line must keep the 0xcd fill, so the lookup writes
        // pixels only.
        for (int k = 8 * w; k < dstride; k++)
            ASSERT_EQ(0xcd, dst[y * dstride + k]);
    }
    // Nothing happens without lines or width.
    std::vector<uint8_t> before = dst;
    // A zero or negative size has to return without touching dst, including the lines already
    // written.
    pxs_lut3d_apply(l.get(), src.data(), sstride, dst.data(), dstride, 0, h);
    pxs_lut3d_apply(l.get(), src.data(), sstride, dst.data(), dstride, w, 0);
    pxs_lut3d_apply(l.get(), src.data(), sstride, dst.data(), dstride, -1, h);
    EXPECT_EQ(before, dst);
}

// Turns a luminance into a 16-bit PQ code, rounded to nearest. PQ reaches 1.0 at 10000 cd/m^2,
// which gives 65535.
uint16_t pq16(float nits)
{
    return uint16_t(pxs_pq_encode(nits) * 65535.0f + 0.5f);
}

TEST(Lut3D, PqToSdrPerceptualBuild)
{
    Lut l(pxs_lut3d_create());
    const PXColorMapParams p =
        map_params(colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_SMPTE2084, 0, 4000),
                   colour_props(NXCOL_PRI_BT709, NXCOL_TRC_BT709, 0, 203), PXS_INTENT_PERCEPTUAL);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, pxs_lut3d_build(l.get(), NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64LE, &p));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The build time is only recorded in the test report and no limit is checked.
    RecordProperty("build_ms", int(ms));
    EXPECT_EQ(0, l->dynamic);
    const Pixel black = apply1(l.get(), {{0, 0, 0, 65535}});
    for (int k = 0; k < 3; k++)
        EXPECT_LT(black.c[k], 32) << k;
    EXPECT_EQ(65535, black.c[3]);
    const uint16_t s = pq16(4000);
    const Pixel peak = apply1(l.get(), {{s, s, s, 0}});
    // The curve flattens at the top, so the interpolation between grid
    // points falls short of it by a fraction of an 8-bit code.
    for (int k = 0; k < 3; k++)
        EXPECT_GT(peak.c[k], 65535 - 257) << k;
}

// PQ source with a 1000 cd/m^2 maximum, mapped to a 203 cd/m^2 BT.709 display. The scene peak is
// stored as the fraction peak / 1, and the tests below expect a non-zero one to select the dynamic
// form.
PXColorMapParams hdr10plus(int peak, int intent = PXS_INTENT_PERCEPTUAL)
{
    PXColorMapParams p =
        map_params(colour_props(NXCOL_PRI_BT2020, NXCOL_TRC_SMPTE2084, 0, 1000),
                   colour_props(NXCOL_PRI_BT709, NXCOL_TRC_BT709, 0, 203), intent);
    p.src.scene_peak = {peak, 1};
    return p;
}

TEST(Lut3D, SceneValuesOnlyMatterToTheDynamicForm)
{
    Lut l(pxs_lut3d_create());
    PXColorProps scene = hdr10plus(400).src;
    // A static object ignores scene values.
    PXColorMapParams p = hdr10plus(0, PXS_INTENT_SATURATION);
    // Replaces 0 / 1 with 0 / 0, so that the build sees no scene peak and stays static.
    p.src.scene_peak = {0, 0};
    ASSERT_EQ(0, pxs_lut3d_build(l.get(), NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64LE, &p));
    EXPECT_EQ(0, l->dynamic);
    // On a static object the call must leave both the stored parameters and the zeroed tone table
    // alone.
    pxs_lut3d_set_scene(l.get(), &scene);
    EXPECT_EQ(0, l->params.src.scene_peak.num);
    for (const auto &t : l->tone)
        ASSERT_EQ(0, t[0]);

    p = hdr10plus(1000);
    ASSERT_EQ(0, pxs_lut3d_build(l.get(), NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64LE, &p));
    EXPECT_EQ(1, l->dynamic);
    EXPECT_EQ(65534, l->tone[256][0]);
    uint16_t before[PXS_LUT3D_TONE_SIZE][2];
    std::memcpy(before, l->tone, sizeof(before));
    // A null scene keeps the current tone curve, compared here byte for byte with the copy taken
    // after the build.
    pxs_lut3d_set_scene(l.get(), nullptr);
    EXPECT_EQ(0, std::memcmp(before, l->tone, sizeof(before)));
    // A dimmer scene is stretched less: its peak reaches the display's peak
    // at a lower source intensity, so mid-tones come out brighter.
    pxs_lut3d_set_scene(l.get(), &scene);
    EXPECT_EQ(400, l->params.src.scene_peak.num);
    EXPECT_GT(l->tone[128][0], before[128][0]);
}

TEST(Lut3D, DynamicFormAgreesWithTheStaticForm)
{
    // With the scene peak at the display's peak and no average, the tone
    // curve is the static one: both forms give nearly the same light. (The
    // saturation intent keeps the build quick; the tables are the same.)
    Lut dyn(pxs_lut3d_create()), fixed(pxs_lut3d_create());
    PXColorMapParams p = hdr10plus(1000, PXS_INTENT_SATURATION);
    ASSERT_EQ(0, pxs_lut3d_build(dyn.get(), NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64LE, &p));
    // Without this check a build that fell back to the static form would compare two static tables
    // and pass.
    ASSERT_TRUE(dyn->dynamic);
    p.src.scene_peak = {0, 0};
    ASSERT_EQ(0, pxs_lut3d_build(fixed.get(), NX_PIX_FMT_RGBA64LE, NX_PIX_FMT_RGBA64LE, &p));
    // Compared as display light: near 0 the BT.709 signal is steep, and the
    // dynamic form interpolates its output in IPT.
    auto light = [](uint16_t v) { return std::pow(v / 65535.0, 2.4); };
    double worst = 0;
    for (int b = 0; b < 8; b++)
        for (int g = 0; g < 8; g++)
            for (int r = 0; r < 8; r++) {
                // Source signal up to the 1000 cd/m^2 peak.
                const uint16_t v[3] = {uint16_t(r * 6000 + 3000), uint16_t(g * 6000 + 3000),
                                       uint16_t(b * 6000 + 3000)};
                const Pixel a = apply1(dyn.get(), {{v[0], v[1], v[2], 5}});
                const Pixel s = apply1(fixed.get(), {{v[0], v[1], v[2], 5}});
                for (int k = 0; k < 3; k++)
                    worst = std::max(worst, std::abs(light(a.c[k]) - light(s.c[k])));
                ASSERT_EQ(5, a.c[3]);
            }
    RecordProperty("max_light_diff", std::to_string(worst));
    // The limit applies to the single worst channel over all 512 colours and is half a percent of
    // full light. The measured value is recorded first, so it appears in the report even when the
    // test passes.
    EXPECT_LE(worst, 0.005);
}

}  // namespace

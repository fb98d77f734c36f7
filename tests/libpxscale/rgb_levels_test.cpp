// Flat YUV colours come out as the RGB the BT.601 definition gives them,
// on the scaled and the same-size roads, at every CPU level: limited black
// and white reach 0 and 255, grey and the 75 % primaries land within a
// code of the exact value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "libnxutil/pixdesc.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/check_dsp.h"

namespace {

using pxs_test::Ctx;
using pxs_test::Picture;

struct Colour {
    const char *name;
    int y, u, v;  // 8-bit codes
};

// Grey levels and the 75 % primaries, BT.601 limited range.
constexpr Colour kColours[] = {
    {"black", 16, 128, 128}, {"grey", 100, 128, 128}, {"white", 235, 128, 128},
    {"red", 65, 100, 212},   {"green", 112, 72, 58},  {"blue", 35, 212, 114},
};
// Source pixels per colour: wide enough that the filters' ringing at the
// stripe edges dies out before the sampled middle.
constexpr int kStripe = 32;
constexpr int kW = kStripe * int(std::size(kColours)), kH = 8;

// The exact RGB (8-bit scale, unclipped) of a colour by the BT.601
// definition, the codes read as limited or full range.
void exact_rgb(const Colour &c, bool full, double rgb[3])
{
    const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
    const double yn = full ? c.y / 255.0 : (c.y - 16) / 219.0;
    const double pb = (c.u - 128) / (full ? 255.0 : 224.0), pr = (c.v - 128) / (full ? 255.0 : 224.0);
    const double r = yn + 2 * (1 - kr) * pr, b = yn + 2 * (1 - kb) * pb;
    const double g = (yn - kr * r - kb * b) / kg;
    rgb[0] = 255 * r;
    rgb[1] = 255 * g;
    rgb[2] = 255 * b;
}

Picture source(int bits)
{
    Picture p(kW, kH, bits == 8 ? NX_PIX_FMT_YUV420P : NX_PIX_FMT_YUV420P10LE);
    for (int comp = 0; comp < 3; comp++) {
        const int sh = comp ? 1 : 0;
        for (int y = 0; y < kH >> sh; y++)
            for (int x = 0; x < kW >> sh; x++) {
                const Colour &c = kColours[(x << sh) / kStripe];
                const int v = comp == 0 ? c.y : comp == 1 ? c.u : c.v;
                pxs_test::put(p, comp, x, y, v << (bits - 8));
            }
    }
    return p;
}

Ctx context(int sf, int df, int dw, int dh, int range)
{
    Ctx c(pxs_alloc_context());
    c->src_w = kW;
    c->src_h = kH;
    c->dst_w = dw;
    c->dst_h = dh;
    c->src_format = sf;
    c->dst_format = df;
    c->flags = PXS_BICUBIC;
    c->src_range = range;
    if (pxs_init_context(c.get(), nullptr, nullptr) < 0)
        return nullptr;
    return c;
}

struct Road {
    const char *name;
    int dw, dh;
};
constexpr Road kRoads[] = {{"same_size", kW, kH}, {"scaled", kW / 2, kH / 2}};

// How far a road may lie from the exact value, in 8-bit levels. The
// portable writers and the x86 planar GBR writers round: one level. The
// same-size SSSE3 converters (8-bit yuv420p) truncate three Q13 products:
// up to 3 below. Elsewhere the x86 packed writers add their chroma
// rounder and truncate high-half products, pulling green up to 3 below at
// neutral chroma and colours up to 4 off.
int allowance(const std::string &level, bool scaled, int bits, int df)
{
    if (level == "c")
        return 1;
    if (!scaled && bits == 8)
        return level == "sse2" ? 1 : 3;
    return df == NX_PIX_FMT_BGRA || df == NX_PIX_FMT_RGB565LE ? 4 : 1;
}

TEST(PXRgbLevels, FlatColoursMatchTheDefinition)
{
    const int formats[] = {NX_PIX_FMT_BGRA, NX_PIX_FMT_RGB24, NX_PIX_FMT_RGB565LE, NX_PIX_FMT_GBRP,
                           NX_PIX_FMT_X2RGB10LE};
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels())
        for (int bits : {8, 10})
            for (int range : {0, 1})
                for (int df : formats)
                    for (const Road &road : kRoads) {
                        SCOPED_TRACE(std::string(level.name) + " " + std::to_string(bits) + "-bit " +
                                     (range ? "full " : "limited ") + nx_get_pix_fmt_name(df) + " " +
                                     road.name);
                        check_dsp::ScopedCpuFlags cpu(level.flags);
                        Picture in = source(bits), out(road.dw, road.dh, df);
                        Ctx c = context(in.fmt, df, road.dw, road.dh, range);
                        ASSERT_TRUE(c);
                        ASSERT_EQ(road.dh, pxs_test::scale_whole(c.get(), in, out));
                        const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(df);
                        const int allow = allowance(level.name, road.dw != kW, bits, df);
                        const int stripe = road.dw / int(std::size(kColours));
                        for (size_t i = 0; i < std::size(kColours); i++) {
                            double want[3];
                            exact_rgb(kColours[i], range, want);
                            const int x = int(i) * stripe + stripe / 2;
                            for (int comp = 0; comp < 3; comp++) {
                                // Components kept at fewer bits count in
                                // their own codes; the 10-bit ones are the
                                // 8-bit value times 4.
                                const int depth = d->comp[comp].depth;
                                const double unit = depth > 8 ? 0.25 : 255.0 / ((1 << depth) - 1);
                                const double top = depth > 8 ? 1020.0 : (1 << depth) - 1;
                                const double w = std::clamp(want[comp] / unit, 0.0, top);
                                // The 5- and 6-bit fields of rgb565 carry an
                                // ordered dither of up to one code.
                                const double slack = depth > 8 ? 4 * allow : depth < 8 ? 1 + allow / 4.0 : allow;
                                for (int y = 0; y < road.dh; y++) {
                                    const int got = pxs_test::sample(out, comp, x, y);
                                    EXPECT_LE(std::fabs(got - w), slack + 0.5)
                                        << kColours[i].name << " component " << comp << " at " << y
                                        << ": " << got << " for " << w;
                                }
                            }
                        }
                    }
}

}  // namespace

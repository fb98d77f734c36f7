// The x86 fast-bilinear scalers against a model of their arithmetic (7-bit
// left weights, lines in splits that restart the phase, the right-edge
// repair), and whole pictures against the portable road.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "libpxscale/x86/scale_x86.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/check_dsp.h"
#include "tests/support/log_capture.h"

namespace {

void setup_fast(PXScaler *c, int)
{
    *c = PXScaler{};
    c->src_format = c->dst_format = NX_PIX_FMT_YUV420P;
    c->src_component_bits = c->dst_component_bits = 8;
    c->flags = PXS_FAST_BILINEAR;
    c->can_use_generated_code = 1;
    c->hscale_fast_luma = pxs_hscale_fast_bilinear_luma;
    c->hscale_fast_chroma = pxs_hscale_fast_bilinear_chroma;
    pxs_init_x86(c);
}

// The increment the front end gives these scalers.
int xinc_of(int src_w, int dst_w)
{
    return int(((int64_t(src_w) << 16) + dst_w / 2) / dst_w) + 20;
}

// Output i of split s: left * w + right * (128 - w) at the split's own
// phase; then outputs whose position reaches the last sample take it.
std::vector<int16_t> model(const std::vector<uint8_t> &src, int dst_w, int xinc, int splits)
{
    const int src_w = int(src.size()), n = dst_w / splits;
    std::vector<uint8_t> padded(src);
    padded.resize(src.size() + 64, 0);
    std::vector<int16_t> out(static_cast<size_t>(dst_w));
    const int64_t advance = (int64_t(n) * xinc) >> 16;
    for (int s = 0; s < splits; s++)
        for (int i = 0; i < n; i++) {
            const int64_t p = int64_t(i) * xinc;
            const size_t q = size_t(s * advance + (p >> 16));
            const int w = int((65535 - (p & 65535)) >> 9);
            out[size_t(s * n + i)] = int16_t(padded[q] * w + padded[q + 1] * (128 - w));
        }
    for (int i = dst_w - 1; i >= 0 && ((int64_t(i) * xinc) >> 16) >= src_w - 1; i--)
        out[size_t(i)] = int16_t(src[size_t(src_w - 1)] * 128);
    return out;
}

struct Size {
    int src_w, dst_w;
};

// 128 outputs as 8 luma splits of 16 and 4 chroma splits of 16 at half
// width; equal widths; ratios whose splits drop a fraction.
const Size kSizes[] = {{64, 128}, {64, 64}, {48, 160}, {80, 96}, {16, 32}, {176, 1024}};

using Tables = std::unique_ptr<PXScaler, void (*)(PXScaler *)>;

Tables tables_for(int dst_w, int xinc, int chr_dst_w, int chr_xinc)
{
    Tables c(pxs_alloc_context(), [](PXScaler *p) { pxs_free_context(&p); });
    c->dst_w = dst_w;
    c->lum_xinc = xinc;
    c->chr_dst_w = chr_dst_w;
    c->chr_xinc = chr_xinc;
    EXPECT_EQ(0, pxs_init_fast_bilinear_tables(c.get()));
    return c;
}

std::vector<uint8_t> random_line(check_dsp::Rng &rng, int n)
{
    std::vector<uint8_t> l(static_cast<size_t>(n));
    rng.fill(l.data(), l.size());
    return l;
}

TEST(PXScaleX86FastBilinear, LumaFollowsTheSplitsAndTheRightEdge)
{
    check_dsp::Rng rng;
    const int checked = check_dsp::check_slot<PXScaler>(
        "hscale_fast_luma", setup_fast, &PXScaler::hscale_fast_luma, {0},
        [&](auto, auto fn, const check_dsp::Case &) {
            for (const Size &s : kSizes) {
                SCOPED_TRACE(std::to_string(s.src_w) + " -> " + std::to_string(s.dst_w));
                const int xinc = xinc_of(s.src_w, s.dst_w);
                Tables t = tables_for(s.dst_w, xinc, s.dst_w / 2, xinc);
                // Exactly the line: a read past it shows under the address
                // sanitizer.
                const std::vector<uint8_t> src = random_line(rng, s.src_w);
                check_dsp::Plane<int16_t> got(s.dst_w);
                fn(t.get(), got.data(), s.dst_w, src.data(), s.src_w, xinc);
                const std::vector<int16_t> want = model(src, s.dst_w, xinc, 8);
                EXPECT_TRUE(check_dsp::same(want.data(), got.data(), want.size()));
                EXPECT_TRUE(got.guards_intact());
                EXPECT_EQ(src.back() * 128, got.data()[s.dst_w - 1]);
            }
        });
    EXPECT_EQ(1, checked);
}

TEST(PXScaleX86FastBilinear, ChromaFollowsTheSplitsAndTheRightEdge)
{
    check_dsp::Rng rng;
    const int checked = check_dsp::check_slot<PXScaler>(
        "hscale_fast_chroma", setup_fast, &PXScaler::hscale_fast_chroma, {0},
        [&](auto, auto fn, const check_dsp::Case &) {
            for (const Size &s : kSizes) {
                SCOPED_TRACE(std::to_string(s.src_w) + " -> " + std::to_string(s.dst_w));
                const int sw = s.src_w / 2, dw = s.dst_w / 2;
                const int xinc = xinc_of(sw, dw);
                Tables t = tables_for(s.dst_w, xinc_of(s.src_w, s.dst_w), dw, xinc);
                const std::vector<uint8_t> u = random_line(rng, sw), v = random_line(rng, sw);
                check_dsp::Plane<int16_t> gu(dw), gv(dw);
                fn(t.get(), gu.data(), gv.data(), dw, u.data(), v.data(), sw, xinc);
                const std::vector<int16_t> wu = model(u, dw, xinc, 4), wv = model(v, dw, xinc, 4);
                EXPECT_TRUE(check_dsp::same(wu.data(), gu.data(), wu.size()));
                EXPECT_TRUE(check_dsp::same(wv.data(), gv.data(), wv.size()));
                EXPECT_TRUE(gu.guards_intact());
                EXPECT_TRUE(gv.guards_intact());
                EXPECT_EQ(u.back() * 128, gu.data()[dw - 1]);
                EXPECT_EQ(v.back() * 128, gv.data()[dw - 1]);
            }
        });
    EXPECT_EQ(1, checked);
}

// ---------------------------------------------------------- whole pictures

struct PictureCase {
    NXPixelFormat src, dst;
    int sw, sh, dw, dh;
    bool armed;  // whether the x86 road runs the table loop
};

pxs_test::Picture scale_at(int cpu, const PictureCase &k, pxs_test::Picture &src, int threads,
                           int *armed = nullptr)
{
    check_dsp::ScopedCpuFlags force(cpu);
    pxs_test::Ctx c(pxs_alloc_context());
    pxs_test::Picture out(k.dw, k.dh, k.dst);
    c->src_w = k.sw;
    c->src_h = k.sh;
    c->src_format = k.src;
    c->dst_w = k.dw;
    c->dst_h = k.dh;
    c->dst_format = k.dst;
    c->flags = PXS_FAST_BILINEAR;
    c->threads = threads;
    EXPECT_EQ(0, pxs_init_context(c.get(), nullptr, nullptr));
    if (armed)
        *armed = c->hscale_fast_luma == pxs_hscale_fast_bilinear_luma_mmxext;
    EXPECT_EQ(k.dh, pxs_test::scale_whole(c.get(), src, out));
    return out;
}

int max_difference(pxs_test::Picture &a, pxs_test::Picture &b)
{
    int worst = 0;
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(a.fmt);
    for (int comp = 0; comp < d->nb_components; comp++) {
        const int sh = comp == 1 || comp == 2 ? d->log2_chroma_h : 0;
        const int sw = comp == 1 || comp == 2 ? d->log2_chroma_w : 0;
        for (int y = 0; y < -((-a.h) >> sh); y++)
            for (int x = 0; x < -((-a.w) >> sw); x++)
                worst = std::max(worst, std::abs(pxs_test::sample(a, comp, x, y) -
                                                 pxs_test::sample(b, comp, x, y)));
    }
    return worst;
}

// The x86 road interpolates with the left weight 127 - f where the
// portable one gives the right sample f of 128 (a 1/128 shift of phase),
// restarts the phase at each split and runs 20/65536 of a sample faster:
// a few codes on a sharp pattern. Where the table loop does not apply, the
// general scalers run with the two-tap filter instead (checked elsewhere).
TEST(PXScaleX86FastBilinear, WholePicturesNearThePortableRoad)
{
    const PictureCase cases[] = {
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 64, 48, 128, 96, true},
        {NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUVA420P, 176, 144, 352, 288, true},
        {NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY, 160, 40, 160, 80, true},
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 64, 48, 120, 96, false},  // width not 32k
        {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 128, 48, 64, 96, false},  // shrinks
        {NX_PIX_FMT_YUV410P, NX_PIX_FMT_YUV410P, 64, 48, 160, 96, false},  // chroma split of 10
    };
    for (const PictureCase &k : cases) {
        SCOPED_TRACE(std::string(nx_get_pix_fmt_name(k.src)) + " " + std::to_string(k.sw) + " -> " +
                     std::to_string(k.dw));
        pxs_test::Picture src(k.sw, k.sh, k.src);
        src.fill(5);
        pxs_test::Picture want = scale_at(NX_CPU_FLAG_MMX, k, src, 1);
        int armed = 0;
        pxs_test::Picture got = scale_at(nx_get_cpu_flags(), k, src, 1, &armed);
        EXPECT_EQ(k.armed, armed != 0);
        if (k.armed) {
            EXPECT_LE(max_difference(want, got), 4);
        }
        // Slice threads drive contexts of their own: eight give the same.
        pxs_test::Picture eight = scale_at(nx_get_cpu_flags(), k, src, 8);
        EXPECT_TRUE(got == eight);
    }
}

// With print_info, a width that only misses the multiple of 32 says why
// the x86 scalers stay out.
TEST(PXScaleX86FastBilinear, WidthNotMultipleOf32IsNamed)
{
    for (const int dw : {120, 128}) {
        LogCapture log;
        pxs_test::Ctx c(pxs_get_context(64, 48, NX_PIX_FMT_YUV420P, dw, 96, NX_PIX_FMT_YUV420P,
                                        PXS_FAST_BILINEAR | PXS_PRINT_INFO, nullptr, nullptr,
                                        nullptr));
        ASSERT_TRUE(c);
        EXPECT_EQ(dw == 120, log.contains("output width is not a multiple of 32 -> no MMXEXT scaler\n"));
        EXPECT_EQ(dw == 128, c->can_use_generated_code != 0);
    }
}

}  // namespace

// The overlay's x86 row functions beside the scalar straight blend, at
// every CPU level this machine has, and the rules that install them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "libnxfilter/overlay.h"
#include "libnxutil/cpu.h"
#include "tests/libnxfilter/multi_input_util.h"
#include "tests/support/check_dsp.h"

namespace {

// Divides by 255 and rounds to nearest without a division. For the blend sums used here, 0 to 255
// * 255 = 65025, the product stays well inside an int. For example 127 gives 255 * 257 >> 16 = 0,
// 128 gives 256 * 257 >> 16 = 1, and 65025 gives 255.
int D(int v)
{
    return ((v + 128) * 257) >> 16;
}

// Installs the row functions for a main of main_fmt under `format` into a
// fresh context, with the CPU flags of the level.
struct Install {
    KROverlayContext s{};
    NXFilterLink main{}, top{};
    // links and, once the constructor has run, ctx hold pointers to members of this same object,
    // so a copied Install would still refer to the one it was copied from.
    NXFilterLink *links[2] = {&main, &top};
    NXFilterContext ctx{};
    Install(int format, int main_fmt, int flags, bool main_alpha = false, int main_mode = 0, int top_mode = 0)
    {
        ctx.priv = &s;
        ctx.inputs = links;
        ctx.nb_inputs = 2;
        s.format = format;
        s.main_has_alpha = main_alpha;
        main.format = main_fmt;
        main.alpha_mode = main_mode;
        top.alpha_mode = top_mode;
        // force lives until the constructor body ends, so it covers the init call below. The
        // formats and alpha modes have to be stored before that call, because the choice of rows
        // depends on them.
        check_dsp::ScopedCpuFlags force(flags);
        kr_overlay_init_x86(&ctx);
    }
};

// The rows one installation gives: full, h2 and hv2, when this CPU has them.
struct Rows {
    KROverlayRowFn full = nullptr, h2 = nullptr, hv2 = nullptr;
};

// Each Install is a temporary that dies at the end of its statement, so the function pointer is
// copied out of it at once. The full row is taken from plane 0 of 4:4:4. The halved rows come from
// plane 1, where 4:2:2 has half the alpha's width and 4:2:0 half its width and height.
Rows rows_at(int flags)
{
    Rows r;
    r.full = Install(KR_OVERLAY_FORMAT_YUV444, NX_PIX_FMT_YUV444P, flags).s.blend_row[0];
    r.h2 = Install(KR_OVERLAY_FORMAT_YUV422, NX_PIX_FMT_YUV422P, flags).s.blend_row[1];
    r.hv2 = Install(KR_OVERLAY_FORMAT_YUV420, NX_PIX_FMT_YUV420P, flags).s.blend_row[1];
    return r;
}

// The scalar straight blend of one row with alpha per the row kind.
void scalar_row(int kind, uint8_t *d, const uint8_t *s, const uint8_t *a, ptrdiff_t als, int n)
{
    for (int i = 0; i < n; i++) {
        int al = a[i];
        // The pair's floored mean is averaged once more with its first alpha, so the first weighs
        // about three times as much as the second: (200, 100) gives (150 + 200) >> 1 = 175. Kind 2
        // takes the floored mean of a 2x2 block, with als leading to the second alpha row.
        if (kind == 1)
            al = (((a[2 * i] + a[2 * i + 1]) >> 1) + a[2 * i]) >> 1;
        else if (kind == 2)
            al = (a[2 * i] + a[2 * i + 1] + a[als + 2 * i] + a[als + 2 * i + 1]) >> 2;
        d[i] = static_cast<uint8_t>(D(d[i] * (255 - al) + s[i] * al));
    }
}

// A row function blends d in place and returns how many pixels it did. The scalar model then runs
// over just that many pixels of a copy, so the comparison covers the values and also that the
// pixels after them kept their old contents.
TEST(OverlayRows, EqualTheScalarBlend)
{
    check_dsp::Rng rng;
    int checked = 0;
    std::vector<KROverlayRowFn> seen;
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        const Rows r = rows_at(level.flags);
        const KROverlayRowFn fns[3] = {r.full, r.h2, r.hv2};
        for (int kind = 0; kind < 3; kind++) {
            // Each member once, at the first level that installs it.
            if (!fns[kind] || std::find(seen.begin(), seen.end(), fns[kind]) != seen.end())
                continue;
            seen.push_back(fns[kind]);
            SCOPED_TRACE(std::string(level.name) + " kind " + std::to_string(kind));
            checked++;
            for (int count : {1, 7, 8, 9, 15, 16, 17, 33, 64, 255, 256, 257}) {
                // The halved kinds read two alpha samples per output pixel. Two alpha rows are
                // allocated for each kind, since kind 2 also reads the row one stride further on.
                const int alpha_w = kind ? 2 * count : count;
                check_dsp::Plane<uint8_t> d(count), want(count), s(count), a(alpha_w, 2);
                d.fill_random(rng);
                s.fill_random(rng);
                a.fill_random(rng);
                // Every alpha value appears in the long rows.
                if (count >= 256)
                    for (int i = 0; i < alpha_w; i++)
                        a.at(i, 0) = a.at(i, 1) = static_cast<uint8_t>(i);
                // The copy has to be taken before the call, which overwrites d.
                want.copy_from(d);
                const int n = fns[kind](d.data(), nullptr, s.data(), a.data(), count, a.stride());
                // Pixels are done in groups of 8. The halved kinds also leave at least the last
                // pixel to the caller: a count of 8 gives 0, 9 gives 8 and 257 gives 256, while
                // the full kind does all 8 of 8.
                const int expect_n = kind ? (count - 1 < 8 ? 0 : (count - 1) / 8 * 8) : count / 8 * 8;
                EXPECT_EQ(n, expect_n) << "count " << count;
                scalar_row(kind, want.data(), s.data(), a.data(), a.stride(), n);
                EXPECT_TRUE(check_dsp::same(want, d)) << "count " << count;
            }
        }
    }
    if (nx_get_cpu_flags() & NX_CPU_FLAG_SSE4) {
        // Three means one distinct function per kind over all the levels. A further variant for a
        // higher level would pass the seen check, be tested too and raise this number.
        EXPECT_EQ(checked, 3);
    }
}

TEST(OverlayRows, EveryAlphaEveryValue)
{
    const Rows r = rows_at(nx_get_cpu_flags());
    if (!r.full)
        GTEST_SKIP() << "no SSE4.1";
    // d and s over a grid of values, every a from 0 to 255.
    for (int a = 0; a < 256; a++)
        for (int d0 = 0; d0 < 256; d0 += 8) {
            uint8_t d[256], s[256], al[256], want[256];
            for (int i = 0; i < 256; i++) {
                // Together with the steps of d0 this takes d through each value from 0 to 255.
                // Since s is i itself, d and s share their low three bits: d0 = 16 and i = 10 pair
                // d = 18 with s = 10. So 8192 of the 65536 value pairs are tried for each alpha.
                d[i] = static_cast<uint8_t>(d0 + (i & 7));
                s[i] = static_cast<uint8_t>(i);
                al[i] = static_cast<uint8_t>(a);
                want[i] = static_cast<uint8_t>(D(d[i] * (255 - a) + s[i] * a));
            }
            // 256 is a multiple of 8, so the whole row is done and the full 256 bytes can be
            // compared. The full kind uses one alpha per pixel from a single row, so the stride
            // can be 0.
            ASSERT_EQ(r.full(d, nullptr, s, al, 256, 0), 256);
            ASSERT_EQ(memcmp(d, want, 256), 0) << "a " << a << " d from " << d0;
        }
}

TEST(OverlayRows, CountsAndPairs)
{
    const Rows r = rows_at(nx_get_cpu_flags());
    if (!r.full)
        GTEST_SKIP() << "no SSE4.1";
    uint8_t d[64] = {}, s[64] = {}, a[2 * 64 * 2] = {};
    const struct {
        KROverlayRowFn fn;
        int count, want;
    } cases[] = {{r.full, 7, 0}, {r.full, 8, 8}, {r.full, 15, 8}, {r.full, 16, 16},
                 {r.h2, 8, 0}, {r.h2, 9, 8}, {r.h2, 17, 16}, {r.hv2, 8, 0}, {r.hv2, 9, 8}, {r.hv2, 17, 16}};
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(d, nullptr, s, a, c.count, 64), c.want) << c.count;

    // h2: alpha pairs (1, 0) and (3, 2) give 0 and 2; with d = 0 and
    // s = 255 the stored value is the alpha.
    for (int i = 0; i < 9; i++) {
        s[i] = 255;
        d[i] = 0;
        // Even pixels get the pair (1, 0), which ends as (0 + 1) >> 1 = 0, and odd ones (3, 2),
        // which ends as (2 + 3) >> 1 = 2. A pair mean that rounded up would give 1 and 3 instead.
        a[2 * i] = i & 1 ? 3 : 1;
        a[2 * i + 1] = i & 1 ? 2 : 0;
    }
    // Nine pixels are needed to get eight done, because this kind leaves the last one over.
    ASSERT_EQ(r.h2(d, nullptr, s, a, 9, 0), 8);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], 2);
}

TEST(OverlayRows, InstallationRules)
{
    int sse4 = 0;
    // Takes the first level that includes SSE4, so the table below is checked with the least flags
    // that can install rows.
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels())
        if (!sse4 && (level.flags & NX_CPU_FLAG_SSE4))
            sse4 = level.flags;
    if (!sse4)
        GTEST_SKIP() << "no SSE4.1";
    // Rows are expected for the 8-bit planar cases with two straight inputs and no main alpha. A
    // full-range, semi-planar, 10-bit or packed main, an alpha plane in the main, or premultiplied
    // alpha on either input each leaves blend_row empty.
    const struct {
        int format, main_fmt;
        bool main_alpha;
        int main_mode, top_mode;
        bool installed;
    } cases[] = {
        {KR_OVERLAY_FORMAT_YUV420, NX_PIX_FMT_YUV420P, false, 0, 0, true},
        {KR_OVERLAY_FORMAT_YUV420, NX_PIX_FMT_YUVJ420P, false, 0, 0, false},
        {KR_OVERLAY_FORMAT_YUV420, NX_PIX_FMT_NV12, false, 0, 0, false},
        {KR_OVERLAY_FORMAT_YUV420, NX_PIX_FMT_YUVA420P, true, 0, 0, false},
        {KR_OVERLAY_FORMAT_YUV420, NX_PIX_FMT_YUV420P, false, 0, NX_ALPHA_MODE_PREMULTIPLIED, false},
        {KR_OVERLAY_FORMAT_YUV420, NX_PIX_FMT_YUV420P, false, NX_ALPHA_MODE_PREMULTIPLIED, 0, false},
        {KR_OVERLAY_FORMAT_YUV422, NX_PIX_FMT_YUV422P, false, 0, 0, true},
        {KR_OVERLAY_FORMAT_GBRP, NX_PIX_FMT_GBRP, false, 0, 0, true},
        {KR_OVERLAY_FORMAT_YUV420P10, NX_PIX_FMT_YUV420P10LE, false, 0, 0, false},
        {KR_OVERLAY_FORMAT_RGB, NX_PIX_FMT_RGB24, false, 0, 0, false},
        {KR_OVERLAY_FORMAT_AUTO, NX_PIX_FMT_GBRAP, true, 0, 0, false},
    };
    for (const auto &c : cases) {
        const Install in(c.format, c.main_fmt, sse4, c.main_alpha, c.main_mode, c.top_mode);
        EXPECT_EQ(in.s.blend_row[0] != nullptr, c.installed) << c.format << " " << c.main_fmt;
        // The same case with no CPU flags has to stay empty, even where the installation above
        // succeeds.
        const Install none(c.format, c.main_fmt, 0, c.main_alpha, c.main_mode, c.top_mode);
        EXPECT_EQ(none.s.blend_row[0], nullptr);
    }
}

// Whole frames through the filter with and without the row functions.
TEST(OverlayRows, FilterOutputIsTheSameWithRows)
{
    const struct {
        const char *args;
        int main_fmt, top_fmt;
    } cases[] = {
        {"x=6:y=4", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P},
        {"x=-10:y=-6", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUVA420P},
        {"format=yuv422:x=2:y=3", NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUVA422P},
        {"format=yuv444:x=51:y=1", NX_PIX_FMT_YUV444P, NX_PIX_FMT_YUVA444P},
        {"format=gbrp:x=-3:y=30", NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRAP},
    };
    for (const auto &c : cases)
        for (const auto &[tw, th] : {std::pair{37, 29}, std::pair{40, 30}, std::pair{9, 5}}) {
            // The odd size makes the last chroma column and row of the subsampled formats cover a
            // single luma column and row. The positions clip the overlay at different edges: at
            // x=51 an overlay 37 wide ends at 88, past 67, and at x=-10 one 9 wide ends at -1 and
            // is not visible.
            const Picture main = random_picture(67, 41, c.main_fmt, 1);
            const Picture top = random_picture(tw, th, c.top_fmt, 2);
            Picture out[2];
            for (int with_rows = 0; with_rows < 2; with_rows++) {
                // Pass 0 runs with no CPU flags and pass 1 with those of the last level. force is
                // declared before the graph and so outlives it, which keeps configuration and
                // blending under the same flags.
                check_dsp::ScopedCpuFlags force(with_rows ? check_dsp::cpu_levels().back().flags : 0);
                MultiGraph g("overlay", c.args,
                             {src_args(main.w, main.h, nx_get_pix_fmt_name(main.fmt), "1/25"),
                              src_args(top.w, top.h, nx_get_pix_fmt_name(top.fmt), "1/25")},
                             "threads=3");
                ASSERT_EQ(g.config(), 0) << c.args;
                g.push(0, main, 0);
                g.push(1, top, 0);
                ASSERT_EQ(g.get(&out[with_rows]), 0) << c.args;
            }
            EXPECT_TRUE(out[0] == out[1]) << c.args << " overlay " << tw << "x" << th;
        }
}

} // namespace

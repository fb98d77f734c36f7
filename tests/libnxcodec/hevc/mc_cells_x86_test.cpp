// Every cell of the ten HEVC motion-compensation arrays beside its portable
// twin, through the kernel check harness: each member the x86 set-up
// installs at a CPU level (adapters, bi kernels, weighted adapters, AVX-512
// put) at depths 8, 9, 10 and 12, on every fraction pair, heights 1, 64 and
// random ones, random weights (and edge ones), the destination 2 bytes off
// alignment and guard samples around it. The 8-tap hv block at (2, 2) also runs on the
// extreme pattern whose value before weighting exceeds int16.
//
// KORVID_HEVC_MC_ROUNDS=N sets the blocks per cell (default 49: every
// chroma fraction pair once); the weighted cells were also run with 10000,
// the others with 2000.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/x86/mc_adapt_template.h"
#include "libnxcodec/hevc/x86/mc_x86.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

using check_dsp::Rng;

constexpr int kWidths[10] = {2, 4, 6, 8, 12, 16, 24, 32, 48, 64};
constexpr int kSrcPitch = 64 + 48, kSrcRows = 64 + 16;  // samples

int rounds()
{
    const char *env = std::getenv("KORVID_HEVC_MC_ROUNDS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 49;
}

// One block: a source plane, src2, a destination with guards, the call's
// scalars.
struct Block {
    int depth, w, h;
    bool chroma;
    intptr_t mx, my;
    int denom, w0, w1, o0, o1;
    std::vector<uint8_t> src_bytes;
    std::vector<int16_t> src2;
};

const uint8_t *src_at(const Block &b)
{
    return b.src_bytes.data() + (8 * kSrcPitch + 8) * (b.depth > 8 ? 2 : 1);
}

// Random samples, or the hv value at its largest (smallest) on the rows
// and columns 0, 8, 16, ... of the block: the samples under the tap pairs
// whose signs agree at the depth's maximum (at 0), the others at 0 (at the
// maximum). For the 8-tap (2, 2) pair this is the pattern whose value
// exceeds int16; for the others it is the edge of the range in which the
// weighted members take the value as 16 bits.
enum class Pattern { Random, Largest, Smallest };

int tap_sign(bool chroma, intptr_t frac, int k)
{
    const int c = chroma ? kr_hevc_chroma_filters[frac][k] : kr_hevc_luma_filters[frac][k];
    return (c > 0) - (c < 0);
}

void fill_source(Block &b, Rng &rng, Pattern pat)
{
    const int bps = b.depth > 8 ? 2 : 1, max = (1 << b.depth) - 1;
    const int taps = b.chroma ? 4 : 8, before = taps / 2 - 1;
    b.src_bytes.assign(size_t(kSrcPitch) * kSrcRows * bps, 0);
    for (int y = 0; y < kSrcRows; y++)
        for (int x = 0; x < kSrcPitch; x++) {
            int v = rng.range(0, max);
            if (pat != Pattern::Random) {
                const int ry = ((y - 8 + before) % taps + taps) % taps;
                const int rx = ((x - 8 + before) % taps + taps) % taps;
                const bool agree =
                    tap_sign(b.chroma, b.my, ry) * tap_sign(b.chroma, b.mx, rx) > 0;
                v = agree == (pat == Pattern::Largest) ? max : 0;
            }
            uint8_t *p = b.src_bytes.data() + (size_t(y) * kSrcPitch + x) * bps;
            p[0] = uint8_t(v);
            if (bps == 2)
                p[1] = uint8_t(v >> 8);
        }
}

// Calls f on the block into out (a buffer whose first sample sits 2 bytes
// in; put: rows of 64 int16).
template <typename F>
void call(F f, const Block &b, std::vector<uint8_t> &out)
{
    const int bps = b.depth > 8 ? 2 : 1;
    const ptrdiff_t ds = (64 + 8) * bps, ss = kSrcPitch * bps;
    uint8_t *d = out.data() + 2;
    const uint8_t *s = src_at(b);
    if constexpr (std::is_same_v<F, KRHEVCPutFunc>) {
        // The intermediate is int16 rows of 64: aligned as the decoder has it.
        f(reinterpret_cast<int16_t *>(out.data() + 64), s, ss, b.h, b.mx, b.my, b.w);
    } else if constexpr (std::is_same_v<F, KRHEVCUniFunc>) {
        f(d, ds, s, ss, b.h, b.mx, b.my, b.w);
    } else if constexpr (std::is_same_v<F, KRHEVCUniWFunc>) {
        f(d, ds, s, ss, b.h, b.denom, b.w1, b.o1, b.mx, b.my, b.w);
    } else if constexpr (std::is_same_v<F, KRHEVCBiFunc>) {
        f(d, ds, s, ss, b.src2.data(), b.h, b.mx, b.my, b.w);
    } else {
        f(d, ds, s, ss, b.src2.data(), b.h, b.denom, b.w0, b.w1, b.o0, b.o1, b.mx, b.my, b.w);
    }
}

// Runs ref and fn on n blocks of the cell; returns false at the first
// difference (reported when report is set). With patterns, every other hv
// block takes the largest or the smallest value pattern.
template <typename F>
bool twins(F ref, F fn, bool chroma, int w, int cy, int cx, int depth, Rng &rng, int n,
           bool report = true, bool patterns = false)
{
    const int fracs = chroma ? 7 : 3;
    Block b{};
    b.depth = depth;
    b.w = w;
    b.chroma = chroma;
    std::vector<uint8_t> want(size_t(72) * 2 * 66 + 256), got(want.size());
    for (int r = 0; r < n; r++) {
        // Every fraction pair in turn, the heights 1 and 64 among random
        // ones, and the extreme pattern on every eighth luma hv (2, 2).
        const int pair = r % (fracs * fracs);
        b.mx = cx ? 1 + pair % fracs : 0;
        b.my = cy ? 1 + pair / fracs : 0;
        b.h = r % 5 == 0 ? 1 : r % 5 == 1 ? 64 : rng.range(1, 64);
        const bool extreme = !chroma && b.mx == 2 && b.my == 2 && r % 8 < 4;
        Pattern pat = extreme ? Pattern::Largest : Pattern::Random;
        if (patterns && cx && cy && r % 2)
            pat = r % 4 == 1 ? Pattern::Largest : Pattern::Smallest;
        fill_source(b, rng, pat);
        b.src2.assign(64 * 64, 0);
        rng.fill(b.src2.data(), b.src2.size(), 15);
        if (extreme)
            for (auto &v : b.src2)
                v = 16383;
        b.denom = rng.range(0, 7);
        b.w0 = rng.range(-128, 255);
        b.w1 = rng.range(-128, 255);
        b.o0 = rng.range(-128, 127);
        b.o1 = rng.range(-128, 127);
        if (r % 7 == 0) {  // unit weights, no offsets
            b.w0 = b.w1 = 1 << b.denom;
            b.o0 = b.o1 = 0;
        }
        if (r % 11 == 3) {
            // Weights and offsets on both sides of where the uni members
            // switch to the one-multiply form (weight * 2^(15 - s) and the
            // scaled offset within int16), and the extreme offsets.
            constexpr int kEdgeW[] = {-128, -4, -3, 3, 4, 127, 255};
            constexpr int kEdgeO[] = {-32768, -2048, 2047, 32767};
            b.denom = rng.range(0, 1);
            b.w0 = kEdgeW[rng.range(0, 6)];
            b.w1 = kEdgeW[rng.range(0, 6)];
            b.o0 = kEdgeO[rng.range(0, 3)];
            b.o1 = kEdgeO[rng.range(0, 3)];
        }
        for (size_t i = 0; i < want.size(); i++)
            want[i] = got[i] = uint8_t(rng.u32());
        call(ref, b, want);
        call(fn, b, got);
        if (want != got) {
            if (report) {
                size_t i = 0;
                while (want[i] == got[i])
                    i++;
                ADD_FAILURE() << "width " << w << " cell " << cy << cx << " mx " << b.mx << " my "
                              << b.my << " height " << b.h << " denom " << b.denom << " w "
                              << b.w0 << "," << b.w1 << " o " << b.o0 << "," << b.o1
                              << (extreme ? " extreme" : "")
                              << (pat == Pattern::Largest    ? " largest"
                                  : pat == Pattern::Smallest ? " smallest"
                                                             : "")
                              << ": first difference at byte "
                              << i;
            }
            return false;
        }
    }
    return true;
}

void setup(KRHEVCDSPFuncs *t, int depth)
{
    kr_hevc_dsp_setup(t, depth);
}

template <typename F>
void check_array(const char *name, F (KRHEVCDSPFuncs::*array)[10][2][2], bool chroma, Rng &rng)
{
    const int n = rounds();
    for (int wi = 0; wi < 10; wi++)
        for (int cell = 0; cell < 4; cell++) {
            const int cy = cell >> 1, cx = cell & 1;
            const std::string slot = std::string(name) + "[" + std::to_string(wi) + "][" +
                                     std::to_string(cy) + "][" + std::to_string(cx) + "]";
            check_dsp::check_slot<KRHEVCDSPFuncs>(
                slot, setup, [&](const KRHEVCDSPFuncs &t) { return (t.*array)[wi][cy][cx]; },
                {8, 9, 10, 12}, [&](F ref, F fn, const check_dsp::Case &c) {
                    twins(ref, fn, chroma, kWidths[wi], cy, cx, c.depth, rng, n);
                });
        }
}

TEST(HEVCMcCellsX86, PutAndUni)
{
    Rng rng;
    check_array("qpel_put", &KRHEVCDSPFuncs::qpel_put, false, rng);
    check_array("epel_put", &KRHEVCDSPFuncs::epel_put, true, rng);
    check_array("qpel_uni", &KRHEVCDSPFuncs::qpel_uni, false, rng);
    check_array("epel_uni", &KRHEVCDSPFuncs::epel_uni, true, rng);
}

TEST(HEVCMcCellsX86, Bi)
{
    Rng rng;
    check_array("qpel_bi", &KRHEVCDSPFuncs::qpel_bi, false, rng);
    check_array("epel_bi", &KRHEVCDSPFuncs::epel_bi, true, rng);
}

TEST(HEVCMcCellsX86, Weighted)
{
    Rng rng;
    check_array("qpel_uni_w", &KRHEVCDSPFuncs::qpel_uni_w, false, rng);
    check_array("epel_uni_w", &KRHEVCDSPFuncs::epel_uni_w, true, rng);
    check_array("qpel_bi_w", &KRHEVCDSPFuncs::qpel_bi_w, false, rng);
    check_array("epel_bi_w", &KRHEVCDSPFuncs::epel_bi_w, true, rng);
}

// The weighted hv cells on the sample patterns that drive the value before
// weighting to its largest and smallest: the members weight it as 16 bits
// wherever it fits, at every depth.
TEST(HEVCMcCellsX86, WeightedHvAtTheEdgesOfTheRange)
{
    Rng rng;
    auto hv = [&](const char *name, auto array, bool chroma) {
        using F = std::remove_reference_t<decltype((KRHEVCDSPFuncs{}.*array)[0][0][0])>;
        for (int wi = 0; wi < 10; wi++)
            check_dsp::check_slot<KRHEVCDSPFuncs>(
                std::string(name) + "[" + std::to_string(wi) + "][1][1]", setup,
                [&](const KRHEVCDSPFuncs &t) { return (t.*array)[wi][1][1]; }, {8, 10, 12},
                [&](F ref, F fn, const check_dsp::Case &c) {
                    twins(ref, fn, chroma, kWidths[wi], 1, 1, c.depth, rng, 4 * 49, true, true);
                });
    };
    hv("qpel_uni_w", &KRHEVCDSPFuncs::qpel_uni_w, false);
    hv("epel_uni_w", &KRHEVCDSPFuncs::epel_uni_w, true);
    hv("qpel_bi_w", &KRHEVCDSPFuncs::qpel_bi_w, false);
    hv("epel_bi_w", &KRHEVCDSPFuncs::epel_bi_w, true);
}

// Above depth 8 the bi members weight in a form scaled by 2^(D + 1 - denom)
// while the scaled weights fit int16 and no scaled sum can leave int32, and
// fall back elsewhere: weights on both sides of the first bound, offsets
// on both sides of the second (with the largest weights only offsets that
// cancel fit), on the largest and smallest values and src2 at both ends.
TEST(HEVCMcCellsX86, BiWeightedAroundTheScaledFormBounds)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE4))
        GTEST_SKIP() << "no SSE4.1";
    constexpr std::pair<int, int> kOffsets[] = {{0, 0},       {1, 0},         {-1, 0},
                                                {127, 127},   {-128, -128},   {2047, 2047},
                                                {32767, 32767}, {-32768, -32768}};
    Rng rng;
    std::vector<uint8_t> want(size_t(72) * 2 * 66 + 256), got(want.size());
    for (int depth : {10, 12}) {
        KRHEVCDSPFuncs p{}, s{};
        {
            check_dsp::ScopedCpuFlags force(0);
            kr_hevc_dsp_setup(&p, depth);
        }
        kr_hevc_dsp_setup(&s, depth);
        for (int cell : {1, 3})
            for (int chroma : {0, 1})
                for (Pattern pat : {Pattern::Largest, Pattern::Smallest}) {
                    Block b{};
                    b.depth = depth;
                    b.w = 8;
                    b.h = 9;
                    b.chroma = chroma;
                    b.mx = 1;
                    b.my = cell == 3 ? 1 : 0;
                    fill_source(b, rng, pat);
                    b.src2.assign(64 * 64, pat == Pattern::Largest ? 16383 : -16384);
                    const auto array =
                        chroma ? &KRHEVCDSPFuncs::epel_bi_w : &KRHEVCDSPFuncs::qpel_bi_w;
                    const KRHEVCBiWFunc ref = (p.*array)[3][cell >> 1][1];
                    const KRHEVCBiWFunc fn = (s.*array)[3][cell >> 1][1];
                    for (b.denom = 0; b.denom < 8; b.denom++) {
                        const int edge = 32767 >> (depth + 1 - b.denom);
                        std::vector<int> ws = {edge, edge + 1, -edge, -edge - 1, edge / 2, 255,
                                               -128};
                        std::erase_if(ws, [](int w) { return w < -128 || w > 255; });
                        for (int w0 : ws)
                            for (int w1 : ws)
                                for (auto [o0, o1] : kOffsets) {
                                    b.w0 = w0;
                                    b.w1 = w1;
                                    b.o0 = o0;
                                    b.o1 = o1;
                                    std::fill(want.begin(), want.end(), uint8_t(0x5a));
                                    got = want;
                                    call(ref, b, want);
                                    call(fn, b, got);
                                    ASSERT_EQ(want, got)
                                        << "depth " << depth << " cell " << cell << " chroma "
                                        << chroma << " denom " << b.denom << " w " << w0 << ","
                                        << w1 << " o " << b.o0 << "," << b.o1;
                                }
                    }
                }
    }
}

// ------------------------------------------------------------ strip layouts

struct LayoutCase {
    int level, fam, w, d;
    std::vector<int> strips;  // widths, left to right
};

void expect_layout(const HevcLayout &l, const LayoutCase &c)
{
    std::vector<int> got(l.f, l.f + l.n);
    EXPECT_EQ(got, c.strips) << "level " << c.level << " family " << c.fam << " width " << c.w
                             << " depth " << c.d;
    for (int i = 0, col = 0; i < l.n; col += l.f[i], i++)
        EXPECT_EQ(l.col[i], col);
}

TEST(HEVCMcCellsX86, StripLayouts)
{
    const LayoutCase cases[] = {
        {kALevel_sse4, kAFam_qpel_hv, 12, 8, {8, 4}},
        {kALevel_sse4, kAFam_epel_hv, 12, 8, {8, 4}},
        {kALevel_sse4, kAFam_qpel_h, 12, 8, {12}},
        {kALevel_sse4, kAFam_pixels, 12, 8, {12}},
        {kALevel_sse4, kAFam_epel_v, 12, 10, {4, 4, 4}},
        {kALevel_sse4, kAFam_qpel_hv, 12, 12, {4, 4, 4}},
        {kALevel_sse4, kAFam_qpel_hv, 16, 8, {8, 8}},
        {kALevel_sse4, kAFam_epel_hv, 16, 8, {16}},
        {kALevel_sse4, kAFam_qpel_h, 24, 8, {8, 8, 8}},
        {kALevel_sse4, kAFam_epel_h, 48, 8, {16, 16, 16}},
        {kALevel_sse4, kAFam_qpel_hv, 64, 8, {8, 8, 8, 8, 8, 8, 8, 8}},
        {kALevel_sse4, kAFam_pixels, 32, 10, {8, 8, 8, 8}},
        {kALevel_avx2, kAFam_qpel_v, 48, 8, {32, 16}},
        {kALevel_avx2, kAFam_epel_hv, 64, 8, {32, 32}},
        {kALevel_avx2, kAFam_qpel_hv, 24, 10, {16, 8}},
        {kALevel_avx2, kAFam_pixels, 64, 10, {16, 16, 16, 16}},
    };
    for (const LayoutCase &c : cases)
        expect_layout(hevc_layout(c.level, c.fam, c.w, c.d), c);
    // Weighted strips (filter and weighting in one pass): up to 16 columns
    // at depth 8, 8 above, the remainder last.
    const LayoutCase weighted[] = {
        {kALevel_sse4, kAFam_epel_hv, 6, 8, {6}},     {kALevel_sse4, kAFam_qpel_hv, 12, 8, {12}},
        {kALevel_sse4, kAFam_qpel_h, 24, 8, {16, 8}}, {kALevel_sse4, kAFam_pixels, 64, 8, {16, 16, 16, 16}},
        {kALevel_sse4, kAFam_epel_v, 12, 10, {8, 4}}, {kALevel_sse4, kAFam_qpel_hv, 24, 12, {8, 8, 8}},
    };
    for (const LayoutCase &c : weighted)
        expect_layout(hevc_layout_weighted(c.fam, c.w, c.d), c);
}

// ------------------------------------------------------------ planted faults

// A 16-wide bi adapter whose second strip reads src2 from column 0.
void bi16_src2_not_advanced(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss,
                            const int16_t *src2, int h, intptr_t mx, intptr_t my, int width)
{
    kr_hevc_qpel_bi_h8_8_sse4(dst, ds, src, ss, src2, h, mx, my, width);
    kr_hevc_qpel_bi_h8_8_sse4(dst + 8, ds, src + 8, ss, src2, h, mx, my, width);
}

// A 12-wide weighted uni member that weights columns 8..11 with the offset
// doubled (kept within the legal offset range, which the portable member
// asserts).
KRHEVCUniWFunc g_uni_w12;
void uni_w12_wrong_offset(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int h,
                          int denom, int wx, int ox, intptr_t mx, intptr_t my, int width)
{
    g_uni_w12(dst, ds, src, ss, h, denom, wx, ox, mx, my, width);
    KRHEVCDSPFuncs p{};
    {
        check_dsp::ScopedCpuFlags force(0);
        kr_hevc_dsp_setup(&p, 8);
    }
    p.epel_uni_w[2][0][1](dst + 8, ds, src + 8, ss, h, denom, wx, std::clamp(ox * 2, -32768, 32767), mx,
                         my, 4);
}

TEST(HEVCMcCellsX86, PlantedFaultsFail)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE4))
        GTEST_SKIP() << "no SSE4.1";
    Rng rng;
    KRHEVCDSPFuncs p{}, s{};
    {
        check_dsp::ScopedCpuFlags force(0);
        kr_hevc_dsp_setup(&p, 8);
    }
    {
        check_dsp::ScopedCpuFlags force(NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 |
                                      NX_CPU_FLAG_SSSE3 | NX_CPU_FLAG_SSE4);
        kr_hevc_dsp_setup(&s, 8);
    }
    EXPECT_FALSE(twins<KRHEVCBiFunc>(p.qpel_bi[5][0][1], bi16_src2_not_advanced, false, 16, 0, 1,
                                     8, rng, 64, false));
    g_uni_w12 = s.epel_uni_w[4][0][1];
    EXPECT_FALSE(twins<KRHEVCUniWFunc>(p.epel_uni_w[4][0][1], uni_w12_wrong_offset, true, 12, 0,
                                       1, 8, rng, 64, false));
    // A member of the neighbouring cell.
    EXPECT_FALSE(twins<KRHEVCPutFunc>(p.qpel_put[7][1][0], s.qpel_put[7][1][1], false, 32, 1, 0,
                                      8, rng, 64, false));
    // And the members they stand for pass.
    EXPECT_TRUE(twins<KRHEVCBiFunc>(p.qpel_bi[5][0][1], s.qpel_bi[5][0][1], false, 16, 0, 1, 8,
                                    rng, 64));
    EXPECT_TRUE(twins<KRHEVCUniWFunc>(p.epel_uni_w[4][0][1], s.epel_uni_w[4][0][1], true, 12, 0,
                                      1, 8, rng, 64));
}

}  // namespace

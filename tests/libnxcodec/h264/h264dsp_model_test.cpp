// Every slot of the three H.264 DSP tables at every depth against a
// per-sample model of the standard's equations (64-bit arithmetic), on
// random samples, on 0 / maximum samples and with negative strides. The
// planes are sized exactly to what each kernel may read.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "libnxcodec/h264/h264chroma.h"
#include "libnxcodec/h264/h264dsp.h"
#include "libnxcodec/h264/h264pred.h"
#include "tests/libnxcodec/h264/h264dsp_planes.h"
#include "tests/support/check_dsp.h"

namespace {

// Picks the function table a case exercises. Slot numbers restart in each table, so a slot means
// something only together with this value: slot 8 is a deblocking filter under DSP but a 4x4
// predictor under Pred. The value also feeds the random seed, so reordering the enumerators
// changes the test data.
enum class Table { Chroma, DSP, Pred };

// Cases come from all_cases. The checkers decode slot by arithmetic (masks, offsets, parity), so
// renumbering slots means changing all_cases, checker_for and the checker concerned together.
struct Case {
    Table table;
    int slot;
    int depth;
    int idc;  // chroma format idc, for the slots that depend on it
};

struct Variant {
    Fill fill;
    bool bottom_up;
};

// One generator runs through these entries in order within a case, so adding or moving an entry
// changes the random data that the later ones receive.
constexpr Variant kVariants[] = {
    {Fill::Uniform, false}, {Fill::Uniform, true}, {Fill::Extremes, false},
    {Fill::Extremes, true}, {Fill::Smooth, false}, {Fill::Smooth, true},
};
// Some checkers pin special inputs to the first rounds (check_chroma_mc uses rounds 0, 1 and 2),
// so a value below 3 would drop those inputs.
constexpr int kRounds = 8;  // random parameter sets per variant

// The empty initialisers leave the pointers null until a set-up function fills them. For a Chroma
// case, dsp and pred stay that way.
struct Tables {
    KRH264ChromaFuncs chroma{};
    KRH264DSPFuncs dsp{};
    KRH264PredFuncs pred{};
};

Tables make_tables(const Case &c)
{
    Tables t;
    kr_h264chroma_setup(&t.chroma, c.depth);
    // Chroma cases run at depth 16 too, while all_cases lists the other two tables up to depth 14,
    // so those tables are set up just for the cases that use them.
    if (c.table != Table::Chroma) {
        kr_h264dsp_setup(&t.dsp, c.depth, c.idc);
        // The portable predictors: the planes here hold only the samples a
        // mode's equations use, and the x86 members may load every
        // available top-right sample (their footprint is checked beside
        // their portable twins in the x86 predictor test).
        check_dsp::ScopedCpuFlags portable(0);
        // The flag override above is declared after the chroma and DSP set-up, so those two calls
        // run without it. Moving it to the top of the function would restrict the DSP and chroma
        // members under test as well.
        kr_h264_pred_setup(&t.pred, NX_CODEC_ID_H264, c.depth, c.idc);
    }
    return t;
}

// ---------------------------------------------------------------- chroma MC

// ITU-T H.264 8.4.2.2.2, with the average of the second prediction.
void check_chroma_mc(const Case &c, const Tables &t, std::mt19937 &rng, Variant v)
{
    // The low two bits of the slot give the width and slots from 4 on select averaging: slot 6 has
    // 6 & 3 = 2, so the width is 8 >> 2 = 2 and the avg table is used.
    const int w = 8 >> (c.slot & 3);
    const bool avg = c.slot >= 4;
    const KRH264ChromaMCFunc f = avg ? t.chroma.chroma_mc_avg[c.slot & 3] : t.chroma.chroma_mc_put[c.slot & 3];
    for (int round = 0; round < kRounds; round++) {
        // Rounds 0 and 1 pin both fractions to 0 and then 7, so the plain copy and the largest
        // offsets are covered whatever the generator yields. Later rounds draw 0 to 7
        // independently for x and y.
        const int fx = round < 2 ? 7 * round : int(rng() % 8);
        const int fy = round < 2 ? 7 * round : int(rng() % 8);
        // Round 2 uses the odd height 3; the other rounds use 2, 4 or 8.
        const int h = round == 2 ? 3 : 2 << (rng() % 3);
        // The source needs one more column or row only where a fraction is
        // non-zero; dst shares the stride, so it has the same width.
        const int cols = w + (fx ? 1 : 0);
        SamplePlane src(c.depth, 0, 0, cols, h + (fy ? 1 : 0), v.bottom_up);
        SamplePlane dst(c.depth, 0, 0, cols, h, v.bottom_up);
        src.fill(rng, v.fill);
        dst.fill(rng, v.fill);
        // The expected plane starts as a copy of dst. The averaging form reads its old samples
        // from it, and the final comparison covers the whole plane, not just the samples the model
        // sets.
        SamplePlane want = dst;
        // The four weights add up to 64, which the + 32 and >> 6 below divide out with rounding.
        // With fx = 2 and fy = 4 they are 24, 8, 24 and 8.
        const int64_t wa = (8 - fx) * (8 - fy), wb = fx * (8 - fy), wc = (8 - fx) * fy, wd = fx * fy;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int64_t p = wa * src.get(x, y) + 32;
                // A zero weight must skip the read, not multiply it by zero: with fx = 0 the
                // source has no column x + 1 at the right edge. wd is non-zero only when both
                // fractions are, so its diagonal sample then exists.
                if (wb)
                    p += wb * src.get(x + 1, y);
                if (wc)
                    p += wc * src.get(x, y + 1);
                if (wd)
                    p += wd * src.get(x + 1, y + 1);
                p >>= 6;
                // Averaging rounds up after the interpolation has been rounded: an old sample of
                // 10 and a prediction of 13 give (10 + 13 + 1) >> 1 = 12.
                want.set(x, y, avg ? (want.get(x, y) + p + 1) >> 1 : p);
            }
        // The kernel takes a single stride for both planes, so this has to hold before the call.
        ASSERT_EQ(src.stride(), dst.stride());
        f(dst.origin(), src.origin(), dst.stride(), h, fx, fy);
        ASSERT_TRUE(dst == want) << "x " << fx << " y " << fy << " h " << h;
    }
}

// ---------------------------------------------------------------- weighting

// ITU-T H.264 8.4.2.3.2 (explicit weighting, one and two references).
void check_weight(const Case &c, const Tables &t, std::mt19937 &rng, Variant v)
{
    // Slots 0 to 3 are the one-reference form at widths 16, 8, 4 and 2, and slots 4 to 7 the
    // two-reference form at the same widths.
    const int w = 16 >> (c.slot & 3);
    const bool bi = c.slot >= 4;
    for (int round = 0; round < kRounds; round++) {
        // Round 0 passes height 0. The planes still get one row through std::max, and as the model
        // loop does not run, the kernel is expected to leave that row untouched.
        const int h = round == 0 ? 0 : int(rand_in(rng, 1, 16));
        const int logwd = int(rng() % 8);
        const int w0 = int(rand_in(rng, -128, 127)), w1 = int(rand_in(rng, -128, 127));
        const int o0 = int(rand_in(rng, -128, 127)), o1 = int(rand_in(rng, -128, 127));
        // Offsets are given on the 8-bit scale and multiplied up to the sample depth: an offset of
        // 5 at depth 10 becomes 5 * 4 = 20.
        const int64_t scale = int64_t(1) << (c.depth - 8);
        SamplePlane dst(c.depth, 0, 0, w, std::max(h, 1), v.bottom_up);
        SamplePlane src(c.depth, 0, 0, w, std::max(h, 1), v.bottom_up);
        dst.fill(rng, v.fill);
        src.fill(rng, v.fill);
        SamplePlane want = dst;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // dst holds the first prediction and also receives the result. The one-reference
                // form works in place and ignores s1.
                const int64_t s0 = dst.get(x, y), s1 = src.get(x, y);
                // There are three forms because with logwd = 0 the one-reference rounding term
                // would need a shift by -1, so that case uses neither rounding nor shift.
                int64_t r;
                // For samples 100 and 50, both weights 32 and logwd 5, the first part is (3200 +
                // 1600 + 32) >> 6 = 75. At depth 8, offsets adding up to 3 contribute (3 + 1) >> 1
                // = 2, for a result of 77.
                if (bi)
                    r = ((s0 * w0 + s1 * w1 + (int64_t(1) << logwd)) >> (logwd + 1)) +
                        ((o0 * scale + o1 * scale + 1) >> 1);
                else if (logwd >= 1)
                    r = ((s0 * w0 + (int64_t(1) << (logwd - 1))) >> logwd) + o0 * scale;
                else
                    r = s0 * w0 + o0 * scale;
                want.set(x, y, clip_sample(r, dst.max()));
            }
        // The two-reference kernel receives the sum of the offsets, so halving and rounding it is
        // the kernel's part. The one-reference call needs no mask, since its slot is below 4 here.
        if (bi)
            t.dsp.biweight_pixels[c.slot & 3](dst.origin(), src.origin(), dst.stride(), h, logwd, w0, w1, o0 + o1);
        else
            t.dsp.weight_pixels[c.slot](dst.origin(), dst.stride(), h, logwd, w0, o0);
        ASSERT_TRUE(dst == want) << "h " << h << " logwd " << logwd << " w " << w0 << "," << w1
                                 << " o " << o0 << "," << o1;
    }
}

// ---------------------------------------------------------------- deblocking

struct DeblockShape {
    // vertical describes the edge, not the filter direction: across a vertical edge the p and q
    // samples lie side by side in one row.
    bool luma, intra, vertical;
    int lines;
};

// Valid for slots 8 to 19, with 19 handled by the default. Only vertical chroma edges depend on
// idc, because 4:2:2 chroma is twice as high as 4:2:0 but just as wide. The third entry of each
// vertical group covers half the lines.
DeblockShape deblock_shape(int slot, int idc)
{
    const int chroma_lines = idc > 1 ? 16 : 8;
    switch (slot) {
    case 8: return {true, false, false, 16};
    case 9: return {true, false, true, 16};
    case 10: return {true, false, true, 8};
    case 11: return {true, true, false, 16};
    case 12: return {true, true, true, 16};
    case 13: return {true, true, true, 8};
    case 14: return {false, false, false, 8};
    case 15: return {false, false, true, chroma_lines};
    case 16: return {false, false, true, chroma_lines / 2};
    case 17: return {false, true, false, 8};
    case 18: return {false, true, true, chroma_lines};
    default: return {false, true, true, chroma_lines / 2};
    }
}

// ITU-T H.264 8.7.2.3 and 8.7.2.4 on one line of samples p[0..3], q[0..3].
void model_deblock_line(const DeblockShape &s, int depth, int max, int64_t p[4], int64_t q[4],
                        int alpha8, int beta8, int tc_entry)
{
    const int64_t scale = int64_t(1) << (depth - 8);
    // The thresholds arrive on the 8-bit scale: alpha8 = 20 at depth 10 is compared as 80.
    const int64_t alpha = alpha8 * scale, beta = beta8 * scale;
    auto abs64 = [](int64_t a) { return a < 0 ? -a : a; };
    auto clip3 = [](int64_t lo, int64_t hi, int64_t a) { return a < lo ? lo : a > hi ? hi : a; };
    // The comparisons are strict, so a threshold of zero leaves the line alone whatever the
    // samples are. Round 0 of check_deblock uses that with alpha 0.
    if (!(abs64(p[0] - q[0]) < alpha && abs64(p[1] - p[0]) < beta && abs64(q[1] - q[0]) < beta))
        return;
    // The formulas below use unfiltered samples, so they are copied before p and q are
    // overwritten.
    const int64_t p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3];
    const int64_t q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    // For chroma, p[2], p[3], q[2] and q[3] hold kPoison, so ap and aq are meaningless there.
    // Every use of them below is reached only when s.luma is set; new code must keep that guard.
    const int64_t ap = abs64(p2 - p0), aq = abs64(q2 - q0);
    if (!s.intra) {
        int64_t tc0, tc;
        if (s.luma) {
            tc0 = tc_entry * scale;
            // Each smooth side widens the limit by one, unscaled: an entry of 4 at depth 8 with
            // both ap and aq below beta gives tc = 6.
            tc = tc0 + (ap < beta) + (aq < beta);
        } else {
            tc0 = (tc_entry - 1) * scale;  // the entry carries the table value + 1
            tc = tc0 + 1;
        }
        // With p1, p0, q0, q1 = 98, 100, 108, 110 the sum is 32 - 12 + 4 = 24 and the step is 3.
        // With tc = 2 it is clipped to 2, which gives p0 = 102 and q0 = 106.
        const int64_t delta = clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
        p[0] = clip_sample(p0 + delta, max);
        q[0] = clip_sample(q0 - delta, max);
        // The limit here is tc0, not the widened tc. No sample clamp is needed: unclipped, the
        // result would be the rounded-down mean of p2 and the p0/q0 average, and the clip only
        // shortens the move towards it.
        if (s.luma && ap < beta)
            p[1] = p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 * 2)) >> 1);
        if (s.luma && aq < beta)
            q[1] = q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 * 2)) >> 1);
        return;
    }
    // alpha is already scaled but the 2 is not: with alpha 40 at depth 8, steps below 12 qualify.
    // The two sides are then decided separately, so one can change three samples while the other
    // changes one. Chroma takes the one-sample form.
    const bool strong = abs64(p0 - q0) < ((alpha >> 2) + 2);
    if (s.luma && ap < beta && strong) {
        p[0] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3;
        p[1] = (p2 + p1 + p0 + q0 + 2) >> 2;
        p[2] = (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3;
    } else {
        p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
    }
    if (s.luma && aq < beta && strong) {
        q[0] = (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3;
        q[1] = (p0 + q0 + q1 + q2 + 2) >> 2;
        q[2] = (2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3;
    } else {
        q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
    }
}

void check_deblock(const Case &c, const Tables &t, std::mt19937 &rng, Variant v)
{
    const DeblockShape s = deblock_shape(c.slot, c.idc);
    const int depth_across = s.luma ? 4 : 2;  // samples read on each side
    for (int round = 0; round < kRounds; round++) {
        const int alpha = round == 0 ? 0 : int(rand_in(rng, 0, 255));
        const int beta = int(rand_in(rng, 0, 18));
        // Entries start at -1 so that both skip rules below are met: negative entries for luma,
        // and -1 or 0 for chroma.
        int8_t tc0[4];
        for (int8_t &e : tc0)
            e = int8_t(rand_in(rng, -1, s.luma ? 25 : 26));
        // The edge lies between coordinates -1 and 0, so origin() addresses q0 of the first line,
        // which is what the kernels are given.
        SamplePlane plane = s.vertical ? SamplePlane(c.depth, -depth_across, 0, depth_across, s.lines, v.bottom_up)
                                       : SamplePlane(c.depth, 0, -depth_across, s.lines, depth_across, v.bottom_up);
        plane.fill(rng, v.fill);
        // The model reads plane and writes want. Plane stays unfiltered until the kernel runs on
        // it further down.
        SamplePlane want = plane;
        for (int line = 0; line < s.lines; line++) {
            auto pos = [&](int k) {  // k < 0: p side
                return s.vertical ? std::pair<int, int>(k, line) : std::pair<int, int>(line, k);
            };
            int64_t p[4], q[4];
            for (int k = 0; k < 4; k++) {
                const auto [px, py] = pos(-1 - k);
                const auto [qx, qy] = pos(k);
                // Chroma planes hold two samples on each side, so the outer two are filled with
                // kPoison instead of being read from outside the plane.
                p[k] = k < depth_across ? plane.get(px, py) : kPoison;
                q[k] = k < depth_across ? plane.get(qx, qy) : kPoison;
            }
            const int entry = tc0[line / (s.lines / 4)];
            // A luma entry of 0 still filters, since smooth sides can raise tc to 1 or 2. A chroma
            // entry carries the table value plus one, so there 0 already means no filtering. Intra
            // edges ignore the entries.
            if (!s.intra && (s.luma ? entry < 0 : entry <= 0))
                continue;
            model_deblock_line(s, c.depth, plane.max(), p, q, alpha, beta, entry);
            for (int k = 0; k < depth_across; k++) {
                const auto [px, py] = pos(-1 - k);
                const auto [qx, qy] = pos(k);
                want.set(px, py, p[k]);
                want.set(qx, qy, q[k]);
            }
        }
        // Both arrays are indexed by slot - 8. The null entries keep the positions of the other
        // kind, so an entry must not be removed without adjusting the index.
        const KRH264DeblockFunc normal[] = {
            t.dsp.deblock_luma_horizontal_edge, t.dsp.deblock_luma_vertical_edge,
            t.dsp.deblock_luma_vertical_edge_mbaff, nullptr, nullptr, nullptr,
            t.dsp.deblock_chroma_horizontal_edge, t.dsp.deblock_chroma_vertical_edge,
            t.dsp.deblock_chroma_vertical_edge_mbaff};
        const KRH264DeblockIntraFunc intra[] = {
            nullptr, nullptr, nullptr,
            t.dsp.deblock_luma_intra_horizontal_edge, t.dsp.deblock_luma_intra_vertical_edge,
            t.dsp.deblock_luma_intra_vertical_edge_mbaff, nullptr, nullptr, nullptr,
            t.dsp.deblock_chroma_intra_horizontal_edge, t.dsp.deblock_chroma_intra_vertical_edge,
            t.dsp.deblock_chroma_intra_vertical_edge_mbaff};
        if (s.intra)
            intra[c.slot - 8](plane.origin(), plane.stride(), alpha, beta);
        else
            normal[c.slot - 8](plane.origin(), plane.stride(), alpha, beta, tc0);
        ASSERT_TRUE(plane == want) << "alpha " << alpha << " beta " << beta << " tc0 " << int(tc0[0]) << ","
                                   << int(tc0[1]) << "," << int(tc0[2]) << "," << int(tc0[3]);
    }
}

// ---------------------------------------------------------------- transforms

// ITU-T H.264 8.5.12 (4x4) and 8.5.13 (8x8): rows (horizontal) first, then
// columns, then (x + 32) >> 6; coefficient (u, v) at n * u + v.
std::vector<int64_t> model_idct(const CoefArray &coefs, int base, int n)
{
    auto idct1d = [n](const int64_t *a, int64_t *out) {
        if (n == 4) {
            // For a lone a[0] the four outputs all equal a[0], which is why a DC-only block can
            // take the shortcut in model_dc.
            const int64_t e0 = a[0] + a[2], e1 = a[0] - a[2];
            const int64_t e2 = (a[1] >> 1) - a[3], e3 = a[1] + (a[3] >> 1);
            out[0] = e0 + e3;
            out[1] = e1 + e2;
            out[2] = e1 - e2;
            out[3] = e0 - e3;
            return;
        }
        // Factors of one half are shifts on single coefficients, and the rounding down is part of
        // the result. For a[7] = 3, -a[7] - (a[7] >> 1) is -4, while (-3 * a[7]) >> 1 would be -5,
        // so the terms must not be merged.
        const int64_t e0 = a[0] + a[4], e1 = -a[3] + a[5] - a[7] - (a[7] >> 1);
        const int64_t e2 = a[0] - a[4], e3 = a[1] + a[7] - a[3] - (a[3] >> 1);
        const int64_t e4 = (a[2] >> 1) - a[6], e5 = -a[1] + a[7] + a[5] + (a[5] >> 1);
        const int64_t e6 = a[2] + (a[6] >> 1), e7 = a[3] + a[5] + a[1] + (a[1] >> 1);
        const int64_t f0 = e0 + e6, f1 = e1 + (e7 >> 2), f2 = e2 + e4, f3 = e3 + (e5 >> 2);
        const int64_t f4 = e2 - e4, f5 = (e3 >> 2) - e5, f6 = e0 - e6, f7 = e7 - (e1 >> 2);
        out[0] = f0 + f7;
        out[1] = f2 + f5;
        out[2] = f4 + f3;
        out[3] = f6 + f1;
        out[4] = f6 - f1;
        out[5] = f4 - f3;
        out[6] = f2 - f5;
        out[7] = f0 - f7;
    };
    std::vector<int64_t> mid(n * n), res(n * n);  // mid[n * x + v], res[n * y + x]
    int64_t in[8], out[8];
    // Horizontal frequencies are n apart in memory, so the first pass gathers with stride n: for n
    // = 4, coefficient (2, 1) is at index 9. The passes cannot be swapped freely, because the
    // halvings round in between.
    for (int v = 0; v < n; v++) {
        for (int u = 0; u < n; u++)
            in[u] = coefs.get(base + n * u + v);
        idct1d(in, out);
        for (int x = 0; x < n; x++)
            mid[n * x + v] = out[x];
    }
    // mid keeps the n vertical frequencies of column x together, so they can be passed on without
    // a copy. Rounding by 64 happens once, here: a lone DC of 64 becomes (64 + 32) >> 6 = 1 in
    // every sample.
    for (int x = 0; x < n; x++) {
        idct1d(&mid[n * x], out);
        for (int y = 0; y < n; y++)
            res[n * y + x] = (out[y] + 32) >> 6;
    }
    return res;
}

// bx and by count samples, not blocks. The clamp is applied to the sum of prediction and residual,
// while the residual itself is not limited.
void model_add_block(SamplePlane &plane, int bx, int by, int n, const std::vector<int64_t> &res)
{
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            plane.set(bx + x, by + y, clip_sample(plane.get(bx + x, by + y) + res[n * y + x], plane.max()));
}

// Clearing the block is part of the contract being tested, as the callers compare the coefficient
// arrays too. The transform has to be evaluated before the loop zeroes its input.
void model_full(SamplePlane &plane, CoefArray &coefs, int bx, int by, int base, int n)
{
    model_add_block(plane, bx, by, n, model_idct(coefs, base, n));
    for (int i = 0; i < n * n; i++)
        coefs.set(base + i, 0);
}

// Only the DC is used and cleared; other coefficients in the block are neither read nor changed.
// That difference from model_full is what lets check_block_loop see which path a kernel took.
void model_dc(SamplePlane &plane, CoefArray &coefs, int bx, int by, int base, int n)
{
    const std::vector<int64_t> res(n * n, (coefs.get(base) + 32) >> 6);
    model_add_block(plane, bx, by, n, res);
    coefs.set(base, 0);
}

// Random coefficients a conforming stream could carry at this depth: the
// passes stay inside the coefficient width.
void fill_coefs(CoefArray &coefs, std::mt19937 &rng, int depth, int first, int count, int n)
{
    // The bound grows with the depth: 4x4 coefficients reach 2000 at depth 8 and 8000 at depth 10.
    // The 8x8 bound is half of that, as its passes add up more terms.
    const int64_t range = (n == 4 ? 2000 : 1000) << (depth - 8);
    // About half of the calls are sparse, and in those roughly three in four coefficients are
    // zero.
    const bool sparse = rng() & 1;
    for (int i = first; i < first + count; i++)
        coefs.set(i, sparse && rng() % 4 ? 0 : rand_in(rng, -range, range));
}

void check_transform(const Case &c, const Tables &t, std::mt19937 &rng, Variant v)
{
    // Slots 21 and 22 are the full 4x4 and 8x8 transforms, and 23 and 24 their DC forms, in the
    // order of the array below, which is indexed by slot - 21.
    const int n = c.slot == 21 || c.slot == 23 ? 4 : 8;
    const bool dc = c.slot >= 23;
    const KRH264TransformFunc f[] = {t.dsp.transform4x4_add, t.dsp.transform8x8_add,
                                     t.dsp.transform4x4_dc_add, t.dsp.transform8x8_dc_add};
    for (int round = 0; round < kRounds; round++) {
        SamplePlane plane(c.depth, 0, 0, n, n, v.bottom_up);
        plane.fill(rng, v.fill);
        CoefArray coefs(c.depth, n * n);
        // The DC slots are given blocks whose other coefficients are zero
        // (a member may run the full transform on them).
        fill_coefs(coefs, rng, c.depth, 0, dc ? 1 : n * n, n);
        SamplePlane want = plane;
        CoefArray want_coefs = coefs;
        if (dc)
            model_dc(want, want_coefs, 0, 0, 0, n);
        else
            model_full(want, want_coefs, 0, 0, 0, n);
        f[c.slot - 21](plane.origin(), coefs.data(), int(plane.stride()));
        ASSERT_TRUE(plane == want);
        ASSERT_TRUE(coefs == want_coefs);
    }
}

// Block (bx, by) of luma block i in units of 4 samples, from its count position.
int luma_bx(int i) { return (kr_h264_scan8[i] - kr_h264_scan8[0]) & 7; }
// Count positions are laid out in rows of eight, so the distance from block 0 splits into a column
// and a row: a distance of 11 is column 3, row 1.
int luma_by(int i) { return (kr_h264_scan8[i] - kr_h264_scan8[0]) >> 3; }

void check_block_loop(const Case &c, const Tables &t, std::mt19937 &rng, Variant v)
{
    for (int round = 0; round < kRounds; round++) {
        // Counts are drawn without regard to the coefficients, so they often disagree with them.
        // The loops are expected to follow the count: an inter block with count 0 must keep its
        // coefficients and add nothing.
        std::vector<uint8_t> nnz(120);
        for (uint8_t &n : nnz)
            n = uint8_t(rng() % 3);
        // There are 48 blocks of 16 coefficients: 0 to 15 are luma, 16 to 31 the first chroma
        // plane and 32 to 47 the second.
        CoefArray coefs(c.depth, 48 * 16);
        std::vector<int> offsets(48, 1 << 28);  // entries a loop must not use stay wild

        if (c.slot == 27) {  // both chroma planes
            const int rows = c.idc > 1 ? 16 : 8;
            SamplePlane cb(c.depth, 0, 0, 8, rows, v.bottom_up), cr(c.depth, 0, 0, 8, rows, v.bottom_up);
            cb.fill(rng, v.fill);
            cr.fill(rng, v.fill);
            fill_coefs(coefs, rng, c.depth, 256, 512, 4);
            for (int k = 0; k < rows / 2; k++) {
                // Offsets for the lower half of a 16-row plane skip four entries, while the
                // coefficients stay contiguous: block k = 5 uses offset entry 25 but coefficient
                // slot 21. The second plane repeats this 16 entries further on.
                const int entry = k < 4 ? 16 + k : 24 + (k - 4);
                const int off = int((k & 1) * 4 * cb.bps() + (k >> 1) * 4 * cb.stride());
                offsets[entry] = offsets[entry + 16] = off;
                if (rng() % 4 == 0)  // some blocks with a DC only
                    for (int p = 0; p < 2; p++)
                        for (int i = 1; i < 16; i++)
                            coefs.set(256 * (p + 1) + 16 * k + i, 0);
            }
            SamplePlane want_cb = cb, want_cr = cr;
            CoefArray want_coefs = coefs;
            for (int half = 0; half < rows / 8; half++)
                for (int p = 0; p < 2; p++)
                    for (int k = 4 * half; k < 4 * half + 4; k++) {
                        const int slot = 16 + 16 * p + k;  // coefficient slot
                        // The count lookup skips the same four entries in the lower half: for k =
                        // 4 in the first plane, coefficient slot 20 takes its count from entry 24.
                        const int count = nnz[kr_h264_scan8[slot + (half ? 4 : 0)]];
                        SamplePlane &w = p ? want_cr : want_cb;
                        // The chroma count leaves out the DC, so a count of 0 with a non-zero DC
                        // still adds the DC. AC coefficients that happen to be set in such a block
                        // must stay in the array.
                        if (count)
                            model_full(w, want_coefs, 4 * (k & 1), 4 * (k >> 1), 16 * slot, 4);
                        else if (want_coefs.get(16 * slot))
                            model_dc(w, want_coefs, 4 * (k & 1), 4 * (k >> 1), 16 * slot, 4);
                    }
            uint8_t *planes[2] = {cb.origin(), cr.origin()};
            // One stride serves both planes, which works because cb and cr are built with the same
            // shape.
            t.dsp.chroma_transform4x4_add(planes, offsets.data(), coefs.data(), int(cb.stride()), nnz.data());
            ASSERT_TRUE(cb == want_cb);
            ASSERT_TRUE(cr == want_cr);
            ASSERT_TRUE(coefs == want_coefs);
            continue;
        }

        SamplePlane plane(c.depth, 0, 0, 16, 16, v.bottom_up);
        plane.fill(rng, v.fill);
        const bool eight = c.slot == 26;
        fill_coefs(coefs, rng, c.depth, 0, 256, eight ? 8 : 4);
        for (int i = 0; i < 16; i++) {
            offsets[i] = int(4 * luma_bx(i) * plane.bps() + 4 * luma_by(i) * plane.stride());
            // A quarter of the blocks keep just the DC and a quarter lose it, so each branch of
            // the model below gets input. An 8x8 block spans four of these groups, so there the
            // change affects a part of its coefficients.
            const int r = int(rng() % 4);
            if (r == 0)  // a DC only
                for (int k = 1; k < 16; k++)
                    coefs.set(16 * i + k, 0);
            else if (r == 1)  // a lone AC coefficient
                coefs.set(16 * i, 0);
        }
        SamplePlane want = plane;
        CoefArray want_coefs = coefs;
        // An 8x8 block covers four consecutive 4x4 indices, hence the step of 4. Its count is
        // taken from the first of them.
        for (int i = 0; i < 16; i += eight ? 4 : 1) {
            const int count = nnz[kr_h264_scan8[i]];
            const int n = eight ? 8 : 4;
            const int bx = 4 * luma_bx(i), by = 4 * luma_by(i);
            // A count of 1 with a non-zero DC is taken to mean that the DC is the sole
            // coefficient, and the shortcut applies. With a zero DC, the one coefficient must be
            // an AC and the full transform is needed.
            const bool dc_set = want_coefs.get(16 * i) != 0;
            if (c.slot == 28) {  // intra: the count covers the AC only
                if (count)
                    model_full(want, want_coefs, bx, by, 16 * i, 4);
                else if (dc_set)
                    model_dc(want, want_coefs, bx, by, 16 * i, 4);
            } else if (count == 1 && dc_set) {
                model_dc(want, want_coefs, bx, by, 16 * i, n);
            } else if (count) {
                model_full(want, want_coefs, bx, by, 16 * i, n);
            }
        }
        const KRH264BlockLoopFunc f = c.slot == 25 ? t.dsp.luma_transform4x4_add
                                    : c.slot == 26 ? t.dsp.luma_transform8x8_add
                                                   : t.dsp.luma_transform4x4_add_intra;
        f(plane.origin(), offsets.data(), coefs.data(), int(plane.stride()), nnz.data());
        ASSERT_TRUE(plane == want);
        ASSERT_TRUE(coefs == want_coefs);
    }
}

// ITU-T H.264 8.5.10 (Intra 16x16 DC) and 8.5.11 (chroma DC), with the
// dequantisation folded into qmul.
constexpr int kH[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};

void check_dc_dequant(const Case &c, const Tables &t, std::mt19937 &rng, Variant)
{
    // At the higher depths the largest product is 16 * 16384 * 4000 = 1048576000, which still fits
    // a 32-bit int.
    const int64_t range = c.depth > 8 ? 1 << 14 : 500;
    for (int round = 0; round < kRounds; round++) {
        const int qmul = int(rand_in(rng, 0, c.depth > 8 ? 4000 : 3000));
        if (c.slot == 29) {
            // Maps a block's raster position to its coding-order index: row 1, column 2 is block
            // 6, so its DC goes to coefficient 16 * 6 = 96.
            static constexpr int block_at[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
            CoefArray dc(c.depth, 16), out(c.depth, 256);
            for (int i = 0; i < 16; i++)
                dc.set(i, rand_in(rng, -range, range));
            // The output starts with random values so that a write to anything but the sixteen DC
            // positions shows up in the comparison.
            for (int i = 0; i < 256; i++)
                out.set(i, rand_in(rng, -range, range));
            // Unlike the transforms, this function must leave its input as it was, so a copy is
            // kept for the check below.
            const CoefArray dc_before = dc;
            CoefArray want = out;
            for (int by = 0; by < 4; by++)
                for (int bx = 0; bx < 4; bx++) {
                    int64_t f = 0;
                    for (int u = 0; u < 4; u++)
                        for (int vv = 0; vv < 4; vv++)
                            f += kH[bx][u] * kH[by][vv] * dc.get(4 * u + vv);
                    // The product is rounded before the shift: f = 10 and qmul = 100 give (1000 +
                    // 128) >> 8 = 4.
                    want.set(16 * block_at[by][bx], (f * qmul + 128) >> 8);
                }
            t.dsp.luma_dc_dequant_transform(out.data(), dc.data(), qmul);
            ASSERT_TRUE(out == want) << "qmul " << qmul;
            ASSERT_TRUE(dc == dc_before);
            continue;
        }
        const int blocks = c.idc > 1 ? 8 : 4;
        CoefArray coefs(c.depth, 16 * blocks);
        for (int i = 0; i < 16 * blocks; i++)
            coefs.set(i, rand_in(rng, -range, range));
        // The kernel works in place on every sixteenth coefficient. The model sums from the
        // untouched coefs and writes to want, because each output depends on all the DC values.
        CoefArray want = coefs;
        for (int k = 0; k < blocks; k++) {
            const int bx = k & 1, by = k >> 1;
            // Two columns by two (4:2:0) or four (4:2:2) rows; the DC block
            // is in raster order, frequency (u, v) at 2v + u.
            int64_t f = 0;
            for (int j = 0; j < blocks; j++) {
                const int u = j & 1, vv = j >> 1;
                // The columns use a two-point transform, so just the sign for u = 1 in the right
                // column flips. The rows use the same rule for two rows and kH for four.
                const int col = u && bx ? -1 : 1;
                const int row = blocks == 4 ? (vv && by ? -1 : 1) : kH[by][vv];
                f += row * col * coefs.get(16 * j);
            }
            // The two chroma formats scale differently: f = 10 and qmul = 100 give 1000 >> 7 = 7
            // without rounding for 4:2:0, and (1000 + 128) >> 8 = 4 for 4:2:2.
            want.set(16 * k, blocks == 4 ? (f * qmul) >> 7 : (f * qmul + 128) >> 8);
        }
        t.dsp.chroma_dc_dequant_transform(coefs.data(), qmul);
        ASSERT_TRUE(coefs == want) << "qmul " << qmul;
    }
}

void check_residual(const Case &c, const Tables &t, std::mt19937 &rng, Variant v)
{
    const int n = c.slot == 31 ? 8 : 4;
    for (int round = 0; round < kRounds; round++) {
        SamplePlane plane(c.depth, 0, 0, n, n, v.bottom_up);
        plane.fill(rng, v.fill);
        CoefArray coefs(c.depth, n * n);
        // The range goes past the sample maximum on both sides, so some sums fall outside the
        // sample range. Coefficients are in row order here, n * y + x, unlike the transform
        // blocks.
        for (int i = 0; i < n * n; i++)
            coefs.set(i, rand_in(rng, -plane.max() - 300, plane.max() + 300));
        SamplePlane want = plane;
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)  // no clamp: the store keeps the low bits
                want.set(x, y, want.get(x, y) + coefs.get(n * y + x));
        (c.slot == 31 ? t.dsp.residual8x8_add : t.dsp.residual4x4_add)(plane.origin(), coefs.data(),
                                                                        int(plane.stride()));
        ASSERT_TRUE(plane == want);
        // The residual must be zeroed after use; a newly built array stands for that state.
        ASSERT_TRUE(coefs == CoefArray(c.depth, n * n));
    }
}

void check_start_code(const Case &, const Tables &t, std::mt19937 &rng, Variant)
{
    for (int round = 0; round < kRounds; round++) {
        const int size = int(rand_in(rng, 0, 100));
        std::vector<uint8_t> buf(size + 8, 0);  // the scan may read 7 bytes past the end
        // About one byte in 64 is zero, so the first zero falls at varied places and some buffers
        // have none.
        for (int i = 0; i < size; i++)
            buf[i] = uint8_t(rng() % 64 ? 1 + rng() % 255 : 0);
        int first = size;
        for (int i = 0; i < size; i++)
            if (!buf[i]) {
                first = i;
                break;
            }
        const int got = t.dsp.start_code_candidate(buf.data(), size);
        // With no zero inside the buffer, the scan may stop at a zero in the padding, so any
        // result from size upwards is accepted. An empty buffer takes this path too.
        if (first < size)
            ASSERT_EQ(got, first);
        else
            ASSERT_GE(got, size);
    }
}

// ---------------------------------------------------------------- intra

// Neighbours of an N x N block as the standard names them: p(x, -1) above
// (x from -1 to 2N - 1) and p(-1, y) on the left.
struct Neighbours {
    // Coordinates are relative to the block and the corner is p(-1, -1). Callers may bind a plane
    // by reference, so that plane must outlive the object.
    std::function<int64_t(int, int)> p;
};

// ITU-T H.264 8.3.2.2.1: the 8x8 reference sample filter, with the
// above-right samples replaced by p(7, -1) when not available.
Neighbours filter_8x8(const Neighbours &raw, bool corner, bool above_right)
{
    // raw is captured by value, so the returned filter stays valid when the argument was a
    // temporary, as in check_pred_add. Without above-right samples, columns past 7 are not read at
    // all.
    auto top = [raw, above_right](int x) { return x > 7 && !above_right ? raw.p(7, -1) : raw.p(x, -1); };
    auto left = [raw](int y) { return raw.p(-1, y); };
    return {[=](int x, int y) -> int64_t {
        // The corner formula has no fallback for a missing corner. The modes that use it (4, 5 and
        // 6) force the corner to be available in check_square.
        if (y == -1 && x == -1)
            return (top(0) + 2 * raw.p(-1, -1) + left(0) + 2) >> 2;
        if (y == -1) {
            // Without a corner, the first sample takes over its weight: neighbours 10 and 20 give
            // (3 * 10 + 20 + 2) >> 2 = 13.
            if (x == 0)
                return corner ? (raw.p(-1, -1) + 2 * top(0) + top(1) + 2) >> 2 : (3 * top(0) + top(1) + 2) >> 2;
            if (x == 15)
                return (top(14) + 3 * top(15) + 2) >> 2;
            // Filtering column x reads column x + 1, so even a mode that uses columns 0 to 7 needs
            // raw column 8 when it is available.
            return (top(x - 1) + 2 * top(x) + top(x + 1) + 2) >> 2;
        }
        if (y == 0)
            return corner ? (raw.p(-1, -1) + 2 * left(0) + left(1) + 2) >> 2 : (3 * left(0) + left(1) + 2) >> 2;
        if (y == 7)
            return (left(6) + 3 * left(7) + 2) >> 2;
        return (left(y - 1) + 2 * left(y) + left(y + 1) + 2) >> 2;
    }};
}

// ITU-T H.264 8.3.1.2 (4x4) and 8.3.2.2 (8x8) sample prediction, mode m.
int64_t model_square(const Neighbours &nb, int n, int m, int depth, int x, int y)
{
    auto p = nb.p;
    auto m3 = [](int64_t a, int64_t b, int64_t c) { return (a + 2 * b + c + 2) >> 2; };
    auto m2 = [](int64_t a, int64_t b) { return (a + b + 1) >> 1; };
    const int lg = n == 4 ? 2 : 3;
    int64_t st = 0, sl = 0;
    switch (m) {
    case 0: return p(x, -1);
    case 1: return p(-1, y);
    case 2:
        for (int i = 0; i < n; i++)
            st += p(i, -1), sl += p(-1, i);
        // The sum covers 2n samples, so n is half the divisor: for n = 4 this is (sum + 4) >> 3.
        return (st + sl + n) >> (lg + 1);
    case 3:
        // The last sample would need p(2n, -1), one past the row, so the final neighbour is
        // weighted three times instead.
        if (x == n - 1 && y == n - 1)
            return (p(2 * n - 2, -1) + 3 * p(2 * n - 1, -1) + 2) >> 2;
        return m3(p(x + y, -1), p(x + y + 1, -1), p(x + y + 2, -1));
    case 4:
        // At x = y + 2 and above the three taps stay in the row; at x = y + 1 the first one is
        // p(-1, -1), the corner.
        if (x > y)
            return m3(p(x - y - 2, -1), p(x - y - 1, -1), p(x - y, -1));
        if (x < y)
            return m3(p(-1, y - x - 2), p(-1, y - x - 1), p(-1, y - x));
        return m3(p(0, -1), p(-1, -1), p(-1, 0));
    case 5: {
        // z tells which neighbours the direction hits: even values from 0 take two taps of the row
        // above, odd positive ones three, -1 is centred on the corner, and lower values run down
        // the left column. For n = 4, x = 0, y = 3, z is -3 and rows 2, 1 and 0 are used.
        const int z = 2 * x - y;
        if (z >= 0 && !(z & 1))
            return m2(p(x - (y >> 1) - 1, -1), p(x - (y >> 1), -1));
        if (z > 0)
            return m3(p(x - (y >> 1) - 2, -1), p(x - (y >> 1) - 1, -1), p(x - (y >> 1), -1));
        if (z == -1)
            return m3(p(-1, 0), p(-1, -1), p(0, -1));
        return m3(p(-1, y - 2 * x - 1), p(-1, y - 2 * x - 2), p(-1, y - 2 * x - 3));
    }
    case 6: {
        // This is mode 5 with x and y exchanged, so the left column plays the part of the row
        // above.
        const int z = 2 * y - x;
        if (z >= 0 && !(z & 1))
            return m2(p(-1, y - (x >> 1) - 1), p(-1, y - (x >> 1)));
        if (z > 0)
            return m3(p(-1, y - (x >> 1) - 2), p(-1, y - (x >> 1) - 1), p(-1, y - (x >> 1)));
        if (z == -1)
            return m3(p(-1, 0), p(-1, -1), p(0, -1));
        return m3(p(x - 2 * y - 1, -1), p(x - 2 * y - 2, -1), p(x - 2 * y - 3, -1));
    }
    case 7:
        if (!(y & 1))
            return m2(p(x + (y >> 1), -1), p(x + (y >> 1) + 1, -1));
        return m3(p(x + (y >> 1), -1), p(x + (y >> 1) + 1, -1), p(x + (y >> 1) + 2, -1));
    case 8: {
        // Beyond z = 2n - 3 the direction leaves the left column, and its last sample is repeated.
        // For n = 4, z = 5 mixes rows 2 and 3 with weights 1 and 3, and from z = 6 on row 3 is
        // used alone.
        const int z = x + 2 * y;
        if (z < 2 * n - 3 && !(z & 1))
            return m2(p(-1, y + (x >> 1)), p(-1, y + (x >> 1) + 1));
        if (z < 2 * n - 3)
            return m3(p(-1, y + (x >> 1)), p(-1, y + (x >> 1) + 1), p(-1, y + (x >> 1) + 2));
        if (z == 2 * n - 3)
            return (p(-1, n - 2) + 3 * p(-1, n - 1) + 2) >> 2;
        return p(-1, n - 1);
    }
    // Modes 9, 10 and the default are averages for missing neighbours: left column only, row above
    // only, and neither, which gives mid-grey (128 at depth 8).
    case 9:
        for (int i = 0; i < n; i++)
            sl += p(-1, i);
        return (sl + n / 2) >> lg;
    case 10:
        for (int i = 0; i < n; i++)
            st += p(i, -1);
        return (st + n / 2) >> lg;
    default: return int64_t(1) << (depth - 1);
    }
}

// Which neighbours a mode may read, from the tables of the 4x4 and 8x8
// prediction: samples of the row above, of the left column, the corner.
struct Reads {
    int top, left;
    bool corner;
};

Reads square_reads(int n, int m)
{
    // Counts are samples from the block's own column or row 0. Mode 5 lists 3 left samples because
    // its deepest read at n = 4 is row 2.
    static constexpr Reads r4[12] = {{4, 0, 0}, {0, 4, 0}, {4, 4, 0}, {8, 0, 0}, {4, 4, 1}, {4, 3, 1},
                                     {3, 4, 1}, {7, 0, 0}, {0, 4, 0}, {0, 4, 0}, {4, 0, 0}, {0, 0, 0}};
    // The 8x8 counts are raw samples before filtering, so they are one more than the filtered
    // reads where a right neighbour exists: mode 7 uses filtered columns up to 12 and therefore
    // raw columns up to 13, which makes 14.
    static constexpr Reads r8[12] = {{9, 0, 0}, {0, 8, 0}, {9, 8, 0}, {16, 0, 0}, {9, 8, 1}, {9, 8, 1},
                                     {8, 8, 1}, {14, 0, 0}, {0, 8, 0}, {0, 8, 0}, {9, 0, 0}, {0, 0, 0}};
    return n == 4 ? r4[m] : r8[m];
}

// A plane around an n-wide, h-high block with exactly the neighbour rows,
// columns and corner the reads need (the rectangle they span).
SamplePlane plane_for(int depth, int n, int h, int top, int left, bool corner, bool bottom_up)
{
    const bool up = top > 0 || corner, side = left > 0 || corner;
    // The plane is a rectangle, so the corner is present whenever both a row above and a left
    // column are, even if the mode does not use it. The width grows past n when above-right
    // samples are needed.
    return SamplePlane(depth, side ? -1 : 0, up ? -1 : 0, std::max(n, std::min(top, 2 * n)), h, bottom_up);
}

void check_square(const Case &c, const Tables &t, std::mt19937 &rng, Variant v)
{
    const bool eight = c.slot >= 15;
    const int n = eight ? 8 : 4, m = eight ? c.slot - 15 : c.slot;
    for (int round = 0; round < kRounds; round++) {
        Reads r = square_reads(n, m);
        const bool corner_avail = r.corner || (rng() & 1);
        const bool ar_avail = rng() & 1;
        std::vector<uint8_t> ar_bytes;
        if (eight) {
            // Without above-right samples the plane ends at column 7, so neither the model nor the
            // kernel may touch column 8.
            if (!ar_avail)
                r.top = std::min(r.top, 8);
            // The 8x8 filter reads the corner for any mode that uses the row above or the left
            // column, so an available corner must be in the plane even if the mode's own equations
            // leave it out.
            r.corner = r.corner || (corner_avail && (r.top || r.left));
        } else if (r.top > 4) {
            // The 4x4 predictors take the above-right samples through their own pointer, not from
            // the plane. Modes that do not need them are passed null.
            ar_bytes.resize(4 * (c.depth > 8 ? 2 : 1));  // exactly four samples
        }
        SamplePlane plane = plane_for(c.depth, n, n, eight ? r.top : std::min(r.top, 4), r.left, r.corner, v.bottom_up);
        plane.fill(rng, v.fill);
        SamplePlane ar(c.depth, 0, 0, 4, 1, false);
        ar.fill(rng, v.fill);
        if (!ar_bytes.empty())
            std::memcpy(ar_bytes.data(), ar.origin(), ar_bytes.size());
        Neighbours raw{[&](int x, int y) -> int64_t {
            // Columns from 4 on are redirected to the separate samples for 4x4 blocks, because the
            // plane stops at column 3.
            if (!eight && y == -1 && x >= 4)
                return ar_bytes.empty() ? kPoison : ar.get(x - 4, 0);
            return plane.get(x, y);
        }};
        const Neighbours nb = eight ? filter_8x8(raw, corner_avail, ar_avail) : raw;
        SamplePlane want = plane;
        // Neighbours come from plane and results go to want, so a predicted sample cannot feed
        // into the next one.
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                want.set(x, y, model_square(nb, n, m, c.depth, x, y));
        if (eight)
            t.pred.intra8x8[m](plane.origin(), corner_avail ? 0x8000 : 0, ar_avail ? 0x4000 : 0, int(plane.stride()));
        else
            t.pred.intra4x4[m](plane.origin(), ar_bytes.empty() ? nullptr : ar_bytes.data(), int(plane.stride()));
        ASSERT_TRUE(plane == want) << "corner " << corner_avail << " above-right " << ar_avail;
    }
}

// ITU-T H.264 8.3.3 (16x16) and 8.3.4 (chroma) prediction. For chroma,
// left_rows says which rows of the left column may be used, which is how
// the half-left forms differ from the plain DC forms.
int64_t model_dc_chroma(SamplePlane &p, int h, bool top, const std::function<bool(int)> &left_row, int depth,
                        int x, int y)
{
    const int i = x >> 2, j = y >> 2;
    int64_t st = 0, sl = 0;
    bool left = true;
    for (int k = 0; k < 4; k++) {
        // The left side counts as available for a 4x4 block only if all four of its rows are. The
        // half forms split at row 4 or 8, so a block is entirely in or out.
        left = left && left_row(4 * j + k);
        st += top ? p.get(4 * i + k, -1) : 0;
        sl += left_row(4 * j + k) ? p.get(-1, 4 * j + k) : 0;
    }
    const int64_t mid = int64_t(1) << (depth - 1);
    (void)h;
    // The top-left block and those off both edges average both sides. The blocks in between prefer
    // one side: the top right one the row above, the lower left ones the left column, with the
    // other side as fallback.
    if ((i == 0 && j == 0) || (i > 0 && j > 0)) {
        if (top && left)
            return (st + sl + 4) >> 3;
        if (left)
            return (sl + 2) >> 2;
        if (top)
            return (st + 2) >> 2;
        return mid;
    }
    if (i > 0) {  // j == 0
        if (top)
            return (st + 2) >> 2;
        if (left)
            return (sl + 2) >> 2;
        return mid;
    }
    if (left)
        return (sl + 2) >> 2;
    if (top)
        return (st + 2) >> 2;
    return mid;
}

void check_block(const Case &c, const Tables &t, std::mt19937 &rng, Variant v)
{
    // Slots 27 to 37 are chroma modes 0 to 10, and slots 38 to 44 are 16x16 modes 0 to 6. The
    // first seven modes have the same meaning in both; 7 to 10 are the chroma forms with half a
    // left column.
    const bool chroma = c.slot < 38;
    const int m = chroma ? c.slot - 27 : c.slot - 38;
    const int w = chroma ? 8 : 16, h = chroma ? (c.idc > 1 ? 16 : 8) : 16;
    // Which neighbours each index uses.
    bool top = false, corner = false;
    std::function<bool(int)> left_row = [](int) { return false; };
    auto all_rows = [](int) { return true; };
    const int half = h / 2;
    if (chroma) {
        top = m == 0 || m == 2 || m == 3 || m == 5 || m == 7 || m == 8;
        corner = m == 3;
        if (m == 0 || m == 1 || m == 3 || m == 4)
            left_row = all_rows;
        else if (m == 7 || m == 9)
            left_row = [half](int y) { return y < half; };
        else if (m == 8 || m == 10)
            left_row = [half](int y) { return y >= half; };
    } else {
        top = m == 0 || m == 2 || m == 3 || m == 5;
        corner = m == 3;
        if (m == 0 || m == 1 || m == 3 || m == 4)
            left_row = all_rows;
    }
    // Testing the first and last row is enough, since a half column includes one of them. The
    // plane then gets the full left column even if half of it is used.
    const bool any_left = left_row(0) || left_row(h - 1);
    for (int round = 0; round < kRounds; round++) {
        SamplePlane plane = plane_for(c.depth, w, h, top ? w : 0, any_left ? h : 0, corner, v.bottom_up);
        plane.fill(rng, v.fill);
        SamplePlane want = plane;
        auto p = [&](int x, int y) { return plane.get(x, y); };
        const int mid = 1 << (c.depth - 1);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int64_t val = 0;
                if (m == 1)
                    val = p(-1, y);
                else if (m == 2)
                    val = p(x, -1);
                else if (m == 6)
                    val = mid;
                else if (m == 3 && !chroma) {
                    int64_t gh = 0, gv = 0;
                    // At k = 7 the second terms are p(-1, -1), which is why this mode needs the
                    // corner.
                    for (int k = 0; k <= 7; k++) {
                        gh += (k + 1) * (p(8 + k, -1) - p(6 - k, -1));
                        gv += (k + 1) * (p(-1, 8 + k) - p(-1, 6 - k));
                    }
                    const int64_t a = 16 * (p(-1, 15) + p(15, -1));
                    const int64_t b = (5 * gh + 32) >> 6, cc = (5 * gv + 32) >> 6;
                    // On flat neighbours of 100 both gradients are 0 and a is 3200, so each sample
                    // is (3200 + 16) >> 5 = 100.
                    val = clip_sample((a + b * (x - 7) + cc * (y - 7) + 16) >> 5, plane.max());
                } else if (m == 3) {
                    const int ycf = h == 16 ? 4 : 0;  // xCF is 0 below 4:4:4
                    int64_t gh = 0, gv = 0;
                    for (int k = 0; k <= 3; k++)
                        gh += (k + 1) * (p(4 + k, -1) - p(2 - k, -1));
                    // For 16 rows k runs to 7 and reaches rows 15 and -1; for 8 rows it runs to 3
                    // and reaches rows 7 and -1.
                    for (int k = 0; k <= 3 + ycf; k++)
                        gv += (k + 1) * (p(-1, 4 + ycf + k) - p(-1, 2 + ycf - k));
                    const int64_t a = 16 * (p(-1, h - 1) + p(7, -1));
                    const int64_t b = (34 * gh + 32) >> 6;
                    // The vertical factor is 34 for 8 rows and 5 for 16 rows, as the longer sum
                    // has larger weights.
                    const int64_t cc = ((34 - 29 * (h == 16)) * gv + 32) >> 6;
                    val = clip_sample((a + b * (x - 3) + cc * (y - 3 - ycf) + 16) >> 5, plane.max());
                } else if (chroma) {
                    val = model_dc_chroma(plane, h, top, left_row, c.depth, x, y);
                } else {
                    int64_t s = 0;
                    for (int k = 0; k < 16; k++)
                        s += (top ? p(k, -1) : 0) + (left_row(k) ? p(-1, k) : 0);
                    // With both sides 32 samples are averaged, otherwise 16. left_row(0) can speak
                    // for the whole column because the 16x16 modes use all of it or none.
                    val = top && left_row(0) ? (s + 16) >> 5 : (s + 8) >> 4;
                }
                want.set(x, y, val);
            }
        (chroma ? t.pred.intra_chroma[m] : t.pred.intra16x16[m])(plane.origin(), int(plane.stride()));
        ASSERT_TRUE(plane == want);
    }
}

// Lossless vertical / horizontal prediction: running sums of the residual
// from the neighbours, stored modulo the sample width.
void model_accumulate(SamplePlane &p, CoefArray &coefs, int base, int bx, int by, int n, bool vertical,
                      const std::vector<int64_t> &start)
{
    for (int a = 0; a < n; a++) {
        int64_t s = start[a];
        for (int b = 0; b < n; b++) {
            const int x = vertical ? a : b, y = vertical ? b : a;
            s += coefs.get(base + n * y + x);
            p.set(bx + x, by + y, s);
            // The next sum starts from the stored value, not the full one: in an 8-bit sample 250
            // + 10 is stored as 4, and the following residual is added to 4.
            s = p.get(bx + x, by + y);  // what was stored carries on
        }
    }
    for (int i = 0; i < n * n; i++)
        coefs.set(base + i, 0);
}

// Reads the samples directly next to the block. When given the plane being built, it returns the
// results of blocks already finished.
std::vector<int64_t> raw_start(SamplePlane &p, int bx, int by, int n, bool vertical)
{
    std::vector<int64_t> s(n);
    for (int i = 0; i < n; i++)
        s[i] = vertical ? p.get(bx + i, by - 1) : p.get(bx - 1, by + i);
    return s;
}

void check_pred_add(const Case &c, const Tables &t, std::mt19937 &rng, Variant v)
{
    const int64_t range = c.depth > 8 ? 70000 : 300;  // wider than the samples: the sums wrap
    for (int round = 0; round < kRounds; round++) {
        if (c.slot <= 52) {
            const int n = c.slot <= 48 ? 4 : 8;
            const bool vertical = c.slot & 1;  // 47, 49, 51 vertical
            const bool filtered = c.slot >= 51;
            const bool corner_avail = filtered && (rng() & 1), ar_avail = filtered && (rng() & 1);
            // Filtering the last column reads one sample to its right, so the row above is one
            // longer when above-right is available.
            const int top = vertical ? n + (ar_avail ? 1 : 0) : 0;
            SamplePlane plane = plane_for(c.depth, n, n, top, vertical ? 0 : n, corner_avail, v.bottom_up);
            plane.fill(rng, v.fill);
            CoefArray coefs(c.depth, n * n);
            for (int i = 0; i < n * n; i++)
                coefs.set(i, rand_in(rng, -range, range));
            SamplePlane want = plane;
            CoefArray want_coefs = coefs;
            std::vector<int64_t> start = raw_start(want, 0, 0, n, vertical);
            if (filtered) {
                const Neighbours nb = filter_8x8({[&](int x, int y) { return plane.get(x, y); }}, corner_avail, ar_avail);
                // The filtered neighbours replace the raw ones just as the starting values; after
                // that the sums run on as in the unfiltered case.
                for (int i = 0; i < n; i++)
                    start[i] = vertical ? nb.p(i, -1) : nb.p(-1, i);
            }
            model_accumulate(want, want_coefs, 0, 0, 0, n, vertical, start);
            if (filtered)
                t.pred.intra8x8_filtered_add[c.slot - 51](plane.origin(), coefs.data(), corner_avail ? 0x8000 : 0,
                                                           ar_avail ? 0x4000 : 0, int(plane.stride()));
            else
                (n == 4 ? t.pred.intra4x4_add : t.pred.intra8x8_add)[vertical ? 0 : 1](
                    plane.origin(), coefs.data(), plane.stride());
            ASSERT_TRUE(plane == want);
            ASSERT_TRUE(coefs == want_coefs);
            continue;
        }
        const bool chroma = c.slot <= 55;
        // In the calls below, horizontal is table index 1 and vertical index 2, while the 4x4 and
        // 8x8 tables above use 0 for vertical and 1 for horizontal.
        const bool vertical = chroma ? c.slot == 55 : c.slot == 58;
        const int w = chroma ? 8 : 16, h = chroma ? (c.idc > 1 ? 16 : 8) : 16;
        const int blocks = w * h / 16;
        SamplePlane plane = plane_for(c.depth, w, h, vertical ? w : 0, vertical ? 0 : h, false, v.bottom_up);
        plane.fill(rng, v.fill);
        CoefArray coefs(c.depth, 16 * blocks);
        for (int i = 0; i < 16 * blocks; i++)
            coefs.set(i, rand_in(rng, -range, range));
        std::vector<int> offsets(16, 1 << 28);
        std::vector<std::pair<int, int>> at(blocks);  // block k at (bx, by) samples
        for (int k = 0; k < blocks; k++) {
            at[k] = chroma ? std::pair<int, int>(4 * (k & 1), 4 * (k >> 1))
                           : std::pair<int, int>(4 * luma_bx(k), 4 * luma_by(k));
            // Chroma blocks from the third row on skip four offset entries: block 4 uses entry 8,
            // while its coefficients remain at 16 * 4.
            const int entry = chroma && k >= 4 ? k + 4 : k;
            offsets[entry] = int(at[k].first * plane.bps() + at[k].second * plane.stride());
        }
        SamplePlane want = plane;
        CoefArray want_coefs = coefs;
        // Blocks must be taken in index order, since each one starts from the stored edge of the
        // block above or to its left.
        for (int k = 0; k < blocks; k++) {
            const auto [bx, by] = at[k];
            model_accumulate(want, want_coefs, 16 * k, bx, by, 4, vertical, raw_start(want, bx, by, 4, vertical));
        }
        (chroma ? t.pred.intra_chroma_add : t.pred.intra16x16_add)[vertical ? 2 : 1](
            plane.origin(), offsets.data(), coefs.data(), plane.stride());
        ASSERT_TRUE(plane == want);
        ASSERT_TRUE(coefs == want_coefs);
    }
}

// ---------------------------------------------------------------- the table

using Checker = void (*)(const Case &, const Tables &, std::mt19937 &, Variant);

// The ranges here have to match the slots listed in all_cases, as the last return of each group
// accepts whatever is left over.
Checker checker_for(const Case &c)
{
    if (c.table == Table::Chroma)
        return check_chroma_mc;
    if (c.table == Table::DSP) {
        if (c.slot <= 7)
            return check_weight;
        if (c.slot <= 19)
            return check_deblock;
        if (c.slot <= 24)
            return check_transform;
        if (c.slot <= 28)
            return check_block_loop;
        if (c.slot <= 30)
            return check_dc_dequant;
        if (c.slot <= 32)
            return check_residual;
        return check_start_code;
    }
    if (c.slot <= 26)
        return check_square;
    if (c.slot <= 44)
        return check_block;
    return check_pred_add;
}

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (int depth : {8, 9, 10, 12, 14, 16})
        for (int slot : {0, 1, 2, 4, 5, 6})
            cases.push_back({Table::Chroma, slot, depth, 1});
    for (int depth : {8, 9, 10, 12, 14}) {
        for (int slot = 0; slot <= 33; slot++) {
            if (slot == 20)
                continue;  // no portable member
            cases.push_back({Table::DSP, slot, depth, 1});
            // These are the DSP slots whose behaviour depends on the chroma height, so they run a
            // second time as 4:2:2: vertical chroma edges, the chroma block loop and the chroma DC
            // transform.
            if (slot == 15 || slot == 16 || slot == 18 || slot == 19 || slot == 27 || slot == 30)
                cases.push_back({Table::DSP, slot, depth, 2});
        }
        for (int slot = 0; slot <= 58; slot++) {
            if ((slot >= 12 && slot <= 14) || slot == 45 || slot == 46 || slot == 53 || slot == 56)
                continue;  // never filled
            cases.push_back({Table::Pred, slot, depth, 1});
            if ((slot >= 27 && slot <= 37) || slot == 54 || slot == 55)
                cases.push_back({Table::Pred, slot, depth, 2});
        }
    }
    return cases;
}

// One test per (table, slot, chroma class) runs the cases of every depth,
// which keeps the number of test processes small.
std::vector<Case> slot_keys()
{
    std::vector<Case> keys;
    // The first case found for a combination becomes its key, so the depth stored in a key is just
    // the first one listed; the test ignores it and looks up the other depths itself.
    for (const Case &c : all_cases()) {
        bool seen = false;
        for (const Case &k : keys)
            seen = seen || (k.table == c.table && k.slot == c.slot && k.idc == c.idc);
        if (!seen)
            keys.push_back(c);
    }
    return keys;
}

std::string key_name(const Case &c)
{
    const char *table = c.table == Table::Chroma ? "chroma" : c.table == Table::DSP ? "dsp" : "pred";
    std::string slot = std::to_string(c.slot);
    // Padding to two digits keeps names in numeric order when sorted, as in dsp_slot08 or
    // pred_slot27_422. Depth is left out, which is fine because slot_keys yields one key per
    // combination.
    if (slot.size() < 2)
        slot = "0" + slot;
    return std::string(table) + "_slot" + slot + (c.idc > 1 ? "_422" : "");
}

std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return key_name(info.param);
}

// GoogleTest finds this overload through the namespace of Case and uses it to print the parameter
// instead of its raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << key_name(c);
}

class H264DSPModel : public testing::TestWithParam<Case> {};

TEST_P(H264DSPModel, EqualsTheModel)
{
    const Case &key = GetParam();
    for (const Case &c : all_cases()) {
        if (c.table != key.table || c.slot != key.slot || c.idc != key.idc)
            continue;
        SCOPED_TRACE(testing::Message() << "depth " << c.depth);
        // The tables are rebuilt for each case because the members installed depend on depth and
        // chroma format.
        const Tables t = make_tables(c);
        const Checker check = checker_for(c);
        // The seed depends only on the case, so a failure repeats with the same data: DSP slot 8
        // at depth 10 with idc 1 gives 1048 + 70 + 1 + 1009 = 2128.
        std::mt19937 rng(uint32_t(c.slot * 131 + c.depth * 7 + c.idc + int(c.table) * 1009));
        for (const Variant &v : kVariants) {
            SCOPED_TRACE(testing::Message() << "fill " << int(v.fill) << (v.bottom_up ? " negative stride" : ""));
            check(c, t, rng, v);
            // A failed ASSERT in a checker returns from that checker alone, so the loop has to
            // stop here itself.
            if (HasFatalFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, H264DSPModel, testing::ValuesIn(slot_keys()), case_name);

} // namespace

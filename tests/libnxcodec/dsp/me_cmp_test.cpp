// Block comparison metrics against naive models, the metric selection, and
// every x86 member beside its portable twin (or a model of its stated
// difference).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libnxcodec/dsp/me_cmp.h"
#include "libnxcodec/nxcodec.h"
#include "tests/support/check_dsp.h"
#include "tests/support/log_capture.h"

namespace {

using Block = check_dsp::Plane<uint8_t>;

// Naive models, written from the metric definitions.
int d(const Block &a, const Block &b, int x, int y)
{
    // Both samples promote to int before the subtraction, so the result is signed and spans
    // -255..255 without wrapping.
    return a.at(x, y) - b.at(x, y);
}

// Sums magnitudes in plain int: even 16x16 samples differing by 255 give 65280, far from overflow.
int model_sad(const Block &a, const Block &b, int w, int h)
{
    int s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s += std::abs(d(a, b, x, y));
    return s;
}

int model_sse(const Block &a, const Block &b, int w, int h)
{
    int s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s += d(a, b, x, y) * d(a, b, x, y);
    return s;
}

// pos 0 takes the sample itself, 1 averages with the right neighbour, 2 with the one below, and 3
// averages all four; halves round up. Column w and row h of b are read for every pos, so b must be
// larger than the block.
int model_hpel(const Block &a, const Block &b, int w, int h, int pos)
{
    int s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int p00 = b.at(x, y), p01 = b.at(x + 1, y), p10 = b.at(x, y + 1),
                      p11 = b.at(x + 1, y + 1);
            const int p = pos == 0   ? p00
                          : pos == 1 ? (p00 + p01 + 1) / 2
                          : pos == 2 ? (p00 + p10 + 1) / 2
                                     : (p00 + p01 + p10 + p11 + 2) / 4;
            s += std::abs(a.at(x, y) - p);
        }
    return s;
}

// Scores how the value changes from one row to the next: of a alone when intra is set, otherwise
// of the difference a - b. Row 0 has no row above it, so the sum starts at y = 1 and a block with
// h = 1 scores 0.
int model_vertical(const Block &a, const Block &b, int w, int h, bool intra, bool square)
{
    int s = 0;
    for (int y = 1; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int v = intra ? a.at(x, y) - a.at(x, y - 1) : d(a, b, x, y) - d(a, b, x, y - 1);
            s += square ? v * v : std::abs(v);
        }
    return s;
}

int model_nsse(const Block &a, const Block &b, int w, int h, int weight)
{
    // Magnitude of the mixed second difference over a 2x2 cell; it is 0 on flat areas and on pure
    // horizontal or vertical ramps.
    auto g = [](const Block &p, int x, int y) {
        return std::abs(p.at(x, y) - p.at(x + 1, y) - p.at(x, y + 1) + p.at(x + 1, y + 1));
    };
    int s2 = 0;
    // Cells stay inside the block, hence the bounds one short of w and h; with h = 1 there are
    // none and only the squared error remains.
    for (int y = 0; y + 1 < h; y++)
        for (int x = 0; x + 1 < w; x++)
            s2 += g(a, x, y) - g(b, x, y);
    // The absolute value is taken once over the whole total, so extra texture in one place cancels
    // missing texture in another.
    return model_sse(a, b, w, h) + std::abs(s2) * weight;
}

// Predicts each difference a - b from its already visited neighbours and sums the prediction
// errors. The first sample is predicted as 0, the rest of row 0 from the left, and column 0 from
// above.
int model_msad(const Block &a, const Block &b, int w, int h)
{
    int s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int pred;
            if (y == 0)
                pred = x ? d(a, b, x - 1, 0) : 0;
            else if (x == 0)
                pred = d(a, b, 0, y - 1);
            else {
                // Candidates are left, top and left + top - top-left; the middle one after sorting
                // is the median. With left 5, top 3 and top-left 10 the third is -2, so the
                // prediction is 3.
                int v[3] = {d(a, b, x - 1, y), d(a, b, x, y - 1),
                            d(a, b, x - 1, y) + d(a, b, x, y - 1) - d(a, b, x - 1, y - 1)};
                std::sort(v, v + 3);
                pred = v[1];
            }
            s += std::abs(d(a, b, x, y) - pred);
        }
    return s;
}

// Sylvester Hadamard: entry (i, j) is (-1)^popcount(i & j).
int model_satd8(const Block &a, const Block &b, int x0, int y0, bool intra)
{
    // For example, i = 3 and j = 1 share one bit and give -1, while i = 3 and j = 3 share two and
    // give 1.
    auto hsign = [](int i, int j) { return __builtin_popcount(i & j) & 1 ? -1 : 1; };
    int sum = 0, dc = 0;
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++) {
            int t = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    // The difference enters as b - a; the sign does not matter because only
                    // magnitudes of the transformed values are summed.
                    const int s = intra ? a.at(x0 + x, y0 + y) : -d(a, b, x0 + x, y0 + y);
                    t += hsign(u, y) * hsign(v, x) * s;
                }
            sum += std::abs(t);
            // At u = v = 0 every sign is +1, so t is the plain sum of the 64 samples.
            if (!u && !v)
                dc = std::abs(t);
        }
    // Intra scoring drops that term, so a flat block scores 0 whatever its brightness.
    return intra ? sum - dc : sum;
}

// Adds up whole 8x8 transforms. Only a 16-wide block with h = 16 gets a second row of them; any
// other height, even h = 1, is scored over 8 rows.
int model_satd(const Block &a, const Block &b, int w, int h, bool intra)
{
    int s = 0;
    for (int y = 0; y < (w == 16 ? (h == 16 ? 16 : 8) : 8); y += 8)
        for (int x = 0; x < w; x += 8)
            s += model_satd8(a, b, x, y, intra);
    return s;
}

// 24x24 leaves room for the extra column and row that half-sample positions read beyond a 16x16
// block. Both planes share one size because the tests pass a's stride for the two of them.
struct Pair {
    Block a{24, 24}, b{24, 24};
};

// Pairs: random, identical, and one with large differences (saturation).
std::vector<Pair> make_pairs(check_dsp::Rng &rng)
{
    // Index 2 is the extreme pair that check_members relies on by number; index 3 is a near match
    // whose samples differ by at most 3.
    std::vector<Pair> pairs(4);
    for (size_t i = 0; i < pairs.size(); i++) {
        pairs[i].a.fill_random(rng, 8);
        pairs[i].b.fill_random(rng, 8);
    }
    pairs[1].b.copy_from(pairs[1].a);
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 24; x++) {
            // Differences of +-255 at random: Hadamard sums above 65535.
            pairs[2].a.at(x, y) = rng.range(0, 1) ? 255 : 0;
            // Makes every difference exactly +255 or -255. The random signs matter: if all were
            // equal, a single transform term of 64 * 255 = 16320 would remain, too small to
            // saturate.
            pairs[2].b.at(x, y) = (uint8_t)(255 - pairs[2].a.at(x, y));
            pairs[3].b.at(x, y) = (uint8_t)std::clamp(pairs[3].a.at(x, y) + rng.range(-3, 3), 0, 255);
        }
    return pairs;
}

// Ties a table slot to the model that predicts its result. The slot is a function of the table, so
// one list serves both the portable table and the x86 ones; the model has its width bound in and
// takes only the height.
struct Metric {
    std::string name;
    std::function<KRCmpFunc(const KRMECmpFuncs &)> slot;
    int width;
    std::function<int(const Block &, const Block &, int h)> model;
};

// Table index 0 is 16 wide, 1 is 8 wide, and the intra variants sit 4 entries further on. The
// names are more than labels: check_members picks its expected value by prefix, suffix and exact
// match, so renaming an entry can change what it is checked against.
std::vector<Metric> pixel_metrics()
{
    std::vector<Metric> m;
    for (int wi = 0; wi < 2; wi++) {
        const int w = wi ? 8 : 16;
        const std::string ws = std::to_string(w);
        // The lambdas capture by value since they are called after the loop variables are gone.
        m.push_back({"sad" + ws, [wi](const KRMECmpFuncs &t) { return t.sad[wi]; }, w,
                     [w](const Block &a, const Block &b, int h) { return model_sad(a, b, w, h); }});
        m.push_back({"sse" + ws, [wi](const KRMECmpFuncs &t) { return t.sse[wi]; }, w,
                     [w](const Block &a, const Block &b, int h) { return model_sse(a, b, w, h); }});
        for (int pos = 0; pos < 4; pos++)
            m.push_back({"sad_hpel" + ws + "_" + std::to_string(pos),
                         [wi, pos](const KRMECmpFuncs &t) { return t.sad_hpel[wi][pos]; }, w,
                         [w, pos](const Block &a, const Block &b, int h) {
                             return model_hpel(a, b, w, h, pos);
                         }});
        for (int intra = 0; intra < 2; intra++) {
            m.push_back({"vsad" + ws + (intra ? "_intra" : ""),
                         [wi, intra](const KRMECmpFuncs &t) { return t.vsad[wi + 4 * intra]; }, w,
                         [w, intra](const Block &a, const Block &b, int h) {
                             return model_vertical(a, b, w, h, intra, false);
                         }});
            m.push_back({"vsse" + ws + (intra ? "_intra" : ""),
                         [wi, intra](const KRMECmpFuncs &t) { return t.vsse[wi + 4 * intra]; }, w,
                         [w, intra](const Block &a, const Block &b, int h) {
                             return model_vertical(a, b, w, h, intra, true);
                         }});
            m.push_back({"satd" + ws + (intra ? "_intra" : ""),
                         [wi, intra](const KRMECmpFuncs &t) { return t.satd[wi + 4 * intra]; }, w,
                         [w, intra](const Block &a, const Block &b, int h) {
                             return model_satd(a, b, w, h, intra);
                         }});
        }
        // The weight of 8 is the one expected when the metric is called with a null context, as
        // the tests here do.
        m.push_back({"nsse" + ws, [wi](const KRMECmpFuncs &t) { return t.nsse[wi]; }, w,
                     [w](const Block &a, const Block &b, int h) { return model_nsse(a, b, w, h, 8); }});
        m.push_back({"msad" + ws, [wi](const KRMECmpFuncs &t) { return t.msad[wi]; }, w,
                     [w](const Block &a, const Block &b, int h) { return model_msad(a, b, w, h); }});
    }
    m.push_back({"sse4", [](const KRMECmpFuncs &t) { return t.sse[2]; }, 4,
                 [](const Block &a, const Block &b, int h) { return model_sse(a, b, 4, h); }});
    return m;
}

// The CPU flags must be forced to 0 before the set-up runs, as that is when members are chosen.
// The table holds function pointers, so it stays usable after the scope ends.
KRMECmpFuncs portable_table()
{
    check_dsp::ScopedCpuFlags none(0);
    KRMECmpFuncs t;
    kr_me_cmp_setup(&t, nullptr);
    return t;
}

TEST(MeCmp, PortableMetricsMatchModels)
{
    check_dsp::Rng rng;
    const KRMECmpFuncs t = portable_table();
    const auto pairs = make_pairs(rng);
    for (const Metric &m : pixel_metrics()) {
        const KRCmpFunc f = m.slot(t);
        ASSERT_TRUE(f) << m.name;
        for (size_t p = 0; p < pairs.size(); p++)
            for (int h : {16, 8, 1}) {
                // Only 16-wide metrics are run at height 16.
                if (m.width != 16 && h == 16)
                    continue;
                EXPECT_EQ(f(nullptr, pairs[p].a.bytes(), pairs[p].b.bytes(), pairs[p].a.stride(), h),
                          m.model(pairs[p].a, pairs[p].b, h))
                    << m.name << " pair " << p << " h " << h;
            }
    }
    int16_t coeffs[64];
    // Magnitudes add up to 100 * (0 + ... + 63) = 201600, whereas a signed sum would give -3200.
    // The total is also above 65535, so the portable member must not saturate.
    for (int i = 0; i < 64; i++)
        coeffs[i] = (int16_t)(i % 2 ? -i * 100 : i * 100);
    EXPECT_EQ(t.sum_abs_coeffs(coeffs), 201600);
}

TEST(MeCmp, Selection)
{
    const KRMECmpFuncs t = portable_table();
    KRCmpFunc row[6];
    ASSERT_EQ(kr_set_cmp(&t, row, KR_CMP_ZERO, 0), 0);
    for (KRCmpFunc f : row)
        EXPECT_EQ(f, kr_cmp_zero);
    // Adding the chroma flag to the code must still select the same SAD functions.
    ASSERT_EQ(kr_set_cmp(&t, row, KR_CMP_SAD | KR_CMP_CHROMA, 0), 0);
    EXPECT_EQ(row[0], t.sad[0]);
    EXPECT_EQ(row[1], t.sad[1]);

    struct Case {
        int code, encoder, result;
    };
    // The first row must fail even for an encoder; the next five codes fail without the encoder
    // argument and succeed with it.
    const Case cases[] = {
        {11, 1, -22}, {12, 1, -22}, {14, 1, -22}, {16, 1, -22}, {0x1FF, 1, -22},
        {KR_CMP_PSNR, 0, -22}, {KR_CMP_BIT, 0, -22}, {KR_CMP_RD, 0, -22},
        {KR_CMP_DCT, 0, -22}, {KR_CMP_DCTMAX, 0, -22},
        {KR_CMP_PSNR, 1, 0}, {KR_CMP_BIT, 1, 0}, {KR_CMP_RD, 1, 0}, {KR_CMP_DCT, 1, 0},
        {KR_CMP_DCTMAX, 1, 0}, {KR_CMP_MEDIAN_SAD, 0, 0}, {KR_CMP_NSSE, 0, 0},
    };
    for (const Case &c : cases) {
        // Filled with a known function first, so that a failed selection can be shown to leave the
        // row alone.
        KRCmpFunc out[6];
        for (auto &f : out)
            f = kr_cmp_zero;
        LogCapture log;
        EXPECT_EQ(kr_set_cmp(&t, out, c.code, c.encoder), c.result) << c.code;
        if (c.result) {
            EXPECT_NE(log.text().find("invalid cmp function selection\n"), std::string::npos);
            for (KRCmpFunc f : out)
                EXPECT_EQ(f, kr_cmp_zero) << "row changed on failure";
        }
    }
}

// What an x86 member computes instead of the portable value.
enum class Kind { Same, Saturated, HvFast, VsadFast };

// Averages horizontally, lowers odd rows by 1 (not below 0), then averages the two rows, rounding
// up each time. This can differ from the exact four-sample mean: samples 1, 0 over 0, 0 give 1
// here, but (1 + 2) / 4 = 0 in model_hpel.
int model_hv_fast(const Block &a, const Block &b, int w, int h)
{
    auto hrow = [&](int r, int x) {
        const int v = (b.at(x, r) + b.at(x + 1, r) + 1) >> 1;
        return (r & 1) ? std::max(v - 1, 0) : v;
    };
    int s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s += std::abs(a.at(x, y) - ((hrow(y, x) + hrow(y + 1, x) + 1) >> 1));
    return s;
}

int model_vsad_fast(const Block &a, const Block &b, int w, int h)
{
    // Wraps the difference to 8 bits and flips the top bit, which maps -128..127 onto 0..255 in
    // order. Differences in that range compare exactly; beyond it they wrap: 200 and -50 become 72
    // and 78, a distance of 6 instead of 250.
    auto e = [&](int x, int y) { return ((a.at(x, y) - b.at(x, y)) & 255) ^ 128; };
    int s = 0;
    for (int y = 1; y < h; y++)
        for (int x = 0; x < w; x++)
            s += std::abs(e(x, y) - e(x, y - 1));
    return s;
}

// Expects each member to equal its portable reference, except where a saturating or faster
// calculation is modelled. The codec reaches the set-up through the context but has no influence
// on the expected values.
void check_members(int flags, int codec)
{
    check_dsp::Rng rng;
    const auto pairs = make_pairs(rng);
    // One 8x8 Hadamard score of the extreme pair is above 65535.
    ASSERT_GT(model_satd8(pairs[2].a, pairs[2].b, 0, 0, false), 65535);
    for (const Metric &m : pixel_metrics()) {
        const bool satd = m.name.rfind("satd", 0) == 0;
        check_dsp::check_slot<KRMECmpFuncs>(
            m.name,
            [&](KRMECmpFuncs *t, int) {
                NXCodecContext ctx{};
                ctx.flags = flags;
                ctx.codec_id = (NXCodecID)codec;
                kr_me_cmp_setup(t, &ctx);
            },
            m.slot, {0}, [&](auto ref, auto fn, const check_dsp::Case &c) {
                for (size_t p = 0; p < pairs.size(); p++)
                    for (int h : {16, 8}) {
                        if (m.width != 16 && h == 16)
                            continue;
                        const Block &a = pairs[p].a, &b = pairs[p].b;
                        const int want = ref(nullptr, a.bytes(), b.bytes(), a.stride(), h);
                        const int got = fn(nullptr, a.bytes(), b.bytes(), a.stride(), h);
                        int model = want;
                        if (satd) {
                            // Each 8x8 score saturates at 65535.
                            model = 0;
                            // The cap applies to each 8x8 score before adding, so a 16x16 block
                            // may still total up to 4 * 65535.
                            for (int y = 0; y < (m.width == 16 && h == 16 ? 16 : 8); y += 8)
                                for (int x = 0; x < m.width; x += 8)
                                    model += std::min(65535, model_satd8(a, b, x, y,
                                                                         m.name.find("intra") !=
                                                                             std::string::npos));
                        } else if (m.name.rfind("sad_hpel", 0) == 0 && m.name.back() == '3' &&
                                   !(flags & NX_CODEC_FLAG_BITEXACT)) {
                            model = model_hv_fast(a, b, m.width, h);
                        } else if (m.name == "vsad" + std::to_string(m.width) &&
                                   !(flags & NX_CODEC_FLAG_BITEXACT)) {
                            // The exact name comparison keeps the intra variant out; that one must
                            // match the portable result.
                            model = model_vsad_fast(a, b, m.width, h);
                        }
                        EXPECT_EQ(got, model) << "pair " << p << " h " << h;
                    }
                const Block &a = pairs[0].a, &b = pairs[0].b;
                check_dsp::time_calls(c, [&] { ref(nullptr, a.bytes(), b.bytes(), a.stride(), 8); },
                                      [&] { fn(nullptr, a.bytes(), b.bytes(), a.stride(), 8); });
            });
    }
}

TEST(MeCmp, X86Members)
{
    check_members(0, 0);
}

// With the bitexact flag the two fast models no longer apply, so the diagonal half-sample SAD and
// the vertical SAD must equal the portable values; SATD is still expected to saturate.
TEST(MeCmp, X86MembersBitexactAndUnalignedCodec)
{
    check_members(NX_CODEC_FLAG_BITEXACT, 208);
}

TEST(MeCmp, SumAbsCoeffsMembersSaturate)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRMECmpFuncs>(
        "sum_abs_coeffs", [](KRMECmpFuncs *t, int) { kr_me_cmp_setup(t, nullptr); },
        &KRMECmpFuncs::sum_abs_coeffs, {0}, [&](auto ref, auto fn, const check_dsp::Case &) {
            alignas(16) int16_t block[64];
            // At 6 bits the total cannot reach the cap, which checks the exact sum; wider values
            // can push it past 65535.
            for (int bits : {6, 12, 16}) {
                rng.fill(block, 64, bits);
                EXPECT_EQ(fn(block), std::min(65535, ref(block))) << bits << " bits";
            }
            // The magnitude 32768 does not fit in int16_t, so a member must treat it as unsigned.
            // The other 63 values are left from the 16-bit fill.
            block[0] = -32768;
            EXPECT_EQ(fn(block), std::min(65535, ref(block)));
        });
}

} // namespace

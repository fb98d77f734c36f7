/*
 * Checks the single-precision FFT for accuracy, output layout and choice of codelet. The
 * parameterised test runs a grid of lengths, directions and placements against a long-double DFT,
 * then transforms back to check the round trip. The tests after it use small inputs with known
 * answers, or look inside the context at the chosen codelet, its sub-transforms and its index map.
 * Those that expect particular portable names or maps create a TXPortableOnly before init, because
 * the choice is made there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "libnxutil/mem.h"
#include "libnxutil/tx.h"
#include "libnxutil/tx_priv.h"
#include "tests/libnxutil/tx_test_util.h"

namespace {

// Decides which lengths get the looser error bound in MatchesLongDoubleDFT. A further prime added
// to fft_cases that is served by a naive codelet belongs here too.
bool is_naive_prime(int n)
{
    return n == 11 || n == 1021;
}

// Widening float to long double is exact, so the measured error comes from the transform alone.
std::vector<LDComplex> to_ld(const NXComplexFloat *v, int n)
{
    std::vector<LDComplex> out(n);
    for (int i = 0; i < n; i++)
        out[i] = LDComplex(v[i].re, v[i].im);
    return out;
}

struct FFTCase {
    int len;
    int inv;
    bool inplace;
};

// Serves as the printed value and as the test name, so it may hold only letters, digits and
// underscores and must be unique per case. {60, 1, true} gives 60_inv_inplace.
std::string fft_case_text(const FFTCase &c)
{
    return std::to_string(c.len) + (c.inv ? "_inv" : "_fwd") +
           (c.inplace ? "_inplace" : "_outofplace");
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FFTCase. Without it a failure prints the raw bytes of the struct.
void PrintTo(const FFTCase &c, std::ostream *os)
{
    *os << fft_case_text(c);
}

std::string fft_case_name(const testing::TestParamInfo<FFTCase> &info)
{
    return fft_case_text(info.param);
}

// 16 powers of two and 14 other lengths, each in two directions and two placements, make 120
// cases, and the single long one brings them to 121.
std::vector<FFTCase> fft_cases()
{
    std::vector<int> lens;
    for (int n = 2; n <= 65536; n *= 2)
        lens.push_back(n);
    for (int n : {3, 5, 7, 9, 12, 15, 21, 60, 120, 480, 960, 1920, 11, 1021})
        lens.push_back(n);
    std::vector<FFTCase> cases;
    for (int n : lens)
        for (int inv = 0; inv < 2; inv++)
            for (bool inplace : {false, true})
                cases.push_back({n, inv, inplace});
    // The longest length once: its reference alone outweighs the rest.
    cases.push_back({131072, 0, false});
    return cases;
}

class TXFFTAccuracy : public testing::TestWithParam<FFTCase> {};

TEST_P(TXFFTAccuracy, MatchesLongDoubleDFT)
{
    const FFTCase c = GetParam();
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_FFT_FLOAT, c.inv, c.len, nullptr, c.inplace ? NX_TX_INPLACE : 0), 0);

    // The seed depends on length and direction but not on placement, so the in-place and
    // out-of-place cases see the same input.
    const std::vector<float> x = tx_random_floats(2 * c.len, c.len * 7 + c.inv);
    auto *in = static_cast<NXComplexFloat *>(nx_malloc(c.len * sizeof(NXComplexFloat)));
    auto *out = static_cast<NXComplexFloat *>(nx_malloc(c.len * sizeof(NXComplexFloat)));
    ASSERT_TRUE(in && out);
    memcpy(in, x.data(), c.len * sizeof(*in));
    // Taken before the transform runs, since in place it overwrites in.
    const std::vector<LDComplex> ref = tx_reference_dft(to_ld(in, c.len), c.inv ? 1 : -1);

    NXComplexFloat *dst = c.inplace ? in : out;
    tx.fn(tx.ctx, dst, in, sizeof(NXComplexFloat));
    // The allowed error grows with the number of stages: 1e-5 at 1024 points, where log2 is 10,
    // and about 1e-4 for the naive 1021.
    const double tol = (is_naive_prime(c.len) ? 1e-5 : 1e-6) * std::max(1.0, log2(c.len));
    EXPECT_LE(tx_rel_rms(to_ld(dst, c.len), ref), tol);

    // The opposite direction brings back len times the input.
    TXHolder back;
    ASSERT_EQ(back.init(NX_TX_FFT_FLOAT, !c.inv, c.len, nullptr, c.inplace ? NX_TX_INPLACE : 0),
              0);
    NXComplexFloat *round = c.inplace ? dst : out;
    // The spectrum moves into in, which frees out to receive the second transform.
    if (!c.inplace)
        memcpy(in, out, c.len * sizeof(*in));
    back.fn(back.ctx, round, c.inplace ? dst : in, sizeof(NXComplexFloat));
    std::vector<LDComplex> expect(c.len);
    // Built from x, because by now in and out no longer hold the original samples.
    for (int i = 0; i < c.len; i++)
        expect[i] = LDComplex(x[2 * i], x[2 * i + 1]) * static_cast<long double>(c.len);
    // Two transforms have added their errors, so the bound is doubled.
    EXPECT_LE(tx_rel_rms(to_ld(round, c.len), expect), 2 * tol);

    nx_free(in);
    nx_free(out);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TXFFTAccuracy, testing::ValuesIn(fft_cases()), fft_case_name);

TEST(TXFFT, LengthOneCopiesOneElement)
{
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_FFT_FLOAT, 0, 1), 0);
    // The 9s mark the elements that must not be written. out[1] would change if the copy ran past
    // one element.
    NXComplexFloat in = {1.5f, -2.0f}, out[2] = {{9, 9}, {9, 9}};
    tx.fn(tx.ctx, out, &in, sizeof(in));
    EXPECT_EQ(out[0].re, 1.5f);
    EXPECT_EQ(out[0].im, -2.0f);
    EXPECT_EQ(out[1].re, 9.0f);
}

TEST(TXFFT, ThreePointExamples)
{
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_FFT_FLOAT, 0, 3), 0);
    NXComplexFloat out[3];
    // An impulse at 0 gives 1 in each bin. At index 1, below, bin k is exp(-2 pi i k / 3), so bin
    // 1 is -0.5 - 0.866i, and the sign of the imaginary part shows the direction.
    NXComplexFloat impulse0[3] = {{1, 0}, {0, 0}, {0, 0}};
    tx.fn(tx.ctx, out, impulse0, sizeof(NXComplexFloat));
    for (const auto &o : out) {
        EXPECT_FLOAT_EQ(o.re, 1.0f);
        EXPECT_FLOAT_EQ(o.im, 0.0f);
    }
    NXComplexFloat impulse1[3] = {{0, 0}, {1, 0}, {0, 0}};
    tx.fn(tx.ctx, out, impulse1, sizeof(NXComplexFloat));
    EXPECT_FLOAT_EQ(out[0].re, 1.0f);
    EXPECT_FLOAT_EQ(out[1].re, -0.5f);
    EXPECT_FLOAT_EQ(out[1].im, -0.8660254f);
    EXPECT_FLOAT_EQ(out[2].re, -0.5f);
    EXPECT_FLOAT_EQ(out[2].im, 0.8660254f);
}

// The odd-length codelets place output k at k times the stride rounded
// down to whole elements, and write nothing in between.
TEST(TXFFT, OddLengthStridedOutput)
{
    TXPortableOnly portable;
    for (int len : {3, 5, 7, 9}) {
        TXHolder tx;
        ASSERT_EQ(tx.init(NX_TX_FFT_FLOAT, 0, len), 0);
        ASSERT_STREQ(tx.ctx->cd_self->name, (std::string("fft") + std::to_string(len) +
                                              "_fwd_float_c").c_str());
        std::vector<float> x = tx_random_floats(2 * len, len);
        std::vector<NXComplexFloat> in(len), ref(len), out(2 * len);
        memcpy(in.data(), x.data(), len * sizeof(NXComplexFloat));
        tx.fn(tx.ctx, ref.data(), in.data(), sizeof(NXComplexFloat));
        // A complex float takes 8 bytes, so 16 is two elements and 20 is two and a half, rounded
        // down to two. Both strides must therefore put output k at out[2 * k].
        for (ptrdiff_t stride : {16, 20}) {
            const NXComplexFloat guard = {123.0f, -321.0f};
            // Refilled for each stride, so that a stray write in the second pass cannot hide
            // behind the first.
            std::fill(out.begin(), out.end(), guard);
            tx.fn(tx.ctx, out.data(), in.data(), stride);
            for (int k = 0; k < len; k++) {
                EXPECT_EQ(out[2 * k].re, ref[k].re) << len << " " << k;
                EXPECT_EQ(out[2 * k].im, ref[k].im) << len << " " << k;
                // The odd elements lie between the outputs and must still hold the guard value.
                EXPECT_EQ(out[2 * k + 1].re, guard.re);
            }
        }
    }
}

// Any nonzero direction means inverse, for the maps as much as for the
// choice of codelet.
TEST(TXFFT, NonzeroDirectionIsInverse)
{
    // 16 is a power of two and 60 a product of coprime factors, so the direction is tested on two
    // ways of building the index maps. If one place tested for 1 and another for nonzero,
    // direction 2 would mix forward and inverse parts.
    for (int len : {16, 60}) {
        TXHolder one, two;
        ASSERT_EQ(one.init(NX_TX_FFT_FLOAT, 1, len), 0);
        ASSERT_EQ(two.init(NX_TX_FFT_FLOAT, 2, len), 0);
        const std::vector<float> x = tx_random_floats(2 * len, 3);
        std::vector<NXComplexFloat> in(len), a(len), b(len);
        memcpy(in.data(), x.data(), len * sizeof(NXComplexFloat));
        one.fn(one.ctx, a.data(), in.data(), sizeof(NXComplexFloat));
        two.fn(two.ctx, b.data(), in.data(), sizeof(NXComplexFloat));
        EXPECT_EQ(memcmp(a.data(), b.data(), len * sizeof(NXComplexFloat)), 0) << len;
    }
}

TEST(TXFFT, ImpulsesGiveOnesAndRotations)
{
    for (int len : {2, 8, 32, 15, 11}) {
        TXHolder tx;
        ASSERT_EQ(tx.init(NX_TX_FFT_FLOAT, 0, len), 0);
        std::vector<NXComplexFloat> in(len, {0, 0}), out(len);
        // An impulse at index 1 makes bin k equal to exp(-2 pi i k / len). For length 8, bin 2 is
        // -i.
        in[1] = {1, 0};
        tx.fn(tx.ctx, out.data(), in.data(), sizeof(NXComplexFloat));
        for (int k = 0; k < len; k++) {
            EXPECT_NEAR(out[k].re, cos(2 * M_PI * k / len), 1e-6) << len << " " << k;
            EXPECT_NEAR(out[k].im, -sin(2 * M_PI * k / len), 1e-6) << len << " " << k;
        }
    }
}

// Which codelet serves which request when only the portable list counts.
TEST(TXFFT, SelectedCodelets)
{
    TXPortableOnly portable;
    const struct {
        int len;
        uint64_t flags;
        const char *name;
        const char *sub;
    } cases[] = {
        {8, 0, "fft_float_c", "fft8_ns_float_c"},
        {256, NX_TX_INPLACE, "fft_inplace_small_float_c", "fft256_ns_float_c"},
        {131072, NX_TX_INPLACE, "fft_inplace_float_c", "fft131072_ns_float_c"},
        {12, 0, "fft_pfa_float_c", "fft3_ns_float_c"},
        {11, 0, "fft_naive_small_float_c", nullptr},
        {1031, 0, "fft_naive_float_c", nullptr},
    };
    for (const auto &c : cases) {
        TXHolder tx;
        ASSERT_EQ(tx.init(NX_TX_FFT_FLOAT, 0, c.len, nullptr, c.flags), 0);
        EXPECT_STREQ(tx.ctx->cd_self->name, c.name) << c.len;
        if (c.sub) {
            // cd[0] is read next and is only meaningful when there is a sub-transform.
            ASSERT_GE(tx.ctx->nb_sub, 1);
            EXPECT_STREQ(tx.ctx->cd[0]->name, c.sub) << c.len;
        }
    }
}

// The cycle-rotating in-place wrapper is chosen only above 65536 points;
// run it directly at small lengths.
TEST(TXFFT, CycleRotatingInplaceWrapper)
{
    const KRTXCodelet *cd = nullptr;
    for (const KRTXCodelet *const *p = kr_tx_codelet_list_float_c; *p; p++)
        if (!strcmp((*p)->name, "fft_inplace_float_c"))
            cd = *p;
    // A renamed or removed codelet fails here instead of leaving cd null for the calls below.
    ASSERT_NE(cd, nullptr);
    for (int len : {2, 5, 16, 64, 1024}) {
        for (int inv = 0; inv < 2; inv++) {
            // The context is filled by hand because the normal selection is bypassed. It must
            // start zeroed, with length, direction, type and flags set before the codelet's own
            // init.
            NXTXContext s;
            memset(&s, 0, sizeof(s));
            s.len = len;
            s.inv = inv;
            s.type = NX_TX_FFT_FLOAT;
            s.cd_self = cd;
            s.flags = cd->flags | NX_TX_INPLACE;
            ASSERT_EQ(cd->init(&s, cd, NX_TX_INPLACE | NX_TX_UNALIGNED, nullptr, len, inv, nullptr),
                      0);
            const std::vector<float> x = tx_random_floats(2 * len, len + inv);
            std::vector<NXComplexFloat> buf(len);
            memcpy(buf.data(), x.data(), len * sizeof(NXComplexFloat));
            const auto ref = tx_reference_dft(to_ld(buf.data(), len), inv ? 1 : -1);
            cd->function(&s, buf.data(), buf.data(), sizeof(NXComplexFloat));
            EXPECT_LE(tx_rel_rms(to_ld(buf.data(), len), ref), 1e-6 * std::max(1.0, log2(len)))
                << len << " " << inv;
            // No TXHolder owns this context, so what init attached to it has to be released here.
            kr_tx_uninit_tree(&s);
        }
    }
}

TEST(TXFFT, PrimeFactorSplitOfTwelve)
{
    TXPortableOnly portable;
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_FFT_FLOAT, 0, 12), 0);
    ASSERT_EQ(tx.ctx->nb_sub, 2);
    EXPECT_EQ(tx.ctx->sub[0].len, 3);
    EXPECT_EQ(tx.ctx->sub[1].len, 4);
    // The output map follows the input map in the same array, hence the offset of 12. Entry i is
    // (4 * (i / 4) + 5 * (i % 4)) % 12: for i = 6 that is 4 + 10 = 14, which wraps to 2. Each of 0
    // to 11 appears once, so no output is lost or written twice.
    const int out_map[12] = {0, 5, 10, 3, 4, 9, 2, 7, 8, 1, 6, 11};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(tx.ctx->map[12 + i], out_map[i]) << i;
}

// A nested prime-factor transform asked for a scatter order is refused:
// its folded order would not be a DFT input order.
TEST(TXFFT, NestedPrimeFactorNeverScatters)
{
    TXPortableOnly portable;
    NXTXContext parent;
    // kr_tx_init_subtx adds its result to the parent, which therefore has to start with no
    // sub-transforms.
    memset(&parent, 0, sizeof(parent));
    const KRTXCodeletOptions scatter = {KR_TX_MAP_SCATTER};
    const int ret = kr_tx_init_subtx(&parent, NX_TX_FFT_FLOAT,
                                     NX_TX_INPLACE | KR_TX_PRESHUF | NX_TX_UNALIGNED, &scatter,
                                     35, 0, nullptr);
    EXPECT_LT(ret, 0);
    // A refused request must not leave a half-built sub-transform attached to the parent.
    EXPECT_EQ(parent.sub, nullptr);
    kr_tx_uninit_tree(&parent);

    // A length whose column transform is itself composite and odd.
    for (int len : {105, 3 * 5 * 7 * 4}) {
        TXHolder tx;
        ASSERT_EQ(tx.init(NX_TX_FFT_FLOAT, 1, len), 0);
        const std::vector<float> x = tx_random_floats(2 * len, len);
        std::vector<NXComplexFloat> in(len), out(len);
        memcpy(in.data(), x.data(), len * sizeof(NXComplexFloat));
        const auto ref = tx_reference_dft(to_ld(in.data(), len), 1);
        tx.fn(tx.ctx, out.data(), in.data(), sizeof(NXComplexFloat));
        EXPECT_LE(tx_rel_rms(to_ld(out.data(), len), ref), 1e-5) << len;
    }
}

} // namespace

// The x86 transform codelets against the portable ones, at every CPU level
// this machine has, plus their selection, maps and entry forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "libnxutil/tx.h"
#include "libnxutil/tx_priv.h"
#include "libnxutil/x86/tx_float_sr_walk.h"
#include "tests/libnxutil/tx_cpu_levels.h"
#include "tests/libnxutil/tx_test_util.h"
#include "tests/support/check_dsp.h"

namespace {

using namespace tx_levels;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body; in a
// helper it would leave just the helper. Use it before forcing flags, since forcing changes which
// codelets are chosen, not which instructions the CPU can run.
#define SKIP_UNLESS_CPU(flags)                                                   \
    do {                                                                         \
        if (!cpu_has(flags))                                                     \
            GTEST_SKIP() << "this CPU lacks the instruction sets of the level"; \
    } while (0)

// n complex values with the harness's guard bytes around them.
struct Buf {
    // plane must stay declared before p: members are initialised in declaration order, and p is
    // taken from plane.data(). p is a view into that storage, two floats per complex value, and
    // lives no longer than plane.
    check_dsp::Plane<float> plane;
    NXComplexFloat *p;
    explicit Buf(int n) : plane(2 * n), p(reinterpret_cast<NXComplexFloat *>(plane.data())) { plane.fill(0.0f); }
    ::testing::AssertionResult intact() const { return plane.guards_intact(); }
};

// The CPU levels the whole transforms run at: the harness's levels that
// bring in codelets of their own, with FMA3 on top of AVX as the extra
// level its rows need. Unknown here (this CPU lacks it): flags -1.
constexpr const char *kTxLevelNames[] = {"sse2", "ssse3", "avx", "fma3", "avx2"};

// "fma3" has no entry of its own in the harness: the loop looks up "avx" instead and adds the FMA3
// bit when the detected CPU flags have it. Callers treat a negative result as a reason to skip the
// case.
int tx_level_flags(const std::string &name)
{
    const std::string base = name == "fma3" ? "avx" : name;
    for (const check_dsp::CpuLevel &lv : check_dsp::cpu_levels()) {
        if (base != lv.name)
            continue;
        if (name != "fma3")
            return lv.flags;
        return (kr_cpu_flags_x86() & NX_CPU_FLAG_FMA3) ? lv.flags | NX_CPU_FLAG_FMA3 : -1;
    }
    return -1;
}

// Widening to long double first keeps the error sums from adding single-precision rounding of
// their own to the figure being measured.
std::vector<LDComplex> to_ld(const NXComplexFloat *v, int n)
{
    std::vector<LDComplex> out(n);
    for (int i = 0; i < n; i++)
        out[i] = LDComplex(v[i].re, v[i].im);
    return out;
}

// The allowance grows with the number of radix-2 stages, as rounding error builds up from stage to
// stage: 1e-6 for n = 2, 1e-5 for n = 1024, 1.7e-5 for n = 131072. The floor of 1 keeps the bound
// above zero at n = 1, where log2 is 0.
double fft_bound(int n)
{
    return 1e-6 * std::max(1.0, std::log2(static_cast<double>(n)));
}

// FFT of x through nx_tx_init with the flags in force; the chosen root
// codelet's name is returned in *name.
std::vector<NXComplexFloat> run_fft(const std::vector<NXComplexFloat> &x, int inv, bool inplace,
                                    std::string *name, uint64_t flags = 0)
{
    const int n = static_cast<int>(x.size());
    TXHolder tx;
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. A failed init therefore records the failure and returns an empty vector,
    // whose size the caller has to check before reading from it.
    EXPECT_EQ(tx.init(NX_TX_FFT_FLOAT, inv, n, nullptr, flags | (inplace ? NX_TX_INPLACE : 0)), 0);
    if (!tx.ctx)
        return {};
    if (name)
        *name = tx.ctx->cd_self->name;
    Buf in(n), out(n);
    memcpy(in.p, x.data(), n * sizeof(NXComplexFloat));
    // In-place work takes two things that must agree: the NX_TX_INPLACE flag at init and the same
    // pointer for source and destination here. The last argument of the call is a stride in bytes,
    // so one element's size means adjacent values.
    NXComplexFloat *dst = inplace ? in.p : out.p;
    tx.fn(tx.ctx, dst, in.p, sizeof(NXComplexFloat));
    EXPECT_TRUE(in.intact());
    EXPECT_TRUE(out.intact());
    return std::vector<NXComplexFloat>(dst, dst + n);
}

std::vector<NXComplexFloat> random_complex(int n, unsigned seed)
{
    const std::vector<float> f = tx_random_floats(2 * n, seed);
    std::vector<NXComplexFloat> x(n);
    memcpy(x.data(), f.data(), 2 * n * sizeof(float));
    return x;
}

double rel_err(const std::vector<NXComplexFloat> &got, const std::vector<NXComplexFloat> &ref)
{
    return tx_rel_rms(to_ld(got.data(), static_cast<int>(got.size())),
                      to_ld(ref.data(), static_cast<int>(ref.size())));
}

// Matching is by substring, so "_avx" also finds the "_avx2" names and "_sse" finds "_sse2" and
// "_sse3".
bool is_x86_name(const std::string &name)
{
    return name.find("_sse") != std::string::npos || name.find("_avx") != std::string::npos ||
           name.find("_fma3") != std::string::npos;
}

// ------------------------------------------------------- whole transforms

std::vector<int> fft_lengths()
{
    // The powers of two run from 2 to 2^17, then come lengths of the form 15 x 2^k.
    // AvxTwoServesEveryListedFFT names an expected codelet for each entry, so a new kind of length
    // needs a branch there too.
    std::vector<int> lens;
    for (int n = 2; n <= 131072; n *= 2)
        lens.push_back(n);
    for (int n : {15, 60, 120, 240, 480, 960, 1920})
        lens.push_back(n);
    return lens;
}

// level is an index into kTxLevelNames, not a set of CPU flags; the flags are looked up when the
// test runs.
struct LevelLen {
    int level;
    int len;
};

// Gives names such as "avx2_1024". GoogleTest wants parameter names to be unique and made of
// letters, digits and underscores, so the level names have to keep to that as well.
std::string level_len_name(const testing::TestParamInfo<LevelLen> &info)
{
    return std::string(kTxLevelNames[info.param.level]) + "_" + std::to_string(info.param.len);
}

// The full product of levels and lengths is listed without asking the CPU. The set of test names
// is thus the same on each machine, and cases for a missing level skip themselves at run time.
std::vector<LevelLen> level_len_cases(const std::vector<int> &lens)
{
    std::vector<LevelLen> v;
    for (int l = 0; l < static_cast<int>(std::size(kTxLevelNames)); l++)
        for (int n : lens)
            v.push_back({l, n});
    return v;
}

class TXX86FFT : public testing::TestWithParam<LevelLen> {};

TEST_P(TXX86FFT, MatchesPortableAndReference)
{
    const std::string level = kTxLevelNames[GetParam().level];
    const int flags = tx_level_flags(level);
    const int n = GetParam().len;
    if (flags < 0)
        GTEST_SKIP() << "this CPU lacks the level";
    // The longest lengths only on random data and forward out of place:
    // their long-double reference dominates the run time.
    const bool big = n > 16384;
    for (int inv = 0; inv < (big ? 1 : 2); inv++) {
        for (int kind = 0; kind < 2; kind++) {
            std::vector<NXComplexFloat> x = random_complex(n, 11 * n + inv);
            if (kind == 1) {
                if (big)
                    continue;
                // A unit impulse at index 1 transforms to the bare twiddle factors, so a wrong
                // sign or a misplaced output shows up directly instead of being mixed into random
                // data. The modulo keeps the index in range even for n = 1.
                x.assign(n, {0, 0});
                x[1 % n] = {1, 0};
            }
            std::vector<NXComplexFloat> want;
            {
                // The block ends the portable-only setting before the level's flags are forced
                // below; otherwise the two runs could end up comparing the portable code with
                // itself.
                TXPortableOnly portable;
                want = run_fft(x, inv, false, nullptr);
            }
            // The sign is that of the exponent: -1 for forward, +1 for inverse. One reference and
            // one portable result, made out of place, serve both the in-place and out-of-place
            // runs.
            const std::vector<LDComplex> ref = tx_reference_dft(to_ld(x.data(), n), inv ? 1 : -1);
            for (bool inplace : {false, true}) {
                if (big && inplace)
                    continue;
                std::string name;
                std::vector<NXComplexFloat> got;
                {
                    check_dsp::ScopedCpuFlags forced(flags);
                    got = run_fft(x, inv, inplace, &name);
                }
                SCOPED_TRACE(name + (inv ? " inverse" : " forward") + (inplace ? " in place" : "") +
                             (kind ? " impulse" : " random"));
                // This has to be fatal: run_fft returns an empty vector when init fails, and the
                // reference comparison below reads n values from got.
                ASSERT_EQ(got.size(), want.size());
                // The two limits catch different things. Agreement with the portable result is
                // held to a fixed 1e-5, while the error against the reference follows fft_bound:
                // 3e-6 at n = 8, but 1.4e-5 at n = 16384.
                EXPECT_LE(rel_err(got, want), 1e-5);
                EXPECT_LE(tx_rel_rms(to_ld(got.data(), n), ref), fft_bound(n));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, TXX86FFT, testing::ValuesIn(level_len_cases(fft_lengths())),
                         level_len_name);

// What the AVX2 level serves of the FFT lengths.
TEST(TXX86Select, AvxTwoServesEveryListedFFT)
{
    SKIP_UNLESS_CPU(kAvx2);
    check_dsp::ScopedCpuFlags forced(kAvx2);
    for (int n : fft_lengths()) {
        std::string name;
        run_fft(random_complex(n, 1), 0, false, &name);
        // The order of the branches matters: 15 is itself a multiple of 15, so it has to be tested
        // before the remainder check. After that 960 % 15 = 0 gives the 15xM codelet, while 1024 %
        // 15 = 4 falls through to split radix. Lengths 2 to 32 expect rows of lower levels even
        // with AVX2 in force.
        if (n == 2)
            EXPECT_EQ(name, "fft2_float_sse3");
        else if (n == 4)
            EXPECT_EQ(name, "fft4_fwd_float_sse2");
        else if (n == 8)
            EXPECT_EQ(name, "fft8_float_avx");
        else if (n == 16 || n == 32)
            EXPECT_EQ(name, "fft" + std::to_string(n) + "_float_fma3");
        else if (n == 15)
            EXPECT_EQ(name, "fft15_float_avx2");
        else if (n % 15 == 0)
            EXPECT_EQ(name, "fft_pfa_15xM_float_avx2") << n;
        else
            EXPECT_EQ(name, "fft_sr_float_avx2") << n;
    }
}

TEST(TXX86Select, SlowGatherPrefersFma3)
{
    SKIP_UNLESS_CPU(kAvx2);
    for (int n : {64, 1024, 131072}) {
        std::string name;
        // These lengths choose the AVX2 split-radix row under plain kAvx2, as the test above
        // expects, so the added flag alone must account for the switch to FMA3.
        check_dsp::ScopedCpuFlags forced(kAvx2 | NX_CPU_FLAG_SLOW_GATHER);
        run_fft(random_complex(n, 2), 0, false, &name);
        EXPECT_EQ(name, "fft_sr_float_fma3") << n;
    }
}

// A row gated on AVX2 runs FMA3 instructions too: AVX2 without FMA3 must
// never reach it.
TEST(TXX86Select, AvxTwoWithoutFmaFallsBack)
{
    SKIP_UNLESS_CPU(kAvx2);
    check_dsp::ScopedCpuFlags forced(kAvx2 & ~NX_CPU_FLAG_FMA3);
    for (int n : {15, 960, 1024}) {
        std::string name;
        const std::vector<NXComplexFloat> x = random_complex(n, 3);
        const std::vector<NXComplexFloat> got = run_fft(x, 0, false, &name);
        EXPECT_EQ(name.find("avx2"), std::string::npos) << name;
        EXPECT_EQ(name.find("fma3"), std::string::npos) << name;
        EXPECT_LE(tx_rel_rms(to_ld(got.data(), n), tx_reference_dft(to_ld(x.data(), n), -1)),
                  fft_bound(n));
    }
    // The inverse MDCT is checked separately because it has an AVX2 row of its own, which must be
    // passed over in the same way as the FFT rows.
    TXHolder tx;
    const float scale = 1.0f;
    ASSERT_EQ(tx.init(NX_TX_MDCT_FLOAT, 1, 1024, &scale), 0);
    EXPECT_STRNE(tx.ctx->cd_self->name, "mdct_inv_float_avx2");
}

// An unaligned request never selects the aligned-only x86 rows; the
// portable result is then used with deliberately misaligned buffers.
TEST(TXX86Select, UnalignedRequestStaysPortable)
{
    SKIP_UNLESS_CPU(kSse2);
    // All detected CPU flags are in force, so the instruction sets can't be what rules the x86
    // rows out; the NX_TX_UNALIGNED request has to do it.
    check_dsp::ScopedCpuFlags forced(kr_cpu_flags_x86());
    for (int n : {4, 8, 32, 1024, 960}) {
        TXHolder tx;
        ASSERT_EQ(tx.init(NX_TX_FFT_FLOAT, 0, n, nullptr, NX_TX_UNALIGNED), 0);
        EXPECT_FALSE(is_x86_name(tx.ctx->cd_self->name)) << tx.ctx->cd_self->name;
        // Two spare elements leave room for the 4-byte shift. That shift keeps each float on its
        // natural boundary but takes the complex values off the 8, 16 and 32 byte boundaries that
        // vector loads may rely on.
        std::vector<char> in_raw((n + 2) * sizeof(NXComplexFloat)), out_raw(in_raw.size());
        auto *in = reinterpret_cast<NXComplexFloat *>(in_raw.data() + 4);
        auto *out = reinterpret_cast<NXComplexFloat *>(out_raw.data() + 4);
        const std::vector<NXComplexFloat> x = random_complex(n, 4);
        memcpy(in, x.data(), n * sizeof(*in));
        tx.fn(tx.ctx, out, in, sizeof(NXComplexFloat));
        EXPECT_LE(tx_rel_rms(to_ld(out, n), tx_reference_dft(to_ld(x.data(), n), -1)), fft_bound(n));
    }
}

// ------------------------------------------------------------ inverse MDCT

// out[i] = -scale * sum in[k] cos(pi/N (i + N + 1/2)(k + 1/2)).
std::vector<double> imdct_reference(const std::vector<float> &in, double scale)
{
    const int n = static_cast<int>(in.size());
    // The angle is pi * m / (4N) with m = (2i + 2N + 1)(2k + 1) taken mod 8N.
    const long long period = 8LL * n;
    // One table of 8N cosines replaces N x N calls to cosl: 16384 entries instead of about 4.2
    // million calls for N = 2048. Reducing the integer m keeps the angle within one turn, so large
    // products cost no precision.
    std::vector<long double> cos_tab(period);
    for (long long m = 0; m < period; m++)
        cos_tab[m] = cosl(3.141592653589793238462643383279502884L * m / (4.0L * n));
    std::vector<double> out(n);
    for (int i = 0; i < n; i++) {
        long double acc = 0;
        // For n = 16 the period is 128. With i = 15, a is 30 + 32 + 1 = 63; at k = 15 the product
        // is 63 * 31 = 1953, and 1953 % 128 = 33 picks the table entry.
        const long long a = 2LL * i + 2LL * n + 1;
        for (int k = 0; k < n; k++)
            acc += in[k] * cos_tab[(a * (2LL * k + 1)) % period];
        out[i] = static_cast<double>(-scale * acc);
    }
    return out;
}

// Root of the error energy over the reference energy. For an all-zero reference the ratio has no
// meaning, so the absolute error is returned instead of dividing by zero. got must hold at least
// ref.size() values.
double rel_err_real(const float *got, const std::vector<double> &ref)
{
    long double err = 0, energy = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        err += (got[i] - ref[i]) * (got[i] - ref[i]);
        energy += ref[i] * ref[i];
    }
    return static_cast<double>(energy > 0 ? sqrtl(err / energy) : sqrtl(err));
}

// Inverse MDCT of len coefficients read stride_floats apart; returns the
// chosen codelet name.
std::string run_imdct(int len, float scale, const std::vector<float> &coef, int stride_floats,
                      std::vector<float> *result)
{
    TXHolder tx;
    EXPECT_EQ(tx.init(NX_TX_MDCT_FLOAT, 1, len, &scale), 0);
    if (!tx.ctx)
        return {};
    // With a stride of 2 the slots between coefficients stay zero, so a codelet that ignored the
    // stride would read zeros in place of coefficients and miss the expected output. The stride
    // counts floats here but is handed to the transform in bytes.
    check_dsp::Plane<float> in(len * stride_floats), out(len);
    in.fill(0.0f);
    out.fill(0.0f);
    for (int k = 0; k < len; k++)
        in.data()[k * stride_floats] = coef[k];
    tx.fn(tx.ctx, out.data(), in.data(), stride_floats * static_cast<ptrdiff_t>(sizeof(float)));
    EXPECT_TRUE(out.guards_intact());
    result->assign(out.data(), out.data() + len);
    return tx.ctx->cd_self->name;
}

std::vector<int> imdct_lengths()
{
    // An inverse MDCT of n coefficients runs an FFT of n / 2 points. The list keeps that half at 8
    // to 1024 in powers of two, or at 60 to 960 in the 15 x 2^k family. MatchesPortableAndFormula
    // demands the AVX2 codelet for each entry, so a new length needs a half with a direct-call
    // FFT.
    std::vector<int> lens;
    for (int n = 16; n <= 2048; n *= 2)
        lens.push_back(n);
    for (int n : {120, 240, 480, 960, 1920})
        lens.push_back(n);
    return lens;
}

class TXX86Imdct : public testing::TestWithParam<LevelLen> {};

TEST_P(TXX86Imdct, MatchesPortableAndFormula)
{
    const std::string level = kTxLevelNames[GetParam().level];
    const int flags = tx_level_flags(level);
    const int n = GetParam().len;
    if (flags < 0)
        GTEST_SKIP() << "this CPU lacks the level";
    for (const float scale : {1.0f, -0.5f}) {
        for (int kind = 0; kind < 2; kind++) {
            std::vector<float> coef = tx_random_floats(n, n + 5);
            if (kind) {
                coef.assign(n, 0.0f);
                // A single non-zero coefficient, at index 5 for n = 16, makes the output one
                // scaled cosine of the formula.
                coef[n / 3] = 1.0f;
            }
            std::vector<float> want, got;
            {
                TXPortableOnly portable;
                run_imdct(n, scale, coef, 1, &want);
            }
            const std::vector<double> ref = imdct_reference(coef, scale);
            // The portable result was made with stride 1 and serves both strides, since spacing
            // out the same coefficients must not change the output.
            for (int stride : {1, 2}) {
                std::string name;
                {
                    check_dsp::ScopedCpuFlags forced(flags);
                    name = run_imdct(n, scale, coef, stride, &got);
                }
                SCOPED_TRACE(name + " scale " + std::to_string(scale) + " stride " + std::to_string(stride));
                if (level == "avx2") {
                    EXPECT_EQ(name, "mdct_inv_float_avx2");
                }
                std::vector<double> want_d(want.begin(), want.end());
                EXPECT_LE(rel_err_real(got.data(), want_d), 1e-5);
                // Twice the FFT allowance, for the rounding of the steps around the inner FFT:
                // 2e-5 at n = 1024.
                EXPECT_LE(rel_err_real(got.data(), ref), 2 * fft_bound(n));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, TXX86Imdct, testing::ValuesIn(level_len_cases(imdct_lengths())),
                         level_len_name);

TEST(TXX86Select, InverseMdctChoice)
{
    SKIP_UNLESS_CPU(kAvx2);
    const float scale = 1.0f;
    {
        check_dsp::ScopedCpuFlags forced(kAvx2);
        TXHolder a, b, c;
        ASSERT_EQ(a.init(NX_TX_MDCT_FLOAT, 1, 1024, &scale), 0);
        EXPECT_STREQ(a.ctx->cd_self->name, "mdct_inv_float_avx2");
        // No direct-call FFT of 384 points: the portable codelet serves.
        ASSERT_EQ(b.init(NX_TX_MDCT_FLOAT, 1, 768, &scale), 0);
        EXPECT_STRNE(b.ctx->cd_self->name, "mdct_inv_float_avx2");
        // Forward transforms are not its business.
        ASSERT_EQ(c.init(NX_TX_MDCT_FLOAT, 0, 1024, &scale), 0);
        EXPECT_STRNE(c.ctx->cd_self->name, "mdct_inv_float_avx2");
    }
    {
        // Taking away just the AVX2 bit leaves the lower instruction sets in force, which shows
        // that no lower x86 row takes over the inverse MDCT.
        check_dsp::ScopedCpuFlags forced(kAvx2 & ~NX_CPU_FLAG_AVX2);
        TXHolder a;
        ASSERT_EQ(a.init(NX_TX_MDCT_FLOAT, 1, 1024, &scale), 0);
        EXPECT_FALSE(is_x86_name(a.ctx->cd_self->name)) << a.ctx->cd_self->name;
    }
}

// --------------------------------------------------------- single rows

const KRTXCodelet *find_row(const char *name, uint64_t must_have, uint64_t must_lack)
{
    for (const KRTXCodelet *const *p = kr_tx_codelet_list_float_x86; *p; p++)
        if (!strcmp((*p)->name, name) && ((*p)->flags & must_have) == must_have &&
            !((*p)->flags & must_lack))
            return *p;
    return nullptr;
}

// A context initialised by one row, as the selection would do it.
struct RowCtx {
    // Value-initialised so that kr_tx_uninit_tree in the destructor sees zeroed fields, not
    // garbage, when init fails early or the row has none.
    NXTXContext ctx{};
    int ret = -1;
    RowCtx(const KRTXCodelet *cd, int len, int inv, const KRTXCodeletOptions *opts = nullptr)
    {
        const float scale = 1.0f;
        // These fields are filled in before init runs, so init can read them from the context. A
        // row without an init function counts as success. cd is dereferenced straight away and
        // must not be null.
        ctx.len = len;
        ctx.inv = inv;
        ctx.type = cd->type;
        ctx.flags = cd->flags;
        ctx.cd_self = cd;
        ret = cd->init ? cd->init(&ctx, cd, 0, opts, len, inv, &scale) : 0;
    }
    ~RowCtx() { kr_tx_uninit_tree(&ctx); }
    // The destructor tears down what the context holds, so a copy would release the same tree
    // twice.
    RowCtx(const RowCtx &) = delete;
    RowCtx &operator=(const RowCtx &) = delete;
};

// One kernel in its entry forms: plain takes input in natural order, ns takes it already permuted,
// and asm_name is the direct-call form, null where the table has none. cpu is the level needed to
// run them, lens the lengths tried.
struct EntryPair {
    const char *plain;
    const char *ns;  // also the name stem checked with "_asm_"
    const char *asm_name;
    int cpu;
    std::vector<int> lens;
};

std::vector<EntryPair> entry_pairs()
{
    const std::vector<int> sr = {64, 128, 256, 512, 1024, 2048, 4096, 8192, 65536};
    return {
        {"fft8_float_sse3", "fft8_ns_float_sse3", "fft8_asm_float_sse3", kSse3, {8}},
        {"fft8_float_avx", "fft8_ns_float_avx", "fft8_asm_float_avx", kAvx, {8}},
        {"fft16_float_avx", "fft16_ns_float_avx", "fft16_asm_float_avx", kAvx, {16}},
        {"fft16_float_fma3", "fft16_ns_float_fma3", "fft16_asm_float_fma3", kFma3, {16}},
        {"fft32_float_avx", "fft32_ns_float_avx", "fft32_asm_float_avx", kAvx, {32}},
        {"fft32_float_fma3", "fft32_ns_float_fma3", "fft32_asm_float_fma3", kFma3, {32}},
        {"fft_sr_float_avx", "fft_sr_ns_float_avx", "fft_sr_asm_float_avx", kAvx, sr},
        {"fft_sr_float_fma3", "fft_sr_ns_float_fma3", "fft_sr_asm_float_fma3", kFma3, sr},
        {"fft_sr_float_avx2", "fft_sr_ns_float_avx2", "fft_sr_asm_float_avx2", kAvx2, sr},
        {"fft15_float_avx2", "fft15_ns_float_avx2", nullptr, kAvx2, {15}},
        {"fft_pfa_15xM_float_avx2", "fft_pfa_15xM_ns_float_avx2", "fft_pfa_15xM_asm_float_avx2",
         kAvx2, {60, 120, 240, 480, 960, 1920}},
    };
}

// The no-shuffle and direct-call entries on input permuted by the map
// equal the plain entry bit for bit, in and out of place, and leave the
// context as it was.
TEST(TXX86Entries, NoShuffleEqualsPlain)
{
    for (const EntryPair &e : entry_pairs()) {
        // Skips just this row: GTEST_SKIP would end the test and drop the remaining rows that this
        // CPU can run.
        if (!cpu_has(e.cpu))
            continue;
        check_dsp::ScopedCpuFlags forced(e.cpu);
        // The flag masks tell the three forms apart independently of the names: plain must lack
        // KR_TX_PRESHUF, ns must have it but lack KR_TX_ASM_CALL, and the direct-call form must
        // have KR_TX_ASM_CALL.
        const KRTXCodelet *plain = find_row(e.plain, 0, KR_TX_PRESHUF);
        const KRTXCodelet *ns = find_row(e.ns, KR_TX_PRESHUF, KR_TX_ASM_CALL);
        const KRTXCodelet *as = e.asm_name ? find_row(e.asm_name, KR_TX_ASM_CALL, 0) : nullptr;
        ASSERT_TRUE(plain && ns) << e.plain;
        for (int n : e.lens) {
            for (int inv = 0; inv < 2; inv++) {
                SCOPED_TRACE(std::string(e.plain) + " " + std::to_string(n) + (inv ? " inverse" : ""));
                const KRTXCodeletOptions gather = {KR_TX_MAP_GATHER};
                RowCtx p(plain, n, inv), q(ns, n, inv, &gather);
                ASSERT_EQ(p.ret, 0);
                ASSERT_EQ(q.ret, 0);
                const std::vector<NXComplexFloat> x = random_complex(n, n + inv);
                Buf in(n), want(n), perm(n), got(n);
                memcpy(in.p, x.data(), n * sizeof(NXComplexFloat));
                plain->function(&p.ctx, want.p, in.p, sizeof(NXComplexFloat));
                // Checking the plain result against the reference here carries over to the other
                // entries, as they are compared with it bit for bit afterwards.
                EXPECT_LE(tx_rel_rms(to_ld(want.p, n), tx_reference_dft(to_ld(x.data(), n), inv ? 1 : -1)),
                          fft_bound(n));
                const int32_t *map = q.ctx.map;
                // In the gather direction, map[j] names the input element that belongs in slot j.
                // With a map of {0, 3, 2, 1}, slot 1 receives x[3].
                for (int j = 0; j < n; j++)
                    perm.p[j] = x[map[j]];
                ns->function(&q.ctx, got.p, perm.p, sizeof(NXComplexFloat));
                EXPECT_EQ(memcmp(got.p, want.p, n * sizeof(NXComplexFloat)), 0);
                // The in-place run uses perm again without refilling it, so it also relies on the
                // out-of-place call above having left its input untouched.
                ns->function(&q.ctx, perm.p, perm.p, sizeof(NXComplexFloat));
                EXPECT_EQ(memcmp(perm.p, want.p, n * sizeof(NXComplexFloat)), 0);
                EXPECT_TRUE(want.intact());
                EXPECT_TRUE(got.intact());
                EXPECT_TRUE(perm.intact());
                if (as) {
                    RowCtx a(as, n, inv, &gather);
                    ASSERT_EQ(a.ret, 0);
                    // perm now holds a finished transform, so it is refilled, this time through
                    // the map of the direct-call context itself.
                    for (int j = 0; j < n; j++)
                        perm.p[j] = x[a.ctx.map[j]];
                    const NXTXContext before = a.ctx;
                    // The context copy above shares the map pointer, so a change to the entries
                    // would show in both. The entries are copied separately to catch that.
                    std::vector<int32_t> map_before(a.ctx.map, a.ctx.map + n);
                    as->function(&a.ctx, perm.p, perm.p, sizeof(NXComplexFloat));
                    EXPECT_EQ(a.ctx.len, before.len);
                    EXPECT_EQ(a.ctx.inv, before.inv);
                    EXPECT_EQ(a.ctx.map, before.map);
                    EXPECT_EQ(a.ctx.sub, before.sub);
                    EXPECT_EQ(a.ctx.tmp, before.tmp);
                    EXPECT_EQ(a.ctx.fn[0], before.fn[0]);
                    EXPECT_TRUE(std::equal(map_before.begin(), map_before.end(), a.ctx.map));
                    EXPECT_EQ(memcmp(perm.p, want.p, n * sizeof(NXComplexFloat)), 0);
                    EXPECT_TRUE(perm.intact());
                }
            }
        }
    }
}

// AVX and FMA3 kernels of one length agree within single-precision
// rounding (the fused forms round once less).
TEST(TXX86Entries, AvxAndFmaAgree)
{
    SKIP_UNLESS_CPU(kFma3);
    for (int n : {16, 32, 64, 1024, 16384}) {
        std::vector<NXComplexFloat> a, b;
        const std::vector<NXComplexFloat> x = random_complex(n, 9);
        {
            check_dsp::ScopedCpuFlags forced(kAvx);
            a = run_fft(x, 0, false, nullptr);
        }
        {
            check_dsp::ScopedCpuFlags forced(kFma3);
            b = run_fft(x, 0, false, nullptr);
        }
        // The allowed difference follows the transform length: 4e-6 for 16 points and 1.4e-5 for
        // 16384.
        EXPECT_LE(rel_err(a, b), 1e-6 * std::log2(n)) << n;
    }
}

TEST(TXX86Maps, SmallRowMaps)
{
    // The 2-point request with preshuffle: identity.
    RowCtx two(find_row("fft2_float_sse3", KR_TX_PRESHUF, 0), 2, 0);
    ASSERT_EQ(two.ret, 0);
    EXPECT_EQ(two.ctx.map[0], 0);
    EXPECT_EQ(two.ctx.map[1], 1);
    // The 4-point inverse under preshuffle exchanges elements 1 and 3.
    RowCtx four(find_row("fft4_fwd_float_sse2", KR_TX_PRESHUF, 0), 4, 1);
    ASSERT_EQ(four.ret, 0);
    // Replacing input j by input (4 - j) % 4 reverses the sign of the exponent, so a forward
    // kernel yields the inverse transform. That turns 1 into 3 and 3 into 1, while 0 and 2 stay
    // put.
    const int32_t want4[4] = {0, 3, 2, 1};
    EXPECT_EQ(memcmp(four.ctx.map, want4, sizeof(want4)), 0);
    // The 15-point map in slot order.
    SKIP_UNLESS_CPU(kAvx2);
    check_dsp::ScopedCpuFlags forced(kAvx2);
    RowCtx f15(find_row("fft15_float_avx2", 0, KR_TX_PRESHUF), 15, 0);
    ASSERT_EQ(f15.ret, 0);
    // The first three entries are the multiples of 5, with remainders 2, 1 and 0 modulo 3. The
    // other twelve follow in fours with the same remainders: 8, 11, 14, 2, then 13, 1, 4, 7, then
    // 3, 6, 9, 12.
    const int32_t want15[15] = {5, 10, 0, 8, 11, 14, 2, 13, 1, 4, 7, 3, 6, 9, 12};
    EXPECT_EQ(memcmp(f15.ctx.map, want15, sizeof(want15)), 0);
}

TEST(TXX86Entries, FourPointInverseThroughMap)
{
    SKIP_UNLESS_CPU(kSse2);
    const KRTXCodelet *fwd = find_row("fft4_fwd_float_sse2", KR_TX_PRESHUF, 0);
    const KRTXCodelet *inv = find_row("fft4_inv_float_sse2", 0, KR_TX_ASM_CALL);
    ASSERT_TRUE(fwd && inv);
    RowCtx f(fwd, 4, 1), i(inv, 4, 1);
    ASSERT_EQ(f.ret, 0);
    const std::vector<NXComplexFloat> x = random_complex(4, 17);
    Buf a(4), b(4), perm(4);
    for (int j = 0; j < 4; j++)
        perm.p[j] = x[f.ctx.map[j]];
    fwd->function(&f.ctx, a.p, perm.p, sizeof(NXComplexFloat));
    // The forward row needed its input permuted by the map, but the inverse row takes it in
    // natural order, so perm is put back to x before the second call.
    memcpy(perm.p, x.data(), sizeof(NXComplexFloat) * 4);
    inv->function(&i.ctx, b.p, perm.p, sizeof(NXComplexFloat));
    EXPECT_EQ(memcmp(a.p, b.p, 4 * sizeof(NXComplexFloat)), 0);
}

TEST(TXX86Maps, MdctInitInversePermutation)
{
    SKIP_UNLESS_CPU(kAvx2);
    check_dsp::ScopedCpuFlags forced(kAvx2);
    const KRTXCodelet *cd = find_row("mdct_inv_float_avx2", 0, 0);
    RowCtx m(cd, 16, 1);
    ASSERT_EQ(m.ret, 0);
    EXPECT_EQ(m.ctx.sub[0].len, 8);
    // The map holds two tables in a row: entries 0 to 7 are the FFT's permutation and entries 8 to
    // 15 its inverse. If map[i] is 4, then map[12] must be i.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(m.ctx.map[8 + m.ctx.map[i]], i);
    // Half lengths without a direct-call FFT fail, so selection moves on.
    RowCtx bad(cd, 96, 1);
    EXPECT_LT(bad.ret, 0);
    // 15 twice is no 15 x 2^k.
    RowCtx pfa(find_row("fft_pfa_15xM_float_avx2", 0, KR_TX_PRESHUF), 225 * 4, 0);
    EXPECT_LT(pfa.ret, 0);
}

// The split-radix recursion: the half by climbing, the quarters of 32
// points and more as calls, each reading and writing at the same offset.
struct WalkRecorder {
    std::vector<std::pair<int, int>> *calls;
    void leaf(int, int) const {}
    void quarter(int pos, int n) const
    {
        // The call is recorded before the walk goes down into it, so a quarter appears ahead of
        // the calls nested inside it: {128, 256} precedes {32, 320}. Pairs are stored as length,
        // then offset, the reverse of the parameter order.
        if (n >= 32)
            calls->push_back({n, pos});
        tx_sr_walk(*this, pos, n);
    }
    void combine(int, int) const {}
};

TEST(TXX86Entries, SplitRadixCallOrder)
{
    std::vector<std::pair<int, int>> calls;
    tx_sr_walk(WalkRecorder{&calls}, 0, 1024);
    // A block of n points has its quarters at n/2 and 3n/4 from its start. The climb through the
    // half of 1024 gives {32, 64} and {32, 96} from 128, {64, 128} and {64, 192} from 256, and so
    // on up to {256, 512} and {256, 768}. The quarter at 256 adds {32, 320} and {32, 352}, its own
    // pair shifted by 256.
    const std::vector<std::pair<int, int>> want = {
        {32, 64},   {32, 96},  {64, 128}, {64, 192},  {128, 256}, {32, 320}, {32, 352},
        {128, 384}, {32, 448}, {32, 480}, {256, 512}, {32, 576},  {32, 608}, {64, 640},
        {64, 704},  {256, 768}, {32, 832}, {32, 864}, {64, 896},  {64, 960},
    };
    EXPECT_EQ(calls, want);
    calls.clear();
    // The quarters of 64 points are 16 long, below the limit of 32, so nothing is recorded. 128 is
    // the first power of two whose quarters count.
    tx_sr_walk(WalkRecorder{&calls}, 0, 64);
    EXPECT_TRUE(calls.empty());
    tx_sr_walk(WalkRecorder{&calls}, 0, 128);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{32, 64}, {32, 96}}));
}

} // namespace

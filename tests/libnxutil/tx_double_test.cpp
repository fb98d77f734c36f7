// Double-precision transforms against long-double references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/tx.h"
#include "libnxutil/tx_priv.h"
#include "libnxutil/tx_tables.h"
#include "tests/libnxutil/tx_test_util.h"

namespace {

// The L suffix keeps the digits beyond double precision, so the references do not inherit a
// rounded pi where long double is wider.
const long double kPi = 3.141592653589793238462643383279502884L;

// Returns n values from -1 to 1. The fixed seed gives the same input on each run, so a failing
// length can be repeated.
std::vector<double> random_doubles(size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(n);
    for (auto &x : v)
        x = dist(rng);
    return v;
}

// Root of the squared error over the squared reference, which makes one bound usable for outputs
// of any size. got must hold ref.size() elements, and ref must not be all zero or the division has
// no meaning.
double rel_rms(const double *got, const std::vector<long double> &ref)
{
    long double err = 0, energy = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        err += (got[i] - ref[i]) * (got[i] - ref[i]);
        energy += ref[i] * ref[i];
    }
    return static_cast<double>(std::sqrt(err / energy));
}

TEST(TXDoubleTables, CosineAndConstants)
{
    // Asking for 16 must also leave the table for 8 filled, since entry [0][1], cos(2 pi / 8), is
    // read below without a call of its own. Index 1 holds the table for 16, whose element i is
    // cos(2 pi i / 16).
    kr_tx_init_tabs_double(16);
    const double *c16 = kr_tx_cos_tables_double[1];
    EXPECT_EQ(c16[1], cos(0.39269908169872414));
    EXPECT_EQ(c16[0], 1.0);
    // This is cos(pi / 2), which must be an exact zero. Calling cos() on the rounded double angle
    // would give about 6e-17.
    EXPECT_EQ(c16[4], 0.0);
    EXPECT_EQ(kr_tx_cos_tables_double[0][1], 0.7071067811865476);
    kr_tx_init_tabs_double(9);
    // Entry 7 must be the difference of the two rounded entries, bit for bit, not a separately
    // rounded constant.
    EXPECT_EQ(kr_tx_consts_9_double[7], kr_tx_consts_9_double[3] - kr_tx_consts_9_double[4]);
    // The expected double is slightly off -0.5, so a table holding the round number would fail.
    EXPECT_EQ(kr_tx_consts_9_double[0], -0.4999999999999998);
}

// Every power of two up to 131072 and the odd and mixed lengths, both
// directions; in place must give the very bits of out of place.
TEST(TXDoubleFFT, AccuracyInAndOutOfPlace)
{
    std::vector<int> lens = {3, 5, 7, 9, 11, 15, 60, 960, 2053};
    for (int n = 2; n <= 131072; n *= 2)
        lens.push_back(n);
    for (int len : lens) {
        const std::vector<double> x = random_doubles(2 * len, len);
        std::vector<LDComplex> xl(len);
        // The random values are read as interleaved pairs, real part first, which matches the
        // memcpy into NXComplexDouble below.
        for (int i = 0; i < len; i++)
            xl[i] = {x[2 * i], x[2 * i + 1]};
        for (int inv : {0, 1}) {
            // The sign is that of the exponent: -1 for the forward transform, 1 for the inverse.
            // Neither direction is scaled.
            const std::vector<LDComplex> ref = tx_reference_dft(xl, inv ? 1 : -1);
            TXHolder oop, ip;
            ASSERT_EQ(oop.init(NX_TX_FFT_DOUBLE, inv, len), 0) << len;
            ASSERT_EQ(ip.init(NX_TX_FFT_DOUBLE, inv, len, nullptr, NX_TX_INPLACE), 0) << len;
            std::vector<NXComplexDouble> in(len), out(len), buf(len);
            std::memcpy(in.data(), x.data(), len * sizeof(NXComplexDouble));
            // Copied before either transform runs, so both start from the same bits.
            buf = in;
            oop.fn(oop.ctx, out.data(), in.data(), sizeof(NXComplexDouble));
            ip.fn(ip.ctx, buf.data(), buf.data(), sizeof(NXComplexDouble));
            std::vector<std::complex<double>> got(len);
            for (int i = 0; i < len; i++)
                got[i] = {out[i].re, out[i].im};
            // The naive rows (11, 2053) form the angle j * (k * phi) as
            // defined, which costs bits as the angle grows.
            const double bound = (len == 11 || len == 2053) ? 1e-12 : 1e-14;
            EXPECT_LE(tx_rel_rms(got, ref), bound) << len << " inv " << inv;
            // memcmp also tells 0.0 from -0.0, so the in-place path must do the same arithmetic in
            // the same order, not merely come close.
            EXPECT_EQ(std::memcmp(out.data(), buf.data(), len * sizeof(NXComplexDouble)), 0)
                << len << " inv " << inv;
        }
    }
}

// An impulse at index 0 puts its own value in each bin. 4.94e-324 is the smallest positive double,
// so flushing subnormals to zero, or halving it on the way, would lose it.
TEST(TXDoubleFFT, SubnormalImpulse)
{
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_FFT_DOUBLE, 0, 64), 0);
    std::vector<NXComplexDouble> in(64, {0, 0}), out(64);
    in[0].re = 4.9406564584124654e-324;
    tx.fn(tx.ctx, out.data(), in.data(), sizeof(NXComplexDouble));
    for (const auto &v : out) {
        EXPECT_EQ(v.re, in[0].re);
        EXPECT_EQ(v.im, 0.0);
    }
}

// cos(pi / (4n) * a) for a modulo its period 8n: both MDCT sums use it.
std::vector<long double> mdct_cos(int n)
{
    // One period is 8n steps of pi / (4n), which is 2 pi. Reducing the index keeps each angle
    // small, where cos loses no bits to the size of its argument.
    std::vector<long double> t(8 * n);
    for (int a = 0; a < 8 * n; a++)
        t[a] = std::cos(kPi / (4.0L * n) * a);
    return t;
}

// Direct sum of 2n samples into n coefficients, with the angle pi/n (i + 1/2 + n/2)(k + 1/2)
// written in whole steps of pi / (4n). For n = 4, i = 7, k = 3 the step is (14 + 1 + 4) * 7 = 133,
// and 133 % 32 = 5. The cast widens the product to 64 bits before the remainder is taken.
std::vector<long double> mdct_ref(const std::vector<double> &x, int n)
{
    const std::vector<long double> t = mdct_cos(n);
    std::vector<long double> out(n);
    for (int k = 0; k < n; k++) {
        long double sum = 0;
        for (int i = 0; i < 2 * n; i++)
            sum += x[i] * t[(static_cast<int64_t>(2 * i + 1 + n) * (2 * k + 1)) % (8 * n)];
        out[k] = sum;
    }
    return out;
}

// The full inverse: -sum c[k] cos(pi/n (i + 1/2 + n/2)(k + 1/2)).
std::vector<long double> imdct_full_ref(const std::vector<double> &c, int n)
{
    // The kernel is that of mdct_ref with the roles of i and k swapped, so the same table serves.
    // Each of the 2n outputs sums n coefficients.
    const std::vector<long double> t = mdct_cos(n);
    std::vector<long double> out(2 * n);
    for (int i = 0; i < 2 * n; i++) {
        long double sum = 0;
        for (int k = 0; k < n; k++)
            sum += c[k] * t[(static_cast<int64_t>(2 * i + 1 + n) * (2 * k + 1)) % (8 * n)];
        out[i] = -sum;
    }
    return out;
}

// The length passed to init is the number of coefficients n. The forward transform reads 2n
// samples, the inverse writes n, and the inverse with NX_TX_IMDCT_FULL writes 2n.
TEST(TXDoubleMdct, ForwardAndInverseAgainstSums)
{
    for (int n : {4, 12, 120, 480, 960, 1024}) {
        // Seeds n and n + 1 keep the samples and the coefficients independent of each other.
        const std::vector<double> x = random_doubles(2 * n, n);
        const std::vector<double> c = random_doubles(n, n + 1);
        const std::vector<long double> fwd_ref = mdct_ref(x, n);
        const std::vector<long double> inv_ref = imdct_full_ref(c, n);
        for (double scale : {1.0, -1.0, 0.5}) {
            TXHolder fwd, inv, full;
            ASSERT_EQ(fwd.init(NX_TX_MDCT_DOUBLE, 0, n, &scale), 0);
            ASSERT_EQ(inv.init(NX_TX_MDCT_DOUBLE, 1, n, &scale), 0);
            ASSERT_EQ(full.init(NX_TX_MDCT_DOUBLE, 1, n, &scale, NX_TX_IMDCT_FULL), 0);
            // Each scale works on a fresh copy, so a transform that writes to its input cannot
            // disturb the next pass.
            std::vector<double> in = x, out(n);
            fwd.fn(fwd.ctx, out.data(), in.data(), sizeof(double));
            std::vector<long double> ref(n);
            for (int k = 0; k < n; k++)
                ref[k] = scale * fwd_ref[k];
            EXPECT_LE(rel_rms(out.data(), ref), 1e-13) << n << " " << scale;

            std::vector<double> cin = c, half(n), whole(2 * n);
            // Both inverses read cin in turn, so the comparison of half with whole relies on the
            // first call leaving it unchanged.
            inv.fn(inv.ctx, half.data(), cin.data(), sizeof(double));
            full.fn(full.ctx, whole.data(), cin.data(), sizeof(double));
            // ref held n forward values until here and now takes the 2n inverse ones.
            ref.resize(2 * n);
            for (int i = 0; i < 2 * n; i++)
                ref[i] = scale * inv_ref[i];
            EXPECT_LE(rel_rms(whole.data(), ref), 1e-13) << n << " " << scale;
            // The first half is odd about its middle and the second half even. For n = 4, whole[0]
            // is -whole[3] and whole[7] is whole[4]. Exact equality holds only if the mirrored
            // samples are copies, not separately rounded results.
            for (int i = 0; i < n / 2; i++) {
                EXPECT_EQ(whole[i], -whole[n - 1 - i]) << n << " " << i;
                EXPECT_EQ(whole[2 * n - 1 - i], whole[n + i]) << n << " " << i;
            }
            // The short inverse is the middle n samples of the full one: for n = 4, half[0..3] is
            // whole[2..5]. ASSERT ends the test at the first difference instead of printing up to
            // n of them.
            for (int i = 0; i < n; i++)
                ASSERT_EQ(half[i], whole[n / 2 + i]) << n << " " << i;
        }
    }
}

TEST(TXDoubleMdct, ScaleSignAndHalf)
{
    const int n = 960;
    const std::vector<double> x = random_doubles(2 * n, 5);
    std::vector<double> out[3];
    const double scales[3] = {1.0, -1.0, 0.5};
    for (int i = 0; i < 3; i++) {
        TXHolder tx;
        ASSERT_EQ(tx.init(NX_TX_MDCT_DOUBLE, 0, n, &scales[i]), 0);
        std::vector<double> in = x;
        out[i].resize(n);
        tx.fn(tx.ctx, out[i].data(), in.data(), sizeof(double));
    }
    // The tolerance is absolute. With 1920 inputs spread over -1 to 1, an output is typically near
    // sqrt(1920 / 6), about 18, so 1e-12 is roughly 6e-14 in relative terms.
    for (int k = 0; k < n; k++) {
        EXPECT_NEAR(out[1][k], -out[0][k], 1e-12);
        EXPECT_NEAR(out[2][k], 0.5 * out[0][k], 1e-12);
    }
}

// Widens the real input to complex with zero imaginary parts and returns len bins. The callers
// read bins 0 to len / 2, since for real input the others are their conjugates.
std::vector<LDComplex> real_dft(const std::vector<double> &x)
{
    std::vector<LDComplex> xl(x.begin(), x.end());
    return tx_reference_dft(xl, -1);
}

TEST(TXDoubleRdft, BinsRoundTripAndParts)
{
    const int len = 16;
    const std::vector<double> x = random_doubles(len, 3);
    const std::vector<LDComplex> ref = real_dft(x);
    TXHolder r2c, c2r, r2i;
    ASSERT_EQ(r2c.init(NX_TX_RDFT_DOUBLE, 0, len), 0);
    ASSERT_EQ(c2r.init(NX_TX_RDFT_DOUBLE, 1, len), 0);
    ASSERT_EQ(r2i.init(NX_TX_RDFT_DOUBLE, 0, len, nullptr, NX_TX_REAL_TO_IMAGINARY), 0);
    // bins needs len + 2 doubles because 16 real samples give 9 complex bins, 0 to 8.
    std::vector<double> in = x, bins(len + 2), back(len), parts(len);
    r2c.fn(r2c.ctx, bins.data(), in.data(), sizeof(double));
    for (int k = 0; k <= len / 2; k++) {
        EXPECT_NEAR(bins[2 * k], static_cast<double>(ref[k].real()), 1e-14) << k;
        EXPECT_NEAR(bins[2 * k + 1], static_cast<double>(ref[k].imag()), 1e-14) << k;
    }
    // The first and last bins of a real transform have no imaginary part. These must be exact
    // zeros, not rounding residue.
    EXPECT_EQ(bins[1], 0.0);
    EXPECT_EQ(bins[len + 1], 0.0);
    c2r.fn(c2r.ctx, back.data(), bins.data(), sizeof(double));
    // Neither direction divides by the length, so the round trip multiplies by 16.
    for (int i = 0; i < len; i++)
        EXPECT_NEAR(back[i], 16 * x[i], 1e-13) << i;
    in = x;
    r2i.fn(r2i.ctx, parts.data(), in.data(), sizeof(double));
    // The imaginary-only output leaves out bins 0 and 8, which are zero, so bin k lands at index k
    // - 1 and seven values are checked.
    for (int k = 1; k < len / 2; k++)
        EXPECT_NEAR(parts[k - 1], static_cast<double>(ref[k].imag()), 1e-14) << k;
    // Bin 4 is a quarter of the length, where k and len / 2 - k are the same bin, so a routine
    // that works on such pairs has to treat it apart.
    EXPECT_NEAR(parts[3], static_cast<double>(ref[4].imag()), 1e-14);

    // 10 and 14 are 2 mod 4 and 16 is a multiple of 4. The choice table below shows different
    // codelets for these two kinds of length.
    for (int l : {10, 14, 16}) {
        const std::vector<double> y = random_doubles(l, l);
        const std::vector<LDComplex> r = real_dft(y);
        const double scale = 0.75;
        TXHolder rr;
        ASSERT_EQ(rr.init(NX_TX_RDFT_DOUBLE, 0, l, &scale, NX_TX_REAL_TO_REAL), 0);
        std::vector<double> yin = y, out(l);
        rr.fn(rr.ctx, out.data(), yin.data(), sizeof(double));
        for (int k = 0; k <= l / 2; k++)
            EXPECT_NEAR(out[k], scale * static_cast<double>(r[k].real()), 1e-14) << l << " " << k;
    }
}

TEST(TXDoubleDct, IIThenIIIAndTypeI)
{
    const std::vector<double> x = random_doubles(8, 9);
    TXHolder ii, iii;
    ASSERT_EQ(ii.init(NX_TX_DCT_DOUBLE, 0, 8), 0);
    // The inverse is requested with half the length: 4 here gives the DCT-III of 8 points, as the
    // ctx->len check confirms.
    ASSERT_EQ(iii.init(NX_TX_DCT_DOUBLE, 1, 4), 0);
    ASSERT_EQ(iii.ctx->len, 8);
    // coef and back have two elements more than the 8 points. The inverse uses coef[8], so a
    // buffer of exactly 8 would be overrun.
    std::vector<double> in = x, coef(10), back(10);
    ii.fn(ii.ctx, coef.data(), in.data(), sizeof(double));
    for (int k = 0; k < 8; k++) {
        long double sum = 0;
        for (int n = 0; n < 8; n++)
            sum += x[n] * std::cos(kPi * (n + 0.5L) * k / 8);
        // The forward DCT-II carries a factor of 2 over the plain cosine sum.
        EXPECT_NEAR(coef[k], static_cast<double>(2 * sum), 1e-14) << k;
    }
    coef[8] = 123.0;  // the DCT-III writes its own in[L]
    iii.fn(iii.ctx, back.data(), coef.data(), sizeof(double));
    // The gain of both directions together is twice the length, 2 * 8 = 16.
    for (int n = 0; n < 8; n++)
        EXPECT_NEAR(back[n], 16 * x[n], 1e-13) << n;

    const int n = 6;
    const double scale = 1.25;
    const std::vector<double> y = random_doubles(n, 12);
    TXHolder d1, s1;
    ASSERT_EQ(d1.init(NX_TX_DCT_I_DOUBLE, 0, n, &scale), 0);
    ASSERT_EQ(s1.init(NX_TX_DST_I_DOUBLE, 0, n, &scale), 0);
    // Both types run over a mirrored copy of the input: 2 * (6 - 1) = 10 points for the DCT-I and
    // 2 * (6 + 1) = 14 for the DST-I. The output buffers below are sized to match, although only
    // the first 6 values are compared.
    EXPECT_EQ(d1.ctx->sub[0].len, 10);
    EXPECT_EQ(s1.ctx->sub[0].len, 14);
    std::vector<double> yin = y, o1(2 * (n - 1)), o2(2 * (n + 1));
    d1.fn(d1.ctx, o1.data(), yin.data(), sizeof(double));
    s1.fn(s1.ctx, o2.data(), yin.data(), sizeof(double));
    for (int k = 0; k < n; k++) {
        // In the DCT-I the two end samples count once and the inner ones twice. cos(pi k) gives
        // the last sample its alternating sign.
        long double c = y[0] + ((k & 1) ? -y[n - 1] : y[n - 1]), s = 0;
        for (int j = 1; j < n - 1; j++)
            c += 2 * y[j] * std::cos(kPi * j * k / (n - 1));
        for (int i = 0; i < n; i++)
            s += 2 * y[i] * std::sin(kPi * (i + 1) * (k + 1) / (n + 1));
        EXPECT_NEAR(o1[k], static_cast<double>(scale * c), 1e-13) << k;
        EXPECT_NEAR(o2[k], static_cast<double>(scale * s), 1e-13) << k;
    }
}

} // namespace

namespace {

// Which record serves a request; for "double" rows the int32 twin is
// checked too (same list order and values, "_int32_c" names).
struct ChoiceCase {
    int family;  // 0 fft, 1 mdct, 2 rdft, 3 dctI, 4 dstI
    int inv;
    int len;
    uint64_t flags;
    const char *name;  // base name without the type suffix, null: no record
    int sub_len;       // length of sub[0], 0 unchecked
};

// The MDCT rows follow from its inner FFT of len / 2 points: 960 gives 480 = 15 * 32, so sub[0]
// has length 32, while 12 gives 6 = 3 * 2. The full inverse wraps a plain inverse of its own
// length, hence 1024.
const ChoiceCase kChoices[] = {
    {0, 0, 11, 0, "fft_naive_small", 0},
    {0, 0, 2053, 0, "fft_naive", 0},
    {0, 0, 60, 0, "fft_pfa", 0},
    {0, 0, 1024, NX_TX_INPLACE, "fft_inplace_small", 1024},
    {0, 0, 131072, NX_TX_INPLACE, "fft_inplace", 131072},
    {0, 1, 5, 0, "fft", 5},
    {1, 0, 960, 0, "mdct_pfa_15xM_fwd", 32},
    {1, 1, 960, 0, "mdct_pfa_15xM_inv", 32},
    {1, 0, 1024, 0, "mdct_fwd", 512},
    {1, 0, 12, 0, "mdct_pfa_3xM_fwd", 2},
    {1, 0, 36, 0, "mdct_pfa_9xM_fwd", 2},
    // 15 x 12 is refused (not coprime); the 9, 5 and 3 forms would need a
    // pre-permuted FFT of 20, 36 or 60, which none is, so the plain form.
    {1, 0, 360, 0, "mdct_fwd", 180},
    {1, 1, 1024, NX_TX_IMDCT_FULL, "mdct_inv_full", 1024},
    {1, 0, 1024, NX_TX_IMDCT_FULL, nullptr, 0},
    {1, 0, 10, 0, "mdct_naive_fwd", 0},  // 2 mod 4: the fast forms refuse
    {2, 0, 12, NX_TX_REAL_TO_REAL, "rdft_r2r", 6},
    {2, 0, 10, NX_TX_REAL_TO_REAL, "rdft_r2r_mod2", 5},
    {2, 0, 10, NX_TX_REAL_TO_IMAGINARY, "rdft_r2i_mod2", 5},
    {2, 0, 10, 0, nullptr, 0},
    {2, 0, 2, NX_TX_REAL_TO_REAL, nullptr, 0},       // length 2 refused, no overread
    {2, 0, 2, NX_TX_REAL_TO_IMAGINARY, nullptr, 0},
    {3, 0, 2, 0, nullptr, 0},  // DCT-I of 2 asks for that length
    {2, 1, 16, 0, "rdft_c2r", 8},
    {3, 0, 6, 0, "dctI", 10},
    {4, 0, 6, 0, "dstI", 14},
    {3, 0, 7, 0, nullptr, 0},
    {4, 0, 7, 0, nullptr, 0},
};

// The column order must match the numbering of ChoiceCase::family, and fixed picks the row as 0 or
// 1.
NXTXType family_type(int family, bool fixed)
{
    static const NXTXType types[2][5] = {
        {NX_TX_FFT_DOUBLE, NX_TX_MDCT_DOUBLE, NX_TX_RDFT_DOUBLE, NX_TX_DCT_I_DOUBLE,
         NX_TX_DST_I_DOUBLE},
        {NX_TX_FFT_INT32, NX_TX_MDCT_INT32, NX_TX_RDFT_INT32, NX_TX_DCT_I_INT32,
         NX_TX_DST_I_INT32},
    };
    return types[fixed][family];
}

// Runs the whole table for one sample type. Only the suffix and the transform type change, so a
// row holds for both types or fails for one of them.
void check_choices(bool fixed)
{
    const char *suffix = fixed ? "_int32_c" : "_double_c";
    for (const ChoiceCase &c : kChoices) {
        // Names the row in each failure message, as the assertions alone do not show which request
        // they belong to.
        SCOPED_TRACE(std::to_string(c.family) + " len " + std::to_string(c.len) + " inv " +
                     std::to_string(c.inv) + " " + suffix);
        TXHolder tx;
        const int ret = tx.init(family_type(c.family, fixed), c.inv, c.len, nullptr, c.flags);
        if (!c.name) {
            EXPECT_LT(ret, 0);
            // A refused request has no codelet to look at, so the name and length checks are
            // skipped.
            continue;
        }
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(tx.ctx->cd_self->name, std::string(c.name) + suffix);
        if (c.sub_len) {
            EXPECT_EQ(tx.ctx->sub[0].len, c.sub_len);
        }
    }
    // The plain wrapper never serves in place.
    for (const KRTXCodelet *const *p = fixed ? kr_tx_codelet_list_int32_c
                                             : kr_tx_codelet_list_double_c;
         *p; p++) {
        if (std::string((*p)->name) == std::string("fft") + suffix) {
            EXPECT_FALSE((*p)->flags & NX_TX_INPLACE);
        }
    }
}

TEST(TXDoubleChoice, Table)
{
    int rows = 0;
    for (const KRTXCodelet *const *p = kr_tx_codelet_list_double_c; *p; p++)
        rows++;
    // The number is tied to the null-terminated list. Adding or removing a codelet means changing
    // it here and, for its twin, in TXInt32Choice.
    EXPECT_EQ(rows, 58);
    check_choices(false);
}

} // namespace

namespace {

// The fixed-point list must have the same number of records and make the same choices as the
// double one.
TEST(TXInt32Choice, Table)
{
    int rows = 0;
    for (const KRTXCodelet *const *p = kr_tx_codelet_list_int32_c; *p; p++)
        rows++;
    EXPECT_EQ(rows, 58);
    check_choices(true);
}

} // namespace

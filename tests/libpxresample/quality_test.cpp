// Resampling quality through the whole pipeline (fltp, defaults, final
// flush): sine accuracy, pass-band flatness, aliasing and imaging, each
// measured by a weighted least-squares fit of sinusoids. Where libsoxr is
// available its HQ setting is measured on the same input beside.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#ifdef KORVID_HAVE_SOXR
#include <soxr.h>
#endif

#include "tests/libpxresample/pxr_test_util.h"

namespace {

using Signal = std::vector<float>;

// Phase is zero at sample 0 and time is i / rate. A converter that adds no delay therefore gives
// the same formula at the output rate, which sine_figures relies on.
Signal tone(int rate, double freq, double amp, int len)
{
    Signal s(size_t(len), 0.f);
    for (int i = 0; i < len; i++)
        s[size_t(i)] = float(amp * std::sin(2 * M_PI * freq * i / rate));
    return s;
}

// Through pxr_convert in blocks of 1024, then flushed.
Signal resample(const Signal &in, int in_rate, int out_rate, const char *opts = nullptr)
{
    PXRPtr s = pxr_open(NX_CH_LAYOUT_MONO, NX_SAMPLE_FMT_FLTP, in_rate, NX_CH_LAYOUT_MONO,
                        NX_SAMPLE_FMT_FLTP, out_rate, opts);
    // An empty signal stands for failure. With nothing to sum, fit divides zero by zero and
    // returns NaN, and NaN fails the bounds the tests check.
    if (!s)
        return {};
    Signal out;
    std::vector<float> buf(8192);
    uint8_t *op[] = {reinterpret_cast<uint8_t *>(buf.data())};
    // The last block may be shorter than 1024. From 44100 to 48000 a full block grows to about
    // 1115 samples, well inside the 8192 that buf holds.
    for (size_t pos = 0; pos < in.size(); pos += 1024) {
        const int n = int(std::min<size_t>(1024, in.size() - pos));
        const uint8_t *ip[] = {reinterpret_cast<const uint8_t *>(in.data() + pos)};
        const int r = pxr_convert(s.get(), op, 8192, ip, n);
        if (r < 0)
            return {};
        out.insert(out.end(), buf.begin(), buf.begin() + r);
    }
    int r;
    // A null input with a count of 0 asks for the samples still held in the filter. The loop ends
    // at the first return that is not positive; without it the output would lack its tail.
    while ((r = pxr_convert(s.get(), op, 8192, nullptr, 0)) > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + r);
    return out;
}

#ifdef KORVID_HAVE_SOXR
Signal resample_soxr(const Signal &in, int in_rate, int out_rate)
{
    // The expected length plus 16 samples of slack. The resize below cuts it to what libsoxr
    // really wrote, so trailing zeros never enter the fit.
    Signal out(size_t(double(in.size()) * out_rate / in_rate + 16));
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    size_t done = 0;
    // libsoxr returns an error string, null on success, so a non-null result means failure. A null
    // I/O specification selects its default of interleaved float samples, which suits one channel.
    if (soxr_oneshot(in_rate, out_rate, 1, in.data(), in.size(), nullptr, out.data(), out.size(),
                     &done, nullptr, &q, &rt))
        return {};
    out.resize(done);
    return out;
}
#endif

// Amplitudes of the given frequencies (and a constant) fitted jointly to
// y[from, to) with Hann weights.
std::vector<double> fit(const Signal &y, int rate, const std::vector<double> &freqs, int from,
                        int to)
{
    // Each frequency takes a sine and a cosine column and the constant takes the last one: two
    // frequencies make five unknowns.
    const size_t k = 2 * freqs.size() + 1;
    std::vector<double> a(k * k, 0.0), b(k, 0.0), row(k);
    for (int n = from; n < to; n++) {
        // The weight is 0 at from and rises to 1 in the middle, so the cut ends of the span leak
        // little of a strong tone into the figure of a weak one.
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (n - from) / (to - from));
        for (size_t f = 0; f < freqs.size(); f++) {
            const double ph = 2 * M_PI * freqs[f] * n / rate;
            row[2 * f] = std::sin(ph);
            row[2 * f + 1] = std::cos(ph);
        }
        row[k - 1] = 1;
        for (size_t i = 0; i < k; i++) {
            // Sums the normal equations of the weighted fit, a being the k by k matrix in row
            // order and b the right-hand side.
            b[i] += w * row[i] * y[size_t(n)];
            for (size_t j = 0; j < k; j++)
                a[i * k + j] += w * row[i] * row[j];
        }
    }
    // Gaussian elimination with partial pivoting.
    for (size_t c = 0; c < k; c++) {
        size_t p = c;
        for (size_t r = c + 1; r < k; r++)
            if (std::fabs(a[r * k + c]) > std::fabs(a[p * k + c]))
                p = r;
        for (size_t j = 0; j < k; j++)
            std::swap(a[c * k + j], a[p * k + j]);
        std::swap(b[c], b[p]);
        for (size_t r = c + 1; r < k; r++) {
            const double m = a[r * k + c] / a[c * k + c];
            // Columns left of c are already eliminated, so the update starts at c.
            for (size_t j = c; j < k; j++)
                a[r * k + j] -= m * a[c * k + j];
            b[r] -= m * b[c];
        }
    }
    std::vector<double> x(k);
    // Back substitution from the last row up. The test decrements after comparing, so c runs from
    // k - 1 down to 0 and the unsigned index is not used after it wraps.
    for (size_t c = k; c-- > 0;) {
        double v = b[c];
        for (size_t j = c + 1; j < k; j++)
            v -= a[c * k + j] * x[j];
        x[c] = v / a[c * k + c];
    }
    std::vector<double> amps(freqs.size());
    // Combining the sine and cosine parts makes the amplitude independent of phase, so a delay
    // does not change it. The constant term is solved for but not returned.
    for (size_t f = 0; f < freqs.size(); f++)
        amps[f] = std::hypot(x[2 * f], x[2 * f + 1]);
    return amps;
}

// For amplitude ratios: 0.5 gives about -6.02. sine_figures works on sums of squares and so uses a
// factor of 10 instead.
double db(double v)
{
    return 20 * std::log10(v);
}

struct SineFigures {
    double snr, thdn;
};

// SNR against the analytic sine (so a delay counts as error) and THD+N
// against the fitted one, away from the ends.
SineFigures sine_figures(const Signal &y, int rate, double freq, double amp)
{
    // Leaves out 50 ms at both ends, 2400 samples at 48000, where the filter runs into the edges
    // of the signal.
    const int from = rate / 20, to = int(y.size()) - rate / 20;
    double sig = 0, err = 0;
    for (int n = from; n < to; n++) {
        const double want = amp * std::sin(2 * M_PI * freq * n / rate);
        sig += want * want;
        err += (y[size_t(n)] - want) * (y[size_t(n)] - want);
    }
    // Residual after the fitted tone, unweighted over the same span.
    const std::vector<double> a = fit(y, rate, {freq}, from, to);
    double res = 0, fitted = 0;
    {
        // Phase of the fit: refit sin/cos directly.
        double s_ = 0, c_ = 0, ss = 0, cc = 0, sc = 0;
        // Two unknowns and no constant term, unlike fit, so an offset in the output stays in the
        // residual and counts as distortion.
        for (int n = from; n < to; n++) {
            const double ph = 2 * M_PI * freq * n / rate;
            s_ += y[size_t(n)] * std::sin(ph);
            c_ += y[size_t(n)] * std::cos(ph);
            ss += std::sin(ph) * std::sin(ph);
            cc += std::cos(ph) * std::cos(ph);
            sc += std::sin(ph) * std::cos(ph);
        }
        // Solves the two by two system by Cramer's rule.
        const double det = ss * cc - sc * sc;
        const double xs = (s_ * cc - c_ * sc) / det, xc = (c_ * ss - s_ * sc) / det;
        for (int n = from; n < to; n++) {
            const double ph = 2 * M_PI * freq * n / rate;
            const double m = xs * std::sin(ph) + xc * std::cos(ph);
            fitted += m * m;
            res += (y[size_t(n)] - m) * (y[size_t(n)] - m);
        }
    }
    (void)a;
    return {10 * std::log10(sig / err), 10 * std::log10(res / fitted)};
}

struct Rates {
    int in, out;
};
const Rates kRates[] = {{44100, 48000}, {48000, 44100}, {96000, 44100}};

// Joined with underscores because gtest allows only letters, digits and underscores in the names
// of parameterised tests.
std::string rate_name(const Rates &r)
{
    return std::to_string(r.in) + "_to_" + std::to_string(r.out);
}

class PXRQuality : public ::testing::TestWithParam<Rates> {};

TEST_P(PXRQuality, Sine)
{
    const Rates r = GetParam();
    const double amp = std::pow(10.0, -1 / 20.0);
    const Signal in = tone(r.in, 1000, amp, r.in);
    const Signal out = resample(in, r.in, r.out);
    // One second goes in, so one second at the output rate must come out, which also shows that
    // the flush delivered the tail.
    EXPECT_LE(std::abs(double(out.size()) - double(r.out)), 1.0);
    const SineFigures f = sine_figures(out, r.out, 1000, amp);
    EXPECT_GE(f.snr, 95.0);
    EXPECT_LE(f.thdn, -100.0);
    RecordProperty("snr_db", std::to_string(f.snr));
    RecordProperty("thdn_db", std::to_string(f.thdn));
#ifdef KORVID_HAVE_SOXR
    const Signal ref = resample_soxr(in, r.in, r.out);
    const SineFigures g = sine_figures(ref, r.out, 1000, amp);
    RecordProperty("soxr_snr_db", std::to_string(g.snr));
    // The measurement itself resolves far better than the bound above.
    EXPECT_GE(g.snr, 120.0);
#endif
}

TEST_P(PXRQuality, PassBand)
{
    const Rates r = GetParam();
    const double amp = 0.5;
    for (double f : {100.0, 1000.0, 5000.0, 10000.0, 15000.0, 17000.0, 18000.0}) {
        const Signal out = resample(tone(r.in, f, amp, r.in / 4), r.in, r.out);
        const double g = db(fit(out, r.out, {f}, 1000, int(out.size()) - 1000)[0] / amp);
        EXPECT_NEAR(g, 0.0, 0.02) << f << " Hz";
    }
    const Signal out = resample(tone(r.in, 20000, amp, r.in / 4), r.in, r.out);
    const double g = db(fit(out, r.out, {20000}, 1000, int(out.size()) - 1000)[0] / amp);
    // 20 kHz is close to the 22050 Hz limit and the default filter is already falling there. The
    // loss is pinned on both sides, so a change of the default filter shows even if it flattens
    // the band.
    EXPECT_NEAR(g, r.out > r.in ? -0.50 : -1.28, 0.05);
}

TEST_P(PXRQuality, AliasesAndImages)
{
    const Rates r = GetParam();
    const double amp = 0.5;
    if (r.out > r.in) {
        // The image of a 10 kHz tone at in - 10 kHz.
        const Signal out = resample(tone(r.in, 10000, amp, r.in / 2), r.in, r.out);
        // For 44100 this is 34100, above half of the output rate. Sampled at 48000 it coincides
        // with 13900, sign aside, so the fit still measures the image where it lands.
        const double image = r.in - 10000.0;
        const auto a = fit(out, r.out, {10000, image}, 1000, int(out.size()) - 1000);
        EXPECT_LE(db(a[1] / amp), -98.0);
        return;
    }
    // These tones lie above the output's limit of 22050 and must vanish. At 96000 they run from
    // 26000 to 46000, folding to 18100 down to 1900; at 48000 the bound is 24000 and the loop has
    // no passes.
    for (double f = 26000; f < r.in / 2.0; f += 4000) {
        const Signal out = resample(tone(r.in, f, amp, r.in / 4), r.in, r.out);
        const double alias = std::fabs(r.out - f);
        const double a = fit(out, r.out, {alias}, 1000, int(out.size()) - 1000)[0];
        EXPECT_LE(db(a / amp), -90.0) << f << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, PXRQuality, ::testing::ValuesIn(kRates),
                         [](const ::testing::TestParamInfo<Rates> &i) { return rate_name(i.param); });

// The setting that compares with libsoxr's HQ in the benchmark.
constexpr const char *kSharp = "filter_size=256:cutoff=0.95:kaiser_beta=14";

TEST(PXRQualitySharp, FlatAndClean)
{
    const double amp = 0.5;
    for (const Rates r : kRates) {
        SCOPED_TRACE(rate_name(r));
        for (double f : {1000.0, 10000.0, 18000.0, 20000.0}) {
            const Signal out = resample(tone(r.in, f, amp, r.in / 4), r.in, r.out, kSharp);
            const double g = db(fit(out, r.out, {f}, 2000, int(out.size()) - 2000)[0] / amp);
            EXPECT_NEAR(g, 0.0, 0.01) << f << " Hz";
        }
        if (r.out < r.in) {
            // Just 1 kHz past the output limit: 23050 folds to 21050. It is below 24000, so both
            // downward conversions can carry it in their input.
            const double f = r.out / 2.0 + 1000;
            const Signal out = resample(tone(r.in, f, amp, r.in / 4), r.in, r.out, kSharp);
            const double a = fit(out, r.out, {r.out - f}, 2000, int(out.size()) - 2000)[0];
            EXPECT_LE(db(a / amp), -138.0) << f << " Hz";
#ifdef KORVID_HAVE_SOXR
            const Signal ref = resample_soxr(tone(r.in, f, amp, r.in / 4), r.in, r.out);
            RecordProperty("soxr_alias_db_" + rate_name(r),
                           std::to_string(db(fit(ref, r.out, {r.out - f}, 2000, int(ref.size()) - 2000)[0] / amp)));
#endif
        } else {
            // The images at 43100, 34100 and 24100 appear at 4900, 13900 and 23900 in the 48000
            // output. The tone is fitted along with its image so that it does not leak into the
            // image's figure.
            for (double f : {1000.0, 10000.0, 20000.0}) {
                const Signal out = resample(tone(r.in, f, amp, r.in / 4), r.in, r.out, kSharp);
                const double image = r.in - f;
                const auto a = fit(out, r.out, {f, image}, 2000, int(out.size()) - 2000);
                EXPECT_LE(db(a[1] / amp), -138.0) << f << " Hz";
            }
        }
    }
}

}  // namespace

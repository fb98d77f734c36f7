// Envelope round trip: a full-band source (48 kHz) is split into a 24 kHz
// core, coded by the library's AAC encoder, and SBR envelopes quantised
// here from the source's QMF energies; the decoded high band must carry
// those energies within 1.5 dB per envelope band. Energies are measured
// with a 64-band complex QMF analysis whose scale is tied to the decoder's
// own 32-band analysis (the domain the envelopes are coded in).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "libnxcodec/aac/sbr.h"
#include "tests/libnxcodec/aac/sbr_stream.h"
#include "tests/libnxcodec/aac/aacenc_session.h"

namespace {

constexpr int kFrames = 48; // core frames of 1024

// A stationary full-band source at 48 kHz: white noise through a one-pole
// low-pass (falling about 9.5 dB towards 24 kHz).
std::vector<float> full_band_source(size_t n)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> d(-0.1, 0.1);
    std::vector<float> x(n);
    double y = 0;
    for (float &v : x)
        v = float(y = d(rng) + 0.5 * y);
    return x;
}

// Its low band at 24 kHz: low-passed below 11 kHz (a Blackman-windowed
// sinc, flat to far below a step of the envelopes) and decimated.
std::vector<float> core_band(const std::vector<float> &x)
{
    constexpr int half = 95;
    std::vector<double> h(2 * half + 1);
    const double fc = 11000.0 / 48000.0;
    for (int t = -half; t <= half; t++) {
        const double w = 0.42 + 0.5 * cos(M_PI * t / half) + 0.08 * cos(2 * M_PI * t / half);
        h[t + half] = w * (t ? sin(2 * M_PI * fc * t) / (M_PI * t) : 2 * fc);
    }
    std::vector<float> out(x.size() / 2);
    for (size_t j = 0; j < out.size(); j++) {
        double acc = 0;
        for (int t = -half; t <= half; t++) {
            const long i = long(2 * j) + t;
            if (i >= 0 && i < long(x.size()))
                acc += h[t + half] * x[i];
        }
        out[j] = float(acc);
    }
    return out;
}

// Mean |X_k|^2 per band of a complex QMF analysis (bands of the window
// taps * 2 / 20 samples), over `slots` slots from sample `from`:
// X_k(l) = sum_n c[n] x[from + bands l + n] exp(-i pi (k + 0.5) n / bands),
// c the 640-tap window (every second tap for 32 bands). A constant phase
// per band and the time origin do not change these energies.
std::vector<double> band_energies(const std::vector<float> &x, size_t from, int slots, int bands)
{
    const int taps = 10 * bands;
    const int stride = 64 / bands;
    std::vector<std::complex<double>> basis(size_t(bands) * taps);
    for (int k = 0; k < bands; k++)
        for (int n = 0; n < taps; n++)
            basis[size_t(k) * taps + n] = double(kr_sbr_qmf_window[n * stride]) *
                                          std::polar(1.0, -M_PI * (k + 0.5) * n / bands);
    std::vector<double> e(bands, 0.0);
    for (int l = 0; l < slots; l++) {
        const float *p = x.data() + from + size_t(bands) * l;
        for (int k = 0; k < bands; k++) {
            std::complex<double> acc = 0;
            const std::complex<double> *b = &basis[size_t(k) * taps];
            for (int n = 0; n < taps; n++)
                acc += double(p[n]) * b[n];
            e[k] += std::norm(acc);
        }
    }
    for (double &v : e)
        v /= slots;
    return e;
}

// Mean |W_k|^2 of the decoder's own 32-band analysis over the frames of x
// (core rate), skipping the first two frames of its delay line.
std::vector<double> decoder_band_energies(KRAACDecContext *ac, KRSBRContext *sbr,
                                          const std::vector<float> &x)
{
    // The vector kernels want their arrays aligned as in the context.
    struct Buffers {
        alignas(32) float delay[1312];
        alignas(32) float z[320];
        alignas(32) float W[2][32][32][2];
    };
    auto b = std::make_unique<Buffers>();
    std::fill_n(b->delay, 1312, 0.0f);
    std::vector<double> e(32, 0.0);
    const int frames = int(x.size() / 1024);
    for (int f = 0; f < frames; f++) {
        kr_sbr_qmf_analysis(ac->float_dsp, sbr->mdct_ana, sbr->mdct_ana_fn, &sbr->dsp,
                            x.data() + 1024 * f, b->delay, b->z, b->W, 0);
        if (f < 2)
            continue;
        for (int l = 0; l < 32; l++)
            for (int k = 0; k < 32; k++)
                e[k] += std::norm(std::complex<double>(b->W[0][l][k][0], b->W[0][l][k][1]));
    }
    for (double &v : e)
        v /= 32.0 * (frames - 2);
    return e;
}

double db(double v)
{
    return 10 * log10(v);
}

} // namespace

TEST(AacSbrEnvelope, RoundTripWithinOneAndAHalfDb)
{
    const std::vector<float> full = full_band_source(2048 * kFrames);
    const std::vector<float> core = core_band(full);

    AacEncodeSettings st;
    st.sample_rate = 24000;
    st.bit_rate = 128000;
    st.options = {{"aac_pns", "0"}, {"aac_is", "0"}};
    const AacEncoded enc = aac_encode(st, {core, core});
    ASSERT_EQ(enc.open_ret, 0);
    ASSERT_EQ(enc.ret, 0);
    const std::vector<uint8_t> adts = aac_adts(enc);

    // One high-resolution envelope a frame, no limiting, no smoothing,
    // noise floors at 0 dB (half of each band's energy is noise).
    SbrHeaderFields h;
    h.extra_2 = true;
    h.limiter_bands = 0;
    h.limiter_gains = 3;
    h.interpol_freq = 1;
    h.smoothing_mode = 1;
    const auto t = sbr_tables_for(h, 48000);
    const int kx = t->kx[1], m = t->m[1];
    ASSERT_GT(m, 0);

    // The 64-band measure in the decoder's domain: its scale from the
    // decoder's 32-band analysis of the core rendering, band by band over
    // the low band (they must agree on a single factor).
    AacTestDecoder dec({});
    ASSERT_EQ(dec.open_ret, 0);
    const auto probe = sbr_with_payloads(
        adts, 6,
        [](int, SbrPayloadWriter &w) {
            w.bits(1, 0);
            return true;
        },
        1);
    int got = 0;
    ASSERT_GE(dec.decode(probe[0], &got), 0);
    KRSBRContext *sbr = kr_aac_sbr_context(dec.ac()->elements[KR_AAC_TYPE_CPE][0]);
    const std::vector<double> e32 = decoder_band_energies(dec.ac(), sbr, core);
    const std::vector<double> src64 = band_energies(full, 2048 * 2, 32 * (kFrames - 3), 64);
    double lo = 1e300, hi = 0;
    for (int k = 2; k < 26; k++) {
        lo = std::min(lo, e32[k] / src64[k]);
        hi = std::max(hi, e32[k] / src64[k]);
    }
    ASSERT_LT(db(hi / lo), 0.5) << "the two analyses differ in shape";
    const double scale = sqrt(lo * hi);

    // Quantised envelope (1.5 dB steps): E = 2^(q / 2 + 6) per QMF sample.
    std::vector<int> q(t->n[1]);
    std::vector<double> band(t->n[1]);
    for (int i = 0; i < t->n[1]; i++) {
        double sum = 0;
        for (int k = t->f_tablehigh[i]; k < t->f_tablehigh[i + 1]; k++)
            sum += src64[k] * scale;
        band[i] = sum / (t->f_tablehigh[i + 1] - t->f_tablehigh[i]);
        q[i] = std::clamp(int(lround(2 * (log2(band[i]) - 6))), 0, 127);
    }
    // Noise floors at 2^-24 leave the envelope energy to the patches; at
    // 1 (0 dB) half of it is noise. Noise is added as independent complex
    // values, of which the real-valued synthesis keeps half the power (a
    // real signal fills only half of the bank's complex dimensions), so
    // the measured band falls to 1/2 + 1/4 of the envelope: -1.25 dB.
    const struct {
        int noise_q;
        double expect_db;
    } cases[] = {{30, 0.0}, {6, 10 * log10(0.75)}};
    for (const auto &c : cases) {
        SCOPED_TRACE("noise floor value " + std::to_string(c.noise_q));
        const auto frames = sbr_with_payloads(adts, 6, [&](int i, SbrPayloadWriter &w) {
            w.bits(1, i % 8 == 0);
            if (i % 8 == 0)
                w.header(h);
            w.bits(1, 0).bits(1, 0); // no extra data, not coupled
            for (int ch = 0; ch < 2; ch++)
                w.grid({0, 0, 0, 0, {}, {}, 0, {1}}); // FIXFIX, one envelope
            for (int ch = 0; ch < 2; ch++)
                w.bits(1, 0).bits(1, 0); // frequency deltas
            for (int ch = 0; ch < 2; ch++)
                for (int j = 0; j < t->n_q; j++)
                    w.bits(2, 0); // no inverse filtering
            for (int ch = 0; ch < 2; ch++) {
                w.bits(7, q[0]);
                for (int j = 1; j < t->n[1]; j++)
                    w.code(1, q[j] - q[j - 1]);
            }
            for (int ch = 0; ch < 2; ch++) {
                w.bits(5, c.noise_q);
                for (int j = 1; j < t->n_q; j++)
                    w.code(5, 0);
            }
            w.bits(1, 0).bits(1, 0).bits(1, 0); // no sinusoids, no extension
            return true;
        });

        AacTestDecoder out({});
        for (const auto &f : frames)
            ASSERT_GE(out.decode(f, &got), 0);
        ASSERT_EQ(out.planes.size(), 2u);
        ASSERT_GE(out.planes[0].size(), size_t(2048 * kFrames));
        // Past the encoder's and the banks' start-up.
        const std::vector<double> out64 =
            band_energies(out.planes[0], 2048 * 6, 32 * (kFrames - 8), 64);

        for (int k = 2; k < kx - 1; k++)
            EXPECT_NEAR(db(out64[k] / src64[k]), 0.0, 1.0) << "low band " << k;
        for (int i = 0; i < t->n[1]; i++) {
            double sum = 0;
            for (int k = t->f_tablehigh[i]; k < t->f_tablehigh[i + 1]; k++)
                sum += out64[k] * scale;
            const double measured = sum / (t->f_tablehigh[i + 1] - t->f_tablehigh[i]);
            EXPECT_NEAR(db(measured / band[i]), c.expect_db, 1.5)
                << "envelope band " << i << " (QMF bands " << t->f_tablehigh[i] << ".."
                << t->f_tablehigh[i + 1] - 1 << "), q " << q[i];
        }
    }
}

// The AAC encoder's coding tools as decoders hear them: noise substitution
// keeps band energies, intensity stereo keeps the channels' band ratios,
// TNS filters that both decoders undo; and the LFE's band limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "libnxcodec/aac/aacenc.h"
#include "libnxcodec/nxcodec.h"
#include "tests/libnxcodec/aac/aacenc_session.h"
#include "tests/support/command.h"
#include "tests/support/wav_compare.h"

namespace {

// Band types of the coded (nonzero) bands of every channel, counted over
// the stream.
struct CodebookCount {
    int n[16] = {};
    void add(const KRAACEncContext *s)
    {
        for (int e = 0; e < s->element_map[0]; e++) {
            const int chans = s->element_map[1 + e] == 1 ? 2 : 1;
            for (int ch = 0; ch < chans; ch++) {
                const KRAACEncChannel &c = s->elements[e].channel[ch];
                for (int w = 0; w < c.ics.num_windows; w += c.ics.window_group_length[w])
                    for (int g = 0; g < c.ics.max_sfb; g++)
                        if (!c.zero_band[w * 16 + g])
                            n[c.band_codebook[w * 16 + g] & 15]++;
            }
        }
    }
};

// RMS level in dB of each channel of planes within a band, through sox.
std::vector<double> band_levels(const Planes &p, int rate, const std::string &path, int lo,
                                int hi)
{
    std::vector<int16_t> pcm(p[0].size() * p.size());
    for (size_t i = 0; i < p[0].size(); i++)
        for (size_t c = 0; c < p.size(); c++)
            pcm[i * p.size() + c] =
                int16_t(std::lround(std::fmax(-32768.0f, std::fmin(32767.0f, p[c][i] * 32768.0f))));
    const std::vector<uint8_t> wav = make_wav(pcm.data(), pcm.size() * 2, WavSampleType::S16,
                                              int(p.size()), rate);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(wav.data()), std::streamsize(wav.size()));
    std::vector<double> out;
    for (size_t c = 0; c < p.size(); c++) {
        int status = -1;
        const std::string text =
            run_command("sox '" + path + "' -n remix " + std::to_string(c + 1) + " sinc " +
                            std::to_string(lo) + "-" + std::to_string(hi) + " stats 2>&1",
                        &status);
        const size_t at = text.find("RMS lev dB");
        out.push_back(at == std::string::npos ? -1000.0 : atof(text.c_str() + at + 10));
    }
    return out;
}

TEST(AacEncTools, NoiseAndIntensityBandsOccurAt64k)
{
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox missing";
    const std::string dir = scratch_dir("books");
    const Planes src = sox_signal(dir, "src", 44100, 2, 2,
                                  "synth 10 pinknoise pinknoise remix 1v0.3,2v0.05 1v0.15,2v0.05");
    ASSERT_EQ(src.size(), 2u);
    CodebookCount count;
    AacEncodeSettings st;
    st.bit_rate = 64000;
    st.on_packet = [&](const KRAACEncContext *s) { count.add(s); };
    const AacEncoded enc = aac_encode(st, src);
    ASSERT_EQ(enc.ret, 0);
    EXPECT_GT(count.n[13], 0);
    EXPECT_GT(count.n[14] + count.n[15], 0);
    printf("noise %d, intensity %d + %d bands\n", count.n[13], count.n[14], count.n[15]);

    // Noise bands keep the energy of the band, intensity the ratio of the
    // channels (source 2:1 in level, -5.2 dB).
    const Planes dec = aac_decode(enc);
    ASSERT_EQ(dec.size(), 2u);
    Planes aligned = dec;
    for (auto &c : aligned)
        c.erase(c.begin(), c.begin() + 1024);
    const std::vector<double> a = band_levels(src, 44100, dir + "/a.wav", 6000, 11000);
    const std::vector<double> b = band_levels(aligned, 44100, dir + "/b.wav", 6000, 11000);
    printf("6-11 kHz: source %.2f %.2f dB, decoded %.2f %.2f dB\n", a[0], a[1], b[0], b[1]);
    EXPECT_NEAR(b[0], a[0], 1.0);
    EXPECT_NEAR(b[0] - b[1], a[0] - a[1], 1.5);
}

// Intensity bands take the phase of the channels' correlation: a tone in
// opposite phase and one in phase keep their mid and side levels, which a
// second channel coded with the wrong sign would swap.
TEST(AacEncTools, IntensityKeepsThePhaseOfTheChannels)
{
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox missing";
    const std::string dir = scratch_dir("phase");
    const Planes src = sox_signal(dir, "src", 44100, 4, 2,
                                  "synth 6 pinknoise pinknoise sine 7000 sine 9000 "
                                  "remix 1v0.02,3v0.2,4v0.2 2v0.02,3v-0.15,4v0.12");
    ASSERT_EQ(src.size(), 2u);
    CodebookCount count;
    AacEncodeSettings st;
    st.bit_rate = 64000;
    st.options = {{"aac_pns", "0"}};
    st.on_packet = [&](const KRAACEncContext *s) { count.add(s); };
    const AacEncoded enc = aac_encode(st, src);
    ASSERT_EQ(enc.ret, 0);
    EXPECT_GT(count.n[14], 0);
    EXPECT_GT(count.n[15], 0);
    Planes dec = aac_decode(enc);
    ASSERT_EQ(dec.size(), 2u);
    for (auto &c : dec)
        c.erase(c.begin(), c.begin() + 1024);
    // Mid and side planes of the source and of the decoded audio.
    auto mid_side = [](const Planes &p) {
        Planes ms(2, std::vector<float>(p[0].size()));
        for (size_t i = 0; i < p[0].size(); i++) {
            ms[0][i] = 0.5f * (p[0][i] + p[1][i]);
            ms[1][i] = 0.5f * (p[0][i] - p[1][i]);
        }
        return ms;
    };
    const Planes a = mid_side(src), b = mid_side(dec);
    for (const int f : {7000, 9000}) {
        const std::vector<double> la = band_levels(a, 44100, dir + "/a.wav", f - 300, f + 300);
        const std::vector<double> lb = band_levels(b, 44100, dir + "/b.wav", f - 300, f + 300);
        printf("%d Hz: source side - mid %.2f dB, decoded %.2f dB\n", f, la[1] - la[0],
               lb[1] - lb[0]);
        EXPECT_NEAR(lb[1] - lb[0], la[1] - la[0], 3.0) << f;
    }
}

TEST(AacEncTools, LfeCodesAtMostThreeBands)
{
    for (int rate : {48000, 16000}) {
        Planes src(6, std::vector<float>(size_t(rate)));
        uint32_t seed = 7;
        for (auto &c : src)
            for (float &v : c) {
                seed = seed * 1664525u + 1013904223u;
                v = 0.4f * float(int32_t(seed)) / 2147483648.0f;
            }
        int most = 0;
        AacEncodeSettings st;
        st.channels = 6;
        st.mask = 0x3f;
        st.sample_rate = rate;
        st.bit_rate = 0;
        st.on_packet = [&](const KRAACEncContext *s) {
            most = std::max(most, int(s->elements[3].channel[0].ics.max_sfb));
        };
        const AacEncoded enc = aac_encode(st, src);
        ASSERT_EQ(enc.ret, 0);
        EXPECT_LE(most, rate == 48000 ? 3 : 1) << rate;
        EXPECT_GT(most, 0) << rate;
    }
}

// Planes through a linear-phase low-pass (windowed sinc, 63 taps).
void low_pass(Planes &p, double cutoff)
{
    constexpr int kTaps = 63, kHalf = kTaps / 2;
    double k[kTaps];
    for (int i = 0; i < kTaps; i++) {
        const double x = i - kHalf;
        const double sinc = x == 0 ? 2.0 * cutoff : sin(2.0 * M_PI * cutoff * x) / (M_PI * x);
        k[i] = sinc * (0.42 - 0.5 * cos(2.0 * M_PI * i / (kTaps - 1)) +
                       0.08 * cos(4.0 * M_PI * i / (kTaps - 1)));
    }
    for (auto &c : p) {
        std::vector<float> out(c.size());
        for (size_t n = 0; n < c.size(); n++) {
            double acc = 0.0;
            for (int i = 0; i < kTaps; i++) {
                const ptrdiff_t m = ptrdiff_t(n) + kHalf - i;
                if (m >= 0 && m < ptrdiff_t(c.size()))
                    acc += k[i] * c[size_t(m)];
            }
            out[n] = float(acc);
        }
        c = std::move(out);
    }
}

// Energy of the coding error, decoded[n + offset] against source[n], over
// the 5 ms before each click. With a cutoff (a fraction of the sample
// rate) the error is low-passed first, so that the band the encoder
// leaves out of a full-band signal does not count.
double pre_echo(const Planes &src, const Planes &dec, int offset, int period, int first,
                int rate, double cutoff = 0.0)
{
    Planes err(src.size(), std::vector<float>(src[0].size(), 0.0f));
    for (size_t c = 0; c < src.size(); c++)
        for (size_t i = 0; i < src[c].size() && i + size_t(offset) < dec[c].size(); i++)
            err[c][i] = dec[c][i + size_t(offset)] - src[c][i];
    if (cutoff > 0.0)
        low_pass(err, cutoff);
    const int span = rate / 200;
    double e = 0.0;
    for (int at = first; at + offset < int(dec[0].size()) && at < int(src[0].size());
         at += period)
        for (int i = at - span; i < at; i++)
            for (const auto &c : err)
                e += double(c[size_t(i)]) * c[size_t(i)];
    return e;
}

// Clicks of noise decaying over 1000 samples, every period samples from
// first on, into a silent plane.
void add_noise_clicks(std::vector<float> &plane, int first, int period)
{
    uint32_t seed = 3;
    for (int at = first; at + 2000 < int(plane.size()); at += period)
        for (int i = 0; i < 2000; i++) {
            seed = seed * 1664525u + 1013904223u;
            plane[size_t(at + i)] =
                0.7f * expf(-float(i) / 1000.0f) * float(int32_t(seed)) / 2147483648.0f;
        }
}

// TNS against click trains: noise bursts every 100 ms (short windows),
// band-limited to 7 kHz inside the coded band or full band, and soft
// pulses every 10 ms over a tone that stay in long windows. (Clicks of 30
// samples are left as they were: x 1.005 here; the filters' 4-bit
// resolution cannot follow so short an envelope in a 256-sample window.) The
// runs compare at one fixed quantiser (global_quality 300, about the
// lambda the rate control settles at on these signals at 128 kb/s): under
// rate control the two runs walk to different lambdas, which moves the
// error before the clicks by more than TNS does (measured at 128 kb/s:
// bursts -18 %, full-band bursts at 48 kHz -0.3 %, sharp clicks -12 %,
// pulses +18 %, while the segmental SNR of the pulses fell 1.9 dB at the
// same rate). The figures in the table are what falls, measured here with
// both decoders alike; the margins leave a third of the fall.
TEST(AacEncTools, TnsLowersThePreEchoOfClickTrains)
{
    if (!have_tool("faad"))
        GTEST_SKIP() << "faad missing";
    enum Kind { kBursts, kPulses };
    struct Case {
        const char *name;
        int rate, period;
        Kind kind;
        bool band_limited;
        const char *coder;
        double most; // pre-echo energy with TNS against without, at most
        double cap;  // pre-echo energy with TNS, at most
    };
    // The pulses' pre-echo fell 2 to 7 times once the model's minimum SNR
    // stopped holding bands at 25 dB (0.2535 and 0.0154 with TNS before):
    // the fast coder's TNS has little left to take away there.
    const Case cases[] = {
        {"bursts", 44100, 4410, kBursts, true, "twoloop", 0.965, 0.065},       // 0.948, 0.0534
        {"bursts_full", 48000, 4800, kBursts, false, "twoloop", 0.77, 4.2},    // 0.650, 3.64
        {"pulses", 48000, 480, kPulses, true, "twoloop", 0.955, 0.12},         // 0.851, 0.101
        {"bursts_fast", 44100, 4410, kBursts, true, "fast", 0.975, 0.0048},    // 0.925, 0.0041
        {"bursts_full_fast", 48000, 4800, kBursts, false, "fast", 0.74, 4.4},  // 0.603, 3.80
        {"pulses_fast", 48000, 480, kPulses, true, "fast", 0.998, 0.0045},     // 0.991, 0.00344
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        const std::string dir = scratch_dir(std::string("tns_") + t.name);
        const int first = 3000;
        Planes src(2, std::vector<float>(size_t(t.rate) * 6, 0.0f));
        if (t.kind == kPulses) {
            for (int at = first; at + 2000 < int(src[0].size()); at += t.period)
                for (int i = 0; i < t.period; i++) {
                    const float x = float(i) / float(t.rate), pi2 = 2.0f * float(M_PI);
                    src[0][size_t(at + i)] =
                        0.12f * expf(-x / 0.006f) * sinf(pi2 * 1200.0f * x + 0.5f) +
                        0.06f * expf(-x / 0.003f) * sinf(pi2 * 3700.0f * x + 0.5f) +
                        0.03f * sinf(pi2 * 3000.0f * float(at + i) / float(t.rate));
                }
        } else {
            add_noise_clicks(src[0], first, t.period);
        }
        for (size_t i = 0; i < src[0].size(); i++)
            src[1][i] = 0.8f * src[0][i];
        if (t.band_limited)
            low_pass(src, 7000.0 / t.rate);
        const double measure_cutoff = t.band_limited ? 0.0 : 10000.0 / t.rate;
        double energy[2][2];
        for (int tns = 0; tns < 2; tns++) {
            AacEncodeSettings st;
            st.sample_rate = t.rate;
            st.flags = NX_CODEC_FLAG_QSCALE;
            st.options = {{"aac_tns", tns ? "1" : "0"}, {"aac_pns", "0"},
                          {"global_quality", "300"}, {"aac_coder", t.coder}};
            int filtered[2] = {}; // long, short windows
            st.on_packet = [&](const KRAACEncContext *s) {
                const KRAACEncChannel &c = s->elements[0].channel[0];
                for (int w = 0; w < c.ics.num_windows; w++)
                    filtered[c.ics.num_windows == 8] += c.tns.present && c.tns.n_filt[w];
            };
            const AacEncoded enc = aac_encode(st, src);
            ASSERT_EQ(enc.ret, 0);
            if (tns) {
                EXPECT_GT(filtered[t.kind != kPulses], 0);
            }
            Planes faad = faad_decode(enc, dir, tns ? "on" : "off");
            const Planes ours = aac_decode(enc);
            ASSERT_EQ(faad.size(), 2u);
            ASSERT_EQ(ours.size(), 2u);
            energy[tns][0] = pre_echo(src, faad, 0, t.period, first, t.rate, measure_cutoff);
            energy[tns][1] = pre_echo(src, ours, 1024, t.period, first, t.rate, measure_cutoff);
        }
        printf("%s pre-echo: faad %.4g -> %.4g (x %.3f), ours %.4g -> %.4g (x %.3f)\n", t.name,
               energy[0][0], energy[1][0], energy[1][0] / energy[0][0], energy[0][1],
               energy[1][1], energy[1][1] / energy[0][1]);
        for (int d = 0; d < 2; d++) {
            EXPECT_LT(energy[1][d], t.most * energy[0][d]) << d;
            EXPECT_LT(energy[1][d], t.cap) << d;
        }
        // faad writes 16-bit samples: its rounding adds about 1/12 LSB² to
        // each sample measured, which shows where the error is this small.
        const double measured = double(src[0].size() - first) / t.period * (t.rate / 200) * 2;
        const double rounding = measured / (12.0 * 32768.0 * 32768.0);
        EXPECT_NEAR(energy[1][1], energy[1][0], 1e-3 * energy[1][0] + 2.0 * rounding);
    }
}

// The filters flatten the spectrum they run over: the coded coefficients
// of the filtered windows hold less energy than the transform gave. (With
// the coefficients' sign reversed they held more: 0.75 to 0.83 times as
// much in each window here.)
TEST(AacEncTools, TnsFiltersFlattenTheSpectrum)
{
    const int rate = 44100;
    Planes src(1, std::vector<float>(size_t(rate) * 6, 0.0f));
    add_noise_clicks(src[0], 3000, 4410);
    AacEncodeSettings st;
    st.channels = 1;
    st.mask = 0x4;
    st.options = {{"aac_tns", "1"}, {"aac_pns", "0"}};
    int windows = 0;
    double least = 1e30; // transformed / coded energy, the smallest seen
    st.on_packet = [&](const KRAACEncContext *s) {
        const KRAACEncChannel &c = s->elements[0].channel[0];
        const int len = c.ics.num_windows == 8 ? 128 : 1024;
        for (int w = 0; w < c.ics.num_windows; w++) {
            if (!c.tns.present || !c.tns.n_filt[w])
                continue;
            double before = 0.0, after = 0.0;
            for (int i = w * 128; i < w * 128 + len; i++) {
                before += double(c.pristine_coeffs[i]) * c.pristine_coeffs[i];
                after += double(c.spectrum[i]) * c.spectrum[i];
            }
            least = std::min(least, before / after);
            windows++;
        }
    };
    ASSERT_EQ(aac_encode(st, src).ret, 0);
    printf("%d windows filtered, energy / %.3f at least\n", windows, least);
    EXPECT_GT(windows, 0);
    EXPECT_GT(least, 1.05);
}

} // namespace

// The AAC encoder over the range of bit rates: asking for more must never
// give less. Tones and noise coded from 96 to 320 kb/s, mono and stereo,
// 44.1 and 48 kHz, by both coders; faad reads the streams back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "tests/libnxcodec/aac/aacenc_session.h"
#include "tests/support/command.h"

namespace {

// Three tones over a weak white noise (stereo: two mixes of them).
const char kMonoTones[] = "synth 3 sine 440 sine 1000 sine 3000 whitenoise "
                          "remix 1v0.2,2v0.2,3v0.1,4v0.01";
const char kStereoTones[] = "synth 3 sine 440 sine 1000 sine 3000 whitenoise "
                            "remix 1v0.2,2v0.2,3v0.1,4v0.01 1v0.15,2v0.25,3v0.05,4v0.01";

constexpr int kRates[] = {96, 128, 160, 192, 224, 256, 288, 320};

constexpr int kHalf = 127;

// The part of a plane below 4 kHz: a 255-tap windowed-sinc low-pass (74 dB
// down from 4.5 kHz); the first and last kHalf samples stay 0.
std::vector<float> below_4k(const std::vector<float> &x, size_t length, int sample_rate)
{
    const double fc = 4000.0 / sample_rate;
    std::vector<double> h(2 * kHalf + 1);
    for (int i = -kHalf; i <= kHalf; i++) {
        const double sinc = i ? sin(2.0 * M_PI * fc * i) / (M_PI * i) : 2.0 * fc;
        const double window = 0.42 + 0.5 * cos(M_PI * i / kHalf) + 0.08 * cos(2.0 * M_PI * i / kHalf);
        h[size_t(i + kHalf)] = sinc * window;
    }
    std::vector<float> y(length, 0.0f);
    for (size_t n = kHalf; n + kHalf < length; n++) {
        double acc = 0.0;
        for (int k = -kHalf; k <= kHalf; k++)
            acc += h[size_t(k + kHalf)] * x[size_t(int64_t(n) + k)];
        y[n] = float(acc);
    }
    return y;
}

// SNR in dB below 4 kHz over all channels, decoded[n] against source[n].
double snr_below_4k(const Planes &source, const Planes &decoded, int sample_rate)
{
    double sig = 0.0, err = 0.0;
    for (size_t c = 0; c < source.size(); c++) {
        // Filtered over the source's length only: past its end the
        // decoder's tail would count as error.
        const size_t n = std::min(source[c].size(), decoded[c].size());
        const std::vector<float> s = below_4k(source[c], n, sample_rate);
        const std::vector<float> d = below_4k(decoded[c], n, sample_rate);
        for (size_t i = 0; i < n; i++) {
            sig += double(s[i]) * s[i];
            err += double(s[i] - d[i]) * (s[i] - d[i]);
        }
    }
    return 10.0 * log10(sig / std::max(err, 1e-30));
}

struct SweepCase {
    int channels;
    int sample_rate;
    const char *coder;
};

class AacEncRateSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(AacEncRateSweep, MoreAskedNeverGivesLess)
{
    if (!have_tool("sox") || !have_tool("faad"))
        GTEST_SKIP() << "sox or faad missing";
    const SweepCase &sc = GetParam();
    const std::string name = std::to_string(sc.channels) + "ch" +
                             std::to_string(sc.sample_rate) + "_" + sc.coder;
    const std::string dir = scratch_dir("sweep_" + name);
    const Planes src = sox_signal(dir, "src", sc.sample_rate, 4, sc.channels,
                                  sc.channels == 2 ? kStereoTones : kMonoTones);
    ASSERT_EQ(src.size(), size_t(sc.channels));
    const double seconds = double(src[0].size()) / sc.sample_rate;
    // 6144 bits a channel and frame is the largest block.
    const double clamp = 6144.0 * sc.channels * sc.sample_rate / 1024.0;
    double prev_rate = 0.0, prev_snr = -100.0;
    for (const int kbps : kRates) {
        AacEncodeSettings st;
        st.channels = sc.channels;
        st.mask = sc.channels == 2 ? 0x3 : 0x4;
        st.sample_rate = sc.sample_rate;
        st.bit_rate = int64_t(kbps) * 1000;
        st.options = {{"aac_coder", sc.coder}};
        const AacEncoded enc = aac_encode(st, src);
        ASSERT_EQ(enc.open_ret, 0);
        ASSERT_EQ(enc.ret, 0);
        Planes dec = faad_decode(enc, dir, "out" + std::to_string(kbps));
        // faad writes mono as two equal channels.
        ASSERT_GE(dec.size(), size_t(sc.channels));
        dec.resize(size_t(sc.channels));
        // No block may exceed 6144 bits a channel (a decoder's buffer).
        size_t largest = 0;
        for (const auto &p : enc.packets)
            largest = std::max(largest, p.size());
        EXPECT_LE(largest, size_t(768 * sc.channels)) << kbps << "k";
        const double rate = double(enc.bytes()) * 8.0 / seconds;
        const double snr = snr_below_4k(src, dec, sc.sample_rate);
        const double asked = std::min(double(kbps) * 1000.0, clamp);
        printf("%s %3dk: %6.1f kb/s (asked %6.1f), SNR below 4 kHz %5.1f dB\n", name.c_str(),
               kbps, rate / 1000.0, asked / 1000.0, snr);
        // The rate follows the request, or stays where it was once every
        // band is coded at the coder's finest step (the two-loop coder
        // here, near 57 dB); it never falls back, nor does the SNR.
        EXPECT_LE(rate, asked * 1.05) << kbps << "k";
        EXPECT_GE(rate, prev_rate * 0.97) << kbps << "k";
        EXPECT_GE(snr, prev_snr - 1.0) << kbps << "k";
        prev_rate = std::max(prev_rate, rate);
        prev_snr = std::max(prev_snr, snr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Coders, AacEncRateSweep,
    ::testing::Values(SweepCase{1, 44100, "twoloop"}, SweepCase{1, 48000, "twoloop"},
                      SweepCase{2, 44100, "twoloop"}, SweepCase{2, 48000, "twoloop"},
                      SweepCase{1, 44100, "fast"}, SweepCase{1, 48000, "fast"},
                      SweepCase{2, 44100, "fast"}, SweepCase{2, 48000, "fast"}),
    [](const ::testing::TestParamInfo<SweepCase> &info) {
        return std::to_string(info.param.channels) + "ch" +
               std::to_string(info.param.sample_rate) + "_" + info.param.coder;
    });

} // namespace

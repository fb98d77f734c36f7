// The AAC encoder against independent readers: sox signals coded at
// several rates by both coders, decoded by faad and by the library's
// decoder, which must agree; rate and quality bounds; strict rate control.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/libnxcodec/aac/aacenc_session.h"
#include "tests/support/command.h"

namespace {

// Sweep, pluck, pink noise, clicks (the edges of a 3 Hz square wave) and
// a tone, mixed into partly correlated channels (mono: the first mix).
const char kMix[] = "synth 30 sine 40:16000 pluck 220 pinknoise sine 1000 square 3 "
                    "remix 1v0.3,2v0.3,3v0.15,5v0.05 1v0.2,3v0.15,4v0.2,5v0.04";
const char kMonoMix[] = "synth 30 sine 40:16000 pluck 220 pinknoise sine 1000 square 3 "
                        "remix 1v0.3,2v0.3,3v0.15,4v0.1,5v0.05";

struct RateCase {
    int channels;
    int64_t bit_rate;
    const char *coder;
};

class AacEncRates : public ::testing::TestWithParam<RateCase> {};

// Noise substitution is off: its noise is each decoder's own.
// The encoder primes 1024 samples: faad drops its first frame, so source
// sample n is faad's n and the library decoder's n + 1024.
TEST_P(AacEncRates, FaadAndOurDecoderAgreeAndTheRateHolds)
{
    if (!have_tool("sox") || !have_tool("faad"))
        GTEST_SKIP() << "sox or faad missing";
    const RateCase &rc = GetParam();
    const std::string name = std::to_string(rc.channels) + "ch_" +
                             std::to_string(rc.bit_rate) + "_" + rc.coder;
    const std::string dir = scratch_dir(name);
    const Planes src = sox_signal(dir, "src", 44100, 5, rc.channels,
                                  rc.channels == 2 ? kMix : kMonoMix);
    ASSERT_EQ(src.size(), size_t(rc.channels));
    AacEncodeSettings st;
    st.channels = rc.channels;
    st.mask = rc.channels == 2 ? 0x3 : 0x4;
    st.bit_rate = rc.bit_rate;
    st.options = {{"aac_coder", rc.coder}, {"aac_pns", "0"}};
    const AacEncoded enc = aac_encode(st, src);
    ASSERT_EQ(enc.open_ret, 0);
    ASSERT_EQ(enc.ret, 0);
    Planes faad = faad_decode(enc, dir, "out");
    const Planes ours = aac_decode(enc);
    // faad writes mono as two equal channels.
    ASSERT_GE(faad.size(), size_t(rc.channels));
    faad.resize(size_t(rc.channels));
    ASSERT_EQ(ours.size(), size_t(rc.channels));
    EXPECT_EQ(best_lag(src, faad, 1100), 0);
    EXPECT_EQ(best_lag(src, ours, 1100), 1024);
    const double agree = rms_diff_lsb(faad, 0, ours, 1024);
    EXPECT_LE(agree, 1.0);
    const double seconds = double(src[0].size()) / 44100.0;
    const double rate = double(enc.bytes()) * 8.0 / seconds;
    EXPECT_NEAR(rate / double(rc.bit_rate), 1.0, 0.05);
    const double snr = segmental_snr(src, faad, 0);
    printf("%s: rate %.1f kb/s, faad vs ours %.3f LSB, segmental SNR %.2f dB\n", name.c_str(),
           rate / 1000.0, agree, snr);
}

INSTANTIATE_TEST_SUITE_P(
    Coders, AacEncRates,
    ::testing::Values(RateCase{2, 64000, "twoloop"}, RateCase{2, 128000, "twoloop"},
                      RateCase{2, 256000, "twoloop"}, RateCase{1, 32000, "twoloop"},
                      RateCase{1, 64000, "twoloop"}, RateCase{2, 64000, "fast"},
                      RateCase{2, 128000, "fast"}, RateCase{2, 256000, "fast"},
                      RateCase{1, 32000, "fast"}, RateCase{1, 64000, "fast"}),
    [](const ::testing::TestParamInfo<RateCase> &info) {
        return std::to_string(info.param.channels) + "ch" +
               std::to_string(info.param.bit_rate / 1000) + "k_" + info.param.coder;
    });

} // namespace

namespace {

// Segmental SNR of the 128 kb/s stereo coding with the parametric tools
// off, as faad decodes it (measured: 25.8 dB on this signal).
constexpr double kQualityBound = 25.0;

TEST(AacEncQuality, SegmentalSnrAt128kStereo)
{
    if (!have_tool("sox") || !have_tool("faad"))
        GTEST_SKIP() << "sox or faad missing";
    const std::string dir = scratch_dir("quality");
    const Planes src = sox_signal(dir, "src", 44100, 5, 2, kMix);
    ASSERT_EQ(src.size(), 2u);
    AacEncodeSettings st;
    st.options = {{"aac_pns", "0"}, {"aac_is", "0"}};
    const AacEncoded enc = aac_encode(st, src);
    ASSERT_EQ(enc.ret, 0);
    const Planes faad = faad_decode(enc, dir, "out");
    const double snr = segmental_snr(src, faad, 0);
    printf("segmental SNR %.2f dB\n", snr);
    EXPECT_GE(snr, kQualityBound);
}

struct StrictCase {
    int channels;
    uint64_t mask;
    int sample_rate;
    int64_t bit_rate;
    const char *coder;
    const char *mix = nullptr; // sox signal; none: sines and noise
};

class AacEncStrict : public ::testing::TestWithParam<StrictCase> {};

// With "bt" 0 no block is larger than the budget (END and the byte
// padding aside), and too small a budget still ends every frame.
TEST_P(AacEncStrict, NoPacketExceedsTheBudget)
{
    const StrictCase &sc = GetParam();
    // Frames past the pass bound are slow to make: half a second of them.
    const size_t length = size_t(sc.bit_rate >= 32000 ? sc.sample_rate * 3 : sc.sample_rate / 2);
    Planes src(size_t(sc.channels), std::vector<float>(length));
    if (sc.mix) {
        if (!have_tool("sox"))
            GTEST_SKIP() << "sox missing";
        // A directory per case: ctest runs the cases at once.
        const std::string dir = scratch_dir("strict_" + std::to_string(sc.channels) + "ch" +
                                            std::to_string(sc.bit_rate) + "_" + sc.coder);
        src = sox_signal(dir, "src", sc.sample_rate, 5, sc.channels, sc.mix);
        ASSERT_EQ(src.size(), size_t(sc.channels));
    }
    uint32_t seed = 1;
    for (size_t c = 0; c < src.size() && !sc.mix; c++)
        for (size_t i = 0; i < src[c].size(); i++) {
            seed = seed * 1664525u + 1013904223u;
            src[c][i] = 0.5f * sinf(0.01f * float(i) * float(c + 1)) +
                        0.3f * (float(int32_t(seed)) / 2147483648.0f);
        }
    AacEncodeSettings st;
    st.channels = sc.channels;
    st.mask = sc.mask;
    st.sample_rate = sc.sample_rate;
    st.bit_rate = sc.bit_rate;
    st.bit_rate_tolerance = 0;
    st.options = {{"aac_coder", sc.coder}};
    const AacEncoded enc = aac_encode(st, src);
    ASSERT_EQ(enc.ret, 0);
    ASSERT_EQ(enc.packets.size(), src[0].size() / 1024 + 2);
    const int64_t budget = sc.bit_rate * 1024 / sc.sample_rate;
    bool fits = true;
    for (const auto &p : enc.packets)
        fits &= int64_t(p.size()) * 8 <= std::max<int64_t>(budget + 10, 0);
    // The smallest block of six channels does not fit 128 bits: then the
    // blocks carry no spectrum but remain decodable.
    if (sc.bit_rate >= 32000) {
        EXPECT_TRUE(fits);
    }
    const Planes dec = aac_decode(enc);
    EXPECT_EQ(dec.size(), size_t(sc.channels));
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, AacEncStrict,
    ::testing::Values(StrictCase{2, 0x3, 44100, 64000, "twoloop"},
                      StrictCase{1, 0x4, 44100, 32000, "fast"},
                      StrictCase{6, 0x3f, 48000, 6000, "twoloop"},
                      StrictCase{2, 0x3, 44100, 128000, "twoloop", kMix},
                      StrictCase{1, 0x4, 44100, 64000, "fast", kMonoMix}),
    [](const ::testing::TestParamInfo<StrictCase> &info) {
        return std::to_string(info.param.channels) + "ch" +
               std::to_string(info.param.bit_rate / 1000) + "k_" + info.param.coder +
               (info.param.mix ? "_sox" : "");
    });

} // namespace

// The AAC encoder around (near) silence: the input's rounding noise is
// not coded, lambda does not run away over a pause, and what follows a
// pause is coded as well as what follows music.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "libnxcodec/aac/aacenc.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/aac/aacenc_session.h"
#include "tests/support/command.h"

namespace {

constexpr int kRate = 44100;
constexpr float kLsb = 1.0f / 32768.0f;

// Triangular dither of at most one 16-bit step, as a converter leaves on
// a silent input.
void append_dither(Planes *p, int n, uint32_t *seed)
{
    for (auto &ch : *p)
        for (int i = 0; i < n; i++) {
            *seed = *seed * 1664525u + 1013904223u;
            ch.push_back(float(int((*seed >> 31) & 1) - int((*seed >> 30) & 1)) * kLsb);
        }
}

// White noise at about -12 dBFS RMS, different per channel.
void append_noise(Planes *p, int n, uint32_t *seed)
{
    for (auto &ch : *p)
        for (int i = 0; i < n; i++) {
            *seed = *seed * 1664525u + 1013904223u;
            ch.push_back(0.4f * float(int32_t(*seed)) / 2147483648.0f);
        }
}

AacEncodeSettings settings(int channels, int64_t bit_rate, const char *coder)
{
    AacEncodeSettings st;
    st.channels = channels;
    st.mask = channels == 2 ? 0x3 : 0x4;
    st.bit_rate = bit_rate;
    st.options = {{"aac_coder", coder}};
    return st;
}

struct QuietCase {
    int channels;
    int64_t bit_rate;
    const char *coder;
};

class AacEncQuiet : public ::testing::TestWithParam<QuietCase> {};

// Half a second of dither is silence to a listener: the blocks carry no
// spectrum (a few bytes each; they took the whole rate, about 1450 bits
// per channel, when the threshold in quiet lay under the dither) and the
// decoded output stays within a step or two of zero.
TEST_P(AacEncQuiet, DitherIsNotCoded)
{
    const QuietCase &qc = GetParam();
    Planes src(size_t(qc.channels));
    uint32_t seed = 5;
    append_dither(&src, kRate / 2, &seed);
    const AacEncoded enc = aac_encode(settings(qc.channels, qc.bit_rate, qc.coder), src);
    ASSERT_EQ(enc.ret, 0);
    ASSERT_GT(enc.packets.size(), 10u);
    for (size_t k = 1; k < enc.packets.size(); k++)
        EXPECT_LE(enc.packets[k].size(), size_t(16 * qc.channels)) << k;
    const Planes dec = aac_decode(enc);
    ASSERT_EQ(dec.size(), src.size());
    EXPECT_LE(rms_diff_lsb(dec, 1024, src, 0), 1.5);
}

// Digital silence between two stretches of noise: the rate control has
// nothing to gain from raising lambda in the silence (the blocks stay
// empty whatever it is), so lambda stays near where the noise left it.
// It went up to the clamp (65536) within a block or two, and the noise
// after the pause was coded at several times the rate, block after block.
// The stream as a whole stays within its rate.
TEST_P(AacEncQuiet, LambdaHoldsOverAPause)
{
    const QuietCase &qc = GetParam();
    Planes src(size_t(qc.channels));
    uint32_t seed = 9;
    append_noise(&src, kRate, &seed);
    for (auto &ch : src)
        ch.resize(ch.size() + kRate / 2, 0.0f);
    append_noise(&src, kRate, &seed);
    AacEncodeSettings st = settings(qc.channels, qc.bit_rate, qc.coder);
    std::vector<float> lambdas;
    st.on_packet = [&](const KRAACEncContext *s) { lambdas.push_back(s->lambda); };
    const AacEncoded enc = aac_encode(st, src);
    ASSERT_EQ(enc.ret, 0);
    ASSERT_EQ(lambdas.size(), enc.packets.size());
    // Packets 40 to 43 follow the noise into the pause; 44 to 64 are silent.
    const float before = lambdas[40];
    for (size_t k = 40; k < 66; k++)
        EXPECT_LE(lambdas[k], 2.0f * before) << k;
    // The first block after the pause may spend what the pause left; the
    // ones after it are back at the rate.
    const int rate_bits = int(qc.bit_rate * 1024 / kRate);
    for (size_t k = 66; k < 72; k++)
        EXPECT_LE(int(enc.packets[k].size()) * 8, 3 * rate_bits / 2) << k;
    const double seconds = double(src[0].size()) / kRate;
    EXPECT_LE(double(enc.bytes()) * 8.0 / seconds / double(qc.bit_rate), 1.05);
}

// Dither, then a music mix from sample 22050 (inside a block, as an
// entry falls): the 256 samples ahead of the entry stay quieter. With the
// two-loop search they held a burst of 1182 LSB (RMS) at 64 kb/s mono and
// 927 LSB at 128 kb/s stereo: the short window of the attack, filled by
// noise substitution quiet part and all, and coded with the few bits a
// long block's lambda gives.
TEST_P(AacEncQuiet, QuietBeforeAnEntry)
{
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox missing";
    const QuietCase &qc = GetParam();
    // The fast search had no burst here (60 to 70 LSB); it now leaves 150
    // to 200 LSB, the start window's share, which the rate control no
    // longer pays for by running lambda up over the pause.
    const double most = qc.coder[0] == 'f' ? 250.0 : qc.channels == 2 ? 400.0 : 700.0;
    const std::string dir = scratch_dir(std::string("entry_") + qc.coder +
                                        std::to_string(qc.channels));
    const Planes music =
        sox_signal(dir, "music", kRate, 5, qc.channels, sox_music_mix(1.0, qc.channels));
    ASSERT_EQ(music.size(), size_t(qc.channels));
    Planes src(size_t(qc.channels));
    uint32_t seed = 21;
    append_dither(&src, kRate / 2, &seed);
    for (size_t c = 0; c < src.size(); c++)
        src[c].insert(src[c].end(), music[c].begin(), music[c].end());
    AacEncodeSettings st = settings(qc.channels, qc.bit_rate, qc.coder);
    // The first group of the first short frame holds the attack: no band
    // of it is noise.
    int attack_groups = 0, noise_bands = 0;
    st.on_packet = [&](const KRAACEncContext *s) {
        for (int ch = 0; ch < qc.channels; ch++) {
            const KRAACEncChannel &c = s->elements[0].channel[ch];
            if (c.ics.window_sequence[0] != 2 || c.ics.window_sequence[1] == 2)
                continue;
            attack_groups++;
            for (int g = 0; g < c.ics.max_sfb; g++)
                noise_bands += c.band_codebook[g] == 13;
        }
    };
    const AacEncoded enc = aac_encode(st, src);
    ASSERT_EQ(enc.ret, 0);
    EXPECT_GT(attack_groups, 0);
    EXPECT_EQ(noise_bands, 0);
    const Planes dec = aac_decode(enc);
    ASSERT_EQ(dec.size(), src.size());
    double e = 0.0;
    for (const auto &ch : dec)
        for (int i = kRate / 2 - 256; i < kRate / 2; i++)
            e += double(ch[size_t(i + 1024)]) * ch[size_t(i + 1024)];
    const double pre = sqrt(e / (256.0 * double(dec.size()))) * 32768.0;
    printf("%s: %.1f LSB RMS ahead of the entry\n", qc.coder, pre);
    EXPECT_LT(pre, most);
}

INSTANTIATE_TEST_SUITE_P(Rates, AacEncQuiet,
                         ::testing::Values(QuietCase{1, 64000, "twoloop"},
                                           QuietCase{2, 128000, "twoloop"},
                                           QuietCase{1, 64000, "fast"},
                                           QuietCase{2, 128000, "fast"}),
                         [](const ::testing::TestParamInfo<QuietCase> &info) {
                             return std::to_string(info.param.channels) + "ch" +
                                    std::to_string(info.param.bit_rate / 1000) + "k_" +
                                    info.param.coder;
                         });

// Music from the first sample: the first block (the priming samples, then
// the first frame) holds an attack at its middle, and its window is
// decided from the look-ahead that covers it, as every later block's is:
// short windows. It was decided from the next frame's look-ahead, a start
// window that spread the first block's noise over the first 576 samples
// (at 128 kb/s stereo an error of 1800 LSB RMS against about 800 in the
// blocks after it).
TEST(AacEncStart, FirstBlockHoldsTheAttack)
{
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox missing";
    const std::string dir = scratch_dir("start_music");
    const Planes src = sox_signal(dir, "music", kRate, 5, 2, sox_music_mix(1.0, 2));
    ASSERT_EQ(src.size(), 2u);
    AacEncodeSettings st = settings(2, 128000, "twoloop");
    std::vector<int> sequences;
    st.on_packet = [&](const KRAACEncContext *s) {
        sequences.push_back(s->elements[0].channel[0].ics.window_sequence[0]);
    };
    const AacEncoded enc = aac_encode(st, src);
    ASSERT_EQ(enc.ret, 0);
    ASSERT_GT(sequences.size(), 8u);
    EXPECT_EQ(sequences[0], 2); // eight short windows
    const Planes dec = aac_decode(enc);
    ASSERT_EQ(dec.size(), src.size());
    // The first frame's error against that of the next four.
    const auto error = [&](int from, int n) {
        double e = 0.0;
        for (size_t c = 0; c < src.size(); c++)
            for (int i = from; i < from + n; i++) {
                const double d = double(dec[c][size_t(i + 1024)]) - src[c][size_t(i)];
                e += d * d;
            }
        return sqrt(e / (double(n) * double(src.size()))) / kLsb;
    };
    const double first = error(0, 1024);
    const double later = error(1024, 4096);
    printf("first frame %.0f LSB RMS, next four %.0f\n", first, later);
    EXPECT_LT(first, 1.5 * later);
}

// Hostile input at each rate: silence, full-scale squares, one impulse
// and denormals code to finite scalefactors (coded bands 0..255) and a
// lambda that stays finite, and decode without NaN; a NaN or an infinity
// fails the call that transforms it.
TEST(AacEncHostileInput, FiniteAtEveryRate)
{
    enum Kind { kSilence, kSquare, kImpulse, kDenormal, kNaN, kInf };
    const char *names[] = {"silence", "square", "impulse", "denormal", "nan", "inf"};
    for (int64_t rate : {64000, 128000, 192000, 256000}) {
        for (int kind = kSilence; kind <= kInf; kind++) {
            SCOPED_TRACE(std::string(names[kind]) + " " + std::to_string(rate));
            Planes src(2, std::vector<float>(size_t(kRate) / 2, 0.0f));
            for (size_t i = 0; i < src[0].size(); i++) {
                float v = 0.0f;
                switch (kind) {
                case kSquare: v = (i / 50) % 2 ? 1.0f : -1.0f; break;
                case kImpulse: v = i == 5000 ? 1.0f : 0.0f; break;
                case kDenormal: v = (i % 2 ? 1.0f : -1.0f) * 1e-40f; break;
                case kNaN: v = i == 5000 ? NAN : 0.25f; break;
                case kInf: v = i == 5000 ? INFINITY : 0.25f; break;
                default: break;
                }
                src[0][i] = v;
                src[1][i] = kind == kSquare ? -v : v;
            }
            AacEncodeSettings st = settings(2, rate, "twoloop");
            bool finite = true;
            st.on_packet = [&](const KRAACEncContext *s) {
                finite &= std::isfinite(s->lambda);
                for (int ch = 0; ch < 2; ch++) {
                    const KRAACEncChannel &c = s->elements[0].channel[ch];
                    for (int w = 0; w < c.ics.num_windows; w++)
                        for (int g = 0; g < c.ics.max_sfb; g++) {
                            const int b = w * 16 + g;
                            if (!c.zero_band[b] && c.band_codebook[b] <= 11)
                                finite &= c.scalefactor[b] >= 0 && c.scalefactor[b] <= 255;
                        }
                }
            };
            const AacEncoded enc = aac_encode(st, src);
            EXPECT_TRUE(finite);
            if (kind >= kNaN) {
                EXPECT_EQ(enc.ret, NXERROR(EINVAL));
                continue;
            }
            ASSERT_EQ(enc.ret, 0);
            const Planes dec = aac_decode(enc);
            ASSERT_EQ(dec.size(), 2u);
            for (const auto &ch : dec)
                for (float x : ch)
                    ASSERT_TRUE(std::isfinite(x));
        }
    }
}

} // namespace

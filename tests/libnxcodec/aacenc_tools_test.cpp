// The AAC encoder's coding tools as decoders hear them: noise substitution
// keeps band energies, intensity stereo keeps the channels' band ratios,
// TNS filters that both decoders undo; and the LFE's band limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "libnxcodec/aacenc.h"
#include "tests/libnxcodec/aacenc_session.h"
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

// Energy of the coding error, decoded[n + offset] against source[n], over
// the 5 ms before each click.
double pre_echo(const Planes &src, const Planes &dec, int offset, int period, int first,
                int rate)
{
    const int span = rate / 200;
    double e = 0.0;
    for (int at = first; at + offset < int(dec[0].size()) && at < int(src[0].size());
         at += period)
        for (int i = at - span; i < at; i++)
            for (size_t c = 0; c < src.size(); c++) {
                const double d = double(dec[c][size_t(i + offset)]) - src[c][size_t(i)];
                e += d * d;
            }
    return e;
}

TEST(AacEncTools, TnsOnClickTrainsIsUndoneByBothDecoders)
{
    if (!have_tool("faad"))
        GTEST_SKIP() << "faad missing";
    const std::string dir = scratch_dir("tns");
    const int rate = 44100, period = 4410, first = 3000;
    // Trains of noise clicks decaying over 1000 samples, in silence. TNS
    // is taken only where the prediction gain lies in [1.4, 1.624], which
    // sharper clicks exceed: of this train's 1448 short windows 9 fall in
    // it and 155 lie above it, 129 of them above 10.
    Planes src(2, std::vector<float>(size_t(rate) * 6, 0.0f));
    uint32_t seed = 3;
    for (int at = first; at + 2000 < int(src[0].size()); at += period)
        for (int i = 0; i < 2000; i++) {
            seed = seed * 1664525u + 1013904223u;
            const float v =
                0.7f * expf(-float(i) / 1000.0f) * float(int32_t(seed)) / 2147483648.0f;
            src[0][size_t(at + i)] = v;
            src[1][size_t(at + i)] = 0.8f * v;
        }
    double energy[2][2];
    for (int tns = 0; tns < 2; tns++) {
        AacEncodeSettings st;
        st.options = {{"aac_tns", tns ? "1" : "0"}, {"aac_pns", "0"}};
        int present = 0, shorts = 0;
        st.on_packet = [&](const KRAACEncContext *s) {
            present += s->elements[0].channel[0].tns.present;
            shorts += s->elements[0].channel[0].ics.num_windows == 8;
        };
        const AacEncoded enc = aac_encode(st, src);
        if (tns) {
            EXPECT_GT(present, 0);
        }
        EXPECT_GT(shorts, 0);
        ASSERT_EQ(enc.ret, 0);
        Planes faad = faad_decode(enc, dir, tns ? "on" : "off");
        const Planes ours = aac_decode(enc);
        ASSERT_EQ(faad.size(), 2u);
        ASSERT_EQ(ours.size(), 2u);
        energy[tns][0] = pre_echo(src, faad, 0, period, first, rate);
        energy[tns][1] = pre_echo(src, ours, 1024, period, first, rate);
    }
    printf("pre-echo: faad %.4g -> %.4g, ours %.4g -> %.4g\n", energy[0][0], energy[1][0],
           energy[0][1], energy[1][1]);
    // With TNS taken in a few frames only the pre-echo moves by a few per
    // cent either way (measured here: +0.05 %); a filter that decoders
    // undid wrongly would raise it far more.
    EXPECT_LT(energy[1][0], 1.05 * energy[0][0]);
    EXPECT_NEAR(energy[1][1], energy[1][0], 1e-3 * energy[1][0]);
}

} // namespace

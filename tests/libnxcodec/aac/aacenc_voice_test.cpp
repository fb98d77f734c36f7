// The AAC encoder on voiced sound at a bit rate: the pulses of a voice are
// not attacks, speech keeps its waveform at 64 kb/s, and the model's bit
// demand rises with the entropy whatever the reservoir holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "libnxcodec/aac/aacenc.h"
#include "libnxcodec/aac/psy.h"
#include "libnxcodec/aac/tables.h"
#include "libnxcodec/codec_id.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/channel_layout.h"
#include "tests/libnxcodec/aac/aacenc_session.h"
#include "tests/support/audio_measure.h"
#include "tests/support/command.h"

namespace {

constexpr int kRate = 44100;

// A vowel: glottal pulses at f0 (with a little vibrato) through three
// two-pole resonators at 700, 1200 and 2600 Hz, about -20 dBFS RMS.
std::vector<float> vowel(double seconds, double f0)
{
    const int n = int(seconds * kRate);
    std::vector<float> out(static_cast<size_t>(n));
    struct Resonator {
        double a1, a2, gain, y1 = 0.0, y2 = 0.0;
    };
    std::vector<Resonator> formants;
    for (const auto &[f, bw, g] : {std::tuple{700.0, 110.0, 1.0}, std::tuple{1200.0, 120.0, 0.5},
                                   std::tuple{2600.0, 160.0, 0.25}}) {
        const double r = exp(-M_PI * bw / kRate);
        formants.push_back({2.0 * r * cos(2.0 * M_PI * f / kRate), -r * r, g * (1.0 - r)});
    }
    double phase = 0.0, e = 0.0;
    for (int i = 0; i < n; i++) {
        phase += f0 * (1.0 + 0.02 * sin(2.0 * M_PI * 5.0 * i / kRate)) / kRate;
        const double pulse = phase >= 1.0 ? 1.0 : 0.0;
        if (phase >= 1.0)
            phase -= 1.0;
        double y = 0.0;
        for (Resonator &r : formants) {
            const double v = r.gain * pulse + r.a1 * r.y1 + r.a2 * r.y2;
            r.y2 = r.y1;
            r.y1 = v;
            y += v;
        }
        out[size_t(i)] = float(y);
        e += y * y;
    }
    const double scale = 0.1 / sqrt(e / n);
    for (float &x : out)
        x = float(x * scale);
    return out;
}

AacEncodeSettings mono(int64_t bit_rate)
{
    AacEncodeSettings st;
    st.channels = 1;
    st.mask = 0x4;
    st.bit_rate = bit_rate;
    return st;
}

// Waveform SNR of our own decoding (the encoder's priming: 1024 samples).
double snr_db(const Planes &src, const AacEncoded &enc)
{
    const Planes dec = aac_decode(enc);
    if (dec.size() != src.size())
        return -100.0;
    double sig = 0.0, err = 0.0;
    for (size_t c = 0; c < src.size(); c++)
        for (size_t i = 0; i < src[c].size() && i + 1024 < dec[c].size(); i++) {
            const double d = double(dec[c][i + 1024]) - src[c][i];
            sig += double(src[c][i]) * src[c][i];
            err += d * d;
        }
    return 10.0 * log10(sig / std::max(err, 1e-30));
}

// A voice's pulses, 7 to 10 ms apart, are not attacks: measured only
// against the same half of the short block before, every pulse of a voice
// at 100 or 130 Hz was one, and a sustained vowel went to short windows
// from its fifth block to its end.
TEST(AacEncVoice, PulsesOfAVoiceAreNotAttacks)
{
    for (double f0 : {100.0, 130.0}) {
        SCOPED_TRACE(f0);
        const Planes src = {vowel(3.0, f0)};
        AacEncodeSettings st = mono(48000);
        std::vector<int> windows;
        st.on_packet = [&](const KRAACEncContext *s) {
            windows.push_back(s->elements[0].channel[0].ics.num_windows);
        };
        const AacEncoded enc = aac_encode(st, src);
        ASSERT_EQ(enc.ret, 0);
        ASSERT_GT(windows.size(), 100u);
        // The first blocks follow the priming silence, the last the cut.
        const int n = int(std::count(windows.begin() + 4, windows.end() - 4, 8));
        printf("f0 %.0f Hz: %d of %zu blocks short\n", f0, n, windows.size() - 8);
        EXPECT_EQ(n, 0);
    }
}

// Speech from espeak-ng at 64 kb/s (libvo-aacenc reaches 29 dB on the
// bench's longer text). Here 28.3 dB; 21.6 dB before, and with one cause
// put back at a time: the refinement chasing the shaped limits of harmonic
// bands 20.7, the bit demand falling as the entropy rose on a low
// reservoir 25.5, the reservoir's debt never paid back 26.2, filters whose
// noise gain outweighed their prediction gain 26.9, short blocks on every
// pulse 27.2, the refinement's stale bit count 27.7.
TEST(AacEncVoice, SpeechKeepsItsWaveformAt64k)
{
    if (!have_tool("espeak-ng") || !have_tool("sox"))
        GTEST_SKIP() << "espeak-ng or sox missing";
    const std::string dir = scratch_dir("voice_speech");
    int status = 0;
    run_command("espeak-ng -v en -s 150 -w '" + dir + "/raw.wav' 'The quick brown fox jumps "
                "over the lazy dog. She sells sea shells by the sea shore.'", &status);
    ASSERT_EQ(status, 0);
    run_command("sox -R -q '" + dir + "/raw.wav' -b 16 -r 44100 '" + dir + "/speech.wav'", &status);
    ASSERT_EQ(status, 0);
    const Planes src = read_wav_planes(dir + "/speech.wav");
    ASSERT_EQ(src.size(), 1u);
    const AacEncoded enc = aac_encode(mono(64000), src);
    ASSERT_EQ(enc.ret, 0);
    const double snr = snr_db(src, enc);
    const double kbps = double(enc.bytes()) * 8.0 / (double(src[0].size()) / kRate) / 1000.0;
    printf("speech: %.2f dB at %.1f kb/s\n", snr, kbps);
    EXPECT_GT(snr, 27.8);
    EXPECT_LT(kbps, 64.0 * 1.05);
}

// Music from the first sample at 128 kb/s: its short blocks overspend,
// and the reservoir's debt has to be paid back by the blocks after them,
// not left to raise the rate (136 kb/s before).
TEST(AacEncVoice, MusicFromTheStartKeepsItsRate)
{
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox missing";
    const std::string dir = scratch_dir("voice_start");
    const Planes src = sox_signal(dir, "music", kRate, 5, 2, sox_music_mix(5.0, 2));
    ASSERT_EQ(src.size(), 2u);
    AacEncodeSettings st;
    st.bit_rate = 128000;
    const AacEncoded enc = aac_encode(st, src);
    ASSERT_EQ(enc.ret, 0);
    const double kbps = double(enc.bytes()) * 8.0 / (double(src[0].size()) / kRate) / 1000.0;
    printf("music from the start: %.1f kb/s, %.2f dB\n", kbps, snr_db(src, enc));
    EXPECT_LT(kbps, 128.0 * 1.05);
}

// The model's bit demand with an empty reservoir: a block at the highest
// entropy seen gets more bits than one at the lowest. Weighted by spend
// minus save it got 0.3 of a frame's bits against 0.7.
TEST(AacEncVoice, BitDemandRisesWithTheEntropy)
{
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    ASSERT_NE(avctx, nullptr);
    avctx->codec_id = NX_CODEC_ID_AAC;
    avctx->bit_rate = 64000;
    avctx->sample_rate = kRate;
    nx_channel_layout_default(&avctx->ch_layout, 1);
    const uint8_t *bands[2] = {kr_aac_band_widths_1024[4], kr_aac_band_widths_128[4]};
    const int num_bands[2] = {kr_aac_band_count_1024[4], kr_aac_band_count_128[4]};
    const uint8_t groups[1] = {0};
    KRPsyContext ctx{};
    ASSERT_EQ(kr_psy_init(&ctx, avctx, 2, bands, num_bands, 1, groups), 0);
    auto *model = static_cast<KRPsyModelContext *>(ctx.model_priv_data);
    std::vector<float> loud(1024), quiet(1024);
    uint32_t seed = 1;
    for (int i = 0; i < 1024; i++) {
        seed = seed * 1664525u + 1013904223u;
        loud[size_t(i)] = 3000.0f * float(int32_t(seed)) / 2147483648.0f;
        quiet[size_t(i)] = i == 20 ? 3000.0f : 0.0f;
    }
    KRPsyWindowInfo wi = {};
    wi.num_windows = 1;
    wi.grouping[0] = 1;
    const auto analyse = [&](const std::vector<float> &coefs) {
        const float *c[1] = {coefs.data()};
        ctx.bitres.alloc = -1;
        ctx.bitres.bits = model->frame_bits; // nothing left over
        kr_psy_model_analyze(&ctx, 0, c, &wi);
        return ctx.ch[0].entropy;
    };
    const float pe_loud = analyse(loud), pe_quiet = analyse(quiet);
    ASSERT_GT(pe_loud, 4.0f * pe_quiet);
    int alloc[2];
    for (int k = 0; k < 2; k++) {
        model->fill_level = 0;
        model->pe.min = pe_quiet;
        model->pe.max = pe_loud;
        analyse(k ? loud : quiet);
        alloc[k] = ctx.bitres.alloc;
    }
    printf("bits for the quietest block %d, for the loudest %d (a frame %d)\n", alloc[0], alloc[1],
           model->frame_bits);
    EXPECT_GT(alloc[1], alloc[0]);
    kr_psy_end(&ctx);
    nx_codec_context_free(&avctx);
}

} // namespace

// The AAC encoder beside libvo-aacenc on material where a coder can go
// wrong at the edges: a music mix entering after near-silence (dither of
// one LSB), music from the first sample, plucked chords after silence
// (128 kb/s stereo) and espeak-ng speech (64 kb/s mono, 44.1 kHz). Both
// coders' streams are decoded by faad and aligned by cross-correlation.
// Counters per signal, ours and "_vo" libvo-aacenc's:
//   pre_lsb    largest RMS (16-bit LSB) of the output in the 256 samples
//              before an onset, where the input is silent
//   onset_db   worst SNR of the 1024 samples after an onset
//   block_db   worst SNR of a 1024-sample block above -40 dBFS
//   snr_db     whole-signal waveform SNR
//   kbps       rate; nmr_db the NMR tool's mean frame figure (nmr.h)
//   snr_db_matched, kbps_matched: ours once more, asked for the rate the
//              peer reached, for a comparison at the same rate
// Needs sox, faad and espeak-ng on the PATH (the speech case is skipped
// without espeak-ng). No timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/libnxcodec/aac/nmr.h"
#include "bench/libnxcodec/aac/voaacenc_peer.h"
#include "tests/libnxcodec/aac/aacenc_session.h"
#include "tests/support/audio_measure.h"
#include "tests/support/command.h"

namespace {

constexpr int kRate = 44100;
constexpr double kLsb = 1.0 / 32768.0;

const char kChord[] = "synth 1.5 pluck C3 pluck E3 pluck G3 pluck C4 pluck E4 "
                      "remix 1v0.2,2v0.2,3v0.2,4v0.1,5v0.1 1v0.15,2v0.2,3v0.15,4v0.15,5v0.1";
const char kSpeech[] = "The quick brown fox jumps over the lazy dog. She sells sea shells by "
                       "the sea shore, and the shells she sells are surely sea shells. How "
                       "much wood would a woodchuck chuck? Peter Piper picked a peck of "
                       "pickled peppers.";

struct Signal {
    Planes pcm;
    std::vector<int64_t> onsets; // sample positions where sound enters
    int64_t bit_rate = 0;
};

// Triangular dither of one LSB at most, the same on every run.
void append_silence(Planes *p, int samples, uint32_t *seed)
{
    for (auto &ch : *p)
        for (int i = 0; i < samples; i++) {
            *seed = *seed * 1664525u + 1013904223u;
            const int v = int((*seed >> 31) & 1) - int((*seed >> 30) & 1);
            ch.push_back(float(v * kLsb));
        }
}

void append(Planes *p, const Planes &q)
{
    for (size_t c = 0; c < p->size(); c++)
        (*p)[c].insert((*p)[c].end(), q[c].begin(), q[c].end());
}

// Silence, sound, silence, sound: two onsets after silence.
Signal after_silence(const Planes &sound)
{
    Signal s;
    s.pcm.assign(sound.size(), {});
    uint32_t seed = 7;
    append_silence(&s.pcm, kRate / 2, &seed);
    s.onsets.push_back(int64_t(s.pcm[0].size()));
    append(&s.pcm, sound);
    append_silence(&s.pcm, kRate / 2, &seed);
    s.onsets.push_back(int64_t(s.pcm[0].size()));
    append(&s.pcm, sound);
    s.bit_rate = 128000;
    return s;
}

// Word onsets: where the signal leaves 1024 samples under 4 LSB and
// passes 100 LSB within the next 512.
std::vector<int64_t> find_onsets(const std::vector<float> &x)
{
    std::vector<int64_t> on;
    int64_t quiet = 0;
    for (size_t i = 0; i < x.size(); i++) {
        if (fabsf(x[i]) < float(4 * kLsb)) {
            quiet++;
            continue;
        }
        if (quiet >= 1024)
            for (size_t k = i; k < i + 512 && k < x.size(); k++)
                if (fabsf(x[k]) > float(100 * kLsb)) {
                    on.push_back(int64_t(i));
                    break;
                }
        quiet = 0;
    }
    return on;
}

const std::string &dir()
{
    static const std::string d = scratch_dir("onset_bench");
    return d;
}

Signal make(const std::string &name)
{
    Signal s;
    if (name == "onset")
        s = after_silence(sox_signal(dir(), "music", kRate, 5, 2, sox_music_mix(1.5, 2)));
    else if (name == "pluck")
        s = after_silence(sox_signal(dir(), "chord", kRate, 5, 2, kChord));
    else if (name == "start") {
        s.pcm = sox_signal(dir(), "music", kRate, 5, 2, sox_music_mix(1.5, 2));
        s.onsets = {0};
        s.bit_rate = 128000;
    } else if (name == "speech" && have_tool("espeak-ng")) {
        int status = 0;
        const std::string raw = dir() + "/speech22.wav", wav = dir() + "/speech.wav";
        run_command("espeak-ng -v en -s 150 -w '" + raw + "' '" + kSpeech + "'", &status);
        if (status == 0)
            run_command("sox -R -q '" + raw + "' -b 16 -r 44100 '" + wav + "'", &status);
        if (status == 0)
            s.pcm = read_wav_planes(wav);
        if (!s.pcm.empty())
            s.onsets = find_onsets(s.pcm[0]);
        s.bit_rate = 64000;
    }
    return s;
}

struct Measured {
    double pre = 0.0, onset = 1000.0, block = 1000.0, snr = 0.0, kbps = 0.0, nmr = 0.0;
};

double snr_of(const Planes &src, const Planes &dec, int lag, int64_t from, int64_t n)
{
    double sig = 0.0, err = 0.0;
    for (size_t c = 0; c < src.size(); c++)
        for (int64_t i = std::max<int64_t>(from, 0); i < from + n && i < int64_t(src[c].size());
             i++) {
            const int64_t k = i + lag;
            const double x = src[c][size_t(i)];
            const double y = k >= 0 && k < int64_t(dec[c].size()) ? dec[c][size_t(k)] : 0.0;
            sig += x * x;
            err += (x - y) * (x - y);
        }
    return 10.0 * log10(std::max(sig, 1e-30) / std::max(err, 1e-30));
}

Measured measure(const Signal &s, const Planes &decoded, double seconds, int64_t bytes)
{
    Measured m;
    Planes dec = decoded;
    if (dec.size() < s.pcm.size())
        return m;
    dec.resize(s.pcm.size()); // faad writes mono as two channels
    const int lag = best_lag(s.pcm, dec, 2048);
    for (int64_t on : s.onsets) {
        if (on >= 256) {
            double e = 0.0;
            for (size_t c = 0; c < dec.size(); c++)
                for (int64_t i = on - 256; i < on; i++) {
                    const int64_t k = i + lag;
                    const double y = k >= 0 && k < int64_t(dec[c].size()) ? dec[c][size_t(k)] : 0.0;
                    e += y * y;
                }
            m.pre = std::max(m.pre, sqrt(e / (256.0 * double(dec.size()))) / kLsb);
        }
        m.onset = std::min(m.onset, snr_of(s.pcm, dec, lag, on, 1024));
    }
    const int64_t n = int64_t(s.pcm[0].size());
    for (int64_t b = 0; b + 1024 <= n; b += 1024) {
        double e = 0.0;
        for (const auto &ch : s.pcm)
            for (int64_t i = b; i < b + 1024; i++)
                e += double(ch[size_t(i)]) * ch[size_t(i)];
        if (e / (1024.0 * double(s.pcm.size())) > 1e-4) // -40 dBFS
            m.block = std::min(m.block, snr_of(s.pcm, dec, lag, b, 1024));
    }
    m.snr = snr_of(s.pcm, dec, lag, 0, n);
    m.kbps = double(bytes) * 8.0 / seconds / 1000.0;
    m.nmr = nmr_measure(s.pcm, dec, lag, kRate).mean_db;
    return m;
}

void BM_AacEncodeOnsets(benchmark::State &state, const char *name)
{
    if (!have_tool("sox") || !have_tool("faad")) {
        state.SkipWithError("sox or faad missing");
        return;
    }
    const Signal s = make(name);
    if (s.pcm.empty()) {
        state.SkipWithError("signal not made (espeak-ng missing?)");
        return;
    }
    const int channels = int(s.pcm.size());
    const int64_t samples = int64_t(s.pcm[0].size());
    const double seconds = double(samples) / kRate;
    Measured m, vo, matched;
    for (auto _ : state) {
        AacEncodeSettings st;
        st.channels = channels;
        st.mask = channels == 2 ? 0x3 : 0x4;
        st.bit_rate = s.bit_rate;
        const AacEncoded enc = aac_encode(st, s.pcm);
        m = measure(s, faad_decode(enc, dir(), std::string(name) + "_ours"), seconds, enc.bytes());

        // The peer takes whole frames of 16-bit samples; two frames of
        // silence after the end flush its delay.
        std::vector<int16_t> inter(size_t(samples + 2048) * size_t(channels));
        for (int64_t i = 0; i < samples; i++)
            for (int c = 0; c < channels; c++)
                inter[size_t(i) * size_t(channels) + size_t(c)] =
                    int16_t(lrintf(std::clamp(s.pcm[size_t(c)][size_t(i)] * 32768.0f, -32768.0f,
                                              32767.0f)));
        AacEncoded peer;
        peer.extradata = {0x12, uint8_t(channels == 2 ? 0x10 : 0x08)}; // AAC LC, 44.1 kHz
        peer.channels = channels;
        voaacenc_encode(inter.data(), size_t(samples + 2048), kRate, channels, int(s.bit_rate),
                        [&peer](const uint8_t *p, size_t k) { peer.packets.emplace_back(p, p + k); });
        vo = measure(s, faad_decode(peer, dir(), std::string(name) + "_vo"),
                     double(samples + 2048) / kRate, peer.bytes());
        // Ours again at the rate the peer reached (pauses leave part of
        // the asked rate unspent): one correction of the asked rate.
        st.bit_rate = llrint(double(s.bit_rate) * vo.kbps / m.kbps);
        const AacEncoded again = aac_encode(st, s.pcm);
        matched = measure(s, faad_decode(again, dir(), std::string(name) + "_matched"), seconds,
                          again.bytes());
    }
    state.counters["snr_db_matched"] = matched.snr;
    state.counters["kbps_matched"] = matched.kbps;
    const struct {
        const char *name;
        double Measured::*field;
    } counters[] = {{"pre_lsb", &Measured::pre},   {"onset_db", &Measured::onset},
                    {"block_db", &Measured::block}, {"snr_db", &Measured::snr},
                    {"kbps", &Measured::kbps},      {"nmr_db", &Measured::nmr}};
    for (const auto &c : counters) {
        state.counters[c.name] = m.*c.field;
        state.counters[std::string(c.name) + "_vo"] = vo.*c.field;
    }
    state.counters["onsets"] = double(s.onsets.size());
}

BENCHMARK_CAPTURE(BM_AacEncodeOnsets, onset, "onset")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AacEncodeOnsets, start, "start")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AacEncodeOnsets, pluck, "pluck")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AacEncodeOnsets, speech, "speech")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

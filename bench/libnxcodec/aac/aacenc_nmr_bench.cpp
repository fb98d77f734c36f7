// Perceptual quality of the AAC encoder against libvo-aacenc at 128 kb/s
// stereo: 30 s of sweep, plucked string, pink noise, clicks and tones,
// coded by both coders with every tool on and by libvo-aacenc, all three
// decoded by the library's decoder and measured by the NMR model of
// nmr.h at the same achieved rate. Counters: "nmr_db" (mean frame NMR, lower
// is better), "nmr_vo_db" libvo-aacenc's, "above0" and "above0_vo" the
// share of frames with audible noise, "kbps" and "kbps_vo", and the
// decoder delays found ("lag", "lag_vo"). No timing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/libnxcodec/aac/nmr.h"
#include "bench/libnxcodec/aac/voaacenc_peer.h"
#include "tests/libnxcodec/aac/aacenc_session.h"
#include "tests/support/audio_measure.h"

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 30;
constexpr int kSamples = kRate * kSeconds;
constexpr int kBitRate = 128000;

// The source, quantised to 16 bits as libvo-aacenc takes it; both
// encoders code the same samples.
const Planes &source()
{
    static const Planes planes = [] {
        Planes p(2, std::vector<float>(size_t(kSamples)));
        uint32_t seed = 11;
        auto white = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return double(int32_t(seed)) / 2147483648.0;
        };
        double phase = 0.0, pink[2][3] = {};
        std::vector<double> string(size_t(kRate / 220));
        size_t at = 0;
        for (int i = 0; i < kSamples; i++) {
            const double t = double(i) / kRate;
            phase += 2.0 * M_PI * (40.0 + 16000.0 * t / kSeconds) / kRate;
            // Plucked string (Karplus-Strong), struck again every second.
            if (i % kRate == 0)
                for (double &v : string)
                    v = white();
            const double next = 0.5 * (string[at] + string[(at + 1) % string.size()]) * 0.996;
            const double pluck = string[at];
            string[at] = next;
            at = (at + 1) % string.size();
            // Pink noise per channel (three-pole approximation).
            double pn[2];
            for (int c = 0; c < 2; c++) {
                const double w = white();
                pink[c][0] = 0.99765 * pink[c][0] + w * 0.0990460;
                pink[c][1] = 0.96300 * pink[c][1] + w * 0.2965164;
                pink[c][2] = 0.57000 * pink[c][2] + w * 1.0526913;
                pn[c] = 0.25 * (pink[c][0] + pink[c][1] + pink[c][2] + w * 0.1848);
            }
            // A click of decaying noise every 0.4 s.
            const int since = i % (kRate * 2 / 5);
            const double click = since < 400 ? 0.5 * exp(-since / 60.0) * white() : 0.0;
            const double sweep = sin(phase);
            const double l = 0.2 * sweep + 0.25 * pluck + 0.1 * pn[0] + click +
                             0.08 * sin(2.0 * M_PI * 440.0 * t);
            const double r = 0.14 * sweep + 0.1 * pluck + 0.06 * pn[0] + 0.05 * pn[1] +
                             0.8 * click + 0.08 * sin(2.0 * M_PI * 1000.0 * t);
            p[0][size_t(i)] = float(lrint(fmax(-32768.0, fmin(32767.0, l * 32768.0))) / 32768.0);
            p[1][size_t(i)] = float(lrint(fmax(-32768.0, fmin(32767.0, r * 32768.0))) / 32768.0);
        }
        return p;
    }();
    return planes;
}

struct Measured {
    NmrResult nmr;
    double kbps = 0.0;
    int lag = 0;
};

Measured measure(const AacEncoded &enc)
{
    Measured m;
    const Planes dec = aac_decode(enc);
    if (dec.size() != 2)
        return m;
    m.lag = best_lag(source(), dec, 2048);
    m.nmr = nmr_measure(source(), dec, m.lag, kRate);
    m.kbps = double(enc.bytes()) * 8.0 / kSeconds / 1000.0;
    return m;
}

// Ours at the rate the peer achieved: one correction of the target when
// the first run lands more than 0.5 % away.
Measured ours(const char *coder, double kbps)
{
    AacEncodeSettings st;
    st.bit_rate = kBitRate;
    st.options = {{"aac_coder", coder}};
    Measured m = measure(aac_encode(st, source()));
    if (m.kbps > 0.0 && fabs(m.kbps / kbps - 1.0) > 0.005) {
        st.bit_rate = llrint(double(kBitRate) * kbps / m.kbps);
        m = measure(aac_encode(st, source()));
    }
    return m;
}

Measured voaacenc()
{
    const Planes &src = source();
    // Two frames of silence after the end flush the peer's delay.
    std::vector<int16_t> interleaved(size_t(kSamples + 2048) * 2);
    for (int i = 0; i < kSamples; i++)
        for (int c = 0; c < 2; c++)
            interleaved[size_t(i) * 2 + size_t(c)] =
                int16_t(lrintf(src[size_t(c)][size_t(i)] * 32768.0f));
    AacEncoded enc;
    enc.extradata = {0x12, 0x10}; // AAC LC, 44.1 kHz, stereo
    enc.channels = 2;
    voaacenc_encode(interleaved.data(), size_t(kSamples + 2048), kRate, 2, kBitRate,
                    [&enc](const uint8_t *p, size_t n) { enc.packets.emplace_back(p, p + n); });
    Measured m = measure(enc);
    // The padding frames are not part of the rate.
    m.kbps = double(enc.bytes()) * 8.0 * kRate / (double(kSamples) + 2048.0) / 1000.0;
    return m;
}

void BM_AacEncodeNmr(benchmark::State &state, const char *coder)
{
    Measured m, vo;
    for (auto _ : state) {
        vo = voaacenc();
        m = ours(coder, vo.kbps);
    }
    state.counters["nmr_db"] = m.nmr.mean_db;
    state.counters["nmr_vo_db"] = vo.nmr.mean_db;
    state.counters["above0"] = m.nmr.above_0db;
    state.counters["above0_vo"] = vo.nmr.above_0db;
    state.counters["kbps"] = m.kbps;
    state.counters["kbps_vo"] = vo.kbps;
    state.counters["lag"] = m.lag;
    state.counters["lag_vo"] = vo.lag;
}

BENCHMARK_CAPTURE(BM_AacEncodeNmr, twoloop, "twoloop")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AacEncodeNmr, fast, "fast")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

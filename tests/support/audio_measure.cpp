/*
 * Scores decoded audio against its source by summing signal and error energy in double precision,
 * and loads WAV files into the planar form the scores take. The lag from best_lag has the same
 * sign as the offset of segmental_snr and channel_snr, so it can be passed straight to them. Input
 * that leaves nothing to measure gives a sentinel: -1000 dB, or 1e9 LSB.
 */
#include "tests/support/audio_measure.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "tests/support/wav_compare.h"

double segmental_snr(const Planes &source, const Planes &decoded, int offset, int seg)
{
    if (source.empty() || decoded.size() < source.size())
        return -1000.0;
    const int64_t n = int64_t(source[0].size());
    double sum = 0.0;
    int count = 0;
    // Only whole segments count: 2500 samples with seg 1024 give two, and the last 452 are
    // dropped.
    for (int64_t s0 = 0; s0 + seg <= n; s0 += seg) {
        double sig = 0.0, err = 0.0;
        bool inside = true;
        for (size_t c = 0; c < source.size(); c++) {
            for (int i = 0; i < seg; i++) {
                const int64_t k = s0 + i + offset;
                if (k < 0 || k >= int64_t(decoded[c].size())) {
                    inside = false;
                    break;
                }
                const double x = source[c][size_t(s0 + i)];
                const double d = x - decoded[c][size_t(k)];
                sig += x * x;
                err += d * d;
            }
        }
        // A segment reaching outside the decoded data is left out whole. The silence threshold
        // applies to energy summed over all channels, 0.001024 for seg 1024.
        if (!inside || sig < 1e-6 * seg)
            continue;
        sum += 10.0 * log10(sig / std::max(err, 1e-20));
        count++;
    }
    return count ? sum / count : -1000.0;
}

double rms_diff_lsb(const Planes &a, int oa, const Planes &b, int ob)
{
    double err = 0.0;
    int64_t count = 0;
    for (size_t c = 0; c < a.size() && c < b.size(); c++) {
        for (int64_t i = 0;; i++) {
            const int64_t ia = i + oa, ib = i + ob;
            if (ia >= int64_t(a[c].size()) || ib >= int64_t(b[c].size()))
                break;
            // Negative offsets skip ahead until both indices are valid: oa = -2 with ob = 0 first
            // compares a[0] with b[2].
            if (ia < 0 || ib < 0)
                continue;
            const double d = (double(a[c][size_t(ia)]) - double(b[c][size_t(ib)])) * 32768.0;
            err += d * d;
            count++;
        }
    }
    return count ? sqrt(err / double(count)) : 1e9;
}

// Both inputs need a first channel. The correlation is not normalised, and a tie keeps the lowest
// lag, so silence returns -max_lag.
int best_lag(const Planes &source, const Planes &decoded, int max_lag)
{
    int best = 0;
    double best_v = -1e300;
    const int64_t n = std::min<int64_t>(int64_t(source[0].size()), 2 * 44100);
    for (int lag = -max_lag; lag <= max_lag; lag++) {
        double v = 0.0;
        for (int64_t i = 0; i < n; i++) {
            const int64_t k = i + lag;
            if (k < 0 || k >= int64_t(decoded[0].size()))
                continue;
            v += double(source[0][size_t(i)]) * decoded[0][size_t(k)];
        }
        if (v > best_v) {
            best_v = v;
            best = lag;
        }
    }
    return best;
}

Planes read_wav_planes(const std::string &path)
{
    WavAudio wav;
    std::string error;
    if (!read_wav(path, &wav, &error))
        return {};
    Planes p(size_t(wav.channels));
    for (auto &c : p)
        c.resize(size_t(wav.frames()));
    // Samples are interleaved by channel; -32768 becomes exactly -1.0.
    for (int64_t i = 0; i < wav.frames(); i++)
        for (int c = 0; c < wav.channels; c++)
            p[size_t(c)][size_t(i)] = float(wav.samples[size_t(i * wav.channels + c)] / 32768.0);
    return p;
}

double channel_snr(const Planes &ref, const Planes &decoded, size_t channel, int offset)
{
    if (channel >= ref.size() || channel >= decoded.size())
        return -1000.0;
    double sig = 0.0, err = 0.0;
    for (int64_t i = 0; i < int64_t(ref[channel].size()); i++) {
        const int64_t k = i + offset;
        if (k < 0 || k >= int64_t(decoded[channel].size()))
            continue;
        const double x = ref[channel][size_t(i)];
        const double d = x - decoded[channel][size_t(k)];
        sig += x * x;
        err += d * d;
    }
    // Signal energy covers only the overlap, and the floor on err keeps an exact match finite.
    return sig > 0.0 ? 10.0 * log10(sig / std::max(err, 1e-30)) : -1000.0;
}

/*
 * Scores coding noise against a modelled masking threshold, one frame of one channel at a time.
 * nmr_measure builds the band tables once for the sample rate, transforms each windowed source
 * frame and its error signal, and sums both power spectra into bands. The source bands are then
 * spread into a threshold, and the noise over that threshold becomes the frame's value in dB.
 * Spectra and tables must share one power scale, in which a sample of 1.0 is full scale; that is
 * why the 32768 applied to the samples is divided out again, squared, from the powers.
 */
#include "bench/libnxcodec/aac/nmr.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>

namespace {

constexpr int kN = 2048;
constexpr int kBins = kN / 2;

// In-place iterative radix-2 FFT of kN points.
void fft(std::complex<double> *x)
{
    // Bit-reversal reordering: j counts in step with i but carries from the top bit down, so i =
    // 1, 2, 3 gives j = 1024, 512, 1536. Swapping only when i < j keeps a pair from being swapped
    // back.
    for (int i = 1, j = 0; i < kN; i++) {
        int bit = kN >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j |= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    // The butterflies rely on the reordered input; each pass joins two transforms of len / 2 into
    // one of len.
    for (int len = 2; len <= kN; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2.0 * M_PI / len);
        for (int i = 0; i < kN; i += len) {
            std::complex<double> w = 1.0;
            for (int k = 0; k < len / 2; k++, w *= step) {
                const std::complex<double> a = x[i + k], b = x[i + k + len / 2] * w;
                x[i + k] = a + b;
                x[i + k + len / 2] = a - b;
            }
        }
    }
}

// Zwicker and Terhardt's critical-band rate.
double bark(double f)
{
    return 13.0 * atan(0.00076 * f) + 3.5 * atan((f / 7500.0) * (f / 7500.0));
}

// Terhardt's threshold in quiet, dB SPL.
double quiet_db(double f)
{
    // The clamp keeps the negative power finite near 0 Hz; at 20 Hz the threshold is already about
    // 83 dB.
    const double k = fmax(f, 20.0) / 1000.0;
    return 3.64 * pow(k, -0.8) - 6.5 * exp(-0.6 * (k - 3.3) * (k - 3.3)) + 1e-3 * pow(k, 4.0);
}

// Schroeder's spreading function in dB, dz = maskee - masker in Bark.
double spread_db(double dz)
{
    // The shift puts the peak, about 0 dB, at dz = 0. Masking falls by roughly 10 dB per Bark
    // towards higher bands and 25 towards lower ones.
    const double d = dz + 0.474;
    return 15.81 + 7.5 * d - 17.5 * sqrt(1.0 + d * d);
}

struct Bands {
    int count = 0;
    std::vector<int> of_bin; // band of each bin
    std::vector<double> quiet; // threshold in quiet per band, in FFT power units
    std::vector<std::vector<double>> spread; // [maskee][masker], linear
};

Bands make_bands(int rate)
{
    Bands b;
    b.of_bin.resize(kBins);
    for (int k = 0; k < kBins; k++) {
        // bark() rises with frequency, so the last bin sets the final count. At 48000 Hz bin 42
        // lies at 996 Hz, or 8.49 Bark, and goes to band 8.
        b.of_bin[size_t(k)] = int(bark((k + 0.5) * rate / kN));
        b.count = b.of_bin[size_t(k)] + 1;
    }
    // A full-scale sine peaks at (N/4)^2 in power under the Hann window.
    const double full = (kN / 4.0) * (kN / 4.0);
    // Per band: its lowest bin threshold over all its bins, as the noise
    // is summed over them.
    b.quiet.assign(size_t(b.count), INFINITY);
    std::vector<int> bins(size_t(b.count));
    // Bin 0 is left out here because nmr_measure leaves it out of its sums too.
    for (int k = 1; k < kBins; k++) {
        const double q = full * pow(10.0, (quiet_db((k + 0.5) * rate / kN) - 96.0) / 10.0);
        double &t = b.quiet[size_t(b.of_bin[size_t(k)])];
        t = fmin(t, q);
        bins[size_t(b.of_bin[size_t(k)])]++;
    }
    for (int i = 0; i < b.count; i++)
        b.quiet[size_t(i)] *= bins[size_t(i)];
    b.spread.assign(size_t(b.count), std::vector<double>(size_t(b.count)));
    for (int i = 0; i < b.count; i++)
        for (int j = 0; j < b.count; j++)
            b.spread[size_t(i)][size_t(j)] = pow(10.0, spread_db(double(i - j)) / 10.0);
    return b;
}

} // namespace

NmrResult nmr_measure(const std::vector<std::vector<float>> &source,
                      const std::vector<std::vector<float>> &decoded, int offset, int rate)
{
    NmrResult r;
    // Callers must look at frames: a mean of 0 dB is also what an unmeasured result holds.
    if (source.empty() || decoded.size() < source.size())
        return r;
    const Bands bands = make_bands(rate);
    std::vector<double> window(kN);
    for (int i = 0; i < kN; i++)
        window[size_t(i)] = 0.5 - 0.5 * cos(2.0 * M_PI * i / kN);
    std::vector<std::complex<double>> xs(kN), xe(kN);
    std::vector<double> sig(size_t(bands.count)), noise(size_t(bands.count));
    double sum_db = 0.0;
    int above = 0;
    size_t length = source[0].size();
    for (size_t c = 0; c < source.size(); c++) {
        // Testing the size first avoids unsigned wrap-around. A negative offset converts to a huge
        // value and so leaves nothing to measure.
        const size_t avail = decoded[c].size() > size_t(offset) ? decoded[c].size() - size_t(offset) : 0;
        length = std::min(length, std::min(source[c].size(), avail));
    }
    for (size_t c = 0; c < source.size(); c++) {
        for (size_t at = 0; at + kN <= length; at += kN / 2) {
            double energy = 0.0;
            for (int i = 0; i < kN; i++) {
                const double s = source[c][at + size_t(i)];
                const double d = decoded[c][at + size_t(i) + size_t(offset)];
                energy += s * s;
                xs[size_t(i)] = s * window[size_t(i)] * 32768.0;
                xe[size_t(i)] = (d - s) * window[size_t(i)] * 32768.0;
            }
            // Below -80 dBFS the frame is silence.
            if (energy < kN * 1e-8)
                continue;
            fft(xs.data());
            fft(xe.data());
            std::fill(sig.begin(), sig.end(), 0.0);
            std::fill(noise.begin(), noise.end(), 0.0);
            double log_sum = 0.0, lin_sum = 0.0;
            for (int k = 1; k < kBins; k++) {
                const double ps = std::norm(xs[size_t(k)]) / (32768.0 * 32768.0);
                sig[size_t(bands.of_bin[size_t(k)])] += ps;
                noise[size_t(bands.of_bin[size_t(k)])] +=
                    std::norm(xe[size_t(k)]) / (32768.0 * 32768.0);
                log_sum += log(ps + 1e-20);
                lin_sum += ps;
            }
            // Spectral flatness decides how tonal the masker is.
            const double sfm_db =
                10.0 * (log_sum / (kBins - 1) - log(lin_sum / (kBins - 1) + 1e-20)) / log(10.0);
            // A flat spectrum (0 dB) gives 0, -30 dB gives 0.5, and -60 dB or less gives 1.
            const double tonal = fmin(sfm_db / -60.0, 1.0);
            double ratio = 0.0;
            for (int i = 0; i < bands.count; i++) {
                double spread = 0.0;
                for (int j = 0; j < bands.count; j++)
                    spread += bands.spread[size_t(i)][size_t(j)] * sig[size_t(j)];
                // The band index stands in for z: in band 8 a pure tone gets 22.5 dB, a half-tonal
                // frame 14 dB.
                const double offset_db = tonal * (14.5 + i) + (1.0 - tonal) * 5.5;
                const double mask =
                    fmax(spread * pow(10.0, -offset_db / 10.0), bands.quiet[size_t(i)]);
                ratio += noise[size_t(i)] / mask;
            }
            // Bands are averaged as linear ratios, so one badly masked band can dominate. An exact
            // copy yields -200 dB, which pulls the mean down strongly.
            const double frame_db = 10.0 * log10(ratio / bands.count + 1e-20);
            sum_db += frame_db;
            above += frame_db > 0.0;
            r.frames++;
        }
    }
    if (r.frames) {
        r.mean_db = sum_db / r.frames;
        r.above_0db = double(above) / r.frames;
    }
    return r;
}

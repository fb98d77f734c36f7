// Measures of decoded audio against its source, on planar float samples
// (1.0 full scale): segmental SNR, difference in 16-bit LSB, and the lag
// that aligns the two.
#pragma once

#include <string>
#include <vector>

using Planes = std::vector<std::vector<float>>;

// Segmental SNR in dB over segments of seg samples (all channels), of
// decoded[n + offset] against source[n]; silent source segments skipped.
double segmental_snr(const Planes &source, const Planes &decoded, int offset, int seg = 1024);
// SNR in dB of one channel over the whole overlap, decoded[n + offset]
// against ref[n] (no segments, no gain fitted).
double channel_snr(const Planes &ref, const Planes &decoded, size_t channel, int offset);
// RMS of the difference in 16-bit LSB, decoded a[n + oa] against b[n + ob].
double rms_diff_lsb(const Planes &a, int oa, const Planes &b, int ob);
// The lag in -max..max at which decoded best matches source (first channel).
int best_lag(const Planes &source, const Planes &decoded, int max_lag);
// Planes of a WAV file (16-bit units back to 1.0 full scale); empty when
// it cannot be read.
Planes read_wav_planes(const std::string &path);

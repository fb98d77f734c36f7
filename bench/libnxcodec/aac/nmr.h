// Noise-to-mask ratio of decoded audio against its source, for comparing
// perceptual coders: a 2048-point FFT of Hann-windowed frames (hop 1024),
// critical bands of one Bark, Schroeder's spreading function, a masking
// offset between tone-masking-noise (14.5 + z dB) and noise-masking-tone
// (5.5 dB) set by the spectral flatness, and the threshold in quiet with
// full scale at 96 dB SPL. A model of its own, apart from the encoder's.
#pragma once

#include <vector>

struct NmrResult {
    double mean_db = 0.0; // mean over frames of the frame NMR (dB)
    double above_0db = 0.0; // share of frames whose NMR exceeds 0 dB
    int frames = 0; // frames measured (silent source frames skipped)
};

// decoded[c][n + offset] against source[c][n], every channel; rate in Hz.
NmrResult nmr_measure(const std::vector<std::vector<float>> &source,
                      const std::vector<std::vector<float>> &decoded, int offset, int rate);

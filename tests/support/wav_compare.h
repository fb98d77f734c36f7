// Reading WAV files and comparing decoded audio with a reference: sample
// rate, channel count, length, and per channel the RMS and peak of the
// difference in LSB of 16-bit audio, after an offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How interleaved samples are stored.
enum class WavSampleType {
    S16, // 16-bit little-endian
    S24, // 24-bit little-endian, 3 bytes
    S32, // 32-bit little-endian
    F32, // IEEE float, little-endian, full scale 1.0
};

// Bytes one sample of the type takes.
int wav_sample_bytes(WavSampleType type);

struct WavAudio {
    int sample_rate = 0;
    int channels = 0;
    WavSampleType type = WavSampleType::S16;
    // Interleaved samples scaled to 16-bit units (a 24-bit value v is
    // v / 256, a float f is f * 32768).
    std::vector<double> samples;
    int64_t frames() const { return channels ? (int64_t)samples.size() / channels : 0; }
};

// Interleaved little-endian samples of the type into a WavAudio.
WavAudio wav_from_samples(const void *data, size_t bytes, WavSampleType type, int channels,
                          int sample_rate);

// Reads a PCM (16/24/32-bit) or float (32-bit) WAV file; false with a
// reason in *error when it cannot.
bool read_wav(const std::string &path, WavAudio *out, std::string *error);
bool parse_wav(const uint8_t *data, size_t size, WavAudio *out, std::string *error);

// A RIFF/WAVE file holding the samples (format 1, or 3 for F32).
std::vector<uint8_t> make_wav(const void *data, size_t bytes, WavSampleType type, int channels,
                              int sample_rate);

struct WavChannelDiff {
    double rms = 0;  // LSB at 16 bits
    double peak = 0; // LSB at 16 bits
};

struct WavComparison {
    int ours_rate = 0, ref_rate = 0;
    int ours_channels = 0, ref_channels = 0;
    int64_t ours_frames = 0, ref_frames = 0;
    int64_t compared = 0; // frames compared
    std::vector<WavChannelDiff> channels;

    bool same_format() const { return ours_rate == ref_rate && ours_channels == ref_channels; }
    // Every channel within both bounds, and something was compared.
    bool within(double max_rms, double max_peak) const;
    std::string text() const;
};

// Compares ours[j + offset] with ref[j] for every j where both exist (a
// negative offset compares ours[j] with ref[j - offset]); at most count
// frames when count >= 0. Channels are compared up to the smaller count.
WavComparison compare_wav(const WavAudio &ours, const WavAudio &ref, int64_t offset,
                          int64_t count = -1);

// Running the "aac" encoder through the codec API on planar float audio,
// and reading its output back: ADTS from its packets and extradata, the
// library's decoder, faad, and the measures the encoder tests share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/audio_measure.h"

struct KRAACEncContext;

struct AacEncodeSettings {
    int sample_rate = 44100;
    uint64_t mask = 0x3; // native channel mask
    int channels = 2;
    int64_t bit_rate = 128000;
    int bit_rate_tolerance = -1; // -1 leaves the default
    int flags = 0;
    // Private and generic options by name, given at open.
    std::vector<std::pair<std::string, std::string>> options;
    // Sizes of the frames given in turn (the last one repeated); empty:
    // 1024 each, the last one shorter.
    std::vector<int> frame_sizes;
    // Called with the encoder's state after each packet it gives.
    std::function<void(const KRAACEncContext *)> on_packet;
};

struct AacEncoded {
    int open_ret = 0;
    int ret = 0; // first failure of a send or receive call, or 0
    int failed_frame = -1; // index of the frame whose send failed
    int sr_index = 0;
    int channels = 0;
    int64_t bit_rate = 0; // after open
    std::vector<uint8_t> extradata;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int64_t> pts, duration;
    int64_t bytes() const;
};

AacEncoded aac_encode(const AacEncodeSettings &settings, const Planes &planes);
// The packets behind ADTS headers (AAC LC, the extradata's rate index and
// channel configuration; a PCE layout is written as configuration 0).
std::vector<uint8_t> aac_adts(const AacEncoded &enc);
// The library's decoder over the packets with the extradata; planar float,
// empty on failure. mask (when given) receives the layout's native mask, 0
// for another order.
Planes aac_decode(const AacEncoded &enc, uint64_t *mask = nullptr);
// faad over an ADTS file written to dir; 16-bit planes scaled to float
// (1.0 full scale), empty on failure.
Planes faad_decode(const AacEncoded &enc, const std::string &dir, const std::string &name);

// A signal made by sox from `generators` synthesised channels (synth
// arguments and effects, ending in `channels`), read back as planes.
Planes sox_signal(const std::string &dir, const std::string &name, int rate, int generators,
                  int channels, const std::string &synth);

// A music mix for sox_signal with 5 generators: bass and chord tones, a
// plucked string and pink noise, mixed to 1 or 2 partly correlated
// channels.
std::string sox_music_mix(double seconds, int channels);

// A scratch directory for one test, created afresh.
std::string scratch_dir(const std::string &name);

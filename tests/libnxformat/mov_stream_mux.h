// Muxes one stream of ready-made packets into a MOV file, for tests that
// make their input with the codec tests' stream writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxutil/rational.h"
#include "libnxutil/utils.h"

struct StreamSpec {
    NXMediaType type;
    NXCodecID id;
    uint32_t tag = 0;
    int width = 0, height = 0;
    int sample_rate = 0, channels = 0, frame_size = 0;
    std::vector<uint8_t> extradata;
    NXRational time_base;
};

// One stream of packets, each `duration` long, into a MOV file.
int mux_mov(const std::string &path, const StreamSpec &spec,
            const std::vector<std::vector<uint8_t>> &packets, int64_t duration);

// A 44.1 kHz 16-bit stereo ALAC stream of the two planes, in 1024-sample
// packets (left at prediction order 8, right at 4, mixed with weight 2),
// into a MOV file; *config gets the configuration atom when asked.
int mux_alac_stereo_mov(const std::string &path, const std::vector<std::vector<int32_t>> &planes,
                        std::vector<uint8_t> *config = nullptr);

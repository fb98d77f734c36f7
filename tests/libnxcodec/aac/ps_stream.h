// Synthetic HE-AACv2 streams: a mono LC core (channel 0 of a channel pair
// stream) with SBR and parametric stereo data from the test-side payload
// writer in every block, as ADTS frames. Every value follows from the
// frame number, so a stream is the same on every run.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/libnxcodec/aac/sbr_writer.h"

struct PsStreamParams {
    int iid_mode = 1;
    int icc_mode = 1;
    bool ipdopd = false;
    bool variable_borders = false;
    // Variable borders always end at slot 31 (no envelope is appended).
    bool full_borders = false;
    // ICC indices of the parameter bands below this one are 0 (full
    // coherence: the decorrelated signal does not reach the output).
    int icc_from = 0;
    // IPD/OPD indices that depend on the band alone, not on time.
    bool steady_phases = false;
    // Frames before this one carry no PS header (and so no PS at all).
    int header_from = 0;
    // Frames of output; the core's blocks repeat (0: the core's count).
    int frames = 0;
};

// The PS payload of frame i (fields with absolute rows).
PsFields ps_frame_fields(const PsStreamParams &p, int frame);

// The ADTS frames (24 kHz core, sampling index 6, one channel) from the
// core stream's ADTS bytes.
std::vector<std::vector<uint8_t>> ps_stream_frames(const std::vector<uint8_t> &core_adts,
                                                   const PsStreamParams &p);

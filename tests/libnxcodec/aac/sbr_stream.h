// HE-AAC streams made from an LC core (ADTS, channel pair frames) and SBR
// fill elements from the test-side payload writer; shared by the SBR
// decoding tests and the decoding benchmark.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "libnxcodec/aac/sbr.h"
#include "tests/libnxcodec/aac/sbr_writer.h"

// Table sizes the decoder derives from a header at an output rate.
std::unique_ptr<KRSBRContext> sbr_tables_for(const SbrHeaderFields &h, int rate);

// Writes the SBR data of one frame. Every quantity follows from the frame
// number, so that the stream is the same on every run; values stay in range
// whatever the previous frame's resolution was. Frames cycle through the
// four classes (FIXFIX with one and two envelopes, FIXVAR, VARFIX, VARVAR,
// VARFIX with a transient), coupled and independent channels, time and
// frequency deltas, noise floors and sinusoids.
class SbrFrameData {
public:
    SbrFrameData(const KRSBRContext &t, int amp_res) : t_(t), amp_res_header_(amp_res) {}
    void write(SbrPayloadWriter &w, int frame, int channels);
    // Whether the frame's first envelope is the transient the previous
    // frame pointed at on its trailing border (FIXVAR then VARFIX).
    static bool first_envelope_carries_transient(int frame) { return frame % 6 == 3; }

private:
    const KRSBRContext &t_;
    int amp_res_header_;
};

// The core's channel pair blocks as ADTS frames (count of them, cycling
// through the core; 0 for each block once), each with an SBR fill element
// from payload(i), or none where it returns false.
std::vector<std::vector<uint8_t>>
sbr_with_payloads(const std::vector<uint8_t> &core_adts, int sampling_index,
                  const std::function<bool(int, SbrPayloadWriter &)> &payload, size_t count = 0);

struct SbrStream {
    std::vector<std::vector<uint8_t>> frames;
    int rate = 0; // output rate
};

// SBR after the channel pair in every block; the header h in the first
// block and every eighth.
SbrStream sbr_make_stream(const std::vector<uint8_t> &core_adts, int sampling_index, int rate,
                          const SbrHeaderFields &h, size_t count = 0);

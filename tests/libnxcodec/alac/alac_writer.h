// Test-only ALAC writer: the 36-byte configuration atom and packets of
// verbatim or compressed elements (Rice-coded residuals of an adaptive LPC
// predictor, stereo mixing, extra low bits), written from the format's
// syntax so that the decoder can be checked by round trips.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/libnxcodec/bits_helpers.h"

struct AlacStreamConfig {
    uint32_t frame_length = 4096;
    int bit_depth = 16;
    int rice_history_mult = 40;
    int rice_initial_history = 10;
    int rice_limit = 14;
    int channels = 2;
    uint32_t sample_rate = 44100;
};

// The 36-byte 'alac' atom (size, tag, version, then the stream fields).
std::vector<uint8_t> alac_config_atom(const AlacStreamConfig &cfg);

struct AlacChannelCoding {
    int order = 1;       // 0..31
    int quant = 9;       // 1..15
    int rice_mult = 4;   // 0..7
    int prediction_type = 0;
    // Starting coefficients, coefs[j] weighting the j-th oldest sample of
    // the window; empty gives 1.0 on the newest sample.
    std::vector<int16_t> coefs;
};

struct AlacElementCoding {
    bool verbatim = false;
    int extra_bytes = 0; // 0..3
    int shift = 2;
    int weight = 0;      // pairs: mixing weight, 0 for none
    bool has_size = true;
    AlacChannelCoding ch[2];
};

// Element types.
enum { ALAC_SCE = 0, ALAC_CPE = 1, ALAC_LFE = 3, ALAC_END = 7 };

class AlacWriter {
public:
    explicit AlacWriter(const AlacStreamConfig &cfg) : cfg_(cfg) {}

    // Appends one element whose channels' decoded values (bit_depth-bit
    // signed values) are ch0[0..n) and, for a pair, ch1[0..n).
    void element(BitString *bits, int type, const int32_t *ch0, const int32_t *ch1, int n,
                 const AlacElementCoding &coding) const;
    static void end(BitString *bits);

    // A whole packet of the stream's usual element sequence over planes
    // (plane p of the decoded output), samples [start, start + n), every
    // element coded with the same coding.
    std::vector<uint8_t> packet(const std::vector<std::vector<int32_t>> &planes, int start,
                                int n, const AlacElementCoding &coding) const;

    // Element types of the usual sequence for a channel count, and the
    // plane each element's first channel goes to.
    static std::vector<int> element_types(int channels);
    static int plane_of(int channels, int position);

    // The two coded channels of a compressed pair before unmixing and the
    // merge of extra bits (what the decoder's predictor outputs), for
    // checks of the merge order.
    void coded_pair(const int32_t *ch0, const int32_t *ch1, int n, const AlacElementCoding &c,
                    std::vector<int32_t> *x, std::vector<int32_t> *y,
                    std::vector<int32_t> *lo0, std::vector<int32_t> *lo1) const;

private:
    void rice(BitString *bits, const std::vector<int32_t> &residual, int bps,
              unsigned history_mult) const;
    AlacStreamConfig cfg_;
};

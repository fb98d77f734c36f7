// Test-side SBR payload writer: the header, the time grid and the coded
// envelope and noise values of sbr_data(), and the fill element that
// carries them in a raw data block.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/libnxcodec/aac_decoder_harness.h"

struct SbrHeaderFields {
    int amp_res = 1;
    int start_freq = 5;
    int stop_freq = 9;
    int xover_band = 0;
    bool extra_1 = false;
    int freq_scale = 2;
    int alter_scale = 1;
    int noise_bands = 2;
    bool extra_2 = false;
    int limiter_bands = 2;
    int limiter_gains = 2;
    int interpol_freq = 1;
    int smoothing_mode = 1;
};

// sbr_grid() fields as coded: FIXFIX uses num_env_log2 and freq_res[0];
// the other classes their borders, pointer and one resolution per
// envelope (in envelope order; the writer puts FIXVAR's in reverse).
struct SbrGridFields {
    int frame_class = 0;
    int num_env_log2 = 0;
    int abs_bord_lead = 0;
    int abs_bord_trail = 0; // added to 16
    std::vector<int> rel_lead, rel_trail;
    int pointer = 0;
    std::vector<int> freq_res = {1};
};

class SbrPayloadWriter {
public:
    SbrPayloadWriter &bits(int n, uint32_t v)
    {
        if (n)
            b_.put(n, v);
        return *this;
    }
    SbrPayloadWriter &header(const SbrHeaderFields &h);
    // Number of envelopes the grid gives (for the delta directions).
    int grid(const SbrGridFields &g);
    // One Huffman code of table 0..9 for a signed difference.
    SbrPayloadWriter &code(int table, int value);
    int count() const { return b_.count(); }
    std::vector<uint8_t> bytes() { return b_.bytes(); }

private:
    AacBits b_;
};

// A fill element (id 6) of extension type 13 (SBR data) or 14 (with CRC)
// around payload bits; cnt counts the extension type's 4 bits.
void aac_put_sbr_fill(AacBits &out, const std::vector<uint8_t> &payload, int payload_bits,
                      bool crc = false);

// An SCE of tag 0 with no coded bands (silence).
void aac_put_silent_sce(AacBits &out);

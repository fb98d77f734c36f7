// Test-side SBR payload writer: the header, the time grid and the coded
// envelope and noise values of sbr_data(), parametric stereo payloads for
// its extension, and the fill element that carries them in a raw data
// block.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/libnxcodec/aac/decoder_harness.h"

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

// One ps_data() as the writer codes it. Rows hold the absolute indices of
// each envelope; dt[e] codes envelope e against envelope e - 1 (or, for
// e = 0, against ref_row, the reader's reference row of the previous
// payload), otherwise along frequency.
struct PsFields {
    bool header = true;
    bool enable_iid = true;
    int iid_mode = 1; // 0..2 coarse 10/20/34 bands, 3..5 fine
    bool enable_icc = true;
    int icc_mode = 1;
    bool enable_ext = false;
    int frame_class = 0;
    int num_env_idx = 1;
    std::vector<int> borders; // frame_class 1
    std::vector<std::vector<int>> iid, icc, ipd, opd;
    std::vector<int> iid_dt, icc_dt, ipd_dt, opd_dt;
    std::vector<int> ref_iid, ref_icc, ref_ipd, ref_opd; // rows for dt at e = 0
    bool enable_ipdopd = false;
    int ext_bytes = 0; // 0: as few as hold the extension
};

class SbrPayloadWriter;
// Writes ps_data(); returns the bits written.
int ps_write(SbrPayloadWriter &w, const PsFields &f);
// Envelopes of a PS payload as coded (before the reader's append step).
int ps_envelopes(const PsFields &f);
// Parameter bands by mode: IID/ICC 10, 20, 34 and IPD/OPD 5, 11, 17.
int ps_bands(int mode);
int ps_phase_bands(int mode);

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
    // One parametric stereo Huffman code of table 0..9 (IID fine df/dt,
    // IID coarse df/dt, ICC df/dt, IPD df/dt, OPD df/dt).
    SbrPayloadWriter &ps_code(int table, int value);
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

// MPEG Surround 2-1-2 parameter data of USAC channel pairs (Mps212Data):
// read completely, so that the rest of the access unit is read from the
// right place and malformed data is refused, and kept per channel
// element. Nothing applies the parameters: there is no upmix.
#pragma once

#include <cstdint>

struct KRBitReader;

enum {
    KR_MPS212_CLD = 0,
    KR_MPS212_ICC = 1,
    KR_MPS212_IPD = 2,
};

// Up to 28 parameter bands and 8 parameter sets (9 with the implicit
// final set of the reconstruction).
#define KR_MPS212_MAX_BANDS 28
#define KR_MPS212_MAX_SETS 9

// Entropy-coding state of one data type.
struct KRMps212EcState {
    int16_t coded[KR_MPS212_MAX_SETS][KR_MPS212_MAX_BANDS]; // decoded values per coded set
    int16_t data_mode[KR_MPS212_MAX_SETS];                  // bsDataMode per set
    uint8_t quant_coarse[KR_MPS212_MAX_SETS];               // bsQuantCoarse per coded set
    int16_t freq_res_stride[KR_MPS212_MAX_SETS];            // bsFreqResStride per coded set
    int16_t last[KR_MPS212_MAX_BANDS]; // last decoded values: the time-differential reference
    uint8_t last_coarse;               // their coarseness
    // The stored values as the frame began, which a first set in keep or
    // interpolation mode refers to.
    int16_t frame_start[KR_MPS212_MAX_BANDS];
};

// Parse state of one channel element, zeroed with its USAC state.
struct KRMps212State {
    int32_t framing_type;
    int32_t num_param_sets;
    int32_t param_slot[KR_MPS212_MAX_SETS];
    KRMps212EcState cld, icc, ipd;
    int32_t cld_index[KR_MPS212_MAX_SETS][KR_MPS212_MAX_BANDS];
    int32_t icc_index[KR_MPS212_MAX_SETS][KR_MPS212_MAX_BANDS];
    int32_t ipd_index[KR_MPS212_MAX_SETS][KR_MPS212_MAX_BANDS];
    uint8_t phase_mode;
    int32_t smooth_mode[KR_MPS212_MAX_SETS];
    int32_t smooth_time[KR_MPS212_MAX_SETS];
    int32_t smooth_stride[KR_MPS212_MAX_SETS];
    uint8_t smooth_flags[KR_MPS212_MAX_SETS][KR_MPS212_MAX_BANDS];
    uint8_t tsd_enable;
    uint8_t temp_shape_enable;
    uint8_t temp_shape_channel[2];
    int16_t env_reshape[16];
    int32_t tsd_num_tr_slots;
    int32_t tsd_phase[64];
};

// What the reader needs of the USAC configuration and of the channel pair
// element's configuration (its Mps212Config fields).
struct KRMps212Config {
    uint8_t core_sbr_frame_length_index; // coreSbrFrameLengthIndex: 4 means 64 QMF slots
    uint8_t freq_res;                    // bsFreqRes, 1..7 (0 is reserved and refused)
    uint8_t temp_shape_config;           // bsTempShapeConfig
    uint8_t rate_phase_flags;            // bit 0 bsHighRateMode, bit 1 bsPhaseCoding
    uint8_t ott_bands_phase;             // bsOttBandsPhase (or its default), raised to bsResidualBands
};

// Reads one Mps212Data() at gb. indep is usacIndependencyFlag. 0, or
// NXERROR(EINVAL) after logging on log_ctx (the access unit then fails).
int kr_mps212_read_frame(void *log_ctx, const KRMps212Config *cfg, KRMps212State *st,
                         KRBitReader *gb, int indep);

// EcData() of one data type over bands start..stop - 1 and num_sets
// parameter sets; 0 or NXERROR(EINVAL).
int kr_mps212_read_ec_data(KRBitReader *gb, KRMps212EcState *ec, int data_type, int start_band,
                           int stop_band, int indep, int num_sets);

// Turns data modes and coded values into indices per set and band (out:
// KR_MPS212_MAX_SETS rows); 0 or NXERROR(EINVAL) for an unresolvable chain.
int kr_mps212_reconstruct(KRMps212EcState *ec, int32_t (*out)[KR_MPS212_MAX_BANDS],
                          int default_value, int start_band, int stop_band, int num_sets,
                          const int32_t *param_slot, int extend_last);

// Grouped PCM values: count values of levels levels, less offset.
void kr_mps212_read_pcm(KRBitReader *gb, int16_t *out, int count, int levels, int offset);

// A Huffman tree: pairs of entries, e > 0 the next pair, e <= 0 a leaf of
// value -1 - e.
struct KRMps212Huff {
    const int16_t (*tree)[2];
    int pairs;
};

// One value of the codebook.
int kr_mps212_huff_read(KRBitReader *gb, const KRMps212Huff *book);

extern const KRMps212Huff kr_mps212_huff_lav_index;
extern const KRMps212Huff kr_mps212_huff_reshape;
extern const KRMps212Huff kr_mps212_huff_first_band[3];    // [data type]
extern const KRMps212Huff kr_mps212_huff_1d[3][2];         // [data type][df, dt]
extern const KRMps212Huff kr_mps212_huff_2d[3][2][2][4];   // [type][df, dt][fp, tp][lav idx]
extern const int kr_mps212_lav_table[3][4];                // [type][lav idx]

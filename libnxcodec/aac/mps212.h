// MPEG Surround 2-1-2 parameters of USAC channel pairs: read in full so
// the rest of the access unit stays in step and bad data is refused; the
// parameters are kept but no upmix uses them.
#pragma once

#include <cstdint>

#include "libnxcodec/get_bits.h"

struct KRUSACConfig;
struct KRUSACElementConfig;

// Entropy-coding state of one data type (CLD, ICC or IPD).
struct KRMps212EcState {
    int16_t values[9][28];
    int16_t data_mode[9];
    uint8_t quant_coarse[9];
    int16_t freq_res_stride[9];
    int16_t last[28];
    uint8_t last_coarse;
};

struct KRMps212State {
    int framing_type;
    int num_param_sets;
    int param_slot[9];
    KRMps212EcState cld, icc, ipd;
    int cld_index[9][28];
    int icc_index[9][28];
    int ipd_index[9][28];
    uint8_t phase_mode;
    int smooth_mode[9];
    int smooth_time[9];
    int smooth_stride[9];
    uint8_t smooth_flags[9][28];
    uint8_t tsd_enable;
    uint8_t temp_shape_enable;
    uint8_t temp_shape_channel[2];
    int16_t env_reshape[16];
    int tsd_num_tr_slots;
    int tsd_phase[64];
};

int kr_mps212_read_frame(void *logctx, const KRUSACConfig *usac, KRMps212State *st,
                         const KRUSACElementConfig *ec, KRBitReader *gb, int indep);

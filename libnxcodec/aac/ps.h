// Parametric stereo (HE-AACv2): the state of one instance, held inside the
// SBR state of a channel element, its payload reader, its tables and the
// per-frame synthesis that turns a mono QMF matrix into a stereo pair.
#pragma once

#include <cstdint>

#include "libnxcodec/get_bits.h"
#include "libnxcodec/aac/psdsp.h"
#include "libnxcodec/vlc.h"

enum {
    KR_PS_MAX_NUM_ENV = 5,
    KR_PS_MAX_NR_IIDICC = 34,
    KR_PS_MAX_NR_IPDOPD = 17,
    KR_PS_MAX_SSB = 91,
    KR_PS_MAX_AP_BANDS = 50,
    KR_PS_QMF_TIME_SLOTS = 32,
    KR_PS_MAX_DELAY = 14,
    KR_PS_AP_LINKS = 3,
    KR_PS_MAX_AP_DELAY = 5,
};

struct KRPSContext {
    // Written by the payload reader.
    int header_seen;
    int enable_iid;
    int iid_fine;
    int iid_par_count;
    int ipdopd_par_count;
    int enable_icc;
    int icc_mode;
    int icc_par_count;
    int enable_ext;
    int frame_class;
    int env_count_prev;
    int env_count;
    int enable_ipdopd;
    int border_position[KR_PS_MAX_NUM_ENV + 1];
    int8_t iid_par[KR_PS_MAX_NUM_ENV][KR_PS_MAX_NR_IIDICC];
    int8_t icc_par[KR_PS_MAX_NUM_ENV][KR_PS_MAX_NR_IIDICC];
    int8_t ipd_par[KR_PS_MAX_NUM_ENV][KR_PS_MAX_NR_IIDICC];
    int8_t opd_par[KR_PS_MAX_NUM_ENV][KR_PS_MAX_NR_IIDICC];
    int is34;
    int is34_prev;
    // Synthesis state.
    alignas(16) float qmf_history[5][44][2];
    alignas(16) float delay_line[KR_PS_MAX_SSB][KR_PS_MAX_DELAY + KR_PS_QMF_TIME_SLOTS][2];
    alignas(16) float allpass_delay[KR_PS_MAX_AP_BANDS][KR_PS_AP_LINKS]
                                   [KR_PS_MAX_AP_DELAY + KR_PS_QMF_TIME_SLOTS][2];
    alignas(16) float peak_energy[KR_PS_MAX_NR_IIDICC];
    alignas(16) float smoothed_power[KR_PS_MAX_NR_IIDICC];
    alignas(16) float smoothed_peak_diff[KR_PS_MAX_NR_IIDICC];
    alignas(16) float h11[2][KR_PS_MAX_NUM_ENV + 1][KR_PS_MAX_NR_IIDICC];
    alignas(16) float h12[2][KR_PS_MAX_NUM_ENV + 1][KR_PS_MAX_NR_IIDICC];
    alignas(16) float h21[2][KR_PS_MAX_NUM_ENV + 1][KR_PS_MAX_NR_IIDICC];
    alignas(16) float h22[2][KR_PS_MAX_NUM_ENV + 1][KR_PS_MAX_NR_IIDICC];
    alignas(16) float hybrid_left[KR_PS_MAX_SSB][KR_PS_QMF_TIME_SLOTS][2];
    alignas(16) float hybrid_right[KR_PS_MAX_SSB][KR_PS_QMF_TIME_SLOTS][2];
    int8_t opd_history[KR_PS_MAX_NR_IIDICC];
    int8_t ipd_history[KR_PS_MAX_NR_IIDICC];
    KRPSDSPFuncs dsp;
};

// The ten Huffman codes (aacps_huffman_tables.cpp): IID fine df/dt, IID
// coarse df/dt, ICC df/dt, IPD df/dt, OPD df/dt.
extern const uint8_t (*const kr_ps_vlc_codes[10])[2];
extern const int kr_ps_vlc_sizes[10];
extern const int kr_ps_vlc_offsets[10];
// Their decoders, built once by kr_ps_init_vlc.
extern const KRVLCElem *kr_ps_vlc[10];

// Payload reader (aacps.cpp).
void kr_ps_init_vlc();
int kr_ps_read_data(void *logctx, KRBitReader *gb, KRPSContext *ps, int bits_left);
void kr_ps_read_phase_params(KRBitReader *gb, KRPSContext *ps,
                             int8_t (*par)[KR_PS_MAX_NR_IIDICC], int table, int e, int dt);

// Constant tables and the hybrid filter bank (aacps_hybrid.cpp).
struct KRPSTables {
    alignas(16) float f20_0_8[8][8][2];
    alignas(16) float f34_0_12[12][8][2];
    alignas(16) float f34_1_8[8][8][2];
    alignas(16) float f34_2_4[4][8][2];
    float phi_fract[2][50][2];
    float q_fract_allpass[2][50][3][2];
    float hA[46][8][4];
    float hB[46][8][4];
    float pd_re[512];
    float pd_im[512];
};
extern KRPSTables kr_ps_tables;
extern const float kr_ps_g20_8[7], kr_ps_g34_12[7], kr_ps_g34_8[7], kr_ps_g34_4[7];

void kr_ps_init_tables();
void kr_ps_make_hybrid_filter(float (*table)[8][2], const float proto[7], int q);
void kr_ps_hybrid_analysis(KRPSContext *ps, const float L[2][38][64], int is34);
void kr_ps_hybrid_synthesis(const KRPSDSPFuncs *dsp, float out[2][38][64],
                            const float (*in)[32][2], int is34);

// Decorrelation, mixing and the frame entry (aacps_stereo.cpp).
int kr_ps_apply(KRPSContext *ps, float L[2][38][64], float R[2][38][64], int top);
void kr_ps_decorrelate(KRPSContext *ps, float (*out)[32][2], const float (*in)[32][2], int is34);
void kr_ps_stereo_mix(KRPSContext *ps, float (*l)[32][2], float (*r)[32][2], int is34);
void kr_ps_map_val_34_to_20(float par[KR_PS_MAX_NR_IIDICC]);
// Index rows of 10 or 34 bands (5 or 17 for the partial IPD/OPD form) to 20
// bands: dst points at a working array for env_count rows on entry, and at
// src when no map applies.
void kr_ps_map_idx_to_20(int8_t (*&dst)[KR_PS_MAX_NR_IIDICC], int8_t (*src)[KR_PS_MAX_NR_IIDICC],
                         int count, int env_count);
void kr_ps_map_idx_to_20_partial(int8_t (*&dst)[KR_PS_MAX_NR_IIDICC],
                                 int8_t (*src)[KR_PS_MAX_NR_IIDICC], int count, int env_count);

// Spectral band replication state of one channel element. The frequency
// band tables and patches are built by kr_sbr_reset (aacsbr_freq_tables).
#pragma once

#include <cstdint>

#include "libnxcodec/aac/ps.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/vlc.h"
#include "libnxcodec/aac/sbrdsp.h"
#include "libnxutil/tx.h"

// Six bytes compared as a whole; all 0xFF until a header was seen.
struct KRSBRSpectrumParams {
    uint8_t bs_start_freq;
    uint8_t bs_stop_freq;
    uint8_t bs_xover_band;
    uint8_t bs_freq_scale;
    uint8_t bs_alter_scale;
    uint8_t bs_noise_bands;
};

// Per-channel SBR state.
struct KRSBRData {
    int bs_frame_class; // 0 FIXFIX, 1 FIXVAR, 2 VARFIX, 3 VARVAR
    int bs_add_harmonic_flag;
    int bs_num_env;
    uint8_t bs_freq_res[9]; // [0] last resolution of the previous frame
    int bs_num_noise;
    uint8_t bs_df_env[9];
    uint8_t bs_df_noise[2];
    uint8_t bs_invf_mode[2][5]; // [0] current, [1] previous frame
    uint8_t bs_add_harmonic[48];
    int bs_amp_res;
    alignas(32) float synthesis_filterbank_samples[2304];
    alignas(32) float analysis_filterbank_samples[1312]; // 288 kept + 1024 new
    int synthesis_filterbank_samples_offset;
    int e_a[2]; // envelope of the transient: [0] previous frame (-1 none), [1] current
    float bw_array[5];
    alignas(32) float W[2][32][32][2];
    int Ypos;
    alignas(32) float Y[2][38][64][2];
    alignas(16) float g_temp[42][48];
    alignas(16) float q_temp[42][48];
    uint8_t s_indexmapped[9][48];
    uint8_t env_facs_q[9][48];
    float env_facs[9][48];
    uint8_t noise_facs_q[3][5];
    float noise_facs[3][5];
    uint8_t t_env[9];
    uint8_t t_env_num_env_old;
    uint8_t t_q[3];
    int f_indexnoise; // noise table position (0..511)
    int f_indexsine;  // sinusoid phase (0..3)
    uint8_t temp_shape[8];
    uint8_t temp_shape_mode[8];
};

struct KRSBRContext;

struct KRSBRContext {
    int sample_rate; // SBR output rate, twice the core rate
    int start;       // 1 while SBR data is applied, 0 in pure upsampling mode
    int ready_for_dequant;
    int id_aac;
    int usac;
    int inter_tes;
    int reset;
    KRSBRSpectrumParams spectrum_params;
    int bs_amp_res_header;
    int bs_sbr_preprocessing;
    int bs_limiter_bands;
    int bs_limiter_gains;
    int bs_interpol_freq;
    int bs_smoothing_mode;
    int bs_coupling;
    int k[3];  // k0, k1, k2
    int kx[2]; // first SBR band: [0] previous frame, [1] current
    int m[2];  // number of SBR bands: [0] previous frame, [1] current
    int kx_m_previous;
    int n_master;
    KRSBRData data[2];
    KRPSContext ps;
    int n[2]; // bands of the low [0] and high [1] resolution tables
    int n_q;
    int n_lim;
    uint16_t f_master[49];
    uint16_t f_tablelow[25];
    uint16_t f_tablehigh[49];
    uint16_t f_tablenoise[6];
    uint16_t f_tablelim[30];
    int num_patches;
    uint8_t patch_num_subbands[6];
    uint8_t patch_start_subband[6];
    alignas(16) float X_low[32][40][2];
    alignas(16) float X_high[64][40][2];
    alignas(32) float X[2][2][38][64];
    alignas(16) float alpha0[64][2];
    alignas(16) float alpha1[64][2];
    float e_origmapped[8][48];
    float q_mapped[8][48];
    uint8_t s_mapped[8][48];
    float e_curr[8][48];
    alignas(16) float q_m[8][48];
    alignas(16) float s_m[8][48];
    float gain[8][48];
    alignas(32) float qmf_filter_scratch[5][64];
    NXTXContext *mdct_ana;
    NXTXFunction mdct_ana_fn;
    NXTXContext *mdct;
    NXTXFunction mdct_fn;
    KRSBRDSPFuncs dsp;
    // The four per-channel steps of the regeneration (aacsbr_hf.cpp).
    void (*copy_low_band)(KRSBRContext *sbr, float X_low[32][40][2], const float W[2][32][32][2],
                          int buf_idx);
    void (*assemble_hf)(float Y[38][64][2], const float X_high[64][40][2], KRSBRContext *sbr,
                        KRSBRData *ch_data, const int e_a[2]);
    void (*build_synthesis_input)(KRSBRContext *sbr, float X[2][38][64],
                                  const float Y0[38][64][2], const float Y1[38][64][2],
                                  const float X_low[32][40][2], int ch);
    void (*inverse_filter_coeffs)(KRSBRDSPFuncs *dsp, float (*alpha0)[2], float (*alpha1)[2],
                                  const float X_low[32][40][2], int k0);
};

// The ten SBR Huffman codes (aacsbr_huffman_tables.cpp), in the order
// t_env_1_5dB, f_env_1_5dB, t_env_bal_1_5dB, f_env_bal_1_5dB, t_env_3_0dB,
// f_env_3_0dB, t_env_bal_3_0dB, f_env_bal_3_0dB, t_noise_3_0dB,
// t_noise_bal_3_0dB: (index, length) pairs in code order.
extern const uint8_t (*const kr_aac_sbr_vlc_codes[10])[2];
extern const int kr_aac_sbr_vlc_sizes[10];
extern const int kr_aac_sbr_vlc_offsets[10];
// The decoders built from them once by the AAC decoder's table set-up
// (9-bit first level; decoded values already carry the offset).
extern const KRVLCElem *kr_aac_sbr_vlc[10];

struct ChannelElement;
struct KRAACDecContext;

// Once-only tables of the SBR tool: those of parametric stereo (aacsbr.cpp).
void kr_aac_sbr_init();
// The element's SBR state (aacsbr.cpp): null until SBR was first met.
KRSBRContext *kr_aac_sbr_context(ChannelElement *che);
// The same, made on first use; null when out of memory.
KRSBRContext *kr_aac_sbr_context_get(ChannelElement *che);
// Header reader (aacsbr.cpp): returns the bits read.
int kr_sbr_read_header(KRSBRContext *sbr, KRBitReader *gb, int is_usac);

// Payload syntax (aacsbr_payload.cpp). A failing grid returns -1, a bad
// envelope or noise value the invalid-data error.
int kr_sbr_read_data(KRAACDecContext *ac, KRSBRContext *sbr, KRBitReader *gb, int id_aac);
// The element data of a USAC element (sbr_ch 1 or 2): 0 or the
// invalid-data error, without turning SBR off.
int kr_sbr_read_usac_element(KRAACDecContext *ac, KRSBRContext *sbr, KRBitReader *gb,
                             int sbr_ch, int indep);
int kr_sbr_read_grid(void *logctx, KRSBRContext *sbr, KRBitReader *gb, KRSBRData *ch_data);
void kr_sbr_copy_grid(KRSBRData *dst, const KRSBRData *src);
void kr_sbr_read_delta_dirs(KRSBRContext *sbr, KRBitReader *gb, KRSBRData *ch_data,
                            int indep_flag);
void kr_sbr_read_invf(KRSBRContext *sbr, KRBitReader *gb, KRSBRData *ch_data);
int kr_sbr_read_envelope(void *logctx, KRSBRContext *sbr, KRBitReader *gb, KRSBRData *ch_data,
                         int ch);
int kr_sbr_read_noise(void *logctx, KRSBRContext *sbr, KRBitReader *gb, KRSBRData *ch_data,
                      int ch);

// Regeneration (aacsbr_hf.cpp), in the order the apply step runs it.
void kr_sbr_dequantize(KRSBRContext *sbr, int id_aac);
void kr_sbr_copy_low_band(KRSBRContext *sbr, float X_low[32][40][2], const float W[2][32][32][2],
                          int buf_idx);
void kr_sbr_inverse_filter_coeffs(KRSBRDSPFuncs *dsp, float (*alpha0)[2], float (*alpha1)[2],
                                  const float X_low[32][40][2], int k0);
void kr_sbr_chirp_factors(KRSBRContext *sbr, KRSBRData *ch_data);
void kr_sbr_generate_hf(void *logctx, KRSBRContext *sbr, float X_high[64][40][2],
                        const float X_low[32][40][2], const float (*alpha0)[2],
                        const float (*alpha1)[2], const float bw_array[5], const uint8_t *t_env,
                        int bs_num_env);
int kr_sbr_map_envelopes(void *logctx, KRSBRContext *sbr, KRSBRData *ch_data, const int e_a[2]);
void kr_sbr_estimate_envelope(float e_curr[8][48], const float X_high[64][40][2],
                              KRSBRContext *sbr, KRSBRData *ch_data);
void kr_sbr_compute_gains(KRSBRContext *sbr, KRSBRData *ch_data, const int e_a[2]);
void kr_sbr_assemble_hf(float Y[38][64][2], const float X_high[64][40][2], KRSBRContext *sbr,
                        KRSBRData *ch_data, const int e_a[2]);
void kr_sbr_build_synthesis_input(KRSBRContext *sbr, float X[2][38][64],
                                  const float Y0[38][64][2], const float Y1[38][64][2],
                                  const float X_low[32][40][2], int ch);

// QMF banks (aacsbr_qmf.cpp) and their windows (aacsbr_qmf_window.cpp).
// Analysis of 1024 samples into W[buf_idx] through the delay line x (1312)
// and the scratch z; synthesis of 32 slots of X into 2048 samples (1024
// with div 1) through the delay line v0 (2304) at *v_off.
struct NXFloatDSPContext;
void kr_sbr_qmf_analysis(NXFloatDSPContext *fdsp, NXTXContext *mdct, NXTXFunction mdct_fn,
                         KRSBRDSPFuncs *dsp, const float *in, float *x, float z[320],
                         float W[2][32][32][2], int buf_idx);
void kr_sbr_qmf_synthesis(NXTXContext *mdct, NXTXFunction mdct_fn, KRSBRDSPFuncs *dsp,
                          NXFloatDSPContext *fdsp, float *out, float X[2][38][64],
                          float mdct_buf[2][64], float *v0, int *v_off, int div);
extern const float kr_sbr_qmf_window[640];
extern const float kr_sbr_qmf_window_half[320];

// Pure upsampling mode: the low band passes, the upper bands are silent.
void kr_sbr_disable(KRSBRContext *sbr);

// Frequency band tables and patches (aacsbr_freq_tables.cpp). logctx is the
// logging context of the decoder.
void kr_sbr_reset(void *logctx, KRSBRContext *sbr);
int kr_sbr_build_master_table(void *logctx, KRSBRContext *sbr, const KRSBRSpectrumParams *spectrum);
void kr_sbr_build_limiter_table(KRSBRContext *sbr);
void kr_sbr_split_bands(int16_t *out, int start, int stop, int count);

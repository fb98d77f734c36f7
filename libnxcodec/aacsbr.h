// Spectral band replication state of one channel element. The frequency
// band tables and patches are built by kr_sbr_reset (aacsbr_freq_tables).
#pragma once

#include <cstdint>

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
    int e_a[2];       // envelope of the transient: [0] previous frame (-1 none), [1] current
    int f_indexnoise; // noise table position (0..511)
};

struct KRSBRContext {
    int sample_rate; // SBR output rate, twice the core rate
    int start;       // 1 while SBR data is applied, 0 in pure upsampling mode
    int ready_for_dequant;
    int id_aac;
    int usac;
    int reset;
    KRSBRSpectrumParams spectrum_params;
    int bs_limiter_bands;
    int k[3];  // k0, k1, k2
    int kx[2]; // first SBR band: [0] previous frame, [1] current
    int m[2];  // number of SBR bands: [0] previous frame, [1] current
    int n_master;
    KRSBRData data[2];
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
};

// Pure upsampling mode: the low band passes, the upper bands are silent.
void kr_sbr_disable(KRSBRContext *sbr);

// Frequency band tables and patches (aacsbr_freq_tables.cpp). logctx is the
// logging context of the decoder.
void kr_sbr_reset(void *logctx, KRSBRContext *sbr);
int kr_sbr_build_master_table(void *logctx, KRSBRContext *sbr, const KRSBRSpectrumParams *spectrum);
void kr_sbr_build_limiter_table(KRSBRContext *sbr);
void kr_sbr_split_bands(int16_t *out, int start, int stop, int count);

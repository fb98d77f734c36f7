// USAC (unified speech and audio coding, frequency-domain core): the
// configuration record and the per-element and per-channel state that
// frame decoding keeps between access units.
#pragma once

#include <cstdint>

#include "libnxcodec/aac/mps212.h"
#include "libnxcodec/get_bits.h"

enum KRUSACElementType {
    KR_USAC_SCE = 0,
    KR_USAC_CPE = 1,
    KR_USAC_LFE = 2,
    KR_USAC_EXT = 3,
};

struct KRUSACElementConfig {
    int type; // KRUSACElementType
    uint8_t core_flags; // bit 0 tw_mdct, bit 1 noiseFilling
    uint8_t stereo_config_index;
    int sbr_ratio_index; // 0 none, 1 4:1, 2 8:3, 3 2:1
    uint8_t esbr_flags;
    // Default SBR header.
    uint8_t dflt_start_freq, dflt_stop_freq, dflt_freq_scale, dflt_alter_scale;
    uint8_t dflt_noise_bands, dflt_limiter_bands, dflt_limiter_gains;
    uint8_t dflt_interp_smooth; // bit 0 interpol_freq, bit 1 smoothing_mode
    // Mps212Config.
    uint8_t mps_freq_res;
    uint8_t mps_fixed_gain_dmx;
    uint8_t mps_temp_shape_config;
    uint8_t mps_decorr_config;
    uint8_t mps_rate_phase; // bit 0 bsHighRateMode, bit 1 bsPhaseCoding
    uint8_t mps_ott_bands_phase;
    uint8_t mps_param_bands;
    uint8_t mps_residual_coding;
    uint8_t mps_residual_bands;
    uint8_t mps_residual_flags; // bit 0 bsPseudoLr, bit 1 bsEnvQuantMode
    // Extension elements.
    uint8_t audio_preroll; // the element was of type AudioPreRoll
    uint8_t payload_frag;
    int default_length;
    // Bytes of a fragmented payload gathered so far; the payload itself
    // is never interpreted, so only its size is kept.
    int pending_length;
};

struct KRUSACLoudnessMeasurement {
    uint8_t method_definition, method_value, measurement_system, reliability;
};

struct KRUSACLoudnessInfo {
    uint8_t drc_set_id, downmix_id;
    uint8_t sample_peak_present, true_peak_present;
    uint16_t sample_peak_level, true_peak_level;
    uint8_t true_peak_system, true_peak_reliability;
    uint8_t measurement_count;
    KRUSACLoudnessMeasurement measurements[15];
};

#define KR_USAC_MAX_ELEMENTS 64

struct KRUSACConfig {
    uint8_t core_sbr_frame_len_idx;
    uint16_t core_frame_len;
    uint16_t stream_identifier;
    KRUSACElementConfig elems[KR_USAC_MAX_ELEMENTS];
    int nb_elems;
    uint8_t nb_loudness;
    KRUSACLoudnessInfo loudness[64];
    uint8_t nb_album_loudness;
    KRUSACLoudnessInfo album_loudness[64];
};

struct KRUSACArithState {
    uint8_t q[513]; // tuple context
    int last_len;
    uint8_t r1, r2, r3;
    uint16_t state;
};

struct KRUSACStereoState {
    uint8_t common_window;
    uint8_t common_tw;
    uint8_t tns_on_lr;
    uint8_t ms_mask_mode;
    uint8_t use_prev_frame;
    uint8_t pred_dir;
    uint8_t complex_coef;
    uint8_t pred_used[128];
    KRMps212State mps;
    alignas(32) float alpha_q_re[1024];
    alignas(32) float alpha_q_im[1024];
    alignas(32) float prev_alpha_q_re[1024];
    alignas(32) float prev_alpha_q_im[1024];
    alignas(32) float dmix_re[1024];
    alignas(32) float prev_dmix_re[1024];
    alignas(32) float dmix_im[1024];
};

struct KRUSACChannelData {
    uint8_t core_mode;
    uint8_t scale_factor_grouping;
    uint8_t tns_data_present;
    uint8_t noise; // bits 0..2 noise_level, 3..7 noise_offset
    uint8_t acelp_core_mode, lpd_mode;
    uint8_t lpd_flags; // bit 0 bpf_control_info, bit 1 core_mode_last, bit 2 fac_data_present
    int last_lpd_mode;
    // The arithmetic coder context is not known: the channel's last frame
    // was linear-prediction coded or was not read. Until a frame resets
    // the context, the bits of its spectrum cannot be located.
    uint8_t context_lost;
    int32_t noise_state;
    uint8_t fac_gain;
    int fac[128];
    KRUSACArithState arith;
    alignas(32) float prev_spectrum[1024]; // after stereo processing
};

// Arithmetic spectral decoding of one window into lines[0 .. n-1]
// (sign(q) * |q|^(4/3)); 0 or NXERROR_INVALIDDATA.
int kr_usac_read_arith_spectrum(float *lines, KRBitReader *gb, KRUSACArithState *st, int reset,
                                int lg, int n);

// The arithmetic decoder's tables (usac_tables.cpp).
extern const uint32_t kr_usac_ari_hash_m[742];
extern const uint8_t kr_usac_ari_lookup_m[742];
extern const uint16_t kr_usac_ari_cf_m[64][17];
extern const uint16_t kr_usac_ari_cf_r[3][4];
// MDST estimation filters for the current and the previous frame's downmix.
extern const float kr_usac_mdst_filter_current[16][7];
extern const float kr_usac_mdst_filter_previous[4][7];

// Adds f_k * (h * input) to output over n lines, input mirrored at both
// ends; f_k is factor on even lines and 1 on odd ones.
void kr_usac_mdst_estimate(float *out, const float *in, const float *h, int n, float factor);

// An escaped value of widths (a, b, c): a bits; at their maximum b more
// bits are added, and at the maximum of those c more (c = 0: no third).
inline uint32_t kr_usac_escaped_value(KRBitReader *gb, int a, int b, int c)
{
    uint32_t v = kr_br_read(gb, a);
    if (v == (1u << a) - 1) {
        const uint32_t e = kr_br_read(gb, b);
        v += e;
        if (c && e == (1u << b) - 1)
            v += kr_br_read(gb, c);
    }
    return v;
}

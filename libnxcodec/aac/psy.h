// State of the AAC psychoacoustic model ("3GPP TS 26.403-inspired model"):
// set-up, window decision and analysis share it.
#pragma once

#include <cstdint>

#include "libnxcodec/aac/psymodel.h"

struct KRPsyModelCoeffs {
    float ath;           // threshold in quiet: band energy in transform units
    float barks;         // band centre
    float spread_low[2]; // [0] threshold, [1] energy spreading towards lower bands
    float spread_hi[2];  // the same towards higher bands
    float min_snr;
};

// The most bits the model allots one channel's frame; the encoder spends
// more at higher rates by raising lambda.
constexpr int KR_PSY_MAX_FRAME_BITS = 2560;

enum KRPsyHoleAvoidance {
    KR_PSY_AH_NONE = 0,
    KR_PSY_AH_INACTIVE = 1,
    KR_PSY_AH_ACTIVE = 2,
};

struct KRPsyModelBand {
    float energy;
    float thr;
    float thr_quiet;
    float nz_lines;
    float active_lines;
    float pe;
    float pe_const;
    float norm_fac;
    int32_t ah_state; // KRPsyHoleAvoidance
};

struct KRPsyModelChannel {
    KRPsyModelBand band[128];
    KRPsyModelBand prev_band[128];
    uint8_t next_grouping;
    int32_t next_window_seq;
    float attack_threshold;
    float prev_energy_subshort[16];
    int32_t prev_attack;
    int32_t prev_last_block_quiet;
};

struct KRPsyPeBounds {
    float min;
    float max;
    float previous;
};

struct KRPsyModelContext {
    int32_t chan_bitrate; // bits per second per channel
    int32_t frame_bits;   // average bits per channel and frame
    int32_t fill_level;   // reservoir fill in bits
    KRPsyPeBounds pe;
    KRPsyModelCoeffs psy_coef[2][64]; // [0] long, [1] short windows
    KRPsyModelChannel *ch;
    float global_quality;
};

// Attack-threshold maps: by kbit/s per channel, and by quality.
struct KRPsyAttackRow {
    int32_t quality;
    float threshold;
};
extern const KRPsyAttackRow kr_psy_abr_map[13];
extern const KRPsyAttackRow kr_psy_vbr_map[11];
// Grouping masks by the first attacked short block.
extern const uint8_t kr_psy_window_grouping[9];
extern const float kr_psy_fir_coeffs[10];

float kr_psy_bark(float f);
float kr_psy_ath(float f);
// The coded bandwidth in Hz: the cutoff, or one from the rate per channel.
int kr_psy_bandwidth(const KRPsyContext *ctx);

int kr_psy_model_init(KRPsyContext *ctx);
void kr_psy_model_end(KRPsyContext *ctx);
KRPsyWindowInfo kr_psy_model_window(KRPsyContext *ctx, const float *audio, const float *la,
                                    int channel, int prev_type);
void kr_psy_model_analyze(KRPsyContext *ctx, int channel, const float **coeffs,
                          const KRPsyWindowInfo *wi);
void kr_psy_model_analyze_channel(KRPsyContext *ctx, int channel, const float *coefs,
                                  const KRPsyWindowInfo *wi);

// The psychoacoustic model interface of the audio encoders: channel
// groups, window decisions and per-band thresholds, reached through a
// table of operations.
#pragma once

#include <cstdint>

struct NXCodecContext;

// Window sequences as the AAC syntax numbers them.
enum KRPsyWindowSequence {
    KR_PSY_ONLY_LONG = 0,
    KR_PSY_LONG_START = 1,
    KR_PSY_EIGHT_SHORT = 2,
    KR_PSY_LONG_STOP = 3,
};

// Per-band output of the analysis.
struct KRPsyBand {
    int32_t bits;
    float energy;
    float threshold;
    float spread;
};

// Index 16 * window + band.
struct KRPsyChannel {
    KRPsyBand psy_bands[128];
    float entropy; // perceptual entropy of the last analysis
};

// Channels analysed together (a channel pair or a single channel).
struct KRPsyChannelGroup {
    KRPsyChannel *ch[20];
    uint8_t num_ch;
    uint8_t coupling[128];
};

struct KRPsyWindowInfo {
    int32_t window_type[3]; // this frame's sequence, the previous one's, 0
    int32_t window_shape;   // 1 for ONLY_LONG and LONG_STOP, 0 otherwise
    int32_t num_windows;    // 1 or 8
    int32_t grouping[8];    // windows in the group starting here, 0 inside a group
    float clipping[8];
    int *window_sizes;
};

struct KRPsyContext;

struct KRPsyModel {
    const char *name;
    int (*init)(KRPsyContext *ctx);
    // la: look-ahead (reads la[11 .. 1055]) or null at the end of input.
    KRPsyWindowInfo (*window)(KRPsyContext *ctx, const float *audio, const float *la,
                              int channel, int prev_type);
    // Analyses the group of channel: coeffs[k] and wi[k] for its k-th channel.
    void (*analyze)(KRPsyContext *ctx, int channel, const float **coeffs,
                    const KRPsyWindowInfo *wi);
    void (*end)(KRPsyContext *ctx);
};

struct KRPsyBitReservoir {
    int32_t size;  // reservoir size in bits (set by the model)
    int32_t bits;  // bits per channel spent in the previous frame (set by the encoder)
    int32_t alloc; // bits allocated by the analysis, -1 before
};

struct KRPsyContext {
    NXCodecContext *avctx;
    const KRPsyModel *model;
    KRPsyChannel *ch; // 2 * channels slots; the analysis of channel c writes slot c
    KRPsyChannelGroup *group;
    int32_t num_groups;
    int32_t cutoff;    // Hz, 0 when unset
    uint8_t **bands;   // band widths per window length (long, short)
    int32_t *num_bands;
    KRPsyBitReservoir bitres;
    void *model_priv_data;
};

// Sets up the groups (group_map[i] + 1 channels each) and the model of the
// codec. Returns 0 or a negative error (everything freed).
int kr_psy_init(KRPsyContext *ctx, NXCodecContext *avctx, int num_lens, const uint8_t **bands,
                const int *num_bands, int num_groups, const uint8_t *group_map);
void kr_psy_end(KRPsyContext *ctx);
// The group holding channel (0 .. channels - 1).
KRPsyChannelGroup *kr_psy_find_group(KRPsyContext *ctx, int channel);

// The AAC model, "3GPP TS 26.403-inspired model".
extern const KRPsyModel kr_psy_model;

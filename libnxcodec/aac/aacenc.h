// The "aac" encoder: state shared by its set-up, frame encoder, writer,
// coders and psychoacoustic model. Per-band arrays are indexed by
// 16 * (first window of the window group) + band.
#pragma once

#include <cstdint>

#include "libnxcodec/aac/aacencdsp.h"
#include "libnxcodec/audio_frame_queue.h"
#include "libnxcodec/aac/lpc.h"
#include "libnxcodec/aac/psymodel.h"
#include "libnxcodec/put_bits.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/float_dsp.h"
#include "libnxutil/log.h"
#include "libnxutil/tx.h"

struct KRAACCoder;

// Band types as the syntax numbers them.
enum KRAACEncBandType {
    KR_AAC_ENC_ZERO_BT = 0,
    KR_AAC_ENC_ESC_BT = 11,
    KR_AAC_ENC_RESERVED_BT = 12,
    KR_AAC_ENC_NOISE_BT = 13,
    KR_AAC_ENC_INTENSITY_BT2 = 14,
    KR_AAC_ENC_INTENSITY_BT = 15,
};

struct KRAACEncOptions {
    int32_t aac_coder;
    int32_t aac_pns;
    int32_t aac_tns;
    int32_t aac_pce;
    int32_t aac_ms;
    int32_t aac_is;
};

struct KRAACPCEInfo {
    NXChannelLayout layout;
    int32_t element_count[4]; // front, side, back, LFE elements
    int32_t is_cpe[3][8];
    int32_t tag_select[4][8];
    uint8_t element_map[16];   // element count, then types in coding order
    uint8_t channel_order[16]; // input channel of each coded channel
};

struct KRAACEncICS {
    uint8_t max_sfb;
    int32_t window_sequence[2]; // this frame, previous frame
    uint8_t window_shape[2];
    uint8_t window_group_length[8]; // group length at its first window, else 0
    const uint16_t *swb_offset;
    const uint8_t *swb_width;
    int32_t num_swb;
    int32_t num_windows;
    int32_t tns_max_bands;
    uint8_t window_near_clip[8];
    float clip_gain;
};

#define KR_AAC_ENC_TNS_MAX_ORDER 20

struct KRAACEncTNS {
    int32_t present;
    int32_t n_filt[8];
    int32_t length[8][4];
    int32_t direction[8][4];
    int32_t order[8][4];
    int32_t coef_index[8][4][KR_AAC_ENC_TNS_MAX_ORDER];
    float coef[8][4][KR_AAC_ENC_TNS_MAX_ORDER];
    // The band the filters end at, and per window the power gain of the
    // decoder's synthesis filter, by which it raises the coding noise of
    // the filtered bands.
    int32_t top_band;
    float noise_gain[8];
};

struct KRAACEncPulse {
    int32_t number_pulse;
    int32_t pulse_start_sfb;
    int32_t pulse_offset[4];
    int32_t pulse_amp[4];
};

struct KRAACEncChannel {
    KRAACEncICS ics;
    KRAACEncTNS tns;
    KRAACEncPulse pulse;
    int32_t band_codebook[128]; // 0 zero, 1..11 spectral, 13 noise, 14/15 intensity
    int32_t band_codebook_alt[128];
    int32_t scalefactor[128]; // [0] is the global gain
    uint8_t zero_band[128];
    uint8_t pns_allowed[128];
    float is_gain[128];
    float noise_energy[128];
    alignas(32) float pristine_coeffs[1024];
    alignas(32) float spectrum[1024];
    alignas(32) float windowed[2048];
};

struct KRAACEncElement {
    int32_t common_window;
    int32_t ms_mask_present; // 0 none, 1 per band, 2 every band
    uint8_t uses_intensity;
    uint8_t ms_used[128];
    uint8_t is_used[128];
    alignas(32) KRAACEncChannel channel[2];
};

// One memo of a band's price at a scalefactor.
struct KRAACCostCacheEntry {
    float rd;
    float energy;
    int32_t bits;
    int8_t codebook;
    uint8_t round_to_zero;
    uint16_t generation; // valid while equal to the context's generation
};

struct KRAACEncContext {
    const NXClass *class_desc;
    KRAACEncOptions options;
    KRBitWriter writer;
    NXTXContext *mdct_long;
    NXTXFunction mdct_long_fn;
    NXTXContext *mdct_short;
    NXTXFunction mdct_short_fn;
    NXFloatDSPContext *float_dsp;
    KRAACPCEInfo pce_info;
    float *sample_bufs[16]; // 3072 samples per channel
    int32_t profile;
    int32_t pce_required;
    KRLPCContext lpc_ctx;
    int32_t sr_index;
    int32_t channels;
    const uint8_t *channel_order;
    const uint8_t *element_map;
    KRAACEncElement *elements;
    KRPsyContext psy_ctx;
    const KRAACCoder *coder;
    int32_t current_channel;
    int32_t noise_seed;
    float lambda;
    int32_t prev_frame_bits;
    float lambda_total;
    int32_t packets_counted;
    int32_t current_element_type;
    // Bits the blocks so far have left unspent against the bit rate (the
    // decoder's buffer holds them), and whether the last block had
    // nothing to code.
    int32_t reservoir_bits;
    int32_t prev_frame_quiet;
    KRAudioFrameQueue frame_queue;
    alignas(16) int32_t quant_scratch[96];
    alignas(32) float scaled_scratch[1024];
    uint16_t band_cost_cache_generation;
    // Two codebooks per scalefactor and band, the latest first: the
    // searches go back and forth between a band's two nearest books.
    KRAACCostCacheEntry band_cost_cache[256][128][2];
    KRAACEncDSPFuncs enc_dsp;
    float *sample_store;
};

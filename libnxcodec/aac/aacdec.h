// The "aac" decoder: shared state of its parts (configuration, channel
// mapping, element loop, channel streams, spectra, synthesis, tools).
#pragma once

#include <cstdint>

#include "libnxcodec/aac/usac.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/aac/mpeg4audio.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/vlc.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/float_dsp.h"
#include "libnxutil/frame.h"
#include "libnxutil/tx.h"

struct NXPacket;

enum KRAACElemType {
    KR_AAC_TYPE_SCE = 0,
    KR_AAC_TYPE_CPE = 1,
    KR_AAC_TYPE_CCE = 2,
    KR_AAC_TYPE_LFE = 3,
    KR_AAC_TYPE_DSE = 4,
    KR_AAC_TYPE_PCE = 5,
    KR_AAC_TYPE_FIL = 6,
    KR_AAC_TYPE_END = 7,
};

enum KRAACObjectType {
    KR_AAC_AOT_MAIN = 1,
    KR_AAC_AOT_LC = 2,
    KR_AAC_AOT_SSR = 3,
    KR_AAC_AOT_LTP = 4,
    KR_AAC_AOT_ER_LC = 17,
    KR_AAC_AOT_ER_LTP = 19,
    KR_AAC_AOT_ER_LD = 23,
    KR_AAC_AOT_ER_ELD = 39,
    KR_AAC_AOT_USAC = 42,
};

enum KRAACWindowSequence {
    KR_AAC_ONLY_LONG = 0,
    KR_AAC_LONG_START = 1,
    KR_AAC_EIGHT_SHORT = 2,
    KR_AAC_LONG_STOP = 3,
};

enum KRAACBandType {
    KR_AAC_ZERO_BT = 0,
    KR_AAC_FIRST_PAIR_BT = 5,
    KR_AAC_ESC_BT = 11,
    KR_AAC_RESERVED_BT = 12,
    KR_AAC_NOISE_BT = 13,
    KR_AAC_INTENSITY_BT2 = 14,
    KR_AAC_INTENSITY_BT = 15,
};

enum KRAACChannelPosition : uint8_t {
    KR_AAC_CHANNEL_OFF = 0,
    KR_AAC_CHANNEL_FRONT = 1,
    KR_AAC_CHANNEL_SIDE = 2,
    KR_AAC_CHANNEL_BACK = 3,
    KR_AAC_CHANNEL_LFE = 4,
    KR_AAC_CHANNEL_CC = 5,
};

struct KRAACLayoutEntry {
    uint8_t type;
    uint8_t tag;
    uint8_t position; // KRAACChannelPosition
};

enum KRAACOutputStatus {
    KR_AAC_OUTPUT_NONE = 0,
    KR_AAC_OUTPUT_TRIAL_PCE = 1,
    KR_AAC_OUTPUT_TRIAL_HEADER = 2,
    KR_AAC_OUTPUT_GLOBAL_HEADER = 3,
    KR_AAC_OUTPUT_LOCKED = 4,
};

#define KR_AAC_MAX_ELEM_ID 64
#define KR_AAC_MAX_CHANNELS 64

struct KRAACOutputConfig {
    KRMPEG4AudioConfig audio_config;
    KRAACLayoutEntry element_layout[4 * KR_AAC_MAX_ELEM_ID];
    int element_layout_count;
    NXChannelLayout ch_layout; // native or unspecified order only: copied as a record
    KRAACOutputStatus status;
    KRUSACConfig usac;
};

struct KRAACLTP {
    int8_t present;
    int16_t lag;
    float coef;
    int8_t used[40];
};

struct KRAACICS {
    uint8_t max_sfb;
    int window_sequence[2];
    uint8_t window_shape[2];
    int num_window_groups;
    int prev_num_window_groups;
    uint8_t window_group_length[8];
    KRAACLTP ltp;
    const uint16_t *swb_offset;
    int num_swb;
    int num_windows;
    int tns_max_bands;
    int predictor_present;
    int predictor_reset_group;
    int predictor_initialized;
    uint8_t prediction_used[41];
};

// Backward-adaptive predictor of one spectral line.
struct KRAACPredictorState {
    float cor[2];
    float var[2];
    float r[2];
};

#define KR_AAC_MAX_PREDICTORS 672

struct KRAACTNS {
    int present;
    int n_filt[8];
    int length[8][4];
    int direction[8][4];
    int order[8][4];
    float coef[8][4][20];
};

struct KRAACPulse {
    int num_pulse;
    int start;
    int pos[4];
    int amp[4];
};

struct KRAACChannel {
    KRAACICS ics;
    KRAACTNS tns;
    int band_codebook[128];
    int scalefactor_offsets[128];
    alignas(32) float band_gains[128];
    alignas(64) float spectrum[1024];
    alignas(64) float overlap[1536];
    alignas(64) float spare_output[2048];
    alignas(64) float ltp_history[3072];
    float *output;
    KRAACPredictorState predictor_state[KR_AAC_MAX_PREDICTORS];
    KRUSACChannelData usac;
};

struct KRAACCoupling {
    int coupling_point;
    int num_coupled;
    int type[8];
    int id_select[8];
    int ch_select[8];
    int read_this_frame; // only elements of the current frame couple
    float gain[16][120];  // row: gain list; column: group * max_sfb + band (0 if independent)
};

struct ChannelElement {
    int present;
    uint8_t max_sfb_ste;
    uint8_t ms_used[128];
    KRAACChannel channels[2];
    KRAACCoupling coupling;
    KRUSACStereoState usac;
};

struct KRAACDRC {
    int pce_instance_tag;
    int dyn_rng_sgn[17];
    int dyn_rng_ctl[17];
    int exclude_mask[KR_AAC_MAX_CHANNELS];
    int band_incr;
    int interpolation_scheme;
    int band_top[17];
    int prog_ref_level;
};

struct KRAACDecContext;

// Every procedure the frame path calls, filled once at init.
struct KRAACDecProcs {
    void (*scalefactor_gains)(KRAACChannel *ch);
    void (*ms_stereo)(KRAACDecContext *ac, ChannelElement *cpe);
    void (*intensity_stereo)(KRAACDecContext *ac, ChannelElement *cpe, int ms_present);
    void (*tns_filter)(float *coef, const KRAACTNS *tns, const KRAACICS *ics, int decode);
    void (*ltp_predict)(KRAACDecContext *ac, KRAACChannel *ch);
    void (*ltp_update)(KRAACDecContext *ac, KRAACChannel *ch);
    void (*main_predict)(KRAACDecContext *ac, KRAACChannel *ch);
    void (*couple_spectrum)(KRAACDecContext *ac, KRAACChannel *target, ChannelElement *cce,
                            int index);
    void (*couple_output)(KRAACDecContext *ac, KRAACChannel *target, ChannelElement *cce,
                          int index);
    void (*synth_1024)(KRAACDecContext *ac, KRAACChannel *ch);
    void (*synth_768)(KRAACDecContext *ac, KRAACChannel *ch);
    void (*synth_960)(KRAACDecContext *ac, KRAACChannel *ch);
    void (*synth_ld)(KRAACDecContext *ac, KRAACChannel *ch);
    void (*synth_eld)(KRAACDecContext *ac, KRAACChannel *ch);
    void (*output_clip)(KRAACDecContext *ac, ChannelElement *che, int type, int samples);
    int (*read_spectrum)(KRAACDecContext *ac, KRBitReader *gb, const KRAACPulse *pulse,
                         KRAACChannel *ch);
    int (*read_coupling_element)(KRAACDecContext *ac, KRBitReader *gb, ChannelElement *che);
    int (*alloc_element)(KRAACDecContext *ac, ChannelElement **slot, int type);
    int (*sbr_read_extension)(KRAACDecContext *ac, ChannelElement *che, KRBitReader *gb,
                              int crc, int cnt, int type);
    void (*sbr_synthesize)(KRAACDecContext *ac, ChannelElement *che, int type, float *left,
                           float *right);
    void (*sbr_release)(ChannelElement *che);
};

struct KRAACDecContext {
    const NXClass *class_record; // the option table's class; first, as private data needs
    NXCodecContext *codec_ctx;
    KRAACDecProcs procs;
    NXFrame *frame;
    KRAACDRC drc;
    ChannelElement *elements[4][KR_AAC_MAX_ELEM_ID];
    ChannelElement *elements_by_tag[4][KR_AAC_MAX_ELEM_ID];
    int fallback_mapped;
    int warned_fallback;
    alignas(64) float buf[1024];
    alignas(64) float temp[128];
    NXTXContext *mdct96, *mdct120, *mdct128, *mdct480, *mdct512, *mdct768, *mdct960,
        *mdct1024, *mdct_ltp;
    NXTXFunction mdct96_fn, mdct120_fn, mdct128_fn, mdct480_fn, mdct512_fn, mdct768_fn,
        mdct960_fn, mdct1024_fn, mdct_ltp_fn;
    NXFloatDSPContext *float_dsp;
    uint32_t noise_seed;
    KRAACChannel *output_channels[KR_AAC_MAX_CHANNELS];
    int dual_mono_option;
    int dual_mono_active;
    int channel_order;
    KRAACOutputConfig configs[2]; // [1] current, [0] saved
    int warned_multi_block_adts;
    int warned_short_frame_sbr;
    int warned_71_layout;
    int warned_ssr_gain;
    int warned_mono_as_stereo;
    int usac_started;    // an access unit was decoded since the configuration or flush
    int usac_in_preroll; // decoding the pre-roll access units of an AudioPreRoll
    int warned_usac_lpd;
    int64_t usac_lpd_silent; // access units output as silence for their LPD channels
};

inline KRMPEG4AudioConfig *kr_aac_cur_config(KRAACDecContext *ac)
{
    return &ac->configs[1].audio_config;
}

extern const KRCodec kr_aac_decoder;

// Set-up (aacdec.cpp).
int kr_aac_decode_init(NXCodecContext *avctx);
int kr_aac_decode_close(NXCodecContext *avctx);
void kr_aac_decode_flush(NXCodecContext *avctx);
void kr_aac_push_output_config(KRAACDecContext *ac);
void kr_aac_pop_output_config(KRAACDecContext *ac);
// Static Huffman decoders, built once per process.
void kr_aac_build_static_vlcs_once();
extern const KRVLCElem *kr_aac_spectral_vlc[11];
extern const KRVLCElem *kr_aac_sf_vlc;
// Dequantised TNS coefficients by 2 * coef_compress + coef_res.
extern const float *const kr_aac_tns_tables[4];

// Configuration readers (aacdec_config.cpp).
int kr_aac_read_audio_specific_config(KRAACDecContext *ac, NXCodecContext *avctx,
                                      KRMPEG4AudioConfig *m4ac, const uint8_t *data,
                                      int64_t bit_size);
int kr_aac_read_adts_header(KRAACDecContext *ac, KRBitReader *gb);

// Output configuration and mapping (aacdec_channel_map.cpp).
int kr_aac_default_layout(KRAACDecContext *ac, NXCodecContext *avctx,
                          KRAACLayoutEntry layout[], int *tags, int chan_config);
int kr_aac_decode_pce(NXCodecContext *avctx, KRMPEG4AudioConfig *m4ac,
                      KRAACLayoutEntry layout[], KRBitReader *gb, int byte_align_ref);
int kr_aac_install_layout(KRAACDecContext *ac, const KRAACLayoutEntry *layout, int tags,
                          KRAACOutputStatus status, int get_new_frame);
int kr_aac_fetch_output_frame(NXCodecContext *avctx);
ChannelElement *kr_aac_find_element(KRAACDecContext *ac, int type, int tag);

// Element loop and frame synthesis (aacdec_frame.cpp, aacdec_synth_order.cpp).
int kr_aac_decode_frame(NXCodecContext *avctx, NXFrame *frame, int *got_frame,
                        NXPacket *avpkt);
void kr_aac_synthesize_frame(KRAACDecContext *ac, int samples);
// With two single channels in a stereo layout, the dual-mono selection
// points both planes at one channel.
void kr_aac_apply_dual_mono(KRAACDecContext *ac, NXFrame *frame, int mono_count);

// Channel stream syntax (aacdec_ics.cpp).
int kr_aac_read_ics_info(KRAACDecContext *ac, KRAACICS *ics, KRBitReader *gb);
int kr_aac_read_tns_data(KRAACDecContext *ac, KRAACTNS *tns, KRBitReader *gb,
                         const KRAACICS *ics);
int kr_aac_read_channel_stream(KRAACDecContext *ac, KRAACChannel *ch, KRBitReader *gb,
                               int common_window);
int kr_aac_read_channel_pair(KRAACDecContext *ac, KRBitReader *gb, ChannelElement *cpe);

// Spectra (aacdec_spectrum.cpp).
void kr_aac_scalefactor_gains(KRAACChannel *ch);
int kr_aac_read_spectrum(KRAACDecContext *ac, KRBitReader *gb, const KRAACPulse *pulse,
                         KRAACChannel *ch);

// Synthesis filter banks (aacdec_synth.cpp).
void kr_aac_synth_1024(KRAACDecContext *ac, KRAACChannel *ch);
void kr_aac_synth_960(KRAACDecContext *ac, KRAACChannel *ch);
void kr_aac_synth_768(KRAACDecContext *ac, KRAACChannel *ch);
void kr_aac_synth_ld(KRAACDecContext *ac, KRAACChannel *ch);
void kr_aac_synth_eld(KRAACDecContext *ac, KRAACChannel *ch);
void kr_aac_output_clip(KRAACDecContext *ac, ChannelElement *che, int type, int samples);

// Joint stereo and TNS (aacdec_stereo_tns.cpp).
void kr_aac_ms_stereo(KRAACDecContext *ac, ChannelElement *cpe);
void kr_aac_intensity_stereo(KRAACDecContext *ac, ChannelElement *cpe, int ms_present);
void kr_aac_tns_filter(float *coef, const KRAACTNS *tns, const KRAACICS *ics, int decode);

// Long-term and backward-adaptive prediction (aacdec_prediction.cpp).
void kr_aac_ltp_predict(KRAACDecContext *ac, KRAACChannel *ch);
void kr_aac_ltp_update(KRAACDecContext *ac, KRAACChannel *ch);
void kr_aac_main_predict(KRAACDecContext *ac, KRAACChannel *ch);

// Coupling channel elements (aacdec_coupling.cpp).
extern const float kr_aac_coupling_gain_steps[4];
void kr_aac_couple_spectrum(KRAACDecContext *ac, KRAACChannel *target, ChannelElement *cce,
                            int index);
void kr_aac_couple_output(KRAACDecContext *ac, KRAACChannel *target, ChannelElement *cce,
                          int index);
int kr_aac_read_coupling_element(KRAACDecContext *ac, KRBitReader *gb, ChannelElement *che);

// Spectral band replication: element record, payload and release in
// aacsbr.cpp, the apply step in aacsbr_qmf.cpp.
int kr_aac_sbr_element_init(KRAACDecContext *ac, ChannelElement **slot, int type);
int kr_aac_sbr_read_extension(KRAACDecContext *ac, ChannelElement *che, KRBitReader *gb,
                              int crc, int cnt, int type);
void kr_aac_sbr_synthesize(KRAACDecContext *ac, ChannelElement *che, int type, float *left,
                           float *right);
// Clears the element's SBR filter bank histories, as a frame of silence
// leaves them, for a frame whose SBR data was not read.
void kr_aac_sbr_clear_history(ChannelElement *che);
void kr_aac_sbr_release(ChannelElement *che);

// USAC: configuration (usac_config.cpp), core coder data (usac_core.cpp),
// reconstruction (usac_spectrum.cpp) and access units (usac_frame.cpp).
int kr_usac_read_config(KRAACDecContext *ac, NXCodecContext *avctx, KRBitReader *gb,
                        KRAACOutputConfig *oc, int chan_config);
int kr_usac_read_sbr_config(KRUSACElementConfig *e, KRBitReader *gb, void *logctx);
int kr_usac_read_loudness_info(KRUSACLoudnessInfo *info, KRBitReader *gb);
int kr_usac_clear_element_state(KRAACDecContext *ac, KRAACOutputConfig *oc);
int kr_usac_setup_ics(void *logctx, int sampling_index, KRAACICS *ics, int ccfl, int grouping);
int kr_usac_read_scalefactors(KRAACDecContext *ac, KRAACChannel *ch, KRBitReader *gb,
                              int global_gain);
int kr_usac_read_fac(KRUSACChannelData *cd, KRBitReader *gb, int use_gain, int len);
int kr_usac_read_lpd_header(KRAACDecContext *ac, const KRUSACConfig *usac, KRUSACChannelData *cd,
                            KRBitReader *gb);
// The channel readers return this (positive) where they stop early: at a
// linear-prediction channel, whose payload is not read, before the data
// that follows it, or at a spectrum whose coder context is not known.
#define KR_USAC_UNLOCATED 1
int kr_usac_read_sce(KRAACDecContext *ac, ChannelElement *che, const KRUSACElementConfig *ec,
                     KRBitReader *gb, int indep, int lfe);
// Prediction coefficients are kept per group and band at this stride.
#define KR_USAC_PRED_STRIDE 64
int kr_usac_read_cpe(KRAACDecContext *ac, ChannelElement *che, const KRUSACElementConfig *ec,
                     KRBitReader *gb, int indep, int core_channels);
void kr_usac_reconstruct_spectrum(KRAACDecContext *ac, const KRUSACConfig *usac,
                                  ChannelElement *che, int core_channels);
int kr_usac_decode_access_unit(NXCodecContext *avctx, KRAACDecContext *ac, KRBitReader *gb,
                               int *got_frame);

// SBR of USAC elements (aacsbr.cpp).
int kr_aac_sbr_usac_configure(KRAACDecContext *ac, ChannelElement *che,
                              const KRUSACElementConfig *ec);
int kr_aac_sbr_read_usac_data(KRAACDecContext *ac, ChannelElement *che,
                              const KRUSACElementConfig *ec, KRBitReader *gb, int sbr_ch,
                              int indep);

// The "aac" encoder's parts as its files share them: codec table and
// callbacks, channel-layout tables, analysis windowing, the raw data block
// writer and the coder operations that fill the coder table.
#pragma once

#include <cstdint>

#include "libnxcodec/aac/aacenc.h"
#include "libnxcodec/aac/psymodel.h"

struct KRCodec;
struct NXCodecContext;
struct NXFrame;
struct NXPacket;

extern const KRCodec kr_aac_encoder;

int kr_aac_encode_init(NXCodecContext *avctx);
int kr_aac_encode_frame(NXCodecContext *avctx, NXPacket *pkt, const NXFrame *frame,
                        int *got_packet);
int kr_aac_encode_close(NXCodecContext *avctx);

// The identification text of the fill element and the PCE comment.
extern const char kr_aac_enc_ident[];

// Element types as the syntax numbers them.
enum KRAACEncElementType {
    KR_AAC_ENC_SCE = 0,
    KR_AAC_ENC_CPE = 1,
    KR_AAC_ENC_LFE = 3,
    KR_AAC_ENC_FIL = 6,
    KR_AAC_ENC_END = 7,
};

// Layouts coded by channelConfiguration, and their element maps and
// channel orders by channel count.
extern const NXChannelLayout kr_aac_enc_normal_layouts[7];
extern const uint8_t kr_aac_enc_element_maps[9][6];
extern const uint8_t kr_aac_enc_channel_orders[9][8];
#define KR_AAC_PCE_CONFIG_COUNT 29
extern const KRAACPCEInfo kr_aac_pce_configs[KR_AAC_PCE_CONFIG_COUNT];

// Analysis of one channel: peaks, windowing, transform and overlap shift
// of the channel's samples (pristine_coeffs set). wi receives the peaks.
void kr_aac_enc_analyse_channel(KRAACEncContext *s, KRAACEncChannel *sce, KRPsyWindowInfo *wi,
                                float *audio);
// Clip avoidance: bands below max_sfb scaled by clip_gain when below 1.
void kr_aac_enc_clip_avoidance(KRAACEncChannel *sce);
typedef void (*KRAACApplyWindowFunc)(NXFloatDSPContext *fdsp, KRAACEncChannel *sce,
                                     const float *audio);
extern const KRAACApplyWindowFunc kr_aac_apply_window_table[4];

// Raw data block writer.
void kr_aac_put_ics_info(KRAACEncContext *s, const KRAACEncICS *info);
void kr_aac_put_element_header(KRAACEncContext *s, int type, int tag);
void kr_aac_put_cpe_header(KRAACEncContext *s, const KRAACEncElement *cpe);
void kr_aac_put_channel_stream(KRAACEncContext *s, KRAACEncElement *cpe, KRAACEncChannel *sce,
                               int common_window);
void kr_aac_put_identification(KRAACEncContext *s, const char *text);

// Coder operations (slots of KRAACCoder).
void kr_aac_choose_scalefactors_twoloop(NXCodecContext *avctx, KRAACEncContext *s,
                                        KRAACEncChannel *sce, float lambda);
void kr_aac_choose_scalefactors_fast(NXCodecContext *avctx, KRAACEncContext *s,
                                     KRAACEncChannel *sce, float lambda);
void kr_aac_mark_noise_candidates(KRAACEncContext *s, NXCodecContext *avctx,
                                  KRAACEncChannel *sce);
void kr_aac_choose_noise_bands(KRAACEncContext *s, NXCodecContext *avctx, KRAACEncChannel *sce);
void kr_aac_set_special_scalefactors(KRAACEncContext *s, KRAACEncChannel *sce);
void kr_aac_choose_mid_side(KRAACEncContext *s, KRAACEncElement *cpe);
void kr_aac_choose_intensity(KRAACEncContext *s, NXCodecContext *avctx, KRAACEncElement *cpe);
// TNS decisions of the two-loop and of the fast coder, made before the
// quantiser search.
void kr_aac_choose_tns(KRAACEncContext *s, KRAACEncChannel *sce);
void kr_aac_choose_tns_fast(KRAACEncContext *s, KRAACEncChannel *sce);
// The largest synthesis noise gain of the TNS filters over band g in the
// windows of the group starting at window w; 1 without filters.
float kr_aac_tns_band_noise_gain(const KRAACEncChannel *sce, int w, int g);
void kr_aac_apply_tns_filter(KRAACEncContext *s, KRAACEncChannel *sce);
// The model's band data of the filtered windows made to fit the filtered
// spectrum, for the quantiser search that follows: energies measured
// again, thresholds lowered by the synthesis filter's noise gain.
void kr_aac_tns_adjust_bands(KRAACEncContext *s, KRAACEncChannel *sce);
// The highest band TNS may reach, min(tns_max_bands, num_swb).
int kr_aac_tns_top_band(const KRAACEncICS &ics);
void kr_aac_write_tns_data(KRAACEncContext *s, KRAACEncChannel *sce);

// The peak of |x|^(3/4) (scaled) of every band over its window group,
// for the searches.
void kr_aac_channel_band_peaks(const KRAACEncChannel *sce, const float *scaled,
                               float maxvals[128]);
// Shared by the searches and the noise decisions: the coded bandwidth in
// Hz for a per-channel frame bit rate (the sample rate's half for 0).
int kr_aac_cutoff_from_rate(int frame_bit_rate, int sample_rate);

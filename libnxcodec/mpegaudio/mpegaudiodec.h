// The "mp3" decoder: MPEG-1, MPEG-2 and MPEG-2.5 audio, layers I to III,
// in fixed point with 16-bit output. Shared between the driver and the
// layer decoders.
#pragma once

#include <cstdint>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/defs.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/mpegaudio/mpegaudiodecheader.h"
#include "libnxcodec/mpegaudio/mpegaudiodsp.h"

// Layer III side information and spectrum of one granule and channel.
struct KRMPAudioGranule {
    uint8_t scfsi;
    int32_t part2_3_length;
    int32_t big_values;
    int32_t global_gain;
    int32_t scalefac_compress;
    uint8_t block_type;
    uint8_t mixed_block_flag;
    int32_t table_select[3];
    int32_t subblock_gain[3];
    uint8_t scalefac_scale;
    uint8_t count1table_select;
    int32_t region_pairs[3];
    int32_t preflag;
    int32_t first_short_band;
    int32_t long_band_count;
    uint8_t scalefacs[40];
    alignas(16) int32_t spectrum[576];
};

// The bit reservoir: 512 unread bytes from before the last frame, 512 of
// the last frame's tail and the current frame's main data behind them.
#define KR_MPA_RESERVOIR_SIZE (2 * 512 + 24)

struct KRMPAudioDecContext {
    KRMPAHeader h;
    // Followed by zero padding: the bit reader loads whole words past the
    // last valid byte.
    uint8_t reservoir[KR_MPA_RESERVOIR_SIZE + NX_INPUT_BUFFER_PADDING_SIZE];
    int32_t reservoir_fill;
    int32_t appended;
    KRBitReader reader;
    KRBitReader frame_reader;
    alignas(32) int32_t synth_ring[2][1024];
    int32_t synth_pos[2];
    alignas(32) int32_t subband_samples[2][36][32];
    int32_t mdct_overlap[2][576];
    KRMPAudioGranule granules[2][2];
    int32_t adu_framing;
    int32_t round_carry;
    int32_t err_detect;
    NXCodecContext *nxctx;
    KRMPAudioDSPFuncs dsp;
    NXFrame *frame;
    uint32_t crc;
};

int kr_mp3_decode_init(NXCodecContext *ctx);
int kr_mp3_decode_frame(NXCodecContext *ctx, NXFrame *frame, int *got_frame, NXPacket *pkt);
void kr_mp3_flush(NXCodecContext *ctx);

// 0, or invalid data for a CRC mismatch with "explode".
int kr_mpa_check_crc(KRMPAudioDecContext *s, int side_info_bits);

// Layer decoders: the number of 32-sample time slots written per channel,
// or a negative error code.
int kr_mpa_decode_layer1(KRMPAudioDecContext *s);
int kr_mpa_decode_layer2(KRMPAudioDecContext *s);
int kr_mpa_decode_layer3(KRMPAudioDecContext *s);
int kr_mpa_l2_select_table(int bitrate_kbps, int channels, int sample_rate, int low_rates);

// Layer III after the Huffman stage.
void kr_mpa_stereo_process(KRMPAudioDecContext *s, KRMPAudioGranule *g0, KRMPAudioGranule *g1);
void kr_mpa_reorder_block(KRMPAudioDecContext *s, KRMPAudioGranule *g);
void kr_mpa_alias_reduction(KRMPAudioGranule *g);
void kr_mpa_granule_imdct(KRMPAudioDecContext *s, KRMPAudioGranule *g, int32_t *sb_samples,
                          int32_t *overlap);
void kr_mpa_imdct12(int32_t *out, const int32_t *in);

extern const KRCodec kr_mp3_decoder;

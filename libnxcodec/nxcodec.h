// The public API of the codec library: the codec context, through which
// callers configure, open, feed and drain one codec instance and codec
// implementations read their parameters and report stream properties.
#pragma once

#include <cstdint>

#include "libnxcodec/codec.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_id.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/version.h"
#include "libnxutil/buffer.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/log.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/rational.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"

struct NXFrame;
struct NXFrameSideData;
struct KRCodecInternal;
struct KRHWAccel;
struct KRCodec;
struct NXCodecContext;

// flags
#define NX_CODEC_FLAG_UNALIGNED      (1 << 0)
#define NX_CODEC_FLAG_QSCALE         (1 << 1)
#define NX_CODEC_FLAG_4MV            (1 << 2)
#define NX_CODEC_FLAG_OUTPUT_CORRUPT (1 << 3)
#define NX_CODEC_FLAG_QPEL           (1 << 4)
#define NX_CODEC_FLAG_RECON_FRAME    (1 << 6)
#define NX_CODEC_FLAG_COPY_OPAQUE    (1 << 7)
#define NX_CODEC_FLAG_FRAME_DURATION (1 << 8)
#define NX_CODEC_FLAG_PASS1          (1 << 9)
#define NX_CODEC_FLAG_PASS2          (1 << 10)
#define NX_CODEC_FLAG_LOOP_FILTER    (1 << 11)
#define NX_CODEC_FLAG_GRAY           (1 << 13)
#define NX_CODEC_FLAG_PSNR           (1 << 15)
#define NX_CODEC_FLAG_INTERLACED_DCT (1 << 18)
#define NX_CODEC_FLAG_LOW_DELAY      (1 << 19)
#define NX_CODEC_FLAG_GLOBAL_HEADER  (1 << 22)
#define NX_CODEC_FLAG_BITEXACT       (1 << 23)
#define NX_CODEC_FLAG_AC_PRED        (1 << 24)
#define NX_CODEC_FLAG_INTERLACED_ME  (1 << 29)
#define NX_CODEC_FLAG_CLOSED_GOP     (1U << 31)

// flags2
#define NX_CODEC_FLAG2_FAST          (1 << 0)
#define NX_CODEC_FLAG2_NO_OUTPUT     (1 << 2)
#define NX_CODEC_FLAG2_LOCAL_HEADER  (1 << 3)
#define NX_CODEC_FLAG2_CHUNKS        (1 << 15)
#define NX_CODEC_FLAG2_IGNORE_CROP   (1 << 16)
#define NX_CODEC_FLAG2_SHOW_ALL      (1 << 22)
#define NX_CODEC_FLAG2_EXPORT_MVS    (1 << 28)
#define NX_CODEC_FLAG2_SKIP_MANUAL   (1 << 29)
#define NX_CODEC_FLAG2_RO_FLUSH_NOOP (1 << 30)
#define NX_CODEC_FLAG2_ICC_PROFILES  (1U << 31)

// Metadata keys a decoder sets on a frame it could not decode whole. The
// value of NX_FRAME_META_NOT_DECODED names what was not decoded (the
// frame's samples stand in for it, as silence of the right length); that
// of NX_FRAME_META_NOT_APPLIED says in a sentence what was left out of an
// otherwise decoded frame.
#define NX_FRAME_META_NOT_DECODED "not_decoded"
#define NX_FRAME_META_NOT_APPLIED "not_applied"

// export_side_data
#define NX_CODEC_EXPORT_DATA_MVS          (1 << 0)
#define NX_CODEC_EXPORT_DATA_PRFT         (1 << 1)
#define NX_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS (1 << 2)
#define NX_CODEC_EXPORT_DATA_FILM_GRAIN   (1 << 3)
#define NX_CODEC_EXPORT_DATA_ENHANCEMENTS (1 << 4)

// strict
#define NX_COMPLIANCE_VERY_STRICT   2
#define NX_COMPLIANCE_STRICT        1
#define NX_COMPLIANCE_NORMAL        0
#define NX_COMPLIANCE_UNOFFICIAL   -1
#define NX_COMPLIANCE_EXPERIMENTAL -2

// err_detect
#define NX_EF_CRCCHECK   (1 << 0)
#define NX_EF_BITSTREAM  (1 << 1)
#define NX_EF_BUFFER     (1 << 2)
#define NX_EF_EXPLODE    (1 << 3)
#define NX_EF_IGNORE_ERR (1 << 15)
#define NX_EF_CAREFUL    (1 << 16)
#define NX_EF_COMPLIANT  (1 << 17)
#define NX_EF_AGGRESSIVE (1 << 18)

// debug
#define NX_DEBUG_PICT_INFO   1
#define NX_DEBUG_RC          2
#define NX_DEBUG_BITSTREAM   4
#define NX_DEBUG_MB_TYPE     8
#define NX_DEBUG_QP          16
#define NX_DEBUG_DCT_COEFF   0x00000040
#define NX_DEBUG_SKIP        0x00000080
#define NX_DEBUG_STARTCODE   0x00000100
#define NX_DEBUG_ER          0x00000400
#define NX_DEBUG_MMCO        0x00000800
#define NX_DEBUG_BUGS        0x00001000
#define NX_DEBUG_BUFFERS     0x00008000
#define NX_DEBUG_THREADS     0x00010000
#define NX_DEBUG_GREEN_MD    0x00800000
#define NX_DEBUG_NOMC        0x01000000

// Discard levels (skip_loop_filter, skip_idct, skip_frame).
enum NXDiscard {
    NX_DISCARD_NONE = -16,
    NX_DISCARD_DEFAULT = 0,
    NX_DISCARD_NONREF = 8,
    NX_DISCARD_BIDIR = 16,
    NX_DISCARD_NONINTRA = 24,
    NX_DISCARD_NONKEY = 32,
    NX_DISCARD_ALL = 48,
};

// thread_type / active_thread_type
#define NX_THREAD_FRAME 1
#define NX_THREAD_SLICE 2

// properties
#define NX_CODEC_PROPERTY_LOSSLESS        0x00000001
#define NX_CODEC_PROPERTY_CLOSED_CAPTIONS 0x00000002
#define NX_CODEC_PROPERTY_FILM_GRAIN      0x00000004

// sub_charenc_mode
#define NX_SUB_CHARENC_MODE_DO_NOTHING  -1
#define NX_SUB_CHARENC_MODE_AUTOMATIC    0
#define NX_SUB_CHARENC_MODE_PRE_DECODER  1
#define NX_SUB_CHARENC_MODE_IGNORE       2

// hwaccel_flags
#define NX_HWACCEL_FLAG_IGNORE_LEVEL           (1 << 0)
#define NX_HWACCEL_FLAG_ALLOW_HIGH_DEPTH       (1 << 1)
#define NX_HWACCEL_FLAG_ALLOW_PROFILE_MISMATCH (1 << 2)
#define NX_HWACCEL_FLAG_UNSAFE_OUTPUT          (1 << 3)

typedef int (*NXCodecExecuteFn)(NXCodecContext *c, int (*func)(NXCodecContext *c2, void *arg),
                                void *arg2, int *ret, int count, int size);
typedef int (*NXCodecExecute2Fn)(NXCodecContext *c,
                                 int (*func)(NXCodecContext *c2, void *arg, int jobnr,
                                             int threadnr),
                                 void *arg2, int *ret, int count);

// The fields that only the open/close, decode and encode paths use are
// declared here so that those paths fit in without reshaping the struct.
struct NXCodecContext {
    const NXClass *class_record;
    int log_level_offset;
    NXMediaType codec_type;
    const KRCodec *codec;
    NXCodecID codec_id;
    uint32_t codec_tag;
    void *priv_data;
    KRCodecInternal *internal; // set while open
    void *opaque;
    int64_t bit_rate;
    int flags;
    int flags2;
    uint8_t *extradata; // followed by NX_INPUT_BUFFER_PADDING_SIZE zero bytes
    int extradata_size;
    NXRational time_base;
    NXRational pkt_timebase;
    NXRational framerate;
    int delay;
    int width, height;
    int coded_width, coded_height;
    NXRational sample_aspect_ratio;
    NXPixelFormat pix_fmt;
    NXPixelFormat sw_pix_fmt;
    int color_primaries;
    int color_trc;
    int colorspace;
    int color_range;
    int chroma_sample_location;
    int field_order;
    int refs;
    int has_b_frames;
    int slice_flags;
    void (*draw_horiz_band)(NXCodecContext *s, const NXFrame *src, int offset[8], int y,
                            int type, int height);
    NXPixelFormat (*get_format)(NXCodecContext *s, const NXPixelFormat *fmt);
    int max_b_frames;
    float b_qfactor;
    float b_qoffset;
    float i_qfactor;
    float i_qoffset;
    float lumi_mask;
    float tcplx_mask;
    float scplx_mask;
    float p_mask;
    float dark_mask;
    int nssew;
    int cmp;
    int subcmp;
    int mbcmp;
    int ildctcmp;
    int dia_size;
    int last_pred;
    int precmp;
    int pre_dia_size;
    int subq;
    int me_range;
    int mbd;
    uint16_t *intra_matrix;
    uint16_t *inter_matrix;
    uint16_t *chroma_intra_matrix;
    int dc;
    int mblmin;
    int mblmax;
    int bidir_refine;
    int keyint_min;
    int gop_size;
    int mv0_threshold;
    int slices;
    int sample_rate;
    NXSampleFormat sample_fmt;
    NXChannelLayout ch_layout;
    int frame_size;
    int block_align;
    int cutoff;
    int audio_service_type;
    NXSampleFormat request_sample_fmt;
    int initial_padding;
    int trailing_padding;
    int seek_preroll;
    int (*get_buffer2)(NXCodecContext *s, NXFrame *frame, int flags);
    int bit_rate_tolerance;
    int global_quality;
    int compression_level;
    float qcomp;
    float qblur;
    int qmin;
    int qmax;
    int qdiff;
    int bufsize;
    int rc_override_count;
    void *rc_override;
    int64_t maxrate;
    int64_t minrate;
    float rc_max_vbv_use;
    float rc_min_vbv_use;
    int rc_init_occupancy;
    int trellis;
    char *stats_out;
    char *stats_in;
    int bug;
    int strict;
    int ec;
    int debug;
    int err_detect;
    const KRHWAccel *hwaccel;
    void *hwaccel_context;
    NXBufferRef *hw_frames_ctx;
    NXBufferRef *hw_device_ctx;
    int hwaccel_flags;
    int extra_hw_frames;
    uint64_t error[8];
    int dct;
    int idct;
    int bits_per_coded_sample;
    int bits_per_raw_sample;
    int threads;
    int thread_type;
    int active_thread_type;
    NXCodecExecuteFn execute;
    NXCodecExecute2Fn execute2;
    int profile;
    int level;
    unsigned properties;
    int skip_loop_filter;
    int skip_idct;
    int skip_frame;
    int skip_alpha;
    int skip_top;
    int skip_bottom;
    int lowres;
    const NXCodecDescriptor *codec_descriptor;
    char *sub_charenc;
    int sub_charenc_mode;
    int subtitle_header_size;
    uint8_t *subtitle_header;
    char *dump_separator;
    char *codec_whitelist;
    NXPacketSideData *coded_side_data;
    int nb_coded_side_data;
    int export_side_data;
    int64_t max_pixels;
    int apply_cropping;
    int discard_damaged_percentage;
    int64_t max_samples;
    int (*get_encode_buffer)(NXCodecContext *s, NXPacket *pkt, int flags);
    int64_t frame_number;
    int *side_data_prefer_packet;
    unsigned nb_side_data_prefer_packet;
    NXFrameSideData **decoded_side_data;
    int nb_decoded_side_data;
    int alpha_mode;
};

// Allocation and freeing.
NXCodecContext *nx_codec_context_alloc(const NXCodec *codec);
void nx_codec_context_free(NXCodecContext **ctx);
const NXClass *nx_codec_context_class(void);

// Serial execute defaults: run every job on the calling thread.
int nx_codec_default_execute(NXCodecContext *c, int (*func)(NXCodecContext *c2, void *arg2),
                             void *arg, int *ret, int count, int size);
int nx_codec_default_execute2(NXCodecContext *c,
                              int (*func)(NXCodecContext *c2, void *arg2, int jobnr,
                                          int threadnr),
                              void *arg, int *ret, int count);

// Opening, closing and flushing. Options consumed by open are removed
// from the dictionary; the rest stay for the caller to report.
int nxcodec_open2(NXCodecContext *ctx, const NXCodec *codec, NXDictionary **options);
// Releases the open state; safe on a context that was never opened.
void kr_codec_close(NXCodecContext *ctx);
void nx_codec_flush(NXCodecContext *ctx);
int nx_codec_is_open(NXCodecContext *ctx);

// Asks frame threading for synchronous output.
#define NX_CODEC_RECEIVE_FRAME_FLAG_SYNCHRONOUS (1 << 0)

// Send/receive: 0, -11 (need input / output pending), end of file after
// draining, or an error. Packets and frames are referenced, not taken.
int nx_codec_send_packet(NXCodecContext *ctx, const NXPacket *pkt);
int nx_codec_receive_frame(NXCodecContext *ctx, NXFrame *frame);
int nx_codec_receive_frame_flags(NXCodecContext *ctx, NXFrame *frame, unsigned flags);
int nx_codec_send_frame(NXCodecContext *ctx, const NXFrame *frame);
int nx_codec_receive_packet(NXCodecContext *ctx, NXPacket *pkt);

// Default providers installed at allocation.
int nxcodec_default_get_buffer(NXCodecContext *ctx, NXFrame *frame, int flags);
NXPixelFormat nx_codec_default_get_format(NXCodecContext *ctx, const NXPixelFormat *fmt);
int nxcodec_default_get_encode_buffer(NXCodecContext *ctx, NXPacket *pkt, int flags);

// The one-line stream description; nothing happens for a null buffer or a
// size that is not positive.
void nx_codec_describe(char *buf, int buf_size, NXCodecContext *ctx, int encode);

// Supported configurations of a codec (the given one, else the context's):
// a list terminated as in NXCodec (null when unrestricted) and its count.
int nx_codec_get_supported_config(const NXCodecContext *ctx, const NXCodec *codec,
                                  NXCodecConfig config, unsigned flags,
                                  const void **out_configs, int *out_num_configs);
int nx_codec_default_supported_config(const NXCodecContext *ctx, const NXCodec *codec,
                                      NXCodecConfig config, unsigned flags,
                                      const void **out_configs, int *out_num_configs);

// Side data between packets and frames through the global type mapping:
// -22 for an unmapped type, -12 when allocation fails.
int nx_packet_side_data_to_frame(NXFrameSideData ***sd, int *nb_sd,
                                 const NXPacketSideData *src, unsigned flags);
int nx_packet_side_data_from_frame(NXPacketSideData **sd, int *nb_sd,
                                   const NXFrameSideData *src);

// Codec utilities.
int kr_set_dimensions(NXCodecContext *s, int width, int height);
int kr_set_sar(NXCodecContext *s, NXRational sar);
int kr_side_data_update_matrix_encoding(NXFrame *frame, int matrix_encoding);
void nx_codec_align_dimensions2(NXCodecContext *s, int *width, int *height,
                                int linesize_align[4]);
void nx_codec_align_dimensions(NXCodecContext *s, int *width, int *height);
int nx_exact_bits_per_sample(NXCodecID codec_id);
int nx_bits_per_sample(NXCodecID codec_id);
NXCodecID nx_get_pcm_codec(NXSampleFormat fmt, int be);
int nx_codec_audio_frame_duration(NXCodecContext *avctx, int frame_bytes);
int nx_frame_duration(const NXCodecParameters *par, int frame_bytes);
int nx_codec_fill_audio_frame(NXFrame *frame, int nb_channels, NXSampleFormat sample_fmt,
                              const uint8_t *buf, int buf_size, int align);
void nx_fast_padded_malloc(void *ptr, unsigned int *size, size_t min_size);
void nx_fast_padded_mallocz(void *ptr, unsigned int *size, size_t min_size);
unsigned int kr_toupper4(unsigned int x);
int kr_match_2uint16(const uint16_t (*tab)[2], int size, int a, int b);
const uint8_t *kr_find_start_code(const uint8_t *p, const uint8_t *end, uint32_t *state);
unsigned int kr_xiph_lacing_write(uint8_t *s, unsigned int v);
int kr_alloc_timecode_sei(const NXFrame *frame, NXRational rate, size_t prefix_len,
                          void **data, size_t *sei_size);
int64_t kr_guess_coded_bitrate(NXCodecContext *s);

// Coded-picture-buffer properties (stream-level side data of type
// NX_PKT_DATA_CPB_PROPERTIES).
struct NXCPBProperties {
    int64_t max_bitrate;
    int64_t min_bitrate;
    int64_t average_bitrate;
    int64_t buffer_size; // bits
    uint64_t vbv_delay;  // all ones: unknown
};
NXCPBProperties *nx_cpb_properties_alloc(size_t *size);

// Version, configuration and licence of the library.
unsigned nx_codec_version(void);
const char *nx_codec_configuration(void);
const char *nx_codec_license(void);

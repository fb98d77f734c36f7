// The public API of the container library: format contexts with their
// streams, stream groups, programs and chapters; the demuxer and muxer
// tables; format lookup and probing; the mux entry points; stream
// specifiers and stream selection.
//
// A format context and everything it owns is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/codec.h"
#include "libnxcodec/codec_id.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxformat/version.h"
#include "libnxutil/dict.h"
#include "libnxutil/log.h"
#include "libnxutil/opt.h"
#include "libnxutil/rational.h"
#include "libnxutil/utils.h"

struct NXFormatContext;
struct NXFrame;
struct NXCodecContext;
struct NXDeviceInfoList;

// {codec id, four-character tag} rows ended by codec id 0; a format's tag
// list is a null-terminated array of such tables. Tags are packed with the
// first character in the lowest byte.
struct NXCodecTag {
    NXCodecID id;
    unsigned int tag;
};

// What read_probe sees: the buffer is followed by NXPROBE_PADDING_SIZE
// zero bytes.
struct NXProbeData {
    const char *filename;
    unsigned char *buf;
    int buf_size;
    const char *mime_type;
};

#define NXPROBE_SCORE_RETRY        (NXPROBE_SCORE_MAX / 4)
#define NXPROBE_SCORE_STREAM_RETRY (NXPROBE_SCORE_MAX / 4 - 1)
#define NXPROBE_SCORE_EXTENSION    50
#define NXPROBE_SCORE_MIME         75
#define NXPROBE_SCORE_MAX          100
#define NXPROBE_PADDING_SIZE       32

// Format flags (both directions).
#define NXFMT_NOFILE        0x0001
#define NXFMT_NEEDNUMBER    0x0002
#define NXFMT_EXPERIMENTAL  0x0004
#define NXFMT_SHOW_IDS      0x0008
#define NXFMT_GLOBALHEADER  0x0040
#define NXFMT_NOTIMESTAMPS  0x0080
#define NXFMT_GENERIC_INDEX 0x0100
#define NXFMT_TS_DISCONT    0x0200
#define NXFMT_VARIABLE_FPS  0x0400
#define NXFMT_NODIMENSIONS  0x0800
#define NXFMT_NOSTREAMS     0x1000
#define NXFMT_NOBINSEARCH   0x2000
#define NXFMT_NOGENSEARCH   0x4000
#define NXFMT_NO_BYTE_SEEK  0x8000
#define NXFMT_TS_NONSTRICT  0x20000
#define NXFMT_TS_NEGATIVE   0x40000
#define NXFMT_SEEK_TO_PTS   0x4000000

// Muxer internal flags.
#define KR_FMT_FLAG_ALLOW_FLUSH          (1 << 1)
#define KR_FMT_FLAG_MAX_ONE_OF_EACH      (1 << 2)
#define KR_FMT_FLAG_ONLY_DEFAULT_CODECS  (1 << 3)
// Demuxer internal flag: the demuxer cleans up after a failed read_header.
#define KR_FMT_FLAG_INIT_CLEANUP         (1 << 0)

// fflags.
#define NXFMT_FLAG_GENPTS         0x0001
#define NXFMT_FLAG_IGNIDX         0x0002
#define NXFMT_FLAG_NONBLOCK       0x0004
#define NXFMT_FLAG_IGNDTS         0x0008
#define NXFMT_FLAG_NOFILLIN       0x0010
#define NXFMT_FLAG_NOPARSE        0x0020
#define NXFMT_FLAG_NOBUFFER       0x0040
#define NXFMT_FLAG_CUSTOM_IO      0x0080
#define NXFMT_FLAG_DISCARD_CORRUPT 0x0100
#define NXFMT_FLAG_FLUSH_PACKETS  0x0200
#define NXFMT_FLAG_BITEXACT       0x0400
#define NXFMT_FLAG_SORT_DTS       0x10000
#define NXFMT_FLAG_FAST_SEEK      0x80000
#define NXFMT_FLAG_AUTO_BSF       0x200000

// fdebug.
#define NXFMT_DEBUG_TS 0x0001

// avoid_negative_ts.
#define NXFMT_AVOID_NEG_TS_AUTO              -1
#define NXFMT_AVOID_NEG_TS_DISABLED           0
#define NXFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE  1
#define NXFMT_AVOID_NEG_TS_MAKE_ZERO          2

// NXOutputFormat.metadata_written.
#define NXFMT_METADATA_AT_HEADER  1
#define NXFMT_METADATA_AT_TRAILER 2

// Event flags.
#define NXFMT_EVENT_FLAG_METADATA_UPDATED 0x0001
#define NXSTREAM_EVENT_FLAG_METADATA_UPDATED 0x0001
#define NXSTREAM_EVENT_FLAG_NEW_PACKETS 0x0002
// The update is metadata of the whole file that an input read in one pass
// met only after its media: a read that can seek gets it at open. The
// file's flag is set with every such update, the streams' with theirs.
#define NXFMT_EVENT_FLAG_METADATA_LATE 0x0002
#define NXSTREAM_EVENT_FLAG_METADATA_LATE 0x0004

// Stream dispositions.
#define NX_DISPOSITION_DEFAULT          (1 << 0)
#define NX_DISPOSITION_DUB              (1 << 1)
#define NX_DISPOSITION_ORIGINAL         (1 << 2)
#define NX_DISPOSITION_COMMENT          (1 << 3)
#define NX_DISPOSITION_LYRICS           (1 << 4)
#define NX_DISPOSITION_KARAOKE          (1 << 5)
#define NX_DISPOSITION_FORCED           (1 << 6)
#define NX_DISPOSITION_HEARING_IMPAIRED (1 << 7)
#define NX_DISPOSITION_VISUAL_IMPAIRED  (1 << 8)
#define NX_DISPOSITION_CLEAN_EFFECTS    (1 << 9)
#define NX_DISPOSITION_ATTACHED_PIC     (1 << 10)
#define NX_DISPOSITION_TIMED_THUMBNAILS (1 << 11)
#define NX_DISPOSITION_NON_DIEGETIC     (1 << 12)
#define NX_DISPOSITION_CAPTIONS         (1 << 16)
#define NX_DISPOSITION_DESCRIPTIONS     (1 << 17)
#define NX_DISPOSITION_METADATA         (1 << 18)
#define NX_DISPOSITION_DEPENDENT        (1 << 19)
#define NX_DISPOSITION_STILL_IMAGE      (1 << 20)
#define NX_DISPOSITION_MULTILAYER       (1 << 21)

// Packet flags of the mux core.
#define KR_PKT_FLAG_UNCODED_FRAME  0x2000
#define KR_PKT_FLAG_CHUNK_START    0x1000

// Flags of the uncoded-frame callback.
#define NX_WRITE_UNCODED_FRAME_QUERY 0x0001

struct NXInputFormat {
    const char *name;
    const char *long_name;
    int flags;
    const char *extensions;
    const NXCodecTag *const *codec_tag;
    const NXClass *priv_class;
    const char *mime_type;
    NXCodecID raw_codec_id;
    int priv_data_size;
    int flags_internal;
    int (*read_probe)(const NXProbeData *p);
    int (*read_header)(NXFormatContext *s);
    int (*read_packet)(NXFormatContext *s, NXPacket *pkt);
    int (*read_close)(NXFormatContext *s);
    int (*read_seek)(NXFormatContext *s, int stream_index, int64_t timestamp, int flags);
    int64_t (*read_timestamp)(NXFormatContext *s, int stream_index, int64_t *pos,
                              int64_t pos_limit);
    int (*read_play_state)(NXFormatContext *s, int pause);
    int (*read_command)(NXFormatContext *s, int fetch, int id, void *data);
    int (*read_seek2)(NXFormatContext *s, int stream_index, int64_t min_ts, int64_t ts,
                      int64_t max_ts, int flags);
    int (*get_device_list)(NXFormatContext *s, NXDeviceInfoList *device_list);
    // Non-zero once the demuxer has read the stream's last packet: it
    // knows how many there are (a complete sample index) and none is left.
    // Null where a demuxer cannot know before the end of its input.
    int (*read_stream_done)(NXFormatContext *s, int stream_index);
};

struct NXOutputFormat {
    const char *name;
    const char *long_name;
    const char *mime_type;
    const char *extensions;
    NXCodecID audio_codec;
    NXCodecID video_codec;
    NXCodecID subtitle_codec;
    int flags;
    const NXCodecTag *const *codec_tag;
    const NXClass *priv_class;
    int priv_data_size;
    int flags_internal;
    int (*write_header)(NXFormatContext *s);
    // A null packet asks a muxer with KR_FMT_FLAG_ALLOW_FLUSH to flush.
    int (*write_packet)(NXFormatContext *s, NXPacket *pkt);
    int (*write_trailer)(NXFormatContext *s);
    int (*interleave_packet)(NXFormatContext *s, NXPacket *pkt, int flush, int has_packet);
    int (*query_codec)(NXCodecID id, int std_compliance);
    void (*get_output_timestamp)(NXFormatContext *s, int stream, int64_t *dts, int64_t *wall);
    int (*control_message)(NXFormatContext *s, int type, void *data, size_t data_size);
    int (*write_uncoded_frame)(NXFormatContext *s, int stream_index, NXFrame **frame,
                               unsigned flags);
    int (*get_device_list)(NXFormatContext *s, NXDeviceInfoList *device_list);
    int (*init)(NXFormatContext *s);
    void (*deinit)(NXFormatContext *s);
    int (*check_bitstream)(NXFormatContext *s, struct NXStream *st, const NXPacket *pkt);
    // When a metadata key of the file (stream -1) or of a stream is
    // written: NXFMT_METADATA_AT_HEADER, or NXFMT_METADATA_AT_TRAILER (what
    // the key holds when the trailer is written goes in). Null: the
    // container takes no metadata.
    int (*metadata_written)(const NXFormatContext *s, const char *key, int stream);
};

struct NXStream {
    const NXClass *class_record;
    int index;
    int id;
    NXCodecParameters *codecpar;
    void *priv_data;
    NXRational time_base;
    int disposition;
    int discard; // an NXDiscard level
    int pts_wrap_bits;
    int event_flags;
    int64_t start_time;
    int64_t duration;
    int64_t nb_frames;
    NXRational sample_aspect_ratio;
    NXDictionary *metadata;
    NXRational avg_frame_rate;
    NXRational r_frame_rate;
    NXPacket attached_pic;
};
NX_ASSERT_CLASS_FIRST(NXStream, class_record);

enum NXStreamGroupParamsType {
    NX_STREAM_GROUP_PARAMS_NONE,
    NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT,
    NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION,
    NX_STREAM_GROUP_PARAMS_TILE_GRID,
    NX_STREAM_GROUP_PARAMS_LCEVC,
};

struct NXStreamGroupTileGridOffset {
    unsigned int idx; // index of the stream in the group
    int horizontal;
    int vertical;
};

struct NXStreamGroupTileGrid {
    const NXClass *class_record;
    unsigned int nb_tiles;
    int coded_width;
    int coded_height;
    NXStreamGroupTileGridOffset *offsets; // owned, nb_tiles entries
    uint8_t background[4];
    int horizontal_offset;
    int vertical_offset;
    int width;
    int height;
    NXPacketSideData *coded_side_data; // owned
    int nb_coded_side_data;
};
NX_ASSERT_CLASS_FIRST(NXStreamGroupTileGrid, class_record);

struct NXStreamGroupLCEVC {
    const NXClass *class_record;
    unsigned int lcevc_index;
    int width;
    int height;
};
NX_ASSERT_CLASS_FIRST(NXStreamGroupLCEVC, class_record);

struct NXIAMFAudioElement;
struct NXIAMFMixPresentation;

struct NXStreamGroup {
    const NXClass *class_record;
    void *priv_data;
    unsigned int index;
    int64_t id;
    int type; // NXStreamGroupParamsType
    union {
        NXIAMFAudioElement *iamf_audio_element;
        NXIAMFMixPresentation *iamf_mix_presentation;
        NXStreamGroupTileGrid *tile_grid;
        NXStreamGroupLCEVC *lcevc;
        void *ptr;
    } params;
    NXDictionary *metadata;
    unsigned int nb_streams;
    NXStream **streams;
    int disposition;
    NXFormatContext *fc; // owner
};
NX_ASSERT_CLASS_FIRST(NXStreamGroup, class_record);

struct NXProgram {
    int id;
    int flags;
    int discard;
    unsigned int *stream_index;
    unsigned int nb_stream_indexes;
    NXDictionary *metadata;
    int program_num;
    int pmt_pid;
    int pcr_pid;
    int pmt_version;
    int64_t start_time;
    int64_t end_time;
    int64_t pts_wrap_reference;
    int pts_wrap_behavior;
};

struct NXChapter {
    int64_t id;
    NXRational time_base;
    int64_t start, end;
    NXDictionary *metadata;
};

#define NXFMTCTX_NOHEADER   0x0001
#define NXFMTCTX_UNSEEKABLE 0x0002

struct NXFormatContext {
    const NXClass *class_record;
    const NXInputFormat *iformat;
    const NXOutputFormat *oformat;
    void *priv_data;
    NXIOContext *pb;
    int ctx_flags;
    unsigned int nb_streams;
    NXStream **streams;
    unsigned int nb_stream_groups;
    NXStreamGroup **stream_groups;
    unsigned int nb_chapters;
    NXChapter **chapters;
    char *url;
    int64_t start_time;
    int64_t duration;
    int64_t bit_rate;
    unsigned int packet_size;
    int max_delay;
    int flags;
    int64_t probesize;
    int64_t max_analyze_duration;
    uint8_t *key;
    int keylen;
    unsigned int nb_programs;
    NXProgram **programs;
    NXCodecID video_codec_id;
    NXCodecID audio_codec_id;
    NXCodecID subtitle_codec_id;
    NXCodecID data_codec_id;
    NXDictionary *metadata;
    int64_t start_time_realtime;
    int fps_probe_size;
    int error_recognition;
    NXIOInterruptCB interrupt_callback;
    int debug;
    int max_streams;
    unsigned int max_index_size;
    unsigned int max_picture_buffer;
    int64_t max_interleave_delta;
    int max_ts_probe;
    int max_chunk_duration;
    int max_chunk_size;
    int max_probe_packets;
    int strict_std_compliance;
    int event_flags;
    int avoid_negative_ts;
    int audio_preload;
    int use_wallclock_as_timestamps;
    int skip_estimate_duration_from_pts;
    int nxio_flags;
    int duration_estimation_method;
    int64_t skip_initial_bytes;
    unsigned int correct_ts_overflow;
    int seek2any;
    int flush_packets;
    int probe_score;
    int format_probesize;
    char *codec_whitelist;
    char *format_whitelist;
    char *protocol_whitelist;
    char *protocol_blacklist;
    int io_repositioned;
    const NXCodec *video_codec;
    const NXCodec *audio_codec;
    const NXCodec *subtitle_codec;
    const NXCodec *data_codec;
    int metadata_header_padding;
    void *opaque;
    int (*control_message_cb)(NXFormatContext *s, int type, void *data, size_t data_size);
    int64_t output_ts_offset;
    char *dump_separator;
    int (*io_open)(NXFormatContext *s, NXIOContext **pb, const char *url, int flags,
                   NXDictionary **options);
    int (*io_close2)(NXFormatContext *s, NXIOContext *pb);
    int64_t duration_probesize;
    char *name;
    // The most bytes a seek in input read in one pass (a pipe, a FIFO)
    // keeps to come back to its start.
    int64_t seek_hold;
};
NX_ASSERT_CLASS_FIRST(NXFormatContext, class_record);

// Registration and classes.
const NXOutputFormat *nx_muxer_iterate(void **opaque);
const NXInputFormat *nx_demuxer_iterate(void **opaque);
// Installs the null-terminated device lists iterated after the built-in
// formats.
void kr_format_register_devices(const NXOutputFormat *const *output_devices,
                                const NXInputFormat *const *input_devices);
const NXClass *nx_format_get_class(void);
// The library's version (major << 16 | minor << 8 | micro) and the build
// configuration.
unsigned nx_format_version(void);
const char *nxformat_configuration(void);
const NXClass *nx_stream_get_class(void);
const NXClass *nx_stream_group_get_class(void);

// Contexts.
NXFormatContext *nxformat_alloc_context(void);
void nx_format_free_context(NXFormatContext *s);

// Streams, stream groups and programs.
NXStream *nx_format_new_stream(NXFormatContext *s, const NXCodec *c);
NXStreamGroup *nx_stream_group_create(NXFormatContext *s, NXStreamGroupParamsType type,
                                      NXDictionary **options);
int nx_stream_group_add_stream(NXStreamGroup *stg, NXStream *st);
NXProgram *nx_new_program(NXFormatContext *s, int id);
void nx_program_add_stream(NXFormatContext *s, int progid, unsigned int idx);
const char *nx_stream_group_name(int type);

// Lookup and probing.
int nx_match_ext(const char *filename, const char *extensions);
const NXOutputFormat *nx_guess_format(const char *short_name, const char *filename,
                                      const char *mime_type);
NXCodecID nx_guess_codec(const NXOutputFormat *fmt, const char *short_name,
                         const char *filename, const char *mime_type, NXMediaType type);

// A session description of the outputs' streams into buf; there is no RTP
// output in this build, so it returns -38 and writes nothing.
int nx_sdp_create(NXFormatContext *ac[], int n_files, char *buf, int size);
const NXInputFormat *nx_find_input_format(const char *short_name);
const NXInputFormat *nx_probe_input_format3(const NXProbeData *pd, int is_opened,
                                            int *score_ret);
const NXInputFormat *nx_probe_input_format2(const NXProbeData *pd, int is_opened,
                                            int *score_max);
const NXInputFormat *nx_probe_input_format(const NXProbeData *pd, int is_opened);
int nx_probe_input_buffer2(NXIOContext *pb, const NXInputFormat **fmt, const char *url,
                           void *logctx, unsigned int offset, unsigned int max_probe_size);
int nx_probe_input_buffer(NXIOContext *pb, const NXInputFormat **fmt, const char *url,
                          void *logctx, unsigned int offset, unsigned int max_probe_size);

// Codec tags.
unsigned int nx_codec_get_tag(const NXCodecTag *const *tags, NXCodecID id);
int nx_codec_get_tag_from_lists(const NXCodecTag *const *tags, NXCodecID id, unsigned int *tag);
NXCodecID nx_codec_get_id_from_lists(const NXCodecTag *const *tags, unsigned int tag);

// Muxing.
int nx_format_alloc_output_context(NXFormatContext **ctx, const NXOutputFormat *oformat,
                                   const char *format_name, const char *filename);
int nx_format_init_output(NXFormatContext *s, NXDictionary **options);
int nx_format_write_header(NXFormatContext *s, NXDictionary **options);
int nx_format_query_codec(const NXOutputFormat *ofmt, NXCodecID codec_id,
                          int std_compliance);
int nx_write_frame(NXFormatContext *s, NXPacket *pkt);
int nx_interleaved_write_frame(NXFormatContext *s, NXPacket *pkt);
int nx_write_uncoded_frame(NXFormatContext *s, int stream_index, NXFrame *frame);
int nx_interleaved_write_uncoded_frame(NXFormatContext *s, int stream_index, NXFrame *frame);
int nx_write_uncoded_frame_query(NXFormatContext *s, int stream_index);
int nx_write_trailer(NXFormatContext *s);
int nx_get_output_timestamp(NXFormatContext *s, int stream, int64_t *dts, int64_t *wall);

// Stream selection, specifiers and timing.
int nx_find_default_stream_index(NXFormatContext *s);
int nx_find_best_stream(NXFormatContext *ic, NXMediaType type, int wanted_stream_nb,
                        int related_stream, const NXCodec **decoder_ret, int flags);
int nx_format_match_stream_specifier(NXFormatContext *s, NXStream *st, const char *spec);
NXRational nx_guess_sample_aspect_ratio(NXFormatContext *format, NXStream *stream,
                                        const NXFrame *frame);
NXRational nx_guess_frame_rate(NXFormatContext *ctx, NXStream *stream, const NXFrame *frame);
NXRational nx_stream_get_codec_timebase(const NXStream *st);
int nx_transfer_stream_timing_info(const NXOutputFormat *ofmt, NXStream *ost,
                                   const NXStream *ist, int copy_tb);
int nx_disposition_from_string(const char *disp);
const char *nx_disposition_to_string(int disposition);

// Copy modes of nx_transfer_stream_timing_info.
#define NXFMT_TBCF_AUTO       -1
#define NXFMT_TBCF_DECODER     0
#define NXFMT_TBCF_DEMUXER     1
#define NXFMT_TBCF_R_FRAMERATE 2

// The WebM muxer: its private context, per-stream state, the EBML writer it
// writes through, and the callbacks shared between its files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxformat/matroska.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"

struct NXDictionaryEntry;
struct NXPacket;
struct KRMatroskaMuxContext;

extern const NXOutputFormat kr_webm_muxer;

// The 8-byte form of an unknown size.
#define KR_EBML_UNKNOWN_LENGTH UINT64_C(0x00FFFFFFFFFFFFFF)
// Bytes reserved for the SeekHead right after the Segment start.
#define KR_MKV_SEEKHEAD_RESERVED 161
#define KR_MKV_SEEKHEAD_MAX_ENTRIES 7
// The Duration element (ID, size, double) that replaces a Void in Info.
#define KR_MKV_DURATION_ELEMENT_SIZE 11
// The place kept in a track's Tag for its DURATION SimpleTag.
#define KR_MKV_DURATION_TAG_SIZE 36
// Reserved CodecPrivate of an AV1 track whose av1C comes with a packet.
#define KR_MKV_AV1C_RESERVED 493

// Rewrites a packet's payload while it is written; with a null I/O only
// its size is computed.
typedef int (*KRMkvReformatFn)(NXIOContext *pb, const NXPacket *pkt, int *size);

struct KRMkvTrack {
    int write_dts;
    int has_cue;
    uint64_t uid;
    unsigned track_num;
    int track_num_size;
    int64_t sample_rate_offset;
    int64_t last_timestamp;
    int64_t duration;
    int64_t duration_offset;
    int64_t codecpriv_offset;
    unsigned codecpriv_size;
    int64_t ts_offset;
    uint64_t default_duration_low;
    uint64_t default_duration_high;
    int max_blockaddid;
    KRMkvReformatFn reformat;
};

struct KRMkvBlock {
    KRMkvTrack *track;
    const NXPacket *pkt;
    int16_t rel_ts;
    uint8_t flags;
};

enum KREbmlElementType {
    KR_EBML_UINT,
    KR_EBML_SINT,
    KR_EBML_FLOAT,
    KR_EBML_UID,
    KR_EBML_STR,
    KR_EBML_BIN,
    KR_EBML_BLOCK,
    KR_EBML_MASTER,
};

struct KREbmlElement {
    uint32_t id;
    int type; // a KREbmlElementType
    int length_size;
    uint64_t size;
    union {
        uint64_t uint;
        int64_t sint;
        double f;
        const char *str;
        const uint8_t *bin;
        KRMkvBlock *block;
        struct {
            int64_t remaining_elems; // entries that follow and belong here; -1: all
            int prev_master;
        } master;
    } priv;
};

// An element array being built: entries appended in file order, masters
// opened and closed around their children.
struct KREbmlWriter {
    KREbmlElement *elements;
    unsigned nb_elements;
    unsigned max_elements;
    int current_master;
};

struct KRMkvLevel1Buf {
    NXIOContext *bc;
    int64_t pos;
};

struct KRMkvSeekHeadEntry {
    uint32_t elementid;
    uint64_t segmentpos;
};

struct KRMkvSeekHead {
    int64_t filepos;
    int reserved_size;
    KRMkvSeekHeadEntry entries[KR_MKV_SEEKHEAD_MAX_ENTRIES];
    int num_entries;
};

struct KRMkvCuePoint {
    int64_t pts;
    int stream_idx;
    int64_t cluster_pos;
    int64_t relative_pos;
    int64_t duration;
};

struct KRMkvCues {
    KRMkvCuePoint *entries;
    int num_entries;
};

#define KR_MODE_WEBM 2

struct KRMatroskaMuxContext {
    const NXClass *class_record;
    NXFormatContext *ctx;
    int mode;
    KRMkvLevel1Buf info;
    KRMkvLevel1Buf track;
    KRMkvLevel1Buf tags;
    int64_t segment_offset;
    NXIOContext *cluster_bc;
    int64_t cluster_pos;
    int64_t cluster_pts;
    int64_t duration_offset;
    int64_t duration;
    KRMkvTrack *tracks;
    KRMkvSeekHead seekhead;
    KRMkvCues cues;
    int64_t cues_pos;
    KRMkvBlock cur_block;
    NXIOContext *tmp_bc;
    NXPacket *cur_audio_pkt;
    unsigned nb_attachments;
    int have_video;
    int wrote_chapters;

    int reserve_cues_space;
    int cluster_size_limit;
    int64_t cluster_time_limit;
    int write_crc;
    int is_live;
    int is_dash;
    int dash_track_num;
    int allow_raw_vfw;
    int flipped_raw_rgb;
    int default_mode;
    int move_cues_to_front;
};

inline double kr_mkv_q2d(NXRational q)
{
    return static_cast<double>(q.num) / q.den;
}

// Number encoding.
int kr_ebml_id_size(uint32_t id);
int kr_ebml_length_size(uint64_t length);
void kr_ebml_put_id(NXIOContext *pb, uint32_t id);
// bytes 0: as few as the number needs.
void kr_ebml_put_length(NXIOContext *pb, uint64_t length, int bytes);

// Direct element writers.
struct KREbmlMaster {
    int64_t pos;
    int sizebytes;
};
KREbmlMaster kr_ebml_open_master(NXIOContext *pb, uint32_t elementid, uint64_t expected_size);
void kr_ebml_close_master(NXIOContext *pb, KREbmlMaster master);
void kr_ebml_write_uint(NXIOContext *pb, uint32_t elementid, uint64_t val);
void kr_ebml_write_sint(NXIOContext *pb, uint32_t elementid, int64_t val);
void kr_ebml_write_float(NXIOContext *pb, uint32_t elementid, double val);
void kr_ebml_write_uid(NXIOContext *pb, uint32_t elementid, uint64_t uid);
void kr_ebml_write_bytes(NXIOContext *pb, uint32_t elementid, const void *buf, int size);
void kr_ebml_write_string(NXIOContext *pb, uint32_t elementid, const char *str);
void kr_ebml_put_void(NXIOContext *pb, int size);

// Element arrays.
void kr_ebml_writer_init(KREbmlWriter *w, KREbmlElement *elements, unsigned max_elements);
void kr_ebml_writer_open_master(KREbmlWriter *w, uint32_t id);
void kr_ebml_writer_close_master(KREbmlWriter *w);
// Drops a master that got no children (the last entry).
void kr_ebml_writer_close_or_discard_master(KREbmlWriter *w);
void kr_ebml_writer_add_uint(KREbmlWriter *w, uint32_t id, uint64_t val);
void kr_ebml_writer_add_sint(KREbmlWriter *w, uint32_t id, int64_t val);
void kr_ebml_writer_add_float(KREbmlWriter *w, uint32_t id, double val);
void kr_ebml_writer_add_uid(KREbmlWriter *w, uint32_t id, uint64_t val);
void kr_ebml_writer_add_string(KREbmlWriter *w, uint32_t id, const char *str);
void kr_ebml_writer_add_bin(KREbmlWriter *w, uint32_t id, const uint8_t *data, size_t size);
void kr_ebml_writer_add_block(KREbmlWriter *w, KRMatroskaMuxContext *mkv);
int kr_ebml_elem_measure(KREbmlElement *elements, unsigned nb_elements);
void kr_ebml_elem_emit(const KREbmlElement *elements, NXIOContext *pb);
// Measures and writes the whole array.
int kr_ebml_writer_write(KREbmlWriter *w, NXIOContext *pb);

// Level-1 elements.
int kr_mkv_flush_level1(NXIOContext *pb, NXIOContext **dyn_cp, KRMatroskaMuxContext *mkv,
                        uint32_t id, int length_size, int keep_buffer, int add_seekentry);
// The Tags of the file and its tracks, into mkv->tags.bc (opened when
// anything is written), room kept in each track's for its duration
// (reserve). 0 or a negative error.
int kr_mkv_build_tags(NXFormatContext *s, KRMatroskaMuxContext *mkv, bool reserve);
// Whether a metadata key is not written as a Tag (the file's or, with
// is_stream, a track's): it has an element of its own, or is not kept.
bool kr_mkv_skip_tag(const char *key, bool is_stream);
// Whether the output is seekable and not live: its header's reservations
// (durations, Cues, grown Tags) are filled in at the trailer.
bool kr_mkv_seekable_not_live(const KRMatroskaMuxContext *mkv, const NXIOContext *pb);
// At the trailer of a seekable file: Tags that differ from those written
// with the header (metadata the input gave late) are written anew after
// the Clusters, where the SeekHead then points, their old place made a
// Void; *endpos moves past them. 0 or a negative error.
int kr_mkv_move_grown_tags(NXFormatContext *s, KRMatroskaMuxContext *mkv, NXIOContext *pb, int64_t *endpos);
// NXOutputFormat.metadata_written.
int kr_mkv_metadata_written(const NXFormatContext *s, const char *key, int stream);
int kr_mkv_flush_level1_tentative(NXIOContext *pb, KRMkvLevel1Buf *elem,
                                  KRMatroskaMuxContext *mkv, uint32_t id);
void kr_mkv_write_codecpriv_in_space(NXIOContext *pb, int reserved, const uint8_t *data,
                                     int len);
int kr_mkv_put_xiph_codecpriv(void *logctx, NXIOContext *pb, NXCodecID codec_id,
                              const uint8_t *extradata, int extradata_size);
void kr_mkv_add_seekhead_entry(KRMatroskaMuxContext *mkv, uint32_t elementid,
                               uint64_t filepos);

// Callbacks and the writers between them.
int kr_mkv_init(NXFormatContext *s);
void kr_mkv_deinit(NXFormatContext *s);
int kr_mkv_query_codec(NXCodecID codec_id, int std_compliance);
int kr_mkv_check_bitstream(NXFormatContext *s, NXStream *st, const NXPacket *pkt);
int kr_mkv_write_header(NXFormatContext *s);
int kr_mkv_write_packet(NXFormatContext *s, NXPacket *pkt);
int kr_mkv_write_trailer(NXFormatContext *s);
int kr_mkv_write_video(NXFormatContext *s, NXStream *st, const NXCodecParameters *par,
                       NXIOContext *pb);
void kr_mkv_write_ebml_header(NXIOContext *pb, const char *doctype, int version);
int kr_mkv_write_chapters(NXFormatContext *s);
int kr_mkv_write_simpletag(NXIOContext *pb, const NXDictionaryEntry *t);
int kr_mkv_write_seekhead(NXIOContext *pb, KRMatroskaMuxContext *mkv, int error_on_seek_failure,
                          int64_t destpos);
// Closes the open cluster after a packet decided so.
int kr_mkv_end_cluster(NXFormatContext *s);
// Writes the audio packet held back for the next cluster, if any.
int kr_mkv_flush_cached_audio(NXFormatContext *s);
// Payload writers installed as track reformat callbacks.
int kr_mkv_reformat_av1(NXIOContext *pb, const NXPacket *pkt, int *size);
int kr_mkv_reformat_webvtt(NXIOContext *pb, const NXPacket *pkt, int *size);

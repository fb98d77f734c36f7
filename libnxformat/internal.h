// Internal state of format contexts and streams, shared by the demux and
// mux cores and the container helpers. Each public record is the first
// member of a larger block that carries its internal part.
#pragma once

#include <cstdint>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/packet.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/bprint.h"
#include "libnxutil/mathematics.h"

struct NXCodecParserContext;
struct NXBSFContext;

// Base of the demux core's relative timestamps: a stream's cur_dts counts
// from here until its first real dts is known.
#define KR_RELATIVE_TS_BASE (INT64_MAX - (1LL << 48))
#define KR_MAX_REORDER_DELAY 16

// Avoid-negative-timestamp status of a context.
#define KR_AVOID_NEG_TS_DISABLED -1
#define KR_AVOID_NEG_TS_UNKNOWN 0
#define KR_AVOID_NEG_TS_KNOWN 1

// Fractional accumulator: val + num / den, with 0 <= num < den.
struct KRFrac {
    int64_t val, num, den;
};

// One seek-index entry: 24 bytes, flags and size sharing one word, so that
// the per-stream memory budget counts entries at that size.
struct KRIndexEntry {
    int64_t pos;
    int64_t timestamp;
    unsigned flags : 2; // NX_INDEX_FLAG_*
    unsigned size : 30;
    int min_distance;   // bytes back to the previous key frame
};
static_assert(sizeof(KRIndexEntry) == 24, "index entries are budgeted at 24 bytes");

// Stream-information discovery state.
struct KRStreamInfo {
    int64_t last_dts;
    int64_t duration_gcd;
    int duration_count;
    int64_t rfps_duration_sum;
    double *duration_error; // owned
    int64_t codec_info_duration;
    int64_t codec_info_duration_fields;
    int frame_delay_evidence;
    int found_decoder;
    int64_t last_duration;
    int64_t fps_first_dts;
    int fps_first_dts_idx;
    int64_t fps_last_dts;
    int fps_last_dts_idx;
};

typedef int (*KRInterleaveFn)(NXFormatContext *s, NXPacket *pkt, int flush, int has_packet);

struct KRFormatContextInternal {
    int avoid_negative_ts_status; // KR_AVOID_NEG_TS_*
    // The interleaving queue of an output, the packet buffer of an input.
    KRPacketList packet_buffer;
    int64_t data_offset;
    NXPacket *parse_pkt;
    NXPacket *pkt;
    int avoid_negative_ts_use_pts;
    NXDictionary *id3v2_meta;

    // Output.
    int initialized;
    int streams_initialized;
    int nb_interleaved_streams;
    KRInterleaveFn interleave_packet;
    int missing_ts_warning;
    // Set by a caller that reports the end of each stream: while the
    // interleaving queue holds fewer bytes than this, output is not forced
    // past an audio or video stream that has neither a queued packet nor
    // ended, so the order written does not hang on when packets arrive.
    int64_t interleave_hold_bytes;
    int64_t interleave_queued_bytes;
    // Set by a caller that is stopping: nothing leaves the queue before the
    // flush of the trailer, so that a cut can still take it back.
    int interleave_frozen;
    // The interleaving's streams counted by state, kept up as packets come
    // and go so that a packet costs the same whatever the streams: with a
    // packet queued; with none and ended; with none, not ended and written
    // around after max_interleave_delta; audio or video with none, not
    // ended and awaited. Counted from the streams when the muxer is set up
    // and after a cut.
    int il_queued;
    int il_ended;
    int il_written_around;
    int il_awaited;
    // The last packet in the queue of a stream that is not subtitles
    // (none when there is none): while the queue is in plain dts order, its
    // dts is the latest of the streams' last packets.
    const KRPacketListEntry *il_latest;
    // Streams looked at one by one to count or order them (what the
    // interleaving costs over many streams).
    uint64_t il_stream_visits;
    // Moves on each time the demuxer may have read some stream's last
    // packet (see kr_streams_read_epoch).
    unsigned streams_read_epoch;

    // Input.
    KRPacketList raw_packet_buffer;
    int64_t raw_packet_buffer_size;
    KRPacketList parse_queue;
    int inject_global_side_data;
    int chapter_ids_monotonic;
    int prefer_codec_framerate;
    int metafree;
    int64_t shortest_end;
    int missing_streams;
    // What damage lost from the input (a track or the rest of the file),
    // kept for the caller's last line; the first loss only, with the
    // index + 1 of the stream it lost (0: not one stream).
    char damage[256];
    int damage_stream;
    // What the last seek, through input read in one pass, could not come
    // back to (empty when it reached its start).
    char seek_unreached[256];
    // Set while nxformat_find_stream_info reads packets ahead, which a
    // seek may come back into.
    int finding_stream_info;
    // Moves on each time a stream is marked for its decoder context to be
    // brought up to date (kr_mark_context_update); with it and the stream
    // count as at the last such update of every stream, none is marked, so
    // a packet read ahead costs no look at every stream.
    unsigned context_update_epoch;
    unsigned context_synced_epoch;
    unsigned context_synced_streams;
    // Streams looked at one by one while nxformat_find_stream_info reads
    // packets ahead (what the probe costs over many streams).
    uint64_t info_stream_visits;
};

struct KRFormatContextFull {
    NXFormatContext pub;
    KRFormatContextInternal fci;
};

inline KRFormatContextInternal *kr_fci(NXFormatContext *s)
{
    return &reinterpret_cast<KRFormatContextFull *>(s)->fci;
}
inline const KRFormatContextInternal *kr_fci(const NXFormatContext *s)
{
    return &reinterpret_cast<const KRFormatContextFull *>(s)->fci;
}

struct KRStreamInternal {
    // What a demuxed packet reads first, then a muxed one's, the time both
    // read between them.
    NXCodecContext *avctx;   // demuxer's internal codec context
    int need_context_update;
    int request_probe;
    int avctx_inited; // the internal codec context was filled from codecpar
    int nb_index_entries;
    KRIndexEntry *index_entries;
    unsigned int index_entries_allocated_size;
    int64_t pts_wrap_reference;
    int pts_wrap_behavior;
    int64_t first_dts;
    KRStreamInfo *info;
    NXCodecParserContext *parser;
    int64_t cur_dts;

    // Muxing.
    NXBSFContext *bsfc;      // muxer's bitstream filter
    int reorder;
    int is_intra_only;
    int bitstream_checked;
    KRFrac priv_pts;
    int64_t interleaver_chunk_size;
    int64_t interleaver_chunk_duration;
    int64_t mux_ts_offset;
    int64_t lowest_ts_allowed;
    KRPacketListEntry *last_in_packet_buffer;
    // The caller said the stream sends no more packets.
    int interleave_ended;
    // What the stream is, for its share of the interleaving counts while
    // it has no packet queued: counted as ended once it ends; written
    // around after max_interleave_delta; waited for (audio or video, not
    // an attached picture). Set with the counts.
    bool il_counted;
    bool il_around;
    bool il_awaitable;
    // Where the packets handed to the muxer end when shown, in the stream's
    // time base as they were queued (before any output offset): what a cut
    // of the queue can no longer take back; NX_NOPTS_VALUE while none is.
    int64_t written_end;

    // Demuxing.
    NXPacket *pkt;
    int probe_packets;
    // The stream's packets in the input's packet buffer and parse queue
    // (kr_input_queue_put, kr_input_queue_get), and the first of them in
    // the order the two are walked (null: not known, look from the head):
    // a walk of those queues for one stream starts at its first packet and
    // stops after its last, so that it costs what the stream holds.
    int queued_packets;
    KRPacketListEntry *first_queued;
    const KRPacketList *first_queued_in;
    int64_t last_dts_for_order_check;
    int64_t last_IP_pts;
    int last_IP_duration;
    int skip_samples;
    int64_t start_skip_samples;
    int64_t first_discard_sample;
    int64_t last_discard_sample;
    int nb_decoded_frames;
    int update_initial_durations_done;
    int skip_to_keyframe;
    int inject_global_side_data;
    int need_parsing;
    uint8_t dts_ordered;
    uint8_t dts_misordered;
    int is_attached_pic_queued;
    int64_t pts_buffer[KR_MAX_REORDER_DELAY + 1];

    // Set up once or read seldom (probing, stream information), apart
    // from what every packet reads.
    NXFormatContext *fmtctx; // owner
    int codec_info_nb_frames;
    const NXCodecDescriptor *codec_desc;
    NXRational transferred_mux_tb;
    struct {
        NXBSFContext *bsf;
        int inited;
    } extract_extradata;
    NXProbeData probe_data; // owned buffer
    int fps_first_dts_idx;
    int64_t pts_reorder_error[KR_MAX_REORDER_DELAY + 1];
    uint8_t pts_reorder_error_count[KR_MAX_REORDER_DELAY + 1];
    NXRational display_aspect_ratio; // set by demuxers that know it
    // A stream kept only to be listed: its track is declared but not read
    // (a feature this build does not have); what the caller is told.
    char unreadable[192];
};

struct KRStreamFull {
    NXStream pub;
    KRStreamInternal sti;
};

inline KRStreamInternal *kr_sti(NXStream *st)
{
    return &reinterpret_cast<KRStreamFull *>(st)->sti;
}
inline const KRStreamInternal *kr_sti(const NXStream *st)
{
    return &reinterpret_cast<const KRStreamFull *>(st)->sti;
}

// A packet into, or out of, the packet buffer or the parse queue of input
// `s`, its stream's queued packets kept count of with it. The packet
// buffer is walked before the parse queue: a packet put in the buffer
// comes before any of the stream's in the parse queue.
inline int kr_input_queue_put(NXFormatContext *s, KRPacketList *list, NXPacket *pkt)
{
    const int stream = pkt->stream_index;
    const int ret = kr_packet_list_put(list, pkt, nullptr, 0);
    if (ret < 0 || stream < 0 || static_cast<unsigned>(stream) >= s->nb_streams)
        return ret;
    KRStreamInternal *sti = kr_sti(s->streams[stream]);
    if (!sti->queued_packets++ || (list == &kr_fci(s)->packet_buffer &&
                                   sti->first_queued_in != list && sti->first_queued)) {
        sti->first_queued = list->tail;
        sti->first_queued_in = list;
    }
    return ret;
}

inline int kr_input_queue_get(NXFormatContext *s, KRPacketList *list, NXPacket *pkt)
{
    const KRPacketListEntry *head = list->head;
    const int ret = kr_packet_list_get(list, pkt);
    if (ret < 0 || pkt->stream_index < 0 ||
        static_cast<unsigned>(pkt->stream_index) >= s->nb_streams)
        return ret;
    KRStreamInternal *sti = kr_sti(s->streams[pkt->stream_index]);
    if (--sti->queued_packets <= 0) {
        sti->queued_packets = 0;
        sti->first_queued = nullptr;
    } else if (sti->first_queued == head) {
        sti->first_queued = nullptr;
    }
    return ret;
}

// Marks a stream of `s` for its decoder context to be brought up to date
// from its parameters before the next packet is looked at.
inline void kr_mark_context_update(NXFormatContext *s, NXStream *st)
{
    kr_sti(st)->need_context_update = 1;
    kr_fci(s)->context_update_epoch++;
}

inline int kr_is_output(const NXFormatContext *s)
{
    return s->oformat != nullptr;
}

// Format context, streams and lists (nxformat.cpp).
void kr_set_pts_info(NXStream *st, int pts_wrap_bits, unsigned int pts_num,
                     unsigned int pts_den);
void kr_remove_stream(NXFormatContext *s, NXStream *st);
void kr_remove_stream_group(NXFormatContext *s, NXStreamGroup *stg);
void kr_format_free_stream(NXStream **st);
void kr_format_free_stream_group(NXStreamGroup **stg);
NXStream *kr_stream_clone(NXFormatContext *dst_ctx, const NXStream *src);
void kr_format_set_url(NXFormatContext *s, char *url);
int kr_format_check_set_url(NXFormatContext *s, const char *url);
int kr_copy_whiteblacklists(NXFormatContext *dst, const NXFormatContext *src);
int kr_format_io_close(NXFormatContext *s, NXIOContext **pb);
void kr_flush_packet_queues(NXFormatContext *s);
NXProgram *kr_find_program_from_stream(NXFormatContext *ic, NXProgram *last, int s);
const NXClass *kr_stream_group_tile_grid_class(void);
const NXClass *kr_stream_group_lcevc_class(void);

// Lookup (format.cpp).
int kr_match_url_ext(const char *url, const char *extensions);

// The built-in format lists (allformats.cpp), null-terminated.
extern const NXOutputFormat *const kr_muxer_list[];
extern const NXInputFormat *const kr_demuxer_list[];

// Stream selection and timing (stream_spec.cpp, stream_utils.cpp).
int kr_is_intra_only(NXCodecID id);
const NXCodec *kr_find_decoder(NXFormatContext *s, const NXStream *st, NXCodecID codec_id);

// Demux helpers the tag readers use (demux_utils.cpp).
NXChapter *kr_new_chapter(NXFormatContext *s, int64_t id, NXRational time_base,
                          int64_t start, int64_t end, const char *title);
int kr_add_attached_pic(NXFormatContext *s, NXStream *st, NXIOContext *pb,
                        NXBufferRef **buf, int size);
int kr_read_extradata(void *logctx, NXCodecParameters *par, NXIOContext *pb, int size);

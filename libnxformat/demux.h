// The demux core: opening inputs, reading their packets with repaired
// timestamps, and the internal operations the demuxers and the
// stream-information discovery share.
#pragma once

#include <cstdint>
#include <vector>

#include "libnxformat/internal.h"
#include "libnxformat/nxformat.h"

struct NXCodecParserContext;

#ifndef NX_PKT_FLAG_CORRUPT
#define NX_PKT_FLAG_CORRUPT (1 << 1)
#endif

// Demuxer internal flag: read an ID3v2 tag before read_header.
#define KR_FMT_FLAG_ID3V2_AUTO (1 << 2)

// What a demuxer's read_packet returns when it consumed data without
// producing a packet.
#define KR_ERROR_REDO NXERRTAG('R', 'E', 'D', 'O')

// A stream's parsing mode.
enum KRStreamParseType {
    KR_STREAM_PARSE_NONE = 0,
    KR_STREAM_PARSE_FULL = 1,
    KR_STREAM_PARSE_HEADERS = 2,
    KR_STREAM_PARSE_TIMESTAMPS = 3,
    KR_STREAM_PARSE_FULL_ONCE = 4,
    KR_STREAM_PARSE_FULL_RAW = 5,
};

// Opening and closing (demux.cpp).
int nx_format_open_input(NXFormatContext **ps, const char *url, const NXInputFormat *fmt,
                         NXDictionary **options);
void nx_format_close_input(NXFormatContext **ps);
void kr_probe_codec(NXFormatContext *s, NXStream *st, const NXPacket *pkt);
int kr_sync_stream_codec_contexts(NXFormatContext *s);
int kr_rebuild_stream_decoder_context(NXStream *st);
// Applies the context's forced codec id for the stream's media type.
void kr_force_codec_ids(NXFormatContext *s, NXStream *st);

// Damage that lost data from an input (demux_damage.cpp): the first loss
// is kept, with the stream it is confined to (-1 when it is not one
// stream), unless it is of a stream left unread (discarded) and a later
// one is not; a demuxer logs its own warning as well.
void kr_format_damage_lost(NXFormatContext *s, int stream_index, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Names a track the file declares but that cannot be read, at warning
// level, and keeps the loss as above.
void kr_format_track_lost(NXFormatContext *s, int stream_index, uint64_t number, const char *type,
                          const char *why);
// Keeps a stream for a track that this build cannot read, so that it is
// listed and a caller that asks for it is refused (with `why`); no packet
// of it is read. Named at warning level.
void kr_format_track_unreadable(NXFormatContext *s, NXStream *st, uint64_t number,
                                const char *why);
// Why a stream is listed but not read, or null when it is read.
const char *nx_stream_unreadable(const NXStream *st);
// The kept loss of an input, or null when nothing it declares was lost;
// *stream_index (when not null) gets its stream or -1.
const char *nx_format_damage(const NXFormatContext *s, int *stream_index);

// Reading (demux_read.cpp).
int nx_read_frame(NXFormatContext *s, NXPacket *pkt);
int read_frame_internal(NXFormatContext *s, NXPacket *pkt);
int kr_read_packet(NXFormatContext *s, NXPacket *pkt);
int kr_handle_new_packet(NXFormatContext *s, NXPacket *pkt, int allow_passthrough);
int kr_buffer_packet(NXFormatContext *s, NXPacket *pkt);
int kr_parse_packet(NXFormatContext *s, NXPacket *pkt, int stream_index, int flush);
int kr_pull_stream_extradata(NXPacket *spare, NXStream *st, const NXPacket *pkt);
// Sets the parser flags a parsing mode asks for.
void kr_parser_apply_mode(NXCodecParserContext *pc, int mode);

// Timestamp repair (demux_ts.cpp).
inline bool kr_is_relative(int64_t ts)
{
    return ts > KR_RELATIVE_TS_BASE - (1LL << 48);
}
void kr_compute_pkt_fields(NXFormatContext *s, NXStream *st, NXCodecParserContext *pc,
                           NXPacket *pkt, int64_t next_dts, int64_t next_pts);
int kr_settle_wrap_reference(NXFormatContext *s, NXStream *st, int stream_index,
                             const NXPacket *pkt);
int64_t kr_unwrap_timestamp(const NXStream *st, int64_t timestamp);
void kr_anchor_initial_timestamps(NXFormatContext *s, int stream_index, int64_t dts,
                                  int64_t pts, NXPacket *pkt);
void kr_backfill_initial_durations(NXFormatContext *s, NXStream *st, int stream_index,
                                   int64_t duration);
void kr_rederive_queued_dts(NXFormatContext *s, int stream_index, KRPacketListEntry *pkt_buffer);
// kr_rederive_queued_dts from the queue's head for each stream marked in
// `wanted` (by index), in one walk of the queue.
void kr_rederive_queued_dts_of(NXFormatContext *s, const std::vector<uint8_t> &wanted);
int64_t kr_pick_dts_from_reorder_buffer(NXStream *st, int64_t *pts_buffer, int64_t dts);
bool kr_reorder_depth_known(NXStream *st);
void kr_packet_frame_duration(NXFormatContext *s, int *pnum, int *pden, NXStream *st,
                              NXCodecParserContext *pc, const NXPacket *pkt);
// What the timestamp repair reads from a stream's parser; 0 without one.
int kr_parser_pict_type(const NXCodecParserContext *pc);
int kr_parser_repeat_pict(const NXCodecParserContext *pc);
int64_t kr_parser_offset(const NXCodecParserContext *pc);
// Decimal text of a timestamp, "NOPTS" when missing; buf holds 32 bytes.
char *kr_ts_text(char *buf, int64_t ts);

// Stream-information discovery (demux_info.cpp).
int nxformat_find_stream_info(NXFormatContext *ic, NXDictionary **options);
// Whether the stream's internal codec context holds enough parameters;
// *errmsg, when given, receives the reason when it does not.
bool kr_stream_params_complete(NXStream *st, const char **errmsg = nullptr);
const NXCodec *kr_pick_info_decoder(NXFormatContext *s, NXStream *st, NXCodecID codec_id);
int kr_decode_for_stream_info(NXFormatContext *s, NXStream *st, NXPacket *pkt,
                              NXDictionary **options);

// Start-time and duration estimation (demux_duration.cpp).
void kr_estimate_start_and_duration(NXFormatContext *ic, int64_t old_offset);
void kr_merge_stream_timings(NXFormatContext *ic);
void kr_propagate_stream_timings(NXFormatContext *ic);

// Frame-rate estimation (demux_framerate.cpp).
// Demuxer internal flag: prefer the codec's frame rate when snapping.
#define KR_FMT_FLAG_PREFER_CODEC_FRAMERATE (1 << 1)
int kr_rfps_add_frame(NXFormatContext *ic, NXStream *st, int64_t dts);
void kr_rfps_calculate(NXFormatContext *ic);
int kr_time_base_is_unreliable(NXFormatContext *ic, NXStream *st);
// Snaps the stream's average frame rate to the nearest standard rate.
void kr_snap_avg_frame_rate(NXFormatContext *ic, NXStream *st);

// Demux helpers (demux_utils.cpp).
int kr_queue_stream_pictures(NXFormatContext *s);
void kr_stream_set_parsing_mode(NXStream *st, int mode);
// True once every packet of the stream has been returned by the packet
// read: the demuxer read its last one and none waits in the queues here
// (a stream whose parser splits or joins packets never counts as done).
// *demuxer_done (if given) says whether the demuxer read its last one.
bool kr_stream_read_all(NXFormatContext *s, int stream_index, bool *demuxer_done = nullptr);
// A count that moves on each time the demuxer may have read the last
// packet of some stream: a reader asks kr_stream_read_all again only then
// (and, for a stream the demuxer has done with, at its packets), not at
// every packet. A demuxer with read_stream_done calls
// kr_streams_read_changed where one of its streams may have run out.
// Inline: the reader asks it at every packet.
inline unsigned kr_streams_read_epoch(const NXFormatContext *s)
{
    return kr_fci(s)->streams_read_epoch;
}
inline void kr_streams_read_changed(NXFormatContext *s)
{
    kr_fci(s)->streams_read_epoch++;
}
// Fills AVC-Intra parameter sets chosen by width and field order; other
// widths get none (0).
int kr_h264_intra_extradata(NXStream *st);

// Flags of the parameter-change side data: sample rate, then dimensions.
#define KR_PARAM_CHANGE_SAMPLE_RATE 0x0004
#define KR_PARAM_CHANGE_DIMENSIONS  0x0008
// Adds parameter-change side data for the non-zero values; the channel
// arguments are ignored.
int kr_packet_add_param_change(NXPacket *pkt, int32_t channels, int64_t channel_layout,
                               int32_t sample_rate, int32_t width, int32_t height);
int kr_stream_index_by_id(const NXFormatContext *s, int id);
NXCodecParserContext *nx_stream_get_parser(const NXStream *st);
int nx_input_play(NXFormatContext *s);
int nx_input_pause(NXFormatContext *s);
// -38 when the demuxer takes no commands.
int nx_input_post_command(NXFormatContext *s, int id, void *data);
int nx_input_fetch_command_answer(NXFormatContext *s, int id, void **data);

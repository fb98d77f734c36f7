// Services of the mux core for muxers: interleaving, bitstream filters,
// timestamp offsets, chained contexts, moving written data and creation
// times.
#pragma once

#include <algorithm>
#include <cstdint>

#include "libnxcodec/packet.h"
#include "libnxformat/internal.h"
#include "libnxutil/mathematics.h"

// The identification stored as "encoder" metadata.
#define KR_LIBNXFORMAT_IDENT "Nxfm" LIBNXFORMAT_VERSION

int kr_format_output_open(NXFormatContext *s, const char *url, NXDictionary **options);
int kr_parse_creation_time_metadata(NXFormatContext *s, int64_t *timestamp,
                                    int return_seconds);
int kr_standardize_creation_time(NXFormatContext *s);
int kr_write_chained(NXFormatContext *dst, int dst_stream, NXPacket *pkt,
                     NXFormatContext *src, int interleave);
int kr_get_muxer_ts_offset(NXFormatContext *s, int stream_index, int64_t *offset);
const NXPacket *kr_interleaved_peek(NXFormatContext *s, int stream);
int kr_interleave_add_packet(NXFormatContext *s, NXPacket *pkt,
                             int (*compare)(NXFormatContext *, const NXPacket *,
                                            const NXPacket *));
int kr_interleave_packet_per_dts(NXFormatContext *s, NXPacket *pkt, int flush,
                                 int has_packet);
int kr_interleave_packet_passthrough(NXFormatContext *s, NXPacket *pkt, int flush,
                                     int has_packet);
// For a caller that will report the end of every stream: the per-dts
// interleaver then waits for each unfinished audio and video stream instead
// of forcing output after max_interleave_delta, while it holds fewer than
// max_bytes bytes.
void kr_interleave_hold(NXFormatContext *s, int64_t max_bytes);
// The stream sends no more packets: the others no longer wait for it.
void kr_interleave_stream_end(NXFormatContext *s, int stream_index);
// The duration the muxer gives a packet of the stream that comes without
// one (from the frame rate or the audio frame); 0 when it cannot tell.
int64_t kr_guess_packet_duration(const NXStream *st, const NXPacket *pkt);
// Where a packet lasting duration ends when shown: the later of its pts
// and dts plus the duration, at least a tick; NX_NOPTS_VALUE when it has
// neither timestamp. Inline: the muxer and its caller ask it of every
// packet.
inline int64_t kr_packet_shown_end(const NXPacket *pkt, int64_t duration)
{
    const int64_t shown = pkt->pts == NX_NOPTS_VALUE ? pkt->dts
                          : pkt->dts == NX_NOPTS_VALUE ? pkt->pts
                                                       : std::max(pkt->pts, pkt->dts);
    if (shown == NX_NOPTS_VALUE)
        return NX_NOPTS_VALUE;
    return nx_sat_add64(shown, std::max(duration, int64_t{1}));
}
// Where what is left of each stream ends when shown (written or still
// queued; in its time base), NX_NOPTS_VALUE where nothing is: after a cut,
// the ends the streams have. ends holds one value per stream of s.
void kr_interleave_kept_ends(NXFormatContext *s, int64_t *ends);
// From now on nothing leaves the interleaving queue until the trailer's
// flush (a run being stopped: the cut it makes then can still take back
// what came meanwhile).
void kr_interleave_freeze(NXFormatContext *s);
// Drops the packets still waiting to be interleaved that start at or after
// `end` (in `tb`), as for a run cut short; `dropped`, when given, sees each
// before it goes.
void kr_interleave_drop_from(NXFormatContext *s, int64_t end, NXRational tb,
                             void (*dropped)(void *opaque, const NXPacket *pkt), void *opaque);
// Whether next sorts after pkt in decoding time.
int kr_interleave_compare_dts(NXFormatContext *s, const NXPacket *next, const NXPacket *pkt);
// Returns 1 once the stream owns the filter.
int kr_stream_add_bitstream_filter(NXStream *st, const char *name, const char *args);
int kr_format_shift_data(NXFormatContext *s, int64_t read_start, int shift_size);

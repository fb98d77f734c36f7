// WebM packets: cluster cutting, delayed audio, SimpleBlock and BlockGroup
// writing with their side data, cue points, and the payload rewriting of
// AV1 and WebVTT tracks.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/opus_toc.h"
#include "libnxcodec/packet.h"
#include "libnxformat/av1.h"
#include "libnxformat/codec_tags.h"
#include "libnxformat/internal.h"
#include "libnxformat/matroskaenc.h"
#include "libnxutil/error.h"
#include "libnxutil/hdr_dynamic_metadata.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

// Frame sizes of the Opus TOC configurations, in 48 kHz samples.
int opus_frame_samples(int config)
{
    // Configurations 0 to 11 run in groups of four sizes, so the low two bits pick the entry:
    // configuration 9 gives 9 & 3 = 1, hence 960 samples or 20 ms.
    if (config < 12) {
        static const int silk[4] = {480, 960, 1920, 2880};
        return silk[config & 3];
    }
    if (config < 16)
        return (config & 1) ? 960 : 480;
    // Configurations 16 to 31 repeat every four as well, from 2.5 to 20 ms: 31 & 3 = 3 gives 960
    // samples.
    static const int celt[4] = {120, 240, 480, 960};
    return celt[config & 3];
}

// The duration an Opus packet carries, in the stream time base; 0 when it
// cannot be told.
int64_t opus_packet_duration(const NXStream *st, const NXPacket *pkt)
{
    if (pkt->size < 1)
        return 0;
    const int toc = pkt->data[0];
    int frames;
    // The low two bits of the first byte tell how frames are counted, the upper five are the
    // configuration. For 0xFC, 252 & 3 = 0 means one frame and 252 >> 3 = 31 means 960 samples, so
    // 20 in a millisecond time base.
    switch (toc & 3) {
    case 0:
        frames = 1;
        break;
    case 1:
    case 2:
        frames = 2;
        break;
    default:
        // Code 3 keeps its frame count in the low six bits of a second byte, which a one-byte
        // packet lacks. A count of 0 ends as duration 0, which callers also take as unknown.
        if (pkt->size < 2)
            return 0;
        frames = pkt->data[1] & 0x3F;
        break;
    }
    const int64_t samples = static_cast<int64_t>(frames) * opus_frame_samples(toc >> 3);
    return nx_rescale_q(samples, NXRational{1, 48000}, st->time_base);
}

bool has_track_type(const NXStream *st, NXMediaType type)
{
    return st->codecpar->codec_type == type;
}

// Collects the block as a BlockGroup first and notes in need_group whether something in it cannot
// be held by a SimpleBlock. If nothing does, the group is dropped and the bare block is written
// instead. The caller must have opened the cluster, as cluster_pts is the base of the block's
// timestamp.
int write_block(NXFormatContext *s, KRMatroskaMuxContext *mkv, NXIOContext *pb, NXStream *st,
                KRMkvTrack *track, const NXPacket *pkt, int keyframe, int64_t ts,
                uint64_t duration, int force_blockgroup, int64_t relative_packet_pos)
{
    const NXCodecParameters *par = st->codecpar;
    // Twelve is exactly the fullest group: BlockGroup, Block, BlockDuration, DiscardPadding,
    // BlockAdditions, two BlockMore with two children each, and BlockReference. Another element
    // kind needs a larger array and the same number passed to the init call.
    KREbmlElement elements[12];
    KREbmlWriter w;
    kr_ebml_writer_init(&w, elements, 12);
    // Declared at function level so that the bytes outlive the HDR branch below and are still
    // there when kr_ebml_writer_write runs at the end.
    uint8_t t35_buf[6 + 907];

    nx_log(s, NX_LOG_DEBUG,
           "Writing block of size %d with pts %" PRId64 ", dts %" PRId64 ", duration %" PRIu64
           " at relative offset %" PRId64 " in cluster at offset %" PRId64
           ". TrackNumber %u, keyframe %d\n",
           pkt->size, pkt->pts, pkt->dts, duration, relative_packet_pos, mkv->cluster_pos,
           track->track_num, keyframe != 0);

    mkv->cur_block.track = track;
    mkv->cur_block.pkt = pkt;
    // Signed, so a block may precede its cluster's timestamp: 4990 in a cluster at 5000 is stored
    // as -10. check_new_cluster cuts an open cluster when the distance leaves the 16-bit range.
    mkv->cur_block.rel_ts = static_cast<int16_t>(ts - mkv->cluster_pts);
    mkv->cur_block.flags = 0;

    kr_ebml_writer_open_master(&w, MATROSKA_ID_BLOCKGROUP);
    kr_ebml_writer_add_block(&w, mkv);

    bool need_group = force_blockgroup != 0;
    // A duration equal to either rounding of the track's default is left for the reader to derive.
    // With 33 and 34 as the low and high values, a packet of 34 needs no BlockDuration, one of 40
    // does. Subtitles have theirs written whenever it is positive.
    if (duration > 0 &&
        (par->codec_type == NXMEDIA_TYPE_SUBTITLE ||
         (track->default_duration_high != 0 && duration != track->default_duration_low &&
          duration != track->default_duration_high))) {
        kr_ebml_writer_add_uint(&w, MATROSKA_ID_BLOCKDURATION, duration);
        need_group = true;
    } else if (par->codec_id == NX_CODEC_ID_OPUS && duration > 0) {
        const int64_t own = opus_packet_duration(st, pkt);
        // An Opus packet tells its own length, so the duration is stored only when it differs, as
        // for a 20 ms packet said to last 13. An own length of 0 is unknown and adds nothing.
        if (own > 0 && static_cast<uint64_t>(own) != duration) {
            kr_ebml_writer_add_uint(&w, MATROSKA_ID_BLOCKDURATION, duration);
            need_group = true;
        }
    }

    size_t side_size = 0;
    const uint8_t *side = nx_packet_side_data_get(pkt, NX_PKT_DATA_SKIP_SAMPLES, &side_size);
    // Opus counts the samples to discard at 48 kHz, as its pre-skip.
    const int skip_rate = par->codec_id == NX_CODEC_ID_OPUS ? 48000 : par->sample_rate;
    if (side && side_size >= 10 && skip_rate > 0) {
        // The little-endian word at byte 4 is the number of samples to drop from the end.
        // DiscardPadding is in nanoseconds: 312 samples at 48 kHz become 6500000.
        const int64_t discard = NX_RL32(side + 4);
        if (discard) {
            kr_ebml_writer_add_sint(&w, MATROSKA_ID_DISCARDPADDING,
                                    nx_rescale_q(discard, NXRational{1, skip_rate},
                                                 NXRational{1, 1000000000}));
            need_group = true;
        }
    }

    bool additions = false;
    side = nx_packet_side_data_get(pkt, NX_PKT_DATA_MATROSKA_BLOCKADDITIONAL, &side_size);
    // The side data starts with its BlockAddID as eight big-endian bytes, and the payload follows.
    // Data with an id other than 1 is passed over without an error.
    if (side && side_size >= 8 && NX_RB64(side) == 1) {
        kr_ebml_writer_open_master(&w, MATROSKA_ID_BLOCKADDITIONS);
        additions = true;
        kr_ebml_writer_open_master(&w, MATROSKA_ID_BLOCKMORE);
        kr_ebml_writer_add_uint(&w, MATROSKA_ID_BLOCKADDID, 1);
        kr_ebml_writer_add_bin(&w, MATROSKA_ID_BLOCKADDITIONAL, side + 8, side_size - 8);
        kr_ebml_writer_close_master(&w);
        track->max_blockaddid = std::max(track->max_blockaddid, 1);
    }
    if (par->codec_type == NXMEDIA_TYPE_VIDEO) {
        side = nx_packet_side_data_get(pkt, NX_PKT_DATA_DYNAMIC_HDR10_PLUS, &side_size);
        if (side && side_size >= sizeof(NXDynamicHDRPlus)) {
            uint8_t *payload = nullptr;
            size_t payload_size = 0;
            const int ret = nx_dynamic_hdr_plus_to_t35(
                reinterpret_cast<const NXDynamicHDRPlus *>(side), &payload, &payload_size);
            if (ret < 0)
                return ret;
            // The converted payload belongs to this function from here on, so it is freed on this
            // refusal as well as after the copy. The limit is the 907 bytes left behind the
            // six-byte header.
            if (payload_size > sizeof(t35_buf) - 6) {
                nx_free(payload);
                return NXERROR(EINVAL);
            }
            static const uint8_t t35_header[6] = {0xB5, 0x00, 0x3C, 0x00, 0x01, 0x04};
            memcpy(t35_buf, t35_header, 6);
            memcpy(t35_buf + 6, payload, payload_size);
            nx_free(payload);
            // Both kinds of addition share one BlockAdditions master. It is opened here only if
            // the block above did not, and closed once after both.
            if (!additions) {
                kr_ebml_writer_open_master(&w, MATROSKA_ID_BLOCKADDITIONS);
                additions = true;
            }
            kr_ebml_writer_open_master(&w, MATROSKA_ID_BLOCKMORE);
            kr_ebml_writer_add_uint(&w, MATROSKA_ID_BLOCKADDID, MATROSKA_BLOCK_ADD_ID_ITU_T_T35);
            kr_ebml_writer_add_bin(&w, MATROSKA_ID_BLOCKADDITIONAL, t35_buf, 6 + payload_size);
            kr_ebml_writer_close_master(&w);
            track->max_blockaddid = std::max(track->max_blockaddid, MATROSKA_BLOCK_ADD_ID_ITU_T_T35);
        }
    }
    if (additions) {
        kr_ebml_writer_close_master(&w);
        need_group = true;
    }

    if (!need_group) {
        // A SimpleBlock: the block alone, with the keyframe flag.
        w.nb_elements = 0;
        // Resetting the count and the current master forgets the group and whatever was put in it,
        // so the block added next is element 0 and can be given the SimpleBlock id.
        w.current_master = -1;
        kr_ebml_writer_add_block(&w, mkv);
        w.elements[0].id = MATROSKA_ID_SIMPLEBLOCK;
        mkv->cur_block.flags = keyframe ? 0x80 : 0;
    } else {
        // A Block in a group has no keyframe flag; a reader knows a keyframe by the missing
        // BlockReference. The reference is relative: after a block at 1000, one at 1040 stores
        // -40. last_timestamp still belongs to the track's previous packet, since
        // check_new_cluster updates it only after this function returns.
        if (!keyframe)
            kr_ebml_writer_add_sint(&w, MATROSKA_ID_BLOCKREFERENCE, track->last_timestamp - ts);
        kr_ebml_writer_close_master(&w);
    }
    return kr_ebml_writer_write(&w, pb);
}

// Inserts one cue point by timestamp. A negative timestamp is skipped and counts as success. The
// positions are the caller's: the cluster's within the segment, and the block's within the
// cluster's content.
int add_cuepoint(KRMatroskaMuxContext *mkv, int stream, int64_t ts, int64_t cluster_pos,
                 int64_t relative_pos, int64_t duration)
{
    KRMkvCues *cues = &mkv->cues;
    if (ts < 0)
        return 0;
    KRMkvCuePoint *entries = static_cast<KRMkvCuePoint *>(
        nx_realloc_array(cues->entries, static_cast<size_t>(cues->num_entries) + 1,
                         sizeof(*entries)));
    if (!entries)
        return NXERROR(ENOMEM);
    cues->entries = entries;
    // Keep the list sorted; equal timestamps stay in arrival order.
    int pos = cues->num_entries;
    // The search runs from the end because packets mostly arrive in order. Adding 40 to 0, 40, 80
    // stops at index 2, behind the 40 already there.
    while (pos > 0 && entries[pos - 1].pts > ts)
        pos--;
    memmove(&entries[pos + 1], &entries[pos],
            static_cast<size_t>(cues->num_entries - pos) * sizeof(*entries));
    entries[pos] = {ts, stream, cluster_pos, relative_pos, duration};
    cues->num_entries++;
    return 0;
}

// How long an Opus packet presents: its stated duration, less the end
// padding its discard states where that duration still covers it (a
// reader of MP4 states the whole frame, Matroska's the part kept).
int64_t opus_presented_duration(const NXStream *st, const NXPacket *pkt, int64_t duration)
{
    size_t side_size = 0;
    const uint8_t *side = nx_packet_side_data_get(pkt, NX_PKT_DATA_SKIP_SAMPLES, &side_size);
    // Without an end discard there is nothing to subtract, and the stated duration stands.
    if (!side || side_size < 10 || !NX_RL32(side + 4))
        return duration;
    // Counted in samples, then rounded once to the track's time base.
    const int samples = kr_opus_packet_samples(pkt->data, pkt->size);
    if (samples <= 0)
        return duration;
    // A discard larger than the packet leaves 0, not a negative length. For 960 samples with 480
    // discarded, 480 are kept, which is 10 ms.
    const int64_t kept = nx_rescale_q(std::max<int64_t>(samples - int64_t{NX_RL32(side + 4)}, 0),
                                      NXRational{1, 48000}, st->time_base);
    // The smaller value wins, so both ways of stating the duration agree: with 10 ms kept, a
    // stated 20 is cut to 10 and a stated 10 is not trimmed twice.
    return std::min<int64_t>(kept, duration);
}

// Writes one packet into the open cluster, opening one if needed, then records its cue point and
// extends the durations. The size and time limits are applied earlier, in kr_mkv_write_packet; the
// cut made here is only the one the 16-bit block timestamp forces.
int check_new_cluster(NXFormatContext *s, const NXPacket *pkt)
{
    auto *mkv = static_cast<KRMatroskaMuxContext *>(s->priv_data);
    NXIOContext *pb = s->pb;
    NXStream *st = s->streams[pkt->stream_index];
    KRMkvTrack *track = &mkv->tracks[pkt->stream_index];
    const bool is_sub = has_track_type(st, NXMEDIA_TYPE_SUBTITLE);
    const int64_t duration = pkt->duration > 0 ? pkt->duration : 0;
    const int keyframe = is_sub || (pkt->flags & NX_PKT_FLAG_KEY);

    int64_t ts = track->write_dts ? pkt->dts : pkt->pts;
    if (ts == NX_NOPTS_VALUE) {
        nx_log(s, NX_LOG_ERROR, "Can't write packet with unknown timestamp\n");
        return NXERROR(EINVAL);
    }
    ts += track->ts_offset;

    if (mkv->cluster_pos != -1) {
        const int64_t rel = ts - mkv->cluster_pts;
        // With the cluster at 5000, a packet at 40000 is 35000 away, beyond 32767, so the cluster
        // is closed and the code below opens another.
        if (rel < INT16_MIN || rel > INT16_MAX) {
            const int ret = kr_mkv_end_cluster(s);
            if (ret < 0)
                return ret;
            nx_log(s, NX_LOG_WARNING, "Starting new cluster due to timestamp\n");
        }
    }

    if (mkv->cluster_pos == -1) {
        if (!mkv->cluster_bc) {
            const int ret = nxio_open_dyn_buf(&mkv->cluster_bc);
            if (ret < 0)
                return ret;
        }
        mkv->cluster_bc->direct = 1;
        // The cluster's content gathers in cluster_bc while pb stays where the cluster will start,
        // so this position serves the cue points. A value of -1 means no cluster is open.
        mkv->cluster_pos = nxio_tell(pb);
        // The cluster timestamp is unsigned, so a negative start is clamped: a first packet at -7
        // opens a cluster at 0 and its block carries -7.
        mkv->cluster_pts = ts > 0 ? ts : 0;
        kr_ebml_write_uint(mkv->cluster_bc, MATROSKA_ID_CLUSTERTIMECODE,
                           static_cast<uint64_t>(mkv->cluster_pts));
        nx_log(s, NX_LOG_DEBUG,
               "Starting new cluster with timestamp %" PRId64 " at offset %" PRId64 " bytes\n",
               mkv->cluster_pts, mkv->cluster_pos);
    }

    // Taken before the block is written, because the cue point must give the block's start.
    const int64_t relative_packet_pos = nxio_tell(mkv->cluster_bc);
    int ret = write_block(s, mkv, mkv->cluster_bc, st, track, pkt, keyframe, ts,
                          static_cast<uint64_t>(duration),
                          st->codecpar->codec_id == NX_CODEC_ID_WEBVTT, relative_packet_pos);
    if (ret < 0)
        return ret;

    // Cue points are needed only where the output can be seeked and is not live. In a file without
    // video, has_cue limits each track to one per cluster, as kr_mkv_end_cluster clears it.
    if (keyframe && (pb->seekable & NXIO_SEEKABLE_NORMAL) && !mkv->is_live &&
        (has_track_type(st, NXMEDIA_TYPE_VIDEO) || is_sub ||
         (!mkv->have_video && !track->has_cue))) {
        ret = add_cuepoint(mkv, pkt->stream_index, ts, mkv->cluster_pos - mkv->segment_offset,
                           relative_packet_pos, is_sub ? duration : 0);
        if (ret < 0)
            return ret;
        track->has_cue = 1;
    }

    track->last_timestamp = ts;
    const int64_t end = ts + (st->codecpar->codec_id == NX_CODEC_ID_OPUS
                                  ? opus_presented_duration(st, pkt, duration)
                                  : duration);
    // Timestamps need not rise from packet to packet, so the furthest end seen is kept, not the
    // latest one.
    mkv->duration = std::max(mkv->duration, end);
    track->duration = std::max(track->duration, end);
    return 0;
}

// Supplies the configuration of an AV1 track whose header was written without one. Other codecs,
// and AV1 tracks that already have extradata, return 0 unchanged.
int handle_new_extradata(NXFormatContext *s, KRMatroskaMuxContext *mkv, const NXPacket *pkt)
{
    NXStream *st = s->streams[pkt->stream_index];
    NXCodecParameters *par = st->codecpar;
    KRMkvTrack *track = &mkv->tracks[pkt->stream_index];
    size_t side_size = 0;
    const uint8_t *side = nx_packet_side_data_get(pkt, NX_PKT_DATA_NEW_EXTRADATA, &side_size);

    if (par->codec_id != NX_CODEC_ID_AV1) {
        if (side && side_size)
            nx_log(s, NX_LOG_DEBUG, "Ignoring new extradata in a packet for stream %d.\n",
                   pkt->stream_index);
        return 0;
    }
    if (par->extradata_size)
        return 0;
    // A track copied without its configuration: a key frame's sequence
    // header gives it.
    const bool from_frame = (!side || !side_size) && (pkt->flags & NX_PKT_FLAG_KEY) && pkt->size > 0;
    if (from_frame) {
        side = pkt->data;
        side_size = static_cast<size_t>(pkt->size);
    }
    // An AV1 track still without a configuration cannot go on: its first packet must bring new
    // extradata or be a keyframe, and the buffered Tracks must still be there to patch.
    if (!side || !side_size || !mkv->track.bc)
        return NXERROR_INVALIDDATA;
    if (side_size > INT_MAX / 2)
        return NXERROR_INVALIDDATA;

    krio_reset_dyn_buf(mkv->tmp_bc);
    int ret = kr_isom_write_av1c(mkv->tmp_bc, side, static_cast<int>(side_size), 1);
    if (ret < 0)
        return ret;
    uint8_t *av1c = nullptr;
    int av1c_size = nxio_get_dyn_buf(mkv->tmp_bc, &av1c);
    if (from_frame) {
        // The record, not the frame, is the configuration.
        side = av1c;
        side_size = static_cast<size_t>(av1c_size);
    }
    // The space reserved in the buffered Tracks is filled in place. The write position is then put
    // back at the end, so that later writes do not land inside the element.
    if (track->codecpriv_size) {
        const int64_t end = nxio_tell(mkv->track.bc);
        nxio_seek(mkv->track.bc, track->codecpriv_offset, SEEK_SET);
        // A record too large for the reserved space keeps its fixed part.
        const int room = static_cast<int>(track->codecpriv_size);
        if (av1c_size > room)
            av1c_size = 4;
        kr_mkv_write_codecpriv_in_space(mkv->track.bc, room, av1c, av1c_size);
        nxio_seek(mkv->track.bc, end, SEEK_SET);
    }
    // Storing the extradata is also what makes the next packets of this track skip this work.
    ret = kr_alloc_extradata(par, static_cast<int>(side_size));
    if (ret < 0)
        return ret;
    memcpy(par->extradata, side, side_size);
    return 0;
}

} // namespace

// Writes the gathered cluster out and marks none as open. cluster_pos is reset before the flush,
// so the cluster counts as closed even when writing it fails.
int kr_mkv_end_cluster(NXFormatContext *s)
{
    auto *mkv = static_cast<KRMatroskaMuxContext *>(s->priv_data);
    if (!mkv->have_video)
        for (unsigned i = 0; i < s->nb_streams; i++)
            mkv->tracks[i].has_cue = 0;
    mkv->cluster_pos = -1;
    const int ret = kr_mkv_flush_level1(s->pb, &mkv->cluster_bc, mkv, MATROSKA_ID_CLUSTER, 0, 1, 0);
    if (ret < 0)
        return ret;
    nxio_write_marker(s->pb, NX_NOPTS_VALUE, NXIO_DATA_MARKER_FLUSH_POINT);
    return 0;
}

// Writes the audio packet held back by kr_mkv_write_packet, if there is one. It is cleared even on
// failure, so it is not tried again and the slot is free for the next.
int kr_mkv_flush_cached_audio(NXFormatContext *s)
{
    auto *mkv = static_cast<KRMatroskaMuxContext *>(s->priv_data);
    if (!mkv->cur_audio_pkt || mkv->cur_audio_pkt->size <= 0)
        return 0;
    const int ret = check_new_cluster(s, mkv->cur_audio_pkt);
    nx_packet_clear(mkv->cur_audio_pkt);
    return ret;
}

// Takes one packet through a fixed order: configuration, the decision to cut the cluster, the
// output marker, the held audio, then the packet itself. A null packet closes the open cluster and
// returns 1; it does not write held audio.
int kr_mkv_write_packet(NXFormatContext *s, NXPacket *pkt)
{
    auto *mkv = static_cast<KRMatroskaMuxContext *>(s->priv_data);
    NXIOContext *pb = s->pb;

    if (!pkt) {
        if (mkv->cluster_pos != -1) {
            const int ret = kr_mkv_end_cluster(s);
            if (ret < 0)
                return ret;
            nx_log(s, NX_LOG_DEBUG, "Flushing cluster at offset %" PRIu64 " bytes\n",
                   static_cast<uint64_t>(nxio_tell(pb)));
        }
        return 1;
    }

    int ret = handle_new_extradata(s, mkv, pkt);
    if (ret < 0)
        return ret;

    const NXStream *st = s->streams[pkt->stream_index];
    const NXMediaType codec_type = st->codecpar->codec_type;
    const KRMkvTrack *track = &mkv->tracks[pkt->stream_index];
    const bool keyframe = pkt->flags & NX_PKT_FLAG_KEY;

    if (mkv->cluster_pos != -1) {
        const int64_t ts = track->write_dts ? pkt->dts : pkt->pts;
        // A missing timestamp counts as no distance here, so it does not cut the cluster;
        // check_new_cluster is what rejects the packet.
        const int64_t rel = ts == NX_NOPTS_VALUE ? 0 : ts + track->ts_offset - mkv->cluster_pts;
        const int64_t size = nxio_tell(mkv->cluster_bc);
        bool start_new;
        if (mkv->is_dash) {
            start_new = codec_type == NXMEDIA_TYPE_VIDEO
                            ? keyframe
                            : codec_type == NXMEDIA_TYPE_AUDIO && rel > mkv->cluster_time_limit;
        } else {
            // A video keyframe starts a cluster only once the current one holds more than 4096
            // bytes: at 3000 it joins, at 5000 it cuts. The held audio is not yet in this size, so
            // a cluster can end somewhat above its limit.
            start_new = size > mkv->cluster_size_limit || rel > mkv->cluster_time_limit ||
                        (codec_type == NXMEDIA_TYPE_VIDEO && keyframe && size > 4096);
        }
        if (start_new) {
            // Must come before the held audio is flushed. With audio held at 990 and a video
            // keyframe at 1000, the old cluster ends, the audio opens the new one at 990 and the
            // keyframe follows at +10.
            ret = kr_mkv_end_cluster(s);
            if (ret < 0)
                return ret;
        }
    }

    if (mkv->cluster_pos == -1)
        nxio_write_marker(pb,
                          pkt->dts == NX_NOPTS_VALUE
                              ? NX_NOPTS_VALUE
                              : nx_rescale_q(pkt->dts, st->time_base, NXRational{1, 1000000}),
                          keyframe && (mkv->have_video ? codec_type == NXMEDIA_TYPE_VIDEO : true)
                              ? NXIO_DATA_MARKER_SYNC_POINT
                              : NXIO_DATA_MARKER_BOUNDARY_POINT);

    ret = kr_mkv_flush_cached_audio(s);
    if (ret < 0) {
        nx_log(s, NX_LOG_ERROR, "Could not write cached audio packet ret:%d\n", ret);
        return ret;
    }

    // Audio waits one packet, so that it lands in the cluster a following
    // video keyframe opens.
    if (codec_type != NXMEDIA_TYPE_AUDIO)
        return check_new_cluster(s, pkt);
    // The flush above emptied the slot, so the new reference replaces no unwritten packet. Empty
    // audio packets are dropped.
    if (pkt->size > 0)
        return nx_packet_ref(mkv->cur_audio_pkt, pkt);
    return 0;
}

int kr_mkv_reformat_av1(NXIOContext *pb, const NXPacket *pkt, int *size)
{
    const int ret = kr_av1_filter_obus_write(pb, pkt->data, pkt->size);
    if (ret < 0)
        return ret;
    *size = ret;
    return 0;
}

// Lays out a cue as identifier, newline, settings, newline, text. With a null pb it only reports
// the size, which must equal the bytes a real write produces.
int kr_mkv_reformat_webvtt(NXIOContext *pb, const NXPacket *pkt, int *size)
{
    size_t id_size = 0, settings_size = 0;
    const uint8_t *id = nx_packet_side_data_get(pkt, NX_PKT_DATA_WEBVTT_IDENTIFIER, &id_size);
    const uint8_t *settings =
        nx_packet_side_data_get(pkt, NX_PKT_DATA_WEBVTT_SETTINGS, &settings_size);
    if (!id)
        id_size = 0;
    if (!settings)
        settings_size = 0;
    // Both newlines count even when identifier and settings are absent: a one-byte identifier, no
    // settings and five bytes of text make 8. The sum is 64 bits wide so that it can be checked
    // before it is narrowed to int.
    const uint64_t total = static_cast<uint64_t>(id_size) + settings_size + 2 +
                           static_cast<uint64_t>(pkt->size);
    if (total > INT_MAX)
        return NXERROR(ERANGE);
    if (pb) {
        nxio_write(pb, id, static_cast<int>(id_size));
        nxio_w8(pb, '\n');
        nxio_write(pb, settings, static_cast<int>(settings_size));
        nxio_w8(pb, '\n');
        nxio_write(pb, pkt->data, pkt->size);
    }
    *size = static_cast<int>(total);
    return 0;
}

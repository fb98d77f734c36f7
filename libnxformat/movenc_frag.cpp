// MP4 / QuickTime muxer: fragmented output. Samples wait in memory buffers
// until a fragment is cut; a flush then writes "moof" and "mdat" (with
// optional "sidx" and "prft" in front), and the trailer adds "mfra".
#include <cinttypes>
#include <climits>
#include <cstring>

#include "libnxcodec/codec_par.h"
#include "libnxformat/movenc.h"
#include "libnxformat/movenc_boxes.h"
#include "libnxformat/mux.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/table_mem.h"

namespace {

// Sample flags of a fragment entry: depends on no other, or on others and
// not a sync sample.
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kNonSyncSampleFlags = 0x01010000;

// These bits tell a reader which optional fields follow in "tfhd". write_tfhd must emit the fields
// in ascending order of their bits.
constexpr uint32_t kTfhdBaseDataOffset = 0x000001;
constexpr uint32_t kTfhdSampleDescription = 0x000002;
constexpr uint32_t kTfhdDefaults = 0x000038; // duration, size and flags
constexpr uint32_t kTfhdBaseIsMoof = 0x020000;

// Field bits of "trun". The first two announce fields written once per run; the rest announce a
// value for each sample, written in ascending bit order.
constexpr uint32_t kTrunDataOffset = 0x001;
constexpr uint32_t kTrunFirstSampleFlags = 0x004;
constexpr uint32_t kTrunDuration = 0x100;
constexpr uint32_t kTrunSize = 0x200;
constexpr uint32_t kTrunFlags = 0x400;
constexpr uint32_t kTrunCts = 0x800;

constexpr int kFragInfoGrowth = 64;

// Microseconds between the NTP epoch (1900) and the Unix epoch.
constexpr int64_t kNtpOffsetUs = INT64_C(2208988800000000);

// A "sidx" box: 40 bytes of header and fields plus 12 per reference.
constexpr int kSidxHeaderSize = 40;
constexpr int kSidxReferenceSize = 12;

KRMovMuxContext *mov_of(NXFormatContext *s)
{
    return static_cast<KRMovMuxContext *>(s->priv_data);
}

uint32_t entry_flags(const KRMovSample &e)
{
    return (e.flags & KR_MOV_SYNC_SAMPLE) ? kSyncSampleFlags : kNonSyncSampleFlags;
}

// Tracks without codec parameters count as not being video.
bool is_video(const KRMovMuxTrack *trk)
{
    return trk->par && trk->par->codec_type == NXMEDIA_TYPE_VIDEO;
}

// A negative selection stands for all tracks; otherwise it is the index of the one track wanted.
bool selected(int selection, int i)
{
    return selection < 0 || selection == i;
}

// Bytes held by a dynamic buffer; 0 for one that was never opened.
int dyn_size(NXIOContext *buf)
{
    if (!buf)
        return 0;
    uint8_t *data = nullptr;
    return nxio_get_dyn_buf(buf, &data);
}

// Copies a dynamic buffer's bytes to pb and empties the buffer.
void drain_dyn_buf(NXIOContext *pb, NXIOContext *buf)
{
    if (!buf)
        return;
    uint8_t *data = nullptr;
    const int size = nxio_get_dyn_buf(buf, &data);
    if (size > 0)
        nxio_write(pb, data, size);
    // The buffer stays open after the reset, so the track's next samples can go into it.
    krio_reset_dyn_buf(buf);
}

// A timescale of 0 gives 0 instead of a division by zero.
int64_t to_microseconds(int64_t ts, uint32_t timescale)
{
    return timescale ? nx_rescale(ts, 1000000, timescale) : 0;
}

// Earliest presentation time of a track's pending fragment and its duration
// up to end_pts; a negative start counts from 0. Input times at the ends of
// their range saturate rather than wrap.
void fragment_span(const KRMovMuxTrack *trk, int64_t *time, int64_t *duration)
{
    *time = nx_sat_add64(trk->samples[0].dts, trk->samples[0].cts);
    // With a start of -512 and an end of 1024 the span is time 0 and duration 1024, not 1536; with
    // a start of 512 the duration is 512.
    if (*time < 0) {
        *time = 0;
        *duration = trk->end_pts;
    } else {
        *duration = nx_sat_sub64(trk->end_pts, *time);
    }
}

// Chooses the fragment's default duration, size and flags and stores them in the track as well.
// kr_mov_write_trun leaves out what equals these defaults, so this has to run before the track's
// runs are written.
void write_tfhd(NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *trk, int64_t moof_offset)
{
    uint32_t flags = kTfhdBaseDataOffset | kTfhdDefaults;
    if (mov->movflags & KR_MOV_FLAG_OMIT_TFHD_OFFSET)
        flags &= ~kTfhdBaseDataOffset;
    // A base at the movie fragment replaces the explicit offset, so the two bits are not set
    // together.
    if (mov->movflags & KR_MOV_FLAG_DEFAULT_BASE_MOOF)
        flags = (flags & ~kTfhdBaseDataOffset) | kTfhdBaseIsMoof;
    if (mov->movflags & KR_MOV_FLAG_CMAF)
        flags |= kTfhdSampleDescription;

    const int64_t pos = kr_mov_open_box(pb, "tfhd");
    nxio_wb32(pb, flags); // version 0
    nxio_wb32(pb, static_cast<uint32_t>(trk->track_id));
    if (flags & kTfhdBaseDataOffset)
        nxio_wb64(pb, static_cast<uint64_t>(moof_offset));
    if (flags & kTfhdSampleDescription)
        nxio_wb32(pb, 1);

    trk->default_duration = kr_mov_sample_duration(trk, 0);
    nxio_wb32(pb, static_cast<uint32_t>(trk->default_duration));
    trk->default_size = static_cast<int32_t>(trk->samples[0].size);
    nxio_wb32(pb, static_cast<uint32_t>(trk->default_size));
    // The second sample supplies the default flags because the first is often the lone sync sample
    // of a fragment; a run can override its first sample cheaply. With a single sample there is no
    // second one, and the media type decides.
    if (trk->entry_count < 2)
        trk->default_sample_flags = is_video(trk) ? kNonSyncSampleFlags : kSyncSampleFlags;
    else
        trk->default_sample_flags = entry_flags(trk->samples[1]);
    nxio_wb32(pb, trk->default_sample_flags);
    kr_mov_update_size(pb, pos);
}

void write_tfdt(NXIOContext *pb, const KRMovMuxTrack *trk)
{
    // The 20 bytes are 8 of header, 4 of version and flags and a 64-bit time, which version 1
    // announces.
    nxio_wb32(pb, 20);
    kr_mov_put_tag(pb, "tfdt");
    nxio_w8(pb, 1);
    nxio_wb24(pb, 0);
    // Decode time counts from the track's first dts, so a track that starts at 9000 has 0 here for
    // its first sample.
    nxio_wb64(pb, static_cast<uint64_t>(trk->samples[0].dts - trk->start_dts));
}

void write_traf(NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *trk, int64_t moof_offset,
                int64_t moof_size)
{
    const int64_t pos = kr_mov_open_box(pb, "traf");
    write_tfhd(pb, mov, trk, moof_offset);
    write_tfdt(pb, trk);
    int start = 0;
    for (int i = 1; i < trk->entry_count; i++) {
        const KRMovSample &prev = trk->samples[i - 1];
        // A run describes its data by one offset plus sample sizes, so a gap between samples needs
        // a new run. Samples of 100 bytes at 0 and 100 and a third at 500 give the runs [0, 2) and
        // [2, 3).
        if (prev.pos + prev.size != trk->samples[i].pos) {
            kr_mov_write_trun(pb, mov, trk, moof_size, start, i);
            start = i;
        }
    }
    kr_mov_write_trun(pb, mov, trk, moof_size, start, trk->entry_count);
    // The offset in "saio" is counted from the start of the movie fragment, hence moof_offset as
    // the base.
    if (trk->cenc.aes_ctr)
        kr_cenc_write_aux_info_boxes(&trk->cenc, pb, moof_offset);
    kr_mov_update_size(pb, pos);
}

// Size of the movie-fragment box for the selection, measured in a null
// buffer; negative on error.
int measure_moof(KRMovMuxContext *mov, int selection)
{
    NXIOContext *nb = nullptr;
    const int ret = krio_open_null_buf(&nb);
    if (ret < 0)
        return ret;
    // The size is not known yet, so 0 is passed. It enters only the data offsets of the runs,
    // which take 32 bits whatever their value, and so does not alter the measured length.
    kr_mov_write_moof(nb, mov, selection, 0);
    return krio_close_null_buf(nb);
}

void write_prft(NXIOContext *pb, KRMovMuxContext *mov)
{
    NXFormatContext *s = mov->fc;
    // The reference time is always taken from track 0, whose first pending sample must exist and
    // have a pts; otherwise the box is left out with a warning.
    KRMovMuxTrack *first = &mov->tracks[0];
    if (!first->entry_count) {
        nx_log(s, NX_LOG_WARNING, "Unable to write PRFT, no entries in the track\n");
        return;
    }
    const KRMovSample &e = first->samples[0];
    if (e.pts == NX_NOPTS_VALUE) {
        nx_log(s, NX_LOG_WARNING, "Unable to write PRFT, first PTS is invalid\n");
        return;
    }
    int64_t ntp_us;
    uint32_t flags = 24;
    if (mov->write_prft == 1) {
        if (e.prft_flags) {
            // A wall clock that came with the sample is cut to whole milliseconds, 1234567
            // becoming 1234000, before it is moved to the NTP epoch.
            ntp_us = e.prft_wallclock / 1000 * 1000 + kNtpOffsetUs;
            flags = static_cast<uint32_t>(e.prft_flags);
        } else {
            ntp_us = kr_ntp_time();
        }
    } else if (mov->write_prft == 2) {
        const NXRational tb = first->st ? first->st->time_base : NXRational{1, 1000000};
        // In this mode the pts itself is taken as time since the Unix epoch. A track without a
        // stream has its pts read as microseconds.
        ntp_us = nx_rescale_q(e.pts, tb, nx_get_time_base_q()) + kNtpOffsetUs;
    } else {
        nx_log(s, NX_LOG_ERROR, "Unsupported PRFT box configuration: %d\n", mov->write_prft);
        return;
    }
    const int64_t pos = kr_mov_open_box(pb, "prft");
    // Version 1 makes the media time at the end of the box 64 bits wide.
    nxio_w8(pb, 1);
    nxio_wb24(pb, flags);
    nxio_wb32(pb, static_cast<uint32_t>(first->track_id));
    nxio_wb64(pb, kr_ntp_time_format(static_cast<uint64_t>(ntp_us)));
    nxio_wb64(pb, static_cast<uint64_t>(e.pts));
    kr_mov_update_size(pb, pos);
}

// Room for one more fragment-index entry.
int reserve_frag_info(KRMovMuxTrack *trk)
{
    if (static_cast<uint32_t>(trk->nb_frag_info) < trk->frag_info_capacity)
        return 0;
    // Keeps the enlarged count within the range of the int that holds it.
    if (trk->nb_frag_info > INT32_MAX - kFragInfoGrowth)
        return NXERROR(ENOMEM);
    const size_t n = static_cast<size_t>(trk->nb_frag_info) + kFragInfoGrowth;
    auto *info =
        static_cast<KRMovFragInfo *>(nx_realloc_array(trk->frag_info, n, sizeof(KRMovFragInfo)));
    if (!info)
        return NXERROR(ENOMEM);
    trk->frag_info = info;
    trk->frag_info_capacity = static_cast<uint32_t>(n);
    return 0;
}

// Appends the fragment-index entries of the selected tracks. Room is made
// for all of them first, so that an allocation failure leaves the index as
// it was and the fragment unwritten.
int add_frag_info(NXIOContext *pb, KRMovMuxContext *mov, int selection, int first,
                  int64_t size)
{
    // Without a trailer or a global index nobody needs the full list; only the lookahead window is
    // then kept, and with a lookahead of 0 nothing is recorded at all.
    const bool trimmed = (mov->movflags & KR_MOV_FLAG_SKIP_TRAILER) &&
                         !(mov->movflags & KR_MOV_FLAG_GLOBAL_SIDX);
    if (trimmed && mov->ism_lookahead == 0)
        return 0;
    // The entry stores the size in 32 signed bits, so a larger fragment is refused before the
    // index is touched.
    if (size > INT32_MAX)
        return NXERROR(ERANGE);
    for (int i = first; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        int ret;
        if (selected(selection, i) && trk->entry_count && (ret = reserve_frag_info(trk)) < 0)
            return ret;
    }
    // The entry takes the output position as the start of the fragment. The call therefore has to
    // come right before the movie fragment is written, after any "sidx" or "prft".
    const int64_t offset = nxio_tell(pb);
    for (int i = first; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        if (!selected(selection, i) || !trk->entry_count)
            continue;
        KRMovFragInfo *info = &trk->frag_info[trk->nb_frag_info++];
        info->offset = offset;
        info->size = static_cast<int32_t>(size);
        fragment_span(trk, &info->time, &info->duration);
        info->tfrf_offset = 0;
        // The window holds the newest entry and ism_lookahead older ones. With a lookahead of 2,
        // the fourth entry pushes out the oldest and three remain.
        if (trimmed && trk->nb_frag_info > mov->ism_lookahead + 1) {
            const int drop = trk->nb_frag_info - (mov->ism_lookahead + 1);
            memmove(trk->frag_info, trk->frag_info + drop,
                    sizeof(*trk->frag_info) * static_cast<size_t>(mov->ism_lookahead + 1));
            trk->nb_frag_info = mov->ism_lookahead + 1;
        }
    }
    return 0;
}

// Ends a track's fragment once its data follows the media-data header at
// mdat_pos; hybrid output keeps the entries, as file positions, for the
// movie box written by the trailer. Losing them would leave that movie box
// without these samples, so a failure to keep them is returned.
int finish_fragment_track(KRMovMuxContext *mov, KRMovMuxTrack *trk, int64_t mdat_pos)
{
    int ret = 0;
    if (!trk->entry_count)
        return 0;
    if (mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED) {
        // Turns positions inside the track's data into file positions: with mdat_pos 1000,
        // data_offset 200 and pos 50 the sample lies at 1250. The movie fragment needs the
        // relative values, so it must be written before this.
        for (int i = 0; i < trk->entry_count; i++)
            trk->samples[i].pos += mdat_pos + trk->data_offset;
        // Runs only while nothing has been kept for the track, so that its first kept entries
        // start with these chunk values.
        if (!trk->written_samples) {
            for (int i = 0; i < trk->entry_count; i++) {
                trk->samples[i].chunk_num = 0;
                trk->samples[i].samples_in_chunk = trk->samples[i].entries;
            }
        }
        const size_t n = static_cast<size_t>(trk->written_count) + trk->entry_count;
        ret = nx_table_resize_array(&trk->written_samples, n);
        if (ret >= 0) {
            memcpy(trk->written_samples + trk->written_count, trk->samples,
                   sizeof(KRMovSample) * static_cast<size_t>(trk->entry_count));
            trk->written_count += trk->entry_count;
        }
    }
    // The pending entries go even if keeping them failed; the error reaches the caller through
    // ret. A count of 0 also makes the flush loops skip this track from here on.
    trk->entry_count = 0;
    trk->entries_flushed = 0;
    trk->end_reliable = 0;
    return ret;
}

// The first flush before the movie box is out: writes it, and without
// "delay_moov" the samples gathered so far as a plain media-data box.
int write_first_moov(NXFormatContext *s, int force)
{
    KRMovMuxContext *mov = mov_of(s);
    NXIOContext *pb = s->pb;
    int ret;

    // Unless forced, the movie box waits until each track has a sample or a cover picture to
    // describe. Returning 0 here writes nothing and leaves the samples pending.
    if (!force) {
        for (int i = 0; i < mov->nb_tracks; i++) {
            const KRMovMuxTrack *trk = &mov->tracks[i];
            if (!trk->entry_count && !trk->cover_image)
                return 0;
        }
    }

    const int64_t pos = nxio_tell(pb);
    NXIOContext *nb = nullptr;
    // The movie box is written twice, first into a null buffer to learn its size, because the
    // sample offsets inside it depend on where the data behind it begins.
    if ((ret = krio_open_null_buf(&nb)) < 0)
        return ret;
    ret = kr_mov_write_moov(nb, mov, s);
    const int moov_size = krio_close_null_buf(nb);
    if (ret < 0)
        return ret;
    // Data starts after the movie box and the 8-byte header of "mdat": at position 32 with a movie
    // box of 1000 bytes, that is 1040.
    for (int i = 0; i < mov->nb_tracks; i++)
        mov->tracks[i].data_offset = pos + moov_size + 8;

    nxio_write_marker(pb, NX_NOPTS_VALUE, NXIO_DATA_MARKER_HEADER);
    // With a delayed movie box the file type box is written here, directly in front of it, except
    // in hybrid output.
    if ((mov->movflags & KR_MOV_FLAG_DELAY_MOOV) &&
        !(mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED) && (ret = kr_mov_write_ftyp(pb, s)) < 0)
        return ret;
    if ((ret = kr_mov_write_moov(pb, mov, s)) < 0)
        return ret;

    // A delayed movie box goes out alone. The samples stay in their buffers, and since
    // moov_written is now set, the next flush writes them as a fragment.
    if (mov->movflags & KR_MOV_FLAG_DELAY_MOOV) {
        if (mov->movflags & KR_MOV_FLAG_GLOBAL_SIDX)
            mov->reserved_header_pos = nxio_tell(pb);
        nxio_write_marker(pb, NX_NOPTS_VALUE, NXIO_DATA_MARKER_FLUSH_POINT);
        mov->moov_written = 1;
        return 0;
    }

    const int size = dyn_size(mov->mdat_buf);
    nxio_wb32(pb, static_cast<uint32_t>(size + 8));
    kr_mov_put_tag(pb, "mdat");
    drain_dyn_buf(pb, mov->mdat_buf);
    if (mov->movflags & KR_MOV_FLAG_GLOBAL_SIDX)
        mov->reserved_header_pos = nxio_tell(pb);
    mov->moov_written = 1;
    mov->mdat_size = 0;
    for (int i = 0; i < mov->nb_tracks; i++) {
        // data_offset is already a file position here, set above from the size of the movie box,
        // so the position passed is 0.
        const int err = finish_fragment_track(mov, &mov->tracks[i], 0);
        // Keeps the first error but goes on, so that each track is closed even when one fails.
        ret = ret < 0 ? ret : err;
    }
    nxio_write_marker(pb, NX_NOPTS_VALUE, NXIO_DATA_MARKER_FLUSH_POINT);
    return ret;
}

// Takes the end of the tracks whose next packet waits in the interleaving
// queue from that packet.
void ends_from_queue(NXFormatContext *s, KRMovMuxContext *mov)
{
    for (int i = 0; i < mov->nb_stream_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        // A track that has not started has no end to take.
        if (trk->end_reliable || !trk->st || trk->start_dts == NX_NOPTS_VALUE)
            continue;
        // A subtitle ends where it says: the gap to the next one is not
        // part of it (its own next packet closes the gap).
        if (kr_mov_is_subtitle_text_track(trk) &&
            (!trk->entry_count ||
             kr_mov_track_end_time(trk) > trk->samples[trk->entry_count - 1].dts))
            continue;
        const NXPacket *next = kr_interleaved_peek(s, trk->st->index);
        if (!next)
            continue;
        // The queued packet has not been through the muxer's time offset and dts shift, so both
        // are applied before its time is compared with stored samples.
        int64_t offset = 0;
        kr_get_muxer_ts_offset(s, trk->st->index, &offset);
        int64_t dts = next->dts + offset;
        if (trk->dts_shift != NX_NOPTS_VALUE)
            dts += trk->dts_shift;
        // A next packet that the intake will move, its time out of range
        // from the last sample's, tells nothing of where this one ends.
        int64_t span = 0;
        if (trk->entry_count > 0 &&
            !kr_mov_duration_fits(trk->samples[trk->entry_count - 1].dts, dts))
            continue;
        // A span that does not fit 64 bits is skipped, leaving the track's end as it was.
        if (__builtin_sub_overflow(dts, trk->start_dts, &span))
            continue;
        // With a start at 0 and a next packet of dts 3072 and pts 4096, the track lasts 3072 and
        // ends at 4096. Without a pts the shifted dts serves as the end.
        trk->track_duration = span;
        trk->end_pts = next->pts != NX_NOPTS_VALUE ? next->pts + offset : dts;
    }
}

// A last sample without a duration gets the duration of the one before it.
void estimate_last_durations(NXFormatContext *s, KRMovMuxContext *mov)
{
    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        // Needs two samples, as the estimate comes from the one before the last. It runs after
        // ends_from_queue, so an end known from a waiting packet takes precedence.
        if (trk->entry_count <= 1 || kr_mov_sample_duration(trk, trk->entry_count - 1))
            continue;
        const int32_t d = kr_mov_sample_duration(trk, trk->entry_count - 2);
        // Both ends move together: after durations of 1024, 1024 and 0, the track and its end each
        // grow by 1024.
        trk->track_duration += d;
        trk->end_pts += d;
        if (!mov->missing_duration_warned) {
            nx_log(s, NX_LOG_WARNING,
                   "Estimating the duration of the last packet in a fragment, consider setting "
                   "the duration field in NXPacket instead.\n");
            mov->missing_duration_warned = 1;
        }
    }
}

// Marks the start of a fragment for the output: a sync point when it starts
// with a sync sample of the first video track (or of the first track
// without video).
void mark_fragment(NXIOContext *pb, KRMovMuxContext *mov, const KRMovMuxTrack *first)
{
    // The reference track decides only the marker type; the time comes from first, which must have
    // a pending sample. A video track with nothing pending yields a boundary point.
    const KRMovMuxTrack *ref = first;
    for (int i = 0; i < mov->nb_tracks; i++) {
        if (is_video(&mov->tracks[i])) {
            ref = &mov->tracks[i];
            break;
        }
    }
    int type = NXIO_DATA_MARKER_BOUNDARY_POINT;
    if (ref->entry_count && (ref->samples[0].flags & KR_MOV_SYNC_SAMPLE))
        type = NXIO_DATA_MARKER_SYNC_POINT;
    nxio_write_marker(pb, to_microseconds(first->samples[0].dts, first->timescale), type);
}

} // namespace

// Tells whether the pending fragment should be cut before pkt is added. The elapsed time is in
// microseconds from the first pending sample, and 0 if there is none or the packet belongs to no
// stream track.
int kr_mov_fragment_cut_due(NXFormatContext *s, KRMovMuxTrack *trk, const NXPacket *pkt)
{
    KRMovMuxContext *mov = mov_of(s);
    const int f = mov->movflags;
    int64_t d = 0;
    if (trk->entry_count && pkt->stream_index < mov->nb_stream_tracks)
        d = nx_rescale_q(pkt->dts - trk->samples[0].dts, s->streams[pkt->stream_index]->time_base,
                         nx_get_time_base_q());
    // The minimum duration overrules all the rules below, including those for size and key frames.
    if (d < mov->min_frag_duration)
        return 0;
    if (mov->frag_duration && d >= mov->frag_duration)
        return 1;
    // The packet counts towards the limit: with a limit of 1000 and 900 bytes pending, a packet of
    // 100 causes a cut.
    if (mov->frag_size &&
        mov->mdat_size + static_cast<uint64_t>(pkt->size) >= static_cast<uint64_t>(mov->frag_size))
        return 1;
    const bool keyframe_rule = (f & KR_MOV_FLAG_FRAG_KEYFRAME) && is_video(trk);
    // A key frame cuts only if samples are pending, since a cut in front of the very first one
    // would leave an empty fragment.
    if (keyframe_rule && ((trk->entry_count && (pkt->flags & NX_PKT_FLAG_KEY)) ||
                          (f & KR_MOV_FLAG_FRAG_EVERY_FRAME)))
        return 1;
    return !keyframe_rule && (f & KR_MOV_FLAG_FRAG_EVERY_FRAME);
}

// Appends the track's bytes to the shared media-data buffer and turns its sample positions into
// offsets in that buffer.
int kr_mov_flush_fragment_interleaving(NXFormatContext *s, KRMovMuxTrack *trk)
{
    KRMovMuxContext *mov = mov_of(s);
    if (!trk->mdat_buf)
        return 0;
    int ret;
    if (!mov->mdat_buf && (ret = nxio_open_dyn_buf(&mov->mdat_buf)) < 0)
        return ret;
    // Has to be read before draining: with 4096 bytes already shared, a sample at 100 in the
    // track's buffer ends up at 4196.
    const int64_t base = dyn_size(mov->mdat_buf);
    drain_dyn_buf(mov->mdat_buf, trk->mdat_buf);
    // Starts at entries_flushed because earlier entries were moved by a previous call and would
    // otherwise be shifted twice.
    for (int i = trk->entries_flushed; i < trk->entry_count; i++)
        trk->samples[i].pos += base;
    trk->entries_flushed = trk->entry_count;
    return 0;
}

// Writes the pending samples of all tracks as one fragment, or as one fragment per track with
// separate boxes. Returns 0 when there is nothing to write. Unless forced, the first call may also
// write nothing while a track is still empty.
int kr_mov_flush_fragment(NXFormatContext *s, int force)
{
    KRMovMuxContext *mov = mov_of(s);
    NXIOContext *pb = s->pb;
    int ret;

    if (!(mov->movflags & KR_MOV_FLAG_FRAGMENT))
        return 0;
    if ((ret = kr_mov_write_squashed_packets(s)) < 0)
        return ret;
    // The track ends have to be settled before any box is written or measured, since the durations
    // in the boxes come from them.
    ends_from_queue(s, mov);
    estimate_last_durations(s, mov);
    if (!mov->moov_written)
        return write_first_moov(s, force);

    const bool separate = mov->movflags & KR_MOV_FLAG_SEPARATE_MOOF;
    const bool interleave = mov->frag_interleave != 0;
    int64_t total = 0;
    if (interleave) {
        for (int i = 0; i < mov->nb_tracks; i++) {
            if ((ret = kr_mov_flush_fragment_interleaving(s, &mov->tracks[i])) < 0)
                return ret;
        }
        if (!mov->mdat_buf)
            return 0;
    }

    int first = -1;
    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        // In a shared "mdat" the tracks follow one another, so after a first track of 1000 bytes
        // the second has offset 1000. Separate boxes start at 0 each, and interleaved positions
        // already count from the start of the shared buffer.
        trk->data_offset = separate || interleave ? 0 : total;
        if (!trk->entry_count)
            continue;
        if (first < 0)
            first = i;
        total += dyn_size(trk->mdat_buf);
    }
    if (interleave)
        total = dyn_size(mov->mdat_buf);
    // Without any data nothing is written and entries stay pending.
    if (first < 0 || total == 0)
        return 0;

    mark_fragment(pb, mov, &mov->tracks[first]);
    int kept = 0; // the first failure to keep hybrid entries

    // Without separate boxes the first pass writes all tracks. finish_fragment_track then leaves
    // them without entries, so the remaining passes fall through.
    for (int i = first; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        if (!trk->entry_count)
            continue;
        const int selection = separate ? i : -1;
        const int64_t mdat_size = separate ? dyn_size(trk->mdat_buf) : total;

        nxio_write_marker(pb, NX_NOPTS_VALUE, NXIO_DATA_MARKER_FLUSH_POINT);
        const int moof_size = measure_moof(mov, selection);
        if (moof_size < 0)
            return moof_size;
        // The reference covers the movie fragment, the 8-byte "mdat" header and the data, which
        // are the boxes that follow the index.
        if ((mov->movflags & KR_MOV_FLAG_DASH) &&
            !(mov->movflags & (KR_MOV_FLAG_GLOBAL_SIDX | KR_MOV_FLAG_SKIP_SIDX)))
            kr_mov_write_sidx_list(pb, mov, selection,
                                   static_cast<int>(mdat_size + 8 + moof_size));
        // The reference time belongs to track 0, so with separate boxes it precedes only that
        // track's fragment.
        if ((mov->write_prft == 1 || mov->write_prft == 2) && selected(selection, 0))
            write_prft(pb, mov);
        // A fragment the index cannot list would leave the file's
        // random-access box wrong: refuse it rather than write it unlisted.
        if ((ret = add_frag_info(pb, mov, selection, first, moof_size + mdat_size + 8)) < 0) {
            nx_log(s, NX_LOG_ERROR, "Cannot grow the fragment index\n");
            return ret;
        }
        kr_mov_write_moof(pb, mov, selection, moof_size);
        mov->fragment_index++;
        // The encryption records are needed by both the measuring and the real write of the movie
        // fragment, so they may be dropped only now.
        for (int j = first; j < mov->nb_tracks; j++) {
            if (selected(selection, j))
                kr_cenc_flush(&mov->tracks[j].cenc);
        }

        nxio_wb32(pb, static_cast<uint32_t>(mdat_size + 8));
        kr_mov_put_tag(pb, "mdat");
        const int64_t mdat_pos = nxio_tell(pb);
        // Tracks before i have no entries left or are not selected, so the scan can start at i.
        for (int j = i; j < mov->nb_tracks; j++) {
            KRMovMuxTrack *t = &mov->tracks[j];
            if (!selected(selection, j) || !t->entry_count)
                continue;
            const int err = finish_fragment_track(mov, t, mdat_pos);
            // Remembers the first failure and carries on; stopping here would leave an "mdat"
            // shorter than its header announces.
            kept = kept < 0 ? kept : err;
            if (!interleave) {
                drain_dyn_buf(pb, t->mdat_buf);
            } else if (mov->mdat_buf) {
                // The first track to get here writes the shared buffer for all of them; for the
                // others it is already empty.
                drain_dyn_buf(pb, mov->mdat_buf);
            }
        }
    }

    mov->mdat_size = 0;
    nxio_write_marker(pb, NX_NOPTS_VALUE, NXIO_DATA_MARKER_FLUSH_POINT);
    return kept;
}

// Writes one movie fragment for the selection and returns the output position behind it, not its
// size. moof_size must be the measured size, or 0 while measuring.
int64_t kr_mov_write_moof(NXIOContext *pb, KRMovMuxContext *mov, int selection, int64_t moof_size)
{
    const int64_t pos = kr_mov_open_box(pb, "moof");
    // Reset for each movie fragment, as the first run in it is the one whose data offset is always
    // written out.
    mov->first_trun = 1;

    nxio_wb32(pb, 16);
    kr_mov_put_tag(pb, "mfhd");
    nxio_wb32(pb, 0);
    nxio_wb32(pb, static_cast<uint32_t>(mov->fragment_index));

    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        if (!selected(selection, i) || !trk->entry_count)
            continue;
        if (trk->cenc.aes_ctr && trk->st)
            kr_mov_write_pssh(pb, trk->st);
        write_traf(pb, mov, trk, pos, moof_size);
    }
    kr_mov_update_size(pb, pos);
    return nxio_tell(pb);
}

// Writes the samples from first up to but not including end as one run. A field is listed per
// sample only if at least one sample differs from the defaults that write_tfhd stored in the
// track.
void kr_mov_write_trun(NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *trk,
                       int64_t moof_size, int first, int end)
{
    uint32_t flags = kTrunDataOffset;
    for (int i = first; i < end; i++) {
        if (kr_mov_sample_duration(trk, i) != trk->default_duration)
            flags |= kTrunDuration;
        if (static_cast<int64_t>(trk->samples[i].size) != trk->default_size)
            flags |= kTrunSize;
        // The first sample is left out of this test because a single field can correct its flags.
        // A key frame followed by non-sync samples thus needs 4 bytes instead of 4 per sample.
        if (i > first && entry_flags(trk->samples[i]) != trk->default_sample_flags)
            flags |= kTrunFlags;
    }
    // Skipped when flags are listed per sample, since that list includes the first sample.
    if (!(flags & kTrunFlags) && entry_flags(trk->samples[first]) != trk->default_sample_flags)
        flags |= kTrunFirstSampleFlags;
    if (trk->flags & KR_MOV_TRACK_CTTS)
        flags |= kTrunCts;

    const int64_t pos = kr_mov_open_box(pb, "trun");
    nxio_w8(pb, (mov->movflags & KR_MOV_FLAG_NEGATIVE_CTS_OFFSETS) ? 1 : 0);
    nxio_wb24(pb, flags);
    nxio_wb32(pb, static_cast<uint32_t>(end - first));
    // When "tfhd" has neither an offset nor the movie-fragment base, later runs carry 0 here and
    // follow on from the data before them.
    if ((mov->movflags & KR_MOV_FLAG_OMIT_TFHD_OFFSET) &&
        !(mov->movflags & KR_MOV_FLAG_DEFAULT_BASE_MOOF) && !mov->first_trun)
        nxio_wb32(pb, 0);
    else
        nxio_wb32(pb,
                  static_cast<uint32_t>(trk->data_offset + moof_size + 8 + trk->samples[first].pos));
    if (flags & kTrunFirstSampleFlags)
        nxio_wb32(pb, entry_flags(trk->samples[first]));
    for (int i = first; i < end; i++) {
        if (flags & kTrunDuration)
            nxio_wb32(pb, static_cast<uint32_t>(kr_mov_sample_duration(trk, i)));
        if (flags & kTrunSize)
            nxio_wb32(pb, trk->samples[i].size);
        if (flags & kTrunFlags)
            nxio_wb32(pb, entry_flags(trk->samples[i]));
        if (flags & kTrunCts)
            nxio_wb32(pb, static_cast<uint32_t>(trk->samples[i].cts));
    }
    mov->first_trun = 0;
    kr_mov_update_size(pb, pos);
}

// Writes one index box per selected track. A track with pending samples gets a single reference of
// ref_size bytes; with a ref_size of 0, a track without pending samples gets one reference per
// recorded fragment.
void kr_mov_write_sidx_list(NXIOContext *pb, KRMovMuxContext *mov, int tracks, int ref_size)
{
    // Box sizes follow from the reference counts, so first_offset (which
    // points past the last box of the list) is known before writing.
    auto references = [&](const KRMovMuxTrack *trk) {
        if (trk->entry_count)
            return 1;
        return ref_size == 0 ? trk->nb_frag_info : 0;
    };
    int64_t total = 0;
    for (int i = 0; i < mov->nb_tracks; i++) {
        const int n = references(&mov->tracks[i]);
        if (selected(tracks, i) && n)
            total += kSidxHeaderSize + int64_t{kSidxReferenceSize} * n;
    }

    int64_t written = 0;
    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        const int n = references(trk);
        if (!selected(tracks, i) || !n)
            continue;
        // Counts this box too, so total - written is the distance from its end to the end of the
        // list. Two boxes with one reference each take 52 bytes apiece and store 52 and then 0.
        written += kSidxHeaderSize + int64_t{kSidxReferenceSize} * n;

        int64_t time, duration = 0;
        int sap = 1;
        if (trk->entry_count) {
            fragment_span(trk, &time, &duration);
            sap = (trk->samples[0].flags & KR_MOV_SYNC_SAMPLE) ? 1 : 0;
        } else {
            // Entry 0 exists here, because n is not 0 and without pending samples it equals the
            // number of recorded fragments.
            time = trk->frag_info[0].time;
        }

        const int64_t pos = kr_mov_open_box(pb, "sidx");
        nxio_w8(pb, 1);
        nxio_wb24(pb, 0);
        nxio_wb32(pb, static_cast<uint32_t>(trk->track_id));
        nxio_wb32(pb, trk->timescale);
        nxio_wb64(pb, static_cast<uint64_t>(time));
        nxio_wb64(pb, static_cast<uint64_t>(total - written));
        nxio_wb16(pb, 0);
        nxio_wb16(pb, static_cast<unsigned>(n));
        for (int k = 0; k < n; k++) {
            int64_t size = ref_size;
            if (!trk->entry_count) {
                const KRMovFragInfo &info = trk->frag_info[k];
                if (k >= 2 && info.offset != trk->frag_info[k - 1].offset + trk->frag_info[k - 1].size)
                    nx_log(nullptr, NX_LOG_ERROR,
                           "Non-consecutive fragments, writing incorrect sidx\n");
                size = info.size;
                duration = info.duration;
            }
            // The top bit of this word is the reference type, where 0 means media data, so the
            // size is limited to 31 bits.
            nxio_wb32(pb, static_cast<uint32_t>(size & 0x7FFFFFFF));
            nxio_wb32(pb, static_cast<uint32_t>(duration));
            nxio_wb32(pb, static_cast<uint32_t>(sap) << 31);
        }
        kr_mov_update_size(pb, pos);
    }
}

// Builds the random-access box in memory and then copies it to pb. Returns its size or a negative
// error.
int kr_mov_write_mfra(NXIOContext *pb, KRMovMuxContext *mov)
{
    NXIOContext *dyn = nullptr;
    int ret = nxio_open_dyn_buf(&dyn);
    if (ret < 0)
        return ret;
    nxio_write_marker(pb, NX_NOPTS_VALUE, NXIO_DATA_MARKER_TRAILER);

    const int64_t mfra = kr_mov_open_box(dyn, "mfra");
    // For this output the box stays empty, without tables or the closing "mfro".
    if (!(mov->movflags & KR_MOV_FLAG_ISML)) {
        for (int i = 0; i < mov->nb_tracks; i++) {
            const KRMovMuxTrack *trk = &mov->tracks[i];
            if (trk->nb_frag_info <= 0)
                continue;
            const int64_t pos = kr_mov_open_box(dyn, "tfra");
            // Version 1 gives the time and offset of each entry 64 bits.
            nxio_w8(dyn, 1);
            nxio_wb24(dyn, 0);
            nxio_wb32(dyn, static_cast<uint32_t>(trk->track_id));
            // Zero selects one-byte numbers for the track fragment, run and sample, which is why
            // each entry ends in three single bytes. All are 1, as a fragment is entered at its
            // first sample.
            nxio_wb32(dyn, 0);
            nxio_wb32(dyn, static_cast<uint32_t>(trk->nb_frag_info));
            for (int k = 0; k < trk->nb_frag_info; k++) {
                nxio_wb64(dyn, static_cast<uint64_t>(trk->frag_info[k].time));
                nxio_wb64(dyn, static_cast<uint64_t>(trk->frag_info[k].offset + trk->data_offset));
                nxio_w8(dyn, 1);
                nxio_w8(dyn, 1);
                nxio_w8(dyn, 1);
            }
            kr_mov_update_size(dyn, pos);
        }
        nxio_wb32(dyn, 16);
        kr_mov_put_tag(dyn, "mfro");
        nxio_wb32(dyn, 0);
        // The 4 added bytes are this field itself, so the value equals the finished size of the
        // whole box. With no tables that is 20 + 4 = 24. A reader can use it to find the box from
        // the end of the file.
        nxio_wb32(dyn, static_cast<uint32_t>(nxio_tell(dyn) + 4 - mfra));
    }
    kr_mov_update_size(dyn, mfra);

    uint8_t *data = nullptr;
    // Closing the buffer hands its memory to this function, which has to free it after the copy.
    const int size = nxio_close_dyn_buf(dyn, &data);
    if (size < 0)
        return size;
    nxio_write(pb, data, size);
    nx_free(data);
    return size;
}

// MP4 / QuickTime muxer: packet intake. Packets become entries of their
// track's sample table; chunks are numbered when the movie box is written.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/opus_toc.h"
#include "libnxformat/internal.h"
#include "libnxformat/movenc.h"
#include "libnxformat/movenc_boxes.h"
#include "libnxformat/rawutils.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/table_mem.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/utils.h"

namespace {

constexpr int kSampleGrowth = 1024;

// Scheme of ID3 timed metadata carried in event message boxes.
constexpr char kId3SchemeUri[] = "https://aomedia.org/emsg/ID3";
static_assert(sizeof(kId3SchemeUri) == 29);

KRMovMuxContext *mov_of(NXFormatContext *s)
{
    return static_cast<KRMovMuxContext *>(s->priv_data);
}

KRMovMuxTrack *track_of_stream(NXFormatContext *s, int stream_index)
{
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= s->nb_streams)
        return nullptr;
    return static_cast<KRMovMuxTrack *>(s->streams[stream_index]->priv_data);
}

// Whether a - b fits a signed 32-bit value.
bool diff_fits_int32(int64_t a, int64_t b)
{
    int64_t d;
    return !__builtin_sub_overflow(a, b, &d) && d >= INT32_MIN && d <= INT32_MAX;
}

int write_emsg(NXFormatContext *s, NXPacket *pkt)
{
    const NXStream *st = s->streams[pkt->stream_index];
    NXIOContext *pb = s->pb;
    if (st->time_base.num != 1)
        return NXERROR(EINVAL);
    nxio_write_marker(pb, nx_rescale_q(pkt->pts, st->time_base, nx_get_time_base_q()),
                      NXIO_DATA_MARKER_BOUNDARY_POINT);
    const int64_t pos = nxio_tell(pb);
    nxio_wb32(pb, 0);
    nxio_wl32(pb, KR_MOV_TAG('e', 'm', 's', 'g'));
    nxio_w8(pb, 1);
    nxio_wb24(pb, 0);
    nxio_wb32(pb, static_cast<uint32_t>(st->time_base.den));
    nxio_wb64(pb, static_cast<uint64_t>(pkt->pts));
    nxio_wb32(pb, 0xFFFFFFFF);
    nxio_wb32(pb, 0);
    nxio_write(pb, reinterpret_cast<const uint8_t *>(kId3SchemeUri), sizeof(kId3SchemeUri));
    nxio_w8(pb, 0);
    nxio_write(pb, pkt->data, pkt->size);
    kr_mov_update_size(pb, pos);
    return 0;
}

// Gathers the packets of the IAMF member streams into one temporal unit;
// the unit goes on as a packet of the first member once the last member's
// packet is in. Returns 1 when the packet continues as a sample.
int gather_iamf(NXFormatContext *s, KRMovMuxTrack *trk, NXPacket *pkt)
{
    int ret;
    if (!trk->iamf_buf && (ret = nxio_open_dyn_buf(&trk->iamf_buf)) < 0)
        return ret;
    ret = kr_mov_iamf_write_packet(s, trk, pkt);
    if (ret == NXERROR(EAGAIN))
        return 0;
    if (ret < 0) {
        nx_log(s, NX_LOG_ERROR, "Error assembling an IAMF packet for stream #%d\n",
               trk->st->index);
        return ret;
    }
    if (pkt->stream_index != trk->last_iamf_idx)
        return 0;

    uint8_t *data = nullptr;
    const int size = nxio_close_dyn_buf(trk->iamf_buf, &data);
    trk->iamf_buf = nullptr;
    // The next unit needs the buffer again, also after an empty one.
    if ((ret = nxio_open_dyn_buf(&trk->iamf_buf)) < 0) {
        nx_free(data);
        return ret;
    }
    if (size <= 0) {
        nx_free(data);
        if (pkt->size) {
            nx_log(s, NX_LOG_ERROR, "Unexpected packet from stream #%d\n", pkt->stream_index);
            return NXERROR_INVALIDDATA;
        }
        return 1;
    }
    nx_buffer_unref(&pkt->buf);
    if ((ret = nx_packet_from_data(pkt, data, size)) < 0) {
        nx_free(data);
        return ret;
    }
    pkt->stream_index = trk->first_iamf_idx;
    return 1;
}

// A text sample of no text: it ends the subtitle before it, as the end
// sample this writer adds does.
bool is_subtitle_end_sample(const NXPacket *pkt)
{
    return pkt->size == 2 && !pkt->data[0] && !pkt->data[1];
}

// Links the tracks of timed text, once their streams are bound (at the
// first packet), so that each packet visits them alone.
void link_text_tracks(KRMovMuxContext *mov)
{
    if (mov->text_tracks_linked)
        return;
    mov->text_tracks_linked = 1;
    mov->first_text_track = -1;
    for (int i = mov->nb_tracks - 1; i >= 0; i--) {
        if (!kr_mov_is_subtitle_text_track(&mov->tracks[i]))
            continue;
        mov->tracks[i].next_text_track = mov->first_text_track;
        mov->first_text_track = i;
    }
}

// Whether a track's first sample goes out only in a movie fragment, placed
// by its own decode time, with no movie box's table (the first one, or the
// whole one that hybrid output ends with) nor edit list to place it.
bool placed_by_fragment(const KRMovMuxContext *mov)
{
    const int f = mov->movflags;
    return (f & KR_MOV_FLAG_FRAGMENT) && !(f & KR_MOV_FLAG_HYBRID_FRAGMENTED) &&
           (mov->moov_written || ((f & KR_MOV_FLAG_EMPTY_MOOV) && !mov->use_editlist));
}

// Fragmented output: an end sample that went out in a fragment cannot be
// taken back, so a subtitle's gap is closed only once the track's own next
// packet, at dts, shows there is one. A track's first subtitle needs no
// end before it where a fragment or an edit list places it; in a movie
// box's table without one, an empty sample from 0 holds it at its time.
int end_own_subtitle_before(NXFormatContext *s, KRMovMuxTrack *trk, int64_t dts)
{
    const KRMovMuxContext *mov = mov_of(s);
    if (trk->start_dts == NX_NOPTS_VALUE) {
        if (dts <= 0 || mov->use_editlist || placed_by_fragment(mov))
            return 0;
    } else if (kr_mov_track_end_time(trk) >= dts || trk->last_sample_is_subtitle_end) {
        return 0;
    }
    const int ret = kr_mov_write_subtitle_end(s, trk);
    if (ret < 0)
        return ret;
    trk->last_sample_is_subtitle_end = 1;
    return 0;
}

// Ends, with an empty sample, the open subtitle of every track of timed
// text that a packet of trk at dts has gone past.
int end_subtitles_before(NXFormatContext *s, KRMovMuxTrack *trk, int64_t dts)
{
    KRMovMuxContext *mov = mov_of(s);
    if (mov->movflags & KR_MOV_FLAG_FRAGMENT)
        return kr_mov_is_subtitle_text_track(trk) ? end_own_subtitle_before(s, trk, dts) : 0;
    link_text_tracks(mov);
    for (int i = mov->first_text_track; i >= 0; i = mov->tracks[i].next_text_track) {
        KRMovMuxTrack *t = &mov->tracks[i];
        mov->tracks_visited++;
        if (kr_mov_track_end_time(t) >= dts || (t->entry_count && t->last_sample_is_subtitle_end))
            continue;
        // A track's first subtitle opens it where it starts: there is
        // nothing before it to close. (A fragment cut empties the sample
        // table, not the track.)
        if (t == trk && t->start_dts == NX_NOPTS_VALUE)
            continue;
        const int ret = kr_mov_write_subtitle_end(s, t);
        if (ret < 0)
            return ret;
        t->last_sample_is_subtitle_end = 1;
    }
    return 0;
}

// MOV video: raw rows re-laid to QuickTime's stride, the palette taken from
// the first paletted packet, and grey levels inverted as QuickTime stores
// them.
int write_mov_video(NXFormatContext *s, KRMovMuxTrack *trk, NXPacket *pkt)
{
    const NXCodecParameters *par = trk->par;
    NXPacket *in = pkt;
    int reshuffled = 0, ret = 0;

    if (trk->is_unaligned_qt_rgb) {
        const int bpc = par->bits_per_coded_sample == 15 ? 16 : par->bits_per_coded_sample;
        const int64_t stride = (static_cast<int64_t>(bpc) * par->width + 15) / 16 * 2;
        if (stride > INT_MAX)
            return NXERROR(EINVAL);
        reshuffled = kr_reshuffle_raw_rgb(s, &in, par, static_cast<int>(stride));
        if (reshuffled < 0)
            return reshuffled;
    }
    if (par->format == NX_PIX_FMT_PAL8 && !trk->pal_done) {
        ret = kr_get_packet_palette(s, pkt, reshuffled, trk->palette);
        if (ret < 0)
            goto end;
        if (ret)
            trk->pal_done++;
    } else if (par->codec_id == NX_CODEC_ID_RAWVIDEO &&
               (par->format == NX_PIX_FMT_GRAY || par->format == NX_PIX_FMT_MONOB)) {
        if ((ret = nx_packet_make_writable(in)) < 0)
            goto end;
        for (int i = 0; i < in->size; i++)
            in->data[i] = static_cast<uint8_t>(~in->data[i]);
    }
    ret = kr_mov_write_single_packet(s, in);
end:
    if (in != pkt)
        nx_packet_destroy(&in);
    return ret;
}

// Replaces description idx's configuration with a padded copy of data.
int set_config(KRMovMuxTrack *trk, int idx, const uint8_t *data, size_t size)
{
    if (size > static_cast<size_t>(INT_MAX - NX_INPUT_BUFFER_PADDING_SIZE))
        return NXERROR(EINVAL);
    auto *copy = static_cast<uint8_t *>(nx_mallocz(size + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!copy)
        return NXERROR(ENOMEM);
    if (size)
        memcpy(copy, data, size);
    nx_free(trk->extradata[idx]);
    trk->extradata[idx] = copy;
    trk->extradata_size[idx] = static_cast<int32_t>(size);
    return 0;
}

// Selects the sample description whose configuration equals data, adding
// one when none does.
int select_description(KRMovMuxTrack *trk, const uint8_t *data, size_t size)
{
    for (int i = 0; i < trk->stsd_count; i++) {
        if (static_cast<size_t>(trk->extradata_size[i]) == size &&
            !memcmp(trk->extradata[i], data, size)) {
            trk->stsd_index = i;
            return 0;
        }
    }
    if (trk->stsd_count == INT32_MAX)
        return NXERROR(ENOMEM);
    const size_t n = static_cast<size_t>(trk->stsd_count) + 1;
    auto *ed = static_cast<uint8_t **>(nx_realloc_array(trk->extradata, n, sizeof(uint8_t *)));
    if (!ed)
        return NXERROR(ENOMEM);
    trk->extradata = ed;
    auto *sizes =
        static_cast<int32_t *>(nx_realloc_array(trk->extradata_size, n, sizeof(int32_t)));
    if (!sizes)
        return NXERROR(ENOMEM);
    trk->extradata_size = sizes;
    ed[n - 1] = nullptr;
    sizes[n - 1] = 0;
    const int ret = set_config(trk, static_cast<int>(n - 1), data, size);
    if (ret < 0)
        return ret;
    trk->stsd_count++;
    trk->stsd_index = trk->stsd_count - 1;
    return 0;
}

bool takes_packet_as_config(NXCodecID id)
{
    switch (id) {
    case NX_CODEC_ID_H264:
    case NX_CODEC_ID_HEVC:
    case NX_CODEC_ID_VVC:
    case NX_CODEC_ID_VP9:
    case NX_CODEC_ID_EVC:
    case NX_CODEC_ID_TRUEHD:
    case NX_CODEC_ID_DNXHD:
        return true;
    default:
        return false;
    }
}

int media_samples_in(const KRMovMuxTrack *trk, const NXPacket *pkt)
{
    switch (trk->par->codec_id) {
    case NX_CODEC_ID_ADPCM_MS:
    case NX_CODEC_ID_ADPCM_IMA_WAV:
        return trk->par->frame_size;
    case NX_CODEC_ID_AMR_NB:
        return pkt->size ? 1 : 0;
    default:
        if (trk->sample_size)
            return static_cast<int>(pkt->size / trk->sample_size);
        return 1;
    }
}

int grow_samples(KRMovMuxTrack *trk)
{
    if (static_cast<uint32_t>(trk->entry_count) < trk->samples_capacity)
        return 0;
    if (trk->entry_count > INT32_MAX - kSampleGrowth)
        return NXERROR(ENOMEM);
    // Growing in proportion keeps the copies of a long track linear.
    const size_t n = static_cast<size_t>(trk->entry_count) +
                     NXMIN(NXMAX(kSampleGrowth, trk->entry_count / 2),
                           INT32_MAX - trk->entry_count);
    const int ret = nx_table_resize_array(&trk->samples, n);
    if (ret < 0)
        return ret;
    trk->samples_capacity = static_cast<uint32_t>(n);
    return 0;
}

// The destination of a track's sample data: the output itself, or a
// fragment buffer.
int sample_destination(NXFormatContext *s, KRMovMuxTrack *trk, NXIOContext **pb)
{
    KRMovMuxContext *mov = mov_of(s);
    int ret;
    *pb = s->pb;
    if (!(mov->movflags & KR_MOV_FLAG_FRAGMENT))
        return 0;
    NXIOContext **buf = &trk->mdat_buf;
    if (!mov->moov_written && !(mov->movflags & KR_MOV_FLAG_EMPTY_MOOV)) {
        buf = &mov->mdat_buf;
    } else if (mov->frag_interleave &&
               trk->entry_count - trk->entries_flushed >= mov->frag_interleave) {
        if ((ret = kr_mov_flush_fragment_interleaving(s, trk)) < 0)
            return ret;
    }
    if (!*buf && (ret = nxio_open_dyn_buf(buf)) < 0)
        return ret;
    *pb = *buf;
    return 0;
}

// How long a sample lasts in the sample table. An Opus packet decodes to
// the whole length its TOC byte tells, even when the container states a
// shorter one for the last packet of a stream (its end padding): the
// table keeps the whole frame and the stated end only bounds what the
// track presents (end_pts).
int64_t coded_duration(const KRMovMuxTrack *trk, const NXPacket *pkt)
{
    if (trk->par->codec_id != NX_CODEC_ID_OPUS || trk->iamf || !trk->timescale)
        return pkt->duration;
    const int samples = kr_opus_packet_samples(pkt->data, pkt->size);
    const int64_t whole = nx_rescale(samples, trk->timescale, 48000);
    return whole > pkt->duration ? whole : pkt->duration;
}

// What the track holds past its presented end once this packet is its
// last: the samples an Opus packet's end padding covers (the discard it
// states, exact where the timestamps are rounded, else the part of its
// frame past its stated duration), or the whole packet with those before
// it when it is flagged discard.
int64_t end_discard(const KRMovMuxTrack *trk, const NXPacket *pkt, int64_t duration)
{
    if (trk->par->codec_id != NX_CODEC_ID_OPUS || trk->iamf || !trk->timescale)
        return 0;
    if (pkt->flags & NX_PKT_FLAG_DISCARD)
        return trk->end_discard + duration;
    size_t side_size = 0;
    const uint8_t *side = nx_packet_side_data_get(pkt, NX_PKT_DATA_SKIP_SAMPLES, &side_size);
    if (side && side_size >= 10 && NX_RL32(side + 4))
        return std::min(duration, nx_rescale(NX_RL32(side + 4), trk->timescale, 48000));
    return duration - pkt->duration;
}

} // namespace

int kr_mov_write_subtitle_end(NXFormatContext *s, KRMovMuxTrack *trk)
{
    KRMovMuxContext *mov = mov_of(s);
    NXPacket *end = mov->scratch_packet;
    int ret = nx_packet_new_payload(end, 2);
    if (ret < 0)
        return ret;
    memset(end->data, 0, 2);
    end->duration = 0;
    end->stream_index = trk->st->index;
    end->pts = end->dts = kr_mov_track_end_time(trk);
    ret = kr_mov_write_single_packet(s, end);
    nx_packet_clear(end);
    if (ret >= 0)
        trk->subtitle_end_added = 1;
    return ret;
}

int kr_mov_check_pkt_duration(NXFormatContext *s, KRMovMuxTrack *trk, NXPacket *pkt)
{
    int64_t ref;
    bool check = true;
    if (trk->entry_count > 0 && trk->last_dts_count == trk->entry_count) {
        ref = trk->last_dts;
    } else if (trk->entry_count > 0) {
        ref = trk->samples[trk->entry_count - 1].dts;
        mov_of(s)->step_table_looks++;
    } else if (trk->start_dts != NX_NOPTS_VALUE && !trk->frag_discont) {
        ref = trk->start_dts + trk->track_duration;
    } else {
        ref = pkt->dts;
        check = trk->dts_shift != NX_NOPTS_VALUE;
    }
    if (trk->dts_shift != NX_NOPTS_VALUE)
        ref -= trk->dts_shift;

    if (check && !kr_mov_duration_fits(ref, pkt->dts)) {
        nx_log(s, NX_LOG_WARNING,
               "Packet duration: %" PRId64 " / dts: %" PRId64 " in stream %d is out of range\n",
               static_cast<int64_t>(static_cast<uint64_t>(pkt->dts) - static_cast<uint64_t>(ref)),
               pkt->dts, pkt->stream_index);
        pkt->dts = ref + 1;
        pkt->pts = NX_NOPTS_VALUE;
    }
    if (pkt->duration < 0 || pkt->duration > INT32_MAX) {
        nx_log(s, NX_LOG_ERROR, "Application provided duration: %" PRId64
               " in stream %d is invalid\n", pkt->duration, pkt->stream_index);
        return NXERROR(EINVAL);
    }
    return 0;
}

int kr_mov_write_packet(NXFormatContext *s, NXPacket *pkt)
{
    int ret;

    if (!pkt) {
        ret = kr_mov_flush_fragment(s, 1);
        return ret < 0 ? ret : 1;
    }

    NXStream *st = s->streams[pkt->stream_index];
    if (st->codecpar->codec_id == NX_CODEC_ID_TIMED_ID3)
        return write_emsg(s, pkt);

    KRMovMuxTrack *trk = static_cast<KRMovMuxTrack *>(st->priv_data);
    if (!trk)
        return NXERROR(EINVAL);

    if (trk->iamf) {
        ret = gather_iamf(s, trk, pkt);
        if (ret <= 0)
            return ret;
    }

    if (trk->cover_image) {
        if (st->nb_frames == 0) {
            const KRMovMuxContext *mov = static_cast<const KRMovMuxContext *>(s->priv_data);
            // A fragmented file took the picture the stream stated for its
            // header; once that is written, there is no room for another.
            if ((mov->movflags & KR_MOV_FLAG_FRAGMENT) && trk->cover_image->size > 0)
                return 0;
            if (mov->moov_written && !(mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED)) {
                nx_log(s, NX_LOG_WARNING,
                       "Stream #%d (attached picture): the fragmented file's header was written "
                       "before the picture came; the picture is left out.\n",
                       pkt->stream_index);
                return 0;
            }
            return kr_mov_take_cover(s, trk, pkt);
        }
        if (st->nb_frames == 1)
            nx_log(s, NX_LOG_WARNING, "Got more than one picture in stream %d, ignoring.\n",
                   pkt->stream_index);
        return 0;
    }

    if (pkt->size) {
        if (kr_mov_is_subtitle_text_track(trk))
            kr_mov_take_back_subtitle_end(s, trk, pkt->dts);
        if ((ret = end_subtitles_before(s, trk, pkt->dts)) < 0)
            return ret;
    }

    if (trk->squash_fragment_samples) {
        if (pkt->pts == NX_NOPTS_VALUE) {
            nx_log(s, NX_LOG_ERROR, "Packets without a valid presentation timestamp are not "
                                    "supported with packet squashing!\n");
            return NXERROR(EINVAL);
        }
        ret = kr_packet_list_put(&trk->squashed_packets, pkt, nullptr, 0);
        return ret < 0 ? ret : 0;
    }

    if (trk->mode == KR_MOV_MODE_MOV && trk->par->codec_type == NXMEDIA_TYPE_VIDEO)
        return write_mov_video(s, trk, pkt);
    return kr_mov_write_single_packet(s, pkt);
}

int64_t kr_mov_track_end_time(const KRMovMuxTrack *trk)
{
    return (trk->start_dts == NX_NOPTS_VALUE ? 0 : trk->start_dts) + trk->track_duration;
}

void kr_mov_take_back_subtitle_end(NXFormatContext *s, KRMovMuxTrack *trk, int64_t dts)
{
    // Samples written are only taken back while the sample table is whole
    // (a fragment may have gone out with the end in it) and nothing else
    // counted them (encryption keeps a record per sample). The end's two
    // bytes stay in the media data, unreferenced.
    const KRMovMuxContext *mov = mov_of(s);
    if (!trk->subtitle_end_added || !trk->entry_count ||
        (mov->movflags & KR_MOV_FLAG_FRAGMENT) || mov->encryption_scheme_id)
        return;
    const KRMovSample &end = trk->samples[trk->entry_count - 1];
    const bool alone = trk->entry_count == 1;
    // An end at the time the next sample starts closes no gap; an end
    // before any subtitle closes none either, nor one after the last
    // subtitle, which states its own length (dts INT64_MAX: none comes).
    if (!alone && end.dts != dts && dts != INT64_MAX)
        return;
    trk->entry_count--;
    trk->media_sample_count -= end.entries;
    trk->subtitle_end_added = 0;
    trk->last_sample_is_subtitle_end = 0;
    if (alone) {
        trk->start_dts = NX_NOPTS_VALUE;
        trk->start_cts = NX_NOPTS_VALUE;
        trk->end_pts = NX_NOPTS_VALUE;
        trk->track_duration = 0;
    }
}

int kr_mov_write_single_packet(NXFormatContext *s, NXPacket *pkt)
{
    KRMovMuxContext *mov = mov_of(s);
    KRMovMuxTrack *trk = track_of_stream(s, pkt->stream_index);
    if (!trk)
        return NXERROR(EINVAL);
    int ret = kr_mov_check_pkt_duration(s, trk, pkt);
    if (ret < 0)
        return ret;

    if (mov->movflags & KR_MOV_FLAG_FRAG_DISCONT) {
        for (int i = 0; i < mov->nb_stream_tracks; i++)
            mov->tracks[i].frag_discont = 1;
        mov->movflags &= ~KR_MOV_FLAG_FRAG_DISCONT;
    }

    if (mov->movflags & KR_MOV_FLAG_NEGATIVE_CTS_OFFSETS) {
        if (trk->dts_shift == NX_NOPTS_VALUE) {
            // Without a pts on the first packet there is nothing to shift by.
            int64_t shift = 0;
            if (pkt->pts != NX_NOPTS_VALUE && __builtin_sub_overflow(pkt->pts, pkt->dts, &shift))
                shift = 0;
            trk->dts_shift = shift;
        }
        pkt->dts += trk->dts_shift;
    }

    switch (trk->par->codec_id) {
    case NX_CODEC_ID_AV1:
    case NX_CODEC_ID_AAC:
    case NX_CODEC_ID_FLAC:
    case NX_CODEC_ID_MP4ALS: {
        size_t side_size = 0;
        const uint8_t *side =
            nx_packet_side_data_get(pkt, NX_PKT_DATA_NEW_EXTRADATA, &side_size);
        if (side && side_size && (!pkt->size || !trk->extradata_size[trk->stsd_index])) {
            if ((ret = set_config(trk, trk->stsd_index, side, side_size)) < 0)
                return ret;
        }
        break;
    }
    default:
        break;
    }

    if (!pkt->size) {
        if (trk->start_dts == NX_NOPTS_VALUE && trk->frag_discont) {
            trk->start_dts = pkt->dts;
            trk->start_cts = pkt->pts != NX_NOPTS_VALUE ? pkt->pts - pkt->dts : 0;
        }
        return 0;
    }

    if ((mov->movflags & KR_MOV_FLAG_FRAGMENT) && kr_mov_fragment_cut_due(s, trk, pkt)) {
        // The track ends where this packet starts. One with nothing in the
        // fragment keeps its end as it is: the packet in the queue comes
        // after this one, not after the track's last sample.
        const bool empty = !trk->entry_count;
        if (!empty) {
            trk->track_duration = pkt->dts - trk->start_dts;
            trk->end_pts = pkt->pts != NX_NOPTS_VALUE ? pkt->pts : pkt->dts;
        }
        trk->end_reliable = 1;
        const int had_moov = mov->moov_written;
        ret = kr_mov_flush_fragment(s, 0);
        if (!had_moov && ret >= 0 && (mov->movflags & KR_MOV_FLAG_DELAY_MOOV))
            ret = kr_mov_flush_fragment(s, 0);
        if (empty)
            trk->end_reliable = 0;
        // A fragment that could not be written is the output's failure.
        if (ret < 0) {
            nx_log(s, NX_LOG_ERROR, "Writing a fragment failed: %s\n", nx_err2str(ret));
            return ret;
        }
    }

    return kr_mov_write_packet_internal(s, trk, pkt);
}

int kr_mov_write_packet_internal(NXFormatContext *s, KRMovMuxTrack *trk, NXPacket *pkt)
{
    KRMovMuxContext *mov = mov_of(s);
    NXCodecParameters *par = trk->par;
    int ret = kr_mov_check_pkt_duration(s, trk, pkt);
    if (ret < 0)
        return ret;
    if (pkt->pts != NX_NOPTS_VALUE && !diff_fits_int32(pkt->pts, pkt->dts)) {
        // A damaged timestamp, not a missing feature: say so.
        nx_log(s, NX_LOG_WARNING, "pts/dts pair unsupported\n");
        return NXERROR_INVALIDDATA;
    }

    NXIOContext *pb;
    if ((ret = sample_destination(s, trk, &pb)) < 0)
        return ret;

    const int samples_in_packet = media_samples_in(trk, pkt);
    if (samples_in_packet <= 0) {
        nx_log(s, NX_LOG_ERROR, "fatal error, input packet contains no samples\n");
        return NXERROR_PATCHWELCOME;
    }

    // Whether anything could give the first description is asked first: a
    // track with nothing to give (raw audio) never reads what it holds.
    const bool config_in_par = par->extradata_size && par->codec_id != NX_CODEC_ID_DNXHD;
    if ((config_in_par || takes_packet_as_config(par->codec_id)) && !trk->extradata_size[0] &&
        !kr_mov_is_avc_intra_tag(trk->tag)) {
        if (config_in_par)
            ret = set_config(trk, 0, par->extradata, static_cast<size_t>(par->extradata_size));
        else
            ret = set_config(trk, 0, pkt->data, static_cast<size_t>(pkt->size));
        if (ret < 0)
            return ret;
    }

    if (pkt->size) {
        size_t side_size = 0;
        const uint8_t *side =
            nx_packet_side_data_get(pkt, NX_PKT_DATA_NEW_EXTRADATA, &side_size);
        if (side && side_size && (ret = select_description(trk, side, side_size)) < 0)
            return ret;
    }

    // Room for the entry first, so that no payload is written without one.
    if ((ret = grow_samples(trk)) < 0)
        return ret;

    const int size = kr_mov_write_payload(s, trk, pb, pkt);
    if (size < 0)
        return size;
    if (size == KR_MOV_PAYLOAD_HELD)
        return 0;

    KRMovSample *e = &trk->samples[trk->entry_count];
    *e = {};
    e->pos = nxio_tell(pb) - size;
    e->size = static_cast<uint32_t>(size);
    e->stsd_index = trk->stsd_index;
    e->samples_in_chunk = e->entries = samples_in_packet;
    e->dts = pkt->dts;

    // Timestamps.
    const int64_t dts = pkt->dts;
    int64_t pts = pkt->pts;
    // The first sample of a track, or one that follows a discontinuity.
    auto start_track = [&]() {
        trk->start_dts = dts;
        if (trk->frag_discont) {
            if (mov->use_editlist)
                trk->start_dts = dts - (pts != NX_NOPTS_VALUE ? pts : dts);
            else
                trk->start_dts = 0;
            trk->frag_discont = 0;
        } else if (dts && mov->moov_written) {
            nx_log(s, NX_LOG_WARNING,
                   "Track %d starts with a nonzero dts %" PRId64
                   ", while the moov already has been written. Set the delay_moov flag to "
                   "handle this case.\n",
                   pkt->stream_index, dts);
        }
    };
    if (trk->entry_count == 0) {
        if (trk->start_dts == NX_NOPTS_VALUE) {
            if (dts > 0 && !trk->frag_discont && kr_mov_is_subtitle_text_track(trk) &&
                placed_by_fragment(mov)) {
                // A subtitle keeps its time on the track that starts at 0:
                // the fragment's decode time places it there.
                trk->start_dts = 0;
            } else if (!mov->use_editlist && s->avoid_negative_ts == NXFMT_AVOID_NEG_TS_MAKE_ZERO) {
                trk->start_dts = 0;
                e->dts = 0;
            } else {
                start_track();
            }
        } else if (!(trk->squash_fragment_samples && par->codec_id == NX_CODEC_ID_TTML)) {
            if (trk->frag_discont) {
                trk->end_pts = NX_NOPTS_VALUE;
                trk->frag_discont = 0;
            } else {
                // The fragment continues the previous one without a gap.
                e->dts = trk->start_dts + trk->track_duration;
                if ((mov->movflags & KR_MOV_FLAG_DASH) &&
                    !(mov->movflags & (KR_MOV_FLAG_GLOBAL_SIDX | KR_MOV_FLAG_SKIP_SIDX)))
                    pts = pkt->pts = trk->end_pts + dts - e->dts;
            }
        }
    } else if (trk->start_dts == NX_NOPTS_VALUE) {
        start_track();
    }

    trk->last_sample_is_subtitle_end =
        kr_mov_is_subtitle_text_track(trk) && is_subtitle_end_sample(pkt);
    trk->subtitle_end_added = 0;
    // The track ends where the packet does; a sample moved (to zero, or
    // onto the previous fragment's end) farther than a duration can reach
    // ends after its own duration instead.
    const int64_t duration = coded_duration(trk, pkt);
    trk->end_discard = end_discard(trk, pkt, duration);
    int64_t sample_end = 0;
    if (__builtin_add_overflow(dts, duration, &sample_end) ||
        !kr_mov_duration_fits(e->dts, sample_end))
        sample_end = e->dts + duration;
    trk->track_duration = sample_end - trk->start_dts;
    if (pts == NX_NOPTS_VALUE) {
        nx_log(s, NX_LOG_WARNING, "pts has no value\n");
        pts = pkt->pts = dts;
    }
    if (pts != dts)
        trk->flags |= KR_MOV_TRACK_CTTS;
    e->pts = pts;
    e->cts = static_cast<int32_t>(pts - dts);
    // The track starts at its earliest presentation time: a leading sample
    // lowers start_cts only when it is shown before the current start.
    // Comparing bare offsets of samples at different dts (B-frames) would
    // move the start earlier than any picture and make the track longer
    // than its samples.
    if (trk->start_cts == NX_NOPTS_VALUE)
        trk->start_cts = e->cts;
    else if (dts <= 0 && e->dts + e->cts < trk->start_dts + trk->start_cts)
        trk->start_cts = e->dts + e->cts - trk->start_dts;
    // A sample kept only to be decoded (a copy cut past its end) is not
    // presented, so it does not lengthen the track.
    const int64_t end = e->dts + e->cts + pkt->duration;
    if (!(pkt->flags & NX_PKT_FLAG_DISCARD) && (trk->end_pts == NX_NOPTS_VALUE || end > trk->end_pts))
        trk->end_pts = end;

    // Flags.
    switch (par->codec_id) {
    case NX_CODEC_ID_VC1:
        kr_mov_vc1_sample_flags(trk, pkt);
        break;
    case NX_CODEC_ID_TRUEHD:
        kr_mov_truehd_sample_flags(trk, pkt);
        break;
    default:
        if (!(pkt->flags & NX_PKT_FLAG_KEY))
            break;
        if (trk->mode == KR_MOV_MODE_MOV && par->codec_id == NX_CODEC_ID_MPEG2VIDEO &&
            trk->entry_count) {
            kr_mov_mpeg2_sample_flags(trk, pkt);
        } else {
            e->flags |= KR_MOV_SYNC_SAMPLE;
            trk->has_keyframes++;
        }
        break;
    }
    if (pkt->flags & NX_PKT_FLAG_DISPOSABLE) {
        e->flags |= KR_MOV_DISPOSABLE_SAMPLE;
        trk->has_disposable++;
    }

    size_t prft_size = 0;
    const uint8_t *prft = nx_packet_side_data_get(pkt, NX_PKT_DATA_PRFT, &prft_size);
    if (prft && prft_size == sizeof(NXProducerReferenceTime)) {
        NXProducerReferenceTime ref;
        memcpy(&ref, prft, sizeof(ref));
        e->prft_wallclock = ref.wallclock;
        e->prft_flags = ref.flags;
    }

    trk->media_sample_count += samples_in_packet;
    trk->entry_count++;
    trk->last_dts = e->dts;
    trk->last_dts_count = trk->entry_count;
    mov->mdat_size += static_cast<uint64_t>(size);
    return 0;
}

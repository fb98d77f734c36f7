// MP4 / QuickTime muxer: the movie box with its header, object descriptor,
// track boxes (header, edit list, reference, media header, handler, media
// information), movie-extends box and protection-system boxes.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/movenc_boxes.h"
#include "libnxutil/dict.h"
#include "libnxutil/encryption_info.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/utils.h"

namespace {

// Longest length a version 0 box carries here: 0x7FFFFFFF is already one too many and moves the
// box to version 1 with 64-bit time fields. The movie, track, media and edit list boxes each
// compare their own lengths against it.
constexpr int64_t max_32bit_duration = 0x7FFFFFFE;

bool is_closed_caption(const KRMovMuxTrack *track)
{
    // Tests the tag chosen for the output track, not the codec tag in its parameters.
    return kr_mov_tag_is(track->tag, "c608") || kr_mov_tag_is(track->tag, "c708");
}

void write_matrix(NXIOContext *pb, const int32_t m[9])
{
    // Emits 36 big-endian bytes. The movie and track headers state their sizes as constants that
    // count on exactly this many.
    for (int i = 0; i < 9; i++)
        nxio_wb32(pb, static_cast<uint32_t>(m[i]));
}

// The first two columns are 16.16 fixed point, where 0x00010000 is 1.0. The last column is 2.30,
// so its 1.0 is 0x40000000.
constexpr int32_t identity_matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Writes a 32- or 64-bit field by the box version.
void write_time(NXIOContext *pb, int version, int64_t v)
{
    // Callers must count 8 or 4 bytes for the field in the size they state. A value of -1 comes
    // out as all ones at either width, which the empty edit in kr_mov_write_edts relies on.
    if (version)
        nxio_wb64(pb, static_cast<uint64_t>(v));
    else
        nxio_wb32(pb, static_cast<uint32_t>(v));
}

// The Opus pre-skip that the track's OpusHead states, in the track's time
// scale; 0 for any other track. MP4 applies it through the edit list.
int64_t opus_pre_skip(const KRMovMuxTrack *track)
{
    // The time scale is a factor in the rescale below and a divisor in the callers' conversions,
    // so a track without one counts as having no pre-skip.
    if (track->par->codec_id != NX_CODEC_ID_OPUS || track->iamf || !track->timescale)
        return 0;
    const uint8_t *e = kr_mov_cur_extradata(track);
    // 19 bytes is the smallest complete OpusHead; anything shorter is not read.
    if (kr_mov_cur_extradata_size(track) < 19)
        return 0;
    // The pre-skip is a little-endian 16-bit count at offset 10, in 48 kHz samples whatever the
    // input rate was. A value of 312 stays 312 at a time scale of 48000 and becomes 156 at 24000.
    return nx_rescale(NX_RL16(e + 10), track->timescale, 48000);
}

// An Opus track that begins with its stream's first packet, which starts
// before 0 by the pre-skip (give or take the millisecond a Matroska
// timestamp rounds to): its edit starts after the pre-skip (the media
// time Opus in MP4 calls for) and ends where its end padding starts, so
// the output presents what its input did. A track that starts further
// back (a copy from a seek) starts its edit at time 0 like any other.
bool edit_skips_opus_pre_skip(const KRMovMuxContext *mov, const KRMovMuxTrack *track)
{
    const int64_t pre_skip = opus_pre_skip(track);
    // The edit list setting is compared with exactly 1, here and in the other places that depend
    // on it, so that headers and edits take the same branch.
    if (mov->use_editlist != 1 || pre_skip <= 0)
        return false;
    const int64_t start = kr_mov_get_pts_range(mov, track).start;
    // One millisecond in track units, rounded up so that a coarse time scale still allows a
    // difference of one unit.
    const int64_t rounding = nx_rescale_rnd(1, track->timescale, 1000, NX_ROUND_UP);
    // With a time scale of 48000 and a pre-skip of 312, a start of -336 (-7 ms) is 24 away and
    // within the 48 allowed. A start of -960 is 648 away and is treated as a seeked copy.
    return start < 0 && std::abs(start + pre_skip) <= rounding;
}

// How long an Opus track whose edit skips its pre-skip presents, in the
// track's time scale: its samples less the pre-skip and the end padding
// its last packet states. Counted in samples, this stays exact where the
// input's timestamps were rounded (Matroska's milliseconds).
int64_t opus_presented_length(const KRMovMuxTrack *track)
{
    // For 51 packets of 960 samples with a pre-skip of 312 and an end padding of 648: 48960 - 312
    // - 648 = 48000, one second exactly. The result can be negative for a very short track, so
    // callers pass it through present_length.
    return track->track_duration - opus_pre_skip(track) - track->end_discard;
}

// A length in the track's time scale as the movie time scale counts it.
// A track whose samples all lie before the start (a copy seeked past its
// input's end) presents nothing: its length is 0, never negative, which a
// duration field would show as a 32-bit wrap of some 49 days.
int64_t present_length(int64_t length, const KRMovMuxContext *mov, const KRMovMuxTrack *track)
{
    if (length <= 0)
        return 0;
    // Rounds up so that a track with any length keeps at least one movie unit: 48001 samples at
    // 48000 give 1001 in a movie time scale of 1000. The track's time scale must not be zero here.
    return nx_rescale_rnd(length, mov->movie_timescale, track->timescale, NX_ROUND_UP);
}

// Track length in the movie time scale, from 0 when edit lists are in use.
int64_t movie_length(const KRMovMuxContext *mov, const KRMovMuxTrack *track)
{
    // Must pick the same case as kr_mov_write_edts, or the track header would state a different
    // length from the edits below it.
    if (edit_skips_opus_pre_skip(mov, track))
        return present_length(opus_presented_length(track), mov, track);
    KRMovPtsRange r = kr_mov_get_pts_range(mov, track);
    // Counting from 0 includes the empty edit of a late start and drops the lead-in of an early
    // one. In equal time scales, a range of 500 to 2500 gives 2500 (500 empty plus 2000 of media),
    // and -100 to 900 gives 900.
    if (mov->use_editlist == 1)
        r.start = 0;
    return present_length(r.end - r.start, mov, track);
}

// The movie lasts as long as its longest track. It reads track ids and durations, so the ids must
// be assigned and set_track_references must have run first.
int write_mvhd(NXIOContext *pb, KRMovMuxContext *mov)
{
    int64_t max_len = 0;
    int max_id = 1;
    for (int i = 0; i < mov->nb_tracks; i++) {
        const KRMovMuxTrack *t = &mov->tracks[i];
        // Tracks without samples add no length, and a zero time scale could not be converted.
        if (!t->entry_count || !t->timescale)
            continue;
        const int64_t len = movie_length(mov, t);
        if (len > max_len)
            max_len = len;
        if (t->track_id > max_id)
            max_id = t->track_id;
    }
    // The samples of an empty movie box are described elsewhere, so its duration is 0, which also
    // keeps the box at version 0.
    if (mov->movflags & KR_MOV_FLAG_EMPTY_MOOV) {
        max_len = 0;
        max_id = 1;
    }
    const int version = max_len > max_32bit_duration;
    // Version 1 widens three fields (creation time, modification time and duration) by 4 bytes
    // each, hence 120 against 108. The size is written up front, so adding or removing a field
    // means changing both numbers here and in the return value.
    nxio_wb32(pb, version ? 120 : 108);
    kr_mov_put_tag(pb, "mvhd");
    nxio_w8(pb, version);
    nxio_wb24(pb, 0);
    write_time(pb, version, mov->creation_time);
    write_time(pb, version, mov->creation_time);
    nxio_wb32(pb, static_cast<uint32_t>(mov->movie_timescale));
    write_time(pb, version, max_len);
    // Playback rate 1.0 in 16.16, followed by volume 1.0 in 8.8.
    nxio_wb32(pb, 0x00010000);
    nxio_wb16(pb, 0x100);
    nxio_wb16(pb, 0);
    nxio_wb32(pb, 0);
    nxio_wb32(pb, 0);
    write_matrix(pb, identity_matrix);
    for (int i = 0; i < 6; i++)
        nxio_wb32(pb, 0);
    // The next free track id, one above the highest found. As max_id starts at 1, the field is at
    // least 2.
    nxio_wb32(pb, static_cast<uint32_t>(max_id + 1));
    return version ? 120 : 108;
}

int write_iods(NXIOContext *pb, const KRMovMuxContext *mov)
{
    bool audio = false, video = false;
    for (int i = 0; i < mov->nb_tracks; i++) {
        const KRMovMuxTrack *t = &mov->tracks[i];
        // An empty movie box still announces its tracks, so there a track counts even though it
        // holds no samples yet.
        if (!t->par || t->cover_image || (!t->entry_count && !(mov->movflags & KR_MOV_FLAG_EMPTY_MOOV)))
            continue;
        audio |= t->par->codec_type == NXMEDIA_TYPE_AUDIO;
        video |= t->par->codec_type == NXMEDIA_TYPE_VIDEO;
    }
    // A profile set by the caller (0 or above) wins. Otherwise 0xFE says that the media is present
    // with no profile specified, and 0xFF that none is needed.
    const int audio_profile = mov->iods_audio_profile >= 0 ? mov->iods_audio_profile
                                                           : (audio ? 0xFE : 0xFF);
    const int video_profile = mov->iods_video_profile >= 0 ? mov->iods_video_profile
                                                           : (video ? 0xFE : 0xFF);
    nxio_wb32(pb, 24);
    kr_mov_put_tag(pb, "iods");
    nxio_wb32(pb, 0);
    // Descriptor tag 0x10 with its length in the four-byte form: 0x80 0x80 0x80 0x07 stands for 7,
    // the two bytes of the id field plus the five profile bytes.
    nxio_w8(pb, 0x10);
    nxio_w8(pb, 0x80);
    nxio_w8(pb, 0x80);
    nxio_w8(pb, 0x80);
    nxio_w8(pb, 0x07);
    // Object descriptor id 1 in the top ten bits, then two clear flags and four reserved bits set.
    nxio_wb16(pb, 0x4F);
    nxio_w8(pb, 0xFF);
    nxio_w8(pb, 0xFF);
    nxio_w8(pb, audio_profile);
    nxio_w8(pb, video_profile);
    nxio_w8(pb, 0xFF);
    return 24;
}

// Unlike the movie and track headers, this duration is in the track's own time scale and takes no
// account of edits.
int write_mdhd(NXIOContext *pb, KRMovMuxContext *mov, const KRMovMuxTrack *track)
{
    int64_t duration = 0;
    // Stays 0 when there are no samples, which includes the case where write_trak has set the
    // count to 0 for an empty movie box.
    if (track->entry_count) {
        const KRMovPtsRange r = kr_mov_get_pts_range(mov, track);
        // The media is at least as long as its sample table, which holds
        // samples that the track decodes but does not present (an Opus
        // frame's end padding, pictures a copy kept past its end).
        duration = std::max({r.end - r.start, track->track_duration, int64_t{0}});
    }
    // The limit depends on the time scale: at 90000 units a second it is reached after about 23860
    // seconds, some 6.6 hours.
    const int version = duration > max_32bit_duration;
    if (version && track->mode == KR_MOV_MODE_MOV) {
        // A version-1 media header does not play in QuickTime: refuse rather
        // than report success for an unusable file.
        nx_log(mov->fc, NX_LOG_ERROR,
               "FATAL error, file duration too long for timebase, this file will not be\n"
               "playable with QuickTime. Choose a different timebase with "
               "-video_track_timescale or a different container format\n");
        // Nothing of this box has been written yet, but the enclosing boxes are open, so the error
        // has to travel up and end the whole movie box.
        return NXERROR(EINVAL);
    }
    // As in the movie header, three wider fields make the 12 bytes of difference.
    nxio_wb32(pb, version ? 44 : 32);
    kr_mov_put_tag(pb, "mdhd");
    nxio_w8(pb, version);
    nxio_wb24(pb, 0);
    write_time(pb, version, track->creation_time);
    write_time(pb, version, track->creation_time);
    nxio_wb32(pb, track->timescale);
    write_time(pb, version, duration);
    nxio_wb16(pb, static_cast<unsigned>(track->language));
    nxio_wb16(pb, 0);
    return version ? 44 : 32;
}

// Writes a box that is only a header with zero version and flags, 12 bytes in all. The size goes
// out as given and nothing pads up to it, so callers pass 12.
int write_fixed_box(NXIOContext *pb, const char *type, int size)
{
    nxio_wb32(pb, static_cast<uint32_t>(size));
    kr_mov_put_tag(pb, type);
    nxio_wb32(pb, 0);
    return size;
}

// Sizes nest from the inside out: the 12-byte entry, 28 for the reference table around it (12 of
// header, 4 of count, 12 of entry) and 36 with the outer header.
int write_dinf(NXIOContext *pb)
{
    nxio_wb32(pb, 36);
    kr_mov_put_tag(pb, "dinf");
    nxio_wb32(pb, 28);
    kr_mov_put_tag(pb, "dref");
    nxio_wb32(pb, 0);
    nxio_wb32(pb, 1);
    nxio_wb32(pb, 12);
    kr_mov_put_tag(pb, "url ");
    // Flag 1 says that the media data is in this same file, so the entry carries no location
    // string.
    nxio_wb32(pb, 1);
    return 36;
}

// The order is media header, data handler (QuickTime only), data information, sample table. The
// media header depends on the codec type and, for subtitles and data, on the track's tag.
int write_minf(NXFormatContext *s, NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *track)
{
    const int64_t pos = kr_mov_open_box(pb, "minf");
    const NXCodecParameters *par = track->par;
    switch (par->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        nxio_wb32(pb, 20);
        kr_mov_put_tag(pb, "vmhd");
        // Version 0 with flags 1, the value the format fixes for this box. The eight zero bytes
        // after it are the graphics mode and its colour.
        nxio_wb32(pb, 1);
        nxio_wb64(pb, 0);
        break;
    case NXMEDIA_TYPE_AUDIO:
        nxio_wb32(pb, 16);
        kr_mov_put_tag(pb, "smhd");
        nxio_wb32(pb, 0);
        nxio_wb16(pb, 0);
        nxio_wb16(pb, 0);
        break;
    case NXMEDIA_TYPE_SUBTITLE:
        // Plain text and closed captions take the QuickTime generic header whatever the mode;
        // other subtitles get an empty header box.
        if (kr_mov_tag_is(track->tag, "text") || is_closed_caption(track))
            kr_mov_write_gmhd(pb, track);
        else if (kr_mov_tag_is(track->tag, "stpp"))
            write_fixed_box(pb, "sthd", 12);
        else
            write_fixed_box(pb, "nmhd", 12);
        break;
    default:
        // A time code track needs the generic header with its font details in QuickTime, while MP4
        // has just the null header. A tag that matches neither test gets no media header at all.
        if (kr_mov_tag_is(track->tag, "tmcd")) {
            if (track->mode == KR_MOV_MODE_MOV)
                kr_mov_write_gmhd(pb, track);
            else
                write_fixed_box(pb, "nmhd", 12);
        } else if (kr_mov_tag_is(track->tag, "gpmd")) {
            kr_mov_write_gmhd(pb, track);
        }
        break;
    }
    // QuickTime wants a second handler box here, for the data. The null track selects that form in
    // kr_mov_write_hdlr.
    if (track->mode == KR_MOV_MODE_MOV)
        kr_mov_write_hdlr(pb, mov, nullptr);
    write_dinf(pb);
    const int ret = kr_mov_write_stbl(s, pb, mov, track);
    // On failure the box is left without its final size; callers pass the error up instead of
    // closing their own boxes.
    if (ret < 0)
        return ret;
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

int write_mdia(NXFormatContext *s, NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *track)
{
    const int64_t pos = kr_mov_open_box(pb, "mdia");
    // Comes first because it can refuse the track, before the handler and the sample table are
    // produced.
    int ret = write_mdhd(pb, mov, track);
    if (ret < 0)
        return ret;
    kr_mov_write_hdlr(pb, mov, track);
    ret = write_minf(s, pb, mov, track);
    if (ret < 0)
        return ret;
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Pairs a DASH role name with the disposition bits that call for it. Any one of the bits is
// enough, so captions and hearing-impaired both map to "caption".
struct TrackKind {
    const char *value;
    int disposition;
};

constexpr TrackKind track_kinds[] = {
    {"caption", NX_DISPOSITION_HEARING_IMPAIRED | NX_DISPOSITION_CAPTIONS},
    {"commentary", NX_DISPOSITION_COMMENT},
    {"description", NX_DISPOSITION_VISUAL_IMPAIRED | NX_DISPOSITION_DESCRIPTIONS},
    {"dub", NX_DISPOSITION_DUB},
    {"forced-subtitle", NX_DISPOSITION_FORCED},
};

void write_track_udta(NXIOContext *pb, const KRMovMuxContext *mov, const NXStream *st)
{
    NXIOContext *dyn = nullptr;
    // The user data is optional: without a buffer the track is written without it and no error is
    // raised.
    if (nxio_open_dyn_buf(&dyn) < 0)
        return;
    // The title goes out without a terminator, its length following from the box size. An empty
    // title writes no box.
    const NXDictionaryEntry *title = nx_dict_get(st->metadata, "title", nullptr, 0);
    if (title && title->value[0]) {
        const int64_t pos = kr_mov_open_box(dyn, "name");
        nxio_write(dyn, reinterpret_cast<const uint8_t *>(title->value),
                   static_cast<int>(strlen(title->value)));
        kr_mov_update_size(dyn, pos);
    }
    if (mov->mode == KR_MOV_MODE_MP4) {
        // Each matching row writes its own box, so a stream marked both dub and comment gets two,
        // in table order.
        for (const TrackKind &k : track_kinds) {
            if (!(st->disposition & k.disposition))
                continue;
            const int64_t pos = kr_mov_open_box(dyn, "kind");
            nxio_wb32(dyn, 0);
            nxio_put_str(dyn, "urn:mpeg:dash:role:2011");
            nxio_put_str(dyn, k.value);
            kr_mov_update_size(dyn, pos);
        }
    }
    kr_mov_write_dyn_box(pb, dyn, "udta");
}

// May change the track's counts while it runs but puts them back before returning. Each step after
// the first is skipped once ret is negative.
int write_trak(NXFormatContext *s, NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *track)
{
    const int32_t entry_count = track->entry_count;
    const int64_t chunk_count = track->chunk_count;
    // With both counts at 0 the writers called below produce a track header of zero length and an
    // empty sample table, although the track may already hold samples.
    if (mov->movflags & KR_MOV_FLAG_EMPTY_MOOV) {
        track->entry_count = 0;
        track->chunk_count = 0;
    }
    NXStream *st = track->st;
    const int64_t pos = kr_mov_open_box(pb, "trak");
    int ret = kr_mov_write_tkhd(pb, mov, track, st);
    // Without a known first timestamp there is nothing to base an edit on.
    if (ret >= 0 && track->start_dts != NX_NOPTS_VALUE) {
        if (mov->use_editlist == 1) {
            ret = kr_mov_write_edts(pb, mov, track);
        } else if ((track->entry_count && track->samples[0].dts) || is_closed_caption(track)) {
            // Reached when edit lists are off but the first sample does not decode at 0, or the
            // track is closed captions. The timing offset is then lost, hence the warning.
            nx_log(mov->fc, NX_LOG_WARNING,
                   "Not writing any edit list even though one would have been required\n");
        }
    }
    if (ret >= 0 && track->tref_tag) {
        // An 8-byte header around one 12-byte reference box, which holds a single track id.
        nxio_wb32(pb, 20);
        kr_mov_put_tag(pb, "tref");
        nxio_wb32(pb, 12);
        // Little-endian, unlike the fields around it, so that the low byte of the packed tag comes
        // first in the file.
        nxio_wl32(pb, track->tref_tag);
        nxio_wb32(pb, static_cast<uint32_t>(track->tref_id));
    }
    if (ret >= 0)
        ret = write_mdia(s, pb, mov, track);
    // Aperture boxes are for QuickTime only. Video needs them when its pixels are not square (1:1
    // is skipped), captions whenever an aspect ratio is set.
    if (ret >= 0 && track->mode == KR_MOV_MODE_MOV && st) {
        const NXRational sar = st->sample_aspect_ratio;
        if (track->par->codec_type == NXMEDIA_TYPE_VIDEO && sar.num && sar.num != sar.den)
            kr_mov_write_tapt(pb, track);
        if (is_closed_caption(track) && sar.num)
            kr_mov_write_tapt(pb, track);
    }
    // A track that has no stream behind it has no metadata or disposition to write.
    if (ret >= 0 && st)
        write_track_udta(pb, mov, st);
    // Must be reached on failure too, which is why nothing above returns early: a return before
    // this point would leave the track with its samples forgotten.
    track->entry_count = entry_count;
    track->chunk_count = chunk_count;
    if (ret < 0)
        return ret;
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Announces that fragments may follow, with one entry of defaults for each track other than a
// cover.
int write_mvex(NXIOContext *pb, const KRMovMuxContext *mov)
{
    const int64_t pos = kr_mov_open_box(pb, "mvex");
    for (int i = 0; i < mov->nb_tracks; i++) {
        // A cover is an item of the metadata, not a track.
        if (mov->tracks[i].cover_image)
            continue;
        nxio_wb32(pb, 32);
        kr_mov_put_tag(pb, "trex");
        nxio_wb32(pb, 0);
        nxio_wb32(pb, static_cast<uint32_t>(mov->tracks[i].track_id));
        // Default sample description 1, the first of the track; the default duration, size and
        // flags after it are 0.
        nxio_wb32(pb, 1);
        nxio_wb32(pb, 0);
        nxio_wb32(pb, 0);
        nxio_wb32(pb, 0);
    }
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Track references; a later rule overrides an earlier one for a track.
void set_track_references(KRMovMuxContext *mov)
{
    // The chapter track is held as an index, and 0 stands for none.
    if (mov->chapter_track) {
        for (int i = 0; i < mov->nb_stream_tracks; i++) {
            mov->tracks[i].tref_tag = KR_MOV_TAG('c', 'h', 'a', 'p');
            mov->tracks[i].tref_id = mov->tracks[mov->chapter_track].track_id;
        }
    }
    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *t = &mov->tracks[i];
        if (!t->st || t->par->codec_type != NXMEDIA_TYPE_AUDIO)
            continue;
        const NXPacketSideData *sd =
            nx_side_data_array_get(t->st->codecpar->coded_side_data,
                                   t->st->codecpar->nb_coded_side_data,
                                   NX_PKT_DATA_FALLBACK_TRACK);
        // The payload is an index into the tracks as a 4-byte integer in native order. Another
        // size, or an index out of range below, leaves any earlier reference in place.
        if (!sd || sd->size != sizeof(uint32_t))
            continue;
        uint32_t fallback;
        // Copied because the side data is a byte buffer with no promise of alignment.
        memcpy(&fallback, sd->data, sizeof(fallback));
        if (fallback < static_cast<uint32_t>(mov->nb_tracks)) {
            t->tref_tag = KR_MOV_TAG('f', 'a', 'l', 'l');
            t->tref_id = mov->tracks[fallback].track_id;
        }
    }
    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *t = &mov->tracks[i];
        // The source index must lie within the tracks, since it is used unchecked below.
        if (!kr_mov_tag_is(t->tag, "tmcd") || t->src_track < 0 || t->src_track >= mov->nb_tracks)
            continue;
        KRMovMuxTrack *src = &mov->tracks[t->src_track];
        // The reference goes on the source track and points to its time code track, not the other
        // way round.
        src->tref_tag = KR_MOV_TAG('t', 'm', 'c', 'd');
        src->tref_id = t->track_id;
        // The time code lasts as long as its source: 900000 units at 90000 become 300 at a time
        // scale of 30. This changes a duration that write_mvhd reads, so it has to happen before
        // the headers.
        if (src->timescale)
            t->track_duration = nx_rescale_rnd(src->track_duration, t->timescale,
                                               src->timescale, NX_ROUND_NEAR_INF);
    }
}

} // namespace

// Presentation start and end in the track's own time scale. The headers, the edit list and the
// Opus test all start from this range, so a change here moves all of them together.
KRMovPtsRange kr_mov_get_pts_range(const KRMovMuxContext *mov, const KRMovMuxTrack *track)
{
    // A time code track made from metadata borrows the range of its source. The last test keeps a
    // track that names itself as source from recursing without end.
    if (kr_mov_tag_is(track->tag, "tmcd") && mov->nb_meta_tmcd && track->src_track >= 0 &&
        track->src_track < mov->nb_tracks && &mov->tracks[track->src_track] != track) {
        const KRMovMuxTrack *src = &mov->tracks[track->src_track];
        KRMovPtsRange r = kr_mov_get_pts_range(mov, src);
        // Without a source time scale the range is passed on unconverted, as there is nothing to
        // divide by.
        if (src->timescale) {
            r.start = nx_rescale_rnd(r.start, track->timescale, src->timescale, NX_ROUND_NEAR_INF);
            r.end = nx_rescale_rnd(r.end, track->timescale, src->timescale, NX_ROUND_NEAR_INF);
        }
        return r;
    }
    if (track->end_pts != NX_NOPTS_VALUE && track->start_dts != NX_NOPTS_VALUE &&
        track->start_cts != NX_NOPTS_VALUE) {
        // The end padding an Opus packet states may reach back into the
        // duration it states (an edit that ended inside it).
        const int64_t padded_end = track->start_dts + track->track_duration - track->end_discard;
        // With a first timestamp of -312, a duration of 48960 and an end padding of 648, the
        // padded end is 48000, and it replaces a later end_pts. Without end padding, end_pts
        // stands as it is.
        return {track->start_dts + track->start_cts,
                track->end_discard > 0 ? std::min(track->end_pts, padded_end) : track->end_pts};
    }
    // Without usable timestamps the range is the sum of the sample durations, counted from 0.
    return {0, track->track_duration};
}

int kr_mov_write_tkhd(NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *track, NXStream *st)
{
    // Counted in the movie time scale and including any leading empty edit, as in the movie
    // header.
    const int64_t duration = track->entry_count ? movie_length(mov, track) : 0;
    const int version = duration > max_32bit_duration;
    // Bit 0 marks the track as enabled and bit 1 as part of the movie: 3 for an enabled track, 2
    // for a disabled one.
    const int flags = (track->flags & KR_MOV_TRACK_ENABLED) ? 3 : 2;

    int group = 0;
    // Tracks that share a group are alternatives to each other. By default that joins streams of
    // the same type; per-stream grouping gives each stream its own number.
    if (st)
        group = mov->per_stream_grouping ? st->index : st->codecpar->codec_type;

    // Creation time, modification time and duration grow by 4 bytes each in version 1. The width
    // and height at the end are written in both branches below so that the fixed size holds.
    nxio_wb32(pb, version ? 104 : 92);
    kr_mov_put_tag(pb, "tkhd");
    nxio_w8(pb, version);
    nxio_wb24(pb, static_cast<unsigned>(flags));
    write_time(pb, version, track->creation_time);
    write_time(pb, version, track->creation_time);
    nxio_wb32(pb, static_cast<uint32_t>(track->track_id));
    nxio_wb32(pb, 0);
    write_time(pb, version, duration);
    nxio_wb32(pb, 0);
    nxio_wb32(pb, 0);
    nxio_wb16(pb, 0);
    nxio_wb16(pb, static_cast<unsigned>(group));
    // Volume 1.0 in 8.8 for audio, 0 for other tracks.
    nxio_wb16(pb, track->par->codec_type == NXMEDIA_TYPE_AUDIO ? 0x100 : 0);
    nxio_wb16(pb, 0);

    const NXPacketSideData *sd =
        st ? nx_side_data_array_get(st->codecpar->coded_side_data,
                                    st->codecpar->nb_coded_side_data, NX_PKT_DATA_DISPLAYMATRIX)
           : nullptr;
    // A display matrix of any other size is ignored in favour of the identity. Its values go out
    // unchanged, so they must already be in the fixed-point layout of identity_matrix.
    if (sd && sd->size == 9 * sizeof(int32_t)) {
        int32_t m[9];
        memcpy(m, sd->data, sizeof(m));
        write_matrix(pb, m);
    } else {
        write_matrix(pb, identity_matrix);
    }

    const int type = st ? st->codecpar->codec_type : NXMEDIA_TYPE_UNKNOWN;
    // Without a stream the type is unknown, so st can be used freely inside this branch.
    if (type == NXMEDIA_TYPE_VIDEO || type == NXMEDIA_TYPE_SUBTITLE) {
        const NXCodecParameters *par = track->par;
        const int64_t coded = static_cast<int64_t>(par->width) * 0x10000;
        int64_t width = coded;
        const NXRational sar = st->sample_aspect_ratio;
        if (track->mode == KR_MOV_MODE_MP4 && sar.num > 0 && sar.den > 0) {
            // MP4 shows the aspect ratio through the track width: 720 coded pixels at 64:45 give
            // 1024. Scaling the 16.16 value rather than whole pixels keeps the fraction.
            const int64_t scaled = nx_rescale_rnd(coded, sar.num, sar.den, NX_ROUND_NEAR_INF);
            // The scaled width is taken only if it is not 0, fits the field, and the track's
            // height is the coded one; otherwise the coded width stays.
            if (scaled && track->height == par->height && scaled <= UINT32_MAX)
                width = scaled;
        }
        // A width of 65536 pixels or more does not fit 16.16. It is written as 0 with a warning
        // rather than wrapped, and the height below is handled the same way.
        if (width > UINT32_MAX || width < 0) {
            nx_log(mov->fc, NX_LOG_WARNING, "track width is too large\n");
            width = 0;
        }
        int64_t height = static_cast<int64_t>(track->height) * 0x10000;
        if (track->height > 0xFFFF || track->height < 0) {
            nx_log(mov->fc, NX_LOG_WARNING, "track height is too large\n");
            height = 0;
        }
        nxio_wb32(pb, static_cast<uint32_t>(width));
        nxio_wb32(pb, static_cast<uint32_t>(height));
    } else {
        nxio_wb32(pb, 0);
        nxio_wb32(pb, 0);
    }
    return version ? 104 : 92;
}

// Writes one edit that presents the media, preceded by an empty edit when the track starts after
// 0. The caller makes sure that start_dts is known.
int kr_mov_write_edts(NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *track)
{
    const KRMovPtsRange r = kr_mov_get_pts_range(mov, track);
    const int64_t duration = present_length(r.end - r.start, mov, track);
    int64_t start_dts = track->start_dts;
    int64_t start_ct = track->start_cts;
    if (track->entry_count) {
        const KRMovSample &first = track->samples[0];
        // The first stored sample wins over the recorded start when they differ. For a negative
        // start, a difference in the composition offset alone is not enough.
        if (start_dts != first.dts || (start_dts >= 0 && start_ct != first.cts)) {
            nx_log(mov->fc, NX_LOG_DEBUG,
                   "EDTS using dts:%" PRId64 " cts:%d instead of dts:%" PRId64 " cts:%" PRId64
                   " tid:%d\n",
                   first.dts, first.cts, start_dts, start_ct, track->track_id);
            start_dts = first.dts;
            start_ct = first.cts;
        }
    }
    // When the first sample is presented, in movie units. Above 0 it is a gap to fill; below 0 it
    // is a lead-in to cut.
    const int64_t delay = nx_rescale_rnd(start_dts + start_ct, mov->movie_timescale,
                                         track->timescale, NX_ROUND_DOWN);
    // Either length can force 64-bit fields, and then both entries use them: 8 + 8 + 4 = 20 bytes
    // each instead of 4 + 4 + 4 = 12.
    const int version = duration > max_32bit_duration || delay > max_32bit_duration;
    const int entry_size = version ? 20 : 12;
    const int count = 1 + (delay > 0);
    // In a movie box written ahead of its fragments the final length is unknown. The closing movie
    // box of a hybrid file does know it, so it is excluded.
    const bool open_end = (mov->movflags & KR_MOV_FLAG_FRAGMENT) &&
                          !((mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED) && mov->moov_written);

    nxio_wb32(pb, static_cast<uint32_t>(24 + count * entry_size));
    kr_mov_put_tag(pb, "edts");
    nxio_wb32(pb, static_cast<uint32_t>(16 + count * entry_size));
    kr_mov_put_tag(pb, "elst");
    nxio_w8(pb, version);
    nxio_wb24(pb, 0);
    nxio_wb32(pb, static_cast<uint32_t>(count));

    int64_t last_duration;
    int64_t media_time;
    if (delay > 0) {
        write_time(pb, version, delay);
        // A media time of -1 marks an empty edit: nothing is presented for the length of the
        // delay.
        write_time(pb, version, -1);
        nxio_wb32(pb, 0x00010000);
        last_duration = duration;
        // The media's own timeline starts at the first sample's decode time, so its composition
        // offset is where presentation begins. With a decode time of 90000 and an offset of 3000
        // at 90000, the movie (scale 1000) waits 1033 units and then plays from media time 3000.
        media_time = start_ct;
    } else if (edit_skips_opus_pre_skip(mov, track)) {
        // Leaves out both the pre-skip at the front and the padding at the back, giving the same
        // length as movie_length.
        last_duration = present_length(opus_presented_length(track), mov, track);
        media_time = opus_pre_skip(track);
    } else {
        // A start before 0 cuts the lead-in off the edit, down to nothing
        // when the samples end before 0.
        last_duration = std::max<int64_t>(duration + delay, 0);
        // For a first decode time of -3000 and an offset of 3000 the delay is 0: the whole
        // duration stays and the edit enters the media at 3000, where the first picture is
        // presented.
        media_time = start_dts < 0 ? -start_dts : 0;
        if (track->iamf && track->par->codec_id == NX_CODEC_ID_OPUS && track->par->sample_rate > 0)
            media_time = nx_rescale(media_time, 48000, track->par->sample_rate);
    }
    // A duration of 0 in a fragmented file lets the edit run on over the fragments that follow.
    write_time(pb, version, open_end ? 0 : last_duration);
    write_time(pb, version, media_time);
    nxio_wb32(pb, 0x00010000);
    return 24 + count * entry_size;
}

// With a null track this describes the data handler, using the defaults below. With a track it
// describes the media, and the type written here must suit the header that write_minf chooses.
int kr_mov_write_hdlr(NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *track)
{
    const char *hdlr_type = "url ";
    const char *name = "DataHandler";
    const char *comp_type = "dhlr";
    if (track) {
        // QuickTime names the component type in this field; for MP4 it is left at zero.
        comp_type = track->mode == KR_MOV_MODE_MOV ? "mhlr" : nullptr;
        const NXCodecParameters *par = track->par;
        switch (par->codec_type) {
        case NXMEDIA_TYPE_VIDEO:
            hdlr_type = "vide";
            name = "VideoHandler";
            break;
        case NXMEDIA_TYPE_AUDIO:
            hdlr_type = "soun";
            name = "SoundHandler";
            break;
        case NXMEDIA_TYPE_SUBTITLE:
            // Shared by the subtitle kinds below, except closed captions, which replace it.
            name = "SubtitleHandler";
            if (is_closed_caption(track)) {
                hdlr_type = "clcp";
                name = "ClosedCaptionHandler";
            } else if (kr_mov_tag_is(track->tag, "tx3g")) {
                hdlr_type = "sbtl";
            } else if (kr_mov_tag_is(track->tag, "mp4s")) {
                hdlr_type = "subp";
            } else if (kr_mov_tag_is(track->tag, "stpp")) {
                hdlr_type = "subt";
            } else {
                hdlr_type = "text";
            }
            break;
        default:
            if (kr_mov_tag_is(par->codec_tag, "tmcd")) {
                hdlr_type = "tmcd";
                name = "TimeCodeHandler";
            } else if (kr_mov_tag_is(par->codec_tag, "gpmd")) {
                hdlr_type = "meta";
                name = "GoPro MET";
            } else {
                char buf[32];
                // An unrecognised tag keeps the data handler's type and name set at the top.
                nx_log(mov->fc, NX_LOG_WARNING, "Unknown hdlr_type for %s, writing dummy values\n",
                       nx_fourcc_make_string(buf, par->codec_tag));
            }
            break;
        }
        // A non-empty handler name in the stream's metadata replaces the built-in one.
        if (track->st) {
            const NXDictionaryEntry *t =
                nx_dict_get(track->st->metadata, "handler_name", nullptr, 0);
            if (t && t->value[0])
                name = t->value;
        }
    }
    // Applied last, so it also clears a name that came from the metadata.
    if (mov->empty_hdlr_name)
        name = "";

    const int64_t pos = kr_mov_open_box(pb, "hdlr");
    nxio_wb32(pb, 0);
    if (comp_type)
        kr_mov_put_tag(pb, comp_type);
    else
        nxio_wb32(pb, 0);
    kr_mov_put_tag(pb, hdlr_type);
    nxio_wb32(pb, 0);
    nxio_wb32(pb, 0);
    nxio_wb32(pb, 0);
    size_t len = strlen(name);
    // QuickTime stores the name with a leading length byte, MP4 with a terminating zero. The null
    // test has to come first because the data handler has no track to ask for a mode.
    if (!track || track->mode == KR_MOV_MODE_MOV) {
        // The length byte cannot count more than 255 bytes.
        if (len > 255)
            len = 255;
        nxio_w8(pb, static_cast<int>(len));
        nxio_write(pb, reinterpret_cast<const uint8_t *>(name), static_cast<int>(len));
    } else {
        nxio_write(pb, reinterpret_cast<const uint8_t *>(name), static_cast<int>(len));
        nxio_w8(pb, 0);
    }
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

int kr_mov_write_gmhd(NXIOContext *pb, KRMovMuxTrack *track)
{
    const int64_t pos = kr_mov_open_box(pb, "gmhd");
    nxio_wb32(pb, 24);
    kr_mov_put_tag(pb, "gmin");
    nxio_wb32(pb, 0);
    // Graphics mode, three colour components, then balance and a reserved field, which bring the
    // box to its 24 bytes.
    nxio_wb16(pb, 0x40);
    nxio_wb16(pb, 0x8000);
    nxio_wb16(pb, 0x8000);
    nxio_wb16(pb, 0x8000);
    nxio_wb16(pb, 0);
    nxio_wb16(pb, 0);

    // Left out for c608 alone; time code and gpmd tracks get this box as well as their own below.
    if (!kr_mov_tag_is(track->tag, "c608")) {
        nxio_wb32(pb, 44);
        kr_mov_put_tag(pb, "text");
        // Together with the eight words and the final 16 bits this is the identity matrix, shifted
        // by half a word: 0x0001 and the upper half of the first zero word make 0x00010000, and
        // 0x4000 with the last 16 bits makes 0x40000000.
        nxio_wb16(pb, 1);
        const uint32_t words[8] = {0, 0, 0, 1, 0, 0, 0, 0x00004000};
        for (uint32_t w : words)
            nxio_wb32(pb, w);
        nxio_wb16(pb, 0);
    }
    if (kr_mov_tag_is(track->par->codec_tag, "tmcd")) {
        const int64_t tmcd_pos = kr_mov_open_box(pb, "tmcd");
        const int64_t tcmi_pos = kr_mov_open_box(pb, "tcmi");
        nxio_wb32(pb, 0);
        nxio_wb16(pb, 0);  // font
        nxio_wb16(pb, 0);  // face
        nxio_wb16(pb, 12); // size
        nxio_wb16(pb, 0);
        // Text colour black, then background colour white, each as three 16-bit components.
        for (int i = 0; i < 3; i++)
            nxio_wb16(pb, 0);
        for (int i = 0; i < 3; i++)
            nxio_wb16(pb, 0xFFFF);
        static const char font[] = "Lucida Grande";
        // A length byte and then the characters, with no terminator.
        nxio_w8(pb, static_cast<int>(strlen(font)));
        nxio_write(pb, reinterpret_cast<const uint8_t *>(font), static_cast<int>(strlen(font)));
        // The inner box is closed before the outer one, so that each size runs to the current end
        // of the output.
        kr_mov_update_size(pb, tcmi_pos);
        kr_mov_update_size(pb, tmcd_pos);
    } else if (kr_mov_tag_is(track->par->codec_tag, "gpmd")) {
        write_fixed_box(pb, "gpmd", 12);
    }
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Writes three sizes: two with the width corrected for the pixel shape and one with the coded
// width. The height is the coded one in each.
int kr_mov_write_tapt(NXIOContext *pb, KRMovMuxTrack *track)
{
    const NXCodecParameters *par = track->par;
    int64_t width = par->width;
    // 720 pixels at 16:15 are shown as 768. Without a usable ratio the three widths are the same.
    if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0)
        width = nx_rescale_rnd(par->width, par->sample_aspect_ratio.num,
                               par->sample_aspect_ratio.den, NX_ROUND_NEAR_INF);
    const int64_t pos = kr_mov_open_box(pb, "tapt");
    const struct {
        const char *type;
        int64_t w;
    } boxes[] = {{"clef", width}, {"prof", width}, {"enof", par->width}};
    for (const auto &b : boxes) {
        nxio_wb32(pb, 20);
        kr_mov_put_tag(pb, b.type);
        nxio_wb32(pb, 0);
        // The width is already 64-bit, and the height below is widened before the shift to 16.16,
        // so the product does not overflow an int.
        nxio_wb32(pb, static_cast<uint32_t>(b.w * 0x10000));
        nxio_wb32(pb, static_cast<uint32_t>(static_cast<int64_t>(par->height) * 0x10000));
    }
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Writes one box for each record in the stream's encryption init data and returns the bytes
// written, 0 when there is nothing to announce.
int kr_mov_write_pssh(NXIOContext *pb, const NXStream *st)
{
    const NXPacketSideData *sd =
        nx_side_data_array_get(st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data,
                               NX_PKT_DATA_ENCRYPTION_INIT_INFO);
    if (!sd)
        return 0;
    // Side data that does not parse carries no records to announce.
    NXEncryptionInitInfo *info = nx_encryption_init_info_get_side_data(sd->data, sd->size);
    if (!info)
        return 0;
    int written = 0;
    for (const NXEncryptionInitInfo *c = info; c; c = c->next) {
        // A record with neither data nor key ids would make an empty box, so it is skipped.
        if (!c->data_size && !c->num_key_ids)
            continue;
        const int64_t pos = kr_mov_open_box(pb, "pssh");
        // Version 1 is the form that carries a list of key ids before the data; the count is
        // written even when it is 0.
        nxio_w8(pb, 1);
        nxio_wb24(pb, 0);
        nxio_write(pb, c->system_id, static_cast<int>(c->system_id_size));
        nxio_wb32(pb, c->num_key_ids);
        for (uint32_t k = 0; k < c->num_key_ids; k++)
            nxio_write(pb, c->key_ids[k], static_cast<int>(c->key_id_size));
        nxio_wb32(pb, c->data_size);
        nxio_write(pb, c->data, static_cast<int>(c->data_size));
        written += static_cast<int>(kr_mov_update_size(pb, pos));
    }
    // The parsed list belongs to this function. The loop has no early exit, so this call is
    // reached for each list that was parsed.
    nx_encryption_init_info_free(info);
    return written;
}

// Prepares ids, chunks and references for the tracks first, then writes the boxes in file order.
// An error from a track ends it at once and leaves the box without its final size.
int kr_mov_write_moov(NXIOContext *pb, KRMovMuxContext *mov, NXFormatContext *s)
{
    const int64_t pos = kr_mov_open_box(pb, "moov");
    // Needed before the references and headers, which store these ids.
    if (!mov->track_ids_ok)
        kr_mov_assign_track_ids(mov);
    const bool fragmented = mov->movflags & KR_MOV_FLAG_FRAGMENT;

    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *t = &mov->tracks[i];
        if (t->entry_count) {
            t->creation_time = mov->creation_time;
            // Chunks that exist already are kept, so writing the movie box again does not build
            // them twice.
            if (!t->chunk_count)
                kr_mov_build_chunks(t);
        } else if (fragmented) {
            // A fragmented file also writes tracks that hold no samples yet, and those need their
            // creation time too.
            t->creation_time = mov->creation_time;
        }
    }
    // Has to come before write_mvhd, as it updates the duration of time code tracks, and before
    // write_trak, which writes the references.
    set_track_references(mov);

    write_mvhd(pb, mov);
    if (mov->mode == KR_MOV_MODE_MP4 && !mov->skip_iods)
        write_iods(pb, mov);
    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *t = &mov->tracks[i];
        // A cover goes in the item list: as a track of no sample it would
        // be an empty video track.
        if (!t->par || t->cover_image || (!t->entry_count && !fragmented))
            continue;
        const int ret = write_trak(s, pb, mov, t);
        if (ret < 0)
            return ret;
    }
    // The closing movie box of a hybrid file describes its samples itself, so it leaves out the
    // announcement of fragments.
    if (fragmented &&
        !((mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED) && mov->moov_written))
        write_mvex(pb, mov);
    kr_mov_write_udta(pb, mov, s);
    // Goes over the tracks that come from streams, not those the muxer added after them.
    for (int i = 0; i < mov->nb_stream_tracks; i++) {
        if (!mov->tracks[i].st)
            continue;
        const int ret = kr_mov_write_pssh(pb, mov->tracks[i].st);
        if (ret < 0)
            return ret;
    }
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

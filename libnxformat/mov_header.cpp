// Header reading: walking the top-level boxes until the movie header or the
// still-image items have been read, then finishing the streams: item
// streams and tile grids, chapter tracks, timecodes, enhancement-layer
// groups, codec parameters from the first sample description, bit rates,
// frame rates and stream side data.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <cstring>

#include "libnxformat/demux.h"
#include "libnxformat/dvdclut.h"
#include "libnxformat/mov.h"
#include "libnxformat/mov_sample_entry.h"
#include "libnxformat/replaygain.h"
#include "libnxformat/seek.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/rational.h"
#include "libnxutil/timecode.h"

namespace {

// Turns the frame counter in the first sample of a timecode track into a "timecode" string in the
// stream's metadata. The caller must have checked that the input can seek and that the stream has
// an index entry, because entry 0 is read here without a test.
void read_tmcd_timecode(NXFormatContext *s, NXStream *st)
{
    KRMovTrack *sc = kr_mov_track(st);
    KRStreamInternal *sti = kr_sti(st);
    const NXRational rate = st->avg_frame_rate;
    // The numbers tested here are divisors further down, so a zero in one of them ends the read
    // before anything is computed. The metadata then stays without a timecode.
    if (!rate.num || !rate.den || !sc->tmcd_nb_frames || !sc->io)
        return;
    const int64_t cur_pos = nxio_tell(sc->io);
    nxio_seek(sc->io, sti->index_entries[0].pos, SEEK_SET);
    const int64_t value = nxio_rb32(sc->io);
    // Adding half the denominator rounds to the nearest whole rate instead of cutting down:
    // 30000/1001 gives (30000 + 500) / 1001 = 30, where a plain division gives 29.
    const int rounded_tc_rate = (rate.num + rate.den / 2) / rate.den;
    int tmcd_nb_frames = sc->tmcd_nb_frames;
    // A track that stores the truncated rate, such as 29 for 30000/1001, is counted as if it
    // stored the rounded 30, unless the user asked for compliance stricter than normal.
    if (tmcd_nb_frames == rate.num / rate.den &&
        s->strict_std_compliance <= NX_COMPLIANCE_NORMAL)
        tmcd_nb_frames = rounded_tc_rate;
    const int flags = static_cast<int>(sc->tmcd_flags & 0x7);
    NXTimecode tc;
    if (tmcd_nb_frames > 0 && nx_timecode_init(&tc, rate, flags, 0, s) >= 0) {
        // The stored value counts in units of tmcd_nb_frames per second, while the timecode counts
        // at the rounded rate. With value 1500, 30 frames per second stored and a rate of 60, this
        // gives 1500 * 60 / 30 = 3000.
        const int64_t framenum =
            nx_rescale(value, rounded_tc_rate, tmcd_nb_frames);
        char buf[NX_TIMECODE_STR_SIZE];
        nx_dict_set(&st->metadata, "timecode",
                    nx_timecode_make_string(&tc, buf, static_cast<int>(framenum)), 0);
    }
    // The position saved above is put back on success and failure alike, since this I/O context is
    // used for other reads too.
    nxio_seek(sc->io, cur_pos, SEEK_SET);
}

// Reads the timecode from fixed byte positions in the first sample: 13 bytes are skipped, then
// hours, minutes, seconds, a drop flag and frames follow, one byte each. It needs the same checks
// by the caller as the tmcd reader and also restores the position.
void read_rtmd_timecode(NXFormatContext *, NXStream *st)
{
    KRMovTrack *sc = kr_mov_track(st);
    KRStreamInternal *sti = kr_sti(st);
    if (!sc->io)
        return;
    const int64_t cur_pos = nxio_tell(sc->io);
    nxio_seek(sc->io, sti->index_entries[0].pos, SEEK_SET);
    nxio_skip(sc->io, 13);
    const int hh = nxio_r8(sc->io);
    const int mm = nxio_r8(sc->io);
    const int ss = nxio_r8(sc->io);
    const int drop = nxio_r8(sc->io);
    const int ff = nxio_r8(sc->io);
    char buf[32];
    // The bytes are plain binary numbers, and a nonzero drop flag changes the last separator to a
    // semicolon: the bytes 1, 2, 3, 1, 4 become "01:02:03;04".
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d%c%02d", hh, mm, ss, drop ? ';' : ':', ff);
    nx_dict_set(&st->metadata, "timecode", buf, 0);
    nxio_seek(sc->io, cur_pos, SEEK_SET);
}

// Builds one stream group for each LCEVC enhancement stream that has its track reference flag set,
// holding the base streams first and the enhancement stream last. A file with fewer than two
// streams cannot hold such a pair and passes as success.
int add_lcevc_groups(NXFormatContext *s)
{
    if (s->nb_streams <= 1)
        return 0;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        KRMovTrack *sc = kr_mov_track(st);
        if (!sc || st->codecpar->codec_id != NX_CODEC_ID_LCEVC || !(sc->tref_flags & 1))
            continue;
        NXStreamGroup *stg = nx_stream_group_create(s, NX_STREAM_GROUP_PARAMS_LCEVC, nullptr);
        if (!stg)
            return NXERROR(ENOMEM);
        stg->id = st->id;
        stg->params.lcevc->width = st->codecpar->width;
        stg->params.lcevc->height = st->codecpar->height;
        if (sc->tref_id < 0) {
            nx_log(s, NX_LOG_ERROR, "Failed to find base stream for enhancement stream\n");
            return NXERROR_INVALIDDATA;
        }
        // The search restarts just after each match, so every stream whose id equals tref_id joins
        // the group. With stream ids 1, 2, 1 and a tref_id of 1, streams 0 and 2 are added.
        unsigned j = 0;
        bool found = false;
        while (true) {
            unsigned k;
            for (k = j; k < s->nb_streams; k++)
                if (s->streams[k]->id == sc->tref_id)
                    break;
            if (k >= s->nb_streams)
                break;
            const int ret = nx_stream_group_add_stream(stg, s->streams[k]);
            if (ret < 0)
                return ret;
            found = true;
            j = k + 1;
        }
        if (!found) {
            // The base track lost to damage, already named: the enhancement
            // track is read on, in no group.
            if (nx_format_damage(s, nullptr)) {
                // The group was created before the search for its base, so it has to be taken out
                // again here or it would stay in the context with no streams.
                kr_remove_stream_group(s, stg);
                continue;
            }
            nx_log(s, NX_LOG_ERROR, "Failed to find base stream for enhancement stream\n");
            return NXERROR_INVALIDDATA;
        }
        const int ret = nx_stream_group_add_stream(stg, st);
        if (ret < 0)
            return ret;
        // This is a position inside the group, not a stream index of the file. The enhancement
        // stream was added last, so with one base stream the value is 1.
        stg->params.lcevc->lcevc_index = stg->nb_streams - 1;
    }
    return 0;
}

// Hands a side data buffer from the track to the codec parameters. On success the array owns the
// buffer and the track's pointer is cleared, so that it is not freed twice; on failure the pointer
// is kept and the track still owns it. A null buffer counts as success.
int move_side_data(NXCodecParameters *par, NXPacketSideDataType type, uint8_t **data,
                   size_t size)
{
    if (!*data)
        return 0;
    if (!nx_side_data_array_add(&par->coded_side_data, &par->nb_coded_side_data, type, *data,
                                size))
        return NXERROR(ENOMEM);
    *data = nullptr;
    return 0;
}

// Completes the codec parameters and timing of one stream from its track once the headers have
// been read. Streams without a track are left alone, and a negative return ends the whole header
// read.
int finish_stream(KRMovContext *mov, NXFormatContext *s, NXStream *st)
{
    KRMovTrack *sc = kr_mov_track(st);
    if (!sc)
        return 0;
    NXCodecParameters *par = st->codecpar;

    // The time scale is a factor in the frame rate below and in the later bit rate, so it is made
    // positive here: first from the movie, and failing that as 1.
    if (sc->time_scale <= 0) {
        // A cover item is no track and has no time scale of its own.
        if (!(st->disposition & NX_DISPOSITION_ATTACHED_PIC))
            nx_log(s, NX_LOG_WARNING, "stream %d, timescale not set\n", st->index);
        sc->time_scale = mov->time_scale > 0 ? mov->time_scale : 1;
    }

    // Sample description ids in stsc start at 1, while the extradata arrays start at 0. When the
    // first chunks use id 3, entry 2 replaces the current extradata. Id 1 needs no change, and the
    // check against stsd_count keeps the index inside the arrays.
    if (sc->stsc_count && sc->extradata_size && !sc->iamf && sc->stsc_data[0].id > 1 &&
        sc->stsc_data[0].id <= sc->stsd_count) {
        sc->last_stsd_index = sc->stsc_data[0].id - 1;
        nx_freep(&par->extradata);
        par->extradata_size = sc->extradata_size[sc->last_stsd_index];
        if (par->extradata_size > 0) {
            // The buffer is longer than extradata_size by the input padding, which stays zero
            // because only the real bytes are copied over it.
            par->extradata = static_cast<uint8_t *>(
                nx_mallocz(static_cast<size_t>(par->extradata_size) + NX_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata) {
                // The old extradata is already freed, so the size is cleared to agree with the
                // null pointer before the error is returned.
                par->extradata_size = 0;
                return NXERROR(ENOMEM);
            }
            memcpy(par->extradata, sc->extradata[sc->last_stsd_index],
                   static_cast<size_t>(par->extradata_size));
        } else {
            par->extradata_size = 0;
        }
    }

    switch (par->codec_type) {
    case NXMEDIA_TYPE_AUDIO:
        if (par->codec_id == NX_CODEC_ID_AAC)
            kr_sti(st)->skip_samples = sc->start_pad;
        break;
    case NXMEDIA_TYPE_VIDEO:
        // Average frame rate is time scale times frames over duration, reduced to int range: 90000
        // * 300 / 900900 becomes 30000/1001. The cast makes the product 64-bit, as it can exceed
        // an int.
        if (sc->nb_frames_for_fps > 0 && sc->duration_for_fps > 0)
            nx_reduce(&st->avg_frame_rate.num, &st->avg_frame_rate.den,
                      static_cast<int64_t>(sc->time_scale) * sc->nb_frames_for_fps,
                      sc->duration_for_fps, INT_MAX);
        break;
    case NXMEDIA_TYPE_SUBTITLE:
        // Subtitle streams without usable dimensions of their own take those of the track.
        if (par->width <= 0 || par->height <= 0) {
            par->width = sc->width;
            par->height = sc->height;
        }
        // Extradata of exactly the palette's size is taken as raw big-endian colour words. They
        // are copied to a local array and converted from YUV to RGB there, so the old extradata
        // can be freed before the text form of the palette is written to the parameters.
        if (par->codec_id == NX_CODEC_ID_DVD_SUBTITLE &&
            par->extradata_size == static_cast<int>(KR_DVDCLUT_CLUT_SIZE)) {
            uint32_t palette[KR_DVDCLUT_CLUT_LEN];
            for (int i = 0; i < KR_DVDCLUT_CLUT_LEN; i++) {
                const uint8_t *p = par->extradata + 4 * i;
                palette[i] = (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) |
                             p[3];
            }
            int ret = kr_dvdclut_yuv_to_rgb(palette, KR_DVDCLUT_CLUT_SIZE);
            if (ret < 0)
                return ret;
            nx_freep(&par->extradata);
            par->extradata_size = 0;
            ret = kr_dvdclut_palette_to_text(palette, KR_DVDCLUT_CLUT_SIZE, par);
            if (ret < 0)
                return ret;
        }
        break;
    default:
        break;
    }
    // The first test keeps a version of zero, which would also pass the upper limit, from
    // switching on full parsing.
    if (mov->handbrake_version && mov->handbrake_version <= 10002 &&
        par->codec_id == NX_CODEC_ID_MP3) {
        nx_log(s, NX_LOG_VERBOSE, "Forcing full parsing for mp3 stream\n");
        kr_stream_set_parsing_mode(st, KR_STREAM_PARSE_FULL);
    }
    return 0;
}

} // namespace

// Reads everything needed before packets can be returned. The order matters: the box walk fills
// the tracks, timecodes are read before they are copied between streams, finish_stream settles the
// time scales before bit rates use them, and chapter streams are dropped only after the steps that
// go by stream index.
int kr_mov_read_header(NXFormatContext *s)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    NXIOContext *pb = s->pb;
    mov->fc = s;
    mov->trak_index = -1;
    mov->primary_item_id = mov->cur_item_id = -1;

    // The whole file is treated as one made-up outer box. Its size is unbounded unless the input
    // can seek and is not being followed, in which case it is the file size.
    KRMovBox atom = {kr_mov_tag("root"), INT64_MAX};
    // A followed file's walk stops at its size now unless it has fragments
    // to wait for.
    if ((pb->seekable & NXIO_SEEKABLE_NORMAL) && !kr_mov_followed(mov))
        atom.size = nxio_size(pb);

    // A seekable input gets a second walk from the start when the first found neither moov nor
    // both item boxes. With moov_retry at 0 the closing test passes and raises it to 1, which
    // causes the rewind; after the second walk the same test stops the loop.
    do {
        if (mov->moov_retry)
            nxio_seek(pb, 0, SEEK_SET);
        const int err = kr_mov_read_default(mov, pb, atom);
        // A read the user's stop cut short is no damage: the caller names
        // the stop.
        if (err == NXERROR_EXIT || pb->error == NXERROR_EXIT)
            return NXERROR_EXIT;
        if (err < 0) {
            nx_log(s, NX_LOG_ERROR, "error reading header\n");
            return err;
        }
    } while ((pb->seekable & NXIO_SEEKABLE_NORMAL) && !mov->found_moov &&
             !(mov->found_iloc && mov->found_iinf) && !mov->moov_retry++);

    // The return value tells the failures apart: ESPIPE when the index was passed on an input that
    // cannot go back, EIO when the data ended too early, and invalid data for the rest.
    if (!mov->found_moov && !mov->found_iloc && !mov->found_iinf) {
        nx_log(s, NX_LOG_ERROR, "moov atom not found\n");
        if (mov->lost_moov_at) {
            // A read from a file finds it on a second walk; this input
            // cannot go back to it.
            char tb[NX_FOURCC_MAX_STRING_SIZE];
            nx_fourcc_make_string(tb, mov->lost_moov_type);
            if (mov->lost_moov_after_media)
                nx_log(s, NX_LOG_ERROR,
                       "The index (moov) of this file is typed '%s' (the box at 0x%" PRIx64
                       " holds its movie header) and follows its media data, which an input that "
                       "cannot seek has already passed: read it from a file.\n",
                       tb, mov->lost_moov_at);
            else
                nx_log(s, NX_LOG_ERROR,
                       "The index (moov) of this file is typed '%s' (the box at 0x%" PRIx64
                       " holds its movie header): a read from a file finds it again, an input that "
                       "cannot seek cannot go back to it.\n",
                       tb, mov->lost_moov_at);
            return NXERROR(ESPIPE);
        }
        if (kr_mov_followed(mov)) {
            // A plain file still being written: its writer puts the index
            // after the media data once it is finished. The read ends as
            // one of the same bytes from disk or a pipe.
            nx_log(s, NX_LOG_ERROR,
                   "The index (moov) of this file is not written yet: it ends before its headers "
                   "were all read. A file followed as it is written is read by its fragments; this "
                   "one is read once it is finished.\n");
            return NXERROR(EIO);
        }
        // A box cut by the end of the file: the file stops early. An input
        // read forward only that ended before its index did the same.
        if (mov->root_overrun ||
            (!(pb->seekable & NXIO_SEEKABLE_NORMAL) && pb->eof_reached && !kr_mov_followed(mov)))
            return NXERROR(EIO);
        return NXERROR_INVALIDDATA;
    }
    // This is only a warning, and reading goes on with no streams. Truncation is named ahead of
    // the recorded box damage, and the loss is noted under stream -1 because it belongs to no
    // single stream.
    if (mov->found_moov && !s->nb_streams && mov->movie_box_damage[0] &&
        !mov->heif_item) {
        char why[160];
        if (mov->root_overrun)
            snprintf(why, sizeof(why), "the file is truncated inside its index ('moov')");
        else
            snprintf(why, sizeof(why), "%s, which hides the boxes after it",
                     mov->movie_box_damage);
        nx_log(s, NX_LOG_WARNING, "No track can be read: %s.\n", why);
        kr_format_damage_lost(s, -1, "no track can be read: %s", why);
    }
    kr_mov_name_lost_trak(mov);
    nx_log(s, NX_LOG_TRACE, "on_parse_exit_offset=%" PRId64 "\n", nxio_tell(pb));
    if (!(pb->seekable & NXIO_SEEKABLE_NORMAL)) {
        // The index came after the media data, which an input that cannot
        // seek has gone past: no sample could be read, so say so now
        // rather than end with an empty stream.
        const int64_t here = nxio_tell(pb);
        for (unsigned i = 0; i < s->nb_streams; i++) {
            const KRStreamInternal *sti = kr_sti(s->streams[i]);
            // Only the first sample of each stream is compared. If the walk ended at byte 5000000
            // and a first sample lies at byte 48, that sample is already behind the read position.
            if (sti->nb_index_entries && sti->index_entries[0].pos < here) {
                nx_log(s, NX_LOG_ERROR,
                       "The index (moov) of this file follows its media data, which an input "
                       "that cannot seek has already passed: remux the file with the index "
                       "first (-movflags +faststart) or read it from a file.\n");
                return NXERROR(ESPIPE);
            }
        }
    }
    // Items need both boxes. The grids are read after the items, and a failure in either ends the
    // header read.
    if (mov->found_iloc && mov->found_iinf) {
        int err = kr_mov_read_heif_items(mov);
        if (err < 0)
            return err;
        err = kr_mov_read_heif_grids(mov);
        if (err < 0)
            return err;
    }
    // Set for every file, with or without items, so from here on these flags no longer tell
    // whether the boxes were present.
    mov->found_iloc = mov->found_iinf = 1;

    if (mov->nb_chapter_tracks && !mov->ignore_chapters)
        kr_mov_read_chapter_tracks(s);
    if (pb->seekable & NXIO_SEEKABLE_NORMAL) {
        for (unsigned i = 0; i < s->nb_streams; i++) {
            NXStream *st = s->streams[i];
            // Both timecode readers use index entry 0 directly, so streams with an empty index
            // must be skipped here.
            if (!kr_mov_track(st) || !kr_sti(st)->nb_index_entries)
                continue;
            if (st->codecpar->codec_tag == kr_mov_tag("tmcd"))
                read_tmcd_timecode(s, st);
            else if (st->codecpar->codec_tag == kr_mov_tag("rtmd"))
                read_rtmd_timecode(s, st);
        }
    }

    // Copies the timecode string to each stream that names a timecode track by track id. It relies
    // on the strings stored by the loop above, and a stream that names itself is left alone.
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        KRMovTrack *sc = kr_mov_track(st);
        if (!sc || sc->timecode_track <= 0)
            continue;
        NXStream *tmcd = nullptr;
        for (unsigned j = 0; j < s->nb_streams; j++) {
            const KRMovTrack *sc2 = kr_mov_track(s->streams[j]);
            if (sc2 && sc2->id == sc->timecode_track)
                tmcd = s->streams[j];
        }
        if (tmcd && tmcd != st) {
            const NXDictionaryEntry *tc = nx_dict_get(tmcd->metadata, "timecode", nullptr, 0);
            if (tc)
                nx_dict_set(&st->metadata, "timecode", tc->value, 0);
        }
    }

    // The first tmcd stream that has a timecode and is not marked as referenced gives its timecode
    // to the file as a whole, and the search stops there.
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        if (st->codecpar->codec_tag != kr_mov_tag("tmcd"))
            continue;
        bool referenced = false;
        for (unsigned j = 0; j < s->nb_streams; j++) {
            const KRMovTrack *sc2 = kr_mov_track(s->streams[j]);
            if (sc2 && s->streams[j]->codecpar->codec_type == NXMEDIA_TYPE_VIDEO &&
                sc2->timecode_track == static_cast<int>(i) + 1)
                referenced = true;
        }
        const NXDictionaryEntry *tc = nx_dict_get(st->metadata, "timecode", nullptr, 0);
        if (!referenced && tc) {
            nx_dict_set(&s->metadata, "timecode", tc->value, 0);
            break;
        }
    }

    int ret = add_lcevc_groups(s);
    if (ret < 0)
        return ret;

    for (unsigned i = 0; i < s->nb_streams; i++) {
        ret = finish_stream(mov, s, s->streams[i]);
        if (ret < 0)
            return ret;
    }

    if (mov->trex_data || mov->use_mfra_for > 0) {
        for (unsigned i = 0; i < s->nb_streams; i++) {
            NXStream *st = s->streams[i];
            KRMovTrack *sc = kr_mov_track(st);
            if (!sc || sc->duration_for_fps <= 0)
                continue;
            // Bytes times 8 times the time scale, over the duration in time scale units, gives
            // bits per second: 1000000 bytes over 8000 units at a time scale of 1000 is 1000000
            // bit/s.
            st->codecpar->bit_rate = nx_rescale(sc->data_size, static_cast<int64_t>(sc->time_scale) * 8,
                                                sc->duration_for_fps);
            // The rescale reports overflow with this value. The rate is then set to 0, and the
            // read fails only if the user asked for errors to be fatal.
            if (st->codecpar->bit_rate == NX_NOPTS_VALUE) {
                nx_log(s, NX_LOG_WARNING, "Overflow during bit rate calculation %" PRId64
                       " * 8 * %d\n", sc->data_size, sc->time_scale);
                st->codecpar->bit_rate = 0;
                if (s->error_recognition & NX_EF_EXPLODE)
                    return NXERROR_INVALIDDATA;
            }
        }
    }

    // Nonzero rates listed for the movie replace those computed above, matched by stream index.
    // The loop stops at the shorter of the two lists.
    for (int i = 0; i < mov->bitrates_count && i < static_cast<int>(s->nb_streams); i++)
        if (mov->bitrates[i])
            s->streams[i]->codecpar->bit_rate = mov->bitrates[i];

    // Once every step that counts streams by index is done.
    kr_mov_drop_chapter_streams(s);

    kr_rfps_calculate(s);

    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        KRMovTrack *sc = kr_mov_track(st);
        if (!sc)
            continue;
        NXCodecParameters *par = st->codecpar;
        if (par->codec_type == NXMEDIA_TYPE_VIDEO) {
            // The matrix is nine 32-bit integers, 36 bytes, and is not held as a byte pointer, so
            // it is added here directly. It follows the same ownership rule as move_side_data: the
            // pointer is cleared only once the array has taken the buffer.
            if (sc->display_matrix) {
                auto *m = reinterpret_cast<uint8_t *>(sc->display_matrix);
                if (!nx_side_data_array_add(&par->coded_side_data, &par->nb_coded_side_data,
                                            NX_PKT_DATA_DISPLAYMATRIX, m, 9 * sizeof(int32_t)))
                    return NXERROR(ENOMEM);
                sc->display_matrix = nullptr;
            }
            // The chain stops at the first failure, leaving the remaining buffers with the track.
            // Kinds of side data the track lacks pass through as success.
            if ((ret = move_side_data(par, NX_PKT_DATA_STEREO3D, &sc->stereo3d,
                                      sc->stereo3d_size)) < 0 ||
                (ret = move_side_data(par, NX_PKT_DATA_SPHERICAL, &sc->spherical,
                                      sc->spherical_size)) < 0 ||
                (ret = move_side_data(par, NX_PKT_DATA_MASTERING_DISPLAY_METADATA,
                                      &sc->mastering, sc->mastering_size)) < 0 ||
                (ret = move_side_data(par, NX_PKT_DATA_CONTENT_LIGHT_LEVEL, &sc->coll,
                                      sc->coll_size)) < 0 ||
                (ret = move_side_data(par, NX_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT,
                                      &sc->ambient, sc->ambient_size)) < 0)
                return ret;
        } else if (par->codec_type == NXMEDIA_TYPE_AUDIO) {
            ret = kr_replaygain_export(st, s->metadata);
            if (ret < 0)
                return ret;
        }
    }

    // Stream ids were compared with tref_id when the LCEVC groups were built, so this has to stay
    // after that step.
    kr_mov_iamf_shift_stream_ids(s);

    kr_configure_buffers_for_index(s, 1000000);

    // Fragments up to and including the current one are marked as having their headers read. With
    // moof offsets 1000, 5000 and 9000 and the current fragment at 5000, the first two are marked
    // and the third is left as it was.
    for (int i = 0; i < mov->frag_index.nb_items; i++)
        if (mov->frag_index.item[i].moof_offset <= static_cast<int64_t>(mov->fragment.moof_offset))
            mov->frag_index.item[i].headers_read = 1;
    kr_mov_hold_for_seek(s);
    return 0;
}

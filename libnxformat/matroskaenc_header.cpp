// The WebM file header: EBML header, Segment start, the reserved SeekHead,
// Info, Tracks, Chapters and Tags, and the reservations that the trailer
// fills in later.
#include <cerrno>
#include <cinttypes>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/av1.h"
#include "libnxformat/internal.h"
#include "libnxformat/lang_code.h"
#include "libnxformat/matroskaenc.h"
#include "libnxformat/metadata.h"
#include "libnxformat/mux.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/parseutils.h"
#include "libnxutil/samplefmt.h"

namespace {

// Generic metadata names to Matroska tag names.
const NXMetadataConv mkv_metadata_conv[] = {
    {"LEAD_PERFORMER", "performer"},
    {"PART_NUMBER", "track"},
    {nullptr, nullptr},
};

// Seconds between 1970-01-01 and 2001-01-01, the origin of DateUTC.
constexpr int64_t kDateUtcEpochNs = INT64_C(978307200000000000);


// The file's own DURATION tag wins if it parses to a positive time; otherwise the longest of the
// stream tags is taken. The result is in microseconds, and 0 means that none was found.
int64_t get_metadata_duration(NXFormatContext *s)
{
    int64_t max = 0;
    int64_t us;
    const NXDictionaryEntry *e = nx_dict_get(s->metadata, "DURATION", nullptr, 0);
    if (e && nx_parse_time(&us, e->value, 1) == 0 && us > 0) {
        nx_log(s, NX_LOG_DEBUG, "get_metadata_duration found duration in context metadata: %" PRId64 "\n", us);
        return us;
    }
    for (unsigned i = 0; i < s->nb_streams; i++) {
        e = nx_dict_get(s->streams[i]->metadata, "DURATION", nullptr, 0);
        // The maximum starts at 0, so unparsable and negative tags have no effect.
        if (e && nx_parse_time(&us, e->value, 1) == 0)
            max = std::max(max, us);
    }
    nx_log(s, NX_LOG_DEBUG, "get_metadata_duration returned: %" PRId64 "\n", max);
    return max;
}

int write_info(NXFormatContext *s, KRMatroskaMuxContext *mkv, NXIOContext *pb)
{
    // Info is built in memory, so its size is known when it is written and offsets within it stay
    // usable for patching.
    int ret = nxio_open_dyn_buf(&mkv->info.bc);
    if (ret < 0)
        return ret;
    NXIOContext *info = mkv->info.bc;
    // One tick is 1,000,000 ns, so the Duration below is in milliseconds.
    kr_ebml_write_uint(info, MATROSKA_ID_TIMECODESCALE, 1000000);
    if (const NXDictionaryEntry *t = nx_dict_get(s->metadata, "title", nullptr, 0))
        kr_ebml_write_string(info, MATROSKA_ID_TITLE, t->value);
    // Bit-exact output gets a constant name and ignores the encoding_tool tag.
    if (s->flags & NXFMT_FLAG_BITEXACT) {
        kr_ebml_write_string(info, MATROSKA_ID_MUXINGAPP, "Nxfm");
        kr_ebml_write_string(info, MATROSKA_ID_WRITINGAPP, "Nxfm");
    } else {
        kr_ebml_write_string(info, MATROSKA_ID_MUXINGAPP, KR_LIBNXFORMAT_IDENT);
        const NXDictionaryEntry *tool = nx_dict_get(s->metadata, "encoding_tool", nullptr, 0);
        kr_ebml_write_string(info, MATROSKA_ID_WRITINGAPP,
                             tool ? tool->value : KR_LIBNXFORMAT_IDENT);
    }

    int64_t creation_time = 0;
    if (kr_parse_creation_time_metadata(s, &creation_time, 0) > 0) {
        // Nanoseconds since 2001; a time far off the calendar cannot wrap.
        int64_t ns;
        // The tag is in microseconds. 978307201000000 becomes 978307201000000000 ns, and less the
        // epoch that leaves 1000000000, one second into 2001.
        if (__builtin_mul_overflow(creation_time, 1000, &ns) ||
            __builtin_sub_overflow(ns, kDateUtcEpochNs, &ns)) {
            nx_log(s, NX_LOG_WARNING, "creation_time out of range, DateUTC not written\n");
        } else {
            kr_ebml_put_id(info, MATROSKA_ID_DATEUTC);
            // One size byte with the value 8: the date is a signed 64-bit count.
            nxio_w8(info, 0x88);
            nxio_wb64(info, static_cast<uint64_t>(ns));
        }
    }

    mkv->duration = 0;
    // Relative to the start of the Info payload, not to the file. It is recorded even when nothing
    // is written there, as on a live output.
    mkv->duration_offset = nxio_tell(info);
    if (!mkv->is_live) {
        const int64_t metadata_duration = get_metadata_duration(s);
        // A duration set on the context goes before one from the tags. Microseconds divided by
        // 1000 give ticks: 2500000 is written as 2500.0.
        if (s->duration > 0) {
            const int64_t scaled = s->duration / 1000;
            kr_ebml_write_float(info, MATROSKA_ID_DURATION, static_cast<double>(scaled));
            nx_log(s, NX_LOG_DEBUG, "Write early duration from recording time = %" PRIu64 "\n",
                   static_cast<uint64_t>(scaled));
        } else if (metadata_duration > 0) {
            const int64_t scaled = metadata_duration / 1000;
            kr_ebml_write_float(info, MATROSKA_ID_DURATION, static_cast<double>(scaled));
            nx_log(s, NX_LOG_DEBUG, "Write early duration from metadata = %" PRIu64 "\n",
                   static_cast<uint64_t>(scaled));
        } else if (pb->seekable & NXIO_SEEKABLE_NORMAL) {
            kr_ebml_put_void(info, KR_MKV_DURATION_ELEMENT_SIZE);
        }
    }
    return kr_mkv_flush_level1_tentative(pb, &mkv->info, mkv, MATROSKA_ID_INFO);
}

// The CodecPrivate of a track, written into its reserved space.
int write_codecprivate(NXFormatContext *s, KRMatroskaMuxContext *mkv, KRMkvTrack *track,
                       const NXCodecParameters *par, NXIOContext *pb)
{
    // The scratch buffer is shared with write_tag(), so its data must be used up before the next
    // reset.
    NXIOContext *dyn = mkv->tmp_bc;
    krio_reset_dyn_buf(dyn);
    int reserved = 0;
    int ret = 0;
    switch (par->codec_id) {
    case NX_CODEC_ID_VORBIS:
        ret = kr_mkv_put_xiph_codecpriv(s, dyn, par->codec_id, par->extradata,
                                        par->extradata_size);
        break;
    case NX_CODEC_ID_AV1:
        // An AV1 track without extradata gets only reserved space: the length is then 0 and the
        // whole space is written as a Void until an av1C is available.
        if (par->extradata_size)
            ret = kr_isom_write_av1c(dyn, par->extradata, par->extradata_size, 1);
        else
            reserved = KR_MKV_AV1C_RESERVED;
        break;
    // Other codecs store their extradata as it is; without any, no CodecPrivate is written.
    default:
        if (par->extradata_size)
            nxio_write(dyn, par->extradata, par->extradata_size);
        break;
    }
    if (ret < 0)
        return ret;
    uint8_t *data = nullptr;
    const int len = nxio_get_dyn_buf(dyn, &data);
    if (dyn->error < 0)
        return dyn->error;
    // An offset within the Tracks payload, because pb is the memory buffer of that element.
    track->codecpriv_offset = nxio_tell(pb);
    if (len + reserved > 0) {
        track->codecpriv_size = static_cast<unsigned>(len + reserved);
        kr_mkv_write_codecpriv_in_space(pb, len + reserved, data, len);
    }
    return 0;
}

// Writes one TrackEntry and sets the track's fields that depend on the codec parameters: the
// timestamp offset, the default durations and the offsets for later patching. An error leaves the
// entry unclosed, so the caller has to give up the header.
int write_track(NXFormatContext *s, KRMatroskaMuxContext *mkv, NXStream *st, KRMkvTrack *track,
                NXIOContext *pb, int is_default)
{
    NXCodecParameters *par = st->codecpar;
    const KREbmlMaster entry = kr_ebml_open_master(pb, MATROSKA_ID_TRACKENTRY, 0);

    kr_ebml_write_uint(pb, MATROSKA_ID_TRACKNUMBER, track->track_num);
    kr_ebml_write_uid(pb, MATROSKA_ID_TRACKUID, track->uid);
    kr_ebml_write_uint(pb, MATROSKA_ID_TRACKFLAGLACING, 0);
    if (const NXDictionaryEntry *t = nx_dict_get(st->metadata, "title", nullptr, 0))
        kr_ebml_write_string(pb, MATROSKA_ID_TRACKNAME, t->value);
    const NXDictionaryEntry *lang = nx_dict_get(st->metadata, "language", nullptr, 0);
    // An empty language counts as a missing one. The element is written in both cases, because
    // Matroska takes an absent one as English.
    kr_ebml_write_string(pb, MATROSKA_ID_TRACKLANGUAGE, lang && *lang->value ? lang->value : "und");
    // The flag defaults to 1 in Matroska, so only a 0 has to be written.
    if (!is_default)
        kr_ebml_write_uint(pb, MATROSKA_ID_TRACKFLAGDEFAULT, 0);
    if (st->disposition & NX_DISPOSITION_FORCED)
        kr_ebml_write_uint(pb, MATROSKA_ID_TRACKFLAGFORCED, 1);

    // Used only in the subtitle case further down. Captions and plain subtitles keep this type,
    // descriptions and metadata become metadata tracks; if several dispositions are set, captions
    // are tested first, then descriptions.
    int track_type = MATROSKA_TRACK_TYPE_SUBTITLE;
    if (par->codec_id == NX_CODEC_ID_WEBVTT) {
        const char *codec_id;
        if (st->disposition & NX_DISPOSITION_CAPTIONS) {
            codec_id = "D_WEBVTT/CAPTIONS";
        } else if (st->disposition & NX_DISPOSITION_DESCRIPTIONS) {
            codec_id = "D_WEBVTT/DESCRIPTIONS";
            track_type = MATROSKA_TRACK_TYPE_METADATA;
        } else if (st->disposition & NX_DISPOSITION_METADATA) {
            codec_id = "D_WEBVTT/METADATA";
            track_type = MATROSKA_TRACK_TYPE_METADATA;
        } else {
            codec_id = "D_WEBVTT/SUBTITLES";
        }
        kr_ebml_write_string(pb, MATROSKA_ID_CODECID, codec_id);
    } else {
        const char *codec_id = nullptr;
        // The table ends with NX_CODEC_ID_NONE. A codec that is not in it fails the whole header.
        for (int j = 0; kr_webm_codec_tags[j].id != NX_CODEC_ID_NONE; j++) {
            if (kr_webm_codec_tags[j].id == par->codec_id) {
                codec_id = kr_webm_codec_tags[j].str;
                break;
            }
        }
        if (!codec_id) {
            nx_log(s, NX_LOG_ERROR,
                   "Only VP8 or VP9 or AV1 video and Vorbis or Opus audio and WebVTT subtitles "
                   "are supported for WebM.\n");
            return NXERROR(EINVAL);
        }
        kr_ebml_write_string(pb, MATROSKA_ID_CODECID, codec_id);
    }

    switch (par->codec_type) {
    case NXMEDIA_TYPE_AUDIO: {
        // Checked first, since the rate is a divisor below.
        if (par->sample_rate <= 0) {
            nx_log(s, NX_LOG_ERROR, "Invalid sample rate %d\n", par->sample_rate);
            return NXERROR(EINVAL);
        }
        if (par->initial_padding) {
            if (par->initial_padding < 0) {
                nx_log(s, NX_LOG_ERROR, "Initial padding is invalid\n");
                return NXERROR(EINVAL);
            }
            // Opus counts its pre-skip at 48 kHz whatever rate the track
            // states (the rate of the source before encoding).
            const NXRational padding_tb{1, par->codec_id == NX_CODEC_ID_OPUS ? 48000
                                                                              : par->sample_rate};
            // The delay is stored in nanoseconds and, for shifting timestamps, in the stream's
            // time base. 480 Opus samples are 10000000 ns, or 10 ticks of 1/1000 s.
            const int64_t codecdelay = nx_rescale_q(par->initial_padding, padding_tb,
                                                    NXRational{1, 1000000000});
            kr_ebml_write_uint(pb, MATROSKA_ID_CODECDELAY, static_cast<uint64_t>(codecdelay));
            track->ts_offset = nx_rescale_q(par->initial_padding, padding_tb, st->time_base);
            // The first packets may start before zero by as much as the padding; the offset brings
            // them back to zero or above.
            kr_sti(st)->lowest_ts_allowed = -track->ts_offset;
        }
        // 80 ms in nanoseconds, what a decoder should decode ahead of a seek target for Opus to
        // settle.
        if (par->codec_id == NX_CODEC_ID_OPUS)
            kr_ebml_write_uint(pb, MATROSKA_ID_SEEKPREROLL, 80000000);
        kr_ebml_write_uint(pb, MATROSKA_ID_TRACKTYPE, MATROSKA_TRACK_TYPE_AUDIO);

        const int frame_size = nx_frame_duration(par, 0);
        // Without a fixed frame size there is no default duration, and both bounds are left as
        // they were.
        if (frame_size > 0) {
            const uint64_t ns = static_cast<uint64_t>(frame_size) * 1000000000 / par->sample_rate;
            kr_ebml_write_uint(pb, MATROSKA_ID_TRACKDEFAULTDURATION, ns);
            const uint64_t ms = static_cast<uint64_t>(frame_size) * 1000;
            // The two bounds are the duration in whole milliseconds rounded down and up. 1024
            // samples at 44100 Hz last 23.2 ms, which gives 23 and 24; 960 at 48000 Hz give 20 and
            // 20.
            track->default_duration_low = ms / par->sample_rate;
            track->default_duration_high =
                track->default_duration_low + (ms % par->sample_rate != 0);
        }

        // The children take only a few bytes, so a one-byte size field is enough.
        const KREbmlMaster audio = kr_ebml_open_master(pb, MATROSKA_ID_TRACKAUDIO, 1);
        kr_ebml_write_uint(pb, MATROSKA_ID_AUDIOCHANNELS, par->ch_layout.nb_channels);
        // The rate is an element of fixed size, so it can be overwritten at this offset without
        // moving the rest.
        track->sample_rate_offset = nxio_tell(pb);
        kr_ebml_write_float(pb, MATROSKA_ID_AUDIOSAMPLINGFREQ, par->sample_rate);
        // The first source that gives a non-zero depth is used: the codec itself, the raw sample
        // depth, the sample format, then the coded depth. If all give 0, the element is left out.
        int bit_depth = nx_bits_per_sample(par->codec_id);
        if (!bit_depth)
            bit_depth = par->bits_per_raw_sample;
        if (!bit_depth && par->format >= 0)
            bit_depth = nx_get_bytes_per_sample(static_cast<NXSampleFormat>(par->format)) * 8;
        if (!bit_depth)
            bit_depth = par->bits_per_coded_sample;
        if (bit_depth)
            kr_ebml_write_uint(pb, MATROSKA_ID_AUDIOBITDEPTH, static_cast<uint64_t>(bit_depth));
        kr_ebml_close_master(pb, audio);
        break;
    }
    case NXMEDIA_TYPE_SUBTITLE:
        kr_ebml_write_uint(pb, MATROSKA_ID_TRACKTYPE, static_cast<uint64_t>(track_type));
        break;
    case NXMEDIA_TYPE_VIDEO: {
        mkv->have_video = 1;
        kr_ebml_write_uint(pb, MATROSKA_ID_TRACKTYPE, MATROSKA_TRACK_TYPE_VIDEO);
        // The average rate is preferred; the other one serves only if the average is unset or
        // invalid. If neither is valid, no default duration is written.
        NXRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0
                              ? st->avg_frame_rate
                              : st->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) {
            // Widened before multiplying, because an int would overflow. A rate of 30000/1001
            // gives 33366666 ns, and bounds of 33 and 34 ms.
            const uint64_t num = static_cast<uint64_t>(rate.den) * 1000000000;
            kr_ebml_write_uint(pb, MATROSKA_ID_TRACKDEFAULTDURATION, num / rate.num);
            const uint64_t ms = static_cast<uint64_t>(rate.den) * 1000;
            track->default_duration_low = ms / rate.num;
            track->default_duration_high =
                track->default_duration_low + (ms % static_cast<uint64_t>(rate.num) != 0);
        }
        const int ret = kr_mkv_write_video(s, st, par, pb);
        if (ret < 0)
            return ret;
        break;
    }
    default:
        nx_log(s, NX_LOG_ERROR, "Only audio, video, and subtitles are supported for Matroska.\n");
        return NXERROR(EINVAL);
    }

    // A WebVTT track is described by its codec ID alone and gets no CodecPrivate.
    if (par->codec_id != NX_CODEC_ID_WEBVTT) {
        const int ret = write_codecprivate(s, mkv, track, par, pb);
        if (ret < 0)
            return ret;
    }
    kr_ebml_close_master(pb, entry);
    return 0;
}

int write_tracks(NXFormatContext *s, KRMatroskaMuxContext *mkv, NXIOContext *pb)
{
    // A file of attachments only, or without streams, has no Tracks element.
    if (mkv->nb_attachments == s->nb_streams)
        return 0;
    int ret = nxio_open_dyn_buf(&mkv->track.bc);
    if (ret < 0)
        return ret;

    // Stream indexes; -1 means none chosen and so matches no stream below.
    int video_default = -1, audio_default = -1, subtitle_default = -1;
    // In mode 2 only the streams' own dispositions count, and nothing is chosen for them.
    if (mkv->default_mode != 2) {
        // The first stream of each type with the default disposition, else
        // the first of its type (subtitles only in mode "infer").
        int first_video = -1, first_audio = -1, first_subtitle = -1;
        for (unsigned i = 0; i < s->nb_streams; i++) {
            const NXStream *st = s->streams[i];
            const bool def = st->disposition & NX_DISPOSITION_DEFAULT;
            switch (st->codecpar->codec_type) {
            case NXMEDIA_TYPE_VIDEO:
                if (first_video < 0)
                    first_video = static_cast<int>(i);
                if (def && video_default < 0)
                    video_default = static_cast<int>(i);
                break;
            case NXMEDIA_TYPE_AUDIO:
                if (first_audio < 0)
                    first_audio = static_cast<int>(i);
                if (def && audio_default < 0)
                    audio_default = static_cast<int>(i);
                break;
            case NXMEDIA_TYPE_SUBTITLE:
                if (first_subtitle < 0)
                    first_subtitle = static_cast<int>(i);
                if (def && subtitle_default < 0)
                    subtitle_default = static_cast<int>(i);
                break;
            default:
                break;
            }
        }
        // With two audio streams of which only the second is marked, the second is chosen and the
        // first gets a default flag of 0. With neither marked, the first is chosen.
        if (video_default < 0)
            video_default = first_video;
        if (audio_default < 0)
            audio_default = first_audio;
        // In the other modes a subtitle track becomes the default only if it is marked as such.
        if (subtitle_default < 0 && mkv->default_mode == 0)
            subtitle_default = first_subtitle;
    }

    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        if (st->codecpar->codec_type == NXMEDIA_TYPE_ATTACHMENT)
            continue;
        const int idx = static_cast<int>(i);
        // A marked stream keeps its flag even if another of its type was chosen, so several
        // defaults of one type can occur.
        const bool is_default = (st->disposition & NX_DISPOSITION_DEFAULT) ||
                                idx == video_default || idx == audio_default ||
                                idx == subtitle_default;
        // The tracks array runs parallel to the streams, attachments included, so the stream index
        // is used unchanged.
        ret = write_track(s, mkv, st, &mkv->tracks[i], mkv->track.bc, is_default);
        if (ret < 0)
            return ret;
    }
    return kr_mkv_flush_level1_tentative(pb, &mkv->track, mkv, MATROSKA_ID_TRACKS);
}

} // namespace

bool kr_mkv_seekable_not_live(const KRMatroskaMuxContext *mkv, const NXIOContext *pb)
{
    return (pb->seekable & NXIO_SEEKABLE_NORMAL) && !mkv->is_live;
}

// Keys are compared without regard to case. Language is skipped only for a track, which has an
// element for it; the file's own language is kept as a Tag.
bool kr_mkv_skip_tag(const char *key, bool is_stream)
{
    static const char *const skipped[] = {"title", "stereo_mode", "creation_time",
                                          "encoding_tool", "duration"};
    for (const char *k : skipped)
        if (!nx_strcasecmp(key, k))
            return true;
    return is_stream && !nx_strcasecmp(key, "language");
}

namespace {

// Writes the Tag of one target (none: global) when it has anything to hold.
int write_tag(KRMatroskaMuxContext *mkv, const NXDictionary *m, const uint64_t *track_uid,
              bool reserve_duration, int64_t *duration_offset)
{
    // The Tag is put together in the scratch buffer first, so one that turns out empty can be
    // dropped without a trace in the Tags buffer.
    NXIOContext *tmp = mkv->tmp_bc;
    krio_reset_dyn_buf(tmp);
    const KREbmlMaster tag = kr_ebml_open_master(tmp, MATROSKA_ID_TAG, 0);
    const KREbmlMaster targets = kr_ebml_open_master(tmp, MATROSKA_ID_TAGTARGETS, 1 + 1 + 8);
    // A Targets element without a UID makes the Tag apply to the whole file.
    if (track_uid)
        kr_ebml_write_uid(tmp, MATROSKA_ID_TAGTARGETS_TRACKUID, *track_uid);
    kr_ebml_close_master(tmp, targets);

    bool any = false;
    // An empty key with suffixes ignored matches each entry, so this walks the whole dictionary.
    for (const NXDictionaryEntry *e = nullptr; (e = nx_dict_get(m, "", e, NX_DICT_IGNORE_SUFFIX));) {
        if (kr_mkv_skip_tag(e->key, track_uid != nullptr))
            continue;
        const int ret = kr_mkv_write_simpletag(tmp, e);
        if (ret < 0)
            return ret;
        any = true;
    }
    int64_t void_pos = 0;
    if (reserve_duration) {
        // The place is kept as a Void at the end of the Tag. It also counts as content, so a track
        // without metadata still gets a Tag that can take its duration.
        void_pos = nxio_tell(tmp);
        kr_ebml_put_void(tmp, KR_MKV_DURATION_TAG_SIZE);
        any = true;
    }
    if (!any)
        return 0;
    kr_ebml_close_master(tmp, tag);
    if (tmp->error < 0)
        return tmp->error;

    uint8_t *buf = nullptr;
    const int size = nxio_get_dyn_buf(tmp, &buf);
    // Opened on the first Tag only; a null buffer afterwards tells write_tags() that there is
    // nothing to write.
    if (!mkv->tags.bc) {
        const int ret = nxio_open_dyn_buf(&mkv->tags.bc);
        if (ret < 0)
            return ret;
    }
    // Turned from an offset in the scratch buffer into one in the Tags payload: with 200 bytes
    // already there and the Void at 60, it is 260. It has to be computed before the write moves
    // the position.
    if (reserve_duration && duration_offset)
        *duration_offset = nxio_tell(mkv->tags.bc) + void_pos;
    nxio_write(mkv->tags.bc, buf, size);
    return 0;
}

} // namespace

int kr_mkv_build_tags(NXFormatContext *s, KRMatroskaMuxContext *mkv, bool reserve)
{
    // This renames keys in the contexts' own metadata, and must come first so that the Tags get
    // the Matroska names.
    kr_metadata_conv_ctx(s, mkv_metadata_conv, nullptr);

    // The file's Tag comes first and gets no room for a duration; only tracks have that.
    int ret = write_tag(mkv, s->metadata, nullptr, false, nullptr);
    if (ret < 0)
        return ret;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const NXStream *st = s->streams[i];
        if (st->codecpar->codec_type == NXMEDIA_TYPE_ATTACHMENT)
            continue;
        KRMkvTrack *track = &mkv->tracks[i];
        // The track's duration offset is set only when room is reserved, otherwise it keeps its
        // value.
        ret = write_tag(mkv, st->metadata, &track->uid, reserve, &track->duration_offset);
        if (ret < 0)
            return ret;
    }
    return 0;
}

namespace {

int write_tags(NXFormatContext *s, KRMatroskaMuxContext *mkv, NXIOContext *pb)
{
    // Room is kept only where the trailer can come back to fill it; elsewhere a Void would stay in
    // the file for good.
    const int ret = kr_mkv_build_tags(s, mkv, kr_mkv_seekable_not_live(mkv, pb));
    if (ret < 0)
        return ret;
    if (mkv->tags.bc)
        return kr_mkv_flush_level1_tentative(pb, &mkv->tags, mkv, MATROSKA_ID_TAGS);
    return 0;
}

} // namespace

// The version tells which Matroska features the file may use, while the read version of 2 is what
// a reader must at least support. The two maxima state the limits the writer keeps to: IDs of four
// bytes, sizes of eight.
void kr_mkv_write_ebml_header(NXIOContext *pb, const char *doctype, int version)
{
    const KREbmlMaster header = kr_ebml_open_master(pb, EBML_ID_HEADER, 0);
    kr_ebml_write_uint(pb, EBML_ID_EBMLVERSION, 1);
    kr_ebml_write_uint(pb, EBML_ID_EBMLREADVERSION, 1);
    kr_ebml_write_uint(pb, EBML_ID_EBMLMAXIDLENGTH, 4);
    kr_ebml_write_uint(pb, EBML_ID_EBMLMAXSIZELENGTH, 8);
    kr_ebml_write_string(pb, EBML_ID_DOCTYPE, doctype);
    kr_ebml_write_uint(pb, EBML_ID_DOCTYPEVERSION, static_cast<uint64_t>(version));
    kr_ebml_write_uint(pb, EBML_ID_DOCTYPEREADVERSION, 2);
    kr_ebml_close_master(pb, header);
}

int kr_mkv_write_simpletag(NXIOContext *pb, const NXDictionaryEntry *t)
{
    // The key is changed below, so a copy is used and the dictionary stays as it was.
    char *key = nx_strdup(t->key);
    if (!key)
        return NXERROR(ENOMEM);
    const char *lang = nullptr;
    if (char *dash = strrchr(key, '-')) {
        // A suffix after the last dash is cut off only if it is a known language: "comment-eng"
        // becomes COMMENT with the language eng, while a key with another suffix keeps its dash.
        lang = kr_lang_code_convert(dash + 1, KR_LANG_ISO639_2_BIBL);
        if (lang)
            *dash = '\0';
    }
    // Only ASCII letters and spaces change, so "album artist" becomes ALBUM_ARTIST and the bytes
    // of other characters pass through.
    for (char *p = key; *p; p++) {
        if (*p == ' ')
            *p = '_';
        else if (*p >= 'a' && *p <= 'z')
            *p -= 'a' - 'A';
    }
    const KREbmlMaster tag = kr_ebml_open_master(pb, MATROSKA_ID_SIMPLETAG, 0);
    kr_ebml_write_string(pb, MATROSKA_ID_TAGNAME, key);
    if (lang)
        kr_ebml_write_string(pb, MATROSKA_ID_TAGLANG, lang);
    kr_ebml_write_string(pb, MATROSKA_ID_TAGSTRING, t->value);
    kr_ebml_close_master(pb, tag);
    nx_free(key);
    return 0;
}

int kr_mkv_write_chapters(NXFormatContext *s)
{
    auto *mkv = static_cast<KRMatroskaMuxContext *>(s->priv_data);
    // The flag keeps the chapters from being written twice if this is called again once the header
    // is done.
    if (!s->nb_chapters || mkv->wrote_chapters)
        return 0;

    // The chapters' own ids are the UIDs when all are non-zero and distinct.
    bool use_ids = true;
    for (unsigned i = 0; i < s->nb_chapters && use_ids; i++) {
        if (!s->chapters[i]->id)
            use_ids = false;
        // Each id is compared with those before it, and the search stops at the first zero or
        // repeated one.
        for (unsigned j = 0; j < i && use_ids; j++)
            if (s->chapters[j]->id == s->chapters[i]->id)
                use_ids = false;
    }

    NXIOContext *dyn = nullptr;
    int ret = nxio_open_dyn_buf(&dyn);
    if (ret < 0)
        return ret;
    const KREbmlMaster edition = kr_ebml_open_master(dyn, MATROSKA_ID_EDITIONENTRY, 0);
    for (unsigned i = 0; i < s->nb_chapters; i++) {
        const NXChapter *c = s->chapters[i];
        const int64_t start = nx_rescale_q(c->start, c->time_base, NXRational{1, 1000000000});
        const int64_t end = nx_rescale_q(c->end, c->time_base, NXRational{1, 1000000000});
        // Times are unsigned nanoseconds in the file, so a negative start cannot be stored. An end
        // equal to the start is accepted.
        if (start < 0 || end < start) {
            nx_log(s, NX_LOG_ERROR, "Invalid chapter start (%" PRId64 ") or end (%" PRId64 ").\n",
                   start, end);
            krio_free_dyn_buf(&dyn);
            return NXERROR_INVALIDDATA;
        }
        const KREbmlMaster atom = kr_ebml_open_master(dyn, MATROSKA_ID_CHAPTERATOM, 0);
        kr_ebml_write_uint(dyn, MATROSKA_ID_CHAPTERUID,
                           use_ids ? static_cast<uint64_t>(c->id) : i + 1);
        kr_ebml_write_uint(dyn, MATROSKA_ID_CHAPTERTIMESTART, static_cast<uint64_t>(start));
        kr_ebml_write_uint(dyn, MATROSKA_ID_CHAPTERTIMEEND, static_cast<uint64_t>(end));
        if (const NXDictionaryEntry *t = nx_dict_get(c->metadata, "title", nullptr, 0)) {
            const KREbmlMaster display = kr_ebml_open_master(dyn, MATROSKA_ID_CHAPTERDISPLAY, 0);
            kr_ebml_write_string(dyn, MATROSKA_ID_CHAPSTRING, t->value);
            kr_ebml_write_string(dyn, MATROSKA_ID_CHAPLANG, "und");
            kr_ebml_close_master(dyn, display);
        }
        kr_ebml_close_master(dyn, atom);
    }
    kr_ebml_close_master(dyn, edition);
    mkv->wrote_chapters = 1;
    // Nothing in the chapters is patched later, so the buffer is freed here. The element gets a
    // seek entry like the other level-1 elements.
    return kr_mkv_flush_level1(s->pb, &dyn, mkv, MATROSKA_ID_CHAPTERS, 0, 0, 1);
}

int kr_mkv_write_header(NXFormatContext *s)
{
    auto *mkv = static_cast<KRMatroskaMuxContext *>(s->priv_data);
    NXIOContext *pb = s->pb;

    // The scratch buffer has to exist before Tracks and Tags are built, as both use it.
    int ret = nxio_open_dyn_buf(&mkv->tmp_bc);
    if (ret < 0)
        return ret;

    // Version 4 is needed for the codec delay and seek pre-roll of Opus, and is also set when
    // stereo or alpha mode is given in the metadata of the file or of a stream.
    int version = 2;
    if (nx_dict_get(s->metadata, "stereo_mode", nullptr, 0) ||
        nx_dict_get(s->metadata, "alpha_mode", nullptr, 0))
        version = 4;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const NXStream *st = s->streams[i];
        if (st->codecpar->codec_id == NX_CODEC_ID_OPUS ||
            nx_dict_get(st->metadata, "stereo_mode", nullptr, 0) ||
            nx_dict_get(st->metadata, "alpha_mode", nullptr, 0))
            version = 4;
    }
    kr_mkv_write_ebml_header(pb, "webm", version);

    kr_ebml_put_id(pb, MATROSKA_ID_SEGMENT);
    // The Segment's length is not known yet, so it starts out unknown. The added bit 56 is the
    // marker of an eight-byte size, which makes the bytes 0x01 and seven times 0xFF.
    nxio_wb64(pb, KR_EBML_UNKNOWN_LENGTH | (UINT64_C(1) << 56));
    // The origin of all seek positions, so it is set before any level-1 element is written.
    mkv->segment_offset = nxio_tell(pb);

    mkv->seekhead.filepos = nxio_tell(pb);
    mkv->seekhead.reserved_size = KR_MKV_SEEKHEAD_RESERVED;
    // The SeekHead stands in front of the elements it lists, whose positions are not known yet;
    // the Void keeps room for it.
    kr_ebml_put_void(pb, KR_MKV_SEEKHEAD_RESERVED);

    ret = write_info(s, mkv, pb);
    if (ret < 0)
        return ret;
    ret = write_tracks(s, mkv, pb);
    if (ret < 0)
        return ret;
    ret = kr_mkv_write_chapters(s);
    if (ret < 0)
        return ret;
    ret = write_tags(s, mkv, pb);
    if (ret < 0)
        return ret;

    // No trailer will come back to such an output, so the SeekHead is tried now, after the
    // elements above have added their entries. The 0 means that a failed seek is not an error, as
    // a pipe cannot go back.
    if (!kr_mkv_seekable_not_live(mkv, pb)) {
        ret = kr_mkv_write_seekhead(pb, mkv, 0, nxio_tell(pb));
        if (ret < 0)
            return ret;
    }

    // A Void cannot be smaller than two bytes, so a padding of 1 is raised to 2.
    if (s->metadata_header_padding > 0)
        kr_ebml_put_void(pb, s->metadata_header_padding == 1 ? 2 : s->metadata_header_padding);

    if (mkv->reserve_cues_space || mkv->move_cues_to_front) {
        if (!kr_mkv_seekable_not_live(mkv, pb)) {
            // Turns the reservation off, as the space could not be filled in later.
            mkv->reserve_cues_space = -1;
        } else {
            // Recorded even if only moving the Cues is asked for; then nothing is reserved here
            // and this just marks where they belong.
            mkv->cues_pos = nxio_tell(pb);
            // The smallest Void has two bytes, and the stored size must match what is really
            // written.
            if (mkv->reserve_cues_space == 1)
                mkv->reserve_cues_space = 2;
            if (mkv->reserve_cues_space > 0)
                kr_ebml_put_void(pb, mkv->reserve_cues_space);
        }
    }

    // No cluster is open yet; 0 would not do, as it is a valid position.
    mkv->cluster_pos = -1;
    // A negative limit means that the user gave none. Seekable files get large clusters, 5000 and
    // 5 MiB, with less overhead; other outputs get 1000 and 32 KiB, so data reaches the receiver
    // sooner.
    if (mkv->cluster_time_limit < 0)
        mkv->cluster_time_limit = kr_mkv_seekable_not_live(mkv, pb) ? 5000 : 1000;
    if (mkv->cluster_size_limit < 0)
        mkv->cluster_size_limit = kr_mkv_seekable_not_live(mkv, pb) ? 5 * 1024 * 1024 : 32 * 1024;
    // The single writes above are not checked one by one; an error stays in the I/O context and is
    // reported here.
    return pb->error < 0 ? pb->error : 0;
}

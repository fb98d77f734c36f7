// MP4 / QuickTime muxer: file header, trailer and the second pass that moves
// the movie box in front of the media.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/avc.h"
#include "libnxformat/codec_tags.h"
#include "libnxformat/internal.h"
#include "libnxformat/movenc.h"
#include "libnxformat/movenc_boxes.h"
#include "libnxformat/mux.h"
#include "libnxformat/riff.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/table_mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/timecode.h"

namespace {

// Seconds from 1904-01-01, the QuickTime epoch, to 1970-01-01.
constexpr int64_t kMacEpochOffset = 2082844800;

// Identifier of the live-streaming manifest box.
constexpr uint8_t kIsmlManifestUuid[16] = {0xA5, 0xD4, 0x0B, 0x30, 0xE8, 0x14, 0x11, 0xDD,
                                           0xBA, 0x2F, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
// Manifest codec data is cut to this many bytes.
constexpr int kManifestMaxConfigBytes = 74;
// Profile numbers compared with par->profile when the manifest picks an AAC FourCC: 4 gives AACH,
// 28 gives AACP, and other values fall back to AACL.
constexpr int kAacProfileHe = 4;
constexpr int kAacProfileHeV2 = 28;

KRMovMuxContext *mov_of(NXFormatContext *s)
{
    return static_cast<KRMovMuxContext *>(s->priv_data);
}

// Equality, not a bit test: a stream that carries the attached-picture flag together with another
// disposition is treated as ordinary video here.
bool is_cover_image(const NXStream *st)
{
    return st && st->disposition == NX_DISPOSITION_ATTACHED_PIC;
}

// Tag for filler boxes that readers skip. QuickTime files use its own 'wide' box, the other modes
// the generic 'free' box.
uint32_t placeholder_tag(const KRMovMuxContext *mov)
{
    return mov->mode == KR_MOV_MODE_MOV ? KR_MOV_TAG('w', 'i', 'd', 'e')
                                        : KR_MOV_TAG('f', 'r', 'e', 'e');
}

// Gives the track its own copy of the codec configuration for sample description idx and releases
// the one held before. The copy is allocated first, so on ENOMEM the old data and size stay as
// they were.
int copy_config(KRMovMuxTrack *trk, int idx, const uint8_t *data, int size)
{
    // The zeroed padding after the data is not counted in extradata_size; it lets parsers read a
    // little past the end.
    auto *copy = static_cast<uint8_t *>(
        nx_mallocz(static_cast<size_t>(size) + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!copy)
        return NXERROR(ENOMEM);
    memcpy(copy, data, static_cast<size_t>(size));
    nx_free(trk->extradata[idx]);
    trk->extradata[idx] = copy;
    trk->extradata_size[idx] = size;
    return 0;
}

// A DVD subtitle configuration: the 16 palette colours as YCrCb, read from
// the "palette:" and "size:" lines of the stream's extradata.
void dvd_subtitle_config(KRMovMuxTrack *trk, NXCodecParameters *par)
{
    // Colours that the palette line does not supply stay zero here and in config.
    uint32_t palette[16] = {};
    int colours = 0, width = 0, height = 0;
    bool have_palette = false, have_size = false;
    const char *p = reinterpret_cast<const char *>(par->extradata);
    const char *end = p + par->extradata_size;

    // Goes line by line with an end pointer, since the extradata need not be zero-terminated. It
    // stops as soon as both lines have been found.
    while (p < end && !(have_palette && have_size)) {
        const char *eol = p;
        while (eol < end && *eol != '\r' && *eol != '\n')
            eol++;
        const std::string line(p, static_cast<size_t>(eol - p));
        if (!have_palette && !line.compare(0, 8, "palette:")) {
            // sscanf returns how many colours it read, and a line with fewer than 16 is accepted.
            // With no match the count is 0 or negative, so the conversion loop below does not run.
            colours = sscanf(line.c_str() + 8,
                   "%06x, %06x, %06x, %06x, %06x, %06x, %06x, %06x, %06x, %06x, %06x, %06x, "
                   "%06x, %06x, %06x, %06x",
                   &palette[0], &palette[1], &palette[2], &palette[3], &palette[4],
                   &palette[5], &palette[6], &palette[7], &palette[8], &palette[9],
                   &palette[10], &palette[11], &palette[12], &palette[13], &palette[14],
                   &palette[15]);
            have_palette = true;
        } else if (!have_size && !line.compare(0, 5, "size:")) {
            // A size line that does not parse leaves have_size false, so a later one can still
            // supply the dimensions.
            have_size = sscanf(line.c_str() + 5, "%dx%d", &width, &height) == 2;
        }
        p = eol;
        // Skips a run of line ends at once, which covers CR, LF, CRLF and blank lines alike.
        while (p < end && (*p == '\r' || *p == '\n'))
            p++;
    }
    // Without a usable size the NTSC DVD frame of 720x480 is assumed.
    if (!have_size || width <= 0 || height <= 0) {
        width = 720;
        height = 480;
    }

    uint8_t config[64] = {};
    for (int i = 0; i < colours; i++) {
        const int r = (palette[i] >> 16) & 0xff, g = (palette[i] >> 8) & 0xff,
                  b = palette[i] & 0xff;
        // Fixed-point conversion to limited-range YCrCb, scaled by 1000. For r, g and b from 0 to
        // 255 luma stays within 16 to 235 and chroma within 16 to 239, so no clipping is needed
        // and the bytes cannot spill into each other when packed.
        const int y = (257 * r + 504 * g + 98 * b + 16000) / 1000;
        const int cr = (439 * r - 368 * g - 71 * b + 128000) / 1000;
        const int cb = (-148 * r - 291 * g + 439 * b + 128000) / 1000;
        const uint32_t v = static_cast<uint32_t>(y << 16 | cr << 8 | cb);
        // Stored big-endian as 0, Y, Cr, Cb. White (ffffff) gives Y = 235 and Cr = Cb = 128, hence
        // the bytes 00 EB 80 80.
        config[4 * i] = static_cast<uint8_t>(v >> 24);
        config[4 * i + 1] = static_cast<uint8_t>(v >> 16);
        config[4 * i + 2] = static_cast<uint8_t>(v >> 8);
        config[4 * i + 3] = static_cast<uint8_t>(v);
    }
    // The dimensions go into the stream's own parameters as well as the track height, so this
    // changes par for whoever reads it afterwards.
    par->width = width;
    par->height = height;
    trk->height = height;
    // Without memory the description simply has no palette.
    copy_config(trk, trk->stsd_index, config, sizeof(config));
}

// True for the standard mono layout only. A single channel with another position, such as front
// left, does not count, and count_mono_tracks relies on that difference.
bool is_exact_mono(const NXChannelLayout *layout)
{
    const NXChannelLayout mono = NX_CHANNEL_LAYOUT_MASK(1, NX_CH_LAYOUT_MONO);
    return !nx_channel_layout_compare(layout, &mono);
}

// How mono audio tracks are described next to each other in the channel
// layout boxes.
void count_mono_tracks(KRMovMuxContext *mov)
{
    // Compares each standard mono track with the other audio tracks. Tracks without parameters are
    // passed over on both sides.
    for (int i = 0; i < mov->nb_stream_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        if (!trk->par || trk->par->codec_type != NXMEDIA_TYPE_AUDIO ||
            !is_exact_mono(&trk->par->ch_layout))
            continue;
        for (int j = 0; j < mov->nb_stream_tracks; j++) {
            const KRMovMuxTrack *other = &mov->tracks[j];
            if (j == i || !other->par || other->par->codec_type != NXMEDIA_TYPE_AUDIO)
                continue;
            const NXChannelLayout *layout = &other->par->ch_layout;
            const bool mono = is_exact_mono(layout);
            // mono_as_fc counts neighbours that have one channel in a non-mono position. A
            // neighbour with several channels, or another standard mono one, sets it to -1, and
            // the check for >= 0 then keeps it there. Next to a left-only and a right-only track
            // it rises by 2; add a stereo track and it ends at -1.
            if (layout->nb_channels != 1 || mono)
                trk->mono_as_fc = -1;
            else if (trk->mono_as_fc >= 0)
                trk->mono_as_fc++;
            // Counted separately from mono_as_fc: mono neighbours that share both language and tag
            // with this track. Three such tracks each get 2 added.
            if (mono && other->language == trk->language && other->tag == trk->tag)
                trk->multichannel_as_mono++;
        }
    }
}

// Fills the track slot at index as a timecode track for src_index and writes its single sample,
// the start frame number. The source's timescale must already be set, because it is copied here.
int create_timecode_track(NXFormatContext *s, int index, int src_index, const NXTimecode &tc)
{
    KRMovMuxContext *mov = mov_of(s);
    KRMovMuxTrack *trk = &mov->tracks[index];
    const KRMovMuxTrack *src = &mov->tracks[src_index];

    trk->mode = mov->mode;
    trk->tag = KR_MOV_TAG('t', 'm', 'c', 'd');
    trk->src_track = src_index;
    trk->timescale = src->timescale;
    if (tc.flags & NX_TIMECODE_FLAG_DROPFRAME)
        trk->timecode_flags |= 1;
    // The stream pointer is shared with the source track, while the codec parameters are separate.
    // Their data type keeps this track from being taken for the video whose stream it points to.
    trk->st = src->st;
    trk->par = nx_codec_params_create();
    if (!trk->par)
        return NXERROR(ENOMEM);
    trk->par->codec_type = NXMEDIA_TYPE_DATA;
    trk->par->codec_tag = trk->tag;

    // The scratch packet is shared with the squashing code, so it is cleared after the write
    // whether or not that succeeded.
    NXPacket *pkt = mov->scratch_packet;
    int ret = nx_packet_new_payload(pkt, 4);
    if (ret < 0)
        return ret;
    // The payload is the frame number as 32 bits, big-endian. A start of 01:00:00:00 at 25 fps is
    // frame 90000, stored as 00 01 5F 90.
    const uint32_t start = static_cast<uint32_t>(tc.start);
    pkt->data[0] = static_cast<uint8_t>(start >> 24);
    pkt->data[1] = static_cast<uint8_t>(start >> 16);
    pkt->data[2] = static_cast<uint8_t>(start >> 8);
    pkt->data[3] = static_cast<uint8_t>(start);
    pkt->flags = NX_PKT_FLAG_KEY;
    pkt->stream_index = index;
    // One frame lasts den/num seconds, so the frame rate is inverted to serve as a time base.
    // Frame 90000 at 25/1 with a movie timescale of 1000 becomes 3600000.
    pkt->pts = pkt->dts = nx_rescale_q(tc.start, NXRational{tc.rate.den, tc.rate.num},
                                       NXRational{1, mov->movie_timescale});
    ret = kr_mov_write_packet_internal(s, trk, pkt);
    nx_packet_clear(pkt);
    return ret;
}

// Walks the source tracks and fills timecode slots from first_index upwards. A slot is used up
// only when a track is created, so video without a usable timecode leaves no gap between them.
int write_timecode_tracks(NXFormatContext *s, int first_index)
{
    KRMovMuxContext *mov = mov_of(s);
    const NXDictionaryEntry *global = nx_dict_get(s->metadata, "timecode", nullptr, 0);
    int index = first_index;
    // The bound on index keeps the loop inside the track slots that were set up beforehand, even
    // if more streams have a timecode than there are slots.
    for (int i = 0; i < mov->nb_stream_tracks && index < mov->nb_tracks; i++) {
        const KRMovMuxTrack *src = &mov->tracks[i];
        if (!src->st || src->par->codec_type != NXMEDIA_TYPE_VIDEO)
            continue;
        // A timecode on the whole file takes precedence over those on single streams, and then
        // applies to each video track.
        const NXDictionaryEntry *t =
            global ? global : nx_dict_get(src->st->metadata, "timecode", nullptr, 0);
        NXTimecode tc;
        // A timecode that cannot be parsed at this frame rate skips the track instead of failing
        // the header.
        if (!t || nx_timecode_init_from_string(&tc, src->st->avg_frame_rate, t->value, s) < 0)
            continue;
        const int ret = create_timecode_track(s, index, i, tc);
        if (ret < 0)
            return ret;
        index++;
    }
    return 0;
}

// Text for the manifest's XML, with markup characters escaped.
std::string xml_escape(const char *in)
{
    std::string out;
    for (; *in; in++) {
        switch (*in) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += *in; break;
        }
    }
    return out;
}

void param_write_int(NXIOContext *pb, const char *name, int value)
{
    nxio_printf(pb, "<param name=\"%s\" value=\"%d\" valuetype=\"data\"/>\n", name, value);
}

// The value is escaped because it can come from user metadata such as the language tag. The name
// is written as it is and must be plain text.
void param_write_string(NXIOContext *pb, const char *name, const char *value)
{
    nxio_printf(pb, "<param name=\"%s\" value=\"%s\" valuetype=\"data\"/>\n", name,
                xml_escape(value).c_str());
}

// Cuts the data before converting it, so the buffer holds at most 2 * 74 digits plus the
// terminating zero, 149 bytes in all.
void param_write_hex(NXIOContext *pb, const char *name, const uint8_t *data, int len)
{
    char hex[2 * kManifestMaxConfigBytes + 1];
    if (len > kManifestMaxConfigBytes)
        len = kManifestMaxConfigBytes;
    kr_data_to_hex(hex, data, len, 0);
    param_write_string(pb, name, hex);
}

} // namespace

// Writes the manifest as one uuid box: a size field of zero, the identifier, then XML with an
// entry for each audio and video track that has a stream. The output must allow seeking back to
// the box start, where the size is filled in at the end.
void kr_mov_write_isml_manifest(NXIOContext *pb, KRMovMuxContext *mov, NXFormatContext *s)
{
    const int64_t pos = nxio_tell(pb);
    nxio_wb32(pb, 0);
    nxio_wl32(pb, KR_MOV_TAG('u', 'u', 'i', 'd'));
    nxio_write(pb, kIsmlManifestUuid, sizeof(kIsmlManifestUuid));
    nxio_wb32(pb, 0);

    nxio_printf(pb, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
    nxio_printf(pb, "<smil xmlns=\"http://www.w3.org/2001/SMIL20/Language\">\n");
    nxio_printf(pb, "<head>\n");
    if (!(s->flags & NXFMT_FLAG_BITEXACT))
        nxio_printf(pb, "<meta name=\"creator\" content=\"%s\" />\n", KR_LIBNXFORMAT_IDENT);
    nxio_printf(pb, "</head>\n");
    nxio_printf(pb, "<body>\n");
    nxio_printf(pb, "<switch>\n");

    // The XML names tracks by id, so ids are assigned now if that has not happened yet.
    if (!mov->track_ids_ok)
        kr_mov_assign_track_ids(mov);
    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        const char *type;
        if (!trk->par)
            continue;
        // Needs a stream as well as the right codec type, because language and disposition are
        // read from it. Cover images are left out, as are chapter, hint and timecode tracks of a
        // data type.
        if (trk->par->codec_type == NXMEDIA_TYPE_VIDEO && trk->st && !is_cover_image(trk->st))
            type = "video";
        else if (trk->par->codec_type == NXMEDIA_TYPE_AUDIO && trk->st)
            type = "audio";
        else
            continue;
        const NXStream *st = trk->st;
        const NXCodecParameters *par = trk->par;
        const KRMovBitrates br = kr_mov_track_bitrates(trk);

        nxio_printf(pb, "<%s systemBitrate=\"%u\">\n", type, br.avg_bit_rate);
        param_write_int(pb, "systemBitrate", static_cast<int>(br.avg_bit_rate));
        param_write_int(pb, "trackID", trk->track_id);
        const NXDictionaryEntry *lang = nx_dict_get(st->metadata, "language", nullptr, 0);
        param_write_string(pb, "systemLanguage", lang ? lang->value : "und");
        // Built as type, language and role, for example "audio_eng_ad". The bounded string
        // functions cut a long language tag to fit the 32 bytes. When both impairment flags are
        // set, hearing wins.
        char track_name[32];
        nx_strlcpy(track_name, type, sizeof(track_name));
        if (lang)
            nx_strlcatf(track_name, sizeof(track_name), "_%s", lang->value);
        if (st->disposition & NX_DISPOSITION_HEARING_IMPAIRED)
            nx_strlcat(track_name, "_cc", sizeof(track_name));
        else if (st->disposition & NX_DISPOSITION_VISUAL_IMPAIRED)
            nx_strlcat(track_name, "_ad", sizeof(track_name));
        param_write_string(pb, "trackName", track_name);

        // Takes the configuration of the current sample description, which copy_config filled.
        const uint8_t *config = trk->extradata[trk->stsd_index];
        const int config_size = trk->extradata_size[trk->stsd_index];
        if (par->codec_type == NXMEDIA_TYPE_AUDIO) {
            if (par->codec_id == NX_CODEC_ID_AAC) {
                const char *fourcc = par->profile == kAacProfileHe     ? "AACH"
                                     : par->profile == kAacProfileHeV2 ? "AACP"
                                                                       : "AACL";
                param_write_string(pb, "FourCC", fourcc);
            } else if (par->codec_id == NX_CODEC_ID_WMAPRO) {
                param_write_string(pb, "FourCC", "WMAP");
            }
            param_write_hex(pb, "CodecPrivateData", config, config_size);
            param_write_int(pb, "AudioTag",
                            static_cast<int>(kr_codec_get_tag(kr_riff_audio_tags, par->codec_id)));
            param_write_int(pb, "Channels", par->ch_layout.nb_channels);
            param_write_int(pb, "SamplingRate", trk->iamf ? 0 : par->sample_rate);
            param_write_int(pb, "BitsPerSample", 16);
            // Codecs without a fixed block size report 0, for which 4 is written instead.
            param_write_int(pb, "PacketSize", par->block_align ? par->block_align : 4);
        } else {
            if (par->codec_id == NX_CODEC_ID_H264) {
                uint8_t *annexb = nullptr;
                int size = config_size;
                // The configuration is turned into start-code form. When the call succeeds without
                // producing a buffer, the stored bytes are written as they are; when it fails,
                // CodecPrivateData is left out but the track is still listed.
                if (config && kr_avc_write_annexb_extradata(config, &annexb, &size) >= 0) {
                    param_write_hex(pb, "CodecPrivateData", annexb ? annexb : config, size);
                    nx_free(annexb);
                }
                param_write_string(pb, "FourCC", "H264");
            } else if (par->codec_id == NX_CODEC_ID_VC1) {
                param_write_string(pb, "FourCC", "WVC1");
                param_write_hex(pb, "CodecPrivateData", config, config_size);
            }
            param_write_int(pb, "MaxWidth", par->width);
            param_write_int(pb, "MaxHeight", par->height);
            param_write_int(pb, "DisplayWidth", par->width);
            param_write_int(pb, "DisplayHeight", par->height);
        }
        nxio_printf(pb, "</%s>\n", type);
    }
    nxio_printf(pb, "</switch>\n");
    nxio_printf(pb, "</body>\n");
    nxio_printf(pb, "</smil>\n");
    kr_mov_update_size(pb, pos);
}

namespace {

// The movie box writer can return a positive size, which is reduced to 0 here so that callers can
// pass the result on as a status.
int write_moov_at(NXIOContext *pb, KRMovMuxContext *mov, NXFormatContext *s, int64_t pos)
{
    nxio_seek(pb, pos, SEEK_SET);
    const int ret = kr_mov_write_moov(pb, mov, s);
    return ret < 0 ? ret : 0;
}

// Size of the movie box as it would be written now.
int measure_moov(KRMovMuxContext *mov, NXFormatContext *s)
{
    NXIOContext *nb = nullptr;
    int ret = krio_open_null_buf(&nb);
    if (ret < 0)
        return ret;
    ret = kr_mov_write_moov(nb, mov, s);
    const int size = krio_close_null_buf(nb);
    return ret < 0 ? ret : size;
}

// Writes what is pending; a second flush writes the samples when the first
// one only wrote the delayed movie box. A failure is returned: a fragment
// that was not written must not end in a trailer that looks complete.
int flush_last_fragment(NXFormatContext *s)
{
    KRMovMuxContext *mov = mov_of(s);
    // Read before the flush, since the flush may write the movie box and change the flag.
    const int had_moov = mov->moov_written;
    int ret = kr_mov_flush_fragment(s, 1);
    if (ret >= 0 && !had_moov && (mov->movflags & KR_MOV_FLAG_DELAY_MOOV))
        ret = kr_mov_flush_fragment(s, 1);
    if (ret < 0)
        nx_log(s, NX_LOG_ERROR, "Writing the last fragment failed: %s\n", nx_err2str(ret));
    return ret;
}

int finish_fragmented(NXFormatContext *s)
{
    KRMovMuxContext *mov = mov_of(s);
    NXIOContext *pb = s->pb;
    int ret = flush_last_fragment(s);
    if (ret < 0)
        return ret;
    // Offsets start again from zero because kr_mov_shift_for_faststart adds the size of the
    // inserted index to them.
    for (int i = 0; i < mov->nb_tracks; i++)
        mov->tracks[i].data_offset = 0;
    if (mov->movflags & KR_MOV_FLAG_GLOBAL_SIDX) {
        nx_log(s, NX_LOG_INFO, "Starting second pass: inserting sidx atoms\n");
        ret = kr_mov_shift_for_faststart(s);
        if (ret < 0)
            return ret;
        // The shift has opened a gap at reserved_header_pos. The index is written into it, then
        // the position returns to the end so that the mfra box lands after the media.
        const int64_t end = nxio_tell(pb);
        nxio_seek(pb, mov->reserved_header_pos, SEEK_SET);
        kr_mov_write_sidx_list(pb, mov, -1, 0);
        nxio_seek(pb, end, SEEK_SET);
    }
    if (mov->movflags & KR_MOV_FLAG_SKIP_TRAILER)
        return 0;
    // The mfra writer returns its size; the trailer's callers take only 0 as
    // success, and a positive value would also hide a write error from them.
    ret = kr_mov_write_mfra(pb, mov);
    return ret < 0 ? ret : 0;
}

} // namespace

int kr_mov_write_header(NXFormatContext *s)
{
    KRMovMuxContext *mov = mov_of(s);
    NXIOContext *pb = s->pb;
    int ret;

    // In a plain file the manifest would be buried in the media data, and
    // the track ids it names are not known before the samples are.
    if (mov->movflags & KR_MOV_FLAG_ISML) {
        nx_log(s, NX_LOG_ERROR, "isml needs fragmented output\n");
        return NXERROR(EINVAL);
    }

    // Track slots run in a fixed order: streams, chapter track, hint tracks, timecode tracks. With
    // two audio/video streams, chapters and hinting, the streams are 0 and 1, chapters 2, hints 3
    // and 4, and timecodes start at 5.
    int hint_track = mov->nb_stream_tracks + (s->nb_chapters ? 1 : 0);
    int tmcd_track = hint_track;
    if (mov->movflags & KR_MOV_FLAG_RTP_HINT) {
        for (int i = 0; i < mov->nb_stream_tracks; i++) {
            const KRMovMuxTrack *trk = &mov->tracks[i];
            if (!is_cover_image(trk->st) && (trk->par->codec_type == NXMEDIA_TYPE_VIDEO ||
                                             trk->par->codec_type == NXMEDIA_TYPE_AUDIO))
                tmcd_track++;
        }
    }

    for (int i = 0; i < mov->nb_stream_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        if (!trk->st)
            continue;
        NXCodecParameters *par = trk->st->codecpar;
        if (!par->extradata_size)
            continue;
        // DVD subtitles need their text settings converted to a binary palette; other codecs have
        // their extradata copied unchanged. AVC-Intra and DNxHD tracks are left without a copy.
        if (par->codec_id == NX_CODEC_ID_DVD_SUBTITLE) {
            dvd_subtitle_config(trk, par);
        } else if (!kr_mov_is_avc_intra_tag(trk->tag) && par->codec_id != NX_CODEC_ID_DNXHD) {
            if ((ret = copy_config(trk, trk->stsd_index, par->extradata, par->extradata_size)) <
                0)
                return ret;
        }
    }

    count_mono_tracks(mov);

    const int fragmented = mov->movflags & KR_MOV_FLAG_FRAGMENT;
    // With a delayed movie box the ftyp box is held back too. Hybrid output is the exception,
    // because its file type box has to stand in front of the placeholder written below.
    if (!(mov->movflags & KR_MOV_FLAG_DELAY_MOOV) ||
        (mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED)) {
        if ((ret = kr_mov_write_ftyp(pb, s)) < 0)
            return ret;
    }

    // Any non-zero value records the position, but only a positive one leaves a gap, which the
    // trailer later fills with the movie box and a free box.
    if (mov->moov_size) {
        mov->reserved_header_pos = nxio_tell(pb);
        if (mov->moov_size > 0)
            nxio_skip(pb, mov->moov_size);
    }

    if (fragmented) {
        // Fragmented output needs some rule for when to cut. If none was chosen, a new fragment
        // starts at key frames.
        if (!(mov->movflags &
              (KR_MOV_FLAG_FRAG_KEYFRAME | KR_MOV_FLAG_FRAG_CUSTOM | KR_MOV_FLAG_FRAG_EVERY_FRAME)) &&
            !mov->frag_duration && !mov->frag_size)
            mov->movflags |= KR_MOV_FLAG_FRAG_KEYFRAME;
        if (mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED) {
            // The box at mdat_pos becomes the media-data box when the trailer
            // turns the file into a plain one.
            nxio_wb32(pb, 8);
            nxio_wl32(pb, placeholder_tag(mov));
            mov->mdat_pos = nxio_tell(pb);
            nxio_wb32(pb, 0);
            nxio_wl32(pb, placeholder_tag(mov));
            // This second ftyp box lies inside the placeholder, and update_size closes the
            // placeholder around it. Once the trailer extends that box over everything after it,
            // the ftyp and fragments remain inside as media data.
            if ((ret = kr_mov_write_ftyp(pb, s)) < 0)
                return ret;
            kr_mov_update_size(pb, mov->mdat_pos);
        }
    } else {
        // The movie box will be inserted here, in front of the filler and the media data, which
        // both move back by its size.
        if (mov->movflags & KR_MOV_FLAG_FASTSTART)
            mov->reserved_header_pos = nxio_tell(pb);
        // Room for the 64-bit form of the media-data header.
        nxio_wb32(pb, 8);
        nxio_wl32(pb, placeholder_tag(mov));
        mov->mdat_pos = nxio_tell(pb);
        nxio_wb32(pb, 0);
        nxio_wl32(pb, KR_MOV_TAG('m', 'd', 'a', 't'));
    }

    int64_t creation_time = 0;
    kr_parse_creation_time_metadata(s, &creation_time, 1);
    // Zero stands for no creation time and stays zero instead of becoming 1970. A parsed value of
    // 1 becomes 2082844801.
    mov->creation_time = creation_time ? creation_time + kMacEpochOffset : 0;

    // Zero means that no chapter track was planned. Chapters that turn up later are handled in the
    // trailer.
    if (mov->chapter_track && (ret = kr_mov_create_chapter_track(s, mov->chapter_track)) < 0)
        return ret;

    if (mov->movflags & KR_MOV_FLAG_RTP_HINT) {
        for (int i = 0; i < mov->nb_stream_tracks; i++) {
            const KRMovMuxTrack *trk = &mov->tracks[i];
            // This test must select the same tracks as the counting loop above, or the hint tracks
            // would run into the slot where timecode tracks begin.
            if (is_cover_image(trk->st) || (trk->par->codec_type != NXMEDIA_TYPE_VIDEO &&
                                            trk->par->codec_type != NXMEDIA_TYPE_AUDIO))
                continue;
            if ((ret = kr_mov_init_hinting(s, hint_track, i)) < 0)
                return ret;
            hint_track++;
        }
    }

    if (mov->nb_meta_tmcd && (ret = write_timecode_tracks(s, tmcd_track)) < 0)
        return ret;

    nxio_flush(pb);

    if (mov->movflags & KR_MOV_FLAG_ISML)
        kr_mov_write_isml_manifest(pb, mov, s);

    // An empty movie box can be written before any samples exist, and moov_written tells the flush
    // code that it is done.
    if ((mov->movflags & KR_MOV_FLAG_EMPTY_MOOV) && !(mov->movflags & KR_MOV_FLAG_DELAY_MOOV)) {
        if ((ret = kr_mov_write_moov(pb, mov, s)) < 0)
            return ret;
        mov->moov_written = 1;
        // The index goes between the movie box and the first fragment, so the insertion point is
        // moved to here.
        if (mov->movflags & KR_MOV_FLAG_GLOBAL_SIDX)
            mov->reserved_header_pos = nxio_tell(pb);
    }
    return 0;
}

// Reports when metadata is fixed in the file. Plain and hybrid files write their full movie box in
// the trailer, so tags set until then still count; other fragmented files settle them at the
// header.
int kr_mov_metadata_written(const NXFormatContext *s, const char *, int)
{
    const KRMovMuxContext *mov = static_cast<const KRMovMuxContext *>(s->priv_data);
    return (mov->movflags & KR_MOV_FLAG_FRAGMENT) && !(mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED)
               ? NXFMT_METADATA_AT_HEADER
               : NXFMT_METADATA_AT_TRAILER;
}

// Order matters here: remaining samples are added first, then the last fragment is flushed or the
// sample tables are settled, and only then is the movie box placed, since it describes all of
// them.
int kr_mov_write_trailer(NXFormatContext *s)
{
    KRMovMuxContext *mov = mov_of(s);
    NXIOContext *pb = s->pb;
    int ret;

    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        if (!kr_mov_is_subtitle_text_track(trk))
            continue;
        // A track that got no subtitle keeps no end sample, nor needs one.
        kr_mov_take_back_subtitle_end(s, trk, INT64_MAX);
        if (trk->last_sample_is_subtitle_end || !trk->entry_count)
            continue;
        // A last subtitle that states how long it lasts ends with the
        // track: an end sample after it would add a sample the input never
        // had.
        const KRMovSample &last = trk->samples[trk->entry_count - 1];
        // An end time past the last sample's start means that sample has a duration. With a last
        // dts of 5000, an end time of 7000 needs no end sample, while an end time of 5000 gets
        // one.
        if (kr_mov_track_end_time(trk) > last.dts)
            continue;
        kr_mov_write_subtitle_end(s, trk);
        trk->last_sample_is_subtitle_end = 1;
    }

    // Squashed subtitles become samples only now, so this has to come before the last flush and
    // the movie box.
    if ((ret = kr_mov_write_squashed_packets(s)) < 0)
        return ret;

    const int fragmented = mov->movflags & KR_MOV_FLAG_FRAGMENT;
    // Chapters added after the header get the next track slot, which must already be allocated.
    // Fragmented files are excluded, as their track list is already settled.
    if (!fragmented && !mov->chapter_track && s->nb_chapters) {
        mov->chapter_track = mov->nb_tracks++;
        if ((ret = kr_mov_create_chapter_track(s, mov->chapter_track)) < 0)
            return ret;
    }

    if (fragmented && !(mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED))
        return finish_fragmented(s);

    if (mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED) {
        if ((ret = flush_last_fragment(s)) < 0)
            return ret;
        // The old placeholder at mdat_pos now covers everything written since, less its own 8-byte
        // header. From position 40 to an end at 10040 that is 9992 bytes.
        mov->mdat_size = static_cast<uint64_t>(nxio_tell(pb) - mov->mdat_pos - 8);
        for (int i = 0; i < mov->nb_tracks; i++) {
            KRMovMuxTrack *trk = &mov->tracks[i];
            trk->data_offset = 0;
            nx_table_freep(&trk->samples);
            // The list of samples already written in fragments becomes the main list, so the final
            // movie box can describe the whole file. Ownership moves with it, and the old pointer
            // is cleared so the list is not freed twice.
            trk->samples = trk->written_samples;
            trk->written_samples = nullptr;
            trk->samples_capacity = static_cast<uint32_t>(trk->written_count);
            trk->entry_count = trk->written_count;
            trk->last_dts_count = 0;
            trk->written_count = 0;
            trk->chunk_count = 0;
        }
        // From here the movie box must list the samples; with the flag still set it would be
        // written as an empty one.
        mov->movflags &= ~KR_MOV_FLAG_EMPTY_MOOV;
    }

    const int64_t p = nxio_tell(pb);
    // In hybrid mode this waits until the movie box is complete. Until the header changes, the
    // file still reads as a fragmented one.
    if (!(mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED))
        kr_mov_update_mdat_size(mov, pb);
    if (mov->moov_size > 0 && !(mov->movflags & KR_MOV_FLAG_FASTSTART)) {
        // Measured first: a movie box too large for the reserved space would
        // otherwise run over the media data that follows it.
        const int size = measure_moov(mov, s);
        if (size < 0)
            return size;
        const int64_t left = int64_t{mov->moov_size} - size;
        // What remains must hold at least the 8-byte header of a free box, so even an exact fit is
        // refused. With 1000 bytes reserved and a box of 995, 5 are left and 3 more are reported
        // as needed.
        if (left < 8) {
            nx_log(s, NX_LOG_ERROR, "reserved_moov_size is too small, needed %" PRId64
                   " additional\n", 8 - left);
            return NXERROR(EINVAL);
        }
    }
    nxio_seek(pb, mov->moov_size > 0 ? mov->reserved_header_pos : p, SEEK_SET);

    if (mov->movflags & KR_MOV_FLAG_FASTSTART) {
        nx_log(s, NX_LOG_INFO,
               "Starting second pass: moving the moov atom to the beginning of the file\n");
        // The media is moved before the box is written, both to make room and because the shift
        // updates the data offsets that the box records.
        if ((ret = kr_mov_shift_for_faststart(s)) < 0)
            return ret;
        if ((ret = write_moov_at(pb, mov, s, mov->reserved_header_pos)) < 0)
            return ret;
    } else if (mov->moov_size > 0) {
        if ((ret = write_moov_at(pb, mov, s, mov->reserved_header_pos)) < 0)
            return ret;
        // Checked again against what was really written, because the free box must end exactly
        // where the media begins.
        const int64_t left = mov->reserved_header_pos + mov->moov_size - nxio_tell(pb);
        if (left < 8) {
            nx_log(s, NX_LOG_ERROR, "reserved_moov_size is too small, needed %" PRId64
                   " additional\n", 8 - left);
            return NXERROR(EINVAL);
        }
        nxio_wb32(pb, static_cast<uint32_t>(left));
        nxio_wl32(pb, KR_MOV_TAG('f', 'r', 'e', 'e'));
        krio_fill(pb, 0, left - 8);
        // Returns to the end of the media, so the output position does not stay inside the
        // reserved area.
        nxio_seek(pb, p, SEEK_SET);
    } else if ((ret = write_moov_at(pb, mov, s, p)) < 0) {
        return ret;
    }

    if (mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED)
        kr_mov_update_mdat_size(mov, pb);
    return 0;
}

// Works out how many bytes will be inserted at reserved_header_pos, adds that to the data offset
// of each track, and then moves the file contents. The caller must write exactly those bytes into
// the gap: the index for fragmented output, the movie box otherwise.
int kr_mov_shift_for_faststart(NXFormatContext *s)
{
    KRMovMuxContext *mov = mov_of(s);
    int size;

    if (mov->movflags & KR_MOV_FLAG_FRAGMENT) {
        NXIOContext *nb = nullptr;
        int ret = krio_open_null_buf(&nb);
        if (ret < 0)
            return ret;
        kr_mov_write_sidx_list(nb, mov, -1, 0);
        size = krio_close_null_buf(nb);
        if (size < 0)
            return size;
        for (int i = 0; i < mov->nb_tracks; i++)
            mov->tracks[i].data_offset += size;
    } else {
        const int size1 = measure_moov(mov, s);
        if (size1 < 0)
            return size1;
        for (int i = 0; i < mov->nb_tracks; i++)
            mov->tracks[i].data_offset += size1;
        // Moved chunk offsets may need the 64-bit table, which is larger.
        size = measure_moov(mov, s);
        if (size < 0)
            return size;
        // Only the difference is added, as the first size is already in the offsets. If the box
        // grows from 1000 to 1400 bytes, each offset rises by another 400, making 1400 in total.
        if (size != size1) {
            for (int i = 0; i < mov->nb_tracks; i++)
                mov->tracks[i].data_offset += size - size1;
        }
    }
    return kr_format_shift_data(s, mov->reserved_header_pos, size);
}

// Merges the queued subtitle packets of a track into one sample. Tracks that do not squash, or
// that already have samples, are passed over.
int kr_mov_write_squashed_packets(NXFormatContext *s)
{
    KRMovMuxContext *mov = mov_of(s);
    for (int i = 0; i < mov->nb_stream_tracks; i++) {
        KRMovMuxTrack *trk = &mov->tracks[i];
        if (!trk->squash_fragment_samples || trk->entry_count)
            continue;
        NXPacket *pkt = mov->scratch_packet;
        // Stays an error for codecs other than TTML, which have no way to be squashed here.
        int ret = NXERROR(EINVAL);
        if (trk->par->codec_id == NX_CODEC_ID_TTML) {
            // Noted before the call, since squashing may use up the queue. If nothing was queued
            // and the result has no duration, no sample is written and that counts as success.
            const bool had_packets = trk->squashed_packets.head != nullptr;
            ret = kr_mov_ttml_squash(trk, pkt);
            if (ret >= 0 && (had_packets || pkt->duration)) {
                trk->end_reliable = 1;
                pkt->stream_index = trk->st->index;
                ret = kr_mov_write_single_packet(s, pkt);
            }
        }
        // Cleared before the error check, so the shared packet is also released when writing
        // failed.
        nx_packet_clear(pkt);
        if (ret < 0) {
            nx_log(s, NX_LOG_ERROR,
                   "Failed to write squashed packet for %s stream with index %d and track id "
                   "%d. Error: %s\n",
                   nx_codec_name(trk->par->codec_id), trk->st->index, trk->track_id,
                   nx_err2str(ret));
            return ret;
        }
    }
    return 0;
}

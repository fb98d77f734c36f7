// Sample descriptions of MOV/MP4 tracks: the stsd box and its video,
// sound, subtitle, timecode and data entries, the per-entry codec
// configurations, the per-codec corrections after the last entry, and the
// "wide" box.
#include <bit>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxcodec/nxcodec.h"
#include "libnxformat/codec_tags.h"
#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxformat/isom.h"
#include "libnxformat/mov_sample_entry.h"
#include "libnxformat/rawutils.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/utils.h"

namespace {

// Reads the stsd box of the newest track into codec parameters and per-entry configurations.
// kr_mov_read_stsd checks the count, allocates arrays indexed by entry and calls
// kr_mov_read_stsd_entries, which reads an entry's header, picks a parser by media type, walks the
// remaining child boxes and moves the configuration from par->extradata into the track's slot. The
// parsers share one NXCodecParameters, so a later entry overwrites fields of an earlier one.
// Afterwards the first configuration is copied back, and finalize_stsd, which reads that copy,
// makes the last corrections.
constexpr int max_stsd_entries = 1024;

void set_unspecified_layout(NXCodecParameters *par, int nb_channels)
{
    nx_channel_layout_uninit(&par->ch_layout);
    par->ch_layout.order = NX_CHANNEL_ORDER_UNSPEC;
    par->ch_layout.nb_channels = nb_channels;
}

void set_printable_fourcc(NXDictionary **metadata, const char *key, uint32_t fourcc)
{
    char buf[NX_FOURCC_MAX_STRING_SIZE];
    nx_dict_set(metadata, key, nx_fourcc_make_string(buf, fourcc), 0);
}

// AVC-Intra formats may come without parameter sets; fixed ones stand in.
bool is_avc_intra_tag(uint32_t t)
{
    static constexpr uint32_t tags[] = {
        kr_mov_tag("AVin"), kr_mov_tag("aivx"), kr_mov_tag("ai1p"), kr_mov_tag("ai1q"), kr_mov_tag("ai5p"),
        kr_mov_tag("ai5q"), kr_mov_tag("ai12"), kr_mov_tag("ai13"), kr_mov_tag("ai52"), kr_mov_tag("ai53"),
        kr_mov_tag("ai15"), kr_mov_tag("ai16"), kr_mov_tag("ai55"), kr_mov_tag("ai56"),
    };
    for (uint32_t x : tags)
        if (x == t)
            return true;
    return false;
}

// The configuration box that an entry of this format must hold,
// or null.
const char *required_config(uint32_t format)
{
    // The text is inserted into the warning and the damage report of kr_mov_read_stsd_entries;
    // null means that a missing configuration goes unreported.
    if (format == kr_mov_tag("avc1") || format == kr_mov_tag("avc3"))
        return "'avcC' (the H.264 configuration)";
    if (format == kr_mov_tag("hvc1") || format == kr_mov_tag("hev1"))
        return "'hvcC' (the HEVC configuration)";
    return nullptr;
}

// A later entry with another format than the first is read only for the
// few pairs that decode with the same codec.
bool is_protected_entry(uint32_t format)
{
    return format == kr_mov_tag("encv") || format == kr_mov_tag("enca") ||
           format == kr_mov_tag("enct") || format == kr_mov_tag("encs");
}

// Compares the format with the tag left by an entry read earlier. Without a tag, or with the same
// one, the entry is read; avc1 followed by hvc1 is skipped unless a video codec set in the format
// context matches.
bool skip_other_format(KRMovContext *c, const NXStream *st, uint32_t format)
{
    const uint32_t codec_tag = st->codecpar->codec_tag;
    if (!codec_tag || codec_tag == format)
        return false;
    if (codec_tag == kr_mov_tag("AV1x") && format == kr_mov_tag("AVup"))
        return false;
    if (codec_tag == kr_mov_tag("apcn") || codec_tag == kr_mov_tag("apch") || codec_tag == kr_mov_tag("dvpp") ||
        codec_tag == kr_mov_tag("dvcp"))
        return false;
    if (c->fc->video_codec_id != NX_CODEC_ID_NONE)
        return kr_codec_get_id(kr_mov_video_tags(), format) != c->fc->video_codec_id;
    return codec_tag != kr_mov_tag("jpeg");
}

void parse_video(KRMovContext *c, NXIOContext *pb, NXStream *st, KRMovTrack *sc)
{
    NXCodecParameters *par = st->codecpar;
    // Goes back over the full entry header: size 4, format 4, reserved 6, data reference index 2.
    // The palette reader below starts from there.
    const int64_t stsd_start = nxio_tell(pb) - 16;

    nxio_rb16(pb); // version
    nxio_rb16(pb); // revision
    const uint32_t vendor = nxio_rl32(pb);
    if (!c->isom)
        set_printable_fourcc(&st->metadata, "vendor_id", vendor);
    nxio_rb32(pb); // temporal quality
    nxio_rb32(pb); // spatial quality

    par->width = static_cast<int>(nxio_rb16(pb));
    par->height = static_cast<int>(nxio_rb16(pb));

    nxio_rb32(pb); // horizontal resolution
    nxio_rb32(pb); // vertical resolution
    nxio_rb32(pb); // data size
    nxio_rb16(pb); // frames per sample

    char codec_name[32] = {};
    // The name field is 32 bytes: a length byte and 31 bytes of text. A length of 10 reads 10 and
    // skips 21, so the depth after it is read from the right place.
    int len = nxio_r8(pb);
    if (len > 31)
        len = 31;
    kr_mov_read_mac_string(pb, len, codec_name, sizeof(codec_name));
    if (len < 31)
        nxio_skip(pb, 31 - len);
    if (codec_name[0])
        nx_dict_set(&st->metadata, "encoder", codec_name, 0);

    // Matches by prefix, so longer names with this start count too. Odd sizes are rounded down to
    // suit the halved chroma planes: 721 becomes 720.
    if (!strncmp(codec_name, "Planar Y'CbCr 8-bit 4:2:0", 25)) {
        par->codec_tag = NXMKTAG('I', '4', '2', '0');
        par->width &= ~1;
        par->height &= ~1;
    }
    if (par->codec_tag == NXMKTAG('H', '2', '6', '3') &&
        !strncmp(codec_name, "Sorenson H263", 13))
        par->codec_id = NX_CODEC_ID_FLV1;

    par->bits_per_coded_sample = static_cast<int>(nxio_rb16(pb));

    // The palette reader starts again from the entry and stops after the
    // colour table id or the colour table.
    nxio_seek(pb, stsd_start, SEEK_SET);
    if (kr_get_qtpalette(par->codec_id, pb, sc->palette)) {
        // The bits above the low five are dropped: a depth of 40 (0x28) becomes 8, while 8 stays
        // 8.
        par->bits_per_coded_sample &= 0x1F;
        sc->has_palette = 1;
    }
}

// A 64-bit IEEE sample rate as an int; values an int cannot hold come out
// negative so that the entry is refused.
int sample_rate_from_double(uint64_t bits)
{
    // NaN fails the range test because comparisons with it are false; casting NaN or an
    // out-of-range double to int would be undefined. 44100.5 comes out as 44100.
    const double rate = std::bit_cast<double>(bits);
    if (!(rate > INT_MIN && rate < INT_MAX))
        return -1;
    return static_cast<int>(rate);
}

int parse_audio(KRMovContext *c, NXIOContext *pb, NXStream *st, KRMovTrack *sc)
{
    NXCodecParameters *par = st->codecpar;
    const int version = static_cast<int>(nxio_rb16(pb));
    const NXDictionaryEntry *brands =
        nx_dict_get(c->fc->metadata, "compatible_brands", nullptr, NX_DICT_MATCH_CASE);

    // Both branches consume six bytes, so the fields that follow line up either way.
    if (c->isom) {
        nxio_skip(pb, 6);
    } else {
        nxio_rb16(pb); // revision
        const uint32_t vendor = nxio_rl32(pb);
        set_printable_fourcc(&st->metadata, "vendor_id", vendor);
    }

    int channels = static_cast<int>(nxio_rb16(pb));
    set_unspecified_layout(par, channels);
    par->bits_per_coded_sample = static_cast<int>(nxio_rb16(pb));
    nx_log(c->fc, NX_LOG_TRACE, "audio channels %d\n", channels);

    // Kept signed so that 0xFFFE reads as -2, the value tested below.
    sc->audio_cid = static_cast<int16_t>(nxio_rb16(pb));
    nxio_rb16(pb); // packet size
    // 16.16 fixed point, of which the integer part is kept: 0xAC440000 gives 44100. A version 2
    // entry replaces it below.
    par->sample_rate = static_cast<int>(nxio_rb32(pb) >> 16);

    nx_log(c->fc, NX_LOG_TRACE, "version =%d, isom =%d\n", version, c->isom);
    // The extra fields are read for QuickTime files, for ISO files listing the qt brand, and for a
    // nonzero entry version in a version 0 box. Reading them where they are absent would swallow
    // the child boxes that follow.
    if (!c->isom || (brands && strstr(brands->value, "qt  ")) ||
        (sc->stsd_version == 0 && version > 0)) {
        if (version == 1) {
            sc->samples_per_frame = nxio_rb32(pb);
            nxio_rb32(pb); // bytes per packet
            sc->bytes_per_frame = nxio_rb32(pb);
            nxio_rb32(pb); // bytes per sample
        } else if (version == 2) {
            nxio_rb32(pb); // structure size
            par->sample_rate = sample_rate_from_double(nxio_rb64(pb));
            // A count of 2^31 or more turns negative in the cast and is refused below. The layout
            // set from the 16-bit field has to be set again.
            channels = static_cast<int>(nxio_rb32(pb));
            set_unspecified_layout(par, channels);
            nxio_rb32(pb); // always 0x7F000000
            par->bits_per_coded_sample = static_cast<int>(nxio_rb32(pb));
            const uint32_t flags = nxio_rb32(pb);
            sc->bytes_per_frame = nxio_rb32(pb);
            sc->samples_per_frame = nxio_rb32(pb);
            if (par->codec_tag == kr_mov_tag("lpcm"))
                par->codec_id = kr_get_pcm_codec_id(par->bits_per_coded_sample, flags & 1,
                                                    flags & 2, flags & 4 ? -1 : 0);
        }
        // Version 2 entries, and version 1 entries with compression id -2, are not marked for
        // parsing. An ISO entry of version 0 without the qt brand does not come this way.
        if (version == 0 || (version == 1 && sc->audio_cid != -2)) {
            if (par->codec_id == NX_CODEC_ID_MP2 || par->codec_id == NX_CODEC_ID_MP3)
                kr_sti(st)->need_parsing = KR_STREAM_PARSE_FULL;
        }
    }

    // Zero passes this check; finalize_stsd may then fill it from the track's time scale.
    if (par->sample_rate < 0) {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid sample rate %d\n", par->sample_rate);
        return NXERROR_INVALIDDATA;
    }
    if (channels < 0) {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid channels %d\n", channels);
        return NXERROR_INVALIDDATA;
    }

    // An entry with a zero format code has its depth to go by; depths other than 8 and 16 keep the
    // codec found before.
    if (sc->format == 0) {
        if (par->bits_per_coded_sample == 8)
            par->codec_id = kr_mov_codec_id(st, kr_mov_tag("raw "));
        else if (par->bits_per_coded_sample == 16)
            par->codec_id = kr_mov_codec_id(st, kr_mov_tag("twos"));
    }

    // Taken before the end of the function overwrites the field. The depth overrules the codec
    // from the tag: PCM_S16BE with 24 bits becomes PCM_S24BE, and with 8 bits PCM_S8.
    const int bits = par->bits_per_coded_sample;
    switch (par->codec_id) {
    case NX_CODEC_ID_PCM_S8:
    case NX_CODEC_ID_PCM_U8:
        if (bits == 16)
            par->codec_id = NX_CODEC_ID_PCM_S16BE;
        break;
    case NX_CODEC_ID_PCM_S16LE:
    case NX_CODEC_ID_PCM_S16BE: {
        const bool le = par->codec_id == NX_CODEC_ID_PCM_S16LE;
        if (bits == 8)
            par->codec_id = NX_CODEC_ID_PCM_S8;
        else if (bits == 24)
            par->codec_id = le ? NX_CODEC_ID_PCM_S24LE : NX_CODEC_ID_PCM_S24BE;
        else if (bits == 32)
            par->codec_id = le ? NX_CODEC_ID_PCM_S32LE : NX_CODEC_ID_PCM_S32BE;
        break;
    }
    // From here to GSM, blocks have a fixed size, so the entry's own figures are replaced. Stereo
    // MACE3 gives 6 samples in 4 bytes, stereo IMA QT 64 samples in 68.
    case NX_CODEC_ID_MACE3:
        sc->samples_per_frame = 6;
        sc->bytes_per_frame = 2 * static_cast<unsigned>(channels);
        break;
    case NX_CODEC_ID_MACE6:
        sc->samples_per_frame = 6;
        sc->bytes_per_frame = static_cast<unsigned>(channels);
        break;
    case NX_CODEC_ID_ADPCM_IMA_QT:
        sc->samples_per_frame = 64;
        sc->bytes_per_frame = 34 * static_cast<unsigned>(channels);
        break;
    case NX_CODEC_ID_GSM:
        sc->samples_per_frame = 160;
        sc->bytes_per_frame = 33;
        break;
    default:
        break;
    }

    // 16-bit stereo gives 2 * 2 = 4 bytes. The product is formed in 64 bits because a version 2
    // channel count may reach INT_MAX; if it does not fit an int, both fields stay as they were.
    const int b = nx_bits_per_sample(par->codec_id);
    const int64_t frame_bytes = static_cast<int64_t>(b / 8) * channels;
    if (b && frame_bytes <= INT_MAX) {
        par->bits_per_coded_sample = b;
        sc->sample_size = static_cast<unsigned>(frame_bytes);
    }
    return 0;
}

int parse_subtitle(KRMovContext *c, NXIOContext *pb, NXStream *st, KRMovTrack *sc, int64_t size)
{
    int ret = 0;
    const uint32_t codec_tag = st->codecpar->codec_tag;
    // For these two formats nothing is consumed, so the caller's walk over the remaining bytes
    // meets their content.
    if (codec_tag != kr_mov_tag("mp4s") && codec_tag != kr_mov_tag("dfxp"))
        ret = kr_mov_read_glbl(c, pb, KRMovBox{0, size});
    st->codecpar->width = sc->width;
    st->codecpar->height = sc->height;
    return ret;
}

int parse_data(KRMovContext *c, NXIOContext *pb, NXStream *st, KRMovTrack *sc, int64_t size)
{
    NXCodecParameters *par = st->codecpar;
    if (par->codec_tag != kr_mov_tag("tmcd")) {
        nxio_skip(pb, size);
        return 0;
    }
    if (size > INT_MAX) {
        nx_log(c->fc, NX_LOG_ERROR, "tmcd description of %" PRId64 " bytes is invalid\n", size);
        return NXERROR_INVALIDDATA;
    }
    int ret = kr_mov_read_payload_extradata(c, pb, par, size);
    if (ret < 0)
        return ret;

    const uint8_t *p = par->extradata;
    // Byte 16 is the last one read here, hence more than 16. A time scale of 30000 with a frame
    // duration of 1001 gives 30000/1001.
    if (size > 16) {
        sc->tmcd_flags = NX_RB32(p + 4);
        st->avg_frame_rate.num = static_cast<int>(NX_RB32(p + 8));  // time scale
        st->avg_frame_rate.den = static_cast<int>(NX_RB32(p + 12)); // frame duration
        sc->tmcd_nb_frames = p[16];
    }
    // A name box may start at offset 18, with its type at 22, text length at 26 and text from 30.
    // More than 30 bytes makes p[30] readable, and the 64-bit sums keep a huge size in the file
    // from wrapping past the checks.
    if (size > 30) {
        const uint32_t name_size = NX_RB32(p + 18);
        const uint32_t name_type = NX_RL32(p + 22);
        if (name_type == kr_mov_tag("name") && static_cast<int64_t>(name_size) + 18 <= size) {
            const unsigned len = NX_RB16(p + 26);
            if (len > 0 && 30 + static_cast<int64_t>(len) <= size && p[30]) {
                char *reel_name = nx_strndup(reinterpret_cast<const char *>(p + 30), len);
                if (!reel_name)
                    return NXERROR(ENOMEM);
                nx_dict_set(&st->metadata, "reel_name", reel_name, NX_DICT_KEEP_VALUE);
            }
        }
    }
    return 0;
}

void free_entry_configs(KRMovTrack *sc)
{
    // The count bounds the loop, so it is cleared last. Slots of skipped entries are still null
    // from nx_calloc.
    for (int i = 0; i < sc->stsd_count; i++)
        nx_freep(&sc->extradata[i]);
    nx_freep(&sc->extradata);
    nx_freep(&sc->extradata_size);
    nx_freep(&sc->stsd_encrypted);
    sc->stsd_count = 0;
}

// Corrections that only the complete set of entries allows.
void finalize_stsd(NXStream *st, KRMovTrack *sc)
{
    NXCodecParameters *par = st->codecpar;
    KRStreamInternal *sti = kr_sti(st);

    // Covers entries that gave no rate; a time scale of 0 or 1 is not taken for one.
    if (par->codec_type == NXMEDIA_TYPE_AUDIO && !par->sample_rate && sc->time_scale > 1)
        par->sample_rate = sc->time_scale;

    switch (par->codec_id) {
    case NX_CODEC_ID_MPEG1VIDEO:
    case NX_CODEC_ID_VC1:
    case NX_CODEC_ID_VP8:
    case NX_CODEC_ID_VP9:
    case NX_CODEC_ID_AC3:
    case NX_CODEC_ID_EAC3:
        sti->need_parsing = KR_STREAM_PARSE_FULL;
        break;
    case NX_CODEC_ID_H264:
    case NX_CODEC_ID_PRORES:
    case NX_CODEC_ID_AV1:
    case NX_CODEC_ID_EVC:
    case NX_CODEC_ID_APV:
    case NX_CODEC_ID_PRORES_RAW:
        sti->need_parsing = KR_STREAM_PARSE_HEADERS;
        break;
    // The entry is overruled with mono, and with 8000 Hz unless the tag is Qclp. 35 bytes is the
    // fallback when the entry gave no frame size.
    case NX_CODEC_ID_QCELP:
        nx_channel_layout_uninit(&par->ch_layout);
        nx_channel_layout_from_mask(&par->ch_layout, NX_CH_LAYOUT_MONO);
        if (par->codec_tag != NXMKTAG('Q', 'c', 'l', 'p'))
            par->sample_rate = 8000;
        sc->samples_per_frame = 160;
        if (!sc->bytes_per_frame)
            sc->bytes_per_frame = 35;
        break;
    case NX_CODEC_ID_AMR_NB:
    case NX_CODEC_ID_AMR_WB:
        nx_channel_layout_uninit(&par->ch_layout);
        nx_channel_layout_from_mask(&par->ch_layout, NX_CH_LAYOUT_MONO);
        par->sample_rate = par->codec_id == NX_CODEC_ID_AMR_NB ? 8000 : 16000;
        break;
    case NX_CODEC_ID_MP2:
    case NX_CODEC_ID_MP3:
        // The media type picks the parser for the entries, so it is forced to audio after they
        // have been read.
        par->codec_type = NXMEDIA_TYPE_AUDIO;
        break;
    case NX_CODEC_ID_ADPCM_IMA_WAV:
    case NX_CODEC_ID_ADPCM_MS:
    case NX_CODEC_ID_MACE3:
    case NX_CODEC_ID_MACE6:
    case NX_CODEC_ID_GSM:
    case NX_CODEC_ID_QDM2:
    case NX_CODEC_ID_ILBC:
        // For MACE and GSM this is the block size set in parse_audio, such as 33 for GSM.
        par->block_align = static_cast<int>(sc->bytes_per_frame);
        break;
    case NX_CODEC_ID_ALAC:
        // At this length the channel count is at byte 21 and the big-endian sample rate at byte
        // 32, and both replace the entry's values. Other lengths are left alone, as the offsets
        // might not hold.
        if (par->extradata && par->extradata_size == 36) {
            const int channels = par->extradata[21];
            if (channels != par->ch_layout.nb_channels)
                set_unspecified_layout(par, channels);
            par->sample_rate = static_cast<int>(NX_RB32(par->extradata + 32));
        }
        break;
    default:
        break;
    }
}

} // namespace

int kr_mov_read_stsd_entries(KRMovContext *c, NXIOContext *pb, int entries)
{
    KRMovTrack *sc;
    // The track's arrays must hold at least entries slots, since i indexes them unchecked. On
    // failure the filled slots stay with the track for the caller to free.
    NXStream *st = kr_mov_last_stream(c, &sc);
    nx_assert0(st);
    NXCodecParameters *par = st->codecpar;

    for (int i = 0; i < entries; i++) {
        if (kr_mov_table_truncated(c, pb, "reached eof, corrupted STSD atom\n"))
            return NXERROR_EOF;
        const int64_t start_pos = nxio_tell(pb);
        const int64_t size = nxio_rb32(pb);
        const uint32_t format = nxio_rl32(pb);
        // Remembered even for entries skipped below, so that their samples
        // are never taken for clear ones.
        sc->stsd_encrypted[i] = is_protected_entry(format);
        int dref_id = 1;
        // Sizes 8 to 15 have room for size and format alone and keep data reference 1. Below 8 not
        // even these fit, so a size of 0 is refused too.
        if (size >= 16) {
            nxio_rb32(pb); // reserved
            nxio_rb16(pb); // reserved
            dref_id = static_cast<int>(nxio_rb16(pb));
        } else if (size <= 7) {
            nx_log(c->fc, NX_LOG_ERROR, "invalid size %ld in stsd\n", static_cast<long>(size));
            return NXERROR_INVALIDDATA;
        }

        if (skip_other_format(c, st, format)) {
            nx_log(c->fc, NX_LOG_WARNING, "multiple fourcc not supported\n");
            const int64_t left = size - (nxio_tell(pb) - start_pos);
            if (left > 0)
                nxio_skip(pb, left);
            // Skipped entries count as well, so stsd_count stays in step with i and later
            // descriptions keep their index.
            sc->stsd_count++;
            continue;
        }

        // Set before parsing: i while the stream has no codec tag yet, -1 once it has one.
        sc->sample_entry_filter = par->codec_tag ? -1 : i;
        sc->dref_id = dref_id;
        sc->format = format;

        const NXCodecID id = kr_mov_codec_id(st, format);
        char fourcc[NX_FOURCC_MAX_STRING_SIZE];
        nx_log(c->fc, NX_LOG_TRACE, "size=%ld 4CC=%s codec_type=%d\n", static_cast<long>(size),
               nx_fourcc_make_string(fourcc, format), par->codec_type);
        // Stored before the parsers run, because they test codec_id and may replace it.
        par->codec_id = id;

        int ret = 0;
        if (par->codec_type == NXMEDIA_TYPE_VIDEO)
            parse_video(c, pb, st, sc);
        else if (par->codec_type == NXMEDIA_TYPE_AUDIO)
            ret = parse_audio(c, pb, st, sc);
        else if (par->codec_type == NXMEDIA_TYPE_SUBTITLE)
            ret = parse_subtitle(c, pb, st, sc, size - (nxio_tell(pb) - start_pos));
        else
            ret = parse_data(c, pb, st, sc, size - (nxio_tell(pb) - start_pos));
        if (ret < 0)
            return ret;

        const int64_t left = size - (nxio_tell(pb) - start_pos);
        // A box header takes 8 bytes, so a tail of 8 or fewer holds no box with content. Longer
        // tails are walked, which is how a configuration such as avcC reaches par->extradata.
        if (left > 8) {
            ret = kr_mov_read_default(c, pb, KRMovBox{kr_mov_tag("stsd"), left});
            if (ret < 0)
                return ret;
        } else if (left > 0) {
            nxio_skip(pb, left);
        }

        // Comes after the child boxes, so that a configuration from the file wins, and before the
        // move into the slot below.
        if (par->codec_id == NX_CODEC_ID_H264 && !par->extradata &&
            is_avc_intra_tag(par->codec_tag)) {
            ret = kr_h264_intra_extradata(st);
            if (ret < 0)
                return ret;
        }

        // Without it nothing decodes before parameter sets in the samples,
        // if there are any: the copy is not the file's.
        const char *config = required_config(format);
        if (config && !par->extradata) {
            // Falls back to the stream index plus one when the id is not positive. A missing
            // configuration is reported but does not fail the box.
            const int number = st->id > 0 ? st->id : st->index + 1;
            const char *type = nx_get_media_type_string(par->codec_type);
            nx_log(c->fc, NX_LOG_WARNING, "Track %d (%s) has no %s in its '%s' description.\n",
                   number, type, config, fourcc);
            kr_format_damage_lost(c->fc, st->index,
                                  "track %d (%s): %s is missing from its '%s' description",
                                  number, type, config, fourcc);
        }

        // Ownership moves to the track's slot. Clearing the pointer lets the next entry start
        // without this configuration and prevents a second free.
        if (par->extradata) {
            sc->extradata[i] = par->extradata;
            sc->extradata_size[i] = par->extradata_size;
            par->extradata = nullptr;
            par->extradata_size = 0;
        }
        sc->stsd_count++;
    }

    // Catches a file that ends inside the last entry, which the check at the top of the loop would
    // miss.
    if (kr_mov_table_truncated(c, pb, "reached eof, corrupted STSD atom\n"))
        return NXERROR_EOF;
    return 0;
}

int kr_mov_read_stsd(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    NXStream *st = kr_mov_last_stream(c, &sc);
    if (!st)
        return 0;
    // A filled pointer marks a track whose descriptions were read; going on would overwrite and
    // leak the arrays.
    if (sc->extradata) {
        nx_log(c->fc, NX_LOG_ERROR, "Duplicate stsd found in this track.\n");
        return NXERROR_INVALIDDATA;
    }

    sc->stsd_version = nxio_r8(pb);
    nxio_rb24(pb); // flags
    // A count of 2^31 or more becomes negative and is refused below. A box of 80 bytes admits at
    // most 10 entries.
    const int entries = static_cast<int>(nxio_rb32(pb));

    // Each entry takes at least 8 bytes of the box.
    if (entries <= 0 || entries > max_stsd_entries || entries > atom.size / 8) {
        nx_log(c->fc, NX_LOG_ERROR, "invalid STSD entries %d\n", entries);
        return NXERROR_INVALIDDATA;
    }

    // The arrays start zeroed: an entry without a configuration leaves a null slot of size 0,
    // which the copy below and free_entry_configs rely on.
    sc->extradata = static_cast<uint8_t **>(nx_calloc(entries, sizeof(*sc->extradata)));
    sc->extradata_size = static_cast<int *>(nx_calloc(entries, sizeof(*sc->extradata_size)));
    sc->stsd_encrypted = static_cast<uint8_t *>(nx_calloc(entries, sizeof(*sc->stsd_encrypted)));
    if (!sc->extradata || !sc->extradata_size || !sc->stsd_encrypted) {
        nx_freep(&sc->extradata);
        nx_freep(&sc->extradata_size);
        nx_freep(&sc->stsd_encrypted);
        return NXERROR(ENOMEM);
    }

    int ret = kr_mov_read_stsd_entries(c, pb, entries);
    if (ret < 0) {
        free_entry_configs(sc);
        return ret;
    }

    // The codec parameters carry the first entry's configuration.
    NXCodecParameters *par = st->codecpar;
    // When entry 0 was skipped or had no configuration, its size is 0 and the parameters stay
    // without one, even if a later entry has one.
    nx_freep(&par->extradata);
    par->extradata_size = 0;
    if (sc->extradata_size[0]) {
        // A separate copy, as the track keeps owning slot 0. The zeroed padding allows for
        // bitstream readers that run slightly past the end.
        par->extradata = static_cast<uint8_t *>(
            nx_mallocz(static_cast<size_t>(sc->extradata_size[0]) + NX_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata)
            return NXERROR(ENOMEM);
        par->extradata_size = sc->extradata_size[0];
        memcpy(par->extradata, sc->extradata[0], static_cast<size_t>(sc->extradata_size[0]));
    }

    finalize_stsd(st, sc);
    return 0;
}

int kr_mov_read_wide(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    // The two words read below need 8 bytes; a smaller box is left unread.
    if (atom.size < 8)
        return 0;
    if (nxio_rb32(pb) != 0) {
        // The box has content of its own.
        nxio_skip(pb, atom.size - 4);
        return 0;
    }
    const uint32_t type = nxio_rl32(pb);
    const int64_t left = atom.size - 8;
    if (type != kr_mov_tag("mdat")) {
        nxio_skip(pb, left);
        return 0;
    }
    // Nothing is skipped here: the reader is left at the first byte of the media data. An empty
    // mdat does not count as found.
    if (left > 0)
        c->found_mdat = 1;
    return 0;
}

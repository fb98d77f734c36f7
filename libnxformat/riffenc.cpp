// Writing RIFF structures: audio and bitmap headers, chunk framing, GUIDs
// and INFO lists.
#include <climits>
#include <cstring>
#include <initializer_list>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/riff.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pixfmt.h"

namespace {

bool codec_is_one_of(NXCodecID id, std::initializer_list<NXCodecID> ids)
{
    for (NXCodecID i : ids)
        if (i == id)
            return true;
    return false;
}

void write_info_tag(NXIOContext *pb, const char *tag, const char *str)
{
    // An empty value writes nothing. The upper bound leaves room for the terminator in the 32-bit
    // size field.
    size_t len = strlen(str);
    if (len == 0 || len >= UINT32_MAX)
        return;
    // The size counts the terminator but not the pad byte: "ab" is stored with size 3 and takes 4
    // bytes, while "abc" has size 4 and needs no padding.
    len++;
    nxio_write(pb, reinterpret_cast<const uint8_t *>(tag), 4);
    nxio_wl32(pb, (uint32_t)len);
    nxio_put_str(pb, str);
    if (len & 1)
        nxio_w8(pb, 0);
}

} // namespace

void kr_put_guid(NXIOContext *s, const KRGUID *g)
{
    // g points to the whole array, so sizeof(*g) is 16; with a decayed byte pointer it would be 1.
    nxio_write(s, *g, sizeof(*g));
}

const KRGUID *kr_get_codec_guid(NXCodecID id, const KRCodecGUID *guids)
{
    // The result points into the table itself, so the caller must not free it.
    for (int i = 0; guids[i].id != NX_CODEC_ID_NONE; i++)
        if (guids[i].id == id)
            return &guids[i].guid;
    return nullptr;
}

// Chooses the header form and the extension payload first, then writes the fixed fields, the
// extension and any pad byte. The checks ahead of the first write leave pb untouched when they
// fail.
int kr_put_wav_header(NXFormatContext *s, NXIOContext *pb, NXCodecParameters *par, int flags)
{
    const NXCodecID id = par->codec_id;
    const int channels = par->ch_layout.nb_channels;
    // The largest extension built here is the 22 bytes for MP2. Extradata is written straight from
    // par and does not pass through this buffer.
    uint8_t temp[32];
    const uint8_t *payload = temp;
    int payload_size = 0;
    int64_t hdrstart = nxio_tell(pb);

    // The format tag field has 16 bits, and a tag of 0 means that the caller has not chosen one.
    if (!par->codec_tag || par->codec_tag > 0xFFFF)
        return -1;
    if (id == NX_CODEC_ID_ADPCM_SWF && par->block_align == 0) {
        nx_log(s, NX_LOG_ERROR, "%s can only be written to WAVE with a constant frame size\n",
               nx_codec_name(id));
        return NXERROR(EINVAL);
    }
    if (id == NX_CODEC_ID_MP2 && par->sample_rate <= 0)
        return NXERROR(EINVAL); // the block size divides by it

    // Samples held by one block of block_align bytes; used below for the samples-per-block field.
    int frame_size = nx_frame_duration(par, par->block_align);

    const bool native = par->ch_layout.order == NX_CHANNEL_ORDER_NATIVE;
    const uint64_t mask = native ? par->ch_layout.u.mask : 0;
    // The extensible form is chosen for layouts other than mono and stereo, for high rates, for
    // the two codecs written with a table GUID, and for samples wider than 16 bits unless the tag
    // is 3. So 24-bit stereo PCM at 44100 Hz is extensible, while 32-bit float with tag 3 is not.
    const bool extensible = (native && mask != NX_CH_LAYOUT_MONO && mask != NX_CH_LAYOUT_STEREO) ||
                            par->sample_rate > 48000 || id == NX_CODEC_ID_EAC3 ||
                            id == NX_CODEC_ID_DFPWM ||
                            (nx_bits_per_sample(id) > 16 && par->codec_tag != 3);

    // Codec-specific extension bytes.
    uint8_t *w = temp;
    if (id == NX_CODEC_ID_MP3) {
        NX_WL16(w, 1);      // wID
        NX_WL32(w + 2, 2);  // fdwFlags
        NX_WL16(w + 6, 1152); // nBlockSize
        NX_WL16(w + 8, 1);  // nFramesPerBlock
        NX_WL16(w + 10, 1393); // nCodecDelay
        payload_size = 12;
    } else if (id == NX_CODEC_ID_MP2) {
        NX_WL16(w, 2);                             // fwHeadLayer
        NX_WL32(w + 2, (uint32_t)par->bit_rate);   // dwHeadBitrate
        NX_WL16(w + 6, channels == 2 ? 1 : 8);     // fwHeadMode
        NX_WL16(w + 8, 0);                         // fwHeadModeExt
        NX_WL16(w + 10, 1);                        // wHeadEmphasis
        NX_WL16(w + 12, 16);                       // fwHeadFlags
        NX_WL32(w + 14, 0);                        // dwPTSLow
        NX_WL32(w + 18, 0);                        // dwPTSHigh
        payload_size = 22;
    } else if (id == NX_CODEC_ID_G723_1) {
        static constexpr uint8_t g723[10] = {0x02, 0x00, 0xCE, 0x9A, 0x32,
                                             0xF7, 0xA2, 0xAE, 0xDE, 0xAC};
        memcpy(w, g723, sizeof(g723));
        payload_size = sizeof(g723);
    } else if (id == NX_CODEC_ID_GSM_MS || id == NX_CODEC_ID_ADPCM_IMA_WAV) {
        NX_WL16(w, frame_size); // wSamplesPerBlock
        payload_size = 2;
    } else if (par->extradata_size) {
        payload = par->extradata;
        payload_size = par->extradata_size;
    }
    // The extension size is a 16-bit field.
    if (payload_size > 0xFFFF - (extensible ? 22 : 12))
        return NXERROR(EINVAL);

    nxio_wl16(pb, extensible ? 0xFFFE : par->codec_tag);
    nxio_wl16(pb, channels);
    nxio_wl32(pb, par->sample_rate);

    int bps;
    if (codec_is_one_of(id, {NX_CODEC_ID_MP2, NX_CODEC_ID_MP3, NX_CODEC_ID_GSM_MS,
                             NX_CODEC_ID_ATRAC3, NX_CODEC_ID_G728, NX_CODEC_ID_G723_1})) {
        // These codecs have no fixed sample width, so the field is written as 0.
        bps = 0;
    } else if (!(bps = nx_bits_per_sample(id))) {
        // For a codec without a known width the caller's value is used, then 16.
        bps = par->bits_per_coded_sample ? par->bits_per_coded_sample : 16;
    }
    if (bps != par->bits_per_coded_sample && par->bits_per_coded_sample)
        nx_log(s, NX_LOG_WARNING,
               "requested bits_per_coded_sample (%d) and actually stored (%d) differ\n",
               par->bits_per_coded_sample, bps);

    int64_t blkalign, bytespersec;
    if (id == NX_CODEC_ID_MP2) {
        // Rounds 144 * bit_rate / sample_rate up: 192000 bit/s at 44100 Hz gives 626.9, stored as
        // 627, while at 48000 Hz the exact 576 stays 576.
        blkalign = (144 * par->bit_rate - 1) / par->sample_rate + 1;
        bytespersec = par->bit_rate / 8;
    } else if (id == NX_CODEC_ID_MP3) {
        // MP3 frames at the lower sample rates hold 576 samples instead of 1152.
        blkalign = par->sample_rate <= 28000 ? 576 : 1152;
        bytespersec = par->bit_rate / 8;
    } else if (id == NX_CODEC_ID_AC3) {
        blkalign = 3840;
        bytespersec = par->bit_rate / 8;
    } else if (id == NX_CODEC_ID_AAC) {
        blkalign = 768 * (int64_t)channels;
        bytespersec = par->bit_rate / 8;
    } else if (id == NX_CODEC_ID_G723_1) {
        blkalign = 24;
        bytespersec = 800;
    } else {
        // Without a given block size, this is the smallest whole number of bytes holding complete
        // samples for each channel: 16-bit stereo gives 16 * 2 / 8 = 4, and 12-bit mono gives 12 /
        // 4 = 3, which is two samples.
        blkalign = par->block_align ? par->block_align
                                    : (int64_t)bps * channels / nx_gcd(8, bps);
        // PCM has an exact byte rate, such as 4 * 44100 = 176400. For other codecs the nominal bit
        // rate has to serve.
        if (codec_is_one_of(id, {NX_CODEC_ID_PCM_S16LE, NX_CODEC_ID_PCM_U8,
                                 NX_CODEC_ID_PCM_S32LE, NX_CODEC_ID_PCM_S24LE,
                                 NX_CODEC_ID_PCM_F32LE, NX_CODEC_ID_PCM_F64LE}))
            bytespersec = blkalign * par->sample_rate;
        else
            bytespersec = par->bit_rate / 8;
    }
    nxio_wl32(pb, (uint32_t)bytespersec);
    nxio_wl16(pb, (unsigned)blkalign);
    nxio_wl16(pb, bps);

    // Each branch settles the extension size field. Tag 1 without a payload omits it and ends at
    // 16 bytes, below the 18 from which kr_get_wav_header looks for an extension.
    if (extensible) {
        // Masks with bit 18 or higher set are written as 0 unless strictness is negative. A null s
        // counts as normal strictness.
        const bool write_mask = !(flags & KR_PUT_WAV_HEADER_SKIP_CHANNELMASK) &&
                                ((s && s->strict_std_compliance < 0) || mask < 0x40000);
        // The 22 bytes are the valid bits, the mask and the GUID. The payload limit checked
        // earlier keeps this sum within 16 bits.
        nxio_wl16(pb, payload_size + 22);
        nxio_wl16(pb, bps); // valid bits per sample
        nxio_wl32(pb, write_mask ? (uint32_t)mask : 0);
        if (id == NX_CODEC_ID_EAC3 || id == NX_CODEC_ID_DFPWM) {
            kr_put_guid(pb, kr_get_codec_guid(id, kr_codec_wav_guids));
        } else {
            // The tag on the media-subtype base.
            nxio_wl32(pb, par->codec_tag);
            // In little-endian order these three words equal the last row of kTagGuidBases in
            // riffdec.cpp, so parse_waveformatex gets the tag back.
            nxio_wl32(pb, 0x00100000);
            nxio_wl32(pb, 0xAA000080);
            nxio_wl32(pb, 0x719B3800);
        }
    } else if (par->codec_tag == 1 && !payload_size &&
               !(flags & KR_PUT_WAV_HEADER_FORCE_WAVEFORMATEX)) {
        // PCMWAVEFORMAT: no extension size.
    } else if (par->codec_tag == 0x1610) {
        // HEAACWAVEINFO: raw payload unless there is a configuration.
        nxio_wl16(pb, par->extradata_size + 12);
        nxio_wl16(pb, par->extradata_size ? 0 : 1); // payload type
        nxio_wl16(pb, 254);                         // profile and level
        nxio_wl16(pb, 0);                           // structure type
        nxio_wl16(pb, 0);
        nxio_wl32(pb, 0);
    } else if (par->codec_tag == 0xFF && !par->extradata_size) {
        nx_log(s, NX_LOG_ERROR, "ADTS is only supported with codec tag 0x1610\n");
        return NXERROR(EINVAL);
    } else {
        nxio_wl16(pb, payload_size);
    }
    nxio_write(pb, payload, payload_size);

    int hdrsize = (int)(nxio_tell(pb) - hdrstart);
    // The pad byte counts in the returned length but not in the extension size. With 5 bytes of
    // extradata, 18 + 5 = 23 is padded to 24, and a reader skips the last byte.
    if (hdrsize & 1) {
        hdrsize++;
        nxio_w8(pb, 0);
    }
    return hdrsize;
}

void kr_put_bmp_header(NXIOContext *pb, NXCodecParameters *par, int for_asf,
                       int ignore_extradata, int rgb_frame_is_flipped)
{
    // The marker is 9 bytes because its terminating null counts. It is a note about row order, so
    // it is cut from the extradata that gets written.
    const bool flipped_extradata =
        par->extradata_size >= 9 &&
        !memcmp(par->extradata + par->extradata_size - 9, "BottomUp", 9);
    const bool keep_height = flipped_extradata || rgb_frame_is_flipped;
    const int extradata_size = par->extradata_size - (flipped_extradata ? 9 : 0);
    int pix_fmt = par->format;
    if (pix_fmt == NX_PIX_FMT_NONE && par->bits_per_coded_sample == 1)
        pix_fmt = NX_PIX_FMT_MONOW;
    const bool pal_avi = !for_asf && (pix_fmt == NX_PIX_FMT_PAL8 || pix_fmt == NX_PIX_FMT_MONOW ||
                                      pix_fmt == NX_PIX_FMT_MONOB);
    const int bit_count = par->bits_per_coded_sample ? par->bits_per_coded_sample : 24;
    // Palettes hold at most 256 entries.
    const int palette_size = 1 << NXMIN(NXMAX(par->bits_per_coded_sample, 0), 8);

    // The generated palette is not counted in the header size, unlike extradata.
    nxio_wl32(pb, 40 + (ignore_extradata || pal_avi ? 0 : extradata_size));
    nxio_wl32(pb, par->width);
    // A negative height marks top-down rows. It is used when there is no compression tag and
    // nothing says that the rows are already bottom-up.
    nxio_wl32(pb, (par->codec_tag || keep_height) ? par->height : -par->height);
    nxio_wl16(pb, 1); // planes
    nxio_wl16(pb, bit_count);
    nxio_wl32(pb, par->codec_id == NX_CODEC_ID_MSRLE ? 1 : par->codec_tag);
    // Computed in 64 bits because width * height * bits can exceed 32 bits, and rounded up to
    // whole bytes: 640 x 480 at 24 bits gives 921600.
    nxio_wl32(pb, (uint32_t)(((int64_t)par->width * par->height * bit_count + 7) / 8));
    nxio_wl32(pb, 0);
    nxio_wl32(pb, 0);
    nxio_wl32(pb, pal_avi && par->codec_id != NX_CODEC_ID_MSRLE ? palette_size : 0);
    nxio_wl32(pb, 0);

    if (ignore_extradata)
        return;
    // Existing extradata takes precedence over a generated palette, even if it held nothing but
    // the marker.
    if (par->extradata_size) {
        nxio_write(pb, par->extradata, extradata_size);
        if (!for_asf && (extradata_size & 1))
            nxio_w8(pb, 0);
    } else if (pal_avi) {
        // Writes four bytes per entry. White goes to entry 0 for MONOW and entry 1 for MONOB,
        // matching the bit value that means white in each format; the rest are black.
        for (int i = 0; i < palette_size; i++) {
            if ((i == 0 && pix_fmt == NX_PIX_FMT_MONOW) || (i == 1 && pix_fmt == NX_PIX_FMT_MONOB))
                nxio_wl32(pb, 0xFFFFFF);
            else
                nxio_wl32(pb, 0);
        }
    }
}

// Expresses the stream's timing as the fraction rate / scale in lowest terms.
void kr_parse_specific_params(NXStream *st, int *au_rate, int *au_ssize, int *au_scale)
{
    const NXCodecParameters *par = st->codecpar;
    int frame_size = nx_frame_duration(par, 0);
    if (!frame_size)
        frame_size = par->frame_size;

    *au_ssize = par->block_align;
    // With a known frame size one unit is a frame: 1152 samples at 44100 Hz reduce to scale 32 and
    // rate 1225. Otherwise video, data and subtitles use the time base, and other streams count
    // blocks: 4-byte blocks at 1411200 bit/s give 32 and 1411200, reduced to 1 and 44100.
    if (frame_size && par->sample_rate) {
        *au_scale = frame_size;
        *au_rate = par->sample_rate;
    } else if (par->codec_type == NXMEDIA_TYPE_VIDEO || par->codec_type == NXMEDIA_TYPE_DATA ||
               par->codec_type == NXMEDIA_TYPE_SUBTITLE) {
        *au_scale = st->time_base.num;
        *au_rate = st->time_base.den;
    } else {
        *au_scale = par->block_align ? par->block_align * 8 : 8;
        *au_rate = par->bit_rate ? (int)par->bit_rate : 8 * par->sample_rate;
    }
    int64_t gcd = nx_gcd(*au_scale, *au_rate);
    // The divisor is 0 when both values are 0, and dividing by it would crash.
    if (gcd) {
        *au_scale /= gcd;
        *au_rate /= gcd;
    }
}

int64_t kr_start_tag(NXIOContext *pb, const char *tag)
{
    nxio_write(pb, reinterpret_cast<const uint8_t *>(tag), 4);
    // Holds the place of the size until kr_end_tag overwrites it; pass the returned position to
    // that call unchanged.
    nxio_wl32(pb, 0xFFFFFFFF);
    return nxio_tell(pb);
}

// pb must allow seeking back. With start 20 and 5 payload bytes, pos is 25: a pad byte goes to 25,
// size 5 is written at 16, and writing resumes at 26.
void kr_end_tag(NXIOContext *pb, int64_t start)
{
    nx_assert0((start&1) == 0);
    int64_t pos = nxio_tell(pb);
    if (pos & 1)
        nxio_w8(pb, 0);
    nxio_seek(pb, start - 4, 0);
    // pos was taken before padding, so the size leaves the pad byte out.
    nxio_wl32(pb, (uint32_t)(pos - start));
    nxio_seek(pb, pos + (pos & 1), 0);
}

void kr_riff_write_info(NXFormatContext *s)
{
    NXIOContext *pb = s->pb;

    // Renames the keys in the context's own metadata to INFO tags; the exact-case lookups below
    // depend on this having run.
    kr_metadata_conv(&s->metadata, kr_riff_info_conv, nullptr);

    // Looks for a first match before writing, so that metadata without INFO tags does not produce
    // an empty LIST chunk.
    bool any = false;
    for (int i = 0; *kr_riff_tags[i] && !any; i++)
        any = nx_dict_get(s->metadata, kr_riff_tags[i], nullptr, NX_DICT_MATCH_CASE) != nullptr;
    if (!any)
        return;

    int64_t list_pos = kr_start_tag(pb, "LIST");
    // Written after kr_start_tag, so these four bytes count towards the LIST size.
    nxio_write(pb, reinterpret_cast<const uint8_t *>("INFO"), 4);
    // Follows the order of kr_riff_tags, not that of the dictionary.
    for (int i = 0; *kr_riff_tags[i]; i++) {
        const NXDictionaryEntry *t =
            nx_dict_get(s->metadata, kr_riff_tags[i], nullptr, NX_DICT_MATCH_CASE);
        if (t)
            write_info_tag(pb, t->key, t->value);
    }
    kr_end_tag(pb, list_pos);
}

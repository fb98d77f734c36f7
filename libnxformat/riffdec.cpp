// Reading RIFF structures: audio and bitmap headers, GUIDs and INFO lists.
#include <climits>
#include <cstring>

#include "libnxformat/codec_tags.h"
#include "libnxformat/internal.h"
#include "libnxformat/riff.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"

namespace {

// Bytes 4 to 15 of sub-format GUIDs whose first four bytes hold a format tag.
constexpr uint8_t kTagGuidBases[3][12] = {
    {0x21, 0x07, 0xD3, 0x11, 0x86, 0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA},
    {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71},
};

// Compares bytes 4 to 15 only; the caller then reads the tag from bytes 0 to 3.
bool guid_holds_tag(const KRGUID g)
{
    for (const auto &base : kTagGuidBases)
        if (!memcmp(g + 4, base, sizeof(base)))
            return true;
    return false;
}

// The WAVEFORMATEXTENSIBLE part behind the extension size.
void parse_waveformatex(void *logctx, NXIOContext *pb, NXCodecParameters *par)
{
    // Consumes 2 + 4 + 16 = 22 bytes, the amount kr_get_wav_header takes off its counters after
    // the call.
    KRGUID subformat;
    // A nonzero count of valid bits replaces the container width read earlier. It must be stored
    // before the codec lookup below, which picks the PCM variant from it.
    int bps = nxio_rl16(pb);
    if (bps)
        par->bits_per_coded_sample = bps;

    // The mask may disagree with the channel count in the fixed header; kr_get_wav_header settles
    // that at its end.
    uint64_t mask = nxio_rl32(pb);
    nx_channel_layout_uninit(&par->ch_layout);
    nx_channel_layout_from_mask(&par->ch_layout, mask);

    kr_get_guid(pb, &subformat);
    if (guid_holds_tag(subformat)) {
        // Replaces the 0 that the caller stored for 0xFFFE. With a GUID from the table instead,
        // codec_tag stays 0.
        par->codec_tag = NX_RL32(subformat);
        par->codec_id = kr_wav_codec_get_id(par->codec_tag, par->bits_per_coded_sample);
    } else {
        par->codec_id = kr_codec_guid_get_id(kr_codec_wav_guids, subformat);
        if (!par->codec_id) {
            const uint8_t *g = subformat;
            // Prints the bytes in file order, then as GUID text, where the first three fields are
            // little-endian and so appear byte-reversed.
            nx_log(logctx, NX_LOG_WARNING,
                   "unknown subformat:%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x"
                   "%02x%02x%02x%02x {%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                   "%02x%02x%02x%02x%02x%02x}\n",
                   g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11],
                   g[12], g[13], g[14], g[15], g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6],
                   g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
        }
    }
}

// Whether a sub-chunk of this size, whose payload starts at payload_pos,
// fits in a list ending at end.
bool info_chunk_fits(int64_t chunk_size, int64_t payload_pos, int64_t end)
{
    // Comparing with the space left, instead of adding to the position, also rejects a payload
    // that starts beyond end, since the difference is then negative.
    return chunk_size != UINT_MAX && chunk_size <= end - payload_pos;
}

} // namespace

int kr_get_guid(NXIOContext *s, KRGUID *g)
{
    int ret = nxio_read(s, *g, sizeof(*g));
    // A short read clears the whole GUID, so the caller does not see a mix of file bytes and old
    // contents. A read error is passed on; a partial read becomes invalid data.
    if (ret < (int)sizeof(*g)) {
        memset(*g, 0, sizeof(*g));
        return ret < 0 ? ret : NXERROR_INVALIDDATA;
    }
    return 0;
}

NXCodecID kr_codec_guid_get_id(const KRCodecGUID *guids, const KRGUID guid)
{
    for (int i = 0; guids[i].id != NX_CODEC_ID_NONE; i++)
        if (!memcmp(guids[i].guid, guid, sizeof(KRGUID)))
            return guids[i].id;
    return NX_CODEC_ID_NONE;
}

NXCodecID kr_wav_codec_get_id(unsigned int tag, int bps)
{
    // The table's S16LE and F32LE entries stand for integer and float PCM of whatever width, so
    // bps selects the actual codec afterwards.
    NXCodecID id = kr_codec_get_id(kr_riff_audio_tags, tag);
    if (id == NX_CODEC_ID_NONE)
        return id;
    // 8-bit samples are unsigned, wider ones signed.
    if (id == NX_CODEC_ID_PCM_S16LE)
        id = kr_get_pcm_codec_id(bps, 0, 0, ~1);
    else if (id == NX_CODEC_ID_PCM_F32LE)
        id = kr_get_pcm_codec_id(bps, 1, 0, 0);
    if (id == NX_CODEC_ID_ADPCM_IMA_WAV && bps == 8)
        id = NX_CODEC_ID_ADPCM_ZORK;
    return id;
}

// Reads the fixed fields, then the extension if there is one, then reconciles the results. The
// order matters because the extension can override the codec, bit depth, layout and rate set by
// the fixed part.
int kr_get_wav_header(void *logctx, NXIOContext *pb, NXCodecParameters *par, int size,
                      int big_endian)
{
    int id, channels = 0, ret;
    uint64_t bitrate = 0;

    // The shortest header is 2 + 2 + 4 + 4 + 2 = 14 bytes.
    if (size < 14) {
        nxpriv_request_sample(logctx, "wav header size < 14");
        return NXERROR_INVALIDDATA;
    }

    nx_channel_layout_uninit(&par->ch_layout);
    par->codec_type = NXMEDIA_TYPE_AUDIO;
    if (!big_endian) {
        id = nxio_rl16(pb);
        // For this tag the bytes after the bit depth are kept as extradata, and the channels and
        // rate are taken from there further down.
        if (id != 0x0165) {
            channels = nxio_rl16(pb);
            par->sample_rate = nxio_rl32(pb);
            // The 64-bit factor keeps byte rates of 2^29 and above from overflowing when turned
            // into bits.
            bitrate = nxio_rl32(pb) * 8ULL;
            par->block_align = nxio_rl16(pb);
        }
    } else {
        id = nxio_rb16(pb);
        channels = nxio_rb16(pb);
        par->sample_rate = nxio_rb32(pb);
        bitrate = nxio_rb32(pb) * 8ULL;
        par->block_align = nxio_rb16(pb);
    }
    if (size == 14) // plain WAVEFORMAT
        par->bits_per_coded_sample = 8;
    else
        par->bits_per_coded_sample = big_endian ? nxio_rb16(pb) : nxio_rl16(pb);

    // 0xFFFE says that the sub-format GUID names the codec, so the lookup is left to
    // parse_waveformatex.
    if (id == 0xFFFE) {
        par->codec_tag = 0;
    } else {
        par->codec_tag = id;
        par->codec_id = kr_wav_codec_get_id(id, par->bits_per_coded_sample);
    }

    if (size >= 18 && id != 0x0165) {
        int cb_size = nxio_rl16(pb);
        if (big_endian) {
            nxpriv_report_missing_feature(logctx, "WAVEFORMATEX support for RIFX files");
            return NXERROR_PATCHWELCOME;
        }
        size -= 18;
        // 18 bytes are consumed by now. Capping the declared extension at what remains keeps the
        // reads inside the header. From here on size and cb_size shrink together: a 40-byte header
        // with cb_size 22 ends with both at 0.
        cb_size = NXMIN(size, cb_size);
        if (cb_size >= 22 && id == 0xFFFE) {
            parse_waveformatex(logctx, pb, par);
            cb_size -= 22;
            size -= 22;
        }
        // This block is 2 + 2 + 2 + 2 + 4 = 12 bytes long; what follows it becomes extradata.
        if (cb_size >= 12 && id == 0x1610) {
            int payload_type = nxio_rl16(pb);
            if (payload_type == 3)
                par->codec_id = NX_CODEC_ID_AAC_LATM;
            nxio_skip(pb, 2); // profile and level
            int struct_type = nxio_rl16(pb);
            if (struct_type) {
                nxpriv_report_missing_feature(logctx, "HEAACWAVEINFO wStructType \"%d\"",
                                              struct_type);
                return NXERROR_PATCHWELCOME;
            }
            nxio_skip(pb, 2);
            nxio_skip(pb, 4);
            cb_size -= 12;
            size -= 12;
        }
        if (cb_size > 0) {
            ret = kr_read_extradata(logctx, par, pb, cb_size);
            if (ret < 0)
                return ret;
            size -= cb_size;
        }
        // Bytes beyond the declared extension are skipped so that the reader ends up at the end of
        // the header.
        if (size > 0)
            nxio_skip(pb, size);
    } else if (id == 0x0165 && size >= 32) {
        // In little-endian input only the tag and the bit depth, 4 bytes, have been read. The
        // minimum of 32 leaves 28, enough for an 8-byte head and one 20-byte stream record, which
        // covers the fixed offsets read below.
        size -= 4;
        ret = kr_read_extradata(logctx, par, pb, size);
        if (ret < 0)
            return ret;
        int nb_streams = NX_RL16(par->extradata + 4);
        par->sample_rate = NX_RL32(par->extradata + 12);
        channels = 0;
        bitrate = 0;
        // Must precede the loop, which trusts nb_streams: two streams need 8 + 40 = 48 bytes of
        // extradata. Byte 17 of each record holds that stream's channel count.
        if (size < 8 + nb_streams * 20)
            return NXERROR_INVALIDDATA;
        for (int i = 0; i < nb_streams; i++)
            channels += par->extradata[8 + i * 20 + 17];
    }

    par->bit_rate = bitrate;

    // Runs before the LATM case clears the rate, so a LATM header still needs a positive one.
    if (par->sample_rate <= 0) {
        nx_log(logctx, NX_LOG_ERROR, "Invalid sample rate: %d\n", par->sample_rate);
        return NXERROR_INVALIDDATA;
    }
    if (par->codec_id == NX_CODEC_ID_AAC_LATM) {
        // The stream itself carries them.
        channels = 0;
        par->sample_rate = 0;
    }
    // The depth is derived from the rates: 32000 bit/s at 8000 Hz gives 4 bits per sample.
    if (par->codec_id == NX_CODEC_ID_ADPCM_G726 && par->sample_rate)
        par->bits_per_coded_sample = par->bit_rate / par->sample_rate;

    // The header's count wins over the mask: a mask naming 6 speakers is dropped when the header
    // says 8 channels. Headers without a mask get their channel count here.
    if (channels != par->ch_layout.nb_channels) {
        nx_channel_layout_uninit(&par->ch_layout);
        par->ch_layout.order = NX_CHANNEL_ORDER_UNSPEC;
        par->ch_layout.nb_channels = channels;
    }
    return 0;
}

// Consumes exactly 40 bytes whatever the size field says. A larger size means more data follows,
// which the caller has to read or skip.
int kr_get_bmp_header(NXIOContext *pb, NXStream *st, uint32_t *size)
{
    uint32_t header_size = nxio_rl32(pb);
    if (size)
        *size = header_size;
    st->codecpar->width = nxio_rl32(pb);
    // The cast keeps the sign; a negative height marks rows stored top-down.
    st->codecpar->height = (int32_t)nxio_rl32(pb);
    nxio_rl16(pb); // planes
    st->codecpar->bits_per_coded_sample = nxio_rl16(pb);
    int tag = nxio_rl32(pb);
    nxio_rl32(pb); // image size
    nxio_rl32(pb); // horizontal pixels per metre
    nxio_rl32(pb); // vertical pixels per metre
    nxio_rl32(pb); // colours used
    nxio_rl32(pb); // important colours
    return tag;
}

int kr_read_riff_info(NXFormatContext *s, int64_t size)
{
    NXIOContext *pb = s->pb;
    int64_t start = nxio_tell(pb);
    int64_t end = start + size;
    int64_t cur;

    // A sub-chunk header takes 8 bytes, so a shorter tail ends the loop without an error.
    while ((cur = nxio_tell(pb)) >= 0 && cur <= end - 8) {
        uint32_t chunk_code = nxio_rl32(pb);
        int64_t chunk_size = nxio_rl32(pb);

        if (nxio_feof(pb)) {
            // Nonzero fields at end of file mean that the header was cut off partway; all zeros
            // count as a plain end.
            if (chunk_code || chunk_size) {
                nx_log(s, NX_LOG_WARNING, "INFO subchunk truncated\n");
                return NXERROR_INVALIDDATA;
            }
            return NXERROR_EOF;
        }
        // For example, a 5-byte payload at 100 is skipped as 6 bytes, so the header is read from
        // 106 to 114. Seeking back 9 lands on 105, where an unpadded header starts.
        if (!info_chunk_fits(chunk_size, cur + 8, end)) {
            // A writer that forgot a pad byte leaves the next header one
            // byte early: try again from there.
            nxio_seek(pb, -9, 1);
            chunk_code = nxio_rl32(pb);
            chunk_size = nxio_rl32(pb);
            if (!info_chunk_fits(chunk_size, cur - 1 + 8, end)) {
                nx_log(s, NX_LOG_WARNING, "too big INFO subchunk\n");
                return NXERROR_INVALIDDATA;
            }
        }

        // The pad byte is read as part of the value, which keeps the reader aligned with the next
        // header.
        chunk_size += (chunk_size & 1);

        if (!chunk_code) {
            if (chunk_size) {
                nxio_skip(pb, chunk_size);
            } else if (pb->eof_reached) {
                nx_log(s, NX_LOG_WARNING, "truncated file\n");
                return NXERROR_EOF;
            }
            continue;
        }

        // The bound lets chunk_size be cast to int for the read; larger sizes end in the same
        // error as a failed allocation. The extra byte terminates the text.
        char *value = chunk_size < INT_MAX ? (char *)nx_mallocz(chunk_size + 1) : nullptr;
        if (!value) {
            nx_log(s, NX_LOG_ERROR, "out of memory, unable to read INFO tag\n");
            return NXERROR(ENOMEM);
        }
        char key[5];
        // The code was read little-endian, so writing it back the same way restores the four
        // characters in file order on either kind of host.
        NX_WL32(key, chunk_code);
        key[4] = 0;

        // A short read is not fatal: the zeroed buffer still ends the partial text, which is
        // stored.
        if (nxio_read(pb, (uint8_t *)value, (int)chunk_size) != chunk_size)
            nx_log(s, NX_LOG_WARNING, "premature end of file while reading INFO tag\n");

        // value must not be freed after this call, since the flag has the dictionary keep that
        // buffer.
        nx_dict_set(&s->metadata, key, value, NX_DICT_KEEP_VALUE);
    }
    return 0;
}

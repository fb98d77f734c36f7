// Reading of IAMF descriptor OBUs (codec configurations, audio elements, mix
// presentations and their parameter definitions) into a KRIAMFContext, and
// the freeing of that context, which the MP4 muxer shares.
#include "libnxformat/iamf.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/aac/mpeg4audio.h"
#include "libnxformat/codec_tags.h"
#include "libnxformat/isom.h"
#include "libnxformat/nxio.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

// The channel count is derived from the mask, so a table entry cannot carry a count that disagrees
// with its channels. channel_based relies on both fields when it compares one layer with the next.
constexpr NXChannelLayout native(uint64_t mask)
{
    return NX_CHANNEL_LAYOUT_MASK(std::popcount(mask), mask);
}

} // namespace

// The position in the table is the loudspeaker_layout value read from the stream, so entries must
// not be reordered. channel_based indexes it after ruling out values of 10 and above, and
// submix_layout takes entry 9 for binaural output.
const NXChannelLayout kr_iamf_scalable_ch_layouts[10] = {
    native(NX_CH_LAYOUT_MONO),
    native(NX_CH_LAYOUT_STEREO),
    native(NX_CH_LAYOUT_5POINT1_SIDE),
    native(NX_CH_LAYOUT_5POINT1POINT2),
    native(NX_CH_LAYOUT_5POINT1POINT4),
    native(NX_CH_LAYOUT_7POINT1),
    native(NX_CH_LAYOUT_7POINT1POINT2),
    native(NX_CH_LAYOUT_7POINT1POINT4),
    native(NX_CH_LAYOUT_3POINT1POINT2),
    native(NX_CH_LAYOUT_BINAURAL),
};

// Different values can share one layout: entries 1, 2 and 10 are all the side pair, so the value
// read from the stream cannot be recovered from the layout alone. channel_based uses this table
// for elements with a single layer.
const NXChannelLayout kr_iamf_expanded_ch_layouts[13] = {
    native(NX_CH_LOW_FREQUENCY),
    native(NX_CH_SIDE_LEFT | NX_CH_SIDE_RIGHT),
    native(NX_CH_SIDE_LEFT | NX_CH_SIDE_RIGHT),
    native(NX_CH_BACK_LEFT | NX_CH_BACK_RIGHT),
    native(NX_CH_TOP_FRONT_LEFT | NX_CH_TOP_FRONT_RIGHT),
    native(NX_CH_TOP_BACK_LEFT | NX_CH_TOP_BACK_RIGHT),
    native(NX_CH_TOP_FRONT_LEFT | NX_CH_TOP_FRONT_RIGHT | NX_CH_TOP_BACK_LEFT |
           NX_CH_TOP_BACK_RIGHT),
    native(NX_CH_LAYOUT_3POINT0),
    native(NX_CH_LAYOUT_9POINT1POINT6),
    native(NX_CH_LAYOUT_STEREO),
    native(NX_CH_SIDE_LEFT | NX_CH_SIDE_RIGHT),
    native(NX_CH_TOP_SIDE_LEFT | NX_CH_TOP_SIDE_RIGHT),
    native(NX_CH_TOP_FRONT_LEFT | NX_CH_TOP_FRONT_RIGHT | NX_CH_TOP_BACK_LEFT |
           NX_CH_TOP_BACK_RIGHT | NX_CH_TOP_SIDE_LEFT | NX_CH_TOP_SIDE_RIGHT),
};

// Indexed directly by the 4-bit sound_system field of a submix layout. submix_layout rejects 14
// and 15 before the lookup, so a new entry needs that limit raised with it.
const NXChannelLayout kr_iamf_sound_system_map[14] = {
    native(NX_CH_LAYOUT_STEREO),
    native(NX_CH_LAYOUT_5POINT1_SIDE),
    native(NX_CH_LAYOUT_5POINT1POINT2),
    native(NX_CH_LAYOUT_5POINT1POINT4),
    native(NX_CH_LAYOUT_5POINT1POINT4 | NX_CH_BOTTOM_FRONT_CENTER),
    native(NX_CH_LAYOUT_7POINT1 | NX_CH_TOP_FRONT_LEFT | NX_CH_TOP_FRONT_RIGHT |
           NX_CH_TOP_BACK_CENTER | NX_CH_LOW_FREQUENCY_2),
    native(NX_CH_LAYOUT_7POINT1POINT4 | NX_CH_FRONT_LEFT_OF_CENTER | NX_CH_FRONT_RIGHT_OF_CENTER),
    native(NX_CH_LAYOUT_22POINT2),
    native(NX_CH_LAYOUT_7POINT1),
    native(NX_CH_LAYOUT_7POINT1POINT4),
    native(NX_CH_LAYOUT_7POINT1POINT2),
    native(NX_CH_LAYOUT_3POINT1POINT2),
    native(NX_CH_LAYOUT_MONO),
    native(NX_CH_LAYOUT_9POINT1POINT6),
};

namespace {

// Spare bytes allocated behind payloads and extradata. The matching size fields leave them out,
// and every allocation of extradata in this code has to add them, because the record promises zero
// bytes there.
constexpr int kPadding = 64;

// A payload held in memory and read through a reader that cannot run past
// it.
struct Payload {
    // Owned and null until read_payload allocates it, so the destructor also works for a payload
    // that was never filled. Parsers must copy what they keep, since the bytes go away with the
    // OBU. Pass the struct by pointer: a plain copy would free buf twice.
    uint8_t *buf = nullptr;
    int size = 0;
    NXIOContext pb{};

    ~Payload() { nx_free(buf); }
    // Derived from the reader's position, so bytes taken straight from buf with memcpy count as
    // used only after a matching nxio_skip.
    int64_t left() { return size - nxio_tell(&pb); }
};

// Takes exactly size bytes from src; a short read is an error. On success src stands right behind
// the OBU, however much of the payload the parser goes on to use. A buffer allocated before a
// failure stays in p and is freed by its destructor.
int read_payload(NXIOContext *src, int size, Payload *p)
{
    p->buf = static_cast<uint8_t *>(nx_mallocz(static_cast<size_t>(size) + kPadding));
    if (!p->buf)
        return NXERROR(ENOMEM);
    const int ret = nxio_read(src, p->buf, size);
    if (ret < 0)
        return ret;
    if (ret != size)
        return NXERROR_INVALIDDATA;
    p->size = size;
    krio_init_read_context(&p->pb, p->buf, size);
    return 0;
}

NXRational q78(NXIOContext *pb)
{
    // Signed fixed point with 8 fraction bits. The cast to int16_t restores the sign: 0xFF80
    // becomes -128/256, which is -0.5.
    return NXRational{static_cast<int16_t>(nxio_rb16(pb)), 1 << 8};
}

// Skips n bytes that must lie within the payload.
int skip_within(Payload *p, uint64_t n)
{
    // The length comes from the stream, so it is compared with what is left before the reader
    // moves. An oversized one fails here instead of leaving later fields to be read from the wrong
    // place.
    if (n > static_cast<uint64_t>(p->left()))
        return NXERROR_INVALIDDATA;
    nxio_skip(&p->pb, static_cast<int64_t>(n));
    return 0;
}

// A count of items that each take at least one byte of what is left.
bool count_fits(Payload *p, uint64_t count)
{
    // A cheap lower bound applied before an array is sized from a count in the stream. With 20
    // bytes left a count of 21 cannot be genuine, and it is refused before memory is requested for
    // it.
    return count <= static_cast<uint64_t>(p->left());
}

// Returns null for an unknown id. codec_config_obu refuses a second configuration with the same
// id, so in a parsed context there is at most one match.
KRIAMFCodecConfig *find_codec_config(const KRIAMFContext *c, unsigned id)
{
    for (int i = 0; i < c->nb_codec_configs; i++)
        if (c->codec_configs[i]->codec_config_id == id)
            return c->codec_configs[i];
    return nullptr;
}

// Makes room for one more pointer and leaves the count alone; the caller stores the record first
// and raises the count afterwards.
template <typename T> int grow(T ***array, int32_t count)
{
    return nx_reallocp_array(array, static_cast<size_t>(count) + 1, sizeof(T *));
}

// Appends a zeroed record to a context array; null when out of memory.
template <typename T> T *append_record(T ***array, int32_t *count)
{
    // The count goes up once the record exists, so the range the count covers holds no null entry.
    // The array holds pointers, so a record stays at its address when the array grows. Parameter
    // definitions rely on that when they keep a pointer to their audio element.
    if (grow(array, *count) < 0)
        return nullptr;
    auto *record = static_cast<T *>(nx_mallocz(sizeof(T)));
    if (record)
        (*array)[(*count)++] = record;
    return record;
}

// ----------------------------------------------------------------------------
// Codec configuration OBU

int copy_with_padding(uint8_t **dst, int32_t *dst_size, const uint8_t *src, int size)
{
    *dst = static_cast<uint8_t *>(nx_mallocz(static_cast<size_t>(size) + kPadding));
    if (!*dst)
        return NXERROR(ENOMEM);
    // The copy belongs to the record from here on and is released by free_codec_config, also when
    // a later check of the same configuration fails.
    memcpy(*dst, src, static_cast<size_t>(size));
    *dst_size = size;
    return 0;
}

// The codec id is settled here and not by the caller, because it depends on the byte order and the
// sample size. PCM has no decoder delay to roll back over, so a nonzero roll distance is refused.
int parse_ipcm(KRIAMFCodecConfig *cc, Payload *p)
{
    const int flags = nxio_r8(&p->pb);
    const int bytes = nxio_r8(&p->pb) / 8;
    // The byte count doubles as table index: a sample size of 24 gives 3 bytes and entry 1, the
    // 24-bit codec. The limits 2 to 4 keep the index within the three entries.
    if (flags > 1 || bytes < 2 || bytes > 4 || cc->audio_roll_distance != 0)
        return NXERROR_INVALIDDATA;
    static constexpr NXCodecID be[] = {NX_CODEC_ID_PCM_S16BE, NX_CODEC_ID_PCM_S24BE,
                                       NX_CODEC_ID_PCM_S32BE};
    static constexpr NXCodecID le[] = {NX_CODEC_ID_PCM_S16LE, NX_CODEC_ID_PCM_S24LE,
                                       NX_CODEC_ID_PCM_S32LE};
    cc->codec_id = flags ? le[bytes - 2] : be[bytes - 2];
    cc->sample_rate = static_cast<int32_t>(nxio_rb32(&p->pb));
    // The configuration is exactly flags, sample size and a 4-byte rate. Trailing bytes are an
    // error here, while the OBU parsers merely log theirs.
    if (p->left() != 0)
        return NXERROR_INVALIDDATA;
    return 0;
}

// Reads a decoder configuration descriptor and the decoder specific information nested in it. The
// latter becomes the extradata, and the sample rate is taken from it. The caller must have set
// codec_id beforehand, because the object type is checked against it.
int parse_mp4a(KRIAMFCodecConfig *cc, Payload *p, void *log_ctx)
{
    if (cc->audio_roll_distance >= 0)
        return NXERROR_INVALIDDATA;
    int tag;
    kr_mp4_read_descr(log_ctx, &p->pb, &tag);
    if (tag != KR_MP4_DEC_CONFIG_DESCR_TAG)
        return NXERROR_INVALIDDATA;
    const int object_type = nxio_r8(&p->pb);
    if (object_type != 0x40)
        return NXERROR_INVALIDDATA;
    const int stream_type = nxio_r8(&p->pb);
    // The upper six bits are the stream type, where 5 means audio, and bit 1 is the upstream flag,
    // which must be clear. 0x15 passes: 0x15 >> 2 is 5 and bit 1 is 0.
    if ((stream_type >> 2) != 5 || (stream_type & 2))
        return NXERROR_INVALIDDATA;
    // Passes over the decoder buffer size (3 bytes) and the maximum and average bit rates (4 bytes
    // each), which are not needed here.
    nxio_skip(&p->pb, 3 + 4 + 4);
    const NXCodecID id = kr_codec_get_id(kr_mp4_obj_type, static_cast<unsigned>(object_type));
    if (id != NX_CODEC_ID_NONE && id != cc->codec_id)
        return NXERROR_INVALIDDATA;
    const int len = kr_mp4_read_descr(log_ctx, &p->pb, &tag);
    // The bytes are copied straight out of the payload buffer, past the reader and its limits, so
    // the descriptor's length has to be checked against the remaining bytes first.
    if (tag != KR_MP4_DEC_SPECIFIC_DESCR_TAG || len <= 0 || len > p->left())
        return NXERROR_INVALIDDATA;
    const int ret = copy_with_padding(&cc->extradata, &cc->extradata_size,
                                      p->buf + nxio_tell(&p->pb), len);
    if (ret < 0)
        return ret;
    nxio_skip(&p->pb, len);
    KRMPEG4AudioConfig cfg{};
    // Parses the padded copy and not the payload. If it fails, the extradata is already attached
    // to cc and is freed with it.
    const int r = kr_mpeg4audio_get_config(&cfg, cc->extradata, len, 1, log_ctx);
    if (r < 0)
        return r;
    cc->sample_rate = cfg.sample_rate;
    return 0;
}

// Rebuilds an Opus identification header by putting the 8-byte signature in front of the payload.
// The fields behind it stay big-endian in this shared record; update_opus converts them in each
// substream's own copy.
int parse_opus(KRIAMFCodecConfig *cc, Payload *p)
{
    const int64_t left = p->left();
    // The 11 bytes plus the signature give 19, the shortest identification header. The upper limit
    // is INT32_MAX - 8, so that adding the signature still fits an int.
    if (cc->audio_roll_distance >= 0 || left < 11 || left > 2147483639)
        return NXERROR_INVALIDDATA;
    static constexpr uint8_t magic[8] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
    const int size = static_cast<int>(left) + 8;
    cc->extradata = static_cast<uint8_t *>(nx_mallocz(static_cast<size_t>(size) + kPadding));
    if (!cc->extradata)
        return NXERROR(ENOMEM);
    memcpy(cc->extradata, magic, sizeof(magic));
    memcpy(cc->extradata + 8, p->buf + nxio_tell(&p->pb), static_cast<size_t>(left));
    cc->extradata_size = size;
    nxio_skip(&p->pb, left);
    // Opus decodes at 48 kHz whatever input rate its header names, so the rate in the payload is
    // not used.
    cc->sample_rate = 48000;
    return 0;
}

// The extradata starts at the STREAMINFO body, without the metadata block header. update_flac
// counts its bit positions from there, so keeping the header would shift them by 4 bytes.
int parse_flac(KRIAMFCodecConfig *cc, Payload *p)
{
    if (cc->audio_roll_distance != 0)
        return NXERROR_INVALIDDATA;
    nxio_skip(&p->pb, 4); // metadata block header
    const int64_t left = p->left();
    if (left < 34)
        return NXERROR_INVALIDDATA;
    const int ret = copy_with_padding(&cc->extradata, &cc->extradata_size,
                                      p->buf + nxio_tell(&p->pb), static_cast<int>(left));
    if (ret < 0)
        return ret;
    nxio_skip(&p->pb, left);
    const uint8_t *si = cc->extradata;
    // The rate is a 20-bit field behind 10 bytes of block and frame sizes. For the bytes 0x0A,
    // 0xC4 and 0x42 this gives 0xA000 | 0xC40 | 0x4 = 0xAC44, which is 44100; the low half of the
    // third byte belongs to the next fields.
    cc->sample_rate = (si[10] << 12) | (si[11] << 4) | (si[12] >> 4);
    return 0;
}

// Does nothing for a null record, and clears the caller's pointer after freeing.
void free_codec_config(KRIAMFCodecConfig **cc)
{
    if (!*cc)
        return;
    nx_freep(&(*cc)->extradata);
    nx_freep(cc);
}

// Lets codec_config_obu return from any failed check without leaking the record or the extradata
// that a codec parser has already attached to it.
struct CodecConfigDeleter {
    void operator()(KRIAMFCodecConfig *cc) const { free_codec_config(&cc); }
};

// The record joins the context after its checks have passed, so audio elements cannot find a
// half-read configuration. An unknown codec is no error: it is stored as NX_CODEC_ID_NONE, which
// lets audio_element_obu tell an element to ignore from one that names a missing configuration.
int codec_config_obu(void *log_ctx, KRIAMFContext *c, Payload *p)
{
    NXIOContext *pb = &p->pb;
    const unsigned id = krio_read_leb128(pb);
    if (find_codec_config(c, id))
        return NXERROR_INVALIDDATA;

    std::unique_ptr<KRIAMFCodecConfig, CodecConfigDeleter> cc(
        static_cast<KRIAMFCodecConfig *>(nx_mallocz(sizeof(KRIAMFCodecConfig))));
    if (!cc)
        return NXERROR(ENOMEM);
    cc->codec_config_id = id;
    const uint32_t tag = nxio_rb32(pb);
    // The tag was read with its first character in the high byte, as the switch below expects, but
    // the record keeps the first character in the low byte. "fLaC" is 0x664C6143 here and
    // 0x43614C66 in codec_tag.
    cc->codec_tag = __builtin_bswap32(tag);
    cc->nb_samples = krio_read_leb128(pb);
    cc->audio_roll_distance = static_cast<int16_t>(nxio_rb16(pb));

    int ret = 0;
    switch (tag) {
    case NXMKBETAG('f', 'L', 'a', 'C'):
        cc->codec_id = NX_CODEC_ID_FLAC;
        ret = parse_flac(cc.get(), p);
        break;
    case NXMKBETAG('m', 'p', '4', 'a'):
        cc->codec_id = NX_CODEC_ID_AAC;
        ret = parse_mp4a(cc.get(), p, log_ctx);
        break;
    case NXMKBETAG('O', 'p', 'u', 's'):
        cc->codec_id = NX_CODEC_ID_OPUS;
        ret = parse_opus(cc.get(), p);
        break;
    case NXMKBETAG('i', 'p', 'c', 'm'):
        ret = parse_ipcm(cc.get(), p);
        break;
    default:
        cc->codec_id = NX_CODEC_ID_NONE;
        break;
    }
    if (ret < 0)
        return ret;

    // Roll distance times frame length becomes the seek preroll, an int, in audio_element_obu, so
    // the product is checked in 64 bits here. A distance of -4 with 960-sample frames gives 3840.
    if (cc->nb_samples < 1 || cc->audio_roll_distance > 0 ||
        -static_cast<int64_t>(cc->audio_roll_distance) * cc->nb_samples > INT32_MAX)
        return NXERROR_INVALIDDATA;

    // Room is made before the unique_ptr lets go of the record, so a failed allocation still frees
    // it.
    if ((ret = grow(&c->codec_configs, c->nb_codec_configs)) < 0)
        return ret;
    c->codec_configs[c->nb_codec_configs++] = cc.release();

    if (p->left() > 0)
        nx_log(log_ctx, NX_LOG_WARNING, "Underread in codec_config_obu. %d bytes left at the end\n",
               static_cast<int>(p->left()));
    return 0;
}

// ----------------------------------------------------------------------------
// Decoder configurations of single substreams

int update_flac(NXCodecParameters *par, int channels)
{
    // The channel count minus 1 sits in bits 100 to 102 of STREAMINFO,
    // after the block sizes, frame sizes and sample rate.
    if (!par->extradata || par->extradata_size < 13)
        return NXERROR_INVALIDDATA;
    // Byte 12 starts at bit 96, so the field is mask 0x0E. The upper four bits, the end of the
    // sample rate, and bit 0, the start of the sample size, stay as they are. Two channels are
    // stored as 1, which sets 0x02.
    par->extradata[12] = static_cast<uint8_t>((par->extradata[12] & ~0x0E) |
                                              (((channels - 1) & 7) << 1));
    return 0;
}

// Must run once for each copy, since a second run would swap the fields back. The minimum of 18
// bytes covers the last field changed, at offsets 16 and 17.
int update_opus(NXCodecParameters *par, int channels)
{
    uint8_t *d = par->extradata;
    if (!d || par->extradata_size < 18)
        return NXERROR_INVALIDDATA;
    // The configuration carries the identification header's fields
    // big-endian; a decoder expects them little-endian.
    d[9] = static_cast<uint8_t>(channels);
    // A pre-skip of 312 arrives as 01 38 and is stored as 38 01. Reading and writing with explicit
    // byte orders gives the same result on any host.
    NX_WL16(d + 10, NX_RB16(d + 10));
    NX_WL32(d + 12, NX_RB32(d + 12));
    NX_WL16(d + 16, NX_RB16(d + 16));
    return 0;
}

// Patches the channel configuration inside an AudioSpecificConfig, where the field has no fixed
// position: object type and sampling frequency in front of it both have an escape to a longer
// form.
int update_aac(NXCodecParameters *par, int channels)
{
    if (!par->extradata || par->extradata_size < 2)
        return NXERROR_INVALIDDATA;
    // Six bytes are enough for the longest form: 5 + 6 bits of object type, 4 + 24 bits of
    // frequency and the 4 channel bits make 43 bits, below 48.
    const int bytes = std::min(par->extradata_size, 6);
    KRBitReader br;
    kr_br_init8(&br, par->extradata, bytes);
    if (kr_br_read(&br, 5) == 31)
        kr_br_skip(&br, 6);
    if (kr_br_read(&br, 4) == 15)
        kr_br_skip_long(&br, 24);
    const int pos = kr_br_count(&br);
    // Also catches a configuration that uses the escapes but is too short for them, before its
    // last bits are computed from a negative shift.
    if (pos + 4 > bytes * 8)
        return NXERROR_INVALIDDATA;
    // Only the four channel-configuration bits change.
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = (v << 8) | par->extradata[i];
    // With the bytes 12 08, pos is 9 and the shift is 16 - 9 - 4 = 3. Two channels clear 0x78 and
    // set 0x10, giving 12 10. Object type, frequency and the bits behind the field are untouched.
    const int shift = bytes * 8 - pos - 4;
    v = (v & ~(UINT64_C(0xF) << shift)) | (static_cast<uint64_t>(channels & 0xF) << shift);
    for (int i = bytes - 1; i >= 0; i--, v >>= 8)
        par->extradata[i] = static_cast<uint8_t>(v);
    return 0;
}

// The element's shared codec configuration does not know how many channels a single substream has,
// so the count is written into the substream's own extradata. The PCM codecs have no extradata to
// change and take the default.
int update_extradata(NXCodecParameters *par)
{
    const int channels = par->ch_layout.nb_channels;
    switch (par->codec_id) {
    case NX_CODEC_ID_FLAC:
        return update_flac(par, channels);
    case NX_CODEC_ID_OPUS:
        return update_opus(par, channels);
    case NX_CODEC_ID_AAC:
        return update_aac(par, channels);
    default:
        return 0;
    }
}

// Stores the layout first, because update_extradata takes the channel count from it. Each
// substream must pass through here once, since the Opus conversion does not stand a second run.
int set_substream_layout(KRIAMFSubStream *ss, bool coupled)
{
    NXCodecParameters *par = ss->codecpar;
    nx_channel_layout_uninit(&par->ch_layout);
    nx_channel_layout_from_mask(&par->ch_layout,
                                coupled ? NX_CH_LAYOUT_STEREO : NX_CH_LAYOUT_MONO);
    return update_extradata(par);
}

// ----------------------------------------------------------------------------
// Audio element OBU

int scene_based(void *log_ctx, KRIAMFAudioElement *ae, Payload *p)
{
    (void)log_ctx;
    NXIOContext *pb = &p->pb;
    NXIAMFAudioElement *element = ae->element;
    // Two modes are accepted. The mono mode is followed by one mapping byte per channel, the other
    // by a count of coupled substreams and a demixing matrix.
    const unsigned mode = krio_read_leb128(pb);
    if (mode > 1)
        return NXERROR_INVALIDDATA;
    const int nb_channels = nxio_r8(pb);
    const unsigned nb_substreams = static_cast<unsigned>(nxio_r8(pb));
    if (nb_substreams != ae->nb_substreams || !nb_channels)
        return NXERROR_INVALIDDATA;
    // A full ambisonic set of order n has (n + 1) squared channels, and other counts are refused.
    // 16 gives floor(sqrt(15)) = 3 and 4 * 4 = 16, which passes; 5 gives 2 and 9, which fails.
    // Zero was ruled out above, so the root has a valid argument.
    const int order = static_cast<int>(std::floor(std::sqrt(nb_channels - 1)));
    if ((order + 1) * (order + 1) != nb_channels)
        return NXERROR_INVALIDDATA;

    ae->layers = static_cast<KRIAMFLayerCounts *>(nx_mallocz(sizeof(KRIAMFLayerCounts)));
    if (!ae->layers)
        return NXERROR(ENOMEM);
    // A scene has a single layer that carries all of the element's substreams.
    ae->nb_layers = 1;
    ae->layers[0].substream_count = nb_substreams;

    NXIAMFLayer *layer = nx_iamf_audio_element_add_layer(element);
    if (!layer)
        return NXERROR(ENOMEM);
    layer->ambisonics_mode = static_cast<NXIAMFAmbisonicsMode>(mode);

    int ret;
    if (mode == NX_IAMF_AMBISONICS_MODE_MONO) {
        if (p->left() < nb_channels)
            return NXERROR_INVALIDDATA;
        for (unsigned i = 0; i < nb_substreams; i++)
            if ((ret = set_substream_layout(&ae->substreams[i], false)) < 0)
                return ret;
        nx_channel_layout_uninit(&layer->ch_layout);
        if ((ret = nx_channel_layout_custom_init(&layer->ch_layout, nb_channels)) < 0)
            return ret;
        // The custom map records which ambisonic component sits at each position, as an offset
        // from the ambisonic base. The retype below then tries for the plain ambisonic order;
        // ENOSYS is tolerated there, and the custom map stays in use.
        for (int i = 0; i < nb_channels; i++)
            layer->ch_layout.u.map[i].id =
                static_cast<NXChannel>(NX_CHAN_AMBISONIC_BASE + nxio_r8(pb));
        ret = nx_channel_layout_retype(&layer->ch_layout, NX_CHANNEL_ORDER_AMBISONIC, 0);
        if (ret < 0 && ret != NXERROR(ENOSYS))
            return ret;
        return 0;
    }

    const unsigned coupled = static_cast<unsigned>(nxio_r8(pb));
    ae->layers[0].coupled_substream_count = coupled;
    nx_channel_layout_uninit(&layer->ch_layout);
    layer->ch_layout.order = NX_CHANNEL_ORDER_AMBISONIC;
    layer->ch_layout.nb_channels = nb_channels;
    layer->ch_layout.u.mask = 0;

    // The matrix has one value for each pairing of an output channel with a decoded channel, and a
    // coupled substream decodes to two. Four channels from three substreams, one of them coupled,
    // need 4 * (3 + 1) = 16 values, or 32 bytes.
    const size_t count = static_cast<size_t>(nb_channels) * (nb_substreams + coupled);
    if (static_cast<uint64_t>(p->left()) < count * 2)
        return NXERROR_INVALIDDATA;
    layer->demixing_matrix =
        static_cast<NXRational *>(nx_malloc_array(count, sizeof(*layer->demixing_matrix)));
    if (!layer->demixing_matrix)
        return NXERROR(ENOMEM);
    layer->nb_demixing_matrix = static_cast<unsigned>(count);
    // Signed fixed point with 15 fraction bits: 0x4000 is 16384/32768, which is 0.5.
    for (size_t i = 0; i < count; i++)
        layer->demixing_matrix[i] = NXRational{static_cast<int16_t>(nxio_rb16(pb)), 1 << 15};

    // Coupled substreams come first in the list, so the index alone decides between stereo and
    // mono.
    for (unsigned i = 0; i < nb_substreams; i++)
        if ((ret = set_substream_layout(&ae->substreams[i], i < coupled)) < 0)
            return ret;
    return 0;
}

NXChannel channel_at(const NXChannelLayout *layout, int index)
{
    return nx_channel_layout_channel_from_index(layout, static_cast<unsigned>(index));
}

// Builds the layers from the smallest to the largest. Each later layer must have more channels
// than the one before and brings substreams for the added ones only. Its map lists the inherited
// channels first, then the new pairs, then centre and low frequency.
int channel_based(void *log_ctx, KRIAMFAudioElement *ae, Payload *p, unsigned element_id)
{
    NXIOContext *pb = &p->pb;
    NXIAMFAudioElement *element = ae->element;
    const int nb_layers = nxio_r8(pb) >> 5;
    // The count is a 3-bit field, so after this check it is 1 to 6.
    if (nb_layers == 0 || nb_layers == 7)
        return NXERROR_INVALIDDATA;

    ae->layers = static_cast<KRIAMFLayerCounts *>(
        nx_calloc(static_cast<size_t>(nb_layers), sizeof(KRIAMFLayerCounts)));
    if (!ae->layers)
        return NXERROR(ENOMEM);
    ae->nb_layers = nb_layers;

    unsigned used = 0; // substreams of the layers so far
    int k = 0;         // channels placed so far
    // Two views of the previous layer: prev is the table entry, with the mask and count used for
    // comparing, while prev_layer holds the channel order actually assigned, which the next layer
    // inherits.
    const NXChannelLayout *prev = nullptr;
    const NXIAMFLayer *prev_layer = nullptr;
    int ret;

    for (int i = 0; i < nb_layers; i++) {
        NXIAMFLayer *layer = nx_iamf_audio_element_add_layer(element);
        if (!layer)
            return NXERROR(ENOMEM);
        // The upper four bits are the layout, bit 3 announces an output gain further on and bit 2
        // sets the recon gain flag. 0x14 is stereo with recon gain and without output gain.
        const int b = nxio_r8(pb);
        const int loudspeaker_layout = b >> 4;
        const bool output_gain = b & 8;
        if (b & 4)
            layer->flags |= NX_IAMF_LAYER_FLAG_RECON_GAIN;
        const unsigned substream_count = static_cast<unsigned>(nxio_r8(pb));
        const unsigned coupled = static_cast<unsigned>(nxio_r8(pb));
        // The check on used keeps the index used + j below within the substreams array, whatever
        // counts the layers claim.
        if (!substream_count || coupled > substream_count ||
            used + substream_count > ae->nb_substreams)
            return NXERROR_INVALIDDATA;
        ae->layers[i].substream_count = substream_count;
        ae->layers[i].coupled_substream_count = coupled;

        if (output_gain) {
            layer->output_gain_flags = static_cast<unsigned>(nxio_r8(pb)) >> 2;
            layer->output_gain = q78(pb);
        }

        const NXChannelLayout *layout;
        if (loudspeaker_layout == 15) {
            if (i > 0) {
                nx_log(log_ctx, NX_LOG_ERROR,
                       "expanded_loudspeaker_layout set with more than one layer in Audio Element #%d\n",
                       element_id);
                return NXERROR_INVALIDDATA;
            }
            const int expanded = nxio_r8(pb);
            if (expanded > 12) {
                nxpriv_request_sample(log_ctx, "expanded_loudspeaker_layout %d", expanded);
                return NXERROR_PATCHWELCOME;
            }
            layout = &kr_iamf_expanded_ch_layouts[expanded];
        } else if (loudspeaker_layout >= 10) {
            nxpriv_request_sample(log_ctx, "loudspeaker_layout %d", loudspeaker_layout);
            return NXERROR_PATCHWELCOME;
        } else {
            layout = &kr_iamf_scalable_ch_layouts[loudspeaker_layout];
        }

        uint64_t mask = layout->u.mask;
        int new_channels = layout->nb_channels;
        if (prev) {
            // A mono base is no subset of a wider layout's channels, so it skips the subset test
            // and its position is given up. Going from mono to stereo, k drops from 1 to 0 and the
            // left and right pair takes positions 0 and 1.
            if (prev->nb_channels == 1)
                k--; // a mono base layer is not carried over
            else if ((prev->u.mask & layout->u.mask) != prev->u.mask)
                return NXERROR_INVALIDDATA;
            if (layout->nb_channels <= prev->nb_channels)
                return NXERROR_INVALIDDATA;
            // From stereo to 5.1 there are 6 - 2 = 4 new channels, and the mask keeps side left,
            // side right, centre and low frequency. Three substreams with one coupled carry 3 + 1
            // = 4, so that layer passes the test below.
            new_channels = layout->nb_channels - prev->nb_channels;
            mask &= ~prev->u.mask;
        }
        if (static_cast<int>(substream_count + coupled) != new_channels)
            return NXERROR_INVALIDDATA;

        for (unsigned j = 0; j < substream_count; j++)
            if ((ret = set_substream_layout(&ae->substreams[used + j], j < coupled)) < 0)
                return ret;

        nx_channel_layout_uninit(&layer->ch_layout);
        if ((ret = nx_channel_layout_custom_init(&layer->ch_layout, layout->nb_channels)) < 0)
            return ret;
        // Carried-over channels keep the positions they had, so the order of a lower layer is a
        // prefix of the next one, except over a mono base.
        for (int j = 0; j < k; j++)
            layer->ch_layout.u.map[j].id = channel_at(&prev_layer->ch_layout, j);

        // Runs once more than there are coupled substreams. The step from mono to stereo has none,
        // yet its left and right pair must be placed. When no pair is left in the mask, the extra
        // call returns k unchanged.
        for (unsigned j = 0; j <= coupled; j++)
            k = kr_iamf_assign_channel_pair(&layer->ch_layout, &mask, k);
        // Channels outside the pairs are placed in a fixed order, centre before low frequency, and
        // only if the layer has an uncoupled substream to carry them.
        if (substream_count > coupled) {
            static constexpr NXChannel singles[] = {NX_CHAN_FRONT_CENTER, NX_CHAN_LOW_FREQUENCY};
            for (NXChannel ch : singles) {
                if ((mask & (UINT64_C(1) << ch)) && k < layout->nb_channels) {
                    layer->ch_layout.u.map[k++].id = ch;
                    mask &= ~(UINT64_C(1) << ch);
                }
            }
        }
        // Catches a layout in which some channel found no position, because it is neither in the
        // pair table nor one of the two singles, or because the substream counts do not suit it.
        if (k != layout->nb_channels)
            return NXERROR_INVALIDDATA;
        ret = nx_channel_layout_retype(&layer->ch_layout, NX_CHANNEL_ORDER_NATIVE, 0);
        if (ret < 0 && ret != NXERROR(ENOSYS))
            return ret;

        used += substream_count;
        prev = layout;
        prev_layer = layer;
    }
    // The layers must account for every declared substream; one left over would have no channel
    // layout and unpatched extradata.
    if (used != ae->nb_substreams)
        return NXERROR_INVALIDDATA;
    return 0;
}

KRIAMFAudioElement *find_audio_element(const KRIAMFContext *c, unsigned id)
{
    for (int i = 0; i < c->nb_audio_elements; i++)
        if (c->audio_elements[i]->audio_element_id == id)
            return c->audio_elements[i];
    return nullptr;
}

// Depends on the codec configuration having been parsed before the element. An unknown element
// type or codec makes it return 0 without adding a record, so the rest of the descriptors can
// still be read.
int audio_element_obu(void *log_ctx, KRIAMFContext *c, Payload *p)
{
    NXIOContext *pb = &p->pb;
    const unsigned id = krio_read_leb128(pb);
    if (find_audio_element(c, id)) {
        nx_log(log_ctx, NX_LOG_ERROR, "Duplicate audio_element_id %d\n", id);
        return NXERROR_INVALIDDATA;
    }
    const int type = nxio_r8(pb) >> 5;
    if (type > NX_IAMF_AUDIO_ELEMENT_TYPE_SCENE) {
        nx_log(log_ctx, NX_LOG_DEBUG,
               "Unknown audio_element_type referenced in an audio element. Ignoring\n");
        return 0;
    }
    const unsigned codec_config_id = krio_read_leb128(pb);
    const KRIAMFCodecConfig *cc = find_codec_config(c, codec_config_id);
    if (!cc) {
        nx_log(log_ctx, NX_LOG_ERROR,
               "Non existent codec config id %d referenced in an audio element\n",
               codec_config_id);
        return NXERROR_INVALIDDATA;
    }
    if (cc->codec_id == NX_CODEC_ID_NONE) {
        nx_log(log_ctx, NX_LOG_DEBUG, "Unknown codec id referenced in an audio element. Ignoring\n");
        return 0;
    }

    // The record joins the context at once, so that the context frees it
    // whatever happens below.
    KRIAMFAudioElement *ae = append_record(&c->audio_elements, &c->nb_audio_elements);
    if (!ae)
        return NXERROR(ENOMEM);
    int ret;
    ae->element = nx_iamf_audio_element_alloc();
    if (!ae->element)
        return NXERROR(ENOMEM);
    ae->celement = ae->element;
    ae->element->audio_element_type = static_cast<NXIAMFAudioElementType>(type);
    ae->audio_element_id = id;
    ae->codec_config_id = codec_config_id;

    const unsigned nb_substreams = krio_read_leb128(pb);
    if (!count_fits(p, nb_substreams))
        return NXERROR_INVALIDDATA;
    if (nb_substreams) {
        ae->substreams = static_cast<KRIAMFSubStream *>(
            nx_calloc(nb_substreams, sizeof(KRIAMFSubStream)));
        if (!ae->substreams)
            return NXERROR(ENOMEM);
    }
    for (unsigned i = 0; i < nb_substreams; i++) {
        KRIAMFSubStream *ss = &ae->substreams[i];
        ss->audio_substream_id = krio_read_leb128(pb);
        ss->codecpar = nx_codec_params_create();
        // Raised one by one and before the null check, so that after a failure
        // kr_iamf_free_audio_element walks just the entries reached so far.
        ae->nb_substreams = i + 1;
        if (!ss->codecpar)
            return NXERROR(ENOMEM);
        NXCodecParameters *par = ss->codecpar;
        par->codec_type = NXMEDIA_TYPE_AUDIO;
        par->codec_id = cc->codec_id;
        par->sample_rate = cc->sample_rate;
        par->frame_size = static_cast<int>(cc->nb_samples);
        // The distance is zero or negative, so the result is a count of samples to decode ahead.
        // codec_config_obu has made sure that it fits an int.
        par->seek_preroll = static_cast<int>(-cc->audio_roll_distance * static_cast<int64_t>(cc->nb_samples));
        if ((cc->codec_id == NX_CODEC_ID_AAC || cc->codec_id == NX_CODEC_ID_FLAC ||
             cc->codec_id == NX_CODEC_ID_OPUS) &&
            cc->extradata) {
            // Every substream gets its own copy, because set_substream_layout later writes that
            // substream's channel count into it.
            par->extradata = static_cast<uint8_t *>(
                nx_mallocz(static_cast<size_t>(cc->extradata_size) + kPadding));
            if (!par->extradata)
                return NXERROR(ENOMEM);
            memcpy(par->extradata, cc->extradata, static_cast<size_t>(cc->extradata_size));
            par->extradata_size = cc->extradata_size;
        }
    }

    const unsigned nb_params = krio_read_leb128(pb);
    if (type == NX_IAMF_AUDIO_ELEMENT_TYPE_CHANNEL && nb_params > 2) {
        nx_log(log_ctx, NX_LOG_ERROR,
               "Audio Element parameter count %u is invalid for Channel representations\n",
               nb_params);
        return NXERROR_INVALIDDATA;
    }
    if (type == NX_IAMF_AUDIO_ELEMENT_TYPE_SCENE && nb_params) {
        nx_log(log_ctx, NX_LOG_ERROR,
               "Audio Element parameter count %u is invalid for Scene representations\n",
               nb_params);
        return NXERROR_INVALIDDATA;
    }
    for (unsigned i = 0; i < nb_params; i++) {
        const unsigned param_type = krio_read_leb128(pb);
        // Mix gains belong to submixes, so one listed in an audio element is an error and not an
        // unknown type to skip.
        if (param_type == NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN)
            return NXERROR_INVALIDDATA;
        if (param_type == NX_IAMF_PARAMETER_DEFINITION_DEMIXING ||
            param_type == NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN) {
            NXIAMFParamDefinition **slot = param_type == NX_IAMF_PARAMETER_DEFINITION_DEMIXING
                                               ? &ae->element->demixing_info
                                               : &ae->element->recon_gain_info;
            // A second definition of the same type is refused; storing it would overwrite the
            // pointer to the first one, which the element owns.
            if (*slot)
                return NXERROR_INVALIDDATA;
            ret = kr_iamf_parse_param_definition(
                log_ctx, c, pb, static_cast<NXIAMFParamDefinitionType>(param_type), ae, slot);
            if (ret < 0)
                return ret;
        } else {
            // Unknown parameter types carry their size, so they can be stepped over without being
            // understood.
            if ((ret = skip_within(p, krio_read_leb128(pb))) < 0)
                return ret;
        }
    }

    // Runs last because it needs the substreams: it gives each its channel layout and completes
    // its extradata.
    ret = type == NX_IAMF_AUDIO_ELEMENT_TYPE_SCENE ? scene_based(log_ctx, ae, p)
                                                   : channel_based(log_ctx, ae, p, id);
    if (ret < 0)
        return ret;

    if (p->left() > 0)
        nx_log(log_ctx, NX_LOG_WARNING, "Underread in audio_element_obu. %d bytes left at the end\n",
               static_cast<int>(p->left()));
    return 0;
}

// ----------------------------------------------------------------------------
// Mix presentation OBU

// A NUL-terminated string of at most 128 bytes that must end within the
// payload.
int read_label(Payload *p, char out[128])
{
    // At most 127 characters are stored, which leaves the last of the 128 bytes for the
    // terminator. An empty string is valid. On failure out is left without a terminator and must
    // not be used.
    int n = 0;
    for (;;) {
        if (p->left() <= 0)
            return NXERROR_INVALIDDATA;
        const int ch = nxio_r8(&p->pb);
        if (p->pb.error)
            return p->pb.error;
        if (!ch)
            break;
        out[n++] = static_cast<char>(ch);
        if (n == 127) {
            // The 128th byte ends the string whatever it is.
            if (p->left() <= 0)
                return NXERROR_INVALIDDATA;
            nxio_r8(&p->pb);
            break;
        }
    }
    out[n] = 0;
    return 0;
}

// The stream holds one string per language label, in the order of the labels, without repeating
// them. The labels must therefore be complete before the first call. The presentation itself and
// each submix element are annotated this way.
int read_annotations(Payload *p, const KRIAMFMixPresentation *mp, NXDictionary **dict)
{
    for (unsigned i = 0; i < mp->count_label; i++) {
        char value[128];
        int ret = read_label(p, value);
        if (ret < 0)
            return ret;
        if ((ret = nx_dict_set(dict, mp->language_label[i], value, NX_DICT_NO_OVERWRITE)) < 0)
            return ret;
    }
    return 0;
}

int submix_layout(void *log_ctx, Payload *p, NXIAMFSubmix *submix, unsigned mix_id)
{
    NXIOContext *pb = &p->pb;
    NXIAMFSubmixLayout *layout = nx_iamf_submix_add_layout(submix);
    if (!layout)
        return NXERROR(ENOMEM);
    const int b = nxio_r8(pb);
    const unsigned type = static_cast<unsigned>(b) >> 6;
    if (type != NX_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS &&
        type != NX_IAMF_SUBMIX_LAYOUT_TYPE_BINAURAL) {
        nx_log(log_ctx, NX_LOG_ERROR, "Invalid Layout type %u in a submix from Mix Presentation %u\n",
               type, mix_id);
        return NXERROR_INVALIDDATA;
    }
    layout->layout_type = static_cast<NXIAMFSubmixLayoutType>(type);
    int ret;
    nx_channel_layout_uninit(&layout->sound_system);
    if (type == NX_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS) {
        // The sound system sits in the four bits below the 2-bit type. For a byte of 0x84, 0x84 >>
        // 2 is 0x21 and the low four bits give 1, the 5.1 side layout.
        const int sound_system = (b >> 2) & 0xF;
        if (sound_system > 13)
            return NXERROR_INVALIDDATA;
        ret = nx_channel_layout_copy(&layout->sound_system, &kr_iamf_sound_system_map[sound_system]);
    } else {
        ret = nx_channel_layout_copy(&layout->sound_system, &kr_iamf_scalable_ch_layouts[9]);
    }
    if (ret < 0)
        return ret;

    // Bit 0 announces a true peak and bit 1 a list of anchored loudness values. A value above 3
    // has a higher bit set, for which a block with its own size follows the known fields and is
    // skipped.
    const int info_type = nxio_r8(pb);
    layout->integrated_loudness = q78(pb);
    layout->digital_peak = q78(pb);
    if (info_type & 1)
        layout->true_peak = q78(pb);
    if (info_type & 2) {
        const int nb_anchors = nxio_r8(pb);
        for (int i = 0; i < nb_anchors; i++) {
            // Identifier and value are both read before the identifier is judged, so an unknown
            // anchor leaves the reader at the next one. Of several values for the same field the
            // last one stays.
            const int anchor = nxio_r8(pb);
            const NXRational value = q78(pb);
            if (anchor == 1)
                layout->dialog_anchored_loudness = value;
            else if (anchor == 0 || anchor == 2)
                layout->album_anchored_loudness = value;
            else
                nx_log(log_ctx, NX_LOG_DEBUG, "Unknown anchor_element. Ignoring\n");
        }
    }
    if (info_type > 3)
        return skip_within(p, krio_read_leb128(pb));
    return 0;
}

// Reads the audio elements with their gains, then the gain of the mixed output, then the layouts
// with their loudness. The submix already belongs to the presentation, so a failure here needs no
// cleanup of its own.
int submix_obu_part(void *log_ctx, KRIAMFContext *c, Payload *p, KRIAMFMixPresentation *mp,
                    NXIAMFSubmix *submix)
{
    NXIOContext *pb = &p->pb;
    const unsigned nb_elements = krio_read_leb128(pb);
    if (!count_fits(p, nb_elements))
        return NXERROR_INVALIDDATA;
    int ret;
    for (unsigned i = 0; i < nb_elements; i++) {
        NXIAMFSubmixElement *se = nx_iamf_submix_add_element(submix);
        if (!se)
            return NXERROR(ENOMEM);
        se->audio_element_id = krio_read_leb128(pb);
        // The element must have come earlier in the descriptors. One that audio_element_obu
        // ignored has no record, so a mix naming it ends here too.
        const KRIAMFAudioElement *ae = find_audio_element(c, se->audio_element_id);
        if (!ae) {
            nx_log(log_ctx, NX_LOG_ERROR,
                   "Invalid Audio Element with id %u referenced by Mix Parameters %u\n",
                   se->audio_element_id, mp->mix_presentation_id);
            return NXERROR_INVALIDDATA;
        }
        if ((ret = read_annotations(p, mp, &se->annotations)) < 0)
            return ret;
        se->headphones_rendering_mode = static_cast<NXIAMFHeadphonesMode>(nxio_r8(pb) >> 6);
        // Steps over an extension of the rendering configuration by its stated size.
        if ((ret = skip_within(p, krio_read_leb128(pb))) < 0)
            return ret;
        // Passing the element has the definition's block duration checked against that element's
        // codec frame. The output gain below spans several elements and passes null, which leaves
        // that check out.
        ret = kr_iamf_parse_param_definition(log_ctx, c, pb, NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN,
                                             ae, &se->element_mix_config);
        if (ret < 0)
            return ret;
        se->default_mix_gain = q78(pb);
    }

    ret = kr_iamf_parse_param_definition(log_ctx, c, pb, NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN,
                                         nullptr, &submix->output_mix_config);
    if (ret < 0)
        return ret;
    submix->default_mix_gain = q78(pb);

    const unsigned nb_layouts = krio_read_leb128(pb);
    if (!count_fits(p, nb_layouts))
        return NXERROR_INVALIDDATA;
    for (unsigned i = 0; i < nb_layouts; i++)
        if ((ret = submix_layout(log_ctx, p, submix, mp->mix_presentation_id)) < 0)
            return ret;
    return 0;
}

bool mix_presentation_exists(const KRIAMFContext *c, unsigned id)
{
    for (int i = 0; i < c->nb_mix_presentations; i++)
        if (c->mix_presentations[i]->mix_presentation_id == id)
            return true;
    return false;
}

// The record joins the context before it is filled, so kr_iamf_uninit_context also frees a
// presentation that failed halfway. Labels come first, since the annotations of the presentation
// and of its submix elements use them as keys.
int mix_presentation_obu(void *log_ctx, KRIAMFContext *c, Payload *p)
{
    NXIOContext *pb = &p->pb;
    const unsigned id = krio_read_leb128(pb);
    if (mix_presentation_exists(c, id)) {
        nx_log(log_ctx, NX_LOG_ERROR, "Duplicate mix_presentation_id %d\n", id);
        return NXERROR_INVALIDDATA;
    }

    KRIAMFMixPresentation *mp = append_record(&c->mix_presentations, &c->nb_mix_presentations);
    if (!mp)
        return NXERROR(ENOMEM);
    int ret;
    mp->mix = nx_iamf_mix_presentation_alloc();
    if (!mp->mix)
        return NXERROR(ENOMEM);
    mp->cmix = mp->mix;
    mp->mix_presentation_id = id;

    const unsigned count_label = krio_read_leb128(pb);
    if (!count_fits(p, count_label))
        return NXERROR_INVALIDDATA;
    if (count_label) {
        mp->language_label = static_cast<char **>(nx_calloc(count_label, sizeof(char *)));
        if (!mp->language_label)
            return NXERROR(ENOMEM);
    }
    for (unsigned i = 0; i < count_label; i++) {
        char label[128];
        if ((ret = read_label(p, label)) < 0)
            return ret;
        mp->language_label[i] = nx_strdup(label);
        if (!mp->language_label[i])
            return NXERROR(ENOMEM);
        // Counts only the labels already copied. The annotation reader and the cleanup both go by
        // this number.
        mp->count_label = i + 1;
    }
    if ((ret = read_annotations(p, mp, &mp->mix->annotations)) < 0)
        return ret;

    const unsigned nb_submixes = krio_read_leb128(pb);
    if (!count_fits(p, nb_submixes))
        return NXERROR_INVALIDDATA;
    for (unsigned i = 0; i < nb_submixes; i++) {
        NXIAMFSubmix *submix = nx_iamf_mix_presentation_add_submix(mp->mix);
        if (!submix)
            return NXERROR(ENOMEM);
        if ((ret = submix_obu_part(log_ctx, c, p, mp, submix)) < 0)
            return ret;
    }

    if (p->left() > 0)
        nx_log(log_ctx, NX_LOG_WARNING,
               "Underread in mix_presentation_obu. %d bytes left at the end\n",
               static_cast<int>(p->left()));
    return 0;
}

} // namespace

// The subblock's structure depends on the type of the definition, and each of the three has its
// own duration field. The index must lie below the subblock count the definition was allocated
// with; it is not checked here.
void kr_iamf_set_subblock_duration(NXIAMFParamDefinition *par, unsigned i, unsigned duration)
{
    void *sub = nx_iamf_param_definition_get_subblock(par, i);
    switch (par->type) {
    case NX_IAMF_PARAMETER_DEFINITION_MIX_GAIN:
        static_cast<NXIAMFMixGain *>(sub)->subblock_duration = duration;
        break;
    case NX_IAMF_PARAMETER_DEFINITION_DEMIXING:
        static_cast<NXIAMFDemixingInfo *>(sub)->subblock_duration = duration;
        break;
    case NX_IAMF_PARAMETER_DEFINITION_RECON_GAIN:
        static_cast<NXIAMFReconGain *>(sub)->subblock_duration = duration;
        break;
    }
}

namespace {

// Header and subblocks lie in one allocation, so a single free releases a definition. This holds
// only until it is released to its owner.
struct ParamDeleter {
    void operator()(NXIAMFParamDefinition *p) const { nx_free(p); }
};

} // namespace

// The order of the table is the order in which pairs appear in a layer's map. For the step from
// stereo to 5.1 with index 2, the front pair is no longer in the mask, so the side pair goes to
// positions 2 and 3 and 4 is returned.
int kr_iamf_assign_channel_pair(NXChannelLayout *layout, uint64_t *mask, int index)
{
    static constexpr NXChannel pairs[][2] = {
        {NX_CHAN_FRONT_LEFT, NX_CHAN_FRONT_RIGHT},
        {NX_CHAN_FRONT_LEFT_OF_CENTER, NX_CHAN_FRONT_RIGHT_OF_CENTER},
        {NX_CHAN_SIDE_LEFT, NX_CHAN_SIDE_RIGHT},
        {NX_CHAN_BACK_LEFT, NX_CHAN_BACK_RIGHT},
        {NX_CHAN_TOP_FRONT_LEFT, NX_CHAN_TOP_FRONT_RIGHT},
        {NX_CHAN_TOP_SIDE_LEFT, NX_CHAN_TOP_SIDE_RIGHT},
        {NX_CHAN_TOP_BACK_LEFT, NX_CHAN_TOP_BACK_RIGHT},
    };
    for (const auto &pair : pairs) {
        const uint64_t bits = (UINT64_C(1) << pair[0]) | (UINT64_C(1) << pair[1]);
        if (!(*mask & bits))
            continue;
        // The map exists only in a custom layout and must have room for both channels. Otherwise
        // the mask stays as it was and the unchanged index tells the caller that nothing was
        // placed.
        if (layout->order != NX_CHANNEL_ORDER_CUSTOM || index < 0 ||
            index + 2 > layout->nb_channels)
            return index;
        layout->u.map[index].id = pair[0];
        layout->u.map[index + 1].id = pair[1];
        *mask &= ~bits;
        return index + 2;
    }
    return index;
}

uint64_t kr_iamf_memory_left(const NXIOContext *pb)
{
    // Compares pointers of the reader's buffer, so the result means the end of the data only when
    // the whole block is in memory, as it is for a Payload.
    return static_cast<uint64_t>(pb->data_end - pb->cursor);
}

KRIAMFParamDefinition *kr_iamf_get_param_definition(const KRIAMFContext *c,
                                                    unsigned int parameter_id)
{
    for (int i = 0; i < c->nb_param_definitions; i++)
        if (c->param_definitions[i]->param->parameter_id == parameter_id)
            return c->param_definitions[i];
    return nullptr;
}

namespace {
constexpr unsigned kMaxConstantSubblocks = 65535;
} // namespace

// Shared by definitions and parameter blocks. The subblock count either follows from a constant
// duration or is read explicitly; in the second case the single durations are still to come. The
// outputs are meaningful only when 0 is returned.
int kr_iamf_read_block_layout(void *log_ctx, const KRIAMFContext *c, NXIOContext *pb,
                              const KRIAMFAudioElement *audio_element, unsigned parameter_id,
                              unsigned parameter_rate, unsigned *duration, unsigned *constant,
                              unsigned *nb_subblocks)
{
    *duration = krio_read_leb128(pb);
    if (!*duration)
        return NXERROR_INVALIDDATA;
    if (audio_element) {
        const KRIAMFCodecConfig *cc = find_codec_config(c, audio_element->codec_config_id);
        // A block may last at most one frame, counted at the parameter
        // rate.
        if (!cc || static_cast<int64_t>(*duration) >
                       nx_rescale(cc->nb_samples, parameter_rate, cc->sample_rate)) {
            nx_log(log_ctx, NX_LOG_ERROR, "Invalid block duration in parameter_id %u\n",
                   parameter_id);
            return NXERROR_INVALIDDATA;
        }
    }
    *constant = krio_read_leb128(pb);
    if (*constant) {
        if (*constant > *duration) {
            nx_log(log_ctx, NX_LOG_ERROR, "Invalid block duration in parameter_id %u\n",
                   parameter_id);
            return NXERROR_INVALIDDATA;
        }
        *nb_subblocks = *duration / *constant;
        // Constant subblocks carry no bytes of their own, so nothing in the
        // payload limits their count; a block lasts at most one codec frame
        // and no frame IAMF carries is longer than 65535 samples.
        if (*nb_subblocks > kMaxConstantSubblocks) {
            nx_log(log_ctx, NX_LOG_ERROR,
                   "Invalid duration or subblock count in parameter_id %u\n", parameter_id);
            return NXERROR_INVALIDDATA;
        }
    } else {
        *nb_subblocks = krio_read_leb128(pb);
    }
    // For explicit counts this is the only upper limit here. A count of zero passes, and
    // kr_iamf_parse_param_definition then rejects it because the subblocks do not cover the
    // duration.
    if (*nb_subblocks > *duration) {
        nx_log(log_ctx, NX_LOG_ERROR, "Invalid duration or subblock count in parameter_id %u\n",
               parameter_id);
        return NXERROR_INVALIDDATA;
    }
    return 0;
}

int kr_iamf_read_subblock_duration(void *log_ctx, NXIOContext *pb, unsigned parameter_id,
                                   unsigned duration, unsigned *covered, unsigned *subblock_duration)
{
    const unsigned d = krio_read_leb128(pb);
    // Compared with the remainder and not by adding first, because the sum of two 32-bit values
    // could wrap. The caller starts covered at 0, and this test keeps it from passing duration.
    // With 640 of 960 covered, at most 320 is accepted.
    if (d > duration - *covered) {
        nx_log(log_ctx, NX_LOG_ERROR, "Invalid subblock durations in parameter_id %u\n",
               parameter_id);
        return NXERROR_INVALIDDATA;
    }
    *covered += d;
    *subblock_duration = d;
    return 0;
}

// A repeated id is still read in full, since the reader has to get past it and the contents must
// match the registered definition. Each holder receives an object of its own, while the registry
// keeps the first one.
int kr_iamf_parse_param_definition(void *log_ctx, KRIAMFContext *c, NXIOContext *pb,
                                   NXIAMFParamDefinitionType type,
                                   const KRIAMFAudioElement *audio_element,
                                   NXIAMFParamDefinition **out)
{
    const unsigned parameter_id = krio_read_leb128(pb);
    const KRIAMFParamDefinition *registered = kr_iamf_get_param_definition(c, parameter_id);
    const unsigned parameter_rate = krio_read_leb128(pb);
    // The top bit set means that duration and subblocks are left to the parameter blocks. The
    // registry entry stores the opposite sense.
    const int mode = nxio_r8(pb) >> 7;

    std::unique_ptr<NXIAMFParamDefinition, ParamDeleter> par;
    size_t size = 0;
    unsigned duration = 0;
    unsigned constant = 0;
    if (mode) {
        par.reset(nx_iamf_param_definition_alloc(type, 0, &size));
        if (!par)
            return NXERROR(ENOMEM);
    } else {
        unsigned nb_subblocks;
        const int ret = kr_iamf_read_block_layout(log_ctx, c, pb, audio_element, parameter_id,
                                                  parameter_rate, &duration, &constant,
                                                  &nb_subblocks);
        if (ret < 0)
            return ret;
        // Subblocks that carry bytes must find them before they are
        // allocated.
        const uint64_t bytes_each = (constant ? 0 : 1) +
                                    (type == NX_IAMF_PARAMETER_DEFINITION_DEMIXING ? 2 : 0);
        if (static_cast<uint64_t>(nb_subblocks) * bytes_each > kr_iamf_memory_left(pb))
            return NXERROR_INVALIDDATA;
        par.reset(nx_iamf_param_definition_alloc(type, nb_subblocks, &size));
        if (!par)
            return NXERROR(ENOMEM);
        unsigned covered = 0;
        for (unsigned i = 0; i < nb_subblocks; i++) {
            unsigned d;
            if (constant) {
                // The last subblock takes what the others leave of the duration. With a duration
                // of 960 and a constant of 240 there are four, and the last gets 960 - 3 * 240 =
                // 240.
                d = i + 1 < nb_subblocks ? constant : duration - (nb_subblocks - 1) * constant;
            } else {
                const int ret =
                    kr_iamf_read_subblock_duration(log_ctx, pb, parameter_id, duration, &covered, &d);
                if (ret < 0)
                    return ret;
            }
            kr_iamf_set_subblock_duration(par.get(), i, d);
            if (type == NX_IAMF_PARAMETER_DEFINITION_DEMIXING) {
                auto *dm = static_cast<NXIAMFDemixingInfo *>(
                    nx_iamf_param_definition_get_subblock(par.get(), i));
                // The mode is in the top three bits of one byte and the default weight in the top
                // four of the next. The weight is stored in the audio element and not in the
                // subblock, so with several subblocks the last one counts.
                dm->dmixp_mode = static_cast<unsigned>(nxio_r8(pb)) >> 5;
                const unsigned default_w = static_cast<unsigned>(nxio_r8(pb)) >> 4;
                if (audio_element && audio_element->element)
                    audio_element->element->default_w = default_w;
            }
        }
        // Explicit durations cannot exceed the total, as each was checked on reading, but they may
        // fall short of it, which is refused here.
        if (!constant && covered != duration) {
            nx_log(log_ctx, NX_LOG_ERROR, "Invalid subblock durations in parameter_id %u\n",
                   parameter_id);
            return NXERROR_INVALIDDATA;
        }
        par->duration = duration;
        par->constant_subblock_duration = constant;
    }
    par->parameter_id = parameter_id;
    par->parameter_rate = parameter_rate;

    if (registered) {
        // Compares the whole objects, subblocks included, so id, rate and durations must have been
        // filled in before this point. On a mismatch the new definition is freed.
        if (registered->param_size != size || memcmp(registered->param, par.get(), size)) {
            nx_log(log_ctx, NX_LOG_ERROR, "Inconsistent parameters for parameter_id %u\n",
                   parameter_id);
            return NXERROR_INVALIDDATA;
        }
    } else {
        KRIAMFParamDefinition *entry =
            append_record(&c->param_definitions, &c->nb_param_definitions);
        if (!entry)
            return NXERROR(ENOMEM);
        // The entry borrows the definition that goes to the caller through out. It must not
        // outlive that owner, which is why kr_iamf_uninit_context frees entries but not
        // definitions.
        entry->audio_element = audio_element;
        entry->param = par.get();
        entry->mode = !mode;
        entry->param_size = size;
    }
    *out = par.release();
    return 0;
}

// The size field counts everything behind it, including trimming and extension fields. For the
// bytes 32 64, a 1-byte end trim and a 2-byte start trim, the size field ends at 2, the total is 2
// + 100 = 102, the header is 5 bytes and the payload 100 - 3 = 97.
int kr_iamf_parse_obu_header(const uint8_t *buf, int buf_size, unsigned *obu_size,
                             int *start_pos, KRIAMFOBUType *type,
                             unsigned *skip_samples, unsigned *discard_padding)
{
    const int size = std::min(buf_size, KR_IAMF_MAX_OBU_HEADER_SIZE);
    if (size <= 0)
        return NXERROR_INVALIDDATA;
    NXIOContext pb;
    krio_init_read_context(&pb, buf, size);

    // The type is in the upper five bits, so it cannot exceed 31. Bit 1 announces trimming and bit
    // 0 an extension; bit 2 is not looked at.
    const int b = nxio_r8(&pb);
    *type = static_cast<KRIAMFOBUType>(b >> 3);
    const bool trimming = b & 2;
    const bool extension = b & 1;

    const unsigned payload = krio_read_leb128(&pb);
    if (payload > INT32_MAX)
        return NXERROR_INVALIDDATA;
    const int64_t size_end = nxio_tell(&pb);

    unsigned end_trim = 0, start_trim = 0;
    if (trimming) {
        // The stream gives the trim at the end of the frame before the one at its start, the
        // reverse of the order of the output parameters.
        end_trim = krio_read_leb128(&pb);
        start_trim = krio_read_leb128(&pb);
    }
    if (skip_samples)
        *skip_samples = start_trim;
    if (discard_padding)
        *discard_padding = end_trim;

    if (extension) {
        const unsigned ext = krio_read_leb128(&pb);
        if (ext > 268435455)
            return NXERROR_INVALIDDATA;
        nxio_skip(&pb, std::min<int64_t>(ext, size - nxio_tell(&pb)));
    }
    if (pb.eof_reached || nxio_tell(&pb) > size)
        return NXERROR_INVALIDDATA;

    const int64_t total = size_end + payload;
    const int64_t header = nxio_tell(&pb);
    const int64_t payload_size = static_cast<int64_t>(payload) - (header - size_end);
    // The total is returned as an int and must fit one. A negative payload size means that the
    // optional fields are longer than the size the OBU declares.
    if (total < 0 || total > INT32_MAX || payload_size < 0)
        return NXERROR_INVALIDDATA;
    *obu_size = static_cast<unsigned>(payload_size);
    *start_pos = static_cast<int>(header);
    return static_cast<int>(total);
}

int kr_iamf_peek_obu_header(NXIOContext *pb, int size, uint8_t header[KR_IAMF_OBU_PEEK_SIZE])
{
    const int len = std::min(size, KR_IAMF_MAX_OBU_HEADER_SIZE);
    memset(header, 0, KR_IAMF_OBU_PEEK_SIZE);
    // Must come before the read: callers step back over the peeked bytes, which an input without
    // seeking can do only while they are still buffered.
    const int ret = krio_ensure_seekback(pb, len);
    if (ret < 0)
        return ret;
    return nxio_read(pb, header, len);
}

// For each OBU the header is peeked, the reader is set back to the payload and the payload is
// taken whole, so a parser that leaves bytes unread does not upset the next OBU. Codec
// configurations, audio elements and mix presentations must come in that order as far as they
// refer to each other.
int kr_iamf_parse_descriptors(KRIAMFContext *c, NXIOContext *pb, int size, void *log_ctx)
{
    uint8_t header[KR_IAMF_OBU_PEEK_SIZE];
    while (size > 0) {
        const int got = kr_iamf_peek_obu_header(pb, size, header);
        if (got < 0)
            return got;

        int ret;
        unsigned obu_size;
        int start_pos;
        KRIAMFOBUType type;
        ret = kr_iamf_parse_obu_header(header, got, &obu_size, &start_pos, &type, nullptr,
                                       nullptr);
        if (ret < 0 || obu_size > static_cast<unsigned>(size)) {
            nx_log(log_ctx, NX_LOG_ERROR, "Failed to read obu header\n");
            // Returns the reader to the start of the OBU, so the caller finds it unread after the
            // error.
            nxio_seek(pb, -got, SEEK_CUR);
            return ret < 0 ? ret : NXERROR_INVALIDDATA;
        }
        // The types from 3 to 30 lie together in the enumeration, so one range test finds the
        // first OBU that is no descriptor. Setting the reader back leaves that OBU complete for
        // whoever reads the audio data.
        if (type >= KR_IAMF_OBU_PARAMETER_BLOCK && type <= KR_IAMF_OBU_RESERVED_30) {
            nxio_seek(pb, -got, SEEK_CUR);
            return 0;
        }
        // Header and some payload were read together. With 25 bytes peeked and a 3-byte header
        // this moves back by 22, to the first payload byte.
        nxio_seek(pb, start_pos - got, SEEK_CUR);

        if (type <= KR_IAMF_OBU_MIX_PRESENTATION) {
            Payload p;
            ret = read_payload(pb, static_cast<int>(obu_size), &p);
            if (ret >= 0) {
                if (type == KR_IAMF_OBU_CODEC_CONFIG)
                    ret = codec_config_obu(log_ctx, c, &p);
                else if (type == KR_IAMF_OBU_AUDIO_ELEMENT)
                    ret = audio_element_obu(log_ctx, c, &p);
                else
                    ret = mix_presentation_obu(log_ctx, c, &p);
            }
            if (ret < 0) {
                nx_log(log_ctx, NX_LOG_ERROR, "Failed to read obu type %d\n", type);
                return ret;
            }
        } else {
            // After the tests above only the sequence header, type 31, gets here; its contents are
            // not used.
            nxio_skip(pb, obu_size);
        }

        // Both parts of the OBU count against the size of the descriptor area, so the loop ends
        // exactly where that area does.
        const int64_t left = static_cast<int64_t>(size) - start_pos - obu_size;
        if (left < 0)
            return NXERROR_INVALIDDATA;
        size = static_cast<int>(left);
    }
    return 0;
}

// Frees the parameter object through element, which is null when someone else owns it; celement is
// left alone for that reason. Substream parameters go before the array that holds them. A null
// record is accepted.
void kr_iamf_free_audio_element(KRIAMFAudioElement **paudio_element)
{
    KRIAMFAudioElement *ae = *paudio_element;
    if (!ae)
        return;
    for (unsigned i = 0; i < ae->nb_substreams; i++)
        nx_codec_params_destroy(&ae->substreams[i].codecpar);
    nx_freep(&ae->substreams);
    nx_freep(&ae->layers);
    nx_iamf_audio_element_free(&ae->element);
    nx_freep(paudio_element);
}

void kr_iamf_free_mix_presentation(KRIAMFMixPresentation **pmix_presentation)
{
    KRIAMFMixPresentation *mp = *pmix_presentation;
    if (!mp)
        return;
    // Covers just the labels that were copied, and also copes with a record whose label array was
    // never allocated.
    for (unsigned i = 0; i < mp->count_label && mp->language_label; i++)
        nx_freep(&mp->language_label[i]);
    nx_freep(&mp->language_label);
    nx_iamf_mix_presentation_free(&mp->mix);
    nx_freep(pmix_presentation);
}

// Afterwards arrays are null and counts zero, so the context can be filled again and a second call
// does nothing.
void kr_iamf_uninit_context(KRIAMFContext *c)
{
    for (int i = 0; i < c->nb_codec_configs; i++)
        free_codec_config(&c->codec_configs[i]);
    nx_freep(&c->codec_configs);
    c->nb_codec_configs = 0;

    for (int i = 0; i < c->nb_audio_elements; i++)
        kr_iamf_free_audio_element(&c->audio_elements[i]);
    nx_freep(&c->audio_elements);
    c->nb_audio_elements = 0;

    for (int i = 0; i < c->nb_mix_presentations; i++)
        kr_iamf_free_mix_presentation(&c->mix_presentations[i]);
    nx_freep(&c->mix_presentations);
    c->nb_mix_presentations = 0;

    // By now the definitions may already be gone with the elements and presentations above, so
    // only the entries are freed and their param pointers are not followed.
    for (int i = 0; i < c->nb_param_definitions; i++)
        nx_freep(&c->param_definitions[i]);
    nx_freep(&c->param_definitions);
    c->nb_param_definitions = 0;
}

// MP4 / QuickTime muxer: audio sample entries with their codec boxes, the
// elementary-stream descriptor box and the AC-3 / E-AC-3 specific boxes.
#include <cstring>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/mov_chan.h"
#include "libnxformat/movenc_boxes.h"
#include "libnxformat/riff.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Writes the sample entry that describes one audio track in an MP4 or QuickTime file, with the
// codec configuration inside it. kr_mov_write_audio_entry drives the work: choose_version picks
// the layout, write_sound_fields emits the fixed fields, then write_wave or write_codec_boxes adds
// the codec data, and channel, encryption and bit-rate boxes follow. Sizes known in advance are
// written directly, the others are patched once the content is out. Writers that can fail return a
// negative value.
bool is_wide_pcm(NXCodecID id)
{
    switch (id) {
    case NX_CODEC_ID_PCM_S32LE:
    case NX_CODEC_ID_PCM_S24LE:
    case NX_CODEC_ID_PCM_F32LE:
    case NX_CODEC_ID_PCM_F64LE:
    case NX_CODEC_ID_PCM_S32BE:
    case NX_CODEC_ID_PCM_S24BE:
    case NX_CODEC_ID_PCM_F32BE:
    case NX_CODEC_ID_PCM_F64BE:
        return true;
    default:
        return false;
    }
}

// Covers the wide formats alone, so 16-bit little-endian answers false and write_pcm_boxes tests
// for it separately. A format added here must also be in is_wide_pcm, or write_wave never reaches
// its byte-order box.
bool is_little_endian_pcm(NXCodecID id)
{
    return id == NX_CODEC_ID_PCM_S32LE || id == NX_CODEC_ID_PCM_S24LE ||
           id == NX_CODEC_ID_PCM_F32LE || id == NX_CODEC_ID_PCM_F64LE;
}

// The results are sums of bits: 1 for float, 2 for big-endian, 4 for signed integer and 8 in each
// non-zero result. Signed big-endian gives 8 + 4 + 2 = 14, little-endian float 8 + 1 = 9. Zero
// means the codec is not listed, which also keeps kr_mov_write_audio_entry from switching the tag
// to lpcm.
int lpcm_flags(NXCodecID id)
{
    switch (id) {
    case NX_CODEC_ID_PCM_S16LE:
    case NX_CODEC_ID_PCM_S8:
    case NX_CODEC_ID_PCM_S32LE:
    case NX_CODEC_ID_PCM_S24LE:
        return 12;
    case NX_CODEC_ID_PCM_S16BE:
    case NX_CODEC_ID_PCM_S32BE:
    case NX_CODEC_ID_PCM_S24BE:
        return 14;
    case NX_CODEC_ID_PCM_U8:
        return 10;
    case NX_CODEC_ID_PCM_F32BE:
    case NX_CODEC_ID_PCM_F64BE:
        return 11;
    case NX_CODEC_ID_PCM_F32LE:
    case NX_CODEC_ID_PCM_F64LE:
        return 9;
    default:
        return 0;
    }
}

struct ObjectType {
    NXCodecID id;
    uint8_t type;
};

// Searched by codec, so two codecs may share a type, as AAC and MP4ALS share 0x40. The first match
// wins, so a codec belongs here once.
constexpr ObjectType mp4_object_types[] = {
    {NX_CODEC_ID_MOV_TEXT, 0x08},   {NX_CODEC_ID_MPEG4, 0x20},
    {NX_CODEC_ID_H264, 0x21},       {NX_CODEC_ID_HEVC, 0x23},
    {NX_CODEC_ID_VVC, 0x33},        {NX_CODEC_ID_AAC, 0x40},
    {NX_CODEC_ID_MP4ALS, 0x40},     {NX_CODEC_ID_MPEG2VIDEO, 0x61},
    {NX_CODEC_ID_MP3, 0x69},        {NX_CODEC_ID_MP2, 0x69},
    {NX_CODEC_ID_MPEG1VIDEO, 0x6A}, {NX_CODEC_ID_MJPEG, 0x6C},
    {NX_CODEC_ID_PNG, 0x6D},        {NX_CODEC_ID_JPEG2000, 0x6E},
    {NX_CODEC_ID_VC1, 0xA3},        {NX_CODEC_ID_DIRAC, 0xA4},
    {NX_CODEC_ID_AC3, 0xA5},        {NX_CODEC_ID_EAC3, 0xA6},
    {NX_CODEC_ID_DTS, 0xA9},        {NX_CODEC_ID_OPUS, 0xAD},
    {NX_CODEC_ID_VP9, 0xB1},        {NX_CODEC_ID_TSCC2, 0xD0},
    {NX_CODEC_ID_EVRC, 0xD1},       {NX_CODEC_ID_VORBIS, 0xDD},
    {NX_CODEC_ID_DVD_SUBTITLE, 0xE0}, {NX_CODEC_ID_QCELP, 0xE1},
};

// MPEG audio layers 2 and 3 have two codes split by sample rate: 44100 Hz returns 0x6B before the
// table is consulted, while 24000 Hz falls through to 0x69. A codec outside the table yields 0.
int object_type(const NXCodecParameters *par)
{
    if ((par->codec_id == NX_CODEC_ID_MP2 || par->codec_id == NX_CODEC_ID_MP3) &&
        par->sample_rate > 24000)
        return 0x6B;
    for (const ObjectType &o : mp4_object_types) {
        if (o.id == par->codec_id)
            return o.type;
    }
    return 0;
}

// Descriptor header with the length in the four-byte form.
void put_descr(NXIOContext *pb, int tag, unsigned size)
{
    nxio_w8(pb, tag);
    // Seven bits go in each byte and the top bit says that another byte follows, so 300 comes out
    // as 80 80 82 2C. The fixed form keeps a header at five bytes, which the sums in
    // kr_mov_write_esds rely on. The size must stay below 2^28.
    nxio_w8(pb, static_cast<int>((size >> 21) | 0x80));
    nxio_w8(pb, static_cast<int>(((size >> 14) & 0x7F) | 0x80));
    nxio_w8(pb, static_cast<int>(((size >> 7) & 0x7F) | 0x80));
    nxio_w8(pb, static_cast<int>(size & 0x7F));
}

// Most significant bit first, into at most 8 bytes.
struct BitPacker {
    // Must start zeroed, because put sets bits but does not clear them.
    uint8_t buf[8] = {};
    int bits = 0;
    // Takes the low n bits of v and drops any higher ones. The calls on one packer may add up to
    // 64 bits at most, the size of buf.
    void put(int n, unsigned v)
    {
        for (int i = n - 1; i >= 0; i--) {
            // With bits at 10 the target is byte 1 and the mask is 0x80 >> 2 = 0x20.
            if ((v >> i) & 1)
                buf[bits >> 3] |= static_cast<uint8_t>(0x80 >> (bits & 7));
            bits++;
        }
    }
    int bytes() const { return (bits + 7) >> 3; }
};

// The 17 bytes are size and tag (8), a second tag (4) and 1 + 2 + 1 + 1 bytes of payload. A
// changed field means changing both the size written and the size returned.
int write_amr_box(NXIOContext *pb, const char *type)
{
    nxio_wb32(pb, 17);
    kr_mov_put_tag(pb, type);
    kr_mov_put_tag(pb, "KRVD");
    nxio_w8(pb, 0);
    nxio_wb16(pb, 0x81FF);
    nxio_w8(pb, 0);
    nxio_w8(pb, 1);
    return 17;
}

// A WAV format header in a box of the track's tag, for the MS ADPCM codecs.
int write_ms_tag(NXFormatContext *s, NXIOContext *pb, KRMovMuxTrack *track)
{
    const int64_t pos = nxio_tell(pb);
    nxio_wb32(pb, 0);
    nxio_wl32(pb, track->tag);
    NXCodecParameters par = *track->par; // read-only view with the WAV format number
    // The upper two tag bytes hold the format number, high byte first. A tag with the bytes 'm',
    // 's', 0x00, 0x02 is the integer 0x0200736D, which gives 0x00 << 8 | 0x02 = 2. Setting it on
    // the copy leaves track->par unchanged.
    par.codec_tag = ((track->tag >> 16) & 0xFF) << 8 | (track->tag >> 24);
    const int ret = kr_put_wav_header(s, pb, &par, 0);
    if (ret < 0)
        return ret;
    kr_mov_update_size(pb, pos);
    return 0;
}

// QuickTime wrapper around the codec data: the real format, one codec-dependent part, then a
// terminator. The branches must keep up with needs_wave; a codec added there but not here would
// get a wrapper without its configuration.
int write_wave(NXFormatContext *s, NXIOContext *pb, KRMovMuxTrack *track)
{
    const NXCodecID id = track->par->codec_id;
    const int64_t pos = kr_mov_open_box(pb, "wave");
    if (id != NX_CODEC_ID_QDM2) {
        nxio_wb32(pb, 12);
        kr_mov_put_tag(pb, "frma");
        // The track's own tag, so the real format can still be found when the enclosing entry was
        // opened as enca.
        nxio_wl32(pb, track->tag);
    }
    int ret = 0;
    if (id == NX_CODEC_ID_AAC) {
        // The 12 covers size, tag and one zero word, so the esds box that follows is a sibling of
        // this box and not its child.
        nxio_wb32(pb, 12);
        kr_mov_put_tag(pb, "mp4a");
        nxio_wb32(pb, 0);
        kr_mov_write_esds(pb, track);
    } else if (is_wide_pcm(id)) {
        nxio_wb32(pb, 10);
        kr_mov_put_tag(pb, "enda");
        nxio_wb16(pb, is_little_endian_pcm(id) ? 1 : 0);
    } else if (id == NX_CODEC_ID_AMR_NB) {
        write_amr_box(pb, "samr");
    } else if (id == NX_CODEC_ID_AC3) {
        ret = kr_mov_write_dac3(s, pb, track->eac3_info);
    } else if (id == NX_CODEC_ID_EAC3) {
        ret = kr_mov_write_dec3(s, pb, track->eac3_info);
    } else if (id == NX_CODEC_ID_ALAC || id == NX_CODEC_ID_QDM2) {
        // Written without a header, so the extradata must already be in box form.
        nxio_write(pb, kr_mov_cur_extradata(track), kr_mov_cur_extradata_size(track));
    } else if (id == NX_CODEC_ID_ADPCM_MS || id == NX_CODEC_ID_ADPCM_IMA_WAV) {
        ret = write_ms_tag(s, pb, track);
    }
    if (ret < 0)
        return ret;
    // Terminator: an empty box of size 8 with a zero type.
    nxio_wb32(pb, 8);
    nxio_wb32(pb, 0);
    kr_mov_update_size(pb, pos);
    return 0;
}

// Takes the bare 34-byte STREAMINFO block, since the block length written below is fixed. Another
// size is refused before anything is written.
int write_dfla(NXIOContext *pb, const KRMovMuxTrack *track)
{
    if (kr_mov_cur_extradata_size(track) != 34)
        return NXERROR_INVALIDDATA;
    const int64_t pos = kr_mov_open_box(pb, "dfLa");
    nxio_wb32(pb, 0);
    // Sets the last-block flag over block type 0, STREAMINFO, so no further metadata block may
    // follow in this box.
    nxio_w8(pb, 0x80);
    nxio_wb24(pb, 34);
    nxio_write(pb, kr_mov_cur_extradata(track), 34);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Converts an OpusHead header to its box form. The multi-byte fields are little-endian in the
// extradata and big-endian in the box; the signature and version in the first nine bytes are not
// copied.
int write_dops(NXFormatContext *s, NXIOContext *pb, const KRMovMuxTrack *track)
{
    const uint8_t *e = kr_mov_cur_extradata(track);
    const int size = kr_mov_cur_extradata_size(track);
    // The fixed header takes 19 bytes. A non-zero mapping family in e[18] adds two counts and one
    // byte per channel, so six channels need 21 + 6 = 27 bytes. The plain size test must come
    // first, as it keeps e[18] and e[9] from being read in short data.
    if (size < 19 || (e[18] && size < 21 + e[9])) {
        nx_log(s, NX_LOG_ERROR, "invalid extradata size\n");
        return NXERROR_INVALIDDATA;
    }
    const int64_t pos = kr_mov_open_box(pb, "dOps");
    nxio_w8(pb, 0);
    nxio_w8(pb, e[9]);
    nxio_wb16(pb, NX_RL16(e + 10));
    nxio_wb32(pb, NX_RL32(e + 12));
    nxio_wb16(pb, NX_RL16(e + 16));
    nxio_w8(pb, e[18]);
    if (e[18])
        nxio_write(pb, e + 19, 2 + e[9]);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Expects the extradata to begin with a TrueHD unit that carries the major sync. Fewer than 20
// bytes are taken to mean that no packet has arrived yet, hence the hint about delaying the
// header.
int write_dmlp(NXFormatContext *s, NXIOContext *pb, const KRMovMuxTrack *track)
{
    const uint8_t *e = kr_mov_cur_extradata(track);
    const int size = kr_mov_cur_extradata_size(track);
    if (size < 20) {
        nx_log(s, NX_LOG_ERROR,
               "Cannot write moov atom before TrueHD packets. Set the delay_moov flag to fix "
               "this.\n");
        return NXERROR(EINVAL);
    }
    // The low 12 bits count 16-bit words: 0xF00A means 10 words or 20 bytes, the smallest length
    // accepted. The unit must also fit in the data and have the sync word at offset 4.
    const int length = (NX_RB16(e) & 0xFFF) * 2;
    if (length < 20 || length > size || NX_RB32(e + 4) != 0xF8726FBA)
        return NXERROR_INVALIDDATA;
    nxio_wb32(pb, 18);
    kr_mov_put_tag(pb, "dmlp");
    nxio_wb32(pb, NX_RB32(e + 8));
    // The shift drops the top bit and clears the lowest one, so 0x8001 becomes 0x0002.
    nxio_wb16(pb, (NX_RB16(e + 18) << 1) & 0xFFFF);
    nxio_wb32(pb, 0);
    return 18;
}

int write_pcm_boxes(NXFormatContext *s, NXIOContext *pb, const KRMovMuxTrack *track)
{
    const NXCodecParameters *par = track->par;
    // The rate field of the entry has 16 bits, where write_sound_fields halves 96000 to 48000;
    // this box keeps the exact rate. The limit must match the one in choose_version that selects
    // version 1 for these tracks.
    if (par->sample_rate > 65535) {
        nxio_wb32(pb, 16);
        kr_mov_put_tag(pb, "srat");
        nxio_wb32(pb, 0);
        nxio_wb32(pb, static_cast<uint32_t>(par->sample_rate));
    }
    const int channels = par->ch_layout.nb_channels;
    if (channels > 1) {
        int config = 0;
        uint8_t *positions = nullptr;
        // A predefined layout number is preferred. If there is none, or it comes back as 0, the
        // position of each channel is listed instead, in a buffer owned by this function.
        if (kr_mov_get_channel_config_from_layout(&par->ch_layout, &config) < 0 || !config) {
            config = 0;
            positions = static_cast<uint8_t *>(nx_malloc(static_cast<size_t>(channels)));
            if (!positions)
                return NXERROR(ENOMEM);
            const int ret =
                kr_mov_get_channel_positions_from_layout(&par->ch_layout, positions, channels);
            if (ret < 0) {
                char desc[128];
                nx_channel_layout_describe(&par->ch_layout, desc, sizeof(desc));
                nx_log(s, NX_LOG_ERROR, "unsupported channel layout %s\n", desc);
                nx_free(positions);
                return ret;
            }
        }
        const int64_t pos = kr_mov_open_box(pb, "chnl");
        nxio_wb32(pb, 0);
        nxio_w8(pb, 1);
        nxio_w8(pb, config);
        // The form of the box depends on config: a predefined layout is followed by a 64-bit map
        // of omitted channels, here none, and config 0 by one position byte per channel.
        if (config)
            nxio_wb64(pb, 0);
        else
            nxio_write(pb, positions, channels);
        kr_mov_update_size(pb, pos);
        nx_free(positions);
    }
    const NXCodecID id = par->codec_id;
    const bool little = id == NX_CODEC_ID_PCM_S16LE || is_little_endian_pcm(id);
    nxio_wb32(pb, 14);
    kr_mov_put_tag(pb, "pcmC");
    nxio_wb32(pb, 0);
    nxio_w8(pb, little ? 1 : 0);
    // An explicit sample depth wins over the width of the codec: 20 set on a 24-bit format is
    // written as 20.
    nxio_w8(pb, par->bits_per_raw_sample ? par->bits_per_raw_sample
                                         : nx_exact_bits_per_sample(id));
    return 0;
}

// Describes ambisonic audio from the stream's SA3D metadata. A missing entry or an unfitting
// layout returns 0 without a box, so muxing goes on; parse errors other than EINVAL are passed up.
int write_sa3d(NXFormatContext *s, NXIOContext *pb, const KRMovMuxTrack *track)
{
    const NXDictionaryEntry *t = nx_dict_get(track->st->metadata, "SA3D", nullptr, 0);
    if (!t)
        return 0;
    NXChannelLayout layout = {};
    int ret = nx_channel_layout_from_string(&layout, t->value);
    if (ret < 0 && ret != NXERROR(EINVAL))
        return ret;

    bool ok = ret >= 0 && layout.nb_channels == track->par->ch_layout.nb_channels;
    const int order = ok ? kr_channel_layout_ambisonic_order(&layout) : -1;
    // Order 1 has 2 * 2 = 4 ambisonic channels and order 3 has 16. If an earlier check failed,
    // order is -1 and n is 0.
    const int n = (order + 1) * (order + 1);
    bool head_locked = false;
    if (ok && order >= 0) {
        // Two channels beyond the ambisonic ones are accepted only as front left followed by front
        // right, so first order allows 4 or 6 channels.
        if (layout.nb_channels == n + 2) {
            head_locked = nx_channel_layout_channel_from_index(&layout, n) == NX_CHAN_FRONT_LEFT &&
                          nx_channel_layout_channel_from_index(&layout, n + 1) ==
                              NX_CHAN_FRONT_RIGHT;
            ok = head_locked;
        } else {
            ok = layout.nb_channels == n;
        }
    } else {
        ok = false;
    }
    if (!ok) {
        nx_log(s, NX_LOG_ERROR, "Invalid SA3D layout: \"%s\"\n", t->value);
        nx_channel_layout_uninit(&layout);
        return 0;
    }
    nx_log(s, NX_LOG_VERBOSE, "Inserting SA3D box with layout: \"%s\"\n", t->value);
    const int64_t pos = kr_mov_open_box(pb, "SA3D");
    nxio_w8(pb, 0);
    nxio_w8(pb, head_locked ? 0x80 : 0);
    nxio_wb32(pb, static_cast<uint32_t>(order));
    nxio_w8(pb, 0);
    nxio_w8(pb, 0);
    nxio_wb32(pb, static_cast<uint32_t>(layout.nb_channels));
    for (int i = 0; i < layout.nb_channels; i++) {
        const int id = nx_channel_layout_channel_from_index(&layout, static_cast<unsigned>(i));
        // Ambisonic channels are numbered from their base; the stereo pair is moved up by n to lie
        // past them.
        nxio_wb32(pb, static_cast<uint32_t>(i < n ? id - NX_CHAN_AMBISONIC_BASE : id + n));
    }
    nx_channel_layout_uninit(&layout);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

int write_chan(NXFormatContext *s, NXIOContext *pb, const KRMovMuxTrack *track)
{
    uint32_t layout_tag = 0, bitmap = 0;
    uint32_t *labels = nullptr;
    int ret = kr_mov_get_channel_layout_tag(track->par, &layout_tag, &bitmap, &labels);
    // The one tolerated error: the entry is written without this box.
    if (ret == NXERROR(ENOSYS)) {
        nx_log(s, NX_LOG_WARNING, "not writing 'chan' tag due to lack of channel information\n");
        return 0;
    }
    if (ret < 0)
        return ret;
    uint32_t centre = 3;
    const uint32_t *descs = labels;
    uint32_t nb_descs = 0;
    // Replaces the predefined tag with one explicit description, label 3. Here descs points at a
    // local variable, so labels stays the pointer to free.
    if (layout_tag == 0x00640001 && track->mono_as_fc > 0) {
        layout_tag = 0;
        bitmap = 0;
        descs = &centre;
        nb_descs = 1;
    } else if (!layout_tag) {
        // Descriptions are needed only if no tag stands for the layout; with a tag the count stays
        // 0.
        nb_descs = static_cast<uint32_t>(track->par->ch_layout.nb_channels);
    }
    const int64_t pos = kr_mov_open_box(pb, "chan");
    nxio_wb32(pb, 0);
    nxio_wb32(pb, layout_tag);
    nxio_wb32(pb, bitmap);
    nxio_wb32(pb, nb_descs);
    for (uint32_t i = 0; i < nb_descs; i++) {
        nxio_wb32(pb, descs ? descs[i] : 0);
        nxio_wb32(pb, 0);
        nxio_wb32(pb, 0);
        nxio_wb32(pb, 0);
        nxio_wb32(pb, 0);
    }
    nx_free(labels);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// The result selects the field layout in write_sound_fields and decides whether needs_wave wraps
// wide PCM. In QuickTime mode version 2 is tested first, because the 16-bit rate of the older
// layouts cannot hold more than 65535. At a timescale of 48000 with channels known and no variable
// rate, 16-bit PCM gets 0 and 24-bit PCM gets 1.
int choose_version(const KRMovMuxTrack *track)
{
    const NXCodecParameters *par = track->par;
    const NXCodecID id = par->codec_id;
    if (track->mode == KR_MOV_MODE_MOV) {
        if (track->timescale > 65535 || !par->ch_layout.nb_channels)
            return 2;
        if (track->audio_vbr || is_wide_pcm(id) || id == NX_CODEC_ID_ADPCM_MS ||
            id == NX_CODEC_ID_ADPCM_IMA_WAV || id == NX_CODEC_ID_QDM2)
            return 1;
        return 0;
    }
    if (par->sample_rate > 65535 && (kr_mov_tag_is(track->tag, "ipcm") || kr_mov_tag_is(track->tag, "fpcm")))
        return 1;
    return 0;
}

// Gives a duration only if all packets share it: 1024, 1024, 1024 returns 1024, but a last packet
// of 512 makes it 0. A variable-rate track without entries also returns 0.
uint32_t v2_samples_per_packet(const KRMovMuxTrack *track)
{
    if (!track->audio_vbr)
        return 1;
    if (!track->entry_count)
        return 0;
    const int32_t first = kr_mov_sample_duration(track, 0);
    for (int i = 1; i < track->entry_count; i++) {
        if (kr_mov_sample_duration(track, i) != first)
            return 0;
    }
    return static_cast<uint32_t>(first);
}

// Continues right after the version words, so it needs the same version that was written there.
// Version 2 has its own layout and returns early; the others share the fields below, and QuickTime
// version 1 appends four more.
void write_sound_fields(NXIOContext *pb, const KRMovMuxTrack *track, int version)
{
    const NXCodecParameters *par = track->par;
    const NXCodecID id = par->codec_id;
    const bool mov = track->mode == KR_MOV_MODE_MOV;
    if (version == 2) {
        union {
            double d;
            uint64_t u;
        } rate;
        rate.d = par->sample_rate;
        // Constants fill the places where the older layouts keep channels, bits and rate; the real
        // values follow at full width.
        nxio_wb16(pb, 3);
        nxio_wb16(pb, 16);
        nxio_wb16(pb, 0xFFFE);
        nxio_wb16(pb, 0);
        nxio_wb32(pb, 0x00010000);
        nxio_wb32(pb, 72);
        nxio_wb64(pb, rate.u);
        nxio_wb32(pb, static_cast<uint32_t>(par->ch_layout.nb_channels));
        nxio_wb32(pb, 0x7F000000);
        nxio_wb32(pb, static_cast<uint32_t>(nx_bits_per_sample(id)));
        nxio_wb32(pb, static_cast<uint32_t>(lpcm_flags(id)));
        nxio_wb32(pb, static_cast<uint32_t>(track->sample_size));
        nxio_wb32(pb, v2_samples_per_packet(track));
        return;
    }

    int sample_rate = par->sample_rate;
    if (mov) {
        nxio_wb16(pb, static_cast<unsigned>(par->ch_layout.nb_channels));
        int bits = 16;
        if (id == NX_CODEC_ID_PCM_S8 || id == NX_CODEC_ID_PCM_U8)
            bits = 8;
        else if (id == NX_CODEC_ID_ADPCM_G726)
            bits = par->bits_per_coded_sample;
        nxio_wb16(pb, static_cast<unsigned>(bits));
        nxio_wb16(pb, track->audio_vbr ? 0xFFFE : 0);
    } else {
        nxio_wb16(pb, kr_mov_tag_is(track->tag, "iamf")
                          ? 0
                          : static_cast<unsigned>(par->ch_layout.nb_channels));
        const bool raw_bits = id == NX_CODEC_ID_FLAC || id == NX_CODEC_ID_ALAC;
        nxio_wb16(pb, raw_bits ? static_cast<unsigned>(par->bits_per_raw_sample) : 16);
        nxio_wb16(pb, 0);
        // Halves until the rate fits 16 bits: 192000 becomes 96000, then 48000. Only the local
        // copy changes, so the TrueHD branch still writes the full rate.
        while (sample_rate > 65535)
            sample_rate >>= 1;
    }
    nxio_wb16(pb, 0); // packet size
    if (kr_mov_tag_is(track->tag, "iamf")) {
        nxio_wb16(pb, 0);
        nxio_wb16(pb, 0);
    } else if (id == NX_CODEC_ID_OPUS) {
        // Opus decodes on a 48 kHz clock, so the input rate is not used.
        nxio_wb16(pb, 48000);
        nxio_wb16(pb, 0);
    } else if (id == NX_CODEC_ID_TRUEHD) {
        // A single 32-bit integer, where the other branches write a 16-bit whole part and a zero
        // fraction.
        nxio_wb32(pb, static_cast<uint32_t>(par->sample_rate));
    } else {
        nxio_wb16(pb, static_cast<unsigned>(sample_rate) & 0xFFFF);
        nxio_wb16(pb, 0);
    }
    if (mov && version == 1) {
        const int channels = par->ch_layout.nb_channels;
        nxio_wb32(pb, is_wide_pcm(id) ? 1 : static_cast<uint32_t>(par->frame_size));
        // With a sample_size of 6 and two channels this is 3, and the next field is 6. A zero
        // channel count gives 0 instead of a division by zero.
        nxio_wb32(pb, static_cast<uint32_t>(channels ? track->sample_size / channels : 0));
        nxio_wb32(pb, static_cast<uint32_t>(track->sample_size));
        nxio_wb32(pb, 2);
    }
}

// Wide PCM is wrapped in version 1 only, since version 2 carries byte order and sample type in its
// flags. The listed codecs are wrapped in any version.
bool needs_wave(const KRMovMuxTrack *track, int version)
{
    if (track->mode != KR_MOV_MODE_MOV)
        return false;
    switch (track->par->codec_id) {
    case NX_CODEC_ID_AAC:
    case NX_CODEC_ID_AC3:
    case NX_CODEC_ID_EAC3:
    case NX_CODEC_ID_AMR_NB:
    case NX_CODEC_ID_ALAC:
    case NX_CODEC_ID_ADPCM_MS:
    case NX_CODEC_ID_ADPCM_IMA_WAV:
    case NX_CODEC_ID_QDM2:
        return true;
    default:
        return is_wide_pcm(track->par->codec_id) && version == 1;
    }
}

// The IAMF configuration box: version 1 and the descriptor OBUs behind
// their size.
int write_iacb(NXFormatContext *s, NXIOContext *pb, const KRMovMuxTrack *track)
{
    NXIOContext *dyn = nullptr;
    int ret = nxio_open_dyn_buf(&dyn);
    if (ret < 0)
        return ret;
    // Built in memory first, because the size goes in front in a variable-length form that could
    // not be patched afterwards.
    if ((ret = kr_iamf_write_descriptors(track->iamf, dyn, s)) < 0) {
        krio_free_dyn_buf(&dyn);
        return ret;
    }
    uint8_t *data = nullptr;
    const int size = nxio_get_dyn_buf(dyn, &data);
    const int64_t pos = kr_mov_open_box(pb, "iacb");
    nxio_w8(pb, 1);
    krio_write_leb128(pb, static_cast<unsigned>(size));
    nxio_write(pb, data, size);
    krio_free_dyn_buf(&dyn);
    kr_mov_update_size(pb, pos);
    return 0;
}

// Serves the tracks that get no QuickTime wrapper. The tag is tested before the codec, so a track
// tagged mp4a gets an esds box whatever its codec. Some branches return a box size and others 0,
// so only the sign of the result has a meaning.
int write_codec_boxes(NXFormatContext *s, NXIOContext *pb, KRMovMuxTrack *track)
{
    const NXCodecParameters *par = track->par;
    const NXCodecID id = par->codec_id;
    if (kr_mov_tag_is(track->tag, "mp4a"))
        return kr_mov_write_esds(pb, track);
    if (kr_mov_tag_is(track->tag, "iamf"))
        return write_iacb(s, pb, track);
    switch (id) {
    case NX_CODEC_ID_AC3:
        return kr_mov_write_dac3(s, pb, track->eac3_info);
    case NX_CODEC_ID_EAC3:
        return kr_mov_write_dec3(s, pb, track->eac3_info);
    case NX_CODEC_ID_ALAC:
        nxio_write(pb, kr_mov_cur_extradata(track), kr_mov_cur_extradata_size(track));
        return 0;
    case NX_CODEC_ID_FLAC:
        return write_dfla(pb, track);
    case NX_CODEC_ID_OPUS:
        return write_dops(s, pb, track);
    case NX_CODEC_ID_TRUEHD:
        return write_dmlp(s, pb, track);
    case NX_CODEC_ID_WMAPRO: {
        const int64_t pos = kr_mov_open_box(pb, "wfex");
        const int ret = kr_put_wav_header(s, pb, track->par, KR_PUT_WAV_HEADER_FORCE_WAVEFORMATEX);
        if (ret < 0)
            return ret;
        return static_cast<int>(kr_mov_update_size(pb, pos));
    }
    case NX_CODEC_ID_AMR_NB:
        return write_amr_box(pb, track->mode == KR_MOV_MODE_MOV ? "samr" : "damr");
    default:
        break;
    }
    if (kr_mov_tag_is(track->tag, "ipcm") || kr_mov_tag_is(track->tag, "fpcm"))
        return write_pcm_boxes(s, pb, track);
    const int size = kr_mov_cur_extradata_size(track);
    // Fallback for codecs without a case above: the raw extradata, with 8 added for size and tag.
    if (size > 0) {
        nxio_wb32(pb, static_cast<uint32_t>(size + 8));
        kr_mov_put_tag(pb, "glbl");
        nxio_write(pb, kr_mov_cur_extradata(track), size);
    }
    return 0;
}

} // namespace

// The descriptors are nested, so outer lengths are worked out before inner parts are written. With
// five bytes per header, the decoder configuration has 13 fixed bytes and the whole has 3 + (5 +
// 13) + (5 + 1) = 27. Two bytes of extradata make ext 7 and the lengths 34 and 20.
int kr_mov_write_esds(NXIOContext *pb, const KRMovMuxTrack *track)
{
    const int extradata_size = kr_mov_cur_extradata_size(track);
    // Without extradata the 0x05 descriptor is left out, header included, so ext is then 0 and not
    // 5.
    const unsigned ext = extradata_size > 0 ? static_cast<unsigned>(extradata_size) + 5 : 0;
    const NXCodecParameters *par = track->par;
    const int64_t pos = kr_mov_open_box(pb, "esds");
    nxio_wb32(pb, 0);

    put_descr(pb, 0x03, 27 + ext);
    nxio_wb16(pb, static_cast<unsigned>(track->track_id));
    nxio_w8(pb, 0);

    put_descr(pb, 0x04, 13 + ext);
    nxio_w8(pb, object_type(par));
    // The type sits in the upper six bits over a set lowest bit: 0x11 is type 4, visual, and 0x15
    // is type 5, audio.
    int stream_type = 0x11;
    if (par->codec_id == NX_CODEC_ID_DVD_SUBTITLE)
        stream_type = 0xE1;
    else if (par->codec_type == NXMEDIA_TYPE_AUDIO)
        stream_type = 0x15;
    nxio_w8(pb, stream_type);
    const KRMovBitrates br = kr_mov_track_bitrates(track);
    nxio_wb24(pb, br.buffer_size);
    nxio_wb32(pb, br.max_bit_rate);
    nxio_wb32(pb, br.avg_bit_rate);

    if (extradata_size > 0) {
        put_descr(pb, 0x05, static_cast<unsigned>(extradata_size));
        nxio_write(pb, kr_mov_cur_extradata(track), extradata_size);
    }
    put_descr(pb, 0x06, 1);
    nxio_w8(pb, 0x02);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

int kr_mov_write_dac3(NXFormatContext *s, NXIOContext *pb, const KRMovEac3Info *info)
{
    if (!info || !info->ec3_done) {
        nx_log(s, NX_LOG_ERROR,
               "Cannot write moov atom before AC3 packets. Set the delay_moov flag to fix "
               "this.\n");
        return NXERROR(EINVAL);
    }
    if (info->bsid > 8) {
        nx_log(s, NX_LOG_ERROR,
               "RealAudio AC-3/DolbyNet with bsid %d is not defined by the ISOBMFF "
               "specification in ETSI TS 102 366!\n",
               info->bsid);
        return NXERROR(EINVAL);
    }
    // Must be tested before the cast below, where -1 would be packed as 31.
    if (info->ac3_bit_rate_code < 0) {
        nx_log(s, NX_LOG_ERROR, "No valid AC3 bit rate code for data rate of %d!\n",
               info->data_rate);
        return NXERROR(EINVAL);
    }
    BitPacker bits;
    // The fields total 2 + 5 + 3 + 3 + 1 + 5 + 5 = 24 bits, the three bytes written; the 8-byte
    // header makes 11.
    bits.put(2, info->fscod);
    bits.put(5, info->bsid);
    bits.put(3, info->bsmod);
    bits.put(3, info->acmod);
    bits.put(1, info->lfeon);
    bits.put(5, static_cast<unsigned>(info->ac3_bit_rate_code));
    bits.put(5, 0);
    nxio_wb32(pb, 11);
    kr_mov_put_tag(pb, "dac3");
    nxio_write(pb, bits.buf, 3);
    return 11;
}

int kr_mov_write_dec3(NXFormatContext *s, NXIOContext *pb, const KRMovEac3Info *info)
{
    if (!info) {
        nx_log(s, NX_LOG_ERROR, "Cannot write moov atom before EAC3 packets parsed.\n");
        return NXERROR(EINVAL);
    }
    BitPacker bits;
    bits.put(13, info->data_rate);
    bits.put(3, info->num_ind_sub);
    bits.put(2, info->fscod);
    bits.put(5, info->bsid);
    bits.put(1, 0);
    bits.put(1, 0); // asvc
    bits.put(3, info->bsmod);
    bits.put(3, info->acmod);
    bits.put(1, info->lfeon);
    bits.put(3, 0);
    bits.put(4, info->num_dep_sub);
    // The fields so far take 39 bits. One bit completes 5 bytes without dependent substreams; nine
    // bits of channel location make it 6.
    if (info->num_dep_sub)
        bits.put(9, info->chan_loc);
    else
        bits.put(1, 0);
    // Adds two bytes for a non-zero index, so the longest payload is 64 bits and fills BitPacker
    // completely.
    if (info->complexity_index) {
        bits.put(7, 0);
        bits.put(1, 1);
        bits.put(8, info->complexity_index);
    }
    const int payload = bits.bytes();
    nxio_wb32(pb, static_cast<uint32_t>(payload + 8));
    kr_mov_put_tag(pb, "dec3");
    nxio_write(pb, bits.buf, payload);
    return payload;
}

int kr_mov_write_audio_entry(NXFormatContext *s, NXIOContext *pb, KRMovMuxContext *mov,
                             KRMovMuxTrack *track)
{
    const NXCodecID id = track->par->codec_id;
    const int version = choose_version(track);
    // Only this local is renamed. The helpers go on reading track->tag, so codec boxes are still
    // chosen by the real format. Encryption takes precedence over lpcm.
    uint32_t tag = track->tag;
    if (mov->encryption_scheme_id)
        tag = KR_MOV_TAG('e', 'n', 'c', 'a');
    else if (track->mode == KR_MOV_MODE_MOV && version == 2 && lpcm_flags(id))
        tag = KR_MOV_TAG('l', 'p', 'c', 'm');

    const int64_t pos = kr_mov_open_sample_entry(pb, tag);
    nxio_wb16(pb, static_cast<unsigned>(version));
    nxio_wb16(pb, 0);
    nxio_wb32(pb, 0);
    write_sound_fields(pb, track, version);

    int ret = 0;
    if (needs_wave(track, version))
        ret = write_wave(s, pb, track);
    else
        ret = write_codec_boxes(s, pb, track);
    // The entry's size is still unpatched here, so after an error the bytes in pb do not form a
    // usable entry.
    if (ret < 0)
        return ret;

    if (track->mode == KR_MOV_MODE_MP4 && track->st) {
        ret = write_sa3d(s, pb, track);
        if (ret < 0)
            return ret;
    }
    if (track->mode == KR_MOV_MODE_MOV && !track->multichannel_as_mono) {
        ret = write_chan(s, pb, track);
        if (ret < 0)
            return ret;
    }
    if (mov->encryption_scheme_id)
        kr_cenc_write_sinf(track, pb, mov->encryption_kid);
    if (mov->write_btrt)
        kr_mov_write_btrt(pb, track);
    if (track->mode == KR_MOV_MODE_MP4)
        track->entry_version = version;
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Codec configuration boxes of MOV/MP4 sample entries: decoder
// configuration records, audio specific boxes (esds, dac3, dec3, ddts,
// dOps, dfLa, pcmC, enda, dmlp, srat), QuickTime wave and vendor boxes
// whose payload becomes extradata.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxcodec/ac3_parser.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/codec_tags.h"
#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxformat/isom.h"
#include "libnxformat/mov_sample_entry.h"
#include "libnxformat/riff.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/utils.h"

namespace {

// Largest configuration payload taken into extradata.
constexpr int64_t max_config_size = 1 << 30;

// The karaoke audio service type.
constexpr int32_t service_type_karaoke = 8;

// TrueHD channel assignment bits.
constexpr uint64_t truehd_layouts[13] = {
    NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT,
    NX_CH_FRONT_CENTER,
    NX_CH_LOW_FREQUENCY,
    NX_CH_SIDE_LEFT | NX_CH_SIDE_RIGHT,
    NX_CH_TOP_FRONT_LEFT | NX_CH_TOP_FRONT_RIGHT,
    NX_CH_FRONT_LEFT_OF_CENTER | NX_CH_FRONT_RIGHT_OF_CENTER,
    NX_CH_BACK_LEFT | NX_CH_BACK_RIGHT,
    NX_CH_BACK_CENTER,
    NX_CH_TOP_CENTER,
    NX_CH_SURROUND_DIRECT_LEFT | NX_CH_SURROUND_DIRECT_RIGHT,
    NX_CH_WIDE_LEFT | NX_CH_WIDE_RIGHT,
    NX_CH_TOP_FRONT_CENTER,
    NX_CH_LOW_FREQUENCY_2,
};

// Replaces the stream's channel layout with the one described by mask. An empty mask leaves the
// layout as it was, so a box without usable layout bits keeps what earlier parsing had set.
void set_layout_mask(NXCodecParameters *par, uint64_t mask)
{
    if (!mask)
        return;
    // The old layout is uninitialised first, so that the new one is not written over a live value.
    nx_channel_layout_uninit(&par->ch_layout);
    nx_channel_layout_from_mask(&par->ch_layout, mask);
}

// Big-endian PCM codecs to their little-endian twins.
NXCodecID pcm_little_endian(NXCodecID id)
{
    // An id outside the five cases comes back unchanged, including ids that are already
    // little-endian, so applying this twice gives the same result as applying it once.
    switch (id) {
    case NX_CODEC_ID_PCM_S16BE: return NX_CODEC_ID_PCM_S16LE;
    case NX_CODEC_ID_PCM_S24BE: return NX_CODEC_ID_PCM_S24LE;
    case NX_CODEC_ID_PCM_S32BE: return NX_CODEC_ID_PCM_S32LE;
    case NX_CODEC_ID_PCM_F32BE: return NX_CODEC_ID_PCM_F32LE;
    case NX_CODEC_ID_PCM_F64BE: return NX_CODEC_ID_PCM_F64LE;
    default: return id;
    }
}

// The AC-3 and E-AC-3 specific boxes: the layout of the audio coding mode
// (plus LFE) and the service type, where 7 on more than one channel means
// karaoke.
int set_ac3_config(KRMovContext *c, unsigned acmod, bool lfe, int32_t service)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    NXCodecParameters *par = st->codecpar;
    // The side data entry is allocated before the layout is touched, so a failed allocation leaves
    // the layout as it was.
    NXPacketSideData *sd =
        nx_side_data_array_new(&par->coded_side_data, &par->nb_coded_side_data,
                               NX_PKT_DATA_AUDIO_SERVICE_TYPE, sizeof(int32_t));
    if (!sd)
        return NXERROR(ENOMEM);
    // Both callers mask acmod to three bits, which keeps the table index within 0 to 7. The layout
    // has to be set before the karaoke test, because that test counts its channels, LFE included.
    set_layout_mask(par, kr_ac3_channel_layout_tab[acmod] | (lfe ? NX_CH_LOW_FREQUENCY : 0));
    if (service == 7 && par->ch_layout.nb_channels > 1)
        service = service_type_karaoke;
    memcpy(sd->data, &service, sizeof(service));
    return 0;
}

// Grows the extradata to hold size bytes plus padding; the new bytes are
// zeroed.
int grow_extradata(NXCodecParameters *par, int size)
{
    // size must not be below the current size, since the difference is the length cleared further
    // down. Without a buffer the old size counts as 0, whatever extradata_size holds.
    const int old = par->extradata ? par->extradata_size : 0;
    int ret = nx_reallocp(&par->extradata, static_cast<size_t>(size) + NX_INPUT_BUFFER_PADDING_SIZE);
    // The recorded size drops to 0 on failure, so that no reader relies on a length the buffer may
    // no longer have.
    if (ret < 0) {
        par->extradata_size = 0;
        return ret;
    }
    // Growing from 10 to 34 bytes clears 24 bytes plus the padding, starting at offset 10, where
    // the previous padding lay.
    memset(par->extradata + old, 0, static_cast<size_t>(size - old) + NX_INPUT_BUFFER_PADDING_SIZE);
    par->extradata_size = size;
    return 0;
}

// Offers the box to two codecs. kr_mov_read_extradata returns 0 both after appending and on a
// codec mismatch, so the second call runs in either case. The ids differ and reading does not
// change codec_id, so at most one call appends. An error from the first call ends the attempt.
int read_extradata_pair(KRMovContext *c, NXIOContext *pb, KRMovBox atom, NXCodecID first,
                        NXCodecID second)
{
    int ret = kr_mov_read_extradata(c, pb, atom, first);
    if (!ret)
        ret = kr_mov_read_extradata(c, pb, atom, second);
    return ret;
}

} // namespace

// Tells whether n more bytes lie between the read position and the end of the input. An input of
// unknown size answers true, so callers must still cope with a short read. With 1000 bytes in
// total and the position at 960, n = 40 passes and n = 41 fails.
bool kr_mov_input_holds(NXIOContext *pb, int64_t n)
{
    const int64_t total = nxio_size(pb);
    if (total < 0)
        return true;
    return n <= total - nxio_tell(pb);
}

// Takes the next size bytes as the extradata of par. The size is checked before reading: it must
// not be negative, must leave room for the padding within an int, and must fit the input, so a box
// that claims more than is there fails early. Positive results are reduced to 0, the success value
// of the box readers.
int kr_mov_read_payload_extradata(KRMovContext *c, NXIOContext *pb, NXCodecParameters *par,
                                  int64_t size)
{
    if (size < 0 || size > INT_MAX - NX_INPUT_BUFFER_PADDING_SIZE || !kr_mov_input_holds(pb, size))
        return NXERROR_INVALIDDATA;
    const int ret = kr_read_extradata(c->fc, par, pb, static_cast<int>(size));
    return ret < 0 ? ret : 0;
}

NXStream *kr_mov_get_current_stream(KRMovContext *c)
{
    // Properties of image items act on the stream of the item being read.
    if (c->cur_item_id != -1) {
        // An item that is not found, or has no stream yet, gives null. There is no fallback to the
        // last stream, which need not belong to the item.
        const KRHEIFItem *item = kr_mov_get_heif_item(c, c->cur_item_id);
        return item ? item->stream : nullptr;
    }
    return kr_mov_last_stream(c, nullptr);
}

// Writes the box into buf as an 8-byte header followed by its payload. The caller must provide
// atom.size + 8 writable bytes and a size that fits an int. The result is the count of payload
// bytes without the header, or a negative error; a short read only warns. kr_mov_read_extradata
// and kr_mov_read_aclr both act on that count.
int kr_mov_read_atom_into_extradata(KRMovContext *c, NXIOContext *pb, KRMovBox atom,
                                    NXCodecParameters *par, uint8_t *buf)
{
    (void)par;
    // A box size includes its own header, so a 16-byte payload is stored with size 24. Types are
    // held in little-endian form, and writing them the same way restores the byte order of the
    // file.
    NX_WB32(buf, static_cast<uint32_t>(atom.size + 8));
    NX_WL32(buf + 4, atom.type);
    const int ret = nxio_read(pb, buf + 8, static_cast<int>(atom.size));
    if (ret < 0)
        return ret;
    if (ret < atom.size)
        nx_log(c->fc, NX_LOG_WARNING, "truncated extradata\n");
    return ret;
}

// Appends the box, header included, to the extradata of the last stream if its codec is codec_id;
// any other codec returns 0 without reading. Earlier extradata is kept, so several boxes line up
// one after another.
int kr_mov_read_extradata(KRMovContext *c, NXIOContext *pb, KRMovBox atom, NXCodecID codec_id)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st || st->codecpar->codec_id != codec_id)
        return 0;
    NXCodecParameters *par = st->codecpar;

    const int old = par->extradata ? par->extradata_size : 0;
    // Old data, header, payload and padding must fit an int together, because extradata sizes are
    // stored as int.
    if (atom.size < 0 || old + atom.size + 8 + NX_INPUT_BUFFER_PADDING_SIZE > INT_MAX)
        return NXERROR_INVALIDDATA;
    // A box running past the end of the input is read as far as it goes,
    // without reserving room for bytes that cannot come.
    int64_t avail = atom.size;
    // The total size is known here, since kr_mov_input_holds answers false only then. A box of 500
    // bytes with 120 left gives avail = 120; a position beyond the end gives 0.
    if (!kr_mov_input_holds(pb, atom.size))
        avail = std::max<int64_t>(0, nxio_size(pb) - nxio_tell(pb));

    int ret = grow_extradata(par, static_cast<int>(old + 8 + avail));
    if (ret < 0)
        return ret;
    uint8_t *dst = par->extradata + old;
    ret = kr_mov_read_atom_into_extradata(c, pb, KRMovBox{atom.type, avail}, par, dst);
    // The helper wrote a header based on avail. This puts back the size stated in the file, which
    // differs when the box is cut short.
    NX_WB32(dst, static_cast<uint32_t>(atom.size + 8));
    if (ret < 0) {
        // After a failed read only the 8 header bytes count as extradata.
        par->extradata_size = old + 8;
    } else {
        // The helper warns by itself when it gets fewer than avail bytes. This covers the other
        // case, where all of avail arrived but the box was longer, so a truncated box is reported
        // once.
        if (avail < atom.size && ret == avail)
            nx_log(c->fc, NX_LOG_WARNING, "truncated extradata\n");
        par->extradata_size = old + 8 + ret;
    }
    // The final size can be smaller than the size grown to, so the padding is cleared again
    // directly behind the bytes that count.
    memset(par->extradata + par->extradata_size, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    return ret < 0 ? ret : 0;
}

// Steps through the MPEG-4 descriptors of the box: first the ES descriptor, then the decoder
// configuration descriptor, whose reader fills in the stream. Any other tag in second place ends
// the box without an error.
int kr_mov_read_esds(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    (void)atom;
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    int tag_id;
    nxio_rb32(pb); // version and flags
    kr_mp4_read_descr(c->fc, pb, &tag_id);
    // If the first tag is not an ES descriptor, two bytes are consumed instead. Either way the
    // next thing read is the second descriptor.
    if (tag_id == KR_MP4_ES_DESCR_TAG)
        kr_mp4_read_es_descr(pb, nullptr);
    else
        nxio_rb16(pb); // ES id
    kr_mp4_read_descr(c->fc, pb, &tag_id);
    if (tag_id == KR_MP4_DEC_CONFIG_DESCR_TAG)
        return kr_mp4_read_dec_config_descr(c->fc, st, pb);
    return 0;
}

int kr_mov_read_dac3(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    (void)atom;
    if (!kr_mov_last_stream(c, nullptr))
        return 0;
    const uint32_t info = nxio_rb24(pb);
    // Bits 14 to 16 hold the service type, 11 to 13 the coding mode and bit 10 the LFE flag. For
    // info = 0x103C00 this gives service 0, coding mode 7 and LFE on, which is a 5.1 layout.
    return set_ac3_config(c, (info >> 11) & 0x7, info >> 10 & 1, (info >> 14) & 0x7);
}

int kr_mov_read_dec3(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    (void)atom;
    if (!kr_mov_last_stream(c, nullptr))
        return 0;
    nxio_rb16(pb); // data rate and number of independent streams
    // The coding mode sits in bits 9 to 11 and the LFE flag in bit 8. Only this first 24-bit group
    // is read, so further substreams do not add channels to the layout.
    const uint32_t info = nxio_rb24(pb);
    return set_ac3_config(c, (info >> 9) & 0x7, info >> 8 & 1, (info >> 12) & 0x1F);
}

// Reads the first 20 bytes of the DTS box and picks fields at fixed offsets: sample rate at 0, bit
// rate at 8, sample depth at 12, frame duration in the top two bits of byte 13 and the channel
// layout at 17.
int kr_mov_read_ddts(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    (void)atom;
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    NXCodecParameters *par = st->codecpar;

    uint8_t buf[20];
    int ret = krio_read_size(pb, buf, sizeof(buf));
    if (ret < 0)
        return ret;

    const int sample_rate = static_cast<int>(NX_RB32(buf));
    // A rate with its top bit set becomes negative as an int and is refused together with zero,
    // before any stream field has changed.
    if (sample_rate <= 0) {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid sample rate %d\n", sample_rate);
        return NXERROR_INVALIDDATA;
    }
    par->sample_rate = sample_rate;
    par->bit_rate = NX_RB32(buf + 8);
    par->bits_per_coded_sample = buf[12];
    // The two-bit code doubles the frame length at each step: 0 to 3 give 512, 1024, 2048 and 4096
    // samples. A byte of 0x40 has code 1 and so gives 1024.
    par->frame_size = 512 << (buf[13] >> 6);

    // Only the four lowest bits are mapped. 0x000F yields centre, front pair, side pair and LFE,
    // six channels in all. A code above 0xFF is warned about, yet its low bits still apply; with
    // none of the four set, the layout stays unchanged.
    const unsigned layout_code = NX_RB16(buf + 17);
    if (layout_code > 0xFF)
        nx_log(c->fc, NX_LOG_WARNING, "Unsupported DTS audio channel layout\n");
    uint64_t mask = 0;
    if (layout_code & 0x1)
        mask |= NX_CH_FRONT_CENTER;
    if (layout_code & 0x2)
        mask |= NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT;
    if (layout_code & 0x4)
        mask |= NX_CH_SIDE_LEFT | NX_CH_SIDE_RIGHT;
    if (layout_code & 0x8)
        mask |= NX_CH_LOW_FREQUENCY;
    set_layout_mask(par, mask);
    return 0;
}

// Stores the payload as the extradata of the current stream, which is the stream of an image item
// while one is being read. Two cases deviate: a wrapped field-order box is parsed as a child, and
// a stream that already has a configuration keeps it.
int kr_mov_read_glbl(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_get_current_stream(c);
    if (!st)
        return 0;
    if (atom.size > max_config_size)
        return NXERROR_INVALIDDATA;

    // Here the record follows four bytes of version and flags. The size shrinks with the skip, so
    // that only the record itself is stored.
    if (atom.type == kr_mov_tag("vvcC")) {
        nxio_skip(pb, 4); // version and flags
        atom.size -= 4;
        if (atom.size < 0)
            return NXERROR_INVALIDDATA;
    }
    // Ten bytes are an 8-byte header plus the two bytes of a field-order payload. The header is
    // only peeked at; the seek back lets either path start at the beginning of the payload.
    if (atom.size >= 10) {
        // A field-order box may come wrapped in a glbl box of its own size.
        const uint32_t size = nxio_rb32(pb);
        const uint32_t type = nxio_rl32(pb);
        if (nxio_feof(pb))
            return NXERROR_INVALIDDATA;
        nxio_seek(pb, -8, SEEK_CUR);
        // The inner size must equal the outer payload exactly, so configuration data that merely
        // holds the same four letters is not taken for a box.
        if (type == kr_mov_tag("fiel") && size == atom.size)
            return kr_mov_read_default(c, pb, atom);
    }
    NXCodecParameters *par = st->codecpar;
    // The first configuration wins. Extradata of at most one byte does not count as one and is
    // replaced.
    if (par->extradata && par->extradata_size > 1) {
        nx_log(c->fc, NX_LOG_WARNING, "ignoring multiple glbl\n");
        return 0;
    }
    int ret = kr_mov_read_payload_extradata(c, pb, par, atom.size);
    if (ret < 0)
        return ret;
    // A dvh1 entry that carries an hvcC record has an HEVC base, so the codec id is set from the
    // record rather than left to the tag.
    if (atom.type == kr_mov_tag("hvcC") && par->codec_tag == kr_mov_tag("dvh1"))
        par->codec_id = NX_CODEC_ID_HEVC;
    return 0;
}

// Merges the layered HEVC record into the hvcC record already held as extradata. Without earlier
// extradata it does nothing, so hvcC has to be read before this box.
int kr_mov_read_lhvc(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    NXCodecParameters *par = st->codecpar;
    if (!par->extradata || !par->extradata_size)
        return 0;
    // 23 bytes are the hvcC header up to and including the array count at byte 22; 6 bytes are the
    // header of this box, ending in its own count.
    if (par->extradata_size < 23 || atom.size < 6 ||
        atom.size > INT_MAX - NX_INPUT_BUFFER_PADDING_SIZE)
        return NXERROR_INVALIDDATA;

    const int size = static_cast<int>(atom.size);
    // Truncation is not an error here: the base record stays untouched and the stream can go on
    // without the extra layers.
    if (!kr_mov_input_holds(pb, size)) {
        nx_log(c->fc, NX_LOG_WARNING, "lhvC atom truncated\n");
        return 0;
    }
    // The box goes into a buffer of its own first, so a short read cannot leave the existing
    // record half extended.
    uint8_t *buf = static_cast<uint8_t *>(nx_mallocz(static_cast<size_t>(size) + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!buf)
        return NXERROR(ENOMEM);
    if (nxio_read(pb, buf, size) != size) {
        nx_free(buf);
        nx_log(c->fc, NX_LOG_WARNING, "lhvC atom truncated\n");
        return 0;
    }
    if (size < 14 || static_cast<int64_t>(par->extradata_size) + size + 58 > INT_MAX) {
        nx_free(buf);
        return NXERROR_INVALIDDATA;
    }

    // The parameter-set arrays follow 6 bytes of header; they extend the
    // arrays of the hvcC record, whose count sits at byte 22.
    const int old = par->extradata_size;
    // With 100 bytes of extradata and a 50-byte box the record grows to 144 bytes, and the 44
    // bytes behind the header are copied to offset 100.
    int ret = grow_extradata(par, old + size - 6);
    if (ret < 0) {
        nx_free(buf);
        return ret;
    }
    memcpy(par->extradata + old, buf + 6, static_cast<size_t>(size - 6));
    // Both counts must be added, or a parser would stop before the appended arrays. 3 arrays here
    // and 2 in the box make 5.
    par->extradata[22] = static_cast<uint8_t>(par->extradata[22] + buf[5]);
    nx_free(buf);
    st->disposition |= NX_DISPOSITION_MULTILAYER;
    return 0;
}

// Handles the payload according to the codec: some codecs take it whole as extradata, bare ALAC
// data is wrapped into a box, and otherwise it is parsed as a list of child boxes.
int kr_mov_read_wave(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    NXCodecParameters *par = st->codecpar;
    if (atom.size > max_config_size)
        return NXERROR_INVALIDDATA;

    if (par->codec_id == NX_CODEC_ID_QDM2 || par->codec_id == NX_CODEC_ID_QDMC ||
        par->codec_id == NX_CODEC_ID_SPEEX) {
        return kr_mov_read_payload_extradata(c, pb, par, atom.size);
    }
    // Eight bytes or fewer can hold no more than an empty box header, so there is nothing to
    // parse.
    if (atom.size <= 8) {
        nxio_skip(pb, atom.size);
        return 0;
    }
    if (par->codec_id == NX_CODEC_ID_ALAC && atom.size >= 24) {
        // The first 8 bytes may have to be read again as a box header, which must also work on
        // input that cannot seek.
        int ret = krio_ensure_seekback(pb, 8);
        if (ret < 0)
            return ret;
        const uint64_t v = nxio_rb64(pb);
        atom.size -= 8;
        // Seen as a box header, the upper half of v is a size and the lower half a type. A frma
        // type with a size that fits shows that ordinary child boxes follow, so the reader steps
        // back and restores the size.
        const uint64_t inner_size = v >> 32;
        if ((v & 0xFFFFFFFF) == NXMKBETAG('f', 'r', 'm', 'a') && inner_size >= 8 &&
            inner_size <= static_cast<uint64_t>(atom.size)) {
            nxio_skip(pb, -8);
            atom.size += 8;
        } else if (!par->extradata_size) {
            // The bare ALAC configuration: wrap it as a 36-byte alac box.
            ret = kr_alloc_extradata(par, 36);
            if (ret < 0)
                return ret;
            // The 36 bytes are 4 of size, 4 of type, 4 of version and flags, the 8 already read
            // into v, and 16 still to come.
            NX_WB32(par->extradata, 36);
            memcpy(par->extradata + 4, "alac", 4);
            NX_WB32(par->extradata + 8, 0);
            NX_WB64(par->extradata + 12, v);
            ret = krio_read_size(pb, par->extradata + 20, 16);
            if (ret < 0)
                return ret;
            // atom.size has already lost the 8 bytes of v, so a 24-byte payload leaves nothing to
            // skip.
            nxio_skip(pb, atom.size - 16);
            return 0;
        }
    }
    return kr_mov_read_default(c, pb, atom);
}

// Lets the WAV header parser fill the stream parameters from the payload. The size must fit the
// int that parser takes, and its failure is logged and passed on to the caller.
int kr_mov_read_wfex(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    if (atom.size > INT_MAX)
        return NXERROR_INVALIDDATA;
    const int ret = kr_get_wav_header(c->fc, pb, st->codecpar, static_cast<int>(atom.size), 0);
    if (ret < 0)
        nx_log(c->fc, NX_LOG_WARNING, "get_wav_header failed\n");
    return ret < 0 ? ret : 0;
}

// Turns the Opus box into an Ogg identification header kept as extradata, then takes the initial
// padding from it.
int kr_mov_read_dops(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    NXCodecParameters *par = st->codecpar;
    // Existing extradata is refused rather than replaced. 11 bytes are the version plus ten bytes
    // of fixed fields, all of which are accessed below.
    if (par->extradata || atom.size < 11 || atom.size > max_config_size)
        return NXERROR_INVALIDDATA;

    const int version = nxio_r8(pb);
    if (version) {
        nx_log(c->fc, NX_LOG_ERROR, "unsupported OpusSpecificBox version\n");
        return NXERROR_INVALIDDATA;
    }

    // The identification header of the Ogg encapsulation: its magic and
    // version, then the box fields with the multi-byte ones little-endian.
    if (!kr_mov_input_holds(pb, atom.size - 1))
        return NXERROR_INVALIDDATA;
    // The version byte is part of both forms, so only the 8 bytes of magic are added. An 11-byte
    // box gives 19 bytes: 8 of magic, 1 of version and 10 of fields.
    const int size = static_cast<int>(atom.size) + 8;
    int ret = kr_alloc_extradata(par, size);
    if (ret < 0)
        return ret;
    uint8_t *p = par->extradata;
    memcpy(p, "OpusHead", 8);
    p[8] = 1;
    ret = krio_read_size(pb, p + 9, size - 9);
    if (ret < 0) {
        // The buffer already holds the magic, so it is dropped rather than left behind as a
        // half-filled header.
        nx_freep(&par->extradata);
        par->extradata_size = 0;
        return ret;
    }
    // Some writers put the fields in the box little-endian, as the Ogg
    // header has them: an input rate of gigahertz read big-endian that
    // reads as an audio rate little-endian tells them, and they are kept.
    constexpr uint32_t max_input_rate = 768000;
    // A rate of 48000 written little-endian is 80 BB 00 00, which reads as 2159738880 big-endian
    // and as 48000 little-endian, so the test holds. A rate of 0 fails the first comparison and
    // takes the big-endian path.
    const bool little_endian = NX_RB32(p + 12) > max_input_rate && NX_RL32(p + 12) > 0 &&
                               NX_RL32(p + 12) <= max_input_rate;
    if (little_endian) {
        nx_log(c->fc, NX_LOG_VERBOSE,
               "OpusSpecificBox written little-endian (input rate %u Hz); read as such\n",
               static_cast<unsigned>(NX_RL32(p + 12)));
    } else {
        NX_WL16(p + 10, NX_RB16(p + 10));
        NX_WL32(p + 12, NX_RB32(p + 12)); // input sample rate
        NX_WL16(p + 16, NX_RB16(p + 16)); // output gain
    }
    // From here on the fields are little-endian on both paths, which is why this must come after
    // the conversion.
    const unsigned pre_skip = NX_RL16(p + 10);

    par->initial_padding = static_cast<int>(pre_skip);
    par->seek_preroll = 3840; // 80 ms at 48 kHz
    return 0;
}

// Keeps the 34 bytes of STREAMINFO as extradata, without the metadata block header in front of
// them.
int kr_mov_read_dfla(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    // The smallest box is 4 bytes of version and flags, 4 of block header and 34 of STREAMINFO, 42
    // in all.
    if (atom.size < 42 || atom.size > max_config_size)
        return NXERROR_INVALIDDATA;
    if (nxio_r8(pb) != 0) // version
        return NXERROR_INVALIDDATA;
    nxio_rb24(pb); // flags

    uint8_t header[4];
    int ret = krio_read_size(pb, header, sizeof(header));
    if (ret < 0) {
        nx_log(c->fc, NX_LOG_ERROR, "failed to read FLAC metadata block header\n");
        return ret;
    }
    // The top bit of the first byte marks the last block, the other seven bits are the block type,
    // and three bytes of length follow.
    const bool last = header[0] & 0x80;
    const int type = header[0] & 0x7F;
    const unsigned size = NX_RB24(header + 1);
    if (type != 0 || size != 34) {
        nx_log(c->fc, NX_LOG_ERROR, "STREAMINFO must be first FLACMetadataBlock\n");
        return NXERROR_INVALIDDATA;
    }
    ret = kr_read_extradata(c->fc, st->codecpar, pb, 34);
    if (ret < 0)
        return ret;
    if (!last)
        nx_log(c->fc, NX_LOG_WARNING, "non-STREAMINFO FLACMetadataBlock(s) ignored\n");
    return 0;
}

// Chooses the PCM codec from the sample entry format and the sample size in the box. The
// big-endian id is picked first and then switched if the flags ask for little-endian.
int kr_mov_read_pcmc(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    if (atom.size < 6) {
        nx_log(c->fc, NX_LOG_ERROR, "Empty pcmC box\n");
        return NXERROR_INVALIDDATA;
    }
    const int version = nxio_r8(pb);
    const unsigned flags = nxio_rb24(pb);
    if (version != 0 || flags != 0) {
        nx_log(c->fc, NX_LOG_ERROR, "Unsupported 'pcmC' box with version %d, flags: %x",
               version, flags);
        return NXERROR_INVALIDDATA;
    }
    const int format_flags = nxio_r8(pb);
    const int sample_size = nxio_r8(pb);

    KRMovTrack *sc;
    NXStream *st = kr_mov_last_stream(c, &sc);
    if (!st)
        return NXERROR_INVALIDDATA;
    NXCodecParameters *par = st->codecpar;

    char fourcc[NX_FOURCC_MAX_STRING_SIZE];
    // fpcm allows 32 and 64 bits, ipcm 16, 24 and 32. Any other size shares one error exit, and
    // the codec id is not changed then.
    if (sc->format == kr_mov_tag("fpcm")) {
        if (sample_size == 32)
            par->codec_id = NX_CODEC_ID_PCM_F32BE;
        else if (sample_size == 64)
            par->codec_id = NX_CODEC_ID_PCM_F64BE;
        else
            goto invalid_size;
    } else if (sc->format == kr_mov_tag("ipcm")) {
        if (sample_size == 16)
            par->codec_id = NX_CODEC_ID_PCM_S16BE;
        else if (sample_size == 24)
            par->codec_id = NX_CODEC_ID_PCM_S24BE;
        else if (sample_size == 32)
            par->codec_id = NX_CODEC_ID_PCM_S32BE;
        else
            goto invalid_size;
    } else {
        nx_log(c->fc, NX_LOG_ERROR, "'pcmC' with invalid sample entry '%s'\n",
               nx_fourcc_make_string(fourcc, sc->format));
        return NXERROR_INVALIDDATA;
    }

    // Bit 0 selects little-endian samples. An ipcm entry with 24 bits and this bit set ends as
    // PCM_S24LE with 24 bits per coded sample.
    if (format_flags & 1)
        par->codec_id = pcm_little_endian(par->codec_id);
    par->bits_per_coded_sample = nx_bits_per_sample(par->codec_id);
    return 0;

invalid_size:
    nx_log(c->fc, NX_LOG_ERROR, "invalid pcm_sample_size %d for %s\n", sample_size,
           nx_fourcc_make_string(fourcc, sc->format));
    return NXERROR_INVALIDDATA;
}

// Switches a big-endian PCM codec to little-endian when the low byte of the value is 1. Other
// values change nothing, so the codec must already have been set from the sample entry.
int kr_mov_read_enda(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    (void)atom;
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    const int little_endian = static_cast<int>(nxio_rb16(pb) & 0xFF);
    nx_log(c->fc, NX_LOG_TRACE, "enda %d\n", little_endian);
    if (little_endian == 1)
        st->codecpar->codec_id = pcm_little_endian(st->codecpar->codec_id);
    return 0;
}

int kr_mov_read_dmlp(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    if (atom.size < 10)
        return NXERROR_INVALIDDATA;
    NXCodecParameters *par = st->codecpar;

    const uint32_t format_info = nxio_rb32(pb);
    // Bit 3 selects the 44100 family and the low three bits are a shift. Rate bits 9 give 88200 Hz
    // and 80 samples per frame; 15 means no rate and yields 0.
    const unsigned ratebits = format_info >> 28;
    par->frame_size = 40 << (ratebits & 7);
    par->sample_rate = ratebits == 15 ? 0 : ((ratebits & 8 ? 44100 : 48000) << (ratebits & 7));

    // The 13-bit channel assignment takes precedence, and the 5-bit one is used only when that is
    // zero. Both share the bit order of truehd_layouts: an assignment of 0x0F gives the front
    // pair, centre, LFE and side pair.
    unsigned assignment = format_info & 0x1FFF;
    if (!assignment)
        assignment = (format_info >> 15) & 0x1F;
    uint64_t mask = 0;
    for (unsigned i = 0; i < 13; i++)
        if (assignment >> i & 1)
            mask |= truehd_layouts[i];
    set_layout_mask(par, mask);
    return 0;
}

// Keeps what follows the 40-byte header as extradata. A box of 40 bytes or less has nothing behind
// the header and is ignored; one of 52 bytes leaves 12.
int kr_mov_read_strf(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    if (atom.size <= 40)
        return 0;
    if (atom.size > max_config_size)
        return NXERROR_INVALIDDATA;
    nxio_skip(pb, 40);
    return kr_mov_read_payload_extradata(c, pb, st->codecpar, atom.size - 40);
}

int kr_mov_read_dvc1(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    if (atom.size < 7 || atom.size >= (1 << 28))
        return NXERROR_INVALIDDATA;
    const int profile_level = nxio_r8(pb);
    // Only a high nibble of 0xC is handled; other profiles leave the extradata alone and are not
    // an error.
    if ((profile_level & 0xF0) != 0xC0)
        return 0;
    // With the byte already read this makes 7 bytes of header, the amount taken off the size
    // passed on.
    nxio_skip(pb, 6);
    return kr_mov_read_payload_extradata(c, pb, st->codecpar, atom.size - 7);
}

// Keeps the complete box, header included, for JPEG 2000 streams. The four readers after this one
// do the same, each for a single codec.
int kr_mov_read_jp2h(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    return kr_mov_read_extradata(c, pb, atom, NX_CODEC_ID_JPEG2000);
}

int kr_mov_read_avss(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    return kr_mov_read_extradata(c, pb, atom, NX_CODEC_ID_CAVS);
}

int kr_mov_read_smi(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    return kr_mov_read_extradata(c, pb, atom, NX_CODEC_ID_SVQ3);
}

int kr_mov_read_dpxe(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    return kr_mov_read_extradata(c, pb, atom, NX_CODEC_ID_R10K);
}

int kr_mov_read_alac(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    return kr_mov_read_extradata(c, pb, atom, NX_CODEC_ID_ALAC);
}

int kr_mov_read_cin8e(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    const int ret = kr_mov_read_extradata(c, pb, atom, NX_CODEC_ID_TARGA_Y216);
    if (ret)
        return ret;
    NXStream *st = kr_mov_last_stream(c, nullptr);
    // The offsets count from the start of the extradata. For a box stored first, the 8-byte header
    // comes before its payload, so 36 and 38 are payload bytes 28 and 30.
    if (st && st->codecpar->extradata && st->codecpar->extradata_size >= 40) {
        st->codecpar->height = NX_RB16(st->codecpar->extradata + 36);
        st->codecpar->width = NX_RB16(st->codecpar->extradata + 38);
    }
    return 0;
}

int kr_mov_read_aprg(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    return read_extradata_pair(c, pb, atom, NX_CODEC_ID_AVUI, NX_CODEC_ID_DNXHD);
}

// Treats the box by sample entry tag: for AVC-Intra it may correct the width, for three other tags
// it is only read past, and otherwise it is kept as extradata for AVUI or DNxHD.
int kr_mov_read_ares(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    NXCodecParameters *par = st->codecpar;

    // The id takes up bytes 10 and 11 of the payload, hence the minimum of 12.
    if (par->codec_tag == kr_mov_tag("AVin") && par->codec_id == NX_CODEC_ID_H264 && atom.size >= 12) {
        nxio_skip(pb, 10);
        const unsigned cid = nxio_rb16(pb);
        // Compression ids of the 1440-wide AVC-Intra 50 formats.
        if (cid == 0xD4D || cid == 0xD4E)
            par->width = 1440;
        return 0;
    }
    if ((par->codec_tag == kr_mov_tag("AVd1") || par->codec_tag == kr_mov_tag("AVj2") ||
         par->codec_tag == kr_mov_tag("AVdn")) &&
        atom.size >= 24) {
        // The display aspect ratio stated here has no consumer in this
        // build; read past it.
        nxio_skip(pb, 12);
        nxio_rb32(pb);
        nxio_rb32(pb);
        return 0;
    }
    return read_extradata_pair(c, pb, atom, NX_CODEC_ID_AVUI, NX_CODEC_ID_DNXHD);
}

// Appends the box to the extradata and reads the colour range from it. H.264 streams are left out,
// so their extradata is not mixed with this box.
int kr_mov_read_aclr(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    NXCodecParameters *par = st->codecpar;
    if (par->codec_id == NX_CODEC_ID_H264)
        return 0;
    if (atom.size != 16) {
        nx_log(c->fc, NX_LOG_WARNING, "aclr not decoded - unexpected size %ld\n",
               static_cast<long>(atom.size));
        return 0;
    }

    // 24 bytes are the 8-byte header and the 16-byte payload, checked above to be exactly that
    // long.
    const int old = par->extradata ? par->extradata_size : 0;
    if (old > INT_MAX - 24 - NX_INPUT_BUFFER_PADDING_SIZE) {
        nx_log(c->fc, NX_LOG_ERROR, "aclr not decoded - unable to add atom to extradata\n");
        return NXERROR_INVALIDDATA;
    }
    int ret = grow_extradata(par, old + 24);
    if (ret < 0) {
        nx_log(c->fc, NX_LOG_ERROR, "aclr not decoded - unable to add atom to extradata\n");
        return ret;
    }
    ret = kr_mov_read_atom_into_extradata(c, pb, atom, par, par->extradata + old);
    if (ret == 16) {
        // Offset 19 lies behind the 8-byte header, so this is payload byte 11. It is read only
        // after all 16 bytes arrived; an incomplete box is logged and does not stop the demuxer.
        const int range = par->extradata[old + 19];
        if (range == 1)
            par->color_range = NXCOL_RANGE_MPEG;
        else if (range == 2)
            par->color_range = NXCOL_RANGE_JPEG;
        else
            nx_log(c->fc, NX_LOG_WARNING, "ignored unknown aclr value (%d)\n", range);
    } else {
        nx_log(c->fc, NX_LOG_ERROR, "aclr not decoded - incomplete atom\n");
    }
    return 0;
}

// Overrides the sample rate of an audio entry in ISO files. In other contexts the box is skipped
// with a warning, and one too short for its 8 bytes is ignored silently.
int kr_mov_read_srat(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st || atom.size < 8)
        return 0;
    if (st->codecpar->codec_type != NXMEDIA_TYPE_AUDIO) {
        nx_log(c->fc, NX_LOG_WARNING, "'srat' within non-audio sample entry, skip\n");
        return 0;
    }
    if (!c->isom) {
        nx_log(c->fc, NX_LOG_WARNING, "'srat' within non-isom, skip\n");
        return 0;
    }
    nxio_rb32(pb); // version and flags
    // Values of 0x80000000 and above turn negative here, so they are ignored just like zero.
    const int rate = static_cast<int>(nxio_rb32(pb));
    if (rate > 0) {
        nx_log(c->fc, NX_LOG_DEBUG, "overwrite sample rate from %d to %d by 'srat'\n",
               st->codecpar->sample_rate, rate);
        st->codecpar->sample_rate = rate;
    } else {
        nx_log(c->fc, NX_LOG_WARNING, "ignore invalid sample rate %d in 'srat'\n", rate);
    }
    return 0;
}

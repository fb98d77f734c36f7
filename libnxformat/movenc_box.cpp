// MP4 / QuickTime muxer: box size patching, the file-type box and the
// media-data header patch.
#include <cstdio>
#include <cstring>

#include "libnxcodec/packet.h"
#include "libnxformat/movenc.h"
#include "libnxformat/nxio.h"

// Writes the file-type box and fills in box sizes that are known only after the content is out.
// kr_mov_update_size is the shared closing step: the caller notes where its box begins, writes a
// 32-bit placeholder and the content, then has the placeholder overwritten and the position put
// back at the end. kr_mov_write_ftyp does this around its brand list, while
// kr_mov_update_mdat_size patches a box that can outgrow 32 bits. Both patchers need an output
// that can seek.
int64_t kr_mov_update_size(NXIOContext *pb, int64_t pos)
{
    const int64_t end = nxio_tell(pb);
    nxio_seek(pb, pos, SEEK_SET);
    // Stores the low 32 bits, so a box closed this way must stay below 4 GiB.
    nxio_wb32(pb, static_cast<uint32_t>(end - pos));
    nxio_seek(pb, end, SEEK_SET);
    return end - pos;
}

// The first match wins, so fragments with negative offsets give iso6 even if the default-base flag
// is set. The compatible brands in kr_mov_write_ftyp build on this order.
void kr_mov_write_major_brand(NXIOContext *pb, const KRMovMuxContext *mov, int with_minor)
{
    const int flags = mov->movflags;
    // Four bytes are taken: a longer brand is cut, a shorter one ignored.
    if (mov->brand && strlen(mov->brand) >= 4) {
        nxio_write(pb, reinterpret_cast<const uint8_t *>(mov->brand), 4);
    } else if (mov->mode == KR_MOV_MODE_MOV) {
        nxio_wl32(pb, KR_MOV_TAG('q', 't', ' ', ' '));
    } else if ((flags & KR_MOV_FLAG_FRAGMENT) && (flags & KR_MOV_FLAG_NEGATIVE_CTS_OFFSETS)) {
        nxio_wl32(pb, KR_MOV_TAG('i', 's', 'o', '6'));
    } else if (flags & KR_MOV_FLAG_DEFAULT_BASE_MOOF) {
        nxio_wl32(pb, KR_MOV_TAG('i', 's', 'o', '5'));
    } else if (flags & KR_MOV_FLAG_NEGATIVE_CTS_OFFSETS) {
        nxio_wl32(pb, KR_MOV_TAG('i', 's', 'o', '4'));
    } else {
        nxio_wl32(pb, KR_MOV_TAG('i', 's', 'o', 'm'));
    }
    if (with_minor)
        nxio_wb32(pb, 0x200);
}

int kr_mov_write_ftyp(NXIOContext *pb, NXFormatContext *s)
{
    auto *mov = static_cast<KRMovMuxContext *>(s->priv_data);
    const int flags = mov->movflags;
    bool has_h264 = false, has_av1 = false, has_dolby = false, has_id3 = false;
    bool has_iamf = false;

    for (unsigned i = 0; i < s->nb_stream_groups; i++) {
        const int type = s->stream_groups[i]->type;
        if (type == NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT ||
            type == NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION)
            has_iamf = true;
    }
    for (int i = 0; i < mov->nb_stream_tracks; i++) {
        const NXStream *st = mov->tracks[i].st;
        if (!st || st->disposition == NX_DISPOSITION_ATTACHED_PIC)
            continue;
        const NXCodecParameters *par = st->codecpar;
        switch (par->codec_id) {
        case NX_CODEC_ID_H264:
            has_h264 = true;
            break;
        case NX_CODEC_ID_AV1:
            has_av1 = true;
            break;
        case NX_CODEC_ID_AC3:
        case NX_CODEC_ID_EAC3:
        case NX_CODEC_ID_TRUEHD:
            has_dolby = true;
            break;
        case NX_CODEC_ID_TIMED_ID3:
            has_id3 = true;
            break;
        default:
            break;
        }
        if (nx_side_data_array_get(par->coded_side_data, par->nb_coded_side_data,
                                   NX_PKT_DATA_DOVI_CONF))
            has_dolby = true;
    }

    const int64_t pos = nxio_tell(pb);
    nxio_wb32(pb, 0);
    nxio_wl32(pb, KR_MOV_TAG('f', 't', 'y', 'p'));
    kr_mov_write_major_brand(pb, mov, 1);
    // Repeats the major brand, without the minor version, as the first compatible brand.
    kr_mov_write_major_brand(pb, mov, 0);

    if (mov->mode == KR_MOV_MODE_MP4) {
        if (flags & KR_MOV_FLAG_CMAF)
            nxio_wl32(pb, KR_MOV_TAG('c', 'm', 'f', 'c'));
        // With negative offsets as well, the default major brand is already iso6.
        if ((flags & KR_MOV_FLAG_FRAGMENT) && !(flags & KR_MOV_FLAG_NEGATIVE_CTS_OFFSETS))
            nxio_wl32(pb, KR_MOV_TAG('i', 's', 'o', '6'));
        if (has_av1)
            nxio_wl32(pb, KR_MOV_TAG('a', 'v', '0', '1'));
        if (has_dolby)
            nxio_wl32(pb, KR_MOV_TAG('d', 'b', 'y', '1'));
        if (has_iamf)
            nxio_wl32(pb, KR_MOV_TAG('i', 'a', 'm', 'f'));
        // Brands older than iso5 are left out with the default-base flag. The extra isom is for
        // negative offsets, where the default major brand is no longer isom.
        if (!(flags & KR_MOV_FLAG_DEFAULT_BASE_MOOF)) {
            if (flags & KR_MOV_FLAG_NEGATIVE_CTS_OFFSETS)
                nxio_wl32(pb, KR_MOV_TAG('i', 's', 'o', 'm'));
            nxio_wl32(pb, KR_MOV_TAG('i', 's', 'o', '2'));
            if (has_h264)
                nxio_wl32(pb, KR_MOV_TAG('a', 'v', 'c', '1'));
        }
        nxio_wl32(pb, KR_MOV_TAG('m', 'p', '4', '1'));
    }
    if ((flags & KR_MOV_FLAG_DASH) && (flags & KR_MOV_FLAG_GLOBAL_SIDX))
        nxio_wl32(pb, KR_MOV_TAG('d', 'a', 's', 'h'));
    if (has_id3)
        nxio_wl32(pb, KR_MOV_TAG('a', 'i', 'd', '3'));

    kr_mov_update_size(pb, pos);
    return 0;
}

// Leaves the position inside the header, so the caller must seek before writing on.
void kr_mov_update_mdat_size(KRMovMuxContext *mov, NXIOContext *pb)
{
    const int64_t pos = mov->mdat_pos;
    const uint64_t size = mov->mdat_size;
    // The header counts too, so the short form holds at most 4294967287 payload bytes.
    if (size + 8 <= UINT32_MAX) {
        nxio_seek(pb, pos, SEEK_SET);
        nxio_wb32(pb, static_cast<uint32_t>(size + 8));
        if (mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED)
            nxio_wl32(pb, KR_MOV_TAG('m', 'd', 'a', 't'));
    } else {
        // Take over the placeholder box in front of the header for the
        // large-size form; the payload stays where it is.
        nxio_seek(pb, pos - 8, SEEK_SET);
        // Size 1 points to the 64-bit size after the type. This header runs from pos - 8 to pos +
        // 8, where the payload also starts in the short form, so the eight bytes before pos must
        // be free to overwrite.
        nxio_wb32(pb, 1);
        nxio_wl32(pb, KR_MOV_TAG('m', 'd', 'a', 't'));
        nxio_wb64(pb, size + 16);
    }
}

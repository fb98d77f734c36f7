// MP4 / QuickTime muxer: the pictures of the cover item ('covr'), each
// typed by its own bytes, whatever codec its stream names.
#include <cstdio>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/picture_header.h"
#include "libnxformat/movenc.h"
#include "libnxutil/dict.h"
#include "libnxutil/log.h"

namespace {

// The data types of 'covr' that readers know.
uint32_t type_of(NXCodecID id)
{
    switch (id) {
    case NX_CODEC_ID_MJPEG:
        return 13;
    case NX_CODEC_ID_PNG:
        return 14;
    case NX_CODEC_ID_BMP:
        return 27;
    default:
        return 0;
    }
}

} // namespace

uint32_t kr_mov_cover_type(const KRMovMuxTrack *trk)
{
    const NXPacket *pic = trk->cover_image;
    if (!pic || !pic->data || pic->size <= 0)
        return 0;
    const NXCodecID kind = kr_picture_kind_sniff(pic->data, static_cast<size_t>(pic->size));
    // Bytes of no kind known (a damaged picture) keep the stream's label.
    return type_of(kind != NX_CODEC_ID_NONE ? kind : trk->st->codecpar->codec_id);
}

int kr_mov_take_cover(NXFormatContext *s, KRMovMuxTrack *trk, const NXPacket *pkt)
{
    nx_packet_clear(trk->cover_image);
    const int ret = nx_packet_ref(trk->cover_image, pkt);
    if (ret < 0 || kr_mov_cover_type(trk))
        return ret;
    const NXStream *st = trk->st;
    const NXDictionaryEntry *name = nx_dict_get(st->metadata, "filename", nullptr, 0);
    const NXCodecID kind = kr_picture_kind_sniff(pkt->data, static_cast<size_t>(pkt->size));
    char what[64];
    if (kind != NX_CODEC_ID_NONE)
        snprintf(what, sizeof(what), "a %s picture", nx_codec_name(kind));
    else
        snprintf(what, sizeof(what), "no picture of a kind known");
    nx_log(s, NX_LOG_WARNING,
           "Stream #%d (attached picture, %s%s%s%s): its bytes are %s, and a cover in %s is a JPEG, "
           "PNG or BMP picture; the picture is left out.\n",
           st->index, nx_codec_name(st->codecpar->codec_id), name ? ", \"" : "", name ? name->value : "",
           name ? "\"" : "", what, s->oformat->name);
    return 0;
}

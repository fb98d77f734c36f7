// MP4 / QuickTime muxer: stand-ins for the writers that are not built yet.
// Each is removed from here when its real definition lands.
#include "libnxformat/movenc.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

int not_built(NXFormatContext *s, const char *what)
{
    nx_log(s, NX_LOG_ERROR, "%s is not built yet\n", what);
    return NXERROR_PATCHWELCOME;
}

} // namespace

int kr_mov_flush_fragment(NXFormatContext *s, int force)
{
    (void)force;
    auto *mov = static_cast<KRMovMuxContext *>(s->priv_data);
    if (!(mov->movflags & KR_MOV_FLAG_FRAGMENT))
        return 0;
    return not_built(s, "Fragmented output");
}

int kr_mov_fragment_cut_due(NXFormatContext *s, KRMovMuxTrack *trk, const NXPacket *pkt)
{
    (void)s;
    (void)trk;
    (void)pkt;
    return 0;
}

int kr_mov_flush_fragment_interleaving(NXFormatContext *s, KRMovMuxTrack *trk)
{
    (void)trk;
    return not_built(s, "Fragment interleaving");
}

void kr_mov_write_sidx_list(NXIOContext *pb, KRMovMuxContext *mov, int tracks, int ref_size)
{
    (void)pb;
    (void)mov;
    (void)tracks;
    (void)ref_size;
}

int kr_mov_write_mfra(NXIOContext *pb, KRMovMuxContext *mov)
{
    (void)pb;
    return not_built(mov->fc, "The fragment random-access box");
}

int kr_mov_init_hinting(NXFormatContext *s, int index, int src_index)
{
    (void)index;
    (void)src_index;
    return not_built(s, "RTP hinting");
}

int kr_mov_ttml_squash(KRMovMuxTrack *trk, NXPacket *pkt)
{
    (void)trk;
    (void)pkt;
    return NXERROR_PATCHWELCOME;
}

int kr_mov_iamf_write_packet(NXFormatContext *s, KRMovMuxTrack *trk, NXPacket *pkt)
{
    (void)trk;
    (void)pkt;
    return not_built(s, "The IAMF packet writer");
}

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

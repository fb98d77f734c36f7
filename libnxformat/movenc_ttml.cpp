// MP4 / QuickTime muxer: combining the queued packets of a TTML track into
// one document sample. That is the job of a nested "ttml" muxer, which this
// build does not have, so the combination fails and leaves the queue as it
// was for deinit to free.
#include "libnxformat/movenc.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

int kr_mov_ttml_squash(KRMovMuxTrack *trk, NXPacket *pkt)
{
    (void)trk;
    (void)pkt;
    NXFormatContext *ttml = nullptr;
    int ret = nx_format_alloc_output_context(&ttml, nullptr, "ttml", nullptr);
    if (ret >= 0) {
        // Unreachable while no "ttml" muxer is registered.
        nx_format_free_context(ttml);
        ret = NXERROR(EINVAL);
    }
    char err[64];
    nx_strerror(ret, err, sizeof(err));
    nx_log(nullptr, NX_LOG_ERROR, "Failed to initialize the TTML writer: %s\n", err);
    return ret;
}

// Entry points of spectral band replication until it exists: the core
// decodes on and the SBR payload is skipped.
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

int kr_aac_sbr_element_init(KRAACDecContext *, ChannelElement **slot, int)
{
    *slot = static_cast<ChannelElement *>(nx_mallocz(sizeof(ChannelElement)));
    return *slot ? 0 : NXERROR(ENOMEM);
}

// The core decodes on at its own rate; the SBR payload is skipped.
int kr_aac_sbr_read_extension(KRAACDecContext *ac, ChannelElement *, KRBitReader *gb, int,
                              int cnt, int)
{
    if (!ac->warned_sbr) {
        ac->warned_sbr = 1;
        nxpriv_report_missing_feature(ac->codec_ctx, "Spectral band replication");
    }
    kr_br_skip_long(gb, 8 * cnt - 4);
    return cnt;
}

// Until SBR exists the frame holds the core samples at the start and
// silence after them; a mono element shown as stereo repeats its channel.
void kr_aac_sbr_synthesize(KRAACDecContext *, ChannelElement *, int type, float *left,
                           float *right)
{
    memset(left + 1024, 0, 1024 * sizeof(float));
    if (type == KR_AAC_TYPE_SCE)
        memcpy(right, left, 2048 * sizeof(float));
    else
        memset(right + 1024, 0, 1024 * sizeof(float));
}

void kr_aac_sbr_release(ChannelElement *)
{
}

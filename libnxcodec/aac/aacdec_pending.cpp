// The SBR apply step until it exists: the payload is read, the frame keeps
// the core samples.
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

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

// Motion estimation of bidirectionally predicted pictures: forward and
// backward searches, the joint refinement of a vector pair, the direct-mode
// delta search and the choice of candidate types.
#include "libnxcodec/motion_est.h"

#include "libnxcodec/mpegvideo_enc.h"
#include "libnxutil/nxassert.h"

int kr_search_direct_mode(KRMPVEncContext *, int, int)
{
    return 1073741823;
}

int kr_search_b_direction(KRMPVEncContext *, int, int, int16_t (*)[2], int, int)
{
    return 0;
}

void kr_estimate_b_frame_motion(KRMPVEncContext *, int, int)
{
    nx_assert0(!"bidirectional motion estimation is not built");
}

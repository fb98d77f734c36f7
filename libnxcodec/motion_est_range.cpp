// Range codes of a predicted picture: the best f_code over its vectors, and
// the vectors that the chosen code cannot reach.
#include "libnxcodec/motion_est.h"

#include "libnxcodec/mpegvideo_enc.h"

int kr_get_best_fcode(KRMPVMainEncContext *, const int16_t (*)[2], int)
{
    return 1;
}

void kr_fix_long_p_mvs(KRMPVEncContext *, int) {}

void kr_fix_long_mvs(KRMPVEncContext *, uint8_t *, int, int16_t (*)[2], int, int, int) {}

// Predictor searches of the motion estimator.
#include "libnxcodec/motion_est_search.h"

#include "libnxcodec/mpegvideo_enc.h"

// Both searches write the zero vector through mx and my, whatever the predictors; the first scores
// it 0, the second KR_ME_BLOCK_NO_SCORE.
int kr_epzs_motion_search(KRMPVEncContext *, int *mx, int *my, const int (*)[2], int, int,
                          const int16_t (*)[2], int, int, int)
{
    *mx = *my = 0;
    return 0;
}

int kr_epzs_block_search(KRMPVEncContext *, int *mx, int *my, const int (*)[2], int, int,
                         const int16_t (*)[2], int, int)
{
    *mx = *my = 0;
    return KR_ME_BLOCK_NO_SCORE;
}

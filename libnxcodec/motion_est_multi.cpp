// Four-vector and field searches of the motion estimator.
#include "libnxcodec/motion_est_search.h"

#include "libnxcodec/mpegvideo_enc.h"

// Both searches answer KR_ME_SAME_AS_FRAME without touching an argument; the chroma vector is an
// eighth of a sum, rounded by table.
int kr_me_mv4_search(KRMPVEncContext *, int, int, int)
{
    return KR_ME_SAME_AS_FRAME;
}

int kr_me_interlaced_search(KRMPVEncContext *, int, int16_t (*(*)[2])[2], uint8_t **, int, int)
{
    return KR_ME_SAME_AS_FRAME;
}

int kr_me_mv4_chroma_vector(int sum)
{
    // A sum of 20 gives 2 + round[4] = 3; -1 gives -1 + round[15] = 0.
    static constexpr int round[16] = {0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1};
    return (sum >> 3) + round[sum & 15];
}

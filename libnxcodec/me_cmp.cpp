// Block comparison table set-up and its portable functions.
#include "libnxcodec/me_cmp.h"

#include <cstdlib>
#include <cstring>

// The context argument is ignored, so null is fine. Sixteen rows score at most 16 * 16 * 255 =
// 65280, and h of 0 scores 0.
int kr_cmp_sad_16(KRMPVEncContext *, const uint8_t *blk1, const uint8_t *blk2, ptrdiff_t stride,
                  int h)
{
    int sum = 0;
    for (int y = 0; y < h; y++, blk1 += stride, blk2 += stride)
        for (int x = 0; x < 16; x++)
            sum += std::abs(blk1[x] - blk2[x]);
    return sum;
}

void kr_me_cmp_setup(KRMECmpFuncs *c, NXCodecContext *)
{
    // Clearing first leaves null in the slots not filled below.
    std::memset(c, 0, sizeof(*c));
    c->sad[0] = kr_cmp_sad_16;
    c->sad_hpel[0][0] = kr_cmp_sad_16;
}

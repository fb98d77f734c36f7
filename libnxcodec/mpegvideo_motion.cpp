// Motion-compensated prediction of a macroblock for reconstruction.
#include "libnxcodec/mpegvideo_motion.h"

#include "libnxcodec/mpegvideo.h"

void kr_mpv_motion_compensate(KRMPVContext *, uint8_t *, uint8_t *, uint8_t *, int,
                              uint8_t *const *, const KRHpelFunc (*)[4],
                              const KRQpelFunc (*)[16])
{
}

// Stand-ins for macroblock-level operations not yet in the build. Each one
// goes when its real implementation lands.
#include "libnxcodec/h264_mb.h"
#include "libnxutil/error.h"

int kr_h264_decode_mb_cabac(KRH264Context *, KRH264SliceContext *) { return NXERROR(ENOSYS); }

void kr_h264_direct_ref_list_init(KRH264Context *, KRH264SliceContext *) {}

void kr_h264_direct_dist_scale_factor(KRH264Context *, KRH264SliceContext *) {}

void kr_h264_pred_direct_motion(KRH264Context *, KRH264SliceContext *, int *) {}
